// MXIOContext: typed readers across refills, seeking and the short-seek
// rule, probing support, lines and strings, checksums, writers and dynamic
// buffers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/bprint.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

using mxtest::LogCapture;

// Adds the block number i >> 8 because i * 7 + 3 alone repeats every 256 bytes: pattern(0) is 3,
// while pattern(256) is 4. A reader that is off by a whole 256-byte block therefore still fails
// the comparison. The sequence repeats after 65536 bytes.
uint8_t pattern(size_t i) { return uint8_t(i * 7 + 3 + (i >> 8)); }

std::vector<uint8_t> make_data(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = pattern(i);
    return v;
}

// A byte source with counters, delivering at most `chunk` bytes per call.
struct Source {
    // pos must stay at or below data.size(), because src_read subtracts the two as unsigned
    // values.
    std::vector<uint8_t> data;
    size_t pos = 0;
    int chunk = INT_MAX;
    int reads = 0;
    int seeks = 0;
    // Sizes asked for, including calls that fail or hit the end. They show whether a read went
    // through the context's buffer or straight to the source.
    std::vector<int> requests;
    int64_t fail_at = -1;  // return `failure` once pos reaches this
    int failure = -EIO;
    // Distance reported by src_short_seek, which has no effect until a test installs that function
    // in the context.
    int short_seek = 0;
    bool refuse_seek = false;  // like a FIFO
};

int src_read(void *opaque, uint8_t *buf, int size)
{
    auto *s = static_cast<Source *>(opaque);
    s->reads++;
    s->requests.push_back(size);
    // The failure is reported only once pos has reached fail_at. Before that the clamp below hands
    // out the good bytes first: with fail_at 100, a 200-byte request returns 100 and the next call
    // returns the error.
    if (s->fail_at >= 0 && int64_t(s->pos) >= s->fail_at)
        return s->failure;
    size_t n = std::min({size_t(size), size_t(s->chunk), s->data.size() - s->pos});
    if (s->fail_at >= 0)
        n = std::min(n, size_t(s->fail_at) - s->pos);
    // The end is signalled by MXERROR_EOF, not by a count of 0.
    if (!n)
        return MXERROR_EOF;
    memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return int(n);
}

int64_t src_seek(void *opaque, int64_t offset, int whence)
{
    auto *s = static_cast<Source *>(opaque);
    // Answered before the counter is touched, so size queries never show up in seeks and the tests
    // can demand exact seek counts.
    if (whence == MXSEEK_SIZE)
        return int64_t(s->data.size());
    // Counted before the refusal and range checks, so a refused seek is still visible as an
    // attempt.
    s->seeks++;
    if (s->refuse_seek)
        return -ESPIPE;
    // Any whence other than SEEK_SET and SEEK_CUR is taken as relative to the end. Seeking exactly
    // to the end is allowed, and the next read then reports the end of the data.
    int64_t target = whence == SEEK_SET   ? offset
                     : whence == SEEK_CUR ? int64_t(s->pos) + offset
                                          : int64_t(s->data.size()) + offset;
    if (target < 0 || target > int64_t(s->data.size()))
        return -EINVAL;
    s->pos = size_t(target);
    return target;
}

int src_short_seek(void *opaque) { return static_cast<Source *>(opaque)->short_seek; }

// Ties a context to a scope. A Ctx must not be copied, since both destructors would close the same
// context. The context holds a raw pointer to its Source, so tests declare the Source first and it
// outlives the Ctx.
struct Ctx {
    MXIOContext *s = nullptr;
    Ctx(Source *src, int buffer_size, bool seek)
    {
        // The buffer comes from mx_malloc and is handed over to the context; nothing in Ctx frees
        // it separately.
        auto *buf = static_cast<unsigned char *>(mx_malloc(size_t(buffer_size)));
        s = mxio_alloc_context(buf, buffer_size, 0, src, src_read, nullptr,
                               seek ? src_seek : nullptr);
    }
    // Reader with no callbacks: the buffer, filled in advance, is the whole stream, so reaching
    // its end is the end of the data.
    explicit Ctx(const std::vector<uint8_t> &bytes)
    {
        // The extra byte keeps the allocation from being empty when there are no bytes; it is not
        // part of the size passed to the context.
        auto *buf = static_cast<unsigned char *>(mx_malloc(bytes.size() + 1));
        memcpy(buf, bytes.data(), bytes.size());
        s = mxio_alloc_context(buf, int(bytes.size()), 0, nullptr, nullptr, nullptr, nullptr);
    }
    ~Ctx() { mxio_close(s); }
    MXIOContext *operator->() const { return s; }
    operator MXIOContext *() const { return s; }
};

Ctx memory(const std::string &text)
{
    return Ctx(std::vector<uint8_t>(text.begin(), text.end()));
}

// Independent model of the typed readers. Bytes past the end count as zero, as the readers
// promise. For n = 3 the first byte is shifted by 16 when big-endian and by 0 when little-endian.
uint64_t expected_uint(const std::vector<uint8_t> &d, size_t off, int n, bool be)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        uint64_t b = off + size_t(i) < d.size() ? d[off + size_t(i)] : 0;
        v |= b << (be ? 8 * (n - 1 - i) : 8 * i);
    }
    return v;
}

// ---- Reading ---------------------------------------------------------------------

TEST(MxioRead, MemoryReaderEndAndRewind)
{
    // Runs a reader into its end twice, by reading and by seeking, and checks that a successful
    // seek clears the end flag.
    Ctx s = memory("0123456789");
    unsigned char buf[20];
    // A request larger than what is left yields a short count; MXERROR_EOF comes only when nothing
    // at all could be read.
    EXPECT_EQ(mxio_read(s, buf, 20), 10);
    EXPECT_EQ(mxio_read(s, buf, 20), MXERROR_EOF);
    EXPECT_EQ(mxio_feof(s), 1);
    EXPECT_EQ(mxio_seek(s, 0, SEEK_SET), 0);
    EXPECT_EQ(mxio_feof(s), 0);
    EXPECT_EQ(mxio_r8(s), '0');
    EXPECT_EQ(mxio_seek(s, 7, SEEK_SET), 7);
    EXPECT_EQ(mxio_tell(s), 7);
    EXPECT_EQ(mxio_r8(s), '7');
    EXPECT_EQ(mxio_seek(s, 20, SEEK_SET), MXERROR_EOF) << "past the end";
    EXPECT_EQ(mxio_feof(s), 1);
    // A zero byte is also what a typed read returns at the end, so callers have to ask mxio_feof
    // to tell the two apart.
    EXPECT_EQ(mxio_r8(s), 0);
    EXPECT_EQ(mxio_feof(nullptr), 0);
}

