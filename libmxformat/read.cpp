// The packet pipeline: the raw stage (codec probing from payload and wrap
// correction), the frame stage (parsers) and timestamp repair, the genpts
// look-ahead and the demuxers' packet readers.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>

#include "libmxformat/format_internal.h"
#include "libmxformat/mxio_internal.h"
#include "libmxformat/parser_glue_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace {

// Upper bound in bytes for one growth step while the input's size is unknown. A huge size field in
// a damaged file then costs memory step by step, as data really arrives, and not all at once.
constexpr int kSaneChunkSize = 50000000;

// Timestamps come from the input: arithmetic on them wraps instead of
// overflowing, and the repair steps below skip what would not fit.
inline int64_t wrap_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wrap_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }

// Returned by value, so several ts_text calls in one log statement each have their own buffer. The
// temporaries live until the end of the full expression, which covers the log call.
struct TsText {
    char buf[32];
};

TsText ts_text(int64_t ts)
{
    TsText t;
    if (ts == MX_NOPTS_VALUE)
        snprintf(t.buf, sizeof(t.buf), "NOPTS");
    else
        snprintf(t.buf, sizeof(t.buf), "%lld", (long long)ts);
    return t;
}

// The base-2 logarithm rounded down. Zero gives 0, the same as 1 does, so an empty buffer needs no
// special case.
int ilog2(unsigned v)
{
    int n = 0;
    while (v >>= 1)
        n++;
    return n;
}

// Microseconds since the Unix epoch from the system's real-time clock, which can jump when the
// clock is set.
int64_t wallclock_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A codec that is not video counts as intra-only whatever its properties say. An id without a
// descriptor gives false, so its packets do not become key frames on this ground.
bool is_intra_only(enum MXCodecID id)
{
    const MXCodecDescriptor *d = mxcodec_descriptor_get(id);
    return d && (d->type != MXMEDIA_TYPE_VIDEO || (d->props & MX_CODEC_PROP_INTRA_ONLY));
}

// is_intra_only of the stream's codec, remembered per stream: it is asked per packet.
bool stream_is_intra_only(MXStream *st)
{
    MXStreamInternal *sti = st->internal;
    const enum MXCodecID id = st->codecpar->codec_id;
    // The remembered answer is tied to the codec id it was made for. Probing, forced ids and
    // parsing can change the id of a running stream, and the answer is then worked out again.
    if (!sti->intra_only_known || sti->intra_only_id != id) {
        sti->intra_only = is_intra_only(id);
        sti->intra_only_id = id;
        sti->intra_only_known = 1;
    }
    return sti->intra_only;
}

// Applies the codec id the user set for this media type. It runs for every raw packet and again
// after probing, so neither the demuxer nor the probe can override that choice for long.
void force_codec_ids(MXFormatContext *s, MXStream *st)
{
    enum MXCodecID forced = MX_CODEC_ID_NONE;
    switch (st->codecpar->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        forced = s->video_codec_id;
        break;
    case MXMEDIA_TYPE_AUDIO:
        forced = s->audio_codec_id;
        break;
    case MXMEDIA_TYPE_SUBTITLE:
        forced = s->subtitle_codec_id;
        break;
    case MXMEDIA_TYPE_DATA:
        forced = s->data_codec_id;
        break;
    default:
        break;
    }
    // Zero means that nothing was requested, and the stream keeps its id.
    if (forced)
        st->codecpar->codec_id = forced;
}

// Assigns a codec from the demuxer that recognises the probe buffer; its score or 0.
int set_codec_from_probe_data(MXFormatContext *s, MXStream *st, MXProbeData *pd)
{
    static const struct {
        const char *name;
        enum MXCodecID id;
        enum MXMediaType type;
    } kMap[] = {
        {"aac", MX_CODEC_ID_AAC, MXMEDIA_TYPE_AUDIO},
        {"ac3", MX_CODEC_ID_AC3, MXMEDIA_TYPE_AUDIO},
        {"aptx", MX_CODEC_ID_APTX, MXMEDIA_TYPE_AUDIO},
        {"dts", MX_CODEC_ID_DTS, MXMEDIA_TYPE_AUDIO},
        {"dvbsub", MX_CODEC_ID_DVB_SUBTITLE, MXMEDIA_TYPE_SUBTITLE},
        {"dvbtxt", MX_CODEC_ID_DVB_TELETEXT, MXMEDIA_TYPE_SUBTITLE},
        {"eac3", MX_CODEC_ID_EAC3, MXMEDIA_TYPE_AUDIO},
        {"h264", MX_CODEC_ID_H264, MXMEDIA_TYPE_VIDEO},
        {"hevc", MX_CODEC_ID_HEVC, MXMEDIA_TYPE_VIDEO},
        {"loas", MX_CODEC_ID_AAC_LATM, MXMEDIA_TYPE_AUDIO},
        {"m4v", MX_CODEC_ID_MPEG4, MXMEDIA_TYPE_VIDEO},
        {"mjpeg_2000", MX_CODEC_ID_JPEG2000, MXMEDIA_TYPE_VIDEO},
        {"mp3", MX_CODEC_ID_MP3, MXMEDIA_TYPE_AUDIO},
        {"mpegvideo", MX_CODEC_ID_MPEG2VIDEO, MXMEDIA_TYPE_VIDEO},
        {"truehd", MX_CODEC_ID_TRUEHD, MXMEDIA_TYPE_AUDIO},
    };
    // The score is compared with st->request_probe further down, which doubles as the lowest score
    // the stream accepts.
    int score;
    const MXInputFormat *fmt = mx_probe_input_format3(pd, 1, &score);
    if (!fmt)
        return 0;
    mx_log(s, MX_LOG_DEBUG, "Probe with size=%d, packets=%d detected %s with score=%d\n",
           pd->buf_size, kMaxProbePackets - st->probe_packets, fmt->name, score);
    for (const auto &row : kMap) {
        if (!fmt->name || strcmp(fmt->name, row.name))
            continue;
        // A stream that already has a sample rate is taken for audio, so a probe result of another
        // media type is not applied to it.
        if (row.type != MXMEDIA_TYPE_AUDIO && st->codecpar->sample_rate)
            continue;
        // A score below the requested one is still good enough when it confirms the codec the
        // stream already has.
        if (st->request_probe > score && st->codecpar->codec_id != row.id)
            continue;
        st->codecpar->codec_id = row.id;
        st->codecpar->codec_type = row.type;
        st->internal->need_context_update = 1;
        st->codec->codec_type = row.type;
        st->codec->codec_id = row.id;
        return score;
    }
    return 0;
}

// Codec probing from payload; pkt nullptr forces the decision.
int probe_codec(MXFormatContext *s, MXStream *st, const MXPacket *pkt)
{
    // A positive request_probe means that probing is under way. Zero or less means there is
    // nothing to decide, and the stream's packets may leave the raw queue.
    if (st->request_probe <= 0)
        return 0;
    MXProbeData *pd = &st->probe_data;
    mx_log(s, MX_LOG_DEBUG, "probing stream %d pp:%d\n", st->index, st->probe_packets);
    --st->probe_packets;

    bool appended = false;
    if (pkt) {
        // The sum of old data, new data and padding must fit an int, because buf_size is one. The
        // test subtracts from INT_MAX so that the check itself cannot overflow.
        const bool fits = pkt->size <= INT_MAX - MXPROBE_PADDING_SIZE - pd->buf_size;
        auto *grown = fits ? static_cast<unsigned char *>(mx_realloc(
                                 pd->buf, size_t(pd->buf_size) + pkt->size + MXPROBE_PADDING_SIZE))
                           : nullptr;
        // Failing to grow the buffer is not an error for the caller. The packet counts as not
        // appended, and the decision is then made from the bytes collected before.
        if (!grown) {
            mx_log(s, MX_LOG_WARNING, "Failed to reallocate probe buffer for stream %d\n",
                   st->index);
        } else {
            pd->buf = grown;
            if (pkt->size)
                memcpy(pd->buf + pd->buf_size, pkt->data, size_t(pkt->size));
            pd->buf_size += pkt->size;
            // The probe functions may read a little past the data, so the padding after it is
            // cleared after each append. buf_size does not include it.
            memset(pd->buf + pd->buf_size, 0, MXPROBE_PADDING_SIZE);
            appended = true;
        }
    }
    if (!appended) {
        // Using up the packet allowance makes "end" true below. That also covers a null pkt, whose
        // size must not be read in the test that follows.
        st->probe_packets = 0;
        if (!pd->buf_size)
            mx_log(s, MX_LOG_WARNING, "nothing to probe for stream %d\n", st->index);
    }

    const bool end = s->internal->raw_packet_buffer_remaining_size <= 0 || st->probe_packets <= 0;
    // Probing the whole buffer for every packet would be slow, so it is repeated when the size
    // reaches another power of two. Growing from 3000 to 5000 bytes takes the logarithm from 11 to
    // 12 and probes, while 5000 to 6000 stays at 12 and waits.
    if (end || ilog2(unsigned(pd->buf_size)) != ilog2(unsigned(pd->buf_size - pkt->size))) {
        const int score = set_codec_from_probe_data(s, st, pd);
        // Before the end a result has to be a confident one. At the end whatever was found is
        // accepted, even if that is no codec at all, since packets cannot be held back forever.
        if ((st->codecpar->codec_id != MX_CODEC_ID_NONE && score > MXPROBE_SCORE_STREAM_RETRY) ||
            end) {
            pd->buf_size = 0;
            mx_freep(&pd->buf);
            // Marks the probing as finished. qx_read_packet tests this value to release the
            // stream's queued packets.
            st->request_probe = -1;
            if (st->codecpar->codec_id != MX_CODEC_ID_NONE)
                mx_log(s, MX_LOG_DEBUG, "probed stream %d\n", st->index);
            else
                mx_log(s, MX_LOG_WARNING, "probed stream %d failed\n", st->index);
        }
        force_codec_ids(s, st);
    }
    return 0;
}

