// Hooks between the decode framework and decoder threading; not installed.
#ifndef MXCODEC_THREAD_INTERNAL_H
#define MXCODEC_THREAD_INTERNAL_H

#include "libmxcodec/codec.h"

extern "C" {

// Chooses and starts threading at open: sets active_thread_type. 0 or an error.
int qx_thread_init(MXCodecContext *ctx);
// Stops the threads at close.
void qx_thread_free(MXCodecContext *ctx);
// The decode step when frame threads are active.
int qx_thread_decode_frame(MXCodecContext *ctx, MXFrame *frame, int *got_frame, MXPacket *pkt);
// Drops all state of the frame threads (seeking).
void qx_thread_flush(MXCodecContext *ctx);

}  // extern "C"

#endif  // MXCODEC_THREAD_INTERNAL_H
