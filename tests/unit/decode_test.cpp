// The send/receive decode path through its public contract, with a real PCM
// decoder and with small decoders defined here for the paths no PCM decoder
// reaches (delay, draining, partial packets, errors, video frame memory).
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <vector>

#include "codec_test_support.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxcodec.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixdesc.h"
#include "support/test_support.h"

using namespace codectest;

namespace {

// ---- a test-only audio decoder ---------------------------------------------
//
// Mono u8 frames holding the packet bytes. Options: "delay" frames held back
// (needs the delay capability), "split" bytes per frame (0: whole packet),
// "fail_drain" fails every draining call. A packet starting with 0xEE fails.

struct Tst {
    const MXClass *cls;
    // kTstOptions writes these three fields through their offsets as plain int values, so a change
    // of type here needs a matching change in the table.
    int delay;
    int split;
    int fail_drain;
    // A pointer, because the private block is requested only by its size in priv_data_size and no
    // constructor runs on it. tst_init creates the deque and tst_close deletes it; the frames
    // inside belong to the decoder until tst_decode hands them out.
    std::deque<MXFrame *> *held;
    // Raised by tst_flush so that a test can see that mxcodec_flush_buffers reached the decoder.
    int flushes;
    int closes;
};

// With all defaults at zero the decoder holds nothing back, turns a whole packet into one frame
// and drains without error. The empty entry at the end closes the list.
const MXOption kTstOptions[] = {
    {"delay", nullptr, offsetof(Tst, delay), MX_OPT_TYPE_INT, {.i64 = 0}, 0, 8, MX_OPT_FLAG_DECODING, nullptr},
    {"split", nullptr, offsetof(Tst, split), MX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, MX_OPT_FLAG_DECODING, nullptr},
    {"fail_drain", nullptr, offsetof(Tst, fail_drain), MX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, MX_OPT_FLAG_DECODING, nullptr},
    MXOption{},
};

const MXClass kTstClass = {"tst", mx_default_item_name, kTstOptions, MXUTIL_VERSION_INT,
                           0,     0,                    nullptr,     nullptr,
                           MX_CLASS_CATEGORY_DECODER, nullptr, nullptr};

int g_tst_closes = 0;

// The sample format has to be known before the first buffer request. Unsigned 8-bit mono makes one
// sample equal one byte, which lets tst_decode use a byte count as nb_samples.
int tst_init(MXCodecContext *ctx)
{
    auto *s = static_cast<Tst *>(ctx->priv_data);
    s->held = new std::deque<MXFrame *>;
    ctx->sample_fmt = MX_SAMPLE_FMT_U8;
    return 0;
}

// Shared by flush and close. The free call gets the address of the loop's copy, so the deque still
// holds the old pointers until clear() removes them; nothing may read the deque in between.
void tst_drop_held(Tst *s)
{
    for (MXFrame *f : *s->held)
        mx_frame_free(&f);
    s->held->clear();
}

int tst_close(MXCodecContext *ctx)
{
    auto *s = static_cast<Tst *>(ctx->priv_data);
    // The frames go first, since deleting the deque would destroy only the pointers to them.
    tst_drop_held(s);
    delete s->held;
    g_tst_closes++;
    return 0;
}

// Empties the deque but keeps it allocated, so packets can be decoded again straight after a
// flush.
void tst_flush(MXCodecContext *ctx)
{
    auto *s = static_cast<Tst *>(ctx->priv_data);
    tst_drop_held(s);
    s->flushes++;
}

// Returns the bytes used or a negative error, and sets *got to 1 only when frame holds output.
// *got is not cleared here, so the caller must start it at 0. With split=2 and a packet of 5
// bytes, three calls on what is left return 2, 2 and 1.
int tst_decode(MXCodecContext *ctx, void *data, int *got, MXPacket *pkt)
{
    auto *s = static_cast<Tst *>(ctx->priv_data);
    auto *frame = static_cast<MXFrame *>(data);
    // Null data asks for held frames. Each draining call gives out at most one, oldest first, and
    // a return of 0 with *got untouched means that none are left.
    if (!pkt->data) { // draining
        // Tested before the queue, so a failing drain leaves the held frames where they are for
        // flush or close to free.
        if (s->fail_drain)
            return MXERROR_INVALIDDATA;
        if (!s->held->empty()) {
            // Moving the reference empties the queued frame but does not free its shell, so the
            // shell is freed before its pointer leaves the deque.
            mx_frame_move_ref(frame, s->held->front());
            mx_frame_free(&s->held->front());
            s->held->pop_front();
            *got = 1;
        }
        return 0;
    }
    if (pkt->data[0] == 0xEE)
        return MXERROR_INVALIDDATA;
    // A split of 0, or one not smaller than the packet, takes all the bytes. For split=2, sizes 5
    // and 1 give 2 and 1.
    const int use = s->split && s->split < pkt->size ? s->split : pkt->size;
    // Set before the buffer is requested, because the size of an audio buffer follows from the
    // sample count.
    frame->nb_samples = use;
    int ret = qx_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    memcpy(frame->data[0], pkt->data, (size_t)use);
    if (s->delay) {
        // The new frame goes to the back and the oldest leaves once more than delay frames are
        // held. With delay=2 the first two packets give no output and the third releases the
        // first. The move leaves frame empty, so it can receive the older one.
        MXFrame *keep = mx_frame_alloc();
        mx_frame_move_ref(keep, frame);
        s->held->push_back(keep);
        if ((int)s->held->size() > s->delay) {
            mx_frame_move_ref(frame, s->held->front());
            mx_frame_free(&s->held->front());
            s->held->pop_front();
            *got = 1;
        }
    } else {
        *got = 1;
    }
    // Reported even when the frame was held back, since the bytes are consumed whether or not
    // output appears.
    return use;
}

// The value initialisation leaves fields not set here, such as bsfs, empty; a test that needs a
// filter chain sets it on its own copy.
MXCodec make_tst(const char *name, int caps)
{
    MXCodec c{};
    c.name = name;
    c.type = MXMEDIA_TYPE_AUDIO;
    c.id = MX_CODEC_ID_PCM_U8; // any audio identifier; the test opens the descriptor directly
    c.capabilities = MX_CODEC_CAP_DR1 | caps;
    c.priv_class = &kTstClass;
    c.priv_data_size = sizeof(Tst);
    c.init = tst_init;
    c.decode = tst_decode;
    c.close = tst_close;
    c.flush = tst_flush;
    return c;
}

// The two differ only in name and in the delay capability. Tests that hold frames back or make
// draining fail use the second.
MXCodec g_tst = make_tst("tst", 0);
MXCodec g_tst_delay = make_tst("tst_delay", MX_CODEC_CAP_DELAY);

// Opens a mono context with options written as key=value pairs separated by colons, such as
// "delay=2". Returns null when allocation, parsing or opening fails, so callers can assert on the
// pointer.
CtxPtr open_tst(MXCodec *codec, const char *opts = nullptr)
{
    CtxPtr ctx(mxcodec_alloc_context3(codec));
    if (!ctx)
        return nullptr;
    ctx->channels = 1;
    ctx->sample_rate = 1000;
    MXDictionary *d = nullptr;
    if (opts && mx_dict_parse_string(&d, opts, "=", ":", 0) < 0)
        return nullptr;
    // Opening receives the dictionary by address and may replace it, so the free below works on
    // whatever pointer is left, on success and on failure alike.
    const int ret = mxcodec_open2(ctx.get(), codec, &d);
    mx_dict_free(&d);
    if (ret < 0)
        return nullptr;
    return ctx;
}

// The cast is unchecked: use it only on contexts opened with a codec from make_tst.
Tst *priv(const CtxPtr &ctx) { return static_cast<Tst *>(ctx->priv_data); }

// ---- state machine, real decoder -------------------------------------------

TEST(DecodePath, EagainBothWays)
{
    CtxPtr ctx = open_audio("pcm_s16le", 1);
    ASSERT_TRUE(ctx);
    FramePtr f = make_frame();
    // Nothing has been sent yet, so the decoder asks for input instead of reporting the end of the
    // stream.
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));

    // A mono 16-bit sample takes two bytes, so the packets hold 1, 2 and 1 samples. Their
    // timestamps count samples: 10, then 11, then 11 + 2 = 13.
    PacketPtr p1 = make_packet({1, 0}, 10), p2 = make_packet({2, 0, 3, 0}, 11),
              p3 = make_packet({4, 0}, 13);
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p1.get()), 0);
    // The first packet was decoded at once; its frame waits, so the chain takes one more.
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p2.get()), 0);
    // One frame is waiting and one packet is queued behind it, so there is no room. The refusal
    // leaves p3 unused, which is why the same packet can be sent again further down. A request to
    // drain is turned away for the same reason.
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p3.get()), MXERROR(EAGAIN));
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), nullptr), MXERROR(EAGAIN));

    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->nb_samples, 1);
    EXPECT_EQ(f->pts, 10);
    // The second packet is decoded during this call, once the waiting frame has been taken.
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->nb_samples, 2);
    EXPECT_EQ(f->pts, 11);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
    // Counts frames handed out, not samples: two frames carried three samples.
    EXPECT_EQ(ctx->frame_number, 2);
    // The caller still owns its packets: the decoder took references.
    EXPECT_EQ(p1->size, 2);
    EXPECT_EQ(p1->data[0], 1);

    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p3.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->pts, 13);
}

