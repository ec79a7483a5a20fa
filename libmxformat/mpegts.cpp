// The "mpegts" and "mpegtsraw" demuxers: reading transport packets of 188,
// 192 or 204 bytes with re-synchronisation, the header scan, packet reading,
// timestamps for the generic binary search, and the feeding interface that
// other demuxers use.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "libmxformat/demuxers_internal.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/mpegts_internal.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace {

// Used twice in reanalyze, both times as a strict bound. The counters are judged at the eleventh
// resync and a size wins when its own count is above ten, so all eleven distances have to agree.
constexpr int kSizeStatThreshold = 10;
// Bounds the search for the next PCR in raw mode: 131072 / 188 gives 697 packets.
constexpr int kMaxPacketReadahead = (128 * 1024) / 188;
constexpr int kHeaderProbeSize = 8192;

// Works for both demuxers because each declares sizeof(MpegTSContext) as the size of its private
// data.
MpegTSContext *ctx_of(MXFormatContext *s) { return static_cast<MpegTSContext *>(s->priv_data); }

// Counts the distance between the last handled packet and the sync byte
// just found; a clear majority of one size over enough re-synchronisations
// becomes the packet size.
void reanalyze(MpegTSContext *ts)
{
    int64_t pos = mxio_tell(ts->stream->pb);
    if (pos < 0)
        return;
    // pos47_full is the start of the last handled packet and the input now stands on the sync
    // byte. With a packet at 1000 and the next sync byte at 1204 the distance is 204, which votes
    // for the FEC size.
    pos -= ts->pos47_full;
    if (pos == kTsPacketSize)
        ts->size_stat[0]++;
    else if (pos == kTsDvhsPacketSize)
        ts->size_stat[1]++;
    else if (pos == kTsFecPacketSize)
        ts->size_stat[2]++;
    // A distance that fits no known size is counted here too, so a run of odd distances also leads
    // to the reset below.
    ts->size_stat_count++;
    if (ts->size_stat_count > kSizeStatThreshold) {
        int newsize = 0;
        if (ts->size_stat[0] > kSizeStatThreshold)
            newsize = kTsPacketSize;
        else if (ts->size_stat[1] > kSizeStatThreshold)
            newsize = kTsDvhsPacketSize;
        else if (ts->size_stat[2] > kSizeStatThreshold)
            newsize = kTsFecPacketSize;
        if (newsize && newsize != ts->raw_packet_size) {
            mx_log(ts->stream, MX_LOG_WARNING, "changing packet size to %d\n", newsize);
            ts->raw_packet_size = newsize;
        }
        // Starting again from zero after each verdict keeps old distances from outvoting a size
        // that changes later in the stream.
        ts->size_stat_count = 0;
        memset(ts->size_stat, 0, sizeof(ts->size_stat));
    }
}

// Finds the next sync byte after a packet that did not start with one; the
// input is at the start of that packet. 0, MXERROR_EOF at the end of the
// input, or MXERROR_INVALIDDATA when resync_size bytes held none.
int mpegts_resync(MXFormatContext *s, const uint8_t *current_packet)
{
    MpegTSContext *ts = ctx_of(s);
    MXIOContext *pb = s->pb;
    // Reads up to index 12, so the caller has to pass at least 13 bytes of the packet.
    if (current_packet[0] == 0x80 && current_packet[12] == 0x47) {
        mxio_skip(pb, 12); // an RTP header in front of the packet
        return 0;
    }
    for (int i = 0; i < ts->resync_size; i++) {
        int c = mxio_r8(pb);
        if (mxio_feof(pb))
            return MXERROR_EOF;
        if (c == 0x47) {
            // Steps back over the sync byte so that the next read starts with it, and so that
            // reanalyze measures the distance to the byte itself.
            mxio_seek(pb, -1, SEEK_CUR);
            reanalyze(ts);
            return 0;
        }
    }
    mx_log(s, MX_LOG_ERROR, "max resync size reached, could not find sync byte\n");
    return MXERROR_INVALIDDATA;
}

