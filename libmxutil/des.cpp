/*
 * Computes DES and triple DES on blocks held as 64-bit big-endian integers. Tables for the
 * combined S-box and P step and for the final permutation are derived at compile time from the
 * standard's tables. mx_des_init must run first: it expands one or three keys into the round keys
 * of the context. mx_des_crypt and mx_des_mac then pass each block through crypt_block, which
 * chains one or three des_block runs, and do the CBC chaining themselves. The context is only read
 * while blocks are processed.
 */
#include "libmxutil/des.h"

#include <array>

#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

using mxpriv::load_be64;
using mxpriv::rotl32;
using mxpriv::store_be64;

// Bit positions count from 1 at the most significant bit (FIPS 46-3).
constexpr uint8_t kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};
// The first 28 entries select the C half and the last 28 the D half. No multiple of 8 appears,
// which is how the parity bit of each key byte drops out.
constexpr uint8_t kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
// The first 24 entries are all at most 28 and so pick from C; the other 24 pick from D.
constexpr uint8_t kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// The shifts add up to 28, so after sixteen rounds both halves are back where they started.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is stored as four rows of sixteen, so an entry is found at row * 16 + column.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Out bit i (from the top of an out_bits-wide value) = in bit table[i] of an
// in_bits-wide value.
constexpr uint64_t permute(uint64_t in, const uint8_t *table, int out_bits, int in_bits)
{
    uint64_t out = 0;
    // The first table entry ends up as the top output bit. With kIP the first entry is 58, so
    // input bit 58 is fetched with a right shift of 64 - 58 = 6.
    for (int i = 0; i < out_bits; i++)
        out = (out << 1) | ((in >> (in_bits - table[i])) & 1);
    return out;
}

// Inverts kIP: kIP[0] is 58, so fp[57] becomes 1 and the bit that moved from position 58 to 1
// moves back.
constexpr std::array<uint8_t, 64> make_fp()
{
    std::array<uint8_t, 64> fp{};
    for (int i = 0; i < 64; i++)
        fp[kIP[i] - 1] = (uint8_t)(i + 1);
    return fp;
}
constexpr std::array<uint8_t, 64> kFP = make_fp();

// S-box k followed by the P permutation, indexed by the six input bits.
constexpr std::array<std::array<uint32_t, 64>, 8> make_sp()
{
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int k = 0; k < 8; k++) {
        for (int x = 0; x < 64; x++) {
            // The outer two of the six bits choose the row and the inner four the column. For x =
            // 27 (011011) the row is 1 and the column 13, which gives 5 in the first box.
            int row = ((x >> 4) & 2) | (x & 1);
            int colm = (x >> 1) & 15;
            // Box 0 fills the top four bits and box 7 the lowest four. The outputs never overlap,
            // even after P, so feistel can merge eight lookups with XOR.
            uint32_t v = (uint32_t)kS[k][row * 16 + colm] << (28 - 4 * k);
            sp[k][x] = (uint32_t)permute(v, kP, 32, 32);
        }
    }
    return sp;
}
constexpr auto kSP = make_sp();

// The round function: expands r to eight six-bit groups, mixes each with its part of the 48-bit
// round key k and looks the result up in kSP, which already includes P.
inline uint32_t feistel(uint32_t r, uint64_t k)
{
    uint32_t f = 0;
    for (int i = 0; i < 8; i++) {
        // E's i-th six-bit group is bits 4i .. 4i + 5 of r (bit 0 being bit 32).
        uint32_t e = rotl32(r, 4 * i + 31) >> 26;
        // Key group i is taken from the top: shift 42 for i = 0 down to 0 for i = 7. The mask
        // removes the higher key bits left by the shift.
        f ^= kSP[i][(e ^ (uint32_t)(k >> (42 - 6 * i))) & 63];
    }
    return f;
}