TEST(MxioRead, KnownIntegers)
{
    // The explicit length is needed because the data starts with a NUL, which would otherwise end
    // the string at once.
    Ctx a = memory(std::string("\x00\x00\x01\x00", 4));
    EXPECT_EQ(mxio_rb32(a), 256u);
    Ctx b = memory("\x34\x12");
    EXPECT_EQ(mxio_rl16(b), 0x1234u);
    Ctx c = memory("\x01\x02\x03");
    EXPECT_EQ(mxio_rb24(c), 0x010203u);
    Ctx d = memory("\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ(mxio_rl64(d), 0x0807060504030201ull);
    Ctx e = memory("\x01\x02");  // missing bytes read as zero
    EXPECT_EQ(mxio_rb32(e), 0x01020000u);
    EXPECT_EQ(mxio_feof(e), 1);
}

TEST(MxioRead, TypedReadsStraddleRefills)
{
    // The nine kinds take 35 bytes per round. After 28 rounds (980 bytes) the next seven reads
    // reach offset 999, so the last read is an 8-byte little-endian one with two real bytes and
    // six that must read as zero.
    const std::vector<uint8_t> data = make_data(1001);
    // Buffers smaller than a value force a refill in the middle of one, and small chunks make the
    // refills themselves come up short. The result must not depend on either.
    for (int buffer_size : {1, 2, 3, 5, 7, 64, 32768}) {
        for (int chunk : {1, 3, 7, INT_MAX}) {
            Source src;
            src.data = data;
            src.chunk = chunk;
            Ctx s(&src, buffer_size, false);
            size_t off = 0;
            int step = 0;
            while (off < data.size()) {
                static const struct {
                    int n;
                    bool be;
                } kinds[] = {{1, false}, {2, false}, {2, true}, {3, false}, {3, true},
                             {4, false}, {4, true},  {8, false}, {8, true}};
                const auto &k = kinds[step++ % 9];
                uint64_t got;
                switch (k.n) {
                case 1: got = uint64_t(mxio_r8(s)); break;
                case 2: got = k.be ? mxio_rb16(s) : mxio_rl16(s); break;
                case 3: got = k.be ? mxio_rb24(s) : mxio_rl24(s); break;
                case 4: got = k.be ? mxio_rb32(s) : mxio_rl32(s); break;
                default: got = k.be ? mxio_rb64(s) : mxio_rl64(s); break;
                }
                ASSERT_EQ(got, expected_uint(data, off, k.n, k.be))
                    << "buffer " << buffer_size << " chunk " << chunk << " at " << off;
                off += size_t(k.n);
                // The last read pushes off to 1007, beyond the 1001 bytes that exist, so the
                // position is compared only while off is within the data.
                if (off <= data.size()) {
                    ASSERT_EQ(mxio_tell(s), int64_t(off));
                }
            }
            EXPECT_EQ(mxio_feof(s), 1);
            // With a buffer larger than the data and no chunk limit, the first source call
            // delivers all 1001 bytes and the second reports the end.
            if (buffer_size == 32768 && chunk == INT_MAX) {
                EXPECT_EQ(src.reads, 2) << "one refill and the end";
            }
        }
    }
}

TEST(MxioRead, ZeroNegativeAndPartialReads)
{
    // The source delivers 10 bytes per call, which separates mxio_read, which loops until
    // satisfied or at the end, from mxio_read_partial, which settles for what one refill brings.
    Source src;
    src.data = make_data(100);
    src.chunk = 10;
    Ctx s(&src, 32768, false);
    unsigned char buf[200];
    EXPECT_EQ(mxio_read(s, buf, 0), 0);
    // An empty request must return before the source is touched.
    EXPECT_EQ(src.reads, 0);
    EXPECT_EQ(mxio_read(s, buf, -1), -EINVAL);
    // The partial reader answers a negative size with a plain -1, not with the -EINVAL of
    // mxio_read.
    EXPECT_EQ(mxio_read_partial(s, buf, -1), -1);
    EXPECT_EQ(mxio_read_partial(s, buf, 0), 0);
    EXPECT_EQ(mxio_read_partial(s, buf, 100), 10) << "at most one refill";
    // Takes bytes 10 to 14 of a second 10-byte refill, so the next call finds 15 to 19 still
    // buffered and returns those five without going back to the source.
    EXPECT_EQ(mxio_read_partial(s, buf, 5), 5);
    EXPECT_EQ(mxio_read_partial(s, buf, 100), 5) << "what is buffered";
    EXPECT_EQ(memcmp(buf, src.data.data() + 15, 5), 0);
    // Twenty bytes are gone by now, so the loop collects the other 80 and returns the short count.
    EXPECT_EQ(mxio_read(s, buf, 200), 80);
    EXPECT_EQ(mxio_read_partial(s, buf, 100), MXERROR_EOF);
}

TEST(MxioRead, LargeAndDirectRequestsBypassTheBuffer)
{
    // A request larger than the buffer goes to the source at its full size, which the first logged
    // request proves. The data is compared as well, since bypassing the buffer must not shift it.
    Source src;
    src.data = make_data(200000);
    Ctx s(&src, 32768, true);
    std::vector<uint8_t> buf(100000);
    EXPECT_EQ(mxio_read(s, buf.data(), 100000), 100000);
    EXPECT_EQ(src.requests.at(0), 100000);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.data.begin()));

    Source src2;
    src2.data = make_data(1000);
    Ctx d(&src2, 32768, true);
    // In direct mode even 100 bytes, far below the 32768-byte buffer, are passed on unchanged.
    d->direct = 1;
    EXPECT_EQ(mxio_read(d, buf.data(), 100), 100);
    EXPECT_EQ(src2.requests.at(0), 100);
    // Offset 50 lies within the bytes just read, where a buffered context could avoid asking the
    // source.
    EXPECT_EQ(mxio_seek(d, 50, SEEK_SET), 50);
    EXPECT_EQ(src2.seeks, 1) << "direct contexts always seek the source";
    EXPECT_EQ(mxio_r8(d), pattern(50));
}

TEST(MxioRead, SourceErrorsAreKeptAndTheBufferStaysUsable)
{
    // The source has 1000 bytes but fails from offset 100. The good bytes must be delivered first,
    // and the error must then stay attached to the context.
    Source src;
    src.data = make_data(1000);
    src.fail_at = 100;
    Ctx s(&src, 32768, false);
    unsigned char buf[200];
    EXPECT_EQ(mxio_read(s, buf, 200), 100);
    EXPECT_EQ(mxio_read(s, buf, 200), -EIO);
    EXPECT_EQ(s->error, -EIO);
    // A source error also raises the end flag, so mxio_feof alone does not tell a clean end from a
    // failure; s->error does.
    EXPECT_EQ(mxio_feof(s), 1);
    EXPECT_EQ(mxio_r8(s), 0);
    EXPECT_EQ(mxio_rb32(s), 0u);
    int reads = src.reads;
    EXPECT_EQ(mxio_read(s, buf, 1), -EIO);
    EXPECT_EQ(src.reads, reads) << "the end flag is not retried";
    // Seeking within the buffer needs no source call, so the 100 good bytes remain readable after
    // the failure.
    EXPECT_EQ(mxio_seek(s, 50, SEEK_SET), 50) << "back into the buffer";
    EXPECT_EQ(mxio_r8(s), pattern(50));
    // Bytes 51 to 99, the last good ones. The next exact read finds nothing more and returns the
    // stored -EIO.
    EXPECT_EQ(qxio_read_size(s, buf, 49), 49);
    EXPECT_EQ(qxio_read_size(s, buf, 10), -EIO);
}

