// The decode path: send/receive, draining and flushing, the filter chain in
// front of the decoder, frame memory for decoders, and the older interface.
#include <climits>
#include <cstring>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf_internal.h"
#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/imgutils_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace {

constexpr int kSaneNbChannels = 64;
constexpr int kDrainingErrorsBase = 20;

uint32_t rl32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void wl32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Parameter changes announced in side data; errors only stop decoding with "explode".
int apply_param_change(MXCodecContext *ctx, const MXPacket *pkt)
{
    int size = 0;
    const uint8_t *data = mx_packet_get_side_data(pkt, MX_PKT_DATA_PARAM_CHANGE, &size);
    if (!data)
        return 0;

    int ret = 0;
    if (!(ctx->codec->capabilities & MX_CODEC_CAP_PARAM_CHANGE)) {
        mx_log(ctx, MX_LOG_ERROR,
               "This decoder does not support parameter changes, but PARAM_CHANGE side data was "
               "sent to it.\n");
        ret = MXERROR(EINVAL);
    } else {
        const uint8_t *p = data;
        const uint8_t *end = data + size;
        auto need = [&](int n) { return end - p >= n; };
        bool too_small = !need(4);
        uint32_t flags = 0;
        if (!too_small) {
            flags = rl32(p);
            p += 4;
        }
        if (!too_small && (flags & 1)) {
            if (!need(4)) {
                too_small = true;
            } else {
                const int v = (int)rl32(p);
                p += 4;
                if (v <= 0) {
                    mx_log(ctx, MX_LOG_ERROR, "Invalid channel count");
                    ret = MXERROR_INVALIDDATA;
                } else {
                    ctx->channels = v;
                }
            }
        }
        if (!too_small && !ret && (flags & 2)) {
            if (!need(8)) {
                too_small = true;
            } else {
                ctx->channel_layout = (uint64_t)rl32(p) | (uint64_t)rl32(p + 4) << 32;
                p += 8;
            }
        }
        if (!too_small && !ret && (flags & 4)) {
            if (!need(4)) {
                too_small = true;
            } else {
                const int v = (int)rl32(p);
                p += 4;
                if (v <= 0) {
                    mx_log(ctx, MX_LOG_ERROR, "Invalid sample rate");
                    ret = MXERROR_INVALIDDATA;
                } else {
                    ctx->sample_rate = v;
                }
            }
        }
        if (!too_small && !ret && (flags & 8)) {
            if (!need(8)) {
                too_small = true;
            } else {
                const int w = (int)rl32(p);
                const int h = (int)rl32(p + 4);
                p += 8;
                ret = qx_set_dimensions(ctx, w, h);
            }
        }
        if (too_small) {
            mx_log(ctx, MX_LOG_ERROR, "PARAM_CHANGE side data too small.\n");
            ret = MXERROR_INVALIDDATA;
        }
    }
    if (ret < 0) {
        mx_log(ctx, MX_LOG_ERROR, "Error applying parameter changes.\n");
        if (ctx->err_recognition & MX_EF_EXPLODE)
            return ret;
    }
    return 0;
}

int extract_packet_props(MXCodecInternal *in, const MXPacket *pkt)
{
    mx_packet_unref(in->last_pkt_props);
    in->skip_side_data_pending = 0;
    if (!pkt)
        return 0;
    const int ret = mx_packet_copy_props(in->last_pkt_props, pkt);
    if (ret < 0)
        return ret;
    // The size tells the frames how much of the packet is left.
    in->last_pkt_props->size = pkt->size;
    in->skip_side_data_pending = 1;
    return 0;
}

int bsfs_init(MXCodecContext *ctx)
{
    MXCodecInternal *in = ctx->internal;
    DecodeFilterContext *s = &in->filter;
    if (s->nb_bsfs)
        return 0;

    const char *list = ctx->codec->bsfs ? ctx->codec->bsfs : "null";
    int ret = 0;
    char *dup = mx_strdup(list);
    char *save = nullptr;
    if (!dup)
        return MXERROR(ENOMEM);
    for (char *p = dup;; p = nullptr) {
        const char *name = mx_strtok(p, ",", &save);
        if (!name)
            break;
        const MXBitStreamFilter *filter = mx_bsf_get_by_name(name);
        if (!filter) {
            mx_log(ctx, MX_LOG_ERROR,
                   "A non-existing bitstream filter %s requested by a decoder. This is a bug, "
                   "please report it.\n",
                   name);
            ret = MXERROR_BUG;
            goto fail;
        }
        MXBSFContext *bsf = nullptr;
        if ((ret = mx_bsf_alloc(filter, &bsf)) < 0)
            goto fail;
        if ((ret = mx_dynarray_add_nofree(&s->bsfs, &s->nb_bsfs, bsf)) < 0) {
            mx_bsf_free(&bsf);
            goto fail;
        }
        if (s->nb_bsfs == 1) {
            // The packet timestamps of a context are in an unknown time base here.
            bsf->time_base_in = mx_make_q(1, 90000);
            ret = mxcodec_parameters_from_context(bsf->par_in, ctx);
        } else {
            const MXBSFContext *prev = s->bsfs[s->nb_bsfs - 2];
            bsf->time_base_in = prev->time_base_out;
            ret = mxcodec_parameters_copy(bsf->par_in, prev->par_out);
        }
        if (ret < 0 || (ret = mx_bsf_init(bsf)) < 0)
            goto fail;
    }
    mx_free(dup);
    return 0;
fail:
    mx_free(dup);
    qx_decode_bsfs_uninit(ctx);
    return ret;
}

// Asks the chain for the next packet, starting with its last filter.
int bsfs_poll(MXCodecContext *ctx, MXPacket *pkt)
{
    DecodeFilterContext *s = &ctx->internal->filter;
    int idx = s->nb_bsfs - 1;
    while (idx >= 0) {
        int ret = mx_bsf_receive_packet(s->bsfs[idx], pkt);
        if (ret == MXERROR(EAGAIN)) {
            idx--;
            continue;
        }
        if (ret < 0 && ret != MXERROR_EOF)
            return ret;
        if (idx == s->nb_bsfs - 1)
            return ret;
        idx++;
        ret = mx_bsf_send_packet(s->bsfs[idx], ret < 0 ? nullptr : pkt);
        if (ret < 0) {
            mx_log(ctx, MX_LOG_ERROR, "Error pre-processing a packet before decoding\n");
            mx_packet_unref(pkt);
            return ret;
        }
    }
    return MXERROR(EAGAIN);
}

