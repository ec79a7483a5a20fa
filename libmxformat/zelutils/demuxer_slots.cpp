// The writable demuxer slots that a host player fills at start-up with its
// own descriptors. Until then a slot has a name and no operations: it never
// wins a probe and cannot read.
#include <cstring>

#include "libmxformat/demuxers_internal.h"
#include "libmxutil/log.h"

namespace {

constexpr MXInputFormat make_placeholder(const char *name)
{
    MXInputFormat f{};
    f.name = name;
    return f;
}

// A plain copy over the slot, as documented: registration happens before
// any session may use the slot.
int register_slot(MXInputFormat *slot, const MXInputFormat *format, int size,
                  const char *mismatch)
{
    if (!format || size != int(sizeof(MXInputFormat))) {
        mx_log(nullptr, MX_LOG_ERROR, "%s", mismatch);
        return -1;
    }
    memcpy(slot, format, sizeof(MXInputFormat));
    return 0;
}

}  // namespace

MXInputFormat qx_zellivehook_demuxer = make_placeholder("zellivehook");
MXInputFormat qx_zellas_demuxer = make_placeholder("zellas");

// The message keeps the characters "##x##" on purpose: it is the text hosts
// match in their logs.
#define MX_DEFINE_DEMUXER_REGISTER(x)                                                  \
    int zelav_register_##x##_demuxer(MXInputFormat *format, int size)                  \
    {                                                                                  \
        return register_slot(&qx_##x##_demuxer, format, size,                          \
                             "zelav_register_##x##_demuxer: ABI mismatch.\n");         \
    }

extern "C" {
MX_DEFINE_DEMUXER_REGISTER(zellivehook)
MX_DEFINE_DEMUXER_REGISTER(zellas)
}
