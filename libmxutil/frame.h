/*
 * MXFrame: one decoded picture or one block of audio samples. The planes
 * live in reference-counted buffers (buf, extended_buf); a frame whose
 * buf[0] is set is reference-counted, and mx_frame_ref shares its planes
 * without copying. Frames carry typed side data, each entry owned by its
 * own buffer.
 *
 * Frames are reused: alloc once, then unref and refill the same object.
 * Threading: a frame object is used by one thread at a time; frames on
 * different threads may share plane buffers.
 *
 *     MXFrame *f = mx_frame_alloc();
 *     f->format = MX_PIX_FMT_YUV420P;
 *     f->width = 640;
 *     f->height = 360;
 *     if (mx_frame_get_buffer(f, 0) == 0) {
 *         MXFrame *g = mx_frame_clone(f); // shares the planes
 *         mx_frame_free(&g);
 *     }
 *     mx_frame_free(&f);
 */
#ifndef MXUTIL_FRAME_H
#define MXUTIL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/buffer.h"
#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/identity.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

#define MX_NUM_DATA_POINTERS 8

enum MXFrameSideDataType {
    MX_FRAME_DATA_PANSCAN = 0,
    MX_FRAME_DATA_A53_CC,
    MX_FRAME_DATA_STEREO3D,
    MX_FRAME_DATA_MATRIXENCODING,
    MX_FRAME_DATA_DOWNMIX_INFO,
    MX_FRAME_DATA_REPLAYGAIN,
    MX_FRAME_DATA_DISPLAYMATRIX,
    MX_FRAME_DATA_AFD,
    MX_FRAME_DATA_MOTION_VECTORS,
    MX_FRAME_DATA_SKIP_SAMPLES,
    MX_FRAME_DATA_AUDIO_SERVICE_TYPE,
    MX_FRAME_DATA_MASTERING_DISPLAY_METADATA,
    MX_FRAME_DATA_GOP_TIMECODE,
    MX_FRAME_DATA_SPHERICAL,
    MX_FRAME_DATA_CONTENT_LIGHT_LEVEL,
    MX_FRAME_DATA_ICC_PROFILE,
    MX_FRAME_DATA_QP_TABLE_PROPERTIES,
    MX_FRAME_DATA_QP_TABLE_DATA
};

typedef struct MXFrameSideData {
    enum MXFrameSideDataType type;
    uint8_t *data;
    int size;
    MXDictionary *metadata;
    MXBufferRef *buf; /* owns data */
} MXFrameSideData;

#define MX_FRAME_FLAG_CORRUPT (1 << 0) /* decoded with errors */
#define MX_FRAME_FLAG_DISCARD (1 << 2) /* decoder output that must not be shown */

/* mx_frame_apply_cropping flag: plane pointers may lose their alignment. */
#define MX_FRAME_CROP_UNALIGNED (1 << 0)

