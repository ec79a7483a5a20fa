#include "libmxutil/buffer.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "libmxutil/buffer_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

#if defined(__SANITIZE_ADDRESS__)
#define MX_BUFFER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MX_BUFFER_ASAN 1
#endif
#endif
#ifdef MX_BUFFER_ASAN
#include <sanitizer/asan_interface.h>
#endif

struct MXBuffer {
    uint8_t *data;
    int size;
    std::atomic<unsigned> refcount;
    void (*free)(void *opaque, uint8_t *data);
    void *opaque;
    int flags;
};

namespace {

constexpr int kFlagReadonly = 1 << 0;
// data came from mx_realloc and may be grown in place.
constexpr int kFlagReallocatable = 1 << 1;
// The MXBuffer lives inside a pool entry and is reused; never freed on its own.
constexpr int kFlagPoolWrapper = 1 << 2;

// Handle objects dropped on a thread wait here for that thread's next handle,
// so that passing media by reference does not reach the allocator in the
// steady state. Per thread, so neither side needs a lock or an atomic.
constexpr int kHandleCacheSize = 64;

// Small blocks (packet side data and its table, made and dropped for every
// packet) are kept the same way.
constexpr int kSmallBlockCacheSize = 32;

struct HandleCache {
    MXBufferRef *idle[kHandleCacheSize];
    int count;
    void *small[kSmallBlockCacheSize];
    int small_count;
    // How many entries the fast paths may keep: the full sizes once the
    // thread-exit release is registered, 0 before, while disabled and after
    // the release, so that keeping one more takes a single comparison.
    int idle_limit;
    int small_limit;
    bool disabled; // test hook
    bool armed;    // the thread-exit release is registered
    bool retired;  // past the thread-exit release: nothing more is kept
};

// Trivially destructible and constant-initialised, so every access is a
// plain TLS access and it stays usable during thread and process exit.
constinit thread_local HandleCache t_handles{};

void handle_poison(MXBufferRef *h)
{
#ifdef MX_BUFFER_ASAN
    ASAN_POISON_MEMORY_REGION(h, sizeof(*h)); // a stale handle is reported
#else
    (void)h;
#endif
}

void handle_unpoison(MXBufferRef *h)
{
#ifdef MX_BUFFER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(h, sizeof(*h));
#else
    (void)h;
#endif
}

void handle_cache_drain(HandleCache &c)
{
    while (c.count) {
        MXBufferRef *h = c.idle[--c.count];
        handle_unpoison(h);
        mx_free(h);
    }
    while (c.small_count) {
        void *p = c.small[--c.small_count];
#ifdef MX_BUFFER_ASAN
        ASAN_UNPOISON_MEMORY_REGION(p, QX_SMALL_BLOCK_SIZE);
#endif
        mx_free(p);
    }
}

// Its destructor frees the thread's cached handles when the thread exits.
struct HandleCacheReaper {
    void arm() { t_handles.armed = true; }
    ~HandleCacheReaper()
    {
        handle_cache_drain(t_handles);
        t_handles.retired = true;
        t_handles.idle_limit = t_handles.small_limit = 0;
    }
};
thread_local HandleCacheReaper t_reaper;

// The caches' slow path: opens them on first use (registering the
// thread-exit release); false while they may keep nothing.
[[gnu::noinline]] bool cache_open(HandleCache &c)
{
    if (c.disabled || c.retired)
        return false;
    if (!c.armed)
        t_reaper.arm();
    c.idle_limit = kHandleCacheSize;
    c.small_limit = kSmallBlockCacheSize;
    return true;
}

MXBufferRef *handle_new()
{
    HandleCache &c = t_handles;
    if (c.count) {
        MXBufferRef *h = c.idle[--c.count];
        handle_unpoison(h);
        return h;
    }
    return static_cast<MXBufferRef *>(mx_malloc(sizeof(MXBufferRef)));
}

void handle_free(MXBufferRef **ph)
{
    MXBufferRef *h = *ph;
    *ph = nullptr;
    HandleCache &c = t_handles;
    if (c.count < c.idle_limit || (c.count < kHandleCacheSize && cache_open(c))) {
        c.idle[c.count++] = h;
        handle_poison(h);
        return;
    }
    mx_free(h);
}

// Drops one reference to b, which a handle held. The value before the
// decrement decides who frees; full ordering makes every earlier write
// through other handles visible to the releaser. The sole holder frees
// without the decrement: with no other reference left, nobody can change the
// count meanwhile.
inline void buffer_drop(MXBuffer *b)
{
    if (b->refcount.load(std::memory_order_acquire) != 1 &&
        b->refcount.fetch_sub(1, std::memory_order_seq_cst) != 1)
        return;
    // A pool wrapper may be handed out again by another thread as soon as
    // free() has returned it: nothing of it is touched after the call.
    if (b->flags & kFlagPoolWrapper) {
        b->free(b->opaque, b->data);
        return;
    }
    b->free(b->opaque, b->data);
    b->~MXBuffer();
    mx_free(b);
}

// Drops the handle in *dst. With a replacement, the caller's handle object
// survives and takes over the replacement's fields, so pointers to it that
// the caller keeps elsewhere stay valid.
void buffer_replace(MXBufferRef **dst, MXBufferRef **src)
{
    MXBuffer *b = (*dst)->buffer;

    if (src) {
        **dst = **src;
        handle_free(src);
    } else {
        handle_free(dst);
    }

    buffer_drop(b);
}

// Drops the handle in *ref and its reference; out of line, so that the unref
// of an empty handle (very common) costs no register saves.
[[gnu::noinline]] void buffer_release(MXBufferRef **ref)
{
    MXBuffer *b = (*ref)->buffer;
    handle_free(ref);
    buffer_drop(b);
}

}  // namespace

