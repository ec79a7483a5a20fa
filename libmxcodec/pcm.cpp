// The uncompressed audio decoders: one implementation, twenty codecs. Each
// packet holds whole interleaved sample frames; each becomes one frame in
// the native sample format of its width.
#include <bit>
#include <cstdint>
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/decoders_internal.h"
#include "libmxcodec/pcm_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"

namespace {

// Per-context private state, sized through priv_data_size in make_pcm. pcm_decode_init fills table
// for A-law and mu-law alone; the other codecs never read it.
struct PCMDecode {
    int16_t table[256]; // expansion of the logarithmic codecs
    void *fdsp;         // float helpers of the half- and 24-bit float codecs (not built)
    float scale;
};

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// ITU-T G.711 expansions.
constexpr int16_t ulaw_to_linear(uint8_t byte)
{
    // The code byte is stored inverted, so it is complemented before the fields are taken: bit 7
    // sign, bits 4-6 segment, bits 0-3 mantissa. The bias of 132 is added before the segment shift
    // and removed again with the sign. Byte 0x00 gives u = 0xFF, (120 + 132) << 7 = 32256, and 132
    // - 32256 = -32124.
    const unsigned u = ~byte & 0xFFu;
    const int t = (int)((((u & 0x0F) << 3) + 132) << ((u >> 4) & 7));
    return (int16_t)((u & 0x80) ? 132 - t : t - 132);
}

constexpr int16_t alaw_to_linear(uint8_t byte)
{
    // XOR with 0x55 undoes the inversion of the even bits. Unlike in ulaw_to_linear, a set top bit
    // here means a positive sample.
    const unsigned a = byte ^ 0x55u;
    int t = (int)(a & 0x0F);
    const int seg = (int)((a >> 4) & 7);
    // Segment 0 is linear; the higher ones add an implied leading 32, and the odd 1 puts the
    // result in the middle of its step. Segment 0 ends at 31 << 3 = 248 and segment 1 starts at 33
    // << 3 = 264, so the step of 16 carries on across the border. The largest value, 63 << 9 =
    // 32256, fits int16_t.
    t = seg ? (2 * t + 33) << (seg + 2) : (2 * t + 1) << 3;
    return (int16_t)((a & 0x80) ? t : -t);
}

static_assert(ulaw_to_linear(0xFF) == 0 && ulaw_to_linear(0x00) == -32124);
// A-law has no code for zero: its two smallest magnitudes decode to 8 and -8.
static_assert(alaw_to_linear(0xD5) == 8 && alaw_to_linear(0x55) == -8);

// The readers below assemble values from single bytes, so they work at any alignment and on hosts
// of either byte order.
inline uint16_t rl16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint16_t rb16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t rl32(const uint8_t *p)
{
    // Each byte is widened to uint32_t before shifting; as a promoted int, a byte of 0x80 or more
    // shifted by 24 would not fit.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint32_t rb32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
inline uint64_t rl64(const uint8_t *p) { return (uint64_t)rl32(p) | (uint64_t)rl32(p + 4) << 32; }
inline uint64_t rb64(const uint8_t *p) { return (uint64_t)rb32(p) << 32 | rb32(p + 4); }

// Converts n samples of InBytes bytes each with f, storing Out values.
template <typename Out, int InBytes, typename F>
void convert(const uint8_t *src, uint8_t *dst, size_t n, F f)
{
    // dst must be aligned for Out and hold n of them. src needs no alignment as long as f reads it
    // by bytes. Nothing here checks bounds, so the caller vouches for n.
    Out *out = reinterpret_cast<Out *>(dst);
    for (size_t i = 0; i < n; i++, src += InBytes)
        out[i] = f(src);
}

inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    // memcpy keeps the load valid for unaligned addresses, which a cast to uint32_t * would not.
    memcpy(&v, p, 4);
    return v;
}

// 24-bit little-endian samples into the top of 32-bit ones, four at a time
// from three word loads (little-endian hosts); flip is 0 or 0x80000000.
void s24le_to_s32(const uint8_t *src, int32_t *out, size_t n, uint32_t flip)
{
    size_t i = 0;
    if (kLittleEndian) {
        // Each round reads exactly 12 bytes, so the loads never pass the end of n samples. The
        // second sample is bytes 3 to 5: byte 3 is the top of w0, moved down to bits 8-15, and
        // bytes 4 and 5 are the low half of w1, moved to the top. The low byte of each output
        // stays zero.
        for (; i + 4 <= n; i += 4, src += 12) {
            const uint32_t w0 = load32(src), w1 = load32(src + 4), w2 = load32(src + 8);
            out[i] = (int32_t)((w0 << 8) ^ flip);
            out[i + 1] = (int32_t)((((w0 >> 16) & 0xFF00u) | (w1 << 16)) ^ flip);
            out[i + 2] = (int32_t)((((w1 >> 8) & 0xFFFF00u) | (w2 << 24)) ^ flip);
            out[i + 3] = (int32_t)((w2 & 0xFFFFFF00u) ^ flip);
        }
    }
    // Finishes the zero to three samples left by the word loop, or converts all of them on a
    // big-endian host.
    for (; i < n; i++, src += 3)
        out[i] = (int32_t)(((uint32_t)src[0] << 8 | (uint32_t)src[1] << 16 |
                            (uint32_t)src[2] << 24) ^ flip);
}

// Whether the input bytes already are the native output samples.
bool is_native_copy(MXCodecID id)
{
    // An id belongs here only if width, signedness and byte order all match the output. Signed
    // 8-bit and the unsigned wider formats need their top bit flipped, and 24-bit samples are
    // widened, so they fall to the default.
    switch (id) {
    case MX_CODEC_ID_PCM_U8:
        return true;
    case MX_CODEC_ID_PCM_S16LE:
    case MX_CODEC_ID_PCM_S32LE:
    case MX_CODEC_ID_PCM_F32LE:
    case MX_CODEC_ID_PCM_F64LE:
        return kLittleEndian;
    case MX_CODEC_ID_PCM_S16BE:
    case MX_CODEC_ID_PCM_S32BE:
    case MX_CODEC_ID_PCM_F32BE:
    case MX_CODEC_ID_PCM_F64BE:
        return !kLittleEndian;
    default:
        return false;
    }
}

int pcm_decode_init(MXCodecContext *ctx)
{
    auto *s = static_cast<PCMDecode *>(ctx->priv_data);
    if (ctx->channels <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "PCM channels out of bounds\n");
        return MXERROR(EINVAL);
    }
    // Expanding all 256 codes once makes decoding a log sample a single lookup.
    if (ctx->codec_id == MX_CODEC_ID_PCM_ALAW)
        for (int i = 0; i < 256; i++)
            s->table[i] = alaw_to_linear((uint8_t)i);
    else if (ctx->codec_id == MX_CODEC_ID_PCM_MULAW)
        for (int i = 0; i < 256; i++)
            s->table[i] = ulaw_to_linear((uint8_t)i);
    // Each list given to make_pcm holds one real format before its terminator, so the first entry
    // is the output format.
    ctx->sample_fmt = ctx->codec->sample_fmts[0];
    // 24-bit and 32-bit sources both come out as S32; the raw width recorded here tells them
    // apart.
    if (ctx->sample_fmt == MX_SAMPLE_FMT_S32)
        ctx->bits_per_raw_sample = mx_get_bits_per_sample(ctx->codec->id);
    return 0;
}

