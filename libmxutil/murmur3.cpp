/*
 * Computes a 128-bit MurmurHash3 digest over input that may arrive in pieces. The update function
 * feeds whole 16-byte blocks into two running 64-bit halves and keeps the 0 to 15 bytes left over
 * in the context for the next call. The final step mixes that remainder and the total length into
 * copies of the halves, so the context itself is left unchanged. An init call starts each message
 * by setting the seed and dropping any remainder.
 */
#include "libmxutil/murmur3.h"

#include "libmxutil/bytes_internal.h"
#include "libmxutil/mem.h"

struct MXMurMur3 {
    uint64_t h1, h2;
    uint64_t len;
    uint8_t tail[16];
    int tail_len;
};

namespace {

using mxpriv::load_le64;
using mxpriv::rotl64;

constexpr uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr uint64_t kC2 = 0x4cf5ad432745937fULL;

inline uint64_t mix_k1(uint64_t k) { return rotl64(k * kC1, 31) * kC2; }
inline uint64_t mix_k2(uint64_t k) { return rotl64(k * kC2, 33) * kC1; }

inline void body(MXMurMur3 *c, const uint8_t *p)
{
    uint64_t k1 = load_le64(p), k2 = load_le64(p + 8);
    c->h1 ^= mix_k1(k1);
    c->h1 = rotl64(c->h1, 27) + c->h2;
    c->h1 = c->h1 * 5 + 0x52dce729;
    c->h2 ^= mix_k2(k2);
    c->h2 = rotl64(c->h2, 31) + c->h1;
    c->h2 = c->h2 * 5 + 0x38495ab5;
}

inline uint64_t fmix(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

extern "C" {

MXMurMur3 *mx_murmur3_alloc(void) { return static_cast<MXMurMur3 *>(mx_mallocz(sizeof(MXMurMur3))); }

void mx_murmur3_init_seeded(MXMurMur3 *ctx, uint64_t seed)
{
    ctx->h1 = ctx->h2 = seed;
    ctx->len = 0;
    ctx->tail_len = 0;
}

void mx_murmur3_init(MXMurMur3 *ctx) { mx_murmur3_init_seeded(ctx, 0x725acc55daddca55ULL); }

void mx_murmur3_update(MXMurMur3 *ctx, const uint8_t *src, size_t len)
{
    if (!len)
        return;
    ctx->len += len;
    // An unfinished block has to be filled before new input is hashed directly. After 20 bytes the
    // tail holds 4; 15 more fill it with 12, one block is hashed and 3 bytes remain.
    if (ctx->tail_len) {
        size_t room = 16 - (size_t)ctx->tail_len;
        size_t n = room < len ? room : len;
        std::memcpy(ctx->tail + ctx->tail_len, src, n);
        ctx->tail_len += (int)n;
        src += n;
        len -= n;
        if (ctx->tail_len < 16)
            return;
        body(ctx, ctx->tail);
        ctx->tail_len = 0;
    }
    for (; len >= 16; len -= 16, src += 16)
        body(ctx, src);
    std::memcpy(ctx->tail, src, len);
    ctx->tail_len = (int)len;
}

void mx_murmur3_final(MXMurMur3 *ctx, uint8_t dst[16])
{
    uint64_t h1 = ctx->h1, h2 = ctx->h2;
    if (ctx->tail_len) {
        uint8_t t[16] = {0};
        std::memcpy(t, ctx->tail, ctx->tail_len);
        uint64_t k1 = load_le64(t), k2 = load_le64(t + 8);
        // With 8 tail bytes or fewer k2 is 0 and so is mix_k2(0), so skipping the step gives the
        // same digest.
        if (ctx->tail_len > 8)
            h2 ^= mix_k2(k2);
        h1 ^= mix_k1(k1);
    }
    h1 ^= ctx->len;
    h2 ^= ctx->len;
    h1 += h2;
    h2 += h1;
    h1 = fmix(h1);
    h2 = fmix(h2);
    h1 += h2;
    h2 += h1;
    mxpriv::store_le64(dst, h1);
    mxpriv::store_le64(dst + 8, h2);
}

}  // extern "C"
