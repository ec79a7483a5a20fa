// Protocol instances: allocation, lists, connection, transfers with
// interrupt checks and retries, and the operations that need no open stream.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libmxformat/mxio_internal.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace {

// Falls back to the text "NULL" so that a log line can be written for an instance whose prot is
// not set.
const char *urlcontext_to_name(void *ptr)
{
    auto *h = static_cast<URLContext *>(ptr);
    return h->prot ? h->prot->name : "NULL";
}

// An instance has at most one child, its private data: the first call (prev null) may return it
// and any later call ends the walk. Private data without a priv_data_class is not reported,
// because only with a class does the block begin with an MXClass pointer.
void *urlcontext_child_next(void *obj, void *prev)
{
    auto *h = static_cast<URLContext *>(obj);
    if (!prev && h->priv_data && h->prot && h->prot->priv_data_class)
        return h->priv_data;
    return nullptr;
}

constexpr int kD = MX_OPT_FLAG_DECODING;

// The names here are also the dictionary keys that qxurl_connect and qxurl_open_whitelist use, so
// renaming one means changing those calls too. Fields missing from this table, such as
// interrupt_callback, are not options and have to be handed to a nested instance separately. The
// empty last entry ends the table.
const MXOption kUrlOptions[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used",
     offsetof(URLContext, protocol_whitelist), MX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kD,
     nullptr},
    {"protocol_blacklist", "List of protocols that are not allowed to be used",
     offsetof(URLContext, protocol_blacklist), MX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kD,
     nullptr},
    {"rw_timeout", "Timeout for IO operations (in microseconds)",
     offsetof(URLContext, rw_timeout), MX_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)INT64_MAX, kD,
     nullptr},
    {},
};

// The socket layer needs no per-instance set-up on this platform.
bool network_init() { return true; }
// Counterpart of network_init, called on the failure path of alloc_for_protocol and in
// qxurl_closep. Each successful network_init is thus matched by one close, and a real set-up added
// here would rely on that pairing.
void network_close() {}

// Exact, comma-separated name lists of the whitelist and blacklist.
bool name_in_list(const char *name, const char *list)
{
    // Compares whole names between commas. For "file" in "crypto,file", the first piece has length
    // 6 and is skipped, the second has length 4 and matches. "http" does not match an entry
    // "https", because the lengths must agree first.
    size_t n = strlen(name);
    for (const char *p = list;;) {
        size_t l = strcspn(p, ",");
        if (l == n && !memcmp(p, name, n))
            return true;
        if (!p[l])
            return false;
        p += l + 1;
    }
}

// Also serves half-built instances from alloc_for_protocol, where priv_data may still be null.
// Option strings are released before the memory that holds their pointers. The filename needs no
// call of its own, since it lies in the same block as uc.
void free_instance(URLContext *uc)
{
    if (uc->priv_data) {
        if (uc->prot->priv_data_class)
            mx_opt_free(uc->priv_data);
        mx_freep(&uc->priv_data);
    }
    mx_opt_free(uc);
    mx_free(uc);
}

