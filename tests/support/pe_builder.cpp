#include "tests/support/pe_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/support/testutil.h"

namespace zwtest {

// Low byte first, as PE headers hold numbers: 0x10B becomes 0B 01 00 00. The at() calls throw
// std::out_of_range when a byte falls past the end.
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

// Rounds up to a multiple of a, which must not be zero: 0x601 by 0x200 gives 0x800, while 0x600
// and 0 stay as they are.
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
    // A section placed past 16 MiB (a wrapping pointer) gets no bytes.
    for (auto& s : im.sections) {
        uint64_t raw = static_cast<uint64_t>(s.PointerToRawData) + s.SizeOfRawData;
        if (raw < (16u << 20)) end = std::max(end, raw);
        uint64_t data = static_cast<uint64_t>(s.PointerToRawData) + s.data.size();
        if (data < (16u << 20)) end = std::max(end, data);
    }
    return end;
}

}  // namespace

// Fields are written as the description gives them, even when they contradict each other, so
// malformed files can be built too. A non-zero fileSize decides the length: shorter than the
// layout truncates the file, longer pads it with zeros. Throws when that length exceeds 64 MB.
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
    // Written whatever its value, while the PE headers below need an lfa_new of at least 64, past
    // the DOS header. Otherwise the file gets only its MZ header and section data.
    Put32(b, 60, static_cast<uint32_t>(im.lfa_new));
    if (im.lfa_new >= 64 && static_cast<uint64_t>(im.lfa_new) + 248 <= b.size()) {
        size_t pe = static_cast<size_t>(im.lfa_new);
        b[pe] = 'P';
        b[pe + 1] = 'E';
        size_t fh = pe + 4;
        // A negative NumberOfSections stands for the true count. Any other value goes into the
        // header as it is, while the table below is still filled from the sections described.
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
            // The headers end where the first section data begins, at 0x400 at most. A zero
            // pointer means no data in the file and must not pull this down to 0.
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
        // The table stays here even when im.SizeOfOptionalHeader says something else; a different
        // value there sends a reader of the file to another place for it.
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

// Lays out three sections back to back in the file and on page boundaries in memory. For sizes
// 0x600 and 0x200 the code is at file offset 0x400, address 0x1000; .data at 0xA00 and 0x2000;
// .rsrc at 0xC00 and 0x3000; the file ends at 0xE00.
PeImage CleanProgram(uint32_t textSize, uint32_t dataSize) {
    PeImage im;
    textSize = Align(textSize, 0x200);
    dataSize = Align(dataSize, 0x200);
    PeSection text{".text", textSize, 0x1000, textSize, 0x400, 0x60000020, {}};
    // Something like a function prologue and a return, then padding.
    text.data = CodeBytes({0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x33, 0xC0, 0x8B, 0xE5, 0x5D, 0xC3}, textSize);
    uint32_t dataVa = 0x1000 + Align(textSize, 0x1000);
    PeSection data{".data", dataSize, dataVa, dataSize, 0x400 + textSize, kDataSection, Bytes(64, 0x11)};
    PeSection rsrc{".rsrc",    0x200,          dataVa + Align(dataSize, 0x1000), 0x200, 0x400 + textSize + dataSize,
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

// Zero picks the first pattern, any other number the second. Both are 20 bytes long, and the
// distances used in WriteTree depend on that.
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

// im must be the description the file was built from, as the entry point is looked up there.
// distance runs from the entry point to the first signature byte; at() throws when the signature
// would pass the end of the file.
void PlantSignature(Bytes& file, const PeImage& im, int which, uint32_t distance) {
    size_t at = FileOffsetOf(im, im.AddressOfEntryPoint) + distance;
    const Bytes& sig = ComponentSignature(which);
    for (size_t i = 0; i < sig.size(); ++i) file.at(at + i) = sig[i];
}

// distanceFromEnd counts from the tag's first byte to the end of the file, so a value under 12
// leaves only the front of the tag. It must not exceed the file's size.
void PlantTag(Bytes& file, uint32_t distanceFromEnd) {
    size_t at = file.size() - distanceFromEnd;
    const Bytes& tag = LibraryTag();
    for (size_t i = 0; i < tag.size() && at + i < file.size(); ++i) file[at + i] = tag[i];
}

namespace {

// One step of the decryptor and its inverse; an unknown byte does nothing.
uint32_t Step(uint8_t op, uint32_t key, uint32_t v) {
    // These are the x86 opcodes of XOR, SUB and ADD on EAX with a 32-bit constant. Unsigned
    // arithmetic wraps, so Unstep undoes each of them exactly even on overflow.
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

// Undoes the steps last to first, so that running them forward gives plain. With XOR 1, SUB 2, ADD
// 3 and plain 10: 10 - 3 = 7, 7 + 2 = 9, 9 ^ 1 = 8; forward, 8 gives 9, 7 and 10 again.
uint32_t EncryptWord(const Decryptor& d, uint32_t plain) {
    uint32_t v = plain;
    for (int i = 2; i >= 0; --i) v = Unstep(d.ops[i], d.keys[i], v);
    // Check the inverse against the forward direction once.
    uint32_t back = v;
    for (int i = 0; i < 3; ++i) back = Step(d.ops[i], d.keys[i], back);
    if (back != plain) throw std::logic_error("decryptor inverse");
    return v;
}

// d.start counts from the point 9800 bytes before the end of the file. The bytes at +1 to +19 and
// +39 to +68 are left as they were, so filler must be in place before. The saved bytes end up
// encrypted at +69 to +76.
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
    // 0xED is -19, counted from the byte after the branch: 39 - 19 = 20, the load at the top of
    // the loop.
    put(38, 0xED);
    for (int i = 0; i < 3; ++i) {
        // Each step is an opcode and its four key bytes, at +21, +26 and +31, which fills the room
        // up to the store at +36.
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

// The file data runs without gaps: code at 0x400, .data at 0x1400, the last section from 0x1600 to
// the end. A body of 0x2800 makes the last section 11264 bytes long, so the 9800-byte tail
// PlantDecryptor counts from lies wholly inside it.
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

// 0x1600 has to match the last section's file offset in InfectedImage; the 32 bytes after it are
// the section's own data and stay. The filler goes in before the decryptor, which it would
// otherwise overwrite.
Bytes InfectedHost(const Decryptor& d, uint32_t bodySize) {
    Bytes file = BuildPe(InfectedImage(bodySize));
    // Body filler that never looks like the pattern by chance.
    for (size_t i = 0x1600 + 32; i < file.size(); ++i) file[i] = static_cast<uint8_t>(0x41 + i % 7);
    PlantDecryptor(file, d);
    return file;
}

// Computes what a repair must leave, using the same start as PlantDecryptor. The decryptor's first
// bytes become an indirect jump through the address in saved bytes 3 to 6, NOPs follow up to +39,
// and the file is cut at +50. A host of 16896 bytes with start 200 has its decryptor at 7296 and
// is cut to 7346 bytes.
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
        // The section holding the cut gives up the lost bytes, so its raw data ends with the file
        // again. For that 16896-byte host lost is 9550, and the last section shrinks from 11264 to
        // 1714 bytes: 5632 + 1714 = 7346. The virtual size stays.
        if (cut >= s.PointerToRawData && cut <= s.PointerToRawData + s.SizeOfRawData) {
            Put32(out, table + 40 * i + 16, s.SizeOfRawData - lost);
            break;
        }
    }
    out.resize(cut);
    return out;
}

// Plants into freshly built bytes, so the clean KERNEL32.DLL and the tagged WSOCK32.DLL differ
// only in the tag. The two infected hosts differ in where the decryptor starts, 200 and 960.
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

// Writes 18 hosts, HOST0.EXE to HOST17.EXE, one for each pair of body size and start. The starts
// stop at 947: there the second encrypted word ends at 947 + 76 = 1023, still within the first
// 1024 bytes of the 9800-byte tail.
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

// ---- generated host sets and trees ----------------------------------------

#include <cstdio>
#include <set>

namespace zwtest {

namespace {

// A small deterministic generator (splitmix64): the same seed, the same run.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    // The state moves by a fixed step and the mixing works on a copy, so the seed and the number
    // of draws decide each value. An extra draw anywhere shifts everything drawn after it.
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
    uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }  // both ends included
    template <typename T, size_t N>
    const T& Pick(const T (&a)[N]) {
        return a[Below(static_cast<uint32_t>(N))];
    }
};

}  // namespace

// The generator is seeded from i alone, so the same i gives the same host. The decryptor is drawn
// first but planted last, over the finished filler, and the repaired form is derived from that
// result.
HostCase VariedHost(uint32_t i) {
    Rng r(0x5EED000000000000ull + i);
    HostCase h;
    Decryptor& d = h.decryptor;
    static const uint32_t kFirstStarts[] = {0, 947, 1, 946};
    // The first four hosts take the ends of the repairable range; those after them get any start
    // from 0 to 947.
    d.start = i < 4 ? kFirstStarts[i] : r.Below(948);
    static const uint8_t kOps[] = {0x35, 0x2D, 0x05};
    for (int k = 0; k < 3; ++k) {
        d.ops[k] = r.Pick(kOps);
        d.keys[k] = static_cast<uint32_t>(r.Next());
    }
    for (uint8_t& b : d.saved) b = static_cast<uint8_t>(r.Next());

    PeImage& im = h.image;
    static const int32_t kLfa[] = {0x40, 0x80, 0xB0, 0xE8, 0x100, 0x180};
    im.lfa_new = r.Pick(kLfa);
    const uint32_t align = r.Below(3) == 0 ? 0x1000 : 0x200;
    std::vector<std::string> names = {".rdata", ".data", "DATA", ".idata", ".edata", ".tls", ".CRT"};
    // Shuffles from the back, swapping each place with one at or before it, so the names taken
    // below are distinct.
    for (size_t k = names.size(); k > 1; --k) std::swap(names[k - 1], names[r.Below(static_cast<uint32_t>(k))]);
    const uint32_t front = r.Range(1, 4);  // sections before the last; the first holds the code
    const bool bss = r.Below(4) == 0;      // an uninitialised section without file data
    const uint32_t count = front + (bss ? 1 : 0) + 1;
    uint32_t va = 0x1000;
    std::vector<PeSection> secs;
    for (uint32_t k = 0; k < front; ++k) {
        uint32_t raw = r.Range(1, 6) * align;
        PeSection s;
        s.name = k > 0 ? names[k] : (r.Below(2) ? ".text" : "CODE");
        s.VirtualSize = raw - r.Below(0x100);
        s.VirtualAddress = va;
        s.SizeOfRawData = raw;
        s.Characteristics = k == 0 ? 0x60000020u : (r.Below(2) ? 0x40000040u : kDataSection);
        s.data = k == 0 ? CodeBytes({0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x08, 0x33, 0xC0, 0xC9, 0xC3}, raw)
                        : Bytes(std::min<uint32_t>(raw, 256), static_cast<uint8_t>(0x10 + k));
        secs.push_back(s);
        // Addresses move on by whole pages, so the sections do not overlap in memory whichever
        // step the raw sizes use.
        va += Align(raw, 0x1000);
    }
    // File data in table order, or with the first two swapped.
    std::vector<uint32_t> order(front);
    for (uint32_t k = 0; k < front; ++k) order[k] = k;
    if (front >= 2 && r.Below(4) == 0) std::swap(order[0], order[1]);
    // The headers need lfa_new + 248 + 40 for each section: 0x80 with three sections makes 496, so
    // the first data starts at 0x200 with the smaller step.
    uint32_t at = Align(static_cast<uint32_t>(im.lfa_new) + 248 + 40 * count, align);
    for (uint32_t k : order) {
        secs[k].PointerToRawData = at;
        at += secs[k].SizeOfRawData;
    }
    im.AddressOfEntryPoint = secs[0].VirtualAddress + r.Below(0x100);
    if (bss) {
        secs.push_back(PeSection{r.Below(2) ? ".bss" : "BSS", 0x2000, va, 0, 0, 0xC0000080u, {}});
        va += 0x2000;
    }
    // The writable last section: its own data, then the virus body, which
    // runs to the end of the file and is long enough for every match position.
    static const char* const kLastNames[] = {".rsrc", ".reloc", ".adata", ".vdata"};
    static const uint32_t kLastFlags[] = {0xC0000040u, 0xE0000020u, 0xE0000060u, 0x80000040u};
    uint32_t own = r.Below(4) * align;
    uint32_t body = 9800 + r.Below(24000);
    PeSection last{r.Pick(kLastNames), Align(own + body, 0x1000), va, own + body, at, r.Pick(kLastFlags), {}};
    secs.push_back(last);
    im.sections = secs;
    im.fileSize = at + own + body;

    Bytes file = BuildPe(im);
    // No 0x9C in the last section's bytes: the planted decryptor is the
    // only one its tail window holds.
    uint32_t x = 0x13579BDFu + i;
    for (size_t p = at; p < file.size(); ++p) {
        x = x * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>(x >> 16);
        file[p] = b == 0x9C ? 0x9D : b;
    }
    PlantDecryptor(file, d);

    char num[16];
    std::snprintf(num, sizeof num, "%04u", i);
    // The last digit of i picks the form: 13 gives host0013.dll, 17 gives Host 0017 Setup.exe, 19
    // gives HOST0019 without an extension. The number in each name keeps a set free of duplicates.
    switch (i % 10) {
    case 3: h.name = std::string("host") + num + ".dll"; break;
    case 5: h.name = std::string("HOST") + num + ".SCR"; break;
    case 7: h.name = std::string("Host ") + num + " Setup.exe"; break;
    case 9: h.name = std::string("HOST") + num; break;
    default: h.name = std::string("HOST") + num + ".EXE"; break;
    }
    // Has to come before the move, which takes the bytes out of file.
    h.repaired = RepairedHost(file, im, d);
    h.infected = std::move(file);
    return h;
}

// A host does not depend on n, so a larger set holds the smaller one unchanged. The repaired form
// has the same name in expectDir; an empty expectDir leaves it out.
void WriteHostSet(const std::string& dir, uint32_t n, const std::string& expectDir) {
    MakeDirs(dir);
    if (!expectDir.empty()) MakeDirs(expectDir);
    for (uint32_t i = 0; i < n; ++i) {
        HostCase h = VariedHost(i);
        WriteFile(dir + "/" + h.name, h.infected);
        if (!expectDir.empty()) WriteFile(expectDir + "/" + h.name, h.repaired);
    }
}

namespace {

// TreeFolders indexes this table and the next four with their lengths as plain numbers (15, 9, 16,
// 7 and 8), so a change in length must be made there too.
const char* const kVendorFirst[] = {"Bright", "Silver", "Northern", "Blue",  "Quick",   "Open",  "Delta", "Pixel",
                                    "Vector", "Summit", "Harbor",   "Lunar", "Crystal", "Prime", "Falcon"};
const char* const kVendorSecond[] = {"Soft", "Software", "Labs", "Systems", "Games", "Media", "Works", "Tools", "Data"};
const char* const kProducts[] = {"Studio", "Player", "Editor",  "Viewer", "Manager", "Toolkit", "Suite", "Chess",
                                 "Golf",   "Mail",   "Browser", "Paint",  "Backup",  "Zip",     "Fax",   "Atlas"};
const char* const kVersions[] = {"", "", " 98", " 2000", " 5.0", " Pro", " Deluxe"};
const char* const kSubfolders[] = {"Plugins", "Data Files", "Help", "Samples", "SYSTEM", "Skins", "TEMP", "Lang"};
const char* const kSyllables[] = {"WIN", "NET", "SYS", "CFG",  "DLG",  "RES", "PRN", "SHL", "KBD",  "MM",
                                  "VID", "SND", "COM", "INET", "UTIL", "HLP", "SET", "MGR", "32",   "16",
                                  "API", "SVC", "LIB", "UI",   "OLE",  "DX",  "GDI", "USR", "MAPI", "TAPI"};
const char* const kWords[] = {"Setup",   "Readme",    "Letter", "Holiday", "Photo",  "Report",  "Invoice", "Notes",
                              "Budget",  "Uninstall", "Helper", "Wizard",  "Update", "Install", "Log",     "Backup",
                              "Copy of", "New",       "Old",    "Final",   "Draft",  "Music",   "Track",   "Picture"};
// Repeats act as weights, as Pick gives each entry the same chance: EXE comes up 8 times in 22 and
// DLL 7 times.
const char* const kProgramExts[] = {"EXE", "EXE", "EXE", "EXE", "EXE", "EXE", "EXE", "EXE", "DLL", "DLL", "DLL",
                                    "DLL", "DLL", "DLL", "DLL", "SCR", "CPL", "OCX", "DRV", "SYS", "TMP", "DAT"};
const char* const kDosExts[] = {"EXE", "EXE", "COM", "COM", "OVL", "BIN", "DRV"};
const char* const kDataExts[] = {"TXT", "INI", "LOG", "HTM", "GIF", "JPG", "BMP", "WAV", "MID",
                                 "DOC", "HLP", "TTF", "CAB", "DAT", "INF", "PIF", "LNK", "BAK"};

// Bytes to cut data files from: binary noise, and text.
const Bytes& NoisePool() {
    // Built on first use and kept. Its own fixed seed means that building it does not shift the
    // draws of a tree. The size must stay a multiple of 8, as each turn writes 8 bytes.
    static const Bytes pool = [] {
        Bytes b(512 * 1024);
        Rng r(0xDA7A);
        for (size_t i = 0; i < b.size(); i += 8) {
            uint64_t v = r.Next();
            for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        return b;
    }();
    return pool;
}

const Bytes& TextPool() {
    static const Bytes pool = [] {
        Bytes b;
        Rng r(0x7E47);
        while (b.size() < 512 * 1024) {
            std::string w = kWords[r.Below(sizeof kWords / sizeof kWords[0])];
            b.insert(b.end(), w.begin(), w.end());
            if (r.Below(9) == 0) {
                b.push_back('\r');
                b.push_back('\n');
            } else {
                b.push_back(' ');
            }
        }
        b.resize(512 * 1024);
        return b;
    }();
    return pool;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Three to eight characters of syllables, as the short names of 9x files go.
std::string ShortBase(Rng& r) {
    std::string b;
    // Below 3 characters a syllable is added without a coin toss. Syllables have at most 4
    // characters, so the break cannot leave a name shorter than 3.
    while (b.size() < 3 || (b.size() < 8 && r.Below(2))) {
        std::string s = r.Pick(kSyllables);
        if (b.size() + s.size() > 8) break;
        b += s;
    }
    return b;
}

// A file name with the given extension: 8.3 upper case, 8.3 lower case,
// long with blanks, or long without.
std::string FileName(Rng& r, const std::string& ext) {
    uint32_t style = r.Below(20);
    if (style < 9) return ShortBase(r) + "." + ext;
    if (style < 13) return Lower(ShortBase(r) + "." + ext);
    if (style < 18) {
        std::string name = std::string(r.Pick(kWords)) + " " + r.Pick(kWords);
        if (r.Below(2)) name += " " + std::to_string(r.Below(200));
        return name + "." + Lower(ext);
    }
    return std::string(r.Pick(kWords)) + ShortBase(r) + std::to_string(r.Below(100)) + "." + Lower(ext);
}

// The folders of the tree, the skeleton of a 9x installation first, then
// programs, cache buckets and documents until about perFolder files each.
std::vector<std::string> TreeFolders(Rng& r, uint32_t n, uint32_t perFolder) {
    // These 21 folders are there whatever n is. WriteTree looks some of them up by name, so
    // renaming one of those makes FolderIndex throw.
    std::vector<std::string> folders = {"",
                                        "WINDOWS",
                                        "WINDOWS/SYSTEM",
                                        "WINDOWS/SYSTEM/IOSUBSYS",
                                        "WINDOWS/SYSTEM/VMM32",
                                        "WINDOWS/COMMAND",
                                        "WINDOWS/Start Menu/Programs/Accessories",
                                        "WINDOWS/Start Menu/Programs/StartUp",
                                        "WINDOWS/Fonts",
                                        "WINDOWS/Help",
                                        "WINDOWS/INF",
                                        "WINDOWS/Desktop",
                                        "WINDOWS/TEMP",
                                        "WINDOWS/Cookies",
                                        "WINDOWS/History",
                                        "Program Files",
                                        "Program Files/Common Files",
                                        "Program Files/Common Files/System",
                                        "My Documents",
                                        "My Documents/My Pictures",
                                        "My Documents/My Music"};
    std::set<std::string> buckets;
    uint32_t programs = 0, documents = 0;
    // g runs in rounds of five: three program folders, one cache bucket, one document folder. With
    // perFolder 45 the loop adds nothing until n reaches 990, as 989 / 45 is 21; 10000 files get
    // 222 folders.
    for (uint32_t g = 0; folders.size() < std::max<uint32_t>(n / perFolder, 1); ++g) {
        if (g % 5 < 3) {
            uint32_t c = programs++;
            // Each vendor gets 3 products with 4 folders each, the product's own and 3 below it.
            // For c = 17, v, p and s are all 1, which gives Program Files/Silver Soft/Backup
            // 98/Skins.
            uint32_t v = c / 12, p = c % 12 / 4, s = c % 4;
            std::string vendor = std::string(kVendorFirst[v % 15]) + " " + kVendorSecond[v / 15 % 9];
            // The two vendor tables give 15 * 9 = 135 pairs; after that a number, from 2 up, keeps
            // the names apart.
            if (v >= 135) vendor += " " + std::to_string(v / 135 + 1);
            std::string product = std::string(kProducts[(v * 7 + p * 5) % 16]) + kVersions[(v + p) % 7];
            std::string folder = "Program Files/" + vendor + "/" + product;
            if (s > 0) folder += "/" + std::string(kSubfolders[(v + p * 3 + s) % 8]);
            folders.push_back(folder);
        } else if (g % 5 == 3) {
            static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
            std::string bucket;
            // Draws again when the bucket exists already. TreeWriter tracks names per folder
            // index, so a path listed twice could let one file overwrite another.
            do {
                bucket.clear();
                for (int k = 0; k < 8; ++k) bucket += kAlnum[r.Below(36)];
            } while (!buckets.insert(bucket).second);
            folders.push_back("WINDOWS/Temporary Internet Files/Content.IE5/" + bucket);
        } else {
            uint32_t c = documents++;
            if (c % 2 == 0)
                folders.push_back("My Documents/Projects/Project " + std::to_string(c / 2 + 1));
            else
                folders.push_back("My Documents/My Pictures/Album " + std::to_string(c / 2 + 1) + " " +
                                  std::to_string(1995 + c % 5));
        }
    }
    return folders;
}

// Writes the file's parts one after the other; parents must exist.
void WriteParts(const std::string& path, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    bool ok = (alen == 0 || std::fwrite(a, 1, alen, f) == alen) && (blen == 0 || std::fwrite(b, 1, blen, f) == blen);
    // fclose comes first in the test so that the file is closed even after a failed write. Its
    // result counts because buffered bytes may reach the disk only then.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

// The file maker of one tree: folders made once, names unique in each
// folder regardless of case, totals kept.
struct TreeWriter {
    std::string root;
    TreeSummary sum;
    std::vector<bool> made;                         // per folder index
    std::vector<std::vector<std::string>> takenIn;  // upper-case names, per folder index
    // A reference, so the folder list must outlive the writer and keep its order: made and takenIn
    // use the same indexes.
    const std::vector<std::string>& folders;

    TreeWriter(const std::string& dir, const std::vector<std::string>& f)
        : root(dir), made(f.size()), takenIn(f.size()), folders(f) {}

    size_t FolderIndex(const std::string& folder) const {
        for (size_t i = 0; i < folders.size(); ++i)
            if (folders[i] == folder) return i;
        throw std::logic_error("no folder " + folder);
    }
    bool Taken(size_t folder, const std::string& name) const {
        std::string up = UpperAscii(name);
        for (auto& t : takenIn[folder])
            if (t == up) return true;
        return false;
    }
    // The full host path of a new file, its name made unique if need be.
    std::string Place(size_t folder, std::string name, std::string* rel) {
        // A taken name gets a number before its extension, from 2 up: a second Setup.exe becomes
        // Setup_2.exe, the next Setup_3.exe. Without a dot, substr with npos keeps the whole name
        // as the base.
        if (Taken(folder, name)) {
            size_t dot = name.rfind('.');
            std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            std::string base = name.substr(0, dot);
            for (uint32_t k = 2; Taken(folder, name); ++k) name = base + "_" + std::to_string(k) + ext;
        }
        takenIn[folder].push_back(UpperAscii(name));
        const std::string& f = folders[folder];
        // A folder is created with its first file, so one that gets no file does not appear on
        // disk.
        if (!made[folder]) {
            MakeDirs(f.empty() ? root : root + "/" + f);
            made[folder] = true;
        }
        *rel = f.empty() ? name : f + "/" + name;
        return root + "/" + *rel;
    }
    static std::string UpperAscii(std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }
    // A PE file; a verdict (empty for a near miss) lists it as planted.
    void Program(size_t folder, const std::string& name, const Bytes& b, const char* verdict = nullptr) {
        std::string rel, path = Place(folder, name, &rel);
        WriteParts(path, b.data(), b.size(), nullptr, 0);
        sum.programs++;
        sum.bytes += b.size();
        // A null verdict leaves the file out of the list, while an empty one still lists it, as a
        // near miss. Entries stand in the order of writing.
        if (verdict) sum.planted.push_back(TreeFile{rel, verdict});
    }
    void Dos(size_t folder, const std::string& name, const Bytes& b, bool nearMiss = false) {
        std::string rel, path = Place(folder, name, &rel);
        WriteParts(path, b.data(), b.size(), nullptr, 0);
        sum.dosFiles++;
        sum.bytes += b.size();
        if (nearMiss) sum.planted.push_back(TreeFile{rel, ""});
    }
    void Data(size_t folder, const std::string& name, const Bytes& head, const Bytes& pool, size_t from, size_t size) {
        std::string rel, path = Place(folder, name, &rel);
        // A head longer than size is cut, and the pool fills the rest, so from + size must not
        // pass the pool's end.
        size_t headLen = std::min(head.size(), size);
        WriteParts(path, head.data(), headLen, pool.data() + from, size - headLen);
        sum.dataFiles++;
        sum.bytes += size;
    }
};

// An MZ file of the DOS or Windows 3 kind: no PE header where lfa_new points.
Bytes DosFile(Rng& r, uint32_t size) {
    const Bytes& pool = NoisePool();
    uint32_t from = r.Below(static_cast<uint32_t>(pool.size() - size));
    Bytes b(pool.begin() + from, pool.begin() + from + size);
    b[0] = 'M';
    b[1] = 'Z';
    Put16(b, 8, 4);
    Put16(b, 0x18, 0x40);
    switch (r.Below(4)) {
    case 0: Put32(b, 60, 0); break;             // a plain DOS program
    case 1: Put32(b, 60, size + 0x100); break;  // lfa_new past the end
    case 2:                                     // a Windows 3 program
        Put32(b, 60, 0x80);
        b[0x80] = 'N';
        b[0x81] = 'E';
        break;
    default: Put32(b, 60, 0x40 + 4 * r.Below(64)); break;  // points at code
    }
    uint32_t lfa = Get32(b, 60);
    if (lfa + 4 <= b.size() && b[lfa] == 'P') b[lfa] = 'Q';  // never a PE signature by chance
    return b;
}

// The WAV head is given its length, as it holds zero bytes that would end a plain string. An
// extension with no head gives empty bytes, and the file is then pool data alone.
Bytes DataHead(const std::string& ext) {
    std::string h;
    if (ext == "BMP")
        h = "BM";
    else if (ext == "WAV")
        h = std::string("RIFF\x10\x27\x00\x00WAVEfmt ", 16);
    else if (ext == "GIF")
        h = "GIF89a";
    else if (ext == "JPG")
        h = "\xFF\xD8\xFF\xE0";
    else if (ext == "MID")
        h = "MThd";
    else if (ext == "CAB")
        h = "MSCF";
    else if (ext == "HTM")
        h = "<HTML><HEAD><TITLE>";
    else if (ext == "INI" || ext == "INF")
        h = "[Setup]\r\n";
    return Bytes(h.begin(), h.end());
}

bool IsTextExt(const std::string& ext) {
    return ext == "TXT" || ext == "INI" || ext == "LOG" || ext == "HTM" || ext == "INF" || ext == "BAK";
}

}  // namespace

// Writes n files in all, the planted ones first and random ones for what is left. For n = 40 that
// is 1 patched library, 9 infected files, 7 near misses and 2 fixed clean programs, with 21 left
// to draw. n is part of the seed, so a larger tree is not an extension of a smaller one.
TreeSummary WriteTree(const std::string& dir, uint32_t n) {
    Rng r(0x7EE0000000000000ull + n);
    const std::vector<std::string> folders = TreeFolders(r, n, 45);
    TreeWriter w(dir, folders);
    MakeDirs(dir);
    auto anyFolder = [&] { return static_cast<size_t>(r.Below(static_cast<uint32_t>(folders.size()))); };
    const size_t system = w.FolderIndex("WINDOWS/SYSTEM");
    uint32_t left = n;

    if (n >= 12) {
        PeImage lib = CleanProgram(0x3000, 0x800);
        lib.Characteristics |= 0x2000;
        Bytes wsock = BuildPe(lib);
        PlantTag(wsock, 700);
        w.Program(system, "WSOCK32.DLL", wsock, "W95.MTX.patch");
        --left;
    }
    if (n >= 40) {
        const uint32_t each = 3 + n / 50000;
        for (uint32_t j = 0; j < each; ++j) {
            for (int which = 0; which < 2; ++which) {
                PeImage im = CleanProgram(r.Range(0x1000, 0x8000), r.Range(0x200, 0x2000));
                Bytes b = BuildPe(im);
                // 2480 is the last distance that fits an entry window of 2500 bytes: 2480 + 20 =
                // 2500.
                PlantSignature(b, im, which, r.Range(0, 2480));
                std::string name =
                    which == 0 ? "SVCHLP" + std::to_string(j) + ".EXE" : "Setup Update " + std::to_string(j) + ".exe";
                w.Program(anyFolder(), name, b, which == 0 ? "W95.MTX.backdoor" : "W95.MTX.dropper");
            }
            HostCase h = VariedHost(1000 + j);
            w.Program(anyFolder(), (j % 2 ? "TOOL" : "Game ") + std::to_string(j) + ".exe", h.infected, "W95.MTX");
            left -= 3;
        }
        // Near misses: each one step short of a verdict.
        const char* const none = "";
        PeImage comp = CleanProgram(0x2000, 0x400);
        Bytes almost = BuildPe(comp);
        PlantSignature(almost, comp, 0, 200);
        // 19 is the last index of the 20-byte signature; flipping one bit there leaves the 19
        // bytes before it right.
        almost[FileOffsetOf(comp, comp.AddressOfEntryPoint) + 200 + 19] ^= 0x01;  // last byte differs
        w.Program(system, "NETCHK.EXE", almost, none);
        Bytes straddle = BuildPe(comp);
        PlantSignature(straddle, comp, 1, 2481);  // its last byte is past the entry window
        w.Program(w.FolderIndex("Program Files/Common Files/System"), "dropper beyond.exe", straddle, none);
        HostCase readOnlyBody = VariedHost(2000);
        // The section flags are at +36 in a table entry. Clearing the writable flag of the last
        // section leaves the decryptor in place but takes away the other mark of an infected host.
        size_t flags =
            static_cast<size_t>(readOnlyBody.image.lfa_new) + 248 + 40 * (readOnlyBody.image.sections.size() - 1) + 36;
        Put32(readOnlyBody.infected, flags, Get32(readOnlyBody.infected, flags) & ~kWritable);
        w.Program(w.FolderIndex("WINDOWS/TEMP"), "NOWRITE.EXE", readOnlyBody.infected, none);
        // With start 986 the branch offset at +38 lands on 986 + 38 = 1024, just after the
        // window's bytes 0 to 1023.
        Decryptor far;
        far.start = 986;  // the pattern's last byte is past the tail window
        w.Program(w.FolderIndex("WINDOWS/TEMP"), "FARDEC.EXE", InfectedHost(far), none);
        PeImage lib = CleanProgram(0x1000, 0x400);
        lib.Characteristics |= 0x2000;
        Bytes winsock = BuildPe(lib);
        PlantTag(winsock, 600);  // the tag, in a library whose path lacks the name
        w.Program(system, "WINSOCK.DLL", winsock, none);
        Bytes early = BuildPe(lib);
        PlantTag(early, 1030);  // the tag, ending before the last 1024 bytes
        // Goes to another folder than the patched library, since Place would rename a second
        // WSOCK32.DLL there to WSOCK32_2.DLL.
        w.Program(w.FolderIndex("Program Files/Common Files/System"), "WSOCK32.DLL", early, none);
        Bytes dos = DosFile(r, 4096);
        for (size_t k = 0; k < ComponentSignature(0).size(); ++k) dos[0x400 + 100 + k] = ComponentSignature(0)[k];
        w.Dos(w.FolderIndex("WINDOWS/COMMAND"), "OLDTOOL.EXE", dos, true);
        left -= 7;

        // Two programs whose names differ only in case, both listed.
        w.Program(w.FolderIndex("WINDOWS"), "CALC.EXE", BuildPe(CleanProgram(0x3000, 0x600)));
        w.Program(w.FolderIndex("WINDOWS"), "calc.exe", BuildPe(CleanProgram(0x2800, 0x400)));
        left -= 2;
    }

    const Bytes& noise = NoisePool();
    const Bytes& text = TextPool();
    for (uint32_t k = 0; k < left; ++k) {
        size_t folder = anyFolder();
        uint32_t kind = r.Below(100);
        if (kind < 35) {
            std::string ext = r.Pick(kProgramExts);
            PeImage im = CleanProgram(r.Range(0x400, 0x20000), r.Range(0x200, 0x4000));
            if (ext != "EXE" && ext != "SCR" && ext != "TMP") im.Characteristics |= 0x2000;
            im.ImageBase = 0x400000 + 0x10000 * r.Below(0x100);
            w.Program(folder, FileName(r, ext), BuildPe(im));
        } else if (kind < 45) {
            std::string ext = r.Pick(kDosExts);
            w.Dos(folder, FileName(r, ext), DosFile(r, r.Range(512, 60000)));
        } else {
            std::string ext = r.Pick(kDataExts);
            uint32_t size = r.Below(10) < 3 ? r.Range(2048, 20480) : r.Range(40960, 215040);
            const Bytes& pool = IsTextExt(ext) ? text : noise;
            // from is at most the pool's size less size less 1, so the step by one below still
            // leaves size bytes to read.
            size_t from = r.Below(static_cast<uint32_t>(pool.size() - size));
            if (pool[from] == 'M' && pool[from + 1] == 'Z') ++from;  // data never passes for MZ
            w.Data(folder, FileName(r, ext), DataHead(ext), pool, from, size);
        }
    }
    return w.sum;
}

// Makes two samples: back has the first signature right at its entry point, and lib has the tag
// starting 300 bytes before its end.
Forms::Forms() {
    PeImage prog = CleanProgram();
    back = BuildPe(prog);
    PlantSignature(back, prog, 0, 0);
    lib = BuildPe(CleanProgram(0x1000, 0x400));
    PlantTag(lib, 300);
}

}  // namespace zwtest
