// Block and stream ciphers checked against OpenSSL (default and legacy
// providers) and the published vectors of each algorithm.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <openssl/evp.h>

#include "libmxutil/aes.h"
#include "libmxutil/aes_ctr.h"
#include "libmxutil/blowfish.h"
#include "libmxutil/camellia.h"
#include "libmxutil/cast5.h"
#include "libmxutil/cpu.h"
#include "libmxutil/des.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/random_seed.h"
#include "libmxutil/rc4.h"
#include "libmxutil/tea.h"
#include "libmxutil/twofish.h"
#include "libmxutil/xtea.h"
#include "support/test_support.h"
#include "unit/crypto_oracle.h"

using namespace mxtest;

namespace {

// One-shot OpenSSL run without padding; empty on failure.
Bytes openssl_crypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool decrypt)
{
    // Several ciphers used below, such as RC4, Blowfish, CAST5 and single DES, live in OpenSSL's
    // legacy provider, so nothing is fetched until it is there.
    if (!openssl_legacy_loaded())
        return {};
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!c)
        return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Without padding the output is as long as the input; the 64 extra bytes are slack and are cut
    // off by the resize at the end.
    Bytes out(in.size() + 64);
    int n1 = 0, n2 = 0;
    // The order matters. The first init picks cipher and direction, then the key length is set,
    // and only then is the key loaded, because variable-length ciphers would otherwise read their
    // default number of key bytes. With padding off, the final step fails for block-mode input
    // that is not a whole number of blocks.
    bool ok = EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, !decrypt, nullptr) &&
              EVP_CIPHER_CTX_set_key_length(ctx, (int)key.size()) &&
              EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), !decrypt,
                                 nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()) &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    // Both objects are released before ok is looked at, so a failed run frees them too.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    if (!ok)
        return {};
    // Update wrote n1 bytes and Final added n2 behind them. Empty input also ends in an empty
    // result, so callers compare the size with that of their input instead of testing for
    // emptiness.
    out.resize(n1 + n2);
    return out;
}

using InitFn = std::function<int(const Bytes &key)>;
// Processes nblocks; iv null for ECB.
using CryptFn = std::function<void(uint8_t *dst, const uint8_t *src, int nblocks, uint8_t *iv, bool decrypt)>;

// Random keys, data and chunkings through our cipher, compared with
// OpenSSL's one-shot ECB and CBC in both directions; every other round
// runs in place.
void compare_block_cipher(const char *ecb, const char *cbc, int block, const std::vector<int> &key_bytes,
                          const InitFn &init, const CryptFn &crypt, int rounds = 12)
{
    // ASSERT in this void helper leaves only the helper, not the test that called it, so a caller
    // goes on to its next statement after a failure.
    ASSERT_TRUE(openssl_legacy_loaded());
    for (int klen : key_bytes) {
        for (int round = 0; round < rounds; round++) {
            Bytes key = random_bytes(klen);
            // One init serves all four runs below, ECB and CBC in both directions, so a cipher
            // with separate contexts per direction must key both of them in init.
            ASSERT_EQ(init(key), 0) << ecb << " key " << klen;
            for (bool use_cbc : {false, true}) {
                for (bool decrypt : {false, true}) {
                    // Zero blocks is a legal draw, so the cipher is also asked to handle empty
                    // data.
                    int nblocks = rand_int(0, 200);
                    Bytes in = random_bytes((size_t)nblocks * block), iv = random_bytes(block);
                    Bytes want = openssl_crypt(use_cbc ? cbc : ecb, key, use_cbc ? iv : Bytes(), in, decrypt);
                    ASSERT_EQ(want.size(), in.size()) << (use_cbc ? cbc : ecb) << " unavailable";
                    // out is always the source. In odd rounds it is the destination as well and is
                    // overwritten; in even rounds the result goes to dst and out keeps the input.
                    Bytes out = in;
                    bool in_place = round & 1;
                    Bytes dst(in.size());
                    int done = 0;
                    // The data is fed in pieces, and the same iv buffer is passed each time, so
                    // chaining across calls works only if the cipher writes the updated iv back.
                    // done counts blocks, hence the multiplication by block for byte offsets.
                    for (size_t c : random_chunks(nblocks)) {
                        uint8_t *d = (in_place ? out.data() : dst.data()) + (size_t)done * block;
                        crypt(d, out.data() + (size_t)done * block, (int)c, use_cbc ? iv.data() : nullptr, decrypt);
                        done += (int)c;
                    }
                    const Bytes &got = in_place ? out : dst;
                    ASSERT_EQ(to_hex(got), to_hex(want))
                        << (use_cbc ? cbc : ecb) << " key " << klen << " blocks " << nblocks << " dec " << decrypt;
                    // With no blocks there is no last ciphertext block, and the pointer below
                    // would fall before the start of the buffer.
                    if (use_cbc && nblocks) {
                        // The ciphertext is the input when decrypting and the output when
                        // encrypting. in is used and not out, because an in-place run has
                        // overwritten out. With three 8-byte blocks the last one starts at 24 - 8
                        // = 16.
                        const uint8_t *last = (decrypt ? in.data() : got.data()) + in.size() - block;
                        EXPECT_EQ(to_hex(iv), to_hex(last, block)) << "iv must hold the last ciphertext block";
                    }
                }
            }
        }
    }
}

