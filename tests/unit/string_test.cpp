/*
 * Checks the mx_ string helpers against fixed inputs: prefix tests, search, bounded copy,
 * formatting, tokenizing, comparison, replacement, paths, escaping, name matching and UTF-8
 * decoding. Many tests walk a local table of inputs and expected results, so a new case is usually
 * one more row. The tests share no data and can run in any order. What joins them is a small owner
 * type that takes the heap strings the helpers return and releases them when the scope ends, also
 * when an ASSERT leaves the test early.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Takes over a string returned by the library and gives it back through mx_free, the library's own
// release function. Copying is deleted because two owners of one pointer would free it twice.
struct Owned {
    char *p;
    explicit Owned(char *s) : p(s) {}
    ~Owned() { mx_free(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

TEST(String, PrefixTests)
{
    struct Case {
        const char *str, *pfx;
        int plain, caseless;
        const char *rest;  // after the prefix when matched
    } cases[] = {
        {"http://x", "http://", 1, 1, "x"},
        {"HTTP://x", "http://", 0, 1, "x"},
        {"abc", "", 1, 1, "abc"},
        {"ab", "abc", 0, 0, nullptr},
        {"abc", "abc", 1, 1, ""},
        {"[abc", "{ABC", 0, 0, nullptr},  // '[' and '{' differ by 0x20 but are no letters
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.str + std::string(" / ") + c.pfx);
        // The marker shows whether the out pointer was written: a failed match must leave it
        // alone. It is set again before the caseless call, since the first call may have moved it.
        const char *rest = "untouched";
        EXPECT_EQ(mx_strstart(c.str, c.pfx, &rest), c.plain);
        EXPECT_STREQ(rest, c.plain ? c.rest : "untouched");
        rest = "untouched";
        EXPECT_EQ(mx_stristart(c.str, c.pfx, &rest), c.caseless);
        EXPECT_STREQ(rest, c.caseless ? c.rest : "untouched");
        // The out pointer is optional, so a caller that wants just the yes or no passes null.
        EXPECT_EQ(mx_strstart(c.str, c.pfx, nullptr), c.plain);
    }
}

TEST(String, Search)
{
    const char *hay = "Hello World, hello";
    EXPECT_EQ(mx_stristr(hay, "WORLD"), hay + 6);
    EXPECT_EQ(mx_stristr(hay, "lo w"), hay + 3);
    EXPECT_EQ(mx_stristr(hay, ""), hay);
    EXPECT_EQ(mx_stristr(hay, "worlds"), nullptr);
    EXPECT_EQ(mx_stristr("", "a"), nullptr);
    const char *aab = "aAb";
    // The attempt at index 0 matches 'a' and then fails on 'A' against 'b'. The search has to
    // restart at index 1, not after the bytes already compared, or it would miss this match.
    EXPECT_EQ(mx_stristr(aab, "ab"), aab + 1);

    const char *s = "hello world";
    EXPECT_EQ(mx_strnstr(s, "wor", 11), s + 6);
    // "wor" occupies bytes 6 to 8, so 9 is the smallest bound that contains it whole. With 8 the
    // last letter lies outside and the result is null.
    EXPECT_EQ(mx_strnstr(s, "wor", 9), s + 6);
    EXPECT_EQ(mx_strnstr(s, "wor", 8), nullptr);
    EXPECT_EQ(mx_strnstr(s, "", 0), s);
    EXPECT_EQ(mx_strnstr(s, "World", 11), nullptr);
    // A length-bounded search also works on data with NUL bytes.
    static const char bin[] = {'a', 0, 'b', 'c', 'd'};
    EXPECT_EQ(mx_strnstr(bin, "bc", sizeof(bin)), bin + 2);
}

TEST(String, BoundedCopyAndAppend)
{
    struct Case {
        const char *src;
        size_t size;
        const char *want;
        size_t ret;
    } cpy[] = {
        {"hello", 10, "hello", 5}, {"hello", 6, "hello", 5}, {"hello", 5, "hell", 5},
        {"hello", 1, "", 5},       {"", 4, "", 0},
    };
    // The return value is the full source length, whatever was copied, so a result of at least
    // size means truncation: "hello" into 5 bytes leaves "hell" plus the terminator and returns 5.
    for (const Case &c : cpy) {
        char dst[16];
        // The filler makes an overrun visible in the byte just after size. Sizes in the table must
        // stay below 16, as dst[c.size] is read later.
        memset(dst, 'Z', sizeof(dst));
        EXPECT_EQ(mx_strlcpy(dst, c.src, c.size), c.ret) << c.src << " " << c.size;
        EXPECT_STREQ(dst, c.want);
        EXPECT_EQ(dst[c.size], 'Z');  // nothing written past size
    }
    char untouched[2] = {'Q', 0};
    // With size 0 there is no room even for a terminator, so nothing is written, yet the source
    // length is still reported.
    EXPECT_EQ(mx_strlcpy(untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched[0], 'Q');

    struct CatCase {
        const char *dst, *src;
        size_t size;
        const char *want;
        size_t ret;
    } cat[] = {
        {"ab", "cde", 10, "abcde", 5},
        {"ab", "cde", 4, "abc", 5},
        {"ab", "cde", 3, "ab", 5},
        {"", "xyz", 2, "x", 3},
    };
    // The return value is the length the joined string would need: "ab" and "cde" give 5 even when
    // size 4 cuts the text to "abc". With size 3 the two letters and their terminator already fill
    // the space, so nothing is added.
    for (const CatCase &c : cat) {
        char dst[16] = {};
        strcpy(dst, c.dst);
        EXPECT_EQ(mx_strlcat(dst, c.src, c.size), c.ret) << c.dst << "+" << c.src;
        EXPECT_STREQ(dst, c.want);
    }
    // A destination without a terminator inside size is left alone.
    char full[4] = {'a', 'b', 'c', 'd'};
    // No terminator is found in the first 3 bytes, so the bound itself counts as the destination
    // length: 3 + 2 = 5. The array has no terminator at all, which is why memcmp follows instead
    // of a string comparison.
    EXPECT_EQ(mx_strlcat(full, "xy", 3), 5u);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);

    char f[6] = "x=";
    // Two characters are present and five digits are wanted, hence 7. The 6-byte buffer holds five
    // characters and the terminator, so the last two digits are lost.
    EXPECT_EQ(mx_strlcatf(f, sizeof(f), "%d", 12345), 7u);
    EXPECT_STREQ(f, "x=123");
    char g[16] = "n:";
    EXPECT_EQ(mx_strlcatf(g, sizeof(g), "%s/%03d", "ab", 7), 8u);
    EXPECT_STREQ(g, "n:ab/007");
}

TEST(String, AllocatedFormatting)
{
    Owned a(mx_asprintf("%s-%d-%c", "ab", 42, 'z'));
    ASSERT_NE(a.p, nullptr);
    EXPECT_STREQ(a.p, "ab-42-z");
    // An empty result is still an allocated string, which keeps null free to signal failure.
    Owned e(mx_asprintf("%s", ""));
    ASSERT_NE(e.p, nullptr);
    EXPECT_STREQ(e.p, "");

    Owned d(mx_d2str(1.5));
    ASSERT_NE(d.p, nullptr);
    EXPECT_STREQ(d.p, "1.500000");
    Owned n(mx_d2str(-0.25));
    EXPECT_STREQ(n.p, "-0.250000");
    // The text is cut to the 16-byte buffer.
    Owned big(mx_d2str(1e20));
    // Fifteen characters and the terminator remain. The cut text still reads as a valid number,
    // 1e14 instead of 1e20, so large values can't be recognised as truncated from the text alone.
    EXPECT_STREQ(big.p, "100000000000000");
}

TEST(String, GetToken)
{
    struct Case {
        const char *in, *term, *token, *rest;
    } cases[] = {
        {"  'a b' c:rest", ":", "a b c", ":rest"},
        {"a\\:b:c", ":", "a:b", ":c"},
        {"  x  ", ":", "x", ""},
        {"'  padded  '  :", ":", "  padded  ", ":"},
        {"ab\\ :", ":", "ab ", ":"},          // an escaped blank is kept
        {"'a b ' :z", ":", "a b ", ":z"},     // quoted blanks are kept
        {"key=value,next", "=,", "key", "=value,next"},
        {"ab\\", ":", "ab\\", ""},            // a final backslash stays
        {"it'\\''s:", ":", "it\\s:", ""},    // no escapes inside quotes; the
                                              // second quote never closes
        {"\t\r\n:", ":", "", ":"},
        {"unterminated 'quote  ", ":", "unterminated quote", ""},
    };
    // Leading blanks are dropped and so are trailing ones, unless escaped or inside a closed
    // quote. The last row shows the limit: its quote never closes, so the blanks at its end are
    // trimmed as well.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The call advances this copy and stops on the terminator without consuming it. A caller
        // reading several tokens must step over that character itself.
        const char *p = c.in;
        Owned tok(mx_get_token(&p, c.term));
        ASSERT_NE(tok.p, nullptr);
        EXPECT_STREQ(tok.p, c.token);
        EXPECT_STREQ(p, c.rest);
    }
}

TEST(String, Tokenizer)
{
    char s[] = "  a,,b ;c;";
    char *save = nullptr;
    const char *want[] = {"a", "b", "c"};
    // The first call passes the string and later ones pass null with the same save pointer, which
    // carries the position. Runs of delimiters count as one, so ",," yields no empty token.
    char *tok = mx_strtok(s, " ,;", &save);
    for (const char *w : want) {
        ASSERT_NE(tok, nullptr);
        EXPECT_STREQ(tok, w);
        // The next token is fetched at the end of each round, so after three rounds tok holds the
        // result of the fourth call, which must be null.
        tok = mx_strtok(nullptr, " ,;", &save);
    }
    EXPECT_EQ(tok, nullptr);
    // Asking again after the end must keep returning null.
    EXPECT_EQ(mx_strtok(nullptr, " ,;", &save), nullptr);

    char only_delims[] = ";;;";
    save = nullptr;
    EXPECT_EQ(mx_strtok(only_delims, ";", &save), nullptr);
}

TEST(String, CaseInsensitiveCompare)
{
    // Results are exact differences of the lower-cased bytes, not just signs. "Z" against "a"
    // gives 'z' - 'a' = 25, where the raw bytes would give 90 - 97 = -7 and the opposite order. A
    // bound of 0 compares equal, and a bound past both ends stops at the terminators.
    struct Case {
        const char *a, *b;
        int full;
        size_t n;
        int bounded;
    } cases[] = {
        {"abc", "ABC", 0, 3, 0},
        {"abc", "abd", 'c' - 'd', 2, 0},
        {"a", "", 'a', 1, 'a'},
        {"Z", "a", 'z' - 'a', 1, 'z' - 'a'},
        {"[", "{", '[' - '{', 1, '[' - '{'},          // not letters: not folded
        {"\xC4", "\xE4", 0xC4 - 0xE4, 1, 0xC4 - 0xE4},  // bytes above 127 are not folded
        {"abcX", "ABCy", 'x' - 'y', 3, 0},
        {"abcX", "ABCy", 'x' - 'y', 4, 'x' - 'y'},
        {"same", "SAME", 0, 10, 0},
        {"x", "y", 'x' - 'y', 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(mx_strcasecmp(c.a, c.b), c.full);
        EXPECT_EQ(mx_strncasecmp(c.a, c.b, c.n), c.bounded);
    }
}

TEST(String, CaseInsensitiveReplace)
{
    struct Case {
        const char *str, *from, *to, *want;
    } cases[] = {
        {"Hello hello HELLO", "hello", "bye", "bye bye bye"},
        {"aaa", "a", "bb", "bbbbbb"},
        {"abc", "x", "y", "abc"},
        {"abcabc", "BC", "", "aa"},
        {"", "a", "b", ""},
        {"text", "", "X", "text"},  // an empty pattern replaces nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.str);
        // The result is freed in every case, so even when nothing is replaced the function must
        // return a new buffer and not the input, which is a literal here.
        Owned r(mx_strireplace(c.str, c.from, c.to));
        ASSERT_NE(r.p, nullptr);
        EXPECT_STREQ(r.p, c.want);
    }
}

TEST(String, Paths)
{
    // A trailing slash leaves an empty last component: "dir/" gives "" and not "dir", unlike the
    // POSIX basename.
    struct Base {
        const char *path, *base;
    } bases[] = {
        {"/a/b/c.txt", "c.txt"}, {"file", "file"}, {"dir/", ""}, {"/", ""}, {"", ""},
    };
    for (const Base &b : bases)
        EXPECT_STREQ(mx_basename(b.path), b.base) << b.path;
    EXPECT_STREQ(mx_basename(nullptr), ".");

    struct Dir {
        const char *path, *dir;
    } dirs[] = {
        {"/a/b/c", "/a/b"}, {"file", "."}, {"/file", ""}, {"a/b/", "a/b"},
    };
    for (const Dir &d : dirs) {
        // The function takes a modifiable string, so it gets a copy and not the literal. Paths in
        // the table must fit 32 bytes with their terminator.
        char buf[32];
        strcpy(buf, d.path);
        // A file directly under the root gives "" and not "/", so a caller can't tell the root
        // from an empty path by this result.
        EXPECT_STREQ(mx_dirname(buf), d.dir) << d.path;
    }

    // Exactly one slash ends up at the joint, however many of the two sides bring one. If one side
    // is null or empty the other comes back unchanged, so "a/" with null keeps its slash.
    struct Join {
        const char *path, *comp, *want;
    } joins[] = {
        {"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"", "b", "b"},     {"a/", "b", "a/b"},
        {"a", "/b", "a/b"},  {"a", "", "a"},    {nullptr, "b", "b"}, {"a/", nullptr, "a/"},
        {"/", "/", "/"},
    };
    for (const Join &j : joins) {
        Owned r(mx_append_path_component(j.path, j.comp));
        ASSERT_NE(r.p, nullptr);
        EXPECT_STREQ(r.p, j.want);
    }
    EXPECT_EQ(mx_append_path_component(nullptr, nullptr), nullptr);
}

TEST(String, Escape)
{
    // Without flags, backslash mode escapes blanks at the two ends but not inner ones; the
    // whitespace flag extends this to inner blanks, and the strict flag leaves blanks and quotes
    // alone while special characters are still escaped. Quote mode can't escape inside quotes, so
    // it closes the quote, adds \' and opens a new one: it's becomes 'it'\''s'.
    struct Case {
        const char *src, *special;
        MXEscapeMode mode;
        int flags;
        const char *want;
    } cases[] = {
        {"a b", "", MX_ESCAPE_MODE_AUTO, 0, "a b"},
        {" a b ", "", MX_ESCAPE_MODE_BACKSLASH, 0, "\\ a b\\ "},
        {"\tx\n", nullptr, MX_ESCAPE_MODE_BACKSLASH, 0, "\\\tx\\\n"},
        {"a b", nullptr, MX_ESCAPE_MODE_BACKSLASH, MX_ESCAPE_FLAG_WHITESPACE, "a\\ b"},
        {"it's\\x", nullptr, MX_ESCAPE_MODE_AUTO, 0, "it\\'s\\\\x"},
        {"a:b=c", ":=", MX_ESCAPE_MODE_BACKSLASH, 0, "a\\:b\\=c"},
        {" a:b'c ", ":", MX_ESCAPE_MODE_BACKSLASH, MX_ESCAPE_FLAG_STRICT, " a\\:b'c "},
        {"it's", nullptr, MX_ESCAPE_MODE_QUOTE, 0, "'it'\\''s'"},
        {"a:b", ":", MX_ESCAPE_MODE_QUOTE, 0, "'a:b'"},
        {"", nullptr, MX_ESCAPE_MODE_QUOTE, 0, "''"},
        {"", nullptr, MX_ESCAPE_MODE_BACKSLASH, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        char *out = nullptr;
        int ret = mx_escape(&out, c.src, c.special, c.mode, c.flags);
        Owned o(out);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.want);
        // The return value is the output length without the terminator, 9 for the quoted form of
        // it's.
        EXPECT_EQ(ret, (int)strlen(c.want));
    }
}

TEST(String, MatchName)
{
    // Entries are compared whole and without regard to case, so "ht" and "http" match in neither
    // direction. A leading '-' turns a match into 0, which makes the order matter: "-file,ALL"
    // refuses "file" but "ALL,-file" accepts it.
    struct Case {
        const char *name, *names;
        int want;
    } cases[] = {
        {"file", "-file,ALL", 0},
        {"http", "-file,ALL", 1},
        {"HTTP", "http,https", 1},
        {"https", "http,https", 1},
        {"ht", "http", 0},
        {"http", "ht", 0},
        {"file", "ALL,-file", 1},  // the first matching entry decides
        {"x", "-ALL", 0},
        {"all", "ALL", 1},
        {"x", "all", 0},           // only the upper-case word means every name
        {"mp4", "mov,mp4,m4a", 1},
        {"x", "", 0},
        {nullptr, "ALL", 0},
        {"x", nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_match_name(c.name, c.names), c.want)
            << (c.name ? c.name : "NULL") << " in " << (c.names ? c.names : "NULL");
}

TEST(String, MatchList)
{
    // Both arguments are lists, and one common entry is enough: "a,b" and "c,b" share "b". Unlike
    // mx_match_name this comparison respects case, and two empty lists do not match.
    struct Case {
        const char *name, *list;
        char sep;
        int want;
    } cases[] = {
        {"a,b", "c,b", ',', 1}, {"a,b", "c,d", ',', 0}, {"ab", "a", ',', 0},
        {"a", "ab", ',', 0},    {"mp4|mov", "mov", '|', 1}, {"A", "a", ',', 0},
        {"mov,mp4", "mp4,m4a,3gp", ',', 1}, {"", "", ',', 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_match_list(c.name, c.list, c.sep), c.want) << c.name << " / " << c.list;
}

TEST(String, Utf8Decode)
{
    constexpr int kBad = MXERROR(EILSEQ);
    // The bytes are a std::string with an explicit length where needed, since a NUL is valid input
    // here and would end a plain C string.
    struct Case {
        std::string bytes;
        unsigned flags;
        int ret;
        int32_t code;  // checked when ret is 0
        // How far the pointer moves, also on failure. A complete sequence with a refused value is
        // skipped whole, while a malformed one costs a single byte so that decoding can resume at
        // the next. E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
        size_t used;
    } cases[] = {
        {"A", 0, 0, 0x41, 1},
        {"\xC3\xA9", 0, 0, 0xE9, 2},
        {"\xE2\x82\xAC", 0, 0, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0, 0, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0, 0x10FFFF, 4},
        {std::string("\0", 1), 0, 0, 0, 1},
        // overlong forms
        {std::string("\xC0\x80", 2), 0, kBad, 0, 2},
        {"\xE0\x80\x80", 0, kBad, 0, 3},
        {"\xF0\x8F\xBF\xBF", 0, kBad, 0, 4},
        // malformed: a lone continuation byte, FE/FF, a cut or broken sequence
        {"\x80", 0, kBad, 0, 1},
        {"\xFE", 0, kBad, 0, 1},
        {"\xFF", 0, kBad, 0, 1},
        {"\xC3", 0, kBad, 0, 1},
        {"\xE2\x82", 0, kBad, 0, 1},
        {"\xC3\x41", 0, kBad, 0, 1},
        // surrogates
        {"\xED\xA0\x80", 0, kBad, 0, 3},
        {"\xED\xA0\x80", MX_UTF8_FLAG_ACCEPT_SURROGATES, 0, 0xD800, 3},
        // the two non-characters
        {"\xEF\xBF\xBE", 0, kBad, 0, 3},
        {"\xEF\xBF\xBF", MX_UTF8_FLAG_ACCEPT_NON_CHARACTERS, 0, 0xFFFF, 3},
        // beyond U+10FFFF, including the 5- and 6-byte forms
        {"\xF4\x90\x80\x80", 0, kBad, 0, 4},
        {"\xF4\x90\x80\x80", MX_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES, 0, 0x110000, 4},
        {"\xF8\x88\x80\x80\x80", MX_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES, 0, 0x200000, 5},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", MX_UTF8_FLAG_ACCEPT_ALL, 0, 0x7FFFFFFF, 6},
        {"\xFC\x80\x80\x80\x80\xBF", MX_UTF8_FLAG_ACCEPT_ALL, kBad, 0, 6},  // overlong
        // control codes
        {"\x01", 0, 0, 1, 1},
        {"\x01", MX_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES, kBad, 0, 1},
        {"\t", MX_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES, 0, 9, 1},
        {"\r", MX_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES, 0, 13, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes) + " flags " + std::to_string(c.flags));
        const uint8_t *start = reinterpret_cast<const uint8_t *>(c.bytes.data());
        const uint8_t *p = start;
        // Starts at a value no row expects, so decoding a NUL to 0 can be told from writing
        // nothing.
        int32_t code = -1;
        int ret = mx_utf8_decode(&code, &p, start + c.bytes.size(), c.flags);
        EXPECT_EQ(ret, c.ret);
        if (!c.ret) {
            EXPECT_EQ(code, c.code);
        }
        EXPECT_EQ((size_t)(p - start), c.used);
    }

    // A loop over a buffer always makes progress and ends at its end.
    const std::string mixed = "a\xC3\xA9\x80\xE2\x82\xAC\xFF\xF0\x9F";
    const uint8_t *p = reinterpret_cast<const uint8_t *>(mixed.data());
    const uint8_t *end = p + mixed.size();
    // The ten bytes split into good steps of 1, 2 and 3 and four bad steps of one byte each.
    int good = 0, bad = 0;
    while (p < end) {
        int32_t code;
        (mx_utf8_decode(&code, &p, end, 0) < 0 ? bad : good)++;
    }
    EXPECT_EQ(p, end);
    EXPECT_EQ(good, 3);
    EXPECT_EQ(bad, 4);  // 80, FF, and the cut F0 9F as two single-byte steps

    // Nothing left to decode is an error that does not move past the end.
    int32_t code;
    const uint8_t *q = end;
    // The pointer stays put here, so a loop must test for the end itself; one that just skipped
    // errors would never finish.
    EXPECT_EQ(mx_utf8_decode(&code, &q, end, 0), kBad);
    EXPECT_EQ(q, end);
}

}  // namespace
