// Output formats of "mxtool probe" and "mxtool packets", shared with the
// tests that check them against sessions of test demuxers.
#ifndef MXTOOL_REPORT_H
#define MXTOOL_REPORT_H

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libmxformat/mxformat.h"
#include "libmxutil/crc.h"

namespace mxtool {

// CRC-32 of zlib and PNG (polynomial 0xEDB88320, reflected, pre- and post-inverted).
inline uint32_t payload_crc32(const uint8_t *data, size_t size)
{
    // The formula below would give 0 here too, as 0xFFFFFFFF ^ 0xFFFFFFFF is 0. Returning early
    // means that data is not touched and may be null for an empty payload.
    if (!size)
        return 0;
    return mx_crc(mx_crc_get_table(MX_CRC_32_IEEE_LE), 0xFFFFFFFF, data, size) ^ 0xFFFFFFFF;
}

inline std::string ts_text(int64_t ts)
{
    // The missing timestamp is an ordinary int64_t value and would otherwise be printed as a
    // misleading number.
    return ts == MX_NOPTS_VALUE ? std::string("NOPTS") : std::to_string(ts);
}

// "stream=0 pts=0 dts=0 duration=1152 size=417 flags=K__ pos=4096 crc32=0a1b2c3d"
inline std::string packet_line(const MXPacket *pkt)
{
    // Each flag has a fixed place, so a packet with the key and discard flags gives K_D. The last
    // 0 ends the string.
    char flags[4] = {pkt->flags & MX_PKT_FLAG_KEY ? 'K' : '_',
                     pkt->flags & MX_PKT_FLAG_CORRUPT ? 'C' : '_',
                     pkt->flags & MX_PKT_FLAG_DISCARD ? 'D' : '_', 0};
    // Large enough for the longest line: 52 characters of fixed text, 22 for two ints, 80 for four
    // 64-bit numbers, 3 flags and 8 hex digits make 165. The strings from ts_text are temporaries
    // that live until the snprintf call is complete.
    char buf[256];
    snprintf(buf, sizeof(buf),
             "stream=%d pts=%s dts=%s duration=%" PRId64 " size=%d flags=%s pos=%" PRId64
             " crc32=%08" PRIx32,
             pkt->stream_index, ts_text(pkt->pts).c_str(), ts_text(pkt->dts).c_str(),
             pkt->duration, pkt->size, flags, pkt->pos,
             payload_crc32(pkt->data, size_t(pkt->size > 0 ? pkt->size : 0)));
    return buf;
}

// ---- The stream dump on a FILE ------------------------------------------------

inline FILE *&dump_sink()
{
    // One variable for the whole program, even though the header is included in several places,
    // because a static in an inline function is shared. It starts as null, and the function
    // returns a reference so that callers can assign to it.
    static FILE *sink;
    return sink;
}

// The dump's lines (info level, no context) go to the sink; the rest as usual.
inline void dump_log_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    // Higher levels are more verbose, so this takes info lines and beyond, up to the current log
    // level. When --loglevel is below info, no line passes the test. Messages with a context, or
    // more severe than info, go to the default callback.
    if (!ctx && dump_sink() && level >= MX_LOG_INFO && level <= mx_log_get_level()) {
        vfprintf(dump_sink(), fmt, vl);
        return;
    }
    mx_log_default_callback(ctx, level, fmt, vl);
}

// mx_dump_format written to out; the default log callback is in place afterwards.
inline void dump_format_to(FILE *out, MXFormatContext *s, const char *url)
{
    // The sink is set before the callback that reads it is installed, and cleared only after that
    // callback is removed. Both are process-wide, so two dumps must not overlap.
    dump_sink() = out;
    mx_log_set_callback(dump_log_callback);
    mx_dump_format(s, 0, url, 0);
    mx_log_set_callback(mx_log_default_callback);
    dump_sink() = nullptr;
}

// ---- JSON ------------------------------------------------------------------------

class Json {
public:
    // Writes straight to the borrowed stream with no tree in between. The caller has to keep the
    // order: in an object each key is followed by one value or container, and each open gets its
    // matching close. Nothing here checks this.
    explicit Json(FILE *out) : out_(out) {}

