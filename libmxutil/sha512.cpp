/*
 * Computes SHA-384, SHA-512, SHA-512/224 and SHA-512/256 over input that arrives in pieces. The
 * four variants share one transform and differ only in the starting state chosen by mx_sha512_init
 * and in how many bytes mx_sha512_final copies out. Update compresses whole 128-byte blocks and
 * keeps the remainder in buffer; final sends its padding and length through update, which changes
 * count and state, so a context needs a new init before it hashes another message.
 */
#include "libmxutil/sha512.h"

#include <utility>

#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

struct MXSHA512 {
    int digest_bytes;    // 28, 32, 48 or 64
    // count & 127 is also the number of valid bytes in buffer; the bytes beyond that are stale and
    // are not read.
    uint64_t count;      // bytes hashed so far
    uint64_t state[8];
    uint8_t buffer[128];
};

namespace {

using mxpriv::load_be64;
using mxpriv::rotr64;

// First 64 bits of the fractional parts of the cube roots of the first 80 primes.
constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
    0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
    0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL,
    0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
    0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL,
    0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL,
    0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
    0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL,
    0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
    0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL,
    0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
    0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL,
    0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
    0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
    0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL,
    0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
    0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Square roots of the first 8 primes (SHA-512), of the 9th to 16th (SHA-384);
// the SHA-512/t values come from the IV generation function of FIPS 180-4 5.3.6.
constexpr uint64_t kH512[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};
constexpr uint64_t kH384[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
    0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
    0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
};
// Because of its own starting state, SHA-512/224 is not simply a shortened SHA-512 digest of the
// same input; the same holds for SHA-512/256 below.
constexpr uint64_t kH512_224[8] = {
    0x8c3d37c819544da2ULL, 0x73e1996689dcd4d6ULL, 0x1dfab7ae32ff9c82ULL,
    0x679dd514582f9fcfULL, 0x0f6d2b697bd44da8ULL, 0x77e36f7304c48942ULL,
    0x3f9d85a86a1d36c8ULL, 0x1112e6ad91d692a1ULL,
};
constexpr uint64_t kH512_256[8] = {
    0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL,
    0x963877195940eabdULL, 0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL,
    0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL,
};

// Returns schedule word T from a 16-word ring. A slot is overwritten once its old value, word T -
// 16, has been added in, so steps must run in ascending order: T = 79 updates slot 15 from words
// 63, 64, 72 and 77.
template <int T>
inline uint64_t sched(uint64_t *w)
{
    if constexpr (T >= 16) {
        uint64_t a = w[(T - 15) & 15], b = w[(T - 2) & 15];
        uint64_t s0 = rotr64(a, 1) ^ rotr64(a, 8) ^ (a >> 7);
        uint64_t s1 = rotr64(b, 19) ^ rotr64(b, 61) ^ (b >> 6);
        w[T & 15] += s0 + w[(T - 7) & 15] + s1;
    }
    return w[T & 15];
}

template <int T>
inline void step(uint64_t *v, uint64_t *w)
{
    // The slot for each role moves down by one per step in place of shifting eight variables: a is
    // v[0] at T = 0 and v[7] at T = 1, the slot that the previous step wrote as h.
    const uint64_t a = v[(0 - T) & 7], b = v[(1 - T) & 7], c = v[(2 - T) & 7];
    uint64_t &d = v[(3 - T) & 7];
    const uint64_t e = v[(4 - T) & 7], f = v[(5 - T) & 7], g = v[(6 - T) & 7];
    uint64_t &h = v[(7 - T) & 7];
    // h is read here and overwritten last, so t1 has to be complete first. The term g ^ (e & (f ^
    // g)) takes bits of f where e is 1 and bits of g where it is 0.
    uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) + kK[T] +
                  sched<T>(w);
    uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

template <size_t... T>
inline void rounds(uint64_t *v, uint64_t *w, std::index_sequence<T...>)
{
    (step<T>(v, w), ...);
}

void transform(uint64_t *state, const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_be64(p + 8 * i);
        uint64_t v[8];
        for (int i = 0; i < 8; i++)
            v[i] = state[i];
        // 80 steps are ten full turns of the eight roles, so v[i] matches state[i] again for the
        // addition below.
        rounds(v, w, std::make_index_sequence<80>());
        for (int i = 0; i < 8; i++)
            state[i] += v[i];
    }
}

}  // namespace

extern "C" {

const int mx_sha512_size = sizeof(MXSHA512);

MXSHA512 *mx_sha512_alloc(void) { return static_cast<MXSHA512 *>(mx_mallocz(sizeof(MXSHA512))); }

int mx_sha512_init(MXSHA512 *ctx, int bits)
{
    const uint64_t *h;
    switch (bits) {
    case 224: h = kH512_224; break;
    case 256: h = kH512_256; break;
    case 384: h = kH384; break;
    case 512: h = kH512; break;
    // An unsupported size returns before ctx is modified.
    default: return MXERROR(EINVAL);
    }
    ctx->digest_bytes = bits / 8;
    for (int i = 0; i < 8; i++)
        ctx->state[i] = h[i];
    ctx->count = 0;
    return 0;
}

void mx_sha512_update(MXSHA512 *ctx, const uint8_t *data, size_t len)
{
    // An empty update returns before data is used, so data may be null then.
    if (!len)
        return;
    size_t used = ctx->count & 127;
    ctx->count += len;
    if (used) {
        size_t n = 128 - used < len ? 128 - used : len;
        std::memcpy(ctx->buffer + used, data, n);
        data += n;
        len -= n;
        if (used + n < 128)
            return;
        // With 120 bytes waiting and 300 arriving, 8 fill this block, two more blocks are hashed
        // directly from data, and the last 36 bytes are buffered.
        transform(ctx->state, ctx->buffer, 1);
    }
    transform(ctx->state, data, len / 128);
    data += len & ~size_t(127);
    if (len & 127)
        std::memcpy(ctx->buffer, data, len & 127);
}

void mx_sha512_final(MXSHA512 *ctx, uint8_t *digest)
{
    // The length field is 128 bits; byte counts never reach the upper half.
    uint64_t bits = ctx->count << 3;
    uint8_t tail[16] = {0};
    // A 64-bit byte count times 8 can take 67 bits. The three bits lost by the shift above go into
    // the lowest byte of the big-endian upper half.
    tail[7] = uint8_t(ctx->count >> 61);
    mxpriv::store_be64(tail + 8, bits);
    static const uint8_t pad[128] = {0x80};
    size_t used = ctx->count & 127;
    // Pads to 112 bytes modulo 128, leaving 16 for the length. With used at 111 one byte is
    // enough; at 112 it takes 128, exactly the size of pad, and the message runs into one more
    // block.
    mx_sha512_update(ctx, pad, used < 112 ? 112 - used : 240 - used);
    mx_sha512_update(ctx, tail, 16);
    uint8_t out[64];
    for (int i = 0; i < 8; i++)
        mxpriv::store_be64(out + 8 * i, ctx->state[i]);
    // The digest goes through out because 28 bytes is three and a half state words; storing whole
    // words into digest would write past its end.
    std::memcpy(digest, out, ctx->digest_bytes);
}

}  // extern "C"
