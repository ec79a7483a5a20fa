/*
 * Checks that messages logged concurrently reach stderr whole and in each thread's own order. The
 * run helper points descriptor 2 at a temporary file, lets the threads log through the default
 * callback, restores stderr, then walks the captured bytes against text rebuilt by the test
 * itself. The context address in the prefix tells which thread wrote a message. Callback, level,
 * flags, environment and descriptor 2 are process-wide, so setup precedes the first thread and
 * restoration follows the last join.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/log_internal.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 2000;

struct Worker {
    const MXClass *cls;
};

const MXClass kWorkerClass = {
    "worker", mx_default_item_name, nullptr, MXUTIL_VERSION_INT, 0, 0,
    nullptr,  nullptr,              MX_CLASS_CATEGORY_DECODER, nullptr, nullptr,
};

// Length and letter both depend on the thread, from 200 'a's for thread 0 to 291 'h's for thread
// 7, so a splice of two messages cannot match either one.
std::string payload(int thread) { return std::string(200 + 13 * thread, (char)('a' + thread)); }

// Everything the default callback writes for one message of a thread.
std::string expected_chunk(const Worker *w, int thread, int line, bool color)
{
    char prefix[64];
    snprintf(prefix, sizeof(prefix), "[worker @ %p] ", (const void *)w);
    std::string msg = "thread " + std::to_string(thread) + " line " + std::to_string(line) + " " +
                      payload(thread) + "\n";
    if (!color)
        return std::string(prefix) + "[warning] " + msg;
    // In colour a message has three separately coloured pieces, and its newline comes before the
    // final reset code.
    return "\033[0;36m" + std::string(prefix) + "\033[0m" + "\033[0;33m[warning] \033[0m" +
           "\033[0;33m" + msg + "\033[0m";
}

// Eight threads log at once through the default callback into one file; the
// file must be an interleaving of whole messages, each thread's in order.
void run(bool color)
{
    if (color)
        setenv("MX_LOG_FORCE_COLOR", "1", 1);
    else
        unsetenv("MX_LOG_FORCE_COLOR");
    // Settings inherited from the caller's environment must not decide the colouring that
    // expected_chunk assumes.
    unsetenv("NO_COLOR");
    unsetenv("MX_LOG_FORCE_NOCOLOR");
    unsetenv("MX_LOG_FORCE_256COLOR");
    mx_log_set_callback(mx_log_default_callback);
    mx_log_set_level(MX_LOG_INFO);
    mx_log_set_flags(MX_LOG_FLAG_PRINT_LEVEL);

    char path[] = "/tmp/mx_log_threads_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file usable, and no name is left behind if an assertion
    // returns early.
    unlink(path);
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    qx_log_reset_state();

    // The addresses end up in the captured text and are needed again for parsing, so the array
    // must outlive the threads and stay put.
    Worker workers[kThreads];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        workers[t].cls = &kWorkerClass;
        threads.emplace_back([&, t] {
            std::string p = payload(t);
            ready++;
            // Holding every thread here until all eight have started makes their logging overlap.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kLines; i++) {
                mx_log(&workers[t], MX_LOG_WARNING, "thread %d line %d %s\n", t, i, p.c_str());
                // Filtered messages from other threads must not disturb anything.
                mx_log(&workers[t], MX_LOG_DEBUG, "hidden %d\n", i);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();

    // Buffered text must go out while descriptor 2 still refers to the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    mx_log_set_flags(0);
    unsetenv("MX_LOG_FORCE_COLOR");
    qx_log_reset_state();

    std::string out;
    // Both descriptors share one file offset, which the writes have moved to the end.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fd);

    // Identify each chunk by its context prefix, then compare it whole.
    std::vector<std::string> prefixes(kThreads);
    for (int t = 0; t < kThreads; t++) {
        std::string c = expected_chunk(&workers[t], t, 0, color);
        prefixes[t] = c.substr(0, c.find("] ") + 2);
    }
    int next[kThreads] = {};
    size_t pos = 0;
    int chunks = 0;
    while (pos < out.size()) {
        int owner = -1;
        for (int t = 0; t < kThreads && owner < 0; t++)
            if (out.compare(pos, prefixes[t].size(), prefixes[t]) == 0)
                owner = t;
        ASSERT_GE(owner, 0) << "unexpected text at " << pos << ": " << out.substr(pos, 80);
        ASSERT_LT(next[owner], kLines);
        std::string want = expected_chunk(&workers[owner], owner, next[owner], color);
        ASSERT_EQ(out.compare(pos, want.size(), want), 0)
            << "message broken at " << pos << ": " << out.substr(pos, want.size());
        pos += want.size();
        next[owner]++;
        chunks++;
    }
    // The walk also accepts a capture that stops early at a message boundary, so the total of
    // 16000 is checked separately.
    EXPECT_EQ(chunks, kThreads * kLines);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(next[t], kLines) << t;
}

TEST(LogThreads, LinesNeverInterleave) { run(false); }

TEST(LogThreads, ColouredMessagesNeverInterleave) { run(true); }

}  // namespace
