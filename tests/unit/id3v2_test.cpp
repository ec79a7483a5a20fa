// ID3v2 and ID3v1 readers: tags written by lame and GStreamer, the corner
// cases of the format, and damaged tags that must be skipped with a log line
// and without reading or allocating past what the input holds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "demux_harness.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxutil/mem.h"
#include "support/test_support.h"

namespace {

using namespace harness;
using mxtest::LogCapture;
using Dict = std::map<std::string, std::string>;

// Walks the dictionary with an empty prefix key, which matches each entry, and hands the previous
// entry back to continue from it. The strings are copied, so the map outlives the dictionary; if a
// key occurred twice, the later value would win.
Dict to_map(const MXDictionary *d)
{
    Dict m;
    const MXDictionaryEntry *e = nullptr;
    while ((e = mx_dict_get(d, "", e, MX_DICT_FLAG_PREFIX)))
        m[e->key] = e->value;
    return m;
}

// Result of one tag read. It owns the list of extra frames and frees it in the destructor, so keep
// it in place and pass it by pointer; a copy would free the same list again.
struct TagRead {
    Dict meta;
    // Stays -1 when read_tag stops early, a value no real read position can equal.
    int64_t pos_after = -1;
    ID3v2ExtraMeta *extra = nullptr;
    ~TagRead() { qx_id3v2_free_extra_meta(&extra); }
};

// Reads one tag from memory into `out`. It returns void and fills a pointer because ASSERT_NE can
// only be used in a void function; a failure there leaves this helper, not the calling test.
void read_tag(const std::vector<uint8_t> &data, TagRead *out, bool seekable = true,
              bool want_extra = true)
{
    MemInput in(data, seekable);
    ASSERT_NE(in.pb(), nullptr);
    MXDictionary *d = nullptr;
    // Without `want_extra` the reader gets a null list pointer and so has nowhere to store
    // pictures, chapters or private frames.
    qx_id3v2_read_dict(in.pb(), &d, ID3v2_DEFAULT_MAGIC, want_extra ? &out->extra : nullptr);
    // The copy has to be taken before mx_dict_free below, and the position while `in` still
    // exists.
    out->meta = to_map(d);
    out->pos_after = mxio_tell(in.pb());
    mx_dict_free(&d);
}

// Returns the first frame in list order with this four-letter id, or null. The pointer belongs to
// the list, so it is valid only as long as the owning TagRead.
const ID3v2ExtraMeta *find_extra(const ID3v2ExtraMeta *m, const char *tag)
{
    for (; m; m = m->next)
        if (!strcmp(m->tag, tag))
            return m;
    return nullptr;
}

std::vector<uint8_t> fixture_bytes(const char *name)
{
    return read_file(mxtest::fixture(std::string("tags/") + name));
}

// ---- Tags written by the tools --------------------------------------------------

TEST(Id3v2Fixtures, LameVersion23Utf16WithPicture)
{
    TagRead r;
    // The same tag is read for text keys and, further down, for its picture, since read_tag asks
    // for extra frames by default.
    read_tag(fixture_bytes("lame_v2.mp3"), &r);
    EXPECT_EQ(r.meta["title"], "Lame Title");
    EXPECT_EQ(r.meta["artist"], "Lame Artist");
    EXPECT_EQ(r.meta["album"], "Lame Album");
    EXPECT_EQ(r.meta["date"], "2019");
    EXPECT_EQ(r.meta["track"], "3/12");
    EXPECT_EQ(r.meta["genre"], "Rock");
    EXPECT_EQ(r.meta["comment"], "lame comment");
    EXPECT_EQ(r.meta["REPLAYGAIN_TRACK_GAIN"], "-6.50 dB");
    EXPECT_EQ(r.meta["REPLAYGAIN_TRACK_PEAK"], "0.950000");
    // rfind with start 0 can only match at index 0, so this is a starts-with test; the text after
    // "LAME" is left open.
    EXPECT_EQ(r.meta["encoder"].rfind("LAME", 0), 0u) << r.meta["encoder"];
    // The year must appear only under "date"; the raw frame id may not remain beside it once the
    // date has been built.
    EXPECT_EQ(r.meta.count("TYER"), 0u);

    const ID3v2ExtraMeta *m = find_extra(r.extra, "APIC");
    ASSERT_NE(m, nullptr);
    // `data` is untyped, and the cast is right only because the list entry was picked by its
    // "APIC" id.
    const auto *apic = static_cast<const ID3v2ExtraMetaAPIC *>(m->data);
    EXPECT_EQ(apic->id, MX_CODEC_ID_PNG);
    const std::vector<uint8_t> cover = fixture_bytes("cover.png");
    // The buffer size counts the zero padding behind the picture, so the picture itself is `size`
    // minus MX_PACKET_PADDING_SIZE. This is an ASSERT because the comparisons below index the
    // buffer by that length.
    ASSERT_EQ(apic->buf->size, int(cover.size()) + MX_PACKET_PADDING_SIZE);
    EXPECT_EQ(0, memcmp(apic->buf->data, cover.data(), cover.size()));
    for (int i = 0; i < MX_PACKET_PADDING_SIZE; i++)
        ASSERT_EQ(apic->buf->data[cover.size() + i], 0);

    // The reader stops at the first audio byte: the tag's own length.
    const std::vector<uint8_t> all = fixture_bytes("lame_v2.mp3");
    EXPECT_EQ(r.pos_after, qx_id3v2_tag_len(all.data()));
}

TEST(Id3v2Fixtures, LameLatin1TextBecomesUtf8)
{
    TagRead r;
    read_tag(fixture_bytes("lame_latin1.mp3"), &r);
    // One ISO-8859-1 byte 0xE9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(r.meta["title"], "Caf\xc3\xa9");
    // The literal is cut into pieces because a hex escape takes in every hex digit that follows:
    // "\xaf" directly before "code" would swallow the "c".
    EXPECT_EQ(r.meta["artist"], "\xc3\x9c" "n" "\xc3\xaf" "code Artist");
}

TEST(Id3v2Fixtures, GStreamerVersion24Utf8)
{
    TagRead r;
    read_tag(fixture_bytes("gst_id3v2.mp3"), &r);
    EXPECT_EQ(r.meta["title"], "Gst Title");
    EXPECT_EQ(r.meta["artist"], "Gst Artist");
    EXPECT_EQ(r.meta["album"], "Tag Album");
    EXPECT_EQ(r.meta["genre"], "Rock");
    EXPECT_EQ(r.meta["track"], "3/12");
    // GStreamer writes ReplayGain as RVA2 frames, which carry no text.
    EXPECT_EQ(r.meta.count("REPLAYGAIN_TRACK_GAIN"), 0u);
    const std::vector<uint8_t> all = fixture_bytes("gst_id3v2.mp3");
    EXPECT_EQ(r.pos_after, qx_id3v2_tag_len(all.data()));
}

TEST(Id3v2Fixtures, NonSeekableInputReadsTheSameTag)
{
    // The fixture is read twice, once with seeking and once without. Keys, end position and
    // picture must agree, so the reader may not depend on seeking to get past frames.
    TagRead seekable, pipe;
    read_tag(fixture_bytes("lame_v2.mp3"), &seekable, true);
    read_tag(fixture_bytes("lame_v2.mp3"), &pipe, false);
    EXPECT_EQ(seekable.meta, pipe.meta);
    EXPECT_EQ(seekable.pos_after, pipe.pos_after);
    EXPECT_NE(find_extra(pipe.extra, "APIC"), nullptr);
}

TEST(Id3v1, LameVersion1Tag)
{
    MemInput in(fixture_bytes("lame_v1.mp3"));
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    s->pb = in.pb();
    // An ID3v1 tag is the last 128 bytes of the input, so the reader has to seek there. Starting
    // from the arbitrary offset 17 lets the check below prove that the old position is restored.
    mxio_seek(s->pb, 17, SEEK_SET);
    qx_id3v1_read(s);
    Dict m = to_map(s->metadata);
    EXPECT_EQ(m["title"], "V1 Title");
    EXPECT_EQ(m["artist"], "V1 Artist");
    EXPECT_EQ(m["album"], "V1 Album");
    EXPECT_EQ(m["date"], "1999");
    EXPECT_EQ(m["comment"], "v1 comment");
    EXPECT_EQ(m["track"], "7");
    EXPECT_EQ(m["genre"], "Rock");
    EXPECT_EQ(mxio_tell(s->pb), 17);
    // The I/O context comes from `in`, so it is detached before the session is freed.
    s->pb = nullptr;
    mxformat_free_context(s);
}

TEST(Id3v1, FieldsSpacesAndLimits)
{
    // ID3v1 layout: "TAG" at 0, title at 3, artist at 33, album at 63, year at 93, comment at 97,
    // track at 126 and genre at 127. Fields left at zero count as empty and must give no key.
    std::vector<uint8_t> v1(128, 0);
    memcpy(v1.data(), "TAG", 3);
    // Trailing spaces are trimmed, which leaves nothing of this title, so the expected map has no
    // "title" at all. The artist below loses its three trailing spaces in the same way.
    memset(v1.data() + 3, ' ', 30);  // a title of spaces only
    memcpy(v1.data() + 33, "Artist   ", 9);
    // The first album byte. As UTF-8 it becomes C3 89, which the first case expects.
    v1[63] = 0xC9;  // ISO-8859-1 capital E with acute
    v1[126] = 0;    // no track
    v1[127] = 255;  // no genre
    // The leading "x" makes the input 129 bytes, one more than the tag, and that is the shortest
    // length accepted. Exactly 128 bytes gives nothing, and neither does an input that cannot
    // seek.
    struct {
        std::vector<uint8_t> data;
        bool seekable;
        Dict want;
    } cases[] = {
        {bytes("x") + v1, true, {{"artist", "Artist"}, {"album", "\xc3\x89"}}},
        {v1, true, {}},                  // not longer than the tag
        {bytes("x") + v1, false, {}},    // not seekable
    };
    for (auto &c : cases) {
        MemInput in(c.data, c.seekable);
        MXFormatContext *s = mxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->pb = in.pb();
        qx_id3v1_read(s);
        EXPECT_EQ(to_map(s->metadata), c.want);
        s->pb = nullptr;
        mxformat_free_context(s);
    }
}

TEST(Id3v1, GenreTableMatchesLame)
{
    // lame --genre-list, committed; lame modernised four spellings of the list.
    const std::map<int, std::string> renamed = {
        {40, "Alternative Rock"}, {64, "Native US"}, {67, "Psychedelic"}, {123, "A Cappella"}};
    const std::vector<uint8_t> text = fixture_bytes("lame_genres.txt");
    std::map<int, std::string> lame;
    std::string s(text.begin(), text.end());
    size_t start = 0;
    // Each line is a number, one separator character and a name. The last line may lack its
    // newline: then `nl` is npos, substr clamps the huge length to the end of the text, and
    // `start` moves to the end to stop the loop.
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        std::string line = s.substr(start, nl - start);
        start = nl == std::string::npos ? s.size() : nl + 1;
        char *end;
        const long n = strtol(line.c_str(), &end, 10);
        // `end` points just behind the digits, so end + 1 skips the single separator.
        lame[int(n)] = std::string(end + 1);
    }
    // The map drops duplicate numbers, so this size together with the lookups below shows that
    // numbers 0 to kId3v1GenreMax each occur once.
    ASSERT_EQ(lame.size(), size_t(kId3v1GenreMax + 1));
    for (int i = 0; i <= kId3v1GenreMax; i++) {
        // For the four renamed genres the loop checks lame's spelling against `renamed`; all other
        // entries are compared with the reader's own table.
        auto r = renamed.find(i);
        if (r != renamed.end())
            EXPECT_EQ(lame[i], r->second);
        else
            EXPECT_EQ(lame[i], qx_id3v1_genre_str[i]) << i;
    }
    // The loop does not look at the table's text for renamed entries, so index 40 is pinned here
    // on its own.
    EXPECT_STREQ(qx_id3v1_genre_str[40], "AlternRock");
    EXPECT_STREQ(qx_id3v1_genre_str[147], "SynthPop");
}