// All three are hex strings. plain and cipher are compared as text with what to_hex returns, so
// they must be written in the same form. The struct does not own the characters; they have to
// outlive it.
struct Vector {
    const char *key, *plain, *cipher;
};

// Encrypts each plaintext and then decrypts the result, both without an iv and so as ECB. The
// plaintext must be a whole number of blocks, since the division drops any remainder.
void check_vectors(const std::vector<Vector> &vs, int block, const InitFn &init, const CryptFn &crypt)
{
    for (const auto &v : vs) {
        Bytes key = from_hex(v.key), pt = from_hex(v.plain);
        ASSERT_EQ(init(key), 0) << v.key;
        Bytes out(pt.size());
        crypt(out.data(), pt.data(), (int)pt.size() / block, nullptr, false);
        EXPECT_EQ(to_hex(out), v.cipher) << "key " << v.key;
        Bytes back(pt.size());
        // The input is our own ciphertext, not the expected one, so a wrong encryption can make
        // this check fail as well.
        crypt(back.data(), out.data(), (int)pt.size() / block, nullptr, true);
        EXPECT_EQ(to_hex(back), v.plain) << "key " << v.key;
    }
}

// Round trip in CBC over random chunkings, for ciphers without an oracle
// for that mode: decrypting in other chunks must restore the data.
void check_cbc_round_trip(int block, const InitFn &init, const CryptFn &crypt, int klen)
{
    for (int round = 0; round < 10; round++) {
        ASSERT_EQ(init(random_bytes(klen)), 0);
        // At least one block is needed, because the check of the first ciphertext block reads a
        // full block of plaintext and of ciphertext.
        int nblocks = rand_int(1, 100);
        Bytes in = random_bytes((size_t)nblocks * block), iv0 = random_bytes(block);
        Bytes ct(in.size()), pt(in.size());
        // crypt changes the iv it is given, so it works on a copy and iv0 stays intact for the
        // first-block check and for decryption.
        Bytes iv = iv0;
        int done = 0;
        for (size_t c : random_chunks(nblocks)) {
            crypt(ct.data() + (size_t)done * block, in.data() + (size_t)done * block, (int)c, iv.data(), false);
            done += (int)c;
        }
        // CBC by definition: block i is E(p_i ^ c_{i-1}); check the first two.
        Bytes x(block), e(block);
        // A round trip alone would accept a chaining rule that is wrong in the same way in both
        // directions. So the first block is rebuilt by hand: plaintext XOR iv0, encrypted as a
        // single ECB block, must equal the start of the ciphertext.
        for (int j = 0; j < block; j++)
            x[j] = in[j] ^ iv0[j];
        crypt(e.data(), x.data(), 1, nullptr, false);
        EXPECT_EQ(to_hex(e), to_hex(ct.data(), block));
        // Encryption left its last ciphertext block in iv, while decryption has to begin with the
        // original one.
        iv = iv0;
        done = 0;
        // A second, separate draw of chunks, so the call boundaries of decryption need not match
        // those of encryption.
        for (size_t c : random_chunks(nblocks)) {
            crypt(pt.data() + (size_t)done * block, ct.data() + (size_t)done * block, (int)c, iv.data(), true);
            done += (int)c;
        }
        ASSERT_EQ(pt, in);
    }
}

// Runs body once with the library's default block routines and once with
// the portable ones forced.
void for_each_aes_impl(const std::function<void(const char *)> &body)
{
    // Bodies set their keys inside the callback, so each run builds its key schedule under the
    // flags then in force. A failed ASSERT in a body returns only from that body, which means the
    // forced flags are still lifted at the end.
    body("default");
    mx_force_cpu_flags(0);
    body("portable");
    mx_force_cpu_flags(-1);
}

}  // namespace

// ---------------------------------------------------------------------------
// AES

TEST(Aes, Fips197Vectors)
{
    MXAES *a = mx_aes_alloc();
    ASSERT_NE(a, nullptr);
    const std::vector<Vector> kVectors = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for_each_aes_impl([&](const char *impl) {
        SCOPED_TRACE(impl);
        for (const auto &v : kVectors) {
            Bytes key = from_hex(v.key), pt = from_hex(v.plain), out(16);
            // The length is passed in bits, so 16 key bytes become 128. The last argument fixes
            // the direction, which is why the same context is initialised again before decrypting.
            ASSERT_EQ(mx_aes_init(a, key.data(), (int)key.size() * 8, 0), 0);
            mx_aes_crypt(a, out.data(), pt.data(), 1, nullptr, 0);
            EXPECT_EQ(to_hex(out), v.cipher);
            ASSERT_EQ(mx_aes_init(a, key.data(), (int)key.size() * 8, 1), 0);
            // Source and destination are the same buffer here, so single-block in-place decryption
            // is covered too.
            mx_aes_crypt(a, out.data(), out.data(), 1, nullptr, 1);
            EXPECT_EQ(to_hex(out), v.plain);
        }
    });
    mx_free(a);
}

