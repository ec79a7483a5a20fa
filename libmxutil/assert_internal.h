/*
 * Internal consistency checks. They guard only against callers that break a
 * documented precondition; validated input never reaches them.
 */
#ifndef MXUTIL_ASSERT_INTERNAL_H
#define MXUTIL_ASSERT_INTERNAL_H

#include <stdlib.h>

#include "libmxutil/log.h"

/* Logs "Assertion %s failed at %s:%d" at panic level and aborts. */
#define mx_assert0(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            mx_log(NULL, MX_LOG_PANIC, "Assertion %s failed at %s:%d\n", #cond,     \
                   __FILE__, __LINE__);                                             \
            abort();                                                                \
        }                                                                           \
    } while (0)

/* Checks that only debug builds pay for. */
#ifdef NDEBUG
#define mx_assert1(cond) ((void)0)
#else
#define mx_assert1(cond) mx_assert0(cond)
#endif

/*
 * Argument check at public entry points: loud in debug builds (log and
 * abort), a negative code in release builds.
 */
#ifdef NDEBUG
#define MX_VALIDATE(cond, ret)                                                      \
    do {                                                                            \
        if (!(cond)) {                                                              \
            mx_log(NULL, MX_LOG_ERROR, "Invalid argument: %s in %s\n", #cond,       \
                   __func__);                                                       \
            return ret;                                                             \
        }                                                                           \
    } while (0)
#else
#define MX_VALIDATE(cond, ret) mx_assert0(cond)
#endif

#endif /* MXUTIL_ASSERT_INTERNAL_H */
