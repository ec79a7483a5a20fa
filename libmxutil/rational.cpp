// Rational arithmetic and best rational approximation.
#include "libmxutil/rational.h"

#include <limits.h>
#include <math.h>

#include "libmxutil/int128_internal.h"
#include "libmxutil/mathematics.h"

using mxpriv::Int128;

namespace {

MXRational reduced(int64_t num, int64_t den)
{
    MXRational r;
    mx_reduce(&r.num, &r.den, num, den, INT_MAX);
    return r;
}

uint64_t gcd_u64(uint64_t a, uint64_t b)
{
    while (b) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

extern "C" {

int mx_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max)
{
    const bool negative = (num < 0) != (den < 0);
    uint64_t p = mxpriv::abs_u64(num), q = mxpriv::abs_u64(den);
    const uint64_t lim = max < 0 ? 0 : max > INT_MAX ? (uint64_t)INT_MAX : (uint64_t)max;

    const uint64_t g = gcd_u64(p, q);
    if (g) {
        p /= g;
        q /= g;
    }

    uint64_t rn = p, rd = q;
    bool exact = true;
    if (p > lim || q > lim) {
        exact = false;
        // Continued fraction of p/q. h1/k1 is the last convergent that fits,
        // h0/k0 the one before it; r0, r1 the Euclidean remainders, with
        // |p*k1 - q*h1| = r1 and q = k1*r0 + k0*r1.
        uint64_t h0 = 0, k0 = 1, h1 = 1, k1 = 0;
        uint64_t r0 = p, r1 = q;
        while (r1) {
            const uint64_t a = r0 / r1, rem = r0 % r1;
            const bool h_fits = h1 ? a <= (lim - h0) / h1 : h0 <= lim;
            const bool k_fits = k1 ? a <= (lim - k0) / k1 : k0 <= lim;
            if (h_fits && k_fits) {
                const uint64_t h = a * h1 + h0, k = a * k1 + k0;
                h0 = h1;
                k0 = k1;
                h1 = h;
                k1 = k;
                r0 = r1;
                r1 = rem;
                continue;
            }
            // The largest semiconvergent that fits. It lies on the other
            // side of p/q from h1/k1, at distance 1/(k1*sd) from it, so it
            // is closer exactly when 2*sd*r1 > q.
            uint64_t x = a;
            if (h1)
                x = (lim - h0) / h1 < x ? (lim - h0) / h1 : x;
            if (k1)
                x = (lim - k0) / k1 < x ? (lim - k0) / k1 : x;
            const uint64_t sn = x * h1 + h0, sd = x * k1 + k0;
            if (mxpriv::cmp_u(mxpriv::mul_u64(2 * sd, r1), Int128{0, q}) > 0) {
                h1 = sn;
                k1 = sd;
            }
            break;
        }
        rn = h1;
        rd = k1;
    }

    *dst_num = negative ? -(int)rn : (int)rn;
    *dst_den = (int)rd;
    return exact;
}

MXRational mx_mul_q(MXRational b, MXRational c)
{
    return reduced(b.num * (int64_t)c.num, b.den * (int64_t)c.den);
}

MXRational mx_div_q(MXRational b, MXRational c) { return mx_mul_q(b, mx_make_q(c.den, c.num)); }

MXRational mx_add_q(MXRational b, MXRational c)
{
    // Two products of 31-bit terms; wrapping only for negative denominators
    // at the extremes, which no caller produces.
    const uint64_t n = (uint64_t)(b.num * (int64_t)c.den) + (uint64_t)(c.num * (int64_t)b.den);
    return reduced((int64_t)n, b.den * (int64_t)c.den);
}

MXRational mx_sub_q(MXRational b, MXRational c)
{
    const uint64_t n = (uint64_t)(b.num * (int64_t)c.den) - (uint64_t)(c.num * (int64_t)b.den);
    return reduced((int64_t)n, b.den * (int64_t)c.den);
}

MXRational mx_d2q(double d, int max)
{
    if (isnan(d))
        return mx_make_q(0, 0);
    if (fabs(d) > INT_MAX + 3LL)
        return mx_make_q(d < 0 ? -1 : 1, 0);

    int exponent = 0;
    frexp(d, &exponent);
    exponent = exponent - 1 > 0 ? exponent - 1 : 0;
    // Scaling by a power of two is exact; |d * den| < 2^62.
    const int64_t den = INT64_C(1) << (61 - exponent);
    const int64_t num = llrint(ldexp(d, 61 - exponent));

    MXRational a;
    mx_reduce(&a.num, &a.den, num, den, max);
    if ((!a.num || !a.den) && d != 0 && max > 0 && max < INT_MAX)
        mx_reduce(&a.num, &a.den, num, den, INT_MAX);
    return a;
}

int mx_nearer_q(MXRational q, MXRational q1, MXRational q2)
{
    const int order = mx_cmp_q(q2, q1);
    if (order == INT_MIN || order == 0)
        return 0;
    // Sign of q - (q1 + q2) / 2, from the exact numerator
    // 2*qn*d1*d2 - qd*n1*d2 - qd*n2*d1 over 2*qd*d1*d2.
    Int128 t = mxpriv::mul_s64(q.num * (int64_t)q1.den, 2 * (int64_t)q2.den);
    t = mxpriv::sub(t, mxpriv::mul_s64(q.den * (int64_t)q1.num, q2.den));
    t = mxpriv::sub(t, mxpriv::mul_s64(q.den * (int64_t)q2.num, q1.den));
    int side = mxpriv::sign(t);
    if (q.den < 0)
        side = -side;
    if (q1.den < 0)
        side = -side;
    if (q2.den < 0)
        side = -side;
    if (!q.den || !q1.den || !q2.den)
        side = 0;
    return -side * order;
}

int mx_find_nearest_q_idx(MXRational q, const MXRational *q_list)
{
    int best = 0;
    for (int i = 1; q_list[i].den; i++)
        if (mx_nearer_q(q, q_list[i], q_list[best]) > 0)
            best = i;
    return best;
}

uint32_t mx_q2intfloat(MXRational q)
{
    const uint32_t sign = ((q.num < 0) != (q.den < 0)) ? 0x80000000u : 0;
    const uint64_t n = mxpriv::abs_u64(q.num), d = mxpriv::abs_u64(q.den);
    if (!d)
        return n ? (sign | 0x7F800000u) : 0x7FC00000u;
    if (!n)
        return 0;

    // e = floor(log2(n / d)); n/d lies within 2^-32 and 2^32, so every
    // result is a normal number.
    int e = (63 - __builtin_clzll(n)) - (63 - __builtin_clzll(d));
    uint64_t x = n, y = d;
    if (e >= 0)
        y <<= e;
    else
        x <<= -e;
    if (x < y) {
        e--;
        x <<= 1;
    }
    // x / y is in [1, 2): 24 significant bits and one rounding bit by long
    // division, the rest as a sticky bit.
    uint64_t m = 0;
    for (int i = 0; i < 25; i++) {
        m <<= 1;
        if (x >= y) {
            x -= y;
            m |= 1;
        }
        x <<= 1;
    }
    uint32_t mant = (uint32_t)(m >> 1);
    if ((m & 1) && (x || (mant & 1)))
        mant++;
    if (mant >> 24) {
        mant >>= 1;
        e++;
    }
    return sign | ((uint32_t)(e + 127) << 23) | (mant & 0x7FFFFFu);
}

}  // extern "C"
