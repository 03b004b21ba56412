// SHA-256 (FIPS 180-4), for the report's record of a file before and after
// a change. Pure: bytes in, digest out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct SHA256_CTX {
    std::array<uint32_t, 8> h;
    std::array<uint8_t, 64> block;
    uint64_t length;  // bytes hashed so far
    size_t used;      // bytes waiting in block
};

void sha256_init(SHA256_CTX* c);
void sha256_update(SHA256_CTX* c, const void* data, size_t len);
// Whether the portable compression is used even where the processor has
// SHA instructions (the two must agree: for the tests).
void sha256_portable(bool on);
// The digest of everything given, as 64 lower-case hex digits; c is spent.
std::string sha256_hex(SHA256_CTX* c);
// The digest of everything given, as its 32 bytes in out; c is spent.
void sha256_digest(SHA256_CTX* c, uint8_t out[32]);
