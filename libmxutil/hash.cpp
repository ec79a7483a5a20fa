/*
 * Routes a digest chosen by name at run time to the library's separate MD5, murmur3, RIPEMD, SHA,
 * CRC and Adler code. Allocation turns the name into an index, and that index picks the inner
 * functions, the reported name and the digest size for the rest of the context's life. The running
 * state lives in a separately allocated inner context or, for the two checksums, in one 32-bit
 * word. Calls go init, then update as often as needed, then one of the final functions; another
 * init starts over.
 */
#include "libmxutil/hash.h"

#include "libmxutil/adler32.h"
#include "libmxutil/base64.h"
#include "libmxutil/bytes_internal.h"
#include "libmxutil/crc.h"
#include "libmxutil/error.h"
#include "libmxutil/md5.h"
#include "libmxutil/mem.h"
#include "libmxutil/murmur3.h"
#include "libmxutil/ripemd.h"
#include "libmxutil/sha.h"
#include "libmxutil/sha512.h"

namespace {

// The values index kHashes, so both lists must keep the same order. kNumHashes is the table length
// and doubles as the not-found result of the search in mx_hash_alloc.
enum HashType {
    kMD5,
    kMurmur3,
    kRipemd128,
    kRipemd160,
    kRipemd256,
    kRipemd320,
    kSha160,
    kSha224,
    kSha256,
    kSha512_224,
    kSha512_256,
    kSha384,
    kSha512,
    kCrc32,
    kAdler32,
    kNumHashes
};

struct HashInfo {
    const char *name;
    // Digest length in bytes. No entry may exceed MX_HASH_MAX_SIZE, because the final variants
    // collect the whole digest in a buffer of that size.
    int size;
};

constexpr HashInfo kHashes[kNumHashes] = {
    {"MD5", 16},        {"murmur3", 16},    {"RIPEMD128", 16}, {"RIPEMD160", 20}, {"RIPEMD256", 32},
    {"RIPEMD320", 40},  {"SHA160", 20},     {"SHA224", 28},    {"SHA256", 32},    {"SHA512/224", 28},
    {"SHA512/256", 32}, {"SHA384", 48},     {"SHA512", 64},    {"CRC32", 4},      {"adler32", 4},
};

bool same_name(const char *a, const char *b)
{
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (; *a && *b; a++, b++)
        if (lower(*a) != lower(*b))
            return false;
    // True only when both strings end together: "SHA" against "SHA160" leaves the loop with 0 and
    // '1' and does not match.
    return *a == *b;
}

// Bits selecting the variant of a multi-size member.
int variant_bits(int type)
{
    switch (type) {
    case kRipemd128: return 128;
    case kRipemd160: return 160;
    case kRipemd256: return 256;
    case kRipemd320: return 320;
    case kSha160: return 160;
    case kSha224: return 224;
    case kSha256: return 256;
    case kSha512_224: return 224;
    case kSha512_256: return 256;
    case kSha384: return 384;
    case kSha512: return 512;
    // The other members come in one size, and their init functions take no bit count.
    default: return 0;
    }
}

}  // namespace

struct MXHashContext {
    // State of the inner digest, owned by this struct; CRC32 and adler32 use crc instead.
    void *ctx;
    int type;
    // Set for CRC32 only; borrowed from the CRC code and not released in mx_hash_freep.
    const MXCRC *crctab;
    uint32_t crc;
};

