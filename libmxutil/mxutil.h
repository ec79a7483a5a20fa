/*
 * libmxutil: core utilities. Including this header gives the whole public
 * API of the library.
 */
#ifndef MXUTIL_MXUTIL_H
#define MXUTIL_MXUTIL_H

#include "libmxutil/export.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/log.h"
#include "libmxutil/bprint.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/identity.h"
#include "libmxutil/eval.h"
#include "libmxutil/cpu.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/samplefmt.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/buffer.h"
#include "libmxutil/frame.h"

#endif /* MXUTIL_MXUTIL_H */
