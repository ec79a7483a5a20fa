// Parsers for sizes, rates, ratios, colours, times and URL query tags.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "libmxutil/error.h"
#include "libmxutil/parseutils.h"
#include "support/test_support.h"

namespace {

// Drives the text parsers through tables of input strings and expected results, one loop per
// table, with the input streamed into most checks so that a failure names its row. Output
// variables are preset to marker values, so a result the parser failed to write, or wrote when it
// should not have, shows up. Rejected input matters as much as accepted input here: the tests pin
// error codes, log texts and what is left in the output after a failure. The tests share no
// mutable state and can run in any order; the colour reference table is constant.
TEST(VideoSize, Abbreviations)
{
    struct Case {
        const char *abbr;
        int w, h;
    };
    const Case cases[] = {
        {"ntsc", 720, 480},      {"pal", 720, 576},       {"qntsc", 352, 240},
        {"qpal", 352, 288},      {"sntsc", 640, 480},     {"spal", 768, 576},
        {"film", 352, 240},      {"ntsc-film", 352, 240}, {"sqcif", 128, 96},
        {"qcif", 176, 144},      {"cif", 352, 288},       {"4cif", 704, 576},
        {"16cif", 1408, 1152},   {"qqvga", 160, 120},     {"qvga", 320, 240},
        {"vga", 640, 480},       {"svga", 800, 600},      {"xga", 1024, 768},
        {"uxga", 1600, 1200},    {"qxga", 2048, 1536},    {"sxga", 1280, 1024},
        {"qsxga", 2560, 2048},   {"hsxga", 5120, 4096},   {"wvga", 852, 480},
        {"wxga", 1366, 768},     {"wsxga", 1600, 1024},   {"wuxga", 1920, 1200},
        {"woxga", 2560, 1600},   {"wqsxga", 3200, 2048},  {"wquxga", 3840, 2400},
        {"whsxga", 6400, 4096},  {"whuxga", 7680, 4800},  {"cga", 320, 200},
        {"ega", 640, 350},       {"hd480", 852, 480},     {"hd720", 1280, 720},
        {"hd1080", 1920, 1080},  {"2k", 2048, 1080},      {"2kdci", 2048, 1080},
        {"2kflat", 1998, 1080},  {"2kscope", 2048, 858},  {"4k", 4096, 2160},
        {"4kdci", 4096, 2160},   {"4kflat", 3996, 2160},  {"4kscope", 4096, 1716},
        {"nhd", 640, 360},       {"hqvga", 240, 160},     {"wqvga", 400, 240},
        {"fwqvga", 432, 240},    {"hvga", 480, 320},      {"qhd", 960, 540},
        {"uhd2160", 3840, 2160}, {"uhd4320", 7680, 4320},
    };
    // A row lost or added by accident stops the build instead of silently changing what is
    // covered.
    static_assert(sizeof(cases) / sizeof(cases[0]) == 53);
    for (const Case &c : cases) {
        int w = 0, h = 0;
        // ASSERT ends the test at the first name that fails to parse, since comparing w and h
        // would then mean nothing; the EXPECT lines below let the remaining rows run.
        ASSERT_EQ(mx_parse_video_size(&w, &h, c.abbr), 0) << c.abbr;
        EXPECT_EQ(w, c.w) << c.abbr;
        EXPECT_EQ(h, c.h) << c.abbr;
    }
}

TEST(VideoSize, Numbers)
{
    struct Case {
        const char *text;
        // In rows with a nonzero ret, w and h are placeholders that the loop does not compare.
        int ret, w, h;
    };
    // Both 'x' and ':' separate the numbers, and each side must be at least 1. The width limit is
    // exact: 2147483647 is accepted as INT_MAX and 2147483648 is refused rather than wrapped.
    // "HD720" fails although "hd720" is a known name, so size names are case-sensitive.
    const Case cases[] = {
        {"640x480", 0, 640, 480},  {"640:480", 0, 640, 480},   {"1x1", 0, 1, 1},
        {"2147483647x1", 0, INT_MAX, 1},
        {"0x10", MXERROR(EINVAL), 0, 0}, {"10x0", MXERROR(EINVAL), 0, 0},   {"-5x10", MXERROR(EINVAL), 0, 0},
        {"640x", MXERROR(EINVAL), 0, 0}, {"x480", MXERROR(EINVAL), 0, 0},   {"640", MXERROR(EINVAL), 0, 0},
        {"640x480x", MXERROR(EINVAL), 0, 0}, {"640xx480", MXERROR(EINVAL), 0, 0}, {"", MXERROR(EINVAL), 0, 0},
        {"2147483648x1", MXERROR(EINVAL), 0, 0}, {"99999999999x1", MXERROR(EINVAL), 0, 0},
        {"HD720", MXERROR(EINVAL), 0, 0},
    };
    for (const Case &c : cases) {
        // No valid size is negative, so -7 still being there after a failure proves that the
        // parser left both outputs alone.
        int w = -7, h = -7;
        ASSERT_EQ(mx_parse_video_size(&w, &h, c.text), c.ret) << c.text;
        EXPECT_EQ(w, c.ret ? -7 : c.w) << c.text;
        EXPECT_EQ(h, c.ret ? -7 : c.h) << c.text;
    }
}

TEST(VideoRate, AbbreviationsAndRatios)
{
    struct Case {
        const char *text;
        int ret, num, den;
    };
    // Results are expected in lowest terms: "50:2" becomes 25/1, and "23.976" is 23976/1000, which
    // divides by 8 to 2997/125. The names "film" and "ntsc-film" share a picture size but not a
    // rate: 24/1 against 24000/1001. Zero, negative and infinite rates are errors.
    const Case cases[] = {
        {"ntsc", 0, 30000, 1001}, {"pal", 0, 25, 1},          {"qntsc", 0, 30000, 1001},
        {"qpal", 0, 25, 1},       {"sntsc", 0, 30000, 1001},  {"spal", 0, 25, 1},
        {"film", 0, 24, 1},       {"ntsc-film", 0, 24000, 1001},
        {"30000/1001", 0, 30000, 1001}, {"30000:1001", 0, 30000, 1001},
        {"25", 0, 25, 1},         {"23.976", 0, 2997, 125},   {"50:2", 0, 25, 1},
        {"0", MXERROR(EINVAL), 0, 0},   {"-25", MXERROR(EINVAL), 0, 0},   {"1:0", MXERROR(EINVAL), 0, 0},
        {"-1:25", MXERROR(EINVAL), 0, 0},
    };
    for (const Case &c : cases) {
        MXRational q = {-7, -7};
        ASSERT_EQ(mx_parse_video_rate(&q, c.text), c.ret) << c.text;
        // For refused rates the test fixes the return code alone and makes no promise about what q
        // holds.
        if (!c.ret) {
            EXPECT_EQ(q.num, c.num) << c.text;
            EXPECT_EQ(q.den, c.den) << c.text;
        }
    }
    // q can stay uninitialised because just the sign of the return value is read. These two inputs
    // are held to some negative code, not to EINVAL in particular.
    MXRational q;
    EXPECT_LT(mx_parse_video_rate(&q, "fast"), 0);
    EXPECT_LT(mx_parse_video_rate(&q, ""), 0);
}

TEST(Ratio, ColonFormAndExpressions)
{
    struct Case {
        const char *text;
        // Limit handed to the parser for the size of the resulting terms; it decides how far a
        // value has to be approximated.
        int max, num, den;
    };
    // With a limit of 1000, 30000:1001 cannot be kept exactly, so the close fraction 989/33 is
    // expected (about 29.9697 against 29.9700). In the same way 1.7777 settles on 16/9. "2*3"
    // shows that text without a colon is evaluated as an expression, and " 4: 3" that blanks
    // before either number are accepted.
    const Case cases[] = {
        {"16:9", 255, 16, 9},        {"32:18", 255, 16, 9},  {"-4:3", 255, -4, 3},
        {"1.7777", 1000, 16, 9},     {"2*3", 255, 6, 1},     {"30000:1001", 1000, 989, 33},
        {"0.5", 255, 1, 2},          {" 4: 3", 255, 4, 3},
    };
    for (const Case &c : cases) {
        MXRational q = {-7, -7};
        ASSERT_EQ(mx_parse_ratio(&q, c.text, c.max, 0, nullptr), 0) << c.text;
        EXPECT_EQ(q.num, c.num) << c.text;
        EXPECT_EQ(q.den, c.den) << c.text;
    }
    MXRational q;
    // An unknown word, a missing second term and trailing text after a complete ratio must each
    // give a negative code; "16:9x" must not be read as 16:9.
    EXPECT_LT(mx_parse_ratio(&q, "sixteen", 255, 0, nullptr), 0);
    EXPECT_LT(mx_parse_ratio(&q, "16:", 255, 0, nullptr), 0);
    EXPECT_LT(mx_parse_ratio(&q, "16:9x", 255, 0, nullptr), 0);
}

// The CSS Color Module Level 3 named colours (without the "grey" spellings
// that duplicate "gray"), from an independent published list.
struct RefColor {
    const char *name;
    // Packed as 0xRRGGBB without alpha: aliceblue 0xf0f8ff stands for red 0xf0, green 0xf8 and
    // blue 0xff.
    uint32_t rgb;
};
// Names are unique but values are not: aqua and cyan are both 0x00ffff, fuchsia and magenta both
// 0xff00ff. A lookup from value back to name would therefore be ambiguous. The light grey row is
// the one spelled with "grey".
const RefColor kReferenceColors[] = {
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4}, {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4},
    {"black", 0x000000}, {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a}, {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c}, {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b}, {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400},
    {"darkkhaki", 0xbdb76b}, {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc}, {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkturquoise", 0x00ced1}, {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969},
    {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22}, {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff}, {"gold", 0xffd700}, {"goldenrod", 0xdaa520}, {"gray", 0x808080},
    {"green", 0x008000}, {"greenyellow", 0xadff2f}, {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4}, {"indianred", 0xcd5c5c}, {"indigo", 0x4b0082}, {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c}, {"lavender", 0xe6e6fa}, {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd}, {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080}, {"lightcyan", 0xe0ffff}, {"lightgoldenrodyellow", 0xfafad2},
    {"lightgreen", 0x90ee90}, {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a}, {"lightseagreen", 0x20b2aa}, {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899}, {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00}, {"limegreen", 0x32cd32}, {"linen", 0xfaf0e6}, {"magenta", 0xff00ff},
    {"maroon", 0x800000}, {"mediumaquamarine", 0x66cdaa}, {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3}, {"mediumpurple", 0x9370db}, {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee}, {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc}, {"mediumvioletred", 0xc71585}, {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1}, {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead}, {"navy", 0x000080}, {"oldlace", 0xfdf5e6}, {"olive", 0x808000},
    {"olivedrab", 0x6b8e23}, {"orange", 0xffa500}, {"orangered", 0xff4500},
    {"orchid", 0xda70d6}, {"palegoldenrod", 0xeee8aa}, {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee}, {"palevioletred", 0xdb7093}, {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9}, {"peru", 0xcd853f}, {"pink", 0xffc0cb}, {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6}, {"purple", 0x800080}, {"red", 0xff0000}, {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1}, {"saddlebrown", 0x8b4513}, {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57}, {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb}, {"slateblue", 0x6a5acd},
    {"slategray", 0x708090}, {"snow", 0xfffafa}, {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080}, {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee}, {"wheat", 0xf5deb3},
    {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

TEST(Color, EveryNamedColor)
{
    // The same number is checked against the library's own enumeration at the end of this test, so
    // the two have to change together.
    static_assert(sizeof(kReferenceColors) / sizeof(kReferenceColors[0]) == 140);
    for (const RefColor &c : kReferenceColors) {
        // The start values differ from the expected opaque alpha, so an alpha byte that was never
        // written reads 4 instead of 255.
        uint8_t rgba[4] = {1, 2, 3, 4};
        ASSERT_EQ(mx_parse_color(rgba, c.name, -1, nullptr), 0) << c.name;
        EXPECT_EQ(rgba[0], (c.rgb >> 16) & 0xFF) << c.name;
        EXPECT_EQ(rgba[1], (c.rgb >> 8) & 0xFF) << c.name;
        EXPECT_EQ(rgba[2], c.rgb & 0xFF) << c.name;
        // A name with no '@' suffix must come out fully opaque.
        EXPECT_EQ(rgba[3], 255) << c.name;
    }
    // The enumeration lists the same 140 names.
    int n = 0;
    const uint8_t *rgb;
    // The index runs up from 0 until the call returns null, so n ends as the number of entries
    // before that end mark.
    while (mx_get_known_color_name(n, &rgb))
        n++;
    EXPECT_EQ(n, 140);
}

TEST(Color, Forms)
{
    struct Case {
        const char *text;
        // Number of characters to read, or -1 to read up to the terminator. In the "redXXXX" row a
        // length of 3 hides the X characters, which would otherwise make the name unknown.
        int slen;
        uint8_t r, g, b, a;
    };
    // A fractional alpha is scaled to a byte: 0.5 gives 128 and 0.25 gives 64, where cutting 0.25
    // * 255 = 63.75 down would give 63. An alpha written in hex is taken as the byte itself. A
    // suffix after '@' wins over alpha digits in the colour, so 0x10203040@0xff ends with 0xFF and
    // not 0x40. Unlike size names, colour names ignore case.
    const Case cases[] = {
        {"ALICEBLUE", -1, 0xF0, 0xF8, 0xFF, 255},
        {"0x102030", -1, 0x10, 0x20, 0x30, 255},
        {"0X102030", -1, 0x10, 0x20, 0x30, 255},
        {"#a0b0c0d0", -1, 0xA0, 0xB0, 0xC0, 0xD0},
        {"a0B0c0", -1, 0xA0, 0xB0, 0xC0, 255},
        {"red@0.5", -1, 255, 0, 0, 128},
        {"red@0x80", -1, 255, 0, 0, 0x80},
        {"red@1", -1, 255, 0, 0, 255},
        {"red@0", -1, 255, 0, 0, 0},
        {"#102030@0.25", -1, 0x10, 0x20, 0x30, 64},
        {"0x10203040@0xff", -1, 0x10, 0x20, 0x30, 0xFF},
        {"redXXXX", 3, 255, 0, 0, 255},
    };
    for (const Case &c : cases) {
        uint8_t rgba[4] = {};
        ASSERT_EQ(mx_parse_color(rgba, c.text, c.slen, nullptr), 0) << c.text;
        EXPECT_EQ(rgba[0], c.r) << c.text;
        EXPECT_EQ(rgba[1], c.g) << c.text;
        EXPECT_EQ(rgba[2], c.b) << c.text;
        EXPECT_EQ(rgba[3], c.a) << c.text;
    }
    // No fixed colour can be expected from these names, so success is all that is checked. The
    // last one also mixes upper case with an alpha suffix.
    for (const char *r : {"random", "bikeshed", "Random@0.5"}) {
        uint8_t rgba[4] = {};
        EXPECT_EQ(mx_parse_color(rgba, r, -1, nullptr), 0) << r;
    }
}

TEST(Color, Errors)
{
    struct Case {
        const char *text, *message;
    };
    // Hex errors quote the digits without their "0x" or "#" prefix, while alpha errors quote both
    // the specifier and the whole input. Five and seven digits are refused because a colour takes
    // six, or eight with alpha. Alpha must stay within 0 to 1 as a fraction, and 0x100 is one past
    // the largest byte.
    const Case cases[] = {
        {"nosuchcolor", "Cannot find color 'nosuchcolor'\n"},
        {"", "Cannot find color ''\n"},
        {"0x12345", "Invalid 0xRRGGBB[AA] color string: '12345'\n"},
        {"#1234567", "Invalid 0xRRGGBB[AA] color string: '1234567'\n"},
        {"0x12345g", "Invalid 0xRRGGBB[AA] color string: '12345g'\n"},
        {"red@1.5", "Invalid alpha value specifier '1.5' in 'red@1.5'\n"},
        {"red@-0.5", "Invalid alpha value specifier '-0.5' in 'red@-0.5'\n"},
        {"red@0x100", "Invalid alpha value specifier '0x100' in 'red@0x100'\n"},
        {"red@0x", "Invalid alpha value specifier '0x' in 'red@0x'\n"},
        {"red@half", "Invalid alpha value specifier 'half' in 'red@half'\n"},
        {"red@", "Invalid alpha value specifier '' in 'red@'\n"},
    };
    for (const Case &c : cases) {
        // Declared inside the loop so that each row has a capture of its own, and a message logged
        // for an earlier row is not what satisfies the check.
        mxtest::LogCapture log;
        uint8_t rgba[4] = {9, 9, 9, 9};
        EXPECT_EQ(mx_parse_color(rgba, c.text, -1, nullptr), MXERROR(EINVAL)) << c.text;
        EXPECT_TRUE(log.contains(c.message)) << c.text;
        EXPECT_EQ(rgba[0], 9) << c.text;  // untouched on failure
        EXPECT_EQ(rgba[3], 9) << c.text;
    }
}

TEST(ParseTime, Durations)
{
    struct Case {
        const char *text;
        int64_t us;
    };
    // The final argument 1 selects durations, with results in microseconds. "1:02:03.5" is 3600 +
    // 120 + 3.5 = 3723.5 seconds, and a bare number counts seconds. Digits past the sixth decimal
    // are dropped, not rounded: 0.1234567 gives 123456. Hours may exceed 24, but minutes and
    // seconds after a colon stop at 59.
    const Case cases[] = {
        {"1:02:03.5", 3723500000LL}, {"1.5", 1500000},          {"90ms", 90000},
        {"-2", -2000000},            {"55", 55000000},          {"01:30", 90000000},
        {"100:00:00", 360000000000LL}, {"0.1234567", 123456},  {"1.5s", 1500000},
        {"1500us", 1500},            {"2.5ms", 2500},           {"-1:00", -60000000},
        {"0", 0},                    {"1.", 1000000},           {"9223372036853", 9223372036853000000LL},
        {"0:0:7", 7000000},
    };
    for (const Case &c : cases) {
        int64_t t = -7;
        ASSERT_EQ(mx_parse_time(&t, c.text, 1), 0) << c.text;
        EXPECT_EQ(t, c.us) << c.text;
    }
    // 9223372036854 seconds is refused even though that many whole seconds, in microseconds, would
    // still fit in 64 bits; adding a fraction such as .9 would not. The largest accepted whole
    // number is one second lower, in the table above.
    for (const char *bad : {"", "abc", "1:60", "60:00", "1:2:3:4", "1x", "--1", "1.5.5", "1 s",
                            ":30", "-", "1:", "1.5mss", "9223372036854", "1:2:3:", "+1"}) {
        int64_t t = 5;
        EXPECT_EQ(mx_parse_time(&t, bad, 1), MXERROR(EINVAL)) << bad;
        // A failed duration overwrites the output with INT64_MIN, unlike the size and colour
        // parsers, which leave theirs untouched. The preset 5 proves that the value was written by
        // this call.
        EXPECT_EQ(t, INT64_MIN) << bad;
    }
}

TEST(ParseTime, Dates)
{
    // 946684800 is the Unix time of 2000-01-01 00:00:00 UTC in seconds, scaled here to
    // microseconds.
    const int64_t y2k = 946684800LL * 1000000;
    struct Case {
        const char *text;
        int64_t us;
    };
    // A zone offset is subtracted to reach UTC: 01:00 at +01:00 is midnight, and 18:30 at -05:30
    // is 24:00, the start of the next day. A date with no time means midnight. 29 February lies 31
    // + 28 = 59 days after 1 January, and 43200 seconds is noon.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-01-01 00:00:00Z", y2k},
        {"2000-01-01t00:00:00z", y2k},
        {"  2000-01-01   00:00:00 Z", y2k},
        {"20000101T000000Z", y2k},
        {"20000101 000000Z", y2k},
        {"2000-01-01T00:00:00.5Z", y2k + 500000},
        {"2000-01-01T00:00:00.1234567Z", y2k + 123456},
        {"2000-01-01T01:00:00+01:00", y2k},
        {"2000-01-01T01:00:00+0100", y2k},
        {"2000-01-01T01:00:00+01", y2k},
        {"1999-12-31T18:30:00-05:30", y2k},
        {"2000-01-01Z", y2k},
        {"2000-02-29T12:00:00Z", y2k + (59LL * 86400 + 43200) * 1000000},
    };
    for (const Case &c : cases) {
        int64_t t = -7;
        ASSERT_EQ(mx_parse_time(&t, c.text, 0), 0) << c.text;
        EXPECT_EQ(t, c.us) << c.text;
    }

    // Without a zone the time is local: the C library converts the same fields.
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 100 and 5 mean June 2000.
    tm.tm_year = 100;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 13;
    tm.tm_min = 14;
    tm.tm_sec = 15;
    // -1 makes mktime work out daylight saving itself; 0 would shift the result by an hour in
    // zones that have summer time in June.
    tm.tm_isdst = -1;
    const int64_t local = (int64_t)mktime(&tm) * 1000000;
    int64_t t;
    ASSERT_EQ(mx_parse_time(&t, "2000-06-15 13:14:15", 0), 0);
    EXPECT_EQ(t, local);

    // A time alone is today.
    const int64_t before = (int64_t)time(nullptr);
    ASSERT_EQ(mx_parse_time(&t, "12:00:00Z", 0), 0);
    const int64_t after = (int64_t)time(nullptr);
    EXPECT_TRUE(t == (before / 86400 * 86400 + 43200) * 1000000 ||
                t == (after / 86400 * 86400 + 43200) * 1000000);
    ASSERT_EQ(mx_parse_time(&t, "NOW", 0), 0);
    EXPECT_GE(t, before * 1000000);
    // time() drops the fraction of a second, so the upper bound needs the extra second: at 100.7 s
    // it returns 100 while the parsed value may be 100700000.
    EXPECT_LE(t, ((int64_t)time(nullptr) + 1) * 1000000);

    // Fields are range-checked, and something must separate date from time, which
    // "2000-01-0112:00:00" lacks. An offset needs two hour digits, and text left over after a
    // complete date or after "now" is an error.
    for (const char *bad : {"", "garbage", "2000-13-01Z", "2000-00-01Z", "2000-01-32Z",
                            "2000-01-01T25:00:00Z", "2000-01-01T00:60:00Z",
                            "2000-01-01T00:00:00Zjunk", "2000-01-01T", "2000-01-0112:00:00",
                            "2000-01-01T00:00:00+1", "2000-01-01T00:00:00+25:00", "now!",
                            "2000-01", "1200"}) {
        t = 5;
        EXPECT_EQ(mx_parse_time(&t, bad, 0), MXERROR(EINVAL)) << bad;
    }
}

TEST(FindInfoTag, QueryTexts)
{
    char arg[64];
    // The return value is 1 when the tag is found and 0 when it is not, and a leading '?' is not
    // part of the first name.
    ASSERT_EQ(mx_find_info_tag(arg, sizeof(arg), "timeout", "?listen=1&timeout=500"), 1);
    EXPECT_STREQ(arg, "500");
    ASSERT_EQ(mx_find_info_tag(arg, sizeof(arg), "listen", "?listen=1&timeout=500"), 1);
    EXPECT_STREQ(arg, "1");
    // '+' in a value is decoded to a space, as in URL queries.
    ASSERT_EQ(mx_find_info_tag(arg, sizeof(arg), "v", "v=a+b"), 1);
    EXPECT_STREQ(arg, "a b");
    // With a repeated tag the first value wins.
    ASSERT_EQ(mx_find_info_tag(arg, sizeof(arg), "x", "x=1&x=2"), 1);
    EXPECT_STREQ(arg, "1");
    // A tag without '=' counts as present with an empty value, so callers must tell it from a
    // missing tag by the return value.
    ASSERT_EQ(mx_find_info_tag(arg, sizeof(arg), "flag", "flag&x=1"), 1);
    EXPECT_STREQ(arg, "");
    // This marker must survive the next three lookups, which shows that a miss does not write the
    // buffer. "time" must not match the start of "timeout", and names are case-sensitive.
    strcpy(arg, "keep");
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), "time", "?timeout=500"), 0);
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), "timeout", "?Timeout=500"), 0);
    EXPECT_EQ(mx_find_info_tag(arg, sizeof(arg), "a", ""), 0);
    EXPECT_STREQ(arg, "keep");

    // The value is cut to the buffer; a zero-sized buffer is never written.
    char small[4];
    // Four bytes hold three characters and the terminator, and a shortened value is still reported
    // as found.
    ASSERT_EQ(mx_find_info_tag(small, sizeof(small), "v", "v=abcdef"), 1);
    EXPECT_STREQ(small, "abc");
    char none = 'z';
    ASSERT_EQ(mx_find_info_tag(&none, 0, "v", "v=abcdef"), 1);
    EXPECT_EQ(none, 'z');

    // Names are compared cut to 127 characters.
    const std::string tag(127, 'n');
    // The 200-character name matches the 127-character tag once it is cut. Its remaining
    // characters must still be skipped, or the "short" pair behind it could not be found.
    const std::string query = std::string(200, 'n') + "=long&" + "short=1";
    ASSERT_EQ(mx_find_info_tag(arg, sizeof(arg), tag.c_str(), query.c_str()), 1);
    EXPECT_STREQ(arg, "long");
    ASSERT_EQ(mx_find_info_tag(arg, sizeof(arg), "short", query.c_str()), 1);
    EXPECT_STREQ(arg, "1");
}

}  // namespace