TEST(DecodePath, EndOfStreamAndFlush)
{
    CtxPtr ctx = open_audio("pcm_s16le", 1);
    ASSERT_TRUE(ctx);
    FramePtr f = make_frame();
    PacketPtr p = make_packet({1, 0}, 0);
    // A packet with null data and zero size marks the end of the stream, just as a null packet
    // pointer does.
    MXPacket empty;
    mx_init_packet(&empty);
    empty.data = nullptr;
    empty.size = 0;

    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), &empty), 0); // draining starts
    // Once draining has started, further input is refused with end of file, whether it is another
    // end marker or a packet with data.
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), &empty), MXERROR_EOF);
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p.get()), MXERROR_EOF);
    // The frame decoded before the end marker is still delivered; only then does end of file
    // follow, and it repeats on later calls.
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR_EOF);

    mxcodec_flush_buffers(ctx.get());
    // After the flush the answer is "needs input" again, not end of file, so the same context can
    // be used for a new stream.
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
    PacketPtr q = make_packet({5, 0}, 7);
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), q.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->pts, 7);

    // Flush in the middle drops what was queued.
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    // At this point one frame is decoded and one packet is queued, so the flush has both kinds of
    // stored state to drop.
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), q.get()), 0);
    mxcodec_flush_buffers(ctx.get());
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), q.get()), 0);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    // Exactly one frame came out for the one packet sent after the flush, so neither of the
    // earlier two survived it.
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
}

