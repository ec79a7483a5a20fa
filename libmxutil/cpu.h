/*
 * Processor features. The flag set is detected once and cached; kernel
 * tables consult it when a context initialises. Tests and tools force or
 * mask it so the portable kernels can be selected on any machine.
 */
#ifndef MXUTIL_CPU_H
#define MXUTIL_CPU_H

#include <stddef.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

/* 32-bit ARM. ARMv5TE..VFPv3 are assumed by every build. */
#define MX_CPU_FLAG_ARMV5TE (1 << 0)
#define MX_CPU_FLAG_ARMV6   (1 << 1)
#define MX_CPU_FLAG_ARMV6T2 (1 << 2)
#define MX_CPU_FLAG_VFP     (1 << 3)
#define MX_CPU_FLAG_VFPV3   (1 << 4)
#define MX_CPU_FLAG_NEON    (1 << 5)

/* x86. */
#define MX_CPU_FLAG_SSE2  (1 << 8)
#define MX_CPU_FLAG_SSSE3 (1 << 9)
#define MX_CPU_FLAG_SSE41 (1 << 10)
#define MX_CPU_FLAG_AVX2  (1 << 11)

/* The cached flag set (detected on first use). */
MX_API int mx_get_cpu_flags(void);
/* Replaces the cached set; -1 means detect again on next use. */
MX_API void mx_force_cpu_flags(int flags);
/* Sets the cached set to mask AND the detected flags. */
MX_API void mx_set_cpu_flags_mask(int mask);
/*
 * Parses a flag text: a number, or names ("neon", "sse2", "ssse3", "sse4.1",
 * "avx2", "armv6", ..., "none", "all") joined by '+' or ','. Returns 0 and
 * stores the flags, or -EINVAL.
 */
MX_API int mx_parse_cpu_flags(const char *s, int *flags);
/* Processors in this process's affinity set (1 when that cannot be read). */
MX_API int mx_cpu_count(void);
/* 16 with NEON or SSE2, else 8. */
MX_API size_t mx_cpu_max_align(void);

MX_END_DECLS

#endif /* MXUTIL_CPU_H */
