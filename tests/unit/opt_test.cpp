// Options: setting from text and typed values, reading, defaults,
// dictionaries, option strings, serialisation, copying and searches.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

// Each test builds an object whose first member points at a class, hands its address to the mx_opt
// functions, and checks the return code, the struct field and the text read back. The class leads
// to a static option table, which ties each settable name to a field offset, a type, a default and
// a range. Obj bundles a parent and a child with their defaults applied, and the table-driven
// tests make a fresh one per row, so a refused value must leave the default visible. LogCapture
// collects the messages logged while it is in scope, for tests that check wording. The parent
// class also supplies child callbacks, which the search tests use to reach the child's option.
struct Child {
    const MXClass *cls;
    int child_opt;
};

// The class pointer has to stay the first member: the option functions take the object's address
// and read the class through it, which is also why a bare pointer to a class pointer can stand in
// for an object in the search tests.
struct TestCtx {
    const MXClass *cls;
    int flags;
    int i;
    int64_t i64;
    double d;
    float f;
    char *str;
    MXRational q;
    uint8_t *bin;
    // The table registers only the offset of bin, so the length has to stay directly behind the
    // pointer for the library to find it.
    int bin_len;
    MXDictionary *dict;
    uint64_t u64;
    // The size option gives the offset of w alone; h must follow it as the next int.
    int w, h;
    MXPixelFormat pix_fmt;
    MXPixelFormat pix_fmt_narrow;
    MXSampleFormat sample_fmt;
    MXRational rate;
    int64_t duration;
    // Four bytes in the order red, green, blue, alpha: "red" fills them with 255, 0, 0, 255.
    uint8_t color[4];
    uint64_t ch_layout;
    int b;
    int ro;
    int many;
    // Not an option and not in the table. It only feeds child_next, and may be null, as in the
    // allocation test.
    Child *child;
};

#define OFF(x) (int)offsetof(TestCtx, x)
// Carried by every real option. Tests that filter by flags rely on ro and many having further bits
// on top of it.
constexpr int D = MX_OPT_FLAG_DECODING;

// A named constant has no field, so its offset is 0. The unit string u links it to the options
// with the same unit, and only those can use its name in their text.
#define CONST_ENTRY(n, v, u) {n, nullptr, 0, MX_OPT_TYPE_CONST, {.i64 = v}, 0, 0, D, u}
// MANY(7) becomes a constant called "m7" with value 7 in the unit "many".
#define MANY(n) CONST_ENTRY("m" #n, n, "many")