TEST(Aes, MatchesOpenSslEcbAndCbc)
{
    // The direction is fixed at initialisation: one context per direction.
    MXAES *enc = mx_aes_alloc(), *dec = mx_aes_alloc();
    // Both pointers are checked at once, before any lambda captures them.
    ASSERT_TRUE(enc && dec);
    for_each_aes_impl([&](const char *impl) {
        SCOPED_TRACE(impl);
        for (int bits : {128, 192, 256}) {
            std::string ecb = "AES-" + std::to_string(bits) + "-ECB", cbc = "AES-" + std::to_string(bits) + "-CBC";
            compare_block_cipher(
                ecb.c_str(), cbc.c_str(), 16, {bits / 8},
                [&](const Bytes &k) {
                    // Both contexts get the same key, since the helper runs both directions after
                    // one init. The first error wins; otherwise the result of the second init is
                    // returned.
                    int r = mx_aes_init(enc, k.data(), bits, 0);
                    return r ? r : mx_aes_init(dec, k.data(), bits, 1);
                },
                [&](uint8_t *d, const uint8_t *s, int n, uint8_t *iv, bool decrypt) {
                    // The flag is used twice: it selects the context keyed for that direction and
                    // tells the cipher how to chain. The two must agree.
                    mx_aes_crypt(decrypt ? dec : enc, d, s, n, iv, decrypt);
                },
                6);
        }
    });
    mx_free(enc);
    mx_free(dec);
}

TEST(Aes, CbcOverTwoCallsEqualsOneCall)
{
    MXAES *a = mx_aes_alloc();
    ASSERT_NE(a, nullptr);
    // 64 bytes are four blocks. They are processed once in one call and once as two calls of two
    // blocks, the second starting at byte 32.
    Bytes key = random_bytes(16), data = random_bytes(64), iv0 = random_bytes(16);
    for (int dec : {0, 1}) {
        ASSERT_EQ(mx_aes_init(a, key.data(), 128, dec), 0);
        Bytes one(64), two(64), iv = iv0;
        mx_aes_crypt(a, one.data(), data.data(), 4, iv.data(), dec);
        // The iv left by the single call is kept, because the split calls must end with the same
        // iv as well as the same data.
        Bytes iv_one = iv;
        iv = iv0;
        mx_aes_crypt(a, two.data(), data.data(), 2, iv.data(), dec);
        mx_aes_crypt(a, two.data() + 32, data.data() + 32, 2, iv.data(), dec);
        EXPECT_EQ(one, two);
        EXPECT_EQ(iv, iv_one);
    }
    mx_free(a);
}

TEST(Aes, InitRejectsOtherKeySizes)
{
    MXAES *a = mx_aes_alloc();
    ASSERT_NE(a, nullptr);
    uint8_t key[64] = {0};
    // Only 128, 192 and 256 are AES key sizes. The list has values just off them (127, 257), a
    // multiple of 32 in between (160), and zero and negative lengths.
    for (int bits : {0, 64, 127, 160, 257, 512, -128})
        EXPECT_EQ(mx_aes_init(a, key, bits, 0), MXERROR(EINVAL)) << bits;
    // A lower bound for the context: AES-256 has 14 rounds and needs 15 round keys of 16 bytes, to
    // which two more blocks and an int are added. With a 4-byte int that is 240 + 32 + 4 = 276.
    EXPECT_GE(mx_aes_size, (int)(15 * 16 + 2 * 16 + sizeof(int)));
    mx_free(a);
}

TEST(AesCtr, MatchesOpenSslCtrInRandomChunks)
{
    MXAESCTR *c = mx_aes_ctr_alloc();
    ASSERT_NE(c, nullptr);
    for_each_aes_impl([&](const char *impl) {
        SCOPED_TRACE(impl);
        for (int round = 0; round < 30; round++) {
            // The iv is only the 8-byte nonce. The data length is arbitrary, so the last block is
            // often a partial one.
            Bytes key = random_bytes(16), iv = random_bytes(8), data = random_bytes(rand_int(0, 5000));
            ASSERT_EQ(mx_aes_ctr_init(c, key.data()), 0);
            mx_aes_ctr_set_iv(c, iv.data());
            Bytes full_iv = iv;
            // OpenSSL takes the whole 16-byte counter block, so the nonce is followed by a block
            // counter of zero. 5000 bytes use at most 313 blocks, so the counter never carries
            // into the nonce.
            full_iv.resize(16, 0);
            Bytes want = openssl_crypt("AES-128-CTR", key, full_iv, data, false);
            ASSERT_EQ(want.size(), data.size());
            Bytes out = data;
            size_t off = 0;
            for (size_t n : random_chunks(data.size())) {
                // Runs in place. A chunk may end inside a block, and the next call must go on with
                // the unused keystream bytes.
                mx_aes_ctr_crypt(c, out.data() + off, out.data() + off, (int)n);
                off += n;
            }
            ASSERT_EQ(to_hex(out), to_hex(want)) << data.size();
        }
    });
    mx_aes_ctr_free(c);
}

