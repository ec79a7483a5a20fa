/*
 * Converts between bytes and Base64 text. Decoding classifies each character through a 256-entry
 * map built at compile time, gathers four 6-bit digits into three bytes, and treats a short last
 * group separately; encoding does the reverse and pads.
 */
#include "libmxutil/base64.h"

#include <array>

#include "libmxutil/error.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kEnd = 0xFE;      // "=" or the terminator
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_map()
{
    std::array<uint8_t, 256> m{};
    for (auto &v : m)
        v = kInvalid;
    for (int i = 0; i < 64; i++)
        m[(uint8_t)kAlphabet[i]] = (uint8_t)i;
    m['='] = kEnd;
    // Mapping the terminator as an end mark spares the decoding loop a separate test for it.
    m[0] = kEnd;
    return m;
}

constexpr std::array<uint8_t, 256> kMap = make_map();

}  // namespace

extern "C" {

int mx_base64_decode(uint8_t *out, const char *in, int out_size)
{
    if (!in)
        return MXERROR(EINVAL);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(in);
    int left = out_size > 0 ? out_size : 0;
    uint8_t *dst = out;
    // Bytes beyond out_size are dropped while decoding goes on, so bad input after that point is
    // still reported.
    auto put = [&](uint32_t byte) {
        if (left) {
            *dst++ = (uint8_t)byte;
            left--;
        }
    };
    uint32_t v = 0;
    int n = 0;
    for (;; p++) {
        uint8_t d = kMap[*p];
        if (d == kEnd)
            break;
        if (d == kInvalid)
            return MXERROR_INVALIDDATA;
        v = (v << 6) | d;
        if (++n == 4) {
            put(v >> 16);
            put((v >> 8) & 0xFF);
            put(v & 0xFF);
            v = 0;
            n = 0;
        }
    }
    // Two digits carry 12 bits, of which the low 4 are padding: "QQ" gives 16 * 64 + 16 = 1040,
    // and 1040 >> 4 is 65, the letter A.
    if (n == 2) {
        put(v >> 4);
    } else if (n == 3) {
        put(v >> 10);
        put((v >> 2) & 0xFF);
    }
    return (int)(dst - out);
}

char *mx_base64_encode(char *out, int out_size, const uint8_t *in, int in_size)
{
    // The range tests come first so that the size macro is only evaluated where its sum fits an
    // int.
    if (in_size < 0 || in_size >= 1073741823 || out_size < MX_BASE64_SIZE(in_size) || !out)
        return nullptr;
    char *dst = out;
    int i = 0;
    for (; i + 3 <= in_size; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = kAlphabet[(v >> 6) & 63];
        dst[3] = kAlphabet[v & 63];
        dst += 4;
    }
    if (int rest = in_size - i) {
        // Missing bytes count as zero bits: a lone 0x41 yields digits 16 and 16, hence "QQ==".
        uint32_t v = (uint32_t)in[i] << 16 | (rest == 2 ? (uint32_t)in[i + 1] << 8 : 0);
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
        dst += 4;
    }
    *dst = 0;
    return out;
}

}  // extern "C"
