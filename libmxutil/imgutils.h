/*
 * Image buffer arithmetic over the pixel format descriptors: line sizes,
 * plane pointers into one buffer, buffer sizes, allocation, copies and black
 * fills. An image is described by four plane pointers and four signed byte
 * strides. Every size computation is checked for 32-bit overflow and
 * reported as MXERROR(EINVAL) before memory is touched. Reentrant.
 */
#ifndef MXUTIL_IMGUTILS_H
#define MXUTIL_IMGUTILS_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

/*
 * For each plane, the largest component step in it and (when
 * max_pixstep_comps is not NULL) the first component with that step.
 */
MX_API void mx_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4],
                                       const MXPixFmtDescriptor *pixdesc);

/* Bytes of one row of the plane at this width, or MXERROR(EINVAL). */
MX_API int mx_image_get_linesize(enum MXPixelFormat pix_fmt, int width, int plane);

/* Unpadded line sizes of all planes (0 for unused ones); 0 or MXERROR(EINVAL). */
MX_API int mx_image_fill_linesizes(int linesizes[4], enum MXPixelFormat pix_fmt, int width);

/*
 * Points data[] at consecutive planes of one buffer starting at ptr (ptr may
 * be NULL to compute only) and returns the buffer's total size, including
 * the 1024-byte palette of palette formats; MXERROR(EINVAL) on overflow or
 * an unknown format.
 */
MX_API int mx_image_fill_pointers(uint8_t *data[4], enum MXPixelFormat pix_fmt, int height,
                                  uint8_t *ptr, const int linesizes[4]);

/*
 * Allocates (mx_malloc) one buffer for a w x h image with line sizes that
 * are multiples of align, fills pointers and linesizes and returns the size.
 * Palette formats get their systematic palette and need align >= 4. The
 * caller frees pointers[0] with mx_freep(). Errors: MXERROR(EINVAL),
 * MXERROR(ENOMEM); nothing is allocated then.
 */
MX_API int mx_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h,
                          enum MXPixelFormat pix_fmt, int align);

/*
 * Copies height rows of bytewidth bytes; each side steps by its own
 * (possibly negative) linesize, which must be at least bytewidth in
 * magnitude. Does nothing when either pointer is NULL.
 */
MX_API void mx_image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src,
                                int src_linesize, int bytewidth, int height);

/* Copies a width x height image; unknown and hardware formats are ignored. */
MX_API void mx_image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4],
                          const uint8_t *const src_data[4], const int src_linesizes[4],
                          enum MXPixelFormat pix_fmt, int width, int height);

/* The same copy with pointer-sized strides, for sources in uncached memory. */
MX_API void mx_image_copy_uc_from(uint8_t *const dst_data[4], const ptrdiff_t dst_linesizes[4],
                                  const uint8_t *const src_data[4],
                                  const ptrdiff_t src_linesizes[4], enum MXPixelFormat pix_fmt,
                                  int width, int height);

/*
 * Describes an existing buffer src holding the image with line sizes
 * aligned to align; returns its size (mx_image_get_buffer_size) or an error.
 */
MX_API int mx_image_fill_arrays(uint8_t *dst_data[4], int dst_linesize[4], const uint8_t *src,
                                enum MXPixelFormat pix_fmt, int width, int height, int align);

/* Bytes needed to hold the image with line sizes aligned to align, or an error. */
MX_API int mx_image_get_buffer_size(enum MXPixelFormat pix_fmt, int width, int height, int align);

/*
 * Packs the image into dst (rows aligned to align, palette last as
 * little-endian words); returns the bytes written, or MXERROR(EINVAL) when
 * dst_size is below mx_image_get_buffer_size().
 */
MX_API int mx_image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                                   const int src_linesize[4], enum MXPixelFormat pix_fmt,
                                   int width, int height, int align);

/*
 * 0 when a w x h image is safe to allocate, else MXERROR(EINVAL) with an
 * error-level message on log_ctx (level offset log_offset). The "2" variant
 * also refuses more than max_pixels pixels (INT64_MAX: no limit) and uses
 * the line size of pix_fmt (MX_PIX_FMT_NONE: 8 bytes per pixel).
 */
MX_API int mx_image_check_size(unsigned int w, unsigned int h, int log_offset, void *log_ctx);
MX_API int mx_image_check_size2(unsigned int w, unsigned int h, int64_t max_pixels,
                                enum MXPixelFormat pix_fmt, int log_offset, void *log_ctx);

/* 0 when sample aspect ratio sar is usable for a w x h image, else MXERROR(EINVAL). */
MX_API int mx_image_check_sar(unsigned int w, unsigned int h, MXRational sar);

/*
 * Fills a width x height image with black: limited range unless range is
 * MXCOL_RANGE_JPEG (RGB and XYZ formats: all zero), chroma centred, alpha
 * opaque. With dst_data NULL only reports whether the format can be filled
 * (not: hardware surfaces, float formats). 0 or MXERROR(EINVAL).
 */
MX_API int mx_image_fill_black(uint8_t *const dst_data[4], const ptrdiff_t dst_linesize[4],
                               enum MXPixelFormat pix_fmt, enum MXColorRange range, int width,
                               int height);

MX_END_DECLS

#endif /* MXUTIL_IMGUTILS_H */
