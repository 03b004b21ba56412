// The ZIP layout the rewriter reads and writes: the records' signatures
// and fixed sizes, the offsets of the fields it looks at or changes, and
// little-endian access to them. Shared by zipopen.cpp and zipedit.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/archive/archive.h"

namespace zipformat {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kExtraDataSig = 0x08064b50;  // the archive extra data record of an encrypted directory

constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kMaxComment = 0xFFFF;

// Local header fields.
constexpr size_t kLocVersion = 4, kLocFlags = 6, kLocMethod = 8, kLocCrc = 14, kLocCsize = 18, kLocUsize = 22,
                 kLocNameLen = 26, kLocExtraLen = 28;
// Central entry fields.
constexpr size_t kCenVersion = 6, kCenFlags = 8, kCenMethod = 10, kCenCrc = 16, kCenCsize = 20, kCenUsize = 24,
                 kCenNameLen = 28, kCenExtraLen = 30, kCenCommentLen = 32, kCenDisk = 34, kCenOffset = 42;
// End record fields.
constexpr size_t kEndDisk = 4, kEndCdDisk = 6, kEndDiskEntries = 8, kEndEntries = 10, kEndCdSize = 12,
                 kEndCdOffset = 16, kEndCommentLen = 20;
// ZIP64 end record fields (kZ64Size counts what follows it).
constexpr size_t kZ64Size = 4, kZ64Version = 14, kZ64Disk = 16, kZ64CdDisk = 20, kZ64DiskEntries = 24, kZ64Entries = 32,
                 kZ64CdSize = 40, kZ64CdOffset = 48;
// ZIP64 end locator fields.
constexpr size_t kLocatorDisk = 4, kLocatorOffset = 8, kLocatorDisks = 16;

// Extra field tags.
constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint16_t kUnicodePathTag = 0x7075;  // a UTF-8 name checked by a CRC of the stored one

// General-purpose flags.
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagStrong = 1u << 6;
constexpr uint16_t kFlagMaskedDirectory = 1u << 13;

constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodAes = 99;
// The version an extractor needs for ZIP64 (4.5).
constexpr uint16_t kVersionZip64 = 45;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | uint32_t(Get16(p + 2)) << 16; }
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, uint16_t(v));
    Put16(p + 2, uint16_t(v >> 16));
}
inline void Put64(uint8_t* p, uint64_t v) {
    Put32(p, uint32_t(v));
    Put32(p + 4, uint32_t(v >> 32));
}

// Reads exactly n bytes at position at of source: false on a failed seek
// or read, or an end before n.
bool ReadAt(const ARCHIVE_SOURCE& source, uint64_t at, void* buf, size_t n);

// Where the extra field tagged tag starts in the n bytes of extra at p (its
// tag's offset), or SIZE_MAX when none. Stops at a field that runs past n.
size_t FindExtra(const uint8_t* p, size_t n, uint16_t tag);

}  // namespace zipformat