int64_t guess_correct_pts(MXCodecContext *ctx, int64_t reordered_pts, int64_t dts)
{
    if (dts != MX_NOPTS_VALUE) {
        ctx->pts_correction_num_faulty_dts += dts <= ctx->pts_correction_last_dts;
        ctx->pts_correction_last_dts = dts;
    } else if (reordered_pts != MX_NOPTS_VALUE) {
        ctx->pts_correction_last_dts = reordered_pts;
    }
    if (reordered_pts != MX_NOPTS_VALUE) {
        ctx->pts_correction_num_faulty_pts += reordered_pts <= ctx->pts_correction_last_pts;
        ctx->pts_correction_last_pts = reordered_pts;
    } else if (dts != MX_NOPTS_VALUE) {
        ctx->pts_correction_last_pts = dts;
    }
    if ((ctx->pts_correction_num_faulty_pts <= ctx->pts_correction_num_faulty_dts ||
         dts == MX_NOPTS_VALUE) &&
        reordered_pts != MX_NOPTS_VALUE)
        return reordered_pts;
    return dts;
}

// Cuts the samples announced by side data and exports them with "skip_manual".
void handle_audio_skip(MXCodecContext *ctx, MXFrame *frame, int &got_frame)
{
    MXCodecInternal *in = ctx->internal;
    uint32_t discard = 0;
    uint8_t skip_reason = 0, discard_reason = 0;
    int side_size = 0;
    const uint8_t *side =
        in->skip_side_data_pending
            ? mx_packet_get_side_data(in->last_pkt_props, MX_PKT_DATA_SKIP_SAMPLES, &side_size)
            : nullptr;
    in->skip_side_data_pending = 0;
    if (side && side_size >= 10) {
        const int64_t skip = (int64_t)rl32(side) * in->skip_samples_multiplier;
        in->skip_samples = skip > INT_MAX ? INT_MAX : (int)skip;
        discard = rl32(side + 4);
        mx_log(ctx, MX_LOG_DEBUG, "skip %d / discard %d samples due to side data\n",
               in->skip_samples, (int)discard);
        skip_reason = side[8];
        discard_reason = side[9];
    }

    const bool manual = ctx->flags2 & MX_CODEC_FLAG2_SKIP_MANUAL;
    const MXRational sample_tb = mx_make_q(1, ctx->sample_rate);
    if ((frame->flags & MX_FRAME_FLAG_DISCARD) && got_frame && !manual) {
        in->skip_samples = in->skip_samples > frame->nb_samples ? in->skip_samples - frame->nb_samples : 0;
        got_frame = 0;
    }
    if (in->skip_samples > 0 && got_frame && !manual) {
        if (frame->nb_samples <= in->skip_samples) {
            got_frame = 0;
            in->skip_samples -= frame->nb_samples;
            mx_log(ctx, MX_LOG_DEBUG, "skip whole frame, skip left: %d\n", in->skip_samples);
        } else {
            mx_samples_copy(frame->extended_data, frame->extended_data, 0, in->skip_samples,
                            frame->nb_samples - in->skip_samples, frame->channels,
                            static_cast<MXSampleFormat>(frame->format));
            if (ctx->pkt_timebase.num && ctx->sample_rate) {
                const int64_t d = mx_rescale_q(in->skip_samples, sample_tb, ctx->pkt_timebase);
                if (frame->pts != MX_NOPTS_VALUE)
                    frame->pts += d;
                if (frame->pkt_pts != MX_NOPTS_VALUE)
                    frame->pkt_pts += d;
                if (frame->pkt_dts != MX_NOPTS_VALUE)
                    frame->pkt_dts += d;
                if (frame->pkt_duration >= d)
                    frame->pkt_duration -= d;
            } else {
                mx_log(ctx, MX_LOG_WARNING, "Could not update timestamps for skipped samples.\n");
            }
            mx_log(ctx, MX_LOG_DEBUG, "skip %d/%d samples\n", in->skip_samples, frame->nb_samples);
            frame->nb_samples -= in->skip_samples;
            in->skip_samples = 0;
        }
    }
    if (discard > 0 && discard <= (uint32_t)frame->nb_samples && got_frame && !manual) {
        if (discard == (uint32_t)frame->nb_samples) {
            got_frame = 0;
        } else {
            if (ctx->pkt_timebase.num && ctx->sample_rate)
                frame->pkt_duration =
                    mx_rescale_q(frame->nb_samples - (int)discard, sample_tb, ctx->pkt_timebase);
            else
                mx_log(ctx, MX_LOG_WARNING, "Could not update timestamps for discarded samples.\n");
            mx_log(ctx, MX_LOG_DEBUG, "discard %d/%d samples\n", (int)discard, frame->nb_samples);
            frame->nb_samples -= (int)discard;
        }
    }
    if (manual && got_frame) {
        MXFrameSideData *fside = mx_frame_new_side_data(frame, MX_FRAME_DATA_SKIP_SAMPLES, 10);
        if (fside) {
            wl32(fside->data, (uint32_t)in->skip_samples);
            wl32(fside->data + 4, discard);
            fside->data[8] = skip_reason;
            fside->data[9] = discard_reason;
            in->skip_samples = 0;
        }
    }
}

