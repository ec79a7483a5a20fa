/*
 * Demuxing sessions: demuxer descriptors and their registry, probing,
 * opening input, streams, programs and chapters, packet reading with
 * timestamp repair, and the stream dump.
 *
 *     MXFormatContext *s = NULL;
 *     int ret = mxformat_open_input(&s, "/sdcard/a.ts", NULL, NULL);
 *     if (ret < 0)
 *         return ret;                    // s stays NULL
 *     MXPacket *pkt = mx_packet_alloc();
 *     while (pkt && mx_read_frame(s, pkt) == 0) {
 *         use(s->streams[pkt->stream_index], pkt);
 *         mx_packet_unref(pkt);
 *     }
 *     mx_packet_free(&pkt);
 *     mxformat_close_input(&s);          // s becomes NULL
 *
 * Threading: a session belongs to one thread at a time (opening, reading
 * and closing never overlap); another thread may only make the interrupt
 * callback return non-zero. The registry may be read from any thread; the
 * placeholder slots are filled before any session uses them.
 */
#ifndef MXFORMAT_FORMAT_H
#define MXFORMAT_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_id.h"
#include "libmxcodec/codec_par.h"
#include "libmxcodec/packet.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/log.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

#define MXFORMAT_VERSION_MAJOR 58
#define MXFORMAT_VERSION_MINOR 12
#define MXFORMAT_VERSION_MICRO 100
#define MXFORMAT_VERSION_INT \
    MX_VERSION_INT(MXFORMAT_VERSION_MAJOR, MXFORMAT_VERSION_MINOR, MXFORMAT_VERSION_MICRO)

struct MXFormatContext;
struct MXOutputFormat;
struct MXCodecParserContext;
struct MXDeviceInfoList;
struct MXDeviceCapabilitiesQuery;
struct MXFormatInternal;
struct MXStreamInternal;
struct MXStreamInfo;

/* ---- Probing ------------------------------------------------------------ */

#define MXPROBE_SCORE_MAX          100
#define MXPROBE_SCORE_MIME         75 /* a MIME-type match raises a lower score to this */
#define MXPROBE_SCORE_EXTENSION    50 /* extension match of a demuxer without read_probe */
#define MXPROBE_SCORE_RETRY        25 /* at or below it, a larger buffer is tried first */
#define MXPROBE_SCORE_STREAM_RETRY 24
#define MXPROBE_PADDING_SIZE       32 /* zero bytes after MXProbeData.buf */

typedef struct MXProbeData {
    const char *filename; /* never NULL while probing; "" when unknown */
    unsigned char *buf;   /* buf_size bytes followed by MXPROBE_PADDING_SIZE zero bytes */
    int buf_size;
    const char *mime_type; /* or NULL */
} MXProbeData;

/* Pairs of codec id and 32-bit tag, ended by MX_CODEC_ID_NONE. */
typedef struct MXCodecTag {
    enum MXCodecID id;
    unsigned int tag;
} MXCodecTag;

/*
 * Payload of MX_PKT_DATA_REPLAYGAIN: gains in 1/100000 dB (INT32_MIN when
 * unknown), peaks in 1/100000 of full scale (0 when unknown).
 */
typedef struct MXReplayGain {
    int32_t track_gain;
    uint32_t track_peak;
    int32_t album_gain;
    uint32_t album_peak;
} MXReplayGain;

/* ---- Demuxer descriptors -------------------------------------------------- */

#define MXFMT_NOFILE        0x0001 /* opens its own input; the session gets no pb */
#define MXFMT_NEEDNUMBER    0x0002 /* the URL must contain a frame-number pattern */
#define MXFMT_SHOW_IDS      0x0008 /* the dump shows stream ids */
#define MXFMT_GENERIC_INDEX 0x0100 /* the framework indexes key packets */
#define MXFMT_TS_DISCONT    0x0200 /* timestamps may jump */
#define MXFMT_NOTIMESTAMPS  0x0080 /* the container carries no timestamps */
#define MXFMT_NOBINSEARCH   0x2000
#define MXFMT_NOGENSEARCH   0x4000
#define MXFMT_NO_BYTE_SEEK  0x8000

