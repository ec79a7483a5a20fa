// Codec names, sample sizes, packet durations and small helpers.
#include <climits>
#include <cstdio>
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/samplefmt.h"
#include "mx_build_config.h"

namespace {

// Spells out the character ranges, so the result does not depend on the locale as isalnum would.
bool tag_printable(unsigned c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == ' ' || c == '-' || c == '_';
}

// Samples per channel of a packet; the first rule that applies wins.
int64_t audio_frame_duration(MXCodecID id, int sr, int ch, int ba, unsigned tag, int bps,
                             int64_t bitrate, const uint8_t *extradata, int frame_size, int fb)
{
    // Codecs with a fixed sample size need only the byte count: 4096 bytes of 16-bit stereo give
    // 4096 * 8 / (2 * 16) = 1024 samples. This comes first because it is exact; e is 0 for the
    // codecs that need the rules below.
    const int e = mx_get_exact_bits_per_sample(id);
    if (ch > 0 && ch < 32768 && fb > 0 && e > 0)
        return (int64_t)fb * 8 / ((int64_t)ch * e);

    // These durations do not depend on the packet size, so they are returned even when fb is 0.
    switch (id) {
    case MX_CODEC_ID_ADPCM_IMA_QT: return 64;
    case MX_CODEC_ID_ADPCM_ADX: return 32;
    case MX_CODEC_ID_ADPCM_EA_XAS: return 128;
    case MX_CODEC_ID_AMR_NB:
    case MX_CODEC_ID_RA_288:
    case MX_CODEC_ID_GSM:
    case MX_CODEC_ID_QCELP:
    case MX_CODEC_ID_EVRC: return 160;
    case MX_CODEC_ID_AMR_WB:
    case MX_CODEC_ID_GSM_MS: return 320;
    case MX_CODEC_ID_MP2:
    case MX_CODEC_ID_MUSEPACK7: return 1152;
    case MX_CODEC_ID_AC3: return 1536;
    case MX_CODEC_ID_ATRAC3: {
        // Counts whole blocks of 1024 samples, and at least one: ba = 384 and fb = 1152 give 3072,
        // while an unknown ba or a short packet gives 1024.
        const int n = ba > 0 ? fb / ba : 0;
        return 1024 * (int64_t)(n > 1 ? n : 1);
    }
    case MX_CODEC_ID_ATRAC3P: return 2048;
    case MX_CODEC_ID_MP1: return 384;
    case MX_CODEC_ID_ATRAC1: return 512;
    default: break;
    }

    if (sr > 0) {
        switch (id) {
        case MX_CODEC_ID_DST: return sr / 75;
        // Multiplied before dividing to keep precision: 44100 Hz gives 46080 samples.
        case MX_CODEC_ID_TTA: return (int64_t)sr * 256 / 245;
        case MX_CODEC_ID_BINKAUDIO_DCT:
            if (ch > 0)
                return (480LL << (sr / 22050)) / ch;
            break;
        case MX_CODEC_ID_MP3: return sr <= 24000 ? 576 : 1152;
        default: break;
        }
    }

    if (ba > 0) {
        // The block size identifies the coding mode for these two codecs. An unlisted size falls
        // through to the later rules.
        if (id == MX_CODEC_ID_ILBC) {
            if (ba == 38)
                return 160;
            if (ba == 50)
                return 240;
        }
        if (id == MX_CODEC_ID_SIPR) {
            switch (ba) {
            case 19: return 144;
            case 20: return 160;
            case 29: return 288;
            case 37: return 480;
            default: break;
            }
        }
    }

    // From here on the packet size is required. Arithmetic is done in 64 bits, so products such as
    // 240 * (f / 32) do not overflow before clamp_duration sees them.
    if (fb > 0) {
        const int64_t f = fb;
        switch (id) {
        // Dividing first counts complete blocks only: 50 bytes hold two blocks of 20, so 320
        // samples, and the remaining 10 bytes add nothing.
        case MX_CODEC_ID_RA_144: return 160 * (f / 20);
        case MX_CODEC_ID_TRUESPEECH: return 240 * (f / 32);
        case MX_CODEC_ID_NELLYMOSER: return 256 * (f / 64);
        case MX_CODEC_ID_G723_1: return 240 * (f / 24);
        case MX_CODEC_ID_ADPCM_G726:
        case MX_CODEC_ID_ADPCM_G726LE:
            if (bps > 0)
                return f * 8 / bps;
            break;
        default: break;
        }
        if (ch > 0 && ch < INT_MAX) {
            const int64_t c = ch;
            switch (id) {
            case MX_CODEC_ID_PCM_LXF: return 2 * (f / (5 * c));
            // Formulas that subtract a header can go negative for a tiny packet; clamp_duration
            // turns that into 0, which means unknown.
            case MX_CODEC_ID_ADPCM_IMA_SMJPEG: return (2 * f - 8) / c;
            case MX_CODEC_ID_ADPCM_4XM:
            case MX_CODEC_ID_ADPCM_IMA_ISS:
            case MX_CODEC_ID_ADPCM_IMA_DAT4: return (2 * f - 8 * c) / c;
            case MX_CODEC_ID_ADPCM_XA: return (f / 128 * 224) / c;
            case MX_CODEC_ID_ADPCM_THP:
            case MX_CODEC_ID_ADPCM_THP_LE:
                // Without extradata this rule does not apply, and the search goes on to the
                // frame_size rule.
                if (extradata)
                    return 14 * f / (8 * c);
                break;
            case MX_CODEC_ID_ADPCM_IMA_AMV: return (2 * f - 16) / c;
            case MX_CODEC_ID_ADPCM_AFC: return 16 * (f / (9 * c));
            case MX_CODEC_ID_ADPCM_DTK:
            // Each channel stores 28 samples in 16 bytes: 2048 bytes of stereo are 64 units, so
            // 1792 samples.
            case MX_CODEC_ID_ADPCM_PSX: return 28 * (f / (16 * c));
            case MX_CODEC_ID_ROQ_DPCM: return (f - 8) / c;
            case MX_CODEC_ID_INTERPLAY_DPCM: return (f - 6 - c) / c;
            case MX_CODEC_ID_XAN_DPCM: return (f - 2 * c) / c;
            case MX_CODEC_ID_SOL_DPCM:
                if (tag)
                    return tag == 3 ? f / c : 2 * f / c;
                break;
            case MX_CODEC_ID_MACE3: return 3 * f / c;
            case MX_CODEC_ID_MACE6: return 6 * f / c;
            case MX_CODEC_ID_IMC:
            case MX_CODEC_ID_IAC: return 4 * f / c;
            default: break;
            }
            if (ba > 0) {
                const int64_t b = ba;
                const int64_t blocks = f / b;
                switch (id) {
                case MX_CODEC_ID_ADPCM_IMA_WAV:
                    // bps is a divisor in the next formula, so values outside 2 to 5 must be
                    // stopped here.
                    if (bps < 2 || bps > 5)
                        return 0;
                    // Each block holds a 4-byte header per channel, which supplies one sample,
                    // followed by packed codes. With b = 1024, c = 2 and bps = 4 that is 1 + 1016
                    // * 8 / 8 = 1017 samples per block.
                    return blocks * (1 + (b - 4 * c) * 8 / (bps * c));
                case MX_CODEC_ID_ADPCM_IMA_DK3: return blocks * (((b - 16) * 2 / 3 * 4) / c);
                case MX_CODEC_ID_ADPCM_IMA_RAD: return blocks * ((b - 4 * c) * 2 / c);
                case MX_CODEC_ID_ADPCM_IMA_DK4: return blocks * (1 + (b - 4 * c) * 2 / c);
                case MX_CODEC_ID_ADPCM_MS: return blocks * (2 + (b - 7 * c) * 2 / c);
                case MX_CODEC_ID_ADPCM_MTAF: return blocks * (b - 16) * 2 / c;
                default: break;
                }
            }
            if (bps > 0) {
                switch (id) {
                // Two samples together occupy (bps + 4) / 4 bytes, 6 for 20-bit audio. 1200 bytes
                // are thus 200 pairs, or 200 samples for each of two channels.
                case MX_CODEC_ID_S302M: return 2 * (f / ((bps + 4) / 4)) / c;
                case MX_CODEC_ID_PCM_BLURAY:
                    // Below 4 bits the divisor could become 0, and a packet shorter than its
                    // 4-byte header has no samples.
                    if (bps < 4 || f < 4)
                        return 0;
                    // The channel count is rounded up to even: 3 channels of 16 bits occupy 4 * 16
                    // / 8 = 8 bytes per sample, so a 964-byte packet holds 120.
                    return (f - 4) / ((((c + 1) & ~1LL) * bps) / 8);
                case MX_CODEC_ID_PCM_DVD:
                    // bps / 4 is 0 below 4 bits and would be a division by zero; 3 bytes are the
                    // header.
                    if (bps < 4 || f < 3)
                        return 0;
                    // bps / 4 is the size of two samples of one channel, hence the factor 2. For
                    // 16-bit stereo, 2003 bytes give 2 * (2000 / 8) = 500.
                    return 2 * ((f - 3) / (c * (bps / 4)));
                default: break;
                }
            }
        }
    }

    // Reached only when no codec rule has answered. A frame_size of 0 or 1 is not taken as a
    // packet length, and an empty packet has no duration.
    if (frame_size > 1 && fb)
        return frame_size;

    // Last resort, an estimate from the average bit rate: 4000 bytes at 48000 Hz and 96000 bit/s
    // give 16000 samples.
    if ((id == MX_CODEC_ID_WMAV1 || id == MX_CODEC_ID_WMAV2) && sr > 0 && ba > 1 && fb > 0 &&
        bitrate > 0)
        return (int64_t)fb * 8 * sr / bitrate;
    return 0;
}

// A duration only makes sense as a positive int.
int clamp_duration(int64_t d) { return d > 0 && d <= INT_MAX ? (int)d : 0; }

}  // namespace