// One call of the decoder.
int decode_simple_internal(MXCodecContext *ctx, MXFrame *frame)
{
    MXCodecInternal *in = ctx->internal;
    MXPacket *pkt = in->ds.in_pkt;
    const MXCodec *codec = ctx->codec;
    int ret;

    if (!pkt->data && !in->draining) {
        mx_packet_unref(pkt);
        ret = qx_decode_get_packet(ctx, pkt);
        if (ret < 0 && ret != MXERROR_EOF)
            return ret;
    }
    // Some decoders misbehave when fed empty packets after they reported their end.
    if (in->draining_done)
        return MXERROR_EOF;
    // A packet of side data only, outside draining: its properties have been
    // taken, but there is nothing to decode, and it must not be mistaken for
    // the end of the stream.
    if (!in->draining && !pkt->size) {
        mx_packet_unref(pkt);
        return MXERROR(EAGAIN);
    }
    if (!pkt->data &&
        !((codec->capabilities & MX_CODEC_CAP_DELAY) || (ctx->active_thread_type & MX_THREAD_FRAME)))
        return MXERROR_EOF;

    int got_frame = 0;
    if (ctx->active_thread_type & MX_THREAD_FRAME) {
        ret = qx_thread_decode_frame(ctx, frame, &got_frame, pkt);
    } else {
        ret = codec->decode(ctx, frame, &got_frame, pkt);
        if (!(codec->caps_internal & MX_CODEC_CAP_INTERNAL_SETS_PKT_DTS))
            frame->pkt_dts = pkt->dts;
        if (codec->type == MXMEDIA_TYPE_VIDEO) {
            if (!ctx->has_b_frames)
                frame->pkt_pos = pkt->pos;
            if (!(codec->capabilities & MX_CODEC_CAP_DR1)) {
                if (!frame->sample_aspect_ratio.num)
                    frame->sample_aspect_ratio = ctx->sample_aspect_ratio;
                if (!frame->width)
                    frame->width = ctx->width;
                if (!frame->height)
                    frame->height = ctx->height;
                if (frame->format == MX_PIX_FMT_NONE)
                    frame->format = ctx->pix_fmt;
            }
        }
    }
    const int actual_got_frame = got_frame;

    if (codec->type == MXMEDIA_TYPE_VIDEO) {
        if (frame->flags & MX_FRAME_FLAG_DISCARD)
            got_frame = 0;
        if (got_frame)
            frame->best_effort_timestamp = guess_correct_pts(ctx, frame->pts, frame->pkt_dts);
    } else if (codec->type == MXMEDIA_TYPE_AUDIO) {
        if (ret >= 0 && got_frame) {
            frame->best_effort_timestamp = guess_correct_pts(ctx, frame->pts, frame->pkt_dts);
            if (frame->format == MX_SAMPLE_FMT_NONE)
                frame->format = ctx->sample_fmt;
            if (!frame->channel_layout)
                frame->channel_layout = ctx->channel_layout;
            if (!frame->channels)
                frame->channels = ctx->channels;
            if (!frame->sample_rate)
                frame->sample_rate = ctx->sample_rate;
        }
        handle_audio_skip(ctx, frame, got_frame);
    }

    if (codec->type == MXMEDIA_TYPE_AUDIO && !in->showed_multi_packet_warning && ret >= 0 &&
        ret != pkt->size && !(codec->capabilities & MX_CODEC_CAP_SUBFRAMES)) {
        mx_log(ctx, MX_LOG_WARNING, "Multiple frames in a packet.\n");
        in->showed_multi_packet_warning = 1;
    }

    if (!got_frame)
        mx_frame_unref(frame);
    if (ret >= 0 && codec->type == MXMEDIA_TYPE_VIDEO && !(ctx->flags & MX_CODEC_FLAG_TRUNCATED))
        ret = pkt->size;

    if (ctx->framerate.num > 0 && ctx->framerate.den > 0)
        ctx->time_base = mx_inv_q(mx_mul_q(ctx->framerate, mx_make_q(ctx->ticks_per_frame, 1)));

    if (in->draining && !actual_got_frame) {
        if (ret < 0) {
            // A decoder that keeps failing must not keep the caller draining forever.
            const int max_errors = kDrainingErrorsBase + ((ctx->active_thread_type & MX_THREAD_FRAME)
                                                              ? ctx->thread_count
                                                              : 1);
            if (in->nb_draining_errors++ >= max_errors) {
                mx_log(ctx, MX_LOG_ERROR,
                       "Too many errors when draining, this is a bug. Stop draining and force "
                       "EOF.\n");
                in->draining_done = 1;
                ret = MXERROR_BUG;
            }
        } else {
            in->draining_done = 1;
        }
    }

    if (ret >= 0)
        in->compat_decode_consumed += (size_t)ret;
    if (ret >= pkt->size || ret < 0) {
        mx_packet_unref(pkt);
    } else {
        const int consumed = ret;
        pkt->data += consumed;
        pkt->size -= consumed;
        in->last_pkt_props->size -= consumed;
        // A later frame of this packet has no packet timestamps of its own.
        pkt->pts = MX_NOPTS_VALUE;
        pkt->dts = MX_NOPTS_VALUE;
        in->last_pkt_props->pts = MX_NOPTS_VALUE;
        in->last_pkt_props->dts = MX_NOPTS_VALUE;
    }

    if (got_frame)
        mx_assert0(frame->buf[0]);
    return ret < 0 ? ret : 0;
}

