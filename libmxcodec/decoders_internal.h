// The decoder descriptors built into the library; not installed.
#ifndef MXCODEC_DECODERS_INTERNAL_H
#define MXCODEC_DECODERS_INTERNAL_H

#include "libmxcodec/codec.h"

extern "C" {

// PCM (pcm.cpp)
extern MXCodec mxpriv_pcm_alaw_decoder;
// These lines declare the descriptors and create no storage, so each name needs one definition
// with C linkage. A missing definition shows up only at link time, once something refers to the
// name.
extern MXCodec mxpriv_pcm_f32be_decoder;
extern MXCodec mxpriv_pcm_f32le_decoder;
extern MXCodec mxpriv_pcm_f64be_decoder;
extern MXCodec mxpriv_pcm_f64le_decoder;
extern MXCodec mxpriv_pcm_mulaw_decoder;
// The 8-bit formats have no be/le pair because a single byte has no byte order.
extern MXCodec mxpriv_pcm_s8_decoder;
extern MXCodec mxpriv_pcm_s16be_decoder;
extern MXCodec mxpriv_pcm_s16le_decoder;
extern MXCodec mxpriv_pcm_s24be_decoder;
extern MXCodec mxpriv_pcm_s24le_decoder;
extern MXCodec mxpriv_pcm_s32be_decoder;
extern MXCodec mxpriv_pcm_s32le_decoder;
extern MXCodec mxpriv_pcm_u8_decoder;
extern MXCodec mxpriv_pcm_u16be_decoder;
extern MXCodec mxpriv_pcm_u16le_decoder;
extern MXCodec mxpriv_pcm_u24be_decoder;
extern MXCodec mxpriv_pcm_u24le_decoder;
extern MXCodec mxpriv_pcm_u32be_decoder;
extern MXCodec mxpriv_pcm_u32le_decoder;

}  // extern "C"

#endif  // MXCODEC_DECODERS_INTERNAL_H
