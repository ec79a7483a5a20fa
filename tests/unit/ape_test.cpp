// APE tags at the end of the input, ReplayGain export and key conversion.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "demux_harness.h"
#include "libmxformat/id3v2_internal.h"
#include "support/test_support.h"

namespace {

using namespace harness;
using mxtest::LogCapture;
using Dict = std::map<std::string, std::string>;

// Passing the previous entry back as e resumes the lookup behind it, and null ends the loop. The
// map sorts its keys, so comparisons ignore the dictionary's own order, and a repeated key would
// keep its last value.
Dict to_map(const MXDictionary *d)
{
    Dict m;
    const MXDictionaryEntry *e = nullptr;
    while ((e = mx_dict_get(d, "", e, MX_DICT_FLAG_PREFIX)))
        m[e->key] = e->value;
    return m;
}

// Least significant byte first: 2000 (0x7d0) becomes d0 07 00 00.
std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A field is laid out as value size, flags, key, a zero byte and the value. A size of -1 writes
// the real length; other sizes are written as given, so a test can state a length that disagrees
// with the bytes.
std::vector<uint8_t> ape_field(const std::string &key, const std::vector<uint8_t> &value,
                               uint32_t flags = 0, int64_t size = -1)
{
    return le32(size < 0 ? uint32_t(value.size()) : uint32_t(size)) + le32(flags) +
           bytes(key) + std::vector<uint8_t>{0} + value;
}

// The defaults describe a consistent tag. size and count are 64 bits wide so that -1 can mean
// "derive it" while every 32-bit value can still be forced.
struct Footer {
    uint32_t version = 2000;
    int64_t size = -1;    // fields + footer when -1
    int64_t count = -1;   // number of fields given when -1
    uint32_t flags = 0;
};

// Writes no header, just the fields and a 32-byte footer: 8 bytes of magic, four 32-bit numbers
// and 8 zero bytes. The stated size includes the footer, so a lone "Title" field with value "T" (4
// + 4 + 5 + 1 + 1 = 15 bytes) gives 47.
std::vector<uint8_t> ape_tag(const std::vector<std::vector<uint8_t>> &fields, Footer f = {})
{
    std::vector<uint8_t> body;
    for (const auto &x : fields)
        body = body + x;
    const uint32_t size = f.size < 0 ? uint32_t(body.size() + 32) : uint32_t(f.size);
    const uint32_t count = f.count < 0 ? uint32_t(fields.size()) : uint32_t(f.count);
    return body + bytes("APETAGEX") + le32(f.version) + le32(size) + le32(count) + le32(f.flags) +
           std::vector<uint8_t>(8, 0);
}

// A session over data with qx_ape_parse_tag applied.
struct Parsed {
    MXFormatContext *s = nullptr;
    int64_t start = -1;
    ~Parsed()
    {
        if (s) {
            // pb is borrowed from the test's MemInput, so it is detached before the session is
            // freed. Declare the MemInput before the Parsed so that it outlives it.
            s->pb = nullptr;
            mxformat_free_context(s);
        }
    }
};

// ASSERT_NE needs a function returning void, so the results go out through p.
void parse(MemInput &in, Parsed *p)
{
    p->s = mxformat_alloc_context();
    ASSERT_NE(p->s, nullptr);
    p->s->pb = in.pb();
    p->start = qx_ape_parse_tag(p->s);
}

TEST(ApeTag, GStreamerTagAtTheEnd)
{
    const std::vector<uint8_t> data = read_file(mxtest::fixture("tags/gst_apev2_end.mp3"));
    const std::vector<uint8_t> plain = read_file(mxtest::fixture("tags/plain.mp3"));
    MemInput in(data);
    Parsed p;
    parse(in, &p);
    // The tag carries a header: it starts right after the audio.
    EXPECT_EQ(p.start, int64_t(plain.size()));
    EXPECT_EQ(to_map(p.s->metadata), (Dict{{"TITLE", "Gst Title"},
                                           {"ARTIST", "Gst Artist"},
                                           {"ALBUM", "Tag Album"},
                                           {"GENRE", "Rock"},
                                           {"TRACK", "3/12"},
                                           {"REPLAYGAIN_TRACK_GAIN", "-6.5"},
                                           {"REPLAYGAIN_TRACK_PEAK", "0.94999999999999996"},
                                           {"REPLAYGAIN_ALBUM_GAIN", "-7.25"},
                                           {"REPLAYGAIN_ALBUM_PEAK", "0.98999999999999999"}}));

    MXStream *st = mxformat_new_stream(p.s, nullptr);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(qx_replaygain_export(st, p.s->metadata), 0);
    ASSERT_EQ(st->nb_side_data, 1);
    ASSERT_EQ(st->side_data[0].type, MX_PKT_DATA_REPLAYGAIN);
    MXReplayGain rg;
    memcpy(&rg, st->side_data[0].data, sizeof(rg));
    // Gains are stored in units of 1/100000, so "-6.5" becomes -650000.
    EXPECT_EQ(rg.track_gain, -650000);
    EXPECT_EQ(rg.track_peak, 94999u);  // five digits of the fraction
    EXPECT_EQ(rg.album_gain, -725000);
    EXPECT_EQ(rg.album_peak, 98999u);
}

// The same export fed from ID3v2 frames instead of an APE tag. The dictionary is not attached to
// the session, so both are freed separately.
TEST(ApeTag, LameReplayGainFramesExportToo)
{
    MemInput in(read_file(mxtest::fixture("tags/lame_v2.mp3")));
    MXDictionary *d = nullptr;
    qx_id3v2_read_dict(in.pb(), &d, ID3v2_DEFAULT_MAGIC, nullptr);
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    MXStream *st = mxformat_new_stream(s, nullptr);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(qx_replaygain_export(st, d), 0);
    ASSERT_EQ(st->nb_side_data, 1);
    MXReplayGain rg;
    memcpy(&rg, st->side_data[0].data, sizeof(rg));
    EXPECT_EQ(rg.track_gain, -650000);
    EXPECT_EQ(rg.track_peak, 95000u);
    // INT32_MIN marks a gain without a usable value; the matching peak is then 0.
    EXPECT_EQ(rg.album_gain, INT32_MIN);
    EXPECT_EQ(rg.album_peak, 0u);
    mx_dict_free(&d);
    mxformat_free_context(s);
}

TEST(ApeTag, ReplayGainValues)
{
    // The expected gain is the number times 100000, with digits after the fifth decimal cut, not
    // rounded: "1.123456" gives 112345. Leading blanks and a trailing unit are ignored, "0x10" is
    // read as hexadecimal 16 and "010" as octal 8. 21474.83647 lands exactly on INT32_MAX, while
    // 21475 would need 2147500000 and is out of range.
    const struct {
        const char *text;
        int32_t gain;
    } cases[] = {
        {"-6.5", -650000},       {" \t-0.5 dB", -50000},  {"0x10", 1600000},
        {"010", 800000},         {"1.123456", 112345},   {"21474.83647", INT32_MAX},
        {"21475", INT32_MIN},    {"-21475", INT32_MIN},  {"junk", 0},
    };
    for (const auto &c : cases) {
        MXFormatContext *s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        MXStream *st = mxformat_new_stream(s, nullptr);
        ASSERT_NE(st, nullptr);
        MXDictionary *d = nullptr;
        mx_dict_set(&d, "REPLAYGAIN_TRACK_GAIN", c.text, 0);
        ASSERT_EQ(qx_replaygain_export(st, d), 0);
        // An out-of-range gain with nothing else in the dictionary leaves nothing to export, so no
        // side data appears. "junk" is different: it reads as 0 and is exported.
        if (c.gain == INT32_MIN) {
            EXPECT_EQ(st->nb_side_data, 0) << c.text;
        } else {
            ASSERT_EQ(st->nb_side_data, 1) << c.text;
            MXReplayGain rg;
            memcpy(&rg, st->side_data[0].data, sizeof(rg));
            EXPECT_EQ(rg.track_gain, c.gain) << c.text;
        }
        mx_dict_free(&d);
        mxformat_free_context(s);
    }
}

TEST(ApeTag, DamagedTagsAreRefused)
{
    const std::vector<uint8_t> audio(100, 0x55);
    const std::vector<uint8_t> title = ape_field("Title", bytes("T"));
    // Braced footers fill version, size, count and flags in that order, with -1 keeping the
    // derived value. Where found is false the footer itself is refused and no metadata may appear.
    // Where it is true only a later field is bad, and the Title read before it must survive. For
    // scale, the "beyond the input" case claims 1000 bytes in an input of 100 + 47.
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        bool found;
        Dict want;
        const char *log;
    } cases[] = {
        {"version", audio + ape_tag({title}, {2001}), false, {},
         "Unsupported tag version. (>=2000)"},
        {"way too big", audio + ape_tag({title}, {2000, 32 + 16 * 1024 * 1024 + 1}), false, {},
         "Tag size is way too big"},
        {"below the footer size", audio + ape_tag({title}, {2000, 8}), false, {},
         "Tag size is way too big"},
        {"beyond the input", audio + ape_tag({title}, {2000, 1000}), false, {},
         "Invalid tag size 1000."},
        {"too many fields", audio + ape_tag({title}, {2000, -1, 65537}), false, {},
         "Too many tag fields (65537)"},
        {"a header", audio + ape_tag({title}, {2000, -1, -1, 1u << 29}), false, {},
         "APE Tag is a header"},
        {"bad key", audio + ape_tag({title, ape_field("a\x01", bytes("x"))}), true,
         {{"Title", "T"}}, "Invalid APE tag key 'a'."},
        {"huge value", audio + ape_tag({title, ape_field("Big", {}, 0, 0x7fffffc0)}), true,
         {{"Title", "T"}}, "APE tag size too large."},
        {"value past the tag", audio + ape_tag({title, ape_field("Big", bytes("xy"), 0, 40)}), true,
         {{"Title", "T"}}, "APE tag field overruns the tag"},
        {"more fields than bytes", audio + ape_tag({title}, {2000, -1, 3}), true,
         {{"Title", "T"}}, "APE tag field overruns the tag"},
        {"no footer", audio + bytes("APETAGEY") + std::vector<uint8_t>(24, 0), false, {},
         nullptr},
        {"shorter than a footer", bytes("APETAGEX"), false, {}, nullptr},
    };
    for (const auto &c : cases) {
        // Constructing the capture empties the shared list, so a message from an earlier case
        // cannot satisfy this one.
        LogCapture log;
        MemInput in(c.data);
        Parsed p;
        parse(in, &p);
        // A start of 0 is the answer for "no usable tag".
        EXPECT_EQ(p.start != 0, c.found) << c.name;
        EXPECT_EQ(to_map(p.s->metadata), c.want) << c.name;
        EXPECT_EQ(p.s->nb_streams, 0u) << c.name;
        // A null log means no message is demanded; it does not check that nothing was logged.
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
    }
}