/*
 * One demuxer. Every operation but read_probe receives the session; a
 * host filling a placeholder slot passes a complete copy (see
 * zelav_register_zellivehook_demuxer).
 */
typedef struct MXInputFormat {
    const char *name; /* comma-separated short names */
    const char *long_name;
    int flags; /* MXFMT_* */
    const char *extensions; /* comma-separated, or NULL */
    const struct MXCodecTag *const *codec_tag;
    const MXClass *priv_class;
    const char *mime_type; /* comma-separated, or NULL */
    struct MXInputFormat *next; /* filled by mx_iformat_next */
    int raw_codec_id;
    int priv_data_size;
    /* Score from 0 to MXPROBE_SCORE_MAX. */
    int (*read_probe)(const MXProbeData *p);
    /* Reads the header and creates streams; a negative error on failure. */
    int (*read_header)(struct MXFormatContext *s);
    /* As read_header, with a copy of the open call's options; preferred. */
    int (*read_header2)(struct MXFormatContext *s, MXDictionary **options);
    /*
     * One packet: 0, MXERROR_EOF at the end, MXERROR(EAGAIN) when nothing
     * is ready, QXERROR_REDO to be called again, or a negative error.
     */
    int (*read_packet)(struct MXFormatContext *s, MXPacket *pkt);
    int (*read_close)(struct MXFormatContext *s);
    int (*read_seek)(struct MXFormatContext *s, int stream_index, int64_t timestamp, int flags);
    int64_t (*read_timestamp)(struct MXFormatContext *s, int stream_index, int64_t *pos,
                              int64_t pos_limit);
    int (*read_play)(struct MXFormatContext *s);
    int (*read_pause)(struct MXFormatContext *s);
    int (*read_seek2)(struct MXFormatContext *s, int stream_index, int64_t min_ts, int64_t ts,
                      int64_t max_ts, int flags);
    int (*get_device_list)(struct MXFormatContext *s, struct MXDeviceInfoList *device_list);
    int (*create_device_capabilities)(struct MXFormatContext *s,
                                      struct MXDeviceCapabilitiesQuery *caps);
    int (*free_device_capabilities)(struct MXFormatContext *s,
                                    struct MXDeviceCapabilitiesQuery *caps);
} MXInputFormat;

/* ---- Streams, programs, chapters -------------------------------------------- */

#define MX_DISPOSITION_DEFAULT          0x0001
#define MX_DISPOSITION_DUB              0x0002
#define MX_DISPOSITION_ORIGINAL         0x0004
#define MX_DISPOSITION_COMMENT          0x0008
#define MX_DISPOSITION_LYRICS           0x0010
#define MX_DISPOSITION_KARAOKE          0x0020
#define MX_DISPOSITION_FORCED           0x0040
#define MX_DISPOSITION_HEARING_IMPAIRED 0x0080
#define MX_DISPOSITION_VISUAL_IMPAIRED  0x0100
#define MX_DISPOSITION_CLEAN_EFFECTS    0x0200
#define MX_DISPOSITION_ATTACHED_PIC     0x0400 /* cover art in attached_pic */
#define MX_DISPOSITION_TIMED_THUMBNAILS 0x0800
#define MX_DISPOSITION_CAPTIONS         0x10000
#define MX_DISPOSITION_DESCRIPTIONS     0x20000
#define MX_DISPOSITION_METADATA         0x40000
#define MX_DISPOSITION_DEPENDENT        0x80000

#define MXSTREAM_EVENT_FLAG_METADATA_UPDATED 0x0001

#define MX_PTS_WRAP_IGNORE     0
#define MX_PTS_WRAP_ADD_OFFSET 1
#define MX_PTS_WRAP_SUB_OFFSET (-1)

#define MX_MAX_REORDER_DELAY 16

