// The FAT drive: the FAT12/16/32 volumes of a raw disk image (a whole disk
// with a partition table, a bare volume, a block device), read without the
// kernel's help and shown to the drive as lettered volumes.
//
// Layers, bottom up:
//   Image    the one descriptor and every read of it (the fault point)
//   Probe    containers refused, superfloppy, MBR/EBR or GPT, drive letters
//   Volume   the boot sector checks, the FAT through a small sector cache
//   Dir      fixed root or cluster chain, 8.3 entries with their offsets;
//            each directory entered by one entry only
//   File     a checked cluster chain kept as runs
// The image may be hostile: no structure of it is trusted before it is
// checked, every walk is bounded, and every read stays inside the volume.
//
// A repair writes in place, in an order that leaves the volume one that
// fsck.fat brings to the old file or the new one whenever the run stops:
//   Changes  the checks before the first write to a volume, the clean-shutdown
//            mark, and each change as ordered steps with a flush between

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/backend.h"
#include "platform/directread.h"
#include "platform/dosclock.h"
#include "platform/hooks.h"
#include "platform/fake.h"
#include "platform/image.h"
#include "platform/names.h"

namespace {

// ---- image I/O --------------------------------------------------------------

constexpr uint64_t kMbrSector = 512;  // the unit of partition table LBAs

struct Image {
    int fd = -1;
    uint64_t size = 0;  // usable bytes (a fixed VHD's footer left out)
    bool rw = false;    // opened for writing, and locked
    std::string path;
    std::string refusal;  // why nothing on the image may be changed ("" when it may)
    // Ranges read from a second file or as zeros (a container's own file,
    // past its slow export); empty for none.
    int direct = -1;
    std::vector<IMAGE_EXTENT> map;
    IMAGE_READ_COUNTS counts{};
};

Image g_img;
// Handed over by image_set_direct_reads, taken by the next mount.
int g_nextDirect = -1;
std::vector<IMAGE_EXTENT> g_nextMap;
unsigned g_generation = 1;  // bumped by each mount: refs of an older one are stale

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly len bytes at an absolute offset of the image.
int ImgRead(void* buf, size_t len, uint64_t off) {
    if (hook_faulted(SVC_IMAGE)) return -EIO;
    if (off > g_img.size || len > g_img.size - off) return -EIO;
    hook_image_read(off, len);
    if (!g_img.map.empty()) return direct_read(g_img.map, g_img.direct, g_img.fd, buf, len, off, &g_img.counts);
    ++g_img.counts.fallback;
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

// Writes exactly len bytes at an absolute offset of the image.
int ImgWrite(const void* buf, size_t len, uint64_t off) {
    if (!g_img.rw) return -EROFS;
    if (hook_faulted(SVC_IMAGE_WRITE)) return -EIO;
    if (off > g_img.size || len > g_img.size - off) return -EIO;
    size_t done = 0;
    while (done < len) {
        ssize_t r = pwrite(g_img.fd, static_cast<const uint8_t*>(buf) + done, len - done,
                           static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;
        done += static_cast<size_t>(r);
    }
    hook_image_wrote();
    return 0;
}

// What was written reaches the disk before the next step is begun.
int ImgFlush() {
    if (!g_img.rw) return -EROFS;
    return fdatasync(g_img.fd) == 0 ? 0 : -errno;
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
    // Writing.
    bool mirrorOff = false;   // FAT32 ExtFlags bit 7: only one copy is live
    uint32_t fsInfoSec = 0;   // FAT32: the FSInfo sector, 0 for none
    uint8_t dirtyByte = 0;    // boot sector byte 37 / 65 (Linux's dirty bit is its bit 0)
    enum { kUnchecked, kReady, kRefused } writeState = kUnchecked;
    bool marked = false;      // the clean-shutdown bit was cleared by this run
    bool fsInfoWarned = false;
    // Each directory entered, by its first cluster: the absolute offset of
    // the entry it was first entered by (0 for the root).
    std::unordered_map<uint32_t, uint64_t> entered;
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
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return fail("an NTFS boot sector, not FAT");
    if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return fail("an exFAT boot sector, not FAT");
    if (!HasJump(s)) return fail("no jump instruction at the start of the boot sector");
    uint32_t bps = U16(s + 11);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return fail("bytes per sector " + std::to_string(bps) + " is not 512, 1024, 2048 or 4096");
    uint32_t spc = s[13];
    if (!PowerOfTwo(spc)) return fail("sectors per cluster " + std::to_string(spc) + " is not a power of 2");
    // 64 KiB clusters are Windows NT's FAT16 over 2 GiB.
    if (bps * spc > 65536) return fail("clusters of " + std::to_string(bps * spc) + " bytes exceed 64 KiB");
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
        v->mirrorOff = (ext & 0x80) != 0;
        v->fsInfoSec = U16(s + 48);
    }
    v->rootOff = v->fatOff + static_cast<uint64_t>(v->nfats) * v->fatSz * v->bps;
    v->rootBytes = rootSecs * v->bps;
    v->dataOff = v->rootOff + v->rootBytes;
    v->dirtyByte = s[v->type == 32 ? 65 : 37];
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
    std::vector<uint64_t> lfnAt;  // their absolute offsets, in the directory's order (0x4N first)
    std::string longKey;          // the long name, ASCII letters upper case ("" when none)
};

struct Dir {
    unsigned gen = 0;
    size_t vol = 0;
    std::vector<uint32_t> path;  // first clusters from the root down to this one (0: the fixed root)
    std::vector<Run> runs;       // empty for the fixed root
    bool loaded = false;
    unsigned epoch = 0;          // g_dirEpoch when loaded: a change since makes it stale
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

// A stored name byte no DOS path can hold: a control byte (NUL included),
// a separator, or a dot, which would move the split of name and extension.
bool BadNameByte(uint8_t c) { return c < 0x20 || c == '/' || c == '\\' || c == '.'; }

// The 11 name bytes of an entry as the drive shows them: a leading 0x05 as
// the 0xE5 it stands for, each bad byte as "?", and a blank name's first
// byte as "?", so that every entry has a name a path can hold.
void ShownName11(const uint8_t* e, char* out) {
    std::memcpy(out, e, 11);
    if (static_cast<uint8_t>(out[0]) == 0x05) out[0] = static_cast<char>(0xE5);
    for (int i = 0; i < 11; ++i)
        if (BadNameByte(static_cast<uint8_t>(out[i]))) out[i] = '?';
    if (out[0] == ' ') out[0] = '?';
}

// The 8.3 name of an entry, its bad bytes shown as "?"; "." and ".." for
// the entries that lead to the directory itself and its parent.
std::string EntryName(const uint8_t* e) {
    if (std::memcmp(e, ".          ", 11) == 0) return ".";
    if (std::memcmp(e, "..         ", 11) == 0) return "..";
    char raw[11];
    ShownName11(e, raw);
    int b = 8, x = 3;
    while (b > 0 && raw[b - 1] == ' ') --b;
    while (x > 0 && raw[8 + x - 1] == ' ') --x;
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

// Bumped by every change to a directory: listings read before it are read again.
unsigned g_dirEpoch = 1;

// The 13 UCS-2 characters of a long-name entry.
void LfnChars(const uint8_t* e, uint16_t* out) {
    static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; ++i) out[i] = U16(e + at[i]);
}

int LoadDir(Dir& d) {
    if (d.loaded && d.epoch == g_dirEpoch) return 0;
    Volume& v = g_vols[d.vol];
    std::vector<Item> items;
    // A long name's entries, as they come: the next ordinal expected and
    // the checksum they all carry. A broken sequence is dropped.
    int expect = 0;
    uint8_t sum = 0, slots = 0;
    std::vector<uint64_t> lfnAt;
    std::vector<uint16_t> chars;
    int rc = ForEachEntry(v, d, [&](const uint8_t* e, uint64_t rel) {
        if (e[0] == 0xE5) {
            expect = 0;
            return true;
        }
        uint8_t attr = e[11];
        if (IsLfn(attr)) {
            // The physically first carries 0x40 | count, then count-1 ... 1.
            int ord = e[0] & 0x1F;
            if (e[0] & 0x40) {
                expect = ord ? ord : -1;
                sum = e[13];
                slots = 1;
                lfnAt.assign(1, v.off + rel);
                chars.assign(static_cast<size_t>(ord) * 13, 0);
            } else if (expect > 1 && e[0] == expect - 1 && e[13] == sum) {
                expect--;
                slots++;
                lfnAt.push_back(v.off + rel);
            } else {
                expect = -1;
                return true;
            }
            if (ord >= 1) LfnChars(e, chars.data() + (ord - 1) * 13);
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
        if (longOk) {
            it.lfnAt = lfnAt;
            // Only an ASCII name can clash with an 8.3 name; others keep a
            // mark no 8.3 name holds.
            for (uint16_t c : chars) {
                if (c == 0) break;
                it.longKey += c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : '\x01';
            }
        }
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
    d.epoch = g_dirEpoch;
    return 0;
}

Dir* AsDir(DirRef ref) {
    Dir* d = reinterpret_cast<Dir*>(ref);
    return d && d->gen == g_generation ? d : nullptr;
}

// The entry of a name in a directory, or an errno: -ENOTUNIQ when more
// than one entry shows that name (bad bytes shown alike as "?", a damaged
// directory), none of which may be taken for the other.
int Lookup(DirRef ref, const char* name, Dir** dir, const Item** item) {
    Dir* d = AsDir(ref);
    if (!d) return -ESTALE;
    int rc = LoadDir(*d);
    if (rc < 0) return rc;
    auto it = std::lower_bound(d->byName.begin(), d->byName.end(), name,
                               [d](uint32_t i, const char* n) { return d->items[i].name < n; });
    if (it == d->byName.end() || d->items[*it].name != name) return -ENOENT;
    if (it + 1 != d->byName.end() && d->items[it[1]].name == name) return -ENOTUNIQ;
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
    // Open for writing: the entry as opened (name, first cluster), and
    // whether data was written since the entry was last stamped.
    bool write = false;
    bool dirty = false;
    uint64_t entry = 0;
    uint8_t name11[11] = {};
    uint32_t first = 0;
};
std::vector<File> g_files;

File* F(int fd) {
    if (fd < 0 || fd >= static_cast<int>(g_files.size()) || !g_files[fd].used) return nullptr;
    return &g_files[fd];
}

// ---- changes ----------------------------------------------------------------
//
// Every change is a sequence of full-sector writes with a flush between
// the steps, in the order that leaves a volume fsck.fat can bring to the
// old state or the new one wherever the run stops:
//   overwrite   data, then the entry (times, ARCHIVE)
//   shrink      the entry, end of chain in FAT 0, frees in FAT 0, the other
//               copies, FSInfo
//   rename      long-name entries freed (from the 8.3 entry back), the new name
//   delete      long-name entries, the 8.3 entry, the chain as above
// Before the first write to a volume it is checked whole (its marks, its
// FAT copies, one pass over the FAT and its directories for cross-links),
// then the clean-shutdown bit in FAT[1] is cleared in every copy;
// image_unmount sets it again.

const char* const kCheckFirst = "; check it first (fsck.fat -a, or ScanDisk)";

// who: "C:", or the image's path (a reason for all of its drives).
void Say(const std::string& who, const std::string& what) {
    std::fprintf(stderr, "zapworm: %s%s not changed: %s\n", who.c_str(),
                 who.size() == 2 && who[1] == ':' ? "" : ":", what.c_str());
}

std::string DriveName(const Volume& v) { return std::string(1, v.letter) + ":"; }

// Marks the volume as one this run will not change, said once.
int RefuseVolume(Volume& v, const std::string& why) {
    if (v.writeState != Volume::kRefused) {
        v.writeState = Volume::kRefused;
        Say(DriveName(v), why);
    }
    return -EROFS;
}

int VolWrite(const Volume& v, const void* buf, size_t len, uint64_t rel) {
    if (rel > v.bytes || len > v.bytes - rel) return -EIO;
    return ImgWrite(buf, len, v.off + rel);
}

// Replaces len bytes at rel by whole sectors: the sectors around them are
// read, changed and written back in one write.
int WriteBytes(Volume& v, uint64_t rel, const uint8_t* buf, size_t len) {
    while (len > 0) {
        uint64_t first = rel / v.bps * v.bps;
        size_t n = static_cast<size_t>(std::min<uint64_t>(len, 64 * 1024 - (rel - first)));
        uint64_t end = (rel + n + v.bps - 1) / v.bps * v.bps;
        std::vector<uint8_t> sec(static_cast<size_t>(end - first));
        int rc = VolRead(v, sec.data(), sec.size(), first);
        if (rc < 0) return rc;
        std::memcpy(sec.data() + (rel - first), buf, n);
        if ((rc = VolWrite(v, sec.data(), sec.size(), first)) < 0) return rc;
        rel += n;
        buf += n;
        len -= n;
    }
    return 0;
}

// Rewrites one 32-byte entry, after reading it again: when it no longer
// holds the name, first cluster and size it was opened with, someone else
// changed the directory and nothing is written.
template <class Fn>
int RewriteEntry(Volume& v, uint64_t entryAbs, const uint8_t* name11, uint32_t first, uint32_t size, Fn change) {
    uint64_t rel = entryAbs - v.off;
    uint8_t e[32];
    int rc = VolRead(v, e, sizeof e, rel);
    if (rc < 0) return rc;
    uint32_t cl = U16(e + 26) | (v.type == 32 ? static_cast<uint32_t>(U16(e + 20)) << 16 : 0);
    if (std::memcmp(e, name11, 11) != 0 || cl != first || U32(e + 28) != size || IsLfn(e[11])) return -ESTALE;
    change(e);
    return WriteBytes(v, rel, e, sizeof e);
}

void Put16(uint8_t* p, uint32_t x) {
    p[0] = static_cast<uint8_t>(x);
    p[1] = static_cast<uint8_t>(x >> 8);
}
void Put32(uint8_t* p, uint32_t x) {
    Put16(p, x);
    Put16(p + 2, x >> 16);
}

// As DOS leaves the entry of a file written to when it is closed.
void Stamp(uint8_t* e) {
    uint16_t date, time;
    dosclock_now(&date, &time);
    Put16(e + 22, time);
    Put16(e + 24, date);
    Put16(e + 18, date);
    e[11] |= 0x20;
}

uint64_t FatCopyOff(const Volume& v, uint32_t copy) {
    return v.fatOff + static_cast<uint64_t>(copy) * v.fatSz * v.bps;
}

// Sets FAT entries in one copy: every sector concerned is read, changed and
// written once, neighbouring sectors in one write (a FAT12 entry across
// two sectors goes out whole). The FAT 0 cache forgets what was written.
int WriteFat(Volume& v, uint32_t copy, const std::vector<std::pair<uint32_t, uint32_t>>& edits) {
    if (edits.empty()) return 0;
    std::map<uint32_t, std::vector<uint8_t>> secs;  // FAT sector -> its bytes
    auto sector = [&](uint32_t s, uint8_t** out) {
        auto it = secs.find(s);
        if (it == secs.end()) {
            std::vector<uint8_t> b(v.bps);
            int rc = VolRead(v, b.data(), b.size(), FatCopyOff(v, copy) + static_cast<uint64_t>(s) * v.bps);
            if (rc < 0) return rc;
            it = secs.emplace(s, std::move(b)).first;
        }
        *out = it->second.data();
        return 0;
    };
    auto byteAt = [&](uint64_t at, uint8_t** p) {
        uint8_t* s;
        int rc = sector(static_cast<uint32_t>(at / v.bps), &s);
        if (rc == 0) *p = s + at % v.bps;
        return rc;
    };
    for (auto& [n, value] : edits) {
        int rc;
        if (v.type == 12) {
            uint64_t at = n + n / 2;
            uint8_t *lo, *hi;
            if ((rc = byteAt(at, &lo)) < 0 || (rc = byteAt(at + 1, &hi)) < 0) return rc;
            uint32_t w = static_cast<uint32_t>(*lo | *hi << 8);
            w = (n & 1) ? (w & 0x000F) | (value & 0xFFF) << 4 : (w & 0xF000) | (value & 0xFFF);
            *lo = static_cast<uint8_t>(w);
            *hi = static_cast<uint8_t>(w >> 8);
        } else if (v.type == 16) {
            uint8_t* p;
            if ((rc = byteAt(static_cast<uint64_t>(n) * 2, &p)) < 0) return rc;
            Put16(p, value);
        } else {
            uint8_t* p;
            if ((rc = byteAt(static_cast<uint64_t>(n) * 4, &p)) < 0) return rc;
            Put32(p, (U32(p) & 0xF0000000) | (value & 0x0FFFFFFF));  // the top 4 bits are kept
        }
    }
    for (auto it = secs.begin(); it != secs.end();) {
        auto end = it;
        std::vector<uint8_t> out;
        uint32_t first = it->first;
        while (end != secs.end() && end->first == first + (out.size() / v.bps)) {
            out.insert(out.end(), end->second.begin(), end->second.end());
            ++end;
        }
        int rc = VolWrite(v, out.data(), out.size(), FatCopyOff(v, copy) + static_cast<uint64_t>(first) * v.bps);
        if (copy == v.activeFat)
            for (auto k = it; k != end; ++k) {
                auto w = v.cache.where.find(k->first);
                if (w != v.cache.where.end()) {
                    v.cache.used[w->second] = 0;
                    v.cache.where.erase(w);
                }
            }
        if (rc < 0) return rc;
        it = end;
    }
    return 0;
}

uint32_t CleanBit(const Volume& v) { return v.type == 16 ? 0x8000 : 0x08000000; }
uint32_t ErrorBit(const Volume& v) { return v.type == 16 ? 0x4000 : 0x04000000; }

// Whether every FAT copy holds the same entries 2..N+1, compared a piece at
// a time: a FAT32 FAT may be larger than what the tool may hold.
int FatsDiffer(Volume& v, bool* differ) {
    *differ = false;
    const uint64_t from = v.type == 12 ? 3 : v.type == 16 ? 4 : 8;
    const uint64_t to = v.type == 12 ? (static_cast<uint64_t>(v.clusters + 2) * 3 + 1) / 2
                                     : static_cast<uint64_t>(v.clusters + 2) * (v.type == 16 ? 2 : 4);
    std::vector<uint8_t> a(64 * 1024), b(64 * 1024);
    for (uint32_t c = 1; c < v.nfats; ++c)
        for (uint64_t at = from; at < to; at += a.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(a.size(), to - at));
            int rc = VolRead(v, a.data(), n, FatCopyOff(v, 0) + at);
            if (rc == 0) rc = VolRead(v, b.data(), n, FatCopyOff(v, c) + at);
            if (rc < 0) return rc;
            if (std::memcmp(a.data(), b.data(), n) != 0) {
                *differ = true;
                return 0;
            }
        }
    return 0;
}

// What the cross-link check has seen of each cluster, in two bits.
enum Seen : uint8_t {
    kUnseen = 0,     // no FAT entry names it as its next, no directory entry as its first
    kFollows = 1,    // another cluster's next
    kFirst = 2,      // a file's first cluster, or a directory's that was read
    kDirToRead = 3,  // a directory's first cluster, its entries not read yet
};

struct SeenMap {
    std::vector<uint8_t> bits;  // four clusters a byte
    explicit SeenMap(uint32_t clusters) : bits((static_cast<size_t>(clusters) + 2 + 3) / 4, 0) {}
    Seen Get(uint32_t c) const { return static_cast<Seen>(bits[c / 4] >> (c % 4 * 2) & 3); }
    void Set(uint32_t c, Seen s) {
        uint8_t& b = bits[c / 4];
        b = static_cast<uint8_t>((b & ~(3u << (c % 4 * 2))) | static_cast<unsigned>(s) << (c % 4 * 2));
    }
};

// Marks every cluster that a FAT entry names as its next, reading the FAT
// in pieces (never whole). *twice: one is named twice, where two chains
// run together (or a chain runs into itself); the marking stops there.
int MarkSuccessors(Volume& v, SeenMap& seen, bool* twice) {
    *twice = false;
    constexpr uint64_t kPiece = 16384;  // entries a read; even, so FAT12 pieces hold whole entry pairs
    const uint64_t count = static_cast<uint64_t>(v.clusters) + 2;  // entries 0..N+1
    const uint32_t width = v.type == 16 ? 2 : 4;
    auto byteOf = [&v, width](uint64_t n) { return v.type == 12 ? (n * 3 + 1) / 2 : n * width; };
    std::vector<uint8_t> buf(static_cast<size_t>(byteOf(kPiece)));
    for (uint64_t e0 = 0; e0 < count; e0 += kPiece) {
        const uint64_t e1 = std::min(count, e0 + kPiece);
        const uint64_t b0 = byteOf(e0);
        int rc = VolRead(v, buf.data(), static_cast<size_t>(byteOf(e1) - b0), FatCopyOff(v, v.activeFat) + b0);
        if (rc < 0) return rc;
        for (uint64_t n = std::max<uint64_t>(e0, 2); n < e1; ++n) {
            uint32_t next;
            if (v.type == 12) {
                const uint8_t* p = buf.data() + (n + n / 2 - b0);
                next = (n & 1) ? U16(p) >> 4 : U16(p) & 0xFFF;
            } else {
                const uint8_t* p = buf.data() + (n * width - b0);
                next = width == 2 ? U16(p) : (U32(p) & 0x0FFFFFFF);
            }
            if (!InRange(v, next)) continue;
            if (seen.Get(next) != kUnseen) {
                *twice = true;
                return 0;
            }
            seen.Set(next, kFollows);
        }
    }
    return 0;
}

enum Links { kLinksSound, kCrossLinked, kDirDamaged };

// Reads every directory of the volume once, after MarkSuccessors, and marks
// each entry's first cluster. *links: kCrossLinked when one is already
// another cluster's next or another entry's first (which makes every chain
// read here start fresh and end, since none can meet another), kDirDamaged
// when a directory's chain holds a free, bad or reserved value or leaves
// the volume. Directories wait in a short list; past its room they stay
// marked in the map, and the map is searched for them when it empties.
int MarkFirsts(Volume& v, SeenMap& seen, Links* links) {
    *links = kLinksSound;
    constexpr size_t kWaiting = 4096;
    std::vector<uint32_t> waiting;
    bool spilled = false;
    // One entry: false to stop, with *links set.
    auto entry = [&](const uint8_t* e) {
        if (e[0] == 0xE5 || IsLfn(e[11]) || (e[11] & 0x08)) return true;
        if (std::memcmp(e, ".          ", 11) == 0 || std::memcmp(e, "..         ", 11) == 0) return true;
        uint32_t c = U16(e + 26) | (v.type == 32 ? static_cast<uint32_t>(U16(e + 20)) << 16 : 0);
        if (!InRange(v, c)) return true;  // no chain to share; the file's own checks refuse it
        if (seen.Get(c) != kUnseen) {
            *links = kCrossLinked;
            return false;
        }
        const bool dir = e[11] & 0x10;
        seen.Set(c, dir ? kDirToRead : kFirst);
        if (dir && waiting.size() < kWaiting) waiting.push_back(c);
        if (dir && waiting.size() == kWaiting) spilled = true;
        return true;
    };
    // The entries of len bytes at rel; *end at the end mark.
    std::vector<uint8_t> buf(std::max<size_t>(v.cs, 64 * 1024));
    auto entries = [&](uint64_t rel, size_t len, bool* end) {
        int rc = VolRead(v, buf.data(), len, rel);
        for (size_t i = 0; rc == 0 && i + 32 <= len && !*end; i += 32)
            if (buf[i] == 0 || !entry(buf.data() + i)) *end = true;
        return rc;
    };
    uint64_t clustersRead = 0;
    // A directory's chain from first, read to its end mark.
    auto chain = [&](uint32_t first) {
        bool end = false;
        for (uint32_t c = first; !end;) {
            if (++clustersRead > v.clusters) return -ELOOP;  // cannot be, when no two chains meet
            int rc = entries(ClusterOff(v, c), v.cs, &end);
            if (rc < 0 || end) return rc;
            uint32_t next;
            if ((rc = FatEntry(v, c, &next)) < 0) return rc;
            if (next >= EndOfChain(v)) return 0;
            if (!InRange(v, next)) {
                *links = kDirDamaged;
                return 0;
            }
            c = next;
        }
        return 0;
    };
    int rc = 0;
    if (v.type == 32) {
        if (seen.Get(v.rootClus) != kUnseen) {
            *links = kCrossLinked;
            return 0;
        }
        seen.Set(v.rootClus, kFirst);
        rc = chain(v.rootClus);
    } else {
        bool end = false;
        for (uint64_t at = 0; rc == 0 && !end && at < v.rootBytes; at += buf.size())
            rc = entries(v.rootOff + at, static_cast<size_t>(std::min<uint64_t>(buf.size(), v.rootBytes - at)),
                         &end);
    }
    while (rc == 0 && *links == kLinksSound) {
        if (waiting.empty()) {
            if (!spilled) break;
            spilled = false;
            for (uint32_t c = 2; c <= v.clusters + 1 && waiting.size() < kWaiting; ++c)
                if (seen.Get(c) == kDirToRead) waiting.push_back(c);
            if (waiting.size() == kWaiting) spilled = true;
            continue;
        }
        uint32_t c = waiting.back();
        waiting.pop_back();
        seen.Set(c, kFirst);
        rc = chain(c);
    }
    return rc;
}

// What stands against changing the volume; "" when nothing does.
std::string WhyNotWrite(Volume& v) {
    if (v.dirtyByte & 1) return std::string("the volume is marked as not cleanly shut down") + kCheckFirst;
    if (v.type != 12) {
        uint32_t f1;
        int rc = FatEntry(v, 1, &f1);
        if (rc < 0) return std::string("its FAT cannot be read: ") + std::strerror(-rc);
        if (!(f1 & CleanBit(v))) return std::string("the volume is marked as not cleanly shut down") + kCheckFirst;
        if (!(f1 & ErrorBit(v))) return std::string("the volume is marked as having had disk errors") + kCheckFirst;
    }
    if (v.mirrorOff)
        return "its FATs are not mirrored (FAT32 ExtFlags: only FAT " + std::to_string(v.activeFat) +
               " is in use), which this tool does not write";
    bool differ;
    int rc = FatsDiffer(v, &differ);
    if (rc < 0) return std::string("its FAT cannot be read: ") + std::strerror(-rc);
    if (differ) return std::string("its FAT copies differ") + kCheckFirst;
    // No cluster of a file to change may be another file's too: freeing or
    // writing it would take that file's data.
    SeenMap seen(v.clusters);
    bool twice;
    if ((rc = MarkSuccessors(v, seen, &twice)) < 0)
        return std::string("its FAT cannot be read: ") + std::strerror(-rc);
    Links links = kCrossLinked;
    if (!twice && (rc = MarkFirsts(v, seen, &links)) < 0)
        return std::string("its directories cannot be read: ") + std::strerror(-rc);
    if (links == kCrossLinked)
        return std::string("it holds cross-linked files (a cluster in two chains)") + kCheckFirst;
    if (links == kDirDamaged)
        return std::string("the cluster chain of a directory holds a free, bad or reserved cluster") + kCheckFirst;
    return "";
}

// Called before the first write of every change: the checks, once per
// volume, then the mark that the volume is being written.
int BeginWrite(Volume& v) {
    if (v.writeState == Volume::kReady) return 0;
    if (v.writeState == Volume::kRefused) return -EROFS;
    // Said at mount for the whole image; a mount for reading is never written.
    if (!g_img.refusal.empty() || !g_img.rw) {
        v.writeState = Volume::kRefused;
        return -EROFS;
    }
    std::string why = WhyNotWrite(v);
    if (!why.empty()) return RefuseVolume(v, why);
    if (v.type != 12) {
        uint32_t f1;
        int rc = FatEntry(v, 1, &f1);
        if (rc == 0) {
            v.marked = true;
            for (uint32_t c = 0; c < v.nfats && rc == 0; ++c) rc = WriteFat(v, c, {{1, f1 & ~CleanBit(v)}});
            if (rc == 0) rc = ImgFlush();
        }
        if (rc < 0) return RefuseVolume(v, std::string("it cannot be written: ") + std::strerror(-rc));
    }
    v.writeState = Volume::kReady;
    return 0;
}

// The end of the run's writes: the clean-shutdown bit set again.
void EndWrite(Volume& v) {
    if (!v.marked) return;
    uint32_t f1;
    int rc = ImgFlush();
    if (rc == 0) rc = FatEntry(v, 1, &f1);
    for (uint32_t c = 0; c < v.nfats && rc == 0; ++c) rc = WriteFat(v, c, {{1, f1 | CleanBit(v)}});
    if (rc == 0) rc = ImgFlush();
    if (rc < 0)
        std::fprintf(stderr, "zapworm: %c: the volume stays marked as not cleanly shut down: %s\n", v.letter,
                     std::strerror(-rc));
    v.marked = false;
}

// The chain of a file about to be changed, which must be sound: a loop, a
// free, bad or reserved value, or a length other than the size asks for,
// and the volume is not changed at all.
int ChainToChange(Volume& v, const Item& it, std::vector<Run>* runs) {
    const uint64_t need = (static_cast<uint64_t>(it.size) + v.cs - 1) / v.cs;
    runs->clear();
    uint64_t count = 0;
    int rc = 0;
    if (need == 0) {
        if (it.cluster != 0) rc = -EIO;
    } else {
        rc = Chain(v, it.cluster, v.clusters, runs, &count);
        if (rc == 0 && count != need) rc = -EIO;
    }
    if (rc < 0)
        return RefuseVolume(v, "the cluster chain of " + it.name +
                                   " loops, holds a free, bad or reserved cluster, or does not match its size" +
                                   kCheckFirst);
    return 0;
}

// The clusters of runs from the k-th on.
std::vector<uint32_t> ClustersFrom(const std::vector<Run>& runs, uint64_t k) {
    std::vector<uint32_t> out;
    for (const Run& r : runs)
        for (uint32_t i = 0; i < r.count; ++i)
            if (r.index + i >= k) out.push_back(r.first + i);
    return out;
}

// Adds freed clusters to FSInfo's free count, unless the count is unknown
// or the sector is not an FSInfo sector.
int AddFree(Volume& v, uint64_t freed) {
    if (v.type != 32 || freed == 0) return 0;
    std::vector<uint8_t> s(v.bps);
    bool ok = v.fsInfoSec != 0 && v.fsInfoSec < v.rsvd;
    int rc = 0;
    if (ok && (rc = VolRead(v, s.data(), s.size(), static_cast<uint64_t>(v.fsInfoSec) * v.bps)) < 0) return rc;
    ok = ok && U32(&s[0]) == 0x41615252 && U32(&s[484]) == 0x61417272 && U32(&s[508]) == 0xAA550000;
    if (!ok) {
        if (!v.fsInfoWarned)
            std::fprintf(stderr, "zapworm: %c: no valid FSInfo sector: its free cluster count was left alone\n",
                         v.letter);
        v.fsInfoWarned = true;
        return 0;
    }
    uint32_t free = U32(&s[488]);
    if (free == 0xFFFFFFFF) return 0;
    Put32(&s[488], static_cast<uint32_t>(std::min<uint64_t>(free + freed, v.clusters)));
    rc = VolWrite(v, s.data(), s.size(), static_cast<uint64_t>(v.fsInfoSec) * v.bps);
    return rc < 0 ? rc : ImgFlush();
}

// Frees the chain's clusters from the k-th on, ending the chain before them.
int CutChain(Volume& v, const std::vector<Run>& runs, uint64_t k) {
    std::vector<uint32_t> rest = ClustersFrom(runs, k > 0 ? k - 1 : 0);
    if (k > 0) {
        if (rest.size() <= 1) return 0;  // nothing past the new end
        // The end mark in FAT 0 first: the clusters it cuts off are then lost,
        // never freed while still part of the file.
        int rc = WriteFat(v, 0, {{rest[0], v.type == 12 ? 0xFFF : v.type == 16 ? 0xFFFF : 0x0FFFFFFF}});
        if (rc == 0) rc = ImgFlush();
        if (rc < 0) return rc;
    }
    std::vector<std::pair<uint32_t, uint32_t>> frees;
    for (size_t i = k > 0 ? 1 : 0; i < rest.size(); ++i) frees.emplace_back(rest[i], 0);
    if (frees.empty()) return 0;
    int rc = WriteFat(v, 0, frees);
    if (rc == 0) rc = ImgFlush();
    if (k > 0) frees.insert(frees.begin(), {rest[0], v.type == 12 ? 0xFFF : v.type == 16 ? 0xFFFF : 0x0FFFFFFF});
    for (uint32_t c = 1; c < v.nfats && rc == 0; ++c) {
        rc = WriteFat(v, c, frees);
        if (rc == 0) rc = ImgFlush();
    }
    if (rc == 0) rc = AddFree(v, k > 0 ? frees.size() - 1 : frees.size());
    return rc;
}

// Frees the long-name entries of an item, from the one next to its 8.3
// entry back to the first: fsck.fat deletes the orphans a stop leaves.
int DropLongName(Volume& v, const Item& it) {
    for (size_t i = it.lfnAt.size(); i > 0;) {
        uint64_t sec = (it.lfnAt[i - 1] - v.off) / v.bps * v.bps;
        std::vector<uint8_t> s(v.bps);
        int rc = VolRead(v, s.data(), s.size(), sec);
        if (rc < 0) return rc;
        for (; i > 0 && (it.lfnAt[i - 1] - v.off) / v.bps * v.bps == sec; --i) {
            uint8_t* e = &s[(it.lfnAt[i - 1] - v.off) % v.bps];
            if (!IsLfn(e[11])) return -ESTALE;
            e[0] = 0xE5;
        }
        if ((rc = VolWrite(v, s.data(), s.size(), sec)) < 0) return rc;
    }
    return it.lfnAt.empty() ? 0 : ImgFlush();
}

// The 11 bytes of a valid upper-case 8.3 name; false for any other name.
bool Name11(const std::string& name, uint8_t* out) {
    std::memset(out, ' ', 11);
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
    if (dot != std::string::npos && ext.empty()) return false;
    auto ok = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
               std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
    };
    for (char c : base + ext)
        if (!ok(static_cast<unsigned char>(c))) return false;
    std::memcpy(out, base.data(), base.size());
    std::memcpy(out + 8, ext.data(), ext.size());
    if (out[0] == 0xE5) out[0] = 0x05;
    return true;
}

void Raw11(const Volume& v, const Item& it, uint8_t* out) {
    VolRead(v, out, 11, it.entry - v.off);
}

// The 11 bytes of a new name for an entry whose stored name is old11. A
// "?" of the new name stands where the old name shows one, for the bad
// byte stored there, which stays (the quarantine name changes only the
// extension's first letter, or adds one); every other byte is as Name11
// makes it. false for any other name.
bool NewName11(const std::string& name, const uint8_t* old11, uint8_t* out) {
    std::string plain = name;
    for (char& c : plain)
        if (c == '?') c = '_';
    if (!Name11(plain, out)) return false;
    char shown[11];
    ShownName11(old11, shown);
    const size_t dot = name.find('.');
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '?') continue;
        const size_t at = dot == std::string::npos || i < dot ? i : 8 + (i - dot - 1);
        if (shown[at] != '?') return false;
        out[at] = old11[at];
    }
    return true;
}

// The data is on the disk before the entry says it was written.
int StampFile(File& f) {
    Volume& v = g_vols[f.vol];
    int rc = ImgFlush();
    if (rc == 0) rc = RewriteEntry(v, f.entry, f.name11, f.first, f.size, Stamp);
    if (rc == 0) rc = ImgFlush();
    if (rc == 0) f.dirty = false;
    ++g_dirEpoch;
    return rc;
}

// ---- the backend ------------------------------------------------------------

int OpenTop(char drive, bool, DirRef* out) {
    char letter = drive ? drive : 'C';
    for (size_t i = 0; i < g_vols.size(); ++i)
        if (g_vols[i].letter == letter) {
            g_vols[i].entered.emplace(RootCluster(g_vols[i]), 0);
            return MakeDir(i, {RootCluster(g_vols[i])}, out);
        }
    // A partition whose boot sector fails the checks.
    for (const IMAGE_VOLUME& info : g_info)
        if (info.letter == letter) return -EIO;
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
    Volume& v = g_vols[p->vol];
    if (!InRange(v, it->cluster)) return -EIO;
    // A directory that is its own ancestor would lead a walk round forever.
    if (std::find(p->path.begin(), p->path.end(), it->cluster) != p->path.end()) return -ELOOP;
    // One directory, one way in: the entry it was first entered by. A second
    // entry naming it (in the same directory or another) is a second path
    // into the same tree, which a walk would go through again at each level.
    auto first = v.entered.emplace(it->cluster, it->entry).first;
    if (first->second != it->entry) return -ELOOP;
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

int SetAttrByte(DirRef dir, const char* name, int (*to)(int old, int arg), int arg) {
    Dir* d;
    const Item* it;
    int rc = Lookup(dir, name, &d, &it);
    if (rc < 0) return rc;
    Volume& v = g_vols[d->vol];
    int byte = to(it->attr, arg);
    if (byte == it->attr) return 0;
    if ((rc = BeginWrite(v)) < 0) return rc;
    uint8_t n11[11];
    Raw11(v, *it, n11);
    rc = RewriteEntry(v, it->entry, n11, it->cluster, it->size, [byte](uint8_t* e) { e[11] = static_cast<uint8_t>(byte); });
    if (rc == 0) rc = ImgFlush();
    ++g_dirEpoch;
    return rc;
}

// The attribute byte, read-only, hidden, system and archive from attr; the
// directory and label bits stay as they are.
int SetDosAttr(DirRef dir, const char* name, int attr) {
    return SetAttrByte(dir, name, [](int old, int a) { return (a & 0x27) | (old & 0x18); }, attr);
}

int SetWritable(DirRef dir, const char* name, bool writable) {
    return SetAttrByte(dir, name, [](int old, int w) { return w ? old & ~0x01 : old | 0x01; }, writable);
}

int OpenFile(DirRef dir, const char* name, OpenMode mode, int* fd, int64_t* size, bool* writable, FileId* id) {
    const bool write = mode == OPEN_WRITE;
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
    if (write) {
        // Never a file the drive would refuse anyway: no mark for nothing.
        if (it->attr & 0x01) return -EACCES;
        if ((rc = ChainToChange(v, *it, &f.runs)) < 0) return rc;
        if ((rc = BeginWrite(v)) < 0) return rc;
        f.write = true;
        f.entry = it->entry;
        f.first = it->cluster;
        Raw11(v, *it, f.name11);
    } else {
        // The chain must be exactly as long as the size says: a shorter one, a
        // loop or a cluster outside the volume, and the file is not opened.
        const uint64_t need = (static_cast<uint64_t>(it->size) + v.cs - 1) / v.cs;
        if (need > 0) {
            uint64_t count;
            rc = Chain(v, it->cluster, std::min<uint64_t>(need, v.clusters), &f.runs, &count);
            if (rc < 0) return rc;
            if (count != need) return -EIO;
        }
    }
    const bool ro = it->attr & 0x01;
    size_t i = 0;
    while (i < g_files.size() && g_files[i].used) ++i;
    if (i == g_files.size()) g_files.emplace_back();
    g_files[i] = std::move(f);
    *fd = static_cast<int>(i);
    *size = g_files[i].size;
    *writable = !ro;
    *id = g_files[i].id;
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

// Overwrites bytes of the file where its clusters lie; never past its end.
int64_t Pwrite(int fd, const void* buf, size_t count, int64_t offset) {
    File* f = F(fd);
    if (!f || !f->write) return -EBADF;
    if (offset < 0 || static_cast<uint64_t>(offset) > f->size || count > f->size - static_cast<uint64_t>(offset))
        return -EINVAL;
    Volume& v = g_vols[f->vol];
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint64_t pos = static_cast<uint64_t>(offset);
    size_t left = count;
    if (left > 0) f->dirty = true;
    while (left > 0) {
        uint64_t ci = pos / v.cs;
        auto it = std::upper_bound(f->runs.begin(), f->runs.end(), ci,
                                   [](uint64_t x, const Run& r) { return x < r.index; });
        if (it == f->runs.begin()) return -EIO;
        const Run& r = *--it;
        if (ci >= r.index + r.count) return -EIO;
        uint64_t within = pos - r.index * v.cs;
        size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(r.count) * v.cs - within, left));
        int rc = WriteBytes(v, ClusterOff(v, r.first) + within, p, n);
        if (rc < 0) return rc;
        p += n;
        pos += n;
        left -= n;
    }
    return static_cast<int64_t>(count);
}

int64_t Size(int fd) {
    File* f = F(fd);
    return f ? static_cast<int64_t>(f->size) : -EBADF;
}

// Shortens the file: the entry first (size, times, ARCHIVE; no first
// cluster when nothing is left), then the chain cut, then FSInfo. A stop
// after the entry leaves a chain longer than the size, which fsck.fat
// truncates to the size: the new file. Never lengthens.
int Truncate(int fd, int64_t length) {
    File* f = F(fd);
    if (!f || !f->write) return -EBADF;
    if (length < 0 || static_cast<uint64_t>(length) > f->size) return -EINVAL;
    if (static_cast<uint64_t>(length) == f->size) {
        f->dirty = true;  // DOS sets a length by a write of 0 bytes
        return 0;
    }
    Volume& v = g_vols[f->vol];
    const uint64_t k = (static_cast<uint64_t>(length) + v.cs - 1) / v.cs;
    const uint32_t newSize = static_cast<uint32_t>(length);
    const uint32_t newFirst = k == 0 ? 0 : f->first;
    int rc = ImgFlush();
    if (rc == 0)
        rc = RewriteEntry(v, f->entry, f->name11, f->first, f->size, [&](uint8_t* e) {
            Put32(e + 28, newSize);
            if (k == 0) {
                Put16(e + 26, 0);
                if (v.type == 32) Put16(e + 20, 0);
            }
            Stamp(e);
        });
    if (rc == 0) rc = ImgFlush();
    ++g_dirEpoch;
    if (rc < 0) return rc;
    std::vector<Run> runs = f->runs;
    f->size = newSize;
    f->first = newFirst;
    f->dirty = false;
    // What the file holds now; the clusters past it go next.
    std::vector<Run> kept;
    for (const Run& r : f->runs) {
        if (r.index >= k) break;
        kept.push_back(Run{r.first, static_cast<uint32_t>(std::min<uint64_t>(r.count, k - r.index)), r.index});
    }
    f->runs = std::move(kept);
    return CutChain(v, runs, k);
}

int Sync(int fd) {
    File* f = F(fd);
    if (!f) return -EBADF;
    if (!f->write) return 0;
    return f->dirty ? StampFile(*f) : ImgFlush();
}

void Close(int fd) {
    File* f = F(fd);
    if (!f) return;
    if (f->write && f->dirty) StampFile(*f);
    *f = File{};
}

// Whether a name is taken in the directory, as an 8.3 name or as a long
// name in any case; but for the entry at skip.
bool NameTaken(const Dir& d, const std::string& name, uint64_t skip) {
    for (const Item& it : d.items) {
        if (it.entry == skip) continue;
        if (dosnames::UpperAscii(it.name) == name || it.longKey == name) return true;
    }
    return false;
}

// A new 8.3 name in place, in the same directory only; the long name goes.
int Rename(DirRef fromDir, const char* from, DirRef toDir, const char* to) {
    Dir* d;
    const Item* it;
    int rc = Lookup(fromDir, from, &d, &it);
    if (rc < 0) return rc;
    Dir* t = AsDir(toDir);
    if (!t) return -ESTALE;
    if (t->vol != d->vol || t->path.back() != d->path.back()) return -EXDEV;
    Volume& v = g_vols[d->vol];
    uint8_t old11[11] = {}, n11[11];
    Raw11(v, *it, old11);
    if (!NewName11(to, old11, n11)) return -EINVAL;
    if (NameTaken(*d, to, it->entry)) return -EEXIST;
    if ((rc = BeginWrite(v)) < 0) return rc;
    Item item = *it;
    rc = DropLongName(v, item);
    ++g_dirEpoch;
    if (rc == 0)
        rc = RewriteEntry(v, item.entry, old11, item.cluster, item.size,
                          [&n11](uint8_t* e) { std::memcpy(e, n11, 11); });
    if (rc == 0) rc = ImgFlush();
    return rc;
}

// Removes a file: its long name, its entry, then its clusters.
int Unlink(DirRef dir, const char* name) {
    Dir* d;
    const Item* it;
    int rc = Lookup(dir, name, &d, &it);
    if (rc < 0) return rc;
    if (it->attr & 0x10) return -EISDIR;
    if (it->attr & 0x01) return -EACCES;
    Volume& v = g_vols[d->vol];
    std::vector<Run> runs;
    if ((rc = ChainToChange(v, *it, &runs)) < 0) return rc;
    if ((rc = BeginWrite(v)) < 0) return rc;
    uint8_t old11[11];
    Raw11(v, *it, old11);
    Item item = *it;
    rc = DropLongName(v, item);
    ++g_dirEpoch;
    if (rc == 0)
        rc = RewriteEntry(v, item.entry, old11, item.cluster, item.size, [](uint8_t* e) { e[0] = 0xE5; });
    if (rc == 0) rc = ImgFlush();
    if (rc == 0) rc = CutChain(v, runs, 0);
    return rc;
}

int Identify(DirRef dir, const char* name, FileId* id) {
    Dir* d;
    const Item* it;
    int rc = Lookup(dir, name, &d, &it);
    if (rc < 0) return rc;
    *id = FileId{d->vol + 1, it->entry};
    return 0;
}

int FdStat(int fd, int64_t* size, FileId* id) {
    File* f = F(fd);
    if (!f) return -EBADF;
    *size = f->size;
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
    bool fatOnly;         // a GPT basic-data partition: a letter only when it holds FAT
    std::string problem;  // why it cannot be read whatever it holds; "" when it may be
};

// The volumes of a partition table, in table order (primaries) and chain
// order (logicals). A partition past the end of the image is kept, with
// its problem, so that the drives after it keep their letters.
void ReadTable(const uint8_t* mbr, std::vector<Found>* out) {
    const uint64_t sectors = g_img.size / kMbrSector;
    auto add = [&](int num, uint64_t lba, uint32_t count, bool active, bool logical) {
        Found f{num, lba * kMbrSector, static_cast<uint64_t>(count) * kMbrSector, active, logical, false, ""};
        if (lba + count > sectors) f.problem = "it extends past the end of the image";
        out->push_back(std::move(f));
    };
    int ext = -1;
    for (int i = 0; i < 4; ++i) {
        PartEntry e = Entry(mbr, i);
        if (!Used(e)) continue;
        if (IsFatType(e.type)) add(i + 1, e.lba, e.count, e.boot == 0x80, false);
        if (IsExtended(e.type) && ext < 0) ext = i;
    }
    if (ext < 0) return;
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
            if (IsFatType(e.type)) add(num, at + e.lba, e.count, false, true);
            ++num;
        }
        PartEntry next = Entry(ebr, 1);
        if (!Used(next) || !IsExtended(next.type)) break;
        at = base + next.lba;
    }
}

