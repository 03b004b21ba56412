// The FAT drive: the FAT12/16/32 volumes of a raw disk image (a whole disk
// with a partition table, a bare volume, a block device), read without the
// kernel's help and shown to the drive as lettered volumes.
//
// Layers, bottom up:
//   Image    the one descriptor and every read of it (the fault point)
//   Probe    containers refused, superfloppy or MBR/EBR, drive letters
//   Volume   the boot sector checks, the FAT through a small sector cache
//   Dir      fixed root or cluster chain, 8.3 entries with their offsets
//   File     a checked cluster chain kept as runs
// The image may be hostile: no structure of it is trusted before it is
// checked, every walk is bounded, and every read stays inside the volume.
//
// Read-only for now. What writing will need is kept: the descriptor, each
// entry's absolute offset and its LFN slots, where each FAT copy starts.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/backend.h"
#include "platform/fake.h"
#include "platform/fatimage.h"
#include "platform/image.h"

namespace {

// ---- image I/O --------------------------------------------------------------

constexpr uint64_t kMbrSector = 512;  // the unit of partition table LBAs

struct Image {
    int fd = -1;
    uint64_t size = 0;  // usable bytes (a fixed VHD's footer left out)
};

Image g_img;
FatReadHook g_readHook = nullptr;
unsigned g_generation = 1;  // bumped by each mount: refs of an older one are stale

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly len bytes at an absolute offset of the image.
int ImgRead(void* buf, size_t len, uint64_t off) {
    if (drive_faulted(SVC_IMAGE)) return -EIO;
    if (off > g_img.size || len > g_img.size - off) return -EIO;
    if (g_readHook) g_readHook(off, len);
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(g_img.fd, static_cast<uint8_t*>(buf) + done, len - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;  // shorter than it said
        done += static_cast<size_t>(r);
    }
    return 0;
}

// ---- the volume -------------------------------------------------------------

struct Run {
    uint32_t first;   // cluster
    uint32_t count;   // clusters
    uint64_t index;   // the run's first cluster's place in the chain
};

// The FAT is never held whole (8 MiB for an 8 GiB FAT32 volume): a bounded
// least-recently-used cache of its sectors.
struct FatCache {
    static constexpr size_t kBytes = 128 * 1024;
    size_t slots = 0;
    uint32_t secSize = 0;
    std::vector<uint8_t> data;
    std::vector<uint32_t> tag;     // FAT sector held by each slot
    std::vector<uint64_t> used;    // 0: empty
    std::unordered_map<uint32_t, size_t> where;
    uint64_t clock = 0;
};

struct Volume {
    uint64_t off = 0;      // absolute byte offset in the image
    uint64_t bytes = 0;    // TotSec * BytsPerSec
    int type = 0;          // 12, 16, 32
    uint32_t bps = 0, spc = 0, cs = 0;
    uint32_t rsvd = 0, nfats = 0, fatSz = 0, rootEnt = 0;
    uint32_t clusters = 0;  // N: clusters 2..N+1 exist
    uint32_t rootClus = 0;  // FAT32
    uint32_t activeFat = 0; // the copy read (FAT32 without mirroring: the live one)
    uint64_t fatOff = 0;    // byte offset of FAT 0 in the volume; copy k at fatOff + k * fatSz * bps
    uint64_t rootOff = 0, rootBytes = 0;  // the fixed root (FAT12/16)
    uint64_t dataOff = 0;   // cluster 2
    int partition = 0;
    char letter = 0;
    std::string label;
    FatCache cache;
};

std::vector<Volume> g_vols;  // in the order of their letters
std::vector<IMAGE_VOLUME> g_info;

int VolRead(const Volume& v, void* buf, size_t len, uint64_t rel) {
    if (rel > v.bytes || len > v.bytes - rel) return -EIO;
    return ImgRead(buf, len, v.off + rel);
}

// One sector of the FAT being read.
int FatSector(Volume& v, uint32_t sec, const uint8_t** out) {
    FatCache& c = v.cache;
    auto it = c.where.find(sec);
    if (it != c.where.end()) {
        c.used[it->second] = ++c.clock;
        *out = c.data.data() + it->second * c.secSize;
        return 0;
    }
    if (c.slots == 0) {
        c.secSize = v.bps;
        c.slots = std::max<size_t>(8, FatCache::kBytes / v.bps);
        c.data.assign(c.slots * c.secSize, 0);
        c.tag.assign(c.slots, 0);
        c.used.assign(c.slots, 0);
    }
    size_t victim = 0;
    for (size_t i = 1; i < c.slots; ++i)
        if (c.used[i] < c.used[victim]) victim = i;
    if (c.used[victim]) c.where.erase(c.tag[victim]);
    c.used[victim] = 0;
    uint8_t* p = c.data.data() + victim * c.secSize;
    int rc = VolRead(v, p, c.secSize, v.fatOff + (static_cast<uint64_t>(v.activeFat) * v.fatSz + sec) * v.bps);
    if (rc < 0) return rc;
    c.tag[victim] = sec;
    c.used[victim] = ++c.clock;
    c.where[sec] = victim;
    *out = p;
    return 0;
}

int FatByte(Volume& v, uint64_t at, uint8_t* b) {
    const uint8_t* s;
    int rc = FatSector(v, static_cast<uint32_t>(at / v.bps), &s);
    if (rc == 0) *b = s[at % v.bps];
    return rc;
}

// FAT entry n (n <= N+1, which the mount checks make lie inside the FAT).
int FatEntry(Volume& v, uint32_t n, uint32_t* out) {
    uint8_t b[2] = {0, 0};
    int rc = 0;
    if (v.type == 12) {
        // 12 bits at n + n/2, which may straddle two sectors.
        uint64_t at = n + n / 2;
        if ((rc = FatByte(v, at, &b[0])) < 0 || (rc = FatByte(v, at + 1, &b[1])) < 0) return rc;
        uint32_t w = U16(b);
        *out = (n & 1) ? w >> 4 : w & 0xFFF;
        return 0;
    }
    const uint32_t width = v.type == 16 ? 2 : 4;
    const uint8_t* s;
    uint64_t at = static_cast<uint64_t>(n) * width;
    if ((rc = FatSector(v, static_cast<uint32_t>(at / v.bps), &s)) < 0) return rc;
    const uint8_t* p = s + at % v.bps;
    *out = width == 2 ? U16(p) : (U32(p) & 0x0FFFFFFF);
    return 0;
}

uint32_t EndOfChain(const Volume& v) { return v.type == 12 ? 0xFF8 : v.type == 16 ? 0xFFF8 : 0x0FFFFFF8; }
bool InRange(const Volume& v, uint32_t c) { return c >= 2 && c <= v.clusters + 1; }

// Follows a chain from first to its end: at most limit clusters, each in
// 2..N+1, ended by an end-of-chain mark. A free, bad or reserved value, a
// cluster outside the volume or a chain longer than limit (a loop) is -EIO.
int Chain(Volume& v, uint32_t first, uint64_t limit, std::vector<Run>* runs, uint64_t* count) {
    runs->clear();
    *count = 0;
    if (!InRange(v, first)) return -EIO;
    uint32_t c = first;
    for (;;) {
        if (*count >= limit) return -EIO;
        if (!runs->empty() && runs->back().first + runs->back().count == c) {
            runs->back().count++;
        } else {
            runs->push_back(Run{c, 1, *count});
        }
        ++*count;
        uint32_t next;
        int rc = FatEntry(v, c, &next);
        if (rc < 0) return rc;
        if (next >= EndOfChain(v)) return 0;
        if (!InRange(v, next)) return -EIO;
        c = next;
    }
}

uint64_t ClusterOff(const Volume& v, uint32_t c) { return v.dataOff + static_cast<uint64_t>(c - 2) * v.cs; }

// Reads len bytes at pos of the stream a chain's runs make.
int RunsRead(const Volume& v, const std::vector<Run>& runs, uint8_t* buf, size_t len, uint64_t pos) {
    while (len > 0) {
        uint64_t ci = pos / v.cs;
        auto it = std::upper_bound(runs.begin(), runs.end(), ci, [](uint64_t x, const Run& r) { return x < r.index; });
        if (it == runs.begin()) return -EIO;
        const Run& r = *--it;
        if (ci >= r.index + r.count) return -EIO;
        uint64_t within = pos - r.index * v.cs;  // bytes into the run
        uint64_t room = static_cast<uint64_t>(r.count) * v.cs - within;
        size_t n = static_cast<size_t>(std::min<uint64_t>(room, len));
        int rc = VolRead(v, buf, n, ClusterOff(v, r.first) + within);
        if (rc < 0) return rc;
        buf += n;
        len -= n;
        pos += n;
    }
    return 0;
}

// ---- boot sector checks -----------------------------------------------------

bool PowerOfTwo(uint32_t x) { return x && !(x & (x - 1)); }

bool HasJump(const uint8_t* s) { return (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9; }

// The checks a boot sector passes on sight, before its layout is computed.
bool CheapFat(const uint8_t* s, std::string* why) {
    auto fail = [why](std::string w) {
        if (why) *why = std::move(w);
        return false;
    };
    if (s[510] != 0x55 || s[511] != 0xAA) return fail("no boot sector signature 55 AA");
    if (!HasJump(s)) return fail("no jump instruction at the start of the boot sector");
    uint32_t bps = U16(s + 11);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return fail("bytes per sector " + std::to_string(bps) + " is not 512, 1024, 2048 or 4096");
    uint32_t spc = s[13];
    if (!PowerOfTwo(spc)) return fail("sectors per cluster " + std::to_string(spc) + " is not a power of 2");
    if (bps * spc > 32768) return fail("clusters of " + std::to_string(bps * spc) + " bytes exceed 32 KiB");
    if (U16(s + 14) == 0) return fail("no reserved sectors");
    if (s[16] == 0) return fail("no FAT copies");
    uint8_t media = s[21];
    if (media != 0xF0 && media < 0xF8) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", media);
        return fail(std::string("media byte ") + hex + " is not F0 or F8-FF");
    }
    return true;
}

// Every check, and the layout. room: the bytes the volume may take (its
// partition, or the image).
bool CheckVolume(const uint8_t* s, uint64_t room, Volume* v, std::string* why) {
    if (!CheapFat(s, why)) return false;
    auto fail = [why](std::string w) {
        *why = std::move(w);
        return false;
    };
    v->bps = U16(s + 11);
    v->spc = s[13];
    v->cs = v->bps * v->spc;
    v->rsvd = U16(s + 14);
    v->nfats = s[16];
    v->rootEnt = U16(s + 17);
    uint32_t tot16 = U16(s + 19), tot32 = U32(s + 32);
    uint32_t fat16 = U16(s + 22), fat32 = U32(s + 36);
    const bool layout32 = fat16 == 0;
    if ((tot16 != 0) == (tot32 != 0))
        return fail(tot16 ? "both sector count fields are set" : "the sector count is 0");
    uint64_t tot = tot16 ? tot16 : tot32;
    v->fatSz = layout32 ? fat32 : fat16;
    if (v->fatSz == 0) return fail("the FAT size is 0");
    if (layout32 && v->rootEnt != 0) return fail("a FAT32 layout with a fixed root directory");
    if (!layout32 && v->rootEnt == 0) return fail("no root directory entries");
    v->bytes = tot * v->bps;
    if (v->bytes > room)
        return fail("the volume (" + std::to_string(v->bytes) + " bytes) is larger than the space it is in (" +
                    std::to_string(room) + " bytes)");
    uint64_t rootSecs = (static_cast<uint64_t>(v->rootEnt) * 32 + v->bps - 1) / v->bps;
    uint64_t meta = v->rsvd + static_cast<uint64_t>(v->nfats) * v->fatSz + rootSecs;
    if (meta >= tot) return fail("the reserved sectors, FATs and root directory fill the volume");
    uint64_t n = (tot - meta) / v->spc;
    if (n == 0) return fail("no data clusters");
    if (n > 0x0FFFFFF5) return fail("more clusters than FAT32 can number");
    v->clusters = static_cast<uint32_t>(n);
    v->type = n < 4085 ? 12 : n < 65525 ? 16 : 32;
    if (layout32 != (v->type == 32))
        return fail(std::string("the type is ambiguous: a ") + (layout32 ? "FAT32" : "FAT12/16") + " layout with " +
                    std::to_string(n) + " clusters, which makes it FAT" + std::to_string(v->type));
    if (layout32 && tot16) return fail("a FAT32 layout with a 16-bit sector count");
    uint64_t need = v->type == 12 ? ((n + 2) * 3 + 1) / 2 : (n + 2) * (v->type == 16 ? 2 : 4);
    if (need > static_cast<uint64_t>(v->fatSz) * v->bps)
        return fail("the FAT of " + std::to_string(v->fatSz) + " sectors holds fewer than " + std::to_string(n + 2) +
                    " entries");
    v->fatOff = static_cast<uint64_t>(v->rsvd) * v->bps;
    v->activeFat = 0;
    if (v->type == 32) {
        if (U16(s + 42) != 0) return fail("FAT32 version " + std::to_string(U16(s + 42)) + " is not 0");
        v->rootClus = U32(s + 44);
        if (!InRange(*v, v->rootClus))
            return fail("the root cluster " + std::to_string(v->rootClus) + " is outside 2.." + std::to_string(n + 1));
        uint16_t ext = U16(s + 40);
        if ((ext & 0x80) && (ext & 0x0F) < v->nfats) v->activeFat = ext & 0x0F;
    }
    v->rootOff = v->fatOff + static_cast<uint64_t>(v->nfats) * v->fatSz * v->bps;
    v->rootBytes = rootSecs * v->bps;
    v->dataOff = v->rootOff + v->rootBytes;
    // The BPB's label, unless the root directory has one (read later).
    const uint8_t* ext = s + (v->type == 32 ? 64 : 36);
    if (ext[2] == 0x29) {
        std::string l(reinterpret_cast<const char*>(ext + 7), 11);
        while (!l.empty() && (l.back() == ' ' || l.back() == 0)) l.pop_back();
        if (l != "NO NAME") v->label = l.c_str();
    }
    return true;
}

// ---- directories ------------------------------------------------------------

struct Item {
    std::string name;    // "BASE.EXT"
    uint8_t attr = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint64_t entry = 0;  // absolute byte offset of the 8.3 entry in the image
    uint8_t lfnSlots = 0;  // valid long-name entries just before it (to be removed with it)
};

struct Dir {
    unsigned gen = 0;
    size_t vol = 0;
    std::vector<uint32_t> path;  // first clusters from the root down to this one (0: the fixed root)
    std::vector<Run> runs;       // empty for the fixed root
    bool loaded = false;
    std::vector<Item> items;
    std::vector<uint32_t> byName;  // items sorted by name
};

// No directory holds more than 65536 entries: a longer chain is a loop.
constexpr uint64_t kMaxDirBytes = 65536 * 32;

uint8_t LfnSum(const uint8_t* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

bool IsLfn(uint8_t attr) { return (attr & 0x3F) == 0x0F; }

// The 8.3 name of an entry; "" for one no DOS path can name.
std::string EntryName(const uint8_t* e) {
    char raw[11];
    std::memcpy(raw, e, 11);
    if (static_cast<uint8_t>(raw[0]) == 0x05) raw[0] = static_cast<char>(0xE5);
    for (char c : raw)
        if (static_cast<uint8_t>(c) < 0x20 || c == '/' || c == '\\') return "";
    int b = 8, x = 3;
    while (b > 0 && raw[b - 1] == ' ') --b;
    while (x > 0 && raw[8 + x - 1] == ' ') --x;
    if (b == 0) return "";
    std::string name(raw, static_cast<size_t>(b));
    if (x) name += "." + std::string(raw + 8, static_cast<size_t>(x));
    return name;
}

// Walks a directory's 32-byte entries in order, up to the end mark.
// fn(entry bytes, relative offset in the volume) returns false to stop.
template <class Fn>
int ForEachEntry(Volume& v, const Dir& d, Fn fn) {
    std::vector<uint8_t> buf(d.runs.empty() ? std::min<uint64_t>(v.rootBytes, 64 * 1024) : v.cs);
    if (buf.empty()) return 0;
    auto walk = [&](uint64_t base, size_t len, bool* more) {
        int rc = VolRead(v, buf.data(), len, base);
        if (rc < 0) return rc;
        for (size_t i = 0; i + 32 <= len; i += 32) {
            if (buf[i] == 0 || !fn(buf.data() + i, base + i)) {
                *more = false;
                return 0;
            }
        }
        return 0;
    };
    bool more = true;
    if (d.runs.empty()) {
        for (uint64_t at = 0; more && at < v.rootBytes; at += buf.size()) {
            size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), v.rootBytes - at));
            int rc = walk(v.rootOff + at, len, &more);
            if (rc < 0) return rc;
        }
        return 0;
    }
    for (const Run& r : d.runs)
        for (uint32_t k = 0; more && k < r.count; ++k) {
            int rc = walk(ClusterOff(v, r.first + k), v.cs, &more);
            if (rc < 0) return rc;
        }
    return 0;
}

