// Test demuxers registered through the placeholder slots, in-memory inputs
// and an ID3v2 tag builder, shared by the session, probing, reading, tag and
// dump tests.
#ifndef MX_TESTS_DEMUX_HARNESS_H
#define MX_TESTS_DEMUX_HARNESS_H

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace harness {

// Copies by length rather than up to a terminator, so zero bytes embedded in the string reach the
// vector.
inline std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// A path that can't be opened yields an empty vector, the same result as an empty file, so a
// caller that cares must check the size.
inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The left operand is taken by value, so the caller's vector stays unchanged and `a + a` works.
// Argument-dependent lookup for a std::vector searches only std, so code outside this namespace
// needs a using-directive to reach this operator.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file under the temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t> &data, const char *suffix = ".bin")
    {
        // mkstemp replaces the six X characters in place, which is why this is a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mxfmt_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) {
            if (!data.empty() && write(fd, data.data(), data.size()) != ssize_t(data.size()))
                path_.clear();
            close(fd);
            // mkstemp wants the X characters at the very end of its template, so the suffix can
            // only be added by renaming the finished file. When mkstemp fails, path_ stays empty.
            path_ = std::string(tmpl) + suffix;
            rename(tmpl, path_.c_str());
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    // A copy would unlink the same path a second time, possibly while the other object still needs
    // the file.
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Byte input over a vector, seekable or not, with at most `chunk` bytes per read.
struct MemSource {
    std::vector<uint8_t> data;
    size_t pos = 0;
    bool seekable = true;
    int chunk = INT_MAX;
    // Counts position changes requested through mem_seek. Size queries and calls on an unseekable
    // source are not counted; a seek refused for a negative target is.
    int seeks = 0;
};

// Read callback for mxio_alloc_context; opaque is the MemSource. End of data is reported as
// MXERROR_EOF, not as a zero-byte read.
inline int mem_read(void *opaque, uint8_t *buf, int size)
{
    auto *s = static_cast<MemSource *>(opaque);
    if (s->pos >= s->data.size())
        return MXERROR_EOF;
    // The smallest of the request, the remaining data and the chunk limit wins. With 10 bytes of
    // data, pos 8, a request for 4096 and chunk 5, this gives min(4096, 2, 5) = 2, and the next
    // call returns MXERROR_EOF.
    const size_t n = std::min({size_t(size), s->data.size() - s->pos, size_t(s->chunk)});
    memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return int(n);
}

// Seek callback matching mem_read. It returns the new absolute position, or a negative errno
// value.
inline int64_t mem_seek(void *opaque, int64_t offset, int whence)
{
    auto *s = static_cast<MemSource *>(opaque);
    // The size query comes before the seekable check and leaves pos alone, so even an unseekable
    // source can tell its length.
    if (whence == MXSEEK_SIZE)
        return int64_t(s->data.size());
    if (!s->seekable)
        return -ESPIPE;
    s->seeks++;
    int64_t target = offset;
    // The mask keeps the low two bits, enough for SEEK_SET, SEEK_CUR and SEEK_END, and ignores
    // other bits set in whence. SEEK_SET needs no branch because target already equals offset.
    if ((whence & 3) == SEEK_CUR)
        target += int64_t(s->pos);
    else if ((whence & 3) == SEEK_END)
        target += int64_t(s->data.size());
    if (target < 0)
        return -EINVAL;
    // A target beyond the end is accepted; the following mem_read then reports MXERROR_EOF.
    s->pos = size_t(target);
    return target;
}

// An MXIOContext reading a MemSource (which must outlive it).
class MemInput {
public:
    explicit MemInput(std::vector<uint8_t> data, bool seekable = true, int chunk = INT_MAX)
    {
        src_.data = std::move(data);
        src_.seekable = seekable;
        src_.chunk = chunk;
        auto *buf = static_cast<unsigned char *>(mx_malloc(4096));
        // The context keeps a pointer to src_, so this object must stay at its address, which is
        // why copying is deleted. An unseekable input gets no seek callback at all, and its
        // seekable field is cleared below as well.
        pb_ = mxio_alloc_context(buf, 4096, 0, &src_, mem_read, nullptr,
                                 seekable ? mem_seek : nullptr);
        if (!pb_)
            mx_free(buf);  // the context takes the buffer only when it exists
        else if (!seekable)
            pb_->seekable = 0;
    }
    ~MemInput()
    {
        if (pb_) {
            // Frees the buffer the context holds now rather than the pointer allocated in the
            // constructor, and does so before the context that stores it goes away. A session
            // using pb() must be finished by then.
            mx_freep(&pb_->buffer);
            mxio_context_free(&pb_);
        }
    }
    MemInput(const MemInput &) = delete;
    MemInput &operator=(const MemInput &) = delete;
    MXIOContext *pb() const { return pb_; }
    MemSource &source() { return src_; }

private:
    MemSource src_;
    MXIOContext *pb_ = nullptr;
};

// Fills a placeholder slot for the scope of the object, restoring the
// placeholder afterwards (registration copies descriptors by value).
class Slot {
public:
    enum Which { kLiveHook, kLas };
    Slot(Which which, const MXInputFormat &format) : which_(which)
    {
        void *it = nullptr;
        const unsigned pos = position_of(which);
        // The placeholder is saved before reg() overwrites the slot; otherwise the destructor
        // would have nothing to put back.
        for (unsigned i = 0; const MXInputFormat *f = mx_demuxer_iterate(&it); i++) {
            if (i == pos) {
                saved_ = *f;
                break;
            }
        }
        // The registration call takes a non-const pointer, so it gets a local copy and the
        // caller's format stays const.
        MXInputFormat copy = format;
        reg(&copy);
    }
    ~Slot() { reg(&saved_); }
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

private:
    // The slots are the last two registry entries.
    static unsigned position_of(Which which)
    {
        void *it = nullptr;
        unsigned n = 0;
        while (mx_demuxer_iterate(&it))
            n++;
        // Counting first makes the position independent of how many demuxers are built in. With 10
        // entries, kLiveHook is index 8 and kLas is index 9.
        return which == kLiveHook ? n - 2 : n - 1;
    }
    void reg(MXInputFormat *f)
    {
        if (which_ == kLiveHook)
            zelav_register_zellivehook_demuxer(f, int(sizeof(MXInputFormat)));
        else
            zelav_register_zellas_demuxer(f, int(sizeof(MXInputFormat)));
    }
    Which which_;
    MXInputFormat saved_{};
};

// ---- A scripted demuxer --------------------------------------------------------

struct StreamSpec {
    MXMediaType type = MXMEDIA_TYPE_AUDIO;
    MXCodecID codec = MX_CODEC_ID_PCM_S16LE;
    MXRational time_base{1, 1000};
    int wrap_bits = 64;
    int sample_rate = 0;
    int channels = 0;
    int video_delay = 0;
    int request_probe = 0;
    int id = 0;
    bool drop_info = false;  // behave as after stream discovery
};

// One step of the script. By default it is a three-byte packet on stream 0 without timestamps.
struct PacketSpec {
    int stream = 0;
    int64_t pts = MX_NOPTS_VALUE;
    int64_t dts = MX_NOPTS_VALUE;
    int64_t duration = 0;
    int flags = 0;
    std::vector<uint8_t> payload = {0x11, 0x22, 0x33};
    int error = 0;  // returned instead of a packet when non-zero
};

// The script every harness demuxer reads. Tests set it before opening.
struct Script {
    std::vector<StreamSpec> streams;
    std::vector<PacketSpec> packets;
    // Index of the next entry in packets; scripted_read_packet advances it, and nothing but
    // reset_script rewinds it for a second session.
    size_t next = 0;
    int header_error = 0;
    int read_header_calls = 0;
    int read_close_calls = 0;
    // Called at the end of scripted_read_header, when the streams already exist, so it can fill in
    // metadata, chapters or programs.
    std::function<void(MXFormatContext *)> on_header;
    // Returned on each read once the packets are used up. A test can set another error to simulate
    // input that breaks off.
    int end_error = MXERROR_EOF;
};

// An inline function's local static is one object for the whole program. Its contents therefore
// survive from test to test until reset_script replaces them.
inline Script &script()
{
    static Script s;
    return s;
}

inline int scripted_read_header(MXFormatContext *s)
{
    Script &sc = script();
    // Counted ahead of the error check, so failed opens show up in the count too.
    sc.read_header_calls++;
    if (sc.header_error)
        return sc.header_error;
    for (const StreamSpec &spec : sc.streams) {
        MXStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        st->id = spec.id;
        st->codecpar->codec_type = spec.type;
        st->codecpar->codec_id = spec.codec;
        st->codecpar->sample_rate = spec.sample_rate;
        st->codecpar->channels = spec.channels;
        st->codecpar->video_delay = spec.video_delay;
        st->request_probe = spec.request_probe;
        mxpriv_set_pts_info(st, spec.wrap_bits, unsigned(spec.time_base.num),
                            unsigned(spec.time_base.den));
        if (spec.drop_info)
            mx_freep(&st->info);
    }
    if (sc.on_header)
        sc.on_header(s);
    return 0;
}

// Packets come from the script alone; no bytes are taken from s->pb.
inline int scripted_read_packet(MXFormatContext *s, MXPacket *pkt)
{
    Script &sc = script();
    if (sc.next >= sc.packets.size())
        return sc.end_error;
    // next moves on before the error check, so a scripted error is delivered once and the
    // following call continues with the entry after it.
    const PacketSpec &p = sc.packets[sc.next++];
    if (p.error)
        return p.error;
    int ret = mx_new_packet(pkt, int(p.payload.size()));
    if (ret < 0)
        return ret;
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!p.payload.empty())
        memcpy(pkt->data, p.payload.data(), p.payload.size());
    pkt->stream_index = p.stream;
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    pkt->duration = p.duration;
    pkt->flags = p.flags;
    // Records where the input stands at the moment, or -1 when the session has no byte input.
    pkt->pos = s->pb ? mxio_tell(s->pb) : -1;
    return 0;
}

inline int scripted_read_close(MXFormatContext *)
{
    script().read_close_calls++;
    return 0;
}

// Scores 100 for inputs that start with "MXTEST".
inline int scripted_probe(const MXProbeData *p)
{
    return p->buf_size >= 6 && !memcmp(p->buf, "MXTEST", 6) ? MXPROBE_SCORE_MAX : 0;
}

// The format stores the name pointer itself, so the string has to outlive every use of the format.
// Fields not assigned here stay zero or null.
inline MXInputFormat scripted_demuxer(const char *name = "mxtest", int flags = 0)
{
    MXInputFormat f{};
    f.name = name;
    f.flags = flags;
    f.read_probe = scripted_probe;
    f.read_header = scripted_read_header;
    f.read_packet = scripted_read_packet;
    f.read_close = scripted_read_close;
    return f;
}

// Replaces the whole script, including the counters and the on_header callback, so nothing from an
// earlier test leaks into the next.
inline void reset_script()
{
    script() = Script{};
}

// Opens the scripted demuxer (forced) on an in-memory input; 0 or the error.
inline int open_scripted(MXFormatContext **ps, MemInput &in, const MXInputFormat *fmt,
                         int session_flags = 0)
{
    MXFormatContext *s = mxformat_alloc_context();
    if (!s)
        return MXERROR(ENOMEM);
    // Attached before opening so that the session reads from memory; "mem:" merely serves as the
    // URL. The MemInput keeps ownership of pb and has to outlive the session.
    s->pb = in.pb();
    s->flags |= session_flags;
    *ps = s;
    return mxformat_open_input(ps, "mem:", fmt, nullptr);
}

// Reads every packet: (stream, pts, dts, duration, flags) per packet.
struct ReadPacket {
    int stream;
    int64_t pts, dts, duration;
    int flags;
    int size;
};

// Appends to out without clearing it. The return value is negative in every case: whatever ended
// the loop, such as MXERROR_EOF, with the packets read before it still in out.
inline int read_all(MXFormatContext *s, std::vector<ReadPacket> *out)
{
    MXPacket *pkt = mx_packet_alloc();
    if (!pkt)
        return MXERROR(ENOMEM);
    int ret;
    while ((ret = mx_read_frame(s, pkt)) >= 0) {
        out->push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->flags,
                        pkt->size});
        mx_packet_unref(pkt);
    }
    mx_packet_free(&pkt);
    return ret;
}