TEST(AesCtr, SplitCallsContinueTheKeystream)
{
    MXAESCTR *c = mx_aes_ctr_alloc();
    ASSERT_NE(c, nullptr);
    Bytes key = random_bytes(16), iv = random_bytes(8), data = random_bytes(32);
    ASSERT_EQ(mx_aes_ctr_init(c, key.data()), 0);
    mx_aes_ctr_set_iv(c, iv.data());
    Bytes one(32), two(32);
    mx_aes_ctr_crypt(c, one.data(), data.data(), 32);
    // Setting the iv again rewinds the stream to its first byte; without it the second run would
    // continue at block 2.
    mx_aes_ctr_set_iv(c, iv.data());
    // The split falls inside the first block: 10 bytes are used here, and the next call must take
    // the remaining 6 before it starts block 1.
    mx_aes_ctr_crypt(c, two.data(), data.data(), 10);
    mx_aes_ctr_crypt(c, two.data() + 10, data.data() + 10, 22);
    EXPECT_EQ(one, two);
    // Two blocks used: the block counter (second half) is 2.
    const uint8_t *ctr = mx_aes_ctr_get_iv(c);
    EXPECT_EQ(to_hex(ctr, 8), to_hex(iv));
    EXPECT_EQ(to_hex(ctr + 8, 8), "0000000000000002");
    mx_aes_ctr_free(c);
}

TEST(AesCtr, BlockCounterWrapsWithinItsEightBytes)
{
    MXAESCTR *c = mx_aes_ctr_alloc();
    ASSERT_NE(c, nullptr);
    Bytes key = random_bytes(16);
    // The first half is the nonce, the second half a block counter at its highest value, so the
    // step to the second block has to wrap.
    Bytes iv = from_hex("0011223344556677ffffffffffffffff");
    ASSERT_EQ(mx_aes_ctr_init(c, key.data()), 0);
    // This setter takes all 16 bytes, whereas mx_aes_ctr_set_iv takes the 8-byte nonce.
    mx_aes_ctr_set_full_iv(c, iv.data());
    // Encrypting zeros returns the bare keystream, because XOR with zero changes nothing.
    Bytes zeros(32, 0), ks(32);
    mx_aes_ctr_crypt(c, ks.data(), zeros.data(), 32);
    // Keystream = ECB of the counter blocks ...77ffff..ff and ...7700..00 (no carry into the nonce).
    Bytes blocks = iv;
    Bytes second = from_hex("00112233445566770000000000000000");
    blocks.insert(blocks.end(), second.begin(), second.end());
    // ECB of hand-made counter blocks serves as the reference because OpenSSL's own CTR mode
    // counts over all 16 bytes and would carry into the nonce.
    EXPECT_EQ(to_hex(ks), to_hex(openssl_crypt("AES-128-ECB", key, {}, blocks, false)));
    // The counter is stepped after each block: it wraps to 0 for the second block and stands at 1
    // afterwards.
    EXPECT_EQ(to_hex(mx_aes_ctr_get_iv(c), 16), "00112233445566770000000000000001");
    mx_aes_ctr_free(c);
}

TEST(AesCtr, IvHelpers)
{
    MXAESCTR *c = mx_aes_ctr_alloc();
    ASSERT_NE(c, nullptr);
    uint8_t key[16] = {0};
    ASSERT_EQ(mx_aes_ctr_init(c, key), 0);
    EXPECT_EQ(to_hex(mx_aes_ctr_get_iv(c), 16), std::string(32, '0'));
    // The nonce ends in 07ff, so adding one must carry into the next byte and give 0800, with the
    // block counter back at zero.
    Bytes iv = from_hex("01020304050607ff");
    mx_aes_ctr_set_iv(c, iv.data());
    uint8_t buf[5] = {0};
    mx_aes_ctr_crypt(c, buf, buf, 5);   // leaves a partial block in use
    mx_aes_ctr_increment_iv(c);
    EXPECT_EQ(to_hex(mx_aes_ctr_get_iv(c), 16), "01020304050608000000000000000000");
    // The offset was cleared: the next byte is the first of a fresh block.
    Bytes one(1), fresh(16);
    // The source byte is zero, so the output is the keystream byte itself and can be compared with
    // the first byte of the encrypted counter block.
    mx_aes_ctr_crypt(c, one.data(), one.data(), 1);
    Bytes ctr = from_hex("01020304050608000000000000000000");
    EXPECT_EQ(one[0], openssl_crypt("AES-128-ECB", Bytes(16, 0), {}, ctr, false)[0]);

    // The highest nonce wraps to zero when it is incremented.
    Bytes all_ff(8, 0xFF);
    mx_aes_ctr_set_iv(c, all_ff.data());
    mx_aes_ctr_increment_iv(c);
    EXPECT_EQ(to_hex(mx_aes_ctr_get_iv(c), 16), std::string(32, '0'));

    mx_aes_ctr_set_random_iv(c);
    std::string r1 = to_hex(mx_aes_ctr_get_iv(c), 16);
    mx_aes_ctr_set_random_iv(c);
    std::string r2 = to_hex(mx_aes_ctr_get_iv(c), 16);
    // The first 16 hex digits are the nonce, and two random draws must differ there. The rest is
    // the block counter, which a new iv resets to zero.
    EXPECT_NE(r1.substr(0, 16), r2.substr(0, 16));
    EXPECT_EQ(r2.substr(16), std::string(16, '0'));
    mx_aes_ctr_free(c);
    // Freeing a null context must be accepted.
    mx_aes_ctr_free(nullptr);
}