TEST(DecodePath, RefusedCalls)
{
    FramePtr f = make_frame();
    PacketPtr p = make_packet({1, 0});
    const MXCodec *c = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
    // Allocated but never opened, which both send and receive must reject as an invalid argument.
    CtxPtr closed(mxcodec_alloc_context3(c));
    EXPECT_EQ(mxcodec_send_packet(closed.get(), p.get()), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_receive_frame(closed.get(), f.get()), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_send_packet(nullptr, p.get()), MXERROR(EINVAL));
    mxcodec_flush_buffers(closed.get()); // nothing to flush, no crash

    CtxPtr ctx = open_audio("pcm_s16le", 1);
    MXPacket bad;
    mx_init_packet(&bad);
    uint8_t byte = 0;
    bad.data = &byte;
    // Zero size with a data pointer that is not null is an error, not an end marker; only null
    // data together with zero size starts draining.
    bad.size = 0;
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), &bad), MXERROR(EINVAL));
}

TEST(DecodePath, DecoderErrorConsumesThePacket)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_audio("pcm_s16le", 2);
    FramePtr f = make_frame();
    // Stereo 16-bit needs 2 * 2 = 4 bytes for one sample of each channel, so 3 bytes do not make
    // even one.
    PacketPtr bad = make_packet({1, 2, 3}, 0);
    // No frame is waiting, so the packet is decoded inside send and the error appears here. The
    // packet is used up: receive then asks for input and a good packet decodes normally.
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), bad.get()), MXERROR_INVALIDDATA);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
    PacketPtr good = make_packet({1, 0, 2, 0}, 1);
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), good.get()), 0);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);

    // An error from a step that receive runs comes out of receive.
    CtxPtr t = open_tst(&g_tst);
    PacketPtr ok = make_packet({1}, 0), boom = make_packet({0xEE}, 1), after = make_packet({3}, 2);
    EXPECT_EQ(mxcodec_send_packet(t.get(), ok.get()), 0);
    EXPECT_EQ(mxcodec_send_packet(t.get(), boom.get()), 0); // queued behind the waiting frame
    EXPECT_EQ(mxcodec_receive_frame(t.get(), f.get()), 0);
    // The second packet is decoded only now, after its predecessor's frame has left, so this call
    // reports its failure. The decoder stays usable afterwards.
    EXPECT_EQ(mxcodec_receive_frame(t.get(), f.get()), MXERROR_INVALIDDATA);
    EXPECT_EQ(mxcodec_send_packet(t.get(), after.get()), 0);
    EXPECT_EQ(mxcodec_receive_frame(t.get(), f.get()), 0);
    EXPECT_EQ(f->data[0][0], 3);
}

// ---- timestamps and side data ------------------------------------------------

TEST(DecodePath, PacketPropertiesReachTheFrame)
{
    CtxPtr ctx = open_audio("pcm_s16le", 1);
    // A context value, unlike the packet fields below; it has to be set before the send because
    // the packet is decoded within that call.
    ctx->reordered_opaque = 1234;
    FramePtr f = make_frame();
    PacketPtr p = make_packet({1, 0, 2, 0}, 90);
    p->dts = 80;
    p->pos = 4000;
    p->duration = 2;
    const uint8_t gain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t *sd = mx_packet_new_side_data(p.get(), MX_PKT_DATA_REPLAYGAIN, sizeof(gain));
    ASSERT_TRUE(sd);
    memcpy(sd, gain, sizeof(gain));
    MXDictionary *meta = nullptr;
    mx_dict_set(&meta, "title", "tone", 0);
    int meta_size = 0;
    // Packing makes a flat copy of the dictionary, so the dictionary can be freed before the copy
    // is attached. The packet takes over the packed buffer, which is why it is not freed here.
    uint8_t *packed = mx_packet_pack_dictionary(meta, &meta_size);
    mx_dict_free(&meta);
    ASSERT_EQ(mx_packet_add_side_data(p.get(), MX_PKT_DATA_STRINGS_METADATA, packed, meta_size), 0);

    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->pts, 90);
    EXPECT_EQ(f->pkt_pts, 90);
    EXPECT_EQ(f->pkt_dts, 80);
    EXPECT_EQ(f->best_effort_timestamp, 90);
    EXPECT_EQ(f->pkt_pos, 4000);
    EXPECT_EQ(f->pkt_duration, 2);
    // The size is in bytes: two samples of two bytes.
    EXPECT_EQ(f->pkt_size, 4);
    EXPECT_EQ(f->reordered_opaque, 1234);
    const MXFrameSideData *fsd = mx_frame_get_side_data(f.get(), MX_FRAME_DATA_REPLAYGAIN);
    ASSERT_TRUE(fsd);
    ASSERT_EQ(fsd->size, (int)sizeof(gain));
    EXPECT_EQ(memcmp(fsd->data, gain, sizeof(gain)), 0);
    // The packed strings arrive as entries of the frame's metadata dictionary, while the gain
    // bytes above arrive as frame side data.
    const MXDictionaryEntry *e = mx_dict_get(f->metadata, "title", nullptr, 0);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->value, "tone");
    EXPECT_EQ(f->private_ref, nullptr); // framework bookkeeping does not leak out
}

