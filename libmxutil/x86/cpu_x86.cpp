/*
 * Turns CPUID feature bits into the library's MX_CPU_FLAG_* set, reporting AVX2 only when the OS
 * also saves the YMM registers.
 */
#include <cpuid.h>

#include "libmxutil/cpu.h"
#include "libmxutil/cpu_internal.h"

namespace {

// XCR0 tells whether the OS saves the AVX (YMM) state.
bool os_saves_ymm()
{
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;
}

}  // namespace

int qx_get_cpu_flags_x86(void)
{
    unsigned eax, ebx, ecx, edx;
    int flags = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    if (edx & bit_SSE2)
        flags |= MX_CPU_FLAG_SSE2;
    if (ecx & bit_SSSE3)
        flags |= MX_CPU_FLAG_SSSE3;
    if (ecx & bit_SSE4_1)
        flags |= MX_CPU_FLAG_SSE41;
    // xgetbv is an invalid opcode unless OSXSAVE is set, so the && order keeps os_saves_ymm() from
    // running without it.
    bool avx = (ecx & bit_OSXSAVE) && (ecx & bit_AVX) && os_saves_ymm();
    if (avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2))
        flags |= MX_CPU_FLAG_AVX2;
    return flags;
}
