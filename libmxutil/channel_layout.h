/*
 * Channel layouts: 64-bit masks in which bit i stands for the speaker
 * position i. The channels of a layout are always ordered by ascending bit.
 * A layout of 0 means "unknown": only a channel count is known. Reentrant.
 */
#ifndef MXUTIL_CHANNEL_LAYOUT_H
#define MXUTIL_CHANNEL_LAYOUT_H

#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

struct MXBPrint;

/* Bits 18 to 28 and 36 to 63 have no name. */
#define MX_CH_FRONT_LEFT               0x0000000000000001ULL
#define MX_CH_FRONT_RIGHT              0x0000000000000002ULL
#define MX_CH_FRONT_CENTER             0x0000000000000004ULL
#define MX_CH_LOW_FREQUENCY            0x0000000000000008ULL
#define MX_CH_BACK_LEFT                0x0000000000000010ULL
#define MX_CH_BACK_RIGHT               0x0000000000000020ULL
#define MX_CH_FRONT_LEFT_OF_CENTER     0x0000000000000040ULL
#define MX_CH_FRONT_RIGHT_OF_CENTER    0x0000000000000080ULL
#define MX_CH_BACK_CENTER              0x0000000000000100ULL
#define MX_CH_SIDE_LEFT                0x0000000000000200ULL
#define MX_CH_SIDE_RIGHT               0x0000000000000400ULL
#define MX_CH_TOP_CENTER               0x0000000000000800ULL
#define MX_CH_TOP_FRONT_LEFT           0x0000000000001000ULL
#define MX_CH_TOP_FRONT_CENTER         0x0000000000002000ULL
#define MX_CH_TOP_FRONT_RIGHT          0x0000000000004000ULL
#define MX_CH_TOP_BACK_LEFT            0x0000000000008000ULL
#define MX_CH_TOP_BACK_CENTER          0x0000000000010000ULL
#define MX_CH_TOP_BACK_RIGHT           0x0000000000020000ULL
#define MX_CH_DOWNMIX_LEFT             0x0000000020000000ULL
#define MX_CH_DOWNMIX_RIGHT            0x0000000040000000ULL
#define MX_CH_WIDE_LEFT                0x0000000080000000ULL
#define MX_CH_WIDE_RIGHT               0x0000000100000000ULL
#define MX_CH_SURROUND_DIRECT_LEFT     0x0000000200000000ULL
#define MX_CH_SURROUND_DIRECT_RIGHT    0x0000000400000000ULL
#define MX_CH_LOW_FREQUENCY_2          0x0000000800000000ULL

/* The named layouts, in the order of mx_get_standard_channel_layout(). */
#define MX_CH_LAYOUT_MONO                0x4ULL
#define MX_CH_LAYOUT_STEREO              0x3ULL
#define MX_CH_LAYOUT_2POINT1             0xbULL
#define MX_CH_LAYOUT_3POINT0             0x7ULL
#define MX_CH_LAYOUT_3POINT0_BACK        0x103ULL
#define MX_CH_LAYOUT_4POINT0             0x107ULL
#define MX_CH_LAYOUT_QUAD                0x33ULL
#define MX_CH_LAYOUT_QUAD_SIDE           0x603ULL
#define MX_CH_LAYOUT_3POINT1             0xfULL
#define MX_CH_LAYOUT_5POINT0             0x37ULL
#define MX_CH_LAYOUT_5POINT0_SIDE        0x607ULL
#define MX_CH_LAYOUT_4POINT1             0x10fULL
#define MX_CH_LAYOUT_5POINT1             0x3fULL
#define MX_CH_LAYOUT_5POINT1_SIDE        0x60fULL
#define MX_CH_LAYOUT_6POINT0             0x707ULL
#define MX_CH_LAYOUT_6POINT0_FRONT       0x6c3ULL
#define MX_CH_LAYOUT_HEXAGONAL           0x137ULL
#define MX_CH_LAYOUT_6POINT1             0x70fULL
#define MX_CH_LAYOUT_6POINT1_BACK        0x13fULL
#define MX_CH_LAYOUT_6POINT1_FRONT       0x6cbULL
#define MX_CH_LAYOUT_7POINT0             0x637ULL
#define MX_CH_LAYOUT_7POINT0_FRONT       0x6c7ULL
#define MX_CH_LAYOUT_7POINT1             0x63fULL
#define MX_CH_LAYOUT_7POINT1_WIDE        0xffULL
#define MX_CH_LAYOUT_7POINT1_WIDE_SIDE   0x6cfULL
#define MX_CH_LAYOUT_OCTAGONAL           0x737ULL
#define MX_CH_LAYOUT_HEXADECAGONAL       0x18003f737ULL
#define MX_CH_LAYOUT_DOWNMIX             0x60000000ULL

/*
 * Parses a layout: tokens separated by "+" or "|" are ORed; a token is a
 * layout name ("5.1"), a channel short name ("FL"), a channel count followed
 * by "c" ("6c", the default layout of that count) or an integer mask
 * (decimal, 0x hexadecimal or 0 octal). Returns 0 when any token fails.
 */
MX_API uint64_t mx_get_channel_layout(const char *name);

/*
 * Like mx_get_channel_layout, storing the layout and its channel count;
 * additionally accepts "<n>C" (1 to 63) for n channels of unknown layout
 * (layout 0). 0 or MXERROR(EINVAL).
 */
MX_API int mx_get_extended_channel_layout(const char *name, uint64_t *channel_layout,
                                          int *nb_channels);

/*
 * Describes a layout: its name when a named layout has exactly this mask
 * and count, else "<n> channels (FL+FR+...)" (without the parenthesis for
 * mask 0). nb_channels <= 0 means the number of set bits.
 */
MX_API void mx_get_channel_layout_string(char *buf, int buf_size, int nb_channels,
                                         uint64_t channel_layout);
MX_API void mx_bprint_channel_layout(struct MXBPrint *bp, int nb_channels,
                                     uint64_t channel_layout);

/* Number of set bits. */
MX_API int mx_get_channel_layout_nb_channels(uint64_t channel_layout);

/* The usual layout of nb_channels channels, or 0 when there is none. */
MX_API int64_t mx_get_default_channel_layout(int nb_channels);

/*
 * Position of channel (one bit) within channel_layout; MXERROR(EINVAL) when
 * channel is not a single bit present in the layout.
 */
MX_API int mx_get_channel_layout_channel_index(uint64_t channel_layout, uint64_t channel);

/* The index-th channel (a single bit) of the layout, or 0. */
MX_API uint64_t mx_channel_layout_extract_channel(uint64_t channel_layout, int index);

/* Short name ("FL") and description ("front left") of a single named channel, else NULL. */
MX_API const char *mx_get_channel_name(uint64_t channel);
MX_API const char *mx_get_channel_description(uint64_t channel);

/*
 * The index-th named layout (either output pointer may be NULL); 0, or
 * MXERROR_EOF past the last one.
 */
MX_API int mx_get_standard_channel_layout(unsigned index, uint64_t *layout, const char **name);

MX_END_DECLS

#endif /* MXUTIL_CHANNEL_LAYOUT_H */
