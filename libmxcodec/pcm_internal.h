// The PCM sample conversion shared by the PCM decoders; not installed.
#ifndef MXCODEC_PCM_INTERNAL_H
#define MXCODEC_PCM_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "libmxcodec/codec_id.h"

extern "C" {

// Converts n samples of codec id (one of the twenty PCM decoders' codecs)
// from src into the decoder's output format at dst. table: the 256-entry
// expansion for A-law and mu-law, unused otherwise. src may be unaligned;
// dst is aligned for the output sample type.
void qx_pcm_convert(enum MXCodecID id, const uint8_t *src, uint8_t *dst, size_t n,
                    const int16_t table[256]);

}  // extern "C"

#endif  // MXCODEC_PCM_INTERNAL_H
