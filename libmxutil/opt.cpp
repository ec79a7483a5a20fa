// Generic option access through the class tables.
#include "libmxutil/opt.h"

#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libmxutil/bprint.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/parseutils.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"

namespace {

// Most constants one unit may have in an expression; the rest of the name
// table holds "default", "max", "min", "none", "all" and the terminator.
constexpr int kMaxUnitConsts = 58;

// Layout of a binary option's field.
struct BinaryField {
    // A block owned by the option, or NULL for the empty value. It is handed to mx_free() when the
    // value is replaced, so it must come from the library's allocator.
    uint8_t *data;
    // Counts the bytes at data, not hex digits: the text 0aff is stored as 2 bytes.
    int size;
};

// An object with options must begin with a pointer to its MXClass, because its address is read
// here as the address of that pointer. This also lets the address of a lone class pointer stand in
// for an object during a lookup, as mx_opt_ptr() does.
const MXClass *class_of(const void *obj) { return *static_cast<const MXClass *const *>(obj); }

// The offset counts from the start of the object that owns the option. That must be the target
// found by the search, which may be a child of the object the caller named.
uint8_t *field_of(void *obj, const MXOption *o) { return static_cast<uint8_t *>(obj) + o->offset; }

// Tells mx_opt_set() which types may be given NULL text. What NULL then means is up to the setter:
// a string is cleared, an image size becomes 0x0, a duration or channel layout becomes 0 and a
// format becomes none, while a colour or boolean field is left alone and a video rate still
// returns EINVAL.
bool takes_null_text(MXOptionType t)
{
    switch (t) {
    case MX_OPT_TYPE_STRING:
    case MX_OPT_TYPE_IMAGE_SIZE:
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT:
    case MX_OPT_TYPE_VIDEO_RATE:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_COLOR:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
    case MX_OPT_TYPE_BOOL:
        return true;
    default:
        return false;
    }
}

// Gives mx_opt_copy() the number of bytes to move. A type that is not listed yields 0 and so is
// not copied at all, which means a new plain option type needs a case here. Strings, binaries and
// dictionaries are duplicated by mx_opt_copy() itself.
size_t field_size(MXOptionType t)
{
    switch (t) {
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT:
    case MX_OPT_TYPE_BOOL:
        return sizeof(int);
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        return sizeof(int64_t);
    case MX_OPT_TYPE_UINT64:
        return sizeof(uint64_t);
    case MX_OPT_TYPE_DOUBLE:
        return sizeof(double);
    case MX_OPT_TYPE_FLOAT:
        return sizeof(float);
    case MX_OPT_TYPE_STRING:
        return sizeof(char *);
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE:
        return sizeof(MXRational);
    case MX_OPT_TYPE_BINARY:
        return sizeof(BinaryField);
    case MX_OPT_TYPE_DICT:
        return sizeof(MXDictionary *);
    case MX_OPT_TYPE_IMAGE_SIZE:
        return 2 * sizeof(int);
    case MX_OPT_TYPE_COLOR:
        return 4;
    default:
        return 0;
    }
}

// Reads the default_val member that belongs to the option's type, for use as the name "default" in
// expressions. Integer defaults beyond 2^53 may be rounded on the way.
double default_numval(const MXOption *o)
{
    switch (o->type) {
    case MX_OPT_TYPE_DOUBLE:
    case MX_OPT_TYPE_FLOAT:
    case MX_OPT_TYPE_RATIONAL:
        return o->default_val.dbl;
    default:
        return (double)o->default_val.i64;
    }
}

// llrint that saturates instead of leaving the result unspecified.
int64_t saturating_llrint(double d)
{
    // INT64_MAX has no exact double; the literal rounds to 2^63, already one past what llrint can
    // return, hence >= and not >. NaN passes both tests, so the caller must have ruled it out, as
    // write_number() does with its range checks.
    if (d >= 9223372036854775807.0)
        return INT64_MAX;
    if (d <= -9223372036854775808.0)
        return INT64_MIN;
    return llrint(d);
}

bool fits_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// [blanks][+-]digits into an int; false without digits or on overflow.
bool read_int(const char **pp, int *out)
{
    // The caller's cursor and *out change only on success, so the same text can be read in another
    // way after a failure.
    const char *p = *pp;
    while (mx_isspace((unsigned char)*p))
        p++;
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    if (!mx_isdigit((unsigned char)*p))
        return false;
    int64_t v = 0;
    for (; mx_isdigit((unsigned char)*p); p++) {
        v = v * 10 + (*p - '0');
        // The magnitude may reach 2147483648, one above INT_MAX, so that -2147483648 can be read;
        // fits_int() below refuses the positive case. Stopping here also keeps v from overflowing
        // however many digits follow.
        if (v > (int64_t)INT_MAX + 1)
            return false;
    }
    v = neg ? -v : v;
    if (!fits_int(v))
        return false;
    *out = (int)v;
    *pp = p;
    return true;
}

// "num:den" or "num/den" with nothing after.
bool parse_fraction_text(const char *val, int *num, int *den)
{
    // Blanks are accepted before either number, because read_int() skips them, but not before the
    // separator or at the end: 30000/1001 and 30000/ 1001 parse, 30000 /1001 does not. *num may
    // have been written even when the result is false.
    const char *p = val;
    if (!read_int(&p, num) || (*p != ':' && *p != '/'))
        return false;
    p++;
    return read_int(&p, den) && *p == '\0';
}

// A whole decimal integer ([+-]digits, nothing else) into 64 bits.
bool parse_plain_int64(const char *val, int64_t *out)
{
    const char *p = val;
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    if (!mx_isdigit((unsigned char)*p))
        return false;
    uint64_t v = 0;
    for (; mx_isdigit((unsigned char)*p); p++) {
        const unsigned digit = (unsigned)(*p - '0');
        // Tests before multiplying that v * 10 + digit stays within 2^63. With v at
        // 922337203685477580 the digit 8 still passes and gives exactly 2^63, while 9 is refused.
        if (v > (UINT64_C(9223372036854775808) - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    // Only a negative number may have the magnitude 2^63. Subtracting it from an unsigned 0 wraps
    // around and yields INT64_MIN, with no negation of a signed value that has no positive
    // counterpart.
    if (*p || (!neg && v > (uint64_t)INT64_MAX))
        return false;
    *out = neg ? (int64_t)(0 - v) : (int64_t)v;
    return true;
}

bool parse_plain_uint64(const char *val, uint64_t *out)
{
    const char *p = val;
    // Only a plus sign is skipped. Text such as -1 fails the digit test, and set_string_number()
    // then goes on to the expression evaluator.
    if (*p == '+')
        p++;
    if (!mx_isdigit((unsigned char)*p))
        return false;
    uint64_t v = 0;
    for (; mx_isdigit((unsigned char)*p); p++) {
        const unsigned digit = (unsigned)(*p - '0');
        // The same test against the unsigned limit: with v at 1844674407370955161 the digit 5
        // passes and gives UINT64_MAX, while 6 is refused.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (*p)
        return false;
    *out = v;
    return true;
}

void log_out_of_range(void *obj, const MXOption *o, double v)
{
    mx_log(obj, MX_LOG_ERROR, "Value %f for parameter '%s' out of range [%g - %g]\n", v, o->name,
           o->min, o->max);
}

// Stores num * intnum / den into the field of o after the range checks.
int write_number(void *obj, const MXOption *o, void *dst, double num, int64_t den,
                 int64_t intnum, bool quiet = false)
{
    // The value comes in three parts to keep integers exact: a 64-bit count travels in intnum with
    // num and den at 1 and becomes a double only for the range check, while reals and fractions
    // travel in num and den. This first switch refuses strings, colours and other types without a
    // numeric field. The quiet argument drops the log message, not the check.
    switch (o->type) {
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT:
    case MX_OPT_TYPE_BOOL:
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
    case MX_OPT_TYPE_UINT64:
    case MX_OPT_TYPE_FLOAT:
    case MX_OPT_TYPE_DOUBLE:
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE:
        break;
    default:
        return MXERROR(EINVAL);
    }
    // Moves the sign to num, so that the rational case below stores a positive denominator.
    if (den < 0) {
        num = -num;
        den = -den;
    }
    // A zero denominator becomes NaN, which fails both range checks below because they are written
    // as negated comparisons. The later division by den is therefore reached only when den is not
    // zero.
    const double v = den ? num * (double)intnum / (double)den : NAN;

    if (o->type == MX_OPT_TYPE_FLAGS) {
        // Flags do not use o->min and o->max. The range admits -1, which then sets all 32 bits,
        // and goes up to 4294967295. Multiplying by 256 exposes a fraction in the low 8 bits: 2.5
        // gives 640, and 640 & 255 is 128, so it is refused.
        if (!(v >= -1.5 && v <= 4294967295.5) || ((int64_t)rint(v * 256) & 255)) {
            if (!quiet)
                mx_log(obj, MX_LOG_ERROR,
                       "Value %f for parameter '%s' is not a valid set of 32bit integer flags\n",
                       v, o->name);
            return MXERROR(ERANGE);
        }
    } else if (!(v >= o->min && v <= o->max)) {
        if (!quiet)
            log_out_of_range(obj, o, v);
        return MXERROR(ERANGE);
    }

    const double q = num / (double)den;
    switch (o->type) {
    case MX_OPT_TYPE_FLAGS: {
        const int64_t r = saturating_llrint(q) * intnum;
        *static_cast<int *>(dst) = (int)(uint32_t)r;
        return 0;
    }
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT:
    case MX_OPT_TYPE_BOOL: {
        int64_t r;
        // The option's limits may be wider than int, so the rounded product is checked once more
        // before the cast. Under the default rounding mode 2.5 is stored as 2.
        if (__builtin_mul_overflow(saturating_llrint(q), intnum, &r) || !fits_int(r)) {
            if (!quiet)
                log_out_of_range(obj, o, v);
            return MXERROR(ERANGE);
        }
        *static_cast<int *>(dst) = (int)r;
        return 0;
    }
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT: {
        int64_t r;
        // The double nearest to INT64_MAX is 2^63, so an evaluated maximum of that size is mapped
        // back to INT64_MAX. When mx_opt_set_int() calls, q is 1 and the product is intnum itself,
        // with every digit kept.
        if (intnum == 1 && q == 9223372036854775807.0) {
            r = INT64_MAX;
        } else if (__builtin_mul_overflow(saturating_llrint(q), intnum, &r)) {
            if (!quiet)
                log_out_of_range(obj, o, v);
            return MXERROR(ERANGE);
        }
        memcpy(dst, &r, sizeof(r));
        return 0;
    }
    case MX_OPT_TYPE_UINT64: {
        uint64_t r;
        // llrint covers only the signed range, so values from 2^63 up are moved down by 2^63,
        // rounded and moved back. The literal equals 2^64 as a double, which is what UINT64_MAX
        // rounds to, and is mapped back first.
        if (intnum == 1 && q == 18446744073709551615.0)
            r = UINT64_MAX;
        else if (q >= 9223372036854775808.0)
            r = (uint64_t)saturating_llrint(q - 9223372036854775808.0) + (UINT64_C(1) << 63);
        else
            r = (uint64_t)saturating_llrint(q);
        r *= (uint64_t)intnum;
        memcpy(dst, &r, sizeof(r));
        return 0;
    }
    case MX_OPT_TYPE_FLOAT:
        *static_cast<float *>(dst) = (float)v;
        return 0;
    case MX_OPT_TYPE_DOUBLE:
        *static_cast<double *>(dst) = v;
        return 0;
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE: {
        MXRational r;
        int64_t n;
        // When num is whole and its product with intnum fits an int, the two parts go to
        // mx_make_q() as they are, as with 30000 and 1001. Otherwise the value is approximated
        // from the double v, with a larger bound when num is whole than when it has a fraction.
        if (num >= INT_MIN && num <= INT_MAX && num == trunc(num) &&
            !__builtin_mul_overflow((int64_t)num, intnum, &n) && fits_int(n) && den <= INT_MAX)
            r = mx_make_q((int)n, (int)den);
        else if (num == trunc(num))
            r = mx_d2q(v, INT_MAX);
        else
            r = mx_d2q(v, 1 << 24);
        *static_cast<MXRational *>(dst) = r;
        return 0;
    }
    default:
        return MXERROR(EINVAL);
    }
}

// Evaluates one term with the unit's constants and the option's names.
int eval_term(void *obj, void *target, const MXOption *o, const char *term, const char *whole,
              double *out)
{
    // A term that is exactly the name of a constant in the option's unit is answered at once,
    // without the evaluator. The lookup uses target and not obj, because the constants stand in
    // the class table of the object that owns the option.
    if (o->unit) {
        const MXOption *c = mx_opt_find(target, term, o->unit, 0, 0);
        if (c && c->type == MX_OPT_TYPE_CONST) {
            *out = (double)c->default_val.i64;
            return 0;
        }
    }

    // Parallel arrays: names[i] stands for values[i], and only names needs a slot for the closing
    // null pointer. With 58 constants and the five fixed names that makes 63 pairs.
    const char *names[kMaxUnitConsts + 6];
    double values[kMaxUnitConsts + 5];
    int n = 0;
    if (o->unit) {
        for (const MXOption *c = nullptr; (c = mx_opt_next(target, c));) {
            if (c->type != MX_OPT_TYPE_CONST || !c->unit || strcmp(c->unit, o->unit))
                continue;
            // The limit applies to expressions only; a bare constant name has been resolved above
            // and does not get this far.
            if (n >= kMaxUnitConsts) {
                mx_log(obj, MX_LOG_ERROR, "const_values array too small for %s\n", o->unit);
                return MXERROR_PATCHWELCOME;
            }
            names[n] = c->name;
            values[n++] = (double)c->default_val.i64;
        }
    }
    names[n] = "default";
    values[n++] = default_numval(o);
    names[n] = "max";
    values[n++] = o->max;
    names[n] = "min";
    values[n++] = o->min;
    names[n] = "none";
    values[n++] = 0;
    names[n] = "all";
    // ~0 is the int -1. For a flags option it ends up as all 32 bits set; for other types -1 still
    // has to lie within the option's range.
    values[n++] = (double)~0;
    names[n] = nullptr;

    const int ret = mx_expr_parse_and_eval(out, term, names, values, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, 0, obj);
    if (ret < 0) {
        mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\"\n", whole);
        return ret;
    }
    return 0;
}

// Reads terms from left to right: + adds bits, - clears them, and a first term without a sign
// replaces the field's value. With 1 in the field, +4-1 gives 5 and then 4, while a plain 8 gives
// 8. A leading sign thus edits the current value, so -1 clears bit 0 rather than setting all bits.
int set_string_flags(void *obj, void *target, const MXOption *o, const char *val, void *dst)
{
    // Terms apply to a copy; the field changes only when every term is valid.
    uint32_t bits = (uint32_t)*static_cast<int *>(dst);
    const char *p = val;
    for (;;) {
        char cmd = 0;
        if (*p == '+' || *p == '-')
            cmd = *p++;
        const size_t len = strcspn(p, "+-");
        char term[256];
        // The term is copied because the lookup and the evaluator need a terminated string; 255
        // characters is the longest that fits.
        if (len >= sizeof(term)) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\"\n", val);
            return MXERROR(EINVAL);
        }
        memcpy(term, p, len);
        term[len] = '\0';
        double d;
        int ret = eval_term(obj, target, o, term, val, &d);
        if (ret < 0)
            return ret;
        int term_bits = 0;
        // Each term passes the flags check on its own, with a scratch int as destination, so a bad
        // term returns before the field is touched.
        ret = write_number(obj, o, &term_bits, d, 1, 1);
        if (ret < 0)
            return ret;
        if (cmd == '+')
            bits |= (uint32_t)term_bits;
        else if (cmd == '-')
            bits &= ~(uint32_t)term_bits;
        else
            bits = (uint32_t)term_bits;
        p += len;
        if (!*p)
            break;
    }
    *static_cast<int *>(dst) = (int)bits;
    return 0;
}

// Tries the readings from the most exact to the most general: a fraction, then flag terms, then a
// plain 64-bit integer, and last an expression with named values. The fraction is tried quietly
// because a later reading may still accept the same text.
int set_string_number(void *obj, void *target, const MXOption *o, const char *val, void *dst)
{
    int num, den;
    if (parse_fraction_text(val, &num, &den)) {
        // A whole count over one keeps every digit of an integer option.
        const int ret = den == 1 ? write_number(obj, o, dst, 1, 1, num, true)
                                 : write_number(obj, o, dst, num, den, 1, true);
        if (ret >= 0)
            return ret;
    }
    if (o->type == MX_OPT_TYPE_FLAGS)
        return set_string_flags(obj, target, o, val, dst);

    // Plain integers beyond 2^53 would lose digits in the evaluator.
    int64_t i64;
    uint64_t u64;
    if (o->type == MX_OPT_TYPE_INT64 && parse_plain_int64(val, &i64))
        return write_number(obj, o, dst, 1, 1, i64);
    if (o->type == MX_OPT_TYPE_UINT64 && parse_plain_uint64(val, &u64)) {
        // The limits are doubles, so the check needs one too, but the exact integer is what gets
        // stored. write_number() could not carry it, since its intnum is signed.
        const double v = (double)u64;
        if (!(v >= o->min && v <= o->max)) {
            log_out_of_range(obj, o, v);
            return MXERROR(ERANGE);
        }
        memcpy(dst, &u64, sizeof(u64));
        return 0;
    }

    double d;
    const int ret = eval_term(obj, target, o, val, val, &d);
    if (ret < 0)
        return ret;
    return write_number(obj, o, dst, d, 1, 1);
}

// Stands in for the value of a binary option in log lines.
constexpr const char *kHiddenValue = "(hidden)";

// Decodes pairs of hex digits, high digit first: 0aFF becomes the bytes 0x0a and 0xff. The new
// block is complete before the old one is freed, so an odd length, a bad digit or a failed
// allocation leaves the field as it was. NULL or empty text frees the old data and leaves NULL
// with size 0.
int set_string_binary(void *obj, const char *val, void *dst)
{
    BinaryField *field = static_cast<BinaryField *>(dst);
    uint8_t *bin = nullptr;
    size_t len = val ? strlen(val) : 0;
    // Binary options carry keys and IVs: their text never reaches the log.
    if (len & 1) {
        mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as binary\n",
               kHiddenValue);
        return MXERROR(EINVAL);
    }
    len /= 2;
    if (len) {
        bin = static_cast<uint8_t *>(mx_malloc(len));
        if (!bin)
            return MXERROR(ENOMEM);
        for (size_t i = 0; i < len; i++) {
            int hi = val[2 * i], lo = val[2 * i + 1];
            auto hexv = [](int c) {
                return mx_isdigit(c) ? c - '0'
                       : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
            };
            hi = hexv(hi);
            lo = hexv(lo);
            if (hi < 0 || lo < 0) {
                mx_free(bin);
                mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as binary\n",
                       kHiddenValue);
                return MXERROR(EINVAL);
            }
            bin[i] = (uint8_t)(hi << 4 | lo);
        }
    }
    mx_free(field->data);
    field->data = bin;
    field->size = (int)len;
    return 0;
}

