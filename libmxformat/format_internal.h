// Session internals shared between the files of libmxformat and the demuxers.
#ifndef MXFORMAT_FORMAT_INTERNAL_H
#define MXFORMAT_FORMAT_INTERNAL_H

#include <cstdint>

#include "libmxcodec/bsf.h"
#include "libmxformat/format.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"

// Returned by read_packet to be called again at once.
#define QXERROR_REDO MXERRTAG('R', 'E', 'D', 'O')

constexpr int kProbeBufMin = 2048;
constexpr int kProbeBufMax = 1 << 20;
constexpr int kRawPacketBufferSize = 2500000;
constexpr int kMaxProbePackets = 2500;
constexpr int kMaxStdTimebases = 30 * 12 + 30 + 3 + 6;  // 399

// Base of streams that start without timestamps; values above
// kRelativeTsBase - 2^48 are relative and leave the framework rebased.
constexpr int64_t kRelativeTsBase = INT64_MAX - (int64_t(1) << 48);
#define RELATIVE_TS_BASE kRelativeTsBase

inline bool qx_is_relative(int64_t ts) { return ts > kRelativeTsBase - (int64_t(1) << 48); }

struct MXFormatInternal {
    int nb_interleaved_streams;
    MXPacketList *packet_buffer;
    MXPacketList *packet_buffer_end;
    int64_t data_offset;
    MXPacketList *raw_packet_buffer;
    MXPacketList *raw_packet_buffer_end;
    MXPacketList *parse_queue;
    MXPacketList *parse_queue_end;
    int raw_packet_buffer_remaining_size;
    int64_t offset;
    MXRational offset_timebase;
    int missing_ts_warning;
    int inject_global_side_data;
    int avoid_negative_ts_use_pts;
    int64_t shortest_end;
    int initialized;
    int streams_initialized;
    MXDictionary *id3v2_meta;
    int prefer_codec_framerate;
    // The classes of the option tree in the order the last search for a
    // "metadata" option met them, each with its option (or none).
    struct MetadataOpt {
        const MXClass *cls;
        const struct MXOption *opt;
    };
    MetadataOpt metadata_walk[8];
    // The last search found none, in this tree (see qx_option_tree_generation).
    bool metadata_absent;
    uint64_t metadata_generation;
    const void *metadata_pb;
    const void *metadata_priv;
};

// Discovery record of one stream (stream discovery fills and frees it).
struct MXStreamInfo {
    int64_t last_dts;
    int64_t duration_gcd;
    int duration_count;
    int64_t rfps_duration_sum;
    double (*duration_error)[2][kMaxStdTimebases];
    int64_t codec_info_duration;
    int64_t codec_info_duration_fields;
    int frame_delay_evidence;
    int found_decoder;
    int64_t last_duration;
    int64_t fps_first_dts;
    int fps_first_dts_idx;
    int64_t fps_last_dts;
    int fps_last_dts_idx;
};

struct MXStreamInternal {
    int reorder;
    MXBSFContext **bsfcs;
    int nb_bsfcs;
    int bitstream_checked;
    MXCodecContext *mxctx;  // the framework's own decoder context
    int mxctx_inited;
    enum MXCodecID orig_codec_id;
    struct {
        MXBSFContext *bsf;
        MXPacket *pkt;
        int inited;
    } extract_extradata;
    int need_context_update;
    void *priv_pts;
    // Whether intra_only_id is intra-only; looked up again when the id changes.
    int intra_only_known;
    enum MXCodecID intra_only_id;
    int intra_only;
};

// ---- Sessions and streams ---------------------------------------------------

extern const MXClass qx_format_context_class;

// Removes and frees the last stream st.
void qx_free_stream(MXFormatContext *s, MXStream *st);
// Time base num/den reduced, wrap width; invalid bases are refused with a log line.
void mxpriv_set_pts_info(MXStream *st, int pts_wrap_bits, unsigned int pts_num,
                         unsigned int pts_den);
MXChapter *mxpriv_new_chapter(MXFormatContext *s, int64_t id, MXRational time_base,
                              int64_t start, int64_t end, const char *title);
int qx_copy_whiteblacklists(MXFormatContext *dst, const MXFormatContext *src);
// io_close of the session when *pb is set; clears the slot.
void qx_format_io_close(MXFormatContext *s, MXIOContext **pb);
// The default io_open: opens with the session's interrupt callback and lists.
int qxio_open2_wrapper(MXFormatContext *s, MXIOContext **pb, const char *url, int flags,
                       MXDictionary **options);