// ---- GPT ----

// A protective MBR: an entry of type EE covers the GPT disk.
bool Protective(const uint8_t* mbr) {
    for (int i = 0; i < 4; ++i)
        if (Entry(mbr, i).type == 0xEE) return true;
    return false;
}

// CRC-32 as the GPT uses it (reflected, polynomial EDB88320).
constexpr std::array<uint32_t, 256> CrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrc = CrcTable();
static_assert(kCrc[1] == 0x77073096u && kCrc[255] == 0x2D02EF8Du, "the CRC-32 table");

uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = kCrc[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

// Microsoft basic data, EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, as stored.
constexpr uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// No GPT needs more: 128 entries of 128 bytes is the usual 16 KiB.
constexpr uint64_t kGptMaxArray = 1 << 20;

struct GptHeader {
    uint64_t firstUsable, lastUsable, arrayLba;
    uint32_t count, entrySize, arrayCrc;
    uint8_t guid[16];
    std::vector<uint8_t> array;
};

// Reads the GPT header at lba (the other header at other) and its
// partition array, checking every field against the disk. "" when sound,
// else what is wrong with it.
std::string ReadGptHeader(uint64_t lba, uint64_t other, uint32_t sec, uint64_t last, GptHeader* h) {
    std::vector<uint8_t> b(sec);
    if (ImgRead(b.data(), sec, lba * sec) < 0) return "header cannot be read";
    if (std::memcmp(b.data(), "EFI PART", 8) != 0) return "header is missing";
    const uint32_t hsize = U32(&b[12]);
    if (hsize < 92 || hsize > sec) return "header gives its size as " + std::to_string(hsize);
    const uint32_t crc = U32(&b[16]);
    std::memset(&b[16], 0, 4);
    if (Crc32(b.data(), hsize) != crc) return "header fails its CRC32 check";
    if (U64(&b[24]) != lba) return "header does not lie where it says";
    if (U64(&b[32]) != other)
        return lba == 1 ? "header places the backup header at sector " + std::to_string(U64(&b[32])) +
                              ", not at the disk's last sector " + std::to_string(other) + " (sgdisk -e moves it there)"
                        : "header does not point back at the primary header";
    h->firstUsable = U64(&b[40]);
    h->lastUsable = U64(&b[48]);
    std::memcpy(h->guid, &b[56], 16);
    h->arrayLba = U64(&b[72]);
    h->count = U32(&b[80]);
    h->entrySize = U32(&b[84]);
    h->arrayCrc = U32(&b[88]);
    if (h->firstUsable < 2 || h->firstUsable > h->lastUsable || h->lastUsable >= last)
        return "header's usable sectors lie outside the disk";
    if (h->entrySize < 128 || h->entrySize > 4096 || !PowerOfTwo(h->entrySize))
        return "header gives entries of " + std::to_string(h->entrySize) + " bytes";
    const uint64_t bytes = static_cast<uint64_t>(h->count) * h->entrySize;
    if (h->count == 0 || bytes > kGptMaxArray)
        return "header gives " + std::to_string(h->count) + " entries of " + std::to_string(h->entrySize) + " bytes";
    // The primary array lies between its header and the usable sectors,
    // the backup one between them and its header.
    const uint64_t secs = (bytes + sec - 1) / sec;
    const bool primary = lba == 1;
    if (primary ? h->arrayLba < 2 || secs > h->firstUsable || h->arrayLba > h->firstUsable - secs
                : h->arrayLba <= h->lastUsable || secs > last || h->arrayLba > last - secs)
        return "partition array lies outside its place";
    h->array.resize(static_cast<size_t>(bytes));
    if (ImgRead(h->array.data(), h->array.size(), h->arrayLba * sec) < 0) return "partition array cannot be read";
    if (Crc32(h->array.data(), h->array.size()) != h->arrayCrc) return "partition array fails its CRC32 check";
    return "";
}

// The basic-data partitions of a GPT disk, in table order. false with a
// reason (naming the GPT) when either header or array fails its checks.
bool ReadGpt(std::vector<Found>* out, std::string* why) {
    uint32_t sec = 0;
    for (uint32_t size : {512u, 4096u}) {
        uint8_t sig[8];
        if (g_img.size >= 3ull * size && ImgRead(sig, sizeof sig, size) == 0 && std::memcmp(sig, "EFI PART", 8) == 0) {
            sec = size;
            break;
        }
    }
    if (sec == 0) {
        *why = "holds a protective MBR (type EE) but no GPT header";
        return false;
    }
    const uint64_t last = g_img.size / sec - 1;
    GptHeader primary, backup;
    std::string bad = ReadGptHeader(1, last, sec, last, &primary);
    if (bad.empty()) {
        bad = ReadGptHeader(last, 1, sec, last, &backup);
        if (!bad.empty()) bad = "backup " + bad + " (at the disk's last sector)";
    } else {
        bad = "primary " + bad;
    }
    if (bad.empty() && (std::memcmp(primary.guid, backup.guid, 16) != 0 ||
                        primary.firstUsable != backup.firstUsable || primary.lastUsable != backup.lastUsable ||
                        primary.count != backup.count || primary.entrySize != backup.entrySize ||
                        primary.arrayCrc != backup.arrayCrc))
        bad = "primary and backup headers differ";
    for (uint32_t i = 0; bad.empty() && i < primary.count; ++i) {
        const uint8_t* e = &primary.array[static_cast<size_t>(i) * primary.entrySize];
        static const uint8_t kUnused[16] = {};
        if (std::memcmp(e, kUnused, 16) == 0) continue;
        const uint64_t first = U64(e + 32), end = U64(e + 40);
        if (first < primary.firstUsable || end < first || end > primary.lastUsable) {
            bad = "partition " + std::to_string(i + 1) + " lies outside the usable sectors";
            break;
        }
        if (std::memcmp(e, kBasicData, 16) == 0)
            out->push_back(Found{static_cast<int>(i + 1), first * sec, (end - first + 1) * sec, false, false, true, ""});
    }
    if (bad.empty()) return true;
    out->clear();
    *why = "holds a GPT that fails its checks: its " + bad + "; repair it first (gdisk, sgdisk -v)";
    return false;
}

// Whether a boot sector says it is FAT's, sound or not: the signature and
// a FAT file-system name (FAT12/16 at byte 54, FAT32 at 82).
bool NamedFat(const uint8_t* s) {
    return s[510] == 0x55 && s[511] == 0xAA && (std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT", 3) == 0);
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
    if (g_img.direct >= 0) close(g_img.direct);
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
        found.push_back(Found{0, 0, g_img.size, false, false, false, ""});
    } else if (LooksLikeMbr(s0) && Protective(s0)) {
        std::string gptWhy;
        if (!ReadGpt(&found, &gptWhy)) return Refuse(why, gptWhy);
        if (found.empty()) return Refuse(why, "holds a GPT but no basic-data partition");
    } else if (LooksLikeMbr(s0)) {
        ReadTable(s0, &found);
        if (found.empty()) return Refuse(why, "holds a partition table but no FAT partition");
        Letter(&found);
    } else if (s0[510] == 0x55 && s0[511] == 0xAA && HasJump(s0)) {
        return Refuse(why, "volume: " + bareWhy);
    } else {
        return Refuse(why, "holds no FAT volume and no partition table");
    }
    // A partition that fails its checks keeps its letter, so that the
    // drives after it keep theirs; a path on it fails to open. Letters end
    // at Z:, as DOS's do.
    char letter = 'C';
    std::string firstWhy;
    for (const Found& f : found) {
        if (letter > 'Z') break;
        Volume v;
        uint8_t boot[512];
        std::string vwhy = f.problem;
        if (vwhy.empty() && ImgRead(boot, sizeof boot, f.off) < 0) vwhy = "the boot sector cannot be read";
        if (vwhy.empty() && !CheckVolume(boot, f.room, &v, &vwhy) && f.fatOnly && !NamedFat(boot)) continue;
        IMAGE_VOLUME info{};
        info.letter = letter++;
        info.partition = f.partition;
        info.offset = f.off;
        if (!vwhy.empty()) {
            std::string name = f.partition ? "partition " + std::to_string(f.partition) : "volume";
            if (firstWhy.empty()) firstWhy = name + ": " + vwhy;
            info.type = "-";
            info.bytes = f.room;
            info.problem = vwhy;
            g_info.push_back(info);
            continue;
        }
        v.off = f.off;
        v.partition = f.partition;
        v.letter = info.letter;
        g_vols.push_back(std::move(v));
        g_info.push_back(info);
    }
    // Only a disk with no readable FAT drive at all is refused.
    if (g_vols.empty()) return Refuse(why, firstWhy.empty() ? "holds a GPT but no FAT partition" : firstWhy);
    for (size_t i = 0; i < g_vols.size(); ++i) {
        ReadRootLabel(i);
        const Volume& v = g_vols[i];
        for (IMAGE_VOLUME& info : g_info) {
            if (info.letter != v.letter) continue;
            info.type = v.type == 12 ? "FAT12" : v.type == 16 ? "FAT16" : "FAT32";
            info.bytes = v.bytes;
            std::snprintf(info.label, sizeof info.label, "%s", v.label.c_str());
        }
    }
    return 0;
}

}  // namespace

