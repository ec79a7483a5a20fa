// Helpers shared by the test programs.
#ifndef MX_TESTS_TEST_SUPPORT_H
#define MX_TESTS_TEST_SUPPORT_H

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mxtest {

// Captures every log message through a callback for the scope's lifetime.
class LogCapture {
public:
    explicit LogCapture(int level = 56);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string &needle) const;
    void clear();

private:
    static void callback(void *ctx, int level, const char *fmt, va_list vl);
    int saved_level_;
};

// Runs body with the n-th allocation failing, for n = 0, 1, ... until body
// runs through without a scheduled failure being hit. Returns the number of
// allocations the full run made.
int for_each_alloc_failure(const std::function<void()> &body, int limit = 100000);

// Path of a fixture under tests/fixtures.
std::string fixture(const std::string &name);

}  // namespace mxtest

#endif  // MX_TESTS_TEST_SUPPORT_H
