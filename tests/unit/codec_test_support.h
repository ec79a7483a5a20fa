// Helpers shared by the codec framework tests.
#ifndef MX_TESTS_CODEC_TEST_SUPPORT_H
#define MX_TESTS_CODEC_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libmxcodec/mxcodec.h"
#include "libmxutil/frame.h"

namespace codectest {

// Builds and owns the packets, frames and opened decoders that codec tests work with, so a test
// can stop at a failed assertion without leaking. Each deleter passes the address of its own copy
// of the pointer, because the library's free functions take a pointer to a pointer. The builders
// that can fail partway return an empty pointer, and whatever they had already made is released on
// the way out.
struct CtxFree {
    void operator()(MXCodecContext *c) const { mxcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(MXFrame *f) const { mx_frame_free(&f); }
};
struct PacketFree {
    void operator()(MXPacket *p) const { mx_packet_free(&p); }
};
using CtxPtr = std::unique_ptr<MXCodecContext, CtxFree>;
using FramePtr = std::unique_ptr<MXFrame, FrameFree>;
using PacketPtr = std::unique_ptr<MXPacket, PacketFree>;

inline FramePtr make_frame() { return FramePtr(mx_frame_alloc()); }

// A reference-counted packet holding bytes, with pts and dts set to pts.
inline PacketPtr make_packet(const std::vector<uint8_t> &bytes, int64_t pts = MX_NOPTS_VALUE)
{
    PacketPtr p(mx_packet_alloc());
    if (!p || mx_new_packet(p.get(), (int)bytes.size()) < 0)
        return nullptr;
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty())
        memcpy(p->data, bytes.data(), bytes.size());
    p->pts = p->dts = pts;
    return p;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that can't be opened gives the same empty vector as an empty file.
    if (!f)
        return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// A context for the named decoder with the given audio layout, opened; NULL on failure.
inline CtxPtr open_audio(const char *decoder, int channels, int rate = 8000)
{
    const MXCodec *c = mxcodec_find_decoder_by_name(decoder);
    if (!c)
        return nullptr;
    CtxPtr ctx(mxcodec_alloc_context3(c));
    if (!ctx)
        return nullptr;
    ctx->channels = channels;
    ctx->sample_rate = rate;
    if (mxcodec_open2(ctx.get(), c, nullptr) < 0)
        return nullptr;
    return ctx;
}

}  // namespace codectest

#endif  // MX_TESTS_CODEC_TEST_SUPPORT_H
