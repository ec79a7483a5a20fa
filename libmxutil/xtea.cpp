/*
 * Implements 32-cycle XTEA by handing a block lambda to crypt_words64, which does the ECB or CBC
 * chaining. The init function fixes the byte order of the key and the crypt function that of the
 * data. The context does not record which init was used, so the caller has to pair the matching
 * functions.
 */
#include "libmxutil/xtea.h"

#include "libmxutil/bytes_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/tea_modes_internal.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;

template <bool BigEndian>
void crypt(MXXTEA *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    const uint32_t *k = ctx->key;
    mxpriv::crypt_words64<BigEndian>(dst, src, count, iv, decrypt != 0, [k](uint32_t &v0, uint32_t &v1, bool dec) {
        if (dec) {
            uint32_t sum = kDelta * kCycles;
            for (int i = 0; i < kCycles; i++) {
                // Undoes encryption's steps in reverse: v1 with the later sum, then v0 with the
                // earlier one.
                v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
                sum -= kDelta;
                v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
            }
        } else {
            uint32_t sum = 0;
            for (int i = 0; i < kCycles; i++) {
                // The sum picks the key word: in the first cycle 0 selects k[0], then 0x9E3779B9
                // >> 11 ends in binary 11 and selects k[3].
                v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
                sum += kDelta;
                v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
            }
        }
    });
}

}  // namespace

extern "C" {

MXXTEA *mx_xtea_alloc(void) { return static_cast<MXXTEA *>(mx_mallocz(sizeof(MXXTEA))); }

void mx_xtea_init(MXXTEA *ctx, const uint8_t key[16])
{
    for (int i = 0; i < 4; i++)
        ctx->key[i] = mxpriv::load_be32(key + 4 * i);
}

void mx_xtea_le_init(MXXTEA *ctx, const uint8_t key[16])
{
    for (int i = 0; i < 4; i++)
        ctx->key[i] = mxpriv::load_le32(key + 4 * i);
}

void mx_xtea_crypt(MXXTEA *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    crypt<true>(ctx, dst, src, count, iv, decrypt);
}

void mx_xtea_le_crypt(MXXTEA *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    crypt<false>(ctx, dst, src, count, iv, decrypt);
}

}  // extern "C"
