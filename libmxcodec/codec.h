/*
 * Decoders and decoder instances.
 *
 * MXCodec is the constant descriptor of one decoder; the registry lists the
 * decoders built into the library. MXCodecContext is one decoder instance:
 * allocate it for a codec, configure it through fields, parameters or
 * options, open it, feed packets and take frames, then free it.
 *
 *     const MXCodec *dec = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
 *     MXCodecContext *ctx = mxcodec_alloc_context3(dec);
 *     ctx->sample_rate = 48000;
 *     ctx->channels = 2;
 *     if (ctx && mxcodec_open2(ctx, dec, NULL) == 0) {
 *         MXFrame *frame = mx_frame_alloc();
 *         int r = mxcodec_send_packet(ctx, pkt);      // 0, or MXERROR(EAGAIN): receive first
 *         while (r >= 0 && (r = mxcodec_receive_frame(ctx, frame)) == 0)
 *             use(frame);                             // MXERROR(EAGAIN): send more
 *         mxcodec_send_packet(ctx, NULL);             // end of stream: drain
 *         while (mxcodec_receive_frame(ctx, frame) == 0)
 *             use(frame);                             // until MXERROR_EOF
 *         mx_frame_free(&frame);
 *     }
 *     mxcodec_free_context(&ctx);
 *
 * Threading: the registry and the descriptor tables may be used from any
 * thread. One context is driven by one thread at a time; opening contexts
 * on several threads at once is safe (a process-wide lock serialises the
 * decoders whose set-up is not thread-safe).
 */
#ifndef MXCODEC_CODEC_H
#define MXCODEC_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "libmxcodec/codec_id.h"
#include "libmxcodec/codec_par.h"
#include "libmxcodec/packet.h"
#include "libmxutil/buffer.h"
#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/frame.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"
#include "libmxutil/samplefmt.h"

MX_BEGIN_DECLS

#define MXCODEC_VERSION_MAJOR 58
#define MXCODEC_VERSION_MINOR 18
#define MXCODEC_VERSION_MICRO 100
#define MXCODEC_VERSION_INT \
    MX_VERSION_INT(MXCODEC_VERSION_MAJOR, MXCODEC_VERSION_MINOR, MXCODEC_VERSION_MICRO)

/* Zero bytes that follow every input buffer given to a decoder. */
#define MX_INPUT_BUFFER_PADDING_SIZE 64

/* MXCodec.capabilities */
#define MX_CODEC_CAP_DRAW_HORIZ_BAND (1 << 0)
#define MX_CODEC_CAP_DR1             (1 << 1)  /* frame memory comes from get_buffer2 */
#define MX_CODEC_CAP_TRUNCATED       (1 << 3)
#define MX_CODEC_CAP_DELAY           (1 << 5)  /* holds frames back: drain with empty packets */
#define MX_CODEC_CAP_SUBFRAMES       (1 << 8)  /* one packet may carry several frames */
#define MX_CODEC_CAP_EXPERIMENTAL    (1 << 9)
#define MX_CODEC_CAP_CHANNEL_CONF    (1 << 10)
#define MX_CODEC_CAP_FRAME_THREADS   (1 << 12)
#define MX_CODEC_CAP_SLICE_THREADS   (1 << 13)
#define MX_CODEC_CAP_PARAM_CHANGE    (1 << 14)
#define MX_CODEC_CAP_AUTO_THREADS    (1 << 15)

/* MXCodecContext.flags */
#define MX_CODEC_FLAG_UNALIGNED      (1 << 0)
#define MX_CODEC_FLAG_QSCALE         (1 << 1)
#define MX_CODEC_FLAG_4MV            (1 << 2)
#define MX_CODEC_FLAG_OUTPUT_CORRUPT (1 << 3)
#define MX_CODEC_FLAG_QPEL           (1 << 4)
#define MX_CODEC_FLAG_PASS1          (1 << 9)
#define MX_CODEC_FLAG_PASS2          (1 << 10)
#define MX_CODEC_FLAG_LOOP_FILTER    (1 << 11)
#define MX_CODEC_FLAG_GRAY           (1 << 13)
#define MX_CODEC_FLAG_PSNR           (1 << 15)
#define MX_CODEC_FLAG_TRUNCATED      (1 << 16)
#define MX_CODEC_FLAG_INTERLACED_DCT (1 << 18)
#define MX_CODEC_FLAG_LOW_DELAY      (1 << 19)
#define MX_CODEC_FLAG_GLOBAL_HEADER  (1 << 22)
#define MX_CODEC_FLAG_BITEXACT       (1 << 23)
#define MX_CODEC_FLAG_AC_PRED        (1 << 24)
#define MX_CODEC_FLAG_INTERLACED_ME  (1 << 29)
#define MX_CODEC_FLAG_CLOSED_GOP     (1U << 31)

