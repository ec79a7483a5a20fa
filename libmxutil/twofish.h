/*
 * Twofish block cipher (Schneier, Kelsey, Whiting, Wagner, Hall, Ferguson,
 * 1998) in ECB and CBC modes.
 */
#ifndef MXUTIL_TWOFISH_H
#define MXUTIL_TWOFISH_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXTWOFISH;

/* Size in bytes of struct MXTWOFISH. */
MX_API extern const int mx_twofish_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXTWOFISH *mx_twofish_alloc(void);
/*
 * Keys of up to 128 bits use the 128-bit schedule, up to 192 the 192-bit
 * one, longer the 256-bit one (keys beyond 256 bits are cut); short keys are
 * zero-padded. Returns 0, or MXERROR(EINVAL) for a negative key_bits.
 */
MX_API int mx_twofish_init(struct MXTWOFISH *ctx, const uint8_t *key, int key_bits);
/*
 * Processes count 16-byte blocks from src to dst, which may be equal. With
 * iv (16 bytes) the mode is CBC and iv is updated.
 */
MX_API void mx_twofish_crypt(struct MXTWOFISH *ctx, uint8_t *dst, const uint8_t *src, int count,
                             uint8_t *iv, int decrypt);

MX_END_DECLS

#endif /* MXUTIL_TWOFISH_H */
