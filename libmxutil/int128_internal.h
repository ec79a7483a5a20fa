// Portable 128-bit integer helpers for exact timestamp and rational
// arithmetic. armv7 compilers have no __int128, so both targets share this
// code; it is used only where 64 bits cannot hold an intermediate.
#ifndef MXUTIL_INT128_INTERNAL_H
#define MXUTIL_INT128_INTERNAL_H

#include <stdint.h>

namespace mxpriv {

// Two's complement (or plain unsigned) 128-bit value.
struct Int128 {
    uint64_t hi;
    uint64_t lo;
};

constexpr Int128 mul_u64(uint64_t a, uint64_t b)
{
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
    const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Middle column: at most three 32-bit quantities, cannot overflow 64 bits.
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    Int128 r{};
    r.lo = (mid << 32) | (p00 & 0xFFFFFFFFu);
    r.hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return r;
}

constexpr Int128 add(Int128 x, Int128 y)
{
    Int128 r{};
    r.lo = x.lo + y.lo;
    r.hi = x.hi + y.hi + (r.lo < x.lo);
    return r;
}

constexpr Int128 add_u64(Int128 x, uint64_t y) { return add(x, Int128{0, y}); }

constexpr Int128 neg(Int128 x)
{
    Int128 r{~x.hi, ~x.lo};
    return add_u64(r, 1);
}

constexpr Int128 sub(Int128 x, Int128 y) { return add(x, neg(y)); }

constexpr uint64_t abs_u64(int64_t v) { return v < 0 ? 0 - (uint64_t)v : (uint64_t)v; }

// Exact signed product of two 64-bit values.
constexpr Int128 mul_s64(int64_t a, int64_t b)
{
    const Int128 m = mul_u64(abs_u64(a), abs_u64(b));
    return ((a < 0) != (b < 0)) ? neg(m) : m;
}

// -1, 0 or 1 for a signed value.
constexpr int sign(Int128 x)
{
    if (x.hi >> 63)
        return -1;
    return (x.hi | x.lo) ? 1 : 0;
}

// Unsigned comparison.
constexpr int cmp_u(Int128 x, Int128 y)
{
    if (x.hi != y.hi)
        return x.hi < y.hi ? -1 : 1;
    if (x.lo != y.lo)
        return x.lo < y.lo ? -1 : 1;
    return 0;
}

// Signed comparison; valid while x - y does not overflow 127 bits.
constexpr int cmp_s(Int128 x, Int128 y) { return sign(sub(x, y)); }

// Unsigned x / d for d < 2^63 by shift and subtract. Returns false when the
// quotient needs more than 64 bits.
constexpr bool div_u64(Int128 x, uint64_t d, uint64_t *quot)
{
    if (x.hi >= d)
        return false;
    uint64_t rem = x.hi, q = 0;
    for (int i = 63; i >= 0; i--) {
        // rem < d < 2^63, so doubling it cannot overflow.
        rem = (rem << 1) | ((x.lo >> i) & 1);
        q <<= 1;
        if (rem >= d) {
            rem -= d;
            q |= 1;
        }
    }
    *quot = q;
    return true;
}

}  // namespace mxpriv

#endif  // MXUTIL_INT128_INTERNAL_H