// ---- ID3v2 tags ---------------------------------------------------------------------

inline std::vector<uint8_t> syncsafe(uint32_t n)
{
    // Seven bits go in each byte, high bits first, so no byte has its top bit set. 257 becomes 0,
    // 0, 2, 1, since 2 * 128 + 1 = 257. Bits above the 28th are dropped.
    return {uint8_t((n >> 21) & 0x7f), uint8_t((n >> 14) & 0x7f), uint8_t((n >> 7) & 0x7f),
            uint8_t(n & 0x7f)};
}

inline std::vector<uint8_t> be32(uint32_t n)
{
    return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// A 2.3 (plain size) or 2.4 (sync-safe size) frame; size overrides the length field.
inline std::vector<uint8_t> frame(int version, const std::string &id,
                                  const std::vector<uint8_t> &body, uint16_t flags = 0,
                                  int64_t size = -1)
{
    // Any negative size means "use the real length", which leaves 0 usable as a deliberate false
    // length. A 200-byte body is written as 0, 0, 1, 72 in version 4 and as 0, 0, 0, 200
    // otherwise.
    const uint32_t n = size < 0 ? uint32_t(body.size()) : uint32_t(size);
    std::vector<uint8_t> f = bytes(id);
    f = f + (version == 4 ? syncsafe(n) : be32(n));
    f.push_back(uint8_t(flags >> 8));
    f.push_back(uint8_t(flags));
    return f + body;
}

// A 2.2 frame: 3-character id, 24-bit size.
inline std::vector<uint8_t> frame22(const std::string &id, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> f = bytes(id);
    const uint32_t n = uint32_t(body.size());
    // High byte first: a 258-byte body gives 0, 1, 2.
    f.push_back(uint8_t(n >> 16));
    f.push_back(uint8_t(n >> 8));
    f.push_back(uint8_t(n));
    return f + body;
}

// Text frame body: encoding byte, then the bytes as given.
inline std::vector<uint8_t> text(uint8_t encoding, const std::string &s)
{
    // Braces make this a vector holding the one encoding byte; parentheses would make encoding the
    // element count.
    std::vector<uint8_t> b{encoding};
    return b + bytes(s);
}

// Builds the ten-byte header and appends the frames. The size field counts the frames only, not
// the header, and an explicit size lets a test declare more or less than is really there.
inline std::vector<uint8_t> tag(int version, const std::vector<uint8_t> &frames, uint8_t flags = 0,
                                int64_t size = -1)
{
    std::vector<uint8_t> t = bytes("ID3");
    t.push_back(uint8_t(version));
    t.push_back(0);
    t.push_back(flags);
    t = t + syncsafe(size < 0 ? uint32_t(frames.size()) : uint32_t(size));
    return t + frames;
}

}  // namespace harness

#endif  // MX_TESTS_DEMUX_HARNESS_H
