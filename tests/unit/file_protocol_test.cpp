// The "file" and "pipe" protocols against the real file system: reads,
// writes, seeks, FIFOs and interrupts, errors, listings, delete and move.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using mxtest::LogCapture;

// Uses the steady clock, so adjusting the system time during a test cannot distort the timeout
// checks.
double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A directory that lives as long as the object and is removed with everything in it. Declare it
// before any handle or thread that uses its files.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a literal.
        char tmpl[] = "/tmp/mx_file_testXXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // FTW_DEPTH visits the contents before their directory, which must be empty when it is
        // removed. FTW_PHYS keeps links from being followed, so the link goes and its target is
        // left alone. The 16 limits the descriptors nftw holds open.
        nftw(path_.c_str(),
             [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Returns void because the ASSERT macros leave the function with a plain return.
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    // The mode passed to open is reduced by the umask, so it is set again: with a umask of 077,
    // 0644 would have become 0600.
    chmod(path.c_str(), mode);
}

// An unreadable file gives a marker instead of an empty string, so it cannot be confused with a
// file that was truncated.
std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "(missing)";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

bool exists(const std::string &path)
{
    // lstat looks at the name itself, so a link whose target is gone still counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Opens a URL with options given as name and value pairs. The dictionary is passed by address and
// freed here whatever the call leaves in it, so a test has just the URLContext to close.
int open_url(URLContext **h, const std::string &url, int flags,
             std::initializer_list<std::pair<const char *, const char *>> opts = {},
             const MXIOInterruptCB *cb = nullptr)
{
    MXDictionary *d = nullptr;
    for (const auto &o : opts)
        mx_dict_set(&d, o.first, o.second, 0);
    int r = qxurl_open(h, url.c_str(), flags, cb, &d);
    mx_dict_free(&d);
    return r;
}

// Interrupt callback: a non-zero flag asks a waiting operation to stop. The flag is atomic because
// another thread sets it while the operation polls.
int flag_cb(void *opaque) { return static_cast<std::atomic<int> *>(opaque)->load(); }

// ---- Regular files ---------------------------------------------------------------

TEST(FileProtocol, ReadSeekAndSize)
{
    TempDir dir;
    write_file(dir / "f", "0123456789");
    // A bare path and a "file:" URL must behave the same.
    for (const std::string &url : {dir / "f", "file:" + (dir / "f")}) {
        URLContext *h = nullptr;
        ASSERT_EQ(open_url(&h, url, MXIO_FLAG_READ), 0) << url;
        EXPECT_EQ(h->is_streamed, 0);
        EXPECT_EQ(qxurl_size(h), 10);
        // Asking for the size must not move the position; the read of "0123" below still starts at
        // 0.
        EXPECT_EQ(qxurl_seek(h, 0, MXSEEK_SIZE), 10);
        unsigned char buf[32] = {};
        EXPECT_EQ(qxurl_read(h, buf, 0), 0);
        EXPECT_EQ(qxurl_read(h, buf, 4), 4);
        EXPECT_EQ(memcmp(buf, "0123", 4), 0);
        // Three before the end of ten bytes is 7, and one further is 8, which leaves "89" for the
        // next read. MXSEEK_FORCE may be combined with the origin and does not change the result
        // here.
        EXPECT_EQ(qxurl_seek(h, -3, SEEK_END), 7);
        EXPECT_EQ(qxurl_seek(h, 1, SEEK_CUR | MXSEEK_FORCE), 8);
        EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 2);
        EXPECT_EQ(memcmp(buf, "89", 2), 0);
        EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 0) << "end of file";
        EXPECT_EQ(qxurl_seek(h, -1, SEEK_SET), -EINVAL) << "before the start";
        EXPECT_EQ(qxurl_seek(h, 100, SEEK_SET), 100) << "past the end is allowed";
        EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 0);
        int fd = qxurl_get_file_handle(h);
        EXPECT_GE(fd, 0);
        // The close-on-exec flag keeps the descriptor from leaking into programs the process
        // starts.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int *handles = nullptr, n = 0;
        // The call allocates the array, and the caller releases it with mx_free.
        ASSERT_EQ(qxurl_get_multi_file_handle(h, &handles, &n), 0);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(handles[0], fd);
        mx_free(handles);
        EXPECT_EQ(qxurl_closep(&h), 0);
    }
}

