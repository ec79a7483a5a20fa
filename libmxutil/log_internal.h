/*
 * Logging helpers shared inside the libraries; not exported from libmxmedia.so.
 */
#ifndef MXUTIL_LOG_INTERNAL_H
#define MXUTIL_LOG_INTERNAL_H

#include "libmxutil/log.h"

/*
 * Log msg at warning level followed by the "not implemented" notice; the
 * second variant also asks the user for a sample file.
 */
void mxpriv_report_missing_feature(void *avc, const char *msg, ...) MX_PRINTF_FMT(2, 3);
void mxpriv_request_sample(void *avc, const char *msg, ...) MX_PRINTF_FMT(2, 3);

/*
 * Whether mx_log(ctx, level, ...) would reach a callback, so that a message
 * logged very often costs no argument setup when it would be dropped.
 */
int qx_log_wanted(void *ctx, int level);

/*
 * Test hook: forgets the default callback's decisions and history (terminal
 * and colour decisions, print-prefix state, repeat count, previous line), so
 * that a test can change the environment or redirect stderr and start over.
 */
void qx_log_reset_state(void);

#endif /* MXUTIL_LOG_INTERNAL_H */
