// Option and dictionary parsing from text. The first byte picks what the
// rest (a NUL-terminated text) is fed to: dictionary parsing with a
// serialise/parse round trip that must reproduce the entries, option
// strings on an object with every option type (then serialised, copied and
// freed), one option set from the text, or the value parsers.
//
// Option values go through the expression evaluator, where "while" loops as
// long as its condition holds and "root"/"taylor" iterate; texts naming them
// skip the paths that evaluate, so the fuzzer does not stall on a text that
// legitimately never ends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "libmxutil/dict.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/parseutils.h"

namespace {

// Treats the text as configuration for an object with fields of many option types. The top two
// bits of the selector byte choose the route, and its value then also picks separators, an entry
// point or an option. The option route fills a Ctx through the kOptions table, with a Child
// reachable through child_next, and finish_object then serialises, reads back, copies and frees
// it. Only the dictionary route checks results, trapping when entries change over a round trip.
struct Child {
    const MXClass *cls;
    int level;
};

// cls comes first because option calls take the object as a plain pointer and find its class
// there. The table gives only the offsets of bin and w, so bin_len and h must stay directly behind
// them.
struct Ctx {
    const MXClass *cls;
    int flags;
    int i;
    int64_t i64;
    double d;
    float f;
    char *str;
    MXRational q;
    uint8_t *bin;
    int bin_len;
    MXDictionary *dict;
    uint64_t u64;
    int w, h;
    int pix_fmt;
    int sample_fmt;
    MXRational rate;
    int64_t duration;
    uint8_t color[4];
    uint64_t ch_layout;
    int b;
    int ro;
    Child *child;
};

#define OFF(x) (int)offsetof(Ctx, x)
constexpr int D = MX_OPT_FLAG_DECODING;

// The last field ties names together: a and b are constants for flags, low is one for i. So "a+b"
// gives flags the value 3 and "low" gives i the value 1. The empty entry ends the table.
const MXOption kOptions[] = {
    {"flags", nullptr, OFF(flags), MX_OPT_TYPE_FLAGS, {.i64 = 1}, 0, UINT32_MAX, D, "fl"},
    {"a", nullptr, 0, MX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, D, "fl"},
    {"b", nullptr, 0, MX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, D, "fl"},
    {"i", nullptr, OFF(i), MX_OPT_TYPE_INT, {.i64 = 3}, -100, 100, D, "lvl"},
    {"low", nullptr, 0, MX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, D, "lvl"},
    {"i64", nullptr, OFF(i64), MX_OPT_TYPE_INT64, {.i64 = 0}, (double)INT64_MIN,
     (double)INT64_MAX, D, nullptr},
    {"d", nullptr, OFF(d), MX_OPT_TYPE_DOUBLE, {.dbl = 0}, -1e300, 1e300, D, nullptr},
    {"f", nullptr, OFF(f), MX_OPT_TYPE_FLOAT, {.dbl = 0}, -1e30, 1e30, D, nullptr},
    {"str", nullptr, OFF(str), MX_OPT_TYPE_STRING, {.str = "x"}, 0, 0, D, nullptr},
    {"q", nullptr, OFF(q), MX_OPT_TYPE_RATIONAL, {.dbl = 1}, -1e10, 1e10, D, nullptr},
    {"bin", nullptr, OFF(bin), MX_OPT_TYPE_BINARY, {.str = "00"}, 0, 0, D, nullptr},
    {"dict", nullptr, OFF(dict), MX_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, D, nullptr},
    {"u64", nullptr, OFF(u64), MX_OPT_TYPE_UINT64, {.i64 = 0}, 0, 1.8446744073709552e19, D,
     nullptr},
    {"size", nullptr, OFF(w), MX_OPT_TYPE_IMAGE_SIZE, {.str = "vga"}, 0, INT32_MAX, D, nullptr},
    {"pix", nullptr, OFF(pix_fmt), MX_OPT_TYPE_PIXEL_FMT, {.i64 = -1}, 0, 0, D, nullptr},
    {"smp", nullptr, OFF(sample_fmt), MX_OPT_TYPE_SAMPLE_FMT, {.i64 = -1}, -1, 5, D, nullptr},
    {"rate", nullptr, OFF(rate), MX_OPT_TYPE_VIDEO_RATE, {.str = "pal"}, 0, 1e6, D, nullptr},
    {"dur", nullptr, OFF(duration), MX_OPT_TYPE_DURATION, {.i64 = 0}, (double)INT64_MIN,
     (double)INT64_MAX, D, nullptr},
    {"color", nullptr, OFF(color), MX_OPT_TYPE_COLOR, {.str = "black"}, 0, 0, D, nullptr},
    {"layout", nullptr, OFF(ch_layout), MX_OPT_TYPE_CHANNEL_LAYOUT, {.i64 = 0}, 0,
     (double)INT64_MAX, D, nullptr},
    {"bool", nullptr, OFF(b), MX_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1, D, nullptr},
    {"ro", nullptr, OFF(ro), MX_OPT_TYPE_INT, {.i64 = 0}, 0, 1, D | MX_OPT_FLAG_READONLY,
     nullptr},
    {},
};

const MXOption kChildOptions[] = {
    {"level", nullptr, (int)offsetof(Child, level), MX_OPT_TYPE_INT, {.i64 = 0}, 0, 9, D,
     nullptr},
    {},
};

const MXClass kChildClass = {"FuzzChild", mx_default_item_name, kChildOptions, 0, 0, 0,
                             nullptr, nullptr, MX_CLASS_CATEGORY_NA, nullptr, nullptr};

// Yields the single child, then null once that child comes back as prev, which ends the walk.
void *child_next(void *obj, void *prev)
{
    Ctx *c = static_cast<Ctx *>(obj);
    return prev ? nullptr : c->child;
}

const MXClass kClass = {"FuzzCtx", mx_default_item_name, kOptions, 0, 0, 0, child_next,
                        nullptr, MX_CLASS_CATEGORY_NA, nullptr, nullptr};

bool names_slow_function(const char *text)
{
    return strstr(text, "while") || strstr(text, "root") || strstr(text, "taylor");
}

void fuzz_dict(const char *text, uint8_t sel)
{
    static const char *const kKv[] = {"=", ":", "=:"};
    static const char *const kPairs[] = {":", "&", ",;"};
    // sel is below 64 here. For 21, 21 % 3 = 0 picks "=", 7 % 3 = 1 picks "&", and bit 0x10 turns
    // on multikey.
    const char *kv = kKv[sel % 3], *pairs = kPairs[(sel / 3) % 3];
    MXDictionary *d = nullptr;
    mx_dict_parse_string(&d, text, kv, pairs, (sel & 0x10) ? MX_DICT_FLAG_MULTIKEY : 0);
    // With one character per separator, the serialised text must parse back
    // into the same entries.
    char *s = nullptr;
    const bool single = !kv[1] && !pairs[1];
    if (mx_dict_get_string(d, &s, kv[0], pairs[0]) == 0 && s && single) {
        MXDictionary *back = nullptr;
        // Multikey even if the first parse did not use it: repeated keys in s must stay separate
        // entries for the counts to match. Entries are compared by index, so their order must
        // survive too.
        if (mx_dict_parse_string(&back, s, kv, pairs, MX_DICT_FLAG_MULTIKEY) == 0) {
            if (mx_dict_count(back) != mx_dict_count(d))
                __builtin_trap();
            for (int i = 0; i < mx_dict_count(d); i++)
                if (strcmp(d->elems[i].key, back->elems[i].key) ||
                    strcmp(d->elems[i].value, back->elems[i].value))
                    __builtin_trap();
        }
        mx_dict_free(&back);
    }
    mx_free(s);
    MXDictionary *copy = nullptr;
    mx_dict_copy(&copy, d, 0);
    mx_dict_get_intptr(copy, "ptr");
    mx_dict_free(&copy);
    mx_dict_free(&d);
}

void finish_object(Ctx *c)
{
    char *s = nullptr;
    mx_opt_serialize(c, 0, MX_OPT_SERIALIZE_SKIP_DEFAULTS, &s, '=', ':');
    mx_free(s);
    // Walks the whole table of c, named constants and the read-only entry included. v is freed
    // only when the call returned 0.
    for (const MXOption *o = nullptr; (o = mx_opt_next(c, o));) {
        uint8_t *v = nullptr;
        if (mx_opt_get(c, o->name, 0, &v) == 0)
            mx_free(v);
        mx_opt_is_set_to_default(c, o);
    }
    Ctx copy{};
    // The class must be set before the copy, which needs it to find the options. Both objects are
    // freed afterwards, so strings, binaries and dictionaries have to be duplicated, not shared.
    copy.cls = &kClass;
    mx_opt_copy(&copy, c);
    mx_opt_free(&copy);
    mx_opt_free(c);
}

// Called for sel 64 to 191. c points to the local child, so finish_object has to run before this
// function returns.
void fuzz_options(const char *text, uint8_t sel)
{
    Child child{&kChildClass, 0};
    Ctx c{};
    c.cls = &kClass;
    c.child = &child;
    mx_opt_set_defaults(&c);
    switch (sel % 3) {
    case 0:
        mx_set_options_string(&c, text, "=", ":");
        break;
    case 1: {
        // Names for values given without a key, taken in this order: "5:abc" stands for i=5 and
        // str=abc.
        static const char *const kShorthand[] = {"i", "str", "size", "dur", nullptr};
        mx_opt_set_from_string(&c, text, kShorthand, "=", ":");
        break;
    }
    case 2: {
        // The whole text as the value of one option, then as a dictionary of options.
        const MXOption *o = &kOptions[(sel / 3) % (sizeof(kOptions) / sizeof(kOptions[0]) - 1)];
        // o is never the empty end entry, whose name is null. With 22 real entries, sel 77 gives
        // 77 / 3 = 25 and 25 % 22 = 3, which is "i".
        mx_opt_set(&c, o->name, text, MX_OPT_SEARCH_CHILDREN);
        MXDictionary *d = nullptr;
        mx_dict_parse_string(&d, text, "=", ":", 0);
        mx_opt_set_dict2(&c, &d, MX_OPT_SEARCH_CHILDREN);
        mx_dict_free(&d);
        break;
    }
    }
    finish_object(&c);
}

void fuzz_parsers(const char *text, size_t len, bool may_eval)
{
    int64_t t;
    mx_parse_time(&t, text, 1);
    mx_parse_time(&t, text, 0);
    uint8_t rgba[4];
    mx_parse_color(rgba, text, -1, nullptr);
    // A length of -1 takes the text up to its NUL; len / 2 makes the colour end in mid-text, where
    // no NUL marks it.
    mx_parse_color(rgba, text, (int)(len / 2), nullptr);
    int w, h;
    mx_parse_video_size(&w, &h, text);
    // Rate and ratio parsing can evaluate an expression, so these two calls are held back.
    if (may_eval) {
        MXRational q;
        mx_parse_video_rate(&q, text);
        mx_parse_ratio(&q, text, 255, 0, nullptr);
    }
    char arg[16];
    mx_find_info_tag(arg, sizeof(arg), "timeout", text);
    mx_find_info_tag(arg, 1, "a", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t sel = data[0];
    // size is at most 4096 and one byte is the selector, so up to 4095 characters and the NUL fit.
    char text[4096];
    memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;
    const bool may_eval = !names_slow_function(text);
    // Selectors 0 to 63 go to dictionaries, 64 to 191 to options, 192 to 255 to the value parsers.
    switch (sel >> 6) {
    case 0:
        fuzz_dict(text, sel);
        break;
    case 1:
    case 2:
        if (may_eval)
            fuzz_options(text, sel);
        break;
    default:
        fuzz_parsers(text, strlen(text), may_eval);
        break;
    }
    return 0;
}