// The copy is made before the old string is freed, so a failed allocation keeps the old value and
// val may even be the field's own string. The field must hold NULL or a block from the library's
// allocator when this is called.
int set_string_copy(const char *val, void *dst)
{
    char *copy = nullptr;
    if (val && !(copy = mx_strdup(val)))
        return MXERROR(ENOMEM);
    char **field = static_cast<char **>(dst);
    mx_free(*field);
    *field = copy;
    return 0;
}

int set_string_image_size(void *obj, const char *val, void *dst)
{
    int *wh = static_cast<int *>(dst);
    if (!val || !strcmp(val, "none")) {
        wh[0] = wh[1] = 0;
        return 0;
    }
    // Parsed into locals so that a failure leaves both stored dimensions as they were.
    int w, h;
    const int ret = mx_parse_video_size(&w, &h, val);
    if (ret < 0) {
        mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as image size\n", val);
        return ret;
    }
    wh[0] = w;
    wh[1] = h;
    return 0;
}

int set_string_video_rate(void *obj, const MXOption *o, const char *val, void *dst)
{
    MXRational q;
    const int ret = val ? mx_parse_video_rate(&q, val) : MXERROR(EINVAL);
    if (ret < 0) {
        mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as video rate\n",
               val ? val : "(null)");
        return ret;
    }
    // The parsed rate is still checked as num / den against the option's own range.
    return write_number(obj, o, dst, q.num, q.den, 1);
}

int set_string_duration(void *obj, const MXOption *o, const char *val, void *dst)
{
    int64_t usecs = 0;
    if (val) {
        const int ret = mx_parse_time(&usecs, val, 1);
        if (ret < 0) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as duration\n", val);
            return ret;
        }
        // The microseconds travel as intnum, which keeps all 64 bits, and are checked against the
        // option's range. NULL text skips that check and stores 0.
        return write_number(obj, o, dst, 1, 1, usecs);
    }
    memcpy(dst, &usecs, sizeof(usecs));
    return 0;
}

int set_string_color(void *obj, const char *val, void *dst)
{
    // NULL counts as success and leaves the four bytes alone, so a colour option without default
    // text keeps whatever the object already held.
    if (!val)
        return 0;
    const int ret = mx_parse_color(static_cast<uint8_t *>(dst), val, -1, obj);
    if (ret < 0)
        mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as color\n", val);
    return ret;
}

int set_string_bool(void *obj, const MXOption *o, const char *val, void *dst)
{
    if (!val)
        return 0;
    static const char *const kTrue[] = {"true", "y", "yes", "enable", "enabled", "on"};
    static const char *const kFalse[] = {"false", "n", "no", "disable", "disabled", "off"};
    // INT64_MIN marks text that matched nothing, which is why a plain number of that value is
    // ignored as well. The text auto is matched in lower case only and maps to -1, while the word
    // lists ignore case. The result must still lie in the option's range, so auto is refused when
    // o->min is 0.
    int64_t n = INT64_MIN;
    if (!strcmp(val, "auto")) {
        n = -1;
    } else {
        for (const char *t : kTrue)
            if (!mx_strcasecmp(val, t))
                n = 1;
        for (const char *f : kFalse)
            if (!mx_strcasecmp(val, f))
                n = 0;
        if (n == INT64_MIN) {
            int64_t v;
            if (parse_plain_int64(val, &v) && v != INT64_MIN)
                n = v;
        }
    }
    if (n == INT64_MIN || !((double)n >= o->min && (double)n <= o->max) || !fits_int(n)) {
        mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as boolean\n", val);
        return MXERROR(EINVAL);
    }
    *static_cast<int *>(dst) = (int)n;
    return 0;
}

