// The FAT table code: how a FAT12, FAT16 or FAT32 entry is read from and
// written into the table's bytes, one codec per type, chosen at mount.
// Nothing else decodes an entry.
#pragma once

#include <cstdint>

struct FAT_OPS {
    int type;             // 12, 16 or 32
    uint32_t eoc;         // an entry of this value or more ends its chain
    uint32_t eocMark;     // the end of chain written
    uint32_t cleanBit;    // FAT[1]'s clean-shutdown bit; 0 for FAT12, which has none
    uint32_t noErrorBit;  // FAT[1]'s no-disk-error bit; 0 for FAT12
    uint32_t span;        // the bytes entry n is read from, starting at ByteOf(n)
    // Where entry n's bytes begin in the table.
    uint64_t (*byteOf)(uint64_t n);
    // The bytes that hold entries 0..count-1 (FAT12: a last odd entry's
    // half byte included).
    uint64_t (*bytes)(uint64_t count);
    // Entry n's value, from its span bytes (FAT32: the top 4 bits left out).
    uint32_t (*get)(const uint8_t* span, uint64_t n);
    // Entry n set to value in its span bytes; the bits of the span that are
    // not the entry's (FAT12's neighbour, FAT32's top 4) are kept.
    void (*set)(uint8_t* span, uint64_t n, uint32_t value);
};

// The codec of a FAT type (12, 16, 32); nullptr for any other number.
const FAT_OPS* fat_ops(int type);
