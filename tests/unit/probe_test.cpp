// The demuxer registry, the placeholder slots and format probing: scores,
// ties, extensions, MIME types, ID3v2 prefixes and the growing prefix over a
// byte input that is handed back without a seek.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux_harness.h"
#include "libmxformat/demuxers_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

using namespace harness;
using mxtest::LogCapture;

// Two demuxers whose scores the tests set; each records the buffers it saw.
struct Prober {
    int score = 0;
    int score_from_size = 0;  // score only once buf_size reaches this
    // Grows by one entry per probe call, so a test can compare the exact sequence of buffer sizes
    // the library offered.
    std::vector<int> sizes;
    // Holds at most the first 8 bytes of the latest call; assign replaces what an earlier call
    // left.
    std::vector<uint8_t> first_bytes;
    // Sticky: probe_with ORs into it, so one bad buffer in a series of growing ones stays visible
    // until SetUp resets the record.
    bool bad_padding = false;
};
// These are globals because read_probe is a plain function pointer that receives nothing but the
// MXProbeData; probe_a and probe_b tie one function to one record.
Prober g_a, g_b;

// Records the call first and decides afterwards, so calls answered with 0 also show up in sizes.
// The loop reads MXPROBE_PADDING_SIZE bytes past buf_size, therefore a buffer handed in by a test
// must be allocated with that padding.
int probe_with(Prober &p, const MXProbeData *pd)
{
    p.sizes.push_back(pd->buf_size);
    // std::min keeps the copy inside the data when fewer than 8 bytes are offered.
    p.first_bytes.assign(pd->buf, pd->buf + std::min(pd->buf_size, 8));
    // The padding after the data must be there and zero.
    for (int i = 0; i < MXPROBE_PADDING_SIZE; i++)
        p.bad_padding |= pd->buf[pd->buf_size + i] != 0;
    // With score 26 and score_from_size 10000, a buffer of 8192 bytes yields 0 and one of 16384
    // yields 26. The default score_from_size of 0 makes the score apply at any size.
    return pd->buf_size >= p.score_from_size ? p.score : 0;
}
int probe_a(const MXProbeData *pd) { return probe_with(g_a, pd); }
int probe_b(const MXProbeData *pd) { return probe_with(g_b, pd); }

// Starts from the harness descriptor and replaces the probing fields. The pointers are stored as
// given, so the strings must outlive the descriptor; the tests pass literals. A null probe is
// allowed and describes a demuxer known by its extension or MIME type alone.
MXInputFormat demuxer(const char *name, int (*probe)(const MXProbeData *), int flags = 0,
                      const char *ext = nullptr, const char *mime = nullptr)
{
    MXInputFormat f = scripted_demuxer(name, flags);
    f.read_probe = probe;
    f.extensions = ext;
    f.mime_type = mime;
    return f;
}

class ProbeTest : public ::testing::Test {
protected:
    // The probe records and the harness script are global state, so they are reset before each
    // test; otherwise scores and sizes from an earlier test would leak into the next.
    void SetUp() override
    {
        g_a = Prober{};
        g_b = Prober{};
        reset_script();
    }
};

int score_of(const MXProbeData &pd, const MXInputFormat **fmt, int is_opened = 1)
{
    // No case expects -1, so a call that leaves the score unwritten fails the comparison.
    int score = -1;
    *fmt = mx_probe_input_format3(&pd, is_opened, &score);
    return score;
}

// ---- Registry ---------------------------------------------------------------------