TEST(RandomSeed, VariesBetweenCalls)
{
    uint32_t first = mx_get_random_seed();
    int same = 0;
    for (int i = 0; i < 16; i++)
        same += mx_get_random_seed() == first;
    // Single repeats are tolerated; the test fails only if all 16 further seeds equal the first.
    EXPECT_LT(same, 16);
}

TEST(AesCtr, InitReportsAllocationFailure)
{
    uint8_t key[16] = {0};
    int failures = 0;
    for_each_alloc_failure([&] {
        MXAESCTR *c = mx_aes_ctr_alloc();
        // When the context itself could not be allocated there is nothing to initialise, and that
        // run is not counted.
        if (c) {
            int ret = mx_aes_ctr_init(c, key);
            if (ret < 0) {
                EXPECT_EQ(ret, MXERROR(ENOMEM));
                failures++;
            }
        }
        // Reached on every path: with a null context, with one whose init failed, and with one
        // that is fully set up.
        mx_aes_ctr_free(c);
    });
    // Exactly one run may end with init reporting ENOMEM. If init gains another allocation, this
    // number has to be adjusted.
    EXPECT_EQ(failures, 1);
}

// ---------------------------------------------------------------------------
// DES and triple DES

TEST(Des, MatchesOpenSsl)
{
    MXDES *d = mx_des_alloc();
    ASSERT_NE(d, nullptr);
    // Key lengths count the parity bits: 8 bytes are passed as 64 bits and 24 bytes as 192, which
    // selects triple DES.
    InitFn init = [&](const Bytes &k) { return mx_des_init(d, k.data(), (int)k.size() * 8); };
    CryptFn crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        mx_des_crypt(d, dst, src, n, iv, dec);
    };
    // One context is keyed again for both sizes, so nothing of a single-DES key may remain when a
    // triple-DES key follows. Unlike AES, one init covers both directions.
    compare_block_cipher("DES-ECB", "DES-CBC", 8, {8}, init, crypt);
    compare_block_cipher("DES-EDE3-ECB", "DES-EDE3-CBC", 8, {24}, init, crypt);
    // The worked example of the DES literature.
    check_vectors({{"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"}}, 8, init, crypt);
    mx_free(d);
}

TEST(Des, MacIsLastCbcBlockFromZeroIv)
{
    MXDES *d = mx_des_alloc();
    ASSERT_NE(d, nullptr);
    for (int klen : {8, 24}) {
        Bytes key = random_bytes(klen), data = random_bytes(8 * rand_int(1, 50));
        ASSERT_EQ(mx_des_init(d, key.data(), klen * 8), 0);
        uint8_t mac[8];
        // The length is given in blocks, not bytes, and just one 8-byte block is written however
        // long the data is.
        mx_des_mac(d, mac, data.data(), (int)data.size() / 8);
        // The MAC is defined by CBC from an all-zero iv, so the reference is a full CBC run of
        // which only the last 8 bytes are compared.
        Bytes cbc = openssl_crypt(klen == 8 ? "DES-CBC" : "DES-EDE3-CBC", key, Bytes(8, 0), data, false);
        ASSERT_EQ(cbc.size(), data.size());
        EXPECT_EQ(to_hex(mac, 8), to_hex(cbc.data() + cbc.size() - 8, 8));
    }
    mx_free(d);
}

TEST(Des, InitRejectsOtherKeySizes)
{
    MXDES d;
    uint8_t key[24] = {0};
    // 56 and 168 are the key sizes without parity bits and are refused, as is 128, the two-key
    // form.
    for (int bits : {0, 56, 128, 168, 256})
        EXPECT_EQ(mx_des_init(&d, key, bits), MXERROR(EINVAL)) << bits;
}

// ---------------------------------------------------------------------------
// RC4

