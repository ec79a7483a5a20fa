/*
 * Works out how images lie in memory from their pixel format descriptor, and allocates, copies,
 * checks and blackens images on that basis. The widest component step of a plane gives its row
 * size, row size times plane height gives the plane size, and the plane sizes give the pointers
 * into one contiguous buffer. Allocation, buffer sizing and the wrapping of existing memory share
 * these steps. Sizes that would pass INT_MAX are refused with an error. Hardware formats have no
 * such layout: the layout functions reject them and image copying skips them.
 */
#include "libmxutil/imgutils.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "libmxutil/assert_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/imgutils_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace {

using Desc = MXPixFmtDescriptor;

// Both kinds keep one index byte per pixel in plane 0 and may have a palette in plane 1.
constexpr uint64_t kPaletted = MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL;
// 256 entries of 4 bytes each.
constexpr int kPaletteSize = 256 * 4;

// Rounds v >= 0 up to a multiple of align >= 1; -1 when the result exceeds INT_MAX.
int64_t round_up(int64_t v, int64_t align)
{
    // 13 with align 8 gives 16; INT_MAX with align 8 would give 2^31 and so returns -1.
    const int64_t r = (v + align - 1) / align * align;
    return r > INT_MAX ? -1 : r;
}

int chroma_rows(int height, int log2_h)
{
    // Rounds up so that an odd last row keeps its chroma: 5 rows with log2_h 1 give 3. The 64-bit
    // sum cannot overflow for heights near INT_MAX.
    return (int)(((int64_t)height + (1 << log2_h) - 1) >> log2_h);
}

// Planes the components occupy: 1 + the highest plane index.
int used_planes(const Desc &d)
{
    int n = 0;
    for (int c = 0; c < d.nb_components; c++)
        if (d.comp[c].plane + 1 > n)
            n = d.comp[c].plane + 1;
    return n;
}

int plane_linesize(int width, int plane, int max_step, int max_step_comp, const Desc &d)
{
    if (width < 0 || plane < 0 || plane > 3)
        return MXERROR(EINVAL);
    // Components 1 and 2 are treated as chroma. A plane whose widest step belongs to one of them
    // has fewer samples per row; a packed plane led by component 0 keeps the full width.
    const int s = (max_step_comp == 1 || max_step_comp == 2) ? d.log2_chroma_w : 0;
    // Rounds up, so width 5 with a shift of 1 gives 3 samples.
    const int64_t shifted_w = ((int64_t)width + (1 << s) - 1) >> s;
    // Tests the product by division before it is formed; the first operand avoids dividing by zero
    // at width 0.
    if (shifted_w && max_step > INT_MAX / shifted_w)
        return MXERROR(EINVAL);
    int64_t linesize = (int64_t)max_step * shifted_w;
    // Steps of bitstream formats count bits, so the row is rounded up to whole bytes: 10 pixels of
    // 1 bit take 2 bytes.
    if (d.flags & MX_PIX_FMT_FLAG_BITSTREAM)
        linesize = (linesize + 7) >> 3;
    return (int)linesize;
}

// Row bytes [0, size) of dst take the repeated block clear[0, clear_size).
void fill_row(uint8_t *dst, int size, const uint8_t *clear, int clear_size)
{
    if (size <= 0)
        return;
    bool same = true;
    for (int i = 1; i < clear_size; i++)
        same = same && clear[i] == clear[0];
    // Covers a one-byte block and blocks of equal bytes, such as the all-zero one of RGB.
    if (same) {
        memset(dst, clear[0], (size_t)size);
        return;
    }
    int pos = 0;
    // Whole blocks are copied for these sizes; other sizes, such as 3 or 6, leave pos at 0 and go
    // through the byte loop alone.
    if (clear_size == 2 || clear_size == 4 || clear_size == 8) {
        for (; pos + clear_size <= size; pos += clear_size)
            memcpy(dst + pos, clear, (size_t)clear_size);
    }
    // pos is a multiple of clear_size, so the tail starts at clear[0] again. Size 10 with a 4-byte
    // block copies two blocks, then clear[0] and clear[1].
    for (int i = 0; pos + i < size; i++)
        dst[pos + i] = clear[i % clear_size];
}

