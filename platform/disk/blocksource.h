// The block source under a FAT image: one disk image or block device read
// and written at byte offsets, with its size, its flush, and the rules of
// opening it for a repair (an OFD write lock; a block device opened with
// O_EXCL). A split source serves ranges of its reads from a second file
// or as zeros (a container's own file, past its slow export).
//
// Its reads and writes go through a stack of layers (layer.h), built when
// the disk is opened and again when its read-ahead or split changes: the
// disk's own reader at the bottom, the read-ahead's copies over it when
// on, and on top the dry run's copy-on-write or the undo file's journal.
// The FAT volume reaches its disk only through these functions; below
// them, the layers (directread, readahead, cow, undo), the look for other
// users of the disk (inuse) and the undo file's start (undo_begin, given
// fd) work on the source's descriptors too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk/cow.h"
#include "platform/disk/directread.h"
#include "platform/disk/layer.h"
#include "platform/disk/readahead.h"
#include "platform/disk/undo.h"

struct BLOCK_SOURCE {
    int fd = -1;
    uint64_t size = 0;    // usable bytes (a fixed VHD's footer left out)
    bool repair = false;  // opened for a repair (whether or not writing was allowed)
    bool rw = false;      // opened for writing, and locked
    std::string path;
    std::string refusal;                             // why nothing on it may be changed ("" when it may)
    int direct = -1;                                 // the split source's second file, -1 for none
    std::vector<IMAGE_EXTENT> map;                   // the ranges it serves; empty for none
    IMAGE_READ_COUNTS counts{};                      // the pieces of the reads, where they came from
    std::unique_ptr<READ_AHEAD, READ_AHEAD_END> ra;  // the read-ahead; null when off
    COW_LAYER cow;                                   // a dry run's writes, held in memory (cow.on)
    UNDO_LOG undo;                                   // the undo file each write is saved to first (undo.fd >= 0)
    // The stack of layers over the fields above, top last; built for the
    // record at stackFor, so that a record moved since builds it again.
    std::array<BLOCK_LAYER, 3> layers{};
    BLOCK_LAYER* top = nullptr;
    const BLOCK_SOURCE* stackFor = nullptr;
};

// A disk found in a folder: reached by its name in that folder (dir, an
// open descriptor the caller keeps) without following a link, and used
// only while it is the regular file the listing saw (dev, ino).
struct BLOCK_PIN {
    int dir = -1;
    std::string name;
    uint64_t dev = 0, ino = 0;
    int fd = -1;  // the file once found (the caller's): reopened through it, its name not looked up again
};
// Why a pinned disk is not opened: it is no longer the file listed.
constexpr const char* kPinMoved = "is no longer the file listed in its folder: not opened";
// Opens the pinned file with flags (O_NOFOLLOW is added): the descriptor,
// or -1 with errno ESTALE when its name no longer leads to the file listed.
int block_pinned_open(const BLOCK_PIN& pin, int flags);

// Opens path read-only, or for a repair (write): for writing and locked
// against every other writer, or, when either fails, read-only with the
// reason in s->refusal. With pin, the disk is the pinned file, each open
// by its name in its folder (path is then only its name for the user).
// 0, or -1 with a one-line reason in *why and nothing left open.
int block_open(BLOCK_SOURCE* s, const char* path, bool write, std::string* why, const BLOCK_PIN* pin = nullptr);
// Opens path as block_open does for a repair, but read-only, with the
// copy-on-write layer on (a dry run): every refusal a repair would meet
// (not writable, a block device in use, another process's lock) is met
// the same way, without taking the lock. checkWrite: whether the path must
// be writable (not for a read-only export whose container was checked).
// 0, or -1 with a one-line reason in *why and nothing left open.
int block_open_held(BLOCK_SOURCE* s, const char* path, bool checkWrite, std::string* why,
                    const BLOCK_PIN* pin = nullptr);
// Makes s a split source over direct (which s takes, and closes at its
// end) and the ranges of map. A list direct_map_valid refuses, and any
// source opened for a repair that writes the disk, keep reading the file
// alone (what a repair writes must be what the next read sees); direct is
// closed at once.
void block_split(BLOCK_SOURCE* s, int direct, std::vector<IMAGE_EXTENT> map);
// Starts the read-ahead of s, holding at most bytes (0: none), after its
// split if it has one; a later block_split ends it.
void block_read_ahead(BLOCK_SOURCE* s, size_t bytes);
// Whether hints about to be made (up to the next call) would be taken: the
// read-ahead is on, and the disk slow or this a probe of it.
inline bool block_hint_wanted(BLOCK_SOURCE& s) { return s.ra && ra_admit(*s.ra); }
// The range [off, off+len) will be read soon: read it ahead when the
// read-ahead is on and has room. Never changes what a read returns.
inline void block_hint(BLOCK_SOURCE& s, uint64_t off, size_t len) {
    if (s.ra) ra_hint(*s.ra, off, len);
}
// The same for the head of a file of size bytes at off, whose bytes,
// once read, follow may turn into more hints.
inline void block_hint_head(BLOCK_SOURCE& s, uint64_t off, size_t len, uint64_t size, RA_FOLLOW follow,
                            const void* ctx) {
    if (s.ra) ra_hint_head(*s.ra, off, len, size, follow, ctx);
}
// Reads exactly len bytes at off: 0 or a negative errno (-EIO past the end).
int block_read(BLOCK_SOURCE& s, void* buf, size_t len, uint64_t off);
// Writes exactly len bytes at off: 0 or a negative errno (-EROFS when not
// opened for writing, -EIO past the end). Under the copy-on-write layer
// the bytes are held in memory; with an undo file, they are held until the
// next commit (or until 4 MiB are), named in the undo file first, and a
// failure to name them writes none of them.
int block_write(BLOCK_SOURCE& s, const void* buf, size_t len, uint64_t off);
// What was written reaches the disk before anything written after: 0 or a
// negative errno (0 under the copy-on-write layer, where nothing is to
// reach it). Without an undo file the disk is flushed. With one, the
// writes since the last flush close a step, and the steps go to the disk,
// each written and flushed in turn, at the next commit.
int block_flush(BLOCK_SOURCE& s);
// What was written is on the disk, to stay (a file's change complete):
// with an undo file, the steps held are named there, flushed, and written
// and flushed in turn; without, the flushes already made it so. 0 or a
// negative errno.
int block_commit(BLOCK_SOURCE& s);
// Closes what s holds (its undo file too) and leaves it empty.
void block_close(BLOCK_SOURCE* s);