TEST(MxioRead, ExactAndIndirectReads)
{
    // qxio_read_size treats a short result as an error, while qxio_read_indirect may return fewer
    // bytes and chooses where p points.
    Ctx s = memory("abcdefgh");
    unsigned char buf[16];
    EXPECT_EQ(qxio_read_size(s, buf, 3), 3);
    const unsigned char *p = nullptr;
    EXPECT_EQ(qxio_read_indirect(s, buf, 2, &p), 2);
    EXPECT_EQ(p, s->buffer + 3) << "served from the buffer without a copy";
    EXPECT_EQ(memcmp(p, "de", 2), 0);
    // Only "fgh" is left for a request of 10, so the bytes are copied into the caller's buffer and
    // the short count is returned.
    EXPECT_EQ(qxio_read_indirect(s, buf, 10, &p), 3);
    EXPECT_EQ(p, buf);
    // At the end without a stored source error, the exact reader reports invalid data instead of
    // MXERROR_EOF.
    EXPECT_EQ(qxio_read_size(s, buf, 1), MXERROR_INVALIDDATA);
}

// ---- Seeking -----------------------------------------------------------------------

TEST(MxioSeek, NonSeekableSourceSeeksForwardByReading)
{
    // Runs with and without a seek callback. With seekable at 0, forward seeks must be done by
    // reading in both cases.
    for (bool with_seek : {false, true}) {
        Source src;
        src.data = make_data(200000);
        src.refuse_seek = true;
        Ctx s(&src, 32768, with_seek);
        s->seekable = 0;  // a streamed source with a seek callback
        EXPECT_EQ(mxio_r8(s), pattern(0));
        // One byte has been read already, so skipping 99999 more lands on offset 100000.
        EXPECT_EQ(mxio_skip(s, 99999), 100000);
        EXPECT_EQ(mxio_r8(s), pattern(100000));
        EXPECT_EQ(src.seeks, 0);
        EXPECT_EQ(mxio_seek(s, 100000, SEEK_SET), 100000) << "still buffered";
        // Offset 10 has long left the buffer. Going back needs the callback: if there is one, its
        // own refusal is passed on and counted; if there is none, the context answers -EPIPE
        // itself.
        EXPECT_EQ(mxio_seek(s, 10, SEEK_SET), with_seek ? -ESPIPE : -EPIPE);
        EXPECT_EQ(src.seeks, with_seek ? 1 : 0);
        // Reading forward towards 300000 runs out at 200000, which ends in MXERROR_EOF and sets
        // the end flag.
        EXPECT_EQ(mxio_seek(s, 300000, SEEK_SET), MXERROR_EOF);
        EXPECT_EQ(mxio_feof(s), 1);
    }
}

TEST(MxioSeek, ShortSeekRule)
{
    // Follows the choice between reading ahead and seeking the source. The steps depend on each
    // other, because each starts from the position and buffer left by the one before.
    Source src;
    src.data = make_data(1 << 20);
    Ctx s(&src, 32768, true);
    EXPECT_EQ(mxio_r8(s), pattern(0));
    // The limits tested next assume a completely filled buffer, so this is checked first.
    ASSERT_EQ(s->buf_end - s->buffer, 32768);
    // Within the buffered data plus 4096: by reading.
    EXPECT_EQ(mxio_seek(s, 32768 + 4096, SEEK_SET), 32768 + 4096);
    // The target 36864 is exactly the buffered 32768 plus 4096, so the limit itself still counts
    // as a short seek.
    EXPECT_EQ(src.seeks, 0);
    EXPECT_EQ(mxio_r8(s), pattern(32768 + 4096));
    // Beyond: one source seek.
    EXPECT_EQ(mxio_seek(s, 500000, SEEK_SET), 500000);
    EXPECT_EQ(src.seeks, 1);
    EXPECT_EQ(s->seek_count, 1);
    EXPECT_EQ(mxio_r8(s), pattern(500000));
    // Backward by less than half the buffer: one source seek to a window
    // starting before the target, then further short seeks stay inside.
    EXPECT_EQ(mxio_seek(s, 500000 - 1000, SEEK_SET), 499000);
    EXPECT_EQ(src.seeks, 2);
    EXPECT_EQ(mxio_r8(s), pattern(499000));
    // Goes forward 499 bytes from 499001 and then back again. Both targets lie in the window
    // loaded by the previous seek, so the count stays at 2.
    EXPECT_EQ(mxio_seek(s, 499500, SEEK_SET), 499500);
    EXPECT_EQ(mxio_seek(s, 499100, SEEK_SET), 499100);
    EXPECT_EQ(src.seeks, 2);
    EXPECT_EQ(mxio_r8(s), pattern(499100));
    // The source's own short-seek distance replaces 4096.
    src.short_seek = 200000;
    s->short_seek_get = src_short_seek;
    // The position is 499101 here, so the target is 649101. That is far beyond 4096 bytes ahead
    // but within the 200000 the source now allows.
    int64_t far = mxio_tell(s) + 150000;
    EXPECT_EQ(mxio_seek(s, far, SEEK_SET), far);
    EXPECT_EQ(src.seeks, 2);
    EXPECT_EQ(mxio_r8(s), pattern(size_t(far)));
    // Asking for the size goes through src_seek with MXSEEK_SIZE, which leaves both the position
    // and the counter alone.
    EXPECT_EQ(mxio_size(s), 1 << 20);
}

TEST(MxioSeek, InvalidArguments)
{
    Source src;
    src.data = make_data(100);
    Ctx s(&src, 64, true);
    // Moves to offset 1, on which the relative cases below depend.
    mxio_r8(s);
    struct {
        int64_t offset;
        int whence;
        int64_t expected;
    } cases[] = {
        {0, SEEK_END, -EINVAL},      {0, MXSEEK_SIZE, -EINVAL}, {-1, SEEK_SET, -EINVAL},
        {-2, SEEK_CUR, -EINVAL},     {INT64_MAX, SEEK_CUR, -EINVAL},
        {0, SEEK_CUR, 1},            {5, SEEK_SET | MXSEEK_FORCE, 5},
        {-1, SEEK_CUR, 4},
    };
    // The order of the rows matters. The failing ones come first, and the result 1 for a zero
    // SEEK_CUR shows they left the position alone. SEEK_CUR with -2 would give -1, and with
    // INT64_MAX it would overflow. The forced seek then goes to 5, so the final -1 gives 4.
    for (const auto &c : cases)
        EXPECT_EQ(mxio_seek(s, c.offset, c.whence), c.expected) << c.offset << " " << c.whence;
    EXPECT_EQ(mxio_seek(nullptr, 0, SEEK_SET), -EINVAL);
    // Timed seeks and pausing depend on callbacks that a plain context does not have, hence
    // -ENOSYS.
    EXPECT_EQ(mxio_seek_time(s, 0, 0, 0), -ENOSYS);
    EXPECT_EQ(mxio_pause(s, 1), -ENOSYS);
    Ctx m = memory("x");
    // A memory reader has no seek callback to ask for a size.
    EXPECT_EQ(mxio_size(m), -ENOSYS);
}

