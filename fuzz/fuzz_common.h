// Included by exactly one file of each fuzz target. The processor flags can
// be forced with MX_CPUFLAGS (the syntax of mxtool --cpuflags), so the
// portable kernels are fuzzed too; log lines are formatted (their format
// strings and arguments are part of what is checked) but not printed.
#ifndef MX_FUZZ_FUZZ_COMMON_H
#define MX_FUZZ_FUZZ_COMMON_H

#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "libmxutil/cpu.h"
#include "libmxutil/log.h"

namespace mxfuzz {

inline void format_and_drop(void *ctx, int level, const char *fmt, va_list vl)
{
    char line[1024];
    int print_prefix = 1;
    mx_log_format_line(ctx, level, fmt, vl, line, sizeof(line), &print_prefix);
}

}  // namespace mxfuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *flags_text = getenv("MX_CPUFLAGS");
    int flags;
    if (flags_text && mx_parse_cpu_flags(flags_text, &flags) == 0)
        mx_force_cpu_flags(flags);
    mx_log_set_level(MX_LOG_TRACE);
    mx_log_set_callback(mxfuzz::format_and_drop);
    return 0;
}

#endif  // MX_FUZZ_FUZZ_COMMON_H