TEST(DecodePath, BestEffortTimestamps)
{
    // Packets whose pts go backwards but whose dts rise: the guess takes dts.
    CtxPtr ctx = open_audio("pcm_u8", 1);
    FramePtr f = make_frame();
    const int64_t pts[] = {100, 50, 40, 30};
    const int64_t dts[] = {10, 20, 30, 40};
    std::vector<int64_t> got;
    for (int i = 0; i < 4; i++) {
        PacketPtr p = make_packet({1}, pts[i]);
        p->dts = dts[i];
        ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
        ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
        got.push_back(f->best_effort_timestamp);
    }
    // The first packet gives its pts of 100, as nothing has gone backwards yet. From the second
    // on, each pts is below the one before (50 after 100), so the rising dts values 20, 30 and 40
    // are expected.
    EXPECT_EQ(got, (std::vector<int64_t>{100, 20, 30, 40}));

    // Without dts the packet pts is taken, however faulty the pts have been.
    PacketPtr p = make_packet({1}, 5);
    p->dts = MX_NOPTS_VALUE;
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->best_effort_timestamp, 5);
    EXPECT_EQ(f->pkt_dts, MX_NOPTS_VALUE);
}

TEST(DecodePath, SideDataOnlyPacketIsAccepted)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_audio("pcm_s16le", 1);
    FramePtr f = make_frame();
    // Null data and zero size would be an end marker, but the attached side data makes the packet
    // a normal one that yields no frame.
    PacketPtr only(mx_packet_alloc());
    ASSERT_TRUE(mx_packet_new_side_data(only.get(), MX_PKT_DATA_REPLAYGAIN, 16));
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), only.get()), 0);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
    // It is not the end of the stream: decoding goes on.
    PacketPtr p = make_packet({1, 0}, 3);
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->pts, 3);
}

TEST(DecodePath, ParameterChangesAreRefusedUnlessExplode)
{
    mxtest::LogCapture log;
    FramePtr f = make_frame();
    auto change_packet = [] {
        PacketPtr p = make_packet({1, 0}, 0);
        uint8_t *sd = mx_packet_new_side_data(p.get(), MX_PKT_DATA_PARAM_CHANGE, 8);
        sd[0] = 4; // sample rate
        // The value is stored low byte first: 0x44 then 0xAC reads as 0xAC44.
        sd[4] = 0x44;
        sd[5] = 0xAC; // 44100
        return p;
    };
    CtxPtr ctx = open_audio("pcm_s16le", 1);
    PacketPtr p = change_packet();
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    // The requested change is ignored and the packet still decodes: the rate stays at 8000, with
    // only log messages to show for it.
    EXPECT_EQ(ctx->sample_rate, 8000);
    EXPECT_TRUE(log.contains("This decoder does not support parameter changes, but PARAM_CHANGE "
                             "side data was sent to it."));
    EXPECT_TRUE(log.contains("Error applying parameter changes."));

    CtxPtr strict = open_audio("pcm_s16le", 1);
    // With this flag the same side data makes send fail before the packet is decoded, so no frame
    // is left to receive.
    strict->err_recognition = MX_EF_EXPLODE;
    PacketPtr q = change_packet();
    EXPECT_EQ(mxcodec_send_packet(strict.get(), q.get()), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_receive_frame(strict.get(), f.get()), MXERROR(EAGAIN));
}