// Copies codecpar into the stream's decoder contexts when it changed. 0 or an error.
int qx_update_stream_contexts(MXFormatContext *s, MXStream *st);
int qx_lock_mxformat();
int qx_unlock_mxformat();
void mxpriv_register_devices(const struct MXOutputFormat *const o[],
                             const MXInputFormat *const i[]);

// ---- Reading -----------------------------------------------------------------

#define QX_PACKETLIST_FLAG_REF_PACKET 1
int qx_packet_list_put(MXPacketList **head, MXPacketList **tail, MXPacket *pkt, int flags);
int qx_packet_list_get(MXPacketList **head, MXPacketList **tail, MXPacket *pkt);
void qx_packet_list_free(MXPacketList **head, MXPacketList **tail);
// Frees the three queues and restores the raw buffer budget.
void qx_flush_packet_queue(MXFormatContext *s);
int qx_read_packet(MXFormatContext *s, MXPacket *pkt);
// Duration of one frame as *pnum / *pden seconds, 0/0 when unknown; pc
// describes the parser that made the frame (nullptr without one).
struct QxParserInfo;
void qx_compute_frame_duration(MXFormatContext *s, int *pnum, int *pden, MXStream *st,
                               const QxParserInfo *pc, MXPacket *pkt);
int qxio_limit(MXIOContext *s, int size);
// Wrap correction of one timestamp with the stream's reference.
int64_t qx_wrap_timestamp(const MXStream *st, int64_t timestamp);

// ---- Index (seek points) --------------------------------------------------------

int qx_add_index_entry(MXIndexEntry **index_entries, int *nb_index_entries,
                       unsigned int *index_entries_allocated_size, int64_t pos,
                       int64_t timestamp, int size, int distance, int flags);
void qx_reduce_index(MXFormatContext *s, int stream_index);
int qx_index_search_timestamp(const MXIndexEntry *entries, int nb_entries, int64_t wanted,
                              int flags);

// ---- Services for demuxers --------------------------------------------------------

int qx_alloc_extradata(MXCodecParameters *par, int size);
int qx_get_extradata(MXFormatContext *s, MXCodecParameters *par, MXIOContext *pb, int size);
unsigned int qx_codec_get_tag(const MXCodecTag *tags, enum MXCodecID id);
enum MXCodecID qx_codec_get_id(const MXCodecTag *tags, unsigned int tag);
enum MXCodecID qx_get_pcm_codec_id(int bps, int flt, int be, int sflags);
// Returns a destination for the value of key (length includes the "="), or nullptr to skip it.
typedef void (*qx_parse_key_val_cb)(void *context, const char *key, int key_len, char **dest,
                                    int *dest_len);
void qx_parse_key_value(const char *str, qx_parse_key_val_cb callback_get_buf, void *context);
int qx_hex_to_data(uint8_t *data, const char *p);
char *qx_data_to_hex(char *buf, const uint8_t *src, int size, int lowercase);
int qx_find_stream_index(MXFormatContext *s, int id);
int qx_is_http_proto(const char *filename);

// ---- Tags ------------------------------------------------------------------------

// Native key -> generic key, ended by a pair of nullptrs.
struct MXMetadataConv {
    const char *native;
    const char *generic;
};
void qx_metadata_conv(MXDictionary **pm, const MXMetadataConv *d_conv,
                      const MXMetadataConv *s_conv);
void qx_metadata_conv_ctx(MXFormatContext *ctx, const MXMetadataConv *d_conv,
                          const MXMetadataConv *s_conv);
// Stream-global side data of type (replacing one of the same type); zeroed,
// padded, owned by the stream. nullptr on failure.
uint8_t *qx_stream_new_side_data(MXStream *st, enum MXPacketSideDataType type, int size);
int qx_replaygain_export(MXStream *st, MXDictionary *metadata);
int qx_replaygain_export_raw(MXStream *st, int32_t tg, uint32_t tp, int32_t ag, uint32_t ap);

// Reads an ID3v1 tag at the end of a seekable input into the session metadata.
void qx_id3v1_read(MXFormatContext *s);
extern const char *const qx_id3v1_genre_str[];
constexpr int kId3v1GenreMax = 147;

// Reads an APE tag at the end of the input; its start position, or 0 without one.
int64_t qx_ape_parse_tag(MXFormatContext *s);

#endif  // MXFORMAT_FORMAT_INTERNAL_H
