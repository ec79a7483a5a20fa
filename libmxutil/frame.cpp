/*
 * Manages the life of picture and audio frames: blank setup, buffer allocation, sharing by
 * reference, deep copies, cropping and attached side data. A frame starts from frame_defaults,
 * gets planes through mx_frame_get_buffer or mx_frame_ref, and returns to the blank state in
 * mx_frame_unref, which the later failure paths also use to clean up. Plane pointers in data and
 * extended_data own nothing; ownership lies in buf, extended_buf and the other buffer references.
 * Throughout, extended_data either points at the frame's own data array or at a separate heap
 * array, and code that copies or frees a frame has to tell the two apart.
 */
#include "libmxutil/frame.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/imgutils_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace {

constexpr int kPaletteSize = 1024;
// Formats with either flag keep a palette in plane 1, so that plane is neither sized like a
// picture plane nor moved by cropping.
constexpr uint64_t kPaletteFlags = MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL;

// Overwrites every field without reading or releasing anything. It therefore works on raw memory,
// but on a frame in use it may run only after the references have been dropped or handed to
// another frame.
void frame_defaults(MXFrame *f)
{
    memset(f, 0, sizeof(*f));
    f->pts = MX_NOPTS_VALUE;
    f->pkt_pts = MX_NOPTS_VALUE;
    f->pkt_dts = MX_NOPTS_VALUE;
    f->best_effort_timestamp = MX_NOPTS_VALUE;
    f->pkt_pos = -1;
    f->pkt_size = -1;
    f->pkt_duration = 0;
    f->key_frame = 1;
    f->sample_aspect_ratio = mx_make_q(0, 1);
    // A negative format marks the frame as not described yet; mx_frame_get_buffer and
    // mx_frame_copy refuse it.
    f->format = -1;
    // Points into the frame itself, so a plain struct copy of a frame carries an address inside
    // the old one; mx_frame_move_ref repairs this.
    f->extended_data = f->data;
    f->color_primaries = MXCOL_PRI_UNSPECIFIED;
    f->color_trc = MXCOL_TRC_UNSPECIFIED;
    f->colorspace = MXCOL_SPC_UNSPECIFIED;
    f->color_range = MXCOL_RANGE_UNSPECIFIED;
    f->chroma_location = MXCHROMA_LOC_UNSPECIFIED;
    f->flags = 0;
}

// Frees one entry with its buffer reference and metadata, and leaves NULL in the slot. The payload
// goes with the buffer and is not freed by itself.
void free_side_data(MXFrameSideData **psd)
{
    MXFrameSideData *sd = *psd;
    mx_buffer_unref(&sd->buf);
    mx_dict_free(&sd->metadata);
    mx_freep(psd);
}

void wipe_side_data(MXFrame *f)
{
    for (int i = 0; i < f->nb_side_data; i++)
        free_side_data(&f->side_data[i]);
    // The count is cleared along with the array, so that no loop over side_data runs on the freed
    // table.
    f->nb_side_data = 0;
    mx_freep(&f->side_data);
}

// Rounds x up to a multiple of align (any positive align), in 64 bits.
int64_t round_up(int64_t x, int64_t align) { return (x + align - 1) / align * align; }

// Fills in missing line sizes, then allocates one buffer per plane in use. Errors found before the
// first allocation return with the description still in place; later ones unref the frame, which
// also resets its format and size.
int get_video_buffer(MXFrame *f, int align)
{
    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get((MXPixelFormat)f->format);
    if (!desc)
        return MXERROR(EINVAL);
    int ret = mx_image_check_size(f->width, f->height, 0, nullptr);
    if (ret < 0)
        return ret;
    if (align <= 0)
        align = 32;

    // A non-zero first line size means that the caller has chosen the layout, so none of the four
    // is computed or rounded here.
    if (!f->linesize[0]) {
        // The narrowest padded width whose luma rows are already aligned,
        // so that rounding the other planes keeps them consistent.
        for (int64_t w = 1; w <= align; w += w) {
            // With a width of 100, one byte per luma pixel and align 32, w runs 1, 2, 4, 8, 16, 32
            // and gives widths 100, 100, 100, 104, 112, 128. The loop stops at 128, the first luma
            // row divisible by 32; chroma at half width then gets 64.
            int64_t width = round_up(f->width, w);
            if (width > INT_MAX)
                return MXERROR(EINVAL);
            ret = mx_image_fill_linesizes(f->linesize, (MXPixelFormat)f->format, (int)width);
            if (ret < 0)
                return ret;
            if (f->linesize[0] % align == 0)
                break;
        }
        for (int i = 0; i < 4; i++) {
            if (!f->linesize[i])
                continue;
            // Covers planes whose rows are still unaligned, and an align that is no power of two,
            // where the loop above may end without a match.
            int64_t ls = round_up(f->linesize[i], align);
            if (ls > INT_MAX)
                return MXERROR(EINVAL);
            f->linesize[i] = (int)ls;
        }
    }

    // Rows are padded to a multiple of 32 in the allocation only; f->height keeps its value. A
    // height of 360 reserves 384 luma rows and, with log2_chroma_h of 1, 192 chroma rows.
    const int64_t h32 = round_up(f->height, 32);
    for (int i = 0; i < 4; i++) {
        if (!f->linesize[i])
            continue;
        // Planes 1 and 2 are the subsampled ones; the shift rounds up so that an odd row count
        // still gets its last chroma row. Planes 0 and 3 keep the full height.
        int64_t h = h32;
        if (i == 1 || i == 2)
            h = (h + (1 << desc->log2_chroma_h) - 1) >> desc->log2_chroma_h;
        // Preset line sizes come from the caller; check them like ours.
        int64_t size = (int64_t)f->linesize[i] * h + 31;
        // Planes handled earlier in the loop may already own buffers, so this exit has to unref
        // the frame instead of just returning.
        if (f->linesize[i] < 0 || size > INT_MAX) {
            mx_frame_unref(f);
            return MXERROR(EINVAL);
        }
        f->buf[i] = mx_buffer_alloc((int)size);
        if (!f->buf[i])
            goto fail;
        f->data[i] = f->buf[i]->data;
    }
    if (desc->flags & kPaletteFlags) {
        // Plane 1 may have received an ordinary buffer in the loop above if its line size was set.
        // That one is dropped and replaced by a buffer of exactly the palette size.
        mx_buffer_unref(&f->buf[1]);
        f->buf[1] = mx_buffer_alloc(kPaletteSize);
        if (!f->buf[1])
            goto fail;
        f->data[1] = f->buf[1]->data;
        // Never hand out an undefined palette: pseudo-paletted formats get
        // their fixed one, paletted formats start black until filled.
        if (!(desc->flags & MX_PIX_FMT_FLAG_PSEUDOPAL) ||
            mxpriv_set_systematic_pal2(reinterpret_cast<uint32_t *>(f->data[1]),
                                       (MXPixelFormat)f->format) < 0)
            memset(f->data[1], 0, kPaletteSize);
    }
    f->extended_data = f->data;
    return 0;

fail:
    mx_frame_unref(f);
    return MXERROR(ENOMEM);
}

