// Option tables and classes of MXCodecContext, MXFrame and MXSubtitleRect.
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"

namespace {

// Turns a field of MXCodecContext into the int offset that a table row stores, so an option
// reaches its field by address arithmetic and not by name. A renamed field fails to compile here,
// while a moved one is picked up by rebuilding. Two rows may share an offset and then act as
// aliases on one field: "b" and "ab" both point at bit_rate, with defaults 200000 and 128000, and
// "aspect" and "sar" both point at sample_aspect_ratio.
#define OFF(x) static_cast<int>(offsetof(MXCodecContext, x))
// The five masks from here down are separate properties joined with |, so one row can cover
// several media and both directions. "flags" carries all five, while "g" carries V | E because it
// concerns video encoding alone.
constexpr int V = MX_OPT_FLAG_VIDEO;
// Audio rows sit among the video rows, so this bit, not the place in the table, tells them apart:
// "ab" is A | E where "b" is A | V | E.
constexpr int A = MX_OPT_FLAG_AUDIO;
// Carried by the subtitle-only rows such as "sub_charenc", and also by general ones such as
// "err_detect" and "max_pixels" that apply to subtitles too.
constexpr int S = MX_OPT_FLAG_SUBTITLE;
// Marks what an encoder takes as input. Together with D it says that an option has a meaning in
// both directions, as with "ar", "ac" and "threads".
constexpr int E = MX_OPT_FLAG_ENCODING;
// Marks what a decoder takes as input. Some rows have 0 in place of these masks, for example
// "frame_number", "has_b_frames" and "video_size". They name a field of the context but claim no
// medium and no direction, so a search that requires one of these bits has nothing to match in
// them.
constexpr int D = MX_OPT_FLAG_DECODING;

// Text options of these classes report the range of a char.
constexpr MXOption opt_s(const char *name, const char *help, int offset, MXOptionType type,
                         const char *def, int flags)
{
    // The limits are numbers even though the value is text, because text rows share the MXOption
    // layout with the numeric ones. They do not bound the length of the string. CHAR_MIN and
    // CHAR_MAX follow the platform: -128 and 127 where char is signed, 0 and 255 where it is not.
    // "video_size" also goes through here, since its default is given as text, although its type
    // is an image size and its offset is that of width.
    return qx_opt_str(name, help, offset, type, def, flags, CHAR_MIN, CHAR_MAX);
}

// Builds a named value for another option, not an option with storage of its own, so there is no
// offset parameter. The unit string is the only tie between the two: it must be spelled exactly
// like the unit of the option that accepts the name. Position does not matter. "skipcmp" stands
// far below the "cmp_func" constants and still shares them with "cmp", "subcmp", "mbcmp",
// "ildctcmp" and "precmp". A mistyped unit still compiles, but leaves the name unattached.
constexpr MXOption cst(const char *name, int64_t value, int flags, const char *unit)
{
    // The unit also keeps equal names apart: "auto" exists for "dct", "idct", "threads" and
    // "sub_charenc_mode", each time with its own value. Within one unit, two names may carry one
    // value, as "rgb" and "gbr" or "tv" and "mpeg" do, so a value cannot always be turned back
    // into a single name. A value may also be a union of bits: "aggressive" includes the bits of
    // "compliant", which in turn includes "careful", so choosing the strongest level needs no
    // further names.
    return qx_opt_const(name, nullptr, value, flags, unit);
}

// Value-initialised entry that closes each of the three option tables below. A class receives only
// a pointer to its table and no element count, so the end has to be marked in the data itself. New
// rows must go before it: a row placed after it would lie beyond the marked end, and a table
// without it would leave a reader running past the array.
constexpr MXOption kEnd{};

// Each row gives name, help, offset, type, default, lower and upper limit, flags and, where named
// values exist, a unit. Integer-like types use qx_opt_int, float and rational ones qx_opt_dbl; the
// type must match the field at the offset, which the compiler does not check. Defaults may be
// plain numbers that match a constant: "ildctcmp" starts at 8, which is "vsad", and "skipcmp" at
// 13, "dctmax". Limits such as MXCOL_PRI_NB - 1 grow with their enumeration. (double)INT64_MAX
// rounds up to 2^63, so that limit is not exact.
constexpr MXOption kCodecOptions[] = {
    qx_opt_int("b", "set bitrate (in bits/s)", OFF(bit_rate), MX_OPT_TYPE_INT64, 200000, 0, (double)INT64_MAX, A | V | E),
    qx_opt_int("ab", "set bitrate (in bits/s)", OFF(bit_rate), MX_OPT_TYPE_INT64, 128000, 0, (double)INT_MAX, A | E),
    qx_opt_int("bt", "Set video bitrate tolerance (in bits/s).", OFF(bit_rate_tolerance), MX_OPT_TYPE_INT, 4000000, 1, INT_MAX, V | E),
    qx_opt_int("flags", nullptr, OFF(flags), MX_OPT_TYPE_FLAGS, 0, 0, UINT_MAX, V | A | S | E | D, "flags"),
    cst("unaligned", MX_CODEC_FLAG_UNALIGNED, V | D, "flags"),
    cst("mv4", MX_CODEC_FLAG_4MV, V | E, "flags"),
    cst("qpel", MX_CODEC_FLAG_QPEL, V | E, "flags"),
    cst("loop", MX_CODEC_FLAG_LOOP_FILTER, V | E, "flags"),
    cst("qscale", MX_CODEC_FLAG_QSCALE, V | E, "flags"),
    cst("pass1", MX_CODEC_FLAG_PASS1, V | E, "flags"),
    cst("pass2", MX_CODEC_FLAG_PASS2, V | E, "flags"),
    cst("gray", MX_CODEC_FLAG_GRAY, V | E | D, "flags"),
    cst("psnr", MX_CODEC_FLAG_PSNR, V | E, "flags"),
    cst("truncated", MX_CODEC_FLAG_TRUNCATED, V | D, "flags"),
    cst("ildct", MX_CODEC_FLAG_INTERLACED_DCT, V | E, "flags"),
    cst("low_delay", MX_CODEC_FLAG_LOW_DELAY, V | D | E, "flags"),
    cst("global_header", MX_CODEC_FLAG_GLOBAL_HEADER, V | A | E, "flags"),
    cst("bitexact", MX_CODEC_FLAG_BITEXACT, A | V | S | E | D, "flags"),
    cst("aic", MX_CODEC_FLAG_AC_PRED, V | E, "flags"),
    cst("ilme", MX_CODEC_FLAG_INTERLACED_ME, V | E, "flags"),
    cst("cgop", (int64_t)MX_CODEC_FLAG_CLOSED_GOP, V | E, "flags"),
    cst("output_corrupt", MX_CODEC_FLAG_OUTPUT_CORRUPT, V | D, "flags"),
    qx_opt_int("flags2", nullptr, OFF(flags2), MX_OPT_TYPE_FLAGS, 0, 0, UINT_MAX, V | A | E | D | S, "flags2"),
    cst("fast", MX_CODEC_FLAG2_FAST, V | E, "flags2"),
    cst("noout", MX_CODEC_FLAG2_NO_OUTPUT, V | E, "flags2"),
    cst("ignorecrop", MX_CODEC_FLAG2_IGNORE_CROP, V | D, "flags2"),
    cst("local_header", MX_CODEC_FLAG2_LOCAL_HEADER, V | E, "flags2"),
    cst("chunks", MX_CODEC_FLAG2_CHUNKS, V | D, "flags2"),
    cst("showall", MX_CODEC_FLAG2_SHOW_ALL, V | D, "flags2"),
    cst("export_mvs", MX_CODEC_FLAG2_EXPORT_MVS, V | D, "flags2"),
    cst("skip_manual", MX_CODEC_FLAG2_SKIP_MANUAL, A | V | D, "flags2"),
    cst("ass_ro_flush_noop", MX_CODEC_FLAG2_RO_FLUSH_NOOP, S | D, "flags2"),
    qx_opt_dbl("time_base", nullptr, OFF(time_base), MX_OPT_TYPE_RATIONAL, 0, 0, INT_MAX, 0),
    qx_opt_int("g", "set the group of picture (GOP) size", OFF(gop_size), MX_OPT_TYPE_INT, 12, INT_MIN, INT_MAX, V | E),
    qx_opt_int("ar", "set audio sampling rate (in Hz)", OFF(sample_rate), MX_OPT_TYPE_INT, 0, 0, INT_MAX, A | D | E),
    qx_opt_int("ac", "set number of audio channels", OFF(channels), MX_OPT_TYPE_INT, 0, 0, INT_MAX, A | D | E),
    qx_opt_int("cutoff", "set cutoff bandwidth", OFF(cutoff), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, A | E),
    qx_opt_int("frame_size", nullptr, OFF(frame_size), MX_OPT_TYPE_INT, 0, 0, INT_MAX, A | E),
    qx_opt_int("frame_number", nullptr, OFF(frame_number), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("delay", nullptr, OFF(delay), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_dbl("qcomp", "video quantizer scale compression (VBR). Constant of ratecontrol equation. Recommended range for default rc_eq: 0.0-1.0", OFF(qcompress), MX_OPT_TYPE_FLOAT, 0.5, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_dbl("qblur", "video quantizer scale blur (VBR)", OFF(qblur), MX_OPT_TYPE_FLOAT, 0.5, -1, FLT_MAX, V | E),
    qx_opt_int("qmin", "minimum video quantizer scale (VBR)", OFF(qmin), MX_OPT_TYPE_INT, 2, -1, 69, V | E),
    qx_opt_int("qmax", "maximum video quantizer scale (VBR)", OFF(qmax), MX_OPT_TYPE_INT, 31, -1, 1024, V | E),
    qx_opt_int("qdiff", "maximum difference between the quantizer scales (VBR)", OFF(max_qdiff), MX_OPT_TYPE_INT, 3, INT_MIN, INT_MAX, V | E),
    qx_opt_int("bf", "set maximum number of B-frames between non-B-frames", OFF(max_b_frames), MX_OPT_TYPE_INT, 0, -1, INT_MAX, V | E),
    qx_opt_dbl("b_qfactor", "QP factor between P- and B-frames", OFF(b_quant_factor), MX_OPT_TYPE_FLOAT, 1.25, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_int("b_strategy", "strategy to choose between I/P/B-frames", OFF(b_frame_strategy), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("ps", "RTP payload size in bytes", OFF(rtp_payload_size), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("mv_bits", nullptr, OFF(mv_bits), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("header_bits", nullptr, OFF(header_bits), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("i_tex_bits", nullptr, OFF(i_tex_bits), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("p_tex_bits", nullptr, OFF(p_tex_bits), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("i_count", nullptr, OFF(i_count), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("p_count", nullptr, OFF(p_count), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("skip_count", nullptr, OFF(skip_count), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("misc_bits", nullptr, OFF(misc_bits), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("frame_bits", nullptr, OFF(frame_bits), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("codec_tag", nullptr, OFF(codec_tag), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("bug", "work around not autodetected encoder bugs", OFF(workaround_bugs), MX_OPT_TYPE_FLAGS, MX_BUG_AUTODETECT, INT_MIN, INT_MAX, V | D, "bug"),
    cst("autodetect", MX_BUG_AUTODETECT, V | D, "bug"),
    cst("xvid_ilace", MX_BUG_XVID_ILACE, V | D, "bug"),
    cst("ump4", MX_BUG_UMP4, V | D, "bug"),
    cst("no_padding", MX_BUG_NO_PADDING, V | D, "bug"),
    cst("amv", MX_BUG_AMV, V | D, "bug"),
    cst("qpel_chroma", MX_BUG_QPEL_CHROMA, V | D, "bug"),
    cst("std_qpel", MX_BUG_STD_QPEL, V | D, "bug"),
    cst("qpel_chroma2", MX_BUG_QPEL_CHROMA2, V | D, "bug"),
    cst("direct_blocksize", MX_BUG_DIRECT_BLOCKSIZE, V | D, "bug"),
    cst("edge", MX_BUG_EDGE, V | D, "bug"),
    cst("hpel_chroma", MX_BUG_HPEL_CHROMA, V | D, "bug"),
    cst("dc_clip", MX_BUG_DC_CLIP, V | D, "bug"),
    cst("ms", MX_BUG_MS, V | D, "bug"),
    cst("trunc", MX_BUG_TRUNCATED, V | D, "bug"),
    cst("iedge", MX_BUG_IEDGE, V | D, "bug"),
    qx_opt_int("strict", "how strictly to follow the standards", OFF(strict_std_compliance), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, A | V | D | E, "strict"),
    cst("very", MX_COMPLIANCE_VERY_STRICT, V | D | E, "strict"),
    cst("strict", MX_COMPLIANCE_STRICT, V | D | E, "strict"),
    cst("normal", MX_COMPLIANCE_NORMAL, V | D | E, "strict"),
    cst("unofficial", MX_COMPLIANCE_UNOFFICIAL, V | D | E, "strict"),
    cst("experimental", MX_COMPLIANCE_EXPERIMENTAL, V | D | E, "strict"),
    qx_opt_dbl("b_qoffset", "QP offset between P- and B-frames", OFF(b_quant_offset), MX_OPT_TYPE_FLOAT, 1.25, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_int("err_detect", "set error detection flags", OFF(err_recognition), MX_OPT_TYPE_FLAGS, 0, INT_MIN, INT_MAX, A | V | S | D | E, "err_detect"),
    cst("crccheck", MX_EF_CRCCHECK, A | V | S | D | E, "err_detect"),
    cst("bitstream", MX_EF_BITSTREAM, A | V | S | D | E, "err_detect"),
    cst("buffer", MX_EF_BUFFER, A | V | S | D | E, "err_detect"),
    cst("explode", MX_EF_EXPLODE, A | V | S | D | E, "err_detect"),
    cst("ignore_err", MX_EF_IGNORE_ERR, A | V | S | D | E, "err_detect"),
    cst("careful", MX_EF_CAREFUL, A | V | S | D | E, "err_detect"),
    cst("compliant", MX_EF_COMPLIANT | MX_EF_CAREFUL, A | V | S | D | E, "err_detect"),
    cst("aggressive", MX_EF_AGGRESSIVE | MX_EF_COMPLIANT | MX_EF_CAREFUL, A | V | S | D | E, "err_detect"),
    qx_opt_int("has_b_frames", nullptr, OFF(has_b_frames), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("block_align", nullptr, OFF(block_align), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("mpeg_quant", "use MPEG quantizers instead of H.263", OFF(mpeg_quant), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("rc_override_count", nullptr, OFF(rc_override_count), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("maxrate", "maximum bitrate (in bits/s). Used for VBV together with bufsize.", OFF(rc_max_rate), MX_OPT_TYPE_INT64, 0, 0, (double)INT_MAX, V | A | E),
    qx_opt_int("minrate", "minimum bitrate (in bits/s). Most useful in setting up a CBR encode. It is of little use otherwise.", OFF(rc_min_rate), MX_OPT_TYPE_INT64, 0, (double)INT_MIN, (double)INT_MAX, V | A | E),
    qx_opt_int("bufsize", "set ratecontrol buffer size (in bits)", OFF(rc_buffer_size), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, A | V | E),
    qx_opt_dbl("i_qfactor", "QP factor between P- and I-frames", OFF(i_quant_factor), MX_OPT_TYPE_FLOAT, -0.8, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_dbl("i_qoffset", "QP offset between P- and I-frames", OFF(i_quant_offset), MX_OPT_TYPE_FLOAT, 0.0, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_int("dct", "DCT algorithm", OFF(dct_algo), MX_OPT_TYPE_INT, MX_DCT_AUTO, 0, INT_MAX, V | E, "dct"),
    cst("auto", MX_DCT_AUTO, V | E, "dct"),
    cst("fastint", MX_DCT_FASTINT, V | E, "dct"),
    cst("int", MX_DCT_INT, V | E, "dct"),
    cst("mmx", MX_DCT_MMX, V | E, "dct"),
    cst("altivec", MX_DCT_ALTIVEC, V | E, "dct"),
    cst("faan", MX_DCT_FAAN, V | E, "dct"),
    qx_opt_dbl("lumi_mask", "compresses bright areas stronger than medium ones", OFF(lumi_masking), MX_OPT_TYPE_FLOAT, 0, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_dbl("tcplx_mask", "temporal complexity masking", OFF(temporal_cplx_masking), MX_OPT_TYPE_FLOAT, 0, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_dbl("scplx_mask", "spatial complexity masking", OFF(spatial_cplx_masking), MX_OPT_TYPE_FLOAT, 0, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_dbl("p_mask", "inter masking", OFF(p_masking), MX_OPT_TYPE_FLOAT, 0, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_dbl("dark_mask", "compresses dark areas stronger than medium ones", OFF(dark_masking), MX_OPT_TYPE_FLOAT, 0, -FLT_MAX, FLT_MAX, V | E),
    qx_opt_int("idct", "select IDCT implementation", OFF(idct_algo), MX_OPT_TYPE_INT, MX_IDCT_AUTO, 0, INT_MAX, V | E | D, "idct"),
    cst("auto", MX_IDCT_AUTO, V | E | D, "idct"),
    cst("int", MX_IDCT_INT, V | E | D, "idct"),
    cst("simple", MX_IDCT_SIMPLE, V | E | D, "idct"),
    cst("simplemmx", MX_IDCT_SIMPLEMMX, V | E | D, "idct"),
    cst("arm", MX_IDCT_ARM, V | E | D, "idct"),
    cst("altivec", MX_IDCT_ALTIVEC, V | E | D, "idct"),
    cst("simplearm", MX_IDCT_SIMPLEARM, V | E | D, "idct"),
    cst("simplearmv5te", MX_IDCT_SIMPLEARMV5TE, V | E | D, "idct"),
    cst("simplearmv6", MX_IDCT_SIMPLEARMV6, V | E | D, "idct"),
    cst("simpleneon", MX_IDCT_SIMPLENEON, V | E | D, "idct"),
    cst("xvid", MX_IDCT_XVID, V | E | D, "idct"),
    cst("xvidmmx", MX_IDCT_XVID, V | E | D, "idct"),
    cst("faani", MX_IDCT_FAAN, V | D | E, "idct"),
    cst("simpleauto", MX_IDCT_SIMPLEAUTO, V | E | D, "idct"),
    qx_opt_int("slice_count", nullptr, OFF(slice_count), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("ec", "set error concealment strategy", OFF(error_concealment), MX_OPT_TYPE_FLAGS, 3, INT_MIN, INT_MAX, V | D, "ec"),
    cst("guess_mvs", MX_EC_GUESS_MVS, V | D, "ec"),
    cst("deblock", MX_EC_DEBLOCK, V | D, "ec"),
    cst("favor_inter", MX_EC_FAVOR_INTER, V | D, "ec"),
    qx_opt_int("bits_per_coded_sample", nullptr, OFF(bits_per_coded_sample), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("pred", "prediction method", OFF(prediction_method), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E, "pred"),
    cst("left", 0, V | E, "pred"),
    cst("plane", 1, V | E, "pred"),
    cst("median", 2, V | E, "pred"),
    qx_opt_dbl("aspect", "sample aspect ratio", OFF(sample_aspect_ratio), MX_OPT_TYPE_RATIONAL, 0, 0, 10, V | E),
    qx_opt_dbl("sar", "sample aspect ratio", OFF(sample_aspect_ratio), MX_OPT_TYPE_RATIONAL, 0, 0, 10, V | E),
    qx_opt_int("debug", "print specific debug info", OFF(debug), MX_OPT_TYPE_FLAGS, 0, 0, INT_MAX, V | A | S | E | D, "debug"),
    cst("pict", MX_DEBUG_PICT_INFO, V | D, "debug"),
    cst("rc", MX_DEBUG_RC, V | E, "debug"),
    cst("bitstream", MX_DEBUG_BITSTREAM, V | D, "debug"),
    cst("mb_type", MX_DEBUG_MB_TYPE, V | D, "debug"),
    cst("qp", MX_DEBUG_QP, V | D, "debug"),
    cst("dct_coeff", MX_DEBUG_DCT_COEFF, V | D, "debug"),
    cst("green_metadata", MX_DEBUG_GREEN_MD, V | D, "debug"),
    cst("skip", MX_DEBUG_SKIP, V | D, "debug"),
    cst("startcode", MX_DEBUG_STARTCODE, V | D, "debug"),
    cst("er", MX_DEBUG_ER, V | D, "debug"),
    cst("mmco", MX_DEBUG_MMCO, V | D, "debug"),
    cst("bugs", MX_DEBUG_BUGS, V | D, "debug"),
    cst("buffers", MX_DEBUG_BUFFERS, V | D, "debug"),
    cst("thread_ops", MX_DEBUG_THREADS, V | A | D, "debug"),
    cst("nomc", MX_DEBUG_NOMC, V | A | D, "debug"),
    qx_opt_int("cmp", "full-pel ME compare function", OFF(me_cmp), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E, "cmp_func"),
    qx_opt_int("subcmp", "sub-pel ME compare function", OFF(me_sub_cmp), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E, "cmp_func"),
    qx_opt_int("mbcmp", "macroblock compare function", OFF(mb_cmp), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E, "cmp_func"),
    qx_opt_int("ildctcmp", "interlaced DCT compare function", OFF(ildct_cmp), MX_OPT_TYPE_INT, 8, INT_MIN, INT_MAX, V | E, "cmp_func"),
    qx_opt_int("dia_size", "diamond type & size for motion estimation", OFF(dia_size), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("last_pred", "amount of motion predictors from the previous frame", OFF(last_predictor_count), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("preme", "pre motion estimation", OFF(pre_me), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("precmp", "pre motion estimation compare function", OFF(me_pre_cmp), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E, "cmp_func"),
    cst("sad", 0, V | E, "cmp_func"),
    cst("sse", 1, V | E, "cmp_func"),
    cst("satd", 2, V | E, "cmp_func"),
    cst("dct", 3, V | E, "cmp_func"),
    cst("psnr", 4, V | E, "cmp_func"),
    cst("bit", 5, V | E, "cmp_func"),
    cst("rd", 6, V | E, "cmp_func"),
    cst("zero", 7, V | E, "cmp_func"),
    cst("vsad", 8, V | E, "cmp_func"),
    cst("vsse", 9, V | E, "cmp_func"),
    cst("nsse", 10, V | E, "cmp_func"),
    cst("dctmax", 13, V | E, "cmp_func"),
    cst("msad", 15, V | E, "cmp_func"),
    cst("chroma", 256, V | E, "cmp_func"),
    qx_opt_int("pre_dia_size", "diamond type & size for motion estimation pre-pass", OFF(pre_dia_size), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("subq", "sub-pel motion estimation quality", OFF(me_subpel_quality), MX_OPT_TYPE_INT, 8, INT_MIN, INT_MAX, V | E),
    qx_opt_int("me_range", "limit motion vectors range (1023 for DivX player)", OFF(me_range), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("global_quality", nullptr, OFF(global_quality), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | A | E),
    qx_opt_int("coder", nullptr, OFF(coder_type), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E, "coder"),
    cst("vlc", 0, V | E, "coder"),
    cst("ac", 1, V | E, "coder"),
    cst("raw", 2, V | E, "coder"),
    cst("rle", 3, V | E, "coder"),
    qx_opt_int("context", "context model", OFF(context_model), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("slice_flags", nullptr, OFF(slice_flags), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("mbd", "macroblock decision algorithm (high quality mode)", OFF(mb_decision), MX_OPT_TYPE_INT, 0, 0, 2, V | E, "mbd"),
    cst("simple", 0, V | E, "mbd"),
    cst("bits", 1, V | E, "mbd"),
    cst("rd", 2, V | E, "mbd"),
    qx_opt_int("sc_threshold", "scene change threshold", OFF(scenechange_threshold), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("nr", "noise reduction", OFF(noise_reduction), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("rc_init_occupancy", "number of bits which should be loaded into the rc buffer before decoding starts", OFF(rc_initial_buffer_occupancy), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("threads", "set the number of threads", OFF(thread_count), MX_OPT_TYPE_INT, 1, 0, INT_MAX, V | A | E | D, "threads"),
    cst("auto", 0, V | E | D, "threads"),
    qx_opt_int("dc", "intra_dc_precision", OFF(intra_dc_precision), MX_OPT_TYPE_INT, 0, -8, 16, V | E),
    qx_opt_int("nssew", "nsse weight", OFF(nsse_weight), MX_OPT_TYPE_INT, 8, INT_MIN, INT_MAX, V | E),
    qx_opt_int("skip_top", "number of macroblock rows at the top which are skipped", OFF(skip_top), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | D),
    qx_opt_int("skip_bottom", "number of macroblock rows at the bottom which are skipped", OFF(skip_bottom), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | D),
    qx_opt_int("profile", nullptr, OFF(profile), MX_OPT_TYPE_INT, MX_PROFILE_UNKNOWN, INT_MIN, INT_MAX, V | A | E, "profile"),
    cst("unknown", MX_PROFILE_UNKNOWN, V | A | E, "profile"),
    cst("main10", MX_PROFILE_HEVC_MAIN_10, V | E, "profile"),
    cst("aac_main", MX_PROFILE_AAC_MAIN, A | E, "profile"),
    cst("aac_low", MX_PROFILE_AAC_LOW, A | E, "profile"),
    cst("aac_ssr", MX_PROFILE_AAC_SSR, A | E, "profile"),
    cst("aac_ltp", MX_PROFILE_AAC_LTP, A | E, "profile"),
    cst("aac_he", MX_PROFILE_AAC_HE, A | E, "profile"),
    cst("aac_he_v2", MX_PROFILE_AAC_HE_V2, A | E, "profile"),
    cst("aac_ld", MX_PROFILE_AAC_LD, A | E, "profile"),
    cst("aac_eld", MX_PROFILE_AAC_ELD, A | E, "profile"),
    cst("mpeg2_aac_low", MX_PROFILE_MPEG2_AAC_LOW, A | E, "profile"),
    cst("mpeg2_aac_he", MX_PROFILE_MPEG2_AAC_HE, A | E, "profile"),
    cst("dts", MX_PROFILE_DTS, A | E, "profile"),
    cst("dts_es", MX_PROFILE_DTS_ES, A | E, "profile"),
    cst("dts_96_24", MX_PROFILE_DTS_96_24, A | E, "profile"),
    cst("dts_hd_hra", MX_PROFILE_DTS_HD_HRA, A | E, "profile"),
    cst("dts_hd_ma", MX_PROFILE_DTS_HD_MA, A | E, "profile"),
    cst("dts_express", MX_PROFILE_DTS_EXPRESS, A | E, "profile"),
    cst("mpeg4_sp", MX_PROFILE_MPEG4_SIMPLE, V | E, "profile"),
    cst("mpeg4_core", MX_PROFILE_MPEG4_CORE, V | E, "profile"),
    cst("mpeg4_main", MX_PROFILE_MPEG4_MAIN, V | E, "profile"),
    cst("mpeg4_asp", MX_PROFILE_MPEG4_ADVANCED_SIMPLE, V | E, "profile"),
    cst("msbc", MX_PROFILE_SBC_MSBC, A | E, "profile"),
    qx_opt_int("level", nullptr, OFF(level), MX_OPT_TYPE_INT, MX_LEVEL_UNKNOWN, INT_MIN, INT_MAX, V | A | E, "level"),
    cst("unknown", MX_LEVEL_UNKNOWN, V | A | E, "level"),
    qx_opt_int("lowres", "decode at 1= 1/2, 2=1/4, 3=1/8 resolutions", OFF(lowres), MX_OPT_TYPE_INT, 0, 0, INT_MAX, V | A | D),
    qx_opt_int("skip_threshold", "frame skip threshold", OFF(frame_skip_threshold), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("skip_factor", "frame skip factor", OFF(frame_skip_factor), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("skip_exp", "frame skip exponent", OFF(frame_skip_exp), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("skipcmp", "frame skip compare function", OFF(frame_skip_cmp), MX_OPT_TYPE_INT, 13, INT_MIN, INT_MAX, V | E, "cmp_func"),
    qx_opt_int("mblmin", "minimum macroblock Lagrange factor (VBR)", OFF(mb_lmin), MX_OPT_TYPE_INT, 236, 1, 32767, V | E),
    qx_opt_int("mblmax", "maximum macroblock Lagrange factor (VBR)", OFF(mb_lmax), MX_OPT_TYPE_INT, 3658, 1, 32767, V | E),
    qx_opt_int("mepc", "motion estimation bitrate penalty compensation (1.0 = 256)", OFF(me_penalty_compensation), MX_OPT_TYPE_INT, 256, INT_MIN, INT_MAX, V | E),
    qx_opt_int("skip_loop_filter", "skip loop filtering process for the selected frames", OFF(skip_loop_filter), MX_OPT_TYPE_INT, MXDISCARD_DEFAULT, INT_MIN, INT_MAX, V | D, "mxdiscard"),
    qx_opt_int("skip_idct", "skip IDCT/dequantization for the selected frames", OFF(skip_idct), MX_OPT_TYPE_INT, MXDISCARD_DEFAULT, INT_MIN, INT_MAX, V | D, "mxdiscard"),
    qx_opt_int("skip_frame", "skip decoding for the selected frames", OFF(skip_frame), MX_OPT_TYPE_INT, MXDISCARD_DEFAULT, INT_MIN, INT_MAX, V | D, "mxdiscard"),
    cst("none", MXDISCARD_NONE, V | D, "mxdiscard"),
    cst("default", MXDISCARD_DEFAULT, V | D, "mxdiscard"),
    cst("noref", MXDISCARD_NONREF, V | D, "mxdiscard"),
    cst("bidir", MXDISCARD_BIDIR, V | D, "mxdiscard"),
    cst("nokey", MXDISCARD_NONKEY, V | D, "mxdiscard"),
    cst("nointra", MXDISCARD_NONINTRA, V | D, "mxdiscard"),
    cst("all", MXDISCARD_ALL, V | D, "mxdiscard"),
    qx_opt_int("bidir_refine", "refine the two motion vectors used in bidirectional macroblocks", OFF(bidir_refine), MX_OPT_TYPE_INT, 1, 0, 4, V | E),
    qx_opt_int("brd_scale", "downscale frames for dynamic B-frame decision", OFF(brd_scale), MX_OPT_TYPE_INT, 0, 0, 10, V | E),
    qx_opt_int("keyint_min", "minimum interval between IDR-frames", OFF(keyint_min), MX_OPT_TYPE_INT, 25, INT_MIN, INT_MAX, V | E),
    qx_opt_int("refs", "reference frames to consider for motion compensation", OFF(refs), MX_OPT_TYPE_INT, 1, INT_MIN, INT_MAX, V | E),
    qx_opt_int("chromaoffset", "chroma QP offset from luma", OFF(chromaoffset), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | E),
    qx_opt_int("trellis", "rate-distortion optimal quantization", OFF(trellis), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, V | A | E),
    qx_opt_int("mv0_threshold", nullptr, OFF(mv0_threshold), MX_OPT_TYPE_INT, 256, 0, INT_MAX, V | E),
    qx_opt_int("b_sensitivity", "adjust sensitivity of b_frame_strategy 1", OFF(b_sensitivity), MX_OPT_TYPE_INT, 40, 1, INT_MAX, V | E),
    qx_opt_int("compression_level", nullptr, OFF(compression_level), MX_OPT_TYPE_INT, -1, INT_MIN, INT_MAX, V | A | E),
    qx_opt_int("min_prediction_order", nullptr, OFF(min_prediction_order), MX_OPT_TYPE_INT, -1, INT_MIN, INT_MAX, A | E),
    qx_opt_int("max_prediction_order", nullptr, OFF(max_prediction_order), MX_OPT_TYPE_INT, -1, INT_MIN, INT_MAX, A | E),
    qx_opt_int("timecode_frame_start", "GOP timecode frame start number, in non-drop-frame format", OFF(timecode_frame_start), MX_OPT_TYPE_INT64, -1, -1, (double)INT64_MAX, V | E),
    qx_opt_int("bits_per_raw_sample", nullptr, OFF(bits_per_raw_sample), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("channel_layout", nullptr, OFF(channel_layout), MX_OPT_TYPE_UINT64, 0, 0, (double)UINT64_MAX, A | E | D, "channel_layout"),
    qx_opt_int("request_channel_layout", nullptr, OFF(request_channel_layout), MX_OPT_TYPE_UINT64, 0, 0, (double)UINT64_MAX, A | D, "request_channel_layout"),
    qx_opt_dbl("rc_max_vbv_use", nullptr, OFF(rc_max_available_vbv_use), MX_OPT_TYPE_FLOAT, 0.0, 0.0, FLT_MAX, V | E),
    qx_opt_dbl("rc_min_vbv_use", nullptr, OFF(rc_min_vbv_overflow_use), MX_OPT_TYPE_FLOAT, 3.0, 0.0, FLT_MAX, V | E),
    qx_opt_int("ticks_per_frame", nullptr, OFF(ticks_per_frame), MX_OPT_TYPE_INT, 1, 1, INT_MAX, A | V | E | D),
    qx_opt_int("color_primaries", "color primaries", OFF(color_primaries), MX_OPT_TYPE_INT, MXCOL_PRI_UNSPECIFIED, 1, MXCOL_PRI_NB - 1, V | E | D, "color_primaries_type"),
    cst("bt709", MXCOL_PRI_BT709, V | E | D, "color_primaries_type"),
    cst("unknown", MXCOL_PRI_UNSPECIFIED, V | E | D, "color_primaries_type"),
    cst("bt470m", MXCOL_PRI_BT470M, V | E | D, "color_primaries_type"),
    cst("bt470bg", MXCOL_PRI_BT470BG, V | E | D, "color_primaries_type"),
    cst("smpte170m", MXCOL_PRI_SMPTE170M, V | E | D, "color_primaries_type"),
    cst("smpte240m", MXCOL_PRI_SMPTE240M, V | E | D, "color_primaries_type"),
    cst("film", MXCOL_PRI_FILM, V | E | D, "color_primaries_type"),
    cst("bt2020", MXCOL_PRI_BT2020, V | E | D, "color_primaries_type"),
    cst("smpte428", MXCOL_PRI_SMPTE428, V | E | D, "color_primaries_type"),
    cst("smpte431", MXCOL_PRI_SMPTE431, V | E | D, "color_primaries_type"),
    cst("smpte432", MXCOL_PRI_SMPTE432, V | E | D, "color_primaries_type"),
    cst("jedec-p22", MXCOL_PRI_JEDEC_P22, V | E | D, "color_primaries_type"),
    cst("unspecified", MXCOL_PRI_UNSPECIFIED, V | E | D, "color_primaries_type"),
    qx_opt_int("color_trc", "color transfer characteristics", OFF(color_trc), MX_OPT_TYPE_INT, MXCOL_TRC_UNSPECIFIED, 1, MXCOL_TRC_NB - 1, V | E | D, "color_trc_type"),
    cst("bt709", MXCOL_TRC_BT709, V | E | D, "color_trc_type"),
    cst("unknown", MXCOL_TRC_UNSPECIFIED, V | E | D, "color_trc_type"),
    cst("bt470m", MXCOL_TRC_BT470M, V | E | D, "color_trc_type"),
    cst("bt470bg", MXCOL_TRC_BT470BG, V | E | D, "color_trc_type"),
    cst("smpte170m", MXCOL_TRC_SMPTE170M, V | E | D, "color_trc_type"),
    cst("smpte240m", MXCOL_TRC_SMPTE240M, V | E | D, "color_trc_type"),
    cst("linear", MXCOL_TRC_LINEAR, V | E | D, "color_trc_type"),
    cst("log100", MXCOL_TRC_LOG100, V | E | D, "color_trc_type"),
    cst("log316", MXCOL_TRC_LOG316, V | E | D, "color_trc_type"),
    cst("iec61966-2-4", MXCOL_TRC_IEC61966_2_4, V | E | D, "color_trc_type"),
    cst("bt1361e", MXCOL_TRC_BT1361E, V | E | D, "color_trc_type"),
    cst("iec61966-2-1", MXCOL_TRC_IEC61966_2_1, V | E | D, "color_trc_type"),
    cst("bt2020-10", MXCOL_TRC_BT2020_10, V | E | D, "color_trc_type"),
    cst("bt2020-12", MXCOL_TRC_BT2020_12, V | E | D, "color_trc_type"),
    cst("smpte2084", MXCOL_TRC_SMPTE2084, V | E | D, "color_trc_type"),
    cst("smpte428", MXCOL_TRC_SMPTE428, V | E | D, "color_trc_type"),
    cst("arib-std-b67", MXCOL_TRC_ARIB_STD_B67, V | E | D, "color_trc_type"),
    cst("unspecified", MXCOL_TRC_UNSPECIFIED, V | E | D, "color_trc_type"),
    qx_opt_int("colorspace", "color space", OFF(colorspace), MX_OPT_TYPE_INT, MXCOL_SPC_UNSPECIFIED, 0, MXCOL_SPC_NB - 1, V | E | D, "colorspace_type"),
    cst("rgb", MXCOL_SPC_RGB, V | E | D, "colorspace_type"),
    cst("gbr", MXCOL_SPC_RGB, V | E | D, "colorspace_type"),
    cst("bt709", MXCOL_SPC_BT709, V | E | D, "colorspace_type"),
    cst("unknown", MXCOL_SPC_UNSPECIFIED, V | E | D, "colorspace_type"),
    cst("fcc", MXCOL_SPC_FCC, V | E | D, "colorspace_type"),
    cst("bt470bg", MXCOL_SPC_BT470BG, V | E | D, "colorspace_type"),
    cst("smpte170m", MXCOL_SPC_SMPTE170M, V | E | D, "colorspace_type"),
    cst("smpte240m", MXCOL_SPC_SMPTE240M, V | E | D, "colorspace_type"),
    cst("ycgco", MXCOL_SPC_YCGCO, V | E | D, "colorspace_type"),
    cst("bt2020nc", MXCOL_SPC_BT2020_NC, V | E | D, "colorspace_type"),
    cst("bt2020c", MXCOL_SPC_BT2020_C, V | E | D, "colorspace_type"),
    cst("smpte2085", MXCOL_SPC_SMPTE2085, V | E | D, "colorspace_type"),
    cst("chroma-derived-nc", MXCOL_SPC_CHROMA_DERIVED_NC, V | E | D, "colorspace_type"),
    cst("chroma-derived-c", MXCOL_SPC_CHROMA_DERIVED_C, V | E | D, "colorspace_type"),
    cst("ictcp", MXCOL_SPC_ICTCP, V | E | D, "colorspace_type"),
    cst("unspecified", MXCOL_SPC_UNSPECIFIED, V | E | D, "colorspace_type"),
    qx_opt_int("color_range", "color range", OFF(color_range), MX_OPT_TYPE_INT, MXCOL_RANGE_UNSPECIFIED, 0, MXCOL_RANGE_NB - 1, V | E | D, "color_range_type"),
    cst("unknown", MXCOL_RANGE_UNSPECIFIED, V | E | D, "color_range_type"),
    cst("tv", MXCOL_RANGE_MPEG, V | E | D, "color_range_type"),
    cst("pc", MXCOL_RANGE_JPEG, V | E | D, "color_range_type"),
    cst("unspecified", MXCOL_RANGE_UNSPECIFIED, V | E | D, "color_range_type"),
    cst("mpeg", MXCOL_RANGE_MPEG, V | E | D, "color_range_type"),
    cst("jpeg", MXCOL_RANGE_JPEG, V | E | D, "color_range_type"),
    qx_opt_int("chroma_sample_location", "chroma sample location", OFF(chroma_sample_location), MX_OPT_TYPE_INT, MXCHROMA_LOC_UNSPECIFIED, 0, MXCHROMA_LOC_NB - 1, V | E | D, "chroma_sample_location_type"),
    cst("unknown", MXCHROMA_LOC_UNSPECIFIED, V | E | D, "chroma_sample_location_type"),
    cst("left", MXCHROMA_LOC_LEFT, V | E | D, "chroma_sample_location_type"),
    cst("center", MXCHROMA_LOC_CENTER, V | E | D, "chroma_sample_location_type"),
    cst("topleft", MXCHROMA_LOC_TOPLEFT, V | E | D, "chroma_sample_location_type"),
    cst("top", MXCHROMA_LOC_TOP, V | E | D, "chroma_sample_location_type"),
    cst("bottomleft", MXCHROMA_LOC_BOTTOMLEFT, V | E | D, "chroma_sample_location_type"),
    cst("bottom", MXCHROMA_LOC_BOTTOM, V | E | D, "chroma_sample_location_type"),
    cst("unspecified", MXCHROMA_LOC_UNSPECIFIED, V | E | D, "chroma_sample_location_type"),
    qx_opt_int("log_level_offset", "set the log level offset", OFF(log_level_offset), MX_OPT_TYPE_INT, 0, INT_MIN, INT_MAX, 0),
    qx_opt_int("slices", "set the number of slices, used in parallelized encoding", OFF(slices), MX_OPT_TYPE_INT, 0, 0, INT_MAX, V | E),
    qx_opt_int("thread_type", "select multithreading type", OFF(thread_type), MX_OPT_TYPE_FLAGS, MX_THREAD_SLICE | MX_THREAD_FRAME, 0, INT_MAX, V | A | E | D, "thread_type"),
    cst("slice", MX_THREAD_SLICE, V | E | D, "thread_type"),
    cst("frame", MX_THREAD_FRAME, V | E | D, "thread_type"),
    qx_opt_int("audio_service_type", "audio service type", OFF(audio_service_type), MX_OPT_TYPE_INT, MX_AUDIO_SERVICE_TYPE_MAIN, 0, MX_AUDIO_SERVICE_TYPE_NB - 1, A | E, "audio_service_type"),
    cst("ma", MX_AUDIO_SERVICE_TYPE_MAIN, A | E, "audio_service_type"),
    cst("ef", MX_AUDIO_SERVICE_TYPE_EFFECTS, A | E, "audio_service_type"),
    cst("vi", MX_AUDIO_SERVICE_TYPE_VISUALLY_IMPAIRED, A | E, "audio_service_type"),
    cst("hi", MX_AUDIO_SERVICE_TYPE_HEARING_IMPAIRED, A | E, "audio_service_type"),
    cst("di", MX_AUDIO_SERVICE_TYPE_DIALOGUE, A | E, "audio_service_type"),
    cst("co", MX_AUDIO_SERVICE_TYPE_COMMENTARY, A | E, "audio_service_type"),
    cst("em", MX_AUDIO_SERVICE_TYPE_EMERGENCY, A | E, "audio_service_type"),
    cst("vo", MX_AUDIO_SERVICE_TYPE_VOICE_OVER, A | E, "audio_service_type"),
    cst("ka", MX_AUDIO_SERVICE_TYPE_KARAOKE, A | E, "audio_service_type"),
    qx_opt_int("request_sample_fmt", "sample format audio decoders should prefer", OFF(request_sample_fmt), MX_OPT_TYPE_SAMPLE_FMT, MX_SAMPLE_FMT_NONE, -1, INT_MAX, A | D, "request_sample_fmt"),
    qx_opt_dbl("pkt_timebase", nullptr, OFF(pkt_timebase), MX_OPT_TYPE_RATIONAL, 0, 0, INT_MAX, 0),
    opt_s("sub_charenc", "set input text subtitles character encoding", OFF(sub_charenc), MX_OPT_TYPE_STRING, nullptr, S | D),
    qx_opt_int("sub_charenc_mode", "set input text subtitles character encoding mode", OFF(sub_charenc_mode), MX_OPT_TYPE_FLAGS, MX_SUB_CHARENC_MODE_AUTOMATIC, -1, INT_MAX, S | D, "sub_charenc_mode"),
    cst("do_nothing", MX_SUB_CHARENC_MODE_DO_NOTHING, S | D, "sub_charenc_mode"),
    cst("auto", MX_SUB_CHARENC_MODE_AUTOMATIC, S | D, "sub_charenc_mode"),
    cst("pre_decoder", MX_SUB_CHARENC_MODE_PRE_DECODER, S | D, "sub_charenc_mode"),
    cst("ignore", MX_SUB_CHARENC_MODE_IGNORE, S | D, "sub_charenc_mode"),
    qx_opt_int("sub_text_format", "set decoded text subtitle format", OFF(sub_text_format), MX_OPT_TYPE_INT, MX_SUB_TEXT_FMT_ASS_WITH_TIMINGS, 0, 1, S | D, "sub_text_format"),
    cst("ass", MX_SUB_TEXT_FMT_ASS, S | D, "sub_text_format"),
    cst("ass_with_timings", MX_SUB_TEXT_FMT_ASS_WITH_TIMINGS, S | D, "sub_text_format"),
    qx_opt_int("refcounted_frames", nullptr, OFF(refcounted_frames), MX_OPT_TYPE_BOOL, 0, 0, 1, A | V | D),
    qx_opt_int("side_data_only_packets", nullptr, OFF(side_data_only_packets), MX_OPT_TYPE_BOOL, 1, 0, 1, A | V | E),
    qx_opt_int("apply_cropping", nullptr, OFF(apply_cropping), MX_OPT_TYPE_BOOL, 1, 0, 1, V | D),
    qx_opt_int("skip_alpha", "Skip processing alpha", OFF(skip_alpha), MX_OPT_TYPE_BOOL, 0, 0, 1, V | D),
    qx_opt_int("field_order", "Field order", OFF(field_order), MX_OPT_TYPE_INT, 0, 0, 5, V | D | E, "field_order"),
    cst("progressive", MX_FIELD_PROGRESSIVE, V | D | E, "field_order"),
    cst("tt", MX_FIELD_TT, V | D | E, "field_order"),
    cst("bb", MX_FIELD_BB, V | D | E, "field_order"),
    cst("tb", MX_FIELD_TB, V | D | E, "field_order"),
    cst("bt", MX_FIELD_BT, V | D | E, "field_order"),
    opt_s("dump_separator", "set information dump field separator", OFF(dump_separator), MX_OPT_TYPE_STRING, nullptr, A | V | S | D | E),
    opt_s("codec_whitelist", "List of decoders that are allowed to be used", OFF(codec_whitelist), MX_OPT_TYPE_STRING, nullptr, A | V | S | D),
    qx_opt_int("pixel_format", "set pixel format", OFF(pix_fmt), MX_OPT_TYPE_PIXEL_FMT, MX_PIX_FMT_NONE, -1, INT_MAX, 0),
    opt_s("video_size", "set video size", OFF(width), MX_OPT_TYPE_IMAGE_SIZE, nullptr, 0),
    qx_opt_int("max_pixels", "Maximum number of pixels", OFF(max_pixels), MX_OPT_TYPE_INT64, INT_MAX, 0, INT_MAX, A | V | S | D),
    qx_opt_int("hwaccel_flags", nullptr, OFF(hwaccel_flags), MX_OPT_TYPE_FLAGS, MX_HWACCEL_FLAG_IGNORE_LEVEL, 0, UINT_MAX, V | D, "hwaccel_flags"),
    cst("ignore_level", MX_HWACCEL_FLAG_IGNORE_LEVEL, V | D, "hwaccel_flags"),
    cst("allow_high_depth", MX_HWACCEL_FLAG_ALLOW_HIGH_DEPTH, V | D, "hwaccel_flags"),
    cst("allow_profile_mismatch", MX_HWACCEL_FLAG_ALLOW_PROFILE_MISMATCH, V | D, "hwaccel_flags"),
    qx_opt_int("extra_hw_frames", "Number of extra hardware frames to allocate for the user", OFF(extra_hw_frames), MX_OPT_TYPE_INT, -1, -1, INT_MAX, V | D),
    kEnd,
};
#undef OFF

// Callback stored in kCodecClass to name one particular context. It takes void * because the class
// mechanism handles structs of different types through one signature, so the pointer must really
// be an MXCodecContext: the cast below checks nothing. The result is borrowed, either from the
// codec descriptor or from a string literal, and the caller must not free it.
const char *codec_item_name(void *ptr)
{
    // The const view is enough because naming a context changes nothing in it. ptr itself is
    // dereferenced on the next line without a test, so a valid context is a precondition.
    const auto *ctx = static_cast<const MXCodecContext *>(ptr);
    // A context may exist before a codec has been attached, so codec is tested before its name is
    // read. The fallback is the four-letter text "NULL", not a null pointer, which lets a caller
    // print the result directly.
    return ctx->codec ? ctx->codec->name : "NULL";
}

// Decides per context whether it counts as decoder or encoder. One class serves both directions,
// so the answer cannot be a constant of the class and is worked out from the callbacks that the
// attached codec provides.
MXClassCategory codec_get_category(void *ptr)
{
    // As in codec_item_name, the object must be an MXCodecContext and is only read.
    const auto *ctx = static_cast<const MXCodecContext *>(ptr);
    // Either decoding entry point is enough: a codec with a null decode but a receive_frame
    // callback is still a decoder. Testing decode alone would put such codecs in the encoder
    // category. The test on codec has to come first, since && then stops before the null pointer
    // is followed. Everything else falls to the encoder side, including a context with no codec
    // attached, so that result does not prove that an encoder is present. A new kind of decoding
    // callback would have to be added to this condition.
    return ctx->codec && (ctx->codec->decode || ctx->codec->receive_frame)
               ? MX_CLASS_CATEGORY_DECODER
               : MX_CLASS_CATEGORY_ENCODER;
}

// The decoder's private context is the only child.
void *codec_child_next(void *obj, void *prev)
{
    // Not const here, unlike in the two callbacks above, because the private data is handed out as
    // a writable void * through which options can be set.
    auto *ctx = static_cast<MXCodecContext *>(obj);
    // Walk protocol: the caller passes null first and then the child it got last. The first call
    // returns priv_data; the second passes that pointer back, fails the !prev test and ends the
    // walk. The value of prev is not compared with anything, since one child needs no position.
    // The other tests run from the outside in: codec must exist before priv_class is read, a codec
    // without priv_class has no class to describe its private data, and a context without
    // priv_data has no object to return.
    if (!prev && ctx->codec && ctx->codec->priv_class && ctx->priv_data)
        return ctx->priv_data;
    // Reached both when the single child has already been returned and when there was none, so a
    // caller needs just one end condition for its loop.
    return nullptr;
}

// The private classes of every registered decoder, in registry order.
const MXClass *codec_child_class_next(const MXClass *prev)
{
    // Iteration state for mx_codec_iterate, null meaning the start of the registry. It is local,
    // so nothing is remembered between calls and separate walks do not disturb each other. The
    // price is that each call searches again from the first codec, which makes a full walk
    // quadratic in the number of codecs. Both loops below must share this one variable, because
    // the second continues where the first stopped.
    void *iter = nullptr;
    // Left uninitialised on purpose of the loops: each one assigns it in its condition before the
    // body reads it, whether or not the first loop runs.
    const MXCodec *c;
    // Skip up to prev first.
    if (prev) {
        // The assignment is the loop condition, and the doubled parentheses mark it as intended
        // rather than a mistyped comparison. The match is made on the class pointer, not on a
        // codec, and stops at the first codec that carries prev. At that moment iter already
        // stands behind this codec, so the codec is not visited again. If no codec carries prev,
        // the loop ends by itself with the registry used up.
        while ((c = mx_codec_iterate(&iter)))
            if (c->priv_class == prev)
                break;
    }
    // Codecs without private options have a null priv_class and are passed over, because returning
    // null for them would look like the end of the walk. Take four codecs whose classes are none,
    // first, none, second. A call with null skips one codec and returns first. A call with first
    // stops the search at codec two, skips codec three and returns second. A call with second
    // finds nothing after codec four and returns null.
    while ((c = mx_codec_iterate(&iter)))
        if (c->priv_class)
            return c->priv_class;
    // Ends the walk once no later codec has a private class, and is also the answer to the first
    // call when no codec has one at all.
    return nullptr;
}

// The values are positional, so their order must follow the declaration of MXClass; two neighbours
// of the same type could be swapped without a compiler error. The object is shared by all
// contexts, and whatever differs between them is reached through the callbacks or through an
// offset. The offset of log_level_offset leads to the same field that the option
// "log_level_offset" sets. A fixed category is given as well as codec_get_category, since only the
// callback can look at a particular context. The two child callbacks differ too: one needs a live
// object, the other works from the registry alone.
constexpr MXClass kCodecClass = {
    "MXCodecContext",
    codec_item_name,
    kCodecOptions,
    MXUTIL_VERSION_INT,
    static_cast<int>(offsetof(MXCodecContext, log_level_offset)),
    0,
    codec_child_next,
    codec_child_class_next,
    MX_CLASS_CATEGORY_DECODER,
    codec_get_category,
    nullptr,
};

// Same device as OFF but for MXFrame. It has its own name, and each of these macros is undefined
// right after its table, so a row cannot pick up an offset from the wrong struct.
#define FOFF(x) static_cast<int>(offsetof(MXFrame, x))
// Gives access by name to a few fields of a frame. All rows have flags 0, because a frame belongs
// to neither direction and the entries are not codec settings. Some defaults lie outside normal
// values so that an unset field can be told from a real zero: pkt_pos and pkt_size start at -1,
// and best_effort_timestamp at INT64_MIN. That default is passed as an integer; only the limits
// are cast to double, and INT64_MIN survives the cast exactly, as it is -2^63.
constexpr MXOption kFrameOptions[] = {
    qx_opt_int("best_effort_timestamp", "", FOFF(best_effort_timestamp), MX_OPT_TYPE_INT64, INT64_MIN, (double)INT64_MIN, (double)INT64_MAX, 0),
    qx_opt_int("pkt_pos", "", FOFF(pkt_pos), MX_OPT_TYPE_INT64, -1, (double)INT64_MIN, (double)INT64_MAX, 0),
    qx_opt_int("pkt_size", "", FOFF(pkt_size), MX_OPT_TYPE_INT, -1, INT_MIN, INT_MAX, 0),
    qx_opt_dbl("sample_aspect_ratio", "", FOFF(sample_aspect_ratio), MX_OPT_TYPE_RATIONAL, 0, 0, INT_MAX, 0),
    qx_opt_int("width", "", FOFF(width), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("height", "", FOFF(height), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("format", "", FOFF(format), MX_OPT_TYPE_INT, -1, 0, INT_MAX, 0),
    qx_opt_int("channel_layout", "", FOFF(channel_layout), MX_OPT_TYPE_INT64, 0, 0, (double)INT64_MAX, 0),
    qx_opt_int("sample_rate", "", FOFF(sample_rate), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    kEnd,
};
#undef FOFF

// Needs far less than kCodecClass: a frame is given no name callback, no log level field, no
// children and a neutral category, so those slots are null, 0 or MX_CLASS_CATEGORY_NA. The order
// is positional here too, and adding a callback means replacing the right nullptr, not appending a
// value.
constexpr MXClass kFrameClass = {
    "MXFrame", nullptr, kFrameOptions, MXUTIL_VERSION_INT, 0, 0,
    nullptr,   nullptr, MX_CLASS_CATEGORY_NA, nullptr, nullptr,
};

// The macro parameter is called x and so is one of the fields. ROFF(x) still works, because the
// parameter is simply replaced by the argument, giving offsetof(MXSubtitleRect, x).
#define ROFF(x) static_cast<int>(offsetof(MXSubtitleRect, x))
// Integer fields of one subtitle rectangle, with flags 0 on each row as in the frame table. The
// option "flags" and its constant "forced" are joined by the unit "flags". The codec table uses
// the same unit text, but the two do not mix, because each class points at its own table. The
// upper limit of 1 leaves room for the lowest bit only, so a further flag bit would need a higher
// limit besides its own constant row.
constexpr MXOption kSubtitleRectOptions[] = {
    qx_opt_int("x", "", ROFF(x), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("y", "", ROFF(y), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("w", "", ROFF(w), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("h", "", ROFF(h), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("type", "", ROFF(type), MX_OPT_TYPE_INT, 0, 0, INT_MAX, 0),
    qx_opt_int("flags", "", ROFF(flags), MX_OPT_TYPE_FLAGS, 0, 0, 1, 0, "flags"),
    cst("forced", MX_SUBTITLE_FLAG_FORCED, 0, "flags"),
    kEnd,
};
#undef ROFF

// Follows the pattern of kFrameClass with another name and table. The rectangle type likewise has
// no children or callbacks, so the table is everything this class adds.
constexpr MXClass kSubtitleRectClass = {
    "MXSubtitleRect", nullptr, kSubtitleRectOptions, MXUTIL_VERSION_INT, 0, 0,
    nullptr,          nullptr, MX_CLASS_CATEGORY_NA, nullptr,           nullptr,
};

}  // namespace

extern "C" {

// The three classes have internal linkage, so these getters are how other source files reach them.
// Each returns the address of a constant with static storage: the pointer stays valid for the
// whole run, is the same on every call and must not be freed. No context is needed, so the options
// can be listed before one has been created. The tables are compile-time constants, which makes
// the call usable even during static initialisation elsewhere.
const MXClass *mxcodec_get_class(void) { return &kCodecClass; }
// Describes the MXFrame layout and must be paired with objects of that type only, because its
// offsets mean nothing in another struct.
const MXClass *mxcodec_get_frame_class(void) { return &kFrameClass; }
// Describes a single MXSubtitleRect, so code that holds several rectangles applies the class to
// each of them separately.
const MXClass *mxcodec_get_subtitle_rect_class(void) { return &kSubtitleRectClass; }

}  // extern "C"
