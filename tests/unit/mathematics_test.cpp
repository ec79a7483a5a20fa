// Rescaling and timestamp comparison, checked against exact 128-bit
// arithmetic computed here independently of the library's code path.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "libmxutil/mathematics.h"

namespace {

// The valid base modes. Value 4 is not among them, and the tests below expect it to be rejected.
const MXRounding kModes[] = {MX_ROUND_ZERO, MX_ROUND_INF, MX_ROUND_DOWN, MX_ROUND_UP,
                             MX_ROUND_NEAR_INF};

TEST(Rescale, Examples)
{
    EXPECT_EQ(mx_rescale_q(90000, mx_make_q(1, 90000), mx_make_q(1, 1000)), 1000);
    // One third is 2/3 of a half: nearest and up give 1, down gives 0. For -2/3, down gives -1 and
    // up gives 0.
    EXPECT_EQ(mx_rescale_q(1, mx_make_q(1, 3), mx_make_q(1, 2)), 1);
    EXPECT_EQ(mx_rescale_q_rnd(1, mx_make_q(1, 3), mx_make_q(1, 2), MX_ROUND_DOWN), 0);
    EXPECT_EQ(mx_rescale_q_rnd(1, mx_make_q(1, 3), mx_make_q(1, 2), MX_ROUND_UP), 1);
    EXPECT_EQ(mx_rescale_q_rnd(-1, mx_make_q(1, 3), mx_make_q(1, 2), MX_ROUND_DOWN), -1);
    EXPECT_EQ(mx_rescale_q_rnd(-1, mx_make_q(1, 3), mx_make_q(1, 2), MX_ROUND_UP), 0);
    // Halves go away from zero on both sides.
    EXPECT_EQ(mx_rescale(3, 1, 2), 2);
    EXPECT_EQ(mx_rescale(-3, 1, 2), -2);
    EXPECT_EQ(mx_rescale_rnd(3, 1, 2, MX_ROUND_ZERO), 1);
    EXPECT_EQ(mx_rescale_rnd(-3, 1, 2, MX_ROUND_ZERO), -1);
    EXPECT_EQ(mx_rescale_rnd(3, 1, 2, MX_ROUND_INF), 2);
    EXPECT_EQ(mx_rescale_rnd(-3, 1, 2, MX_ROUND_INF), -2);
}

TEST(Rescale, InvalidArgumentsAndOverflow)
{
    // With the pass flag, the two extreme values come back unscaled instead of being halved.
    EXPECT_EQ(mx_rescale_rnd(MX_NOPTS_VALUE, 1, 2,
                             (MXRounding)(MX_ROUND_NEAR_INF | MX_ROUND_PASS_MINMAX)),
              MX_NOPTS_VALUE);
    EXPECT_EQ(mx_rescale_rnd(INT64_MAX, 1, 2,
                             (MXRounding)(MX_ROUND_NEAR_INF | MX_ROUND_PASS_MINMAX)),
              INT64_MAX);
    // Without the flag INT64_MIN is scaled as -INT64_MAX. Half of that ends in .5, which rounds
    // away from zero to -2^62.
    EXPECT_EQ(mx_rescale_rnd(MX_NOPTS_VALUE, 1, 2, MX_ROUND_NEAR_INF), -4611686018427387904LL);
    // A zero or negative divisor, a negative multiplier and an unknown mode all yield INT64_MIN,
    // and the pass flag does not make mode 4 valid.
    EXPECT_EQ(mx_rescale_rnd(5, 1, 0, MX_ROUND_NEAR_INF), INT64_MIN);
    EXPECT_EQ(mx_rescale_rnd(5, 1, -3, MX_ROUND_NEAR_INF), INT64_MIN);
    EXPECT_EQ(mx_rescale_rnd(5, -1, 3, MX_ROUND_NEAR_INF), INT64_MIN);
    EXPECT_EQ(mx_rescale_rnd(5, 1, 3, (MXRounding)4), INT64_MIN);
    EXPECT_EQ(mx_rescale_rnd(5, 1, 3, (MXRounding)6), INT64_MIN);
    EXPECT_EQ(mx_rescale_rnd(5, 1, 3, (MXRounding)(4 | MX_ROUND_PASS_MINMAX)), INT64_MIN);
    // One and a half times the extreme does not fit in 64 bits, so overflow on either side is
    // reported as INT64_MIN too.
    EXPECT_EQ(mx_rescale(INT64_MAX, 3, 2), INT64_MIN);
    EXPECT_EQ(mx_rescale(INT64_MIN + 1, 3, 2), INT64_MIN);
    // Exactly representable extremes survive both paths.
    EXPECT_EQ(mx_rescale(INT64_MAX, 1, 1), INT64_MAX);
    // The intermediate product needs about 126 bits although the quotient fits.
    EXPECT_EQ(mx_rescale(INT64_MAX, INT64_MAX, INT64_MAX), INT64_MAX);
    EXPECT_EQ(mx_rescale(-INT64_MAX, INT64_MAX - 1, INT64_MAX - 1), -INT64_MAX);
}

#ifdef __SIZEOF_INT128__
using u128 = unsigned __int128;

// a*b/c rounded as asked, from exact 128-bit arithmetic.
int64_t oracle_rescale(int64_t a, int64_t b, int64_t c, int rnd)
{
    const int base = rnd & ~MX_ROUND_PASS_MINMAX;
    // Argument checks come before the pass-through, so a bad divisor gives INT64_MIN even when a
    // is INT64_MAX and the flag is set.
    if (c <= 0 || b < 0 || base > 5 || base == 4)
        return INT64_MIN;
    if ((rnd & MX_ROUND_PASS_MINMAX) && (a == INT64_MIN || a == INT64_MAX))
        return a;
    // INT64_MIN has no positive counterpart in 64 bits, so negating it below would overflow.
    if (a == INT64_MIN)
        a = -INT64_MAX;
    const bool neg = a < 0;
    // Division is done on the magnitude and the sign is put back at the end. Two factors below
    // 2^63 give a product below 2^126, so nothing is lost.
    const u128 p = (u128)(uint64_t)(neg ? -a : a) * (u128)(uint64_t)b;
    u128 q = p / (u128)(uint64_t)c;
    const u128 r = p % (u128)(uint64_t)c;
    bool up = false;  // round the magnitude up
    switch (base) {
    case MX_ROUND_ZERO: up = false; break;
    case MX_ROUND_INF: up = r != 0; break;
    // Rounding toward minus infinity enlarges the magnitude only for negative values, and rounding
    // up does so only for positive ones.
    case MX_ROUND_DOWN: up = neg && r != 0; break;
    case MX_ROUND_UP: up = !neg && r != 0; break;
    // An exact half counts as up: for -3/2 the magnitude has q = 1 and r = 1, 2 >= 2 holds, and
    // the result is -2.
    case MX_ROUND_NEAR_INF: up = 2 * r >= (u128)(uint64_t)c; break;
    }
    // The increment precedes the range check because rounding alone can push the quotient past
    // INT64_MAX.
    q += up;
    if (q > (u128)INT64_MAX)
        return INT64_MIN;
    return neg ? -(int64_t)q : (int64_t)q;
}

// Returns a non-negative value of at most 0 to 63 bits, with the width picked evenly so that small
// numbers occur as often as huge ones. The shift is split in two because for width 0 a single
// shift by 64 would be undefined.
int64_t random_bits(std::mt19937_64 &rng)
{
    const int bits = (int)(rng() % 64);
    return (int64_t)(rng() >> (63 - bits) >> 1);
}

TEST(Rescale, MatchesExactArithmetic)
{
    // The fixed seed makes a failing combination reproducible.
    std::mt19937_64 rng(12345);
    const int64_t extremes[] = {0,          1,          2,           3,
                                INT_MAX - 1, INT_MAX,   (int64_t)INT_MAX + 1, (int64_t)UINT32_MAX,
                                INT64_MAX / 2, INT64_MAX - 1, INT64_MAX};
    std::vector<int64_t> as, bs, cs;
    for (int64_t e : extremes) {
        as.push_back(e);
        as.push_back(-e);
        bs.push_back(e);
        cs.push_back(e);
    }
    // INT64_MIN is added by hand since it is not the negation of any listed value. The -1 entries
    // for b and c exercise the argument checks.
    as.push_back(INT64_MIN);
    bs.push_back(-1);
    cs.push_back(-1);
    for (int i = 0; i < 40; i++) {
        as.push_back(random_bits(rng) * ((rng() & 1) ? -1 : 1));
        bs.push_back(random_bits(rng));
        cs.push_back(random_bits(rng));
    }
    // 63 values of a, 52 each of b and c, five modes and both flag states make about 1.7 million
    // comparisons.
    for (int64_t a : as)
        for (int64_t b : bs)
            for (int64_t c : cs)
                for (MXRounding m : kModes)
                    for (int pass : {0, (int)MX_ROUND_PASS_MINMAX}) {
                        const int rnd = (int)m | pass;
                        ASSERT_EQ(mx_rescale_rnd(a, b, c, (MXRounding)rnd),
                                  oracle_rescale(a, b, c, rnd))
                            << a << " * " << b << " / " << c << " mode " << rnd;
                    }
}

// Compares ta*a with tb*b by cross-multiplying, which keeps the order only while both denominators
// are positive. The products stay within 2^125, and the result is exactly -1, 0 or 1.
int oracle_compare_ts(int64_t ta, MXRational a, int64_t tb, MXRational b)
{
    const __int128 x = (__int128)ta * a.num * b.den;
    const __int128 y = (__int128)tb * b.num * a.den;
    return (x > y) - (x < y);
}

TEST(CompareTs, MatchesExactArithmetic)
{
    std::mt19937_64 rng(777);
    const int64_t ts[] = {0, 1, -1, INT_MAX, -(int64_t)INT_MAX, (int64_t)INT_MAX + 1,
                          INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
    std::vector<MXRational> tbs = {{1, 1},      {1, 2},          {1, 90000}, {1001, 30000},
                                   {1, INT_MAX}, {INT_MAX, 1},   {INT_MAX, INT_MAX - 1}};
    // Adding 1 after the modulo keeps both parts in 1 to INT_MAX, so no zero or negative
    // denominator reaches the oracle.
    for (int i = 0; i < 20; i++)
        tbs.push_back({(int)(rng() % INT_MAX) + 1, (int)(rng() % INT_MAX) + 1});
    std::vector<int64_t> values(std::begin(ts), std::end(ts));
    for (int i = 0; i < 20; i++)
        values.push_back((int64_t)rng());
    for (int64_t ta : values)
        for (int64_t tb : values)
            for (const MXRational &a : tbs)
                for (const MXRational &b : tbs)
                    ASSERT_EQ(mx_compare_ts(ta, a, tb, b), oracle_compare_ts(ta, a, tb, b))
                        << ta << "*" << a.num << "/" << a.den << " vs " << tb << "*" << b.num
                        << "/" << b.den;
}
#endif

TEST(CompareTs, Examples)
{
    EXPECT_EQ(mx_compare_ts(1, mx_make_q(1, 2), 2, mx_make_q(1, 4)), 0);
    EXPECT_EQ(mx_compare_ts(1, mx_make_q(1, 1000), 1, mx_make_q(1, 1001)), 1);
    EXPECT_EQ(mx_compare_ts(1, mx_make_q(1, 1001), 1, mx_make_q(1, 1000)), -1);
    // Beyond 31 bits, and where rescaling one side would overflow.
    EXPECT_EQ(mx_compare_ts(INT64_MAX, mx_make_q(1, 1), INT64_MAX, mx_make_q(1, 2)), 1);
    EXPECT_EQ(mx_compare_ts(INT64_MAX, mx_make_q(2, 1), INT64_MAX, mx_make_q(1, 1)), 1);
    EXPECT_EQ(mx_compare_ts(INT64_MIN, mx_make_q(2, 1), INT64_MAX, mx_make_q(1, 1)), -1);
    // Dividing by 3 first makes the left value an exact multiple of 3, so both sides denote the
    // same time and must compare equal.
    EXPECT_EQ(mx_compare_ts(INT64_MAX / 3 * 3, mx_make_q(1, 3), INT64_MAX / 3, mx_make_q(1, 1)),
              0);
}

TEST(CompareMod, WrappingCounters)
{
    const uint64_t m33 = UINT64_C(0x200000000);
    // From 2^33 - 1 the counter needs two steps to reach 1 through the wrap, so the difference is
    // 2 and not a large negative number.
    EXPECT_EQ(mx_compare_mod(1, UINT64_C(0x1FFFFFFFF), m33), 2);
    EXPECT_EQ(mx_compare_mod(UINT64_C(0x1FFFFFFFF), 1, m33), -2);
    EXPECT_EQ(mx_compare_mod(5, 3, 16), 2);
    EXPECT_EQ(mx_compare_mod(3, 5, 16), -2);
    EXPECT_EQ(mx_compare_mod(8, 0, 16), 8);   // exactly half: not negative
    // A distance of 9 is more than half of 16, so it is taken as 9 - 16 = -7.
    EXPECT_EQ(mx_compare_mod(9, 0, 16), -7);
    EXPECT_EQ(mx_compare_mod(21, 3, 16), 2);  // inputs beyond mod wrap too
}

TEST(Gcd, AgreesWithStd)
{
    EXPECT_EQ(mx_gcd(0, 0), 0);
    EXPECT_EQ(mx_gcd(0, 7), 7);
    EXPECT_EQ(mx_gcd(7, 0), 7);
    EXPECT_EQ(mx_gcd(12, 18), 6);
    // The result is non-negative even when an operand is negative.
    EXPECT_EQ(mx_gcd(-12, 18), 6);
    EXPECT_EQ(mx_gcd(INT64_MAX, INT64_MAX - 1), 1);
    EXPECT_EQ(mx_gcd(INT64_C(1) << 62, INT64_C(3) << 40), INT64_C(1) << 40);
    std::mt19937_64 rng(99);
    for (int i = 0; i < 2000; i++) {
        // The first shift keeps the value non-negative, and the second varies its magnitude.
        const int64_t a = (int64_t)(rng() >> 1) >> (rng() % 60);
        const int64_t b = (int64_t)(rng() >> 1) >> (rng() % 60);
        ASSERT_EQ(mx_gcd(a, b), std::gcd(a, b)) << a << " " << b;
    }
}

TEST(RescaleDelta, AudioTimestampsDoNotDrift)
{
    // 1024-sample frames at 44100 Hz with millisecond timestamps: each
    // input timestamp is rounded, the output must count samples exactly.
    const MXRational ms = {1, 1000}, fs = {1, 44100};
    // MX_NOPTS_VALUE means there is no prediction yet. Each call then leaves in last the sample
    // position expected for the next frame.
    int64_t last = MX_NOPTS_VALUE;
    for (int64_t k = 0; k < 2000; k++) {
        // Adding 22050, half the divisor, rounds to the nearest millisecond. Frame 1 starts at
        // 23.2 ms and is passed as 23, which alone would be about 1014 samples, yet 1024 must come
        // back.
        const int64_t in_ts = (k * 1024 * 1000 + 22050) / 44100;
        ASSERT_EQ(mx_rescale_delta(ms, in_ts, fs, 1024, &last, fs), k * 1024) << k;
    }
    // A jump beyond the rounding interval resynchronises.
    const int64_t jump = 100000;
    // 100000 ms is 4410000 samples, far from the 2048000 predicted after 2000 frames, so the input
    // wins and the prediction restarts from it.
    EXPECT_EQ(mx_rescale_delta(ms, jump, fs, 1024, &last, fs), jump * 441 / 10);
    EXPECT_EQ(last, jump * 441 / 10 + 1024);
    // Output in another base.
    last = MX_NOPTS_VALUE;
    EXPECT_EQ(mx_rescale_delta(ms, 0, fs, 1024, &last, mx_make_q(1, 90000)), 0);
    // The sample count 1024 is what gets converted, giving 2090 ticks, whereas 23 ms converted
    // directly would be 2070.
    EXPECT_EQ(mx_rescale_delta(ms, 23, fs, 1024, &last, mx_make_q(1, 90000)),
              (1024 * 90000 + 22050) / 44100);
}

TEST(RescaleDelta, FinerInputIsRescaledDirectly)
{
    const MXRational fine = {1, 96000}, fs = {1, 48000};
    // This stale prediction must have no effect on the result: 2000 ticks of 1/96000 are 1000
    // samples, and last is overwritten with 1000 + 10.
    int64_t last = 12345;
    EXPECT_EQ(mx_rescale_delta(fine, 2000, fs, 10, &last, fs), 1000);
    EXPECT_EQ(last, 1010);
}

// A missing input timestamp and a negative duration are treated as programming errors that abort,
// not as values to report. Each call runs in a child process, so the test itself survives.
TEST(RescaleDeltaDeathTest, CallerErrorsAbort)
{
    int64_t last = MX_NOPTS_VALUE;
    EXPECT_DEATH(mx_rescale_delta(mx_make_q(1, 1000), MX_NOPTS_VALUE, mx_make_q(1, 48000), 0,
                                  &last, mx_make_q(1, 48000)),
                 "Assertion");
    EXPECT_DEATH(mx_rescale_delta(mx_make_q(1, 1000), 0, mx_make_q(1, 48000), -1, &last,
                                  mx_make_q(1, 48000)),
                 "Assertion");
}

TEST(AddStable, RepeatedAdditionsDoNotDrift)
{
    // 1024-sample frames at 44100 Hz added in a 90 kHz base: after k
    // steps the value is k frames rounded once, not k roundings.
    const MXRational ts_tb = {1, 90000}, inc_tb = {1, 44100};
    int64_t ts = 0;
    for (int64_t k = 1; k <= 5000; k++) {
        // Only the rounded ts is carried between steps. One frame is 2089.8 ticks, so adding a
        // rounded 2090 each time would be about 1020 ticks ahead after 5000 steps.
        ts = mx_add_stable(ts_tb, ts, inc_tb, 1024);
        ASSERT_EQ(ts, (k * 1024 * 90000 + 22050) / 44100) << k;
    }
}

TEST(AddStable, RepeatedAdditionsMatchTheClosedForm)
{
    // After k steps from 0 the value is k increments rounded once (halves
    // up), whatever form the increment comes in.
    const struct {
        MXRational ts_tb, inc_tb;
        int64_t inc;
    } cases[] = {
        {{1, 90000}, {1024, 44100}, 1}, // a frame duration as demuxers pass it
        {{1, 90000}, {2048, 88200}, 1}, // the same, not reduced
        {{1, 90000}, {1152, 48000}, 1},
        {{1, 1000}, {1001, 30000}, 1},
        {{1, 1000}, {1, 30000}, 1001},
        {{3, 1000}, {7, 1000}, 1},
    };
    for (const auto &c : cases) {
        // One increment is num/den ticks of ts_tb. For the last case that is 7000/3000, so the
        // sequence starts 2, 5, 7 where repeated rounding would give 2, 4, 6.
        const int64_t num = c.inc_tb.num * c.inc * int64_t(c.ts_tb.den);
        const int64_t den = int64_t(c.inc_tb.den) * c.ts_tb.num;
        int64_t ts = 0;
        for (int64_t k = 1; k <= 3000; k++) {
            ts = mx_add_stable(c.ts_tb, ts, c.inc_tb, c.inc);
            ASSERT_EQ(ts, (k * num + den / 2) / den) << c.inc_tb.num << "/" << c.inc_tb.den << " " << k;
        }
    }
}

TEST(AddStable, SpecialCases)
{
    // Whole multiples add exactly.
    EXPECT_EQ(mx_add_stable(mx_make_q(1, 1000), 5, mx_make_q(1, 100), 3), 35);
    EXPECT_EQ(mx_add_stable(mx_make_q(1, 1000), 5, mx_make_q(1, 1), 1), 1005);
    // An increment below one tick changes nothing.
    EXPECT_EQ(mx_add_stable(mx_make_q(1, 10), 7, mx_make_q(1, 1000), 1), 7);
    // Negative increments of whole ticks.
    EXPECT_EQ(mx_add_stable(mx_make_q(1, 1000), 50, mx_make_q(1, 100), -3), 20);
    // Nothing added, unless a time base is unusable.
    EXPECT_EQ(mx_add_stable(mx_make_q(1, 90000), 627814759, mx_make_q(1, 90000), 0), 627814759);
    EXPECT_EQ(mx_add_stable(mx_make_q(1, 90000), 5, mx_make_q(1024, 44100), 0), 5);
    // A time base with a zero numerator is rejected before the zero increment can return the
    // timestamp unchanged.
    EXPECT_EQ(mx_add_stable(mx_make_q(0, 1), 5, mx_make_q(1, 100), 0), INT64_MIN);
}

TEST(TimeBase, Constants)
{
    // The missing-timestamp marker is the same value that rescaling returns on error, so callers
    // cannot tell the two apart by value.
    EXPECT_EQ(MX_NOPTS_VALUE, INT64_MIN);
    EXPECT_EQ(MX_TIME_BASE, 1000000);
    const MXRational q = mx_get_time_base_q();
    EXPECT_EQ(q.num, 1);
    EXPECT_EQ(q.den, 1000000);
}

}  // namespace
