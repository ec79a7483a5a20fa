// ID3v2 tags (versions 2.2, 2.3 and 2.4): text, lyrics and comment frames
// into a dictionary; pictures, encapsulated objects, chapters and private
// frames kept aside as extra data.
//
// Every frame that is decoded is first read whole into memory, in chunks as
// its bytes arrive, so a declared size never sizes an allocation on its own
// and no decoder can read past the frame or the tag.
#include "libmxformat/id3v2_internal.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libmxformat/mxio_internal.h"
#include "libmxutil/bprint.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

// Walks the ID3v2 tags at the current read position and turns their frames into metadata, with
// pictures, objects, chapters and private data collected in a linked list. id3v2_read_internal
// matches one header after another and calls id3v2_parse, which loads each wanted frame into
// memory, undoes unsynchronisation and compression, and passes a Cursor over the result to the
// reader for that frame id. Native keys are then renamed through the tables here and the date
// parts merged. Callers turn the list into streams, chapters or metadata with the qx_id3v2_parse
// functions and release it with qx_id3v2_free_extra_meta.
const MXMetadataConv qx_id3v2_34_metadata_conv[] = {
    {"TALB", "album"},     {"TCOM", "composer"},  {"TCON", "genre"},     {"TCOP", "copyright"},
    {"TENC", "encoded_by"}, {"TIT2", "title"},    {"TLAN", "language"},  {"TPE1", "artist"},
    {"TPE2", "album_artist"}, {"TPE3", "performer"}, {"TPOS", "disc"},   {"TPUB", "publisher"},
    {"TRCK", "track"},     {"TSSE", "encoder"},   {"USLT", "lyrics"},    {nullptr, nullptr},
};

// Applied together with the other two tables whatever the tag version, because id3v2_read_internal
// can gather tags of several versions into one dictionary before it converts the keys.
const MXMetadataConv qx_id3v2_4_metadata_conv[] = {
    {"TCMP", "compilation"}, {"TDRC", "date"},       {"TDRL", "date"},
    {"TDEN", "creation_time"}, {"TSOA", "album-sort"}, {"TSOP", "artist-sort"},
    {"TSOT", "title-sort"},  {nullptr, nullptr},
};

// Three-letter ids of version 2.2 tags. TYE, TDA and TIM are left out because merge_date looks for
// them under their native names and builds the date from them.
const MXMetadataConv qx_id3v2_2_metadata_conv[] = {
    {"TAL", "album"},      {"TCO", "genre"},        {"TCP", "compilation"},
    {"TT2", "title"},      {"TEN", "encoded_by"},   {"TP1", "artist"},
    {"TP2", "album_artist"}, {"TP3", "performer"},  {"TRK", "track"},
    {nullptr, nullptr},
};

// Indexed by the picture type byte; read_apic turns values above 20 into 0 before the lookup.
// Picture records point straight at these strings, and qx_id3v2_parse_apic stores them as the
// comment of the stream.
const char *const qx_id3v2_picture_types[21] = {
    "Other",
    "32x32 pixels 'file icon'",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype",
};

namespace {

// Frame flag bits as version 2.4 lays them out; id3v2_parse tests version 2.3 flags with masks of
// its own.
constexpr int kFlagDataLen = 0x0001;
constexpr int kFlagUnsync = 0x0002;
constexpr int kFlagEncryption = 0x0004;
constexpr int kFlagCompression = 0x0008;

// The first byte of a text frame selects one of these. decode_str answers any other value with a
// warning and an empty string, and consumes nothing.
enum Encoding { kIso8859 = 0, kUtf16Bom = 1, kUtf16Be = 2, kUtf8 = 3 };

// Chunk of a frame read at once; the buffer grows only as bytes arrive.
constexpr int kReadChunk = 1 << 16;

// Compared without regard to case. Later versions name a MIME type while version 2.2 gives three
// letters such as JPG, so one list serves both.
const struct {
    const char *str;
    enum MXCodecID id;
} kMimeTags[] = {
    {"image/gif", MX_CODEC_ID_GIF},  {"image/jpeg", MX_CODEC_ID_MJPEG},
    {"image/jpg", MX_CODEC_ID_MJPEG}, {"image/png", MX_CODEC_ID_PNG},
    {"image/tiff", MX_CODEC_ID_TIFF}, {"image/bmp", MX_CODEC_ID_BMP},
    {"JPG", MX_CODEC_ID_MJPEG},      {"PNG", MX_CODEC_ID_PNG},
};

// Bounded reader over the bytes of one frame; reads past the end give zeros.
struct Cursor {
    // Points into a buffer owned by id3v2_parse, so a cursor is valid only until the next frame is
    // loaded. Readers get their cursor by value and move their own copy; decode_str takes it by
    // reference so that successive strings follow on from each other.
    const uint8_t *p;
    int left;

