// The steps the writer's changes are made of (writer.h), shared by its
// files: writer.cpp (the checks, overwrite, shrink, rename, delete) and
// grow.cpp (a file grown, a new file made, one put in another's place).
// For them alone.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/fat/dirent.h"
#include "platform/fat/imagestate.h"
#include "platform/fat/layout.h"

namespace fatwrite {

// What was written reaches the disk before anything written after.
int Flush(FAT_VOLUME& v);

// Replaces len bytes at rel by whole sectors: the sectors around them are
// read, changed and written back in one write.
int WriteBytes(FAT_VOLUME& v, uint64_t rel, const uint8_t* buf, size_t len);

// As DOS leaves the entry of a file written to when it is closed.
void Stamp(const FAT_IMAGE& img, uint8_t* e);

// Sets FAT entries in one copy: every sector concerned is read, changed and
// written once, neighbouring sectors in one write (a FAT12 entry across
// two sectors goes out whole). The cache forgets what was written.
int WriteFat(FAT_VOLUME& v, uint32_t copy, const std::vector<std::pair<uint32_t, uint32_t>>& edits);

// The FSInfo sector of a FAT32 volume in *s: 1 when it is one (its
// signatures right), 0 when not (or the volume is no FAT32 one), or a
// negative errno.
int ReadFsInfo(const FAT_VOLUME& v, std::vector<uint8_t>* s);

// Moves FSInfo's free count by delta clusters (a count that would fall
// below 0 was wrong already: it is made unknown) and, when next is not 0,
// sets its next-free hint to next; unless the count is unknown (then only
// the hint) or the sector is not an FSInfo sector (said once).
int AdjustFree(FAT_IMAGE& img, FAT_VOLUME& v, int64_t delta, uint32_t next);

// Frees the chain's clusters from the k-th on, ending the chain before
// them: shrink's steps 2 to 5, delete's 3 to 6.
int CutChain(FAT_IMAGE& img, FAT_VOLUME& v, const std::vector<FAT_RUN>& runs, uint64_t k);

// Frees the long-name entries of an item, from the one next to its 8.3
// entry back to the first: fsck.fat deletes the orphans a stop leaves.
int DropLongName(FAT_VOLUME& v, const FAT_ITEM& it);

// Rewrites one 32-byte entry, after reading it again: when it no longer
// holds the name, first cluster and size it was opened with, someone else
// changed the directory and nothing is written.
template <class Fn>
int RewriteEntry(FAT_VOLUME& v, uint64_t entryAbs, const uint8_t* name11, uint32_t first, uint32_t size, Fn change) {
    uint64_t rel = entryAbs - v.off;
    uint8_t e[fatlayout::kDirEntrySize];
    int rc = fat_vol_read(v, e, sizeof e, rel);
    if (rc < 0) return rc;
    if (std::memcmp(e + fatlayout::kDirName, name11, fatlayout::kNameLen) != 0 ||
        dirent_cluster(e, v.g.type) != first || dirent_size(e) != size || dirent_is_lfn(e[fatlayout::kDirAttr]))
        return -ESTALE;
    change(e);
    return WriteBytes(v, rel, e, sizeof e);
}

}  // namespace fatwrite
