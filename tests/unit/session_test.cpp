// Sessions: opening by URL and on caller I/O, who owns what, options given
// back to the caller, failures that leave nothing behind, streams, programs
// and chapters, ID3v2 tags before the payload, and the demuxer services.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "demux_harness.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

using namespace harness;
using mxtest::LogCapture;
using Dict = std::map<std::string, std::string>;

// Walks the dictionary by asking for the empty prefix, which matches any key, and passing the last
// entry back as the cursor. The strings are copied, so the result outlives the dictionary, and a
// repeated key would keep its last value.
Dict to_map(const MXDictionary *d)
{
    Dict m;
    const MXDictionaryEntry *e = nullptr;
    while ((e = mx_dict_get(d, "", e, MX_DICT_FLAG_PREFIX)))
        m[e->key] = e->value;
    return m;
}

// The caller frees the result with mx_dict_free. An empty map gives a null dictionary, since
// mx_dict_set is then not called.
MXDictionary *make_dict(const Dict &entries)
{
    MXDictionary *d = nullptr;
    for (const auto &e : entries)
        mx_dict_set(&d, e.first.c_str(), e.second.c_str(), 0);
    return d;
}

// A demuxer with a private option and a header reader that takes "hdr".
struct Priv {
    const MXClass *cls;
    int tdopt;
};
// Accepts 0 to 100, so the tests can use 7 as a good value and 1000 as a bad one. The empty entry
// ends the list.
const MXOption kPrivOptions[] = {
    {"tdopt", "test option", int(offsetof(Priv, tdopt)), MX_OPT_TYPE_INT, {3}, 0, 100,
     MX_OPT_FLAG_DECODING, nullptr},
    {},
};
const MXClass kPrivClass = {"mxtest demuxer", mx_default_item_name, kPrivOptions,
                            MXUTIL_VERSION_INT, 0, 0, nullptr, nullptr,
                            MX_CLASS_CATEGORY_DEMUXER, nullptr, nullptr};
// The option value as the header reader saw it. The initial -1 lies outside the option's range, so
// it can't be mistaken for a parsed value.
int g_tdopt_seen = -1;

// Records the option while the header is being read, which shows that private options are applied
// before this point. Setting "hdr" to null removes it from the dictionary, and that is how a
// demuxer marks an option as used. The rest is left to the scripted reader.
int header2(MXFormatContext *s, MXDictionary **options)
{
    g_tdopt_seen = static_cast<Priv *>(s->priv_data)->tdopt;
    mx_dict_set(options, "hdr", nullptr, 0);
    return scripted_read_header(s);
}

// Starts from the scripted demuxer and adds private data of type Priv. read_header is cleared so
// that header2, which takes the options, is the one header reader left.
MXInputFormat option_demuxer()
{
    MXInputFormat f = scripted_demuxer("optdemux");
    f.priv_class = &kPrivClass;
    f.priv_data_size = sizeof(Priv);
    f.read_header = nullptr;
    f.read_header2 = header2;
    return f;
}

// A 6-byte signature and 200 filler bytes. Tests check that an input is still readable by looking
// for its first letters, 'M' at offset 0 and 'X' at offset 1.
const std::vector<uint8_t> kPayload = bytes("MXTEST") + std::vector<uint8_t>(200, 9);

class SessionTest : public ::testing::Test {
protected:
    // The script is shared between tests, so counters, callbacks and injected errors are cleared
    // first. The default is one stream with two packets, and tests that need something else
    // overwrite it.
    void SetUp() override
    {
        reset_script();
        script().streams = {StreamSpec{}};
        script().packets = {PacketSpec{0, 0, 0, 10}, PacketSpec{0, 10, 10, 10}};
    }
};

// ---- Ownership ------------------------------------------------------------------------

TEST_F(SessionTest, OpenByUrlProbesAndOwnsTheInput)
{
    // Makes the scripted demuxer available to probing and to mx_find_input_format. It is declared
    // before the session because s->iformat refers to the registered demuxer until the close.
    Slot slot(Slot::kLas, scripted_demuxer());
    TempFile f(kPayload);
    MXFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_open_input(&s, f.path(), nullptr, nullptr), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->iformat->name, "mxtest");
    EXPECT_EQ(mx_format_get_probe_score(s), MXPROBE_SCORE_MAX);
    EXPECT_STREQ(s->url, f.path());
    EXPECT_STREQ(s->filename, f.path());
    // The session opened this input itself, so the custom I/O flag must stay clear. With a
    // caller's input the flag is set and the close leaves the input open.
    EXPECT_FALSE(s->flags & MXFMT_FLAG_CUSTOM_IO);
    ASSERT_NE(s->pb, nullptr);
    EXPECT_EQ(s->nb_streams, 1u);
    EXPECT_EQ(s->start_time, MX_NOPTS_VALUE);
    EXPECT_EQ(s->duration, MX_NOPTS_VALUE);
    // Nothing precedes the payload here. Skipped bytes or an ID3v2 tag would move this offset.
    EXPECT_EQ(s->internal->data_offset, 0);
    std::vector<ReadPacket> pkts;
    EXPECT_EQ(read_all(s, &pkts), MXERROR_EOF);
    EXPECT_EQ(pkts.size(), 2u);
    mxformat_close_input(&s);
    EXPECT_EQ(s, nullptr);
    // Reading to the end must not release the demuxer as well; the close does so exactly once.
    EXPECT_EQ(script().read_close_calls, 1);

    // A forced demuxer is not probed.
    ASSERT_EQ(mxformat_open_input(&s, f.path(), mx_find_input_format("mxtest"), nullptr), 0);
    // The score stays at 0 because naming the demuxer skips detection, unlike the open above.
    EXPECT_EQ(s->probe_score, 0);
    mxformat_close_input(&s);
    // Closing again is harmless, since the first close set the pointer to null. A null pointer to
    // the session is accepted too.
    mxformat_close_input(&s);
    mxformat_close_input(nullptr);
}