// read_ts_packet for a packet across the end of the buffer or out of sync.
int read_ts_packet_slow(MXFormatContext *s, uint8_t *buf, const uint8_t **data)
{
    MXIOContext *pb = s->pb;
    MpegTSContext *ts = ctx_of(s);
    for (;;) {
        int len = qxio_read_indirect(pb, buf, kTsPacketSize, data);
        // A short read counts as the end of the input: a partial transport packet is never handed
        // on.
        if (len != kTsPacketSize)
            return len < 0 ? len : MXERROR_EOF;
        if ((*data)[0] == 0x47)
            return 0;
        // Copied because *data may point into the input buffer, whose contents can change with the
        // seek and the reads that follow.
        uint8_t head[13];
        memcpy(head, *data, sizeof(head));
        int64_t pos = mxio_tell(pb);
        // Limited to the current position so that the seek cannot go before the start: with
        // 204-byte packets and the input at 188, it goes back 188.
        int64_t back = ts->raw_packet_size < pos ? ts->raw_packet_size : pos;
        mxio_seek(pb, -back, SEEK_CUR);
        int ret = mpegts_resync(s, head);
        if (ret == MXERROR_EOF)
            return ret; // retrying could never make progress
        // Tells the caller that the search limit was used up but that the input goes on, so a
        // later call may still find a packet.
        if (ret < 0)
            return MXERROR(EAGAIN);
    }
}

// Reads one transport packet (its first 188 bytes) into buf or points *data
// into the input buffer. 0, the read error, MXERROR_EOF, or MXERROR(EAGAIN)
// after a failed re-synchronisation.
inline int read_ts_packet(MXFormatContext *s, uint8_t *buf, const uint8_t **data)
{
    // Nearly every packet is whole in the buffer and in sync.
    MXIOContext *pb = s->pb;
    if (!pb->write_flag && pb->buf_end - pb->buf_ptr >= kTsPacketSize && pb->buf_ptr[0] == 0x47) {
        *data = pb->buf_ptr;
        // The pointer stops after the 188 bytes. Any trailer of a longer packet is left for
        // finished_reading_packet.
        pb->buf_ptr += kTsPacketSize;
        return 0;
    }
    return read_ts_packet_slow(s, buf, data);
}

// Skips what follows the 188 bytes: 4 bytes for 192-byte packets, 16 for 204. Callers finish with
// the packet data first, because it may lie in the input buffer that the skip moves through.
void finished_reading_packet(MXFormatContext *s, int raw_packet_size)
{
    int skip = raw_packet_size - kTsPacketSize;
    if (skip > 0)
        mxio_skip(s->pb, skip);
}

// Feeds packets to the filters until one of them sets stop_parse. The value 1 means a finished
// output packet and returns 0, while 2 ends the header scan with EAGAIN. Read and handling errors
// are returned as they are.
int handle_packets(MpegTSContext *ts, int64_t nb_packets)
{
    MXFormatContext *s = ts->stream;
    uint8_t packet[kTsPacketSize + MX_INPUT_BUFFER_PADDING_SIZE];
    const uint8_t *data;
    int ret = 0;

    // Any move of the input since the last call shows up here, including the rewind at the end of
    // the header. Half-gathered data and continuity counters would not fit the new position, so
    // they are dropped.
    if (qxio_tell(s->pb) != ts->last_pos) {
        mx_log(s, MX_LOG_TRACE, "Skipping after seek\n");
        qx_mpegts_reset_after_seek(ts);
    }
    ts->stop_parse = 0;
    qx_mpegts_check_discard(ts);
    // Packets that may still be handled: nb_packets - 1 (0: no limit).
    int64_t left = nb_packets ? nb_packets - 1 : INT64_MAX;
    for (;; left--) {
        if (left <= 0 || ts->stop_parse > 1) {
            ret = MXERROR(EAGAIN);
            break;
        }
        if (ts->stop_parse > 0)
            break;
        ret = read_ts_packet(s, packet, &data);
        if (ret != 0)
            break;
        ret = qx_mpegts_handle_packet(ts, data, qxio_tell(s->pb));
        finished_reading_packet(s, ts->raw_packet_size);
        if (ret != 0)
            break;
    }
    // Stored on every way out of the loop, otherwise the next call would take its own progress for
    // a seek.
    ts->last_pos = qxio_tell(s->pb);
    return ret;
}

// A failed rewind is logged and not returned, so opening goes on from wherever the input stands.
// On input that cannot seek it is logged as information, not as an error.
void seek_back(MXFormatContext *s, int64_t pos)
{
    if (mxio_seek(s->pb, pos, SEEK_SET) < 0)
        mx_log(s, s->pb->seekable ? MX_LOG_ERROR : MX_LOG_INFO, "Unable to seek back to the start\n");
}

