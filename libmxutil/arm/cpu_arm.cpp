/*
 * Reports ARM processor features as a bit mask, made of a fixed baseline plus NEON when the kernel
 * announces it. The auxiliary vector is asked first, and the text of /proc/cpuinfo is searched
 * only when no capability word was found there.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxutil/cpu.h"
#include "libmxutil/cpu_internal.h"

namespace {

constexpr uint32_t kAtHwcap = 16;
constexpr uint32_t kHwcapNeon = 1u << 12;

// Reads the hardware-capability word from the auxiliary vector; false when
// the file cannot be read or has no such entry.
bool read_hwcap(uint32_t *hwcap)
{
    int fd = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = false;
    // Each entry is a type word followed by its value word, both 32 bits wide.
    uint32_t entry[2];
    while (read(fd, entry, sizeof(entry)) == (ssize_t)sizeof(entry)) {
        if (entry[0] == kAtHwcap) {
            *hwcap = entry[1];
            found = true;
            break;
        }
        // Type 0 ends the vector.
        if (entry[0] == 0)
            break;
    }
    close(fd);
    return found;
}

// Falls back on the "Features" line of /proc/cpuinfo.
bool cpuinfo_has_neon(bool *readable)
{
    FILE *f = fopen("/proc/cpuinfo", "re");
    *readable = f != nullptr;
    if (!f)
        return false;
    char line[512];
    bool neon = false;
    while (fgets(line, sizeof(line), f)) {
        if (!strncmp(line, "Features", 8)) {
            // The surrounding blanks keep longer feature names from matching.
            neon = strstr(line, " neon ") || strstr(line, " asimd ");
            break;
        }
    }
    fclose(f);
    return neon;
}

}  // namespace

int qx_get_cpu_flags_arm(void)
{
    int flags = MX_CPU_FLAG_ARMV5TE | MX_CPU_FLAG_ARMV6 | MX_CPU_FLAG_ARMV6T2 | MX_CPU_FLAG_VFP |
                MX_CPU_FLAG_VFPV3;
    uint32_t hwcap = 0;
    // A capability word without the NEON bit is final and does not trigger the fallback.
    if (read_hwcap(&hwcap)) {
        if (hwcap & kHwcapNeon)
            flags |= MX_CPU_FLAG_NEON;
    } else {
        bool readable;
        if (cpuinfo_has_neon(&readable))
            flags |= MX_CPU_FLAG_NEON;
    }
    return flags;
}