TEST(Rc4, MatchesOpenSslIncludingRawKeystream)
{
    ASSERT_TRUE(openssl_legacy_loaded());
    MXRC4 *r = mx_rc4_alloc();
    ASSERT_NE(r, nullptr);
    // 300 bytes is longer than the 256-byte RC4 state. Key setup takes one key byte for each state
    // entry, so the bytes after the first 256 have no effect.
    for (int klen : {1, 5, 7, 16, 32, 100, 256, 300}) {
        Bytes key = random_bytes(klen), data = random_bytes(rand_int(0, 4000));
        Bytes want = openssl_crypt("RC4", key, {}, data, false);
        ASSERT_EQ(want.size(), data.size()) << "RC4 unavailable";
        ASSERT_EQ(mx_rc4_init(r, key.data(), klen * 8), 0);
        Bytes out(data.size());
        size_t off = 0;
        for (size_t n : random_chunks(data.size())) {
            // The cipher state moves on with each call, so the chunks must be processed in order.
            // RC4 has no iv, hence the null.
            mx_rc4_crypt(r, out.data() + off, data.data() + off, (int)n, nullptr, 0);
            off += n;
        }
        EXPECT_EQ(to_hex(out), to_hex(want)) << klen;

        Bytes zeros(300, 0), ks(300);
        // A new init rewinds the stream, because the run above has already advanced the state.
        ASSERT_EQ(mx_rc4_init(r, key.data(), klen * 8), 0);
        // A null source asks for the keystream itself, which must equal what OpenSSL makes of 300
        // zero bytes.
        mx_rc4_crypt(r, ks.data(), nullptr, 300, nullptr, 1);
        EXPECT_EQ(to_hex(ks), to_hex(openssl_crypt("RC4", key, {}, zeros, false)));
    }
    // Lengths have to be positive whole bytes: 12 is one and a half, and 2052 is 256 bytes and 4
    // bits.
    for (int bits : {0, 4, 12, -8, 2052})
        EXPECT_EQ(mx_rc4_init(r, (const uint8_t *)"key", bits), MXERROR(EINVAL)) << bits;
    mx_free(r);
}

// ---------------------------------------------------------------------------
// Blowfish