TEST(FileProtocol, BlocksizeLimitsEachTransfer)
{
    TempDir dir;
    write_file(dir / "f", std::string(100, 'a'));
    URLContext *h = nullptr;
    ASSERT_EQ(open_url(&h, dir / "f", MXIO_FLAG_READ, {{"blocksize", "3"}}), 0);
    unsigned char buf[100];
    // One read moves at most a block, so a request for 100 bytes returns 3. qxurl_read_complete
    // repeats until it has all ten: 3 + 3 + 3 + 1.
    EXPECT_EQ(qxurl_read(h, buf, 100), 3);
    EXPECT_EQ(qxurl_read_complete(h, buf, 10), 10);
    qxurl_closep(&h);
    // A block size of 0 could transfer nothing and is rejected as out of range when opening.
    EXPECT_EQ(open_url(&h, dir / "f", MXIO_FLAG_READ, {{"blocksize", "0"}}), -ERANGE);
}

TEST(FileProtocol, WriteCreatesTruncatesOnlyWhenAsked)
{
    TempDir dir;
    const std::string f = dir / "out";
    URLContext *h = nullptr;
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_WRITE), 0);
    // A regular file reports a packet size, whereas a FIFO opened for writing reports 0.
    EXPECT_EQ(h->max_packet_size, 262144);
    EXPECT_EQ(h->min_packet_size, 262144);
    EXPECT_EQ(qxurl_write(h, reinterpret_cast<const unsigned char *>("hello"), 5), 5);
    // The handle was opened for writing alone, so reading fails.
    EXPECT_EQ(qxurl_read(h, nullptr, 1), -EIO);
    EXPECT_EQ(qxurl_closep(&h), 0);
    EXPECT_EQ(read_file(f), "hello");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, S_IFREG);

    // "truncate" 0 keeps what is there; the default empties it.
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_WRITE, {{"truncate", "0"}}), 0);
    // Writing starts at offset 0 over the old contents, so one byte turns "hello" into "Jello".
    EXPECT_EQ(qxurl_write(h, reinterpret_cast<const unsigned char *>("J"), 1), 1);
    qxurl_closep(&h);
    EXPECT_EQ(read_file(f), "Jello");
    // Opening for both reading and writing also truncates by default, even though nothing is
    // written.
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ_WRITE), 0);
    qxurl_closep(&h);
    EXPECT_EQ(read_file(f), "");

    // Reading, checking and allocating never create or truncate anything.
    write_file(f, "keep");
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ), 0);
    qxurl_closep(&h);
    EXPECT_EQ(read_file(f), "keep");
    LogCapture log;
    EXPECT_EQ(open_url(&h, dir / "missing", MXIO_FLAG_READ), -ENOENT);
    // Asking for write access to a file that does not exist reports the error. qxurl_alloc then
    // builds a context without opening it, so closing that one leaves no file behind either.
    EXPECT_EQ(mxio_check((dir / "missing").c_str(), MXIO_FLAG_WRITE), -ENOENT);
    ASSERT_EQ(qxurl_alloc(&h, (dir / "missing").c_str(), MXIO_FLAG_WRITE, nullptr), 0);
    qxurl_closep(&h);
    EXPECT_FALSE(exists(dir / "missing"));
}

