/*
 * Computes RIPEMD digests of 128, 160, 256 or 320 bits over data supplied in pieces of any length.
 * Initialisation selects a compression function and the starting state; updates pass it 64-byte
 * blocks, straight from the input where possible and through a buffer otherwise; finishing pads
 * the message and writes out the state. Each compression runs two parallel lines over the same
 * sixteen message words. The narrow variants merge the lines into one chain after every block,
 * while the wide ones carry both on in separate halves of the state.
 */
#include "libmxutil/ripemd.h"

#include <utility>

#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

struct MXRIPEMD {
    int digest_words;    // 4, 5, 8 or 10
    uint64_t count;      // bytes hashed so far
    // The 128 and 160 variants use the first four or five words; 256 and 320 keep the left line in
    // the first half and the right line in the second.
    uint32_t state[10];
    // Holds the count & 63 bytes not yet compressed; a block is compressed as soon as it fills.
    uint8_t buffer[64];
    void (*transform)(uint32_t *state, const uint8_t *p);
};

namespace {

using mxpriv::load_le32;
using mxpriv::rotl32;

// Message word selection and rotation amounts of the left and right lines.
constexpr uint8_t kR[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
    3, 10, 14, 4, 9,  15, 8,  1,  2, 7, 0,  6,  13, 11, 5,  12,
    1, 9, 11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
    4, 0, 5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13,
};
constexpr uint8_t kRp[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
    6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
    15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
    8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
    12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11,
};
constexpr uint8_t kS[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
    9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6,
};
constexpr uint8_t kSp[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
    9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
    15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
    8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11,
};
constexpr uint32_t kK[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t kKp5[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};
// The four-round variants need their own list because the right line's last round uses zero, which
// comes one round later in the five-round list.
constexpr uint32_t kKp4[4] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x00000000};

// J = 1 and J = 3 are bitwise selections: J = 1 takes y where x has a 1 and z elsewhere; J = 3
// takes x where z has a 1 and y elsewhere.
template <int J>
constexpr uint32_t f(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (J == 0)
        return x ^ y ^ z;
    else if constexpr (J == 1)
        return z ^ (x & (y ^ z));
    else if constexpr (J == 2)
        return (x | ~y) ^ z;
    else if constexpr (J == 3)
        return y ^ (z & (x ^ y));
    else
        return x ^ (y | ~z);
}

// One round of 16 steps on a four-word line (RIPEMD-128/256).
template <int F>
inline void round4(uint32_t *v, const uint32_t *x, const uint8_t *r, const uint8_t *s, uint32_t k)
{
    // Every step moves each word up one slot, so after 16 steps all are back in the slots they
    // began in, and lines4 can exchange words 0 to 3 by plain index.
    for (int i = 0; i < 16; i++) {
        uint32_t t = rotl32(v[0] + f<F>(v[1], v[2], v[3]) + x[r[i]] + k, s[i]);
        v[0] = v[3];
        v[3] = v[2];
        v[2] = v[1];
        v[1] = t;
    }
}

// One round of 16 steps on a five-word line (RIPEMD-160/320).
template <int F>
inline void round5(uint32_t *v, const uint32_t *x, const uint8_t *r, const uint8_t *s, uint32_t k)
{
    for (int i = 0; i < 16; i++) {
        uint32_t t = rotl32(v[0] + f<F>(v[1], v[2], v[3]) + x[r[i]] + k, s[i]) + v[4];
        v[0] = v[4];
        v[4] = v[3];
        v[3] = rotl32(v[2], 10);
        v[2] = v[1];
        v[1] = t;
    }
}

// Runs both lines; Wide selects the 256/320 variants, whose lines exchange
// one register after each round and are kept apart to the end.
template <bool Wide>
void lines4(uint32_t *l, uint32_t *rr, const uint32_t *x)
{
    // The left line takes the functions in ascending order and the right line in descending order.
    // Each round advances 16 table entries, so four rounds stop at entry 64 of 80.
    round4<0>(l, x, kR, kS, kK[0]);
    round4<3>(rr, x, kRp, kSp, kKp4[0]);
    if (Wide)
        std::swap(l[0], rr[0]);
    round4<1>(l, x, kR + 16, kS + 16, kK[1]);
    round4<2>(rr, x, kRp + 16, kSp + 16, kKp4[1]);
    if (Wide)
        std::swap(l[1], rr[1]);
    round4<2>(l, x, kR + 32, kS + 32, kK[2]);
    round4<1>(rr, x, kRp + 32, kSp + 32, kKp4[2]);
    if (Wide)
        std::swap(l[2], rr[2]);
    round4<3>(l, x, kR + 48, kS + 48, kK[3]);
    round4<0>(rr, x, kRp + 48, kSp + 48, kKp4[3]);
    if (Wide)
        std::swap(l[3], rr[3]);
}

template <bool Wide>
void lines5(uint32_t *l, uint32_t *rr, const uint32_t *x)
{
    round5<0>(l, x, kR, kS, kK[0]);
    round5<4>(rr, x, kRp, kSp, kKp5[0]);
    // Sixteen steps move a five-word line on by one slot. The word that began in slot 0 is now in
    // slot 1; after 32 steps the one from slot 1 is in slot 3. The indices 1, 3, 0, 2, 4 thus
    // exchange starting positions 0 to 4 in turn.
    if (Wide)
        std::swap(l[1], rr[1]);
    round5<1>(l, x, kR + 16, kS + 16, kK[1]);
    round5<3>(rr, x, kRp + 16, kSp + 16, kKp5[1]);
    if (Wide)
        std::swap(l[3], rr[3]);
    round5<2>(l, x, kR + 32, kS + 32, kK[2]);
    round5<2>(rr, x, kRp + 32, kSp + 32, kKp5[2]);
    if (Wide)
        std::swap(l[0], rr[0]);
    round5<3>(l, x, kR + 48, kS + 48, kK[3]);
    round5<1>(rr, x, kRp + 48, kSp + 48, kKp5[3]);
    if (Wide)
        std::swap(l[2], rr[2]);
    round5<4>(l, x, kR + 64, kS + 64, kK[4]);
    round5<0>(rr, x, kRp + 64, kSp + 64, kKp5[4]);
    if (Wide)
        std::swap(l[4], rr[4]);
}

void load_block(uint32_t *x, const uint8_t *p)
{
    for (int i = 0; i < 16; i++)
        x[i] = load_le32(p + 4 * i);
}

void transform128(uint32_t *h, const uint8_t *p)
{
    uint32_t x[16];
    load_block(x, p);
    uint32_t l[4] = {h[0], h[1], h[2], h[3]}, r[4] = {h[0], h[1], h[2], h[3]};
    lines4<false>(l, r, x);
    // Each new word sums an old state word with one word from each line, taken at staggered
    // positions. The new h[0] waits in t because the old one is still needed for h[3].
    uint32_t t = h[1] + l[2] + r[3];
    h[1] = h[2] + l[3] + r[0];
    h[2] = h[3] + l[0] + r[1];
    h[3] = h[0] + l[1] + r[2];
    h[0] = t;
}

void transform160(uint32_t *h, const uint8_t *p)
{
    uint32_t x[16];
    load_block(x, p);
    uint32_t l[5] = {h[0], h[1], h[2], h[3], h[4]}, r[5] = {h[0], h[1], h[2], h[3], h[4]};
    lines5<false>(l, r, x);
    uint32_t t = h[1] + l[2] + r[3];
    h[1] = h[2] + l[3] + r[4];
    h[2] = h[3] + l[4] + r[0];
    h[3] = h[4] + l[0] + r[1];
    h[4] = h[0] + l[1] + r[2];
    h[0] = t;
}

void transform256(uint32_t *h, const uint8_t *p)
{
    uint32_t x[16];
    load_block(x, p);
    uint32_t l[4] = {h[0], h[1], h[2], h[3]}, r[4] = {h[4], h[5], h[6], h[7]};
    lines4<true>(l, r, x);
    // No sum crosses the halves here; the lines influence each other only through the swaps
    // between rounds.
    for (int i = 0; i < 4; i++) {
        h[i] += l[i];
        h[4 + i] += r[i];
    }
}

void transform320(uint32_t *h, const uint8_t *p)
{
    uint32_t x[16];
    load_block(x, p);
    uint32_t l[5] = {h[0], h[1], h[2], h[3], h[4]}, r[5] = {h[5], h[6], h[7], h[8], h[9]};
    lines5<true>(l, r, x);
    for (int i = 0; i < 5; i++) {
        h[i] += l[i];
        h[5 + i] += r[i];
    }
}

}  // namespace