struct FormatKind {
    const char *desc;          // for "as %s"
    const char *kind;          // for "out of %s format range"
    const char *article_kind;  // for "is not %s"
    int count;
};

const FormatKind kPixFmtKind = {"pixel format", "pixel", "a pixel format", MX_PIX_FMT_NB};
const FormatKind kSampleFmtKind = {"sample format", "sample", "a sample format",
                                   MX_SAMPLE_FMT_NB};

int store_format(void *obj, const MXOption *o, void *dst, int64_t fmt, const FormatKind &k)
{
    // Narrows the option's range to the formats that exist, from -1 for none up to count - 1. A
    // range of 0 to 0 is taken as no limit and opens the full span.
    int min = (int)fmax(o->min, -1), max = (int)fmin(o->max, k.count - 1);
    if (o->min == 0 && o->max == 0) {
        min = -1;
        max = k.count - 1;
    }
    if (fmt < min || fmt > max) {
        mx_log(obj, MX_LOG_ERROR, "Value %d for parameter '%s' out of %s format range [%d - %d]\n",
               fits_int(fmt) ? (int)fmt : -1, o->name, k.kind, min, max);
        return MXERROR(ERANGE);
    }
    *static_cast<int *>(dst) = (int)fmt;
    return 0;
}

int set_string_fmt(void *obj, const MXOption *o, const char *val, void *dst, const FormatKind &k,
                   int (*get_fmt)(const char *))
{
    int64_t fmt = -1;
    if (val && strcmp(val, "none")) {
        fmt = get_fmt(val);
        // An unknown name is tried as a number. Base 0 lets strtol accept hex and octal too, so
        // 0x2 reads as 2 and 010 as 8. The number must make up the whole text; a negative one is
        // refused, which leaves "none" or NULL as the ways to ask for -1.
        if (fmt == -1) {
            char *tail = nullptr;
            const long n = strtol(val, &tail, 0);
            if (tail == val || *tail || n < 0 || n >= k.count) {
                mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as %s\n", val,
                       k.desc);
                return MXERROR(EINVAL);
            }
            fmt = n;
        }
    }
    return store_format(obj, o, dst, fmt, k);
}

// Adapters that give both lookups the function type set_string_fmt() takes.
int get_pix_fmt_int(const char *name) { return (int)mx_get_pix_fmt(name); }
int get_sample_fmt_int(const char *name) { return (int)mx_get_sample_fmt(name); }

int set_string_channel_layout(void *obj, const char *val, void *dst)
{
    int64_t layout = 0;
    int ret = 0;
    if (val && strcmp(val, "none")) {
        // The lookup gives 0 for a name it cannot resolve, and 0 is also the value for "none";
        // only the first is an error. The field is written in both cases, so it holds 0 after a
        // failure.
        layout = (int64_t)mx_get_channel_layout(val);
        if (!layout) {
            mx_log(obj, MX_LOG_ERROR, "Unable to parse option value \"%s\" as channel layout\n",
                   val);
            ret = MXERROR(EINVAL);
        }
    }
    memcpy(dst, &layout, sizeof(layout));
    return ret;
}

// Reads the field of a numeric option as num * intnum / den.
int read_number(const MXOption *o, const void *dst, double *num, int *den, int64_t *intnum)
{
    *num = 1;
    *den = 1;
    *intnum = 1;
    // Mirrors write_number(): integers go out in intnum, reals in num, and rationals in num and
    // den. The parts not used stay at 1, so when num and den are both 1 the value is exactly
    // intnum.
    switch (o->type) {
    // Read as unsigned, so a field with all bits set comes out as 4294967295 and not as -1.
    case MX_OPT_TYPE_FLAGS:
        *intnum = *static_cast<const unsigned int *>(dst);
        return 0;
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT:
    case MX_OPT_TYPE_BOOL:
        *intnum = *static_cast<const int *>(dst);
        return 0;
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
    case MX_OPT_TYPE_UINT64:
        memcpy(intnum, dst, sizeof(*intnum));
        return 0;
    case MX_OPT_TYPE_FLOAT:
        *num = *static_cast<const float *>(dst);
        return 0;
    case MX_OPT_TYPE_DOUBLE:
        *num = *static_cast<const double *>(dst);
        return 0;
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE:
        *num = static_cast<const MXRational *>(dst)->num;
        *den = static_cast<const MXRational *>(dst)->den;
        return 0;
    case MX_OPT_TYPE_CONST:
        *intnum = o->default_val.i64;
        return 0;
    default:
        return MXERROR(EINVAL);
    }
}

// An option found without an object to hold it counts as not found, because the callers need the
// address of a field. That is the case with MX_OPT_SEARCH_FAKE_OBJ, where the search reports a
// NULL target.
const MXOption *find_target(void *obj, const char *name, int search_flags, void **target)
{
    *target = nullptr;
    const MXOption *o = mx_opt_find2(obj, name, nullptr, 0, search_flags, target);
    return (o && *target) ? o : nullptr;
}

// The option a typed setter writes: found, of the setter's type (what names
// the type in the message) and writable; otherwise NULL with *err set.
const MXOption *find_typed_target(void *obj, const char *name, int search_flags,
                                  MXOptionType type, const char *what, void **target, int *err)
{
    // Only a wrong type is logged; an unknown or read-only option is reported through *err alone.
    // On success *err is not written, so it may be read only after a NULL result.
    const MXOption *o = find_target(obj, name, search_flags, target);
    if (!o) {
        *err = MXERROR_OPTION_NOT_FOUND;
        return nullptr;
    }
    if (o->type != type) {
        mx_log(obj, MX_LOG_ERROR, "The value set by option '%s' is not %s.\n", o->name, what);
        *err = MXERROR(EINVAL);
        return nullptr;
    }
    if (o->flags & MX_OPT_FLAG_READONLY) {
        *err = MXERROR(EINVAL);
        return nullptr;
    }
    return o;
}

int get_number(void *obj, const char *name, int search_flags, const MXOption **po, double *num,
               int *den, int64_t *intnum)
{
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    if (po)
        *po = o;
    return read_number(o, field_of(target, o), num, den, intnum);
}

// Sets a number through a typed setter: same checks as text.
int set_number(void *obj, const char *name, double num, int64_t den, int64_t intnum,
               int search_flags)
{
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    if (o->flags & MX_OPT_FLAG_READONLY)
        return MXERROR(EINVAL);
    return write_number(obj, o, field_of(target, o), num, den, intnum);
}

// The option of one of the given types, or an error code in *ret.
const MXOption *find_typed(void *obj, const char *name, int search_flags, MXOptionType type,
                           bool for_write, void **target, int *ret)
{
    // The quiet counterpart of find_typed_target(): a type mismatch gives EINVAL with no log line.
    // A getter passes for_write as false, so that read-only options can still be read.
    const MXOption *o = find_target(obj, name, search_flags, target);
    if (!o) {
        *ret = MXERROR_OPTION_NOT_FOUND;
        return nullptr;
    }
    if (o->type != type || (for_write && (o->flags & MX_OPT_FLAG_READONLY))) {
        *ret = MXERROR(EINVAL);
        return nullptr;
    }
    *ret = 0;
    return o;
}

// Prints hours and minutes only when needed, with a value of 90500000 giving 1:30.5. The two
// extreme values are written by name, so they stand out from real durations. Negative values are
// split up by magnitude and get the sign in front.
void format_duration(char *buf, size_t size, int64_t d)
{
    if (d == INT64_MIN) {
        snprintf(buf, size, "INT64_MIN");
        return;
    }
    if (d == INT64_MAX) {
        snprintf(buf, size, "INT64_MAX");
        return;
    }
    const char *sign = d < 0 ? "-" : "";
    const uint64_t u = d < 0 ? 0 - (uint64_t)d : (uint64_t)d;
    const int usecs = (int)(u % 1000000);
    uint64_t secs = u / 1000000;
    const int s = (int)(secs % 60);
    secs /= 60;
    const int m = (int)(secs % 60);
    const uint64_t h = secs / 60;
    if (h)
        snprintf(buf, size, "%s%" PRIu64 ":%02d:%02d.%06d", sign, h, m, s, usecs);
    else if (m)
        snprintf(buf, size, "%s%d:%02d.%06d", sign, m, s, usecs);
    else
        snprintf(buf, size, "%s%d.%06d", sign, s, usecs);
    // Six decimals are always printed, so the run of zeros ends at the point at the latest and the
    // digits of the seconds are not cut: 60000000 prints as 1:00.000000 and is trimmed to 1:00.
    char *end = buf + strlen(buf) - 1;
    while (*end == '0')
        *end-- = '\0';
    if (*end == '.')
        *end = '\0';
}

const char *type_name(MXOptionType t)
{
    switch (t) {
    case MX_OPT_TYPE_FLAGS: return "<flags>";
    case MX_OPT_TYPE_INT: return "<int>";
    case MX_OPT_TYPE_INT64: return "<int64>";
    case MX_OPT_TYPE_UINT64: return "<uint64>";
    case MX_OPT_TYPE_DOUBLE: return "<double>";
    case MX_OPT_TYPE_FLOAT: return "<float>";
    case MX_OPT_TYPE_STRING: return "<string>";
    case MX_OPT_TYPE_RATIONAL: return "<rational>";
    case MX_OPT_TYPE_BINARY: return "<binary>";
    case MX_OPT_TYPE_DICT: return "<dictionary>";
    case MX_OPT_TYPE_IMAGE_SIZE: return "<image_size>";
    case MX_OPT_TYPE_VIDEO_RATE: return "<video_rate>";
    case MX_OPT_TYPE_PIXEL_FMT: return "<pix_fmt>";
    case MX_OPT_TYPE_SAMPLE_FMT: return "<sample_fmt>";
    case MX_OPT_TYPE_DURATION: return "<duration>";
    case MX_OPT_TYPE_COLOR: return "<color>";
    case MX_OPT_TYPE_CHANNEL_LAYOUT: return "<channel_layout>";
    case MX_OPT_TYPE_BOOL: return "<boolean>";
    case MX_OPT_TYPE_CONST: return "";
    }
    return "";
}

// One column for each flag, with a dot when it is not set, so that the rows of mx_opt_show2() line
// up: an option with only the encoding and video flags shows as E.V....
void show_flags(void *log_ctx, int flags)
{
    mx_log(log_ctx, MX_LOG_INFO, "%c%c%c%c%c%c%c",
           (flags & MX_OPT_FLAG_ENCODING) ? 'E' : '.', (flags & MX_OPT_FLAG_DECODING) ? 'D' : '.',
           (flags & MX_OPT_FLAG_VIDEO) ? 'V' : '.', (flags & MX_OPT_FLAG_AUDIO) ? 'A' : '.',
           (flags & MX_OPT_FLAG_SUBTITLE) ? 'S' : '.', (flags & MX_OPT_FLAG_EXPORT) ? 'X' : '.',
           (flags & MX_OPT_FLAG_READONLY) ? 'R' : '.');
}