int LoadDir(Dir& d) {
    if (d.loaded) return 0;
    Volume& v = g_vols[d.vol];
    std::vector<Item> items;
    // A long name's entries, as they come: the next ordinal expected and
    // the checksum they all carry. A broken sequence is dropped.
    int expect = 0;
    uint8_t sum = 0, slots = 0;
    int rc = ForEachEntry(v, d, [&](const uint8_t* e, uint64_t rel) {
        if (e[0] == 0xE5) {
            expect = 0;
            return true;
        }
        uint8_t attr = e[11];
        if (IsLfn(attr)) {
            // The physically first carries 0x40 | count, then count-1 ... 1.
            if (e[0] & 0x40) {
                expect = (e[0] & 0x1F) ? e[0] & 0x1F : -1;
                sum = e[13];
                slots = 1;
            } else if (expect > 1 && e[0] == expect - 1 && e[13] == sum) {
                expect--;
                slots++;
            } else {
                expect = -1;
            }
            return true;
        }
        const bool longOk = expect == 1 && LfnSum(e) == sum;
        expect = 0;
        if (attr & 0x08) return true;  // the volume label
        std::string name = EntryName(e);
        if (name.empty() || name == "." || name == "..") return true;
        Item it;
        it.name = std::move(name);
        it.attr = attr;
        it.cluster = U16(e + 26) | (v.type == 32 ? static_cast<uint32_t>(U16(e + 20)) << 16 : 0);
        it.size = U32(e + 28);
        it.entry = v.off + rel;
        it.lfnSlots = longOk ? slots : 0;
        items.push_back(std::move(it));
        return true;
    });
    if (rc < 0) return rc;
    d.byName.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) d.byName[i] = static_cast<uint32_t>(i);
    // Stable: a damaged directory may hold a name twice, and the first one counts.
    std::stable_sort(d.byName.begin(), d.byName.end(),
                     [&items](uint32_t a, uint32_t b) { return items[a].name < items[b].name; });
    d.items = std::move(items);
    d.loaded = true;
    return 0;
}

