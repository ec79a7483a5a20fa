/*
 * Seeds from the system's entropy source.
 */
#ifndef MXUTIL_RANDOM_SEED_H
#define MXUTIL_RANDOM_SEED_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

/*
 * A 32-bit value from the operating system's random source; when that
 * cannot be read, a value mixed from clocks and addresses (unpredictable
 * enough for nonces and sequence numbers, not for keys). Thread-safe.
 */
MX_API uint32_t mx_get_random_seed(void);

MX_END_DECLS

#endif /* MXUTIL_RANDOM_SEED_H */