TEST(DecodePath, SkipSamplesFromSideData)
{
    // 2112 samples to skip over 1024-sample frames: two frames go, the third loses 64.
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "skip_manual" : "cut");
        CtxPtr ctx = open_audio("pcm_s16le", 1, 48000);
        // One tick is one sample, so timestamps, durations and skip counts can be compared
        // directly.
        ctx->pkt_timebase = mx_make_q(1, 48000);
        if (manual)
            ctx->flags2 |= MX_CODEC_FLAG2_SKIP_MANUAL;
        FramePtr f = make_frame();
        std::vector<MXFrame *> frames;
        for (int i = 0; i < 4; i++) {
            std::vector<uint8_t> bytes(2048);
            // Only the low byte of each sample is set, to 16 times the packet number plus the
            // position modulo 16. The first byte of a cut frame then tells where it starts: packet
            // 2 at sample 64 gives 32 + 0.
            for (int s = 0; s < 1024; s++)
                bytes[2 * s] = (uint8_t)(i * 16 + s % 16);
            PacketPtr p = make_packet(bytes, i * 1024);
            p->duration = 1024;
            if (i == 0) {
                uint8_t *sd = mx_packet_new_side_data(p.get(), MX_PKT_DATA_SKIP_SAMPLES, 10);
                // The count is stored low byte first: 2112 is 0x0840, so the bytes are 0x40 and
                // 0x08.
                sd[0] = 2112 & 0xFF;
                sd[1] = 2112 >> 8;
            }
            ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
            // A frame skipped whole gives no output for its packet, so the loop may run zero
            // times. The clones keep their own references, as f is reused.
            while (mxcodec_receive_frame(ctx.get(), f.get()) == 0)
                frames.push_back(mx_frame_clone(f.get()));
        }
        if (!manual) {
            ASSERT_EQ(frames.size(), 2u);
            // The first two frames use up 2048 of the 2112 samples, which leaves 64 to cut.
            // Timestamp, duration and data must all move by the same 64 samples.
            EXPECT_EQ(frames[0]->nb_samples, 1024 - 64);
            EXPECT_EQ(frames[0]->pts, 2048 + 64);
            EXPECT_EQ(frames[0]->pkt_duration, 1024 - 64);
            EXPECT_EQ(frames[0]->data[0][0], 2 * 16 + 64 % 16); // the samples moved down
            EXPECT_EQ(frames[1]->nb_samples, 1024);
            EXPECT_EQ(frames[1]->pts, 3072);
        } else {
            // In manual mode nothing is cut: all four frames arrive whole and the count is passed
            // on for the caller to apply.
            ASSERT_EQ(frames.size(), 4u);
            const MXFrameSideData *sd = mx_frame_get_side_data(frames[0], MX_FRAME_DATA_SKIP_SAMPLES);
            ASSERT_TRUE(sd);
            ASSERT_EQ(sd->size, 10);
            EXPECT_EQ(sd->data[0] | sd->data[1] << 8, 2112);
            EXPECT_EQ(frames[0]->nb_samples, 1024);
            // The skip count is handed out once, not again with later frames.
            const MXFrameSideData *later = mx_frame_get_side_data(frames[1], MX_FRAME_DATA_SKIP_SAMPLES);
            ASSERT_TRUE(later);
            EXPECT_EQ(later->data[0] | later->data[1] << 8, 0);
        }
        // The vector holds plain pointers, so the clones must be freed by hand in each round.
        for (MXFrame *fr : frames)
            mx_frame_free(&fr);
    }
}

TEST(DecodePath, DiscardAtTheEndAndDiscardFlag)
{
    CtxPtr ctx = open_audio("pcm_s16le", 1, 48000);
    ctx->pkt_timebase = mx_make_q(1, 48000);
    FramePtr f = make_frame();
    PacketPtr p = make_packet(std::vector<uint8_t>(200), 0);
    uint8_t *sd = mx_packet_new_side_data(p.get(), MX_PKT_DATA_SKIP_SAMPLES, 10);
    sd[4] = 30; // discard the last 30 of 100 samples
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->nb_samples, 70);
    // The packet was given no duration; the expected value follows from the 70 samples that
    // remain, in ticks of 1/48000 second.
    EXPECT_EQ(f->pkt_duration, 70);

    PacketPtr d = make_packet({1, 0}, 5);
    d->flags |= MX_PKT_FLAG_DISCARD;
    // Send accepts the packet, but its frame is withheld, so receive asks for more input.
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), d.get()), 0);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
}

// ---- delay, draining, partial packets -------------------------------------------

TEST(DecodePath, DelayedFramesComeOutWhileDraining)
{
    CtxPtr ctx = open_tst(&g_tst_delay, "delay=2");
    ASSERT_TRUE(ctx);
    // Shows that the option string got through opening into the private struct.
    EXPECT_EQ(priv(ctx)->delay, 2);
    FramePtr f = make_frame();
    std::vector<int64_t> pts;
    for (int i = 0; i < 4; i++) {
        PacketPtr p = make_packet({(uint8_t)i}, 100 + i);
        ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
        while (mxcodec_receive_frame(ctx.get(), f.get()) == 0)
            pts.push_back(f->pts);
    }
    // Packets 0 and 1 fill the delay, packet 2 releases timestamp 100 and packet 3 releases 101.
    // The last two frames stay inside the decoder until draining.
    EXPECT_EQ(pts, (std::vector<int64_t>{100, 101}));
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), nullptr), 0);
    int r;
    while ((r = mxcodec_receive_frame(ctx.get(), f.get())) == 0)
        pts.push_back(f->pts);
    EXPECT_EQ(r, MXERROR_EOF);
    EXPECT_EQ(pts, (std::vector<int64_t>{100, 101, 102, 103}));
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR_EOF);

    // Flush calls the decoder's flush and restarts after the end of the stream.
    mxcodec_flush_buffers(ctx.get());
    EXPECT_EQ(priv(ctx)->flushes, 1);
    PacketPtr p = make_packet({9}, 7);
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
}

TEST(DecodePath, FailingDrainEndsWithBug)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_tst(&g_tst_delay, "fail_drain=1");
    ASSERT_TRUE(ctx);
    FramePtr f = make_frame();
    // The first draining step runs inside send, so its error comes from there.
    int errors = 0, r;
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), nullptr), MXERROR_INVALIDDATA);
    errors++;
    // The bound of 1000 ends the loop even if the framework never gives up on a failing drain.
    while ((r = mxcodec_receive_frame(ctx.get(), f.get())) == MXERROR_INVALIDDATA && errors < 1000)
        errors++;
    // One error from send and 20 from receive; the next call reports the bug code instead, and the
    // one after that end of file.
    EXPECT_EQ(errors, 21);
    EXPECT_EQ(r, MXERROR_BUG);
    EXPECT_TRUE(log.contains("Too many errors when draining, this is a bug. Stop draining and force EOF."));
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR_EOF);
}