const Backend kFatBackend = {
    true, 'C', OpenTop, OpenDir, CloseDir, ListDir, Stat, GetDosAttr, SetDosAttr, SetWritable,
    OpenFile, Pread, Pwrite, Size, Truncate, Sync, Close, Rename, Unlink,
    // A volume's listing holds every entry's attributes already.
    Identify, FdStat, nullptr,
    // No file of a FAT volume has a second name.
    nullptr,
};

// Opens the image for a repair: for writing, and locked against every
// other writer. A block device is opened exclusively, which fails while a
// file system on it is mounted. When either fails, the image is opened
// for reading and the reason kept: the run then changes nothing on it.
int OpenForRepair(const char* path, bool blockDev) {
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | (blockDev ? O_EXCL : 0));
    if (fd < 0) {
        int err = errno;
        g_img.refusal = std::string("it cannot be opened for writing (") + std::strerror(err) + ")" +
                        (blockDev && err == EBUSY ? ": is it mounted?" : "");
        return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    // A whole-file write lock conflicts with any lock another process holds
    // on any byte of it, as a running virtual machine does on its disk.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int err = errno;
        g_img.refusal = err == EAGAIN || err == EACCES
                            ? "another process has it open (a running virtual machine?); stop it first"
                            : std::string("it cannot be locked (") + std::strerror(err) + ")";
        return fd;
    }
    g_img.rw = true;
    return fd;
}