/* MXCodecContext.flags2 */
#define MX_CODEC_FLAG2_FAST          (1 << 0)
#define MX_CODEC_FLAG2_NO_OUTPUT     (1 << 2)
#define MX_CODEC_FLAG2_LOCAL_HEADER  (1 << 3)
#define MX_CODEC_FLAG2_CHUNKS        (1 << 15)
#define MX_CODEC_FLAG2_IGNORE_CROP   (1 << 16)
#define MX_CODEC_FLAG2_SHOW_ALL      (1 << 22)
#define MX_CODEC_FLAG2_EXPORT_MVS    (1 << 28)
#define MX_CODEC_FLAG2_SKIP_MANUAL   (1 << 29) /* export skip-samples side data instead of cutting */
#define MX_CODEC_FLAG2_RO_FLUSH_NOOP (1 << 30)

/* MXCodecContext.err_recognition */
#define MX_EF_CRCCHECK   (1 << 0)
#define MX_EF_BITSTREAM  (1 << 1)
#define MX_EF_BUFFER     (1 << 2)
#define MX_EF_EXPLODE    (1 << 3) /* damaged input is fatal */
#define MX_EF_IGNORE_ERR (1 << 15)
#define MX_EF_CAREFUL    (1 << 16)
#define MX_EF_COMPLIANT  (1 << 17)
#define MX_EF_AGGRESSIVE (1 << 18)

/* MXCodecContext.workaround_bugs */
#define MX_BUG_AUTODETECT       1
#define MX_BUG_XVID_ILACE       4
#define MX_BUG_UMP4             8
#define MX_BUG_NO_PADDING       16
#define MX_BUG_AMV              32
#define MX_BUG_QPEL_CHROMA      64
#define MX_BUG_STD_QPEL         128
#define MX_BUG_QPEL_CHROMA2     256
#define MX_BUG_DIRECT_BLOCKSIZE 512
#define MX_BUG_EDGE             1024
#define MX_BUG_HPEL_CHROMA      2048
#define MX_BUG_DC_CLIP          4096
#define MX_BUG_MS               8192
#define MX_BUG_TRUNCATED        16384
#define MX_BUG_IEDGE            32768

/* MXCodecContext.strict_std_compliance */
#define MX_COMPLIANCE_VERY_STRICT  2
#define MX_COMPLIANCE_STRICT       1
#define MX_COMPLIANCE_NORMAL       0
#define MX_COMPLIANCE_UNOFFICIAL   (-1)
#define MX_COMPLIANCE_EXPERIMENTAL (-2)

/* MXCodecContext.error_concealment */
#define MX_EC_GUESS_MVS   1
#define MX_EC_DEBLOCK     2
#define MX_EC_FAVOR_INTER 256

/* MXCodecContext.debug */
#define MX_DEBUG_PICT_INFO 1
#define MX_DEBUG_RC        2
#define MX_DEBUG_BITSTREAM 4
#define MX_DEBUG_MB_TYPE   8
#define MX_DEBUG_QP        16
#define MX_DEBUG_DCT_COEFF 64
#define MX_DEBUG_SKIP      128
#define MX_DEBUG_STARTCODE 256
#define MX_DEBUG_ER        1024
#define MX_DEBUG_MMCO      2048
#define MX_DEBUG_BUGS      4096
#define MX_DEBUG_BUFFERS   32768
#define MX_DEBUG_THREADS   65536
#define MX_DEBUG_GREEN_MD  8388608
#define MX_DEBUG_NOMC      16777216

/* MXCodecContext.thread_type / active_thread_type */
#define MX_THREAD_FRAME 1
#define MX_THREAD_SLICE 2

/* MXCodecContext.slice_flags */
#define MX_SLICE_FLAG_CODED_ORDER 0x0001
#define MX_SLICE_FLAG_ALLOW_FIELD 0x0002 /* draw_horiz_band may be called for one field */
#define MX_SLICE_FLAG_ALLOW_PLANE 0x0004

/* MXCodecContext.idct_algo */
#define MX_IDCT_AUTO          0
#define MX_IDCT_INT           1
#define MX_IDCT_SIMPLE        2
#define MX_IDCT_SIMPLEMMX     3
#define MX_IDCT_ARM           7
#define MX_IDCT_ALTIVEC       8
#define MX_IDCT_SIMPLEARM     10
#define MX_IDCT_XVID          14
#define MX_IDCT_SIMPLEARMV5TE 16
#define MX_IDCT_SIMPLEARMV6   17
#define MX_IDCT_FAAN          20
#define MX_IDCT_SIMPLENEON    22
#define MX_IDCT_SIMPLEAUTO    128

/* MXCodecContext.dct_algo */
#define MX_DCT_AUTO    0
#define MX_DCT_FASTINT 1
#define MX_DCT_INT     2
#define MX_DCT_MMX     3
#define MX_DCT_ALTIVEC 5
#define MX_DCT_FAAN    6

/* MXCodecContext.sub_charenc_mode */
#define MX_SUB_CHARENC_MODE_DO_NOTHING  (-1)
#define MX_SUB_CHARENC_MODE_AUTOMATIC   0
#define MX_SUB_CHARENC_MODE_PRE_DECODER 1
#define MX_SUB_CHARENC_MODE_IGNORE      2