enum MXStreamParseType {
    MXSTREAM_PARSE_NONE = 0,
    MXSTREAM_PARSE_FULL = 1,       /* full parsing and repacking */
    MXSTREAM_PARSE_HEADERS = 2,    /* headers only; packets are whole frames */
    MXSTREAM_PARSE_TIMESTAMPS = 3, /* timestamps and positions only */
    MXSTREAM_PARSE_FULL_ONCE = 4,  /* only the first frame */
    MXSTREAM_PARSE_FULL_RAW = 5    /* full parsing, positions from the parser */
};

#define MXSEEK_FLAG_BACKWARD 1 /* land at or before the target */
#define MXSEEK_FLAG_BYTE     2 /* the target is a byte position */
#define MXSEEK_FLAG_ANY      4 /* any entry, not only key entries */
#define MXSEEK_FLAG_FRAME    8 /* the target is a frame number */

#define MXINDEX_KEYFRAME      0x0001
#define MXINDEX_DISCARD_FRAME 0x0002

/* One seek point: flags in the two low bits of a word, the size above. */
typedef struct MXIndexEntry {
    int64_t pos;
    int64_t timestamp; /* dts in the stream time base */
    int flags : 2;
    int size : 30;
    int min_distance;
} MXIndexEntry;

/*
 * One elementary stream, owned by its session. Demuxers fill the public
 * part; the fields after codecpar belong to the framework.
 */
typedef struct MXStream {
    int index; /* position in MXFormatContext.streams */
    int id;    /* format-specific id */
    MXCodecContext *codec; /* legacy decoder context, kept in step with codecpar */
    void *priv_data;
    MXRational time_base;
    int64_t start_time; /* time_base units, or MX_NOPTS_VALUE */
    int64_t duration;
    int64_t nb_frames; /* 0 when unknown */
    int disposition;   /* MX_DISPOSITION_* */
    enum MXDiscard discard;
    MXRational sample_aspect_ratio; /* 0/1 when unknown */
    MXDictionary *metadata;
    MXRational avg_frame_rate;
    MXPacket attached_pic;
    MXPacketSideData *side_data;
    int nb_side_data;
    int event_flags;
    MXRational r_frame_rate;
    char *recommended_encoder_configuration;
    MXCodecParameters *codecpar;

    /* ---- framework state ---- */
    struct MXStreamInfo *info; /* exists during stream discovery only */
    int pts_wrap_bits;
    int64_t first_dts;
    int64_t cur_dts;
    int64_t last_IP_pts;
    int last_IP_duration;
    int probe_packets;
    int codec_info_nb_frames;
    enum MXStreamParseType need_parsing;
    struct MXCodecParserContext *parser;
    struct MXPacketList *last_in_packet_buffer;
    MXProbeData probe_data;
    int64_t pts_buffer[MX_MAX_REORDER_DELAY + 1];
    MXIndexEntry *index_entries;
    int nb_index_entries;
    unsigned int index_entries_allocated_size;
    int stream_identifier;
    int64_t interleaver_chunk_size;
    int64_t interleaver_chunk_duration;
    int request_probe;
    int skip_to_keyframe;
    int skip_samples;
    int64_t start_skip_samples;
    int64_t first_discard_sample;
    int64_t last_discard_sample;
    int nb_decoded_frames;
    int64_t mux_ts_offset;
    int64_t pts_wrap_reference;
    int pts_wrap_behavior;
    int update_initial_durations_done;
    int64_t pts_reorder_error[MX_MAX_REORDER_DELAY + 1];
    uint8_t pts_reorder_error_count[MX_MAX_REORDER_DELAY + 1];
    int64_t last_dts_for_order_check;
    uint8_t dts_ordered;
    uint8_t dts_misordered;
    int inject_global_side_data;
    MXRational display_aspect_ratio;
    struct MXStreamInternal *internal;
} MXStream;

