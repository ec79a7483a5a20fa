/*
 * Encrypts and decrypts 16-byte blocks with Camellia. mx_camellia_init() expands the key into the
 * subkeys held in the context, and block() runs one block through the Feistel rounds with them,
 * taking the round function from lookup tables built at compile time. mx_camellia_crypt() calls
 * block() for each block and adds CBC chaining when it is given an iv. Initialisation has to
 * succeed before any data is processed, because block() derives its round count and subkey
 * positions from the stored key size.
 */
#include "libmxutil/camellia.h"

#include <array>
#include <utility>

#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

// The expanded key. kw holds two whitening words for the input and two for the output, k one word
// per round, and ke the words of the FL layers in pairs. A 128-bit key fills 18 words of k and 4
// of ke; longer keys fill 24 and 6.
struct MXCAMELLIA {
    uint64_t kw[4];
    uint64_t k[24];
    uint64_t ke[6];
    int key_bits;
};

namespace {

using mxpriv::load_be64;
using mxpriv::rotl32;
using mxpriv::store_be64;

constexpr uint8_t kSbox1[256] = {
    112, 130,  44, 236, 179,  39, 192, 229, 228, 133,  87,  53, 234,  12, 174,  65,
     35, 239, 107, 147,  69,  25, 165,  33, 237,  14,  79,  78,  29, 101, 146, 189,
    134, 184, 175, 143, 124, 235,  31, 206,  62,  48, 220,  95,  94, 197,  11,  26,
    166, 225,  57, 202, 213,  71,  93,  61, 217,   1,  90, 214,  81,  86, 108,  77,
    139,  13, 154, 102, 251, 204, 176,  45, 116,  18,  43,  32, 240, 177, 132, 153,
    223,  76, 203, 194,  52, 126, 118,   5, 109, 183, 169,  49, 209,  23,   4, 215,
     20,  88,  58,  97, 222,  27,  17,  28,  50,  15, 156,  22,  83,  24, 242,  34,
    254,  68, 207, 178, 195, 181, 122, 145,  36,   8, 232, 168,  96, 252, 105,  80,
    170, 208, 160, 125, 161, 137,  98, 151,  84,  91,  30, 149, 224, 255, 100, 210,
     16, 196,   0,  72, 163, 247, 117, 219, 138,   3, 230, 218,   9,  63, 221, 148,
    135,  92, 131,   2, 205,  74, 144,  51, 115, 103, 246, 243, 157, 127, 191, 226,
     82, 155, 216,  38, 200,  55, 198,  59, 129, 150, 111,  75,  19, 190,  99,  46,
    233, 121, 167, 140, 159, 110, 188, 142,  41, 245, 249, 182,  47, 253, 180,  89,
    120, 152,   6, 106, 231,  70, 113, 186, 212,  37, 171,  66, 136, 162, 141, 250,
    114,   7, 185,  85, 248, 238, 172,  10,  54,  73,  42, 104,  60,  56, 241, 164,
     64,  40, 211, 123, 187, 201,  67, 193,  21, 227, 173, 244, 119, 199, 128, 158,
};

// Digits 2 to 17 of the hexadecimal fractional parts of the square roots of
// the primes 2 to 13.
constexpr uint64_t kSigma[6] = {
    0xa09e667f3bcc908bULL, 0xb67ae8584caa73b2ULL, 0xc6ef372fe94f82beULL,
    0x54ff53a5f1d36f1cULL, 0x10e527fade682d1dULL, 0xb05688c2b3e6c1fdULL,
};

// x is promoted to int before the shift, so the cast is what drops the bits above 7: 0x81 by 1
// gives 0x102 | 0x01 = 0x103, cut to 0x03.
constexpr uint8_t rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }

// S-function byte i (0 = most significant) followed by the P-function: the
// F-function is the XOR of the eight lookups.
constexpr std::array<std::array<uint64_t, 256>, 8> make_sp()
{
    std::array<std::array<uint64_t, 256>, 8> sp{};
    // Which output bytes (y1..y8) each input byte t1..t8 reaches.
    constexpr uint8_t kReach[8][8] = {
        {1, 1, 1, 0, 1, 0, 0, 1}, {0, 1, 1, 1, 1, 1, 0, 0}, {1, 0, 1, 1, 0, 1, 1, 0},
        {1, 1, 0, 1, 0, 0, 1, 1}, {0, 1, 1, 1, 0, 1, 1, 1}, {1, 0, 1, 1, 1, 0, 1, 1},
        {1, 1, 0, 1, 1, 1, 0, 1}, {1, 1, 1, 0, 1, 1, 1, 0},
    };
    for (int i = 0; i < 8; i++) {
        for (int x = 0; x < 256; x++) {
            uint8_t s1 = kSbox1[x];
            uint8_t s;
            // The other three S-boxes are derived from kSbox1: two rotate its output, by 1 or by
            // 7, and the default case rotates the index instead.
            switch (i) {
            case 0: case 7: s = s1; break;
            case 1: case 4: s = rotl8(s1, 1); break;
            case 2: case 5: s = rotl8(s1, 7); break;
            default: s = kSbox1[rotl8((uint8_t)x, 1)]; break;
            }
            uint64_t v = 0;
            // Copies s into each output byte that this input byte reaches, y1 being the topmost.
            // For i = 0 and x = 0, s is 0x70 and the entry becomes 0x7070700070000070.
            for (int j = 0; j < 8; j++)
                if (kReach[i][j])
                    v |= (uint64_t)s << (56 - 8 * j);
            sp[i][x] = v;
        }
    }
    return sp;
}

