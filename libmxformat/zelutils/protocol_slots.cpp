// The writable protocol slots that a host player fills at start-up with its
// own descriptors. Until then each "zel" slot only fails to open, and the
// read-ahead slot stays empty (its scheme is reported as not built in).
#include <cstring>

#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/identity.h"
#include "libmxutil/log.h"

namespace {

int placeholder_open2(URLContext *, const char *, int, MXDictionary **) { return -1; }

constexpr MXClass make_class(const char *name)
{
    return {name,    mx_default_item_name, nullptr, MXUTIL_VERSION_INT, 0, 0, nullptr, nullptr,
            MX_CLASS_CATEGORY_NA, nullptr, nullptr};
}

constexpr URLProtocol make_placeholder(const char *name, const MXClass *cls)
{
    URLProtocol p{};
    p.name = name;
    p.url_open2 = placeholder_open2;
    p.priv_data_size = 1;
    p.priv_data_class = cls;
    return p;
}

const MXClass kZelHttpHookClass = make_class("zelhttphook");
const MXClass kZelLongUrlClass = make_class("zellongurl");
const MXClass kZelMediaDataSourceClass = make_class("zelmediadatasource");
const MXClass kZelSegmentClass = make_class("zelsegment");
const MXClass kZelTcpHookClass = make_class("zeltcphook");
const MXClass kZelIoClass = make_class("zelio");

// A plain copy over the slot, as documented: registration happens before
// any other thread opens URLs.
int register_slot(URLProtocol *slot, const URLProtocol *protocol, int protocol_size,
                  const char *mismatch)
{
    if (!protocol || protocol_size != int(sizeof(URLProtocol))) {
        mx_log(nullptr, MX_LOG_ERROR, "%s", mismatch);
        return -1;
    }
    memcpy(slot, protocol, sizeof(URLProtocol));
    return 0;
}

}  // namespace

URLProtocol qx_async_protocol = {};
URLProtocol qx_zelhttphook_protocol = make_placeholder("zelhttphook", &kZelHttpHookClass);
URLProtocol qx_zellongurl_protocol = make_placeholder("zellongurl", &kZelLongUrlClass);
URLProtocol qx_zelmediadatasource_protocol =
    make_placeholder("zelmediadatasource", &kZelMediaDataSourceClass);
URLProtocol qx_zelsegment_protocol = make_placeholder("zelsegment", &kZelSegmentClass);
URLProtocol qx_zeltcphook_protocol = make_placeholder("zeltcphook", &kZelTcpHookClass);
URLProtocol qx_zelio_protocol = make_placeholder("zelio", &kZelIoClass);

// The message keeps the characters "##x##" on purpose: it is the text hosts
// match in their logs.
#define MX_DEFINE_PROTOCOL_REGISTER(x)                                                        \
    int zelav_register_##x##_protocol(URLProtocol *protocol, int protocol_size)               \
    {                                                                                         \
        return register_slot(&qx_##x##_protocol, protocol, protocol_size,                     \
                             "zelav_register_##x##_protocol: ABI mismatch.\n");               \
    }

extern "C" {
MX_DEFINE_PROTOCOL_REGISTER(async)
MX_DEFINE_PROTOCOL_REGISTER(zelmediadatasource)
MX_DEFINE_PROTOCOL_REGISTER(zelhttphook)
MX_DEFINE_PROTOCOL_REGISTER(zellongurl)
MX_DEFINE_PROTOCOL_REGISTER(zelsegment)
MX_DEFINE_PROTOCOL_REGISTER(zeltcphook)
MX_DEFINE_PROTOCOL_REGISTER(zelio)
}
