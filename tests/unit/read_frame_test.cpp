// mx_read_frame through scripted demuxers: timestamps filled in from
// durations, frame rates and sample counts, reordering delay, wrap-around,
// genpts, codec probing from payload, dropped packets, side data, and the
// demuxer read helpers.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "demux_harness.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

using namespace harness;
using mxtest::LogCapture;

constexpr int64_t N = MX_NOPTS_VALUE;

struct Ts {
    int64_t pts, dts;
    // EXPECT_EQ on two vectors of Ts compares element by element through this operator.
    bool operator==(const Ts &o) const { return pts == o.pts && dts == o.dts; }
};

// googletest prints failing vectors through this operator; MX_NOPTS_VALUE appears as NOPTS instead
// of a huge number.
std::ostream &operator<<(std::ostream &os, const Ts &t)
{
    auto one = [&](int64_t v) {
        if (v == N)
            os << "NOPTS";
        else
            os << v;
    };
    os << "(";
    one(t.pts);
    os << ",";
    one(t.dts);
    return os << ")";
}

class ReadTest : public ::testing::Test {
protected:
    void SetUp() override { reset_script(); }
    // Runs before the members are destroyed, so the session is closed while the demuxer in slot_
    // and the input in in_ still exist. A test that closed the session itself leaves s_ null.
    void TearDown() override
    {
        if (s_)
            mxformat_close_input(&s_);
    }

    // Opens the scripted demuxer on a small in-memory input.
    void open(int session_flags = 0, const char *name = "mxtest", int format_flags = 0,
              const std::vector<std::pair<const char *, const char *>> &options = {})
    {
        slot_.reset();  // the previous slot restores the placeholder first
        // Assigning without the reset above would construct the new Slot first and destroy the old
        // one after it, and the old one's restore would wipe out the new registration.
        slot_ = std::make_unique<Slot>(Slot::kLas, scripted_demuxer(name, format_flags));
        in_ = std::make_unique<MemInput>(bytes("MXTEST"));
        s_ = mxformat_alloc_context();
        ASSERT_NE(s_, nullptr);
        // The session reads from this in-memory input, so the "mem:" passed to the open is just a
        // name. The input stays owned by in_.
        s_->pb = in_->pb();
        // OR keeps the flags the context was allocated with.
        s_->flags |= session_flags;
        MXDictionary *opts = nullptr;
        for (const auto &o : options)
            mx_dict_set(&opts, o.first, o.second, 0);
        // Naming the format leaves no choice to probing, so a test gets its scripted demuxer
        // whatever else is registered.
        ASSERT_EQ(mxformat_open_input(&s_, "mem:", mx_find_input_format(name), &opts), 0);
        // Frees whatever entries the open left in the dictionary.
        mx_dict_free(&opts);
    }

    // Reads to the end and insists on MXERROR_EOF, so a sequence cut short by another error fails
    // here. all receives the full packets when a test also needs flags or durations.
    std::vector<Ts> timestamps(std::vector<ReadPacket> *all = nullptr)
    {
        std::vector<ReadPacket> pkts;
        EXPECT_EQ(read_all(s_, &pkts), MXERROR_EOF);
        std::vector<Ts> out;
        for (const ReadPacket &p : pkts)
            out.push_back({p.pts, p.dts});
        if (all)
            *all = pkts;
        return out;
    }

    // Declared first and therefore destroyed last, after the input.
    std::unique_ptr<Slot> slot_;
    std::unique_ptr<MemInput> in_;
    MXFormatContext *s_ = nullptr;
};

// delay is the number of frames of reordering; the default time base makes one tick a millisecond.
StreamSpec video(MXCodecID codec, int delay = 0, MXRational tb = {1, 1000})
{
    StreamSpec v;
    v.type = MXMEDIA_TYPE_VIDEO;
    v.codec = codec;
    v.video_delay = delay;
    v.time_base = tb;
    return v;
}

// Timestamps given as N are left for the library to fill in, and a duration of 0 asks it to derive
// one. The payload keeps the default of PacketSpec unless a test replaces it.
PacketSpec pkt(int64_t pts, int64_t dts, int64_t duration = 0, int stream = 0, int flags = 0)
{
    PacketSpec p;
    p.stream = stream;
    p.pts = pts;
    p.dts = dts;
    p.duration = duration;
    p.flags = flags;
    return p;
}

// ---- Filling in timestamps ---------------------------------------------------------

TEST_F(ReadTest, DurationsAloneGiveTimestampsFromZero)
{
    script().streams = {StreamSpec{}};
    // Without any timestamp the durations are summed up: 0, then 0 + 10, then 10 + 10. The last
    // duration of 25 has no packet after it to show in.
    script().packets = {pkt(N, N, 10), pkt(N, N, 10), pkt(N, N, 25)};
    open();
    std::vector<ReadPacket> all;
    EXPECT_EQ(timestamps(&all), (std::vector<Ts>{{0, 0}, {10, 10}, {20, 20}}));
    // Audio codecs are intra-only: every packet is a key packet.
    for (const ReadPacket &p : all)
        EXPECT_TRUE(p.flags & MX_PKT_FLAG_KEY);
}

