/*
 * MXCodecParameters: the portable description of one stream, filled by
 * demuxers and consumed by decoders. It owns its extradata, which is always
 * followed by MX_PACKET_PADDING_SIZE zero bytes. Plain data: one thread at a
 * time.
 *
 *     MXCodecParameters *par = mxcodec_parameters_alloc();
 *     if (par && mxcodec_parameters_from_context(par, ctx) == 0)
 *         ...;
 *     mxcodec_parameters_free(&par);
 */
#ifndef MXCODEC_CODEC_PAR_H
#define MXCODEC_CODEC_PAR_H

#include <stdint.h>

#include "libmxcodec/codec_id.h"
#include "libmxutil/export.h"
#include "libmxutil/identity.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

/* Field order of interlaced video. */
enum MXFieldOrder {
    MX_FIELD_UNKNOWN = 0,
    MX_FIELD_PROGRESSIVE = 1,
    MX_FIELD_TT = 2, /* top field coded and shown first */
    MX_FIELD_BB = 3, /* bottom field coded and shown first */
    MX_FIELD_TB = 4, /* top coded first, shown second */
    MX_FIELD_BT = 5  /* bottom coded first, shown second */
};

typedef struct MXCodecParameters {
    enum MXMediaType codec_type;
    enum MXCodecID codec_id;
    uint32_t codec_tag; /* fourcc from the container, least significant byte first */
    uint8_t *extradata; /* owned; followed by 64 zero bytes */
    int extradata_size;
    int format; /* enum MXPixelFormat or enum MXSampleFormat; -1 unset */
    int64_t bit_rate;
    int bits_per_coded_sample;
    int bits_per_raw_sample;
    int profile; /* -99 unknown */
    int level;   /* -99 unknown */
    int width;
    int height;
    MXRational sample_aspect_ratio; /* 0/1 unknown */
    enum MXFieldOrder field_order;
    enum MXColorRange color_range;
    enum MXColorPrimaries color_primaries;
    enum MXColorTransferCharacteristic color_trc;
    enum MXColorSpace color_space;
    enum MXChromaLocation chroma_location;
    int video_delay; /* reorder depth */
    uint64_t channel_layout;
    int channels;
    int sample_rate;
    int block_align;
    int frame_size;
    int initial_padding;
    int trailing_padding;
    int seek_preroll;
} MXCodecParameters;

/* Zeroed parameters with the reset values (format -1, unknown profile ...), or NULL. */
MX_API MXCodecParameters *mxcodec_parameters_alloc(void);

/* Frees the extradata and the parameters and sets *par to NULL; NULL-safe. */
MX_API void mxcodec_parameters_free(MXCodecParameters **par);

/*
 * Resets dst, copies every field of src and gives dst its own padded copy
 * of the extradata. 0 or MXERROR(ENOMEM) (dst then has no extradata).
 */
MX_API int mxcodec_parameters_copy(MXCodecParameters *dst, const MXCodecParameters *src);

MX_END_DECLS

#endif /* MXCODEC_CODEC_PAR_H */
