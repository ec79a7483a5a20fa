// The human-readable stream dump, and hex and packet dumps.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace {

// Writes text descriptions of an input or output, of its streams, and of raw bytes and packets.
// mx_dump_format prints the header, times, chapters and programs and hands streams to
// dump_stream_format, which adds the codec text, rates, flags, metadata and side data. One byte
// per stream records what was shown under a program, so that the rest can follow afterwards. Many
// lines are built from several log calls, so the order of the calls is the layout. The hex and
// packet dumps share their bodies between file and log output through Printer.
void dump_metadata(void *ctx, const MXDictionary *m, const char *indent)
{
    // dump_stream_format shows the language itself, so a dictionary that holds nothing else gets
    // no heading.
    if (!m || (mx_dict_count(m) == 1 && mx_dict_get(m, "language", nullptr, 0)))
        return;
    mx_log(ctx, MX_LOG_INFO, "%sMetadata:\n", indent);
    const MXDictionaryEntry *tag = nullptr;
    // Passing the previous tag back in moves the search on; a null result ends the walk.
    while ((tag = mx_dict_get(m, "", tag, MX_DICT_FLAG_PREFIX))) {
        if (!strcmp("language", tag->key))
            continue;
        mx_log(ctx, MX_LOG_INFO, "%s  %-16s: ", indent, tag->key);
        // Prints the value in pieces between control characters. A line feed starts a new line
        // with a blank key column; backspace, vertical tab, form feed and carriage return are
        // dropped. "a\r\nb" thus prints a, skips the return, and puts b below a.
        for (const char *p = tag->value; *p;) {
            const size_t len = strcspn(p, "\x8\xa\xb\xc\xd");
            if (len)
                mx_log(ctx, MX_LOG_INFO, "%.*s", int(len), p);
            p += len;
            if (*p == '\n')
                mx_log(ctx, MX_LOG_INFO, "\n%s  %-16s: ", indent, "");
            // p may stand on the terminating zero here, and stepping over it would run past the
            // string.
            if (*p)
                p++;
        }
        mx_log(ctx, MX_LOG_INFO, "\n");
    }
}

void print_fps(double d, const char *postfix)
{
    // Rounds to hundredths to pick the shortest format: 29.97 gives 2997 and prints "29.97", 25
    // gives 2500 and prints "25", 90000 gives 9000000 and prints "90k". A rate that rounds to 0,
    // such as 0.001, gets four decimals.
    const uint64_t v = uint64_t(llrint(d * 100));
    if (!v)
        mx_log(nullptr, MX_LOG_INFO, "%1.4f %s", d, postfix);
    else if (v % 100)
        mx_log(nullptr, MX_LOG_INFO, "%3.2f %s", d, postfix);
    else if (v % (100 * 1000))
        mx_log(nullptr, MX_LOG_INFO, "%1.0f %s", d, postfix);
    else
        mx_log(nullptr, MX_LOG_INFO, "%1.0fk %s", d / 1000, postfix);
}

