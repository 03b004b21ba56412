// The writer: every change a repair makes to a FAT volume, each in the
// crash-safe order written out at the top of writer.cpp. Each returns 0
// or a negative errno; -EROFS when the volume is refused (said once, as
// a kDriveRefused note).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fat/dir.h"
#include "platform/fat/dirent.h"
#include "platform/fat/imagestate.h"

// Before the first write of every change: the volume's checks, once, then
// its mark that it is being written.
int fat_write_begin(FAT_IMAGE& img, FAT_VOLUME& v);
// The end of the run's writes to the volume: the mark taken away again
// (a failure is a kStaysMarked note).
void fat_write_end(FAT_IMAGE& img, FAT_VOLUME& v);
// The chain of a file about to be changed, in *runs, which must be sound:
// a loop, a free, bad or reserved value, or a length other than the size
// asks for, and the volume is refused.
int fat_chain_to_change(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, std::vector<FAT_RUN>* runs);
// The 11 stored name bytes of an item's entry (left as they are when it cannot be read).
void fat_raw_name11(const FAT_VOLUME& v, const FAT_ITEM& it, uint8_t* out);

// Overwrite, step 1: bytes of a file opened for writing, where its
// clusters lie; never past its end. count, or a negative errno.
int64_t fat_overwrite(FAT_IMAGE& img, FAT_FILE& f, const void* buf, size_t count, uint64_t offset);
// Overwrite, steps 2 and 3: the data on the disk, then the entry stamped.
int fat_stamp(FAT_IMAGE& img, FAT_FILE& f);
// Shrink: a file opened for writing cut to length (never longer).
int fat_shrink(FAT_IMAGE& img, FAT_FILE& f, uint64_t length);
// Rename: the long-name entries of item.lfnAt dropped, its 8.3 name old11
// made new11.
int fat_rename(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, const uint8_t* old11, const uint8_t* new11);
// Delete: the item's long name, its entry, then its chain (runs, as
// fat_chain_to_change gave them).
int fat_delete(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, const std::vector<FAT_RUN>& runs);
// The item's attribute byte made attr.
int fat_set_attr(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, uint8_t attr);

// Grow: a file opened for writing made newSize bytes long (more than it
// is, at most 4 GiB - 1), the bytes past its old end zero but for
// buf[0..count) at offset (offset + count <= newSize; the part of it
// below the old end overwrites as fat_overwrite does). -ENOSPC, with
// nothing written, when the volume has too few free clusters.
int fat_extend(FAT_IMAGE& img, FAT_FILE& f, uint64_t newSize, const void* buf, size_t count, uint64_t offset);
// Create: a new empty file name11 (size 0, no cluster, ARCHIVE, created
// and written now) in the loaded directory d: in a deleted entry or at
// the end mark, or in a cluster added to d's chain. The absolute offset
// of its entry in *entryAbs. -ENOSPC when the fixed root (or a directory
// at its largest) has no slot left, or no cluster is free.
int fat_create(FAT_IMAGE& img, FAT_VOLUME& v, FAT_DIR& d, const uint8_t* name11, uint64_t* entryAbs);
// Replace: the file of entry `name` takes the chain and size of `tmp`,
// keeping its own name, long name, case and attributes (stamped as a
// write does); tmp's long name and entry go first, the old chain (runs,
// as fat_chain_to_change gave them) last.
int fat_replace(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& tmp, const FAT_ITEM& name,
                const std::vector<FAT_RUN>& oldRuns);