/* MXCodecContext.sub_text_format */
#define MX_SUB_TEXT_FMT_ASS              0
#define MX_SUB_TEXT_FMT_ASS_WITH_TIMINGS 1

/* MXCodecContext.properties */
#define MX_CODEC_PROPERTY_LOSSLESS        0x00000001
#define MX_CODEC_PROPERTY_CLOSED_CAPTIONS 0x00000002

/* MXCodecContext.hwaccel_flags */
#define MX_HWACCEL_FLAG_IGNORE_LEVEL           (1 << 0)
#define MX_HWACCEL_FLAG_ALLOW_HIGH_DEPTH       (1 << 1)
#define MX_HWACCEL_FLAG_ALLOW_PROFILE_MISMATCH (1 << 2)

/* get_buffer2 flags: the frame is kept as a reference for later prediction. */
#define MX_GET_BUFFER_FLAG_REF (1 << 0)

/* Profiles and levels; -99 means unknown. */
#define MX_PROFILE_UNKNOWN  (-99)
#define MX_PROFILE_RESERVED (-100)
#define MX_LEVEL_UNKNOWN    (-99)

#define MX_PROFILE_AAC_MAIN      0
#define MX_PROFILE_AAC_LOW       1
#define MX_PROFILE_AAC_SSR       2
#define MX_PROFILE_AAC_LTP       3
#define MX_PROFILE_AAC_HE        4
#define MX_PROFILE_AAC_HE_V2     28
#define MX_PROFILE_AAC_LD        22
#define MX_PROFILE_AAC_ELD       38
#define MX_PROFILE_MPEG2_AAC_LOW 128
#define MX_PROFILE_MPEG2_AAC_HE  131

#define MX_PROFILE_DTS         20
#define MX_PROFILE_DTS_ES      30
#define MX_PROFILE_DTS_96_24   40
#define MX_PROFILE_DTS_HD_HRA  50
#define MX_PROFILE_DTS_HD_MA   60
#define MX_PROFILE_DTS_EXPRESS 70

#define MX_PROFILE_MPEG4_SIMPLE          0
#define MX_PROFILE_MPEG4_CORE            2
#define MX_PROFILE_MPEG4_MAIN            3
#define MX_PROFILE_MPEG4_ADVANCED_SIMPLE 15

/* H.264 profile_idc values, with the constraint flags folded in above bit 8. */
#define MX_PROFILE_H264_CONSTRAINED          (1 << 9)
#define MX_PROFILE_H264_INTRA                (1 << 11)
#define MX_PROFILE_H264_BASELINE             66
#define MX_PROFILE_H264_CONSTRAINED_BASELINE (66 | MX_PROFILE_H264_CONSTRAINED)
#define MX_PROFILE_H264_MAIN                 77
#define MX_PROFILE_H264_EXTENDED             88
#define MX_PROFILE_H264_HIGH                 100
#define MX_PROFILE_H264_HIGH_10              110
#define MX_PROFILE_H264_HIGH_10_INTRA        (110 | MX_PROFILE_H264_INTRA)
#define MX_PROFILE_H264_MULTIVIEW_HIGH       118
#define MX_PROFILE_H264_HIGH_422             122
#define MX_PROFILE_H264_HIGH_422_INTRA       (122 | MX_PROFILE_H264_INTRA)
#define MX_PROFILE_H264_STEREO_HIGH          128
#define MX_PROFILE_H264_HIGH_444             144
#define MX_PROFILE_H264_HIGH_444_PREDICTIVE  244
#define MX_PROFILE_H264_HIGH_444_INTRA       (244 | MX_PROFILE_H264_INTRA)
#define MX_PROFILE_H264_CAVLC_444            44

/* HEVC general_profile_idc values. */
#define MX_PROFILE_HEVC_MAIN               1
#define MX_PROFILE_HEVC_MAIN_10            2
#define MX_PROFILE_HEVC_MAIN_STILL_PICTURE 3
#define MX_PROFILE_HEVC_REXT               4

#define MX_PROFILE_SBC_MSBC 1

/* How much of the input a decoder may skip. */
enum MXDiscard {
    MXDISCARD_NONE = -16,    /* nothing */
    MXDISCARD_DEFAULT = 0,   /* useless packets such as empty ones */
    MXDISCARD_NONREF = 8,    /* non-reference frames */
    MXDISCARD_BIDIR = 16,    /* bidirectionally predicted frames */
    MXDISCARD_NONINTRA = 24, /* all but intra frames */
    MXDISCARD_NONKEY = 32,   /* all but key frames */
    MXDISCARD_ALL = 48
};