TEST_F(ReadTest, FrameRatesAndSampleCountsGiveDurations)
{
    StreamSpec v = video(MX_CODEC_ID_MPEG4, 0, {1, 90000});
    StreamSpec a;
    a.codec = MX_CODEC_ID_PCM_S16LE;
    a.sample_rate = 8000;
    a.channels = 1;
    a.time_base = {1, 8000};
    script().streams = {v, a};
    // The frame rate is set while the header is read, so it is in place before the first packet
    // needs a duration.
    script().on_header = [](MXFormatContext *s) {
        s->streams[0]->r_frame_rate = mx_make_q(25, 1);
    };
    PacketSpec audio = pkt(N, N, 0, 1);
    // 160 bytes at 2 bytes per mono sample are 80 samples, and in the 1/8000 time base that is 80
    // ticks. The video duration is 90000 / 25 = 3600.
    audio.payload.assign(160, 0);  // 80 samples of 16 bits
    // The streams are interleaved to show that each keeps a clock of its own, both starting at 0.
    script().packets = {pkt(N, N), audio, pkt(N, N), audio, pkt(N, N)};
    open();
    std::vector<ReadPacket> all;
    EXPECT_EQ(timestamps(&all),
              (std::vector<Ts>{{0, 0}, {0, 0}, {3600, 3600}, {80, 80}, {7200, 7200}}));
    EXPECT_EQ(all[0].duration, 3600);
    EXPECT_EQ(all[1].duration, 80);
    EXPECT_FALSE(all[0].flags & MX_PKT_FLAG_KEY);  // video is not intra-only
}

TEST_F(ReadTest, ReorderDelaySuppliesDecodingTimes)
{
    // One frame of reordering, presentation times only (I P B B).
    script().streams = {video(MX_CODEC_ID_MPEG4, 1)};
    script().packets = {pkt(0, N, 1), pkt(3, N, 1), pkt(1, N, 1), pkt(2, N, 1)};
    open();
    // With a delay of 1 the first packet gets no dts. Each later one gets the smallest pts still
    // pending: 0 out of {0, 3}, then 1 out of {1, 3}, then 2 out of {2, 3}.
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{0, N}, {3, 0}, {1, 1}, {2, 2}}));
}

TEST_F(ReadTest, H264TakesDecodingTimesFromTheReorderBufferAfterDiscovery)
{
    StreamSpec v = video(MX_CODEC_ID_H264, 1);
    v.drop_info = true;
    script().streams = {v};
    // The last packet brings its own dts of 4, where the smallest pending pts would have been 3;
    // the expected list shows that the given value is kept.
    script().packets = {pkt(0, N, 1), pkt(3, N, 1), pkt(1, N, 1), pkt(2, N, 1),
                        pkt(5, 4, 1)};
    open();
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{0, N}, {3, 0}, {1, 1}, {2, 2}, {5, 4}}));
    // A known dts stays; it feeds the error statistics of the buffer slots.
    EXPECT_EQ(s_->streams[0]->pts_reorder_error_count[0], 1);
}

TEST_F(ReadTest, GenptsLooksAheadForPresentationTimes)
{
    script().streams = {video(MX_CODEC_ID_MPEG4, 1)};
    script().packets = {pkt(N, 0, 40), pkt(N, 40, 40), pkt(N, 80, 40)};
    open(MXFMT_FLAG_GENPTS);
    // A missing pts is taken from the dts of the packet after it: 40 for the first, 80 for the
    // second. The last has none after it and uses its dts plus duration, 80 + 40 = 120.
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{40, 0}, {80, 40}, {120, 80}}));

    reset_script();
    script().streams = {video(MX_CODEC_ID_MPEG4, 1)};
    script().packets = {pkt(N, 0, 40), pkt(N, 40, 40), pkt(N, 80, 40)};
    // open() overwrites s_ without closing it, so the old session has to be closed first. The
    // second run, without the flag, expects the same packets with pts still unset.
    mxformat_close_input(&s_);
    open();
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{N, 0}, {N, 40}, {N, 80}}));
}

