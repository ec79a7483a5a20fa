/*
 * AES block cipher (FIPS 197) in ECB and CBC modes.
 *
 *     struct MXAES *a = mx_aes_alloc();
 *     mx_aes_init(a, key, 128, 1);              // prepare decryption
 *     mx_aes_crypt(a, dst, src, nblocks, iv, 1); // CBC; iv advances
 *     mx_free(a);
 *
 * A context is used by one thread at a time; any number of contexts may run
 * concurrently.
 */
#ifndef MXUTIL_AES_H
#define MXUTIL_AES_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXAES;

/* Size in bytes of struct MXAES (16-byte alignment), for callers that place it. */
MX_API extern const int mx_aes_size;

/* A zeroed context (NULL when out of memory); release with mx_free(). */
MX_API struct MXAES *mx_aes_alloc(void);

/*
 * Expands key for encryption (decrypt == 0) or decryption. key_bits: 128,
 * 192 or 256. Returns 0, or MXERROR(EINVAL).
 */
MX_API int mx_aes_init(struct MXAES *a, const uint8_t *key, int key_bits, int decrypt);

/*
 * Processes count 16-byte blocks from src to dst (which may be equal) in the
 * direction chosen by mx_aes_init(); decrypt is not consulted. With iv (16
 * bytes) the mode is CBC and iv is updated so that consecutive calls continue
 * one chain; with a NULL iv the mode is ECB.
 */
MX_API void mx_aes_crypt(struct MXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                         int decrypt);

MX_END_DECLS

#endif /* MXUTIL_AES_H */