// ---- The format's corner cases -------------------------------------------------------

TEST(Id3v2, MatchAndLength)
{
    // The declared size 0x81 is 129. Stored sync-safe, with seven bits per byte, it ends in 01 01,
    // and the ten header bytes come on top of it.
    std::vector<uint8_t> h = tag(4, {}, 0, 0x81);  // 1 << 7 | 1
    EXPECT_TRUE(qx_id3v2_match(h.data(), "ID3"));
    EXPECT_EQ(qx_id3v2_tag_len(h.data()), 10 + 129);
    // Byte 5 holds the flags. The footer bit adds ten more bytes to the length: 10 + 129 + 10 =
    // 149.
    h[5] = 0x10;  // footer
    EXPECT_EQ(qx_id3v2_tag_len(h.data()), 10 + 129 + 10);
    // Bytes 3 and 4 are the version and may not be 0xff; bytes 6 to 9 are the sync-safe size and
    // may not have the top bit set; byte 0 belongs to the magic.
    const struct {
        int index;
        uint8_t value;
    } breaks[] = {{3, 0xff}, {4, 0xff}, {6, 0x80}, {7, 0x80}, {8, 0x80}, {9, 0x80}, {0, 'X'}};
    for (const auto &b : breaks) {
        // Each round starts from a fresh valid header, so a rejection can only come from the one
        // byte that was changed.
        std::vector<uint8_t> x = tag(4, {}, 0, 5);
        x[b.index] = b.value;
        EXPECT_FALSE(qx_id3v2_match(x.data(), "ID3")) << b.index;
    }
}

