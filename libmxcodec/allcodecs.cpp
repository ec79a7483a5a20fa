// The decoder registry: the fixed list of decoders built into the library.
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "libmxcodec/codec.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/decoders_internal.h"

namespace {

// Iteration order. Lookup by identifier takes the first match, so the float
// MP3 decoders must precede the integer ones. The video, AAC and MP3
// decoders take their places at the head of the list as they are built:
// h264, hevc, aac, mp3float, mp3, mp3adufloat, mp3adu, mp3on4float, mp3on4.
MXCodec *const kCodecs[] = {
    &mxpriv_pcm_alaw_decoder,
    &mxpriv_pcm_f32be_decoder,
    &mxpriv_pcm_f32le_decoder,
    &mxpriv_pcm_f64be_decoder,
    &mxpriv_pcm_f64le_decoder,
    &mxpriv_pcm_mulaw_decoder,
    &mxpriv_pcm_s8_decoder,
    &mxpriv_pcm_s16be_decoder,
    &mxpriv_pcm_s16le_decoder,
    &mxpriv_pcm_s24be_decoder,
    &mxpriv_pcm_s24le_decoder,
    &mxpriv_pcm_s32be_decoder,
    &mxpriv_pcm_s32le_decoder,
    &mxpriv_pcm_u8_decoder,
    &mxpriv_pcm_u16be_decoder,
    &mxpriv_pcm_u16le_decoder,
    &mxpriv_pcm_u24be_decoder,
    &mxpriv_pcm_u24le_decoder,
    &mxpriv_pcm_u32be_decoder,
    &mxpriv_pcm_u32le_decoder,
};

// Two separate guards, because iteration needs only the static data while the older list interface
// also needs the next pointers.
pthread_once_t g_static_once = PTHREAD_ONCE_INIT;
pthread_once_t g_link_once = PTHREAD_ONCE_INIT;

// Reached only through g_static_once, so the hooks run once, in table order. The hook is optional.
void init_static_data()
{
    for (MXCodec *c : kCodecs)
        if (c->init_static_data)
            c->init_static_data(c);
}

// Chains the table through the descriptors' own next fields, which is why kCodecs holds non-const
// pointers. The A-law entry comes to point at the 32-bit big-endian float one; the last entry's
// next is not written.
void link_codecs()
{
    MXCodec *prev = nullptr;
    for (MXCodec *c : kCodecs) {
        if (prev)
            prev->next = c;
        prev = c;
    }
}

bool is_experimental(const MXCodec *c) { return c->capabilities & MX_CODEC_CAP_EXPERIMENTAL; }

// Returns the first match that is not experimental. An experimental match is only remembered, so a
// regular one further down the table still wins over it.
const MXCodec *find_codec(MXCodecID id, bool decoder)
{
    void *iter = nullptr;
    const MXCodec *experimental = nullptr;
    for (const MXCodec *c; (c = mx_codec_iterate(&iter));) {
        if (c->id != id || (decoder ? !mx_codec_is_decoder(c) : !mx_codec_is_encoder(c)))
            continue;
        if (!is_experimental(c))
            return c;
        // Keeps the earliest experimental match, preserving table order for the fallback.
        if (!experimental)
            experimental = c;
    }
    return experimental;
}

// Unlike find_codec, this ignores the experimental flag: the first codec of the right kind with an
// equal name is returned.
const MXCodec *find_codec_by_name(const char *name, bool decoder)
{
    if (!name)
        return nullptr;
    void *iter = nullptr;
    for (const MXCodec *c; (c = mx_codec_iterate(&iter));) {
        if (decoder ? !mx_codec_is_decoder(c) : !mx_codec_is_encoder(c))
            continue;
        if (!strcmp(name, c->name))
            return c;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// The cursor is an index stored in the pointer itself, so a null *opaque means entry 0 and nothing
// has to be freed. After the last of the 20 entries it holds 20; further calls return null and
// leave it there.
const MXCodec *mx_codec_iterate(void **opaque)
{
    // Concurrent first callers wait here until the static data is complete, so no codec is handed
    // out before that.
    pthread_once(&g_static_once, init_static_data);
    const auto i = reinterpret_cast<uintptr_t>(*opaque);
    if (i >= std::size(kCodecs))
        return nullptr;
    *opaque = reinterpret_cast<void *>(i + 1);
    return kCodecs[i];
}

// Null starts the walk. Linking must have finished before prev->next is read, or the walk could
// end early.
MXCodec *mx_codec_next(const MXCodec *prev)
{
    pthread_once(&g_static_once, init_static_data);
    pthread_once(&g_link_once, link_codecs);
    return prev ? prev->next : kCodecs[0];
}

void mxcodec_register_all(void)
{
    pthread_once(&g_static_once, init_static_data);
    pthread_once(&g_link_once, link_codecs);
}

// The argument is ignored: the table is fixed, so nothing can be added to it.
void mxcodec_register(MXCodec *) { mxcodec_register_all(); }

// Either decoding entry point is enough, and null counts as no decoder.
int mx_codec_is_decoder(const MXCodec *codec)
{
    return codec && (codec->decode || codec->receive_frame);
}

int mx_codec_is_encoder(const MXCodec *codec)
{
    return codec && (codec->encode_sub || codec->encode2 || codec->send_frame ||
                     codec->receive_packet);
}

const MXCodec *mxcodec_find_decoder(enum MXCodecID id) { return find_codec(id, true); }
const MXCodec *mxcodec_find_encoder(enum MXCodecID id) { return find_codec(id, false); }
const MXCodec *mxcodec_find_decoder_by_name(const char *name)
{
    return find_codec_by_name(name, true);
}
const MXCodec *mxcodec_find_encoder_by_name(const char *name)
{
    return find_codec_by_name(name, false);
}

}  // extern "C"
