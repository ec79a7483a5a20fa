// CRC tables and the update rule, checked against zlib and the published
// check values of the CRC catalogue (CRC of the nine bytes "123456789").
#include <gtest/gtest.h>

#include <cstring>

#include <zlib.h>

#include "libmxutil/crc.h"
#include "libmxutil/error.h"
#include "unit/crypto_oracle.h"

using namespace mxtest;

namespace {

// Checks the table-driven mx_crc against independent references: catalogue check values, zlib's
// crc32 and a plain bitwise division. A reflected CRC runs as the ordinary number, while an
// MSB-first one runs left-aligned in 32 bits and byte-swapped. So the tests pass MSB-first start
// values through to_running and results through from_running before comparing. The last tests
// cover table building, refused parameters and unknown ids.
uint32_t bswap(uint32_t x) { return __builtin_bswap32(x); }

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bit-at-a-time CRC straight from the polynomial division: the definition
// the tables must agree with. MSB-first and reflected forms.
uint32_t bitwise_crc(bool le, int bits, uint32_t poly, uint32_t crc, const uint8_t *p, size_t n)
{
    const uint32_t top = 1u << (bits - 1);
    // Shifting a 32-bit value by 32 is undefined, so the full-width mask is spelled out.
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    for (size_t i = 0; i < n; i++) {
        if (le) {
            // In reflected form the low bit leaves first, so the whole byte can be folded in at
            // once.
            crc ^= p[i];
            for (int k = 0; k < 8; k++)
                crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
        } else {
            // Data bits come in one at a time from bit 7 down and meet the register's top bit,
            // which works for 8-bit and 32-bit registers alike.
            for (int k = 7; k >= 0; k--) {
                bool bit = ((crc & top) != 0) ^ ((p[i] >> k) & 1);
                crc = ((crc << 1) & mask) ^ (bit ? poly : 0);
            }
        }
    }
    return crc & mask;
}

// Running value <-> CRC for MSB-first CRCs of width bits.
uint32_t to_running(uint32_t crc, int bits) { return bswap(crc << (32 - bits)); }
// For 16 bits, 0x29B1 runs as 0x0000B129: shifted to 0x29B10000, then swapped. This undoes it.
// bits must be 1 to 32, or the shift is undefined.
uint32_t from_running(uint32_t v, int bits) { return bswap(v) >> (32 - bits); }

}  // namespace

TEST(Crc, StandardTablesGivePublishedCheckValues)
{
    const struct {
        MXCRCId id;
        bool le;
        int bits;
        uint32_t init, xorout, check;
        const char *catalogue_name;
    } kCases[] = {
        {MX_CRC_8_ATM, false, 8, 0, 0, 0xF4, "CRC-8/SMBUS"},
        {MX_CRC_16_ANSI, false, 16, 0, 0, 0xFEE8, "CRC-16/UMTS"},
        {MX_CRC_16_CCITT, false, 16, 0, 0, 0x31C3, "CRC-16/XMODEM"},
        {MX_CRC_16_CCITT, false, 16, 0xFFFF, 0, 0x29B1, "CRC-16/IBM-3740"},
        {MX_CRC_32_IEEE, false, 32, 0xFFFFFFFF, 0, 0x0376E6E7, "CRC-32/MPEG-2"},
        {MX_CRC_32_IEEE, false, 32, 0xFFFFFFFF, 0xFFFFFFFF, 0xFC891918, "CRC-32/BZIP2"},
        {MX_CRC_32_IEEE_LE, true, 32, 0xFFFFFFFF, 0xFFFFFFFF, 0xCBF43926, "CRC-32/ISO-HDLC"},
        {MX_CRC_16_ANSI_LE, true, 16, 0, 0, 0xBB3D, "CRC-16/ARC"},
        {MX_CRC_24_IEEE, false, 24, 0xB704CE, 0, 0x21CF02, "CRC-24/OPENPGP"},
        {MX_CRC_8_EBU, false, 8, 0, 0, 0x37, "CRC-8/GSM-A"},
    };
    for (const auto &c : kCases) {
        const MXCRC *t = mx_crc_get_table(c.id);
        ASSERT_NE(t, nullptr);
        // The entry after the 256 per-byte ones must be 1, as in the 257-entry table that
        // mx_crc_init builds.
        EXPECT_EQ(t[256], 1u);
        uint32_t start = c.le ? c.init : to_running(c.init, c.bits);
        uint32_t v = mx_crc(t, start, kCheck, sizeof(kCheck));
        // The final XOR applies to the plain number, so it comes after the conversion: 0x0376E6E7
        // becomes 0xFC891918 with all bits inverted.
        uint32_t crc = (c.le ? v : from_running(v, c.bits)) ^ c.xorout;
        EXPECT_EQ(crc, c.check) << c.catalogue_name;
    }
}

TEST(Crc, Crc32LeMatchesZlibInRandomChunks)
{
    const MXCRC *t = mx_crc_get_table(MX_CRC_32_IEEE_LE);
    for (int round = 0; round < 40; round++) {
        Bytes data = random_bytes(rand_int(0, 70000));
        uint32_t v = 0xFFFFFFFF;
        size_t off = 0;
        for (size_t c : random_chunks(data.size())) {
            v = mx_crc(t, v, data.data() + off, c);
            off += c;
        }
        // zlib's crc32 inverts at the start and the end by itself; mx_crc does not, so both
        // inversions are done by hand here.
        ASSERT_EQ(v ^ 0xFFFFFFFF, (uint32_t)crc32(0, data.data(), (uInt)data.size())) << data.size();
    }
}

