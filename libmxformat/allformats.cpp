// The fixed demuxer registry: the built-in descriptors in iteration order,
// then the device inputs (none in this build), and the legacy next links.
#include <mutex>

#include "libmxformat/demuxers_internal.h"
#include "libmxformat/format_internal.h"
#include "libmxutil/mxstring.h"

namespace {

// Registry order: aac, flv, live_flv, hevc, hls, mov, mp3, mpeg, mpegts,
// mpegvideo, wav, then the two placeholder slots. Demuxers join as they are
// built.
MXInputFormat *const kDemuxers[] = {
    &qx_mpegts_demuxer,
    &qx_zellivehook_demuxer,
    &qx_zellas_demuxer,
};
constexpr uintptr_t kNbDemuxers = sizeof(kDemuxers) / sizeof(kDemuxers[0]);

std::mutex g_registry_mutex;
const MXInputFormat *const *g_indev_list;
const MXOutputFormat *const *g_outdev_list;
std::once_flag g_link_once;

// Called with the registry mutex held.
void link_next()
{
    MXInputFormat *prev = nullptr;
    for (MXInputFormat *f : kDemuxers) {
        if (prev)
            prev->next = f;
        prev = f;
    }
    if (g_indev_list) {
        for (const MXInputFormat *const *p = g_indev_list; *p; p++) {
            auto *f = const_cast<MXInputFormat *>(*p);
            if (prev)
                prev->next = f;
            prev = f;
        }
    }
    if (prev)
        prev->next = nullptr;
}

void link_once()
{
    std::call_once(g_link_once, [] {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        link_next();
    });
}

}  // namespace

void mxpriv_register_devices(const MXOutputFormat *const o[], const MXInputFormat *const i[])
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_outdev_list = o;
    g_indev_list = i;
    link_next();
}

extern "C" {

const MXInputFormat *mx_demuxer_iterate(void **opaque)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    const MXInputFormat *f = nullptr;
    if (i < kNbDemuxers) {
        f = kDemuxers[i];
    } else {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        if (g_indev_list) {
            uintptr_t n = 0;
            while (g_indev_list[n] && n < i - kNbDemuxers)
                n++;
            f = g_indev_list[n];
        }
    }
    if (f)
        *opaque = reinterpret_cast<void *>(i + 1);
    return f;
}

MXInputFormat *mx_iformat_next(const MXInputFormat *f)
{
    link_once();
    return f ? f->next : kDemuxers[0];
}

void mx_register_all(void) { link_once(); }

void mx_register_input_format(MXInputFormat *) { link_once(); }

const MXInputFormat *mx_find_input_format(const char *short_name)
{
    void *it = nullptr;
    while (const MXInputFormat *f = mx_demuxer_iterate(&it))
        if (mx_match_name(short_name, f->name))
            return f;
    return nullptr;
}

}  // extern "C"