TEST(FileProtocol, BadPathsFailWithTheirCodeAndALogLine)
{
    TempDir dir;
    mkdir((dir / "sub").c_str(), 0755);
    write_file(dir / "plain", "x");
    // Two separate limits are exceeded: a single name of 300 characters, where Linux allows 255,
    // and a whole path of 5000, where it allows 4096.
    const std::string long_component = dir / std::string(300, 'n');
    std::string long_path = dir.path();
    while (long_path.size() < 5000)
        long_path += "/abcdefgh";
    struct {
        std::string url;
        int flags;
        int expected;
        const char *log;
    } cases[] = {
        {dir / "missing", MXIO_FLAG_READ, -ENOENT, "Failed to open"},
        {dir / "missing/x", MXIO_FLAG_WRITE, -ENOENT, "Failed to open"},
        {dir / "plain/x", MXIO_FLAG_READ, -ENOTDIR, "Failed to open"},
        {dir / "sub", MXIO_FLAG_READ, -EISDIR, "Is a directory"},
        {dir / "sub", MXIO_FLAG_WRITE, -EISDIR, "Is a directory"},
        {long_component, MXIO_FLAG_READ, -ENAMETOOLONG, "File name too long"},
        {long_path, MXIO_FLAG_READ, -ENAMETOOLONG, "File name too long"},
        {long_path, MXIO_FLAG_WRITE, -ENAMETOOLONG, "File name too long"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        // The dummy value shows that a failed open sets the handle to null.
        URLContext *h = reinterpret_cast<URLContext *>(1);
        EXPECT_EQ(open_url(&h, c.url, c.flags), c.expected) << c.url.substr(0, 80);
        EXPECT_EQ(h, nullptr);
        // The caller gets the code, while the log must carry the readable reason. Lines stay below
        // 1200 characters although the longest URLs here reach 5000.
        EXPECT_TRUE(log.contains(c.log)) << c.url.substr(0, 80);
        for (const std::string &line : log.lines())
            EXPECT_LT(line.size(), 1200u) << "an over-long name is cut in the log";
    }
    EXPECT_FALSE(exists(long_component));
    EXPECT_FALSE(exists(dir / "missing"));
    struct stat st;
    ASSERT_EQ(stat((dir / "sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(FileProtocol, HugeUrlIsRefusedWithoutFlooding)
{
    std::string url(1 << 20, 'u');
    LogCapture log;
    URLContext *h = nullptr;
    EXPECT_EQ(open_url(&h, url, MXIO_FLAG_READ), -ENAMETOOLONG);
    // The lengths of all lines are added up, so splitting the 1 MiB name over many lines would not
    // pass either.
    size_t total = 0;
    for (const std::string &line : log.lines())
        total += line.size();
    EXPECT_LT(total, 4096u);
}

TEST(FileProtocol, UrlEndsAtItsFirstNul)
{
    TempDir dir;
    write_file(dir / "secret", "do not read");
    // Everything after the NUL is invisible: "x" is opened, not "secret".
    std::string url = dir / std::string("x\0/../secret", 12);
    LogCapture log;
    URLContext *h = nullptr;
    // The string is built with an explicit length of 12, or it would already end at the NUL.
    // Passed as a C string, the name is just "x", which does not exist.
    EXPECT_EQ(open_url(&h, url.c_str(), MXIO_FLAG_READ), -ENOENT);
    EXPECT_FALSE(exists(dir / "x"));
}

TEST(FileProtocol, PermissionErrors)
{
    TempDir dir;
    write_file(dir / "private", "secret", 0600);
    write_file(dir / "readonly", "keep", 0444);
    // mkdtemp makes the directory accessible to its owner alone. With 0755 another user can enter
    // it, so the errors come from the files themselves, but still cannot create anything in it.
    chmod(dir.path().c_str(), 0755);
    // Run the checks as an unprivileged user: root passes every permission.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The identity is changed in a child so that the rest of the tests keep theirs. The child
    // reports through its exit status, 1 to 5 naming the failed check and 10 a failed change of
    // user. _exit skips the destructors, so the child does not delete the directory the parent
    // still needs.
    if (pid == 0) {
        // The group must be changed first, since after setuid the process no longer has the right
        // to do it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        mx_log_set_level(MX_LOG_QUIET);
        URLContext *h = nullptr;
        if (open_url(&h, dir / "private", MXIO_FLAG_READ) != -EACCES)
            _exit(1);
        if (open_url(&h, dir / "readonly", MXIO_FLAG_WRITE) != -EACCES)
            _exit(2);
        if (open_url(&h, dir / "newfile", MXIO_FLAG_WRITE) != -EACCES)
            _exit(3);
        // mxio_check answers with the subset of the requested access that is granted. No access at
        // all is 0 here and not an error code.
        if (mxio_check((dir / "private").c_str(), MXIO_FLAG_READ_WRITE) != 0)
            _exit(4);
        if (mxio_check((dir / "readonly").c_str(), MXIO_FLAG_READ_WRITE) != MXIO_FLAG_READ)
            _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dir / "readonly"), "keep");
    EXPECT_FALSE(exists(dir / "newfile"));
}

TEST(FileProtocol, FollowWaitsForMoreData)
{
    TempDir dir;
    const std::string f = dir / "growing";
    write_file(f, "abc");
    URLContext *h = nullptr;
    // rw_timeout counts microseconds, so 100000 matches the 100 ms checked below.
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ, {{"follow", "1"}, {"rw_timeout", "100000"}}), 0);
    unsigned char buf[16];
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 3);
    // Calls the protocol's own read to see the raw answer. At the end of the data it says "try
    // again", which qxurl_read turns into waiting until data arrives or the timeout ends it with
    // -EIO.
    EXPECT_EQ(h->prot->url_read(h, buf, sizeof(buf)), -EAGAIN) << "not the end of stream";
    auto t0 = Clock::now();
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), -EIO);
    EXPECT_GE(ms_since(t0), 100.0);
    qxurl_closep(&h);

    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ, {{"follow", "1"}}), 0);
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 3);
    // Appends while the main thread is already waiting in the read, which must then return the new
    // bytes and not an end of file.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int fd = open(f.c_str(), O_WRONLY | O_APPEND);
        (void)!write(fd, "def", 3);
        close(fd);
    });
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 3);
    EXPECT_EQ(memcmp(buf, "def", 3), 0);
    writer.join();
    qxurl_closep(&h);
}

