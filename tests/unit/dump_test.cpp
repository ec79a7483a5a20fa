// The stream dump, the hex and packet dumps, and mxtool's probe and packet
// outputs over a session of a test demuxer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "demux_harness.h"
#include "tools/report.h"

namespace {

using namespace harness;

// Runs fn with a temporary FILE and returns what it wrote.
template <typename F>
std::string capture(F fn)
{
    // A tmpfile has no name to clean up and vanishes when closed, so the functions under test can
    // write to a real FILE.
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
    // above and the function leaves here by hand.
    if (!f)
        return {};
    fn(f);
    // Pushes buffered output to the file before the position goes back to the start for reading.
    fflush(f);
    std::string out;
    rewind(f);
    char buf[4096];
    size_t n;
    // Appending by length keeps any zero bytes in the output.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Lets the library produce the codec part of the expected line, so the dump tests fix the layout
// around it and not the library's own wording. The return converts buf into a string before the
// array goes out of scope.
std::string codec_text(const MXStream *st)
{
    MXCodecContext *ctx = mxcodec_alloc_context3(nullptr);
    mxcodec_parameters_to_context(ctx, st->codecpar);
    char buf[256];
    mxcodec_string(buf, sizeof(buf), ctx, 0);
    mxcodec_free_context(&ctx);
    return buf;
}

// Opens one session with an audio and a video stream for each test. The expected texts depend on
// the exact values set here, so a change to them has to be carried into every test of this
// fixture.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mx_log_set_level(MX_LOG_INFO);
        reset_script();
        StreamSpec audio;
        audio.id = 0x100;
        audio.sample_rate = 8000;
        audio.channels = 1;
        StreamSpec video;
        video.id = 0x101;
        video.type = MXMEDIA_TYPE_VIDEO;
        video.codec = MX_CODEC_ID_MPEG4;
        video.time_base = {1, 90000};
        script().streams = {audio, video};
        // Runs inside mxformat_open_input, after the two streams are created, because programs and
        // stream fields can't be filled in earlier. It captures nothing, so the copy kept in the
        // script refers to no fixture that is gone.
        script().on_header = [](MXFormatContext *s) {
            // In microseconds: 61.5 seconds, dumped as 00:01:01.50, with a start at 1.5 seconds.
            s->duration = 61500000;
            s->start_time = 1500000;
            s->bit_rate = 128000;
            // The line feed and the carriage return check different handling: the dump continues
            // the title on an aligned second line but drops the return, turning "A\rB" into "AB".
            mx_dict_set(&s->metadata, "title", "Two\nlines", 0);
            mx_dict_set(&s->metadata, "artist", "A\rB", 0);
            // The end is 1500 units of 1/1000 second, so 1.5 seconds.
            mxpriv_new_chapter(s, 0, mx_make_q(1, 1000), 0, 1500, "Intro");
            MXProgram *p = mx_new_program(s, 1);
            mx_dict_set(&p->metadata, "name", "Main", 0);
            // Only the video stream joins program 1, which leaves the audio stream to be listed
            // under "No Program".
            mx_program_add_stream_index(s, 1, 1);
            MXStream *a = s->streams[0];
            a->disposition = MX_DISPOSITION_HEARING_IMPAIRED;
            mx_dict_set(&a->metadata, "comment", "x", 0);
            // Gain and peak are in units of 1/100000, so -650000 prints as -6.500000 and 95000 as
            // 0.950000. INT32_MIN and 0 mark the album gain and album peak as unknown.
            qx_replaygain_export_raw(a, -650000, 95000, INT32_MIN, 0);
            MXStream *v = s->streams[1];
            v->disposition = MX_DISPOSITION_DEFAULT;
            v->avg_frame_rate = v->r_frame_rate = mx_make_q(25, 1);
            // Differs from the frame rate on purpose, so that the dump's tbc figure (50) can't be
            // mistaken for its fps or tbr figure (25).
            v->codec->time_base = mx_make_q(1, 50);
            mx_dict_set(&v->metadata, "language", "eng", 0);
        };
        // The slot must be filled before mx_find_input_format below can find "dumptest" by name.
        slot_ = std::make_unique<Slot>(Slot::kLas, scripted_demuxer("dumptest", MXFMT_SHOW_IDS));
        in_ = std::make_unique<MemInput>(bytes("MXTEST"));
        s_ = mxformat_alloc_context();
        s_->pb = in_->pb();
        ASSERT_EQ(mxformat_open_input(&s_, "mem:", mx_find_input_format("dumptest"), nullptr), 0);
    }
    // The session goes first, while the input and the registered demuxer it uses still exist; both
    // are released later with the fixture's members. The raw pointer would not be freed by the
    // destructor.
    void TearDown() override { mxformat_close_input(&s_); }

