// The undo file of a repair on a disk. The repair's writes are held in
// memory; each flush of the disk the repair asks for closes a step, whose
// writes must be on the disk before any of the next step's, and a commit
// (the end of a file's change, or 4 MiB held) sends the steps to the disk.
// Before any of them reaches it, the old bytes of the 256 KiB around each
// sector first written and the sha256 of what each written sector is to
// hold after each step are appended to the file in one write, and
// flushed; then each step is written and the disk flushed, in order.
// Whatever a power cut keeps of the disk's writes since, each sector then
// holds its old bytes or a content the file names, so that a restore
// (restore.h) can tell a sector the repair wrote from one changed since,
// and put back each old sector that still holds what the repair left.
// The file's layout: undofile.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/disk/cow.h"
#include "platform/disk/layer.h"
#include "platform/disk/undofile.h"

// The sectors saved together when the first of them is written: 256 KiB,
// aligned, so that the writes close to one another share one flush.
constexpr uint64_t kUndoChunkSectors = 512;
constexpr uint64_t kUndoRoomStep = 8 << 20;  // the zeros the file is made longer by, ahead of its records
constexpr size_t kUndoHeldMost = 4 << 20;    // the bytes of the steps held before they go to the disk

// The sectors one step leaves written, as it leaves them, in order.
struct UNDO_STEP {
    std::vector<uint64_t> sectors;
    std::vector<std::array<uint8_t, kCowSector>> bytes;
};

// An undo file being written for one disk.
struct UNDO_LOG {
    int fd = -1;
    std::string path;
    int disk = -1;                       // the disk's descriptor (the block source's), its old bytes read there
    uint64_t size = 0;                   // the disk's bytes
    uint64_t end = 0;                    // where the next record goes
    uint64_t room = 0;                   // the file's length: zeros from end on
    std::unordered_set<uint64_t> saved;  // the chunks whose old bytes are in the file
    COW_LAYER held;                      // the writes not on the disk yet: each sector as it is to be
    std::unordered_set<uint64_t> dirty;  // the sectors written since the last step closed
    std::vector<UNDO_STEP> steps;        // the steps closed and not on the disk yet, in order
    size_t stepBytes = 0;                // their bytes
    std::string failed;                  // why the file stopped taking records; "" while it takes them
};

// Creates the undo file at path, new (O_EXCL, never through a symbolic
// link), 0600, for the disk open at the descriptor disk (of size bytes;
// its first sector read there), and writes and flushes its header.
// Refused: a path that names anything already, the disk itself or the
// file at image. 0 with the file in *log, or -1 with a one-line reason in
// *why and nothing left open (the file it made is removed).
int undo_begin(UNDO_LOG* log, const char* path, int disk, uint64_t size, const char* image, std::string* why);
// Holds a write of len bytes of buf at off on the disk (size bytes) in
// log.held, a sector written in part read first through below. 0 or a
// negative errno, nothing held then.
int undo_hold(UNDO_LOG& log, const void* buf, size_t len, uint64_t off, uint64_t size, CowBelow below, void* ctx);
// Closes the step the writes since the last one make (none when nothing
// was written since).
void undo_step(UNDO_LOG& log);
// Whether the steps held are to go to the disk now.
inline bool undo_holds_much(const UNDO_LOG& log) {
    return log.stepBytes + log.dirty.size() * kUndoSector >= kUndoHeldMost;
}
// Before the steps held are written to the disk (fd, size bytes): the
// current step closed, then the old bytes of each chunk not yet saved and
// the sha256 of each sector of each step, appended and flushed. 0 with the
// steps in log.steps (the caller writes each in turn, flushing the disk
// after each, then clears them and log.held), or a negative errno with the
// reason in log->failed: none of them may be written.
int undo_seal(UNDO_LOG& log, int fd, uint64_t size);
// After the steps were written (or could not be): nothing is held.
void undo_clear(UNDO_LOG& log);
// Closes the file.
void undo_close(UNDO_LOG* log);
// The layer of the undo file's journal over the disk's (self: an
// UNDO_LOG): with the file open, writes are held and read back from where
// they are held, each flush closes a step, and a commit (or 4 MiB held)
// names the steps in the file and only then writes each to the layer below
// and flushes it in turn; a write after the file failed is refused (-EIO).
// Without the file, every call goes below.
extern const BLOCK_LAYER_OPS kUndoLayerOps;
// The sha256 of n bytes at p, as the records hold it.
using UNDO_DIGEST = std::array<uint8_t, kUndoHash>;
UNDO_DIGEST undo_sha(const void* p, size_t n);
// The bytes of sector s of a disk of size bytes (the last may be short).
inline uint32_t undo_sector_len(uint64_t s, uint64_t size) {
    return static_cast<uint32_t>(std::min<uint64_t>(kUndoSector, size - s * kUndoSector));
}
// Reads exactly n bytes at off of fd: 0 or a negative errno.
int undo_read_all(int fd, void* p, size_t n, uint64_t off);
// Writes exactly n bytes at off of fd: 0 or a negative errno.
int undo_write_all(int fd, const void* buf, size_t n, uint64_t off);
