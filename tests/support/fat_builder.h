// Writes FAT12, FAT16 and FAT32 volumes in memory, and MBR disks holding
// one, for the tests and the fuzz seeds of the image drive. Every volume is
// one that fsck.fat calls clean: 512-byte sectors, two FAT copies, the
// clean bits set, each file and directory in contiguous clusters laid out
// in tree order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zwtest {

using Bytes = std::vector<uint8_t>;

enum FatType { FAT12 = 12, FAT16 = 16, FAT32 = 32 };

constexpr uint8_t kFatReadOnly = 0x01, kFatHidden = 0x02, kFatSystem = 0x04, kFatLabel = 0x08, kFatDirectory = 0x10,
                  kFatArchive = 0x20, kFatLongName = 0x0F;

// One directory entry: a file, or a directory with its children.
struct FatNode {
    std::string name;            // 8.3 name as stored ("SETUP.EXE"); a leading 0xE5 is stored as 0x05
    std::string longName;        // when not empty, long-name entries (ASCII) go before the 8.3 entry
    uint8_t attr = kFatArchive;  // the directory bit is added for a directory
    bool directory = false;
    bool deleted = false;  // the entry and its long-name entries marked 0xE5, no clusters
    Bytes bytes;           // a file's contents
    std::vector<FatNode> children;
};

struct FatVolume {
    FatType type = FAT16;
    uint32_t sectors = 0;           // the volume's size in 512-byte sectors
    std::string label;              // up to 11 characters; "" for none
    uint8_t sectorsPerCluster = 0;  // 0: the least that keeps the type's cluster count
    uint16_t rootEntries = 0;       // FAT12/16; 0: 512, or more when the root needs them
    uint32_t serial = 0x1234ABCD;
    std::vector<FatNode> root;
};

// The volume's bytes. Throws std::invalid_argument when the size does not
// give the type's cluster count or the tree does not fit.
Bytes BuildFat(const FatVolume& volume);

// A disk with an MBR whose one primary partition (bootable) holds the
// volume, starting at startSector; the volume's hidden-sector count is set
// to match. The disk ends where the volume does.
Bytes WrapInMbr(const Bytes& volume, uint8_t type = 0x06, uint32_t startSector = 2048);

// A GPT disk (protective MBR, both headers and partition arrays of 128
// entries, their CRC32s) whose one basic-data partition holds the volume,
// starting at startSector; the disk ends with the backup array and header.
Bytes WrapInGpt(const Bytes& volume, uint32_t startSector = 34);

FatNode FatFile(const std::string& name, const Bytes& bytes, uint8_t attr = kFatArchive);
FatNode FatDir(const std::string& name, std::vector<FatNode> children);
// The same node with a long name.
FatNode Named(FatNode node, const std::string& longName);

// The 11 bytes of an 8.3 name as a directory entry holds them ("A.B" ->
// "A       B  "), and the long-name checksum over them.
std::string FatShortName(const std::string& name);
uint8_t LfnChecksum(const std::string& shortName11);

}  // namespace zwtest