int pcm_decode_close(MXCodecContext *ctx)
{
    // The table lies inside the private struct, so there is no separate memory to release for it.
    auto *s = static_cast<PCMDecode *>(ctx->priv_data);
    s->fdsp = nullptr;
    return 0;
}

int pcm_decode_frame(MXCodecContext *ctx, void *data, int *got_frame, MXPacket *pkt)
{
    auto *s = static_cast<PCMDecode *>(ctx->priv_data);
    auto *frame = static_cast<MXFrame *>(data);
    const int sample_size = mx_get_bits_per_sample(ctx->codec_id) / 8;
    // A zero here would make n zero, and the remainder and division by n below would be undefined.
    if (sample_size == 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid sample_size\n");
        return MXERROR(EINVAL);
    }
    // Checked again for each packet, since the context's field can change after init and n must be
    // positive.
    if (ctx->channels <= 0) {
        mx_log(ctx, MX_LOG_ERROR, "Invalid number of channels\n");
        return MXERROR(EINVAL);
    }
    // The table and sample_fmt were set up for the id seen at init; converting under another id
    // could use an unfilled table or write samples of another width than the buffer was requested
    // for.
    if (ctx->codec_id != ctx->codec->id) {
        mx_log(ctx, MX_LOG_ERROR, "codec ids mismatch\n");
        return MXERROR(EINVAL);
    }

    // Bytes in one sample frame, that is, one sample for every channel.
    const int n = sample_size * ctx->channels;
    int size = pkt->size;
    // Also rejects an empty packet, so at least one whole frame remains after the rounding below.
    if (size < n) {
        mx_log(ctx, MX_LOG_ERROR,
               "Invalid PCM packet, data has size %d but at least a size of %d was expected\n",
               size, n);
        return MXERROR_INVALIDDATA;
    }
    // A trailing partial frame is dropped. For 16-bit stereo n is 4, so 4099 bytes become 4096,
    // giving 1024 samples per channel and 2048 samples to convert.
    size -= size % n;
    frame->nb_samples = size / n;
    // nb_samples must be set before this call, as the buffer is requested for that frame. On
    // failure *got_frame is left as it was.
    const int ret = qx_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    // The output is interleaved, so everything goes to data[0] and the count covers all channels
    // together.
    qx_pcm_convert(ctx->codec_id, pkt->data, frame->data[0], (size_t)(size / sample_size),
                   s->table);
    *got_frame = 1;
    // Reports the bytes consumed, without the dropped tail.
    return size;
}

