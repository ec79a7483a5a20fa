// The local protocols: "file" (paths, FIFOs, devices) and "pipe" (an
// inherited descriptor).
//
// Descriptors that can block (FIFOs, character devices, sockets) are kept
// non-blocking and waited on with poll() in short slices, so that a reader
// of an empty FIFO or a FIFO without writer ends as soon as the interrupt
// callback fires. A FIFO is opened non-blocking for the same reason: a
// blocking open would wait for the other end without any interrupt check.
#define _FILE_OFFSET_BITS 64 // 64-bit offsets on 32-bit targets

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"

namespace {

// Gives access to local files, directories and inherited descriptors through POSIX calls, as two
// protocols that share FileContext and the read and write code. The open functions find a
// descriptor, and setup_descriptor stores it and notes whether it can block, which fd_read and
// fd_write go by. Directory listing works on dir instead of fd, from file_open_dir through
// file_read_dir to file_close_dir. System call failures come back as negated errno values. The
// file side closes what it opened, while the pipe side sets no close function and leaves its
// descriptor open.
struct FileContext {
    const MXClass *mx_class;
    // -1 while nothing is open, which turns file_close into a no-op.
    int fd;
    int trunc;
    int blocksize;
    // When set, end of file is reported as -EAGAIN, so the caller can try again for data added
    // later.
    int follow;
    DIR *dir;
    int pollable; // the descriptor can block: wait with poll() first
};

constexpr int kE = MX_OPT_FLAG_ENCODING;
constexpr int kD = MX_OPT_FLAG_DECODING;
constexpr int kWritePacketSize = 262144;

// The offsets tie the entries to fields of FileContext, so a type change there has to be matched
// here. A blocksize of at least 1 keeps read() from being asked for 0 bytes, whose result would
// look like end of file. The empty entry marks the end, as no length is passed along with the
// table.
const MXOption kFileOptions[] = {
    {"truncate", "truncate existing files on write", offsetof(FileContext, trunc),
     MX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kE, nullptr},
    {"blocksize", "set I/O operation maximum block size", offsetof(FileContext, blocksize),
     MX_OPT_TYPE_INT, {.i64 = INT_MAX}, 1, INT_MAX, kE, nullptr},
    {"follow", "Follow a file as it is being written", offsetof(FileContext, follow),
     MX_OPT_TYPE_INT, {.i64 = 0}, 0, 1, kD, nullptr},
    {},
};

const MXOption kPipeOptions[] = {
    {"blocksize", "set I/O operation maximum block size", offsetof(FileContext, blocksize),
     MX_OPT_TYPE_INT, {.i64 = INT_MAX}, 1, INT_MAX, kE, nullptr},
    {},
};

constexpr MXClass make_class(const char *name, const MXOption *options)
{
    return {name,    mx_default_item_name, options, MXUTIL_VERSION_INT, 0, 0, nullptr, nullptr,
            MX_CLASS_CATEGORY_NA, nullptr, nullptr};
}

const MXClass kFileClass = make_class("file", kFileOptions);
const MXClass kPipeClass = make_class("pipe", kPipeOptions);

const char *strip_prefix(const char *url, const char *prefix)
{
    size_t n = strlen(prefix);
    // The result points into url and lives no longer than it. "file:/tmp/a" gives "/tmp/a"; a url
    // without the prefix comes back whole.
    return strncmp(url, prefix, n) ? url : url + n;
}

// Hands err back so that callers can log and return in one statement. Passing -errno as an
// argument saves it before logging can change it.
int log_errno(URLContext *h, const char *what, const char *path, int err)
{
    char text[MX_ERROR_MAX_STRING_SIZE];
    mx_strerror(err, text, sizeof(text));
    // Bounded so that an over-long name cannot flood the log.
    mx_log(h, MX_LOG_ERROR, "%s '%.1024s': %s\n", what, path, text);
    return err;
}

// Regular files are left out because poll() reports them as ready at once, so waiting would gain
// nothing.
bool can_block(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode); }

// Shared by file and pipe: one read of at most blocksize bytes.
int fd_read(URLContext *h, unsigned char *buf, int size)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    size = std::min(size, c->blocksize);
    for (;;) {
        if (c->pollable) {
            int r = qx_url_wait_fd(h, c->fd, false);
            if (r < 0)
                return r;
        }
        ssize_t r = read(c->fd, buf, size_t(size));
        if (r > 0)
            return int(r);
        if (r == 0)
            return c->follow ? -EAGAIN : MXERROR_EOF;
        // The data may be gone between poll() and read(), for example when another reader of the
        // FIFO took it. Unless the caller asked for non-blocking use, the wait starts again.
        if (errno == EAGAIN && c->pollable && !(h->flags & MXIO_FLAG_NONBLOCK))
            continue;
        return -errno;
    }
}