// Moves the source only and returns 0 for success, so the context has to find out the new position
// by itself. The timestamp must not exceed the data size, as it is not checked.
int64_t timed_seek(void *opaque, int, int64_t timestamp, int)
{
    auto *s = static_cast<Source *>(opaque);
    s->pos = size_t(timestamp);  // this source maps times to offsets
    return 0;
}

TEST(MxioSeek, TimedSeekReloadsThePosition)
{
    Source src;
    src.data = make_data(10000);
    Ctx s(&src, 1024, true);
    // Fills the 1024-byte buffer from offset 0. If the timed seek kept those bytes, the context
    // would still report position 1 and return pattern(1).
    EXPECT_EQ(mxio_r8(s), pattern(0));
    s->read_seek = timed_seek;
    EXPECT_EQ(mxio_seek_time(s, 0, 5000, 0), 0);
    EXPECT_EQ(mxio_tell(s), 5000);
    EXPECT_EQ(mxio_r8(s), pattern(5000));
}

// ---- Probing support ------------------------------------------------------------------

TEST(MxioProbe, EnsureSeekbackKeepsTheWindowWithoutSourceSeeks)
{
    // The same reads with and without the promise to keep a window. The 512-byte buffer cannot
    // hold the 2048 bytes read in between, so only qxio_ensure_seekback makes the way back to
    // offset 10 possible.
    for (bool ensure : {true, false}) {
        Source src;
        src.data = make_data(10000);
        src.chunk = 100;
        // With the window kept, a seek callback is there but must stay unused.
        Ctx s(&src, 512, ensure);
        s->seekable = 0;
        unsigned char buf[2048];
        ASSERT_EQ(mxio_read(s, buf, 10), 10);
        if (ensure) {
            // Has to be called before the data is consumed. The window begins at the current
            // position, 10, not at the start of the stream.
            ASSERT_EQ(qxio_ensure_seekback(s, 2048), 0);
        }
        ASSERT_EQ(mxio_read(s, buf, 2048), 2048);
        int64_t r = mxio_seek(s, 10, SEEK_SET);
        if (ensure) {
            EXPECT_EQ(r, 10);
            EXPECT_EQ(src.seeks, 0);
            // Reads the kept range a second time to show that the enlarged buffer holds the right
            // bytes, not just that the seek was accepted.
            ASSERT_EQ(mxio_read(s, buf, 2048), 2048);
            EXPECT_TRUE(std::equal(buf, buf + 2048, src.data.begin() + 10));
        } else {
            EXPECT_EQ(r, -EPIPE);
        }
    }
}

TEST(MxioProbe, RewindWithProbeDataDoesNotSeekTheSource)
{
    // Probing read the first 2048 bytes either in one large read (nothing
    // stays buffered) or byte by byte (the buffer overlaps the probe data).
    for (bool bytewise : {false, true}) {
        Source src;
        src.data = make_data(10000);
        src.chunk = 300;
        Ctx s(&src, 1024, true);
        s->seekable = 0;
        // Must come from mx_malloc, because the rewind takes the block over and clears the
        // caller's pointer.
        auto *probe = static_cast<unsigned char *>(mx_malloc(2048));
        if (bytewise) {
            for (int i = 0; i < 2048; i++)
                probe[i] = uint8_t(mxio_r8(s));
        } else {
            ASSERT_EQ(mxio_read(s, probe, 2048), 2048);
        }
        ASSERT_EQ(qxio_rewind_with_probe_data(s, &probe, 2048), 0);
        EXPECT_EQ(probe, nullptr);
        EXPECT_EQ(mxio_tell(s), 0);
        std::vector<uint8_t> buf(4000);
        // Reads 4000 bytes so that the request crosses the joint at 2048, where the probe data
        // ends and the stream continues. A lost or repeated byte there would break the comparison.
        ASSERT_EQ(mxio_read(s, buf.data(), 4000), 4000);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.data.begin())) << bytewise;
        EXPECT_EQ(src.seeks, 0);
        EXPECT_EQ(mxio_tell(s), 4000);
    }
}

TEST(MxioProbe, RewindRefusesDataThatDoNotJoin)
{
    Source src;
    src.data = make_data(10000);
    Ctx s(&src, 1024, false);
    std::vector<uint8_t> buf(5000);
    // After 5000 bytes, a 1024-byte buffer reaches back to offset 3976 at most. Probe data ending
    // at 2048 would leave a gap, so it has to be refused.
    ASSERT_EQ(mxio_read(s, buf.data(), 5000), 5000);
    auto *probe = static_cast<unsigned char *>(mx_malloc(2048));
    EXPECT_EQ(qxio_rewind_with_probe_data(s, &probe, 2048), -EINVAL);
    EXPECT_EQ(probe, nullptr) << "taken and freed";

    // A writing context has nothing to rewind and is refused as well; the probe block is given up
    // in this case too, so the test does not free it.
    MXIOContext *out = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&out), 0);
    probe = static_cast<unsigned char *>(mx_malloc(16));
    EXPECT_EQ(qxio_rewind_with_probe_data(out, &probe, 16), -EINVAL);
    qxio_free_dyn_buf(&out);
}

TEST(MxioProbe, SetBufSizeKeepsUnreadData)
{
    Source src;
    src.data = make_data(1000);
    // The first refill brings in all 1000 bytes, so 990 unread ones are buffered when the size is
    // cut to 64. They must survive although they exceed the new size.
    Ctx s(&src, 32768, false);
    unsigned char buf[1000];
    ASSERT_EQ(mxio_read(s, buf, 10), 10);
    ASSERT_EQ(qxio_set_buf_size(s, 64), 0);
    EXPECT_EQ(s->orig_buffer_size, 64);
    ASSERT_EQ(mxio_read(s, buf, 990), 990);
    EXPECT_TRUE(std::equal(buf, buf + 990, src.data.begin() + 10));
    EXPECT_EQ(qxio_set_buf_size(s, 0), -EINVAL);
}

// ---- Strings and lines -------------------------------------------------------------------