TEST(Blowfish, MatchesOpenSsl)
{
    MXBlowfish *b = mx_blowfish_alloc();
    ASSERT_NE(b, nullptr);
    // The key length is given in bytes here, not in bits as for the other ciphers with a length
    // argument.
    InitFn init = [&](const Bytes &k) { return mx_blowfish_init(b, k.data(), (int)k.size()); };
    CryptFn crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        mx_blowfish_crypt(b, dst, src, n, iv, dec);
    };
    // The lengths run from a single byte to 56 bytes, the 448-bit maximum of Blowfish, with 33 as
    // one that does not fill whole 32-bit words.
    compare_block_cipher("BF-ECB", "BF-CBC", 8, {1, 4, 8, 16, 33, 56}, init, crypt, 4);
    // Schneier's published vectors.
    check_vectors({{"0000000000000000", "0000000000000000", "4ef997456198dd78"},
                   {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
                   {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"}},
                  8, init, crypt);
    EXPECT_EQ(mx_blowfish_init(b, (const uint8_t *)"k", 0), MXERROR(EINVAL));
    mx_free(b);
}

TEST(Blowfish, HalvesInterfaceMatchesBlockInterface)
{
    MXBlowfish b;
    Bytes key = random_bytes(16), block = random_bytes(8), out(8);
    ASSERT_EQ(mx_blowfish_init(&b, key.data(), 16), 0);
    mx_blowfish_crypt(&b, out.data(), block.data(), 1, nullptr, 0);
    // The halves are big-endian: bytes 01 02 03 04 give 0x01020304. The first byte is cast before
    // the shift, because as a signed int a value of 0x80 or more would not fit when moved up by 24
    // bits.
    uint32_t l = (uint32_t)block[0] << 24 | block[1] << 16 | block[2] << 8 | block[3];
    uint32_t r = (uint32_t)block[4] << 24 | block[5] << 16 | block[6] << 8 | block[7];
    // l and r are both input and output, so the next call with the decrypt flag starts from the
    // encrypted halves.
    mx_blowfish_crypt_ecb(&b, &l, &r, 0);
    EXPECT_EQ(l, (uint32_t)out[0] << 24 | out[1] << 16 | out[2] << 8 | out[3]);
    EXPECT_EQ(r, (uint32_t)out[4] << 24 | out[5] << 16 | out[6] << 8 | out[7]);
    mx_blowfish_crypt_ecb(&b, &l, &r, 1);
    EXPECT_EQ(l, (uint32_t)block[0] << 24 | block[1] << 16 | block[2] << 8 | block[3]);
}

// ---------------------------------------------------------------------------
// Camellia

TEST(Camellia, MatchesOpenSslAndRfc3713)
{
    MXCAMELLIA *c = mx_camellia_alloc();
    ASSERT_NE(c, nullptr);
    InitFn init = [&](const Bytes &k) { return mx_camellia_init(c, k.data(), (int)k.size() * 8); };
    CryptFn crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        mx_camellia_crypt(c, dst, src, n, iv, dec);
    };
    // Each key size is a separate OpenSSL cipher, so every call passes the one key length that its
    // names stand for.
    compare_block_cipher("CAMELLIA-128-ECB", "CAMELLIA-128-CBC", 16, {16}, init, crypt, 6);
    compare_block_cipher("CAMELLIA-192-ECB", "CAMELLIA-192-CBC", 16, {24}, init, crypt, 6);
    compare_block_cipher("CAMELLIA-256-ECB", "CAMELLIA-256-CBC", 16, {32}, init, crypt, 6);
    // The same plaintext is used with keys of 128, 192 and 256 bits, so the rows differ only
    // through the key.
    check_vectors(
        {{"0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210", "67673138549669730857065648eabe43"},
         {"0123456789abcdeffedcba98765432100011223344556677", "0123456789abcdeffedcba9876543210",
          "b4993401b3e996f84ee5cee7d79b09b9"},
         {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", "0123456789abcdeffedcba9876543210",
          "9acc237dff16d76c20ef7c919e3a7509"}},
        16, init, crypt);
    uint8_t key[32] = {0};
    for (int bits : {0, 64, 160, 512})
        EXPECT_EQ(mx_camellia_init(c, key, bits), MXERROR(EINVAL)) << bits;
    EXPECT_GE(mx_camellia_size, 1);
    mx_free(c);
}

// ---------------------------------------------------------------------------
// CAST5

TEST(Cast5, MatchesOpenSslAndRfc2144)
{
    MXCAST5 *c = mx_cast5_alloc();
    ASSERT_NE(c, nullptr);
    InitFn init = [&](const Bytes &k) { return mx_cast5_init(c, k.data(), (int)k.size() * 8); };
    CryptFn crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        // An iv requires crypt2, as mx_cast5_crypt has no such parameter. Without one, a random
        // choice between the two functions covers both, and they must give the same ECB result.
        if (iv)
            mx_cast5_crypt2(c, dst, src, n, iv, dec);
        else if (rand_int(0, 1))
            mx_cast5_crypt(c, dst, src, n, dec);
        else
            mx_cast5_crypt2(c, dst, src, n, nullptr, dec);
    };
    // 5 to 10 key bytes use 12 rounds, 11 to 16 use 16.
    compare_block_cipher("CAST5-ECB", "CAST5-CBC", 8, {5, 8, 10, 11, 13, 16}, init, crypt, 4);
    // The keys have 16, 10 and 5 bytes, so both the 16-round and the 12-round schedule are
    // checked.
    check_vectors({{"0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
                   {"01234567123456782345", "0123456789abcdef", "eb6a711a2c02271b"},
                   {"0123456712", "0123456789abcdef", "7ac816d16e9b302e"}},
                  8, init, crypt);
    uint8_t key[17] = {0};
    // Valid keys are whole bytes from 40 to 128 bits: 32 is too short, 41 is not a whole byte, and
    // 136 is one byte too long.
    for (int bits : {0, 32, 41, 136, 256})
        EXPECT_EQ(mx_cast5_init(c, key, bits), MXERROR(EINVAL)) << bits;
    EXPECT_GE(mx_cast5_size, 1);
    mx_free(c);
}

// ---------------------------------------------------------------------------
// TEA and XTEA (no OpenSSL oracle: published vectors, then CBC round trips)

TEST(Tea, PublishedVectorsAndCbc)
{
    MXTEA *t = mx_tea_alloc();
    ASSERT_NE(t, nullptr);
    // mx_tea_init gives no status to pass on, so the wrapper returns 0, which the helpers take as
    // success.
    InitFn init = [&](const Bytes &k) {
        mx_tea_init(t, k.data(), 64);
        return 0;
    };
    CryptFn crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        mx_tea_crypt(t, dst, src, n, iv, dec);
    };
    check_vectors({{"00000000000000000000000000000000", "0000000000000000", "41ea3a0a94baa940"},
                   {"00000000000000000000000000000000", "0102030405060708", "6a2f9cf3fccf3c55"},
                   {"00112233445566778899aabbccddeeff", "0102030405060708", "deb1c0a27e745db3"},
                   {"00112233445566778899aabbccddeeff", "0123456789abcdef", "126c6b92c0653a3e"}},
                  8, init, crypt);
    // Without an oracle, CBC is tied to the ECB path that the vectors have just checked.
    check_cbc_round_trip(8, init, crypt, 16);
    EXPECT_GE(mx_tea_size, 1);
    mx_free(t);
}

