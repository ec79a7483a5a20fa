// Ordered key/value dictionaries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libmxutil/dict.h"
#include "libmxutil/dict_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "support/test_support.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lists the entries in stored order. An empty key with the prefix flag matches every key, and
// passing the previous entry resumes the search after it. A null dictionary gives an empty list.
Pairs entries(const MXDictionary *d)
{
    Pairs out;
    for (const MXDictionaryEntry *e = nullptr; (e = mx_dict_get(d, "", e, MX_DICT_FLAG_PREFIX));)
        out.emplace_back(e->key, e->value);
    return out;
}

// Frees the dictionary at scope exit, which also covers a test that leaves early through a failed
// ASSERT.
struct Dict {
    MXDictionary *d = nullptr;
    ~Dict() { mx_dict_free(&d); }
};

TEST(Dict, NullIsAnEmptyDictionary)
{
    EXPECT_EQ(mx_dict_count(nullptr), 0);
    EXPECT_EQ(mx_dict_get(nullptr, "a", nullptr, 0), nullptr);
    Dict t;
    // A real entry is needed here, so that the null result below comes from the null key and not
    // from an empty dictionary.
    ASSERT_EQ(mx_dict_set(&t.d, "a", "1", 0), 0);
    EXPECT_EQ(mx_dict_get(t.d, nullptr, nullptr, 0), nullptr);
    MXDictionary *none = nullptr;
    // Both forms of nothing are accepted: a pointer to a null dictionary, and a null pointer.
    mx_dict_free(&none);
    mx_dict_free(nullptr);
    char *s = nullptr;
    // Success with no entries still hands back an allocated empty string, which the caller frees.
    ASSERT_EQ(mx_dict_get_string(nullptr, &s, '=', ':'), 0);
    EXPECT_STREQ(s, "");
    mx_free(s);
}

TEST(Dict, ReplaceMovesToEndRemoveAndFree)
{
    Dict t;
    for (const char *k : {"a", "b", "c"})
        ASSERT_EQ(mx_dict_set(&t.d, k, k, 0), 0);
    EXPECT_EQ(mx_dict_count(t.d), 3);
    ASSERT_EQ(mx_dict_set(&t.d, "a", "new", 0), 0);
    // The order shows how removal works: the last entry fills the gap. From a, b, c, replacing a
    // moves c into the first place and appends the new a, giving c, b, a. Removing b then moves a
    // into the middle, giving c, a.
    EXPECT_EQ(entries(t.d), (Pairs{{"c", "c"}, {"b", "b"}, {"a", "new"}}));
    ASSERT_EQ(mx_dict_set(&t.d, "B", nullptr, 0), 0);  // removal ignores case too
    EXPECT_EQ(entries(t.d), (Pairs{{"c", "c"}, {"a", "new"}}));
    // Removing an absent key is a success that changes nothing.
    ASSERT_EQ(mx_dict_set(&t.d, "missing", nullptr, 0), 0);
    EXPECT_EQ(mx_dict_count(t.d), 2);
    ASSERT_EQ(mx_dict_set(&t.d, "c", nullptr, 0), 0);
    ASSERT_EQ(mx_dict_set(&t.d, "a", nullptr, 0), 0);
    EXPECT_EQ(t.d, nullptr);  // the last entry took the dictionary with it
    // Removing from nothing creates nothing.
    ASSERT_EQ(mx_dict_set(&t.d, "a", nullptr, 0), 0);
    EXPECT_EQ(t.d, nullptr);
}