extern "C" {

MXBufferRef *mx_buffer_create(uint8_t *data, int size, void (*free_fn)(void *, uint8_t *),
                              void *opaque, int flags)
{
    if (size < 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Invalid buffer size %d\n", size);
        return nullptr;
    }
    void *mem = mx_malloc(sizeof(MXBuffer));
    if (!mem)
        return nullptr;
    MXBuffer *b = new (mem) MXBuffer;
    b->data = data;
    b->size = size;
    b->refcount.store(1, std::memory_order_relaxed);
    b->free = free_fn ? free_fn : mx_buffer_default_free;
    b->opaque = opaque;
    b->flags = flags & kFlagReadonly;

    MXBufferRef *ref = handle_new();
    if (!ref) {
        b->~MXBuffer();
        mx_free(b);
        return nullptr;
    }
    ref->buffer = b;
    ref->data = data;
    ref->size = size;
    return ref;
}

void mx_buffer_default_free(void *, uint8_t *data) { mx_free(data); }

MXBufferRef *mx_buffer_alloc(int size)
{
    if (size < 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Invalid buffer size %d\n", size);
        return nullptr;
    }
    uint8_t *data = static_cast<uint8_t *>(mx_malloc(size));
    if (!data)
        return nullptr;
    MXBufferRef *ref = mx_buffer_create(data, size, mx_buffer_default_free, nullptr, 0);
    if (!ref)
        mx_free(data);
    return ref;
}

MXBufferRef *mx_buffer_allocz(int size)
{
    MXBufferRef *ref = mx_buffer_alloc(size); // NULL for a negative size
    if (ref && size > 0)
        memset(ref->data, 0, size_t(size));
    return ref;
}

MXBufferRef *mx_buffer_ref(MXBufferRef *ref)
{
    MXBufferRef *ret = handle_new();
    if (!ret)
        return nullptr;
    *ret = *ref;
    ref->buffer->refcount.fetch_add(1, std::memory_order_seq_cst);
    return ret;
}

void mx_buffer_unref(MXBufferRef **ref)
{
    if (!ref || !*ref)
        return;
    buffer_release(ref);
}

int mx_buffer_is_writable(const MXBufferRef *ref)
{
    if (ref->buffer->flags & kFlagReadonly)
        return 0;
    return ref->buffer->refcount.load(std::memory_order_seq_cst) == 1;
}

void *mx_buffer_get_opaque(const MXBufferRef *ref) { return ref->buffer->opaque; }

int mx_buffer_get_ref_count(const MXBufferRef *ref)
{
    return (int)ref->buffer->refcount.load(std::memory_order_seq_cst);
}

int mx_buffer_make_writable(MXBufferRef **pref)
{
    MXBufferRef *buf = *pref;
    if (mx_buffer_is_writable(buf))
        return 0;

    MXBufferRef *copy = mx_buffer_alloc(buf->size);
    if (!copy)
        return MXERROR(ENOMEM);
    if (buf->size)
        memcpy(copy->data, buf->data, buf->size);
    buffer_replace(pref, &copy);
    return 0;
}

int mx_buffer_realloc(MXBufferRef **pref, int size)
{
    MXBufferRef *buf = *pref;

    if (size < 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Invalid buffer size %d\n", size);
        return MXERROR(EINVAL);
    }

    if (!buf) {
        uint8_t *data = static_cast<uint8_t *>(mx_realloc(nullptr, size));
        if (!data)
            return MXERROR(ENOMEM);
        buf = mx_buffer_create(data, size, mx_buffer_default_free, nullptr, 0);
        if (!buf) {
            mx_free(data);
            return MXERROR(ENOMEM);
        }
        buf->buffer->flags |= kFlagReallocatable;
        *pref = buf;
        return 0;
    }
    if (buf->size == size)
        return 0;

    MXBuffer *b = buf->buffer;
    if (!(b->flags & kFlagReallocatable) || !mx_buffer_is_writable(buf) || buf->data != b->data) {
        MXBufferRef *fresh = nullptr;
        int ret = mx_buffer_realloc(&fresh, size);
        if (ret < 0)
            return ret;
        int keep = std::min(size, buf->size);
        if (keep)
            memcpy(fresh->data, buf->data, keep);
        buffer_replace(pref, &fresh);
        return 0;
    }

    uint8_t *tmp = static_cast<uint8_t *>(mx_realloc(b->data, size));
    if (!tmp)
        return MXERROR(ENOMEM);
    buf->data = b->data = tmp;
    buf->size = b->size = size;
    return 0;
}

}  // extern "C"

