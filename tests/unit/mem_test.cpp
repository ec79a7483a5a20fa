/*
 * Checks the mx_ memory functions by what callers can see: returned pointers, contents, reported
 * sizes and error codes. Two settings outlive a single call and are shared by the tests: the byte
 * limit set with mx_max_alloc and the failure schedule set with qx_mem_fail_after. A schedule of n
 * lets n allocations pass, fails the next one and then lets later ones pass again, and setting it
 * restarts the count read by qx_mem_alloc_count. A test that lowers the limit or arms a failure
 * has to undo it before an allocation that must succeed, and the fixture resets both at the end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mem_internal.h"

namespace {

// Tests the low four address bits: 0x1010 passes, while 0x1008 leaves 8 and fails.
bool aligned16(const void *p) { return ((uintptr_t)p & 15) == 0; }

// Every test leaves the limit and the failure schedule as it found them.
class Mem : public ::testing::Test {
protected:
    // GoogleTest runs this even when an ASSERT_ macro ends the test early, so a limit of 1000 or
    // an armed failure cannot reach the next test.
    void TearDown() override
    {
        mx_max_alloc(INT_MAX);
        qx_mem_fail_after(-1);
    }
};

TEST_F(Mem, EveryBlockIsAligned)
{
    std::vector<void *> blocks;
    for (size_t size : {0, 1, 3, 8, 15, 16, 17, 100, 1000, 4095, 70000}) {
        void *a = mx_malloc(size);
        void *b = mx_mallocz(size);
        // size + 1 keeps the element count above zero when size is 0, and elements of 3 bytes ask
        // for totals that are mostly not multiples of 16.
        void *c = mx_malloc_array(size + 1, 3);
        ASSERT_TRUE(a && b && c);
        EXPECT_TRUE(aligned16(a) && aligned16(b) && aligned16(c)) << size;
        // The blocks stay allocated until the end of the test, so the allocator has to find new
        // addresses and cannot hand out one aligned block again and again.
        blocks.insert(blocks.end(), {a, b, c});
    }
    // Growing and shrinking keep the alignment and the contents.
    void *p = mx_malloc(24);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, 24);
    for (size_t size : {40, 1000, 100000, 30, 5000, 17}) {
        void *q = mx_realloc(p, size);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(aligned16(q)) << size;
        const uint8_t *b = static_cast<const uint8_t *>(q);
        // The smallest size in the list is 17, so the first 17 of the 24 filled bytes must survive
        // all six steps. Bytes past the 24th were not written and have no known value.
        for (size_t i = 0; i < std::min<size_t>(size, 17); i++)
            ASSERT_EQ(b[i], 0x5A);
        // After a successful reallocation only q may be used or freed.
        p = q;
    }
    mx_free(p);
    void *r = mx_realloc(nullptr, 33);
    EXPECT_TRUE(r && aligned16(r));
    mx_free(r);
    for (void *b : blocks)
        mx_free(b);
}

TEST_F(Mem, SizeLimit)
{
    void *z = mx_malloc(0);
    ASSERT_NE(z, nullptr);
    static_cast<char *>(z)[0] = 1;  // one usable byte
    mx_free(z);
    // The limit includes 32 reserved bytes, so the largest request that passes is limit - 32. With
    // INT_MAX as limit, INT_MAX - 31 is one byte too many.
    EXPECT_EQ(mx_malloc((size_t)INT_MAX - 31), nullptr);
    EXPECT_EQ(mx_mallocz((size_t)INT_MAX - 31), nullptr);
    EXPECT_EQ(mx_realloc(nullptr, (size_t)INT_MAX - 31), nullptr);

    mx_max_alloc(1000);
    // 1000 - 32 = 968, so 968 is the last accepted size and 969 the first refused one.
    void *ok = mx_malloc(968);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(mx_malloc(969), nullptr);
    EXPECT_EQ(mx_mallocz(969), nullptr);
    // A refused reallocation leaves the old block valid.
    EXPECT_EQ(mx_realloc(ok, 969), nullptr);
    // Writing the whole block after the refusal shows, under a memory checker, that it was neither
    // freed nor shrunk.
    memset(ok, 1, 968);
    void *same = mx_realloc(ok, 968);
    ASSERT_NE(same, nullptr);
    mx_free(same);
}

TEST_F(Mem, ZeroedAllocations)
{
    for (size_t size : {1, 31, 4096}) {
        uint8_t *p = static_cast<uint8_t *>(mx_mallocz(size));
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(p[i], 0);
        mx_free(p);
    }
    uint32_t *c = static_cast<uint32_t *>(mx_calloc(100, 4));
    uint32_t *m = static_cast<uint32_t *>(mx_mallocz_array(100, 4));
    ASSERT_TRUE(c && m);
    // The OR of both words is zero only if both are, so one comparison covers the two arrays.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(c[i] | m[i], 0u);
    mx_free(c);
    mx_free(m);
}

TEST_F(Mem, ArrayLimits)
{
    // All four array functions must give the same verdict. INT_MAX / 4 - 1 elements of 4 bytes
    // make 2147483640 bytes, more than the 2147483615 left under a limit of INT_MAX. SIZE_MAX / 2
    // times 4 does not fit in size_t, so the overflow has to be found before multiplying.
    struct Case {
        size_t nmemb, size;
        bool ok;
    } cases[] = {
        {10, 4, true},
        {5, 0, false},  // size 0 is refused
        {0, 8, true},
        {INT_MAX / 4, 4, false},
        {INT_MAX / 4 - 1, 4, false},  // allowed by the array rule, but above the size limit
        {(size_t)INT_MAX, 1, false},
        {SIZE_MAX / 2, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nmemb) + " x " + std::to_string(c.size));
        void *a = mx_malloc_array(c.nmemb, c.size);
        void *z = mx_mallocz_array(c.nmemb, c.size);
        void *k = mx_calloc(c.nmemb, c.size);
        void *r = mx_realloc_array(nullptr, c.nmemb, c.size);
        EXPECT_EQ(a != nullptr, c.ok);
        EXPECT_EQ(z != nullptr, c.ok);
        EXPECT_EQ(k != nullptr, c.ok);
        EXPECT_EQ(r != nullptr, c.ok);
        // Refused cases leave null pointers here, which mx_free accepts.
        mx_free(a);
        mx_free(z);
        mx_free(k);
        mx_free(r);
    }
}

TEST_F(Mem, ReallocVariants)
{
    // mx_realloc_f frees the block on overflow (ASan would report a leak).
    void *p = mx_malloc(16);
    // The product is 2^32, which wraps to 0 in a 32-bit size_t and exceeds the limit in a 64-bit
    // one. p must not be freed afterwards, because the call has already released it.
    EXPECT_EQ(mx_realloc_f(p, 65536, 65536), nullptr);
    p = mx_malloc(16);
    EXPECT_EQ(mx_realloc_f(p, 3, 1u << 31), nullptr);
    // and on a refused size.
    mx_max_alloc(1000);
    p = mx_malloc(16);
    // 100 x 10 = 1000 bytes is above the 968 that this limit allows. The same request succeeds
    // below once the limit is back at INT_MAX.
    EXPECT_EQ(mx_realloc_f(p, 100, 10), nullptr);
    mx_max_alloc(INT_MAX);
    p = mx_realloc_f(nullptr, 100, 10);
    ASSERT_NE(p, nullptr);
    memset(p, 7, 1000);
    mx_free(p);

    // mx_reallocp: grow, shrink to nothing, fail.
    char *s = static_cast<char *>(mx_malloc(4));
    // Four bytes include the terminating zero, which the string comparison after growing depends
    // on.
    memcpy(s, "abc", 4);
    EXPECT_EQ(mx_reallocp(&s, 5000), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    // Size 0 counts as success: the block is freed, the pointer becomes null and the result is 0.
    EXPECT_EQ(mx_reallocp(&s, 0), 0);
    EXPECT_EQ(s, nullptr);
    s = static_cast<char *>(mx_malloc(4));
    // Unlike mx_realloc, a failure here also gives up the old block and clears the pointer, so
    // nothing is left for the caller to free.
    EXPECT_EQ(mx_reallocp(&s, (size_t)INT_MAX), MXERROR(ENOMEM));
    EXPECT_EQ(s, nullptr);

    // mx_reallocp_array
    int *a = nullptr;
    EXPECT_EQ(mx_reallocp_array(&a, 10, sizeof(int)), 0);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 10; i++)
        a[i] = i;
    EXPECT_EQ(mx_reallocp_array(&a, 20, sizeof(int)), 0);
    EXPECT_EQ(a[9], 9);
    EXPECT_EQ(mx_reallocp_array(&a, 65536, 65536), MXERROR(ENOMEM));
    EXPECT_EQ(a, nullptr);
}

TEST_F(Mem, FreeAndCopies)
{
    mx_free(nullptr);
    void *null_ptr = nullptr;
    // mx_freep takes the address of the pointer so that it can clear it, and a pointer that is
    // already null is allowed.
    mx_freep(&null_ptr);
    char *p = static_cast<char *>(mx_malloc(8));
    mx_freep(&p);
    EXPECT_EQ(p, nullptr);

    EXPECT_EQ(mx_strdup(nullptr), nullptr);
    EXPECT_EQ(mx_strndup(nullptr, 3), nullptr);
    EXPECT_EQ(mx_memdup(nullptr, 3), nullptr);

    struct Case {
        const char *src;
        size_t srclen, len;
        const char *want;
    } cases[] = {
        {"abcdef", 6, 3, "abc"},
        {"abcdef", 6, 6, "abcdef"},
        {"ab\0cd", 5, 5, "ab"},
        {"abc", 3, 0, ""},
    };
    for (const Case &c : cases) {
        // Exactly sized source: strndup must not read past len.
        std::vector<char> src(c.src, c.src + c.srclen);
        // The vector holds no terminator in most cases. For "abcdef" with len 6 the copy has to
        // stop after six bytes and add its own zero, while "ab\0cd" ends at the embedded zero.
        char *d = mx_strndup(src.data(), c.len);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.want);
        mx_free(d);
    }
    char *d = mx_strdup("copy me");
    EXPECT_STREQ(d, "copy me");
    mx_free(d);
    // The zeros inside the data would cut the copy short if it worked like a string copy.
    const uint8_t bytes[5] = {1, 0, 2, 0, 3};
    uint8_t *m = static_cast<uint8_t *>(mx_memdup(bytes, sizeof(bytes)));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(m, bytes, sizeof(bytes)), 0);
    mx_free(m);
}

TEST_F(Mem, DynarrayGrowthPoints)
{
    // Allocations happen at appends 1, 2, 3, 5 and 9 (count 0, 1, 2, 4, 8 before).
    void **tab = nullptr;
    int nb = 0;
    int values[9];
    std::vector<int> growing;
    for (int i = 0; i < 9; i++) {
        // Restarting the count before the append makes a nonzero count mean that this very append
        // allocated.
        qx_mem_fail_after(-1);
        mx_dynarray_add(&tab, &nb, &values[i]);
        if (qx_mem_alloc_count())
            growing.push_back(i + 1);
    }
    EXPECT_EQ(growing, (std::vector<int>{1, 2, 3, 5, 9}));
    ASSERT_EQ(nb, 9);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(tab[i], &values[i]);
    mx_freep(&tab);

    struct Elem {
        int a;
        char b[3];
    };
    Elem *elems = nullptr;
    nb = 0;
    growing.clear();
    for (int i = 0; i < 5; i++) {
        Elem e = {i * 10, {'x', 'y', (char)('0' + i)}};
        qx_mem_fail_after(-1);
        // The call may move the array and updates elems through the pointer, so the returned slot
        // is compared with elems + i only afterwards.
        Elem *slot = static_cast<Elem *>(mx_dynarray2_add(reinterpret_cast<void **>(&elems), &nb,
                                                          sizeof(Elem),
                                                          reinterpret_cast<uint8_t *>(&e)));
        if (qx_mem_alloc_count())
            growing.push_back(i + 1);
        ASSERT_EQ(slot, elems + i);
    }
    EXPECT_EQ(growing, (std::vector<int>{1, 2, 3, 5}));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(elems[i].a, i * 10);
        EXPECT_EQ(elems[i].b[2], '0' + i);
    }
    // No data: the slot is only reserved.
    Elem *blank = static_cast<Elem *>(
        mx_dynarray2_add(reinterpret_cast<void **>(&elems), &nb, sizeof(Elem), nullptr));
    // Five elements are not a growth point. The slot comes from the room for eight that append 5
    // made.
    EXPECT_EQ(blank, elems + 5);
    EXPECT_EQ(nb, 6);
    mx_freep(&elems);
}

TEST_F(Mem, DynarrayFailures)
{
    int x = 0;
    void **tab = nullptr;
    int nb = 0;
    mx_dynarray_add(&tab, &nb, &x);
    mx_dynarray_add(&tab, &nb, &x);
    ASSERT_EQ(nb, 2);
    // Append 3 reallocates; failing it frees the array.
    qx_mem_fail_after(0);
    mx_dynarray_add(&tab, &nb, &x);
    EXPECT_EQ(tab, nullptr);
    EXPECT_EQ(nb, 0);

    // The nofree variant keeps the array and the count.
    EXPECT_EQ(mx_dynarray_add_nofree(&tab, &nb, &x), 0);
    // The armed failure was used up by the append above, so these appends allocate normally.
    EXPECT_EQ(mx_dynarray_add_nofree(&tab, &nb, &x), 0);
    void **before = tab;
    qx_mem_fail_after(0);
    EXPECT_EQ(mx_dynarray_add_nofree(&tab, &nb, &x), MXERROR(ENOMEM));
    EXPECT_EQ(tab, before);
    EXPECT_EQ(nb, 2);
    qx_mem_fail_after(-1);
    EXPECT_EQ(mx_dynarray_add_nofree(&tab, &nb, &x), 0);
    EXPECT_EQ(nb, 3);
    mx_freep(&tab);

    // Here the very first allocation fails, so pointer and count must stay at their empty values.
    uint8_t *raw = nullptr;
    nb = 0;
    qx_mem_fail_after(0);
    EXPECT_EQ(mx_dynarray2_add(reinterpret_cast<void **>(&raw), &nb, 4, nullptr), nullptr);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(nb, 0);

    // Element sizes too large for the capacity rule.
    qx_mem_fail_after(-1);
    nb = 0;
    EXPECT_EQ(mx_dynarray2_add(reinterpret_cast<void **>(&raw), &nb, (size_t)INT_MAX, nullptr),
              nullptr);
    EXPECT_EQ(nb, 0);
}

TEST_F(Mem, BackPointerCopy)
{
    // start is the data already written, and the copy continues it from back bytes earlier. For
    // "abcd" with back 2 and cnt 5, the bytes c, d, c, d, c are appended, the last three read from
    // bytes just written.
    struct Case {
        const char *start;
        int back, cnt;
        const char *want;
    } cases[] = {
        {"abcd", 0, 5, "abcd"},
        {"abcd", 1, 5, "abcdddddd"},
        {"abcd", 2, 5, "abcdcdcdc"},
        {"abcd", 3, 7, "abcdbcdbcdb"},
        {"abcd", 4, 6, "abcdabcdab"},
        {"abcde", 5, 12, "abcdeabcdeabcdeab"},
        {"abcdefg", 7, 20, "abcdefgabcdefgabcdefgabcdef"},
        {"abcdef", 6, 3, "abcdefabc"},
        {"abcdef", 4, 4, "abcdefcdef"},
        {"abcd", 2, 0, "abcd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.start) + " back " + std::to_string(c.back));
        std::vector<uint8_t> buf(64, 0);
        size_t n = strlen(c.start);
        memcpy(buf.data(), c.start, n);
        mx_memcpy_backptr(buf.data() + n, c.back, c.cnt);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data())), c.want);
    }

    // Against the definition: each byte copies the one `back` positions earlier.
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 2000; iter++) {
        int back = 1 + rng() % 40, cnt = rng() % 300;
        // The 16 spare bytes stay zero in want, so a copy that writes past cnt fails the
        // comparison.
        std::vector<uint8_t> got(back + cnt + 16), want;
        for (int i = 0; i < back; i++)
            got[i] = (uint8_t)rng();
        want = got;
        // The loop must run forward: when cnt exceeds back, later bytes read ones that this loop
        // has just produced.
        for (int i = back; i < back + cnt; i++)
            want[i] = want[i - back];
        mx_memcpy_backptr(got.data() + back, back, cnt);
        ASSERT_EQ(got, want) << "back " << back << " cnt " << cnt;
    }
}

TEST_F(Mem, FastRealloc)
{
    unsigned size = 100;
    void *p = mx_malloc(100);
    EXPECT_EQ(mx_fast_realloc(p, &size, 50), p);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(mx_fast_realloc(p, &size, 100), p);

    size = 0;
    mx_free(p);
    p = mx_fast_realloc(nullptr, &size, 1600);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 1732u);  // 1600 + 1600/16 + 32
    memset(p, 0x33, 1600);
    void *q = mx_fast_realloc(p, &size, 1732);  // fits: unchanged
    EXPECT_EQ(q, p);
    q = mx_fast_realloc(p, &size, 3200);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(size, 3200u + 200u + 32u);
    EXPECT_EQ(static_cast<uint8_t *>(q)[1599], 0x33);  // contents kept
    mx_free(q);

    // Headroom is capped at the limit; a request above it fails without freeing.
    mx_max_alloc(1000);
    size = 0;
    // 960 + 60 + 32 would be 1052, so the size is cut to the 968 bytes the limit allows.
    p = mx_fast_realloc(nullptr, &size, 960);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 968u);
    unsigned size2 = 10;
    void *old = mx_malloc(10);
    EXPECT_EQ(mx_fast_realloc(old, &size2, 969), nullptr);
    // Size 0 reports the failure although the 10-byte block still exists and belongs to the
    // caller.
    EXPECT_EQ(size2, 0u);
    mx_free(old);  // still ours
    mx_free(p);

    // A failed reallocation reports size 0 and keeps the old block.
    mx_max_alloc(INT_MAX);
    size = 10;
    old = mx_malloc(10);
    qx_mem_fail_after(0);
    EXPECT_EQ(mx_fast_realloc(old, &size, 20), nullptr);
    EXPECT_EQ(size, 0u);
    mx_free(old);
}

TEST_F(Mem, FastMalloc)
{
    uint8_t *p = nullptr;
    unsigned size = 0;
    mx_fast_malloc(&p, &size, 1600);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 1732u);
    uint8_t *before = p;
    mx_fast_malloc(&p, &size, 1000);  // big enough: nothing happens
    EXPECT_EQ(p, before);
    EXPECT_EQ(size, 1732u);
    memset(p, 0xEE, size);
    mx_fast_mallocz(&p, &size, 5000);
    ASSERT_NE(p, nullptr);
    // 5000 / 16 is 312 after integer division. The zeroing has to cover this headroom too, as the
    // loop below checks.
    EXPECT_EQ(size, 5000u + 312u + 32u);
    for (unsigned i = 0; i < size; i++)
        ASSERT_EQ(p[i], 0) << i;

    // Failure: NULL and size 0 (the old block is gone in any case).
    qx_mem_fail_after(0);
    mx_fast_malloc(&p, &size, 6000);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(size, 0u);
    qx_mem_fail_after(-1);

    // No cap other than the allocator's: a request near the limit fails.
    mx_max_alloc(1000);
    // The headroom raises 960 to 1052, above 968. mx_fast_realloc accepted the same request
    // because it trims the headroom.
    mx_fast_malloc(&p, &size, 960);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(Mem, FastMallocNullWithSizeAsserts)
{
    // A null buffer with a size of 64 contradicts itself: 32 bytes would seem to fit, so the call
    // must stop instead of returning null as usable. The death test runs the block in a child
    // process.
    EXPECT_DEATH(
        {
            uint8_t *p = nullptr;
            unsigned size = 64;
            mx_fast_malloc(&p, &size, 32);
        },
        "Assertion .* failed at libmxutil/[a-z_]+\\.(cpp|h):[0-9]+");
}

TEST_F(Mem, FailureSchedule)
{
    qx_mem_fail_after(2);
    void *a = mx_malloc(8);
    void *b = mx_mallocz(8);
    void *c = mx_malloc(8);
    void *d = mx_malloc(8);
    EXPECT_TRUE(a && b && d);
    EXPECT_EQ(c, nullptr);
    // The failed request is counted as well: four calls, three blocks.
    EXPECT_EQ(qx_mem_alloc_count(), 4);
    mx_free(a);
    mx_free(b);
    mx_free(d);

    // Reallocations are counted and can be failed too; the old block survives.
    void *r = mx_malloc(8);
    qx_mem_fail_after(0);
    EXPECT_EQ(mx_realloc(r, 64), nullptr);
    void *r2 = mx_realloc(r, 64);
    EXPECT_NE(r2, nullptr);
    mx_free(r2);

    // Off: nothing fails.
    qx_mem_fail_after(-1);
    for (int i = 0; i < 100; i++) {
        void *x = mx_malloc(4);
        ASSERT_NE(x, nullptr);
        mx_free(x);
    }
    // Setting the schedule to -1 restarted the count, and the 100 frees do not add to it.
    EXPECT_EQ(qx_mem_alloc_count(), 100);
}

}  // namespace
