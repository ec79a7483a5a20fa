/*
 * RIPEMD-128, RIPEMD-160, RIPEMD-256 and RIPEMD-320 (Dobbertin, Bosselaers
 * and Preneel).
 */
#ifndef MXUTIL_RIPEMD_H
#define MXUTIL_RIPEMD_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXRIPEMD;

/* Size in bytes of struct MXRIPEMD. */
MX_API extern const int mx_ripemd_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXRIPEMD *mx_ripemd_alloc(void);
/* bits: 128, 160, 256 or 320. Returns 0, or MXERROR(EINVAL). */
MX_API int mx_ripemd_init(struct MXRIPEMD *ctx, int bits);
MX_API void mx_ripemd_update(struct MXRIPEMD *ctx, const uint8_t *data, size_t len);
/* Writes bits / 8 bytes of digest. */
MX_API void mx_ripemd_final(struct MXRIPEMD *ctx, uint8_t *digest);

MX_END_DECLS

#endif /* MXUTIL_RIPEMD_H */
