/*
 * Checks the MXBPrint text buffer, which starts in storage inside the record and moves to the heap
 * when its limit allows growth. The tests take it through init, appends and finalize and read its
 * fields directly. len counts the text that was asked for, while size bounds what is stored with
 * its terminator, so a len that reaches size means the text was cut. Tests that inject allocation
 * failures switch them off again with -1 before they go on.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "libmxutil/bprint.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mem_internal.h"

namespace {

constexpr unsigned kInternal = (unsigned)MX_BPRINT_INTERNAL_SIZE;

bool uses_internal(const MXBPrint &b) { return b.str == b.reserved_internal_buffer; }

// Text as stored (what fits), independent of len.
std::string stored(const MXBPrint &b) { return b.size ? std::string(b.str) : std::string(); }

// Finalizes at scope end, also when an ASSERT leaves the test early. Declare it after its buffer,
// because locals are destroyed in reverse order, and do not finalize that buffer by hand as well.
struct Finalizer {
    MXBPrint *b;
    ~Finalizer() { mx_bprint_finalize(b, nullptr); }
};

TEST(BPrint, RecordLayout)
{
    EXPECT_EQ(sizeof(MXBPrint), 1024u);
    // The internal buffer has to reach exactly to the end of the 1024-byte record.
    EXPECT_EQ(offsetof(MXBPrint, reserved_internal_buffer) + kInternal, 1024u);
#if UINTPTR_MAX == 0xffffffffu
    EXPECT_EQ(kInternal, 1008u);
#endif
}

TEST(BPrint, InitSizes)
{
    // size_max wins over size_init: 5000 with a limit of 3000 gives 3000, and with the automatic
    // limit the text stays in the internal buffer. A limit below the internal size also caps size,
    // as with 100. Count-only still points at the internal buffer but has size 0.
    struct Case {
        unsigned size_init, size_max, want_size, want_max;
        bool internal;
    } cases[] = {
        {0, MX_BPRINT_SIZE_AUTOMATIC, kInternal, kInternal, true},
        {0, MX_BPRINT_SIZE_UNLIMITED, kInternal, UINT_MAX, true},
        {0, 100, 100, 100, true},
        {0, MX_BPRINT_SIZE_COUNT_ONLY, 0, 0, true},
        {5000, MX_BPRINT_SIZE_UNLIMITED, 5000, UINT_MAX, false},  // grown at once
        {5000, 3000, 3000, 3000, false},
        {5000, MX_BPRINT_SIZE_AUTOMATIC, kInternal, kInternal, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size_init) + " " + std::to_string(c.size_max));
        MXBPrint b;
        mx_bprint_init(&b, c.size_init, c.size_max);
        Finalizer f{&b};
        EXPECT_EQ(b.len, 0u);
        EXPECT_EQ(b.size, c.want_size);
        EXPECT_EQ(b.size_max, c.want_max);
        EXPECT_EQ(uses_internal(b), c.internal);
        // With size 0 there is no room even for a terminator, so str is not examined.
        if (b.size) {
            EXPECT_EQ(b.str[0], 0);
        }
    }
}

TEST(BPrint, GrowthRule)
{
    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_UNLIMITED);
    Finalizer f{&b};
    mx_bprintf(&b, "%s %d", "short", 1);
    EXPECT_TRUE(uses_internal(b));
    EXPECT_STREQ(b.str, "short 1");

    // Doubling covers 2000 more bytes: size becomes twice the internal size.
    mx_bprint_chars(&b, 'x', 2000);
    EXPECT_FALSE(uses_internal(b));
    EXPECT_EQ(b.size, 2 * kInternal);
    EXPECT_EQ(b.len, 2007u);
    // A larger request than doubling gives len + room + 1.
    std::string big(5000, 'y');
    mx_bprint_append_data(&b, big.data(), (unsigned)big.size());
    EXPECT_EQ(b.size, 2007u + 5000u + 1u);
    EXPECT_TRUE(mx_bprint_is_complete(&b));
    EXPECT_EQ(b.len, 7007u);
    EXPECT_EQ(std::string(b.str), "short 1" + std::string(2000, 'x') + big);
}

TEST(BPrint, LimitedBufferTruncates)
{
    // At size_max already: no growth, the text is cut but len counts on.
    MXBPrint b;
    mx_bprint_init(&b, 0, 100);
    Finalizer f{&b};
    mx_bprint_chars(&b, 'a', 150);
    EXPECT_EQ(b.len, 150u);
    EXPECT_EQ(b.size, 100u);
    EXPECT_FALSE(mx_bprint_is_complete(&b));
    // The terminator takes the last of the 100 bytes.
    EXPECT_EQ(stored(b), std::string(99, 'a'));
    mx_bprintf(&b, "more");
    // Once the text is cut, later appends just add to len: 150 + 4.
    EXPECT_EQ(b.len, 154u);
    EXPECT_EQ(stored(b), std::string(99, 'a'));

    // Doubling past half of size_max jumps to size_max.
    MXBPrint c;
    mx_bprint_init(&c, 0, 2000);
    Finalizer fc{&c};
    mx_bprint_chars(&c, 'b', 1500);
    EXPECT_EQ(c.size, 2000u);
    EXPECT_TRUE(mx_bprint_is_complete(&c));
    // 1999 characters fit beside the terminator, so 499 of these 1000 are stored after the 1500
    // already there.
    mx_bprint_chars(&c, 'c', 1000);
    EXPECT_EQ(c.size, 2000u);
    EXPECT_EQ(c.len, 2500u);
    EXPECT_EQ(stored(c), std::string(1500, 'b') + std::string(499, 'c'));
}

TEST(BPrint, TruncatedTextNeverGrowsAgain)
{
    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_UNLIMITED);
    // The very next allocation fails, so the 2000 characters cannot move to the heap and are cut
    // to the internal buffer, while len still records them all.
    qx_mem_fail_after(0);
    mx_bprint_chars(&b, 'z', 2000);
    qx_mem_fail_after(-1);
    EXPECT_TRUE(uses_internal(b));
    EXPECT_EQ(b.len, 2000u);
    EXPECT_EQ(stored(b), std::string(kInternal - 1, 'z'));
    // Growing now would misplace the new text after the cut.
    mx_bprintf(&b, "abc");
    EXPECT_TRUE(uses_internal(b));
    EXPECT_EQ(b.size, kInternal);
    EXPECT_EQ(b.len, 2003u);
    // Shows that the append did not even try to allocate, although allocations would work again by
    // now.
    EXPECT_EQ(qx_mem_alloc_count(), 0);
    mx_bprint_finalize(&b, nullptr);
}

TEST(BPrint, CountOnly)
{
    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_COUNT_ONLY);
    mx_bprintf(&b, "hello %d", 42);
    mx_bprint_chars(&b, '-', 3);
    mx_bprint_append_data(&b, "xyz", 3);
    // "hello 42" is 8 characters, followed by 3 dashes and 3 data bytes.
    EXPECT_EQ(b.len, 14u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_FALSE(mx_bprint_is_complete(&b));
    // The odd starting values prove that both outputs are written even when there is no room to
    // offer.
    unsigned char *mem = reinterpret_cast<unsigned char *>(1);
    unsigned actual = 99;
    mx_bprint_get_buffer(&b, 10, &mem, &actual);
    EXPECT_EQ(mem, nullptr);
    EXPECT_EQ(actual, 0u);

    // len saturates 5 below UINT_MAX instead of wrapping.
    mx_bprint_chars(&b, 'x', UINT_MAX - 10);
    mx_bprint_chars(&b, 'x', UINT_MAX - 10);
    EXPECT_EQ(b.len, UINT_MAX - 5);

    char *s = nullptr;
    // The caller still receives an allocated string and has to free it.
    EXPECT_EQ(mx_bprint_finalize(&b, &s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    mx_free(s);
}

TEST(BPrint, CallerBuffer)
{
    char mem[8];
    MXBPrint b;
    // The memory stays the caller's: the buffer neither grows nor moves to the heap, so nothing
    // needs finalizing.
    mx_bprint_init_for_buffer(&b, mem, sizeof(mem));
    EXPECT_EQ(b.str, mem);
    EXPECT_EQ(mem[0], 0);
    mx_bprintf(&b, "%s", "abcdefghij");
    EXPECT_EQ(b.str, mem);
    EXPECT_EQ(b.size, 8u);
    EXPECT_EQ(b.len, 10u);
    EXPECT_STREQ(mem, "abcdefg");

    // The 'Q' shows that init or append really wrote the terminator, which is all that one byte
    // can hold.
    char one[1] = {'Q'};
    MXBPrint c;
    mx_bprint_init_for_buffer(&c, one, 1);
    mx_bprintf(&c, "x");
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(c.len, 1u);
}

TEST(BPrint, CharsDataAndClear)
{
    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_AUTOMATIC);
    mx_bprint_chars(&b, '=', 5);
    mx_bprint_append_data(&b, "ab\0cd", 5);
    // The zero byte in the data counts like any other: 5 + 5.
    EXPECT_EQ(b.len, 10u);
    // Comparing 11 bytes includes the terminator behind the 10 stored ones.
    EXPECT_EQ(memcmp(b.str, "=====ab\0cd", 11), 0);
    mx_bprint_chars(&b, 'q', 0);
    EXPECT_EQ(b.len, 10u);
    mx_bprint_clear(&b);
    EXPECT_EQ(b.len, 0u);
    EXPECT_STREQ(b.str, "");
    mx_bprintf(&b, "again");
    EXPECT_STREQ(b.str, "again");
    mx_bprint_finalize(&b, nullptr);
}

TEST(BPrint, Strftime)
{
    struct tm tm = {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 5 January 2024.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 10;
    tm.tm_min = 20;
    tm.tm_sec = 30;

    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprintf(&b, "at ");
    mx_bprint_strftime(&b, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_STREQ(b.str, "at 2024-01-05 10:20:30");
    // 3 characters for "at " and 19 for the date and time.
    EXPECT_EQ(b.len, 22u);
    mx_bprint_strftime(&b, "", &tm);
    EXPECT_EQ(b.len, 22u);

    // Longer than the internal buffer: grows.
    std::string fmt;
    // Each "%Y" expands to four characters, 1200 in all.
    for (int i = 0; i < 300; i++)
        fmt += "%Y";
    mx_bprint_clear(&b);
    mx_bprint_strftime(&b, fmt.c_str(), &tm);
    std::string want;
    for (int i = 0; i < 300; i++)
        want += "2024";
    EXPECT_EQ(b.len, 1200u);
    EXPECT_EQ(std::string(b.str), want);
    mx_bprint_finalize(&b, nullptr);

    // A fixed buffer keeps the start of the text.
    char small[10];
    MXBPrint s;
    mx_bprint_init_for_buffer(&s, small, sizeof(small));
    mx_bprint_strftime(&s, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(s.len, 19u);
    // Nine of the 19 characters fit beside the terminator.
    EXPECT_STREQ(small, "2024-01-0");

    // Too long even for the local fallback: marked as truncated.
    char room[40];
    MXBPrint t;
    mx_bprint_init_for_buffer(&t, room, sizeof(room));
    mx_bprint_strftime(&t, fmt.c_str(), &tm);
    // The marker has 27 characters, and "!" fills the other 12 up to the terminator in the last of
    // the 40 bytes.
    EXPECT_STREQ(room, "[truncated strftime output]!!!!!!!!!!!!");
    EXPECT_FALSE(mx_bprint_is_complete(&t));

    char tiny[8];
    MXBPrint u;
    mx_bprint_init_for_buffer(&u, tiny, sizeof(tiny));
    mx_bprint_strftime(&u, fmt.c_str(), &tm);
    // A buffer shorter than the marker gets as much of it as fits, here 7 characters.
    EXPECT_STREQ(tiny, "[trunca");
}

TEST(BPrint, GetBuffer)
{
    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprintf(&b, "head:");
    unsigned char *mem = nullptr;
    unsigned actual = 0;
    mx_bprint_get_buffer(&b, 3000, &mem, &actual);
    ASSERT_NE(mem, nullptr);
    EXPECT_GE(actual, 3000u);
    // The room begins at the terminator of the text, so writing there overwrites it.
    EXPECT_EQ(reinterpret_cast<char *>(mem), b.str + b.len);
    EXPECT_STREQ(b.str, "head:");  // growing kept the text
    memset(mem, 'w', 3000);       // the whole room is writable
    // Puts the terminator back after "head:", since get_buffer leaves len unchanged and the text
    // still ends there.
    mem[0] = 0;

    mx_bprint_get_buffer(&b, 10, &mem, &actual);  // enough room already: no growth
    // actual reports all the room left, not the 10 bytes requested.
    EXPECT_EQ(b.size - b.len, actual);
    mx_bprint_finalize(&b, nullptr);

    MXBPrint f;
    mx_bprint_init(&f, 0, 64);
    mx_bprint_get_buffer(&f, 500, &mem, &actual);
    // A fixed limit can give less than requested, 64 instead of 500, so callers must check actual
    // before they write.
    EXPECT_EQ(actual, 64u);
    mx_bprint_finalize(&f, nullptr);
}

TEST(BPrint, Finalize)
{
    // Text in the internal buffer: a fresh copy.
    MXBPrint a;
    mx_bprint_init(&a, 0, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprintf(&a, "small %s", "text");
    char *s = nullptr;
    EXPECT_EQ(mx_bprint_finalize(&a, &s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "small text");
    EXPECT_NE(s, a.reserved_internal_buffer);
    mx_free(s);

    // Text on the heap: the block itself (shrunk).
    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprint_chars(&b, 'h', 3000);
    s = nullptr;
    EXPECT_EQ(mx_bprint_finalize(&b, &s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string(3000, 'h'));
    mx_free(s);

    // A truncated text is handed out as far as it was kept.
    MXBPrint c;
    mx_bprint_init(&c, 0, 16);
    mx_bprintf(&c, "0123456789abcdefghij");
    EXPECT_EQ(mx_bprint_finalize(&c, &s), 0);
    // 16 bytes hold 15 characters and the terminator.
    EXPECT_STREQ(s, "0123456789abcde");
    mx_free(s);

    // The copy fails.
    MXBPrint d;
    mx_bprint_init(&d, 0, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprintf(&d, "x");
    // The text sits in the internal buffer, so the copy made by finalize is the first allocation
    // and the one that fails.
    qx_mem_fail_after(0);
    // Starting from a non-null pointer shows that a failed finalize resets it.
    s = reinterpret_cast<char *>(1);
    EXPECT_EQ(mx_bprint_finalize(&d, &s), MXERROR(ENOMEM));
    qx_mem_fail_after(-1);
    EXPECT_EQ(s, nullptr);

    // Without ret_str, the heap block is freed (ASan reports a leak otherwise).
    MXBPrint e;
    mx_bprint_init(&e, 0, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprint_chars(&e, 'e', 4000);
    EXPECT_EQ(mx_bprint_finalize(&e, nullptr), 0);
}

TEST(BPrint, EscapeWorker)
{
    MXBPrint b;
    mx_bprint_init(&b, 0, MX_BPRINT_SIZE_AUTOMATIC);
    mx_bprintf(&b, "k=");
    // The blank inside the text is kept, while the trailing one is escaped so that it survives
    // later trimming. The colon is escaped because it is in the list of special characters.
    mx_bprint_escape(&b, "a b:c ", ":", MX_ESCAPE_MODE_BACKSLASH, 0);
    // Quote mode wraps the text in single quotes and turns each inner quote into four characters:
    // close, escaped quote, reopen.
    mx_bprint_escape(&b, "'q'", nullptr, MX_ESCAPE_MODE_QUOTE, 0);
    EXPECT_STREQ(b.str, "k=a b\\:c\\ ''\\''q'\\'''");
    mx_bprint_finalize(&b, nullptr);
}

}  // namespace
