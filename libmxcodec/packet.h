/*
 * MXPacket: one unit of compressed data with timestamps, flags and typed
 * side data. A reference-counted packet (buf set) keeps its payload in an
 * MXBufferRef; data may point anywhere inside it. Every payload that these
 * functions allocate is followed by MX_PACKET_PADDING_SIZE zero bytes, so
 * that bit readers may read past the end without bounds checks.
 *
 * Threading: a packet object is used by one thread at a time; packets on
 * different threads may share one payload buffer (mx_packet_ref).
 *
 *     MXPacket *pkt = mx_packet_alloc();
 *     if (pkt && mx_new_packet(pkt, 188) == 0) {
 *         MXPacket *copy = mx_packet_clone(pkt); // shares the payload
 *         mx_packet_free(&copy);
 *     }
 *     mx_packet_free(&pkt);
 */
#ifndef MXCODEC_PACKET_H
#define MXCODEC_PACKET_H

#include <stdint.h>

#include "libmxutil/buffer.h"
#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

#define MX_PACKET_PADDING_SIZE 64

enum MXPacketSideDataType {
    MX_PKT_DATA_PALETTE = 0,
    MX_PKT_DATA_NEW_EXTRADATA,
    /*
     * 32-bit LE flags (bit 0 channel count, bit 1 64-bit channel layout,
     * bit 2 sample rate, bit 3 width and height), then each present value
     * little-endian in that order.
     */
    MX_PKT_DATA_PARAM_CHANGE,
    MX_PKT_DATA_H263_MB_INFO,
    MX_PKT_DATA_REPLAYGAIN,
    MX_PKT_DATA_DISPLAYMATRIX,
    MX_PKT_DATA_STEREO3D,
    MX_PKT_DATA_AUDIO_SERVICE_TYPE,
    MX_PKT_DATA_QUALITY_STATS,
    MX_PKT_DATA_FALLBACK_TRACK,
    MX_PKT_DATA_CPB_PROPERTIES,
    /*
     * At least 10 bytes: 32-bit LE samples to skip at the start, 32-bit LE
     * samples to discard at the end, one byte skip reason, one byte discard
     * reason.
     */
    MX_PKT_DATA_SKIP_SAMPLES,
    MX_PKT_DATA_JP_DUALMONO,
    /* A packed dictionary (mx_packet_pack_dictionary). */
    MX_PKT_DATA_STRINGS_METADATA,
    MX_PKT_DATA_SUBTITLE_POSITION,
    MX_PKT_DATA_MATROSKA_BLOCKADDITIONAL,
    MX_PKT_DATA_WEBVTT_IDENTIFIER,
    MX_PKT_DATA_WEBVTT_SETTINGS,
    MX_PKT_DATA_METADATA_UPDATE,
    MX_PKT_DATA_MPEGTS_STREAM_ID,
    MX_PKT_DATA_MASTERING_DISPLAY_METADATA,
    MX_PKT_DATA_SPHERICAL,
    MX_PKT_DATA_CONTENT_LIGHT_LEVEL,
    MX_PKT_DATA_A53_CC,
    MX_PKT_DATA_ENCRYPTION_INIT_INFO,
    MX_PKT_DATA_ENCRYPTION_INFO,
    /* Number of types, and the most entries one packet holds. */
    MX_PKT_DATA_NB
};

typedef struct MXPacketSideData {
    uint8_t *data; /* followed by MX_PACKET_PADDING_SIZE zero bytes when allocated here */
    int size;
    enum MXPacketSideDataType type;
} MXPacketSideData;

#define MX_PKT_FLAG_KEY     0x0001 /* key frame */
#define MX_PKT_FLAG_CORRUPT 0x0002 /* payload incomplete */
#define MX_PKT_FLAG_DISCARD 0x0004 /* decode but do not output */

typedef struct MXPacket {
    MXBufferRef *buf; /* owner of the payload; NULL: data belongs to someone else */
    int64_t pts;      /* stream time base; MX_NOPTS_VALUE when not set */
    int64_t dts;
    uint8_t *data;
    int size; /* payload bytes, not counting the padding */
    int stream_index;
    int flags; /* MX_PKT_FLAG_* */
    MXPacketSideData *side_data;
    int side_data_elems;
    int64_t duration; /* stream time base; 0 when not set */
    int64_t pos;      /* byte position in the input; -1 when not set */
    int64_t convergence_duration;
} MXPacket;

/* A blank packet (defaults, no payload), or NULL. Free with mx_packet_free. */
MX_API MXPacket *mx_packet_alloc(void);
/* Unrefs and frees *pkt and sets it to NULL; NULL-safe. */
MX_API void mx_packet_free(MXPacket **pkt);

/*
 * Sets the defaults (no timestamps, pos -1, no buf, no side data) without
 * releasing anything; data and size are left alone.
 */
MX_API void mx_init_packet(MXPacket *pkt);

/*
 * Gives pkt a reference-counted payload of size bytes (uninitialised, with
 * zeroed padding) and the defaults. -EINVAL when size is negative or not
 * below INT_MAX - 64, -ENOMEM.
 */
MX_API int mx_new_packet(MXPacket *pkt, int size);

/* Lowers the payload size and zeroes the padding after the new end; a size
 * not below the current one does nothing. */
MX_API void mx_shrink_packet(MXPacket *pkt, int size);

/*
 * Grows the payload by grow_by bytes (the new bytes uninitialised, the
 * padding after them zeroed), reallocating when needed; data keeps its
 * offset inside buf. -1 when the new size would not fit, -ENOMEM. Aborts
 * when pkt->size already exceeds INT_MAX - 64.
 */
MX_API int mx_grow_packet(MXPacket *pkt, int grow_by);

