// Arithmetic expression parser and evaluator.
#include "libmxutil/eval.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>

#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Number of slots st() writes and ld() reads. The array hangs off the root node, and var_index()
// clamps indexes to 0..9, so its allocation size and that clamp must both use this constant.
constexpr int kVars = 10;
constexpr int kMaxDepth = 100;

// Nothing depends on the numeric order: is_binary_op() names its members one by one. The "^"
// operator and the pow() call share e_pow, so a call node can also be part of an operator chain.
enum ExprType : int {
    e_value, e_const, e_func0, e_func1, e_func2,
    e_squish, e_gauss, e_ld, e_isnan, e_isinf,
    e_mod, e_max, e_min, e_eq, e_gt, e_gte, e_lte, e_lt,
    e_pow, e_mul, e_div, e_add,
    e_last, e_st, e_while, e_taylor, e_root,
    e_floor, e_ceil, e_trunc, e_round, e_sqrt, e_not,
    e_random, e_hypot, e_gcd,
    e_if, e_ifnot, e_print, e_bitand, e_bitor, e_between, e_clip, e_atan2, e_lerp,
};

}  // namespace

// A node owns its param subtrees, and unused slots are null. Which member of the union is valid
// follows from type alone. Only the root gets a var array, while up is a plain back link that is
// never freed through.
struct MXExpr {
    ExprType type;
    // The number of a literal; for every other node a sign multiplier.
    double value;
    union {
        int const_index;
        double (*func0)(double);
        double (*func1)(void *, double);
        double (*func2)(void *, double, double);
    } a;
    MXExpr *param[3];
    double *var;
    // For a binary operator node that is the left operand of another binary
    // operator node: that node. Lets long "a+b+c+..." chains be evaluated in a
    // loop instead of one stack frame per operator.
    MXExpr *up;
};

