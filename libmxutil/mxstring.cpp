/*
 * Implements the library's string helpers on bytes, with case folding limited to ASCII so that the
 * locale has no effect. The prefix and search functions return positions inside their input, while
 * those that build new text allocate it for the caller to release with mx_free(). Replacement and
 * escaping collect their output in an MXBPrint, check that it is complete and only then turn it
 * into a string. The tokenizers and the UTF-8 decoder advance a cursor held by the caller, so they
 * are meant to be called repeatedly on the same variable.
 */
#include "libmxutil/mxstring.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxutil/bprint.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// The blanks that mx_get_token skips and trims.
constexpr const char kBlanks[] = " \n\t\r";

// strchr() also finds the terminator of the set, so NUL has to be ruled out first.
bool is_blank(char c) { return c && strchr(kBlanks, c); }

}  // namespace

extern "C" {

// *ptr is written only on a match and then points just past the prefix; an empty prefix matches.
int mx_strstart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && *pfx == *str) {
        pfx++;
        str++;
    }
    if (!*pfx && ptr)
        *ptr = str;
    return !*pfx;
}

int mx_stristart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && mx_tolower((unsigned char)*pfx) == mx_tolower((unsigned char)*str)) {
        pfx++;
        str++;
    }
    if (!*pfx && ptr)
        *ptr = str;
    return !*pfx;
}

char *mx_stristr(const char *haystack, const char *needle)
{
    if (!*needle)
        return const_cast<char *>(haystack);
    do {
        if (mx_stristart(haystack, needle, nullptr))
            return const_cast<char *>(haystack);
    } while (*haystack++);
    return nullptr;
}

char *mx_strnstr(const char *haystack, const char *needle, size_t hay_length)
{
    size_t needle_len = strlen(needle);
    if (!needle_len)
        return const_cast<char *>(haystack);
    // hay_length shrinks with each step, so memcmp() stays within the bytes the caller counted.
    while (hay_length >= needle_len) {
        if (!memcmp(haystack, needle, needle_len))
            return const_cast<char *>(haystack);
        haystack++;
        hay_length--;
    }
    return nullptr;
}

// Returns the full length of src, so a result of size or more means the copy was cut: hello with
// size 4 stores hel and returns 5. With size 0 nothing is written.
size_t mx_strlcpy(char *dst, const char *src, size_t size)
{
    size_t n = 0;
    if (size) {
        while (n + 1 < size && src[n]) {
            dst[n] = src[n];
            n++;
        }
        dst[n] = 0;
    }
    return n + strlen(src + n);
}

size_t mx_strlcat(char *dst, const char *src, size_t size)
{
    size_t len = strnlen(dst, size);
    if (len + 1 >= size)
        return len + strlen(src);
    return len + mx_strlcpy(dst + len, src, size - len);
}

size_t mx_strlcatf(char *dst, size_t size, const char *fmt, ...)
{
    size_t len = strnlen(dst, size);
    va_list vl;
    va_start(vl, fmt);
    // When dst is already full the call only measures, with no buffer to write to.
    int n = vsnprintf(len < size ? dst + len : nullptr, len < size ? size - len : 0, fmt, vl);
    va_end(vl);
    return n > 0 ? len + n : len;
}

char *mx_asprintf(const char *fmt, ...)
{
    va_list vl, vl2;
    va_start(vl, fmt);
    // The measuring pass uses up vl, so the writing pass needs its own copy.
    va_copy(vl2, vl);
    int len = vsnprintf(nullptr, 0, fmt, vl);
    va_end(vl);
    char *p = nullptr;
    if (len >= 0 && len < INT_MAX) {
        p = static_cast<char *>(mx_malloc((size_t)len + 1));
        if (p && vsnprintf(p, (size_t)len + 1, fmt, vl2) < 0)
            mx_freep(&p);
    }
    va_end(vl2);
    return p;
}

char *mx_d2str(double d)
{
    char *str = static_cast<char *>(mx_malloc(16));
    if (str)
        snprintf(str, 16, "%f", d);
    return str;
}

