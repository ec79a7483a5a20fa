// The transport-packet primitives of the MPEG-TS demuxer, without a session:
// packet-size statistics and probing, PCR and PES timestamps, and section
// assembly with its CRC check (sections written by tstools' muxer).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libmxformat/mpegts_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A transport packet of the null PID with an adaptation field of stuffing,
// so that no byte other than the sync byte is 0x47.
Bytes null_packet()
{
    Bytes p(188, 0xff);
    p[0] = 0x47;
    p[1] = 0x1f;
    p[2] = 0xff;
    p[3] = 0x20;
    p[4] = 183;
    p[5] = 0x00;
    return p;
}

// n packets of size bytes each, the transport packet first and trailing zeros.
Bytes packets(int n, int size)
{
    Bytes out;
    for (int i = 0; i < n; i++) {
        Bytes p = null_packet();
        p.resize(size_t(size), 0);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

int probe(Bytes buf)
{
    buf.resize(buf.size() + MXPROBE_PADDING_SIZE, 0);
    MXProbeData pd = {"", buf.data(), int(buf.size() - MXPROBE_PADDING_SIZE), nullptr};
    return qx_mpegts_probe(&pd);
}

TEST(MpegtsCore, ProbeScoresFollowTheSyncByteStatistics)
{
    // 20 packets of 188 bytes: 3760 bytes hold 18 blocks of 204 bytes, every
    // one of the 18 packets scanned counts at phase 0, so S' = 10 and N > 10.
    EXPECT_EQ(probe(packets(20, 188)), 100);
    // 9 packets: 8 blocks, S' = 10 but fewer than 10 blocks.
    EXPECT_EQ(probe(packets(9, 188)), 2);
    // 192- and 204-byte packets are recognised as well.
    EXPECT_EQ(probe(packets(20, 192)), 100);
    EXPECT_EQ(probe(packets(20, 204)), 100);
    // Fewer than 204 bytes, or no sync bytes at all.
    EXPECT_EQ(probe(packets(1, 188)), 0);
    EXPECT_EQ(probe(Bytes(4096, 0)), 0);
    // Sync bytes that start neither null packets nor adaptation fields do not count.
    Bytes plain = packets(20, 188);
    for (size_t i = 0; i < plain.size(); i += 188) {
        plain[i + 1] = 0x01;
        plain[i + 3] = 0x00;
    }
    EXPECT_EQ(probe(plain), 0);
}

TEST(MpegtsCore, ProbeAcceptsTheMuxedFixtures)
{
    for (const char *name : {"ts/h264_aac.ts", "ts/h264_mp2_patpmt.ts", "ts/h264_only.ts"}) {
        Bytes buf = read_file(mxtest::fixture(name));
        ASSERT_GT(buf.size(), 8192u) << name;
        buf.resize(8192);
        EXPECT_GE(probe(buf), MXPROBE_SCORE_MAX / 2) << name;
    }
}

TEST(MpegtsCore, PacketSizeNeedsAClearWinner)
{
    struct Case {
        int size;
        int n;
        int want;
    } cases[] = {
        {188, 40, 188}, {192, 40, 192}, {204, 40, 204}, {188, 5, MXERROR_INVALIDDATA},
    };
    for (const Case &c : cases) {
        Bytes buf = packets(c.n, c.size);
        EXPECT_EQ(qx_mpegts_get_packet_size(nullptr, buf.data(), int(buf.size())), c.want)
            << c.size << " x " << c.n;
    }
    Bytes zeros(8192, 0);
    EXPECT_EQ(qx_mpegts_get_packet_size(nullptr, zeros.data(), int(zeros.size())),
              MXERROR_INVALIDDATA);
    // At least 1021 bytes are needed.
    Bytes shortbuf = packets(6, 188);
    EXPECT_EQ(qx_mpegts_get_packet_size(nullptr, shortbuf.data(), 1020), MXERROR_INVALIDDATA);
    EXPECT_EQ(qx_mpegts_get_packet_size(nullptr, shortbuf.data(), 1021), 188);
}

TEST(MpegtsCore, PcrIsReadOnlyFromAnAdaptationFieldThatCarriesOne)
{
    // ISO/IEC 13818-1 2.4.3.5: 33-bit base, 6 reserved bits, 9-bit extension.
    const int64_t base = 0x1DEADBEEFLL;
    const int ext = 0x1AB;
    Bytes p = null_packet();
    p[4] = 7;
    p[5] = 0x10;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | 0x7e | (ext >> 8));
    p[11] = uint8_t(ext);
    int64_t h = -1;
    int l = -1;
    ASSERT_EQ(qx_mpegts_parse_pcr(&h, &l, p.data()), 0);
    EXPECT_EQ(h, base);
    EXPECT_EQ(l, ext);

    Bytes no_flag = p;
    no_flag[5] = 0x00;
    Bytes too_short = p;
    too_short[4] = 6;
    Bytes beyond = p;
    beyond[4] = 255;
    Bytes payload_only = p;
    payload_only[3] = 0x10;
    for (const Bytes *b : {&no_flag, &too_short, &beyond, &payload_only})
        EXPECT_EQ(qx_mpegts_parse_pcr(&h, &l, b->data()), MXERROR_INVALIDDATA);
}

TEST(MpegtsCore, PesTimestampsUseAll33Bits)
{
    for (int64_t ts : {int64_t(0), int64_t(90000), int64_t(0x1FFFFFFFFLL), int64_t(0x123456789LL)}) {
        // The layout of 13818-1 2.4.3.7 with the '0010' prefix and marker bits.
        uint8_t b[5] = {uint8_t(0x21 | ((ts >> 29) & 0x0e)), uint8_t(ts >> 22),
                        uint8_t(((ts >> 14) & 0xfe) | 1), uint8_t(ts >> 7),
                        uint8_t(((ts << 1) & 0xfe) | 1)};
        EXPECT_EQ(qx_parse_pes_pts(b), ts);
    }
}

// The first section of pid in a fixture: the payload after the pointer field.
Bytes first_section(const Bytes &file, int pid)
{
    for (size_t off = 0; off + 188 <= file.size(); off += 188) {
        const uint8_t *p = &file[off];
        if ((((p[1] & 0x1f) << 8) | p[2]) != pid || !(p[1] & 0x40))
            continue;
        int start = 4 + 1 + p[4];
        int len = (((p[start + 1] & 0x0f) << 8) | p[start + 2]) + 3;
        return Bytes(p + start, p + start + len);
    }
    return {};
}

struct SectionSink {
    int calls = 0;
    Bytes last;
};

void record_section(MpegTSFilter *f, const uint8_t *buf, int len)
{
    auto *sink = static_cast<SectionSink *>(f->u.section_filter.opaque);
    sink->calls++;
    sink->last.assign(buf, buf + len);
}

struct MpegtsSection : ::testing::Test {
    MpegTSContext *ts = nullptr;
    SectionSink sink;
    MpegTSFilter *filter = nullptr;
    Bytes pmt;

    void SetUp() override
    {
        ts = static_cast<MpegTSContext *>(mx_mallocz(sizeof(MpegTSContext)));
        ASSERT_TRUE(ts);
        filter = qx_mpegts_open_section_filter(ts, 0x66, record_section, &sink, 1);
        ASSERT_TRUE(filter);
        pmt = first_section(read_file(mxtest::fixture("ts/h264_aac.ts")), 0x66);
        ASSERT_GT(pmt.size(), 12u);
    }
    void TearDown() override
    {
        qx_mpegts_free_all(ts);
        mx_free(ts);
    }
};

TEST_F(MpegtsSection, ValidSectionIsDeliveredWholeAcrossPackets)
{
    // The first bytes start the section, the rest continue it; the copy
    // must not grow past the declared length.
    qx_mpegts_write_section_data(ts, filter, pmt.data(), 2, 1);
    EXPECT_EQ(sink.calls, 0);
    Bytes rest(pmt.begin() + 2, pmt.end());
    rest.insert(rest.end(), 20, 0xff);
    qx_mpegts_write_section_data(ts, filter, rest.data(), int(rest.size()), 0);
    ASSERT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.last, pmt);
    EXPECT_EQ(ts->crc_validity[0x66], 100);
    // Further continuation bytes after the end are ignored.
    qx_mpegts_write_section_data(ts, filter, rest.data(), int(rest.size()), 0);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(filter->u.section_filter.crc,
              uint32_t(pmt[pmt.size() - 4]) << 24 | uint32_t(pmt[pmt.size() - 3]) << 16 |
                  uint32_t(pmt[pmt.size() - 2]) << 8 | pmt[pmt.size() - 1]);
}