int decode_simple_receive_frame(MXCodecContext *ctx, MXFrame *frame)
{
    while (!frame->buf[0]) {
        const int ret = decode_simple_internal(ctx, frame);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int decode_receive_frame_internal(MXCodecContext *ctx, MXFrame *frame)
{
    MXCodecInternal *in = ctx->internal;
    mx_assert0(!frame->buf[0]);

    int ret = ctx->codec->receive_frame ? ctx->codec->receive_frame(ctx, frame)
                                        : decode_simple_receive_frame(ctx, frame);
    if (ret == MXERROR_EOF)
        in->draining_done = 1;
    if (!ret) {
        // Only decoders that never call qx_get_buffer may return frames without decode data.
        mx_assert0((frame->private_ref && frame->private_ref->size == sizeof(FrameDecodeData)) ||
                   !(ctx->codec->capabilities & MX_CODEC_CAP_DR1));
        if (frame->private_ref) {
            auto *fdd = reinterpret_cast<FrameDecodeData *>(frame->private_ref->data);
            if (fdd->post_process && (ret = fdd->post_process(ctx, frame)) < 0) {
                mx_frame_unref(frame);
                return ret;
            }
        }
    }
    mx_buffer_unref(&frame->private_ref);
    return ret;
}

int apply_cropping(MXCodecContext *ctx, MXFrame *frame)
{
    if (frame->crop_left >= (size_t)INT_MAX - frame->crop_right ||
        frame->crop_top >= (size_t)INT_MAX - frame->crop_bottom ||
        frame->crop_left + frame->crop_right >= (size_t)frame->width ||
        frame->crop_top + frame->crop_bottom >= (size_t)frame->height) {
        mx_log(ctx, MX_LOG_WARNING,
               "Invalid cropping information set by a decoder: %zu/%zu/%zu/%zu (frame size "
               "%dx%d). This is a bug, please report it\n",
               frame->crop_left, frame->crop_right, frame->crop_top, frame->crop_bottom,
               frame->width, frame->height);
        frame->crop_left = frame->crop_right = frame->crop_top = frame->crop_bottom = 0;
        return 0;
    }
    if (!ctx->apply_cropping)
        return 0;
    return mx_frame_apply_cropping(frame, (ctx->flags & MX_CODEC_FLAG_UNALIGNED)
                                              ? MX_FRAME_CROP_UNALIGNED
                                              : 0);
}

bool is_open_decoder(MXCodecContext *ctx)
{
    return ctx && mxcodec_is_open(ctx) && mx_codec_is_decoder(ctx->codec);
}

// The older interface hands out frames whose planes it keeps alive itself.
int unrefcount_frame(MXCodecInternal *in, MXFrame *frame)
{
    mx_frame_unref(in->to_free);
    mx_frame_move_ref(in->to_free, frame);

    int ret = mx_frame_copy_props(frame, in->to_free);
    if (ret < 0)
        return ret;
    memcpy(frame->data, in->to_free->data, sizeof(frame->data));
    memcpy(frame->linesize, in->to_free->linesize, sizeof(frame->linesize));
    if (in->to_free->extended_data != in->to_free->data) {
        const int planes = in->to_free->channels;
        if (planes <= 0) {
            mx_frame_unref(frame);
            return MXERROR_BUG;
        }
        frame->extended_data =
            static_cast<uint8_t **>(mx_malloc_array((size_t)planes, sizeof(*frame->extended_data)));
        if (!frame->extended_data) {
            frame->extended_data = frame->data;
            mx_frame_unref(frame);
            return MXERROR(ENOMEM);
        }
        memcpy(frame->extended_data, in->to_free->extended_data,
               (size_t)planes * sizeof(*frame->extended_data));
    } else {
        frame->extended_data = frame->data;
    }
    frame->format = in->to_free->format;
    frame->width = in->to_free->width;
    frame->height = in->to_free->height;
    frame->channel_layout = in->to_free->channel_layout;
    frame->nb_samples = in->to_free->nb_samples;
    frame->channels = in->to_free->channels;
    return 0;
}

int compat_decode(MXCodecContext *ctx, MXFrame *frame, int *got_frame, const MXPacket *pkt)
{
    if (!is_open_decoder(ctx) || !frame || !got_frame)
        return MXERROR(EINVAL);
    MXCodecInternal *in = ctx->internal;
    const int pkt_size = pkt ? pkt->size : 0;
    int ret = 0;

    mx_assert0(in->compat_decode_consumed == 0);
    if (in->draining_done && pkt && pkt->size != 0) {
        mx_log(ctx, MX_LOG_WARNING, "Got unexpected packet after EOF\n");
        mxcodec_flush_buffers(ctx);
    }
    *got_frame = 0;
    in->compat_decode = 1;

    if (in->compat_decode_partial_size > 0 &&
        in->compat_decode_partial_size != (size_t)pkt_size) {
        mx_log(ctx, MX_LOG_ERROR, "Got unexpected packet size after a partial decode\n");
        ret = MXERROR(EINVAL);
        goto finish;
    }
    if (!in->compat_decode_partial_size) {
        ret = mxcodec_send_packet(ctx, pkt);
        if (ret == MXERROR_EOF) {
            ret = 0;
        } else if (ret == MXERROR(EAGAIN)) {
            // Every call drains all output, so the chain cannot be full here.
            ret = MXERROR_BUG;
            goto finish;
        } else if (ret < 0) {
            goto finish;
        }
    }

    while (ret >= 0) {
        ret = mxcodec_receive_frame(ctx, frame);
        if (ret < 0) {
            if (ret == MXERROR(EAGAIN) || ret == MXERROR_EOF)
                ret = 0;
            goto finish;
        }
        if (frame != in->compat_decode_frame) {
            if (!ctx->refcounted_frames && (ret = unrefcount_frame(in, frame)) < 0)
                goto finish;
            *got_frame = 1;
            frame = in->compat_decode_frame;
        } else if (!in->compat_decode_warned) {
            mx_log(ctx, MX_LOG_WARNING,
                   "The deprecated mxcodec_decode_* API cannot return all the frames for this "
                   "decoder. Some frames will be dropped. Update your code to the new decoding "
                   "API to fix this.\n");
            in->compat_decode_warned = 1;
        }
        if (in->draining || (!ctx->codec->bsfs && in->compat_decode_consumed < (size_t)pkt_size))
            break;
    }

finish:
    if (ret == 0) {
        // With real filters in front, the whole packet always counts as consumed.
        if (ctx->codec->bsfs)
            ret = pkt_size;
        else
            ret = in->compat_decode_consumed < (size_t)pkt_size ? (int)in->compat_decode_consumed
                                                                : pkt_size;
    }
    in->compat_decode_consumed = 0;
    in->compat_decode_partial_size = ret >= 0 ? (size_t)(pkt_size - ret) : 0;
    return ret;
}

// ---- Frame memory -------------------------------------------------------------

void decode_data_free(void *, uint8_t *data)
{
    auto *fdd = reinterpret_cast<FrameDecodeData *>(data);
    if (fdd->post_process_opaque_free)
        fdd->post_process_opaque_free(fdd->post_process_opaque);
    if (fdd->hwaccel_priv_free)
        fdd->hwaccel_priv_free(fdd->hwaccel_priv);
    mx_free(fdd);
}

MXBufferRef *alloc_zeroed(int size) { return mx_buffer_allocz(size); }

void reset_pool(FramePool *pool)
{
    for (auto &p : pool->pools)
        mx_buffer_pool_uninit(&p);
    pool->format = -1;
    pool->planes = pool->channels = pool->samples = 0;
    pool->width = pool->height = 0;
}

// Plane sizes of a picture of h rows with these line sizes.
int plane_sizes(MXPixelFormat fmt, int h, const int linesize[4], int size[4])
{
    uint8_t *dummy[4];
    const int total = mx_image_fill_pointers(dummy, fmt, h, nullptr, linesize);
    if (total < 0)
        return total;
    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get(fmt);
    size[0] = size[1] = size[2] = size[3] = 0;
    if (desc->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL)) {
        size[0] = linesize[0] * h;
        size[1] = total - size[0];
        return total;
    }
    bool has_plane[4] = {};
    for (const auto &c : desc->comp)
        if (c.depth)
            has_plane[c.plane] = true;
    has_plane[0] = true;
    int used = 0, last = 0;
    for (int i = 0; i < 4 && has_plane[i]; i++) {
        const int rows = (i == 1 || i == 2) ? -((-h) >> desc->log2_chroma_h) : h;
        size[i] = linesize[i] * rows;
        used += size[i];
        last = i;
    }
    size[last] += total - used;
    return total;
}

int update_frame_pool(MXCodecContext *ctx, MXFrame *frame)
{
    FramePool *pool = ctx->internal->pool;
    int ret;
    switch (ctx->codec_type) {
    case MXMEDIA_TYPE_VIDEO: {
        if (pool->format == frame->format && pool->width == frame->width &&
            pool->height == frame->height)
            return 0;
        int w = frame->width, h = frame->height;
        int linesize[4] = {};
        int size[4] = {};
        qx_align_dimensions2(ctx, &w, &h, pool->stride_align);
        for (;;) {
            if ((ret = mx_image_fill_linesizes(linesize, static_cast<MXPixelFormat>(frame->format), w)) < 0)
                goto fail;
            int unaligned = 0;
            for (int i = 0; i < 4; i++)
                unaligned |= linesize[i] % pool->stride_align[i];
            if (!unaligned)
                break;
            // Widen by the lowest set bit of the width until every line aligns.
            const int step = w & -w;
            if (!step || w > INT_MAX - step) {
                ret = MXERROR(EINVAL);
                goto fail;
            }
            w += step;
        }
        if ((ret = plane_sizes(static_cast<MXPixelFormat>(frame->format), h, linesize, size)) < 0)
            goto fail;
        for (int i = 0; i < 4; i++) {
            mx_buffer_pool_uninit(&pool->pools[i]);
            pool->linesize[i] = linesize[i];
            if (size[i]) {
                // 16 + 15 bytes of slack for vector loads past the last pixel.
                if (size[i] > INT_MAX - 31) {
                    ret = MXERROR(EINVAL);
                    goto fail;
                }
                pool->pools[i] = mx_buffer_pool_init(size[i] + 16 + 16 - 1, alloc_zeroed);
                if (!pool->pools[i]) {
                    ret = MXERROR(ENOMEM);
                    goto fail;
                }
            }
        }
        pool->format = frame->format;
        pool->width = frame->width;
        pool->height = frame->height;
        break;
    }
    case MXMEDIA_TYPE_AUDIO: {
        const int ch = frame->channels;
        const int planes = mx_sample_fmt_is_planar(static_cast<MXSampleFormat>(frame->format)) ? ch : 1;
        if (pool->format == frame->format && pool->planes == planes && pool->channels == ch &&
            frame->nb_samples == pool->samples)
            return 0;
        mx_buffer_pool_uninit(&pool->pools[0]);
        ret = mx_samples_get_buffer_size(&pool->linesize[0], ch, frame->nb_samples,
                                         static_cast<MXSampleFormat>(frame->format), 0);
        if (ret < 0)
            goto fail;
        pool->pools[0] = mx_buffer_pool_init(pool->linesize[0], nullptr);
        if (!pool->pools[0]) {
            ret = MXERROR(ENOMEM);
            goto fail;
        }
        pool->format = frame->format;
        pool->planes = planes;
        pool->channels = ch;
        pool->samples = frame->nb_samples;
        break;
    }
    default:
        return MXERROR(EINVAL);
    }
    return 0;
fail:
    reset_pool(pool);
    return ret;
}

int video_get_buffer(MXCodecContext *ctx, MXFrame *pic)
{
    FramePool *pool = ctx->internal->pool;
    if (pic->data[0] || pic->data[1] || pic->data[2] || pic->data[3]) {
        mx_log(ctx, MX_LOG_ERROR, "pic->data[*]!=NULL in mxcodec_default_get_buffer\n");
        return -1;
    }
    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get(static_cast<MXPixelFormat>(pic->format));
    if (!desc) {
        const char *name = mx_get_pix_fmt_name(static_cast<MXPixelFormat>(pic->format));
        mx_log(ctx, MX_LOG_ERROR, "Unable to get pixel format descriptor for format %s\n",
               name ? name : "none");
        return MXERROR(EINVAL);
    }
    memset(pic->data, 0, sizeof(pic->data));
    pic->extended_data = pic->data;
    int i = 0;
    for (; i < 4 && pool->pools[i]; i++) {
        pic->linesize[i] = pool->linesize[i];
        pic->buf[i] = mx_buffer_pool_get(pool->pools[i]);
        if (!pic->buf[i]) {
            mx_frame_unref(pic);
            return MXERROR(ENOMEM);
        }
        pic->data[i] = pic->buf[i]->data;
    }
    for (; i < MX_NUM_DATA_POINTERS; i++) {
        pic->data[i] = nullptr;
        pic->linesize[i] = 0;
    }
    if ((desc->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL)) && pic->data[1])
        mxpriv_set_systematic_pal2(reinterpret_cast<uint32_t *>(pic->data[1]),
                                   static_cast<MXPixelFormat>(pic->format));
    if (ctx->debug & MX_DEBUG_BUFFERS)
        mx_log(ctx, MX_LOG_DEBUG, "default_get_buffer called on pic %p\n", (void *)pic);
    return 0;
}

