/*
 * Computes MD5 digests incrementally. The context carries four chaining words, a byte count and
 * one partial block; the low six bits of the count say how full that block is. Updates feed
 * complete blocks to the compression function, and finishing sends the padding and the bit length
 * through the same update path. A context must be initialised before its first update.
 */
#include "libmxutil/md5.h"

#include <utility>

#include "libmxutil/bytes_internal.h"
#include "libmxutil/mem.h"

struct MXMD5 {
    uint64_t len;        // bytes hashed so far
    uint32_t abcd[4];
    uint8_t block[64];   // pending partial block
};

namespace {

using mxpriv::load_le32;
using mxpriv::rotl32;

// floor(|sin(i + 1)| * 2^32), RFC 1321 section 3.4.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One of the 64 steps, with round, message index and shift fixed at compile time. The four words
// are not moved between steps; the indices rotate instead, so step 0 writes v[0], step 1 v[3],
// step 2 v[2]. For I = 17, r is 1 and g is 86 % 16 = 6.
template <int I>
inline void step(uint32_t *v, const uint32_t *x)
{
    constexpr int r = I / 16;
    constexpr int g = r == 0 ? I : r == 1 ? (5 * I + 1) % 16 : r == 2 ? (3 * I + 5) % 16 : (7 * I) % 16;
    uint32_t &a = v[(0 - I) & 3];
    const uint32_t b = v[(1 - I) & 3], c = v[(2 - I) & 3], d = v[(3 - I) & 3];
    uint32_t f;
    if constexpr (r == 0)
        f = d ^ (b & (c ^ d));
    else if constexpr (r == 1)
        f = c ^ (d & (b ^ c));
    else if constexpr (r == 2)
        f = b ^ c ^ d;
    else
        f = c ^ (b | ~d);
    a = b + rotl32(a + f + x[g] + kT[I], kShift[r][I & 3]);
}

template <size_t... I>
inline void rounds(uint32_t *v, const uint32_t *x, std::index_sequence<I...>)
{
    (step<I>(v, x), ...);
}

void transform(uint32_t *abcd, const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++)
            x[i] = load_le32(p + 4 * i);
        // The steps work on a copy because the old chaining values are added back afterwards.
        uint32_t v[4] = {abcd[0], abcd[1], abcd[2], abcd[3]};
        rounds(v, x, std::make_index_sequence<64>());
        for (int i = 0; i < 4; i++)
            abcd[i] += v[i];
    }
}

}  // namespace

extern "C" {

const int mx_md5_size = sizeof(MXMD5);

// Zeroed memory is not a valid start state; mx_md5_init must still load the chaining words.
MXMD5 *mx_md5_alloc(void) { return static_cast<MXMD5 *>(mx_mallocz(sizeof(MXMD5))); }

void mx_md5_init(MXMD5 *ctx)
{
    ctx->len = 0;
    ctx->abcd[0] = 0x67452301;
    ctx->abcd[1] = 0xefcdab89;
    ctx->abcd[2] = 0x98badcfe;
    ctx->abcd[3] = 0x10325476;
}

void mx_md5_update(MXMD5 *ctx, const uint8_t *src, size_t len)
{
    if (!len)
        return;
    size_t used = ctx->len & 63;
    ctx->len += len;
    if (used) {
        size_t n = 64 - used < len ? 64 - used : len;
        std::memcpy(ctx->block + used, src, n);
        src += n;
        len -= n;
        if (used + n < 64)
            return;
        transform(ctx->abcd, ctx->block, 1);
    }
    // Whole blocks are hashed straight from src; with under 64 bytes left this passes zero blocks
    // and does nothing.
    transform(ctx->abcd, src, len / 64);
    src += len & ~size_t(63);
    std::memcpy(ctx->block, src, len & 63);
}

void mx_md5_final(MXMD5 *ctx, uint8_t *dst)
{
    // Saved first, because the padding passed to mx_md5_update also advances len.
    uint64_t bits = ctx->len << 3;
    static const uint8_t pad[64] = {0x80};
    size_t used = ctx->len & 63;
    // Pads to 56 modulo 64, leaving 8 bytes for the length: used = 55 adds 1 byte, used = 56 adds
    // 64.
    mx_md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    uint8_t tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = uint8_t(bits >> (8 * i));
    mx_md5_update(ctx, tail, 8);
    for (int i = 0; i < 4; i++)
        mxpriv::store_le32(dst + 4 * i, ctx->abcd[i]);
}

void mx_md5_sum(uint8_t *dst, const uint8_t *src, size_t len)
{
    MXMD5 ctx;
    mx_md5_init(&ctx);
    mx_md5_update(&ctx, src, len);
    mx_md5_final(&ctx, dst);
}

}  // extern "C"
