#include "tests/support/fat_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/hash/crc32.h"

namespace zwtest {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint16_t kDate = (20 << 9) | (1 << 5) | 1;  // 2000-01-01: fixed, so the same tree gives the same bytes

// Stores the low 16 bits and drops the rest, which SetFat relies on for odd FAT12 entries. The
// at() calls throw when the field would lie outside the buffer.
void Le16(Bytes& b, size_t at, uint32_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void Le32(Bytes& b, size_t at, uint32_t v) {
    Le16(b, at, v & 0xFFFF);
    Le16(b, at + 2, v >> 16);
}

// Clusters are numbered from 2. With reserved 1, fatSectors 64, rootSectors 32 and spc 1,
// DataStart is 161, and cluster 5 starts at byte (161 + 3) * 512 = 83968.
struct Geometry {
    FatType type;
    uint32_t sectors, reserved, fatSectors, rootSectors, spc, clusters;
    uint16_t rootEntries;
    uint32_t DataStart() const { return reserved + 2 * fatSectors + rootSectors; }
    uint32_t ClusterBytes() const { return spc * kSector; }
    uint64_t ClusterAt(uint32_t c) const { return (static_cast<uint64_t>(DataStart()) + (c - 2) * spc) * kSector; }
};

uint32_t Ceil(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Where a node's data went: its first cluster and how many it holds.
struct Placed {
    // Points into the FatVolume given to BuildFat, which must stay in place until the image is
    // written.
    const FatNode* node;
    uint32_t first = 0, count = 0;
    std::vector<Placed> kids;
};

// A long-name entry holds 13 characters: a name of 13 takes one slot, a name of 14 takes two.
uint32_t LfnSlots(const FatNode& n) { return n.longName.empty() ? 0 : Ceil(n.longName.size(), 13); }

// Entries a directory's listing takes (the root without "." and "..").
uint32_t EntriesOf(const std::vector<FatNode>& kids, bool root, bool label) {
    // Must agree with what Listing emits, as a directory's clusters are sized from this count.
    // Deleted nodes count too, because their marked entries are still written.
    uint32_t n = root ? (label ? 1 : 0) : 2;
    for (const FatNode& k : kids) n += 1 + LfnSlots(k);
    return n;
}

// Hands out cluster numbers in one rising run and takes none back, so what one Take gives is
// contiguous. It starts at 2 because the first two FAT entries are reserved. There is no upper
// bound here: BuildFat compares Used with the cluster count afterwards.
class Allocator {
  public:
    explicit Allocator(uint32_t clusterBytes) : cs_(clusterBytes) {}
    uint32_t Take(uint32_t count) {
        uint32_t first = next_;
        next_ += count;
        return first;
    }
    uint32_t Used() const { return next_ - 2; }
    // Clusters for a directory of these children, then for each child in turn.
    void PlaceChildren(const std::vector<FatNode>& kids, std::vector<Placed>* out) {
        for (const FatNode& k : kids) {
            Placed p;
            p.node = &k;
            // Deleted nodes and empty files keep first and count at 0, and nothing below a deleted
            // directory is placed.
            if (!k.deleted) {
                if (k.directory) {
                    // With 20 children that have only 8.3 names there are 22 entries, 704 bytes,
                    // so two clusters of 512. The directory takes its clusters before its children
                    // take theirs.
                    p.count = std::max<uint32_t>(1, Ceil(EntriesOf(k.children, false, false) * 32ull, cs_));
                    p.first = Take(p.count);
                    PlaceChildren(k.children, &p.kids);
                } else if (!k.bytes.empty()) {
                    p.count = Ceil(k.bytes.size(), cs_);
                    p.first = Take(p.count);
                }
            }
            out->push_back(std::move(p));
        }
    }

  private:
    uint32_t cs_;
    uint32_t next_ = 2;
};

// Tries cluster sizes from 1 sector up and returns the first whose cluster count suits the type; a
// size set by the caller is not doubled. The count matters because readers tell the FAT type from
// it.
Geometry Layout(const FatVolume& v) {
    Geometry g{};
    g.type = v.type;
    g.sectors = v.sectors;
    g.reserved = v.type == FAT32 ? 32 : 1;
    if (v.type != FAT32) {
        uint32_t need = EntriesOf(v.root, true, !v.label.empty());
        g.rootEntries =
            v.rootEntries ? v.rootEntries : static_cast<uint16_t>(std::max<uint32_t>(512, Ceil(need, 16) * 16));
        // Sixteen 32-byte entries fill a sector, so any other multiple would end the root inside
        // one.
        if (need > g.rootEntries || g.rootEntries % 16) throw std::invalid_argument("fat: root directory too small");
        g.rootSectors = g.rootEntries * 32u / kSector;
    }
    uint32_t low = v.type == FAT12 ? 1 : v.type == FAT16 ? 4085 : 65525;
    uint32_t high = v.type == FAT12 ? 4084 : v.type == FAT16 ? 65524 : 0x0FFFFFF5;
    for (uint32_t spc = v.sectorsPerCluster ? v.sectorsPerCluster : 1; spc <= 64; spc *= 2) {
        // The FAT must hold an entry for every cluster (and the two reserved
        // ones); its size and the cluster count depend on each other.
        uint32_t fat = 1, n = 0;
        for (;;) {
            // Signed and 64 bits wide, so a volume smaller than its own overhead gives a negative
            // number and throws instead of wrapping round.
            int64_t data = static_cast<int64_t>(v.sectors) - g.reserved - 2 * fat - g.rootSectors;
            if (data < spc) throw std::invalid_argument("fat: volume too small");
            n = static_cast<uint32_t>(data / spc);
            uint32_t want = Ceil((n + 2ull) * v.type / 8, kSector);
            if (want <= fat) break;
            // For FAT16 with 16384 sectors, a 512-entry root and spc 1, a FAT of 1 sector leaves
            // 16349 clusters, which want 64. With 64 there are 16223 clusters, which still want
            // 64, and the loop ends. The size only grows, so it cannot swing between two values.
            fat = want;
        }
        // Larger clusters would only lower the count further, so trying on is pointless.
        if (n < low) throw std::invalid_argument("fat: too few clusters for the type");
        if (n <= high) {
            g.spc = spc;
            g.fatSectors = fat;
            g.clusters = n;
            return g;
        }
        if (v.sectorsPerCluster) break;
    }
    throw std::invalid_argument("fat: too many clusters for the type");
}

// Writes the entry into both FAT copies, which have to stay identical.
void SetFat(Bytes& img, const Geometry& g, uint32_t n, uint32_t value) {
    for (uint32_t copy = 0; copy < 2; ++copy) {
        size_t base = (g.reserved + copy * g.fatSectors) * static_cast<size_t>(kSector);
        if (g.type == FAT12) {
            // Two 12-bit entries share three bytes. Entry 2 starts at byte 3 and uses the low 12
            // bits of the word there; entry 3 starts at byte 4 and uses the high 12. The mask
            // keeps the four bits that belong to the neighbour.
            size_t at = base + n + n / 2;
            uint32_t word = img[at] | img[at + 1] << 8;
            word = n & 1 ? (word & 0x000F) | (value << 4) : (word & 0xF000) | (value & 0xFFF);
            Le16(img, at, word);
        } else if (g.type == FAT16) {
            Le16(img, base + 2 * n, value);
        } else {
            Le32(img, base + 4 * n, value & 0x0FFFFFFF);
        }
    }
}

uint32_t EndOfChain(FatType t) { return t == FAT12 ? 0xFFF : t == FAT16 ? 0xFFFF : 0x0FFFFFFF; }

void Chain(Bytes& img, const Geometry& g, uint32_t first, uint32_t count) {
    // With first 5 and count 3, entry 5 holds 6, entry 6 holds 7 and entry 7 the end mark. A count
    // of 0 writes nothing.
    for (uint32_t i = 0; i < count; ++i) SetFat(img, g, first + i, i + 1 < count ? first + i + 1 : EndOfChain(g.type));
}

// name11 must hold at least 11 bytes, as they are copied unchecked. The time fields stay 0, which
// is midnight.
Bytes Entry(const std::string& name11, uint8_t attr, uint32_t cluster, uint32_t size) {
    Bytes e(32, 0);
    std::memcpy(e.data(), name11.data(), 11);
    e[11] = attr;
    Le16(e, 16, kDate);  // created
    Le16(e, 18, kDate);  // last access
    Le16(e, 20, cluster >> 16);
    Le16(e, 24, kDate);  // written
    Le16(e, 26, cluster & 0xFFFF);
    Le32(e, 28, size);
    return e;
}

// The long-name entries of a node, in the order they stand (last part first).
std::vector<Bytes> LfnEntries(const FatNode& n, const std::string& short11) {
    std::vector<Bytes> out;
    uint32_t slots = LfnSlots(n);
    // Ties these entries to the 8.3 entry that follows. It is taken over the name before any
    // deletion mark.
    uint8_t sum = LfnChecksum(short11);
    static const int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // A 15-character name gives two entries. The first out is 0x42, with characters 13 and 14, a 0
    // and ten 0xFFFF fillers; then comes 1 with the first 13. A name that fills its last slot
    // exactly gets no 0.
    for (uint32_t ord = slots; ord >= 1; --ord) {
        Bytes e(32, 0);
        e[0] = static_cast<uint8_t>(ord | (ord == slots ? 0x40 : 0));
        e[11] = kFatLongName;
        e[13] = sum;
        for (int i = 0; i < 13; ++i) {
            size_t k = (ord - 1) * 13 + i;
            uint32_t ch = k < n.longName.size()    ? static_cast<uint8_t>(n.longName[k])
                          : k == n.longName.size() ? 0
                                                   : 0xFFFF;
            Le16(e, kAt[i], ch);
        }
        // The mark overwrites the sequence number, so it has to be set last.
        if (n.deleted) e[0] = 0xE5;
        out.push_back(e);
    }
    return out;
}

Bytes Listing(const std::vector<Placed>& kids, bool root, const std::string& label, uint32_t self, uint32_t parent) {
    Bytes out;
    auto add = [&out](const Bytes& e) { out.insert(out.end(), e.begin(), e.end()); };
    if (root) {
        if (!label.empty()) add(Entry((label + std::string(11, ' ')).substr(0, 11), kFatLabel, 0, 0));
    } else {
        add(Entry(".          ", kFatDirectory, self, 0));
        add(Entry("..         ", kFatDirectory, parent, 0));
    }
    for (const Placed& p : kids) {
        const FatNode& n = *p.node;
        std::string s11 = FatShortName(n.name);
        for (const Bytes& l : LfnEntries(n, s11)) add(l);
        uint8_t attr = static_cast<uint8_t>(n.directory ? n.attr | kFatDirectory : n.attr);
        Bytes e = Entry(s11, attr, p.first, n.directory ? 0 : static_cast<uint32_t>(n.bytes.size()));
        if (n.deleted) e[0] = 0xE5;
        add(e);
    }
    return out;
}

// self is the cluster of the directory that holds kids, and becomes the ".." of each subdirectory
// among them. The unused tail of a last cluster keeps the zeros of the fresh image, which in a
// directory also end the list of entries.
void WriteTree(Bytes& img, const Geometry& g, const std::vector<Placed>& kids, uint32_t self) {
    for (const Placed& p : kids) {
        if (!p.count) continue;
        Chain(img, g, p.first, p.count);
        Bytes data = p.node->directory ? Listing(p.kids, false, "", p.first, self) : p.node->bytes;
        std::copy(data.begin(), data.end(), img.begin() + static_cast<std::ptrdiff_t>(g.ClusterAt(p.first)));
        if (p.node->directory) WriteTree(img, g, p.kids, p.first);
    }
}

void BootSector(Bytes& img, size_t at, const Geometry& g, const FatVolume& v) {
    const bool f32 = g.type == FAT32;
    img[at] = 0xEB;
    // The jump leads over the parameter fields to the halt code below: 2 + 0x58 = 90 on FAT32, 2 +
    // 0x3C = 62 otherwise.
    img[at + 1] = f32 ? 0x58 : 0x3C;
    img[at + 2] = 0x90;
    std::memcpy(&img[at + 3], "ZWFAT1.0", 8);
    Le16(img, at + 11, kSector);
    img[at + 13] = static_cast<uint8_t>(g.spc);
    Le16(img, at + 14, g.reserved);
    img[at + 16] = 2;
    Le16(img, at + 17, g.rootEntries);
    // A size that fits 16 bits goes here and leaves the field at 32 zero: 16384 goes here, 70000
    // there. FAT32 uses only the wide field.
    Le16(img, at + 19, !f32 && g.sectors < 65536 ? g.sectors : 0);
    img[at + 21] = 0xF8;
    // Zero marks FAT32, whose FAT size is at 36 instead; WrapInMbr tests this field.
    Le16(img, at + 22, f32 ? 0 : g.fatSectors);
    Le16(img, at + 24, 32);  // sectors per track
    Le16(img, at + 26, 64);  // heads
    Le32(img, at + 28, 0);   // hidden sectors: set by WrapInMbr
    Le32(img, at + 32, !f32 && g.sectors < 65536 ? 0 : g.sectors);
    // The fields from the drive number on have the same layout for all three types, but stand 28
    // bytes later on FAT32.
    size_t ext = at + 36;
    if (f32) {
        Le32(img, at + 36, g.fatSectors);
        Le16(img, at + 40, 0);  // every FAT copy mirrored
        Le16(img, at + 42, 0);
        Le32(img, at + 44, 2);  // the root starts at the first cluster
        Le16(img, at + 48, 1);  // FSInfo
        Le16(img, at + 50, 6);  // backup boot sector
        ext = at + 64;
    }
    img[ext] = 0x80;  // drive number
    img[ext + 2] = 0x29;
    Le32(img, ext + 3, v.serial);
    std::string label = v.label.empty() ? "NO NAME" : v.label;
    label.resize(11, ' ');
    std::memcpy(&img[ext + 7], label.data(), 11);
    std::memcpy(&img[ext + 18], f32 ? "FAT32   " : g.type == FAT16 ? "FAT16   " : "FAT12   ", 8);
    // A boot program that only halts: the volume is not meant to be booted.
    size_t code = at + (f32 ? 90 : 62);
    // A halt, then a jump back by 3 bytes onto it, should an interrupt wake the processor.
    img[code] = 0xF4;
    img[code + 1] = 0xEB;
    img[code + 2] = 0xFD;
    img[at + 510] = 0x55;
    img[at + 511] = 0xAA;
}

void FsInfo(Bytes& img, size_t at, uint32_t freeCount, uint32_t nextFree) {
    Le32(img, at, 0x41615252);
    Le32(img, at + 484, 0x61417272);
    Le32(img, at + 488, freeCount);
    Le32(img, at + 492, nextFree);
    // Little-endian, so this puts 55 AA into the last two bytes of the sector.
    Le32(img, at + 508, 0xAA550000);
}

}  // namespace

// Splits at the last dot, but a dot in first place stays in the base. Letters are kept in the case
// given, and a part that is too long throws rather than being cut.
std::string FatShortName(const std::string& name) {
    std::string base = name, ext;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    if (base.size() > 8 || ext.size() > 3) throw std::invalid_argument("fat: not an 8.3 name: " + name);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    std::string s = base + ext;
    // A first byte of 0xE5 means a deleted entry, so a live name must not start with it on disk.
    if (static_cast<uint8_t>(s[0]) == 0xE5) s[0] = 0x05;
    return s;
}

// Rotates the 8-bit sum right by one and adds the next byte. An "A" and then a blank give 0x41,
// then 0xA0 + 0x20 = 0xC0.
uint8_t LfnChecksum(const std::string& shortName11) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 11 && i < shortName11.size(); ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(shortName11[i]));
    return sum;
}

