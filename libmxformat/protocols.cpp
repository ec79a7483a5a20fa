// The protocol table and the choice of a protocol by a URL's scheme.
#include <cstdint>
#include <cstring>

#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// One row per scheme, in search order. A row whose descriptor is not built
// yet keeps its name so that such a scheme is reported as missing from this
// build rather than as unknown.
struct ProtocolSlot {
    // The two lookups compare different names. qx_url_find_protocol matches the descriptor's own
    // name, while qx_url_scheme_reserved matches this one, since a row without a descriptor has no
    // other.
    const char *scheme;
    const URLProtocol *prot;
};

const ProtocolSlot kProtocols[] = {
    {"async", &qx_async_protocol},
    {"cache", nullptr},
    {"crypto", &qx_crypto_protocol},
    {"data", &qx_data_protocol},
    {"qxrtmphttp", nullptr},
    {"file", &qx_file_protocol},
    {"ftp", nullptr},
    {"hls", nullptr},
    {"http", nullptr},
    {"httpproxy", nullptr},
    {"https", nullptr},
    {"zelhttphook", &qx_zelhttphook_protocol},
    {"zellongurl", &qx_zellongurl_protocol},
    {"zelmediadatasource", &qx_zelmediadatasource_protocol},
    {"zelsegment", &qx_zelsegment_protocol},
    {"zeltcphook", &qx_zeltcphook_protocol},
    {"zelio", &qx_zelio_protocol},
    {"pipe", &qx_pipe_protocol},
    {"prompeg", nullptr},
    {"rtmp", nullptr},
    {"rtmpt", nullptr},
    {"tee", nullptr},
    {"tcp", nullptr},
    {"tls", nullptr},
    {"udp", nullptr},
    {"udplite", nullptr},
};

// A slot counts once it holds a descriptor with a name and a way to open.
const URLProtocol *usable(const ProtocolSlot &slot)
{
    const URLProtocol *p = slot.prot;
    if (!p || !p->name || (!p->url_open && !p->url_open2))
        return nullptr;
    return p;
}

constexpr char kSchemeChars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

}  // namespace

// The scheme is the leading run of scheme characters if a colon follows it directly, otherwise
// "file". So "data:x" gives "data", and "dir/a:b" gives "file" because the run stops at the slash.
// The result is cut to fit and its length returned. scheme_size must be at least 1, as the size
// arithmetic is unsigned.
size_t qx_url_scheme(const char *url, char *scheme, size_t scheme_size)
{
    size_t len = strspn(url, kSchemeChars);
    const char *src = "file";
    size_t n = 4;
    if (url[len] == ':') {
        src = url;
        n = len;
    }
    if (n > QX_URL_MAX_SCHEME)
        n = QX_URL_MAX_SCHEME;
    if (n >= scheme_size)
        n = scheme_size - 1;
    memcpy(scheme, src, n);
    scheme[n] = 0;
    return n;
}

// The first usable row that matches wins, so the table order matters. nullptr means that no usable
// row fits, and qx_url_scheme_reserved can then tell whether the name is at least listed.
const URLProtocol *qx_url_find_protocol(const char *url)
{
    char scheme[QX_URL_MAX_SCHEME + 1];
    qx_url_scheme(url, scheme, sizeof(scheme));
    size_t nested_len = strcspn(scheme, "+");
    for (const ProtocolSlot &slot : kProtocols) {
        const URLProtocol *p = usable(slot);
        if (!p)
            continue;
        if (!strcmp(scheme, p->name))
            return p;
        // A nested scheme matches by the part before the plus sign, so "crypto+file" has a
        // nested_len of 6 and fits a row named "crypto" that carries the nested flag. Comparing
        // the lengths first keeps a mere prefix from matching.
        if ((p->flags & URL_PROTOCOL_FLAG_NESTED) && strlen(p->name) == nested_len &&
            !strncmp(scheme, p->name, nested_len))
            return p;
    }
    return nullptr;
}

// Looks at just the rows that usable() turns down. The nested form is accepted here without a flag
// test, because such a row may have no descriptor to read flags from.
bool qx_url_scheme_reserved(const char *scheme)
{
    size_t nested_len = strcspn(scheme, "+");
    for (const ProtocolSlot &slot : kProtocols) {
        if (usable(slot))
            continue;
        if (!strcmp(scheme, slot.scheme) ||
            (strlen(slot.scheme) == nested_len && !strncmp(scheme, slot.scheme, nested_len)))
            return true;
    }
    return false;
}

// An iterator without state of its own: nullptr starts it, and passing back the class returned
// last gives the next one in table order. Rows without a private class are passed over.
const MXClass *qx_url_next_priv_class(const MXClass *prev)
{
    bool found = !prev;
    for (const ProtocolSlot &slot : kProtocols) {
        const URLProtocol *p = usable(slot);
        if (!p || !p->priv_data_class)
            continue;
        if (found)
            return p->priv_data_class;
        if (p->priv_data_class == prev)
            found = true;
    }
    return nullptr;
}

extern "C" {

// Returns a newly allocated array that the caller must free. It has one entry more than the table
// and starts zeroed, so a null pointer ends the list even if every row is accepted.
const URLProtocol **qxurl_get_protocols(const char *whitelist, const char *blacklist)
{
    constexpr size_t n = sizeof(kProtocols) / sizeof(kProtocols[0]);
    auto **ret = static_cast<const URLProtocol **>(mx_mallocz_array(n + 1, sizeof(URLProtocol *)));
    if (!ret)
        return nullptr;
    size_t count = 0;
    for (const ProtocolSlot &slot : kProtocols) {
        const URLProtocol *p = usable(slot);
        if (!p)
            continue;
        // An empty list counts as no list, so an empty whitelist lets every name through instead
        // of none. A name on both lists is left out.
        if (whitelist && *whitelist && !mx_match_name(p->name, whitelist))
            continue;
        if (blacklist && *blacklist && mx_match_name(p->name, blacklist))
            continue;
        ret[count++] = p;
    }
    return ret;
}

const char *mxio_find_protocol_name(const char *url)
{
    if (!url)
        return nullptr;
    const URLProtocol *p = qx_url_find_protocol(url);
    return p ? p->name : nullptr;
}

// Call it repeatedly with the same opaque until it returns nullptr. A nonzero output asks for
// protocols that can write, zero for those that can read.
const char *mxio_enum_protocols(void **opaque, int output)
{
    if (!opaque)
        return nullptr;
    // *opaque holds the index of the next row, plus one, so that NULL starts.
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    constexpr uintptr_t n = sizeof(kProtocols) / sizeof(kProtocols[0]);
    for (; i < n; i++) {
        const URLProtocol *p = usable(kProtocols[i]);
        if (!p)
            continue;
        if ((output && p->url_write) || (!output && p->url_read)) {
            *opaque = reinterpret_cast<void *>(i + 1);
            return p->name;
        }
    }
    *opaque = reinterpret_cast<void *>(n);
    return nullptr;
}

}  // extern "C"
