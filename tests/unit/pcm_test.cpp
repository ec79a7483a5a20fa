// PCM decoders against sox: sox made every input from the same source
// samples (tests/fixtures/pcm, scripts/make-pcm-fixtures.sh), and decoding
// must give the source samples back exactly (A-law and mu-law: sox's own
// decoding of them).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "codec_test_support.h"
#include "libmxcodec/mxcodec.h"
#include "libmxutil/samplefmt.h"
#include "support/test_support.h"

using namespace codectest;

namespace {

// Decodes raw PCM with each listed decoder and compares the output byte for byte with reference
// files, then checks single sample values and error handling. The main path reads an input file
// named after the decoder, cuts it into packets, drains the decoder after each one, flushes it and
// joins the frames into one buffer. Expected files are little-endian and are brought to host order
// before the comparison. The remaining tests build tiny packets by hand to fix sign conventions,
// packet size rules and refusals on open and send.
constexpr int kChannels = 2;

struct PcmCase {
    const char *decoder;
    const char *expect; // little-endian file of the output samples
    // Expected output format; its sample width also sets how many bytes to_native reverses at a
    // time.
    MXSampleFormat fmt;
    int raw_bits; // bits_per_raw_sample the decoder reports (0: not set)
};

// Decoders that differ just in byte order or in sign share one expected file, because decoding
// removes that difference: signed 8-bit comes out as unsigned, and unsigned wider forms as signed.
// 24-bit input is widened to 32-bit samples, so raw_bits is what still tells that 24 bits are
// meaningful.
const PcmCase kCases[] = {
    {"pcm_alaw", "expect_alaw.raw", MX_SAMPLE_FMT_S16, 0},
    {"pcm_f32be", "expect_f32.raw", MX_SAMPLE_FMT_FLT, 0},
    {"pcm_f32le", "expect_f32.raw", MX_SAMPLE_FMT_FLT, 0},
    {"pcm_f64be", "expect_f64.raw", MX_SAMPLE_FMT_DBL, 0},
    {"pcm_f64le", "expect_f64.raw", MX_SAMPLE_FMT_DBL, 0},
    {"pcm_mulaw", "expect_mulaw.raw", MX_SAMPLE_FMT_S16, 0},
    {"pcm_s8", "expect_u8.raw", MX_SAMPLE_FMT_U8, 0},
    {"pcm_s16be", "expect_s16.raw", MX_SAMPLE_FMT_S16, 0},
    {"pcm_s16le", "expect_s16.raw", MX_SAMPLE_FMT_S16, 0},
    {"pcm_s24be", "expect_s24.raw", MX_SAMPLE_FMT_S32, 24},
    {"pcm_s24le", "expect_s24.raw", MX_SAMPLE_FMT_S32, 24},
    {"pcm_s32be", "expect_s32.raw", MX_SAMPLE_FMT_S32, 32},
    {"pcm_s32le", "expect_s32.raw", MX_SAMPLE_FMT_S32, 32},
    {"pcm_u8", "expect_u8.raw", MX_SAMPLE_FMT_U8, 0},
    {"pcm_u16be", "expect_s16.raw", MX_SAMPLE_FMT_S16, 0},
    {"pcm_u16le", "expect_s16.raw", MX_SAMPLE_FMT_S16, 0},
    {"pcm_u24be", "expect_s24.raw", MX_SAMPLE_FMT_S32, 24},
    {"pcm_u24le", "expect_s24.raw", MX_SAMPLE_FMT_S32, 24},
    {"pcm_u32be", "expect_s32.raw", MX_SAMPLE_FMT_S32, 32},
    {"pcm_u32le", "expect_s32.raw", MX_SAMPLE_FMT_S32, 32},
};

// The expectation in host byte order.
std::vector<uint8_t> to_native(std::vector<uint8_t> v, int bytes)
{
    // On a little-endian host the data is already right. Otherwise each sample is reversed in
    // place: with 4 bytes, 0 swaps with 3 and 1 with 2, while single-byte samples stay as they
    // are.
    if (std::endian::native == std::endian::big)
        for (size_t i = 0; i + bytes <= v.size(); i += bytes)
            for (int a = 0, b = bytes - 1; a < b; a++, b--)
                std::swap(v[i + a], v[i + b]);
    return v;
}

// Decodes in packets of chunk sample frames and concatenates the frames.
std::vector<uint8_t> decode_all(MXCodecContext *ctx, const std::vector<uint8_t> &in, int chunk)
{
    std::vector<uint8_t> out;
    // Size of one coded sample frame, taken from the codec and not from the output format, because
    // the two can differ: stereo 24-bit input uses 3 * 2 = 6 bytes per frame but decodes to 8.
    const int block = mx_get_bits_per_sample(ctx->codec_id) / 8 * ctx->channels;
    FramePtr frame = make_frame();
    int64_t pts = 0;
    // Collects frames until the decoder returns something other than 0 and hands that code back,
    // so the caller can tell "needs more input" from "finished".
    auto take = [&] {
        int r;
        while ((r = mxcodec_receive_frame(ctx, frame.get())) == 0) {
            EXPECT_EQ(frame->format, ctx->sample_fmt);
            EXPECT_EQ(frame->channels, kChannels);
            EXPECT_EQ(frame->sample_rate, 8000);
            // The samples are interleaved in data[0] and nb_samples counts per channel, so the
            // byte count needs the channel factor: 37 stereo 32-bit frames are 37 * 2 * 4 = 296
            // bytes.
            const size_t n = (size_t)frame->nb_samples * kChannels *
                             mx_get_bytes_per_sample((MXSampleFormat)frame->format);
            out.insert(out.end(), frame->data[0], frame->data[0] + n);
        }
        return r;
    };
    for (size_t off = 0; off < in.size(); off += (size_t)chunk * block) {
        const size_t n = std::min(in.size() - off, (size_t)chunk * block);
        PacketPtr pkt = make_packet(std::vector<uint8_t>(in.begin() + off, in.begin() + off + n), pts);
        // Timestamps count sample frames. The advance comes after the packet is made, so the first
        // packet carries 0 and the second 37 when chunk is 37.
        pts += (int64_t)(n / block);
        EXPECT_EQ(mxcodec_send_packet(ctx, pkt.get()), 0);
        EXPECT_EQ(take(), MXERROR(EAGAIN));
    }
    // A null packet starts the flush, after which draining must end with end-of-file and no longer
    // with EAGAIN.
    EXPECT_EQ(mxcodec_send_packet(ctx, nullptr), 0);
    EXPECT_EQ(take(), MXERROR_EOF);
    return out;
}

TEST(Pcm, EveryDecoderGivesBackTheSoxSamples)
{
    for (const PcmCase &c : kCases) {
        SCOPED_TRACE(c.decoder);
        const std::vector<uint8_t> in = read_file(mxtest::fixture(std::string("pcm/") + c.decoder + ".raw"));
        const std::vector<uint8_t> expect =
            to_native(read_file(mxtest::fixture(std::string("pcm/") + c.expect)), mx_get_bytes_per_sample(c.fmt));
        // Two empty files would compare equal without a single packet being decoded, so empty
        // fixtures have to fail here.
        ASSERT_FALSE(in.empty());
        ASSERT_FALSE(expect.empty());

        CtxPtr ctx = open_audio(c.decoder, kChannels);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->sample_fmt, c.fmt);
        EXPECT_EQ(ctx->bits_per_raw_sample, c.raw_bits);
        // 37 sample frames per packet: the last packet is a short one.
        const std::vector<uint8_t> out = decode_all(ctx.get(), in, 37);
        ASSERT_EQ(out.size(), expect.size());
        // Comparing to a single bool keeps a mismatch from printing both whole buffers.
        EXPECT_TRUE(out == expect) << "decoded samples differ from sox's";
    }
}

