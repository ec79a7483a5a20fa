/*
 * SHA-1, SHA-224 and SHA-256 (FIPS 180-4).
 *
 *     struct MXSHA *s = mx_sha_alloc();
 *     mx_sha_init(s, 256);
 *     mx_sha_update(s, data, len);   // any number of times
 *     mx_sha_final(s, digest);       // bits / 8 bytes
 *     mx_free(s);
 */
#ifndef MXUTIL_SHA_H
#define MXUTIL_SHA_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXSHA;

/* Size in bytes of struct MXSHA. */
MX_API extern const int mx_sha_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXSHA *mx_sha_alloc(void);
/* bits: 160 (SHA-1), 224 or 256. Returns 0, or MXERROR(EINVAL). */
MX_API int mx_sha_init(struct MXSHA *ctx, int bits);
MX_API void mx_sha_update(struct MXSHA *ctx, const uint8_t *data, size_t len);
/* Writes bits / 8 bytes of digest. */
MX_API void mx_sha_final(struct MXSHA *ctx, uint8_t *digest);

MX_END_DECLS

#endif /* MXUTIL_SHA_H */