// Sets the stream's wrap reference from its first timestamp; true when set now.
bool update_wrap_reference(MXFormatContext *s, MXStream *st, int stream_index, const MXPacket *pkt)
{
    // The dts is preferred and the pts serves as a substitute. With neither, the reference is left
    // for a later packet.
    int64_t ref = pkt->dts;
    if (ref == MX_NOPTS_VALUE)
        ref = pkt->pts;
    if (st->pts_wrap_reference != MX_NOPTS_VALUE || st->pts_wrap_bits >= 63 ||
        st->pts_wrap_bits < 1 || ref == MX_NOPTS_VALUE || !s->correct_ts_overflow)
        return false;
    const int bits = st->pts_wrap_bits;
    const int64_t w = int64_t(1) << bits;
    // Keeps the low bits, so the reference lies within one wrap period even if the demuxer handed
    // out a larger value.
    ref &= w - 1;
    // One minute in units of the time base, which is 5400000 for 1/90000. The reference lies that
    // far before the first timestamp, so packets slightly earlier than the first are not mistaken
    // for wrapped ones.
    const int64_t minute = mx_rescale(60, st->time_base.den, st->time_base.num);
    const int64_t reference = ref - minute;
    // A start near the end of the range will wrap soon, so the values before the wrap are lowered.
    // Otherwise values below the reference are raised. Lowering needs a start in both the last
    // eighth and the last minute: with 33 bits at 1/90000 the limit is 8589934592 - 5400000 =
    // 8584534592.
    const int behavior = (ref < w - (w >> 3) || ref < w - minute) ? MX_PTS_WRAP_ADD_OFFSET
                                                                    : MX_PTS_WRAP_SUB_OFFSET;
    int64_t pts_wrap_reference = reference;
    int pts_wrap_behavior = behavior;

    MXProgram *first_program = mx_find_program_from_stream(s, nullptr, stream_index);
    // A stream outside any program shares its reference with the other such streams, so that their
    // timestamps stay comparable after a wrap.
    if (!first_program) {
        const int def = mx_find_default_stream_index(s);
        // The first of these streams to get here sets the reference for the whole group, itself
        // included. If the default stream already has one, this stream takes it over.
        if (s->streams[def]->pts_wrap_reference == MX_NOPTS_VALUE) {
            for (unsigned i = 0; i < s->nb_streams; i++) {
                if (mx_find_program_from_stream(s, nullptr, int(i)))
                    continue;
                s->streams[i]->pts_wrap_reference = pts_wrap_reference;
                s->streams[i]->pts_wrap_behavior = pts_wrap_behavior;
            }
        } else {
            st->pts_wrap_reference = s->streams[def]->pts_wrap_reference;
            st->pts_wrap_behavior = s->streams[def]->pts_wrap_behavior;
        }
    } else {
        // A program that already has a reference decides, because its other streams may have
        // delivered packets corrected with it.
        for (MXProgram *p = first_program; p; p = mx_find_program_from_stream(s, p, stream_index)) {
            if (p->pts_wrap_reference != MX_NOPTS_VALUE) {
                pts_wrap_reference = p->pts_wrap_reference;
                pts_wrap_behavior = p->pts_wrap_behavior;
                break;
            }
        }
        // A stream can belong to several programs. They all get the same reference, along with
        // their streams, so that one stream is not corrected in two different ways.
        for (MXProgram *p = first_program; p; p = mx_find_program_from_stream(s, p, stream_index)) {
            if (p->pts_wrap_reference == pts_wrap_reference)
                continue;
            for (unsigned i = 0; i < p->nb_stream_indexes; i++) {
                // A program may list an index that has no stream, which must not be used to
                // address the array.
                if (p->stream_index[i] >= s->nb_streams)
                    continue;
                s->streams[p->stream_index[i]]->pts_wrap_reference = pts_wrap_reference;
                s->streams[p->stream_index[i]]->pts_wrap_behavior = pts_wrap_behavior;
            }
            p->pts_wrap_reference = pts_wrap_reference;
            p->pts_wrap_behavior = pts_wrap_behavior;
        }
    }
    return true;
}

// ---- Timestamp stage ----------------------------------------------------------

bool has_decode_delay_been_guessed(const MXStream *st)
{
    // Tells whether has_b_frames can be relied on to derive a dts from reordered pts. H.264 is the
    // one codec that has to earn this; for others the value is taken as it is.
    if (st->codecpar->codec_id != MX_CODEC_ID_H264)
        return true;
    if (!st->info)
        return true;
    const int has_b_frames = st->internal->mxctx->has_b_frames;
    // The decoder context's reorder count agrees with the delay seen so far, so there is no need
    // to wait for more frames.
    if (has_b_frames && qx_h264_num_reorder_frames(st->internal->mxctx) == has_b_frames)
        return true;
    // The larger the delay, the more decoded frames are asked for before it is believed: 7 for a
    // delay up to 2, 18 for 3 and 20 above that.
    if (has_b_frames < 3)
        return st->nb_decoded_frames >= 7;
    if (has_b_frames < 4)
        return st->nb_decoded_frames >= 18;
    return st->nb_decoded_frames >= 20;
}

// Treats packet_buffer and parse_queue as one sequence in stream order. The step from the first
// list to the second happens at packet_buffer_end, so that pointer must be kept exact.
MXPacketList *get_next_pkt(MXFormatContext *s, MXPacketList *pktl)
{
    if (pktl->next)
        return pktl->next;
    if (pktl == s->internal->packet_buffer_end)
        return s->internal->parse_queue;
    return nullptr;
}

// Where a walk with get_next_pkt starts. With packet_buffer empty, the sequence is just the parse
// queue.
MXPacketList *first_queued(MXFormatContext *s)
{
    return s->internal->packet_buffer ? s->internal->packet_buffer : s->internal->parse_queue;
}

// False for H.264 and HEVC, whose dts is picked from the sorted pts buffer. For the other codecs
// the simpler rules in compute_pkt_fields follow the last reference picture.
bool one_in_one_out(const MXStream *st)
{
    return st->codecpar->codec_id != MX_CODEC_ID_H264 &&
           st->codecpar->codec_id != MX_CODEC_ID_HEVC;
}

// pts_buffer holds the latest pts values in ascending order. For H.264 and HEVC a known dts trains
// an error figure per slot, and a missing dts is taken from the slot that has fitted best. For
// other codecs a known dts is returned unchanged.
int64_t select_from_pts_buffer(MXStream *st, const int64_t *pts_buffer, int64_t dts)
{
    if (!one_in_one_out(st)) {
        const int delay = std::min(st->internal->mxctx->has_b_frames, MX_MAX_REORDER_DELAY);
        if (dts == MX_NOPTS_VALUE) {
            int64_t best_score = INT64_MAX;
            for (int i = 0; i < delay; i++) {
                // A slot without measurements has no average, and skipping it also avoids a
                // division by zero.
                if (st->pts_reorder_error_count[i]) {
                    const int64_t score = st->pts_reorder_error[i] / st->pts_reorder_error_count[i];
                    if (score < best_score) {
                        best_score = score;
                        dts = pts_buffer[i];
                    }
                }
            }
        } else {
            for (int i = 0; i < delay; i++) {
                if (pts_buffer[i] == MX_NOPTS_VALUE)
                    continue;
                // The distance is taken in unsigned arithmetic, since the difference of two
                // arbitrary timestamps need not fit a signed value.
                const uint64_t d = pts_buffer[i] > dts ? uint64_t(pts_buffer[i]) - uint64_t(dts)
                                                       : uint64_t(dts) - uint64_t(pts_buffer[i]);
                uint64_t diff = d + uint64_t(st->pts_reorder_error[i]);
                // Caps the running sum at INT64_MAX. The second test catches an unsigned sum that
                // wrapped round and came out smaller than one of its parts.
                if (diff > uint64_t(INT64_MAX) || diff < d)
                    diff = uint64_t(INT64_MAX);
                st->pts_reorder_error[i] = std::max(int64_t(diff), st->pts_reorder_error[i]);
                st->pts_reorder_error_count[i]++;
                // Halving both figures keeps their average about the same while later packets gain
                // weight. A count of 251 becomes 125.
                if (st->pts_reorder_error_count[i] > 250) {
                    st->pts_reorder_error[i] >>= 1;
                    st->pts_reorder_error_count[i] >>= 1;
                }
            }
        }
    }
    // Slot 0 is the smallest pts in the buffer. Of the pictures waiting for presentation it is the
    // next due, which makes it the natural decoding time when nothing better is known.
    if (dts == MX_NOPTS_VALUE)
        dts = pts_buffer[0];
    return dts;
}

