/*
 * Export and linkage macros shared by every public header.
 */
#ifndef MXUTIL_EXPORT_H
#define MXUTIL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define MX_API __attribute__((visibility("default")))
#define MX_PRINTF_FMT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define MX_API
#define MX_PRINTF_FMT(fmt_index, first_arg)
#endif

#ifdef __cplusplus
#define MX_BEGIN_DECLS extern "C" {
#define MX_END_DECLS }
#else
#define MX_BEGIN_DECLS
#define MX_END_DECLS
#endif

#endif /* MXUTIL_EXPORT_H */
