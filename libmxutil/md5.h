/*
 * MD5 message digest (RFC 1321).
 *
 *     struct MXMD5 *m = mx_md5_alloc();
 *     mx_md5_init(m);
 *     mx_md5_update(m, data, len);   // any number of times
 *     mx_md5_final(m, digest);       // 16 bytes
 *     mx_free(m);
 */
#ifndef MXUTIL_MD5_H
#define MXUTIL_MD5_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXMD5;

/* Size in bytes of struct MXMD5, for callers that place it themselves. */
MX_API extern const int mx_md5_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXMD5 *mx_md5_alloc(void);
MX_API void mx_md5_init(struct MXMD5 *ctx);
MX_API void mx_md5_update(struct MXMD5 *ctx, const uint8_t *src, size_t len);
/* Writes the 16-byte digest; the context must be initialised again before reuse. */
MX_API void mx_md5_final(struct MXMD5 *ctx, uint8_t *dst);
/* One-shot digest of len bytes into dst (16 bytes). */
MX_API void mx_md5_sum(uint8_t *dst, const uint8_t *src, size_t len);

MX_END_DECLS

#endif /* MXUTIL_MD5_H */
