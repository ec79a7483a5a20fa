/*
 * DES and three-key triple DES (EDE) (FIPS 46-3) in ECB and CBC modes, and
 * the DES CBC-MAC.
 */
#ifndef MXUTIL_DES_H
#define MXUTIL_DES_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

typedef struct MXDES {
    uint64_t round_keys[3][16];
    int triple_des;
} MXDES;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API MXDES *mx_des_alloc(void);
/*
 * key_bits: 64 (DES, 8 key bytes) or 192 (triple DES, 24 key bytes: three
 * keys applied encrypt-decrypt-encrypt). Parity bits are ignored. Returns 0,
 * or MXERROR(EINVAL).
 */
MX_API int mx_des_init(MXDES *d, const uint8_t *key, int key_bits);
/*
 * Processes count 8-byte blocks from src to dst (which may be equal). With
 * iv (8 bytes) the mode is CBC and iv is updated in place; NULL means ECB.
 */
MX_API void mx_des_crypt(MXDES *d, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                         int decrypt);
/* CBC-MAC: encrypts count blocks in CBC with a zero IV and writes the last (8 bytes). */
MX_API void mx_des_mac(MXDES *d, uint8_t *dst, const uint8_t *src, int count);

MX_END_DECLS

#endif /* MXUTIL_DES_H */
