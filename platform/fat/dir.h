// The directories of a volume: the fixed root or a cluster chain, read
// into its items, each looked up by name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fat/dirent.h"
#include "platform/fat/layout.h"
#include "platform/fat/volume.h"

struct FAT_DIR {
    const void* owner = nullptr;  // the image it belongs to
    unsigned gen = 0;             // that image's mount it was opened in
    size_t vol = 0;
    std::vector<uint32_t> path;  // first clusters from the root down to this one (0: the fixed root)
    std::vector<FAT_RUN> runs;   // empty for the fixed root
    bool loaded = false;
    unsigned epoch = 0;  // the image's directory epoch when loaded: a change since makes it stale
    std::vector<FAT_ITEM> items;
    std::vector<uint32_t> byName;  // items sorted by name
};

// No directory holds more than 65536 entries: a longer chain is a loop.
constexpr uint64_t kFatMaxDirBytes = 65536 * fatlayout::kDirEntrySize;

// The directory of v starting at path.back() (0: the fixed root), its
// chain checked: 0 or a negative errno.
int fat_dir_open(FAT_VOLUME& v, std::vector<uint32_t> path, FAT_DIR* d);
// Reads the directory's items unless they were read at this epoch (its
// chain too, which a new entry may have made longer): 0 or a negative
// errno.
int fat_dir_load(FAT_VOLUME& v, FAT_DIR& d, unsigned epoch);
// The item of a name in a loaded directory: 0, -ENOENT, or -ENOTUNIQ when
// more than one entry shows that name (bad bytes shown alike as "?", a
// damaged directory), none of which may be taken for the other.
int fat_dir_find(const FAT_DIR& d, const char* name, const FAT_ITEM** item);
// Whether a name is taken in a loaded directory, as an 8.3 name or as a
// long name in any case; but for the entry at skip.
bool fat_dir_name_taken(const FAT_DIR& d, const std::string& name, uint64_t skip);
// The long-name entries that stand just before the 8.3 entry at entryAbs
// (absolute offsets, in the directory's order), whatever their order bytes
// and checksums: the entry's own long name, and any orphans a reader could
// take for the long name of a new 8.3 name written there. 0 or a negative
// errno; -ENOENT when no such entry is in the directory.
int fat_dir_long_run(FAT_VOLUME& v, const FAT_DIR& d, uint64_t entryAbs, std::vector<uint64_t>* at);
// The volume label of the root directory's label entry, when it has one.
void fat_dir_root_label(FAT_VOLUME& v, std::string* label);

// Where a new entry of a loaded directory can go: *slot, the relative
// offset in the volume of its first deleted entry that no long-name
// entry stands just before (which a reader would take for the new
// entry's long name), or else of its end mark. *after: the relative
// offset of the entry just after that end mark when it is not an end
// mark too (as a directory written carelessly may leave), 0 otherwise.
// 0, -ENOSPC when every slot is taken, or a negative errno.
int fat_dir_free_slot(FAT_VOLUME& v, const FAT_DIR& d, uint64_t* slot, uint64_t* after);

// Walks a directory's 32-byte entries in order, up to the end mark
// (pastEnd: the end mark and every entry after it too). fn(entry bytes,
// relative offset in the volume) returns false to stop. 0 or a negative
// errno.
template <class Fn>
int fat_dir_walk(FAT_VOLUME& v, const FAT_DIR& d, Fn fn, bool pastEnd = false) {
    using namespace fatlayout;
    std::vector<uint8_t> buf(d.runs.empty() ? std::min<uint64_t>(v.g.rootBytes, uint64_t{64} * 1024) : v.g.cs);
    if (buf.empty()) return 0;
    auto walk = [&](uint64_t base, size_t len, bool* more) {
        int rc = fat_vol_read(v, buf.data(), len, base);
        if (rc < 0) return rc;
        for (size_t i = 0; i + kDirEntrySize <= len; i += kDirEntrySize) {
            if ((buf[i] == kEntryEnd && !pastEnd) || !fn(buf.data() + i, base + i)) {
                *more = false;
                return 0;
            }
        }
        return 0;
    };
    bool more = true;
    if (d.runs.empty()) {
        for (uint64_t at = 0; more && at < v.g.rootBytes; at += buf.size()) {
            size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), v.g.rootBytes - at));
            int rc = walk(v.g.rootOff + at, len, &more);
            if (rc < 0) return rc;
        }
        return 0;
    }
    for (const FAT_RUN& r : d.runs)
        for (uint32_t k = 0; more && k < r.count; ++k) {
            int rc = walk(fat_cluster_off(v, r.first + k), v.g.cs, &more);
            if (rc < 0) return rc;
        }
    return 0;
}