    std::unique_ptr<Slot> slot_;
    std::unique_ptr<MemInput> in_;
    MXFormatContext *s_ = nullptr;
};

TEST_F(DumpTest, StreamDump)
{
    const std::string out = capture([&](FILE *f) { mxtool::dump_format_to(f, s_, "mem:"); });
    // Streams are grouped by program, so stream 1 comes before stream 0. The time base of 1/90000
    // shows up as 90k tbn.
    const std::string want =
        "Input #0, dumptest, from 'mem:':\n"
        "  Metadata:\n"
        "    title           : Two\n"
        "                    : lines\n"
        "    artist          : AB\n"
        "  Duration: 00:01:01.50, start: 1.500000, bitrate: 128 kb/s\n"
        "    Chapter #0:0: start 0.000000, end 1.500000\n"
        "    Metadata:\n"
        "      title           : Intro\n"
        "  Program 1 Main\n"
        "    Metadata:\n"
        "      name            : Main\n"
        "    Stream #0:1[0x101](eng): " + codec_text(s_->streams[1]) +
        ", 25 fps, 25 tbr, 90k tbn, 50 tbc (default)\n"
        "  No Program\n"
        "    Stream #0:0[0x100]: " + codec_text(s_->streams[0]) + " (hearing impaired)\n"
        "    Metadata:\n"
        "      comment         : x\n"
        "    Side data:\n"
        "      replaygain: track gain - -6.500000, track peak - 0.950000, album gain - "
        "unknown, album peak - unknown, \n";
    EXPECT_EQ(out, want);
}

TEST_F(DumpTest, DurationsStartTimesAndFrameRates)
{
    const struct {
        int64_t duration, start;
        const char *want;
    } cases[] = {
        {MX_NOPTS_VALUE, MX_NOPTS_VALUE, "  Duration: N/A, bitrate: 128 kb/s\n"},
        {3599994999, -250000, "  Duration: 00:59:59.99, start: -0.250000, bitrate: 128 kb/s\n"},
        {3599995000, 0, "  Duration: 01:00:00.00, start: 0.000000, bitrate: 128 kb/s\n"},
        {INT64_MAX, MX_NOPTS_VALUE, nullptr},  // must not overflow
    };
    for (const auto &c : cases) {
        // The dump reads these fields anew on each call, so the open session can be altered
        // directly instead of being reopened.
        s_->duration = c.duration;
        s_->start_time = c.start;
        const std::string out = capture([&](FILE *f) { mxtool::dump_format_to(f, s_, "x"); });
        // The largest duration has no expected text; producing the dump at all is the check.
        if (c.want) {
            EXPECT_NE(out.find(c.want), std::string::npos) << out;
        }
    }
    const struct {
        MXRational rate;
        const char *want;
    } rates[] = {{{30000, 1001}, "29.97 fps"}, {{1, 3}, "0.33 fps"}, {{1, 1000}, "0.0010 fps"},
                 {{120000, 1}, "120k fps"},    {{24, 1}, "24 fps"}};
    for (const auto &r : rates) {
        s_->streams[1]->avg_frame_rate = r.rate;
        const std::string out = capture([&](FILE *f) { mxtool::dump_format_to(f, s_, "x"); });
        EXPECT_NE(out.find(r.want), std::string::npos) << out;
    }
}

