/*
 * Logging. mx_log() hands every message to the current callback; the default
 * callback filters by level before it formats or locks, so messages below the
 * level cost a call and a comparison. Output is serialised under one mutex:
 * lines from several threads never interleave.
 */
#ifndef MXUTIL_LOG_H
#define MXUTIL_LOG_H

#include <stdarg.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

#define MX_LOG_QUIET   -8
#define MX_LOG_PANIC    0
#define MX_LOG_FATAL    8
#define MX_LOG_ERROR   16
#define MX_LOG_WARNING 24
#define MX_LOG_INFO    32
#define MX_LOG_VERBOSE 40
#define MX_LOG_DEBUG   48
#define MX_LOG_TRACE   56

#define MX_LOG_MAX_OFFSET (MX_LOG_TRACE - MX_LOG_QUIET)

/* A 256-colour foreground index carried in bits 8..15 of a level. */
#define MX_LOG_C(x) ((x) << 8)

#define MX_LOG_FLAG_SKIP_REPEATS 1
#define MX_LOG_FLAG_PRINT_LEVEL  2

typedef enum MXClassCategory {
    MX_CLASS_CATEGORY_NA = 0,
    MX_CLASS_CATEGORY_INPUT,
    MX_CLASS_CATEGORY_OUTPUT,
    MX_CLASS_CATEGORY_MUXER,
    MX_CLASS_CATEGORY_DEMUXER,
    MX_CLASS_CATEGORY_ENCODER,
    MX_CLASS_CATEGORY_DECODER,
    MX_CLASS_CATEGORY_FILTER,
    MX_CLASS_CATEGORY_BITSTREAM_FILTER,
    MX_CLASS_CATEGORY_PXCSCALER,
    MX_CLASS_CATEGORY_SNCRESAMPLER,
    MX_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT = 40,
    MX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT,
    MX_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT,
    MX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT,
    MX_CLASS_CATEGORY_DEVICE_OUTPUT,
    MX_CLASS_CATEGORY_DEVICE_INPUT,
    MX_CLASS_CATEGORY_NB
} MXClassCategory;

struct MXOption;
struct MXOptionRanges;

/*
 * Static descriptor of a kind of object. Every context object of the
 * libraries starts with a pointer to its class: it names the object in log
 * lines and describes its options (libmxutil/opt.h).
 */
typedef struct MXClass {
    const char *class_name;
    /* Name of one object for log prefixes; usually mx_default_item_name. */
    const char *(*item_name)(void *ctx);
    /* Terminated by an entry with a NULL name; may be NULL. */
    const struct MXOption *option;
    /* MXUTIL_VERSION_INT the class was built against. */
    int version;
    /* Offset of an int added to the level of every message (0: none). */
    int log_level_offset_offset;
    /* Offset of a pointer to a parent whose prefix is printed first (0: none). */
    int parent_log_context_offset;
    /* Enumerates nested objects that carry options; NULL if none. */
    void *(*child_next)(void *obj, void *prev);
    /* Enumerates the classes such children may have; NULL if none. */
    const struct MXClass *(*child_class_next)(const struct MXClass *prev);
    MXClassCategory category;
    MXClassCategory (*get_category)(void *ctx);
    int (*query_ranges)(struct MXOptionRanges **ranges, void *obj, const char *key, int flags);
} MXClass;

typedef void (*MXLogCallback)(void *ctx, int level, const char *fmt, va_list vl);

/* ctx is NULL or an object whose first field points to its MXClass. */
MX_API void mx_log(void *ctx, int level, const char *fmt, ...) MX_PRINTF_FMT(3, 4);
MX_API void mx_vlog(void *ctx, int level, const char *fmt, va_list vl);
MX_API void mx_log_once(void *ctx, int initial_level, int subsequent_level, int *state,
                        const char *fmt, ...) MX_PRINTF_FMT(5, 6);

MX_API void mx_log_set_callback(MXLogCallback cb);
MX_API void mx_log_default_callback(void *ctx, int level, const char *fmt, va_list vl);
MX_API int mx_log_get_level(void);
MX_API void mx_log_set_level(int level);
MX_API int mx_log_get_flags(void);
MX_API void mx_log_set_flags(int flags);

/* Formats one message as the default callback would; returns the full length. */
MX_API int mx_log_format_line2(void *ptr, int level, const char *fmt, va_list vl,
                               char *line, int line_size, int *print_prefix);
MX_API void mx_log_format_line(void *ptr, int level, const char *fmt, va_list vl,
                               char *line, int line_size, int *print_prefix);

MX_API const char *mx_default_item_name(void *ctx);
MX_API MXClassCategory mx_default_get_category(void *ctx);

MX_END_DECLS

#endif /* MXUTIL_LOG_H */
