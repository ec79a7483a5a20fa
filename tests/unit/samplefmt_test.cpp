/*
 * Checks the sample format helpers against expected tables and hand-built buffers. The cases run
 * from format properties and names, through size arithmetic, to plane pointers, allocation,
 * copying and silencing. The size rules carry through the file: packed formats use one plane and
 * planar ones a plane per channel, and an alignment of 0 rounds the sample count up to a multiple
 * of 32. Bad arguments are expected to give MXERROR(EINVAL) from the sizing, allocating, copying
 * and silencing calls, while the property lookups answer with null, 0 or MX_SAMPLE_FMT_NONE.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/samplefmt.h"
#include "support/test_support.h"

namespace {

TEST(SampleFmt, Table)
{
    // alt is the same sample type in the other layout, so a packed row names its planar twin and
    // the reverse.
    struct Row {
        MXSampleFormat fmt;
        const char *name;
        int bytes, planar;
        MXSampleFormat alt;
    } rows[] = {
        {MX_SAMPLE_FMT_U8, "u8", 1, 0, MX_SAMPLE_FMT_U8P},
        {MX_SAMPLE_FMT_S16, "s16", 2, 0, MX_SAMPLE_FMT_S16P},
        {MX_SAMPLE_FMT_S32, "s32", 4, 0, MX_SAMPLE_FMT_S32P},
        {MX_SAMPLE_FMT_FLT, "flt", 4, 0, MX_SAMPLE_FMT_FLTP},
        {MX_SAMPLE_FMT_DBL, "dbl", 8, 0, MX_SAMPLE_FMT_DBLP},
        {MX_SAMPLE_FMT_U8P, "u8p", 1, 1, MX_SAMPLE_FMT_U8},
        {MX_SAMPLE_FMT_S16P, "s16p", 2, 1, MX_SAMPLE_FMT_S16},
        {MX_SAMPLE_FMT_S32P, "s32p", 4, 1, MX_SAMPLE_FMT_S32},
        {MX_SAMPLE_FMT_FLTP, "fltp", 4, 1, MX_SAMPLE_FMT_FLT},
        {MX_SAMPLE_FMT_DBLP, "dblp", 8, 1, MX_SAMPLE_FMT_DBL},
        {MX_SAMPLE_FMT_S64, "s64", 8, 0, MX_SAMPLE_FMT_S64P},
        {MX_SAMPLE_FMT_S64P, "s64p", 8, 1, MX_SAMPLE_FMT_S64},
    };
    // Ties the row count to the enum: a format added to the enum without a row here stops the test
    // before the loop runs.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), (size_t)MX_SAMPLE_FMT_NB);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(mx_get_sample_fmt_name(r.fmt), r.name);
        EXPECT_EQ(mx_get_sample_fmt(r.name), r.fmt);
        EXPECT_EQ(mx_get_bytes_per_sample(r.fmt), r.bytes);
        EXPECT_EQ(mx_sample_fmt_is_planar(r.fmt), r.planar);
        // Asking for the layout the format already has must give it back unchanged. The negated
        // flag on the next line must give the twin.
        EXPECT_EQ(mx_get_alt_sample_fmt(r.fmt, r.planar), r.fmt);
        EXPECT_EQ(mx_get_alt_sample_fmt(r.fmt, !r.planar), r.alt);
        EXPECT_EQ(mx_get_packed_sample_fmt(r.fmt), r.planar ? r.alt : r.fmt);
        EXPECT_EQ(mx_get_planar_sample_fmt(r.fmt), r.planar ? r.fmt : r.alt);
    }
    // The two values just outside the valid range. Lookups must reject both rather than index a
    // table with them.
    const MXSampleFormat unknown[] = {MX_SAMPLE_FMT_NONE, MX_SAMPLE_FMT_NB};
    for (MXSampleFormat f : unknown) {
        EXPECT_EQ(mx_get_sample_fmt_name(f), nullptr);
        EXPECT_EQ(mx_get_bytes_per_sample(f), 0);
        EXPECT_EQ(mx_sample_fmt_is_planar(f), 0);
        EXPECT_EQ(mx_get_alt_sample_fmt(f, 1), MX_SAMPLE_FMT_NONE);
        EXPECT_EQ(mx_get_packed_sample_fmt(f), MX_SAMPLE_FMT_NONE);
        EXPECT_EQ(mx_get_planar_sample_fmt(f), MX_SAMPLE_FMT_NONE);
    }
    // Name lookup is exact: upper case and a trailing space both miss, and a null name is an
    // ordinary miss too.
    EXPECT_EQ(mx_get_sample_fmt("S16"), MX_SAMPLE_FMT_NONE);
    EXPECT_EQ(mx_get_sample_fmt("s16 "), MX_SAMPLE_FMT_NONE);
    EXPECT_EQ(mx_get_sample_fmt(nullptr), MX_SAMPLE_FMT_NONE);
}

TEST(SampleFmt, Strings)
{
    char buf[32];
    // MX_SAMPLE_FMT_NONE asks for the heading row. Later rows line up with it, with the name
    // padded and the depth given in bits, so the 2 bytes of s16 print as 16.
    EXPECT_STREQ(mx_get_sample_fmt_string(buf, sizeof(buf), MX_SAMPLE_FMT_NONE), "name   depth");
    EXPECT_STREQ(mx_get_sample_fmt_string(buf, sizeof(buf), MX_SAMPLE_FMT_S16), "s16      16 ");
    EXPECT_STREQ(mx_get_sample_fmt_string(buf, sizeof(buf), MX_SAMPLE_FMT_DBLP), "dblp     64 ");
    strcpy(buf, "untouched");
    // An unknown format writes nothing, yet the buffer is still returned, so the earlier text
    // shows through.
    EXPECT_STREQ(mx_get_sample_fmt_string(buf, sizeof(buf), MX_SAMPLE_FMT_NB), "untouched");
    char small[4];
    // Four bytes hold three characters and the terminator, so the row that starts with "fltp" is
    // cut to "flt".
    EXPECT_STREQ(mx_get_sample_fmt_string(small, sizeof(small), MX_SAMPLE_FMT_FLTP), "flt");
}

TEST(SampleFmt, BufferSizes)
{
    // linesize is the bytes of one plane after alignment and size is the total over the planes.
    // For 3 channels of 5 s16p samples at alignment 16, a plane is 10 bytes rounded to 16, and
    // three planes make 48. The limits are exact too: INT_MAX - 31 is a multiple of 32 and fits,
    // while INT_MAX - 30 would round up to 2^31. In the last row 8 * (INT_MAX / 64) is 268435448
    // bytes, which rounds to 2^28, and eight such planes overflow.
    struct Case {
        int channels, samples;
        MXSampleFormat fmt;
        int align;
        int linesize, size;
    } cases[] = {
        {2, 10, MX_SAMPLE_FMT_S16, 0, 128, 128},   // 10 samples counted as 32
        {2, 10, MX_SAMPLE_FMT_FLTP, 0, 128, 256},
        {1, 1, MX_SAMPLE_FMT_U8, 1, 1, 1},
        {3, 5, MX_SAMPLE_FMT_S16P, 16, 16, 48},
        {3, 5, MX_SAMPLE_FMT_S32, 1, 60, 60},
        {3, 5, MX_SAMPLE_FMT_S32, 7, 63, 63},      // any positive alignment
        {6, 1024, MX_SAMPLE_FMT_FLTP, 32, 4096, 24576},
        {1, INT_MAX - 31, MX_SAMPLE_FMT_U8, 0, INT_MAX - 31, INT_MAX - 31},
        {0, 10, MX_SAMPLE_FMT_S16, 1, -1, MXERROR(EINVAL)},
        {2, 0, MX_SAMPLE_FMT_S16, 1, -1, MXERROR(EINVAL)},
        {2, -5, MX_SAMPLE_FMT_S16, 1, -1, MXERROR(EINVAL)},
        {2, 10, MX_SAMPLE_FMT_NONE, 1, -1, MXERROR(EINVAL)},
        {2, 10, MX_SAMPLE_FMT_NB, 1, -1, MXERROR(EINVAL)},
        {2, 10, MX_SAMPLE_FMT_S16, -4, -1, MXERROR(EINVAL)},
        {1, INT_MAX - 30, MX_SAMPLE_FMT_U8, 0, -1, MXERROR(EINVAL)},
        {65536, 65536, MX_SAMPLE_FMT_S16, 1, -1, MXERROR(EINVAL)},
        {2, INT_MAX / 4, MX_SAMPLE_FMT_S16, 1, INT_MAX - 3, INT_MAX - 3},
        {2, INT_MAX / 4 + 1, MX_SAMPLE_FMT_S16, 1, -1, MXERROR(EINVAL)},
        {INT_MAX / 8 + 1, 1, MX_SAMPLE_FMT_U8, 8, -1, MXERROR(EINVAL)},
        {8, INT_MAX / 64, MX_SAMPLE_FMT_DBLP, 64, -1, MXERROR(EINVAL)},
    };
    for (const Case &c : cases) {
        int linesize = -1;
        EXPECT_EQ(mx_samples_get_buffer_size(&linesize, c.channels, c.samples, c.fmt, c.align),
                  c.size)
            << c.channels << "ch " << c.samples << " " << c.fmt << " align " << c.align;
        // Error codes are negative, so the -1 in the linesize column of failing rows is not
        // compared.
        if (c.size >= 0) {
            EXPECT_EQ(linesize, c.linesize);
        }
        // The line size output is optional, and leaving it out must not change the result.
        EXPECT_EQ(mx_samples_get_buffer_size(nullptr, c.channels, c.samples, c.fmt, c.align),
                  c.size);
    }
}

TEST(SampleFmt, FillArrays)
{
    std::vector<uint8_t> buf(512);
    uint8_t *data[4] = {};
    int linesize = 0;
    // Ten s16 samples take 20 bytes, rounded to 32 by the alignment. Three planes therefore start
    // at 0, 32 and 64 and end at 96.
    EXPECT_EQ(mx_samples_fill_arrays(data, &linesize, buf.data(), 3, 10, MX_SAMPLE_FMT_S16P, 16),
              96);
    EXPECT_EQ(linesize, 32);
    EXPECT_EQ(data[0], buf.data());
    EXPECT_EQ(data[1], buf.data() + 32);
    EXPECT_EQ(data[2], buf.data() + 64);
    EXPECT_EQ(data[3], nullptr);

    uint8_t *packed[2] = {nullptr, nullptr};
    // Packed data puts the three channels in one plane of 3 * 10 * 2 = 60 bytes, so a two-entry
    // pointer array is enough.
    EXPECT_EQ(mx_samples_fill_arrays(packed, &linesize, buf.data(), 3, 10, MX_SAMPLE_FMT_S16, 1),
              60);
    EXPECT_EQ(packed[0], buf.data());
    EXPECT_EQ(packed[1], nullptr);  // one plane only
    EXPECT_EQ(mx_samples_fill_arrays(packed, &linesize, buf.data(), 0, 10, MX_SAMPLE_FMT_S16, 1),
              MXERROR(EINVAL));
}

TEST(SampleFmt, AllocIsSilent)
{
    // Unsigned 8-bit audio is centred on 0x80, so zero bytes would not be silence there. The
    // signed and float formats rest at zero.
    struct Case {
        MXSampleFormat fmt;
        uint8_t silence;
    } cases[] = {{MX_SAMPLE_FMT_U8, 0x80},
                 {MX_SAMPLE_FMT_U8P, 0x80},
                 {MX_SAMPLE_FMT_S16, 0},
                 {MX_SAMPLE_FMT_FLTP, 0},
                 {MX_SAMPLE_FMT_S64P, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(mx_get_sample_fmt_name(c.fmt));
        // Three entries are needed because the planar cases fill in one pointer per channel.
        uint8_t *data[3];
        int linesize;
        const int size = mx_samples_alloc(data, &linesize, 3, 7, c.fmt, 0);
        // Must stop on failure, because data is uninitialised and the loop reads through it.
        ASSERT_GT(size, 0);
        // Walks the whole block from the first plane, so the padding from rounding 7 samples up to
        // 32 is checked as well.
        for (int i = 0; i < size; i++)
            ASSERT_EQ(data[0][i], c.silence) << i;
        // The planes share one allocation, so freeing the first pointer releases them together.
        mx_freep(&data[0]);
    }
    uint8_t *data[1] = {nullptr};
    EXPECT_EQ(mx_samples_alloc(data, nullptr, 1, 0, MX_SAMPLE_FMT_S16, 0), MXERROR(EINVAL));
    EXPECT_EQ(data[0], nullptr);
}

TEST(SampleFmt, AllocArrayAndSamples)
{
    uint8_t **data = nullptr;
    int linesize;
    // 100 samples round up to 128, which makes 512 bytes of float per plane.
    ASSERT_EQ(mx_samples_alloc_array_and_samples(&data, &linesize, 6, 100, MX_SAMPLE_FMT_FLTP, 0),
              6 * 512);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(linesize, 512);
    for (int ch = 1; ch < 6; ch++)
        EXPECT_EQ(data[ch] - data[0], ch * 512);
    // The sample block goes first, because its pointer is stored inside the array that the next
    // call frees.
    mx_freep(&data[0]);
    mx_freep(&data);

    data = reinterpret_cast<uint8_t **>(&linesize);  // must be reset on failure
    EXPECT_EQ(mx_samples_alloc_array_and_samples(&data, &linesize, 6, -1, MX_SAMPLE_FMT_FLTP, 0),
              MXERROR(EINVAL));
    EXPECT_EQ(data, nullptr);

    // Every allocation failure is reported and leaves nothing behind.
    const int allocations = mxtest::for_each_alloc_failure([] {
        uint8_t **d = nullptr;
        const int ret = mx_samples_alloc_array_and_samples(&d, nullptr, 2, 64, MX_SAMPLE_FMT_S16P, 1);
        if (ret >= 0) {
            mx_freep(&d[0]);
            mx_freep(&d);
        } else {
            EXPECT_EQ(ret, MXERROR(ENOMEM));
            EXPECT_EQ(d, nullptr);
        }
    });
    // One allocation for the pointer array and one for the samples, matching the two frees above.
    EXPECT_EQ(allocations, 2);
}

TEST(SampleFmt, CopyAndSilence)
{
    // Packed s16 stereo: one block is 4 bytes.
    std::vector<uint8_t> src(40), dst(40, 0xEE);
    for (int i = 0; i < 40; i++)
        src[i] = (uint8_t)i;
    uint8_t *s[1] = {src.data()}, *d[1] = {dst.data()};
    // Writes from block 2 and reads from block 1, three blocks long. Source bytes 4 to 15 land on
    // bytes 8 to 19, hence i - 4 below, and the 0xEE fill must survive on both sides.
    EXPECT_EQ(mx_samples_copy(d, s, 2, 1, 3, 2, MX_SAMPLE_FMT_S16), 0);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(dst[i], (i >= 8 && i < 20) ? i - 4 : 0xEE) << i;

    // Planar: each channel plane separately.
    std::vector<uint8_t> p0(8), p1(8), q0(8, 0), q1(8, 0);
    for (int i = 0; i < 8; i++) {
        p0[i] = (uint8_t)(10 + i);
        p1[i] = (uint8_t)(20 + i);
    }
    uint8_t *ps[2] = {p0.data(), p1.data()}, *qs[2] = {q0.data(), q1.data()};
    // Planar offsets count samples within a plane: source offset 2 is byte 4, and two samples are
    // 4 bytes.
    EXPECT_EQ(mx_samples_copy(qs, ps, 0, 2, 2, 2, MX_SAMPLE_FMT_S16P), 0);
    EXPECT_EQ(q0, (std::vector<uint8_t>{14, 15, 16, 17, 0, 0, 0, 0}));
    EXPECT_EQ(q1, (std::vector<uint8_t>{24, 25, 26, 27, 0, 0, 0, 0}));

    // Overlapping ranges of one buffer move like memmove, in both directions.
    std::vector<uint8_t> buf(16), ref(16);
    for (int i = 0; i < 16; i++)
        buf[i] = ref[i] = (uint8_t)i;
    uint8_t *b[1] = {buf.data()};
    // Moves bytes 0 to 11 onto 4 to 15. A plain forward copy would read bytes it had already
    // overwritten.
    EXPECT_EQ(mx_samples_copy(b, b, 1, 0, 3, 1, MX_SAMPLE_FMT_S32), 0);
    memmove(ref.data() + 4, ref.data(), 12);
    EXPECT_EQ(buf, ref);
    EXPECT_EQ(mx_samples_copy(b, b, 0, 1, 3, 1, MX_SAMPLE_FMT_S32), 0);
    memmove(ref.data(), ref.data() + 4, 12);
    EXPECT_EQ(buf, ref);
    // Distinct plane pointers into one buffer may overlap through the offsets.
    for (int i = 0; i < 16; i++)
        buf[i] = ref[i] = (uint8_t)i;
    uint8_t *later[1] = {buf.data() + 8};
    // The plane pointers are 8 bytes apart and the copy is 4 bytes long, so the bases alone look
    // disjoint. Sample offset 3 moves the source to bytes 6 to 9, which overlap the target at 8 to
    // 11.
    EXPECT_EQ(mx_samples_copy(later, b, 0, 3, 2, 1, MX_SAMPLE_FMT_S16), 0);
    memmove(ref.data() + 8, ref.data() + 6, 4);
    EXPECT_EQ(buf, ref);

    std::vector<uint8_t> u0(6, 1), u1(6, 1);
    uint8_t *u[2] = {u0.data(), u1.data()};
    // Silences samples 2 to 4 in both planes and leaves the neighbours at 1.
    EXPECT_EQ(mx_samples_set_silence(u, 2, 3, 2, MX_SAMPLE_FMT_U8P), 0);
    EXPECT_EQ(u0, (std::vector<uint8_t>{1, 1, 0x80, 0x80, 0x80, 1}));
    EXPECT_EQ(u1, u0);
    std::vector<uint8_t> f(24, 1);
    uint8_t *fp[1] = {f.data()};
    // One stereo float block is 8 bytes, so offset 1 clears bytes 8 to 15.
    EXPECT_EQ(mx_samples_set_silence(fp, 1, 1, 2, MX_SAMPLE_FMT_FLT), 0);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(f[i], (i >= 8 && i < 16) ? 0 : 1) << i;

    EXPECT_EQ(mx_samples_set_silence(fp, 0, 1, 2, MX_SAMPLE_FMT_NONE), MXERROR(EINVAL));
    EXPECT_EQ(mx_samples_copy(fp, fp, 0, 0, 1, 0, MX_SAMPLE_FMT_FLT), MXERROR(EINVAL));
}

}  // namespace
