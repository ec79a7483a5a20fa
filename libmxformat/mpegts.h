/*
 * MPEG transport streams. The "mpegts" demuxer is in the registry; the
 * "mpegtsraw" demuxer is not: a host that wants the 188-byte transport
 * packets themselves (one data stream, time base 1/27000000, timestamps
 * estimated from the PCRs) passes it to mxformat_open_input:
 *
 *     MXFormatContext *s = NULL;
 *     int ret = mxformat_open_input(&s, url, &mx_mpegtsraw_demuxer, NULL);
 */
#ifndef MXFORMAT_MPEGTS_H
#define MXFORMAT_MPEGTS_H

#include "libmxformat/format.h"
#include "libmxutil/export.h"

MX_BEGIN_DECLS

MX_API extern const MXInputFormat mx_mpegtsraw_demuxer;

MX_END_DECLS

#endif /* MXFORMAT_MPEGTS_H */
