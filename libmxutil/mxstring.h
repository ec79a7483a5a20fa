/*
 * ASCII string helpers (no locale), paths, escaping, name lists and UTF-8.
 */
#ifndef MXUTIL_MXSTRING_H
#define MXUTIL_MXSTRING_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/bprint.h"
#include "libmxutil/export.h"

MX_BEGIN_DECLS

MX_API int mx_strstart(const char *str, const char *pfx, const char **ptr);
MX_API int mx_stristart(const char *str, const char *pfx, const char **ptr);
MX_API char *mx_stristr(const char *haystack, const char *needle);
/* Looks at hay_length bytes whether or not a NUL occurs among them; needle itself must be
   terminated. */
MX_API char *mx_strnstr(const char *haystack, const char *needle, size_t hay_length);
MX_API size_t mx_strlcpy(char *dst, const char *src, size_t size);
MX_API size_t mx_strlcat(char *dst, const char *src, size_t size);
MX_API size_t mx_strlcatf(char *dst, size_t size, const char *fmt, ...) MX_PRINTF_FMT(3, 4);
/* NULL means that formatting or the allocation failed. */
MX_API char *mx_asprintf(const char *fmt, ...) MX_PRINTF_FMT(1, 2);
/* The text is limited to 15 characters and the terminator. */
MX_API char *mx_d2str(double d);
MX_API char *mx_get_token(const char **buf, const char *term);
/* *saveptr becomes NULL with the last token, which makes the next call return NULL. */
MX_API char *mx_strtok(char *s, const char *delim, char **saveptr);
MX_API int mx_strcasecmp(const char *a, const char *b);
MX_API int mx_strncasecmp(const char *a, const char *b, size_t n);
MX_API char *mx_strireplace(const char *str, const char *from, const char *to);
MX_API const char *mx_basename(const char *path);
/* Cuts path at its last slash, so the argument must be writable and the result is valid only as
   long as it is. */
MX_API const char *mx_dirname(char *path);
MX_API char *mx_append_path_component(const char *path, const char *component);
MX_API int mx_escape(char **dst, const char *src, const char *special_chars,
                     enum MXEscapeMode mode, int flags);
MX_API int mx_match_name(const char *name, const char *names);
MX_API int mx_match_list(const char *name, const char *list, char separator);

/* The ACCEPT flags relax checks that are on by default, whereas the EXCLUDE flag adds one that is
   off, which is why ACCEPT_ALL leaves it out. */
#define MX_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES       1
#define MX_UTF8_FLAG_ACCEPT_NON_CHARACTERS          2
#define MX_UTF8_FLAG_ACCEPT_SURROGATES              4
#define MX_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES 8
#define MX_UTF8_FLAG_ACCEPT_ALL \
    (MX_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES | MX_UTF8_FLAG_ACCEPT_NON_CHARACTERS | \
     MX_UTF8_FLAG_ACCEPT_SURROGATES)
MX_API int mx_utf8_decode(int32_t *codep, const uint8_t **bufp, const uint8_t *buf_end,
                          unsigned int flags);

/* Locale-independent character classes. */
static inline int mx_isdigit(int c) { return c >= '0' && c <= '9'; }
/* Wider than the blanks of mx_get_token(), which do not include form feed and vertical tab. */
static inline int mx_isspace(int c)
{
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}
static inline int mx_isupper(int c) { return c >= 'A' && c <= 'Z'; }
static inline int mx_islower(int c) { return c >= 'a' && c <= 'z'; }
static inline int mx_isalpha(int c) { return mx_isupper(c) || mx_islower(c); }
static inline int mx_isalnum(int c) { return mx_isalpha(c) || mx_isdigit(c); }
static inline int mx_isxdigit(int c)
{
    return mx_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
/* ASCII letters differ in bit 0x20 between cases: a is 0x61 and A is 0x41. Other values, negative
   ones included, come back unchanged. */
static inline int mx_toupper(int c) { return mx_islower(c) ? c ^ 0x20 : c; }
static inline int mx_tolower(int c) { return mx_isupper(c) ? c ^ 0x20 : c; }

MX_END_DECLS

#endif /* MXUTIL_MXSTRING_H */
