// Bitstream filters: the null filter, filter lists and the older interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "libmxcodec/bsf_internal.h"
#include "libmxcodec/mxcodec.h"
#include "support/test_support.h"

using namespace codectest;

namespace {

// mx_bsf_free() takes the address of the pointer, so it gets that of the local copy b.
struct BsfFree {
    void operator()(MXBSFContext *b) const { mx_bsf_free(&b); }
};
using BsfPtr = std::unique_ptr<MXBSFContext, BsfFree>;

// Text that fails to parse gives an empty pointer; the error code is then available through ret
// alone.
BsfPtr parse(const char *text, int *ret = nullptr)
{
    MXBSFContext *b = nullptr;
    const int r = mx_bsf_list_parse_str(text, &b);
    if (ret)
        *ret = r;
    return BsfPtr(r < 0 ? nullptr : b);
}

// Sends every packet, then the end, and collects what comes out.
std::vector<std::vector<uint8_t>> run(MXBSFContext *bsf, const std::vector<std::vector<uint8_t>> &in)
{
    std::vector<std::vector<uint8_t>> out;
    PacketPtr o(mx_packet_alloc());
    // Takes packets until the filter stops and returns the code that stopped it: EAGAIN when it
    // wants more input, EOF at the end. Each packet is unreferenced after copying so that o can be
    // filled again.
    auto drain = [&] {
        int r;
        while ((r = mx_bsf_receive_packet(bsf, o.get())) == 0) {
            out.emplace_back(o->data, o->data + o->size);
            mx_packet_unref(o.get());
        }
        return r;
    };
    for (const auto &bytes : in) {
        PacketPtr p = make_packet(bytes);
        EXPECT_EQ(mx_bsf_send_packet(bsf, p.get()), 0);
        // Draining after every send is required, because a filter holds one pending packet and
        // refuses the next until it is taken.
        EXPECT_EQ(drain(), MXERROR(EAGAIN));
    }
    EXPECT_EQ(mx_bsf_send_packet(bsf, nullptr), 0);
    EXPECT_EQ(drain(), MXERROR_EOF);
    return out;
}

TEST(Bsf, Registry)
{
    void *it = nullptr;
    const MXBitStreamFilter *f = mx_bsf_iterate(&it);
    // The null filter is the single registered one, so the second step of the iteration already
    // ends it. Its null codec_ids means that it accepts every codec.
    ASSERT_TRUE(f);
    EXPECT_STREQ(f->name, "null");
    EXPECT_EQ(f->codec_ids, nullptr);
    EXPECT_EQ(mx_bsf_iterate(&it), nullptr);
    EXPECT_EQ(mx_bsf_get_by_name("null"), f);
    EXPECT_EQ(mx_bsf_get_by_name("h264_mp4toannexb"), nullptr);
    EXPECT_EQ(mx_bsf_get_by_name(nullptr), nullptr);
    // The older walk has no iterator state; it finds its place from the filter it is given.
    EXPECT_EQ(mx_bitstream_filter_next(nullptr), f);
    EXPECT_EQ(mx_bitstream_filter_next(f), nullptr);
    EXPECT_STREQ(mx_bsf_get_class()->class_name, "MXBSFContext");
}

TEST(Bsf, NullPassesPacketsByReference)
{
    mxtest::LogCapture log;
    BsfPtr bsf = parse(nullptr);
    ASSERT_TRUE(bsf);
    EXPECT_STREQ(bsf->filter->name, "null");
    // The input parameters and time base must be set before init, which carries them over to the
    // output side.
    bsf->par_in->codec_id = MX_CODEC_ID_AAC;
    bsf->time_base_in = mx_make_q(1, 44100);
    ASSERT_EQ(mx_bsf_init(bsf.get()), 0);
    EXPECT_EQ(bsf->par_out->codec_id, MX_CODEC_ID_AAC);
    EXPECT_EQ(bsf->time_base_out.den, 44100);

    PacketPtr in = make_packet({1, 2, 3}, 42);
    ASSERT_NE(mx_packet_new_side_data(in.get(), MX_PKT_DATA_NEW_EXTRADATA, 4), nullptr);
    // Kept because sending empties the packet; the comparison after receiving proves that the same
    // memory came out.
    const uint8_t *payload = in->data;
    PacketPtr other = make_packet({9});
    ASSERT_EQ(mx_bsf_send_packet(bsf.get(), in.get()), 0);
    EXPECT_EQ(in->data, nullptr); // the reference moved in
    // A refused packet stays with the caller, so "other" can be sent again further down.
    EXPECT_EQ(mx_bsf_send_packet(bsf.get(), other.get()), MXERROR(EAGAIN));
    // The end of the stream has to wait for the pending packet too.
    EXPECT_EQ(mx_bsf_send_packet(bsf.get(), nullptr), MXERROR(EAGAIN));

    PacketPtr out(mx_packet_alloc());
    ASSERT_EQ(mx_bsf_receive_packet(bsf.get(), out.get()), 0);
    EXPECT_EQ(out->data, payload); // no copy
    EXPECT_EQ(out->pts, 42);
    // Side data travels along with the payload.
    EXPECT_NE(mx_packet_get_side_data(out.get(), MX_PKT_DATA_NEW_EXTRADATA, nullptr), nullptr);
    mx_packet_unref(out.get());
    EXPECT_EQ(mx_bsf_receive_packet(bsf.get(), out.get()), MXERROR(EAGAIN));

    // A packet that is not reference-counted is copied once on the way in.
    uint8_t raw[4] = {7, 7, 7, 7};
    MXPacket plain;
    mx_init_packet(&plain);
    // Setting data by hand leaves the packet without a reference-counted buffer. The filter could
    // not hold on to raw, which lives on the stack, so it needs its own copy.
    plain.data = raw;
    plain.size = 4;
    ASSERT_EQ(mx_bsf_send_packet(bsf.get(), &plain), 0);
    ASSERT_EQ(mx_bsf_receive_packet(bsf.get(), out.get()), 0);
    EXPECT_NE(out->data, raw);
    EXPECT_NE(out->buf, nullptr);
    EXPECT_EQ(memcmp(out->data, raw, 4), 0);
    mx_packet_unref(out.get());

    EXPECT_EQ(mx_bsf_send_packet(bsf.get(), nullptr), 0);
    EXPECT_EQ(mx_bsf_receive_packet(bsf.get(), out.get()), MXERROR_EOF);
    // Once the end has been signalled, more data is an error, not a reason to try again later.
    EXPECT_EQ(mx_bsf_send_packet(bsf.get(), other.get()), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("A non-NULL packet sent after an EOF."));
}

// A test filter restricted to H.264 that splits each packet in two halves.
const MXCodecID kH264Only[] = {MX_CODEC_ID_H264, MX_CODEC_ID_HEVC, MX_CODEC_ID_NONE};

// rest holds the second half until the next call; its data pointer being non-null is the sign that
// a half is waiting.
struct Split {
    MXPacket *rest;
};

int split_init(MXBSFContext *ctx)
{
    static_cast<Split *>(ctx->priv_data)->rest = mx_packet_alloc();
    // A time base unlike the input's lets the list test see that a member's change reaches the end
    // of the chain.
    ctx->time_base_out = mx_make_q(1, 1000);
    return static_cast<Split *>(ctx->priv_data)->rest ? 0 : MXERROR(ENOMEM);
}

// Gives one packet for each call. A waiting half goes out first, without asking for input;
// otherwise a new packet is fetched, its second half is stored in rest and its first half is
// returned. Packets under 2 bytes pass through whole.
int split_filter(MXBSFContext *ctx, MXPacket *out)
{
    auto *s = static_cast<Split *>(ctx->priv_data);
    if (s->rest->data) {
        mx_packet_move_ref(out, s->rest);
        return 0;
    }
    // A fetched packet belongs to this function, so every path after a successful fetch has to
    // free it.
    MXPacket *in = nullptr;
    int ret = qx_bsf_get_packet(ctx, &in);
    if (ret < 0)
        return ret;
    if (in->size >= 2) {
        // Both halves refer to the same buffer, so the split just moves pointers and sizes and
        // copies no payload.
        ret = mx_packet_ref(s->rest, in);
        if (ret < 0) {
            mx_packet_free(&in);
            return ret;
        }
        // The odd byte goes to the second half: 5 bytes split into 2 and 3.
        const int half = in->size / 2;
        s->rest->data += half;
        s->rest->size -= half;
        in->size = half;
    }
    mx_packet_move_ref(out, in);
    mx_packet_free(&in);
    return 0;
}

// Also releases a half that was never collected.
void split_close(MXBSFContext *ctx) { mx_packet_free(&static_cast<Split *>(ctx->priv_data)->rest); }

const MXBitStreamFilter kSplit = {"tst_split", kH264Only, nullptr, sizeof(Split), split_init,
                                  split_filter, split_close};

TEST(Bsf, CodecRestriction)
{
    mxtest::LogCapture log;
    MXBSFContext *raw = nullptr;
    ASSERT_EQ(mx_bsf_alloc(&kSplit, &raw), 0);
    BsfPtr bsf(raw);
    bsf->par_in->codec_id = MX_CODEC_ID_AAC;
    // A refused init leaves the context usable: with a supported codec the second attempt below
    // succeeds.
    EXPECT_EQ(mx_bsf_init(bsf.get()), MXERROR(EINVAL));
    // The message is logged in pieces, each a separate entry, so they are joined before the
    // search; contains() would not find text that spans entries.
    std::string all;
    for (const auto &l : log.lines())
        all += l;
    EXPECT_NE(all.find("Codec 'aac' (86018) is not supported by the bitstream filter 'tst_split'. "
                       "Supported codecs are: h264 (27) hevc (173) \n"),
              std::string::npos)
        << all;
    bsf->par_in->codec_id = MX_CODEC_ID_HEVC;
    EXPECT_EQ(mx_bsf_init(bsf.get()), 0);
}

TEST(Bsf, ListsWalkTheirMembers)
{
    // split, split, null: every input packet becomes four quarters, in order,
    // and the end of the stream reaches the last member after the others.
    MXBSFList *lst = mx_bsf_list_alloc();
    ASSERT_TRUE(lst);
    for (int i = 0; i < 2; i++) {
        MXBSFContext *b = nullptr;
        ASSERT_EQ(mx_bsf_alloc(&kSplit, &b), 0);
        // Nothing frees b here, because the list takes it over on success.
        ASSERT_EQ(mx_bsf_list_append(lst, b), 0);
    }
    ASSERT_EQ(mx_bsf_list_append2(lst, "null", nullptr), 0);
    // A failed append leaves the list as it was: the name checked below still shows three members.
    EXPECT_EQ(mx_bsf_list_append2(lst, "nonesuch", nullptr), MXERROR_BSF_NOT_FOUND);
    MXBSFContext *raw = nullptr;
    ASSERT_EQ(mx_bsf_list_finalize(&lst, &raw), 0);
    // Finalizing consumes the list and clears the pointer.
    EXPECT_EQ(lst, nullptr);
    BsfPtr bsf(raw);
    EXPECT_STREQ(mx_bsf_get_class()->item_name(bsf.get()), "bsf_list(tst_split,tst_split,null)");
    bsf->par_in->codec_id = MX_CODEC_ID_H264;
    bsf->time_base_in = mx_make_q(1, 90000);
    ASSERT_EQ(mx_bsf_init(bsf.get()), 0);
    EXPECT_EQ(bsf->time_base_out.den, 1000); // chained through the members
    EXPECT_EQ(bsf->par_out->codec_id, MX_CODEC_ID_H264);

    // {1,2,3,4} leaves the first split as {1,2} and {3,4}, and the second as four single bytes.
    // The 8-byte packet ends up as four packets of two.
    const auto out = run(bsf.get(), {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10, 11, 12}});
    const std::vector<std::vector<uint8_t>> expect = {{1}, {2}, {3}, {4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}};
    EXPECT_EQ(out, expect);
}