TEST(ApeTag, BinaryFields)
{
    const std::vector<uint8_t> png = read_file(mxtest::fixture("tags/cover.png"));
    // Flag 2 marks a binary field, whose value is a file name, a zero byte and then the contents.
    // The explicit lengths 10 and 14 keep the embedded zero, where a string built from the bare
    // literal would stop at it.
    const std::vector<uint8_t> data =
        std::vector<uint8_t>(64, 0x55) +
        ape_tag({ape_field("Cover Art (Front)", bytes(std::string("cover.png\0", 10)) + png, 2),
                 ape_field("Notes", bytes(std::string("notes.txt\0DATA", 14)), 2),
                 ape_field("Bare", bytes("no-terminator"), 2), ape_field("Artist", bytes("A"))});
    LogCapture log;
    MemInput in(data);
    Parsed p;
    parse(in, &p);
    // ape_tag() writes no header, so the tag starts right behind the 64 filler bytes.
    EXPECT_EQ(p.start, 64);
    // Without a zero byte the value cannot be split into name and contents. Only that field is
    // dropped: Artist, which follows it, is still read.
    EXPECT_TRUE(log.contains("Skipping binary tag 'Bare'."));
    EXPECT_EQ(to_map(p.s->metadata), (Dict{{"Artist", "A"}}));
    // Streams come in field order, the picture first and then the notes.
    ASSERT_EQ(p.s->nb_streams, 2u);

    const MXStream *pic = p.s->streams[0];
    EXPECT_TRUE(pic->disposition & MX_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(pic->codecpar->codec_type, MXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(pic->codecpar->codec_id, MX_CODEC_ID_PNG);
    // The field's key becomes the metadata key and the file name its value.
    EXPECT_EQ(to_map(pic->metadata), (Dict{{"Cover Art (Front)", "cover.png"}}));
    ASSERT_EQ(pic->attached_pic.size, int(png.size()));
    EXPECT_EQ(0, memcmp(pic->attached_pic.data, png.data(), png.size()));
    EXPECT_TRUE(pic->attached_pic.flags & MX_PKT_FLAG_KEY);

    const MXStream *att = p.s->streams[1];
    EXPECT_EQ(att->codecpar->codec_type, MXMEDIA_TYPE_ATTACHMENT);
    // Just the bytes behind the file name's zero byte are kept, here the four of "DATA".
    ASSERT_EQ(att->codecpar->extradata_size, 4);
    EXPECT_EQ(0, memcmp(att->codecpar->extradata, "DATA", 4));
}

TEST(MetadataConv, RenamesByTables)
{
    // Each row pairs a native key with its generic name, and a null row ends the table.
    // qx_metadata_conv() takes the target table before the source table, with null standing for
    // the generic names.
    static const MXMetadataConv kTable[] = {{"TIT2", "title"}, {"TPE1", "artist"}, {nullptr, nullptr}};
    static const MXMetadataConv kOther[] = {{"NAME", "title"}, {nullptr, nullptr}};
    MXDictionary *d = nullptr;
    mx_dict_set(&d, "tit2", "a", 0);
    mx_dict_set(&d, "Other", "b", 0);
    mx_dict_set(&d, "title", "c", 0);
    qx_metadata_conv(&d, kTable, kTable);  // the same table: nothing happens
    EXPECT_EQ(to_map(d), (Dict{{"tit2", "a"}, {"Other", "b"}, {"title", "c"}}));
    // "tit2" matches "TIT2" regardless of case and turns into "title" with value "a"; the entry
    // already called "title" comes later and overwrites it with "c". "Other" is in neither table
    // and passes through unchanged.
    qx_metadata_conv(&d, nullptr, kTable);  // to generic: the later "title" wins
    EXPECT_EQ(to_map(d), (Dict{{"title", "c"}, {"Other", "b"}}));
    qx_metadata_conv(&d, kOther, nullptr);  // generic to another native set
    EXPECT_EQ(to_map(d), (Dict{{"NAME", "c"}, {"Other", "b"}}));
    // Goes through the generic name: NAME to title by kOther, then title to TIT2 by kTable.
    qx_metadata_conv(&d, kTable, kOther);  // from one native set to the other
    EXPECT_EQ(to_map(d), (Dict{{"TIT2", "c"}, {"Other", "b"}}));
    mx_dict_free(&d);
}

}  // namespace
