// The session class "MXFormatContext" and its option table.
#include <climits>
#include <cstddef>
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"

namespace {

// Byte position of a session field, so a table row can reach the field from the session's address
// alone. A renamed field stops the build here instead of leaving a row that points elsewhere. The
// macro is undefined right after the table, so its short name reaches no other code.
#define OFFSET(x) int(offsetof(MXFormatContext, x))
// Direction marks for the rows: D for settings used when reading, E for those used when writing, D
// | E where both share the field. A named value can be narrower than its option: fflags is D | E,
// yet genpts is D and latm is E.
constexpr int D = MX_OPT_FLAG_DECODING;
constexpr int E = MX_OPT_FLAG_ENCODING;

// A double cannot hold INT64_MAX exactly, so this rounds up to 2^63, one above the largest
// int64_t. Don't cast it back to int64_t, since the value no longer fits.
constexpr double kI64Max = double(INT64_MAX);
constexpr double kI64Min = double(INT64_MIN);

// Integer rows give name, help, field, type, default, minimum, maximum, direction and, where named
// values exist, a unit. The unit string ties qx_opt_const rows to their option, so a misspelt one
// cuts the name off. f_err_detect and err_detect write the same field and share one unit, as do
// f_strict and strict; keep each pair's defaults equal, or the result depends on which row is
// applied last. A default of -1, as for max_delay, needs a minimum of -1 too. The class gets no
// row count, hence the empty MXOption at the end; new rows go above it.
const MXOption kOptions[] = {
    qx_opt_int("mxioflags", nullptr, OFFSET(mxio_flags), MX_OPT_TYPE_FLAGS, 0, INT_MIN, INT_MAX,
               D | E, "mxioflags"),
    qx_opt_const("direct", "reduce buffering", MXIO_FLAG_DIRECT, D | E, "mxioflags"),
    qx_opt_int("probesize", "set probing size", OFFSET(probesize), MX_OPT_TYPE_INT64, 5000000, 32,
               kI64Max, D),
    qx_opt_int("formatprobesize", "number of bytes to probe file format",
               OFFSET(format_probesize), MX_OPT_TYPE_INT, kProbeBufMax, 0, INT_MAX - 1, D),
    qx_opt_int("packetsize", "set packet size", OFFSET(packet_size), MX_OPT_TYPE_INT, 0, 0, INT_MAX,
               E),
    qx_opt_int("fflags", nullptr, OFFSET(flags), MX_OPT_TYPE_FLAGS, MXFMT_FLAG_AUTO_BSF, INT_MIN,
               INT_MAX, D | E, "fflags"),
    qx_opt_const("flush_packets", "reduce the latency by flushing out packets immediately",
                 MXFMT_FLAG_FLUSH_PACKETS, E, "fflags"),
    qx_opt_const("ignidx", "ignore index", MXFMT_FLAG_IGNIDX, D, "fflags"),
    qx_opt_const("genpts", "generate pts", MXFMT_FLAG_GENPTS, D, "fflags"),
    qx_opt_const("nofillin", "do not fill in missing values that can be exactly calculated",
                 MXFMT_FLAG_NOFILLIN, D, "fflags"),
    qx_opt_const("noparse", "disable MXParsers, this needs nofillin too", MXFMT_FLAG_NOPARSE, D,
                 "fflags"),
    qx_opt_const("igndts", "ignore dts", MXFMT_FLAG_IGNDTS, D, "fflags"),
    qx_opt_const("discardcorrupt", "discard corrupted frames", MXFMT_FLAG_DISCARD_CORRUPT, D,
                 "fflags"),
    qx_opt_const("sortdts", "try to interleave outputted packets by dts", MXFMT_FLAG_SORT_DTS, D,
                 "fflags"),
    qx_opt_const("keepside", "deprecated, does nothing", MXFMT_FLAG_KEEP_SIDE_DATA, D, "fflags"),
    qx_opt_const("fastseek", "fast but inaccurate seeks", MXFMT_FLAG_FAST_SEEK, D, "fflags"),
    qx_opt_const("latm", "enable RTP MP4A-LATM payload", MXFMT_FLAG_MP4A_LATM, E, "fflags"),
    qx_opt_const("nobuffer", "reduce the latency introduced by optional buffering",
                 MXFMT_FLAG_NOBUFFER, D, "fflags"),
    qx_opt_const("bitexact", "do not write random/volatile data", MXFMT_FLAG_BITEXACT, E,
                 "fflags"),
    qx_opt_const("shortest", "stop muxing with the shortest stream", MXFMT_FLAG_SHORTEST, E,
                 "fflags"),
    qx_opt_const("autobsf", "add needed bsfs automatically", MXFMT_FLAG_AUTO_BSF, E, "fflags"),
    qx_opt_int("seek2any", "allow seeking to non-keyframes on demuxer level when supported",
               OFFSET(seek2any), MX_OPT_TYPE_BOOL, 0, 0, 1, D),
    qx_opt_int("analyzeduration", "specify how many microseconds are analyzed to probe the input",
               OFFSET(max_analyze_duration), MX_OPT_TYPE_INT64, 0, 0, kI64Max, D),
    qx_opt_str("cryptokey", "decryption key", OFFSET(key), MX_OPT_TYPE_BINARY, nullptr, D),
    qx_opt_int("indexmem", "max memory used for timestamp index (per stream)",
               OFFSET(max_index_size), MX_OPT_TYPE_INT, 1 << 20, 0, INT_MAX, D),
    qx_opt_int("rtbufsize", "max memory used for buffering real-time frames",
               OFFSET(max_picture_buffer), MX_OPT_TYPE_INT, 3041280, 0, INT_MAX, D),
    qx_opt_int("fdebug", "print specific debug info", OFFSET(debug), MX_OPT_TYPE_FLAGS, 0, 0,
               INT_MAX, E | D, "fdebug"),
    qx_opt_const("ts", nullptr, MXFMT_DEBUG_TS, E | D, "fdebug"),
    qx_opt_int("max_delay", "maximum muxing or demuxing delay in microseconds", OFFSET(max_delay),
               MX_OPT_TYPE_INT, -1, -1, INT_MAX, E | D),
    qx_opt_int("start_time_realtime", "wall-clock time when stream begins (PTS==0)",
               OFFSET(start_time_realtime), MX_OPT_TYPE_INT64, MX_NOPTS_VALUE, kI64Min, kI64Max,
               E),
    qx_opt_int("fpsprobesize", "number of frames used to probe fps", OFFSET(fps_probe_size),
               MX_OPT_TYPE_INT, -1, -1, INT_MAX - 1, D),
    qx_opt_int("audio_preload", "microseconds by which audio packets should be interleaved earlier",
               OFFSET(audio_preload), MX_OPT_TYPE_INT, 0, 0, INT_MAX - 1, E),
    qx_opt_int("chunk_duration", "microseconds for each chunk", OFFSET(max_chunk_duration),
               MX_OPT_TYPE_INT, 0, 0, INT_MAX - 1, E),
    qx_opt_int("chunk_size", "size in bytes for each chunk", OFFSET(max_chunk_size),
               MX_OPT_TYPE_INT, 0, 0, INT_MAX - 1, E),
    qx_opt_int("f_err_detect",
               "set error detection flags (deprecated; use err_detect, save via mxconv)",
               OFFSET(error_recognition), MX_OPT_TYPE_FLAGS, MX_EF_CRCCHECK, INT_MIN, INT_MAX, D,
               "err_detect"),
    qx_opt_int("err_detect", "set error detection flags", OFFSET(error_recognition),
               MX_OPT_TYPE_FLAGS, MX_EF_CRCCHECK, INT_MIN, INT_MAX, D, "err_detect"),
    qx_opt_const("crccheck", "verify embedded CRCs", MX_EF_CRCCHECK, D, "err_detect"),
    qx_opt_const("bitstream", "detect bitstream specification deviations", MX_EF_BITSTREAM, D,
                 "err_detect"),
    qx_opt_const("buffer", "detect improper bitstream length", MX_EF_BUFFER, D, "err_detect"),
    qx_opt_const("explode", "abort decoding on minor error detection", MX_EF_EXPLODE, D,
                 "err_detect"),
    qx_opt_const("ignore_err", "ignore errors", MX_EF_IGNORE_ERR, D, "err_detect"),
    qx_opt_const("careful", nullptr, MX_EF_CAREFUL, D, "err_detect"),
    qx_opt_const("compliant", "consider all spec non compliancies as errors", MX_EF_COMPLIANT, D,
                 "err_detect"),
    qx_opt_const("aggressive", nullptr, MX_EF_AGGRESSIVE, D, "err_detect"),
    qx_opt_int("use_wallclock_as_timestamps", "use wallclock as timestamps",
               OFFSET(use_wallclock_as_timestamps), MX_OPT_TYPE_BOOL, 0, 0, 1, D),
    qx_opt_int("skip_initial_bytes", "set number of bytes to skip before reading header and frames",
               OFFSET(skip_initial_bytes), MX_OPT_TYPE_INT64, 0, 0, kI64Max, D),
    qx_opt_int("correct_ts_overflow", "correct single timestamp overflows",
               OFFSET(correct_ts_overflow), MX_OPT_TYPE_BOOL, 1, 0, 1, D),
    qx_opt_int("flush_packets", "enable flushing of the I/O context after each packet",
               OFFSET(flush_packets), MX_OPT_TYPE_INT, -1, -1, 1, E),
    qx_opt_int("metadata_header_padding",
               "set number of bytes to be written as padding in a metadata header",
               OFFSET(metadata_header_padding), MX_OPT_TYPE_INT, -1, -1, INT_MAX, E),
    qx_opt_int("output_ts_offset", "set output timestamp offset", OFFSET(output_ts_offset),
               MX_OPT_TYPE_DURATION, 0, kI64Min, kI64Max, E),
    qx_opt_int("max_interleave_delta", "maximum buffering duration for interleaving",
               OFFSET(max_interleave_delta), MX_OPT_TYPE_INT64, 10000000, 0, kI64Max, E),
    qx_opt_int("f_strict",
               "how strictly to follow the standards (deprecated; use strict, save via mxconv)",
               OFFSET(strict_std_compliance), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, D | E,
               "strict"),
    qx_opt_int("strict", "how strictly to follow the standards", OFFSET(strict_std_compliance),
               MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, D | E, "strict"),
    qx_opt_const("very", nullptr, MX_COMPLIANCE_VERY_STRICT, D | E, "strict"),
    qx_opt_const("strict", nullptr, MX_COMPLIANCE_STRICT, D | E, "strict"),
    qx_opt_const("normal", nullptr, MX_COMPLIANCE_NORMAL, D | E, "strict"),
    qx_opt_const("unofficial", "allow unofficial extensions", MX_COMPLIANCE_UNOFFICIAL, D | E,
                 "strict"),
    qx_opt_const("experimental", "allow non-standardized experimental variants",
                 MX_COMPLIANCE_EXPERIMENTAL, D | E, "strict"),
    qx_opt_int("max_ts_probe",
               "maximum number of packets to read while waiting for the first timestamp",
               OFFSET(max_ts_probe), MX_OPT_TYPE_INT, 50, 0, INT_MAX, D),
    qx_opt_int("avoid_negative_ts", "shift timestamps so they start at 0",
               OFFSET(avoid_negative_ts), MX_OPT_TYPE_INT, -1, -1, 2, E, "avoid_negative_ts"),
    qx_opt_const("auto", nullptr, MXFMT_AVOID_NEG_TS_AUTO, E, "avoid_negative_ts"),
    qx_opt_const("disabled", nullptr, 0, E, "avoid_negative_ts"),
    qx_opt_const("make_non_negative", nullptr, MXFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE, E,
                 "avoid_negative_ts"),
    qx_opt_const("make_zero", nullptr, MXFMT_AVOID_NEG_TS_MAKE_ZERO, E, "avoid_negative_ts"),
    qx_opt_str("dump_separator", "set information dump field separator", OFFSET(dump_separator),
               MX_OPT_TYPE_STRING, ", ", D | E),
    qx_opt_str("codec_whitelist", "List of decoders that are allowed to be used",
               OFFSET(codec_whitelist), MX_OPT_TYPE_STRING, nullptr, D),
    qx_opt_str("format_whitelist", "List of demuxers that are allowed to be used",
               OFFSET(format_whitelist), MX_OPT_TYPE_STRING, nullptr, D),
    qx_opt_str("protocol_whitelist", "List of protocols that are allowed to be used",
               OFFSET(protocol_whitelist), MX_OPT_TYPE_STRING, nullptr, D),
    qx_opt_str("protocol_blacklist", "List of protocols that are not allowed to be used",
               OFFSET(protocol_blacklist), MX_OPT_TYPE_STRING, nullptr, D),
    qx_opt_int("max_streams", "maximum number of streams", OFFSET(max_streams), MX_OPT_TYPE_INT,
               1000, 0, INT_MAX, D),
    MXOption{},
};

#undef OFFSET

// Names the session by its demuxer. Only iformat is consulted, so a session without one, or whose
// demuxer has no name, gets the text "NULL" and not a null pointer; callers can print the result
// unchecked.
const char *format_to_name(void *ptr)
{
    auto *s = static_cast<MXFormatContext *>(ptr);
    if (s->iformat && s->iformat->name)
        return s->iformat->name;
    return "NULL";
}

// Category of one particular session, read from its state at the time of the call. Whatever has no
// demuxer counts as a muxer, even a session meant for reading whose iformat is still unset; that
// matches the fixed category in qx_format_context_class.
MXClassCategory get_category(void *ptr)
{
    auto *s = static_cast<MXFormatContext *>(ptr);
    return s->iformat ? MX_CLASS_CATEGORY_DEMUXER : MX_CLASS_CATEGORY_MUXER;
}

// The demuxer's private context first, then the byte input.
void *format_child_next(void *obj, void *prev)
{
    auto *s = static_cast<MXFormatContext *>(obj);
    // A null prev marks the first call of a walk, so the private context is offered once. It
    // counts as a child only if the demuxer declares a class for it; otherwise the first call
    // falls through to the byte input.
    if (!prev && s->priv_data && s->iformat && s->iformat->priv_class)
        return s->priv_data;
    // Comparing prev with pb ends the walk: with both children present the results run priv_data,
    // pb, nullptr, and without the comparison pb would come back forever. An input without a class
    // is passed over.
    if (s->pb && s->pb->mx_class && prev != s->pb)
        return s->pb;
    return nullptr;
}

// Lists option classes without needing a session. It keeps no state between calls: each call walks
// the registry from the start to find its place from prev. Unlike format_child_next it yields the
// demuxers' private classes but not the class of the byte input. With registered classes none, X,
// none, Y, the calls give X, then Y, then nullptr.
const MXClass *format_child_class_next(const MXClass *prev)
{
    // One cursor serves both loops, so the second goes on just behind the demuxer where the first
    // stopped. Resetting it in between would start again at the first class.
    void *it = nullptr;
    const MXInputFormat *f;
    // Resume after prev, then return the next private class.
    if (prev) {
        while ((f = mx_demuxer_iterate(&it)))
            if (f->priv_class == prev)
                break;
        // f is null when the registry ran out before prev turned up; an unknown class ends the
        // listing instead of restarting it.
        if (!f)
            return nullptr;
    }
    while ((f = mx_demuxer_iterate(&it)))
        if (f->priv_class)
            return f->priv_class;
    return nullptr;
}

}  // namespace

// Ties the table and callbacks above to the session type. The initializers go by position, so
// their order must follow the declaration of MXClass. The category given here is fixed, while
// get_category looks at the live session.
const MXClass qx_format_context_class = {
    "MXFormatContext",
    format_to_name,
    kOptions,
    MXUTIL_VERSION_INT,
    0,
    0,
    format_child_next,
    format_child_class_next,
    MX_CLASS_CATEGORY_MUXER,
    get_category,
    nullptr,
};

// Hands out the one shared static object, which callers must not free and which stays valid while
// the library is loaded. No session is needed to call it.
extern "C" const MXClass *mxformat_get_class(void) { return &qx_format_context_class; }
