// Small services for demuxers: extradata, codec tag tables, PCM codec ids,
// attribute lists, hexadecimal text, stream lookup.
#include <cctype>
#include <climits>
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Upper-cases the four bytes one by one, so tags compare without regard to case: 0x31637661
// becomes 0x31435641. The mask keeps each value within 0 to 255, a range toupper accepts.
unsigned toupper4(unsigned x)
{
    unsigned r = 0;
    for (int i = 0; i < 4; i++) {
        const unsigned c = (x >> (8 * i)) & 0xff;
        r |= unsigned(toupper(int(c))) << (8 * i);
    }
    return r;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Drops the old buffer first, so after a failure par holds no extradata and a size of 0. On entry
// par->extradata must be null or a buffer that par owns.
int qx_alloc_extradata(MXCodecParameters *par, int size)
{
    mx_freep(&par->extradata);
    par->extradata_size = 0;
    if (size < 0 || size > INT_MAX - MX_PACKET_PADDING_SIZE)
        return MXERROR(EINVAL);
    par->extradata = static_cast<uint8_t *>(mx_malloc(size_t(size) + MX_PACKET_PADDING_SIZE));
    if (!par->extradata)
        return MXERROR(ENOMEM);
    // Only the padding is cleared; the caller must fill the first size bytes.
    memset(par->extradata + size, 0, MX_PACKET_PADDING_SIZE);
    par->extradata_size = size;
    return 0;
}

int qx_get_extradata(MXFormatContext *s, MXCodecParameters *par, MXIOContext *pb, int size)
{
    int ret = qx_alloc_extradata(par, size);
    if (ret < 0)
        return ret;
    // A short read counts as failure: 60 bytes out of 100 free the buffer and give
    // MXERROR_INVALIDDATA, while a negative result is passed on. A size of 0 skips the read and
    // succeeds.
    ret = size ? mxio_read(pb, par->extradata, size) : 0;
    if (ret != size) {
        mx_freep(&par->extradata);
        par->extradata_size = 0;
        mx_log(s, MX_LOG_ERROR, "Failed to read extradata of size %d\n", size);
        return ret < 0 ? ret : MXERROR_INVALIDDATA;
    }
    return ret;
}

// A result of 0 means either a missing id or an entry whose tag is 0; mx_codec_get_tag2 tells the
// two apart.
unsigned int qx_codec_get_tag(const MXCodecTag *tags, enum MXCodecID id)
{
    for (; tags->id != MX_CODEC_ID_NONE; tags++)
        if (tags->id == id)
            return tags->tag;
    return 0;
}

// Two passes, so that an exact match anywhere in the table wins over an earlier entry that differs
// only in letter case.
enum MXCodecID qx_codec_get_id(const MXCodecTag *tags, unsigned int tag)
{
    for (int i = 0; tags[i].id != MX_CODEC_ID_NONE; i++)
        if (tag == tags[i].tag)
            return tags[i].id;
    for (int i = 0; tags[i].id != MX_CODEC_ID_NONE; i++)
        if (toupper4(tag) == toupper4(tags[i].tag))
            return tags[i].id;
    return MX_CODEC_ID_NONE;
}

enum MXCodecID qx_get_pcm_codec_id(int bps, int flt, int be, int sflags)
{
    if (bps <= 0 || bps > 64)
        return MX_CODEC_ID_NONE;
    if (flt) {
        switch (bps) {
        case 32:
            return be ? MX_CODEC_ID_PCM_F32BE : MX_CODEC_ID_PCM_F32LE;
        case 64:
            return be ? MX_CODEC_ID_PCM_F64BE : MX_CODEC_ID_PCM_F64LE;
        default:
            return MX_CODEC_ID_NONE;
        }
    }
    // Widths round up to whole bytes, and bit (bytes - 1) of sflags selects signed samples. For
    // bps 20, bytes is 3 and bit 2 decides between S24 and U24.
    const int bytes = (bps + 7) >> 3;
    if (sflags & (1 << (bytes - 1))) {
        switch (bytes) {
        case 1:
            return MX_CODEC_ID_PCM_S8;
        case 2:
            return be ? MX_CODEC_ID_PCM_S16BE : MX_CODEC_ID_PCM_S16LE;
        case 3:
            return be ? MX_CODEC_ID_PCM_S24BE : MX_CODEC_ID_PCM_S24LE;
        case 4:
            return be ? MX_CODEC_ID_PCM_S32BE : MX_CODEC_ID_PCM_S32LE;
        case 8:
            return be ? MX_CODEC_ID_PCM_S64BE : MX_CODEC_ID_PCM_S64LE;
        default:
            return MX_CODEC_ID_NONE;
        }
    }
    switch (bytes) {
    case 1:
        return MX_CODEC_ID_PCM_U8;
    case 2:
        return be ? MX_CODEC_ID_PCM_U16BE : MX_CODEC_ID_PCM_U16LE;
    case 3:
        return be ? MX_CODEC_ID_PCM_U24BE : MX_CODEC_ID_PCM_U24LE;
    case 4:
        return be ? MX_CODEC_ID_PCM_U32BE : MX_CODEC_ID_PCM_U32LE;
    default:
        return MX_CODEC_ID_NONE;
    }
}

// Asks callback_get_buf where to store each value. The key it receives is not terminated, and its
// length includes the '=' sign: 2 for a=1. Parsing ends when no '=' follows.
void qx_parse_key_value(const char *str, qx_parse_key_val_cb callback_get_buf, void *context)
{
    const char *ptr = str;
    for (;;) {
        while (*ptr && (is_blank(*ptr) || *ptr == ','))
            ptr++;
        if (!*ptr)
            break;
        const char *key = ptr;
        ptr = strchr(key, '=');
        if (!ptr)
            break;
        ptr++;
        char *dest = nullptr;
        int dest_len = 0;
        callback_get_buf(context, key, int(ptr - key), &dest, &dest_len);
        // Without a buffer the value is still scanned, so that the next key is found.
        if (dest_len <= 0)
            dest = nullptr;
        // The last byte is kept for the terminator: with dest_len 4, at most 3 characters are
        // stored and the rest are dropped.
        char *dest_end = dest ? dest + dest_len - 1 : nullptr;
        if (*ptr == '"') {
            ptr++;
            while (*ptr && *ptr != '"') {
                if (*ptr == '\\') {
                    // A backslash at the very end has nothing to escape; skipping two characters
                    // would pass the terminator.
                    if (!ptr[1])
                        break;
                    if (dest && dest < dest_end)
                        *dest++ = ptr[1];
                    ptr += 2;
                } else {
                    if (dest && dest < dest_end)
                        *dest++ = *ptr;
                    ptr++;
                }
            }
            if (*ptr == '"')
                ptr++;
        } else {
            for (; *ptr && !(is_blank(*ptr) || *ptr == ','); ptr++)
                if (dest && dest < dest_end)
                    *dest++ = *ptr;
        }
        if (dest)
            *dest = 0;
    }
}

// With a null data it only counts, so a caller can size the buffer first. Stops at the first
// character that is neither a hex digit nor a blank; a lone last digit is dropped.
int qx_hex_to_data(uint8_t *data, const char *p)
{
    int len = 0;
    unsigned v = 1;
    for (;;) {
        p += strspn(p, " \t\r\n");
        if (!*p)
            break;
        int c = toupper(static_cast<unsigned char>(*p++));
        if (c >= '0' && c <= '9')
            c -= '0';
        else if (c >= 'A' && c <= 'F')
            c = c - 'A' + 10;
        else
            break;
        // The starting 1 is a marker that reaches bit 8 after two digits: "4F" takes v from 1 to
        // 0x14 to 0x14F, and the low byte 0x4F is stored.
        v = (v << 4) | unsigned(c);
        if (v & 0x100) {
            if (data)
                data[len] = uint8_t(v);
            len++;
            v = 1;
        }
    }
    return len;
}

// Writes exactly 2 * size characters and no terminating zero.
char *qx_data_to_hex(char *buf, const uint8_t *src, int size, int lowercase)
{
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    const char *digits = lowercase ? kLower : kUpper;
    for (int i = 0; i < size; i++) {
        buf[2 * i] = digits[src[i] >> 4];
        buf[2 * i + 1] = digits[src[i] & 0xF];
    }
    return buf;
}

int qx_find_stream_index(MXFormatContext *s, int id)
{
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (s->streams[i]->id == id)
            return int(i);
    return -1;
}

int qx_is_http_proto(const char *filename)
{
    if (!filename)
        return 0;
    char scheme[QX_URL_MAX_SCHEME + 1];
    qx_url_scheme(filename, scheme, sizeof(scheme));
    return !mx_strcasecmp(scheme, "http") || !mx_strcasecmp(scheme, "https");
}

extern "C" {

// Returns 1 with *tag set, even to 0, on the first match; otherwise returns 0 and leaves *tag
// untouched.
int mx_codec_get_tag2(const MXCodecTag *const *tags, enum MXCodecID id, unsigned int *tag)
{
    for (int i = 0; tags && tags[i]; i++) {
        for (const MXCodecTag *t = tags[i]; t->id != MX_CODEC_ID_NONE; t++) {
            if (t->id == id) {
                *tag = t->tag;
                return 1;
            }
        }
    }
    return 0;
}

unsigned int mx_codec_get_tag(const MXCodecTag *const *tags, enum MXCodecID id)
{
    for (int i = 0; tags && tags[i]; i++) {
        const unsigned tag = qx_codec_get_tag(tags[i], id);
        if (tag)
            return tag;
    }
    return 0;
}

// Earlier tables win: a match that ignores case in the first beats an exact one in the second.
enum MXCodecID mx_codec_get_id(const MXCodecTag *const *tags, unsigned int tag)
{
    for (int i = 0; tags && tags[i]; i++) {
        const enum MXCodecID id = qx_codec_get_id(tags[i], tag);
        if (id != MX_CODEC_ID_NONE)
            return id;
    }
    return MX_CODEC_ID_NONE;
}

}  // extern "C"