    int r8()
    {
        // The wider reads are built on this one, so a value cut off by the end is filled up with
        // zeros: rb16 over the single byte 0x12 gives 0x1200.
        if (left <= 0)
            return 0;
        left--;
        return *p++;
    }
    unsigned rb16()
    {
        // The first byte is fetched in a statement of its own because C++ does not fix the order
        // in which the two sides of an | are evaluated.
        const unsigned hi = unsigned(r8());
        return (hi << 8) | unsigned(r8());
    }
    unsigned rl16()
    {
        const unsigned lo = unsigned(r8());
        return lo | (unsigned(r8()) << 8);
    }
    uint32_t rb32()
    {
        const uint32_t hi = rb16();
        return (hi << 16) | rb16();
    }
    int read(uint8_t *dst, int n)
    {
        // Clamping to 0..left lets callers pass lengths taken from the file; a negative n copies
        // nothing. The returned count shows whether the read was short.
        n = std::max(0, std::min(n, left));
        memcpy(dst, p, size_t(n));
        p += n;
        left -= n;
        return n;
    }
    void skip(int n)
    {
        n = std::max(0, std::min(n, left));
        p += n;
        left -= n;
    }
    // The next n bytes as a cursor of their own, consumed from this one.
    Cursor take(int n)
    {
        // All n bytes are consumed here even when the user of the new cursor reads fewer, so the
        // next item starts at the right place.
        n = std::max(0, std::min(n, left));
        Cursor c{p, n};
        p += n;
        left -= n;
        return c;
    }
};

// The value range picks the length: 0x20AC lies below 0x10000 and becomes E2 82 AC. decode_str
// passes at most 0x10FFFF and no lone surrogates, which the four forms cover.
void put_utf8(MXBPrint *bp, uint32_t ch)
{
    char out[4];
    unsigned n;
    if (ch < 0x80) {
        out[0] = char(ch);
        n = 1;
    } else if (ch < 0x800) {
        out[0] = char(0xC0 | (ch >> 6));
        out[1] = char(0x80 | (ch & 0x3F));
        n = 2;
    } else if (ch < 0x10000) {
        out[0] = char(0xE0 | (ch >> 12));
        out[1] = char(0x80 | ((ch >> 6) & 0x3F));
        out[2] = char(0x80 | (ch & 0x3F));
        n = 3;
    } else {
        out[0] = char(0xF0 | (ch >> 18));
        out[1] = char(0x80 | ((ch >> 12) & 0x3F));
        out[2] = char(0x80 | ((ch >> 6) & 0x3F));
        out[3] = char(0x80 | (ch & 0x3F));
        n = 4;
    }
    mx_bprint_append_data(bp, out, n);
}

// Decodes one string of the given encoding, ending at a zero character or
// after *maxread bytes; *maxread receives what is left. The text (mx_malloc,
// always terminated) goes to *dst. 0, MXERROR_INVALIDDATA or MXERROR(ENOMEM).
int decode_str(void *logctx, Cursor &c, int encoding, char **dst, int *maxread)
{
    MXBPrint bp;
    mx_bprint_init(&bp, 0, MX_BPRINT_SIZE_UNLIMITED);
    // The loops are bounded by both the announced length and the bytes really present. *maxread is
    // rewritten from this count, so a caller can decode the next string of the frame with the same
    // variable.
    int left = std::min(*maxread, c.left);
    // Starts non-zero to let the loops run. The terminator sets it to 0, which ends the loop after
    // the terminator itself has been consumed.
    uint32_t ch = 1;
    *dst = nullptr;

    switch (encoding) {
    case kIso8859:
        while (left > 0 && ch) {
            ch = uint32_t(c.r8());
            left--;
            if (ch)
                put_utf8(&bp, ch);
        }
        break;
    case kUtf16Bom:
    case kUtf16Be: {
        bool little = false;
        if (encoding == kUtf16Bom) {
            // The mark is charged against the length before it is read. With fewer than two bytes
            // the count goes negative, and the caller is told 0.
            if ((left -= 2) < 0) {
                mx_log(logctx, MX_LOG_ERROR, "Cannot read BOM value, input too short\n");
                mx_bprint_finalize(&bp, nullptr);
                *maxread = std::max(left, 0);
                return MXERROR_INVALIDDATA;
            }
            // The mark is read as big-endian, so 0xfffe means that the bytes were FF FE and the
            // text is little-endian.
            switch (c.rb16()) {
            case 0xfffe:
                little = true;
                break;
            case 0xfeff:
                break;
            case 0:
                // A bare terminator where the mark should be: an empty text, as
                // lame writes empty descriptions.
                ch = 0;
                break;
            default:
                mx_log(logctx, MX_LOG_ERROR, "Incorrect BOM value\n");
                mx_bprint_finalize(&bp, nullptr);
                *maxread = left;
                return MXERROR_INVALIDDATA;
            }
        }
        while (left > 1 && ch) {
            left -= 2;
            ch = little ? c.rl16() : c.rb16();
            // Unsigned subtraction makes one comparison enough: values below 0xD800 wrap to huge
            // numbers, so only 0xD800 to 0xDFFF pass the test.
            const uint32_t hi = ch - 0xD800;
            if (hi < 0x800) {
                // A surrogate: it must be a high one followed by a low one.
                if (left < 2)
                    break;
                left -= 2;
                const uint32_t lo = (little ? c.rl16() : c.rb16()) - 0xDC00;
                // A broken pair ends the string but is no error: the text decoded so far is
                // returned with success.
                if (lo > 0x3FF || hi > 0x3FF)
                    break;
                // D83D DE00 gives hi 0x3D and lo 0x200, so 0xF400 + 0x200 + 0x10000 = 0x1F600.
                ch = (hi << 10) + lo + 0x10000;
            }
            if (ch)
                put_utf8(&bp, ch);
        }
        break;
    }
    case kUtf8:
        while (left > 0 && ch) {
            // UTF-8 text is copied byte for byte up to the zero, with no check that the sequences
            // are well formed.
            ch = uint32_t(c.r8());
            left--;
            if (ch) {
                const char b = char(ch);
                mx_bprint_append_data(&bp, &b, 1);
            }
        }
        break;
    default:
        mx_log(logctx, MX_LOG_WARNING, "Unknown encoding\n");
        break;
    }
    *maxread = left;
    // The buffer has no size limit, so an incomplete one means that an allocation failed while
    // text was appended.
    if (!mx_bprint_is_complete(&bp)) {
        mx_bprint_finalize(&bp, nullptr);
        return MXERROR(ENOMEM);
    }
    return mx_bprint_finalize(&bp, dst) < 0 ? MXERROR(ENOMEM) : 0;
}

// Both "(17)" and "17" give 17, Rock. What follows the number is ignored, so "(17)Loud" gives Rock
// as well. Without a leading number, or with one outside 0 to 147, the result is false and
// read_ttag keeps the text itself as the genre.
bool parse_genre(const char *text, unsigned *genre)
{
    int g;
    if (sscanf(text, "(%d)", &g) != 1 && sscanf(text, "%d", &g) != 1)
        return false;
    if (g < 0 || g > kId3v1GenreMax)
        return false;
    *genre = unsigned(g);
    return true;
}

// The frame is an encoding byte and one string, or two strings for TXXX and TXX. An entry that
// already exists is kept, so the first frame with a key wins. Empty text stores nothing, except
// under a user-defined key, where the empty value is kept.
void read_ttag(void *logctx, Cursor c, int taglen, MXDictionary **metadata, const char *key)
{
    if (taglen < 1)
        return;
    const int encoding = c.r8();
    taglen--;
    char *dst;
    if (decode_str(logctx, c, encoding, &dst, &taglen) < 0) {
        mx_log(logctx, MX_LOG_ERROR, "Error reading frame %s, skipped\n", key);
        return;
    }
    int flags = MX_DICT_FLAG_NO_OVERWRITE | MX_DICT_FLAG_KEEP_VALUE;
    unsigned genre;
    char *own_key = nullptr;
    if ((!strcmp(key, "TCON") || !strcmp(key, "TCO")) && parse_genre(dst, &genre)) {
        // The number is replaced by a copy of its name, since the dictionary takes over the value.
        // If the copy fails, dst is null and the frame sets nothing.
        mx_free(dst);
        dst = mx_strdup(qx_id3v1_genre_str[genre]);
    } else if (!strcmp(key, "TXXX") || !strcmp(key, "TXX")) {
        // The first string is the key, the second the value.
        own_key = dst;
        if (decode_str(logctx, c, encoding, &dst, &taglen) < 0) {
            mx_log(logctx, MX_LOG_ERROR, "Error reading frame %s, skipped\n", key);
            mx_free(own_key);
            return;
        }
        // Key and value now both go to the dictionary, which is why neither is freed after
        // mx_dict_set.
        flags |= MX_DICT_FLAG_KEEP_KEY;
        key = own_key;
    } else if (!*dst) {
        mx_freep(&dst);
    }
    if (dst)
        mx_dict_set(metadata, key, dst, flags);
    else if (own_key)
        mx_free(own_key);
}

// The key carries descriptor and language: descriptor "live" with "eng" gives lyrics-live-eng, an
// empty descriptor gives lyrics-eng. Unlike text frames, a later frame with the same key replaces
// the earlier one. All paths share one cleanup, so the three pointers must start as null.
void read_uslt(void *logctx, Cursor c, int taglen, MXDictionary **metadata)
{
    char *descriptor = nullptr;
    char *text = nullptr;
    char *key = nullptr;
    bool ok = false;
    uint8_t lang[4];
    if (taglen >= 4) {
        const int encoding = c.r8();
        taglen--;
        c.read(lang, 3);
        lang[3] = 0;
        taglen -= 3;
        if (decode_str(logctx, c, encoding, &descriptor, &taglen) >= 0 &&
            decode_str(logctx, c, encoding, &text, &taglen) >= 0) {
            key = mx_asprintf("lyrics-%s%s%s", descriptor[0] ? descriptor : "",
                              descriptor[0] ? "-" : "", reinterpret_cast<const char *>(lang));
            if (key) {
                mx_dict_set(metadata, key, text, MX_DICT_FLAG_KEEP_VALUE);
                // The dictionary owns the text from here on; clearing the pointer keeps the
                // cleanup below from freeing it.
                text = nullptr;
                ok = true;
            }
        }
    }
    if (!ok)
        mx_log(logctx, MX_LOG_ERROR, "Error reading lyrics, skipped\n");
    mx_free(descriptor);
    mx_free(text);
    mx_free(key);
}

// Stores the comment under its description, or under "comment" when that is empty, and keeps an
// entry that already exists. The minimum of four bytes covers the encoding and the language code.
void read_comment(void *logctx, Cursor c, int taglen, MXDictionary **metadata)
{
    if (taglen < 4)
        return;
    const int encoding = c.r8();
    taglen--;
    c.skip(3);  // language
    taglen -= 3;
    char *desc;
    if (decode_str(logctx, c, encoding, &desc, &taglen) < 0) {
        mx_log(logctx, MX_LOG_ERROR, "Error reading comment frame, skipped\n");
        return;
    }
    char *text;
    if (decode_str(logctx, c, encoding, &text, &taglen) < 0) {
        mx_log(logctx, MX_LOG_ERROR, "Error reading comment frame, skipped\n");
        mx_free(desc);
        return;
    }
    int flags = MX_DICT_FLAG_NO_OVERWRITE | MX_DICT_FLAG_KEEP_VALUE;
    const char *key = "comment";
    // A description that serves as key is handed over to the dictionary; an empty one has no
    // further owner and is freed here.
    if (desc[0]) {
        key = desc;
        flags |= MX_DICT_FLAG_KEEP_KEY;
    } else {
        mx_freep(&desc);
    }
    mx_dict_set(metadata, key, text, flags);
}

// ---- Extra data -----------------------------------------------------------------

void free_geobtag(void *obj)
{
    // The void pointer fits the free slot of ExtraMetaFunc. read_geobtag also passes half-filled
    // objects, whose unset members are null because the object was allocated zeroed.
    auto *geob = static_cast<ID3v2ExtraMetaGEOB *>(obj);
    if (!geob)
        return;
    mx_free(geob->mime_type);
    mx_free(geob->file_name);
    mx_free(geob->description);
    mx_free(geob->data);
    mx_free(geob);
}

// The type member is not freed because it points into qx_id3v2_picture_types. buf is null once
// qx_id3v2_parse_apic has moved the picture to a stream.
void free_apic(void *obj)
{
    auto *apic = static_cast<ID3v2ExtraMetaAPIC *>(obj);
    if (!apic)
        return;
    mx_buffer_unref(&apic->buf);
    mx_free(apic->description);
    mx_free(apic);
}

void free_chapter(void *obj)
{
    auto *chap = static_cast<ID3v2ExtraMetaCHAP *>(obj);
    if (!chap)
        return;
    mx_free(chap->element_id);
    mx_dict_free(&chap->meta);
    mx_free(chap);
}

void free_priv(void *obj)
{
    auto *priv = static_cast<ID3v2ExtraMetaPRIV *>(obj);
    if (!priv)
        return;
    mx_free(priv->owner);
    mx_free(priv->data);
    mx_free(priv);
}

// Adds at the front, so the list runs from the newest frame to the oldest. The tag pointer is
// stored without a copy: readers must pass a literal, not the id they were called with, which sits
// in a local array of id3v2_parse. On false the data still belongs to the caller.
bool prepend_extra(ID3v2ExtraMeta **extra_meta, const char *tag, void *data)
{
    auto *node = static_cast<ID3v2ExtraMeta *>(mx_mallocz(sizeof(ID3v2ExtraMeta)));
    if (!node)
        return false;
    node->tag = tag;
    node->data = data;
    node->next = *extra_meta;
    *extra_meta = node;
    return true;
}

// The frame holds an encoding byte, the MIME type in ISO-8859-1, file name and description in the
// given encoding, and then the object up to the end. An object without bytes is kept with null
// data and datasize 0.
void read_geobtag(void *logctx, Cursor c, int taglen, const char *tag,
                  ID3v2ExtraMeta **extra_meta, bool)
{
    if (taglen < 1)
        return;
    auto *geob = static_cast<ID3v2ExtraMetaGEOB *>(mx_mallocz(sizeof(ID3v2ExtraMetaGEOB)));
    if (!geob) {
        mx_log(logctx, MX_LOG_ERROR, "Failed to alloc %zu bytes\n", sizeof(ID3v2ExtraMetaGEOB));
        return;
    }
    const int encoding = c.r8();
    taglen--;
    char *mime = nullptr, *file_name = nullptr, *description = nullptr;
    bool ok = decode_str(logctx, c, kIso8859, &mime, &taglen) >= 0 && taglen > 0;
    // Stored even after a failure so that free_geobtag releases whatever was decoded; decode_str
    // sets its result to null before it can fail, and strings not reached keep their initial null.
    geob->mime_type = reinterpret_cast<uint8_t *>(mime);
    ok = ok && decode_str(logctx, c, encoding, &file_name, &taglen) >= 0 && taglen > 0;
    geob->file_name = reinterpret_cast<uint8_t *>(file_name);
    ok = ok && decode_str(logctx, c, encoding, &description, &taglen) >= 0 && taglen >= 0;
    geob->description = reinterpret_cast<uint8_t *>(description);
    if (ok && taglen) {
        geob->data = static_cast<uint8_t *>(mx_malloc(size_t(taglen)));
        if (!geob->data) {
            mx_log(logctx, MX_LOG_ERROR, "Failed to alloc %d bytes\n", taglen);
            ok = false;
        } else {
            const int len = c.read(geob->data, taglen);
            if (len < taglen)
                mx_log(logctx, MX_LOG_WARNING, "Error reading GEOB frame, data truncated.\n");
            geob->datasize = uint32_t(len);
        }
    }
    // Version 2.2 frames called GEO are also listed as GEOB, because qx_id3v2_free_extra_meta
    // finds the free function by the four-letter id.
    if (ok && !prepend_extra(extra_meta, "GEOB", geob)) {
        mx_log(logctx, MX_LOG_ERROR, "Failed to alloc %zu bytes\n", sizeof(ID3v2ExtraMeta));
        ok = false;
    }
    if (!ok) {
        mx_log(logctx, MX_LOG_ERROR, "Error reading frame %s, skipped\n", tag);
        free_geobtag(geob);
    }
}

void rstrip_spaces(char *buf)
{
    size_t len = strlen(buf);
    // The length is tested first, so a text of spaces only shrinks to an empty one without a look
    // in front of buf.
    while (len > 0 && buf[len - 1] == ' ')
        buf[--len] = 0;
}

void read_apic(void *logctx, Cursor c, int taglen, const char *, ID3v2ExtraMeta **extra_meta,
               bool isv34)
{
    // The smallest useful frame has an encoding byte, an empty MIME type, a picture type, an empty
    // description and one picture byte, 5 in all. In version 2.2 three format letters replace the
    // empty MIME type, which makes 7.
    if (taglen <= 4 || (!isv34 && taglen <= 6))
        return;
    auto *apic = static_cast<ID3v2ExtraMetaAPIC *>(mx_mallocz(sizeof(ID3v2ExtraMetaAPIC)));
    if (!apic)
        return;
    const int enc = c.r8();
    taglen--;

    char mimetype[64] = {};
    bool ok = true;
    if (isv34) {
        // A NUL-terminated text of at most taglen bytes, at least one byte left after it.
        int n = 0;
        int used = 0;
        while (used < taglen) {
            const int ch = c.r8();
            used++;
            if (!ch)
                break;
            // Characters beyond 63 are consumed but dropped, so the cursor stays in step with the
            // frame and the last byte of mimetype remains zero.
            if (n < int(sizeof(mimetype)) - 1)
                mimetype[n++] = char(ch);
        }
        if (used >= taglen)
            ok = false;
        taglen -= used;
    } else {
        c.read(reinterpret_cast<uint8_t *>(mimetype), 3);
        mimetype[3] = 0;
        taglen -= 3;
    }

    enum MXCodecID id = MX_CODEC_ID_NONE;
    if (ok) {
        for (const auto &m : kMimeTags) {
            if (!mx_strcasecmp(m.str, mimetype)) {
                id = m.id;
                break;
            }
        }
        if (id == MX_CODEC_ID_NONE) {
            mx_log(logctx, MX_LOG_WARNING, "Unknown attached picture mimetype: %s, skipping.\n",
                   mimetype);
            ok = false;
        }
    }
    if (ok) {
        apic->id = id;
        int pic_type = c.r8();
        taglen--;
        if (pic_type > 20) {
            mx_log(logctx, MX_LOG_WARNING, "Unknown attached picture type %d.\n", pic_type);
            pic_type = 0;
        }
        apic->type = qx_id3v2_picture_types[pic_type];
        char *desc;
        if (decode_str(logctx, c, enc, &desc, &taglen) < 0) {
            mx_log(logctx, MX_LOG_ERROR, "Error decoding attached picture description.\n");
            ok = false;
        } else {
            apic->description = reinterpret_cast<uint8_t *>(desc);
        }
    }
    if (ok) {
        // Everything after the description is picture data. If nothing is left, no buffer is made
        // and the frame is dropped.
        taglen = std::min(taglen, c.left);
        apic->buf = taglen > 0 ? mx_buffer_alloc(taglen + MX_PACKET_PADDING_SIZE) : nullptr;
        if (!apic->buf) {
            ok = false;
        } else {
            c.read(apic->buf->data, taglen);
            // The padding belongs to the buffer but not to the picture; qx_id3v2_parse_apic
            // subtracts it from the buffer size again.
            memset(apic->buf->data + taglen, 0, MX_PACKET_PADDING_SIZE);
        }
    }
    if (ok && !prepend_extra(extra_meta, "APIC", apic))
        ok = false;
    if (!ok) {
        free_apic(apic);
        return;
    }
    // Writers pad descriptions with spaces to keep several pictures apart.
    rstrip_spaces(reinterpret_cast<char *>(apic->description));
}

// The frame holds an element id, the start and end times, two offsets and then embedded frames.
// Those whose id begins with T go into the chapter's own dictionary, the others are passed over.
// An embedded frame longer than the rest discards the whole chapter.
void read_chapter(void *logctx, Cursor c, int len, const char *, ID3v2ExtraMeta **extra_meta,
                  bool)
{
    auto *chap = static_cast<ID3v2ExtraMetaCHAP *>(mx_mallocz(sizeof(ID3v2ExtraMetaCHAP)));
    if (!chap)
        return;
    char *element_id;
    bool ok = decode_str(logctx, c, kIso8859, &element_id, &len) >= 0;
    if (ok)
        chap->element_id = reinterpret_cast<uint8_t *>(element_id);
    if (ok && len < 16)
        ok = false;
    if (ok) {
        chap->start = c.rb32();
        chap->end = c.rb32();
        // Steps over the two 4-byte offsets; only the times are used.
        c.skip(8);
        len -= 16;
        // An embedded frame has a 10-byte header of id, size and flags. Ten bytes or fewer cannot
        // hold a frame with content, so such a remainder is ignored.
        while (len > 10) {
            char tag[5];
            c.read(reinterpret_cast<uint8_t *>(tag), 4);
            tag[4] = 0;
            const uint32_t taglen = c.rb32();
            c.skip(2);
            len -= 10;
            if (taglen > uint32_t(len)) {
                ok = false;
                break;
            }
            // take moves c past the whole embedded frame, even when read_ttag is not called or
            // stops early, and confines read_ttag to its bytes.
            Cursor sub = c.take(int(taglen));
            if (tag[0] == 'T')
                read_ttag(logctx, sub, int(taglen), &chap->meta, tag);
            len -= int(taglen);
        }
    }
    if (ok) {
        // Chapter keys are converted here because id3v2_read_internal only converts the main
        // dictionary.
        qx_metadata_conv(&chap->meta, nullptr, qx_id3v2_34_metadata_conv);
        qx_metadata_conv(&chap->meta, nullptr, qx_id3v2_4_metadata_conv);
        ok = prepend_extra(extra_meta, "CHAP", chap);
    }
    if (!ok)
        free_chapter(chap);
}

// The owner string is followed by the payload, which runs to the end of the frame. An empty
// payload is accepted and leaves data null with datasize 0.
void read_priv(void *logctx, Cursor c, int taglen, const char *, ID3v2ExtraMeta **extra_meta,
               bool)
{
    auto *priv = static_cast<ID3v2ExtraMetaPRIV *>(mx_mallocz(sizeof(ID3v2ExtraMetaPRIV)));
    if (!priv)
        return;
    char *owner;
    bool ok = decode_str(logctx, c, kIso8859, &owner, &taglen) >= 0;
    if (ok) {
        priv->owner = reinterpret_cast<uint8_t *>(owner);
        taglen = std::min(taglen, c.left);
        if (taglen > 0) {
            priv->data = static_cast<uint8_t *>(mx_malloc(size_t(taglen)));
            if (!priv->data)
                ok = false;
            else
                priv->datasize = uint32_t(c.read(priv->data, taglen));
        }
    }
    if (ok)
        ok = prepend_extra(extra_meta, "PRIV", priv);
    if (!ok)
        free_priv(priv);
}

// Ties a frame id to its reader and to the function that frees what the reader put in the list.
// tag3 is the id in version 2.2 tags; tag4 is the id in later versions and also the name under
// which list nodes are stored.
struct ExtraMetaFunc {
    const char *tag3;
    const char *tag4;
    void (*read)(void *logctx, Cursor c, int taglen, const char *tag, ID3v2ExtraMeta **extra_meta,
                 bool isv34);
    void (*free)(void *obj);
};

// CHAP and PRIV only fill the first column: a version 2.2 id has three letters and never equals
// them.
const ExtraMetaFunc kExtraMetaFuncs[] = {
    {"GEO", "GEOB", read_geobtag, free_geobtag},
    {"PIC", "APIC", read_apic, free_apic},
    {"CHAP", "CHAP", read_chapter, free_chapter},
    {"PRIV", "PRIV", read_priv, free_priv},
};

// Null means that the id has no reader here; id3v2_parse then seeks past the frame.
const ExtraMetaFunc *get_extra_meta_func(const char *tag, bool isv34)
{
    for (const auto &f : kExtraMetaFuncs)
        if (!strcmp(tag, isv34 ? f.tag4 : f.tag3))
            return &f;
    return nullptr;
}

// ---- Tag structure --------------------------------------------------------------

unsigned get_size(MXIOContext *pb, int len)
{
    // Each byte contributes its low seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257.
    unsigned v = 0;
    while (len--)
        v = (v << 7) + (unsigned(mxio_r8(pb)) & 0x7F);
    return v;
}

// Takes a sync-safe size that was read as a plain big-endian number and returns the real size, the
// opposite of what the name says: 0x0201 gives 1 + (0x200 >> 1) = 257. So id3v2_parse can read the
// four bytes once and try both meanings.
uint32_t size_to_syncsafe(uint32_t size)
{
    return (size & 0x7f) + ((size & (0x7fu << 8)) >> 1) + ((size & (0x7fu << 16)) >> 2) +
           ((size & (0x7fu << 24)) >> 3);
}

bool is_tag(const char *buf, int len)
{
    for (int i = 0; i < len; i++) {
        const char c = buf[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// 1 when a frame id (or four zero bytes) stands at offset, 0 when not, -1 when unreadable.
int check_tag(MXIOContext *pb, int64_t offset, int len)
{
    // Zero bytes count as a match because padding may follow the last frame. The call leaves the
    // read position moved, so the caller has to seek back.
    char tag[4];
    if (len > 4 || mxio_seek(pb, offset, SEEK_SET) < 0 ||
        mxio_read(pb, reinterpret_cast<unsigned char *>(tag), len) < len)
        return -1;
    if (!(tag[0] | tag[1] | tag[2] | tag[3]) || is_tag(tag, len))
        return 1;
    return 0;
}

// Reads n bytes into *buf (grown in chunks as bytes arrive); the count read,
// or -ENOMEM.
int read_frame_bytes(MXIOContext *pb, int n, uint8_t **buf, unsigned *buf_size)
{
    // Each request is at most as large as what has already arrived, or 64 KiB at first, so the
    // buffer roughly doubles. For 300000 bytes the requests are 65536, 65536, 131072 and 37856.
    int have = 0;
    while (have < n) {
        const int want = std::min(n - have, std::max(kReadChunk, have));
        const size_t need = size_t(have) + size_t(want);
        if (need > *buf_size) {
            uint8_t *grown = static_cast<uint8_t *>(mx_fast_realloc(*buf, buf_size, need));
            if (!grown)
                return MXERROR(ENOMEM);
            *buf = grown;
        }
        // Errors and the end of the input both just end the loop; the caller notices them by a
        // count below n.
        const int got = mxio_read(pb, *buf + have, want);
        if (got <= 0)
            break;
        have += got;
        if (got < want)
            break;
    }
    return have;
}

// Inflates src into *dst, which grows with the output up to dlen bytes.
// Returns the zlib result and the output length in *out_len.
int inflate_bounded(const uint8_t *src, int src_len, unsigned long dlen, uint8_t **dst,
                    unsigned *dst_size, unsigned long *out_len)
{
    z_stream zs{};
    int err = inflateInit(&zs);
    if (err != Z_OK)
        return err;
    zs.next_in = const_cast<Bytef *>(src);
    zs.avail_in = uInt(src_len);
    unsigned long produced = 0;
    err = Z_OK;
    while (err == Z_OK) {
        if (produced >= dlen) {
            // Output beyond the announced length: the same verdict as uncompress().
            err = Z_BUF_ERROR;
            break;
        }
        // The output space grows the way the read buffer does, so a small frame that announces a
        // huge length gets memory only as far as it really inflates.
        const unsigned long want =
            std::min<unsigned long>(dlen - produced, std::max<unsigned long>(kReadChunk, produced));
        const size_t need = size_t(produced + want);
        if (need > *dst_size) {
            uint8_t *grown = static_cast<uint8_t *>(mx_fast_realloc(*dst, dst_size, need));
            if (!grown) {
                inflateEnd(&zs);
                return Z_MEM_ERROR;
            }
            *dst = grown;
        }
        // Set anew in each round because the reallocation may have moved the buffer.
        zs.next_out = *dst + produced;
        zs.avail_out = uInt(want);
        err = inflate(&zs, Z_NO_FLUSH);
        produced += want - zs.avail_out;
        // Z_BUF_ERROR says that no progress was possible. It is final only when the input is used
        // up; otherwise another round with new output space continues.
        if (err == Z_BUF_ERROR && zs.avail_in == 0)
            err = Z_DATA_ERROR;  // the input ended inside the stream
        else if (err == Z_BUF_ERROR)
            err = Z_OK;
    }
    inflateEnd(&zs);
    *out_len = produced;
    // Only a stream that reached its own end is a success. It may be shorter than dlen, so callers
    // must use *out_len as the length.
    return err == Z_STREAM_END ? Z_OK : err;
}

// Lives as long as one tag, so its frames reuse the same memory, and the destructor frees it on
// each way out of id3v2_parse. The sizes are allocated sizes kept by mx_fast_realloc, not content
// lengths.
struct FrameBuffers {
    uint8_t *raw = nullptr;
    unsigned raw_size = 0;
    uint8_t *inflated = nullptr;
    unsigned inflated_size = 0;
    ~FrameBuffers()
    {
        mx_free(raw);
        mx_free(inflated);
    }
};

// Handles one tag, with pb just behind its 10-byte header. len counts the bytes not yet accounted
// for, while next and end are absolute positions. Readers may stop early and the loop may break
// anywhere, because the seeks to next and end put the input right again. A reason that is set
// before the loop skips all frames.
void id3v2_parse(MXIOContext *pb, MXDictionary **metadata, void *logctx, int len, int version,
                 int flags, ID3v2ExtraMeta **extra_meta)
{
    int64_t end = mxio_tell(pb) + len;
    const char *reason = nullptr;
    bool isv34 = false;
    int taghdrlen = 0;
    const char *comm_frame = "";
    FrameBuffers bufs;

    mx_log(logctx, MX_LOG_DEBUG, "id3v2 ver:%d flags:%02X len:%d\n", version, flags, len);

    switch (version) {
    case 2:
        if (flags & 0x40)
            reason = "compression";
        taghdrlen = 6;
        comm_frame = "COM";
        break;
    case 3:
    case 4:
        isv34 = true;
        taghdrlen = 10;
        comm_frame = "COMM";
        break;
    default:
        reason = "version";
        break;
    }
    const bool unsync = flags & 0x80;

    if (!reason && isv34 && (flags & 0x40)) {
        int extlen = int(get_size(pb, 4));
        // The version 2.4 size includes its own four bytes, the version 2.3 size does not. A
        // stored 6 thus leaves 2 bytes to skip in 2.4 and 6 in 2.3, and len drops by that number
        // plus the 4 already read.
        if (version == 4)
            extlen -= 4;  // counts its own size field
        if (extlen < 0) {
            reason = "invalid extended header length";
        } else {
            mxio_skip(pb, extlen);
            len -= extlen + 4;
            if (len < 0)
                reason = "extended header too long.";
        }
    }

    while (!reason && len >= taghdrlen) {
        char tag[5] = {};
        uint32_t tlen;
        unsigned tflags = 0;
        if (isv34) {
            if (mxio_read(pb, reinterpret_cast<unsigned char *>(tag), 4) < 4)
                break;
            tlen = mxio_rb32(pb);
            // Up to 0x7f the plain and the sync-safe reading give the same number, so only larger
            // values need a decision.
            if (version == 4 && tlen > 0x7f) {
                // Some writers store 2.3 sizes in 2.4 tags: look at what follows.
                if (tlen < uint32_t(len)) {
                    const int64_t cur = mxio_tell(pb);
                    // Looking ahead needs a seekable input or a frame of at most 1 MiB, which
                    // limits what must be buffered for the way back. Otherwise the sync-safe
                    // reading is taken unchecked.
                    const bool can_look =
                        (pb->seekable & MXIO_SEEKABLE_NORMAL) || tlen <= uint32_t(kReadChunk) * 16;
                    if (!can_look) {
                        tlen = size_to_syncsafe(tlen);
                    } else {
                        if (qxio_ensure_seekback(pb, 2 + int64_t(tlen) + 8) < 0)
                            break;
                        // The sync-safe size wins when a frame id or padding follows it; failing
                        // that, the plain size must pass the same test or the walk ends. A stored
                        // 0x0201 is tried as 257 and then as 513 bytes. The 2 steps over the frame
                        // flags, which have not been read yet.
                        if (check_tag(pb, cur + 2 + size_to_syncsafe(tlen), 4) == 1)
                            tlen = size_to_syncsafe(tlen);
                        else if (check_tag(pb, cur + 2 + tlen, 4) != 1)
                            break;
                        mxio_seek(pb, cur, SEEK_SET);
                    }
                } else {
                    // As a plain number the size would not fit into the tag, so only the sync-safe
                    // reading is left.
                    tlen = size_to_syncsafe(tlen);
                }
            }
            tflags = mxio_rb16(pb);
        } else {
            if (mxio_read(pb, reinterpret_cast<unsigned char *>(tag), 3) < 3)
                break;
            tlen = mxio_rb24(pb);
        }
        // Keeps the frame inside the tag, and the 2^28 limit keeps the later conversions to int
        // from overflowing. The loop condition has made sure that len - taghdrlen is not negative.
        if (tlen > (1u << 28) || int64_t(tlen) > len - taghdrlen)
            break;
        len -= taghdrlen + int(tlen);
        // Computed before the group byte and the length field are consumed, since tlen shrinks
        // with them.
        const int64_t next = mxio_tell(pb) + tlen;

        // Zero padding also arrives here, as its size field is zero too. Nothing is logged for it,
        // and the walk goes on header by header until len is too small.
        if (!tlen) {
            if (tag[0])
                mx_log(logctx, MX_LOG_DEBUG, "Invalid empty frame %s, skipping.\n", tag);
            continue;
        }

        // Version 2.3 frame flags differ from 2.4: compression (always with a
        // 4-byte decompressed size), encryption and grouping sit in other bits
        // and there is no frame-level unsynchronisation.
        bool tunsync, tcomp, tencr, group, has_datalen;
        if (version == 3) {
            tcomp = tflags & 0x0080;
            tencr = tflags & 0x0040;
            group = tflags & 0x0020;
            has_datalen = tcomp;
            tunsync = false;
        } else {
            // Version 2.2 has no frame flags, so tflags is still 0 and all of these are false.
            tunsync = tflags & kFlagUnsync;
            tcomp = tflags & kFlagCompression;
            tencr = tflags & kFlagEncryption;
            group = tflags & 0x0040;
            has_datalen = tflags & kFlagDataLen;
        }
        // Version 2.4 puts the group byte before the length field and version 2.3 puts it after
        // the decompressed size, hence two separate steps around the length.
        if (group && version == 4) {
            if (tlen < 1)
                break;
            mxio_skip(pb, 1);  // group id
            tlen -= 1;
        }
        unsigned long dlen = tlen;
        if (has_datalen) {
            if (tlen < 4)
                break;
            dlen = mxio_rb32(pb);
            tlen -= 4;
        }
        if (group && version == 3 && !tencr) {
            if (tlen < 1)
                break;
            mxio_skip(pb, 1);
            tlen -= 1;
        }
        // Assigned only in the last part of the condition below, so it is set exactly when none of
        // the text, lyrics and comment tests matched. Without extra_meta the lookup is not made
        // and those frames are skipped.
        const ExtraMetaFunc *extra_func = nullptr;

        if (tencr) {
            mx_log(logctx, MX_LOG_WARNING, "Skipping %s ID3v2 frame %s.\n",
                   tcomp ? "encrypted and compressed" : "encrypted", tag);
        } else if (tag[0] == 'T' || (isv34 && !memcmp(tag, "USLT", 4)) ||
                   !strcmp(tag, comm_frame) ||
                   (extra_meta && (extra_func = get_extra_meta_func(tag, isv34)))) {
            const int got = read_frame_bytes(pb, int(tlen), &bufs.raw, &bufs.raw_size);
            if (got < int(tlen)) {
                mx_log(logctx, MX_LOG_ERROR, "Failed to read tag data\n");
                mxio_seek(pb, next, SEEK_SET);
                continue;
            }
            Cursor c{bufs.raw, int(tlen)};
            if (unsync || tunsync) {
                // Remove the 0x00 that follows every 0xFF.
                uint8_t *b = bufs.raw;
                const uint8_t *t = bufs.raw;
                const uint8_t *e = t + tlen;
                // FF 00 E0 becomes FF E0. The write pointer never overtakes the read pointer, so
                // this works in place, and the end test keeps a final FF from looking past the
                // data. It must come before inflating, because the inserted zeros are part of the
                // compressed bytes.
                while (t != e) {
                    *b++ = *t++;
                    if (t != e && t[-1] == 0xff && !t[0])
                        t++;
                }
                c = Cursor{bufs.raw, int(b - bufs.raw)};
            }
            if (tcomp) {
                mx_log(logctx, MX_LOG_DEBUG, "Compresssed frame %s tlen=%d dlen=%ld\n", tag,
                       c.left, long(dlen));
                unsigned long out_len = 0;
                const int err =
                    inflate_bounded(c.p, c.left, dlen, &bufs.inflated, &bufs.inflated_size,
                                    &out_len);
                if (err == Z_MEM_ERROR) {
                    mx_log(logctx, MX_LOG_ERROR, "Failed to alloc %ld bytes\n", long(dlen));
                    mxio_seek(pb, next, SEEK_SET);
                    continue;
                }
                if (err != Z_OK) {
                    mx_log(logctx, MX_LOG_ERROR, "Failed to uncompress tag: %d\n", err);
                    mxio_seek(pb, next, SEEK_SET);
                    continue;
                }
                // From here the readers see the inflated bytes and their real length, no longer
                // tlen.
                c = Cursor{bufs.inflated, int(out_len)};
            }
            if (tag[0] == 'T')
                read_ttag(logctx, c, c.left, metadata, tag);
            else if (!memcmp(tag, "USLT", 4))
                read_uslt(logctx, c, c.left, metadata);
            else if (!strcmp(tag, comm_frame))
                read_comment(logctx, c, c.left, metadata);
            else
                extra_func->read(logctx, c, c.left, tag, extra_meta, isv34);
        } else if (!tag[0]) {
            if (tag[1])
                mx_log(logctx, MX_LOG_WARNING, "invalid frame id, assuming padding\n");
            break;
        }
        // Frames that nobody read, such as unknown or encrypted ones, are passed over by this seek
        // too.
        mxio_seek(pb, next, SEEK_SET);
    }

    // The length in the tag header does not count the 10 bytes of a footer.
    if (!reason && version == 4 && (flags & 0x10))
        end += 10;  // footer
    if (reason)
        mx_log(logctx, MX_LOG_INFO, "ID3v2.%d tag skipped, cannot handle %s\n", version, reason);
    mxio_seek(pb, end, SEEK_SET);
}

// Accepts a value only when it is exactly four digits, so merge_date can cut it up at fixed
// offsets.
const MXDictionaryEntry *get_date_tag(MXDictionary *m, const char *tag)
{
    const MXDictionaryEntry *t = mx_dict_get(m, tag, nullptr, MX_DICT_FLAG_MATCH_CASE);
    if (!t || strlen(t->value) != 4)
        return nullptr;
    for (int i = 0; i < 4; i++)
        if (t->value[i] < '0' || t->value[i] > '9')
            return nullptr;
    return t;
}

void merge_date(MXDictionary **m)
{
    // Room for a text such as "2004-12-31 23:59", 16 characters and the terminator.
    char date[17] = {};
    const MXDictionaryEntry *t;
    if (!(t = get_date_tag(*m, "TYER")) && !(t = get_date_tag(*m, "TYE")))
        return;
    // The year is copied out first because t refers to the entry that is removed next. Setting a
    // null value removes an entry.
    mx_strlcpy(date, t->value, 5);
    mx_dict_set(m, "TYER", nullptr, MX_DICT_FLAG_MATCH_CASE);
    mx_dict_set(m, "TYE", nullptr, MX_DICT_FLAG_MATCH_CASE);
    if ((t = get_date_tag(*m, "TDAT")) || (t = get_date_tag(*m, "TDA"))) {
        // TDAT stores the day before the month: the year 2004 and "3112" give "2004-12-31", and a
        // TIME of "2359" then adds " 23:59". The time is only considered once a day is known,
        // since it would otherwise land behind a bare year.
        snprintf(date + 4, sizeof(date) - 4, "-%.2s-%.2s", t->value + 2, t->value);
        mx_dict_set(m, "TDAT", nullptr, MX_DICT_FLAG_MATCH_CASE);
        mx_dict_set(m, "TDA", nullptr, MX_DICT_FLAG_MATCH_CASE);
        if ((t = get_date_tag(*m, "TIME")) || (t = get_date_tag(*m, "TIM"))) {
            snprintf(date + 10, sizeof(date) - 10, " %.2s:%.2s", t->value, t->value + 2);
            mx_dict_set(m, "TIME", nullptr, MX_DICT_FLAG_MATCH_CASE);
            mx_dict_set(m, "TIM", nullptr, MX_DICT_FLAG_MATCH_CASE);
        }
    }
    // Set without the no-overwrite flag, so it replaces a date that the conversion tables may have
    // produced already.
    if (date[0])
        mx_dict_set(m, "date", date, 0);
}

// Reads tags that directly follow one another until a header does not match. A max_search_size of
// 0 means no limit, and a limit too small for one header returns at once.
void id3v2_read_internal(MXIOContext *pb, MXDictionary **metadata, void *logctx,
                         const char *magic, ID3v2ExtraMeta **extra_meta,
                         int64_t max_search_size)
{
    if (max_search_size && max_search_size < kId3v2HeaderSize)
        return;
    const int64_t start = mxio_tell(pb);
    for (;;) {
        const int64_t off = mxio_tell(pb);
        // With a limit of 4096, a header is read only when it starts less than 4086 bytes after
        // the first position.
        if (max_search_size && off - start >= max_search_size - kId3v2HeaderSize)
            break;
        if (qxio_ensure_seekback(pb, kId3v2HeaderSize) < 0)
            break;
        uint8_t buf[kId3v2HeaderSize];
        const int ret = mxio_read(pb, buf, kId3v2HeaderSize);
        if (ret != kId3v2HeaderSize || !qx_id3v2_match(buf, magic)) {
            // Leave the input where this header read started.
            mxio_seek(pb, off, SEEK_SET);
            break;
        }
        // Four times seven bits give at most 2^28 - 1, so the length always fits an int. The
        // header and a footer are not included.
        const int len = ((buf[6] & 0x7f) << 21) | ((buf[7] & 0x7f) << 14) |
                        ((buf[8] & 0x7f) << 7) | (buf[9] & 0x7f);
        id3v2_parse(pb, metadata, logctx, len, buf[3], buf[5], extra_meta);
    }
    // Done once after the last tag, so while tags are read, entries of a later tag meet those of
    // an earlier one under the same native keys. merge_date comes last and still finds its keys,
    // as no table renames them.
    qx_metadata_conv(metadata, nullptr, qx_id3v2_34_metadata_conv);
    qx_metadata_conv(metadata, nullptr, qx_id3v2_2_metadata_conv);
    qx_metadata_conv(metadata, nullptr, qx_id3v2_4_metadata_conv);
    merge_date(metadata);
}

}  // namespace

// buf must hold ten bytes. Besides the magic, the version bytes must not be 0xff and the size
// bytes must have their top bit clear, which rules out most chance matches in other data.
int qx_id3v2_match(const uint8_t *buf, const char *magic)
{
    return buf[0] == uint8_t(magic[0]) && buf[1] == uint8_t(magic[1]) &&
           buf[2] == uint8_t(magic[2]) && buf[3] != 0xff && buf[4] != 0xff &&
           !(buf[6] & 0x80) && !(buf[7] & 0x80) && !(buf[8] & 0x80) && !(buf[9] & 0x80);
}

// Total length from the first header byte to the end of the tag: size bytes 00 00 02 01 give 257 +
// 10 = 267, or 277 when flag 0x10 announces a footer. The header is not checked here; that is the
// job of qx_id3v2_match.
int qx_id3v2_tag_len(const uint8_t *buf)
{
    int len = ((buf[6] & 0x7f) << 21) + ((buf[7] & 0x7f) << 14) + ((buf[8] & 0x7f) << 7) +
              (buf[9] & 0x7f) + kId3v2HeaderSize;
    if (buf[5] & 0x10)
        len += kId3v2HeaderSize;
    return len;
}

// For callers that have a dictionary but no session: messages are logged with a null context and
// the search has no limit.
void qx_id3v2_read_dict(MXIOContext *pb, MXDictionary **metadata, const char *magic,
                        ID3v2ExtraMeta **extra_meta)
{
    id3v2_read_internal(pb, metadata, nullptr, magic, extra_meta, 0);
}

// With a null extra_meta only text, lyrics and comment frames are read.
void qx_id3v2_read(MXFormatContext *s, const char *magic, ID3v2ExtraMeta **extra_meta,
                   unsigned int max_search_size)
{
    id3v2_read_internal(s->pb, &s->metadata, s, magic, extra_meta, max_search_size);
}

// Nodes point to literal tags, so only the node and its data are released. The next pointer is
// fetched before the node goes, and the list head is cleared so that a second call finds an empty
// list.
void qx_id3v2_free_extra_meta(ID3v2ExtraMeta **extra_meta)
{
    ID3v2ExtraMeta *current = *extra_meta;
    while (current) {
        for (const auto &f : kExtraMetaFuncs) {
            if (!strcmp(current->tag, f.tag4)) {
                f.free(current->data);
                break;
            }
        }
        ID3v2ExtraMeta *next = current->next;
        mx_free(current);
        current = next;
    }
    *extra_meta = nullptr;
}

// Creates one video stream for each picture and moves the picture buffer into its attached packet.
// Entries whose buffer is already gone are skipped. On an error, streams made so far stay in the
// session and the remaining pictures stay in the list.
int qx_id3v2_parse_apic(MXFormatContext *s, ID3v2ExtraMeta **extra_meta)
{
    for (ID3v2ExtraMeta *cur = *extra_meta; cur; cur = cur->next) {
        if (strcmp(cur->tag, "APIC"))
            continue;
        auto *apic = static_cast<ID3v2ExtraMetaAPIC *>(cur->data);
        if (!apic->buf)
            continue;
        MXStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        st->disposition |= MX_DISPOSITION_ATTACHED_PIC;
        st->codecpar->codec_type = MXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = apic->id;
        static const uint8_t kPngSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        // The content outranks the declared type, so PNG data labelled image/jpeg becomes PNG.
        // Eight bytes are compared whatever the picture size; for a one-byte picture the padding
        // must supply the other seven.
        if (!memcmp(apic->buf->data, kPngSig, sizeof(kPngSig)))
            st->codecpar->codec_id = MX_CODEC_ID_PNG;
        if (apic->description && apic->description[0] &&
            mx_dict_set(&st->metadata, "title", reinterpret_cast<char *>(apic->description), 0) < 0)
            return MXERROR(ENOMEM);
        if (mx_dict_set(&st->metadata, "comment", apic->type, 0) < 0)
            return MXERROR(ENOMEM);
        mx_init_packet(&st->attached_pic);
        st->attached_pic.buf = apic->buf;
        st->attached_pic.data = apic->buf->data;
        st->attached_pic.size = apic->buf->size - MX_PACKET_PADDING_SIZE;
        st->attached_pic.stream_index = st->index;
        st->attached_pic.flags |= MX_PKT_FLAG_KEY;
        // The stream's packet holds the reference now; without this, freeing the list would
        // release the picture a second time.
        apic->buf = nullptr;
    }
    return 0;
}

// Chapters get the ids 0, 1, 2 and so on in the order of the tag, with the element id as title and
// their text frames as metadata.
int qx_id3v2_parse_chapters(MXFormatContext *s, ID3v2ExtraMeta **extra_meta)
{
    // The list is newest first: count, then walk it backwards by index.
    int num = 0;
    for (ID3v2ExtraMeta *cur = *extra_meta; cur; cur = cur->next)
        if (!strcmp(cur->tag, "CHAP"))
            num++;
    if (!num)
        return 0;
    // Holds borrowed pointers: the chapter records stay owned by the list, and only the array is
    // freed below.
    auto **chapters = static_cast<ID3v2ExtraMetaCHAP **>(mx_malloc_array(size_t(num), sizeof(void *)));
    if (!chapters)
        return MXERROR(ENOMEM);
    int i = num;
    // Filling from the end restores the order of the tag: with three chapters the first node met
    // goes to index 2.
    for (ID3v2ExtraMeta *cur = *extra_meta; cur; cur = cur->next)
        if (!strcmp(cur->tag, "CHAP"))
            chapters[--i] = static_cast<ID3v2ExtraMetaCHAP *>(cur->data);
    int ret = 0;
    for (i = 0; i < num; i++) {
        const ID3v2ExtraMetaCHAP *chap = chapters[i];
        // The times are milliseconds, hence the time base 1/1000. A chapter that cannot be created
        // is left out, while a failed metadata copy ends the loop with its error.
        MXChapter *chapter =
            mxpriv_new_chapter(s, i, mx_make_q(1, 1000), chap->start, chap->end,
                               reinterpret_cast<const char *>(chap->element_id));
        if (!chapter)
            continue;
        if ((ret = mx_dict_copy(&chapter->metadata, chap->meta, 0)) < 0)
            break;
    }
    mx_free(chapters);
    return ret;
}

// Stores each private frame under id3v2_priv. plus its owner. The payload may be binary, so it is
// written as escaped text that fits into a dictionary string. After an error the entries made so
// far remain.
int qx_id3v2_parse_priv_dict(MXDictionary **d, ID3v2ExtraMeta **extra_meta)
{
    for (ID3v2ExtraMeta *cur = *extra_meta; cur; cur = cur->next) {
        if (strcmp(cur->tag, "PRIV"))
            continue;
        const auto *priv = static_cast<const ID3v2ExtraMetaPRIV *>(cur->data);
        char *key = mx_asprintf("id3v2_priv.%s", reinterpret_cast<const char *>(priv->owner));
        if (!key)
            return MXERROR(ENOMEM);
        MXBPrint bp;
        // The starting size is enough for a payload that needs no escapes; each escaped byte takes
        // four characters, and the buffer then grows.
        mx_bprint_init(&bp, priv->datasize + 1, MX_BPRINT_SIZE_UNLIMITED);
        for (uint32_t i = 0; i < priv->datasize; i++) {
            const uint8_t c = priv->data[i];
            // The backslash is escaped as well so that one in the data cannot be taken for the
            // start of an escape: the bytes 41 00 5C become A\x00\x5c.
            if (c < 32 || c > 126 || c == '\\')
                mx_bprintf(&bp, "\\x%02x", c);
            else
                mx_bprint_chars(&bp, char(c), 1);
        }
        char *escaped = nullptr;
        if (!mx_bprint_is_complete(&bp) || mx_bprint_finalize(&bp, &escaped) < 0 || !escaped) {
            if (!escaped)
                mx_bprint_finalize(&bp, nullptr);
            mx_free(key);
            return MXERROR(ENOMEM);
        }
        // The flags hand key and text over to the dictionary, so neither is freed here.
        const int ret =
            mx_dict_set(d, key, escaped, MX_DICT_FLAG_KEEP_KEY | MX_DICT_FLAG_KEEP_VALUE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int qx_id3v2_parse_priv(MXFormatContext *s, ID3v2ExtraMeta **extra_meta)
{
    return qx_id3v2_parse_priv_dict(&s->metadata, extra_meta);
}
