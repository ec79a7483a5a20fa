// MPEG-2 transport stream demuxing (ISO/IEC 13818-1): the state shared by
// the "mpegts" and "mpegtsraw" demuxers, the packet handler they drive and
// the entry points other demuxers use to feed transport packets themselves.
#ifndef MXFORMAT_MPEGTS_INTERNAL_H
#define MXFORMAT_MPEGTS_INTERNAL_H

#include <cstdint>

#include "libmxformat/format.h"
#include "libmxformat/mpegts.h"
#include "libmxutil/buffer.h"

constexpr int kTsPacketSize = 188;
constexpr int kTsDvhsPacketSize = 192;
constexpr int kTsFecPacketSize = 204;
constexpr int kTsMaxPacketSize = 204;
constexpr int kNbPidMax = 8192;
constexpr int kMaxSectionSize = 4096;
constexpr int kPesStartSize = 6;
constexpr int kPesHeaderSize = 9;
constexpr int kMaxPesHeaderSize = kPesHeaderSize + 255;
constexpr int kMaxPesPayload = 200 * 1024;
constexpr int kPesPoolMinSize = 512;
constexpr int kNbPesPools = 10; // 512 B to 128 KiB, then unbounded
constexpr int kMaxPidsPerProgram = 64;
constexpr int kMaxMp4DescrCount = 16;

constexpr int kPatTid = 0x00;
constexpr int kPmtTid = 0x02;
constexpr int kM4odTid = 0x05;
constexpr int kSdtTid = 0x42;
constexpr int kPatPid = 0x0000;
constexpr int kSdtPid = 0x0011;
constexpr int kNullPid = 0x1FFF;

