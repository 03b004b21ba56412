/*
 * Decides whether a sector can be the boot sector of a usable FAT volume, and turns its fields
 * into counts and byte offsets. The full check runs the quick one first, so its own arithmetic can
 * divide by the sector and cluster sizes. It then derives the sector count, cluster count, FAT
 * type and offsets in that order, since each rests on those before it. The first test to fail ends
 * the check and gives the reason. The name test at the end stands apart and computes no layout.
 */
#include "platform/fat/boot.h"

#include <cstdio>
#include <cstring>

#include "platform/fat/fattable.h"
#include "platform/fat/layout.h"

using namespace fatlayout;

namespace {

// Zero is refused explicitly, since 0 & (0 - 1) is 0 and would pass the bit test.
bool PowerOfTwo(uint32_t x) { return x && !(x & (x - 1)); }

bool Signed(const uint8_t* s) { return s[kBsSig] == kSig0 && s[kBsSig + 1] == kSig1; }

}  // namespace

bool fat_boot_has_jump(const uint8_t* s) {
    return (s[kBsJump] == kJumpShort && s[kBsJumpNop] == kJumpNop) || s[kBsJump] == kJumpNear;
}

bool fat_boot_cheap(const uint8_t* s, std::string* why) {
    // The reason is optional here, so a null why is skipped.
    auto fail = [why](std::string w) {
        if (why) *why = std::move(w);
        return false;
    };
    if (!Signed(s)) return fail("no boot sector signature 55 AA");
    // The foreign names are tested before the jump and the sizes, so that the reason names the
    // other file system and not a field it lays out differently.
    if (std::memcmp(s + kBsOemName, "NTFS    ", kOemNameLen) == 0) return fail("an NTFS boot sector, not FAT");
    if (std::memcmp(s + kBsOemName, "EXFAT   ", kOemNameLen) == 0) return fail("an exFAT boot sector, not FAT");
    if (!fat_boot_has_jump(s)) return fail("no jump instruction at the start of the boot sector");
    uint32_t bps = Le16(s + kBpbBytsPerSec);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return fail("bytes per sector " + std::to_string(bps) + " is not 512, 1024, 2048 or 4096");
    uint32_t spc = s[kBpbSecPerClus];
    // This also refuses 0, which fat_boot_check later divides by.
    if (!PowerOfTwo(spc)) return fail("sectors per cluster " + std::to_string(spc) + " is not a power of 2");
    // 64 KiB clusters are Windows NT's FAT16 over 2 GiB.
    if (bps * spc > 65536) return fail("clusters of " + std::to_string(bps * spc) + " bytes exceed 64 KiB");
    if (Le16(s + kBpbRsvdSecCnt) == 0) return fail("no reserved sectors");
    if (s[kBpbNumFats] == 0) return fail("no FAT copies");
    uint8_t media = s[kBpbMedia];
    if (media != kMediaFloppy && media < kMediaLowestFixed) {
        char hex[8];
        (void)std::snprintf(hex, sizeof hex, "%02X", media);  // two digits
        return fail(std::string("media byte ") + hex + " is not F0 or F8-FF");
    }
    return true;
}

