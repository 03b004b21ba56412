// The boot sector of a FAT volume: the checks it must pass before any of
// its layout is used, and the layout they give. A hostile image may hold
// anything: no field is used before it is checked.
#pragma once

#include <cstdint>
#include <string>

// Where a volume's parts lie, in bytes from its start, and what it holds.
struct FAT_GEOMETRY {
    uint64_t bytes = 0;                 // TotSec * BytsPerSec
    int type = 0;                       // 12, 16, 32
    uint32_t bps = 0, spc = 0, cs = 0;  // bytes a sector, sectors a cluster, bytes a cluster
    uint32_t rsvd = 0, nfats = 0, fatSz = 0, rootEnt = 0;
    uint32_t clusters = 0;                // N: clusters 2..N+1 exist
    uint32_t rootClus = 0;                // FAT32
    uint32_t activeFat = 0;               // the copy read (FAT32 without mirroring: the live one)
    uint64_t fatOff = 0;                  // FAT 0; copy k at fatOff + k * fatSz * bps
    uint64_t rootOff = 0, rootBytes = 0;  // the fixed root (FAT12/16)
    uint64_t dataOff = 0;                 // cluster 2
    bool mirrorOff = false;               // FAT32 ExtFlags: only one copy is live
    uint32_t fsInfoSec = 0;               // FAT32: the FSInfo sector, 0 for none
    uint8_t dirtyByte = 0;                // the extended BPB's reserved byte (bit 0: not cleanly shut down)
    std::string label;                    // the BPB's label, trailing blanks removed; "" for none or "NO NAME"
};

// Whether the sector starts with a jump instruction, as a boot sector does.
bool fat_boot_has_jump(const uint8_t* s);
// The checks a boot sector (512 bytes) passes on sight, before its layout
// is computed: true, or false with the reason in *why when given.
bool fat_boot_cheap(const uint8_t* s, std::string* why);
// Every check, and the layout in *v. room: the bytes the volume may take
// (its partition, or the image). false with the reason in *why.
bool fat_boot_check(const uint8_t* s, uint64_t room, FAT_GEOMETRY* v, std::string* why);
// Whether a boot sector says it is FAT's, sound or not: the signature and
// a FAT file-system name in either extended BPB.
bool fat_boot_named_fat(const uint8_t* s);
