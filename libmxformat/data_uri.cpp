// The "data" protocol: RFC 2397 URIs served from memory,
//
//     data:[<media type>][;attribute=value]...[;base64],<payload>
//
// A Base64 payload is checked as a whole before it is decoded (the decoder
// itself stops at the first "="), and its buffer is sized for unpadded
// text too. A plain payload is URL-escaped text: %XX escapes are decoded.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/base64.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Opens a URI by parsing its header up to the first comma, turns the payload into bytes once, and
// then serves those bytes from memory as reads ask for them. data_open picks the decoder, which
// sets data and size in the shared DataContext; data_read copies from there and moves pos on;
// data_close releases the decode buffer. Nothing here sets pos before the first read, so the
// private data has to arrive zeroed.
struct DataContext {
    // Points either into the URI string itself or at tofree, so the URI must stay valid while an
    // unescaped payload is being read.
    const uint8_t *data;
    // Owned decode buffer; stays null when a plain payload is served in place.
    uint8_t *tofree;
    size_t size;
    size_t pos;
};

// Longest piece of the URI quoted in a log line.
constexpr size_t kMaxQuoted = 256;

// The precision of %.*s is an int, so the length is capped before the cast.
int quoted(size_t len) { return int(std::min(len, kMaxQuoted)); }

bool is_base64_char(unsigned char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '/';
}

// Decoded size of well-formed Base64 text (padded, or unpadded with a
// length that is not 1 modulo 4), or -1.
int64_t base64_size(const char *s, size_t len)
{
    // At most two "=" are taken as padding; a third one stays in the body and fails the alphabet
    // check below.
    size_t npad = 0;
    while (npad < 2 && npad < len && s[len - 1 - npad] == '=')
        npad++;
    size_t body = len - npad;
    // Padding has to fill up a group of four, and a single leftover character holds just 6 bits,
    // too few for a byte.
    if ((npad && len % 4) || body % 4 == 1)
        return -1;
    for (size_t i = 0; i < body; i++)
        if (!is_base64_char((unsigned char)s[i]))
            return -1;
    // Four characters give 3 bytes, and a tail of 2 or 3 gives 1 or 2: "QUJDRA==" has a body of 6,
    // so 3 + 1 = 4.
    return int64_t(body / 4 * 3 + (body % 4 ? body % 4 - 1 : 0));
}

int hex_value(unsigned char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

int decode_base64(URLContext *h, DataContext *c, const char *payload, size_t len)
{
    int64_t expected = base64_size(payload, len);
    int ret = MXERROR_INVALIDDATA;
    if (expected >= 0) {
        // Rounds up to whole groups so that an unpadded tail has room: 6 characters give 3 * 2 + 1
        // = 7 bytes for 4 decoded ones.
        size_t out_size = 3 * ((len + 3) / 4) + 1;
        c->tofree = static_cast<uint8_t *>(mx_malloc(out_size));
        if (!c->tofree)
            return MXERROR(ENOMEM);
        ret = mx_base64_decode(c->tofree, payload, int(out_size));
        // The decoder can stop early without an error, so its count has to match the size worked
        // out beforehand.
        if (ret >= 0 && ret != expected)
            ret = MXERROR_INVALIDDATA;
    }
    if (ret < 0) {
        mx_freep(&c->tofree);
        mx_log(h, MX_LOG_ERROR, "Invalid base64 in URI\n");
        return ret;
    }
    c->data = c->tofree;
    c->size = size_t(ret);
    return 0;
}

// %XX escapes become bytes; a "%" without two hexadecimal digits stays.
int decode_escapes(DataContext *c, const char *payload, size_t len)
{
    if (!memchr(payload, '%', len)) {
        c->data = reinterpret_cast<const uint8_t *>(payload);
        c->size = len;
        return 0;
    }
    // An escape shrinks three characters to one and the rest are copied singly, so len bytes are
    // enough.
    c->tofree = static_cast<uint8_t *>(mx_malloc(len ? len : 1));
    if (!c->tofree)
        return MXERROR(ENOMEM);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        int hi, lo;
        // The bound keeps both digits inside the payload: in "a%4" the "%" at index 1 fails it and
        // is copied as it is.
        if (payload[i] == '%' && i + 2 < len &&
            (hi = hex_value((unsigned char)payload[i + 1])) >= 0 &&
            (lo = hex_value((unsigned char)payload[i + 2])) >= 0) {
            c->tofree[n++] = uint8_t(hi << 4 | lo);
            i += 2;
        } else {
            c->tofree[n++] = uint8_t(payload[i]);
        }
    }
    c->data = c->tofree;
    c->size = n;
    return 0;
}

