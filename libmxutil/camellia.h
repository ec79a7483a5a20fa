/*
 * Camellia block cipher (RFC 3713) in ECB and CBC modes.
 */
#ifndef MXUTIL_CAMELLIA_H
#define MXUTIL_CAMELLIA_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXCAMELLIA;

/* Size in bytes of struct MXCAMELLIA. */
MX_API extern const int mx_camellia_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXCAMELLIA *mx_camellia_alloc(void);
/* key_bits: 128, 192 or 256. Returns 0, or MXERROR(EINVAL). */
MX_API int mx_camellia_init(struct MXCAMELLIA *ctx, const uint8_t *key, int key_bits);
/*
 * Processes count 16-byte blocks from src to dst, which may be equal. With
 * iv (16 bytes) the mode is CBC and iv is updated.
 */
MX_API void mx_camellia_crypt(struct MXCAMELLIA *ctx, uint8_t *dst, const uint8_t *src, int count,
                              uint8_t *iv, int decrypt);

MX_END_DECLS

#endif /* MXUTIL_CAMELLIA_H */
