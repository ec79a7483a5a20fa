/*
 * Rational numbers: time bases, frame rates and aspect ratios. A rational
 * with den 0 stands for an infinite or undefined value (1/0, -1/0, 0/0).
 * Every function is pure and thread-safe.
 */
#ifndef MXUTIL_RATIONAL_H
#define MXUTIL_RATIONAL_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

typedef struct MXRational {
    int num;
    int den;
} MXRational;

static inline MXRational mx_make_q(int num, int den)
{
    MXRational r;
    r.num = num;
    r.den = den;
    return r;
}

/*
 * 0 if a == b, 1 if a > b, -1 if a < b; INT_MIN if one of them is 0/0.
 * The cross products are formed in 64 bits, so this is exact.
 */
static inline int mx_cmp_q(MXRational a, MXRational b)
{
    const int64_t tmp = a.num * (int64_t)b.den - b.num * (int64_t)a.den;

    if (tmp)
        return (int)((tmp ^ a.den ^ b.den) >> 63) | 1;
    else if (b.den && a.den)
        return 0;
    else if (a.num && b.num)
        return (a.num >> 31) - (b.num >> 31);
    else
        return (-2147483647 - 1);
}

static inline double mx_q2d(MXRational a) { return a.num / (double)a.den; }

static inline MXRational mx_inv_q(MXRational q)
{
    MXRational r;
    r.num = q.den;
    r.den = q.num;
    return r;
}

/*
 * Reduces num/den to lowest terms; if a term still exceeds max, takes the
 * nearest fraction whose terms do not. The sign goes to the numerator.
 * Returns 1 if exact, 0 if approximated.
 */
MX_API int mx_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max);

/* b*c, b/c, b+c, b-c, reduced with terms up to INT_MAX. */
MX_API MXRational mx_mul_q(MXRational b, MXRational c);
MX_API MXRational mx_div_q(MXRational b, MXRational c);
MX_API MXRational mx_add_q(MXRational b, MXRational c);
MX_API MXRational mx_sub_q(MXRational b, MXRational c);

/* Nearest fraction with terms up to max; NaN gives 0/0, huge values +-1/0. */
MX_API MXRational mx_d2q(double d, int max);

/* 1 if q1 is nearer to q than q2, -1 if q2 is nearer, 0 if equally near. */
MX_API int mx_nearer_q(MXRational q, MXRational q1, MXRational q2);

/* Index of the entry of q_list (terminated by den 0) nearest to q; first wins ties. */
MX_API int mx_find_nearest_q_idx(MXRational q, const MXRational *q_list);

/* IEEE-754 single-precision bit pattern of q, correctly rounded. */
MX_API uint32_t mx_q2intfloat(MXRational q);

MX_END_DECLS

#endif /* MXUTIL_RATIONAL_H */