// A caller passes its own input by setting pb before the open. From then on the session may read
// and seek it but not close it, whether the open succeeds or fails.
TEST_F(SessionTest, CallerInputStaysTheCallers)
{
    Slot slot(Slot::kLas, scripted_demuxer());
    MemInput in(kPayload);
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    s->pb = in.pb();
    ASSERT_EQ(mxformat_open_input(&s, "mem:", nullptr, nullptr), 0);
    EXPECT_TRUE(s->flags & MXFMT_FLAG_CUSTOM_IO);
    EXPECT_EQ(s->pb, in.pb());
    EXPECT_EQ(s->probe_score, MXPROBE_SCORE_MAX);
    mxformat_close_input(&s);
    // The input is still open and usable.
    ASSERT_EQ(mxio_seek(in.pb(), 0, SEEK_SET), 0);
    EXPECT_EQ(mxio_r8(in.pb()), 'M');

    // A failed open frees the session but not the caller's input.
    script().header_error = MXERROR_INVALIDDATA;
    s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    s->pb = in.pb();
    MXDictionary *opts = make_dict({{"unused", "1"}});
    EXPECT_EQ(mxformat_open_input(&s, "mem:", nullptr, &opts), MXERROR_INVALIDDATA);
    // The session is freed by the failing open, even though the caller allocated it, and the
    // pointer is cleared. There is nothing left to close.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(to_map(opts), (Dict{{"unused", "1"}}));  // untouched on failure
    mx_dict_free(&opts);
    ASSERT_EQ(mxio_seek(in.pb(), 1, SEEK_SET), 1);
    EXPECT_EQ(mxio_r8(in.pb()), 'X');
}

// Demuxers with MXFMT_NOFILE open their own source, so the session must not open one for them. The
// three parts differ in whether the demuxer is forced and whether the caller supplied an input.
TEST_F(SessionTest, SelfOpeningDemuxers)
{
    MXInputFormat nofile = scripted_demuxer("selfopen", MXFMT_NOFILE);
    // Looks at the name alone, because no file data is at hand when this demuxer is probed. The 5
    // is the length of "self:".
    nofile.read_probe = [](const MXProbeData *p) {
        return !strncmp(p->filename, "self:", 5) ? MXPROBE_SCORE_MAX : 0;
    };
    Slot slot(Slot::kLas, nofile);
    // Kept for the pointer comparison below, where detection must arrive at this same registered
    // demuxer.
    const MXInputFormat *fmt = mx_find_input_format("selfopen");

    // Forced, with a caller input: a warning, score 0, the input untouched.
    MemInput in(kPayload);
    {
        LogCapture log;
        MXFormatContext *s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->pb = in.pb();
        ASSERT_EQ(mxformat_open_input(&s, "mem:", fmt, nullptr), 0);
        EXPECT_TRUE(log.contains(
            "Custom MXIOContext makes no sense and will be ignored with MXFMT_NOFILE format."));
        EXPECT_EQ(s->probe_score, 0);
        mxformat_close_input(&s);
    }
    // Forced, without input: score 25 and no pb.
    MXFormatContext *s = nullptr;
    // With neither probing nor an input to go by, the forced demuxer gets the low retry score
    // instead of the 0 seen above.
    ASSERT_EQ(mxformat_open_input(&s, "anything", fmt, nullptr), 0);
    EXPECT_EQ(s->probe_score, MXPROBE_SCORE_RETRY);
    EXPECT_EQ(s->pb, nullptr);
    mxformat_close_input(&s);
    // Probed on the name alone.
    ASSERT_EQ(mxformat_open_input(&s, "self:stream", nullptr, nullptr), 0);
    EXPECT_EQ(s->iformat, fmt);
    EXPECT_EQ(s->probe_score, MXPROBE_SCORE_MAX);
    EXPECT_EQ(s->pb, nullptr);
    mxformat_close_input(&s);
}