TEST_F(ReadTest, WrapAroundOf33BitTimestamps)
{
    // 2^33 ticks, the range of a 33-bit counter, which at 90 kHz wraps after about 26.5 hours.
    const int64_t W = int64_t(1) << 33;
    StreamSpec a;
    a.codec = MX_CODEC_ID_MP2;
    a.time_base = {1, 90000};
    a.wrap_bits = 33;
    // Either group may be the one that moves; what matters is that the second packet ends up later
    // than the first, although its raw timestamp is smaller.
    const struct {
        int64_t first, second;
        Ts want_first, want_second;
    } cases[] = {
        // One second before the wrap point: the reference is below it, so the
        // first timestamps move down by 2^33 and the wrapped ones stay.
        {W - 90000, 90000, {-90000, -90000}, {90000, 90000}},
        // Two minutes before: the wrapped timestamps move up by 2^33.
        {W - 10800000, 90000, {W - 10800000, W - 10800000}, {W + 90000, W + 90000}},
    };
    for (const auto &c : cases) {
        reset_script();
        script().streams = {a};
        script().packets = {pkt(c.first, c.first, 1800), pkt(c.second, c.second, 1800)};
        if (s_)
            mxformat_close_input(&s_);
        // The correction depends on state kept with the session, so each case gets a fresh one.
        open();
        EXPECT_EQ(timestamps(), (std::vector<Ts>{c.want_first, c.want_second}));
    }

    // With the correction off the timestamps pass as they are.
    reset_script();
    script().streams = {a};
    script().packets = {pkt(W - 90000, W - 90000, 1800), pkt(90000, 90000, 1800)};
    mxformat_close_input(&s_);
    open(0, "mxtest", 0, {{"correct_ts_overflow", "0"}});
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{W - 90000, W - 90000}, {90000, 90000}}));
}

TEST_F(ReadTest, DtsGoingBackwardsIsCounted)
{
    StreamSpec v = video(MX_CODEC_ID_H264);
    v.drop_info = true;
    script().streams = {v};
    // The steps are 10 to 5, 5 to 20 and 20 to 15: two go back and one goes forward, which gives
    // the two counters below. The timestamps are reported and counted but not changed.
    script().packets = {pkt(10, 10, 1), pkt(5, 5, 1), pkt(20, 20, 1), pkt(15, 15, 1)};
    // Starts capturing before the open, so messages logged during the open would be seen as well.
    LogCapture log;
    open();
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{10, 10}, {5, 5}, {20, 20}, {15, 15}}));
    EXPECT_TRUE(log.contains("DTS 5 < 10 out of order"));
    EXPECT_TRUE(log.contains("DTS 15 < 20 out of order"));
    EXPECT_EQ(s_->streams[0]->dts_misordered, 2);
    EXPECT_EQ(s_->streams[0]->dts_ordered, 1);
}

// ---- Packets the pipeline drops or holds ------------------------------------------------

TEST_F(ReadTest, InvalidAndCorruptPacketsAreDropped)
{
    script().streams = {StreamSpec{}};
    // Index 5 names a stream that does not exist, as the script has a single one.
    script().packets = {pkt(0, 0, 1), pkt(1, 1, 1, 5), pkt(2, 2, 1, 0, MX_PKT_FLAG_CORRUPT),
                        pkt(3, 3, 1)};
    // Puts an entry without data after the first packet; the next line turns it into a redo
    // request, so the reader has to ask the demuxer again without the caller noticing.
    script().packets.insert(script().packets.begin() + 1, PacketSpec{});
    script().packets[1].error = QXERROR_REDO;
    LogCapture log;
    // Discarding corrupt packets is requested here through the session flag. The packet with
    // timestamp 2 is the one it removes.
    open(MXFMT_FLAG_DISCARD_CORRUPT);
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{0, 0}, {3, 3}}));
    EXPECT_TRUE(log.contains("Invalid stream index 5"));
    EXPECT_TRUE(log.contains("Dropped corrupted packet (stream = 0)"));
}

TEST_F(ReadTest, AgainAndErrorsPassThrough)
{
    script().streams = {StreamSpec{}};
    script().packets = {pkt(0, 0, 1), PacketSpec{}, pkt(1, 1, 1)};
    script().packets[1].error = MXERROR(EAGAIN);
    // Replaces the normal end of input, so the last read must report this error and not
    // MXERROR_EOF.
    script().end_error = MXERROR(EIO);
    open();
    MXPacket *p = mx_packet_alloc();
    EXPECT_EQ(mx_read_frame(s_, p), 0);
    mx_packet_unref(p);
    EXPECT_EQ(mx_read_frame(s_, p), MXERROR(EAGAIN));
    // After EAGAIN the session remains usable and goes on with the next packet; nothing is lost or
    // repeated.
    EXPECT_EQ(mx_read_frame(s_, p), 0);
    EXPECT_EQ(p->pts, 1);
    mx_packet_unref(p);
    EXPECT_EQ(mx_read_frame(s_, p), MXERROR(EIO));
    mx_packet_free(&p);
}