// These lists have static storage because each MXCodec keeps only a pointer to its list.
constexpr MXSampleFormat kFmtU8[] = {MX_SAMPLE_FMT_U8, MX_SAMPLE_FMT_NONE};
constexpr MXSampleFormat kFmtS16[] = {MX_SAMPLE_FMT_S16, MX_SAMPLE_FMT_NONE};
constexpr MXSampleFormat kFmtS32[] = {MX_SAMPLE_FMT_S32, MX_SAMPLE_FMT_NONE};
constexpr MXSampleFormat kFmtFlt[] = {MX_SAMPLE_FMT_FLT, MX_SAMPLE_FMT_NONE};
constexpr MXSampleFormat kFmtDbl[] = {MX_SAMPLE_FMT_DBL, MX_SAMPLE_FMT_NONE};

constexpr MXCodec make_pcm(const char *name, MXCodecID id, const MXSampleFormat *fmts)
{
    // Value initialisation zeroes every field not set below.
    MXCodec c{};
    c.name = name;
    c.type = MXMEDIA_TYPE_AUDIO;
    c.id = id;
    c.capabilities = MX_CODEC_CAP_DR1;
    c.sample_fmts = fmts;
    c.priv_data_size = sizeof(PCMDecode);
    c.init = pcm_decode_init;
    c.decode = pcm_decode_frame;
    c.close = pcm_decode_close;
    return c;
}

}  // namespace

