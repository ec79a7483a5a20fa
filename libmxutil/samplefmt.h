/*
 * Audio sample formats and sample-buffer arithmetic. A packed (interleaved)
 * buffer is one plane holding channel 0, 1, ... of sample 0, then of sample
 * 1; a planar buffer holds one plane per channel. u8 samples are unsigned
 * with silence at 0x80; the others are signed integers or IEEE floats with
 * silence at zero. Reentrant.
 */
#ifndef MXUTIL_SAMPLEFMT_H
#define MXUTIL_SAMPLEFMT_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

enum MXSampleFormat {
    MX_SAMPLE_FMT_NONE = -1,
    MX_SAMPLE_FMT_U8 = 0,
    MX_SAMPLE_FMT_S16 = 1,
    MX_SAMPLE_FMT_S32 = 2,
    MX_SAMPLE_FMT_FLT = 3,
    MX_SAMPLE_FMT_DBL = 4,
    MX_SAMPLE_FMT_U8P = 5,
    MX_SAMPLE_FMT_S16P = 6,
    MX_SAMPLE_FMT_S32P = 7,
    MX_SAMPLE_FMT_FLTP = 8,
    MX_SAMPLE_FMT_DBLP = 9,
    MX_SAMPLE_FMT_S64 = 10,
    MX_SAMPLE_FMT_S64P = 11,
    MX_SAMPLE_FMT_NB = 12
};

/* "u8", "s16p", ...; NULL when unknown. */
MX_API const char *mx_get_sample_fmt_name(enum MXSampleFormat sample_fmt);
/* Exact name match, else MX_SAMPLE_FMT_NONE. */
MX_API enum MXSampleFormat mx_get_sample_fmt(const char *name);
/* sample_fmt itself when its arrangement already is planar (1) or packed (0), else its twin. */
MX_API enum MXSampleFormat mx_get_alt_sample_fmt(enum MXSampleFormat sample_fmt, int planar);
MX_API enum MXSampleFormat mx_get_packed_sample_fmt(enum MXSampleFormat sample_fmt);
MX_API enum MXSampleFormat mx_get_planar_sample_fmt(enum MXSampleFormat sample_fmt);

/*
 * A table line: the header "name   depth" for a negative sample_fmt, else
 * name and bits; buf is left untouched for other values. Returns buf.
 */
MX_API char *mx_get_sample_fmt_string(char *buf, int buf_size, enum MXSampleFormat sample_fmt);

/* 0 when unknown. */
MX_API int mx_get_bytes_per_sample(enum MXSampleFormat sample_fmt);
/* 1 for planar formats, 0 for packed or unknown ones. */
MX_API int mx_sample_fmt_is_planar(enum MXSampleFormat sample_fmt);

/*
 * Bytes of a buffer for nb_samples per channel, each plane's size rounded up
 * to align; align 0 rounds nb_samples up to a multiple of 32 instead.
 * *linesize (when not NULL) gets the plane size. MXERROR(EINVAL) on bad
 * arguments or overflow.
 */
MX_API int mx_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples,
                                      enum MXSampleFormat sample_fmt, int align);

/*
 * Points audio_data[] (nb_channels entries for planar formats, one for
 * packed) into buf; returns the buffer size or an error.
 */
MX_API int mx_samples_fill_arrays(uint8_t **audio_data, int *linesize, const uint8_t *buf,
                                  int nb_channels, int nb_samples,
                                  enum MXSampleFormat sample_fmt, int align);

/*
 * Allocates one silent buffer (mx_malloc) and fills audio_data[] and
 * *linesize; the caller frees audio_data[0]. Returns the size or an error
 * (nothing allocated then).
 */
MX_API int mx_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels,
                            int nb_samples, enum MXSampleFormat sample_fmt, int align);

/*
 * Also allocates the pointer array into *audio_data (freed and NULL on
 * failure); the caller frees (*audio_data)[0], then *audio_data.
 */
MX_API int mx_samples_alloc_array_and_samples(uint8_t ***audio_data, int *linesize,
                                              int nb_channels, int nb_samples,
                                              enum MXSampleFormat sample_fmt, int align);

/*
 * Copies nb_samples samples per channel; overlapping ranges are handled.
 * 0, or MXERROR(EINVAL) for an unknown format or negative counts.
 */
MX_API int mx_samples_copy(uint8_t *const *dst, uint8_t *const *src, int dst_offset,
                           int src_offset, int nb_samples, int nb_channels,
                           enum MXSampleFormat sample_fmt);

/* Writes silence into nb_samples samples per channel from offset on; 0 or MXERROR(EINVAL). */
MX_API int mx_samples_set_silence(uint8_t *const *audio_data, int offset, int nb_samples,
                                  int nb_channels, enum MXSampleFormat sample_fmt);

MX_END_DECLS

#endif /* MXUTIL_SAMPLEFMT_H */
