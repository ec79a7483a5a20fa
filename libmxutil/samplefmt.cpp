/*
 * Answers questions about audio sample formats from one constant table, and sizes, allocates,
 * copies and silences sample buffers. Functions that take a format look it up through info_of,
 * which returns null for an out-of-range value. mx_samples_get_buffer_size holds the argument and
 * overflow checks, and the fill and allocation functions build on it in layers. Copying and
 * silencing use plane_span instead and never learn the buffer's size, so the caller must keep
 * offset plus nb_samples within each plane.
 */
#include "libmxutil/samplefmt.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

struct SampleFmtInfo {
    char name[8];
    int bits;
    int planar;
    // Same width in the other layout; following altform twice leads back to the starting format.
    MXSampleFormat altform;
};

// Indexed by enum value, so the rows must stay in MXSampleFormat order. The s64 pair comes after
// the planar block, so planarity has to be read from the row, not inferred from its position.
constexpr SampleFmtInfo kInfo[MX_SAMPLE_FMT_NB] = {
    {"u8", 8, 0, MX_SAMPLE_FMT_U8P},     {"s16", 16, 0, MX_SAMPLE_FMT_S16P},
    {"s32", 32, 0, MX_SAMPLE_FMT_S32P},  {"flt", 32, 0, MX_SAMPLE_FMT_FLTP},
    {"dbl", 64, 0, MX_SAMPLE_FMT_DBLP},  {"u8p", 8, 1, MX_SAMPLE_FMT_U8},
    {"s16p", 16, 1, MX_SAMPLE_FMT_S16},  {"s32p", 32, 1, MX_SAMPLE_FMT_S32},
    {"fltp", 32, 1, MX_SAMPLE_FMT_FLT},  {"dblp", 64, 1, MX_SAMPLE_FMT_DBL},
    {"s64", 64, 0, MX_SAMPLE_FMT_S64P},  {"s64p", 64, 1, MX_SAMPLE_FMT_S64},
};

// The lower bound catches MX_SAMPLE_FMT_NONE, which is -1, and the upper one MX_SAMPLE_FMT_NB, so
// neither indexes outside kInfo.
const SampleFmtInfo *info_of(int fmt)
{
    return fmt >= 0 && fmt < MX_SAMPLE_FMT_NB ? &kInfo[fmt] : nullptr;
}

// Where and how much to touch in each plane; false for unusable arguments.
struct PlaneSpan {
    int planes;
    size_t block_align;
    size_t size;
};

// Zero nb_samples is accepted and gives size 0, which makes the callers' loops skip every plane
// without touching a pointer.
bool plane_span(MXSampleFormat fmt, int nb_samples, int nb_channels, PlaneSpan *span)
{
    const SampleFmtInfo *info = info_of(fmt);
    if (!info || nb_samples < 0 || nb_channels <= 0)
        return false;
    const size_t bytes = (size_t)info->bits / 8;
    span->planes = info->planar ? nb_channels : 1;
    // Bytes from one sample to the next within a plane: stereo s16 steps 4 bytes in its single
    // plane, s16p steps 2 in each of two.
    span->block_align = info->planar ? bytes : bytes * (size_t)nb_channels;
    span->size = span->block_align * (size_t)nb_samples;
    return true;
}

}  // namespace