TEST(Bsf, ParseLists)
{
    int ret = 0;
    BsfPtr one = parse("null", &ret);
    ASSERT_TRUE(one);
    EXPECT_STREQ(one->filter->name, "null"); // a single member stands for itself
    BsfPtr two = parse("null,null", &ret);
    ASSERT_TRUE(two);
    EXPECT_STREQ(two->filter->name, "bsf_list");
    EXPECT_STREQ(mx_bsf_get_class()->item_name(two.get()), "bsf_list(null,null)");
    ASSERT_EQ(mx_bsf_init(two.get()), 0);
    EXPECT_EQ(run(two.get(), {{1}, {2, 3}}), (std::vector<std::vector<uint8_t>>{{1}, {2, 3}}));

    BsfPtr empty = parse("", &ret);
    ASSERT_TRUE(empty);
    EXPECT_STREQ(empty->filter->name, "null");

    mxtest::LogCapture log;
    // One unknown name fails the whole list.
    EXPECT_FALSE(parse("null,nonesuch", &ret));
    EXPECT_EQ(ret, MXERROR_BSF_NOT_FOUND);
    // Text after the first "=" is read as options for that filter, and the null filter has none.
    EXPECT_FALSE(parse("null=bogus=1", &ret));
    EXPECT_EQ(ret, MXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Bitstream filter 'null' has no option 'bogus'"));
    // No filter name stands before the "=", and any error code will do.
    EXPECT_FALSE(parse("=x", &ret));
    EXPECT_LT(ret, 0);
}

TEST(Bsf, OlderInterface)
{
    EXPECT_EQ(mx_bitstream_filter_init("nonesuch"), nullptr);
    MXBitStreamFilterContext *f = mx_bitstream_filter_init("null");
    ASSERT_TRUE(f);
    CtxPtr ctx(mxcodec_alloc_context3(nullptr));
    ctx->codec_type = MXMEDIA_TYPE_AUDIO;
    ctx->codec_id = MX_CODEC_ID_AAC;
    const uint8_t in[5] = {1, 2, 3, 4, 5};
    uint8_t *out = nullptr;
    int out_size = 0;
    // The second round shows that the context can be used again once the output has been freed.
    for (int round = 0; round < 2; round++) {
        // A result of 1 goes with a newly allocated output, which the caller must free.
        ASSERT_EQ(mx_bitstream_filter_filter(f, ctx.get(), nullptr, &out, &out_size, in, 5, 0), 1);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out, in);
        EXPECT_EQ(out_size, 5);
        EXPECT_EQ(memcmp(out, in, 5), 0);
        // Zeroed padding has to follow the 5 payload bytes.
        for (int i = 0; i < MX_INPUT_BUFFER_PADDING_SIZE; i++)
            ASSERT_EQ(out[5 + i], 0);
        mx_freep(&out);
    }
    EXPECT_EQ(ctx->extradata, nullptr); // the null filter has no extradata to hand back
    mx_bitstream_filter_close(f);
    mx_bitstream_filter_close(nullptr);
}

}  // namespace