TEST(Id3v2, Version24AmbiguousFrameSizes)
{
    // A size field of 0x00000100: 128 bytes when read sync-safe, 256 plain.
    const std::vector<uint8_t> body128 = text(3, "A") + std::vector<uint8_t>(126, 'a');
    // One encoding byte, one letter and the filler give 128 and 256 bytes. The encoding byte is
    // not part of the title, hence the 127 and 255 expected below.
    const std::vector<uint8_t> body256 = text(3, "B") + std::vector<uint8_t>(254, 'b');
    std::vector<uint8_t> f128 = frame(4, "TIT2", body128, 0, 0x100);
    // frame() writes the size sync-safe; patch the raw field to 00 00 01 00.
    f128[4] = 0, f128[5] = 0, f128[6] = 1, f128[7] = 0;
    std::vector<uint8_t> f256 = frame(4, "TIT2", body256, 0, 0x100);
    f256[4] = 0, f256[5] = 0, f256[6] = 1, f256[7] = 0;
    // Only the right reading of the ambiguous size lands on this frame. A wrong one would swallow
    // it or continue in the middle of the title, so "Next" shows which size was used.
    const std::vector<uint8_t> next = frame(4, "TPE1", text(3, "Next"));

    TagRead a;
    // The 200 zero bytes leave room for 256 bytes after the first frame header (128 + 15 + 200 =
    // 343), so the tag's end alone cannot rule out the plain reading.
    read_tag(tag(4, f128 + next + std::vector<uint8_t>(200, 0)), &a);
    EXPECT_EQ(a.meta["artist"], "Next");
    EXPECT_EQ(a.meta["title"].size(), 127u);

    TagRead b;
    read_tag(tag(4, f256 + next + std::vector<uint8_t>(200, 0)), &b);
    EXPECT_EQ(b.meta["artist"], "Next");
    EXPECT_EQ(b.meta["title"].size(), 255u);
}