TEST(MxioText, NulTerminatedStrings)
{
    Ctx s = memory(std::string("abcdef\0xyz", 10));
    char buf[4];
    // The result counts bytes consumed, including the terminator: 7 for "abcdef" and its NUL. The
    // 4-byte buffer keeps three characters and its own terminator, and the rest is skipped.
    EXPECT_EQ(mxio_get_str(s, 100, buf, 4), 7);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(mxio_get_str(s, 2, buf, 4), 2) << "maxlen bounds what is consumed";
    EXPECT_STREQ(buf, "xy");
    // A buffer without room for a terminator is rejected before anything is consumed, so 'z' is
    // still next.
    EXPECT_EQ(mxio_get_str(s, 100, buf, 0), -EINVAL);
    EXPECT_EQ(mxio_r8(s), 'z');
}

TEST(MxioText, Utf16ToUtf8)
{
    // "Aé€" and U+1F600 as UTF-16LE, then a lone high surrogate before 'B'.
    const std::string le("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE\0\0\x3D\xD8\x42\0\0\0", 18);
    std::string be;
    // Swapping each pair of bytes gives the big-endian form, so one set of expectations serves
    // both readers.
    for (size_t i = 0; i < le.size(); i += 2) {
        be += le[i + 1];
        be += le[i];
    }
    const char *utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    for (bool big : {false, true}) {
        Ctx s = memory(big ? be : le);
        char out[32];
        auto get = [&](int maxlen, char *b, int bl) {
            return big ? mxio_get_str16be(s, maxlen, b, bl) : mxio_get_str16le(s, maxlen, b, bl);
        };
        // Twelve bytes are consumed: three 2-byte units, a surrogate pair of four bytes and the
        // 2-byte terminator.
        EXPECT_EQ(get(100, out, sizeof(out)), 12);
        EXPECT_STREQ(out, utf8);
        EXPECT_EQ(get(100, out, sizeof(out)), 6);
        // The lone surrogate becomes U+FFFD and the 'B' after it is kept. The literal is split
        // because B is a hex digit and would otherwise be read as part of the escape.
        EXPECT_STREQ(out, "\xEF\xBF\xBD" "B");
        mxio_seek(s, 0, SEEK_SET);
        char small[5];
        EXPECT_EQ(get(100, small, sizeof(small)), 12) << "the whole string is consumed";
        // "A" and "é" take 3 of the 4 usable bytes. The 3-byte "€" does not fit, and no part of it
        // may be stored.
        EXPECT_STREQ(small, "A\xC3\xA9") << "a character that does not fit is left out";
    }
}

