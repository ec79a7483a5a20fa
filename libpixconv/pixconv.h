/*
 * libpixconv public API. Including this header gives the whole public API of the
 * library.
 */
#ifndef PIXCONV_PIXCONV_H
#define PIXCONV_PIXCONV_H

#include "libmxutil/mxutil.h"

MX_BEGIN_DECLS


MX_END_DECLS

#endif /* PIXCONV_PIXCONV_H */