TEST(Registry, PlaceholderSlotsCloseTheList)
{
    std::vector<const MXInputFormat *> listed;
    // The iterator keeps its position in this opaque pointer; null starts at the beginning, and
    // the same pointer is used again below to ask once more after the end.
    void *it = nullptr;
    while (const MXInputFormat *f = mx_demuxer_iterate(&it))
        listed.push_back(f);
    // Must be fatal: with fewer than two entries, size() - 2 would wrap around and index outside
    // the vector.
    ASSERT_GE(listed.size(), 2u);
    EXPECT_STREQ(listed[listed.size() - 2]->name, "zellivehook");
    EXPECT_STREQ(listed.back()->name, "zellas");
    EXPECT_EQ(mx_demuxer_iterate(&it), nullptr);  // stays at the end

    // The legacy walk follows the same order.
    std::vector<const MXInputFormat *> linked;
    for (const MXInputFormat *f = mx_iformat_next(nullptr); f; f = mx_iformat_next(f))
        linked.push_back(f);
    // Compares descriptor addresses, so both walks have to yield the same objects and not merely
    // equal names.
    EXPECT_EQ(linked, listed);
    mx_register_all();
    // Registering null, like repeating mx_register_all, must leave the head of the list as it was.
    mx_register_input_format(nullptr);
    EXPECT_EQ(mx_iformat_next(nullptr), listed[0]);

    EXPECT_EQ(mx_find_input_format("zellas"), listed.back());
    // Names are found regardless of case, and the two lookups that follow expect null for an
    // unknown or null name.
    EXPECT_EQ(mx_find_input_format("ZELLAS"), listed.back());
    EXPECT_EQ(mx_find_input_format("nosuch"), nullptr);
    EXPECT_EQ(mx_find_input_format(nullptr), nullptr);
}

TEST(Registry, SlotRegistrationCopiesTheDescriptor)
{
    // The name is a comma-separated list of aliases; the lookup below uses the second one to show
    // that more than the first is matched.
    MXInputFormat f = demuxer("first,second", probe_a);
    {
        // The inner scope bounds the registration: when slot is destroyed the placeholder comes
        // back, which the two lookups after the block check.
        Slot slot(Slot::kLas, f);
        const MXInputFormat *found = mx_find_input_format("second");
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->name, "first,second");
        EXPECT_EQ(found->read_probe, probe_a);
        EXPECT_NE(found, &f);  // a copy, not the caller's descriptor
    }
    EXPECT_EQ(mx_find_input_format("second"), nullptr);
    EXPECT_NE(mx_find_input_format("zellas"), nullptr);

    LogCapture log;
    // The second argument is the descriptor size the caller was built with. Eight bytes too few
    // stands for a caller with another struct layout, and registration has to refuse it with -1.
    EXPECT_EQ(zelav_register_zellas_demuxer(&f, int(sizeof(MXInputFormat)) - 8), -1);
    // The expected message carries the macro text ##x## literally, not the name of the slot.
    EXPECT_TRUE(log.contains("zelav_register_##x##_demuxer: ABI mismatch.\n"));
    EXPECT_EQ(zelav_register_zellivehook_demuxer(nullptr, int(sizeof(MXInputFormat))), -1);
    // Neither refused registration may disturb what the slot holds, so the placeholder name still
    // resolves.
    EXPECT_NE(mx_find_input_format("zellas"), nullptr);
}

// The text after the last dot has to equal a whole list item: "a.b.aac" yields "aac", while "mp"
// does not match "mp3". For "/x.y/file" that text is "y/file", and a query string stays part of
// it, so both fail. "a." has an empty extension, which matches the empty item after the comma in
// "mp3,".
TEST(Registry, MatchExtension)
{
    const struct {
        const char *name;
        const char *exts;
        int want;
    } cases[] = {
        {"song.mp3", "mp2,mp3", 1}, {"SONG.MP3", "mp3", 1},     {"a.b.aac", "aac", 1},
        {"song.mp3", "mp", 0},      {"noext", "mp3", 0},        {"/x.y/file", "y", 0},
        {"a.mp3?x=1", "mp3", 0},    {nullptr, "mp3", 0},        {"a.mp3", nullptr, 0},
        {"a.", "mp3,", 1},          {"a.ts", "m2ts,ts", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mx_match_ext(c.name, c.exts), c.want) << (c.name ? c.name : "(null)");
}

// ---- Scoring one record ---------------------------------------------------------

TEST_F(ProbeTest, TiesAtTheTopGiveNoDemuxer)
{
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a));
    Slot b(Slot::kLas, demuxer("bbb", probe_b));
    // 16 data bytes followed by zero padding, because probe_with reads beyond buf_size.
    uint8_t buf[16 + MXPROBE_PADDING_SIZE] = {};
    // The name "x" has no extension and there is no MIME type, so the scores come from the two
    // probe functions alone.
    MXProbeData pd = {"x", buf, 16, nullptr};
    const MXInputFormat *fmt;

    // A tie still reports its score but no demuxer: 60 against 60 gives score 60 and null. Both
    // unequal orders are listed so that the position in the registry cannot decide the winner.
    const struct {
        int a, b;
        const char *want;
        int score;
    } cases[] = {{60, 60, nullptr, 60}, {60, 40, "aaa", 60}, {40, 60, "bbb", 60}, {0, 0, nullptr, 0}};
    for (const auto &c : cases) {
        g_a.score = c.a;
        g_b.score = c.b;
        EXPECT_EQ(score_of(pd, &fmt), c.score);
        if (c.want) {
            ASSERT_NE(fmt, nullptr);
            EXPECT_STREQ(fmt->name, c.want);
        } else {
            EXPECT_EQ(fmt, nullptr);
        }
    }

    // format2 accepts only a score above the threshold, and raises it.
    g_a.score = 60;
    g_b.score = 0;
    // The threshold is both input and output. A score of 60 does not beat 60 and leaves it
    // untouched; against 59 it wins and is written back.
    int threshold = 60;
    EXPECT_EQ(mx_probe_input_format2(&pd, 1, &threshold), nullptr);
    EXPECT_EQ(threshold, 60);
    threshold = 59;
    EXPECT_NE(mx_probe_input_format2(&pd, 1, &threshold), nullptr);
    EXPECT_EQ(threshold, 60);
    EXPECT_NE(mx_probe_input_format(&pd, 1), nullptr);
}