typedef struct MXProgram {
    int id;
    int flags;
    enum MXDiscard discard;
    unsigned int *stream_index;
    unsigned int nb_stream_indexes;
    MXDictionary *metadata;
    int program_num;
    int pmt_pid;
    int pcr_pid;
    int64_t start_time;
    int64_t end_time;
    int64_t pts_wrap_reference;
    int pts_wrap_behavior;
} MXProgram;

typedef struct MXChapter {
    int id;
    MXRational time_base;
    int64_t start, end;
    MXDictionary *metadata; /* "title" */
} MXChapter;

/* One queued packet. */
typedef struct MXPacketList {
    MXPacket pkt;
    struct MXPacketList *next;
} MXPacketList;

/* ---- Sessions ------------------------------------------------------------- */

#define MXFMTCTX_NOHEADER   0x0001 /* streams may appear while reading */
#define MXFMTCTX_UNSEEKABLE 0x0002

#define MXFMT_FLAG_GENPTS          0x0001
#define MXFMT_FLAG_IGNIDX          0x0002
#define MXFMT_FLAG_IGNDTS          0x0008
#define MXFMT_FLAG_NOFILLIN        0x0010
#define MXFMT_FLAG_NOPARSE         0x0020
#define MXFMT_FLAG_NOBUFFER        0x0040
#define MXFMT_FLAG_CUSTOM_IO       0x0080 /* the caller supplied pb */
#define MXFMT_FLAG_DISCARD_CORRUPT 0x0100
#define MXFMT_FLAG_FLUSH_PACKETS   0x0200
#define MXFMT_FLAG_BITEXACT        0x0400
#define MXFMT_FLAG_MP4A_LATM       0x8000
#define MXFMT_FLAG_SORT_DTS        0x10000
#define MXFMT_FLAG_PRIV_OPT        0x20000 /* read_header waits for mx_demuxer_open */
#define MXFMT_FLAG_KEEP_SIDE_DATA  0x40000
#define MXFMT_FLAG_FAST_SEEK       0x80000
#define MXFMT_FLAG_SHORTEST        0x100000
#define MXFMT_FLAG_AUTO_BSF        0x200000

#define MXFMT_EVENT_FLAG_METADATA_UPDATED 0x0001

#define MXFMT_DEBUG_TS 0x0001

#define MXFMT_AVOID_NEG_TS_AUTO              (-1)
#define MXFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE 1
#define MXFMT_AVOID_NEG_TS_MAKE_ZERO         2

enum MXDurationEstimationMethod {
    MXFMT_DURATION_FROM_PTS,
    MXFMT_DURATION_FROM_STREAM,
    MXFMT_DURATION_FROM_BITRATE
};

typedef int (*mx_format_control_message)(struct MXFormatContext *s, int type, void *data,
                                         size_t data_size);
typedef int (*MXOpenCallback)(struct MXFormatContext *s, MXIOContext **pb, const char *url,
                              int flags, const MXIOInterruptCB *int_cb, MXDictionary **options);

/*
 * The session. Allocate with mxformat_alloc_context or let
 * mxformat_open_input do it; options live in its fields (class
 * "MXFormatContext", see mxformat_get_class).
 */
