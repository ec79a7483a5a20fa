// Base64 against RFC 4648's vectors and OpenSSL's encoder/decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "libmxutil/base64.h"
#include "libmxutil/error.h"
#include "unit/crypto_oracle.h"

using namespace mxtest;

namespace {

// The buffer is filled with a non-zero byte and the result is read up to its terminator, so a
// terminator missing or in the wrong place changes the returned string.
std::string encode(const Bytes &in)
{
    std::string out(MX_BASE64_SIZE(in.size()), '\x7f');
    char *r = mx_base64_encode(out.data(), (int)out.size(), in.data(), (int)in.size());
    EXPECT_EQ(r, out.data());
    return std::string(out.c_str());
}

// Decodes into a buffer of out_size with guard bytes behind it.
std::pair<int, Bytes> decode(const std::string &in, int out_size)
{
    Bytes out(out_size + 16, 0xEE);
    int n = mx_base64_decode(out.data(), in.c_str(), out_size);
    for (int i = out_size; i < out_size + 16; i++)
        EXPECT_EQ(out[i], 0xEE) << "wrote past out_size for '" << in << "'";
    // A negative n is an error code; the bytes returned are then empty.
    out.resize(n > 0 ? n : 0);
    return {n, out};
}

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char *plain, *coded;
    } kCases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(encode(ascii(c.plain)), c.coded);
        auto [n, out] = decode(c.coded, 16);
        EXPECT_EQ(n, (int)strlen(c.plain));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
    }
}

TEST(Base64, RandomDataMatchesOpenSsl)
{
    for (int round = 0; round < 200; round++) {
        Bytes data = random_bytes(rand_int(0, 400));
        // Four characters for each started group of three bytes, plus the terminator
        // EVP_EncodeBlock writes: 400 bytes need 4 * 134 + 1 = 537. The resize below drops the
        // terminator again.
        std::string want(4 * ((data.size() + 2) / 3) + 1, '\0');
        int wlen = EVP_EncodeBlock((unsigned char *)want.data(), data.data(), (int)data.size());
        want.resize(wlen);
        ASSERT_EQ(encode(data), want);
        auto [n, out] = decode(want, (int)data.size());
        ASSERT_EQ(n, (int)data.size());
        ASSERT_EQ(out, data);
    }
}

TEST(Base64, EncodeRefusesShortOutputAndHugeInput)
{
    char out[16];
    const uint8_t in[4] = {1, 2, 3, 4};
    // Four bytes make two groups, so 8 characters and a terminator.
    EXPECT_EQ(mx_base64_encode(out, 8, in, 4), nullptr);    // needs 9
    EXPECT_EQ(mx_base64_encode(out, 9, in, 4), out);
    EXPECT_STREQ(out, "AQIDBA==");
    EXPECT_EQ(mx_base64_encode(out, 1, in, 0), out);
    EXPECT_STREQ(out, "");
    // Even an empty input needs one byte for the terminator.
    EXPECT_EQ(mx_base64_encode(out, 0, in, 0), nullptr);
    EXPECT_EQ(mx_base64_encode(out, 16, in, -1), nullptr);
    // The length has to be refused before any input is read, since in holds just 4 bytes.
    EXPECT_EQ(mx_base64_encode(out, 16, in, 1073741823), nullptr);
}

TEST(Base64, DecodeRejectsCharactersOutsideTheAlphabet)
{
    // Whitespace is not skipped, and "-" and "_" of the URL-safe alphabet are not accepted.
    for (const char *bad : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9v\tYg==", "Zm-v", "Zm9v_mFy", "\xc3\xa9"}) {
        auto [n, out] = decode(bad, 32);
        EXPECT_EQ(n, MXERROR_INVALIDDATA) << bad;
    }
    EXPECT_EQ(mx_base64_decode(nullptr, nullptr, 0), MXERROR(EINVAL));
}

TEST(Base64, DecodeStopsAtPaddingAndPartialGroups)
{
    // "QQ==" is the single byte 0x41.
    auto [n, out] = decode("QQ==", 3);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0], 0x41);
    // Input ends at the first "=": what follows is not examined.
    EXPECT_EQ(decode("QQ==\n!!", 3).first, 1);
    // Unpadded final groups of 2 and 3 characters give 1 and 2 bytes.
    EXPECT_EQ(decode("QQ", 3).second, Bytes({0x41}));
    // Three characters carry 18 bits: two whole bytes, with the last two bits dropped.
    EXPECT_EQ(decode("QUI", 3).second, Bytes({0x41, 0x42}));
}

TEST(Base64, DecodeWritesAtMostOutSizeButValidatesEverything)
{
    const std::string coded = "Zm9vYmFyYmF6";   // "foobarbaz"
    for (int size = 0; size <= 10; size++) {
        auto [n, out] = decode(coded, size);
        // The return value counts bytes written, not bytes available: size 4 gives 4 and "foob",
        // size 10 gives 9.
        ASSERT_EQ(n, std::min(size, 9)) << size;
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string("foobarbaz").substr(0, n));
    }
    // With out_size 0 nothing is written, so a null output is allowed and the call just validates.
    EXPECT_EQ(mx_base64_decode(nullptr, coded.c_str(), 0), 0);
    EXPECT_EQ(mx_base64_decode(nullptr, "Zm9vYmFy\n", 0), MXERROR_INVALIDDATA);
    // The "!" comes long after the two bytes that fit, yet still fails the call.
    EXPECT_EQ(decode("Zm9vYmFy!", 2).first, MXERROR_INVALIDDATA);
}