TEST(Xtea, PublishedVectorsInBothByteOrders)
{
    const std::vector<Vector> kVectors = {
        {"000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
        {"000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
        {"000102030405060708090a0b0c0d0e0f", "5a5b6e278948d77f", "4141414141414141"},
        {"00000000000000000000000000000000", "4142434445464748", "a0390589f8b8efa5"},
        {"00000000000000000000000000000000", "4141414141414141", "ed23375a821a8c2d"},
        {"00000000000000000000000000000000", "70e1225d6e4e7655", "4141414141414141"},
    };
    MXXTEA *x = mx_xtea_alloc();
    ASSERT_NE(x, nullptr);
    InitFn init = [&](const Bytes &k) {
        mx_xtea_init(x, k.data());
        return 0;
    };
    CryptFn crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        mx_xtea_crypt(x, dst, src, n, iv, dec);
    };
    check_vectors(kVectors, 8, init, crypt);
    check_cbc_round_trip(8, init, crypt, 16);

    // The little-endian variant is the same cipher on byte-reversed words.
    auto swap_words = [](const char *hex) {
        Bytes b = from_hex(hex);
        for (size_t i = 0; i < b.size(); i += 4)
            std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
        return to_hex(b);
    };
    // store owns the text to which the pointers in le refer, so it has to live as long as le is in
    // use.
    std::vector<std::string> store;
    std::vector<Vector> le;
    for (const auto &v : kVectors) {
        store.push_back(swap_words(v.key));
        store.push_back(swap_words(v.plain));
        store.push_back(swap_words(v.cipher));
    }
    // Pointers are taken only after store is complete, since a growing vector may move its
    // strings. Each vector fills three slots, so number 2 uses 6, 7 and 8.
    for (size_t i = 0; i < kVectors.size(); i++)
        le.push_back({store[3 * i].c_str(), store[3 * i + 1].c_str(), store[3 * i + 2].c_str()});
    // The little-endian init and crypt belong together. They reuse the same context, which is
    // keyed again on each call.
    InitFn le_init = [&](const Bytes &k) {
        mx_xtea_le_init(x, k.data());
        return 0;
    };
    CryptFn le_crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        mx_xtea_le_crypt(x, dst, src, n, iv, dec);
    };
    check_vectors(le, 8, le_init, le_crypt);
    check_cbc_round_trip(8, le_init, le_crypt, 16);
    mx_free(x);
}

// ---------------------------------------------------------------------------
// Twofish (no OpenSSL oracle: the paper's vectors and an independent
// implementation's outputs)

TEST(Twofish, PublishedVectorsAndCbc)
{
    MXTWOFISH *t = mx_twofish_alloc();
    ASSERT_NE(t, nullptr);
    InitFn init = [&](const Bytes &k) { return mx_twofish_init(t, k.data(), (int)k.size() * 8); };
    CryptFn crypt = [&](uint8_t *dst, const uint8_t *src, int n, uint8_t *iv, bool dec) {
        mx_twofish_crypt(t, dst, src, n, iv, dec);
    };
    // The first rows form a chain: the plaintext of the second is the ciphertext of the first, and
    // the third takes the two earlier ciphertexts as key and plaintext. In the byte formulas
    // values wrap at 256, so key byte 20 is 261 - 256 = 5.
    check_vectors(
        {// Paper, ECB table: the first steps of the 128-bit chain.
         {"00000000000000000000000000000000", "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
         {"00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419"},
         {"9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419", "019f9809de1711858faac3a3ba20fbc3"},
         // Paper, one vector per key size.
         {"0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
          "cfd1d2e5a9be9cdf501f13b892bd2248"},
         {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", "00000000000000000000000000000000",
          "37527be0052334b89f0cfccae87cfa20"},
         // Another implementation on key bytes i * 13 + 1 and plaintext bytes i * 5 + 2.
         {"010e1b2835424f5c697683909daab7c4", "02070c11161b20252a2f34393e43484d", "e54793fc23ced5684b12954f539f5bc4"},
         {"010e1b2835424f5c697683909daab7c4d1deebf805121f2c", "02070c11161b20252a2f34393e43484d",
          "60f5ce044f713072ca067bab2e0642b0"},
         {"010e1b2835424f5c697683909daab7c4d1deebf805121f2c394653606d7a8794", "02070c11161b20252a2f34393e43484d",
          "adfaf7bbb691e4dde5888ea1dcb23fdd"}},
        16, init, crypt);
    check_cbc_round_trip(16, init, crypt, 32);

    // Short keys are zero-padded to the next schedule size; longer ones cut at 256 bits.
    Bytes key = random_bytes(40), pt = random_bytes(16);
    auto enc = [&](const Bytes &k, int bits) {
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a lambda
        // that returns Bytes.
        EXPECT_EQ(mx_twofish_init(t, k.data(), bits), 0);
        Bytes out(16);
        mx_twofish_crypt(t, out.data(), pt.data(), 1, nullptr, 0);
        return out;
    };
    for (auto [bits, padded] : {std::pair{40, 16}, {128, 16}, {136, 24}, {192, 24}, {200, 32}, {320, 32}}) {
        // Builds the equivalent full-size key by hand. For 40 bits it takes 5 bytes and adds 11
        // zeros to reach 16; for 320 bits it keeps the first 32 of 40 bytes.
        Bytes k(key.begin(), key.begin() + std::min(bits / 8, 32));
        k.resize(padded, 0);
        // The raw length and the padded key must encrypt the same plaintext alike, which shows
        // that both lead to the same key schedule.
        EXPECT_EQ(enc(key, bits), enc(k, padded * 8)) << bits;
    }
    EXPECT_EQ(mx_twofish_init(t, key.data(), -1), MXERROR(EINVAL));
    EXPECT_GE(mx_twofish_size, 1);
    mx_free(t);
}
