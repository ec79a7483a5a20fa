// The one-line stream description of a codec context.
#include <cinttypes>
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/bprint.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace {

// Keeps null out of the %s arguments, where it would be undefined behaviour, when a lookup has no
// name for a value.
const char *unknown_if_null(const char *s) { return s ? s : "unknown"; }

// Appends pixel format, bracketed details, picture size and property flags. The details are
// collected in a local buffer first, because the brackets may appear only if at least one detail
// exists.
void video_details(MXBPrint *bp, const MXCodecContext *enc, const char *separator)
{
    mx_bprintf(bp, "%s%s", separator,
               enc->pix_fmt == MX_PIX_FMT_NONE ? "none"
                                               : unknown_if_null(mx_get_pix_fmt_name(enc->pix_fmt)));

    char detail[256] = "(";
    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get(enc->pix_fmt);
    // Printed only when the stream uses fewer bits than the format stores, such as 9 bits in a
    // 10-bit format. desc is tested because a pixel format may have no descriptor.
    if (enc->bits_per_raw_sample && desc && enc->bits_per_raw_sample < desc->comp[0].depth)
        mx_strlcatf(detail, sizeof(detail), "%d bpc, ", enc->bits_per_raw_sample);
    if (enc->color_range != MXCOL_RANGE_UNSPECIFIED)
        mx_strlcatf(detail, sizeof(detail), "%s, ",
                    unknown_if_null(mx_color_range_name(enc->color_range)));
    if (enc->colorspace != MXCOL_SPC_UNSPECIFIED || enc->color_primaries != MXCOL_PRI_UNSPECIFIED ||
        enc->color_trc != MXCOL_TRC_UNSPECIFIED) {
        // The three values are compared as plain numbers. If they agree, one name stands for all;
        // otherwise they are listed as space/primaries/transfer.
        if ((int)enc->colorspace != (int)enc->color_primaries ||
            (int)enc->colorspace != (int)enc->color_trc)
            mx_strlcatf(detail, sizeof(detail), "%s/%s/%s, ",
                        unknown_if_null(mx_color_space_name(enc->colorspace)),
                        unknown_if_null(mx_color_primaries_name(enc->color_primaries)),
                        unknown_if_null(mx_color_transfer_name(enc->color_trc)));
        else
            mx_strlcatf(detail, sizeof(detail), "%s, ",
                        unknown_if_null(mx_get_colorspace_name(enc->colorspace)));
    }
    if (enc->field_order != MX_FIELD_UNKNOWN) {
        const char *fo = "progressive";
        if (enc->field_order == MX_FIELD_TT)
            fo = "top first";
        else if (enc->field_order == MX_FIELD_BB)
            fo = "bottom first";
        else if (enc->field_order == MX_FIELD_TB)
            fo = "top coded first (swapped)";
        else if (enc->field_order == MX_FIELD_BT)
            fo = "bottom coded first (swapped)";
        mx_strlcatf(detail, sizeof(detail), "%s, ", fo);
    }
    if (mx_log_get_level() >= MX_LOG_VERBOSE &&
        enc->chroma_sample_location != MXCHROMA_LOC_UNSPECIFIED)
        mx_strlcatf(detail, sizeof(detail), "%s, ",
                    unknown_if_null(mx_chroma_location_name(enc->chroma_sample_location)));
    // Each detail ends in a comma and a space, so cutting two characters removes the last
    // separator: "(tv, " has n = 5, the cut at index 3 leaves "(tv" and the closing bracket
    // follows. Without details n is 1 and nothing is printed.
    const size_t n = strlen(detail);
    if (n > 1) {
        detail[n - 2] = 0;
        mx_bprintf(bp, "%s)", detail);
    }

    if (enc->width) {
        mx_bprintf(bp, "%s%dx%d", separator, enc->width, enc->height);
        if (mx_log_get_level() >= MX_LOG_VERBOSE &&
            (enc->width != enc->coded_width || enc->height != enc->coded_height))
            mx_bprintf(bp, " (%dx%d)", enc->coded_width, enc->coded_height);
        if (enc->sample_aspect_ratio.num) {
            int dar_num, dar_den;
            // The display ratio is the picture size scaled by the sample aspect ratio: 720x576
            // with 16:15 gives 11520:8640, reduced to 4:3. The products are formed in 64 bits to
            // avoid int overflow.
            mx_reduce(&dar_num, &dar_den, (int64_t)enc->width * enc->sample_aspect_ratio.num,
                      (int64_t)enc->height * enc->sample_aspect_ratio.den, 1024 * 1024);
            mx_bprintf(bp, " [SAR %d:%d DAR %d:%d]", enc->sample_aspect_ratio.num,
                       enc->sample_aspect_ratio.den, dar_num, dar_den);
        }
        if (mx_log_get_level() >= MX_LOG_DEBUG) {
            const int64_t g = mx_gcd(enc->time_base.num, enc->time_base.den);
            // The gcd is 0 when both terms are 0, and dividing by it would crash.
            if (g)
                mx_bprintf(bp, ", %d/%d", (int)(enc->time_base.num / g),
                           (int)(enc->time_base.den / g));
        }
    }
    if (enc->properties & MX_CODEC_PROPERTY_CLOSED_CAPTIONS)
        mx_bprintf(bp, ", Closed Captions");
    if (enc->properties & MX_CODEC_PROPERTY_LOSSLESS)
        mx_bprintf(bp, ", lossless");
}

void audio_details(MXBPrint *bp, const MXCodecContext *enc, const char *separator)
{
    mx_bprintf(bp, "%s", separator);
    if (enc->sample_rate)
        mx_bprintf(bp, "%d Hz, ", enc->sample_rate);
    mx_bprint_channel_layout(bp, enc->channels, enc->channel_layout);
    if (enc->sample_fmt != MX_SAMPLE_FMT_NONE)
        mx_bprintf(bp, ", %s", unknown_if_null(mx_get_sample_fmt_name(enc->sample_fmt)));
    // Shown only when the real precision differs from the storage size: 24-bit audio in a 4-byte
    // format compares 24 with 32 and prints "(24 bit)".
    if (enc->bits_per_raw_sample > 0 &&
        enc->bits_per_raw_sample != mx_get_bytes_per_sample(enc->sample_fmt) * 8)
        mx_bprintf(bp, " (%d bit)", enc->bits_per_raw_sample);
    if (mx_log_get_level() >= MX_LOG_VERBOSE) {
        if (enc->initial_padding)
            mx_bprintf(bp, ", delay %d", enc->initial_padding);
        if (enc->trailing_padding)
            mx_bprintf(bp, ", padding %d", enc->trailing_padding);
    }
}

}  // namespace

