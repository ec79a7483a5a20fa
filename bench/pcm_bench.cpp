// PCM decode throughput in samples per second, s16le -> s16 and s24le -> s32,
// through the whole decode path (send, receive, frame pool) and as the bare
// conversion, each against a plain memcpy of the same input bytes in the
// same run. The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libmxcodec/mxcodec.h"
#include "libmxcodec/pcm_internal.h"

namespace {

constexpr int kChannels = 2;
constexpr int kFrameSamples = 4096; // sample frames per packet

std::vector<uint8_t> input(int bytes_per_sample)
{
    std::vector<uint8_t> v((size_t)kFrameSamples * kChannels * bytes_per_sample);
    uint32_t x = 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 24);
    }
    return v;
}

// Source and destination in one 64-byte aligned block, half a page apart
// modulo 4096, so that neither copy nor conversion runs into 4K aliasing
// between loads and stores (which makes memcpy several times slower on
// some processors and would distort the baseline).
struct Buffers {
    std::vector<uint8_t> block;
    uint8_t *src, *dst;
    Buffers(const std::vector<uint8_t> &in, size_t out_size)
        : block(in.size() + out_size + 4096 * 2 + 64)
    {
        const auto base = (reinterpret_cast<uintptr_t>(block.data()) + 63) & ~(uintptr_t)63;
        src = reinterpret_cast<uint8_t *>(base);
        const size_t off = ((in.size() + 4095) & ~(size_t)4095) + 2048;
        dst = src + off;
        memcpy(src, in.data(), in.size());
    }
};

void set_counters(benchmark::State &state, size_t bytes)
{
    const int64_t samples = (int64_t)kFrameSamples * kChannels;
    state.SetItemsProcessed(state.iterations() * samples);
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
}

void BM_Memcpy(benchmark::State &state)
{
    const std::vector<uint8_t> in = input((int)state.range(0));
    Buffers b(in, in.size());
    for (auto _ : state) {
        memcpy(b.dst, b.src, in.size());
        benchmark::DoNotOptimize(b.dst);
        benchmark::ClobberMemory();
    }
    set_counters(state, in.size());
}
BENCHMARK(BM_Memcpy)->Arg(2)->Arg(3);

void convert(benchmark::State &state, MXCodecID id, int in_bytes, int out_bytes)
{
    const std::vector<uint8_t> in = input(in_bytes);
    Buffers b(in, (size_t)kFrameSamples * kChannels * out_bytes);
    for (auto _ : state) {
        qx_pcm_convert(id, b.src, b.dst, (size_t)kFrameSamples * kChannels, nullptr);
        benchmark::DoNotOptimize(b.dst);
        benchmark::ClobberMemory();
    }
    set_counters(state, in.size());
}

void BM_ConvertS16le(benchmark::State &state) { convert(state, MX_CODEC_ID_PCM_S16LE, 2, 2); }
void BM_ConvertS24le(benchmark::State &state) { convert(state, MX_CODEC_ID_PCM_S24LE, 3, 4); }
BENCHMARK(BM_ConvertS16le);
BENCHMARK(BM_ConvertS24le);

void decode(benchmark::State &state, MXCodecID id, int in_bytes)
{
    const MXCodec *codec = mxcodec_find_decoder(id);
    MXCodecContext *ctx = mxcodec_alloc_context3(codec);
    ctx->channels = kChannels;
    ctx->sample_rate = 48000;
    if (mxcodec_open2(ctx, codec, nullptr) < 0) {
        state.SkipWithError("cannot open the decoder");
        mxcodec_free_context(&ctx);
        return;
    }
    const std::vector<uint8_t> in = input(in_bytes);
    MXPacket *pkt = mx_packet_alloc();
    mx_new_packet(pkt, (int)in.size());
    memcpy(pkt->data, in.data(), in.size());
    MXFrame *frame = mx_frame_alloc();
    int64_t pts = 0;
    for (auto _ : state) {
        pkt->pts = pts;
        pts += kFrameSamples;
        if (mxcodec_send_packet(ctx, pkt) < 0 || mxcodec_receive_frame(ctx, frame) < 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(frame->data[0]);
        mx_frame_unref(frame);
    }
    set_counters(state, in.size());
    mx_frame_free(&frame);
    mx_packet_free(&pkt);
    mxcodec_free_context(&ctx);
}

void BM_DecodeS16le(benchmark::State &state) { decode(state, MX_CODEC_ID_PCM_S16LE, 2); }
void BM_DecodeS24le(benchmark::State &state) { decode(state, MX_CODEC_ID_PCM_S24LE, 3); }
BENCHMARK(BM_DecodeS16le);
BENCHMARK(BM_DecodeS24le);

// Keeps the time per iteration of every run so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const
    {
        const struct {
            const char *what, *base;
        } kPairs[] = {
            {"BM_ConvertS16le", "BM_Memcpy/2"},
            {"BM_DecodeS16le", "BM_Memcpy/2"},
            {"BM_ConvertS24le", "BM_Memcpy/3"},
            {"BM_DecodeS24le", "BM_Memcpy/3"},
        };
        printf("\nTime relative to memcpy of the same input bytes (1.0 = as fast as memcpy):\n");
        for (const auto &p : kPairs) {
            const double a = find(p.what), b = find(p.base);
            if (a > 0 && b > 0)
                printf("  %-16s %6.2fx  (%s)\n", p.what, a / b, p.base);
        }
    }

private:
    double find(const std::string &prefix) const
    {
        for (const auto &[name, t] : times_)
            if (name == prefix || name.rfind(prefix + "_", 0) == 0)
                return t;
        return 0;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