Dir* AsDir(DirRef ref) {
    Dir* d = reinterpret_cast<Dir*>(ref);
    return d && d->gen == g_generation ? d : nullptr;
}

// The entry of a name in a directory, or an errno.
int Lookup(DirRef ref, const char* name, Dir** dir, const Item** item) {
    Dir* d = AsDir(ref);
    if (!d) return -ESTALE;
    int rc = LoadDir(*d);
    if (rc < 0) return rc;
    auto it = std::lower_bound(d->byName.begin(), d->byName.end(), name,
                               [d](uint32_t i, const char* n) { return d->items[i].name < n; });
    if (it == d->byName.end() || d->items[*it].name != name) return -ENOENT;
    *dir = d;
    *item = &d->items[*it];
    return 0;
}

// A directory starting at cluster first (0: the fixed root), below path.
int MakeDir(size_t vol, std::vector<uint32_t> path, DirRef* out) {
    Volume& v = g_vols[vol];
    auto d = std::make_unique<Dir>();
    d->gen = g_generation;
    d->vol = vol;
    uint32_t first = path.back();
    if (first != 0) {
        uint64_t count;
        int rc = Chain(v, first, std::min<uint64_t>(v.clusters, (kMaxDirBytes + v.cs - 1) / v.cs), &d->runs, &count);
        if (rc < 0) return rc;
    }
    d->path = std::move(path);
    *out = reinterpret_cast<DirRef>(d.release());
    return 0;
}