// Leaves *buf on the unquoted character of term that ended the token, or at the end of the text. A
// backslash takes the next character literally and single quotes take all up to the closing quote.
// With a colon as term, 'a:b' c :d gives a:b c and stops at the second colon.
char *mx_get_token(const char **buf, const char *term)
{
    const char *p = *buf;
    // Removing quotes and escapes can only shorten the text, so this size is enough.
    char *ret = static_cast<char *>(mx_malloc(strlen(p) + 1));
    if (!ret)
        return nullptr;
    char *out = ret;
    // Everything up to end came from an escape or a quote and is never trimmed.
    char *end = ret;

    p += strspn(p, kBlanks);
    while (*p && !strchr(term, *p)) {
        char c = *p++;
        if (c == '\\' && *p) {
            *out++ = *p++;
            end = out;
        } else if (c == '\'') {
            while (*p && *p != '\'')
                *out++ = *p++;
            // An unclosed quote keeps its text but does not move end, so blanks at its tail can
            // still be trimmed.
            if (*p) {
                p++;
                end = out;
            }
        } else {
            *out++ = c;
        }
    }
    while (out > end && is_blank(out[-1]))
        out--;
    *out = 0;
    *buf = p;
    return ret;
}

// The first call passes the string, later ones NULL. Runs of delimiters count as one, and the
// input is cut up in place.
char *mx_strtok(char *s, const char *delim, char **saveptr)
{
    if (!s && !(s = *saveptr))
        return nullptr;
    s += strspn(s, delim);
    if (!*s) {
        *saveptr = nullptr;
        return nullptr;
    }
    char *tok = s++;
    s += strcspn(s, delim);
    if (*s) {
        *s = 0;
        *saveptr = s + 1;
    } else {
        *saveptr = nullptr;
    }
    return tok;
}

int mx_strcasecmp(const char *a, const char *b)
{
    int ca, cb;
    do {
        ca = mx_tolower((unsigned char)*a++);
        cb = mx_tolower((unsigned char)*b++);
    } while (ca && ca == cb);
    return ca - cb;
}

int mx_strncasecmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        int ca = mx_tolower((unsigned char)a[i]), cb = mx_tolower((unsigned char)b[i]);
        // Stopping when both characters are NUL keeps the loop from reading past the terminators.
        if (ca != cb || !ca)
            return ca - cb;
    }
    return 0;
}

char *mx_strireplace(const char *str, const char *from, const char *to)
{
    if (!str || !from || !to)
        return nullptr;
    // An empty pattern would match forever without advancing.
    if (!*from)
        return mx_strdup(str);
    size_t from_len = strlen(from);
    MXBPrint pbuf;
    mx_bprint_init(&pbuf, 1, MX_BPRINT_SIZE_UNLIMITED);
    const char *pstr = str;
    // The scan goes on behind the match in the source, so inserted text is not searched again and
    // replacing a with aa ends.
    while (*pstr) {
        const char *hit = mx_stristr(pstr, from);
        if (!hit)
            break;
        mx_bprint_append_data(&pbuf, pstr, (unsigned)(hit - pstr));
        mx_bprintf(&pbuf, "%s", to);
        pstr = hit + from_len;
    }
    mx_bprintf(&pbuf, "%s", pstr);
    char *ret = nullptr;
    if (!mx_bprint_is_complete(&pbuf)) {
        mx_bprint_finalize(&pbuf, nullptr);
        return nullptr;
    }
    if (mx_bprint_finalize(&pbuf, &ret) < 0)
        return nullptr;
    return ret;
}

const char *mx_basename(const char *path)
{
    if (!path)
        return ".";
    const char *p = strrchr(path, '/');
    return p ? p + 1 : path;
}

const char *mx_dirname(char *path)
{
    char *p = path ? strrchr(path, '/') : nullptr;
    if (!p)
        return ".";
    *p = 0;
    return path;
}

char *mx_append_path_component(const char *path, const char *component)
{
    if (!path)
        return mx_strdup(component);
    if (!component)
        return mx_strdup(path);

    size_t p_len = strlen(path);
    size_t c_len = strlen(component);
    // Leaves room for the slash and the terminator without letting the sum wrap.
    if (p_len > SIZE_MAX - c_len || p_len + c_len > SIZE_MAX - 2)
        return nullptr;
    char *full = static_cast<char *>(mx_malloc(p_len + c_len + 2));
    if (!full)
        return nullptr;
    memcpy(full, path, p_len);
    // One slash joins the parts: a with b, a/ with b, and a/ with /b all give a/b. An empty part
    // adds no slash.
    if (p_len && c_len) {
        bool path_slash = path[p_len - 1] == '/';
        bool comp_slash = component[0] == '/';
        if (!path_slash && !comp_slash)
            full[p_len++] = '/';
        else if (path_slash && comp_slash)
            p_len--;
    }
    memcpy(full + p_len, component, c_len);
    full[p_len + c_len] = 0;
    return full;
}