// Each of the four options meets a different fate: the session takes probesize, the private class
// takes tdopt, header2 removes hdr, and nothing claims nobody. What is left in the dictionary
// tells the caller which options had no effect.
TEST_F(SessionTest, UnusedOptionsComeBack)
{
    Slot slot(Slot::kLas, option_demuxer());
    TempFile f(kPayload);
    MXDictionary *opts = make_dict(
        {{"probesize", "123456"}, {"tdopt", "7"}, {"hdr", "1"}, {"nobody", "x"}});
    MXFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_open_input(&s, f.path(), mx_find_input_format("optdemux"), &opts), 0);
    EXPECT_EQ(to_map(opts), (Dict{{"nobody", "x"}}));
    EXPECT_EQ(s->probesize, 123456);
    EXPECT_EQ(g_tdopt_seen, 7);
    // The private context is an option child of the session.
    int64_t v = 0;
    // The session has no option called tdopt, so it is found only because the search flag extends
    // the lookup to the private context.
    EXPECT_EQ(mx_opt_get_int(s, "tdopt", MX_OPT_SEARCH_CHILDREN, &v), 0);
    EXPECT_EQ(v, 7);
    mxformat_close_input(&s);
    mx_dict_free(&opts);

    // A bad value fails the open.
    opts = make_dict({{"tdopt", "1000"}});
    // 1000 is above the option's maximum of 100. s is null on entry after the close above, and
    // must be null again after the failure.
    EXPECT_LT(mxformat_open_input(&s, f.path(), mx_find_input_format("optdemux"), &opts), 0);
    EXPECT_EQ(s, nullptr);
    mx_dict_free(&opts);
}

// Runs through opens that must fail with a given code and, where one is listed, a given log
// message. It ends with a matching case that must pass and a session the library did not allocate.
TEST_F(SessionTest, RefusedOpens)
{
    Slot slot(Slot::kLas, scripted_demuxer());
    MemInput in(kPayload);
    // flags are demuxer flags, not session flags. log is null where the code alone is checked.
    const struct {
        const char *name;
        Dict options;
        int flags;
        const char *url;
        int want;
        const char *log;
    } cases[] = {
        {"format whitelist", {{"format_whitelist", "other,more"}}, 0, "mem:", MXERROR(EINVAL),
         "Format not on whitelist 'other,more'"},
        {"probe size", {{"formatprobesize", "100"}}, 0, "mem:", MXERROR(EINVAL),
         "Specified probe size value 100 cannot be < 2048"},
        {"no streams allowed", {{"max_streams", "0"}}, 0, "mem:", MXERROR(ENOMEM),
         "Number of streams exceeds max_streams parameter (0), see the documentation if you "
         "wish to increase it"},
        {"frame number", {}, MXFMT_NEEDNUMBER, "img.bin", MXERROR(EINVAL), nullptr},
    };
    for (const auto &c : cases) {
        // Registers the demuxer anew for each case, because the flags belong to the demuxer
        // description and differ between rows.
        MXInputFormat f = scripted_demuxer("mxtest", c.flags);
        Slot again(Slot::kLas, f);
        LogCapture log;
        MXFormatContext *s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->pb = in.pb();
        MXDictionary *opts = make_dict(c.options);
        EXPECT_EQ(mxformat_open_input(&s, c.url, nullptr, &opts), c.want) << c.name;
        // Holds for refusals by option value, by name and by stream limit alike: the session is
        // gone and the caller must not close it.
        EXPECT_EQ(s, nullptr);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
        mx_dict_free(&opts);
    }
    // The frame-number pattern is there.
    Slot number(Slot::kLas, scripted_demuxer("mxtest", MXFMT_NEEDNUMBER));
    MXFormatContext *s = mxformat_alloc_context();
    s->pb = in.pb();
    EXPECT_EQ(mxformat_open_input(&s, "img%03d.bin", nullptr, nullptr), 0);
    mxformat_close_input(&s);

    // A session that did not come from mxformat_alloc_context.
    LogCapture log;
    // Zero-filled on the stack, so it lacks the state that mxformat_alloc_context sets up.
    MXFormatContext fake{};
    MXFormatContext *p = &fake;
    EXPECT_EQ(mxformat_open_input(&p, "mem:", nullptr, nullptr), MXERROR(EINVAL));
    // The one failure here that keeps the pointer. The object was not allocated by the library,
    // and freeing stack memory would corrupt the process.
    EXPECT_EQ(p, &fake);
    EXPECT_TRUE(log.contains("Input context has not been properly allocated by "
                             "mxformat_alloc_context() and is not NULL either"));
}

