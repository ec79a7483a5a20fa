// MXCodecParameters and the copies between parameters and contexts.
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_par.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// Brings an object back to its unset state; alloc, free, copy and from_context all go through it.
// par must be zeroed or already valid, because its extradata pointer is handed to the allocator.
void reset(MXCodecParameters *par)
{
    // Must come before the memset, which would wipe the only pointer to the owned buffer and leak
    // it.
    mx_freep(&par->extradata);
    memset(par, 0, sizeof(*par));
    par->codec_type = MXMEDIA_TYPE_UNKNOWN;
    par->codec_id = MX_CODEC_ID_NONE;
    // Zero cannot mean unset here: it is a real sample format, u8 in the table of
    // mx_get_pcm_codec.
    par->format = -1;
    par->field_order = MX_FIELD_UNKNOWN;
    par->color_range = MXCOL_RANGE_UNSPECIFIED;
    par->color_primaries = MXCOL_PRI_UNSPECIFIED;
    par->color_trc = MXCOL_TRC_UNSPECIFIED;
    par->color_space = MXCOL_SPC_UNSPECIFIED;
    par->chroma_location = MXCHROMA_LOC_UNSPECIFIED;
    // The memset alone would leave 0/0; the denominator has to be 1.
    par->sample_aspect_ratio = mx_make_q(0, 1);
    par->profile = MX_PROFILE_UNKNOWN;
    par->level = MX_LEVEL_UNKNOWN;
}

// A copy of size bytes followed by MX_INPUT_BUFFER_PADDING_SIZE zero bytes.
uint8_t *padded_copy(const uint8_t *src, int size)
{
    // The allocation is zeroed, so copying only size bytes leaves the padding at zero. size is
    // widened before the addition, so a value near INT_MAX cannot overflow int.
    auto *p = static_cast<uint8_t *>(mx_mallocz((size_t)size + MX_INPUT_BUFFER_PADDING_SIZE));
    if (p)
        memcpy(p, src, (size_t)size);
    return p;
}

}  // namespace