typedef struct MXFrame {
    /*
     * Plane pointers. Video: up to 4 planes; plane 1 of a paletted format
     * holds the 1024-byte palette. Packed audio: plane 0.
     */
    uint8_t *data[MX_NUM_DATA_POINTERS];
    /* Video: bytes per row of each plane. Audio: byte size of every plane (entry 0 only). */
    int linesize[MX_NUM_DATA_POINTERS];
    /* Audio: one pointer per channel (planar) or one; points at data unless there are more than 8 planes. */
    uint8_t **extended_data;
    int width, height;
    int nb_samples; /* audio samples per channel */
    int format;     /* enum MXPixelFormat or enum MXSampleFormat; -1 unset */
    int key_frame;
    enum MXPictureType pict_type;
    MXRational sample_aspect_ratio; /* 0/1: not set */
    int64_t pts;                    /* stream time base */
    int64_t pkt_pts;                /* of the packet that started this frame */
    int64_t pkt_dts;
    int coded_picture_number;
    int display_picture_number;
    int quality;
    void *opaque; /* the caller's, copied along */
    uint64_t error[MX_NUM_DATA_POINTERS];
    int repeat_pict; /* extra half-frame periods to display */
    int interlaced_frame;
    int top_field_first;
    int palette_has_changed;
    int64_t reordered_opaque;
    int sample_rate;
    uint64_t channel_layout;
    /* Buffers holding the planes; buf[0] set means reference-counted. */
    MXBufferRef *buf[MX_NUM_DATA_POINTERS];
    /* Buffers for the planes past the eighth. */
    MXBufferRef **extended_buf;
    int nb_extended_buf;
    MXFrameSideData **side_data;
    int nb_side_data;
    int flags; /* MX_FRAME_FLAG_* */
    enum MXColorRange color_range;
    enum MXColorPrimaries color_primaries;
    enum MXColorTransferCharacteristic color_trc;
    enum MXColorSpace colorspace;
    enum MXChromaLocation chroma_location;
    int64_t best_effort_timestamp;
    int64_t pkt_pos;      /* -1 when not set */
    int64_t pkt_duration; /* 0 when not set */
    MXDictionary *metadata;
    int decode_error_flags;
    int channels;
    int pkt_size; /* -1 when not set */
    int8_t *qscale_table;
    int qstride;
    int qscale_type;
    MXBufferRef *qp_table_buf;
    MXBufferRef *hw_frames_ctx;
    MXBufferRef *opaque_ref; /* the caller's, carried with the frame */
    size_t crop_top;
    size_t crop_bottom;
    size_t crop_left;
    size_t crop_right;
    MXBufferRef *private_ref; /* reserved for the decoding framework */
} MXFrame;

/* A blank frame with the defaults, or NULL. Free with mx_frame_free. */
MX_API MXFrame *mx_frame_alloc(void);
/* Unrefs and frees *frame and sets it to NULL; NULL-safe. */
MX_API void mx_frame_free(MXFrame **frame);

/*
 * Releases every buffer, side-data entry and dictionary of the frame and
 * restores the defaults. NULL-safe.
 */
MX_API void mx_frame_unref(MXFrame *frame);

/* Moves everything from src into the blank dst; src becomes blank. */
MX_API void mx_frame_move_ref(MXFrame *dst, MXFrame *src);

/*
 * Makes the blank dst a new reference to src: new handles on its buffers
 * and side data, the same properties. A src that is not reference-counted
 * is deep-copied into fresh buffers. 0, or a negative code with dst unref'd.
 */
MX_API int mx_frame_ref(MXFrame *dst, const MXFrame *src);

/* mx_frame_alloc plus mx_frame_ref; NULL on failure. */
MX_API MXFrame *mx_frame_clone(const MXFrame *src);

/*
 * Allocates fresh buffers for a frame without buffers whose format and
 * either width and height (video) or nb_samples plus channel_layout or
 * channels (audio) are set. align: line-size alignment (below 1: 32);
 * line sizes already set are kept. -EINVAL for an incomplete description,
 * the errors of the size checks, -ENOMEM (the frame is then unref'd).
 */
MX_API int mx_frame_get_buffer(MXFrame *frame, int align);

/* 1 when reference-counted and every plane buffer is writable, else 0. */
MX_API int mx_frame_is_writable(MXFrame *frame);

/*
 * Makes the planes private to this frame, copying data and properties into
 * fresh buffers when needed. -EINVAL when not reference-counted; on any
 * failure the frame is untouched.
 */
MX_API int mx_frame_make_writable(MXFrame *frame);

/*
 * Copies the properties of src (timestamps, picture and colour fields,
 * metadata, deep copies of the side data, references on the QP table,
 * opaque_ref and private_ref) into dst. 0 or -ENOMEM.
 */
MX_API int mx_frame_copy_props(MXFrame *dst, const MXFrame *src);

/*
 * Copies picture or sample data between two frames that already have
 * buffers of the same format (dst at least as large as src for video; the
 * same sample count and layout for audio). 0 or -EINVAL.
 */
MX_API int mx_frame_copy(MXFrame *dst, const MXFrame *src);

/* The buffer that holds the given plane, or NULL. */
MX_API MXBufferRef *mx_frame_get_plane_buffer(MXFrame *frame, int plane);

