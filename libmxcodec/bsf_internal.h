// Bitstream-filter internals shared by the files of libmxcodec; not installed.
#ifndef MXCODEC_BSF_INTERNAL_H
#define MXCODEC_BSF_INTERNAL_H

#include "libmxcodec/bsf.h"

extern "C" {

struct MXBSFInternal {
    MXPacket *buffer_pkt; // the one pending input packet
    int eof;
};

// For filter functions: hand over the pending input packet object itself
// (*pkt, freed by the caller) and install a fresh one. 0, MXERROR(EAGAIN)
// when none is pending, MXERROR_EOF after the end of the stream.
int qx_bsf_get_packet(MXBSFContext *ctx, MXPacket **pkt);
// Moves the pending input packet into the blank pkt; same results.
int qx_bsf_get_packet_ref(MXBSFContext *ctx, MXPacket *pkt);

}  // extern "C"

#endif  // MXCODEC_BSF_INTERNAL_H
