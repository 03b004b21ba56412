// Little-endian fields of on-disk records, read and written byte by byte
// (so on any host, at any alignment).
#pragma once

#include <cstdint>

namespace diskbytes {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
inline void PutLe16(uint8_t* p, uint32_t x) {
    p[0] = static_cast<uint8_t>(x);
    p[1] = static_cast<uint8_t>(x >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t x) {
    PutLe16(p, x);
    PutLe16(p + 2, x >> 16);
}
inline void PutLe64(uint8_t* p, uint64_t x) {
    PutLe32(p, static_cast<uint32_t>(x));
    PutLe32(p + 4, static_cast<uint32_t>(x >> 32));
}

}  // namespace diskbytes
