#include "tests/support/pe_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/support/testutil.h"

namespace zwtest {

void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

uint32_t Get32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}

namespace {

uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Code-like filler: varied bytes, the same for the same size.
Bytes CodeBytes(const Bytes& start, uint32_t size) {
    Bytes b = start;
    uint32_t x = 0x2545F491u;
    while (b.size() < size) {
        x = x * 1103515245u + 12345u;
        b.push_back(static_cast<uint8_t>(x >> 16));
    }
    b.resize(size);
    return b;
}

// The size an image needs: headers and every section's data that is sane
// enough to be written (malformed layouts give fileSize themselves).
uint64_t NaturalSize(const PeImage& im) {
    uint64_t end = static_cast<uint64_t>(std::max<int64_t>(im.lfa_new, 0)) + 248 + 40 * im.sections.size();
    for (auto& s : im.sections) {
        uint64_t raw = static_cast<uint64_t>(s.PointerToRawData) + s.SizeOfRawData;
        if (raw < (16u << 20)) end = std::max(end, raw);
        end = std::max<uint64_t>(end, static_cast<uint64_t>(s.PointerToRawData) + s.data.size());
    }
    return end;
}

}  // namespace

Bytes BuildPe(const PeImage& im) {
    uint64_t size = im.fileSize ? im.fileSize : NaturalSize(im);
    if (size > (64u << 20)) throw std::runtime_error("fixture too large");
    // Lay out in a buffer big enough for everything, then cut to size.
    uint64_t room = std::max<uint64_t>(size, NaturalSize(im));
    Bytes b(static_cast<size_t>(room), 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put16(b, 2, static_cast<uint16_t>(size % 512));
    Put16(b, 4, static_cast<uint16_t>((size + 511) / 512));
    Put16(b, 8, 4);        // header paragraphs
    Put16(b, 0x18, 0x40);  // relocation table offset
    Put32(b, 60, static_cast<uint32_t>(im.lfa_new));
    if (im.lfa_new >= 64 && static_cast<uint64_t>(im.lfa_new) + 248 <= b.size()) {
        size_t pe = static_cast<size_t>(im.lfa_new);
        b[pe] = 'P';
        b[pe + 1] = 'E';
        size_t fh = pe + 4;
        uint16_t count = static_cast<uint16_t>(im.NumberOfSections < 0 ? im.sections.size() : im.NumberOfSections);
        Put16(b, fh, im.Machine);
        Put16(b, fh + 2, count);
        Put32(b, fh + 4, 0x3A000000);  // time of linking
        Put16(b, fh + 16, im.SizeOfOptionalHeader);
        Put16(b, fh + 18, im.Characteristics);
        size_t oh = pe + 24;
        uint32_t code = 0, imageEnd = 0x1000, headers = 0x400;
        for (auto& s : im.sections) {
            if (s.Characteristics & 0x20) code += s.SizeOfRawData;
            imageEnd = std::max(imageEnd, Align(s.VirtualAddress + std::max(s.VirtualSize, s.SizeOfRawData), 0x1000));
            if (s.PointerToRawData) headers = std::min(headers, s.PointerToRawData);
        }
        Put16(b, oh, 0x10B);
        b[oh + 2] = 6;
        Put32(b, oh + 4, code);
        Put32(b, oh + 16, im.AddressOfEntryPoint);
        Put32(b, oh + 20, 0x1000);
        Put32(b, oh + 28, im.ImageBase);
        Put32(b, oh + 32, 0x1000);
        Put32(b, oh + 36, 0x200);
        Put16(b, oh + 40, 4);
        Put16(b, oh + 48, 4);
        Put32(b, oh + 56, imageEnd);
        Put32(b, oh + 60, headers);
        Put16(b, oh + 68, 2);  // Windows GUI
        Put32(b, oh + 72, 0x100000);
        Put32(b, oh + 76, 0x1000);
        Put32(b, oh + 80, 0x100000);
        Put32(b, oh + 84, 0x1000);
        Put32(b, oh + 92, 16);
        size_t st = pe + 248;
        for (size_t i = 0; i < im.sections.size(); ++i) {
            const PeSection& s = im.sections[i];
            size_t h = st + 40 * i;
            if (h + 40 > b.size()) break;
            std::memcpy(&b[h], s.name.data(), std::min<size_t>(8, s.name.size()));
            Put32(b, h + 8, s.VirtualSize);
            Put32(b, h + 12, s.VirtualAddress);
            Put32(b, h + 16, s.SizeOfRawData);
            Put32(b, h + 20, s.PointerToRawData);
            Put32(b, h + 36, s.Characteristics);
        }
    }
    for (auto& s : im.sections)
        for (size_t i = 0; i < s.data.size(); ++i)
            if (s.PointerToRawData + i < b.size()) b[s.PointerToRawData + i] = s.data[i];
    b.resize(static_cast<size_t>(size));
    return b;
}

PeImage CleanProgram(uint32_t textSize, uint32_t dataSize) {
    PeImage im;
    textSize = Align(textSize, 0x200);
    dataSize = Align(dataSize, 0x200);
    PeSection text{".text", textSize, 0x1000, textSize, 0x400, 0x60000020, {}};
    // Something like a function prologue and a return, then padding.
    text.data = CodeBytes({0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x33, 0xC0, 0x8B, 0xE5, 0x5D, 0xC3}, textSize);
    uint32_t dataVa = 0x1000 + Align(textSize, 0x1000);
    PeSection data{".data", dataSize, dataVa, dataSize, 0x400 + textSize, kDataSection, Bytes(64, 0x11)};
    PeSection rsrc{".rsrc", 0x200, dataVa + Align(dataSize, 0x1000), 0x200, 0x400 + textSize + dataSize,
                   0x40000040, Bytes(16, 0x22)};
    im.sections = {text, data, rsrc};
    return im;
}

uint32_t FileOffsetOf(const PeImage& im, uint32_t rva) {
    for (auto& s : im.sections) {
        uint32_t end = s.VirtualAddress + s.SizeOfRawData;
        if (rva >= s.VirtualAddress && rva <= end) return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return rva;
}

const Bytes& ComponentSignature(int which) {
    static const Bytes backdoor = {0xC0, 0x75, 0x18, 0xE8, 0x4E, 0x06, 0x00, 0x00, 0xE8, 0xAA,
                                   0x04, 0x00, 0x00, 0xE8, 0x05, 0x06, 0x00, 0x00, 0xE2, 0xF4};
    static const Bytes dropper = {0x4E, 0xEB, 0xE3, 0x33, 0xED, 0x68, 0x04, 0x01, 0x00, 0x00,
                                  0xBF, 0x10, 0x31, 0x40, 0x00, 0x57, 0xFF, 0x15, 0x80, 0x18};
    return which == 0 ? backdoor : dropper;
}

const Bytes& LibraryTag() {
    static const Bytes tag = {'b', 'y', ' ', '[', 'M', 'A', 'T', 'R', 'i', 'X', ']', ' '};
    return tag;
}

void PlantSignature(Bytes& file, const PeImage& im, int which, uint32_t distance) {
    size_t at = FileOffsetOf(im, im.AddressOfEntryPoint) + distance;
    const Bytes& sig = ComponentSignature(which);
    for (size_t i = 0; i < sig.size(); ++i) file.at(at + i) = sig[i];
}

void PlantTag(Bytes& file, uint32_t distanceFromEnd) {
    size_t at = file.size() - distanceFromEnd;
    const Bytes& tag = LibraryTag();
    for (size_t i = 0; i < tag.size() && at + i < file.size(); ++i) file[at + i] = tag[i];
}

namespace {

// One step of the decryptor and its inverse; an unknown byte does nothing.
uint32_t Step(uint8_t op, uint32_t key, uint32_t v) {
    switch (op) {
        case 0x35: return v ^ key;
        case 0x2D: return v - key;
        case 0x05: return v + key;
        default: return v;
    }
}

uint32_t Unstep(uint8_t op, uint32_t key, uint32_t v) {
    switch (op) {
        case 0x35: return v ^ key;
        case 0x2D: return v + key;
        case 0x05: return v - key;
        default: return v;
    }
}

}  // namespace

uint32_t EncryptWord(const Decryptor& d, uint32_t plain) {
    uint32_t v = plain;
    for (int i = 2; i >= 0; --i) v = Unstep(d.ops[i], d.keys[i], v);
    // Check the inverse against the forward direction once.
    uint32_t back = v;
    for (int i = 0; i < 3; ++i) back = Step(d.ops[i], d.keys[i], back);
    if (back != plain) throw std::logic_error("decryptor inverse");
    return v;
}

void PlantDecryptor(Bytes& file, const Decryptor& d) {
    if (file.size() < 9800) throw std::runtime_error("file too short for a tail window");
    size_t base = file.size() - 9800 + d.start;
    auto put = [&](size_t off, uint8_t v) {
        if (base + off < file.size()) file[base + off] = v;
    };
    put(0, 0x9C);
    put(20, 0xAD);
    put(36, 0xAB);
    put(37, 0x75);  // the branch back to +20
    put(38, 0xED);
    for (int i = 0; i < 3; ++i) {
        put(21 + 5 * i, d.ops[i]);
        for (int k = 0; k < 4; ++k) put(22 + 5 * i + k, static_cast<uint8_t>(d.keys[i] >> (8 * k)));
    }
    for (int w = 0; w < 2; ++w) {
        uint32_t plain = 0;
        for (int k = 3; k >= 0; --k) plain = (plain << 8) | d.saved[4 * w + k];
        uint32_t enc = EncryptWord(d, plain);
        for (int k = 0; k < 4; ++k) put(69 + 4 * w + k, static_cast<uint8_t>(enc >> (8 * k)));
    }
}

PeImage InfectedImage(uint32_t bodySize) {
    PeImage im;
    PeSection text{".text", 0x1000, 0x1000, 0x1000, 0x400, 0x60000020, {}};
    text.data = CodeBytes({0x55, 0x8B, 0xEC, 0x33, 0xC0, 0x5D, 0xC3}, 0x1000);
    PeSection data{".data", 0x200, 0x2000, 0x200, 0x1400, kDataSection, Bytes(32, 0x11)};
    // The virus made the last section writable and grew it by its body.
    PeSection last{".rsrc", 0x400 + bodySize, 0x3000, 0x400 + bodySize, 0x1600, 0xC0000040, Bytes(32, 0x22)};
    im.sections = {text, data, last};
    return im;
}

Bytes InfectedHost(const Decryptor& d, uint32_t bodySize) {
    Bytes file = BuildPe(InfectedImage(bodySize));
    // Body filler that never looks like the pattern by chance.
    for (size_t i = 0x1600 + 32; i < file.size(); ++i) file[i] = static_cast<uint8_t>(0x41 + i % 7);
    PlantDecryptor(file, d);
    return file;
}

Bytes RepairedHost(const Bytes& infected, const PeImage& im, const Decryptor& d) {
    Bytes out = infected;
    uint32_t start = static_cast<uint32_t>(infected.size()) - 9800 + d.start;
    out[start] = 0xFF;
    out[start + 1] = 0x25;
    for (int k = 0; k < 4; ++k) out[start + 2 + k] = d.saved[3 + k];
    for (int k = 0; k < 34; ++k) out[start + 6 + k] = 0x90;
    uint32_t cut = start + 50;
    uint32_t lost = static_cast<uint32_t>(infected.size()) - cut;
    size_t table = static_cast<size_t>(im.lfa_new) + 248;
    for (size_t i = 0; i < im.sections.size(); ++i) {
        const PeSection& s = im.sections[i];
        if (cut >= s.PointerToRawData && cut <= s.PointerToRawData + s.SizeOfRawData) {
            Put32(out, table + 40 * i + 16, s.SizeOfRawData - lost);
            break;
        }
    }
    out.resize(cut);
    return out;
}

void WriteDemoTree(const std::string& dir) {
    auto put = [&](const std::string& rel, const Bytes& b) { WriteFile(dir + "/" + rel, b); };
    PeImage prog = CleanProgram(0x2000, 0x800);
    put("WINDOWS/NOTEPAD.EXE", BuildPe(prog));
    PeImage lib = CleanProgram(0x1000, 0x400);
    lib.Characteristics |= 0x2000;
    put("WINDOWS/SYSTEM/KERNEL32.DLL", BuildPe(lib));
    put("WINDOWS/Start Menu/Programs/accessories.exe", BuildPe(CleanProgram(0x600, 0x200)));
    // A DOS program: MZ header, no PE signature.
    Bytes dosProg(2048, 0x90);
    dosProg[0] = 'M';
    dosProg[1] = 'Z';
    Put32(dosProg, 60, 0);
    put("WINDOWS/COMMAND/EDIT.COM", dosProg);
    std::string ini = "[windows]\r\nload=\r\nrun=\r\n";
    put("WINDOWS/WIN.INI", Bytes(ini.begin(), ini.end()));
    std::string readme = "Demo tree for ZAPWORM.\r\n";
    put("README.TXT", Bytes(readme.begin(), readme.end()));

    Bytes wsock = BuildPe(lib);
    PlantTag(wsock, 600);
    put("WINDOWS/SYSTEM/WSOCK32.DLL", wsock);

    PeImage comp = CleanProgram(0x1000, 0x200);
    Bytes backdoor = BuildPe(comp);
    PlantSignature(backdoor, comp, 0, 32);
    put("Program Files/Net Tools/netcheck.exe", backdoor);
    Bytes dropper = BuildPe(comp);
    PlantSignature(dropper, comp, 1, 100);
    put("DOWNLOADS/SETUPUPD.EXE", dropper);

    Decryptor good;
    good.start = 200;
    put("Program Files/Games/solitaire.exe", InfectedHost(good));
    Decryptor high;
    high.start = 960;  // found by the scan, beyond the repair's reach
    put("GAMES/PINBALL.EXE", InfectedHost(high));

    put("WINDOWS/HIDDEN.DLL", BuildPe(lib));
    try {
        SetDosAttrib(dir + "/WINDOWS/HIDDEN.DLL", 0x22);
    } catch (const std::exception&) {
        // A file system without extended attributes: the file stays plain.
    }
    put("WINDOWS/READONLY.EXE", BuildPe(prog));
    chmod((dir + "/WINDOWS/READONLY.EXE").c_str(), 0444);
}

void WriteRepairableHosts(const std::string& dir) {
    const uint32_t starts[] = {0, 1, 100, 500, 900, 947};
    const uint32_t bodies[] = {0x2800, 0x3000, 0x8000};
    int n = 0;
    for (uint32_t body : bodies)
        for (uint32_t start : starts) {
            Decryptor d;
            d.start = start;
            d.keys[0] += static_cast<uint32_t>(n) * 0x01010101u;
            WriteFile(dir + "/HOST" + std::to_string(n++) + ".EXE", InfectedHost(d, body));
        }
}

}  // namespace zwtest
