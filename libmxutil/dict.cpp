// Ordered key/value dictionaries.
#include "libmxutil/dict.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "libmxutil/bprint.h"
#include "libmxutil/dict_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Compares up to the end of key. A stored key that ends earlier stops the loop at its NUL, so it
// does not match: key "video" never finds "vid", while key "vid" finds "video" only with
// MX_DICT_FLAG_PREFIX.
bool key_matches(const char *stored, const char *key, int flags)
{
    size_t j = 0;
    if (flags & MX_DICT_FLAG_MATCH_CASE) {
        while (key[j] && stored[j] == key[j])
            j++;
    } else {
        while (key[j] && mx_toupper((unsigned char)stored[j]) == mx_toupper((unsigned char)key[j]))
            j++;
    }
    if (key[j])
        return false;
    return !stored[j] || (flags & MX_DICT_FLAG_PREFIX);
}

// Keeps the rule that an empty dictionary is a NULL pointer. mx_dict_set calls it on success and
// on failure, because it may have just created a dictionary that received no entry.
void free_if_empty(MXDictionary **pm)
{
    MXDictionary *m = *pm;
    if (m && !m->count) {
        mx_free(m->elems);
        mx_freep(pm);
    }
}

// Reads one pair and leaves *buf at the separator after the value, or at the end of the text. It
// frees both tokens itself, so flags must not contain the KEEP flags; mx_dict_parse_string clears
// them.
int parse_pair(MXDictionary **pm, const char **buf, const char *key_val_sep,
               const char *pairs_sep, int flags)
{
    char *key = mx_get_token(buf, key_val_sep);
    if (!key)
        return MXERROR(ENOMEM);
    char *val = nullptr;
    int ret = MXERROR(EINVAL);
    // The test of **buf for NUL is needed because strchr also finds the terminator, which would
    // let the pointer step past the end of the text.
    if (*key && **buf && strchr(key_val_sep, **buf)) {
        (*buf)++;
        val = mx_get_token(buf, pairs_sep);
        if (!val)
            ret = MXERROR(ENOMEM);
    }
    if (*key && val && *val)
        ret = mx_dict_set(pm, key, val, flags);
    mx_free(key);
    mx_free(val);
    return ret;
}

}  // namespace