// buf has delay + 1 entries in ascending order. The new pts replaces the smallest and moves up to
// its place. With a delay of 2, {0, 40, 80} and a pts of 60 become {40, 60, 80}, so buf[0] gives
// 40. Callers check that the delay is no more than MX_MAX_REORDER_DELAY, or the walk would leave
// the array.
void insert_into_pts_buffer(int64_t *buf, int delay, int64_t pts)
{
    buf[0] = pts;
    for (int i = 0; i < delay && buf[i] > buf[i + 1]; i++)
        std::swap(buf[i], buf[i + 1]);
}

// Derives the dts of the stream's queued packets again from their pts. It uses a buffer of its own
// that starts empty, because st->pts_buffer already holds later packets than those at the front of
// the queue.
void update_dts_from_pts(MXFormatContext *s, int stream_index, MXPacketList *pkt_buffer)
{
    MXStream *st = s->streams[stream_index];
    const int delay = st->internal->mxctx->has_b_frames;
    int64_t pts_buffer[MX_MAX_REORDER_DELAY + 1];
    for (int64_t &v : pts_buffer)
        v = MX_NOPTS_VALUE;
    for (; pkt_buffer; pkt_buffer = get_next_pkt(s, pkt_buffer)) {
        if (pkt_buffer->pkt.stream_index != stream_index)
            continue;
        if (pkt_buffer->pkt.pts != MX_NOPTS_VALUE && delay <= MX_MAX_REORDER_DELAY) {
            insert_into_pts_buffer(pts_buffer, delay, pkt_buffer->pkt.pts);
            pkt_buffer->pkt.dts = select_from_pts_buffer(st, pts_buffer, pkt_buffer->pkt.dts);
        }
    }
}

// Converts the samples still to be skipped into the stream's time base. The sample rate must be
// positive, which callers ensure with audio_rate.
int64_t skip_samples_in_tb(const MXStream *st)
{
    return mx_rescale_q(st->skip_samples, mx_make_q(1, st->codecpar->sample_rate), st->time_base);
}

// The first dts of a stream is known: anchor its relative timestamps, those
// of queued packets included, and its start time.
void initial_timestamps_found(MXFormatContext *s, int stream_index, int64_t dts, int64_t pts,
                              const MXPacket *pkt)
{
    MXStream *st = s->streams[stream_index];
    MXPacketList *pktl = first_queued(s);

    // Until now cur_dts counted up from kRelativeTsBase, and the part above the base is the time
    // already passed. If dts 1000 turns up while cur_dts is the base + 300, the stream began at
    // 700. A packet queued at the base + 100 then becomes 800.
    st->first_dts = wrap_sub(dts, st->cur_dts - kRelativeTsBase);
    st->cur_dts = dts;
    const int64_t shift = wrap_sub(st->first_dts, kRelativeTsBase);
    if (qx_is_relative(pts))
        pts = wrap_add(pts, shift);

    const bool audio_rate =
        st->codecpar->codec_type == MXMEDIA_TYPE_AUDIO && st->codecpar->sample_rate > 0;
    for (MXPacketList *it = pktl; it; it = get_next_pkt(s, it)) {
        if (it->pkt.stream_index != stream_index)
            continue;
        if (qx_is_relative(it->pkt.pts))
            it->pkt.pts = wrap_add(it->pkt.pts, shift);
        if (qx_is_relative(it->pkt.dts))
            it->pkt.dts = wrap_add(it->pkt.dts, shift);
        // The first queued packet with a pts sets the start time. For audio the samples to be
        // skipped are added, so that the start is the first sample actually heard.
        if (st->start_time == MX_NOPTS_VALUE && it->pkt.pts != MX_NOPTS_VALUE) {
            st->start_time = it->pkt.pts;
            if (audio_rate)
                st->start_time = wrap_add(st->start_time, skip_samples_in_tb(st));
        }
    }
    // Runs after the shift, since the dts values are picked from pts values that have to be
    // absolute by then.
    if (has_decode_delay_been_guessed(st))
        update_dts_from_pts(s, stream_index, pktl);
    if (st->start_time == MX_NOPTS_VALUE) {
        // No queued packet had a pts, so the present one decides. Outside audio, a packet marked
        // for discarding does not count, as it will not be shown.
        if (st->codecpar->codec_type == MXMEDIA_TYPE_AUDIO || !(pkt->flags & MX_PKT_FLAG_DISCARD))
            st->start_time = pts;
        if (audio_rate && st->start_time != MX_NOPTS_VALUE)
            st->start_time = wrap_add(st->start_time, skip_samples_in_tb(st));
    }
}

// Once a stream's first dts is known (nearly every packet) this does nothing.
inline void update_initial_timestamps(MXFormatContext *s, int stream_index, int64_t dts,
                                      int64_t pts, const MXPacket *pkt)
{
    const MXStream *st = s->streams[stream_index];
    // Nothing is done if the start is already known, if this dts is missing or itself relative, or
    // if cur_dts no longer runs on the relative scale. In that last case the distance from the
    // base would mean nothing.
    if (st->first_dts != MX_NOPTS_VALUE || dts == MX_NOPTS_VALUE || st->cur_dts == MX_NOPTS_VALUE ||
        st->cur_dts < INT_MIN + kRelativeTsBase || qx_is_relative(dts))
        return;
    initial_timestamps_found(s, stream_index, dts, pts, pkt);
}

// Gives queued packets that came without times a dts and a duration, once a later packet has shown
// how long a packet lasts. If first_dts is known, the start is counted back from it; otherwise
// numbering begins at kRelativeTsBase.
void update_initial_durations(MXFormatContext *s, MXStream *st, int stream_index,
                              int64_t duration)
{
    MXPacketList *pktl = first_queued(s);
    int64_t cur_dts = kRelativeTsBase;

    if (st->first_dts != MX_NOPTS_VALUE) {
        if (st->update_initial_durations_done)
            return;
        // Counting back moves first_dts, so a second run would move it again. The mark is set
        // before the checks below, and a failed attempt is not repeated either.
        st->update_initial_durations_done = 1;
        cur_dts = st->first_dts;
        for (; pktl; pktl = get_next_pkt(s, pktl)) {
            if (pktl->pkt.stream_index != stream_index)
                continue;
            if (pktl->pkt.pts != pktl->pkt.dts || pktl->pkt.dts != MX_NOPTS_VALUE ||
                pktl->pkt.duration)
                break;
            // Goes back one duration for each leading packet without times. With first_dts 1000, a
            // duration of 40 and three such packets the stream really starts at 880, and the
            // filling loop then assigns 880, 920 and 960.
            cur_dts = wrap_sub(cur_dts, duration);
        }
        // The first packet that has times must be the one first_dts came from. If not, the count
        // of packets before it proves nothing and the queue is left alone.
        if (pktl && pktl->pkt.dts != st->first_dts) {
            mx_log(s, MX_LOG_DEBUG,
                   "first_dts %s not matching first dts %s (pts %s, duration %lld) in the queue\n",
                   ts_text(st->first_dts).buf, ts_text(pktl->pkt.dts).buf,
                   ts_text(pktl->pkt.pts).buf, (long long)pktl->pkt.duration);
            return;
        }
        if (!pktl) {
            mx_log(s, MX_LOG_DEBUG, "first_dts %s but no packet with dts in the queue\n",
                   ts_text(st->first_dts).buf);
            return;
        }
        pktl = first_queued(s);
        st->first_dts = cur_dts;
    } else if (st->cur_dts != kRelativeTsBase) {
        // cur_dts has already moved on, so numbering from the base would give times a second time.
        return;
    }

    for (; pktl; pktl = get_next_pkt(s, pktl)) {
        if (pktl->pkt.stream_index != stream_index)
            continue;
        MXPacket &p = pktl->pkt;
        // Stops at the first packet that has a duration or a dts of its own. The values first_dts
        // and kRelativeTsBase are let through, since they may stand on the first packet of the
        // stream.
        if ((p.pts == p.dts || p.pts == MX_NOPTS_VALUE) &&
            (p.dts == MX_NOPTS_VALUE || p.dts == st->first_dts || p.dts == kRelativeTsBase) &&
            !p.duration) {
            p.dts = cur_dts;
            // Without reordering, presentation and decoding times are the same. With B-frames the
            // pts is left open.
            if (!st->internal->mxctx->has_b_frames)
                p.pts = cur_dts;
            p.duration = duration;
        } else {
            break;
        }
        cur_dts = wrap_add(p.dts, p.duration);
    }
    // Moves the stream's clock only if the walk reached the end of the queue. After an early stop
    // the later packets have times of their own.
    if (!pktl)
        st->cur_dts = cur_dts;
}