/* Adds an entry of size uninitialised bytes; NULL on failure. */
MX_API MXFrameSideData *mx_frame_new_side_data(MXFrame *frame, enum MXFrameSideDataType type,
                                               int size);
/* Adds an entry that adopts buf; NULL (the caller keeps buf) on failure or a NULL buf. */
MX_API MXFrameSideData *mx_frame_new_side_data_from_buf(MXFrame *frame,
                                                        enum MXFrameSideDataType type,
                                                        MXBufferRef *buf);
/* The first entry of that type, or NULL. */
MX_API MXFrameSideData *mx_frame_get_side_data(const MXFrame *frame,
                                               enum MXFrameSideDataType type);
/* Frees every entry of that type. */
MX_API void mx_frame_remove_side_data(MXFrame *frame, enum MXFrameSideDataType type);
/* The name of a side-data type, or NULL. */
MX_API const char *mx_frame_side_data_name(enum MXFrameSideDataType type);

/*
 * Applies crop_* to the plane pointers, width and height, and zeroes the
 * crop fields. Unless MX_FRAME_CROP_UNALIGNED, crop_left may be lowered so
 * that the plane pointers keep their 32-byte alignment. Bitstream and
 * hardware formats are cropped only at the right and bottom. -EINVAL for a
 * frame without size, -ERANGE for crops that do not fit, MXERROR_BUG for an
 * unknown format.
 */
MX_API int mx_frame_apply_cropping(MXFrame *frame, int flags);

/*
 * Legacy quantiser table: set adopts buf (NULL clears the table) and mirrors
 * it as side data; 0 or -ENOMEM. get returns the table and its stride and
 * type, or NULL with both zero.
 */
MX_API int mx_frame_set_qp_table(MXFrame *frame, MXBufferRef *buf, int stride, int qp_type);
MX_API int8_t *mx_frame_get_qp_table(MXFrame *frame, int *stride, int *qp_type);

/* "GBR", "bt709", "fcc", "bt470bg", "smpte170m", "smpte240m", "YCgCo"; NULL otherwise. */
MX_API const char *mx_get_colorspace_name(enum MXColorSpace val);

/* One field each. */
MX_API int64_t mx_frame_get_best_effort_timestamp(const MXFrame *frame);
MX_API void mx_frame_set_best_effort_timestamp(MXFrame *frame, int64_t val);
MX_API int64_t mx_frame_get_pkt_duration(const MXFrame *frame);
MX_API void mx_frame_set_pkt_duration(MXFrame *frame, int64_t val);
MX_API int64_t mx_frame_get_pkt_pos(const MXFrame *frame);
MX_API void mx_frame_set_pkt_pos(MXFrame *frame, int64_t val);
MX_API uint64_t mx_frame_get_channel_layout(const MXFrame *frame);
MX_API void mx_frame_set_channel_layout(MXFrame *frame, uint64_t val);
MX_API int mx_frame_get_channels(const MXFrame *frame);
MX_API void mx_frame_set_channels(MXFrame *frame, int val);
MX_API int mx_frame_get_sample_rate(const MXFrame *frame);
MX_API void mx_frame_set_sample_rate(MXFrame *frame, int val);
MX_API MXDictionary *mx_frame_get_metadata(const MXFrame *frame);
MX_API void mx_frame_set_metadata(MXFrame *frame, MXDictionary *val);
MX_API int mx_frame_get_decode_error_flags(const MXFrame *frame);
MX_API void mx_frame_set_decode_error_flags(MXFrame *frame, int val);
MX_API int mx_frame_get_pkt_size(const MXFrame *frame);
MX_API void mx_frame_set_pkt_size(MXFrame *frame, int val);
MX_API enum MXColorSpace mx_frame_get_colorspace(const MXFrame *frame);
MX_API void mx_frame_set_colorspace(MXFrame *frame, enum MXColorSpace val);
MX_API enum MXColorRange mx_frame_get_color_range(const MXFrame *frame);
MX_API void mx_frame_set_color_range(MXFrame *frame, enum MXColorRange val);

MX_END_DECLS

#endif /* MXUTIL_FRAME_H */
