// Decoder contexts: defaults, copying, opening and closing.
#include <pthread.h>

#include <climits>
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace {

// Upper limit on the channel count, tested in mxcodec_open2() both before the codec's init and
// again after it. 64 itself passes and 65 is refused.
constexpr unsigned kSaneNbChannels = 64;
// mxcodec_open2() refuses an extradata_size equal to this or larger, so a size that passes, plus
// its padding, stays below 1 << 28 and cannot overflow an int.
constexpr int kMaxExtradataSize = (1 << 28) - MX_INPUT_BUFFER_PADDING_SIZE;

// Serialises the opening of decoders whose init is not thread-safe.
pthread_mutex_t g_open_mutex = PTHREAD_MUTEX_INITIALIZER;
// True only while this thread owns g_open_mutex. Being per thread, it can be read without the
// mutex, and it has to change together with each lock and unlock, including those in
// qx_codec_open2_recursive().
thread_local bool t_holds_open_lock = false;

// A codec without an init function has nothing to serialise, so it needs no lock even when it
// lacks the thread-safe flag.
bool needs_open_lock(const MXCodec *codec)
{
    return !(codec->caps_internal & MX_CODEC_CAP_INTERNAL_INIT_THREADSAFE) && codec->init;
}

// Whether this call took the lock. A thread that already holds it (a decoder
// opening another one from its init) goes on without taking it again rather
// than deadlocking.
bool lock_open(const MXCodec *codec)
{
    if (!needs_open_lock(codec) || t_holds_open_lock)
        return false;
    pthread_mutex_lock(&g_open_mutex);
    t_holds_open_lock = true;
    return true;
}

// Takes the result of the matching lock_open(). A nested open got false there and so leaves the
// mutex to the outer call that really took it. The flag is cleared while the mutex is still held.
void unlock_open(bool took)
{
    if (!took)
        return;
    t_holds_open_lock = false;
    pthread_mutex_unlock(&g_open_mutex);
}

// Divides by 2^b rounding up, since shifting the negated value right rounds towards minus
// infinity. With a = 1080 and b = 4, -1080 >> 4 is -68, so the result is 68, where a plain shift
// would give 67. b must lie in 0..31.
int ceil_rshift(int a, int b) { return -((-a) >> b); }

// A copy of size bytes of src followed by MX_INPUT_BUFFER_PADDING_SIZE zero
// bytes, or NULL.
uint8_t *padded_copy(const uint8_t *src, int size)
{
    // The sum is done in size_t so that a size near INT_MAX cannot overflow. size must not be
    // negative.
    auto *p = static_cast<uint8_t *>(mx_malloc((size_t)size + MX_INPUT_BUFFER_PADDING_SIZE));
    if (!p)
        return nullptr;
    memcpy(p, src, (size_t)size);
    memset(p + size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
    return p;
}

// Accepts NULL and a half-built struct, which alloc_internal() relies on when one of its
// allocations fails. It does not clear the caller's pointer, so callers set ctx->internal to NULL
// themselves.
void free_internal(MXCodecInternal *in)
{
    if (!in)
        return;
    mx_frame_free(&in->to_free);
    mx_frame_free(&in->compat_decode_frame);
    mx_frame_free(&in->buffer_frame);
    mx_packet_free(&in->buffer_pkt);
    mx_packet_free(&in->ds.in_pkt);
    mx_packet_free(&in->last_pkt_props);
    // The pools live inside the FramePool block, so they are released before the block itself is
    // freed.
    if (in->pool)
        for (auto &p : in->pool->pools)
            mx_buffer_pool_uninit(&p);
    mx_freep(&in->pool);
    mx_freep(&in->byte_buffer);
    in->byte_buffer_size = 0;
    mx_freep(&in->hwaccel_priv_data);
    mx_free(in);
}

// Returns a complete struct or NULL. The results are tested together at the end, which works
// because the zeroed struct lets free_internal() handle whatever was not allocated.
MXCodecInternal *alloc_internal()
{
    auto *in = static_cast<MXCodecInternal *>(mx_mallocz(sizeof(MXCodecInternal)));
    if (!in)
        return nullptr;
    in->pool = static_cast<FramePool *>(mx_mallocz(sizeof(FramePool)));
    in->to_free = mx_frame_alloc();
    in->compat_decode_frame = mx_frame_alloc();
    in->buffer_frame = mx_frame_alloc();
    in->buffer_pkt = mx_packet_alloc();
    in->ds.in_pkt = mx_packet_alloc();
    in->last_pkt_props = mx_packet_alloc();
    in->skip_samples_multiplier = 1;
    if (!in->pool || !in->to_free || !in->compat_decode_frame || !in->buffer_frame ||
        !in->buffer_pkt || !in->ds.in_pkt || !in->last_pkt_props) {
        free_internal(in);
        return nullptr;
    }
    return in;
}

}  // namespace

extern "C" {

// Works out the rate for audio codecs with a fixed sample size and falls back to the stored
// bit_rate otherwise. For 44100 Hz, 2 channels and 16 bits it gives 1411200. The cast comes first
// so that the whole product is computed in 64 bits.
int64_t qx_get_bit_rate(const MXCodecContext *ctx)
{
    if (ctx->codec_type == MXMEDIA_TYPE_AUDIO) {
        const int bits = mx_get_bits_per_sample(ctx->codec_id);
        if (bits)
            return (int64_t)ctx->sample_rate * ctx->channels * bits;
    }
    return ctx->bit_rate;
}

// Sets the coded size as given and derives the display size from it by the lowres shift, rounding
// up. For 1920x1080 and lowres 1, width and height become 960x540. A rejected size sets all four
// fields to 0 and returns the negative error, so no half-valid size remains.
int qx_set_dimensions(MXCodecContext *ctx, int width, int height)
{
    const int ret = mx_image_check_size2((unsigned)width, (unsigned)height, ctx->max_pixels,
                                         MX_PIX_FMT_NONE, 0, ctx);
    if (ret < 0)
        width = height = 0;
    // Shifting an int by a negative count or by 32 or more is undefined, and mxcodec_open2() calls
    // this function before it has compared lowres with the codec's maximum.
    const int shift = ctx->lowres < 0 ? 0 : ctx->lowres > 31 ? 31 : ctx->lowres;
    ctx->coded_width = width;
    ctx->coded_height = height;
    ctx->width = ceil_rshift(width, shift);
    ctx->height = ceil_rshift(height, shift);
    return ret;
}

// Checks the ratio against the current width and height, so the dimensions must be set first. A
// refused ratio is replaced by 0/1 rather than leaving the old one in place.
int qx_set_sar(MXCodecContext *ctx, int num, int den)
{
    const int ret = mx_image_check_sar((unsigned)ctx->width, (unsigned)ctx->height,
                                       mx_make_q(num, den));
    if (ret < 0) {
        mx_log(ctx, MX_LOG_WARNING, "ignoring invalid SAR: %d/%d\n", num, den);
        ctx->sample_aspect_ratio = mx_make_q(0, 1);
        return ret;
    }
    ctx->sample_aspect_ratio = mx_make_q(num, den);
    return 0;
}

// Overwrites the whole struct without freeing anything, so s must be raw memory or a context that
// no longer owns resources. On ENOMEM the option defaults are already set, and the caller has to
// release them, as mxcodec_alloc_context3() does.
int mxcodec_get_context_defaults3(MXCodecContext *s, const MXCodec *codec)
{
    memset(s, 0, sizeof(*s));
    s->mx_class = mxcodec_get_class();
    s->codec_type = codec ? codec->type : MXMEDIA_TYPE_UNKNOWN;
    if (codec) {
        s->codec = codec;
        s->codec_id = codec->id;
    }

    // Picks which options receive their defaults by media type. Types other than these three leave
    // flags at 0.
    int flags = 0;
    if (s->codec_type == MXMEDIA_TYPE_AUDIO)
        flags = MX_OPT_FLAG_AUDIO;
    else if (s->codec_type == MXMEDIA_TYPE_VIDEO)
        flags = MX_OPT_FLAG_VIDEO;
    else if (s->codec_type == MXMEDIA_TYPE_SUBTITLE)
        flags = MX_OPT_FLAG_SUBTITLE;
    mx_opt_set_defaults2(s, flags, flags);

    // These assignments come after the option defaults and so override whatever the option table
    // put in the same fields.
    s->time_base = mx_make_q(0, 1);
    s->framerate = mx_make_q(0, 1);
    s->pkt_timebase = mx_make_q(0, 1);
    s->sample_aspect_ratio = mx_make_q(0, 1);
    s->get_buffer2 = mxcodec_default_get_buffer2;
    s->get_format = mxcodec_default_get_format;
    s->execute = mxcodec_default_execute;
    s->execute2 = mxcodec_default_execute2;
    s->pix_fmt = MX_PIX_FMT_NONE;
    s->sw_pix_fmt = MX_PIX_FMT_NONE;
    s->sample_fmt = MX_SAMPLE_FMT_NONE;
    s->reordered_opaque = MX_NOPTS_VALUE;

    if (codec && codec->priv_data_size) {
        if (!s->priv_data) {
            s->priv_data = mx_mallocz((size_t)codec->priv_data_size);
            if (!s->priv_data)
                return MXERROR(ENOMEM);
        }
        // The private struct of a codec with a priv_class must begin with an MXClass pointer. It
        // is stored before the defaults are applied because the option functions find the option
        // table through it.
        if (codec->priv_class) {
            *static_cast<const MXClass **>(s->priv_data) = codec->priv_class;
            mx_opt_set_defaults(s->priv_data);
        }
    }
    if (codec && codec->defaults) {
        // The table ends at an entry with a NULL key. These values are applied last and so replace
        // the general defaults. An entry the context does not accept is a mistake in the codec's
        // own table and trips the assertion.
        for (const MXCodecDefault *d = codec->defaults; d->key; d++) {
            const int ret = mx_opt_set(s, d->key, d->value, 0);
            mx_assert0(ret >= 0);
        }
    }
    return 0;
}

MXCodecContext *mxcodec_alloc_context3(const MXCodec *codec)
{
    auto *ctx = static_cast<MXCodecContext *>(mx_malloc(sizeof(MXCodecContext)));
    if (!ctx)
        return nullptr;
    if (mxcodec_get_context_defaults3(ctx, codec) < 0) {
        // Option defaults can include allocated strings, so they are released before the struct
        // that points to them.
        mx_opt_free(ctx);
        mx_free(ctx->priv_data);
        mx_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Frees the context and sets the caller's pointer to NULL. mxcodec_close() runs first because it
// still needs the struct, and it leaves the buffers freed below alone, so a context that is closed
// but not freed keeps its extradata and matrices.
void mxcodec_free_context(MXCodecContext **pctx)
{
    if (!pctx || !*pctx)
        return;
    MXCodecContext *ctx = *pctx;
    mxcodec_close(ctx);
    mx_freep(&ctx->extradata);
    mx_freep(&ctx->subtitle_header);
    mx_freep(&ctx->intra_matrix);
    mx_freep(&ctx->inter_matrix);
    mx_freep(&ctx->rc_override);
    mx_freep(pctx);
}

// Copies the settings of src into an unopened dst, which keeps its own codec and private data. The
// steps are: free what dst owns, copy the struct bytewise, clear the pointers that now alias src,
// then duplicate the buffers one by one. dst must be a valid context, and it can be opened
// afterwards because its internal is NULL.
int mxcodec_copy_context(MXCodecContext *dst, const MXCodecContext *src)
{
    if (mxcodec_is_open(dst)) {
        mx_log(dst, MX_LOG_ERROR, "Tried to copy MXCodecContext %p into already-initialized %p\n",
               (const void *)src, (void *)dst);
        return MXERROR(EINVAL);
    }

    mx_opt_free(dst);
    mx_freep(&dst->extradata);
    mx_freep(&dst->subtitle_header);
    mx_freep(&dst->intra_matrix);
    mx_freep(&dst->inter_matrix);
    mx_freep(&dst->rc_override);
    for (int i = 0; i < dst->nb_coded_side_data; i++)
        mx_freep(&dst->coded_side_data[i].data);
    mx_freep(&dst->coded_side_data);
    mx_buffer_unref(&dst->hw_frames_ctx);
    mx_buffer_unref(&dst->hw_device_ctx);

    // Saved across the memcpy, which would otherwise lose dst's private block and make both
    // contexts free the one belonging to src.
    void *orig_priv = dst->priv_data;
    const MXCodec *orig_codec = dst->codec;
    memcpy(static_cast<void *>(dst), src, sizeof(*dst));
    dst->priv_data = orig_priv;
    dst->codec = orig_codec;

    // Nothing that belongs to src or to an open context stays shared.
    dst->slice_offset = nullptr;
    // Cleared before the first step that can fail, as the cleanup at the end frees several of
    // these pointers and would otherwise free buffers of src.
    dst->hwaccel = nullptr;
    dst->internal = nullptr;
    dst->coded_frame = nullptr;
    dst->extradata = nullptr;
    dst->coded_side_data = nullptr;
    dst->nb_coded_side_data = 0;
    dst->intra_matrix = nullptr;
    dst->inter_matrix = nullptr;
    dst->rc_override = nullptr;
    dst->subtitle_header = nullptr;
    dst->hw_frames_ctx = nullptr;
    dst->hw_device_ctx = nullptr;
    // The option strings are still src's: give dst its own.
    for (const MXOption *o = nullptr; (o = mx_opt_next(dst, o));)
        if (o->type == MX_OPT_TYPE_STRING)
            *reinterpret_cast<char **>(reinterpret_cast<uint8_t *>(dst) + o->offset) = nullptr;

    int ret = mx_opt_copy(dst, src);
    // Private options are copied only when both codecs share the same priv_class, since otherwise
    // the two private blocks have different layouts.
    if (ret >= 0 && orig_priv && src->codec && src->codec->priv_class && dst->codec &&
        dst->codec->priv_class && src->priv_data && src->codec->priv_class == dst->codec->priv_class)
        ret = mx_opt_copy(orig_priv, src->priv_data);
    if (ret < 0)
        goto fail;

    if (src->extradata && src->extradata_size > 0) {
        if (!(dst->extradata = padded_copy(src->extradata, src->extradata_size)))
            goto nomem;
    }
    // Each matrix has 64 entries of 16 bits, so 128 bytes are duplicated.
    if (src->intra_matrix &&
        !(dst->intra_matrix = static_cast<uint16_t *>(mx_memdup(src->intra_matrix, 64 * sizeof(uint16_t)))))
        goto nomem;
    if (src->inter_matrix &&
        !(dst->inter_matrix = static_cast<uint16_t *>(mx_memdup(src->inter_matrix, 64 * sizeof(uint16_t)))))
        goto nomem;
    if (src->rc_override && src->rc_override_count > 0) {
        dst->rc_override = static_cast<MXRcOverride *>(
            mx_malloc_array((size_t)src->rc_override_count, sizeof(MXRcOverride)));
        if (!dst->rc_override)
            goto nomem;
        memcpy(dst->rc_override, src->rc_override,
               (size_t)src->rc_override_count * sizeof(MXRcOverride));
    } else {
        dst->rc_override_count = 0;
    }
    if (src->subtitle_header && src->subtitle_header_size > 0) {
        // One extra byte holds a terminating zero, so the header can be read as a C string.
        // subtitle_header_size does not count it.
        dst->subtitle_header = static_cast<uint8_t *>(mx_malloc((size_t)src->subtitle_header_size + 1));
        if (!dst->subtitle_header)
            goto nomem;
        memcpy(dst->subtitle_header, src->subtitle_header, (size_t)src->subtitle_header_size);
        dst->subtitle_header[src->subtitle_header_size] = 0;
    } else {
        dst->subtitle_header_size = 0;
    }
    if (src->hw_frames_ctx && !(dst->hw_frames_ctx = mx_buffer_ref(src->hw_frames_ctx)))
        goto nomem;
    return 0;

nomem:
    ret = MXERROR(ENOMEM);
// Releases the duplicates made so far and resets the counts to match the NULL pointers. dst keeps
// its codec and private data and can still be passed to mxcodec_free_context().
fail:
    mx_opt_free(dst);
    mx_freep(&dst->extradata);
    mx_freep(&dst->intra_matrix);
    mx_freep(&dst->inter_matrix);
    mx_freep(&dst->rc_override);
    mx_freep(&dst->subtitle_header);
    mx_buffer_unref(&dst->hw_frames_ctx);
    dst->extradata_size = 0;
    dst->subtitle_header_size = 0;
    dst->rc_override_count = 0;
    return ret;
}

// Opens ctx in this order: options, dimensions, codec identity, threads, the codec's init, then
// checks on what init produced. The early returns leave *options untouched. Once the lock step is
// reached, every failure goes through free_and_end, which also frees *options.
int mxcodec_open2(MXCodecContext *ctx, const MXCodec *codec, MXDictionary **options)
{
    if (!ctx)
        return MXERROR(EINVAL);
    // An open context counts as success, and the codec and options passed in are ignored.
    if (mxcodec_is_open(ctx))
        return 0;
    if (codec && ctx->codec && codec != ctx->codec) {
        mx_log(ctx, MX_LOG_ERROR,
               "This MXCodecContext was allocated for %s, but %s passed to mxcodec_open2()\n",
               ctx->codec->name, codec->name);
        return MXERROR(EINVAL);
    }
    if (!codec)
        codec = ctx->codec;
    if (!codec) {
        mx_log(ctx, MX_LOG_ERROR, "No codec provided to mxcodec_open2()\n");
        return MXERROR(EINVAL);
    }
    if (ctx->extradata_size < 0 || ctx->extradata_size >= kMaxExtradataSize)
        return MXERROR(EINVAL);

    // Options are consumed from a private copy. tmp, ret and init_called, like locked below, are
    // declared ahead of the first goto because C++ does not allow a jump past an initialisation
    // into its scope.
    MXDictionary *tmp = nullptr;
    int ret = 0;
    bool init_called = false;
    if (options) {
        ret = mx_dict_copy(&tmp, *options, 0);
        if (ret < 0) {
            mx_dict_free(&tmp);
            return ret;
        }
    }

    const bool locked = lock_open(codec);

    // From here on mxcodec_is_open() reports true, even while the codec's init is still running.
    ctx->internal = alloc_internal();
    if (!ctx->internal) {
        ret = MXERROR(ENOMEM);
        goto free_and_end;
    }

    if (codec->priv_data_size > 0) {
        // The block usually exists from mxcodec_alloc_context3(). It is missing when the context
        // was allocated without a codec or was closed before, and then it is built here with the
        // same defaults.
        if (!ctx->priv_data) {
            ctx->priv_data = mx_mallocz((size_t)codec->priv_data_size);
            if (!ctx->priv_data) {
                ret = MXERROR(ENOMEM);
                goto free_and_end;
            }
            if (codec->priv_class) {
                *static_cast<const MXClass **>(ctx->priv_data) = codec->priv_class;
                mx_opt_set_defaults(ctx->priv_data);
            }
        }
        if (codec->priv_class && (ret = mx_opt_set_dict(ctx->priv_data, &tmp)) < 0)
            goto free_and_end;
    } else {
        ctx->priv_data = nullptr;
    }
    // The same dictionary has already passed through the codec's private options, so what is left
    // in tmp after this call is what the caller gets back on success.
    if ((ret = mx_opt_set_dict(ctx, &tmp)) < 0)
        goto free_and_end;

    if (ctx->codec_whitelist && !mx_match_list(codec->name, ctx->codec_whitelist, ',')) {
        mx_log(ctx, MX_LOG_ERROR, "Codec (%s) not on whitelist '%s'\n", codec->name,
               ctx->codec_whitelist);
        ret = MXERROR(EINVAL);
        goto free_and_end;
    }

    // H.264 may carry a coded size larger than the display size: keep both.
    if (!(ctx->coded_width && ctx->coded_height && ctx->width && ctx->height &&
          codec->id == MX_CODEC_ID_H264)) {
        // The coded size wins over the display size, which qx_set_dimensions() recomputes. With
        // 1920x1088 coded, 1920x1080 display and lowres 0, H.264 skips this step and keeps both,
        // while another codec ends up with a height of 1088. With no complete pair set, ret is
        // still non-negative from the option step.
        if (ctx->coded_width && ctx->coded_height)
            ret = qx_set_dimensions(ctx, ctx->coded_width, ctx->coded_height);
        else if (ctx->width && ctx->height)
            ret = qx_set_dimensions(ctx, ctx->width, ctx->height);
        if (ret < 0)
            goto free_and_end;
    }
    // Covers the sizes that did not go through qx_set_dimensions(), namely the H.264 case and a
    // lone width or height. Here a bad size is only dropped with a warning, whereas a failure
    // above aborts the open.
    if ((ctx->coded_width || ctx->coded_height || ctx->width || ctx->height) &&
        (mx_image_check_size2((unsigned)ctx->coded_width, (unsigned)ctx->coded_height,
                              ctx->max_pixels, MX_PIX_FMT_NONE, 0, ctx) < 0 ||
         mx_image_check_size2((unsigned)ctx->width, (unsigned)ctx->height, ctx->max_pixels,
                              MX_PIX_FMT_NONE, 0, ctx) < 0)) {
        mx_log(ctx, MX_LOG_WARNING, "Ignoring invalid width/height values\n");
        ctx->width = ctx->height = ctx->coded_width = ctx->coded_height = 0;
    }

    if (ctx->width > 0 && ctx->height > 0 &&
        mx_image_check_sar((unsigned)ctx->width, (unsigned)ctx->height,
                           ctx->sample_aspect_ratio) < 0) {
        mx_log(ctx, MX_LOG_WARNING, "ignoring invalid SAR: %u/%u\n",
               (unsigned)ctx->sample_aspect_ratio.num, (unsigned)ctx->sample_aspect_ratio.den);
        ctx->sample_aspect_ratio = mx_make_q(0, 1);
    }

    if (mx_codec_is_decoder(codec)) {
        mx_freep(&ctx->subtitle_header);
        ctx->subtitle_header_size = 0;
    }

    // The cast lets one comparison catch negative counts too: -1 becomes 4294967295, which is
    // above the limit.
    if ((unsigned)ctx->channels > kSaneNbChannels) {
        ret = MXERROR(EINVAL);
        goto free_and_end;
    }

    ctx->codec = codec;
    // A context with no codec id takes its identity from the codec. One that already has an id
    // must match it below, and only the attachment type may differ from the codec's type.
    if ((ctx->codec_type == MXMEDIA_TYPE_UNKNOWN || ctx->codec_type == codec->type) &&
        ctx->codec_id == MX_CODEC_ID_NONE) {
        ctx->codec_type = codec->type;
        ctx->codec_id = codec->id;
    }
    if (ctx->codec_id != codec->id ||
        (ctx->codec_type != codec->type && ctx->codec_type != MXMEDIA_TYPE_ATTACHMENT)) {
        mx_log(ctx, MX_LOG_ERROR, "Codec type or id mismatches\n");
        ret = MXERROR(EINVAL);
        goto free_and_end;
    }
    ctx->frame_number = 0;
    ctx->codec_descriptor = mxcodec_descriptor_get(ctx->codec_id);

    if ((codec->capabilities & MX_CODEC_CAP_EXPERIMENTAL) &&
        ctx->strict_std_compliance > MX_COMPLIANCE_EXPERIMENTAL) {
        const char *kind = mx_codec_is_decoder(codec) ? "decoder" : "encoder";
        mx_log(ctx, MX_LOG_ERROR,
               "The %s '%s' is experimental but experimental codecs are not enabled, add "
               "'-strict %d' if you want to use it.\n",
               kind, codec->name, MX_COMPLIANCE_EXPERIMENTAL);
        // The lookup only serves the hint in the log. The open fails whether or not another
        // implementation is found.
        const MXCodec *other = mx_codec_is_decoder(codec) ? mxcodec_find_decoder(codec->id)
                                                          : mxcodec_find_encoder(codec->id);
        if (other && !(other->capabilities & MX_CODEC_CAP_EXPERIMENTAL))
            mx_log(ctx, MX_LOG_ERROR, "Alternatively use the non experimental %s '%s'.\n", kind,
                   other->name);
        ret = MXERROR_EXPERIMENTAL;
        goto free_and_end;
    }

    // One tick per sample, for example 1/48000 at 48000 Hz. For decoders, a valid framerate
    // replaces this further down.
    if (ctx->codec_type == MXMEDIA_TYPE_AUDIO && (!ctx->time_base.num || !ctx->time_base.den))
        ctx->time_base = mx_make_q(1, ctx->sample_rate);

    if (!ctx->internal->is_copy && (ret = qx_thread_init(ctx)) < 0)
        goto free_and_end;

    if (mx_codec_is_decoder(codec) && (ctx->lowres < 0 || ctx->lowres > codec->max_lowres)) {
        mx_log(ctx, MX_LOG_WARNING, "The maximum value for lowres supported by the decoder is %d\n",
               codec->max_lowres);
        ctx->lowres = codec->max_lowres;
    }

    ctx->pts_correction_num_faulty_pts = 0;
    ctx->pts_correction_num_faulty_dts = 0;
    ctx->pts_correction_last_pts = INT64_MIN;
    ctx->pts_correction_last_dts = INT64_MIN;

    if ((ctx->flags & MX_CODEC_FLAG_GRAY) && ctx->codec_type == MXMEDIA_TYPE_VIDEO)
        mx_log(ctx, MX_LOG_WARNING, "gray decoding requested but not enabled at configuration time\n");

    // With frame threading active the codec's init is not called here. qx_thread_init() therefore
    // has to run before this test, which reads active_thread_type.
    if (!(ctx->active_thread_type & MX_THREAD_FRAME) && codec->init) {
        init_called = true;
        if ((ret = codec->init(ctx)) < 0)
            goto free_and_end;
    }

    if (mx_codec_is_decoder(codec)) {
        // These checks follow init because a decoder may fill in or change the audio parameters
        // there.
        if (!ctx->bit_rate)
            ctx->bit_rate = qx_get_bit_rate(ctx);
        if (ctx->channel_layout) {
            const int channels = mx_get_channel_layout_nb_channels(ctx->channel_layout);
            // A layout supplies a missing channel count, but a count that is already set wins over
            // it. With a stereo layout and channels set to 6, the count stays 6 and the layout is
            // cleared.
            if (!ctx->channels) {
                ctx->channels = channels;
            } else if (channels != ctx->channels) {
                char buf[512];
                mx_get_channel_layout_string(buf, sizeof(buf), -1, ctx->channel_layout);
                mx_log(ctx, MX_LOG_WARNING,
                       "Channel layout '%s' with %d channels does not match specified number of "
                       "channels %d: ignoring specified channel layout\n",
                       buf, channels, ctx->channels);
                ctx->channel_layout = 0;
            }
        }
        if (ctx->channels < 0 || (unsigned)ctx->channels > kSaneNbChannels) {
            ret = MXERROR(EINVAL);
            goto free_and_end;
        }
        if (ctx->sub_charenc) {
            if (ctx->codec_type != MXMEDIA_TYPE_SUBTITLE) {
                mx_log(ctx, MX_LOG_ERROR,
                       "Character encoding is only supported with subtitles codecs\n");
                ret = MXERROR(EINVAL);
                goto free_and_end;
            } else if (ctx->codec_descriptor &&
                       (ctx->codec_descriptor->props & MX_CODEC_PROP_BITMAP_SUB)) {
                mx_log(ctx, MX_LOG_WARNING,
                       "Codec '%s' is bitmap-based, subtitles character encoding will be ignored\n",
                       ctx->codec_descriptor->name);
                ctx->sub_charenc_mode = MX_SUB_CHARENC_MODE_DO_NOTHING;
            } else {
                // Automatic mode resolves to conversion before the decoder, which this build
                // cannot do, so both modes end in ENOSYS. Other modes pass through unchanged.
                if (ctx->sub_charenc_mode == MX_SUB_CHARENC_MODE_AUTOMATIC)
                    ctx->sub_charenc_mode = MX_SUB_CHARENC_MODE_PRE_DECODER;
                if (ctx->sub_charenc_mode == MX_SUB_CHARENC_MODE_PRE_DECODER) {
                    mx_log(ctx, MX_LOG_ERROR,
                           "Character encoding subtitles conversion needs a libmxcodec built "
                           "with iconv support for this codec\n");
                    ret = MXERROR(ENOSYS);
                    goto free_and_end;
                }
            }
        }
        // The time base is the inverse of framerate times ticks_per_frame: 25/1 with 2 ticks gives
        // 50/1 and so a time base of 1/50.
        if (ctx->framerate.num > 0 && ctx->framerate.den > 0)
            ctx->time_base = mx_inv_q(mx_mul_q(ctx->framerate, mx_make_q(ctx->ticks_per_frame, 1)));
    }

    // Checks that init has not overwritten the class pointer at the start of the private block,
    // which later option calls depend on.
    if (codec->priv_class && ctx->priv_data)
        mx_assert0(*static_cast<const MXClass **>(ctx->priv_data) == codec->priv_class);

    unlock_open(locked);
    if (options) {
        // The caller's dictionary is swapped for the entries that no option took, so unknown
        // options can be detected after a successful open.
        mx_dict_free(options);
        *options = tmp;
    } else {
        mx_dict_free(&tmp);
    }
    return 0;

free_and_end:
    if (init_called && (codec->caps_internal & MX_CODEC_CAP_INTERNAL_INIT_CLEANUP) && codec->close)
        codec->close(ctx);
    // Thread and filter teardown are given the context while ctx->internal still exists, so
    // free_internal() comes after both.
    if (ctx->internal)
        qx_thread_free(ctx);
    if (codec->priv_class && codec->priv_data_size && ctx->priv_data)
        mx_opt_free(ctx->priv_data);
    mx_opt_free(ctx);
    mx_frame_free(&ctx->coded_frame);
    mx_dict_free(&tmp);
    mx_freep(&ctx->priv_data);
    if (ctx->internal)
        qx_decode_bsfs_uninit(ctx);
    free_internal(ctx->internal);
    ctx->internal = nullptr;
    // A failed open also clears the codec, even one set at allocation, so a retry has to pass the
    // codec again. The private block is gone too, and the retry starts from its defaults.
    ctx->codec = nullptr;
    unlock_open(locked);
    if (options)
        mx_dict_free(options);
    return ret;
}

// For opening a context while this thread may hold the open lock. The lock is given up first, so
// mxcodec_open2() can take it in the normal way, and other threads may open decoders in between.
// It is taken back afterwards because the outer unlock_open() is going to release it.
int qx_codec_open2_recursive(MXCodecContext *ctx, const MXCodec *codec, MXDictionary **options)
{
    const bool held = t_holds_open_lock;
    if (held) {
        t_holds_open_lock = false;
        pthread_mutex_unlock(&g_open_mutex);
    }
    const int ret = mxcodec_open2(ctx, codec, options);
    if (held) {
        pthread_mutex_lock(&g_open_mutex);
        t_holds_open_lock = true;
    }
    return ret;
}

// Accepts NULL, an unopened context and one that is already closed. The threads stop before the
// codec's close runs. Reopening needs an explicit codec, as ctx->codec is cleared.
int mxcodec_close(MXCodecContext *ctx)
{
    if (!ctx)
        return 0;
    if (mxcodec_is_open(ctx)) {
        qx_thread_free(ctx);
        if (ctx->codec && ctx->codec->close)
            ctx->codec->close(ctx);
        qx_decode_bsfs_uninit(ctx);
        free_internal(ctx->internal);
        ctx->internal = nullptr;
    }
    // From here on the cleanup also applies to a context that was never opened, since it can
    // already own options, private data and hardware references.
    for (int i = 0; i < ctx->nb_coded_side_data; i++)
        mx_freep(&ctx->coded_side_data[i].data);
    mx_freep(&ctx->coded_side_data);
    ctx->nb_coded_side_data = 0;
    mx_buffer_unref(&ctx->hw_frames_ctx);
    mx_buffer_unref(&ctx->hw_device_ctx);
    if (mx_codec_is_encoder(ctx->codec))
        mx_frame_free(&ctx->coded_frame);
    // Needs both the private block and ctx->codec, so it comes before either is cleared.
    if (ctx->priv_data && ctx->codec && ctx->codec->priv_class)
        mx_opt_free(ctx->priv_data);
    mx_opt_free(ctx);
    mx_freep(&ctx->priv_data);
    ctx->codec = nullptr;
    ctx->active_thread_type = 0;
    return 0;
}

// A non-NULL internal is the sole sign of an open context, which is why each path that frees it
// must also reset it.
int mxcodec_is_open(MXCodecContext *ctx) { return ctx && ctx->internal; }

MXRational mx_codec_get_pkt_timebase(const MXCodecContext *ctx) { return ctx->pkt_timebase; }
void mx_codec_set_pkt_timebase(MXCodecContext *ctx, MXRational val) { ctx->pkt_timebase = val; }
const MXCodecDescriptor *mx_codec_get_codec_descriptor(const MXCodecContext *ctx)
{
    return ctx->codec_descriptor;
}
// Stores the pointer only. mxcodec_open2() replaces it with the descriptor looked up from
// codec_id, so a value set before opening does not last.
void mx_codec_set_codec_descriptor(MXCodecContext *ctx, const MXCodecDescriptor *desc)
{
    ctx->codec_descriptor = desc;
}
int mx_codec_get_lowres(const MXCodecContext *ctx) { return ctx->lowres; }
void mx_codec_set_lowres(MXCodecContext *ctx, int val) { ctx->lowres = val; }
int mx_codec_get_seek_preroll(const MXCodecContext *ctx) { return ctx->seek_preroll; }
void mx_codec_set_seek_preroll(MXCodecContext *ctx, int val) { ctx->seek_preroll = val; }
uint16_t *mx_codec_get_chroma_intra_matrix(const MXCodecContext *ctx)
{
    return ctx->chroma_intra_matrix;
}
// The matrix is not copied, and neither mxcodec_close() nor mxcodec_free_context() frees it, so
// the caller keeps ownership and must keep it alive while it is in use.
void mx_codec_set_chroma_intra_matrix(MXCodecContext *ctx, uint16_t *val)
{
    ctx->chroma_intra_matrix = val;
}
unsigned mx_codec_get_codec_properties(const MXCodecContext *ctx) { return ctx->properties; }
int mx_codec_get_max_lowres(const MXCodec *codec) { return codec->max_lowres; }

// The callback is ignored and success reported, since opening is serialised by g_open_mutex. The
// three functions after this one are stubs too: registering does nothing, and both lookups find
// nothing.
int mx_lockmgr_register(int (*)(void **, enum MXLockOp)) { return 0; }
void mx_register_hwaccel(MXHWAccel *) {}
MXHWAccel *mx_hwaccel_next(const MXHWAccel *) { return nullptr; }
const MXCodecHWConfig *mxcodec_get_hw_config(const MXCodec *, int) { return nullptr; }

// Runs the jobs one after another on the calling thread, handing job i the element at arg + i *
// size, so with size 24 job 3 starts at byte 72. A failing job does not stop the rest. The return
// value is 0 regardless, so errors show only in ret, which may be NULL.
int mxcodec_default_execute(MXCodecContext *c, int (*func)(MXCodecContext *c2, void *arg2),
                            void *arg, int *ret, int count, int size)
{
    for (int i = 0; i < count; i++) {
        // Both factors are widened first so that a large array cannot overflow an int offset.
        const int r = func(c, static_cast<char *>(arg) + (size_t)i * (size_t)size);
        if (ret)
            ret[i] = r;
    }
    return 0;
}

// Unlike mxcodec_default_execute(), each job gets the same arg and finds its share of the work by
// the index i. The last argument is always 0, as all jobs run on the calling thread.
int mxcodec_default_execute2(MXCodecContext *c, int (*func)(MXCodecContext *c2, void *arg2, int, int),
                             void *arg, int *ret, int count)
{
    for (int i = 0; i < count; i++) {
        const int r = func(c, arg, i, 0);
        if (ret)
            ret[i] = r;
    }
    return 0;
}

}  // extern "C"
