// Demuxing a ~200 MB transport stream (the H.264 + AAC fixture repeated with
// rising PCRs, PTSs and DTSs and continuous counters) through a session and
// mx_read_frame, against plain reads of the same file (through the byte
// reader, and through read(2) alone) in the same run. The file is made in
// /tmp and removed at the end.
//
// Every case runs twice: "cold:0" with the file in the page cache, and
// "cold:1" with it evicted before each iteration (fdatasync + fadvise), so
// that its bytes come from the disk; the largest fraction of pages still
// resident after an eviction is printed.
//
// Run from the source tree, from a Release build:
//   mpegts_bench --benchmark_enable_random_interleaving=true
// (MX_TS_FIXTURE names another fixture.) The last lines give each case's
// median throughput over 9 runs and its ratios to the two plain reads in the
// same cache state.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"

namespace {

constexpr int64_t kTargetSize = int64_t(200) << 20;
std::string g_path;
int64_t g_size;

using Bytes = std::vector<uint8_t>;

void add_pts(uint8_t *p, int64_t offset)
{
    int64_t ts = (int64_t(p[0] & 0x0e) << 29 | int64_t((p[1] << 8 | p[2]) >> 1) << 15 |
                  ((p[3] << 8 | p[4]) >> 1)) +
                 offset;
    ts &= (int64_t(1) << 33) - 1;
    p[0] = uint8_t((p[0] & 0xf1) | ((ts >> 29) & 0x0e));
    p[1] = uint8_t(ts >> 22);
    p[2] = uint8_t(((ts >> 14) & 0xfe) | 1);
    p[3] = uint8_t(ts >> 7);
    p[4] = uint8_t(((ts << 1) & 0xfe) | 1);
}

// One copy of the fixture with every timestamp moved by offset (90 kHz) and
// the continuity counters carried on from the previous copy.
void append_copy(Bytes &out, const Bytes &ts, int64_t offset, std::map<int, int> &cc)
{
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        uint8_t p[188];
        std::copy(ts.begin() + long(i), ts.begin() + long(i + 188), p);
        int pid = (p[1] & 0x1f) << 8 | p[2];
        int afc = (p[3] >> 4) & 3;
        int off = 4;
        if (afc & 2) {
            if (p[4] >= 7 && p[4] <= 183 && (p[5] & 0x10)) {
                int64_t base = int64_t(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
                base = (base + offset) & ((int64_t(1) << 33) - 1);
                p[6] = uint8_t(base >> 25);
                p[7] = uint8_t(base >> 17);
                p[8] = uint8_t(base >> 9);
                p[9] = uint8_t(base >> 1);
                p[10] = uint8_t((p[10] & 0x7f) | ((base & 1) << 7));
            }
            off += 1 + p[4];
        }
        if (pid != 0x1fff && (afc & 1)) {
            int c = cc.count(pid) ? (cc[pid] + 1) & 15 : p[3] & 15;
            cc[pid] = c;
            p[3] = uint8_t((p[3] & 0xf0) | c);
        }
        if ((afc & 1) && (p[1] & 0x40) && off + 14 <= 188 && p[off] == 0 && p[off + 1] == 0 &&
            p[off + 2] == 1) {
            int flags = p[off + 7];
            if ((flags & 0x80) && off + 14 <= 188)
                add_pts(p + off + 9, offset);
            if ((flags & 0x40) && off + 19 <= 188)
                add_pts(p + off + 14, offset);
        }
        out.insert(out.end(), p, p + 188);
    }
}

void create_file()
{
    // __FILE__ is relative to the source tree: run from its root, or name
    // the fixture in MX_TS_FIXTURE.
    const char *env = getenv("MX_TS_FIXTURE");
    std::string path = env ? env : "tests/fixtures/ts/h264_aac.ts";
    std::ifstream f(path, std::ios::binary);
    Bytes ts((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (ts.size() < 188) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        exit(1);
    }
    char tmpl[] = "/tmp/mpegts_benchXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        perror("mkstemp");
        exit(1);
    }
    g_path = tmpl;
    std::map<int, int> cc;
    Bytes chunk;
    const int64_t copy_duration = 3 * 90000; // the fixture lasts 2 s
    for (int64_t n = 0; g_size < kTargetSize; n++) {
        chunk.clear();
        append_copy(chunk, ts, n * copy_duration, cc);
        if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
            perror("write");
            exit(1);
        }
        g_size += int64_t(chunk.size());
    }
    fsync(fd);
    close(fd);
}

