#include "platform/fat/fattable.h"

#include "platform/fat/layout.h"

using namespace fatlayout;

namespace {

// FAT12: 12 bits at n + n/2, the low half byte of the pair for an even n,
// the high one for an odd n; a pair may straddle two sectors.
uint64_t ByteOf12(uint64_t n) { return n + n / 2; }
uint64_t Bytes12(uint64_t count) { return (count * 3 + 1) / 2; }
uint32_t Get12(const uint8_t* p, uint64_t n) {
    const uint32_t w = Le16(p);
    return (n & 1) ? w >> 4 : w & 0xFFF;
}
void Set12(uint8_t* p, uint64_t n, uint32_t value) {
    uint32_t w = Le16(p);
    w = (n & 1) ? (w & 0x000F) | (value & 0xFFF) << 4 : (w & 0xF000) | (value & 0xFFF);
    PutLe16(p, w);
}

uint64_t ByteOf16(uint64_t n) { return n * 2; }
uint64_t Bytes16(uint64_t count) { return count * 2; }
uint32_t Get16(const uint8_t* p, uint64_t) { return Le16(p); }
void Set16(uint8_t* p, uint64_t, uint32_t value) { PutLe16(p, value); }

uint64_t ByteOf32(uint64_t n) { return n * 4; }
uint64_t Bytes32(uint64_t count) { return count * 4; }
uint32_t Get32(const uint8_t* p, uint64_t) { return Le32(p) & kFat32Mask; }
void Set32(uint8_t* p, uint64_t, uint32_t value) { PutLe32(p, (Le32(p) & ~kFat32Mask) | (value & kFat32Mask)); }

constexpr FAT_OPS kFat12 = {12, kEoc12, kEocMark12, 0, 0, 2, ByteOf12, Bytes12, Get12, Set12};
constexpr FAT_OPS kFat16 = {16, kEoc16, kEocMark16, kClean16, kNoError16, 2, ByteOf16, Bytes16, Get16, Set16};
constexpr FAT_OPS kFat32 = {32, kEoc32, kEocMark32, kClean32, kNoError32, 4, ByteOf32, Bytes32, Get32, Set32};

}  // namespace

const FAT_OPS* fat_ops(int type) {
    return type == 12 ? &kFat12 : type == 16 ? &kFat16 : type == 32 ? &kFat32 : nullptr;
}