extern "C" {

const char *mx_get_sample_fmt_name(enum MXSampleFormat sample_fmt)
{
    const SampleFmtInfo *info = info_of(sample_fmt);
    return info ? info->name : nullptr;
}

enum MXSampleFormat mx_get_sample_fmt(const char *name)
{
    if (!name)
        return MX_SAMPLE_FMT_NONE;
    for (int i = 0; i < MX_SAMPLE_FMT_NB; i++)
        if (!strcmp(kInfo[i].name, name))
            return static_cast<MXSampleFormat>(i);
    return MX_SAMPLE_FMT_NONE;
}

enum MXSampleFormat mx_get_alt_sample_fmt(enum MXSampleFormat sample_fmt, int planar)
{
    const SampleFmtInfo *info = info_of(sample_fmt);
    if (!info)
        return MX_SAMPLE_FMT_NONE;
    return info->planar == (planar != 0) ? sample_fmt : info->altform;
}

enum MXSampleFormat mx_get_packed_sample_fmt(enum MXSampleFormat sample_fmt)
{
    return mx_get_alt_sample_fmt(sample_fmt, 0);
}

enum MXSampleFormat mx_get_planar_sample_fmt(enum MXSampleFormat sample_fmt)
{
    return mx_get_alt_sample_fmt(sample_fmt, 1);
}

char *mx_get_sample_fmt_string(char *buf, int buf_size, enum MXSampleFormat sample_fmt)
{
    if (!buf || buf_size <= 0)
        return buf;
    // Negative values must be caught before info_of, which returns null for them and would leave
    // buf without the header.
    if (sample_fmt < 0) {
        snprintf(buf, (size_t)buf_size, "name   depth");
    } else if (const SampleFmtInfo *info = info_of(sample_fmt)) {
        snprintf(buf, (size_t)buf_size, "%-6s   %2d ", info->name, info->bits);
    }
    return buf;
}

int mx_get_bytes_per_sample(enum MXSampleFormat sample_fmt)
{
    const SampleFmtInfo *info = info_of(sample_fmt);
    return info ? info->bits >> 3 : 0;
}

int mx_sample_fmt_is_planar(enum MXSampleFormat sample_fmt)
{
    const SampleFmtInfo *info = info_of(sample_fmt);
    return info ? info->planar : 0;
}

int mx_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples,
                               enum MXSampleFormat sample_fmt, int align)
{
    const int sample_size = mx_get_bytes_per_sample(sample_fmt);
    const int planar = mx_sample_fmt_is_planar(sample_fmt);
    if (!sample_size || nb_samples <= 0 || nb_channels <= 0 || align < 0)
        return MXERROR(EINVAL);

    // Here the sample count is rounded instead of the bytes: 1000 becomes 1024. The INT_MAX - 31
    // test comes first because adding 31 could overflow int. Setting align to 1 turns the byte
    // rounding below into a no-op.
    if (!align) {
        if (nb_samples > INT_MAX - 31)
            return MXERROR(EINVAL);
        align = 1;
        nb_samples = (nb_samples + 31) & ~31;
    }
    // The first test bounds align * nb_channels, so the subtraction in the second cannot go
    // negative. That product is held back as room for padding, since each plane may grow by up to
    // align - 1 bytes.
    if (nb_channels > INT_MAX / align ||
        (int64_t)nb_channels * nb_samples > (INT_MAX - (int64_t)align * nb_channels) / sample_size)
        return MXERROR(EINVAL);

    // The checks above keep every product and the rounding below INT_MAX.
    const int64_t raw = (int64_t)nb_samples * sample_size * (planar ? 1 : nb_channels);
    // Two channels of 1000 s16p samples with align 64 take 2000 bytes per plane, rounded up to
    // 2048, and 4096 in total.
    const int line_size = (int)((raw + align - 1) / align * align);
    if (linesize)
        *linesize = line_size;
    return planar ? line_size * nb_channels : line_size;
}

int mx_samples_fill_arrays(uint8_t **audio_data, int *linesize, const uint8_t *buf,
                           int nb_channels, int nb_samples, enum MXSampleFormat sample_fmt,
                           int align)
{
    int line_size;
    const int buf_size =
        mx_samples_get_buffer_size(&line_size, nb_channels, nb_samples, sample_fmt, align);
    if (buf_size < 0)
        return buf_size;

    const int planes = mx_sample_fmt_is_planar(sample_fmt) ? nb_channels : 1;
    // Planes lie line_size apart, so audio_data[0] is buf itself. A null buf sets the entries to
    // null and still reports the size.
    for (int ch = 0; ch < planes; ch++)
        audio_data[ch] = buf ? const_cast<uint8_t *>(buf) + (ptrdiff_t)ch * line_size : nullptr;
    if (linesize)
        *linesize = line_size;
    return buf_size;
}