int audio_get_buffer(MXCodecContext *ctx, MXFrame *frame)
{
    FramePool *pool = ctx->internal->pool;
    const int planes = pool->planes;
    frame->linesize[0] = pool->linesize[0];
    if (planes > MX_NUM_DATA_POINTERS) {
        frame->extended_data =
            static_cast<uint8_t **>(mx_mallocz_array((size_t)planes, sizeof(*frame->extended_data)));
        frame->nb_extended_buf = planes - MX_NUM_DATA_POINTERS;
        frame->extended_buf = static_cast<MXBufferRef **>(
            mx_mallocz_array((size_t)frame->nb_extended_buf, sizeof(*frame->extended_buf)));
        if (!frame->extended_data || !frame->extended_buf) {
            if (!frame->extended_data)
                frame->extended_data = frame->data;
            mx_frame_unref(frame);
            return MXERROR(ENOMEM);
        }
    } else {
        frame->extended_data = frame->data;
    }
    for (int i = 0; i < (planes < MX_NUM_DATA_POINTERS ? planes : MX_NUM_DATA_POINTERS); i++) {
        frame->buf[i] = mx_buffer_pool_get(pool->pools[0]);
        if (!frame->buf[i]) {
            mx_frame_unref(frame);
            return MXERROR(ENOMEM);
        }
        frame->extended_data[i] = frame->data[i] = frame->buf[i]->data;
    }
    for (int i = 0; i < frame->nb_extended_buf; i++) {
        frame->extended_buf[i] = mx_buffer_pool_get(pool->pools[0]);
        if (!frame->extended_buf[i]) {
            mx_frame_unref(frame);
            return MXERROR(ENOMEM);
        }
        frame->extended_data[i + MX_NUM_DATA_POINTERS] = frame->extended_buf[i]->data;
    }
    if (ctx->debug & MX_DEBUG_BUFFERS)
        mx_log(ctx, MX_LOG_DEBUG, "default_get_buffer called on frame %p", (void *)frame);
    return 0;
}

