/*
 * Options: one generic way to set, read, reset, copy and enumerate the
 * settings of any object whose first field is a pointer to its MXClass
 * (libmxutil/log.h). The class's option table names each field by its byte
 * offset, with a type, a default and a range.
 *
 *     static const MXOption opts[] = {
 *         { "timeout", "time limit in microseconds", offsetof(Ctx, timeout),
 *           MX_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, MX_OPT_FLAG_DECODING, NULL },
 *         { NULL }
 *     };
 *     mx_opt_set_defaults(ctx);           // in the allocator
 *     mx_opt_set(ctx, "timeout", "5000000", 0);
 *     mx_opt_free(ctx);                   // in the destructor
 *
 * No locking: an object's options are set by the thread that owns it;
 * reading the static tables is safe from any thread.
 */
#ifndef MXUTIL_OPT_H
#define MXUTIL_OPT_H

#include <stdint.h>

#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/log.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"
#include "libmxutil/samplefmt.h"

MX_BEGIN_DECLS

enum MXOptionType {
    MX_OPT_TYPE_FLAGS = 0,       /* int bit set */
    MX_OPT_TYPE_INT = 1,         /* int */
    MX_OPT_TYPE_INT64 = 2,       /* int64_t */
    MX_OPT_TYPE_DOUBLE = 3,      /* double */
    MX_OPT_TYPE_FLOAT = 4,       /* float */
    MX_OPT_TYPE_STRING = 5,      /* char *, owned */
    MX_OPT_TYPE_RATIONAL = 6,    /* MXRational; default in dbl */
    MX_OPT_TYPE_BINARY = 7,      /* uint8_t *, owned, followed by an int length; default hex text */
    MX_OPT_TYPE_DICT = 8,        /* MXDictionary *, owned */
    MX_OPT_TYPE_UINT64 = 9,      /* uint64_t */
    MX_OPT_TYPE_CONST = 10,      /* no field: a named constant of a unit */
    MX_OPT_TYPE_IMAGE_SIZE = 11, /* two ints, width then height; default text */
    MX_OPT_TYPE_PIXEL_FMT = 12,  /* int pixel format */
    MX_OPT_TYPE_SAMPLE_FMT = 13, /* int sample format */
    MX_OPT_TYPE_VIDEO_RATE = 14, /* MXRational; default text */
    MX_OPT_TYPE_DURATION = 15,   /* int64_t microseconds */
    MX_OPT_TYPE_COLOR = 16,      /* uint8_t[4] R, G, B, A; default text */
    MX_OPT_TYPE_CHANNEL_LAYOUT = 17, /* uint64_t channel mask */
    MX_OPT_TYPE_BOOL = 18        /* int: 0, 1, or -1 for auto */
};

/* Option flags (MXOption.flags). */
#define MX_OPT_FLAG_ENCODING 1
#define MX_OPT_FLAG_DECODING 2
#define MX_OPT_FLAG_AUDIO    8
#define MX_OPT_FLAG_VIDEO    16
#define MX_OPT_FLAG_SUBTITLE 32
#define MX_OPT_FLAG_EXPORT   64  /* the object writes the value for the caller to read */
#define MX_OPT_FLAG_READONLY 128 /* cannot be set through these functions */

/* Search flags. */
#define MX_OPT_SEARCH_CHILDREN 1 /* also search child objects (or child classes) */
#define MX_OPT_SEARCH_FAKE_OBJ 2 /* obj is only a pointer to a class pointer */
#define MX_OPT_ALLOW_NULL      4 /* mx_opt_get of an unset string or binary yields NULL */

/* mx_opt_get_key_value flag: a value without key takes the next shorthand name. */
#define MX_OPT_FLAG_IMPLICIT_KEY 1

/* mx_opt_serialize flags. */
#define MX_OPT_SERIALIZE_SKIP_DEFAULTS   1
#define MX_OPT_SERIALIZE_OPT_FLAGS_EXACT 2

typedef struct MXOption {
    const char *name;
    const char *help;
    /* Byte offset of the field in the object; 0 for constants. */
    int offset;
    enum MXOptionType type;
    /* Which member is meant depends on type. */
    union {
        int64_t i64;
        double dbl;
        const char *str;
        MXRational q;
    } default_val;
    double min;
    double max;
    int flags;
    /* Groups an option with the named constants that may be used for it. */
    const char *unit;
} MXOption;

