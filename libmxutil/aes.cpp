/*
 * Implements AES key expansion and block processing in ECB and CBC from lookup tables built at
 * compile time. The key schedule uses the same tables as the cipher rounds. mx_aes_init() lays out
 * the round keys for one direction and stores a matching routine in the context; mx_aes_crypt()
 * only calls through that pointer, so a freshly zeroed context must be initialised first. The
 * portable routines work on two blocks at a time where blocks are independent, and on single
 * blocks for CBC encryption and odd remainders.
 */
#include "libmxutil/aes.h"

#include "libmxutil/aes_internal.h"
#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

using mxpriv::load_le32;
using mxpriv::rotl32;
using mxpriv::store_le32;

// ARM folds a rotation into the XOR for free, so one table per direction
// (1 KB, kind to small caches) costs nothing there; elsewhere the four
// pre-rotated tables save the rotations.
#if defined(__arm__) || defined(__aarch64__)
constexpr bool kRotate = true;
#else
constexpr bool kRotate = false;
#endif

constexpr int kTableCount = kRotate ? 1 : 4;

// The two byte tables are inverse permutations of each other. They serve the last round and the
// key schedule, while the word tables serve the rounds in between.
struct Tables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    // SubBytes then MixColumns of a byte in row r: 2S, S, S, 3S rotated
    // left by 8r bits (enc[0] is the single table of the FIPS 197 scheme).
    uint32_t enc[kTableCount][256];
    // InvSubBytes then InvMixColumns: 14S', 9S', 13S', 11S', rotated likewise.
    uint32_t dec[kTableCount][256];
};

// A zero rotation is handled apart because shifting a 32-bit value by 32 is undefined, which a
// constant expression rejects.
constexpr uint32_t rotl_c(uint32_t x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// Derived from GF(2^8) arithmetic modulo 0x11B exactly as FIPS 197 defines
// the S-box, at compile time so that no initialisation has to be guarded.
constexpr Tables make_tables()
{
    Tables t{};
    uint8_t alog[256]{}, log[256]{};
    uint32_t x = 1;
    // Powers of 3 run through all 255 non-zero bytes before repeating, so every non-zero value
    // gets a logarithm. Zero has none, and its log entry must not be used.
    for (int i = 0; i < 255; i++) {
        alog[i] = (uint8_t)x;
        log[x] = (uint8_t)i;
        // Multiplying by 3 is x ^ 2x; when bit 7 is set, 0x11B cancels the bit shifted out and
        // keeps x below 256. For example, 0x80 becomes 0x80 ^ 0x100 ^ 0x11B = 0x9B.
        x ^= (x << 1) ^ ((x & 0x80) ? 0x11B : 0);   // multiply by the generator 3
    }
    alog[255] = alog[0];
    // Multiplies by adding logarithms modulo 255, with zero operands answered separately. For 3
    // times 3 the logs 1 + 1 give alog[2] = 5.
    auto mul = [&](int a, uint8_t b) -> uint8_t {
        return (a && b) ? alog[(log[a] + log[b]) % 255] : 0;
    };
    for (int i = 0; i < 256; i++) {
        // The inverse has the negated logarithm, and 0 maps to 0. For i = 1 the log is 0, and the
        // remainder turns index 255 into 0, so 1 is its own inverse.
        uint32_t inv = i ? alog[(255 - log[i]) % 255] : 0;
        uint32_t r = inv ^ 0x63;
        // The affine step XORs the inverse with its four left rotations within a byte and with
        // 0x63. For i = 1 that is 0x63 ^ 0x01 ^ 0x02 ^ 0x04 ^ 0x08 ^ 0x10 = 0x7C.
        for (int k = 1; k <= 4; k++)
            r ^= ((inv << k) | (inv >> (8 - k))) & 0xFF;
        t.sbox[i] = (uint8_t)r;
        t.inv_sbox[r] = (uint8_t)i;
    }
    for (int i = 0; i < 256; i++) {
        uint8_t s = t.sbox[i], d = t.inv_sbox[i];
        // Row 0 sits in the low byte. For i = 0 the S-box gives 0x63, its double is 0xC6 and its
        // triple 0xA5, so the word is 0xA56363C6.
        uint32_t e = mul(2, s) | (uint32_t)s << 8 | (uint32_t)s << 16 | (uint32_t)mul(3, s) << 24;
        uint32_t dd = mul(14, d) | (uint32_t)mul(9, d) << 8 | (uint32_t)mul(13, d) << 16 |
                      (uint32_t)mul(11, d) << 24;
        for (int r = 0; r < kTableCount; r++) {
            t.enc[r][i] = rotl_c(e, 8 * r);
            t.dec[r][i] = rotl_c(dd, 8 * r);
        }
    }
    return t;
}

constexpr Tables kT = make_tables();

inline uint32_t b0(uint32_t w) { return w & 0xFF; }
inline uint32_t b1(uint32_t w) { return (w >> 8) & 0xFF; }
inline uint32_t b2(uint32_t w) { return (w >> 16) & 0xFF; }
inline uint32_t b3(uint32_t w) { return w >> 24; }

// Table word of a byte in row r.
inline uint32_t lookup(const uint32_t (*t)[256], int r, uint32_t index)
{
    // The table index must stay 0 when rotating, since only one table exists then; the condition
    // is constant, so the other branch is never evaluated.
    return kRotate ? rotl32(t[0][index], 8 * r) : t[r][index];
}

// One lookup per state byte per round: row r of the output column takes
// its byte from column a, b, c, d respectively.
inline uint32_t col(const uint32_t (*t)[256], uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return lookup(t, 0, b0(a)) ^ lookup(t, 1, b1(b)) ^ lookup(t, 2, b2(c)) ^ lookup(t, 3, b3(d));
}

// The final round has no MixColumns, so plain S-box bytes are packed into their rows in place of
// table words.
inline uint32_t last(const uint8_t *s, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return s[b0(a)] | (uint32_t)s[b1(b)] << 8 | (uint32_t)s[b2(c)] << 16 | (uint32_t)s[b3(d)] << 24;
}

struct Words {
    uint32_t w[4];
};

// Little-endian loads put row 0 in the low byte whatever the host order, which matches the key
// words and the byte positions in the tables.
inline Words load_block(const uint8_t *p)
{
    return {{load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)}};
}

