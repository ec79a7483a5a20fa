// Digests, HMAC and the by-name front end, checked against OpenSSL, zlib and
// published test vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include "libmxutil/adler32.h"
#include "libmxutil/base64.h"
#include "libmxutil/error.h"
#include "libmxutil/hash.h"
#include "libmxutil/hmac.h"
#include "libmxutil/md5.h"
#include "libmxutil/mem.h"
#include "libmxutil/murmur3.h"
#include "libmxutil/ripemd.h"
#include "libmxutil/sha.h"
#include "libmxutil/sha512.h"
#include "support/test_support.h"
#include "unit/crypto_oracle.h"

using namespace mxtest;

namespace {

// unique_ptr hands the deleter its pointer by value, while mx_hash_freep takes the address of a
// pointer, so the call works on the parameter c as a local copy.
struct HashCtxDeleter {
    void operator()(MXHashContext *c) const { mx_hash_freep(&c); }
};
using HashPtr = std::unique_ptr<MXHashContext, HashCtxDeleter>;

// The check is EXPECT because the ASSERT macros return without a value and cannot compile in a
// function that returns one. A rejected name therefore records a failure, tagged with the name,
// and execution carries on.
HashPtr make_hash(const char *name)
{
    MXHashContext *c = nullptr;
    EXPECT_EQ(mx_hash_alloc(&c, name), 0) << name;
    return HashPtr(c);
}

// Digest through the front end, fed in random chunks.
Bytes front_end_digest(const char *name, const Bytes &data)
{
    HashPtr h = make_hash(name);
    mx_hash_init(h.get());
    // off is the running start of the next piece. The digest covers the whole input only because
    // the chunk sizes add up to data.size().
    size_t off = 0;
    for (size_t c : random_chunks(data.size())) {
        mx_hash_update(h.get(), data.data() + off, c);
        off += c;
    }
    // The context reports its own output size, so one helper serves everything from the 4-byte
    // checksums to the 64-byte SHA512.
    Bytes out(mx_hash_get_size(h.get()));
    mx_hash_final(h.get(), out.data());
    return out;
}

// Computes the expected digest with OpenSSL in one shot. An empty result means the legacy check or
// the lookup failed. No real digest is empty, so a caller can tell the two apart by testing for
// emptiness.
Bytes openssl_digest(const char *name, const Bytes &data)
{
    if (!openssl_legacy_loaded())
        return {};
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md)
        return {};
    // The buffer starts at the largest size OpenSSL can produce and is cut to the length actually
    // written, so the hex comparison also catches a wrong digest size.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    // EVP_MD_fetch returns a reference the caller owns, so it has to be released here.
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

// Lengths around every padding boundary of 64- and 128-byte blocks, then random ones.
std::vector<size_t> test_lengths()
{
    // Padding adds one marker byte and a length field of 8 bytes (64-byte blocks) or 16 bytes
    // (128-byte blocks). So 55 is the longest message that pads within one 64-byte block (55 + 1 +
    // 8 = 64) and 56 spills into another. For 128-byte blocks the same edge lies at 111 and 112,
    // and 119 and 120 repeat the first edge one 64-byte block later.
    std::vector<size_t> l = {0, 1, 3, 55, 56, 57, 63, 64, 65, 111, 112, 113, 119, 120, 127, 128, 129, 1000};
    for (int i = 0; i < 30; i++)
        l.push_back((size_t)rand_int(0, 20000));
    return l;
}

}  // namespace

TEST(Digest, MatchesOpenSslInRandomChunks)
{
    ASSERT_TRUE(openssl_legacy_loaded());
    // The two libraries spell some names differently, such as SHA160 against SHA1 and a slash
    // against a hyphen, so each row carries both.
    const struct {
        const char *ours, *openssl;
    } kPairs[] = {
        {"MD5", "MD5"},           {"SHA160", "SHA1"},           {"SHA224", "SHA224"},
        {"SHA256", "SHA256"},     {"SHA384", "SHA384"},         {"SHA512", "SHA512"},
        {"SHA512/224", "SHA512-224"}, {"SHA512/256", "SHA512-256"}, {"RIPEMD160", "RIPEMD160"},
    };
    for (const auto &p : kPairs) {
        for (size_t len : test_lengths()) {
            Bytes data = random_bytes(len);
            Bytes want = openssl_digest(p.openssl, data);
            // Stops at a failed oracle lookup, which would otherwise show up as a digest mismatch.
            ASSERT_FALSE(want.empty()) << p.openssl;
            ASSERT_EQ(to_hex(front_end_digest(p.ours, data)), to_hex(want)) << p.ours << " len " << len;
        }
    }
}