extern "C" {

const int mx_ripemd_size = sizeof(MXRIPEMD);

// The zeroed context has no transform yet, so mx_ripemd_init must succeed before data is added.
MXRIPEMD *mx_ripemd_alloc(void) { return static_cast<MXRIPEMD *>(mx_mallocz(sizeof(MXRIPEMD))); }

int mx_ripemd_init(MXRIPEMD *ctx, int bits)
{
    static constexpr uint32_t kIV[10] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0,
                                         0x76543210, 0xfedcba98, 0x89abcdef, 0x01234567, 0x3c2d1e0f};
    switch (bits) {
    case 128: ctx->transform = transform128; break;
    case 160: ctx->transform = transform160; break;
    case 256: ctx->transform = transform256; break;
    case 320: ctx->transform = transform320; break;
    // An unsupported size returns before any field is written, leaving the context as it was.
    default: return MXERROR(EINVAL);
    }
    ctx->digest_words = bits / 32;
    for (int i = 0; i < 10; i++)
        ctx->state[i] = kIV[i];
    if (bits == 256) {
        // The second line of RIPEMD-256 starts from the last four words.
        for (int i = 0; i < 4; i++)
            ctx->state[4 + i] = kIV[5 + i];
    }
    ctx->count = 0;
    return 0;
}

