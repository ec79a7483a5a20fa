// MXIOContext: the buffered byte stream over a protocol instance or caller
// callbacks, with typed readers and writers, short seeks served from the
// buffer, and the probing support used by format detection.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/bprint.h"
#include "libmxutil/crc.h"
#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace {

// Fallback for the forward distance that seek_to reads through instead of calling the seek
// callback; it applies when short_seek_get is not set or gives zero or less.
constexpr int kShortSeekThreshold = 4096;

// ---- Forwarding to a protocol instance -------------------------------------

int io_read_packet(void *opaque, uint8_t *buf, int size)
{
    // A read of 0 bytes becomes MXERROR_EOF here, so fill_buffer sees a negative result and stores
    // it in s->error. That is why seek_to tells MXERROR_EOF apart from other errors.
    int r = qxurl_read(static_cast<URLContext *>(opaque), buf, size);
    return r == 0 ? MXERROR_EOF : r;
}

int io_write_packet(void *opaque, uint8_t *buf, int size)
{
    return qxurl_write(static_cast<URLContext *>(opaque), buf, size);
}

int64_t io_seek(void *opaque, int64_t offset, int whence)
{
    return qxurl_seek(static_cast<URLContext *>(opaque), offset, whence);
}

int io_short_seek(void *opaque) { return qxurl_get_short_seek(static_cast<URLContext *>(opaque)); }

int io_read_pause(void *opaque, int pause)
{
    auto *h = static_cast<URLContext *>(opaque);
    if (!h->prot->url_read_pause)
        return -ENOSYS;
    return h->prot->url_read_pause(h, pause);
}

int64_t io_read_seek(void *opaque, int stream_index, int64_t timestamp, int flags)
{
    auto *h = static_cast<URLContext *>(opaque);
    if (!h->prot->url_read_seek)
        return -ENOSYS;
    return h->prot->url_read_seek(h, stream_index, timestamp, flags);
}

// ---- Class ---------------------------------------------------------------

void *io_child_next(void *obj, void *prev)
{
    // There is at most one child, the URLContext. A context over caller callbacks has none,
    // because qxio_geturlcontext gives nullptr for it.
    auto *s = static_cast<MXIOContext *>(obj);
    return prev ? nullptr : qxio_geturlcontext(s);
}

const MXClass *io_child_class_next(const MXClass *prev)
{
    return prev ? nullptr : &qx_url_context_class;
}

const MXOption kIoOptions[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used",
     offsetof(MXIOContext, protocol_whitelist), MX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     MX_OPT_FLAG_DECODING, nullptr},
    {},
};

const MXClass kIoClass = {
    "MXIOContext",        mx_default_item_name, kIoOptions, MXUTIL_VERSION_INT, 0, 0,
    io_child_next,        io_child_class_next,  MX_CLASS_CATEGORY_NA, nullptr, nullptr,
};

// ---- Buffer management ------------------------------------------------------

// Copies out of the buffer. glibc's x86 memcpy switches to "rep movsb" above
// about 2 KiB, which some cores (measured: AMD EPYC) run at a twentieth of
// its speed when the destination lies a few bytes past the source modulo
// the page size; such copies are cut into pieces below that size.
inline void copy_out(unsigned char *dst, const unsigned char *src, size_t n)
{
#if defined(__x86_64__) || defined(__i386__)
    constexpr size_t kPiece = 2048;
    // Distance from source to destination modulo 4096. With dst at 0x5010 and src at 0x3000 the
    // skew is 16, so a copy of 5000 bytes goes out as 2048, 2048 and a last 904 from the memcpy
    // below.
    size_t skew = (uintptr_t(dst) - uintptr_t(src)) & 4095;
    if (n > kPiece && skew && skew < 64) {
        for (; n > kPiece; n -= kPiece, dst += kPiece, src += kPiece)
            memcpy(dst, src, kPiece);
    }
#endif
    memcpy(dst, src, n);
}

// The room fill_buffer wants before it appends. qxio_ensure_seekback adds the same amount, so the
// two must agree for its promise to hold.
inline int refill_unit(const MXIOContext *s)
{
    return s->max_packet_size ? s->max_packet_size : kQxIoBufferSize;
}

// Hashes the bytes from checksum_ptr up to end but leaves checksum_ptr where it was. The caller
// has to move it or switch the checksum off afterwards, or the same bytes would be counted twice.
void update_checksum_to(MXIOContext *s, const unsigned char *end)
{
    if (s->update_checksum && end > s->checksum_ptr)
        s->checksum = s->update_checksum(s->checksum, s->checksum_ptr,
                                         unsigned(end - s->checksum_ptr));
}

// Gives the probe-enlarged buffer back; nothing unread is held when called.
int shrink_buffer(MXIOContext *s)
{
    // The new block is allocated before the old one is freed, so a failure leaves the context
    // usable with its large buffer. s->pos needs no change: with nothing held, it is also the
    // position of buffer[0].
    auto *b = static_cast<unsigned char *>(mx_malloc(size_t(s->orig_buffer_size)));
    if (!b)
        return -ENOMEM;
    mx_free(s->buffer);
    s->buffer = b;
    s->buffer_size = s->orig_buffer_size;
    s->buf_ptr = s->buf_end = s->buf_ptr_max = s->checksum_ptr = b;
    return 0;
}

// Reads one more piece from the source and makes it the unread data. Callers come here with
// buf_ptr at buf_end, since a successful read moves buf_ptr to the new bytes and would drop any
// that were still unread. On success s->pos is the source position of buf_end.
void fill_buffer(MXIOContext *s)
{
    // Without a read callback the buffer is the whole input, so running off its end is the end of
    // the stream.
    if (!s->read_packet) {
        if (s->buf_ptr >= s->buf_end)
            s->eof_reached = 1;
        return;
    }
    // The end is sticky: the callback is not asked again until a seek clears the flag.
    if (s->eof_reached)
        return;
    const int unit = refill_unit(s);
    // Append while a whole refill unit still fits, so that short backward
    // seeks stay inside the buffer; otherwise start again at its beginning.
    unsigned char *dst = int64_t(s->buf_end - s->buffer) + unit <= s->buffer_size ? s->buf_end
                                                                                   : s->buffer;
    // The old contents are about to be overwritten, so they are hashed first. Moving checksum_ptr
    // to buf_end keeps them from being hashed again if the read below brings nothing.
    if (dst == s->buffer && s->update_checksum) {
        update_checksum_to(s, s->buf_end);
        s->checksum_ptr = s->buf_end;
    }
    // qxio_ensure_seekback, qxio_rewind_with_probe_data and qxio_set_buf_size can leave the buffer
    // larger than orig_buffer_size. It goes back to that size only when filling restarts at the
    // beginning, as appending means the older bytes are still kept for seeks.
    const bool enlarged = s->orig_buffer_size && s->buffer_size > s->orig_buffer_size;
    if (enlarged && dst == s->buffer && s->buf_ptr >= s->buf_end) {
        if (shrink_buffer(s) < 0)
            mx_log(s, MX_LOG_WARNING, "Failed to decrease buffer size\n");
        // shrink_buffer may have replaced the block, so dst has to be taken from s->buffer again.
        dst = s->buffer;
    }
    int len = s->buffer_size - int(dst - s->buffer);
    // A buffer that is still enlarged is filled in steps of the normal size. With orig_buffer_size
    // 4096, buffer_size 12000 and 4096 bytes held, 7904 bytes are free but 4096 are requested.
    if (s->orig_buffer_size && s->buffer_size > s->orig_buffer_size)
        len = std::min(len, s->orig_buffer_size);
    if (s->max_packet_size)
        len = std::min(len, s->max_packet_size);
    if (len <= 0) {
        s->eof_reached = 1;
        return;
    }
    int r = s->read_packet(s->opaque, dst, len);
    if (r <= 0) {
        // The buffer stays as it was, so that seeks back into it still work.
        s->eof_reached = 1;
        if (r < 0)
            s->error = r;
        return;
    }
    if (r > len)
        r = len;
    // When appending, checksum_ptr stays put, because bytes before dst may not have been hashed
    // yet.
    if (dst == s->buffer)
        s->checksum_ptr = s->buffer;
    s->pos += r;
    s->bytes_read += r;
    s->buf_ptr = dst;
    s->buf_end = dst + r;
}