extern "C" {

// A caller can list the members by counting up from 0 until the result is null.
const char *mx_hash_names(int i)
{
    if (i < 0 || i >= kNumHashes)
        return nullptr;
    return kHashes[i].name;
}

int mx_hash_alloc(MXHashContext **ctx, const char *name)
{
    int type = 0;
    // A null name matches no entry, so the search runs to kNumHashes and ends in EINVAL like an
    // unknown name.
    while (type < kNumHashes && !(name && same_name(name, kHashes[type].name)))
        type++;
    if (type == kNumHashes)
        return MXERROR(EINVAL);
    auto *res = static_cast<MXHashContext *>(mx_mallocz(sizeof(MXHashContext)));
    if (!res)
        return MXERROR(ENOMEM);
    res->type = type;
    switch (type) {
    case kMD5: res->ctx = mx_md5_alloc(); break;
    case kMurmur3: res->ctx = mx_murmur3_alloc(); break;
    case kRipemd128:
    case kRipemd160:
    case kRipemd256:
    case kRipemd320: res->ctx = mx_ripemd_alloc(); break;
    case kSha160:
    case kSha224:
    case kSha256: res->ctx = mx_sha_alloc(); break;
    case kSha512_224:
    case kSha512_256:
    case kSha384:
    case kSha512: res->ctx = mx_sha512_alloc(); break;
    case kCrc32:
        res->crctab = mx_crc_get_table(MX_CRC_32_IEEE_LE);
        break;
    default: break;
    }
    // The two checksums have no inner context, so a null pointer means failure only for the
    // others. The outer struct must go too, as *ctx has not been set and the caller could not free
    // it.
    if (type != kCrc32 && type != kAdler32 && !res->ctx) {
        mx_free(res);
        return MXERROR(ENOMEM);
    }
    *ctx = res;
    return 0;
}

const char *mx_hash_get_name(const MXHashContext *ctx) { return kHashes[ctx->type].name; }

int mx_hash_get_size(const MXHashContext *ctx) { return kHashes[ctx->type].size; }

void mx_hash_init(MXHashContext *ctx)
{
    int bits = variant_bits(ctx->type);
    switch (ctx->type) {
    case kMD5: mx_md5_init(static_cast<MXMD5 *>(ctx->ctx)); break;
    case kMurmur3: mx_murmur3_init(static_cast<MXMurMur3 *>(ctx->ctx)); break;
    case kRipemd128:
    case kRipemd160:
    case kRipemd256:
    case kRipemd320: mx_ripemd_init(static_cast<MXRIPEMD *>(ctx->ctx), bits); break;
    case kSha160:
    case kSha224:
    case kSha256: mx_sha_init(static_cast<MXSHA *>(ctx->ctx), bits); break;
    case kSha512_224:
    case kSha512_256:
    case kSha384:
    case kSha512: mx_sha512_init(static_cast<MXSHA512 *>(ctx->ctx), bits); break;
    // CRC-32 starts from all ones and is inverted in mx_hash_final, so an empty input yields 0.
    case kCrc32: ctx->crc = UINT32_MAX; break;
    // The sum starts at 1, so an empty input yields the bytes 00 00 00 01.
    case kAdler32: ctx->crc = 1; break;
    }
}

void mx_hash_update(MXHashContext *ctx, const uint8_t *src, size_t len)
{
    switch (ctx->type) {
    case kMD5: mx_md5_update(static_cast<MXMD5 *>(ctx->ctx), src, len); break;
    case kMurmur3: mx_murmur3_update(static_cast<MXMurMur3 *>(ctx->ctx), src, len); break;
    case kRipemd128:
    case kRipemd160:
    case kRipemd256:
    case kRipemd320: mx_ripemd_update(static_cast<MXRIPEMD *>(ctx->ctx), src, len); break;
    case kSha160:
    case kSha224:
    case kSha256: mx_sha_update(static_cast<MXSHA *>(ctx->ctx), src, len); break;
    case kSha512_224:
    case kSha512_256:
    case kSha384:
    case kSha512: mx_sha512_update(static_cast<MXSHA512 *>(ctx->ctx), src, len); break;
    case kCrc32:
        // An empty update leaves the checksum as it is and does not touch src, which may then be
        // null.
        if (len)
            ctx->crc = mx_crc(ctx->crctab, ctx->crc, src, len);
        break;
    case kAdler32:
        if (len)
            ctx->crc = mx_adler32_update(ctx->crc, src, len);
        break;
    }
}

void mx_hash_final(MXHashContext *ctx, uint8_t *dst)
{
    switch (ctx->type) {
    case kMD5: mx_md5_final(static_cast<MXMD5 *>(ctx->ctx), dst); break;
    case kMurmur3: mx_murmur3_final(static_cast<MXMurMur3 *>(ctx->ctx), dst); break;
    case kRipemd128:
    case kRipemd160:
    case kRipemd256:
    case kRipemd320: mx_ripemd_final(static_cast<MXRIPEMD *>(ctx->ctx), dst); break;
    case kSha160:
    case kSha224:
    case kSha256: mx_sha_final(static_cast<MXSHA *>(ctx->ctx), dst); break;
    case kSha512_224:
    case kSha512_256:
    case kSha384:
    case kSha512: mx_sha512_final(static_cast<MXSHA512 *>(ctx->ctx), dst); break;
    case kCrc32: mxpriv::store_be32(dst, ~ctx->crc); break;
    case kAdler32: mxpriv::store_be32(dst, ctx->crc); break;
    }
}

void mx_hash_final_bin(MXHashContext *ctx, uint8_t *dst, int size)
{
    // mx_hash_final writes the full digest whatever the caller's size, so it goes through buf and
    // dst may be shorter.
    uint8_t buf[MX_HASH_MAX_SIZE];
    int rsize = mx_hash_get_size(ctx);
    mx_hash_final(ctx, buf);
    // The hash is already finished here, even though nothing is written.
    if (size <= 0)
        return;
    // With MD5, size 8 keeps the first 8 digest bytes, while size 20 gives all 16 followed by 4
    // zeros.
    int n = size < rsize ? size : rsize;
    std::memcpy(dst, buf, n);
    if (size > n)
        std::memset(dst + n, 0, size - n);
}

void mx_hash_final_hex(MXHashContext *ctx, uint8_t *dst, int size)
{
    static const char kHex[] = "0123456789abcdef";
    uint8_t buf[MX_HASH_MAX_SIZE];
    int rsize = mx_hash_get_size(ctx);
    mx_hash_final(ctx, buf);
    if (size <= 0)
        return;
    // One byte is kept for the terminator: MD5 needs size 33 for its 32 digits, and size 1 leaves
    // just the terminator.
    int chars = 2 * rsize < size - 1 ? 2 * rsize : size - 1;
    // Even positions take the high half of a byte and odd ones the low half, so 0x3f becomes "3f".
    for (int i = 0; i < chars; i++)
        dst[i] = kHex[(i & 1) ? buf[i / 2] & 15 : buf[i / 2] >> 4];
    dst[chars] = 0;
}

void mx_hash_final_b64(MXHashContext *ctx, uint8_t *dst, int size)
{
    uint8_t buf[MX_HASH_MAX_SIZE];
    char b64[MX_BASE64_SIZE(MX_HASH_MAX_SIZE)];
    int rsize = mx_hash_get_size(ctx);
    mx_hash_final(ctx, buf);
    mx_base64_encode(b64, sizeof(b64), buf, rsize);
    if (size <= 0)
        return;
    int len = (int)std::strlen(b64);
    // The complete text is cut to fit, possibly inside a four-character group. MD5 encodes to 24
    // characters, so it needs size 25.
    int n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, b64, n);
    dst[n] = 0;
}

void mx_hash_freep(MXHashContext **ctx)
{
    if (!ctx || !*ctx)
        return;
    // The inner state goes first, since it can no longer be reached once the outer struct is
    // released.
    mx_free((*ctx)->ctx);
    mx_freep(ctx);
}

}  // extern "C"