extern "C" {

MXCodecParameters *mxcodec_parameters_alloc(void)
{
    // The memory has to be zeroed because reset frees par->extradata, which must be null at this
    // point.
    auto *par = static_cast<MXCodecParameters *>(mx_mallocz(sizeof(MXCodecParameters)));
    if (par)
        reset(par);
    return par;
}

void mxcodec_parameters_free(MXCodecParameters **ppar)
{
    if (!ppar || !*ppar)
        return;
    // Called here for its release of the extradata. mx_freep then clears the caller's pointer, so
    // a second call stops at the check above.
    reset(*ppar);
    mx_freep(ppar);
}

// dst must be initialised and must not be src, since it is reset before src is read.
int mxcodec_parameters_copy(MXCodecParameters *dst, const MXCodecParameters *src)
{
    reset(dst);
    memcpy(dst, src, sizeof(*dst));
    // After the memcpy both structs point at src's buffer. Dropping the pointer at once means a
    // failed padded_copy leaves dst empty, not with a second owner that would free the buffer
    // again.
    dst->extradata = nullptr;
    dst->extradata_size = 0;
    if (src->extradata && src->extradata_size > 0) {
        if (!(dst->extradata = padded_copy(src->extradata, src->extradata_size)))
            return MXERROR(ENOMEM);
        dst->extradata_size = src->extradata_size;
    }
    return 0;
}

int mxcodec_parameters_from_context(MXCodecParameters *par, const MXCodecContext *ctx)
{
    reset(par);
    par->codec_type = ctx->codec_type;
    par->codec_id = ctx->codec_id;
    par->codec_tag = ctx->codec_tag;
    par->bit_rate = ctx->bit_rate;
    par->bits_per_coded_sample = ctx->bits_per_coded_sample;
    par->bits_per_raw_sample = ctx->bits_per_raw_sample;
    par->profile = ctx->profile;
    par->level = ctx->level;

    // format holds a pixel format or a sample format depending on codec_type. Fields of the other
    // media types keep their reset values.
    switch (par->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        par->format = ctx->pix_fmt;
        par->width = ctx->width;
        par->height = ctx->height;
        par->field_order = ctx->field_order;
        par->color_range = ctx->color_range;
        par->color_primaries = ctx->color_primaries;
        par->color_trc = ctx->color_trc;
        par->color_space = ctx->colorspace;
        par->chroma_location = ctx->chroma_sample_location;
        par->sample_aspect_ratio = ctx->sample_aspect_ratio;
        par->video_delay = ctx->has_b_frames;
        break;
    case MXMEDIA_TYPE_AUDIO:
        par->format = ctx->sample_fmt;
        par->channel_layout = ctx->channel_layout;
        par->channels = ctx->channels;
        par->sample_rate = ctx->sample_rate;
        par->block_align = ctx->block_align;
        par->frame_size = ctx->frame_size;
        par->initial_padding = ctx->initial_padding;
        par->trailing_padding = ctx->trailing_padding;
        par->seek_preroll = ctx->seek_preroll;
        break;
    case MXMEDIA_TYPE_SUBTITLE:
        par->width = ctx->width;
        par->height = ctx->height;
        break;
    default:
        break;
    }

    if (ctx->extradata && ctx->extradata_size > 0) {
        if (!(par->extradata = padded_copy(ctx->extradata, ctx->extradata_size)))
            return MXERROR(ENOMEM);
        par->extradata_size = ctx->extradata_size;
    }
    return 0;
}

// Nothing is reset first: ctx keeps the fields that the branch for par's codec_type does not
// assign.
int mxcodec_parameters_to_context(MXCodecContext *ctx, const MXCodecParameters *par)
{
    ctx->codec_type = par->codec_type;
    ctx->codec_id = par->codec_id;
    ctx->codec_tag = par->codec_tag;
    ctx->bit_rate = par->bit_rate;
    ctx->bits_per_coded_sample = par->bits_per_coded_sample;
    ctx->bits_per_raw_sample = par->bits_per_raw_sample;
    ctx->profile = par->profile;
    ctx->level = par->level;

    switch (par->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        ctx->pix_fmt = static_cast<MXPixelFormat>(par->format);
        ctx->width = par->width;
        ctx->height = par->height;
        ctx->field_order = par->field_order;
        ctx->color_range = par->color_range;
        ctx->color_primaries = par->color_primaries;
        ctx->color_trc = par->color_trc;
        ctx->colorspace = par->color_space;
        ctx->chroma_sample_location = par->chroma_location;
        ctx->sample_aspect_ratio = par->sample_aspect_ratio;
        ctx->has_b_frames = par->video_delay;
        break;
    case MXMEDIA_TYPE_AUDIO:
        ctx->sample_fmt = static_cast<MXSampleFormat>(par->format);
        ctx->channel_layout = par->channel_layout;
        ctx->channels = par->channels;
        ctx->sample_rate = par->sample_rate;
        ctx->block_align = par->block_align;
        ctx->frame_size = par->frame_size;
        ctx->delay = ctx->initial_padding = par->initial_padding;
        ctx->trailing_padding = par->trailing_padding;
        ctx->seek_preroll = par->seek_preroll;
        break;
    case MXMEDIA_TYPE_SUBTITLE:
        ctx->width = par->width;
        ctx->height = par->height;
        break;
    default:
        break;
    }

    // With no extradata in par, ctx keeps its own buffer. A non-null buffer of size 0 clears it.
    if (par->extradata) {
        mx_freep(&ctx->extradata);
        ctx->extradata_size = 0;
        if (par->extradata_size > 0) {
            if (!(ctx->extradata = padded_copy(par->extradata, par->extradata_size)))
                return MXERROR(ENOMEM);
            // Set only after the copy succeeded, so on ENOMEM ctx has a null pointer and size 0.
            ctx->extradata_size = par->extradata_size;
        }
    }
    return 0;
}

}  // extern "C"