// Stride is int or ptrdiff_t, depending on the public function called. It may be negative for
// images stored bottom-up, with the pointer at the first row to copy.
template <typename Stride>
void copy_plane(uint8_t *dst, Stride dst_linesize, const uint8_t *src, Stride src_linesize,
                int64_t bytewidth, int height)
{
    if (!dst || !src || bytewidth <= 0 || height <= 0)
        return;
    // Rows must not overlap in either direction; a single row never uses its stride, so any value
    // passes.
    mx_assert0((int64_t)dst_linesize >= bytewidth || -(int64_t)dst_linesize >= bytewidth ||
               height == 1);
    mx_assert0((int64_t)src_linesize >= bytewidth || -(int64_t)src_linesize >= bytewidth ||
               height == 1);
    for (int y = 0; y < height; y++)
        memcpy(dst + (ptrdiff_t)y * dst_linesize, src + (ptrdiff_t)y * src_linesize,
               (size_t)bytewidth);
}

template <typename Stride>
void copy_image(uint8_t *const dst_data[4], const Stride dst_linesizes[4],
                const uint8_t *const src_data[4], const Stride src_linesizes[4],
                MXPixelFormat pix_fmt, int width, int height)
{
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    if (!d || (d->flags & MX_PIX_FMT_FLAG_HWACCEL))
        return;

    if (d->flags & kPaletted) {
        // One byte per pixel, so the width is the number of bytes in a row.
        copy_plane(dst_data[0], dst_linesizes[0], src_data[0], src_linesizes[0], width, height);
        // A palette image without its palette plane has nothing to copy from.
        if (dst_data[1] && src_data[1])
            memcpy(dst_data[1], src_data[1], kPaletteSize);
        return;
    }

    const int planes = used_planes(*d);
    for (int i = 0; i < planes; i++) {
        const int bwidth = mx_image_get_linesize(pix_fmt, width, i);
        if (bwidth < 0) {
            mx_log(nullptr, MX_LOG_ERROR, "mx_image_get_linesize failed\n");
            return;
        }
        // Planes 1 and 2 hold chroma and may have fewer rows; planes 0 and 3 have the full height.
        const int h = (i == 1 || i == 2) ? chroma_rows(height, d->log2_chroma_h) : height;
        copy_plane(dst_data[i], dst_linesizes[i], src_data[i], src_linesizes[i], bwidth, h);
    }
}

// Transient log context so that size-check messages carry the caller's
// level offset and parent.
struct ImgUtilsLog {
    const MXClass *cls;
    int log_offset;
    void *parent_log_context;
};

// Filled by position, so the order must follow MXClass. The two offsets tell where an ImgUtilsLog
// keeps its level offset and parent.
const MXClass kImgUtilsClass = {
    "IMGUTILS",
    mx_default_item_name,
    nullptr,
    MXUTIL_VERSION_INT,
    offsetof(ImgUtilsLog, log_offset),
    offsetof(ImgUtilsLog, parent_log_context),
    nullptr,
    nullptr,
    MX_CLASS_CATEGORY_NA,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" {

// For each plane, finds the largest component step and the component it belongs to. All four
// descriptor entries are visited, whatever nb_components says, and a null descriptor leaves both
// arrays zero.
void mx_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4],
                                const MXPixFmtDescriptor *pixdesc)
{
    memset(max_pixsteps, 0, 4 * sizeof(max_pixsteps[0]));
    if (max_pixstep_comps)
        memset(max_pixstep_comps, 0, 4 * sizeof(max_pixstep_comps[0]));
    if (!pixdesc)
        return;
    for (int i = 0; i < 4; i++) {
        const MXComponentDescriptor &comp = pixdesc->comp[i];
        if (comp.plane < 0 || comp.plane > 3)
            continue;
        // The strict comparison lets the first component win a tie and ignores entries with step
        // 0. If components 1 and 2 share plane 1 with step 2, the plane is credited to component
        // 1.
        if (comp.step > max_pixsteps[comp.plane]) {
            max_pixsteps[comp.plane] = comp.step;
            if (max_pixstep_comps)
                max_pixstep_comps[comp.plane] = i;
        }
    }
}