FatNode FatFile(const std::string& name, const Bytes& bytes, uint8_t attr) {
    FatNode n;
    n.name = name;
    n.bytes = bytes;
    n.attr = attr;
    return n;
}

FatNode FatDir(const std::string& name, std::vector<FatNode> children) {
    FatNode n;
    n.name = name;
    n.directory = true;
    n.attr = kFatDirectory;
    n.children = std::move(children);
    return n;
}

FatNode Named(FatNode node, const std::string& longName) {
    node.longName = longName;
    return node;
}

Bytes BuildFat(const FatVolume& v) {
    if (v.label.size() > 11) throw std::invalid_argument("fat: label longer than 11 characters");
    Geometry g = Layout(v);
    Bytes img(static_cast<size_t>(g.sectors) * kSector, 0);

    Allocator alloc(g.ClusterBytes());
    uint32_t rootFirst = 0, rootCount = 0;
    if (g.type == FAT32) {
        rootCount = std::max<uint32_t>(1, Ceil(EntriesOf(v.root, true, !v.label.empty()) * 32ull, g.ClusterBytes()));
        // Taken before any other clusters so that the root starts at 2, the number BootSector
        // writes.
        rootFirst = alloc.Take(rootCount);
    }
    std::vector<Placed> top;
    alloc.PlaceChildren(v.root, &top);
    // Has to come before the writing, as WriteTree copies to computed places without checking
    // them.
    if (alloc.Used() > g.clusters) throw std::invalid_argument("fat: the tree does not fit the volume");

    BootSector(img, 0, g, v);
    // FAT[0] holds the media byte, FAT[1] the clean-shutdown and no-error bits set.
    SetFat(img, g, 0, g.type == FAT12 ? 0xFF8 : g.type == FAT16 ? 0xFFF8 : 0x0FFFFFF8);
    SetFat(img, g, 1, EndOfChain(g.type));

    Bytes root = Listing(top, true, v.label, 0, 0);
    if (g.type == FAT32) {
        Chain(img, g, rootFirst, rootCount);
        std::copy(root.begin(), root.end(), img.begin() + static_cast<std::ptrdiff_t>(g.ClusterAt(rootFirst)));
        uint32_t used = alloc.Used();
        FsInfo(img, kSector, g.clusters - used, used + 2);
        // Copies the boot sector and FSInfo to sectors 6 and 7, so both must be final by now.
        std::copy(img.begin(), img.begin() + 2 * kSector, img.begin() + 6 * kSector);
    } else {
        // On FAT12 and FAT16 the root lies between the FATs and cluster 2 and has no chain.
        size_t at = (g.reserved + 2 * g.fatSectors) * static_cast<size_t>(kSector);
        std::copy(root.begin(), root.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // A subdirectory of the root names its parent as cluster 0, on FAT32 too.
    WriteTree(img, g, top, 0);
    return img;
}

Bytes WrapInMbr(const Bytes& volume, uint8_t type, uint32_t startSector) {
    // The second test keeps the partition's sector numbers within the 32 bits of its entry.
    if (volume.size() % kSector || volume.size() / kSector > 0xFFFFFFFFull - startSector)
        throw std::invalid_argument("fat: a volume of whole sectors is needed");
    Bytes disk(static_cast<size_t>(startSector) * kSector, 0);
    disk.insert(disk.end(), volume.begin(), volume.end());
    Le32(disk, 440, 0x5A570001);  // disk signature
    size_t e = 446;
    disk[e] = 0x80;
    // CHS fields that say "use the LBA ones", as for any disk past 8 GB.
    disk[e + 1] = 0xFE;
    disk[e + 2] = 0xFF;
    disk[e + 3] = 0xFF;
    disk[e + 4] = type;
    disk[e + 5] = 0xFE;
    disk[e + 6] = 0xFF;
    disk[e + 7] = 0xFF;
    Le32(disk, e + 8, startSector);
    Le32(disk, e + 12, static_cast<uint32_t>(volume.size() / kSector));
    disk[510] = 0x55;
    disk[511] = 0xAA;
    size_t boot = static_cast<size_t>(startSector) * kSector;
    // Bytes without a boot signature are wrapped unchanged, since offset 28 means nothing in them.
    if (volume.size() >= kSector && volume[510] == 0x55 && volume[511] == 0xAA) {
        Le32(disk, boot + 28, startSector);
        bool f32 = volume[22] == 0 && volume[23] == 0;
        // The backup boot sector must stay equal to the first one, so it gets the same count.
        if (f32 && volume.size() >= 7 * kSector) Le32(disk, boot + 6 * kSector + 28, startSector);
    }
    return disk;
}

namespace {

void Le64(Bytes& b, size_t at, uint64_t v) {
    Le32(b, at, static_cast<uint32_t>(v));
    Le32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

Bytes WrapInGpt(const Bytes& volume, uint32_t startSector) {
    constexpr uint32_t kEntries = 128, kEntrySize = 128, kArraySectors = kEntries * kEntrySize / kSector;
    if (volume.size() % kSector || startSector < 2 + kArraySectors)
        throw std::invalid_argument("fat: a volume of whole sectors after the GPT is needed");
    const uint64_t volSectors = volume.size() / kSector;
    const uint64_t last = startSector + volSectors + kArraySectors;  // the backup header
    Bytes disk((last + 1) * kSector, 0);
    std::copy(volume.begin(), volume.end(), disk.begin() + static_cast<std::ptrdiff_t>(startSector * kSector));
    // The protective MBR: one entry of type EE over the whole disk.
    disk[446 + 4] = 0xEE;
    Le32(disk, 446 + 8, 1);
    Le32(disk, 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFF)));
    disk[510] = 0x55;
    disk[511] = 0xAA;
    Bytes array(kEntries * kEntrySize, 0);
    const uint8_t basic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                               0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    std::copy(basic, basic + 16, array.begin());
    for (int i = 0; i < 16; ++i) array[16 + i] = static_cast<uint8_t>(0x11 * (i + 1));  // its own GUID
    Le64(array, 32, startSector);
    Le64(array, 40, startSector + volSectors - 1);
    const uint32_t arrayCrc = crc32_sum(array.data(), array.size());
    auto header = [&](uint64_t self, uint64_t other, uint64_t arrayLba) {
        Bytes h(kSector, 0);
        std::memcpy(h.data(), "EFI PART", 8);
        Le32(h, 8, 0x00010000);
        Le32(h, 12, 92);
        Le64(h, 24, self);
        Le64(h, 32, other);
        Le64(h, 40, startSector);
        Le64(h, 48, startSector + volSectors - 1);
        for (int i = 0; i < 16; ++i) h[56 + i] = static_cast<uint8_t>(0xA0 + i);  // the disk's GUID
        Le64(h, 72, arrayLba);
        Le32(h, 80, kEntries);
        Le32(h, 84, kEntrySize);
        Le32(h, 88, arrayCrc);
        Le32(h, 16, crc32_sum(h.data(), 92));
        std::copy(h.begin(), h.end(), disk.begin() + static_cast<std::ptrdiff_t>(self * kSector));
        std::copy(array.begin(), array.end(), disk.begin() + static_cast<std::ptrdiff_t>(arrayLba * kSector));
    };
    header(1, last, 2);
    header(last, 1, last - kArraySectors);
    return disk;
}

}  // namespace zwtest