TEST(Pcm, SingleSamples)
{
    struct One {
        const char *decoder;
        std::vector<uint8_t> in;
        // Wide enough for each output format. Signed 8-bit is offset by 128, so 0x80 gives 0 and
        // 0x00 gives 128; unsigned 16-bit 0 becomes -32768. 24-bit values land in the upper three
        // bytes: 01 02 83 in little-endian order is 0x830201, decoded as 0x83020100.
        int64_t value;
    };
    // G.711 codes and the sign/offset conventions of the unsigned and 8-bit forms.
    const One kOnes[] = {
        {"pcm_mulaw", {0xFF}, 0},          {"pcm_mulaw", {0x00}, -32124},
        {"pcm_alaw", {0xD5}, 8},           {"pcm_alaw", {0x55}, -8},
        {"pcm_s8", {0x80}, 0},             {"pcm_s8", {0x00}, 128},
        {"pcm_u24le", {0x00, 0x00, 0x80}, 0}, {"pcm_s24le", {0x01, 0x02, 0x83}, (int32_t)0x83020100},
        {"pcm_s24be", {0x83, 0x02, 0x01}, (int32_t)0x83020100}, {"pcm_u16be", {0x00, 0x00}, -32768},
        {"pcm_u32le", {0xFF, 0xFF, 0xFF, 0xFF}, INT32_MAX},
    };
    for (const One &o : kOnes) {
        SCOPED_TRACE(o.decoder);
        CtxPtr ctx = open_audio(o.decoder, 1);
        ASSERT_TRUE(ctx);
        PacketPtr pkt = make_packet(o.in);
        ASSERT_EQ(mxcodec_send_packet(ctx.get(), pkt.get()), 0);
        FramePtr f = make_frame();
        ASSERT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
        ASSERT_EQ(f->nb_samples, 1);
        int64_t v = 0;
        switch (f->format) {
        case MX_SAMPLE_FMT_U8: v = f->data[0][0]; break;
        // Copying into a typed variable avoids reading the byte buffer through a cast pointer, and
        // assigning it to v keeps the sign.
        case MX_SAMPLE_FMT_S16: { int16_t s; memcpy(&s, f->data[0], 2); v = s; break; }
        case MX_SAMPLE_FMT_S32: { int32_t s; memcpy(&s, f->data[0], 4); v = s; break; }
        default: FAIL() << "unexpected format";
        }
        EXPECT_EQ(v, o.value);
    }
}

