/*
 * Implements Twofish with precomputed key-dependent tables. mx_twofish_init turns the key into 40
 * subkeys and four 256-entry tables, after which encrypt_block and decrypt_block need only those
 * subkeys and the lookups in g(). The q permutations are built at compile time, and h_byte with
 * mds_column serves both the subkeys (through h) and the tables. mx_twofish_crypt adds ECB or CBC
 * around the block functions and needs a context that init has filled.
 */
#include "libmxutil/twofish.h"

#include <array>

#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

struct MXTWOFISH {
    // Words 0-3 whiten the plaintext side, 4-7 the ciphertext side, and 8-39 serve the 16 rounds,
    // two per round.
    uint32_t k[40];
    // Key-dependent S-box of byte position j combined with column j of the
    // MDS matrix: g() is four lookups.
    uint32_t s[4][256];
};

namespace {

using mxpriv::load_le32;
using mxpriv::rotl32;
using mxpriv::rotr32;
using mxpriv::store_le32;

// The 4-bit permutations t0..t3 from which q0 and q1 are built.
constexpr uint8_t kQT[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

constexpr uint8_t ror4(uint8_t x) { return (uint8_t)(((x >> 1) | (x << 3)) & 15); }

// Expands the 4-bit tables into two byte permutations by splitting a byte into nibbles, then
// mixing and substituting them twice. For n = 0, x = 0 the nibbles become 8 and 14, mix to 6 and
// 15, then map to 9 and 10, giving 0xA9.
constexpr std::array<std::array<uint8_t, 256>, 2> make_q()
{
    std::array<std::array<uint8_t, 256>, 2> q{};
    for (int n = 0; n < 2; n++) {
        const auto &t = kQT[n];
        for (int x = 0; x < 256; x++) {
            uint8_t a0 = (uint8_t)(x >> 4), b0 = (uint8_t)(x & 15);
            uint8_t a1 = a0 ^ b0, b1 = (uint8_t)((a0 ^ ror4(b0) ^ (8 * a0)) & 15);
            uint8_t a2 = t[0][a1], b2 = t[1][b1];
            uint8_t a3 = a2 ^ b2, b3 = (uint8_t)((a2 ^ ror4(b2) ^ (8 * a2)) & 15);
            uint8_t a4 = t[2][a3], b4 = t[3][b3];
            q[n][x] = (uint8_t)(16 * b4 + a4);
        }
    }
    return q;
}

constexpr auto kQ = make_q();

// Shift-and-add product in GF(2^8). poly includes the x^8 term, so XORing it in when bit 8 appears
// also clears that bit and x stays a byte: 0x80 times 2 with 0x169 is 0x100 ^ 0x169 = 0x69.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b, unsigned poly)
{
    unsigned r = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1)
            r ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= poly;
    }
    return (uint8_t)r;
}

constexpr uint8_t kMDS[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRS[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};
constexpr unsigned kMdsPoly = 0x169;   // x^8 + x^6 + x^5 + x^3 + 1
constexpr unsigned kRsPoly = 0x14D;    // x^8 + x^6 + x^3 + x^2 + 1

// Column j of the MDS matrix times y.
constexpr uint32_t mds_column(int j, uint8_t y)
{
    uint32_t z = 0;
    for (int i = 0; i < 4; i++)
        z |= (uint32_t)gf_mul(kMDS[i][j], y, kMdsPoly) << (8 * i);
    return z;
}

// q-boxes applied to byte j of h's input, for key levels 3 (256-bit keys)
// down to 0, then the last one without key.
constexpr uint8_t kQOrder[4][5] = {{1, 1, 0, 0, 1}, {0, 1, 1, 0, 0}, {0, 0, 0, 1, 1}, {1, 0, 1, 1, 0}};

// The keyed byte permutation of h for position j; l holds the k key words.
uint8_t h_byte(int j, uint8_t x, const uint32_t *l, int k)
{
    for (int level = 3; level >= 0; level--) {
        // Shorter keys enter further down the chain: with k = 2, levels 3 and 2 are skipped, so
        // l[2] and l[3] are not read and may be unset.
        if (level >= k)
            continue;
        x = kQ[kQOrder[j][3 - level]][x] ^ (uint8_t)(l[level] >> (8 * j));
    }
    return kQ[kQOrder[j][4]][x];
}

// Runs the four bytes of x through their keyed permutations and XORs the matching MDS columns,
// which amounts to the matrix-vector product. It serves the subkeys; g() is the tabulated form,
// keyed by the S words.
uint32_t h(uint32_t x, const uint32_t *l, int k)
{
    uint32_t z = 0;
    for (int j = 0; j < 4; j++)
        z ^= mds_column(j, h_byte(j, (uint8_t)(x >> (8 * j)), l, k));
    return z;
}

inline uint32_t g(const MXTWOFISH *c, uint32_t x)
{
    return c->s[0][x & 0xFF] ^ c->s[1][(x >> 8) & 0xFF] ^ c->s[2][(x >> 16) & 0xFF] ^ c->s[3][x >> 24];
}

// Each pass does two Feistel rounds with the roles of the halves exchanged, so no swap is needed.
// The last pass starts at r = 14 and ends on subkey 2 * 14 + 11 = 39.
void encrypt_block(const MXTWOFISH *c, uint8_t *dst, const uint8_t *src)
{
    uint32_t r0 = load_le32(src) ^ c->k[0], r1 = load_le32(src + 4) ^ c->k[1];
    uint32_t r2 = load_le32(src + 8) ^ c->k[2], r3 = load_le32(src + 12) ^ c->k[3];
    for (int r = 0; r < 16; r += 2) {
        uint32_t t0 = g(c, r0), t1 = g(c, rotl32(r1, 8));
        r2 = rotr32(r2 ^ (t0 + t1 + c->k[2 * r + 8]), 1);
        r3 = rotl32(r3, 1) ^ (t0 + 2 * t1 + c->k[2 * r + 9]);
        t0 = g(c, r2);
        t1 = g(c, rotl32(r3, 8));
        r0 = rotr32(r0 ^ (t0 + t1 + c->k[2 * r + 10]), 1);
        r1 = rotl32(r1, 1) ^ (t0 + 2 * t1 + c->k[2 * r + 11]);
    }
    store_le32(dst, r2 ^ c->k[4]);
    store_le32(dst + 4, r3 ^ c->k[5]);
    store_le32(dst + 8, r0 ^ c->k[6]);
    store_le32(dst + 12, r1 ^ c->k[7]);
}

// Walks the rounds backwards with the same g() values and subkeys. The one-bit rotations are
// inverted: encryption rotates r2 right after the XOR, so here it is rotated left before it.
void decrypt_block(const MXTWOFISH *c, uint8_t *dst, const uint8_t *src)
{
    uint32_t r2 = load_le32(src) ^ c->k[4], r3 = load_le32(src + 4) ^ c->k[5];
    uint32_t r0 = load_le32(src + 8) ^ c->k[6], r1 = load_le32(src + 12) ^ c->k[7];
    for (int r = 14; r >= 0; r -= 2) {
        uint32_t t0 = g(c, r2), t1 = g(c, rotl32(r3, 8));
        r0 = rotl32(r0, 1) ^ (t0 + t1 + c->k[2 * r + 10]);
        r1 = rotr32(r1 ^ (t0 + 2 * t1 + c->k[2 * r + 11]), 1);
        t0 = g(c, r0);
        t1 = g(c, rotl32(r1, 8));
        r2 = rotl32(r2, 1) ^ (t0 + t1 + c->k[2 * r + 8]);
        r3 = rotr32(r3 ^ (t0 + 2 * t1 + c->k[2 * r + 9]), 1);
    }
    store_le32(dst, r0 ^ c->k[0]);
    store_le32(dst + 4, r1 ^ c->k[1]);
    store_le32(dst + 8, r2 ^ c->k[2]);
    store_le32(dst + 12, r3 ^ c->k[3]);
}

}  // namespace