// Reads one pair, sets it on ctx or one of its children, and leaves *buf on the pair separator or
// at the end of the text; the caller steps over the separator. Both tokens follow the quoting
// rules of mx_get_token(), so a separator inside quotes or after a backslash is part of the text.
int parse_key_value_pair(void *ctx, const char **buf, const char *key_val_sep,
                         const char *pairs_sep)
{
    char *key = mx_get_token(buf, key_val_sep);
    if (!key)
        return MXERROR(ENOMEM);
    char *val = nullptr;
    // mx_get_token() stops at a separator without consuming it, so the character found here shows
    // whether a value follows. An empty key is refused even when the separator is there.
    if (*key && **buf && strchr(key_val_sep, **buf)) {
        (*buf)++;
        val = mx_get_token(buf, pairs_sep);
        if (!val) {
            mx_free(key);
            return MXERROR(ENOMEM);
        }
    } else {
        mx_log(ctx, MX_LOG_ERROR, "Missing key or no key/value separator found after key '%s'\n",
               key);
        mx_free(key);
        return MXERROR(EINVAL);
    }
    mx_log(ctx, MX_LOG_DEBUG, "Setting entry with key '%s' to value '%s'\n", key, val);
    const int ret = mx_opt_set(ctx, key, val, MX_OPT_SEARCH_CHILDREN);
    if (ret == MXERROR_OPTION_NOT_FOUND)
        mx_log(ctx, MX_LOG_ERROR, "Key '%s' not found.\n", key);
    mx_free(key);
    mx_free(val);
    return ret;
}

bool is_key_char(char c)
{
    return mx_isalnum((unsigned char)c) || c == '-' || c == '_' || c == '/' || c == '.';
}

// A non-empty key of key characters between blanks, then one character of delim.
int get_key(const char **ropts, const char *delim, char **rkey)
{
    // Works on its own cursor and moves *ropts only on success, which lets mx_opt_get_key_value()
    // read the same text again as a value without a key. For size = 10 with = as delim, the key is
    // size and the cursor ends just after the =.
    const char *opts = *ropts;
    while (mx_isspace((unsigned char)*opts))
        opts++;
    const char *key_start = opts;
    while (is_key_char(*opts))
        opts++;
    const char *key_end = opts;
    while (mx_isspace((unsigned char)*opts))
        opts++;
    // The end of the text needs its own test, because strchr() would match a NUL with the
    // terminator of delim.
    if (key_end == key_start || !*opts || !strchr(delim, *opts))
        return MXERROR(EINVAL);
    opts++;
    *rkey = mx_strndup(key_start, (size_t)(key_end - key_start));
    if (!*rkey)
        return MXERROR(ENOMEM);
    *ropts = opts;
    return 0;
}

}  // namespace

namespace {

// Evaluates a text as option o would, into out, without storing it.
template <typename T>
int eval_typed(void *obj, const MXOption *o, const char *val, T *out, MXOptionType type)
{
    // out must point to the C type that write_number() stores for this option type. The object
    // serves as its own target, so o must come from its own class table for the unit's constants
    // to be found.
    if (!o || !val || !out || o->type != type || (o->flags & MX_OPT_FLAG_READONLY))
        return MXERROR(EINVAL);
    return set_string_number(obj, obj, o, val, out);
}

}  // namespace

extern "C" {

// Walks the class's option table, which ends at the entry with a NULL name. last must be NULL to
// start, or an entry of this same table, since the next one is simply read from the memory behind
// it.
const MXOption *mx_opt_next(const void *obj, const MXOption *last)
{
    if (!obj)
        return nullptr;
    const MXClass *c = class_of(obj);
    if (!c || !c->option)
        return nullptr;
    if (!last)
        return c->option[0].name ? c->option : nullptr;
    return last[1].name ? last + 1 : nullptr;
}

const MXOption *mx_opt_find(void *obj, const char *name, const char *unit, int opt_flags,
                            int search_flags)
{
    return mx_opt_find2(obj, name, unit, opt_flags, search_flags, nullptr);
}

// Children are searched before the object itself, so with MX_OPT_SEARCH_CHILDREN a child's option
// hides one of the same name in the parent. *target_obj is written only on a match; a caller that
// tests it has to clear it first, as find_target() does.
const MXOption *mx_opt_find2(void *obj, const char *name, const char *unit, int opt_flags,
                             int search_flags, void **target_obj)
{
    if (!obj || !name)
        return nullptr;
    const MXClass *c = class_of(obj);
    if (!c)
        return nullptr;

    if (search_flags & MX_OPT_SEARCH_CHILDREN) {
        // Here obj is only the address of a class pointer, so child classes are walked instead of
        // child objects. Each child class is wrapped in the same way through the address of a
        // local pointer. That pointer is gone on return, so the target must be reported as NULL.
        if (search_flags & MX_OPT_SEARCH_FAKE_OBJ) {
            for (const MXClass *child = nullptr; (child = mx_opt_child_class_next(c, child));) {
                const MXClass *fake = child;
                const MXOption *o =
                    mx_opt_find2(&fake, name, unit, opt_flags, search_flags, nullptr);
                if (o) {
                    if (target_obj)
                        *target_obj = nullptr;
                    return o;
                }
            }
        } else {
            for (void *child = nullptr; (child = mx_opt_child_next(obj, child));) {
                const MXOption *o =
                    mx_opt_find2(child, name, unit, opt_flags, search_flags, target_obj);
                if (o)
                    return o;
            }
        }
    }

    for (const MXOption *o = nullptr; (o = mx_opt_next(obj, o));) {
        // Every bit of opt_flags must be present in the option; 0 accepts all of them.
        if (strcmp(o->name, name) || (o->flags & opt_flags) != opt_flags)
            continue;
        const bool is_const = o->type == MX_OPT_TYPE_CONST;
        // Options and constants share one table. Without a unit only real options match, and with
        // a unit only the constants that carry it, so a constant may have the same name as an
        // option without a clash.
        if (unit ? (!is_const || !o->unit || strcmp(o->unit, unit)) : is_const)
            continue;
        if (target_obj)
            *target_obj = (search_flags & MX_OPT_SEARCH_FAKE_OBJ) ? nullptr : obj;
        return o;
    }
    return nullptr;
}

// Finds the option, then hands the text to the parser for its type. The parsers get obj for log
// messages, while the field, and the unit's constants where they are used, come from target; the
// two differ when the option belongs to a child. Dictionary options end in the EINVAL at the
// bottom.
int mx_opt_set(void *obj, const char *name, const char *val, int search_flags)
{
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    if (!val && !takes_null_text(o->type))
        return MXERROR(EINVAL);
    if (o->flags & MX_OPT_FLAG_READONLY)
        return MXERROR(EINVAL);

    void *dst = field_of(target, o);
    switch (o->type) {
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_DOUBLE:
    case MX_OPT_TYPE_FLOAT:
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_UINT64:
        return set_string_number(obj, target, o, val, dst);
    case MX_OPT_TYPE_STRING:
        return set_string_copy(val, dst);
    case MX_OPT_TYPE_BINARY:
        return set_string_binary(obj, val, dst);
    case MX_OPT_TYPE_IMAGE_SIZE:
        return set_string_image_size(obj, val, dst);
    case MX_OPT_TYPE_PIXEL_FMT:
        return set_string_fmt(obj, o, val, dst, kPixFmtKind, get_pix_fmt_int);
    case MX_OPT_TYPE_SAMPLE_FMT:
        return set_string_fmt(obj, o, val, dst, kSampleFmtKind, get_sample_fmt_int);
    case MX_OPT_TYPE_VIDEO_RATE:
        return set_string_video_rate(obj, o, val, dst);
    case MX_OPT_TYPE_DURATION:
        return set_string_duration(obj, o, val, dst);
    case MX_OPT_TYPE_COLOR:
        return set_string_color(obj, val, dst);
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        return set_string_channel_layout(obj, val, dst);
    case MX_OPT_TYPE_BOOL:
        return set_string_bool(obj, o, val, dst);
    case MX_OPT_TYPE_DICT:
    case MX_OPT_TYPE_CONST:
        break;
    }
    mx_log(obj, MX_LOG_ERROR, "Invalid option type.\n");
    return MXERROR(EINVAL);
}

// The value goes in as intnum with num and den at 1, so all 64 bits reach a 64-bit integer option
// unchanged.
int mx_opt_set_int(void *obj, const char *name, int64_t val, int search_flags)
{
    return set_number(obj, name, 1, 1, val, search_flags);
}

// Carries whole numbers exactly only up to 2^53; mx_opt_set_int() is the way to pass larger ones.
int mx_opt_set_double(void *obj, const char *name, double val, int search_flags)
{
    return set_number(obj, name, val, 1, 1, search_flags);
}

// A denominator of 0 returns ERANGE, whatever the type of the numeric option.
int mx_opt_set_q(void *obj, const char *name, MXRational val, int search_flags)
{
    return set_number(obj, name, val.num, val.den, 1, search_flags);
}

int mx_opt_set_bin(void *obj, const char *name, const uint8_t *val, int len, int search_flags)
{
    void *target;
    int ret;
    const MXOption *o =
        find_typed(obj, name, search_flags, MX_OPT_TYPE_BINARY, true, &target, &ret);
    if (!o)
        return ret;
    if (len < 0 || (len && !val))
        return MXERROR(EINVAL);
    // Copying before freeing lets val point into the current value and keeps that value when the
    // copy fails. A len of 0 clears the field, and val may then be NULL.
    uint8_t *copy = nullptr;
    if (len && !(copy = static_cast<uint8_t *>(mx_memdup(val, (size_t)len))))
        return MXERROR(ENOMEM);
    BinaryField *field = reinterpret_cast<BinaryField *>(field_of(target, o));
    mx_free(field->data);
    field->data = copy;
    field->size = len;
    return 0;
}

int mx_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags)
{
    void *target;
    int err;
    const MXOption *o = find_typed_target(obj, name, search_flags, MX_OPT_TYPE_IMAGE_SIZE,
                                          "an image size", &target, &err);
    if (!o)
        return err;
    // Zero is accepted for either dimension. The option's min and max are not consulted here.
    if (w < 0 || h < 0) {
        mx_log(obj, MX_LOG_ERROR, "Invalid negative size value %dx%d for size '%s'\n", w, h,
               o->name);
        return MXERROR(EINVAL);
    }
    int *wh = reinterpret_cast<int *>(field_of(target, o));
    wh[0] = w;
    wh[1] = h;
    return 0;
}

int mx_opt_set_video_rate(void *obj, const char *name, MXRational val, int search_flags)
{
    void *target;
    int err;
    const MXOption *o = find_typed_target(obj, name, search_flags, MX_OPT_TYPE_VIDEO_RATE,
                                          "a video rate", &target, &err);
    if (!o)
        return err;
    // Both parts must be positive whatever range the option declares; the declared range is then
    // checked as well.
    if (val.num <= 0 || val.den <= 0)
        return MXERROR(EINVAL);
    return write_number(obj, o, field_of(target, o), val.num, val.den, 1);
}

