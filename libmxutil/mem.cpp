/*
 * Wraps the system allocator with a size ceiling, 16-byte alignment and a failure schedule for
 * tests. Requests reach the system through mx_malloc or mx_realloc, and the other helpers build on
 * these two, so the limit and the schedule apply to them as well. Blocks are released with plain
 * free(). The resizing helpers differ in who owns the old block after a failure, which callers
 * must know before swapping one for another. The ceiling and the schedule are process-wide
 * atomics.
 */
#include "libmxutil/mem.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include <malloc.h>

#include "libmxutil/assert_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem_internal.h"

namespace {

constexpr size_t kAlign = 16;

std::atomic<size_t> g_max_alloc{INT_MAX};

// Test-only failure schedule: -1 disables it.
std::atomic<int64_t> g_fail_at{-1};
std::atomic<int64_t> g_alloc_count{0};

// Counts the call and fails it only when its zero-based number equals the schedule, so a single
// failure is injected and later calls go through again.
bool scheduled_failure()
{
    int64_t n = g_alloc_count.fetch_add(1, std::memory_order_relaxed);
    return n == g_fail_at.load(std::memory_order_relaxed);
}

// mx_max_alloc keeps the ceiling at 32 or more, so this subtraction cannot wrap.
size_t max_request() { return g_max_alloc.load(std::memory_order_relaxed) - 32; }

}  // namespace

void qx_mem_fail_after(int64_t n)
{
    g_alloc_count.store(0);
    g_fail_at.store(n < 0 ? -1 : n);
}

int64_t qx_mem_alloc_count(void) { return g_alloc_count.load(); }