enum MXAudioServiceType {
    MX_AUDIO_SERVICE_TYPE_MAIN = 0,
    MX_AUDIO_SERVICE_TYPE_EFFECTS = 1,
    MX_AUDIO_SERVICE_TYPE_VISUALLY_IMPAIRED = 2,
    MX_AUDIO_SERVICE_TYPE_HEARING_IMPAIRED = 3,
    MX_AUDIO_SERVICE_TYPE_DIALOGUE = 4,
    MX_AUDIO_SERVICE_TYPE_COMMENTARY = 5,
    MX_AUDIO_SERVICE_TYPE_EMERGENCY = 6,
    MX_AUDIO_SERVICE_TYPE_VOICE_OVER = 7,
    MX_AUDIO_SERVICE_TYPE_KARAOKE = 8,
    MX_AUDIO_SERVICE_TYPE_NB
};

/* Rate-control override of a frame range (encoder setting, carried only). */
typedef struct MXRcOverride {
    int start_frame;
    int end_frame;
    int qscale;
    float quality_factor;
} MXRcOverride;

enum MXSubtitleType {
    MX_SUBTITLE_NONE = 0,
    MX_SUBTITLE_BITMAP,
    MX_SUBTITLE_TEXT,
    MX_SUBTITLE_ASS
};

#define MX_SUBTITLE_FLAG_FORCED 0x00000001

typedef struct MXSubtitleRect {
    int x, y, w, h;
    int nb_colors;
    uint8_t *data[4]; /* bitmap: indices in data[0], palette in data[1] */
    int linesize[4];
    enum MXSubtitleType type;
    char *text;
    char *ass;
    int flags; /* MX_SUBTITLE_FLAG_* */
} MXSubtitleRect;

typedef struct MXSubtitle {
    uint16_t format; /* 0 graphics, 1 text */
    uint32_t start_display_time; /* ms, relative to pts */
    uint32_t end_display_time;
    unsigned num_rects;
    MXSubtitleRect **rects;
    int64_t pts; /* MX_TIME_BASE units */
} MXSubtitle;

/* Option key/value default of a codec. */
typedef struct MXCodecDefault {
    const char *key;
    const char *value;
} MXCodecDefault;

/* Hardware acceleration records; no decoder of this build offers any. */
typedef struct MXHWAccel MXHWAccel;
typedef struct MXCodecHWConfig MXCodecHWConfig;
struct MXCodecHWConfigInternal;

/* Frame-memory and decoding state private to the library. */
typedef struct MXCodecInternal MXCodecInternal;

struct MXCodecContext;

/*
 * One decoder. The fields from priv_data_size on are private to the library
 * and may change without notice.
 */
typedef struct MXCodec {
    const char *name;
    const char *long_name; /* NULL in this build */
    enum MXMediaType type;
    enum MXCodecID id;
    int capabilities; /* MX_CODEC_CAP_* */
    const MXRational *supported_framerates;      /* {0, 0}-terminated, or NULL */
    const enum MXPixelFormat *pix_fmts;          /* -1-terminated, or NULL */
    const int *supported_samplerates;            /* 0-terminated, or NULL */
    const enum MXSampleFormat *sample_fmts;      /* -1-terminated, or NULL */
    const uint64_t *channel_layouts;             /* 0-terminated, or NULL */
    uint8_t max_lowres;
    const MXClass *priv_class;
    const MXCodecProfile *profiles;
    const char *wrapper_name;

    int priv_data_size;
    struct MXCodec *next;
    int (*init_thread_copy)(struct MXCodecContext *ctx);
    int (*update_thread_context)(struct MXCodecContext *dst, const struct MXCodecContext *src);
    const MXCodecDefault *defaults;
    void (*init_static_data)(struct MXCodec *codec);
    int (*init)(struct MXCodecContext *ctx);
    int (*encode_sub)(struct MXCodecContext *ctx, uint8_t *buf, int buf_size,
                      const MXSubtitle *sub);
    int (*encode2)(struct MXCodecContext *ctx, MXPacket *pkt, const MXFrame *frame,
                   int *got_packet);
    /* Returns the bytes of pkt consumed or a negative error; *got_frame tells whether frame was filled. */
    int (*decode)(struct MXCodecContext *ctx, void *outdata, int *got_frame, MXPacket *pkt);
    int (*close)(struct MXCodecContext *ctx);
    int (*send_frame)(struct MXCodecContext *ctx, const MXFrame *frame);
    int (*receive_packet)(struct MXCodecContext *ctx, MXPacket *pkt);
    int (*receive_frame)(struct MXCodecContext *ctx, MXFrame *frame);
    void (*flush)(struct MXCodecContext *ctx);
    int caps_internal;
    const char *bsfs; /* comma-separated bitstream filters run before decoding, or NULL */
    const struct MXCodecHWConfigInternal *const *hw_configs;
} MXCodec;

/*
 * One decoder instance. Allocate with mxcodec_alloc_context3, free with
 * mxcodec_free_context. Fields marked "encoder" are stored, copied and
 * exposed as options, but no decoder acts on them.
 */