uint32_t RootCluster(const Volume& v) { return v.type == 32 ? v.rootClus : 0; }

// ---- open files -------------------------------------------------------------

struct File {
    bool used = false;
    size_t vol = 0;
    uint32_t size = 0;
    FileId id;
    std::vector<Run> runs;
};
std::vector<File> g_files;

File* F(int fd) {
    if (fd < 0 || fd >= static_cast<int>(g_files.size()) || !g_files[fd].used) return nullptr;
    return &g_files[fd];
}

// ---- the backend ------------------------------------------------------------

int OpenTop(char drive, bool, DirRef* out) {
    char letter = drive ? drive : 'C';
    for (size_t i = 0; i < g_vols.size(); ++i)
        if (g_vols[i].letter == letter) return MakeDir(i, {RootCluster(g_vols[i])}, out);
    return -ENOENT;
}

int OpenDir(DirRef parent, const char* name, DirRef* out) {
    Dir* p = AsDir(parent);
    if (!p) return -ESTALE;
    if (std::strcmp(name, "..") == 0) {
        std::vector<uint32_t> up = p->path;
        if (up.size() > 1) up.pop_back();
        return MakeDir(p->vol, std::move(up), out);
    }
    const Item* it;
    int rc = Lookup(parent, name, &p, &it);
    if (rc < 0) return rc;
    if (!(it->attr & 0x10)) return -ENOTDIR;
    const Volume& v = g_vols[p->vol];
    if (!InRange(v, it->cluster)) return -EIO;
    // A directory that is its own ancestor would lead a walk round forever.
    if (std::find(p->path.begin(), p->path.end(), it->cluster) != p->path.end()) return -ELOOP;
    std::vector<uint32_t> down = p->path;
    down.push_back(it->cluster);
    return MakeDir(p->vol, std::move(down), out);
}