extern "C" {

// n counts single samples over all channels, not frames or bytes. src and dst must not overlap,
// and dst must be aligned for the output type. table is read only for A-law and mu-law. An id not
// listed leaves dst untouched.
void qx_pcm_convert(enum MXCodecID id, const uint8_t *src, uint8_t *dst, size_t n,
                    const int16_t table[256])
{
    if (is_native_copy(id)) {
        memcpy(dst, src, n * (size_t)(mx_get_bits_per_sample(id) / 8));
        return;
    }
    // Both byte orders are listed because the copy above takes only the one matching the host; on
    // a little-endian host the big-endian cases do the swapping.
    switch (id) {
    case MX_CODEC_ID_PCM_S16LE:
        convert<int16_t, 2>(src, dst, n, [](const uint8_t *p) { return (int16_t)rl16(p); });
        break;
    case MX_CODEC_ID_PCM_S16BE:
        convert<int16_t, 2>(src, dst, n, [](const uint8_t *p) { return (int16_t)rb16(p); });
        break;
    case MX_CODEC_ID_PCM_U16LE:
        // Flipping the top bit moves the unsigned midpoint to zero: 0 becomes -32768, 0x8000
        // becomes 0 and 0xFFFF becomes 32767. The 24-bit and 32-bit unsigned cases do the same
        // with 0x80000000.
        convert<int16_t, 2>(src, dst, n, [](const uint8_t *p) { return (int16_t)(rl16(p) ^ 0x8000); });
        break;
    case MX_CODEC_ID_PCM_U16BE:
        convert<int16_t, 2>(src, dst, n, [](const uint8_t *p) { return (int16_t)(rb16(p) ^ 0x8000); });
        break;
    case MX_CODEC_ID_PCM_S8:
        // 8-bit output is unsigned, so here the flip goes the other way: -128 becomes 0, 0 becomes
        // 128 and 127 becomes 255.
        convert<uint8_t, 1>(src, dst, n, [](const uint8_t *p) { return (uint8_t)(*p ^ 0x80); });
        break;
    case MX_CODEC_ID_PCM_U8:
        memcpy(dst, src, n);
        break;
    case MX_CODEC_ID_PCM_ALAW:
    case MX_CODEC_ID_PCM_MULAW:
        // The index is one byte, so it cannot leave the 256 entries.
        convert<int16_t, 1>(src, dst, n, [table](const uint8_t *p) { return table[*p]; });
        break;
    case MX_CODEC_ID_PCM_S24LE:
        s24le_to_s32(src, reinterpret_cast<int32_t *>(dst), n, 0);
        break;
    case MX_CODEC_ID_PCM_S24BE:
        convert<int32_t, 3>(src, dst, n, [](const uint8_t *p) {
            // Placing the sample in the top three bytes keeps full scale and sign: 0x800000
            // becomes the lowest int32_t.
            return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8);
        });
        break;
    case MX_CODEC_ID_PCM_U24LE:
        s24le_to_s32(src, reinterpret_cast<int32_t *>(dst), n, 0x80000000u);
        break;
    case MX_CODEC_ID_PCM_U24BE:
        convert<int32_t, 3>(src, dst, n, [](const uint8_t *p) {
            return (int32_t)(((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8) ^
                             0x80000000u);
        });
        break;
    case MX_CODEC_ID_PCM_S32LE:
        convert<int32_t, 4>(src, dst, n, [](const uint8_t *p) { return (int32_t)rl32(p); });
        break;
    case MX_CODEC_ID_PCM_S32BE:
        convert<int32_t, 4>(src, dst, n, [](const uint8_t *p) { return (int32_t)rb32(p); });
        break;
    case MX_CODEC_ID_PCM_U32LE:
        convert<int32_t, 4>(src, dst, n, [](const uint8_t *p) { return (int32_t)(rl32(p) ^ 0x80000000u); });
        break;
    case MX_CODEC_ID_PCM_U32BE:
        convert<int32_t, 4>(src, dst, n, [](const uint8_t *p) { return (int32_t)(rb32(p) ^ 0x80000000u); });
        break;
    case MX_CODEC_ID_PCM_F32LE:
        // Floats are moved as integers of the same width, so only the byte order changes and no
        // bit pattern, NaNs included, is altered.
        convert<uint32_t, 4>(src, dst, n, [](const uint8_t *p) { return rl32(p); });
        break;
    case MX_CODEC_ID_PCM_F32BE:
        convert<uint32_t, 4>(src, dst, n, [](const uint8_t *p) { return rb32(p); });
        break;
    case MX_CODEC_ID_PCM_F64LE:
        convert<uint64_t, 8>(src, dst, n, [](const uint8_t *p) { return rl64(p); });
        break;
    case MX_CODEC_ID_PCM_F64BE:
        convert<uint64_t, 8>(src, dst, n, [](const uint8_t *p) { return rb64(p); });
        break;
    default:
        break;
    }
}

// Each entry must pair its id with the list whose sample width and type qx_pcm_convert writes for
// that id; a mismatch would make the frame buffer the wrong size or its samples misread.
MXCodec mxpriv_pcm_alaw_decoder = make_pcm("pcm_alaw", MX_CODEC_ID_PCM_ALAW, kFmtS16);
MXCodec mxpriv_pcm_f32be_decoder = make_pcm("pcm_f32be", MX_CODEC_ID_PCM_F32BE, kFmtFlt);
MXCodec mxpriv_pcm_f32le_decoder = make_pcm("pcm_f32le", MX_CODEC_ID_PCM_F32LE, kFmtFlt);
MXCodec mxpriv_pcm_f64be_decoder = make_pcm("pcm_f64be", MX_CODEC_ID_PCM_F64BE, kFmtDbl);
MXCodec mxpriv_pcm_f64le_decoder = make_pcm("pcm_f64le", MX_CODEC_ID_PCM_F64LE, kFmtDbl);
MXCodec mxpriv_pcm_mulaw_decoder = make_pcm("pcm_mulaw", MX_CODEC_ID_PCM_MULAW, kFmtS16);
MXCodec mxpriv_pcm_s8_decoder = make_pcm("pcm_s8", MX_CODEC_ID_PCM_S8, kFmtU8);
MXCodec mxpriv_pcm_s16be_decoder = make_pcm("pcm_s16be", MX_CODEC_ID_PCM_S16BE, kFmtS16);
MXCodec mxpriv_pcm_s16le_decoder = make_pcm("pcm_s16le", MX_CODEC_ID_PCM_S16LE, kFmtS16);
MXCodec mxpriv_pcm_s24be_decoder = make_pcm("pcm_s24be", MX_CODEC_ID_PCM_S24BE, kFmtS32);
MXCodec mxpriv_pcm_s24le_decoder = make_pcm("pcm_s24le", MX_CODEC_ID_PCM_S24LE, kFmtS32);
MXCodec mxpriv_pcm_s32be_decoder = make_pcm("pcm_s32be", MX_CODEC_ID_PCM_S32BE, kFmtS32);
MXCodec mxpriv_pcm_s32le_decoder = make_pcm("pcm_s32le", MX_CODEC_ID_PCM_S32LE, kFmtS32);
MXCodec mxpriv_pcm_u8_decoder = make_pcm("pcm_u8", MX_CODEC_ID_PCM_U8, kFmtU8);
MXCodec mxpriv_pcm_u16be_decoder = make_pcm("pcm_u16be", MX_CODEC_ID_PCM_U16BE, kFmtS16);
MXCodec mxpriv_pcm_u16le_decoder = make_pcm("pcm_u16le", MX_CODEC_ID_PCM_U16LE, kFmtS16);
MXCodec mxpriv_pcm_u24be_decoder = make_pcm("pcm_u24be", MX_CODEC_ID_PCM_U24BE, kFmtS32);
MXCodec mxpriv_pcm_u24le_decoder = make_pcm("pcm_u24le", MX_CODEC_ID_PCM_U24LE, kFmtS32);
MXCodec mxpriv_pcm_u32be_decoder = make_pcm("pcm_u32be", MX_CODEC_ID_PCM_U32BE, kFmtS32);
MXCodec mxpriv_pcm_u32le_decoder = make_pcm("pcm_u32le", MX_CODEC_ID_PCM_U32LE, kFmtS32);

}  // extern "C"
