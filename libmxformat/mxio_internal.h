// Byte I/O internals shared by the protocols and demuxers of libmxformat.
#ifndef MXFORMAT_MXIO_INTERNAL_H
#define MXFORMAT_MXIO_INTERNAL_H

#include <cstdint>

#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxutil/bprint.h"

// Default buffer size and refill unit when max_packet_size is 0.
constexpr int kQxIoBufferSize = 32768;

// Wraps a connected protocol instance; the context owns it from then on
// (mxio_close closes it). 0 or -ENOMEM, with *s NULL on failure.
int qxio_fdopen(MXIOContext **s, URLContext *h);
// mxio_open2 with protocol lists for the instance.
int qxio_open_whitelist(MXIOContext **s, const char *url, int flags,
                        const MXIOInterruptCB *int_cb, MXDictionary **options,
                        const char *whitelist, const char *blacklist);
// The instance behind a context made by qxio_fdopen, else nullptr.
URLContext *qxio_geturlcontext(MXIOContext *s);

// mxio_read that must deliver exactly size bytes: MXERROR_INVALIDDATA for a
// short read; errors of the source pass through.
int qxio_read_size(MXIOContext *s, unsigned char *buf, int size);
// Points *data into the buffer when size bytes are there (no copy), else
// reads into buf and points *data at it. Returns the count or an error.
int qxio_read_indirect(MXIOContext *s, unsigned char *buf, int size, const unsigned char **data);
// A count of contexts ever made that can sit in a session's option tree
// (sessions, byte I/O, protocol instances): while it stands still, a tree
// searched before holds no object that was not there then.
uint64_t qx_option_tree_generation();
void qx_option_tree_grew();

// mxio_tell without the call, for loops that ask once per small record.
inline int64_t qxio_tell(const MXIOContext *s)
{
    return s->write_flag ? s->pos + (s->buf_ptr - s->buffer)
                         : s->pos - (s->buf_end - s->buf_ptr);
}
// Unsigned number in 7-bit groups, most significant first.
uint64_t qxio_read_varlen(MXIOContext *s);

// Reads one line ending in "\n", "\r", "\r\n", NUL or the end of stream and
// stores at most maxlen - 1 of its characters, without the terminator (the
// rest of a long line is consumed). Returns the stored length; mxio_feof
// tells an empty line from the end.
int qx_get_line(MXIOContext *s, char *buf, int maxlen);
// qx_get_line without trailing blanks and control whitespace.
int qx_get_chomp_line(MXIOContext *s, char *buf, int maxlen);
// Appends one line of any length, without its terminator; returns its
// length, the source's error, or MXERROR_EOF when nothing was read at the end.
int64_t qx_read_line_to_bprint(MXIOContext *s, MXBPrint *bp);
// Same after clearing bp; -ENOMEM when bp truncated the line.
int64_t qx_read_line_to_bprint_overwrite(MXIOContext *s, MXBPrint *bp);

// Makes the next buf_size bytes readable again after a backward seek
// without touching the source; no effect on seekable contexts. 0 or -ENOMEM.
int qxio_ensure_seekback(MXIOContext *s, int64_t buf_size);
// Restarts the context at position 0 from the first buf_size bytes of the
// stream in *bufp (allocated with mx_malloc; always taken, *bufp becomes
// NULL), without seeking the source. -EINVAL when the data do not join.
int qxio_rewind_with_probe_data(MXIOContext *s, unsigned char **bufp, int buf_size);
// New buffer of buf_size bytes, recorded as orig_buffer_size. Unread input
// and gathered output are kept. 0, -EINVAL or -ENOMEM.
int qxio_set_buf_size(MXIOContext *s, int buf_size);

void qxio_fill(MXIOContext *s, int b, int count);
void qx_put_v(MXIOContext *s, uint64_t val);
int qx_get_v_length(uint64_t val);

// Dynamic buffers: the packet form writes every chunk after its length as a
// 32-bit big-endian number and cannot seek.
int qxio_open_dyn_packet_buf(MXIOContext **s, int max_packet_size);
void qxio_free_dyn_buf(MXIOContext **s);
// A sink that only counts what is written.
int qxio_open_null_buf(MXIOContext **s);
int qxio_close_null_buf(MXIOContext *s);

// Running checksum over consumed (or produced) bytes.
void qxio_init_checksum(MXIOContext *s,
                        unsigned long (*update_checksum)(unsigned long c, const uint8_t *p,
                                                         unsigned int len),
                        unsigned long checksum);
// The checksum so far; ends checksumming.
unsigned long qxio_get_checksum(MXIOContext *s);
// CRC-32 0x04C11DB7 (MSB first, running value byte-swapped), CRC-32
// 0xEDB88320 (reflected) and CRC-16 0xA001 (reflected); the caller supplies
// the start value and any final XOR.
unsigned long qx_crc04C11DB7_update(unsigned long checksum, const uint8_t *buf, unsigned int len);
unsigned long qx_crcEDB88320_update(unsigned long checksum, const uint8_t *buf, unsigned int len);
unsigned long qx_crcA001_update(unsigned long checksum, const uint8_t *buf, unsigned int len);

#endif  // MXFORMAT_MXIO_INTERNAL_H
