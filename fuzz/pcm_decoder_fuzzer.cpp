// Feeds arbitrary bytes to a PCM decoder through the decode path.
//
// Header: byte 0 picks the decoder, byte 1 the channel count (1..8), byte 2
// the packet size (1..256 bytes), byte 3 flags: 1 older interface, 2
// skip-samples side data on every packet, 4 flush half way, 8 "skip_manual".
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "libmxcodec/mxcodec.h"

// Cuts the input into packets and decodes them with one codec from the iterated list, set up from
// the four header bytes. The codec context, frame and packet are reused for the whole run and
// freed at the shared exit, also when a step fails. Each packet goes either to the one-call
// interface or through send and receive, and the decoded samples are not checked. Only the send
// and receive route is drained at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > 1 << 16)
        return 0;
    const MXCodec *codecs[32];
    int n = 0;
    void *it = nullptr;
    for (const MXCodec *c; n < 32 && (c = mx_codec_iterate(&it));)
        codecs[n++] = c;
    const MXCodec *codec = codecs[data[0] % n];
    const int channels = 1 + data[1] % 8;
    const int chunk = 1 + data[2];
    const int flags = data[3];
    data += 4;
    size -= 4;

    MXCodecContext *ctx = mxcodec_alloc_context3(codec);
    MXFrame *frame = mx_frame_alloc();
    MXPacket *pkt = mx_packet_alloc();
    if (!ctx || !frame || !pkt)
        goto end;
    ctx->channels = channels;
    ctx->sample_rate = 8000;
    ctx->pkt_timebase = mx_make_q(1, 8000);
    if (flags & 8)
        ctx->flags2 |= MX_CODEC_FLAG2_SKIP_MANUAL;
    if (mxcodec_open2(ctx, codec, nullptr) < 0)
        goto end;
    for (size_t off = 0; off < size; off += (size_t)chunk) {
        const int len = (int)(size - off < (size_t)chunk ? size - off : (size_t)chunk);
        if (mx_new_packet(pkt, len) < 0)
            break;
        memcpy(pkt->data, data + off, (size_t)len);
        pkt->pts = (int64_t)off;
        if (flags & 2) {
            uint8_t *sd = mx_packet_new_side_data(pkt, MX_PKT_DATA_SKIP_SAMPLES, 10);
            if (sd)
                memcpy(sd, data + off, (size_t)(len < 10 ? len : 10));
        }
        if (flags & 1) {
            int got = 0, used = 0;
            // One packet may need several calls, so the used bytes are cut off its front. The
            // limit of 64 bounds the work when a decoder takes only a little each time.
            for (int tries = 0; tries < 64 && pkt->size > 0; tries++) {
                used = mxcodec_decode_audio4(ctx, frame, &got, pkt);
                if (used <= 0)
                    break;
                pkt->data += used;
                pkt->size -= used;
            }
        } else if (mxcodec_send_packet(ctx, pkt) >= 0) {
            while (mxcodec_receive_frame(ctx, frame) >= 0)
                mx_frame_unref(frame);
        }
        mx_packet_unref(pkt);
        // The window is one chunk wide, so at most one packet matches. With size 100 and chunk 30
        // the offsets are 0, 30, 60 and 90, and only 60 lies in 50 to 79.
        if ((flags & 4) && off >= size / 2 && off < size / 2 + (size_t)chunk)
            mxcodec_flush_buffers(ctx);
    }
    if (!(flags & 1)) {
        // The null packet marks the end of the stream, so frames the decoder still holds come out.
        mxcodec_send_packet(ctx, nullptr);
        while (mxcodec_receive_frame(ctx, frame) >= 0)
            mx_frame_unref(frame);
    }
end:
    mx_packet_free(&pkt);
    mx_frame_free(&frame);
    mxcodec_free_context(&ctx);
    return 0;
}