extern "C" {

const int mx_twofish_size = sizeof(MXTWOFISH);

MXTWOFISH *mx_twofish_alloc(void) { return static_cast<MXTWOFISH *>(mx_mallocz(sizeof(MXTWOFISH))); }

int mx_twofish_init(MXTWOFISH *c, const uint8_t *key, int key_bits)
{
    if (key_bits < 0)
        return MXERROR(EINVAL);
    const int k = key_bits <= 128 ? 2 : key_bits <= 192 ? 3 : 4;
    uint8_t m[32] = {0};
    // Whole key bytes are copied and the rest of m stays zero: a 100-bit key gives 12 bytes with k
    // = 2.
    std::memcpy(m, key, key_bits <= 256 ? key_bits >> 3 : 32);
    uint32_t me[4], mo[4], s[4];
    for (int i = 0; i < k; i++) {
        me[i] = load_le32(m + 8 * i);
        mo[i] = load_le32(m + 8 * i + 4);
        // The RS code of each eight key bytes gives one word of S, used in
        // reverse order.
        uint32_t v = 0;
        for (int r = 0; r < 4; r++) {
            uint8_t acc = 0;
            for (int j = 0; j < 8; j++)
                acc ^= gf_mul(kRS[r][j], m[8 * i + j], kRsPoly);
            v |= (uint32_t)acc << (8 * r);
        }
        // For k = 2 the first eight key bytes land in s[1], which h_byte applies before s[0].
        s[k - 1 - i] = v;
    }
    constexpr uint32_t kRho = 0x01010101;
    for (int i = 0; i < 20; i++) {
        // Multiplying by kRho repeats the index in all four bytes, 0x06060606 for i = 3. Even
        // indices go with the even key words, odd ones with the odd words.
        uint32_t a = h(2 * i * kRho, me, k);
        uint32_t b = rotl32(h((2 * i + 1) * kRho, mo, k), 8);
        c->k[2 * i] = a + b;
        c->k[2 * i + 1] = rotl32(a + 2 * b, 9);
    }
    for (int j = 0; j < 4; j++)
        for (int x = 0; x < 256; x++)
            c->s[j][x] = mds_column(j, h_byte(j, (uint8_t)x, s, k));
    return 0;
}

void mx_twofish_crypt(MXTWOFISH *c, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    for (; count > 0; count--, src += 16, dst += 16) {
        // Working on a copy leaves a separate src untouched when CBC XORs iv in, and keeps the
        // ciphertext for the next iv when dst overwrites src.
        uint8_t in[16];
        std::memcpy(in, src, 16);
        if (decrypt) {
            decrypt_block(c, dst, in);
            if (iv) {
                mxpriv::xor_bytes(dst, dst, iv, 16);
                std::memcpy(iv, in, 16);
            }
        } else {
            if (iv)
                mxpriv::xor_bytes(in, in, iv, 16);
            encrypt_block(c, dst, in);
            if (iv)
                std::memcpy(iv, dst, 16);
        }
    }
}

}  // extern "C"
