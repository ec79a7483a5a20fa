// Exact timestamp arithmetic.
#include "libmxutil/mathematics.h"

#include <limits.h>

#include "libmxutil/assert_internal.h"
#include "libmxutil/int128_internal.h"

using mxpriv::Int128;

namespace {

int ctz64(uint64_t v) { return __builtin_ctzll(v); }

bool fits31(uint64_t v) { return v <= (uint64_t)INT_MAX; }

// Overflow wraps instead of being undefined.
int64_t wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }

int64_t rescale_nonneg(int64_t a, int64_t b, int64_t c, int rnd)
{
    int64_t r = 0;
    if (rnd == MX_ROUND_NEAR_INF)
        r = c / 2;
    else if (rnd == MX_ROUND_INF || rnd == MX_ROUND_UP)
        r = c - 1;

    if (b <= INT_MAX && c <= INT_MAX) {
        // a*b and r both below 2^62: one multiply and one divide.
        if (a <= INT_MAX)
            return (a * b + r) / c;
        const int64_t head = a / c;
        const int64_t tail = ((a % c) * b + r) / c;
        if (b && head > (INT64_MAX - tail) / b)
            return INT64_MIN;
        return head * b + tail;
    }

    const Int128 prod = mxpriv::add_u64(mxpriv::mul_u64((uint64_t)a, (uint64_t)b), (uint64_t)r);
    uint64_t q = 0;
    if (!mxpriv::div_u64(prod, (uint64_t)c, &q) || q > (uint64_t)INT64_MAX)
        return INT64_MIN;
    return (int64_t)q;
}

}  // namespace