// ---- FIFOs ----------------------------------------------------------------------------

TEST(FileProtocol, FifoReadWithoutWriterEndsSoonAfterInterrupt)
{
    TempDir dir;
    const std::string f = dir / "fifo";
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    // Runs once on the URL layer and once through the buffered MXIOContext, since the interrupt
    // has to pass through both.
    for (bool buffered : {false, true}) {
        std::atomic<int> flag{0};
        const MXIOInterruptCB cb = {flag_cb, &flag};
        URLContext *h = nullptr;
        MXIOContext *pb = nullptr;
        auto t0 = Clock::now();
        if (buffered) {
            ASSERT_EQ(mxio_open2(&pb, f.c_str(), MXIO_FLAG_READ, &cb, nullptr), 0);
        } else {
            ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ, {}, &cb), 0);
        }
        EXPECT_LT(ms_since(t0), 1000.0) << "opening a FIFO does not wait for a writer";
        // The time of the interrupt is kept as raw clock ticks, because an atomic integer is a
        // simple way to hand it over. It is stored before the flag is set, so it is valid by the
        // time the read returns.
        std::atomic<int64_t> raised{0};
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            raised = Clock::now().time_since_epoch().count();
            flag = 1;
        });
        unsigned char buf[16];
        int r = buffered ? mxio_read(pb, buf, sizeof(buf)) : qxurl_read(h, buf, sizeof(buf));
        // Taken before the join, so that the end of the thread is not counted as reaction time.
        auto end = Clock::now().time_since_epoch().count();
        t.join();
        EXPECT_EQ(r, MXERROR_EXIT);
        // Converts clock ticks to milliseconds: with nanosecond ticks, 5000000 of them become 5.
        double after_ms = double(end - raised.load()) * Clock::period::num * 1000.0 /
                          Clock::period::den;
        EXPECT_LT(after_ms, 100.0);
        EXPECT_GE(ms_since(t0), 200.0);
        if (buffered) {
            // The buffered context remembers the error after the read has returned it, and a FIFO
            // is marked as not seekable.
            EXPECT_EQ(pb->error, MXERROR_EXIT);
            EXPECT_EQ(pb->seekable, 0);
            EXPECT_EQ(mxio_closep(&pb), 0);
        } else {
            EXPECT_EQ(h->is_streamed, 1);
            EXPECT_EQ(qxurl_seek(h, 0, MXSEEK_SIZE), 0);
            qxurl_closep(&h);
        }
    }
}