// k supplies the number of formats for the range check as well as the words for the messages,
// which lets pixel and sample formats share this code.
static int set_fmt_typed(void *obj, const char *name, int fmt, int search_flags,
                         MXOptionType type, const FormatKind &k)
{
    void *target;
    int err;
    const MXOption *o = find_typed_target(obj, name, search_flags, type, k.article_kind, &target,
                                          &err);
    if (!o)
        return err;
    return store_format(obj, o, field_of(target, o), fmt, k);
}

int mx_opt_set_pixel_fmt(void *obj, const char *name, enum MXPixelFormat fmt, int search_flags)
{
    return set_fmt_typed(obj, name, (int)fmt, search_flags, MX_OPT_TYPE_PIXEL_FMT, kPixFmtKind);
}

int mx_opt_set_sample_fmt(void *obj, const char *name, enum MXSampleFormat fmt, int search_flags)
{
    return set_fmt_typed(obj, name, (int)fmt, search_flags, MX_OPT_TYPE_SAMPLE_FMT,
                         kSampleFmtKind);
}

int mx_opt_set_channel_layout(void *obj, const char *name, int64_t ch_layout, int search_flags)
{
    void *target;
    int err;
    const MXOption *o = find_typed_target(obj, name, search_flags, MX_OPT_TYPE_CHANNEL_LAYOUT,
                                          "a channel layout", &target, &err);
    if (!o)
        return err;
    // Stored as given, without a check against the option's range; setting the same option through
    // mx_opt_set_int() does apply that check.
    memcpy(field_of(target, o), &ch_layout, sizeof(ch_layout));
    return 0;
}

int mx_opt_set_dict_val(void *obj, const char *name, const MXDictionary *val, int search_flags)
{
    void *target;
    int ret;
    const MXOption *o =
        find_typed(obj, name, search_flags, MX_OPT_TYPE_DICT, true, &target, &ret);
    if (!o)
        return ret;
    // The new copy is built in full before the old dictionary is freed, so a failure keeps the old
    // value and releases only the partial copy. The caller's dictionary is not taken over.
    MXDictionary *copy = nullptr;
    ret = mx_dict_copy(&copy, val, 0);
    if (ret < 0) {
        mx_dict_free(&copy);
        return ret;
    }
    MXDictionary **field = reinterpret_cast<MXDictionary **>(field_of(target, o));
    mx_dict_free(field);
    *field = copy;
    return 0;
}

// Returns the value as text in a new block that the caller frees with mx_free(). Strings and
// binaries may be longer than buf and allocate their own result; the other types with a text form
// are printed into buf and duplicated at the end.
int mx_opt_get(void *obj, const char *name, int search_flags, uint8_t **out_val)
{
    if (!out_val)
        return MXERROR(EINVAL);
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    const uint8_t *dst = field_of(target, o);
    char buf[128];
    int len = 0;

    switch (o->type) {
    case MX_OPT_TYPE_FLAGS:
        len = snprintf(buf, sizeof(buf), "0x%08X", *reinterpret_cast<const unsigned *>(dst));
        break;
    case MX_OPT_TYPE_INT:
        len = snprintf(buf, sizeof(buf), "%d", *reinterpret_cast<const int *>(dst));
        break;
    case MX_OPT_TYPE_INT64: {
        int64_t v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%" PRId64, v);
        break;
    }
    case MX_OPT_TYPE_UINT64: {
        uint64_t v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "%" PRIu64, v);
        break;
    }
    case MX_OPT_TYPE_FLOAT:
        len = snprintf(buf, sizeof(buf), "%f", (double)*reinterpret_cast<const float *>(dst));
        break;
    case MX_OPT_TYPE_DOUBLE:
        len = snprintf(buf, sizeof(buf), "%f", *reinterpret_cast<const double *>(dst));
        break;
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE: {
        const MXRational q = *reinterpret_cast<const MXRational *>(dst);
        len = snprintf(buf, sizeof(buf), "%d/%d", q.num, q.den);
        break;
    }
    case MX_OPT_TYPE_CONST:
        len = snprintf(buf, sizeof(buf), "%f", (double)o->default_val.i64);
        break;
    case MX_OPT_TYPE_STRING: {
        const char *s = *reinterpret_cast<char *const *>(dst);
        // The flag lets a caller tell an unset string from an empty one; without it both come back
        // as an empty string.
        if (!s && (search_flags & MX_OPT_ALLOW_NULL)) {
            *out_val = nullptr;
            return 0;
        }
        *out_val = reinterpret_cast<uint8_t *>(mx_strdup(s ? s : ""));
        return *out_val ? 0 : MXERROR(ENOMEM);
    }
    case MX_OPT_TYPE_BINARY: {
        const BinaryField *f = reinterpret_cast<const BinaryField *>(dst);
        if (!f->data && (search_flags & MX_OPT_ALLOW_NULL)) {
            *out_val = nullptr;
            return 0;
        }
        // A field without data counts as 0 bytes, which gives a block that holds only the
        // terminator.
        const size_t n = f->data && f->size > 0 ? (size_t)f->size : 0;
        char *txt = static_cast<char *>(mx_malloc(2 * n + 1));
        if (!txt)
            return MXERROR(ENOMEM);
        static const char kHex[] = "0123456789ABCDEF";
        for (size_t i = 0; i < n; i++) {
            // Each byte becomes two upper-case digits, high half first, so 0x0a gives 0A.
            // set_string_binary() reads this form back.
            txt[2 * i] = kHex[f->data[i] >> 4];
            txt[2 * i + 1] = kHex[f->data[i] & 15];
        }
        txt[2 * n] = '\0';
        *out_val = reinterpret_cast<uint8_t *>(txt);
        return 0;
    }
    case MX_OPT_TYPE_IMAGE_SIZE: {
        const int *wh = reinterpret_cast<const int *>(dst);
        len = snprintf(buf, sizeof(buf), "%dx%d", wh[0], wh[1]);
        break;
    }
    case MX_OPT_TYPE_PIXEL_FMT: {
        const int fmt = *reinterpret_cast<const int *>(dst);
        const char *n = mx_get_pix_fmt_name(static_cast<enum MXPixelFormat>(fmt));
        len = snprintf(buf, sizeof(buf), "%s", n ? n : "none");
        break;
    }
    case MX_OPT_TYPE_SAMPLE_FMT: {
        const int fmt = *reinterpret_cast<const int *>(dst);
        const char *n = mx_get_sample_fmt_name(static_cast<enum MXSampleFormat>(fmt));
        len = snprintf(buf, sizeof(buf), "%s", n ? n : "none");
        break;
    }
    case MX_OPT_TYPE_DURATION: {
        int64_t v;
        memcpy(&v, dst, sizeof(v));
        format_duration(buf, sizeof(buf), v);
        len = (int)strlen(buf);
        break;
    }
    case MX_OPT_TYPE_COLOR:
        len = snprintf(buf, sizeof(buf), "0x%02x%02x%02x%02x", dst[0], dst[1], dst[2], dst[3]);
        break;
    case MX_OPT_TYPE_CHANNEL_LAYOUT: {
        uint64_t v;
        memcpy(&v, dst, sizeof(v));
        len = snprintf(buf, sizeof(buf), "0x%" PRIx64, v);
        break;
    }
    case MX_OPT_TYPE_BOOL: {
        const int v = *reinterpret_cast<const int *>(dst);
        len = snprintf(buf, sizeof(buf), "%s", v < 0 ? "auto" : v ? "true" : "false");
        break;
    }
    case MX_OPT_TYPE_DICT:
    default:
        return MXERROR(EINVAL);
    }
    // snprintf() returns the length the full text needs, so 128 or more means it was cut. A double
    // of 1e200 printed with %f takes over 200 characters and returns EINVAL rather than a
    // truncated number.
    if (len < 0 || len >= (int)sizeof(buf))
        return MXERROR(EINVAL);
    *out_val = reinterpret_cast<uint8_t *>(mx_strdup(buf));
    return *out_val ? 0 : MXERROR(ENOMEM);
}

int mx_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val)
{
    double num;
    int den;
    int64_t intnum;
    const int ret = get_number(obj, name, search_flags, nullptr, &num, &den, &intnum);
    if (ret < 0)
        return ret;
    // An integer field is returned as it is, without a detour through double that would round
    // values beyond 2^53.
    if (num == 1 && den == 1) {
        *out_val = intnum;
        return 0;
    }
    const double v = num * (double)intnum / den;
    // Written as a negation so that NaN, for example from a rational of 0/0, is refused as well.
    // The cast below drops the fraction, so 2.9 comes out as 2.
    if (!(v > -9223372036854775808.0 - 1 && v < 9223372036854775808.0))
        return MXERROR(ERANGE);
    *out_val = (int64_t)v;
    return 0;
}

// The division is done in double, so a rational with a zero denominator gives infinity or NaN
// here, where mx_opt_get_int() returns ERANGE.
int mx_opt_get_double(void *obj, const char *name, int search_flags, double *out_val)
{
    double num;
    int den;
    int64_t intnum;
    const int ret = get_number(obj, name, search_flags, nullptr, &num, &den, &intnum);
    if (ret < 0)
        return ret;
    *out_val = num * (double)intnum / den;
    return 0;
}

int mx_opt_get_q(void *obj, const char *name, int search_flags, MXRational *out_val)
{
    double num;
    int den;
    int64_t intnum;
    const MXOption *o = nullptr;
    const int ret = get_number(obj, name, search_flags, &o, &num, &den, &intnum);
    if (ret < 0)
        return ret;
    // A stored rational is returned from its own two fields; num was read from an int, so the cast
    // back is exact. An integer that fits an int becomes n/1, and what remains is approximated
    // from the double value.
    if (o->type == MX_OPT_TYPE_RATIONAL || o->type == MX_OPT_TYPE_VIDEO_RATE)
        *out_val = mx_make_q((int)num, den);
    else if (num == 1 && den == 1 && fits_int(intnum))
        *out_val = mx_make_q((int)intnum, 1);
    else
        *out_val = mx_d2q(num * (double)intnum / den, 1 << 24);
    return 0;
}

int mx_opt_get_image_size(void *obj, const char *name, int search_flags, int *w_out, int *h_out)
{
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    if (o->type != MX_OPT_TYPE_IMAGE_SIZE) {
        mx_log(obj, MX_LOG_ERROR, "The value for option '%s' is not an image size.\n", name);
        return MXERROR(EINVAL);
    }
    // Width comes first, then height. Either output pointer may be NULL when only one of them is
    // wanted.
    const int *wh = reinterpret_cast<const int *>(field_of(target, o));
    if (w_out)
        *w_out = wh[0];
    if (h_out)
        *h_out = wh[1];
    return 0;
}

// Accepts the same options as mx_opt_get_q(), so the option need not be of the video rate type.
int mx_opt_get_video_rate(void *obj, const char *name, int search_flags, MXRational *out_val)
{
    return mx_opt_get_q(obj, name, search_flags, out_val);
}

static int get_fmt_typed(void *obj, const char *name, int search_flags, int *out,
                         MXOptionType type, const FormatKind &k)
{
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    // *out is written only when the type matches, which is why the two wrappers test the result
    // before they convert it to their enum.
    if (o->type != type) {
        mx_log(obj, MX_LOG_ERROR, "The value for option '%s' is not a %s format.\n", name,
               k.kind);
        return MXERROR(EINVAL);
    }
    *out = *reinterpret_cast<const int *>(field_of(target, o));
    return 0;
}

