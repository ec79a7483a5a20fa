// URL text helpers shared by the protocols, and small descriptor helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Copies len bytes of src into dst, cut to size and terminated; size 0 (or
// a NULL dst) writes nothing.
void copy_cut(char *dst, int size, const char *src, size_t len)
{
    if (!dst || size <= 0)
        return;
    // One byte is kept back for the terminator: with size 4 and "abcdef", n is min(6, 3) = 3 and
    // the result is "abc". The size check above must come first, because size_t(size) - 1 would
    // wrap for 0.
    size_t n = std::min(len, size_t(size) - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Lets a caller pass NULL or size 0 for a part it does not want.
void set_empty(char *dst, int size)
{
    if (dst && size > 0)
        dst[0] = 0;
}

// Leading decimal digits as a port (saturating), -1 when there are none.
int parse_port(const char *p, const char *end)
{
    if (p >= end || !mx_isdigit((unsigned char)*p))
        return -1;
    // The value is clamped to INT_MAX after every digit, so the next v * 10 still fits a long long
    // however many digits follow. Parsing stops at the first non-digit, so "80x" gives 80.
    long long v = 0;
    for (; p < end && mx_isdigit((unsigned char)*p); p++)
        v = std::min<long long>(v * 10 + (*p - '0'), INT_MAX);
    return int(v);
}

bool is_ipv6_numeric(const char *host)
{
    // Host names and dotted IPv4 addresses contain no colon and leave here.
    if (!strchr(host, ':'))
        return false;
    // A zone suffix ("fe80::1%eth0") is not part of the address.
    char addr[INET6_ADDRSTRLEN + 1];
    size_t n = strcspn(host, "%");
    if (n >= sizeof(addr))
        return false;
    memcpy(addr, host, n);
    addr[n] = 0;
    in6_addr out;
    return inet_pton(AF_INET6, addr, &out) == 1;
}

// Appends to a terminated buffer of size bytes, cutting what does not fit.
void append(char *buf, int size, const char *s, size_t len)
{
    // The length is measured again on each call, so successive appends need no shared write
    // position. Once the buffer is full, further calls change nothing.
    size_t cur = strlen(buf);
    if (cur + 1 >= size_t(size))
        return;
    size_t n = std::min(len, size_t(size) - 1 - cur);
    memcpy(buf + cur, s, n);
    buf[cur + n] = 0;
}

void append(char *buf, int size, const char *s) { append(buf, size, s, strlen(s)); }

}  // namespace

extern "C" {

void mx_url_split(char *proto, int proto_size, char *authorization, int authorization_size,
                  char *hostname, int hostname_size, int *port_ptr, char *path, int path_size,
                  const char *url)
{
    // Every output gets its "absent" value before the first early return: -1 for the port, "" for
    // the strings.
    if (port_ptr)
        *port_ptr = -1;
    set_empty(proto, proto_size);
    set_empty(authorization, authorization_size);
    set_empty(hostname, hostname_size);
    set_empty(path, path_size);
    if (!url)
        return;

    const char *p = strchr(url, ':');
    // Without a colon there is no scheme, and the whole text is taken as a plain path.
    if (!p) {
        copy_cut(path, path_size, url, strlen(url));
        return;
    }
    copy_cut(proto, proto_size, url, size_t(p - url));
    p++;
    if (*p == '/')
        p++;
    if (*p == '/')
        p++;

    const char *ls = p + strcspn(p, "/?");
    copy_cut(path, path_size, ls, strlen(ls));
    if (ls == p)
        return;

    // The authorisation ends at the last "@" before the path.
    const char *at = nullptr;
    // Scanning on to the last "@" lets the credentials contain one: "u:p@x@h" gives "u:p@x" and
    // host "h".
    for (const char *q = p; q < ls; q++)
        if (*q == '@')
            at = q;
    if (at) {
        copy_cut(authorization, authorization_size, p, size_t(at - p));
        p = at + 1;
    }

    const char *brk;
    // Brackets are handled before the colon search, since the address has colons of its own:
    // "[::1]:8080" gives host "::1" and port 8080. With no closing bracket before the path, the
    // text is treated as an ordinary host.
    if (*p == '[' && (brk = static_cast<const char *>(memchr(p, ']', size_t(ls - p))))) {
        copy_cut(hostname, hostname_size, p + 1, size_t(brk - p - 1));
        if (brk[1] == ':' && port_ptr)
            *port_ptr = parse_port(brk + 2, ls);
        return;
    }
    const char *col = static_cast<const char *>(memchr(p, ':', size_t(ls - p)));
    if (col) {
        copy_cut(hostname, hostname_size, p, size_t(col - p));
        if (port_ptr)
            *port_ptr = parse_port(col + 1, ls);
    } else {
        copy_cut(hostname, hostname_size, p, size_t(ls - p));
    }
}

}  // extern "C"

// Builds the URL from left to right and skips parts that are NULL, an empty authorization or a
// negative port. The return value is the length actually stored, so unlike snprintf it does not
// reveal that text was cut.
int qx_url_join(char *str, int size, const char *proto, const char *authorization,
                const char *hostname, int port, const char *fmt, ...)
{
    if (!str || size <= 0)
        return 0;
    str[0] = 0;
    if (proto) {
        append(str, size, proto);
        append(str, size, "://");
    }
    if (authorization && authorization[0]) {
        append(str, size, authorization);
        append(str, size, "@");
    }
    if (hostname) {
        // An IPv6 address needs brackets, or its last group could not be told from a port: "::1"
        // with port 80 becomes "[::1]:80".
        if (is_ipv6_numeric(hostname)) {
            append(str, size, "[");
            append(str, size, hostname);
            append(str, size, "]");
        } else {
            append(str, size, hostname);
        }
    }
    if (port >= 0) {
        char num[16];
        snprintf(num, sizeof(num), ":%d", port);
        append(str, size, num);
    }
    if (fmt) {
        size_t cur = strlen(str);
        if (cur + 1 < size_t(size)) {
            va_list vl;
            va_start(vl, fmt);
            vsnprintf(str + cur, size_t(size) - cur, fmt, vl);
            va_end(vl);
        }
    }
    return int(strlen(str));
}

void qx_make_absolute_url(char *buf, int size, const char *base, const char *rel)
{
    if (!buf || size <= 0)
        return;
    buf[0] = 0;
    if (!rel)
        rel = "";
    const char *scheme_end = base ? strstr(base, "://") : nullptr;
    // rel is used alone when there is no base, when it carries its own scheme, or when it is an
    // absolute path and the base is a plain path. After this test, a rel starting with "/" implies
    // that scheme_end is set, which the branches below depend on.
    if (!base || strstr(rel, "://") || (rel[0] == '/' && !scheme_end)) {
        append(buf, size, rel);
        return;
    }
    append(buf, size, base);

    // Start of the path in buf: after "scheme://authority", or the beginning.
    char *root = buf;
    if (scheme_end) {
        size_t off = size_t(scheme_end - base) + 3;
        // The offset comes from base but is applied to buf, which may hold a cut copy, so it is
        // limited to the text present.
        root = buf + std::min(off, strlen(buf));
        root += strcspn(root, "/?");
    }

    if (rel[0] == '/' && rel[1] == '/') {
        // Network-path reference: only the scheme stays.
        buf[std::min(size_t(scheme_end - base) + 1, strlen(buf))] = 0;
        append(buf, size, rel);
        return;
    }
    if (rel[0] == '/') {
        *root = 0;
        append(buf, size, rel);
        return;
    }
    if (rel[0] == '?') {
        char *q = strchr(root, '?');
        if (q)
            *q = 0;
        append(buf, size, rel);
        return;
    }

    // Relative path: drop the query and the last segment.
    char *q = strchr(root, '?');
    if (q)
        *q = 0;
    // Searching from root keeps the slashes of "://" out of reach. When the base has a host but no
    // path, a "/" is added so that the host and rel do not run together.
    char *sep = strrchr(root, '/');
    if (sep)
        sep[1] = 0;
    else if (root != buf)
        append(buf, size, "/");
    else
        *root = 0;

    // Each leading "../" removes one more directory and stops at a directory
    // that is itself "..". At the root of a URL with a host the surplus
    // "../" are dropped (RFC 3986, 5.2.4); a relative base keeps them.
    while (!strncmp(rel, "../", 3)) {
        size_t len = strlen(root);
        if (len == 1 && root[0] == '/' && root != buf) {
            rel += 3;
            continue;
        }
        if (len < 2 || root[len - 1] != '/')
            break;
        // The trailing slash is removed for a moment so that strrchr finds the one before the last
        // directory. With root "/a/b/" and rel "../c", seg is "b", root becomes "/a/", and the
        // final append gives "/a/c". A ".." segment gets its slash back and ends the loop.
        root[len - 1] = 0;
        char *prev = strrchr(root, '/');
        char *seg = prev ? prev + 1 : root;
        if (!strcmp(seg, "..")) {
            root[len - 1] = '/';
            break;
        }
        *seg = 0;
        rel += 3;
    }
    append(buf, size, rel);
}

// Returns a new string that the caller must free, or NULL for NULL input or failed allocation.
// Decoding never lengthens the text, so len + 1 bytes are enough.
char *qx_urldecode(const char *url)
{
    if (!url)
        return nullptr;
    size_t len = strlen(url);
    char *dest = static_cast<char *>(mx_malloc(len + 1));
    if (!dest)
        return nullptr;
    size_t d = 0;
    for (size_t s = 0; s < len; s++) {
        char c = url[s];
        // The tests run left to right and the terminator is not a hex digit, so a "%" near the end
        // never causes a read past it. An incomplete or invalid escape such as "%zz" is copied
        // unchanged.
        if (c == '%' && mx_isxdigit((unsigned char)url[s + 1]) &&
            mx_isxdigit((unsigned char)url[s + 2])) {
            auto hex = [](char h) {
                return mx_isdigit((unsigned char)h) ? h - '0' : mx_tolower((unsigned char)h) - 'a' + 10;
            };
            // For "%2F" the digits give 2 << 4 | 15 = 47, which is "/".
            dest[d++] = char(hex(url[s + 1]) << 4 | hex(url[s + 2]));
            s += 2;
        } else if (c == '+') {
            dest[d++] = ' ';
        } else {
            dest[d++] = c;
        }
    }
    dest[d] = 0;
    return dest;
}

MXIODirEntry *qx_alloc_dir_entry(void)
{
    auto *e = static_cast<MXIODirEntry *>(mx_mallocz(sizeof(MXIODirEntry)));
    if (!e)
        return nullptr;
    // Zero would be a valid size, time or id, so -1 marks these fields as unknown. Whatever is not
    // set here stays zero from the allocation.
    e->type = MXIO_ENTRY_UNKNOWN;
    e->size = -1;
    e->modification_timestamp = -1;
    e->access_timestamp = -1;
    e->status_change_timestamp = -1;
    e->user_id = -1;
    e->group_id = -1;
    e->filemode = -1;
    return e;
}

int mxpriv_open(const char *filename, int flags, int mode)
{
    // Passing O_CLOEXEC to open sets the flag atomically, leaving no moment in which another
    // thread's fork and exec could inherit the descriptor.
    int fd = open(filename, flags | O_CLOEXEC, mode);
    if (fd == -1)
        return -1;
    int fdflags = fcntl(fd, F_GETFD);
    // The flag is set again only if it did not take effect. Failure here is just logged, and the
    // caller still gets a usable descriptor.
    if (fdflags == -1 || (!(fdflags & FD_CLOEXEC) && fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) == -1))
        mx_log(nullptr, MX_LOG_DEBUG, "Failed to set close on exec\n");
    return fd;
}

int qx_socket_nonblock(int socket, int enable)
{
    // The current flags are read first because F_SETFL replaces the whole set; only O_NONBLOCK
    // changes. The result is 0 or a negative errno value.
    int fl = fcntl(socket, F_GETFL);
    if (fl == -1)
        return -errno;
    fl = enable ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, fl) == -1 ? -errno : 0;
}