TEST(Dumps, HexAndPacketDumps)
{
    // Twenty bytes, so the dump needs one full row of 16 and a second row of 4. The last byte is
    // unprintable and must appear as a dot.
    const std::string data = std::string("0123456789abcdefXYZ") + '\x01';
    const std::string hex = capture([&](FILE *f) {
        mx_hex_dump(f, reinterpret_cast<const uint8_t *>(data.data()), int(data.size()));
    });
    // The short row is padded with blanks so that its text column lines up with the row above.
    EXPECT_EQ(hex,
              "00000000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n"
              "00000010  58 59 5a 01                                     XYZ.\n");

    MXPacket *pkt = mx_packet_alloc();
    ASSERT_EQ(mx_new_packet(pkt, 3), 0);
    memcpy(pkt->data, "ab\n", 3);
    pkt->flags = MX_PKT_FLAG_KEY;
    pkt->duration = 1;
    pkt->dts = 50;
    MXFormatContext *s = mxformat_alloc_context();
    MXStream *st = mxformat_new_stream(s, nullptr);
    // One unit is 0.04 seconds, so the duration of 1 prints as 0.040 and the dts of 50 as 2.000.
    // The pts is never set and prints as N/A.
    st->time_base = mx_make_q(1, 25);
    const std::string dump = capture([&](FILE *f) { mx_pkt_dump2(f, pkt, 1, st); });
    EXPECT_EQ(dump,
              "stream #0:\n  keyframe=1\n  duration=0.040\n  dts=2.000\n  pts=N/A\n  size=3\n"
              "00000000  61 62 0a                                        ab.\n");
    mx_packet_free(&pkt);
    // Frees the stream as well. The context was never opened, so there is no input to close.
    mxformat_free_context(s);
}

TEST(Dumps, PacketLinesCarryTheZlibCrc)
{
    MXPacket *pkt = mx_packet_alloc();
    ASSERT_EQ(mx_new_packet(pkt, 5), 0);
    memcpy(pkt->data, "hello", 5);
    pkt->stream_index = 2;
    pkt->dts = 5;
    pkt->duration = 2;
    pkt->pos = -1;
    pkt->flags = MX_PKT_FLAG_KEY | MX_PKT_FLAG_DISCARD;
    char want[128];
    // zlib computes the expected checksum on its own, padded to eight hex digits.
    snprintf(want, sizeof(want),
             "stream=2 pts=NOPTS dts=5 duration=2 size=5 flags=K_D pos=-1 crc32=%08lx",
             crc32(0, reinterpret_cast<const Bytef *>("hello"), 5));
    // Flags take three fixed places for key, corrupt and discard, with an underscore for each one
    // not set: K_D here and _C_ below.
    EXPECT_EQ(mxtool::packet_line(pkt), want);
    // An emptied packet keeps its dts and duration. Its checksum is 0, the CRC-32 of no data.
    mx_shrink_packet(pkt, 0);
    pkt->pts = 7;
    pkt->flags = MX_PKT_FLAG_CORRUPT;
    EXPECT_EQ(mxtool::packet_line(pkt),
              "stream=2 pts=7 dts=5 duration=2 size=0 flags=_C_ pos=-1 crc32=00000000");
    mx_packet_free(&pkt);
}

