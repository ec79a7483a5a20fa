/*
 * Lets tests watch libmxutil from outside by recording what it logs and by making its allocations
 * fail one at a time. Logged lines go from the callback into one list behind a mutex, shared by
 * the whole process, so a new capture empties it first. Keep one capture alive at a time, since
 * the callback is shared as well.
 */
#include "support/test_support.h"

#include <cstdio>

#include "libmxutil/buffer_internal.h"
#include "libmxutil/log.h"
#include "libmxutil/mem_internal.h"

namespace mxtest {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
}  // namespace

LogCapture::LogCapture(int level) : saved_level_(mx_log_get_level())
{
    clear();
    mx_log_set_level(level);
    mx_log_set_callback(&LogCapture::callback);
}

LogCapture::~LogCapture()
{
    mx_log_set_callback(mx_log_default_callback);
    mx_log_set_level(saved_level_);
}

void LogCapture::callback(void *, int level, const char *fmt, va_list vl)
{
    char buf[4096];
    // Messages longer than 4095 characters are cut here.
    vsnprintf(buf, sizeof(buf), fmt, vl);
    (void)level;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Text logged in several calls becomes several entries, and contains() searches one entry at a
    // time.
    g_lines.emplace_back(buf);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool LogCapture::contains(const std::string &needle) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string &l : g_lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

int for_each_alloc_failure(const std::function<void()> &body, int limit)
{
    // Recycled buffer handles make no allocation; turn the cache off so that
    // every handle is a failure point again.
    int cache_was_on = qx_buffer_handle_cache_enable(0);
    int result = limit;
    for (int n = 0; n < limit; n++) {
        qx_mem_fail_after(n);
        body();
        int64_t made = qx_mem_alloc_count();
        qx_mem_fail_after(-1);
        // With three allocations in body, n = 0, 1 and 2 each hit one; at n = 3 the count stays at
        // 3, so 3 is returned.
        if (made <= n) {
            result = (int)made;
            break;
        }
    }
    qx_buffer_handle_cache_enable(cache_was_on);
    return result;
}

std::string fixture(const std::string &name) { return std::string(MX_FIXTURES_DIR) + "/" + name; }

}  // namespace mxtest
