/*
 * Turns the AES block encryptor into a byte stream cipher by encrypting successive counter blocks
 * and XORing the result with the data. The context remembers the next counter block and how far
 * the current keystream block has been used, so a message may be split at any byte. Key setup must
 * come before the nonce is set, because it clears the counter.
 */
#include "libmxutil/aes_ctr.h"

#include "libmxutil/aes.h"
#include "libmxutil/aes_internal.h"
#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/random_seed.h"

// counter is the next block to encrypt, already past the one held in encrypted_counter.
// block_offset is the next unused byte there, 1 to 15, or 0 when nothing is left over.
struct MXAESCTR {
    MXAES *aes;
    uint8_t counter[16];
    uint8_t encrypted_counter[16];
    int block_offset;
};

namespace {

using mxpriv::load_be64;
using mxpriv::store_be64;

// Only the low 8 bytes count; a wrap to zero does not carry into the nonce.
inline void next_block(uint8_t *counter) { store_be64(counter + 8, load_be64(counter + 8) + 1); }

// Keystream blocks generated per batch: one cipher call over many counters
// lets the block routine overlap them.
constexpr int kBatch = 16;

}  // namespace

extern "C" {

MXAESCTR *mx_aes_ctr_alloc(void) { return static_cast<MXAESCTR *>(mx_mallocz(sizeof(MXAESCTR))); }

int mx_aes_ctr_init(MXAESCTR *a, const uint8_t *key)
{
    // Setting a new key on a used context keeps its cipher allocation.
    if (!a->aes) {
        a->aes = mx_aes_alloc();
        if (!a->aes)
            return MXERROR(ENOMEM);
    }
    // Counter mode runs the cipher forwards for both directions, hence decrypt 0.
    mx_aes_init(a->aes, key, 128, 0);
    std::memset(a->counter, 0, sizeof(a->counter));
    a->block_offset = 0;
    return 0;
}

void mx_aes_ctr_free(MXAESCTR *a)
{
    if (!a)
        return;
    mx_free(a->aes);
    mx_free(a);
}

void mx_aes_ctr_set_iv(MXAESCTR *a, const uint8_t *iv)
{
    std::memcpy(a->counter, iv, 8);
    std::memset(a->counter + 8, 0, 8);
    a->block_offset = 0;
}

void mx_aes_ctr_set_full_iv(MXAESCTR *a, const uint8_t *iv)
{
    std::memcpy(a->counter, iv, 16);
    a->block_offset = 0;
}

void mx_aes_ctr_set_random_iv(MXAESCTR *a)
{
    mxpriv::store_be32(a->counter, mx_get_random_seed());
    mxpriv::store_be32(a->counter + 4, mx_get_random_seed());
    std::memset(a->counter + 8, 0, 8);
    a->block_offset = 0;
}

// The pointer refers into the context, so later calls change the bytes it shows.
const uint8_t *mx_aes_ctr_get_iv(MXAESCTR *a) { return a->counter; }

void mx_aes_ctr_increment_iv(MXAESCTR *a)
{
    store_be64(a->counter, load_be64(a->counter) + 1);
    std::memset(a->counter + 8, 0, 8);
    a->block_offset = 0;
}

void mx_aes_ctr_crypt(MXAESCTR *a, uint8_t *dst, const uint8_t *src, int count)
{
    // Rest of a keystream block begun by an earlier call.
    while (count > 0 && a->block_offset) {
        *dst++ = *src++ ^ a->encrypted_counter[a->block_offset];
        a->block_offset = (a->block_offset + 1) & 15;
        count--;
    }
    while (count >= 16) {
        uint8_t ks[16 * kBatch];
        // For 300 bytes the batches are 16 and 2 blocks, leaving 12 bytes for the tail below.
        int n = count / 16 < kBatch ? count / 16 : kBatch;
        for (int i = 0; i < n; i++) {
            std::memcpy(ks + 16 * i, a->counter, 16);
            next_block(a->counter);
        }
        mx_aes_crypt(a->aes, ks, ks, n, nullptr, 0);
        mxpriv::xor_bytes(dst, src, ks, 16 * (size_t)n);
        std::memcpy(a->encrypted_counter, ks + 16 * (n - 1), 16);
        dst += 16 * n;
        src += 16 * n;
        count -= 16 * n;
    }
    if (count > 0) {
        mx_aes_crypt(a->aes, a->encrypted_counter, a->counter, 1, nullptr, 0);
        next_block(a->counter);
        for (int i = 0; i < count; i++)
            dst[i] = src[i] ^ a->encrypted_counter[i];
        // count is 1 to 15 here, so the next call resumes inside this block.
        a->block_offset = count;
    }
}

}  // extern "C"