void mx_ripemd_update(MXRIPEMD *ctx, const uint8_t *data, size_t len)
{
    if (!len)
        return;
    // Must be read before count advances, since it is the fill level left by earlier calls.
    size_t used = ctx->count & 63;
    ctx->count += len;
    if (used) {
        // With 60 bytes waiting and 10 arriving, n is 4: the block is completed and compressed,
        // and the other 6 bytes end up at the start of the buffer.
        size_t n = 64 - used < len ? 64 - used : len;
        std::memcpy(ctx->buffer + used, data, n);
        data += n;
        len -= n;
        if (used + n < 64)
            return;
        ctx->transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; len -= 64, data += 64)
        ctx->transform(ctx->state, data);
    if (len)
        std::memcpy(ctx->buffer, data, len);
}

void mx_ripemd_final(MXRIPEMD *ctx, uint8_t *digest)
{
    // Taken before padding, because the updates below also advance count. The length is kept
    // modulo 2^64 bits.
    uint64_t bits = ctx->count << 3;
    static const uint8_t pad[64] = {0x80};
    size_t used = ctx->count & 63;
    // Pads to 56 bytes into a block, leaving 8 for the length. With 3 bytes waiting this adds 53;
    // with 60 it adds 60, running into a further block. At least one byte is always added, and at
    // most 64, the size of pad.
    mx_ripemd_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    uint8_t tail[8];
    mxpriv::store_le64(tail, bits);
    // These 8 bytes complete the block, so this call runs the last compression.
    mx_ripemd_update(ctx, tail, 8);
    // Writes bits / 8 bytes, for example 20 for the 160-bit variant, so digest must have that much
    // room. The state is not reset; another message needs a new mx_ripemd_init.
    for (int i = 0; i < ctx->digest_words; i++)
        mxpriv::store_le32(digest + 4 * i, ctx->state[i]);
}

}  // extern "C"
