/*
 * Library identity: version numbers, the build's version text and
 * configuration, and small naming helpers.
 */
#ifndef MXUTIL_IDENTITY_H
#define MXUTIL_IDENTITY_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

#define MX_VERSION_INT(a, b, c) ((a) << 16 | (b) << 8 | (c))

#define MXUTIL_VERSION_MAJOR 56
#define MXUTIL_VERSION_MINOR 14
#define MXUTIL_VERSION_MICRO 100
#define MXUTIL_VERSION_INT \
    MX_VERSION_INT(MXUTIL_VERSION_MAJOR, MXUTIL_VERSION_MINOR, MXUTIL_VERSION_MICRO)

/* 3673700 (56.14.100). */
MX_API unsigned mxutil_version(void);
/* "qx4.0--zel0.8.8--20240105--001". */
MX_API const char *mx_version_info(void);
/* The build's configuration as one text. */
MX_API const char *mxutil_configuration(void);
MX_API const char *mxutil_license(void);

enum MXMediaType {
    MXMEDIA_TYPE_UNKNOWN = -1,
    MXMEDIA_TYPE_VIDEO,
    MXMEDIA_TYPE_AUDIO,
    MXMEDIA_TYPE_DATA,
    MXMEDIA_TYPE_SUBTITLE,
    MXMEDIA_TYPE_ATTACHMENT,
    MXMEDIA_TYPE_NB
};

enum MXPictureType {
    MX_PICTURE_TYPE_NONE = 0,
    MX_PICTURE_TYPE_I,
    MX_PICTURE_TYPE_P,
    MX_PICTURE_TYPE_B,
    MX_PICTURE_TYPE_S,
    MX_PICTURE_TYPE_SI,
    MX_PICTURE_TYPE_SP,
    MX_PICTURE_TYPE_BI
};

/* "video", "audio", "data", "subtitle", "attachment"; NULL otherwise. */
MX_API const char *mx_get_media_type_string(enum MXMediaType type);
/* 'I', 'P', 'B', 'S', 'i', 'p', 'b'; '?' otherwise. */
MX_API char mx_get_picture_type_char(enum MXPictureType type);
/* Counts elements of width elsize (1, 2, 4, 8) before the terminator. */
MX_API unsigned mx_int_list_length_for_size(unsigned elsize, const void *list, uint64_t term);

#define MX_FOURCC_MAX_STRING_SIZE 32
/* Writes fourcc as text into a 32-byte buffer; returns buf. */
MX_API char *mx_fourcc_make_string(char *buf, uint32_t fourcc);

MX_END_DECLS

#endif /* MXUTIL_IDENTITY_H */
