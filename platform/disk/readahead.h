// Read-ahead under a block source: the layers above name the byte ranges
// they will read soon (ra_hint); those ranges are read in parallel, up to a
// queue depth, through io_uring where the kernel allows it, else through a
// pool of threads with pread; a later read of a range held whole is served
// from the copy (ra_take). The copies are 4 KiB blocks of the disk, at most
// the bound's worth, in flight or held. A write drops every copy it
// overlaps, one still in flight included, so that no read ever sees bytes
// older than the last write. On a disk that answers at once (a warm page
// cache) it lets most hints go. One record per block source; nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/disk/directread.h"
#include "platform/disk/layer.h"

struct READ_AHEAD;

// What a read-ahead did, for the measurements and the tests.
struct READ_AHEAD_STATS {
    uint64_t hinted;     // blocks asked for
    uint64_t dropped;    // blocks not read ahead: the bound was full
    uint64_t quiet;      // hints (or ra_admit calls) let go: the disk answered at once
    uint64_t requests;   // reads issued
    uint64_t hits;       // ra_take calls served from the copies
    uint64_t misses;     // ra_take calls left to the caller
    uint64_t forgotten;  // blocks dropped by a write
    uint64_t failed;     // blocks whose read failed or came up short
    size_t peakBytes;    // most bytes of copies at once, in flight or held
    bool uring;          // io_uring, else the thread pool
    bool gaveUp;         // memory ran short: the copies were given back, every read since went to the disk
};

constexpr size_t kReadAheadBlock = 4096;
constexpr size_t kReadAheadDefault = 8u << 20;
constexpr unsigned kReadAheadDepth = 32;

// Memory that runs short never fails a call: the read-ahead drops what it
// cannot hold, or gives back all it holds and turns off (every read then
// goes to the disk). While one lives, an allocation that fails anywhere
// else in its thread first turns the read-ahead off and is tried again.

// Where a read-ahead reads: the disk's descriptor, and for a split source
// its second file and map (which must stay in place while the read-ahead
// lives; a moved std::vector keeps its storage), size the disk's bytes.
struct READ_AHEAD_DISK {
    int fd = -1;
    int direct = -1;
    const IMAGE_EXTENT* map = nullptr;
    size_t mapLen = 0;
    uint64_t size = 0;
};

// A read-ahead of disk holding at most bytes, its copies' bookkeeping
// counted in; nullptr when that is no block. pool: the thread pool even where
// io_uring works.
READ_AHEAD* ra_start(const READ_AHEAD_DISK& disk, size_t bytes, bool pool);
// Waits for every read in flight, stops the threads and frees the copies.
void ra_end(READ_AHEAD* ra);
// Whether the hints made up to the next call are taken: always while the
// disk is slow; while it answers at once, one call in a few (a probe), the
// others counted as let go. A hint made without the call is taken while the
// disk is slow only.
bool ra_admit(READ_AHEAD& ra);
// Asks for [off, off+len) to be read ahead; blocks already held or asked
// for are not read again. A hint the bound cannot hold is dropped.
void ra_hint(READ_AHEAD& ra, uint64_t off, size_t len);
// What a read-ahead does with the head of a file or directory once it
// holds it: more hints (ra_hint, ra_hint_head), guessed from the bytes
// head[0..n) that lie at disk offset at, the head of a file of size bytes;
// ctx as the hint gave it. A wrong guess costs a read, never a wrong byte.
using RA_FOLLOW = void (*)(READ_AHEAD& ra, const void* ctx, const uint8_t* head, size_t n, uint64_t at, uint64_t size);
// As ra_hint, for the head of a file at disk offset at: once the block that
// holds at is read for this hint, follow gets what it holds from at on (a
// block held or asked for already is not followed again). ctx must outlive
// the read-ahead's last read.
void ra_hint_head(READ_AHEAD& ra, uint64_t at, size_t len, uint64_t size, RA_FOLLOW follow, const void* ctx);
// Fills buf with [off, off+len) from the copies, waiting for those in
// flight: true when the whole range was served, false (buf undefined) when
// the caller must read it itself.
bool ra_take(READ_AHEAD& ra, void* buf, size_t len, uint64_t off);
// Drops every copy that overlaps [off, off+len) (the disk was written
// there); a copy still in flight is thrown away when its read ends.
void ra_forget(READ_AHEAD& ra, uint64_t off, size_t len);
// Waits until no read is in flight or waiting (the tests use it).
void ra_settle(READ_AHEAD& ra);
READ_AHEAD_STATS ra_stats(const READ_AHEAD& ra);

// Ends a read-ahead held by a std::unique_ptr.
struct READ_AHEAD_END {
    void operator()(READ_AHEAD* ra) const { ra_end(ra); }
};

// The layer of the read-ahead's copies over the disk's (self: a
// READ_AHEAD): a read held whole is served from the copies, else below; a
// write, or one a layer above takes, first drops the copies it overlaps.
extern const BLOCK_LAYER_OPS kReadAheadLayerOps;
