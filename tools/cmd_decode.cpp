// mxtool decode: decodes raw PCM through the codec framework.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "libmxcodec/mxcodec.h"
#include "libmxformat/mxio.h"
#include "libmxutil/crc.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/samplefmt.h"
#include "mxtool.h"

namespace mxtool {

namespace {

// Decodes headerless PCM by feeding it to a decoder in packets of a chosen number of sample
// frames. run_decode fills a Job from the arguments and passes it to decode, which opens the
// decoder, the input and the optional output. It then reads a chunk, sends it as a packet and lets
// drain_frames pull out the finished frames, until the input ends and the decoder is flushed. emit
// writes each frame to the output or prints its checksum. The Output object carries the file and
// the interleaving buffer from frame to frame, and decode releases both.
constexpr int kDefaultFrameSamples = 1024;
// Keeps the chunk size in decode within int: 1048576 samples of 64 channels at 8 bytes each make
// 536870912 bytes, below the limit of 2147483647.
constexpr int kMaxFrameSamples = 1 << 20;

double now_seconds()
{
    timespec ts;
    // The monotonic clock does not jump when the system time is set, so differences between two
    // calls can be used as elapsed time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool parse_int(const char *s, int min, int max, int *out)
{
    char *end;
    errno = 0;
    // Base 10 reads 010 as 10 and stops at the x of 0x10, which the test of *end then refuses. On
    // failure *out keeps its old value.
    const long v = strtol(s, &end, 10);
    if (end == s || *end || errno || v < min || v > max)
        return false;
    *out = (int)v;
    return true;
}

// "s16le" or "pcm_s16le": one of the PCM decoders.
const MXCodec *find_pcm_decoder(const char *format)
{
    std::string name = format;
    // rfind with position 0 tests for a prefix. As a missing prefix is added, mp3 is looked up as
    // pcm_mp3 and cannot select a decoder outside the pcm_ names.
    if (name.rfind("pcm_", 0) != 0)
        name = "pcm_" + name;
    return mxcodec_find_decoder_by_name(name.c_str());
}

struct Output {
    MXIOContext *file = nullptr; // NULL: one line per frame on standard output
    uint8_t *scratch = nullptr;  // interleaving buffer for planar formats
    size_t scratch_size = 0;
    uint32_t crc = 0;
};

// The frame's samples interleaved, in the decoder's output format.
const uint8_t *interleaved(Output &out, const MXFrame *frame, size_t *size)
{
    const auto fmt = static_cast<MXSampleFormat>(frame->format);
    const int bps = mx_get_bytes_per_sample(fmt);
    const size_t total = (size_t)frame->nb_samples * (size_t)frame->channels * (size_t)bps;
    *size = total;
    // Packed or single-channel samples are already in the wanted order, so the frame's own memory
    // is returned without a copy and lasts no longer than the frame's data. A result in scratch
    // lasts until the next call that fills it.
    if (!mx_sample_fmt_is_planar(fmt) || frame->channels == 1)
        return frame->extended_data[0];
    // The buffer only grows and serves later frames too. Its old contents are not needed, so it is
    // freed first rather than resized with a copy.
    if (out.scratch_size < total) {
        mx_free(out.scratch);
        out.scratch = static_cast<uint8_t *>(mx_malloc(total));
        // A failed allocation must leave size 0 beside the null pointer, or a later frame would
        // take the buffer for large enough.
        out.scratch_size = out.scratch ? total : 0;
        if (!out.scratch)
            return nullptr;
    }
    // Sample s of channel c goes to byte (s * channels + c) * bps: with 2 channels of 2 bytes,
    // sample 1 of channel 1 lands at byte 6.
    for (int s = 0; s < frame->nb_samples; s++)
        for (int c = 0; c < frame->channels; c++)
            memcpy(out.scratch + ((size_t)s * frame->channels + c) * bps,
                   frame->extended_data[c] + (size_t)s * bps, (size_t)bps);
    return out.scratch;
}

int emit(Output &out, const MXFrame *frame, int64_t index)
{
    size_t size;
    const uint8_t *data = interleaved(out, frame, &size);
    if (!data)
        return MXERROR(ENOMEM);
    if (out.file) {
        mxio_write(out.file, data, (int)size);
        // The outcome of the write is taken from the context's error field, which decode looks at
        // once more after the final flush.
        return out.file->error < 0 ? out.file->error : 0;
    }
    const uint32_t crc =
        mx_crc(mx_crc_get_table(MX_CRC_32_IEEE_LE), 0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
    char pts[32];
    if (frame->best_effort_timestamp == MX_NOPTS_VALUE)
        snprintf(pts, sizeof(pts), "-");
    else
        snprintf(pts, sizeof(pts), "%" PRId64, frame->best_effort_timestamp);
    printf("frame=%" PRId64 " pts=%s samples=%d crc32=%08x\n", index, pts, frame->nb_samples, crc);
    return 0;
}

int drain_frames(MXCodecContext *ctx, MXFrame *frame, Output &out, int64_t *frames,
                 int64_t *samples)
{
    for (;;) {
        int ret = mxcodec_receive_frame(ctx, frame);
        // EAGAIN asks for more input and EOF follows a completed flush. Either way there is
        // nothing more to take now, so both count as success.
        if (ret == MXERROR(EAGAIN) || ret == MXERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        // The counter goes up only after emit succeeds, so the first frame has index 0 and a frame
        // that failed is not counted.
        if ((ret = emit(out, frame, *frames)) < 0)
            return ret;
        (*frames)++;
        *samples += frame->nb_samples;
    }
}

// The parsed arguments. A null codec, or a rate or channel count of 0, means that the option was
// not given; this works because parse_int refuses 0 for both. The strings point into argv and are
// not owned.
struct Job {
    const char *input = nullptr;
    const char *output = nullptr;
    const MXCodec *codec = nullptr;
    int rate = 0;
    int channels = 0;
    int frame_samples = kDefaultFrameSamples;
};

int decode(const Job &job)
{
    // What the cleanup at the end label uses is declared before the first goto, because C++
    // forbids a jump forward past an initialised variable of the same scope. The pointers to
    // things opened later start as null, so the cleanup can run from any stage.
    MXCodecContext *ctx = mxcodec_alloc_context3(job.codec);
    MXFrame *frame = mx_frame_alloc();
    MXPacket *pkt = mx_packet_alloc();
    MXIOContext *in = nullptr;
    Output out;
    uint8_t *buf = nullptr;
    int status = 0, ret;
    int64_t frames = 0, samples = 0, pts = 0;
    double last_report = now_seconds();
    const bool progress = job.output && isatty(2);

    const int sample_bytes = mx_get_bits_per_sample(job.codec->id) / 8;
    // A block is one sample for each channel: s16le stereo has 2 * 2 = 4 bytes, and the default of
    // 1024 samples gives a chunk of 4096.
    const int block = sample_bytes * job.channels;
    const int chunk = block * job.frame_samples;
    if (!ctx || !frame || !pkt) {
        status = failure("out of memory");
        goto end;
    }
    ctx->sample_rate = job.rate;
    ctx->channels = job.channels;
    ctx->pkt_timebase = mx_make_q(1, job.rate);
    if ((ret = mxcodec_open2(ctx, job.codec, nullptr)) < 0) {
        status = error_code("cannot open the decoder", ret);
        goto end;
    }
    if ((ret = mxio_open2(&in, job.input, MXIO_FLAG_READ, nullptr, nullptr)) < 0) {
        status = error_code(job.input, ret);
        goto end;
    }
    // Opened last, so a decoder or input that cannot be opened ends the run before the output file
    // is touched.
    if (job.output && (ret = mxio_open2(&out.file, job.output, MXIO_FLAG_WRITE, nullptr, nullptr)) < 0) {
        status = error_code(job.output, ret);
        goto end;
    }
    buf = static_cast<uint8_t *>(mx_malloc((size_t)chunk));
    if (!buf) {
        status = failure("out of memory");
        goto end;
    }

    for (;;) {
        int n = mxio_read(in, buf, chunk);
        if (n == MXERROR_EOF || n == 0)
            break;
        if (n < 0) {
            status = error_code(job.input, n);
            goto end;
        }
        // With a block of 4, a read of 10 bytes has a tail of 2: n drops to 8 and the packet holds
        // 2 sample frames. The loop stops after that packet, as the next read would begin inside a
        // sample frame.
        const int tail = n % block;
        if (tail) {
            // Only whole sample frames are decodable; a cut file ends in a partial one.
            fprintf(stderr, "mxtool: ignoring %d trailing bytes (less than one sample frame)\n",
                    tail);
            n -= tail;
            if (!n)
                break;
        }
        if ((ret = mx_new_packet(pkt, n)) < 0) {
            status = error_code("packet", ret);
            goto end;
        }
        // The packet needs its own copy, since the next read overwrites buf.
        memcpy(pkt->data, buf, (size_t)n);
        // Timestamps count sample frames in the 1/rate time base set on the context, so full
        // default packets start at 0, 1024, 2048.
        pkt->pts = pkt->dts = pts;
        pkt->duration = n / block;
        pts += n / block;
        ret = mxcodec_send_packet(ctx, pkt);
        // Released before ret is checked, so that the error path and the next round both find the
        // packet empty.
        mx_packet_unref(pkt);
        if (ret < 0) {
            status = error_code("decoding failed", ret);
            goto end;
        }
        if ((ret = drain_frames(ctx, frame, out, &frames, &samples)) < 0) {
            status = error_code(job.output ? job.output : "decoding failed", ret);
            goto end;
        }
        if (progress && now_seconds() - last_report >= 0.5) {
            fprintf(stderr, "\r%" PRId64 " frames, %" PRId64 " samples", frames, samples);
            last_report = now_seconds();
        }
        if (tail)
            break;
    }
    // The null packet marks the end of input, and drain_frames then collects what the decoder
    // still held. Whichever call fails leaves its code in ret.
    if ((ret = mxcodec_send_packet(ctx, nullptr)) < 0 ||
        (ret = drain_frames(ctx, frame, out, &frames, &samples)) < 0) {
        status = error_code("decoding failed", ret);
        goto end;
    }
    if (progress)
        fprintf(stderr, "\r%" PRId64 " frames, %" PRId64 " samples\n", frames, samples);

end:
    if (out.file) {
        // Flushing first brings out errors on bytes that were still buffered. The error is copied
        // before the close, because the context is gone afterwards.
        mxio_flush(out.file);
        const int werr = out.file->error;
        mxio_closep(&out.file);
        // An earlier failure keeps its status and gets no second message.
        if (!status && werr < 0)
            status = error_code(job.output, werr);
    }
    mxio_closep(&in);
    mx_free(buf);
    mx_free(out.scratch);
    mx_packet_free(&pkt);
    mx_frame_free(&frame);
    mxcodec_free_context(&ctx);
    return status;
}

int run_decode(int argc, char **argv)
{
    Job job;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const bool takes_value = !strcmp(a, "-f") || !strcmp(a, "-ar") || !strcmp(a, "-ac") ||
                                 !strcmp(a, "-o") || !strcmp(a, "-frame-samples");
        if (takes_value) {
            if (i + 1 >= argc)
                return usage_error("%s needs a value", a);
            // Takes the next argument as it is, so a value may begin with a dash.
            const char *v = argv[++i];
            if (!strcmp(a, "-f")) {
                if (!(job.codec = find_pcm_decoder(v)))
                    return usage_error("unknown PCM format '%s' (see 'mxtool decode --help')", v);
            } else if (!strcmp(a, "-ar")) {
                if (!parse_int(v, 1, INT_MAX, &job.rate))
                    return usage_error("invalid sample rate '%s'", v);
            } else if (!strcmp(a, "-ac")) {
                if (!parse_int(v, 1, 64, &job.channels))
                    return usage_error("invalid channel count '%s' (1 to 64)", v);
            } else if (!strcmp(a, "-o")) {
                job.output = v;
            } else if (!parse_int(v, 1, kMaxFrameSamples, &job.frame_samples)) {
                return usage_error("invalid frame size '%s' (1 to %d samples)", v, kMaxFrameSamples);
            }
        } else if (a[0] == '-' && a[1]) {
            // A lone - has no second character, so it passes this test and is taken as the input.
            return usage_error("unknown option '%s'", a);
        } else if (!job.input) {
            job.input = a;
        } else {
            return usage_error("decode takes one input");
        }
    }
    if (!job.input)
        return usage_error("decode needs an input");
    if (!job.codec || !job.rate || !job.channels)
        return usage_error("raw PCM input needs -f FORMAT, -ar RATE and -ac CHANNELS");
    return decode(job);
}

void help_decode()
{
    printf("usage: mxtool decode -f FORMAT -ar RATE -ac CHANNELS [-frame-samples N]\n"
           "                     [-o FILE] INPUT\n\n"
           "Decodes raw PCM from INPUT (a file or URL) through the codec framework.\n"
           "FORMAT names a PCM decoder, with or without its pcm_ prefix:\n"
           "  s8 u8 s16le s16be u16le u16be s24le s24be u24le u24be s32le s32be\n"
           "  u32le u32be f32le f32be f64le f64be alaw mulaw\n"
           "The input is cut into packets of N sample frames (default %d); the last\n"
           "one may be shorter, and trailing bytes short of a sample frame are dropped.\n"
           "Packet timestamps count samples (time base 1/RATE).\n\n"
           "Without -o, prints one line per decoded frame:\n"
           "  frame=INDEX pts=PTS samples=SAMPLES crc32=CRC\n"
           "INDEX counts from 0, PTS is the frame's timestamp ('-' when unknown),\n"
           "SAMPLES the samples per channel, and CRC the CRC-32 (as zlib computes it)\n"
           "of the frame's interleaved samples in the decoder's output format, in\n"
           "eight lower-case hex digits.\n"
           "With -o, writes the decoded samples to FILE instead, interleaved in the\n"
           "decoder's output format (u8, s16, s32, flt or dbl in host byte order).\n",
           kDefaultFrameSamples);
}

}  // namespace

const Command decode_command = {"decode", "decode raw PCM; print frame checksums or write samples",
                                run_decode, help_decode};

}  // namespace mxtool