int qx_buffer_handle_cache_enable(int enable)
{
    HandleCache &c = t_handles;
    const int was = !c.disabled;
    c.disabled = !enable;
    c.idle_limit = c.small_limit = 0; // the next release reopens the cache
    if (c.disabled)
        handle_cache_drain(c);
    return was;
}

int qx_buffer_handle_cache_count(void) { return t_handles.count; }

void *qx_small_block_take(void)
{
    HandleCache &c = t_handles;
    if (!c.small_count)
        return nullptr;
    void *p = c.small[--c.small_count];
#ifdef MX_BUFFER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, QX_SMALL_BLOCK_SIZE);
#endif
    return p;
}

void *qx_small_block_alloc(void)
{
    void *p = qx_small_block_take();
    return p ? p : mx_malloc(QX_SMALL_BLOCK_SIZE);
}

namespace {

void small_block_keep(HandleCache &c, void *p)
{
    c.small[c.small_count++] = p;
#ifdef MX_BUFFER_ASAN
    ASAN_POISON_MEMORY_REGION(p, QX_SMALL_BLOCK_SIZE);
#endif
}

bool small_block_room(HandleCache &c)
{
    return c.small_count < c.small_limit ||
           (c.small_count < kSmallBlockCacheSize && cache_open(c));
}

}  // namespace

void qx_small_block_free(void *p)
{
    if (!p)
        return;
    HandleCache &c = t_handles;
    // Any allocator block large enough will do for a later request.
    if (small_block_room(c) && malloc_usable_size(p) >= QX_SMALL_BLOCK_SIZE) {
        small_block_keep(c, p);
        return;
    }
    mx_free(p);
}

void qx_small_block_put(void *p)
{
    if (!p)
        return;
    HandleCache &c = t_handles;
    if (small_block_room(c)) {
        small_block_keep(c, p);
        return;
    }
    mx_free(p);
}