TEST_F(MpegtsSection, BadCrcIsDroppedTenTimesThenTolerated)
{
    Bytes bad = pmt;
    bad.back() ^= 1;
    for (int i = 1; i <= 10; i++) {
        qx_mpegts_write_section_data(ts, filter, bad.data(), int(bad.size()), 1);
        EXPECT_EQ(sink.calls, 0) << "copy " << i;
        EXPECT_EQ(ts->crc_validity[0x66], -i);
    }
    filter->u.section_filter.last_ver = 3;
    qx_mpegts_write_section_data(ts, filter, bad.data(), int(bad.size()), 1);
    EXPECT_EQ(sink.calls, 1);
    // The version check must not skip the next copy.
    EXPECT_EQ(filter->u.section_filter.last_ver, -1);
    // A good copy restores trust.
    qx_mpegts_write_section_data(ts, filter, pmt.data(), int(pmt.size()), 1);
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(ts->crc_validity[0x66], 100);
    qx_mpegts_write_section_data(ts, filter, bad.data(), int(bad.size()), 1);
    EXPECT_EQ(sink.calls, 2);
}

TEST_F(MpegtsSection, OversizedSectionIsAbandoned)
{
    // A declared length of 4093 + 3 bytes is above 4096: nothing is delivered
    // however many bytes follow.
    Bytes big = {0x02, 0xbf, 0xfd};
    big.resize(184, 0);
    qx_mpegts_write_section_data(ts, filter, big.data(), int(big.size()), 1);
    for (int i = 0; i < 30; i++)
        qx_mpegts_write_section_data(ts, filter, big.data(), int(big.size()), 0);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_LE(filter->u.section_filter.section_index, kMaxSectionSize);
}