// Builds an instance without opening it. *puc is set only at the very end, so on every failure the
// caller finds null there and has nothing to free.
int alloc_for_protocol(URLContext **puc, const URLProtocol *up, const char *filename, int flags,
                       const MXIOInterruptCB *int_cb)
{
    *puc = nullptr;
    if ((up->flags & URL_PROTOCOL_FLAG_NETWORK) && !network_init())
        return -EIO;
    int err = 0;
    URLContext *uc = nullptr;
    size_t len = strlen(filename);
    size_t name_len = strlen(up->name);
    // Direction is checked against the descriptor before anything is allocated. Flags of 0 pass
    // both tests, which is how delete and move get an instance of a protocol that may support
    // neither reading nor writing.
    if ((flags & MXIO_FLAG_READ) && !up->url_read) {
        mx_log(nullptr, MX_LOG_ERROR, "Impossible to open the '%s' protocol for reading\n",
               up->name);
        err = -EIO;
        goto fail;
    }
    if ((flags & MXIO_FLAG_WRITE) && !up->url_write) {
        mx_log(nullptr, MX_LOG_ERROR, "Impossible to open the '%s' protocol for writing\n",
               up->name);
        err = -EIO;
        goto fail;
    }
    // One block holds the struct and the URL text behind it. "file:a.txt" has 10 characters, so 11
    // bytes are added for text and terminator, and uc + 1 is where the text starts.
    uc = static_cast<URLContext *>(mx_mallocz(sizeof(URLContext) + len + 1));
    if (!uc) {
        err = -ENOMEM;
        goto fail;
    }
    qx_option_tree_grew();
    uc->mx_class = &qx_url_context_class;
    uc->filename = reinterpret_cast<char *>(uc + 1);
    memcpy(uc->filename, filename, len + 1);
    uc->prot = up;
    uc->flags = flags;
    mx_opt_set_defaults(uc);
    if (up->priv_data_size > 0 || up->priv_data_class) {
        // A private class needs room for its pointer even when the descriptor
        // asks for less (the placeholder slots ask for one byte).
        size_t size = up->priv_data_size > 0 ? size_t(up->priv_data_size) : 0;
        // With a requested size of 1, as in the placeholder slots, and 8-byte pointers, the block
        // becomes 8 bytes.
        if (up->priv_data_class)
            size = std::max(size, sizeof(const MXClass *));
        uc->priv_data = mx_mallocz(size);
        if (!uc->priv_data) {
            err = -ENOMEM;
            goto fail;
        }
        // The class pointer goes into the first bytes of the private data before the defaults are
        // set, because the option functions find the option table through it. A protocol's private
        // struct with a class must therefore begin with that pointer.
        if (up->priv_data_class) {
            *static_cast<const MXClass **>(uc->priv_data) = up->priv_data_class;
            mx_opt_set_defaults(uc->priv_data);
        }
    }
    // Rejects a URL in which a comma directly follows the protocol name, such as "file,x". Reading
    // filename[name_len] stays inside the string, because the strncmp match proves that at least
    // name_len characters come before it.
    if (!strncmp(filename, up->name, name_len) && filename[name_len] == ',') {
        mx_log(uc, MX_LOG_ERROR, "Error parsing options string %s\n", filename);
        err = -EINVAL;
        goto fail;
    }
    if (int_cb)
        uc->interrupt_callback = *int_cb;
    *puc = uc;
    return 0;
// uc is null when the failure came before or at the allocation. The network layer was already
// initialised by then, so it is closed in either case.
fail:
    if (uc)
        free_instance(uc);
    if (up->flags & URL_PROTOCOL_FLAG_NETWORK)
        network_close();
    return err;
}

// Moves bytes until at least size_min are done: interrupt check before every
// attempt, -EINTR retried, -EAGAIN retried five times at once and then in
// 1 ms sleeps bounded by rw_timeout.
template <typename Byte, typename Transfer>
int retry_transfer(URLContext *h, Byte *buf, int size, int size_min, Transfer transfer)
{
    // len counts the bytes done so far and wait_since is the time of the first sleeping retry,
    // with 0 meaning that no wait is running. The caller picks the behaviour by size_min: 1
    // returns after the first successful transfer, size goes on until the buffer is done.
    int len = 0;
    int fast_retries = 5;
    int64_t wait_since = 0;
    while (len < size_min) {
        if (qx_check_interrupt(&h->interrupt_callback))
            return MXERROR_EXIT;
        int ret = transfer(h, buf + len, size - len);
        if (ret == -EINTR)
            continue;
        // A non-blocking instance gets the protocol's raw result after one attempt, including
        // -EAGAIN and end-of-stream codes. Only -EINTR is still retried for it.
        if (h->flags & MXIO_FLAG_NONBLOCK)
            return ret;
        if (ret == -EAGAIN) {
            if (fast_retries) {
                fast_retries--;
            } else {
                // The timeout measures a stall, not the whole transfer, and starts only once the
                // immediate retries are used up. With rw_timeout 3000 and the first sleep at time
                // t, -EIO comes at the first -EAGAIN seen after t + 3000.
                if (h->rw_timeout) {
                    int64_t now = qx_time_us();
                    if (!wait_since)
                        wait_since = now;
                    else if (now > wait_since + h->rw_timeout)
                        return -EIO;
                }
                qx_sleep_us(1000);
            }
            continue;
        }
        // End of stream gives the count so far: a complete read of 10 bytes that receives 4, then
        // 3, then 0 returns 7. With nothing read yet the result is 0.
        if (ret == 0 || ret == MXERROR_EOF)
            return len;
        // An error after partial progress returns the code alone, and the count of bytes already
        // moved is lost to the caller.
        if (ret < 0)
            return ret;
        // A count above the request would push len past size and make the next request negative,
        // so it is refused before being added.
        if (ret > size - len) {
            mx_log(h, MX_LOG_ERROR, "Protocol returned %d bytes for a request of %d\n", ret,
                   size - len);
            return -EIO;
        }
        len += ret;
        // Progress ends the stall: the timeout starts afresh, and at least two immediate retries
        // are available again before sleeping resumes.
        wait_since = 0;
        fast_retries = std::max(fast_retries, 2);
    }
    return len;
}