TEST_F(ProbeTest, ExtensionsMimeTypesAndOpenedInputs)
{
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a, 0, "aaa", "audio/x-aaa"));
    // Has no read_probe and opens its own input, so the extension is the one thing that can give
    // it a score.
    Slot b(Slot::kLas, demuxer("bbb", nullptr, MXFMT_NOFILE, "bbb"));
    uint8_t buf[16 + MXPROBE_PADDING_SIZE] = {};
    const MXInputFormat *fmt;

    MXProbeData pd = {"clip.aaa", buf, 16, nullptr};
    EXPECT_EQ(score_of(pd, &fmt), 1);  // a probe of 0 and the extension
    // The name clip.aaa stays set, so the extension still matches; the MIME type has to lift the
    // probe score of 10 above that.
    pd.mime_type = "audio/x-aaa";
    g_a.score = 10;
    EXPECT_EQ(score_of(pd, &fmt), MXPROBE_SCORE_MIME);
    g_a.score = 90;
    EXPECT_EQ(score_of(pd, &fmt), 90);  // the MIME type never lowers

    // A demuxer that opens its own input counts only for unopened inputs,
    // and without read_probe its extension scores 50.
    g_a.score = 0;
    // No buffer at all: a demuxer marked MXFMT_NOFILE is chosen by name before anything has been
    // opened.
    MXProbeData named = {"live.bbb", nullptr, 0, nullptr};
    // The same record is asked twice. With is_opened 1 the MXFMT_NOFILE demuxer is passed over and
    // the score is 0; with 0 it becomes the candidate.
    EXPECT_EQ(score_of(named, &fmt, 1), 0);
    EXPECT_EQ(score_of(named, &fmt, 0), MXPROBE_SCORE_EXTENSION);
    ASSERT_NE(fmt, nullptr);
    EXPECT_STREQ(fmt->name, "bbb");
}

