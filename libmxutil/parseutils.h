/*
 * Parsers for the text forms of sizes, rates, ratios, colours, times and
 * URL query tags. All are thread-safe except that "random" colours share a
 * generator seeded once.
 */
#ifndef MXUTIL_PARSEUTILS_H
#define MXUTIL_PARSEUTILS_H

#include <stdint.h>

#include "libmxutil/export.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

/*
 * "WxH" (any single character between the numbers) or an abbreviation such
 * as "hd720". Both must be at least 1; else -EINVAL and nothing is written.
 */
MX_API int mx_parse_video_size(int *width_ptr, int *height_ptr, const char *str);

/* An abbreviation such as "ntsc" or a ratio with terms up to 1001000; both positive. */
MX_API int mx_parse_video_rate(MXRational *rate, const char *str);

/*
 * "num:den" reduced to terms up to max, or an expression converted to the
 * nearest such fraction. Errors are logged on log_ctx.
 */
MX_API int mx_parse_ratio(MXRational *q, const char *str, int max, int log_offset,
                          void *log_ctx);

/*
 * A colour: "random" (or "bikeshed"), a named colour (case-insensitive), or
 * [0x|#]RRGGBB[AA]; optionally "@" and an alpha as a fraction 0.0 to 1.0 or
 * "0x" and a hexadecimal byte. slen is the length of str, or -1 for the
 * whole text. Errors are logged on log_ctx; -EINVAL.
 */
MX_API int mx_parse_color(uint8_t *rgba_color, const char *color_string, int slen,
                          void *log_ctx);

/*
 * Name of the i-th known colour (in alphabetical order) and its RGB bytes,
 * or NULL past the end.
 */
MX_API const char *mx_get_known_color_name(int color_idx, const uint8_t **rgb);

/*
 * duration != 0: [-][[HH:]MM:]SS[.m...][s|ms|us] or [-]S+[.m...][s|ms|us].
 * duration == 0: "now" or a date/time, UTC with "Z" or an offset, local
 * otherwise. Result in microseconds; -EINVAL on any text that does not
 * parse completely (*timeval is then INT64_MIN).
 */
MX_API int mx_parse_time(int64_t *timeval, const char *timestr, int duration);

/*
 * Looks tag up in a URL query text ("?a=1&b=2"): 1 and the value (at most
 * arg_size - 1 bytes, '+' turned into a blank) copied into arg, or 0.
 */
MX_API int mx_find_info_tag(char *arg, int arg_size, const char *tag1, const char *info);

MX_END_DECLS

#endif /* MXUTIL_PARSEUTILS_H */