    // Writes the quoted text with no separator, which is why key and value_str call sep first. A
    // null pointer becomes a bare null, different from an empty string.
    void str(const char *s)
    {
        if (!s) {
            fputs("null", out_);
            return;
        }
        fputc('"', out_);
        // With a signed char, bytes from 0x80 up would be negative and would fall under the
        // control-character test below. Read as unsigned they pass through unchanged, which keeps
        // UTF-8 text intact.
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
            switch (*p) {
            case '"':
                fputs("\\\"", out_);
                break;
            case '\\':
                fputs("\\\\", out_);
                break;
            case '\n':
                fputs("\\n", out_);
                break;
            case '\r':
                fputs("\\r", out_);
                break;
            case '\t':
                fputs("\\t", out_);
                break;
            default:
                if (*p < 0x20)
                    fprintf(out_, "\\u%04x", *p);
                else
                    fputc(*p, out_);
            }
        }
        fputc('"', out_);
    }
    void key(const char *k)
    {
        sep();
        str(k);
        fputs(": ", out_);
        // The value after the colon must not get a comma. For two members the calls give: key a,
        // no comma; value 1, no comma and the flag cleared; key b, a comma first. The result is
        // "a": 1, "b": 2.
        fresh_ = true;
    }
    void open(char c)
    {
        sep();
        fputc(c, out_);
        fresh_ = true;
    }
    void close(char c)
    {
        fputc(c, out_);
        // The closed container was itself an item of its parent, so whatever follows needs a
        // comma. That holds for an empty one as well, and it is why a single flag is enough
        // without a stack of levels.
        fresh_ = false;
    }
    void value_str(const char *s)
    {
        sep();
        str(s);
    }
    void value_int(int64_t v)
    {
        sep();
        fprintf(out_, "%" PRId64, v);
    }
    void value_ts(int64_t v)
    {
        sep();
        if (v == MX_NOPTS_VALUE)
            fputs("null", out_);
        else
            fprintf(out_, "%" PRId64, v);
    }
    void value_q(MXRational q)
    {
        // Written as a string such as 1/90000, which keeps the fraction exact and allows a zero
        // denominator. Two ints of up to 11 characters, the slash and the terminator need 24
        // bytes.
        char buf[32];
        snprintf(buf, sizeof(buf), "%d/%d", q.num, q.den);
        value_str(buf);
    }
    void value_null()
    {
        sep();
        fputs("null", out_);
    }

private:
    // A comma before every member but the first of its container.
    void sep()
    {
        if (!fresh_)
            fputs(", ", out_);
        fresh_ = false;
    }

    FILE *out_;
    // True when the next item is the first in its container or the value of a key just written.
    // sep reads it and then clears it.
    bool fresh_ = true;
};

inline void json_dict(Json &j, const MXDictionary *d)
{
    j.open('{');
    const MXDictionaryEntry *e = nullptr;
    // The empty prefix matches any key, and passing the previous entry continues the search after
    // it, so the loop visits the entries one by one.
    while ((e = mx_dict_get(d, "", e, MX_DICT_FLAG_PREFIX))) {
        j.key(e->key);
        j.value_str(e->value);
    }
    j.close('}');
}

inline void json_side_data(Json &j, const MXPacketSideData *sd)
{
    j.open('{');
    j.key("type");
    const char *name = mx_packet_side_data_name(sd->type);
    // A type without a name is written as its number, so readers must accept both a string and an
    // integer here.
    if (name)
        j.value_str(name);
    else
        j.value_int(sd->type);
    j.key("size");
    j.value_int(sd->size);
    // The size is checked first, so that the copy cannot read past a block that is too short; such
    // a block gets type and size alone.
    if (sd->type == MX_PKT_DATA_REPLAYGAIN && sd->size >= int(sizeof(MXReplayGain))) {
        MXReplayGain rg;
        // Copied out because the payload is a plain byte buffer, which need not be aligned for the
        // struct.
        memcpy(&rg, sd->data, sizeof(rg));
        j.key("track_gain");
        // INT32_MIN marks a missing gain, so a gain of 0 is still written as a number. For the
        // peaks it is 0 that turns into null.
        rg.track_gain == INT32_MIN ? j.value_null() : j.value_int(rg.track_gain);
        j.key("track_peak");
        rg.track_peak ? j.value_int(rg.track_peak) : j.value_null();
        j.key("album_gain");
        rg.album_gain == INT32_MIN ? j.value_null() : j.value_int(rg.album_gain);
        j.key("album_peak");
        rg.album_peak ? j.value_int(rg.album_peak) : j.value_null();
    }
    j.close('}');
}