// Allocates one buffer per plane, all of linesize[0] bytes. Planar audio has one plane per
// channel, packed audio a single plane with the channels interleaved.
int get_audio_buffer(MXFrame *f, int align)
{
    const int planar = mx_sample_fmt_is_planar((MXSampleFormat)f->format);
    // An explicit channel count wins; the layout is consulted only when the count is zero.
    if (!f->channels)
        f->channels = mx_get_channel_layout_nb_channels(f->channel_layout);
    const int channels = f->channels;
    if (!f->linesize[0]) {
        int ret = mx_samples_get_buffer_size(&f->linesize[0], channels, f->nb_samples,
                                             (MXSampleFormat)f->format, align);
        if (ret < 0)
            return ret;
    }
    const int planes = planar ? channels : 1;

    // With 10 planar channels, extended_data gets 10 entries and extended_buf 2: planes 0 to 7 are
    // owned by buf, planes 8 and 9 by extended_buf. Up to 8 planes need neither array.
    if (planes > MX_NUM_DATA_POINTERS) {
        f->extended_data =
            static_cast<uint8_t **>(mx_mallocz_array(planes, sizeof(*f->extended_data)));
        f->extended_buf = static_cast<MXBufferRef **>(
            mx_mallocz_array(planes - MX_NUM_DATA_POINTERS, sizeof(*f->extended_buf)));
        // One of the two arrays may exist, so both are freed. No plane buffer has been allocated
        // yet, and extended_data must point at data again before the frame is used or unref'd.
        if (!f->extended_data || !f->extended_buf) {
            mx_freep(&f->extended_data);
            mx_freep(&f->extended_buf);
            f->extended_data = f->data;
            return MXERROR(ENOMEM);
        }
        // Set before the slots are filled, so that mx_frame_unref walks all of them on failure;
        // the zeroed array makes the unfilled ones NULL.
        f->nb_extended_buf = planes - MX_NUM_DATA_POINTERS;
    } else {
        f->extended_data = f->data;
    }

    for (int i = 0; i < std::min(planes, MX_NUM_DATA_POINTERS); i++) {
        f->buf[i] = mx_buffer_alloc(f->linesize[0]);
        if (!f->buf[i])
            goto fail;
        // The first eight planes are reachable through both data and extended_data, even when the
        // latter is a separate array.
        f->extended_data[i] = f->data[i] = f->buf[i]->data;
    }
    for (int i = 0; i < planes - MX_NUM_DATA_POINTERS; i++) {
        f->extended_buf[i] = mx_buffer_alloc(f->linesize[0]);
        if (!f->extended_buf[i])
            goto fail;
        f->extended_data[i + MX_NUM_DATA_POINTERS] = f->extended_buf[i]->data;
    }
    return 0;

fail:
    mx_frame_unref(f);
    return MXERROR(ENOMEM);
}

// Appends a copy of s to dst. Without force_copy the payload is shared through a new buffer
// reference; an entry without a buffer has nothing to reference, so its bytes are copied either
// way. If only the metadata copy fails, the new entry stays in dst and the caller has to clean up.
int copy_side_data_entry(MXFrame *dst, const MXFrameSideData *s, bool force_copy)
{
    MXFrameSideData *d;
    if (force_copy || !s->buf) {
        d = mx_frame_new_side_data(dst, s->type, s->size);
        if (!d)
            return MXERROR(ENOMEM);
        if (s->size)
            memcpy(d->data, s->data, s->size);
    } else {
        MXBufferRef *ref = mx_buffer_ref(s->buf);
        if (!ref)
            return MXERROR(ENOMEM);
        d = mx_frame_new_side_data_from_buf(dst, s->type, ref);
        if (!d) {
            // The entry adopts the reference only on success, so a failed call leaves it to be
            // released here.
            mx_buffer_unref(&ref);
            return MXERROR(ENOMEM);
        }
        // Keep the entry's own view, which may be narrower than its buffer.
        d->data = s->data;
        d->size = s->size;
    }
    return mx_dict_copy(&d->metadata, s->metadata, 0) < 0 ? MXERROR(ENOMEM) : 0;
}

