// Writes PE32 images with any section layout, and plants each form of the
// virus in them exactly as the scanner must find it. One builder for every
// test, the demo tree, the fuzz seeds and the bench corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zwtest {

using Bytes = std::vector<uint8_t>;

struct PeSection {
    std::string name;  // up to 8 characters (8 leave no terminator)
    uint32_t VirtualSize = 0;
    uint32_t VirtualAddress = 0;
    uint32_t SizeOfRawData = 0;
    uint32_t PointerToRawData = 0;
    uint32_t Characteristics = 0x60000020;  // code, readable, executable
    Bytes data;                             // written at PointerToRawData
};

struct PeImage {
    int32_t lfa_new = 0x80;
    uint16_t Machine = 0x14C;
    int NumberOfSections = -1;  // -1: the number of sections given
    uint16_t SizeOfOptionalHeader = 224;
    uint16_t Characteristics = 0x010F;
    uint32_t AddressOfEntryPoint = 0x1000;
    uint32_t ImageBase = 0x400000;
    std::vector<PeSection> sections;
    uint32_t fileSize = 0;  // 0: to the end of the furthest section data
};

constexpr uint32_t kWritable = 0x80000000u;
constexpr uint32_t kDataSection = 0xC0000040u;  // initialised, readable, writable

// The bytes of the image: MZ header, "PE\0\0", file header, optional header,
// section table, section data; zeros elsewhere.
Bytes BuildPe(const PeImage& image);

// A plain program: .text holding the entry point, then .data.
PeImage CleanProgram(uint32_t textSize = 0x1000, uint32_t dataSize = 0x1000);

// The file offset of a relative virtual address by the section table rule
// (first section holding it, both ends inclusive), or the address itself.
uint32_t FileOffsetOf(const PeImage& image, uint32_t rva);

// The component signatures (0 backdoor, 1 dropper) and the library tag.
const Bytes& ComponentSignature(int which);
const Bytes& LibraryTag();

// Writes a component signature at a distance from the entry point's offset.
void PlantSignature(Bytes& file, const PeImage& image, int which, uint32_t distance);
// Writes the library tag so that it begins distanceFromEnd bytes before the end.
void PlantTag(Bytes& file, uint32_t distanceFromEnd);

// The decryptor of an infected host, as it lies in the tail window.
struct Decryptor {
    uint32_t start = 0;                   // start position in the tail window
    uint8_t ops[3] = {0x35, 0x2D, 0x05};  // xor, sub, add
    uint32_t keys[3] = {0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu};
    uint8_t saved[8] = {0x55, 0x8B, 0xEC, 0x10, 0x20, 0x40, 0x00, 0x90};  // decrypted bytes
};
// Writes the decryptor pattern at the start position of the tail window
// (file size - 9800), its operation bytes and keys at +21..+35 and the
// saved bytes at +69..+76, encrypted so that decryption gives d.saved.
void PlantDecryptor(Bytes& file, const Decryptor& d);
// Encrypts one word so that running the decryptor's three steps gives it back.
uint32_t EncryptWord(const Decryptor& d, uint32_t plain);

// An infected program: .text, then a writable last section whose raw data
// runs to the end of the file, with the decryptor planted.
PeImage InfectedImage(uint32_t bodySize = 0x3000);
Bytes InfectedHost(const Decryptor& d, uint32_t bodySize = 0x3000);
// What a correct repair of InfectedHost(d) must leave.
Bytes RepairedHost(const Bytes& infected, const PeImage& image, const Decryptor& d);

// One file of each form the scan finds at the entry point or by its tag,
// and the two programs it needs most: a clean one and an infected host.
struct Forms {
    Bytes host = InfectedHost(Decryptor{});
    Bytes clean = BuildPe(CleanProgram());
    Bytes back;  // a backdoor component: its signature at the entry point
    Bytes lib;   // a patched sockets library: the tag 300 bytes before its end
    Forms();
};

// Little-endian field access in a byte buffer.
void Put32(Bytes& b, size_t at, uint32_t v);
void Put16(Bytes& b, size_t at, uint16_t v);
uint32_t Get32(const Bytes& b, size_t at);

// The demo tree: clean programs and libraries, a DOS program and data, one
// file of each form, an unrepairable host, a hidden and a read-only file.
// Writes under dir on the host.
void WriteDemoTree(const std::string& dir);
// Repairable hosts of several layouts and match positions, flat under dir.
void WriteRepairableHosts(const std::string& dir);

}  // namespace zwtest

namespace zwtest {

// One host of a generated set: its file name, the image it was built from,
// its decryptor, its bytes, and what a correct repair leaves.
struct HostCase {
    std::string name;
    PeImage image;
    Decryptor decryptor;
    Bytes infected;
    Bytes repaired;
};
// The i-th repairable host of a varied set. The layout (lfa_new, file
// alignment, two to six sections, an empty uninitialised section, the file
// order of the first sections, the name and flags of the writable last
// one), the decryption steps, keys and saved bytes, the body length and the
// match position (0, 947, 1 and 946 for the first four, then anywhere in
// 0..947) all vary with i; the same i gives the same host.
HostCase VariedHost(uint32_t i);
// Writes hosts 0..n-1 flat under dir and, when expectDir is not empty, the
// repaired bytes of each under the same name in expectDir.
void WriteHostSet(const std::string& dir, uint32_t n, const std::string& expectDir);

// A planted file of a generated tree: its path under the tree, and the
// verdict the scan must give it (empty for a near miss, which it must pass).
struct TreeFile {
    std::string path;
    std::string verdict;
};
struct TreeSummary {
    std::vector<TreeFile> planted;  // the planted files and near misses
    uint32_t programs = 0;          // files the probe takes for PE images
    uint32_t dosFiles = 0;          // MZ files without a PE header
    uint32_t dataFiles = 0;
    uint64_t bytes = 0;  // all files together
};
// Writes a Windows 9x-like tree of n files under dir: about 35% PE programs
// and libraries, 10% DOS MZ files, 55% data files (2 KiB to 210 KiB,
// averaging about 90 KiB), in nested folders with long, spaced and
// mixed-case names, at most four levels deep, about 45 files a folder.
// From 12 files on it holds a patched WSOCK32.DLL; from 40 on, 3 + n / 50000
// each of backdoors, droppers and repairable hosts, and seven near misses.
// The same n gives the same tree.
TreeSummary WriteTree(const std::string& dir, uint32_t n);

}  // namespace zwtest