// Writes one stream as an object. Most keys are present for each stream, while the video and audio
// parameters and attached_pic depend on its type and flags, so a reader has to allow for their
// absence.
inline void json_stream(Json &j, const MXStream *st)
{
    static const struct {
        int flag;
        const char *name;
    } kDispositions[] = {
        {MX_DISPOSITION_DEFAULT, "default"},
        {MX_DISPOSITION_DUB, "dub"},
        {MX_DISPOSITION_ORIGINAL, "original"},
        {MX_DISPOSITION_COMMENT, "comment"},
        {MX_DISPOSITION_LYRICS, "lyrics"},
        {MX_DISPOSITION_KARAOKE, "karaoke"},
        {MX_DISPOSITION_FORCED, "forced"},
        {MX_DISPOSITION_HEARING_IMPAIRED, "hearing_impaired"},
        {MX_DISPOSITION_VISUAL_IMPAIRED, "visual_impaired"},
        {MX_DISPOSITION_CLEAN_EFFECTS, "clean_effects"},
        {MX_DISPOSITION_ATTACHED_PIC, "attached_pic"},
        {MX_DISPOSITION_TIMED_THUMBNAILS, "timed_thumbnails"},
        {MX_DISPOSITION_CAPTIONS, "captions"},
        {MX_DISPOSITION_DESCRIPTIONS, "descriptions"},
        {MX_DISPOSITION_METADATA, "metadata"},
        {MX_DISPOSITION_DEPENDENT, "dependent"},
    };
    const MXCodecParameters *par = st->codecpar;
    j.open('{');
    j.key("index");
    j.value_int(st->index);
    j.key("id");
    j.value_int(st->id);
    j.key("type");
    const char *type = mx_get_media_type_string(par->codec_type);
    j.value_str(type ? type : "unknown");
    j.key("codec");
    j.value_str(mxcodec_get_name(par->codec_id));
    j.key("codec_tag");
    j.value_int(par->codec_tag);
    j.key("time_base");
    j.value_q(st->time_base);
    j.key("start_time");
    j.value_ts(st->start_time);
    j.key("duration");
    j.value_ts(st->duration);
    j.key("nb_frames");
    j.value_int(st->nb_frames);
    j.key("bit_rate");
    j.value_int(par->bit_rate);
    j.key("disposition");
    j.open('[');
    // Several bits may be set at once, so the result is an array, in the order of the table and
    // not of the bits. A bit without a row in the table is left out, and no match gives an empty
    // array.
    for (const auto &d : kDispositions)
        if (st->disposition & d.flag)
            j.value_str(d.name);
    j.close(']');
    if (par->codec_type == MXMEDIA_TYPE_VIDEO) {
        j.key("width");
        j.value_int(par->width);
        j.key("height");
        j.value_int(par->height);
        j.key("sample_aspect_ratio");
        j.value_q(st->sample_aspect_ratio);
        j.key("avg_frame_rate");
        j.value_q(st->avg_frame_rate);
        j.key("r_frame_rate");
        j.value_q(st->r_frame_rate);
    } else if (par->codec_type == MXMEDIA_TYPE_AUDIO) {
        j.key("sample_rate");
        j.value_int(par->sample_rate);
        j.key("channels");
        j.value_int(par->channels);
        j.key("channel_layout");
        j.value_int(int64_t(par->channel_layout));
    }
    j.key("extradata_size");
    j.value_int(par->extradata_size);
    // Only streams with this flag get the picture's size and checksum. The checksum is a string of
    // eight digits, since JSON has no hexadecimal numbers and a plain number would lose the
    // leading zeros.
    if (st->disposition & MX_DISPOSITION_ATTACHED_PIC) {
        j.key("attached_pic");
        j.open('{');
        j.key("size");
        j.value_int(st->attached_pic.size);
        j.key("crc32");
        char crc[16];
        snprintf(crc, sizeof(crc), "%08" PRIx32,
                 payload_crc32(st->attached_pic.data,
                               size_t(st->attached_pic.size > 0 ? st->attached_pic.size : 0)));
        j.value_str(crc);
        j.close('}');
    }
    j.key("metadata");
    json_dict(j, st->metadata);
    j.key("side_data");
    j.open('[');
    for (int i = 0; i < st->nb_side_data; i++)
        json_side_data(j, &st->side_data[i]);
    j.close(']');
    j.close('}');
}