// Drops *dst and makes it a new reference on src (NULL stays NULL).
int replace_ref(MXBufferRef **dst, MXBufferRef *src)
{
    // The old reference goes first, so after a failure *dst is NULL and not the previous buffer.
    mx_buffer_unref(dst);
    if (!src)
        return 0;
    *dst = mx_buffer_ref(src);
    return *dst ? 0 : MXERROR(ENOMEM);
}

// Copies what describes the content, but not format, dimensions, sample count, channels or layout.
// Callers that build a new frame set those beforehand, and the pan-scan test below depends on the
// size being there. force_copy affects side data only: the QP table, opaque_ref and private_ref
// are shared by reference in both modes.
int frame_copy_props(MXFrame *dst, const MXFrame *src, bool force_copy)
{
    dst->key_frame = src->key_frame;
    dst->pict_type = src->pict_type;
    dst->sample_aspect_ratio = src->sample_aspect_ratio;
    dst->crop_top = src->crop_top;
    dst->crop_bottom = src->crop_bottom;
    dst->crop_left = src->crop_left;
    dst->crop_right = src->crop_right;
    dst->pts = src->pts;
    dst->repeat_pict = src->repeat_pict;
    dst->interlaced_frame = src->interlaced_frame;
    dst->top_field_first = src->top_field_first;
    dst->palette_has_changed = src->palette_has_changed;
    dst->sample_rate = src->sample_rate;
    dst->opaque = src->opaque;
    dst->pkt_pts = src->pkt_pts;
    dst->pkt_dts = src->pkt_dts;
    dst->pkt_pos = src->pkt_pos;
    dst->pkt_size = src->pkt_size;
    dst->pkt_duration = src->pkt_duration;
    dst->reordered_opaque = src->reordered_opaque;
    dst->quality = src->quality;
    dst->best_effort_timestamp = src->best_effort_timestamp;
    dst->coded_picture_number = src->coded_picture_number;
    dst->display_picture_number = src->display_picture_number;
    dst->flags = src->flags;
    dst->decode_error_flags = src->decode_error_flags;
    dst->color_primaries = src->color_primaries;
    dst->color_trc = src->color_trc;
    dst->colorspace = src->colorspace;
    dst->color_range = src->color_range;
    dst->chroma_location = src->chroma_location;

    if (mx_dict_copy(&dst->metadata, src->metadata, 0) < 0)
        return MXERROR(ENOMEM);
    memcpy(dst->error, src->error, sizeof(dst->error));

    for (int i = 0; i < src->nb_side_data; i++) {
        const MXFrameSideData *s = src->side_data[i];
        // A pan-scan rectangle is meaningless for a picture of another size.
        if (s->type == MX_FRAME_DATA_PANSCAN &&
            (src->width != dst->width || src->height != dst->height))
            continue;
        if (copy_side_data_entry(dst, s, force_copy) < 0) {
            // Entries are appended to those dst already had, and a failure drops the whole list,
            // earlier ones included.
            wipe_side_data(dst);
            return MXERROR(ENOMEM);
        }
    }

    mx_buffer_unref(&dst->qp_table_buf);
    // Cleared before the new reference is taken, because qscale_table points into the buffer just
    // released. If taking the reference fails, dst has no table rather than a stale pointer.
    dst->qscale_table = nullptr;
    dst->qstride = 0;
    dst->qscale_type = 0;
    if (src->qp_table_buf) {
        dst->qp_table_buf = mx_buffer_ref(src->qp_table_buf);
        if (!dst->qp_table_buf)
            return MXERROR(ENOMEM);
        // The raw pointer can be copied as it is, since both frames now hold a reference on the
        // buffer it points into.
        dst->qscale_table = src->qscale_table;
        dst->qstride = src->qstride;
        dst->qscale_type = src->qscale_type;
    }

    if (replace_ref(&dst->opaque_ref, src->opaque_ref) < 0 ||
        replace_ref(&dst->private_ref, src->private_ref) < 0)
        return MXERROR(ENOMEM);
    return 0;
}

// Copies the area given by the size of src; a larger dst keeps its remaining pixels. Line sizes
// may differ between the two frames, as each side passes its own.
int frame_copy_video(MXFrame *dst, const MXFrame *src)
{
    if (dst->width < src->width || dst->height < src->height)
        return MXERROR(EINVAL);
    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get((MXPixelFormat)dst->format);
    int planes = mx_pix_fmt_count_planes((MXPixelFormat)dst->format);
    if (planes < 0 || !desc)
        return MXERROR(EINVAL);
    // The palette of paletted formats is copied too.
    if (desc->flags & MX_PIX_FMT_FLAG_PAL)
        planes = std::max(planes, 2);
    // Every needed plane is checked before anything is written, so a missing one leaves dst
    // untouched.
    for (int i = 0; i < planes; i++)
        if (!dst->data[i] || !src->data[i])
            return MXERROR(EINVAL);
    mx_image_copy(dst->data, dst->linesize, src->data, src->linesize,
                  (MXPixelFormat)dst->format, src->width, src->height);
    return 0;
}