typedef struct MXOptionRange {
    const char *str;
    double value_min, value_max;
    double component_min, component_max;
    int is_range; /* 0 when value_min == value_max is a single value */
} MXOptionRange;

typedef struct MXOptionRanges {
    MXOptionRange **range; /* nb_ranges * nb_components entries */
    int nb_ranges;
    int nb_components;
} MXOptionRanges;

/* Next option of the object's own table after prev (first if NULL); NULL at the end. */
MX_API const MXOption *mx_opt_next(const void *obj, const MXOption *prev);

/*
 * Finds the option name whose flags contain opt_flags. With unit, only a
 * constant of that unit matches; without, only a non-constant. *target_obj
 * receives the object that owns the field (NULL with MX_OPT_SEARCH_FAKE_OBJ).
 */
MX_API const MXOption *mx_opt_find(void *obj, const char *name, const char *unit, int opt_flags,
                                   int search_flags);
MX_API const MXOption *mx_opt_find2(void *obj, const char *name, const char *unit,
                                    int opt_flags, int search_flags, void **target_obj);

/*
 * Sets an option from text. Returns 0; MXERROR_OPTION_NOT_FOUND; -EINVAL for
 * a read-only option or unparsable text; -ERANGE out of range; -ENOMEM.
 * The failure is logged on the object.
 */
MX_API int mx_opt_set(void *obj, const char *name, const char *val, int search_flags);

/* Typed setters: same range checks; -EINVAL when the option has another type. */
MX_API int mx_opt_set_int(void *obj, const char *name, int64_t val, int search_flags);
MX_API int mx_opt_set_double(void *obj, const char *name, double val, int search_flags);
MX_API int mx_opt_set_q(void *obj, const char *name, MXRational val, int search_flags);
MX_API int mx_opt_set_bin(void *obj, const char *name, const uint8_t *val, int size,
                          int search_flags);
MX_API int mx_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags);
MX_API int mx_opt_set_video_rate(void *obj, const char *name, MXRational val, int search_flags);
MX_API int mx_opt_set_pixel_fmt(void *obj, const char *name, enum MXPixelFormat fmt,
                                int search_flags);
MX_API int mx_opt_set_sample_fmt(void *obj, const char *name, enum MXSampleFormat fmt,
                                 int search_flags);
MX_API int mx_opt_set_channel_layout(void *obj, const char *name, int64_t ch_layout,
                                     int search_flags);
/* Stores a copy of val (NULL clears). */
MX_API int mx_opt_set_dict_val(void *obj, const char *name, const MXDictionary *val,
                               int search_flags);

/*
 * Reads an option as newly allocated text into *out_val (freed with
 * mx_free). Dictionary options cannot be read as text (-EINVAL).
 */
MX_API int mx_opt_get(void *obj, const char *name, int search_flags, uint8_t **out_val);

/* Typed reads. */
MX_API int mx_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val);
MX_API int mx_opt_get_double(void *obj, const char *name, int search_flags, double *out_val);
MX_API int mx_opt_get_q(void *obj, const char *name, int search_flags, MXRational *out_val);
MX_API int mx_opt_get_image_size(void *obj, const char *name, int search_flags, int *w_out,
                                 int *h_out);
MX_API int mx_opt_get_video_rate(void *obj, const char *name, int search_flags,
                                 MXRational *out_val);
MX_API int mx_opt_get_pixel_fmt(void *obj, const char *name, int search_flags,
                                enum MXPixelFormat *out_fmt);
MX_API int mx_opt_get_sample_fmt(void *obj, const char *name, int search_flags,
                                 enum MXSampleFormat *out_fmt);
MX_API int mx_opt_get_channel_layout(void *obj, const char *name, int search_flags,
                                     int64_t *ch_layout);
/* *out_val receives a copy (NULL for an empty field), freed with mx_dict_free. */
MX_API int mx_opt_get_dict_val(void *obj, const char *name, int search_flags,
                               MXDictionary **out_val);

/*
 * Writes the default of every option of the object's own table whose flags
 * masked with mask equal flags and which is not read-only.
 */
MX_API void mx_opt_set_defaults(void *s);
MX_API void mx_opt_set_defaults2(void *s, int mask, int flags);

