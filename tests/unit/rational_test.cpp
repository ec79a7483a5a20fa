// Rational arithmetic and best approximation.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "libmxutil/rational.h"

namespace {

// Compares the terms and not the value, so 2/4 does not pass for 1/2, and the special results 1/0
// and 0/0 can be told apart.
void expect_q(MXRational q, int num, int den)
{
    EXPECT_EQ(q.num, num);
    EXPECT_EQ(q.den, den);
}

TEST(Reduce, ExactAndApproximate)
{
    struct Case {
        int64_t num, den, max;
        int rnum, rden, exact;
    };
    // Results have the sign in the numerator, x/0 becomes 1/0 and 0/0 stays as it is. For
    // 30000/1001 with a limit of 1000 the answer is 989/33: the cross products 30000*33 = 990000
    // and 989*1001 = 989989 differ by just 11. The last column is 1 when nothing was lost.
    const Case cases[] = {
        {30000, 1001, 1000, 989, 33, 0},
        {30000, 1001, INT_MAX, 30000, 1001, 1},
        {6, 4, 100, 3, 2, 1},
        {-6, 4, 100, -3, 2, 1},
        {6, -4, 100, -3, 2, 1},
        {-6, -4, 100, 3, 2, 1},
        {0, 5, 100, 0, 1, 1},
        {5, 0, 100, 1, 0, 1},
        {0, 0, 100, 0, 0, 1},
        {INT64_MAX, 1, INT_MAX, INT_MAX, 1, 0},
        {1, INT64_MAX, INT_MAX, 0, 1, 0},
        {INT64_MIN, 1, INT_MAX, -INT_MAX, 1, 0},
        // pi to 10 digits: 355/113 is the best with terms up to 1000.
        {31415926535LL, 10000000000LL, 1000, 355, 113, 0},
        {31415926535LL, 10000000000LL, 100, 22, 7, 0},
    };
    for (const Case &c : cases) {
        // No case expects -7, so an output that is never written shows up as a failure.
        int n = -7, d = -7;
        EXPECT_EQ(mx_reduce(&n, &d, c.num, c.den, c.max), c.exact)
            << c.num << "/" << c.den << " max " << c.max;
        EXPECT_EQ(n, c.rnum) << c.num << "/" << c.den << " max " << c.max;
        EXPECT_EQ(d, c.rden) << c.num << "/" << c.den << " max " << c.max;
    }
}

// |n/d - p/q| compared exactly (small terms: products fit in 64 bits).
int64_t dist_num(int64_t n, int64_t d, int64_t p, int64_t q) { return std::llabs(n * q - p * d); }

TEST(Reduce, IsTheBestApproximation)
{
    // Brute force over every denominator: no fraction with terms up to max
    // is strictly closer than the one returned.
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 3000; iter++) {
        // p may be 0 but q starts at 1, so the input is a finite, non-negative fraction. With
        // terms below about a million and max up to 300, the products below stay far inside 64
        // bits.
        const int64_t p = rng() % 1000000, q = rng() % 1000000 + 1;
        const int64_t max = rng() % 300 + 1;
        int n, d;
        mx_reduce(&n, &d, p, q, max);
        ASSERT_LE(n, max);
        ASSERT_LE(d, max);
        ASSERT_GE(d, 1) << p << "/" << q << " max " << max;
        // Error of n/d is dist_num(n, d) / (d*q); compare a/(d*q) with b/(e*q).
        const int64_t err = dist_num(n, d, p, q);
        for (int64_t e = 1; e <= max; e++) {
            // For denominator e the two numerators around p*e/q are enough, since others lie
            // farther away. For 7/3 and e = 2 the quotient 14/3 gives 4, so 4/2 and 5/2 are tried.
            // Both are clamped to max because larger terms are not allowed.
            const int64_t m0 = std::min<int64_t>((p * e) / q, max);
            for (int64_t m = m0; m <= std::min<int64_t>(m0 + 1, max); m++) {
                const int64_t err2 = dist_num(m, e, p, q);
                // The errors are err/(d*q) and err2/(e*q). Multiplying both by d*e*q removes the
                // division, so the comparison is exact. Equal error passes; the result has to be
                // no worse, not unique.
                ASSERT_LE(err * e, err2 * d)
                    << p << "/" << q << " max " << max << ": " << n << "/" << d << " worse than "
                    << m << "/" << e;
            }
        }
    }
}