// Order matters here. SearchRules expects flags at index 0 and int at index 4, after the constants
// a, b and c, and the serialised strings list options in table order. The empty entry at the end
// stops the walk and must remain last. The constants m0 to m58 exist to make the unit "many" too
// large for text parsing, so trimming them would break the Messages test.
const MXOption kOptions[] = {
    {"flags", "a flag set", OFF(flags), MX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, UINT_MAX, D, "fl"},
    CONST_ENTRY("a", 1, "fl"),
    CONST_ENTRY("b", 2, "fl"),
    CONST_ENTRY("c", 4, "fl"),
    {"int", "an int", OFF(i), MX_OPT_TYPE_INT, {.i64 = 3}, 0, 10, D, "lvl"},
    CONST_ENTRY("low", 1, "lvl"),
    CONST_ENTRY("high", 9, "lvl"),
    {"int64", nullptr, OFF(i64), MX_OPT_TYPE_INT64, {.i64 = -5}, (double)INT64_MIN,
     (double)INT64_MAX, D, nullptr},
    {"double", nullptr, OFF(d), MX_OPT_TYPE_DOUBLE, {.dbl = 0.25}, -1e9, 1e9, D, nullptr},
    {"float", nullptr, OFF(f), MX_OPT_TYPE_FLOAT, {.dbl = 1.5}, -100, 100, D, nullptr},
    {"str", nullptr, OFF(str), MX_OPT_TYPE_STRING, {.str = "dflt"}, 0, 0, D, nullptr},
    {"q", nullptr, OFF(q), MX_OPT_TYPE_RATIONAL, {.dbl = 0.5}, 0, 100000, D, nullptr},
    {"bin", nullptr, OFF(bin), MX_OPT_TYPE_BINARY, {.str = "0aFF"}, 0, 0, D, nullptr},
    {"dict", nullptr, OFF(dict), MX_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, D, nullptr},
    {"u64", nullptr, OFF(u64), MX_OPT_TYPE_UINT64, {.i64 = 7}, 0, (double)UINT64_MAX, D,
     nullptr},
    {"size", nullptr, OFF(w), MX_OPT_TYPE_IMAGE_SIZE, {.str = "320x240"}, 0, INT_MAX, D,
     nullptr},
    {"pixfmt", nullptr, OFF(pix_fmt), MX_OPT_TYPE_PIXEL_FMT, {.i64 = MX_PIX_FMT_NONE}, 0, 0, D,
     nullptr},
    {"pixfmt_r", nullptr, OFF(pix_fmt_narrow), MX_OPT_TYPE_PIXEL_FMT, {.i64 = 0}, 0, 10, D,
     nullptr},
    {"smpfmt", nullptr, OFF(sample_fmt), MX_OPT_TYPE_SAMPLE_FMT, {.i64 = MX_SAMPLE_FMT_S16}, -1,
     INT_MAX, D, nullptr},
    {"rate", nullptr, OFF(rate), MX_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, 1000, D, nullptr},
    {"dur", nullptr, OFF(duration), MX_OPT_TYPE_DURATION, {.i64 = 1500000}, (double)INT64_MIN,
     (double)INT64_MAX, D, nullptr},
    {"color", nullptr, OFF(color), MX_OPT_TYPE_COLOR, {.str = "red"}, 0, 0, D, nullptr},
    {"layout", nullptr, OFF(ch_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0,
     (double)INT64_MAX, D, nullptr},
    {"bool", nullptr, OFF(b), MX_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1, D, nullptr},
    {"ro", nullptr, OFF(ro), MX_OPT_TYPE_INT, {.i64 = 42}, 0, 100,
     D | MX_OPT_FLAG_READONLY | MX_OPT_FLAG_EXPORT, nullptr},
    {"many", nullptr, OFF(many), MX_OPT_TYPE_INT, {.i64 = 0}, 0, 100, D | MX_OPT_FLAG_VIDEO,
     "many"},
    MANY(0), MANY(1), MANY(2), MANY(3), MANY(4), MANY(5), MANY(6), MANY(7), MANY(8), MANY(9),
    MANY(10), MANY(11), MANY(12), MANY(13), MANY(14), MANY(15), MANY(16), MANY(17), MANY(18),
    MANY(19), MANY(20), MANY(21), MANY(22), MANY(23), MANY(24), MANY(25), MANY(26), MANY(27),
    MANY(28), MANY(29), MANY(30), MANY(31), MANY(32), MANY(33), MANY(34), MANY(35), MANY(36),
    MANY(37), MANY(38), MANY(39), MANY(40), MANY(41), MANY(42), MANY(43), MANY(44), MANY(45),
    MANY(46), MANY(47), MANY(48), MANY(49), MANY(50), MANY(51), MANY(52), MANY(53), MANY(54),
    MANY(55), MANY(56), MANY(57), MANY(58),
    {},
};

// Kept to one option whose name is absent from kOptions, so finding it proves that the search went
// into the child.
const MXOption kChildOptions[] = {
    {"child_opt", nullptr, (int)offsetof(Child, child_opt), MX_OPT_TYPE_INT, {.i64 = 1}, 0, 50,
     D, nullptr},
    {},
};

// Has no child callbacks, so a walk that starts from the child ends at once.
const MXClass kChildClass = {"TestChild", mx_default_item_name, kChildOptions,
                             MXUTIL_VERSION_INT, 0, 0, nullptr, nullptr,
                             MX_CLASS_CATEGORY_NA, nullptr, nullptr};

// Follows the library's iteration protocol: a null prev asks for the first child, and any other
// prev asks for the one after it. With a single child the second call returns null and ends the
// walk; a null c->child ends it on the first call.
void *child_next(void *obj, void *prev)
{
    TestCtx *c = static_cast<TestCtx *>(obj);
    return (!prev && c->child) ? c->child : nullptr;
}

// The same protocol for classes. It needs no object, which lets a search with
// MX_OPT_SEARCH_FAKE_OBJ still reach the child's options.
const MXClass *child_class_next(const MXClass *prev) { return prev ? nullptr : &kChildClass; }

const MXClass kTestClass = {"TestCtx", mx_default_item_name, kOptions, MXUTIL_VERSION_INT, 0, 0,
                            child_next, child_class_next, MX_CLASS_CATEGORY_NA, nullptr,
                            nullptr};

// Shares the table and layout of kTestClass but is a different class, so a refused copy shows that
// class identity counts and not a matching layout.
const MXClass kOtherClass = {"Other", mx_default_item_name, kOptions, MXUTIL_VERSION_INT, 0, 0,
                             nullptr, nullptr, MX_CLASS_CATEGORY_NA, nullptr, nullptr};

// An object as an allocator would make it: zeroed, class set, defaults in.
struct Obj {
    // The zeroing is required: setting defaults frees the string and buffer it replaces, so the
    // pointers must start out null.
    TestCtx c{};
    Child child{};
    Obj()
    {
        // Both class pointers have to be in place before the defaults are set, since the option
        // table is found through them.
        c.cls = &kTestClass;
        child.cls = &kChildClass;
        // Points into this same Obj, so the object must stay where it was built and must not be
        // copied.
        c.child = &child;
        mx_opt_set_defaults(&c);
        // The child has its own class and table, so it gets its own call.
        mx_opt_set_defaults(&child);
    }
    // Only c owns memory through its options; Child holds a plain int. Tests may free c earlier
    // themselves, because freeing clears the pointers.
    ~Obj() { mx_opt_free(&c); }
    // Folds the three outcomes into one string so that tests can compare with a single EXPECT_EQ:
    // a negative code becomes "<error -22>", success with a null pointer becomes "<null>", and
    // anything else is the text itself. The library allocates the text, so it is copied and then
    // released here.
    std::string get(const char *name, int flags = 0)
    {
        uint8_t *v = nullptr;
        const int ret = mx_opt_get(&c, name, flags, &v);
        if (ret < 0)
            return "<error " + std::to_string(ret) + ">";
        if (!v)
            return "<null>";
        std::string s(reinterpret_cast<char *>(v));
        mx_free(v);
        return s;
    }
};

TEST(OptDefaults, EveryTypeGetsItsDefault)
{
    Obj o;
    EXPECT_EQ(o.c.flags, 0);
    EXPECT_EQ(o.c.i, 3);
    EXPECT_EQ(o.c.i64, -5);
    EXPECT_EQ(o.c.d, 0.25);
    EXPECT_EQ(o.c.f, 1.5f);
    EXPECT_STREQ(o.c.str, "dflt");
    // The table gives the default as the double 0.5, which is converted to the fraction 1/2.
    EXPECT_EQ(o.c.q.num, 1);
    EXPECT_EQ(o.c.q.den, 2);
    // An assertion that stops the test, because the next lines index into the buffer. The four hex
    // digits "0aFF" make two bytes.
    ASSERT_EQ(o.c.bin_len, 2);
    EXPECT_EQ(o.c.bin[0], 0x0A);
    EXPECT_EQ(o.c.bin[1], 0xFF);
    EXPECT_EQ(o.c.dict, nullptr);
    EXPECT_EQ(o.c.u64, 7u);
    EXPECT_EQ(o.c.w, 320);
    EXPECT_EQ(o.c.h, 240);
    EXPECT_EQ(o.c.pix_fmt, MX_PIX_FMT_NONE);
    EXPECT_EQ(o.c.sample_fmt, MX_SAMPLE_FMT_S16);
    EXPECT_EQ(o.c.rate.num, 25);
    EXPECT_EQ(o.c.rate.den, 1);
    EXPECT_EQ(o.c.duration, 1500000);
    EXPECT_EQ(o.c.color[0], 255);
    EXPECT_EQ(o.c.color[1], 0);
    EXPECT_EQ(o.c.color[3], 255);
    EXPECT_EQ(o.c.b, -1);
    EXPECT_EQ(o.c.ro, 0);  // read-only options keep the allocator's value
    EXPECT_EQ(o.child.child_opt, 1);
    // The walk also returns the named constants, and the default check answers 1 for those too.
    for (const MXOption *opt = nullptr; (opt = mx_opt_next(&o.c, opt));) {
        // ro holds 0 while its table default is 42, so it would fail this check; the line after
        // the loop expects exactly that.
        if (!(opt->flags & MX_OPT_FLAG_READONLY)) {
            EXPECT_EQ(mx_opt_is_set_to_default(&o.c, opt), 1) << opt->name;
        }
    }
    EXPECT_EQ(mx_opt_is_set_to_default_by_name(&o.c, "ro", 0), 0);

    // Calling it again frees what it replaces (ASan checks).
    mx_opt_set_defaults(&o.c);
    EXPECT_STREQ(o.c.str, "dflt");
}

TEST(OptDefaults, MaskSelectsOptions)
{
    Obj o;
    // Written straight into the fields, so both differ from their defaults of 3 and 0 before the
    // masked call.
    o.c.i = 9;
    o.c.many = 50;
    // The first argument picks the flag bits to look at and the second the value they must have.
    // Only many carries MX_OPT_FLAG_VIDEO, so it returns to 0 while int keeps 9.
    mx_opt_set_defaults2(&o.c, MX_OPT_FLAG_VIDEO, MX_OPT_FLAG_VIDEO);
    EXPECT_EQ(o.c.i, 9);
    EXPECT_EQ(o.c.many, 0);
}

// One row: set name to text, expect ret, then expect the option to read back as after. In a row
// that fails, after is the option's default, which proves that the refused value changed nothing.
struct TextCase {
    const char *name;
    const char *text;
    int ret;
    const char *after;  // mx_opt_get of the option afterwards
};

void run_text_cases(const TextCase *cases, size_t n)
{
    for (size_t k = 0; k < n; k++) {
        const TextCase &c = cases[k];
        // A new object per row keeps rows independent of each other, so they can be added, removed
        // or reordered freely.
        Obj o;
        mxtest::LogCapture log;
        EXPECT_EQ(mx_opt_set(&o.c, c.name, c.text, 0), c.ret)
            << c.name << " = " << (c.text ? c.text : "NULL");
        EXPECT_EQ(o.get(c.name), c.after) << c.name << " = " << (c.text ? c.text : "NULL");
    }
}

// Numeric text is evaluated as an expression, then checked against the option's range, then
// converted to the field's type. A parse failure gives EINVAL and a value outside the range gives
// ERANGE, so 1/0 counts as out of range and not as unreadable.
TEST(OptSet, Numbers)
{
    // The names min, max and default stand for the option's own limits and default, here 0, 10 and
    // 3, and low+high is 1 + 9 = 10, just inside the range. Halves go to the even neighbour: 3/2
    // is 1.5 and becomes 2, 10:4 is 2.5 and also becomes 2. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so it shows that integers keep full precision. The suffix k means 1000
    // and Ki 1024, and a trailing B multiplies by 8, giving 8192. 2^64 is one too large and is
    // stored as the largest uint64.
    const TextCase cases[] = {
        {"int", "5", 0, "5"},
        {"int", "11", MXERROR(ERANGE), "3"},
        {"int", "-1", MXERROR(ERANGE), "3"},
        {"int", "max", 0, "10"},
        {"int", "min", 0, "0"},
        {"int", "default", 0, "3"},
        {"int", "2*3", 0, "6"},
        {"int", "high", 0, "9"},
        {"int", "low+high", 0, "10"},
        {"int", "none", 0, "0"},
        {"int", "0x0A", 0, "10"},
        {"int", "1e1", 0, "10"},
        {"int", "4.5", 0, "4"},  // halves to even
        {"int", "5.5", 0, "6"},
        {"int", "3/2", 0, "2"},
        {"int", "10:4", 0, "2"},
        {"int", "1/0", MXERROR(ERANGE), "3"},
        {"int", "junk", MXERROR(EINVAL), "3"},
        {"int", "", MXERROR(EINVAL), "3"},
        {"int", nullptr, MXERROR(EINVAL), "3"},
        {"int64", "9223372036854775807", 0, "9223372036854775807"},
        {"int64", "-9223372036854775808", 0, "-9223372036854775808"},
        {"int64", "9007199254740993", 0, "9007199254740993"},
        {"int64", "1k", 0, "1000"},
        {"int64", "1Ki", 0, "1024"},
        {"int64", "1KiB", 0, "8192"},
        {"u64", "18446744073709551615", 0, "18446744073709551615"},
        {"u64", "9223372036854775808", 0, "9223372036854775808"},
        {"u64", "2^64", 0, "18446744073709551615"},
        {"u64", "-1", MXERROR(ERANGE), "7"},
        {"double", "0.5", 0, "0.500000"},
        {"double", "-3/4", 0, "-0.750000"},
        {"double", "2e9", MXERROR(ERANGE), "0.250000"},
        {"float", "1.25", 0, "1.250000"},
        {"float", "101", MXERROR(ERANGE), "1.500000"},
        {"q", "30000/1001", 0, "30000/1001"},
        {"q", "30000:1001", 0, "30000/1001"},
        {"q", "29.97", 0, "2997/100"},
        {"q", "3", 0, "3/1"},
        {"q", "1/3", 0, "1/3"},
        {"q", "-1/3", MXERROR(ERANGE), "1/2"},
        {"ro", "5", MXERROR(EINVAL), "0"},
    };
    run_text_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(OptSet, Flags)
{
    // The field starts at 0 in each row. Terms are combined from left to right: "all-a" clears bit
    // 1 from 0xFFFFFFFF and leaves 0xFFFFFFFE. 4294967295 is the largest value that fits in 32
    // bits, so the next number is refused, as is a fraction.
    const TextCase cases[] = {
        {"flags", "a+b", 0, "0x00000003"},
        {"flags", "a+b+c", 0, "0x00000007"},
        {"flags", "c", 0, "0x00000004"},
        {"flags", "+a", 0, "0x00000001"},
        {"flags", "all", 0, "0xFFFFFFFF"},
        {"flags", "all-a", 0, "0xFFFFFFFE"},
        {"flags", "0x10", 0, "0x00000010"},
        {"flags", "4294967295", 0, "0xFFFFFFFF"},
        {"flags", "4294967296", MXERROR(ERANGE), "0x00000000"},
        {"flags", "0.5", MXERROR(ERANGE), "0x00000000"},
        {"flags", "a+zz", MXERROR(EINVAL), "0x00000000"},  // nothing applied
        {"flags", "a+", MXERROR(EINVAL), "0x00000000"},
    };
    run_text_cases(cases, sizeof(cases) / sizeof(cases[0]));

    // One object is kept across the calls from here on, because a leading sign works on the value
    // already stored: a+b gives 3, -a leaves 2, and +a brings back 3.
    Obj o;
    ASSERT_EQ(mx_opt_set(&o.c, "flags", "a+b", 0), 0);
    ASSERT_EQ(mx_opt_set(&o.c, "flags", "-a", 0), 0);
    EXPECT_EQ(o.c.flags, 2);
    ASSERT_EQ(mx_opt_set(&o.c, "flags", "+a", 0), 0);
    EXPECT_EQ(o.c.flags, 3);
    EXPECT_EQ(mx_opt_flag_is_set(&o.c, "flags", "a"), 1);
    EXPECT_EQ(mx_opt_flag_is_set(&o.c, "flags", "c"), 0);
    EXPECT_EQ(mx_opt_flag_is_set(&o.c, "flags", "high"), 0);  // another unit
    // An unknown option reads as "not set" and gives 0, not a negative error code.
    EXPECT_EQ(mx_opt_flag_is_set(&o.c, "nosuch", "a"), 0);

    // Terms are limited to 255 characters.
    mxtest::LogCapture log;
    // The second term has 300 digits, past the limit. The a before it is valid and already set,
    // and the field staying at 3 shows the whole text was dropped.
    const std::string long_term = "a+" + std::string(300, '1');
    EXPECT_EQ(mx_opt_set(&o.c, "flags", long_term.c_str(), 0), MXERROR(EINVAL));
    EXPECT_EQ(o.c.flags, 3);
    // 254 zeros and a 4 make exactly 255 characters, so the leading sign does not count towards
    // the limit. The term is worth 4, and 3 + 4 gives 7.
    const std::string ok_term = "+" + std::string(254, '0') + "4";
    EXPECT_EQ(mx_opt_set(&o.c, "flags", ok_term.c_str(), 0), 0);
    EXPECT_EQ(o.c.flags, 7);
}

TEST(OptSet, Messages)
{
    struct Case {
        const char *name, *text, *message;
    };
    // Each row fails for a reason that has its own wording. For flags, 0.5 lies within the numeric
    // range but is no whole number, so it gets a message of its own. For pixfmt_r, 20 is a real
    // format number but lies outside the 0 to 10 that this option allows.
    const Case cases[] = {
        {"int", "11", "Value 11.000000 for parameter 'int' out of range [0 - 10]\n"},
        {"int", "junk", "Unable to parse option value \"junk\"\n"},
        {"flags", "0.5", "Value 0.500000 for parameter 'flags' is not a valid set of 32bit "
                         "integer flags\n"},
        {"size", "0x10", "Unable to parse option value \"0x10\" as image size\n"},
        {"pixfmt", "bogus", "Unable to parse option value \"bogus\" as pixel format\n"},
        {"smpfmt", "bogus", "Unable to parse option value \"bogus\" as sample format\n"},
        {"pixfmt_r", "20", "Value 20 for parameter 'pixfmt_r' out of pixel format range [0 - "
                           "10]\n"},
        {"rate", "fast", "Unable to parse option value \"fast\" as video rate\n"},
        {"dur", "1:60", "Unable to parse option value \"1:60\" as duration\n"},
        {"color", "nocolor", "Unable to parse option value \"nocolor\" as color\n"},
        {"layout", "bogus", "Unable to parse option value \"bogus\" as channel layout\n"},
        {"bool", "maybe", "Unable to parse option value \"maybe\" as boolean\n"},
        {"dict", "a=1", "Invalid option type.\n"},
        {"many", "m1*2", "const_values array too small for many\n"},
    };
    for (const Case &c : cases) {
        Obj o;
        mxtest::LogCapture log;
        // Only the sign is checked, since the rows fail with different codes.
        EXPECT_LT(mx_opt_set(&o.c, c.name, c.text, 0), 0) << c.name << " " << c.text;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    Obj o;
    mxtest::LogCapture log;
    // Even a plain 5 fails, though it uses no constant: the 59 constants of the unit are too many
    // for the array named in the message.
    EXPECT_EQ(mx_opt_set(&o.c, "many", "5", 0), MXERROR_PATCHWELCOME);
    // Null text is an error for a rate, whereas size, duration, boolean and several other types
    // accept it.
    EXPECT_EQ(mx_opt_set(&o.c, "rate", nullptr, 0), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("as video rate\n"));
}

TEST(OptSet, TextTypes)
{
    // Null text means "none", 0 or auto where the type has such a value, leaves color at its
    // default and is refused for bin. Format options take a name or a number, but the number must
    // be a real format: 183 is one past the last pixel format and 12 one past the last sample
    // format, and -1 has to be written as "none". Durations are stored in microseconds, so the
    // default 1500000 reads as 1.5 and 90ms as 0.09. Binary text needs an even count of hex
    // digits, which rules out "abc". A dictionary can be neither set nor read as text.
    const TextCase cases[] = {
        {"str", "hello", 0, "hello"},
        {"str", "", 0, ""},
        {"str", nullptr, 0, ""},
        {"bin", "DEADbeef", 0, "DEADBEEF"},
        {"bin", "", 0, ""},
        {"bin", nullptr, MXERROR(EINVAL), "0AFF"},
        {"bin", "abc", MXERROR(EINVAL), "0AFF"},
        {"bin", "zz", MXERROR(EINVAL), "0AFF"},
        {"size", "hd720", 0, "1280x720"},
        {"size", "640x480", 0, "640x480"},
        {"size", "none", 0, "0x0"},
        {"size", nullptr, 0, "0x0"},
        {"size", "0x10", MXERROR(EINVAL), "320x240"},
        {"pixfmt", "yuv420p", 0, "yuv420p"},
        {"pixfmt", "none", 0, "none"},
        {"pixfmt", nullptr, 0, "none"},
        {"pixfmt", "2", 0, "rgb24"},
        {"pixfmt", "0x1", 0, "yuyv422"},
        {"pixfmt", "183", MXERROR(EINVAL), "none"},
        {"pixfmt", "-1", MXERROR(EINVAL), "none"},
        {"pixfmt", "", MXERROR(EINVAL), "none"},
        {"pixfmt_r", "20", MXERROR(ERANGE), "yuv420p"},
        {"pixfmt_r", "none", MXERROR(ERANGE), "yuv420p"},
        {"smpfmt", "fltp", 0, "fltp"},
        {"smpfmt", "none", 0, "none"},
        {"smpfmt", "11", 0, "s64p"},
        {"smpfmt", "12", MXERROR(EINVAL), "s16"},
        {"rate", "ntsc", 0, "30000/1001"},
        {"rate", "50", 0, "50/1"},
        {"rate", "2000", MXERROR(ERANGE), "25/1"},
        {"dur", "1:02:03.5", 0, "1:02:03.5"},
        {"dur", "1.5", 0, "1.5"},
        {"dur", "90ms", 0, "0.09"},
        {"dur", "-2", 0, "-2"},
        {"dur", "1:00", 0, "1:00"},
        {"dur", "61.000001", 0, "1:01.000001"},
        {"dur", "0", 0, "0"},
        {"dur", nullptr, 0, "0"},
        {"dur", "x", MXERROR(EINVAL), "1.5"},
        {"color", "red@0.5", 0, "0xff000080"},
        {"color", "0x11223344", 0, "0x11223344"},
        {"color", nullptr, 0, "0xff0000ff"},
        {"layout", "none", 0, "0x0"},
        {"layout", nullptr, 0, "0x0"},
        {"layout", "stereo", 0, "0x3"},
        {"layout", "bogus", MXERROR(EINVAL), "0x0"},
        {"bool", "yes", 0, "true"},
        {"bool", "OFF", 0, "false"},
        {"bool", "eNaBlEd", 0, "true"},
        {"bool", "auto", 0, "auto"},
        {"bool", "1", 0, "true"},
        {"bool", "0", 0, "false"},
        {"bool", "-1", 0, "auto"},
        {"bool", "2", MXERROR(EINVAL), "auto"},
        {"bool", "maybe", MXERROR(EINVAL), "auto"},
        {"bool", nullptr, 0, "auto"},
        {"dict", "a=1", MXERROR(EINVAL), "<error -22>"},
    };
    run_text_cases(cases, sizeof(cases) / sizeof(cases[0]));

    Obj o;
    ASSERT_EQ(mx_opt_set(&o.c, "pixfmt", "182", 0), 0);  // the last format
    EXPECT_EQ(o.c.pix_fmt, (MXPixelFormat)182);
    EXPECT_EQ(mx_opt_set(&o.c, "nosuch", "1", 0), MXERROR_OPTION_NOT_FOUND);
    // A null object is reported like an unknown option.
    EXPECT_EQ(mx_opt_set(nullptr, "int", "1", 0), MXERROR_OPTION_NOT_FOUND);
    // MX_OPT_ALLOW_NULL makes a difference only when the stored pointer is null. Without it such a
    // string reads as empty, as the table above expects; with it the caller gets a null pointer.
    EXPECT_EQ(o.get("str", MX_OPT_ALLOW_NULL), "dflt");
    ASSERT_EQ(mx_opt_set(&o.c, "str", nullptr, 0), 0);
    EXPECT_EQ(o.get("str", MX_OPT_ALLOW_NULL), "<null>");
    // Empty text is a valid binary value of length zero and leaves no buffer behind.
    ASSERT_EQ(mx_opt_set(&o.c, "bin", "", 0), 0);
    EXPECT_EQ(o.get("bin", MX_OPT_ALLOW_NULL), "<null>");
}

TEST(OptSet, TypedSetters)
{
    Obj o;
    mxtest::LogCapture log;
    EXPECT_EQ(mx_opt_set_int(&o.c, "int", 7, 0), 0);
    EXPECT_EQ(o.c.i, 7);
    // 70 is above the maximum of 10, so the 7 stored before must survive.
    EXPECT_EQ(mx_opt_set_int(&o.c, "int", 70, 0), MXERROR(ERANGE));
    EXPECT_EQ(o.c.i, 7);
    EXPECT_EQ(mx_opt_set_int(&o.c, "int64", INT64_MAX, 0), 0);
    EXPECT_EQ(o.c.i64, INT64_MAX);
    // As a double this literal rounds up to 2^63, one more than an int64 can hold. The setter has
    // to limit it to INT64_MAX instead of converting it directly; the u64 call below does the same
    // with 2^64.
    EXPECT_EQ(mx_opt_set_double(&o.c, "int64", 9223372036854775807.0, 0), 0);
    EXPECT_EQ(o.c.i64, INT64_MAX);
    EXPECT_EQ(mx_opt_set_double(&o.c, "u64", 18446744073709551615.0, 0), 0);
    EXPECT_EQ(o.c.u64, UINT64_MAX);
    // 2^63 times 1.5 is 13835058055282163712, which a double holds exactly and which is above
    // INT64_MAX. It would be lost if the conversion went through a signed integer.
    EXPECT_EQ(mx_opt_set_double(&o.c, "u64", 9223372036854775808.0 * 1.5, 0), 0);
    EXPECT_EQ(o.c.u64, UINT64_C(13835058055282163712));
    // Both ends of the int64 range are read back by name. INT64_MIN in particular has no positive
    // counterpart that could be printed after a minus sign.
    EXPECT_EQ(mx_opt_set_int(&o.c, "dur", INT64_MIN, 0), 0);
    EXPECT_EQ(o.get("dur"), "INT64_MIN");
    EXPECT_EQ(mx_opt_set_int(&o.c, "dur", INT64_MAX, 0), 0);
    EXPECT_EQ(o.get("dur"), "INT64_MAX");
    EXPECT_EQ(mx_opt_set_q(&o.c, "q", mx_make_q(30000, 1001), 0), 0);
    EXPECT_EQ(o.get("q"), "30000/1001");
    // The sign sits in the denominator, but the value is still -1/3 and below the minimum of 0.
    EXPECT_EQ(mx_opt_set_q(&o.c, "q", mx_make_q(1, -3), 0), MXERROR(ERANGE));
    EXPECT_EQ(mx_opt_set_double(&o.c, "q", 0.75, 0), 0);
    EXPECT_EQ(o.get("q"), "3/4");
    EXPECT_EQ(mx_opt_set_int(&o.c, "str", 1, 0), MXERROR(EINVAL));
    EXPECT_EQ(mx_opt_set_int(&o.c, "ro", 1, 0), MXERROR(EINVAL));
    EXPECT_EQ(mx_opt_set_int(&o.c, "nosuch", 1, 0), MXERROR_OPTION_NOT_FOUND);

    const uint8_t bytes[] = {1, 2, 0xAB};
    EXPECT_EQ(mx_opt_set_bin(&o.c, "bin", bytes, 3, 0), 0);
    EXPECT_EQ(o.get("bin"), "0102AB");
    // No data and length 0 empties the option and is not an error, unlike the negative length
    // below.
    EXPECT_EQ(mx_opt_set_bin(&o.c, "bin", nullptr, 0, 0), 0);
    EXPECT_EQ(o.get("bin"), "");
    EXPECT_EQ(mx_opt_set_bin(&o.c, "bin", bytes, -1, 0), MXERROR(EINVAL));
    EXPECT_EQ(mx_opt_set_bin(&o.c, "str", bytes, 3, 0), MXERROR(EINVAL));

    EXPECT_EQ(mx_opt_set_image_size(&o.c, "size", 16, 9, 0), 0);
    EXPECT_EQ(o.get("size"), "16x9");
    log.clear();
    EXPECT_EQ(mx_opt_set_image_size(&o.c, "size", -1, 9, 0), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid negative size value -1x9 for size 'size'\n"));
    EXPECT_EQ(mx_opt_set_image_size(&o.c, "int", 1, 1, 0), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("The value set by option 'int' is not an image size.\n"));

    EXPECT_EQ(mx_opt_set_video_rate(&o.c, "rate", mx_make_q(24000, 1001), 0), 0);
    EXPECT_EQ(o.get("rate"), "24000/1001");
    EXPECT_EQ(mx_opt_set_video_rate(&o.c, "rate", mx_make_q(2000, 1), 0), MXERROR(ERANGE));
    // q is a rational too, but not of the video rate type. The setters for special types insist on
    // their own type, even when the stored form matches.
    EXPECT_EQ(mx_opt_set_video_rate(&o.c, "q", mx_make_q(1, 1), 0), MXERROR(EINVAL));

    EXPECT_EQ(mx_opt_set_pixel_fmt(&o.c, "pixfmt", MX_PIX_FMT_YUV420P, 0), 0);
    EXPECT_EQ(o.c.pix_fmt, MX_PIX_FMT_YUV420P);
    // MX_PIX_FMT_NB is a count, so it is the first value past the last format.
    EXPECT_EQ(mx_opt_set_pixel_fmt(&o.c, "pixfmt", (MXPixelFormat)MX_PIX_FMT_NB, 0),
              MXERROR(ERANGE));
    EXPECT_EQ(mx_opt_set_pixel_fmt(&o.c, "smpfmt", MX_PIX_FMT_YUV420P, 0), MXERROR(EINVAL));
    // Allowed because this option's minimum is -1, the value of "none".
    EXPECT_EQ(mx_opt_set_sample_fmt(&o.c, "smpfmt", MX_SAMPLE_FMT_NONE, 0), 0);
    EXPECT_EQ(o.c.sample_fmt, MX_SAMPLE_FMT_NONE);
    EXPECT_EQ(mx_opt_set_channel_layout(&o.c, "layout", 0x3F, 0), 0);
    EXPECT_EQ(o.get("layout"), "0x3f");
    EXPECT_EQ(mx_opt_set_channel_layout(&o.c, "int", 3, 0), MXERROR(EINVAL));

    MXDictionary *d = nullptr;
    mx_dict_set(&d, "k", "v", 0);
    EXPECT_EQ(mx_opt_set_dict_val(&o.c, "dict", d, 0), 0);
    // The caller's dictionary is freed before the option is read back, so this only works because
    // the setter stored its own copy.
    mx_dict_free(&d);
    // The getter also hands out a copy, which the test must free; the object keeps its own until
    // the null set below clears it.
    EXPECT_EQ(mx_opt_get_dict_val(&o.c, "dict", 0, &d), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(mx_dict_get(d, "k", nullptr, 0)->value, "v");
    mx_dict_free(&d);
    EXPECT_EQ(mx_opt_set_dict_val(&o.c, "dict", nullptr, 0), 0);
    EXPECT_EQ(o.c.dict, nullptr);
    EXPECT_EQ(mx_opt_set_dict_val(&o.c, "str", nullptr, 0), MXERROR(EINVAL));
}

TEST(OptGet, TypedReads)
{
    Obj o;
    int64_t i;
    double d;
    MXRational q;
    ASSERT_EQ(mx_opt_get_int(&o.c, "int", 0, &i), 0);
    EXPECT_EQ(i, 3);
    // 2^53 + 1 again, this time to show that the typed read does not pass through a double.
    ASSERT_EQ(mx_opt_set(&o.c, "int64", "9007199254740993", 0), 0);
    ASSERT_EQ(mx_opt_get_int(&o.c, "int64", 0, &i), 0);
    EXPECT_EQ(i, 9007199254740993LL);
    ASSERT_EQ(mx_opt_get_int(&o.c, "flags", 0, &i), 0);
    EXPECT_EQ(i, 0);
    // The field is a signed int with every bit set, yet flags are read as unsigned, so the result
    // is 4294967295 and not -1.
    ASSERT_EQ(mx_opt_set(&o.c, "flags", "all", 0), 0);
    ASSERT_EQ(mx_opt_get_int(&o.c, "flags", 0, &i), 0);
    EXPECT_EQ(i, 4294967295LL);
    ASSERT_EQ(mx_opt_get_double(&o.c, "q", 0, &d), 0);
    EXPECT_EQ(d, 0.5);
    ASSERT_EQ(mx_opt_get_q(&o.c, "int", 0, &q), 0);
    EXPECT_EQ(q.num, 3);
    EXPECT_EQ(q.den, 1);
    ASSERT_EQ(mx_opt_set(&o.c, "q", "30000/1001", 0), 0);
    ASSERT_EQ(mx_opt_get_q(&o.c, "q", 0, &q), 0);
    EXPECT_EQ(q.num, 30000);
    EXPECT_EQ(q.den, 1001);
    // The stored double 0.25 comes back as the fraction 1/4.
    ASSERT_EQ(mx_opt_get_q(&o.c, "double", 0, &q), 0);
    EXPECT_EQ(q.num, 1);
    EXPECT_EQ(q.den, 4);
    EXPECT_EQ(mx_opt_get_int(&o.c, "str", 0, &i), MXERROR(EINVAL));
    EXPECT_EQ(mx_opt_get_int(&o.c, "nosuch", 0, &i), MXERROR_OPTION_NOT_FOUND);

    int w, h;
    ASSERT_EQ(mx_opt_get_image_size(&o.c, "size", 0, &w, &h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    {
        mxtest::LogCapture log;
        EXPECT_EQ(mx_opt_get_image_size(&o.c, "int", 0, &w, &h), MXERROR(EINVAL));
        EXPECT_TRUE(log.contains("The value for option 'int' is not an image size.\n"));
    }
    ASSERT_EQ(mx_opt_get_video_rate(&o.c, "rate", 0, &q), 0);
    EXPECT_EQ(q.num, 25);
    MXPixelFormat pf;
    ASSERT_EQ(mx_opt_get_pixel_fmt(&o.c, "pixfmt", 0, &pf), 0);
    EXPECT_EQ(pf, MX_PIX_FMT_NONE);
    MXSampleFormat sf;
    ASSERT_EQ(mx_opt_get_sample_fmt(&o.c, "smpfmt", 0, &sf), 0);
    EXPECT_EQ(sf, MX_SAMPLE_FMT_S16);
    EXPECT_EQ(mx_opt_get_sample_fmt(&o.c, "pixfmt", 0, &sf), MXERROR(EINVAL));
    int64_t cl;
    ASSERT_EQ(mx_opt_set(&o.c, "layout", "stereo", 0), 0);
    ASSERT_EQ(mx_opt_get_channel_layout(&o.c, "layout", 0, &cl), 0);
    EXPECT_EQ(cl, 3);

    // Text forms longer than 127 characters are refused.
    ASSERT_EQ(mx_opt_set_double(&o.c, "double", 1e8, 0), 0);
    EXPECT_EQ(o.get("double"), "100000000.000000");
    // Stored directly because the setter would refuse anything above 1e9. Written out with six
    // decimals, 1e300 has 301 digits before the point and so exceeds the limit, and v must stay
    // null.
    o.c.d = 1e300;
    uint8_t *v = nullptr;
    EXPECT_EQ(mx_opt_get(&o.c, "double", 0, &v), MXERROR(EINVAL));
    EXPECT_EQ(v, nullptr);
}

// The eval functions parse text by an option's rules but write to the caller's variable. The
// option is looked up first, as they take the table entry and not a name.
TEST(OptEval, DoesNotStore)
{
    Obj o;
    const MXOption *i = mx_opt_find(&o.c, "int", nullptr, 0, 0);
    const MXOption *fl = mx_opt_find(&o.c, "flags", nullptr, 0, 0);
    const MXOption *q = mx_opt_find(&o.c, "q", nullptr, 0, 0);
    ASSERT_TRUE(i && fl && q);
    int v = 0;
    EXPECT_EQ(mx_opt_eval_int(&o.c, i, "max-1", &v), 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(o.c.i, 3);
    // Starts at 1 while the object's own flags are 0. The result 3 shows that a leading + works on
    // the caller's variable; based on the field it would be 2.
    int bits = 1;
    EXPECT_EQ(mx_opt_eval_flags(&o.c, fl, "+b", &bits), 0);
    EXPECT_EQ(bits, 3);
    MXRational r;
    EXPECT_EQ(mx_opt_eval_q(&o.c, q, "2/3", &r), 0);
    EXPECT_EQ(r.num, 2);
    EXPECT_EQ(r.den, 3);
    int64_t i64;
    EXPECT_EQ(mx_opt_eval_int64(&o.c, i, "1", &i64), MXERROR(EINVAL));  // wrong type
    double d;
    // The names min and default resolve here as well, to -1e9 for this option and to 1.5 for the
    // float below.
    EXPECT_EQ(mx_opt_eval_double(&o.c, mx_opt_find(&o.c, "double", nullptr, 0, 0), "min", &d),
              0);
    EXPECT_EQ(d, -1e9);
    float f;
    EXPECT_EQ(mx_opt_eval_float(&o.c, mx_opt_find(&o.c, "float", nullptr, 0, 0), "default", &f),
              0);
    EXPECT_EQ(f, 1.5f);
}

TEST(OptFind, SearchRules)
{
    Obj o;
    void *target = nullptr;
    EXPECT_EQ(mx_opt_find(nullptr, "int", nullptr, 0, 0), nullptr);
    // The address of a null class pointer acts as an object without a class, for which the search
    // finds nothing.
    const MXClass *no_class = nullptr;
    EXPECT_EQ(mx_opt_find(&no_class, "int", nullptr, 0, 0), nullptr);
    EXPECT_EQ(mx_opt_find(&o.c, "Int", nullptr, 0, 0), nullptr);  // names are case-sensitive
    EXPECT_EQ(mx_opt_find(&o.c, "a", nullptr, 0, 0), nullptr);    // constants need their unit
    const MXOption *a = mx_opt_find(&o.c, "a", "fl", 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, MX_OPT_TYPE_CONST);
    EXPECT_EQ(mx_opt_find(&o.c, "a", "lvl", 0, 0), nullptr);
    // int belongs to the unit "lvl", but a search with a unit looks only for constants, so the
    // option itself is not returned.
    EXPECT_EQ(mx_opt_find(&o.c, "int", "lvl", 0, 0), nullptr);
    EXPECT_NE(mx_opt_find(&o.c, "many", nullptr, MX_OPT_FLAG_VIDEO, 0), nullptr);
    EXPECT_EQ(mx_opt_find(&o.c, "int", nullptr, MX_OPT_FLAG_VIDEO, 0), nullptr);

    // Children: only when asked, and the child owns the field.
    EXPECT_EQ(mx_opt_find(&o.c, "child_opt", nullptr, 0, 0), nullptr);
    // mx_opt_find2 also reports which object owns the option. Callers need that, because the
    // entry's offset counts from the child and not from o.c.
    const MXOption *co = mx_opt_find2(&o.c, "child_opt", nullptr, 0, MX_OPT_SEARCH_CHILDREN,
                                      &target);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(target, &o.child);
    EXPECT_EQ(mx_opt_set(&o.c, "child_opt", "7", MX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(o.child.child_opt, 7);
    EXPECT_EQ(mx_opt_set(&o.c, "child_opt", "7", 0), MXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(mx_opt_child_next(&o.c, nullptr), &o.child);
    EXPECT_EQ(mx_opt_child_next(&o.c, &o.child), nullptr);
    EXPECT_EQ(mx_opt_child_next(&o.child, nullptr), nullptr);

    // Classes alone: found, but no object to own it.
    const MXClass *fake = &kTestClass;
    // Set to something non-null first, so that the null seen afterwards proves that the call wrote
    // to it.
    target = &o;
    co = mx_opt_find2(&fake, "child_opt", nullptr, 0,
                      MX_OPT_SEARCH_CHILDREN | MX_OPT_SEARCH_FAKE_OBJ, &target);
    EXPECT_EQ(co, &kChildOptions[0]);
    EXPECT_EQ(target, nullptr);
    target = &o;
    EXPECT_EQ(mx_opt_find2(&fake, "int", nullptr, 0, MX_OPT_SEARCH_FAKE_OBJ, &target),
              &kOptions[4]);
    EXPECT_EQ(target, nullptr);
    // The option exists in the class, but there is no object with a field to write, so the setter
    // reports it as not found.
    EXPECT_EQ(mx_opt_set(&fake, "int", "1", MX_OPT_SEARCH_FAKE_OBJ), MXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(mx_opt_child_class_next(&kTestClass, nullptr), &kChildClass);
    EXPECT_EQ(mx_opt_child_class_next(&kChildClass, nullptr), nullptr);

    // Adds the entry's offset to the object's address. Constants have no field, so asking for "a"
    // gives null just like an unknown name.
    EXPECT_EQ(mx_opt_ptr(&kTestClass, &o.c, "int"), &o.c.i);
    EXPECT_EQ(mx_opt_ptr(&kTestClass, &o.c, "size"), &o.c.w);
    EXPECT_EQ(mx_opt_ptr(&kTestClass, &o.c, "a"), nullptr);
    EXPECT_EQ(mx_opt_ptr(&kTestClass, &o.c, "nosuch"), nullptr);

    const MXOption *first = mx_opt_next(&o.c, nullptr);
    EXPECT_EQ(first, &kOptions[0]);
    EXPECT_EQ(mx_opt_next(&o.c, first), &kOptions[1]);
    // The array size includes the empty end entry, so minus 2 is the index of the last real one,
    // m58.
    EXPECT_EQ(mx_opt_next(&o.c, &kOptions[sizeof(kOptions) / sizeof(kOptions[0]) - 2]), nullptr);
}

TEST(OptDict, LeftoversAndErrors)
{
    Obj o;
    MXDictionary *d = nullptr;
    mx_dict_set(&d, "int", "5", 0);
    mx_dict_set(&d, "bogus", "1", 0);
    mx_dict_set(&d, "str", "hello", 0);
    // MX_DICT_FLAG_MULTIKEY adds a second "bogus" beside the first instead of replacing it. Both
    // must come back as leftovers, in their original order.
    mx_dict_set(&d, "bogus", "2", MX_DICT_FLAG_MULTIKEY);
    // Takes the address of the dictionary pointer, because entries that match an option are used
    // up and the caller is left with only the unknown ones.
    ASSERT_EQ(mx_opt_set_dict(&o.c, &d), 0);
    EXPECT_EQ(o.c.i, 5);
    EXPECT_STREQ(o.c.str, "hello");
    ASSERT_EQ(mx_dict_count(d), 2);
    EXPECT_STREQ(d->elems[0].key, "bogus");
    EXPECT_STREQ(d->elems[0].value, "1");
    EXPECT_STREQ(d->elems[1].value, "2");
    mx_dict_free(&d);

    mx_dict_set(&d, "int", "6", 0);
    ASSERT_EQ(mx_opt_set_dict(&o.c, &d), 0);
    EXPECT_EQ(d, nullptr);  // all used
    EXPECT_EQ(o.c.i, 6);

    mx_dict_set(&d, "str", "x", 0);
    mx_dict_set(&d, "int", "99", 0);
    mx_dict_set(&d, "bogus", "1", 0);
    // Remembers the pointer, to show that a failing call leaves the caller's dictionary as it was:
    // 99 exceeds the maximum of int, and all three entries are still there, including str, which
    // comes before the failing one.
    const MXDictionary *before = d;
    mxtest::LogCapture log;
    EXPECT_EQ(mx_opt_set_dict(&o.c, &d), MXERROR(ERANGE));
    EXPECT_TRUE(log.contains("Error setting option int to value 99.\n"));
    EXPECT_EQ(d, before);
    EXPECT_EQ(mx_dict_count(d), 3);
    mx_dict_free(&d);

    MXDictionary *none = nullptr;
    EXPECT_EQ(mx_opt_set_dict(&o.c, &none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(mx_opt_set_dict(&o.c, nullptr), 0);

    mx_dict_set(&d, "child_opt", "3", 0);
    ASSERT_EQ(mx_opt_set_dict2(&o.c, &d, MX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(o.child.child_opt, 3);
    EXPECT_EQ(d, nullptr);
}

TEST(OptStrings, SetOptionsString)
{
    Obj o;
    mxtest::LogCapture log;
    // The parser sees x\:y, and the backslash keeps that colon from ending the pair. The return
    // value is the number of pairs set, and the child's option is reached without any search flag.
    EXPECT_EQ(mx_set_options_string(&o.c, "int=5:str=x\\:y:child_opt=9", "=", ":"), 3);
    EXPECT_EQ(o.c.i, 5);
    EXPECT_STREQ(o.c.str, "x:y");
    EXPECT_EQ(o.child.child_opt, 9);
    EXPECT_TRUE(log.contains("Setting entry with key 'int' to value '5'\n"));
    EXPECT_EQ(mx_set_options_string(&o.c, "", "=", ":"), 0);

    log.clear();
    EXPECT_EQ(mx_set_options_string(&o.c, "int", "=", ":"), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Missing key or no key/value separator found after key 'int'\n"));
    log.clear();
    EXPECT_EQ(mx_set_options_string(&o.c, "=4", "=", ":"), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Missing key or no key/value separator found after key ''\n"));
    log.clear();
    EXPECT_EQ(mx_set_options_string(&o.c, "nokey=1", "=", ":"), MXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Key 'nokey' not found.\n"));
    // Pairs are applied one at a time with no rollback: 40 fails the range check, but the 4 from
    // the first pair stays.
    EXPECT_EQ(mx_set_options_string(&o.c, "int=4:int=40", "=", ":"), MXERROR(ERANGE));
    EXPECT_EQ(o.c.i, 4);
}

TEST(OptStrings, SetFromStringWithShorthand)
{
    Obj o;
    // Names for values given without a key, used in order. The null marks the end of the list.
    const char *const shorthand[] = {"int", "str", nullptr};
    mxtest::LogCapture log;
    EXPECT_EQ(mx_opt_set_from_string(&o.c, "7:hello", shorthand, "=", ":"), 2);
    EXPECT_EQ(o.c.i, 7);
    EXPECT_STREQ(o.c.str, "hello");
    EXPECT_TRUE(log.contains("Setting 'int' to value '7'\n"));

    // An explicit key ends the implicit ones.
    EXPECT_EQ(mx_opt_set_from_string(&o.c, "2:double=0.5:3", shorthand, "=", ":"),
              MXERROR(EINVAL));
    EXPECT_EQ(o.c.i, 2);
    EXPECT_EQ(o.c.d, 0.5);
    EXPECT_TRUE(log.contains("No option name near '3'\n"));

    log.clear();
    EXPECT_EQ(mx_opt_set_from_string(&o.c, "unknown=1", shorthand, "=", ":"),
              MXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Option 'unknown' not found\n"));
    EXPECT_EQ(mx_opt_set_from_string(&o.c, "5", nullptr, "=", ":"), MXERROR(EINVAL));
    // Three bare values but only two names, so the third one fails.
    EXPECT_EQ(mx_opt_set_from_string(&o.c, "1:2:3", shorthand, "=", ":"), MXERROR(EINVAL));

    const char *opts = "  my-key.x = some value ,next=1";
    char *key = nullptr, *val = nullptr;
    // Spaces around the key and the value are dropped, while those inside the value stay. opts
    // moves up to the pair separator but not past it, so a caller that loops has to step over the
    // comma itself.
    ASSERT_EQ(mx_opt_get_key_value(&opts, "=", ",", 0, &key, &val), 0);
    EXPECT_STREQ(key, "my-key.x");
    EXPECT_STREQ(val, "some value");
    EXPECT_STREQ(opts, ",next=1");
    mx_free(key);
    mx_free(val);
    opts = "novalue";
    // On failure opts does not move, which lets the next call try the same text again.
    EXPECT_EQ(mx_opt_get_key_value(&opts, "=", ",", 0, &key, &val), MXERROR(EINVAL));
    EXPECT_STREQ(opts, "novalue");
    // With MX_OPT_FLAG_IMPLICIT_KEY a missing key is no error: the key comes back null and the
    // whole text becomes the value.
    ASSERT_EQ(mx_opt_get_key_value(&opts, "=", ",", MX_OPT_FLAG_IMPLICIT_KEY, &key, &val), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_STREQ(val, "novalue");
    mx_free(val);
}

TEST(OptSerialize, FiltersAndEscapes)
{
    Obj o;
    char *s = nullptr;
    ASSERT_EQ(mx_opt_serialize(&o.c, 0, MX_OPT_SERIALIZE_SKIP_DEFAULTS, &s, '=', ','), 0);
    EXPECT_STREQ(s, "ro=0");  // read-only keeps its allocator value, not the default
    mx_free(s);

    ASSERT_EQ(mx_opt_set(&o.c, "str", "a=b,c\\d", 0), 0);
    ASSERT_EQ(mx_opt_set(&o.c, "int", "9", 0), 0);
    ASSERT_EQ(mx_opt_serialize(&o.c, 0, MX_OPT_SERIALIZE_SKIP_DEFAULTS, &s, '=', ','), 0);
    // Both separators and the backslash itself are escaped inside values, otherwise the text could
    // not be split again.
    EXPECT_STREQ(s, "int=9,str=a\\=b\\,c\\\\d,ro=0");
    mx_free(s);

    // The text sets the same values again.
    ASSERT_EQ(mx_opt_serialize(&o.c, 0, MX_OPT_SERIALIZE_SKIP_DEFAULTS, &s, '=', ':'), 0);
    Obj o2;
    mxtest::LogCapture log;
    // ro comes last in the text, so int and str are already set when it fails, and the checks
    // below can still see them.
    EXPECT_EQ(mx_set_options_string(&o2.c, s, "=", ":"), MXERROR(EINVAL));  // ro refuses
    EXPECT_EQ(o2.c.i, 9);
    EXPECT_STREQ(o2.c.str, "a=b,c\\d");
    mx_free(s);

    // Selects options by flag. many is listed even though it holds its default, because the skip
    // flag is not passed.
    ASSERT_EQ(mx_opt_serialize(&o.c, MX_OPT_FLAG_VIDEO, 0, &s, '=', ','), 0);
    EXPECT_STREQ(s, "many=0");
    mx_free(s);
    // With the exact flag an option's flags must equal D and not merely include it, which leaves
    // out many with its extra video bit.
    ASSERT_EQ(mx_opt_serialize(&o.c, D, MX_OPT_SERIALIZE_OPT_FLAGS_EXACT, &s, '=', ','), 0);
    EXPECT_EQ(std::string(s).find("many="), std::string::npos);
    EXPECT_NE(std::string(s).find("flags=0x00000000,int=9,int64=-5,"), std::string::npos);
    mx_free(s);

    // Separators must differ from each other, and neither may be a NUL or the backslash used for
    // escaping.
    for (auto seps : {std::pair<char, char>{'=', '='}, {'\0', ','}, {'\\', ','}, {'=', '\\'}}) {
        log.clear();
        EXPECT_EQ(mx_opt_serialize(&o.c, 0, 0, &s, seps.first, seps.second), MXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Invalid separator(s) found."));
    }
}

TEST(OptCopyFree, DeepCopies)
{
    Obj a;
    ASSERT_EQ(mx_opt_set(&a.c, "str", "copied", 0), 0);
    ASSERT_EQ(mx_opt_set(&a.c, "bin", "010203", 0), 0);
    ASSERT_EQ(mx_opt_set(&a.c, "size", "hd1080", 0), 0);
    ASSERT_EQ(mx_opt_set(&a.c, "color", "blue", 0), 0);
    MXDictionary *d = nullptr;
    mx_dict_set(&d, "k", "v", 0);
    ASSERT_EQ(mx_opt_set_dict_val(&a.c, "dict", d, 0), 0);
    mx_dict_free(&d);

    Obj b;
    ASSERT_EQ(mx_opt_copy(&b.c, &a.c), 0);
    EXPECT_STREQ(b.c.str, "copied");
    // Equal text at different addresses: each object owns its buffers and frees them on its own,
    // and sharing one would free it twice.
    EXPECT_NE(b.c.str, a.c.str);
    ASSERT_EQ(b.c.bin_len, 3);
    EXPECT_NE(b.c.bin, a.c.bin);
    EXPECT_EQ(b.c.bin[2], 3);
    EXPECT_EQ(b.c.w, 1920);
    EXPECT_EQ(b.c.h, 1080);
    EXPECT_EQ(b.c.color[2], 255);
    ASSERT_NE(b.c.dict, nullptr);
    EXPECT_NE(b.c.dict, a.c.dict);
    EXPECT_STREQ(mx_dict_get(b.c.dict, "k", nullptr, 0)->value, "v");

    // A shallow copy that shares pointers is made deep without freeing them.
    TestCtx shallow = a.c;
    ASSERT_EQ(mx_opt_copy(&shallow, &a.c), 0);
    EXPECT_NE(shallow.str, a.c.str);
    mx_opt_free(&shallow);

    // Copying normally replaces the target's buffers, which here are also the source, so the
    // values must still be there afterwards.
    EXPECT_EQ(mx_opt_copy(&a.c, &a.c), 0);  // onto itself: nothing lost or leaked
    EXPECT_STREQ(a.c.str, "copied");

    // Only zeroed, with no defaults set, so it owns nothing and needs no cleanup.
    TestCtx other{};
    other.cls = &kOtherClass;
    EXPECT_EQ(mx_opt_copy(&other, &a.c), MXERROR(EINVAL));
    EXPECT_EQ(mx_opt_copy(&b.c, nullptr), MXERROR(EINVAL));

    mx_opt_free(&a.c);
    EXPECT_EQ(a.c.str, nullptr);
    EXPECT_EQ(a.c.bin, nullptr);
    EXPECT_EQ(a.c.bin_len, 0);
    EXPECT_EQ(a.c.dict, nullptr);
    mx_opt_free(&a.c);  // twice is harmless
}

TEST(OptRanges, DefaultQuery)
{
    Obj o;
    MXOptionRanges *r = nullptr;
    // Returns the number of ranges, and the single one repeats the table's limits.
    ASSERT_EQ(mx_opt_query_ranges(&r, &o.c, "int", 0), 1);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->nb_ranges, 1);
    EXPECT_EQ(r->range[0]->value_min, 0);
    EXPECT_EQ(r->range[0]->value_max, 10);
    EXPECT_EQ(r->range[0]->is_range, 1);
    mx_opt_freep_ranges(&r);
    EXPECT_EQ(r, nullptr);
    // The table gives 0 and 0 as limits for pixfmt, which stands for the full set of formats: -1
    // for none up to the last one. pixfmt_r gives real limits and keeps them.
    ASSERT_EQ(mx_opt_query_ranges(&r, &o.c, "pixfmt", 0), 1);
    EXPECT_EQ(r->range[0]->value_min, -1);
    EXPECT_EQ(r->range[0]->value_max, MX_PIX_FMT_NB - 1);
    mx_opt_freep_ranges(&r);
    // A string has no numeric range, which is a different error from an unknown name. r is still
    // null from the call above and must remain so.
    EXPECT_EQ(mx_opt_query_ranges(&r, &o.c, "str", 0), MXERROR(ENOSYS));
    EXPECT_EQ(mx_opt_query_ranges(&r, &o.c, "nosuch", 0), MXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(r, nullptr);
}

TEST(OptShow, ListsOptions)
{
    Obj o;
    mxtest::LogCapture log(MX_LOG_INFO);
    // The last argument names flags to leave out, so many is hidden, while int is listed along
    // with constants such as high.
    EXPECT_EQ(mx_opt_show2(&o.c, nullptr, 0, MX_OPT_FLAG_VIDEO), 0);
    EXPECT_TRUE(log.contains("TestCtx MXOptions:\n"));
    EXPECT_TRUE(log.contains("an int"));
    EXPECT_TRUE(log.contains("high"));
    EXPECT_FALSE(log.contains("many"));
}

TEST(OptAlloc, FailuresAreReported)
{
    // The body has to cope with a failure at any allocation, so most results are ignored and
    // everything is released at the end whatever happened before.
    mxtest::for_each_alloc_failure([] {
        // Built by hand instead of through Obj, and child stays null, which child_next treats as
        // having no children.
        TestCtx c{};
        c.cls = &kTestClass;
        mx_opt_set_defaults(&c);
        int ret = mx_opt_set(&c, "str", "text", 0);
        // A failed allocation is the only acceptable reason for an error here, since the text
        // itself is valid.
        EXPECT_TRUE(ret == 0 || ret == MXERROR(ENOMEM));
        mx_opt_set(&c, "bin", "0102", 0);
        mx_opt_set(&c, "int", "2*3", 0);
        // Starts null, like s below, so the later free gets a defined pointer even when the call
        // in between produced nothing.
        MXDictionary *d = nullptr;
        mx_dict_set(&d, "int", "1", 0);
        // An unknown key, so that the path which collects leftovers also runs under failing
        // allocations.
        mx_dict_set(&d, "bogus", "1", 0);
        mx_opt_set_dict(&c, &d);
        mx_dict_free(&d);
        TestCtx copy{};
        copy.cls = &kTestClass;
        mx_opt_copy(&copy, &c);
        char *s = nullptr;
        mx_opt_serialize(&c, 0, 0, &s, '=', ',');
        mx_free(s);
        mx_opt_free(&copy);
        mx_opt_free(&c);
    });
}

}  // namespace

// Binary options hold keys and IVs: a rejected value is never echoed to the log.
TEST(OptBinary, RejectedValuesStayOutOfTheLog)
{
    // Two ways to be invalid: the first has an even length but ends in a character that is not a
    // hex digit, the second is all digits but has an odd count of 19.
    const char *secrets[] = {"00112233445566778899aabbccddeefz", "0011223344556677889"};
    for (const char *secret : secrets) {
        Obj o;
        mxtest::LogCapture log;
        EXPECT_EQ(mx_opt_set(&o.c, "bin", secret, 0), MXERROR(EINVAL)) << secret;
        MXDictionary *d = nullptr;
        ASSERT_EQ(mx_dict_set(&d, "bin", secret, 0), 0);
        // The second route to the same setter. The dictionary code logs a message of its own that
        // names the value, so it has to hide it separately.
        EXPECT_EQ(mx_opt_set_dict(&o.c, &d), MXERROR(EINVAL));
        mx_dict_free(&d);
        EXPECT_TRUE(log.contains("Unable to parse option value \"(hidden)\" as binary\n"));
        EXPECT_TRUE(log.contains("Error setting option bin to value (hidden).\n"));
        // Looks through every captured line and not just the two expected ones. Both inputs begin
        // with these ten digits, so even a partly printed value would be noticed.
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find("0011223344"), std::string::npos) << line;
    }
}
