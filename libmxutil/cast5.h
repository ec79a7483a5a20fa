/*
 * CAST-128 (CAST5) block cipher (RFC 2144) in ECB and CBC modes.
 */
#ifndef MXUTIL_CAST5_H
#define MXUTIL_CAST5_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXCAST5;

/* Size in bytes of struct MXCAST5. */
MX_API extern const int mx_cast5_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXCAST5 *mx_cast5_alloc(void);
/*
 * key_bits: 40 to 128 in steps of 8; keys up to 80 bits use 12 rounds, longer
 * ones 16. Returns 0, or MXERROR(EINVAL).
 */
MX_API int mx_cast5_init(struct MXCAST5 *ctx, const uint8_t *key, int key_bits);
/* ECB over count 8-byte blocks; dst may equal src. */
MX_API void mx_cast5_crypt(struct MXCAST5 *ctx, uint8_t *dst, const uint8_t *src, int count, int decrypt);
/* As mx_cast5_crypt(), in CBC mode when iv (8 bytes, updated) is not NULL. */
MX_API void mx_cast5_crypt2(struct MXCAST5 *ctx, uint8_t *dst, const uint8_t *src, int count,
                            uint8_t *iv, int decrypt);

MX_END_DECLS

#endif /* MXUTIL_CAST5_H */