int mx_opt_get_pixel_fmt(void *obj, const char *name, int search_flags,
                         enum MXPixelFormat *out_fmt)
{
    int v;
    const int ret = get_fmt_typed(obj, name, search_flags, &v, MX_OPT_TYPE_PIXEL_FMT, kPixFmtKind);
    if (ret >= 0)
        *out_fmt = (enum MXPixelFormat)v;
    return ret;
}

int mx_opt_get_sample_fmt(void *obj, const char *name, int search_flags,
                          enum MXSampleFormat *out_fmt)
{
    int v;
    const int ret =
        get_fmt_typed(obj, name, search_flags, &v, MX_OPT_TYPE_SAMPLE_FMT, kSampleFmtKind);
    if (ret >= 0)
        *out_fmt = (enum MXSampleFormat)v;
    return ret;
}

int mx_opt_get_channel_layout(void *obj, const char *name, int search_flags, int64_t *ch_layout)
{
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    if (o->type != MX_OPT_TYPE_CHANNEL_LAYOUT) {
        mx_log(obj, MX_LOG_ERROR, "The value for option '%s' is not a channel layout.\n", name);
        return MXERROR(EINVAL);
    }
    memcpy(ch_layout, field_of(target, o), sizeof(*ch_layout));
    return 0;
}

int mx_opt_get_dict_val(void *obj, const char *name, int search_flags, MXDictionary **out_val)
{
    void *target;
    int ret;
    const MXOption *o =
        find_typed(obj, name, search_flags, MX_OPT_TYPE_DICT, false, &target, &ret);
    if (!o)
        return ret;
    // The caller gets a copy of its own to free with mx_dict_free(). The old content of *out_val
    // is overwritten without being freed, and on failure it stays untouched.
    MXDictionary *src = *reinterpret_cast<MXDictionary **>(field_of(target, o));
    MXDictionary *copy = nullptr;
    ret = mx_dict_copy(&copy, src, 0);
    if (ret < 0) {
        mx_dict_free(&copy);
        return ret;
    }
    *out_val = copy;
    return 0;
}

void mx_opt_set_defaults(void *s) { mx_opt_set_defaults2(s, 0, 0); }

// Handles the options whose flags, masked with mask, equal flags; with both at 0 that is every
// option that is not read-only. Defaults pass the setters' checks, so one that is refused leaves
// the field as it was. String and binary fields are freed before they are replaced and must hold
// NULL or a valid block on entry, as in a zeroed object.
void mx_opt_set_defaults2(void *s, int mask, int flags)
{
    for (const MXOption *o = nullptr; (o = mx_opt_next(s, o));) {
        if ((o->flags & mask) != flags || (o->flags & MX_OPT_FLAG_READONLY))
            continue;
        void *dst = field_of(s, o);
        switch (o->type) {
        case MX_OPT_TYPE_CONST:
        case MX_OPT_TYPE_DICT:
            break;
        case MX_OPT_TYPE_FLAGS:
        case MX_OPT_TYPE_INT:
        case MX_OPT_TYPE_INT64:
        case MX_OPT_TYPE_UINT64:
        case MX_OPT_TYPE_DURATION:
        case MX_OPT_TYPE_CHANNEL_LAYOUT:
        case MX_OPT_TYPE_BOOL:
            write_number(s, o, dst, 1, 1, o->default_val.i64);
            break;
        case MX_OPT_TYPE_PIXEL_FMT:
            // store_format() takes a range of 0 to 0 as no limit, so a default of -1 passes there;
            // write_number() would refuse it.
            store_format(s, o, dst, o->default_val.i64, kPixFmtKind);
            break;
        case MX_OPT_TYPE_SAMPLE_FMT:
            store_format(s, o, dst, o->default_val.i64, kSampleFmtKind);
            break;
        case MX_OPT_TYPE_DOUBLE:
        case MX_OPT_TYPE_FLOAT:
            write_number(s, o, dst, o->default_val.dbl, 1, 1);
            break;
        case MX_OPT_TYPE_RATIONAL: {
            // The default is held as a double and has to become a fraction first. Its numerator
            // travels as intnum, so 1/2 is written with num 1, den 2 and intnum 1.
            const MXRational q = mx_d2q(o->default_val.dbl, INT_MAX);
            write_number(s, o, dst, 1, q.den, q.num);
            break;
        }
        case MX_OPT_TYPE_COLOR:
            set_string_color(s, o->default_val.str, dst);
            break;
        case MX_OPT_TYPE_STRING:
            set_string_copy(o->default_val.str, dst);
            break;
        case MX_OPT_TYPE_IMAGE_SIZE:
            set_string_image_size(s, o->default_val.str, dst);
            break;
        case MX_OPT_TYPE_VIDEO_RATE:
            // A rate without default text keeps the allocator's zero.
            if (o->default_val.str)
                set_string_video_rate(s, o, o->default_val.str, dst);
            break;
        case MX_OPT_TYPE_BINARY:
            set_string_binary(s, o->default_val.str, dst);
            break;
        default:
            mx_log(s, MX_LOG_DEBUG, "MXOption type %d of option %s not implemented yet\n",
                   (int)o->type, o->name);
            break;
        }
    }
}

int mx_opt_set_dict(void *obj, MXDictionary **options)
{
    return mx_opt_set_dict2(obj, options, 0);
}

// Applies the entries in turn and gathers those with no matching option, which replace the
// caller's dictionary on success. On another error the dictionary stays as it was, but options set
// before the failing entry keep their new values.
int mx_opt_set_dict2(void *obj, MXDictionary **options, int search_flags)
{
    if (!options)
        return 0;
    MXDictionary *rest = nullptr;
    for (const MXDictionaryEntry *t = nullptr; (t = mx_dict_get(*options, "", t, MX_DICT_FLAG_PREFIX));) {
        int ret = mx_opt_set(obj, t->key, t->value, search_flags);
        if (ret == MXERROR_OPTION_NOT_FOUND)
            ret = mx_dict_set(&rest, t->key, t->value, MX_DICT_FLAG_MULTIKEY);
        if (ret < 0) {
            void *target = nullptr;
            // mx_opt_set() does not tell which option it matched, so the option is looked up again
            // to learn whether its value may be shown in this message.
            const MXOption *o = mx_opt_find2(obj, t->key, nullptr, 0, search_flags, &target);
            bool secret = o && o->type == MX_OPT_TYPE_BINARY;
            mx_log(obj, MX_LOG_ERROR, "Error setting option %s to value %s.\n", t->key,
                   secret ? kHiddenValue : t->value);
            mx_dict_free(&rest);
            return ret;
        }
    }
    // The old entries can be freed only after the loop, because the iteration and the calls in it
    // still read them.
    mx_dict_free(options);
    *options = rest;
    return 0;
}

// Returns the number of pairs set: a=1:b=2 with = and : gives 2. A single separator after the last
// pair is allowed, so a=1: gives 1. When a pair fails, the pairs before it stay set.
int mx_set_options_string(void *ctx, const char *opts, const char *key_val_sep,
                          const char *pairs_sep)
{
    if (!opts)
        return 0;
    if (!key_val_sep || !pairs_sep)
        return MXERROR(EINVAL);
    int count = 0;
    while (*opts) {
        const int ret = parse_key_value_pair(ctx, &opts, key_val_sep, pairs_sep);
        if (ret < 0)
            return ret;
        count++;
        if (*opts)
            opts++;
    }
    return count;
}

// Reads one item and leaves *ropts on the pair separator or at the end. If
// MX_OPT_FLAG_IMPLICIT_KEY is given, an item without a key is accepted: get_key() has not moved
// opts, so the item is read from its start as the value and *rkey becomes NULL. The outputs are
// written only on success, and the caller frees both strings.
int mx_opt_get_key_value(const char **ropts, const char *key_val_sep, const char *pairs_sep,
                         unsigned flags, char **rkey, char **rval)
{
    if (!ropts || !*ropts || !key_val_sep || !pairs_sep || !rkey || !rval)
        return MXERROR(EINVAL);
    const char *opts = *ropts;
    char *key = nullptr;
    const int ret = get_key(&opts, key_val_sep, &key);
    // Running out of memory says nothing about whether a key was there, so it must not fall
    // through to the reading without a key.
    if (ret == MXERROR(ENOMEM))
        return ret;
    if (ret < 0 && !(flags & MX_OPT_FLAG_IMPLICIT_KEY))
        return MXERROR(EINVAL);
    char *val = mx_get_token(&opts, pairs_sep);
    if (!val) {
        mx_free(key);
        return MXERROR(ENOMEM);
    }
    *ropts = opts;
    *rkey = key;
    *rval = val;
    return 0;
}

// Items without a key take their names from shorthand, a list ended by NULL, in order. With the
// names w and h, the text 1:2:x=3 sets w to 1, h to 2 and x to 3 and returns 3. Only options of
// ctx itself are searched, not those of its children.
int mx_opt_set_from_string(void *ctx, const char *opts, const char *const *shorthand,
                           const char *key_val_sep, const char *pairs_sep)
{
    static const char *const kNoShorthand[] = {nullptr};
    if (!opts)
        return 0;
    if (!shorthand)
        shorthand = kNoShorthand;
    int count = 0;
    while (*opts) {
        char *parsed_key = nullptr, *value = nullptr;
        // Once the names are used up *shorthand is NULL and the flag is dropped, so a further item
        // without a key is an error. This also ensures that a NULL parsed_key below has a name
        // left to take.
        int ret = mx_opt_get_key_value(&opts, key_val_sep, pairs_sep,
                                       *shorthand ? MX_OPT_FLAG_IMPLICIT_KEY : 0, &parsed_key,
                                       &value);
        if (ret < 0) {
            if (ret == MXERROR(EINVAL)) {
                mx_log(ctx, MX_LOG_ERROR, "No option name near '%s'\n", opts);
            } else {
                char err[MX_ERROR_MAX_STRING_SIZE];
                mx_strerror(ret, err, sizeof(err));
                mx_log(ctx, MX_LOG_ERROR, "Unable to parse '%s': %s\n", opts, err);
            }
            return ret;
        }
        if (*opts)
            opts++;
        const char *key;
        if (parsed_key) {
            key = parsed_key;
            // An explicit key ends the implicit ones.
            while (*shorthand)
                shorthand++;
        } else {
            key = *shorthand++;
        }
        mx_log(ctx, MX_LOG_DEBUG, "Setting '%s' to value '%s'\n", key, value);
        ret = mx_opt_set(ctx, key, value, 0);
        if (ret < 0) {
            if (ret == MXERROR_OPTION_NOT_FOUND)
                mx_log(ctx, MX_LOG_ERROR, "Option '%s' not found\n", key);
            // key may be parsed_key itself, so the strings are freed only after the message above
            // has used it.
            mx_free(value);
            mx_free(parsed_key);
            return ret;
        }
        mx_free(value);
        mx_free(parsed_key);
        count++;
    }
    return count;
}