TEST(FileProtocol, FifoDeliversDataThenTheEnd)
{
    TempDir dir;
    const std::string f = dir / "fifo";
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    URLContext *h = nullptr;
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ), 0);
    // The pauses create the moments that matter: a writer that is connected but has sent nothing,
    // then a gap between two pieces. Neither may be taken for the end of the data.
    std::thread writer([&] {
        int fd = open(f.c_str(), O_WRONLY);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)!write(fd, "abc", 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)!write(fd, "de", 2);
        close(fd);
    });
    unsigned char buf[16];
    // Gathers "abc" and "de" over several reads until five bytes are there.
    EXPECT_EQ(qxurl_read_complete(h, buf, 5), 5);
    EXPECT_EQ(memcmp(buf, "abcde", 5), 0);
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 0) << "the writer closed";
    writer.join();
    qxurl_closep(&h);

    // The writer has closed and this new reader has not seen one yet. Such a FIFO counts as not
    // ready, so a non-blocking read returns -EAGAIN at once and not an end of file.
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ | MXIO_FLAG_NONBLOCK), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), -EAGAIN);
    EXPECT_LT(ms_since(t0), 50.0);
    qxurl_closep(&h);

    // Without the non-blocking flag the same situation waits, here for 60000 microseconds, and
    // then gives up with -EIO.
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_READ, {{"rw_timeout", "60000"}}), 0);
    t0 = Clock::now();
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), -EIO);
    EXPECT_GE(ms_since(t0), 60.0);
    qxurl_closep(&h);
}

TEST(FileProtocol, FifoWriteWaitsForAReaderInterruptibly)
{
    TempDir dir;
    const std::string f = dir / "fifo";
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    std::atomic<int> flag{0};
    const MXIOInterruptCB cb = {flag_cb, &flag};
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag = 1;
    });
    URLContext *h = nullptr;
    auto t0 = Clock::now();
    // Opening a FIFO for writing needs a reader. The open keeps waiting for one and has to notice
    // the flag raised after 100 ms.
    EXPECT_EQ(open_url(&h, f, MXIO_FLAG_WRITE, {}, &cb), MXERROR_EXIT);
    EXPECT_LT(ms_since(t0), 1000.0);
    t.join();

    // With a reader the write goes through and the instance stays streamed.
    int rfd = open(f.c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for reading succeeds without a writer, so one thread can hold both ends.
    ASSERT_GE(rfd, 0);
    ASSERT_EQ(open_url(&h, f, MXIO_FLAG_WRITE), 0);
    EXPECT_EQ(h->is_streamed, 1);
    // No packet size is set on a FIFO, in contrast to the 262144 of a regular file.
    EXPECT_EQ(h->max_packet_size, 0);
    EXPECT_EQ(qxurl_write(h, reinterpret_cast<const unsigned char *>("xyz"), 3), 3);
    char buf[4] = {};
    EXPECT_EQ(read(rfd, buf, sizeof(buf)), 3);
    qxurl_closep(&h);
    close(rfd);
}

// ---- pipe ---------------------------------------------------------------------------------

TEST(PipeProtocol, ReadsTheNamedDescriptorAndLeavesItOpen)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    URLContext *h = nullptr;
    ASSERT_EQ(open_url(&h, "pipe:" + std::to_string(fds[0]), MXIO_FLAG_READ), 0);
    EXPECT_EQ(qxurl_get_file_handle(h), fds[0]);
    // The read end of a pipe grants reading alone, although both were asked for.
    EXPECT_EQ(mxio_check(("pipe:" + std::to_string(fds[0])).c_str(), MXIO_FLAG_READ_WRITE),
              MXIO_FLAG_READ);
    unsigned char buf[16];
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 5);
    // Closing the write end is what turns an empty pipe into an end of file; until then a read
    // would wait.
    close(fds[1]);
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 0);
    // A pipe has no position and no size, so both calls report an error.
    EXPECT_EQ(qxurl_seek(h, 0, SEEK_SET), -ESPIPE);
    EXPECT_LT(qxurl_size(h), 0);
    qxurl_closep(&h);
    // fcntl fails on a closed descriptor, so any other result proves that it is still open after
    // qxurl_closep.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the descriptor belongs to the caller";
    close(fds[0]);
}

TEST(PipeProtocol, EmptyPipeEndsOnInterrupt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> flag{0};
    const MXIOInterruptCB cb = {flag_cb, &flag};
    URLContext *h = nullptr;
    ASSERT_EQ(open_url(&h, "pipe:" + std::to_string(fds[0]), MXIO_FLAG_READ, {}, &cb), 0);
    // The write end stays open during the read. Without it the pipe would report its end at once
    // and the interrupt would not be tested.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag = 1;
    });
    unsigned char buf[4];
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), MXERROR_EXIT);
    t.join();
    qxurl_closep(&h);
    close(fds[0]);
    close(fds[1]);
}