TEST_F(DumpTest, ProbeJson)
{
    // The attached picture of an extra stream is summarised by size and CRC.
    MXStream *pic = mxformat_new_stream(s_, nullptr);
    // This stream is added after opening, so it gets index 2 and belongs to no program.
    pic->codecpar->codec_type = MXMEDIA_TYPE_VIDEO;
    pic->codecpar->codec_id = MX_CODEC_ID_PNG;
    pic->disposition = MX_DISPOSITION_ATTACHED_PIC;
    ASSERT_EQ(mx_new_packet(&pic->attached_pic, 3), 0);
    memcpy(pic->attached_pic.data, "abc", 3);
    // Added after title and artist, so it comes last in the metadata object. The quotes and the
    // tab need escaping in JSON.
    mx_dict_set(&s_->metadata, "quote", "say \"hi\"\t", 0);
    char crc[16];
    snprintf(crc, sizeof(crc), "%08lx", crc32(0, reinterpret_cast<const Bytef *>("abc"), 3));

    const std::string out = capture([&](FILE *f) { mxtool::write_probe_json(f, s_); });
    // Unlike the dump, JSON keeps raw values: times stay in microseconds, ids are decimal (0x100
    // is 256), the carriage return is kept in escaped form, and unknown times or gains are null.
    // The whole object is one line ended by a line feed.
    const std::string want =
        std::string("{\"url\": \"mem:\", \"format\": \"dumptest\", \"probe_score\": 0, "
                    "\"start_time\": 1500000, \"duration\": 61500000, \"bit_rate\": 128000, "
                    "\"metadata\": {\"title\": \"Two\\nlines\", \"artist\": \"A\\rB\", "
                    "\"quote\": \"say \\\"hi\\\"\\t\"}, "
                    "\"chapters\": [{\"id\": 0, \"time_base\": \"1/1000\", \"start\": 0, "
                    "\"end\": 1500, \"metadata\": {\"title\": \"Intro\"}}], "
                    "\"programs\": [{\"id\": 1, \"streams\": [1], \"metadata\": {\"name\": "
                    "\"Main\"}}], "
                    "\"streams\": [") +
        "{\"index\": 0, \"id\": 256, \"type\": \"audio\", \"codec\": \"pcm_s16le\", "
        "\"codec_tag\": 0, \"time_base\": \"1/1000\", \"start_time\": null, \"duration\": null, "
        "\"nb_frames\": 0, \"bit_rate\": 0, \"disposition\": [\"hearing_impaired\"], "
        "\"sample_rate\": 8000, \"channels\": 1, \"channel_layout\": 0, \"extradata_size\": 0, "
        "\"metadata\": {\"comment\": \"x\"}, \"side_data\": [{\"type\": \"" +
        mx_packet_side_data_name(MX_PKT_DATA_REPLAYGAIN) +
        "\", \"size\": 16, \"track_gain\": -650000, \"track_peak\": 95000, \"album_gain\": "
        "null, \"album_peak\": null}]}, "
        "{\"index\": 1, \"id\": 257, \"type\": \"video\", \"codec\": \"mpeg4\", "
        "\"codec_tag\": 0, \"time_base\": \"1/90000\", \"start_time\": null, \"duration\": null, "
        "\"nb_frames\": 0, \"bit_rate\": 0, \"disposition\": [\"default\"], \"width\": 0, "
        "\"height\": 0, \"sample_aspect_ratio\": \"0/1\", \"avg_frame_rate\": \"25/1\", "
        "\"r_frame_rate\": \"25/1\", \"extradata_size\": 0, \"metadata\": {\"language\": "
        "\"eng\"}, \"side_data\": []}, "
        "{\"index\": 2, \"id\": 0, \"type\": \"video\", \"codec\": \"png\", \"codec_tag\": 0, "
        "\"time_base\": \"1/90000\", \"start_time\": null, \"duration\": null, \"nb_frames\": 0, "
        "\"bit_rate\": 0, \"disposition\": [\"attached_pic\"], \"width\": 0, \"height\": 0, "
        "\"sample_aspect_ratio\": \"0/1\", \"avg_frame_rate\": \"0/0\", \"r_frame_rate\": "
        "\"0/0\", \"extradata_size\": 0, \"attached_pic\": {\"size\": 3, \"crc32\": \"" +
        crc + "\"}, \"metadata\": {}, \"side_data\": []}]}\n";
    EXPECT_EQ(out, want);
}

}  // namespace
