// ECB/CBC driver shared by the 64-bit block ciphers whose blocks are two
// 32-bit words (TEA, XTEA).
#ifndef MXUTIL_TEA_MODES_INTERNAL_H
#define MXUTIL_TEA_MODES_INTERNAL_H

#include <cstdint>

#include "libmxutil/bytes_internal.h"

namespace mxpriv {

// Block(v0, v1, decrypt) transforms one block in place; BigEndian selects
// the word order of the data bytes.
template <bool BigEndian, typename Block>
void crypt_words64(uint8_t *dst, const uint8_t *src, int count, uint8_t *iv, bool decrypt, Block &&block)
{
    auto load = [](const uint8_t *p) { return BigEndian ? load_be32(p) : load_le32(p); };
    auto store = [](uint8_t *p, uint32_t v) { BigEndian ? store_be32(p, v) : store_le32(p, v); };
    uint32_t i0 = iv ? load(iv) : 0, i1 = iv ? load(iv + 4) : 0;
    for (; count > 0; count--, src += 8, dst += 8) {
        uint32_t v0 = load(src), v1 = load(src + 4);
        if (decrypt) {
            uint32_t c0 = v0, c1 = v1;
            block(v0, v1, true);
            if (iv) {
                v0 ^= i0;
                v1 ^= i1;
                i0 = c0;
                i1 = c1;
            }
        } else {
            if (iv) {
                v0 ^= i0;
                v1 ^= i1;
            }
            block(v0, v1, false);
            i0 = v0;
            i1 = v1;
        }
        store(dst, v0);
        store(dst + 4, v1);
    }
    if (iv) {
        store(iv, i0);
        store(iv + 4, i1);
    }
}

}  // namespace mxpriv

#endif  // MXUTIL_TEA_MODES_INTERNAL_H