TEST(Arithmetic, Basic)
{
    expect_q(mx_mul_q(mx_make_q(1, 2), mx_make_q(2, 3)), 1, 3);
    expect_q(mx_div_q(mx_make_q(1, 2), mx_make_q(1, 4)), 2, 1);
    expect_q(mx_add_q(mx_make_q(1, 2), mx_make_q(1, 3)), 5, 6);
    expect_q(mx_sub_q(mx_make_q(1, 2), mx_make_q(1, 3)), 1, 6);
    expect_q(mx_sub_q(mx_make_q(1, 3), mx_make_q(1, 2)), -1, 6);
    expect_q(mx_mul_q(mx_make_q(1001, 30000), mx_make_q(30000, 1001)), 1, 1);
    // Results beyond INT_MAX are approximated, not wrapped.
    expect_q(mx_mul_q(mx_make_q(INT_MAX, 1), mx_make_q(INT_MAX, 1)), INT_MAX, 1);
    // The sum is twice INT_MAX; the nearest fraction with int terms is INT_MAX/1.
    expect_q(mx_add_q(mx_make_q(INT_MAX, 1), mx_make_q(INT_MAX, 1)), INT_MAX, 1);
    // Dividing by zero is not an error but yields 1/0, the infinity used throughout these
    // functions.
    expect_q(mx_div_q(mx_make_q(1, 1), mx_make_q(0, 1)), 1, 0);
}

TEST(Arithmetic, CompareAndConvert)
{
    EXPECT_EQ(mx_cmp_q(mx_make_q(1, 2), mx_make_q(2, 4)), 0);
    EXPECT_EQ(mx_cmp_q(mx_make_q(1, 3), mx_make_q(1, 2)), -1);
    EXPECT_EQ(mx_cmp_q(mx_make_q(-1, 2), mx_make_q(-1, 3)), -1);
    // 1/0 sorts above the largest finite value, and -1/0 below 1/0. A comparison with 0/0 has no
    // order and returns INT_MIN, distinct from -1, 0 and 1.
    EXPECT_EQ(mx_cmp_q(mx_make_q(1, 0), mx_make_q(INT_MAX, 1)), 1);
    EXPECT_EQ(mx_cmp_q(mx_make_q(-1, 0), mx_make_q(1, 0)), -1);
    EXPECT_EQ(mx_cmp_q(mx_make_q(0, 0), mx_make_q(1, 2)), INT_MIN);
    EXPECT_DOUBLE_EQ(mx_q2d(mx_make_q(1, 4)), 0.25);
    expect_q(mx_inv_q(mx_make_q(3, 7)), 7, 3);
}

TEST(D2Q, Examples)
{
    // The limit of 1000 forces the nearby simple fraction; the decimal taken literally would need
    // a denominator of a billion.
    expect_q(mx_d2q(0.333333333, 1000), 1, 3);
    expect_q(mx_d2q(29.97, 100000), 2997, 100);
    expect_q(mx_d2q(30000.0 / 1001, 100000), 30000, 1001);
    expect_q(mx_d2q(NAN, 10), 0, 0);
    // Far out of int range gives a signed infinity with denominator 0, while NaN gives 0/0.
    expect_q(mx_d2q(1e10, 10), 1, 0);
    expect_q(mx_d2q(-1e10, 10), -1, 0);
    expect_q(mx_d2q(INFINITY, 10), 1, 0);
    // Just 3 above INT_MAX (2147483647): rounded down to the largest finite fraction instead of
    // becoming 1/0.
    expect_q(mx_d2q(2147483650.0, INT_MAX), INT_MAX, 1);
    expect_q(mx_d2q(0.0, 10), 0, 1);
    expect_q(mx_d2q(-2.5, 10), -5, 2);
    expect_q(mx_d2q(0.5, INT_MAX), 1, 2);
    // A zero term with a small max is retried with INT_MAX.
    expect_q(mx_d2q(1e-5, 100), 1, 100000);
}