TEST_F(ProbeTest, Id3v2PrefixIsSkipped)
{
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a, 0, "aaa"));
    const std::vector<uint8_t> id3 = tag(4, frame(4, "TIT2", text(3, "Title")) +
                                                std::vector<uint8_t>(100, 0));  // 125 bytes
    // Sizes below are built from the real tag length, so the cases keep their relation to it if
    // the tag contents change.
    const int L = int(id3.size());
    const MXInputFormat *fmt;
    g_a.score = 80;

    // Enough payload after the tag: the demuxer sees the payload alone.
    std::vector<uint8_t> data = id3 + bytes("MXTEST") + std::vector<uint8_t>(2 * L, 1);
    // resize appends zero bytes, which become the padding; buf_size on the next line leaves them
    // out of the data.
    data.resize(data.size() + MXPROBE_PADDING_SIZE);
    MXProbeData pd = {"x.aaa", data.data(), int(data.size()) - MXPROBE_PADDING_SIZE, nullptr};
    EXPECT_EQ(score_of(pd, &fmt), 80);
    // The size seen by the probe shrinks by exactly the tag, and its first bytes are those that
    // follow the tag.
    EXPECT_EQ(g_a.sizes.back(), pd.buf_size - L);
    EXPECT_EQ(g_a.first_bytes, bytes("MXTEST\1\1"));

    // Little payload (below twice the tag): an extension match counts 24.
    g_a.score = 0;
    // Leaves 20 bytes after the tag, well under twice its length. The probe itself answers 0, so
    // the 24 (50 / 2 - 1) comes from the extension.
    pd.buf_size = L + 20;
    EXPECT_EQ(score_of(pd, &fmt), MXPROBE_SCORE_EXTENSION / 2 - 1);

    // A tag longer than the buffer: nothing may score above 24.
    g_a.score = 100;
    // The buffer now ends one byte before the tag does, so no payload is visible. The probe
    // answers 100, yet the result is held down to 24, and the demuxer is still named.
    pd.buf_size = L - 1;
    EXPECT_EQ(score_of(pd, &fmt), MXPROBE_SCORE_EXTENSION / 2 - 1);
    EXPECT_NE(fmt, nullptr);

    // A tag longer than the largest probe buffer: the extension counts 50.
    g_a.score = 0;
    std::vector<uint8_t> huge = tag(4, {}, 0, 2 << 20);
    // Cuts the buffer to 64 data bytes plus padding, so the tag header announces far more than the
    // buffer can show.
    huge.resize(64 + MXPROBE_PADDING_SIZE);
    MXProbeData hp = {"x.aaa", huge.data(), 64, nullptr};
    EXPECT_EQ(score_of(hp, &fmt), MXPROBE_SCORE_EXTENSION);
}

// ---- Probing a byte input -------------------------------------------------------------

TEST_F(ProbeTest, GrowingPrefixThenRewindWithoutSeek)
{
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a));
    // One above 25, the highest score that has to wait for the last pass, so the demuxer can win
    // as soon as it answers.
    g_a.score = 26;
    // The passes of 2048, 4096 and 8192 bytes stay below this and score 0; 16384 is the first to
    // reach it.
    g_a.score_from_size = 10000;
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13 + 1);
    // The source cannot seek and is given a chunk of 1000, smaller than the first pass, so a
    // prefix has to be collected from several reads.
    MemInput in(data, /*seekable=*/false, /*chunk=*/1000);
    const MXInputFormat *fmt = nullptr;
    LogCapture log;
    // The last two arguments are the start offset and the maximum probe size; a maximum of 0
    // selects the library's default limit.
    const int score = mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 0, 0);
    EXPECT_EQ(score, 26);
    ASSERT_NE(fmt, nullptr);
    EXPECT_EQ(g_a.sizes, (std::vector<int>{2048, 4096, 8192, 16384}));
    EXPECT_FALSE(g_a.bad_padding);
    EXPECT_TRUE(log.contains("Format aaa probed with size=16384 and score=26"));

    // Reading starts again at the first byte, without a seek on the source.
    EXPECT_EQ(mxio_tell(in.pb()), 0);
    // Reads the full 20000 bytes: the 16384 that were probed must be handed back, followed by the
    // remaining 3616 without a gap or a repeat.
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(mxio_read(in.pb(), back.data(), int(back.size())), int(back.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(in.source().seeks, 0);
}

TEST_F(ProbeTest, ProbingInTheMiddleOfAnInputReturnsThere)
{
    // An input that was read before: probing starts and ends where it stands.
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a));
    g_a.score = 60;
    std::vector<uint8_t> data = bytes("HEADMXTEST") + std::vector<uint8_t>(3000, 4);
    for (bool seekable : {true, false}) {
        // Cleared so the second round cannot pass on bytes recorded in the first.
        g_a.first_bytes.clear();
        MemInput in(data, seekable, 700);
        unsigned char head[4];
        // Consumes "HEAD", so probing starts at offset 4 and the first byte the demuxer sees is
        // the M of MXTEST.
        ASSERT_EQ(mxio_read(in.pb(), head, 4), 4);
        const MXInputFormat *fmt = nullptr;
        EXPECT_EQ(mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 0, 0), 60);
        EXPECT_EQ(g_a.first_bytes, bytes("MXTEST\4\4"));
        EXPECT_EQ(mxio_tell(in.pb()), 4);
        unsigned char next[6];
        // Checks the data as well as the reported position: tell could say 4 while the buffer
        // stood elsewhere.
        ASSERT_EQ(mxio_read(in.pb(), next, 6), 6);
        EXPECT_EQ(0, memcmp(next, "MXTEST", 6));
    }
}

