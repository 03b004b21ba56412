// The undo file of a repair on a disk. The repair's writes are held in
// memory up to the disk's next flush (or until they hold kUndoHeldMost
// bytes); then, before any of them reaches the disk, the old bytes of the
// 256 KiB around each sector first written and the sha256 of what each
// written sector is to hold are appended to the file in one write, and
// flushed. Whatever a power cut keeps of the disk's writes since, each
// sector then holds its old bytes or a content the file names, so that a
// restore (restore.h) can tell a sector the repair wrote from one changed
// since, and put back each old sector that still holds what the repair left.
//
// The file: a 64-byte header, then records, each
//   kind u32 | length u32 | offset u64 | payload (length bytes) | crc32 u32
// (little-endian; the CRC32 over kind, length, offset and payload), then
// zeros to the end (the room made ahead; a record of zeros ends them). kind
// kUndoOld holds the old bytes of the sectors from offset; kUndoNew one
// sha256 for each sector from offset, of what it is to hold.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/disk/cow.h"

constexpr uint32_t kUndoSector = 512;
// The sectors saved together when the first of them is written: 256 KiB,
// aligned, so that the writes close to one another share one flush.
constexpr uint64_t kUndoChunkSectors = 512;
constexpr size_t kUndoHeader = 64;
constexpr uint64_t kUndoRoomStep = 8 << 20;  // the zeros the file is made longer by, ahead of its records
constexpr uint32_t kUndoVersion = 1;
constexpr uint32_t kUndoOld = 0x444C4F55;  // "UOLD"
constexpr uint32_t kUndoNew = 0x57454E55;  // "UNEW"
constexpr size_t kUndoRecordHead = 16;
constexpr size_t kUndoHash = 32;
constexpr size_t kUndoHeldMost = 4 << 20;  // the bytes of writes held before they go to the disk unflushed
inline constexpr char kUndoMagic[8] = {'Z', 'W', 'U', 'N', 'D', 'O', '\r', '\n'};

// An undo file being written for one disk.
struct UNDO_LOG {
    int fd = -1;
    std::string path;
    uint64_t end = 0;                    // where the next record goes
    uint64_t room = 0;                   // the file's length: zeros from end on
    std::unordered_set<uint64_t> saved;  // the chunks whose old bytes are in the file
    COW_LAYER held;                      // the writes not on the disk yet: each sector as it is to be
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
inline int undo_hold(UNDO_LOG& log, const void* buf, size_t len, uint64_t off, uint64_t size, CowBelow below,
                     void* ctx) {
    return cow_write(log.held, buf, len, off, size, below, ctx);
}
// Whether the held writes are to go to the disk before its next flush.
inline bool undo_holds_much(const UNDO_LOG& log) { return log.held.held.size() * kUndoSector >= kUndoHeldMost; }
// Before the held sectors are written to the disk (fd, size bytes): the
// old bytes of each chunk not yet saved, and the sha256 of each held
// sector, appended and flushed. 0 with the held sectors in *sectors, in
// order (the caller writes them, then clears log.held), or a negative errno
// with the reason in log->failed: none of them may be written.
int undo_seal(UNDO_LOG& log, int fd, uint64_t size, std::vector<uint64_t>* sectors);
// Closes the file.
void undo_close(UNDO_LOG* log);
// The sha256 of n bytes at p, as the records hold it.
using UNDO_DIGEST = std::array<uint8_t, kUndoHash>;
UNDO_DIGEST undo_sha(const void* p, size_t n);
// The bytes of sector s of a disk of size bytes (the last may be short).
inline uint32_t undo_sector_len(uint64_t s, uint64_t size) {
    return static_cast<uint32_t>(std::min<uint64_t>(kUndoSector, size - s * kUndoSector));
}
// Reads exactly n bytes at off of fd: 0 or a negative errno.
int undo_read_all(int fd, void* p, size_t n, uint64_t off);