int fd_write(URLContext *h, const unsigned char *buf, int size)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    size = std::min(size, c->blocksize);
    for (;;) {
        if (c->pollable) {
            int r = qx_url_wait_fd(h, c->fd, true);
            if (r < 0)
                return r;
        }
        ssize_t r = write(c->fd, buf, size_t(size));
        // A short write is returned as it is, so the caller has to send the rest.
        if (r >= 0)
            return int(r);
        if (errno == EAGAIN && c->pollable && !(h->flags & MXIO_FLAG_NONBLOCK))
            continue;
        return -errno;
    }
}

int fd_get_handle(URLContext *h) { return static_cast<FileContext *>(h->priv_data)->fd; }

// Records whether the descriptor can block; blocking kinds stay (or become)
// non-blocking and are waited on with poll(), the others block normally.
int setup_descriptor(FileContext *c, int fd, const struct stat &st, bool own)
{
    c->fd = fd;
    c->pollable = can_block(st.st_mode);
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1)
        return -errno;
    // own is true for descriptors opened here. They got O_NONBLOCK to keep open() from hanging, so
    // it is cleared for kinds that are not polled. An inherited descriptor is left alone, because
    // its status flags are shared with other holders of the same open file.
    if (own && !c->pollable && (fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return 0;
}

// Opens a FIFO for writing only once a reader exists, checking the
// interrupt callback and rw_timeout while it waits.
int open_for_writing(URLContext *h, const char *path, int access)
{
    // 0 means the clock has not started; the first failed try starts it.
    int64_t start = 0;
    for (;;) {
        int fd = mxpriv_open(path, access, 0666);
        // A write-only, non-blocking open of a FIFO without a reader fails with ENXIO. Any other
        // outcome goes straight back to the caller.
        if (fd != -1 || errno != ENXIO || (h->flags & MXIO_FLAG_NONBLOCK))
            return fd;
        struct stat st;
        // ENXIO can also come from a device, where waiting for a reader makes no sense. stat() may
        // have changed errno, so it is put back.
        if (stat(path, &st) || !S_ISFIFO(st.st_mode)) {
            errno = ENXIO;
            return -1;
        }
        if (qx_check_interrupt(&h->interrupt_callback)) {
            errno = EINTR;
            // -2 sets an interrupt apart from a failed open, so that file_open can return
            // MXERROR_EXIT without logging an error.
            return -2;
        }
        if (h->rw_timeout > 0) {
            int64_t now = qx_time_us();
            if (!start)
                start = now;
            else if (now > start + h->rw_timeout) {
                errno = EIO;
                return -1;
            }
        }
        // Pauses between tries so that the loop does not spin.
        qx_sleep_us(10000);
    }
}

int file_open(URLContext *h, const char *filename, int flags)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    // Set first, so that file_close has nothing to close after a failed open.
    c->fd = -1;
    const char *path = strip_prefix(filename, "file:");
    int access;
    if ((flags & MXIO_FLAG_WRITE) && (flags & MXIO_FLAG_READ))
        access = O_CREAT | O_RDWR;
    else if (flags & MXIO_FLAG_WRITE)
        access = O_CREAT | O_WRONLY;
    else
        access = O_RDONLY;
    if ((flags & MXIO_FLAG_WRITE) && c->trunc)
        access |= O_TRUNC;
    access |= O_NONBLOCK;
    // A non-blocking open for reading returns at once even when the FIFO has no writer, so just
    // the write-only case needs the waiting loop.
    int fd = (flags & MXIO_FLAG_WRITE) && !(flags & MXIO_FLAG_READ)
                 ? open_for_writing(h, path, access)
                 : mxpriv_open(path, access, 0666);
    if (fd == -2)
        return MXERROR_EXIT;
    if (fd == -1)
        return log_errno(h, "Failed to open", path, -errno);
    struct stat st;
    if (fstat(fd, &st) == -1) {
        // Saved before close(), which may overwrite errno.
        int err = -errno;
        close(fd);
        return log_errno(h, "Failed to query", path, err);
    }
    // open() accepts a directory for reading, and the error would otherwise show up only at the
    // first read.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return log_errno(h, "Cannot read", path, -EISDIR);
    }
    int ret = setup_descriptor(c, fd, st, true);
    if (ret < 0) {
        close(fd);
        // setup_descriptor has already stored fd. Without this reset file_close would close the
        // number again, by then perhaps in use for another file.
        c->fd = -1;
        return log_errno(h, "Failed to set up", path, ret);
    }
    h->is_streamed = S_ISFIFO(st.st_mode);
    if ((flags & MXIO_FLAG_WRITE) && !S_ISFIFO(st.st_mode)) {
        h->min_packet_size = kWritePacketSize;
        h->max_packet_size = kWritePacketSize;
    }
    return 0;
}