TEST(Id3v2, DatesGenresAndUserFrames)
{
    // TDAT is day then month, so "0103" is 1 March. The explicit string lengths keep the embedded
    // zero bytes, for example 3 + 4 + 1 + 5 = 13 for language, description, terminator and lyrics.
    // An empty description gives the bare key "comment", and the empty TPE2 gives no key.
    const std::vector<uint8_t> frames =
        frame(3, "TYER", text(0, "2019")) + frame(3, "TDAT", text(0, "0103")) +
        frame(3, "TIME", text(0, "1230")) + frame(3, "TCON", text(0, "(17)")) +
        frame(3, "TXXX", text(0, std::string("mood\0calm", 9))) +
        frame(3, "USLT", text(0, std::string("engdesc\0words", 13))) +
        frame(3, "COMM", text(0, std::string("eng\0no key", 10))) +
        frame(3, "TPE2", text(0, ""));
    TagRead r;
    read_tag(tag(3, frames), &r);
    EXPECT_EQ(r.meta, (Dict{{"date", "2019-03-01 12:30"},
                            {"genre", "Rock"},
                            {"mood", "calm"},
                            {"lyrics-desc-eng", "words"},
                            {"comment", "no key"}}));

    // A number is looked up with or without parentheses. 200 is outside the table and stays as
    // written, and so does text that is no number.
    const struct {
        const char *tcon;
        const char *genre;
    } genres[] = {{"17", "Rock"}, {"(200)", "(200)"}, {"(147)", "SynthPop"}, {"Ska", "Ska"}};
    for (const auto &g : genres) {
        TagRead t;
        read_tag(tag(4, frame(4, "TCON", text(3, g.tcon))), &t);
        EXPECT_EQ(t.meta["genre"], g.genre) << g.tcon;
    }

    // Date parts that are not four digits stay as they are.
    TagRead d;
    read_tag(tag(3, frame(3, "TYER", text(0, "19")) + frame(3, "TDAT", text(0, "0103"))), &d);
    EXPECT_EQ(d.meta, (Dict{{"TYER", "19"}, {"TDAT", "0103"}}));
}

