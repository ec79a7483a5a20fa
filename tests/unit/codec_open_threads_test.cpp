// Decoder contexts opened, used and closed on several threads at once: the
// registry set-up and the codec-open lock must keep them apart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codec_test_support.h"
#include "libmxcodec/mxcodec.h"

using namespace codectest;

namespace {

TEST(CodecOpenThreads, ParallelOpenDecodeClose)
{
    const char *const kNames[] = {"pcm_s16le", "pcm_alaw", "pcm_u24be", "pcm_f64le"};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            FramePtr f = make_frame();
            for (int i = 0; i < 200; i++) {
                // The first iteration of each thread races on the registry's one-time set-up.
                const MXCodec *c = mxcodec_find_decoder_by_name(kNames[(t + i) % 4]);
                CtxPtr ctx(mxcodec_alloc_context3(c));
                ctx->channels = 1 + i % 3;
                ctx->sample_rate = 8000;
                if (!c || mxcodec_open2(ctx.get(), c, nullptr) < 0) {
                    failures++;
                    continue;
                }
                PacketPtr p = make_packet(std::vector<uint8_t>(48 * (size_t)ctx->channels, (uint8_t)i));
                if (mxcodec_send_packet(ctx.get(), p.get()) < 0 ||
                    mxcodec_receive_frame(ctx.get(), f.get()) < 0)
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
