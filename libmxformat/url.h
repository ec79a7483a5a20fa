/*
 * The URL protocol layer: protocol descriptors, open instances, the
 * transfer family with interrupt checks and retries, and the URL text
 * helpers shared by the network protocols. Not installed; a host that fills
 * a placeholder slot builds against this header of the same library version.
 *
 * An instance is used by one thread at a time; its interrupt callback may
 * read a flag raised by another thread.
 */
#ifndef MXFORMAT_URL_H
#define MXFORMAT_URL_H

#include <stdint.h>

#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/log.h"

MX_BEGIN_DECLS

/* The scheme may be followed by "+" and a nested scheme (crypto+http). */
#define URL_PROTOCOL_FLAG_NESTED  1
/* The network layer must be initialised while an instance exists. */
#define URL_PROTOCOL_FLAG_NETWORK 2

typedef struct URLContext {
    const MXClass *mx_class; /* "URLContext" */
    const struct URLProtocol *prot;
    void *priv_data;
    char *filename; /* copy of the URL, in the same allocation */
    int flags;      /* MXIO_FLAG_* */
    int max_packet_size; /* 0: unlimited; larger writes are refused */
    int is_streamed;     /* 1 when seeking is impossible */
    int is_connected;
    MXIOInterruptCB interrupt_callback;
    int64_t rw_timeout; /* microseconds, 0: none */
    char *protocol_whitelist;
    char *protocol_blacklist;
    int min_packet_size; /* the buffered writer gathers at least this many bytes */
} URLContext;

/*
 * Static descriptor of one protocol. Missing operations are NULL; the layer
 * answers for them (-ENOSYS, -EBADF, -1) as each function below says.
 */
typedef struct URLProtocol {
    const char *name;
    int (*url_open)(URLContext *h, const char *url, int flags);
    /* Removes the options it uses from *options; may add some for nested opens. */
    int (*url_open2)(URLContext *h, const char *url, int flags, MXDictionary **options);
    int (*url_accept)(URLContext *s, URLContext **c);
    int (*url_handshake)(URLContext *c);
    /* Count, 0 or MXERROR_EOF at the end, -EAGAIN when no data yet (non-blocking). */
    int (*url_read)(URLContext *h, unsigned char *buf, int size);
    int (*url_write)(URLContext *h, const unsigned char *buf, int size);
    int64_t (*url_seek)(URLContext *h, int64_t pos, int whence);
    int (*url_close)(URLContext *h);
    int (*url_read_pause)(URLContext *h, int pause);
    int64_t (*url_read_seek)(URLContext *h, int stream_index, int64_t timestamp, int flags);
    int (*url_get_file_handle)(URLContext *h);
    int (*url_get_multi_file_handle)(URLContext *h, int **handles, int *numhandles);
    int (*url_get_short_seek)(URLContext *h);
    int (*url_shutdown)(URLContext *h, int flags);
    int priv_data_size;
    const MXClass *priv_data_class;
    int flags; /* URL_PROTOCOL_FLAG_* */
    int (*url_check)(URLContext *h, int mask);
    int (*url_open_dir)(URLContext *h);
    int (*url_read_dir)(URLContext *h, MXIODirEntry **next);
    int (*url_close_dir)(URLContext *h);
    int (*url_delete)(URLContext *h);
    int (*url_move)(URLContext *h_src, URLContext *h_dst);
    /* Protocols an instance may open beneath it when the caller gave no whitelist. */
    const char *default_whitelist;
} URLProtocol;

/* ---- Instances ------------------------------------------------------------ */

/*
 * Finds the protocol of filename and allocates an unconnected instance
 * (private options settable). MXERROR_PROTOCOL_NOT_FOUND, -EIO, -EINVAL or
 * -ENOMEM on failure, with *puc NULL.
 */
MX_API int qxurl_alloc(URLContext **puc, const char *filename, int flags,
                       const MXIOInterruptCB *int_cb);
/* Applies the lists, opens, probes seekability. The protocol's code on failure. */
MX_API int qxurl_connect(URLContext *uc, MXDictionary **options);
/*
 * Allocates, copies the parent's instance options, applies options and the
 * lists, connects. On failure closes and sets *puc to NULL. What every
 * nesting protocol calls for its inner protocol, with its own lists and
 * itself as parent.
 */
MX_API int qxurl_open_whitelist(URLContext **puc, const char *filename, int flags,
                                const MXIOInterruptCB *int_cb, MXDictionary **options,
                                const char *whitelist, const char *blacklist,
                                URLContext *parent);