// Finds the packet size, then either scans for tables (mpegts) or measures the PCR rate
// (mpegtsraw), and rewinds to where it began. The rewind makes the first mpegts packet read reset
// the filters, so the tables are read again.
int mpegts_read_header(MXFormatContext *s)
{
    MpegTSContext *ts = ctx_of(s);
    MXIOContext *pb = s->pb;
    int64_t probesize = s->probesize;
    uint8_t buf[kHeaderProbeSize];

    s->internal->prefer_codec_framerate = 1;
    if (qxio_ensure_seekback(pb, probesize) < 0)
        mx_log(s, MX_LOG_WARNING, "Failed to allocate buffers for seekback\n");
    int64_t pos = mxio_tell(pb);
    int len = mxio_read(pb, buf, sizeof(buf));
    // A failed read is passed on as zero bytes, which is too few for a verdict and leads to the
    // 188-byte default below.
    ts->raw_packet_size = qx_mpegts_get_packet_size(s, buf, len < 0 ? 0 : len);
    if (ts->raw_packet_size <= 0) {
        mx_log(s, MX_LOG_WARNING, "Could not detect TS packet size, defaulting to non-FEC/DVHS\n");
        ts->raw_packet_size = kTsPacketSize;
    }
    ts->stream = s;
    // While this is 0, PIDs without a filter are ignored, so the scan finds streams through the
    // tables rather than by guessing.
    ts->auto_guess = 0;

    if (s->iformat == &qx_mpegts_demuxer) {
        // Scan for the services first; streams found later appear as they come.
        seek_back(s, pos);
        qx_mpegts_open_tables(ts);
        // The result is not needed. No output packet is set during the scan, so PES payload is
        // passed over, and pmt_cb ends the scan early at the first PMT with entries.
        handle_packets(ts, probesize / ts->raw_packet_size);
        ts->auto_guess = 1;
        mx_log(s, MX_LOG_TRACE, "tuning done\n");
        // Says that streams may still appear. handle_section_packet clears the flag once every
        // listed program has had its PMT.
        s->ctx_flags |= MXFMTCTX_NOHEADER;
    } else {
        MXStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        mxpriv_set_pts_info(st, 60, 1, 27000000);
        st->codecpar->codec_type = MXMEDIA_TYPE_DATA;
        st->codecpar->codec_id = MX_CODEC_ID_MPEG2TS;

        // Two PCRs of one PID give the bit rate at the start of the stream;
        // the count starts where the packets will be read from.
        seek_back(s, pos);
        int pcr_pid = -1;
        int nb_pcrs = 0;
        int64_t nb_packets = 0;
        int64_t pcrs[2];
        int64_t packet_count[2];
        uint8_t packet[kTsPacketSize + MX_INPUT_BUFFER_PADDING_SIZE];
        const uint8_t *data;
        for (;;) {
            int ret = read_ts_packet(s, packet, &data);
            // Input that ends before two usable PCRs of one PID makes opening fail.
            if (ret < 0)
                return ret;
            int pid = int((unsigned(data[1]) << 8 | data[2]) & 0x1fff);
            int64_t pcr_h;
            int pcr_l;
            // The first PID seen with a PCR is kept for the rest of the loop, since the clocks of
            // different programs cannot be compared.
            if ((pcr_pid == -1 || pcr_pid == pid) &&
                qx_mpegts_parse_pcr(&pcr_h, &pcr_l, data) == 0) {
                finished_reading_packet(s, ts->raw_packet_size);
                pcr_pid = pid;
                // The base runs at 90 kHz and the extension counts 27 MHz ticks, so a base of
                // 90000 with extension 0 gives 27000000, one second.
                pcrs[nb_pcrs] = pcr_h * 300 + pcr_l;
                packet_count[nb_pcrs] = nb_packets;
                nb_pcrs++;
                if (nb_pcrs >= 2) {
                    // An increment below one 27 MHz tick per packet gives no bit rate.
                    if (pcrs[1] - pcrs[0] >= packet_count[1] - packet_count[0])
                        break;
                    mx_log(s, MX_LOG_WARNING, "invalid pcr pair %lld >= %lld\n",
                           (long long)pcrs[0], (long long)pcrs[1]);
                    // The later PCR becomes the first of the next pair, which lets the loop get
                    // past a clock that jumped back.
                    pcrs[0] = pcrs[1];
                    packet_count[0] = packet_count[1];
                    nb_pcrs--;
                }
            } else {
                finished_reading_packet(s, ts->raw_packet_size);
            }
            nb_packets++;
        }
        // PCRs 0 and 1080000 at packets 10 and 110 give 10800 ticks per packet. The divisor is at
        // least 1 because the two come from different packets, and the check in the loop keeps the
        // result at 1 or more.
        int64_t incr = (pcrs[1] - pcrs[0]) / (packet_count[1] - packet_count[0]);
        ts->pcr_incr = incr > INT32_MAX ? INT32_MAX : int(incr);
        // Counts back from the first PCR to packet 0: with 10800 ticks per packet and the PCR in
        // packet 10, the start lies 108000 ticks earlier.
        ts->cur_pcr = pcrs[0] - int64_t(ts->pcr_incr) * packet_count[0];
        // Bits per packet times packets per second: 1504 * 27000000 / 10800 is 3760000 bit/s.
        s->bit_rate = int64_t(kTsPacketSize) * 8 * 27000000 / ts->pcr_incr;
        st->codecpar->bit_rate = s->bit_rate;
        st->start_time = ts->cur_pcr;
        mx_log(s, MX_LOG_TRACE, "start=%0.3f pcr=%0.3f incr=%d\n", double(ts->cur_pcr) / 27e6,
               double(pcrs[0]) / 27e6, ts->pcr_incr);
    }
    seek_back(s, pos);
    return 0;
}

