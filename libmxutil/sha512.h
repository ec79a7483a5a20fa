/*
 * SHA-384, SHA-512, SHA-512/224 and SHA-512/256 (FIPS 180-4).
 */
#ifndef MXUTIL_SHA512_H
#define MXUTIL_SHA512_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXSHA512;

/* Size in bytes of struct MXSHA512. */
MX_API extern const int mx_sha512_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXSHA512 *mx_sha512_alloc(void);
/*
 * bits: 224 (SHA-512/224), 256 (SHA-512/256), 384 or 512.
 * Returns 0, or MXERROR(EINVAL).
 */
MX_API int mx_sha512_init(struct MXSHA512 *ctx, int bits);
MX_API void mx_sha512_update(struct MXSHA512 *ctx, const uint8_t *data, size_t len);
/* Writes bits / 8 bytes of digest. */
MX_API void mx_sha512_final(struct MXSHA512 *ctx, uint8_t *digest);

MX_END_DECLS

#endif /* MXUTIL_SHA512_H */