extern "C" {

void mx_max_alloc(size_t max) { g_max_alloc.store(max < 32 ? 32 : max); }

void *mx_malloc(size_t size)
{
    if (size > max_request())
        return nullptr;
    if (scheduled_failure())
        return nullptr;
    // malloc(0) may return NULL, which callers would take for a failure.
    if (!size)
        size = 1;
    // malloc() already aligns enough on most targets and is much cheaper
    // than the aligned allocator for the small blocks packets ask for.
    if constexpr (alignof(std::max_align_t) >= kAlign)
        return malloc(size);
    void *ptr = nullptr;
    if (posix_memalign(&ptr, kAlign, size))
        return nullptr;
    return ptr;
}

void *mx_mallocz(size_t size)
{
    void *ptr = mx_malloc(size);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

// Dividing first avoids an overflowing product: with size 4, nmemb may be at most 536870910. A
// zero size returns NULL, while a zero nmemb asks for a one-byte block.
void *mx_malloc_array(size_t nmemb, size_t size)
{
    if (!size || nmemb >= INT_MAX / size)
        return nullptr;
    return mx_malloc(nmemb * size);
}

void *mx_mallocz_array(size_t nmemb, size_t size)
{
    if (!size || nmemb >= INT_MAX / size)
        return nullptr;
    return mx_mallocz(nmemb * size);
}

void *mx_calloc(size_t nmemb, size_t size) { return mx_mallocz_array(nmemb, size); }

void *mx_realloc(void *ptr, size_t size)
{
    if (size > max_request())
        return nullptr;
    if (scheduled_failure())
        return nullptr;
    if (!size)
        size = 1;
    if constexpr (alignof(std::max_align_t) >= kAlign) {
        return realloc(ptr, size);
    } else {
        // The system allocator aligns to less than 16 bytes (32-bit ARM):
        // realloc() could return a block that breaks the alignment promise,
        // so move the contents into a fresh aligned block instead.
        if (!ptr) {
            void *r = nullptr;
            return posix_memalign(&r, kAlign, size) ? nullptr : r;
        }
        size_t old = malloc_usable_size(ptr);
        // The block stays if it is large enough and wastes under 4096 bytes: 8192 usable bytes are
        // kept for a request of 5000 but replaced for 4000.
        if (size <= old && old - size < 4096)
            return ptr;
        void *r = nullptr;
        if (posix_memalign(&r, kAlign, size))
            return nullptr;
        memcpy(r, ptr, old < size ? old : size);
        free(ptr);
        return r;
    }
}

// Frees ptr on failure, unlike mx_realloc, so assigning the result over the same pointer does not
// leak the old block.
void *mx_realloc_f(void *ptr, size_t nelem, size_t elsize)
{
    uint64_t product = (uint64_t)nelem * elsize;
    bool overflow = (nelem >= 65536 || elsize >= 65536) && elsize && (product >> 32);
    if (overflow || product > SIZE_MAX) {
        mx_free(ptr);
        return nullptr;
    }
    void *r = mx_realloc(ptr, (size_t)product);
    if (!r)
        mx_free(ptr);
    return r;
}

// Takes the address of a pointer. Size 0 frees the block and counts as success; a failed resize
// also frees it and leaves the pointer NULL.
int mx_reallocp(void *ptr, size_t size)
{
    void **pp = static_cast<void **>(ptr);
    if (!size) {
        mx_freep(ptr);
        return 0;
    }
    void *r = mx_realloc(*pp, size);
    if (!r) {
        mx_freep(ptr);
        return MXERROR(ENOMEM);
    }
    *pp = r;
    return 0;
}

void *mx_realloc_array(void *ptr, size_t nmemb, size_t size)
{
    if (!size || nmemb >= INT_MAX / size)
        return nullptr;
    return mx_realloc(ptr, nmemb * size);
}

int mx_reallocp_array(void *ptr, size_t nmemb, size_t size)
{
    void **pp = static_cast<void **>(ptr);
    *pp = mx_realloc_f(*pp, nmemb, size);
    if (!*pp && nmemb && size)
        return MXERROR(ENOMEM);
    return 0;
}

void mx_free(void *ptr) { free(ptr); }

// The pointer is cleared before the block is released, so a repeated call ends in free(NULL),
// which does nothing.
void mx_freep(void *arg)
{
    void **pp = static_cast<void **>(arg);
    void *val = *pp;
    *pp = nullptr;
    mx_free(val);
}

char *mx_strdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *r = static_cast<char *>(mx_malloc(len));
    if (r)
        memcpy(r, s, len);
    return r;
}

char *mx_strndup(const char *s, size_t len)
{
    if (!s)
        return nullptr;
    // The search stops after len bytes, so s needs no terminator within them.
    const void *end = memchr(s, 0, len);
    if (end)
        len = static_cast<const char *>(end) - s;
    char *r = static_cast<char *>(mx_malloc(len + 1));
    if (!r)
        return nullptr;
    memcpy(r, s, len);
    r[len] = 0;
    return r;
}

void *mx_memdup(const void *p, size_t size)
{
    if (!p)
        return nullptr;
    void *r = mx_malloc(size);
    if (r)
        memcpy(r, p, size);
    return r;
}

}  // extern "C"

namespace {

// Grows a dynamic array when the count is 0 or a power of two. Returns the
// (possibly moved) array, or NULL when growth failed; the old array is then
// still valid.
void *grow_array(void *tab, int nb, size_t elem_size, bool &failed)
{
    // Capacity is not stored but implied by the count: with nb = 4 the array grows to 8 slots, and
    // nb = 5 to 7 reuse them. Failure is signalled through failed alone; the pointer returned is
    // then the old array.
    failed = false;
    if (nb & (nb - 1))
        return tab;
    int64_t cap = nb ? (int64_t)nb * 2 : 1;
    if (nb && (uint64_t)cap > INT_MAX / elem_size) {
        failed = true;
        return tab;
    }
    void *r = mx_realloc_array(tab, (size_t)cap, elem_size);
    if (!r)
        failed = true;
    return r ? r : tab;
}

}  // namespace