// Covers two ways to influence when and where the header is read: skipping leading bytes, and
// putting the header off until the caller asks for it.
TEST_F(SessionTest, SkipInitialBytesAndDeferredHeader)
{
    Slot slot(Slot::kLas, scripted_demuxer());
    int64_t header_pos = -1;
    // Notes the position at the moment the header is read. The script keeps a reference to
    // header_pos for the rest of the test, including the second open, so the variable has to stay
    // in the outer scope.
    script().on_header = [&](MXFormatContext *s) { header_pos = mxio_tell(s->pb); };
    MemInput in(bytes("JUNK") + kPayload);
    MXFormatContext *s = mxformat_alloc_context();
    s->pb = in.pb();
    MXDictionary *opts = make_dict({{"skip_initial_bytes", "4"}});
    // The demuxer is named outright, so the test does not depend on detection coping with the four
    // junk bytes.
    ASSERT_EQ(mxformat_open_input(&s, "mem:", mx_find_input_format("mxtest"), &opts), 0);
    EXPECT_EQ(header_pos, 4);
    EXPECT_EQ(s->internal->data_offset, 4);
    mxformat_close_input(&s);
    mx_dict_free(&opts);

    // With the private-options flag the header waits for mx_demuxer_open.
    script().read_header_calls = 0;
    MemInput in2(kPayload);
    s = mxformat_alloc_context();
    s->pb = in2.pb();
    s->flags |= MXFMT_FLAG_PRIV_OPT;
    // The open succeeds although nothing was parsed, which leaves the caller time to set private
    // options before mx_demuxer_open.
    ASSERT_EQ(mxformat_open_input(&s, "mem:", nullptr, nullptr), 0);
    EXPECT_EQ(script().read_header_calls, 0);
    EXPECT_EQ(s->nb_streams, 0u);
    ASSERT_EQ(mx_demuxer_open(s), 0);
    EXPECT_EQ(script().read_header_calls, 1);
    EXPECT_EQ(s->nb_streams, 1u);
    mxformat_close_input(&s);
}

// ---- ID3v2 tags before the payload -----------------------------------------------

TEST_F(SessionTest, Id3v2TagsBecomeSessionMetadata)
{
    const std::vector<uint8_t> png = read_file(mxtest::fixture("tags/cover.png"));
    // An ID3v2.4 tag with a title, a picture, a chapter and a private frame. Explicit lengths keep
    // the embedded zero bytes, which would otherwise end the strings early. The 12 bytes of the
    // picture frame are "image/png" and its zero, the picture type 3 and an empty description. The
    // chapter runs from 0 to 2000 ms.
    const std::vector<uint8_t> id3 = tag(
        4, frame(4, "TIT2", text(3, "Front Title")) +
               frame(4, "APIC", text(0, std::string("image/png\0\x03\0", 12)) + png) +
               frame(4, "CHAP", bytes(std::string("c1\0", 3)) + be32(0) + be32(2000) +
                                    be32(0) + be32(0)) +
               frame(4, "PRIV", bytes(std::string("me\0ok", 5))));
    // The name matters: the picture, chapter and private frames are kept for "mp3", while the
    // demuxer called "other" further down gets just the text.
    MXInputFormat mp3 = scripted_demuxer("mp3");
    Slot slot(Slot::kLas, mp3);
    // Replaces the fixture's two packets with one key packet, so the reads below see the cover and
    // then this one.
    script().packets = {PacketSpec{0, 0, 0, 10, MX_PKT_FLAG_KEY}};

    MemInput in(id3 + kPayload);
    MXFormatContext *s = mxformat_alloc_context();
    s->pb = in.pb();
    ASSERT_EQ(mxformat_open_input(&s, "mem:", mx_find_input_format("mp3"), nullptr), 0);
    // The private frame appears as text under its owner: "me" becomes part of the key and "ok" is
    // the value.
    EXPECT_EQ(to_map(s->metadata),
              (Dict{{"title", "Front Title"}, {"id3v2_priv.me", "ok"}}));
    // Demuxing starts right after the tag, so the offset equals the full tag length.
    EXPECT_EQ(s->internal->data_offset, int64_t(id3.size()));
    ASSERT_EQ(s->nb_chapters, 1u);
    EXPECT_EQ(s->chapters[0]->end, 2000);
    ASSERT_EQ(s->nb_streams, 2u);
    // Stream 0 belongs to the demuxer, and the picture is added after it as stream 1.
    const MXStream *pic = s->streams[1];
    EXPECT_TRUE(pic->disposition & MX_DISPOSITION_ATTACHED_PIC);

    // The cover art is the first packet, then the demuxer's.
    MXPacket *pkt = mx_packet_alloc();
    ASSERT_EQ(mx_read_frame(s, pkt), 0);
    EXPECT_EQ(pkt->stream_index, 1);
    ASSERT_EQ(pkt->size, int(png.size()));
    EXPECT_EQ(0, memcmp(pkt->data, png.data(), png.size()));
    EXPECT_TRUE(pkt->flags & MX_PKT_FLAG_KEY);
    // The packet is reused for the next read, so its hold on the cover data is dropped first.
    mx_packet_unref(pkt);
    ASSERT_EQ(mx_read_frame(s, pkt), 0);
    EXPECT_EQ(pkt->stream_index, 0);
    mx_packet_free(&pkt);
    mxformat_close_input(&s);

    // Another demuxer keeps the text, not the extra frames.
    Slot other(Slot::kLas, scripted_demuxer("other"));
    LogCapture log;
    MemInput in2(id3 + kPayload);
    s = mxformat_alloc_context();
    s->pb = in2.pb();
    ASSERT_EQ(mxformat_open_input(&s, "mem:", nullptr, nullptr), 0);
    // The same bytes now yield the title alone. The private frame is dropped from the metadata
    // along with the picture stream and the chapter, and the log says so.
    EXPECT_EQ(to_map(s->metadata), (Dict{{"title", "Front Title"}}));
    EXPECT_EQ(s->nb_streams, 1u);
    EXPECT_EQ(s->nb_chapters, 0u);
    EXPECT_TRUE(log.contains("demuxer does not support additional id3 data, skipping"));
    mxformat_close_input(&s);
}