TEST(MxioText, Utf16Writers)
{
    MXIOContext *out = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&out), 0);
    // The writers return the bytes written, including the 2-byte terminator.
    EXPECT_EQ(mxio_put_str16le(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 12);
    EXPECT_EQ(mxio_put_str16be(out, "A"), 4);
    {
        LogCapture log;
        // The byte 0xC3 needs a continuation byte and '(' is not one. The call fails, yet the
        // expected output below contains two zero bytes for it, so the terminator is still
        // written.
        EXPECT_EQ(mxio_put_str16le(out, "\xC3("), MXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Invalid UTF-8 sequence"));
    }
    EXPECT_EQ(mxio_put_str(out, "hi"), 3);
    // A null string is written as an empty one, which leaves just its terminator.
    EXPECT_EQ(mxio_put_str(out, nullptr), 1);
    uint8_t *data = nullptr;
    int n = mxio_close_dyn_buf(out, &data);
    const std::string expected("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE\0\0" "\0A\0\0" "\0\0" "hi\0" "\0",
                               12 + 4 + 2 + 3 + 1);
    ASSERT_EQ(n, int(expected.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size_t(n)), expected);
    mx_free(data);
}

TEST(MxioText, LinesTable)
{
    struct {
        std::string input;
        std::vector<std::string> lines;
        int next;  // byte after the last line, -1 for end of stream
        int maxlen;
    } cases[] = {
        {"a\r\nb", {"a"}, 'b', 16},
        {"a\rb", {"a"}, 'b', 16},
        {"a\nb", {"a"}, 'b', 16},
        {std::string("a\0b", 3), {"a"}, 'b', 16},
        {"\n\nx\n", {"", "", "x"}, -1, 16},
        {"abc", {"abc"}, -1, 16},
        {"a\r", {"a"}, -1, 16},
        {"abcdef\nz", {"ab"}, 'z', 3},  // cut to maxlen - 1, the rest consumed
    };
    // After "\r" the reader has to look at the following byte to recognise "\r\n", and must give
    // it back if it is something else. Checking the next byte after each line catches one that is
    // lost.
    for (const auto &c : cases) {
        Ctx s = memory(c.input);
        for (const std::string &want : c.lines) {
            char buf[16];
            int n = qx_get_line(s, buf, c.maxlen);
            EXPECT_EQ(std::string(buf, size_t(n)), want);
            EXPECT_STREQ(buf, want.c_str());
        }
        if (c.next >= 0) {
            EXPECT_EQ(mxio_r8(s), c.next);
        } else {
            // The end flag is raised by an attempt to read, not by consuming the last byte, so one
            // more read is made first.
            mxio_r8(s);
            EXPECT_EQ(mxio_feof(s), 1);
        }
    }
    Ctx s = memory("  a b \t\r\nnext");
    char buf[64];
    // Trailing blanks, tab and line ending are removed, while the two leading spaces stay and
    // count towards the 5.
    EXPECT_EQ(qx_get_chomp_line(s, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "  a b");
    // The line "next" is still consumed although nothing is stored, which is why the end is
    // reached afterwards.
    EXPECT_EQ(qx_get_line(s, buf, 0), 0) << "nothing is stored for maxlen 0";
    EXPECT_EQ(mxio_feof(s), 1);
}

TEST(MxioText, LinesToPrintBuffers)
{
    // The line is much longer than a small fixed buffer, so it has to be gathered piece by piece.
    std::string long_line(5000, 'q');
    Ctx s = memory(long_line + "\r\nnext\n");
    MXBPrint bp;
    mx_bprint_init(&bp, 0, MX_BPRINT_SIZE_UNLIMITED);
    EXPECT_EQ(qx_read_line_to_bprint_overwrite(s, &bp), 5000);
    EXPECT_EQ(std::string(bp.str), long_line);
    // The overwriting variant clears the buffer first; otherwise "next" would follow the 5000
    // earlier characters.
    EXPECT_EQ(qx_read_line_to_bprint_overwrite(s, &bp), 4);
    EXPECT_STREQ(bp.str, "next");
    EXPECT_EQ(qx_read_line_to_bprint(s, &bp), MXERROR_EOF);
    mx_bprint_finalize(&bp, nullptr);

    Ctx t = memory(long_line + "\n");
    mx_bprint_init(&bp, 0, 100);
    // The print buffer is limited to 100 characters here, and a cut line is reported as an error
    // instead of being returned as if it were complete.
    EXPECT_EQ(qx_read_line_to_bprint_overwrite(t, &bp), -ENOMEM) << "truncated";
    mx_bprint_finalize(&bp, nullptr);

    Ctx u = memory(long_line);
    mx_bprint_init(&bp, 0, MX_BPRINT_SIZE_UNLIMITED);
    EXPECT_EQ(mxio_read_to_bprint(u, &bp, 3000), 0);
    EXPECT_EQ(bp.len, 3000u);
    // Appends to the 3000 bytes already there. Meeting the end before the limit of 100000 is a
    // success, not an error.
    EXPECT_EQ(mxio_read_to_bprint(u, &bp, 100000), 0);
    EXPECT_EQ(bp.len, 5000u);
    mx_bprint_finalize(&bp, nullptr);
}

TEST(MxioText, VariableLengthNumbers)
{
    struct {
        uint64_t v;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {UINT64_C(1) << 63, {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
    };
    // Numbers are stored in groups of 7 bits, highest first, with the top bit set on all bytes but
    // the last. So 128 becomes 0x81 0x00, and 1 << 63 needs ten bytes because nine groups hold
    // only 63 bits. Length, writer and reader are checked against the same table.
    for (const auto &c : cases) {
        EXPECT_EQ(qx_get_v_length(c.v), int(c.bytes.size()));
        MXIOContext *out = nullptr;
        ASSERT_EQ(mxio_open_dyn_buf(&out), 0);
        qx_put_v(out, c.v);
        uint8_t *data = nullptr;
        int n = mxio_close_dyn_buf(out, &data);
        EXPECT_EQ(std::vector<uint8_t>(data, data + n), c.bytes);
        mx_free(data);
        Ctx s(c.bytes);
        EXPECT_EQ(qxio_read_varlen(s), c.v);
    }
}

// ---- Checksums ------------------------------------------------------------------------

TEST(MxioChecksum, MatchesIndependentCrcs)
{
    // The fixed seed makes each run use the same bytes.
    std::mt19937 rng(5);
    Source src;
    src.data.resize(100000);
    for (auto &b : src.data)
        b = uint8_t(rng());
    src.chunk = 333;
    Ctx s(&src, 1000, false);
    qxio_init_checksum(s, qx_crcEDB88320_update, 0xFFFFFFFF);
    std::vector<uint8_t> buf(5000);
    size_t done = 0;
    // Sizes just below, at and above the 1000-byte buffer, plus one far larger, mix buffered and
    // bypassing reads. Every byte must enter the checksum exactly once whichever way it takes.
    for (int size : {1, 5000, 17, 999, 1000, 1001}) {
        ASSERT_EQ(mxio_read(s, buf.data(), size), size);
        done += size_t(size);
    }
    while (done < src.data.size()) {
        mxio_r8(s);
        done++;
    }
    // The running value starts from all ones and is not inverted at the end, whereas zlib's crc32
    // does both internally, so the final inversion is done here.
    unsigned long crc = qxio_get_checksum(s) ^ 0xFFFFFFFF;
    EXPECT_EQ(crc, crc32(0, src.data.data(), uInt(src.data.size())));
    // Fetching the checksum also detaches it, so later reads are no longer summed.
    EXPECT_EQ(s->update_checksum, nullptr);

    // Published check values over "123456789" (CRC-32/MPEG-2, CRC-16/ARC).
    const uint8_t *check = reinterpret_cast<const uint8_t *>("123456789");
    unsigned long mpeg = qx_crc04C11DB7_update(0xFFFFFFFF, check, 9);
    // The function returns its value with the bytes in reverse order, 0xE7E67603 for this input,
    // so they are swapped before comparing with the published form.
    uint32_t swapped = uint32_t(((mpeg & 0xFF) << 24) | ((mpeg & 0xFF00) << 8) |
                                ((mpeg >> 8) & 0xFF00) | ((mpeg >> 24) & 0xFF));
    EXPECT_EQ(swapped, 0x0376E6E7u);
    EXPECT_EQ(qx_crcA001_update(0, check, 9), 0xBB3Du);
}

// ---- Writing ------------------------------------------------------------------------------

TEST(MxioWrite, DynamicBufferTypedWritesAndPadding)
{
    MXIOContext *s = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    // The values are chosen so that the nine typed writes, in either byte order, produce the bytes
    // 1 to 35 in sequence; 0x0605 written little-endian, for example, gives 05 06. One loop can
    // then check them all.
    mxio_wb32(s, 0x01020304);
    mxio_wl16(s, 0x0605);
    mxio_w8(s, 7);
    mxio_wb24(s, 0x08090A);
    mxio_wl24(s, 0x0D0C0B);
    mxio_wb16(s, 0x0E0F);
    mxio_wl32(s, 0x13121110);
    mxio_wb64(s, 0x1415161718191A1Bull);
    mxio_wl64(s, 0x232221201F1E1D1Cull);
    qxio_fill(s, 0x24, 3);
    uint8_t *data = nullptr;
    // Peeks at the data without closing. The pointer still belongs to the context, so it is not
    // freed, unlike the block returned by mxio_close_dyn_buf.
    EXPECT_EQ(mxio_get_dyn_buf(s, &data), 38);
    for (int i = 0; i < 35; i++)
        ASSERT_EQ(data[i], i + 1) << i;
    EXPECT_EQ(data[35], 0x24);
    EXPECT_EQ(data[37], 0x24);
    int n = mxio_close_dyn_buf(s, &data);
    EXPECT_EQ(n, 38);
    mx_free(data);

    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    mxio_write(s, reinterpret_cast<const unsigned char *>("hello"), 5);
    n = mxio_close_dyn_buf(s, &data);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(memcmp(data, "hello", 5), 0);
    // The 64 zero bytes after the data are not included in the returned length.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(data[5 + i], 0) << "padding byte " << i;
    mx_free(data);

    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    EXPECT_EQ(mxio_close_dyn_buf(s, &data), 0);
    // An empty buffer still yields a block that has to be freed; only a null context yields a null
    // pointer.
    ASSERT_NE(data, nullptr);
    mx_free(data);
    EXPECT_EQ(mxio_close_dyn_buf(nullptr, &data), 0);
    EXPECT_EQ(data, nullptr);
}

TEST(MxioWrite, DynamicBufferGrowsAndSeeks)
{
    MXIOContext *s = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&s), 0);
    std::vector<uint8_t> big = make_data(1 << 20);
    // 7777 does not divide the size, so writes fall across buffer boundaries at varying places and
    // the last one is only 6458 bytes.
    for (size_t off = 0; off < big.size(); off += 7777)
        mxio_write(s, big.data() + off, int(std::min<size_t>(7777, big.size() - off)));
    // Going back to overwrite two bytes must not shorten the output: its length follows the
    // highest offset written, not the current position.
    EXPECT_EQ(mxio_seek(s, 10, SEEK_SET), 10);
    mxio_write(s, reinterpret_cast<const unsigned char *>("XY"), 2);
    EXPECT_EQ(mxio_seek(s, 0, SEEK_CUR), 12);
    // Leaves a gap of 100 bytes beyond the end. With the 'Z' the total becomes (1 << 20) + 101.
    EXPECT_EQ(mxio_seek(s, (1 << 20) + 100, SEEK_SET), (1 << 20) + 100);
    mxio_w8(s, 'Z');
    uint8_t *data = nullptr;
    int n = mxio_close_dyn_buf(s, &data);
    ASSERT_EQ(n, (1 << 20) + 101);
    big[10] = 'X';
    big[11] = 'Y';
    EXPECT_TRUE(std::equal(big.begin(), big.end(), data));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(data[(1 << 20) + i], 0) << "a gap reads as zeros";
    EXPECT_EQ(data[(1 << 20) + 100], 'Z');
    mx_free(data);
}

TEST(MxioWrite, PacketAndNullBuffers)
{
    MXIOContext *s = nullptr;
    EXPECT_EQ(qxio_open_dyn_packet_buf(&s, 0), -EINVAL);
    ASSERT_EQ(qxio_open_dyn_packet_buf(&s, 4), 0);
    // Ten bytes with a packet limit of 4 become packets of 4, 4 and 2, each behind a 4-byte
    // big-endian length: 3 * 4 + 10 = 22.
    mxio_write(s, reinterpret_cast<const unsigned char *>("abcdefghij"), 10);
    EXPECT_EQ(mxio_seek(s, 0, SEEK_SET), -EPIPE) << "no seek";
    uint8_t *data = nullptr;
    int n = mxio_close_dyn_buf(s, &data);
    const std::string expected("\0\0\0\4abcd\0\0\0\4efgh\0\0\0\2ij", 22);
    ASSERT_EQ(n, 22);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 22), expected);
    mx_free(data);

    ASSERT_EQ(qxio_open_null_buf(&s), 0);
    std::vector<uint8_t> buf(12345);
    mxio_write(s, buf.data(), 12345);
    EXPECT_EQ(mxio_printf(s, "%d-%s", 42, "x"), 4);
    // Nothing is stored; closing returns the count of bytes written, 12345 plus the 4 of "42-x".
    EXPECT_EQ(qxio_close_null_buf(s), 12349);
}