int mpegts_read_packet(MXFormatContext *s, MXPacket *pkt)
{
    MpegTSContext *ts = ctx_of(s);
    // Marks the packet as not filled. If handle_packets succeeds and the size is still negative,
    // the call ends in MXERROR_INVALIDDATA.
    pkt->size = -1;
    ts->pkt = pkt;
    int ret = handle_packets(ts, 0);
    if (ret < 0) {
        mx_packet_unref(pkt);
        pkt->size = -1;
        // At the end of the input the last PES packets have no following start to push them out.
        // Each call hands out one of them, and the read error is returned once none is left.
        int flushed = qx_mpegts_flush_pes(ts, pkt);
        if (flushed < 0)
            ret = flushed;
        else if (flushed > 0)
            ret = 0;
    }
    ts->pkt = nullptr;
    if (!ret && pkt->size < 0)
        ret = MXERROR_INVALIDDATA;
    return ret;
}

int mpegts_raw_read_packet(MXFormatContext *s, MXPacket *pkt)
{
    MpegTSContext *ts = ctx_of(s);
    // Allocated before reading so that a packet crossing the end of the input buffer can be read
    // straight into it.
    if (mx_new_packet(pkt, kTsPacketSize) < 0)
        return MXERROR(ENOMEM);
    const uint8_t *data;
    int ret = read_ts_packet(s, pkt->data, &data);
    pkt->pos = mxio_tell(s->pb);
    if (ret < 0) {
        mx_packet_unref(pkt);
        return ret;
    }
    // Has to come before the trailer is skipped, while data still points at this packet.
    if (data != pkt->data)
        memcpy(pkt->data, data, kTsPacketSize);
    finished_reading_packet(s, ts->raw_packet_size);
    if (ts->mpeg2ts_compute_pcr) {
        int64_t pcr_h;
        int pcr_l;
        if (qx_mpegts_parse_pcr(&pcr_h, &pcr_l, pkt->data) == 0) {
            // The next PCR gives the exact increment up to it.
            int64_t pos = mxio_tell(s->pb);
            for (int i = 0; i < kMaxPacketReadahead; i++) {
                // Twelve bytes are what the PCR parser reads: 4 of header, the field length, the
                // flags and 6 of PCR.
                uint8_t pcr_buf[12];
                mxio_seek(s->pb, pos + int64_t(i) * ts->raw_packet_size, SEEK_SET);
                if (mxio_read(s->pb, pcr_buf, sizeof(pcr_buf)) != int(sizeof(pcr_buf)))
                    break;
                int64_t next_h;
                int next_l;
                if (qx_mpegts_parse_pcr(&next_h, &next_l, pcr_buf) == 0) {
                    // A PCR found at i = 99 lies 100 packets ahead, so a difference of 1080000
                    // gives 10800 per packet. A negative, zero or oversized result keeps the
                    // previous increment.
                    int64_t incr = ((next_h - pcr_h) * 300 + (next_l - pcr_l)) / (i + 1);
                    if (incr > 0 && incr <= INT32_MAX)
                        ts->pcr_incr = int(incr);
                    break;
                }
            }
            // Undoes the look-ahead so that the next call continues with the packet after this
            // one.
            mxio_seek(s->pb, pos, SEEK_SET);
            ts->cur_pcr = pcr_h * 300 + pcr_l;
        }
    }
    pkt->pts = ts->cur_pcr;
    pkt->duration = ts->pcr_incr;
    // Packets without a PCR of their own get their timestamps by this step alone.
    ts->cur_pcr += ts->pcr_incr;
    pkt->stream_index = 0;
    return 0;
}

