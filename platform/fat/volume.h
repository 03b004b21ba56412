// One FAT volume of an image: its geometry, its FAT read through a small
// sector cache, its cluster chains. The volume reads through the block
// source of the image that holds it; every read stays inside the volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/disk/blocksource.h"
#include "platform/fat/boot.h"
#include "platform/fat/fattable.h"

// A stretch of a chain whose clusters follow each other on disk.
struct FAT_RUN {
    uint32_t first;  // cluster
    uint32_t count;  // clusters
    uint64_t index;  // the run's first cluster's place in the chain
};

// The FAT is never held whole (8 MiB for an 8 GiB FAT32 volume): a bounded
// least-recently-used cache of its sectors.
struct FAT_CACHE {
    static constexpr size_t kBytes = size_t{128} * 1024;
    size_t slots = 0;
    uint32_t secSize = 0;
    std::vector<uint8_t> data;
    std::vector<uint32_t> tag;   // FAT sector held by each slot
    std::vector<uint64_t> used;  // 0: empty
    std::unordered_map<uint32_t, size_t> where;
    uint64_t clock = 0;
};

// What the read-ahead may guess from the head of a file it holds:
// head[0..len) of a file of size bytes. Each stretch of the file the
// caller will read next goes to want(sink, its offset in the file, its
// length), in the order it will be read. A wrong guess costs a read, never
// a wrong byte. The caller of the image gives it (FAT_ENV); the FAT layer
// knows nothing of what the files hold.
using FAT_WANT = void (*)(void* sink, uint64_t off, size_t len);
using FAT_HEAD_HINTS = void (*)(const uint8_t* head, size_t len, uint64_t size, FAT_WANT want, void* sink);

struct FAT_VOLUME {
    BLOCK_SOURCE* src = nullptr;   // the image's, which outlives the volume
    const FAT_OPS* ops = nullptr;  // the codec of its FAT type
    FAT_GEOMETRY g;
    uint64_t off = 0;  // absolute byte offset in the image
    int partition = 0;
    char letter = 0;
    FAT_HEAD_HINTS headHints = nullptr;  // the image's guesses from a file's head; null: none
    FAT_CACHE cache;
    // Writing.
    enum { kUnchecked, kReady, kRefused } writeState = kUnchecked;
    bool marked = false;  // the clean-shutdown bit was cleared by this run
    bool fsInfoWarned = false;
    uint32_t nextFree = 0;  // where the next search for a free cluster starts (0: FSInfo's hint, or cluster 2)
    // Each directory entered, by its first cluster: the absolute offset of
    // the entry it was first entered by (0 for the root).
    std::unordered_map<uint32_t, uint64_t> entered;
};

// Reads len bytes at rel of the volume: 0 or a negative errno (-EIO past its end).
int fat_vol_read(const FAT_VOLUME& v, void* buf, size_t len, uint64_t rel);
// Writes len bytes at rel of the volume: 0 or a negative errno.
int fat_vol_write(const FAT_VOLUME& v, const void* buf, size_t len, uint64_t rel);
// Asks the block source to read [rel, rel+len) of the volume ahead, cut to
// the volume; what reads return never changes.
void fat_vol_hint(const FAT_VOLUME& v, uint64_t rel, size_t len);
// Asks for the FAT sector of cluster c's entry ahead, unless the cache
// holds it or c is no cluster of the volume.
void fat_hint_entry(const FAT_VOLUME& v, uint32_t c);
// The byte offset in the volume of FAT copy k.
uint64_t fat_copy_off(const FAT_VOLUME& v, uint32_t copy);
// Whether c is a cluster of the volume (2..N+1).
bool fat_in_range(const FAT_VOLUME& v, uint32_t c);
// The byte offset in the volume of cluster c.
uint64_t fat_cluster_off(const FAT_VOLUME& v, uint32_t c);
// The first cluster of the root directory, 0 for the fixed root.
uint32_t fat_root_cluster(const FAT_VOLUME& v);
// FAT entry n of the copy read (n <= N+1, which the mount checks make lie
// inside the FAT), through the cache: 0 or a negative errno.
int fat_entry(FAT_VOLUME& v, uint32_t n, uint32_t* out);
// The cache forgets FAT sector sec of the copy read (it was written).
void fat_cache_forget(FAT_VOLUME& v, uint32_t sec);
// Follows a chain from first to its end: at most limit clusters, each in
// 2..N+1, ended by an end-of-chain mark. A free, bad or reserved value, a
// cluster outside the volume or a chain longer than limit (a loop) is -EIO.
int fat_chain(FAT_VOLUME& v, uint32_t first, uint64_t limit, std::vector<FAT_RUN>* runs, uint64_t* count);
// Up to want free clusters in *out, in the order met, searched from
// cluster from to the last and on from cluster 2 (from outside the
// volume: from cluster 2); fewer when the volume has fewer. 0 or a
// negative errno.
int fat_find_free(FAT_VOLUME& v, uint32_t from, uint64_t want, std::vector<uint32_t>* out);
// Reads len bytes at pos of the stream a chain's runs make: 0 or a negative errno.
int fat_runs_read(const FAT_VOLUME& v, const std::vector<FAT_RUN>& runs, uint8_t* buf, size_t len, uint64_t pos);
// The run that holds byte pos of the stream, and pos's offset into it; false past the runs.
bool fat_run_at(const FAT_VOLUME& v, const std::vector<FAT_RUN>& runs, uint64_t pos, const FAT_RUN** run,
                uint64_t* within);