typedef struct MXFormatContext {
    const MXClass *mx_class;
    const struct MXInputFormat *iformat; /* may be set before open to force a demuxer */
    const struct MXOutputFormat *oformat;
    void *priv_data;
    MXIOContext *pb; /* NULL for MXFMT_NOFILE demuxers */
    int ctx_flags;   /* MXFMTCTX_* */
    unsigned int nb_streams;
    MXStream **streams;
    char filename[1024];
    char *url;
    int64_t start_time; /* microseconds, or MX_NOPTS_VALUE */
    int64_t duration;
    int64_t bit_rate;
    unsigned int packet_size;
    int max_delay;
    int flags; /* MXFMT_FLAG_* ("fflags") */
    int64_t probesize;
    int64_t max_analyze_duration;
    const uint8_t *key;
    int keylen;
    unsigned int nb_programs;
    MXProgram **programs;
    enum MXCodecID video_codec_id;
    enum MXCodecID audio_codec_id;
    enum MXCodecID subtitle_codec_id;
    unsigned int max_index_size;
    unsigned int max_picture_buffer;
    unsigned int nb_chapters;
    MXChapter **chapters;
    MXDictionary *metadata;
    int64_t start_time_realtime;
    int fps_probe_size;
    int error_recognition;
    MXIOInterruptCB interrupt_callback;
    int debug; /* MXFMT_DEBUG_TS */
    int64_t max_interleave_delta;
    int strict_std_compliance;
    int event_flags; /* MXFMT_EVENT_FLAG_* */
    int max_ts_probe;
    int avoid_negative_ts;
    int ts_id;
    int audio_preload;
    int max_chunk_duration;
    int max_chunk_size;
    int use_wallclock_as_timestamps;
    int mxio_flags;
    enum MXDurationEstimationMethod duration_estimation_method;
    int64_t skip_initial_bytes;
    unsigned int correct_ts_overflow;
    int seek2any;
    int flush_packets;
    int probe_score;
    int format_probesize;
    char *codec_whitelist;
    char *format_whitelist;
    struct MXFormatInternal *internal;
    int io_repositioned;
    MXCodec *video_codec;
    MXCodec *audio_codec;
    MXCodec *subtitle_codec;
    MXCodec *data_codec;
    int metadata_header_padding;
    void *opaque;
    mx_format_control_message control_message_cb;
    int64_t output_ts_offset;
    uint8_t *dump_separator;
    enum MXCodecID data_codec_id;
    MXOpenCallback open_cb;
    char *protocol_whitelist;
    /* Opens a nested URL for the demuxer; 0 or a negative error. */
    int (*io_open)(struct MXFormatContext *s, MXIOContext **pb, const char *url, int flags,
                   MXDictionary **options);
    void (*io_close)(struct MXFormatContext *s, MXIOContext *pb);
    char *protocol_blacklist;
    int max_streams;
} MXFormatContext;

/* ---- Registry ------------------------------------------------------------ */

/* The next demuxer (*opaque starts NULL); NULL after the last. */
MX_API const MXInputFormat *mx_demuxer_iterate(void **opaque);
/* Legacy walk over the next links; NULL gives the first demuxer. */
MX_API MXInputFormat *mx_iformat_next(const MXInputFormat *f);
/* Legacy: link the registry once; the argument is ignored. */
MX_API void mx_register_all(void);
MX_API void mx_register_input_format(MXInputFormat *format);
/* The first demuxer whose name list matches short_name, or NULL. */
MX_API const MXInputFormat *mx_find_input_format(const char *short_name);
/* 1 when the text after the last "." of filename is one of extensions. */
MX_API int mx_match_ext(const char *filename, const char *extensions);

/*
 * Fill a placeholder demuxer slot with a complete descriptor (every field
 * is copied, name included). size must be sizeof(MXInputFormat) of this
 * library: 0, or -1 with the mismatch logged. Call before any session may
 * use the slot; registration is not synchronised and cannot be undone.
 */
MX_API int zelav_register_zellivehook_demuxer(MXInputFormat *format, int size);
MX_API int zelav_register_zellas_demuxer(MXInputFormat *format, int size);

/* ---- Probing --------------------------------------------------------------- */

/* The best demuxer for pd or NULL (a tie at the top gives NULL); *score_ret gets the best score. */
MX_API const MXInputFormat *mx_probe_input_format3(const MXProbeData *pd, int is_opened,
                                                   int *score_ret);
/* The best demuxer when its score exceeds *score_max, which then receives it; else NULL. */
MX_API const MXInputFormat *mx_probe_input_format2(const MXProbeData *pd, int is_opened,
                                                   int *score_max);
MX_API const MXInputFormat *mx_probe_input_format(const MXProbeData *pd, int is_opened);

/*
 * Probes pb over a growing prefix from offset on (max_probe_size 0: 1 MiB).
 * Returns the score with *fmt set, or a negative error (MXERROR_INVALIDDATA
 * when nothing matched). pb is rewound without a seek in every case.
 */
