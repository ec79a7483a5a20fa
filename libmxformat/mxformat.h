/*
 * libmxformat public API: protocols, byte I/O, sessions and demuxers.
 * Including this header gives the whole public API of the library.
 */
#ifndef MXFORMAT_MXFORMAT_H
#define MXFORMAT_MXFORMAT_H

#include "libmxcodec/mxcodec.h"
#include "libmxformat/mxio.h"
#include "libmxutil/mxutil.h"

MX_BEGIN_DECLS


MX_END_DECLS

#endif /* MXFORMAT_MXFORMAT_H */
