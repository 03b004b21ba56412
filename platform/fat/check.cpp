#include "platform/fat/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fat/dirent.h"
#include "platform/fat/layout.h"

using namespace fatlayout;

const char* const kFatCheckFirst = "; check it first (fsck.fat -a, or ScanDisk)";

namespace {

// Whether every FAT copy holds the same entries 2..N+1, compared a piece at
// a time: a FAT32 FAT may be larger than what the tool may hold.
int FatsDiffer(FAT_VOLUME& v, bool* differ) {
    *differ = false;
    const uint64_t from = v.ops->byteOf(kFirstCluster);
    const uint64_t to = v.ops->bytes(static_cast<uint64_t>(v.g.clusters) + 2);
    std::vector<uint8_t> a(size_t{64} * 1024), b(size_t{64} * 1024);
    for (uint32_t c = 1; c < v.g.nfats; ++c)
        for (uint64_t at = from; at < to; at += a.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(a.size(), to - at));
            int rc = fat_vol_read(v, a.data(), n, fat_copy_off(v, 0) + at);
            if (rc == 0) rc = fat_vol_read(v, b.data(), n, fat_copy_off(v, c) + at);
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
int MarkSuccessors(FAT_VOLUME& v, SeenMap& seen, bool* twice) {
    *twice = false;
    constexpr uint64_t kPiece = 16384;  // entries a read; even, so FAT12 pieces hold whole entry pairs
    const uint64_t count = static_cast<uint64_t>(v.g.clusters) + 2;  // entries 0..N+1
    const FAT_OPS& o = *v.ops;
    std::vector<uint8_t> buf(static_cast<size_t>(o.bytes(kPiece)));
    for (uint64_t e0 = 0; e0 < count; e0 += kPiece) {
        const uint64_t e1 = std::min(count, e0 + kPiece);
        const uint64_t b0 = o.bytes(e0);
        int rc =
            fat_vol_read(v, buf.data(), static_cast<size_t>(o.bytes(e1) - b0), fat_copy_off(v, v.g.activeFat) + b0);
        if (rc < 0) return rc;
        for (uint64_t n = std::max<uint64_t>(e0, kFirstCluster); n < e1; ++n) {
            const uint32_t next = o.get(buf.data() + (o.byteOf(n) - b0), n);
            if (!fat_in_range(v, next)) continue;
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
int MarkFirsts(FAT_VOLUME& v, SeenMap& seen, Links* links) {
    *links = kLinksSound;
    constexpr size_t kWaiting = 4096;
    std::vector<uint32_t> waiting;
    bool spilled = false;
    // One entry: false to stop, with *links set.
    auto entry = [&](const uint8_t* e) {
        if (dirent_is_free(e) || dirent_is_lfn(e[kDirAttr]) || (e[kDirAttr] & kAttrLabel)) return true;
        if (dirent_is_dot(e)) return true;
        uint32_t c = dirent_cluster(e, v.g.type);
        if (!fat_in_range(v, c)) return true;  // no chain to share; the file's own checks refuse it
        if (seen.Get(c) != kUnseen) {
            *links = kCrossLinked;
            return false;
        }
        const bool dir = e[kDirAttr] & kAttrDir;
        seen.Set(c, dir ? kDirToRead : kFirst);
        if (dir && waiting.size() < kWaiting) waiting.push_back(c);
        if (dir && waiting.size() == kWaiting) spilled = true;
        return true;
    };
    // The entries of len bytes at rel; *end at the end mark.
    std::vector<uint8_t> buf(std::max<size_t>(v.g.cs, size_t{64} * 1024));
    auto entries = [&](uint64_t rel, size_t len, bool* end) {
        int rc = fat_vol_read(v, buf.data(), len, rel);
        for (size_t i = 0; rc == 0 && i + kDirEntrySize <= len && !*end; i += kDirEntrySize)
            if (buf[i] == kEntryEnd || !entry(buf.data() + i)) *end = true;
        return rc;
    };
    uint64_t clustersRead = 0;
    // A directory's chain from first, read to its end mark.
    auto chain = [&](uint32_t first) {
        bool end = false;
        for (uint32_t c = first; !end;) {
            if (++clustersRead > v.g.clusters) return -ELOOP;  // cannot be, when no two chains meet
            int rc = entries(fat_cluster_off(v, c), v.g.cs, &end);
            if (rc < 0 || end) return rc;
            uint32_t next;
            if ((rc = fat_entry(v, c, &next)) < 0) return rc;
            if (next >= v.ops->eoc) return 0;
            if (!fat_in_range(v, next)) {
                *links = kDirDamaged;
                return 0;
            }
            c = next;
        }
        return 0;
    };
    int rc = 0;
    if (v.g.type == 32) {
        if (seen.Get(v.g.rootClus) != kUnseen) {
            *links = kCrossLinked;
            return 0;
        }
        seen.Set(v.g.rootClus, kFirst);
        rc = chain(v.g.rootClus);
    } else {
        bool end = false;
        for (uint64_t at = 0; rc == 0 && !end && at < v.g.rootBytes; at += buf.size())
            rc = entries(v.g.rootOff + at, static_cast<size_t>(std::min<uint64_t>(buf.size(), v.g.rootBytes - at)),
                         &end);
    }
    while (rc == 0 && *links == kLinksSound) {
        if (waiting.empty()) {
            if (!spilled) break;
            spilled = false;
            for (uint32_t c = kFirstCluster; c <= v.g.clusters + 1 && waiting.size() < kWaiting; ++c)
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

}  // namespace

std::string fat_why_not_write(FAT_VOLUME& v) {
    if (v.g.dirtyByte & kDirtyBit) return std::string("the volume is marked as not cleanly shut down") + kFatCheckFirst;
    if (v.g.type != 12) {
        uint32_t f1;
        int rc = fat_entry(v, kCleanEntry, &f1);
        if (rc < 0) return std::string("its FAT cannot be read: ") + std::strerror(-rc);
        if (!(f1 & v.ops->cleanBit))
            return std::string("the volume is marked as not cleanly shut down") + kFatCheckFirst;
        if (!(f1 & v.ops->noErrorBit))
            return std::string("the volume is marked as having had disk errors") + kFatCheckFirst;
    }
    if (v.g.mirrorOff)
        return "its FATs are not mirrored (FAT32 ExtFlags: only FAT " + std::to_string(v.g.activeFat) +
               " is in use), which this tool does not write";
    bool differ;
    int rc = FatsDiffer(v, &differ);
    if (rc < 0) return std::string("its FAT cannot be read: ") + std::strerror(-rc);
    if (differ) return std::string("its FAT copies differ") + kFatCheckFirst;
    // No cluster of a file to change may be another file's too: freeing or
    // writing it would take that file's data.
    SeenMap seen(v.g.clusters);
    bool twice;
    if ((rc = MarkSuccessors(v, seen, &twice)) < 0) return std::string("its FAT cannot be read: ") + std::strerror(-rc);
    Links links = kCrossLinked;
    if (!twice && (rc = MarkFirsts(v, seen, &links)) < 0)
        return std::string("its directories cannot be read: ") + std::strerror(-rc);
    if (links == kCrossLinked)
        return std::string("it holds cross-linked files (a cluster in two chains)") + kFatCheckFirst;
    if (links == kDirDamaged)
        return std::string("the cluster chain of a directory holds a free, bad or reserved cluster") + kFatCheckFirst;
    return "";
}
