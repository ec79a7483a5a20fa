/*
 * HMAC (RFC 2104) over MD5, SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512.
 *
 *     struct MXHMAC *h = mx_hmac_alloc(MX_HMAC_SHA256);
 *     int n = mx_hmac_calc(h, data, len, key, keylen, out, sizeof(out));
 *     mx_hmac_free(h);
 */
#ifndef MXUTIL_HMAC_H
#define MXUTIL_HMAC_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

enum MXHMACType {
    MX_HMAC_MD5 = 0,    /* block 64 bytes, digest 16 */
    MX_HMAC_SHA1 = 1,   /* 64, 20 */
    MX_HMAC_SHA224 = 2, /* 64, 28 */
    MX_HMAC_SHA256 = 3, /* 64, 32 */
    MX_HMAC_SHA384 = 4, /* 128, 48 */
    MX_HMAC_SHA512 = 5  /* 128, 64 */
};

struct MXHMAC;

/* NULL for an unknown type or when out of memory. */
MX_API struct MXHMAC *mx_hmac_alloc(enum MXHMACType type);
/* NULL does nothing. */
MX_API void mx_hmac_free(struct MXHMAC *ctx);
/* Starts a MAC; a key longer than the block is replaced by its digest. */
MX_API void mx_hmac_init(struct MXHMAC *ctx, const uint8_t *key, unsigned int keylen);
MX_API void mx_hmac_update(struct MXHMAC *ctx, const uint8_t *data, size_t len);
/*
 * Writes the MAC into out. Returns its length, or MXERROR(EINVAL) (nothing
 * written, the MAC still open) when outlen is smaller.
 */
MX_API int mx_hmac_final(struct MXHMAC *ctx, uint8_t *out, unsigned int outlen);
/* init, update and final in one call. */
MX_API int mx_hmac_calc(struct MXHMAC *ctx, const uint8_t *data, size_t len, const uint8_t *key,
                        unsigned int keylen, uint8_t *out, unsigned int outlen);

MX_END_DECLS

#endif /* MXUTIL_HMAC_H */
