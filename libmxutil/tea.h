/*
 * TEA block cipher (D. Wheeler and R. Needham, 1994) in ECB and CBC modes.
 */
#ifndef MXUTIL_TEA_H
#define MXUTIL_TEA_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXTEA;

/* Size in bytes of struct MXTEA. */
MX_API extern const int mx_tea_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXTEA *mx_tea_alloc(void);
/*
 * key: 16 bytes, four big-endian words. rounds: Feistel rounds, two per
 * cycle (64 is the published cipher's 32 cycles).
 */
MX_API void mx_tea_init(struct MXTEA *ctx, const uint8_t key[16], int rounds);
/*
 * Processes count 8-byte blocks (big-endian words) from src to dst, which
 * may be equal. With iv (8 bytes) the mode is CBC and iv is updated.
 */
MX_API void mx_tea_crypt(struct MXTEA *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                         int decrypt);

MX_END_DECLS

#endif /* MXUTIL_TEA_H */