void CloseDir(DirRef ref) { delete reinterpret_cast<Dir*>(ref); }

int ListDir(DirRef ref, std::vector<HostEntry>* out) {
    Dir* d = AsDir(ref);
    if (!d) return -ESTALE;
    int rc = LoadDir(*d);
    if (rc < 0) return rc;
    out->clear();
    out->reserve(d->items.size());
    for (const Item& it : d->items)
        out->push_back(HostEntry{it.name, (it.attr & 0x10) ? HK_DIR : HK_FILE, FileId{d->vol + 1, it.entry}, it.attr});
    return 0;
}

int Stat(DirRef dir, const char* name, HostKind* kind, bool* writable) {
    Dir* d;
    const Item* it;
    int rc = Lookup(dir, name, &d, &it);
    if (rc < 0) return rc;
    *kind = (it->attr & 0x10) ? HK_DIR : HK_FILE;
    *writable = !(it->attr & 0x01);
    return 0;
}

int GetDosAttr(DirRef dir, const char* name, int* attr) {
    Dir* d;
    const Item* it;
    int rc = Lookup(dir, name, &d, &it);
    if (rc < 0) return rc;
    *attr = it->attr & 0x3F;
    return 0;
}

int SetDosAttr(DirRef, const char*, int) { return -EROFS; }
int SetWritable(DirRef, const char*, bool) { return -EROFS; }

