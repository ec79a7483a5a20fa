// AES-NI block routines. Only this file uses the instructions, through
// function-level target attributes, so the rest of the library keeps the
// baseline instruction set; the portable table code remains the reference.
#include <cpuid.h>
#include <wmmintrin.h>
#include <emmintrin.h>

#include "libmxutil/aes_internal.h"
#include "libmxutil/cpu.h"

// Lets the compiler emit AES-NI inside the marked functions. They must not run on a processor
// without it, which mxpriv_aes_crypt_x86 checks before handing one out.
#define MX_TARGET_AES __attribute__((target("aes,sse2")))

namespace {

constexpr int kLanes = 8;

// Reverses the schedule: round_key[rounds] is applied first, so it becomes k[0]. It copies rounds
// + 1 keys, hence the 15 slots callers provide for 14 rounds. There is no aesimc step, so for
// crypt_dec the schedule must already hold the keys in the form aesdec expects.
MX_TARGET_AES inline void load_keys(const MXAES *a, int rounds, __m128i *k)
{
    for (int i = 0; i <= rounds; i++)
        k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a->round_key[rounds - i].u8));
}

// Whitening, rounds - 1 full rounds, then the final round without MixColumns: rounds = 10 means
// nine aesenc and one aesenclast.
MX_TARGET_AES inline __m128i enc1(__m128i x, const __m128i *k, int rounds)
{
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < rounds; r++)
        x = _mm_aesenc_si128(x, k[r]);
    return _mm_aesenclast_si128(x, k[rounds]);
}

MX_TARGET_AES inline __m128i dec1(__m128i x, const __m128i *k, int rounds)
{
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < rounds; r++)
        x = _mm_aesdec_si128(x, k[r]);
    return _mm_aesdeclast_si128(x, k[rounds]);
}

// Eight independent blocks in flight hide the instructions' latency; named
// variables (not an array) keep them in registers.
template <bool Decrypt>
MX_TARGET_AES inline void lanes(__m128i *x, const __m128i *k, int rounds)
{
    __m128i x0 = _mm_xor_si128(x[0], k[0]), x1 = _mm_xor_si128(x[1], k[0]);
    __m128i x2 = _mm_xor_si128(x[2], k[0]), x3 = _mm_xor_si128(x[3], k[0]);
    __m128i x4 = _mm_xor_si128(x[4], k[0]), x5 = _mm_xor_si128(x[5], k[0]);
    __m128i x6 = _mm_xor_si128(x[6], k[0]), x7 = _mm_xor_si128(x[7], k[0]);
// The comma expressions form one statement, so the macro works as an unbraced branch of if/else.
#define MX_AES_ROUND(op, key)                                                            \
    x0 = op(x0, key), x1 = op(x1, key), x2 = op(x2, key), x3 = op(x3, key), x4 = op(x4, key), \
    x5 = op(x5, key), x6 = op(x6, key), x7 = op(x7, key)
    for (int r = 1; r < rounds; r++) {
        __m128i key = k[r];
        if (Decrypt)
            MX_AES_ROUND(_mm_aesdec_si128, key);
        else
            MX_AES_ROUND(_mm_aesenc_si128, key);
    }
    if (Decrypt)
        MX_AES_ROUND(_mm_aesdeclast_si128, k[rounds]);
    else
        MX_AES_ROUND(_mm_aesenclast_si128, k[rounds]);
#undef MX_AES_ROUND
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4, x[5] = x5, x[6] = x6, x[7] = x7;
}

// A non-null iv selects CBC, null ECB. Loads and stores are the unaligned kind, so dst, src and iv
// need no alignment.
MX_TARGET_AES void crypt_enc(MXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                             int rounds)
{
    __m128i k[15];
    load_keys(a, rounds, k);
    auto *d = reinterpret_cast<__m128i *>(dst);
    auto *s = reinterpret_cast<const __m128i *>(src);
    if (iv) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv));
        // Each block is XORed with the previous ciphertext before encryption, so CBC blocks depend
        // on one another and cannot go through lanes(). The last ciphertext becomes the new iv.
        for (; count > 0; count--, s++, d++) {
            v = enc1(_mm_xor_si128(_mm_loadu_si128(s), v), k, rounds);
            _mm_storeu_si128(d, v);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), v);
        return;
    }
    // ECB blocks are independent: 19 blocks take two passes of eight, and the loop below does the
    // other three.
    for (; count >= kLanes; count -= kLanes, s += kLanes, d += kLanes) {
        __m128i x[kLanes];
        for (int j = 0; j < kLanes; j++)
            x[j] = _mm_loadu_si128(s + j);
        lanes<false>(x, k, rounds);
        for (int j = 0; j < kLanes; j++)
            _mm_storeu_si128(d + j, x[j]);
    }
    for (; count > 0; count--, s++, d++)
        _mm_storeu_si128(d, enc1(_mm_loadu_si128(s), k, rounds));
}

// CBC decryption can use lanes() too, since the value XORed into each output is the preceding
// ciphertext block, already at hand. v carries the last ciphertext from batch to batch and into
// the single-block tail.
MX_TARGET_AES void crypt_dec(MXAES *a, uint8_t *dst, const uint8_t *src, int count, uint8_t *iv,
                             int rounds)
{
    __m128i k[15];
    load_keys(a, rounds, k);
    auto *d = reinterpret_cast<__m128i *>(dst);
    auto *s = reinterpret_cast<const __m128i *>(src);
    __m128i v = iv ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv)) : _mm_setzero_si128();
    for (; count >= kLanes; count -= kLanes, s += kLanes, d += kLanes) {
        __m128i c[kLanes], x[kLanes];
        for (int j = 0; j < kLanes; j++)
            x[j] = c[j] = _mm_loadu_si128(s + j);   // all read before dst (maybe src) is written
        lanes<true>(x, k, rounds);
        if (iv) {
            x[0] = _mm_xor_si128(x[0], v);
            for (int j = 1; j < kLanes; j++)
                x[j] = _mm_xor_si128(x[j], c[j - 1]);
            v = c[kLanes - 1];
        }
        for (int j = 0; j < kLanes; j++)
            _mm_storeu_si128(d + j, x[j]);
    }
    for (; count > 0; count--, s++, d++) {
        // Held in a variable so that it survives the store when dst equals src and can become the
        // next v.
        __m128i c = _mm_loadu_si128(s);
        __m128i x = dec1(c, k, rounds);
        if (iv) {
            x = _mm_xor_si128(x, v);
            v = c;
        }
        _mm_storeu_si128(d, x);
    }
    if (iv)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), v);
}

// CPUID is queried once, on the first call, and the result kept. It is also false when leaf 1 is
// not available.
bool have_aesni()
{
    static const bool has = [] {
        unsigned eax, ebx, ecx, edx;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AES) && (edx & bit_SSE2);
    }();
    return has;
}

}  // namespace

// AES-NI is used only while SSE4.1 is in the processor flag set (every AES-NI
// processor has it), so masking the flags also selects the table code.
MXAESCryptFn mxpriv_aes_crypt_x86(int decrypt)
{
    // The flags are read on every call, so a change in them takes effect at the next selection,
    // while the CPUID answer is cached.
    if (!(mx_get_cpu_flags() & MX_CPU_FLAG_SSE41) || !have_aesni())
        return nullptr;
    return decrypt ? crypt_dec : crypt_enc;
}