int mx_escape(char **dst, const char *src, const char *special_chars, enum MXEscapeMode mode,
              int flags)
{
    MXBPrint dstbuf;
    mx_bprint_init(&dstbuf, 1, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprint_escape(&dstbuf, src, special_chars, mode, flags);
    if (!mx_bprint_is_complete(&dstbuf)) {
        mx_bprint_finalize(&dstbuf, nullptr);
        return MXERROR(ENOMEM);
    }
    unsigned len = dstbuf.len;
    if (mx_bprint_finalize(&dstbuf, dst) < 0)
        return MXERROR(ENOMEM);
    return len > INT_MAX ? MXERROR(ENOMEM) : (int)len;
}

// The first matching entry decides: -foo,ALL gives 0 for foo and 1 for other names. Entries ignore
// case, apart from ALL itself.
int mx_match_name(const char *name, const char *names)
{
    if (!name || !names)
        return 0;
    size_t name_len = strlen(name);
    while (*names) {
        bool negate = *names == '-';
        names += negate;
        const char *p = strchr(names, ',');
        if (!p)
            p = names + strlen(names);
        size_t entry_len = (size_t)(p - names);
        if ((entry_len == name_len && !mx_strncasecmp(name, names, name_len)) ||
            (entry_len == 3 && !strncmp(names, "ALL", 3)))
            return !negate;
        names = *p ? p + 1 : p;
    }
    return 0;
}

// Both arguments are lists; one common non-empty item is enough, compared with regard to case.
int mx_match_list(const char *name, const char *list, char separator)
{
    if (!name || !list)
        return 0;
    for (const char *p = name; *p;) {
        const char *pe = strchr(p, separator);
        size_t plen = pe ? (size_t)(pe - p) : strlen(p);
        for (const char *q = list; *q;) {
            const char *qe = strchr(q, separator);
            size_t qlen = qe ? (size_t)(qe - q) : strlen(q);
            if (plen && plen == qlen && !memcmp(p, q, plen))
                return 1;
            if (!qe)
                break;
            q = qe + 1;
        }
        if (!pe)
            break;
        p = pe + 1;
    }
    return 0;
}

// Advances *bufp even on errors so that a decoding loop makes progress: by one byte for a bad lead
// byte or broken sequence, by the whole sequence otherwise. Only an empty buffer leaves it in
// place. A code refused by the flags is still stored in *codep, an overlong one is not.
int mx_utf8_decode(int32_t *codep, const uint8_t **bufp, const uint8_t *buf_end,
                   unsigned int flags)
{
    // Smallest code point for each number of continuation bytes.
    static constexpr uint32_t kOverlongMin[6] = {0x0, 0x80, 0x800, 0x10000, 0x200000,
                                                 0x4000000};
    const uint8_t *p = *bufp;
    if (p >= buf_end)
        return MXERROR(EILSEQ);

    uint32_t code = *p++;
    int ret = 0;
    if ((code & 0xC0) == 0x80 || code >= 0xFE) {
        *bufp = p;
        return MXERROR(EILSEQ);
    }
    // top walks down the lead byte's run of 1 bits, one per continuation byte.
    uint32_t top = (code & 0x80) >> 1;
    int tail_len = 0;
    while (code & top) {
        tail_len++;
        if (p >= buf_end || (*p & 0xC0) != 0x80) {
            (*bufp)++;
            return MXERROR(EILSEQ);
        }
        code = (code << 6) + (*p++ - 0x80u);
        top <<= 5;
    }
    // Strips the marker bits of the lead byte. C2 A9 has become 0x30A9 with top at 0x800, and the
    // mask 0xFFF leaves 0xA9. For ASCII top is 0 and the mask is all ones.
    code &= (top << 1) - 1;
    *bufp = p;

    if (code < kOverlongMin[tail_len])
        return MXERROR(EILSEQ);
    *codep = (int32_t)code;
    if (code > 0x10FFFF && !(flags & MX_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES))
        ret = MXERROR(EILSEQ);
    if (code < 0x20 && code != 0x9 && code != 0xA && code != 0xD &&
        (flags & MX_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES))
        ret = MXERROR(EILSEQ);
    if (code >= 0xD800 && code <= 0xDFFF && !(flags & MX_UTF8_FLAG_ACCEPT_SURROGATES))
        ret = MXERROR(EILSEQ);
    if ((code == 0xFFFE || code == 0xFFFF) && !(flags & MX_UTF8_FLAG_ACCEPT_NON_CHARACTERS))
        ret = MXERROR(EILSEQ);
    return ret;
}

}  // extern "C"
