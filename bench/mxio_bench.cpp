// Sequential read of a 512 MiB file through MXIOContext, against a plain
// read() loop over the same file in the same run. The file is created in
// /tmp (page-cached after creation) and removed at the end.
//
// Run: mxio_bench [--benchmark_repetitions=N]
// The last lines give each case's median throughput as a ratio to the
// plain loop.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libmxformat/mxio.h"

namespace {

constexpr int64_t kFileSize = int64_t(512) << 20;
std::string g_path;

void create_file()
{
    char tmpl[] = "/tmp/mxio_benchXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        perror("mkstemp");
        exit(1);
    }
    g_path = tmpl;
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    for (int64_t done = 0; done < kFileSize; done += int64_t(block.size())) {
        if (write(fd, block.data(), block.size()) != ssize_t(block.size())) {
            perror("write");
            exit(1);
        }
    }
    // Write-back and a first pass before timing, so that every case reads
    // from a settled page cache.
    fsync(fd);
    lseek(fd, 0, SEEK_SET);
    while (read(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

void check(benchmark::State &state, int64_t bytes, uint64_t sink)
{
    if (bytes != kFileSize)
        state.SkipWithError("short read");
    benchmark::DoNotOptimize(sink);
}

void finish(benchmark::State &state) { state.SetBytesProcessed(state.iterations() * kFileSize); }

void BM_PlainRead(benchmark::State &state)
{
    const size_t chunk = size_t(state.range(0));
    std::vector<unsigned char> buf(chunk);
    for (auto _ : state) {
        int fd = open(g_path.c_str(), O_RDONLY);
        int64_t total = 0;
        uint64_t sink = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), chunk)) > 0) {
            total += n;
            sink += buf[0];
        }
        close(fd);
        check(state, total, sink);
    }
    finish(state);
}

// Reads of `chunk` bytes through mxio_read; chunk 0 means the context's
// own buffer size.
void BM_MxioRead(benchmark::State &state)
{
    for (auto _ : state) {
        MXIOContext *pb = nullptr;
        if (mxio_open2(&pb, g_path.c_str(), MXIO_FLAG_READ, nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        const int chunk = state.range(0) ? int(state.range(0)) : pb->buffer_size;
        std::vector<unsigned char> buf(static_cast<size_t>(chunk));
        int64_t total = 0;
        uint64_t sink = 0;
        int n;
        while ((n = mxio_read(pb, buf.data(), chunk)) > 0) {
            total += n;
            sink += buf[0];
        }
        mxio_closep(&pb);
        check(state, total, sink);
    }
    finish(state);
}

// 4 KiB worth of 32-bit big-endian reads per step.
void BM_MxioTypedRb32(benchmark::State &state)
{
    for (auto _ : state) {
        MXIOContext *pb = nullptr;
        if (mxio_open2(&pb, g_path.c_str(), MXIO_FLAG_READ, nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        int64_t total = 0;
        uint64_t sink = 0;
        while (total < kFileSize) {
            for (int i = 0; i < 1024; i++)
                sink += mxio_rb32(pb);
            total += 4096;
        }
        if (mxio_feof(pb))
            total = 0;
        mxio_closep(&pb);
        check(state, total, sink);
    }
    finish(state);
}

void apply(benchmark::internal::Benchmark *b)
{
    b->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlainRead)->Arg(32768)->Apply(apply);
BENCHMARK(BM_PlainRead)->Arg(4096)->Apply(apply);
BENCHMARK(BM_MxioRead)->Arg(0)->Apply(apply);
BENCHMARK(BM_MxioRead)->Arg(4096)->Apply(apply);
BENCHMARK(BM_MxioRead)->Arg(1 << 20)->Apply(apply);
BENCHMARK(BM_MxioTypedRb32)->Apply(apply);

// Keeps every run's throughput so that medians and ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                rates_[r.run_name.str()].push_back(it->second.value);
        }
    }

    void PrintRatios() const
    {
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        auto base = std::find_if(rates_.begin(), rates_.end(), [](const auto &kv) {
            return kv.first.rfind("BM_PlainRead/32768/", 0) == 0;
        });
        if (base == rates_.end())
            return;
        const double plain = median(base->second);
        printf("\nmedian MB/s and ratio to the plain read() loop of 32 KiB:\n");
        for (const auto &kv : rates_) {
            double m = median(kv.second);
            printf("  %-50s %9.1f MB/s  %.3f\n", kv.first.c_str(), m / 1e6, m / plain);
        }
    }

private:
    std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    create_file();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    unlink(g_path.c_str());
    benchmark::Shutdown();
    return 0;
}
