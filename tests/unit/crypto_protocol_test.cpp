// The "crypto" protocol against OpenSSL: ciphertexts made by the openssl
// command-line tool (committed fixtures) and by its library read back to the
// original bytes, whole, in chunks and after seeks, through qxurl_* and
// mxio_*; what it writes is what OpenSSL writes; broken ciphertexts, bad
// keys and inner failures end in clear errors, never in plaintext of a
// broken block; key and IV bytes never reach the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto_oracle.h"
#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

using mxtest::Bytes;
using mxtest::from_hex;
using mxtest::LogCapture;
using mxtest::random_bytes;
using mxtest::to_hex;

// The key and IV of the committed fixtures (scripts/make-crypto-fixtures.sh).
const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";
// Thirty-two hex digits make 16 bytes, the size that ResolvesKeyAndIv accepts for key and IV
// alike; appending "00" there gives its 17-byte case.
const char kIvHex[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// A fresh directory for one test, deleted with its contents when the object goes out of scope,
// also after a failed assertion. It must not be copied, because each copy would delete the same
// path.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/mx_crypto_testXXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // FTW_DEPTH visits the contents before their directory, so each directory is empty by the
        // time remove reaches it. FTW_PHYS keeps the walk from following symbolic links out of the
        // tree.
        nftw(path_.c_str(),
             [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    // Division binds tighter than addition, so "crypto+file:" + dir / "out.enc" joins the path
    // first and then puts the prefix in front.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
// and the calling test goes on. O_TRUNC lets a loop reuse one path for ciphertexts of different
// lengths.
void write_file(const std::string &path, const Bytes &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    if (!data.empty()) {
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    }
    close(fd);
}

Bytes read_file(const std::string &path)
{
    Bytes out;
    int fd = open(path.c_str(), O_RDONLY);
    // A file that can't be opened reads as empty. The write test still notices a missing output,
    // because its expected ciphertext holds at least one padding block.
    if (fd < 0)
        return out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
}

// OpenSSL's AES-128-CBC; with pad false the input must be block-aligned and
// goes out unpadded (for crafting broken paddings).
Bytes openssl_encrypt(const Bytes &plain, const Bytes &key, const Bytes &iv, bool pad = true)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Padding adds 1 to 16 bytes, so 32 spare bytes are enough. The true length is the sum of both
    // calls: 17 bytes of input give 16 from the update and 16 from the final call, 32 in all.
    Bytes out(plain.size() + 32);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

// Builds the options for an open. An empty hex string leaves its entry out, and the name arguments
// select the specific options instead of the generic ones. The caller owns the dictionary and
// frees it after the open, which takes out the entries it uses.
MXDictionary *secrets(const std::string &key_hex = kKeyHex, const std::string &iv_hex = kIvHex,
                      const char *key_name = "key", const char *iv_name = "iv")
{
    MXDictionary *d = nullptr;
    if (!key_hex.empty())
        mx_dict_set(&d, key_name, key_hex.c_str(), 0);
    if (!iv_hex.empty())
        mx_dict_set(&d, iv_name, iv_hex.c_str(), 0);
    return d;
}

int open_crypto(URLContext **h, const std::string &url, int flags, MXDictionary **opts)
{
    return qxurl_open(h, url.c_str(), flags, nullptr, opts);
}

// Reads to the end in pieces of chunk bytes; *err gets the final code.
Bytes read_all(URLContext *h, int chunk, int *err = nullptr)
{
    Bytes out;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    for (;;) {
        int n = qxurl_read(h, buf.data(), chunk);
        // Both 0 and negative codes end the loop, and *err keeps them apart: 0 is a regular end on
        // a blocking context, a negative value is a failure.
        if (n <= 0) {
            if (err)
                *err = n;
            return out;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

Bytes slice(const Bytes &b, size_t from, size_t n)
{
    // Both start and length are clamped, so callers may pass the whole size as n: on 10000 bytes,
    // slice(plain, 9999, 10000) gives the one last byte, and a start of 10000 gives an empty
    // result.
    from = std::min(from, b.size());
    n = std::min(n, b.size() - from);
    return Bytes(b.begin() + long(from), b.begin() + long(from + n));
}

// Every line of the capture, checked for the secrets in either case.
void expect_no_secret(const LogCapture &log, const std::vector<std::string> &hex)
{
    for (const std::string &line : log.lines()) {
        std::string lower = line;
        for (char &ch : lower)
            ch = char(tolower((unsigned char)ch));
        // Only the log line is lowercased, so the strings passed in hex must already be in lower
        // case or they would never match.
        for (const std::string &h : hex)
            EXPECT_EQ(lower.find(h), std::string::npos) << "secret in log: " << line;
    }
}

// ---- A scripted inner protocol in the host slot "zelio" ---------------------

struct Script {
    Bytes data;
    // Offset of the next byte to serve; moved by script_read and script_seek, and set back to 0 by
    // script_open.
    size_t pos = 0;
    int ends = 0; // end-of-stream answers given
    // Upper limit for one read. The default is far above the test data, so it does not shorten
    // anything.
    int max_chunk = 1 << 30;
    size_t fail_at = SIZE_MAX; // one failure when reading reaches this offset
    int fail_code = -EIO;
    bool seekable = true;
    // Targets of accepted SEEK_SET calls, in order. Size queries and refused seeks are not
    // recorded, so tests can compare the list exactly.
    std::vector<int64_t> seeks;
    Bytes written;
};
// Global because the callbacks reach the script without any state of their own. Only one scripted
// stream can therefore be in use at a time.
Script g_script;

// The stream flag is taken from the script here, so a test must fill in g_script, seekable
// included, before it opens the URL.
int script_open(URLContext *h, const char *, int)
{
    g_script.pos = 0;
    h->is_streamed = !g_script.seekable;
    return 0;
}

int script_read(URLContext *, unsigned char *buf, int size)
{
    Script &s = g_script;
    // The failure fires once: clearing fail_at lets the next read at the same offset deliver data,
    // which is how a test sees whether reading can go on.
    if (s.pos == s.fail_at) {
        s.fail_at = SIZE_MAX;
        return s.fail_code;
    }
    size_t end = std::min({s.data.size(), s.pos + size_t(size), s.pos + size_t(s.max_chunk)});
    // Cuts the read short so that the next one starts exactly at fail_at. With fail_at 48 and
    // max_chunk 20, large requests return 20, 20 and 8 bytes, and then the error.
    if (s.fail_at > s.pos)
        end = std::min(end, s.fail_at);
    // script_seek sets no upper limit, so pos may lie beyond the data; the comparison covers that
    // as well as the exact end.
    if (end <= s.pos) {
        s.ends++;
        return MXERROR_EOF;
    }
    memcpy(buf, s.data.data() + s.pos, end - s.pos);
    int n = int(end - s.pos);
    s.pos = end;
    return n;
}

int script_write(URLContext *, const unsigned char *buf, int size)
{
    g_script.written.insert(g_script.written.end(), buf, buf + size);
    return size;
}

// Answers a size query without moving or recording anything, and otherwise accepts only absolute,
// non-negative positions. The crypto layer therefore has to turn relative seeks into absolute ones
// itself. An unseekable script refuses the size query too.
int64_t script_seek(URLContext *, int64_t pos, int whence)
{
    Script &s = g_script;
    if (!s.seekable)
        return -ESPIPE;
    if (whence == MXSEEK_SIZE)
        return int64_t(s.data.size());
    if (whence != SEEK_SET || pos < 0)
        return -EINVAL;
    s.seeks.push_back(pos);
    s.pos = size_t(pos);
    return pos;
}

// Registers the scripted callbacks once for the whole suite and gives each test a fresh script, so
// a pending failure or an unseekable flag does not carry over into the next test.
class CryptoScripted : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static storage starts zeroed and outlives this function, so the callbacks that are not
        // assigned below stay null.
        static URLProtocol p{};
        p.name = "zelio";
        p.url_open = script_open;
        p.url_read = script_read;
        p.url_write = script_write;
        p.url_seek = script_seek;
        ASSERT_EQ(zelav_register_zelio_protocol(&p, int(sizeof(p))), 0);
    }
    void SetUp() override { g_script = Script{}; }
};

// ---- Tests --------------------------------------------------------------------

// The openssl tool's own output, including the whole padding block of an
// aligned input and the single padding block of an empty one.
TEST(CryptoProtocol, ReadsCiphertextOfTheOpensslTool)
{
    const char *const cases[][2] = {
        {"crypto/text.enc", "crypto/text.txt"},
        {"crypto/block.enc", "crypto/block.bin"},
        {"crypto/empty.enc", "crypto/empty.bin"},
    };
    for (const auto &c : cases) {
        Bytes want = read_file(mxtest::fixture(c[1]));
        // Both spellings must reach the same file: the inner protocol named after the plus sign,
        // or a bare path after "crypto:".
        for (const char *prefix : {"crypto+file:", "crypto:"}) {
            SCOPED_TRACE(std::string(prefix) + c[0]);
            MXDictionary *opts = secrets();
            URLContext *h = nullptr;
            ASSERT_EQ(open_crypto(&h, prefix + mxtest::fixture(c[0]), MXIO_FLAG_READ, &opts), 0);
            EXPECT_EQ(mx_dict_count(opts), 0) << "key and iv are the protocol's options";
            int err = 0;
            // Pieces of 7 bytes don't line up with the 16-byte blocks, so decrypted bytes left
            // over from one read must be kept for the next.
            EXPECT_EQ(read_all(h, 7, &err), want);
            EXPECT_EQ(err, 0);
            // The size counts plaintext without the padding, and can still be asked after the
            // stream has ended.
            EXPECT_EQ(qxurl_size(h), int64_t(want.size()));
            EXPECT_EQ(qxurl_closep(&h), 0);
            mx_dict_free(&opts);
        }
    }
}

// Sizes around the block and buffer boundaries, read in several chunk sizes
// through the protocol layer and through the buffered reader.
TEST(CryptoProtocol, RoundTripsOpensslCiphertextOfManySizes)
{
    TempDir dir;
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    // One byte can add a whole cipher block: 15 bytes encrypt to 16 and 16 bytes to 32, likewise
    // 4111 to 4112 and 4112 to 4128.
    const size_t sizes[] = {0,    1,    15,   16,   17,   31,   32,   33,   2055, 2056,
                            4095, 4096, 4097, 4111, 4112, 4113, 8223, 8224, 8225, 70001};
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes plain = random_bytes(size);
        std::string path = dir / "c.enc";
        write_file(path, openssl_encrypt(plain, key, iv));
        for (int chunk : {1, 16, 100, 4096, 1 << 20}) {
            // Single-byte reads are left out for the largest size, where they would take 70001
            // calls.
            if (chunk == 1 && size > 10000)
                continue;
            MXDictionary *opts = secrets();
            URLContext *h = nullptr;
            ASSERT_EQ(open_crypto(&h, "crypto+file:" + path, MXIO_FLAG_READ, &opts), 0);
            Bytes got;
            if (chunk == 100) {
                // A size query in the middle of reading leaves it undisturbed.
                got.resize(100);
                // The read may give fewer than 100 bytes, or none for size 0. The vector is cut to
                // what arrived, with an error counted as 0, so that the rest can be appended
                // behind it.
                got.resize(size_t(std::max(qxurl_read(h, got.data(), 100), 0)));
                EXPECT_EQ(qxurl_seek(h, 0, MXSEEK_SIZE), int64_t(size));
            }
            int err = 0;
            Bytes rest = read_all(h, chunk, &err);
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, plain) << "chunk " << chunk;
            EXPECT_EQ(err, 0);
            qxurl_closep(&h);
            mx_dict_free(&opts);
        }
        MXDictionary *opts = secrets();
        MXIOContext *pb = nullptr;
        ASSERT_EQ(mxio_open2(&pb, ("crypto+file:" + path).c_str(), MXIO_FLAG_READ, nullptr, &opts),
                  0);
        EXPECT_EQ(mx_dict_count(opts), 0);
        EXPECT_EQ(mxio_size(pb), int64_t(size));
        // Asks for ten bytes more than there are, so the read has to run into the end of the
        // stream.
        Bytes got(size + 10);
        int n = mxio_read(pb, got.data(), int(got.size()));
        got.resize(size_t(std::max(n, 0)));
        if (size)
            EXPECT_EQ(got, plain);
        else
            EXPECT_EQ(n, MXERROR_EOF);
        EXPECT_TRUE(mxio_feof(pb) || size == 0);
        EXPECT_EQ(mxio_closep(&pb), 0);
        mx_dict_free(&opts);
    }
}

// Positions here are plaintext offsets for all kinds of seek. After each seek the bytes up to the
// end must match the original, which also shows that the padding is still removed.
TEST(CryptoProtocol, SeeksToAnyPlaintextPosition)
{
    TempDir dir;
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    const size_t size = 10000;
    Bytes plain = random_bytes(size);
    std::string path = dir / "c.enc";
    write_file(path, openssl_encrypt(plain, key, iv));
    MXDictionary *opts = secrets();
    URLContext *h = nullptr;
    ASSERT_EQ(open_crypto(&h, "crypto+file:" + path, MXIO_FLAG_READ, &opts), 0);
    // The options are freed right after the open, so the context has to work without them from
    // here on.
    mx_dict_free(&opts);
    EXPECT_EQ(h->is_streamed, 0);
    EXPECT_EQ(qxurl_seek(h, 0, MXSEEK_SIZE), int64_t(size));

    struct Case {
        int64_t offset;
        int whence;
        int64_t target;
    };
    // Targets sit at, just before and just after block starts. The 10000 bytes fill 625 blocks, so
    // 9984 starts the last data block, and 10000 is the end, where only padding follows and
    // nothing is left to read.
    const Case cases[] = {
        {0, SEEK_SET, 0},         {1, SEEK_SET, 1},          {15, SEEK_SET, 15},
        {16, SEEK_SET, 16},       {17, SEEK_SET, 17},        {20, SEEK_SET, 20},
        {31, SEEK_SET, 31},       {32, SEEK_SET, 32},        {4111, SEEK_SET, 4111},
        {4112, SEEK_SET, 4112},   {4113, SEEK_SET, 4113},    {9984, SEEK_SET, 9984},
        {9999, SEEK_SET, 9999},   {10000, SEEK_SET, 10000},  {0, SEEK_END, 10000},
        {-1, SEEK_END, 9999},     {-17, SEEK_END, 9983},     {-10000, SEEK_END, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("seek " + std::to_string(c.offset) + " whence " + std::to_string(c.whence));
        // Read a little first so that the chain is somewhere else.
        uint8_t junk[40];
        qxurl_read(h, junk, sizeof(junk));
        ASSERT_EQ(qxurl_seek(h, c.offset, c.whence), c.target);
        int err = 0;
        Bytes got = read_all(h, 333, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(got, slice(plain, size_t(c.target), size));
    }
    // Relative seeks from a position in the middle of a block.
    ASSERT_EQ(qxurl_seek(h, 5000, SEEK_SET), 5000);
    uint8_t buf[7];
    ASSERT_EQ(qxurl_read(h, buf, 7), 7);
    EXPECT_EQ(Bytes(buf, buf + 7), slice(plain, 5000, 7));
    // Relative seeks count from the plaintext already handed out, not from the inner file's
    // position: 5000 + 7 - 100 = 4907.
    EXPECT_EQ(qxurl_seek(h, -100, SEEK_CUR), 4907);
    ASSERT_EQ(qxurl_read(h, buf, 7), 7);
    EXPECT_EQ(Bytes(buf, buf + 7), slice(plain, 4907, 7));
    EXPECT_EQ(qxurl_seek(h, 0, SEEK_CUR), 4914);

    // Random positions, through the protocol layer.
    for (int i = 0; i < 200; i++) {
        // The range includes the end itself, where the read gives nothing and the clamped slice is
        // empty too.
        int64_t t = mxtest::rand_int(0, int(size));
        int n = mxtest::rand_int(1, 300);
        ASSERT_EQ(qxurl_seek(h, t, SEEK_SET), t);
        Bytes got(static_cast<size_t>(n));
        // A plain qxurl_read may return less than asked for; this call goes on until n bytes or
        // the end, so the whole slice can be compared.
        int r = qxurl_read_complete(h, got.data(), n);
        got.resize(size_t(std::max(r, 0)));
        ASSERT_EQ(got, slice(plain, size_t(t), size_t(n))) << "at " << t;
    }

    LogCapture log;
    EXPECT_EQ(qxurl_seek(h, -1, SEEK_SET), MXERROR(EINVAL));
    EXPECT_EQ(qxurl_seek(h, 0, 7), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Crypto: no support for seek where 'whence' is 7\r\n"));
    // Beyond the end the bytes to discard are not there.
    EXPECT_EQ(qxurl_seek(h, 10001, SEEK_SET), MXERROR(EINVAL));
    // The stream ends at 10000, so of the bytes to skip on the way to 10001 exactly one is not
    // there.
    EXPECT_TRUE(log.contains("Crypto: discard read did not get all the bytes (1 remain)"));
    // A good seek recovers.
    ASSERT_EQ(qxurl_seek(h, 3, SEEK_SET), 3);
    EXPECT_EQ(read_all(h, 4096), slice(plain, 3, size));
    qxurl_closep(&h);
}

// Mixes short and long reads at random places, so that targets fall both near to and far from what
// the buffered reader last read.
TEST(CryptoProtocol, SeeksThroughTheBufferedReader)
{
    TempDir dir;
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    const size_t size = 100000;
    Bytes plain = random_bytes(size);
    std::string path = dir / "c.enc";
    write_file(path, openssl_encrypt(plain, key, iv));
    MXDictionary *opts = secrets();
    MXIOContext *pb = nullptr;
    ASSERT_EQ(mxio_open2(&pb, ("crypto+file:" + path).c_str(), MXIO_FLAG_READ, nullptr, &opts), 0);
    mx_dict_free(&opts);
    for (int i = 0; i < 300; i++) {
        // The last possible target is the final byte, so each read has at least one byte to
        // return.
        int64_t t = mxtest::rand_int(0, int(size) - 1);
        int n = mxtest::rand_int(1, 70000);
        ASSERT_EQ(mxio_seek(pb, t, SEEK_SET), t);
        Bytes got(static_cast<size_t>(n));
        int r = mxio_read(pb, got.data(), n);
        ASSERT_GT(r, 0);
        got.resize(size_t(r));
        // The expected slice is cut only by the end of the data, so a read that stops earlier than
        // n or the end fails here.
        ASSERT_EQ(got, slice(plain, size_t(t), size_t(n))) << "at " << t;
        ASSERT_EQ(mxio_tell(pb), t + r);
        // The first size query, in the middle of reading, must not disturb it.
        if (i == 150) {
            ASSERT_EQ(mxio_size(pb), int64_t(size));
        }
    }
    mxio_closep(&pb);
}

// Specific options win over generic ones; a missing or mis-sized secret
// fails the open with its message, and no secret appears in any line.
TEST(CryptoProtocol, ResolvesKeyAndIv)
{
    // Has the right length but is not the key of the fixture. If a generic option won over the
    // specific one, the open would still succeed and the comparison of the text would fail.
    const std::string other = "ffeeddccbbaa99887766554433221100";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> opts;
        int flags;
        int ret;
        const char *message;
    };
    // Messages count bytes, two hex digits each. The row "write without key" supplies a decryption
    // key on purpose: it must not stand in for the encryption key.
    const Case cases[] = {
        {"generic", {{"key", kKeyHex}, {"iv", kIvHex}}, MXIO_FLAG_READ, 0, nullptr},
        {"specific", {{"decryption_key", kKeyHex}, {"decryption_iv", kIvHex}}, MXIO_FLAG_READ, 0,
         nullptr},
        {"specific wins",
         {{"key", other}, {"iv", other}, {"decryption_key", kKeyHex}, {"decryption_iv", kIvHex}},
         MXIO_FLAG_READ, 0, nullptr},
        {"no key", {{"iv", kIvHex}}, MXIO_FLAG_READ, MXERROR(EINVAL), "decryption key not set\n"},
        {"no iv", {{"key", kKeyHex}}, MXIO_FLAG_READ, MXERROR(EINVAL), "decryption IV not set\n"},
        {"short key", {{"key", "000102030405060708090a0b0c0d0e"}, {"iv", kIvHex}}, MXIO_FLAG_READ,
         MXERROR(EINVAL), "invalid decryption key size (15 bytes, block size is 16)\n"},
        {"long iv", {{"key", kKeyHex}, {"iv", std::string(kIvHex) + "00"}}, MXIO_FLAG_READ,
         MXERROR(EINVAL), "invalid decryption IV size (17 bytes, block size is 16)\n"},
        {"short specific key",
         {{"key", kKeyHex}, {"iv", kIvHex}, {"decryption_key", "0001020304050607"}},
         MXIO_FLAG_READ, MXERROR(EINVAL), "invalid decryption key size (8 bytes, block size is 16)\n"},
        {"AES-256 key",
         {{"key", std::string(kKeyHex) + kKeyHex}, {"iv", kIvHex}}, MXIO_FLAG_READ,
         MXERROR(EINVAL), "invalid decryption key size (32 bytes, block size is 16)\n"},
        {"write without key", {{"iv", kIvHex}, {"decryption_key", kKeyHex}}, MXIO_FLAG_WRITE,
         MXERROR(EINVAL), "encryption key not set\n"},
        {"write short iv", {{"key", kKeyHex}, {"encryption_iv", "00"}}, MXIO_FLAG_WRITE,
         MXERROR(EINVAL), "invalid encryption IV size (1 bytes, block size is 16)\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = c.flags == MXIO_FLAG_READ ? "crypto+file:" + mxtest::fixture("crypto/text.enc")
                                                  : "crypto+file:" + dir / "out.enc";
        MXDictionary *opts = nullptr;
        for (const auto &kv : c.opts)
            mx_dict_set(&opts, kv.first.c_str(), kv.second.c_str(), 0);
        LogCapture log;
        URLContext *h = nullptr;
        EXPECT_EQ(open_crypto(&h, url, c.flags, &opts), c.ret);
        if (c.ret == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(read_all(h, 100), read_file(mxtest::fixture("crypto/text.txt")));
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        }
        qxurl_closep(&h);
        mx_dict_free(&opts);
        // Runs for accepted and refused rows alike, because the error messages about a bad secret
        // may give its size but not its digits.
        expect_no_secret(log, {kKeyHex, kIvHex, other});
    }
}

// Broken ciphertexts give the plaintext before the broken block, then
// MXERROR_INVALIDDATA (again on every read) with a log line.
TEST(CryptoProtocol, RejectsBrokenCiphertext)
{
    TempDir dir;
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    Bytes plain = random_bytes(60);
    Bytes good = openssl_encrypt(plain, key, iv); // 64 bytes
    // A last block whose padding is malformed, encrypted without padding.
    auto bad_pad = [&](std::vector<uint8_t> tail) {
        Bytes p = slice(plain, 0, 48);
        // Forty-eight good bytes are followed by one block of 0x41 whose last bytes are replaced
        // by tail. For {0x02, 0x03, 0x03} the final 3 claims three padding bytes, but the first of
        // them is 2, so the padding is malformed.
        Bytes last(16, 0x41);
        std::copy(tail.begin(), tail.end(), last.end() - long(tail.size()));
        p.insert(p.end(), last.begin(), last.end());
        return openssl_encrypt(p, key, iv, false);
    };
    Bytes trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    struct Case {
        const char *name;
        Bytes cipher;
        size_t delivered; // plaintext bytes before the error
        const char *message;
    };
    // The last whole block is held back until the end is known, so delivered is 16 times one less
    // than the number of whole blocks. The 69 bytes of trailing hold four and give 48, a cut to 40
    // holds two and gives 16, and 5 bytes give none.
    const Case cases[] = {
        {"partial last block", trailing, 48, "partial block"},
        {"truncated to 40 bytes", slice(good, 0, 40), 16, "partial block"},
        {"shorter than a block", slice(good, 0, 5), 0, "partial block"},
        {"empty", Bytes(), 0, "empty"},
        {"padding byte 0", bad_pad({0x00}), 48, "invalid padding"},
        {"padding byte 17", bad_pad({0x11}), 48, "invalid padding"},
        {"padding byte 255", bad_pad({0xff}), 48, "invalid padding"},
        {"unequal padding bytes", bad_pad({0x02, 0x03, 0x03}), 48, "invalid padding"},
        {"a full block claiming 16 unequal", bad_pad({0x10, 0x10, 0x0f, 0x10}), 48,
         "invalid padding"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "bad.enc";
        write_file(path, c.cipher);
        LogCapture log;
        MXDictionary *opts = secrets();
        URLContext *h = nullptr;
        // Even an empty or cut ciphertext opens without error; the damage is reported by the
        // reads.
        ASSERT_EQ(open_crypto(&h, "crypto+file:" + path, MXIO_FLAG_READ, &opts), 0);
        mx_dict_free(&opts);
        int err = 0;
        EXPECT_EQ(read_all(h, 1000, &err), slice(plain, 0, c.delivered));
        EXPECT_EQ(err, MXERROR_INVALIDDATA);
        uint8_t b;
        EXPECT_EQ(qxurl_read(h, &b, 1), MXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains(c.message));
        // The size query checks the same last block.
        EXPECT_LT(qxurl_seek(h, 0, MXSEEK_SIZE), 0);
        // A seek clears the error; the stream fails at the same place again.
        if (c.delivered) {
            ASSERT_EQ(qxurl_seek(h, 1, SEEK_SET), 1);
            // The second pass starts at plaintext byte 1, so it gives one byte less than the first
            // before it meets the same error.
            EXPECT_EQ(read_all(h, 7, &err), slice(plain, 1, c.delivered - 1));
            EXPECT_EQ(err, MXERROR_INVALIDDATA);
        }
        qxurl_closep(&h);
        expect_no_secret(log, {kKeyHex, kIvHex});
    }
}

// What the protocol writes is what OpenSSL writes, whatever the chunking,
// also beyond the inner file's packet limit of 256 KiB per write.
TEST(CryptoProtocol, WritesWhatOpensslWrites)
{
    TempDir dir;
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    // The largest size lies above 262144 bytes, so a single write call has to be split for the
    // inner file.
    for (size_t size : {0, 1, 15, 16, 17, 32, 4096, 300001}) {
        Bytes plain = random_bytes(size);
        Bytes want = openssl_encrypt(plain, key, iv);
        // Mode 0 writes everything in one call, mode 1 writes random pieces and uses the specific
        // option names, and mode 2 goes through the buffered writer.
        for (int mode = 0; mode < 3; mode++) {
            SCOPED_TRACE("size " + std::to_string(size) + " mode " + std::to_string(mode));
            std::string path = dir / "w.enc";
            MXDictionary *opts = mode == 1 ? secrets(kKeyHex, kIvHex, "encryption_key",
                                                     "encryption_iv")
                                           : secrets();
            if (mode == 2) {
                // Through the buffered writer.
                MXIOContext *pb = nullptr;
                ASSERT_EQ(mxio_open2(&pb, ("crypto+file:" + path).c_str(), MXIO_FLAG_WRITE,
                                     nullptr, &opts),
                          0);
                // For size 0 the loop does not run, so opening and closing alone must produce the
                // 16-byte padding block.
                for (size_t off = 0; off < size;) {
                    size_t n = std::min(size - off, size_t(mxtest::rand_int(1, 5000)));
                    mxio_write(pb, plain.data() + off, int(n));
                    off += n;
                }
                EXPECT_EQ(mxio_closep(&pb), 0);
            } else {
                URLContext *h = nullptr;
                ASSERT_EQ(open_crypto(&h, "crypto+file:" + path, MXIO_FLAG_WRITE, &opts), 0);
                // Output is sequential, since each CBC block depends on the ciphertext before it;
                // the refused seek at the end of this test matches the flag.
                EXPECT_EQ(h->is_streamed, 1);
                // One write of everything, or random pieces.
                std::vector<size_t> pieces = mode == 0 ? std::vector<size_t>{size}
                                                       : mxtest::random_chunks(size);
                size_t off = 0;
                for (size_t n : pieces) {
                    // random_chunks also yields pieces of 0 bytes, and mode 0 does so for size 0.
                    // They are skipped, so no empty write is made.
                    if (n) {
                        EXPECT_EQ(qxurl_write(h, plain.data() + off, int(n)), int(n));
                    }
                    off += n;
                }
                // The padding depends on where the data ends, so the final block can be completed
                // only at close. The file is therefore compared after this call, and the result of
                // the close matters.
                EXPECT_EQ(qxurl_closep(&h), 0);
            }
            mx_dict_free(&opts);
            EXPECT_EQ(read_file(path), want);
        }
    }
    LogCapture log;
    MXDictionary *opts = secrets();
    URLContext *h = nullptr;
    ASSERT_EQ(open_crypto(&h, "crypto+file:" + dir / "s.enc", MXIO_FLAG_WRITE, &opts), 0);
    mx_dict_free(&opts);
    EXPECT_EQ(qxurl_seek(h, 0, SEEK_SET), MXERROR(ESPIPE));
    EXPECT_TRUE(log.contains("Crypto: seek not supported for write\r\n"));
    qxurl_closep(&h);
}

// An inner open that fails must pass its own code through, and the log must name the inner URL
// without the crypto prefix. The handle stays null after both attempts.
TEST(CryptoProtocol, ReportsInnerOpenFailure)
{
    LogCapture log;
    MXDictionary *opts = secrets();
    URLContext *h = nullptr;
    EXPECT_EQ(open_crypto(&h, "crypto+file:/nonexistent/x.enc", MXIO_FLAG_READ, &opts),
              MXERROR(ENOENT));
    EXPECT_TRUE(log.contains("Unable to open resource: file:/nonexistent/x.enc\n"));
    mx_dict_free(&opts);
    // A failed open may already have taken entries out of the dictionary, so the second attempt
    // gets a new one.
    opts = secrets();
    EXPECT_EQ(open_crypto(&h, "crypto+nosuch:/x", MXIO_FLAG_READ, &opts),
              MXERROR_PROTOCOL_NOT_FOUND);
    mx_dict_free(&opts);
    EXPECT_EQ(h, nullptr);
}

// Every allocation of open, read, seek and close may fail without a crash
// or a leak.
TEST(CryptoProtocol, SurvivesAllocationFailures)
{
    std::string url = "crypto+file:" + mxtest::fixture("crypto/text.enc");
    Bytes want = read_file(mxtest::fixture("crypto/text.txt"));
    LogCapture quiet;
    int made = mxtest::for_each_alloc_failure([&] {
        MXDictionary *opts = secrets();
        MXIOContext *pb = nullptr;
        // secrets() itself can run out of memory and return null, or leave an entry out. The first
        // case skips the run and the second leaves it to the open to refuse.
        if (opts && mxio_open2(&pb, url.c_str(), MXIO_FLAG_READ, nullptr, &opts) == 0) {
            uint8_t buf[100];
            int n = mxio_read(pb, buf, sizeof(buf));
            // A failed allocation may end the read early, but any bytes that do come out must be
            // the right ones.
            if (n > 0) {
                EXPECT_EQ(Bytes(buf, buf + n), slice(want, 0, size_t(n)));
            }
            // The results of this seek and read are ignored: under failing allocations they may go
            // either way, and the close must clean up after both outcomes.
            mxio_seek(pb, 20, SEEK_SET);
            mxio_read(pb, buf, sizeof(buf));
            mxio_closep(&pb);
        }
        mx_dict_free(&opts);
    });
    EXPECT_GT(made, 3);
}

// Inner reads in single bytes; each seek restarts the inner stream at the
// block before the target, whose ciphertext is the IV.
TEST_F(CryptoScripted, RestartsTheInnerStreamAtTheBlockBeforeTheTarget)
{
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    Bytes plain = random_bytes(100);
    g_script.data = openssl_encrypt(plain, key, iv);
    // Each 16-byte block has to be put together from sixteen inner reads.
    g_script.max_chunk = 1;
    MXDictionary *opts = secrets();
    URLContext *h = nullptr;
    ASSERT_EQ(open_crypto(&h, "crypto+zelio:x", MXIO_FLAG_READ, &opts), 0);
    mx_dict_free(&opts);
    EXPECT_EQ(read_all(h, 64), plain);
    // Forgets earlier seeks, so that the list holds only what the next call causes.
    g_script.seeks.clear();
    // Position 20 lies in the second block, bytes 16 to 31. Its IV is the ciphertext of the first
    // block, so the inner stream restarts at 0, and 4 decrypted bytes are dropped to get from 16
    // to 20.
    ASSERT_EQ(qxurl_seek(h, 20, SEEK_SET), 20);
    EXPECT_EQ(g_script.seeks, std::vector<int64_t>{0});
    EXPECT_EQ(read_all(h, 64), slice(plain, 20, 100));
    g_script.seeks.clear();
    ASSERT_EQ(qxurl_seek(h, 9, SEEK_SET), 9);
    ASSERT_EQ(qxurl_seek(h, 67, SEEK_SET), 67);
    // Position 9 is in the first block, which uses the IV from the options, so reading starts at
    // 0. Position 67 is in the block at 64, whose predecessor starts at 48.
    EXPECT_EQ(g_script.seeks, (std::vector<int64_t>{0, 48}));
    EXPECT_EQ(read_all(h, 64), slice(plain, 67, 100));
    qxurl_closep(&h);
}

// The last block is held back until the inner stream has ended, because
// only then is it known to carry the padding.
TEST_F(CryptoScripted, HoldsTheLastBlockBackUntilTheEnd)
{
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    Bytes plain = random_bytes(20);
    g_script.data = openssl_encrypt(plain, key, iv);
    ASSERT_EQ(g_script.data.size(), 32u);
    MXDictionary *opts = secrets();
    URLContext *h = nullptr;
    ASSERT_EQ(open_crypto(&h, "crypto+zelio:x", MXIO_FLAG_READ, &opts), 0);
    mx_dict_free(&opts);
    uint8_t buf[100];
    // The buffer has room for everything, but only the first block is known not to be the last.
    // The inner stream has not been asked past its end yet, hence ends is 0.
    ASSERT_EQ(qxurl_read(h, buf, sizeof(buf)), 16);
    EXPECT_EQ(g_script.ends, 0);
    EXPECT_EQ(Bytes(buf, buf + 16), slice(plain, 0, 16));
    // The 20 bytes were padded with 12 more, so the second block gives 16 - 12 = 4 bytes once the
    // end has been seen.
    ASSERT_EQ(qxurl_read(h, buf, sizeof(buf)), 4);
    EXPECT_EQ(g_script.ends, 1);
    EXPECT_EQ(Bytes(buf, buf + 4), slice(plain, 16, 4));
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 0);
    qxurl_closep(&h);
}

// A failing inner read is passed on, not taken for the end of the stream,
// and reading goes on where it stopped.
TEST_F(CryptoScripted, PassesInnerErrorsOn)
{
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    Bytes plain = random_bytes(200);
    for (int code : {-EIO, MXERROR_EXIT, -EAGAIN}) {
        // The 200 bytes encrypt to 208. The failures hit the very start, the middle of a block (10
        // and 100), block boundaries (16 and 48) and the start of the last block at 192.
        for (size_t at : {0, 10, 16, 48, 100, 192}) {
            SCOPED_TRACE("code " + std::to_string(code) + " at " + std::to_string(at));
            g_script = Script{};
            g_script.data = openssl_encrypt(plain, key, iv);
            // Inner reads of 20 bytes split the blocks unevenly, so a partial block is often
            // waiting when the error arrives.
            g_script.max_chunk = 20;
            g_script.fail_at = at;
            g_script.fail_code = code;
            MXDictionary *opts = secrets();
            URLContext *h = nullptr;
            // Non-blocking, so that -EAGAIN reaches the caller too.
            ASSERT_EQ(open_crypto(&h, "crypto+zelio:x", MXIO_FLAG_READ | MXIO_FLAG_NONBLOCK,
                                  &opts),
                      0);
            mx_dict_free(&opts);
            Bytes got;
            int errors = 0;
            for (;;) {
                uint8_t buf[50];
                int n = qxurl_read(h, buf, sizeof(buf));
                // The same context is read again after the error. The script fails only once, so a
                // second error would mean that the crypto layer had kept the first.
                if (n == code) {
                    errors++;
                    continue;
                }
                if (n <= 0) {
                    // On this non-blocking context the end arrives as MXERROR_EOF, while the
                    // blocking opens in the other tests get 0.
                    EXPECT_EQ(n, MXERROR_EOF);
                    break;
                }
                got.insert(got.end(), buf, buf + n);
            }
            EXPECT_EQ(errors, 1);
            // Equality shows that the interrupted read neither lost nor repeated bytes, including
            // those of a half-filled block.
            EXPECT_EQ(got, plain);
            qxurl_closep(&h);
        }
    }
}

// A stream that cannot seek can still be read in order. The crypto layer takes over the inner
// stream flag, and a seek that fails must leave an error behind, not data from a wrong position.
TEST_F(CryptoScripted, StreamedInnerCannotSeek)
{
    const Bytes key = from_hex(kKeyHex), iv = from_hex(kIvHex);
    Bytes plain = random_bytes(50);
    g_script.data = openssl_encrypt(plain, key, iv);
    g_script.seekable = false;
    MXDictionary *opts = secrets();
    URLContext *h = nullptr;
    ASSERT_EQ(open_crypto(&h, "crypto+zelio:x", MXIO_FLAG_READ, &opts), 0);
    mx_dict_free(&opts);
    EXPECT_EQ(h->is_streamed, 1);
    uint8_t buf[10];
    ASSERT_EQ(qxurl_read(h, buf, 10), 10);
    LogCapture log;
    // A size query that cannot be answered leaves reading undisturbed.
    EXPECT_LT(qxurl_seek(h, 0, MXSEEK_SIZE), 0);
    // These are bytes 10 to 19, which cross from the first block into the second, so both leftover
    // plaintext and chain must have survived the size query.
    ASSERT_EQ(qxurl_read(h, buf, 10), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), slice(plain, 10, 10));
    EXPECT_EQ(qxurl_seek(h, 0, SEEK_SET), -ESPIPE);
    EXPECT_TRUE(log.contains("Crypto: nested protocol no support for seek or seek failed\n"));
    // The chain is lost: no bytes of the wrong place come out.
    EXPECT_EQ(qxurl_read(h, buf, 10), -ESPIPE);
    // Seeking from the end needs the inner size first, and the unseekable script refuses that
    // query with the same code.
    EXPECT_EQ(qxurl_seek(h, 0, SEEK_END), -ESPIPE);
    EXPECT_TRUE(log.contains("Crypto: seek_end - can't get file size (pos=0)\r\n"));
    qxurl_closep(&h);
}

}  // namespace
