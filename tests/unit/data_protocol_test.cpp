// The "data" protocol: RFC 2397 URIs with plain (URL-escaped) and Base64
// payloads, read through qxurl_* and mxio_*, and malformed URIs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto_oracle.h"
#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxutil/error.h"
#include "support/test_support.h"

namespace {

using mxtest::Bytes;
using mxtest::LogCapture;

// Copying by iterator range keeps embedded NULs, so the three-character string a, NUL, b becomes
// three bytes and a payload cut at the NUL would compare unequal.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Opens url, reads it to the end in pieces of chunk bytes, closes it.
int read_uri(const std::string &url, Bytes *out, int chunk = 4096)
{
    URLContext *h = nullptr;
    int ret = qxurl_open(&h, url.c_str(), MXIO_FLAG_READ, nullptr, nullptr);
    if (ret < 0) {
        // A failed open must leave the handle null, which is why this early return has nothing to
        // close.
        EXPECT_EQ(h, nullptr);
        return ret;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    out->clear();
    for (;;) {
        int n = qxurl_read(h, buf.data(), chunk);
        // Zero marks the end of the payload and a negative value an error. Either is kept as the
        // result until the handle is closed, so callers can take 0 to mean that the whole payload
        // was read.
        if (n <= 0) {
            ret = n;
            break;
        }
        EXPECT_LE(n, chunk);
        // Only the first n bytes are fresh; after a short read the rest of buf still holds older
        // data.
        out->insert(out->end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(qxurl_closep(&h), 0);
    return ret;
}

TEST(DataProtocol, ServesPayloads)
{
    struct Case {
        const char *url;
        // A std::string with an explicit length, because one payload contains a NUL that would end
        // a C string early.
        std::string want;
    };
    // The first comma ends the header, so later commas and semicolons are payload. An escape is
    // decoded only when two hex digits follow the percent sign: "%be%fg%be" gives five bytes,
    // 0xbe, the literal "%fg" and 0xbe. A plus sign stays a plus sign.
    const Case cases[] = {
        {"data:text/plain,hello world", "hello world"},
        {"data:text/plain,", ""},
        {"data:text/plain,a,b;c", "a,b;c"},
        // RFC 2397's examples: the default media type, escapes, parameters.
        {"data:,A%20brief%20note", "A brief note"},
        {"data:text/plain;charset=iso-8859-7,%be%fg%be", "\xbe%fg\xbe"},
        {"data:,100%", "100%"},
        {"data:,%4", "%4"},
        {"data:,%2", "%2"},
        {"data:,a%00b", std::string("a\0b", 3)},
        {"data:,a+b", "a+b"},
        // RFC 4648 test vectors.
        {"data:text/plain;base64,", ""},
        {"data:text/plain;base64,Zg==", "f"},
        {"data:text/plain;base64,Zm8=", "fo"},
        {"data:text/plain;base64,Zm9v", "foo"},
        {"data:text/plain;base64,Zm9vYg==", "foob"},
        {"data:text/plain;base64,Zm9vYmE=", "fooba"},
        {"data:text/plain;base64,Zm9vYmFy", "foobar"},
        // Unpadded text decodes in full.
        {"data:text/plain;base64,Zm9vYg", "foob"},
        {"data:text/plain;base64,Zm9vYmE", "fooba"},
        {"data:text/plain;BASE64,Zm9vYmFy", "foobar"},
        {"data:application/octet-stream;charset=x;Base64,Zm9vYmFy", "foobar"},
        {"data:;base64,Zm9vYmFy", "foobar"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // Small chunks check that the read position carries over between calls: at 3 bytes, "hello
        // world" needs at least four reads. 4096 exceeds every payload here.
        for (int chunk : {1, 3, 4096}) {
            Bytes got;
            EXPECT_EQ(read_uri(c.url, &got, chunk), 0);
            EXPECT_EQ(got, bytes(c.want));
        }
    }
}

TEST(DataProtocol, LogsMediaTypeAndIgnoredParameters)
{
    LogCapture log;
    Bytes got;
    EXPECT_EQ(read_uri("data:text/html;charset=utf-8,<p>", &got), 0);
    EXPECT_EQ(got, bytes("<p>"));
    EXPECT_TRUE(log.contains("Content-type: text/html\n"));
    // An unrecognised name=value parameter is logged but does not fail the open.
    EXPECT_TRUE(log.contains("Ignoring option 'charset=utf-8'\n"));
}

// Large Base64 payloads match OpenSSL's encoding of the same bytes.
TEST(DataProtocol, DecodesLargeBase64LikeOpenssl)
{
    // Sizes 1, 2 and 3 end in two, one and no padding characters. 300001 bytes cannot fit in one
    // 65536-byte chunk and take at least five reads.
    for (size_t size : {1, 2, 3, 1000, 65536, 300001}) {
        SCOPED_TRACE(size);
        Bytes data = mxtest::random_bytes(size);
        // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
        // also writes a terminating NUL. For size 1 that is 4 + 1 = 5 characters, of which the
        // returned count covers 4.
        std::string text(4 * ((size + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data.data(),
                                int(size));
        text.resize(size_t(n));
        Bytes got;
        EXPECT_EQ(read_uri("data:application/octet-stream;base64," + text, &got, 65536), 0);
        EXPECT_EQ(got, data);
        // Through the buffered reader too.
        MXIOContext *pb = nullptr;
        ASSERT_EQ(mxio_open2(&pb, ("data:x/y;base64," + text).c_str(), MXIO_FLAG_READ, nullptr,
                             nullptr),
                  0);
        // The spare byte lets the read ask for more than exists, so a decoder that produced extra
        // output would return more than size.
        Bytes all(size + 1);
        EXPECT_EQ(mxio_read(pb, all.data(), int(all.size())), int(size));
        all.resize(size);
        EXPECT_EQ(all, data);
        uint8_t b;
        // The buffered reader reports the end as MXERROR_EOF, whereas the qxurl_read loop above
        // ends on 0.
        EXPECT_EQ(mxio_read(pb, &b, 1), MXERROR_EOF);
        EXPECT_EQ(mxio_closep(&pb), 0);
    }
}

TEST(DataProtocol, RejectsMalformedUris)
{
    struct Case {
        const char *url;
        int ret;
        const char *message;
    };
    // Header faults give EINVAL and payload faults MXERROR_INVALIDDATA. A leading "base64" is
    // taken as the media type and fails for lack of a slash. "Zm9vY" leaves one character over,
    // only 6 bits and too few for a byte. Padding may be omitted but not partial, as in "Zg=", and
    // "%3D" is not unescaped in Base64 text.
    const Case cases[] = {
        {"data:text/plain", MXERROR(EINVAL), "No ',' delimiter in URI\n"},
        {"data:", MXERROR(EINVAL), "No ',' delimiter in URI\n"},
        {"data:textplain,abc", MXERROR(EINVAL), "Invalid content-type 'textplain'\n"},
        {"data:base64,Zm9v", MXERROR(EINVAL), "Invalid content-type 'base64'\n"},
        {"data:text/plain;b,Zm9v", MXERROR(EINVAL), "Invalid parameter 'b' in URI\n"},
        {"data:text/plain;,abc", MXERROR(EINVAL), "Invalid parameter '' in URI\n"},
        {"data:text/plain;=x,abc", MXERROR(EINVAL), "Invalid parameter '=x' in URI\n"},
        {"data:text/plain;base64x,Zm9v", MXERROR(EINVAL), "Invalid parameter 'base64x' in URI\n"},
        {"data:text/plain;base64,@@@@", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
        {"data:text/plain;base64,Zm9v YmFy", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
        {"data:text/plain;base64,Zg==Zg==", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
        {"data:text/plain;base64,Zm9vY", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
        {"data:text/plain;base64,Zg=", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
        {"data:text/plain;base64,Zg===", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
        {"data:text/plain;base64,=", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
        {"data:text/plain;base64,Zm9v%3D", MXERROR_INVALIDDATA, "Invalid base64 in URI\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh capture for each case keeps a message from an earlier URI from satisfying this
        // check.
        LogCapture log;
        Bytes got;
        EXPECT_EQ(read_uri(c.url, &got), c.ret);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

TEST(DataProtocol, CannotSeekOrWrite)
{
    URLContext *h = nullptr;
    ASSERT_EQ(qxurl_open(&h, "data:,abcdef", MXIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(h->is_streamed, 1);
    // Even a seek to the start, where the handle already is, must be refused.
    EXPECT_EQ(qxurl_seek(h, 0, SEEK_SET), -ENOSYS);
    uint8_t buf[4];
    EXPECT_EQ(qxurl_read(h, buf, 4), 4);
    qxurl_closep(&h);
    LogCapture log;
    // The handle variable is reused, so the first context has to be closed before this open.
    EXPECT_EQ(qxurl_open(&h, "data:,abc", MXIO_FLAG_WRITE, nullptr, nullptr), -EIO);
    EXPECT_TRUE(log.contains("Impossible to open the 'data' protocol for writing\n"));
}

TEST(DataProtocol, SurvivesAllocationFailures)
{
    LogCapture quiet;
    const char *const cases[][2] = {
        {"data:text/plain;base64,Zm9vYmFy", "foobar"},
        {"data:,a%20b", "a b"},
        {"data:,ab", "ab"},
    };
    for (const auto &c : cases) {
        int made = mxtest::for_each_alloc_failure([&] {
            Bytes got;
            // A run may fail with any error code, but one that reports success must deliver the
            // complete payload, not a truncated one.
            if (read_uri(c[0], &got) == 0) {
                EXPECT_EQ(got, bytes(c[1]));
            }
        });
        // A count of zero would mean that no allocation was exercised and the loop had proved
        // nothing.
        EXPECT_GT(made, 0);
    }
}

}  // namespace