extern "C" {

// Tries the descriptor list, then a registered decoder, then an encoder, and ends in a fixed
// string. An id absent from the list logs a warning on each call.
const char *mxcodec_get_name(enum MXCodecID id)
{
    if (id == MX_CODEC_ID_NONE)
        return "none";
    const MXCodecDescriptor *cd = mxcodec_descriptor_get(id);
    if (cd)
        return cd->name;
    mx_log(nullptr, MX_LOG_WARNING, "Codec 0x%x is not in the full list.\n", (unsigned)id);
    const MXCodec *codec = mxcodec_find_decoder(id);
    if (codec)
        return codec->name;
    codec = mxcodec_find_encoder(id);
    if (codec)
        return codec->name;
    return "unknown_codec";
}

// Takes the bytes from the least significant up, so 0x31637661 reads "avc1", and writes the others
// as decimal numbers in square brackets. The result is the full length without the terminator,
// even if buf is null or too small.
size_t mx_get_codec_tag_string(char *buf, size_t buf_size, unsigned int codec_tag)
{
    size_t total = 0;
    for (int i = 0; i < 4; i++) {
        const unsigned c = codec_tag & 0xFF;
        char piece[8];
        const int len = tag_printable(c) ? snprintf(piece, sizeof(piece), "%c", (int)c)
                                         : snprintf(piece, sizeof(piece), "[%u]", c);
        // Once the buffer is full nothing more is written, but the length keeps counting. The test
        // also keeps buf_size - total from wrapping around.
        if (buf && total < buf_size)
            snprintf(buf + total, buf_size - total, "%s", piece);
        total += (size_t)len;
        codec_tag >>= 8;
    }
    return total;
}

// The table ends with an MX_PROFILE_UNKNOWN entry. That value is therefore rejected up front, as
// it can never match a real entry.
const char *mx_get_profile_name(const MXCodec *codec, int profile)
{
    if (profile == MX_PROFILE_UNKNOWN || !codec || !codec->profiles)
        return nullptr;
    for (const MXCodecProfile *p = codec->profiles; p->profile != MX_PROFILE_UNKNOWN; p++)
        if (p->profile == profile)
            return p->name;
    return nullptr;
}

// Returns 0 for a codec without an exact constant sample size. audio_frame_duration relies on that
// to move on to its other rules, so a codec whose blocks carry headers must not be added here.
int mx_get_exact_bits_per_sample(enum MXCodecID id)
{
    switch (id) {
    case MX_CODEC_ID_ADPCM_CT:
    case MX_CODEC_ID_ADPCM_IMA_APC:
    case MX_CODEC_ID_ADPCM_IMA_EA_SEAD:
    case MX_CODEC_ID_ADPCM_IMA_OKI:
    case MX_CODEC_ID_ADPCM_IMA_WS:
    case MX_CODEC_ID_ADPCM_G722:
    case MX_CODEC_ID_ADPCM_YAMAHA:
    case MX_CODEC_ID_ADPCM_AICA:
        return 4;
    case MX_CODEC_ID_DSD_LSBF:
    case MX_CODEC_ID_DSD_MSBF:
    case MX_CODEC_ID_DSD_LSBF_PLANAR:
    case MX_CODEC_ID_DSD_MSBF_PLANAR:
    case MX_CODEC_ID_PCM_ALAW:
    case MX_CODEC_ID_PCM_MULAW:
    case MX_CODEC_ID_PCM_S8:
    case MX_CODEC_ID_PCM_S8_PLANAR:
    case MX_CODEC_ID_PCM_U8:
    case MX_CODEC_ID_PCM_ZORK:
        return 8;
    case MX_CODEC_ID_PCM_S16BE:
    case MX_CODEC_ID_PCM_S16BE_PLANAR:
    case MX_CODEC_ID_PCM_S16LE:
    case MX_CODEC_ID_PCM_S16LE_PLANAR:
    case MX_CODEC_ID_PCM_U16BE:
    case MX_CODEC_ID_PCM_U16LE:
        return 16;
    case MX_CODEC_ID_PCM_S24DAUD:
    case MX_CODEC_ID_PCM_S24BE:
    case MX_CODEC_ID_PCM_S24LE:
    case MX_CODEC_ID_PCM_S24LE_PLANAR:
    case MX_CODEC_ID_PCM_U24BE:
    case MX_CODEC_ID_PCM_U24LE:
        return 24;
    case MX_CODEC_ID_PCM_S32BE:
    case MX_CODEC_ID_PCM_S32LE:
    case MX_CODEC_ID_PCM_S32LE_PLANAR:
    case MX_CODEC_ID_PCM_U32BE:
    case MX_CODEC_ID_PCM_U32LE:
    case MX_CODEC_ID_PCM_F32BE:
    case MX_CODEC_ID_PCM_F32LE:
    // The 24-bit and 16-bit float ids are counted as 32 bits per sample, unlike what their names
    // suggest.
    case MX_CODEC_ID_PCM_F24LE:
    case MX_CODEC_ID_PCM_F16LE:
        return 32;
    case MX_CODEC_ID_PCM_F64BE:
    case MX_CODEC_ID_PCM_F64LE:
    case MX_CODEC_ID_PCM_S64BE:
    case MX_CODEC_ID_PCM_S64LE:
        return 64;
    default:
        return 0;
    }
}

// Adds nominal sizes for codecs that the exact table leaves out. They ignore block headers: for a
// 1024-byte stereo block of ADPCM_IMA_WAV, 4 bits suggest 1024 samples where the duration rule
// finds 1017.
int mx_get_bits_per_sample(enum MXCodecID id)
{
    switch (id) {
    case MX_CODEC_ID_ADPCM_SBPRO_2:
        return 2;
    case MX_CODEC_ID_ADPCM_SBPRO_3:
        return 3;
    case MX_CODEC_ID_ADPCM_SBPRO_4:
    case MX_CODEC_ID_ADPCM_IMA_WAV:
    case MX_CODEC_ID_ADPCM_IMA_QT:
    case MX_CODEC_ID_ADPCM_SWF:
    case MX_CODEC_ID_ADPCM_MS:
        return 4;
    default:
        return mx_get_exact_bits_per_sample(id);
    }
}

enum MXCodecID mx_get_pcm_codec(enum MXSampleFormat fmt, int be)
{
    // Indexed by the sample format value, so the rows must stay in enum order. The columns are
    // little and big endian. Planar formats map to the same ids as their packed counterparts, and
    // u8 has no byte order.
    static constexpr MXCodecID kMap[MX_SAMPLE_FMT_NB][2] = {
        {MX_CODEC_ID_PCM_U8, MX_CODEC_ID_PCM_U8},       // u8
        {MX_CODEC_ID_PCM_S16LE, MX_CODEC_ID_PCM_S16BE}, // s16
        {MX_CODEC_ID_PCM_S32LE, MX_CODEC_ID_PCM_S32BE}, // s32
        {MX_CODEC_ID_PCM_F32LE, MX_CODEC_ID_PCM_F32BE}, // flt
        {MX_CODEC_ID_PCM_F64LE, MX_CODEC_ID_PCM_F64BE}, // dbl
        {MX_CODEC_ID_PCM_U8, MX_CODEC_ID_PCM_U8},       // u8p
        {MX_CODEC_ID_PCM_S16LE, MX_CODEC_ID_PCM_S16BE}, // s16p
        {MX_CODEC_ID_PCM_S32LE, MX_CODEC_ID_PCM_S32BE}, // s32p
        {MX_CODEC_ID_PCM_F32LE, MX_CODEC_ID_PCM_F32BE}, // fltp
        {MX_CODEC_ID_PCM_F64LE, MX_CODEC_ID_PCM_F64BE}, // dblp
        {MX_CODEC_ID_PCM_S64LE, MX_CODEC_ID_PCM_S64BE}, // s64
        {MX_CODEC_ID_PCM_S64LE, MX_CODEC_ID_PCM_S64BE}, // s64p
    };
    if (fmt < 0 || fmt >= MX_SAMPLE_FMT_NB)
        return MX_CODEC_ID_NONE;
    // A value other than 0 or 1 selects the little-endian column.
    if (be < 0 || be > 1)
        be = 0;
    return kMap[fmt][be];
}

// Returns samples per channel, or 0 when no rule applies or the result does not fit a positive
// int. It differs from the variant below only in reading the fields from an open context.
int mx_get_audio_frame_duration(MXCodecContext *ctx, int frame_bytes)
{
    return clamp_duration(audio_frame_duration(ctx->codec_id, ctx->sample_rate, ctx->channels,
                                               ctx->block_align, ctx->codec_tag,
                                               ctx->bits_per_coded_sample, ctx->bit_rate,
                                               ctx->extradata, ctx->frame_size, frame_bytes));
}

int mx_get_audio_frame_duration2(MXCodecParameters *par, int frame_bytes)
{
    return clamp_duration(audio_frame_duration(par->codec_id, par->sample_rate, par->channels,
                                               par->block_align, par->codec_tag,
                                               par->bits_per_coded_sample, par->bit_rate,
                                               par->extradata, par->frame_size, frame_bytes));
}

unsigned mxcodec_version(void) { return MXCODEC_VERSION_INT; }
const char *mxcodec_configuration(void) { return MX_CONFIGURATION; }
const char *mxcodec_license(void) { return "Proprietary"; }

// ptr is the address of the caller's pointer and *size the capacity, padding included. Old
// contents are not preserved when the buffer grows. On failure the pointer becomes null and *size
// 0, so the pointer has to be checked after the call.
void mx_fast_padded_malloc(void *ptr, unsigned int *size, size_t min_size)
{
    auto **p = static_cast<uint8_t **>(ptr);
    // Stops sizes whose padded total would not fit the unsigned *size.
    if (min_size > UINT_MAX - MX_INPUT_BUFFER_PADDING_SIZE) {
        mx_freep(p);
        *size = 0;
        return;
    }
    const uint64_t need = (uint64_t)min_size + MX_INPUT_BUFFER_PADDING_SIZE;
    if (*p && *size >= need) {
        // A reused buffer may hold old data where the padding now begins, so it is cleared again.
        // The first min_size bytes are left as they are.
        memset(*p + min_size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
        return;
    }
    // Some spare room avoids a new allocation for each slightly larger request: need = 1600
    // allocates 1732 bytes. If the extra would exceed unsigned, the exact need is used.
    uint64_t grow = need + need / 16 + 32;
    if (grow > UINT_MAX)
        grow = need;
    mx_freep(p);
    *p = static_cast<uint8_t *>(mx_mallocz((size_t)grow));
    *size = *p ? (unsigned)grow : 0;
}

void mx_fast_padded_mallocz(void *ptr, unsigned int *size, size_t min_size)
{
    mx_fast_padded_malloc(ptr, size, min_size);
    auto **p = static_cast<uint8_t **>(ptr);
    // Needed even though new memory is zeroed, because the call above may have kept a used buffer.
    // Spare capacity beyond the padding is not cleared.
    if (*p)
        memset(*p, 0, min_size + MX_INPUT_BUFFER_PADDING_SIZE);
}

int mxcodec_enum_to_chroma_pos(int *xpos, int *ypos, enum MXChromaLocation pos)
{
    if (pos <= MXCHROMA_LOC_UNSPECIFIED || pos >= MXCHROMA_LOC_NB)
        return MXERROR(EINVAL);
    // Bit 0 of p selects the horizontal position and the rest the vertical one, with 256 as a full
    // step. pos 1 gives (0, 128), pos 3 gives (0, 0) and pos 5 gives (0, 256).
    const int p = pos - 1;
    *xpos = (p & 1) * 128;
    *ypos = ((p >> 1) ^ (p < 4)) * 128;
    return 0;
}

// Inverts mxcodec_enum_to_chroma_pos by trying each location, so the two cannot disagree.
// Positions must match exactly.
enum MXChromaLocation mxcodec_chroma_pos_to_enum(int xpos, int ypos)
{
    for (int pos = MXCHROMA_LOC_UNSPECIFIED + 1; pos < MXCHROMA_LOC_NB; pos++) {
        int x, y;
        if (!mxcodec_enum_to_chroma_pos(&x, &y, static_cast<MXChromaLocation>(pos)) && x == xpos &&
            y == ypos)
            return static_cast<MXChromaLocation>(pos);
    }
    return MXCHROMA_LOC_UNSPECIFIED;
}

// Points the frame at buf without copying the samples, so buf must outlive that use.
// frame->nb_samples must be set beforehand. Returns the size in bytes or a negative error.
int mxcodec_fill_audio_frame(MXFrame *frame, int nb_channels, enum MXSampleFormat sample_fmt,
                             const uint8_t *buf, int buf_size, int align)
{
    const int needed = mx_samples_get_buffer_size(nullptr, nb_channels, frame->nb_samples,
                                                  sample_fmt, align);
    if (needed < 0)
        return needed;
    if (buf_size < needed)
        return MXERROR(EINVAL);
    const bool planar = mx_sample_fmt_is_planar(sample_fmt);
    // Planar audio needs one pointer per channel, and data has only MX_NUM_DATA_POINTERS slots.
    // Beyond that a separate array is allocated; otherwise extended_data simply refers to data.
    if (planar && nb_channels > MX_NUM_DATA_POINTERS) {
        frame->extended_data = static_cast<uint8_t **>(
            mx_mallocz_array((size_t)nb_channels, sizeof(*frame->extended_data)));
        if (!frame->extended_data) {
            frame->extended_data = frame->data;
            return MXERROR(ENOMEM);
        }
    } else {
        frame->extended_data = frame->data;
    }
    const int ret = mx_samples_fill_arrays(frame->extended_data, &frame->linesize[0], buf,
                                           nb_channels, frame->nb_samples, sample_fmt, align);
    if (ret < 0) {
        if (frame->extended_data != frame->data)
            mx_freep(&frame->extended_data);
        frame->extended_data = frame->data;
        return ret;
    }
    // Mirrors the first channels into data, so code that reads only data still finds them.
    if (frame->extended_data != frame->data)
        for (int ch = 0; ch < MX_NUM_DATA_POINTERS; ch++)
            frame->data[ch] = frame->extended_data[ch];
    return ret;
}

const uint8_t *mxpriv_find_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state)
{
    mx_assert0(p <= end);
    if (p >= end)
        return end;
    // Handles a prefix split between calls using the bytes kept in state. tmp is 0x100 exactly
    // when the last three bytes were 00 00 01; the byte just read then completes the code.
    for (int i = 0; i < 3; i++) {
        const uint32_t tmp = *state << 8;
        *state = tmp + *p++;
        if (tmp == 0x100 || p == end)
            return p;
    }
    // p points 3 bytes into the data; index from there so nothing steps past end.
    const uint8_t *base = p - 3;
    const size_t len = (size_t)(end - base);
    size_t i = 3;
    while (i < len) {
        // Each test skips positions that cannot end a prefix. A byte above 1 belongs to none, so
        // the next candidate ends three bytes on; a nonzero middle byte rules out two positions.
        // The third test is zero only for 00 at i - 3 and 01 at i - 1.
        if (base[i - 1] > 1)
            i += 3;
        else if (base[i - 2])
            i += 2;
        else if (base[i - 3] | (base[i - 1] - 1))
            i++;
        else {
            // Steps over the byte after the prefix too: for 00 00 01 B3 the result points past B3
            // and state becomes 0x000001B3.
            i++;
            break;
        }
    }
    // The skips can overshoot len, so i is clamped before the last four bytes are stored. len is
    // at least 4 here, because the loop above returns when the data ends within three bytes.
    i = (i < len ? i : len) - 4;
    *state = (uint32_t)base[i] << 24 | (uint32_t)base[i + 1] << 16 | (uint32_t)base[i + 2] << 8 |
             base[i + 3];
    return base + i + 4;
}

void qx_align_dimensions2(MXCodecContext *ctx, int *width, int *height,
                          int linesize_align[MX_NUM_DATA_POINTERS])
{
    int w_align = 1, h_align = 1;
    const MXPixFmtDescriptor *desc = mx_pix_fmt_desc_get(ctx->pix_fmt);
    // Formats without a descriptor or with one of these flags keep an alignment of 1, which leaves
    // the size unchanged.
    if (desc && !(desc->flags & (MX_PIX_FMT_FLAG_HWACCEL | MX_PIX_FMT_FLAG_BITSTREAM |
                                 MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_BAYER))) {
        const bool rgb = desc->flags & MX_PIX_FMT_FLAG_RGB;
        const bool planar = desc->flags & MX_PIX_FMT_FLAG_PLANAR;
        const bool gray = !rgb && desc->nb_components <= 2;
        // Planar YUV, GBR and gray: whole macroblocks, and two of them in height for fields.
        if (planar || gray) {
            w_align = 16;
            h_align = 16 * 2;
            if (!rgb && desc->log2_chroma_w == 2 && desc->log2_chroma_h == 0)
                w_align = 32; // 4:1:1
        }
    }
    *width = (*width + w_align - 1) & ~(w_align - 1);
    *height = (*height + h_align - 1) & ~(h_align - 1);
    // Added after the rounding, so the height need not be a multiple of 32: 1920x1080 planar YUV
    // becomes 1920x1088, and 1920x1090 for H.264.
    if (ctx->codec_id == MX_CODEC_ID_H264 || ctx->lowres) {
        // Chroma motion compensation may read one row past the picture.
        *height += 2;
    }
    if (ctx->codec_id == MX_CODEC_ID_H264 && *width < 32)
        *width = 32; // room for the edge emulation of a 21x21 block
    for (int i = 0; i < 4; i++)
        linesize_align[i] = 16;
    for (int i = 4; i < MX_NUM_DATA_POINTERS; i++)
        linesize_align[i] = 1;
}

}  // extern "C"