int OpenFile(DirRef dir, const char* name, bool write, int* fd, int64_t* size, bool* writable) {
    if (write) return -EROFS;
    Dir* d;
    const Item* it;
    int rc = Lookup(dir, name, &d, &it);
    if (rc < 0) return rc;
    if (it->attr & 0x10) return -EISDIR;
    Volume& v = g_vols[d->vol];
    File f;
    f.used = true;
    f.vol = d->vol;
    f.size = it->size;
    f.id = FileId{d->vol + 1, it->entry};
    // The chain must be exactly as long as the size says: a shorter one, a
    // loop or a cluster outside the volume, and the file is not opened.
    const uint64_t need = (static_cast<uint64_t>(it->size) + v.cs - 1) / v.cs;
    if (need > 0) {
        uint64_t count;
        rc = Chain(v, it->cluster, std::min<uint64_t>(need, v.clusters), &f.runs, &count);
        if (rc < 0) return rc;
        if (count != need) return -EIO;
    }
    size_t i = 0;
    while (i < g_files.size() && g_files[i].used) ++i;
    if (i == g_files.size()) g_files.emplace_back();
    g_files[i] = std::move(f);
    *fd = static_cast<int>(i);
    *size = it->size;
    *writable = !(it->attr & 0x01);
    return 0;
}

int64_t Pread(int fd, void* buf, size_t count, int64_t offset) {
    File* f = F(fd);
    if (!f || offset < 0) return -EBADF;
    if (static_cast<uint64_t>(offset) >= f->size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, f->size - static_cast<uint64_t>(offset)));
    int rc = RunsRead(g_vols[f->vol], f->runs, static_cast<uint8_t*>(buf), n, static_cast<uint64_t>(offset));
    return rc < 0 ? rc : static_cast<int64_t>(n);
}

int64_t Pwrite(int, const void*, size_t, int64_t) { return -EROFS; }

int64_t Size(int fd) {
    File* f = F(fd);
    return f ? static_cast<int64_t>(f->size) : -EBADF;
}

int Truncate(int, int64_t) { return -EROFS; }
int Sync(int fd) { return F(fd) ? 0 : -EBADF; }

void Close(int fd) {
    if (File* f = F(fd)) *f = File{};
}

int Rename(DirRef, const char*, DirRef, const char*) { return -EROFS; }
int Unlink(DirRef, const char*) { return -EROFS; }

int Identify(DirRef dir, const char* name, FileId* id) {
    Dir* d;
    const Item* it;
    int rc = Lookup(dir, name, &d, &it);
    if (rc < 0) return rc;
    *id = FileId{d->vol + 1, it->entry};
    return 0;
}

int FdIdentity(int fd, FileId* id) {
    File* f = F(fd);
    if (!f) return -EBADF;
    *id = f->id;
    return 0;
}

// ---- the probe --------------------------------------------------------------

struct PartEntry {
    uint8_t boot, type;
    uint32_t lba, count;
};

PartEntry Entry(const uint8_t* sec, int i) {
    const uint8_t* p = sec + 446 + 16 * i;
    return PartEntry{p[0], p[4], U32(p + 8), U32(p + 12)};
}

bool IsFatType(uint8_t t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E; }
bool IsExtended(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }
bool Used(const PartEntry& e) { return e.type != 0 && e.count != 0; }

// A table that looks like one: the signature, boot flags 0 or 80, at least
// one entry in use.
bool LooksLikeMbr(const uint8_t* s) {
    if (s[510] != 0x55 || s[511] != 0xAA) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        PartEntry e = Entry(s, i);
        if (e.boot != 0 && e.boot != 0x80) return false;
        any = any || Used(e);
    }
    return any;
}

