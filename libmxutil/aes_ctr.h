/*
 * AES-128 in counter mode. The 16-byte counter block is an 8-byte nonce
 * followed by a 64-bit big-endian block counter; encryption and decryption
 * are the same operation.
 *
 *     struct MXAESCTR *c = mx_aes_ctr_alloc();
 *     mx_aes_ctr_init(c, key);
 *     mx_aes_ctr_set_iv(c, iv8);
 *     mx_aes_ctr_crypt(c, dst, src, len);   // continues mid-block across calls
 *     mx_aes_ctr_free(c);
 */
#ifndef MXUTIL_AES_CTR_H
#define MXUTIL_AES_CTR_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

#define MX_AES_CTR_KEY_SIZE 16
#define MX_AES_CTR_IV_SIZE 8

struct MXAESCTR;

/* A zeroed context, NULL when out of memory. */
MX_API struct MXAESCTR *mx_aes_ctr_alloc(void);
/* Sets up the 16-byte key; counter and offset zero. Returns 0 or MXERROR(ENOMEM). */
MX_API int mx_aes_ctr_init(struct MXAESCTR *a, const uint8_t *key);
/* Frees the context and its cipher; NULL does nothing. */
MX_API void mx_aes_ctr_free(struct MXAESCTR *a);
/* 8 bytes of nonce; block counter and offset zero. */
MX_API void mx_aes_ctr_set_iv(struct MXAESCTR *a, const uint8_t *iv);
/* The full 16-byte counter block; offset zero. */
MX_API void mx_aes_ctr_set_full_iv(struct MXAESCTR *a, const uint8_t *iv);
/* A random nonce (mx_get_random_seed()); block counter and offset zero. */
MX_API void mx_aes_ctr_set_random_iv(struct MXAESCTR *a);
/* The current 16-byte counter block. */
MX_API const uint8_t *mx_aes_ctr_get_iv(struct MXAESCTR *a);
/* Adds 1 to the nonce (big-endian), clears the block counter and offset. */
MX_API void mx_aes_ctr_increment_iv(struct MXAESCTR *a);
/* XORs count bytes of src with the keystream into dst (which may be src). */
MX_API void mx_aes_ctr_crypt(struct MXAESCTR *a, uint8_t *dst, const uint8_t *src, int count);

MX_END_DECLS

#endif /* MXUTIL_AES_CTR_H */
