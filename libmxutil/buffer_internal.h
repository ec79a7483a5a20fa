/*
 * Test hooks and per-thread caches of the buffer layer; not exported from
 * libmxmedia.so.
 */
#ifndef MXUTIL_BUFFER_INTERNAL_H
#define MXUTIL_BUFFER_INTERNAL_H

/*
 * Dropped handle objects are kept in a small cache of the dropping thread and
 * reused by that thread's next handle, so such a handle reaches neither the
 * allocator nor its failure schedule. Allocation-failure tests switch the
 * cache off on their thread so that every handle is a real allocation again.
 *
 * qx_buffer_handle_cache_enable(0) empties the calling thread's cache and
 * stops it caching; 1 resumes. Returns the previous setting (1 or 0).
 * qx_buffer_handle_cache_count() is the number of handles idle in it.
 */
int qx_buffer_handle_cache_enable(int enable);
int qx_buffer_handle_cache_count(void);

/*
 * Small blocks for data made and dropped with every packet (side data and
 * its table) share that per-thread cache and its switch.
 * qx_small_block_alloc() returns QX_SMALL_BLOCK_SIZE bytes, not cleared, or
 * NULL; the block is an ordinary allocation that mx_free() may release.
 * qx_small_block_free() takes any block from the mx_ allocators (or NULL)
 * and keeps it for the thread's next small block when it is large enough.
 * qx_small_block_put() does the same for a block known to hold at least
 * QX_SMALL_BLOCK_SIZE bytes, without asking the allocator.
 * qx_small_block_take() is qx_small_block_alloc() from the cache alone: NULL
 * when it is empty.
 */
#define QX_SMALL_BLOCK_SIZE 128
void *qx_small_block_take(void);
void *qx_small_block_alloc(void);
void qx_small_block_free(void *p);
void qx_small_block_put(void *p);

#endif /* MXUTIL_BUFFER_INTERNAL_H */