TEST(Id3v2, Version22Frames)
{
    // The three-letter ids of version 2.2 must end up under the same keys as their four-letter
    // successors.
    const std::vector<uint8_t> frames = frame22("TT2", text(0, "Old Title")) +
                                        frame22("TP1", text(0, "Old Artist")) +
                                        frame22("COM", text(0, std::string("eng\0c", 5)));
    TagRead r;
    read_tag(tag(2, frames), &r);
    EXPECT_EQ(r.meta, (Dict{{"title", "Old Title"}, {"artist", "Old Artist"}, {"comment", "c"}}));
}

TEST(Id3v2, ConsecutiveTagsAndFooter)
{
    // Flag 0x10 announces a footer, built here from "3DI" and seven more bytes. If the reader did
    // not skip these ten bytes, it would not find the second tag directly behind them.
    const std::vector<uint8_t> one = tag(4, frame(4, "TIT2", text(3, "One")), 0x10) +
                                     bytes("3DI") + std::vector<uint8_t>(7, 0);
    const std::vector<uint8_t> two = tag(3, frame(3, "TPE1", text(0, "Two")));
    TagRead r;
    read_tag(one + two + bytes("audio"), &r);
    EXPECT_EQ(r.meta, (Dict{{"title", "One"}, {"artist", "Two"}}));
    // Both tags are consumed and the five bytes of "audio" are left unread.
    EXPECT_EQ(r.pos_after, int64_t(one.size() + two.size()));
}

TEST(Id3v2, UnsynchronisationAndCompression)
{
    // Tag-level unsynchronisation: FF 00 E9 is FF E9.
    TagRead u;
    // The first byte, 0x00, is the encoding (ISO-8859-1). The rest shrinks from FF 00 E9 to FF E9,
    // which is C3 BF C3 A9 in UTF-8.
    read_tag(tag(3, frame(3, "TIT2", {0x00, 0xff, 0x00, 0xe9}), 0x80), &u);
    EXPECT_EQ(u.meta["title"], "\xc3\xbf\xc3\xa9");

    // 2.4: data-length indicator and compression flags, zlib payload.
    const std::string plain = "\x03" "Compressed title";
    // compressBound gives the worst case, and the vector is cut to the real length afterwards. The
    // encoding byte 3 is compressed along with the text; its literal stands apart because "\x03C"
    // would be read as one escape.
    std::vector<uint8_t> z(compressBound(uLong(plain.size())));
    uLongf zlen = uLongf(z.size());
    ASSERT_EQ(compress(z.data(), &zlen, reinterpret_cast<const Bytef *>(plain.data()),
                       uLong(plain.size())),
              Z_OK);
    z.resize(zlen);
    TagRead c;
    // Flags 0x0009 are compression (0x08) plus data-length indicator (0x01). The length is 17, and
    // below 128 a plain and a sync-safe number have the same bytes.
    read_tag(tag(4, frame(4, "TIT2", be32(uint32_t(plain.size())) + z, 0x0009)), &c);
    EXPECT_EQ(c.meta["title"], "Compressed title");

    // 2.3 marks compression in its own bit (0x0080), always with the size.
    TagRead c3;
    read_tag(tag(3, frame(3, "TIT2", be32(uint32_t(plain.size())) + z, 0x0080)), &c3);
    EXPECT_EQ(c3.meta["title"], "Compressed title");

    // An announced length smaller than the output is refused as zlib would.
    LogCapture log;
    TagRead small;
    // The frame announces 4 bytes while the data expands to 17. The -5 in the expected message is
    // zlib's Z_BUF_ERROR.
    read_tag(tag(4, frame(4, "TIT2", be32(4) + z, 0x0009)), &small);
    EXPECT_EQ(small.meta.count("title"), 0u);
    EXPECT_TRUE(log.contains("Failed to uncompress tag: -5")) << log.lines().size();
}