TEST(DecodePath, PartialPacketsGiveSeveralFrames)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_tst(&g_tst, "split=2");
    ASSERT_TRUE(ctx);
    FramePtr f = make_frame();
    PacketPtr p = make_packet({1, 2, 3, 4, 5}, 50);
    // One send is enough: the context keeps the unused rest of the packet and decodes it on later
    // receive calls. The frames hold bytes 1-2, 3-4 and 5.
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    std::vector<std::pair<int, int64_t>> got;
    while (mxcodec_receive_frame(ctx.get(), f.get()) == 0)
        got.push_back({f->data[0][0], f->pts});
    // Only the first frame of a packet carries the packet's timestamp.
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{1, 50}, {3, MX_NOPTS_VALUE}, {5, MX_NOPTS_VALUE}}));
    int warnings = 0;
    // Each matching line adds one, so the total shows that the warning is logged once and not
    // again for later frames.
    for (const auto &l : log.lines())
        warnings += l.find("Multiple frames in a packet.") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST(DecodePath, OlderInterfaceWithPartialPackets)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_tst(&g_tst, "split=2");
    ASSERT_TRUE(ctx);
    FramePtr f = make_frame();
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    int got = 0;
    size_t off = 0;
    std::vector<int> firsts;
    while (off < bytes.size()) {
        // With this interface the caller resubmits the rest itself. The packets start at offsets
        // 0, 2 and 4, and the calls use 2, 2 and 1 bytes.
        PacketPtr p = make_packet(std::vector<uint8_t>(bytes.begin() + off, bytes.end()));
        const int used = mxcodec_decode_audio4(ctx.get(), f.get(), &got, p.get());
        ASSERT_GT(used, 0);
        ASSERT_EQ(got, 1);
        // refcounted_frames 0: plain pointers, kept alive by the context.
        EXPECT_EQ(f->buf[0], nullptr);
        // Read before the next decode call, because the frame's memory belongs to the context and
        // may be reused by it.
        firsts.push_back(f->data[0][0]);
        off += (size_t)used;
    }
    EXPECT_EQ(firsts, (std::vector<int>{1, 3, 5}));

    // Resending a partial packet with another size is refused.
    PacketPtr p = make_packet({7, 8, 9});
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, p.get()), 2);
    // One of the three bytes is still owed from the call above, so the next packet has to hold 1
    // byte; 4 do not match.
    PacketPtr wrong = make_packet({1, 2, 3, 4});
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, wrong.get()), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Got unexpected packet size after a partial decode"));
}

TEST(DecodePath, OlderInterfaceDrainsADelayDecoder)
{
    CtxPtr ctx = open_tst(&g_tst_delay, "delay=1");
    // Makes the caller own a reference to each frame, hence the check for a buffer and the
    // explicit unref below.
    ctx->refcounted_frames = 1;
    FramePtr f = make_frame();
    int got = 0;
    PacketPtr a = make_packet({1}, 0), b = make_packet({2}, 1);
    // The byte counts as used although the frame is held back, so progress and output must be
    // checked separately.
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, a.get()), 1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, b.get()), 1);
    EXPECT_EQ(got, 1);
    EXPECT_NE(f->buf[0], nullptr);
    EXPECT_EQ(f->data[0][0], 1);
    MXPacket empty;
    mx_init_packet(&empty);
    empty.data = nullptr;
    empty.size = 0;
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, &empty), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(f->data[0][0], 2);
    mx_frame_unref(f.get());
    // A draining call that returns 0 without a frame is how this interface signals the end.
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, &empty), 0);
    EXPECT_EQ(got, 0);
}

TEST(DecodePath, CodecFilterChain)
{
    mxtest::LogCapture log;
    // Declared before its context and therefore destroyed after it, as the context still needs the
    // codec when it is closed.
    MXCodec chained = make_tst("tst_chained", 0);
    chained.bsfs = "null,null";
    CtxPtr ctx = open_tst(&chained);
    ASSERT_TRUE(ctx);
    FramePtr f = make_frame();
    PacketPtr p = make_packet({4, 5}, 3);
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->nb_samples, 2);
    EXPECT_EQ(f->pts, 3);
    // The end marker has to pass through both filters before the decoder can finish.
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), nullptr), 0);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR_EOF);

    MXCodec broken = make_tst("tst_broken", 0);
    broken.bsfs = "null,nonesuch";
    CtxPtr b = open_tst(&broken);
    // Opening succeeds with the unknown filter name; the error appears on the first send.
    ASSERT_TRUE(b);
    EXPECT_EQ(mxcodec_send_packet(b.get(), p.get()), MXERROR_BUG);
    EXPECT_TRUE(log.contains("A non-existing bitstream filter nonesuch requested by a decoder. This "
                             "is a bug, please report it."));
}

// ---- frame memory -----------------------------------------------------------------

TEST(DecodePath, AudioFramesComeFromAPool)
{
    CtxPtr ctx = open_audio("pcm_s32le", 3);
    FramePtr f = make_frame();
    // Three channels of 4 bytes make 12 bytes per sample, so this is 100 samples of silence.
    PacketPtr p = make_packet(std::vector<uint8_t>(12 * 100), 0);
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_GE(f->linesize[0], 12 * 100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data[0]) % 16, 0u);
    // Kept only to compare addresses; the memory is not read through it after the unref.
    const uint8_t *first = f->data[0];
    mx_frame_unref(f.get());
    // The released buffer is recycled for the next frame of the same geometry.
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->data[0], first);
}