/*
 * Applies every entry of *options; on success *options is replaced by the
 * entries that found no option (NULL if all were used). On another error it
 * is left unchanged and the error returned.
 */
MX_API int mx_opt_set_dict(void *obj, MXDictionary **options);
MX_API int mx_opt_set_dict2(void *obj, MXDictionary **options, int search_flags);

/*
 * Applies a text of key/value pairs, children searched. Returns the number
 * of options set or a negative code.
 */
MX_API int mx_set_options_string(void *ctx, const char *opts, const char *key_val_sep,
                                 const char *pairs_sep);

/*
 * As mx_set_options_string, but values without a key take the next name of
 * the NULL-terminated shorthand list.
 */
MX_API int mx_opt_set_from_string(void *ctx, const char *opts, const char *const *shorthand,
                                  const char *key_val_sep, const char *pairs_sep);

/*
 * Takes one key/value pair from *ropts, advancing it. *rkey and *rval are
 * newly allocated (freed with mx_free); with MX_OPT_FLAG_IMPLICIT_KEY and
 * no separator, *rkey is NULL and the whole token is the value.
 * MXERROR(EINVAL) when no key is found.
 */
MX_API int mx_opt_get_key_value(const char **ropts, const char *key_val_sep,
                                const char *pairs_sep, unsigned flags, char **rkey,
                                char **rval);

/* Frees every string, binary and dictionary field of the object's own table. */
MX_API void mx_opt_free(void *obj);

/* Deep copy of every option field between two objects of the same class. */
MX_API int mx_opt_copy(void *dst, const void *src);

/* Address of the field named name inside obj, from the class table alone; or NULL. */
MX_API void *mx_opt_ptr(const MXClass *cls, void *obj, const char *name);

/* Call the class's enumerators; NULL when the class has none. */
MX_API void *mx_opt_child_next(void *obj, void *prev);
MX_API const MXClass *mx_opt_child_class_next(const MXClass *parent, const MXClass *prev);

/* 1 if the constant flag_name of the field's unit is set in the field, else 0. */
MX_API int mx_opt_flag_is_set(void *obj, const char *field_name, const char *flag_name);

/* 1 if the field equals its default, 0 if not, negative on error. */
MX_API int mx_opt_is_set_to_default(void *obj, const MXOption *o);
MX_API int mx_opt_is_set_to_default_by_name(void *obj, const char *name, int search_flags);

/*
 * Serialises the non-constant options whose flags include opt_flags (equal
 * them with MX_OPT_SERIALIZE_OPT_FLAGS_EXACT) into *buffer (freed with
 * mx_free). Separators must be distinct, not NUL and not backslash.
 */
MX_API int mx_opt_serialize(void *obj, int opt_flags, int flags, char **buffer,
                            const char key_val_sep, const char pairs_sep);

/*
 * The allowed range of a numeric option. *ranges is freed with
 * mx_opt_freep_ranges. Returns the number of components or a negative code.
 */
MX_API int mx_opt_query_ranges(MXOptionRanges **ranges, void *obj, const char *key, int flags);
MX_API int mx_opt_query_ranges_default(MXOptionRanges **ranges, void *obj, const char *key,
                                       int flags);
MX_API void mx_opt_freep_ranges(MXOptionRanges **ranges);

/* Logs a help listing of the options whose flags include req_flags and none of rej_flags. */
MX_API int mx_opt_show2(void *obj, void *log_ctx, int req_flags, int rej_flags);

/* Evaluate val as option o would, without storing it. */
MX_API int mx_opt_eval_flags(void *obj, const MXOption *o, const char *val, int *flags_out);
MX_API int mx_opt_eval_int(void *obj, const MXOption *o, const char *val, int *int_out);
MX_API int mx_opt_eval_int64(void *obj, const MXOption *o, const char *val, int64_t *int64_out);
MX_API int mx_opt_eval_float(void *obj, const MXOption *o, const char *val, float *float_out);
MX_API int mx_opt_eval_double(void *obj, const MXOption *o, const char *val, double *double_out);
MX_API int mx_opt_eval_q(void *obj, const MXOption *o, const char *val, MXRational *q_out);

MX_END_DECLS

#endif /* MXUTIL_OPT_H */