inline void store_block(uint8_t *p, const Words &v)
{
    for (int i = 0; i < 4; i++)
        store_le32(p + 4 * i, v.w[i]);
}

// Decrypt selects the inverse row shift (columns taken backwards).
template <bool Decrypt>
inline Words block(const MXAESBlock *rk, int rounds, const Words &in)
{
    const uint32_t(*t)[256] = Decrypt ? kT.dec : kT.enc;
    const uint8_t *sb = Decrypt ? kT.inv_sbox : kT.sbox;
    // Keys are consumed from index rounds down to 0. With 10 rounds, key 10 is XORed in first,
    // keys 9 to 1 go with the nine table rounds, and key 0 ends the last round.
    const uint32_t *k = rk[rounds].u32;
    uint32_t s0 = in.w[0] ^ k[0], s1 = in.w[1] ^ k[1], s2 = in.w[2] ^ k[2], s3 = in.w[3] ^ k[3];
    for (int r = rounds - 1; r > 0; r--) {
        k = rk[r].u32;
        // The new columns need their own variables because all four lookups of a round read the
        // old state.
        uint32_t t0, t1, t2, t3;
        if (Decrypt) {
            // In column 0, row 1 comes from column 3 here but from column 1 when encrypting; row 2
            // comes from column 2 both ways.
            t0 = col(t, s0, s3, s2, s1);
            t1 = col(t, s1, s0, s3, s2);
            t2 = col(t, s2, s1, s0, s3);
            t3 = col(t, s3, s2, s1, s0);
        } else {
            t0 = col(t, s0, s1, s2, s3);
            t1 = col(t, s1, s2, s3, s0);
            t2 = col(t, s2, s3, s0, s1);
            t3 = col(t, s3, s0, s1, s2);
        }
        s0 = t0 ^ k[0];
        s1 = t1 ^ k[1];
        s2 = t2 ^ k[2];
        s3 = t3 ^ k[3];
    }
    k = rk[0].u32;
    if (Decrypt)
        return {{last(sb, s0, s3, s2, s1) ^ k[0], last(sb, s1, s0, s3, s2) ^ k[1],
                 last(sb, s2, s1, s0, s3) ^ k[2], last(sb, s3, s2, s1, s0) ^ k[3]}};
    return {{last(sb, s0, s1, s2, s3) ^ k[0], last(sb, s1, s2, s3, s0) ^ k[1], last(sb, s2, s3, s0, s1) ^ k[2],
             last(sb, s3, s0, s1, s2) ^ k[3]}};
}

