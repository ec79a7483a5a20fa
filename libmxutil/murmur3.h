/*
 * MurmurHash3, x64 128-bit variant (Austin Appleby). Not a cryptographic
 * hash. The digest is the two 64-bit halves, each written little-endian.
 */
#ifndef MXUTIL_MURMUR3_H
#define MXUTIL_MURMUR3_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXMurMur3;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXMurMur3 *mx_murmur3_alloc(void);
/* Starts a hash with both 64-bit halves set to seed. */
MX_API void mx_murmur3_init_seeded(struct MXMurMur3 *ctx, uint64_t seed);
/* Starts a hash with the seed 0x725acc55daddca55. */
MX_API void mx_murmur3_init(struct MXMurMur3 *ctx);
MX_API void mx_murmur3_update(struct MXMurMur3 *ctx, const uint8_t *src, size_t len);
/* Writes the 16-byte digest. */
MX_API void mx_murmur3_final(struct MXMurMur3 *ctx, uint8_t dst[16]);

MX_END_DECLS

#endif /* MXUTIL_MURMUR3_H */
