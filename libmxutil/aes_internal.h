// Layout of the AES context, shared with the processor-specific block routines.
#ifndef MXUTIL_AES_INTERNAL_H
#define MXUTIL_AES_INTERNAL_H

#include <cstdint>

#include "libmxutil/aes.h"

union MXAESBlock {
    uint64_t u64[2];
    uint32_t u32[4];
    uint8_t u8x4[4][4];
    uint8_t u8[16];
};

using MXAESCryptFn = void (*)(struct MXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                              int rounds);

// round_key[rounds] is applied first in both directions: the encryption
// schedule is stored reversed, the decryption one is the equivalent inverse
// cipher's (round keys 1 .. rounds - 1 through InvMixColumns). Each key word
// holds its column with row 0 in the low byte, i.e. the key bytes in FIPS
// order on a little-endian machine.
struct alignas(16) MXAES {
    MXAESBlock round_key[15];
    MXAESBlock state[2];
    int rounds;
    MXAESCryptFn crypt;
};

#if defined(__x86_64__) || defined(__i386__)
// AES-NI block routines (x86/aes_x86.cpp), null when the processor lacks them.
MXAESCryptFn mxpriv_aes_crypt_x86(int decrypt);
#endif

#endif  // MXUTIL_AES_INTERNAL_H
