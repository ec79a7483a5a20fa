/*
 * Blowfish block cipher (B. Schneier, 1993) in ECB and CBC modes.
 */
#ifndef MXUTIL_BLOWFISH_H
#define MXUTIL_BLOWFISH_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

#define MX_BF_ROUNDS 16

typedef struct MXBlowfish {
    uint32_t p[MX_BF_ROUNDS + 2];
    uint32_t s[4][256];
} MXBlowfish;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API MXBlowfish *mx_blowfish_alloc(void);
/*
 * key_len bytes of key (at least 1; bytes past 72 are unused), repeated
 * cyclically over the subkeys. Returns 0, or MXERROR(EINVAL).
 */
MX_API int mx_blowfish_init(MXBlowfish *ctx, const uint8_t *key, int key_len);
/* One block held as two 32-bit halves, processed in place. */
MX_API void mx_blowfish_crypt_ecb(MXBlowfish *ctx, uint32_t *xl, uint32_t *xr, int decrypt);
/*
 * Processes count 8-byte blocks (big-endian halves) from src to dst, which
 * may be equal. With iv (8 bytes) the mode is CBC and iv is updated.
 */
MX_API void mx_blowfish_crypt(MXBlowfish *ctx, uint8_t *dst, const uint8_t *src, int count,
                              uint8_t *iv, int decrypt);

MX_END_DECLS

#endif /* MXUTIL_BLOWFISH_H */
