/*
 * One front end over every digest of the library, selected by name:
 * "MD5", "murmur3", "RIPEMD128", "RIPEMD160", "RIPEMD256", "RIPEMD320",
 * "SHA160", "SHA224", "SHA256", "SHA512/224", "SHA512/256", "SHA384",
 * "SHA512", "CRC32" (zlib's CRC-32, written big-endian) and "adler32"
 * (written big-endian).
 *
 *     struct MXHashContext *h;
 *     if (mx_hash_alloc(&h, "sha256") < 0) ...;
 *     mx_hash_init(h);
 *     mx_hash_update(h, data, len);
 *     mx_hash_final_hex(h, text, sizeof(text));
 *     mx_hash_freep(&h);
 */
#ifndef MXUTIL_HASH_H
#define MXUTIL_HASH_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

/* Largest digest of any member, in bytes. */
#define MX_HASH_MAX_SIZE 64

struct MXHashContext;

/* Name of the i-th member (0 to 14), NULL otherwise. */
MX_API const char *mx_hash_names(int i);

/*
 * Allocates a context for the member called name (case-insensitive) and
 * stores it in *ctx. Returns 0, MXERROR(EINVAL) for an unknown name or
 * MXERROR(ENOMEM); *ctx is written only on success.
 */
MX_API int mx_hash_alloc(struct MXHashContext **ctx, const char *name);
MX_API const char *mx_hash_get_name(const struct MXHashContext *ctx);
/* Digest size in bytes. */
MX_API int mx_hash_get_size(const struct MXHashContext *ctx);
/* (Re)starts the hash; required before the first update. */
MX_API void mx_hash_init(struct MXHashContext *ctx);
MX_API void mx_hash_update(struct MXHashContext *ctx, const uint8_t *src, size_t len);
/* Writes mx_hash_get_size() bytes. */
MX_API void mx_hash_final(struct MXHashContext *ctx, uint8_t *dst);
/* Writes at most size digest bytes and zero-fills the rest of size. */
MX_API void mx_hash_final_bin(struct MXHashContext *ctx, uint8_t *dst, int size);
/* Lower-case hexadecimal, as much as fits, always terminated within size. */
MX_API void mx_hash_final_hex(struct MXHashContext *ctx, uint8_t *dst, int size);
/* Base64 of the digest, as much as fits, always terminated within size. */
MX_API void mx_hash_final_b64(struct MXHashContext *ctx, uint8_t *dst, int size);
/* Frees *ctx and sets it to NULL; NULL does nothing. */
MX_API void mx_hash_freep(struct MXHashContext **ctx);

MX_END_DECLS

#endif /* MXUTIL_HASH_H */