/*
 * Adopts data (from mx_malloc, size + MX_PACKET_PADDING_SIZE bytes long) as
 * the reference-counted payload; the padding is zeroed. -EINVAL when size
 * is negative or not below INT_MAX - 64, -ENOMEM; on failure data stays
 * the caller's.
 */
MX_API int mx_packet_from_data(MXPacket *pkt, uint8_t *data, int size);

/* Frees the side data, drops buf and resets to the defaults, data NULL, size 0. */
MX_API void mx_packet_unref(MXPacket *pkt);

/*
 * Makes the blank dst a new reference to src: properties and deep copies of
 * the side data, then a reference on src->buf (or, when src is not
 * reference-counted, a padded copy of its payload). 0, or a negative code
 * with dst's side data freed.
 */
MX_API int mx_packet_ref(MXPacket *dst, const MXPacket *src);

/* mx_packet_alloc plus mx_packet_ref; NULL on failure. */
MX_API MXPacket *mx_packet_clone(const MXPacket *src);

/* Moves every field of src into the blank dst and resets src. */
MX_API void mx_packet_move_ref(MXPacket *dst, MXPacket *src);

/*
 * Copies pts, dts, pos, duration, convergence_duration, flags, stream_index
 * and deep copies of the side data (an entry of a type dst already has
 * replaces it). data, size and buf are not touched. 0 or -ENOMEM (the
 * entries added are removed again).
 */
MX_API int mx_packet_copy_props(MXPacket *dst, const MXPacket *src);

/* Copies a payload that is not reference-counted into a padded buffer. 0 or -ENOMEM. */
MX_API int mx_packet_make_refcounted(MXPacket *pkt);

/*
 * Makes buf a writable buffer of this packet alone, copying the payload
 * when it is shared, read-only or not reference-counted. 0 or -ENOMEM.
 */
MX_API int mx_packet_make_writable(MXPacket *pkt);

/*
 * Rescales pts and dts (unless MX_NOPTS_VALUE), duration and
 * convergence_duration (when positive) from src_tb to dst_tb.
 */
MX_API void mx_packet_rescale_ts(MXPacket *pkt, MXRational src_tb, MXRational dst_tb);

/*
 * A new entry of size zeroed bytes (plus zeroed padding), replacing an
 * entry of the same type. The packet owns it. NULL on failure.
 */
MX_API uint8_t *mx_packet_new_side_data(MXPacket *pkt, enum MXPacketSideDataType type, int size);

/*
 * Adopts data (from mx_malloc) as the entry of that type, freeing the data
 * of an existing entry of the type. On failure the caller keeps data:
 * -ERANGE when MX_PKT_DATA_NB entries exist, -EINVAL, -ENOMEM.
 */
MX_API int mx_packet_add_side_data(MXPacket *pkt, enum MXPacketSideDataType type, uint8_t *data,
                                   int size);

/* The data of the entry of that type and its size (size may be NULL); NULL and 0 when absent. */
MX_API uint8_t *mx_packet_get_side_data(const MXPacket *pkt, enum MXPacketSideDataType type,
                                        int *size);

/* Lowers the size of an entry. -ENOMEM when asked to grow, -ENOENT when absent. */
MX_API int mx_packet_shrink_side_data(MXPacket *pkt, enum MXPacketSideDataType type, int size);

/* Frees every side-data entry and the array. */
MX_API void mx_packet_free_side_data(MXPacket *pkt);

/*
 * Appends the side data to the payload as a trailer (each entry's bytes,
 * its 32-bit big-endian size and its type byte, last entry first, then an
 * 8-byte marker) and frees the side data. 1 when merged, 0 when there was
 * none, -EINVAL when too large, -ENOMEM.
 */
MX_API int mx_packet_merge_side_data(MXPacket *pkt);

/*
 * Undoes mx_packet_merge_side_data. 1 when split; 0 (packet unchanged) when
 * the packet already has side data or the trailer does not parse; -ERANGE
 * for more than MX_PKT_DATA_NB entries, -ENOMEM.
 */
MX_API int mx_packet_split_side_data(MXPacket *pkt);

/*
 * Packs dict as key, NUL, value, NUL for every entry in order. Returns the
 * bytes (freed with mx_free) and their count in *size; NULL and 0 for an
 * empty dictionary, a total above INT_MAX or memory failure.
 */
MX_API uint8_t *mx_packet_pack_dictionary(MXDictionary *dict, int *size);

/*
 * Sets the pairs packed in data into *dict. 0; -INVALIDDATA when the data
 * does not end in NUL, a key is empty or a value is missing; the first
 * error of mx_dict_set. NULL data, size 0 or NULL dict do nothing.
 */
MX_API int mx_packet_unpack_dictionary(const uint8_t *data, int size, MXDictionary **dict);

/* The name of a side-data type, or NULL. */
MX_API const char *mx_packet_side_data_name(enum MXPacketSideDataType type);

/*
 * Entry points of the earlier interface. mx_dup_packet copies a payload that
 * is not reference-counted into a padded buffer (side data stays shared
 * with the source). mx_copy_packet field-copies src, then references or
 * copies its payload and deep copies its side data. mx_copy_packet_side_data
 * gives dst its own copies of src's side data (on failure dst is unref'd).
 * mx_free_packet drops buf and frees the side data.
 */
MX_API int mx_dup_packet(MXPacket *pkt);
MX_API int mx_copy_packet(MXPacket *dst, const MXPacket *src);
MX_API int mx_copy_packet_side_data(MXPacket *dst, const MXPacket *src);
MX_API void mx_free_packet(MXPacket *pkt);

MX_END_DECLS

#endif /* MXCODEC_PACKET_H */
