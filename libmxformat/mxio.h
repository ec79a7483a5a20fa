/*
 * Buffered byte I/O over protocol instances or caller callbacks, the
 * protocol-level queries a host needs (access checks, directory listings,
 * protocol names) and the placeholder protocol registration.
 *
 *     MXIOContext *pb = NULL;
 *     int ret = mxio_open2(&pb, "/sdcard/a.mp4", MXIO_FLAG_READ, NULL, NULL);
 *     if (ret < 0)
 *         return ret;                   // pb stays NULL
 *     uint32_t tag = mxio_rb32(pb);     // zeros past the end; check mxio_feof()
 *     mxio_closep(&pb);
 *
 * A context is not thread-safe: one thread reads or writes it. The only
 * cross-thread interaction is the interrupt callback, which may end a
 * blocked transfer from another thread's flag.
 */
#ifndef MXFORMAT_MXIO_H
#define MXFORMAT_MXIO_H

#include <stdint.h>

#include "libmxutil/bprint.h"
#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/log.h"

MX_BEGIN_DECLS

struct URLContext;
struct URLProtocol;

/*
 * Interrupt callback: returns non-zero to abort the blocking operation in
 * progress, which then fails with MXERROR_EXIT. Called from the thread that
 * performs the I/O, at least every 100 ms while it waits.
 */
typedef struct MXIOInterruptCB {
    int (*callback)(void *opaque);
    void *opaque;
} MXIOInterruptCB;

/* Open flags. */
#define MXIO_FLAG_READ       1
#define MXIO_FLAG_WRITE      2
#define MXIO_FLAG_READ_WRITE (MXIO_FLAG_READ | MXIO_FLAG_WRITE)
#define MXIO_FLAG_NONBLOCK   8      /* transfers return -EAGAIN instead of waiting */
#define MXIO_FLAG_DIRECT     0x8000 /* bypass the buffer where possible */

/* Seek "whence" extensions. */
#define MXSEEK_SIZE  0x10000 /* return the total size, do not move */
#define MXSEEK_FORCE 0x20000 /* ignored */

/* Bits of MXIOContext.seekable. */
#define MXIO_SEEKABLE_NORMAL 1 /* byte seeks work */
#define MXIO_SEEKABLE_TIME   2 /* timed seeks work */

typedef enum MXIODirEntryType {
    MXIO_ENTRY_UNKNOWN = 0,
    MXIO_ENTRY_BLOCK_DEVICE,
    MXIO_ENTRY_CHARACTER_DEVICE,
    MXIO_ENTRY_DIRECTORY,
    MXIO_ENTRY_NAMED_PIPE,
    MXIO_ENTRY_SYMBOLIC_LINK,
    MXIO_ENTRY_SOCKET,
    MXIO_ENTRY_FILE,
    MXIO_ENTRY_SERVER,
    MXIO_ENTRY_SHARE,
    MXIO_ENTRY_WORKGROUP
} MXIODirEntryType;

/* One directory entry; numeric fields are -1 when unknown, times in microseconds. */
typedef struct MXIODirEntry {
    char *name;
    int type; /* MXIODirEntryType */
    int utf8; /* 1 when name is known to be UTF-8 */
    int64_t size;
    int64_t modification_timestamp;
    int64_t access_timestamp;
    int64_t status_change_timestamp;
    int64_t user_id;
    int64_t group_id;
    int64_t filemode;
} MXIODirEntry;

typedef struct MXIODirContext {
    struct URLContext *url_context;
} MXIODirContext;

typedef enum MXIODataMarkerType {
    MXIO_DATA_MARKER_HEADER = 0,
    MXIO_DATA_MARKER_SYNC_POINT = 1,
    MXIO_DATA_MARKER_BOUNDARY_POINT = 2,
    MXIO_DATA_MARKER_UNKNOWN = 3,
    MXIO_DATA_MARKER_TRAILER = 4,
    MXIO_DATA_MARKER_FLUSH_POINT = 5
} MXIODataMarkerType;

