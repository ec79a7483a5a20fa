// Compile-time builders for option tables, shared by every library's classes.
#ifndef MXUTIL_OPT_INTERNAL_H
#define MXUTIL_OPT_INTERNAL_H

#include <climits>
#include <cstdint>

#include "libmxutil/opt.h"

// An option whose default is an integer (flags, ints, formats, durations ...).
constexpr MXOption qx_opt_int(const char *name, const char *help, int offset, MXOptionType type,
                              int64_t def, double min, double max, int flags,
                              const char *unit = nullptr)
{
    MXOption o{};
    o.name = name;
    o.help = help;
    o.offset = offset;
    o.type = type;
    o.default_val.i64 = def;
    o.min = min;
    o.max = max;
    o.flags = flags;
    o.unit = unit;
    return o;
}

// An option whose default is a double (doubles, floats, rationals).
constexpr MXOption qx_opt_dbl(const char *name, const char *help, int offset, MXOptionType type,
                              double def, double min, double max, int flags,
                              const char *unit = nullptr)
{
    MXOption o = qx_opt_int(name, help, offset, type, 0, min, max, flags, unit);
    o.default_val.dbl = def;
    return o;
}

// An option whose default is a text (strings, binaries, sizes, rates, colours).
constexpr MXOption qx_opt_str(const char *name, const char *help, int offset, MXOptionType type,
                              const char *def, int flags, double min = 0, double max = 0)
{
    MXOption o = qx_opt_int(name, help, offset, type, 0, min, max, flags);
    o.default_val.str = def;
    return o;
}

// A named constant of unit.
constexpr MXOption qx_opt_const(const char *name, const char *help, int64_t value, int flags,
                                const char *unit)
{
    return qx_opt_int(name, help, 0, MX_OPT_TYPE_CONST, value, INT_MIN, INT_MAX, flags, unit);
}

#endif  // MXUTIL_OPT_INTERNAL_H