// Timestamp repair of one packet (pc: the parser that made it, or nullptr).
void compute_pkt_fields(MXFormatContext *s, MXStream *st, const QxParserInfo *pc, MXPacket *pkt,
                        int64_t next_dts, int64_t next_pts)
{
    // With this flag the caller gets the demuxer's values as they are, without a filled-in
    // duration, dts or key flag.
    if (s->flags & MXFMT_FLAG_NOFILLIN)
        return;
    MXCodecContext *ctx = st->internal->mxctx;
    const bool onein_oneout = one_in_one_out(st);

    if (st->codecpar->codec_type == MXMEDIA_TYPE_VIDEO && pkt->dts != MX_NOPTS_VALUE) {
        // Counts how often the dts of successive packets goes backwards. Just packets with equal
        // dts and pts are judged, since there the container may have stored the pts in place of a
        // real dts.
        if (pkt->dts == pkt->pts && st->last_dts_for_order_check != MX_NOPTS_VALUE) {
            if (st->last_dts_for_order_check <= pkt->dts) {
                st->dts_ordered++;
            } else {
                mx_log(s, st->dts_misordered ? MX_LOG_DEBUG : MX_LOG_WARNING,
                       "DTS %lli < %lli out of order\n", (long long)pkt->dts,
                       (long long)st->last_dts_for_order_check);
                st->dts_misordered++;
            }
            // Halving both counters keeps their ratio but lets a stream recover from disorder that
            // lies far back.
            if (st->dts_ordered + st->dts_misordered > 250) {
                st->dts_ordered >>= 1;
                st->dts_misordered >>= 1;
            }
        }
        st->last_dts_for_order_check = pkt->dts;
        // One misordered packet takes eight ordered ones to outweigh it. With 7 ordered and 1
        // misordered the dts is dropped, with 8 and 1 it stays, and with no misordered packet it
        // is never dropped here.
        if (st->dts_ordered < 8 * st->dts_misordered && pkt->dts == pkt->pts)
            pkt->dts = MX_NOPTS_VALUE;
    }

    // The dts is given up only if a pts remains from which another can be derived.
    if ((s->flags & MXFMT_FLAG_IGNDTS) && pkt->pts != MX_NOPTS_VALUE)
        pkt->dts = MX_NOPTS_VALUE;

    // A B-picture cannot occur without reordering, so the delay is raised to 1 as soon as the
    // parser reports one.
    if (pc && pc->pict_type == MX_PICTURE_TYPE_B && !ctx->has_b_frames)
        ctx->has_b_frames = 1;
    const int delay = ctx->has_b_frames;
    bool presentation_delayed = delay && pc && pc->pict_type != MX_PICTURE_TYPE_B;

    const int bits = st->pts_wrap_bits;
    if (pkt->pts != MX_NOPTS_VALUE && pkt->dts != MX_NOPTS_VALUE && bits >= 1 && bits < 63) {
        // A dts more than half the range above the pts means that one of them has wrapped. With 33
        // bits, dts 8589934000 and pts 500 are such a pair. If the dts has also run far ahead of
        // cur_dts it is lowered to -592, otherwise the pts is raised to 8589935092.
        const int64_t half = int64_t(1) << (bits - 1);
        int64_t lowered;
        if (!__builtin_sub_overflow(pkt->dts, half, &lowered) && lowered > pkt->pts) {
            if (qx_is_relative(st->cur_dts) || lowered > st->cur_dts)
                pkt->dts = wrap_sub(pkt->dts, int64_t(1) << bits);
            else
                pkt->pts = wrap_add(pkt->pts, int64_t(1) << bits);
        }
    }

    // With a delay of 1 a picture other than a B-picture is shown later than it is decoded, so
    // equal times contradict each other. The dts is dropped and derived again, except for the two
    // demuxers named below.
    if (delay == 1 && pkt->dts == pkt->pts && pkt->dts != MX_NOPTS_VALUE && presentation_delayed) {
        mx_log(s, MX_LOG_DEBUG, "invalid dts/pts combination %lli\n", (long long)pkt->dts);
        const char *name = s->iformat && s->iformat->name ? s->iformat->name : "";
        if (strcmp(name, "mov,mp4,m4a,3gp,3g2,mj2") && strcmp(name, "flv"))
            pkt->dts = MX_NOPTS_VALUE;
    }

    // The packet duration as inc x inc_tb, kept apart so nothing is truncated.
    MXRational inc_tb = st->time_base;
    int64_t inc = pkt->duration;
    if (pkt->duration == 0) {
        int num, den;
        qx_compute_frame_duration(s, &num, &den, st, pc, pkt);
        if (den && num) {
            inc_tb = mx_make_q(num, den);
            inc = 1;
            // Rounding down loses the fraction, which is why inc_tb keeps the exact value for
            // cur_dts. A frame of 1/30 s in a base of 1/1000 gives a duration of 33, although 30
            // of them should add up to 1000.
            pkt->duration = mx_rescale_rnd(1, num * int64_t(st->time_base.den),
                                           den * int64_t(st->time_base.num), MX_ROUND_DOWN);
        }
    }

    // Queued packets of the same stream may lack times because no duration was known before. This
    // has to come before the present packet's own times are settled, as it can move st->cur_dts.
    if (pkt->duration != 0 && (s->internal->packet_buffer || s->internal->parse_queue))
        update_initial_durations(s, st, pkt->stream_index, pkt->duration);

    // The demuxer's times belong to the whole container packet, and the frame's share is taken by
    // its position in bytes. An offset of 500 in 1000 bytes with a duration of 40 adds 20. Testing
    // the size first avoids dividing by zero.
    if (pc && st->need_parsing == MXSTREAM_PARSE_TIMESTAMPS && pkt->size) {
        const int64_t offset = mx_rescale(pc->offset, pkt->duration, pkt->size);
        if (pkt->pts != MX_NOPTS_VALUE)
            pkt->pts = wrap_add(pkt->pts, offset);
        if (pkt->dts != MX_NOPTS_VALUE)
            pkt->dts = wrap_add(pkt->dts, offset);
    }

    // A pts above the dts is proof of delayed presentation, even without a parser to name the
    // picture type.
    if (pkt->pts != MX_NOPTS_VALUE && pkt->dts != MX_NOPTS_VALUE && pkt->pts > pkt->dts)
        presentation_delayed = true;

    if (s->debug & MXFMT_DEBUG_TS)
        mx_log(s, MX_LOG_DEBUG,
               "IN delayed:%d pts:%s, dts:%s cur_dts:%s st:%d pc:%p duration:%lld delay:%d "
               "onein_oneout:%d\n",
               int(presentation_delayed), ts_text(pkt->pts).buf, ts_text(pkt->dts).buf,
               ts_text(st->cur_dts).buf, pkt->stream_index, static_cast<const void *>(pc),
               (long long)pkt->duration, delay, int(onein_oneout));

    // These rules cover no reordering or a single step of it. With a delay of 1 the picture type
    // is needed to tell reference pictures from B-pictures, hence the demand for a parser.
    if ((delay == 0 || (delay == 1 && pc)) && onein_oneout) {
        if (presentation_delayed) {
            // With one step of reordering, a reference picture is decoded at the moment the
            // previous reference picture is shown. The pts of that one is therefore its dts.
            if (pkt->dts == MX_NOPTS_VALUE)
                pkt->dts = st->last_IP_pts;
            update_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts, pkt);
            if (pkt->dts == MX_NOPTS_VALUE)
                pkt->dts = st->cur_dts;
            // The first reference picture has no predecessor, so its own duration stands in.
            // Durations that are negative or do not fit an int are ignored.
            if (st->last_IP_duration == 0 && uint64_t(pkt->duration) <= INT32_MAX)
                st->last_IP_duration = int(pkt->duration);
            if (pkt->dts != MX_NOPTS_VALUE)
                st->cur_dts = wrap_add(pkt->dts, st->last_IP_duration);
            // If the clock now agrees with the next packet's dts to within one tick, the missing
            // pts is taken from there. The unsigned form accepts differences of -1, 0 and 1 in a
            // single comparison, as -1 + 1 wraps to 0.
            if (pkt->pts == MX_NOPTS_VALUE && st->last_IP_duration > 0 &&
                next_dts != MX_NOPTS_VALUE && next_pts != MX_NOPTS_VALUE && next_dts != next_pts &&
                uint64_t(st->cur_dts) - uint64_t(next_dts) + 1 <= 2)
                pkt->pts = next_dts;
            // Stored after cur_dts was advanced, because that step needs the duration of the
            // previous reference picture and not of this one.
            if (uint64_t(pkt->duration) <= INT32_MAX)
                st->last_IP_duration = int(pkt->duration);
            st->last_IP_pts = pkt->pts;
        } else if (pkt->pts != MX_NOPTS_VALUE || pkt->dts != MX_NOPTS_VALUE ||
                   pkt->duration > 0) {
            // Presentation follows decoding directly here, so whichever of the two times is known
            // serves for both. If neither is, the clock cur_dts supplies it.
            if (pkt->pts == MX_NOPTS_VALUE)
                pkt->pts = pkt->dts;
            update_initial_timestamps(s, pkt->stream_index, pkt->pts, pkt->pts, pkt);
            if (pkt->pts == MX_NOPTS_VALUE)
                pkt->pts = st->cur_dts;
            pkt->dts = pkt->pts;
            // Advances by the exact inc and inc_tb rather than the rounded duration, so that the
            // clock does not drift over many packets. Negative increments would turn it back and
            // are left out.
            if (pkt->pts != MX_NOPTS_VALUE && inc >= 0 && mx_cmp_q(inc_tb, mx_make_q(0, 1)) >= 0)
                st->cur_dts = mx_add_stable(st->time_base, pkt->pts, inc_tb, inc);
        }
    }

    // Keeps the sorted pts buffer up to date for every codec. The dts is taken from it only once
    // the delay can be relied on, and a delay beyond the buffer's size skips the step.
    if (pkt->pts != MX_NOPTS_VALUE && delay <= MX_MAX_REORDER_DELAY) {
        insert_into_pts_buffer(st->pts_buffer, delay, pkt->pts);
        if (has_decode_delay_been_guessed(st))
            pkt->dts = select_from_pts_buffer(st, st->pts_buffer, pkt->dts);
    }
    // For H.264 and HEVC the dts is final only after the selection above, so the search for the
    // stream's start has to wait until here.
    if (!onein_oneout)
        update_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts, pkt);
    // The clock moves forward here and not back. A packet with a smaller dts leaves it as it is.
    if (pkt->dts > st->cur_dts)
        st->cur_dts = pkt->dts;

    if (s->debug & MXFMT_DEBUG_TS)
        mx_log(s, MX_LOG_DEBUG, "OUTdelayed:%d/%d pts:%s, dts:%s cur_dts:%s\n",
               int(presentation_delayed), delay, ts_text(pkt->pts).buf, ts_text(pkt->dts).buf,
               ts_text(st->cur_dts).buf);

    // With an intra-only codec decoding can start at any packet, so the key flag is set even if
    // the demuxer did not set it.
    if (stream_is_intra_only(st))
        pkt->flags |= MX_PKT_FLAG_KEY;
    if (pc)
        pkt->convergence_duration = pc->convergence_duration;
}

