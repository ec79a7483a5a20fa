// Opens "data:" followed by the input (up to its first NUL) and reads the
// payload to the end in chunks whose size the input's length picks. A
// payload never decodes to more bytes than its text has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "libmxformat/url.h"
#include "libmxutil/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    std::string url = "data:";
    url.append(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const char *comma = strchr(url.c_str(), ',');
    size_t text_len = comma ? strlen(comma + 1) : 0;

    URLContext *h = nullptr;
    if (qxurl_open(&h, url.c_str(), MXIO_FLAG_READ, nullptr, nullptr) < 0) {
        if (h)
            abort();
        return 0;
    }
    if (!comma)
        abort();
    const int chunk = 1 + int(size % 97);
    unsigned char buf[97];
    size_t total = 0;
    for (;;) {
        int n = qxurl_read(h, buf, chunk);
        if (n == 0)
            break;
        if (n < 0 || n > chunk)
            abort();
        total += size_t(n);
        if (total > text_len)
            abort();
    }
    if (qxurl_read(h, buf, chunk) != 0)
        abort();
    qxurl_closep(&h);
    return 0;
}