// When the demuxer sets metadata of its own, the tag in front loses. Both err_detect settings log
// this, but "explode" also turns it into a failed open.
TEST_F(SessionTest, DemuxerTagsWinOverId3v2)
{
    Slot slot(Slot::kLas, scripted_demuxer());
    script().on_header = [](MXFormatContext *s) { mx_dict_set(&s->metadata, "own", "yes", 0); };
    const std::vector<uint8_t> data =
        tag(3, frame(3, "TIT2", text(0, "Id3 title"))) + kPayload;
    for (const char *detect : {"crccheck", "explode"}) {
        // Cleared on each pass, so the count of 1 checked below comes from the failing open and
        // not from an earlier close.
        script().read_close_calls = 0;
        LogCapture log;
        MemInput in(data);
        MXFormatContext *s = mxformat_alloc_context();
        s->pb = in.pb();
        MXDictionary *opts = make_dict({{"err_detect", detect}});
        const int ret = mxformat_open_input(&s, "mem:", nullptr, &opts);
        EXPECT_TRUE(log.contains("Discarding ID3 tags because more suitable tags were found."));
        if (!strcmp(detect, "explode")) {
            EXPECT_EQ(ret, MXERROR_INVALIDDATA);
            EXPECT_EQ(s, nullptr);
            // The demuxer's state was released although its header was read.
            EXPECT_EQ(script().read_close_calls, 1);
        } else {
            ASSERT_EQ(ret, 0);
            // The tags are not merged: the ID3v2 title is gone even though its key does not clash
            // with "own".
            EXPECT_EQ(to_map(s->metadata), (Dict{{"own", "yes"}}));
            mxformat_close_input(&s);
        }
        mx_dict_free(&opts);
    }
}

// ---- Streams, programs, chapters ------------------------------------------------------

TEST(SessionParts, StreamDefaultsAndTimeBases)
{
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    MXInputFormat f = scripted_demuxer();
    // Borrows a local demuxer description, so that the stream gets the defaults used when
    // demuxing. No open takes place.
    s->iformat = &f;
    MXStream *st = mxformat_new_stream(s, nullptr);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->index, 0);
    EXPECT_EQ(st->time_base.num, 1);
    // A 90 kHz clock with 33-bit timestamps, the MPEG convention, applies until the demuxer sets
    // its own.
    EXPECT_EQ(st->time_base.den, 90000);
    EXPECT_EQ(st->pts_wrap_bits, 33);
    EXPECT_EQ(st->cur_dts, RELATIVE_TS_BASE);
    EXPECT_EQ(st->first_dts, MX_NOPTS_VALUE);
    EXPECT_EQ(st->start_time, MX_NOPTS_VALUE);
    EXPECT_EQ(st->pts_wrap_reference, MX_NOPTS_VALUE);
    EXPECT_EQ(st->probe_packets, 2500);
    EXPECT_EQ(st->sample_aspect_ratio.den, 1);
    EXPECT_EQ(st->pts_buffer[16], MX_NOPTS_VALUE);
    EXPECT_EQ(st->internal->need_context_update, 1);

    LogCapture log;
    // 1000/90000 is reduced by the common factor 1000 to 1/90.
    mxpriv_set_pts_info(st, 32, 1000, 90000);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 90);
    EXPECT_TRUE(log.contains("st:0 removing common factor 1000 from timebase"));
    // A zero numerator is refused as a whole: the time base and the wrap bits keep their values
    // from the call before.
    mxpriv_set_pts_info(st, 32, 0, 1);
    EXPECT_TRUE(log.contains("Ignoring attempt to set invalid timebase 0/1 for st:0"));
    EXPECT_EQ(st->time_base.den, 90);
    EXPECT_EQ(st->pts_wrap_bits, 32);
    // The numerator is above INT_MAX and shares no factor with 3, so exact reduction can't make it
    // fit and it has to be approximated.
    mxpriv_set_pts_info(st, 31, 4294967291u, 3);
    EXPECT_TRUE(log.contains("st:0 has too large timebase, reducing"));

    MXStream *st1 = mxformat_new_stream(s, nullptr);
    ASSERT_NE(st1, nullptr);
    // Removes the newest stream, so the first one keeps its index and the count drops back to 1.
    qx_free_stream(s, st1);
    EXPECT_EQ(s->nb_streams, 1u);
    // Detaches the local description before the context is freed, as no open set up any demuxer
    // state to go with it.
    s->iformat = nullptr;
    mxformat_free_context(s);
}