int mx_image_get_linesize(enum MXPixelFormat pix_fmt, int width, int plane)
{
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    if (!d || (d->flags & MX_PIX_FMT_FLAG_HWACCEL) || plane < 0 || plane > 3)
        return MXERROR(EINVAL);
    int steps[4], comps[4];
    mx_image_fill_max_pixsteps(steps, comps, d);
    return plane_linesize(width, plane, steps[plane], comps[plane], *d);
}

int mx_image_fill_linesizes(int linesizes[4], enum MXPixelFormat pix_fmt, int width)
{
    // Cleared first, so after an error the planes not reached read 0.
    memset(linesizes, 0, 4 * sizeof(linesizes[0]));
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    if (!d || (d->flags & MX_PIX_FMT_FLAG_HWACCEL))
        return MXERROR(EINVAL);
    int steps[4], comps[4];
    mx_image_fill_max_pixsteps(steps, comps, d);
    for (int i = 0; i < 4; i++) {
        const int ret = plane_linesize(width, i, steps[i], comps[i], *d);
        if (ret < 0)
            return ret;
        linesizes[i] = ret;
    }
    return 0;
}

// With a null ptr only the total size is computed and data stays all null; the size functions rely
// on this.
int mx_image_fill_pointers(uint8_t *data[4], enum MXPixelFormat pix_fmt, int height,
                           uint8_t *ptr, const int linesizes[4])
{
    memset(data, 0, 4 * sizeof(data[0]));
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    if (!d || (d->flags & MX_PIX_FMT_FLAG_HWACCEL) || height < 0 || linesizes[0] < 0)
        return MXERROR(EINVAL);

    // Leaves room for the palette, so the sum returned for paletted formats cannot overflow;
    // height 0 skips the division.
    if (height && linesizes[0] > (INT_MAX - kPaletteSize) / height)
        return MXERROR(EINVAL);
    int size[4] = {linesizes[0] * height, 0, 0, 0};
    data[0] = ptr;

    if (d->flags & kPaletted) {
        if (ptr)
            data[1] = ptr + size[0];
        return size[0] + kPaletteSize;
    }

    bool has_plane[4] = {false, false, false, false};
    // A plane exists if some component lies in it; the loop below stops at the first plane without
    // one.
    for (int i = 0; i < 4; i++)
        has_plane[d->comp[i].plane] = true;

    int64_t total = size[0];
    for (int i = 1; i < 4 && has_plane[i]; i++) {
        const int h = (i == 1 || i == 2) ? chroma_rows(height, d->log2_chroma_h) : height;
        if (linesizes[i] < 0 || (h && linesizes[i] > INT_MAX / h))
            return MXERROR(EINVAL);
        size[i] = linesizes[i] * h;
        if (total + size[i] > INT_MAX)
            return MXERROR(EINVAL);
        // Each plane starts where the previous one ends. Row sizes 8, 4, 4 with height 6 and
        // half-height chroma give 48, 12 and 12 bytes, so data[2] is ptr + 60 and the total is 72.
        if (ptr)
            data[i] = data[i - 1] + size[i - 1];
        total += size[i];
    }
    return (int)total;
}

