#include "platform/hash/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> CrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrc = CrcTable();
static_assert(kCrc[1] == 0x77073096u && kCrc[255] == 0x2D02EF8Du, "the CRC-32 table");

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = kCrc[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t crc32_sum(const uint8_t* p, size_t n) { return crc32_update(0, p, n); }