int mpegts_read_close(MXFormatContext *s)
{
    qx_mpegts_free_all(ctx_of(s));
    return 0;
}

// Rounds towards minus infinity where C++ rounds towards zero: -5 / 188 is 0, here it is -1. The
// caller's numerator is negative when the reference packet lies well beyond the asked position.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

int64_t mpegts_get_dts(MXFormatContext *s, int stream_index, int64_t *ppos, int64_t pos_limit)
{
    MpegTSContext *ts = ctx_of(s);
    int64_t size = ts->raw_packet_size;
    // Rounds up to the next packet start, using the last handled packet as the grid. With size
    // 188, a packet at 4 and *ppos 200, the starts are 4, 192 and 380, and the result is 380.
    int64_t pos = floor_div(*ppos + size - 1 - ts->pos47_full, size) * size + ts->pos47_full;
    qx_flush_packet_queue(s);
    if (mxio_seek(s->pb, pos, SEEK_SET) < 0)
        return MX_NOPTS_VALUE;
    MXPacket pkt;
    mx_init_packet(&pkt);
    pkt.data = nullptr;
    pkt.size = 0;
    while (pos < pos_limit) {
        if (mx_read_frame(s, &pkt) < 0)
            return MX_NOPTS_VALUE;
        // Timestamps of all streams go into the index on the way, not just those of the stream
        // asked for.
        if (pkt.dts != MX_NOPTS_VALUE && pkt.pos >= 0) {
            qx_reduce_index(s, pkt.stream_index);
            mx_add_index_entry(s->streams[pkt.stream_index], pkt.pos, pkt.dts, 0, 0,
                               MXINDEX_KEYFRAME);
            if (pkt.stream_index == stream_index && pkt.pos >= *ppos) {
                int64_t dts = pkt.dts;
                *ppos = pkt.pos;
                mx_packet_unref(&pkt);
                return dts;
            }
        }
        pos = pkt.pos;
        mx_packet_unref(&pkt);
    }
    return MX_NOPTS_VALUE;
}

#define OFF(x) int(offsetof(MpegTSContext, x))
constexpr int kDec = MX_OPT_FLAG_DECODING;