// Share of the file's pages in the page cache.
double resident_fraction()
{
    int fd = open(g_path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    void *map = mmap(nullptr, size_t(g_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((size_t(g_size) + page - 1) / page);
    double share = -1;
    if (mincore(map, size_t(g_size), vec.data()) == 0)
        share = double(std::count_if(vec.begin(), vec.end(), [](unsigned char c) { return c & 1; })) /
                double(vec.size());
    munmap(map, size_t(g_size));
    return share;
}

double g_resident_after_evict = -1;

void evict()
{
    int fd = open(g_path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    g_resident_after_evict = std::max(g_resident_after_evict, resident_fraction());
}

// Runs before each timed iteration: state.range(0) is 1 for the cold cases.
void prepare(benchmark::State &state)
{
    state.PauseTiming();
    if (state.range(0))
        evict();
    state.ResumeTiming();
}

void finish(benchmark::State &state) { state.SetBytesProcessed(state.iterations() * g_size); }

void BM_PlainRead(benchmark::State &state)
{
    std::vector<unsigned char> buf(32768);
    for (auto _ : state) {
        prepare(state);
        MXIOContext *pb = nullptr;
        if (mxio_open2(&pb, g_path.c_str(), MXIO_FLAG_READ, nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        int64_t total = 0;
        uint64_t sink = 0;
        int n;
        while ((n = mxio_read(pb, buf.data(), int(buf.size()))) > 0) {
            total += n;
            sink += buf[0];
        }
        mxio_closep(&pb);
        benchmark::DoNotOptimize(sink);
        if (total != g_size)
            state.SkipWithError("short read");
    }
    finish(state);
}

// The same file through read(2) alone, the cheapest way to get its bytes.
void BM_PlainReadSyscall(benchmark::State &state)
{
    std::vector<unsigned char> buf(32768);
    for (auto _ : state) {
        prepare(state);
        int fd = open(g_path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        int64_t total = 0;
        uint64_t sink = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
            total += n;
            sink += buf[0];
        }
        close(fd);
        benchmark::DoNotOptimize(sink);
        if (total != g_size)
            state.SkipWithError("short read");
    }
    finish(state);
}

// What mxtool packets does per packet, without the printing.
void BM_Demux(benchmark::State &state)
{
    for (auto _ : state) {
        prepare(state);
        MXFormatContext *s = nullptr;
        if (mxformat_open_input(&s, g_path.c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        MXPacket *pkt = mx_packet_alloc();
        int64_t bytes = 0, packets = 0;
        while (mx_read_frame(s, pkt) == 0) {
            bytes += pkt->size;
            packets++;
            mx_packet_unref(pkt);
        }
        mx_packet_free(&pkt);
        mxformat_close_input(&s);
        state.counters["packets"] = double(packets);
        benchmark::DoNotOptimize(bytes);
        if (!packets)
            state.SkipWithError("no packets");
    }
    finish(state);
}

// The demuxer's own read_packet, without the framework's pipeline above it.
void BM_DemuxerReadPacket(benchmark::State &state)
{
    for (auto _ : state) {
        prepare(state);
        MXFormatContext *s = nullptr;
        if (mxformat_open_input(&s, g_path.c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        MXPacket *pkt = mx_packet_alloc();
        int64_t bytes = 0, packets = 0;
        for (;;) {
            int ret = s->iformat->read_packet(s, pkt);
            if (ret == MXERROR(EAGAIN))
                continue;
            if (ret < 0)
                break;
            bytes += pkt->size;
            packets++;
            mx_packet_unref(pkt);
        }
        mx_packet_free(&pkt);
        mxformat_close_input(&s);
        state.counters["packets"] = double(packets);
        benchmark::DoNotOptimize(bytes);
        if (!packets)
            state.SkipWithError("no packets");
    }
    finish(state);
}

void apply(benchmark::internal::Benchmark *b)
{
    b->ArgName("cold")->Arg(0)->Arg(1);
    b->Iterations(1)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlainRead)->Apply(apply);
BENCHMARK(BM_PlainReadSyscall)->Apply(apply);
BENCHMARK(BM_Demux)->Apply(apply);
BENCHMARK(BM_DemuxerReadPacket)->Apply(apply);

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
                rates_[{r.run_name.args, r.run_name.function_name}].push_back(it->second.value);
        }
    }

    void PrintRatios() const
    {
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        printf("\n%.1f MB file; median MB/s and ratio to the plain read through the byte "
               "reader, and through read(2), in the same cache state:\n",
               double(g_size) / 1e6);
        for (const auto &kv : rates_) {
            auto base = rates_.find({kv.first.first, "BM_PlainRead"});
            auto sys = rates_.find({kv.first.first, "BM_PlainReadSyscall"});
            if (base == rates_.end() || sys == rates_.end())
                continue;
            double m = median(kv.second);
            printf("  %-7s %-20s %9.1f MB/s  %.3f  %.3f\n", kv.first.first.c_str(),
                   kv.first.second.c_str(), m / 1e6, m / median(base->second),
                   m / median(sys->second));
        }
        if (g_resident_after_evict >= 0)
            printf("  pages still cached after an eviction: at most %.1f%%\n",
                   100 * g_resident_after_evict);
    }

private:
    std::map<std::pair<std::string, std::string>, std::vector<double>> rates_;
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