int data_open(URLContext *h, const char *uri, int)
{
    auto *c = static_cast<DataContext *>(h->priv_data);
    const char *p;
    if (!mx_strstart(uri, "data:", &p)) {
        mx_log(h, MX_LOG_ERROR, "Unsupported url %.*s\n", quoted(strlen(uri)), uri);
        return MXERROR(EINVAL);
    }
    const char *comma = strchr(p, ',');
    if (!comma) {
        mx_log(h, MX_LOG_ERROR, "No ',' delimiter in URI\n");
        return MXERROR(EINVAL);
    }
    bool base64 = false;
    // Using p <= comma lets the first pass run on an empty header, as in "data:,hi". A ";" right
    // before the comma yields an empty parameter, which is rejected.
    for (bool first = true; p <= comma; first = false) {
        const char *end = p;
        while (end < comma && *end != ';')
            end++;
        size_t len = size_t(end - p);
        if (first) {
            // An empty media type stands for RFC 2397's default.
            if (len && !memchr(p, '/', len)) {
                mx_log(h, MX_LOG_ERROR, "Invalid content-type '%.*s'\n", quoted(len), p);
                return MXERROR(EINVAL);
            }
            if (len)
                mx_log(h, MX_LOG_VERBOSE, "Content-type: %.*s\n", quoted(len), p);
            else
                mx_log(h, MX_LOG_VERBOSE, "Content-type: %s\n", "text/plain;charset=US-ASCII");
        } else if (len == 6 && !mx_strncasecmp(p, "base64", 6)) {
            base64 = true;
        } else if (len > 1 && *p != '=' && memchr(p, '=', len)) {
            mx_log(h, MX_LOG_VERBOSE, "Ignoring option '%.*s'\n", quoted(len), p);
        } else {
            // Neither "base64" nor an attribute=value parameter.
            mx_log(h, MX_LOG_ERROR, "Invalid parameter '%.*s' in URI\n", quoted(len), p);
            return MXERROR(EINVAL);
        }
        p = end + 1;
    }
    h->is_streamed = 1;
    const char *payload = comma + 1;
    size_t len = strlen(payload);
    // Keeps out_size in decode_base64 and the returned byte count within an int.
    if (len > size_t(INT_MAX) / 2) {
        mx_log(h, MX_LOG_ERROR, "Data URI payload of %zu bytes is too large\n", len);
        return MXERROR(EINVAL);
    }
    return base64 ? decode_base64(h, c, payload, len) : decode_escapes(c, payload, len);
}

int data_read(URLContext *h, unsigned char *buf, int size)
{
    auto *c = static_cast<DataContext *>(h->priv_data);
    if (c->pos >= c->size)
        return MXERROR_EOF;
    size_t n = std::min(size_t(size), c->size - c->pos);
    memcpy(buf, c->data + c->pos, n);
    c->pos += n;
    return int(n);
}

int data_close(URLContext *h)
{
    auto *c = static_cast<DataContext *>(h->priv_data);
    mx_freep(&c->tofree);
    return 0;
}

constexpr URLProtocol make_data_protocol()
{
    // No url_seek is set, which goes with data_open marking the context as streamed.
    URLProtocol p{};
    p.name = "data";
    p.url_open = data_open;
    p.url_read = data_read;
    p.url_close = data_close;
    p.priv_data_size = sizeof(DataContext);
    return p;
}

}  // namespace

extern "C" const URLProtocol qx_data_protocol = make_data_protocol();