TEST_F(ReadTest, CodecProbedFromPayload)
{
    // A second registered demuxer, named like the MP3 demuxer, recognises the payload.
    MXInputFormat mp3 = scripted_demuxer("mp3");
    mp3.read_probe = [](const MXProbeData *p) {
        // The size test comes first, so memcmp does not look beyond a shorter payload.
        return p->buf_size >= 4 && !memcmp(p->buf, "MP3!", 4) ? 50 : 0;
    };
    // Takes the other slot, because open() registers the scripted demuxer in kLas.
    Slot mp3_slot(Slot::kLiveHook, mp3);
    StreamSpec unknown;
    unknown.type = MXMEDIA_TYPE_UNKNOWN;
    unknown.codec = MX_CODEC_ID_NONE;
    // Asks the library to find the codec from the payload; a finished probe is marked by -1, as
    // checked below.
    unknown.request_probe = 1;
    StreamSpec plain;
    script().streams = {unknown, plain};
    PacketSpec first = pkt(0, 0, 1, 0);
    first.payload = bytes("MP3!");
    // Packets of the plain stream stand between those of the probed one. The expected order equals
    // this one, so holding packets back for probing must not let one stream overtake the other.
    script().packets = {pkt(100, 100, 1, 1), first, pkt(101, 101, 1, 1), pkt(1, 1, 1, 0)};
    LogCapture log;
    open();
    std::vector<ReadPacket> all;
    EXPECT_EQ(timestamps(&all), (std::vector<Ts>{{100, 100}, {0, 0}, {101, 101}, {1, 1}}));
    EXPECT_EQ(s_->streams[0]->codecpar->codec_id, MX_CODEC_ID_MP3);
    EXPECT_EQ(s_->streams[0]->codecpar->codec_type, MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(s_->streams[0]->request_probe, -1);
    // The four bytes of the first packet suffice, since the probe answers 50 for them.
    EXPECT_TRUE(log.contains("Probe with size=4, packets=1 detected mp3 with score=50"));
    EXPECT_TRUE(log.contains("probed stream 0"));
}

TEST_F(ReadTest, UnidentifiedPayloadIsReleasedInOrder)
{
    StreamSpec unknown;
    unknown.type = MXMEDIA_TYPE_UNKNOWN;
    unknown.codec = MX_CODEC_ID_NONE;
    unknown.request_probe = 1;
    // Released after 2500 packets of the stream, when the raw budget is
    // used up, or at the end of the input.
    const struct {
        int count;
        int size;
        int streams;
    } cases[] = {{2600, 1, 1}, {3, 1000000, 2}, {4, 1, 2}};
    for (const auto &c : cases) {
        reset_script();
        script().streams = {unknown, StreamSpec{}};
        for (int i = 0; i < c.count; i++) {
            // With two streams the packets alternate, so the plain stream is held up behind the
            // unidentified one; the loop below checks the common order.
            PacketSpec p = pkt(i, i, 1, i % c.streams);
            p.payload.assign(size_t(c.size), uint8_t(i));
            script().packets.push_back(p);
        }
        if (s_)
            mxformat_close_input(&s_);
        LogCapture log;
        open();
        std::vector<Ts> ts = timestamps();
        ASSERT_EQ(ts.size(), size_t(c.count));
        for (int i = 0; i < c.count; i++)
            ASSERT_EQ(ts[size_t(i)].pts, i);
        EXPECT_TRUE(log.contains("probed stream 0 failed")) << c.count;
        EXPECT_EQ(s_->streams[0]->codecpar->codec_id, MX_CODEC_ID_NONE);
        // Back at its full value: the size of every released packet was credited again, otherwise
        // later probing would start with less.
        EXPECT_EQ(s_->internal->raw_packet_buffer_remaining_size, 2500000);
    }
}

TEST_F(ReadTest, ForcedCodecIdsAndWallclock)
{
    script().streams = {StreamSpec{}};
    script().packets = {pkt(0, 0, 1)};
    open(0, "mxtest", 0, {{"use_wallclock_as_timestamps", "1"}});
    // Set after the open, so it has to take effect while packets are read.
    s_->audio_codec_id = MX_CODEC_ID_MP2;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::vector<Ts> ts = timestamps();
    ASSERT_EQ(ts.size(), 1u);
    // The stream counts milliseconds, so the seconds are scaled by 1000; the tolerance of 5000
    // allows for 5 seconds between the two clock readings.
    EXPECT_NEAR(double(ts[0].pts), double(now.tv_sec) * 1000, 5000);
    EXPECT_EQ(ts[0].pts, ts[0].dts);
    EXPECT_EQ(s_->streams[0]->codecpar->codec_id, MX_CODEC_ID_MP2);
}

// ---- Side data and session state -----------------------------------------------------------

TEST_F(ReadTest, SkipSamplesPaddingAndGlobalSideData)
{
    StreamSpec a;
    a.sample_rate = 1000;
    a.channels = 1;
    script().streams = {a};
    // The fields are set from the header callback because the stream exists only from then on.
    script().on_header = [](MXFormatContext *s) {
        MXStream *st = s->streams[0];
        // The first packet must carry a skip of 100 samples. The range from 150 to 200 to be
        // discarded touches just the second packet, which covers 100 to 199, and takes its last 50
        // samples.
        st->start_skip_samples = 100;
        st->first_discard_sample = 150;
        st->last_discard_sample = 200;
        uint8_t *sd = qx_stream_new_side_data(st, MX_PKT_DATA_AUDIO_SERVICE_TYPE, 4);
        sd[0] = 5;
        // Has the stream's side data attached to the first packet read, which the global column in
        // want checks; later packets go without.
        mx_format_inject_global_side_data(s);
    };
    script().packets = {pkt(0, 0, 100), pkt(100, 100, 100), pkt(200, 200, 100)};
    open();
    MXPacket *p = mx_packet_alloc();
    const struct {
        int skip;
        int discard;
        // The -1 row stands for a packet that carries no skip data at all.
        bool global;
    } want[] = {{100, 0, true}, {0, 50, false}, {-1, -1, false}};
    for (const auto &w : want) {
        ASSERT_EQ(mx_read_frame(s_, p), 0);
        int size = 0;
        const uint8_t *sd = mx_packet_get_side_data(p, MX_PKT_DATA_SKIP_SAMPLES, &size);
        if (w.skip < 0) {
            EXPECT_EQ(sd, nullptr);
        } else {
            ASSERT_NE(sd, nullptr);
            // The layout is two little-endian 32-bit counts, skip at 0 and discard at 4, followed
            // by two more bytes that have to be zero here.
            ASSERT_EQ(size, 10);
            EXPECT_EQ(sd[0] | sd[1] << 8 | sd[2] << 16 | sd[3] << 24, w.skip);
            EXPECT_EQ(sd[4] | sd[5] << 8 | sd[6] << 16 | sd[7] << 24, w.discard);
            EXPECT_EQ(sd[8] | sd[9], 0);
        }
        const uint8_t *g = mx_packet_get_side_data(p, MX_PKT_DATA_AUDIO_SERVICE_TYPE, nullptr);
        EXPECT_EQ(g != nullptr, w.global);
        if (g) {
            EXPECT_EQ(g[0], 5);
        }
        // Drops the data and side data, so the next round cannot find what this packet carried.
        mx_packet_unref(p);
    }
    mx_packet_free(&p);
}

// A demuxer publishing new metadata through its "metadata" option.
struct MetaPriv {
    const MXClass *cls;
    // The demuxer puts a dictionary here and reading takes it away through the option, leaving
    // null.
    MXDictionary *metadata;
};
// Addresses the field by its offset in MetaPriv, so this table fits only objects of that type; the
// empty entry ends it.
const MXOption kMetaOptions[] = {
    {"metadata", "published metadata", int(offsetof(MetaPriv, metadata)), MX_OPT_TYPE_DICT,
     {0}, 0, 0, MX_OPT_FLAG_DECODING | MX_OPT_FLAG_EXPORT, nullptr},
    {},
};
const MXClass kMetaClass = {"meta demuxer", mx_default_item_name, kMetaOptions, MXUTIL_VERSION_INT,
                            0, 0, nullptr, nullptr, MX_CLASS_CATEGORY_DEMUXER, nullptr, nullptr};

TEST_F(ReadTest, PublishedMetadataReachesTheSession)
{
    MXInputFormat f = scripted_demuxer("meta");
    f.priv_class = &kMetaClass;
    f.priv_data_size = sizeof(MetaPriv);
    // Without captures the lambda converts to the plain callback pointer. It adds the title just
    // before the second packet and leaves the reading to the harness.
    f.read_packet = [](MXFormatContext *s, MXPacket *pkt) {
        auto *priv = static_cast<MetaPriv *>(s->priv_data);
        if (script().next == 1)
            mx_dict_set(&priv->metadata, "StreamTitle", "Now playing", 0);
        return scripted_read_packet(s, pkt);
    };
    Slot slot(Slot::kLas, f);
    script().streams = {StreamSpec{}};
    script().packets = {pkt(0, 0, 1), pkt(1, 1, 1)};
    MemInput in(bytes("MXTEST"));
    MXFormatContext *s = mxformat_alloc_context();
    s->pb = in.pb();
    ASSERT_EQ(mxformat_open_input(&s, "mem:", mx_find_input_format("meta"), nullptr), 0);
    MXPacket *p = mx_packet_alloc();
    ASSERT_EQ(mx_read_frame(s, p), 0);
    // The first packet came before the title was published, so the event must not be raised yet.
    EXPECT_FALSE(s->event_flags & MXFMT_EVENT_FLAG_METADATA_UPDATED);
    mx_packet_unref(p);
    ASSERT_EQ(mx_read_frame(s, p), 0);
    EXPECT_TRUE(s->event_flags & MXFMT_EVENT_FLAG_METADATA_UPDATED);
    const MXDictionaryEntry *e = mx_dict_get(s->metadata, "StreamTitle", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "Now playing");
    // The dictionary was moved to the session and not copied. If it stayed, the next read would
    // find it again and report the same update twice.
    EXPECT_EQ(static_cast<MetaPriv *>(s->priv_data)->metadata, nullptr);
    mx_packet_free(&p);
    mxformat_close_input(&s);
}

// The option found later in the tree: a demuxer that opens a nested input
// mid-stream whose protocol publishes through "metadata". Reading must notice
// the new object even after searches that found no such option.
struct NestedPriv {
    const MXClass *cls;
    // Null until the fourth packet is read; until then the demuxer has no child for an option
    // search to visit.
    MXIOContext *nested;
};
// A null prev asks for the first child; any other value means the single child was already visited
// and ends the walk.
void *nested_child_next(void *obj, void *prev)
{
    auto *p = static_cast<NestedPriv *>(obj);
    return !prev ? p->nested : nullptr;
}
// One empty entry is an empty option table, so a search for "metadata" finds nothing on the
// demuxer itself.
const MXOption kNoOptions[] = {{}};
const MXClass kNestedClass = {"nesting demuxer", mx_default_item_name, kNoOptions,
                              MXUTIL_VERSION_INT, 0, 0, nested_child_next, nullptr,
                              MX_CLASS_CATEGORY_DEMUXER, nullptr, nullptr};
// Shares the option table of the other test, which is valid because this protocol's private data
// is a MetaPriv too.
const MXClass kMetaProtoClass = {"meta protocol", mx_default_item_name, kMetaOptions,
                                 MXUTIL_VERSION_INT, 0, 0, nullptr, nullptr,
                                 MX_CLASS_CATEGORY_INPUT, nullptr, nullptr};

TEST_F(ReadTest, MetadataOfAContextOpenedMidStream)
{
    URLProtocol proto{};
    proto.name = "zelio";
    // Publishes the metadata while opening and returns the result of the dictionary call, so a
    // failed allocation fails the open.
    proto.url_open = [](URLContext *h, const char *, int) {
        return mx_dict_set(&static_cast<MetaPriv *>(h->priv_data)->metadata, "icy-name", "Radio",
                           0);
    };
    // Delivers no data; the nested input exists for its options alone.
    proto.url_read = [](URLContext *, unsigned char *, int) { return MXERROR_EOF; };
    proto.priv_data_size = sizeof(MetaPriv);
    proto.priv_data_class = &kMetaProtoClass;
    URLProtocol saved = qx_zelio_protocol;
    ASSERT_EQ(zelav_register_zelio_protocol(&proto, int(sizeof(proto))), 0);

    MXInputFormat f = scripted_demuxer("nest");
    f.priv_class = &kNestedClass;
    f.priv_data_size = sizeof(NestedPriv);
    f.read_packet = [](MXFormatContext *s, MXPacket *pkt) {
        auto *priv = static_cast<NestedPriv *>(s->priv_data);
        // next is 3 after three packets were delivered, so three reads have searched in vain
        // before the nested input appears.
        if (script().next == 3 &&
            mxio_open2(&priv->nested, "zelio:x", MXIO_FLAG_READ, nullptr, nullptr) < 0)
            return MXERROR(EIO);
        return scripted_read_packet(s, pkt);
    };
    // The demuxer opened the nested input, so it also closes it when the session ends.
    f.read_close = [](MXFormatContext *s) {
        mxio_closep(&static_cast<NestedPriv *>(s->priv_data)->nested);
        return 0;
    };
    Slot slot(Slot::kLas, f);
    script().streams = {StreamSpec{}};
    script().packets = {pkt(0, 0, 1), pkt(1, 1, 1), pkt(2, 2, 1), pkt(3, 3, 1), pkt(4, 4, 1)};
    MemInput in(bytes("MXTEST"));
    MXFormatContext *s = mxformat_alloc_context();
    s->pb = in.pb();
    ASSERT_EQ(mxformat_open_input(&s, "mem:", mx_find_input_format("nest"), nullptr), 0);
    MXPacket *p = mx_packet_alloc();
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(mx_read_frame(s, p), 0);
        mx_packet_unref(p);
        // The flag appears with the fourth packet and stays for the fifth, since the test does not
        // clear it.
        EXPECT_EQ(bool(s->event_flags & MXFMT_EVENT_FLAG_METADATA_UPDATED), i >= 3) << i;
    }
    const MXDictionaryEntry *e = mx_dict_get(s->metadata, "icy-name", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "Radio");
    mx_packet_free(&p);
    mxformat_close_input(&s);
    // Restored after the session is closed, because closing it still closes an input of the
    // replaced protocol.
    zelav_register_zelio_protocol(&saved, int(sizeof(saved)));
}