// Encryption and decryption share this path; only the order of the round keys differs, 0 to 15 or
// 15 to 0.
uint64_t des_block(const uint64_t *keys, uint64_t in, bool decrypt)
{
    uint64_t x = permute(in, kIP, 64, 64);
    uint32_t l = (uint32_t)(x >> 32), r = (uint32_t)x;
    for (int i = 0; i < 16; i++) {
        uint32_t t = r;
        r = l ^ feistel(r, keys[decrypt ? 15 - i : i]);
        l = t;
    }
    // The halves are joined with r on top, undoing the swap of the last round. Without this,
    // running the keys in reverse would not invert the block.
    return permute((uint64_t)r << 32 | l, kFP.data(), 64, 64);
}

// Fills the sixteen 48-bit round keys from one 64-bit key.
void key_schedule(uint64_t *keys, uint64_t key)
{
    uint64_t cd = permute(key, kPC1, 56, 64);
    uint32_t c = (uint32_t)(cd >> 28), d = (uint32_t)(cd & 0xFFFFFFF);
    for (int i = 0; i < 16; i++) {
        int s = kShifts[i];
        // A rotation within 28 bits; the mask cuts off what the left shift pushes above them. c
        // and d carry over to the next round, so the shifts accumulate.
        c = ((c << s) | (c >> (28 - s))) & 0xFFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0xFFFFFFF;
        keys[i] = permute((uint64_t)c << 28 | d, kPC2, 48, 56);
    }
}

uint64_t crypt_block(const MXDES *d, uint64_t x, bool decrypt)
{
    if (!d->triple_des)
        return des_block(d->round_keys[0], x, decrypt);
    // Decryption undoes the three passes from the last to the first, each in the opposite
    // direction. With three equal keys, two passes cancel and the result is that of single DES.
    if (decrypt) {
        x = des_block(d->round_keys[2], x, true);
        x = des_block(d->round_keys[1], x, false);
        return des_block(d->round_keys[0], x, true);
    }
    x = des_block(d->round_keys[0], x, false);
    x = des_block(d->round_keys[1], x, true);
    return des_block(d->round_keys[2], x, false);
}

}  // namespace

extern "C" {

MXDES *mx_des_alloc(void) { return static_cast<MXDES *>(mx_mallocz(sizeof(MXDES))); }

// A rejected key_bits leaves the context untouched. For single DES only round_keys[0] is written,
// and crypt_block reads no other set while triple_des is 0.
int mx_des_init(MXDES *d, const uint8_t *key, int key_bits)
{
    if (key_bits != 64 && key_bits != 192)
        return MXERROR(EINVAL);
    d->triple_des = key_bits == 192;
    for (int i = 0; i < (d->triple_des ? 3 : 1); i++)
        key_schedule(d->round_keys[i], load_be64(key + 8 * i));
    return 0;
}

void mx_des_crypt(MXDES *d, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    uint64_t chain = iv ? load_be64(iv) : 0;
    for (; count > 0; count--, src += 8, dst += 8) {
        // The block is loaded before dst is written, which is what allows src and dst to be equal.
        uint64_t in = load_be64(src), out;
        if (!iv) {
            out = crypt_block(d, in, decrypt);
        } else if (decrypt) {
            out = crypt_block(d, in, true) ^ chain;
            // The next block needs this ciphertext, and when working in place the store below
            // overwrites it, so it is kept here.
            chain = in;
        } else {
            out = chain = crypt_block(d, in ^ chain, false);
        }
        store_be64(dst, out);
    }
    // Handing back the last ciphertext block lets a message be split: calls with 3 and then 5
    // blocks and the same iv buffer give the same output as one call with 8.
    if (iv)
        store_be64(iv, chain);
}

void mx_des_mac(MXDES *d, uint8_t *dst, const uint8_t *src, int count)
{
    uint64_t chain = 0;
    // Without blocks there is no MAC, and dst is left unwritten.
    if (count <= 0)
        return;
    for (; count > 0; count--, src += 8)
        chain = crypt_block(d, load_be64(src) ^ chain, false);
    store_be64(dst, chain);
}

}  // extern "C"