/*
 * Buffered byte stream. Fields are read by demuxers; only the library's
 * functions change them. While reading,
 * buffer <= buf_ptr <= buf_end <= buffer + buffer_size and the source
 * position of buf_ptr is pos - (buf_end - buf_ptr).
 */
typedef struct MXIOContext {
    const MXClass *mx_class;
    unsigned char *buffer;
    int buffer_size;
    unsigned char *buf_ptr;
    unsigned char *buf_end; /* end of valid data (reading), end of buffer (writing) */
    void *opaque;           /* the protocol instance for a context opened on a URL */
    int (*read_packet)(void *opaque, uint8_t *buf, int buf_size);
    int (*write_packet)(void *opaque, uint8_t *buf, int buf_size);
    int64_t (*seek)(void *opaque, int64_t offset, int whence);
    int64_t pos; /* source position of buf_end (reading) or of buffer (writing) */
    int eof_reached;
    int write_flag;
    int max_packet_size; /* most bytes per callback call and refill unit; 0: none */
    unsigned long checksum;
    unsigned char *checksum_ptr;
    unsigned long (*update_checksum)(unsigned long checksum, const uint8_t *buf,
                                     unsigned int size);
    int error; /* last error of the source; MXERROR_EOF at its end */
    int (*read_pause)(void *opaque, int pause);
    int64_t (*read_seek)(void *opaque, int stream_index, int64_t timestamp, int flags);
    int seekable; /* MXIO_SEEKABLE_* bits */
    int64_t maxsize;
    int direct;
    int64_t bytes_read;
    int seek_count;
    int writeout_count;
    int orig_buffer_size;
    int short_seek_threshold;
    char *protocol_whitelist;
    char *protocol_blacklist;
    int (*write_data_type)(void *opaque, uint8_t *buf, int buf_size,
                           enum MXIODataMarkerType type, int64_t time);
    int ignore_boundary_point;
    enum MXIODataMarkerType current_type;
    int64_t last_time;
    int (*short_seek_get)(void *opaque);
    int64_t written;
    unsigned char *buf_ptr_max;
    int min_packet_size;
} MXIOContext;

/* ---- Creation and closing ---------------------------------------------- */

/*
 * New context over buffer (allocated with mx_malloc; the context takes it
 * and may reallocate it). Without read_packet a read context is a memory
 * reader over the whole buffer. Returns NULL on allocation failure or when
 * a callback is given with buffer_size < 1.
 */
MX_API MXIOContext *mxio_alloc_context(unsigned char *buffer, int buffer_size, int write_flag,
                                       void *opaque,
                                       int (*read_packet)(void *opaque, uint8_t *buf, int buf_size),
                                       int (*write_packet)(void *opaque, uint8_t *buf, int buf_size),
                                       int64_t (*seek)(void *opaque, int64_t offset, int whence));

/* Frees the record from mxio_alloc_context (not its buffer); *s becomes NULL. */
MX_API void mxio_context_free(MXIOContext **s);

/*
 * Opens url and wraps it. On failure returns a negative code and leaves *s
 * NULL. int_cb (copied) may be NULL; options, when given, loses the entries
 * the protocol used.
 */
MX_API int mxio_open(MXIOContext **s, const char *url, int flags);
MX_API int mxio_open2(MXIOContext **s, const char *url, int flags,
                      const MXIOInterruptCB *int_cb, MXDictionary **options);

/*
 * Flushes output, frees the buffer and the context, closes the protocol
 * instance it owns and returns that close's result. mxio_closep also sets
 * *s to NULL. NULL-safe.
 */
MX_API int mxio_close(MXIOContext *s);
MX_API int mxio_closep(MXIOContext **s);

/* Server side: accept one client of a listening context; run one handshake step. */
MX_API int mxio_accept(MXIOContext *s, MXIOContext **c);
MX_API int mxio_handshake(MXIOContext *c);

/* ---- Reading ------------------------------------------------------------ */