typedef struct MXCodecContext {
    const MXClass *mx_class; /* the "MXCodecContext" class */
    int log_level_offset;
    enum MXMediaType codec_type;
    const struct MXCodec *codec;
    enum MXCodecID codec_id;
    unsigned int codec_tag;
    void *priv_data;          /* the decoder's private context */
    MXCodecInternal *internal; /* non-NULL exactly while open */
    void *opaque;             /* the caller's */

    int64_t bit_rate;
    int bit_rate_tolerance; /* encoder */
    int global_quality;     /* encoder */
    int compression_level;  /* encoder */
    int flags;              /* MX_CODEC_FLAG_* */
    int flags2;             /* MX_CODEC_FLAG2_* */
    uint8_t *extradata;     /* followed by 64 zero bytes; the caller's for a decoder */
    int extradata_size;
    MXRational time_base;
    int ticks_per_frame;
    int delay;
    int width, height;             /* display size */
    int coded_width, coded_height; /* size of the coded pictures */
    int gop_size;                  /* encoder */
    enum MXPixelFormat pix_fmt;
    /* Called by decoders that support it as rows of the picture are finished. */
    void (*draw_horiz_band)(struct MXCodecContext *ctx, const MXFrame *src,
                            int offset[MX_NUM_DATA_POINTERS], int y, int type, int height);
    /* Chooses one of the -1-terminated candidates; the default takes the last one. */
    enum MXPixelFormat (*get_format)(struct MXCodecContext *ctx, const enum MXPixelFormat *fmt);
    int max_b_frames;       /* encoder */
    float b_quant_factor;   /* encoder */
    int b_frame_strategy;   /* encoder */
    float b_quant_offset;   /* encoder */
    int has_b_frames;       /* reorder depth reported by the decoder */
    int mpeg_quant;         /* encoder */
    float i_quant_factor;   /* encoder */
    float i_quant_offset;   /* encoder */
    float lumi_masking;     /* encoder */
    float temporal_cplx_masking; /* encoder */
    float spatial_cplx_masking;  /* encoder */
    float p_masking;        /* encoder */
    float dark_masking;     /* encoder */
    int slice_count;
    int prediction_method;  /* encoder */
    int *slice_offset;
    MXRational sample_aspect_ratio;

    /* motion estimation and rate control: encoder settings */
    int me_cmp;
    int me_sub_cmp;
    int mb_cmp;
    int ildct_cmp;
    int dia_size;
    int last_predictor_count;
    int pre_me;
    int me_pre_cmp;
    int pre_dia_size;
    int me_subpel_quality;
    int me_range;
    int slice_flags; /* MX_SLICE_FLAG_* (decoding) */
    int mb_decision;
    uint16_t *intra_matrix; /* 64 entries */
    uint16_t *inter_matrix; /* 64 entries */
    int scenechange_threshold;
    int noise_reduction;
    int intra_dc_precision;
    int skip_top;
    int skip_bottom;
    int mb_lmin;
    int mb_lmax;
    int me_penalty_compensation;
    int bidir_refine;
    int brd_scale;
    int keyint_min;
    int refs;
    int chromaoffset;
    int mv0_threshold;
    int b_sensitivity;

    enum MXColorPrimaries color_primaries;
    enum MXColorTransferCharacteristic color_trc;
    enum MXColorSpace colorspace;
    enum MXColorRange color_range;
    enum MXChromaLocation chroma_sample_location;
    int slices;
    enum MXFieldOrder field_order;

    int sample_rate;
    int channels;
    enum MXSampleFormat sample_fmt;
    int frame_size;
    int frame_number; /* frames returned so far */
    int block_align;
    int cutoff; /* encoder */
    uint64_t channel_layout;
    uint64_t request_channel_layout;
    enum MXAudioServiceType audio_service_type;
    enum MXSampleFormat request_sample_fmt;

    /*
     * Allocates the planes of frame (format and size set by the caller of
     * qx_get_buffer); flags may hold MX_GET_BUFFER_FLAG_REF. 0 or a negative
     * error. The default is mxcodec_default_get_buffer2.
     */
    int (*get_buffer2)(struct MXCodecContext *ctx, MXFrame *frame, int flags);
    int refcounted_frames;

    /* rate control: encoder settings */
    float qcompress;
    float qblur;
    int qmin;
    int qmax;
    int max_qdiff;
    int rc_buffer_size;
    int rc_override_count;
    MXRcOverride *rc_override;
    int64_t rc_max_rate;
    int64_t rc_min_rate;
    float rc_max_available_vbv_use;
    float rc_min_vbv_overflow_use;
    int rc_initial_buffer_occupancy;
    int coder_type;
    int context_model;
    int frame_skip_threshold;
    int frame_skip_factor;
    int frame_skip_exp;
    int frame_skip_cmp;
    int trellis;
    int min_prediction_order;
    int max_prediction_order;
    int64_t timecode_frame_start;
    void (*rtp_callback)(struct MXCodecContext *ctx, void *data, int size, int mb_nb);
    int rtp_payload_size;
    int mv_bits;
    int header_bits;
    int i_tex_bits;
    int p_tex_bits;
    int i_count;
    int p_count;
    int skip_count;
    int misc_bits;
    int frame_bits;
    char *stats_out;
    char *stats_in;

    int workaround_bugs;       /* MX_BUG_* */
    int strict_std_compliance; /* MX_COMPLIANCE_* */
    int error_concealment;     /* MX_EC_* */
    int debug;                 /* MX_DEBUG_* */
    int err_recognition;       /* MX_EF_* */
    int64_t reordered_opaque;  /* copied to every output frame */
    const MXHWAccel *hwaccel;  /* NULL */
    void *hwaccel_context;     /* NULL */
    uint64_t error[MX_NUM_DATA_POINTERS];
    int dct_algo;
    int idct_algo;
    int bits_per_coded_sample;
    int bits_per_raw_sample;
    int lowres;
    MXFrame *coded_frame; /* encoders only */

    int thread_count;
    int thread_type;        /* MX_THREAD_*: what the caller allows */
    int active_thread_type; /* MX_THREAD_*: what is in use */
    int thread_safe_callbacks;
    /* Run func over count jobs; replaced when slice threads are active. */
    int (*execute)(struct MXCodecContext *c, int (*func)(struct MXCodecContext *c2, void *arg),
                   void *arg2, int *ret, int count, int size);
    int (*execute2)(struct MXCodecContext *c,
                    int (*func)(struct MXCodecContext *c2, void *arg, int jobnr, int threadnr),
                    void *arg2, int *ret, int count);
    int nsse_weight; /* encoder */

    int profile;
    int level;
    enum MXDiscard skip_loop_filter;
    enum MXDiscard skip_idct;
    enum MXDiscard skip_frame;
    uint8_t *subtitle_header;
    int subtitle_header_size;
    uint64_t vbv_delay;
    int side_data_only_packets;
    int initial_padding;
    MXRational framerate;
    enum MXPixelFormat sw_pix_fmt;
    MXRational pkt_timebase; /* time base of the packet timestamps */
    const MXCodecDescriptor *codec_descriptor;

    /* timestamp correction state */
    int64_t pts_correction_num_faulty_pts;
    int64_t pts_correction_num_faulty_dts;
    int64_t pts_correction_last_pts;
    int64_t pts_correction_last_dts;

    char *sub_charenc;
    int sub_charenc_mode;
    int skip_alpha;
    int seek_preroll;
    int debug_mv;
    uint16_t *chroma_intra_matrix;
    uint8_t *dump_separator;
    char *codec_whitelist; /* comma-separated decoder names allowed to open */
    unsigned properties;   /* MX_CODEC_PROPERTY_* */
    MXPacketSideData *coded_side_data;
    int nb_coded_side_data;
    MXBufferRef *hw_frames_ctx;
    int sub_text_format;
    int trailing_padding;
    int64_t max_pixels;
    MXBufferRef *hw_device_ctx;
    int hwaccel_flags;
    int apply_cropping;
    int extra_hw_frames;
} MXCodecContext;