// One write callback call per at most max_packet_size bytes.
void writeout(MXIOContext *s, const unsigned char *data, int len)
{
    while (len > 0) {
        int n = s->max_packet_size ? std::min(len, s->max_packet_size) : len;
        // The first error sticks: later data no longer reaches the callback, yet s->pos keeps
        // advancing, so positions reported to the caller stay consistent with what it wrote.
        if (!s->error) {
            int ret = 0;
            auto *p = const_cast<unsigned char *>(data);
            if (s->write_data_type)
                ret = s->write_data_type(s->opaque, p, n, s->current_type, s->last_time);
            else if (s->write_packet)
                ret = s->write_packet(s->opaque, p, n);
            if (ret < 0)
                s->error = ret;
            else if (s->pos + n > s->written)
                s->written = s->pos + n;
        }
        // A sync or boundary marker describes the start of the data, so only the first piece
        // carries it. With max_packet_size 1316, 3000 bytes go out as 1316, 1316 and 368, the last
        // two as unknown. Header and trailer types stay in force for every piece.
        if (s->current_type == MXIO_DATA_MARKER_SYNC_POINT ||
            s->current_type == MXIO_DATA_MARKER_BOUNDARY_POINT)
            s->current_type = MXIO_DATA_MARKER_UNKNOWN;
        s->last_time = MX_NOPTS_VALUE;
        s->writeout_count++;
        s->pos += n;
        data += n;
        len -= n;
    }
}

void flush_buffer(MXIOContext *s)
{
    // After a seek back inside the buffer, buf_ptr lies before bytes already written. Flushing up
    // to buf_ptr_max keeps those bytes, and s->pos then stands after them; mxio_flush is what
    // restores the caller's position.
    s->buf_ptr_max = std::max(s->buf_ptr, s->buf_ptr_max);
    if (s->write_flag && s->buf_ptr_max > s->buffer) {
        writeout(s, s->buffer, int(s->buf_ptr_max - s->buffer));
        if (s->update_checksum) {
            // The checksum is brought up to date before the buffer is reused, then hashing
            // restarts at its beginning.
            update_checksum_to(s, s->buf_ptr_max);
            s->checksum_ptr = s->buffer;
        }
    }
    s->buf_ptr = s->buf_ptr_max = s->buffer;
    if (!s->write_flag)
        s->buf_end = s->buffer;
}

int read_callback(MXIOContext *s, unsigned char *buf, int size)
{
    if (s->max_packet_size)
        size = std::min(size, s->max_packet_size);
    int r = s->read_packet(s->opaque, buf, size);
    // Negative errors pass through unchanged, being smaller than size.
    return std::min(r, size);
}

// Source position of buffer[0].
inline int64_t buffer_start(const MXIOContext *s)
{
    // s->pos means different things by direction: when writing it belongs to buffer[0], when
    // reading to buf_end. A reader with pos 10000 and 4096 bytes held has buffer[0] at 5904.
    return s->write_flag ? s->pos : s->pos - (s->buf_end - s->buffer);
}

// Tries the cheapest way first: move inside the buffer, read forward to the target, re-read a
// window just before the buffer, and last call the seek callback. Returns the new position or a
// negative error. The target must not be negative, which mxio_seek checks.
int64_t seek_to(MXIOContext *s, int64_t offset, bool allow_refetch)
{
    // A protocol can state its own distance, as reading on may be much cheaper than a new request;
    // the threshold in the context is the fallback.
    int short_seek = s->short_seek_get ? s->short_seek_get(s->opaque) : 0;
    if (short_seek <= 0)
        short_seek = s->short_seek_threshold;
    // Recorded before buf_ptr moves, so that bytes beyond a target inside the buffer still get
    // flushed.
    if (s->write_flag)
        s->buf_ptr_max = std::max(s->buf_ptr, s->buf_ptr_max);
    const int64_t start = buffer_start(s);
    const int64_t valid = s->write_flag ? s->buf_ptr_max - s->buffer : s->buf_end - s->buffer;
    const int64_t offset1 = offset - start;

    // A target right at the end of the valid data counts as inside. Direct contexts go to the seek
    // callback instead, unless they have none.
    if ((!s->direct || !s->seek) && offset1 >= 0 && offset1 <= valid) {
        s->buf_ptr = s->buffer + offset1;
    } else if (!s->write_flag && !s->direct && offset1 >= 0 &&
               (!(s->seekable & MXIO_SEEKABLE_NORMAL) || offset1 <= valid + short_seek)) {
        while (s->pos < offset && !s->eof_reached) {
            // Everything buffered lies before the target.
            s->buf_ptr = s->buf_end;
            fill_buffer(s);
        }
        if (s->pos < offset)
            return s->error && s->error != MXERROR_EOF ? s->error : MXERROR_EOF;
        // The last fill usually overshoots. With pos 20000 and a target of 19000, buf_ptr goes
        // 1000 bytes before buf_end.
        s->buf_ptr = s->buf_end - (s->pos - offset);
    } else if (allow_refetch && !s->write_flag && !s->direct && offset1 < 0 &&
               -offset1 < s->buffer_size / 2 && s->seek && offset > 0) {
        // Re-read a window that starts before the target, so that the
        // parser's next small backward seeks stay inside the buffer.
        int64_t pos = std::max<int64_t>(0, start - s->buffer_size / 2);
        int64_t r = s->seek(s->opaque, pos, SEEK_SET);
        if (r < 0)
            return r;
        s->seek_count++;
        s->buf_ptr = s->buf_end = s->checksum_ptr = s->buffer;
        s->pos = pos;
        s->eof_reached = 0;
        fill_buffer(s);
        // The target normally lies in the new window or can be read to. Passing false bars a
        // second refetch, so the recursion ends after one level even if the fill came back short.
        return seek_to(s, offset, false);
    } else {
        // Pending bytes belong to the old position and have to be written before the source moves.
        if (s->write_flag)
            flush_buffer(s);
        if (!s->seek)
            return -EPIPE;
        int64_t r = s->seek(s->opaque, offset, SEEK_SET);
        if (r < 0)
            return r;
        s->seek_count++;
        // Emptying the read buffer forces a refill at the new position. When writing, buf_end
        // marks the capacity and must stay.
        if (!s->write_flag)
            s->buf_end = s->buffer;
        s->buf_ptr = s->buf_ptr_max = s->checksum_ptr = s->buffer;
        s->pos = offset;
    }
    // Reading may go on after a seek, even one that stayed inside the buffer after the end had
    // been hit.
    s->eof_reached = 0;
    return offset;
}

// Reads an N-byte integer, straight from the buffer when all N bytes are there, else byte by byte
// so that it can span a refill. Missing bytes count as 0 without an error: if the input ends after
// 12 34, a big-endian 32-bit read gives 0x12340000. Callers that care check mxio_feof.
template <int N, bool kBigEndian>
uint64_t read_uint(MXIOContext *s)
{
    uint64_t v = 0;
    if (s->buf_end - s->buf_ptr >= N) {
        const unsigned char *p = s->buf_ptr;
        s->buf_ptr += N;
        for (int i = 0; i < N; i++)
            v |= uint64_t(p[i]) << (kBigEndian ? 8 * (N - 1 - i) : 8 * i);
        return v;
    }
    for (int i = 0; i < N; i++)
        v |= uint64_t(mxio_r8(s)) << (kBigEndian ? 8 * (N - 1 - i) : 8 * i);
    return v;
}

