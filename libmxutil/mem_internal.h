/*
 * Test hooks of the allocator; not exported from libmxmedia.so.
 */
#ifndef MXUTIL_MEM_INTERNAL_H
#define MXUTIL_MEM_INTERNAL_H

#include <stdint.h>

/*
 * Allocation-failure schedule for tests: after qx_mem_fail_after(n), the
 * n-th following allocation (0-based: n = 0 is the next one) fails, and
 * every one after it succeeds again. A negative n turns the schedule off.
 * qx_mem_alloc_count() counts allocations since the last call to
 * qx_mem_fail_after(); it lets a test find how many allocations a path makes.
 */
void qx_mem_fail_after(int64_t n);
int64_t qx_mem_alloc_count(void);

#endif /* MXUTIL_MEM_INTERNAL_H */
