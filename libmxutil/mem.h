/*
 * Memory allocation. Every block is 16-byte aligned and freed with mx_free()
 * or mx_freep(). A process-wide limit refuses any request larger than the
 * limit minus 32 bytes; failure is reported only by a NULL result (or
 * -ENOMEM from the "p" variants), never logged.
 */
#ifndef MXUTIL_MEM_H
#define MXUTIL_MEM_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

/* Sets the maximum allocation size (initially INT_MAX). */
MX_API void mx_max_alloc(size_t max);

MX_API void *mx_malloc(size_t size);
MX_API void *mx_mallocz(size_t size);
MX_API void *mx_malloc_array(size_t nmemb, size_t size);
MX_API void *mx_mallocz_array(size_t nmemb, size_t size);
MX_API void *mx_calloc(size_t nmemb, size_t size);

/* On failure the old block stays valid. */
MX_API void *mx_realloc(void *ptr, size_t size);
/* On overflow or failure frees ptr and returns NULL. */
MX_API void *mx_realloc_f(void *ptr, size_t nelem, size_t elsize);
/* ptr points to the pointer to grow; -ENOMEM (and the block freed) on failure. */
MX_API int mx_reallocp(void *ptr, size_t size);
MX_API void *mx_realloc_array(void *ptr, size_t nmemb, size_t size);
MX_API int mx_reallocp_array(void *ptr, size_t nmemb, size_t size);

MX_API void mx_free(void *ptr);
/* Takes the address of a pointer, clears it, then frees the block. */
MX_API void mx_freep(void *ptr);

MX_API char *mx_strdup(const char *s);
MX_API char *mx_strndup(const char *s, size_t len);
MX_API void *mx_memdup(const void *p, size_t size);

/* Appends elem to the pointer array *tab_ptr; on failure frees the array. */
MX_API void mx_dynarray_add(void *tab_ptr, int *nb_ptr, void *elem);
/* Same, but on failure leaves the array alone and returns -ENOMEM. */
MX_API int mx_dynarray_add_nofree(void *tab_ptr, int *nb_ptr, void *elem);
/* Appends one element of elem_size bytes; returns it, or NULL (array freed). */
MX_API void *mx_dynarray2_add(void **tab_ptr, int *nb_ptr, size_t elem_size,
                              const uint8_t *elem_data);

/* Overlapping back-reference copy of cnt bytes from back bytes before dst. */
MX_API void mx_memcpy_backptr(uint8_t *dst, int back, int cnt);

/* Grows *size with headroom; contents kept (realloc) or lost (malloc). */
MX_API void *mx_fast_realloc(void *ptr, unsigned int *size, size_t min_size);
MX_API void mx_fast_malloc(void *ptr, unsigned int *size, size_t min_size);
MX_API void mx_fast_mallocz(void *ptr, unsigned int *size, size_t min_size);

MX_END_DECLS

#endif /* MXUTIL_MEM_H */
