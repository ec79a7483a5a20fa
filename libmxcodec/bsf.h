/*
 * Bitstream filters: packet-to-packet transforms run before decoding. A
 * filter instance takes one packet at a time (send) and gives out the
 * filtered packets (receive); an empty packet marks the end of the stream.
 * This build has one filter, "null", which passes packets through by
 * reference. Lists of filters ("a,b=opt=1:opt2=x") behave as one filter.
 *
 *     MXBSFContext *bsf = NULL;
 *     if (mx_bsf_list_parse_str("null", &bsf) == 0 && mx_bsf_init(bsf) == 0) {
 *         mx_bsf_send_packet(bsf, pkt);                  // 0 or MXERROR(EAGAIN)
 *         while (mx_bsf_receive_packet(bsf, out) == 0)   // until MXERROR(EAGAIN)
 *             use(out);
 *     }
 *     mx_bsf_free(&bsf);
 *
 * Threading: one thread at a time per filter instance.
 */
#ifndef MXCODEC_BSF_H
#define MXCODEC_BSF_H

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_par.h"
#include "libmxcodec/packet.h"
#include "libmxutil/dict.h"
#include "libmxutil/export.h"
#include "libmxutil/log.h"
#include "libmxutil/rational.h"

MX_BEGIN_DECLS

typedef struct MXBSFInternal MXBSFInternal;
struct MXBSFContext;

/* One kind of filter (constant descriptor). */
typedef struct MXBitStreamFilter {
    const char *name;
    const enum MXCodecID *codec_ids; /* MX_CODEC_ID_NONE-terminated, or NULL for any */
    const MXClass *priv_class;
    /* Private to the library from here on. */
    int priv_data_size;
    int (*init)(struct MXBSFContext *ctx);
    /* Produces one output packet into pkt: 0, MXERROR(EAGAIN), MXERROR_EOF or an error. */
    int (*filter)(struct MXBSFContext *ctx, MXPacket *pkt);
    void (*close)(struct MXBSFContext *ctx);
} MXBitStreamFilter;

/* One filter instance. */
typedef struct MXBSFContext {
    const MXClass *mx_class; /* the "MXBSFContext" class */
    const MXBitStreamFilter *filter;
    MXBSFInternal *internal;
    void *priv_data;
    MXCodecParameters *par_in;  /* set by the caller before mx_bsf_init */
    MXCodecParameters *par_out; /* set by mx_bsf_init */
    MXRational time_base_in;
    MXRational time_base_out;
} MXBSFContext;

/* The filter of that name, or NULL. */
MX_API const MXBitStreamFilter *mx_bsf_get_by_name(const char *name);
/* The filter at the position in *opaque (start with NULL), advancing it; NULL at the end. */
MX_API const MXBitStreamFilter *mx_bsf_iterate(void **opaque);
/* Legacy iteration: the filter after *opaque's position. */
MX_API const MXBitStreamFilter *mx_bsf_next(void **opaque);

/*
 * A new instance of filter with its parameter sets and option defaults in
 * *ctx. 0 or MXERROR(ENOMEM) (*ctx NULL).
 */
MX_API int mx_bsf_alloc(const MXBitStreamFilter *filter, MXBSFContext **ctx);
/*
 * Checks par_in against the filter's codecs, derives par_out and
 * time_base_out, and runs the filter's set-up. 0, MXERROR(EINVAL) for an
 * unsupported codec, or the filter's error.
 */
MX_API int mx_bsf_init(MXBSFContext *ctx);
/*
 * Gives the filter one packet, taking its reference (pkt is left blank);
 * NULL or an empty packet ends the stream. 0; MXERROR(EAGAIN) when the
 * previous packet has not been received yet; MXERROR(EINVAL) after the end.
 */
MX_API int mx_bsf_send_packet(MXBSFContext *ctx, MXPacket *pkt);
/* The next filtered packet into the blank pkt: 0, MXERROR(EAGAIN), MXERROR_EOF or an error. */
MX_API int mx_bsf_receive_packet(MXBSFContext *ctx, MXPacket *pkt);
/* Frees *ctx and sets it to NULL; NULL-safe. */
MX_API void mx_bsf_free(MXBSFContext **ctx);
/* The "MXBSFContext" class. */
MX_API const MXClass *mx_bsf_get_class(void);

/* A list under construction. */
typedef struct MXBSFList MXBSFList;

/* An empty list, or NULL. */
MX_API MXBSFList *mx_bsf_list_alloc(void);
/* Frees the list and its filters; NULL-safe. */
MX_API void mx_bsf_list_free(MXBSFList **lst);
/* Appends an allocated filter, which the list then owns. 0 or MXERROR(ENOMEM). */
MX_API int mx_bsf_list_append(MXBSFList *lst, MXBSFContext *bsf);
/*
 * Appends a new instance of the filter named bsf_name with the options of
 * *options. 0, MXERROR_BSF_NOT_FOUND, or an option or memory error.
 */
MX_API int mx_bsf_list_append2(MXBSFList *lst, const char *bsf_name, MXDictionary **options);
/*
 * Turns the list into one filter (the single member itself, or a list
 * filter) in *bsf, freeing *lst. 0 or MXERROR(ENOMEM).
 */
MX_API int mx_bsf_list_finalize(MXBSFList **lst, MXBSFContext **bsf);
/*
 * Builds the filter described by str ("name[=k=v[:k=v...]][,name...]");
 * NULL or "" gives the null filter. 0, MXERROR_BSF_NOT_FOUND, MXERROR(EINVAL)
 * or MXERROR(ENOMEM).
 */
MX_API int mx_bsf_list_parse_str(const char *str, MXBSFContext **bsf);
/* A new instance of the null filter. 0 or MXERROR(ENOMEM). */
MX_API int mx_bsf_get_null_filter(MXBSFContext **bsf);

/* ---- Older one-call interface ------------------------------------------- */

typedef struct MXBitStreamFilterContext {
    void *priv_data; /* the wrapped MXBSFContext */
    const MXBitStreamFilter *filter;
    void *parser;
    struct MXBitStreamFilterContext *next;
    char *args; /* argument text; its first option is set from it */
} MXBitStreamFilterContext;

/* Does nothing. */
MX_API void mx_register_bitstream_filter(MXBitStreamFilter *bsf);
/* The filter after f (first for NULL), or NULL. */
MX_API const MXBitStreamFilter *mx_bitstream_filter_next(const MXBitStreamFilter *f);
/* A wrapper for the filter named name, or NULL. */
MX_API MXBitStreamFilterContext *mx_bitstream_filter_init(const char *name);
/*
 * Filters buf into *poutbuf (a new padded buffer from mx_malloc that the
 * caller frees) and returns 1, or a negative error. The first call sets the
 * filter up from ctx; output extradata is copied into ctx once unless args
 * contains "private_spspps_buf".
 */
MX_API int mx_bitstream_filter_filter(MXBitStreamFilterContext *bsfc, MXCodecContext *ctx,
                                      const char *args, uint8_t **poutbuf, int *poutbuf_size,
                                      const uint8_t *buf, int buf_size, int keyframe);
/* Frees the wrapper; NULL-safe. */
MX_API void mx_bitstream_filter_close(MXBitStreamFilterContext *bsfc);

MX_END_DECLS

#endif /* MXCODEC_BSF_H */
