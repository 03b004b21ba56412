// The FAT layout on disk, named once: the boot sector and its BIOS
// parameter block, the FSInfo sector, the 32-byte directory entry and its
// long-name form, the values a FAT entry holds, the attribute bits. Every
// multi-byte field is little-endian (disk/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/disk/bytes.h"

namespace fatlayout {

using diskbytes::Le16;
using diskbytes::Le32;
using diskbytes::Le64;
using diskbytes::PutLe16;
using diskbytes::PutLe32;

// ---- the boot sector ----
constexpr size_t kBootSize = 512;  // what is read of it
constexpr size_t kBsJump = 0;      // EB xx 90, or E9 xx xx
constexpr uint8_t kJumpShort = 0xEB, kJumpNop = 0x90, kJumpNear = 0xE9;
constexpr size_t kBsJumpNop = 2;
constexpr size_t kBsOemName = 3;  // 8 bytes; "NTFS    " and "EXFAT   " name other file systems
constexpr size_t kOemNameLen = 8;
constexpr size_t kBpbBytsPerSec = 11;  // 16 bits
constexpr size_t kBpbSecPerClus = 13;  // 8 bits
constexpr size_t kBpbRsvdSecCnt = 14;  // 16 bits
constexpr size_t kBpbNumFats = 16;     // 8 bits
constexpr size_t kBpbRootEntCnt = 17;  // 16 bits
constexpr size_t kBpbTotSec16 = 19;    // 16 bits
constexpr size_t kBpbMedia = 21;       // 8 bits: F0, or F8..FF
constexpr uint8_t kMediaFloppy = 0xF0, kMediaLowestFixed = 0xF8;
constexpr size_t kBpbFatSz16 = 22;            // 16 bits; 0 in a FAT32 layout
constexpr size_t kBpbTotSec32 = 32;           // 32 bits
constexpr size_t kBpbFatSz32 = 36;            // FAT32: 32 bits
constexpr size_t kBpbExtFlags = 40;           // FAT32: 16 bits
constexpr uint16_t kExtFlagsNoMirror = 0x80;  // only the active FAT is live
constexpr uint16_t kExtFlagsActiveMask = 0x0F;
constexpr size_t kBpbFsVer = 42;     // FAT32: 16 bits, 0
constexpr size_t kBpbRootClus = 44;  // FAT32: 32 bits
constexpr size_t kBpbFsInfo = 48;    // FAT32: 16 bits, a sector of the reserved area
// The extended BPB: at 36 on FAT12/16, at 64 on FAT32; fields relative to it.
constexpr size_t kExtBpb16 = 36, kExtBpb32 = 64;
constexpr size_t kExtDirty = 1;  // Windows NT's reserved byte; bit 0: not cleanly shut down
constexpr uint8_t kDirtyBit = 0x01;
constexpr size_t kExtBootSig = 2;  // 0x29 when the label and type follow
constexpr uint8_t kExtBootSigValue = 0x29;
constexpr size_t kExtLabel = 7;    // 11 bytes
constexpr size_t kExtFsType = 18;  // 8 bytes, "FAT12   " and the like
constexpr size_t kBsSig = 510;     // 55 AA
constexpr uint8_t kSig0 = 0x55, kSig1 = 0xAA;
constexpr const char* kNoName = "NO NAME";

// ---- the FSInfo sector (FAT32) ----
constexpr size_t kFsiLeadSig = 0;
constexpr uint32_t kFsiLeadSigValue = 0x41615252;
constexpr size_t kFsiStrucSig = 484;
constexpr uint32_t kFsiStrucSigValue = 0x61417272;
constexpr size_t kFsiFreeCount = 488;
constexpr uint32_t kFsiUnknown = 0xFFFFFFFF;
constexpr size_t kFsiNxtFree = 492;  // where a search for a free cluster may start; kFsiUnknown when not known
constexpr size_t kFsiTrailSig = 508;
constexpr uint32_t kFsiTrailSigValue = 0xAA550000;

// ---- the directory entry ----
constexpr size_t kDirEntrySize = 32;
constexpr size_t kDirName = 0;  // 11 bytes: 8 of name, 3 of extension, blank padded
constexpr size_t kNameLen = 11, kBaseLen = 8, kExtLen = 3;
constexpr size_t kDirAttr = 11;
// Windows NT's case byte: the 8.3 name is shown with its base, its
// extension, or both in lower case (as NT writes a name like "lower.exe"
// without a long name).
constexpr size_t kDirNtCase = 12;
constexpr uint8_t kNtLowerBase = 0x08, kNtLowerExt = 0x10;
constexpr size_t kDirCrtTimeTenth = 13;
constexpr size_t kDirCrtTime = 14;
constexpr size_t kDirCrtDate = 16;
constexpr size_t kDirLastAccDate = 18;
constexpr size_t kDirClusHi = 20;  // FAT32 only
constexpr size_t kDirWrtTime = 22;
constexpr size_t kDirWrtDate = 24;
constexpr size_t kDirClusLo = 26;
constexpr size_t kDirFileSize = 28;
// The first name byte.
constexpr uint8_t kEntryEnd = 0x00;    // no entry here or after
constexpr uint8_t kEntryFree = 0xE5;   // deleted
constexpr uint8_t kEntryKanji = 0x05;  // stands for a first byte of E5
constexpr const char* kDotName = ".          ";
constexpr const char* kDotDotName = "..         ";

// ---- the attribute byte ----
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrLabel = 0x08;
constexpr uint8_t kAttrDir = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrMask = 0x3F;      // the bits DOS defines
constexpr uint8_t kAttrLongName = 0x0F;  // read-only, hidden, system and label: a long-name entry

// ---- the long-name entry ----
constexpr size_t kLfnOrd = 0;
constexpr uint8_t kLfnLast = 0x40;  // the physically first entry: 0x40 | its count
constexpr uint8_t kLfnOrdMask = 0x1F;
constexpr size_t kLfnChecksum = 13;
constexpr size_t kLfnCharsPerEntry = 13;  // UCS-2, at these offsets
constexpr size_t kLfnCharAt[kLfnCharsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// ---- FAT entries ----
constexpr uint32_t kFirstCluster = 2;  // clusters 2..N+1 exist
constexpr uint32_t kFreeCluster = 0;
constexpr uint32_t kFat32Mask = 0x0FFFFFFF;  // the top 4 bits of a FAT32 entry are not its value
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;
constexpr uint32_t kFat12MaxClusters = 4084, kFat16MaxClusters = 65524;  // more makes it the next type
// From these values up, an entry ends its chain; the marks written are the highest.
constexpr uint32_t kEoc12 = 0xFF8, kEoc16 = 0xFFF8, kEoc32 = 0x0FFFFFF8;
constexpr uint32_t kEocMark12 = 0xFFF, kEocMark16 = 0xFFFF, kEocMark32 = 0x0FFFFFFF;
// FAT[1] of FAT16 and FAT32: set when cleanly shut down, set when no disk error was met.
constexpr uint32_t kClean16 = 0x8000, kClean32 = 0x08000000;
constexpr uint32_t kNoError16 = 0x4000, kNoError32 = 0x04000000;
constexpr uint32_t kCleanEntry = 1;  // the FAT entry that holds those bits

static_assert(kLfnCharAt[12] + 2 == kDirEntrySize, "the long-name entry's last character ends the entry");
static_assert(kDirFileSize + 4 == kDirEntrySize, "the size ends the entry");

}  // namespace fatlayout
