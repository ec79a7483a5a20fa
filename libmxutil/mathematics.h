/*
 * Timestamp arithmetic: exact rescaling between time bases with selectable
 * rounding, and comparisons of timestamps in different bases. No floating
 * point is involved. Every function is pure and thread-safe.
 */
#ifndef MXUTIL_MATHEMATICS_H
#define MXUTIL_MATHEMATICS_H

#include <stdint.h>

#include "libmxutil/export.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

/* "No timestamp": INT64_MIN. */
#define MX_NOPTS_VALUE ((int64_t)UINT64_C(0x8000000000000000))

/* Session-wide base of durations and start times: microseconds. */
#define MX_TIME_BASE 1000000
#define MX_TIME_BASE_Q mx_make_q(1, MX_TIME_BASE)

enum MXRounding {
    MX_ROUND_ZERO = 0,     /* toward zero */
    MX_ROUND_INF = 1,      /* away from zero */
    MX_ROUND_DOWN = 2,     /* toward -infinity */
    MX_ROUND_UP = 3,       /* toward +infinity */
    MX_ROUND_NEAR_INF = 5, /* to nearest, halves away from zero */
    /* OR-ed to a mode: INT64_MIN and INT64_MAX pass through unchanged. */
    MX_ROUND_PASS_MINMAX = 8192
};

/* {1, MX_TIME_BASE}. */
MX_API MXRational mx_get_time_base_q(void);

/* Greatest common divisor; 0 when both are 0. */
MX_API int64_t mx_gcd(int64_t a, int64_t b);

/*
 * a * b / c rounded as asked, exact. INT64_MIN for c <= 0, b < 0, an
 * invalid mode, or a result that does not fit in 63 bits.
 */
MX_API int64_t mx_rescale_rnd(int64_t a, int64_t b, int64_t c, enum MXRounding rnd);

/* mx_rescale_rnd with MX_ROUND_NEAR_INF. */
MX_API int64_t mx_rescale(int64_t a, int64_t b, int64_t c);

/* a * bq / cq, with rounding rnd (MX_ROUND_NEAR_INF for mx_rescale_q). */
MX_API int64_t mx_rescale_q_rnd(int64_t a, MXRational bq, MXRational cq, enum MXRounding rnd);
MX_API int64_t mx_rescale_q(int64_t a, MXRational bq, MXRational cq);

/* -1, 0 or 1 as ts_a*tb_a is less than, equal to or greater than ts_b*tb_b. */
MX_API int mx_compare_ts(int64_t ts_a, MXRational tb_a, int64_t ts_b, MXRational tb_b);

/*
 * Signed distance from b to a modulo mod (a power of two), for wrapping
 * counters such as 33-bit MPEG timestamps.
 */
MX_API int64_t mx_compare_mod(uint64_t a, uint64_t b, uint64_t mod);

/*
 * Rescales timestamps of a continuous stream without accumulating rounding
 * drift. fs_tb is a finer base (typically 1/sample rate); *last holds the
 * expected next timestamp in it (initialise to MX_NOPTS_VALUE). in_ts must
 * not be MX_NOPTS_VALUE and duration must be non-negative.
 */
MX_API int64_t mx_rescale_delta(MXRational in_tb, int64_t in_ts, MXRational fs_tb, int duration,
                                int64_t *last, MXRational out_tb);

/* ts + inc * inc_tb expressed in ts_tb, without drift over repeated calls. */
MX_API int64_t mx_add_stable(MXRational ts_tb, int64_t ts, MXRational inc_tb, int64_t inc);

MX_END_DECLS

#endif /* MXUTIL_MATHEMATICS_H */
