/*
 * MXDictionary: an ordered list of key/value texts, used for options passed
 * down through layers, metadata tags and HTTP headers.
 *
 * Entries keep insertion order, except that removing or replacing an entry
 * moves the last entry into the freed slot. An empty dictionary does not
 * exist: when the last entry goes the dictionary is freed and the caller's
 * pointer becomes NULL. A NULL pointer is a valid empty dictionary for every
 * reading function. No locking: one thread uses a dictionary at a time.
 *
 *     MXDictionary *d = NULL;
 *     mx_dict_set(&d, "timeout", "500", 0);
 *     const MXDictionaryEntry *e = mx_dict_get(d, "TIMEOUT", NULL, 0);
 *     mx_dict_free(&d);
 */
#ifndef MXUTIL_DICT_H
#define MXUTIL_DICT_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

#define MX_DICT_FLAG_MATCH_CASE   1  /* keys compare with exact case */
#define MX_DICT_FLAG_PREFIX       2  /* a stored key matches when the given key is its prefix */
#define MX_DICT_FLAG_KEEP_KEY     4  /* take ownership of a key allocated with mx_malloc */
#define MX_DICT_FLAG_KEEP_VALUE   8  /* take ownership of a value allocated with mx_malloc */
#define MX_DICT_FLAG_NO_OVERWRITE 16 /* keep an existing value */
#define MX_DICT_FLAG_APPEND       32 /* append to an existing value, no separator */
#define MX_DICT_FLAG_MULTIKEY     64 /* add without looking for an existing key */

typedef struct MXDictionaryEntry {
    char *key;
    char *value;
} MXDictionaryEntry;

typedef struct MXDictionary {
    int count;
    MXDictionaryEntry *elems;
} MXDictionary;

/*
 * Next entry after prev (from the start if prev is NULL) whose key matches
 * key under flags (MATCH_CASE, PREFIX); NULL if none or m or key is NULL.
 * The entry stays valid until the dictionary is next changed.
 */
MX_API MXDictionaryEntry *mx_dict_get(const MXDictionary *m, const char *key,
                                      const MXDictionaryEntry *prev, int flags);

/* Number of entries; 0 for NULL. */
MX_API int mx_dict_count(const MXDictionary *m);

/*
 * Adds, replaces or (value NULL) removes key. Creates the dictionary on
 * first use and frees it when the last entry goes. With KEEP_KEY / KEEP_VALUE
 * the dictionary owns key / value from this call on, even on failure.
 * Returns 0, or -ENOMEM (nothing changed).
 */
MX_API int mx_dict_set(MXDictionary **pm, const char *key, const char *value, int flags);

/* Stores value as decimal text. */
MX_API int mx_dict_set_int(MXDictionary **pm, const char *key, int64_t value, int flags);

/*
 * Parses key/value pairs: a key up to one of the characters of key_val_sep,
 * a value up to one of the characters of pairs_sep (tokens may be quoted or
 * backslash-escaped). KEEP flags are ignored. Both key and value must be
 * non-empty, else -EINVAL; pairs set before an error remain.
 */
MX_API int mx_dict_parse_string(MXDictionary **pm, const char *str, const char *key_val_sep,
                                const char *pairs_sep, int flags);

/* mx_dict_set of every entry of src in order; 0 or -ENOMEM. */
MX_API int mx_dict_copy(MXDictionary **dst, const MXDictionary *src, int flags);

/*
 * Serialises m into a new text in *buffer (freed with mx_free): pairs of
 * key, key_val_sep, value joined by pairs_sep, keys and values
 * backslash-escaped for both separators. -EINVAL when buffer is NULL or the
 * separators are NUL, equal or a backslash; -ENOMEM.
 */
MX_API int mx_dict_get_string(const MXDictionary *m, char **buffer, const char key_val_sep,
                              const char pairs_sep);

/* Frees everything and sets *pm to NULL; NULL-safe. */
MX_API void mx_dict_free(MXDictionary **pm);

/*
 * In-process pointers carried as text ("%p"), for handing an object to the
 * next layer through a text-valued option. Meaningful only in the same
 * process.
 */
MX_API int mx_dict_set_intptr(MXDictionary **pm, const char *key, uintptr_t value, int flags);
/* The pointer stored under key (looked up without case), or 0. */
MX_API uintptr_t mx_dict_get_intptr(const MXDictionary *m, const char *key);
/* "0x" or "0X" followed by hexadecimal digits gives the pointer; anything else 0. */
MX_API uintptr_t mx_dict_strtoptr(const char *value);
/* Newly allocated "%p" text of value (freed with mx_free), or NULL. */
MX_API char *mx_dict_ptrtostr(uintptr_t value);

MX_END_DECLS

#endif /* MXUTIL_DICT_H */