TEST_F(ReadTest, GenericIndexAndDebugLines)
{
    script().streams = {video(MX_CODEC_ID_MPEG4)};
    // Key packets at 0 and 2 are the ones that must enter the index. The last packet has a pts of
    // 3 before its dts of 4, which triggers the line about invalid timestamps.
    script().packets = {pkt(0, 0, 1, 0, MX_PKT_FLAG_KEY), pkt(1, 1, 1), pkt(2, 2, 1, 0,
                                                                          MX_PKT_FLAG_KEY),
                        pkt(3, 4, 1)};
    LogCapture log;
    // MXFMT_GENERIC_INDEX makes the library build the index while reading, and the fdebug option
    // turns on the timestamp messages checked below.
    open(0, "mxtest", MXFMT_GENERIC_INDEX, {{"fdebug", "ts"}});
    timestamps();
    const MXStream *st = s_->streams[0];
    ASSERT_EQ(st->nb_index_entries, 2);
    EXPECT_EQ(st->index_entries[0].timestamp, 0);
    EXPECT_EQ(st->index_entries[1].timestamp, 2);
    EXPECT_TRUE(st->index_entries[1].flags & MXINDEX_KEYFRAME);
    EXPECT_TRUE(log.contains("qx_read_packet stream=0, pts=0, dts=0, size=3, duration=1, flags=1"));
    EXPECT_TRUE(log.contains("Invalid timestamps stream=0, pts=3, dts=4, size=3"));
    EXPECT_TRUE(log.contains("read_frame_internal stream=0, pts=1, dts=1, size=3"));
}

