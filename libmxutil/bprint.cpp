/*
 * Builds text in a record that starts with its own internal buffer and moves to the heap as it
 * grows, up to a set maximum. The appending functions share one pattern: measure the room, grow
 * and retry, then store what fits and count the full length. len may therefore pass size, which
 * marks the text as truncated while still telling how much space it needed. Initialise the record
 * before appending; finalising hands over or releases the text.
 */
#include "libmxutil/bprint.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

constexpr unsigned kInternalSize = (unsigned)MX_BPRINT_INTERNAL_SIZE;

static_assert(sizeof(MXBPrint) == 1024, "MXBPrint is padded to 1024 bytes");

// A caller's buffer from mx_bprint_init_for_buffer() also counts as allocated here, so such a
// record must not be given to mx_bprint_finalize().
bool is_allocated(const MXBPrint *buf) { return buf->str != buf->reserved_internal_buffer; }

// The room includes the byte for the NUL, so n characters fit only when n is strictly less.
// Truncated and count-only buffers have none.
unsigned room(const MXBPrint *buf) { return buf->size > buf->len ? buf->size - buf->len : 0; }

// Makes room for at least `extra` more bytes after the text (plus the NUL).
int grow(MXBPrint *buf, unsigned extra)
{
    if (buf->size == buf->size_max)
        return MXERROR(EIO);
    // Text already cut short has lost bytes, and more room would only leave a gap in it.
    if (!mx_bprint_is_complete(buf))
        return MXERROR_INVALIDDATA;
    // Clamped so that the sum cannot wrap past UINT_MAX.
    unsigned min_size = buf->len + 1 + (extra < UINT_MAX - buf->len - 1 ? extra
                                                                          : UINT_MAX - buf->len - 1);
    // Doubles the size, or jumps to the maximum when doubling would pass it. With size 1000, len
    // 900 and 5000 more bytes, 2000 is too small and the required 5901 is used if the maximum
    // allows.
    unsigned new_size = buf->size > buf->size_max / 2 ? buf->size_max : buf->size * 2;
    // The maximum may still be below the request. grow() then succeeds with less, and the caller's
    // next attempt ends in the size_max test above.
    if (new_size < min_size)
        new_size = min_size < buf->size_max ? min_size : buf->size_max;
    char *old = is_allocated(buf) ? buf->str : nullptr;
    char *str = static_cast<char *>(mx_realloc(old, new_size));
    if (!str)
        return MXERROR(ENOMEM);
    // Text from the internal buffer has to be copied by hand, since only heap blocks can be
    // reallocated.
    if (!old)
        memcpy(str, buf->str, buf->len + 1);
    buf->str = str;
    buf->size = new_size;
    return 0;
}

// Counts n more bytes (saturating) and terminates the stored text.
void advance(MXBPrint *buf, unsigned n)
{
    // len stops at UINT_MAX - 5, so that len + 1 elsewhere cannot wrap to 0.
    unsigned limit = UINT_MAX - 5 - buf->len;
    buf->len += n < limit ? n : limit;
    if (buf->size)
        buf->str[buf->len < buf->size - 1 ? buf->len : buf->size - 1] = 0;
}

}  // namespace

