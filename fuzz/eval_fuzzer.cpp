// Parses the input as an expression with two caller constants and two caller
// functions, evaluates it twice (variables carry over) and frees it.
//
// "while" loops for as long as its condition holds and nested "root" or
// "taylor" calls multiply their (bounded) iteration counts, so inputs with a
// "while" or with more than one of the other two are parsed and freed but not
// evaluated: the fuzzer must not stall on a text that legitimately never ends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "libmxutil/eval.h"
#include "libmxutil/mxstring.h"

namespace {

double scaled(void *opaque, double x) { return x * *static_cast<const double *>(opaque); }
double mixed(void *opaque, double x, double y)
{
    return x - y + *static_cast<const double *>(opaque);
}

size_t count(const char *text, const char *needle)
{
    size_t n = 0;
    for (const char *p = text; (p = strstr(p, needle)); p++)
        n++;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    char text[4097];
    memcpy(text, data, size);
    text[size] = 0;

    // The evaluator removes the same blanks before it looks for names.
    char bare[4097];
    size_t n = 0;
    for (size_t i = 0; text[i]; i++)
        if (!mx_isspace((unsigned char)text[i]))
            bare[n++] = text[i];
    bare[n] = 0;
    bool evaluate = !strstr(bare, "while(") && count(bare, "root(") + count(bare, "taylor(") <= 1;

    static const char *const const_names[] = {"x", "in_w", nullptr};
    static const double const_values[] = {1.5, 1920};
    static const char *const func1_names[] = {"f", nullptr};
    static double (*const funcs1[])(void *, double) = {scaled};
    static const char *const func2_names[] = {"g", nullptr};
    static double (*const funcs2[])(void *, double, double) = {mixed};

    char *tail;
    mx_strtod(text, &tail);

    MXExpr *e = nullptr;
    if (mx_expr_parse(&e, text, const_names, func1_names, funcs1, func2_names, funcs2, 0,
                      nullptr) < 0)
        return 0;
    if (evaluate) {
        double opaque = 0.5;
        mx_expr_eval(e, const_values, &opaque);
        mx_expr_eval(e, const_values, &opaque);
    }
    mx_expr_free(e);
    return 0;
}