TEST(Crc, EveryStandardTableMatchesBitwiseDivisionAtEveryLength)
{
    const struct {
        MXCRCId id;
        bool le;
        int bits;
        uint32_t poly;
    } kCrcs[] = {
        {MX_CRC_8_ATM, false, 8, 0x07},          {MX_CRC_16_ANSI, false, 16, 0x8005},
        {MX_CRC_16_CCITT, false, 16, 0x1021},    {MX_CRC_32_IEEE, false, 32, 0x04C11DB7},
        {MX_CRC_32_IEEE_LE, true, 32, 0xEDB88320}, {MX_CRC_16_ANSI_LE, true, 16, 0xA001},
        {MX_CRC_24_IEEE, false, 24, 0x864CFB},   {MX_CRC_8_EBU, false, 8, 0x1D},
    };
    Bytes data = random_bytes(100);
    for (const auto &c : kCrcs) {
        const MXCRC *t = mx_crc_get_table(c.id);
        // Start offsets 0 to 2 combined with each length that fits cover unaligned starts and
        // short tails; at n = 0 the initial value must come back unchanged.
        for (size_t off = 0; off < 3; off++) {
            for (size_t n = 0; n + off <= data.size(); n++) {
                uint32_t init = (uint32_t)rand_int(0, 0x7FFFFFFF) & (c.bits == 32 ? ~0u : (1u << c.bits) - 1);
                uint32_t want = bitwise_crc(c.le, c.bits, c.poly, init, data.data() + off, n);
                uint32_t v = mx_crc(t, c.le ? init : to_running(init, c.bits), data.data() + off, n);
                ASSERT_EQ(c.le ? v : from_running(v, c.bits), want) << c.id << " n " << n;
            }
        }
    }
}

TEST(Crc, MsbFirstCheckOverDataAndItsCrcIsZero)
{
    // MPEG-2 sections end with their own CRC-32 (big-endian); checking the
    // whole section gives 0.
    const MXCRC *t = mx_crc_get_table(MX_CRC_32_IEEE);
    Bytes sec = random_bytes(183);
    uint32_t crc = bswap(mx_crc(t, 0xFFFFFFFF, sec.data(), sec.size()));
    // Appends the CRC most significant byte first; in another order the second pass would not end
    // at 0.
    for (int i = 3; i >= 0; i--)
        sec.push_back((uint8_t)(crc >> (8 * i)));
    EXPECT_EQ(mx_crc(t, 0xFFFFFFFF, sec.data(), sec.size()), 0u);
}

TEST(Crc, InitBuildsBothTableSizesForAnyPolynomial)
{
    for (int round = 0; round < 60; round++) {
        int bits = rand_int(8, 32);
        bool le = rand_int(0, 1);
        // rand_int gives 31 random bits here, so doubling and adding one more bit fills all 32.
        uint32_t poly = (uint32_t)rand_int(0, 0x7FFFFFFF) * 2 + (uint32_t)rand_int(0, 1);
        if (bits < 32)
            poly &= (1u << bits) - 1;
        // Sets the polynomial's constant term, which is the top bit in reflected form and bit 0 in
        // MSB-first form.
        poly |= le ? (1u << (bits - 1)) : 1;
        // With four-byte entries these are 1028 and 4096 bytes, the two sizes mx_crc_init is
        // expected to accept.
        MXCRC small[257], big[1024];
        ASSERT_EQ(mx_crc_init(small, le, bits, poly, sizeof(small)), 0);
        ASSERT_EQ(mx_crc_init(big, le, bits, poly, sizeof(big)), 0);
        EXPECT_EQ(small[256], 1u);
        Bytes data = random_bytes(rand_int(0, 300));
        uint32_t init = (uint32_t)rand_int(0, 0x7FFFFFFF) & (bits == 32 ? ~0u : (1u << bits) - 1);
        uint32_t want = bitwise_crc(le, bits, poly, init, data.data(), data.size());
        uint32_t start = le ? init : to_running(init, bits);
        for (const MXCRC *t : {(const MXCRC *)small, (const MXCRC *)big}) {
            uint32_t v = start;
            size_t off = 0;
            for (size_t c : random_chunks(data.size())) {
                v = mx_crc(t, v, data.data() + off, c);
                off += c;
            }
            ASSERT_EQ(le ? v : from_running(v, bits), want) << "bits " << bits << " poly " << poly << " le " << le;
        }
    }
}

// Widths just outside 8 to 32, polynomials one bit too wide, and sizes one entry below 1028 or
// above 4096 are refused. The last call shows that a full 32-bit polynomial is accepted.
TEST(Crc, InitRejectsBadParameters)
{
    MXCRC t[1024];
    EXPECT_EQ(mx_crc_init(t, 0, 7, 0x07, 1028), MXERROR(EINVAL));
    EXPECT_EQ(mx_crc_init(t, 0, 33, 0x07, 1028), MXERROR(EINVAL));
    EXPECT_EQ(mx_crc_init(t, 0, 8, 0x100, 1028), MXERROR(EINVAL));
    EXPECT_EQ(mx_crc_init(t, 1, 16, 0x10000, 1028), MXERROR(EINVAL));
    EXPECT_EQ(mx_crc_init(t, 0, 16, 0x8005, 1024), MXERROR(EINVAL));
    EXPECT_EQ(mx_crc_init(t, 0, 16, 0x8005, 4100), MXERROR(EINVAL));
    EXPECT_EQ(mx_crc_init(t, 0, 32, 0xFFFFFFFF, 4096), 0);
}

// EXPECT_DEATH runs each call in a child process, which must end with "Assertion" on stderr. The
// ids lie at MX_CRC_MAX and just below zero.
TEST(CrcDeathTest, UnknownIdStops)
{
    EXPECT_DEATH(mx_crc_get_table(MX_CRC_MAX), "Assertion");
    EXPECT_DEATH(mx_crc_get_table((MXCRCId)-1), "Assertion");
}