extern "C" {

void mx_bprint_init(MXBPrint *buf, unsigned size_init, unsigned size_max)
{
    if (size_max == MX_BPRINT_SIZE_AUTOMATIC)
        size_max = kInternalSize;
    buf->str = buf->reserved_internal_buffer;
    buf->len = 0;
    buf->size = size_max < kInternalSize ? size_max : kInternalSize;
    buf->size_max = size_max;
    // Written even when size is 0, so str reads as an empty string.
    buf->str[0] = 0;
    // grow() adds the NUL itself, hence the minus one. If it fails, the internal buffer stays in
    // use.
    if (size_init > buf->size)
        grow(buf, size_init - 1);
}

void mx_bprint_init_for_buffer(MXBPrint *buf, char *buffer, unsigned size)
{
    buf->str = buffer;
    buf->len = 0;
    buf->size = size;
    // Equal sizes make grow() refuse, so the caller's memory is never reallocated.
    buf->size_max = size;
    if (size)
        buffer[0] = 0;
}

void mx_vbprintf(MXBPrint *buf, const char *fmt, va_list vl)
{
    int extra;
    for (;;) {
        unsigned r = room(buf);
        va_list vl2;
        // vsnprintf() uses up the argument list, and a retry after growing needs it intact.
        va_copy(vl2, vl);
        extra = vsnprintf(r ? buf->str + buf->len : nullptr, r, fmt, vl2);
        va_end(vl2);
        if (extra <= 0)
            return;
        if ((unsigned)extra < r)
            break;
        // On failure the part that fits is already stored, and advance() still counts the whole
        // length.
        if (grow(buf, (unsigned)extra))
            break;
    }
    advance(buf, (unsigned)extra);
}

void mx_bprintf(MXBPrint *buf, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    mx_vbprintf(buf, fmt, vl);
    va_end(vl);
}

void mx_bprint_chars(MXBPrint *buf, char c, unsigned n)
{
    unsigned r;
    for (;;) {
        r = room(buf);
        if (n < r)
            break;
        if (grow(buf, n))
            break;
    }
    if (r) {
        // One byte is held back for the NUL that advance() writes.
        unsigned real_n = n < r - 1 ? n : r - 1;
        memset(buf->str + buf->len, c, real_n);
    }
    advance(buf, n);
}

void mx_bprint_append_data(MXBPrint *buf, const char *data, unsigned size)
{
    unsigned r;
    for (;;) {
        r = room(buf);
        if (size < r)
            break;
        if (grow(buf, size))
            break;
    }
    if (r) {
        unsigned real_n = size < r - 1 ? size : r - 1;
        memcpy(buf->str + buf->len, data, real_n);
    }
    advance(buf, size);
}

void mx_bprint_strftime(MXBPrint *buf, const char *fmt, const struct tm *tm)
{
    if (!*fmt)
        return;
    // strftime() answers 0 both for "does not fit" and for an empty result;
    // no conversion expands beyond this, so more room cannot help.
    size_t fmt_len = strlen(fmt);
    // Bounds the retries when the result is really empty: a two-byte format gives up once 1280
    // bytes are free.
    unsigned useful = fmt_len < (UINT_MAX - 1024) / 128 ? (unsigned)(128 * fmt_len + 1024)
                                                        : UINT_MAX;
    size_t l;
    for (;;) {
        unsigned r = room(buf);
        if (r && (l = strftime(buf->str + buf->len, r, fmt, tm)))
            break;
        if (r >= useful)
            return;
        unsigned want = r < INT_MAX / 2 ? (r ? r * 2 : 64) : INT_MAX;
        if (grow(buf, want)) {
            // Cannot grow: format into a local buffer and keep what fits.
            char local[1024];
            l = strftime(local, sizeof(local), fmt, tm);
            if (l) {
                mx_bprint_append_data(buf, local, (unsigned)l);
                return;
            }
            r = room(buf);
            if (r) {
                static constexpr char kMark[] = "[truncated strftime output]";
                // Even the local buffer failed, so the remaining room is filled visibly. Advancing
                // by all of r brings len up to size, which marks the text as truncated, and the
                // NUL replaces the last byte.
                memset(buf->str + buf->len, '!', r);
                memcpy(buf->str + buf->len, kMark, sizeof(kMark) - 1 < r ? sizeof(kMark) - 1 : r);
                advance(buf, r);
            }
            return;
        }
    }
    advance(buf, (unsigned)l);
}

void mx_bprint_get_buffer(MXBPrint *buf, unsigned size, unsigned char **mem,
                          unsigned *actual_size)
{
    // A failed or partial growth is not reported here; the caller has to go by *actual_size, which
    // may be less than size.
    if (size > room(buf))
        grow(buf, size);
    *actual_size = room(buf);
    *mem = *actual_size ? reinterpret_cast<unsigned char *>(buf->str) + buf->len : nullptr;
}

void mx_bprint_clear(MXBPrint *buf)
{
    // Only the text is dropped. The storage and its size stay for reuse.
    if (buf->len) {
        if (buf->size)
            buf->str[0] = 0;
        buf->len = 0;
    }
}

int mx_bprint_finalize(MXBPrint *buf, char **ret_str)
{
    // Trims to the text and its NUL, or to the full size when the text was truncated.
    unsigned real_size = buf->len + 1 < buf->size ? buf->len + 1 : buf->size;
    int ret = 0;
    if (ret_str) {
        if (is_allocated(buf)) {
            // If shrinking fails, the old block is still valid and is handed over untrimmed.
            char *str = static_cast<char *>(mx_realloc(buf->str, real_size));
            *ret_str = str ? str : buf->str;
        } else {
            // A count-only buffer holds no text; it gives an empty one.
            char *str = static_cast<char *>(mx_malloc(real_size ? real_size : 1));
            if (str) {
                if (real_size)
                    memcpy(str, buf->str, real_size);
                str[real_size ? real_size - 1 : 0] = 0;
            } else {
                ret = MXERROR(ENOMEM);
            }
            *ret_str = str;
        }
    } else if (is_allocated(buf)) {
        mx_free(buf->str);
    }
    // The text now belongs to the caller (or is gone): leave no pointer to it
    // and make any later use of the record inert.
    buf->str = buf->reserved_internal_buffer;
    buf->str[0] = 0;
    buf->size = 0;
    return ret;
}

void mx_bprint_escape(MXBPrint *dstbuf, const char *src, const char *special_chars,
                      enum MXEscapeMode mode, int flags)
{
    static constexpr char kBlanks[] = " \n\t\r";
    const char *src0 = src;
    if (mode == MX_ESCAPE_MODE_QUOTE) {
        mx_bprint_chars(dstbuf, '\'', 1);
        // A quote cannot be escaped inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        for (; *src; src++) {
            if (*src == '\'')
                mx_bprintf(dstbuf, "'\\''");
            else
                mx_bprint_chars(dstbuf, *src, 1);
        }
        mx_bprint_chars(dstbuf, '\'', 1);
        return;
    }
    // MX_ESCAPE_MODE_AUTO and MX_ESCAPE_MODE_BACKSLASH
    for (; *src; src++) {
        bool first_or_last = src == src0 || !src[1];
        bool blank = strchr(kBlanks, *src) != nullptr;
        bool strictly_special = special_chars && strchr(special_chars, *src);
        bool special = strictly_special || strchr("'\\", *src) ||
                       (blank && (flags & MX_ESCAPE_FLAG_WHITESPACE));
        // Characters from special_chars are escaped whatever the flags. The strict flag suppresses
        // the rest; otherwise quotes and backslashes are escaped, and blanks at either end or,
        // with the whitespace flag, everywhere. Without flags, a blank before "a b" gets a
        // backslash and the inner one does not.
        if (strictly_special ||
            (!(flags & MX_ESCAPE_FLAG_STRICT) && (special || (blank && first_or_last))))
            mx_bprint_chars(dstbuf, '\\', 1);
        mx_bprint_chars(dstbuf, *src, 1);
    }
}

}  // extern "C"
