/*
 * Adler-32 checksum (RFC 1950).
 */
#ifndef MXUTIL_ADLER32_H
#define MXUTIL_ADLER32_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

typedef uint32_t MXAdler;

/* Continues the checksum adler over len bytes; start with 1. */
MX_API MXAdler mx_adler32_update(MXAdler adler, const uint8_t *buf, size_t len);

MX_END_DECLS

#endif /* MXUTIL_ADLER32_H */
