/*
 * Pixel format descriptors: one constant record per MXPixelFormat value
 * telling where each component lives, plus name lookups, conversion-loss
 * scoring and a generic per-component line reader and writer. Everything is
 * constant data and reentrant functions, callable from any thread.
 */
#ifndef MXUTIL_PIXDESC_H
#define MXUTIL_PIXDESC_H

#include <stdint.h>

#include "libmxutil/export.h"
#include "libmxutil/pixfmt.h"

MX_BEGIN_DECLS

typedef struct MXComponentDescriptor {
    int plane;  /* data plane that holds the component */
    int step;   /* bytes (bits for bitstream formats) between adjacent pixels */
    int offset; /* bytes (bits for bitstream formats) before the first value */
    int shift;  /* right shift bringing the value to the low bits of its word */
    int depth;  /* significant bits */
    /* Legacy mirrors: always step - 1, depth - 1 and offset + 1. */
    int step_minus1;
    int depth_minus1;
    int offset_plus1;
} MXComponentDescriptor;

typedef struct MXPixFmtDescriptor {
    const char *name;
    uint8_t nb_components; /* 0 for hardware surfaces, else 1 to 4 */
    /* Times the chroma planes (components 1 and 2) are halved horizontally / vertically. */
    uint8_t log2_chroma_w;
    uint8_t log2_chroma_h;
    uint64_t flags; /* MX_PIX_FMT_FLAG_* */
    /*
     * In component order: R, G, B, A for RGB formats; Y, U, V, A for YUV;
     * Y, A for gray; X, Y, Z for XYZ. Unused entries are all zero.
     */
    MXComponentDescriptor comp[4];
    const char *alias; /* comma-separated alternative names, or NULL */
} MXPixFmtDescriptor;

#define MX_PIX_FMT_FLAG_BE        (1 << 0) /* multi-byte values are big-endian */
#define MX_PIX_FMT_FLAG_PAL       (1 << 1) /* plane 1: 256 native 32-bit colours */
#define MX_PIX_FMT_FLAG_BITSTREAM (1 << 2) /* step and offset count bits */
#define MX_PIX_FMT_FLAG_HWACCEL   (1 << 3) /* opaque surface, no pixel access */
#define MX_PIX_FMT_FLAG_PLANAR    (1 << 4) /* some component has its own plane */
#define MX_PIX_FMT_FLAG_RGB       (1 << 5)
#define MX_PIX_FMT_FLAG_PSEUDOPAL (1 << 6) /* gets a fixed palette in plane 1 on allocation */
#define MX_PIX_FMT_FLAG_ALPHA     (1 << 7)
#define MX_PIX_FMT_FLAG_BAYER     (1 << 8)
#define MX_PIX_FMT_FLAG_FLOAT     (1 << 9) /* IEEE single-precision values */

/* Loss kinds of mx_get_pix_fmt_loss() and mx_find_best_pix_fmt_of_2(). */
#define MX_LOSS_RESOLUTION 0x0001 /* coarser chroma subsampling */
#define MX_LOSS_DEPTH      0x0002 /* fewer bits per component */
#define MX_LOSS_COLORSPACE 0x0004 /* other colour model */
#define MX_LOSS_ALPHA      0x0008
#define MX_LOSS_COLORQUANT 0x0010 /* quantised to a palette */
#define MX_LOSS_CHROMA     0x0020 /* colour dropped (to gray) */

/* The descriptor of pix_fmt, or NULL when it is outside 0 .. MX_PIX_FMT_NB - 1. */
MX_API const MXPixFmtDescriptor *mx_pix_fmt_desc_get(enum MXPixelFormat pix_fmt);

/* NULL gives the first descriptor; then each next one; NULL after the last. */
MX_API const MXPixFmtDescriptor *mx_pix_fmt_desc_next(const MXPixFmtDescriptor *prev);

/* The value a descriptor describes; MX_PIX_FMT_NONE for a pointer not into the table. */
MX_API enum MXPixelFormat mx_pix_fmt_desc_get_id(const MXPixFmtDescriptor *desc);

/* The format's name, or NULL for an unknown value. */
MX_API const char *mx_get_pix_fmt_name(enum MXPixelFormat pix_fmt);

