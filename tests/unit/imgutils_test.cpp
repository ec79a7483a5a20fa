/*
 * Checks the image helpers on known values and across the pixel format table: sizes and plane
 * addresses, limits, allocation, copies, black fill, and reading or writing single components.
 * Expected results are mostly tables of cases, while the closing round-trip tests loop over format
 * indexes and compute their expectations with comp_width, comp_height and pattern. ExactImage
 * supplies planes without slack, and 0xEE filler marks bytes that must stay untouched. The size
 * checks swap in a logging callback that stores into a global list, so the default callback must
 * be restored before other tests run.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "support/test_support.h"

namespace {

MXPixelFormat fmt(int i) { return static_cast<MXPixelFormat>(i); }

// An image whose planes are separate exact-size heap blocks, so that any
// access outside a plane is caught by the sanitizers.
struct ExactImage {
    // Owns the bytes that `data` points into. Resizing a plane, or copying the whole struct, would
    // leave `data` pointing at the wrong storage.
    std::vector<std::vector<uint8_t>> planes;
    uint8_t *data[4] = {};
    int linesize[4] = {};

    // `pad` adds bytes to the end of each row, which gives tests a region between the used width
    // and the stride where stray writes show up.
    ExactImage(MXPixelFormat f, int w, int h, int pad = 0)
    {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(f);
        EXPECT_EQ(mx_image_fill_linesizes(linesize, f, w), 0);
        planes.resize(4);
        for (int p = 0; p < 4; p++) {
            // A line size of 0 means the format lacks this plane. It must be skipped before the
            // padding is added, or the plane would seem to exist; its pointer stays null.
            if (!linesize[p])
                continue;
            linesize[p] += pad;
            // Shifting the negated height rounds up: for h = 3 and a shift of 1, -3 >> 1 is -2,
            // giving 2 rows. A plain 3 >> 1 would lose the last chroma row. Plane 3, the alpha
            // plane, has full height.
            const int rows = (p == 1 || p == 2) ? -((-h) >> d->log2_chroma_h) : h;
            planes[p].assign((size_t)linesize[p] * rows, 0);
            data[p] = planes[p].data();
        }
        // The palette is 256 entries of 4 bytes in plane 1. It has no rows, so its size does not
        // come from the line size.
        if (d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL)) {
            planes[1].assign(1024, 0);
            data[1] = planes[1].data();
        }
    }
    // Zeroes the bytes in place without reallocating, so the pointers in `data` remain valid.
    void clear()
    {
        for (auto &p : planes)
            std::fill(p.begin(), p.end(), 0);
    }
};

const uint8_t *const *cdata(uint8_t *const *d) { return const_cast<const uint8_t *const *>(d); }

// Columns of component `c` in an image `w` pixels wide, rounded up so that a partly covered chroma
// sample counts. With w = 7, a shift of 1 gives 4 and a shift of 2 gives 2.
int comp_width(const MXPixFmtDescriptor *d, int c, int w)
{
    const int s = (c == 1 || c == 2) ? d->log2_chroma_w : 0;
    return -((-w) >> s);
}

int comp_height(const MXPixFmtDescriptor *d, int c, int h)
{
    const int s = (c == 1 || c == 2) ? d->log2_chroma_h : 0;
    return -((-h) >> s);
}

// Test value for one sample, cut to the component's bit depth so that it can be stored without
// loss. For x = 1, y = 1, c = 2 the sum is 7 + 13 + 10 + 1 = 31, which stays 31 at 8 bits and
// becomes 7 at 3 bits. The different factors make swapped columns, rows or components visible.
uint16_t pattern(int x, int y, int c, int depth)
{
    return (uint16_t)((x * 7 + y * 13 + c * 5 + 1) & ((1 << depth) - 1));
}

// Tells which formats the line reader and writer tests cover: hardware and floating-point formats
// are left out. The black fill must refuse exactly the same set.
bool accessible(const MXPixFmtDescriptor *d)
{
    return !(d->flags & (MX_PIX_FMT_FLAG_HWACCEL | MX_PIX_FMT_FLAG_FLOAT));
}

// ---------------------------------------------------------------------------
// Line sizes, pointers and buffer sizes

TEST(ImgUtils, LineSizes)
{
    // Expected sizes round up to whole storage units. Five NV12 pixels need three chroma pairs, so
    // 6 bytes; five YUYV422 pixels need three groups of 4 bytes, so 12; five UYYVYY411 pixels need
    // two groups of 6. The INT_MAX cases sit on both sides of the largest line size that an int
    // can hold.
    struct Case {
        MXPixelFormat fmt;
        int width, plane, expected;
    } cases[] = {
        {MX_PIX_FMT_YUV420P, 5, 0, 5},
        {MX_PIX_FMT_YUV420P, 5, 1, 3},
        {MX_PIX_FMT_YUV420P, 5, 2, 3},
        {MX_PIX_FMT_YUV420P, 5, 3, 0},
        {MX_PIX_FMT_MONOWHITE, 10, 0, 2},
        {MX_PIX_FMT_MONOWHITE, INT_MAX, 0, 268435456},  // rounding up must not overflow
        {MX_PIX_FMT_NV12, 5, 1, 6},
        {MX_PIX_FMT_YUYV422, 5, 0, 12},
        {MX_PIX_FMT_UYYVYY411, 5, 0, 12},
        {MX_PIX_FMT_RGB4, 3, 0, 2},
        {MX_PIX_FMT_YUV410P, 5, 1, 2},
        {MX_PIX_FMT_RGB48LE, 3, 0, 18},
        {MX_PIX_FMT_YUV420P, INT_MAX, 1, 1073741824},
        {MX_PIX_FMT_RGBA, INT_MAX / 4, 0, INT_MAX / 4 * 4},
        {MX_PIX_FMT_RGBA, INT_MAX / 4 + 1, 0, MXERROR(EINVAL)},
        {MX_PIX_FMT_RGB48BE, INT_MAX / 6 + 1, 0, MXERROR(EINVAL)},
        {MX_PIX_FMT_RGB24, 0, 0, 0},
        {MX_PIX_FMT_RGB24, -1, 0, MXERROR(EINVAL)},
        {MX_PIX_FMT_RGB24, 4, 4, MXERROR(EINVAL)},
        {MX_PIX_FMT_RGB24, 4, -1, MXERROR(EINVAL)},
        {MX_PIX_FMT_CUDA, 4, 0, MXERROR(EINVAL)},
        {MX_PIX_FMT_NONE, 4, 0, MXERROR(EINVAL)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_image_get_linesize(c.fmt, c.width, c.plane), c.expected)
            << c.fmt << " w=" << c.width << " plane " << c.plane;

    // The array starts at 9 so that the zeros expected for absent planes must have been written by
    // the call.
    int ls[4] = {9, 9, 9, 9};
    EXPECT_EQ(mx_image_fill_linesizes(ls, MX_PIX_FMT_RGB24, 7), 0);
    EXPECT_EQ(ls[0], 21);
    EXPECT_EQ(ls[1] | ls[2] | ls[3], 0);
    EXPECT_EQ(mx_image_fill_linesizes(ls, MX_PIX_FMT_RGBA, INT_MAX), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_fill_linesizes(ls, MX_PIX_FMT_VDPAU, 8), MXERROR(EINVAL));

    int steps[4], comps[4];
    // NV21 interleaves two chroma components in plane 1, so its samples are 2 bytes apart, while
    // luma steps by 1. Planes the format does not use report 0.
    mx_image_fill_max_pixsteps(steps, comps, mx_pix_fmt_desc_get(MX_PIX_FMT_NV21));
    EXPECT_EQ(steps[0], 1);
    EXPECT_EQ(steps[1], 2);
    EXPECT_EQ(comps[1], 1);  // the first component with the largest step
    EXPECT_EQ(steps[2] | steps[3], 0);
}

TEST(ImgUtils, PlanePointersRefuseOverflow)
{
    uint8_t *data[4];
    // Each plane fits an int, but three of them make 2,250,000,000, above the limit of
    // 2,147,483,647. The next set adds up to 2,100,000,000 and passes.
    const int big[4] = {750000000, 750000000, 750000000, 0};
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV444P, 1, nullptr, big), MXERROR(EINVAL));
    const int fits[4] = {700000000, 700000000, 700000000, 0};
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV444P, 1, nullptr, fits), 2100000000);
    EXPECT_EQ(data[0], nullptr);  // compute-only: no pointers
    // Here a single plane overflows: three rows of INT_MAX / 2 bytes.
    const int wide[4] = {INT_MAX / 2, 0, 0, 0};
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_RGB24, 3, nullptr, wide), MXERROR(EINVAL));
    // The palette must fit too.
    const int near[4] = {INT_MAX - 1000, 0, 0, 0};
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_PAL8, 1, nullptr, near), MXERROR(EINVAL));
    const int ls[4] = {4, 2, 2, 0};
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV420P, -1, nullptr, ls), MXERROR(EINVAL));
    const int neg[4] = {-4, 2, 2, 0};
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_YUV420P, 2, nullptr, neg), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_fill_pointers(data, MX_PIX_FMT_QSV, 2, nullptr, ls), MXERROR(EINVAL));
}

TEST(ImgUtils, BufferSizes)
{
    // The alignment applies to each row before it is multiplied by the rows: YUV420P at 5x5 and
    // alignment 32 has 5 luma and 3 + 3 chroma rows of 32 bytes. For 40000x40000 the luma plane
    // fits an int with 1.6 billion bytes, and only the chroma planes push the total over.
    struct Case {
        MXPixelFormat fmt;
        int w, h, align, expected;
    } cases[] = {
        {MX_PIX_FMT_PAL8, 2, 2, 1, 1028},
        {MX_PIX_FMT_GRAY8, 3, 3, 4, 12},  // pseudo-palette formats: no palette
        {MX_PIX_FMT_RGB8, 5, 2, 1, 10},
        {MX_PIX_FMT_YUV420P, 5, 5, 1, 25 + 9 + 9},
        {MX_PIX_FMT_YUV420P, 5, 5, 32, 32 * 5 + 32 * 3 + 32 * 3},
        {MX_PIX_FMT_NV12, 5, 5, 1, 25 + 18},
        {MX_PIX_FMT_YUVA420P, 4, 4, 1, 16 + 4 + 4 + 16},
        {MX_PIX_FMT_YUV410P, 5, 5, 1, 25 + 4 + 4},
        {MX_PIX_FMT_MONOBLACK, 9, 2, 1, 4},
        {MX_PIX_FMT_RGB24, 3, 2, 3, 18},  // any positive alignment
        {MX_PIX_FMT_RGB24, 0, 10, 1, MXERROR(EINVAL)},
        {MX_PIX_FMT_RGB24, 10, 0, 1, MXERROR(EINVAL)},
        {MX_PIX_FMT_RGB24, 10, 10, 0, MXERROR(EINVAL)},
        {MX_PIX_FMT_RGBA, 30000, 30000, 1, MXERROR(EINVAL)},
        {MX_PIX_FMT_YUV420P, 40000, 40000, 1, MXERROR(EINVAL)},
        {MX_PIX_FMT_D3D11, 16, 16, 1, MXERROR(EINVAL)},
        {MX_PIX_FMT_NB, 16, 16, 1, MXERROR(EINVAL)},
    };
    // Takes in the error lines that the refused sizes are expected to log.
    mxtest::LogCapture quiet;
    for (const Case &c : cases)
        EXPECT_EQ(mx_image_get_buffer_size(c.fmt, c.w, c.h, c.align), c.expected)
            << c.fmt << " " << c.w << "x" << c.h << " align " << c.align;
}

TEST(ImgUtils, FillArraysDescribesABuffer)
{
    std::vector<uint8_t> buf(64);
    uint8_t *data[4];
    int ls[4];
    // The planes follow each other without gaps: 25 luma bytes, then two 3x3 chroma planes at
    // offsets 25 and 34, for a total of 43.
    EXPECT_EQ(mx_image_fill_arrays(data, ls, buf.data(), MX_PIX_FMT_YUV420P, 5, 5, 1), 43);
    EXPECT_EQ(data[0], buf.data());
    EXPECT_EQ(data[1], buf.data() + 25);
    EXPECT_EQ(data[2], buf.data() + 34);
    EXPECT_EQ(data[3], nullptr);
    EXPECT_EQ(ls[0], 5);
    EXPECT_EQ(ls[1], 3);
    // Six bytes per row round up to 8, so two luma rows put the chroma plane at 16, and its single
    // row ends at 24.
    EXPECT_EQ(mx_image_fill_arrays(data, ls, buf.data(), MX_PIX_FMT_NV12, 6, 2, 4), 24);
    EXPECT_EQ(ls[0], 8);
    EXPECT_EQ(ls[1], 8);
    EXPECT_EQ(data[1], buf.data() + 16);
    // The palette starts behind the 8 index bytes. The returned 1032 is more than the vector
    // holds; the test only compares addresses and does not access what lies behind them.
    EXPECT_EQ(mx_image_fill_arrays(data, ls, buf.data(), MX_PIX_FMT_PAL8, 4, 2, 4), 8 + 1024);
    EXPECT_EQ(data[1], buf.data() + 8);
}

// ---------------------------------------------------------------------------
// Size and aspect checks

struct LoggedMessage {
    int level;
    std::string class_name;
    void *parent;
    std::string text;
};
// The callback has no parameter for user data, so messages are passed through this global. The
// test clears it before each call whose output it counts.
std::vector<LoggedMessage> g_logged;

// Logging callback. The context starts with a pointer to its class, which gives the name and the
// offset of the parent pointer inside the context. Messages longer than 511 characters would be
// cut.
void record_log(void *ctx, int level, const char *fmt, va_list vl)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    LoggedMessage m{level, "", nullptr, buf};
    if (ctx) {
        const MXClass *cls = *static_cast<const MXClass **>(ctx);
        m.class_name = cls->class_name;
        // Offset 0 means that there is no parent, since that place holds the class pointer itself.
        if (cls->parent_log_context_offset)
            memcpy(&m.parent, static_cast<char *>(ctx) + cls->parent_log_context_offset,
                   sizeof(void *));
    }
    g_logged.push_back(m);
}

TEST(ImgUtils, SizeChecks)
{
    // The pixel limit is inclusive: 40x30 passes with a limit of 1200 and fails with 1000. At
    // eight bytes per pixel, 16000x16000 takes 2,048,000,000 bytes and fits an int, whereas
    // 16384x16384 takes exactly 2^31 and does not. GRAY8 needs only an eighth of that and passes.
    struct Case {
        unsigned w, h;
        int64_t max_pixels;
        MXPixelFormat fmt;
        bool ok;
        const char *message;
    } cases[] = {
        {0, 10, INT64_MAX, MX_PIX_FMT_NONE, false, "Picture size 0x10 is invalid\n"},
        {10, 0, INT64_MAX, MX_PIX_FMT_NONE, false, "Picture size 10x0 is invalid\n"},
        {0x80000000u, 1, INT64_MAX, MX_PIX_FMT_NONE, false,
         "Picture size 2147483648x1 is invalid\n"},
        {40, 30, 1000, MX_PIX_FMT_NONE, false,
         "Picture size 40x30 exceeds specified max pixel count 1000, see the documentation if "
         "you wish to increase it\n"},
        {40, 30, 1200, MX_PIX_FMT_NONE, true, nullptr},
        {40, 30, INT64_MAX, MX_PIX_FMT_NONE, true, nullptr},
        // Eight bytes per pixel are assumed without a format...
        {16000, 16000, INT64_MAX, MX_PIX_FMT_NONE, true, nullptr},
        {16384, 16384, INT64_MAX, MX_PIX_FMT_NONE, false, "Picture size 16384x16384 is invalid\n"},
        // ...and the format's own line size with one.
        {16384, 16384, INT64_MAX, MX_PIX_FMT_GRAY8, true, nullptr},
        {16384, 16384, INT64_MAX, MX_PIX_FMT_RGBA64LE, false,
         "Picture size 16384x16384 is invalid\n"},
    };
    mx_log_set_callback(record_log);
    // Only the address is used, to recognise the parent context in the logged message.
    int parent_marker;
    for (const Case &c : cases) {
        g_logged.clear();
        // The level offset 3 must be added to the error level, and the marker must turn up as the
        // parent of the logging context.
        const int ret = mx_image_check_size2(c.w, c.h, c.max_pixels, c.fmt, 3, &parent_marker);
        EXPECT_EQ(ret, c.ok ? 0 : MXERROR(EINVAL)) << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_TRUE(g_logged.empty());
            continue;
        }
        // Exactly one message per refusal. This is an ASSERT because the next lines read element
        // 0.
        ASSERT_EQ(g_logged.size(), 1u);
        EXPECT_EQ(g_logged[0].text, c.message);
        EXPECT_EQ(g_logged[0].level, MX_LOG_ERROR + 3);
        EXPECT_EQ(g_logged[0].class_name, "IMGUTILS");
        EXPECT_EQ(g_logged[0].parent, &parent_marker);
    }
    g_logged.clear();
    // The short form takes neither format nor pixel limit, so the assumption of eight bytes per
    // pixel refuses this size here too.
    EXPECT_EQ(mx_image_check_size(16384, 16384, 0, nullptr), MXERROR(EINVAL));
    EXPECT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(mx_image_check_size(640, 480, 0, nullptr), 0);
    // The callback is global; without this line later tests would keep filling g_logged.
    mx_log_set_callback(mx_log_default_callback);
}

TEST(ImgUtils, AspectChecks)
{
    // A ratio below 1 scales the width, one above 1 the height, and neither may shrink to 0. The
    // two cases with 4294967295 show that the full unsigned range is handled without wrapping:
    // 4294967295 / INT_MAX is still 2. A zero numerator is accepted, a zero or negative
    // denominator is not.
    struct Case {
        unsigned w, h;
        MXRational sar;
        int expected;
    } cases[] = {
        {100, 100, {1, 0}, MXERROR(EINVAL)},
        {100, 100, {1, -2}, MXERROR(EINVAL)},
        {100, 100, {-1, 2}, MXERROR(EINVAL)},
        {100, 100, {0, 1}, 0},
        {100, 100, {7, 7}, 0},
        {1, 100, {1, 2}, MXERROR(EINVAL)},  // 1 * 1/2 rounds to 0
        {2, 100, {1, 2}, 0},
        {100, 1, {3, 1}, MXERROR(EINVAL)},  // 1 * 1/3 rounds to 0
        {100, 3, {3, 1}, 0},
        {4294967295u, 1, {1, 2}, 0},
        {1, 4294967295u, {INT_MAX, 1}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_image_check_sar(c.w, c.h, c.sar), c.expected)
            << c.w << "x" << c.h << " " << c.sar.num << "/" << c.sar.den;
}

// ---------------------------------------------------------------------------
// Allocation

TEST(ImgUtils, AllocLaysOutAlignedPlanes)
{
    uint8_t *p[4];
    int ls[4];
    int size = mx_image_alloc(p, ls, 3, 2, MX_PIX_FMT_RGB24, 16);
    EXPECT_EQ(size, 64);  // width rounded to 8 for alignments above 7, then 24 -> 32
    EXPECT_EQ(ls[0], 32);
    ASSERT_NE(p[0], nullptr);
    EXPECT_EQ(p[1], nullptr);
    // Writing the whole reported size lets the sanitizers catch a block that is smaller than
    // promised.
    memset(p[0], 1, (size_t)size);
    // All planes share one block that starts at p[0], so this releases all of them; the other
    // pointers must not be freed.
    mx_freep(&p[0]);

    // Five luma rows of 32 bytes end at 160, three chroma rows add 96 and end at 256, and the last
    // plane ends at 352.
    size = mx_image_alloc(p, ls, 5, 5, MX_PIX_FMT_YUV420P, 32);
    EXPECT_EQ(size, 352);
    EXPECT_EQ(ls[0], 32);
    EXPECT_EQ(ls[1], 32);
    EXPECT_EQ(p[1] - p[0], 160);
    EXPECT_EQ(p[2] - p[0], 256);
    memset(p[0], 1, (size_t)size);
    mx_freep(&p[0]);

    // Alignment 1 packs the rows tightly: 25 + 9 + 9 = 43.
    size = mx_image_alloc(p, ls, 5, 5, MX_PIX_FMT_YUV420P, 1);
    EXPECT_EQ(size, 43);
    EXPECT_EQ(ls[1], 3);
    mx_freep(&p[0]);

    mxtest::LogCapture log;
    EXPECT_EQ(mx_image_alloc(p, ls, 0, 5, MX_PIX_FMT_YUV420P, 1), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_alloc(p, ls, 5, 5, MX_PIX_FMT_CUDA, 16), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_alloc(p, ls, 5, 5, MX_PIX_FMT_NONE, 16), MXERROR(EINVAL));
    EXPECT_EQ(mx_image_alloc(p, ls, 5, 5, MX_PIX_FMT_YUV420P, 0), MXERROR(EINVAL));
    // Drops the messages of the four refusals above, so that the palette message must come from
    // the next call.
    log.clear();
    EXPECT_EQ(mx_image_alloc(p, ls, 4, 4, MX_PIX_FMT_PAL8, 2), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Formats with a palette require a minimum alignment of 4\n"));
}

// Reads entry `i` as a 32-bit word in the machine's byte order. memcpy works whatever the
// alignment of the palette bytes.
uint32_t pal_entry(const uint8_t *pal, int i)
{
    uint32_t v;
    memcpy(&v, pal + 4 * i, 4);
    return v;
}

TEST(ImgUtils, AllocGivesPseudoPaletteFormatsTheirPalette)
{
    // Index 65 is binary 01000001. RGB8 splits it into 010, 000, 01, so red is 2 * 36 = 0x48 and
    // blue 85 = 0x55. BGR8 splits it into 01, 000, 001, so blue is 0x55 and red 36 = 0x24. For
    // BGR4_BYTE at 31, blue becomes 3 * 255 = 0x2FD; added to 0xFFFFFF00 it wraps around to 0x1FD.
    struct Case {
        MXPixelFormat fmt;
        int index;
        uint32_t entry;
    } cases[] = {
        {MX_PIX_FMT_GRAY8, 0, 0xFF000000u},
        {MX_PIX_FMT_GRAY8, 0x7F, 0xFF7F7F7Fu},
        {MX_PIX_FMT_RGB8, 0xFF, 0xFFFCFCFFu},
        {MX_PIX_FMT_RGB8, 65, 0xFF480055u},      // r 2*36, g 0, b 1*85
        {MX_PIX_FMT_BGR8, 65, 0xFF240055u},      // b 1*85, g 0, r 1*36
        {MX_PIX_FMT_RGB4_BYTE, 9, 0xFFFF00FFu},  // r 255, g 0, b 255
        {MX_PIX_FMT_BGR4_BYTE, 6, 0xFF00FF00u},  // b 0, g 3*85, r 0
        {MX_PIX_FMT_BGR4_BYTE, 31, 0x000001FDu}, // out-of-range entries carry over
        {MX_PIX_FMT_PAL8, 7, 0},                 // no fixed palette: cleared
    };
    for (const Case &c : cases) {
        uint8_t *p[4];
        int ls[4];
        ASSERT_GT(mx_image_alloc(p, ls, 4, 3, c.fmt, 4), 0);
        ASSERT_NE(p[1], nullptr);
        // The palette lies directly behind the three index rows, in the same block, so freeing
        // p[0] covers it as well.
        EXPECT_EQ(p[1] - p[0], ls[0] * 3);
        EXPECT_EQ(pal_entry(p[1], c.index), c.entry)
            << mx_get_pix_fmt_name(c.fmt) << " entry " << c.index;
        mx_freep(&p[0]);
    }
}

TEST(ImgUtils, AllocFailureLeavesNothing)
{
    // Depending on which allocation fails, the call either succeeds and the image is freed, or
    // reports ENOMEM. The returned count of 1 shows that all four planes come from a single
    // allocation.
    const int allocations = mxtest::for_each_alloc_failure([] {
        uint8_t *p[4];
        int ls[4];
        const int ret = mx_image_alloc(p, ls, 17, 9, MX_PIX_FMT_YUVA420P, 32);
        if (ret >= 0)
            mx_freep(&p[0]);
        else
            EXPECT_EQ(ret, MXERROR(ENOMEM));
    });
    EXPECT_EQ(allocations, 1);
}

// ---------------------------------------------------------------------------
// Copies

TEST(ImgUtils, CopyPlaneHonoursStrides)
{
    const uint8_t src[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    uint8_t dst[3][5];
    memset(dst, 0xEE, sizeof(dst));
    // Reading bottom-up with a negative stride flips the plane.
    mx_image_copy_plane(&dst[0][0], 5, &src[2][0], -4, 3, 3);
    // Three of the five bytes per row are copied. The last two must keep their filler, although
    // the source has a fourth byte to offer.
    const uint8_t expected[3][5] = {
        {9, 10, 11, 0xEE, 0xEE}, {5, 6, 7, 0xEE, 0xEE}, {1, 2, 3, 0xEE, 0xEE}};
    EXPECT_EQ(memcmp(dst, expected, sizeof(dst)), 0);

    // A null on either side makes the copy do nothing, so the earlier result must still stand.
    mx_image_copy_plane(nullptr, 5, &src[0][0], 4, 3, 3);
    mx_image_copy_plane(&dst[0][0], 5, nullptr, 4, 3, 3);
    EXPECT_EQ(memcmp(dst, expected, sizeof(dst)), 0);
}

TEST(ImgUtils, CopyImageCopiesEveryPlaneWithinItsWidth)
{
    // The formats cover subsampled and interleaved chroma, 16-bit samples, an alpha plane, packed
    // pixels and eight pixels per byte, since each gives a different byte width or row count.
    const MXPixelFormat formats[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_NV12, MX_PIX_FMT_YUVA444P16LE,
                                     MX_PIX_FMT_RGB24, MX_PIX_FMT_MONOBLACK, MX_PIX_FMT_YUV410P,
                                     MX_PIX_FMT_GBRAP};
    for (MXPixelFormat f : formats) {
        SCOPED_TRACE(mx_get_pix_fmt_name(f));
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(f);
        const int w = 5, h = 3;
        // Source and destination strides differ (3 and 7 padding bytes), so using one side's
        // stride for the other would shift the rows.
        ExactImage src(f, w, h, 3), dst(f, w, h, 7), dst2(f, w, h, 7);
        for (int p = 0; p < 4; p++) {
            for (size_t i = 0; i < src.planes[p].size(); i++)
                src.planes[p][i] = (uint8_t)(i * 31 + p * 7 + 1);
            std::fill(dst.planes[p].begin(), dst.planes[p].end(), 0xEE);
            std::fill(dst2.planes[p].begin(), dst2.planes[p].end(), 0xEE);
        }
        mx_image_copy(dst.data, dst.linesize, cdata(src.data), src.linesize, f, w, h);
        // mx_image_copy_uc_from takes its strides as ptrdiff_t, so the int arrays are converted
        // first.
        const ptrdiff_t dls[4] = {dst2.linesize[0], dst2.linesize[1], dst2.linesize[2],
                                  dst2.linesize[3]};
        const ptrdiff_t sls[4] = {src.linesize[0], src.linesize[1], src.linesize[2],
                                  src.linesize[3]};
        mx_image_copy_uc_from(dst2.data, dls, cdata(src.data), sls, f, w, h);
        // Both copy functions must agree byte for byte, padding included; the detailed check below
        // then needs only `dst`.
        EXPECT_EQ(dst.planes, dst2.planes);

        for (int p = 0; p < mx_pix_fmt_count_planes(f); p++) {
            const int bw = mx_image_get_linesize(f, w, p);
            const int rows = (p == 1 || p == 2) ? -((-h) >> d->log2_chroma_h) : h;
            for (int y = 0; y < rows; y++) {
                for (int x = 0; x < dst.linesize[p]; x++) {
                    const uint8_t got = dst.data[p][y * dst.linesize[p] + x];
                    // Bytes beyond the used width must still be 0xEE. Copying whole strides would
                    // overwrite them with source padding.
                    const uint8_t want = x < bw ? src.data[p][y * src.linesize[p] + x] : 0xEE;
                    ASSERT_EQ(got, want) << "plane " << p << " row " << y << " byte " << x;
                }
            }
        }
    }
}

TEST(ImgUtils, CopyImagePaletteHandling)
{
    ExactImage src(MX_PIX_FMT_PAL8, 3, 2), dst(MX_PIX_FMT_PAL8, 3, 2);
    for (size_t i = 0; i < src.planes[0].size(); i++)
        src.planes[0][i] = (uint8_t)(i + 1);
    for (int i = 0; i < 1024; i++)
        src.planes[1][i] = (uint8_t)(i * 3);
    // For a real palette format the 1024 palette bytes must travel along with the indexes.
    mx_image_copy(dst.data, dst.linesize, cdata(src.data), src.linesize, MX_PIX_FMT_PAL8, 3, 2);
    EXPECT_EQ(dst.planes[0], src.planes[0]);
    EXPECT_EQ(dst.planes[1], src.planes[1]);

    // A pseudo-palette image copies its palette only when both sides have one.
    ExactImage gsrc(MX_PIX_FMT_GRAY8, 3, 2), gdst(MX_PIX_FMT_GRAY8, 3, 2);
    gsrc.planes[0].assign(gsrc.planes[0].size(), 9);
    gsrc.planes[1].assign(1024, 5);
    // The same image with its palette pointer removed: pixels are copied, and the palette behind
    // `gdst` keeps its zeros because the call cannot reach it.
    uint8_t *no_pal[4] = {gdst.data[0], nullptr, nullptr, nullptr};
    mx_image_copy(no_pal, gdst.linesize, cdata(gsrc.data), gsrc.linesize, MX_PIX_FMT_GRAY8, 3, 2);
    EXPECT_EQ(gdst.planes[0], gsrc.planes[0]);
    EXPECT_EQ(gdst.planes[1], std::vector<uint8_t>(1024, 0));
    mx_image_copy(gdst.data, gdst.linesize, cdata(gsrc.data), gsrc.linesize, MX_PIX_FMT_GRAY8, 3,
                  2);
    EXPECT_EQ(gdst.planes[1], gsrc.planes[1]);

    // Hardware and unknown formats are ignored.
    mx_image_copy(gdst.data, gdst.linesize, nullptr, gsrc.linesize, MX_PIX_FMT_VDPAU, 3, 2);
    mx_image_copy(gdst.data, gdst.linesize, nullptr, gsrc.linesize, MX_PIX_FMT_NONE, 3, 2);
}

TEST(ImgUtils, CopyToBuffer)
{
    ExactImage src(MX_PIX_FMT_YUV420P, 3, 3, 2);
    // Each byte holds its plane number times 100 plus its offset, padding included, so the output
    // shows exactly which source byte was taken.
    for (int p = 0; p < 3; p++)
        for (size_t i = 0; i < src.planes[p].size(); i++)
            src.planes[p][i] = (uint8_t)(p * 100 + i);
    // Source rows: Y stride 5 (3 used), U and V stride 4 (2 used).
    std::vector<uint8_t> out(28, 0xEE);
    EXPECT_EQ(mx_image_copy_to_buffer(out.data(), 28, cdata(src.data), src.linesize,
                                      MX_PIX_FMT_YUV420P, 3, 3, 4),
              28);
    const uint8_t E = 0xEE;
    const std::vector<uint8_t> expected = {0,   1,   2,   E, 5,   6,   7,   E, 10,  11,  12,  E,
                                           100, 101, E,   E, 104, 105, E,   E, 200, 201, E,   E,
                                           204, 205, E,   E};
    EXPECT_EQ(out, expected);

    // With alignment 1 the size is 9 + 4 + 4 = 17, and the source padding must not leak into the
    // output.
    std::vector<uint8_t> tight(17);
    EXPECT_EQ(mx_image_copy_to_buffer(tight.data(), 17, cdata(src.data), src.linesize,
                                      MX_PIX_FMT_YUV420P, 3, 3, 1),
              17);
    EXPECT_EQ(tight, (std::vector<uint8_t>{0, 1, 2, 5, 6, 7, 10, 11, 12, 100, 101, 104, 105, 200,
                                           201, 204, 205}));
    // One byte less than needed is refused.
    EXPECT_EQ(mx_image_copy_to_buffer(tight.data(), 16, cdata(src.data), src.linesize,
                                      MX_PIX_FMT_YUV420P, 3, 3, 1),
              MXERROR(EINVAL));

    // The palette of a palette image follows as little-endian words.
    ExactImage pal(MX_PIX_FMT_PAL8, 2, 1);
    pal.planes[0][0] = 7;
    pal.planes[0][1] = 8;
    // Entry 1 is stored in the machine's byte order at palette offset 4. In the output it follows
    // the two index bytes, so it starts at 2 + 4 = 6, lowest byte first.
    const uint32_t entry = 0x11223344u;
    memcpy(pal.data[1] + 4, &entry, 4);
    std::vector<uint8_t> pout(2 + 1024, 0xEE);
    EXPECT_EQ(mx_image_copy_to_buffer(pout.data(), (int)pout.size(), cdata(pal.data), pal.linesize,
                                      MX_PIX_FMT_PAL8, 2, 1, 1),
              1026);
    EXPECT_EQ(pout[0], 7);
    EXPECT_EQ(pout[1], 8);
    EXPECT_EQ(pout[6], 0x44);
    EXPECT_EQ(pout[7], 0x33);
    EXPECT_EQ(pout[8], 0x22);
    EXPECT_EQ(pout[9], 0x11);
    EXPECT_EQ(pout[2], 0);
}

// ---------------------------------------------------------------------------
// Black fill

TEST(ImgUtils, FillBlackPerFamily)
{
    // Limited-range black is luma 16 and chroma 128, scaled to the depth: at 10 bits 64 and 512,
    // where 512 is the byte pair 0, 2 in little-endian order. P010 keeps its 10 bits at the top of
    // the word, so 64 << 6 = 0x1000. An unspecified range behaves like the limited one, and alpha
    // is filled as opaque.
    struct Case {
        MXPixelFormat fmt;
        MXColorRange range;
        int width;
        std::vector<std::vector<uint8_t>> planes;  // repeating byte pattern per plane
    } cases[] = {
        {MX_PIX_FMT_YUV420P, MXCOL_RANGE_MPEG, 5, {{16}, {128}, {128}}},
        {MX_PIX_FMT_YUV420P, MXCOL_RANGE_JPEG, 5, {{0}, {128}, {128}}},
        {MX_PIX_FMT_YUV420P10LE, MXCOL_RANGE_MPEG, 5, {{64, 0}, {0, 2}, {0, 2}}},
        {MX_PIX_FMT_YUV420P10BE, MXCOL_RANGE_UNSPECIFIED, 5, {{0, 64}, {2, 0}, {2, 0}}},
        {MX_PIX_FMT_YUV444P16BE, MXCOL_RANGE_MPEG, 3, {{0x10, 0}, {0x80, 0}, {0x80, 0}}},
        {MX_PIX_FMT_YUVA420P, MXCOL_RANGE_MPEG, 5, {{16}, {128}, {128}, {255}}},
        {MX_PIX_FMT_YUYV422, MXCOL_RANGE_MPEG, 5, {{16, 128}}},
        {MX_PIX_FMT_UYVY422, MXCOL_RANGE_MPEG, 5, {{128, 16}}},
        {MX_PIX_FMT_UYYVYY411, MXCOL_RANGE_MPEG, 5, {{128, 16, 16, 128, 16, 16}}},
        {MX_PIX_FMT_NV12, MXCOL_RANGE_MPEG, 5, {{16}, {128}}},
        {MX_PIX_FMT_P010LE, MXCOL_RANGE_MPEG, 5, {{0x00, 0x10}, {0x00, 0x80}}},
        {MX_PIX_FMT_GRAY16BE, MXCOL_RANGE_MPEG, 3, {{0x10, 0}}},
        {MX_PIX_FMT_GRAY8, MXCOL_RANGE_JPEG, 3, {{0}}},
        {MX_PIX_FMT_YA8, MXCOL_RANGE_MPEG, 3, {{16, 255}}},  // gray alpha is opaque
        {MX_PIX_FMT_YA16BE, MXCOL_RANGE_JPEG, 3, {{0, 0, 0xFF, 0xFF}}},
        {MX_PIX_FMT_XYZ12LE, MXCOL_RANGE_MPEG, 3, {{0}}},  // no chroma to centre
        {MX_PIX_FMT_AYUV64LE, MXCOL_RANGE_MPEG, 3,
         {{0xFF, 0xFF, 0x00, 0x10, 0x00, 0x80, 0x00, 0x80}}},
        {MX_PIX_FMT_RGB24, MXCOL_RANGE_MPEG, 5, {{0}}},
        {MX_PIX_FMT_RGBA, MXCOL_RANGE_MPEG, 5, {{0, 0, 0, 255}}},
        {MX_PIX_FMT_ARGB, MXCOL_RANGE_JPEG, 5, {{255, 0, 0, 0}}},
        {MX_PIX_FMT_BGR0, MXCOL_RANGE_MPEG, 5, {{0}}},
        {MX_PIX_FMT_RGBA64BE, MXCOL_RANGE_MPEG, 3, {{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}}},
        {MX_PIX_FMT_RGB565BE, MXCOL_RANGE_MPEG, 5, {{0}}},
        {MX_PIX_FMT_GBRAP, MXCOL_RANGE_MPEG, 5, {{0}, {0}, {0}, {255}}},
        {MX_PIX_FMT_GBRP12LE, MXCOL_RANGE_MPEG, 5, {{0}, {0}, {0}}},
        {MX_PIX_FMT_BAYER_BGGR16LE, MXCOL_RANGE_MPEG, 5, {{0}}},
        {MX_PIX_FMT_BGR4_BYTE, MXCOL_RANGE_MPEG, 5, {{0}}},
        {MX_PIX_FMT_MONOWHITE, MXCOL_RANGE_MPEG, 13, {{0xFF}}},
        {MX_PIX_FMT_MONOBLACK, MXCOL_RANGE_MPEG, 13, {{0}}},
        {MX_PIX_FMT_RGB4, MXCOL_RANGE_MPEG, 5, {{0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(mx_get_pix_fmt_name(c.fmt));
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(c.fmt);
        const int h = 3;
        // Three padding bytes per row, filled with 0xEE below, reveal a fill that runs past the
        // used width.
        ExactImage img(c.fmt, c.width, h, 3);
        for (auto &p : img.planes)
            std::fill(p.begin(), p.end(), 0xEE);
        const ptrdiff_t ls[4] = {img.linesize[0], img.linesize[1], img.linesize[2],
                                 img.linesize[3]};
        // Without planes the call only checks its arguments and must report the same success.
        EXPECT_EQ(mx_image_fill_black(nullptr, ls, c.fmt, c.range, c.width, h), 0);
        ASSERT_EQ(mx_image_fill_black(img.data, ls, c.fmt, c.range, c.width, h), 0);
        // The loop takes one pattern per plane, so a case with a missing plane must fail here and
        // not go unnoticed.
        ASSERT_EQ((int)c.planes.size(), mx_pix_fmt_count_planes(c.fmt));
        for (int p = 0; p < (int)c.planes.size(); p++) {
            // The used width covers whole pixel groups: five YUYV422 pixels fill 12 bytes, and the
            // pattern runs through all of them.
            const int used = mx_image_get_linesize(c.fmt, c.width, p);
            const int rows = (p == 1 || p == 2) ? -((-h) >> d->log2_chroma_h) : h;
            const auto &pat = c.planes[p];
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < img.linesize[p]; x++)
                    ASSERT_EQ(img.data[p][y * img.linesize[p] + x],
                              x < used ? pat[x % pat.size()] : 0xEE)
                        << "plane " << p << " row " << y << " byte " << x;
        }
    }
}

TEST(ImgUtils, FillBlackRefusals)
{
    const ptrdiff_t ls[4] = {64, 64, 64, 64};
    const MXPixelFormat refused[] = {MX_PIX_FMT_GBRPF32LE, MX_PIX_FMT_GBRAPF32BE, MX_PIX_FMT_CUDA,
                                     MX_PIX_FMT_VAAPI_VLD, MX_PIX_FMT_NONE, MX_PIX_FMT_NB};
    // The planes are null, so these refusals are decided from the arguments alone.
    for (MXPixelFormat f : refused)
        EXPECT_EQ(mx_image_fill_black(nullptr, ls, f, MXCOL_RANGE_MPEG, 8, 8), MXERROR(EINVAL))
            << f;
    // A bitstream row must have bytes to fill.
    EXPECT_EQ(mx_image_fill_black(nullptr, ls, MX_PIX_FMT_MONOWHITE, MXCOL_RANGE_MPEG, 0, 8),
              MXERROR(EINVAL));
    EXPECT_EQ(mx_image_fill_black(nullptr, ls, MX_PIX_FMT_YUV420P, MXCOL_RANGE_MPEG, -1, 8),
              MXERROR(EINVAL));
    // Every format the descriptor table can reach through the line writer is accepted.
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt(i));
        EXPECT_EQ(mx_image_fill_black(nullptr, ls, fmt(i), MXCOL_RANGE_MPEG, 8, 8),
                  accessible(d) ? 0 : MXERROR(EINVAL))
            << d->name;
    }
}

// ---------------------------------------------------------------------------
// Line reader and writer

TEST(ImgUtils, ReadImageLineKnownLayouts)
{
    // Components are numbered by meaning and not by storage order, so component 0 is red in BGR
    // formats too. For example 0x9D in BGR8 is 10 011 101: red 5, green 3, blue 2. P010 and XYZ12
    // keep their bits at the top, so 0xFFC0 reads as 1023 and 0xABC0 as 0xABC.
    struct Case {
        MXPixelFormat fmt;
        int width;
        int comp;
        std::vector<uint8_t> plane;  // one row of the component's plane
        std::vector<uint16_t> values;
    } cases[] = {
        // RGB565: word RRRRRGGG GGGBBBBB.
        {MX_PIX_FMT_RGB565LE, 2, 0, {0x1F, 0xF8, 0xE0, 0x07}, {31, 0}},
        {MX_PIX_FMT_RGB565LE, 2, 1, {0x1F, 0xF8, 0xE0, 0x07}, {0, 63}},
        {MX_PIX_FMT_RGB565LE, 2, 2, {0x1F, 0xF8, 0xE0, 0x07}, {31, 0}},
        {MX_PIX_FMT_RGB565BE, 2, 0, {0xF8, 0x1F, 0x07, 0xE0}, {31, 0}},
        {MX_PIX_FMT_RGB565BE, 2, 1, {0xF8, 0x1F, 0x07, 0xE0}, {0, 63}},
        {MX_PIX_FMT_RGB565BE, 2, 2, {0xF8, 0x1F, 0x07, 0xE0}, {31, 0}},
        // BGR555: word 0BBBBBGG GGGRRRRR.
        {MX_PIX_FMT_BGR555LE, 3, 0, {0x00, 0x7C, 0x1F, 0x00, 0xE0, 0x03}, {0, 31, 0}},
        {MX_PIX_FMT_BGR555LE, 3, 1, {0x00, 0x7C, 0x1F, 0x00, 0xE0, 0x03}, {0, 0, 31}},
        {MX_PIX_FMT_BGR555LE, 3, 2, {0x00, 0x7C, 0x1F, 0x00, 0xE0, 0x03}, {31, 0, 0}},
        // RGB444: word 0000RRRR GGGGBBBB.
        {MX_PIX_FMT_RGB444BE, 2, 0, {0x0A, 0xBC, 0x01, 0x23}, {0xA, 0x1}},
        {MX_PIX_FMT_RGB444BE, 2, 1, {0x0A, 0xBC, 0x01, 0x23}, {0xB, 0x2}},
        {MX_PIX_FMT_RGB444BE, 2, 2, {0x0A, 0xBC, 0x01, 0x23}, {0xC, 0x3}},
        // BGR8: byte BBGGGRRR.
        {MX_PIX_FMT_BGR8, 1, 0, {0x9D}, {5}},
        {MX_PIX_FMT_BGR8, 1, 1, {0x9D}, {3}},
        {MX_PIX_FMT_BGR8, 1, 2, {0x9D}, {2}},
        // One bit per pixel, most significant first.
        {MX_PIX_FMT_MONOWHITE, 10, 0, {0xB0, 0x40}, {1, 0, 1, 1, 0, 0, 0, 0, 0, 1}},
        {MX_PIX_FMT_MONOBLACK, 3, 0, {0x60}, {0, 1, 1}},
        // RGB4: nibbles RGGB, first pixel in the high nibble.
        {MX_PIX_FMT_RGB4, 2, 0, {0x9C}, {1, 1}},
        {MX_PIX_FMT_RGB4, 2, 1, {0x9C}, {0, 2}},
        {MX_PIX_FMT_RGB4, 2, 2, {0x9C}, {1, 0}},
        {MX_PIX_FMT_BGR4, 2, 0, {0x9C}, {1, 0}},
        // Packed YUV.
        {MX_PIX_FMT_YUYV422, 4, 0, {10, 20, 30, 40, 50, 60, 70, 80}, {10, 30, 50, 70}},
        {MX_PIX_FMT_YUYV422, 4, 1, {10, 20, 30, 40, 50, 60, 70, 80}, {20, 60}},
        {MX_PIX_FMT_YUYV422, 4, 2, {10, 20, 30, 40, 50, 60, 70, 80}, {40, 80}},
        {MX_PIX_FMT_YVYU422, 2, 2, {10, 20, 30, 40}, {20}},
        {MX_PIX_FMT_UYYVYY411, 8, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {2, 3, 5, 6, 8, 9, 11, 12}},
        {MX_PIX_FMT_UYYVYY411, 8, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 7}},
        {MX_PIX_FMT_UYYVYY411, 8, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {4, 10}},
        // Words.
        {MX_PIX_FMT_GRAY16BE, 2, 0, {0x12, 0x34, 0xAB, 0xCD}, {0x1234, 0xABCD}},
        {MX_PIX_FMT_GRAY10LE, 2, 0, {0xFF, 0x03, 0x00, 0x02}, {1023, 512}},
        {MX_PIX_FMT_P010LE, 2, 0, {0xC0, 0xFF, 0x40, 0x00}, {1023, 1}},
        {MX_PIX_FMT_XYZ12LE, 1, 1, {0, 0, 0xC0, 0xAB, 0, 0}, {0xABC}},
        {MX_PIX_FMT_AYUV64BE, 1, 3, {0x12, 0x34, 0, 0, 0, 0, 0, 0}, {0x1234}},
        {MX_PIX_FMT_BGR48BE, 1, 0, {0, 1, 0, 2, 0, 3}, {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(mx_get_pix_fmt_name(c.fmt)) + " comp " +
                     std::to_string(c.comp));
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(c.fmt);
        std::vector<uint8_t> plane = c.plane;
        // Guards the table itself: the row must be as long as the format needs for this width, or
        // the reads below would leave it.
        ASSERT_EQ((int)plane.size(), mx_image_get_linesize(c.fmt, c.width, d->comp[c.comp].plane));
        // All plane pointers lead to the same row, so whichever plane the component lives in, the
        // reader finds the test bytes.
        const uint8_t *data[4] = {plane.data(), plane.data(), plane.data(), plane.data()};
        const int ls[4] = {(int)plane.size(), (int)plane.size(), (int)plane.size(), 0};
        std::vector<uint16_t> got(c.values.size());
        // The number of values sets the width, so for subsampled components it counts chroma
        // samples and not pixels.
        mx_read_image_line(got.data(), data, ls, d, 0, 0, c.comp, (int)got.size(), 0);
        EXPECT_EQ(got, c.values);

        // The writer rebuilds exactly those bits.
        std::vector<uint8_t> rebuilt(plane.size(), 0);
        uint8_t *wdata[4] = {rebuilt.data(), rebuilt.data(), rebuilt.data(), rebuilt.data()};
        // Each component stored in this plane is read and written back, because one component
        // alone covers only some of the bits. The result starts from zeros, so bits that belong to
        // no component must be 0 in the sample rows.
        for (int k = 0; k < d->nb_components; k++) {
            if (d->comp[k].plane != d->comp[c.comp].plane)
                continue;
            std::vector<uint16_t> v(comp_width(d, k, c.width));
            mx_read_image_line(v.data(), data, ls, d, 0, 0, k, (int)v.size(), 0);
            mx_write_image_line(v.data(), wdata, ls, d, 0, 0, k, (int)v.size());
        }
        EXPECT_EQ(rebuilt, plane);
    }
}

TEST(ImgUtils, ReadImageLineThroughPalette)
{
    std::vector<uint8_t> index = {5, 0, 255};
    std::vector<uint8_t> pal(1024, 0);
    // Entry 5 gets the bytes 1 to 4 and entry 255 the bytes F0 to F3. Different bytes within an
    // entry show which one component 0 selects.
    for (int b = 0; b < 4; b++) {
        pal[4 * 5 + b] = (uint8_t)(b + 1);
        pal[4 * 255 + b] = (uint8_t)(0xF0 + b);
    }
    const uint8_t *data[4] = {index.data(), pal.data(), nullptr, nullptr};
    const int ls[4] = {3, 0, 0, 0};
    const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(MX_PIX_FMT_PAL8);
    uint16_t got[3];
    // The last argument switches the palette on: component 0 returns the first byte of the entry
    // that each index names, so 5, 0, 255 become 1, 0, 0xF0. With 0, further down, the indexes
    // themselves come back.
    mx_read_image_line(got, data, ls, d, 0, 0, 0, 3, 1);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], 0xF0);
    mx_read_image_line(got, data, ls, d, 0, 0, 0, 3, 0);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[2], 255);
}

// Writes a distinct value into every component of every pixel of exact-size
// planes, then reads everything back.
TEST(ImgUtils, ReadWriteImageLineRoundTripEveryFormat)
{
    // Odd sizes force the chroma dimensions to round up, so the last column and row have partly
    // covered samples.
    const int w = 7, h = 3;
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt(i));
        if (!accessible(d))
            continue;
        SCOPED_TRACE(d->name);
        // Bayer components share their bits by design.
        const bool shared_bits = d->flags & MX_PIX_FMT_FLAG_BAYER;
        ExactImage img(fmt(i), w, h);
        for (int c = 0; c < d->nb_components; c++) {
            // The writes of the previous component would otherwise mix into the same bits. For the
            // same reason these formats are read back at once, one row per component, and skip the
            // second pass.
            if (shared_bits)
                img.clear();
            const int cw = comp_width(d, c, w), ch = comp_height(d, c, h);
            for (int y = 0; y < ch; y++) {
                std::vector<uint16_t> v(cw);
                for (int x = 0; x < cw; x++)
                    v[x] = pattern(x, y, c, d->comp[c].depth);
                mx_write_image_line(v.data(), img.data, img.linesize, d, 0, y, c, cw);
            }
            if (shared_bits) {
                std::vector<uint16_t> got(cw);
                mx_read_image_line(got.data(), cdata(img.data), img.linesize, d, 0, 1, c, cw, 0);
                for (int x = 0; x < cw; x++)
                    ASSERT_EQ(got[x], pattern(x, 1, c, d->comp[c].depth)) << c << " " << x;
            }
        }
        if (shared_bits)
            continue;
        // Reading starts only after all components have been written, so a write that damages a
        // neighbouring component is noticed.
        for (int c = 0; c < d->nb_components; c++) {
            const int cw = comp_width(d, c, w), ch = comp_height(d, c, h);
            for (int y = 0; y < ch; y++) {
                // Read in two pieces to exercise a starting column.
                std::vector<uint16_t> got(cw);
                // The second read starts in mid-row, for example at column 3 of 7, where packed
                // and bit-wise formats may begin inside a byte or pixel group.
                const int split = cw / 2;
                mx_read_image_line(got.data(), cdata(img.data), img.linesize, d, 0, y, c, split,
                                   0);
                mx_read_image_line(got.data() + split, cdata(img.data), img.linesize, d, split, y,
                                   c, cw - split, 0);
                for (int x = 0; x < cw; x++)
                    ASSERT_EQ(got[x], pattern(x, y, c, d->comp[c].depth))
                        << "comp " << c << " x " << x << " y " << y;
            }
        }
    }
}

// A write into a few columns touches nothing else.
TEST(ImgUtils, WriteImageLineTouchesOnlyItsPixels)
{
    // With a chroma shift of 2, nine columns become 3 and five rows become 2, so columns 1 and 2
    // of row 1 exist even there.
    const int w = 9, h = 5;  // every component has at least 3 columns and 2 rows
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt(i));
        // Bayer components overlap on purpose, so the rule that other components stay 0 cannot
        // hold for them.
        if (!accessible(d) || (d->flags & MX_PIX_FMT_FLAG_BAYER))
            continue;
        SCOPED_TRACE(d->name);
        ExactImage img(fmt(i), w, h);
        for (int c = 0; c < d->nb_components; c++) {
            // Removes the ones written for the previous component, which would otherwise look like
            // stray writes.
            img.clear();
            // The largest value sets every bit of the component, so a single bit landing in a
            // neighbour is seen; at depth 5 it is 31.
            const uint16_t all = (uint16_t)((1 << d->comp[c].depth) - 1);
            const uint16_t ones[2] = {all, all};
            mx_write_image_line(ones, img.data, img.linesize, d, 1, 1, c, 2);
            // All components are read in full, including the written one, so both spilled and
            // missing bits are found.
            for (int k = 0; k < d->nb_components; k++) {
                const int kw = comp_width(d, k, w);
                for (int y = 0; y < comp_height(d, k, h); y++) {
                    std::vector<uint16_t> got(kw);
                    mx_read_image_line(got.data(), cdata(img.data), img.linesize, d, 0, y, k, kw,
                                       0);
                    for (int x = 0; x < kw; x++) {
                        const bool target = k == c && y == 1 && (x == 1 || x == 2);
                        ASSERT_EQ(got[x], target ? all : 0)
                            << "wrote comp " << c << ", read comp " << k << " x " << x;
                    }
                }
            }
        }
    }
}

}  // namespace