// A container format the user must convert first; nullptr for none.
const char* Container(const uint8_t* s, size_t len) {
    if (len >= 4 && std::memcmp(s, "QFI\xfb", 4) == 0) return "qcow2";
    if (len >= 4 && std::memcmp(s, "KDMV", 4) == 0) return "VMDK";
    if (len >= 21 && std::memcmp(s, "# Disk DescriptorFile", 21) == 0) return "VMDK";
    if (len >= 4 && std::memcmp(s, "<<< ", 4) == 0) return "VDI";
    if (len >= 0x44 && U32(s + 0x40) == 0xBEDA107F) return "VDI";
    if (len >= 8 && std::memcmp(s, "conectix", 8) == 0) return "dynamic VHD";
    if (len >= 8 && std::memcmp(s, "vhdxfile", 8) == 0) return "VHDX";
    return nullptr;
}

struct Found {
    int partition;
    uint64_t off, room;
    bool active;
    bool logical;
};

// The volumes of a partition table, in table order (primaries) and chain
// order (logicals). false with a reason when a FAT partition is unusable.
bool ReadTable(const uint8_t* mbr, std::vector<Found>* out, std::string* why) {
    const uint64_t sectors = g_img.size / kMbrSector;
    auto add = [&](int num, uint64_t lba, uint32_t count, bool active, bool logical) {
        if (lba + count > sectors) {
            *why = "partition " + std::to_string(num) + " extends past the end of the image";
            return false;
        }
        out->push_back(Found{num, lba * kMbrSector, static_cast<uint64_t>(count) * kMbrSector, active, logical});
        return true;
    };
    int ext = -1;
    for (int i = 0; i < 4; ++i) {
        PartEntry e = Entry(mbr, i);
        if (!Used(e)) continue;
        if (IsFatType(e.type) && !add(i + 1, e.lba, e.count, e.boot == 0x80, false)) return false;
        if (IsExtended(e.type) && ext < 0) ext = i;
    }
    if (ext < 0) return true;
    // The chain of extended boot records: each logical lies relative to its
    // own record, each next record relative to the extended partition.
    const uint64_t base = Entry(mbr, ext).lba;
    std::vector<uint64_t> seen;
    uint64_t at = base;
    int num = 5;
    uint8_t ebr[512];
    for (int link = 0; link < 100; ++link) {
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) break;  // a loop
        seen.push_back(at);
        if (at >= sectors || ImgRead(ebr, sizeof ebr, at * kMbrSector) < 0) break;
        if (ebr[510] != 0x55 || ebr[511] != 0xAA) break;
        PartEntry e = Entry(ebr, 0);
        if (Used(e) && !IsExtended(e.type)) {
            if (IsFatType(e.type) && !add(num, at + e.lba, e.count, false, true)) return false;
            ++num;
        }
        PartEntry next = Entry(ebr, 1);
        if (!Used(next) || !IsExtended(next.type)) break;
        at = base + next.lba;
    }
    return true;
}

// Letters as DOS gives them on one disk: the first primary (the active one
// if any is), then the logical drives, then the other primaries.
void Letter(std::vector<Found>* found) {
    std::vector<Found> order;
    auto first = found->end();
    for (auto it = found->begin(); it != found->end(); ++it)
        if (!it->logical && (first == found->end() || (it->active && !first->active))) first = it;
    if (first != found->end()) order.push_back(*first);
    for (auto it = found->begin(); it != found->end(); ++it)
        if (it->logical) order.push_back(*it);
    for (auto it = found->begin(); it != found->end(); ++it)
        if (!it->logical && it != first) order.push_back(*it);
    *found = std::move(order);
}

// The root directory's label entry, when it has one.
void ReadRootLabel(size_t vol) {
    Volume& v = g_vols[vol];
    DirRef ref;
    if (MakeDir(vol, {RootCluster(v)}, &ref) < 0) return;
    std::unique_ptr<Dir> d(reinterpret_cast<Dir*>(ref));
    ForEachEntry(v, *d, [&v](const uint8_t* e, uint64_t) {
        if (e[0] == 0xE5 || IsLfn(e[11]) || !(e[11] & 0x08)) return true;
        std::string l(reinterpret_cast<const char*>(e), 11);
        if (static_cast<uint8_t>(l[0]) == 0x05) l[0] = static_cast<char>(0xE5);
        while (!l.empty() && (l.back() == ' ' || l.back() == 0)) l.pop_back();
        v.label = l.c_str();
        return false;
    });
}

void CloseImage() {
    if (g_img.fd >= 0) close(g_img.fd);
    g_img = Image{};
    g_vols.clear();
    g_info.clear();
    g_files.clear();
    ++g_generation;
}

