/*
 * Computes keyed MACs by running one of six hash variants twice, first over the padded key and the
 * message, then over the padded key and the first digest. A table of function pointers hides which
 * hash is in use, so the HMAC steps are written once. Init stores the key and opens the inner
 * hash, update feeds it, and final closes it and reuses the same hash state for the outer pass. A
 * new message therefore needs another init.
 */
#include "libmxutil/hmac.h"

#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/md5.h"
#include "libmxutil/mem.h"
#include "libmxutil/sha.h"
#include "libmxutil/sha512.h"

namespace {

// Largest block length in the table below; it sizes the stored key and the pad block.
constexpr int kMaxBlock = 128;

using InitFn = void (*)(void *ctx);
using UpdateFn = void (*)(void *ctx, const uint8_t *data, size_t len);
using FinalFn = void (*)(void *ctx, uint8_t *out);

struct HashOps {
    int blocklen;
    int hashlen;
    InitFn init;
    UpdateFn update;
    FinalFn final;
};

// Bits is fixed at compile time so that every variant's init fits InitFn, which has no size
// parameter.
template <int Bits>
void sha_init(void *c) { mx_sha_init(static_cast<MXSHA *>(c), Bits); }
void sha_update(void *c, const uint8_t *d, size_t n) { mx_sha_update(static_cast<MXSHA *>(c), d, n); }
void sha_final(void *c, uint8_t *o) { mx_sha_final(static_cast<MXSHA *>(c), o); }

template <int Bits>
void sha512_init(void *c) { mx_sha512_init(static_cast<MXSHA512 *>(c), Bits); }
void sha512_update(void *c, const uint8_t *d, size_t n) { mx_sha512_update(static_cast<MXSHA512 *>(c), d, n); }
void sha512_final(void *c, uint8_t *o) { mx_sha512_final(static_cast<MXSHA512 *>(c), o); }

void md5_init(void *c) { mx_md5_init(static_cast<MXMD5 *>(c)); }
void md5_update(void *c, const uint8_t *d, size_t n) { mx_md5_update(static_cast<MXMD5 *>(c), d, n); }
void md5_final(void *c, uint8_t *o) { mx_md5_final(static_cast<MXMD5 *>(c), o); }

const HashOps *ops_for(int type)
{
    // Indexed by MXHMACType, so the rows must stay in the order of its values.
    static const HashOps kOps[] = {
        {64, 16, md5_init, md5_update, md5_final},
        {64, 20, sha_init<160>, sha_update, sha_final},
        {64, 28, sha_init<224>, sha_update, sha_final},
        {64, 32, sha_init<256>, sha_update, sha_final},
        {128, 48, sha512_init<384>, sha512_update, sha512_final},
        {128, 64, sha512_init<512>, sha512_update, sha512_final},
    };
    if (type < 0 || type >= (int)(sizeof(kOps) / sizeof(kOps[0])))
        return nullptr;
    return &kOps[type];
}

int hash_ctx_size(int type)
{
    // Relies on the enum order: the SHA-1, SHA-224 and SHA-256 values lie between MD5 and the
    // SHA-512 family. ops_for has already refused values outside the table.
    return type == MX_HMAC_MD5 ? mx_md5_size : type <= MX_HMAC_SHA256 ? mx_sha_size : mx_sha512_size;
}

}  // namespace

struct MXHMAC {
    void *hash;
    int blocklen, hashlen;
    FinalFn final;
    UpdateFn update;
    InitFn init;
    // Holds the key itself or, for a long key, its digest; only the first keylen bytes count.
    uint8_t key[kMaxBlock];
    int keylen;
};

namespace {

// Restarts the hash over the key XOR pad, padded with pad to the block.
void start(MXHMAC *c, uint8_t pad)
{
    uint8_t block[kMaxBlock];
    // Bytes past keylen count as 0, so leftovers of an earlier, longer key do no harm. A 3-byte
    // key in a 64-byte block gives 3 mixed bytes and 61 plain pad bytes.
    for (int i = 0; i < c->blocklen; i++)
        block[i] = (i < c->keylen ? c->key[i] : 0) ^ pad;
    c->init(c->hash);
    c->update(c->hash, block, c->blocklen);
}

}  // namespace

extern "C" {

MXHMAC *mx_hmac_alloc(enum MXHMACType type)
{
    const HashOps *ops = ops_for((int)type);
    if (!ops)
        return nullptr;
    auto *c = static_cast<MXHMAC *>(mx_mallocz(sizeof(MXHMAC)));
    if (!c)
        return nullptr;
    c->hash = mx_mallocz(hash_ctx_size(type));
    if (!c->hash) {
        mx_free(c);
        return nullptr;
    }
    c->blocklen = ops->blocklen;
    c->hashlen = ops->hashlen;
    c->init = ops->init;
    c->update = ops->update;
    c->final = ops->final;
    return c;
}

void mx_hmac_free(MXHMAC *ctx)
{
    if (!ctx)
        return;
    mx_free(ctx->hash);
    mx_free(ctx);
}

void mx_hmac_init(MXHMAC *ctx, const uint8_t *key, unsigned int keylen)
{
    // A key of exactly one block is still used as it stands; from one byte more, its digest takes
    // its place.
    if (keylen > (unsigned)ctx->blocklen) {
        ctx->init(ctx->hash);
        ctx->update(ctx->hash, key, keylen);
        ctx->final(ctx->hash, ctx->key);
        ctx->keylen = ctx->hashlen;
    } else {
        if (keylen)
            std::memcpy(ctx->key, key, keylen);
        ctx->keylen = (int)keylen;
    }
    start(ctx, 0x36);
}

void mx_hmac_update(MXHMAC *ctx, const uint8_t *data, size_t len) { ctx->update(ctx->hash, data, len); }

int mx_hmac_final(MXHMAC *ctx, uint8_t *out, unsigned int outlen)
{
    // Checked before the hash is closed, so the caller can retry with a larger buffer.
    if (outlen < (unsigned)ctx->hashlen)
        return MXERROR(EINVAL);
    uint8_t inner[64];
    ctx->final(ctx->hash, inner);
    // The inner digest is saved in inner, which frees the single hash state for the outer pass.
    start(ctx, 0x5C);
    ctx->update(ctx->hash, inner, ctx->hashlen);
    ctx->final(ctx->hash, out);
    return ctx->hashlen;
}

int mx_hmac_calc(MXHMAC *ctx, const uint8_t *data, size_t len, const uint8_t *key, unsigned int keylen,
                 uint8_t *out, unsigned int outlen)
{
    mx_hmac_init(ctx, key, keylen);
    mx_hmac_update(ctx, data, len);
    return mx_hmac_final(ctx, out, outlen);
}

}  // extern "C"
