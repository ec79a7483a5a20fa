// Protocol-layer helpers shared between the files of libmxformat.
#ifndef MXFORMAT_URL_INTERNAL_H
#define MXFORMAT_URL_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libmxformat/url.h"

// Layer helpers and descriptors; not part of the installed url.h.
extern "C" {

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
extern const URLProtocol qx_crypto_protocol;
extern const URLProtocol qx_data_protocol;

/* Writable slots a host fills at start-up (zelav_register_*_protocol). */
extern URLProtocol qx_async_protocol;
extern URLProtocol qx_zelhttphook_protocol;
extern URLProtocol qx_zellongurl_protocol;
extern URLProtocol qx_zelmediadatasource_protocol;
extern URLProtocol qx_zelsegment_protocol;
extern URLProtocol qx_zeltcphook_protocol;
extern URLProtocol qx_zelio_protocol;

}  // extern "C"

// Longest scheme text compared against the table.
#define QX_URL_MAX_SCHEME 127

// Writes the scheme of url ("file" for a local path, at most
// QX_URL_MAX_SCHEME characters, cut to scheme_size) and returns its length.
size_t qx_url_scheme(const char *url, char *scheme, size_t scheme_size);
// The protocol url would use, or nullptr.
const URLProtocol *qx_url_find_protocol(const char *url);
// True when scheme names a row of the table whose protocol is not built in.
bool qx_url_scheme_reserved(const char *scheme);
// Enumerates the private classes of the table's protocols.
const MXClass *qx_url_next_priv_class(const MXClass *prev);

// Monotonic clock in microseconds.
inline int64_t qx_time_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline void qx_sleep_us(int64_t us)
{
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Longest single wait of a blocking descriptor between interrupt checks;
// well inside the 100 ms bound so that scheduling delays do not break it.
constexpr int kQxWaitSliceMs = 50;

// Waits until fd is ready for reading (or writing), checking h's interrupt
// callback before every slice. 0 when ready (also on error or hang-up, which
// the next transfer reports), MXERROR_EXIT when interrupted, -EIO once the
// instance's rw_timeout has passed, -EAGAIN at once for a non-blocking
// instance that is not ready, or a negated errno.
int qx_url_wait_fd(URLContext *h, int fd, bool write);

#endif  // MXFORMAT_URL_INTERNAL_H