// A protocol that reports a MIME type with parameters, as HTTP servers send it.
struct MimePriv {
    const MXClass *cls;
    // Filled from the option default in kMimeOptions and found by the option name, so the offset
    // in that table must follow this field.
    char *mime_type;
    int served;
};
// The empty last entry ends the table. The default value carries "; charset=binary" on purpose,
// since the registered demuxer lists the bare type.
const MXOption kMimeOptions[] = {
    {"mime_type", "content type", int(offsetof(MimePriv, mime_type)), MX_OPT_TYPE_STRING,
     {.str = "audio/x-aaa; charset=binary"}, 0, 0, MX_OPT_FLAG_DECODING, nullptr},
    {},
};
const MXClass kMimeClass = {"mimeproto", mx_default_item_name, kMimeOptions, MXUTIL_VERSION_INT,
                            0, 0, nullptr, nullptr, MX_CLASS_CATEGORY_INPUT, nullptr, nullptr};

TEST_F(ProbeTest, MimeTypeOfTheProtocolCountsWithoutItsParameters)
{
    // Value-initialised, so callbacks the test does not set stay null.
    URLProtocol proto{};
    proto.name = "zelio";
    proto.url_open = [](URLContext *, const char *, int) { return 0; };
    // The first call delivers up to 40 zero bytes and later ones end the input; served in the
    // private data remembers which it is.
    proto.url_read = [](URLContext *h, unsigned char *buf, int size) {
        auto *p = static_cast<MimePriv *>(h->priv_data);
        if (p->served)
            return MXERROR_EOF;
        p->served = 1;
        const int n = std::min(size, 40);
        memset(buf, 0, size_t(n));
        return n;
    };
    // The size and the class describe the private data that url_read later finds in h->priv_data
    // as a MimePriv.
    proto.priv_data_size = sizeof(MimePriv);
    proto.priv_data_class = &kMimeClass;
    // A copy by value of what the slot holds now; the registration on the next line overwrites it
    // and the end of the test puts it back.
    URLProtocol saved = qx_zelio_protocol;
    ASSERT_EQ(zelav_register_zelio_protocol(&proto, int(sizeof(proto))), 0);

    // Lists two MIME types and no extension, so the MIME type is what can raise the probe score of
    // 10.
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a, 0, nullptr, "audio/x-aaa,audio/x-bbb"));
    g_a.score = 10;
    MXIOContext *pb = nullptr;
    ASSERT_EQ(mxio_open2(&pb, "zelio:stream", MXIO_FLAG_READ, nullptr, nullptr), 0);
    const MXInputFormat *fmt = nullptr;
    // No MIME type is passed in by the caller and none is set in the test; it has to come from the
    // opened protocol, with the part from the semicolon on ignored.
    EXPECT_EQ(mx_probe_input_buffer2(pb, &fmt, "zelio:stream", nullptr, 0, 0), MXPROBE_SCORE_MIME);
    ASSERT_NE(fmt, nullptr);
    EXPECT_STREQ(fmt->name, "aaa");
    mxio_closep(&pb);
    // Comes after the close, because the open input still works through the replaced protocol.
    zelav_register_zelio_protocol(&saved, int(sizeof(saved)));
}