uint32_t rl32(const uint8_t *p)
{
    // Assembled byte by byte, so little-endian data reads the same on any host and needs no
    // alignment. The casts come before the shifts, or a top byte of 0x80 or more would shift into
    // the sign of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads a flags word and then, in fixed order, the fields whose bits are set. Nothing marks an
// absent field, so each one read has to move p and size on for the next. Fields printed before the
// data runs out stay in the log, followed by "unknown param".
void dump_paramchange(void *ctx, const MXPacketSideData *sd)
{
    const uint8_t *p = sd->data;
    int size = sd->size;
    if (size < 4)
        goto fail;
    {
        // The enclosing braces end the scope of flags before the label, because C++ forbids a goto
        // that jumps past an initialised variable into its scope.
        const uint32_t flags = rl32(p);
        p += 4;
        size -= 4;
        if (flags & 1) {
            if (size < 4)
                goto fail;
            mx_log(ctx, MX_LOG_INFO, "channel count %" PRIu32 ", ", rl32(p));
            p += 4;
            size -= 4;
        }
        if (flags & 2) {
            if (size < 8)
                goto fail;
            // The low half comes first. The high half is widened before the shift, as shifting a
            // 32-bit value by 32 is undefined.
            const uint64_t layout = uint64_t(rl32(p)) | uint64_t(rl32(p + 4)) << 32;
            mx_log(ctx, MX_LOG_INFO, "channel layout: 0x%" PRIx64 ", ", layout);
            p += 8;
            size -= 8;
        }
        if (flags & 4) {
            if (size < 4)
                goto fail;
            mx_log(ctx, MX_LOG_INFO, "sample_rate %" PRIu32 ", ", rl32(p));
            p += 4;
            size -= 4;
        }
        if (flags & 8) {
            if (size < 8)
                goto fail;
            // This is the last field, so p and size need no update after it.
            mx_log(ctx, MX_LOG_INFO, "width %" PRIu32 " height %" PRIu32, rl32(p), rl32(p + 4));
        }
        // Keeps the good path from running into the label below.
        return;
    }
fail:
    mx_log(ctx, MX_LOG_INFO, "unknown param");
}

void print_gain(void *ctx, const char *str, int32_t gain)
{
    mx_log(ctx, MX_LOG_INFO, "%s - ", str);
    // INT32_MIN marks an unknown gain. Other values are in units of 1/100000, so -750000 prints as
    // -7.500000.
    if (gain == INT32_MIN)
        mx_log(ctx, MX_LOG_INFO, "unknown");
    else
        mx_log(ctx, MX_LOG_INFO, "%f", gain / 100000.0);
    mx_log(ctx, MX_LOG_INFO, ", ");
}

void print_peak(void *ctx, const char *str, uint32_t peak)
{
    mx_log(ctx, MX_LOG_INFO, "%s - ", str);
    // Peaks are unsigned and use 0 as the mark for unknown; 100000 prints as 1.000000.
    if (!peak)
        mx_log(ctx, MX_LOG_INFO, "unknown");
    else
        mx_log(ctx, MX_LOG_INFO, "%f", peak / 100000.0);
    mx_log(ctx, MX_LOG_INFO, ", ");
}

void dump_replaygain(void *ctx, const MXPacketSideData *sd)
{
    // The cast keeps the comparison signed. Against a bare sizeof, a negative size would turn into
    // a huge unsigned value and pass.
    if (sd->size < int(sizeof(MXReplayGain))) {
        mx_log(ctx, MX_LOG_INFO, "invalid data");
        return;
    }
    // Copied out because a byte buffer need not be aligned for the struct.
    MXReplayGain rg;
    memcpy(&rg, sd->data, sizeof(rg));
    print_gain(ctx, "track gain", rg.track_gain);
    print_peak(ctx, "track peak", rg.track_peak);
    print_gain(ctx, "album gain", rg.album_gain);
    print_peak(ctx, "album peak", rg.album_peak);
}

// Counter-clockwise rotation of a 3x3 display matrix (16.16 fixed point).
double display_rotation(const uint8_t *data)
{
    // data must hold 36 bytes; the caller checks this.
    int32_t m[9];
    for (int i = 0; i < 9; i++)
        m[i] = int32_t(rl32(data + 4 * i));
    // a and c are the first column of the upper left 2x2 part, b and d the second.
    const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
    const double s0 = hypot(a, c), s1 = hypot(b, d);
    // A column of length zero has no direction and could not be divided by below.
    if (s0 == 0 || s1 == 0)
        return NAN;
    // Dividing by the column lengths removes the scale and leaves sine and cosine. With m[0] = 0,
    // m[1] = 65536, m[3] = -65536 and m[4] = 0, both lengths are 1, atan2(1, 0) is 90 degrees, and
    // the result is -90.
    return -atan2(b / s1, a / s0) * 180 / M_PI;
}

void dump_audioservicetype(void *ctx, const MXPacketSideData *sd)
{
    // Indexed by the stored type value, so the order of the names matters.
    static const char *const kNames[] = {"main",       "effects",   "visually impaired",
                                         "hearing impaired", "dialogue", "commentary",
                                         "emergency",  "voice over", "karaoke"};
    if (sd->size < int(sizeof(int32_t))) {
        mx_log(ctx, MX_LOG_INFO, "invalid data");
        return;
    }
    int32_t type;
    memcpy(&type, sd->data, sizeof(type));
    // Both ends are checked, as the value comes straight from the side data and may be negative or
    // past the last name.
    mx_log(ctx, MX_LOG_INFO, "%s",
           type >= 0 && type < int32_t(sizeof(kNames) / sizeof(kNames[0])) ? kNames[type]
                                                                             : "unknown");
}

void dump_sidedata(void *ctx, const MXStream *st, const char *indent)
{
    if (st->nb_side_data)
        mx_log(ctx, MX_LOG_INFO, "%sSide data:\n", indent);
    for (int i = 0; i < st->nb_side_data; i++) {
        const MXPacketSideData *sd = &st->side_data[i];
        // An entry is one line: the indent here, the text from the switch, the line feed after it.
        // A new case must not add a line feed of its own.
        mx_log(ctx, MX_LOG_INFO, "%s  ", indent);
        switch (sd->type) {
        case MX_PKT_DATA_PALETTE:
            mx_log(ctx, MX_LOG_INFO, "palette");
            break;
        case MX_PKT_DATA_NEW_EXTRADATA:
            mx_log(ctx, MX_LOG_INFO, "new extradata");
            break;
        case MX_PKT_DATA_PARAM_CHANGE:
            mx_log(ctx, MX_LOG_INFO, "paramchange: ");
            dump_paramchange(ctx, sd);
            break;
        case MX_PKT_DATA_H263_MB_INFO:
            mx_log(ctx, MX_LOG_INFO, "H.263 macroblock info");
            break;
        case MX_PKT_DATA_REPLAYGAIN:
            mx_log(ctx, MX_LOG_INFO, "replaygain: ");
            dump_replaygain(ctx, sd);
            break;
        case MX_PKT_DATA_DISPLAYMATRIX:
            // Nine 32-bit values take 36 bytes, and display_rotation reads them all.
            if (sd->size < 36)
                mx_log(ctx, MX_LOG_INFO, "displaymatrix: invalid data");
            else
                mx_log(ctx, MX_LOG_INFO, "displaymatrix: rotation of %.2f degrees",
                       display_rotation(sd->data));
            break;
        case MX_PKT_DATA_STEREO3D:
            mx_log(ctx, MX_LOG_INFO, "stereo3d: %d bytes", sd->size);
            break;
        case MX_PKT_DATA_AUDIO_SERVICE_TYPE:
            mx_log(ctx, MX_LOG_INFO, "audio service type: ");
            dump_audioservicetype(ctx, sd);
            break;
        case MX_PKT_DATA_CPB_PROPERTIES:
            mx_log(ctx, MX_LOG_INFO, "cpb: %d bytes", sd->size);
            break;
        case MX_PKT_DATA_SPHERICAL:
            mx_log(ctx, MX_LOG_INFO, "spherical: %d bytes", sd->size);
            break;
        case MX_PKT_DATA_MASTERING_DISPLAY_METADATA:
            mx_log(ctx, MX_LOG_INFO, "mastering display metadata: %d bytes", sd->size);
            break;
        case MX_PKT_DATA_CONTENT_LIGHT_LEVEL:
            mx_log(ctx, MX_LOG_INFO, "content light level metadata: %d bytes", sd->size);
            break;
        default:
            // A type without a case is still listed by number and size, so it does not vanish from
            // the dump.
            mx_log(ctx, MX_LOG_INFO, "unknown side data type %d (%d bytes)", int(sd->type),
                   sd->size);
            break;
        }
        mx_log(ctx, MX_LOG_INFO, "\n");
    }
}

// Prints one stream line followed by its metadata and side data. The codec text comes from a
// temporary codec context; if that cannot be allocated or filled, the stream is left out of the
// dump without a message.
void dump_stream_format(MXFormatContext *ic, int i, int index, int is_output)
{
    MXStream *st = ic->streams[i];
    // For output the flags count as 0, so no stream id is shown there.
    const int flags = !is_output && ic->iformat ? ic->iformat->flags : 0;
    const MXDictionaryEntry *lang = mx_dict_get(st->metadata, "language", nullptr, 0);
    const char *separator = ic->dump_separator ? reinterpret_cast<const char *>(ic->dump_separator)
                                               : ", ";
    char buf[256];
    buf[0] = 0;
    MXCodecContext *ctx = mxcodec_alloc_context3(nullptr);
    if (!ctx)
        return;
    if (mxcodec_parameters_to_context(ctx, st->codecpar) < 0) {
        mxcodec_free_context(&ctx);
        return;
    }
    // What the parameters do not carry comes from the legacy context.
    ctx->properties = st->codec->properties;
    ctx->codec = st->codec->codec;
    ctx->qmin = st->codec->qmin;
    ctx->qmax = st->codec->qmax;
    ctx->coded_width = st->codec->coded_width;
    ctx->coded_height = st->codec->coded_height;
    // Has to come before mxcodec_string builds the text from ctx, so that the option is in place
    // by then.
    mx_opt_set(ctx, "dump_separator", separator, 0);
    mxcodec_string(buf, sizeof(buf), ctx, is_output);
    // Just buf is needed from here on, so the context goes now and no later path has to free it.
    mxcodec_free_context(&ctx);

    mx_log(nullptr, MX_LOG_INFO, "    Stream #%d:%d", index, i);
    if (flags & MXFMT_SHOW_IDS)
        mx_log(nullptr, MX_LOG_INFO, "[0x%x]", st->id);
    if (lang)
        mx_log(nullptr, MX_LOG_INFO, "(%s)", lang->value);
    // Goes out at debug level, unlike its neighbours, so at info level the line runs straight on
    // to the codec text.
    mx_log(nullptr, MX_LOG_DEBUG, ", %d, %d/%d", st->codec_info_nb_frames, st->time_base.num,
           st->time_base.den);
    mx_log(nullptr, MX_LOG_INFO, ": %s", buf);

    if (st->sample_aspect_ratio.num &&
        mx_cmp_q(st->sample_aspect_ratio, st->codecpar->sample_aspect_ratio)) {
        MXRational dar;
        // The display ratio is width times SAR over height: 720x576 with SAR 16:15 gives
        // 11520:8640, reduced to 4:3. The int64_t factors keep the products from overflowing an
        // int.
        mx_reduce(&dar.num, &dar.den, st->codecpar->width * int64_t(st->sample_aspect_ratio.num),
                  st->codecpar->height * int64_t(st->sample_aspect_ratio.den), 1024 * 1024);
        mx_log(nullptr, MX_LOG_INFO, ", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num,
               st->sample_aspect_ratio.den, dar.num, dar.den);
    }

    if (st->codecpar->codec_type == MXMEDIA_TYPE_VIDEO) {
        // Both parts of a rate must be non-zero: a zero denominator cannot be divided by, and a
        // time base with a zero numerator has no inverse.
        const bool fps = st->avg_frame_rate.den && st->avg_frame_rate.num;
        const bool tbr = st->r_frame_rate.den && st->r_frame_rate.num;
        const bool tbn = st->time_base.den && st->time_base.num;
        const bool tbc = st->codec->time_base.den && st->codec->time_base.num;
        if (fps || tbr || tbn || tbc)
            mx_log(nullptr, MX_LOG_INFO, "%s", separator);
        // A value adds a comma just when a later one follows, so each call looks ahead at the
        // remaining flags.
        if (fps)
            print_fps(mx_q2d(st->avg_frame_rate), tbr || tbn || tbc ? "fps, " : "fps");
        if (tbr)
            print_fps(mx_q2d(st->r_frame_rate), tbn || tbc ? "tbr, " : "tbr");
        // A time base is seconds per tick, so its inverse is shown: 1/90000 prints as "90k tbn".
        if (tbn)
            print_fps(1 / mx_q2d(st->time_base), tbc ? "tbn, " : "tbn");
        if (tbc)
            print_fps(1 / mx_q2d(st->codec->time_base), "tbc");
    }

    // Texts are appended in table order, and a stream with several flags gets several of them.
    static const struct {
        int flag;
        const char *text;
    } kDispositions[] = {
        {MX_DISPOSITION_DEFAULT, " (default)"},
        {MX_DISPOSITION_DUB, " (dub)"},
        {MX_DISPOSITION_ORIGINAL, " (original)"},
        {MX_DISPOSITION_COMMENT, " (comment)"},
        {MX_DISPOSITION_LYRICS, " (lyrics)"},
        {MX_DISPOSITION_KARAOKE, " (karaoke)"},
        {MX_DISPOSITION_FORCED, " (forced)"},
        {MX_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
        {MX_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
        {MX_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
        {MX_DISPOSITION_DESCRIPTIONS, " (descriptions)"},
        {MX_DISPOSITION_DEPENDENT, " (dependent)"},
    };
    for (const auto &d : kDispositions)
        if (st->disposition & d.flag)
            mx_log(nullptr, MX_LOG_INFO, "%s", d.text);
    mx_log(nullptr, MX_LOG_INFO, "\n");

    dump_metadata(nullptr, st->metadata, "    ");
    dump_sidedata(nullptr, st, "    ");
}

// Prints to f, or logs at level through avcl when f is null.
struct Printer {
    FILE *f;
    void *avcl;
    int level;

    // The attribute counts the hidden this as argument 1, so the format is argument 2 and the
    // values start at 3.
    void operator()(const char *fmt, ...) const MX_PRINTF_FMT(2, 3)
    {
        va_list vl;
        va_start(vl, fmt);
        if (f)
            vfprintf(f, fmt, vl);
        else
            mx_vlog(avcl, level, fmt, vl);
        va_end(vl);
    }
};

void hex_dump_internal(const Printer &print, const uint8_t *buf, int size)
{
    // One row per 16 bytes. A size of 20 gives a full row and then one of 4 bytes at offset
    // 00000010, where 12 blank cells, as wide as printed bytes, keep the text column aligned.
    for (int i = 0; i < size; i += 16) {
        const int len = size - i > 16 ? 16 : size - i;
        print("%08x ", i);
        for (int j = 0; j < 16; j++) {
            if (j < len)
                print(" %02x", buf[i + j]);
            else
                print("   ");
        }
        print(" ");
        for (int j = 0; j < len; j++) {
            int c = buf[i + j];
            // Bytes outside printable ASCII become a dot, so that control codes do not disturb the
            // terminal or log.
            if (c < ' ' || c > '~')
                c = '.';
            print("%c", c);
        }
        print("\n");
    }
}

void pkt_dump_internal(const Printer &print, const MXPacket *pkt, int dump_payload,
                       MXRational time_base)
{
    print("stream #%d:\n", pkt->stream_index);
    print("  keyframe=%d\n", (pkt->flags & MX_PKT_FLAG_KEY) != 0);
    // mx_q2d turns the time base into seconds per tick: a duration of 3600 at 1/90000 prints as
    // 0.040.
    print("  duration=%0.3f\n", double(pkt->duration) * mx_q2d(time_base));
    print("  dts=");
    // The mark for a missing timestamp is an ordinary integer, so it has to be caught before the
    // conversion or it would print as a time.
    if (pkt->dts == MX_NOPTS_VALUE)
        print("N/A");
    else
        print("%0.3f", double(pkt->dts) * mx_q2d(time_base));
    print("\n");
    print("  pts=");
    if (pkt->pts == MX_NOPTS_VALUE)
        print("N/A");
    else
        print("%0.3f", double(pkt->pts) * mx_q2d(time_base));
    print("\n");
    print("  size=%d\n", pkt->size);
    // A packet without data ends after its size line, even when the payload was asked for.
    if (dump_payload && pkt->data)
        hex_dump_internal(print, pkt->data, pkt->size);
}

MXRational stream_time_base(const MXStream *st)
{
    // Falls back to 1/1 for a missing stream or an unset time base, so that times print as raw
    // ticks.
    return st && st->time_base.den ? st->time_base : mx_make_q(1, 1);
}

}  // namespace

extern "C" {

void mx_dump_format(MXFormatContext *ic, int index, const char *url, int is_output)
{
    if (!ic)
        return;
    // One zeroed flag per stream. It stays null when there are no streams, and then no index below
    // nb_streams exists to use it with. If the allocation fails, nothing at all is printed.
    uint8_t *printed = nullptr;
    if (ic->nb_streams && !(printed = static_cast<uint8_t *>(mx_mallocz(ic->nb_streams))))
        return;

    const char *name = !is_output && ic->iformat && ic->iformat->name ? ic->iformat->name : "";
    mx_log(nullptr, MX_LOG_INFO, "%s #%d, %s, %s '%s':\n", is_output ? "Output" : "Input", index,
           name, is_output ? "to" : "from", url ? url : "");
    dump_metadata(nullptr, ic->metadata, "  ");

    if (!is_output) {
        mx_log(nullptr, MX_LOG_INFO, "  Duration: ");
        if (ic->duration != MX_NOPTS_VALUE) {
            // With a time base of 1000000, 5000 is half of the hundredth shown, so the value is
            // rounded, not cut: 61999000 becomes 62004000 and prints as 00:01:02.00. Close to
            // INT64_MAX the step is left out to avoid overflow.
            const int64_t duration = ic->duration + (ic->duration <= INT64_MAX - 5000 ? 5000 : 0);
            int64_t secs = duration / MX_TIME_BASE;
            const int64_t us = duration % MX_TIME_BASE;
            int64_t mins = secs / 60;
            secs %= 60;
            const int64_t hours = mins / 60;
            mins %= 60;
            mx_log(nullptr, MX_LOG_INFO, "%02d:%02d:%02d.%02d", int(hours), int(mins), int(secs),
                   int((100 * us) / MX_TIME_BASE));
        } else {
            mx_log(nullptr, MX_LOG_INFO, "N/A");
        }
        if (ic->start_time != MX_NOPTS_VALUE) {
            mx_log(nullptr, MX_LOG_INFO, ", start: ");
            // The sign is printed apart from the digits: -500000 has 0 whole seconds, which alone
            // would lose the minus. It prints as "-0.500000".
            const long long secs = llabs(ic->start_time / MX_TIME_BASE);
            const long long us = llabs(ic->start_time % MX_TIME_BASE);
            mx_log(nullptr, MX_LOG_INFO, "%s%d.%06d", ic->start_time >= 0 ? "" : "-", int(secs),
                   int(us));
        }
        mx_log(nullptr, MX_LOG_INFO, ", bitrate: ");
        if (ic->bit_rate)
            mx_log(nullptr, MX_LOG_INFO, "%lld kb/s", (long long)(ic->bit_rate / 1000));
        else
            mx_log(nullptr, MX_LOG_INFO, "N/A");
        mx_log(nullptr, MX_LOG_INFO, "\n");
    }

    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const MXChapter *ch = ic->chapters[i];
        mx_log(nullptr, MX_LOG_INFO, "    Chapter #%d:%d: ", index, int(i));
        // Chapter times count in the chapter's own time base, not in MX_TIME_BASE.
        mx_log(nullptr, MX_LOG_INFO, "start %f, ", double(ch->start) * mx_q2d(ch->time_base));
        mx_log(nullptr, MX_LOG_INFO, "end %f\n", double(ch->end) * mx_q2d(ch->time_base));
        dump_metadata(nullptr, ch->metadata, "    ");
    }

    if (ic->nb_programs) {
        for (unsigned j = 0; j < ic->nb_programs; j++) {
            const MXProgram *p = ic->programs[j];
            const MXDictionaryEntry *pname = mx_dict_get(p->metadata, "name", nullptr, 0);
            mx_log(nullptr, MX_LOG_INFO, "  Program %d %s\n", p->id, pname ? pname->value : "");
            dump_metadata(nullptr, p->metadata, "    ");
            for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
                // The index is used on both ic->streams and printed, so one out of range is
                // skipped before either is touched.
                if (p->stream_index[k] >= ic->nb_streams)
                    continue;
                dump_stream_format(ic, int(p->stream_index[k]), index, is_output);
                // Keeps the stream out of the last loop. The flag is not tested here, so a stream
                // shared by two programs is shown under both.
                printed[p->stream_index[k]] = 1;
            }
        }
        // With programs present, streams that belong to none get a heading of their own; without
        // programs the last loop lists them directly.
        bool left = false;
        for (unsigned i = 0; i < ic->nb_streams; i++)
            left |= !printed[i];
        if (left)
            mx_log(nullptr, MX_LOG_INFO, "  No Program\n");
    }
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (!printed[i])
            dump_stream_format(ic, int(i), index, is_output);
    mx_free(printed);
}

void mx_hex_dump(FILE *f, const uint8_t *buf, int size)
{
    // Printer takes a null file as the order to log, so without this check the dump would go to
    // the log.
    if (!f)
        return;
    hex_dump_internal(Printer{f, nullptr, 0}, buf, size);
}

void mx_hex_dump_log(void *avcl, int level, const uint8_t *buf, int size)
{
    // The null file makes Printer use mx_vlog with avcl and level.
    hex_dump_internal(Printer{nullptr, avcl, level}, buf, size);
}

void mx_pkt_dump2(FILE *f, const MXPacket *pkt, int dump_payload, const MXStream *st)
{
    if (!f)
        return;
    pkt_dump_internal(Printer{f, nullptr, 0}, pkt, dump_payload, stream_time_base(st));
}

void mx_pkt_dump_log2(void *avcl, int level, const MXPacket *pkt, int dump_payload,
                      const MXStream *st)
{
    pkt_dump_internal(Printer{nullptr, avcl, level}, pkt, dump_payload, stream_time_base(st));
}

}  // extern "C"