TEST(Id3v2, ExtraFramesPicturesChaptersPrivate)
{
    const std::vector<uint8_t> png = fixture_bytes("cover.png");
    // Encoding, MIME type with terminator, picture type 3 and description, followed by the image.
    // The 20 is 10 + 1 + 9; the spaces after "Front" must be trimmed.
    const std::vector<uint8_t> apic =
        text(0, std::string("image/png\0\x03" "Front   \0", 20)) + png;
    // Element id, start and end time, two offset fields, then an embedded frame that supplies the
    // chapter's title.
    const std::vector<uint8_t> chap =
        bytes(std::string("ch0\0", 4)) + be32(0) + be32(1500) + be32(0xffffffff) +
        be32(0xffffffff) + frame(4, "TIT2", text(3, "Intro"));
    // This chapter has no embedded frame, so its title falls back to the element id "ch1".
    const std::vector<uint8_t> chap2 =
        bytes(std::string("ch1\0", 4)) + be32(1500) + be32(3000) + be32(0) + be32(0);
    // Owner "a", a terminator, then the bytes 01 and 41. The first is not printable and comes out
    // as the four characters \x01, while 0x41 stays "A".
    const std::vector<uint8_t> priv = bytes(std::string("a\0\x01\x41", 4));
    const std::vector<uint8_t> geob = text(0, std::string("text/plain\0f.txt\0desc\0DATA", 26));
    TagRead r;
    read_tag(tag(4, frame(4, "APIC", apic) + frame(4, "CHAP", chap) + frame(4, "CHAP", chap2) +
                        frame(4, "PRIV", priv) + frame(4, "GEOB", geob)),
             &r);

    const auto *pic = static_cast<const ID3v2ExtraMetaAPIC *>(find_extra(r.extra, "APIC")->data);
    EXPECT_STREQ(reinterpret_cast<const char *>(pic->description), "Front");
    EXPECT_STREQ(pic->type, "Cover (front)");
    EXPECT_EQ(pic->buf->size - MX_PACKET_PADDING_SIZE, int(png.size()));

    const auto *g = static_cast<const ID3v2ExtraMetaGEOB *>(find_extra(r.extra, "GEOB")->data);
    EXPECT_STREQ(reinterpret_cast<const char *>(g->mime_type), "text/plain");
    EXPECT_STREQ(reinterpret_cast<const char *>(g->file_name), "f.txt");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(g->data), g->datasize), "DATA");

    // Into a session: chapters in tag order, the private frame escaped.
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_NE(s, nullptr);
    s->iformat = nullptr;
    ASSERT_EQ(qx_id3v2_parse_chapters(s, &r.extra), 0);
    ASSERT_EQ(s->nb_chapters, 2u);
    EXPECT_EQ(s->chapters[0]->start, 0);
    EXPECT_EQ(s->chapters[0]->end, 1500);
    EXPECT_EQ(s->chapters[1]->start, 1500);
    // A time base of 1/1000 means the chapter times are kept in milliseconds, just as the tag
    // stores them.
    EXPECT_EQ(s->chapters[0]->time_base.den, 1000);
    EXPECT_EQ(to_map(s->chapters[0]->metadata), (Dict{{"title", "Intro"}}));
    EXPECT_EQ(to_map(s->chapters[1]->metadata), (Dict{{"title", "ch1"}}));
    ASSERT_EQ(qx_id3v2_parse_priv(s, &r.extra), 0);
    EXPECT_EQ(to_map(s->metadata), (Dict{{"id3v2_priv.a", "\\x01A"}}));
    ASSERT_EQ(qx_id3v2_parse_apic(s, &r.extra), 0);
    ASSERT_EQ(s->nb_streams, 1u);
    EXPECT_EQ(s->streams[0]->codecpar->codec_id, MX_CODEC_ID_PNG);
    EXPECT_TRUE(s->streams[0]->disposition & MX_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(to_map(s->streams[0]->metadata),
              (Dict{{"title", "Front"}, {"comment", "Cover (front)"}}));
    // The packet size leaves out the padding, unlike the buffer size checked above.
    EXPECT_EQ(s->streams[0]->attached_pic.size, int(png.size()));
    EXPECT_TRUE(s->streams[0]->attached_pic.flags & MX_PKT_FLAG_KEY);
    mxformat_free_context(s);
}

// ---- Damaged and unsupported tags --------------------------------------------------