// A test-only video decoder: each packet is one yuv420p picture of the
// context size filled with the packet's first byte; "W,H" packets of two
// bytes 0xCC w/16 h/16 change the size first.
int vid_init(MXCodecContext *ctx)
{
    ctx->pix_fmt = MX_PIX_FMT_YUV420P;
    return 0;
}

int vid_decode(MXCodecContext *ctx, void *data, int *got, MXPacket *pkt)
{
    auto *f = static_cast<MXFrame *>(data);
    if (pkt->size == 3 && pkt->data[0] == 0xCC) {
        // The new size must be in place before the buffer request below, so that the frame is
        // allocated with it.
        int ret = qx_set_dimensions(ctx, pkt->data[1] * 16, pkt->data[2] * 16);
        if (ret < 0)
            return ret;
    }
    int ret = qx_get_buffer(ctx, f, MX_GET_BUFFER_FLAG_REF);
    if (ret < 0)
        return ret;
    for (int p = 0; p < 3; p++) {
        // Chroma planes are half size, rounded up: a 33x17 picture has 17x9 chroma, so the last
        // odd row and column are covered.
        const int h = p ? (ctx->height + 1) / 2 : ctx->height;
        const int w = p ? (ctx->width + 1) / 2 : ctx->width;
        // Fills each row only up to the visible width and steps by linesize, leaving the padding
        // as allocated. VideoPoolsAndSizeChanges relies on this when it expects zero there.
        for (int y = 0; y < h; y++)
            memset(f->data[p] + (ptrdiff_t)y * f->linesize[p], pkt->data[pkt->size - 1], (size_t)w);
    }
    if (pkt->size == 2) { // crop request: right, bottom in the second byte
        f->crop_right = pkt->data[0];
        f->crop_bottom = pkt->data[0];
    }
    *got = 1;
    return pkt->size;
}

MXCodec make_vid()
{
    MXCodec c{};
    c.name = "tst_video";
    c.type = MXMEDIA_TYPE_VIDEO;
    c.id = MX_CODEC_ID_RAWVIDEO;
    c.capabilities = MX_CODEC_CAP_DR1;
    // Declares that vid_decode fills in the crop fields of its frames; the Cropping test depends
    // on it.
    c.caps_internal = MX_CODEC_CAP_INTERNAL_EXPORTS_CROPPING;
    c.init = vid_init;
    c.decode = vid_decode;
    return c;
}

MXCodec g_vid = make_vid();

// The size is set before opening, since vid_decode takes its plane sizes from the context. Returns
// null when opening fails.
CtxPtr open_vid(int w, int h)
{
    CtxPtr ctx(mxcodec_alloc_context3(&g_vid));
    ctx->width = w;
    ctx->height = h;
    if (mxcodec_open2(ctx.get(), &g_vid, nullptr) < 0)
        return nullptr;
    return ctx;
}

TEST(DecodePath, VideoPoolsAndSizeChanges)
{
    // Odd in both directions, so that the rounding of the chroma planes is tested too.
    CtxPtr ctx = open_vid(33, 17);
    ASSERT_TRUE(ctx);
    FramePtr a = make_frame(), b = make_frame();
    PacketPtr p = make_packet({0x11}, 0);
    p->pos = 77;
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), p.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), a.get()), 0);
    EXPECT_EQ(a->width, 33);
    EXPECT_EQ(a->height, 17);
    EXPECT_EQ(a->format, MX_PIX_FMT_YUV420P);
    EXPECT_EQ(a->pkt_pos, 77);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a->linesize[i] % 16, 0) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data[i]) % 16, 0u) << i;
        // Slack for vector loads past the last row.
        const int rows = i ? 9 : 17;
        EXPECT_GE(a->buf[i]->size, a->linesize[i] * rows + 31) << i;
    }
    EXPECT_EQ(a->data[3], nullptr);
    // Pools are zero-filled when first allocated: the padding beyond the width is zero.
    EXPECT_EQ(a->data[0][33], 0);

    // The last byte does double duty: 3 * 16 gives the height and 3 is also the fill value.
    PacketPtr resize = make_packet({0xCC, 4, 3}, 1); // 64x48, filled with 3
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), resize.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), b.get()), 0);
    EXPECT_EQ(b->width, 64);
    EXPECT_EQ(b->height, 48);
    EXPECT_EQ(b->data[0][0], 3);
    // The frame of the old size is still whole.
    EXPECT_EQ(a->data[0][0], 0x11);
    // Row 8, column 16 is the last pixel of the old 17x9 chroma plane, so the check reaches the
    // far end of the old buffer.
    EXPECT_EQ(a->data[2][(ptrdiff_t)8 * a->linesize[2] + 16], 0x11);
}

