/*
 * MXBPrint: a growable text buffer. Short texts live in the record's own
 * 1008-byte buffer and never allocate.
 */
#ifndef MXUTIL_BPRINT_H
#define MXUTIL_BPRINT_H

#include <stdarg.h>
#include <stddef.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct tm;

/* The record is 1024 bytes; the internal buffer is what the fields leave
 * (1008 bytes on 32-bit targets). */
#define MX_BPRINT_INTERNAL_SIZE (1024 - sizeof(char *) - 3 * sizeof(unsigned))

typedef struct MXBPrint {
    char *str;         /* always NUL-terminated when size > 0 */
    unsigned len;      /* length the text would have without truncation */
    unsigned size;     /* bytes available at str */
    unsigned size_max; /* 0: count only, 1: internal buffer only, UINT_MAX: unlimited */
    char reserved_internal_buffer[MX_BPRINT_INTERNAL_SIZE];
} MXBPrint;

#define MX_BPRINT_SIZE_UNLIMITED  ((unsigned)-1)
#define MX_BPRINT_SIZE_AUTOMATIC  1
#define MX_BPRINT_SIZE_COUNT_ONLY 0

/* Escape modes and flags of mx_escape() and mx_bprint_escape(). */
enum MXEscapeMode {
    MX_ESCAPE_MODE_AUTO,
    MX_ESCAPE_MODE_BACKSLASH,
    MX_ESCAPE_MODE_QUOTE
};
#define MX_ESCAPE_FLAG_WHITESPACE (1 << 0)
#define MX_ESCAPE_FLAG_STRICT     (1 << 1)

MX_API void mx_bprint_init(MXBPrint *buf, unsigned size_init, unsigned size_max);
/* Uses the caller's fixed buffer, never grown. */
MX_API void mx_bprint_init_for_buffer(MXBPrint *buf, char *buffer, unsigned size);
MX_API void mx_bprintf(MXBPrint *buf, const char *fmt, ...) MX_PRINTF_FMT(2, 3);
MX_API void mx_vbprintf(MXBPrint *buf, const char *fmt, va_list vl);
MX_API void mx_bprint_chars(MXBPrint *buf, char c, unsigned n);
MX_API void mx_bprint_append_data(MXBPrint *buf, const char *data, unsigned size);
MX_API void mx_bprint_strftime(MXBPrint *buf, const char *fmt, const struct tm *tm);
/* Room to write at least size bytes directly; *mem and *actual_size receive it. */
MX_API void mx_bprint_get_buffer(MXBPrint *buf, unsigned size, unsigned char **mem,
                                 unsigned *actual_size);
MX_API void mx_bprint_clear(MXBPrint *buf);
/* 1 when the text is complete (not truncated). */
static inline int mx_bprint_is_complete(const MXBPrint *buf) { return buf->len < buf->size; }
/* Hands the text to *ret_str (or frees it when ret_str is NULL). */
MX_API int mx_bprint_finalize(MXBPrint *buf, char **ret_str);
MX_API void mx_bprint_escape(MXBPrint *dstbuf, const char *src, const char *special_chars,
                             enum MXEscapeMode mode, int flags);

MX_END_DECLS

#endif /* MXUTIL_BPRINT_H */