constexpr uint32_t qx_mpegts_tag(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

enum MpegTSFilterType { MPEGTS_PES = 0, MPEGTS_SECTION = 1, MPEGTS_PCR = 2 };

enum MpegTSState {
    MPEGTS_HEADER = 0,
    MPEGTS_PESHEADER = 1,
    MPEGTS_PESHEADER_FILL = 2,
    MPEGTS_PAYLOAD = 3,
    MPEGTS_SKIP = 4
};

struct MpegTSContext;
struct MpegTSFilter;

// Payload of one transport packet for a PES filter; pos is the position of
// the transport packet. 0 or a negative error.
using PESCallback = int (*)(MpegTSFilter *f, const uint8_t *buf, int len, int is_start,
                            int64_t pos);
// One complete section (CRC included).
using SectionCallback = void (*)(MpegTSFilter *f, const uint8_t *buf, int len);

struct MpegTSPESFilter {
    PESCallback pes_cb;
    void *opaque;
};

struct MpegTSSectionFilter {
    int section_index;
    int section_h_size;
    int last_ver;
    unsigned crc;
    unsigned last_crc;
    uint8_t *section_buf;
    unsigned check_crc : 1;
    unsigned end_of_section_reached : 1;
    SectionCallback section_cb;
    void *opaque;
};

struct MpegTSFilter {
    int pid;
    int es_id;
    int last_cc;      // -1: unknown
    int64_t last_pcr; // 27 MHz units, -1: unknown
    MpegTSFilterType type;
    union {
        MpegTSPESFilter pes_filter;
        MpegTSSectionFilter section_filter;
    } u;
};

// Configuration of MPEG-4 sync-layer packet headers (ISO/IEC 14496-1 10.2.3).
struct SLConfigDescr {
    int use_au_start;
    int use_au_end;
    int use_rand_acc_pt;
    int use_padding;
    int use_timestamps;
    int use_idle;
    int timestamp_res;
    int timestamp_len;
    int ocr_len;
    int au_len;
    int inst_bitrate_len;
    int degr_prior_len;
    int au_seq_num_len;
    int packet_seq_num_len;
};

// One elementary stream of an MPEG-4 object descriptor.
struct Mp4Descr {
    int es_id;
    int dec_config_descr_len;
    uint8_t *dec_config_descr;
    SLConfigDescr sl;
};

struct Program {
    unsigned int id; // program number
    unsigned int nb_pids;
    unsigned int pids[kMaxPidsPerProgram];
    int pmt_found;
};

struct PESContext {
    int pid;
    int pcr_pid;
    int stream_type; // 0 until the PMT sets it
    MpegTSContext *ts;
    MXFormatContext *stream;
    MXStream *st;
    MXStream *sub_st; // AC-3 half of a combined TrueHD/AC-3 PID
    MpegTSState state;
    int data_index;
    int flags; // MX_PKT_FLAG_* of the packet being gathered
    int total_size;
    int pes_header_size;
    int extended_stream_id; // -1: none
    uint8_t stream_id;
    int64_t pts, dts;
    int64_t ts_packet_pos; // first transport packet of this PES packet
    uint8_t header[kMaxPesHeaderSize];
    MXBufferRef *buffer;
    SLConfigDescr sl;
    int tei; // the transport packet being handled has its error indicator set
};

struct SectionHeader {
    uint8_t tid;
    uint16_t id;
    uint8_t version;
    uint8_t sec_num;
    uint8_t last_sec_num;
};

struct MpegTSContext {
    const MXClass *mx_class;
    MXFormatContext *stream;
    int raw_packet_size; // option "ts_packetsize"
    int size_stat[3];
    int size_stat_count;
    int64_t pos47_full;
    int auto_guess;
    int mpeg2ts_compute_pcr;
    int fix_teletext_pts;
    int64_t cur_pcr;
    int pcr_incr;
    int stop_parse; // 0 go on, 1 a packet is ready, 2 stop after the first PMT
    bool programs_discarded; // see qx_mpegts_check_discard
    MXPacket *pkt;
    int64_t last_pos;
    int skip_changes;
    int skip_clear;
    int scan_all_pmts;
    int resync_size;
    unsigned int nb_prg;
    Program *prg;
    int8_t crc_validity[kNbPidMax];
    MpegTSFilter *pids[kNbPidMax];
    int current_pid;
    // Recycled PES payload buffers: one pool per power-of-two size class from
    // kPesPoolMinSize up for packets of announced length, the last one for
    // unbounded packets. Created on first use.
    MXBufferPool *pes_pools[kNbPesPools];
};

extern MXInputFormat qx_mpegts_demuxer;

// ---- Transport-packet primitives (no session needed) --------------------------

// Sync-byte statistics of buf for one packet size: the count of the most
// frequent phase, lowered by the spread over other phases. With probe set,
// only packets that look plausible (null PID or an adaptation field) count.
int qx_mpegts_analyze(const uint8_t *buf, int size, int packet_size, int probe);
// 188, 192 or 204 when one size clearly wins over at least 1021 bytes, else
// MXERROR_INVALIDDATA. logctx receives the trace line with the three scores.
int qx_mpegts_get_packet_size(void *logctx, const uint8_t *buf, int size);
// The read_probe of "mpegts".
int qx_mpegts_probe(const MXProbeData *p);
// PCR of a 188-byte packet: 0 with the 33-bit base and 9-bit extension, or
// MXERROR_INVALIDDATA when the packet carries none.
int qx_mpegts_parse_pcr(int64_t *pcr_high, int *pcr_low, const uint8_t *packet);
// A 33-bit PES timestamp from its 5 bytes.
int64_t qx_parse_pes_pts(const uint8_t *buf);
// Section header fields; advances *pp. 0 or MXERROR_INVALIDDATA.
int qx_mpegts_parse_section_header(SectionHeader *h, const uint8_t **pp, const uint8_t *p_end);

// ---- Filters and packet handling ------------------------------------------------

MpegTSFilter *qx_mpegts_open_section_filter(MpegTSContext *ts, unsigned int pid,
                                            SectionCallback section_cb, void *opaque,
                                            int check_crc);
MpegTSFilter *qx_mpegts_open_pes_filter(MpegTSContext *ts, unsigned int pid, PESCallback pes_cb,
                                        void *opaque);
void qx_mpegts_close_filter(MpegTSContext *ts, MpegTSFilter *filter);
// Appends to (or, with is_start, starts) the section of a section filter,
// delivering it once complete and valid.
void qx_mpegts_write_section_data(MpegTSContext *ts, MpegTSFilter *tss1, const uint8_t *buf,
                                  int buf_size, int is_start);
// Handles one 188-byte transport packet; pos is the input position right
// after it (-1 unknown). 0 or a negative error (allocation failures).
int qx_mpegts_handle_packet(MpegTSContext *ts, const uint8_t *packet, int64_t pos);
// Notes whether the host discarded any program, for the packets handled until
// control returns to it (only the host changes that).
void qx_mpegts_check_discard(MpegTSContext *ts);
// Opens the SDT and PAT section filters.
void qx_mpegts_open_tables(MpegTSContext *ts);
// Frees the program table and every filter.
void qx_mpegts_free_all(MpegTSContext *ts);
// Moves the first PES packet still being gathered (in PID order) into pkt;
// 1 when one was flushed, 0 when none, or a negative error.
int qx_mpegts_flush_pes(MpegTSContext *ts, MXPacket *pkt);
// Forgets the reassembly state of every filter (after a seek).
void qx_mpegts_reset_after_seek(MpegTSContext *ts);

// One descriptor of a PMT elementary-stream loop for stream st; advances *pp
// past it. 0, or MXERROR_INVALIDDATA when it does not fit the loop.
int qx_parse_mpeg2_descriptor(MXFormatContext *fc, MXStream *st, int stream_type,
                              const uint8_t **pp, const uint8_t *desc_list_end,
                              Mp4Descr *mp4_descr, int mp4_descr_count, int pid,
                              MpegTSContext *ts);

// ---- For other demuxers ------------------------------------------------------------

// A context that creates streams of s from the transport packets it is fed
// (188-byte packets, SDT and PAT filters open), or nullptr.
MpegTSContext *mxpriv_mpegts_parse_open(MXFormatContext *s);
// Feeds buf; returns the bytes consumed up to and including the transport
// packet that completed pkt, MXERROR_INVALIDDATA when none did, or a
// negative error. Bytes other than a sync byte are skipped one at a time.
int mxpriv_mpegts_parse_packet(MpegTSContext *ts, MXPacket *pkt, const uint8_t *buf, int len);
void mxpriv_mpegts_parse_close(MpegTSContext *ts);

#endif  // MXFORMAT_MPEGTS_INTERNAL_H