// ---------------------------------------------------------------------------
// Pools

namespace {

// One buffer of a pool, idle or handed out. It records the underlying
// buffer's own release function so that the memory can be freed when the
// pool is destroyed.
struct BufferPoolEntry {
    uint8_t *data;
    void *opaque;
    void (*free)(void *opaque, uint8_t *data);
    MXBufferPool *pool;
    BufferPoolEntry *next;
    // Wraps data each time the entry is handed out again, so that a
    // recycled buffer costs no allocation.
    MXBuffer wrapper;
};

}  // namespace

struct MXBufferPool {
    pthread_mutex_t mutex;
    BufferPoolEntry *pool; // idle buffers, last returned first
    // The idle buffer returned last (the others are in pool), closed once
    // the owner left: a pool used one buffer at a time takes and returns it
    // without the mutex, and the buffer keeps its pool reference while here.
    std::atomic<BufferPoolEntry *> hot;
    // 1 for the owner, one per buffer handed out, one for a buffer in hot.
    // Changed outside the mutex so that the destroying thread never holds the
    // mutex it destroys.
    std::atomic<unsigned> refcount;
    int size;
    void *opaque;
    MXBufferRef *(*alloc)(int size);
    MXBufferRef *(*alloc2)(void *opaque, int size);
    void (*pool_free)(void *opaque);
};