TEST(Id3v2Damaged, SkippedWithTheirLogLines)
{
    const std::vector<uint8_t> good = frame(4, "TPE1", text(3, "Kept"));
    // A null `log` means that no message is checked. Most cases put a valid artist frame beside
    // the damage to show whether reading goes on: a frame that is too long ends the tag but keeps
    // "Kept", whereas an indicator with 2 of its 4 bytes ends it before the later artist frame.
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        Dict want;
        const char *log;
    } cases[] = {
        {"frame beyond the tag", tag(4, good + frame(4, "TIT2", text(3, "x"), 0, 500)),
         {{"artist", "Kept"}}, nullptr},
        {"frame beyond the input", tag(4, good + frame(4, "TIT2", text(3, "abc"), 0, 300), 0, 400),
         {{"artist", "Kept"}}, "Failed to read tag data"},
        {"unknown encoding", tag(4, good + frame(4, "TIT2", text(7, "abc"))),
         {{"artist", "Kept"}}, "Unknown encoding"},
        {"wrong byte-order mark", tag(3, frame(3, "TIT2", {1, 0x12, 0x34, 'A', 0})), {},
         "Incorrect BOM value"},
        {"no room for the byte-order mark", tag(3, frame(3, "TIT2", {1, 0xff})), {},
         "Cannot read BOM value, input too short"},
        {"encrypted frame", tag(4, frame(4, "TIT2", text(3, "secret"), 0x0004) + good),
         {{"artist", "Kept"}}, "Skipping encrypted ID3v2 frame TIT2."},
        {"encrypted 2.3 frame", tag(3, frame(3, "TIT2", text(0, "secret"), 0x0040)), {},
         "Skipping encrypted ID3v2 frame TIT2."},
        {"junk in the padding",
         tag(4, good + bytes(std::string("\0X\0\0", 4)) + syncsafe(5) + std::vector<uint8_t>(7, 0)),
         {{"artist", "Kept"}}, "invalid frame id, assuming padding"},
        {"empty frame", tag(4, frame(4, "TIT2", {}) + good), {{"artist", "Kept"}},
         "Invalid empty frame TIT2, skipping."},
        {"2.2 compression", tag(2, frame22("TT2", text(0, "x")), 0x40), {},
         "ID3v2.2 tag skipped, cannot handle compression"},
        {"version 5", tag(5, good), {}, "ID3v2.5 tag skipped, cannot handle version"},
        {"short extended header", tag(4, syncsafe(2) + good, 0x40), {},
         "ID3v2.4 tag skipped, cannot handle invalid extended header length"},
        {"long extended header", tag(3, syncsafe(100) + good, 0x40), {},
         "ID3v2.3 tag skipped, cannot handle extended header too long."},
        {"corrupt zlib data", tag(4, frame(4, "TIT2", be32(10) + bytes("notzlib"), 0x0009) + good),
         {{"artist", "Kept"}}, "Failed to uncompress tag: -3"},
        {"data length without room", tag(4, frame(4, "TIT2", {1, 2}, 0x0001) + good), {}, nullptr},
    };
    for (const auto &c : cases) {
        // A new capture per case keeps an earlier case's message from satisfying this one.
        LogCapture log;
        TagRead r;
        read_tag(c.data, &r);
        EXPECT_EQ(r.meta, c.want) << c.name;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
        // The input is left at the tag's declared end, or at the input's end.
        EXPECT_EQ(r.pos_after,
                  std::min<int64_t>(qx_id3v2_tag_len(c.data.data()), int64_t(c.data.size())))
            << c.name;
    }
}

TEST(Id3v2Damaged, BrokenUtf16EndsTheText)
{
    // Encoding 1 carries a byte-order mark (FF FE is little-endian); encoding 2 is big-endian
    // without one. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. In the
    // broken cases the text before the error is kept and all after it is dropped.
    const struct {
        std::vector<uint8_t> body;
        const char *want;
    } cases[] = {
        // "A", a high surrogate followed by "B" instead of a low one.
        {{1, 0xff, 0xfe, 'A', 0, 0x00, 0xd8, 'B', 0}, "A"},
        // A lone low surrogate.
        {{2, 0, 'A', 0xdc, 0x00, 0, 'C'}, "A"},
        // A proper pair: U+1F600.
        {{2, 0, 'A', 0xd8, 0x3d, 0xde, 0x00}, "A\xf0\x9f\x98\x80"},
        // A high surrogate at the very end.
        {{2, 0, 'A', 0xd8, 0x3d}, "A"},
    };
    for (const auto &c : cases) {
        TagRead r;
        read_tag(tag(3, frame(3, "TIT2", c.body)), &r);
        EXPECT_EQ(r.meta["title"], c.want);
    }
}