// Adapters that give retry_transfer one call shape for both directions.
int read_op(URLContext *h, unsigned char *buf, int size) { return h->prot->url_read(h, buf, size); }
int write_op(URLContext *h, const unsigned char *buf, int size)
{
    return h->prot->url_write(h, buf, size);
}

}  // namespace

// alloc_for_protocol stores this class in each instance, which is how the option functions reach
// kUrlOptions. The two enumerators differ: urlcontext_child_next walks a live instance, while
// qx_url_next_priv_class lists classes without one.
const MXClass qx_url_context_class = {
    "URLContext",
    urlcontext_to_name,
    kUrlOptions,
    MXUTIL_VERSION_INT,
    0,
    0,
    urlcontext_child_next,
    qx_url_next_priv_class,
    MX_CLASS_CATEGORY_NA,
    nullptr,
    nullptr,
};

// Waits in short slices so that an interrupt is noticed while the descriptor stays idle. With
// rw_timeout 120000 the waits are about 50, 50 and 20 ms, after which no time is left and the
// result is -EIO.
int qx_url_wait_fd(URLContext *h, int fd, bool write)
{
    pollfd p{fd, short(write ? POLLOUT : POLLIN), 0};
    const bool nonblock = h->flags & MXIO_FLAG_NONBLOCK;
    int64_t start = 0;
    for (;;) {
        if (!nonblock && qx_check_interrupt(&h->interrupt_callback))
            return MXERROR_EXIT;
        int timeout = nonblock ? 0 : kQxWaitSliceMs;
        if (!nonblock && h->rw_timeout > 0) {
            int64_t now = qx_time_us();
            if (!start)
                start = now;
            int64_t left = start + h->rw_timeout - now;
            if (left <= 0)
                return -EIO;
            // Rounds the remaining time up to whole milliseconds: 1500 µs gives 2. Rounding down
            // would turn the last fraction into a timeout of 0 and make the loop spin until the
            // deadline.
            timeout = int(std::min<int64_t>(timeout, (left + 999) / 1000));
        }
        int r = poll(&p, 1, timeout);
        if (r > 0)
            return 0;
        if (r < 0) {
            // A signal is not a failure. The loop starts again, and a blocking instance then
            // checks its interrupt callback and remaining time before the next poll.
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (nonblock)
            return -EAGAIN;
    }
}

extern "C" {

int qx_check_interrupt(const MXIOInterruptCB *cb)
{
    if (cb && cb->callback)
        return cb->callback(cb->opaque);
    return 0;
}

int qxurl_alloc(URLContext **puc, const char *filename, int flags, const MXIOInterruptCB *int_cb)
{
    MX_VALIDATE(puc, -EINVAL);
    *puc = nullptr;
    if (!filename) {
        mx_log(nullptr, MX_LOG_ERROR, "No URL given\n");
        return -EINVAL;
    }
    const URLProtocol *p = qx_url_find_protocol(filename);
    if (p)
        return alloc_for_protocol(puc, p, filename, flags, int_cb);
    // From here on only the log message differs; the result is the same for each case.
    char scheme[QX_URL_MAX_SCHEME + 1];
    qx_url_scheme(filename, scheme, sizeof(scheme));
    if (!strncmp(filename, "https:", 6) || !strncmp(filename, "tls:", 4))
        mx_log(nullptr, MX_LOG_WARNING,
               "https protocol not found, recompile Corvex with openssl, gnutls or "
               "securetransport enabled.\n");
    else if (qx_url_scheme_reserved(scheme))
        mx_log(nullptr, MX_LOG_ERROR, "Protocol '%s' is not built into this library\n", scheme);
    else
        mx_log(nullptr, MX_LOG_ERROR, "No protocol for the scheme '%s'\n", scheme);
    return MXERROR_PROTOCOL_NOT_FOUND;
}

// Expects an instance from qxurl_alloc whose options are already set. The lists are checked before
// the protocol is opened, so a refused protocol has caused no side effects.
int qxurl_connect(URLContext *uc, MXDictionary **options)
{
    MX_VALIDATE(uc, -EINVAL);
    MXDictionary *tmp_opts = nullptr;
    // Without a dictionary from the caller a local one is used, because url_open2 receives the
    // lists through it.
    if (!options)
        options = &tmp_opts;
    const char *name = uc->prot->name;
    // A null whitelist means no restriction, whereas a whitelist that is set must contain this
    // protocol's own name.
    if (uc->protocol_whitelist && !name_in_list(name, uc->protocol_whitelist)) {
        mx_log(uc, MX_LOG_ERROR, "Protocol '%s' not on whitelist '%s'!\n", name,
               uc->protocol_whitelist);
        return -EINVAL;
    }
    if (uc->protocol_blacklist && name_in_list(name, uc->protocol_blacklist)) {
        mx_log(uc, MX_LOG_ERROR, "Protocol '%s' on blacklist '%s'!\n", name,
               uc->protocol_blacklist);
        return -EINVAL;
    }
    // Done after the checks above because the default limits what the protocol opens beneath it
    // and need not name the protocol itself. The text is copied since the field is an option
    // string released with the instance, while the default is static.
    if (!uc->protocol_whitelist && uc->prot->default_whitelist) {
        mx_log(uc, MX_LOG_DEBUG, "Setting default whitelist '%s'\n", uc->prot->default_whitelist);
        uc->protocol_whitelist = mx_strdup(uc->prot->default_whitelist);
        if (!uc->protocol_whitelist)
            return -ENOMEM;
    } else if (!uc->protocol_whitelist) {
        mx_log(uc, MX_LOG_DEBUG, "No default whitelist set\n");
    }
    int err = mx_dict_set(options, "protocol_whitelist", uc->protocol_whitelist, 0);
    if (err >= 0)
        err = mx_dict_set(options, "protocol_blacklist", uc->protocol_blacklist, 0);
    if (err >= 0) {
        // url_open2 wins when both exist. A protocol with only url_open never sees the dictionary,
        // so it would have to read the lists from the instance.
        err = uc->prot->url_open2 ? uc->prot->url_open2(uc, uc->filename, uc->flags, options)
                                  : uc->prot->url_open(uc, uc->filename, uc->flags);
    }
    // The two entries served only the open call, so they are set back to null whether it succeeded
    // or not.
    mx_dict_set(options, "protocol_whitelist", nullptr, 0);
    mx_dict_set(options, "protocol_blacklist", nullptr, 0);
    mx_dict_free(&tmp_opts);
    if (err < 0)
        return err;
    // Marks that url_close is due. After a failed open the flag is not set here and qxurl_closep
    // skips url_close, so an open function has to release what it acquired before returning an
    // error.
    uc->is_connected = 1;
    // Tests seekability by a real seek to position 0. Other read-only protocols are not probed and
    // keep the is_streamed value that their open function left.
    if (((uc->flags & MXIO_FLAG_WRITE) || !strcmp(name, "file")) && !uc->is_streamed) {
        if (!uc->prot->url_seek || uc->prot->url_seek(uc, 0, SEEK_SET) < 0)
            uc->is_streamed = 1;
    }
    return 0;
}

int qxurl_open_whitelist(URLContext **puc, const char *filename, int flags,
                         const MXIOInterruptCB *int_cb, MXDictionary **options,
                         const char *whitelist, const char *blacklist, URLContext *parent)
{
    MX_VALIDATE(puc, -EINVAL);
    MXDictionary *tmp_opts = nullptr;
    const MXDictionaryEntry *e;
    int ret = qxurl_alloc(puc, filename, flags, int_cb);
    if (ret < 0)
        return ret;
    URLContext *uc = *puc;
    // The order decides who wins: the parent's option values come first, and the caller's options
    // then overwrite them. The interrupt callback is not an option, so a nesting protocol passes
    // it as int_cb.
    if (parent && (ret = mx_opt_copy(uc, parent)) < 0)
        goto fail;
    if (options && (ret = mx_opt_set_dict(uc, options)) < 0)
        goto fail;
    if (options && uc->prot->priv_data_class && (ret = mx_opt_set_dict(uc->priv_data, options)) < 0)
        goto fail;
    if (!options)
        options = &tmp_opts;
    // The lists are compared as text, not as sets: "file,crypto" and "crypto,file" count as
    // different.
    if (whitelist && (e = mx_dict_get(*options, "protocol_whitelist", nullptr, 0)) &&
        strcmp(whitelist, e->value)) {
        mx_log(uc, MX_LOG_ERROR, "Conflicting protocol whitelists '%s' and '%s'\n", whitelist,
               e->value);
        ret = -EINVAL;
        goto fail;
    }
    if (blacklist && (e = mx_dict_get(*options, "protocol_blacklist", nullptr, 0)) &&
        strcmp(blacklist, e->value)) {
        mx_log(uc, MX_LOG_ERROR, "Conflicting protocol blacklists '%s' and '%s'\n", blacklist,
               e->value);
        ret = -EINVAL;
        goto fail;
    }
    // The lists travel through the dictionary into the instance fields, which have to be filled
    // before qxurl_connect checks them.
    if ((ret = mx_dict_set(options, "protocol_whitelist", whitelist, 0)) < 0 ||
        (ret = mx_dict_set(options, "protocol_blacklist", blacklist, 0)) < 0 ||
        (ret = mx_opt_set_dict(uc, options)) < 0)
        goto fail;
    ret = qxurl_connect(uc, options);
    if (ret < 0)
        goto fail;
    mx_dict_free(&tmp_opts);
    return 0;
fail:
    // The local dictionary is freed on both paths; one supplied by the caller remains the
    // caller's.
    mx_dict_free(&tmp_opts);
    qxurl_closep(puc);
    return ret;
}

int qxurl_open(URLContext **puc, const char *filename, int flags, const MXIOInterruptCB *int_cb,
               MXDictionary **options)
{
    return qxurl_open_whitelist(puc, filename, flags, int_cb, options, nullptr, nullptr, nullptr);
}

int qxurl_read(URLContext *h, unsigned char *buf, int size)
{
    if (!h || !(h->flags & MXIO_FLAG_READ))
        return -EIO;
    if (size <= 0)
        return size ? -EINVAL : 0;
    // A minimum of 1 makes the call return as soon as some data has arrived, so a short count does
    // not mean end of stream.
    return retry_transfer(h, buf, size, 1, read_op);
}

int qxurl_read_complete(URLContext *h, unsigned char *buf, int size)
{
    if (!h || !(h->flags & MXIO_FLAG_READ))
        return -EIO;
    if (size <= 0)
        return size ? -EINVAL : 0;
    // Here the minimum is the full size, so a short count from a blocking instance does mean end
    // of stream.
    return retry_transfer(h, buf, size, size, read_op);
}

int qxurl_write(URLContext *h, const unsigned char *buf, int size)
{
    if (!h || !(h->flags & MXIO_FLAG_WRITE))
        return -EIO;
    // An oversized write is refused as a whole instead of being split: with a limit of 1000, a
    // size of 1001 gives -EIO and nothing is sent.
    if (h->max_packet_size && size > h->max_packet_size)
        return -EIO;
    if (size <= 0)
        return size ? -EINVAL : 0;
    return retry_transfer(h, buf, size, size, write_op);
}

int64_t qxurl_seek(URLContext *h, int64_t pos, int whence)
{
    if (!h || !h->prot->url_seek)
        return -ENOSYS;
    // The force bit is a hint for the layers above; it is masked out so that protocols see a plain
    // whence value.
    return h->prot->url_seek(h, pos, whence & ~MXSEEK_FORCE);
}

int64_t qxurl_size(URLContext *h)
{
    int64_t size = qxurl_seek(h, 0, MXSEEK_SIZE);
    if (size < 0) {
        // Fallback for protocols that do not answer MXSEEK_SIZE: the position is saved, the last
        // byte is sought and the position restored. For 1000 bytes the seek to -1 from the end
        // returns 999, and adding 1 gives the size.
        int64_t pos = qxurl_seek(h, 0, SEEK_CUR);
        if ((size = qxurl_seek(h, -1, SEEK_END)) < 0)
            return size;
        size++;
        qxurl_seek(h, pos, SEEK_SET);
    }
    return size;
}

int qxurl_closep(URLContext **hh)
{
    if (!hh || !*hh)
        return 0;
    URLContext *h = *hh;
    int ret = 0;
    // url_close runs only for a connected instance, and before free_instance because it still
    // needs the private data. Its result is returned, but the memory is freed even when it reports
    // an error.
    if (h->is_connected && h->prot->url_close)
        ret = h->prot->url_close(h);
    if (h->prot->flags & URL_PROTOCOL_FLAG_NETWORK)
        network_close();
    free_instance(h);
    *hh = nullptr;
    return ret;
}

// Works on its own copy of the pointer, so the caller's variable is not cleared and must not be
// used afterwards.
int qxurl_close(URLContext *h) { return qxurl_closep(&h); }

int qxurl_accept(URLContext *s, URLContext **c)
{
    MX_VALIDATE(s && c && !*c, -EINVAL);
    if (!s->prot->url_accept)
        return -EBADF;
    return s->prot->url_accept(s, c);
}

int qxurl_handshake(URLContext *c)
{
    MX_VALIDATE(c, -EINVAL);
    // Any nonzero result, more steps or an error, is passed on without marking the instance
    // connected. A protocol without a handshake is connected at once.
    if (c->prot->url_handshake) {
        int ret = c->prot->url_handshake(c);
        if (ret)
            return ret;
    }
    c->is_connected = 1;
    return 0;
}

int qxurl_get_file_handle(URLContext *h)
{
    if (!h || !h->prot->url_get_file_handle)
        return -1;
    return h->prot->url_get_file_handle(h);
}

int qxurl_get_multi_file_handle(URLContext *h, int **handles, int *numhandles)
{
    MX_VALIDATE(h && handles && numhandles, -EINVAL);
    if (h->prot->url_get_multi_file_handle)
        return h->prot->url_get_multi_file_handle(h, handles, numhandles);
    // A protocol with only the single-descriptor call is served by an array of one element, which
    // the caller owns like any other result.
    if (!h->prot->url_get_file_handle)
        return -ENOSYS;
    *handles = static_cast<int *>(mx_malloc(sizeof(**handles)));
    if (!*handles)
        return -ENOMEM;
    *numhandles = 1;
    (*handles)[0] = h->prot->url_get_file_handle(h);
    return 0;
}

int qxurl_get_short_seek(URLContext *h)
{
    if (!h || !h->prot->url_get_short_seek)
        return -ENOSYS;
    return h->prot->url_get_short_seek(h);
}

int qxurl_shutdown(URLContext *h, int flags)
{
    if (!h || !h->prot->url_shutdown)
        return -ENOSYS;
    return h->prot->url_shutdown(h, flags);
}

int mxio_check(const char *url, int flags)
{
    URLContext *h = nullptr;
    int ret = qxurl_alloc(&h, url, flags, nullptr);
    if (ret < 0)
        return ret;
    // A protocol with url_check answers without being opened. Otherwise the resource is really
    // opened with the requested flags, and success reports all of those flags as granted.
    if (h->prot->url_check) {
        ret = h->prot->url_check(h, flags);
    } else {
        ret = qxurl_connect(h, nullptr);
        if (ret >= 0)
            ret = flags;
    }
    qxurl_close(h);
    return ret;
}

int mxpriv_io_delete(const char *url)
{
    URLContext *h = nullptr;
    int ret = qxurl_alloc(&h, url, 0, nullptr);
    if (ret < 0)
        return ret;
    // The instance is never connected, so closing it only frees memory and does not call
    // url_close.
    ret = h->prot->url_delete ? h->prot->url_delete(h) : -ENOSYS;
    qxurl_close(h);
    return ret;
}

int mxpriv_io_move(const char *url_src, const char *url_dst)
{
    URLContext *src = nullptr, *dst = nullptr;
    int ret = qxurl_alloc(&src, url_src, 0, nullptr);
    if (ret >= 0)
        ret = qxurl_alloc(&dst, url_dst, 0, nullptr);
    if (ret >= 0) {
        // Comparing descriptor addresses ensures that url_move gets two instances of its own
        // protocol. If the second allocation failed, dst is still null, which qxurl_close accepts.
        if (src->prot == dst->prot && src->prot->url_move)
            ret = src->prot->url_move(src, dst);
        else
            ret = -ENOSYS;
    }
    qxurl_close(src);
    qxurl_close(dst);
    return ret;
}

int mxio_open_dir(MXIODirContext **s, const char *url, MXDictionary **options)
{
    MX_VALIDATE(s, -EINVAL);
    *s = nullptr;
    URLContext *h = nullptr;
    auto *ctx = static_cast<MXIODirContext *>(mx_mallocz(sizeof(MXIODirContext)));
    if (!ctx)
        return -ENOMEM;
    int ret = qxurl_alloc(&h, url, MXIO_FLAG_READ, nullptr);
    if (ret < 0)
        goto fail;
    // All three operations are required up front, which is why mxio_read_dir and mxio_close_dir
    // can call theirs without a test.
    if (!h->prot->url_open_dir || !h->prot->url_read_dir || !h->prot->url_close_dir) {
        ret = -ENOSYS;
        goto fail;
    }
    if (options && h->prot->priv_data_class &&
        (ret = mx_opt_set_dict(h->priv_data, options)) < 0)
        goto fail;
    if (options && (ret = mx_opt_set_dict(h, options)) < 0)
        goto fail;
    if ((ret = h->prot->url_open_dir(h)) < 0)
        goto fail;
    h->is_connected = 1;
    ctx->url_context = h;
    *s = ctx;
    return 0;
fail:
    // h is null when its allocation failed. Otherwise is_connected is still unset at this point,
    // so closing it does not run url_close.
    mx_free(ctx);
    qxurl_close(h);
    return ret;
}

int mxio_read_dir(MXIODirContext *s, MXIODirEntry **next)
{
    MX_VALIDATE(next, -EINVAL);
    *next = nullptr;
    if (!s || !s->url_context)
        return -EINVAL;
    URLContext *h = s->url_context;
    return h->prot->url_read_dir(h, next);
}

int mxio_close_dir(MXIODirContext **s)
{
    if (!s || !*s)
        return 0;
    URLContext *h = (*s)->url_context;
    int ret = 0;
    if (h) {
        ret = h->prot->url_close_dir(h);
        // The listing owns no stream: url_close must not run for it.
        h->is_connected = 0;
        qxurl_close(h);
    }
    mx_freep(s);
    return ret;
}

void mxio_free_directory_entry(MXIODirEntry **entry)
{
    if (!entry || !*entry)
        return;
    // The name is an allocation of its own and has to go first, while the entry still holds its
    // pointer.
    mx_free((*entry)->name);
    mx_freep(entry);
}

}  // extern "C"