TEST(Digest, Md5SumIsOneShot)
{
    // 777 bytes is twelve 64-byte blocks plus a 9-byte tail, so the one-shot call has to handle
    // both full blocks and a remainder.
    Bytes data = random_bytes(777);
    uint8_t out[16];
    mx_md5_sum(out, data.data(), data.size());
    EXPECT_EQ(to_hex(out, 16), to_hex(openssl_digest("MD5", data)));
    // RFC 1321 A.5.
    mx_md5_sum(out, (const uint8_t *)"message digest", 14);
    EXPECT_EQ(to_hex(out, 16), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Digest, RipemdPublishedVectors)
{
    const std::string a_z = "abcdefghijklmnopqrstuvwxyz";
    const struct {
        int bits;
        std::string msg, hex;
    } kCases[] = {
        {128, "", "cdf26213a150dc3ecb610f18f6b38b46"},
        {128, "abc", "c14a12199c66e4ba84636b0f69144c77"},
        {128, "message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
        {128, a_z, "fd2aa607f71dc8f510714922b371834e"},
        {160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {256, "", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
        {256, "abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
        {256, "message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
        {256, a_z, "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
        {320, "", "22d65d5661536cdc75c1fdf5c6de7b41b9f27325ebc61e8557177d705a0ec880151c3a32a00899b8"},
        {320, "abc", "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d"},
        {320, "message digest", "3a8e28502ed45d422f68844f9dd316e7b98533fa3f2a91d29f84d425c88d6b4eff727df66a7c0197"},
        {320, a_z, "cabdb1810b92470a2093aa6bce05952c28348cf43ff60841975166bb40ed234004b8824463e6b009"},
    };
    // One context runs through all the cases, so each init has to clear what the previous message
    // left behind and switch the output width as well.
    MXRIPEMD *r = mx_ripemd_alloc();
    ASSERT_NE(r, nullptr);
    for (const auto &c : kCases) {
        ASSERT_EQ(mx_ripemd_init(r, c.bits), 0);
        mx_ripemd_update(r, (const uint8_t *)c.msg.data(), c.msg.size());
        // 40 bytes holds the widest variant, 320 / 8. Narrower ones fill only the first bits / 8
        // bytes, which is all the comparison reads.
        uint8_t out[40];
        mx_ripemd_final(r, out);
        EXPECT_EQ(to_hex(out, c.bits / 8), c.hex) << c.bits << " '" << c.msg << "'";
    }
    mx_free(r);
}

// Members without an outside oracle must give the same digest however the
// input is cut (the published vectors above pin the one-shot values).
TEST(Digest, ChunkingDoesNotChangeNonOpenSslDigests)
{
    // RIPEMD160 is absent because it is already compared with OpenSSL in
    // MatchesOpenSslInRandomChunks.
    for (const char *name : {"RIPEMD128", "RIPEMD256", "RIPEMD320", "murmur3"}) {
        for (size_t len : test_lengths()) {
            Bytes data = random_bytes(len);
            HashPtr h = make_hash(name);
            mx_hash_init(h.get());
            // The reference digest takes the whole input in a single update, while
            // front_end_digest cuts the same bytes at random places.
            mx_hash_update(h.get(), data.data(), data.size());
            Bytes whole(mx_hash_get_size(h.get()));
            mx_hash_final(h.get(), whole.data());
            ASSERT_EQ(to_hex(front_end_digest(name, data)), to_hex(whole)) << name << " len " << len;
        }
    }
}

TEST(Digest, Murmur3MatchesReferenceVectors)
{
    // From the reference x64 128-bit implementation (seed in both halves),
    // on bytes (i * 7 + 3) & 0xFF.
    const struct {
        uint32_t seed;
        // Murmur3 x64 128-bit works on 16-byte blocks, so 15, 16, 17 and 31, 32, 33 sit on either
        // side of a block edge, and 255 leaves the longest tail, 15 bytes after 15 full blocks.
        int len;
        const char *hex;
    } kCases[] = {
        {0x00000000u, 0, "00000000000000000000000000000000"},
        {0x00000000u, 1, "593e6a30ddc66a72e4a8b5c52711714e"},
        {0x00000000u, 7, "a1e36c2354bfcbbe50ef9ce392a43b2b"},
        {0x00000000u, 8, "bdd332919a2aeea53a007e613a7f9e25"},
        {0x00000000u, 9, "b6dbfa0aa12eba5196041e13c353811f"},
        {0x00000000u, 15, "f4e4ad805e4b6aba6df2e8f78f5a0ee0"},
        {0x00000000u, 16, "a14e8f2fc599b0c448fe2ad91902677d"},
        {0x00000000u, 17, "27b153fe394baed4e9db81663b450266"},
        {0x00000000u, 255, "b0d273d66453f18ed9d4b90b3f85db91"},
        {0x9747b28cu, 0, "b3bbaa1d8a202b397a9502e38f60b093"},
        {0x9747b28cu, 3, "05007590bc24a1945aabc24963491db1"},
        {0x9747b28cu, 31, "2452d630079ed20911b32d968ce247f7"},
        {0x9747b28cu, 32, "82d0f2a694a9a0fd823b1281f08964e3"},
        {0x9747b28cu, 33, "484cab76216c9197f15f7d75c1fe2ab7"},
        {0x9747b28cu, 100, "cbb1a39542285262f49e6a46995b76b1"},
    };
    // The longest case reads 255 bytes. Since 7 is odd, the 256 values are all different, so a
    // misplaced byte changes the input: index 36 gives 255 and index 37 wraps to 6.
    uint8_t buf[256];
    for (int i = 0; i < 256; i++)
        buf[i] = (uint8_t)(i * 7 + 3);
    MXMurMur3 *m = mx_murmur3_alloc();
    ASSERT_NE(m, nullptr);
    for (const auto &c : kCases) {
        // Seeding again restarts the shared context, so no case depends on the one before it.
        mx_murmur3_init_seeded(m, c.seed);
        // Byte-by-byte feeding exercises the tail buffer.
        for (int i = 0; i < c.len; i++)
            mx_murmur3_update(m, buf + i, 1);
        uint8_t out[16];
        mx_murmur3_final(m, out);
        EXPECT_EQ(to_hex(out, 16), c.hex) << c.seed << " " << c.len;
    }
    // This time the 43 bytes arrive in one update, so two full blocks and an 11-byte tail are
    // taken from a single call.
    const char *fox = "The quick brown fox jumps over the lazy dog";
    mx_murmur3_init_seeded(m, 0);
    mx_murmur3_update(m, (const uint8_t *)fox, strlen(fox));
    uint8_t out[16];
    mx_murmur3_final(m, out);
    EXPECT_EQ(to_hex(out, 16), "6c1b07bc7bbc4be347939ac4a93c437a");
    mx_free(m);
}

TEST(Digest, UnknownVariantsAreRejected)
{
    MXSHA *s = mx_sha_alloc();
    MXSHA512 *s5 = mx_sha512_alloc();
    MXRIPEMD *r = mx_ripemd_alloc();
    ASSERT_TRUE(s && s5 && r);
    // 384 and 512 are real SHA-2 widths but belong to the mx_sha512 functions, so this family must
    // refuse them. -256 checks that the sign is not ignored.
    for (int bits : {0, 128, 192, 384, 512, -256})
        EXPECT_EQ(mx_sha_init(s, bits), MXERROR(EINVAL)) << bits;
    for (int bits : {0, 160, 192, 320, 1024})
        EXPECT_EQ(mx_sha512_init(s5, bits), MXERROR(EINVAL)) << bits;
    for (int bits : {0, 64, 192, 224, 512})
        EXPECT_EQ(mx_ripemd_init(r, bits), MXERROR(EINVAL)) << bits;
    EXPECT_GE(mx_sha_size, 1);
    EXPECT_GE(mx_sha512_size, 1);
    EXPECT_GE(mx_ripemd_size, 1);
    EXPECT_GE(mx_md5_size, 1);
    mx_free(s);
    mx_free(s5);
    mx_free(r);
}

TEST(Adler32, MatchesZlib)
{
    // 5552 is the most bytes zlib sums before it must reduce modulo 65521 to keep 32-bit sums from
    // overflowing. The neighbours 5551 and 5553 fall just inside and just past that limit.
    for (size_t len : {0, 1, 5551, 5552, 5553, 100000}) {
        // All-0xFF input drives the sums to their largest values between reductions.
        for (bool ones : {false, true}) {
            Bytes data = ones ? Bytes(len, 0xFF) : random_bytes(len);
            // Adler-32 starts from 1, not 0, and each call takes the previous result as its
            // running state, so the value has to be passed back in for every chunk.
            uint32_t ours = 1;
            size_t off = 0;
            for (size_t c : random_chunks(len)) {
                ours = mx_adler32_update(ours, data.data() + off, c);
                off += c;
            }
            EXPECT_EQ(ours, (uint32_t)adler32(1, data.data(), (uInt)len)) << len;
        }
    }
}

TEST(Hmac, MatchesOpenSsl)
{
    const struct {
        MXHMACType type;
        const char *md;
        int size;
    } kTypes[] = {
        {MX_HMAC_MD5, "MD5", 16},       {MX_HMAC_SHA1, "SHA1", 20},     {MX_HMAC_SHA224, "SHA224", 28},
        {MX_HMAC_SHA256, "SHA256", 32}, {MX_HMAC_SHA384, "SHA384", 48}, {MX_HMAC_SHA512, "SHA512", 64},
    };
    for (const auto &t : kTypes) {
        MXHMAC *h = mx_hmac_alloc(t.type);
        ASSERT_NE(h, nullptr);
        // Unlike a fetched digest, this pointer refers to a shared OpenSSL object and is not
        // freed.
        const EVP_MD *md = EVP_get_digestbyname(t.md);
        ASSERT_NE(md, nullptr);
        // HMAC hashes a key first when it is longer than the digest's block. Blocks are 64 bytes
        // up to SHA256 and 128 bytes for SHA384 and SHA512, so 64 and 65, and 128 and 129, take
        // different paths.
        for (int keylen : {0, 1, 20, 63, 64, 65, 127, 128, 129, 300}) {
            Bytes key = random_bytes(keylen), data = random_bytes(rand_int(0, 3000));
            uint8_t want[EVP_MAX_MD_SIZE];
            unsigned wlen = 0;
            HMAC(md, key.data(), keylen, data.data(), data.size(), want, &wlen);
            ASSERT_EQ((int)wlen, t.size);

            mx_hmac_init(h, key.data(), keylen);
            size_t off = 0;
            for (size_t c : random_chunks(data.size())) {
                mx_hmac_update(h, data.data() + off, c);
                off += c;
            }
            uint8_t got[64];
            // The buffer is always 64 bytes, so the return value must be the digest size and not
            // the capacity passed in.
            ASSERT_EQ(mx_hmac_final(h, got, sizeof(got)), t.size);
            EXPECT_EQ(to_hex(got, t.size), to_hex(want, wlen)) << t.md << " key " << keylen;

            uint8_t got2[64];
            // The one-shot call reuses the context that was just finalised, so it must start over
            // from the key it is given. It also gets a buffer of exactly the digest size, which
            // must be accepted.
            ASSERT_EQ(mx_hmac_calc(h, data.data(), data.size(), key.data(), keylen, got2, t.size), t.size);
            EXPECT_EQ(to_hex(got2, t.size), to_hex(want, wlen));
        }
        mx_hmac_free(h);
    }
}

TEST(Hmac, ShortOutputIsRejectedAndWritesNothing)
{
    MXHMAC *h = mx_hmac_alloc(MX_HMAC_SHA256);
    ASSERT_NE(h, nullptr);
    const uint8_t key[] = "key";
    const uint8_t msg[] = "The quick brown fox jumps over the lazy dog";
    mx_hmac_init(h, key, 3);
    mx_hmac_update(h, msg, sizeof(msg) - 1);
    uint8_t out[32];
    // Filling the buffer with a known byte makes any write by the refused call visible.
    memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(mx_hmac_final(h, out, 31), MXERROR(EINVAL));
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xAA);
    // The refused call leaves the MAC open: finishing it still gives the right value.
    EXPECT_EQ(mx_hmac_final(h, out, 32), 32);
    EXPECT_EQ(to_hex(out, 32), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    mx_hmac_free(h);
    mx_hmac_free(nullptr);
}

TEST(Hmac, AllocRejectsUnknownTypesAndSurvivesAllocationFailure)
{
    EXPECT_EQ(mx_hmac_alloc((MXHMACType)6), nullptr);
    EXPECT_EQ(mx_hmac_alloc((MXHMACType)-1), nullptr);
    // The result may be null when an allocation fails, so nothing is asserted about it. The body
    // only has to run through and free whatever it received.
    for_each_alloc_failure([] {
        MXHMAC *h = mx_hmac_alloc(MX_HMAC_SHA512);
        mx_hmac_free(h);
    });
}

TEST(HashFrontEnd, NamesSizesAndLookup)
{
    const struct {
        const char *name;
        int size;
    } kNames[] = {
        {"MD5", 16},       {"murmur3", 16},    {"RIPEMD128", 16}, {"RIPEMD160", 20}, {"RIPEMD256", 32},
        {"RIPEMD320", 40}, {"SHA160", 20},     {"SHA224", 28},    {"SHA256", 32},    {"SHA512/224", 28},
        {"SHA512/256", 32}, {"SHA384", 48},    {"SHA512", 64},    {"CRC32", 4},      {"adler32", 4},
    };
    // The table is in the same order as mx_hash_names, so the index ties both together. Adding or
    // moving a name in the library means changing this table, the loop bound and the end check at
    // 15.
    for (int i = 0; i < 15; i++) {
        ASSERT_NE(mx_hash_names(i), nullptr);
        EXPECT_STREQ(mx_hash_names(i), kNames[i].name);
        HashPtr h = make_hash(kNames[i].name);
        EXPECT_EQ(mx_hash_get_size(h.get()), kNames[i].size);
        EXPECT_STREQ(mx_hash_get_name(h.get()), kNames[i].name);
    }
    EXPECT_EQ(mx_hash_names(15), nullptr);
    EXPECT_EQ(mx_hash_names(-1), nullptr);

    // Lookup ignores case, yet the context reports the name as the table spells it.
    HashPtr lower = make_hash("sha256");
    EXPECT_EQ(mx_hash_get_size(lower.get()), 32);
    EXPECT_STREQ(mx_hash_get_name(lower.get()), "SHA256");

    // The made-up address is only compared, never followed. It shows that a rejected name leaves
    // the caller's pointer untouched.
    MXHashContext *c = reinterpret_cast<MXHashContext *>(0x1);
    EXPECT_EQ(mx_hash_alloc(&c, "SHA1"), MXERROR(EINVAL));
    // One extra character after a valid name must fail, which rules out matching by prefix.
    EXPECT_EQ(mx_hash_alloc(&c, "SHA2566"), MXERROR(EINVAL));
    EXPECT_EQ(mx_hash_alloc(&c, ""), MXERROR(EINVAL));
    EXPECT_EQ(c, reinterpret_cast<MXHashContext *>(0x1));

    // The marker is not a real context, so it has to be cleared before the free, which also checks
    // that freeing a null pointer is accepted.
    c = nullptr;
    mx_hash_freep(&c);
}

TEST(HashFrontEnd, AllocationFailureGivesEnomem)
{
    for (const char *name : {"MD5", "SHA512", "CRC32"}) {
        // Counting the failures proves that at least one allocation really failed. Without it the
        // test would pass even if the error branch never ran.
        int failures = 0;
        for_each_alloc_failure([&] {
            MXHashContext *c = nullptr;
            int ret = mx_hash_alloc(&c, name);
            if (ret < 0) {
                EXPECT_EQ(ret, MXERROR(ENOMEM));
                EXPECT_EQ(c, nullptr);
                failures++;
            }
            mx_hash_freep(&c);
        });
        EXPECT_GE(failures, 1) << name;
    }
}

TEST(HashFrontEnd, ChecksumsMatchZlib)
{
    Bytes data = random_bytes(10000);
    uint32_t crc = (uint32_t)crc32(0, data.data(), (uInt)data.size());
    uint32_t adl = (uint32_t)adler32(1, data.data(), (uInt)data.size());
    // The front end writes checksums most significant byte first, so 0x11E60398 becomes 11 e6 03
    // 98. Shifting builds that order whatever the byte order of the host.
    const uint8_t crc_be[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    const uint8_t adl_be[4] = {uint8_t(adl >> 24), uint8_t(adl >> 16), uint8_t(adl >> 8), uint8_t(adl)};
    EXPECT_EQ(to_hex(front_end_digest("crc32", data)), to_hex(crc_be, 4));
    EXPECT_EQ(to_hex(front_end_digest("ADLER32", data)), to_hex(adl_be, 4));
}

TEST(HashFrontEnd, TextAndBinaryOutputsTruncate)
{
    const Bytes data = ascii("abc");
    const std::string full = to_hex(openssl_digest("SHA256", data));
    // Hashes the same message with a fresh context and finishes it through the given function. The
    // buffer has 8 bytes of 0xAA beyond the size passed in, so out[size] can be read safely and
    // reveals a write past the end.
    auto run = [&](auto final_fn, int size) {
        HashPtr h = make_hash("SHA256");
        mx_hash_init(h.get());
        mx_hash_update(h.get(), data.data(), data.size());
        std::vector<uint8_t> out(size + 8, 0xAA);
        final_fn(h.get(), out.data(), size);
        return out;
    };
    // SHA256 gives 64 hex digits plus a terminator, so 65 is the first size that holds everything.
    // Size 1 leaves room for the terminator alone, and size 2 keeps one digit, half a byte.
    for (int size : {1, 2, 7, 8, 63, 64, 65, 100}) {
        std::vector<uint8_t> hex = run(mx_hash_final_hex, size);
        size_t chars = std::min<size_t>(size - 1, 64);
        // Building the string from a plain pointer stops at the terminator, so this also checks
        // that truncated text is still terminated.
        EXPECT_EQ(std::string((char *)hex.data()), full.substr(0, chars)) << size;
        EXPECT_EQ(hex[size], 0xAA) << "wrote past size " << size;
    }
    Bytes want = openssl_digest("SHA256", data);
    // Binary output has no terminator: 16 keeps the first half of the digest, and 40 must fill
    // bytes 32 to 39 with zeros.
    for (int size : {1, 16, 32, 40}) {
        std::vector<uint8_t> bin = run(mx_hash_final_bin, size);
        for (int i = 0; i < size; i++)
            EXPECT_EQ(bin[i], i < 32 ? want[i] : 0) << size << " " << i;
        EXPECT_EQ(bin[size], 0xAA);
    }
    uint8_t b64[64];
    EVP_EncodeBlock(b64, want.data(), (int)want.size());
    const std::string b64s((char *)b64);
    // 32 bytes encode to 44 base64 characters, so size 44 loses the last one to the terminator and
    // 45 is the first that fits. Size 5 keeps four characters.
    for (int size : {1, 5, 44, 45, 60}) {
        std::vector<uint8_t> t = run(mx_hash_final_b64, size);
        EXPECT_EQ(std::string((char *)t.data()), b64s.substr(0, std::min<size_t>(size - 1, b64s.size())));
        EXPECT_EQ(t[size], 0xAA);
    }
}
