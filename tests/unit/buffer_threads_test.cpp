// Buffers, pools, packets and frames used from several threads at once.
// Meant to run under ThreadSanitizer as well: every check here is also a
// data-race probe.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "libmxcodec/packet.h"
#include "libmxutil/buffer.h"
#include "libmxutil/frame.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"

namespace {

constexpr int kThreads = 8;

// Counts the underlying allocations of a pool and its destruction.
struct PoolStats {
    std::atomic<int> allocs{0};
    std::atomic<int> frees{0};
    std::atomic<int> pool_frees{0};

    static void release(void *opaque, uint8_t *data)
    {
        static_cast<PoolStats *>(opaque)->frees++;
        mx_free(data);
    }
    static MXBufferRef *alloc(void *opaque, int size)
    {
        PoolStats *s = static_cast<PoolStats *>(opaque);
        s->allocs++;
        return mx_buffer_create(static_cast<uint8_t *>(mx_malloc(size)), size, release, s, 0);
    }
    static void pool_free(void *opaque) { static_cast<PoolStats *>(opaque)->pool_frees++; }
};

// A blocking queue of items handed from one thread to another.
template <typename T> class Queue {
public:
    void push(T v)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(v);
        cond_.notify_one();
    }
    T pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !items_.empty(); });
        T v = items_.front();
        items_.pop_front();
        return v;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<T> items_;
};

TEST(BufferThreads, PoolHandsEachBufferToOneHolderAtATime)
{
    constexpr int kSize = 1024, kIterations = 3000, kHeld = 3;
    PoolStats stats;
    MXBufferPool *pool = mx_buffer_pool_init2(kSize, &stats, PoolStats::alloc, PoolStats::pool_free);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> errors{0};

    // Each thread stamps the buffers it holds with its own byte; a buffer
    // handed to two holders at once would show another thread's stamp.
    auto worker = [&](int id) {
        MXBufferRef *held[kHeld] = {};
        for (int it = 0; it < kIterations; it++) {
            const int slot = it % kHeld;
            if (held[slot]) {
                const uint8_t *d = held[slot]->data;
                if (d[0] != id || d[kSize / 2] != id || d[kSize - 1] != id)
                    errors++;
                mx_buffer_unref(&held[slot]);
            }
            held[slot] = mx_buffer_pool_get(pool);
            if (!held[slot] || !mx_buffer_is_writable(held[slot])) {
                errors++;
                continue;
            }
            memset(held[slot]->data, id, kSize);
        }
        for (MXBufferRef *&r : held)
            mx_buffer_unref(&r);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t + 1);
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(errors.load(), 0);
    // Recycling bounds the memory by the most buffers ever out at once.
    EXPECT_LE(stats.allocs.load(), kThreads * kHeld);
    EXPECT_EQ(stats.frees.load(), 0);
    mx_buffer_pool_uninit(&pool);
    EXPECT_EQ(stats.pool_frees.load(), 1);
    EXPECT_EQ(stats.frees.load(), stats.allocs.load());
}

// Also with the owner leaving while the workers return buffers, and with an
// idle buffer waiting to be reused when it leaves.
TEST(BufferThreads, LastBufferReturnedOnAWorkerDestroysThePool)
{
    for (int round = 0; round < 60; round++) {
        const bool racing = round % 3 != 0, one_idle = round % 2;
        PoolStats stats;
        MXBufferPool *pool =
            mx_buffer_pool_init2(64, &stats, PoolStats::alloc, PoolStats::pool_free);
        std::vector<MXBufferRef *> bufs;
        for (int t = 0; t < kThreads + one_idle; t++)
            bufs.push_back(mx_buffer_pool_get(pool));
        if (one_idle) {
            mx_buffer_unref(&bufs.back());
            bufs.pop_back();
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                while (!go.load())
                    std::this_thread::yield();
                // Shared once more, then both handles dropped on this thread.
                MXBufferRef *extra = mx_buffer_ref(bufs[t]);
                mx_buffer_unref(&bufs[t]);
                mx_buffer_unref(&extra);
            });
        }
        if (racing) {
            go.store(true);
            mx_buffer_pool_uninit(&pool);
        } else {
            mx_buffer_pool_uninit(&pool); // the owner leaves while buffers are out
            go.store(true);
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(stats.pool_frees.load(), 1);
        EXPECT_EQ(stats.frees.load(), kThreads + one_idle);
    }
}

uint32_t checksum(const uint8_t *p, int n)
{
    uint32_t s = 0;
    for (int i = 0; i < n; i++)
        s = s * 31 + p[i];
    return s;
}

