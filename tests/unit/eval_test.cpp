// Expression parser and evaluator: values, number texts, parse errors and
// their messages, variables, caller constants and functions, limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"
#include "support/test_support.h"

namespace {

using std::numbers::pi;

// Evaluates a text in one shot without caller names, functions or opaque pointer. The value comes
// back even when the call fails, so tests that care about failure pass ret and check it as well.
double eval_text(const char *s, int *ret = nullptr)
{
    double v;
    int r = mx_expr_parse_and_eval(&v, s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, 0, nullptr);
    if (ret)
        *ret = r;
    return v;
}

struct ValueCase {
    const char *expr;
    double expected;
};

// EXPECT_DOUBLE_EQ tolerates a few units in the last place and treats equal infinities as equal.
// NaN compares unequal to itself, so expressions that yield NaN belong in NaNResults instead.
void expect_values(const std::vector<ValueCase> &cases)
{
    for (const ValueCase &c : cases) {
        int ret;
        double v = eval_text(c.expr, &ret);
        EXPECT_EQ(ret, 0) << c.expr;
        EXPECT_DOUBLE_EQ(v, c.expected) << c.expr;
    }
}

TEST(Eval, OperatorsAndPrecedence)
{
    // Equal operators group from the left: "2^3^2" is (2^3)^2 = 64, not 2^9 = 512, and "8/2/2" is
    // 2. A semicolon evaluates both sides and keeps the last value, so "-(1;2)" negates 2.
    expect_values({
        {"2*3", 6},
        {"1+2*3", 7},
        {"2^3^2", 64},  // left to right
        {"-2^2", -4},   // the sign covers the whole factor
        {"2^-1", 0.5},
        {"1-2-3", -4},
        {"(1+2)*3", 9},
        {"-(1+2)*3", -9},
        {"8/2/2", 2},
        {"-8/-2", 4},
        {"2*-3", -6},
        {"--5", 5},
        {"+5", 5},
        {"1;2;3", 3},
        {"-(1;2)", -2},
        {"30000/1001", 30000.0 / 1001.0},
        {"1 2", 12},  // blanks go before anything is read
        {"-inf", -INFINITY},
        {"infinity-1", INFINITY},
        {" 1 +\t2\n*\r3\v\f", 7},
    });
}

TEST(Eval, NumberTexts)
{
    // A prefix letter scales by a power of ten, a following "i" switches to powers of 1024, and a
    // final "B" multiplies by 8: "2kB" is 2 * 1000 * 8 = 16000 and "1KiB" is 1024 * 8 = 8192. "E"
    // with digits after it is an exponent, but alone it is a prefix, so "1E" is 1e18. The sign
    // belongs to a dB number: "2-6dB" adds 10^(-6/20) to 2 rather than subtracting 10^(6/20).
    expect_values({
        {"1.5k", 1500},
        {"1.5K", 1500},
        {"1Ki", 1024},
        {"1ki", 1024},
        {"1KiB", 8192},
        {"1B", 8},
        {"2kB", 16000},
        {"0x10", 16},
        {"0XfF", 255},
        {"0xffffffffff", 4294967295.0},  // 32-bit even where long is wider
        {"-6dB", std::pow(10.0, -6.0 / 20)},
        {"6dB", std::pow(10.0, 6.0 / 20)},
        {"2-6dB", 2 + std::pow(10.0, -6.0 / 20)},
        {"1e3", 1000},
        {"1E", 1e18},
        {"3M", 3e6},
        {"2G", 2e9},
        {"5T", 5e12},
        {"1P", 1e15},
        {"1Z", 1e21},
        {"1Y", 1e24},
        {"5h", 500},
        {"3m", 3e-3},
        {"3u", 3e-6},
        {"3n", 3e-9},
        {"2c", 0.02},
        {"7d", 0.7},
        {"1p", 1e-12},
        {"1f", 1e-15},
        {"1a", 1e-18},
        {"1z", 1e-21},
        {"1y", 1e-24},
        {"1Mi", 1048576},
        {"1Gi", std::ldexp(1.0, 30)},
        {"1Ti", std::ldexp(1.0, 40)},
        {"1Yi", std::ldexp(1.0, 80)},
        {"1mi", std::ldexp(1.0, -10)},
        {"1yi", std::ldexp(1.0, -80)},
        {"2MiB", 2 * 1048576 * 8.0},
    });
}

TEST(Eval, StrtodTails)
{
    struct Case {
        const char *text;
        double value;
        // Number of characters read, counted from the start of the text and including the sign and
        // any suffix. "-2.5e1k" uses all 7: -25 times 1000.
        size_t consumed;
    } cases[] = {
        {"12abc", 12e-18, 3},  // "a" is atto
        {"12xq", 12, 2},
        {"1.5kB+1", 12000, 5},
        {"6dBx", std::pow(10.0, 0.3), 3},
        {"3dBB", std::pow(10.0, 3.0 / 20), 3},  // dB ends the number
        {"1Kix", 1024, 3},
        {"0x", 0, 1},
        {"0xg", 0, 1},
        {"0x1F-", 31, 4},
        {"-2.5e1k", -25000, 7},
        {"5 ", 5, 1},
    };
    // Reading stops at the first character that cannot extend the number. "0x" without a hex digit
    // is therefore the number 0 with the tail at "x", and in "3dBB" the last "B" is left over
    // instead of multiplying by 8.
    for (const Case &c : cases) {
        char *tail = nullptr;
        double v = mx_strtod(c.text, &tail);
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        EXPECT_EQ(tail, c.text + c.consumed) << c.text;
    }
    // Without a digit nothing is consumed, and the tail equals the start. That is how a caller
    // tells "no number" from a real 0, so the returned value is not checked.
    for (const char *none : {"", "abc", "k", "+", "dB"}) {
        char *tail = nullptr;
        mx_strtod(none, &tail);
        EXPECT_EQ(tail, none) << none;
    }
}

TEST(Eval, ConstantsAndMathFunctions)
{
    const double e = std::exp(1.0);
    // Some results depend on a convention. mod takes the sign of the divisor here, so mod(-7,3) is
    // 2 and not -1. round moves halves away from zero, while trunc drops the fraction. An if or
    // ifnot whose branch is absent gives 0. The bit functions cut their arguments to integers, so
    // bitand(2.9,3) is 2 & 3 = 2, and they work beyond 32 bits, which keeps bitor(0x80000000,0)
    // positive.
    expect_values({
        {"PI", 3.141592653589793},
        {"E", 2.718281828459045},
        {"PHI", 1.618033988749895},
        {"QP2LAMBDA", 118},
        {"2*PI", 2 * pi},
        {"sinh(1)", std::sinh(1.0)},
        {"cosh(1)", std::cosh(1.0)},
        {"tanh(0.5)", std::tanh(0.5)},
        {"sin(1)", std::sin(1.0)},
        {"cos(1)", std::cos(1.0)},
        {"tan(1)", std::tan(1.0)},
        {"atan(2)", std::atan(2.0)},
        {"asin(0.5)", std::asin(0.5)},
        {"acos(0.5)", std::acos(0.5)},
        {"exp(2)", std::exp(2.0)},
        {"log(E)", std::log(e)},
        {"abs(-3)", 3},
        {"-abs(-3)", -3},
        {"squish(0.5)", 1 / (1 + std::exp(2.0))},
        {"gauss(1)", std::exp(-0.5) / std::sqrt(2 * pi)},
        {"mod(7,3)", 1},
        {"mod(-7,3)", 2},
        {"mod(7.5,2)", 1.5},
        {"max(1,2)", 2},
        {"max(2,1)", 2},
        {"min(1,2)", 1},
        {"-max(1,2)", -2},
        {"eq(2,2)", 1},
        {"eq(2,3)", 0},
        {"gt(3,2)", 1},
        {"gt(2,2)", 0},
        {"gte(2,2)", 1},
        {"lt(2,3)", 1},
        {"lt(2,2)", 0},
        {"lte(2,2)", 1},
        {"pow(2,10)", 1024},
        {"isnan(0/0)", 1},
        {"isnan(1)", 0},
        {"isinf(1/0)", 1},
        {"isinf(-1/0)", 1},
        {"isinf(1)", 0},
        {"floor(-2.5)", -3},
        {"ceil(-2.5)", -2},
        {"trunc(-2.7)", -2},
        {"round(2.5)", 3},
        {"round(-2.5)", -3},
        {"sqrt(2)", std::sqrt(2.0)},
        {"not(0)", 1},
        {"not(3)", 0},
        {"hypot(3,4)", 5},
        {"atan2(1,1)", std::atan2(1.0, 1.0)},
        {"-atan2(1,2)", -std::atan2(1.0, 2.0)},
        {"if(0,5)", 0},
        {"if(1,5)", 5},
        {"if(0,5,7)", 7},
        {"ifnot(0,5,7)", 5},
        {"ifnot(2,5,7)", 7},
        {"ifnot(2,5)", 0},
        {"between(5,1,10)", 1},
        {"between(0,1,10)", 0},
        {"between(11,1,10)", 0},
        {"clip(15,0,10)", 10},
        {"clip(-5,0,10)", 0},
        {"clip(5,0,10)", 5},
        {"lerp(2,4,0.25)", 2.5},
        {"bitand(0xF0,0x3C)", 0x30},
        {"bitor(0xF0,0x0F)", 0xFF},
        {"bitand(-1,0xFF)", 0xFF},
        {"bitor(0x80000000,0)", 2147483648.0},
        {"bitand(2.9,3)", 2},
    });
}

TEST(Eval, Gcd)
{
    // std::gcd is the oracle; a zero argument gives the other value as is.
    const int64_t pairs[][2] = {{12, 18},        {-12, 18},          {17, 5},
                                {1LL << 40, 96}, {1LL << 62, 3 << 20}, {0, 0},
                                {0, 7},          {0, -5},            {-4, 0}};
    // The expression text is built from each pair, so negative and very large integers also pass
    // through the number parser. 2^62 is a power of two and survives the conversion to double
    // exactly.
    for (const auto &pr : pairs) {
        std::string s = "gcd(" + std::to_string(pr[0]) + "," + std::to_string(pr[1]) + ")";
        // When one value is zero the sum is simply the other one with its sign. The pair 0 and -5
        // must give -5, where std::gcd would give 5.
        double want = (pr[0] == 0 || pr[1] == 0) ? (double)(pr[0] + pr[1])
                                                 : (double)std::gcd(pr[0], pr[1]);
        int ret;
        double v = eval_text(s.c_str(), &ret);
        EXPECT_EQ(v, want) << s;
    }
    int ret;
    // Neither NaN nor infinity has an integer value, so both make the result NaN instead of being
    // converted.
    EXPECT_TRUE(std::isnan(eval_text("gcd(0/0,3)", &ret)));
    EXPECT_TRUE(std::isnan(eval_text("gcd(1/0,3)", &ret)));
    EXPECT_EQ(eval_text("gcd(6.9,4)"), 2);  // truncated to integers
}

TEST(Eval, NaNResults)
{
    // These texts all parse; the error code comes from the NaN result alone. clip gives NaN when
    // its lower limit is above the upper one or a limit is NaN, while gives it when the body has
    // not run once, and root gives it when its function is NaN throughout.
    for (const char *s : {"clip(5,10,0)", "clip(0/0,0,1)", "clip(1,0/0,2)", "bitand(0/0,1)",
                          "bitor(1,0/0)", "0/0", "nan", "-nan+1", "sqrt(-1)", "while(0,1)", "root(sqrt(-1),1)"}) {
        int ret = 0;
        double v = eval_text(s, &ret);
        EXPECT_TRUE(std::isnan(v)) << s;
        EXPECT_EQ(ret, MXERROR(EINVAL)) << s;
    }
    // Infinities are results, not failures.
    int ret = -1;
    // ret starts at -1 so that the 0 checked next must have been stored by the call.
    EXPECT_EQ(eval_text("1/0", &ret), INFINITY);
    EXPECT_EQ(ret, 0);
}

TEST(Eval, SignAppliesToEveryFunction)
{
    const double e = std::exp(1.0);
    // The sign must change the final result and leave the inner work alone. In the while case
    // variable 0 has to count 1, 2, 3 for the loop to end, and just the last value is negated to
    // -3.
    expect_values({
        {"-squish(0)", -0.5},
        {"-gauss(0)", -1 / std::sqrt(2 * pi)},
        {"-lerp(0,1,0.5)", -0.5},
        {"-taylor(1,1)", -e},
        {"-root(ld(0)-1,2)", -1},
        {"-while(lt(ld(0),3),st(0,ld(0)+1))", -3},
        {"-print(3,48)", -3},
        {"-between(5,1,10)", -1},
        {"-if(1,4)", -4},
    });
}

TEST(Eval, TaylorRootWhile)
{
    const double e = std::exp(1.0);
    int ret;
    // taylor sums its first argument times x^i / i!, with the index i readable through ld. With
    // the constant 1 and x = 1 that is the series for e.
    EXPECT_NEAR(eval_text("taylor(1,1)"), e, 1e-15);
    // Sum of i * y^i / i! = y * e^y; the index lives in variable 3 here.
    EXPECT_NEAR(eval_text("taylor(ld(3),2,3)"), 2 * std::exp(2.0), 1e-13);
    // Cosine from its series coefficients 1, 0, -1, 0, 1, ...
    EXPECT_NEAR(eval_text("taylor(not(mod(ld(0),2))*(1-mod(ld(0),4)),0.5)"), std::cos(0.5),
                1e-15);
    // The index variable is restored afterwards.
    EXPECT_EQ(eval_text("st(0,7);taylor(1,1);ld(0)"), 7);
    // Index 12 clips to 9, so the loop counter lives in variable 9, and the 7 stored there must be
    // back after the sum.
    EXPECT_EQ(eval_text("st(9,7);taylor(ld(9),1,12);ld(9)"), 7);
    // Never more than 1000 terms, even when every term is zero.
    EXPECT_EQ(eval_text("taylor(0,5)", &ret), 0);
    EXPECT_EQ(ret, 0);

    // root looks for a value of ld(0) that makes its first argument zero. In these cases the
    // second argument lies above the expected root, for example 10 above 2. Variable 0 carries the
    // trial value, so the last case checks that the 5 stored before is put back.
    EXPECT_EQ(eval_text("root(ld(0)*ld(0)-4,10)"), 2);
    EXPECT_NEAR(eval_text("root(cos(ld(0)),3)"), pi / 2, 1e-15);
    EXPECT_NEAR(eval_text("root(ld(0)-1/3,1)"), 1.0 / 3, 1e-16);
    EXPECT_NEAR(eval_text("root(exp(ld(0))-5,10)"), std::log(5.0), 1e-15);
    EXPECT_EQ(eval_text("st(0,5);root(ld(0)-1,2);ld(0)"), 5);

    // while returns the value its body had on the last pass, here 10. In the next line ten passes
    // double variable 1 from 1 to 1024.
    EXPECT_EQ(eval_text("while(lt(ld(0),10),st(0,ld(0)+1))"), 10);
    EXPECT_EQ(eval_text("st(1,1);while(lt(ld(0),10),st(0,ld(0)+1);st(1,ld(1)*2));ld(1)"), 1024);
}

TEST(Eval, RandomSequence)
{
    // The argument of random picks the variable holding its state. Variables live as long as the
    // parsed expression, so evaluating this one repeatedly walks through the sequence, which
    // eval_text could not do.
    MXExpr *e = nullptr;
    ASSERT_EQ(mx_expr_parse(&e, "random(4)", nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr),
              0);
    // An unset variable reads as 0, so the first draw is 1013904223 divided by 2^64 - 1.
    uint64_t r = 0;
    for (int i = 0; i < 4; i++) {
        // The state is kept as a double between calls.
        r = (uint64_t)(double)r * 1664525 + 1013904223;
        double want = (double)r / 18446744073709551615.0;
        EXPECT_DOUBLE_EQ(mx_expr_eval(e, nullptr, nullptr), want) << i;
        // The step is computed in 64-bit integers, but storing it in a double drops the low bits
        // of large values. The model has to lose the same bits, or it would drift away from the
        // second draw onwards.
        r = (uint64_t)(double)r;
    }
    mx_expr_free(e);
    // A NaN state counts as zero.
    EXPECT_DOUBLE_EQ(eval_text("st(0,0/0);random(0)"), 1013904223 / 18446744073709551615.0);
    // Negative and huge states wrap instead of hitting an undefined conversion.
    EXPECT_DOUBLE_EQ(eval_text("st(0,-1);random(0)"),
                     (double)(UINT64_MAX * 1664525 + 1013904223) / 18446744073709551615.0);
    int ret;
    // The wrapped state for 1e300 is left open; the draw must merely succeed and stay between 0
    // and 1.
    double v = eval_text("st(0,1e300);random(0)", &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 1);
}

TEST(Eval, Time)
{
    // time(nullptr) gives whole seconds, rounded down, so a clock with fractions read later cannot
    // be below it. The 60 seconds allow for a slow machine.
    double before = (double)time(nullptr);
    double v = eval_text("time(0)");
    EXPECT_GE(v, before);
    EXPECT_LE(v, before + 60);
}

TEST(Eval, VariablesPersistOnOneParsedExpression)
{
    // st returns the value it stores, which lets it be used as an operand. In the clip case a
    // second evaluation of x would leave 2 in variable 0 instead of 1.
    expect_values({
        {"st(0,5);ld(0)*2", 10},
        {"st(12,5);ld(9)", 5},   // indices clip to 0..9
        {"st(-3,4);ld(0)", 4},
        {"st(0/0,6);ld(0)", 6},  // a NaN index is 0
        {"st(2.7,3);ld(2)", 3},
        {"ld(5)", 0},
        {"clip(st(0,ld(0)+1),0,10);ld(0)", 1},  // x is evaluated once
    });

    // Variables belong to the parsed expression and are not cleared between evaluations, so the
    // same tree counts 1, 2, 3.
    MXExpr *e = nullptr;
    ASSERT_EQ(mx_expr_parse(&e, "st(0,ld(0)+1)", nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr),
              0);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(mx_expr_eval(e, nullptr, nullptr), i);
    mx_expr_free(e);
    // A one-shot evaluation starts from fresh variables every time.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(eval_text("st(0,ld(0)+1)"), 1);
}

// The callbacks read opaque as a pointer to double, so each test must pass the address of a
// double. For x = 640 and a bias of 10 this gives 1290.
double add_bias(void *opaque, double x) { return 2 * x + *static_cast<double *>(opaque); }
double sum_bias(void *opaque, double x, double y) { return x + y + *static_cast<double *>(opaque); }
// Uses opaque as a counter instead of a bias and hands the argument back unchanged. It shows
// whether an argument was evaluated at all.
double count_calls(void *opaque, double x)
{
    ++*static_cast<double *>(opaque);
    return x;
}

TEST(Eval, CallerConstantsAndFunctions)
{
    // Each name list ends with a null pointer and is matched by index with its values or
    // functions: "h" is entry 1 and reads 480. The lists must therefore stay in the same order.
    const char *const names[] = {"w", "h", "PI", "in_w", "info", "nan_count", nullptr};
    const double values[] = {640, 480, 3, 1920, 7, 2};
    const char *const f1_names[] = {"dbl", "count", nullptr};
    double (*const f1[])(void *, double) = {add_bias, count_calls};
    const char *const f2_names[] = {"sum", nullptr};
    double (*const f2[])(void *, double, double) = {sum_bias};

    // Names are resolved while parsing, but values and opaque pointer are given with each
    // evaluation. The same tree can thus yield 640/480 + 1290 first and 100/50 + 200 afterwards.
    MXExpr *e = nullptr;
    ASSERT_EQ(mx_expr_parse(&e, "w/h+dbl(w)", names, f1_names, f1, f2_names, f2, 0, nullptr), 0);
    double bias = 10;
    EXPECT_DOUBLE_EQ(mx_expr_eval(e, values, &bias), 640.0 / 480 + 1290);
    const double other[] = {100, 50, 0, 0, 0, 0};
    bias = 0;
    EXPECT_DOUBLE_EQ(mx_expr_eval(e, other, &bias), 2 + 200);
    // No values for the names: nothing to read, so NaN.
    EXPECT_TRUE(std::isnan(mx_expr_eval(e, nullptr, &bias)));
    mx_expr_free(e);

    struct Case {
        const char *expr;
        double expected;
    } cases[] = {
        {"PI", 3},  // the caller's names come first
        {"info+nan_count", 7 + 2},  // not "inf" and "nan" followed by junk
        {"in_w/2", 960},
        {"-w", -640},
        {"sum(w,h)", 640 + 480 + 1},
        {"-sum(1,2)", -4},
        {"-dbl(3)", -7},
    };
    // The bias of 1 is added inside the functions before the sign is applied: "-dbl(3)" is -(2 * 3
    // + 1) = -7.
    bias = 1;
    for (const Case &c : cases) {
        double v;
        EXPECT_EQ(mx_expr_parse_and_eval(&v, c.expr, names, values, f1_names, f1, f2_names, f2,
                                         &bias, 0, nullptr),
                  0)
            << c.expr;
        EXPECT_DOUBLE_EQ(v, c.expected) << c.expr;
    }

    // Only the chosen branch of "if" runs; "between" skips z when x < y.
    double calls = 0;
    double v;
    // The address of calls is the opaque pointer here, so any run of count would raise it. The if
    // yields 2 and between yields 0, because 0 is already below 1.
    ASSERT_EQ(mx_expr_parse_and_eval(&v, "if(1,2,count(3))+between(0,1,count(4))", names,
                                     values, f1_names, f1, f2_names, f2, &calls, 0, nullptr),
              0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(calls, 0);

    mxtest::LogCapture log;
    // Names must match as a whole: "w" does not match "wx" or "w_", nor "dbl" match "dblx". Caller
    // functions also need their exact number of arguments.
    for (const char *bad : {"wx", "w_", "dbl(1,2)", "sum(1)", "dblx(1)"}) {
        EXPECT_EQ(mx_expr_parse_and_eval(&v, bad, names, values, f1_names, f1, f2_names, f2,
                                         &bias, 0, nullptr),
                  MXERROR(EINVAL))
            << bad;
    }
}

TEST(Eval, ParseErrorsLogOneMessage)
{
    // Most messages quote the text left at the point of failure with blanks removed, so an error
    // at the very end quotes nothing. A wrong argument count is noticed after the closing
    // parenthesis and quotes the call from its name on. Three arguments are the most any call can
    // hold, so max(1,2,3,4) fails at ",4)" before its count is examined.
    struct Case {
        const char *expr;
        const char *message;
    } cases[] = {
        {"PIx", "Undefined constant or missing '(' in 'PIx'\n"},
        {"nanx", "Undefined constant or missing '(' in 'nanx'\n"},
        {"1+", "Undefined constant or missing '(' in ''\n"},
        {"1+y(", "Undefined constant or missing '(' in ''\n"},
        {"foo(1)", "Unknown function in 'foo(1)'\n"},
        {"2*sin+x(1)", "Unknown function in 'sin+x(1)'\n"},
        {"(1+2", "Missing ')' in ''\n"},
        {"((1)2(", "Missing ')' in '2('\n"},
        {"max(1,2", "Missing ')' or too many args in ''\n"},
        {"max(1,2,3,4)", "Missing ')' or too many args in ',4)'\n"},
        {"1)", "Invalid chars ')' at the end of expression '1)'\n"},
        {"2 *3 x", "Invalid chars 'x' at the end of expression '2 *3 x'\n"},
        {"max(1)", "Wrong number of arguments for 'max' in 'max(1)'\n"},
        {"max(1,2,3)", "Wrong number of arguments for 'max' in 'max(1,2,3)'\n"},
        // An error in a later argument fails the whole parse.
        {"if(1,2,foo)", "Undefined constant or missing '(' in 'foo)'\n"},
        {"max(1,2+)", "Undefined constant or missing '(' in ')'\n"},
    };
    mxtest::LogCapture log;
    for (const Case &c : cases) {
        log.clear();
        // The pointer starts as a non-null dummy, which proves that a failed parse overwrites it
        // with null and does not just leave it alone.
        MXExpr *e = reinterpret_cast<MXExpr *>(1);
        EXPECT_EQ(mx_expr_parse(&e, c.expr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                nullptr),
                  MXERROR(EINVAL))
            << c.expr;
        EXPECT_EQ(e, nullptr) << c.expr;
        std::vector<std::string> lines = log.lines();
        // Exactly one message is allowed per failure. The assertion also guards the access to
        // lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.expr;
        EXPECT_EQ(lines[0], c.message) << c.expr;
    }
    // Starting from 0 shows that the NaN is stored by the failing call.
    double v = 0;
    EXPECT_EQ(mx_expr_parse_and_eval(&v, "1+", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr),
              MXERROR(EINVAL));
    EXPECT_TRUE(std::isnan(v));
}

TEST(Eval, ArgumentCounts)
{
    // Nothing here is evaluated: the number of arguments is settled by the parser. The optional
    // ones are the index of taylor, the else value of if and ifnot, and the level of print.
    const char *good[] = {"sin(1)", "time(1)", "squish(1)", "random(1)", "not(1)",
                          "taylor(1,1)", "taylor(1,1,1)", "if(1,1)", "if(1,1,1)",
                          "ifnot(1,1,1)", "print(1)", "print(1,48)", "between(1,1,1)",
                          "clip(1,1,1)", "lerp(1,1,1)", "st(1,1)", "while(0,1);1",
                          "root(ld(0),1)", "gcd(1,1)"};
    const char *bad[] = {"sin(1,2)", "time(1,2)", "sqrt(1,2)", "ld(1,2)", "taylor(1)",
                         "if(1)", "ifnot(1)", "print(1,2,3)", "between(1,2)", "clip(1,2)",
                         "lerp(1,2)", "st(1)", "while(1)", "root(1)", "hypot(1,2,3)",
                         "pow(1)", "atan2(1)", "bitand(1)", "bitor(1,2,3)", "mod(1)"};
    mxtest::LogCapture log(MX_LOG_ERROR);
    for (const char *s : good) {
        MXExpr *e = nullptr;
        EXPECT_EQ(mx_expr_parse(&e, s, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0)
            << s;
        // Each successful parse hands over a tree the caller must free. The failing ones below
        // leave a null pointer and need no cleanup.
        mx_expr_free(e);
    }
    for (const char *s : bad) {
        MXExpr *e = nullptr;
        EXPECT_EQ(mx_expr_parse(&e, s, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
                  MXERROR(EINVAL))
            << s;
    }
}

// Builds one closing parenthesis per level, so open must contain exactly one opening one. A depth
// of 2 with "-abs(" around "1" gives "-abs(-abs(1))".
std::string nested(int depth, const std::string &open, const std::string &inner)
{
    std::string s;
    for (int i = 0; i < depth; i++)
        s += open;
    s += inner;
    s += std::string(depth, ')');
    return s;
}

TEST(Eval, NestingDepth)
{
    mxtest::LogCapture log;
    int ret;
    // 99 levels are the deepest accepted and 100 are refused, for bare parentheses and calls
    // alike.
    EXPECT_EQ(eval_text(nested(99, "(", "1").c_str(), &ret), 1);
    EXPECT_EQ(ret, 0);
    // Each level turns -2 into 2 and back into -2, so the result does not depend on the depth.
    EXPECT_EQ(eval_text(nested(99, "-abs(", "-2").c_str(), &ret), -2);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(log.lines().empty());

    // The 5000 levels check that the parser gives up at the limit with one message, rather than
    // one for each level it unwinds.
    for (const std::string &s : {nested(100, "(", "1"), nested(100, "sin(", "1"),
                                 nested(5000, "(", "1")}) {
        log.clear();
        eval_text(s.c_str(), &ret);
        EXPECT_EQ(ret, MXERROR(EINVAL));
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST(Eval, LongChainsDoNotExhaustTheStack)
{
    // Operators in a row are not nesting and have no depth limit. Code that recursed once per
    // operator would go 200000 calls deep here, when parsing, evaluating or freeing.
    constexpr int n = 200000;
    struct Case {
        const char *unit, *op;
        double expected;
    } cases[] = {
        {"1", "+", (double)n}, {"1", "-", 2.0 - n},  {"1", "*", 1},
        {"2", "/", 0},         {"1", ";", 1},        {"1", "^", 1},
    };
    // The text has n operands and n - 1 operators. For "-" that is 1 - 199999 = 2 - n, and for "/"
    // the value shrinks until it underflows to 0.
    for (const Case &c : cases) {
        std::string s = c.unit;
        for (int i = 1; i < n; i++) {
            s += c.op;
            s += c.unit;
        }
        int ret;
        double v = eval_text(s.c_str(), &ret);
        EXPECT_EQ(ret, 0) << c.op;
        EXPECT_EQ(v, c.expected) << c.op;
    }
    // Evaluated left to right: each step sees the previous one's variable.
    std::string s = "st(0,1)";
    for (int i = 0; i < 1000; i++)
        s += "+st(0,ld(0)*2)";
    // Adds the terms 1, 2, 4 and so on in the same order as the evaluator, so both round alike and
    // can be compared exactly. The largest term, 2^1000, still fits a double.
    double want = 1, x = 1;
    for (int i = 0; i < 1000; i++) {
        x *= 2;
        want += x;
    }
    EXPECT_EQ(eval_text(s.c_str()), want);
}

// One logged message, with its level, its formatted text and the class name of its context.
struct Seen {
    int level;
    std::string line;
    std::string class_name;
};
// Global because the log callback receives no pointer of the test's own. It must be cleared before
// the callback is installed.
std::vector<Seen> g_seen;

void record(void *ctx, int level, const char *fmt, va_list vl)
{
    char line[1024];
    int print_prefix = 1;
    mx_log_format_line(ctx, level, fmt, vl, line, sizeof(line), &print_prefix);
    // A logging context starts with a pointer to its class, so the first field is read through
    // ctx. Without a context the class name stays empty.
    const MXClass *cls = ctx ? *static_cast<const MXClass *const *>(ctx) : nullptr;
    g_seen.push_back({level, line, cls ? cls->class_name : ""});
}

// The class pointer has to be the first field, since the logging code and record find it there.
struct Owner {
    const MXClass *cls;
};
const MXClass owner_class = {"Owner", mx_default_item_name, nullptr, 0, 0, 0, nullptr, nullptr,
                             MX_CLASS_CATEGORY_NA, nullptr, nullptr};

TEST(Eval, MessagesUseTheEvalClassWithOffsetAndParent)
{
    int saved_level = mx_log_get_level();
    // The level is opened up so that the verbose message of print is not held back by the current
    // setting.
    mx_log_set_level(MX_LOG_TRACE);
    mx_log_set_callback(record);
    g_seen.clear();

    Owner owner = {&owner_class};
    MXExpr *e = nullptr;
    // The offset 8 is added to the level of parse messages, and owner becomes the parent whose
    // prefix comes first in the line.
    int ret = mx_expr_parse(&e, "nope", nullptr, nullptr, nullptr, nullptr, nullptr, 8, &owner);
    // Evaluating a null expression gives NaN and logs nothing, so it does not add to the three
    // messages counted below.
    double printed = mx_expr_eval(nullptr, nullptr, nullptr);
    double v;
    // print logs its first argument and returns it, so the sum is 3.5. The second argument is the
    // log level, 40 being MX_LOG_VERBOSE, and without it the level is MX_LOG_INFO. The left
    // operand runs first, which fixes the order of the messages.
    int ret2 = mx_expr_parse_and_eval(&v, "print(2.5,40)+print(1)", nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, 0, nullptr);

    // The logger is restored before the checks, because a failing ASSERT leaves the test at once
    // and would keep record installed for later tests.
    mx_log_set_callback(mx_log_default_callback);
    mx_log_set_level(saved_level);

    EXPECT_EQ(ret, MXERROR(EINVAL));
    EXPECT_TRUE(std::isnan(printed));
    EXPECT_EQ(ret2, 0);
    EXPECT_EQ(v, 3.5);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].class_name, "Eval");
    EXPECT_EQ(g_seen[0].level, MX_LOG_ERROR + 8);
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(g_seen[0].line.rfind("[Owner @ ", 0), 0u) << g_seen[0].line;
    EXPECT_NE(g_seen[0].line.find("] [Eval @ "), std::string::npos) << g_seen[0].line;
    EXPECT_NE(g_seen[0].line.find("] Undefined constant or missing '(' in 'nope'\n"),
              std::string::npos)
        << g_seen[0].line;
    EXPECT_EQ(g_seen[1].level, MX_LOG_VERBOSE);
    EXPECT_NE(g_seen[1].line.find("] 2.500000\n"), std::string::npos) << g_seen[1].line;
    EXPECT_EQ(g_seen[2].level, MX_LOG_INFO);
    EXPECT_NE(g_seen[2].line.find("] 1.000000\n"), std::string::npos) << g_seen[2].line;
}

TEST(Eval, AllocationFailuresAreReported)
{
    // The expression mixes calls, operators, a constant and parentheses to reach many allocations.
    // Its value is that of the last part: 4 * 4 - 2^3 = 8.
    const char *expr = "max(1+2*3,sin(PI/2));st(0,4)*ld(0)-(2^3)";
    int ok = 0, nomem = 0;
    // The lambda runs repeatedly with an allocation failing at a different point. A failing run
    // must return ENOMEM and a null pointer, whichever allocation was hit.
    mxtest::for_each_alloc_failure([&] {
        MXExpr *e = reinterpret_cast<MXExpr *>(1);
        int ret = mx_expr_parse(&e, expr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        if (ret == 0) {
            ok++;
            EXPECT_EQ(mx_expr_eval(e, nullptr, nullptr), 8);
            mx_expr_free(e);
        } else {
            nomem++;
            EXPECT_EQ(ret, MXERROR(ENOMEM));
            EXPECT_EQ(e, nullptr);
        }
    });
    // One run gets through without a failure. The lower bound on the others shows that the
    // failures did reach the parser.
    EXPECT_EQ(ok, 1);
    EXPECT_GT(nomem, 10);
}

TEST(Eval, FreeAcceptsNull)
{
    mx_expr_free(nullptr);
    MXExpr *e = reinterpret_cast<MXExpr *>(1);
    mxtest::LogCapture log;
    // A null text is refused as a bad argument, and the output pointer is cleared as for any other
    // parse error.
    EXPECT_EQ(mx_expr_parse(&e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              MXERROR(EINVAL));
    EXPECT_EQ(e, nullptr);
}

}  // namespace