// Evaluated by the compiler, so the 16 KiB of tables are constant data that needs no setup call
// and can be shared between threads.
constexpr auto kSP = make_sp();

inline uint64_t F(uint64_t in, uint64_t key)
{
    uint64_t x = in ^ key;
    return kSP[0][x >> 56] ^ kSP[1][(x >> 48) & 0xFF] ^ kSP[2][(x >> 40) & 0xFF] ^
           kSP[3][(x >> 32) & 0xFF] ^ kSP[4][(x >> 24) & 0xFF] ^ kSP[5][(x >> 16) & 0xFF] ^
           kSP[6][(x >> 8) & 0xFF] ^ kSP[7][x & 0xFF];
}

// x2 is changed first and x1 is then mixed with the new x2. FLINV() depends on this order.
inline uint64_t FL(uint64_t in, uint64_t ke)
{
    uint32_t x1 = (uint32_t)(in >> 32), x2 = (uint32_t)in;
    uint32_t k1 = (uint32_t)(ke >> 32), k2 = (uint32_t)ke;
    x2 ^= rotl32(x1 & k1, 1);
    x1 ^= x2 | k2;
    return (uint64_t)x1 << 32 | x2;
}

// Undoes FL() under the same ke by taking its steps in reverse: y1 is restored from the unchanged
// y2, and then y2 from the restored y1.
inline uint64_t FLINV(uint64_t in, uint64_t ke)
{
    uint32_t y1 = (uint32_t)(in >> 32), y2 = (uint32_t)in;
    uint32_t k1 = (uint32_t)(ke >> 32), k2 = (uint32_t)ke;
    y1 ^= y2 | k2;
    y2 ^= rotl32(y1 & k1, 1);
    return (uint64_t)y1 << 32 | y2;
}

struct U128 {
    uint64_t hi, lo;
};

// The two halves of x rotated left by n bits (0 <= n < 128).
inline U128 rotl128(U128 x, int n)
{
    // A rotation by 64 is a swap of the halves, which leaves 0 to 63 bits to shift: n = 77 becomes
    // a swap and a rotation by 13.
    if (n >= 64) {
        std::swap(x.hi, x.lo);
        n -= 64;
    }
    // Without this return, n = 0 would shift by 64 below, which is undefined.
    if (!n)
        return x;
    return {x.hi << n | x.lo >> (64 - n), x.lo << n | x.hi >> (64 - n)};
}

// Each loop pass does two rounds, updating d2 and then d1, so the halves need no swap between
// rounds. Both input words are loaded before anything is stored, so dst may equal src.
void block(const MXCAMELLIA *c, uint8_t *dst, const uint8_t *src, bool decrypt)
{
    const int nk = c->key_bits == 128 ? 18 : 24;
    uint64_t d1 = load_be64(src), d2 = load_be64(src + 8);
    // Decryption walks the same schedule backwards.
    d1 ^= c->kw[decrypt ? 2 : 0];
    d2 ^= c->kw[decrypt ? 3 : 1];
    for (int i = 0; i < nk; i += 2) {
        // An FL layer comes between groups of six rounds: before rounds 6 and 12, and also 18 when
        // there are 24 rounds.
        if (i && i % 6 == 0) {
            // Selects the ke pair of this layer. With 18 rounds, encryption takes e = 0 at i = 6
            // and e = 2 at i = 12, while decryption takes 2 and then 0. Decryption also swaps the
            // two words within the pair, since its halves have changed places.
            int e = decrypt ? (nk / 6 - 1 - i / 6) * 2 : (i / 6 - 1) * 2;
            d1 = FL(d1, c->ke[decrypt ? e + 1 : e]);
            d2 = FLINV(d2, c->ke[decrypt ? e : e + 1]);
        }
        d2 ^= F(d1, c->k[decrypt ? nk - 1 - i : i]);
        d1 ^= F(d2, c->k[decrypt ? nk - 2 - i : i + 1]);
    }
    d2 ^= c->kw[decrypt ? 0 : 2];
    d1 ^= c->kw[decrypt ? 1 : 3];
    // The halves are stored crossed over. Decryption therefore loads them in the positions that
    // let the same round code undo the encryption.
    store_be64(dst, d2);
    store_be64(dst + 8, d1);
}

}  // namespace