/* Next byte, or 0 at end of stream or on error (see eof_reached, error). */
MX_API int mxio_r8(MXIOContext *s);
/* Unsigned little- (l) and big-endian (b) integers; missing bytes read as 0. */
MX_API unsigned int mxio_rl16(MXIOContext *s);
MX_API unsigned int mxio_rl24(MXIOContext *s);
MX_API unsigned int mxio_rl32(MXIOContext *s);
MX_API uint64_t mxio_rl64(MXIOContext *s);
MX_API unsigned int mxio_rb16(MXIOContext *s);
MX_API unsigned int mxio_rb24(MXIOContext *s);
MX_API unsigned int mxio_rb32(MXIOContext *s);
MX_API uint64_t mxio_rb64(MXIOContext *s);

/*
 * Reads up to size bytes. Returns the count; when nothing was read, the
 * source's error or MXERROR_EOF; 0 for size 0; -EINVAL for a negative size.
 */
MX_API int mxio_read(MXIOContext *s, unsigned char *buf, int size);
/* At most one refill; returns what is available (as mxio_read); -1 for a negative size. */
MX_API int mxio_read_partial(MXIOContext *s, unsigned char *buf, int size);

/*
 * Seeks to offset (SEEK_SET or SEEK_CUR; MXSEEK_FORCE is ignored). Returns
 * the new position; -EINVAL for another whence, a negative target or an
 * overflow; MXERROR_EOF when a forward seek by reading hits the end; -EPIPE
 * when the source cannot seek; or the source's error.
 */
MX_API int64_t mxio_seek(MXIOContext *s, int64_t offset, int whence);
/* mxio_seek(s, offset, SEEK_CUR). */
MX_API int64_t mxio_skip(MXIOContext *s, int64_t offset);
/* Current position. */
MX_API int64_t mxio_tell(MXIOContext *s);
/* The end-of-stream flag (0 for NULL); does not try the source again. */
MX_API int mxio_feof(MXIOContext *s);
/* Total size of the source (or highest position written); -ENOSYS without seek. */
MX_API int64_t mxio_size(MXIOContext *s);
/* Timed seek and transport pause; -ENOSYS when the source has none. */
MX_API int64_t mxio_seek_time(MXIOContext *s, int stream_index, int64_t timestamp, int flags);
MX_API int mxio_pause(MXIOContext *s, int pause);

/*
 * Reads a NUL-terminated string of at most maxlen bytes, storing at most
 * buflen - 1 of them (always terminated). Returns the bytes consumed;
 * -EINVAL if buflen < 1. The UTF-16 forms convert to UTF-8.
 */
MX_API int mxio_get_str(MXIOContext *s, int maxlen, char *buf, int buflen);
MX_API int mxio_get_str16le(MXIOContext *s, int maxlen, char *buf, int buflen);
MX_API int mxio_get_str16be(MXIOContext *s, int maxlen, char *buf, int buflen);

/* Appends up to max_size bytes to pb; 0, a read error, or -ENOMEM when pb truncates. */
MX_API int mxio_read_to_bprint(MXIOContext *h, MXBPrint *pb, size_t max_size);

/* ---- Writing ------------------------------------------------------------ */

/* Write errors are kept in error and further writes dropped. */
MX_API void mxio_w8(MXIOContext *s, int b);
MX_API void mxio_write(MXIOContext *s, const unsigned char *buf, int size);
MX_API void mxio_wl16(MXIOContext *s, unsigned int val);
MX_API void mxio_wb16(MXIOContext *s, unsigned int val);
MX_API void mxio_wl24(MXIOContext *s, unsigned int val);
MX_API void mxio_wb24(MXIOContext *s, unsigned int val);
MX_API void mxio_wl32(MXIOContext *s, unsigned int val);
MX_API void mxio_wb32(MXIOContext *s, unsigned int val);
MX_API void mxio_wl64(MXIOContext *s, uint64_t val);
MX_API void mxio_wb64(MXIOContext *s, uint64_t val);
/* Writes str with its NUL (a lone NUL for NULL); returns the bytes written. */
MX_API int mxio_put_str(MXIOContext *s, const char *str);
/*
 * Writes UTF-8 str as UTF-16 with a two-byte NUL; returns the bytes written,
 * or MXERROR_INVALIDDATA (after the NUL) for invalid UTF-8.
 */
