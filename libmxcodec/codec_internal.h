// Decoder framework internals shared by the files of libmxcodec; not installed.
#ifndef MXCODEC_CODEC_INTERNAL_H
#define MXCODEC_CODEC_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "libmxcodec/bsf.h"
#include "libmxcodec/codec.h"
#include "libmxutil/buffer.h"
#include "libmxutil/frame.h"

extern "C" {

// MXCodec.caps_internal
#define MX_CODEC_CAP_INTERNAL_INIT_THREADSAFE (1 << 0) // init needs no global lock
#define MX_CODEC_CAP_INTERNAL_INIT_CLEANUP    (1 << 1) // call close even when init failed
#define MX_CODEC_CAP_INTERNAL_SETS_PKT_DTS    (1 << 2) // the decoder sets frame->pkt_dts
#define MX_CODEC_CAP_INTERNAL_SKIP_FRAME_FILL_PARAM (1 << 3)
#define MX_CODEC_CAP_INTERNAL_EXPORTS_CROPPING (1 << 4) // crop_* set on frames

// Default allocator state: one pool per plane, keyed by the geometry.
struct FramePool {
    MXBufferPool *pools[4];
    int format;
    int width, height;
    int stride_align[MX_NUM_DATA_POINTERS];
    int linesize[4];
    int planes;
    int channels;
    int samples;
};

struct DecodeSimpleContext {
    MXPacket *in_pkt;
    MXFrame *out_frame;
};

struct DecodeFilterContext {
    MXBSFContext **bsfs;
    int nb_bsfs;
};

// Attached to every frame from qx_get_buffer, in frame->private_ref.
struct FrameDecodeData {
    // Run on the frame just before it is returned to the caller.
    int (*post_process)(void *logctx, MXFrame *frame);
    void *post_process_opaque;
    void (*post_process_opaque_free)(void *opaque);
    void *hwaccel_priv;
    void (*hwaccel_priv_free)(void *priv);
};

struct MXCodecInternal {
    int is_copy;           // a worker thread's copy of the context
    int allocate_progress; // frame threading needs progress records
    int last_audio_frame;
    MXFrame *to_free;
    FramePool *pool;
    void *thread_ctx;
    DecodeSimpleContext ds;
    DecodeFilterContext filter;
    MXPacket *last_pkt_props; // properties of the packet being decoded (size included)
    uint8_t *byte_buffer;
    unsigned int byte_buffer_size;
    void *frame_thread_encoder;
    int skip_samples;
    void *hwaccel_priv_data;
    int draining;
    MXPacket *buffer_pkt;
    int buffer_pkt_valid;
    MXFrame *buffer_frame;
    int draining_done;
    int compat_decode;
    int compat_decode_warned;
    size_t compat_decode_consumed;
    size_t compat_decode_partial_size;
    MXFrame *compat_decode_frame;
    int showed_multi_packet_warning;
    int skip_samples_multiplier;
    int nb_draining_errors;
    // last_pkt_props came from a packet whose skip-samples side data has not
    // been applied yet: it is applied once per packet, not once per step.
    int skip_side_data_pending;
};

// ---- Services for decoders -------------------------------------------------

// Checks the size against max_pixels and stores it (display size shifted by
// lowres, rounded up). On failure both become 0 and the error is returned.
int qx_set_dimensions(MXCodecContext *ctx, int width, int height);
// Stores a sample aspect ratio valid for the current size; an invalid one
// becomes 0/1 with a warning and the check's error.
int qx_set_sar(MXCodecContext *ctx, int num, int den);

// Fills frame properties and obtains frame memory through get_buffer2.
// flags: MX_GET_BUFFER_FLAG_REF for frames kept as references.
int qx_get_buffer(MXCodecContext *ctx, MXFrame *frame, int flags);
// Makes an existing video frame writable again, or allocates it.
int qx_reget_buffer(MXCodecContext *ctx, MXFrame *frame);
// Lets get_format choose from the MX_PIX_FMT_NONE-terminated list; -1 on failure.
int qx_get_format(MXCodecContext *ctx, const enum MXPixelFormat *fmt);
// Copies the properties of the packet being decoded and of ctx into frame.
int qx_decode_frame_props(MXCodecContext *ctx, MXFrame *frame);
// Attaches a fresh zeroed FrameDecodeData to frame->private_ref.
int qx_attach_decode_data(MXFrame *frame);
// The next filtered packet into the blank pkt: 0, MXERROR(EAGAIN), MXERROR_EOF.
int qx_decode_get_packet(MXCodecContext *ctx, MXPacket *pkt);
// Frees the bitstream-filter chain of ctx.
void qx_decode_bsfs_uninit(MXCodecContext *ctx);

// Opens a nested context from inside a decoder's init.
int qx_codec_open2_recursive(MXCodecContext *ctx, const MXCodec *codec, MXDictionary **options);

// Position just after a 00 00 01 prefix found in [p, end) (state carries the
// last bytes across calls), or end.
const uint8_t *mxpriv_find_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state);

// Aligned frame size for a pixel format (width to 16, height to 32 for the
// planar YUV, gray and GBR formats, plus the H.264 extras); linesize_align
// receives the stride alignment of each plane.
void qx_align_dimensions2(MXCodecContext *ctx, int *width, int *height,
                          int linesize_align[MX_NUM_DATA_POINTERS]);

// Bit rate of an open decoder: from the sample size for fixed-size audio,
// else bit_rate.
int64_t qx_get_bit_rate(const MXCodecContext *ctx);

// Frees the decode-path state of a closing context (frames, packets, pools).
void qx_decode_uninit(MXCodecContext *ctx);

}  // extern "C"

#endif  // MXCODEC_CODEC_INTERNAL_H
