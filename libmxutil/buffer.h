/*
 * Reference-counted byte buffers and pools of equal-sized buffers.
 *
 * An MXBuffer is a shared block of memory that callers only ever see through
 * handles (MXBufferRef). Each handle is one heap object owned by the pointer
 * variable that holds it; functions that drop a handle take the address of
 * that variable, free the handle and set the variable to NULL. The block is
 * released by its free function when the last handle goes, on whatever
 * thread drops it.
 *
 * Threading: reference counts are atomic, so handles on one buffer may be
 * held and dropped by different threads at once. A single handle object is
 * not shared: each thread holds its own (mx_buffer_ref). Pools may be used
 * from any thread; a buffer may be returned to its pool from any thread.
 *
 *     MXBufferRef *a = mx_buffer_alloc(1024);
 *     MXBufferRef *b = mx_buffer_ref(a);     // same memory, count 2
 *     mx_buffer_make_writable(&b);           // b now owns a private copy
 *     mx_buffer_unref(&a);
 *     mx_buffer_unref(&b);
 */
#ifndef MXUTIL_BUFFER_H
#define MXUTIL_BUFFER_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

/* The shared block; its fields are private. */
typedef struct MXBuffer MXBuffer;

/* One handle on a buffer. data and size may be narrowed by the holder. */
typedef struct MXBufferRef {
    MXBuffer *buffer;
    uint8_t *data; /* what this handle exposes, inside the buffer's memory */
    int size;      /* bytes visible through this handle */
} MXBufferRef;

/* Creator flag: the buffer is never writable (mx_buffer_make_writable copies it). */
#define MX_BUFFER_FLAG_READONLY (1 << 0)

/*
 * A new buffer of size bytes (contents uninitialised / zeroed), released with
 * mx_free. NULL on allocation failure or a negative size.
 */
MX_API MXBufferRef *mx_buffer_alloc(int size);
MX_API MXBufferRef *mx_buffer_allocz(int size);

/*
 * Wraps caller memory. free_fn(opaque, data) runs once when the last handle is
 * dropped; NULL means mx_buffer_default_free. flags may hold
 * MX_BUFFER_FLAG_READONLY. NULL on failure, and then nothing is freed.
 */
MX_API MXBufferRef *mx_buffer_create(uint8_t *data, int size,
                                     void (*free_fn)(void *opaque, uint8_t *data), void *opaque,
                                     int flags);

/* mx_free(data). */
MX_API void mx_buffer_default_free(void *opaque, uint8_t *data);

/* A new handle with the same data and size; NULL on allocation failure. */
MX_API MXBufferRef *mx_buffer_ref(MXBufferRef *ref);

/*
 * Frees the handle *ref, sets *ref to NULL and drops one count; the last
 * count releases the memory. No-op when ref or *ref is NULL.
 */
MX_API void mx_buffer_unref(MXBufferRef **ref);

/* 1 when the buffer is not read-only and this is its only handle, else 0. */
MX_API int mx_buffer_is_writable(const MXBufferRef *ref);

/* The opaque pointer given at creation. */
MX_API void *mx_buffer_get_opaque(const MXBufferRef *ref);

/* Number of live handles on the buffer. */
MX_API int mx_buffer_get_ref_count(const MXBufferRef *ref);

/*
 * Makes *pref the only handle on a writable buffer, copying the size bytes it
 * exposes when needed. The handle object itself stays the same. 0, or
 * -ENOMEM with *pref unchanged.
 */
MX_API int mx_buffer_make_writable(MXBufferRef **pref);

/*
 * Resizes the buffer behind *pref to size bytes, keeping the first
 * min(old, new) bytes. A NULL *pref creates a new buffer. Grows in place
 * when the buffer was made by this function, is writable and the handle is
 * not narrowed at the front; otherwise copies into a new buffer (the old one
 * loses a count). 0, or -ENOMEM with *pref unchanged.
 */
MX_API int mx_buffer_realloc(MXBufferRef **pref, int size);

/* A pool of buffers of one size; private. */
typedef struct MXBufferPool MXBufferPool;

/*
 * A pool handing out buffers of size bytes made by alloc(size) (NULL means
 * mx_buffer_alloc). NULL on allocation failure or a negative size.
 */
MX_API MXBufferPool *mx_buffer_pool_init(int size, MXBufferRef *(*alloc)(int size));

/*
 * Same with alloc(opaque, size); pool_free(opaque), when not NULL, runs once
 * when the pool is finally destroyed.
 */
MX_API MXBufferPool *mx_buffer_pool_init2(int size, void *opaque,
                                          MXBufferRef *(*alloc)(void *opaque, int size),
                                          void (*pool_free)(void *opaque));

/*
 * A handle on a buffer of the pool's size, recycled (last returned, first
 * reused) or freshly allocated; NULL on failure. Recycled memory is not
 * cleared: it holds what its last user left. Thread-safe.
 */
MX_API MXBufferRef *mx_buffer_pool_get(MXBufferPool *pool);

/*
 * Sets *pool to NULL and gives up the owner's share. The pool lives on until
 * every buffer it handed out has come back; the last one destroys it.
 * NULL-safe.
 */
MX_API void mx_buffer_pool_uninit(MXBufferPool **pool);

MX_END_DECLS

#endif /* MXUTIL_BUFFER_H */
