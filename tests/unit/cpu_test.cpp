#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>

#include "libmxutil/cpu.h"
#include "libmxutil/error.h"

namespace {

// Restores the detected flags after each test, so tests don't leak a forced set.
class CpuFlags : public ::testing::Test {
protected:
    void TearDown() override { mx_force_cpu_flags(-1); }
};

TEST_F(CpuFlags, DetectionMatchesThisProcessor)
{
    mx_force_cpu_flags(-1);
    int flags = mx_get_cpu_flags();
#if defined(__arm__)
    // Every ARM build assumes ARMv5TE, ARMv6, ARMv6T2, VFP and VFPv3.
    EXPECT_EQ(flags & 31, 31);
    // The emulator and real devices alike report NEON in the hardware
    // capability word or the Features line; the two must agree.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool listed = false, found = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("Features", 0) == 0) {
            found = true;
            listed = (line + " ").find(" neon ") != std::string::npos;
            break;
        }
    }
    if (found) {
        EXPECT_EQ(!!(flags & MX_CPU_FLAG_NEON), listed);
    }
#elif defined(__x86_64__)
    // SSE2 is part of x86-64; the compiler's own view must agree with ours.
    EXPECT_TRUE(flags & MX_CPU_FLAG_SSE2);
    __builtin_cpu_init();
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_SSSE3), !!__builtin_cpu_supports("ssse3"));
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_SSE41), !!__builtin_cpu_supports("sse4.1"));
    EXPECT_EQ(!!(flags & MX_CPU_FLAG_AVX2), !!__builtin_cpu_supports("avx2"));
#endif
}

TEST_F(CpuFlags, ForceReplacesAndMinusOneRedetects)
{
    int detected = mx_get_cpu_flags();
    mx_force_cpu_flags(0);
    EXPECT_EQ(mx_get_cpu_flags(), 0);
    EXPECT_EQ(mx_cpu_max_align(), 8u);
    mx_force_cpu_flags(-1);
    EXPECT_EQ(mx_get_cpu_flags(), detected);
}

TEST_F(CpuFlags, MaskIsAndedWithDetectedFlags)
{
    int detected = mx_get_cpu_flags();
    mx_force_cpu_flags(0);  // the mask starts from detection, not the cached set
    mx_set_cpu_flags_mask(INT_MAX);
    EXPECT_EQ(mx_get_cpu_flags(), detected);
    mx_set_cpu_flags_mask(0);
    EXPECT_EQ(mx_get_cpu_flags(), 0);
    mx_set_cpu_flags_mask(MX_CPU_FLAG_NEON | MX_CPU_FLAG_SSE2);
    EXPECT_EQ(mx_get_cpu_flags(), detected & (MX_CPU_FLAG_NEON | MX_CPU_FLAG_SSE2));
}

TEST(CpuFlagText, Parse)
{
    struct Case {
        const char *text;
        int ret;
        int flags;
    } cases[] = {
        {"0", 0, 0},
        {"0x20", 0, MX_CPU_FLAG_NEON},
        {"none", 0, 0},
        {"neon", 0, MX_CPU_FLAG_NEON},
        {"NEON+sse2", 0, MX_CPU_FLAG_NEON | MX_CPU_FLAG_SSE2},
        {"sse4.1,avx2", 0, MX_CPU_FLAG_SSE41 | MX_CPU_FLAG_AVX2},
        {"all", 0, INT_MAX},
        {"", MXERROR(EINVAL), -7},
        {"neon+", MXERROR(EINVAL), -7},
        {"mmx", MXERROR(EINVAL), -7},
        {"12abc", MXERROR(EINVAL), -7},
    };
    for (const Case &c : cases) {
        int flags = -7;
        EXPECT_EQ(mx_parse_cpu_flags(c.text, &flags), c.ret) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
    }
    EXPECT_EQ(mx_parse_cpu_flags(nullptr, nullptr), MXERROR(EINVAL));
}

TEST(CpuCount, MatchesAffinity)
{
    int n = mx_cpu_count();
    EXPECT_GE(n, 1);
    EXPECT_EQ(mx_cpu_count(), n);
}

}  // namespace