// Scales from the time base to samples. At 48000 Hz and a base of 1/1000, a ts of 20 gives 960.
int64_t ts_to_samples(const MXStream *st, int64_t ts)
{
    return mx_rescale(ts, st->time_base.num * int64_t(st->codecpar->sample_rate),
                      st->time_base.den);
}

// Used on the path without a parser. A packet without a dts gives no entry, since the index is
// searched by time.
void add_index_if_key(MXFormatContext *s, MXStream *st, const MXPacket *pkt)
{
    if ((s->iformat->flags & MXFMT_GENERIC_INDEX) && (pkt->flags & MX_PKT_FLAG_KEY) &&
        pkt->dts != MX_NOPTS_VALUE) {
        qx_reduce_index(s, st->index);
        mx_add_index_entry(st, pkt->pos, pkt->dts, 0, 0, MXINDEX_KEYFRAME);
    }
}

// Brings the internal codec context in line with changed stream parameters before the next packet
// relies on it.
int refresh_contexts_before_use(MXFormatContext *s, MXStream *st)
{
    if (!st->internal->need_context_update)
        return 0;
    if (mxcodec_is_open(st->internal->mxctx)) {
        mx_log(s, MX_LOG_DEBUG,
               "Demuxer context update while decoder is open, closing and trying to re-open\n");
        // An open decoder was set up with the old parameters. It is closed, and clearing
        // found_decoder lets the stream's decoder be looked for again.
        mxcodec_close(st->internal->mxctx);
        if (st->info)
            st->info->found_decoder = 0;
    }
    return qx_update_stream_contexts(s, st);
}

// Behind qx_option_tree_generation.
std::atomic<uint64_t> g_option_tree_generation{0};

// The "metadata" option of one class, as a search by name finds it.
const MXOption *class_metadata_option(const MXClass *c)
{
    // Entries of the constant type are named values for other options and have no field behind
    // them, so one called "metadata" must not be taken for a dictionary.
    for (const MXOption *o = c->option; o && o->name; o++)
        if (o->type != MX_OPT_TYPE_CONST && !strcmp(o->name, "metadata"))
            return o;
    return nullptr;
}

// Same order as the option search through children: children first, depth
// first. The option of each class is remembered in the order the search met
// the classes, so a search repeated per packet looks options up by name only
// where the tree changed; visited counts the objects met so far.
const MXOption *find_metadata_option(MXFormatInternal *in, void *obj, void **target,
                                     size_t &visited)
{
    // An object with options begins with a pointer to its class. If that is null, neither options
    // nor children can be found through it.
    const MXClass *c = *static_cast<const MXClass *const *>(obj);
    if (!c)
        return nullptr;
    if (c->child_next) {
        for (void *child = c->child_next(obj, nullptr); child; child = c->child_next(obj, child))
            if (const MXOption *o = find_metadata_option(in, child, target, visited))
                return o;
    }
    const MXOption *o;
    // The entry holds for this position and this class alone. It remembers the option but not the
    // object, so the target comes from the present walk and cannot point to an object freed since.
    if (visited < std::size(in->metadata_walk) && in->metadata_walk[visited].cls == c) {
        o = in->metadata_walk[visited].opt;
    } else {
        o = class_metadata_option(c);
        // Objects beyond the end of the array are still searched, but by name each time.
        if (visited < std::size(in->metadata_walk))
            in->metadata_walk[visited] = {c, o};
    }
    visited++;
    if (o)
        *target = obj;
    return o;
}

// A demuxer (or the I/O below it) publishes metadata through a "metadata"
// dictionary option: move it into the session and reset the option. This
// runs for every packet, so a tree known to hold no such option is searched
// again only once it may have changed: new contexts made, or another pb.
void publish_metadata(MXFormatContext *s)
{
    // All four conditions must hold for the short way out. The generation covers new contexts,
    // while the two pointers notice another I/O context or private data set directly.
    MXFormatInternal *in = s->internal;
    const uint64_t generation = qx_option_tree_generation();
    if (in->metadata_absent && in->metadata_generation == generation &&
        in->metadata_pb == s->pb && in->metadata_priv == s->priv_data)
        return;
    void *target = nullptr;
    size_t visited = 0;
    const MXOption *o = find_metadata_option(in, s, &target, visited);
    if (!o || o->type != MX_OPT_TYPE_DICT) {
        in->metadata_absent = true;
        in->metadata_generation = generation;
        in->metadata_pb = s->pb;
        in->metadata_priv = s->priv_data;
        return;
    }
    in->metadata_absent = false;
    // The option's offset counts from the start of the object that declares it, which may be a
    // child and not the session itself.
    auto **field = reinterpret_cast<MXDictionary **>(static_cast<uint8_t *>(target) + o->offset);
    if (mx_dict_count(*field) <= 0)
        return;
    // Tells the application that s->metadata may have changed. Nothing in this function clears the
    // flag again.
    s->event_flags |= MXFMT_EVENT_FLAG_METADATA_UPDATED;
    // On allocation failure the entries stay published and are copied again
    // with the next packet.
    if (mx_dict_copy(&s->metadata, *field, 0) >= 0 && !(o->flags & MX_OPT_FLAG_READONLY))
        mx_dict_free(field);
}