// The facts of the stream dump as one JSON object.
inline void write_probe_json(FILE *out, const MXFormatContext *s)
{
    Json j(out);
    j.open('{');
    j.key("url");
    j.value_str(s->url);
    j.key("format");
    // A session without a demuxer gives null here, through the null case of str.
    j.value_str(s->iformat ? s->iformat->name : nullptr);
    j.key("probe_score");
    j.value_int(s->probe_score);
    j.key("start_time");
    j.value_ts(s->start_time);
    j.key("duration");
    j.value_ts(s->duration);
    j.key("bit_rate");
    j.value_int(s->bit_rate);
    j.key("metadata");
    json_dict(j, s->metadata);
    j.key("chapters");
    j.open('[');
    // Each chapter carries its own time base, and its start and end count in that unit, unlike the
    // session's times above.
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        const MXChapter *c = s->chapters[i];
        j.open('{');
        j.key("id");
        j.value_int(c->id);
        j.key("time_base");
        j.value_q(c->time_base);
        j.key("start");
        j.value_ts(c->start);
        j.key("end");
        j.value_ts(c->end);
        j.key("metadata");
        json_dict(j, c->metadata);
        j.close('}');
    }
    j.close(']');
    j.key("programs");
    j.open('[');
    for (unsigned i = 0; i < s->nb_programs; i++) {
        const MXProgram *p = s->programs[i];
        j.open('{');
        j.key("id");
        j.value_int(p->id);
        j.key("streams");
        j.open('[');
        // A program holds just the numbers of its streams; their details appear once, in the
        // top-level streams array.
        for (unsigned k = 0; k < p->nb_stream_indexes; k++)
            j.value_int(p->stream_index[k]);
        j.close(']');
        j.key("metadata");
        json_dict(j, p->metadata);
        j.close('}');
    }
    j.close(']');
    j.key("streams");
    j.open('[');
    for (unsigned i = 0; i < s->nb_streams; i++)
        json_stream(j, s->streams[i]);
    j.close(']');
    j.close('}');
    // Ends the output with a newline, written past the Json object because it is not part of the
    // document.
    fputc('\n', out);
}

// ---- Opening -------------------------------------------------------------------

struct OpenArgs {
    // url and format point into argv and are not freed. url stays null until one is given, which
    // the commands check before opening.
    const char *url = nullptr;
    const char *format = nullptr;  // -f NAME
    // Owned by whoever declares the struct: the parser adds entries, open_session leaves the
    // unused ones in place, and the command frees them on both the error and the normal path.
    MXDictionary *options = nullptr;  // -opt KEY=VALUE
};

// Parses one of the shared arguments at argv[*i]: 1 when taken, 0 when not
// one of them, or the exit status of a usage error (2).
int parse_open_arg(OpenArgs *a, int argc, char **argv, int *i);

// Opens a session as the arguments say; 0, or the exit status with the
// error printed.
int open_session(OpenArgs *a, MXFormatContext **ps, int (*interrupt)(void *));

}  // namespace mxtool

#endif  // MXTOOL_REPORT_H
