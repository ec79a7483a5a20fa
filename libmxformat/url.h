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

MX_END_DECLS

#endif /* MXFORMAT_URL_H */
