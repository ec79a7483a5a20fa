// Base64 decoding of untrusted text (data: URIs, authentication headers).
// The first byte picks the output size; the rest is the text. Whatever
// decodes must encode back to text that decodes to the same bytes, and no
// output size may be exceeded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "libmxutil/base64.h"
#include "libmxutil/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int out_size = data[0] == 255 ? (int)size : data[0];
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    // Exactly out_size bytes, so a write past it is an out-of-bounds write.
    std::vector<uint8_t> out(out_size > 0 ? out_size : 1);
    int n = mx_base64_decode(out.data(), text.data(), out_size);
    if (n == MXERROR_INVALIDDATA)
        return 0;
    if (n < 0 || n > out_size)
        abort();
    std::vector<char> coded(MX_BASE64_SIZE(n));
    if (!mx_base64_encode(coded.data(), (int)coded.size(), out.data(), n))
        abort();
    std::vector<uint8_t> back(n > 0 ? n : 1);
    if (mx_base64_decode(back.data(), coded.data(), n) != n || memcmp(back.data(), out.data(), n))
        abort();
    return 0;
}