// Allocates one buffer for all planes and returns its used size in bytes. The caller owns it
// through pointers[0], while the other pointers lie inside it. linesizes may already be changed
// when an error is returned.
int mx_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h,
                   enum MXPixelFormat pix_fmt, int align)
{
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    if (!d || align < 1)
        return MXERROR(EINVAL);
    int ret = mx_image_check_size((unsigned)w, (unsigned)h, 0, nullptr);
    if (ret < 0)
        return ret;
    // For larger alignments the width itself is first raised to a multiple of 8, so 13 becomes 16
    // before the row sizes are derived.
    const int fill_w = align > 7 ? (int)round_up(w, 8) : w;
    if (fill_w < 0)
        return MXERROR(EINVAL);
    ret = mx_image_fill_linesizes(linesizes, pix_fmt, fill_w);
    if (ret < 0)
        return ret;
    for (int i = 0; i < 4; i++) {
        const int64_t l = round_up(linesizes[i], align);
        if (l < 0)
            return MXERROR(EINVAL);
        linesizes[i] = (int)l;
    }

    uint8_t *tmp[4];
    // A dry run without memory that yields the size to allocate.
    const int size = mx_image_fill_pointers(tmp, pix_fmt, h, nullptr, linesizes);
    if (size < 0)
        return size;
    const bool paletted = d->flags & kPaletted;
    if (paletted && align < 4) {
        mx_log(nullptr, MX_LOG_ERROR, "Formats with a palette require a minimum alignment of 4\n");
        return MXERROR(EINVAL);
    }
    // The align extra bytes are not part of the returned size.
    uint8_t *buf = static_cast<uint8_t *>(mx_malloc((size_t)size + (size_t)align));
    if (!buf)
        return MXERROR(ENOMEM);
    ret = mx_image_fill_pointers(pointers, pix_fmt, h, buf, linesizes);
    if (ret < 0) {
        mx_free(buf);
        // Clears the pointers so that none is left aimed at the freed buffer.
        memset(pointers, 0, 4 * sizeof(pointers[0]));
        return ret;
    }

    if (paletted && pointers[1]) {
        // Formats without a fixed palette (pal8) start from an all-zero one
        // rather than from uninitialised memory.
        uint32_t pal[256];
        if (mxpriv_set_systematic_pal2(pal, pix_fmt) < 0)
            memset(pal, 0, sizeof(pal));
        memcpy(pointers[1], pal, sizeof(pal));
        const ptrdiff_t plane0 = (ptrdiff_t)linesizes[0] * h;
        if (pointers[1] - pointers[0] > plane0)
            memset(pointers[0] + plane0, 0, (size_t)(pointers[1] - pointers[0] - plane0));
    }
    return ret;
}

void mx_image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize,
                         int bytewidth, int height)
{
    copy_plane(dst, dst_linesize, src, src_linesize, bytewidth, height);
}

void mx_image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4],
                   const uint8_t *const src_data[4], const int src_linesizes[4],
                   enum MXPixelFormat pix_fmt, int width, int height)
{
    copy_image(dst_data, dst_linesizes, src_data, src_linesizes, pix_fmt, width, height);
}

void mx_image_copy_uc_from(uint8_t *const dst_data[4], const ptrdiff_t dst_linesizes[4],
                           const uint8_t *const src_data[4], const ptrdiff_t src_linesizes[4],
                           enum MXPixelFormat pix_fmt, int width, int height)
{
    copy_image(dst_data, dst_linesizes, src_data, src_linesizes, pix_fmt, width, height);
}

// Points dst_data into src without copying, so src must outlive these pointers. Returns the bytes
// the layout needs; comparing this with the real buffer size is up to the caller.
int mx_image_fill_arrays(uint8_t *dst_data[4], int dst_linesize[4], const uint8_t *src,
                         enum MXPixelFormat pix_fmt, int width, int height, int align)
{
    if (align < 1)
        return MXERROR(EINVAL);
    int ret = mx_image_check_size((unsigned)width, (unsigned)height, 0, nullptr);
    if (ret < 0)
        return ret;
    ret = mx_image_fill_linesizes(dst_linesize, pix_fmt, width);
    if (ret < 0)
        return ret;
    for (int i = 0; i < 4; i++) {
        const int64_t l = round_up(dst_linesize[i], align);
        if (l < 0)
            return MXERROR(EINVAL);
        dst_linesize[i] = (int)l;
    }
    return mx_image_fill_pointers(dst_data, pix_fmt, height, const_cast<uint8_t *>(src),
                                  dst_linesize);
}