// Produces one finished packet before generic index and pts look-ahead. Streams without a parser
// pass straight through, while parsed ones put their frames into parse_queue, from which they are
// taken one at a time. The raw stage is read again only when that queue is empty.
int read_frame_internal(MXFormatContext *s, MXPacket *pkt)
{
    int ret = 0;
    bool got_packet = false;
    // pkt is set up by qx_read_packet or by the parse queue.
    while (!got_packet && !s->internal->parse_queue) {
        // Read in place: a copy of the whole packet for every packet costs
        // more than it seems (the fields were just stored one by one).
        ret = qx_read_packet(s, pkt);
        if (ret < 0) {
            // More data may come later, so the parsers keep their partial frames and are not
            // flushed.
            if (ret == MXERROR(EAGAIN))
                return ret;
            for (unsigned i = 0; i < s->nb_streams; i++) {
                MXStream *st = s->streams[i];
                // On a final error a null packet makes the parser give up what it still holds. If
                // that yields frames they are delivered first, and the error is returned only when
                // the queue stays empty.
                if (st->parser && st->need_parsing)
                    qx_parse_packet(s, nullptr, st->index);
            }
            break;
        }
        ret = 0;
        MXStream *st = s->streams[pkt->stream_index];

        if ((ret = refresh_contexts_before_use(s, st)) < 0) {
            mx_packet_unref(pkt);
            return ret;
        }

        if (pkt->pts != MX_NOPTS_VALUE && pkt->dts != MX_NOPTS_VALUE && pkt->pts < pkt->dts)
            mx_log(s, MX_LOG_WARNING, "Invalid timestamps stream=%d, pts=%s, dts=%s, size=%d\n",
                   pkt->stream_index, ts_text(pkt->pts).buf, ts_text(pkt->dts).buf, pkt->size);
        if (s->debug & MXFMT_DEBUG_TS)
            mx_log(s, MX_LOG_DEBUG,
                   "qx_read_packet stream=%d, pts=%s, dts=%s, size=%d, duration=%lld, flags=%d\n",
                   pkt->stream_index, ts_text(pkt->pts).buf, ts_text(pkt->dts).buf, pkt->size,
                   (long long)pkt->duration, pkt->flags);

        if (st->need_parsing && !st->parser && !(s->flags & MXFMT_FLAG_NOPARSE)) {
            if (!qx_stream_parser_init(st)) {
                mx_log(s, MX_LOG_VERBOSE,
                       "parser not found for codec %s, packets or times may be invalid.\n",
                       mxcodec_get_name(st->codecpar->codec_id));
                // Remembers that there is no parser, so the search is not repeated and this packet
                // and later ones take the direct path.
                st->need_parsing = MXSTREAM_PARSE_NONE;
            }
        }

        if (!st->need_parsing || !st->parser) {
            compute_pkt_fields(s, st, nullptr, pkt, MX_NOPTS_VALUE, MX_NOPTS_VALUE);
            add_index_if_key(s, st, pkt);
            got_packet = true;
        } else if (st->discard < MXDISCARD_ALL) {
            // The raw packet moves to cur_pkt and pkt is blanked. The frames cut from it arrive
            // through parse_queue, and pkt may later be filled from there.
            MXPacket cur_pkt = *pkt;
            mx_init_packet(pkt);
            pkt->data = nullptr;
            pkt->size = 0;
            if ((ret = qx_parse_packet(s, &cur_pkt, cur_pkt.stream_index)) < 0)
                return ret;
            // Parsing can reveal parameters that the container did not give, or correct them. They
            // are copied back so that codecpar, which the timing code reads, agrees with the
            // parser's view.
            MXCodecContext *ctx = st->internal->mxctx;
            st->codecpar->sample_rate = ctx->sample_rate;
            st->codecpar->bit_rate = ctx->bit_rate;
            st->codecpar->channels = ctx->channels;
            st->codecpar->channel_layout = ctx->channel_layout;
            st->codecpar->codec_id = ctx->codec_id;
        } else {
            // A fully discarded stream is not worth parsing. got_packet stays false, so the loop
            // goes on to the next raw packet.
            mx_packet_unref(pkt);
        }

        if (got_packet && (pkt->flags & MX_PKT_FLAG_KEY))
            st->skip_to_keyframe = 0;
        // Until a key frame has come by on the direct path, packets are released here and reading
        // goes on. A key packet clears the mark just above and is itself delivered.
        if (st->skip_to_keyframe) {
            if (got_packet)
                mx_packet_unref(pkt);
            got_packet = false;
        }
    }

    // ret may still hold the error that caused the flush. Taking a frame from the queue replaces
    // it with success.
    if (!got_packet && s->internal->parse_queue)
        ret = qx_packet_list_get(&s->internal->parse_queue, &s->internal->parse_queue_end, pkt);

    if (ret >= 0) {
        MXStream *st = s->streams[pkt->stream_index];
        int discard_padding = 0;
        // Works out how many samples at the end of the packet must be cut. With
        // first_discard_sample 1000, a packet covering samples 500 to 1100 reaches 100 past the
        // limit and loses 100. A packet wholly behind the limit loses its full duration, and one
        // starting at or after last_discard_sample is kept whole.
        if (st->first_discard_sample && pkt->pts != MX_NOPTS_VALUE) {
            // The sample limits count from zero, so the relative base has to come off first.
            const int64_t pts = pkt->pts - (qx_is_relative(pkt->pts) ? kRelativeTsBase : 0);
            const int64_t sample = ts_to_samples(st, pts);
            const int64_t duration = ts_to_samples(st, pkt->duration);
            const int64_t end_sample = wrap_add(sample, duration);
            if (duration > 0 && end_sample >= st->first_discard_sample &&
                sample < st->last_discard_sample)
                discard_padding = int(std::min<int64_t>(
                    std::min(wrap_sub(end_sample, st->first_discard_sample), duration), INT_MAX));
        }
        // A packet at time zero, relative or absolute, is the start of the stream. The skip is
        // armed again there, which also covers playing from the start a second time.
        if (st->start_skip_samples && (pkt->pts == 0 || pkt->pts == kRelativeTsBase))
            st->skip_samples = int(std::min<int64_t>(st->start_skip_samples, INT_MAX));
        if (st->skip_samples || discard_padding) {
            uint8_t *p = mx_packet_new_side_data(pkt, MX_PKT_DATA_SKIP_SAMPLES, 10);
            if (p) {
                const uint32_t skip = uint32_t(st->skip_samples);
                const uint32_t pad = uint32_t(discard_padding);
                // Both counts are stored with the low byte first, whatever the machine's byte
                // order: the start skip in bytes 0 to 3, the end padding in bytes 4 to 7.
                for (int i = 0; i < 4; i++) {
                    p[i] = uint8_t(skip >> (8 * i));
                    p[4 + i] = uint8_t(pad >> (8 * i));
                }
                mx_log(s, MX_LOG_DEBUG, "demuxer injecting skip %d / discard %d\n",
                       st->skip_samples, discard_padding);
            }
            // Cleared even if no side data could be allocated, so the skip belongs to this packet
            // and does not move on to a later one.
            st->skip_samples = 0;
        }
        if (st->inject_global_side_data) {
            for (int i = 0; i < st->nb_side_data; i++) {
                const MXPacketSideData *src = &st->side_data[i];
                // Side data that came with the packet is more specific than the stream's and is
                // not replaced.
                if (mx_packet_get_side_data(pkt, src->type, nullptr))
                    continue;
                uint8_t *dst = mx_packet_new_side_data(pkt, src->type, src->size);
                if (!dst) {
                    mx_log(s, MX_LOG_WARNING, "Could not inject global side data\n");
                    continue;
                }
                memcpy(dst, src->data, size_t(src->size));
            }
            // The stream's side data goes out with one packet, until something sets the mark
            // again.
            st->inject_global_side_data = 0;
        }
    }

    publish_metadata(s);
    // Goes through all streams, because reading one packet can change the parameters of others as
    // well.
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (s->streams[i]->internal->need_context_update)
            qx_update_stream_contexts(s, s->streams[i]);

    if (s->debug & MXFMT_DEBUG_TS)
        mx_log(s, MX_LOG_DEBUG,
               "read_frame_internal stream=%d, pts=%s, dts=%s, size=%d, duration=%lld, flags=%d\n",
               pkt->stream_index, ts_text(pkt->pts).buf, ts_text(pkt->dts).buf, pkt->size,
               (long long)pkt->duration, pkt->flags);
    return ret;
}

// Adds up to size bytes to pkt and returns how many were added. If there were none, the result of
// the last step is returned. A short read is not an error as long as some data arrived; the packet
// is then marked corrupt.
int append_packet_chunked(MXIOContext *s, MXPacket *pkt, int size)
{
    const int orig_size = pkt->size;
    const int64_t orig_pos = pkt->pos;
    int ret = 0;
    do {
        const int prev_size = pkt->size;
        int read_size = size;
        // Small reads skip the check, as asking for the position and size of the input costs time.
        // Above 5000000 bytes the size is limited to what the input holds, or to one chunk if that
        // is unknown.
        if (read_size > kSaneChunkSize / 10) {
            read_size = qxio_limit(s, read_size);
            if (s->maxsize < 0)
                read_size = std::min(read_size, kSaneChunkSize);
        }
        ret = mx_grow_packet(pkt, read_size);
        if (ret < 0)
            break;
        ret = mxio_read(s, pkt->data + prev_size, read_size);
        if (ret != read_size) {
            // The buffer was grown for the full read, so it is cut back to the bytes received. A
            // negative result is an error code and counts as no bytes.
            mx_shrink_packet(pkt, prev_size + std::max(ret, 0));
            break;
        }
        size -= read_size;
    } while (size > 0);
    // Something is left over only if the loop was broken off by a failed allocation, an error or
    // the end of the input.
    if (size > 0)
        pkt->flags |= MX_PKT_FLAG_CORRUPT;
    pkt->pos = orig_pos;
    // A packet that stayed empty should not hold on to a buffer.
    if (!pkt->size)
        mx_packet_unref(pkt);
    return pkt->size > orig_size ? pkt->size - orig_size : ret;
}

}  // namespace

// ---- Packet lists ---------------------------------------------------------------

int qx_packet_list_put(MXPacketList **head, MXPacketList **tail, MXPacket *pkt, int flags)
{
    // The node is allocated zeroed, so its next pointer is already null when it becomes the tail.
    auto *pl = static_cast<MXPacketList *>(mx_mallocz(sizeof(MXPacketList)));
    if (!pl)
        return MXERROR(ENOMEM);
    // With this flag the list takes a reference of its own and the caller must still release pkt.
    // Without it the node takes over what pkt holds. If the call fails, pkt remains the caller's
    // to release.
    if (flags & QX_PACKETLIST_FLAG_REF_PACKET) {
        mx_init_packet(&pl->pkt);
        const int ret = mx_packet_ref(&pl->pkt, pkt);
        if (ret < 0) {
            mx_free(pl);
            return ret;
        }
    } else {
        mx_packet_move_ref(&pl->pkt, pkt);
    }
    if (*head)
        (*tail)->next = pl;
    else
        *head = pl;
    *tail = pl;
    return 0;
}

// Moves the first packet to pkt along with its reference, which the caller must release. The list
// must not be empty, and pkt must not hold data, since it is overwritten without being released.
int qx_packet_list_get(MXPacketList **head, MXPacketList **tail, MXPacket *pkt)
{
    MXPacketList *pl = *head;
    mx_assert0(pl);
    *pkt = pl->pkt;
    *head = pl->next;
    // An emptied list must not keep a tail that points to the freed node. get_next_pkt compares
    // against this pointer.
    if (!pl->next)
        *tail = nullptr;
    mx_free(pl);
    return 0;
}

void qx_packet_list_free(MXPacketList **head, MXPacketList **tail)
{
    MXPacketList *pl = *head;
    while (pl) {
        // The link is read before the node that holds it is freed.
        MXPacketList *next = pl->next;
        mx_packet_unref(&pl->pkt);
        mx_free(pl);
        pl = next;
    }
    *head = nullptr;
    *tail = nullptr;
}

