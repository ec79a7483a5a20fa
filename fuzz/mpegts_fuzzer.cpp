// Opens the input as an MPEG transport stream through a callback reader
// (small refills, seekable) with both demuxers, reads every packet, asks
// for a timestamp as the binary search would, and feeds the same bytes to
// the interface other demuxers use.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_common.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/mpegts.h"
#include "libmxformat/mpegts_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// Plays one input through three routes: two demuxers, then the packet-level parser. For the
// demuxers, an MXIOContext pulls bytes from a Mem through mem_read and mem_seek, which share its
// position. The third route hands the bytes straight to the parser, with no I/O context. Each
// route builds and frees its own state, so no context is carried from one to the next. Nothing
// decoded is compared with anything; a run only has to finish.
struct Mem {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int mem_read(void *opaque, uint8_t *buf, int n)
{
    auto *m = static_cast<Mem *>(opaque);
    if (m->pos >= m->size)
        return MXERROR_EOF;
    // The last read may be short: with size 5000 and pos 4096, a request for 4096 bytes gives 904.
    size_t k = m->size - m->pos < size_t(n) ? m->size - m->pos : size_t(n);
    memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return int(k);
}

int64_t mem_seek(void *opaque, int64_t off, int whence)
{
    auto *m = static_cast<Mem *>(opaque);
    if (whence == MXSEEK_SIZE)
        return int64_t(m->size);
    int64_t base = whence == SEEK_CUR ? int64_t(m->pos) : whence == SEEK_END ? int64_t(m->size) : 0;
    int64_t p = base + off;
    // The end itself is a valid position; the next read there gives MXERROR_EOF.
    if (p < 0 || p > int64_t(m->size))
        return MXERROR(EINVAL);
    m->pos = size_t(p);
    return p;
}

void run(const uint8_t *data, size_t size, const MXInputFormat *fmt)
{
    Mem mem = {data, size, 0};
    auto *buf = static_cast<unsigned char *>(mx_malloc(4096));
    if (!buf)
        return;
    MXIOContext *pb = mxio_alloc_context(buf, 4096, 0, &mem, mem_read, nullptr, mem_seek);
    if (!pb) {
        mx_free(buf);
        return;
    }
    MXFormatContext *s = mxformat_alloc_context();
    if (s) {
        s->pb = pb;
        s->probesize = 1 << 16;
        // When this fails, s is not touched again, so the open call has to have released it. pb is
        // freed below either way.
        if (mxformat_open_input(&s, "", fmt, nullptr) == 0) {
            MXPacket *pkt = mx_packet_alloc();
            int again = 0;
            for (int n = 0; pkt && n < 20000; n++) {
                int ret = mx_read_frame(s, pkt);
                // A good packet does not reset again, so the 100th MXERROR(EAGAIN) of the run
                // falls through and ends the loop.
                if (ret == MXERROR(EAGAIN) && ++again < 100)
                    continue;
                if (ret < 0)
                    break;
                mx_packet_unref(pkt);
            }
            mx_packet_free(&pkt);
            if (s->nb_streams && s->iformat->read_timestamp) {
                int64_t pos = int64_t(size / 3);
                s->iformat->read_timestamp(s, 0, &pos, int64_t(size));
            }
            mxformat_close_input(&s);
        }
    }
    // Freed through pb rather than buf, since the I/O layer may have replaced the buffer by now.
    mx_freep(&pb->buffer);
    mxio_context_free(&pb);
}

void feed(const uint8_t *data, size_t size)
{
    MXFormatContext *s = mxformat_alloc_context();
    if (!s)
        return;
    MpegTSContext *ts = mxpriv_mpegts_parse_open(s);
    MXPacket *pkt = mx_packet_alloc();
    if (ts && pkt) {
        size_t off = 0;
        while (off < size) {
            int ret = mxpriv_mpegts_parse_packet(ts, pkt, data + off, int(size - off));
            // ret is the number of bytes taken. Stopping at zero means off grows on every pass, so
            // the loop ends.
            if (ret <= 0)
                break;
            off += size_t(ret);
            mx_packet_unref(pkt);
        }
        if (qx_mpegts_flush_pes(ts, pkt) > 0)
            mx_packet_unref(pkt);
    }
    mx_packet_free(&pkt);
    mxpriv_mpegts_parse_close(ts);
    mxformat_free_context(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    run(data, size, &qx_mpegts_demuxer);
    run(data, size, &mx_mpegtsraw_demuxer);
    feed(data, size);
    return 0;
}