TEST(Id3v2Damaged, DeclaredSizesDoNotSizeAllocations)
{
    // A tag and frame declaring 256 MB in a 40-byte input, a compressed frame
    // announcing 2 GB of output: with allocations capped at 1 MB both are
    // read (or refused) without a large block ever being asked for.
    mx_max_alloc(1 << 20);
    const std::string plain = "\x03" "Small";
    std::vector<uint8_t> z(64);
    uLongf zlen = uLongf(z.size());
    ASSERT_EQ(compress(z.data(), &zlen, reinterpret_cast<const Bytef *>(plain.data()),
                       uLong(plain.size())),
              Z_OK);
    z.resize(zlen);
    // 0x0fffffff is the largest size that four sync-safe bytes can hold (28 bits). The frame
    // declares slightly less, so it fits the tag and fails only when the input runs out.
    const struct {
        std::vector<uint8_t> data;
        Dict want;
        const char *log;
    } cases[] = {
        {tag(3, frame(3, "TPE1", text(3, "Kept")) + frame(3, "TIT2", text(3, "x"), 0, 0x0fff0000),
             0, 0x0fffffff),
         {{"artist", "Kept"}}, "Failed to read tag data"},
        {tag(4, frame(4, "TIT2", be32(0x7fffffff) + z, 0x0009)), {{"title", "Small"}}, nullptr},
    };
    for (const auto &c : cases) {
        for (bool seekable : {true, false}) {
            LogCapture log;
            TagRead r;
            read_tag(c.data, &r, seekable);
            EXPECT_EQ(r.meta, c.want);
            if (c.log) {
                EXPECT_TRUE(log.contains(c.log));
            }
            // This message would mean that a block above the limit had been requested, even if the
            // tag still came out right.
            EXPECT_FALSE(log.contains("Failed to alloc"));
        }
    }
    mx_max_alloc(INT_MAX);
}

TEST(Id3v2Damaged, NoTagLeavesTheInputWhereItWas)
{
    // The inputs are foreign data, a magic without the rest of its header, nothing at all, and a
    // real header declaring five missing bytes. The last is consumed up to the input's end:
    // min(15, 10) = 10.
    const struct {
        std::vector<uint8_t> data;
    } cases[] = {{bytes("MXTEST data")}, {bytes("ID3")}, {{}}, {tag(4, {}, 0, 5)}};
    for (const auto &c : cases) {
        for (bool seekable : {true, false}) {
            MemInput in(c.data, seekable);
            MXDictionary *d = nullptr;
            qx_id3v2_read_dict(in.pb(), &d, ID3v2_DEFAULT_MAGIC, nullptr);
            // The length test comes first because the match looks at all ten header bytes, which
            // shorter inputs do not have.
            const int64_t want = c.data.size() >= 10 && qx_id3v2_match(c.data.data(), "ID3")
                                     ? std::min<int64_t>(qx_id3v2_tag_len(c.data.data()),
                                                         int64_t(c.data.size()))
                                     : 0;
            EXPECT_EQ(mxio_tell(in.pb()), want);
            mx_dict_free(&d);
        }
    }
}

TEST(Id3v2Damaged, AllocationFailuresLeakNothing)
{
    const std::vector<uint8_t> data = fixture_bytes("lame_v2.mp3");
    // The body runs with allocations failing at different points, so each step has to cope with
    // what the previous one left behind. Return values are ignored, since only crashes and leaks
    // matter here.
    mxtest::for_each_alloc_failure([&] {
        MemInput in(data);
        // Creating the input allocates too and may be the step that fails; nothing else has been
        // created by then.
        if (!in.pb())
            return;
        MXDictionary *d = nullptr;
        ID3v2ExtraMeta *extra = nullptr;
        qx_id3v2_read_dict(in.pb(), &d, ID3v2_DEFAULT_MAGIC, &extra);
        MXFormatContext *s = mxformat_alloc_context();
        if (s) {
            qx_id3v2_parse_apic(s, &extra);
            qx_id3v2_parse_chapters(s, &extra);
            qx_id3v2_parse_priv(s, &extra);
            mxformat_free_context(s);
        }
        // The list and the dictionary are released on both paths, whether or not a session could
        // be allocated.
        qx_id3v2_free_extra_meta(&extra);
        mx_dict_free(&d);
    });
}

}  // namespace