// Releases what the object's own options hold, but neither the object nor the options of its
// children. String and binary pointers are cleared as they are freed, so a second call finds NULL
// there.
void mx_opt_free(void *obj)
{
    for (const MXOption *o = nullptr; (o = mx_opt_next(obj, o));) {
        void *dst = field_of(obj, o);
        switch (o->type) {
        case MX_OPT_TYPE_STRING:
            mx_freep(dst);
            break;
        case MX_OPT_TYPE_BINARY: {
            BinaryField *f = static_cast<BinaryField *>(dst);
            mx_freep(&f->data);
            f->size = 0;
            break;
        }
        case MX_OPT_TYPE_DICT:
            mx_dict_free(static_cast<MXDictionary **>(dst));
            break;
        default:
            break;
        }
    }
}

int mx_opt_copy(void *dst, const void *src)
{
    if (!src || !dst)
        return MXERROR(EINVAL);
    // Both objects must have the same class, because the offsets in the table of src are applied
    // to dst as well. dst may be a plain struct copy of src or hold values of its own, but not
    // uninitialised pointers: one that differs from its counterpart in src is freed.
    const MXClass *c = class_of(src);
    if (!c || c != class_of(dst))
        return MXERROR(EINVAL);
    if (dst == src)
        return 0;

    // A failed allocation is remembered and the loop goes on. Stopping at once would leave later
    // fields of a struct copy pointing at blocks that src owns, and freeing both objects would
    // then free them twice.
    int ret = 0;
    for (const MXOption *o = nullptr; (o = mx_opt_next(src, o));) {
        if (o->type == MX_OPT_TYPE_CONST)
            continue;
        uint8_t *d = field_of(dst, o);
        const uint8_t *s = static_cast<const uint8_t *>(src) + o->offset;
        switch (o->type) {
        case MX_OPT_TYPE_STRING: {
            char **fd = reinterpret_cast<char **>(d);
            char *const *fs = reinterpret_cast<char *const *>(s);
            // A shallow copy shares the pointer: replace it without freeing.
            if (*fd != *fs)
                mx_free(*fd);
            *fd = *fs ? mx_strdup(*fs) : nullptr;
            if (*fs && !*fd)
                ret = MXERROR(ENOMEM);
            break;
        }
        case MX_OPT_TYPE_BINARY: {
            BinaryField *fd = reinterpret_cast<BinaryField *>(d);
            const BinaryField *fs = reinterpret_cast<const BinaryField *>(s);
            const int len = fs->data ? fs->size : 0;
            if (fd->data != fs->data)
                mx_free(fd->data);
            fd->data = len > 0 ? static_cast<uint8_t *>(mx_memdup(fs->data, (size_t)len)) : nullptr;
            // The size follows from the block actually obtained, so a NULL block does not keep a
            // positive size.
            fd->size = fd->data ? len : 0;
            if (len > 0 && !fd->data)
                ret = MXERROR(ENOMEM);
            break;
        }
        case MX_OPT_TYPE_DICT: {
            MXDictionary **fd = reinterpret_cast<MXDictionary **>(d);
            MXDictionary *const *fs = reinterpret_cast<MXDictionary *const *>(s);
            // The field is set to NULL below even when nothing was freed, so that mx_dict_copy()
            // starts without a dictionary and not with the one src owns.
            if (*fd != *fs)
                mx_dict_free(fd);
            *fd = nullptr;
            if (mx_dict_copy(fd, *fs, 0) < 0)
                ret = MXERROR(ENOMEM);
            break;
        }
        default:
            memmove(d, s, field_size(o->type));
            break;
        }
    }
    return ret;
}

void *mx_opt_ptr(const MXClass *cls, void *obj, const char *name)
{
    if (!cls || !obj)
        return nullptr;
    // Only cls is searched, and the class pointer inside obj is not read. Offset 0 is where an
    // object keeps that pointer, so it cannot be an option's field and gives NULL, as an unknown
    // name does.
    const MXClass *fake = cls;
    const MXOption *o = mx_opt_find2(&fake, name, nullptr, 0, MX_OPT_SEARCH_FAKE_OBJ, nullptr);
    if (!o || o->offset <= 0)
        return nullptr;
    return static_cast<uint8_t *>(obj) + o->offset;
}

// Starts with prev at NULL and asks the class for the next child object. A class without the
// child_next hook has no children, which ends the loop in mx_opt_find2().
void *mx_opt_child_next(void *obj, void *prev)
{
    const MXClass *c = obj ? class_of(obj) : nullptr;
    if (c && c->child_next)
        return c->child_next(obj, prev);
    return nullptr;
}

// Does the same for classes alone, so that options can be looked up before any child object
// exists.
const MXClass *mx_opt_child_class_next(const MXClass *parent, const MXClass *prev)
{
    if (parent && parent->child_class_next)
        return parent->child_class_next(prev);
    return nullptr;
}

int mx_opt_flag_is_set(void *obj, const char *field_name, const char *flag_name)
{
    const MXOption *field = mx_opt_find(obj, field_name, nullptr, 0, 0);
    if (!field || !field->unit)
        return 0;
    // The flag is looked up in the field's own unit, so a constant of the same name in another
    // unit is not taken by mistake.
    const MXOption *flag = mx_opt_find(obj, flag_name, field->unit, 0, 0);
    int64_t res;
    if (!flag || flag->type != MX_OPT_TYPE_CONST || mx_opt_get_int(obj, field_name, 0, &res) < 0)
        return 0;
    // One shared bit is enough: a constant of 3 counts as set when the field holds 2.
    return (res & flag->default_val.i64) != 0;
}

// Returns 1 when the field equals the default, 0 when it does not, and a negative code when the
// default text cannot be parsed or the type is unknown. Callers therefore have to test for > 0 and
// not just for nonzero.
int mx_opt_is_set_to_default(void *obj, const MXOption *o)
{
    if (!obj || !o)
        return MXERROR(EINVAL);
    const void *dst = field_of(obj, o);
    switch (o->type) {
    case MX_OPT_TYPE_CONST:
        return 1;
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT:
    case MX_OPT_TYPE_BOOL: {
        const int v = *static_cast<const int *>(dst);
        // Flags are compared as 32-bit patterns, so a default of -1 equals a field of 0xFFFFFFFF;
        // the other types here compare as signed numbers.
        return o->type == MX_OPT_TYPE_FLAGS ? (uint32_t)v == (uint32_t)o->default_val.i64
                                            : v == o->default_val.i64;
    }
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_UINT64:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_CHANNEL_LAYOUT: {
        int64_t v;
        memcpy(&v, dst, sizeof(v));
        return v == o->default_val.i64;
    }
    case MX_OPT_TYPE_DOUBLE:
        return *static_cast<const double *>(dst) == o->default_val.dbl;
    case MX_OPT_TYPE_FLOAT:
        // The default is narrowed to float first. 0.1 as a float differs from 0.1 as a double, so
        // a field set from that default would otherwise not compare equal.
        return *static_cast<const float *>(dst) == (float)o->default_val.dbl;
    case MX_OPT_TYPE_RATIONAL:
        return !mx_cmp_q(*static_cast<const MXRational *>(dst), mx_d2q(o->default_val.dbl, INT_MAX));
    case MX_OPT_TYPE_VIDEO_RATE: {
        MXRational q = {0, 0};
        if (o->default_val.str) {
            const int ret = mx_parse_video_rate(&q, o->default_val.str);
            if (ret < 0)
                return ret;
        }
        const MXRational v = *static_cast<const MXRational *>(dst);
        // A rate without default text is compared with 0/0. Testing the two parts first settles
        // that case without asking mx_cmp_q() to order a fraction that has no value.
        return (v.num == q.num && v.den == q.den) || !mx_cmp_q(v, q);
    }
    case MX_OPT_TYPE_STRING: {
        const char *s = *static_cast<char *const *>(dst);
        // Covers the case where both are NULL, so the next test only has to deal with one of them
        // being NULL.
        if (s == o->default_val.str)
            return 1;
        if (!s || !o->default_val.str)
            return 0;
        return !strcmp(s, o->default_val.str);
    }
    case MX_OPT_TYPE_BINARY: {
        const BinaryField *f = static_cast<const BinaryField *>(dst);
        const char *def = o->default_val.str;
        const size_t def_len = def ? strlen(def) : 0;
        const size_t size = f->data && f->size > 0 ? (size_t)f->size : 0;
        // When either side is empty, the two are equal only if both are. Past this point there is
        // at least one byte and some text to compare.
        if (!size || !def_len)
            return !size && !def_len;
        if (def_len != 2 * size)
            return 0;
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < size; i++) {
            // The default text may use either case, so it is lowered before it is compared with
            // the lower-case digits of the byte.
            if (mx_tolower((unsigned char)def[2 * i]) != kHex[f->data[i] >> 4] ||
                mx_tolower((unsigned char)def[2 * i + 1]) != kHex[f->data[i] & 15])
                return 0;
        }
        return 1;
    }
    case MX_OPT_TYPE_DICT:
        // Defaults are not applied to dictionaries, so an empty one counts as unchanged.
        return mx_dict_count(*static_cast<MXDictionary *const *>(dst)) == 0;
    case MX_OPT_TYPE_IMAGE_SIZE: {
        int w = 0, h = 0;
        if (o->default_val.str && strcmp(o->default_val.str, "none")) {
            const int ret = mx_parse_video_size(&w, &h, o->default_val.str);
            if (ret < 0)
                return ret;
        }
        const int *wh = static_cast<const int *>(dst);
        return wh[0] == w && wh[1] == h;
    }
    case MX_OPT_TYPE_COLOR: {
        uint8_t c[4] = {0, 0, 0, 0};
        if (o->default_val.str) {
            const int ret = mx_parse_color(c, o->default_val.str, -1, nullptr);
            if (ret < 0)
                return ret;
        }
        return !memcmp(c, dst, 4);
    }
    }
    return MXERROR(EINVAL);
}

int mx_opt_is_set_to_default_by_name(void *obj, const char *name, int search_flags)
{
    void *target;
    const MXOption *o = find_target(obj, name, search_flags, &target);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;
    // Passes the owner found by the search and not obj, since the option's offset is valid only in
    // its owner.
    return mx_opt_is_set_to_default(target, o);
}