int mx_image_get_buffer_size(enum MXPixelFormat pix_fmt, int width, int height, int align)
{
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    if (!d || align < 1)
        return MXERROR(EINVAL);
    const int ret = mx_image_check_size((unsigned)width, (unsigned)height, 0, nullptr);
    if (ret < 0)
        return ret;
    // The palette of these formats is implied and not stored: 640x480 with align 1 needs 307200
    // bytes, without the 1024 that a true palette adds.
    if (d->flags & MX_PIX_FMT_FLAG_PSEUDOPAL) {
        const int64_t stride = round_up(width, align);
        if (stride < 0 || stride * height > INT_MAX)
            return MXERROR(EINVAL);
        return (int)(stride * height);
    }
    uint8_t *data[4];
    int linesize[4];
    // The null source makes this a pure size computation; data and linesize are scratch space.
    return mx_image_fill_arrays(data, linesize, nullptr, pix_fmt, width, height, align);
}

// Packs the planes one after another, each row taking its size rounded up to align, and returns
// the bytes used. Padding bytes at the row ends are skipped, not cleared.
int mx_image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                            const int src_linesize[4], enum MXPixelFormat pix_fmt, int width,
                            int height, int align)
{
    const int size = mx_image_get_buffer_size(pix_fmt, width, height, align);
    if (size < 0)
        return size;
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    if (size > dst_size || !dst)
        return MXERROR(EINVAL);

    int linesize[4];
    const int ret = mx_image_fill_linesizes(linesize, pix_fmt, width);
    if (ret < 0)
        return ret;

    const int planes = used_planes(*d);
    // Checks every source plane before the first byte is written, so a missing plane leaves dst
    // unchanged.
    for (int i = 0; i < planes; i++)
        if (!src_data[i])
            return MXERROR(EINVAL);
    if ((d->flags & MX_PIX_FMT_FLAG_PAL) && !src_data[1])
        return MXERROR(EINVAL);

    uint8_t *p = dst;
    for (int i = 0; i < planes; i++) {
        const int h = (i == 1 || i == 2) ? chroma_rows(height, d->log2_chroma_h) : height;
        const ptrdiff_t row_step = round_up(linesize[i], align);
        for (int y = 0; y < h; y++) {
            memcpy(p, src_data[i] + (ptrdiff_t)y * src_linesize[i], (size_t)linesize[i]);
            p += row_step;
        }
    }
    // p now stands just past the last row. The entries are written low byte first on any machine,
    // so 0xAABBCCDD is stored as DD CC BB AA.
    if (d->flags & MX_PIX_FMT_FLAG_PAL) {
        for (int i = 0; i < 256; i++) {
            uint32_t v;
            memcpy(&v, src_data[1] + 4 * i, 4);
            p[4 * i] = (uint8_t)v;
            p[4 * i + 1] = (uint8_t)(v >> 8);
            p[4 * i + 2] = (uint8_t)(v >> 16);
            p[4 * i + 3] = (uint8_t)(v >> 24);
        }
    }
    return size;
}

int mx_image_check_size2(unsigned int w, unsigned int h, int64_t max_pixels,
                         enum MXPixelFormat pix_fmt, int log_offset, void *log_ctx)
{
    // Lives on the stack and is valid only for the log calls made here.
    ImgUtilsLog imgutils = {&kImgUtilsClass, log_offset, log_ctx};
    int64_t stride = mx_image_get_linesize(pix_fmt, (int)w, 0);
    // When the format gives no usable row size, 8 bytes per pixel are assumed.
    if (stride <= 0)
        stride = 8 * (int64_t)w;
    stride += 1024;

