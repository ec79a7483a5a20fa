/*
 * libsndconv public API. Including this header gives the whole public API of the
 * library.
 */
#ifndef SNDCONV_SNDCONV_H
#define SNDCONV_SNDCONV_H

#include "libmxutil/mxutil.h"

MX_BEGIN_DECLS


MX_END_DECLS

#endif /* SNDCONV_SNDCONV_H */