TEST_F(ReadTest, StreamsWantingAParserReadUnparsed)
{
    StreamSpec v = video(MX_CODEC_ID_H264);
    script().streams = {v};
    // The demuxer asks for full parsing. As no parser is found, a message is logged, the request
    // is reset to none and the packets pass as the demuxer gave them.
    script().on_header = [](MXFormatContext *s) {
        s->streams[0]->need_parsing = MXSTREAM_PARSE_FULL;
    };
    script().packets = {pkt(0, 0, 1), pkt(1, 1, 1)};
    LogCapture log;
    open();
    EXPECT_EQ(timestamps(), (std::vector<Ts>{{0, 0}, {1, 1}}));
    EXPECT_TRUE(log.contains("parser not found for codec h264, packets or times may be invalid."));
    EXPECT_EQ(s_->streams[0]->need_parsing, MXSTREAM_PARSE_NONE);
}

TEST_F(ReadTest, EmptyPlaceholderCannotRead)
{
    MemInput in(bytes("MXTEST"));
    MXFormatContext *s = mxformat_alloc_context();
    s->pb = in.pb();
    // The untouched placeholder can be opened when it is named explicitly; the missing packet
    // reader shows up at the first read as ENOSYS.
    ASSERT_EQ(mxformat_open_input(&s, "mem:", mx_find_input_format("zellivehook"), nullptr), 0);
    MXPacket *p = mx_packet_alloc();
    EXPECT_EQ(mx_read_frame(s, p), MXERROR(ENOSYS));
    mx_packet_free(&p);
    mxformat_close_input(&s);
}