extern "C" {

const int mx_camellia_size = sizeof(MXCAMELLIA);

MXCAMELLIA *mx_camellia_alloc(void) { return static_cast<MXCAMELLIA *>(mx_mallocz(sizeof(MXCAMELLIA))); }

// An unsupported size is refused before the context is touched. Otherwise key must provide
// key_bits / 8 bytes, and any earlier schedule is replaced.
int mx_camellia_init(MXCAMELLIA *c, const uint8_t *key, int key_bits)
{
    if (key_bits != 128 && key_bits != 192 && key_bits != 256)
        return MXERROR(EINVAL);
    c->key_bits = key_bits;
    U128 kl = {load_be64(key), load_be64(key + 8)}, kr = {0, 0};
    if (key_bits == 192) {
        kr.hi = load_be64(key + 16);
        // A 192-bit key has only 64 bits for the right half, so its complement fills the rest.
        kr.lo = ~kr.hi;
    } else if (key_bits == 256) {
        kr = {load_be64(key + 16), load_be64(key + 24)};
    }
    // Derives ka by running the key through four rounds keyed with constants, mixing kl in again
    // after the second. Two more rounds over ka ^ kr give kb. For 128-bit keys kr is zero
    // throughout.
    uint64_t d1 = kl.hi ^ kr.hi, d2 = kl.lo ^ kr.lo;
    d2 ^= F(d1, kSigma[0]);
    d1 ^= F(d2, kSigma[1]);
    d1 ^= kl.hi;
    d2 ^= kl.lo;
    d2 ^= F(d1, kSigma[2]);
    d1 ^= F(d2, kSigma[3]);
    U128 ka = {d1, d2};
    d1 = ka.hi ^ kr.hi;
    d2 = ka.lo ^ kr.lo;
    d2 ^= F(d1, kSigma[4]);
    d1 ^= F(d2, kSigma[5]);
    U128 kb = {d1, d2};

    // Stores v rotated left by n as two consecutive subkeys, high half first.
    auto both = [](uint64_t *out, U128 v, int n) {
        U128 r = rotl128(v, n);
        out[0] = r.hi;
        out[1] = r.lo;
    };
    if (key_bits == 128) {
        both(c->kw, kl, 0);
        both(c->k + 0, ka, 0);
        both(c->k + 2, kl, 15);
        both(c->k + 4, ka, 15);
        both(c->ke + 0, ka, 30);
        both(c->k + 6, kl, 45);
        // These two rounds take a single half each, from different rotations, so both() does not
        // fit here.
        c->k[8] = rotl128(ka, 45).hi;
        c->k[9] = rotl128(kl, 60).lo;
        both(c->k + 10, ka, 60);
        both(c->ke + 2, kl, 77);
        both(c->k + 12, kl, 94);
        both(c->k + 14, ka, 94);
        both(c->k + 16, kl, 111);
        both(c->kw + 2, ka, 111);
    } else {
        both(c->kw, kl, 0);
        both(c->k + 0, kb, 0);
        both(c->k + 2, kr, 15);
        both(c->k + 4, ka, 15);
        both(c->ke + 0, kr, 30);
        both(c->k + 6, kb, 30);
        both(c->k + 8, kl, 45);
        both(c->k + 10, ka, 45);
        both(c->ke + 2, kl, 60);
        both(c->k + 12, kr, 60);
        both(c->k + 14, kb, 60);
        both(c->k + 16, kl, 77);
        both(c->ke + 4, ka, 77);
        both(c->k + 18, kr, 94);
        both(c->k + 20, ka, 94);
        both(c->k + 22, kl, 111);
        both(c->kw + 2, kb, 111);
    }
    return 0;
}

void mx_camellia_crypt(MXCAMELLIA *c, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                       int decrypt)
{
    for (; count > 0; count--, src += 16, dst += 16) {
        uint8_t in[16];
        // The copy keeps the source block intact when dst equals src; CBC decryption still needs
        // that ciphertext after dst has been overwritten.
        std::memcpy(in, src, 16);
        if (!iv) {
            block(c, dst, in, decrypt != 0);
        } else if (decrypt) {
            block(c, dst, in, true);
            mxpriv::xor_bytes(dst, dst, iv, 16);
            // iv ends up holding the latest ciphertext block in either direction, so a later call
            // with the same iv continues the chain.
            std::memcpy(iv, in, 16);
        } else {
            mxpriv::xor_bytes(in, in, iv, 16);
            block(c, dst, in, false);
            std::memcpy(iv, dst, 16);
        }
    }
}

}  // extern "C"
