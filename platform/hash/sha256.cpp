/*
 * Computes SHA-256 incrementally: sha256_init sets the starting state, sha256_update takes the
 * bytes in pieces of whatever size, and sha256_hex or sha256_digest pads and yields the result.
 * Whole blocks are compressed straight from the caller's memory; a remainder waits in the context
 * until later bytes fill the block. Blocks picks the SHA instructions or the portable code, which
 * share the same state layout between blocks. Finishing changes the context, so it needs
 * sha256_init before another use.
 */
#include "platform/hash/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
constexpr uint32_t Rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

void Compress(std::array<uint32_t, 8>& h, const uint8_t* p) {
    uint32_t w[64];
    for (size_t i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    // Each word needs the ones 16, 15, 7 and 2 places back, so they are made in rising order.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from k down to a so that each variable is read before it is overwritten;
        // e must take d before d takes c.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

#if defined(__x86_64__)
// The same compression with the processor's SHA instructions, over whole
// blocks. state holds a to h.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressSha(std::array<uint32_t, 8>& h, const uint8_t* p,
                                                             size_t blocks) {
    // Reverses the bytes within each 32-bit lane, as the message words are big-endian.
    const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data()));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; blocks > 0; --blocks, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        // A ring of the last 16 schedule words, four to a vector: slot i & 3 holds the words of 16
        // places back until it is overwritten.
        __m128i w[4];
        for (size_t i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), kSwap);
            } else {
                // The four words 7 places back straddle two vectors: for words 16 to 19 they are 9
                // to 12, taken from 8 to 11 and 12 to 15.
                __m128i back7 = _mm_alignr_epi8(w[(i - 1) & 3], w[(i - 2) & 3], 4);
                __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(w[i & 3], w[(i - 3) & 3]), back7);
                w[i & 3] = _mm_sha256msg2_epu32(x, w[(i - 1) & 3]);
            }
            __m128i msg = _mm_add_epi32(w[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
            // Each call does two rounds with the low two words of msg and returns the new ABEF;
            // the old ABEF then serves as CDGH. The second call, given the upper two words, puts
            // both names right again.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

bool HasShaInstructions() {
    unsigned a, b, c, d;
    // CompressSha also uses SSSE3 and SSE4.1 instructions, so the SHA bit alone is not enough.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}
#endif

bool g_portable = false;

// Whole blocks, by the fastest way this processor has.
void Blocks(std::array<uint32_t, 8>& h, const uint8_t* p, size_t blocks) {
#if defined(__x86_64__)
    // The processor is asked once, on the first call; g_portable is read on every call, so the
    // switch also works later.
    static const bool sha = HasShaInstructions();
    if (sha && !g_portable) {
        CompressSha(h, p, blocks);
        return;
    }
#endif
    for (; blocks > 0; --blocks, p += 64) Compress(h, p);
}

}  // namespace

void sha256_portable(bool on) { g_portable = on; }

void sha256_init(SHA256_CTX* c) {
    c->h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    c->length = 0;
    // No byte of block is read before it is written, so it need not be cleared.
    c->used = 0;
}

void sha256_update(SHA256_CTX* c, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    c->length += len;
    // Only with nothing waiting may blocks bypass the buffer, or bytes would be hashed out of
    // order.
    if (c->used == 0 && len >= 64) {
        Blocks(c->h, p, len / 64);
        p += len / 64 * 64;
        len %= 64;
    }
    // With 60 bytes waiting and 200 given, 4 complete the block, 192 go directly as three blocks
    // and 4 are left waiting. used is thus below 64 on return.
    while (len > 0) {
        size_t take = std::min(len, c->block.size() - c->used);
        std::memcpy(c->block.data() + c->used, p, take);
        c->used += take;
        p += take;
        len -= take;
        if (c->used == c->block.size()) {
            Blocks(c->h, c->block.data(), 1);
            c->used = 0;
            if (len >= 64) {
                Blocks(c->h, p, len / 64);
                p += len / 64 * 64;
                len %= 64;
            }
        }
    }
}

std::string sha256_hex(SHA256_CTX* c) {
    // Taken before the padding, which sha256_update adds to length as well.
    uint64_t bits = c->length * 8;
    uint8_t pad[72] = {0x80};
    // Pads to 8 bytes short of a block end, into a second block if the length no longer fits: 3
    // waiting bytes take 53, and 56 take 64, which with the length fills all 72 bytes of pad.
    size_t padLen = (c->used < 56 ? 56 : 120) - c->used;
    for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha256_update(c, pad, padLen + 8);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t v : c->h)
        for (int s = 28; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
    return out;
}

void sha256_digest(SHA256_CTX* c, uint8_t out[32]) {
    // Called for its padding, which leaves the final words in c->h; the text is dropped.
    sha256_hex(c);
    for (size_t i = 0; i < 8; ++i)
        for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(c->h[i] >> (24 - 8 * b));
}