// Works through extended_data, which covers both the case of up to eight planes and the larger
// one. Sample count, channels and layout must match exactly; nothing is truncated or remixed.
int frame_copy_audio(MXFrame *dst, const MXFrame *src)
{
    const int planar = mx_sample_fmt_is_planar((MXSampleFormat)dst->format);
    const int channels = dst->channels;
    const int planes = planar ? channels : 1;
    if (dst->nb_samples != src->nb_samples || dst->channels != src->channels ||
        dst->channel_layout != src->channel_layout)
        return MXERROR(EINVAL);
    // More than 8 planes live only in a separate extended_data array.
    if (planes > MX_NUM_DATA_POINTERS &&
        (dst->extended_data == dst->data || src->extended_data == src->data))
        return MXERROR(EINVAL);
    for (int i = 0; i < planes; i++)
        if (!dst->extended_data[i] || !src->extended_data[i])
            return MXERROR(EINVAL);
    mx_samples_copy(dst->extended_data, src->extended_data, 0, 0, dst->nb_samples, channels,
                    (MXSampleFormat)dst->format);
    return 0;
}

// Byte offset of the crop origin in each plane.
void calc_cropping_offsets(int64_t offsets[4], const MXFrame *f, const MXPixFmtDescriptor *desc)
{
    // Zero is the fallback for planes that the loop below skips or never reaches.
    for (int i = 0; i < 4; i++)
        offsets[i] = 0;
    for (int i = 0; i < 4 && f->data[i]; i++) {
        const int shift_x = (i == 1 || i == 2) ? desc->log2_chroma_w : 0;
        const int shift_y = (i == 1 || i == 2) ? desc->log2_chroma_h : 0;
        // The palette is a table and not picture rows, so its pointer must not move.
        if ((desc->flags & kPaletteFlags) && i == 1)
            break;
        const MXComponentDescriptor *comp = nullptr;
        // The first component stored in the plane supplies the byte step from one pixel to the
        // next.
        for (int j = 0; j < desc->nb_components; j++) {
            if (desc->comp[j].plane == i) {
                comp = &desc->comp[j];
                break;
            }
        }
        if (!comp)
            break;
        // With crop_top 10, crop_left 20, line sizes 640 and 320, a step of 1 and chroma halved
        // both ways, luma moves by 10 * 640 + 20 = 6420 bytes and chroma by 5 * 320 + 10 = 1610.
        offsets[i] = (int64_t)(f->crop_top >> shift_y) * f->linesize[i] +
                     (int64_t)(f->crop_left >> shift_x) * comp->step;
    }
}

// The number of trailing zero bits is the power of two that v is aligned to: 20 gives 2, 32 gives
// 5. Zero is a multiple of everything and gives INT_MAX, so it never lowers a minimum; the builtin
// itself is undefined for zero.
int trailing_zeros(uint64_t v) { return v ? __builtin_ctzll(v) : INT_MAX; }

// Indexed by the numeric value of MXFrameSideDataType, so the order must follow the enum. The
// nullptr slot is MX_FRAME_DATA_SPHERICAL, for which the lookup returns NULL.
constexpr const char *kSideDataNames[] = {
    "MXPanScan",
    "ATSC A53 Part 4 Closed Captions",
    "Stereoscopic 3d metadata",
    "MXMatrixEncoding",
    "Metadata relevant to a downmix procedure",
    "MXReplayGain",
    "3x3 displaymatrix",
    "Active format description",
    "Motion vectors",
    "Skip samples",
    "Audio service type",
    "Mastering display metadata",
    "GOP timecode",
    nullptr,
    "Content light level metadata",
    "ICC profile",
    "QP table properties",
    "QP table data",
};

}  // namespace

