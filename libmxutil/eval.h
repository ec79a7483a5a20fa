/*
 * Arithmetic expressions over doubles. An expression is parsed once into a
 * tree and may be evaluated many times; each parsed expression carries ten
 * variables that survive between evaluations (see "st", "ld").
 */
#ifndef MXUTIL_EVAL_H
#define MXUTIL_EVAL_H

#include "libmxutil/export.h"

MX_BEGIN_DECLS

typedef struct MXExpr MXExpr;

/*
 * Parses s into *expr. const_names, func1_names and func2_names are
 * NULL-terminated (or NULL). Returns 0, -EINVAL (logged on the "Eval" class
 * with log_ctx as parent) or -ENOMEM; *expr is NULL on failure.
 */
MX_API int mx_expr_parse(MXExpr **expr, const char *s, const char *const *const_names,
                         const char *const *func1_names,
                         double (*const *funcs1)(void *, double),
                         const char *const *func2_names,
                         double (*const *funcs2)(void *, double, double), int log_offset,
                         void *log_ctx);

/* Evaluates with const_values indexed like const_names; NaN when impossible. */
MX_API double mx_expr_eval(MXExpr *e, const double *const_values, void *opaque);

/* Frees the tree and its variables; NULL is allowed. */
MX_API void mx_expr_free(MXExpr *e);

/*
 * Parse, evaluate once, free. A parse failure stores NaN in *res and returns
 * its code; a NaN result returns -EINVAL; otherwise 0.
 */
MX_API int mx_expr_parse_and_eval(double *res, const char *s, const char *const *const_names,
                                  const double *const_values, const char *const *func1_names,
                                  double (*const *funcs1)(void *, double),
                                  const char *const *func2_names,
                                  double (*const *funcs2)(void *, double, double),
                                  void *opaque, int log_offset, void *log_ctx);

/* Reads one number text (SI and binary prefixes, dB, B); *tail set past it. */
MX_API double mx_strtod(const char *numstr, char **tail);

MX_END_DECLS

#endif /* MXUTIL_EVAL_H */