void image_set_direct_reads(int fd, std::vector<IMAGE_EXTENT> extents) {
    if (g_nextDirect >= 0) close(g_nextDirect);
    g_nextDirect = fd;
    g_nextMap = std::move(extents);
}

#ifdef ZW_TEST_HOOKS
IMAGE_READ_COUNTS image_read_counts() { return g_img.counts; }
#endif

int image_mount(const char* path, bool write, std::string* why) {
    image_unmount();
    {
        // Taken now, whatever the mount's end: a refusal closes it too.
        const int direct = g_nextDirect;
        std::vector<IMAGE_EXTENT> map = std::move(g_nextMap);
        g_nextDirect = -1;
        g_nextMap.clear();
        if (write || !direct_map_valid(map)) {
            if (direct >= 0) close(direct);
        } else {
            g_img.direct = direct;
            g_img.map = std::move(map);
        }
    }
    struct stat pst;
    const bool blockDev = stat(path, &pst) == 0 && S_ISBLK(pst.st_mode);
    int fd = write ? OpenForRepair(path, blockDev) : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Refuse(why, std::string("cannot be opened: ") + std::strerror(errno));
    g_img.fd = fd;
    g_img.path = path;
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
    if (write && !g_img.refusal.empty()) Say(path, g_img.refusal);
    drive_mount(&kFatBackend);
    return 0;
}

bool image_write_refused() {
    if (!g_img.refusal.empty()) return true;
    for (const Volume& v : g_vols)
        if (v.writeState == Volume::kRefused) return true;
    return false;
}

const std::vector<IMAGE_VOLUME>& image_volumes() { return g_info; }

void image_unmount() {
    if (g_img.fd < 0) return;
    // The drive lets go of its directories and handles before they go stale:
    // files still open are closed, their entries stamped.
    drive_mount(&kHostBackend);
    for (size_t i = 0; i < g_files.size(); ++i) Close(static_cast<int>(i));
    for (Volume& v : g_vols) EndWrite(v);
    CloseImage();
}

bool image_holds_volume(const uint8_t* head, size_t len) {
    if (len < 512) return false;
    return CheapFat(head, nullptr) || LooksLikeMbr(head);
}

const char* image_container(const uint8_t* head, size_t len) { return Container(head, len); }
