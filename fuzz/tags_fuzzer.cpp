// The tag readers and probing on arbitrary bytes: ID3v2 (with its extra
// frames turned into streams, chapters and metadata), ID3v1 and APE tags,
// the probe over a growing prefix, and a whole open -> read -> close through
// a small demuxer named like the MP3 demuxer whose streams, timestamps and
// packet sizes come from the input.
//
// The first byte selects a seekable or non-seekable input; the rest is the
// input.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "libmxformat/format.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxutil/mem.h"

namespace {

// Runs the tag readers, the probe and a whole demuxing session over one input held in memory. A
// Source is that input with a read position, and open_input wraps it in an MXIOContext that reads
// through src_read and, for seekable input, seeks through src_seek. One Source serves three
// contexts in turn, so its position is reset before the second and the third. The session uses the
// demuxer from make_demuxer, whose callbacks turn input bytes into streams and packets. The
// contexts only borrow the Source and its bytes, so both must outlive them.
struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

// Copies the smaller of the request and what is left. src_seek may leave the position past the
// end, so the first test also keeps the subtraction from wrapping.
int src_read(void *opaque, uint8_t *buf, int size)
{
    auto *s = static_cast<Source *>(opaque);
    if (s->pos >= s->size)
        return MXERROR_EOF;
    size_t n = s->size - s->pos;
    if (n > size_t(size))
        n = size_t(size);
    memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return int(n);
}

// A negative target is refused and leaves the position as it was; one beyond the end is accepted
// and makes the next read report the end.
int64_t src_seek(void *opaque, int64_t offset, int whence)
{
    auto *s = static_cast<Source *>(opaque);
    if (whence == MXSEEK_SIZE)
        return int64_t(s->size);
    int64_t target = offset;
    // The mask keeps the origin and drops higher flag bits. With 100 bytes, SEEK_END and offset
    // -10 the target is 90.
    if ((whence & 3) == SEEK_CUR)
        target += int64_t(s->pos);
    else if ((whence & 3) == SEEK_END)
        target += int64_t(s->size);
    if (target < 0)
        return -EINVAL;
    s->pos = size_t(target);
    return target;
}

MXIOContext *open_input(Source *src, bool seekable)
{
    auto *buf = static_cast<unsigned char *>(mx_malloc(4096));
    if (!buf)
        return nullptr;
    MXIOContext *pb =
        mxio_alloc_context(buf, 4096, 0, src, src_read, nullptr, seekable ? src_seek : nullptr);
    if (!pb) {
        // No context took the buffer over, so it is still owned here.
        mx_free(buf);
        return nullptr;
    }
    if (!seekable)
        pb->seekable = 0;
    return pb;
}

void close_input(MXIOContext **pb)
{
    if (*pb) {
        // Freed through the context rather than the pointer from open_input, because the I/O layer
        // may have replaced the buffer since.
        mx_freep(&(*pb)->buffer);
        mxio_context_free(pb);
    }
}

// ---- A demuxer driven by the input ------------------------------------------------

int fuzz_probe(const MXProbeData *p) { return p->buf_size ? p->buf[0] % 101 : 0; }

// One byte gives 1 to 3 streams; each stream then takes three more bytes, one for its properties
// and two for the time base.
int fuzz_read_header(MXFormatContext *s)
{
    MXIOContext *pb = s->pb;
    const int streams = 1 + mxio_r8(pb) % 3;
    for (int i = 0; i < streams; i++) {
        MXStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        static const MXCodecID kCodecs[] = {MX_CODEC_ID_MP3, MX_CODEC_ID_H264, MX_CODEC_ID_HEVC,
                                           MX_CODEC_ID_MPEG4, MX_CODEC_ID_PCM_S16LE,
                                           MX_CODEC_ID_NONE};
        // Several properties share this byte. 0xC9 (201) gives codec index 3, MPEG4, then 8000 Hz,
        // a video delay of 1, a probe request and 33 + 9 = 42 timestamp bits.
        const int c = mxio_r8(pb);
        st->codecpar->codec_id = kCodecs[c % 6];
        st->codecpar->codec_type = mxcodec_get_type(st->codecpar->codec_id);
        st->codecpar->sample_rate = (c & 0x40) ? 8000 : 0;
        st->codecpar->channels = 1;
        st->codecpar->video_delay = (c >> 3) & 3;
        st->request_probe = (c & 0x80) ? 1 : 0;
        // Adding 1 keeps the time base denominator from being zero.
        mxpriv_set_pts_info(st, 33 + (c & 0x1f), 1, 1 + mxio_rb16(pb));
    }
    return 0;
}

// The two low bits choose between a missing timestamp and a value: 7 gives MX_NOPTS_VALUE, 20
// gives 5.
int64_t read_ts(MXIOContext *pb)
{
    const int64_t v = int64_t(mxio_rb64(pb));
    return (v & 3) == 3 ? MX_NOPTS_VALUE : v >> 2;
}

// A packet is a 20-byte record (stream, pts, dts, flags, size) followed by 0 to 1023 bytes of
// payload.
int fuzz_read_packet(MXFormatContext *s, MXPacket *pkt)
{
    MXIOContext *pb = s->pb;
    if (mxio_feof(pb))
        return MXERROR_EOF;
    const int stream = mxio_r8(pb);
    const int64_t pts = read_ts(pb);
    const int64_t dts = read_ts(pb);
    const int flags = mxio_r8(pb);
    const int size = mxio_rb16(pb) & 0x3ff;
    const int ret = mx_get_packet(pb, pkt, size);
    if (ret < 0)
        return ret;
    pkt->stream_index = stream % 4;  // sometimes an invalid one
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = flags >> 4;
    pkt->flags |= flags & (MX_PKT_FLAG_KEY | MX_PKT_FLAG_CORRUPT);
    // Bit 3 asks the caller to read again even though the packet has been filled.
    return flags & 8 ? QXERROR_REDO : 0;
}

// Value-initialised, so the callbacks not set here stay null.
MXInputFormat make_demuxer()
{
    MXInputFormat f{};
    f.name = "mp3";
    f.flags = MXFMT_GENERIC_INDEX;
    f.read_probe = fuzz_probe;
    f.read_header = fuzz_read_header;
    f.read_packet = fuzz_read_packet;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    // Bit 0 selects seeking, bits 1 and 2 the session flags: 5 means seekable with
    // MXFMT_FLAG_DISCARD_CORRUPT. An input of one byte leaves an empty Source.
    const bool seekable = data[0] & 1;
    const int session_flags = (data[0] & 2 ? MXFMT_FLAG_GENPTS : 0) |
                              (data[0] & 4 ? MXFMT_FLAG_DISCARD_CORRUPT : 0);
    Source src = {data + 1, size - 1, 0};

    // The tag readers on their own.
    MXIOContext *pb = open_input(&src, seekable);
    if (!pb)
        return 0;
    MXFormatContext *s = mxformat_alloc_context();
    if (s) {
        s->pb = pb;
        // The read fills this list and the three parse calls work from it, so it is freed only
        // after them.
        ID3v2ExtraMeta *extra = nullptr;
        qx_id3v2_read(s, ID3v2_DEFAULT_MAGIC, &extra, 0);
        qx_id3v2_parse_apic(s, &extra);
        qx_id3v2_parse_chapters(s, &extra);
        qx_id3v2_parse_priv(s, &extra);
        qx_id3v2_free_extra_meta(&extra);
        qx_id3v1_read(s);
        if (seekable)
            qx_ape_parse_tag(s);
        // Runs after the tag readers because it takes its values from the metadata they leave in
        // s.
        for (unsigned i = 0; i < s->nb_streams; i++)
            qx_replaygain_export(s->streams[i], s->metadata);
        // Detached first, since pb is closed separately below.
        s->pb = nullptr;
        mxformat_free_context(s);
    }
    close_input(&pb);

    // Probing, then a whole session.
    static MXInputFormat demuxer = make_demuxer();
    // Static initialisers run once per process, so later inputs reuse the registration; the
    // descriptor is static too and stays valid for it.
    static bool registered = zelav_register_zellas_demuxer(&demuxer, sizeof(demuxer)) == 0;
    (void)registered;
    src.pos = 0;
    if (!(pb = open_input(&src, seekable)))
        return 0;
    const MXInputFormat *fmt = nullptr;
    mx_probe_input_buffer2(pb, &fmt, "input.mp3", nullptr, 0, 0);
    close_input(&pb);

    src.pos = 0;
    if (!(pb = open_input(&src, seekable)))
        return 0;
    s = mxformat_alloc_context();
    if (s) {
        s->pb = pb;
        s->flags |= session_flags;
        // There is no clean-up of s on failure here: the call takes its address and releases the
        // context itself.
        if (mxformat_open_input(&s, "input.mp3", nullptr, nullptr) == 0) {
            MXPacket *pkt = mx_packet_alloc();
            // The cap of 4000 packets bounds the time one input can take.
            for (int n = 0; pkt && n < 4000 && mx_read_frame(s, pkt) >= 0; n++)
                mx_packet_unref(pkt);
            mx_packet_free(&pkt);
            mxformat_close_input(&s);
        }
    }
    close_input(&pb);
    return 0;
}