    // The casts refuse 0 and values above INT_MAX. Testing stride first keeps the 64-bit product
    // from overflowing. With 8 bytes per pixel, 16000x16000 gives 129024 * 16128 = 2080899072 and
    // passes, while 17000x17000 gives 137024 * 17128 and fails.
    if ((int)w <= 0 || (int)h <= 0 || stride >= INT_MAX ||
        (uint64_t)stride * ((uint64_t)h + 128) >= INT_MAX) {
        mx_log(&imgutils, MX_LOG_ERROR, "Picture size %ux%u is invalid\n", w, h);
        return MXERROR(EINVAL);
    }
    // INT64_MAX switches this limit off, which is how mx_image_check_size calls it.
    if (max_pixels < INT64_MAX && (int64_t)w * h > max_pixels) {
        mx_log(&imgutils, MX_LOG_ERROR,
               "Picture size %ux%u exceeds specified max pixel count %lld, see the "
               "documentation if you wish to increase it\n",
               w, h, (long long)max_pixels);
        return MXERROR(EINVAL);
    }
    return 0;
}

int mx_image_check_size(unsigned int w, unsigned int h, int log_offset, void *log_ctx)
{
    return mx_image_check_size2(w, h, INT64_MAX, MX_PIX_FMT_NONE, log_offset, log_ctx);
}

int mx_image_check_sar(unsigned int w, unsigned int h, MXRational sar)
{
    if (sar.den <= 0 || sar.num < 0)
        return MXERROR(EINVAL);
    // A ratio of 0 and square pixels need no scaling, so they are accepted for any size.
    if (!sar.num || sar.num == sar.den)
        return 0;
    // Both factors are below 2^32 and 2^31, so the products fit in 64 bits.
    const int64_t scaled = sar.num < sar.den ? (int64_t)w * sar.num / sar.den
                                             : (int64_t)h * sar.den / sar.num;
    // The scaled side must keep at least one pixel: width 1 with ratio 1:2 gives 0 and is refused.
    return scaled > 0 ? 0 : MXERROR(EINVAL);
}

