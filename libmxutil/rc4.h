/*
 * RC4 stream cipher.
 */
#ifndef MXUTIL_RC4_H
#define MXUTIL_RC4_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

typedef struct MXRC4 {
    uint8_t state[256];
    int x, y;
} MXRC4;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API MXRC4 *mx_rc4_alloc(void);
/*
 * key_bits: a positive multiple of 8 (bytes past the 256th are unused).
 * Returns 0, or MXERROR(EINVAL).
 */
MX_API int mx_rc4_init(MXRC4 *d, const uint8_t *key, int key_bits);
/*
 * XORs count bytes of src with the keystream into dst; a NULL src writes the
 * keystream itself. iv and decrypt are ignored.
 */
MX_API void mx_rc4_crypt(MXRC4 *d, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                         int decrypt);

MX_END_DECLS

#endif /* MXUTIL_RC4_H */
