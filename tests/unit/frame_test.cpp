/*
 * Exercises the MXFrame API of libmxutil from allocation to cropping. Most tests build a frame
 * through the RAII helper Frame, act on it, then inspect its public fields, buffer identities and
 * reference counts. The helpers split the checking: one compares a frame with the blank state, and
 * a paint/verify pair proves that pixels survived a copy even when line sizes differ. Tables of
 * cases pin exact sizes, error codes and pointer offsets, each with a label for the failure
 * message. Leaks are not asserted directly but are left to ASan, so ownership of every buffer
 * handed to a frame matters.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"
#include "support/test_support.h"

namespace {

// Describes the blank state shared by a new frame, an unreferenced one, the source of a move and
// the target of a failed reference. It uses EXPECT throughout, so one run lists every field that
// was not reset.
void expect_defaults(const MXFrame *f)
{
    for (int i = 0; i < MX_NUM_DATA_POINTERS; i++) {
        EXPECT_EQ(f->data[i], nullptr);
        EXPECT_EQ(f->linesize[i], 0);
        EXPECT_EQ(f->buf[i], nullptr);
        EXPECT_EQ(f->error[i], 0u);
    }
    // The blank value is the frame's own inline array, not null, so plane access through
    // extended_data works the same way for small and large plane counts.
    EXPECT_EQ(f->extended_data, f->data);
    EXPECT_EQ(f->extended_buf, nullptr);
    EXPECT_EQ(f->nb_extended_buf, 0);
    EXPECT_EQ(f->side_data, nullptr);
    EXPECT_EQ(f->nb_side_data, 0);
    EXPECT_EQ(f->width, 0);
    EXPECT_EQ(f->height, 0);
    EXPECT_EQ(f->nb_samples, 0);
    EXPECT_EQ(f->format, -1);
    EXPECT_EQ(f->key_frame, 1);
    EXPECT_EQ(f->pict_type, MX_PICTURE_TYPE_NONE);
    EXPECT_EQ(f->sample_aspect_ratio.num, 0);
    EXPECT_EQ(f->sample_aspect_ratio.den, 1);
    EXPECT_EQ(f->pts, MX_NOPTS_VALUE);
    EXPECT_EQ(f->pkt_pts, MX_NOPTS_VALUE);
    EXPECT_EQ(f->pkt_dts, MX_NOPTS_VALUE);
    EXPECT_EQ(f->best_effort_timestamp, MX_NOPTS_VALUE);
    EXPECT_EQ(f->pkt_pos, -1);
    EXPECT_EQ(f->pkt_size, -1);
    EXPECT_EQ(f->pkt_duration, 0);
    EXPECT_EQ(f->flags, 0);
    EXPECT_EQ(f->color_primaries, MXCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(f->color_trc, MXCOL_TRC_UNSPECIFIED);
    EXPECT_EQ(f->colorspace, MXCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(f->color_range, MXCOL_RANGE_UNSPECIFIED);
    EXPECT_EQ(f->chroma_location, MXCHROMA_LOC_UNSPECIFIED);
    EXPECT_EQ(f->metadata, nullptr);
    EXPECT_EQ(f->qp_table_buf, nullptr);
    EXPECT_EQ(f->hw_frames_ctx, nullptr);
    EXPECT_EQ(f->opaque_ref, nullptr);
    EXPECT_EQ(f->private_ref, nullptr);
    EXPECT_EQ(f->crop_left + f->crop_right + f->crop_top + f->crop_bottom, 0u);
}

// Frame RAII for tests.
struct Frame {
    // Initialised in the class, so both constructors start from an allocated blank frame. One
    // Frame owns the pointer: pass f.f or a Frame pointer around, not a copy, because the
    // destructor frees it.
    MXFrame *f = mx_frame_alloc();
    Frame() = default;
    // Allocates buffers for a video description. A failure is reported with EXPECT because
    // googletest's ASSERT macros return from the function and cannot be used in a constructor, so
    // the test body still runs after one.
    Frame(int format, int w, int h, int align = 0)
    {
        f->format = format;
        f->width = w;
        f->height = h;
        EXPECT_EQ(mx_frame_get_buffer(f, align), 0);
    }
    // Works also when a test has already freed or emptied the frame, since mx_frame_free accepts a
    // pointer to null.
    ~Frame() { mx_frame_free(&f); }
    MXFrame *operator->() { return f; }
};

// Writes a pattern into every row byte of the visible planes.
void paint(MXFrame *f, int planes, const int rows[], const int bytes[], uint8_t seed)
{
    // Each byte depends on seed, plane, row and column, modulo 256, so swapped planes or shifted
    // rows show up. With seed 1, plane 1, row 2, column 3 gives 1 + 31 + 14 + 3 = 49. Rows are
    // reached through linesize and padding is left alone.
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < rows[p]; y++)
            for (int x = 0; x < bytes[p]; x++)
                f->data[p][y * f->linesize[p] + x] = (uint8_t)(seed + p * 31 + y * 7 + x);
}

// Recomputes the formula of paint with this frame's own line sizes, so a copy with another stride
// still matches. The seed and the row and byte tables must be those given to paint.
bool painted(const MXFrame *f, int planes, const int rows[], const int bytes[], uint8_t seed)
{
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < rows[p]; y++)
            for (int x = 0; x < bytes[p]; x++)
                if (f->data[p][y * f->linesize[p] + x] != (uint8_t)(seed + p * 31 + y * 7 + x))
                    return false;
    return true;
}

// Chroma is halved in both directions, 16 / 2 = 8, and each sample is one byte, so the byte counts
// equal the plane widths.
const int kRows420[] = {16, 8, 8}, kBytes420[] = {16, 8, 8}; // a 16x16 yuv420p image

TEST(Frame, AllocAndUnrefLeaveDefaults)
{
    // Starts with real buffers, so the unref further down has planes to release as well as fields
    // to reset.
    Frame fr(MX_PIX_FMT_YUV420P, 16, 16);
    MXFrame *f = mx_frame_alloc();
    ASSERT_NE(f, nullptr);
    expect_defaults(f);
    mx_frame_free(&f);
    EXPECT_EQ(f, nullptr);
    // The pointer is null by now. Freeing it again, and passing null itself to free and unref,
    // must do nothing.
    mx_frame_free(&f);
    mx_frame_free(nullptr);
    mx_frame_unref(nullptr);

    // Each field is moved off its default first, otherwise a missing reset in unref would go
    // unnoticed.
    fr->pts = 5;
    fr->key_frame = 0;
    fr->pkt_pos = 100;
    fr->crop_left = 2;
    fr->colorspace = MXCOL_SPC_BT709;
    // From here each call hangs another separately owned object on the frame: a dictionary, side
    // data, plain buffer references and a QP table. Unref has to release all of them.
    ASSERT_EQ(mx_dict_set(&fr->metadata, "k", "v", 0), 0);
    ASSERT_NE(mx_frame_new_side_data(fr.f, MX_FRAME_DATA_AFD, 1), nullptr);
    fr->opaque_ref = mx_buffer_alloc(1);
    fr->private_ref = mx_buffer_alloc(1);
    fr->hw_frames_ctx = mx_buffer_alloc(1);
    ASSERT_EQ(mx_frame_set_qp_table(fr.f, mx_buffer_alloc(4), 4, 1), 0);
    mx_frame_unref(fr.f); // ASan reports anything left behind
    // The frame itself survives unref and must look like a new one; the destructor of fr frees it
    // afterwards.
    expect_defaults(fr.f);
}

// --- video buffers -----------------------------------------------------------------

TEST(FrameGetBuffer, VideoLineSizesAndPlaneSizes)
{
    struct Case {
        const char *what;
        int format, width, height, align;
        int linesize[4];
        int buf_size[4]; // linesize x rows + 31; palettes 1024
    } cases[] = {
        // Luma rows at the first padded width whose line size is a multiple
        // of 32 (100 -> 128); chroma rounded up to 32; planes 1 and 2 get
        // ceil(64 / 2) rows of the 32-row-aligned height.
        {"yuv420p 100x50 align 0", MX_PIX_FMT_YUV420P, 100, 50, 0, {128, 64, 64, 0},
         {128 * 64 + 31, 64 * 32 + 31, 64 * 32 + 31, 0}},
        {"yuv420p 100x70 align 0", MX_PIX_FMT_YUV420P, 100, 70, 0, {128, 64, 64, 0},
         {128 * 96 + 31, 64 * 48 + 31, 64 * 48 + 31, 0}},
        {"yuv420p 100x50 align 1", MX_PIX_FMT_YUV420P, 100, 50, 1, {100, 50, 50, 0},
         {100 * 64 + 31, 50 * 32 + 31, 50 * 32 + 31, 0}},
        {"yuv422p 64x40 align 16", MX_PIX_FMT_YUV422P, 64, 40, 16, {64, 32, 32, 0},
         {64 * 64 + 31, 32 * 64 + 31, 32 * 64 + 31, 0}},
        {"nv12 30x30 align 0", MX_PIX_FMT_NV12, 30, 30, 0, {32, 32, 0, 0},
         {32 * 32 + 31, 32 * 16 + 31, 0, 0}},
        {"rgb24 10x10 align 0", MX_PIX_FMT_RGB24, 10, 10, 0, {96, 0, 0, 0},
         {96 * 32 + 31, 0, 0, 0}},
        {"pal8 16x16 align 0", MX_PIX_FMT_PAL8, 16, 16, 0, {32, 0, 0, 0},
         {32 * 32 + 31, 1024, 0, 0}},
        {"gray 8x8 align 0", MX_PIX_FMT_GRAY8, 8, 8, 0, {32, 0, 0, 0}, {32 * 32 + 31, 1024, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Frame f(c.format, c.width, c.height, c.align);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(f->linesize[i], c.linesize[i]) << "plane " << i;
            // A size of 0 in the table means the plane must not exist at all. The ASSERT keeps the
            // next lines from reading through a null buffer.
            if (c.buf_size[i]) {
                ASSERT_NE(f->buf[i], nullptr) << "plane " << i;
                EXPECT_EQ(f->buf[i]->size, c.buf_size[i]) << "plane " << i;
                EXPECT_EQ(f->data[i], f->buf[i]->data);
            } else {
                EXPECT_EQ(f->buf[i], nullptr) << "plane " << i;
                EXPECT_EQ(f->data[i], nullptr) << "plane " << i;
            }
        }
        EXPECT_EQ(f->extended_data, f->data);
        // New buffers have a single reference, so the frame must be writable, and the result is
        // exactly 1 rather than just nonzero.
        EXPECT_EQ(mx_frame_is_writable(f.f), 1);
    }
}

TEST(FrameGetBuffer, PalettesAreDefined)
{
    // The palette is 256 entries of 4 bytes, 1024 in all. The caller has not filled it yet, so it
    // must read as zeros instead of leftover heap contents.
    Frame pal(MX_PIX_FMT_PAL8, 4, 4);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(pal->data[1][i], 0) << i;

    // gray's fixed palette: entry i is the grey level i, opaque.
    Frame gray(MX_PIX_FMT_GRAY8, 4, 4);
    // Entries are read as native 32-bit words, so the expected values put alpha in the top byte
    // whatever the byte order of the machine.
    const uint32_t *entries = reinterpret_cast<const uint32_t *>(gray->data[1]);
    for (uint32_t i : {0u, 1u, 128u, 255u})
        EXPECT_EQ(entries[i], i | i << 8 | i << 16 | 0xFF000000u) << i;
    // bgr8: b = (i >> 6) * 85, g = ((i >> 3) & 7) * 36, r = (i & 7) * 36.
    Frame bgr8(MX_PIX_FMT_BGR8, 4, 4);
    entries = reinterpret_cast<const uint32_t *>(bgr8->data[1]);
    // In binary 11 000 101: the top two bits give b = 3 * 85 = 255, the middle three g = 0, the
    // low three r = 5 * 36 = 180. Blue sits in the low byte, so the entry is 0xFFB400FF.
    const uint32_t i = 0xC5; // b 3, g 0, r 5
    EXPECT_EQ(entries[i], 255u | 0u << 8 | 180u << 16 | 0xFF000000u);
}

TEST(FrameGetBuffer, KeepsPresetLineSizes)
{
    Frame f;
    f->format = MX_PIX_FMT_GRAY8;
    f->width = 100;
    f->height = 10;
    // A nonzero line size set beforehand is taken as it is. 200 is not a multiple of 32, so any
    // realignment would change it and fail the check.
    f->linesize[0] = 200;
    ASSERT_EQ(mx_frame_get_buffer(f.f, 0), 0);
    EXPECT_EQ(f->linesize[0], 200);
    // Only the line size is preset; the 10 rows are still padded to 32, which gives 200 * 32 + 31
    // = 6431 bytes.
    EXPECT_EQ(f->buf[0]->size, 200 * 32 + 31);
}

TEST(FrameGetBuffer, RefusesIncompleteOrInvalidDescriptions)
{
    // Each row breaks one requirement. Width and height describe video, nb_samples with a channel
    // count or layout describes audio, and a frame that completes neither set is refused. The
    // audio row without channels leaves the layout at 0 too, so no count can be derived from it.
    struct Case {
        const char *what;
        int format, width, height, nb_samples, channels;
        uint64_t layout;
        int expect;
    } cases[] = {
        {"no format", -1, 16, 16, 0, 0, 0, MXERROR(EINVAL)},
        {"neither video nor audio", MX_PIX_FMT_YUV420P, 0, 16, 0, 0, 0, MXERROR(EINVAL)},
        {"negative height", MX_PIX_FMT_YUV420P, 16, -4, 0, 0, 0, MXERROR(EINVAL)},
        {"unknown pixel format", 1000, 16, 16, 0, 0, 0, MXERROR(EINVAL)},
        {"hardware surface", MX_PIX_FMT_VAAPI, 16, 16, 0, 0, 0, MXERROR(EINVAL)},
        {"picture too large", MX_PIX_FMT_YUV420P, 100000, 100000, 0, 0, 0, MXERROR(EINVAL)},
        {"audio without channels", MX_SAMPLE_FMT_S16, 0, 0, 100, 0, 0, MXERROR(EINVAL)},
        {"unknown sample format", 50, 0, 0, 100, 2, 0, MXERROR(EINVAL)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mxtest::LogCapture log;
        Frame f;
        f->format = c.format;
        f->width = c.width;
        f->height = c.height;
        f->nb_samples = c.nb_samples;
        f->channels = c.channels;
        f->channel_layout = c.layout;
        EXPECT_EQ(mx_frame_get_buffer(f.f, 0), c.expect);
        // A refused request must not leave a first plane behind.
        EXPECT_EQ(f->buf[0], nullptr);
    }
    // Repeats the oversized picture from the table to check the logged message too, which has to
    // name the rejected dimensions.
    mxtest::LogCapture log;
    Frame big;
    big->format = MX_PIX_FMT_YUV420P;
    big->width = 100000;
    big->height = 100000;
    EXPECT_EQ(mx_frame_get_buffer(big.f, 0), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Picture size 100000x100000 is invalid"));

    // A frame that already has buffers would leak them.
    Frame twice(MX_PIX_FMT_GRAY8, 8, 8);
    // The constructor has already allocated for this frame, so this is the second request.
    EXPECT_EQ(mx_frame_get_buffer(twice.f, 0), MXERROR(EINVAL));
}

// --- audio buffers ------------------------------------------------------------------

TEST(FrameGetBuffer, Audio)
{
    // Expected line sizes: packed s16 stereo is 32 samples * 2 channels * 2 bytes = 128 in one
    // plane; planar float is 32 * 4 = 128 in each plane; s16p with 9 samples is 18 bytes, rounded
    // up to 32. channels_after shows that a layout alone fills in the channel count.
    struct Case {
        const char *what;
        int format, nb_samples, channels;
        uint64_t layout;
        int align;
        int linesize, planes, channels_after;
    } cases[] = {
        // 10 samples rounded up to 32 with align 0.
        {"s16 stereo from the layout", MX_SAMPLE_FMT_S16, 10, 0, MX_CH_LAYOUT_STEREO, 0, 128, 1, 2},
        {"fltp stereo", MX_SAMPLE_FMT_FLTP, 10, 2, 0, 0, 128, 2, 2},
        {"u8 mono align 1", MX_SAMPLE_FMT_U8, 5, 1, 0, 1, 5, 1, 1},
        {"s16p 6 channels align 16", MX_SAMPLE_FMT_S16P, 9, 6, 0, 16, 32, 6, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Frame f;
        f->format = c.format;
        f->nb_samples = c.nb_samples;
        f->channels = c.channels;
        f->channel_layout = c.layout;
        ASSERT_EQ(mx_frame_get_buffer(f.f, c.align), 0);
        EXPECT_EQ(f->channels, c.channels_after);
        EXPECT_EQ(f->linesize[0], c.linesize);
        // Audio planes all have the same size, so only the first line size is set.
        EXPECT_EQ(f->linesize[1], 0);
        EXPECT_EQ(f->extended_data, f->data);
        for (int i = 0; i < MX_NUM_DATA_POINTERS; i++) {
            if (i < c.planes) {
                ASSERT_NE(f->buf[i], nullptr);
                // Unlike video planes, audio buffers carry no 31 extra bytes.
                EXPECT_EQ(f->buf[i]->size, c.linesize);
                EXPECT_EQ(f->data[i], f->buf[i]->data);
                EXPECT_EQ(mx_frame_get_plane_buffer(f.f, i), f->buf[i]);
            } else {
                EXPECT_EQ(f->buf[i], nullptr);
            }
        }
        // c.planes is the first index past the end, which must give null rather than a
        // neighbouring buffer.
        EXPECT_EQ(mx_frame_get_plane_buffer(f.f, c.planes), nullptr);
    }
}

TEST(FrameGetBuffer, AudioWithMoreThanEightPlanes)
{
    Frame f;
    f->format = MX_SAMPLE_FMT_FLTP;
    f->nb_samples = 32;
    // Ten planar channels need ten planes. The inline arrays hold eight, so the last two go to
    // extended_buf and extended_data becomes a separate array listing all ten.
    f->channels = 10;
    ASSERT_EQ(mx_frame_get_buffer(f.f, 0), 0);
    EXPECT_NE(f->extended_data, f->data);
    ASSERT_EQ(f->nb_extended_buf, 2);
    for (int i = 0; i < 8; i++) {
        ASSERT_NE(f->buf[i], nullptr);
        // The first eight pointers are kept in both arrays and must agree, because callers may
        // read either.
        EXPECT_EQ(f->extended_data[i], f->data[i]);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(f->extended_buf[i], nullptr);
        EXPECT_EQ(f->extended_data[8 + i], f->extended_buf[i]->data);
        EXPECT_EQ(f->extended_buf[i]->size, 128);
    }
    // Planes from 8 up are looked up in extended_buf at index plane - 8, so plane 9 is entry 1 and
    // plane 10 is out of range.
    EXPECT_EQ(mx_frame_get_plane_buffer(f.f, 9), f->extended_buf[1]);
    EXPECT_EQ(mx_frame_get_plane_buffer(f.f, 10), nullptr);
    EXPECT_EQ(mx_frame_is_writable(f.f), 1);

    // A reference shares all ten buffers and has its own pointer array.
    MXFrame *g = mx_frame_clone(f.f);
    ASSERT_NE(g, nullptr);
    // The clone's array must be neither the source's, which would be freed twice, nor its own
    // inline one, which is too short for ten pointers.
    EXPECT_NE(g->extended_data, f->extended_data);
    EXPECT_NE(g->extended_data, g->data);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(g->extended_data[i], f->extended_data[i]);
    // One reference held by f and one by g. The shared buffer makes f read-only too, although f
    // was there first.
    EXPECT_EQ(mx_buffer_get_ref_count(f->extended_buf[1]), 2);
    EXPECT_EQ(mx_frame_is_writable(f.f), 0);

    // Making it writable copies every channel.
    reinterpret_cast<float *>(f->extended_data[9])[31] = 0.5f;
    ASSERT_EQ(mx_frame_make_writable(g), 0);
    EXPECT_NE(g->extended_data[9], f->extended_data[9]);
    EXPECT_EQ(reinterpret_cast<float *>(g->extended_data[9])[31], 0.5f);
    // The copy dropped g's references to the old buffers, so f is their sole holder again.
    EXPECT_EQ(mx_frame_is_writable(f.f), 1);
    mx_frame_free(&g);
}

// --- references ------------------------------------------------------------------------

TEST(FrameRef, SharesBuffersAndCopiesProperties)
{
    Frame src(MX_PIX_FMT_YUV420P, 16, 16);
    paint(src.f, 3, kRows420, kBytes420, 1);
    // Sets a range of properties to values that differ from the defaults, so each comparison below
    // can fail if the field is not carried over.
    src->pts = 42;
    src->pict_type = MX_PICTURE_TYPE_B;
    src->sample_aspect_ratio = mx_make_q(4, 3);
    src->colorspace = MXCOL_SPC_BT709;
    src->flags = MX_FRAME_FLAG_CORRUPT;
    src->error[3] = 77;
    MXFrameSideData *sd = mx_frame_new_side_data(src.f, MX_FRAME_DATA_DISPLAYMATRIX, 36);
    ASSERT_EQ(mx_dict_set(&sd->metadata, "rotate", "90", 0), 0);
    src->opaque_ref = mx_buffer_alloc(8);

    Frame dst;
    ASSERT_EQ(mx_frame_ref(dst.f, src.f), 0);
    EXPECT_EQ(dst->format, MX_PIX_FMT_YUV420P);
    EXPECT_EQ(dst->width, 16);
    EXPECT_EQ(dst->pts, 42);
    EXPECT_EQ(dst->pict_type, MX_PICTURE_TYPE_B);
    EXPECT_EQ(dst->sample_aspect_ratio.num, 4);
    EXPECT_EQ(dst->colorspace, MXCOL_SPC_BT709);
    EXPECT_EQ(dst->flags, MX_FRAME_FLAG_CORRUPT);
    EXPECT_EQ(dst->error[3], 77u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dst->data[i], src->data[i]);
        EXPECT_EQ(dst->linesize[i], src->linesize[i]);
        // The two frames hold different MXBufferRef objects, so the comparison is made on the
        // underlying buffer they both point to.
        EXPECT_EQ(dst->buf[i]->buffer, src->buf[i]->buffer);
    }
    // Must be dst's own array. A pointer copied from src would dangle once src is freed.
    EXPECT_EQ(dst->extended_data, dst->data);
    // Side data by reference, with its own dictionary.
    ASSERT_EQ(dst->nb_side_data, 1);
    EXPECT_EQ(dst->side_data[0]->buf->buffer, sd->buf->buffer);
    // Dictionaries are duplicated rather than counted, so each frame can change or free its own.
    EXPECT_NE(dst->side_data[0]->metadata, sd->metadata);
    EXPECT_STREQ(mx_dict_get(dst->side_data[0]->metadata, "rotate", nullptr, 0)->value, "90");
    EXPECT_EQ(mx_buffer_get_ref_count(src->opaque_ref), 2);
    EXPECT_EQ(mx_frame_is_writable(src.f), 0);
    EXPECT_EQ(mx_frame_is_writable(dst.f), 0);

    mx_frame_unref(dst.f);
    // Dropping the second reference is enough to make the source writable again; no copy is
    // involved.
    EXPECT_EQ(mx_frame_is_writable(src.f), 1);
    EXPECT_EQ(mx_buffer_get_ref_count(src->opaque_ref), 1);
}

TEST(FrameRef, NonRefcountedSourceIsDeepCopied)
{
    // The pixels live in these vectors and no MXBufferRef describes them, so they must outlive
    // src.
    std::vector<uint8_t> y(16 * 16), u(8 * 8), v(8 * 8);
    MXFrame *blank = mx_frame_alloc();
    MXFrame src = *blank;
    // The struct copy left this pointing into blank's array. It has to be redirected before blank
    // is freed on the next line.
    src.extended_data = src.data;
    mx_frame_free(&blank);
    src.format = MX_PIX_FMT_YUV420P;
    src.width = 16;
    src.height = 16;
    src.data[0] = y.data();
    src.data[1] = u.data();
    src.data[2] = v.data();
    src.linesize[0] = 16;
    src.linesize[1] = 8;
    src.linesize[2] = 8;
    paint(&src, 3, kRows420, kBytes420, 9);

    // With no buffers to reference, the clone allocates its own and copies the pixels. The source
    // strides of 16 and 8 become multiples of 32, so the content is checked through painted and
    // not with one memcmp.
    MXFrame *copy = mx_frame_clone(&src);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->buf[0], nullptr);
    EXPECT_NE(copy->data[0], y.data());
    EXPECT_EQ(copy->linesize[0] % 32, 0);
    EXPECT_TRUE(painted(copy, 3, kRows420, kBytes420, 9));
    EXPECT_EQ(mx_frame_is_writable(copy), 1);
    mx_frame_free(&copy);

    // Without a channel count a separate pointer array cannot be copied.
    Frame audio;
    audio->format = MX_SAMPLE_FMT_FLTP;
    audio->nb_samples = 4;
    audio->channels = 10;
    ASSERT_EQ(mx_frame_get_buffer(audio.f, 0), 0);
    // Cleared only after allocation, so the frame has a separate ten-entry array but nothing that
    // tells its length.
    audio->channels = 0;
    Frame dst;
    EXPECT_EQ(mx_frame_ref(dst.f, audio.f), MXERROR(EINVAL));
    // A failed reference must leave the target blank, with no half-copied properties.
    expect_defaults(dst.f);
    // Puts the real count back before the frame is released.
    audio->channels = 10;
}

TEST(FrameRef, MoveRefRedirectsInlinePointerArray)
{
    Frame src(MX_PIX_FMT_GRAY8, 8, 8);
    uint8_t *plane = src->data[0];
    // Not initialised, so mx_frame_move_ref must overwrite the target without reading it or
    // releasing anything in it. A target that still holds references has to be unreferenced first,
    // as is done before the second move.
    MXFrame dst;
    mx_frame_move_ref(&dst, src.f);
    EXPECT_EQ(dst.data[0], plane);
    // A plain struct copy would leave this pointing into src's inline array, so the move has to
    // redirect it.
    EXPECT_EQ(dst.extended_data, dst.data);
    expect_defaults(src.f);
    mx_frame_unref(&dst);

    Frame audio;
    audio->format = MX_SAMPLE_FMT_S16P;
    audio->nb_samples = 4;
    audio->channels = 9;
    ASSERT_EQ(mx_frame_get_buffer(audio.f, 0), 0);
    uint8_t **array = audio->extended_data;
    mx_frame_move_ref(&dst, audio.f);
    // With nine planes the array is separately allocated. It is handed over as it is, and
    // ownership moves to dst along with the buffers.
    EXPECT_EQ(dst.extended_data, array);
    mx_frame_unref(&dst);
}

TEST(FrameWritable, MakeWritableCopiesOnlyWhenShared)
{
    Frame a(MX_PIX_FMT_YUV420P, 16, 16);
    paint(a.f, 3, kRows420, kBytes420, 5);
    MXFrameSideData *sd = mx_frame_new_side_data(a.f, MX_FRAME_DATA_A53_CC, 3);
    memcpy(sd->data, "abc", 3);
    uint8_t *plane = a->data[0];
    ASSERT_EQ(mx_frame_make_writable(a.f), 0);
    EXPECT_EQ(a->data[0], plane); // already writable: nothing moves

    // The clone shares a's buffers, so this time the call has to copy, unlike the one above on a
    // sole owner.
    MXFrame *b = mx_frame_clone(a.f);
    ASSERT_EQ(mx_frame_make_writable(b), 0);
    EXPECT_NE(b->data[0], plane);
    EXPECT_TRUE(painted(b, 3, kRows420, kBytes420, 5));
    EXPECT_EQ(mx_frame_is_writable(b), 1);
    // Once b has buffers of its own, a is the only holder of the originals.
    EXPECT_EQ(mx_frame_is_writable(a.f), 1);
    // Side data is copied too, not shared.
    ASSERT_EQ(b->nb_side_data, 1);
    EXPECT_NE(b->side_data[0]->buf->buffer, sd->buf->buffer);
    EXPECT_EQ(memcmp(b->side_data[0]->data, "abc", 3), 0);
    mx_frame_free(&b);

    Frame blank;
    // A blank frame has no buffers, so it counts as not writable, and it has no description from
    // which new ones could be allocated.
    EXPECT_EQ(mx_frame_make_writable(blank.f), MXERROR(EINVAL));
    EXPECT_EQ(mx_frame_is_writable(blank.f), 0);

    // A read-only plane buffer makes the frame read-only.
    Frame ro(MX_PIX_FMT_GRAY8, 8, 8);
    // Read before the unref, which releases the buffer. The replacement has the same size, so the
    // frame's line size and height stay valid for it.
    const int size = ro->buf[0]->size;
    mx_buffer_unref(&ro->buf[0]);
    uint8_t *mem = static_cast<uint8_t *>(mx_mallocz(size));
    ro->buf[0] = mx_buffer_create(mem, size, nullptr, nullptr, MX_BUFFER_FLAG_READONLY);
    ro->data[0] = mem;
    // The new buffer has a single reference, so the flag alone makes the answer 0. Copying into
    // ordinary buffers clears the condition.
    EXPECT_EQ(mx_frame_is_writable(ro.f), 0);
    ASSERT_EQ(mx_frame_make_writable(ro.f), 0);
    EXPECT_EQ(mx_frame_is_writable(ro.f), 1);
}

TEST(FrameCopy, ChecksShapesAndCopies)
{
    Frame src(MX_PIX_FMT_YUV420P, 16, 16);
    paint(src.f, 3, kRows420, kBytes420, 3);
    // A larger destination is accepted. Only the source's 16x16 area is written, at the top left,
    // and painted looks at just that area.
    Frame bigger(MX_PIX_FMT_YUV420P, 32, 20);
    ASSERT_EQ(mx_frame_copy(bigger.f, src.f), 0);
    EXPECT_TRUE(painted(bigger.f, 3, kRows420, kBytes420, 3));

    Frame smaller(MX_PIX_FMT_YUV420P, 8, 16);
    EXPECT_EQ(mx_frame_copy(smaller.f, src.f), MXERROR(EINVAL));
    // Same dimensions as the source but another pixel format, so the refusal comes from the format
    // alone.
    Frame other(MX_PIX_FMT_YUV422P, 16, 16);
    EXPECT_EQ(mx_frame_copy(other.f, src.f), MXERROR(EINVAL));
    Frame missing(MX_PIX_FMT_YUV420P, 16, 16);
    // Only the data pointer is cleared; buf[2] still owns the memory and releases it as usual.
    missing->data[2] = nullptr;
    EXPECT_EQ(mx_frame_copy(missing.f, src.f), MXERROR(EINVAL));

    Frame pal(MX_PIX_FMT_PAL8, 4, 4), pal2(MX_PIX_FMT_PAL8, 4, 4);
    // Marks the last palette byte, which arrives only if all 1024 bytes are copied.
    pal->data[1][1023] = 0x42;
    ASSERT_EQ(mx_frame_copy(pal2.f, pal.f), 0);
    EXPECT_EQ(pal2->data[1][1023], 0x42);

    // Returns a heap object because Frame owns its MXFrame and should not be copied; the caller
    // deletes it. EXPECT is needed here since ASSERT cannot be used in a lambda that returns a
    // value.
    auto audio = [](int samples, int channels) {
        Frame *f = new Frame;
        (*f)->format = MX_SAMPLE_FMT_S16;
        (*f)->nb_samples = samples;
        (*f)->channels = channels;
        EXPECT_EQ(mx_frame_get_buffer(f->f, 0), 0);
        return f;
    };
    // 20 samples * 2 channels * 2 bytes are 80 bytes of real data, the range filled and compared
    // below. The rest of the plane is padding.
    Frame *a = audio(20, 2), *b = audio(20, 2), *c = audio(21, 2);
    for (int i = 0; i < 80; i++)
        (*a)->data[0][i] = (uint8_t)i;
    ASSERT_EQ(mx_frame_copy(b->f, a->f), 0);
    EXPECT_EQ(memcmp((*b)->data[0], (*a)->data[0], 80), 0);
    // Audio needs equal sample counts: 21 against 20 is refused even though the destination is
    // larger, which video would allow.
    EXPECT_EQ(mx_frame_copy(c->f, a->f), MXERROR(EINVAL));
    delete a;
    delete b;
    delete c;
}

TEST(FramePlaneBuffer, FindsTheBufferHoldingEachPlane)
{
    Frame f(MX_PIX_FMT_YUV420P, 16, 16);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(mx_frame_get_plane_buffer(f.f, i), f->buf[i]);
    // Plane 3 is a valid slot that this format leaves unused, while 4 and -1 lie outside the
    // planes of any picture. All of them give null instead of an error.
    EXPECT_EQ(mx_frame_get_plane_buffer(f.f, 3), nullptr);
    EXPECT_EQ(mx_frame_get_plane_buffer(f.f, 4), nullptr);
    EXPECT_EQ(mx_frame_get_plane_buffer(f.f, -1), nullptr);
    // A plane pointer moved inside its buffer is still found there.
    f->data[1] += 10;
    EXPECT_EQ(mx_frame_get_plane_buffer(f.f, 1), f->buf[1]);
    // Lies on the stack, inside none of the frame's buffers. The lookup goes by address range, not
    // by plane index, so it finds nothing.
    uint8_t outside[4];
    f->data[2] = outside;
    EXPECT_EQ(mx_frame_get_plane_buffer(f.f, 2), nullptr);
    f->data[1] -= 10;

    Frame a;
    a->format = MX_SAMPLE_FMT_S16;
    a->nb_samples = 8;
    a->channels = 2;
    ASSERT_EQ(mx_frame_get_buffer(a.f, 0), 0);
    EXPECT_EQ(mx_frame_get_plane_buffer(a.f, 0), a->buf[0]);
    EXPECT_EQ(mx_frame_get_plane_buffer(a.f, 1), nullptr); // packed: one plane
    // Without a channel count the number of audio planes is unknown, so even plane 0 is refused.
    // The count is restored below before the frame is freed.
    a->channels = 0;
    EXPECT_EQ(mx_frame_get_plane_buffer(a.f, 0), nullptr);
    a->channels = 2;
}

// --- side data ---------------------------------------------------------------------------

TEST(FrameSideData, AddGetRemove)
{
    Frame f;
    MXFrameSideData *a = mx_frame_new_side_data(f.f, MX_FRAME_DATA_AFD, 1);
    MXFrameSideData *b = mx_frame_new_side_data(f.f, MX_FRAME_DATA_REPLAYGAIN, 16);
    MXFrameSideData *c = mx_frame_new_side_data(f.f, MX_FRAME_DATA_AFD, 2);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->size, 1);
    EXPECT_EQ(a->data, a->buf->data);
    EXPECT_EQ(mx_frame_get_side_data(f.f, MX_FRAME_DATA_AFD), a); // the first one
    EXPECT_EQ(mx_frame_get_side_data(f.f, MX_FRAME_DATA_PANSCAN), nullptr);

    // Both entries of the type go, even the one moved into a freed slot.
    mx_frame_remove_side_data(f.f, MX_FRAME_DATA_AFD);
    ASSERT_EQ(f->nb_side_data, 1);
    EXPECT_EQ(f->side_data[0], b);
    EXPECT_EQ(mx_frame_get_side_data(f.f, MX_FRAME_DATA_AFD), nullptr);

    EXPECT_EQ(mx_frame_new_side_data_from_buf(f.f, MX_FRAME_DATA_AFD, nullptr), nullptr);
    MXBufferRef *buf = mx_buffer_alloc(5);
    MXFrameSideData *d = mx_frame_new_side_data_from_buf(f.f, MX_FRAME_DATA_ICC_PROFILE, buf);
    ASSERT_NE(d, nullptr);
    // The side data takes over the reference itself instead of adding one, so the test must not
    // unref buf.
    EXPECT_EQ(d->buf, buf);
    EXPECT_EQ(d->size, 5);
}

TEST(FrameSideData, Names)
{
    // Types are written as numbers, so renumbering the enumeration makes this test fail. A null
    // name covers the gap at 13 and the values just outside the range, 18 and -1.
    struct Case {
        int type;
        const char *name;
    } cases[] = {
        {0, "MXPanScan"},
        {1, "ATSC A53 Part 4 Closed Captions"},
        {3, "MXMatrixEncoding"},
        {6, "3x3 displaymatrix"},
        {12, "GOP timecode"},
        {13, nullptr},
        {14, "Content light level metadata"},
        {17, "QP table data"},
        {18, nullptr},
        {-1, nullptr},
    };
    for (const Case &c : cases) {
        const char *got = mx_frame_side_data_name((MXFrameSideDataType)c.type);
        if (c.name) {
            EXPECT_STREQ(got, c.name) << c.type;
        } else {
            EXPECT_EQ(got, nullptr) << c.type;
        }
    }
}

TEST(FrameCopyProps, DropsPanScanForOtherSizesAndCopiesTheRest)
{
    Frame src(MX_PIX_FMT_GRAY8, 16, 16);
    mx_frame_new_side_data(src.f, MX_FRAME_DATA_PANSCAN, 8);
    mx_frame_new_side_data(src.f, MX_FRAME_DATA_STEREO3D, 4);
    ASSERT_EQ(mx_dict_set(&src->metadata, "a", "1", 0), 0);
    src->private_ref = mx_buffer_alloc(4);
    ASSERT_EQ(mx_frame_set_qp_table(src.f, mx_buffer_alloc(16), 4, 2), 0);

    // Pan-scan data survives only when both dimensions match the 16x16 source. The two other rows
    // change one dimension each, so checking just one of them would not pass.
    struct Case {
        int width, height;
        bool panscan;
    } cases[] = {{16, 16, true}, {32, 16, false}, {16, 8, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Frame dst;
        dst->width = c.width;
        dst->height = c.height;
        ASSERT_EQ(mx_dict_set(&dst->metadata, "b", "2", 0), 0);
        dst->private_ref = mx_buffer_alloc(4); // replaced, not leaked
        ASSERT_EQ(mx_frame_copy_props(dst.f, src.f), 0);
        EXPECT_EQ(mx_frame_get_side_data(dst.f, MX_FRAME_DATA_PANSCAN) != nullptr, c.panscan);
        MXFrameSideData *s3d = mx_frame_get_side_data(dst.f, MX_FRAME_DATA_STEREO3D);
        ASSERT_NE(s3d, nullptr);
        // Forced copy: a buffer of its own.
        EXPECT_NE(s3d->buf->buffer,
                  mx_frame_get_side_data(src.f, MX_FRAME_DATA_STEREO3D)->buf->buffer);
        // Metadata merges into what dst had.
        EXPECT_EQ(mx_dict_count(dst->metadata), 2);
        // The private buffer is shared by reference, in contrast to the side data, which is copied
        // here.
        EXPECT_EQ(dst->private_ref->buffer, src->private_ref->buffer);
        int stride, type;
        // Returns the source's own table, so qp_table_buf is also shared by reference.
        EXPECT_EQ(mx_frame_get_qp_table(dst.f, &stride, &type),
                  reinterpret_cast<int8_t *>(src->qp_table_buf->data));
        EXPECT_EQ(stride, 4);
        EXPECT_EQ(type, 2);
    }
}

TEST(FrameQpTable, SetAndGet)
{
    Frame f;
    // Start at -1 so that the zeros written when there is no table can be seen.
    int stride = -1, type = -1;
    EXPECT_EQ(mx_frame_get_qp_table(f.f, &stride, &type), nullptr);
    EXPECT_EQ(stride, 0);
    EXPECT_EQ(type, 0);

    MXBufferRef *table = mx_buffer_alloc(32);
    // The frame takes over the table's reference; the pointer stays usable below because the frame
    // keeps it alive.
    ASSERT_EQ(mx_frame_set_qp_table(f.f, table, 8, 1), 0);
    EXPECT_EQ(f->qscale_table, reinterpret_cast<int8_t *>(table->data));
    EXPECT_EQ(mx_frame_get_qp_table(f.f, &stride, &type), reinterpret_cast<int8_t *>(table->data));
    EXPECT_EQ(stride, 8);
    EXPECT_EQ(type, 1);
    // Mirrored in side data; a second set replaces both entries.
    ASSERT_EQ(f->nb_side_data, 2);
    ASSERT_EQ(mx_frame_set_qp_table(f.f, mx_buffer_alloc(8), 2, 3), 0);
    ASSERT_EQ(f->nb_side_data, 2);

    // Without qp_table_buf the side data answers.
    mx_buffer_unref(&f->qp_table_buf);
    EXPECT_EQ(mx_frame_get_qp_table(f.f, &stride, &type),
              reinterpret_cast<int8_t *>(
                  mx_frame_get_side_data(f.f, MX_FRAME_DATA_QP_TABLE_DATA)->data));
    EXPECT_EQ(stride, 2);
    EXPECT_EQ(type, 3);
    // The table entry alone is not enough: without the stride and type the lookup must give null.
    mx_frame_remove_side_data(f.f, MX_FRAME_DATA_QP_TABLE_PROPERTIES);
    EXPECT_EQ(mx_frame_get_qp_table(f.f, &stride, &type), nullptr);
}

// --- cropping -------------------------------------------------------------------------------

TEST(FrameCropping, AppliesOffsetsAndAlignment)
{
    // Unless the unaligned flag is given, a left crop is kept only as far as every plane pointer
    // stays 32-byte aligned. Left 64 moves luma by 64 and chroma by 32 bytes, so it stands. For
    // rgba, 8 pixels are 32 bytes and stand, but 2 pixels are 8 bytes and drop to 0, leaving the
    // width at 64. With the flag, left 3 moves chroma by 3 >> 1 = 1 byte.
    struct Case {
        const char *what;
        int format, width, height;
        size_t left, right, top, bottom;
        int flags;
        int out_width, out_height;
        // Expected move of each plane pointer: rows of its line size plus bytes.
        int rows[3], bytes[3];
    } cases[] = {
        // 3 columns would misalign every plane: rounded down to 0.
        {"yuv420p left 3", MX_PIX_FMT_YUV420P, 64, 64, 3, 0, 0, 0, 0, 64, 64, {0, 0, 0},
         {0, 0, 0}},
        {"yuv420p left 3 unaligned", MX_PIX_FMT_YUV420P, 64, 64, 3, 0, 0, 0,
         MX_FRAME_CROP_UNALIGNED, 61, 64, {0, 0, 0}, {3, 1, 1}},
        {"yuv420p left 64", MX_PIX_FMT_YUV420P, 128, 16, 64, 0, 0, 0, 0, 64, 16, {0, 0, 0},
         {64, 32, 32}},
        // 32 luma columns leave the chroma planes only 16-byte aligned.
        {"yuv420p left 32", MX_PIX_FMT_YUV420P, 128, 16, 32, 0, 0, 0, 0, 128, 16, {0, 0, 0},
         {0, 0, 0}},
        {"yuv420p top/bottom/right", MX_PIX_FMT_YUV420P, 64, 64, 0, 4, 2, 2, 0, 60, 60,
         {2, 1, 1}, {0, 0, 0}},
        {"rgba left 2", MX_PIX_FMT_RGBA, 64, 8, 2, 0, 0, 0, 0, 64, 8, {0}, {0}},
        {"rgba left 8", MX_PIX_FMT_RGBA, 64, 8, 8, 0, 0, 0, 0, 56, 8, {0}, {32}},
        {"rgba left 2 unaligned", MX_PIX_FMT_RGBA, 64, 8, 2, 0, 0, 0, MX_FRAME_CROP_UNALIGNED,
         62, 8, {0}, {8}},
        // The palette plane never moves.
        {"pal8 top 1", MX_PIX_FMT_PAL8, 16, 16, 0, 0, 1, 0, 0, 16, 15, {1, 0}, {0, 0}},
        // Bitstream formats: only right and bottom.
        {"monow", MX_PIX_FMT_MONOWHITE, 64, 8, 8, 8, 1, 1, 0, 56, 7, {0}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Frame f(c.format, c.width, c.height);
        // Saved because cropping moves the pointers in place. A null entry marks an unused plane
        // and ends the comparison loop.
        uint8_t *before[3] = {f->data[0], f->data[1], f->data[2]};
        f->crop_left = c.left;
        f->crop_right = c.right;
        f->crop_top = c.top;
        f->crop_bottom = c.bottom;
        ASSERT_EQ(mx_frame_apply_cropping(f.f, c.flags), 0);
        EXPECT_EQ(f->width, c.out_width);
        EXPECT_EQ(f->height, c.out_height);
        for (int i = 0; i < 3 && before[i]; i++)
            EXPECT_EQ(f->data[i] - before[i], c.rows[i] * f->linesize[i] + c.bytes[i])
                << "plane " << i;
        if (c.format == MX_PIX_FMT_MONOWHITE) {
            EXPECT_EQ(f->crop_left, 8u); // left and top stay for the caller
            EXPECT_EQ(f->crop_top, 1u);
        } else {
            // Cleared also when alignment rounded the left crop down to 0; the part that was not
            // applied is dropped, not kept for a later call.
            EXPECT_EQ(f->crop_left + f->crop_top, 0u);
        }
        // Right and bottom only shrink width and height and move no pointer, so they are used up
        // in every case.
        EXPECT_EQ(f->crop_right + f->crop_bottom, 0u);
    }
}

TEST(FrameCropping, RefusesCropsThatDoNotFit)
{
    // A crop that leaves no pixels is refused, so 8 + 8 = 16 already fails. The huge values catch
    // a check that just adds the two sides: 1 + SIZE_MAX wraps to 0 and would seem to fit.
    struct Case {
        const char *what;
        int width;
        size_t left, right, top, bottom;
        int expect;
    } cases[] = {
        {"left + right = width", 16, 8, 8, 0, 0, MXERROR(ERANGE)},
        {"top + bottom = height", 16, 0, 0, 10, 6, MXERROR(ERANGE)},
        {"huge right", 16, 1, SIZE_MAX, 0, 0, MXERROR(ERANGE)},
        {"huge left", 16, SIZE_MAX, 1, 0, 0, MXERROR(ERANGE)},
        {"huge bottom", 16, 0, 0, 1, (size_t)INT_MAX + 1, MXERROR(ERANGE)},
        {"no width", 0, 0, 0, 0, 0, MXERROR(EINVAL)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Frame f(MX_PIX_FMT_GRAY8, 16, 16);
        uint8_t *data = f->data[0];
        // Overwritten after allocation, because a frame with width 0 could not have been given
        // buffers.
        f->width = c.width;
        f->crop_left = c.left;
        f->crop_right = c.right;
        f->crop_top = c.top;
        f->crop_bottom = c.bottom;
        EXPECT_EQ(mx_frame_apply_cropping(f.f, 0), c.expect);
        // A refused crop leaves the plane pointer and the width as they were.
        EXPECT_EQ(f->data[0], data);
        EXPECT_EQ(f->width, c.width);
    }
    Frame f;
    f->format = 999;
    f->width = 4;
    f->height = 4;
    // An unknown format with valid dimensions and no crop gets its own code, distinct from the
    // EINVAL and ERANGE of the table above.
    EXPECT_EQ(mx_frame_apply_cropping(f.f, 0), MXERROR_BUG);
}

TEST(Frame, ColorspaceNames)
{
    // The index is the numeric enum value, so the order matters. Null marks the values that have
    // no name: 2, 3, 9 and 10.
    const char *want[] = {"GBR",       "bt709",     nullptr, nullptr, "fcc",  "bt470bg",
                          "smpte170m", "smpte240m", "YCgCo", nullptr, nullptr};
    for (int i = 0; i < (int)(sizeof(want) / sizeof(want[0])); i++) {
        const char *got = mx_get_colorspace_name((MXColorSpace)i);
        if (want[i]) {
            EXPECT_STREQ(got, want[i]) << i;
        } else {
            EXPECT_EQ(got, nullptr) << i;
        }
    }
    // A negative value must be caught before it is used as an index.
    EXPECT_EQ(mx_get_colorspace_name((MXColorSpace)-1), nullptr);
}

// --- allocation failures ----------------------------------------------------------------------

// Each path either succeeds or fails with its frame blank (get_buffer, ref)
// or untouched (make_writable); ASan reports any leak at exit.
TEST(FrameAllocFailure, EveryPathFailsCleanly)
{
    // Any allocation in the body may fail, so it branches on each result rather than asserting,
    // and every exit frees what was made so far.
    int made = mxtest::for_each_alloc_failure([] {
        MXFrame *f = mx_frame_alloc();
        if (!f)
            return;
        f->format = MX_PIX_FMT_YUV420P;
        f->width = 16;
        f->height = 16;
        if (mx_frame_get_buffer(f, 0) < 0) {
            // Covers a failure on a later plane too: the planes already allocated must be released
            // and the description reset, so format is back to -1.
            EXPECT_EQ(f->buf[0], nullptr);
            EXPECT_EQ(f->format, -1);
            mx_frame_free(&f);
            return;
        }
        paint(f, 3, kRows420, kBytes420, 1);
        // From here to opaque_ref the additions are optional. Their results are not checked, since
        // the frame is still good for the clone without them.
        MXFrameSideData *sd = mx_frame_new_side_data(f, MX_FRAME_DATA_AFD, 4);
        if (sd)
            mx_dict_set(&sd->metadata, "x", "y", 0);
        mx_dict_set(&f->metadata, "k", "v", 0);
        mx_frame_set_qp_table(f, mx_buffer_alloc(4), 1, 0);
        f->opaque_ref = mx_buffer_alloc(2);

        MXFrame *g = mx_frame_clone(f);
        if (g) {
            // Remembered so that a failed make_writable can be shown to have kept g on the buffers
            // it shares with f.
            uint8_t *plane = g->data[0];
            if (mx_frame_make_writable(g) < 0) {
                EXPECT_EQ(g->data[0], plane);
                EXPECT_EQ(g->buf[0]->buffer, f->buf[0]->buffer);
            } else {
                EXPECT_TRUE(painted(g, 3, kRows420, kBytes420, 1));
            }
            mx_frame_free(&g);
        }

        MXFrame *a = mx_frame_alloc();
        if (a) {
            a->format = MX_SAMPLE_FMT_FLTP;
            a->nb_samples = 16;
            // Ten channels add the separate pointer array and the extended buffer list, and with
            // them more allocations that can fail.
            a->channels = 10;
            if (mx_frame_get_buffer(a, 0) == 0) {
                MXFrame *b = mx_frame_clone(a);
                if (b) {
                    EXPECT_EQ(b->nb_extended_buf, 2);
                }
                // Also reached with b null after a failed clone, which mx_frame_free accepts.
                mx_frame_free(&b);
            } else {
                // After a failure extended_data must be back on the inline array, not on a
                // separate one that was already released.
                EXPECT_EQ(a->extended_data, a->data);
                EXPECT_EQ(a->buf[0], nullptr);
            }
            mx_frame_free(&a);
        }
        mx_frame_free(&f);
    });
    EXPECT_GT(made, 30);
}

}  // namespace
