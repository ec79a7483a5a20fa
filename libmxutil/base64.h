/*
 * Base64 text encoding with the RFC 4648 alphabet and "=" padding.
 */
#ifndef MXUTIL_BASE64_H
#define MXUTIL_BASE64_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

/* Buffer size that mx_base64_encode() needs for x input bytes, terminator included. */
#define MX_BASE64_SIZE(x) (((x) + 2) / 3 * 4 + 1)

/* Largest number of bytes that the text in (of length x) can decode to. */
#define MX_BASE64_DECODE_SIZE(x) ((x) * 3LL / 4)

/*
 * Decodes the text in (ending at its terminating zero or at the first "=")
 * into out, writing at most out_size bytes; further input is still checked.
 * Any byte outside the alphabet (white space included) is invalid. Returns
 * the number of bytes written, or MXERROR_INVALIDDATA. out may be NULL when
 * out_size is 0, to validate only.
 */
MX_API int mx_base64_decode(uint8_t *out, const char *in, int out_size);

/*
 * Encodes in_size bytes of in into out as zero-terminated text. Returns out,
 * or NULL when out_size is below MX_BASE64_SIZE(in_size) or in_size is
 * negative or 1073741823 or more.
 */
MX_API char *mx_base64_encode(char *out, int out_size, const uint8_t *in, int in_size);

MX_END_DECLS

#endif /* MXUTIL_BASE64_H */