TEST(Pcm, PacketSizes)
{
    mxtest::LogCapture log;
    CtxPtr ctx = open_audio("pcm_s16le", 2);
    ASSERT_TRUE(ctx);
    FramePtr f = make_frame();

    // Older interface: the byte count used is whole sample frames only.
    int got = 0;
    PacketPtr four = make_packet({1, 0, 2, 0});
    // The return value is the number of bytes used, and got tells whether a frame came out. One
    // stereo 16-bit frame is 2 * 2 = 4 bytes.
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, four.get()), 4);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(f->nb_samples, 1);

    PacketPtr five = make_packet({1, 0, 2, 0, 9});
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, five.get()), 4);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(f->nb_samples, 1);
    // The caller hands back the unused byte, which is less than a sample frame.
    PacketPtr rest = make_packet({9});
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, rest.get()), MXERROR_INVALIDDATA);
    // got was 1 after the previous call, so this also shows that a failing call resets it.
    EXPECT_EQ(got, 0);

    PacketPtr three = make_packet({1, 2, 3});
    EXPECT_EQ(mxcodec_decode_audio4(ctx.get(), f.get(), &got, three.get()), MXERROR_INVALIDDATA);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(log.contains(
        "Invalid PCM packet, data has size 3 but at least a size of 4 was expected"));
    EXPECT_TRUE(log.contains(
        "Invalid PCM packet, data has size 1 but at least a size of 4 was expected"));

    // The same packets through send/receive.
    PacketPtr again = make_packet({1, 2, 3});
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), again.get()), MXERROR_INVALIDDATA);
    // The refused packet must leave no frame behind, and the good packet after it must still
    // decode without reopening the context.
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), MXERROR(EAGAIN));
    PacketPtr ok = make_packet({1, 0, 2, 0});
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), ok.get()), 0);
    EXPECT_EQ(mxcodec_receive_frame(ctx.get(), f.get()), 0);
    EXPECT_EQ(f->nb_samples, 1);
}

TEST(Pcm, OpenNeedsChannels)
{
    mxtest::LogCapture log;
    const MXCodec *c = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
    CtxPtr ctx(mxcodec_alloc_context3(c));
    // The sample rate is filled in but the channel count is not, so the channel check is what
    // makes the open fail. Afterwards the context must be closed and hold no private data.
    ctx->sample_rate = 8000;
    EXPECT_EQ(mxcodec_open2(ctx.get(), c, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("PCM channels out of bounds"));
    EXPECT_FALSE(mxcodec_is_open(ctx.get()));
    EXPECT_EQ(ctx->priv_data, nullptr);
}

TEST(Pcm, IdMismatchIsRefused)
{
    // A decoder driven with another PCM identifier would misread every sample.
    mxtest::LogCapture log;
    CtxPtr ctx = open_audio("pcm_s16le", 1);
    ASSERT_TRUE(ctx);
    // Changed after a successful open, so the mismatch has to be caught while decoding; here the
    // send call reports it.
    ctx->codec_id = MX_CODEC_ID_PCM_S16BE;
    PacketPtr pkt = make_packet({1, 2});
    EXPECT_EQ(mxcodec_send_packet(ctx.get(), pkt.get()), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("codec ids mismatch"));
}

}  // namespace