template <int N, bool kBigEndian>
void write_uint(MXIOContext *s, uint64_t v)
{
    if (!s->write_flag)
        return;
    // Strictly more than N bytes must be free, so the fast path never fills the buffer completely.
    // mxio_w8 stores before it checks for room and relies on at least one free byte; it flushes as
    // soon as the last one is used.
    if (s->buf_end - s->buf_ptr > N) {
        for (int i = 0; i < N; i++)
            s->buf_ptr[i] = uint8_t(v >> (kBigEndian ? 8 * (N - 1 - i) : 8 * i));
        s->buf_ptr += N;
        return;
    }
    for (int i = 0; i < N; i++)
        mxio_w8(s, int(uint8_t(v >> (kBigEndian ? 8 * (N - 1 - i) : 8 * i))));
}

// Appends the UTF-8 form of ch when it fits before end (keeping room for
// the terminator).
void put_utf8(char **q, char *end, uint32_t ch)
{
    char tmp[4];
    int n;
    if (ch < 0x80) {
        tmp[0] = char(ch);
        n = 1;
    } else if (ch < 0x800) {
        tmp[0] = char(0xC0 | (ch >> 6));
        tmp[1] = char(0x80 | (ch & 0x3F));
        n = 2;
    } else if (ch < 0x10000) {
        // For example U+20AC becomes E2 82 AC.
        tmp[0] = char(0xE0 | (ch >> 12));
        tmp[1] = char(0x80 | ((ch >> 6) & 0x3F));
        tmp[2] = char(0x80 | (ch & 0x3F));
        n = 3;
    } else {
        tmp[0] = char(0xF0 | (ch >> 18));
        tmp[1] = char(0x80 | ((ch >> 12) & 0x3F));
        tmp[2] = char(0x80 | ((ch >> 6) & 0x3F));
        tmp[3] = char(0x80 | (ch & 0x3F));
        n = 4;
    }
    // A character is stored whole or not at all, so the output is never cut in the middle of a
    // sequence.
    if (end - *q >= n) {
        memcpy(*q, tmp, size_t(n));
        *q += n;
    }
}