TEST_F(ProbeTest, ThresholdsShortInputsAndLimits)
{
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a));
    // Low enough to lose every pass but the last, which is what tells the blocks below apart.
    g_a.score = 5;
    const MXInputFormat *fmt = nullptr;

    {
        // A maximum that is not a power of two gets a last pass of its own,
        // and only there may a score of at most 25 win.
        LogCapture log;
        MemInput in(std::vector<uint8_t>(5000, 7));
        EXPECT_EQ(mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 0, 3000), 5);
        // The first pass of 2048 rejects the score of 5; doubling would give 4096, which is cut to
        // the maximum of 3000 and becomes the last pass.
        EXPECT_EQ(g_a.sizes, (std::vector<int>{2048, 3000}));
        EXPECT_TRUE(log.contains(
            "Format aaa detected only with low score of 5, misdetection possible!"));
    }
    {
        // Shorter than the first pass: end of input lowers the threshold at once.
        g_a.sizes.clear();
        MemInput in(std::vector<uint8_t>(100, 7));
        EXPECT_EQ(mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 0, 0), 5);
        EXPECT_EQ(g_a.sizes, (std::vector<int>{100}));
        // The variant without the 2 reports plain success as 0 instead of the score. Probing the
        // same input again also shows that the first probe returned to the start.
        EXPECT_EQ(mx_probe_input_buffer(in.pb(), &fmt, "x", nullptr, 0, 0), 0);
    }
    {
        // From an offset the record starts there.
        g_a.sizes.clear();
        std::vector<uint8_t> d(300, 0);
        memcpy(d.data() + 100, "OFFSET", 6);
        MemInput in(d);
        // With the offset 100, the record covers 200 of the 300 bytes, yet the input goes back to
        // 0 afterwards and not to the offset.
        EXPECT_EQ(mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 100, 0), 5);
        EXPECT_EQ(g_a.sizes, (std::vector<int>{200}));
        // The explicit length 8 keeps the two zero bytes, which a string built from the literal
        // alone would lose.
        EXPECT_EQ(g_a.first_bytes, bytes(std::string("OFFSET\0\0", 8)));
        EXPECT_EQ(mxio_tell(in.pb()), 0);
    }
    {
        g_a.score = 0;
        MemInput in(std::vector<uint8_t>(100, 7));
        EXPECT_EQ(mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 0, 0), MXERROR_INVALIDDATA);
        EXPECT_EQ(fmt, nullptr);
        EXPECT_EQ(mxio_tell(in.pb()), 0);
        LogCapture log;
        // A maximum under the first pass size is refused outright, and so is an offset of 4096
        // that leaves nothing below the maximum of 4096.
        EXPECT_EQ(mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 0, 1000), MXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Specified probe size value 1000 cannot be < 2048"));
        EXPECT_EQ(mx_probe_input_buffer2(in.pb(), &fmt, "x", nullptr, 4096, 4096),
                  MXERROR(EINVAL));
    }
}

TEST_F(ProbeTest, TiesAtTheLargestSizeFailTheOpen)
{
    Slot a(Slot::kLiveHook, demuxer("aaa", probe_a));
    Slot b(Slot::kLas, demuxer("bbb", probe_b));
    // 50 is high enough to win alone, so the failure comes from the tie and not from a low score.
    g_a.score = g_b.score = 50;
    TempFile f(bytes("anything at all"));
    MXFormatContext *s = nullptr;
    EXPECT_EQ(mxformat_open_input(&s, f.path(), nullptr, nullptr), MXERROR_INVALIDDATA);
    // A failed open leaves the session pointer null, so there is nothing for the caller to close.
    EXPECT_EQ(s, nullptr);
}

TEST_F(ProbeTest, OpenFindsThePayloadBehindAnId3v2Tag)
{
    Slot a(Slot::kLiveHook, demuxer("aaa", scripted_probe));
    const std::vector<uint8_t> id3 = tag(3, frame(3, "TIT2", text(0, "Tagged")));
    // Stays at -1 if on_header is not called, which then fails the comparison below.
    int64_t header_pos = -1;
    script().on_header = [&](MXFormatContext *s) { header_pos = mxio_tell(s->pb); };
    TempFile f(id3 + bytes("MXTEST payload") + std::vector<uint8_t>(100, 1));
    MXFormatContext *s = nullptr;
    // The format argument is null, which makes the open probe the file instead of using a given
    // demuxer.
    ASSERT_EQ(mxformat_open_input(&s, f.path(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "aaa");
    EXPECT_EQ(s->probe_score, MXPROBE_SCORE_MAX);
    // The header callback must start right behind the tag, at the offset equal to the tag length.
    EXPECT_EQ(header_pos, int64_t(id3.size()));
    // The title comes from the TIT2 frame of the tag; the scripted demuxer is not asked to set
    // one.
    const MXDictionaryEntry *e = mx_dict_get(s->metadata, "title", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "Tagged");
    mxformat_close_input(&s);
}

}  // namespace