TEST(MpegtsCore, SectionHeaderNeedsEightBytes)
{
    const uint8_t h[8] = {0x02, 0xb0, 0x17, 0x00, 0x01, 0xc3, 0x00, 0x00};
    SectionHeader sh;
    const uint8_t *p = h;
    ASSERT_EQ(qx_mpegts_parse_section_header(&sh, &p, h + 8), 0);
    EXPECT_EQ(sh.tid, 0x02);
    EXPECT_EQ(sh.id, 1);
    EXPECT_EQ(sh.version, 1);
    EXPECT_EQ(p, h + 8);
    p = h;
    EXPECT_EQ(qx_mpegts_parse_section_header(&sh, &p, h + 7), MXERROR_INVALIDDATA);
}

TEST(MpegtsCore, FiltersAreOnePerPid)
{
    auto *ts = static_cast<MpegTSContext *>(mx_mallocz(sizeof(MpegTSContext)));
    ASSERT_TRUE(ts);
    SectionSink sink;
    EXPECT_TRUE(qx_mpegts_open_section_filter(ts, 0x100, record_section, &sink, 1));
    EXPECT_FALSE(qx_mpegts_open_section_filter(ts, 0x100, record_section, &sink, 1));
    EXPECT_FALSE(qx_mpegts_open_section_filter(ts, kNbPidMax, record_section, &sink, 1));
    qx_mpegts_close_filter(ts, ts->pids[0x100]);
    EXPECT_EQ(ts->pids[0x100], nullptr);
    qx_mpegts_free_all(ts);
    mx_free(ts);
}

}  // namespace