// Drops what waits in all three queues. Since the raw queue is empty afterwards, its budget goes
// back to the full size.
void qx_flush_packet_queue(MXFormatContext *s)
{
    MXFormatInternal *in = s->internal;
    qx_packet_list_free(&in->parse_queue, &in->parse_queue_end);
    qx_packet_list_free(&in->packet_buffer, &in->packet_buffer_end);
    qx_packet_list_free(&in->raw_packet_buffer, &in->raw_packet_buffer_end);
    in->raw_packet_buffer_remaining_size = kRawPacketBufferSize;
}

// Moves a timestamp to the right side of the stream's wrap. With 8 bits, a reference of 240 and
// lowering, 250 becomes -6 while 3 stays, so time runs on across the wrap. With raising and a
// reference of 100, 50 becomes 306.
int64_t qx_wrap_timestamp(const MXStream *st, int64_t timestamp)
{
    if (st->pts_wrap_behavior != MX_PTS_WRAP_IGNORE && st->pts_wrap_reference != MX_NOPTS_VALUE &&
        timestamp != MX_NOPTS_VALUE && st->pts_wrap_bits >= 1 && st->pts_wrap_bits < 64) {
        // Shifted as an unsigned value because 63 bits are allowed here, which would reach the
        // sign bit of a signed one.
        const int64_t w = int64_t(uint64_t(1) << st->pts_wrap_bits);
        if (st->pts_wrap_behavior == MX_PTS_WRAP_ADD_OFFSET && timestamp < st->pts_wrap_reference)
            return wrap_add(timestamp, w);
        if (st->pts_wrap_behavior == MX_PTS_WRAP_SUB_OFFSET && timestamp >= st->pts_wrap_reference)
            return wrap_sub(timestamp, w);
    }
    return timestamp;
}

// ---- Raw stage --------------------------------------------------------------------

uint64_t qx_option_tree_generation()
{
    // Relaxed order is enough, as readers just compare the number with one they saw before and
    // draw no conclusion about other data from it.
    return g_option_tree_generation.load(std::memory_order_relaxed);
}

// The counter is shared by all sessions in the process. Raising it makes each of them search its
// option tree once more, which costs a little time but misses nothing.
void qx_option_tree_grew() { g_option_tree_generation.fetch_add(1, std::memory_order_relaxed); }

