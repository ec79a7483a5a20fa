/*
 * libmxcodec public API. Including this header gives the whole public API of the
 * library.
 */
#ifndef MXCODEC_MXCODEC_H
#define MXCODEC_MXCODEC_H

#include "libmxutil/mxutil.h"
#include "libmxcodec/packet.h"
#include "libmxcodec/codec_id.h"
#include "libmxcodec/codec_par.h"
#include "libmxcodec/codec.h"
#include "libmxcodec/bsf.h"

#endif /* MXCODEC_MXCODEC_H */
