// Parsers for sizes, rates, ratios, colours, times and URL query tags.
#include "libmxutil/parseutils.h"

#include <atomic>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string_view>
#include <time.h>

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mxstring.h"

namespace {

// Turns user text into numbers: frame sizes, ratios, frame rates, RGBA colours, microsecond times
// and the values of URL query tags. The extern "C" functions at the end are the entry points, and
// the helpers above them do the scanning and the table lookups. Most scanners take a pointer to
// the text position and move it past what they read, so a parser chains them and finally checks
// that nothing is left over. Sizes and rates try a table of short names before they read numbers,
// and a rate is parsed as a ratio. Apart from the generator state behind "random" colours, the
// tables are constant and no state is shared between calls.
struct SizeAbbr {
    const char *abbr;
    int width, height;
};

// Searched from the start with strcmp, so the order is free, but names match in this exact lower
// case: "VGA" is not found here.
constexpr SizeAbbr kSizeAbbrs[] = {
    {"ntsc", 720, 480},        {"pal", 720, 576},        {"qntsc", 352, 240},
    {"qpal", 352, 288},        {"sntsc", 640, 480},      {"spal", 768, 576},
    {"film", 352, 240},        {"ntsc-film", 352, 240},  {"sqcif", 128, 96},
    {"qcif", 176, 144},        {"cif", 352, 288},        {"4cif", 704, 576},
    {"16cif", 1408, 1152},     {"qqvga", 160, 120},      {"qvga", 320, 240},
    {"vga", 640, 480},         {"svga", 800, 600},       {"xga", 1024, 768},
    {"uxga", 1600, 1200},      {"qxga", 2048, 1536},     {"sxga", 1280, 1024},
    {"qsxga", 2560, 2048},     {"hsxga", 5120, 4096},    {"wvga", 852, 480},
    {"wxga", 1366, 768},       {"wsxga", 1600, 1024},    {"wuxga", 1920, 1200},
    {"woxga", 2560, 1600},     {"wqsxga", 3200, 2048},   {"wquxga", 3840, 2400},
    {"whsxga", 6400, 4096},    {"whuxga", 7680, 4800},   {"cga", 320, 200},
    {"ega", 640, 350},         {"hd480", 852, 480},      {"hd720", 1280, 720},
    {"hd1080", 1920, 1080},    {"2k", 2048, 1080},       {"2kdci", 2048, 1080},
    {"2kflat", 1998, 1080},    {"2kscope", 2048, 858},   {"4k", 4096, 2160},
    {"4kdci", 4096, 2160},     {"4kflat", 3996, 2160},   {"4kscope", 4096, 1716},
    {"nhd", 640, 360},         {"hqvga", 240, 160},      {"wqvga", 400, 240},
    {"fwqvga", 432, 240},      {"hvga", 480, 320},       {"qhd", 960, 540},
    {"uhd2160", 3840, 2160},   {"uhd4320", 7680, 4320},
};
// The count is written out so that an entry added or lost by accident stops the build; change it
// together with the table.
static_assert(sizeof(kSizeAbbrs) / sizeof(kSizeAbbrs[0]) == 53);

struct RateAbbr {
    const char *abbr;
    MXRational rate;
};

// Exact fractions keep rates such as 30000/1001 (about 29.97) free of rounding. "film" is a true
// 24, while "ntsc-film" is 24000/1001, about 23.976.
constexpr RateAbbr kRateAbbrs[] = {
    {"ntsc", {30000, 1001}}, {"pal", {25, 1}},  {"qntsc", {30000, 1001}},
    {"qpal", {25, 1}},       {"sntsc", {30000, 1001}}, {"spal", {25, 1}},
    {"film", {24, 1}},       {"ntsc-film", {24000, 1001}},
};

// Three colour bytes in R, G, B order. There is no alpha here; mx_parse_color starts from 255
// (opaque).
struct NamedColor {
    const char *name;
    uint8_t rgb[3];
};

// The X11/CSS named colours, sorted without case for binary search.
constexpr NamedColor kColors[] = {
    {"AliceBlue", {0xF0, 0xF8, 0xFF}},
    {"AntiqueWhite", {0xFA, 0xEB, 0xD7}},
    {"Aqua", {0x00, 0xFF, 0xFF}},
    {"Aquamarine", {0x7F, 0xFF, 0xD4}},
    {"Azure", {0xF0, 0xFF, 0xFF}},
    {"Beige", {0xF5, 0xF5, 0xDC}},
    {"Bisque", {0xFF, 0xE4, 0xC4}},
    {"Black", {0x00, 0x00, 0x00}},
    {"BlanchedAlmond", {0xFF, 0xEB, 0xCD}},
    {"Blue", {0x00, 0x00, 0xFF}},
    {"BlueViolet", {0x8A, 0x2B, 0xE2}},
    {"Brown", {0xA5, 0x2A, 0x2A}},
    {"BurlyWood", {0xDE, 0xB8, 0x87}},
    {"CadetBlue", {0x5F, 0x9E, 0xA0}},
    {"Chartreuse", {0x7F, 0xFF, 0x00}},
    {"Chocolate", {0xD2, 0x69, 0x1E}},
    {"Coral", {0xFF, 0x7F, 0x50}},
    {"CornflowerBlue", {0x64, 0x95, 0xED}},
    {"Cornsilk", {0xFF, 0xF8, 0xDC}},
    {"Crimson", {0xDC, 0x14, 0x3C}},
    {"Cyan", {0x00, 0xFF, 0xFF}},
    {"DarkBlue", {0x00, 0x00, 0x8B}},
    {"DarkCyan", {0x00, 0x8B, 0x8B}},
    {"DarkGoldenRod", {0xB8, 0x86, 0x0B}},
    {"DarkGray", {0xA9, 0xA9, 0xA9}},
    {"DarkGreen", {0x00, 0x64, 0x00}},
    {"DarkKhaki", {0xBD, 0xB7, 0x6B}},
    {"DarkMagenta", {0x8B, 0x00, 0x8B}},
    {"DarkOliveGreen", {0x55, 0x6B, 0x2F}},
    {"DarkOrange", {0xFF, 0x8C, 0x00}},
    {"DarkOrchid", {0x99, 0x32, 0xCC}},
    {"DarkRed", {0x8B, 0x00, 0x00}},
    {"DarkSalmon", {0xE9, 0x96, 0x7A}},
    {"DarkSeaGreen", {0x8F, 0xBC, 0x8F}},
    {"DarkSlateBlue", {0x48, 0x3D, 0x8B}},
    {"DarkSlateGray", {0x2F, 0x4F, 0x4F}},
    {"DarkTurquoise", {0x00, 0xCE, 0xD1}},
    {"DarkViolet", {0x94, 0x00, 0xD3}},
    {"DeepPink", {0xFF, 0x14, 0x93}},
    {"DeepSkyBlue", {0x00, 0xBF, 0xFF}},
    {"DimGray", {0x69, 0x69, 0x69}},
    {"DodgerBlue", {0x1E, 0x90, 0xFF}},
    {"FireBrick", {0xB2, 0x22, 0x22}},
    {"FloralWhite", {0xFF, 0xFA, 0xF0}},
    {"ForestGreen", {0x22, 0x8B, 0x22}},
    {"Fuchsia", {0xFF, 0x00, 0xFF}},
    {"Gainsboro", {0xDC, 0xDC, 0xDC}},
    {"GhostWhite", {0xF8, 0xF8, 0xFF}},
    {"Gold", {0xFF, 0xD7, 0x00}},
    {"GoldenRod", {0xDA, 0xA5, 0x20}},
    {"Gray", {0x80, 0x80, 0x80}},
    {"Green", {0x00, 0x80, 0x00}},
    {"GreenYellow", {0xAD, 0xFF, 0x2F}},
    {"HoneyDew", {0xF0, 0xFF, 0xF0}},
    {"HotPink", {0xFF, 0x69, 0xB4}},
    {"IndianRed", {0xCD, 0x5C, 0x5C}},
    {"Indigo", {0x4B, 0x00, 0x82}},
    {"Ivory", {0xFF, 0xFF, 0xF0}},
    {"Khaki", {0xF0, 0xE6, 0x8C}},
    {"Lavender", {0xE6, 0xE6, 0xFA}},
    {"LavenderBlush", {0xFF, 0xF0, 0xF5}},
    {"LawnGreen", {0x7C, 0xFC, 0x00}},
    {"LemonChiffon", {0xFF, 0xFA, 0xCD}},
    {"LightBlue", {0xAD, 0xD8, 0xE6}},
    {"LightCoral", {0xF0, 0x80, 0x80}},
    {"LightCyan", {0xE0, 0xFF, 0xFF}},
    {"LightGoldenRodYellow", {0xFA, 0xFA, 0xD2}},
    {"LightGreen", {0x90, 0xEE, 0x90}},
    {"LightGrey", {0xD3, 0xD3, 0xD3}},
    {"LightPink", {0xFF, 0xB6, 0xC1}},
    {"LightSalmon", {0xFF, 0xA0, 0x7A}},
    {"LightSeaGreen", {0x20, 0xB2, 0xAA}},
    {"LightSkyBlue", {0x87, 0xCE, 0xFA}},
    {"LightSlateGray", {0x77, 0x88, 0x99}},
    {"LightSteelBlue", {0xB0, 0xC4, 0xDE}},
    {"LightYellow", {0xFF, 0xFF, 0xE0}},
    {"Lime", {0x00, 0xFF, 0x00}},
    {"LimeGreen", {0x32, 0xCD, 0x32}},
    {"Linen", {0xFA, 0xF0, 0xE6}},
    {"Magenta", {0xFF, 0x00, 0xFF}},
    {"Maroon", {0x80, 0x00, 0x00}},
    {"MediumAquaMarine", {0x66, 0xCD, 0xAA}},
    {"MediumBlue", {0x00, 0x00, 0xCD}},
    {"MediumOrchid", {0xBA, 0x55, 0xD3}},
    {"MediumPurple", {0x93, 0x70, 0xDB}},
    {"MediumSeaGreen", {0x3C, 0xB3, 0x71}},
    {"MediumSlateBlue", {0x7B, 0x68, 0xEE}},
    {"MediumSpringGreen", {0x00, 0xFA, 0x9A}},
    {"MediumTurquoise", {0x48, 0xD1, 0xCC}},
    {"MediumVioletRed", {0xC7, 0x15, 0x85}},
    {"MidnightBlue", {0x19, 0x19, 0x70}},
    {"MintCream", {0xF5, 0xFF, 0xFA}},
    {"MistyRose", {0xFF, 0xE4, 0xE1}},
    {"Moccasin", {0xFF, 0xE4, 0xB5}},
    {"NavajoWhite", {0xFF, 0xDE, 0xAD}},
    {"Navy", {0x00, 0x00, 0x80}},
    {"OldLace", {0xFD, 0xF5, 0xE6}},
    {"Olive", {0x80, 0x80, 0x00}},
    {"OliveDrab", {0x6B, 0x8E, 0x23}},
    {"Orange", {0xFF, 0xA5, 0x00}},
    {"OrangeRed", {0xFF, 0x45, 0x00}},
    {"Orchid", {0xDA, 0x70, 0xD6}},
    {"PaleGoldenRod", {0xEE, 0xE8, 0xAA}},
    {"PaleGreen", {0x98, 0xFB, 0x98}},
    {"PaleTurquoise", {0xAF, 0xEE, 0xEE}},
    {"PaleVioletRed", {0xDB, 0x70, 0x93}},
    {"PapayaWhip", {0xFF, 0xEF, 0xD5}},
    {"PeachPuff", {0xFF, 0xDA, 0xB9}},
    {"Peru", {0xCD, 0x85, 0x3F}},
    {"Pink", {0xFF, 0xC0, 0xCB}},
    {"Plum", {0xDD, 0xA0, 0xDD}},
    {"PowderBlue", {0xB0, 0xE0, 0xE6}},
    {"Purple", {0x80, 0x00, 0x80}},
    {"Red", {0xFF, 0x00, 0x00}},
    {"RosyBrown", {0xBC, 0x8F, 0x8F}},
    {"RoyalBlue", {0x41, 0x69, 0xE1}},
    {"SaddleBrown", {0x8B, 0x45, 0x13}},
    {"Salmon", {0xFA, 0x80, 0x72}},
    {"SandyBrown", {0xF4, 0xA4, 0x60}},
    {"SeaGreen", {0x2E, 0x8B, 0x57}},
    {"SeaShell", {0xFF, 0xF5, 0xEE}},
    {"Sienna", {0xA0, 0x52, 0x2D}},
    {"Silver", {0xC0, 0xC0, 0xC0}},
    {"SkyBlue", {0x87, 0xCE, 0xEB}},
    {"SlateBlue", {0x6A, 0x5A, 0xCD}},
    {"SlateGray", {0x70, 0x80, 0x90}},
    {"Snow", {0xFF, 0xFA, 0xFA}},
    {"SpringGreen", {0x00, 0xFF, 0x7F}},
    {"SteelBlue", {0x46, 0x82, 0xB4}},
    {"Tan", {0xD2, 0xB4, 0x8C}},
    {"Teal", {0x00, 0x80, 0x80}},
    {"Thistle", {0xD8, 0xBF, 0xD8}},
    {"Tomato", {0xFF, 0x63, 0x47}},
    {"Turquoise", {0x40, 0xE0, 0xD0}},
    {"Violet", {0xEE, 0x82, 0xEE}},
    {"Wheat", {0xF5, 0xDE, 0xB3}},
    {"White", {0xFF, 0xFF, 0xFF}},
    {"WhiteSmoke", {0xF5, 0xF5, 0xF5}},
    {"Yellow", {0xFF, 0xFF, 0x00}},
    {"YellowGreen", {0x9A, 0xCD, 0x32}},
};
// Also the upper bound for the index that mx_get_known_color_name accepts.
constexpr int kNbColors = (int)(sizeof(kColors) / sizeof(kColors[0]));
static_assert(kNbColors == 140);

// Folds ASCII letters without consulting the locale, and is constexpr so that the table order can
// be checked at compile time. The cast gives bytes above 127 a positive value even where char is
// signed.
constexpr int lower(char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : (unsigned char)c; }

// Three-way compare without case: negative, zero or positive as a sorts before, with or after b.
constexpr int casecmp(std::string_view a, std::string_view b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return lower(a[i]) - lower(b[i]);
    // When one text is the start of the other, the shorter sorts first, so "Blue" comes before
    // "BlueViolet".
    return (a.size() > b.size()) - (a.size() < b.size());
}

// Uses the same casecmp as find_color, so the order proved here is the order the search relies on.
// Testing with >= also rejects two names that differ in case alone.
constexpr bool colors_sorted()
{
    for (int i = 1; i < kNbColors; i++)
        if (casecmp(kColors[i - 1].name, kColors[i].name) >= 0)
            return false;
    return true;
}
static_assert(colors_sorted(), "binary search needs the colour names in order");

// Binary search over kColors without case; returns a pointer into the static table, or null for an
// unknown name. With 140 entries it needs at most 8 comparisons.
const NamedColor *find_color(std::string_view name)
{
    int lo = 0, hi = kNbColors - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = casecmp(name, kColors[mid].name);
        if (!c)
            return &kColors[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// Value of one hex digit in either case, or -1 for other characters, which callers use as the
// validity test.
int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Process-wide generator for "random" colours, seeded once.
uint32_t random_u32()
{
    // Zero means "not seeded yet". The xorshift steps below map a nonzero value to another nonzero
    // value, so the marker cannot come back once a state has been stored.
    static std::atomic<uint64_t> state{0};
    // Relaxed order is enough because no other data is published through this variable.
    uint64_t cur = state.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        uint64_t s = cur;
        // Several threads may compute a seed at the same time, but one exchange from zero
        // succeeds. A loser gets the stored state in cur and goes round again from there, dropping
        // its own seed.
        if (!s) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            s = ((uint64_t)ts.tv_sec * 1000000007u) ^ (uint64_t)ts.tv_nsec ^
                (uint64_t)(uintptr_t)&state;
            // Forces a nonzero seed; xorshift would stay at zero for good.
            s |= 1;
        }
        // xorshift64*
        next = s;
        next ^= next >> 12;
        next ^= next << 25;
        next ^= next >> 27;
    } while (!state.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    // The multiplication scrambles the output, not the stored state, and the upper 32 bits are
    // kept as the better mixed half.
    return (uint32_t)((next * UINT64_C(2685821657736338717)) >> 32);
}

// Locale-independent unsigned decimal fraction ("1", "0.5", ".25"); false
// unless the whole text is consumed.
bool parse_fraction(const char *s, double *out)
{
    // scale is the weight of the current decimal place: ".25" adds 2 * 0.1 and then 5 * 0.01.
    double v = 0, scale = 1;
    bool digits = false;
    for (; mx_isdigit((unsigned char)*s); s++) {
        v = v * 10 + (*s - '0');
        digits = true;
    }
    if (*s == '.') {
        for (s++; mx_isdigit((unsigned char)*s); s++) {
            scale /= 10;
            v += (*s - '0') * scale;
            digits = true;
        }
    }
    // At least one digit is needed on either side of the point, so "" and "." fail while "1." and
    // ".5" pass. *out is untouched on failure.
    if (!digits || *s)
        return false;
    *out = v;
    return true;
}

// Reads [blanks][+-]digits into an int; false on overflow or no digits.
bool parse_int_term(const char **p, int *out)
{
    const char *s = *p;
    while (mx_isspace((unsigned char)*s))
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    if (!mx_isdigit((unsigned char)*s))
        return false;
    int64_t v = 0;
    for (; mx_isdigit((unsigned char)*s); s++) {
        v = v * 10 + (*s - '0');
        // Stops before the 64-bit sum can overflow on long input. One more than INT_MAX is let
        // through because "-2147483648" needs it; the check after the sign is applied rejects the
        // positive 2147483648.
        if (v > (int64_t)INT_MAX + 1)
            return false;
    }
    if (neg)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    *out = (int)v;
    *p = s;
    return true;
}

// ---- Time parsing ----

// Reads between min_digits and max_digits decimal digits.
bool read_digits(const char **p, int min_digits, int max_digits, int64_t *out)
{
    // Works on a copy, so on failure the caller's position and *out keep their values. After
    // max_digits it simply stops, and a caller that needs an exact length must check that no digit
    // follows.
    const char *s = *p;
    int64_t v = 0;
    int n = 0;
    while (n < max_digits && mx_isdigit((unsigned char)*s)) {
        // Guarantees that v * 10 + 9 still fits in int64_t, which matters for the 19 digits
        // parse_duration allows.
        if (v > (INT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (*s++ - '0');
        n++;
    }
    if (n < min_digits)
        return false;
    *p = s;
    *out = v;
    return true;
}

// Optional "." and digits: the first six give microseconds, the rest are ignored.
int64_t read_micros(const char **p)
{
    const char *s = *p;
    if (*s != '.')
        return 0;
    s++;
    int64_t us = 0;
    int n = 0;
    for (; mx_isdigit((unsigned char)*s); s++) {
        if (n < 6) {
            us = us * 10 + (*s - '0');
            n++;
        }
    }
    // Pads short fractions to six places: ".5" reads one digit and becomes 500000. A lone "." is
    // consumed and gives 0.
    for (; n < 6; n++)
        us *= 10;
    *p = s;
    return us;
}

void skip_blanks(const char **p)
{
    while (mx_isspace((unsigned char)**p))
        (*p)++;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Counts years from March, so January and February belong to the year before and the leap day
    // falls at the year's end.
    y -= m <= 2;
    // An era is 400 years, or 146097 days, after which the calendar repeats. Subtracting 399 first
    // makes the division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day within the March-based year, with March as month 0; (153 * month + 2) / 5 gives the days
    // before each month. For 1 January the month is 10, giving 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 shifts day 0 to 1970-01-01. For that date y becomes 1969, era 4, yoe 369 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// Accepts [-]HH:MM:SS, MM:SS or plain seconds, each with an optional fraction and an optional "s",
// "ms" or "us" suffix, and yields microseconds. *out is written on success alone.
int parse_duration(int64_t *out, const char *p)
{
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    int64_t a = 0, b = 0, c = 0, seconds = 0;
    if (!read_digits(&p, 1, 19, &a))
        return MXERROR(EINVAL);
    // The meaning of the first number depends on how many colons follow: hours with two, minutes
    // with one, seconds with none. "1:30" is 90 seconds and "1:30:00" is 5400.
    if (*p == ':') {
        p++;
        if (!read_digits(&p, 1, 2, &b) || b > 59)
            return MXERROR(EINVAL);
        if (*p == ':') {
            p++;
            if (!read_digits(&p, 1, 2, &c) || c > 59)
                return MXERROR(EINVAL);
            // Hours are not limited to 24, only by what fits in microseconds.
            if (a > INT64_MAX / 1000000 / 3600 - 1)
                return MXERROR(EINVAL);
            seconds = a * 3600 + b * 60 + c;
        } else {
            if (a > 59)
                return MXERROR(EINVAL);
            seconds = a * 60 + b;
        }
    } else {
        // The spare second leaves room for the fraction, so the sum in microseconds cannot
        // overflow.
        if (a > INT64_MAX / 1000000 - 1)
            return MXERROR(EINVAL);
        seconds = a;
    }
    // The number is first taken as seconds and then scaled down by the suffix. "1500ms" starts as
    // 1500000000 and is divided by 1000 to give 1500000 microseconds, which is 1.5 seconds.
    int64_t t = seconds * 1000000 + read_micros(&p);
    if (*p == 's' && !p[1]) {
        p++;
    } else if (p[0] == 'm' && p[1] == 's' && !p[2]) {
        t /= 1000;
        p += 2;
    } else if (p[0] == 'u' && p[1] == 's' && !p[2]) {
        t /= 1000000;
        p += 2;
    }
    if (*p)
        return MXERROR(EINVAL);
    *out = negative ? -t : t;
    return 0;
}

// What parse_datetime has gathered so far. Fields that are not in the text stay zero, so a date
// without a time means midnight.
struct DateFields {
    bool has_date = false;
    int64_t year = 0;
    int month = 0, day = 0;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0;
    int64_t micros = 0;
    // Set by "Z" and by a numeric offset alike; when false, the fields are read in the local time
    // zone.
    bool utc = false;
    int offset_seconds = 0;  // east of UTC
};

// Fills the date fields and moves *pp on success; on failure both are left alone. Month and day
// ranges are checked later, by parse_datetime.
bool parse_date(const char **pp, DateFields *f)
{
    const char *p = *pp;
    int64_t y, m, d;
    const char *s = p;
    // Y-M-D with up to four year digits.
    if (read_digits(&s, 1, 4, &y) && *s == '-') {
        s++;
        if (read_digits(&s, 1, 2, &m) && *s == '-') {
            s++;
            if (read_digits(&s, 1, 2, &d)) {
                f->year = y;
                f->month = (int)m;
                f->day = (int)d;
                *pp = s;
                return true;
            }
        }
        return false;
    }
    s = p;
    // YYYYMMDD: exactly eight digits.
    if (read_digits(&s, 8, 8, &y) && !mx_isdigit((unsigned char)*s)) {
        f->year = y / 10000;
        f->month = (int)(y / 100 % 100);
        f->day = (int)(y % 100);
        *pp = s;
        return true;
    }
    return false;
}

// Counterpart of parse_date for H:M:S, or HHMMSS as exactly six digits; "093005" gives 9, 30 and
// 5. Ranges are again left to parse_datetime.
bool parse_clock(const char **pp, DateFields *f)
{
    const char *s = *pp;
    int64_t h, m, sec;
    if (read_digits(&s, 1, 2, &h) && *s == ':') {
        s++;
        if (read_digits(&s, 1, 2, &m) && *s == ':') {
            s++;
            if (read_digits(&s, 1, 2, &sec)) {
                f->hour = (int)h;
                f->minute = (int)m;
                f->second = (int)sec;
                *pp = s;
                return true;
            }
        }
        return false;
    }
    s = *pp;
    int64_t v;
    if (read_digits(&s, 6, 6, &v) && !mx_isdigit((unsigned char)*s)) {
        f->hour = (int)(v / 10000);
        f->minute = (int)(v / 100 % 100);
        f->second = (int)(v % 100);
        *pp = s;
        return true;
    }
    return false;
}

// Reads an optional date, an optional clock time with fraction and an optional zone, and gives
// microseconds since 1970-01-01 UTC. At least a date or a time is required.
int parse_datetime(int64_t *out, const char *p)
{
    if (!mx_strcasecmp(p, "now")) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        *out = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
        return 0;
    }

    DateFields f;
    skip_blanks(&p);
    f.has_date = parse_date(&p, &f);
    if (f.has_date) {
        // The time needs "T" or blanks before it.
        const char *after = p;
        skip_blanks(&p);
        bool separated = p != after;
        if (*p == 'T' || *p == 't') {
            p++;
            separated = true;
        }
        f.has_time = separated && parse_clock(&p, &f);
        // Without a valid time, go back to just after the date. A stray "T" or other text is then
        // still unread and fails the end-of-text check below.
        if (!f.has_time)
            p = after;
    } else {
        f.has_time = parse_clock(&p, &f);
        if (!f.has_time)
            return MXERROR(EINVAL);
    }
    if (f.has_time)
        f.micros = read_micros(&p);
    skip_blanks(&p);

    if (*p == 'Z' || *p == 'z') {
        f.utc = true;
        // Offsets need a time before them and may be written "+02", "+0230" or "+02:30".
        p++;
    } else if (f.has_time && (*p == '+' || *p == '-')) {
        const int sign = *p++ == '-' ? -1 : 1;
        int64_t hh, mm = 0;
        if (!read_digits(&p, 2, 2, &hh))
            return MXERROR(EINVAL);
        if (*p == ':') {
            p++;
            if (!read_digits(&p, 2, 2, &mm))
                return MXERROR(EINVAL);
        } else if (mx_isdigit((unsigned char)*p)) {
            if (!read_digits(&p, 2, 2, &mm))
                return MXERROR(EINVAL);
        }
        if (hh > 23 || mm > 59)
            return MXERROR(EINVAL);
        f.utc = true;
        f.offset_seconds = sign * (int)(hh * 3600 + mm * 60);
    }
    skip_blanks(&p);
    if (*p)
        return MXERROR(EINVAL);

    // Skipped for a time alone, whose month and day are still zero here and are filled in from
    // today's date below.
    if (f.has_date && (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31))
        return MXERROR(EINVAL);
    if (f.hour > 23 || f.minute > 59 || f.second > 59)
        return MXERROR(EINVAL);

    if (!f.has_date) {
        // A time alone means today, in the zone the text names.
        const time_t now = time(nullptr);
        struct tm today;
        if (!(f.utc ? gmtime_r(&now, &today) : localtime_r(&now, &today)))
            return MXERROR(EINVAL);
        f.year = today.tm_year + 1900;
        f.month = today.tm_mon + 1;
        f.day = today.tm_mday;
    }

    // Years have at most four digits, so the result in microseconds stays far inside int64_t.
    int64_t seconds;
    if (f.utc) {
        // An offset east of UTC is subtracted: 12:00+02:00 is 10:00 UTC, with offset_seconds at
        // 7200.
        seconds = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
                  f.minute * 60 + f.second - f.offset_seconds;
    } else {
        struct tm tm = {};
        tm.tm_year = (int)(f.year - 1900);
        tm.tm_mon = f.month - 1;
        tm.tm_mday = f.day;
        tm.tm_hour = f.hour;
        tm.tm_min = f.minute;
        tm.tm_sec = f.second;
        // Lets mktime work out whether daylight saving time applies on that local date.
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        if (t == (time_t)-1)
            return MXERROR(EINVAL);
        seconds = (int64_t)t;
    }
    *out = seconds * 1000000 + f.micros;
    return 0;
}

}  // namespace

extern "C" {

// Takes a name from the table or two numbers with any single character between them, such as
// "640x480" or "640:480". Both outputs are written together, on success alone.
int mx_parse_video_size(int *width_ptr, int *height_ptr, const char *str)
{
    if (!str)
        return MXERROR(EINVAL);
    for (const SizeAbbr &a : kSizeAbbrs) {
        if (!strcmp(a.abbr, str)) {
            *width_ptr = a.width;
            *height_ptr = a.height;
            return 0;
        }
    }
    const char *p = str;
    int64_t w = 0, h = 0;
    if (!read_digits(&p, 1, 10, &w) || !*p)
        return MXERROR(EINVAL);
    p++;
    if (!read_digits(&p, 1, 10, &h) || *p)
        return MXERROR(EINVAL);
    // Ten digits can exceed an int, so the range is checked before the casts.
    if (w < 1 || h < 1 || w > INT_MAX || h > INT_MAX)
        return MXERROR(EINVAL);
    *width_ptr = (int)w;
    *height_ptr = (int)h;
    return 0;
}

int mx_parse_ratio(MXRational *q, const char *str, int max, int log_offset, void *log_ctx)
{
    if (!str)
        return MXERROR(EINVAL);
    const char *p = str;
    int num, den;
    // Handles plain "num:den", such as "16:9", in integers so that no precision is lost.
    // Everything else, including terms that do not fit an int, goes to the expression evaluator
    // from the start of the text.
    if (parse_int_term(&p, &num) && *p == ':' && (p++, parse_int_term(&p, &den)) && !*p) {
        mx_reduce(&q->num, &q->den, num, den, max);
        return 0;
    }
    double d;
    const int ret = mx_expr_parse_and_eval(&d, str, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, log_offset, log_ctx);
    if (ret < 0)
        return ret;
    *q = mx_d2q(d, max);
    return 0;
}

int mx_parse_video_rate(MXRational *rate, const char *arg)
{
    if (!arg)
        return MXERROR(EINVAL);
    for (const RateAbbr &a : kRateAbbrs) {
        if (!strcmp(a.abbr, arg)) {
            *rate = a.rate;
            return 0;
        }
    }
    // Parses into a local so that *rate keeps its value when the text is bad or the rate is not
    // positive.
    MXRational r;
    const int ret = mx_parse_ratio(&r, arg, 1001000, MX_LOG_MAX_OFFSET, nullptr);
    if (ret < 0)
        return ret;
    if (r.num <= 0 || r.den <= 0)
        return MXERROR(EINVAL);
    *rate = r;
    return 0;
}

int mx_parse_color(uint8_t *rgba_color, const char *color_string, int slen, void *log_ctx)
{
    if (!color_string)
        return MXERROR(EINVAL);
    char buf[128];
    // A negative slen means the text ends at its NUL; otherwise no more than slen bytes are looked
    // at. Text beyond 127 characters is cut off.
    size_t len = slen < 0 ? strlen(color_string) : strnlen(color_string, (size_t)slen);
    if (len >= sizeof(buf))
        len = sizeof(buf) - 1;
    memcpy(buf, color_string, len);
    buf[len] = '\0';

    // Splits "colour@alpha" in the local copy, so buf then holds the colour part alone.
    char *tail = strchr(buf, '@');
    if (tail)
        *tail++ = '\0';
    const size_t name_len = strlen(buf);
    uint8_t rgba[4] = {0, 0, 0, 255};

    const bool prefixed = !strncmp(buf, "0x", 2) || !strncmp(buf, "0X", 2) || buf[0] == '#';
    const NamedColor *named = prefixed ? nullptr : find_color(std::string_view(buf, name_len));
    // Six or eight bare digits count as hex only after the name lookup has failed, so a known name
    // has priority.
    bool plain_hex = !prefixed && !named && (name_len == 6 || name_len == 8);
    for (size_t i = 0; plain_hex && i < name_len; i++)
        plain_hex = hexval((unsigned char)buf[i]) >= 0;

    if (!mx_strcasecmp(buf, "random") || !mx_strcasecmp(buf, "bikeshed")) {
        const uint32_t r = random_u32();
        rgba[0] = (uint8_t)(r >> 24);
        rgba[1] = (uint8_t)(r >> 16);
        rgba[2] = (uint8_t)(r >> 8);
    } else if (named) {
        memcpy(rgba, named->rgb, 3);
    } else if (prefixed || plain_hex) {
        // Steps over "#" or "0x". Eight digits also fill the fourth byte: "#FF000080" gives 255,
        // 0, 0 and alpha 128.
        const char *hex = buf + (buf[0] == '#' ? 1 : prefixed ? 2 : 0);
        const size_t hex_len = strlen(hex);
        bool ok = hex_len == 6 || hex_len == 8;
        for (size_t i = 0; ok && i < hex_len; i++)
            ok = hexval((unsigned char)hex[i]) >= 0;
        if (!ok) {
            mx_log(log_ctx, MX_LOG_ERROR, "Invalid 0xRRGGBB[AA] color string: '%s'\n", hex);
            return MXERROR(EINVAL);
        }
        for (size_t i = 0; i < hex_len / 2; i++)
            rgba[i] = (uint8_t)(hexval((unsigned char)hex[2 * i]) << 4 |
                                hexval((unsigned char)hex[2 * i + 1]));
    } else {
        mx_log(log_ctx, MX_LOG_ERROR, "Cannot find color '%s'\n", buf);
        return MXERROR(EINVAL);
    }

    // Applied last, so an alpha after "@" replaces one given by eight hex digits. "0x80" is taken
    // as the byte 128, while "0.5" is a fraction: 0.5 * 255 is 127.5, rounded to 128.
    if (tail) {
        bool ok = false;
        if (!strncmp(tail, "0x", 2) || !strncmp(tail, "0X", 2)) {
            const char *h = tail + 2;
            const size_t n = strlen(h);
            if (n >= 1 && n <= 2 && hexval((unsigned char)h[0]) >= 0 &&
                (n == 1 || hexval((unsigned char)h[1]) >= 0)) {
                rgba[3] = (uint8_t)(n == 1 ? hexval((unsigned char)h[0])
                                           : hexval((unsigned char)h[0]) << 4 |
                                                 hexval((unsigned char)h[1]));
                ok = true;
            }
        } else {
            double a;
            if (parse_fraction(tail, &a) && a <= 1.0) {
                rgba[3] = (uint8_t)lrint(a * 255);
                ok = true;
            }
        }
        if (!ok) {
            mx_log(log_ctx, MX_LOG_ERROR, "Invalid alpha value specifier '%s' in '%s'\n", tail,
                   color_string);
            return MXERROR(EINVAL);
        }
    }
    // The result is built in a local array, so the caller's four bytes change on success alone.
    memcpy(rgba_color, rgba, 4);
    return 0;
}

// Lets a caller list the colours by counting up from 0 until null comes back. The name and the
// optional rgb pointer refer to static storage and must not be freed.
const char *mx_get_known_color_name(int color_idx, const uint8_t **rgb)
{
    if (color_idx < 0 || color_idx >= kNbColors)
        return nullptr;
    if (rgb)
        *rgb = kColors[color_idx].rgb;
    return kColors[color_idx].name;
}

// A nonzero duration selects the length syntax, zero the date syntax. Unlike the other parsers
// here, it also writes its output on failure, as INT64_MIN.
int mx_parse_time(int64_t *timeval, const char *timestr, int duration)
{
    int64_t t = 0;
    const int ret = !timestr ? MXERROR(EINVAL)
                    : duration ? parse_duration(&t, timestr)
                               : parse_datetime(&t, timestr);
    *timeval = ret < 0 ? INT64_MIN : t;
    return ret;
}

// Looks for tag1 in a query such as "?a=1&b=2+3" and returns 1 for the first match, 0 for none.
// Names are compared with case.
int mx_find_info_tag(char *arg, int arg_size, const char *tag1, const char *info)
{
    if (!info || !tag1)
        return 0;
    const char *p = info;
    if (*p == '?')
        p++;
    const size_t tag1_len = strlen(tag1);
    for (;;) {
        const char *name = p;
        while (*p && *p != '=' && *p != '&')
            p++;
        size_t name_len = (size_t)(p - name);
        // Names are compared cut to 127 characters.
        if (name_len > 127)
            name_len = 127;
        // A tag without "=" has an empty value but still counts as found.
        const char *value = p, *value_end = p;
        if (*p == '=') {
            value = ++p;
            while (*p && *p != '&')
                p++;
            value_end = p;
        }
        if (name_len == tag1_len && !memcmp(name, tag1, name_len)) {
            // With no buffer the call just tests for the tag. Otherwise the value is cut to
            // arg_size - 1 characters and terminated, with "+" turned into a blank, so "2+3"
            // becomes "2 3".
            if (arg && arg_size > 0) {
                int n = 0;
                for (const char *v = value; v < value_end && n < arg_size - 1; v++)
                    arg[n++] = *v == '+' ? ' ' : *v;
                arg[n] = '\0';
            }
            return 1;
        }
        if (*p != '&')
            return 0;
        p++;
    }
}

}  // extern "C"