// ---- Demuxer read helpers -----------------------------------------------------------------

TEST(PacketHelpers, GetAndAppendPackets)
{
    // Each byte holds its own offset, so a value found in a packet tells where it was read.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i);
    MemInput in(data);
    MXPacket *p = mx_packet_alloc();
    ASSERT_EQ(mxio_seek(in.pb(), 10, SEEK_SET), 10);
    EXPECT_EQ(mx_get_packet(in.pb(), p, 5), 5);
    EXPECT_EQ(p->pos, 10);
    EXPECT_EQ(p->data[0], 10);
    EXPECT_FALSE(p->flags & MX_PKT_FLAG_CORRUPT);
    // Appending continues at offset 15, grows the packet to 10 bytes and keeps pos at the start of
    // the first part.
    EXPECT_EQ(mx_append_packet(in.pb(), p, 5), 5);
    EXPECT_EQ(p->size, 10);
    EXPECT_EQ(p->pos, 10);
    EXPECT_EQ(p->data[9], 19);
    mx_packet_unref(p);

    // Asking for more than the rest: the rest, flagged corrupt.
    ASSERT_EQ(mxio_seek(in.pb(), 90, SEEK_SET), 90);
    EXPECT_EQ(mx_get_packet(in.pb(), p, 20), 10);
    EXPECT_TRUE(p->flags & MX_PKT_FLAG_CORRUPT);
    // The packet was asked for 20 bytes and got 10, so the zero padding has to follow the real end
    // of the data.
    for (int i = 0; i < MX_PACKET_PADDING_SIZE; i++)
        ASSERT_EQ(p->data[10 + i], 0);
    mx_packet_unref(p);

    // A huge request is cut to what the input can still hold.
    LogCapture log;
    ASSERT_EQ(mxio_seek(in.pb(), 90, SEEK_SET), 90);
    EXPECT_EQ(mx_get_packet(in.pb(), p, 60000000), 10);
    // 11 is one more than the 10 bytes left, so the read still falls short and the packet is
    // flagged as corrupt.
    EXPECT_TRUE(log.contains("Truncating packet of size 60000000 to 11"));
    EXPECT_TRUE(p->flags & MX_PKT_FLAG_CORRUPT);
    mx_packet_unref(p);

    // Nothing left: no packet and the end-of-input error.
    EXPECT_EQ(mx_get_packet(in.pb(), p, 4), MXERROR_EOF);
    EXPECT_EQ(p->size, 0);
    EXPECT_EQ(p->buf, nullptr);
    // A negative size is a bad argument and not an end of input, although nothing is left to read
    // here either.
    EXPECT_EQ(mx_get_packet(in.pb(), p, -1), MXERROR(EINVAL));
    mx_packet_free(&p);
}