MX_API int qxurl_open(URLContext **puc, const char *filename, int flags,
                      const MXIOInterruptCB *int_cb, MXDictionary **options);
/* Bytes read (at least 1), 0 at end of stream, or a negative code. */
MX_API int qxurl_read(URLContext *h, unsigned char *buf, int size);
/* Exactly size bytes unless end of stream (the shorter count) or error. */
MX_API int qxurl_read_complete(URLContext *h, unsigned char *buf, int size);
/* All bytes, or -EIO (not writable, or larger than max_packet_size) or the protocol's code. */
MX_API int qxurl_write(URLContext *h, const unsigned char *buf, int size);
/* New position or a negative code; -ENOSYS when the protocol cannot seek. */
MX_API int64_t qxurl_seek(URLContext *h, int64_t pos, int whence);
/* Total size, or a negative code. */
MX_API int64_t qxurl_size(URLContext *h);
/* Closes and frees (NULL-safe); returns the protocol's close result. */
MX_API int qxurl_closep(URLContext **hh);
MX_API int qxurl_close(URLContext *h);
/* Accepts one client (*c must be NULL); -EBADF without accept. */
MX_API int qxurl_accept(URLContext *s, URLContext **c);
/* One handshake step: > 0 more needed, 0 done (the instance is then connected). */
MX_API int qxurl_handshake(URLContext *c);
/* Underlying descriptor, -1 when there is none. */
MX_API int qxurl_get_file_handle(URLContext *h);
/* *handles (freed with mx_free) and *numhandles; -ENOSYS without descriptors. */
MX_API int qxurl_get_multi_file_handle(URLContext *h, int **handles, int *numhandles);
MX_API int qxurl_get_short_seek(URLContext *h);
MX_API int qxurl_shutdown(URLContext *h, int flags);
/*
 * New NULL-terminated array (freed with mx_free) of the table's protocols
 * matching whitelist and not blacklist (by mx_match_name; NULL or empty:
 * no restriction); NULL on allocation failure.
 */
MX_API const URLProtocol **qxurl_get_protocols(const char *whitelist, const char *blacklist);

/* The interrupt callback's value, 0 without callback. */
int qx_check_interrupt(const MXIOInterruptCB *cb);

/* Remove and rename through the protocol; -ENOSYS when missing or across protocols. */
int mxpriv_io_delete(const char *url);
int mxpriv_io_move(const char *url_src, const char *url_dst);

/* The class shared by all instances ("URLContext"). */
extern const MXClass qx_url_context_class;

/* ---- URL text helpers ------------------------------------------------------ */

/*
 * Builds scheme "://" (when proto), authorisation "@" (when non-empty),
 * host (in brackets when IPv6 numeric), ":" port (when >= 0) and the
 * formatted path into str. Returns the length of the result.
 */
int qx_url_join(char *str, int size, const char *proto, const char *authorization,
                const char *hostname, int port, const char *fmt, ...) MX_PRINTF_FMT(7, 8);
/* Resolves rel against base into buf (cut to size). */
void qx_make_absolute_url(char *buf, int size, const char *base, const char *rel);
/* New decoded copy (freed with mx_free): %XX and "+"; NULL for NULL or no memory. */
char *qx_urldecode(const char *url);
/* New entry, numeric fields -1 and type unknown; NULL on allocation failure. */
MXIODirEntry *qx_alloc_dir_entry(void);
/* open() with close-on-exec. */
int mxpriv_open(const char *filename, int flags, int mode);
/* Sets or clears O_NONBLOCK; 0 or a negated errno. */
int qx_socket_nonblock(int socket, int enable);

/* ---- Built-in descriptors ---------------------------------------------------- */

extern const URLProtocol qx_file_protocol;
extern const URLProtocol qx_pipe_protocol;

/* Writable slots a host fills at start-up (zelav_register_*_protocol). */
extern URLProtocol qx_async_protocol;
extern URLProtocol qx_zelhttphook_protocol;
extern URLProtocol qx_zellongurl_protocol;
extern URLProtocol qx_zelmediadatasource_protocol;
extern URLProtocol qx_zelsegment_protocol;
extern URLProtocol qx_zeltcphook_protocol;
extern URLProtocol qx_zelio_protocol;

MX_END_DECLS

#endif /* MXFORMAT_URL_H */