// Records what reaches the write callbacks, keeping the calls separate so that tests can see where
// the output was split. A nonzero fail is returned in place of the size.
struct Sink {
    std::vector<std::vector<uint8_t>> calls;
    std::vector<std::pair<int, int64_t>> markers;
    int fail = 0;
};

int sink_write(void *opaque, uint8_t *buf, int size)
{
    auto *k = static_cast<Sink *>(opaque);
    // Recorded even when the call is about to fail, so a failed attempt counts.
    k->calls.emplace_back(buf, buf + size);
    return k->fail ? k->fail : size;
}

int sink_typed(void *opaque, uint8_t *buf, int size, enum MXIODataMarkerType type, int64_t time)
{
    auto *k = static_cast<Sink *>(opaque);
    // Stores the marker and then passes the data on, so markers and calls line up one to one while
    // this callback is in use.
    k->markers.emplace_back(type, time);
    return sink_write(opaque, buf, size);
}

TEST(MxioWrite, OneByteBufferAndErrors)
{
    Sink sink;
    auto *b = static_cast<unsigned char *>(mx_malloc(1));
    MXIOContext *s = mxio_alloc_context(b, 1, 1, &sink, nullptr, sink_write, nullptr);
    ASSERT_NE(s, nullptr);
    // With a single byte of buffer, each of the five bytes written here and by mxio_wb16 reaches
    // the sink in its own call.
    mxio_write(s, reinterpret_cast<const unsigned char *>("abc"), 3);
    mxio_wb16(s, 0x6465);
    EXPECT_EQ(sink.calls.size(), 5u);
    // There is no seek callback to ask, so the size is what has been written so far.
    EXPECT_EQ(mxio_size(s), 5);
    sink.fail = -ENOSPC;
    // This byte still reaches the sink as the sixth call and brings the error back; the next one
    // is dropped without a call.
    mxio_w8(s, 'x');
    mxio_w8(s, 'y');
    EXPECT_EQ(s->error, -ENOSPC);
    EXPECT_EQ(sink.calls.size(), 6u) << "writes after an error are dropped";
    mxio_close(s);

    EXPECT_EQ(mxio_alloc_context(nullptr, 0, 1, &sink, nullptr, sink_write, nullptr), nullptr);
    EXPECT_EQ(mxio_alloc_context(nullptr, -1, 0, nullptr, nullptr, nullptr, nullptr), nullptr);

    // A dynamic buffer that failed does not hand out partial data.
    MXIOContext *d = nullptr;
    ASSERT_EQ(mxio_open_dyn_buf(&d), 0);
    d->error = -ENOMEM;
    // The meaningless start value proves that the failing close itself sets the pointer to null.
    uint8_t *data = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(mxio_close_dyn_buf(d, &data), -ENOMEM);
    EXPECT_EQ(data, nullptr);
}

TEST(MxioWrite, DataMarkers)
{
    Sink sink;
    auto *b = static_cast<unsigned char *>(mx_malloc(1024));
    MXIOContext *s = mxio_alloc_context(b, 1024, 1, &sink, nullptr, sink_write, nullptr);
    // Takes the place of sink_write while it is set. Since the 1024-byte buffer never fills here,
    // only markers and the final flush cause writes.
    s->write_data_type = sink_typed;
    s->ignore_boundary_point = 1;
    auto put = [&](const char *t) {
        mxio_write(s, reinterpret_cast<const unsigned char *>(t), int(strlen(t)));
    };
    mxio_write_marker(s, 0, MXIO_DATA_MARKER_HEADER);
    put("hdr");
    mxio_write_marker(s, MX_NOPTS_VALUE, MXIO_DATA_MARKER_HEADER);  // same type: dropped
    put("h");
    // A change of type flushes what was gathered under the previous one, so "hdr" and "h" go out
    // together, labelled with the header's time 0.
    mxio_write_marker(s, 10, MXIO_DATA_MARKER_SYNC_POINT);
    put("s1");
    mxio_write_marker(s, 20, MXIO_DATA_MARKER_UNKNOWN);  // not after a header: dropped
    put("s2");
    mxio_write_marker(s, 30, MXIO_DATA_MARKER_BOUNDARY_POINT);  // ignored boundary
    mxio_write_marker(s, 40, MXIO_DATA_MARKER_TRAILER);
    put("t");
    mxio_flush(s);
    ASSERT_EQ(sink.calls.size(), 3u);
    EXPECT_EQ(std::string(sink.calls[0].begin(), sink.calls[0].end()), "hdrh");
    EXPECT_EQ(std::string(sink.calls[1].begin(), sink.calls[1].end()), "s1s2");
    EXPECT_EQ(std::string(sink.calls[2].begin(), sink.calls[2].end()), "t");
    const std::vector<std::pair<int, int64_t>> want = {
        {MXIO_DATA_MARKER_HEADER, 0}, {MXIO_DATA_MARKER_SYNC_POINT, 10},
        {MXIO_DATA_MARKER_TRAILER, 40}};
    EXPECT_EQ(sink.markers, want);

    // A flush point writes only once min_packet_size bytes are gathered.
    s->write_data_type = nullptr;
    // With 3 bytes gathered the first flush point does nothing; after "def" there are 6, at least
    // the required 5, and they are written in one call.
    s->min_packet_size = 5;
    put("abc");
    mxio_write_marker(s, 0, MXIO_DATA_MARKER_FLUSH_POINT);
    EXPECT_EQ(sink.calls.size(), 3u);
    put("def");
    mxio_write_marker(s, 0, MXIO_DATA_MARKER_FLUSH_POINT);
    ASSERT_EQ(sink.calls.size(), 4u);
    EXPECT_EQ(sink.calls[3].size(), 6u);
    mxio_close(s);
}

