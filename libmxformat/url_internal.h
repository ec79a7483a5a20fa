// Protocol-layer helpers shared between the files of libmxformat.
#ifndef MXFORMAT_URL_INTERNAL_H
#define MXFORMAT_URL_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libmxformat/url.h"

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