TEST(DecodePath, Cropping)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_vid(32, 32);
    FramePtr f = make_frame();
    // Two bytes make this a crop request: 8 off the right and the bottom, with 0x22 as the fill,
    // so 32x32 becomes 24x24.
    PacketPtr crop = make_packet({8, 0x22}, 0);
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), crop.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->width, 24);
    EXPECT_EQ(f->height, 24);

    // A crop of 40 exceeds the 32 available. The frame is still delivered, at full size and with
    // its crop fields cleared.
    PacketPtr bad = make_packet({40, 0x22}, 1);
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), bad.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->width, 32);
    EXPECT_EQ(f->crop_right, 0u);
    EXPECT_TRUE(log.contains("Invalid cropping information set by a decoder: 0/40/0/40 (frame size "
                             "32x32). This is a bug, please report it"));

    // With cropping left to the caller, the frame keeps its full size and the crop values stay in
    // it.
    ctx->apply_cropping = 0;
    ASSERT_EQ(mxcodec_send_packet(ctx.get(), crop.get()), 0);
    ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->width, 32);
    EXPECT_EQ(f->crop_right, 8u);
}

// Ignores the offer and returns a format that is not in it, to provoke the rejection.
MXPixelFormat pick_rgb24(MXCodecContext *, const MXPixelFormat *) { return MX_PIX_FMT_RGB24; }
MXPixelFormat pick_first(MXCodecContext *, const MXPixelFormat *f) { return f[0]; }

TEST(DecodePath, FormatNegotiation)
{
    mxtest::LogCapture log(MX_LOG_DEBUG);
    CtxPtr ctx = open_vid(16, 16);
    const MXPixelFormat offer[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_NV12, MX_PIX_FMT_NONE};
    EXPECT_EQ(qx_get_format(ctx.get(), offer), MX_PIX_FMT_NV12); // the default takes the last
    EXPECT_EQ(ctx->sw_pix_fmt, MX_PIX_FMT_NV12);
    ctx->get_format = pick_first;
    EXPECT_EQ(qx_get_format(ctx.get(), offer), MX_PIX_FMT_YUV420P);
    EXPECT_TRUE(log.contains("Format yuv420p chosen by get_format()."));
    ctx->get_format = pick_rgb24;
    EXPECT_EQ(qx_get_format(ctx.get(), offer), MX_PIX_FMT_NONE);
    EXPECT_TRUE(log.contains("Invalid return from get_format(): rgb24 not in possible list."));
}

TEST(DecodePath, GetBufferRefusesBadParameters)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_vid(16, 16);
    FramePtr f = make_frame();
    // Cleared after opening, because vid_init sets the format while the context is opened.
    ctx->pix_fmt = MX_PIX_FMT_NONE;
    EXPECT_EQ(qx_get_buffer(ctx.get(), f.get(), 0), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("video_get_buffer: image parameters invalid"));
    EXPECT_TRUE(log.contains("get_buffer() failed"));
    // A failed request must not leave the frame with a size but no buffer.
    EXPECT_EQ(f->width, 0);
}

TEST(DecodePath, RegetBufferKeepsTheContent)
{
    CtxPtr ctx = open_vid(16, 16);
    FramePtr f = make_frame();
    // The frame is still empty, so this first call simply allocates a buffer for it.
    ASSERT_EQ(qx_reget_buffer(ctx.get(), f.get()), 0);
    f->data[0][5] = 42;
    FramePtr shared(mx_frame_clone(f.get())); // now not writable
    // With a second reference in place the frame must move to a new buffer and take its pixels
    // along, so that later writes do not show through in the other frame.
    ASSERT_EQ(qx_reget_buffer(ctx.get(), f.get()), 0);
    EXPECT_NE(f->data[0], shared->data[0]);
    EXPECT_EQ(f->data[0][5], 42);
    EXPECT_EQ(mx_frame_is_writable(f.get()), 1);
}

// ---- allocation failures ---------------------------------------------------------

TEST(DecodePath, AllocationFailuresAreReportedNotFatal)
{
    // Every allocation of open, a decode round and close failing in turn:
    // an error code, never a crash or a leak (checked by the sanitizer build).
    mxtest::LogCapture quiet;
    // The body runs again for each allocation to be failed, so it builds and frees everything
    // itself with plain pointers and uses no assertions. The result is the number of allocations
    // covered.
    const int allocations = mxtest::for_each_alloc_failure([] {
        const MXCodec *c = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
        MXCodecContext *ctx = mxcodec_alloc_context3(c);
        if (!ctx)
            return;
        ctx->channels = 2;
        ctx->sample_rate = 8000;
        MXFrame *f = mx_frame_alloc();
        MXPacket *p = mx_packet_alloc();
        // The order matters: opening is tried only when both frame and packet exist, and the
        // payload only after a successful open. Any failure skips to the frees below, which may
        // then get null pointers.
        if (f && p && mxcodec_open2(ctx, c, nullptr) == 0 && mx_new_packet(p, 8) == 0) {
            memset(p->data, 1, 8);
            // The result is not checked: when this allocation fails, the packet simply goes on
            // without side data.
            mx_packet_new_side_data(p, MX_PKT_DATA_REPLAYGAIN, 16);
            if (mxcodec_send_packet(ctx, p) >= 0)
                mxcodec_receive_frame(ctx, f);
            // Draining is attempted even after a failed send, so the paths that follow an error
            // are run as well.
            mxcodec_send_packet(ctx, nullptr);
            mxcodec_receive_frame(ctx, f);
        }
        mx_packet_free(&p);
        mx_frame_free(&f);
        mxcodec_free_context(&ctx);
    });
    // A lower bound, not an exact count: it catches a round that stops early and would otherwise
    // pass with little tested.
    EXPECT_GT(allocations, 20); // the whole round was covered
}

}  // namespace