namespace {

// Serves both phases: parsing uses the text position, name lists and stack_index, evaluation uses
// const_values, opaque and var. It is also the context handed to mx_log(), and eval_class records
// where log_offset and log_ctx lie in it.
struct Parser {
    const MXClass *klass;
    int stack_index;
    char *s;
    const double *const_values;
    const char *const *const_names;
    double (*const *funcs1)(void *, double);
    const char *const *func1_names;
    double (*const *funcs2)(void *, double, double);
    const char *const *func2_names;
    void *opaque;
    int log_offset;
    void *log_ctx;
    double *var;
};

const MXClass eval_class = {
    "Eval",
    mx_default_item_name,
    nullptr,
    MXUTIL_VERSION_INT,
    offsetof(Parser, log_offset),
    offsetof(Parser, log_ctx),
    nullptr,
    nullptr,
    MX_CLASS_CATEGORY_NA,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------
// Number texts

struct Prefix {
    char letter;
    int exp10;
};

// Upper and lower case differ: "m" is 10^-3 and "M" is 10^6. Only kilo is accepted in both cases.
// Exponents stay within -24..24 because their absolute value indexes kPow10.
constexpr Prefix kPrefixes[] = {
    {'y', -24}, {'z', -21}, {'a', -18}, {'f', -15}, {'p', -12}, {'n', -9}, {'u', -6},
    {'m', -3},  {'c', -2},  {'d', -1},  {'h', 2},   {'k', 3},   {'K', 3},  {'M', 6},
    {'G', 9},   {'T', 12},  {'P', 15},  {'E', 18},  {'Z', 21},  {'Y', 24},
};

// Literals rather than pow() so that the scale factors are correctly rounded.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                             1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24};

int hex_digit(int c)
{
    if (mx_isdigit(c))
        return c - '0';
    return mx_tolower(c) - 'a' + 10;
}

// Reads a number with its optional suffixes, in the order prefix, "i", "B". "2KiB" gives 2 * 1024
// * 8 = 16384. When no number is present, *tail equals numstr, which is how parse_primary() learns
// to try a name instead.
double read_number(const char *numstr, char **tail, bool *is_db)
{
    char *next;
    double d;
    *is_db = false;
    if (numstr[0] == '0' && (numstr[1] == 'x' || numstr[1] == 'X')) {
        // Hexadecimal integers saturate at 32 bits whatever the size of long.
        const char *q = numstr + 2;
        uint64_t v = 0;
        while (mx_isxdigit((unsigned char)*q)) {
            v = v * 16 + (uint64_t)hex_digit((unsigned char)*q++);
            // Clamping after each digit also keeps the 64-bit accumulator from overflowing, since
            // the next step starts from at most 2^32 - 1. "0x1FFFFFFFF" exceeds the limit at its
            // ninth digit and becomes 4294967295.
            if (v > UINT32_MAX)
                v = UINT32_MAX;
        }
        // "0x" without a digit after it is the number 0 followed by the text "x".
        if (q == numstr + 2) {
            d = 0;
            next = (char *)numstr + 1;  // just the "0"
        } else {
            d = (double)v;
            next = (char *)q;
        }
    } else {
        d = strtod(numstr, &next);
    }
    if (next == numstr) {
        *tail = next;
        return d;
    }
    // Must come before the prefix loop, which would take the "d" as 10^-1 and the "B" as a factor
    // of 8.
    if (next[0] == 'd' && next[1] == 'B') {
        *is_db = true;
        *tail = next + 2;
        // Decibels are converted as an amplitude ratio: 20dB gives 10, and -6dB gives about 0.501.
        return std::pow(10.0, d / 20);
    }
    for (const Prefix &pf : kPrefixes) {
        if (*next != pf.letter)
            continue;
        next++;
        if (*next == 'i') {
            // 2^10 for every 10^3; c, d and h get the fractional powers.
            next++;
            // "Ki" has exp10 3, so the shift is 3 / 3 * 10 = 10 bits, a factor of 1024. "ci" has
            // exp10 -2 and takes the other branch, 2^(-20/3).
            if (pf.exp10 % 3 == 0)
                d = std::ldexp(d, pf.exp10 / 3 * 10);
            else
                d *= std::exp2(pf.exp10 * 10 / 3.0);
        } else if (pf.exp10 < 0) {
            // Dividing by an exact power such as 1000 rounds once; multiplying by an inexact 0.001
            // would round twice.
            d /= kPow10[-pf.exp10];
        } else {
            d *= kPow10[pf.exp10];
        }
        break;
    }
    // "B" turns bytes into bits and works with or without a prefix: "1B" is 8.
    if (*next == 'B') {
        d *= 8;
        next++;
    }
    *tail = next;
    return d;
}

// ---------------------------------------------------------------------------
// Tree

bool is_binary_op(ExprType t)
{
    return t == e_last || t == e_add || t == e_mul || t == e_div || t == e_pow;
}

// Accepts null, so parse failures can be cleaned up without a check. Right operands and call
// arguments recurse, to a depth that kMaxDepth bounds during parsing.
void free_tree(MXExpr *e)
{
    // Left operands are followed in the loop: only bounded nesting recurses.
    while (e) {
        free_tree(e->param[1]);
        free_tree(e->param[2]);
        // Read the left child before the node that holds it is freed.
        MXExpr *next = e->param[0];
        mx_free(e->var);
        mx_free(e);
        e = next;
    }
}

// Zeroed memory matters: a call whose second argument fails to parse is released by free_tree(),
// which then finds null in the slots not yet filled.
MXExpr *new_node(ExprType type, double value)
{
    MXExpr *e = (MXExpr *)mx_mallocz(sizeof(*e));
    if (e) {
        e->type = type;
        e->value = value;
    }
    return e;
}

// Sets the way back up that eval_binary_chain() needs. In "1+2+3" the node for 1+2 gets the outer
// node as its up. It must run once param[0] and the final type are set.
void link_left(MXExpr *e)
{
    if (is_binary_op(e->type) && e->param[0] && is_binary_op(e->param[0]->type))
        e->param[0]->up = e;
}

// Takes ownership of x and y; on failure frees them.
int make_binary(MXExpr **out, ExprType type, MXExpr *x, MXExpr *y)
{
    MXExpr *e = new_node(type, 1);
    if (!e) {
        free_tree(x);
        free_tree(y);
        *out = nullptr;
        return MXERROR(ENOMEM);
    }
    e->param[0] = x;
    e->param[1] = y;
    link_left(e);
    *out = e;
    return 0;
}

// ---------------------------------------------------------------------------
// Parsing

// A name matches when it is not followed by more of a name.
bool strmatch(const char *s, const char *name)
{
    size_t n = strlen(name);
    // An empty name is refused, because comparing zero characters would match any text and consume
    // none of it.
    if (!n || strncmp(s, name, n))
        return false;
    // Keeps "PI" from matching the start of "PI2" or "PI_x".
    int c = (unsigned char)s[n];
    return !mx_isalnum(c) && c != '_';
}

struct Constant {
    const char *name;
    double value;
};

// Looked up after the caller's const_names, so a caller may redefine "PI". A match becomes an
// ordinary e_value node with the number stored in it.
constexpr Constant kConstants[] = {
    {"E", std::numbers::e},
    {"PI", std::numbers::pi},
    {"PHI", std::numbers::phi},
    {"QP2LAMBDA", 118},
};

// The argument is ignored but has to be written, as in time(0), because the call syntax requires
// at least one argument. The result is seconds since the Unix epoch with a fraction.
double eval_time(double)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct MathFunc {
    const char *name;
    double (*f)(double);
};

// Lambdas pick the double overload and convert to plain function pointers. Names are compared at
// full length, so "sin" and "sinh" may stand in any order.
const MathFunc kMathFuncs[] = {
    {"sinh", [](double x) { return std::sinh(x); }},
    {"cosh", [](double x) { return std::cosh(x); }},
    {"tanh", [](double x) { return std::tanh(x); }},
    {"sin", [](double x) { return std::sin(x); }},
    {"cos", [](double x) { return std::cos(x); }},
    {"tan", [](double x) { return std::tan(x); }},
    {"atan", [](double x) { return std::atan(x); }},
    {"asin", [](double x) { return std::asin(x); }},
    {"acos", [](double x) { return std::acos(x); }},
    {"exp", [](double x) { return std::exp(x); }},
    {"log", [](double x) { return std::log(x); }},
    {"abs", [](double x) { return std::fabs(x); }},
    {"time", eval_time},
};

// Where max_args exceeds min_args, an omitted argument leaves its param slot null, and the
// evaluation of that type has to test for it.
struct Builtin {
    const char *name;
    ExprType type;
    int min_args, max_args;
};

constexpr Builtin kBuiltins[] = {
    {"squish", e_squish, 1, 1},  {"gauss", e_gauss, 1, 1},     {"mod", e_mod, 2, 2},
    {"max", e_max, 2, 2},        {"min", e_min, 2, 2},         {"eq", e_eq, 2, 2},
    {"gt", e_gt, 2, 2},          {"gte", e_gte, 2, 2},         {"lt", e_lt, 2, 2},
    {"lte", e_lte, 2, 2},        {"pow", e_pow, 2, 2},         {"ld", e_ld, 1, 1},
    {"st", e_st, 2, 2},          {"isnan", e_isnan, 1, 1},     {"isinf", e_isinf, 1, 1},
    {"while", e_while, 2, 2},    {"taylor", e_taylor, 2, 3},   {"root", e_root, 2, 2},
    {"floor", e_floor, 1, 1},    {"ceil", e_ceil, 1, 1},       {"trunc", e_trunc, 1, 1},
    {"round", e_round, 1, 1},    {"sqrt", e_sqrt, 1, 1},       {"not", e_not, 1, 1},
    {"random", e_random, 1, 1},  {"hypot", e_hypot, 2, 2},     {"atan2", e_atan2, 2, 2},
    {"gcd", e_gcd, 2, 2},        {"if", e_if, 2, 3},           {"ifnot", e_ifnot, 2, 3},
    {"print", e_print, 1, 2},    {"bitand", e_bitand, 2, 2},   {"bitor", e_bitor, 2, 2},
    {"between", e_between, 3, 3}, {"clip", e_clip, 3, 3},      {"lerp", e_lerp, 3, 3},
};

// The name is a slice of the expression text with no terminator of its own, hence the length check
// before the bytes are compared.
bool name_is(const char *name, size_t len, const char *candidate)
{
    return strlen(candidate) == len && !memcmp(name, candidate, len);
}

int parse_expr(Parser *p, MXExpr **e);

// An optional sign; a "-" that starts a dB number is left to the number.
double parse_sign(Parser *p)
{
    // Only one sign is taken here. In "-6dB" the minus belongs to the decibel value, giving about
    // 0.501; treating it as a negation would give -1.995.
    if (*p->s == '+') {
        p->s++;
    } else if (*p->s == '-') {
        char *next;
        bool is_db;
        read_number(p->s, &next, &is_db);
        if (is_db)
            return 1;
        p->s++;
        return -1;
    }
    return 1;
}

// Tries a number, the caller's constants, the built-in constants, a parenthesis and finally a
// call. On success p->s stands just behind the consumed text; on failure *out is null and the
// nodes built here have been freed.
int parse_primary(Parser *p, MXExpr **out)
{
    char *s0 = p->s;
    char *next;
    bool is_db;
    *out = nullptr;

    double d = read_number(p->s, &next, &is_db);
    // "inf" and "nan" inside a longer name ("info", "nan_count") are names.
    const char *digits = p->s + (*p->s == '+' || *p->s == '-');
    // strtod() reads "inf" out of "info". Resetting next makes the text count as no number, so the
    // name lookups below get it. Numbers that start with a digit are unaffected.
    if (next != p->s && mx_isalpha((unsigned char)*digits) &&
        (mx_isalnum((unsigned char)*next) || *next == '_'))
        next = p->s;
    if (next != p->s) {
        MXExpr *e = new_node(e_value, d);
        if (!e)
            return MXERROR(ENOMEM);
        p->s = next;
        *out = e;
        return 0;
    }

    for (int i = 0; p->const_names && p->const_names[i]; i++) {
        if (strmatch(p->s, p->const_names[i])) {
            MXExpr *e = new_node(e_const, 1);
            if (!e)
                return MXERROR(ENOMEM);
            // Only the position is stored. The const_values passed at evaluation must therefore
            // follow the order of the const_names used for parsing.
            e->a.const_index = i;
            p->s += strlen(p->const_names[i]);
            *out = e;
            return 0;
        }
    }
    for (const Constant &c : kConstants) {
        if (strmatch(p->s, c.name)) {
            MXExpr *e = new_node(e_value, c.value);
            if (!e)
                return MXERROR(ENOMEM);
            p->s += strlen(c.name);
            *out = e;
            return 0;
        }
    }

    // Finds the next "(" anywhere in the remaining text, so an undefined constant ahead of a later
    // call, as in "foo+sin(1)", is looked up as the function name "foo+sin".
    char *paren = strchr(p->s, '(');
    if (!paren) {
        mx_log(p, MX_LOG_ERROR, "Undefined constant or missing '(' in '%s'\n", p->s);
        return MXERROR(EINVAL);
    }
    if (paren == p->s) {
        p->s++;
        MXExpr *e;
        int ret = parse_expr(p, &e);
        if (ret < 0)
            return ret;
        if (*p->s != ')') {
            mx_log(p, MX_LOG_ERROR, "Missing ')' in '%s'\n", p->s);
            free_tree(e);
            return MXERROR(EINVAL);
        }
        p->s++;
        *out = e;
        return 0;
    }

    // A function call; the name is everything up to the "(".
    MXExpr *e = new_node(e_func0, 1);
    if (!e)
        return MXERROR(ENOMEM);
    // Arguments are parsed before the name is looked up, so an error inside them is reported ahead
    // of an unknown function.
    p->s = paren + 1;
    int nb_args = 0;
    for (;;) {
        // Each argument fills the next param slot. parse_expr() leaves null there on failure, so
        // freeing e releases just the arguments that succeeded.
        int ret = parse_expr(p, &e->param[nb_args++]);
        if (ret < 0) {
            free_tree(e);
            return ret;
        }
        // param has three slots. The comma before a fourth argument is left in the text and fails
        // the ")" check below.
        if (nb_args == 3 || *p->s != ',')
            break;
        p->s++;
    }
    if (*p->s != ')') {
        mx_log(p, MX_LOG_ERROR, "Missing ')' or too many args in '%s'\n", p->s);
        free_tree(e);
        return MXERROR(EINVAL);
    }
    p->s++;

    const char *name = s0;
    size_t name_len = (size_t)(paren - s0);
    int min_args = 1, max_args = 1;
    bool found = false;
    // The first match wins, in the order math functions, built-ins, the caller's one-argument and
    // then two-argument functions. A caller's function named "max" is thus never chosen.
    for (const MathFunc &f : kMathFuncs) {
        if (name_is(name, name_len, f.name)) {
            e->type = e_func0;
            e->a.func0 = f.f;
            found = true;
            break;
        }
    }
    for (size_t i = 0; !found && i < sizeof(kBuiltins) / sizeof(kBuiltins[0]); i++) {
        if (name_is(name, name_len, kBuiltins[i].name)) {
            e->type = kBuiltins[i].type;
            min_args = kBuiltins[i].min_args;
            max_args = kBuiltins[i].max_args;
            found = true;
        }
    }
    for (int i = 0; !found && p->funcs1 && p->func1_names && p->func1_names[i]; i++) {
        if (name_is(name, name_len, p->func1_names[i])) {
            e->type = e_func1;
            // The pointer is copied into the node, so evaluation does not need the function and
            // name arrays again.
            e->a.func1 = p->funcs1[i];
            found = true;
        }
    }
    for (int i = 0; !found && p->funcs2 && p->func2_names && p->func2_names[i]; i++) {
        if (name_is(name, name_len, p->func2_names[i])) {
            e->type = e_func2;
            e->a.func2 = p->funcs2[i];
            min_args = max_args = 2;
            found = true;
        }
    }
    if (!found) {
        mx_log(p, MX_LOG_ERROR, "Unknown function in '%s'\n", s0);
        free_tree(e);
        return MXERROR(EINVAL);
    }
    // Evaluation reads the required param slots without testing them; this check is what
    // guarantees they are filled.
    if (nb_args < min_args || nb_args > max_args) {
        mx_log(p, MX_LOG_ERROR, "Wrong number of arguments for '%.*s' in '%s'\n", (int)name_len,
               name, s0);
        free_tree(e);
        return MXERROR(EINVAL);
    }
    // Needed for pow(): in pow(a+b,c) the left argument is itself an operator node, and without
    // its up link the chain walk could not get back to the call.
    link_left(e);
    *out = e;
    return 0;
}

// Parses an exponent, which may carry its own sign as in "2^-3". It takes no further "^", and that
// makes powers group from the left.
int parse_signed_primary(Parser *p, MXExpr **out)
{
    double sign = parse_sign(p);
    int ret = parse_primary(p, out);
    if (ret >= 0)
        (*out)->value *= sign;
    return ret;
}

// "2^3^2" is (2^3)^2 = 64. The leading sign is applied to the finished power, so "-2^2" is -4.
int parse_factor(Parser *p, MXExpr **out)
{
    double sign = parse_sign(p);
    MXExpr *e;
    int ret = parse_primary(p, &e);
    while (ret >= 0 && *p->s == '^') {
        p->s++;
        MXExpr *y;
        ret = parse_signed_primary(p, &y);
        if (ret < 0) {
            free_tree(e);
            break;
        }
        // e is passed by value before the result overwrites it. On failure make_binary() has
        // already freed both operands and set e to null, so the loop can end without cleanup.
        ret = make_binary(&e, e_pow, e, y);
    }
    if (ret < 0) {
        *out = nullptr;
        return ret;
    }
    e->value *= sign;
    *out = e;
    return 0;
}

// Groups from the left: "8/4*2" is (8/4)*2 = 4. Each operand is a factor with its own sign, so
// "2*-3" is accepted.
int parse_term(Parser *p, MXExpr **out)
{
    MXExpr *e;
    int ret = parse_factor(p, &e);
    while (ret >= 0 && (*p->s == '*' || *p->s == '/')) {
        ExprType type = *p->s++ == '*' ? e_mul : e_div;
        MXExpr *y;
        ret = parse_factor(p, &y);
        if (ret < 0) {
            free_tree(e);
            break;
        }
        ret = make_binary(&e, type, e, y);
    }
    *out = ret < 0 ? nullptr : e;
    return ret;
}

// There is no subtraction node. "5-3*2" becomes 5 plus the term "-3*2", that is 5 + -6 = -1.
int parse_subexpr(Parser *p, MXExpr **out)
{
    MXExpr *e;
    int ret = parse_term(p, &e);
    // The "+" or "-" stays in the text: it is the sign of the next term.
    while (ret >= 0 && (*p->s == '+' || *p->s == '-')) {
        MXExpr *y;
        ret = parse_term(p, &y);
        if (ret < 0) {
            free_tree(e);
            break;
        }
        ret = make_binary(&e, e_add, e, y);
    }
    *out = ret < 0 ? nullptr : e;
    return ret;
}

// Parses subexpressions joined by ";", whose value is that of the last one. Stops at the first
// character it cannot use, such as ")" or ",", and leaves the caller to judge it.
int parse_expr(Parser *p, MXExpr **out)
{
    *out = nullptr;
    if (p->stack_index <= 0) {
        mx_log(p, MX_LOG_ERROR, "Expression nested too deeply in '%s'\n", p->s);
        return MXERROR(EINVAL);
    }
    // Counts nested calls of this function, from parentheses and arguments alike. The outermost
    // expression takes one level, so 99 nested parentheses parse and the 100th fails. Paths past
    // this point go through the matching increment below.
    p->stack_index--;
    MXExpr *e;
    int ret = parse_subexpr(p, &e);
    while (ret >= 0 && *p->s == ';') {
        p->s++;
        MXExpr *y;
        ret = parse_subexpr(p, &y);
        if (ret < 0) {
            free_tree(e);
            break;
        }
        ret = make_binary(&e, e_last, e, y);
    }
    p->stack_index++;
    if (ret >= 0)
        *out = e;
    return ret;
}

// ---------------------------------------------------------------------------
// Evaluation

// The out-of-range conversions below would be undefined behaviour in C++.
int var_index(double x)
{
    // Clamping comes before the cast: 3.7 gives slot 3, 42 gives slot 9, and negative values give
    // slot 0.
    if (!(x > 0))
        return 0;  // also NaN
    return x >= kVars - 1 ? kVars - 1 : (int)x;
}

// Drops the fraction and wraps modulo 2^64. Infinity becomes NaN in fmod() and ends as 0. A
// negative value is negated before the cast and subtracted from 0 afterwards, so -1 gives 2^64 -
// 1.
uint64_t to_u64_wrapped(double x)
{
    double m = std::fmod(std::trunc(x), 0x1p64);
    if (std::isnan(m))
        return 0;
    if (m < 0)
        return 0 - (uint64_t)-m;
    return (uint64_t)m;
}

uint32_t to_u32_wrapped(double x) { return (uint32_t)to_u64_wrapped(x); }

// The upper bound is tested against 2^63 because INT64_MAX has no exact double. NaN passes both
// tests, so callers must rule it out first, as the e_gcd case does.
int64_t to_i64_saturated(double x)
{
    if (x >= 0x1p63)
        return INT64_MAX;
    if (x <= -0x1p63)
        return INT64_MIN;
    return (int64_t)x;
}

int log_level_from(double x)
{
    if (std::isnan(x))
        return MX_LOG_INFO;
    if (x >= (double)INT_MAX)
        return INT_MAX;
    if (x <= (double)INT_MIN)
        return INT_MIN;
    return (int)x;
}

// Binary algorithm with shifts and subtraction only. For 12 and 18, k is 1, u becomes 3 and v
// becomes 9; v goes 9 - 3 = 6, then 3, then 0, and 3 << 1 is 6.
uint64_t binary_gcd(uint64_t u, uint64_t v)
{
    // Both zero checks are required, since counting the trailing zeros of 0 is undefined.
    if (!u)
        return v;
    if (!v)
        return u;
    int k = __builtin_ctzll(u | v);
    u >>= __builtin_ctzll(u);
    do {
        // u is odd throughout the loop, so v - u is even after this shift and at least one more
        // bit drops out in each further round.
        v >>= __builtin_ctzll(v);
        if (u > v) {
            uint64_t t = u;
            u = v;
            v = t;
        }
        v -= u;
    } while (v);
    return u << k;
}

// Zero gives the other value itself (sign included), as integer gcd does here.
double gcd_of(int64_t a, int64_t b)
{
    if (!a)
        return (double)b;
    if (!b)
        return (double)a;
    // Negating in unsigned arithmetic gives the right magnitude for INT64_MIN too, where -a would
    // overflow.
    uint64_t ua = a < 0 ? 0 - (uint64_t)a : (uint64_t)a;
    uint64_t ub = b < 0 ? 0 - (uint64_t)b : (uint64_t)b;
    return (double)binary_gcd(ua, ub);
}

// Swaps the nibbles, then the bit pairs, then single bits: 1 becomes 128 and 3 becomes 192.
// eval_root() uses it to spread its early samples over the whole range.
unsigned bitreverse8(unsigned x)
{
    x = (x & 0xF0) >> 4 | (x & 0x0F) << 4;
    x = (x & 0xCC) >> 2 | (x & 0x33) << 2;
    x = (x & 0xAA) >> 1 | (x & 0x55) << 1;
    return x;
}

double eval_expr(Parser *p, const MXExpr *e);

// For "1+2+3" the walk stops at the node 1+2, computes 3, follows up to the outer node and adds 3.
// Operands are evaluated from left to right, so a value stored by st() is visible to everything
// after it.
double eval_binary_chain(Parser *p, const MXExpr *top)
{
    // Walk down to the leftmost operand, then fold back up along "up".
    const MXExpr *n = top;
    while (is_binary_op(n->param[0]->type))
        n = n->param[0];
    double acc = eval_expr(p, n->param[0]);
    for (;;) {
        double y = eval_expr(p, n->param[1]);
        double v = n->value;
        switch (n->type) {
        // The left value is dropped, but its evaluation has already taken place, which is the
        // point of "st(0,5);ld(0)*2".
        case e_last: acc = v * y; break;
        case e_add: acc = v * (acc + y); break;
        case e_mul: acc = v * (acc * y); break;
        case e_div: acc = v * (acc / y); break;
        default: acc = v * std::pow(acc, y); break;
        }
        if (n == top)
            return acc;
        n = n->up;
    }
}

// Sums f(i) * y^i / i!, where f is the first argument evaluated with slot id set to i. taylor(1,1)
// adds 1 + 1 + 1/2 + 1/6 and so on, towards e. The slot gets its former value back at the end.
double eval_taylor(Parser *p, const MXExpr *e)
{
    double y = eval_expr(p, e->param[1]);
    int id = e->param[2] ? var_index(eval_expr(p, e->param[2])) : 0;
    double saved = p->var[id];
    double t = 1, sum = 0;
    for (int i = 0; i < 1000; i++) {
        p->var[id] = i;
        double term = t * eval_expr(p, e->param[0]);
        double before = sum;
        sum += term;
        // Stops once a term is too small to change the sum. Zero terms are passed over, because a
        // series such as that of sine has a zero coefficient at every other step.
        if (term != 0 && sum == before)
            break;
        // Turns y^i / i! into the next factor without computing a large power or factorial.
        t *= y / (i + 1);
    }
    p->var[id] = saved;
    return sum;
}

// Looks for an x that makes the first argument zero, with x passed in slot 0. It samples until it
// has a point with a value <= 0 and one with a value >= 0, then bisects between them.
double eval_root(Parser *p, const MXExpr *e)
{
    double saved = p->var[0];
    double x_max = eval_expr(p, e->param[1]);
    // -1 stands for "no point yet"; bisection waits until both positions are at least 0.
    double low = -1, high = -1;
    double low_v = -DBL_MAX, high_v = DBL_MAX;
    bool any = false;
    for (int i = -1; i < 1024; i++) {
        double x;
        if (i < 255) {
            // i = -1 masks to 255 and samples x_max itself, i = 0 samples 0, and i = 1 gives
            // 128/255 of x_max. By i = 254 each of the 256 grid points has been tried once.
            x = bitreverse8((unsigned)i & 255) * x_max / 255;
        } else {
            // After the grid, samples lie around the best points so far, at a distance that
            // shrinks by 10% a step. The two low bits of i choose the side and the point.
            x = x_max * std::pow(0.9, i - 255);
            if (i & 1)
                x = -x;
            x += (i & 2) ? low : high;
        }
        p->var[0] = x;
        double v = eval_expr(p, e->param[0]);
        if (v <= 0 && v > low_v) {
            low = x;
            low_v = v;
            any = true;
        }
        if (v >= 0 && v < high_v) {
            high = x;
            high_v = v;
            any = true;
        }
        if (low >= 0 && high >= 0) {
            for (int j = 0; j < 1000; j++) {
                double mid = (low + high) / 2;
                // No double lies between low and high any more, so the interval cannot shrink
                // further. An exact zero moves both ends to mid and ends here in the next round.
                if (mid == low || mid == high)
                    break;
                p->var[0] = mid;
                v = eval_expr(p, e->param[0]);
                if (std::isnan(v))
                    break;
                if (v <= 0) {
                    low = mid;
                    low_v = v;
                }
                if (v >= 0) {
                    high = mid;
                    high_v = v;
                }
            }
            break;
        }
    }
    p->var[0] = saved;
    // No finite value seen anywhere: there is no best point to report.
    if (!any)
        return NAN;
    // Returns the end whose value is nearer to zero. A side that was never found still holds plus
    // or minus DBL_MAX and so loses to a real sample.
    return -low_v < high_v ? low : high;
}

// A linear congruential generator whose state lives in the chosen slot, so storing a seed with
// st() makes the sequence repeatable. From state 0 the first r is 1013904223, a result of about
// 5.5e-11.
double eval_random(Parser *p, const MXExpr *e)
{
    int id = var_index(eval_expr(p, e->param[0]));
    double v = p->var[id];
    uint64_t r = to_u64_wrapped(std::isnan(v) ? 0 : v) * 1664525 + 1013904223;
    p->var[id] = (double)r;
    return e->value * ((double)r / 18446744073709551615.0);
}

// Evaluates one node and applies its sign multiplier. Arguments are evaluated on demand through
// arg(), so if, ifnot and while run only the branches they need and side effects in the others do
// not happen.
double eval_expr(Parser *p, const MXExpr *e)
{
    if (is_binary_op(e->type))
        return eval_binary_chain(p, e);
    const double v = e->value;
    auto arg = [p, e](int i) { return eval_expr(p, e->param[i]); };
    switch (e->type) {
    case e_value: return v;
    case e_const: return p->const_values ? v * p->const_values[e->a.const_index] : NAN;
    case e_func0: return v * e->a.func0(arg(0));
    case e_func1: return v * e->a.func1(p->opaque, arg(0));
    case e_squish: return v * (1 / (1 + std::exp(4 * arg(0))));
    case e_gauss: {
        double x = arg(0);
        return v * std::exp(-x * x / 2) / std::sqrt(2 * std::numbers::pi);
    }
    case e_ld: return v * p->var[var_index(arg(0))];
    case e_isnan: return v * std::isnan(arg(0));
    case e_isinf: return v * std::isinf(arg(0));
    case e_floor: return v * std::floor(arg(0));
    case e_ceil: return v * std::ceil(arg(0));
    case e_trunc: return v * std::trunc(arg(0));
    case e_round: return v * std::round(arg(0));
    case e_sqrt: return v * std::sqrt(arg(0));
    case e_not: return v * (arg(0) == 0);
    // No multiplication by v here, because eval_random() already applies e->value.
    case e_random: return eval_random(p, e);
    case e_while: {
        // The result is the last value of the body, or NaN if the condition is zero at the start.
        double d = NAN;
        while (arg(0) != 0)
            d = arg(1);
        return v * d;
    }
    case e_taylor: return v * eval_taylor(p, e);
    case e_root: return v * eval_root(p, e);
    case e_if:
        if (arg(0) != 0)
            return v * arg(1);
        // An omitted third argument counts as 0.
        return e->param[2] ? v * arg(2) : 0;
    case e_ifnot:
        if (arg(0) == 0)
            return v * arg(1);
        return e->param[2] ? v * arg(2) : 0;
    case e_print: {
        double x = arg(0);
        int level = e->param[1] ? log_level_from(arg(1)) : MX_LOG_INFO;
        mx_log(p, level, "%f\n", x);
        return v * x;
    }
    case e_between: {
        double x = arg(0), y = arg(1);
        // Both bounds are inclusive. The upper bound is not evaluated when x is already below the
        // lower one.
        return x >= y && x <= arg(2) ? v : 0;
    }
    case e_clip: {
        double x = arg(0), lo = arg(1), hi = arg(2);
        if (std::isnan(x) || std::isnan(lo) || std::isnan(hi) || lo > hi)
            return NAN;
        return v * (x < lo ? lo : x > hi ? hi : x);
    }
    case e_lerp: {
        double x = arg(0), y = arg(1), z = arg(2);
        // lerp(10,20,0.25) is 10 + 10 * 0.25 = 12.5. z is not limited to 0..1, so values outside
        // extrapolate.
        return v * (x + (y - x) * z);
    }
    case e_st: {
        int id = var_index(arg(0));
        // The slot index is evaluated before the value, and the slot is written last, so
        // st(0,ld(0)+1) reads the old content.
        double y = arg(1);
        p->var[id] = y;
        return v * y;
    }
    default: break;
    }

    // The types still unhandled here take exactly two arguments, evaluated in order.
    double x = arg(0), y = arg(1);
    switch (e->type) {
    case e_func2: return v * e->a.func2(p->opaque, x, y);
    // Floored modulo, so the result follows the sign of y: mod(-1,5) is -1 - (-1 * 5) = 4.
    case e_mod: return v * (x - std::floor(x / y) * y);
    // A comparison with NaN is false and selects y, here and in min: max(NaN,1) is 1 but
    // max(1,NaN) is NaN.
    case e_max: return v * (x > y ? x : y);
    case e_min: return v * (x < y ? x : y);
    case e_eq: return v * (x == y);
    case e_gt: return v * (x > y);
    case e_gte: return v * (x >= y);
    case e_lt: return v * (x < y);
    case e_lte: return v * (x <= y);
    case e_hypot: return v * std::hypot(x, y);
    case e_atan2: return v * std::atan2(x, y);
    case e_gcd:
        if (!std::isfinite(x) || !std::isfinite(y))
            return NAN;
        return v * gcd_of(to_i64_saturated(x), to_i64_saturated(y));
    case e_bitand:
    case e_bitor: {
        if (std::isnan(x) || std::isnan(y))
            return NAN;
        // Works on the low 32 bits of the truncated values: bitand(-1,255) is 0xFFFFFFFF & 255 =
        // 255.
        uint32_t a = to_u32_wrapped(x), b = to_u32_wrapped(y);
        return v * (double)(e->type == e_bitand ? a & b : a | b);
    }
    default: return NAN;
    }
}

}  // namespace

extern "C" {

// The number reader of the expression parser with the decibel flag dropped. tail may be null; if
// no number is found, it is set to numstr and the result is 0.
double mx_strtod(const char *numstr, char **tail)
{
    bool is_db;
    char *next;
    double d = read_number(numstr, &next, &is_db);
    if (tail)
        *tail = next;
    return d;
}

// Parses a copy of s without whitespace into a tree that the caller releases with mx_expr_free().
// The name lists end with a null entry and may be null. On failure *expr stays null and a negative
// code is returned.
int mx_expr_parse(MXExpr **expr, const char *s, const char *const *const_names,
                  const char *const *func1_names, double (*const *funcs1)(void *, double),
                  const char *const *func2_names,
                  double (*const *funcs2)(void *, double, double), int log_offset,
                  void *log_ctx)
{
    *expr = nullptr;
    Parser p = {};
    p.klass = &eval_class;
    p.stack_index = kMaxDepth;
    p.const_names = const_names;
    p.funcs1 = funcs1;
    p.func1_names = func1_names;
    p.funcs2 = funcs2;
    p.func2_names = func2_names;
    p.log_offset = log_offset;
    p.log_ctx = log_ctx;
    if (!s) {
        mx_log(&p, MX_LOG_ERROR, "No expression given\n");
        return MXERROR(EINVAL);
    }

    // Removing whitespace can only shorten the text, so this size suffices. It also joins what it
    // separated: "1 2" reads as 12.
    char *w = (char *)mx_malloc(strlen(s) + 1);
    if (!w)
        return MXERROR(ENOMEM);
    char *wp = w;
    for (const char *q = s; *q; q++)
        if (!mx_isspace((unsigned char)*q))
            *wp++ = *q;
    *wp = 0;
    p.s = w;

    MXExpr *e;
    int ret = parse_expr(&p, &e);
    // parse_expr() stops quietly at text it cannot use, so "1+2)" is rejected only here.
    if (ret >= 0 && *p.s) {
        mx_log(&p, MX_LOG_ERROR, "Invalid chars '%s' at the end of expression '%s'\n", p.s, s);
        ret = MXERROR(EINVAL);
    }
    if (ret >= 0) {
        // Slots start at 0 and belong to the tree, not to one evaluation: a value stored by st()
        // is still there in the next mx_expr_eval() call. Concurrent evaluations of one tree would
        // share them.
        e->var = (double *)mx_mallocz(kVars * sizeof(double));
        if (!e->var)
            ret = MXERROR(ENOMEM);
    }
    // The copy is freed only after the error message that prints p.s. No node points into it, so
    // the tree outlives it.
    mx_free(w);
    if (ret < 0) {
        free_tree(e);
        return ret;
    }
    *expr = e;
    return 0;
}

// Takes the root returned by mx_expr_parse(), since only that node carries the slots. The log
// fields stay zero, so print() logs without the log_ctx given at parse time.
double mx_expr_eval(MXExpr *e, const double *const_values, void *opaque)
{
    if (!e)
        return NAN;
    Parser p = {};
    p.klass = &eval_class;
    p.const_values = const_values;
    p.opaque = opaque;
    p.var = e->var;
    return eval_expr(&p, e);
}

void mx_expr_free(MXExpr *e) { free_tree(e); }

int mx_expr_parse_and_eval(double *res, const char *s, const char *const *const_names,
                           const double *const_values, const char *const *func1_names,
                           double (*const *funcs1)(void *, double),
                           const char *const *func2_names,
                           double (*const *funcs2)(void *, double, double), void *opaque,
                           int log_offset, void *log_ctx)
{
    MXExpr *e;
    int ret = mx_expr_parse(&e, s, const_names, func1_names, funcs1, func2_names, funcs2,
                            log_offset, log_ctx);
    if (ret < 0) {
        *res = NAN;
        return ret;
    }
    *res = mx_expr_eval(e, const_values, opaque);
    mx_expr_free(e);
    // A NaN result is reported as an error even though parsing succeeded: "0/0" leaves NaN in *res
    // and returns the EINVAL code, while "1/0" gives infinity and returns 0.
    return std::isnan(*res) ? MXERROR(EINVAL) : 0;
}

}  // extern "C"