int64_t file_seek(URLContext *h, int64_t pos, int whence)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    // A size query is not a position that lseek() knows, so it is answered from fstat() first.
    if (whence == MXSEEK_SIZE) {
        struct stat st;
        if (fstat(c->fd, &st) == -1)
            return -errno;
        return S_ISFIFO(st.st_mode) ? 0 : int64_t(st.st_size);
    }
    off_t r = lseek(c->fd, off_t(pos), whence);
    return r < 0 ? -errno : int64_t(r);
}

int file_close(URLContext *h)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    if (c->fd < 0)
        return 0;
    int r = close(c->fd);
    // Cleared even when close() fails, so a second call cannot close a reused number.
    c->fd = -1;
    return r < 0 ? -errno : 0;
}

int file_check(URLContext *h, int mask)
{
    const char *path = strip_prefix(h->filename, "file:");
    // A missing file is an error, while a missing permission just leaves its bit out of the
    // result. access() tests the real user and group ids, not the effective ones.
    if (access(path, F_OK) < 0)
        return -errno;
    int ret = 0;
    if ((mask & MXIO_FLAG_READ) && access(path, R_OK) >= 0)
        ret |= MXIO_FLAG_READ;
    if ((mask & MXIO_FLAG_WRITE) && access(path, W_OK) >= 0)
        ret |= MXIO_FLAG_WRITE;
    return ret;
}

int file_delete(URLContext *h)
{
    const char *path = strip_prefix(h->filename, "file:");
    // rmdir() fails with ENOTDIR for anything that is not a directory, which then goes to
    // unlink(). A directory that still has entries gives another error and is kept.
    if (rmdir(path) == 0)
        return 0;
    if (errno != ENOTDIR)
        return -errno;
    return unlink(path) == 0 ? 0 : -errno;
}

int file_move(URLContext *h_src, URLContext *h_dst)
{
    const char *src = strip_prefix(h_src->filename, "file:");
    const char *dst = strip_prefix(h_dst->filename, "file:");
    // rename() replaces an existing target file and fails with EXDEV across file systems.
    return rename(src, dst) == 0 ? 0 : -errno;
}

int file_open_dir(URLContext *h)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    c->fd = -1;
    const char *path = strip_prefix(h->filename, "file:");
    c->dir = opendir(path);
    if (!c->dir)
        return log_errno(h, "Failed to list", path, -errno);
    return 0;
}

MXIODirEntryType entry_type(mode_t mode)
{
    if (S_ISDIR(mode))
        return MXIO_ENTRY_DIRECTORY;
    if (S_ISREG(mode))
        return MXIO_ENTRY_FILE;
    if (S_ISLNK(mode))
        return MXIO_ENTRY_SYMBOLIC_LINK;
    if (S_ISFIFO(mode))
        return MXIO_ENTRY_NAMED_PIPE;
    if (S_ISCHR(mode))
        return MXIO_ENTRY_CHARACTER_DEVICE;
    if (S_ISBLK(mode))
        return MXIO_ENTRY_BLOCK_DEVICE;
    if (S_ISSOCK(mode))
        return MXIO_ENTRY_SOCKET;
    return MXIO_ENTRY_UNKNOWN;
}

int file_read_dir(URLContext *h, MXIODirEntry **next)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    *next = nullptr;
    for (;;) {
        // readdir() returns null both at the end and on an error, so errno is cleared first to
        // tell them apart. The end is reported as 0 with a null *next.
        errno = 0;
        struct dirent *d = readdir(c->dir);
        if (!d)
            return errno ? -errno : 0;
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
            continue;
        MXIODirEntry *e = qx_alloc_dir_entry();
        if (!e)
            return -ENOMEM;
        e->name = mx_strdup(d->d_name);
        if (!e->name) {
            mxio_free_directory_entry(&e);
            return -ENOMEM;
        }
        struct stat st;
        // Looked up relative to the open directory, as d_name carries no path, and links are
        // described themselves, not their targets. If this fails, say because the file was just
        // removed, the entry is still returned with its name.
        if (fstatat(dirfd(c->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            e->type = entry_type(st.st_mode);
            e->size = int64_t(st.st_size);
            e->user_id = int64_t(st.st_uid);
            e->group_id = int64_t(st.st_gid);
            e->filemode = int64_t(st.st_mode & 0777);
            // Seconds become microseconds; widening first keeps the product out of a possibly
            // 32-bit time_t.
            e->modification_timestamp = int64_t(st.st_mtime) * 1000000;
            e->access_timestamp = int64_t(st.st_atime) * 1000000;
            e->status_change_timestamp = int64_t(st.st_ctime) * 1000000;
        }
        *next = e;
        // The entry now belongs to the caller.
        return 0;
    }
}

int file_close_dir(URLContext *h)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    if (c->dir)
        closedir(c->dir);
    c->dir = nullptr;
    return 0;
}