TEST(PacketHelpers, PacketLists)
{
    MXPacketList *head = nullptr, *tail = nullptr;
    MXPacket *p = mx_packet_alloc();
    ASSERT_EQ(mx_new_packet(p, 4), 0);
    p->pts = 7;
    ASSERT_EQ(qx_packet_list_put(&head, &tail, p, QX_PACKETLIST_FLAG_REF_PACKET), 0);
    EXPECT_EQ(p->pts, 7);  // a reference was made, the packet is intact
    // Without the reference flag the list takes over the packet's buffer, and the caller keeps an
    // empty packet to use again.
    ASSERT_EQ(qx_packet_list_put(&head, &tail, p, 0), 0);
    EXPECT_EQ(p->buf, nullptr);  // moved in
    ASSERT_EQ(qx_packet_list_get(&head, &tail, p), 0);
    EXPECT_EQ(p->pts, 7);
    mx_packet_unref(p);
    // Two packets went in and one came out, so the remaining one is both head and tail.
    EXPECT_EQ(head, tail);
    qx_packet_list_free(&head, &tail);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
    mx_packet_free(&p);
}

TEST(PacketHelpers, IndexAndDefaultStream)
{
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mx_find_default_stream_index(s), -1);
    MXStream *a = mxformat_new_stream(s, nullptr);
    MXStream *v = mxformat_new_stream(s, nullptr);
    a->codecpar->codec_type = MXMEDIA_TYPE_AUDIO;
    v->codecpar->codec_type = MXMEDIA_TYPE_VIDEO;
    // Neither stream has parameters yet, and video is preferred over audio. A known sample rate
    // then tips the choice to audio.
    EXPECT_EQ(mx_find_default_stream_index(s), 1);
    a->codecpar->sample_rate = 44100;
    EXPECT_EQ(mx_find_default_stream_index(s), 0);
    // A cover picture should not count as the main video, so even audio without a sample rate is
    // chosen before it.
    v->disposition |= MX_DISPOSITION_ATTACHED_PIC;
    a->codecpar->sample_rate = 0;
    EXPECT_EQ(mx_find_default_stream_index(s), 0);

    // Added out of order and with 20 twice; the index stays sorted and the repeated timestamp
    // replaces its entry, which leaves four. Just the entry at 20 is a key entry.
    for (int64_t ts : {30, 10, 20, 20, 40})
        EXPECT_GE(mx_add_index_entry(a, ts * 10, ts, 0, 0, ts == 20 ? MXINDEX_KEYFRAME : 0), 0);
    EXPECT_EQ(mx_add_index_entry(a, 0, MX_NOPTS_VALUE, 0, 0, 0), MXERROR(EINVAL));
    EXPECT_EQ(mx_add_index_entry(a, 0, 50, -1, 0, 0), MXERROR(EINVAL));
    ASSERT_EQ(a->nb_index_entries, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a->index_entries[i].timestamp, 10 * (i + 1));
    // 25 lies between 20 and 30: forward gives index 2, backward index 1. Without MXSEEK_FLAG_ANY,
    // 35 backward passes over the plain entry at 30 and lands on 20.
    EXPECT_EQ(mx_index_search_timestamp(a, 25, MXSEEK_FLAG_ANY), 2);
    EXPECT_EQ(mx_index_search_timestamp(a, 25, MXSEEK_FLAG_ANY | MXSEEK_FLAG_BACKWARD), 1);
    EXPECT_EQ(mx_index_search_timestamp(a, 35, MXSEEK_FLAG_BACKWARD), 1);  // key entries only
    EXPECT_EQ(mx_index_search_timestamp(a, 45, 0), -1);
    // Room for three entries while four exist. Reducing keeps every second one, so 10 and 30
    // remain.
    s->max_index_size = 3 * sizeof(MXIndexEntry);
    qx_reduce_index(s, 0);
    EXPECT_EQ(a->nb_index_entries, 2);
    EXPECT_EQ(a->index_entries[1].timestamp, 30);
    mxformat_free_context(s);
}

}  // namespace