TEST(Dict, KeyMatching)
{
    Dict t;
    // The longer key goes in first, so an exact search for "key" has to pass over "keys" instead
    // of stopping at a partial match.
    ASSERT_EQ(mx_dict_set(&t.d, "keys", "2", MX_DICT_FLAG_MULTIKEY), 0);
    ASSERT_EQ(mx_dict_set(&t.d, "key", "1", MX_DICT_FLAG_MULTIKEY), 0);
    const MXDictionaryEntry *e = mx_dict_get(t.d, "Key", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "1");
    // Continuing from the only match finds no more, which is how a loop over equal keys ends.
    EXPECT_EQ(mx_dict_get(t.d, "Key", e, 0), nullptr);
    EXPECT_EQ(mx_dict_get(t.d, "Key", nullptr, MX_DICT_FLAG_MATCH_CASE), nullptr);
    EXPECT_NE(mx_dict_get(t.d, "key", nullptr, MX_DICT_FLAG_MATCH_CASE), nullptr);
    // Prefix: both, in order.
    e = mx_dict_get(t.d, "KE", nullptr, MX_DICT_FLAG_PREFIX);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->key, "keys");
    e = mx_dict_get(t.d, "KE", e, MX_DICT_FLAG_PREFIX);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->key, "key");
    // Combining the flags makes the prefix comparison exact in case, so "KE" no longer matches
    // "keys" or "key".
    EXPECT_EQ(mx_dict_get(t.d, "KE", nullptr, MX_DICT_FLAG_PREFIX | MX_DICT_FLAG_MATCH_CASE),
              nullptr);
    // A search key longer than the stored key is not a prefix of it, although the first four
    // letters agree.
    EXPECT_EQ(mx_dict_get(t.d, "keyss", nullptr, MX_DICT_FLAG_PREFIX), nullptr);
}

TEST(Dict, SetFlags)
{
    Dict t;
    ASSERT_EQ(mx_dict_set(&t.d, "a", "1", 0), 0);
    // Refusing to overwrite is reported as success, so a caller can't tell from the return value
    // whether its value was stored.
    ASSERT_EQ(mx_dict_set(&t.d, "a", "2", MX_DICT_FLAG_NO_OVERWRITE), 0);
    EXPECT_STREQ(mx_dict_get(t.d, "a", nullptr, 0)->value, "1");
    // The old value is kept in front: "1" followed by "23" gives "123".
    ASSERT_EQ(mx_dict_set(&t.d, "a", "23", MX_DICT_FLAG_APPEND), 0);
    EXPECT_STREQ(mx_dict_get(t.d, "a", nullptr, 0)->value, "123");
    ASSERT_EQ(mx_dict_set(&t.d, "b", "x", MX_DICT_FLAG_APPEND), 0);  // nothing to append to
    EXPECT_STREQ(mx_dict_get(t.d, "b", nullptr, 0)->value, "x");
    // MULTIKEY adds a second entry with the same key and leaves the first one, which a plain
    // lookup finds first, untouched.
    ASSERT_EQ(mx_dict_set(&t.d, "a", "again", MX_DICT_FLAG_MULTIKEY), 0);
    EXPECT_EQ(entries(t.d), (Pairs{{"a", "123"}, {"b", "x"}, {"a", "again"}}));

    // Ownership passes with KEEP_*; ASan reports a leak or double free otherwise.
    ASSERT_EQ(mx_dict_set(&t.d, mx_strdup("k"), mx_strdup("v"),
                          MX_DICT_FLAG_KEEP_KEY | MX_DICT_FLAG_KEEP_VALUE),
              0);
    EXPECT_STREQ(mx_dict_get(t.d, "k", nullptr, 0)->value, "v");
    // The key exists, so nothing is stored, yet both strings have been handed over. The call must
    // free them, as the test keeps no pointer to do so.
    ASSERT_EQ(mx_dict_set(&t.d, mx_strdup("k"), mx_strdup("w"),
                          MX_DICT_FLAG_KEEP_KEY | MX_DICT_FLAG_KEEP_VALUE |
                              MX_DICT_FLAG_NO_OVERWRITE),
              0);
    EXPECT_STREQ(mx_dict_get(t.d, "k", nullptr, 0)->value, "v");
    // The same ownership rule holds on an error: the value is consumed even though the null key is
    // rejected.
    EXPECT_EQ(mx_dict_set(&t.d, nullptr, mx_strdup("orphan"), MX_DICT_FLAG_KEEP_VALUE),
              MXERROR(EINVAL));
}

TEST(Dict, SetInt)
{
    Dict t;
    // The smallest value has no positive counterpart in 64 bits, so formatting by negating it
    // would overflow. It is also the longest text, at 20 characters.
    ASSERT_EQ(mx_dict_set_int(&t.d, "min", INT64_MIN, 0), 0);
    ASSERT_EQ(mx_dict_set_int(&t.d, "max", INT64_MAX, 0), 0);
    ASSERT_EQ(mx_dict_set_int(&t.d, "zero", 0, 0), 0);
    EXPECT_EQ(entries(t.d), (Pairs{{"min", "-9223372036854775808"},
                                   {"max", "9223372036854775807"},
                                   {"zero", "0"}}));
}