/*
 * The format called name (or one of its aliases). "rgb32" and "bgr32" name
 * the native 32-bit words with alpha on top; a name without byte-order
 * suffix finds the native-endian ("le") format; "vaapi" is vaapi_vld.
 * MX_PIX_FMT_NONE when nothing matches.
 */
MX_API enum MXPixelFormat mx_get_pix_fmt(const char *name);

/*
 * Writes a table line for pix_fmt into buf: the header
 * "name nb_components nb_bits" for a negative value, else name, component
 * count and bits per pixel. pix_fmt must be negative or valid. Returns buf.
 */
MX_API char *mx_get_pix_fmt_string(char *buf, int buf_size, enum MXPixelFormat pix_fmt);

/* Average significant bits per pixel (yuv420p: 12). */
MX_API int mx_get_bits_per_pixel(const MXPixFmtDescriptor *pixdesc);
/* Average bits per pixel including padding (rgb0: 32). */
MX_API int mx_get_padded_bits_per_pixel(const MXPixFmtDescriptor *pixdesc);

/* Stores log2_chroma_w and log2_chroma_h; MXERROR(ENOSYS) for an unknown value. */
MX_API int mx_pix_fmt_get_chroma_sub_sample(enum MXPixelFormat pix_fmt, int *h_shift,
                                            int *v_shift);

/* Number of distinct data planes (0 for hardware surfaces); MXERROR(EINVAL) if unknown. */
MX_API int mx_pix_fmt_count_planes(enum MXPixelFormat pix_fmt);

/* The same layout in the other byte order, or MX_PIX_FMT_NONE. */
MX_API enum MXPixelFormat mx_pix_fmt_swap_endianness(enum MXPixelFormat pix_fmt);

/*
 * MX_LOSS_* mask of converting src to dst (alpha ignored when has_alpha is
 * 0); negative when either format is unknown (-4), a hardware surface (-1
 * for equal formats, else -2) or has no components (-3).
 */
MX_API int mx_get_pix_fmt_loss(enum MXPixelFormat dst_pix_fmt, enum MXPixelFormat src_pix_fmt,
                               int has_alpha);

/*
 * The better of dst_pix_fmt1 and dst_pix_fmt2 as target for src_pix_fmt.
 * loss_ptr may be NULL; otherwise on entry it holds MX_LOSS_* kinds to
 * ignore and on return the loss of the chosen format.
 */
MX_API enum MXPixelFormat mx_find_best_pix_fmt_of_2(enum MXPixelFormat dst_pix_fmt1,
                                                    enum MXPixelFormat dst_pix_fmt2,
                                                    enum MXPixelFormat src_pix_fmt,
                                                    int has_alpha, int *loss_ptr);

/*
 * Reads w values of component c of row y from column x into dst. With
 * read_pal_component set, each value is replaced by byte c of its palette
 * entry (data[1]). Values of at most 16 bits; not for float formats.
 */
MX_API void mx_read_image_line(uint16_t *dst, const uint8_t *const data[4],
                               const int linesize[4], const MXPixFmtDescriptor *desc, int x,
                               int y, int c, int w, int read_pal_component);

/* The inverse: ORs w values into component c; the target bits must be clear. */
MX_API void mx_write_image_line(const uint16_t *src, uint8_t *const data[4],
                                const int linesize[4], const MXPixFmtDescriptor *desc, int x,
                                int y, int c, int w);

/* Names of colour properties: NULL for values beyond the table or unnamed slots. */
MX_API const char *mx_color_range_name(enum MXColorRange range);
MX_API const char *mx_color_primaries_name(enum MXColorPrimaries primaries);
MX_API const char *mx_color_transfer_name(enum MXColorTransferCharacteristic transfer);
MX_API const char *mx_color_space_name(enum MXColorSpace space);
MX_API const char *mx_chroma_location_name(enum MXChromaLocation location);

/*
 * The first value (ascending) whose name the text begins with, so
 * "bt709xyz" gives bt709; MXERROR(EINVAL) when none does.
 */
MX_API int mx_color_range_from_name(const char *name);
MX_API int mx_color_primaries_from_name(const char *name);
MX_API int mx_color_transfer_from_name(const char *name);
MX_API int mx_color_space_from_name(const char *name);
MX_API int mx_chroma_location_from_name(const char *name);

MX_END_DECLS

#endif /* MXUTIL_PIXDESC_H */