extern "C" {

// An empty key with MX_DICT_FLAG_PREFIX matches every entry, so passing each result back as prev
// walks the whole dictionary.
MXDictionaryEntry *mx_dict_get(const MXDictionary *m, const char *key,
                               const MXDictionaryEntry *prev, int flags)
{
    if (!m || !key)
        return nullptr;
    // prev has to point into the current elems array, as the position is worked out from its
    // address.
    int i = prev ? (int)(prev - m->elems) + 1 : 0;
    if (i < 0)
        return nullptr;
    for (; i < m->count; i++)
        if (key_matches(m->elems[i].key, key, flags))
            return &m->elems[i];
    return nullptr;
}

int mx_dict_count(const MXDictionary *m) { return m ? m->count : 0; }

// Replacing is a removal followed by an addition at the end: setting A in [A, B, C] moves C into
// the first slot and gives [C, B, A]. The flags also reach the lookup, so with MX_DICT_FLAG_PREFIX
// a longer stored key can be the one replaced.
int mx_dict_set(MXDictionary **pm, const char *key, const char *value, int flags)
{
    MXDictionary *m = *pm;
    MXDictionaryEntry *tag = nullptr;
    char *copy_key = nullptr, *copy_value = nullptr;

    // Ownership of a kept value passes even when the call is refused, so it is released here.
    if (!key) {
        if (flags & MX_DICT_FLAG_KEEP_VALUE)
            mx_free(const_cast<char *>(value));
        return MXERROR(EINVAL);
    }
    // With MX_DICT_FLAG_MULTIKEY tag stays NULL, so NO_OVERWRITE and APPEND have no effect.
    if (!(flags & MX_DICT_FLAG_MULTIKEY))
        tag = mx_dict_get(m, key, nullptr, flags);

    // The copies are made before the old entry is freed, so without the KEEP flags key and value
    // may point into the entry being replaced.
    copy_key = (flags & MX_DICT_FLAG_KEEP_KEY) ? const_cast<char *>(key) : mx_strdup(key);
    if (flags & MX_DICT_FLAG_KEEP_VALUE)
        copy_value = const_cast<char *>(value);
    else if (copy_key && value)
        copy_value = mx_strdup(value);
    if (!copy_key || (value && !copy_value))
        goto fail;

    // The existing entry wins. The copies are freed, including a key or value handed over with a
    // KEEP flag, since the dictionary owns them by now.
    if (tag && (flags & MX_DICT_FLAG_NO_OVERWRITE)) {
        mx_free(copy_key);
        mx_free(copy_value);
        return 0;
    }

    if (!m) {
        m = static_cast<MXDictionary *>(mx_mallocz(sizeof(*m)));
        if (!m)
            goto fail;
        *pm = m;
    }

    // Allocate everything before touching the entries, so that a failure
    // leaves the dictionary as it was.
    if (copy_value) {
        // The joined text replaces copy_value and then follows the normal replacement path, so an
        // appended entry also moves to the end.
        if (tag && (flags & MX_DICT_FLAG_APPEND)) {
            const size_t old_len = strlen(tag->value), add_len = strlen(copy_value);
            char *joined = static_cast<char *>(mx_malloc(old_len + add_len + 1));
            if (!joined)
                goto fail;
            memcpy(joined, tag->value, old_len);
            memcpy(joined + old_len, copy_value, add_len + 1);
            mx_free(copy_value);
            copy_value = joined;
        } else if (!tag) {
            // The array grows only when no entry is replaced. Growing may move it, which would
            // leave tag dangling; a replacement reuses the slot it frees.
            void *grown = mx_realloc_array(m->elems, (size_t)m->count + 1, sizeof(*m->elems));
            if (!grown)
                goto fail;
            m->elems = static_cast<MXDictionaryEntry *>(grown);
        }
    }

    // The last entry fills the gap. If tag is itself the last entry it is copied onto itself, and
    // the reduced count drops it.
    if (tag) {
        mx_free(tag->value);
        mx_free(tag->key);
        *tag = m->elems[--m->count];
    }
    if (copy_value) {
        m->elems[m->count].key = copy_key;
        m->elems[m->count].value = copy_value;
        m->count++;
    } else {
        mx_free(copy_key);
    }
    free_if_empty(pm);
    return 0;

fail:
    mx_free(copy_key);
    mx_free(copy_value);
    free_if_empty(pm);
    return MXERROR(ENOMEM);
}

int mx_dict_set_int(MXDictionary **pm, const char *key, int64_t value, int flags)
{
    // The longest value, the minimum of int64_t, takes 20 characters and the NUL.
    char buf[24];
    snprintf(buf, sizeof(buf), "%" PRId64, value);
    // buf is on the stack and must never be handed over as an owned value. KEEP_KEY still applies
    // to key.
    flags &= ~MX_DICT_FLAG_KEEP_VALUE;
    return mx_dict_set(pm, key, buf, flags);
}

int mx_dict_parse_string(MXDictionary **pm, const char *str, const char *key_val_sep,
                         const char *pairs_sep, int flags)
{
    if (!str)
        return 0;
    if (!key_val_sep || !pairs_sep)
        return MXERROR(EINVAL);
    flags &= ~(MX_DICT_FLAG_KEEP_KEY | MX_DICT_FLAG_KEEP_VALUE);
    while (*str) {
        const int ret = parse_pair(pm, &str, key_val_sep, pairs_sep, flags);
        if (ret < 0)
            return ret;
        // Skips the pair separator. A single one at the end of the text is accepted, since the
        // loop then finds nothing left.
        if (*str)
            str++;
    }
    return 0;
}

// Entries of src with equal keys replace one another unless flags has MX_DICT_FLAG_MULTIKEY. On
// failure the entries already set stay in *dst.
int mx_dict_copy(MXDictionary **dst, const MXDictionary *src, int flags)
{
    flags &= ~(MX_DICT_FLAG_KEEP_KEY | MX_DICT_FLAG_KEEP_VALUE);
    for (int i = 0; src && i < src->count; i++) {
        const int ret = mx_dict_set(dst, src->elems[i].key, src->elems[i].value, flags);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int mx_dict_get_string(const MXDictionary *m, char **buffer, const char key_val_sep,
                       const char pairs_sep)
{
    if (!buffer || pairs_sep == '\0' || key_val_sep == '\0' || pairs_sep == key_val_sep ||
        pairs_sep == '\\' || key_val_sep == '\\') {
        if (buffer)
            *buffer = nullptr;
        return MXERROR(EINVAL);
    }
    // One array serves two purposes: as a string it is the set of characters to escape, and its
    // elements are the separators written out, pairs_sep at index 0 and key_val_sep at index 1.
    const char special[] = {pairs_sep, key_val_sep, '\0'};
    MXBPrint bp;
    mx_bprint_init(&bp, 64, MX_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; m && i < m->count; i++) {
        if (i)
            mx_bprint_append_data(&bp, special, 1);
        mx_bprint_escape(&bp, m->elems[i].key, special, MX_ESCAPE_MODE_BACKSLASH, 0);
        mx_bprint_append_data(&bp, special + 1, 1);
        mx_bprint_escape(&bp, m->elems[i].value, special, MX_ESCAPE_MODE_BACKSLASH, 0);
    }
    // The size is unlimited, so an incomplete text means that memory ran out.
    if (!mx_bprint_is_complete(&bp)) {
        mx_bprint_finalize(&bp, nullptr);
        *buffer = nullptr;
        return MXERROR(ENOMEM);
    }
    return mx_bprint_finalize(&bp, buffer);
}

void mx_dict_free(MXDictionary **pm)
{
    MXDictionary *m = pm ? *pm : nullptr;
    if (!m)
        return;
    for (int i = 0; i < m->count; i++) {
        mx_free(m->elems[i].key);
        mx_free(m->elems[i].value);
    }
    mx_free(m->elems);
    mx_freep(pm);
}

int mx_dict_set_intptr(MXDictionary **pm, const char *key, uintptr_t value, int flags)
{
    // Room for "0x" and two digits per byte, with eight bytes spare for the NUL and other
    // spellings of "%p".
    char buf[2 + 2 * sizeof(void *) + 8];
    snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void *>(value));
    flags &= ~MX_DICT_FLAG_KEEP_VALUE;
    return mx_dict_set(pm, key, buf, flags);
}

uintptr_t mx_dict_get_intptr(const MXDictionary *m, const char *key)
{
    const MXDictionaryEntry *e = mx_dict_get(m, key, nullptr, 0);
    return e ? mx_dict_strtoptr(e->value) : 0;
}

// The reverse of the "%p" text. The form glibc prints for a null pointer, "(nil)", lacks the
// prefix and so also gives 0.
uintptr_t mx_dict_strtoptr(const char *value)
{
    if (!value || value[0] != '0' || (value[1] != 'x' && value[1] != 'X'))
        return 0;
    const char *p = value + 2;
    if (!*p)
        return 0;
    uintptr_t v = 0;
    int significant = 0;
    for (; *p; p++) {
        const int c = (unsigned char)*p;
        int digit;
        if (mx_isdigit(c))
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return 0;  // trailing garbage: not a pointer text
        // Leading zeros do not count towards the width: "0x001f" has two significant digits and
        // gives 31. With 8-byte pointers a seventeenth significant digit is refused before the
        // shift could lose bits.
        if (v || digit)
            significant++;
        if (significant > (int)(2 * sizeof(uintptr_t)))
            return 0;  // wider than a pointer
        v = (v << 4) | (uintptr_t)digit;
    }
    return v;
}

char *mx_dict_ptrtostr(uintptr_t value)
{
    char buf[2 + 2 * sizeof(void *) + 8];
    snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void *>(value));
    return mx_strdup(buf);
}

}  // extern "C"

int mxpriv_dict_set_timestamp(MXDictionary **dict, const char *key, int64_t timestamp)
{
    int64_t seconds = timestamp / 1000000;
    int64_t micros = timestamp % 1000000;
    // Division rounds towards zero, so times before 1970 need a borrow: -1 becomes second -1 and
    // 999999 microseconds, that is 1969-12-31T23:59:59.999999Z.
    if (micros < 0) {
        micros += 1000000;
        seconds--;
    }
    const time_t t = (time_t)seconds;
    struct tm tm;
    // The comparison catches a time_t too narrow for the value.
    if ((int64_t)t != seconds || !gmtime_r(&t, &tm))
        return MXERROR_EXTERNAL;
    char buf[64];
    const size_t len = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!len)
        return MXERROR_EXTERNAL;
    // The fraction is written over the NUL that strftime placed at len.
    snprintf(buf + len, sizeof(buf) - len, ".%06dZ", (int)micros);
    return mx_dict_set(dict, key, buf, 0);
}
