/*
 * Test hooks of the buffer layer; not exported from libmxmedia.so.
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

#endif /* MXUTIL_BUFFER_INTERNAL_H */