// Returns the next raw packet in the order the demuxer delivered them. While a stream is being
// probed its packets wait in raw_packet_buffer, and packets of other streams line up behind them.
// The one at the head leaves once its stream is decided.
int qx_read_packet(MXFormatContext *s, MXPacket *pkt)
{
    MXFormatInternal *in = s->internal;
    mx_init_packet(pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    for (;;) {
        MXPacketList *pktl = in->raw_packet_buffer;
        if (pktl && unsigned(pktl->pkt.stream_index) >= s->nb_streams) {
            // Its stream was removed by the demuxer meanwhile.
            qx_packet_list_get(&in->raw_packet_buffer, &in->raw_packet_buffer_end, pkt);
            // Gives the packet's bytes back to the budget that was charged when it was queued.
            // Without this the budget would shrink for good and cut later probing short.
            in->raw_packet_buffer_remaining_size += pkt->size;
            mx_packet_unref(pkt);
            continue;
        }
        if (pktl) {
            MXStream *st = s->streams[pktl->pkt.stream_index];
            // The queue has used up its budget, so the head's stream is decided with the data at
            // hand instead of holding back more.
            if (in->raw_packet_buffer_remaining_size <= 0) {
                const int err = probe_codec(s, st, nullptr);
                if (err < 0)
                    return err;
            }
            if (st->request_probe <= 0) {
                qx_packet_list_get(&in->raw_packet_buffer, &in->raw_packet_buffer_end, pkt);
                in->raw_packet_buffer_remaining_size += pkt->size;
                return 0;
            }
        }

        int ret = s->iformat->read_packet ? s->iformat->read_packet(s, pkt) : MXERROR(ENOSYS);
        if (ret < 0) {
            mx_packet_unref(pkt);
            // The demuxer made progress but has no packet to show for it, so it is simply called
            // again.
            if (ret == QXERROR_REDO)
                continue;
            // With an empty queue the error can go straight to the caller. EAGAIN is passed on as
            // well, since more data may still settle the probing, and the queued packets stay for
            // the next call.
            if (!pktl || ret == MXERROR(EAGAIN))
                return ret;
            // No more data will come, so every stream still being probed is decided now. The loop
            // then hands out the queued packets, and the error is met again after the last of
            // them.
            for (unsigned i = 0; i < s->nb_streams; i++) {
                MXStream *st = s->streams[i];
                if (st->probe_packets || st->request_probe > 0) {
                    const int err = probe_codec(s, st, nullptr);
                    if (err < 0)
                        return err;
                }
                mx_assert0(st->request_probe <= 0);
            }
            continue;
        }

        // The packet may wait in a queue long after the demuxer reuses its buffer, so its data
        // must be owned by a reference count.
        if (!pkt->buf && (ret = mx_packet_make_refcounted(pkt)) < 0) {
            mx_packet_unref(pkt);
            return ret;
        }
        if ((s->flags & MXFMT_FLAG_DISCARD_CORRUPT) && (pkt->flags & MX_PKT_FLAG_CORRUPT)) {
            mx_log(s, MX_LOG_WARNING, "Dropped corrupted packet (stream = %d)\n",
                   pkt->stream_index);
            mx_packet_unref(pkt);
            continue;
        }
        // An index without a stream must be caught before it is used below. The unsigned
        // comparison covers negative values too.
        if (unsigned(pkt->stream_index) >= s->nb_streams) {
            mx_log(s, MX_LOG_ERROR, "Invalid stream index %d\n", pkt->stream_index);
            mx_packet_unref(pkt);
            continue;
        }

        MXStream *st = s->streams[pkt->stream_index];
        // The wrap reference has just been set to lower the values before the wrap. Times stored
        // earlier for the stream have to move along, or they would lie a full period away from the
        // packets that follow.
        if (update_wrap_reference(s, st, pkt->stream_index, pkt) &&
            st->pts_wrap_behavior == MX_PTS_WRAP_SUB_OFFSET) {
            // Relative times do not come from the container's counter, so they do not wrap.
            if (!qx_is_relative(st->first_dts))
                st->first_dts = qx_wrap_timestamp(st, st->first_dts);
            if (!qx_is_relative(st->start_time))
                st->start_time = qx_wrap_timestamp(st, st->start_time);
            if (!qx_is_relative(st->cur_dts))
                st->cur_dts = qx_wrap_timestamp(st, st->cur_dts);
        }
        pkt->dts = qx_wrap_timestamp(st, pkt->dts);
        pkt->pts = qx_wrap_timestamp(st, pkt->pts);

        force_codec_ids(s, st);

        // Replaces both times by the time of arrival. This follows the wrap correction, which must
        // not touch clock values.
        if (s->use_wallclock_as_timestamps)
            pkt->dts = pkt->pts = mx_rescale_q(wallclock_us(), MX_TIME_BASE_Q, st->time_base);

        // The common case takes no detour through the queue. If anything is waiting there, this
        // packet must line up behind it to keep the order.
        if (!pktl && st->request_probe <= 0)
            return 0;

        const int err =
            qx_packet_list_put(&in->raw_packet_buffer, &in->raw_packet_buffer_end, pkt, 0);
        if (err < 0) {
            mx_packet_unref(pkt);
            return err;
        }
        // pkt gave its content to the list, so probing has to look at the queued packet.
        const MXPacket *queued = &in->raw_packet_buffer_end->pkt;
        in->raw_packet_buffer_remaining_size -= queued->size;
        if ((ret = probe_codec(s, st, queued)) < 0)
            return ret;
    }
}

// Gives the packet's duration in seconds as the fraction pnum / pden. 0/0 means unknown, and
// compute_pkt_fields then leaves the duration at zero.
void qx_compute_frame_duration(MXFormatContext *s, int *pnum, int *pden, MXStream *st,
                               const QxParserInfo *pc, MXPacket *pkt)
{
    MXCodecContext *ctx = st->internal->mxctx;
    // The codec frame rate, 1/(time_base * ticks_per_frame) reduced; only
    // video needs it, and only once the stream's own rates gave nothing.
    auto codec_framerate = [&] {
        MXRational r = s->iformat ? ctx->framerate
                                  : mx_mul_q(mx_inv_q(ctx->time_base),
                                             mx_make_q(1, ctx->ticks_per_frame));
        if ((!r.den || !r.num) && st->codec->time_base.den && st->codec->time_base.num) {
            const MXRational tb = st->codec->time_base;
            const int ticks = st->codec->ticks_per_frame;
            // Rates of 1000 and more are ignored below: spare the reduction
            // for every packet of streams timed in fine units.
            const int64_t num = tb.den, den = int64_t(tb.num) * ticks;
            // With a time base of 1/90000 and one tick, 1000 is below 90000, so the rate is beyond
            // the limit and zero is returned at once. The caller below treats a zero rate as none.
            if (num > 0 && den > 0 && num <= INT_MAX && den <= INT_MAX && den * 1000 <= num)
                return mx_make_q(0, 1);
            r = mx_mul_q(mx_inv_q(tb), mx_make_q(1, ticks));
        }
        return r;
    };

    *pnum = 0;
    *pden = 0;
    // For video the sources are tried in turn: the stream's frame rate if no parser is at work,
    // then the time base if a tick is longer than a millisecond, then the codec's rate. So a base
    // of 1/25 is taken as the frame duration, while 1/90000 is not.
    switch (st->codecpar->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        if (st->r_frame_rate.num && st->r_frame_rate.den && !pc && s->iformat) {
            *pnum = st->r_frame_rate.den;
            *pden = st->r_frame_rate.num;
        } else if (st->time_base.num * 1000LL > st->time_base.den) {
            *pnum = st->time_base.num;
            *pden = st->time_base.den;
        } else if (const MXRational fr = codec_framerate();
                   fr.num && fr.den * 1000LL > fr.num) {
            mx_assert0(ctx->ticks_per_frame);
            // The result is the length of one tick, and the parser's repeat_pict says how many
            // more the picture lasts. At a rate of 25 with 2 ticks this gives 1/50, and a
            // repeat_pict of 1 doubles it to 1/25.
            mx_reduce(pnum, pden, fr.den, fr.num * int64_t(ctx->ticks_per_frame), INT_MAX);
            if (pc && pc->repeat_pict)
                mx_reduce(pnum, pden, *pnum * (1LL + pc->repeat_pict), *pden, INT_MAX);
            // Where a frame can span several ticks, only the parser knows how many. Without one
            // the duration is left unknown rather than guessed.
            if (ctx->ticks_per_frame > 1 && !pc)
                *pnum = *pden = 0;
        }
        break;
    case MXMEDIA_TYPE_AUDIO: {
        int frame_size, sample_rate;
        // The codec context is used once it has been set up. Before that the stream's parameters
        // are the only source.
        if (st->internal->mxctx_inited) {
            frame_size = mx_get_audio_frame_duration(ctx, pkt->size);
            sample_rate = ctx->sample_rate;
        } else {
            frame_size = mx_get_audio_frame_duration2(st->codecpar, pkt->size);
            sample_rate = st->codecpar->sample_rate;
        }
        if (frame_size <= 0 || sample_rate <= 0)
            break;
        *pnum = frame_size;
        *pden = sample_rate;
        break;
    }
    default:
        break;
    }
}

// Limits a read to what the input can still supply, so that a wrong size field does not lead to a
// huge allocation. A negative maxsize means the total is unknown, and size is then returned
// unchanged.
int qxio_limit(MXIOContext *s, int size)
{
    if (s->maxsize >= 0) {
        int64_t remaining = s->maxsize - mxio_tell(s);
        if (remaining < size) {
            // The file may have grown since its size was stored, so it is asked for again before
            // anything is cut.
            const int64_t newsize = mxio_size(s);
            // A size of 0 becomes -1, which marks the size as unknown and switches the limit off,
            // because some inputs cannot report their size. Other values are stored as they are.
            s->maxsize = newsize - !newsize;
            remaining = std::max<int64_t>(s->maxsize - mxio_tell(s), 0);
        }
        // One byte more than remains is allowed, so the read comes up short and the end of the
        // input is noticed. With 100 bytes left, a request for 500 becomes 101.
        if (s->maxsize >= 0 && remaining + 1 < size) {
            mx_log(nullptr, remaining ? MX_LOG_ERROR : MX_LOG_DEBUG,
                   "Truncating packet of size %d to %lld\n", size, (long long)(remaining + 1));
            size = int(remaining + 1);
        }
    }
    return size;
}

namespace {

// mx_read_frame with "genpts": packets wait in the queue until a later one
// gives them a pts.
[[gnu::noinline]] int read_frame_genpts(MXFormatContext *s, MXPacket *pkt)
{
    MXFormatInternal *in = s->internal;
    int ret;
    bool eof = false;
    for (;;) {
        MXPacketList *pktl = in->packet_buffer;
        if (pktl) {
            MXPacket *next_pkt = &pktl->pkt;
            if (next_pkt->dts != MX_NOPTS_VALUE) {
                // The clamp keeps the shift below within 0 to 63, whatever the demuxer has set.
                const int bits = std::clamp(s->streams[next_pkt->stream_index]->pts_wrap_bits,
                                            1, 64);
                // Written as 2 shifted by bits - 1 so that 64 bits work too: the shift is then 63
                // and the result wraps to 0, where shifting 1 by 64 would be undefined. 33 bits
                // give 8589934592.
                const uint64_t mod = uint64_t(2) << (bits - 1);
                int64_t last_dts = next_pkt->dts;
                // Looks through the queue for packets of the same stream with a later dts. The
                // comparison is made modulo the wrap period, so it holds across a wrap as well.
                for (; pktl && next_pkt->pts == MX_NOPTS_VALUE; pktl = pktl->next) {
                    if (pktl->pkt.stream_index != next_pkt->stream_index ||
                        mx_compare_mod(uint64_t(next_pkt->dts), uint64_t(pktl->pkt.dts), mod) >=
                            0)
                        continue;
                    // A packet decoded later whose pts differs is not a B-frame.
                    if (mx_compare_mod(uint64_t(pktl->pkt.pts), uint64_t(pktl->pkt.dts), mod))
                        next_pkt->pts = pktl->pkt.dts;
                    // Remembers the dts of the latest such packet for the end of the stream. Once
                    // one of them lacks a dts, the value is unknown and stays so.
                    if (last_dts != MX_NOPTS_VALUE)
                        last_dts = pktl->pkt.dts;
                }
                // At the end of the input no later packet can supply the pts. The latest dts of
                // the stream plus the packet's duration is the best remaining estimate.
                if (eof && next_pkt->pts == MX_NOPTS_VALUE && last_dts != MX_NOPTS_VALUE)
                    next_pkt->pts = wrap_add(last_dts, next_pkt->duration);
                // The search moved pktl, and the test after the next read needs to know whether
                // the queue holds anything.
                pktl = in->packet_buffer;
            }
            const MXStream *st = s->streams[next_pkt->stream_index];
            // The packet keeps waiting only if a pts is missing, could still be derived and is
            // wanted. A discarded stream, a missing dts or the end of the input lets it go as it
            // is.
            if (!(next_pkt->pts == MX_NOPTS_VALUE && st->discard < MXDISCARD_ALL &&
                  next_pkt->dts != MX_NOPTS_VALUE && !eof)) {
                ret = qx_packet_list_get(&in->packet_buffer, &in->packet_buffer_end, pkt);
                break;
            }
        }
        ret = read_frame_internal(s, pkt);
        if (ret < 0) {
            // An error with packets still queued first empties the queue, one packet per call.
            // EAGAIN is returned at once, as later data may still provide the missing pts.
            if (pktl && ret != MXERROR(EAGAIN)) {
                eof = true;
                continue;
            }
            return ret;
        }
        // The list takes its own reference, so the one in pkt is released right after, whether or
        // not queuing worked.
        ret = qx_packet_list_put(&in->packet_buffer, &in->packet_buffer_end, pkt,
                                 QX_PACKETLIST_FLAG_REF_PACKET);
        mx_packet_unref(pkt);
        if (ret < 0)
            return ret;
    }
    return ret;
}

}  // namespace

extern "C" {

// On success the caller owns the packet and must release it. Without "genpts" packets left in
// packet_buffer go out first, in order, before anything new is read.
int mx_read_frame(MXFormatContext *s, MXPacket *pkt)
{
    MXFormatInternal *in = s->internal;
    int ret;
    if (s->flags & MXFMT_FLAG_GENPTS)
        ret = read_frame_genpts(s, pkt);
    else if (in->packet_buffer)
        ret = qx_packet_list_get(&in->packet_buffer, &in->packet_buffer_end, pkt);
    else
        ret = read_frame_internal(s, pkt);
    if (ret < 0)
        return ret;

    MXStream *st = s->streams[pkt->stream_index];
    // Parsed frames did not pass through add_index_if_key, so key packets are indexed here. The
    // entry is made before the relative base is taken off below and so holds the dts on the
    // internal scale.
    if ((s->iformat->flags & MXFMT_GENERIC_INDEX) && (pkt->flags & MX_PKT_FLAG_KEY)) {
        qx_reduce_index(s, st->index);
        mx_add_index_entry(st, pkt->pos, pkt->dts, 0, 0, MXINDEX_KEYFRAME);
    }
    // Relative times are an internal matter. Without the base, the caller sees a stream of unknown
    // start counting from zero.
    if (qx_is_relative(pkt->dts))
        pkt->dts -= kRelativeTsBase;
    if (qx_is_relative(pkt->pts))
        pkt->pts -= kRelativeTsBase;
    return ret;
}

// Sets pkt up from scratch without releasing it, so it must not hold data. The position is noted
// before reading, since it has to be that of the first byte.
int mx_get_packet(MXIOContext *s, MXPacket *pkt, int size)
{
    mx_init_packet(pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    if (size < 0)
        return MXERROR(EINVAL);
    pkt->pos = mxio_tell(s);
    return append_packet_chunked(s, pkt, size);
}

int mx_append_packet(MXIOContext *s, MXPacket *pkt, int size)
{
    // An empty packet has no position yet, so it is handled as a new one. A packet with data keeps
    // the position of its first part.
    if (!pkt->size)
        return mx_get_packet(s, pkt, size);
    if (size < 0)
        return MXERROR(EINVAL);
    return append_packet_chunked(s, pkt, size);
}

}  // extern "C"