/* ---- Registry ---------------------------------------------------------- */

/*
 * The decoder at the position held in *opaque (start with NULL), advancing
 * it; NULL after the last. The first call of any registry function runs the
 * static set-up of every decoder once.
 */
MX_API const MXCodec *mx_codec_iterate(void **opaque);
/* Legacy iteration: NULL gives the first decoder, else prev->next. */
MX_API MXCodec *mx_codec_next(const MXCodec *prev);
/* Legacy: link the registry for mx_codec_next; registering adds nothing. */
MX_API void mxcodec_register_all(void);
MX_API void mxcodec_register(MXCodec *codec);

/* The first non-experimental decoder for id, else an experimental one, else NULL. */
MX_API const MXCodec *mxcodec_find_decoder(enum MXCodecID id);
/* The first decoder named name exactly; NULL for NULL or none. */
MX_API const MXCodec *mxcodec_find_decoder_by_name(const char *name);
/* No encoders are built: always NULL. */
MX_API const MXCodec *mxcodec_find_encoder(enum MXCodecID id);
MX_API const MXCodec *mxcodec_find_encoder_by_name(const char *name);
/* 1 when the codec decodes (encodes), 0 otherwise or for NULL. */
MX_API int mx_codec_is_decoder(const MXCodec *codec);
MX_API int mx_codec_is_encoder(const MXCodec *codec);

/* ---- Names and sizes --------------------------------------------------- */

/*
 * Writes the four bytes of tag, least significant first: letters, digits,
 * space, '.', '-' and '_' as themselves, others as "[%d]". Returns the
 * length the whole text needs (it is cut to fit buf_size).
 */
MX_API size_t mx_get_codec_tag_string(char *buf, size_t buf_size, unsigned int codec_tag);
/* NULL in this build (no profile tables). */
MX_API const char *mx_get_profile_name(const MXCodec *codec, int profile);

