/*
 * Keeps one process-wide set of CPU feature flags, detected on first use and replaceable by the
 * caller, and reports core count and preferred alignment. Readers go through mx_get_cpu_flags(),
 * so forced or masked flags reach them in place of the detected ones. The text parser only
 * produces a flag value; applying it is a separate call.
 */
#include "libmxutil/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "libmxutil/cpu_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mxstring.h"

namespace {

// -1: not detected yet. Plain process-wide value set before work starts;
// atomic so that a first concurrent read from two threads is well defined.
std::atomic<int> g_cpu_flags{-1};

int detect()
{
#if defined(__arm__)
    return qx_get_cpu_flags_arm();
#elif defined(__x86_64__) || defined(__i386__)
    return qx_get_cpu_flags_x86();
#else
    return 0;
#endif
}

struct FlagName {
    const char *name;
    int flag;
};

constexpr FlagName kFlagNames[] = {
    {"armv5te", MX_CPU_FLAG_ARMV5TE}, {"armv6", MX_CPU_FLAG_ARMV6},
    {"armv6t2", MX_CPU_FLAG_ARMV6T2}, {"vfp", MX_CPU_FLAG_VFP},
    {"vfpv3", MX_CPU_FLAG_VFPV3},     {"neon", MX_CPU_FLAG_NEON},
    {"sse2", MX_CPU_FLAG_SSE2},       {"ssse3", MX_CPU_FLAG_SSSE3},
    {"sse4.1", MX_CPU_FLAG_SSE41},    {"avx2", MX_CPU_FLAG_AVX2},
};

}  // namespace

extern "C" {

int mx_get_cpu_flags(void)
{
    int flags = g_cpu_flags.load(std::memory_order_relaxed);
    // Threads that arrive together may each run detect() and store the result. Relaxed ordering is
    // enough because no other data is published through this value.
    if (flags == -1) {
        flags = detect();
        g_cpu_flags.store(flags, std::memory_order_relaxed);
    }
    return flags;
}

// Forcing -1 restores the undetected state, so the next read detects again.
void mx_force_cpu_flags(int flags) { g_cpu_flags.store(flags, std::memory_order_relaxed); }

void mx_set_cpu_flags_mask(int mask)
{
    // The mask applies to a fresh detection, not to the current value, so an earlier force or mask
    // is dropped; a mask of -1 brings back the full detected set.
    g_cpu_flags.store(detect() & mask, std::memory_order_relaxed);
}

int mx_parse_cpu_flags(const char *s, int *out)
{
    if (!s || !*s)
        return MXERROR(EINVAL);
    char *end = nullptr;
    // A string that is a number as a whole is taken as the flag value itself, so "0x10" stores 16.
    long v = strtol(s, &end, 0);
    if (end != s && !*end) {
        *out = (int)v;
        return 0;
    }
    int flags = 0;
    const char *p = s;
    while (*p) {
        size_t len = strcspn(p, "+,");
        bool found = false;
        if (!len)
            return MXERROR(EINVAL);
        if (len == 4 && !mx_strncasecmp(p, "none", 4)) {
            found = true;
        } else if (len == 3 && !mx_strncasecmp(p, "all", 3)) {
            // INT_MAX sets each bit except the sign, which keeps it distinct from the -1 marker.
            flags = INT_MAX;
            found = true;
        } else {
            for (const FlagName &f : kFlagNames) {
                if (strlen(f.name) == len && !mx_strncasecmp(p, f.name, len)) {
                    // Names accumulate, and "none" adds nothing rather than clearing: "neon+none"
                    // equals "neon".
                    flags |= f.flag;
                    found = true;
                }
            }
        }
        if (!found)
            return MXERROR(EINVAL);
        p += len;
        if (*p && !*++p)
            return MXERROR(EINVAL);  // a trailing separator names nothing
    }
    *out = flags;
    return 0;
}

int mx_cpu_count(void)
{
    static std::atomic<bool> printed{false};
    int count = 1;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this thread may run on, which can be fewer than the machine has. If the call
    // fails, count stays 1.
    if (!sched_getaffinity(0, sizeof(set), &set))
        count = CPU_COUNT(&set);
#elif defined(_SC_NPROCESSORS_ONLN)
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0)
        count = (int)n;
#endif
    if (count < 1)
        count = 1;
    // exchange() returns the previous value, so a single caller logs even when several arrive at
    // once.
    if (!printed.exchange(true))
        mx_log(nullptr, MX_LOG_DEBUG, "detected %d logical cores\n", count);
    return count;
}

size_t mx_cpu_max_align(void)
{
    int flags = mx_get_cpu_flags();
    return (flags & (MX_CPU_FLAG_NEON | MX_CPU_FLAG_SSE2)) ? 16 : 8;
}

}  // extern "C"
