#include "libmxutil/adler32.h"

namespace {

constexpr uint32_t kBase = 65521;
// Largest n with 255 n (n + 1) / 2 + (n + 1) (kBase - 1) below 2^32: the
// sums may run this many bytes between reductions.
constexpr size_t kNmax = 5552;

}  // namespace

extern "C" {

MXAdler mx_adler32_update(MXAdler adler, const uint8_t *buf, size_t len)
{
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = adler >> 16;
    while (len) {
        size_t n = len < kNmax ? len : kNmax;
        len -= n;
        for (; n >= 8; n -= 8, buf += 8) {
            s1 += buf[0]; s2 += s1;
            s1 += buf[1]; s2 += s1;
            s1 += buf[2]; s2 += s1;
            s1 += buf[3]; s2 += s1;
            s1 += buf[4]; s2 += s1;
            s1 += buf[5]; s2 += s1;
            s1 += buf[6]; s2 += s1;
            s1 += buf[7]; s2 += s1;
        }
        for (; n; n--) {
            s1 += *buf++;
            s2 += s1;
        }
        s1 %= kBase;
        s2 %= kBase;
    }
    return (s2 << 16) | s1;
}

}  // extern "C"