extern "C" {

MXFrame *mx_frame_alloc(void)
{
    // Uninitialised memory is enough here because frame_defaults writes the whole struct. Planes
    // are not allocated.
    MXFrame *f = static_cast<MXFrame *>(mx_malloc(sizeof(MXFrame)));
    if (f)
        frame_defaults(f);
    return f;
}

void mx_frame_free(MXFrame **frame)
{
    if (!frame || !*frame)
        return;
    mx_frame_unref(*frame);
    mx_freep(frame);
}

// Drops this frame's references only; planes shared with another frame live on through that
// frame's own. Plane pointers without a buffer behind them are simply forgotten.
void mx_frame_unref(MXFrame *f)
{
    if (!f)
        return;
    wipe_side_data(f);
    for (int i = 0; i < MX_NUM_DATA_POINTERS; i++)
        mx_buffer_unref(&f->buf[i]);
    // The references have to be released before the array that holds them is freed.
    for (int i = 0; i < f->nb_extended_buf; i++)
        mx_buffer_unref(&f->extended_buf[i]);
    mx_freep(&f->extended_buf);
    mx_dict_free(&f->metadata);
    mx_buffer_unref(&f->qp_table_buf);
    mx_buffer_unref(&f->hw_frames_ctx);
    mx_buffer_unref(&f->opaque_ref);
    mx_buffer_unref(&f->private_ref);
    // Only a separate array is heap memory; otherwise extended_data points inside the frame and
    // must not be freed.
    if (f->extended_data != f->data)
        mx_freep(&f->extended_data);
    frame_defaults(f);
}

// Transfers ownership by copying the struct, so reference counts do not change. Whatever dst held
// is overwritten without being released, which is why it has to be blank.
void mx_frame_move_ref(MXFrame *dst, MXFrame *src)
{
    *dst = *src;
    // The copied pointer still refers to the array inside src and has to be turned to the one in
    // dst.
    if (src->extended_data == src->data)
        dst->extended_data = dst->data;
    // Resets src without an unref, since its references now belong to dst and must not be released
    // twice.
    frame_defaults(src);
}

int mx_frame_ref(MXFrame *dst, const MXFrame *src)
{
    // Set before frame_copy_props, which compares the sizes to decide on pan-scan data, and before
    // mx_frame_get_buffer, which needs the description.
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->channels = src->channels;
    dst->channel_layout = src->channel_layout;
    dst->nb_samples = src->nb_samples;

    int ret = frame_copy_props(dst, src, false);
    if (ret < 0)
        goto fail;

    if (!src->buf[0]) {
        // Not reference-counted: the data belongs to someone else, so copy it.
        ret = mx_frame_get_buffer(dst, 32);
        if (ret < 0)
            goto fail;
        ret = mx_frame_copy(dst, src);
        if (ret < 0)
            goto fail;
        return 0;
    }

    // Preset for the allocation failures below, which all jump to fail without setting a code.
    ret = MXERROR(ENOMEM);
    for (int i = 0; i < MX_NUM_DATA_POINTERS; i++) {
        if (!src->buf[i])
            continue;
        dst->buf[i] = mx_buffer_ref(src->buf[i]);
        if (!dst->buf[i])
            goto fail;
    }
    if (src->extended_buf) {
        dst->extended_buf = static_cast<MXBufferRef **>(
            mx_mallocz_array(src->nb_extended_buf, sizeof(*dst->extended_buf)));
        if (!dst->extended_buf)
            goto fail;
        // Set before the loop so that the cleanup at fail releases the references already taken;
        // the remaining slots are NULL.
        dst->nb_extended_buf = src->nb_extended_buf;
        for (int i = 0; i < src->nb_extended_buf; i++) {
            dst->extended_buf[i] = mx_buffer_ref(src->extended_buf[i]);
            if (!dst->extended_buf[i])
                goto fail;
        }
    }
    if (src->hw_frames_ctx) {
        dst->hw_frames_ctx = mx_buffer_ref(src->hw_frames_ctx);
        if (!dst->hw_frames_ctx)
            goto fail;
    }
    // The pointer array belongs to one frame, so dst gets its own copy, while the planes it points
    // to stay shared. Its length is the channel count, so a zero count cannot be handled.
    if (src->extended_data != src->data) {
        const int ch = src->channels;
        if (!ch) {
            ret = MXERROR(EINVAL);
            goto fail;
        }
        dst->extended_data =
            static_cast<uint8_t **>(mx_malloc_array(ch, sizeof(*dst->extended_data)));
        if (!dst->extended_data) {
            // Back to the state that mx_frame_unref recognises as having no separate array.
            dst->extended_data = dst->data;
            goto fail;
        }
        memcpy(dst->extended_data, src->extended_data, sizeof(*src->extended_data) * ch);
    } else {
        dst->extended_data = dst->data;
    }
    // Copying the addresses is enough, because the references taken above keep the memory behind
    // them alive.
    memcpy(dst->data, src->data, sizeof(src->data));
    memcpy(dst->linesize, src->linesize, sizeof(src->linesize));
    return 0;

fail:
    mx_frame_unref(dst);
    return ret;
}

MXFrame *mx_frame_clone(const MXFrame *src)
{
    MXFrame *f = mx_frame_alloc();
    if (!f)
        return nullptr;
    // On failure mx_frame_free also sets f to NULL, so the return below yields NULL.
    if (mx_frame_ref(f, src) < 0)
        mx_frame_free(&f);
    return f;
}

int mx_frame_get_buffer(MXFrame *frame, int align)
{
    if (frame->format < 0)
        return MXERROR(EINVAL);
    // Allocating over existing buffers would lose their references, so the caller has to unref the
    // frame first.
    if (frame->buf[0] || frame->extended_buf) {
        mx_log(nullptr, MX_LOG_ERROR, "mx_frame_get_buffer: the frame already has buffers\n");
        return MXERROR(EINVAL);
    }
    // The filled-in fields decide how format is read: with both dimensions positive it is a pixel
    // format, otherwise a sample format. A frame with both sets of fields counts as video.
    if (frame->width > 0 && frame->height > 0)
        return get_video_buffer(frame, align);
    if (frame->nb_samples > 0 && (frame->channel_layout || frame->channels > 0))
        return get_audio_buffer(frame, align);
    return MXERROR(EINVAL);
}

int mx_frame_is_writable(MXFrame *frame)
{
    if (!frame->buf[0])
        return 0;
    int ret = 1;
    // The results are combined with AND, so one plane buffer that is not writable makes the whole
    // frame not writable.
    for (int i = 0; i < MX_NUM_DATA_POINTERS; i++)
        if (frame->buf[i])
            ret &= mx_buffer_is_writable(frame->buf[i]);
    for (int i = 0; i < frame->nb_extended_buf; i++)
        ret &= mx_buffer_is_writable(frame->extended_buf[i]);
    return ret;
}

// Builds a complete private copy in tmp and replaces the frame only after every step has
// succeeded. Plane pointers and line sizes may change, so values read from the frame before the
// call must be fetched again.
int mx_frame_make_writable(MXFrame *frame)
{
    if (!frame->buf[0])
        return MXERROR(EINVAL);
    if (mx_frame_is_writable(frame))
        return 0;

    // Lives on the stack and holds no valid data until frame_defaults runs; without that, the
    // unref on failure would follow garbage pointers.
    MXFrame tmp;
    frame_defaults(&tmp);
    tmp.format = frame->format;
    tmp.width = frame->width;
    tmp.height = frame->height;
    tmp.channels = frame->channels;
    tmp.channel_layout = frame->channel_layout;
    tmp.nb_samples = frame->nb_samples;
    int ret = mx_frame_get_buffer(&tmp, 32);
    if (ret >= 0)
        ret = mx_frame_copy(&tmp, frame);
    // force_copy is set, so the side data becomes private along with the planes.
    if (ret >= 0)
        ret = frame_copy_props(&tmp, frame, true);
    if (ret < 0) {
        mx_frame_unref(&tmp);
        return ret;
    }
    // The order matters: mx_frame_move_ref overwrites its target without releasing it, so the old
    // references must go first. The move also redirects extended_data, which would otherwise keep
    // pointing into tmp after the return.
    mx_frame_unref(frame);
    mx_frame_move_ref(frame, &tmp);
    return 0;
}

int mx_frame_copy_props(MXFrame *dst, const MXFrame *src)
{
    return frame_copy_props(dst, src, true);
}

int mx_frame_copy(MXFrame *dst, const MXFrame *src)
{
    // Equal format numbers are required but do not tell video from audio; the fields of dst choose
    // the branch.
    if (dst->format != src->format || dst->format < 0)
        return MXERROR(EINVAL);
    if (dst->width > 0 && dst->height > 0)
        return frame_copy_video(dst, src);
    if (dst->nb_samples > 0 && dst->channels > 0)
        return frame_copy_audio(dst, src);
    return MXERROR(EINVAL);
}

// Finds the buffer by address and not by index, since one buffer may hold several planes. A plane
// pointer moved by cropping still matches as long as it lies inside its buffer. The result is
// borrowed: no new reference is taken.
MXBufferRef *mx_frame_get_plane_buffer(MXFrame *frame, int plane)
{
    int planes;
    if (frame->nb_samples) {
        const int channels = frame->channels;
        if (!channels)
            return nullptr;
        planes = mx_sample_fmt_is_planar((MXSampleFormat)frame->format) ? channels : 1;
    } else {
        planes = 4;
    }
    // The middle test stops a plane index of 8 or more from reading past the eight entries of data
    // when there is no separate array.
    if (plane < 0 || plane >= planes ||
        (plane >= MX_NUM_DATA_POINTERS && frame->extended_data == frame->data) ||
        !frame->extended_data[plane])
        return nullptr;
    const uint8_t *data = frame->extended_data[plane];

    auto contains = [data](const MXBufferRef *b) {
        return data >= b->data && data < b->data + b->size;
    };
    for (int i = 0; i < MX_NUM_DATA_POINTERS && frame->buf[i]; i++)
        if (contains(frame->buf[i]))
            return frame->buf[i];
    for (int i = 0; i < frame->nb_extended_buf; i++)
        if (contains(frame->extended_buf[i]))
            return frame->extended_buf[i];
    return nullptr;
}

MXFrameSideData *mx_frame_new_side_data_from_buf(MXFrame *frame, enum MXFrameSideDataType type,
                                                 MXBufferRef *buf)
{
    if (!buf)
        return nullptr;
    MXFrameSideData **tab = static_cast<MXFrameSideData **>(
        mx_realloc_array(frame->side_data, frame->nb_side_data + 1, sizeof(*tab)));
    if (!tab)
        return nullptr;
    // Stored at once because the array may have moved. If the entry allocation below fails, the
    // count is unchanged and the larger table merely has a spare slot.
    frame->side_data = tab;
    MXFrameSideData *sd = static_cast<MXFrameSideData *>(mx_mallocz(sizeof(*sd)));
    if (!sd)
        return nullptr;
    // From here on the entry owns buf; before this point every failure leaves it with the caller.
    sd->buf = buf;
    sd->data = buf->data;
    sd->size = buf->size;
    sd->type = type;
    tab[frame->nb_side_data++] = sd;
    return sd;
}

MXFrameSideData *mx_frame_new_side_data(MXFrame *frame, enum MXFrameSideDataType type, int size)
{
    MXBufferRef *buf = mx_buffer_alloc(size);
    // A failed allocation needs no test of its own, since a NULL buf makes this call return NULL.
    MXFrameSideData *sd = mx_frame_new_side_data_from_buf(frame, type, buf);
    if (!sd)
        mx_buffer_unref(&buf);
    return sd;
}

MXFrameSideData *mx_frame_get_side_data(const MXFrame *frame, enum MXFrameSideDataType type)
{
    for (int i = 0; i < frame->nb_side_data; i++)
        if (frame->side_data[i]->type == type)
            return frame->side_data[i];
    return nullptr;
}

void mx_frame_remove_side_data(MXFrame *frame, enum MXFrameSideDataType type)
{
    // Backwards, so that the last entry moved into a freed slot has already
    // been looked at and no entry of the type is skipped.
    for (int i = frame->nb_side_data - 1; i >= 0; i--) {
        if (frame->side_data[i]->type != type)
            continue;
        free_side_data(&frame->side_data[i]);
        // The last entry fills the hole, so the order of the others is not kept. Removing P from
        // P, Q, P, R first gives P, Q, R and then R, Q. When the freed entry is the last one, its
        // slot just receives its own NULL.
        frame->side_data[i] = frame->side_data[--frame->nb_side_data];
    }
}

const char *mx_frame_side_data_name(enum MXFrameSideDataType type)
{
    constexpr int n = sizeof(kSideDataNames) / sizeof(kSideDataNames[0]);
    // The range is tested before indexing, so an unknown type gives NULL.
    return (int)type >= 0 && (int)type < n ? kSideDataNames[type] : nullptr;
}

int mx_frame_apply_cropping(MXFrame *frame, int flags)
{
    if (!(frame->width > 0 && frame->height > 0))
        return MXERROR(EINVAL);
    // Compared in 64 bits so that huge size_t crops cannot wrap.
    const uint64_t cl = frame->crop_left, cr = frame->crop_right;
    const uint64_t ct = frame->crop_top, cb = frame->crop_bottom;
    // Bounding each sum by INT_MAX first keeps the additions from wrapping. At least one pixel
    // must remain: for width 640, 600 + 39 is accepted and 600 + 40 is not.
    if (cr > INT_MAX || cl >= INT_MAX - cr || cb > INT_MAX || ct >= INT_MAX - cb ||
        cl + cr >= (uint64_t)frame->width || ct + cb >= (uint64_t)frame->height)
        return MXERROR(ERANGE);

    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get((MXPixelFormat)frame->format);
    if (!desc)
        return MXERROR_BUG;

    // Pixels of these formats cannot be addressed by moving a plane pointer, so only the size
    // shrinks. crop_left and crop_top stay set in the frame for its user.
    if (desc->flags & (MX_PIX_FMT_FLAG_BITSTREAM | MX_PIX_FMT_FLAG_HWACCEL)) {
        frame->width -= (int)frame->crop_right;
        frame->height -= (int)frame->crop_bottom;
        frame->crop_right = 0;
        frame->crop_bottom = 0;
        return 0;
    }

    int64_t offsets[4];
    calc_cropping_offsets(offsets, frame, desc);

    if (!(flags & MX_FRAME_CROP_UNALIGNED)) {
        const int crop_align = trailing_zeros(frame->crop_left);
        // The smallest alignment among the planes decides. Planes with a zero offset report
        // INT_MAX and do not count.
        int min_align = INT_MAX;
        for (int i = 0; i < 4 && frame->data[i]; i++)
            min_align = std::min(min_align, trailing_zeros((uint64_t)offsets[i]));
        // Plane offsets scale with crop_left by a power of two (the component
        // step and the chroma shift); lowering crop_left by the bits that
        // separate them from 32-byte alignment realigns every plane. When
        // crop_left is 0 the offsets come from rows alone, which keep the
        // alignment of the line sizes.
        if (min_align < 5 && crop_align != INT_MAX) {
            // Take crop_left 100 with a step of 1, chroma halved and no top crop: the offsets are
            // 100 and 50, so crop_align is 2, min_align is 1 and bits is 6. Clearing six bits
            // leaves 64, and the offsets become 64 and 32, both multiples of 32.
            const int bits = 5 + crop_align - min_align;
            // Shifting a 64-bit value by 64 or more is undefined, hence the separate case.
            if (bits >= 64)
                frame->crop_left = 0;
            else
                frame->crop_left &= ~((uint64_t(1) << bits) - 1);
            calc_cropping_offsets(offsets, frame, desc);
        }
    }

    // Only the pointers move. The buffers are untouched, so releasing them works as before.
    for (int i = 0; i < 4 && frame->data[i]; i++)
        frame->data[i] += offsets[i];
    // Uses the crop_left possibly lowered above, so the picture can be wider than requested: with
    // 100 lowered to 64, a width of 640 becomes 576 and not 540.
    frame->width -= (int)(frame->crop_left + frame->crop_right);
    frame->height -= (int)(frame->crop_top + frame->crop_bottom);
    // Zeroed crops keep a second call from cropping the picture again.
    frame->crop_left = 0;
    frame->crop_right = 0;
    frame->crop_top = 0;
    frame->crop_bottom = 0;
    return 0;
}

// buf belongs to the frame from the first lines on, even when the mirroring below fails, so the
// caller must not release it after an error. The side data may then be incomplete, while the table
// in the frame's own fields is set.
int mx_frame_set_qp_table(MXFrame *f, MXBufferRef *buf, int stride, int qp_type)
{
    mx_buffer_unref(&f->qp_table_buf);
    f->qp_table_buf = buf;
    f->qscale_table = buf ? reinterpret_cast<int8_t *>(buf->data) : nullptr;
    f->qstride = buf ? stride : 0;
    f->qscale_type = buf ? qp_type : 0;

    // Old mirror entries go first, otherwise a lookup by type would find the outdated ones before
    // the new.
    mx_frame_remove_side_data(f, MX_FRAME_DATA_QP_TABLE_PROPERTIES);
    mx_frame_remove_side_data(f, MX_FRAME_DATA_QP_TABLE_DATA);
    if (!buf)
        return 0;

    // A side-data entry owns its buffer, so it needs a reference besides the one in qp_table_buf.
    MXBufferRef *ref = mx_buffer_ref(buf);
    if (!ref)
        return MXERROR(ENOMEM);
    if (!mx_frame_new_side_data_from_buf(f, MX_FRAME_DATA_QP_TABLE_DATA, ref)) {
        mx_buffer_unref(&ref);
        return MXERROR(ENOMEM);
    }
    MXFrameSideData *props = mx_frame_new_side_data(f, MX_FRAME_DATA_QP_TABLE_PROPERTIES, 8);
    if (!props)
        return MXERROR(ENOMEM);
    // The eight bytes are two 32-bit integers, stride first and type second; mx_frame_get_qp_table
    // reads them back in that order.
    const int32_t vals[2] = {stride, qp_type};
    memcpy(props->data, vals, sizeof(vals));
    return 0;
}

// Prefers the frame's own table and falls back to the side data, which serves frames that carry
// only the mirrored entries. The returned pointer is borrowed from the frame, and both output
// pointers must be valid.
int8_t *mx_frame_get_qp_table(MXFrame *f, int *stride, int *qp_type)
{
    *stride = 0;
    *qp_type = 0;
    if (f->qp_table_buf) {
        *stride = f->qstride;
        *qp_type = f->qscale_type;
        return reinterpret_cast<int8_t *>(f->qp_table_buf->data);
    }
    const MXFrameSideData *props = mx_frame_get_side_data(f, MX_FRAME_DATA_QP_TABLE_PROPERTIES);
    const MXFrameSideData *data = mx_frame_get_side_data(f, MX_FRAME_DATA_QP_TABLE_DATA);
    // Both entries are needed, and the properties must hold two full integers; otherwise the
    // outputs keep the zeros set above.
    if (!props || !data || props->size < 8)
        return nullptr;
    int32_t vals[2];
    memcpy(vals, props->data, sizeof(vals));
    *stride = vals[0];
    *qp_type = vals[1];
    return reinterpret_cast<int8_t *>(data->data);
}

const char *mx_get_colorspace_name(enum MXColorSpace val)
{
    static constexpr const char *kNames[] = {"GBR",     "bt709",     "",          "",    "fcc",
                                             "bt470bg", "smpte170m", "smpte240m", "YCgCo"};
    // The bounds are tested first, so kNames is indexed only with a valid position.
    if ((int)val < 0 || (int)val >= (int)(sizeof(kNames) / sizeof(kNames[0])) || !*kNames[val])
        return nullptr;
    return kNames[val];
}

int64_t mx_frame_get_best_effort_timestamp(const MXFrame *f) { return f->best_effort_timestamp; }
void mx_frame_set_best_effort_timestamp(MXFrame *f, int64_t v) { f->best_effort_timestamp = v; }
int64_t mx_frame_get_pkt_duration(const MXFrame *f) { return f->pkt_duration; }
void mx_frame_set_pkt_duration(MXFrame *f, int64_t v) { f->pkt_duration = v; }
int64_t mx_frame_get_pkt_pos(const MXFrame *f) { return f->pkt_pos; }
void mx_frame_set_pkt_pos(MXFrame *f, int64_t v) { f->pkt_pos = v; }
uint64_t mx_frame_get_channel_layout(const MXFrame *f) { return f->channel_layout; }
void mx_frame_set_channel_layout(MXFrame *f, uint64_t v) { f->channel_layout = v; }
int mx_frame_get_channels(const MXFrame *f) { return f->channels; }
// Changes the number only: neither the layout nor the planes already allocated follow. Code that
// walks planar audio takes its plane count from here.
void mx_frame_set_channels(MXFrame *f, int v) { f->channels = v; }
int mx_frame_get_sample_rate(const MXFrame *f) { return f->sample_rate; }
void mx_frame_set_sample_rate(MXFrame *f, int v) { f->sample_rate = v; }
MXDictionary *mx_frame_get_metadata(const MXFrame *f) { return f->metadata; }
// Replaces the pointer without freeing the old dictionary. The new one belongs to the frame, and
// mx_frame_unref frees it.
void mx_frame_set_metadata(MXFrame *f, MXDictionary *v) { f->metadata = v; }
int mx_frame_get_decode_error_flags(const MXFrame *f) { return f->decode_error_flags; }
void mx_frame_set_decode_error_flags(MXFrame *f, int v) { f->decode_error_flags = v; }
int mx_frame_get_pkt_size(const MXFrame *f) { return f->pkt_size; }
void mx_frame_set_pkt_size(MXFrame *f, int v) { f->pkt_size = v; }
enum MXColorSpace mx_frame_get_colorspace(const MXFrame *f) { return f->colorspace; }
void mx_frame_set_colorspace(MXFrame *f, enum MXColorSpace v) { f->colorspace = v; }
enum MXColorRange mx_frame_get_color_range(const MXFrame *f) { return f->color_range; }
void mx_frame_set_color_range(MXFrame *f, enum MXColorRange v) { f->color_range = v; }

}  // extern "C"
