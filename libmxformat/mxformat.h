/*
 * libmxformat public API: protocols, byte I/O, sessions and demuxers.
 * Including this header gives the whole public API of the library.
 */
#ifndef MXFORMAT_MXFORMAT_H
#define MXFORMAT_MXFORMAT_H

#include "libmxcodec/mxcodec.h"
#include "libmxformat/format.h"
#include "libmxformat/mpegts.h"
#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxutil/mxutil.h"

#endif /* MXFORMAT_MXFORMAT_H */
