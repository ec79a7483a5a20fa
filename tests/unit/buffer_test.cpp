/*
 * Exercises reference-counted buffers, buffer pools and the handle cache through their public
 * calls plus a few internal hooks. Most tests wrap an mx_malloc block in a buffer whose callbacks
 * count into a log on the test's stack, then check at which unref the block or pool is released.
 * Such a log has to outlive the last handle, because the callbacks write to it. The steady-state
 * and failure tests use the qx_ hooks instead, to count allocations, make them fail or switch the
 * handle cache.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "libmxutil/buffer.h"
#include "libmxutil/buffer_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mem_internal.h"
#include "support/test_support.h"

namespace {

// Records every call of a release function.
struct FreeLog {
    int calls = 0;
    void *opaque = nullptr;
    uint8_t *data = nullptr;

    // Takes over the block and frees it, so the logged data pointer is good for comparing
    // addresses but not for reading.
    static void release(void *opaque, uint8_t *data)
    {
        FreeLog *log = static_cast<FreeLog *>(opaque);
        log->calls++;
        log->opaque = opaque;
        log->data = data;
        mx_free(data);
    }
};

// Byte i holds seed + i modulo 256, so size 16 with seed 7 gives 7 to 22. The block belongs to the
// caller until a buffer takes it over.
uint8_t *pattern_block(int size, uint8_t seed)
{
    uint8_t *p = static_cast<uint8_t *>(mx_malloc(size));
    for (int i = 0; i < size; i++)
        p[i] = (uint8_t)(seed + i);
    return p;
}

// The seed is the value expected at p[0], not at the start of the original block: a view 4 bytes
// into a block made with seed 0 is checked with seed 4. A size of 0 matches.
bool has_pattern(const uint8_t *p, int size, uint8_t seed)
{
    for (int i = 0; i < size; i++)
        if (p[i] != (uint8_t)(seed + i))
            return false;
    return true;
}

TEST(Buffer, UnrefOfNullIsNoopAndUnrefClearsVariable)
{
    // Both forms of nothing are accepted: no variable at all, and a variable that holds null.
    mx_buffer_unref(nullptr);
    MXBufferRef *none = nullptr;
    mx_buffer_unref(&none);
    EXPECT_EQ(none, nullptr);

    MXBufferRef *ref = mx_buffer_alloc(16);
    ASSERT_NE(ref, nullptr);
    mx_buffer_unref(&ref);
    EXPECT_EQ(ref, nullptr);
}

TEST(Buffer, CountsHandlesAndReleasesOnceOnLastDrop)
{
    FreeLog log;
    uint8_t *mem = pattern_block(32, 1);
    MXBufferRef *a = mx_buffer_create(mem, 32, FreeLog::release, &log, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, mem);
    EXPECT_EQ(a->size, 32);
    EXPECT_EQ(mx_buffer_get_ref_count(a), 1);
    EXPECT_EQ(mx_buffer_get_opaque(a), &log);

    // Chaining b from a and c from b shows that the count belongs to the shared MXBuffer: asking
    // through a reports 3, although a was referenced directly once.
    MXBufferRef *b = mx_buffer_ref(a);
    MXBufferRef *c = mx_buffer_ref(b);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(b, a); // one heap object per handle
    EXPECT_EQ(b->buffer, a->buffer);
    EXPECT_EQ(c->data, mem);
    EXPECT_EQ(c->size, 32);
    EXPECT_EQ(mx_buffer_get_ref_count(a), 3);

    // The creating handle goes first and the newest next, leaving the middle one. No handle is
    // special: the count falls from 3 to 1 and the block stays alive.
    mx_buffer_unref(&a);
    mx_buffer_unref(&c);
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(mx_buffer_get_ref_count(b), 1);
    mx_buffer_unref(&b);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.opaque, &log);
    EXPECT_EQ(log.data, mem);
}

TEST(Buffer, NarrowedHandleIsCopiedByRef)
{
    MXBufferRef *a = mx_buffer_alloc(64);
    // Data and size are fields of the handle, so this narrows the view to bytes 8 to 17 without
    // touching the shared buffer. A new reference has to copy this view, not the full 64 bytes.
    a->data += 8;
    a->size = 10;
    MXBufferRef *b = mx_buffer_ref(a);
    EXPECT_EQ(b->data, a->data);
    EXPECT_EQ(b->size, 10);
    mx_buffer_unref(&a);
    mx_buffer_unref(&b);
}

TEST(Buffer, AllocZeroesOnlyWithAllocz)
{
    MXBufferRef *z = mx_buffer_allocz(100);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->size, 100);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(z->data[i], 0) << i;
    mx_buffer_unref(&z);

    // The capture has to exist before the failing calls below, or their message would be missed.
    mxtest::LogCapture log;
    EXPECT_EQ(mx_buffer_alloc(-1), nullptr);
    EXPECT_EQ(mx_buffer_allocz(-1), nullptr);
    EXPECT_EQ(mx_buffer_create(nullptr, -1, nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(log.contains("Invalid buffer size -1"));
    // Zero is a valid size, unlike negative ones, and yields a real handle that must be dropped as
    // usual.
    MXBufferRef *empty = mx_buffer_alloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0);
    mx_buffer_unref(&empty);
}

TEST(Buffer, Writability)
{
    struct Case {
        const char *what;
        bool readonly;
        // Handles beyond the first one, so 1 here means a count of 2.
        int extra_refs;
        int expect;
    } cases[] = {
        {"single handle", false, 0, 1},
        {"shared", false, 1, 0},
        {"read-only, single handle", true, 0, 0},
        {"read-only, shared", true, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MXBufferRef *a = mx_buffer_create(pattern_block(8, 0), 8, nullptr, nullptr,
                                          c.readonly ? MX_BUFFER_FLAG_READONLY : 0);
        std::vector<MXBufferRef *> extra;
        for (int i = 0; i < c.extra_refs; i++)
            extra.push_back(mx_buffer_ref(a));
        EXPECT_EQ(mx_buffer_is_writable(a), c.expect);
        // Iterates by reference to the pointer, because unref clears the variable it is given and
        // that should be the vector's own element.
        for (MXBufferRef *&r : extra)
            mx_buffer_unref(&r);
        // Dropping the other handles makes a plain buffer writable again.
        EXPECT_EQ(mx_buffer_is_writable(a), c.readonly ? 0 : 1);
        mx_buffer_unref(&a);
    }
    // Only bit 0 of the creator's flags means anything.
    MXBufferRef *other = mx_buffer_create(pattern_block(8, 0), 8, nullptr, nullptr, 2);
    EXPECT_EQ(mx_buffer_is_writable(other), 1);
    mx_buffer_unref(&other);
}

TEST(Buffer, MakeWritable)
{
    // Already writable: nothing moves.
    {
        MXBufferRef *a = mx_buffer_alloc(16);
        MXBuffer *before = a->buffer;
        uint8_t *data = a->data;
        EXPECT_EQ(mx_buffer_make_writable(&a), 0);
        EXPECT_EQ(a->buffer, before);
        EXPECT_EQ(a->data, data);
        mx_buffer_unref(&a);
    }
    // Shared: the caller's handle object gets a private copy, the other
    // holder keeps the original, whose count drops.
    {
        FreeLog log;
        uint8_t *mem = pattern_block(16, 7);
        MXBufferRef *a = mx_buffer_create(mem, 16, FreeLog::release, &log, 0);
        MXBufferRef *b = mx_buffer_ref(a);
        // Remembers the handle object's address. After the call b must still point to the same
        // object, with just its contents switched to the copy.
        MXBufferRef *handle = b;
        ASSERT_EQ(mx_buffer_make_writable(&b), 0);
        EXPECT_EQ(b, handle);
        EXPECT_NE(b->data, mem);
        EXPECT_TRUE(has_pattern(b->data, 16, 7));
        EXPECT_EQ(mx_buffer_is_writable(b), 1);
        EXPECT_EQ(mx_buffer_get_ref_count(a), 1);
        b->data[0] = 0xEE;
        EXPECT_EQ(mem[0], 7);
        // By now a is the last holder of mem. If make_writable had kept b's old reference, the
        // count would not reach zero and the release would not be logged.
        mx_buffer_unref(&a);
        EXPECT_EQ(log.calls, 1);
        mx_buffer_unref(&b);
    }
    // Read-only with one handle: copied, and the original released.
    {
        FreeLog log;
        uint8_t *mem = pattern_block(16, 3);
        MXBufferRef *a = mx_buffer_create(mem, 16, FreeLog::release, &log, MX_BUFFER_FLAG_READONLY);
        // The sole handle moves to the copy, so the original's count reaches zero and its release
        // runs inside this call. From here on mem is dangling, which is why the pattern is checked
        // through a->data.
        ASSERT_EQ(mx_buffer_make_writable(&a), 0);
        EXPECT_EQ(log.calls, 1);
        EXPECT_TRUE(has_pattern(a->data, 16, 3));
        EXPECT_EQ(mx_buffer_is_writable(a), 1);
        mx_buffer_unref(&a);
    }
    // A narrowed handle copies only what it exposes.
    {
        MXBufferRef *a = mx_buffer_create(pattern_block(32, 0), 32, nullptr, nullptr, 0);
        MXBufferRef *b = mx_buffer_ref(a);
        // The view now covers bytes 4 to 11 of a block numbered from 0, so the 8-byte copy has to
        // start with the value 4.
        b->data += 4;
        b->size = 8;
        ASSERT_EQ(mx_buffer_make_writable(&b), 0);
        EXPECT_EQ(b->size, 8);
        EXPECT_TRUE(has_pattern(b->data, 8, 4));
        mx_buffer_unref(&a);
        mx_buffer_unref(&b);
    }
}

TEST(Buffer, ReallocFromNothingCreatesGrowableBuffer)
{
    MXBufferRef *ref = nullptr;
    // A null handle variable is valid input: realloc creates both buffer and handle and stores the
    // handle here.
    ASSERT_EQ(mx_buffer_realloc(&ref, 8), 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->size, 8);
    memcpy(ref->data, "abcdefgh", 8);
    MXBuffer *buffer = ref->buffer;
    MXBufferRef *handle = ref;

    // Grows in place while it has one handle: same MXBuffer, same handle.
    int valid = 8; // leading bytes that must survive
    for (int size : {100, 5000, 3, 70000}) {
        ASSERT_EQ(mx_buffer_realloc(&ref, size), 0);
        EXPECT_EQ(ref, handle);
        EXPECT_EQ(ref->buffer, buffer);
        EXPECT_EQ(ref->size, size);
        // A shrink loses the tail for good. Here valid stays 8 at sizes 100 and 5000, drops to 3
        // at size 3 and remains 3 at 70000, since bytes 3 to 7 were given up on the way.
        valid = size < valid ? size : valid;
        EXPECT_EQ(memcmp(ref->data, "abcdefgh", valid), 0);
    }
    mx_buffer_unref(&ref);
}

TEST(Buffer, ReallocCopiesWhenItMayNotGrowInPlace)
{
    struct Case {
        const char *what;
        // Each kind sets up one condition that rules out growing in place. Plain stands for a
        // buffer that did not come from mx_buffer_realloc.
        enum { Plain, ReadOnly, SharedGrowable, NarrowedGrowable } kind;
    } cases[] = {
        {"from mx_buffer_alloc", Case::Plain},
        {"read-only", Case::ReadOnly},
        {"growable but shared", Case::SharedGrowable},
        {"growable but narrowed at the front", Case::NarrowedGrowable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MXBufferRef *ref = nullptr, *other = nullptr;
        switch (c.kind) {
        case Case::Plain:
            ref = mx_buffer_alloc(16);
            break;
        case Case::ReadOnly:
            ref = mx_buffer_create(static_cast<uint8_t *>(mx_malloc(16)), 16, nullptr, nullptr,
                                   MX_BUFFER_FLAG_READONLY);
            break;
        // Both kinds start from the same growable buffer; the sharing or narrowing is added below,
        // after the bytes are filled in.
        case Case::SharedGrowable:
        case Case::NarrowedGrowable:
            ASSERT_EQ(mx_buffer_realloc(&ref, 16), 0);
            break;
        }
        for (int i = 0; i < 16; i++)
            ref->data[i] = (uint8_t)i;
        if (c.kind == Case::SharedGrowable)
            other = mx_buffer_ref(ref);
        if (c.kind == Case::NarrowedGrowable) {
            // Skips two bytes and shortens the size by the same amount, so the view still ends at
            // byte 15. This makes first 2 and keep 14.
            ref->data += 2;
            ref->size = 14;
        }
        // The expected contents are recorded before the realloc, which replaces both data and size
        // in the handle.
        const uint8_t first = ref->data[0];
        const int keep = ref->size;
        MXBuffer *before = ref->buffer;
        MXBufferRef *handle = ref;

        ASSERT_EQ(mx_buffer_realloc(&ref, 40), 0);
        EXPECT_EQ(ref, handle);
        EXPECT_NE(ref->buffer, before);
        EXPECT_EQ(ref->size, 40);
        // For the narrowed case indexes 0 to 13 must hold 2 to 15; for the others, indexes 0 to 15
        // hold their own number. Bytes from keep up to 39 have no defined value and are not
        // checked.
        for (int i = 0; i < keep; i++)
            ASSERT_EQ(ref->data[i], (uint8_t)(first + i)) << i;
        EXPECT_EQ(mx_buffer_is_writable(ref), 1);
        // Moving ref to a copy gives up its share, so the other handle is left alone with the old
        // buffer, its size and contents unchanged.
        if (other) {
            EXPECT_EQ(mx_buffer_get_ref_count(other), 1);
            EXPECT_EQ(other->size, 16);
            EXPECT_EQ(other->data[15], 15);
        }
        // The copy is itself growable in place.
        MXBuffer *copy = ref->buffer;
        ASSERT_EQ(mx_buffer_realloc(&ref, 4000), 0);
        EXPECT_EQ(ref->buffer, copy);
        mx_buffer_unref(&ref);
        mx_buffer_unref(&other);
    }
}

TEST(Buffer, ReallocToSameSizeTouchesNothing)
{
    FreeLog log;
    // The buffer is read-only and also shared below, two conditions that force a copy when the
    // size changes. Asking for the current size must win over both.
    MXBufferRef *a = mx_buffer_create(pattern_block(16, 0), 16, FreeLog::release, &log,
                                      MX_BUFFER_FLAG_READONLY);
    MXBufferRef *b = mx_buffer_ref(a);
    MXBuffer *before = a->buffer;
    uint8_t *data = a->data;
    EXPECT_EQ(mx_buffer_realloc(&a, 16), 0);
    EXPECT_EQ(a->buffer, before);
    EXPECT_EQ(a->data, data);
    EXPECT_EQ(mx_buffer_get_ref_count(a), 2);
    mxtest::LogCapture capture;
    // A negative size is refused with an error code and leaves the handle on its old buffer.
    EXPECT_EQ(mx_buffer_realloc(&a, -1), MXERROR(EINVAL));
    EXPECT_EQ(a->buffer, before);
    mx_buffer_unref(&a);
    mx_buffer_unref(&b);
    // One release after dropping both handles shows that neither realloc call gained or lost a
    // reference.
    EXPECT_EQ(log.calls, 1);
}

// --- pools -----------------------------------------------------------------

struct PoolLog {
    int allocs = 0;
    int frees = 0;
    // Counts destruction of the pool itself, whereas frees counts the blocks; a buffer returned to
    // a living pool changes neither.
    int pool_frees = 0;
    // One-shot switch: alloc clears it when it returns null, so the request after that succeeds
    // again.
    bool fail_next = false;

    static void release(void *opaque, uint8_t *data)
    {
        static_cast<PoolLog *>(opaque)->frees++;
        mx_free(data);
    }
    // Gives each buffer the same log as its release opaque, so frees counts blocks really
    // released. A forced failure returns before allocs is raised.
    static MXBufferRef *alloc(void *opaque, int size)
    {
        PoolLog *log = static_cast<PoolLog *>(opaque);
        if (log->fail_next) {
            log->fail_next = false;
            return nullptr;
        }
        log->allocs++;
        return mx_buffer_create(static_cast<uint8_t *>(mx_malloc(size)), size, release, log, 0);
    }
    static void pool_free(void *opaque) { static_cast<PoolLog *>(opaque)->pool_frees++; }
};

TEST(BufferPool, RecyclesLastReturnedFirstWithoutClearing)
{
    PoolLog log;
    MXBufferPool *pool = mx_buffer_pool_init2(256, &log, PoolLog::alloc, PoolLog::pool_free);
    ASSERT_NE(pool, nullptr);

    MXBufferRef *a = mx_buffer_pool_get(pool);
    MXBufferRef *b = mx_buffer_pool_get(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->size, 256);
    EXPECT_EQ(log.allocs, 2);
    uint8_t *mem_a = a->data, *mem_b = b->data;
    memset(a->data, 0xA1, 256);
    memset(b->data, 0xB2, 256);

    // Returned in the order a, b, so b lies on top: the next get yields mem_b and the one after it
    // mem_a.
    mx_buffer_unref(&a);
    mx_buffer_unref(&b);
    EXPECT_EQ(log.frees, 0); // idle buffers stay allocated

    MXBufferRef *c = mx_buffer_pool_get(pool);
    MXBufferRef *d = mx_buffer_pool_get(pool);
    EXPECT_EQ(log.allocs, 2);
    EXPECT_EQ(c->data, mem_b);
    EXPECT_EQ(d->data, mem_a);
    // Not cleared: each holds what its last user left.
    EXPECT_EQ(c->data[0], 0xB2);
    EXPECT_EQ(c->data[255], 0xB2);
    EXPECT_EQ(d->data[128], 0xA1);
    EXPECT_EQ(mx_buffer_is_writable(c), 1);

    // Shared pool buffers return only with their last handle.
    MXBufferRef *c2 = mx_buffer_ref(c);
    mx_buffer_unref(&c);
    // c2 still holds mem_b and d holds mem_a, so nothing is idle and the pool has to make a third
    // buffer.
    MXBufferRef *e = mx_buffer_pool_get(pool);
    EXPECT_NE(e->data, mem_b);
    EXPECT_EQ(log.allocs, 3);

    mx_buffer_unref(&c2);
    mx_buffer_unref(&d);
    mx_buffer_unref(&e);
    // All three buffers are back, so the pool and its blocks are released within this call.
    mx_buffer_pool_uninit(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(log.frees, 3);
    EXPECT_EQ(log.pool_frees, 1);
}

TEST(BufferPool, OutlivesItsOwnerUntilTheLastBufferReturns)
{
    PoolLog log;
    MXBufferPool *pool = mx_buffer_pool_init2(64, &log, PoolLog::alloc, PoolLog::pool_free);
    MXBufferRef *a = mx_buffer_pool_get(pool);
    MXBufferRef *b = mx_buffer_pool_get(pool);
    // Keeps b's block out of the pool after b is dropped, so two blocks are out when the owner
    // leaves.
    MXBufferRef *b2 = mx_buffer_ref(b);
    mx_buffer_unref(&b);

    mx_buffer_pool_uninit(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(log.pool_frees, 0);
    a->data[63] = 1; // still usable

    mx_buffer_unref(&a);
    EXPECT_EQ(log.pool_frees, 0);
    // The block of a went back to the orphaned pool rather than being freed; idle blocks are
    // released together with the pool.
    EXPECT_EQ(log.frees, 0);
    mx_buffer_unref(&b2); // the last one out destroys the pool
    EXPECT_EQ(log.pool_frees, 1);
    EXPECT_EQ(log.frees, 2);

    // The variable is already null from the first uninit, so a repeated call does nothing.
    mx_buffer_pool_uninit(&pool);
    mx_buffer_pool_uninit(nullptr);
}

TEST(BufferPool, FailedAllocationLeavesPoolUsable)
{
    PoolLog log;
    MXBufferPool *pool = mx_buffer_pool_init2(32, &log, PoolLog::alloc, PoolLog::pool_free);
    log.fail_next = true;
    // A failed get must not count as a buffer in use. Otherwise the uninit below would leave the
    // pool waiting for a return that cannot come, and pool_frees would stay 0.
    EXPECT_EQ(mx_buffer_pool_get(pool), nullptr);
    mx_buffer_pool_uninit(&pool); // nothing out: destroyed here
    EXPECT_EQ(log.pool_frees, 1);

    mxtest::LogCapture capture;
    EXPECT_EQ(mx_buffer_pool_init(-1, nullptr), nullptr);
    EXPECT_TRUE(capture.contains("Invalid buffer pool size -1"));
}

TEST(BufferPool, DefaultAllocator)
{
    MXBufferPool *pool = mx_buffer_pool_init(1000, nullptr);
    ASSERT_NE(pool, nullptr);
    MXBufferRef *a = mx_buffer_pool_get(pool);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 1000);
    uint8_t *mem = a->data;
    mx_buffer_unref(&a);
    a = mx_buffer_pool_get(pool);
    // No callbacks count anything here, so getting the same address again is what shows the
    // recycling.
    EXPECT_EQ(a->data, mem);
    mx_buffer_pool_uninit(&pool);
    mx_buffer_unref(&a);
}

// A pool whose buffers come from mx_buffer_realloc, so they are growable.
MXBufferRef *growable_alloc(void *, int size)
{
    // Has to start as null, since that is what makes realloc create a new growable buffer instead
    // of resizing one.
    MXBufferRef *ref = nullptr;
    return mx_buffer_realloc(&ref, size) < 0 ? nullptr : ref;
}

TEST(BufferPool, PooledBufferIsNeverGrownInPlace)
{
    MXBufferPool *pool = mx_buffer_pool_init2(64, nullptr, growable_alloc, nullptr);
    MXBufferRef *a = mx_buffer_pool_get(pool);
    ASSERT_NE(a, nullptr);
    uint8_t *mem = a->data;
    MXBuffer *pooled = a->buffer;
    memset(a->data, 5, 64);

    // The pool still owns mem: growing it in place would leave the pool
    // handing out released memory.
    ASSERT_EQ(mx_buffer_realloc(&a, 100000), 0);
    // This handle is the only one, is not narrowed and sits on a growable buffer, so belonging to
    // the pool is what forces the copy.
    EXPECT_NE(a->buffer, pooled);
    EXPECT_EQ(a->data[63], 5);

    // Moving a to its copy dropped the last reference to the pooled buffer, which put mem back in
    // the pool. This get must therefore return mem, still valid at its original 64 bytes.
    MXBufferRef *b = mx_buffer_pool_get(pool);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, mem);
    memset(b->data, 6, 64);
    ASSERT_EQ(mx_buffer_realloc(&b, 100000), 0); // a recycled one, too
    EXPECT_EQ(b->data[0], 6);
    mx_buffer_unref(&a);
    mx_buffer_unref(&b);
    mx_buffer_pool_uninit(&pool);
}

// --- steady state --------------------------------------------------------------

// Switches the calling thread's handle cache for the scope's lifetime.
class HandleCacheSetting {
public:
    // The enable call returns the previous setting, which the destructor puts back, so scopes can
    // nest and a test leaves the thread as it found it.
    explicit HandleCacheSetting(bool on) : was_(qx_buffer_handle_cache_enable(on)) {}
    ~HandleCacheSetting() { qx_buffer_handle_cache_enable(was_); }

private:
    int was_;
};

TEST(BufferSteadyState, RecyclingAndReferencingDoNotAllocate)
{
    MXBufferPool *pool = mx_buffer_pool_init(4096, nullptr);
    MXBufferRef *base = mx_buffer_alloc(256);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(base, nullptr);
    // The lambdas capture this by reference; it is filled in by the warm-up get below, before the
    // first step runs.
    uint8_t *pooled_mem = nullptr;

    struct Case {
        const char *what;
        std::function<void()> step;
    } cases[] = {
        {"pool get and return",
         [&] {
             MXBufferRef *r = mx_buffer_pool_get(pool);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->data, pooled_mem);
             EXPECT_EQ(r->size, 4096);
             EXPECT_EQ(mx_buffer_get_ref_count(r), 1);
             EXPECT_EQ(mx_buffer_is_writable(r), 1);
             mx_buffer_unref(&r);
         }},
        // The wrapper must start afresh even when its last holder shared it.
        {"pooled buffer shared, then returned by the second holder",
         [&] {
             MXBufferRef *r = mx_buffer_pool_get(pool);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(mx_buffer_get_ref_count(r), 1);
             MXBufferRef *s = mx_buffer_ref(r);
             EXPECT_EQ(mx_buffer_is_writable(r), 0);
             // The handle obtained from the pool goes first, so s is the one that returns the
             // buffer. The next round's count of 1 shows that no trace of the sharing remained.
             mx_buffer_unref(&r);
             EXPECT_EQ(mx_buffer_is_writable(s), 1);
             mx_buffer_unref(&s);
         }},
        {"ref and unref",
         [&] {
             MXBufferRef *r = mx_buffer_ref(base);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->data, base->data);
             mx_buffer_unref(&r);
             EXPECT_EQ(mx_buffer_get_ref_count(base), 1);
         }},
    };

    // Makes the pool's one block in advance. Each step returns it before ending, so the following
    // get finds it idle at the same address.
    MXBufferRef *warm = mx_buffer_pool_get(pool);
    pooled_mem = warm->data;
    mx_buffer_unref(&warm);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.step(); // fills the handle cache
        // Restarts the allocation count without arming a failure, so the warm-up step is left out
        // and the 100 rounds below must add nothing.
        qx_mem_fail_after(-1);
        for (int i = 0; i < 100; i++)
            c.step();
        EXPECT_EQ(qx_mem_alloc_count(), 0);
    }
    mx_buffer_unref(&base);
    mx_buffer_pool_uninit(&pool);
}

TEST(BufferSteadyState, CachedHandleNeedsNoAllocationAndCannotFail)
{
    MXBufferRef *base = mx_buffer_alloc(16);
    ASSERT_NE(base, nullptr);
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "handle cached" : "cache off");
        HandleCacheSetting setting(cached);
        // With the cache on, this pair leaves one idle handle behind for the reference below; with
        // it off, the handle is freed.
        MXBufferRef *idle = mx_buffer_ref(base);
        mx_buffer_unref(&idle);

        // Makes the very next allocation fail, so a reference can succeed now just by taking a
        // cached handle.
        qx_mem_fail_after(0);
        MXBufferRef *r = mx_buffer_ref(base);
        // Read before the next call, which starts the count again. A refused allocation is counted
        // too, hence the 1 expected with the cache off.
        const int64_t made = qx_mem_alloc_count();
        qx_mem_fail_after(-1);
        if (cached) {
            EXPECT_NE(r, nullptr);
            EXPECT_EQ(made, 0);
            EXPECT_EQ(mx_buffer_get_ref_count(base), 2);
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(made, 1);
            // The failed reference must not leave the count raised, or the buffer would outlive
            // its last handle.
            EXPECT_EQ(mx_buffer_get_ref_count(base), 1);
        }
        mx_buffer_unref(&r);
    }
    mx_buffer_unref(&base);
}

// Handles made on one thread and dropped on another are kept by the dropping
// thread, up to a bound, and released when it exits (ASan and valgrind
// report them otherwise).
TEST(BufferSteadyState, HandlesDroppedOnAWorkerStayWithIt)
{
    MXBufferRef *base = mx_buffer_alloc(16);
    ASSERT_NE(base, nullptr);
    // Far more than the 64 handles a thread may keep, so dropping them all runs into the bound.
    std::vector<MXBufferRef *> refs(200);
    for (MXBufferRef *&r : refs)
        r = mx_buffer_ref(base);
    // Taken after the 200 references, since making them can use up handles this thread had cached.
    const int here = qx_buffer_handle_cache_count();

    int kept = -1, kept_after_reuse = -1;
    std::thread worker([&] {
        // A new thread starts with an empty cache, so five drops leave five handles. The reference
        // that follows takes one out, giving 4, and its unref puts it back.
        for (int i = 0; i < 5; i++)
            mx_buffer_unref(&refs[i]);
        kept = qx_buffer_handle_cache_count();
        MXBufferRef *again = mx_buffer_ref(base);
        kept_after_reuse = qx_buffer_handle_cache_count();
        mx_buffer_unref(&again);
        // The first five entries are already null and are skipped by unref; the other 195 fill the
        // cache up to its bound.
        for (MXBufferRef *&r : refs)
            mx_buffer_unref(&r);
        EXPECT_LE(qx_buffer_handle_cache_count(), 64);
        EXPECT_GT(qx_buffer_handle_cache_count(), 5);
    });
    // The join orders the worker's writes to the plain ints before the reads below, and the
    // thread's exit is what empties its cache.
    worker.join();
    EXPECT_EQ(kept, 5);
    EXPECT_EQ(kept_after_reuse, 4);
    EXPECT_EQ(qx_buffer_handle_cache_count(), here);
    EXPECT_EQ(mx_buffer_get_ref_count(base), 1);
    mx_buffer_unref(&base);
}

#if defined(__SANITIZE_ADDRESS__)
// A cached handle is poisoned, so a stale pointer is still reported.
TEST(BufferSteadyStateDeathTest, StaleHandleIsReported)
{
    // This style runs the statement in a freshly executed process rather than a bare fork, which
    // matters because threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unref clears r, so a second pointer is kept to reach the dropped handle. The volatile target
    // keeps the compiler from removing the read that should trigger the report.
    EXPECT_DEATH(
        {
            MXBufferRef *r = mx_buffer_alloc(8);
            MXBufferRef *stale = r;
            mx_buffer_unref(&r);
            volatile int size = stale->size;
            (void)size;
        },
        "use-after-poison");
}
#endif

// --- allocation failures -----------------------------------------------------

// Each step either succeeds or leaves its input as it was; ASan reports any
// leak at exit. With the handle cache off every handle is a real allocation
// and so a failure point; with it on, the cached handles are exercised too.
TEST(BufferAllocFailure, EveryStepFailsCleanly)
{
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "handle cache on" : "handle cache off");
        HandleCacheSetting setting(cached);
        // Allocation can fail at any call in this body, so results are tested before use and the
        // closing unrefs accept whatever is still null. The early return is fine because nothing
        // else is held yet.
        int made = mxtest::for_each_alloc_failure([] {
            MXBufferRef *a = mx_buffer_allocz(64);
            if (!a)
                return;
            a->data[0] = 42;
            MXBufferRef *b = mx_buffer_ref(a);
            if (b) {
                MXBuffer *before = b->buffer;
                // On failure b must still share a's buffer; on success it has left, so a's count
                // is back to 1.
                if (mx_buffer_make_writable(&b) < 0) {
                    EXPECT_EQ(b->buffer, before);
                } else {
                    EXPECT_EQ(b->data[0], 42);
                    EXPECT_EQ(mx_buffer_get_ref_count(a), 1);
                }
            }
            MXBufferRef *c = nullptr;
            if (mx_buffer_realloc(&c, 10) == 0) {
                memset(c->data, 9, 10);
                // Sharing c makes the growth to 100 take the copying path. If this reference
                // fails, c has one handle and the same call tries to grow in place.
                MXBufferRef *c2 = mx_buffer_ref(c);
                if (mx_buffer_realloc(&c, 100) < 0) {
                    EXPECT_EQ(c->size, 10);
                } else {
                    EXPECT_EQ(c->data[9], 9);
                }
                mx_buffer_unref(&c2);
            } else {
                EXPECT_EQ(c, nullptr);
            }
            MXBufferPool *pool = mx_buffer_pool_init(128, nullptr);
            if (pool) {
                // Either get may return null. When p1 succeeded, its return below supplies p3
                // without a new block.
                MXBufferRef *p1 = mx_buffer_pool_get(pool);
                MXBufferRef *p2 = mx_buffer_pool_get(pool);
                mx_buffer_unref(&p1);
                MXBufferRef *p3 = mx_buffer_pool_get(pool); // recycled
                // The owner leaves while p2 and p3 may still be out, so the last of them to be
                // dropped also destroys the pool.
                mx_buffer_pool_uninit(&pool);
                mx_buffer_unref(&p2);
                mx_buffer_unref(&p3);
            }
            mx_buffer_unref(&a);
            mx_buffer_unref(&b);
            mx_buffer_unref(&c);
        });
        // Guards against a run that passes without really reaching the failure points of the steps
        // above.
        EXPECT_GT(made, 10);
    }
}

}  // namespace