// Converts UTF-16 to zero-terminated UTF-8. Returns the bytes consumed from the stream, terminator
// included, even when buf was too small for the text; reading continues to the terminator or
// maxlen, so the stream position does not depend on buflen.
template <bool kBigEndian>
int get_str16(MXIOContext *s, int maxlen, char *buf, int buflen)
{
    if (buflen <= 0)
        return -EINVAL;
    char *q = buf;
    char *end = buf + buflen - 1;
    int ret = 0;
    auto unit = [s] { return unsigned(kBigEndian ? mxio_rb16(s) : mxio_rl16(s)); };
    // A unit is read only if both its bytes lie within maxlen: with maxlen 5, two units are read
    // and the fifth byte stays in the stream. At the end of input the readers give 0, which ends
    // the loop like a terminator.
    while (ret + 1 < maxlen) {
        uint32_t ch = unit();
        ret += 2;
        if (!ch)
            break;
        if (ch >= 0xD800 && ch < 0xDC00 && ret + 1 < maxlen) {
            uint32_t lo = unit();
            ret += 2;
            if (lo >= 0xDC00 && lo < 0xE000) {
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                ch = 0x10000 + ((ch - 0xD800) << 10) + (lo - 0xDC00);
            } else {
                // The high surrogate has no partner and becomes U+FFFD. The unit read after it is
                // already consumed, so it is treated here as a character of its own: zero ends the
                // string, another surrogate gives a second U+FFFD.
                put_utf8(&q, end, 0xFFFD);
                if (!lo)
                    break;
                ch = lo >= 0xD800 && lo < 0xE000 ? 0xFFFD : lo;
            }
        } else if (ch >= 0xD800 && ch < 0xE000) {
            // A low surrogate without a high one before it, or a high one with no room for a
            // second unit within maxlen.
            ch = 0xFFFD;
        }
        put_utf8(&q, end, ch);
    }
    *q = 0;
    return ret;
}

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool next_utf8(const unsigned char **pp, uint32_t *out)
{
    const unsigned char *p = *pp;
    uint32_t c = *p++;
    int extra;
    uint32_t min;
    if (c < 0x80) {
        extra = 0;
        // The smallest value that needs this length; the check after the loop uses it to refuse
        // overlong forms.
        min = 0;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1;
        c &= 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        c &= 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        c &= 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    for (int i = 0; i < extra; i++) {
        // The string's terminating zero fails this test too, so a sequence cut off by the end of
        // the string is refused without reading past it.
        if ((*p & 0xC0) != 0x80)
            return false;
        c = (c << 6) | (*p++ & 0x3F);
    }
    // C0 80, for instance, decodes to 0, which is below the minimum 0x80 for two bytes. On failure
    // neither output is changed.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        return false;
    *pp = p;
    *out = c;
    return true;
}

// Writes UTF-8 text as UTF-16 with a terminator and returns the bytes written, terminator
// included; a null str gives just the terminator and 2. Invalid input stops the conversion, but
// the text before it and the terminator are still written, and the error is returned.
template <bool kBigEndian>
int put_str16(MXIOContext *s, const char *str)
{
    auto w16 = [s](unsigned v) { kBigEndian ? mxio_wb16(s, v) : mxio_wl16(s, v); };
    int ret = 0;
    int err = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(str ? str : "");
    while (*p) {
        uint32_t ch;
        if (!next_utf8(&p, &ch)) {
            mx_log(s, MX_LOG_ERROR, "Invalid UTF-8 sequence in mxio_put_str16%s\n",
                   kBigEndian ? "be" : "le");
            err = MXERROR_INVALIDDATA;
            break;
        }
        if (ch < 0x10000) {
            w16(ch);
            ret += 2;
        } else {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            ch -= 0x10000;
            w16(0xD800 | (ch >> 10));
            w16(0xDC00 | (ch & 0x3FF));
            ret += 4;
        }
    }
    w16(0);
    ret += 2;
    return err ? err : ret;
}

// ---- Dynamic buffers --------------------------------------------------------

constexpr int kDynIoBufferSize = 1024;
// 2^30 - 1, so sizes fit an int when they are returned to callers.
constexpr int64_t kDynMaxSize = 1073741823;
// Zero bytes placed after the content by mxio_close_dyn_buf and not counted in the size it
// returns.
constexpr int kDynPadding = 64;

// Growing memory behind a dynamic buffer context, reached through its opaque pointer. pos is where
// the next write goes and may lie beyond size after a seek; size is the end of the furthest write;
// allocated_size is the capacity of buffer. packets marks the length-prefixed variant.
struct DynBuffer {
    int64_t pos;
    int64_t size;
    int64_t allocated_size;
    uint8_t *buffer;
    bool packets;
};

int dyn_buf_write(void *opaque, uint8_t *buf, int size)
{
    auto *d = static_cast<DynBuffer *>(opaque);
    int64_t new_size = d->pos + size;
    if (size < 0 || new_size > kDynMaxSize)
        return -1;
    if (new_size > d->allocated_size) {
        // The first allocation fits exactly, later ones grow by about half to keep repeated small
        // writes cheap: 1000 becomes 1501, then 2252. The clamp to kDynMaxSize cannot fall below
        // new_size, which was checked above.
        int64_t cap = d->allocated_size ? d->allocated_size : new_size;
        while (cap < new_size)
            cap += cap / 2 + 1;
        cap = std::min(cap, kDynMaxSize);
        auto *nb = static_cast<uint8_t *>(mx_realloc(d->buffer, size_t(cap)));
        if (!nb)
            return -ENOMEM;
        // Stored only after success, so a failed reallocation leaves the earlier content in place.
        d->buffer = nb;
        d->allocated_size = cap;
    }
    // A seek beyond the end leaves a gap; it reads as zeros, not as old memory.
    if (d->pos > d->size)
        memset(d->buffer + d->size, 0, size_t(d->pos - d->size));
    if (size)
        memcpy(d->buffer + d->pos, buf, size_t(size));
    d->pos = new_size;
    d->size = std::max(d->size, d->pos);
    return size;
}

// Each callback call makes one record: a 4-byte big-endian length, then the payload. 1316 bytes
// are preceded by 00 00 05 24. The return value leaves the prefix out, since the caller counts
// payload.
int dyn_packet_buf_write(void *opaque, uint8_t *buf, int size)
{
    uint8_t hdr[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    int ret = dyn_buf_write(opaque, hdr, 4);
    if (ret < 0)
        return ret;
    return dyn_buf_write(opaque, buf, size);
}

int64_t dyn_buf_seek(void *opaque, int64_t offset, int whence)
{
    auto *d = static_cast<DynBuffer *>(opaque);
    if (whence == SEEK_CUR)
        offset += d->pos;
    else if (whence == SEEK_END)
        offset += d->size;
    else if (whence != SEEK_SET)
        return -EINVAL;
    // Positions past the current size are allowed; the next write there fills the gap with zeros.
    if (offset < 0 || offset > kDynMaxSize)
        return -EINVAL;
    d->pos = offset;
    return offset;
}

int open_dyn(MXIOContext **s, int io_size, bool packets)
{
    *s = nullptr;
    auto *d = static_cast<DynBuffer *>(mx_mallocz(sizeof(DynBuffer)));
    auto *io = static_cast<unsigned char *>(mx_malloc(size_t(io_size)));
    MXIOContext *c = nullptr;
    // The context is created only when both allocations worked, so the one check below covers the
    // three failures.
    if (d && io)
        c = mxio_alloc_context(io, io_size, 1, d, nullptr,
                               packets ? dyn_packet_buf_write : dyn_buf_write,
                               packets ? nullptr : dyn_buf_seek);
    if (!c) {
        mx_free(io);
        mx_free(d);
        return -ENOMEM;
    }
    d->packets = packets;
    // In packet mode the buffer size is also the packet limit, so writeout cannot pass more than
    // io_size bytes as one packet. A flush ends a packet early.
    c->max_packet_size = packets ? io_size : 0;
    *s = c;
    return 0;
}

// Frees the content too. mxio_close_dyn_buf therefore detaches d->buffer before calling this when
// it hands the content to its caller.
void free_dyn(MXIOContext *s)
{
    auto *d = static_cast<DynBuffer *>(s->opaque);
    mx_free(d->buffer);
    mx_free(d);
    mx_free(s->buffer);
    mxio_context_free(&s);
}

// Discards the data and adds up its size; opaque is the counter.
int null_buf_write(void *opaque, uint8_t *, int size)
{
    *static_cast<int64_t *>(opaque) += size;
    return size;
}

}  // namespace

// ---- Internal functions -------------------------------------------------------

URLContext *qxio_geturlcontext(MXIOContext *s)
{
    // The read callback's address identifies contexts made by qxio_fdopen, for which opaque is a
    // URLContext. qxio_fdopen installs it for write contexts as well, so this works in both
    // directions.
    if (s && s->read_packet == io_read_packet)
        return static_cast<URLContext *>(s->opaque);
    return nullptr;
}

// Wraps an open protocol instance in a context. Ownership of h passes only on success; after an
// error the caller still has to close it, as qxio_open_whitelist and mxio_accept do.
int qxio_fdopen(MXIOContext **s, URLContext *h)
{
    *s = nullptr;
    int max_packet_size = h->max_packet_size;
    // A packet protocol gets a buffer of one packet, so each fill asks for at most one.
    int buffer_size = max_packet_size ? max_packet_size : kQxIoBufferSize;
    auto *buffer = static_cast<unsigned char *>(mx_malloc(size_t(buffer_size)));
    if (!buffer)
        return -ENOMEM;
    MXIOContext *c = mxio_alloc_context(buffer, buffer_size, (h->flags & MXIO_FLAG_WRITE) != 0, h,
                                        io_read_packet, io_write_packet, io_seek);
    if (!c) {
        mx_free(buffer);
        return -ENOMEM;
    }
    if (h->protocol_whitelist && !(c->protocol_whitelist = mx_strdup(h->protocol_whitelist)))
        goto nomem;
    if (h->protocol_blacklist && !(c->protocol_blacklist = mx_strdup(h->protocol_blacklist)))
        goto nomem;
    c->direct = (h->flags & MXIO_FLAG_DIRECT) != 0;
    c->seekable = h->is_streamed ? 0 : MXIO_SEEKABLE_NORMAL;
    c->max_packet_size = max_packet_size;
    c->min_packet_size = h->min_packet_size;
    if (h->prot) {
        c->read_pause = io_read_pause;
        c->read_seek = io_read_seek;
        if (h->prot->url_read_seek)
            c->seekable |= MXIO_SEEKABLE_TIME;
    }
    c->short_seek_get = io_short_seek;
    *s = c;
    return 0;
nomem:
    // mxio_context_free does not free the I/O buffer, so that is done first. h is left alone.
    mx_free(c->buffer);
    mxio_context_free(&c);
    return -ENOMEM;
}

int qxio_open_whitelist(MXIOContext **s, const char *url, int flags, const MXIOInterruptCB *int_cb,
                        MXDictionary **options, const char *whitelist, const char *blacklist)
{
    MX_VALIDATE(s, -EINVAL);
    *s = nullptr;
    URLContext *h = nullptr;
    int err = qxurl_open_whitelist(&h, url, flags, int_cb, options, whitelist, blacklist, nullptr);
    if (err < 0)
        return err;
    err = qxio_fdopen(s, h);
    if (err < 0) {
        qxurl_close(h);
        return err;
    }
    return 0;
}

// All or nothing: a short read counts as broken data. If 10 bytes are wanted and 6 arrive, the
// result is MXERROR_INVALIDDATA, as it is at the end of input; other errors are passed on.
int qxio_read_size(MXIOContext *s, unsigned char *buf, int size)
{
    int r = mxio_read(s, buf, size);
    if (r == size)
        return r;
    return r < 0 && r != MXERROR_EOF ? r : MXERROR_INVALIDDATA;
}

int qxio_read_indirect(MXIOContext *s, unsigned char *buf, int size, const unsigned char **data)
{
    // When the bytes are already buffered, *data points into the context's buffer and no copy is
    // made. Such a pointer holds only until the next operation that refills or replaces the
    // buffer. Callers must read through *data, as buf may be untouched.
    if (!s->write_flag && size >= 0 && s->buf_end - s->buf_ptr >= size) {
        *data = s->buf_ptr;
        s->buf_ptr += size;
        return size;
    }
    *data = buf;
    return mxio_read(s, buf, size);
}

uint64_t qxio_read_varlen(MXIOContext *s)
{
    uint64_t v = 0;
    int tmp;
    do {
        tmp = mxio_r8(s);
        // Seven bits per byte, most significant group first, with the top bit set on each byte but
        // the last: 81 00 gives 128. qx_put_v writes this form.
        v = (v << 7) + uint64_t(tmp & 127);
    } while ((tmp & 128) && !s->eof_reached);
    return v;
}

// Reads one line ended by LF, CR, CR LF or a zero byte; the end of input reads as 0 and ends it
// too. Characters that do not fit are consumed and dropped. Returns the length stored, without the
// line ending.
int qx_get_line(MXIOContext *s, char *buf, int maxlen)
{
    int i = 0;
    int c;
    for (;;) {
        c = mxio_r8(s);
        if (c == '\n' || c == '\r' || !c)
            break;
        if (i < maxlen - 1)
            buf[i++] = char(c);
    }
    // After CR one more byte is read to swallow a following LF. Any other byte is put back, but at
    // the end of input no byte was read, so stepping back would repeat the CR.
    if (c == '\r' && mxio_r8(s) != '\n' && !mxio_feof(s))
        mxio_skip(s, -1);
    if (maxlen > 0)
        buf[i] = 0;
    return i;
}

int qx_get_chomp_line(MXIOContext *s, char *buf, int maxlen)
{
    int len = qx_get_line(s, buf, maxlen);
    while (len > 0 && mx_isspace((unsigned char)buf[len - 1]))
        buf[--len] = 0;
    return len;
}

int64_t qx_read_line_to_bprint(MXIOContext *s, MXBPrint *bp)
{
    char tmp[1024];
    int64_t total = 0;
    int c = 0;
    bool end = false;
    do {
        int len = 0;
        // The line is gathered in pieces of up to 1024 bytes, so the print buffer is not called
        // for each character and lines may be of any length.
        while (len < int(sizeof(tmp))) {
            c = mxio_r8(s);
            end = c == '\r' || c == '\n' || c == 0;
            if (end)
                break;
            tmp[len++] = char(c);
        }
        mx_bprint_append_data(bp, tmp, unsigned(len));
        total += len;
    } while (!end);
    if (c == '\r' && mxio_r8(s) != '\n' && !mxio_feof(s))
        mxio_skip(s, -1);
    if (!c && s->error)
        return s->error;
    if (!c && !total && mxio_feof(s))
        return MXERROR_EOF;
    return total;
}

int64_t qx_read_line_to_bprint_overwrite(MXIOContext *s, MXBPrint *bp)
{
    mx_bprint_clear(bp);
    int64_t ret = qx_read_line_to_bprint(s, bp);
    if (ret < 0)
        return ret;
    // A print buffer that could not hold the whole line is reported as out of memory instead of
    // returning cut text.
    if (!mx_bprint_is_complete(bp))
        return -ENOMEM;
    return bp->len;
}

// Makes sure that the next buf_size bytes read can be sought back over on a source that cannot
// seek. Nothing is done for seekable sources, contexts without a read callback, or when the buffer
// is large enough already.
int qxio_ensure_seekback(MXIOContext *s, int64_t buf_size)
{
    if (buf_size < 0)
        return -EINVAL;
    const int64_t filled = s->buf_end - s->buffer;
    // Space for the bytes already consumed, the wanted range and one more refill unit, because
    // fill_buffer starts over at the beginning unless a whole unit still fits. With 100 bytes
    // consumed, buf_size 10000 and a unit of 4096, 14196 bytes are needed.
    const int64_t needed = buf_size + (s->buf_ptr - s->buffer) + refill_unit(s);
    if (needed < filled || needed <= s->buffer_size || s->seekable || !s->read_packet)
        return 0;
    if (needed > INT_MAX)
        return -EINVAL;
    auto *b = static_cast<unsigned char *>(mx_malloc(size_t(needed)));
    if (!b)
        return -ENOMEM;
    memcpy(b, s->buffer, size_t(filled));
    // Offsets are taken while the old buffer exists, as its pointers mean nothing once it is
    // freed.
    const int64_t ptr_off = s->buf_ptr - s->buffer;
    const int64_t sum_off = s->checksum_ptr ? s->checksum_ptr - s->buffer : -1;
    mx_free(s->buffer);
    s->buffer = b;
    // orig_buffer_size is left alone, which lets fill_buffer return to the normal size later.
    s->buffer_size = int(needed);
    s->buf_ptr = b + ptr_off;
    s->buf_end = b + filled;
    s->buf_ptr_max = b;
    if (sum_off >= 0)
        s->checksum_ptr = b + sum_off;
    return 0;
}

// Puts the probed bytes back in front of the buffered ones, so that reading starts again at
// position 0 without a seek. Takes ownership of *bufp in every case: it becomes the context's
// buffer or is freed on failure.
int qxio_rewind_with_probe_data(MXIOContext *s, unsigned char **bufp, int buf_size)
{
    unsigned char *buf = *bufp;
    *bufp = nullptr;
    const int64_t held = s->buf_end - s->buffer;
    const int64_t start = s->pos - held;
    // The probe data are the stream's first buf_size bytes: they must reach
    // the buffered data, and the source cannot be behind them.
    if (s->write_flag || buf_size < 0 || start > buf_size || s->pos < buf_size) {
        mx_free(buf);
        return -EINVAL;
    }
    // Bytes present in both the probe data and the buffer. With buf_size 2048, pos 3000 and 1500
    // bytes held, start is 1500, overlap 548 and new_size 2048 + 1500 - 548 = 3000. new_size
    // always equals the old pos, so the source itself need not move.
    const int64_t overlap = buf_size - start;
    const int64_t new_size = buf_size + held - overlap;
    // Not smaller than the buffer it replaces, so that later fills keep their room.
    const int64_t alloc = std::max<int64_t>(s->buffer_size, new_size);
    if (alloc > INT_MAX) {
        mx_free(buf);
        return -EINVAL;
    }
    if (alloc > buf_size) {
        auto *nb = static_cast<unsigned char *>(mx_realloc(buf, size_t(alloc)));
        if (!nb) {
            mx_free(buf);
            return -ENOMEM;
        }
        buf = nb;
    }
    memcpy(buf + buf_size, s->buffer + overlap, size_t(held - overlap));
    mx_free(s->buffer);
    s->buffer = s->buf_ptr = s->buf_ptr_max = s->checksum_ptr = buf;
    s->buffer_size = int(alloc);
    s->pos = new_size;
    s->buf_end = buf + new_size;
    s->eof_reached = 0;
    return 0;
}

// Replaces the buffer and keeps the unread bytes; those already consumed are lost to backward
// seeks. Pending output is flushed first.
int qxio_set_buf_size(MXIOContext *s, int buf_size)
{
    if (buf_size <= 0)
        return -EINVAL;
    if (s->write_flag)
        mxio_flush(s);
    // Consumed bytes are dropped with the old buffer, so they have to enter the checksum now.
    update_checksum_to(s, s->buf_ptr);
    const int unread = s->write_flag ? 0 : int(s->buf_end - s->buf_ptr);
    // Unread data wins over the requested size. Asking for 1000 with 3000 bytes unread allocates
    // 3000, and fill_buffer shrinks to 1000 once they are consumed.
    const int alloc = std::max(buf_size, unread);
    auto *b = static_cast<unsigned char *>(mx_malloc(size_t(alloc)));
    if (!b)
        return -ENOMEM;
    if (unread)
        memcpy(b, s->buf_ptr, size_t(unread));
    mx_free(s->buffer);
    s->buffer = s->buf_ptr = s->buf_ptr_max = s->checksum_ptr = b;
    s->buffer_size = alloc;
    s->orig_buffer_size = buf_size;
    // buf_end is the end of the capacity when writing, but the end of the valid data when reading.
    s->buf_end = s->write_flag ? b + alloc : b + unread;
    return 0;
}

void qxio_fill(MXIOContext *s, int b, int count)
{
    if (!s->write_flag)
        return;
    while (count > 0) {
        // Goes in pieces of the free space, flushing each time the buffer is full, so count may
        // exceed the buffer size.
        int len = std::min(int(s->buf_end - s->buf_ptr), count);
        memset(s->buf_ptr, b, size_t(len));
        s->buf_ptr += len;
        if (s->buf_ptr >= s->buf_end)
            flush_buffer(s);
        count -= len;
    }
}

// Bytes that qx_put_v needs: 1 for 0 to 127, 2 from 128, and 10 for the largest 64-bit value.
int qx_get_v_length(uint64_t val)
{
    int i = 1;
    while (val >>= 7)
        i++;
    return i;
}

void qx_put_v(MXIOContext *s, uint64_t val)
{
    // Groups of seven bits from the top, with the continuation bit on each but the last: 300
    // becomes 82 2C.
    for (int i = qx_get_v_length(val) - 1; i > 0; i--)
        mxio_w8(s, int(128 | uint8_t(val >> (7 * i))));
    mxio_w8(s, int(val & 127));
}

int qxio_open_dyn_packet_buf(MXIOContext **s, int max_packet_size)
{
    if (max_packet_size <= 0) {
        *s = nullptr;
        return -EINVAL;
    }
    return open_dyn(s, max_packet_size, true);
}

void qxio_free_dyn_buf(MXIOContext **s)
{
    if (!s || !*s)
        return;
    free_dyn(*s);
    *s = nullptr;
}

int qxio_open_null_buf(MXIOContext **s)
{
    *s = nullptr;
    auto *count = static_cast<int64_t *>(mx_mallocz(sizeof(int64_t)));
    auto *io = static_cast<unsigned char *>(mx_malloc(kDynIoBufferSize));
    MXIOContext *c = nullptr;
    if (count && io)
        c = mxio_alloc_context(io, kDynIoBufferSize, 1, count, nullptr, null_buf_write, nullptr);
    if (!c) {
        mx_free(io);
        mx_free(count);
        return -ENOMEM;
    }
    *s = c;
    return 0;
}

int qxio_close_null_buf(MXIOContext *s)
{
    if (!s)
        return 0;
    // Bytes still in the buffer have not reached the counter yet.
    mxio_flush(s);
    auto *count = static_cast<int64_t *>(s->opaque);
    int64_t n = *count;
    mx_free(count);
    mx_free(s->buffer);
    mxio_context_free(&s);
    // Counts beyond INT_MAX are reported as INT_MAX.
    return int(std::min<int64_t>(n, INT_MAX));
}

// Starts a checksum at the current position. While it is active, mxio_read and mxio_write give up
// their paths around the buffer, because hashing works on buffered bytes.
void qxio_init_checksum(MXIOContext *s,
                        unsigned long (*update_checksum)(unsigned long c, const uint8_t *p,
                                                         unsigned int len),
                        unsigned long checksum)
{
    s->update_checksum = update_checksum;
    if (update_checksum) {
        s->checksum = checksum;
        s->checksum_ptr = s->buf_ptr;
    }
}

unsigned long qxio_get_checksum(MXIOContext *s)
{
    // Covers the bytes up to the current position, not those buffered ahead. The checksum is then
    // switched off, so a second call returns the same value.
    update_checksum_to(s, s->buf_ptr);
    s->update_checksum = nullptr;
    return s->checksum;
}

// This and the next two functions have the signature qxio_init_checksum expects. They add no
// inversion of their own, so the start value and any final step are up to the caller.
unsigned long qx_crc04C11DB7_update(unsigned long checksum, const uint8_t *buf, unsigned int len)
{
    return mx_crc(mx_crc_get_table(MX_CRC_32_IEEE), uint32_t(checksum), buf, len);
}

unsigned long qx_crcEDB88320_update(unsigned long checksum, const uint8_t *buf, unsigned int len)
{
    return mx_crc(mx_crc_get_table(MX_CRC_32_IEEE_LE), uint32_t(checksum), buf, len);
}

unsigned long qx_crcA001_update(unsigned long checksum, const uint8_t *buf, unsigned int len)
{
    return mx_crc(mx_crc_get_table(MX_CRC_16_ANSI_LE), uint32_t(checksum), buf, len);
}

// ---- Public functions -----------------------------------------------------------

extern "C" {

MXIOContext *mxio_alloc_context(unsigned char *buffer, int buffer_size, int write_flag,
                                void *opaque, int (*read_packet)(void *, uint8_t *, int),
                                int (*write_packet)(void *, uint8_t *, int),
                                int64_t (*seek)(void *, int64_t, int))
{
    // Callbacks need at least one byte to work with. Without any, an empty buffer is accepted.
    if (buffer_size < 0 || (buffer_size < 1 && (read_packet || write_packet)) ||
        (buffer_size && !buffer)) {
        mx_log(nullptr, MX_LOG_ERROR, "Invalid I/O buffer of %d bytes\n", buffer_size);
        return nullptr;
    }
    auto *s = static_cast<MXIOContext *>(mx_mallocz(sizeof(MXIOContext)));
    if (!s)
        return nullptr;
    qx_option_tree_grew();
    s->mx_class = &kIoClass;
    mx_opt_set_defaults(s);
    s->buffer = s->buf_ptr = s->buf_ptr_max = s->checksum_ptr = buffer;
    s->buffer_size = s->orig_buffer_size = buffer_size;
    s->write_flag = write_flag ? 1 : 0;
    s->opaque = opaque;
    s->read_packet = read_packet;
    s->write_packet = write_packet;
    s->seek = seek;
    // A writer may use the whole buffer. A reader without callback treats it as the complete
    // input, with pos at its end, so 100 bytes cover positions 0 to 99. A reader with a callback
    // starts empty, which makes its first read fill the buffer.
    if (s->write_flag || !read_packet) {
        s->buf_end = buffer + buffer_size;
        if (!s->write_flag)
            s->pos = buffer_size;
    } else {
        s->buf_end = buffer;
    }
    s->seekable = seek ? MXIO_SEEKABLE_NORMAL : 0;
    s->short_seek_threshold = kShortSeekThreshold;
    s->current_type = MXIO_DATA_MARKER_UNKNOWN;
    s->last_time = MX_NOPTS_VALUE;
    return s;
}

// Frees the context but not its I/O buffer or opaque, which the caller handles first. The
// blacklist is freed by hand because, unlike the whitelist, it is not in the option table.
void mxio_context_free(MXIOContext **ps)
{
    if (!ps || !*ps)
        return;
    MXIOContext *s = *ps;
    mx_opt_free(s);
    mx_free(s->protocol_blacklist);
    mx_freep(ps);
}

int mxio_open(MXIOContext **s, const char *url, int flags)
{
    return mxio_open2(s, url, flags, nullptr, nullptr);
}

int mxio_open2(MXIOContext **s, const char *url, int flags, const MXIOInterruptCB *int_cb,
               MXDictionary **options)
{
    return qxio_open_whitelist(s, url, flags, int_cb, options, nullptr, nullptr);
}

int mxio_close(MXIOContext *s)
{
    if (!s)
        return 0;
    mxio_flush(s);
    // Taken before the context goes away, as the protocol instance is closed last. For a context
    // over caller callbacks it is nullptr, and what opaque points to is left to the caller.
    URLContext *h = qxio_geturlcontext(s);
    mx_freep(&s->buffer);
    if (s->write_flag)
        mx_log(s, MX_LOG_DEBUG, "Statistics: %d seeks, %d writeouts\n", s->seek_count,
               s->writeout_count);
    else
        mx_log(s, MX_LOG_DEBUG, "Statistics: %lld bytes read, %d seeks\n",
               (long long)s->bytes_read, s->seek_count);
    mxio_context_free(&s);
    return h ? qxurl_close(h) : 0;
}

int mxio_closep(MXIOContext **s)
{
    if (!s)
        return 0;
    int ret = mxio_close(*s);
    *s = nullptr;
    return ret;
}

int mxio_accept(MXIOContext *s, MXIOContext **c)
{
    MX_VALIDATE(s && c, -EINVAL);
    *c = nullptr;
    URLContext *sc = qxio_geturlcontext(s);
    // Only contexts over a protocol instance can accept connections.
    if (!sc)
        return -EBADF;
    URLContext *cc = nullptr;
    int ret = qxurl_accept(sc, &cc);
    if (ret < 0)
        return ret;
    ret = qxio_fdopen(c, cc);
    if (ret < 0)
        qxurl_close(cc);
    return ret;
}

int mxio_handshake(MXIOContext *c)
{
    URLContext *cc = qxio_geturlcontext(c);
    if (!cc)
        return -EBADF;
    return qxurl_handshake(cc);
}

// Returns 0 at the end of input or on error, just as for a real zero byte; mxio_feof tells them
// apart.
int mxio_r8(MXIOContext *s)
{
    if (s->buf_ptr >= s->buf_end)
        fill_buffer(s);
    if (s->buf_ptr < s->buf_end)
        return *s->buf_ptr++;
    return 0;
}

unsigned int mxio_rl16(MXIOContext *s) { return unsigned(read_uint<2, false>(s)); }
unsigned int mxio_rl24(MXIOContext *s) { return unsigned(read_uint<3, false>(s)); }
unsigned int mxio_rl32(MXIOContext *s) { return unsigned(read_uint<4, false>(s)); }
uint64_t mxio_rl64(MXIOContext *s) { return read_uint<8, false>(s); }
unsigned int mxio_rb16(MXIOContext *s) { return unsigned(read_uint<2, true>(s)); }
unsigned int mxio_rb24(MXIOContext *s) { return unsigned(read_uint<3, true>(s)); }
unsigned int mxio_rb32(MXIOContext *s) { return unsigned(read_uint<4, true>(s)); }
uint64_t mxio_rb64(MXIOContext *s) { return read_uint<8, true>(s); }

// Reads until size bytes are delivered or the source gives no more. A short count is returned as
// it is; an error or MXERROR_EOF comes back only if nothing was read, so the reason for a short
// read shows up on the next call.
int mxio_read(MXIOContext *s, unsigned char *buf, int size)
{
    if (size < 0)
        return -EINVAL;
    const int size1 = size;
    if (s->write_flag) {
        // Output contexts keep no input in their buffer.
        while (size > 0 && s->read_packet) {
            int len = read_callback(s, buf, size);
            if (len <= 0) {
                if (size1 == size)
                    return len ? len : MXERROR_EOF;
                break;
            }
            buf += len;
            size -= len;
        }
        return size1 - size;
    }
    while (size > 0) {
        int len = int(std::min<int64_t>(s->buf_end - s->buf_ptr, size));
        if (len > 0) {
            copy_out(buf, s->buf_ptr, size_t(len));
            buf += len;
            s->buf_ptr += len;
            size -= len;
            continue;
        }
        // The size test applies to what is left after the buffered bytes. With a 32768-byte buffer
        // holding 100, a request for 40000 copies 100 and reads the other 39900 directly. An
        // active checksum rules this out, as it would miss the bytes.
        if ((s->direct || size >= s->buffer_size) && !s->update_checksum && s->read_packet) {
            // Requests of a whole buffer or more go straight into the
            // caller's memory: a copy through the buffer would cost a fifth
            // of the throughput.
            len = read_callback(s, buf, size);
            if (len <= 0) {
                s->eof_reached = 1;
                if (len < 0)
                    s->error = len;
                break;
            }
            s->pos += len;
            s->bytes_read += len;
            buf += len;
            size -= len;
            // The buffered bytes no longer end at s->pos, so they are dropped to keep position
            // arithmetic right.
            s->buf_ptr = s->buf_end = s->buffer;
        } else {
            fill_buffer(s);
            // The fill brought nothing, so another round would not help.
            if (s->buf_end == s->buf_ptr)
                break;
        }
    }
    if (size1 == size) {
        if (s->error)
            return s->error;
        if (mxio_feof(s))
            return MXERROR_EOF;
    }
    return size1 - size;
}

// Returns what is buffered, or the result of one fill, without waiting for the full size. This
// suits live sources, where mxio_read would block until everything has arrived.
int mxio_read_partial(MXIOContext *s, unsigned char *buf, int size)
{
    if (size < 0)
        return -1;
    if (s->read_packet && s->write_flag) {
        int len = read_callback(s, buf, size);
        // With a packet size set, 0 can be an empty packet and is returned as such; for a plain
        // stream it is turned into the end of input.
        if (len == 0 && !s->max_packet_size) {
            mx_log(s, MX_LOG_WARNING, "Invalid return value 0 for stream protocol\n");
            len = MXERROR_EOF;
        }
        if (len > 0)
            s->pos += len;
        return len;
    }
    int len = int(s->buf_end - s->buf_ptr);
    if (len == 0) {
        fill_buffer(s);
        len = int(s->buf_end - s->buf_ptr);
    }
    len = std::min(len, size);
    if (len > 0)
        copy_out(buf, s->buf_ptr, size_t(len));
    s->buf_ptr += len;
    if (!len && size) {
        if (s->error)
            return s->error;
        if (mxio_feof(s))
            return MXERROR_EOF;
    }
    return len;
}

int64_t mxio_seek(MXIOContext *s, int64_t offset, int whence)
{
    if (!s)
        return -EINVAL;
    // The force flag is accepted but ignored. Seeking from the end is refused; a caller that needs
    // it can compute the target from mxio_size.
    whence &= ~MXSEEK_FORCE;
    if (whence != SEEK_SET && whence != SEEK_CUR)
        return -EINVAL;
    if (whence == SEEK_CUR) {
        int64_t cur = qxio_tell(s);
        // A plain position query ends here, so it works on sources that cannot seek and leaves the
        // end flag alone.
        if (offset == 0)
            return cur;
        if (offset > INT64_MAX - cur)
            return -EINVAL;
        offset += cur;
    }
    if (offset < 0)
        return -EINVAL;
    return seek_to(s, offset, true);
}

int64_t mxio_skip(MXIOContext *s, int64_t offset) { return mxio_seek(s, offset, SEEK_CUR); }

int64_t mxio_tell(MXIOContext *s) { return mxio_seek(s, 0, SEEK_CUR); }

int mxio_feof(MXIOContext *s) { return s ? s->eof_reached : 0; }

int64_t mxio_size(MXIOContext *s)
{
    if (!s)
        return -EINVAL;
    // An output context knows its size from what it has written, without asking the callback.
    if (s->written)
        return s->written;
    if (!s->seek)
        return -ENOSYS;
    int64_t size = s->seek(s->opaque, 0, MXSEEK_SIZE);
    if (size < 0) {
        // Without a size query, the last byte's position plus one is used: for 1000 bytes the seek
        // gives 999. The source is then moved back to s->pos, where the context expects it.
        if ((size = s->seek(s->opaque, -1, SEEK_END)) < 0)
            return size;
        size++;
        s->seek(s->opaque, s->pos, SEEK_SET);
    }
    return size;
}

int64_t mxio_seek_time(MXIOContext *s, int stream_index, int64_t timestamp, int flags)
{
    if (!s || !s->read_seek)
        return -ENOSYS;
    int64_t ret = s->read_seek(s->opaque, stream_index, timestamp, flags);
    if (ret >= 0) {
        // The buffered bytes belong to the position before the time seek, so they are dropped once
        // it has succeeded.
        s->buf_ptr = s->buf_end = s->buf_ptr_max = s->checksum_ptr = s->buffer;
        s->eof_reached = 0;
        int64_t pos = s->seek ? s->seek(s->opaque, 0, SEEK_CUR) : -ENOSYS;
        // The new byte position is asked from the source. A callback answering -ENOSYS is
        // tolerated and s->pos stays as it was; other errors are returned.
        if (pos >= 0)
            s->pos = pos;
        else if (pos != -ENOSYS)
            ret = pos;
    }
    return ret;
}

int mxio_pause(MXIOContext *s, int pause)
{
    if (!s || !s->read_pause)
        return -ENOSYS;
    return s->read_pause(s->opaque, pause);
}

int mxio_get_str(MXIOContext *s, int maxlen, char *buf, int buflen)
{
    if (buflen <= 0)
        return -EINVAL;
    // Characters that can be stored, keeping one byte for the terminator. With maxlen 10 and
    // buflen 4, reading "hello" and its zero stores "hel", skips the rest and returns 6, the bytes
    // consumed.
    int n = std::min(buflen - 1, std::max(maxlen, 0));
    int i;
    for (i = 0; i < n; i++) {
        if (!(buf[i] = char(mxio_r8(s))))
            return i + 1;
    }
    buf[i] = 0;
    // The rest of the field is read and dropped up to its terminator or maxlen, so the stream ends
    // up in the same place whatever buflen is.
    for (; i < maxlen; i++) {
        if (!mxio_r8(s))
            return i + 1;
    }
    return std::max(maxlen, 0);
}

int mxio_get_str16le(MXIOContext *s, int maxlen, char *buf, int buflen)
{
    return get_str16<false>(s, maxlen, buf, buflen);
}

int mxio_get_str16be(MXIOContext *s, int maxlen, char *buf, int buflen)
{
    return get_str16<true>(s, maxlen, buf, buflen);
}

int mxio_read_to_bprint(MXIOContext *h, MXBPrint *pb, size_t max_size)
{
    unsigned char buf[1024];
    while (max_size) {
        int ret = mxio_read(h, buf, int(std::min(max_size, sizeof(buf))));
        // The end of input counts as success, as does reaching max_size; the caller finds out how
        // much there was from the print buffer.
        if (ret == MXERROR_EOF)
            return 0;
        if (ret <= 0)
            return ret;
        mx_bprint_append_data(pb, reinterpret_cast<const char *>(buf), unsigned(ret));
        if (!mx_bprint_is_complete(pb))
            return -ENOMEM;
        max_size -= size_t(ret);
    }
    return 0;
}

void mxio_w8(MXIOContext *s, int b)
{
    if (!s->write_flag)
        return;
    *s->buf_ptr++ = uint8_t(b);
    // Flushing right when the buffer fills up leaves room for the next byte, which is stored
    // without a check.
    if (s->buf_ptr >= s->buf_end)
        flush_buffer(s);
}

void mxio_write(MXIOContext *s, const unsigned char *buf, int size)
{
    if (!s->write_flag || size <= 0)
        return;
    if (s->direct && !s->update_checksum) {
        // Buffered bytes come earlier in the stream, so they go out before the data that bypasses
        // the buffer.
        mxio_flush(s);
        writeout(s, buf, size);
        return;
    }
    while (size > 0) {
        int len = std::min(int(s->buf_end - s->buf_ptr), size);
        memcpy(s->buf_ptr, buf, size_t(len));
        s->buf_ptr += len;
        if (s->buf_ptr >= s->buf_end)
            flush_buffer(s);
        buf += len;
        size -= len;
    }
}

void mxio_wl16(MXIOContext *s, unsigned int val) { write_uint<2, false>(s, val); }
void mxio_wb16(MXIOContext *s, unsigned int val) { write_uint<2, true>(s, val); }
void mxio_wl24(MXIOContext *s, unsigned int val) { write_uint<3, false>(s, val); }
void mxio_wb24(MXIOContext *s, unsigned int val) { write_uint<3, true>(s, val); }
void mxio_wl32(MXIOContext *s, unsigned int val) { write_uint<4, false>(s, val); }
void mxio_wb32(MXIOContext *s, unsigned int val) { write_uint<4, true>(s, val); }
void mxio_wl64(MXIOContext *s, uint64_t val) { write_uint<8, false>(s, val); }
void mxio_wb64(MXIOContext *s, uint64_t val) { write_uint<8, true>(s, val); }

int mxio_put_str(MXIOContext *s, const char *str)
{
    // A null string is written as an empty one. The returned count includes the terminator.
    if (!str) {
        mxio_w8(s, 0);
        return 1;
    }
    size_t len = strlen(str) + 1;
    if (len > INT_MAX)
        return -EINVAL;
    mxio_write(s, reinterpret_cast<const unsigned char *>(str), int(len));
    return int(len);
}

int mxio_put_str16le(MXIOContext *s, const char *str) { return put_str16<false>(s, str); }
int mxio_put_str16be(MXIOContext *s, const char *str) { return put_str16<true>(s, str); }

int mxio_printf(MXIOContext *s, const char *fmt, ...)
{
    char buf[4096];
    va_list vl;
    va_start(vl, fmt);
    int len = vsnprintf(buf, sizeof(buf), fmt, vl);
    va_end(vl);
    if (len < 0)
        return -EINVAL;
    // vsnprintf reports the full length even when it had to cut, so this limits the write to the
    // 4095 characters present. Longer output is truncated, and the cut length is returned.
    len = std::min(len, int(sizeof(buf)) - 1);
    mxio_write(s, reinterpret_cast<const unsigned char *>(buf), len);
    return len;
}

void mxio_flush(MXIOContext *s)
{
    if (!s || !s->write_flag)
        return;
    // Data behind the write position were written before a seek back inside
    // the buffer; the position returns to where the caller left it.
    int64_t seekback = s->buf_ptr < s->buf_ptr_max ? s->buf_ptr - s->buf_ptr_max : 0;
    // The distance is computed before this call because it resets both pointers. After 100 bytes
    // and a seek back to 40, all 100 are written and the seek then goes back by 60.
    flush_buffer(s);
    if (seekback)
        mxio_seek(s, seekback, SEEK_CUR);
}

void mxio_write_marker(MXIOContext *s, int64_t time, enum MXIODataMarkerType type)
{
    if (type == MXIO_DATA_MARKER_FLUSH_POINT) {
        // A flush point is only a hint: less than min_packet_size bytes stay buffered to avoid
        // small packets.
        if (s->buf_ptr - s->buffer >= s->min_packet_size)
            mxio_flush(s);
        return;
    }
    if (!s->write_data_type)
        return;
    if (type == MXIO_DATA_MARKER_BOUNDARY_POINT && s->ignore_boundary_point)
        type = MXIO_DATA_MARKER_UNKNOWN;
    // An unknown marker matters only as the end of a header or trailer; elsewhere it would just
    // force a needless flush.
    if (type == MXIO_DATA_MARKER_UNKNOWN && s->current_type != MXIO_DATA_MARKER_HEADER &&
        s->current_type != MXIO_DATA_MARKER_TRAILER)
        return;
    if ((type == MXIO_DATA_MARKER_HEADER || type == MXIO_DATA_MARKER_TRAILER) &&
        type == s->current_type)
        return;
    // The buffered bytes have to go out under the old type and time before the new ones take
    // effect.
    mxio_flush(s);
    s->current_type = type;
    s->last_time = time;
}

int mxio_open_dyn_buf(MXIOContext **s)
{
    MX_VALIDATE(s, -EINVAL);
    return open_dyn(s, kDynIoBufferSize, false);
}

int mxio_get_dyn_buf(MXIOContext *s, uint8_t **pbuffer)
{
    MX_VALIDATE(pbuffer, -EINVAL);
    if (!s) {
        *pbuffer = nullptr;
        return 0;
    }
    mxio_flush(s);
    auto *d = static_cast<DynBuffer *>(s->opaque);
    *pbuffer = d->buffer;
    // The content still belongs to the context: it can move with the next write and goes away when
    // the context is freed. No padding is added here.
    return int(d->size);
}

int mxio_close_dyn_buf(MXIOContext *s, uint8_t **pbuffer)
{
    MX_VALIDATE(pbuffer, -EINVAL);
    *pbuffer = nullptr;
    if (!s)
        return 0;
    mxio_flush(s);
    auto *d = static_cast<DynBuffer *>(s->opaque);
    int err = s->error;
    if (!err && !d->packets) {
        static const uint8_t zeros[kDynPadding] = {};
        // A seek may have left pos elsewhere, so the padding is placed at the end of the content.
        // 100 bytes become 164 in memory, and size is then taken back to 100.
        d->pos = d->size;
        int r = dyn_buf_write(d, const_cast<uint8_t *>(zeros), kDynPadding);
        if (r < 0)
            err = r;
        else
            d->size -= kDynPadding;
    }
    // Read before free_dyn releases the structure.
    int size = int(d->size);
    if (err < 0) {
        // A buffer that lost data is not handed out as if it were whole.
        free_dyn(s);
        return err;
    }
    *pbuffer = d->buffer;
    // Detached so that free_dyn leaves the content alone; from here on the caller owns it.
    d->buffer = nullptr;
    free_dyn(s);
    return size;
}

}  // extern "C"
