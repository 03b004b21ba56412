// The undo file's layout, written by undo.cpp and read back by restore.cpp:
// a 64-byte header, then records, each
//   kind u32 | length u32 | offset u64 | payload (length bytes) | crc32 u32
// (little-endian; the CRC-32 over kind, length, offset and payload), then
// zeros to the end (the room made ahead; a record of zeros ends them). kind
// kUndoOld holds the old bytes of the sectors from offset; kUndoNew one
// sha256 for each sector from offset, of what it is to hold.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kUndoVersion = 1;
constexpr uint32_t kUndoSector = 512;  // the sectors the file names
constexpr size_t kUndoHash = 32;       // a sha256
inline constexpr char kUndoMagic[8] = {'Z', 'W', 'U', 'N', 'D', 'O', '\r', '\n'};

// The header: what a restore checks the disk against.
constexpr size_t kUndoMagicAt = 0;       // kUndoMagic
constexpr size_t kUndoVersionAt = 8;     // u32: kUndoVersion
constexpr size_t kUndoSectorAt = 12;     // u32: kUndoSector
constexpr size_t kUndoDiskSizeAt = 16;   // u64: the disk's bytes
constexpr size_t kUndoFirstAt = 24;      // the sha256 of the disk's first sector, before the repair
constexpr size_t kUndoHeaderCrcAt = 56;  // u32: the CRC-32 of the bytes before it
constexpr size_t kUndoHeader = 64;       // its bytes, the last four zero
static_assert(kUndoMagicAt + sizeof kUndoMagic == kUndoVersionAt, "the header's magic");
static_assert(kUndoVersionAt + 4 == kUndoSectorAt && kUndoSectorAt + 4 == kUndoDiskSizeAt, "the header's fields");
static_assert(kUndoDiskSizeAt + 8 == kUndoFirstAt && kUndoFirstAt + kUndoHash == kUndoHeaderCrcAt,
              "the header's fields");
static_assert(kUndoHeaderCrcAt + 4 <= kUndoHeader && kUndoHeader == 64, "the header's size");

// A record's head, its payload after it, then its CRC-32.
constexpr size_t kUndoKindAt = 0;    // u32: kUndoOld or kUndoNew
constexpr size_t kUndoLengthAt = 4;  // u32: the payload's bytes
constexpr size_t kUndoOffsetAt = 8;  // u64: the disk offset of its first sector
constexpr size_t kUndoRecordHead = 16;
constexpr size_t kUndoRecordCrc = 4;  // the CRC-32 after the payload
static_assert(kUndoKindAt + 4 == kUndoLengthAt && kUndoLengthAt + 4 == kUndoOffsetAt, "the record's head");
static_assert(kUndoOffsetAt + 8 == kUndoRecordHead && kUndoRecordHead == 16, "the record's head size");
constexpr uint32_t kUndoOld = 0x444C4F55;  // "UOLD"
constexpr uint32_t kUndoNew = 0x57454E55;  // "UNEW"
