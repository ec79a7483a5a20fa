// Byte-order loads/stores and rotations shared by the hash and cipher code.
#ifndef MXUTIL_BYTES_INTERNAL_H
#define MXUTIL_BYTES_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mxpriv {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline constexpr bool kBigEndian = true;
#else
inline constexpr bool kBigEndian = false;
#endif

inline uint32_t bswap32(uint32_t x) { return __builtin_bswap32(x); }
inline uint64_t bswap64(uint64_t x) { return __builtin_bswap64(x); }

// Copying through memcpy lets p have any alignment and avoids aliasing trouble that a cast to
// uint32_t * would bring.
inline uint32_t load_ne32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load_ne64(const void *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store_ne32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_ne64(void *p, uint64_t v) { std::memcpy(p, &v, 8); }

// The result does not depend on the host: bytes 01 02 03 04 load as 0x04030201, swapped first on a
// big-endian machine.
inline uint32_t load_le32(const void *p)
{
    uint32_t v = load_ne32(p);
    return kBigEndian ? bswap32(v) : v;
}
// Mirror of load_le32(): the same bytes 01 02 03 04 load as 0x01020304.
inline uint32_t load_be32(const void *p)
{
    uint32_t v = load_ne32(p);
    return kBigEndian ? v : bswap32(v);
}
inline uint64_t load_le64(const void *p)
{
    uint64_t v = load_ne64(p);
    return kBigEndian ? bswap64(v) : v;
}
inline uint64_t load_be64(const void *p)
{
    uint64_t v = load_ne64(p);
    return kBigEndian ? v : bswap64(v);
}
inline void store_le32(void *p, uint32_t v) { store_ne32(p, kBigEndian ? bswap32(v) : v); }
inline void store_be32(void *p, uint32_t v) { store_ne32(p, kBigEndian ? v : bswap32(v)); }
inline void store_le64(void *p, uint64_t v) { store_ne64(p, kBigEndian ? bswap64(v) : v); }
inline void store_be64(void *p, uint64_t v) { store_ne64(p, kBigEndian ? v : bswap64(v)); }

// Both shift counts are masked because shifting a 32-bit value by 32 is undefined. With n = 0 both
// halves are x and the OR gives x back; n = 8 turns 0x11223344 into 0x22334411.
constexpr uint32_t rotl32(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
constexpr uint32_t rotr32(uint32_t x, unsigned n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }
constexpr uint64_t rotl64(uint64_t x, unsigned n) { return (x << (n & 63)) | (x >> ((64 - n) & 63)); }
constexpr uint64_t rotr64(uint64_t x, unsigned n) { return (x >> (n & 63)) | (x << ((64 - n) & 63)); }

// XORs n bytes of b into a (a may equal b).
inline void xor_bytes(uint8_t *dst, const uint8_t *a, const uint8_t *b, size_t n)
{
    // The result goes to dst. Each index is read before it is written, so dst may be the same
    // pointer as a or b, which the CBC code relies on.
    for (size_t i = 0; i < n; i++)
        dst[i] = a[i] ^ b[i];
}

}  // namespace mxpriv

#endif  // MXUTIL_BYTES_INTERNAL_H