TEST(Dict, ParseString)
{
    // kv and pairs are sets of single-character separators, any of which may end a key or a pair.
    // result is what the dictionary holds afterwards, including when ret is an error.
    struct Case {
        const char *text, *kv, *pairs;
        int ret;
        Pairs result;
    };
    // Parsing stops at the first bad pair but keeps those before it, so "a=1:b=" fails on the
    // empty value and still leaves a. Quotes and backslashes protect separators, blanks around
    // keys and values are trimmed, a repeated key takes the last value, and empty text is a
    // success.
    const Case cases[] = {
        {"a=1:b=2", "=", ":", 0, {{"a", "1"}, {"b", "2"}}},
        {"a=1:b=", "=", ":", MXERROR(EINVAL), {{"a", "1"}}},
        {"=1", "=", ":", MXERROR(EINVAL), {}},
        {"abc", "=", ":", MXERROR(EINVAL), {}},
        {"a=1,b:2;c=3", "=:", ",;", 0, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a='x:y':b=c\\:d", "=", ":", 0, {{"a", "x:y"}, {"b", "c:d"}}},
        {" a = 1 : b = 2 ", "=", ":", 0, {{"a", "1"}, {"b", "2"}}},
        {"a=1:a=2", "=", ":", 0, {{"a", "2"}}},
        {"", "=", ":", 0, {}},
    };
    for (const Case &c : cases) {
        Dict t;
        EXPECT_EQ(mx_dict_parse_string(&t.d, c.text, c.kv, c.pairs, 0), c.ret) << c.text;
        EXPECT_EQ(entries(t.d), c.result) << c.text;
    }
    // Keep flags are dropped: the text is always copied.
    Dict t;
    ASSERT_EQ(mx_dict_parse_string(&t.d, "x=1", "=", ":",
                                   MX_DICT_FLAG_KEEP_KEY | MX_DICT_FLAG_KEEP_VALUE),
              0);
    // Other flags apply.
    ASSERT_EQ(mx_dict_parse_string(&t.d, "x=2", "=", ":", MX_DICT_FLAG_APPEND), 0);
    // x was "1" from the first call, and APPEND turns it into "12".
    EXPECT_EQ(entries(t.d), (Pairs{{"x", "12"}}));
}

TEST(Dict, CopyAndSerialize)
{
    Dict src, dst;
    // These entries contain both separators, a backslash and quotes, the characters that need
    // escaping if the text is to be parsed back.
    ASSERT_EQ(mx_dict_set(&src.d, "a=b", "c,d", 0), 0);
    ASSERT_EQ(mx_dict_set(&src.d, "back\\slash", "'q'", 0), 0);
    ASSERT_EQ(mx_dict_set(&src.d, "plain", "v", 0), 0);
    ASSERT_EQ(mx_dict_copy(&dst.d, src.d, 0), 0);
    EXPECT_EQ(entries(dst.d), entries(src.d));

    char *s = nullptr;
    ASSERT_EQ(mx_dict_get_string(src.d, &s, '=', ','), 0);
    // Without the C++ escaping the first entry reads a\=b=c\,d, so only the unescaped = and , act
    // as separators.
    EXPECT_STREQ(s, "a\\=b=c\\,d,back\\\\slash=\\'q\\',plain=v");
    // The text parses back into the same entries.
    Dict back;
    ASSERT_EQ(mx_dict_parse_string(&back.d, s, "=", ",", 0), 0);
    EXPECT_EQ(entries(back.d), entries(src.d));
    mx_free(s);

    // Each pair would make the text ambiguous: equal separators, a zero byte that would end the
    // string, or a backslash, which is already the escape character.
    for (auto seps : {std::pair<char, char>{'=', '='}, {'\0', ','}, {'=', '\0'}, {'\\', ','},
                      {'=', '\\'}}) {
        // A non-null dummy value proves that the failing call itself resets the output pointer, so
        // a caller that frees it afterwards never touches a stale address.
        s = reinterpret_cast<char *>(1);
        EXPECT_EQ(mx_dict_get_string(src.d, &s, seps.first, seps.second), MXERROR(EINVAL));
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(mx_dict_get_string(src.d, nullptr, '=', ','), MXERROR(EINVAL));
}

TEST(Dict, Pointers)
{
    Dict t;
    int object;
    // Only the address matters; object is never read, so it needs no value.
    const uintptr_t p = reinterpret_cast<uintptr_t>(&object);
    ASSERT_EQ(mx_dict_set_intptr(&t.d, "zelapplication", p, 0), 0);
    EXPECT_EQ(mx_dict_get_intptr(t.d, "ZelApplication"), p);
    char *s = mx_dict_ptrtostr(p);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strncmp(s, "0x", 2), 0);
    EXPECT_EQ(mx_dict_strtoptr(s), p);
    mx_free(s);

    struct Case {
        const char *text;
        uintptr_t value;
    };
    // The prefix 0x or 0X is required and everything after it must be hex digits. Leading zeros
    // don't count towards the width, but a value one digit too wide for a pointer gives 0. Zero
    // thus stands for a failure as well as for a real null.
    const Case cases[] = {
        {"12345", 0},   {"0x", 0},       {"0X", 0},       {"0xg1", 0},     {"0x1g", 0},
        {"(nil)", 0},   {"", 0},         {"x12", 0},      {"0x1f", 0x1f},  {"0X1F", 0x1f},
        {"0x0", 0},     {"0x00000000000000000000abc", 0xabc},
        {sizeof(uintptr_t) == 8 ? "0x10000000000000000" : "0x100000000", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_dict_strtoptr(c.text), c.value) << c.text;
    EXPECT_EQ(mx_dict_strtoptr(nullptr), 0u);

    ASSERT_EQ(mx_dict_set(&t.d, "num", "12345", 0), 0);
    // The entry exists, but its decimal text is not in pointer form, so the result is the same as
    // for an absent key.
    EXPECT_EQ(mx_dict_get_intptr(t.d, "num"), 0u);
    EXPECT_EQ(mx_dict_get_intptr(t.d, "absent"), 0u);
    EXPECT_EQ(mx_dict_get_intptr(nullptr, "num"), 0u);
    ASSERT_EQ(mx_dict_set_intptr(&t.d, "null", 0, 0), 0);
    EXPECT_EQ(mx_dict_get_intptr(t.d, "null"), 0u);
}

TEST(Dict, Timestamp)
{
    struct Case {
        int64_t us;
        const char *text;
    };
    // The case -1 needs rounding down, not towards zero: it is second -1 plus 999999 microseconds,
    // hence 23:59:59.999999 on the day before. 951782400 seconds is day 11016, the leap day of
    // 2000, a century year that does have one.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1234567890123456LL, "2009-02-13T23:31:30.123456Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {951782400000001LL, "2000-02-29T00:00:00.000001Z"},
    };
    for (const Case &c : cases) {
        Dict t;
        ASSERT_EQ(mxpriv_dict_set_timestamp(&t.d, "creation_time", c.us), 0);
        EXPECT_STREQ(mx_dict_get(t.d, "creation_time", nullptr, 0)->value, c.text);
    }
}

TEST(Dict, AllocationFailuresLeaveConsistentState)
{
    // Any call in this body may run out of memory, so most results are ignored. What counts is
    // that the dictionary stays usable and that everything is released at the end.
    mxtest::for_each_alloc_failure([] {
        MXDictionary *d = nullptr;
        int ret = mx_dict_set(&d, "a", "1", 0);
        EXPECT_TRUE(ret == 0 || ret == MXERROR(ENOMEM));
        // Either 0 or 1, depending on whether the first set succeeded, so the check compares with
        // this instead of a fixed count.
        const int before = mx_dict_count(d);
        ret = mx_dict_set(&d, "a", "2", MX_DICT_FLAG_APPEND);
        if (ret < 0) {
            EXPECT_EQ(mx_dict_count(d), before);  // a failed set changes nothing
        }
        mx_dict_set(&d, "b", "3", 0);
        // Either mx_strdup may itself return null here, and the other string is still handed over
        // to the call.
        mx_dict_set(&d, mx_strdup("c"), mx_strdup("4"),
                    MX_DICT_FLAG_KEEP_KEY | MX_DICT_FLAG_KEEP_VALUE);
        mx_dict_parse_string(&d, "x=1:y=2", "=", ":", 0);
        MXDictionary *copy = nullptr;
        mx_dict_copy(&copy, d, 0);
        // Starts as null so that mx_free gets a defined pointer even if no string could be made.
        char *s = nullptr;
        mx_dict_get_string(d, &s, '=', ':');
        mx_free(s);
        mx_dict_free(&copy);
        mx_dict_free(&d);
    });
}

}  // namespace
