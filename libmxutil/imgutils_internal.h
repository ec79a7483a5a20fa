// Image helpers shared inside the libraries; not installed.
#ifndef MXUTIL_IMGUTILS_INTERNAL_H
#define MXUTIL_IMGUTILS_INTERNAL_H

#include <cstdint>

#include "libmxutil/pixfmt.h"

extern "C" {

// Fills the fixed palette of a pseudo-paletted format (gray, bgr8, rgb8,
// bgr4_byte, rgb4_byte): native 32-bit entries, blue in the low byte, alpha
// 255. MXERROR(EINVAL) for any other format.
int mxpriv_set_systematic_pal2(uint32_t pal[256], enum MXPixelFormat pix_fmt);

}

#endif  // MXUTIL_IMGUTILS_INTERNAL_H