bool fat_boot_check(const uint8_t* s, uint64_t room, FAT_GEOMETRY* v, std::string* why) {
    if (!fat_boot_cheap(s, why)) return false;
    // Unlike in fat_boot_cheap, why must not be null here.
    auto fail = [why](std::string w) {
        *why = std::move(w);
        return false;
    };
    // The fields are filled in as the checks go, so after a false *v may be half written. Some are
    // set only for FAT32 or when a label is found, so *v should come in fresh.
    v->bps = Le16(s + kBpbBytsPerSec);
    v->spc = s[kBpbSecPerClus];
    v->cs = v->bps * v->spc;
    v->rsvd = Le16(s + kBpbRsvdSecCnt);
    v->nfats = s[kBpbNumFats];
    v->rootEnt = Le16(s + kBpbRootEntCnt);
    uint32_t tot16 = Le16(s + kBpbTotSec16), tot32 = Le32(s + kBpbTotSec32);
    uint32_t fat16 = Le16(s + kBpbFatSz16), fat32 = Le32(s + kBpbFatSz32);
    const bool layout32 = fat16 == 0;
    // Exactly one of the two counts must be nonzero.
    if ((tot16 != 0) == (tot32 != 0)) return fail(tot16 ? "both sector count fields are set" : "the sector count is 0");
    uint64_t tot = tot16 ? tot16 : tot32;
    v->fatSz = layout32 ? fat32 : fat16;
    if (v->fatSz == 0) return fail("the FAT size is 0");
    if (layout32 && v->rootEnt != 0) return fail("a FAT32 layout with a fixed root directory");
    if (!layout32 && v->rootEnt == 0) return fail("no root directory entries");
    v->bytes = tot * v->bps;
    if (v->bytes > room)
        return fail("the volume (" + std::to_string(v->bytes) + " bytes) is larger than the space it is in (" +
                    std::to_string(room) + " bytes)");
    // Rounds up to whole sectors: 500 entries of 32 bytes are 16000 bytes, which take 32 sectors
    // of 512.
    uint64_t rootSecs = (static_cast<uint64_t>(v->rootEnt) * kDirEntrySize + v->bps - 1) / v->bps;
    uint64_t meta = v->rsvd + static_cast<uint64_t>(v->nfats) * v->fatSz + rootSecs;
    // Also keeps the unsigned subtraction below from wrapping.
    if (meta >= tot) return fail("the reserved sectors, FATs and root directory fill the volume");
    // Rounds down: sectors at the end that do not fill a cluster belong to none.
    uint64_t n = (tot - meta) / v->spc;
    if (n == 0) return fail("no data clusters");
    if (n > kFat32MaxClusters) return fail("more clusters than FAT32 can number");
    v->clusters = static_cast<uint32_t>(n);
    // The cluster count alone sets the type: kFat12MaxClusters clusters are FAT12, one more is
    // FAT16. The layout the fields suggest must then agree.
    v->type = n <= kFat12MaxClusters ? 12 : n <= kFat16MaxClusters ? 16 : 32;
    if (layout32 != (v->type == 32))
        return fail(std::string("the type is ambiguous: a ") + (layout32 ? "FAT32" : "FAT12/16") + " layout with " +
                    std::to_string(n) + " clusters, which makes it FAT" + std::to_string(v->type));
    if (layout32 && tot16) return fail("a FAT32 layout with a 16-bit sector count");
    // Clusters are numbered from 2, so n of them need n + 2 entries. A FAT with room to spare
    // passes.
    uint64_t need = fat_ops(v->type)->bytes(n + 2);
    if (need > static_cast<uint64_t>(v->fatSz) * v->bps)
        return fail("the FAT of " + std::to_string(v->fatSz) + " sectors holds fewer than " + std::to_string(n + 2) +
                    " entries");
    v->fatOff = static_cast<uint64_t>(v->rsvd) * v->bps;
    v->activeFat = 0;
    if (v->type == 32) {
        if (Le16(s + kBpbFsVer) != 0) return fail("FAT32 version " + std::to_string(Le16(s + kBpbFsVer)) + " is not 0");
        v->rootClus = Le32(s + kBpbRootClus);
        if (v->rootClus < kFirstCluster || v->rootClus > v->clusters + 1)
            return fail("the root cluster " + std::to_string(v->rootClus) + " is outside 2.." + std::to_string(n + 1));
        uint16_t ext = Le16(s + kBpbExtFlags);
        // A live copy number beyond the last FAT leaves activeFat at 0: with 2 copies, 1 is taken
        // and 2 is not.
        if ((ext & kExtFlagsNoMirror) && (ext & kExtFlagsActiveMask) < v->nfats)
            v->activeFat = ext & kExtFlagsActiveMask;
        v->mirrorOff = (ext & kExtFlagsNoMirror) != 0;
        v->fsInfoSec = Le16(s + kBpbFsInfo);
    }
    // On FAT32 rootEnt is 0, so rootBytes is 0 and dataOff equals rootOff.
    v->rootOff = v->fatOff + static_cast<uint64_t>(v->nfats) * v->fatSz * v->bps;
    v->rootBytes = rootSecs * v->bps;
    v->dataOff = v->rootOff + v->rootBytes;
    // The extended fields lie at a different place on FAT32, so the type must be settled first.
    const uint8_t* ext = s + (v->type == 32 ? kExtBpb32 : kExtBpb16);
    v->dirtyByte = ext[kExtDirty];
    // The BPB's label, unless the root directory has one (read later).
    if (ext[kExtBootSig] == kExtBootSigValue) {
        std::string l(reinterpret_cast<const char*>(ext + kExtLabel), kNameLen);
        while (!l.empty() && (l.back() == ' ' || l.back() == 0)) l.pop_back();
        if (l != kNoName) v->label = l.substr(0, l.find('\0'));  // up to a NUL, as DOS reads it
    }
    return true;
}

bool fat_boot_named_fat(const uint8_t* s) {
    // Looks in both places, as the type is not known here.
    return Signed(s) && (std::memcmp(s + kExtBpb16 + kExtFsType, "FAT", 3) == 0 ||
                         std::memcmp(s + kExtBpb32 + kExtFsType, "FAT", 3) == 0);
}