// Programs and chapters are both looked up by id, so creating one with a known id returns the
// existing object. The test also covers repeated and invalid stream indexes, and resuming a
// program search.
TEST(SessionParts, ProgramsAndChapters)
{
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; i++)
        ASSERT_NE(mxformat_new_stream(s, nullptr), nullptr);
    MXProgram *p1 = mx_new_program(s, 1);
    MXProgram *p2 = mx_new_program(s, 2);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->discard, MXDISCARD_NONE);
    EXPECT_EQ(mx_new_program(s, 1), p1);
    EXPECT_EQ(s->nb_programs, 2u);
    mx_program_add_stream_index(s, 1, 0);
    // The repeat is ignored. Program 1 ends up with streams 0 and 2, which gives the count of 2
    // below.
    mx_program_add_stream_index(s, 1, 0);
    mx_program_add_stream_index(s, 1, 2);
    mx_program_add_stream_index(s, 2, 2);
    LogCapture log;
    // There are three streams, so index 5 is logged and not stored.
    mx_program_add_stream_index(s, 1, 5);
    EXPECT_TRUE(log.contains("stream index 5 is not valid"));
    EXPECT_EQ(p1->nb_stream_indexes, 2u);
    EXPECT_EQ(mx_find_program_from_stream(s, nullptr, 2), p1);
    // The search resumes after the program passed in. Stream 2 is in both programs, so starting
    // from null gives p1, from p1 gives p2, and from p2 nothing.
    EXPECT_EQ(mx_find_program_from_stream(s, p1, 2), p2);
    EXPECT_EQ(mx_find_program_from_stream(s, p2, 2), nullptr);
    EXPECT_EQ(mx_find_program_from_stream(s, nullptr, 1), nullptr);

    // Refused because it would end before it starts. An unknown end, as in the next call, is
    // allowed.
    EXPECT_EQ(mxpriv_new_chapter(s, 7, mx_make_q(1, 1000), 10, 5, "x"), nullptr);
    EXPECT_TRUE(log.contains("Chapter end time 5 before start 10"));
    MXChapter *c = mxpriv_new_chapter(s, 7, mx_make_q(1, 1000), 0, MX_NOPTS_VALUE, "first");
    ASSERT_NE(c, nullptr);
    // Id 7 is taken, so the existing chapter is updated in place: start goes from 0 to 5 and the
    // title is replaced rather than a second chapter added.
    EXPECT_EQ(mxpriv_new_chapter(s, 7, mx_make_q(1, 10), 5, 9, "again"), c);
    EXPECT_EQ(s->nb_chapters, 1u);
    EXPECT_EQ(c->start, 5);
    EXPECT_EQ(to_map(c->metadata), (Dict{{"title", "again"}}));
    mxformat_free_context(s);
}

// A stream may be flagged as a picture and still carry no data. Queueing must log that and return
// success, without putting an empty packet in front of the caller.
TEST(SessionParts, AttachedPictureOfNoSizeIsIgnored)
{
    MXFormatContext *s = mxformat_alloc_context();
    MXStream *st = mxformat_new_stream(s, nullptr);
    st->disposition |= MX_DISPOSITION_ATTACHED_PIC;
    LogCapture log;
    EXPECT_EQ(mxformat_queue_attached_pictures(s), 0);
    EXPECT_TRUE(log.contains("Attached picture on stream 0 has invalid size, ignoring"));
    EXPECT_EQ(s->internal->raw_packet_buffer, nullptr);
    mxformat_free_context(s);
}

// Fails allocations in turn through a whole open, read and close, once by URL and once on caller
// input. A run may stop at any stage, but a failed open must leave s null.
TEST_F(SessionTest, AllocationFailuresAcrossOpenReadClose)
{
    Slot slot(Slot::kLas, scripted_demuxer("mp3"));
    const std::vector<uint8_t> data =
        read_file(mxtest::fixture("tags/lame_v2.mp3"));  // tags with a picture, then "audio"
    // The tag length is worked out from the start of the file, and just the tag is kept. The
    // scripted payload then takes the place of the real audio.
    std::vector<uint8_t> tagged(data.begin(), data.begin() + qx_id3v2_tag_len(data.data()));
    tagged = tagged + kPayload;
    TempFile f(tagged);
    const MXInputFormat *fmt = mx_find_input_format("mp3");
    for (bool by_url : {true, false}) {
        mxtest::for_each_alloc_failure([&] {
            // Rewinds the script, since an earlier run may have stopped after handing out some of
            // its packets.
            script().next = 0;
            MemInput in(tagged);
            MXFormatContext *s = nullptr;
            if (!by_url) {
                // The input and the session are allocated inside the tested region, so either can
                // be missing. Returning here is enough, as there is no session to close yet.
                if (!in.pb() || !(s = mxformat_alloc_context()))
                    return;
                s->pb = in.pb();
            }
            if (mxformat_open_input(&s, by_url ? f.path() : "mem:", fmt, nullptr) < 0) {
                ASSERT_EQ(s, nullptr);
                return;
            }
            std::vector<ReadPacket> pkts;
            // The result is ignored on purpose: a read may fail for lack of memory, and the close
            // below has to cope with wherever it stopped.
            read_all(s, &pkts);
            mxformat_close_input(&s);
        });
    }
}

