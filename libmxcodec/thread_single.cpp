// Single-threaded decoding: no frame or slice threads are started, so every
// decoder runs on the caller's thread. Threaded decoding replaces this file.
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/thread_internal.h"
#include "libmxutil/error.h"

extern "C" {

int qx_thread_init(MXCodecContext *ctx)
{
    ctx->active_thread_type = 0;
    return 0;
}

void qx_thread_free(MXCodecContext *ctx) { ctx->active_thread_type = 0; }

int qx_thread_decode_frame(MXCodecContext *, MXFrame *, int *got_frame, MXPacket *)
{
    // Unreachable while active_thread_type stays 0.
    *got_frame = 0;
    return MXERROR_BUG;
}

void qx_thread_flush(MXCodecContext *) {}

}  // extern "C"