// Two independent blocks per pass give the processor two dependency chains
// to overlap (ECB, and CBC decryption where blocks do not depend on each other).
template <bool Decrypt>
inline void block2(const MXAESBlock *rk, int rounds, Words &x, Words &y)
{
    const uint32_t(*t)[256] = Decrypt ? kT.dec : kT.enc;
    const uint8_t *sb = Decrypt ? kT.inv_sbox : kT.sbox;
    const uint32_t *k = rk[rounds].u32;
    uint32_t a0 = x.w[0] ^ k[0], a1 = x.w[1] ^ k[1], a2 = x.w[2] ^ k[2], a3 = x.w[3] ^ k[3];
    // The trailing underscore keeps the second block's columns apart from the byte extractors b0
    // to b3.
    uint32_t b0_ = y.w[0] ^ k[0], b1_ = y.w[1] ^ k[1], b2_ = y.w[2] ^ k[2], b3_ = y.w[3] ^ k[3];
    for (int r = rounds - 1; r > 0; r--) {
        k = rk[r].u32;
        uint32_t t0, t1, t2, t3, u0, u1, u2, u3;
        // Same rounds as block(), with the lookups of the two blocks alternating so that neither
        // waits for the other. A change to the column order there must be repeated here.
        if (Decrypt) {
            t0 = col(t, a0, a3, a2, a1);
            u0 = col(t, b0_, b3_, b2_, b1_);
            t1 = col(t, a1, a0, a3, a2);
            u1 = col(t, b1_, b0_, b3_, b2_);
            t2 = col(t, a2, a1, a0, a3);
            u2 = col(t, b2_, b1_, b0_, b3_);
            t3 = col(t, a3, a2, a1, a0);
            u3 = col(t, b3_, b2_, b1_, b0_);
        } else {
            t0 = col(t, a0, a1, a2, a3);
            u0 = col(t, b0_, b1_, b2_, b3_);
            t1 = col(t, a1, a2, a3, a0);
            u1 = col(t, b1_, b2_, b3_, b0_);
            t2 = col(t, a2, a3, a0, a1);
            u2 = col(t, b2_, b3_, b0_, b1_);
            t3 = col(t, a3, a0, a1, a2);
            u3 = col(t, b3_, b0_, b1_, b2_);
        }
        a0 = t0 ^ k[0], a1 = t1 ^ k[1], a2 = t2 ^ k[2], a3 = t3 ^ k[3];
        b0_ = u0 ^ k[0], b1_ = u1 ^ k[1], b2_ = u2 ^ k[2], b3_ = u3 ^ k[3];
    }
    k = rk[0].u32;
    if (Decrypt) {
        x = {{last(sb, a0, a3, a2, a1) ^ k[0], last(sb, a1, a0, a3, a2) ^ k[1], last(sb, a2, a1, a0, a3) ^ k[2],
              last(sb, a3, a2, a1, a0) ^ k[3]}};
        y = {{last(sb, b0_, b3_, b2_, b1_) ^ k[0], last(sb, b1_, b0_, b3_, b2_) ^ k[1],
              last(sb, b2_, b1_, b0_, b3_) ^ k[2], last(sb, b3_, b2_, b1_, b0_) ^ k[3]}};
    } else {
        x = {{last(sb, a0, a1, a2, a3) ^ k[0], last(sb, a1, a2, a3, a0) ^ k[1], last(sb, a2, a3, a0, a1) ^ k[2],
              last(sb, a3, a0, a1, a2) ^ k[3]}};
        y = {{last(sb, b0_, b1_, b2_, b3_) ^ k[0], last(sb, b1_, b2_, b3_, b0_) ^ k[1],
              last(sb, b2_, b3_, b0_, b1_) ^ k[2], last(sb, b3_, b0_, b1_, b2_) ^ k[3]}};
    }
}

void crypt_enc(MXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int rounds)
{
    if (!iv) {
        // Both blocks are loaded before either is stored, so dst may equal src. Five blocks take
        // two passes here and leave one for the single-block path.
        for (; count >= 2; count -= 2, src += 32, dst += 32) {
            Words x = load_block(src), y = load_block(src + 16);
            block2<false>(a->round_key, rounds, x, y);
            store_block(dst, x);
            store_block(dst + 16, y);
        }
        if (count > 0)
            store_block(dst, block<false>(a->round_key, rounds, load_block(src)));
        return;
    }
    // Each CBC input depends on the previous ciphertext, so blocks cannot be paired in this
    // direction.
    Words chain = load_block(iv);
    for (; count > 0; count--, src += 16, dst += 16) {
        Words x = load_block(src);
        for (int i = 0; i < 4; i++)
            x.w[i] ^= chain.w[i];
        chain = block<false>(a->round_key, rounds, x);
        store_block(dst, chain);
    }
    // Leaves the last ciphertext block for the next call; with no blocks, iv keeps its value.
    store_block(iv, chain);
}