// "pipe:N" names descriptor N; anything else the standard stream that fits
// the direction. Returns -1 for a number that does not fit an int.
int pipe_descriptor(const char *url, int flags)
{
    const char *p = strip_prefix(url, "pipe:");
    int fallback = (flags & MXIO_FLAG_WRITE) ? 1 : 0;
    // The rest must be digits throughout: "pipe:" and "pipe:3x" both get the standard stream.
    if (!*p || strspn(p, "0123456789") != strlen(p))
        return fallback;
    long long v = 0;
    for (; *p; p++) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v cannot outgrow long long. "2147483648" reaches 214748364 *
        // 10 + 8 on its last digit, one above INT_MAX, and gives -1.
        if (v > INT_MAX)
            return -1;
    }
    return int(v);
}

int pipe_open(URLContext *h, const char *filename, int flags)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    c->fd = -1;
    int fd = pipe_descriptor(filename, flags);
    if (fd < 0)
        return log_errno(h, "Invalid descriptor in", filename, -EBADF);
    struct stat st;
    // Also catches a number that is not an open descriptor, since fstat() then fails with EBADF.
    if (fstat(fd, &st) == -1)
        return log_errno(h, "Cannot use", filename, -errno);
    int ret = setup_descriptor(c, fd, st, false);
    if (ret < 0)
        return log_errno(h, "Cannot use", filename, ret);
    h->is_streamed = 0;
    return 0;
}

int64_t pipe_seek(URLContext *h, int64_t pos, int whence)
{
    auto *c = static_cast<FileContext *>(h->priv_data);
    if (whence == MXSEEK_SIZE) {
        struct stat st;
        if (fstat(c->fd, &st) == -1)
            return -errno;
        // Standard input redirected from a regular file has a size; a real pipe does not.
        return S_ISREG(st.st_mode) ? int64_t(st.st_size) : -ENOSYS;
    }
    off_t r = lseek(c->fd, off_t(pos), whence);
    return r < 0 ? -errno : int64_t(r);
}

int pipe_check(URLContext *h, int mask)
{
    int fd = pipe_descriptor(h->filename, mask);
    if (fd < 0)
        return -EBADF;
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1)
        return -errno;
    // O_RDONLY is 0 and cannot be tested as a bit, so each direction is ruled out by the opposite
    // mode; O_RDWR passes both tests.
    int acc = fl & O_ACCMODE;
    int ret = 0;
    if ((mask & MXIO_FLAG_READ) && acc != O_WRONLY)
        ret |= MXIO_FLAG_READ;
    if ((mask & MXIO_FLAG_WRITE) && acc != O_RDONLY)
        ret |= MXIO_FLAG_WRITE;
    return ret;
}

constexpr URLProtocol make_file_protocol()
{
    URLProtocol p{};
    p.name = "file";
    p.url_open = file_open;
    p.url_read = fd_read;
    p.url_write = fd_write;
    p.url_seek = file_seek;
    p.url_close = file_close;
    p.url_get_file_handle = fd_get_handle;
    p.priv_data_size = sizeof(FileContext);
    // The option offsets are measured in FileContext, so the class and the size above have to
    // describe the same struct.
    p.priv_data_class = &kFileClass;
    p.url_check = file_check;
    p.url_open_dir = file_open_dir;
    p.url_read_dir = file_read_dir;
    p.url_close_dir = file_close_dir;
    p.url_delete = file_delete;
    p.url_move = file_move;
    p.default_whitelist = "file,crypto";
    return p;
}

constexpr URLProtocol make_pipe_protocol()
{
    URLProtocol p{};
    p.name = "pipe";
    p.url_open = pipe_open;
    p.url_read = fd_read;
    p.url_write = fd_write;
    p.url_seek = pipe_seek;
    p.url_get_file_handle = fd_get_handle;
    // Must be the same struct as for files, because fd_read, fd_write and fd_get_handle cast
    // priv_data to it.
    p.priv_data_size = sizeof(FileContext);
    p.priv_data_class = &kPipeClass;
    p.url_check = pipe_check;
    p.default_whitelist = "crypto";
    return p;
}

}  // namespace

const URLProtocol qx_file_protocol = make_file_protocol();
const URLProtocol qx_pipe_protocol = make_pipe_protocol();