// ---- Services for demuxers -------------------------------------------------------------

TEST(Services, KeyValueLists)
{
    // The small buffers are deliberate: method holds seven characters and a terminator, which is
    // just enough for "AES-128".
    struct Out {
        char uri[32] = {};
        char method[8] = {};
    } out;
    // Called with each key, where len counts the "=" as well. It picks the buffer that receives
    // the value; a key it does not know, such as IV, leaves the destination alone and its value is
    // not stored.
    auto cb = [](void *ctx, const char *key, int len, char **dest, int *dest_len) {
        auto *o = static_cast<Out *>(ctx);
        if (!strncmp(key, "URI=", size_t(len))) {
            *dest = o->uri;
            *dest_len = sizeof(o->uri);
        } else if (!strncmp(key, "METHOD=", size_t(len))) {
            *dest = o->method;
            *dest_len = sizeof(o->method);
        }
    };
    // Covers leading spaces, a space before a comma, an escaped quote, and a comma inside quotes
    // that must not end the value.
    qx_parse_key_value(" METHOD=AES-128-LONG-NAME,URI=\"a\\\"b,c\" , IV=0x1", cb, &out);
    EXPECT_STREQ(out.method, "AES-128");  // cut to the buffer
    EXPECT_STREQ(out.uri, "a\"b,c");
    Out tail;
    // The input ends on a lone backslash inside an open quote. Parsing has to stop at the
    // terminator rather than skip over it as an escaped character.
    qx_parse_key_value("URI=\"ends\\", cb, &tail);
    EXPECT_STREQ(tail.uri, "ends");
    Out none;
    // Without an "=" there is no key, so nothing is stored, and the empty items after it are
    // harmless.
    qx_parse_key_value("novalue,,", cb, &none);
    EXPECT_STREQ(none.uri, "");
}

TEST(Services, HexCodecTagsAndPcmIds)
{
    uint8_t buf[8];
    // White space is skipped even inside a run of digits. The last 3 has no partner and is
    // dropped, which leaves 0a, bc and 12.
    EXPECT_EQ(qx_hex_to_data(buf, " 0a Bc\r\n12 3"), 3);
    EXPECT_EQ(buf[0], 0x0a);
    EXPECT_EQ(buf[1], 0xbc);
    EXPECT_EQ(buf[2], 0x12);
    // A null buffer just counts, so a caller can size its allocation first. Parsing stops at the
    // g, after ff and ee.
    EXPECT_EQ(qx_hex_to_data(nullptr, "ffeeg00"), 2);
    // Three bytes make six digits, and the seventh place is for the terminator.
    char hex[7] = {};
    const uint8_t src[] = {0xab, 0x01, 0xff};
    EXPECT_STREQ(qx_data_to_hex(hex, src, 3, 0), "AB01FF");
    EXPECT_STREQ(qx_data_to_hex(hex, src, 3, 1), "ab01ff");

    // The first character sits in the lowest byte, so 0x48 is the H of "H264". MX_CODEC_ID_NONE
    // ends the table, and a null pointer ends the list of tables.
    static const MXCodecTag kTags[] = {{MX_CODEC_ID_H264, 0x34363248 /* "H264" */},
                                       {MX_CODEC_ID_AAC, 0xff},
                                       {MX_CODEC_ID_NONE, 0}};
    static const MXCodecTag *const kLists[] = {kTags, nullptr};
    EXPECT_EQ(qx_codec_get_tag(kTags, MX_CODEC_ID_AAC), 0xffu);
    // Differs from the table in the case of its first letter, yet still matches.
    EXPECT_EQ(qx_codec_get_id(kTags, 0x34363268 /* "h264" */), MX_CODEC_ID_H264);
    EXPECT_EQ(qx_codec_get_id(kTags, 0x1234), MX_CODEC_ID_NONE);
    unsigned tag = 0;
    EXPECT_EQ(mx_codec_get_tag2(kLists, MX_CODEC_ID_H264, &tag), 1);
    EXPECT_EQ(tag, 0x34363248u);
    EXPECT_EQ(mx_codec_get_tag2(kLists, MX_CODEC_ID_MP3, &tag), 0);
    EXPECT_EQ(mx_codec_get_tag(kLists, MX_CODEC_ID_AAC), 0xffu);
    EXPECT_EQ(mx_codec_get_id(kLists, 0xff), MX_CODEC_ID_AAC);

    // sflags holds one bit per sample size in bytes, and a set bit means signed: 1 covers one
    // byte, 2 covers two and 0x80 covers eight. Sizes round up to whole bytes, so 12 bits is
    // looked up as 16. Combinations with no codec, such as unsigned 64-bit or 16-bit float, give
    // MX_CODEC_ID_NONE, as do 0 and 65 bits.
    const struct {
        int bits, flt, be, sflags;
        MXCodecID want;
    } pcm[] = {
        {8, 0, 0, 1, MX_CODEC_ID_PCM_S8},      {8, 0, 0, 0, MX_CODEC_ID_PCM_U8},
        {16, 0, 1, 2, MX_CODEC_ID_PCM_S16BE},  {12, 0, 0, 2, MX_CODEC_ID_PCM_S16LE},
        {24, 0, 0, 0, MX_CODEC_ID_PCM_U24LE},  {32, 1, 1, 0, MX_CODEC_ID_PCM_F32BE},
        {64, 0, 0, 0x80, MX_CODEC_ID_PCM_S64LE}, {64, 0, 0, 0, MX_CODEC_ID_NONE},
        {16, 1, 0, 0, MX_CODEC_ID_NONE},       {0, 0, 0, 0, MX_CODEC_ID_NONE},
        {65, 0, 0, 0, MX_CODEC_ID_NONE},
    };
    for (const auto &c : pcm)
        EXPECT_EQ(qx_get_pcm_codec_id(c.bits, c.flt, c.be, c.sflags), c.want) << c.bits;

    // The scheme is compared without regard to case and at the start of the string, so a path that
    // merely contains "http" does not count.
    EXPECT_EQ(qx_is_http_proto("HTTPS://host/x"), 1);
    EXPECT_EQ(qx_is_http_proto("http://host/x"), 1);
    EXPECT_EQ(qx_is_http_proto("/local/http"), 0);
    EXPECT_EQ(qx_is_http_proto("ftp://x"), 0);
}