// Writes the object's own options in table order, without those of its children, and hands the
// text to the caller in *buffer. A backslash cannot be a separator because it is the escape
// character, and equal separators would leave a reader unable to tell a name from a value.
int mx_opt_serialize(void *obj, int opt_flags, int flags, char **buffer, const char key_val_sep,
                     const char pairs_sep)
{
    if (pairs_sep == '\0' || key_val_sep == '\0' || pairs_sep == key_val_sep ||
        pairs_sep == '\\' || key_val_sep == '\\') {
        mx_log(obj, MX_LOG_ERROR, "Invalid separator(s) found.");
        return MXERROR(EINVAL);
    }
    if (!obj || !buffer)
        return MXERROR(EINVAL);
    *buffer = nullptr;

    // Serves twice: as the set of characters to escape and as the source of the separators, with
    // the pair separator at special and the key separator at special + 1.
    const char special[] = {pairs_sep, key_val_sep, '\0'};
    MXBPrint bp;
    mx_bprint_init(&bp, 64, MX_BPRINT_SIZE_UNLIMITED);
    int written = 0;
    for (const MXOption *o = nullptr; (o = mx_opt_next(obj, o));) {
        // Dictionaries have no text form.
        if (o->type == MX_OPT_TYPE_CONST || o->type == MX_OPT_TYPE_DICT)
            continue;
        // The exact mode compares the whole flag word. Otherwise opt_flags names bits that must be
        // present, so 0 selects every option.
        if ((flags & MX_OPT_SERIALIZE_OPT_FLAGS_EXACT) ? o->flags != opt_flags
                                                        : (o->flags & opt_flags) != opt_flags)
            continue;
        // Only a positive answer skips the option, so one whose default text cannot be parsed is
        // written out.
        if ((flags & MX_OPT_SERIALIZE_SKIP_DEFAULTS) && mx_opt_is_set_to_default(obj, o) > 0)
            continue;
        uint8_t *val = nullptr;
        const int ret = mx_opt_get(obj, o->name, 0, &val);
        if (ret < 0) {
            mx_bprint_finalize(&bp, nullptr);
            return ret;
        }
        // The separator goes in front of each pair but the first, which leaves none at the end.
        if (written++)
            mx_bprint_append_data(&bp, special, 1);
        mx_bprint_escape(&bp, o->name, special, MX_ESCAPE_MODE_BACKSLASH, 0);
        mx_bprint_append_data(&bp, special + 1, 1);
        mx_bprint_escape(&bp, reinterpret_cast<char *>(val), special, MX_ESCAPE_MODE_BACKSLASH, 0);
        mx_free(val);
    }
    // The results of the appends above are not looked at, so this is where a buffer that could not
    // hold the whole text is noticed.
    if (!mx_bprint_is_complete(&bp)) {
        mx_bprint_finalize(&bp, nullptr);
        return MXERROR(ENOMEM);
    }
    return mx_bprint_finalize(&bp, buffer);
}

// A class may answer with its own query_ranges hook. The result is released by
// mx_opt_freep_ranges() in either case, so a hook has to allocate the struct, the pointer array
// and each range as separate blocks.
int mx_opt_query_ranges(MXOptionRanges **ranges, void *obj, const char *key, int flags)
{
    if (!ranges || !obj)
        return MXERROR(EINVAL);
    const MXClass *c = class_of(obj);
    if (c && c->query_ranges)
        return c->query_ranges(ranges, obj, key, flags);
    return mx_opt_query_ranges_default(ranges, obj, key, flags);
}

int mx_opt_query_ranges_default(MXOptionRanges **ranges_arg, void *obj, const char *key,
                                int flags)
{
    if (!ranges_arg)
        return MXERROR(EINVAL);
    *ranges_arg = nullptr;
    const MXOption *o = mx_opt_find(obj, key, nullptr, 0, flags);
    if (!o)
        return MXERROR_OPTION_NOT_FOUND;

    double vmin = o->min, vmax = o->max, cmin = o->min, cmax = o->max;
    switch (o->type) {
    case MX_OPT_TYPE_FLAGS:
    case MX_OPT_TYPE_INT:
    case MX_OPT_TYPE_INT64:
    case MX_OPT_TYPE_UINT64:
    case MX_OPT_TYPE_DOUBLE:
    case MX_OPT_TYPE_FLOAT:
    case MX_OPT_TYPE_DURATION:
    case MX_OPT_TYPE_BOOL:
    case MX_OPT_TYPE_CHANNEL_LAYOUT:
        break;
    case MX_OPT_TYPE_PIXEL_FMT:
    case MX_OPT_TYPE_SAMPLE_FMT: {
        const int count =
            o->type == MX_OPT_TYPE_PIXEL_FMT ? (int)MX_PIX_FMT_NB : (int)MX_SAMPLE_FMT_NB;
        // The same rule as in store_format(), so that the range reported here is the one the
        // setters apply: 0 to 0 opens the span from -1 to count - 1.
        if (o->min == 0 && o->max == 0) {
            vmin = -1;
            vmax = count - 1;
        } else {
            vmin = fmax(o->min, -1);
            vmax = fmin(o->max, count - 1);
        }
        cmin = vmin;
        cmax = vmax;
        break;
    }
    // The option's limits hold for the quotient, while numerator and denominator are each bounded
    // only by int.
    case MX_OPT_TYPE_RATIONAL:
    case MX_OPT_TYPE_VIDEO_RATE:
        cmin = INT_MIN;
        cmax = INT_MAX;
        break;
    // The table's min and max are passed over, in line with mx_opt_set_image_size(), which refuses
    // only negative sizes.
    case MX_OPT_TYPE_IMAGE_SIZE:
        vmin = 0;
        vmax = INT_MAX;
        cmin = 0;
        cmax = INT_MAX;
        break;
    default:
        return MXERROR(ENOSYS);
    }

    MXOptionRanges *ranges = static_cast<MXOptionRanges *>(mx_mallocz(sizeof(*ranges)));
    MXOptionRange **array = static_cast<MXOptionRange **>(mx_mallocz(sizeof(*array)));
    MXOptionRange *range = static_cast<MXOptionRange *>(mx_mallocz(sizeof(*range)));
    // The three results are tested together so that one branch releases whichever were obtained.
    if (!ranges || !array || !range) {
        mx_free(ranges);
        mx_free(array);
        mx_free(range);
        return MXERROR(ENOMEM);
    }
    range->value_min = vmin;
    range->value_max = vmax;
    range->component_min = cmin;
    range->component_max = cmax;
    // A range whose ends are equal describes a single value.
    range->is_range = vmin != vmax;
    array[0] = range;
    ranges->range = array;
    ranges->nb_ranges = 1;
    ranges->nb_components = 1;
    *ranges_arg = ranges;
    return 1;
}

void mx_opt_freep_ranges(MXOptionRanges **rangesp)
{
    if (!rangesp || !*rangesp)
        return;
    MXOptionRanges *ranges = *rangesp;
    // The array holds nb_ranges * nb_components pointers. Freeing goes from the inside out, since
    // each step needs the pointer held by the block freed after it.
    for (int i = 0; ranges->range && i < ranges->nb_ranges * ranges->nb_components; i++) {
        if (ranges->range[i]) {
            mx_free(const_cast<char *>(ranges->range[i]->str));
            mx_free(ranges->range[i]);
        }
    }
    mx_free(ranges->range);
    // Takes the caller's variable and not the local copy, so that the caller is left with NULL.
    mx_freep(rangesp);
}

// Logs one line for each option that has all of req_flags and none of rej_flags. The line is put
// together from several mx_log() calls, and only the last one ends it.
int mx_opt_show2(void *obj, void *log_ctx, int req_flags, int rej_flags)
{
    if (!obj)
        return -1;
    const MXClass *c = class_of(obj);
    mx_log(log_ctx, MX_LOG_INFO, "%s MXOptions:\n", c ? c->class_name : "");
    for (const MXOption *o = nullptr; (o = mx_opt_next(obj, o));) {
        if ((o->flags & req_flags) != req_flags || (o->flags & rej_flags) ||
            o->type == MX_OPT_TYPE_CONST)
            continue;
        mx_log(log_ctx, MX_LOG_INFO, "  -%-17s %-12s ", o->name, type_name(o->type));
        show_flags(log_ctx, o->flags);
        if (o->help)
            mx_log(log_ctx, MX_LOG_INFO, " %s", o->help);

        MXOptionRanges *r = nullptr;
        // Asks through the query function, so a class with its own hook shows the limits that hook
        // gives. Types without a range return an error and print nothing here.
        if (mx_opt_query_ranges(&r, obj, o->name, 0) >= 0 && r) {
            const MXOptionRange *rg = r->range[0];
            if (o->type == MX_OPT_TYPE_INT || o->type == MX_OPT_TYPE_INT64 ||
                o->type == MX_OPT_TYPE_UINT64 || o->type == MX_OPT_TYPE_DOUBLE ||
                o->type == MX_OPT_TYPE_FLOAT || o->type == MX_OPT_TYPE_RATIONAL ||
                o->type == MX_OPT_TYPE_DURATION)
                mx_log(log_ctx, MX_LOG_INFO, " (from %g to %g)", rg->value_min, rg->value_max);
            mx_opt_freep_ranges(&r);
        }

        uint8_t *def = nullptr;
        // The switch decides which member of default_val may be read for the type. Formats,
        // booleans, flags and the other integer types fall to the default case and are shown as
        // numbers.
        switch (o->type) {
        case MX_OPT_TYPE_STRING:
        case MX_OPT_TYPE_IMAGE_SIZE:
        case MX_OPT_TYPE_VIDEO_RATE:
        case MX_OPT_TYPE_COLOR:
        case MX_OPT_TYPE_BINARY:
            if (o->default_val.str)
                mx_log(log_ctx, MX_LOG_INFO, " (default \"%s\")", o->default_val.str);
            break;
        case MX_OPT_TYPE_DOUBLE:
        case MX_OPT_TYPE_FLOAT:
        case MX_OPT_TYPE_RATIONAL:
            mx_log(log_ctx, MX_LOG_INFO, " (default %g)", o->default_val.dbl);
            break;
        case MX_OPT_TYPE_DICT:
            break;
        default:
            mx_log(log_ctx, MX_LOG_INFO, " (default %" PRId64 ")", o->default_val.i64);
            break;
        }
        mx_free(def);
        mx_log(log_ctx, MX_LOG_INFO, "\n");

        // Constants are listed below each option that names their unit, so a unit shared by two
        // options appears twice.
        if (o->unit) {
            for (const MXOption *k = nullptr; (k = mx_opt_next(obj, k));) {
                if (k->type != MX_OPT_TYPE_CONST || !k->unit || strcmp(k->unit, o->unit))
                    continue;
                mx_log(log_ctx, MX_LOG_INFO, "     %-15s %-12" PRId64 " ", k->name,
                       k->default_val.i64);
                show_flags(log_ctx, k->flags);
                mx_log(log_ctx, MX_LOG_INFO, " %s\n", k->help ? k->help : "");
            }
        }
    }
    return 0;
}

// *flags_out is an input too: text that starts with + or - changes the bits already there, so the
// caller must set it first. With 1 in it, +4 gives 5.
int mx_opt_eval_flags(void *obj, const MXOption *o, const char *val, int *flags_out)
{
    return eval_typed(obj, o, val, flags_out, MX_OPT_TYPE_FLAGS);
}

// Accepts the same text as mx_opt_set() for this option, with fractions, unit constants and
// expressions, and applies the same range check. The result goes to the caller's variable and the
// object's field is not changed.
int mx_opt_eval_int(void *obj, const MXOption *o, const char *val, int *int_out)
{
    return eval_typed(obj, o, val, int_out, MX_OPT_TYPE_INT);
}

int mx_opt_eval_int64(void *obj, const MXOption *o, const char *val, int64_t *int64_out)
{
    return eval_typed(obj, o, val, int64_out, MX_OPT_TYPE_INT64);
}

int mx_opt_eval_float(void *obj, const MXOption *o, const char *val, float *float_out)
{
    return eval_typed(obj, o, val, float_out, MX_OPT_TYPE_FLOAT);
}

int mx_opt_eval_double(void *obj, const MXOption *o, const char *val, double *double_out)
{
    return eval_typed(obj, o, val, double_out, MX_OPT_TYPE_DOUBLE);
}

// The option must be of the rational type; a video rate option returns EINVAL here.
int mx_opt_eval_q(void *obj, const MXOption *o, const char *val, MXRational *q_out)
{
    return eval_typed(obj, o, val, q_out, MX_OPT_TYPE_RATIONAL);
}

}  // extern "C"
