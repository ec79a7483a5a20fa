/*
 * XTEA block cipher (R. Needham and D. Wheeler, 1997), 32 cycles, in ECB and
 * CBC modes, with big-endian or little-endian key and data words.
 */
#ifndef MXUTIL_XTEA_H
#define MXUTIL_XTEA_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

typedef struct MXXTEA {
    uint32_t key[16];
} MXXTEA;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API MXXTEA *mx_xtea_alloc(void);
/* key: 16 bytes read as four big-endian words. */
MX_API void mx_xtea_init(MXXTEA *ctx, const uint8_t key[16]);
/* key: 16 bytes read as four little-endian words. */
MX_API void mx_xtea_le_init(MXXTEA *ctx, const uint8_t key[16]);
/*
 * Processes count 8-byte blocks of two big-endian words from src to dst,
 * which may be equal. With iv (8 bytes) the mode is CBC and iv is updated.
 */
MX_API void mx_xtea_crypt(MXXTEA *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                          int decrypt);
/* As mx_xtea_crypt() with little-endian data words. */
MX_API void mx_xtea_le_crypt(MXXTEA *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                             int decrypt);

MX_END_DECLS

#endif /* MXUTIL_XTEA_H */