TEST(PipeProtocol, SeekableDescriptor)
{
    TempDir dir;
    write_file(dir / "f", "0123456789");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    URLContext *h = nullptr;
    // The protocol looks at what the descriptor refers to: a regular file behind "pipe:" can be
    // sized and positioned like any other.
    ASSERT_EQ(open_url(&h, "pipe:" + std::to_string(fd), MXIO_FLAG_READ), 0);
    EXPECT_EQ(h->is_streamed, 0);
    EXPECT_EQ(qxurl_size(h), 10);
    EXPECT_EQ(qxurl_seek(h, 6, SEEK_SET), 6);
    unsigned char buf[8];
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), 4);
    EXPECT_EQ(memcmp(buf, "6789", 4), 0);
    qxurl_closep(&h);
    close(fd);
}

TEST(PipeProtocol, DescriptorChoice)
{
    // A number with trailing characters or a negative one is not used. The choice then falls back
    // to standard input for reading and standard output for writing, as it does when no number is
    // given.
    struct {
        const char *url;
        int flags;
        int fd;
    } cases[] = {
        {"pipe:", MXIO_FLAG_READ, 0},   {"pipe:", MXIO_FLAG_WRITE, 1},
        {"pipe:1x", MXIO_FLAG_READ, 0}, {"pipe:-2", MXIO_FLAG_WRITE, 1},
        {"pipe:2", MXIO_FLAG_WRITE, 2},
    };
    for (const auto &c : cases) {
        URLContext *h = nullptr;
        ASSERT_EQ(open_url(&h, c.url, c.flags), 0) << c.url;
        EXPECT_EQ(qxurl_get_file_handle(h), c.fd) << c.url;
        qxurl_closep(&h);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Both ends are closed to obtain a number that was valid a moment ago but no longer names an
    // open descriptor. The other URL holds a number too large for an int.
    close(fds[0]);
    close(fds[1]);
    for (std::string url : {std::string("pipe:99999999999"), "pipe:" + std::to_string(fds[0])}) {
        LogCapture log;
        URLContext *h = nullptr;
        EXPECT_EQ(open_url(&h, url, MXIO_FLAG_READ), -EBADF) << url;
        EXPECT_FALSE(log.lines().empty());
    }
}

// ---- Directories, delete and move ---------------------------------------------------------

TEST(FileProtocol, ListsADirectory)
{
    TempDir dir;
    write_file(dir / "f", "12345", 0640);
    mkdir((dir / "sub").c_str(), 0750);
    // The link must be listed as a link and not as the file it points to.
    ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    MXIODirContext *ctx = nullptr;
    ASSERT_EQ(mxio_open_dir(&ctx, ("file:" + dir.path()).c_str(), nullptr), 0);
    std::map<std::string, MXIODirEntry> seen;
    // The end of the listing is a successful call that returns a null entry, so the return value
    // alone does not end the loop.
    for (;;) {
        MXIODirEntry *e = nullptr;
        ASSERT_EQ(mxio_read_dir(ctx, &e), 0);
        if (!e)
            break;
        // The entry is copied because the original is freed right away. Its name is freed with it,
        // so the pointer in the copy is cleared and the map key keeps the text.
        seen[e->name] = *e;
        seen[e->name].name = nullptr;
        mxio_free_directory_entry(&e);
    }
    EXPECT_EQ(mxio_close_dir(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    // Four entries were created, so "." and ".." are not reported.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen["f"].type, MXIO_ENTRY_FILE);
    EXPECT_EQ(seen["sub"].type, MXIO_ENTRY_DIRECTORY);
    EXPECT_EQ(seen["link"].type, MXIO_ENTRY_SYMBOLIC_LINK);
    EXPECT_EQ(seen["fifo"].type, MXIO_ENTRY_NAMED_PIPE);
    EXPECT_EQ(seen["f"].size, 5);
    EXPECT_EQ(seen["f"].filemode, 0640);
    EXPECT_EQ(seen["sub"].filemode, 0750);
    struct stat st;
    ASSERT_EQ(lstat((dir / "f").c_str(), &st), 0);
    // Timestamps are in microseconds, while stat gives seconds, hence the factor.
    EXPECT_EQ(seen["f"].modification_timestamp, int64_t(st.st_mtime) * 1000000);
    EXPECT_EQ(seen["f"].access_timestamp, int64_t(st.st_atime) * 1000000);
    EXPECT_EQ(seen["f"].status_change_timestamp, int64_t(st.st_ctime) * 1000000);
    EXPECT_EQ(seen["f"].user_id, int64_t(st.st_uid));
    EXPECT_EQ(seen["f"].group_id, int64_t(st.st_gid));

    LogCapture log;
    // The failures differ by cause: a path that does not exist, a path that is no directory, a
    // protocol that cannot list, and a protocol that is unknown. ctx must be null after them.
    EXPECT_EQ(mxio_open_dir(&ctx, (dir / "missing").c_str(), nullptr), -ENOENT);
    EXPECT_EQ(mxio_open_dir(&ctx, (dir / "f").c_str(), nullptr), -ENOTDIR);
    EXPECT_EQ(mxio_open_dir(&ctx, "pipe:0", nullptr), -ENOSYS);
    EXPECT_EQ(mxio_open_dir(&ctx, "nothing://x", nullptr), MXERROR_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(ctx, nullptr);
    MXIODirEntry *e = reinterpret_cast<MXIODirEntry *>(1);
    // Reading without a context is refused and still clears the entry, so a loop testing the entry
    // would end.
    EXPECT_EQ(mxio_read_dir(nullptr, &e), -EINVAL);
    EXPECT_EQ(e, nullptr);
}

TEST(FileProtocol, DeleteAndMove)
{
    TempDir dir;
    write_file(dir / "a", "A");
    mkdir((dir / "empty").c_str(), 0755);
    mkdir((dir / "full").c_str(), 0755);
    write_file(dir / "full/x", "x");

    // Source and target may be written differently, one as a bare path and one as a URL, as long
    // as both use the same protocol. The next move names two protocols and is refused.
    EXPECT_EQ(mxpriv_io_move((dir / "a").c_str(), ("file:" + (dir / "b")).c_str()), 0);
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "b"), "A");
    EXPECT_EQ(mxpriv_io_move((dir / "b").c_str(), "pipe:1"), -ENOSYS);
    EXPECT_EQ(mxpriv_io_move((dir / "missing").c_str(), (dir / "c").c_str()), -ENOENT);

    EXPECT_EQ(mxpriv_io_delete((dir / "b").c_str()), 0);
    EXPECT_FALSE(exists(dir / "b"));
    // Deleting also works on a directory, provided it is empty. One with contents is kept and
    // reports -ENOTEMPTY.
    EXPECT_EQ(mxpriv_io_delete((dir / "empty").c_str()), 0);
    EXPECT_FALSE(exists(dir / "empty"));
    EXPECT_EQ(mxpriv_io_delete((dir / "full").c_str()), -ENOTEMPTY);
    EXPECT_EQ(mxpriv_io_delete((dir / "missing").c_str()), -ENOENT);
    EXPECT_EQ(mxpriv_io_delete("pipe:0"), -ENOSYS);
}

TEST(FileProtocol, CheckReportsAccess)
{
    TempDir dir;
    write_file(dir / "f", "x", 0644);
    EXPECT_EQ(mxio_check((dir / "f").c_str(), MXIO_FLAG_READ_WRITE), MXIO_FLAG_READ_WRITE);
    EXPECT_EQ(mxio_check((dir / "f").c_str(), MXIO_FLAG_READ), MXIO_FLAG_READ);
    // With no access requested the answer is 0, which for an existing file means success.
    EXPECT_EQ(mxio_check((dir / "f").c_str(), 0), 0);
    EXPECT_EQ(mxio_check((dir / "nope").c_str(), MXIO_FLAG_READ), -ENOENT);
    EXPECT_EQ(mxio_check(("file:" + (dir / "f")).c_str(), MXIO_FLAG_READ), MXIO_FLAG_READ);
}

}  // namespace