MX_API int mx_probe_input_buffer2(MXIOContext *pb, const MXInputFormat **fmt, const char *url,
                                  void *logctx, unsigned int offset, unsigned int max_probe_size);
/* As mx_probe_input_buffer2, returning 0 instead of the score. */
MX_API int mx_probe_input_buffer(MXIOContext *pb, const MXInputFormat **fmt, const char *url,
                                 void *logctx, unsigned int offset, unsigned int max_probe_size);

/* ---- Session life cycle ------------------------------------------------------ */

/* A session with every option at its default, or NULL. */
MX_API MXFormatContext *mxformat_alloc_context(void);
/* The session class, for option enumeration. */
MX_API const MXClass *mxformat_get_class(void);

/*
 * Opens url (or the caller's pb, set in *ps before the call) with the
 * demuxer fmt, or the one probing picks. *ps is NULL or a session from
 * mxformat_alloc_context. options (may be NULL) is in/out: on return it
 * holds the entries that nobody consumed. Returns 0 with *ps set, or a
 * negative error with the session freed and *ps NULL (a caller's pb is
 * never closed).
 */
MX_API int mxformat_open_input(MXFormatContext **ps, const char *url, const MXInputFormat *fmt,
                               MXDictionary **options);
/* Reads the header of a session opened with MXFMT_FLAG_PRIV_OPT. */
MX_API int mx_demuxer_open(MXFormatContext *s);
/*
 * Closes the demuxer, frees the session, closes pb unless the caller
 * supplied it, and sets *ps to NULL. NULL-safe.
 */
MX_API void mxformat_close_input(MXFormatContext **ps);
/* Frees the session and everything it owns except pb; NULL-safe. */
MX_API void mxformat_free_context(MXFormatContext *s);

/* Appends a stream (codec only seeds the legacy context); NULL at max_streams or without memory. */
MX_API MXStream *mxformat_new_stream(MXFormatContext *s, const MXCodec *c);
/* The program with id (reused or appended), or NULL. */
MX_API MXProgram *mx_new_program(MXFormatContext *s, int id);
MX_API void mx_program_add_stream_index(MXFormatContext *s, int progid, unsigned int idx);
/* The next program after last (NULL: the first) listing stream s_idx, or NULL. */
MX_API MXProgram *mx_find_program_from_stream(MXFormatContext *s, MXProgram *last, int s_idx);
/* Queues the cover art of attached-picture streams as the first packets; 0 or MXERROR(ENOMEM). */
MX_API int mxformat_queue_attached_pictures(MXFormatContext *s);

/* Sockets, then TLS; 0 or the first error. */
MX_API int mxformat_network_init(void);
MX_API int mxformat_network_deinit(void);

MX_API unsigned mxformat_version(void);
MX_API const char *mxformat_configuration(void);
MX_API const char *mxformat_license(void);

/* ---- Reading --------------------------------------------------------------- */

/*
 * The next packet (a new reference owned by the caller) with timestamps in
 * its stream's time base. 0; MXERROR_EOF at the end; MXERROR(EAGAIN) when
 * a non-blocking source has nothing yet; or the demuxer's or I/O's error.
 */
MX_API int mx_read_frame(MXFormatContext *s, MXPacket *pkt);

/* For demuxers: a new packet of size bytes from pb (pos set); the bytes read or an error. */
MX_API int mx_get_packet(MXIOContext *pb, MXPacket *pkt, int size);
/* Appends size bytes from pb to pkt; the bytes added or an error. */
MX_API int mx_append_packet(MXIOContext *pb, MXPacket *pkt, int size);

/* ---- Seek index --------------------------------------------------------------- */

/*
 * Adds (or replaces) the entry for timestamp, wrap-corrected, keeping the
 * index sorted. Returns the entry's position, or a negative value.
 */
MX_API int mx_add_index_entry(MXStream *st, int64_t pos, int64_t timestamp, int size,
                              int distance, int flags);
