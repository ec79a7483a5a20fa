// The demuxer descriptors of the registry. Each demuxer's issue adds its
// descriptor here and to the table in allformats.cpp, in registry order.
#ifndef MXFORMAT_DEMUXERS_INTERNAL_H
#define MXFORMAT_DEMUXERS_INTERNAL_H

#include "libmxformat/format.h"

extern MXInputFormat qx_mpegts_demuxer;

// Placeholder slots filled by zelav_register_*_demuxer (zelutils/demuxer_slots.cpp).
extern MXInputFormat qx_zellivehook_demuxer;
extern MXInputFormat qx_zellas_demuxer;

#endif  // MXFORMAT_DEMUXERS_INTERNAL_H
