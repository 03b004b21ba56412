// CRC-32 (reflected, polynomial EDB88320), the check of a GPT's headers and
// arrays and of an undo file's header and records. Pure: bytes in, sum out.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of n bytes at p (0 for none).
uint32_t crc32_sum(const uint8_t* p, size_t n);
// The CRC-32 of bytes read in pieces: crc is the sum of the pieces before
// (0 for the first), the answer the sum with these n bytes after them.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n);
