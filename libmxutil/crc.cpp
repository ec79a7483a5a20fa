#include "libmxutil/crc.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "libmxutil/assert_internal.h"
#include "libmxutil/bytes_internal.h"
#include "libmxutil/error.h"

namespace {

using mxpriv::load_le32;

constexpr uint32_t swap32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00) | ((x << 8) & 0xFF0000) | (x << 24);
}

// Entry i of the per-byte table in the common (right-shifting) update form.
constexpr uint32_t crc_entry(bool le, int bits, uint32_t poly, uint32_t i)
{
    if (le) {
        uint32_t c = i;
        for (int j = 0; j < 8; j++)
            c = (c >> 1) ^ (poly & (0u - (c & 1)));
        return c;
    }
    uint32_t p = poly << (32 - bits);
    uint32_t c = i << 24;
    for (int j = 0; j < 8; j++)
        c = (c << 1) ^ (p & (0u - (c >> 31)));
    return swap32(c);
}

// table[k][i]: the effect of byte i followed by k zero bytes, so k + 1 bytes
// can be folded in per step (slicing).
template <int N>
constexpr void fill_slices(uint32_t (*table)[256])
{
    for (int k = 1; k < N; k++)
        for (int i = 0; i < 256; i++)
            table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFF];
}

struct StdParams {
    bool le;
    int bits;
    uint32_t poly;
};

constexpr StdParams kParams[MX_CRC_MAX] = {
    {false, 8, 0x07},       {false, 16, 0x8005}, {false, 16, 0x1021},   {false, 32, 0x04C11DB7},
    {true, 32, 0xEDB88320}, {true, 16, 0xA001},  {false, 24, 0x864CFB}, {false, 8, 0x1D},
};

using StdTable = std::array<uint32_t, 257>;

constexpr std::array<StdTable, MX_CRC_MAX> make_std_tables()
{
    std::array<StdTable, MX_CRC_MAX> all{};
    for (int id = 0; id < MX_CRC_MAX; id++) {
        for (uint32_t i = 0; i < 256; i++)
            all[id][i] = crc_entry(kParams[id].le, kParams[id].bits, kParams[id].poly, i);
        all[id][256] = 1;
    }
    return all;
}

// The public tables are built at compile time: read-only from the start.
constexpr std::array<StdTable, MX_CRC_MAX> kStdTables = make_std_tables();

// Built-in tables are also processed sixteen bytes per step; the extra
// tables (15 KB per id) are built on the first request for the id.
constexpr int kSlices = 16;
uint32_t g_slices[MX_CRC_MAX][kSlices][256];
std::once_flag g_slices_once[MX_CRC_MAX];

void build_slices(int id)
{
    std::memcpy(g_slices[id][0], kStdTables[id].data(), 256 * sizeof(uint32_t));
    fill_slices<kSlices>(g_slices[id]);
}

int find_std(const MXCRC *ctx)
{
    uintptr_t off = reinterpret_cast<uintptr_t>(ctx) - reinterpret_cast<uintptr_t>(kStdTables.data());
    if (off >= sizeof(kStdTables) || off % sizeof(StdTable))
        return -1;
    return (int)(off / sizeof(StdTable));
}

uint32_t crc_bytes(const uint32_t *t, uint32_t crc, const uint8_t *p, const uint8_t *end)
{
    while (p < end)
        crc = t[(crc & 0xFF) ^ *p++] ^ (crc >> 8);
    return crc;
}

uint32_t crc_slice16(const uint32_t (*t)[256], uint32_t crc, const uint8_t *p, size_t len)
{
    const uint8_t *end = p + len;
    while (p + 16 <= end) {
        uint32_t w0 = load_le32(p) ^ crc, w1 = load_le32(p + 4);
        uint32_t w2 = load_le32(p + 8), w3 = load_le32(p + 12);
        crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
              t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
              t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
              t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
        p += 16;
    }
    return crc_bytes(t[0], crc, p, end);
}

uint32_t crc_slice4(const uint32_t *t, uint32_t crc, const uint8_t *p, size_t len)
{
    const uint8_t *end = p + len;
    while (p + 4 <= end) {
        crc ^= load_le32(p);
        crc = t[768 + (crc & 0xFF)] ^ t[512 + ((crc >> 8) & 0xFF)] ^ t[256 + ((crc >> 16) & 0xFF)] ^
              t[crc >> 24];
        p += 4;
    }
    return crc_bytes(t, crc, p, end);
}

}  // namespace

extern "C" {

int mx_crc_init(MXCRC *ctx, int le, int bits, uint32_t poly, int ctx_size)
{
    if (!ctx || bits < 8 || bits > 32 || (bits < 32 && poly >= (1u << bits)))
        return MXERROR(EINVAL);
    if (ctx_size != (int)sizeof(MXCRC) * 257 && ctx_size != (int)sizeof(MXCRC) * 1024)
        return MXERROR(EINVAL);
    for (uint32_t i = 0; i < 256; i++)
        ctx[i] = crc_entry(le != 0, bits, poly, i);
    if (ctx_size == (int)sizeof(MXCRC) * 1024) {
        // Entry 256 becomes the first entry of the second table (always 0).
        fill_slices<4>(reinterpret_cast<uint32_t(*)[256]>(ctx));
    } else {
        ctx[256] = 1;
    }
    return 0;
}

const MXCRC *mx_crc_get_table(MXCRCId crc_id)
{
    mx_assert0((unsigned)crc_id < (unsigned)MX_CRC_MAX);
    std::call_once(g_slices_once[crc_id], build_slices, (int)crc_id);
    return kStdTables[crc_id].data();
}

uint32_t mx_crc(const MXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length)
{
    if (!length)
        return crc;
    // A standard table reaches here only through mx_crc_get_table(), which
    // built its slices first.
    int id = find_std(ctx);
    if (id >= 0)
        return crc_slice16(g_slices[id], crc, buffer, length);
    if (ctx[256] == 1)
        return crc_bytes(ctx, crc, buffer, buffer + length);
    return crc_slice4(ctx, crc, buffer, length);
}

}  // extern "C"
