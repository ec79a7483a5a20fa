/*
 * Provides TEA on top of crypt_words64, which loads the words, chains the blocks and stores the
 * result, while the lambda here transforms one word pair. mx_tea_init must set the key words and
 * round count before mx_tea_crypt reads them. Crypting leaves the context unchanged; only the
 * caller's iv carries state between calls.
 */
#include "libmxutil/tea.h"

#include "libmxutil/bytes_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/tea_modes_internal.h"

struct MXTEA {
    uint32_t key[4];
    int rounds;
};

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

}  // namespace

extern "C" {

const int mx_tea_size = sizeof(MXTEA);

MXTEA *mx_tea_alloc(void) { return static_cast<MXTEA *>(mx_mallocz(sizeof(MXTEA))); }

void mx_tea_init(MXTEA *ctx, const uint8_t key[16], int rounds)
{
    for (int i = 0; i < 4; i++)
        ctx->key[i] = mxpriv::load_be32(key + 4 * i);
    ctx->rounds = rounds;
}

void mx_tea_crypt(MXTEA *ctx, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, int decrypt)
{
    const uint32_t k0 = ctx->key[0], k1 = ctx->key[1], k2 = ctx->key[2], k3 = ctx->key[3];
    // Two rounds make one cycle, so an odd count rounds down: 64 and 65 both give 32. Zero or
    // negative gives no cycles.
    const uint32_t cycles = ctx->rounds > 0 ? (uint32_t)ctx->rounds / 2 : 0;
    mxpriv::crypt_words64<true>(dst, src, count, iv, decrypt != 0, [&](uint32_t &v0, uint32_t &v1, bool dec) {
        if (dec) {
            // Decryption starts from encryption's last sum, 0xC6EF3720 for 32 cycles (modulo
            // 2^32), and undoes v1 before v0.
            uint32_t sum = kDelta * cycles;
            for (uint32_t i = 0; i < cycles; i++) {
                v1 -= ((v0 << 4) + k2) ^ (v0 + sum) ^ ((v0 >> 5) + k3);
                v0 -= ((v1 << 4) + k0) ^ (v1 + sum) ^ ((v1 >> 5) + k1);
                sum -= kDelta;
            }
        } else {
            uint32_t sum = 0;
            for (uint32_t i = 0; i < cycles; i++) {
                sum += kDelta;
                v0 += ((v1 << 4) + k0) ^ (v1 + sum) ^ ((v1 >> 5) + k1);
                v1 += ((v0 << 4) + k2) ^ (v0 + sum) ^ ((v0 >> 5) + k3);
            }
        }
    });
}

}  // extern "C"
