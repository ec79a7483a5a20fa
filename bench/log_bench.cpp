// Cost of a log call that the level filters out, against a plain call, and
// of a call that is formatted but goes nowhere.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "libmxutil/identity.h"
#include "libmxutil/log.h"

namespace {

struct Ctx {
    const MXClass *cls;
    int level_offset;
};

const MXClass kClass = {
    "bench", mx_default_item_name, nullptr, MXUTIL_VERSION_INT, (int)offsetof(Ctx, level_offset),
    0,       nullptr,              nullptr, MX_CLASS_CATEGORY_DECODER, nullptr, nullptr,
};

// The baseline: an out-of-line function of the same shape as mx_log.
__attribute__((noinline)) void empty_call(void *ctx, int level, const char *fmt, ...)
{
    benchmark::DoNotOptimize(ctx);
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(fmt);
}

// A sink that formats each message like the default callback and drops it.
void discard_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    char line[1024];
    int print_prefix = 1;
    mx_log_format_line(ctx, level, fmt, vl, line, sizeof(line), &print_prefix);
    benchmark::DoNotOptimize(line);
}

void BM_EmptyCall(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state)
        empty_call(nullptr, MX_LOG_DEBUG, "frame %d\n", i++);
}
BENCHMARK(BM_EmptyCall);

void BM_LogBelowLevel(benchmark::State &state)
{
    mx_log_set_callback(mx_log_default_callback);
    mx_log_set_level(MX_LOG_INFO);
    int i = 0;
    for (auto _ : state)
        mx_log(nullptr, MX_LOG_DEBUG, "frame %d\n", i++);
}
BENCHMARK(BM_LogBelowLevel);

void BM_LogBelowLevelWithContext(benchmark::State &state)
{
    mx_log_set_callback(mx_log_default_callback);
    mx_log_set_level(MX_LOG_INFO);
    Ctx ctx = {&kClass, 0};
    int i = 0;
    for (auto _ : state)
        mx_log(&ctx, MX_LOG_TRACE, "frame %d\n", i++);
}
BENCHMARK(BM_LogBelowLevelWithContext);

void BM_LogFormattedDiscarded(benchmark::State &state)
{
    mx_log_set_callback(discard_callback);
    mx_log_set_level(MX_LOG_INFO);
    Ctx ctx = {&kClass, 0};
    int i = 0;
    for (auto _ : state)
        mx_log(&ctx, MX_LOG_DEBUG, "frame %d\n", i++);
    mx_log_set_callback(mx_log_default_callback);
}
BENCHMARK(BM_LogFormattedDiscarded);

// The whole default path: filtered in, formatted, written (to /dev/null).
void BM_LogDefaultToDevNull(benchmark::State &state)
{
    fflush(stderr);
    int saved = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    mx_log_set_callback(mx_log_default_callback);
    mx_log_set_level(MX_LOG_INFO);
    Ctx ctx = {&kClass, 0};
    int i = 0;
    for (auto _ : state)
        mx_log(&ctx, MX_LOG_INFO, "frame %d\n", i++);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null_fd);
}
BENCHMARK(BM_LogDefaultToDevNull);

}  // namespace

BENCHMARK_MAIN();