// Extradata is followed by zeroed padding that extradata_size does not count. Sizes that are
// negative, or so large that the padding would not fit in an int, are refused.
TEST(Services, Extradata)
{
    MXCodecParameters *par = mxcodec_parameters_alloc();
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(qx_alloc_extradata(par, -1), MXERROR(EINVAL));
    EXPECT_EQ(qx_alloc_extradata(par, INT_MAX - 63), MXERROR(EINVAL));
    ASSERT_EQ(qx_alloc_extradata(par, 5), 0);
    EXPECT_EQ(par->extradata_size, 5);
    for (int i = 0; i < MX_PACKET_PADDING_SIZE; i++)
        ASSERT_EQ(par->extradata[5 + i], 0);

    MemInput in(bytes("abcdef"));
    // Replaces the 5 bytes allocated above and returns the number read.
    EXPECT_EQ(qx_get_extradata(nullptr, par, in.pb(), 4), 4);
    EXPECT_EQ(0, memcmp(par->extradata, "abcd", 4));
    LogCapture log;
    // Two bytes of the input are left, so 10 can't be read. The pointer and the size are both
    // reset, so no half-filled block remains.
    EXPECT_EQ(qx_get_extradata(nullptr, par, in.pb(), 10), MXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Failed to read extradata of size 10"));
    EXPECT_EQ(par->extradata, nullptr);
    EXPECT_EQ(par->extradata_size, 0);
    mxcodec_parameters_free(&par);
}

}  // namespace

namespace {

// A nonzero result asks blocking I/O to stop, so any operation that polls this callback is
// interrupted at once.
int interrupt_now(void *) { return 1; }

// Nested opens of a session go through its protocol lists and its interrupt
// callback.
TEST(SessionIoOpen, DefaultOpenerAppliesTheSessionsListsAndInterrupt)
{
    std::string path = mxtest::fixture("tags/lame_v2.mp3");
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    // Allows the file protocol alone, so the fixture path opens and "pipe:0" is refused further
    // down.
    ASSERT_EQ(mx_opt_set(s, "protocol_whitelist", "file", 0), 0);
    MXIOContext *pb = nullptr;
    EXPECT_EQ(s->io_open(s, &pb, path.c_str(), MXIO_FLAG_READ, nullptr), 0);
    EXPECT_NE(pb, nullptr);
    qx_format_io_close(s, &pb);
    EXPECT_EQ(pb, nullptr);
    {
        mxtest::LogCapture log;
        EXPECT_EQ(s->io_open(s, &pb, "pipe:0", MXIO_FLAG_READ, nullptr), MXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Protocol 'pipe' not on whitelist 'file'!"));
    }
    EXPECT_EQ(pb, nullptr);
    // Set after the whitelist checks, so they run without any interruption.
    s->interrupt_callback.callback = interrupt_now;
    // The open itself still succeeds with the callback asking to stop. The first read is what
    // returns MXERROR_EXIT.
    ASSERT_EQ(qxio_open2_wrapper(s, &pb, path.c_str(), MXIO_FLAG_READ, nullptr), 0);
    EXPECT_EQ(qxio_geturlcontext(pb)->interrupt_callback.callback, interrupt_now);
    uint8_t byte;
    EXPECT_EQ(mxio_read(pb, &byte, 1), MXERROR_EXIT);
    // Has to come before the session is freed, because closing goes through the session.
    qx_format_io_close(s, &pb);
    mxformat_free_context(s);
}

}  // namespace