/* Bits per sample of fixed-size audio formats; 0 otherwise. */
MX_API int mx_get_exact_bits_per_sample(enum MXCodecID codec_id);
/* As mx_get_exact_bits_per_sample, plus the ADPCM formats with 2..4-bit samples. */
MX_API int mx_get_bits_per_sample(enum MXCodecID codec_id);
/*
 * The PCM identifier for a sample format (packed or planar, u8 .. s64) and
 * byte order (be 1 big-endian; anything but 0 and 1 means little-endian);
 * MX_CODEC_ID_NONE for other formats.
 */
MX_API enum MXCodecID mx_get_pcm_codec(enum MXSampleFormat fmt, int be);

/* Samples per channel in a packet of frame_bytes bytes; 0 when unknown. */
MX_API int mx_get_audio_frame_duration(MXCodecContext *ctx, int frame_bytes);
MX_API int mx_get_audio_frame_duration2(MXCodecParameters *par, int frame_bytes);

/* One-line stream description ("Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s"). */
MX_API void mxcodec_string(char *buf, int buf_size, MXCodecContext *ctx, int encode);

/* (58 << 16) | (18 << 8) | 100. */
MX_API unsigned mxcodec_version(void);
MX_API const char *mxcodec_configuration(void);
MX_API const char *mxcodec_license(void);

/* ---- Contexts ---------------------------------------------------------- */

/*
 * A new context with the defaults for codec (may be NULL), including its
 * private context. NULL on failure. Free with mxcodec_free_context.
 */
MX_API MXCodecContext *mxcodec_alloc_context3(const MXCodec *codec);

/* Resets ctx to the defaults for codec. 0 or MXERROR(ENOMEM). Do not use on an open context. */
MX_API int mxcodec_get_context_defaults3(MXCodecContext *ctx, const MXCodec *codec);

/* Closes and frees *ctx (extradata included) and sets it to NULL; NULL-safe. */
MX_API void mxcodec_free_context(MXCodecContext **ctx);

/*
 * Copies the settings of src into the unopened dst, which keeps its own
 * codec and private context; owned memory is deep-copied. MXERROR(EINVAL)
 * for an open dst, MXERROR(ENOMEM).
 */
MX_API int mxcodec_copy_context(MXCodecContext *dst, const MXCodecContext *src);

/*
 * Opens ctx with codec (or the codec it was allocated for). *options (may be
 * NULL) sets context and decoder options; on return it holds the entries
 * that no option matched. Returns 0 (also when already open) or a negative
 * error; after a failure the context is closed and *options is empty.
 * Thread-safe across contexts.
 */
MX_API int mxcodec_open2(MXCodecContext *ctx, const MXCodec *codec, MXDictionary **options);

/*
 * Stops the decoder and frees its state and private context; 0. The
 * extradata stays. Reopen only after mxcodec_free_context or a new
 * allocation. NULL does nothing.
 */
MX_API int mxcodec_close(MXCodecContext *ctx);

/* 1 while open, else 0. */
MX_API int mxcodec_is_open(MXCodecContext *ctx);

/* The option classes of MXCodecContext, MXFrame and MXSubtitleRect. */
MX_API const MXClass *mxcodec_get_class(void);
MX_API const MXClass *mxcodec_get_frame_class(void);
MX_API const MXClass *mxcodec_get_subtitle_rect_class(void);

/* Plain accessors. */
MX_API MXRational mx_codec_get_pkt_timebase(const MXCodecContext *ctx);
MX_API void mx_codec_set_pkt_timebase(MXCodecContext *ctx, MXRational val);
MX_API const MXCodecDescriptor *mx_codec_get_codec_descriptor(const MXCodecContext *ctx);
MX_API void mx_codec_set_codec_descriptor(MXCodecContext *ctx, const MXCodecDescriptor *desc);
MX_API int mx_codec_get_lowres(const MXCodecContext *ctx);
MX_API void mx_codec_set_lowres(MXCodecContext *ctx, int val);
MX_API int mx_codec_get_seek_preroll(const MXCodecContext *ctx);
MX_API void mx_codec_set_seek_preroll(MXCodecContext *ctx, int val);
MX_API uint16_t *mx_codec_get_chroma_intra_matrix(const MXCodecContext *ctx);
MX_API void mx_codec_set_chroma_intra_matrix(MXCodecContext *ctx, uint16_t *val);
MX_API unsigned mx_codec_get_codec_properties(const MXCodecContext *ctx);
MX_API int mx_codec_get_max_lowres(const MXCodec *codec);

/* Legacy lock manager: accepted and ignored; 0. */
enum MXLockOp { MX_LOCK_CREATE, MX_LOCK_OBTAIN, MX_LOCK_RELEASE, MX_LOCK_DESTROY };
MX_API int mx_lockmgr_register(int (*cb)(void **mutex, enum MXLockOp op));
/* Hardware acceleration is not offered: these do nothing / return NULL. */
MX_API void mx_register_hwaccel(MXHWAccel *hwaccel);
MX_API MXHWAccel *mx_hwaccel_next(const MXHWAccel *hwaccel);
MX_API const MXCodecHWConfig *mxcodec_get_hw_config(const MXCodec *codec, int index);