int mx_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels, int nb_samples,
                     enum MXSampleFormat sample_fmt, int align)
{
    // linesize is not passed here, so it stays untouched if the allocation fails.
    const int size =
        mx_samples_get_buffer_size(nullptr, nb_channels, nb_samples, sample_fmt, align);
    if (size < 0)
        return size;
    uint8_t *buf = static_cast<uint8_t *>(mx_malloc((size_t)size));
    if (!buf)
        return MXERROR(ENOMEM);
    const int ret =
        mx_samples_fill_arrays(audio_data, linesize, buf, nb_channels, nb_samples, sample_fmt,
                               align);
    if (ret < 0) {
        mx_free(buf);
        return ret;
    }
    // The whole buffer, alignment padding included, so nothing is left undefined.
    const bool unsigned8 = sample_fmt == MX_SAMPLE_FMT_U8 || sample_fmt == MX_SAMPLE_FMT_U8P;
    memset(buf, unsigned8 ? 0x80 : 0, (size_t)size);
    return ret;
}

int mx_samples_alloc_array_and_samples(uint8_t ***audio_data, int *linesize, int nb_channels,
                                       int nb_samples, enum MXSampleFormat sample_fmt, int align)
{
    *audio_data = nullptr;
    // Checked before anything is allocated, which also guarantees that planes is positive.
    const int check =
        mx_samples_get_buffer_size(nullptr, nb_channels, nb_samples, sample_fmt, align);
    if (check < 0)
        return check;
    const int planes = mx_sample_fmt_is_planar(sample_fmt) ? nb_channels : 1;
    *audio_data = static_cast<uint8_t **>(mx_mallocz_array((size_t)planes, sizeof(uint8_t *)));
    if (!*audio_data)
        return MXERROR(ENOMEM);
    const int ret =
        mx_samples_alloc(*audio_data, linesize, nb_channels, nb_samples, sample_fmt, align);
    // No sample buffer exists after a failure, so only the pointer array is left to release.
    if (ret < 0)
        mx_freep(audio_data);
    return ret;
}

int mx_samples_copy(uint8_t *const *dst, uint8_t *const *src, int dst_offset, int src_offset,
                    int nb_samples, int nb_channels, enum MXSampleFormat sample_fmt)
{
    PlaneSpan span;
    if (!plane_span(sample_fmt, nb_samples, nb_channels, &span) || dst_offset < 0 ||
        src_offset < 0)
        return MXERROR(EINVAL);
    // Offsets count samples per channel, not bytes: offset 10 is byte 40 in packed stereo s16 and
    // byte 20 in each s16p plane.
    const size_t dst_pos = (size_t)dst_offset * span.block_align;
    const size_t src_pos = (size_t)src_offset * span.block_align;
    // memmove throughout: planes of one buffer may overlap whatever the
    // distance between their first planes.
    for (int i = 0; i < span.planes && span.size; i++)
        memmove(dst[i] + dst_pos, src[i] + src_pos, span.size);
    return 0;
}

int mx_samples_set_silence(uint8_t *const *audio_data, int offset, int nb_samples,
                           int nb_channels, enum MXSampleFormat sample_fmt)
{
    PlaneSpan span;
    if (!plane_span(sample_fmt, nb_samples, nb_channels, &span) || offset < 0)
        return MXERROR(EINVAL);
    const bool unsigned8 = sample_fmt == MX_SAMPLE_FMT_U8 || sample_fmt == MX_SAMPLE_FMT_U8P;
    const size_t pos = (size_t)offset * span.block_align;
    // A byte fill is enough because the only nonzero silence value belongs to one-byte samples.
    for (int i = 0; i < span.planes && span.size; i++)
        memset(audio_data[i] + pos, unsigned8 ? 0x80 : 0, span.size);
    return 0;
}

}  // extern "C"