MX_API int mxio_put_str16le(MXIOContext *s, const char *str);
MX_API int mxio_put_str16be(MXIOContext *s, const char *str);
/* Formats into a 4096-byte buffer and writes it; returns the bytes written or -EINVAL. */
MX_API int mxio_printf(MXIOContext *s, const char *fmt, ...) MX_PRINTF_FMT(2, 3);
/* Hands gathered output to the sink; no effect on read contexts. */
MX_API void mxio_flush(MXIOContext *s);
/* Tags the following output (see MXIODataMarkerType). */
MX_API void mxio_write_marker(MXIOContext *s, int64_t time, enum MXIODataMarkerType type);

/* ---- Dynamic (in-memory) output ------------------------------------------ */

/* New growable in-memory output context; 0 or -ENOMEM. */
MX_API int mxio_open_dyn_buf(MXIOContext **s);
/* Flushes and points *pbuffer at the data (still owned by s); returns its size. */
MX_API int mxio_get_dyn_buf(MXIOContext *s, uint8_t **pbuffer);
/*
 * Frees s and hands the data to the caller (freed with mx_free), followed by
 * 64 zero bytes for normal buffers. Returns the size without the padding.
 */
MX_API int mxio_close_dyn_buf(MXIOContext *s, uint8_t **pbuffer);

/* ---- Protocol queries ---------------------------------------------------- */

/* Name of the protocol url would use, or NULL. */
MX_API const char *mxio_find_protocol_name(const char *url);
/*
 * Iterates the names of protocols that can read (output 0) or write
 * (output 1); *opaque starts NULL; NULL at the end.
 */
MX_API const char *mxio_enum_protocols(void **opaque, int output);
/* MXIO_FLAG_READ / MXIO_FLAG_WRITE bits of flags that url allows, or a negative code. */
MX_API int mxio_check(const char *url, int flags);

/*
 * Directory listing. mxio_read_dir yields a NULL entry at the end; entries
 * are freed with mxio_free_directory_entry. -ENOSYS when the protocol does
 * not list directories.
 */
MX_API int mxio_open_dir(MXIODirContext **s, const char *url, MXDictionary **options);
MX_API int mxio_read_dir(MXIODirContext *s, MXIODirEntry **next);
MX_API int mxio_close_dir(MXIODirContext **s);
MX_API void mxio_free_directory_entry(MXIODirEntry **entry);

/*
 * Splits url into scheme, authorisation, host (IPv6 brackets removed), port
 * (-1 if absent) and path with query. Every output is cut to its size and
 * empty when absent; an output may be NULL when its size is 0.
 */
MX_API void mx_url_split(char *proto, int proto_size, char *authorization, int authorization_size,
                         char *hostname, int hostname_size, int *port_ptr, char *path,
                         int path_size, const char *url);

/* ---- Placeholder protocol slots ------------------------------------------ */

/*
 * Replace a slot's descriptor wholesale, before any session exists (the
 * copy is not synchronised). protocol_size must be sizeof(URLProtocol) of
 * this library; otherwise the mismatch is logged and -1 returned.
 */
MX_API int zelav_register_async_protocol(struct URLProtocol *protocol, int protocol_size);
MX_API int zelav_register_zelmediadatasource_protocol(struct URLProtocol *protocol,
                                                      int protocol_size);
MX_API int zelav_register_zelhttphook_protocol(struct URLProtocol *protocol, int protocol_size);
MX_API int zelav_register_zellongurl_protocol(struct URLProtocol *protocol, int protocol_size);
MX_API int zelav_register_zelsegment_protocol(struct URLProtocol *protocol, int protocol_size);
MX_API int zelav_register_zeltcphook_protocol(struct URLProtocol *protocol, int protocol_size);
MX_API int zelav_register_zelio_protocol(struct URLProtocol *protocol, int protocol_size);

MX_END_DECLS

#endif /* MXFORMAT_MXIO_H */