void crypt_dec(MXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int rounds)
{
    if (!iv) {
        for (; count >= 2; count -= 2, src += 32, dst += 32) {
            Words x = load_block(src), y = load_block(src + 16);
            block2<true>(a->round_key, rounds, x, y);
            store_block(dst, x);
            store_block(dst + 16, y);
        }
        if (count > 0)
            store_block(dst, block<true>(a->round_key, rounds, load_block(src)));
        return;
    }
    Words chain = load_block(iv);
    for (; count >= 2; count -= 2, src += 32, dst += 32) {
        Words c0 = load_block(src), c1 = load_block(src + 16);   // read before dst (maybe src) is written
        Words x = c0, y = c1;
        block2<true>(a->round_key, rounds, x, y);
        // The first block is unchained with the ciphertext before the pair, the second with the
        // pair's own first ciphertext block. That is why the ciphertext is kept in c0 and c1 while
        // x and y are decrypted.
        for (int i = 0; i < 4; i++) {
            x.w[i] ^= chain.w[i];
            y.w[i] ^= c0.w[i];
        }
        store_block(dst, x);
        store_block(dst + 16, y);
        chain = c1;
    }
    for (; count > 0; count--, src += 16, dst += 16) {
        Words c = load_block(src);   // read before dst (maybe src) is written
        Words x = block<true>(a->round_key, rounds, c);
        for (int i = 0; i < 4; i++)
            x.w[i] ^= chain.w[i];
        store_block(dst, x);
        chain = c;
    }
    store_block(iv, chain);
}

uint32_t sub_word(uint32_t w)
{
    return kT.sbox[b0(w)] | (uint32_t)kT.sbox[b1(w)] << 8 | (uint32_t)kT.sbox[b2(w)] << 16 |
           (uint32_t)kT.sbox[b3(w)] << 24;
}

// InvMixColumns of one column: the decryption table undoes its own
// substitution when fed the S-box of each byte.
uint32_t inv_mix(uint32_t w)
{
    // Feeding byte 1 shows the cancellation: sbox[1] is 0x7C, inv_sbox[0x7C] is 1 again, and the
    // row 0 word is 0x0B0D090E, the bare multiples 14, 9, 13 and 11.
    return lookup(kT.dec, 0, kT.sbox[b0(w)]) ^ lookup(kT.dec, 1, kT.sbox[b1(w)]) ^
           lookup(kT.dec, 2, kT.sbox[b2(w)]) ^ lookup(kT.dec, 3, kT.sbox[b3(w)]);
}

}  // namespace

extern "C" {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this source.
const int mx_aes_size = sizeof(MXAES);

MXAES *mx_aes_alloc(void) { return static_cast<MXAES *>(mx_mallocz(sizeof(MXAES))); }

int mx_aes_init(MXAES *a, const uint8_t *key, int key_bits, int decrypt)
{
    // The size is checked before the context is touched, so a rejected call leaves an earlier key
    // usable.
    if (key_bits != 128 && key_bits != 192 && key_bits != 256)
        return MXERROR(EINVAL);
    const int nk = key_bits / 32;
    const int rounds = nk + 6;
    // One word per column for rounds + 1 keys: 128 bits give 10 rounds and 44 words, 192 give 12
    // and 52, 256 give 14 and 60, which fills w exactly.
    const int total = 4 * (rounds + 1);
    uint32_t w[60];
    for (int i = 0; i < nk; i++)
        w[i] = load_le32(key + 4 * i);
    uint32_t rcon = 1;
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // With row 0 in the low byte, the schedule's byte rotation is a right rotation by 8,
            // and the round constant enters at the low byte.
            t = sub_word(mxpriv::rotr32(t, 8)) ^ rcon;
            // Doubles the constant in GF(2^8): after 0x80 comes 0x100 ^ 0x11B = 0x1B.
            rcon = (rcon << 1) ^ ((rcon & 0x80) ? 0x11B : 0);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    a->rounds = rounds;
    for (int r = 0; r <= rounds; r++) {
        // The cipher loops count down, so encryption stores its first key at the highest index.
        // Decryption keeps the natural order, which makes the last expanded key the first one
        // applied.
        int dst = decrypt ? r : rounds - r;
        for (int j = 0; j < 4; j++) {
            uint32_t v = w[4 * r + j];
            // The decryption tables apply InvMixColumns before the key is added, so the inner keys
            // must go through it too. The outermost two are added outside those rounds and stay as
            // they are.
            if (decrypt && r > 0 && r < rounds)
                v = inv_mix(v);
            a->round_key[dst].u32[j] = v;
        }
    }
    a->crypt = decrypt ? crypt_dec : crypt_enc;
#if defined(__x86_64__) || defined(__i386__)
    // A null result keeps the portable routine chosen above; a replacement must accept the same
    // round key layout.
    if (MXAESCryptFn fast = mxpriv_aes_crypt_x86(decrypt))
        a->crypt = fast;
#endif
    return 0;
}

void mx_aes_crypt(MXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    (void)decrypt;
    // The direction was fixed by the key layout and the stored routine, so it cannot be switched
    // for a single call.
    a->crypt(a, dst, src, count, iv, a->rounds);
}

}  // extern "C"