// ---- Over a protocol --------------------------------------------------------------------

class TempFile {
public:
    TempFile()
    {
        // Must be a writable array, because mkstemp replaces the X's in place. Only the name is
        // needed afterwards, so the descriptor is closed at once.
        char tmpl[] = "/tmp/mx_mxio_testXXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

TEST(MxioUrl, FileRoundTrip)
{
    TempFile f;
    MXIOContext *s = nullptr;
    ASSERT_EQ(mxio_open2(&s, f.path.c_str(), MXIO_FLAG_WRITE, nullptr, nullptr), 0);
    EXPECT_EQ(s->write_flag, 1);
    EXPECT_EQ(s->buffer_size, 262144);
    // More data than the 262144-byte buffer holds, so the round trip covers both direct and
    // buffered output.
    std::vector<uint8_t> data = make_data(300000);
    mxio_wb32(s, 0xCAFEBABE);
    mxio_write(s, data.data(), int(data.size()));
    mxio_wl16(s, 0xBEEF);
    EXPECT_EQ(mxio_closep(&s), 0);
    EXPECT_EQ(s, nullptr);
    // mxio_closep clears the pointer, which makes a second close a harmless success.
    EXPECT_EQ(mxio_closep(&s), 0);

    LogCapture log;
    ASSERT_EQ(mxio_open2(&s, ("file:" + f.path).c_str(), MXIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(qxio_geturlcontext(s)->prot, &qx_file_protocol);
    EXPECT_STREQ(s->protocol_whitelist, "file,crypto");
    EXPECT_EQ(s->seekable, MXIO_SEEKABLE_NORMAL);
    // Four bytes, the 300000 of data and two more.
    EXPECT_EQ(mxio_size(s), 300006);
    EXPECT_EQ(mxio_rb32(s), 0xCAFEBABEu);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(mxio_read(s, back.data(), int(back.size())), int(back.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(mxio_rl16(s), 0xBEEFu);
    EXPECT_EQ(mxio_r8(s), 0);
    EXPECT_EQ(mxio_feof(s), 1);
    // Seeking back after the end must clear the end state; offset 4 is just behind the leading
    // 32-bit value.
    EXPECT_EQ(mxio_seek(s, 4, SEEK_SET), 4);
    EXPECT_EQ(mxio_r8(s), data[0]);
    EXPECT_EQ(mxio_closep(&s), 0);
    EXPECT_TRUE(log.contains("Statistics: "));
}

TEST(MxioUrl, OptionsReachTheInstanceAndItsProtocol)
{
    TempFile f;
    MXIOContext *s = nullptr;
    MXDictionary *opts = nullptr;
    mx_dict_set(&opts, "blocksize", "7", 0);
    mx_dict_set(&opts, "unknown_option", "1", 0);
    // Options that were used are removed from the dictionary, so a caller can detect misspelt ones
    // by what remains.
    ASSERT_EQ(mxio_open2(&s, f.path.c_str(), MXIO_FLAG_READ, nullptr, &opts), 0);
    EXPECT_EQ(mx_dict_count(opts), 1) << "only the unused option is left";
    EXPECT_NE(mx_dict_get(opts, "unknown_option", nullptr, 0), nullptr);
    mx_dict_free(&opts);
    EXPECT_STREQ(s->mx_class->class_name, "MXIOContext");
    // The option belongs to the object below the context, so it is found only because the search
    // includes children.
    EXPECT_EQ(mx_opt_set(s, "rw_timeout", "5", MX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(qxio_geturlcontext(s)->rw_timeout, 5);
    EXPECT_EQ(mx_opt_set(s, "follow", "1", MX_OPT_SEARCH_CHILDREN), 0);
    int64_t v = 0;
    EXPECT_EQ(mx_opt_get_int(s, "blocksize", MX_OPT_SEARCH_CHILDREN, &v), 0);
    // Reading the value back shows that the option passed to mxio_open2 really arrived.
    EXPECT_EQ(v, 7);
    mxio_closep(&s);

    Ctx m = memory("x");
    EXPECT_EQ(qxio_geturlcontext(m), nullptr);
    // A memory reader has no child object, so the same option cannot be found.
    EXPECT_EQ(mx_opt_set(m, "rw_timeout", "5", MX_OPT_SEARCH_CHILDREN), MXERROR_OPTION_NOT_FOUND);
}

TEST(MxioUrl, AllocationFailuresAreReportedAndLeakFree)
{
    TempFile f;
    // Filled with plain system calls, so that preparing the file does not involve the code under
    // test.
    int fd = open(f.path.c_str(), O_WRONLY);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    mx_log_set_level(MX_LOG_QUIET);
    // The body has to cope with failure at any point. Either the open fails with -ENOMEM and
    // leaves s null, or everything works and the ten bytes arrive. The dictionary is freed before
    // the early return, so neither path leaks it.
    int made = mxtest::for_each_alloc_failure([&] {
        MXIOContext *s = nullptr;
        MXDictionary *opts = nullptr;
        int r = mx_dict_set(&opts, "blocksize", "4", 0);
        if (r >= 0)
            r = mxio_open2(&s, f.path.c_str(), MXIO_FLAG_READ, nullptr, &opts);
        mx_dict_free(&opts);
        if (r < 0) {
            EXPECT_EQ(r, -ENOMEM);
            EXPECT_EQ(s, nullptr);
            return;
        }
        unsigned char buf[10];
        EXPECT_EQ(mxio_read(s, buf, 10), 10);
        mxio_closep(&s);
    });
    mx_log_set_level(MX_LOG_INFO);
    EXPECT_GT(made, 3);
    made = mxtest::for_each_alloc_failure([&] {
        MXIOContext *s = nullptr;
        if (mxio_open_dyn_buf(&s) < 0)
            return;
        std::vector<uint8_t> buf(5000, 1);
        mxio_write(s, buf.data(), 5000);
        uint8_t *data = nullptr;
        // mxio_write returns nothing, so a failed allocation during the write shows only in the
        // result of the close.
        int n = mxio_close_dyn_buf(s, &data);
        EXPECT_TRUE(n == 5000 || n == -ENOMEM) << n;
        mx_free(data);
    });
    EXPECT_GT(made, 2);
}

}  // namespace
