// Cost of passing media between stages by reference: taking and returning a
// pool buffer, and referencing and dropping packets and frames. Every
// benchmark also reports the allocator calls per operation in the steady
// state ("allocs/op"), counted by the allocator's test hook over all threads
// of the run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "libmxcodec/packet.h"
#include "libmxutil/buffer.h"
#include "libmxutil/frame.h"
#include "libmxutil/mem_internal.h"
#include "libmxutil/pixfmt.h"

namespace {

// A 1080p luma plane, the size a decoder's picture pool hands out.
constexpr int kPictureSize = 1920 * 1088;

// Counts allocator calls made inside the timed loop. Only thread 0 starts
// and reads the count: it starts before the loop's start barrier, after its
// own set-up, and reads after the loop's stop barrier, so the count covers
// exactly the timed iterations of every thread.
class AllocCounter {
public:
    explicit AllocCounter(benchmark::State &state) : state_(state)
    {
        if (state_.thread_index() == 0)
            qx_mem_fail_after(-1);
    }
    ~AllocCounter()
    {
        if (state_.thread_index() == 0 && state_.iterations())
            state_.counters["allocs/op"] =
                (double)qx_mem_alloc_count() / ((double)state_.iterations() * state_.threads());
    }

private:
    benchmark::State &state_;
};

MXBufferPool *g_pool;

void BM_PoolGetReturn(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        g_pool = mx_buffer_pool_init(kPictureSize, nullptr);
        // Warm the pool: one buffer per thread exists before timing.
        MXBufferRef *warm[64] = {};
        for (int i = 0; i < state.threads() && i < 64; i++)
            warm[i] = mx_buffer_pool_get(g_pool);
        for (MXBufferRef *&r : warm)
            mx_buffer_unref(&r);
    }
    {
        AllocCounter count(state);
        for (auto _ : state) {
            MXBufferRef *ref = mx_buffer_pool_get(g_pool);
            benchmark::DoNotOptimize(ref->data);
            mx_buffer_unref(&ref);
        }
    }
    if (state.thread_index() == 0)
        mx_buffer_pool_uninit(&g_pool);
}
BENCHMARK(BM_PoolGetReturn)->Threads(1)->Threads(8)->UseRealTime();

// The same memory without a pool: what a pool saves per picture.
void BM_AllocFreeWithoutPool(benchmark::State &state)
{
    AllocCounter count(state);
    for (auto _ : state) {
        MXBufferRef *ref = mx_buffer_alloc(kPictureSize);
        benchmark::DoNotOptimize(ref->data);
        mx_buffer_unref(&ref);
    }
}
BENCHMARK(BM_AllocFreeWithoutPool);

void BM_BufferRefUnref(benchmark::State &state)
{
    MXBufferRef *buf = mx_buffer_alloc(4096);
    {
        AllocCounter count(state);
        for (auto _ : state) {
            MXBufferRef *ref = mx_buffer_ref(buf);
            benchmark::DoNotOptimize(ref->data);
            mx_buffer_unref(&ref);
        }
    }
    mx_buffer_unref(&buf);
}
BENCHMARK(BM_BufferRefUnref);

// Arg 0: plain packet; 1: with one 10-byte side-data entry (deep-copied).
void BM_PacketRefUnref(benchmark::State &state)
{
    MXPacket *src = mx_packet_alloc();
    mx_new_packet(src, 4096);
    memset(src->data, 1, src->size);
    if (state.range(0))
        mx_packet_new_side_data(src, MX_PKT_DATA_SKIP_SAMPLES, 10);
    MXPacket dst{};
    mx_init_packet(&dst);
    {
        AllocCounter count(state);
        for (auto _ : state) {
            mx_packet_ref(&dst, src);
            benchmark::DoNotOptimize(dst.data);
            mx_packet_unref(&dst);
        }
    }
    mx_packet_free(&src);
}
BENCHMARK(BM_PacketRefUnref)->Arg(0)->Arg(1);

void BM_PacketMoveRef(benchmark::State &state)
{
    MXPacket a{}, b{};
    mx_new_packet(&a, 4096);
    {
        AllocCounter count(state);
        for (auto _ : state) {
            mx_packet_move_ref(&b, &a);
            mx_packet_move_ref(&a, &b);
            benchmark::DoNotOptimize(a.data);
        }
    }
    mx_packet_unref(&a);
}
BENCHMARK(BM_PacketMoveRef);

void BM_FrameRefUnref(benchmark::State &state)
{
    MXFrame *src = mx_frame_alloc();
    src->format = MX_PIX_FMT_YUV420P;
    src->width = 1920;
    src->height = 1080;
    mx_frame_get_buffer(src, 0);
    MXFrame *dst = mx_frame_alloc();
    {
        AllocCounter count(state);
        for (auto _ : state) {
            mx_frame_ref(dst, src);
            benchmark::DoNotOptimize(dst->data[0]);
            mx_frame_unref(dst);
        }
    }
    mx_frame_free(&dst);
    mx_frame_free(&src);
}
BENCHMARK(BM_FrameRefUnref);

}  // namespace

BENCHMARK_MAIN();