TEST(BufferThreads, PacketsSharedByReference)
{
    constexpr int kPackets = 400, kSize = 700;
    std::vector<Queue<MXPacket *>> queues(kThreads);
    std::atomic<int> errors{0};

    auto worker = [&](int id) {
        for (;;) {
            MXPacket *pkt = queues[id].pop();
            if (!pkt)
                return;
            const uint32_t want = (uint32_t)pkt->pts;
            if (checksum(pkt->data, pkt->size) != want)
                errors++;
            // A second local reference, then a private copy to scribble on:
            // the other holders must never see the writes.
            MXPacket local{};
            if (mx_packet_ref(&local, pkt) < 0 || mx_packet_make_writable(&local) < 0) {
                errors++;
            } else {
                memset(local.data, 0xFF, local.size);
                int size = 0;
                uint8_t *sd = mx_packet_get_side_data(&local, MX_PKT_DATA_SKIP_SAMPLES, &size);
                if (!sd || size != 10 || sd[0] != (uint8_t)want)
                    errors++;
            }
            mx_packet_unref(&local);
            mx_packet_free(&pkt);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);

    for (int n = 0; n < kPackets; n++) {
        MXPacket *src = mx_packet_alloc();
        ASSERT_EQ(mx_new_packet(src, kSize - n), 0);
        for (int i = 0; i < src->size; i++)
            src->data[i] = (uint8_t)(n * 13 + i);
        src->pts = checksum(src->data, src->size);
        uint8_t *sd = mx_packet_new_side_data(src, MX_PKT_DATA_SKIP_SAMPLES, 10);
        ASSERT_NE(sd, nullptr);
        sd[0] = (uint8_t)src->pts;
        for (int t = 0; t < kThreads; t++) {
            MXPacket *ref = mx_packet_clone(src);
            ASSERT_NE(ref, nullptr);
            queues[t].push(ref);
        }
        // The producer drops its own reference at once; the payload is
        // released by whichever worker finishes last.
        mx_packet_free(&src);
    }
    for (int t = 0; t < kThreads; t++)
        queues[t].push(nullptr);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
}

TEST(BufferThreads, PooledFramesSharedByReference)
{
    constexpr int kFrames = 200, kW = 64, kH = 32;
    PoolStats stats;
    MXBufferPool *pool =
        mx_buffer_pool_init2(kW * kH, &stats, PoolStats::alloc, PoolStats::pool_free);
    std::vector<Queue<MXFrame *>> queues(kThreads);
    std::atomic<int> errors{0};
    std::atomic<int> processed{0};
    constexpr int kWindow = 6; // frames in flight before the producer waits

    auto worker = [&](int id) {
        for (;;) {
            MXFrame *f = queues[id].pop();
            if (!f)
                return;
            const uint8_t want = (uint8_t)f->pts;
            if (f->data[0][0] != want || f->data[0][kW * kH - 1] != want)
                errors++;
            MXFrame *copy = mx_frame_clone(f);
            if (!copy || mx_frame_make_writable(copy) < 0 || !mx_frame_is_writable(copy)) {
                errors++;
            } else {
                if (copy->data[0][kW * (kH - 1)] != want)
                    errors++;
                memset(copy->data[0], 0, kW); // private: nobody else sees it
            }
            mx_frame_free(&copy);
            // Often the last reference: the buffer goes back to the pool here
            // while the producer takes others out.
            mx_frame_free(&f);
            processed++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);

    for (int n = 0; n < kFrames; n++) {
        while (processed.load() < (n - kWindow) * kThreads)
            std::this_thread::yield();
        MXFrame *src = mx_frame_alloc();
        src->format = MX_PIX_FMT_GRAY8;
        src->width = kW;
        src->height = kH;
        src->linesize[0] = kW;
        src->buf[0] = mx_buffer_pool_get(pool);
        ASSERT_NE(src->buf[0], nullptr);
        src->data[0] = src->buf[0]->data;
        src->pts = n;
        memset(src->data[0], (uint8_t)n, kW * kH);
        ASSERT_NE(mx_frame_new_side_data(src, MX_FRAME_DATA_AFD, 1), nullptr);
        for (int t = 0; t < kThreads; t++) {
            MXFrame *ref = mx_frame_alloc();
            ASSERT_EQ(mx_frame_ref(ref, src), 0);
            queues[t].push(ref);
        }
        mx_frame_free(&src);
    }
    mx_buffer_pool_uninit(&pool);
    for (int t = 0; t < kThreads; t++)
        queues[t].push(nullptr);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(stats.pool_frees.load(), 1);
    EXPECT_EQ(stats.frees.load(), stats.allocs.load());
    EXPECT_LT(stats.allocs.load(), kFrames); // buffers came back and were reused
}

}  // namespace