extern "C" {

// Builds the line from left to right: type and codec name, implementation, profile, tag, then the
// part for the media type and the bit rate. Several items depend on the global log level, so the
// same context can give different text.
void mxcodec_string(char *buf, int buf_size, MXCodecContext *enc, int encode)
{
    (void)encode;
    if (!buf || buf_size <= 0)
        return;
    MXBPrint bp;
    // The printer works directly in buf, so buf[0] can be edited right after the first print and
    // nothing has to be copied out at the end.
    mx_bprint_init_for_buffer(&bp, buf, (unsigned)buf_size);
    const char *separator = enc->dump_separator ? (const char *)enc->dump_separator : ", ";
    const char *type = mx_get_media_type_string(enc->codec_type);
    const char *name = mxcodec_get_name(enc->codec_id);

    mx_bprintf(&bp, "%s: %s", type ? type : "unknown", name);
    if (buf[0] >= 'a' && buf[0] <= 'z')
        buf[0] = (char)(buf[0] - 'a' + 'A');
    // The implementation name is added only if it differs from the name of the codec id, which
    // avoids printing the same word twice.
    if (enc->codec && strcmp(enc->codec->name, name))
        mx_bprintf(&bp, " (%s)", enc->codec->name);
    // The table of the attached codec is asked first, then the lookup by codec id. A null
    // enc->codec is fine here, as mx_get_profile_name returns null for it.
    const char *profile = mx_get_profile_name(enc->codec, enc->profile);
    if (!profile)
        profile = mxcodec_profile_name(enc->codec_id, enc->profile);
    if (profile)
        mx_bprintf(&bp, " (%s)", profile);
    if (enc->codec_type == MXMEDIA_TYPE_VIDEO && mx_log_get_level() >= MX_LOG_VERBOSE && enc->refs)
        mx_bprintf(&bp, ", %d reference frame%s", enc->refs, enc->refs > 1 ? "s" : "");
    if (enc->codec_tag) {
        // Large enough for the longest tag text: four unprintable bytes such as [255] take 20
        // characters plus the terminator.
        char tag[32];
        mx_get_codec_tag_string(tag, sizeof(tag), enc->codec_tag);
        mx_bprintf(&bp, " (%s / 0x%04X)", tag, enc->codec_tag);
    }

    switch (enc->codec_type) {
    case MXMEDIA_TYPE_VIDEO:
        video_details(&bp, enc, separator);
        break;
    case MXMEDIA_TYPE_AUDIO:
        audio_details(&bp, enc, separator);
        break;
    case MXMEDIA_TYPE_DATA:
        if (mx_log_get_level() >= MX_LOG_DEBUG) {
            const int64_t g = mx_gcd(enc->time_base.num, enc->time_base.den);
            if (g)
                mx_bprintf(&bp, ", %d/%d", (int)(enc->time_base.num / g),
                           (int)(enc->time_base.den / g));
        }
        break;
    case MXMEDIA_TYPE_SUBTITLE:
        if (enc->width)
            mx_bprintf(&bp, ", %dx%d", enc->width, enc->height);
        break;
    default:
        // Other media types end here, without a bit rate.
        return;
    }

    // The maximum rate is printed only when no actual rate is known. The division truncates, so
    // 128500 is shown as 128 kb/s.
    const int64_t bitrate = qx_get_bit_rate(enc);
    if (bitrate)
        mx_bprintf(&bp, ", %" PRId64 " kb/s", bitrate / 1000);
    else if (enc->rc_max_rate > 0)
        mx_bprintf(&bp, ", max. %" PRId64 " kb/s", enc->rc_max_rate / 1000);
}

}  // extern "C"