extern "C" {

MXRational mx_get_time_base_q(void) { return mx_make_q(1, MX_TIME_BASE); }

int64_t mx_gcd(int64_t a, int64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    uint64_t u = mxpriv::abs_u64(a), v = mxpriv::abs_u64(b);
    const int za = ctz64(u), zb = ctz64(v);
    const int k = za < zb ? za : zb;
    u >>= za;
    v >>= zb;
    while (u != v) {
        if (u > v) {
            const uint64_t t = u;
            u = v;
            v = t;
        }
        v -= u;
        v >>= ctz64(v);
    }
    return (int64_t)(u << k);
}

int64_t mx_rescale_rnd(int64_t a, int64_t b, int64_t c, enum MXRounding rnd)
{
    int mode = (int)rnd;
    const int base = mode & ~MX_ROUND_PASS_MINMAX;
    if (c <= 0 || b < 0 || base < 0 || base > 5 || base == 4)
        return INT64_MIN;

    if (mode & MX_ROUND_PASS_MINMAX) {
        if (a == INT64_MIN || a == INT64_MAX)
            return a;
        mode = base;
    }

    if (a < 0) {
        // Rounding toward -inf on -x is rounding toward +inf on x.
        const int mirrored = (mode == MX_ROUND_DOWN) ? MX_ROUND_UP
                             : (mode == MX_ROUND_UP) ? MX_ROUND_DOWN
                                                     : mode;
        const int64_t pos = a == INT64_MIN ? INT64_MAX : -a;
        const int64_t res = rescale_nonneg(pos, b, c, mirrored);
        // INT64_MIN (overflow) stays INT64_MIN when negated.
        return (int64_t)(0 - (uint64_t)res);
    }
    return rescale_nonneg(a, b, c, mode);
}

int64_t mx_rescale(int64_t a, int64_t b, int64_t c)
{
    return mx_rescale_rnd(a, b, c, MX_ROUND_NEAR_INF);
}

int64_t mx_rescale_q_rnd(int64_t a, MXRational bq, MXRational cq, enum MXRounding rnd)
{
    const int64_t b = bq.num * (int64_t)cq.den;
    const int64_t c = cq.num * (int64_t)bq.den;
    return mx_rescale_rnd(a, b, c, rnd);
}

int64_t mx_rescale_q(int64_t a, MXRational bq, MXRational cq)
{
    return mx_rescale_q_rnd(a, bq, cq, MX_ROUND_NEAR_INF);
}

int mx_compare_ts(int64_t ts_a, MXRational tb_a, int64_t ts_b, MXRational tb_b)
{
    const int64_t a = tb_a.num * (int64_t)tb_b.den;
    const int64_t b = tb_b.num * (int64_t)tb_a.den;
    if (fits31(mxpriv::abs_u64(ts_a)) && fits31(mxpriv::abs_u64(ts_b)) &&
        fits31(mxpriv::abs_u64(a)) && fits31(mxpriv::abs_u64(b))) {
        const int64_t x = ts_a * a, y = ts_b * b;
        return (x > y) - (x < y);
    }
    // Compare the cross products exactly: |ts| < 2^63 and |a|, |b| <= 2^62
    // keep both within 126 bits, where rescaling could overflow instead.
    int res = mxpriv::cmp_s(mxpriv::mul_s64(ts_a, a), mxpriv::mul_s64(ts_b, b));
    // Multiplying through by tb_a.den * tb_b.den flips the order when negative.
    if ((tb_a.den < 0) != (tb_b.den < 0))
        res = -res;
    return res;
}

int64_t mx_compare_mod(uint64_t a, uint64_t b, uint64_t mod)
{
    uint64_t c = (a - b) & (mod - 1);
    if (c > (mod >> 1))
        c -= mod;
    return (int64_t)c;
}

int64_t mx_rescale_delta(MXRational in_tb, int64_t in_ts, MXRational fs_tb, int duration,
                         int64_t *last, MXRational out_tb)
{
    mx_assert0(in_ts != MX_NOPTS_VALUE);
    mx_assert0(duration >= 0);

    const bool coarser =
        in_tb.num * (int64_t)fs_tb.den > fs_tb.num * (int64_t)in_tb.den;
    // 2*in_ts +- 1 must not overflow.
    const bool doubles = in_ts > INT64_MIN / 2 + 1 && in_ts < INT64_MAX / 2 - 1;
    if (*last != MX_NOPTS_VALUE && coarser && doubles) {
        // Ticks of fs_tb that in_ts covers: [in_ts - 1/2, in_ts + 1/2] in fs_tb.
        const int64_t lo = mx_rescale_q_rnd(2 * in_ts - 1, in_tb, fs_tb, MX_ROUND_DOWN);
        const int64_t hi = mx_rescale_q_rnd(2 * in_ts + 1, in_tb, fs_tb, MX_ROUND_UP);
        if (lo != INT64_MIN && hi != INT64_MIN) {
            const int64_t a = lo >> 1;
            const int64_t b = (hi >> 1) + (hi & 1);
            if (*last >= a && *last <= b && *last <= INT64_MAX - duration) {
                int64_t t = *last;
                t = t < a ? a : t > b ? b : t;
                *last = t + duration;
                return mx_rescale_q(t, fs_tb, out_tb);
            }
        }
    }

    const int64_t fs = mx_rescale_q(in_ts, in_tb, fs_tb);
    *last = (fs == INT64_MIN || fs > INT64_MAX - duration) ? MX_NOPTS_VALUE : fs + duration;
    return mx_rescale_q(in_ts, in_tb, out_tb);
}

int64_t mx_add_stable(MXRational ts_tb, int64_t ts, MXRational inc_tb, int64_t inc)
{
    // Adding nothing (packets of unknown duration): what the steps below give.
    if (!inc && inc_tb.den && ts_tb.num)
        return ts;
    // With inc 1 and a positive denominator, inc_tb is already in the form
    // the rest needs: everything below depends only on its value.
    if (inc != 1 || inc_tb.den <= 0) {
        // inc_tb *= inc, unless inc_tb.num * inc does not fit: then the
        // plain sum is the best we can do.
        const Int128 p = mxpriv::mul_s64(inc_tb.num, inc);
        const bool fits = (p.hi == 0 && !(p.lo >> 63)) || (p.hi == ~UINT64_C(0) && (p.lo >> 63));
        if (!fits)
            return wrap_add(ts, mx_rescale_q(inc, inc_tb, ts_tb));
        MXRational q;
        mx_reduce(&q.num, &q.den, (int64_t)p.lo, inc_tb.den, INT_MAX);
        inc_tb = q;
    }

    const int64_t m = inc_tb.num * (int64_t)ts_tb.den;
    const int64_t d = inc_tb.den * (int64_t)ts_tb.num;
    if (d == 0)
        return INT64_MIN;
    int64_t whole = 0, part = 0;
    if (!(d == -1 && m == INT64_MIN)) {
        whole = m / d;
        part = m % d;
        if (!part)
            return wrap_add(ts, whole);
    }
    if (mx_cmp_q(inc_tb, ts_tb) < 0)
        return ts;

    const int64_t old = mx_rescale_q(ts, ts_tb, inc_tb);
    if (old == INT64_MIN || old == INT64_MAX)
        return INT64_MIN;
    if (m > 0 && d > 0 && m <= INT_MAX && d <= INT_MAX && old >= 0 && old < INT_MAX) {
        // Both ends in one division: with t = old * m + d / 2 (the rounding
        // of rescaling old), next - cur = whole + carry of (t % d + part).
        const int64_t rem = (old * m + d / 2) % d;
        return wrap_add(ts, whole + (rem + part >= d));
    }
    const int64_t next = mx_rescale_q(old + 1, inc_tb, ts_tb);
    const int64_t cur = mx_rescale_q(old, inc_tb, ts_tb);
    if (next == INT64_MIN || cur == INT64_MIN)
        return INT64_MIN;
    return wrap_add(ts, next - cur);
}

}  // extern "C"