extern "C" {

int mx_dynarray_add_nofree(void *tab_ptr, int *nb_ptr, void *elem)
{
    void ***tp = static_cast<void ***>(tab_ptr);
    bool failed;
    void **tab = static_cast<void **>(grow_array(*tp, *nb_ptr, sizeof(void *), failed));
    if (failed)
        return MXERROR(ENOMEM);
    tab[(*nb_ptr)++] = elem;
    *tp = tab;
    return 0;
}

// On failure the array is freed and the count zeroed, but the objects its entries point to are not
// freed. mx_dynarray_add_nofree leaves both array and count intact instead.
void mx_dynarray_add(void *tab_ptr, int *nb_ptr, void *elem)
{
    if (mx_dynarray_add_nofree(tab_ptr, nb_ptr, elem) < 0) {
        mx_freep(tab_ptr);
        *nb_ptr = 0;
    }
}

// Stores elements by value and returns the new slot, whose address a later growth may invalidate.
// With NULL elem_data the caller must fill the slot.
void *mx_dynarray2_add(void **tab_ptr, int *nb_ptr, size_t elem_size, const uint8_t *elem_data)
{
    bool failed;
    uint8_t *tab = static_cast<uint8_t *>(grow_array(*tab_ptr, *nb_ptr, elem_size, failed));
    if (failed) {
        mx_freep(tab_ptr);
        *nb_ptr = 0;
        return nullptr;
    }
    *tab_ptr = tab;
    uint8_t *elem = tab + (size_t)*nb_ptr * elem_size;
    if (elem_data)
        memcpy(elem, elem_data, elem_size);
    (*nb_ptr)++;
    return elem;
}

void mx_memcpy_backptr(uint8_t *dst, int back, int cnt)
{
    if (back <= 0 || cnt <= 0)
        return;
    const uint8_t *src = dst - back;
    if (back >= cnt) {
        memcpy(dst, src, cnt);
        return;
    }
    if (back <= 4) {
        // Short patterns repeat byte by byte; the overlap is the point.
        for (int i = 0; i < cnt; i++)
            dst[i] = src[i];
        return;
    }
    // Copy in doubling chunks: after each step the repeated region is longer.
    int blocklen = back;
    // src stays put while dst advances, so blocklen equals dst - src and no copy overlaps. For
    // back = 5 and cnt = 18 the copies are 5, 10 and 3 bytes.
    while (cnt > blocklen) {
        memcpy(dst, src, blocklen);
        dst += blocklen;
        cnt -= blocklen;
        blocklen <<= 1;
    }
    memcpy(dst, src, cnt);
}

// On failure *size becomes 0 but the old block is not freed, so the caller must still hold ptr.
void *mx_fast_realloc(void *ptr, unsigned int *size, size_t min_size)
{
    if (min_size <= *size)
        return ptr;
    size_t max = max_request();
    if (min_size > max) {
        *size = 0;
        return nullptr;
    }
    // Spare room saves repeated growth: 1600 becomes 1600 + 100 + 32 = 1732.
    size_t grown = min_size + min_size / 16 + 32;
    if (grown < min_size || grown > UINT_MAX)
        grown = min_size;
    if (grown > max)
        grown = max;
    void *r = mx_realloc(ptr, grown);
    *size = r ? (unsigned)grown : 0;
    return r;
}

}  // extern "C"

namespace {

// Contents do not survive growth: the old block is freed before the new one is requested. The zero
// flag clears only a new block; a buffer that is already large enough keeps its old bytes.
void fast_malloc(void *ptr, unsigned int *size, size_t min_size, bool zero)
{
    void **pp = static_cast<void **>(ptr);
    if (min_size <= *size) {
        mx_assert0(*pp || !min_size);
        return;
    }
    size_t grown = min_size + min_size / 16 + 32;
    if (grown < min_size || grown > UINT_MAX)
        grown = min_size;
    mx_freep(pp);
    *pp = zero ? mx_mallocz(grown) : mx_malloc(grown);
    *size = *pp ? (unsigned)grown : 0;
}

}  // namespace

extern "C" {

void mx_fast_malloc(void *ptr, unsigned int *size, size_t min_size)
{
    fast_malloc(ptr, size, min_size, false);
}

void mx_fast_mallocz(void *ptr, unsigned int *size, size_t min_size)
{
    fast_malloc(ptr, size, min_size, true);
}

}  // extern "C"