int Refuse(std::string* why, std::string reason) {
    CloseImage();
    if (why) *why = std::move(reason);
    return -1;
}

int Probe(std::string* why) {
    uint8_t s0[512];
    if (g_img.size < sizeof s0) return Refuse(why, "holds no FAT volume and no partition table");
    if (ImgRead(s0, sizeof s0, 0) < 0) return Refuse(why, std::string("cannot be read: ") + std::strerror(EIO));
    if (const char* c = Container(s0, sizeof s0))
        return Refuse(why, std::string("is a ") + c +
                               " container, not a raw disk image: convert it first (qemu-img convert -O raw IN OUT)");
    // A fixed VHD is the raw disk with a footer behind it.
    uint8_t foot[8];
    if (g_img.size >= 1024 && ImgRead(foot, sizeof foot, g_img.size - 512) == 0 &&
        std::memcmp(foot, "conectix", 8) == 0)
        g_img.size -= 512;

    std::vector<Found> found;
    Volume bare;
    std::string bareWhy;
    // A volume without a table (a floppy, a partition copied out) comes
    // first: mkfs.fat leaves an empty-looking or a self-pointing table in it.
    if (CheckVolume(s0, g_img.size, &bare, &bareWhy)) {
        found.push_back(Found{0, 0, g_img.size, false, false});
    } else if (LooksLikeMbr(s0)) {
        std::string tableWhy;
        if (!ReadTable(s0, &found, &tableWhy)) return Refuse(why, tableWhy);
        if (found.empty()) return Refuse(why, "holds a partition table but no FAT partition");
        Letter(&found);
    } else if (s0[510] == 0x55 && s0[511] == 0xAA && HasJump(s0)) {
        return Refuse(why, "volume: " + bareWhy);
    } else {
        return Refuse(why, "holds no FAT volume and no partition table");
    }
    char letter = 'C';
    for (const Found& f : found) {
        Volume v;
        uint8_t boot[512];
        std::string vwhy;
        std::string name = f.partition ? "partition " + std::to_string(f.partition) : "volume";
        if (ImgRead(boot, sizeof boot, f.off) < 0) return Refuse(why, name + ": the boot sector cannot be read");
        if (!CheckVolume(boot, f.room, &v, &vwhy)) return Refuse(why, name + ": " + vwhy);
        v.off = f.off;
        v.partition = f.partition;
        v.letter = letter++;
        g_vols.push_back(std::move(v));
    }
    for (size_t i = 0; i < g_vols.size(); ++i) {
        ReadRootLabel(i);
        const Volume& v = g_vols[i];
        IMAGE_VOLUME info{};
        info.letter = v.letter;
        info.type = v.type == 12 ? "FAT12" : v.type == 16 ? "FAT16" : "FAT32";
        info.bytes = v.bytes;
        std::snprintf(info.label, sizeof info.label, "%s", v.label.c_str());
        info.partition = v.partition;
        info.offset = v.off;
        g_info.push_back(info);
    }
    return 0;
}

}  // namespace

const Backend kFatBackend = {
    true, 'C', OpenTop, OpenDir, CloseDir, ListDir, Stat, GetDosAttr, SetDosAttr, SetWritable,
    OpenFile, Pread, Pwrite, Size, Truncate, Sync, Close, Rename, Unlink,
    Identify, FdIdentity,
};

void fat_set_read_hook(FatReadHook hook) { g_readHook = hook; }

int image_mount(const char* path, bool write, std::string* why) {
    image_unmount();
    if (write) return Refuse(why, "writing to images is not supported yet");
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Refuse(why, std::string("cannot be opened: ") + std::strerror(errno));
    g_img.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) return Refuse(why, std::string("cannot be opened: ") + std::strerror(errno));
    if (S_ISREG(st.st_mode)) {
        g_img.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return Refuse(why, std::string("cannot be sized: ") + std::strerror(errno));
        g_img.size = bytes;
    } else {
        return Refuse(why, "is neither a disk image nor a block device");
    }
    if (Probe(why) < 0) return -1;
    drive_mount(&kFatBackend);
    return 0;
}

const std::vector<IMAGE_VOLUME>& image_volumes() { return g_info; }

void image_unmount() {
    if (g_img.fd < 0) return;
    // The drive lets go of its directories and handles before they go stale.
    drive_mount(&kHostBackend);
    CloseImage();
}

bool image_holds_volume(const uint8_t* head, size_t len) {
    if (len < 512) return false;
    return CheapFat(head, nullptr) || LooksLikeMbr(head);
}

const char* image_container(const uint8_t* head, size_t len) { return Container(head, len); }