// Builds a small pattern of black pixels per plane and repeats it along each row. With a null
// dst_data it only tells whether the format can be filled. The checks all come before the first
// write, so an error leaves the image untouched.
int mx_image_fill_black(uint8_t *const dst_data[4], const ptrdiff_t dst_linesize[4],
                        enum MXPixelFormat pix_fmt, enum MXColorRange range, int width,
                        int height)
{
    const Desc *d = mx_pix_fmt_desc_get(pix_fmt);
    const int nb_planes = mx_pix_fmt_count_planes(pix_fmt);
    if (!d || nb_planes < 1 || nb_planes > 4 || (d->flags & MX_PIX_FMT_FLAG_HWACCEL))
        return MXERROR(EINVAL);
    const bool rgb = d->flags & MX_PIX_FMT_FLAG_RGB;
    // XYZ has no chroma and no footroom: its black is all zero, as for RGB.
    const bool zero_black = rgb || !strncmp(d->name, "xyz", 3);
    // Any range other than JPEG, including an unspecified one, counts as limited.
    const bool limited = !zero_black && range != MXCOL_RANGE_JPEG;
    // Gray formats carry alpha as their second component.
    const int alpha_comp = d->nb_components == 2 ? 1 : 3;

    if (d->flags & MX_PIX_FMT_FLAG_BITSTREAM) {
        const bool mono = pix_fmt == MX_PIX_FMT_MONOWHITE || pix_fmt == MX_PIX_FMT_MONOBLACK;
        if (nb_planes != 1 || !(rgb || mono))
            return MXERROR(EINVAL);
        const int linesize = mx_image_get_linesize(pix_fmt, width, 0);
        if (linesize <= 0)
            return MXERROR(EINVAL);
        if (!dst_data)
            return 0;
        // In monowhite a set bit is black, so its rows are filled with ones.
        const int fill = pix_fmt == MX_PIX_FMT_MONOWHITE ? 0xFF : 0;
        for (int y = 0; y < height; y++)
            memset(dst_data[0] + (ptrdiff_t)y * dst_linesize[0], fill, (size_t)linesize);
        return 0;
    }

    // One block per plane holding a whole number of pixels, repeated along each row.
    uint8_t clear_block[4][32] = {};
    int clear_size[4];
    // The widest step of a plane is also the length of its repeated block.
    mx_image_fill_max_pixsteps(clear_size, nullptr, d);
    for (int p = 0; p < 4; p++)
        if (clear_size[p] > 32)
            return MXERROR(EINVAL);

    uint8_t *const block_ptrs[4] = {clear_block[0], clear_block[1], clear_block[2],
                                    clear_block[3]};
    // Only row 0 of each block is written, so the strides do not matter.
    const int block_linesize[4] = {0, 0, 0, 0};
    for (int c = 0; c < d->nb_components; c++) {
        const MXComponentDescriptor &comp = d->comp[c];
        // uyyvyy411 has four luma values per six-byte block, whatever its step says.
        const int w = pix_fmt == MX_PIX_FMT_UYYVYY411 && c == 0 ? 4
                      : comp.step > 0                        ? clear_size[comp.plane] / comp.step
                                                             : 0;
        // Samples pass through 16-bit values, and the shifts by depth - 8 below need at least 8
        // bits. RGB may be shallower because it uses no such shift.
        if (comp.depth > 16 || (!rgb && comp.depth < 8) || w < 1)
            return MXERROR(EINVAL);
        unsigned value = 0;
        // Alpha is tested first because component 1 of a gray format is alpha, not chroma, and
        // must be opaque. For limited 10-bit video the values are 64 for luma, 512 for chroma and
        // 1023 for alpha.
        if (c == alpha_comp)
            value = (1u << comp.depth) - 1;
        else if (c == 0 && limited)
            value = 16u << (comp.depth - 8);
        else if ((c == 1 || c == 2) && !zero_black)
            value = 128u << (comp.depth - 8);
        uint16_t src[32];
        for (int i = 0; i < w; i++)
            src[i] = (uint16_t)value;
        mx_write_image_line(src, block_ptrs, block_linesize, d, 0, 0, c, w);
    }

    int linesize[4];
    for (int p = 0; p < nb_planes; p++) {
        linesize[p] = mx_image_get_linesize(pix_fmt, width, p);
        if (linesize[p] < 0)
            return MXERROR(EINVAL);
    }
    if (!dst_data)
        return 0;

    for (int p = 0; p < nb_planes; p++) {
        const int h = (p == 1 || p == 2) ? chroma_rows(height, d->log2_chroma_h) : height;
        for (int y = 0; y < h; y++)
            fill_row(dst_data[p] + (ptrdiff_t)y * dst_linesize[p], linesize[p], clear_block[p],
                     clear_size[p]);
    }
    return 0;
}

// Builds the palette implied by formats whose index bits are themselves colour bits, or by gray.
// For another format it fails in the first round, before pal is touched.
int mxpriv_set_systematic_pal2(uint32_t pal[256], enum MXPixelFormat pix_fmt)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r, g, b;
        switch (pix_fmt) {
        case MX_PIX_FMT_RGB8:
            // Three bits times 36 reach 252 and two bits times 85 reach 255. Index 227 gives r
            // 252, g 0, b 255, stored as 0xFFFC00FF.
            r = (i >> 5) * 36;
            g = ((i >> 2) & 7) * 36;
            b = (i & 3) * 85;
            break;
        case MX_PIX_FMT_BGR8:
            b = (i >> 6) * 85;
            g = ((i >> 3) & 7) * 36;
            r = (i & 7) * 36;
            break;
        case MX_PIX_FMT_RGB4_BYTE:
            r = (i >> 3) * 255;
            g = ((i >> 1) & 3) * 85;
            b = (i & 1) * 255;
            break;
        case MX_PIX_FMT_BGR4_BYTE:
            b = (i >> 3) * 255;
            g = ((i >> 1) & 3) * 85;
            r = (i & 1) * 255;
            break;
        case MX_PIX_FMT_GRAY8:
            r = g = b = i;
            break;
        default:
            return MXERROR(EINVAL);
        }
        pal[i] = b + (g << 8) + (r << 16) + (0xFFu << 24);
    }
    return 0;
}

}  // extern "C"