/* Position of the entry for timestamp under MXSEEK_FLAG_BACKWARD / _ANY, or -1. */
MX_API int mx_index_search_timestamp(MXStream *st, int64_t timestamp, int flags);
/* The stream a seek with stream index -1 uses; -1 without streams. */
MX_API int mx_find_default_stream_index(MXFormatContext *s);

/* ---- Codec tags ------------------------------------------------------------- */

/* Search NULL-terminated lists of tag tables. */
MX_API unsigned int mx_codec_get_tag(const struct MXCodecTag *const *tags, enum MXCodecID id);
MX_API enum MXCodecID mx_codec_get_id(const struct MXCodecTag *const *tags, unsigned int tag);
MX_API int mx_codec_get_tag2(const struct MXCodecTag *const *tags, enum MXCodecID id,
                             unsigned int *tag);

/* ---- Dumps ----------------------------------------------------------------- */

/* Logs the session, its chapters, programs and streams at info level. */
MX_API void mx_dump_format(MXFormatContext *ic, int index, const char *url, int is_output);
/* 16 bytes per line: offset, hexadecimal bytes, printable characters. */
MX_API void mx_hex_dump(FILE *f, const uint8_t *buf, int size);
MX_API void mx_hex_dump_log(void *avcl, int level, const uint8_t *buf, int size);
/* Packet fields in seconds of st's time base (and the payload when dump_payload). */
MX_API void mx_pkt_dump2(FILE *f, const MXPacket *pkt, int dump_payload, const MXStream *st);
MX_API void mx_pkt_dump_log2(void *avcl, int level, const MXPacket *pkt, int dump_payload,
                             const MXStream *st);

/* ---- Accessors -------------------------------------------------------------- */

MX_API int mx_format_get_probe_score(const MXFormatContext *s);
MX_API MXCodec *mx_format_get_video_codec(const MXFormatContext *s);
MX_API void mx_format_set_video_codec(MXFormatContext *s, MXCodec *c);
MX_API MXCodec *mx_format_get_audio_codec(const MXFormatContext *s);
MX_API void mx_format_set_audio_codec(MXFormatContext *s, MXCodec *c);
MX_API MXCodec *mx_format_get_subtitle_codec(const MXFormatContext *s);
MX_API void mx_format_set_subtitle_codec(MXFormatContext *s, MXCodec *c);
MX_API MXCodec *mx_format_get_data_codec(const MXFormatContext *s);
MX_API void mx_format_set_data_codec(MXFormatContext *s, MXCodec *c);
MX_API int mx_format_get_metadata_header_padding(const MXFormatContext *s);
MX_API void mx_format_set_metadata_header_padding(MXFormatContext *s, int c);
MX_API void *mx_format_get_opaque(const MXFormatContext *s);
MX_API void mx_format_set_opaque(MXFormatContext *s, void *opaque);
MX_API mx_format_control_message mx_format_get_control_message_cb(const MXFormatContext *s);
MX_API void mx_format_set_control_message_cb(MXFormatContext *s, mx_format_control_message cb);
MX_API MXOpenCallback mx_format_get_open_cb(const MXFormatContext *s);
MX_API void mx_format_set_open_cb(MXFormatContext *s, MXOpenCallback cb);
MX_API MXRational mx_stream_get_r_frame_rate(const MXStream *s);
MX_API void mx_stream_set_r_frame_rate(MXStream *s, MXRational r);
MX_API struct MXCodecParserContext *mx_stream_get_parser(const MXStream *s);
/* Always MX_NOPTS_VALUE when demuxing. */
MX_API int64_t mx_stream_get_end_pts(const MXStream *st);
/* Copies stream-global side data into the first packet of every stream. */
MX_API void mx_format_inject_global_side_data(MXFormatContext *s);
MX_API enum MXDurationEstimationMethod
mx_fmt_ctx_get_duration_estimation_method(const MXFormatContext *ctx);

MX_END_DECLS

#endif /* MXFORMAT_FORMAT_H */