namespace {

// The hot slot of a pool whose owner left.
BufferPoolEntry *hot_closed() { return reinterpret_cast<BufferPoolEntry *>(uintptr_t(1)); }

void buffer_pool_free(MXBufferPool *pool)
{
    while (BufferPoolEntry *e = pool->pool) {
        pool->pool = e->next;
        e->free(e->opaque, e->data);
        e->~BufferPoolEntry();
        mx_free(e);
    }
    pthread_mutex_destroy(&pool->mutex);
    if (pool->pool_free)
        pool->pool_free(pool->opaque);
    pool->~MXBufferPool();
    mx_free(pool);
}

// Makes e, whose pool reference the caller holds, the newest idle buffer. It
// waits in the hot slot with that reference; the one it displaces goes to
// the front of the list, last in, first out, and drops its own reference.
// With the slot closed, e itself goes to the list.
void pool_put_idle(MXBufferPool *pool, BufferPoolEntry *e)
{
    BufferPoolEntry *old = pool->hot.load(std::memory_order_relaxed);
    while (old != hot_closed()) {
        if (pool->hot.compare_exchange_weak(old, e, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
            if (!old)
                return;
            e = old;
            break;
        }
    }
    pthread_mutex_lock(&pool->mutex);
    e->next = pool->pool;
    pool->pool = e;
    pthread_mutex_unlock(&pool->mutex);
    if (pool->refcount.fetch_sub(1, std::memory_order_seq_cst) == 1)
        buffer_pool_free(pool);
}

void pool_release_buffer(void *opaque, uint8_t *)
{
    BufferPoolEntry *e = static_cast<BufferPoolEntry *>(opaque);
    pool_put_idle(e->pool, e);
}

// Runs under the pool mutex when no idle buffer is left.
MXBufferRef *pool_alloc_buffer(MXBufferPool *pool)
{
    MXBufferRef *ret = pool->alloc2 ? pool->alloc2(pool->opaque, pool->size)
                                    : pool->alloc(pool->size);
    if (!ret)
        return nullptr;

    void *mem = mx_mallocz(sizeof(BufferPoolEntry));
    if (!mem) {
        mx_buffer_unref(&ret);
        return nullptr;
    }
    BufferPoolEntry *e = new (mem) BufferPoolEntry{};
    MXBuffer *b = ret->buffer;
    e->data = b->data;
    e->opaque = b->opaque;
    e->free = b->free;
    e->pool = pool;

    b->opaque = e;
    b->free = pool_release_buffer;
    // The entry keeps data for the pool's whole life: growing it in place
    // would leave the entry pointing at released memory.
    b->flags &= ~kFlagReallocatable;

    // What the entry's later handouts wrap; only the count changes between them.
    MXBuffer *w = &e->wrapper;
    w->data = e->data;
    w->size = pool->size;
    w->free = pool_release_buffer;
    w->opaque = e;
    w->flags = kFlagPoolWrapper;
    return ret;
}

// The entry is out of the idle set (taken under the mutex or from the hot
// slot), and its wrapper idle: its last handle is gone.
MXBufferRef *pool_reuse_buffer(BufferPoolEntry *e)
{
    MXBufferRef *ret = handle_new();
    if (!ret)
        return nullptr;
    MXBuffer *b = &e->wrapper;
    b->refcount.store(1, std::memory_order_relaxed);
    ret->buffer = b;
    ret->data = b->data;
    ret->size = b->size;
    return ret;
}

MXBufferPool *pool_create(int size, void *opaque, MXBufferRef *(*alloc)(int),
                          MXBufferRef *(*alloc2)(void *, int), void (*pool_free)(void *))
{
    if (size < 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Invalid buffer pool size %d\n", size);
        return nullptr;
    }
    void *mem = mx_mallocz(sizeof(MXBufferPool));
    if (!mem)
        return nullptr;
    MXBufferPool *pool = new (mem) MXBufferPool;
    if (pthread_mutex_init(&pool->mutex, nullptr)) {
        pool->~MXBufferPool();
        mx_free(pool);
        return nullptr;
    }
    pool->pool = nullptr;
    pool->hot.store(nullptr, std::memory_order_relaxed);
    pool->refcount.store(1, std::memory_order_relaxed);
    pool->size = size;
    pool->opaque = opaque;
    pool->alloc = alloc ? alloc : mx_buffer_alloc;
    pool->alloc2 = alloc2;
    pool->pool_free = pool_free;
    return pool;
}

}  // namespace

extern "C" {

MXBufferPool *mx_buffer_pool_init(int size, MXBufferRef *(*alloc)(int size))
{
    return pool_create(size, nullptr, alloc, nullptr, nullptr);
}

MXBufferPool *mx_buffer_pool_init2(int size, void *opaque,
                                   MXBufferRef *(*alloc)(void *opaque, int size),
                                   void (*pool_free)(void *opaque))
{
    return pool_create(size, opaque, nullptr, alloc, pool_free);
}

MXBufferRef *mx_buffer_pool_get(MXBufferPool *pool)
{
    MXBufferRef *ret;

    // The buffer in the hot slot brings its pool reference along.
    BufferPoolEntry *hot = pool->hot.load(std::memory_order_relaxed);
    while (hot && hot != hot_closed()) {
        if (pool->hot.compare_exchange_weak(hot, nullptr, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            ret = pool_reuse_buffer(hot);
            if (!ret)
                pool_put_idle(pool, hot); // for a later request
            return ret;
        }
    }

    pthread_mutex_lock(&pool->mutex);
    BufferPoolEntry *e = pool->pool;
    if (e) {
        ret = pool_reuse_buffer(e);
        if (ret) {
            pool->pool = e->next;
            e->next = nullptr;
        }
    } else {
        ret = pool_alloc_buffer(pool);
    }
    pthread_mutex_unlock(&pool->mutex);

    if (ret)
        pool->refcount.fetch_add(1, std::memory_order_seq_cst);
    return ret;
}

void mx_buffer_pool_uninit(MXBufferPool **ppool)
{
    if (!ppool || !*ppool)
        return;
    MXBufferPool *pool = *ppool;
    *ppool = nullptr;
    // Returned buffers go to the list from now on; one waiting in the hot
    // slot moves there and drops its reference along with the owner's.
    unsigned drop = 1;
    if (BufferPoolEntry *e = pool->hot.exchange(hot_closed(), std::memory_order_acq_rel)) {
        pthread_mutex_lock(&pool->mutex);
        e->next = pool->pool;
        pool->pool = e;
        pthread_mutex_unlock(&pool->mutex);
        drop = 2;
    }
    if (pool->refcount.fetch_sub(drop, std::memory_order_seq_cst) == drop)
        buffer_pool_free(pool);
}

}  // extern "C"