/* ---- Parameters and contexts ------------------------------------------- */

/* Resets par and copies the stream description of ctx into it. 0 or MXERROR(ENOMEM). */
MX_API int mxcodec_parameters_from_context(MXCodecParameters *par, const MXCodecContext *ctx);
/* Copies the stream description of par into ctx (a padded copy of its extradata). 0 or MXERROR(ENOMEM). */
MX_API int mxcodec_parameters_to_context(MXCodecContext *ctx, const MXCodecParameters *par);

/* ---- Helpers ------------------------------------------------------------ */

/* Run func(c, arg + i * size) for i = 0 .. count - 1 on the calling thread; 0. */
MX_API int mxcodec_default_execute(MXCodecContext *c,
                                   int (*func)(MXCodecContext *c2, void *arg2), void *arg,
                                   int *ret, int count, int size);
/* Run func(c, arg, i, 0) for i = 0 .. count - 1 on the calling thread; 0. */
MX_API int mxcodec_default_execute2(MXCodecContext *c,
                                    int (*func)(MXCodecContext *c2, void *arg2, int, int),
                                    void *arg, int *ret, int count);

/*
 * Keeps *ptr (a buffer of *size bytes, from mx_malloc) when it holds
 * min_size + 64 bytes, else replaces it with a larger zeroed one (*size 0 on
 * failure). The 64 bytes after min_size are zeroed in every case; the
 * "mallocz" variant zeroes all min_size + 64 bytes.
 */
MX_API void mx_fast_padded_malloc(void *ptr, unsigned int *size, size_t min_size);
MX_API void mx_fast_padded_mallocz(void *ptr, unsigned int *size, size_t min_size);

/* Chroma location <-> position in 1/256 pixel. MXERROR(EINVAL) / 0 when not a location. */
MX_API int mxcodec_enum_to_chroma_pos(int *xpos, int *ypos, enum MXChromaLocation pos);
MX_API enum MXChromaLocation mxcodec_chroma_pos_to_enum(int xpos, int ypos);

/*
 * Points frame's planes (nb_samples and the format set by the caller) into
 * buf of buf_size bytes. Returns the bytes used, MXERROR(EINVAL) when buf is
 * too small, MXERROR(ENOMEM).
 */
MX_API int mxcodec_fill_audio_frame(MXFrame *frame, int nb_channels,
                                    enum MXSampleFormat sample_fmt, const uint8_t *buf,
                                    int buf_size, int align);

/* ---- Decoding ---------------------------------------------------------- */

/*
 * Queues one packet for decoding; NULL or a packet without data and side
 * data starts draining. The caller keeps its packet. Returns 0;
 * MXERROR(EAGAIN) when an earlier packet waits (receive first);
 * MXERROR_EOF once draining has started; MXERROR(EINVAL) when ctx is not an
 * open decoder or pkt has data of size 0; or the decoder's error (the
 * packet was consumed).
 */
MX_API int mxcodec_send_packet(MXCodecContext *ctx, const MXPacket *pkt);

/*
 * Unrefs frame and fills it with the next decoded frame. Returns 0;
 * MXERROR(EAGAIN) when more input is needed; MXERROR_EOF when fully
 * drained; MXERROR(EINVAL); or the decoder's error.
 */
MX_API int mxcodec_receive_frame(MXCodecContext *ctx, MXFrame *frame);

/* Drops queued input and output and leaves end of stream (for seeking). */
MX_API void mxcodec_flush_buffers(MXCodecContext *ctx);

/*
 * Older one-call interface: decodes pkt into frame (*got_frame 1 when
 * filled). Returns the bytes consumed or a negative error. With
 * refcounted_frames 0 the frame's data stay valid only until the next call.
 */
MX_API int mxcodec_decode_video2(MXCodecContext *ctx, MXFrame *frame, int *got_frame,
                                 const MXPacket *pkt);
MX_API int mxcodec_decode_audio4(MXCodecContext *ctx, MXFrame *frame, int *got_frame,
                                 const MXPacket *pkt);
/* Subtitle decoding; no subtitle decoder is built. Bytes consumed or an error. */
MX_API int mxcodec_decode_subtitle2(MXCodecContext *ctx, MXSubtitle *sub, int *got_sub,
                                    MXPacket *pkt);

/* The default frame allocator: pooled, zero-filled on first use, 16-byte aligned lines. */
MX_API int mxcodec_default_get_buffer2(MXCodecContext *ctx, MXFrame *frame, int flags);
/* The default format choice: the last (software) entry of the -1-terminated list. */
MX_API enum MXPixelFormat mxcodec_default_get_format(MXCodecContext *ctx,
                                                     const enum MXPixelFormat *fmt);

MX_END_DECLS

#endif /* MXCODEC_CODEC_H */
