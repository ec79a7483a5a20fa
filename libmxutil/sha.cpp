/*
 * Computes SHA-1, SHA-224 and SHA-256 over input that arrives in pieces. mx_sha_init picks the
 * starting state and the transform, mx_sha_update feeds that transform whole 64-byte blocks and
 * keeps the remainder in buffer, and mx_sha_final pads through mx_sha_update before writing the
 * state out big-endian. Init must come first, because it sets the function pointer that update
 * calls, and again before a context is reused, since final leaves the padded state behind.
 */
#include "libmxutil/sha.h"

#include <utility>

#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

struct MXSHA {
    int digest_words;    // 5, 7 or 8
    // count & 63 doubles as the number of bytes waiting in buffer, so no separate fill level is
    // kept.
    uint64_t count;      // bytes hashed so far
    uint32_t state[8];
    uint8_t buffer[64];
    void (*transform)(uint32_t *state, const uint8_t *p, size_t nblocks);
};

namespace {

using mxpriv::load_be32;
using mxpriv::rotl32;
using mxpriv::rotr32;

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Square roots of the first 8 primes (SHA-256) and second 32 bits of those
// of the 9th to 16th primes (SHA-224).
constexpr uint32_t kH256[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
    0x1f83d9ab, 0x5be0cd19,
};
constexpr uint32_t kH224[8] = {
    0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511,
    0x64f98fa7, 0xbefa4fa4,
};

// Message schedule kept as a 16-word ring, expanded on the fly.
template <int T>
inline uint32_t sched256(uint32_t *w)
{
    // From step 16 on, the slot still holds word T - 16, so adding in place completes the
    // recurrence. T must therefore run upward without gaps: at T = 16, slot 0 combines words 0, 1,
    // 9 and 14.
    if constexpr (T >= 16) {
        uint32_t a = w[(T - 15) & 15], b = w[(T - 2) & 15];
        uint32_t s0 = rotr32(a, 7) ^ rotr32(a, 18) ^ (a >> 3);
        uint32_t s1 = rotr32(b, 17) ^ rotr32(b, 19) ^ (b >> 10);
        w[T & 15] += s0 + w[(T - 7) & 15] + s1;
    }
    return w[T & 15];
}

template <int T>
inline void step256(uint32_t *v, uint32_t *w)
{
    // Roles rotate through v so no registers are copied between steps.
    const uint32_t a = v[(0 - T) & 7], b = v[(1 - T) & 7], c = v[(2 - T) & 7];
    // d and h are references because they are the only two values a step changes. At T = 1 the
    // slot written as h, v[7], is read as a, and the old d, v[3], is read as e.
    uint32_t &d = v[(3 - T) & 7];
    const uint32_t e = v[(4 - T) & 7], f = v[(5 - T) & 7], g = v[(6 - T) & 7];
    uint32_t &h = v[(7 - T) & 7];
    uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) + kK256[T] +
                  sched256<T>(w);
    uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

template <size_t... T>
inline void rounds256(uint32_t *v, uint32_t *w, std::index_sequence<T...>)
{
    (step256<T>(v, w), ...);
}

void transform256(uint32_t *state, const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        uint32_t v[8];
        for (int i = 0; i < 8; i++)
            v[i] = state[i];
        // 64 is a multiple of 8, so the roles end in the slots they started from and v[i] lines up
        // with state[i] again.
        rounds256(v, w, std::make_index_sequence<64>());
        for (int i = 0; i < 8; i++)
            state[i] += v[i];
    }
}

template <int T>
inline void step1(uint32_t *v, uint32_t *w)
{
    if constexpr (T >= 16)
        w[T & 15] = rotl32(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15], 1);
    // Adding 500, a multiple of 5 larger than the last T of 79, keeps the left side of % from
    // going negative without changing the slot.
    const uint32_t a = v[(0 - T + 500) % 5];
    uint32_t &b = v[(1 - T + 500) % 5];
    const uint32_t c = v[(2 - T + 500) % 5], d = v[(3 - T + 500) % 5];
    uint32_t &e = v[(4 - T + 500) % 5];
    uint32_t f;
    uint32_t k;
    if constexpr (T < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
    } else if constexpr (T < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
    } else if constexpr (T < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
    } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
    }
    // f was computed from b before the rotation below; the rotated b becomes c in the next step,
    // and this e becomes a.
    e += rotl32(a, 5) + f + k + w[T & 15];
    b = rotl32(b, 30);
}

template <size_t... T>
inline void rounds1(uint32_t *v, uint32_t *w, std::index_sequence<T...>)
{
    (step1<T>(v, w), ...);
}

void transform1(uint32_t *state, const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        uint32_t v[5];
        for (int i = 0; i < 5; i++)
            v[i] = state[i];
        rounds1(v, w, std::make_index_sequence<80>());
        for (int i = 0; i < 5; i++)
            state[i] += v[i];
    }
}

}  // namespace

extern "C" {

const int mx_sha_size = sizeof(MXSHA);

MXSHA *mx_sha_alloc(void) { return static_cast<MXSHA *>(mx_mallocz(sizeof(MXSHA))); }

int mx_sha_init(MXSHA *ctx, int bits)
{
    static constexpr uint32_t kH1[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    const uint32_t *h;
    switch (bits) {
    case 160:
        h = kH1;
        ctx->transform = transform1;
        break;
    case 224:
        h = kH224;
        ctx->transform = transform256;
        break;
    case 256:
        h = kH256;
        ctx->transform = transform256;
        break;
    default:
        // Nothing in ctx has been changed on this path.
        return MXERROR(EINVAL);
    }
    ctx->digest_words = bits / 32;
    // SHA-224 works on all 8 words and drops the last one only on output, so digest_words would be
    // the wrong bound here.
    for (int i = 0; i < (bits == 160 ? 5 : 8); i++)
        ctx->state[i] = h[i];
    ctx->count = 0;
    return 0;
}

void mx_sha_update(MXSHA *ctx, const uint8_t *data, size_t len)
{
    if (!len)
        return;
    size_t used = ctx->count & 63;
    ctx->count += len;
    if (used) {
        size_t n = 64 - used < len ? 64 - used : len;
        std::memcpy(ctx->buffer + used, data, n);
        data += n;
        len -= n;
        if (used + n < 64)
            return;
        // With 60 bytes waiting and 10 arriving, 4 complete this block and the other 6 go to the
        // start of buffer below.
        ctx->transform(ctx->state, ctx->buffer, 1);
    }
    ctx->transform(ctx->state, data, len / 64);
    data += len & ~size_t(63);
    if (len & 63)
        std::memcpy(ctx->buffer, data, len & 63);
}

void mx_sha_final(MXSHA *ctx, uint8_t *digest)
{
    // Taken before padding, because mx_sha_update adds the pad bytes to count.
    uint64_t bits = ctx->count << 3;
    static const uint8_t pad[64] = {0x80};
    size_t used = ctx->count & 63;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With used at 55 one byte is enough; at
    // 56 the length no longer fits, so all 64 pad bytes go in and another block follows.
    mx_sha_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    uint8_t tail[8];
    mxpriv::store_be64(tail, bits);
    mx_sha_update(ctx, tail, 8);
    for (int i = 0; i < ctx->digest_words; i++)
        mxpriv::store_be32(digest + 4 * i, ctx->state[i]);
}

}  // extern "C"