// Offsets into MpegTSContext, ended by the entry without a name. mxpriv_mpegts_parse_open sets the
// same defaults by hand, so a change here has to be repeated there.
const MXOption kMpegtsOptions[] = {
    {"resync_size", "set size limit for looking up a new synchronization", OFF(resync_size),
     MX_OPT_TYPE_INT, {.i64 = 65536}, 0, INT32_MAX, kDec, nullptr},
    {"fix_teletext_pts", "try to fix pts values of dvb teletext streams", OFF(fix_teletext_pts),
     MX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kDec, nullptr},
    {"ts_packetsize", "output option carrying the raw packet size", OFF(raw_packet_size),
     MX_OPT_TYPE_INT, {.i64 = 0}, 0, 0, kDec | MX_OPT_FLAG_EXPORT | MX_OPT_FLAG_READONLY,
     nullptr},
    {"scan_all_pmts", "scan and combine all PMTs", OFF(scan_all_pmts), MX_OPT_TYPE_BOOL,
     {.i64 = -1}, -1, 1, kDec, nullptr},
    // Set by stream discovery, not meant for the open options.
    {"skip_changes", "skip changing / adding streams / programs", OFF(skip_changes),
     MX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"skip_clear", "skip clearing programs", OFF(skip_clear), MX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1,
     0, nullptr},
    {nullptr, nullptr, 0, MX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const MXOption kMpegtsRawOptions[] = {
    {"resync_size", "set size limit for looking up a new synchronization", OFF(resync_size),
     MX_OPT_TYPE_INT, {.i64 = 65536}, 0, INT32_MAX, kDec, nullptr},
    {"compute_pcr", "compute exact PCR for each transport stream packet",
     OFF(mpeg2ts_compute_pcr), MX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kDec, nullptr},
    {"ts_packetsize", "output option carrying the raw packet size", OFF(raw_packet_size),
     MX_OPT_TYPE_INT, {.i64 = 0}, 0, 0, kDec | MX_OPT_FLAG_EXPORT | MX_OPT_FLAG_READONLY,
     nullptr},
    {nullptr, nullptr, 0, MX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFF

const MXClass kMpegtsClass = {
    "mpegts demuxer", mx_default_item_name, kMpegtsOptions, MXUTIL_VERSION_INT, 0, 0, nullptr,
    nullptr, MX_CLASS_CATEGORY_DEMUXER, nullptr, nullptr,
};

const MXClass kMpegtsRawClass = {
    "mpegtsraw demuxer", mx_default_item_name, kMpegtsRawOptions, MXUTIL_VERSION_INT, 0, 0,
    nullptr, nullptr, MX_CLASS_CATEGORY_DEMUXER, nullptr, nullptr,
};

}  // namespace

// The header reader compares against the address of this object to tell the two demuxers apart.
MXInputFormat qx_mpegts_demuxer = {
    "mpegts",
    nullptr,
    MXFMT_SHOW_IDS | MXFMT_TS_DISCONT,
    nullptr,
    nullptr,
    &kMpegtsClass,
    nullptr,
    nullptr,
    0,
    int(sizeof(MpegTSContext)),
    qx_mpegts_probe,
    mpegts_read_header,
    nullptr,
    mpegts_read_packet,
    mpegts_read_close,
    nullptr,
    mpegts_get_dts,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

extern "C" {

// Has no probe function and shares the header reader, the close function and the timestamp search
// with the other demuxer. It differs in its options and its packet reader.
const MXInputFormat mx_mpegtsraw_demuxer = {
    "mpegtsraw",
    nullptr,
    MXFMT_SHOW_IDS | MXFMT_TS_DISCONT,
    nullptr,
    nullptr,
    &kMpegtsRawClass,
    nullptr,
    nullptr,
    0,
    int(sizeof(MpegTSContext)),
    nullptr,
    mpegts_read_header,
    nullptr,
    mpegts_raw_read_packet,
    mpegts_read_close,
    nullptr,
    mpegts_get_dts,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // extern "C"

// ---- Feeding interface ------------------------------------------------------------------

MpegTSContext *mxpriv_mpegts_parse_open(MXFormatContext *s)
{
    auto *ts = static_cast<MpegTSContext *>(mx_mallocz(sizeof(MpegTSContext)));
    if (!ts)
        return nullptr;
    // No option table is applied on this path, so the fields that the options would set are filled
    // in here.
    ts->mx_class = &kMpegtsClass;
    ts->raw_packet_size = kTsPacketSize;
    ts->resync_size = 65536;
    ts->fix_teletext_pts = 1;
    ts->scan_all_pmts = -1;
    ts->stream = s;
    ts->auto_guess = 1;
    qx_mpegts_open_tables(ts);
    return ts;
}

// Handles packets from buf until one output packet is complete and returns the bytes used, so that
// the caller can pass the rest again. In a buffer of 1316 bytes, a packet completed by the third
// transport packet returns 564. Input that completes nothing gives MXERROR_INVALIDDATA.
int mxpriv_mpegts_parse_packet(MpegTSContext *ts, MXPacket *pkt, const uint8_t *buf, int len)
{
    if (len < kTsPacketSize)
        return MXERROR_INVALIDDATA;
    int len1 = len;
    ts->pkt = pkt;
    qx_mpegts_check_discard(ts);
    int ret = MXERROR_INVALIDDATA;
    for (;;) {
        ts->stop_parse = 0;
        if (len < kTsPacketSize)
            break;
        // Moves on byte by byte to a sync byte. The skipped bytes count as used in the return
        // value.
        if (buf[0] != 0x47) {
            buf++;
            len--;
            continue;
        }
        // The position passed is the end of this packet counted from the start of buf, in the same
        // way as handle_packets passes the input position after the packet.
        int err = qx_mpegts_handle_packet(ts, buf, len1 - len + kTsPacketSize);
        buf += kTsPacketSize;
        len -= kTsPacketSize;
        if (err < 0) {
            ret = err;
            break;
        }
        if (ts->stop_parse == 1) {
            ret = len1 - len;
            break;
        }
    }
    // The packet belongs to the caller, so no pointer to it is kept between calls.
    ts->pkt = nullptr;
    return ret;
}

void mxpriv_mpegts_parse_close(MpegTSContext *ts)
{
    if (!ts)
        return;
    qx_mpegts_free_all(ts);
    // The context itself is freed here because mxpriv_mpegts_parse_open allocated it;
    // mpegts_read_close leaves it alone.
    mx_free(ts);
}