// The planes the format needs must be there; others must be clear.
void validate_frame_allocation(MXCodecContext *ctx, MXFrame *frame)
{
    if (ctx->codec_type != MXMEDIA_TYPE_VIDEO)
        return;
    int num_planes = mx_pix_fmt_count_planes(static_cast<MXPixelFormat>(frame->format));
    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get(static_cast<MXPixelFormat>(frame->format));
    const uint64_t flags = desc ? desc->flags : 0;
    if (num_planes == 1 && (flags & MX_PIX_FMT_FLAG_PAL))
        num_planes = 2;
    if ((flags & MX_PIX_FMT_FLAG_PSEUDOPAL) && frame->data[1])
        num_planes = 2;
    for (int i = 0; i < num_planes; i++)
        mx_assert0(frame->data[i]);
    for (int i = num_planes; num_planes > 0 && i < MX_NUM_DATA_POINTERS; i++) {
        if (frame->data[i])
            mx_log(ctx, MX_LOG_ERROR,
                   "Buffer returned by get_buffer2() did not zero unused plane pointers\n");
        frame->data[i] = nullptr;
    }
}

int ceil_rshift(int a, int b) { return -((-a) >> b); }

}  // namespace

extern "C" {

int qx_decode_get_packet(MXCodecContext *ctx, MXPacket *pkt)
{
    MXCodecInternal *in = ctx->internal;
    if (in->draining)
        return MXERROR_EOF;
    int ret = bsfs_poll(ctx, pkt);
    if (ret == MXERROR_EOF)
        in->draining = 1;
    if (ret < 0)
        return ret;
    if ((ret = extract_packet_props(in, pkt)) < 0 || (ret = apply_param_change(ctx, pkt)) < 0) {
        mx_packet_unref(pkt);
        return ret;
    }
    if (ctx->codec->receive_frame)
        in->compat_decode_consumed += (size_t)pkt->size;
    return 0;
}

void qx_decode_bsfs_uninit(MXCodecContext *ctx)
{
    DecodeFilterContext *s = &ctx->internal->filter;
    for (int i = 0; i < s->nb_bsfs; i++)
        mx_bsf_free(&s->bsfs[i]);
    mx_freep(&s->bsfs);
    s->nb_bsfs = 0;
}

int mxcodec_send_packet(MXCodecContext *ctx, const MXPacket *pkt)
{
    if (!is_open_decoder(ctx))
        return MXERROR(EINVAL);
    MXCodecInternal *in = ctx->internal;
    if (in->draining)
        return MXERROR_EOF;
    if (pkt && !pkt->size && pkt->data)
        return MXERROR(EINVAL);

    int ret = bsfs_init(ctx);
    if (ret < 0)
        return ret;
    // The end of the stream was sent but the decoder has not asked for input since.
    if (in->filter.bsfs[0]->internal->eof)
        return MXERROR_EOF;
    mx_packet_unref(in->buffer_pkt);
    if (pkt && (pkt->data || pkt->side_data_elems) && (ret = mx_packet_ref(in->buffer_pkt, pkt)) < 0)
        return ret;
    ret = mx_bsf_send_packet(in->filter.bsfs[0], in->buffer_pkt);
    if (ret < 0) {
        mx_packet_unref(in->buffer_pkt);
        return ret;
    }
    if (!in->buffer_frame->buf[0]) {
        ret = decode_receive_frame_internal(ctx, in->buffer_frame);
        if (ret < 0 && ret != MXERROR(EAGAIN) && ret != MXERROR_EOF)
            return ret;
    }
    return 0;
}

int mxcodec_receive_frame(MXCodecContext *ctx, MXFrame *frame)
{
    mx_frame_unref(frame);
    if (!is_open_decoder(ctx) || !frame)
        return MXERROR(EINVAL);
    MXCodecInternal *in = ctx->internal;
    int ret = bsfs_init(ctx);
    if (ret < 0)
        return ret;
    if (in->buffer_frame->buf[0]) {
        mx_frame_move_ref(frame, in->buffer_frame);
    } else if ((ret = decode_receive_frame_internal(ctx, frame)) < 0) {
        return ret;
    }
    if (ctx->codec_type == MXMEDIA_TYPE_VIDEO && (ret = apply_cropping(ctx, frame)) < 0) {
        mx_frame_unref(frame);
        return ret;
    }
    ctx->frame_number++;
    return 0;
}

void mxcodec_flush_buffers(MXCodecContext *ctx)
{
    if (!ctx || !mxcodec_is_open(ctx))
        return;
    MXCodecInternal *in = ctx->internal;
    in->draining = 0;
    in->draining_done = 0;
    in->nb_draining_errors = 0;
    mx_frame_unref(in->buffer_frame);
    mx_frame_unref(in->compat_decode_frame);
    mx_packet_unref(in->buffer_pkt);
    in->buffer_pkt_valid = 0;
    mx_packet_unref(in->ds.in_pkt);
    if (ctx->active_thread_type & MX_THREAD_FRAME)
        qx_thread_flush(ctx);
    else if (ctx->codec->flush)
        ctx->codec->flush(ctx);
    ctx->pts_correction_last_pts = INT64_MIN;
    ctx->pts_correction_last_dts = INT64_MIN;
    qx_decode_bsfs_uninit(ctx);
    if (!ctx->refcounted_frames)
        mx_frame_unref(in->to_free);
}

int mxcodec_decode_video2(MXCodecContext *ctx, MXFrame *frame, int *got_frame,
                          const MXPacket *pkt)
{
    return compat_decode(ctx, frame, got_frame, pkt);
}

int mxcodec_decode_audio4(MXCodecContext *ctx, MXFrame *frame, int *got_frame,
                          const MXPacket *pkt)
{
    return compat_decode(ctx, frame, got_frame, pkt);
}

int mxcodec_decode_subtitle2(MXCodecContext *ctx, MXSubtitle *sub, int *got_sub, MXPacket *pkt)
{
    if (!is_open_decoder(ctx) || ctx->codec_type != MXMEDIA_TYPE_SUBTITLE || !sub || !got_sub ||
        !pkt)
        return MXERROR(EINVAL);
    if (!pkt->data && pkt->size)
        return MXERROR(EINVAL);
    *got_sub = 0;
    memset(sub, 0, sizeof(*sub));
    sub->pts = MX_NOPTS_VALUE;
    if (!(ctx->codec->capabilities & MX_CODEC_CAP_DELAY) && !pkt->size)
        return 0;
    const int ret = ctx->codec->decode(ctx, sub, got_sub, pkt);
    if (*got_sub)
        ctx->frame_number++;
    return ret;
}

int qx_attach_decode_data(MXFrame *frame)
{
    mx_buffer_unref(&frame->private_ref);
    auto *fdd = static_cast<FrameDecodeData *>(mx_mallocz(sizeof(FrameDecodeData)));
    if (!fdd)
        return MXERROR(ENOMEM);
    MXBufferRef *buf = mx_buffer_create(reinterpret_cast<uint8_t *>(fdd), sizeof(*fdd),
                                        decode_data_free, nullptr, MX_BUFFER_FLAG_READONLY);
    if (!buf) {
        mx_free(fdd);
        return MXERROR(ENOMEM);
    }
    frame->private_ref = buf;
    return 0;
}

int qx_decode_frame_props(MXCodecContext *ctx, MXFrame *frame)
{
    static constexpr struct {
        MXPacketSideDataType packet;
        MXFrameSideDataType frame;
    } kSideData[] = {
        {MX_PKT_DATA_REPLAYGAIN, MX_FRAME_DATA_REPLAYGAIN},
        {MX_PKT_DATA_DISPLAYMATRIX, MX_FRAME_DATA_DISPLAYMATRIX},
        {MX_PKT_DATA_SPHERICAL, MX_FRAME_DATA_SPHERICAL},
        {MX_PKT_DATA_STEREO3D, MX_FRAME_DATA_STEREO3D},
        {MX_PKT_DATA_AUDIO_SERVICE_TYPE, MX_FRAME_DATA_AUDIO_SERVICE_TYPE},
        {MX_PKT_DATA_MASTERING_DISPLAY_METADATA, MX_FRAME_DATA_MASTERING_DISPLAY_METADATA},
        {MX_PKT_DATA_CONTENT_LIGHT_LEVEL, MX_FRAME_DATA_CONTENT_LIGHT_LEVEL},
        {MX_PKT_DATA_A53_CC, MX_FRAME_DATA_A53_CC},
    };
    const MXPacket *pkt = ctx->internal ? ctx->internal->last_pkt_props : nullptr;
    if (pkt) {
        frame->pts = pkt->pts;
        frame->pkt_pts = pkt->pts;
        frame->pkt_pos = pkt->pos;
        frame->pkt_duration = pkt->duration;
        frame->pkt_size = pkt->size;
        for (const auto &sd : kSideData) {
            int size = 0;
            const uint8_t *data = mx_packet_get_side_data(pkt, sd.packet, &size);
            if (!data)
                continue;
            MXFrameSideData *fsd = mx_frame_new_side_data(frame, sd.frame, size);
            if (!fsd)
                return MXERROR(ENOMEM);
            if (size)
                memcpy(fsd->data, data, (size_t)size);
        }
        int size = 0;
        const uint8_t *meta = mx_packet_get_side_data(pkt, MX_PKT_DATA_STRINGS_METADATA, &size);
        int ret = mx_packet_unpack_dictionary(meta, size, &frame->metadata);
        if (ret < 0)
            return ret;
        if (pkt->flags & MX_PKT_FLAG_DISCARD)
            frame->flags |= MX_FRAME_FLAG_DISCARD;
        else
            frame->flags &= ~MX_FRAME_FLAG_DISCARD;
    }
    frame->reordered_opaque = ctx->reordered_opaque;
    if (frame->color_primaries == MXCOL_PRI_UNSPECIFIED)
        frame->color_primaries = ctx->color_primaries;
    if (frame->color_trc == MXCOL_TRC_UNSPECIFIED)
        frame->color_trc = ctx->color_trc;
    if (frame->colorspace == MXCOL_SPC_UNSPECIFIED)
        frame->colorspace = ctx->colorspace;
    if (frame->color_range == MXCOL_RANGE_UNSPECIFIED)
        frame->color_range = ctx->color_range;
    if (frame->chroma_location == MXCHROMA_LOC_UNSPECIFIED)
        frame->chroma_location = ctx->chroma_sample_location;

    switch (ctx->codec->type) {
    case MXMEDIA_TYPE_VIDEO:
        frame->format = ctx->pix_fmt;
        if (!frame->sample_aspect_ratio.num)
            frame->sample_aspect_ratio = ctx->sample_aspect_ratio;
        if (frame->width && frame->height &&
            mx_image_check_sar((unsigned)frame->width, (unsigned)frame->height,
                               frame->sample_aspect_ratio) < 0) {
            mx_log(ctx, MX_LOG_WARNING, "ignoring invalid SAR: %u/%u\n",
                   (unsigned)frame->sample_aspect_ratio.num, (unsigned)frame->sample_aspect_ratio.den);
            frame->sample_aspect_ratio = mx_make_q(0, 1);
        }
        break;
    case MXMEDIA_TYPE_AUDIO:
        if (!frame->sample_rate)
            frame->sample_rate = ctx->sample_rate;
        if (frame->format < 0)
            frame->format = ctx->sample_fmt;
        if (!frame->channel_layout) {
            if (ctx->channel_layout) {
                if (mx_get_channel_layout_nb_channels(ctx->channel_layout) != ctx->channels) {
                    mx_log(ctx, MX_LOG_ERROR, "Inconsistent channel configuration.\n");
                    return MXERROR(EINVAL);
                }
                frame->channel_layout = ctx->channel_layout;
            } else if (ctx->channels > kSaneNbChannels) {
                mx_log(ctx, MX_LOG_ERROR, "Too many channels: %d.\n", ctx->channels);
                return MXERROR(ENOSYS);
            }
        }
        frame->channels = ctx->channels;
        break;
    default:
        break;
    }
    return 0;
}

int qx_get_buffer(MXCodecContext *ctx, MXFrame *frame, int flags)
{
    bool override_dimensions = true;
    int ret = 0;
    if (ctx->codec_type == MXMEDIA_TYPE_VIDEO) {
        if (mx_image_check_size2((unsigned)ctx->width, (unsigned)ctx->height, ctx->max_pixels,
                                 MX_PIX_FMT_NONE, 0, ctx) < 0 ||
            ctx->pix_fmt < 0) {
            mx_log(ctx, MX_LOG_ERROR, "video_get_buffer: image parameters invalid\n");
            ret = MXERROR(EINVAL);
            goto fail;
        }
        if (frame->width <= 0 || frame->height <= 0) {
            const int cw = ceil_rshift(ctx->coded_width, ctx->lowres);
            const int ch = ceil_rshift(ctx->coded_height, ctx->lowres);
            frame->width = ctx->width > cw ? ctx->width : cw;
            frame->height = ctx->height > ch ? ctx->height : ch;
            override_dimensions = false;
        }
        if (frame->data[0] || frame->data[1] || frame->data[2] || frame->data[3]) {
            mx_log(ctx, MX_LOG_ERROR, "pic->data[*]!=NULL in get_buffer_internal\n");
            ret = MXERROR(EINVAL);
            goto fail;
        }
    }
    if ((ret = qx_decode_frame_props(ctx, frame)) < 0)
        goto fail;

    ctx->sw_pix_fmt = ctx->pix_fmt;
    ret = ctx->get_buffer2(ctx, frame, flags);
    if (ret >= 0) {
        validate_frame_allocation(ctx, frame);
        ret = qx_attach_decode_data(frame);
    }
    if (ctx->codec_type == MXMEDIA_TYPE_VIDEO && !override_dimensions &&
        !(ctx->codec->caps_internal & MX_CODEC_CAP_INTERNAL_EXPORTS_CROPPING)) {
        frame->width = ctx->width;
        frame->height = ctx->height;
    }
    if (ret < 0)
        mx_frame_unref(frame);
fail:
    if (ret < 0) {
        mx_log(ctx, MX_LOG_ERROR, "get_buffer() failed\n");
        frame->width = frame->height = 0;
    }
    return ret;
}

int qx_reget_buffer(MXCodecContext *mxctx, MXFrame *frame)
{
    mx_assert0(mxctx->codec_type == MXMEDIA_TYPE_VIDEO);
    int ret;
    if (frame->data[0] && (frame->width != mxctx->width || frame->height != mxctx->height ||
                           frame->format != mxctx->pix_fmt)) {
        const char *from = mx_get_pix_fmt_name(static_cast<MXPixelFormat>(frame->format));
        const char *to = mx_get_pix_fmt_name(mxctx->pix_fmt);
        mx_log(mxctx, MX_LOG_WARNING,
               "Picture changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s in reget buffer()\n",
               frame->width, frame->height, from ? from : "none", mxctx->width, mxctx->height,
               to ? to : "none");
        mx_frame_unref(frame);
    }
    if (!frame->data[0]) {
        ret = qx_get_buffer(mxctx, frame, MX_GET_BUFFER_FLAG_REF);
    } else if (mx_frame_is_writable(frame)) {
        ret = qx_decode_frame_props(mxctx, frame);
    } else {
        MXFrame *old = mx_frame_alloc();
        if (!old) {
            ret = MXERROR(ENOMEM);
        } else {
            mx_frame_move_ref(old, frame);
            ret = qx_get_buffer(mxctx, frame, MX_GET_BUFFER_FLAG_REF);
            if (ret >= 0)
                mx_frame_copy(frame, old);
            mx_frame_free(&old);
        }
    }
    if (ret < 0)
        mx_log(mxctx, MX_LOG_ERROR, "reget_buffer() failed\n");
    return ret;
}

int qx_get_format(MXCodecContext *ctx, const enum MXPixelFormat *fmt)
{
    unsigned n = 0;
    while (fmt[n] != MX_PIX_FMT_NONE)
        n++;
    mx_assert0(n >= 1);
    const MXPixFmtDescriptor *last = mx_pix_fmt_desc_get(fmt[n - 1]);
    if (!last || !(last->flags & MX_PIX_FMT_FLAG_HWACCEL))
        ctx->sw_pix_fmt = fmt[n - 1];

    auto *choices = static_cast<MXPixelFormat *>(mx_malloc_array(n + 1, sizeof(MXPixelFormat)));
    if (!choices)
        return MX_PIX_FMT_NONE;
    memcpy(choices, fmt, (n + 1) * sizeof(*choices));

    MXPixelFormat ret = ctx->get_format(ctx, choices);
    if (ret != MX_PIX_FMT_NONE) {
        const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get(ret);
        if (!desc) {
            mx_log(ctx, MX_LOG_ERROR, "Invalid format returned by get_format() callback.\n");
            ret = MX_PIX_FMT_NONE;
        } else {
            mx_log(ctx, MX_LOG_DEBUG, "Format %s chosen by get_format().\n", desc->name);
            unsigned i = 0;
            while (i < n && fmt[i] != ret)
                i++;
            if (i == n) {
                mx_log(ctx, MX_LOG_ERROR,
                       "Invalid return from get_format(): %s not in possible list.\n", desc->name);
                ret = MX_PIX_FMT_NONE;
            }
        }
    }
    mx_free(choices);
    return ret;
}

enum MXPixelFormat mxcodec_default_get_format(MXCodecContext *, const enum MXPixelFormat *fmt)
{
    if (!fmt || fmt[0] == MX_PIX_FMT_NONE)
        return MX_PIX_FMT_NONE;
    const enum MXPixelFormat *p = fmt;
    while (p[1] != MX_PIX_FMT_NONE)
        p++;
    return *p;
}

int mxcodec_default_get_buffer2(MXCodecContext *ctx, MXFrame *frame, int)
{
    if (ctx->codec_type != MXMEDIA_TYPE_VIDEO && ctx->codec_type != MXMEDIA_TYPE_AUDIO)
        return -1;
    const int ret = update_frame_pool(ctx, frame);
    if (ret < 0)
        return ret;
    return ctx->codec_type == MXMEDIA_TYPE_VIDEO ? video_get_buffer(ctx, frame)
                                                 : audio_get_buffer(ctx, frame);
}

}  // extern "C"