TEST(Nearer, PicksTheCloserFraction)
{
    // Returns 1 when the second argument is closer, -1 when the third is, 0 on a tie. Here 2/5 is
    // 1/15 away from 1/3 and 4/15 away from 2/3.
    EXPECT_EQ(mx_nearer_q(mx_make_q(2, 5), mx_make_q(1, 3), mx_make_q(2, 3)), 1);
    EXPECT_EQ(mx_nearer_q(mx_make_q(3, 5), mx_make_q(1, 3), mx_make_q(2, 3)), -1);
    EXPECT_EQ(mx_nearer_q(mx_make_q(1, 2), mx_make_q(1, 3), mx_make_q(2, 3)), 0);
    EXPECT_EQ(mx_nearer_q(mx_make_q(1, 2), mx_make_q(2, 3), mx_make_q(1, 3)), 0);
    // Extreme terms need more than 64 bits.
    EXPECT_EQ(mx_nearer_q(mx_make_q(INT_MAX, INT_MAX - 1), mx_make_q(INT_MAX - 1, INT_MAX - 2),
                          mx_make_q(1, 1)),
              1);

    // The entry 0/0 ends the table; the search gets no length, so it must be there.
    const MXRational rates[] = {{24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {0, 0}};
    // 29.97 differs from 30000/1001 by about 0.00003 and from 30 by 0.03, so index 2 wins.
    EXPECT_EQ(mx_find_nearest_q_idx(mx_make_q(2997, 100), rates), 2);
    EXPECT_EQ(mx_find_nearest_q_idx(mx_make_q(49, 2), rates), 0);  // tie: first wins
    EXPECT_EQ(mx_find_nearest_q_idx(mx_make_q(100, 1), rates), 3);
    // Values outside the table's range go to the nearest end: 100 picks 30/1 above, and -5 picks
    // 24/1 here.
    EXPECT_EQ(mx_find_nearest_q_idx(mx_make_q(-5, 1), rates), 0);
}

// memcpy reads the bit pattern without breaking the aliasing rules that a pointer cast would;
// float_of is the reverse.
uint32_t bits_of(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float float_of(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}

TEST(Q2IntFloat, Examples)
{
    EXPECT_EQ(mx_q2intfloat(mx_make_q(1, 1)), 0x3F800000u);
    EXPECT_EQ(mx_q2intfloat(mx_make_q(1, 3)), 0x3EAAAAABu);
    EXPECT_EQ(mx_q2intfloat(mx_make_q(-1, 2)), 0xBF000000u);
    // A negative denominator moves its sign to the result, so this equals the line above.
    EXPECT_EQ(mx_q2intfloat(mx_make_q(1, -2)), 0xBF000000u);
    EXPECT_EQ(mx_q2intfloat(mx_make_q(0, 7)), 0u);
    EXPECT_EQ(mx_q2intfloat(mx_make_q(5, 0)), 0x7F800000u);
    EXPECT_EQ(mx_q2intfloat(mx_make_q(-5, 0)), 0xFF800000u);
    // Many bit patterns are NaN, so the result is classified and not compared with one constant.
    EXPECT_TRUE(std::isnan(float_of(mx_q2intfloat(mx_make_q(0, 0)))));
    // Ties go to the even mantissa.
    EXPECT_EQ(mx_q2intfloat(mx_make_q(16777217, 1)), bits_of(16777216.0f));
    // 16777219 is 2^24 + 3, halfway between the floats 2^24 + 2 and 2^24 + 4; the latter has the
    // even mantissa. The line above it rounds down to 2^24 by the same rule.
    EXPECT_EQ(mx_q2intfloat(mx_make_q(16777219, 1)), bits_of(16777220.0f));
    // INT_MIN has no positive counterpart in int, so it is tried as numerator and as denominator.
    EXPECT_EQ(mx_q2intfloat(mx_make_q(INT_MIN, 1)), bits_of(-2147483648.0f));
    EXPECT_EQ(mx_q2intfloat(mx_make_q(1, INT_MIN)), bits_of(-1.0f / 2147483648.0f));
}

// n/d (d > 0) against a float midpoint m, exactly: m has at most 25
// significant bits and d at most 31, so m*d is exact in a long double
// with a 64-bit mantissa; elsewhere it is compared in double, which is
// exact for d below 2^28.
int cmp_exact(int64_t n, int64_t d, double m)
{
    const long double lhs = (long double)n, rhs = (long double)m * (long double)d;
    // The difference of the two comparisons is 1, 0 or -1 for above, equal and below.
    return (lhs > rhs) - (lhs < rhs);
}

TEST(Q2IntFloat, CorrectlyRounded)
{
    // 25 bits of midpoint times 31 bits of denominator need 56 bits; where long double has fewer,
    // the denominators are cut down below.
    const bool exact = std::numeric_limits<long double>::digits >= 56;
    std::mt19937_64 rng(2024);
    for (int i = 0; i < 200000; i++) {
        int64_t n = (int64_t)(rng() % INT_MAX) + 1;
        // Shifting by 33 to 63 leaves between 31 and 1 random bits, so small denominators occur as
        // often as large ones; the added 1 rules out zero.
        int64_t d = (int64_t)(rng() >> (33 + rng() % 31)) + 1;
        if (!exact)
            d &= (1 << 27) - 1, d += !d;
        // Shifts by 0 to 30 spread the numerators over all magnitudes in the same way; one that
        // reaches 0 is bumped to 1 on the next line, keeping the quotient positive.
        n >>= rng() % 31;
        n += !n;
        const float f = float_of(mx_q2intfloat(mx_make_q((int)n, (int)d)));
        ASSERT_GT(f, 0.0f);
        // lo and hi are the midpoints to the two neighbouring floats. Each needs one bit more than
        // a float and so is exact in double.
        const double lo = ((double)std::nextafter(f, 0.0f) + f) / 2;
        const double hi = ((double)std::nextafter(f, INFINITY) + f) / 2;
        const int c_lo = cmp_exact(n, d, lo), c_hi = cmp_exact(n, d, hi);
        const bool even = !(bits_of(f) & 1);
        // n/d has to lie strictly between the midpoints. Landing exactly on one is right only for
        // an even mantissa, as the neighbour would otherwise be the proper choice.
        ASSERT_TRUE(c_lo > 0 || (c_lo == 0 && even)) << n << "/" << d;
        ASSERT_TRUE(c_hi < 0 || (c_hi == 0 && even)) << n << "/" << d;
    }
}

}  // namespace
