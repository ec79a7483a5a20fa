// The MPEG-TS demuxer through a session, against transport streams muxed by
// tstools (esmerge, es2ts). Oracles: ts2es extracts every PID, so the
// payloads of our packets must concatenate to exactly its output; the
// muxers' own frame counts; tsreport's PES timestamps and PCRs; mediainfo's
// stream facts. The damaged files are made from the good ones by
// scripts/make-ts-fixtures.sh.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "libmxformat/format_internal.h"
#include "libmxformat/mpegts.h"
#include "libmxformat/mpegts_internal.h"
#include "libmxutil/crc.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector and no error, so callers notice it only
// through a failed size check or comparison.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string ts_fixture(const std::string &name) { return mxtest::fixture("ts/" + name); }

// Files made by the tests, removed when the program ends.
struct TempFiles : ::testing::Environment {
    std::vector<std::string> paths;
    // Runs once after the last test. A name written several times, such as cut.ts, is listed
    // several times; the later removals fail and their result is ignored.
    void TearDown() override
    {
        for (const std::string &p : paths)
            std::remove(p.c_str());
    }
};
// Registration happens during static initialisation, before the tests run, so write_temp can rely
// on the pointer. GoogleTest takes ownership of the object and deletes it.
TempFiles *const g_temp_files =
    static_cast<TempFiles *>(::testing::AddGlobalTestEnvironment(new TempFiles));

// Writing the same name again replaces the old contents. The stream is closed when the function
// returns, so the data is on file before the caller opens the path.
std::string write_temp(const std::string &name, const Bytes &data)
{
    std::string path = ::testing::TempDir() + "mpegts_" + name;
    g_temp_files->paths.push_back(path);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return path;
}

// One "stream FILE PID TYPE PES FRAMES ORACLE" line of expected.txt.
struct Expected {
    // pid and stream_type are hexadecimal in the text. pes is compared with the number of packets
    // delivered, and oracle names the fixture that holds the expected payload bytes of the PID.
    std::string file;
    int pid;
    int stream_type;
    int pes;
    int frames;
    std::string oracle;
};

// The space added to kind makes it match a whole first word, and rfind with position 0 tests only
// the start of the line.
std::vector<std::string> expected_lines(const std::string &kind)
{
    std::ifstream f(ts_fixture("expected.txt"));
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);)
        if (line.rfind(kind + " ", 0) == 0)
            out.push_back(line);
    return out;
}

std::vector<Expected> expected_streams(const std::string &file)
{
    std::vector<Expected> out;
    for (const std::string &line : expected_lines("stream")) {
        std::istringstream in(line);
        std::string kind, pid, type;
        Expected e;
        in >> kind >> e.file >> pid >> type >> e.pes >> e.frames >> e.oracle;
        // Base 16 accepts the number with or without a 0x prefix.
        e.pid = std::stoi(pid, nullptr, 16);
        e.stream_type = std::stoi(type, nullptr, 16);
        // The order of the lines is kept. LostPacketFlagsItsPesPacket depends on it when it takes
        // element 0 for the PID 0x68.
        if (e.file == file)
            out.push_back(e);
    }
    return out;
}

// A copy of the fields the tests compare, because the MXPacket itself is emptied after each read.
// pos is the byte offset in the file.
struct Packet {
    int64_t pos, pts, dts;
    int size, flags;
};

struct StreamOut {
    Bytes data;
    std::vector<Packet> packets;
};

// If open_ret is negative, the other members keep their defaults. by_pid has entries only for PIDs
// that delivered a packet, but reading it with [] adds an empty one.
struct Demuxed {
    int open_ret = 0;
    int end_ret = 0;
    int nb_streams = 0;
    std::map<int, StreamOut> by_pid; // stream id -> output
    std::map<int, MXCodecID> codec;  // stream id -> codec
    std::map<int, std::vector<int>> programs; // program id -> stream ids
    int64_t packet_size = 0;
};

// kRaw takes packets straight from qx_read_packet, kFrame takes them through mx_read_frame.
enum class Stage { kRaw, kFrame };

// Opens path with fmt (nullptr: probe) and reads it to the end.
Demuxed demux(const std::string &path, const MXInputFormat *fmt, Stage stage = Stage::kRaw,
              MXDictionary *opts = nullptr)
{
    Demuxed d;
    MXFormatContext *s = nullptr;
    MXDictionary *o = nullptr;
    // Opening removes the options it recognises from the dictionary, so it gets a copy and the
    // caller's dictionary stays as it was.
    mx_dict_copy(&o, opts, 0);
    d.open_ret = mxformat_open_input(&s, path.c_str(), fmt, &o);
    mx_dict_free(&o);
    if (d.open_ret < 0)
        return d;
    MXPacket *pkt = mx_packet_alloc();
    int again = 0;
    for (;;) {
        int ret = stage == Stage::kRaw ? qx_read_packet(s, pkt) : mx_read_frame(s, pkt);
        // The counter runs over the whole file and is not reset by a good packet. After 9999
        // retries the next EAGAIN falls through to the error branch and ends the loop, so a
        // demuxer that stops making progress cannot hang the test.
        if (ret == MXERROR(EAGAIN) && ++again < 10000)
            continue;
        if (ret < 0) {
            d.end_ret = ret;
            break;
        }
        // The stream is looked up after the read because a read can add streams.
        MXStream *st = s->streams[pkt->stream_index];
        StreamOut &out = d.by_pid[st->id];
        // The bytes must be copied before the packet is released below.
        out.data.insert(out.data.end(), pkt->data, pkt->data + pkt->size);
        out.packets.push_back({pkt->pos, pkt->pts, pkt->dts, pkt->size, pkt->flags});
        mx_packet_unref(pkt);
    }
    mx_packet_free(&pkt);
    // Counted after the last read, so streams found along the way are included.
    d.nb_streams = int(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams; i++)
        d.codec[s->streams[i]->id] = s->streams[i]->codecpar->codec_id;
    // Programs refer to streams by index. The indexes are turned into ids here because the tests
    // think in PIDs and the order of streams is not fixed.
    for (unsigned i = 0; i < s->nb_programs; i++) {
        std::vector<int> ids;
        for (unsigned j = 0; j < s->programs[i]->nb_stream_indexes; j++)
            ids.push_back(s->streams[s->programs[i]->stream_index[j]]->id);
        d.programs[s->programs[i]->id] = ids;
    }
    // The option belongs to the demuxer's private context, hence the search through children, and
    // it has to be read before the input is closed.
    mx_opt_get_int(s, "ts_packetsize", MX_OPT_SEARCH_CHILDREN, &d.packet_size);
    mxformat_close_input(&s);
    return d;
}

// file only labels the messages; oracle_of selects the expected lines, so a damaged or reframed
// file can be held against the good one. A failed ASSERT_ leaves only this function, and the
// calling test goes on.
void expect_payloads(const Demuxed &d, const std::string &file, const std::string &oracle_of,
                     bool counts)
{
    std::vector<Expected> want = expected_streams(oracle_of);
    // Without this check an unreadable or unmatched expected.txt would let the loop pass without
    // comparing anything.
    ASSERT_FALSE(want.empty()) << oracle_of;
    for (const Expected &e : want) {
        auto it = d.by_pid.find(e.pid);
        ASSERT_NE(it, d.by_pid.end()) << file << " pid " << e.pid;
        Bytes es = read_file(ts_fixture(e.oracle));
        // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the two sizes and not
        // the full contents of both vectors.
        EXPECT_TRUE(it->second.data == es)
            << file << " pid " << e.pid << ": " << it->second.data.size() << " bytes, oracle "
            << es.size();
        if (counts) {
            EXPECT_EQ(int(it->second.packets.size()), e.pes) << file << " pid " << e.pid;
        }
    }
}

TEST(Mpegts, FixturesAreTheCommittedOnes)
{
    std::ifstream f(ts_fixture("SHA256SUMS"));
    int files = 0;
    for (std::string sum, name; f >> sum >> name; files++) {
        Bytes data = read_file(ts_fixture(name));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        // Each step writes two digits and a zero, and the next step overwrites that zero. Byte 0
        // goes to positions 0 and 1, byte 1 to 2 and 3, so a digest of 32 bytes ends as 64
        // characters.
        for (unsigned i = 0; i < len; i++)
            snprintf(hex + 2 * i, 3, "%02x", md[i]);
        EXPECT_EQ(std::string(hex), sum) << name;
    }
    // An unreadable list would run the loop zero times, and this lower bound turns that into a
    // failure.
    EXPECT_GE(files, 20);
}

TEST(Mpegts, PayloadsAndCountsEqualTheMuxersOutput)
{
    for (const char *name : {"h264_aac.ts", "h264_mp2_patpmt.ts", "h264_only.ts"}) {
        SCOPED_TRACE(name);
        Demuxed d = demux(ts_fixture(name), &qx_mpegts_demuxer);
        ASSERT_EQ(d.open_ret, 0);
        EXPECT_EQ(d.end_ret, MXERROR_EOF);
        EXPECT_EQ(d.packet_size, 188);
        expect_payloads(d, name, name, true);
        EXPECT_EQ(d.nb_streams, int(expected_streams(name).size()));
        for (const Expected &e : expected_streams(name)) {
            // Types 0x1b and 0x0f map to H.264 and AAC. The remaining type in these fixtures is
            // the layer II audio, which is reported under the MP3 codec id.
            MXCodecID want = e.stream_type == 0x1b   ? MX_CODEC_ID_H264
                             : e.stream_type == 0x0f ? MX_CODEC_ID_AAC
                                                     : MX_CODEC_ID_MP3;
            EXPECT_EQ(d.codec[e.pid], want) << e.pid;
        }
    }
}

TEST(Mpegts, AudioPacketsAreTheMuxersFrames)
{
    // One ADTS or layer II frame per PES packet: the muxer's frame count.
    for (const char *name : {"h264_aac.ts", "h264_mp2_patpmt.ts"}) {
        Demuxed d = demux(ts_fixture(name), &qx_mpegts_demuxer);
        ASSERT_EQ(d.open_ret, 0);
        for (const Expected &e : expected_streams(name)) {
            // Only the audio PID is compared, since the rule of one frame per PES packet is stated
            // for audio alone.
            if (e.pid == 0x67) {
                EXPECT_EQ(int(d.by_pid[0x67].packets.size()), e.frames) << name;
            }
        }
    }
}

TEST(Mpegts, TimestampsAndPositionsMatchTsreport)
{
    for (const char *name : {"h264_aac", "h264_mp2_patpmt"}) {
        SCOPED_TRACE(name);
        // Maps the file position where a PES packet starts to its pts and dts.
        std::map<int64_t, std::pair<int64_t, int64_t>> want;
        std::ifstream f(ts_fixture(std::string(name) + ".timestamps"));
        int64_t pos, pts, dts;
        while (f >> pos >> pts >> dts)
            want[pos] = {pts, dts};
        // Makes sure the timestamps were really read, because an empty map would agree with an
        // empty result.
        ASSERT_GT(want.size(), 50u);
        Demuxed d = demux(ts_fixture(std::string(name) + ".ts"), &qx_mpegts_demuxer);
        ASSERT_EQ(d.open_ret, 0);
        size_t seen = 0;
        for (const auto &[pid, out] : d.by_pid) {
            for (const Packet &p : out.packets) {
                // A packet's position is that of the transport packet it starts in, so it must be
                // a multiple of 188.
                EXPECT_EQ(p.pos % 188, 0) << p.pos;
                auto it = want.find(p.pos);
                // tsreport lists only PES packets that carry timestamps, so a position not on its
                // list must come out without one.
                if (it == want.end()) {
                    EXPECT_EQ(p.pts, MX_NOPTS_VALUE) << "pid " << pid << " at " << p.pos;
                    continue;
                }
                seen++;
                EXPECT_EQ(p.pts, it->second.first) << p.pos;
                EXPECT_EQ(p.dts, it->second.second) << p.pos;
            }
        }
        // The loop checks the packets it gets; this check finds listed timestamps that no packet
        // delivered.
        EXPECT_EQ(seen, want.size());
    }
}

TEST(Mpegts, ReadFrameDeliversTheSameBytes)
{
    Demuxed d = demux(ts_fixture("h264_aac.ts"), &qx_mpegts_demuxer, Stage::kFrame);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(d.end_ret, MXERROR_EOF);
    // Counts are not compared here because the expected numbers are PES packets, while
    // mx_read_frame may divide the same bytes differently.
    expect_payloads(d, "h264_aac.ts", "h264_aac.ts", false);
}

TEST(Mpegts, StreamFactsAgreeWithMediainfo)
{
    // "general file=F ... video=N audio=M" and one line per stream with its id.
    std::ifstream f(ts_fixture("mediainfo.txt"));
    std::string file;
    // File name, then stream id, then the kind of stream, "video" or "audio".
    std::map<std::string, std::map<int, std::string>> streams;
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string kind, field;
        in >> kind >> field;
        // Five characters are dropped before the file name and three before the stream id, which
        // is read as decimal. The name is kept in file for the stream lines that follow, so a
        // general line has to come before its streams.
        if (kind == "general")
            file = field.substr(5);
        else
            streams[file][std::stoi(field.substr(3))] = kind;
    }
    ASSERT_EQ(streams.size(), 3u);
    for (const auto &[name, ids] : streams) {
        Demuxed d = demux(ts_fixture(name), &qx_mpegts_demuxer);
        ASSERT_EQ(d.open_ret, 0) << name;
        EXPECT_EQ(d.nb_streams, int(ids.size())) << name;
        for (const auto &[id, kind] : ids) {
            ASSERT_TRUE(d.codec.count(id)) << name << " " << id;
            // The codec may differ from the name mediainfo uses, so only the media type of the
            // codec is compared.
            const MXCodecDescriptor *desc = mxcodec_descriptor_get(d.codec[id]);
            ASSERT_TRUE(desc);
            EXPECT_EQ(desc->type, kind == "video" ? MXMEDIA_TYPE_VIDEO : MXMEDIA_TYPE_AUDIO);
        }
    }
}

// ---- Packet sizes and framing ---------------------------------------------------------------

enum class Framing { kPrefix4, kTrailer16, kRtp };

// Copies the packets and adds the chosen framing from packet number from_packet on; earlier ones
// stay plain. An incomplete packet at the end of the input is dropped.
Bytes reframe(const Bytes &ts, Framing how, int from_packet = 0)
{
    Bytes out;
    for (size_t i = 0, n = 0; i + 188 <= ts.size(); i += 188, n++) {
        bool on = int(n) >= from_packet;
        if (on && how == Framing::kPrefix4) {
            // An arrival time whose bytes are never a sync byte.
            uint32_t t = uint32_t(n * 1000);
            // The mask limits the bytes to 0x3f, below the sync byte 0x47. Packet 1 has time 1000,
            // or 0x3e8, and gets the bytes 00 00 03 28.
            for (int b = 3; b >= 0; b--) {
                uint8_t v = uint8_t(t >> (8 * b)) & 0x3f;
                out.push_back(v);
            }
        }
        if (on && how == Framing::kRtp) {
            // An RTP header with version 2 and payload type 33, the packet number as sequence
            // number, then fixed timestamp and source fields. It makes the packets 200 bytes
            // apart, which is none of the sizes 188, 192 and 204.
            const uint8_t rtp[12] = {0x80, 0x21, uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 1, 0, 0, 0, 9};
            out.insert(out.end(), rtp, rtp + 12);
        }
        out.insert(out.end(), ts.begin() + long(i), ts.begin() + long(i + 188));
        if (on && how == Framing::kTrailer16)
            out.insert(out.end(), 16, 0x00);
    }
    return out;
}

TEST(Mpegts, OtherPacketSizesAndRtpHeadersCarryTheSamePayload)
{
    Bytes ts = read_file(ts_fixture("h264_aac.ts"));
    // size is the value expected in ts_packetsize. For RTP it is 188, since the distance of 200 is
    // not recognised and the demuxer falls back to plain packets, passing over the headers between
    // them.
    struct Case {
        const char *name;
        Framing how;
        int64_t size;
    } cases[] = {
        {"prefix192.ts", Framing::kPrefix4, 192},
        {"fec204.ts", Framing::kTrailer16, 204},
        {"rtp.ts", Framing::kRtp, 188},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before the file is opened, because the message about the packet
        // size is logged while opening.
        mxtest::LogCapture log;
        Demuxed d = demux(write_temp(c.name, reframe(ts, c.how)), &qx_mpegts_demuxer);
        ASSERT_EQ(d.open_ret, 0);
        EXPECT_EQ(d.end_ret, MXERROR_EOF);
        EXPECT_EQ(d.packet_size, c.size);
        expect_payloads(d, c.name, "h264_aac.ts", true);
        if (c.how == Framing::kRtp) {
            EXPECT_TRUE(log.contains("Could not detect TS packet size, defaulting to non-FEC/DVHS"));
        }
    }
}

TEST(Mpegts, PacketSizeChangesAfterElevenResynchronisations)
{
    // The first 60 packets (more than the 8192 bytes of the header scan) are
    // plain; 192-byte packets follow.
    Bytes ts = read_file(ts_fixture("h264_aac.ts"));
    mxtest::LogCapture log;
    // 60 x 188 = 11280 bytes, so the header scan sees only plain packets and settles on 188. The
    // change is met later, while reading.
    Demuxed d = demux(write_temp("mixed.ts", reframe(ts, Framing::kPrefix4, 60)),
                      &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_TRUE(log.contains("changing packet size to 192"));
    EXPECT_EQ(d.packet_size, 192);
    // The full payload is expected, so finding sync again at the change of size must not cost a
    // packet.
    expect_payloads(d, "mixed.ts", "h264_aac.ts", true);
}

// ---- Damaged input ------------------------------------------------------------------------

int count_flag(const StreamOut &out, int flag)
{
    // Counts the packets that have the flag set; the comparison with 0 makes each of them add
    // exactly 1, whatever the flag's value.
    int n = 0;
    for (const Packet &p : out.packets)
        n += (p.flags & flag) != 0;
    return n;
}

TEST(MpegtsDamaged, TruncatedMidPacketEndsWithTheLastWholePacket)
{
    mxtest::LogCapture log;
    Demuxed d = demux(ts_fixture("truncated.ts"), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(d.end_ret, MXERROR_EOF);
    for (int pid : {0x68, 0x67}) {
        char name[32];
        // The number is printed in lower-case hexadecimal, giving names such as truncated.0x68.es.
        // These hold the payload of the cut file itself, not of the complete one.
        snprintf(name, sizeof(name), "truncated.0x%x.es", pid);
        EXPECT_TRUE(d.by_pid[pid].data == read_file(ts_fixture(name))) << pid;
    }
    // The PES packets cut by the end are flushed, flagged and reported.
    EXPECT_GE(count_flag(d.by_pid[0x68], MX_PKT_FLAG_CORRUPT) +
                  count_flag(d.by_pid[0x67], MX_PKT_FLAG_CORRUPT),
              1);
    EXPECT_TRUE(log.contains("PES packet size mismatch"));
}

TEST(MpegtsDamaged, GarbageBetweenPacketsIsSkipped)
{
    mxtest::LogCapture log;
    Demuxed d = demux(ts_fixture("garbage.ts"), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(d.end_ret, MXERROR_EOF);
    // The extra bytes lie between packets, so the oracle of the undamaged file applies in full,
    // packet counts included.
    expect_payloads(d, "garbage.ts", "h264_aac.ts", true);
    EXPECT_FALSE(log.contains("max resync size reached"));
    EXPECT_EQ(count_flag(d.by_pid[0x68], MX_PKT_FLAG_CORRUPT), 0);
}

TEST(MpegtsDamaged, LostPacketFlagsItsPesPacket)
{
    mxtest::LogCapture log;
    Demuxed d = demux(ts_fixture("lost_packet.ts"), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    // The expected bytes leave out what the lost packet carried: the rest of that PES packet is
    // still delivered, only marked.
    EXPECT_TRUE(d.by_pid[0x68].data == read_file(ts_fixture("lost_packet.0x68.es")));
    EXPECT_TRUE(d.by_pid[0x67].data == read_file(ts_fixture("lost_packet.0x67.es")));
    // One transport packet is gone from one PID, so exactly one PES packet there may carry the
    // flag and none on the other PID.
    EXPECT_EQ(count_flag(d.by_pid[0x68], MX_PKT_FLAG_CORRUPT), 1);
    EXPECT_EQ(count_flag(d.by_pid[0x67], MX_PKT_FLAG_CORRUPT), 0);
    EXPECT_TRUE(log.contains("PES packet size mismatch"));
    // Nothing else is lost: the PES count stays.
    EXPECT_EQ(d.by_pid[0x68].packets.size(), size_t(expected_streams("h264_aac.ts")[0].pes));
}

TEST(MpegtsDamaged, PmtWithBadCrcLeavesStreamsToBeFoundByTheirPayload)
{
    Demuxed d = demux(ts_fixture("bad_pmt_crc.ts"), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    // Both streams have to be created from PES packets alone, without a PMT that names them.
    EXPECT_EQ(d.nb_streams, 2);
    // No PMT was accepted: no codec came from the stream types.
    EXPECT_NE(d.codec[0x68], MX_CODEC_ID_H264);
    expect_payloads(d, "bad_pmt_crc.ts", "h264_aac.ts", true);
}

TEST(MpegtsDamaged, PmtWithBadCrcIsAcceptedAfterTenFailures)
{
    // Every one of the 11 PMT copies has a bad CRC; the 11th is taken.
    Demuxed d = demux(ts_fixture("bad_pmt_crc_all.ts"), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(d.codec[0x68], MX_CODEC_ID_H264);
    EXPECT_EQ(d.codec[0x67], MX_CODEC_ID_MP3);
    // The first ten copies of the table are refused, yet no payload may be lost while the demuxer
    // waits for the eleventh.
    expect_payloads(d, "bad_pmt_crc_all.ts", "h264_mp2_patpmt.ts", true);
}

TEST(MpegtsDamaged, PidMovesToAnotherProgram)
{
    Demuxed d = demux(ts_fixture("pid_moves.ts"), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    ASSERT_EQ(d.programs.size(), 2u);
    // 0x67 must be listed under program 2 only. Finding it in both lists would mean that the move
    // left the old entry behind.
    EXPECT_EQ(d.programs[1], std::vector<int>{0x68});
    EXPECT_EQ(d.programs[2], std::vector<int>{0x67});
    // The move must reuse the existing stream and not add another one for the same PID.
    EXPECT_EQ(d.nb_streams, 2);
    EXPECT_TRUE(d.by_pid[0x68].data == read_file(ts_fixture("pid_moves.0x68.es")));
    EXPECT_TRUE(d.by_pid[0x67].data == read_file(ts_fixture("pid_moves.0x67.es")));
}

TEST(MpegtsDamaged, EveryPrefixOpensOrFailsCleanly)
{
    // Cut at sizes that end inside tables, PES headers and payloads.
    Bytes ts = read_file(ts_fixture("h264_aac.ts"));
    // 187 and 188 lie on both sides of one packet. 1880 is ten whole packets, 1890 is ten and 10
    // bytes, and 2068 is eleven. 8192 is the size of the header scan.
    for (size_t n : {0, 1, 187, 188, 1021, 1880, 1890, 2068, 5000, 8192, 20000}) {
        Bytes cut(ts.begin(), ts.begin() + long(n));
        Demuxed d = demux(write_temp("cut.ts", cut), &qx_mpegts_demuxer);
        // Refusing to open so short a file is a valid result; the checks below are for the cuts
        // that do open.
        if (d.open_ret < 0)
            continue;
        EXPECT_TRUE(d.end_ret == MXERROR_EOF || d.end_ret == MXERROR_INVALIDDATA) << n;
        size_t total = 0;
        for (const auto &[pid, out] : d.by_pid)
            total += out.data.size();
        // Payload is only part of the input, so more output than input would mean that bytes were
        // delivered twice or read from beyond the data.
        EXPECT_LE(total, n) << n;
    }
}

// ---- mpegtsraw ------------------------------------------------------------------------------

TEST(Mpegts, RawDemuxerGivesEveryTransportPacketWithPcrTiming)
{
    // tsreport: the PCR PID's first two PCRs at 1880 (packet 10) and 6204
    // (packet 33).
    std::istringstream in(expected_lines("pcr")[0]);
    std::string kind, file, pid;
    int64_t pos1, pcr1, pos2, pcr2;
    in >> kind >> file >> pid >> pos1 >> pcr1 >> pos2 >> pcr2;
    // The time one transport packet takes, in units of 27 MHz. The two PCRs are (6204 - 1880) /
    // 188 = 23 packets apart, so their difference is divided by 23.
    int64_t incr = (pcr2 - pcr1) / ((pos2 - pos1) / 188);
    // The first PCR is in packet 10, so going back ten steps gives the time of packet 0.
    int64_t start = pcr1 - incr * (pos1 / 188);

    MXFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_open_input(&s, ts_fixture(file).c_str(), &mx_mpegtsraw_demuxer, nullptr), 0);
    ASSERT_EQ(s->nb_streams, 1u);
    EXPECT_EQ(s->streams[0]->codecpar->codec_id, MX_CODEC_ID_MPEG2TS);
    EXPECT_EQ(s->streams[0]->time_base.den, 27000000);
    EXPECT_EQ(s->streams[0]->start_time, start);
    // One packet is 188 x 8 = 1504 bits and lasts incr ticks of a 27 MHz clock.
    EXPECT_EQ(s->bit_rate, 188 * 8 * 27000000LL / incr);
    Bytes all;
    MXPacket *pkt = mx_packet_alloc();
    int64_t n = 0;
    while (qx_read_packet(s, pkt) == 0) {
        EXPECT_EQ(pkt->size, 188);
        // Times are spaced evenly from the start using the first two PCRs, so packet n is at start
        // + n x incr whatever later PCRs say.
        EXPECT_EQ(pkt->pts, start + n * incr);
        EXPECT_EQ(pkt->duration, incr);
        all.insert(all.end(), pkt->data, pkt->data + pkt->size);
        n++;
        mx_packet_unref(pkt);
    }
    mx_packet_free(&pkt);
    mxformat_close_input(&s);
    // The raw demuxer hands over whole transport packets, headers included, so joined together
    // they give the file again.
    EXPECT_TRUE(all == read_file(ts_fixture(file)));
}

// ---- Feeding interface --------------------------------------------------------------------

TEST(Mpegts, ParsePacketFeedsTheSameStreams)
{
    Bytes ts = read_file(ts_fixture("h264_aac.ts"));
    MXFormatContext *s = mxformat_alloc_context();
    ASSERT_TRUE(s);
    // The parser is fed from memory, without an opened input. Streams it finds are added to s,
    // which therefore has to outlive ctx.
    MpegTSContext *ctx = mxpriv_mpegts_parse_open(s);
    ASSERT_TRUE(ctx);
    std::map<int, Bytes> out;
    MXPacket *pkt = mx_packet_alloc();
    // A stray byte in front: skipped one at a time.
    Bytes input = {0x00};
    input.insert(input.end(), ts.begin(), ts.end());
    size_t off = 0;
    while (off < input.size()) {
        // A result of zero or more is the number of input bytes used up to the end of the returned
        // packet. The next call has to continue exactly there; a negative result means no further
        // packet came out.
        int ret = mxpriv_mpegts_parse_packet(ctx, pkt, input.data() + off, int(input.size() - off));
        if (ret < 0)
            break;
        off += size_t(ret);
        out[s->streams[pkt->stream_index]->id].insert(out[s->streams[pkt->stream_index]->id].end(),
                                                       pkt->data, pkt->data + pkt->size);
        mx_packet_unref(pkt);
    }
    // last is a second name for pkt, so freeing pkt below covers both.
    MXPacket *last = pkt;
    // A PES packet still being collected when the input ends has no later start packet to push it
    // out, so it is fetched with a flush.
    if (qx_mpegts_flush_pes(ctx, last) > 0) {
        out[s->streams[last->stream_index]->id].insert(out[s->streams[last->stream_index]->id].end(),
                                                        last->data, last->data + last->size);
        mx_packet_unref(last);
    }
    mx_packet_free(&pkt);
    // Closed before the format context it was opened with is freed.
    mxpriv_mpegts_parse_close(ctx);
    EXPECT_TRUE(out[0x68] == read_file(ts_fixture("h264_aac.0x68.es")));
    EXPECT_TRUE(out[0x67] == read_file(ts_fixture("h264_aac.0x67.es")));
    mxformat_free_context(s);
}

}  // namespace

// ---- Hand-made streams --------------------------------------------------------------------

namespace {

// vector::insert at the end trips a false -Warray-bounds of gcc 12 on armv7.
void append(Bytes &d, const Bytes &src)
{
    // The old size is taken before growing and marks where the copy goes. src must not be d
    // itself, since the resize would change it as well.
    size_t n = d.size();
    d.resize(n + src.size());
    std::copy(src.begin(), src.end(), d.begin() + long(n));
}

// A PSI section with its CRC (ISO/IEC 13818-1 2.4.4.11).
Bytes psi_section(int tid, int id, int version, const Bytes &body)
{
    // The length field counts what follows it: 5 more header bytes, the body and 4 bytes of CRC. A
    // PAT with one program has a 4-byte body, so the length is 13 and the whole section 16 bytes.
    int length = 5 + int(body.size()) + 4;
    // The 12-bit length is split over two bytes, with its upper bits beside the fixed 0xb0. In the
    // sixth byte the version sits above the lowest bit, which marks the table as current. The last
    // two bytes say section 0 of 0.
    Bytes s = {uint8_t(tid), uint8_t(0xb0 | (length >> 8)), uint8_t(length), uint8_t(id >> 8),
               uint8_t(id), uint8_t(0xc1 | (version << 1)), 0, 0};
    append(s, body);
    // mx_crc keeps the MSB-first register byte-swapped: its low byte goes first.
    uint32_t crc = mx_crc(mx_crc_get_table(MX_CRC_32_IEEE), UINT32_MAX, s.data(), s.size());
    for (int b = 0; b < 4; b++)
        s.push_back(uint8_t(crc >> (8 * b)));
    return s;
}

// An entry takes four bytes: the program number, then the 13-bit PID below three reserved bits.
// Program 1 on PID 0x100 becomes 00 01 e1 00. The transport stream id is fixed at 1, which
// SdtNamesTheProgram reads back.
Bytes pat(const std::vector<std::pair<int, int>> &programs, int version = 0)
{
    Bytes body;
    for (auto [n, pid] : programs)
        body.insert(body.end(), {uint8_t(n >> 8), uint8_t(n), uint8_t(0xe0 | (pid >> 8)), uint8_t(pid)});
    return psi_section(0x00, 1, version, body);
}

// descriptors holds bytes that are already encoded, and it may be several descriptors joined with
// cat.
struct Es {
    int type;
    int pid;
    Bytes descriptors;
};

// Both descriptor lengths are 12-bit fields under four reserved bits, and both may be zero. The
// PCR PID does not have to be one of the listed streams.
Bytes pmt(int program, int pcr_pid, const Bytes &program_descriptors, const std::vector<Es> &streams,
          int version = 0)
{
    Bytes body = {uint8_t(0xe0 | (pcr_pid >> 8)), uint8_t(pcr_pid),
                  uint8_t(0xf0 | (program_descriptors.size() >> 8)), uint8_t(program_descriptors.size())};
    append(body, program_descriptors);
    for (const Es &e : streams) {
        body.insert(body.end(), {uint8_t(e.type), uint8_t(0xe0 | (e.pid >> 8)), uint8_t(e.pid),
                                 uint8_t(0xf0 | (e.descriptors.size() >> 8)),
                                 uint8_t(e.descriptors.size())});
        append(body, e.descriptors);
    }
    return psi_section(0x02, program, version, body);
}

// The length is a single byte, so body may have at most 255 bytes.
Bytes descriptor(int tag, const Bytes &body)
{
    Bytes d(body.size() + 2);
    d[0] = uint8_t(tag);
    d[1] = uint8_t(body.size());
    std::copy(body.begin(), body.end(), d.begin() + 2);
    return d;
}

// Leaves out the terminating zero, because strings inside descriptors are delimited by their
// length.
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        append(out, p);
    return out;
}

// Builds a transport stream in memory, packet by packet. cc remembers the last continuity counter
// used on a PID, so sections and PES packets can be mixed freely and still count correctly.
struct TsBuilder {
    Bytes out;
    std::map<int, int> cc;

    // One packet; a payload shorter than 184 bytes is preceded by stuffing.
    void packet(int pid, bool start, const Bytes &payload, bool tei = false, int pcr = -1)
    {
        Bytes p = {0x47, uint8_t((tei ? 0x80 : 0) | (start ? 0x40 : 0) | (pid >> 8)), uint8_t(pid)};
        // The first packet of a PID gets counter 0, and the counter wraps from 15 to 0.
        int c = cc.count(pid) ? (cc[pid] + 1) & 15 : 0;
        cc[pid] = c;
        // A PCR needs 8 of the 184 bytes: the adaptation field length, the flags and 6 bytes of
        // PCR. With a PCR the payload may therefore have at most 176 bytes.
        size_t room = pcr >= 0 ? 176 : 184;
        if (payload.size() < room || pcr >= 0) {
            p.push_back(uint8_t(0x30 | c));
            // The length byte does not count itself, hence 183. A payload of 100 bytes gives 83,
            // and 4 + 1 + 83 + 100 = 188. A payload of 183 gives 0, where the length byte alone
            // fills the gap.
            int af_len = 183 - int(payload.size());
            p.push_back(uint8_t(af_len));
            if (af_len > 0) {
                Bytes af(size_t(af_len), 0xff);
                // The first byte holds the flags. Zero announces no optional fields, so the
                // remaining 0xff bytes are plain stuffing.
                af[0] = 0;
                if (pcr >= 0) {
                    int64_t base = pcr;
                    // The flag says that a PCR follows. Its 33-bit base is spread over four bytes
                    // and the top bit of the fifth; 0x7e fills the six reserved bits and the
                    // extension is zero.
                    af[0] = 0x10;
                    af[1] = uint8_t(base >> 25);
                    af[2] = uint8_t(base >> 17);
                    af[3] = uint8_t(base >> 9);
                    af[4] = uint8_t(base >> 1);
                    af[5] = uint8_t((base & 1) << 7 | 0x7e);
                    af[6] = 0;
                }
                append(p, af);
            }
        } else {
            p.push_back(uint8_t(0x10 | c));
        }
        append(p, payload);
        // Catches a payload that is too long for a single packet, including a section passed in by
        // section().
        EXPECT_EQ(p.size(), 188u);
        append(out, p);
    }
    void section(int pid, const Bytes &sec)
    {
        // The leading zero is the pointer field: the section starts right after it. One packet has
        // to hold everything, so a section may have at most 183 bytes.
        Bytes payload = {0};
        append(payload, sec);
        packet(pid, true, payload);
    }
    // A PES packet; length 0 (unbounded) when unbounded is set.
    void pes(int pid, int stream_id, const Bytes &data, int64_t pts = -1, bool unbounded = false,
             bool tei = false)
    {
        // The nine fixed header bytes: start code, stream id, two length bytes filled in below,
        // then the flags. 0x80 in the eighth byte announces a PTS, and the last byte gives the 5
        // bytes it takes.
        Bytes h = {0, 0, 1, uint8_t(stream_id), 0, 0, 0x80, uint8_t(pts >= 0 ? 0x80 : 0),
                   uint8_t(pts >= 0 ? 5 : 0)};
        if (pts >= 0)
            h.insert(h.end(), {uint8_t(0x21 | ((pts >> 29) & 0x0e)), uint8_t(pts >> 22),
                               uint8_t(((pts >> 14) & 0xfe) | 1), uint8_t(pts >> 7),
                               uint8_t(((pts << 1) & 0xfe) | 1)});
        // The length counts what follows the length field. With a PTS and 100 data bytes it is 14
        // - 6 + 100 = 108.
        size_t len = h.size() - 6 + data.size();
        // A length that does not fit in 16 bits is left at zero, just like one that is unbounded
        // on request.
        if (!unbounded && len < 65536) {
            h[4] = uint8_t(len >> 8);
            h[5] = uint8_t(len);
        }
        Bytes all = cat({h, data});
        // Only the first piece is marked as a start and may carry the error indicator. The last
        // piece is usually shorter, and packet() fills it up with stuffing.
        for (size_t off = 0; off < all.size(); off += 184) {
            size_t n = all.size() - off < 184 ? all.size() - off : 184;
            packet(pid, off == 0, Bytes(all.begin() + long(off), all.begin() + long(off + n)),
                   tei && off == 0);
        }
    }
};

// The bytes rise by 7 modulo 256, so neighbours differ and a lost, repeated or shifted piece shows
// up in a comparison. Different seeds tell the packets of a test apart.
Bytes payload(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

}  // namespace

TEST(MpegtsCrafted, DescriptorsSetCodecsLanguagesAndDispositions)
{
    // The language code is followed by the audio type; 3 is the value that must set the visually
    // impaired disposition.
    Bytes lang = descriptor(0x0a, cat({text("eng"), {0x03}}));
    Bytes hevc_reg = descriptor(0x05, text("HEVC"));
    Bytes ac3 = descriptor(0x6a, {0x00});
    // The tag 7 is expected below as stream_identifier 8, so the field holds the tag plus one.
    Bytes stream_id = descriptor(0x52, {0x07});
    // Two entries of a language and two bytes each. The languages are joined as "deu,fra", and the
    // two-byte rests, 09 00 and 11 88, become the four bytes of extradata.
    Bytes teletext = descriptor(0x56, cat({text("deu"), {0x09, 0x00}, text("fra"), {0x11, 0x88}}));
    Bytes subtitle = descriptor(0x59, cat({text("swe"), {0x20, 0x00, 0x02, 0x00, 0x03}}));
    Bytes opus = cat({descriptor(0x05, text("Opus")), descriptor(0x7f, {0x80, 0x02})});
    // The second byte is 0x05. Its lowest bit says that a language code follows, the value 1 above
    // the two lowest bits is the classification, and the clear top bit marks the stream as
    // depending on another one.
    Bytes supplementary = descriptor(0x7f, cat({{0x06, 0x01 | (0x01 << 2)}, text("spa")}));
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    b.section(0x100, pmt(1, 0x101, {},
                         {{0x0f, 0x101, lang},
                          {0x06, 0x102, hevc_reg},
                          {0x06, 0x103, cat({ac3, stream_id})},
                          {0x06, 0x104, teletext},
                          {0x06, 0x105, subtitle},
                          {0x06, 0x106, opus},
                          {0x0f, 0x107, supplementary}}));
    for (int pid = 0x101; pid <= 0x107; pid++)
        b.pes(pid, 0xc0, payload(100, uint8_t(pid)), 900);
    // Packets of the null PID belong to no stream. They bring the file to 17 packets, or 3196
    // bytes.
    for (int i = 0; i < 8; i++)
        b.packet(0x1fff, false, Bytes(184, 0xff));

    MXFormatContext *s = nullptr;
    std::string path = write_temp("descriptors.ts", b.out);
    ASSERT_EQ(mxformat_open_input(&s, path.c_str(), &qx_mpegts_demuxer, nullptr), 0);
    std::map<int, MXStream *> st;
    for (unsigned i = 0; i < s->nb_streams; i++)
        st[s->streams[i]->id] = s->streams[i];
    ASSERT_EQ(st.size(), 7u);
    // Returns an empty string when the stream has no language, so the comparison fails without
    // reading through a null pointer.
    auto language = [](MXStream *x) {
        MXDictionaryEntry *e = mx_dict_get(x->metadata, "language", nullptr, 0);
        return std::string(e ? e->value : "");
    };
    EXPECT_EQ(language(st[0x101]), "eng");
    EXPECT_TRUE(st[0x101]->disposition & MX_DISPOSITION_VISUAL_IMPAIRED);
    EXPECT_EQ(st[0x102]->codecpar->codec_id, MX_CODEC_ID_HEVC);
    EXPECT_EQ(st[0x102]->codecpar->codec_tag, qx_mpegts_tag('H', 'E', 'V', 'C'));
    EXPECT_EQ(st[0x103]->codecpar->codec_id, MX_CODEC_ID_AC3);
    EXPECT_EQ(st[0x103]->stream_identifier, 8);
    EXPECT_EQ(st[0x104]->codecpar->codec_id, MX_CODEC_ID_DVB_TELETEXT);
    EXPECT_EQ(language(st[0x104]), "deu,fra");
    // Stops the test here if the size is wrong, because the next statement reads four bytes from
    // extradata.
    ASSERT_EQ(st[0x104]->codecpar->extradata_size, 4);
    EXPECT_EQ(Bytes(st[0x104]->codecpar->extradata, st[0x104]->codecpar->extradata + 4),
              (Bytes{0x09, 0x00, 0x11, 0x88}));
    EXPECT_EQ(st[0x105]->codecpar->codec_id, MX_CODEC_ID_DVB_SUBTITLE);
    EXPECT_TRUE(st[0x105]->disposition & MX_DISPOSITION_HEARING_IMPAIRED);
    EXPECT_EQ(st[0x105]->codecpar->extradata_size, 5);
    EXPECT_EQ(language(st[0x105]), "swe");
    EXPECT_EQ(st[0x106]->codecpar->codec_id, MX_CODEC_ID_OPUS);
    ASSERT_EQ(st[0x106]->codecpar->extradata_size, 19);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(st[0x106]->codecpar->extradata), 8), "OpusHead");
    EXPECT_EQ(st[0x106]->codecpar->extradata[9], 2);
    EXPECT_EQ(language(st[0x107]), "spa");
    EXPECT_TRUE(st[0x107]->disposition & MX_DISPOSITION_VISUAL_IMPAIRED);
    EXPECT_TRUE(st[0x107]->disposition & MX_DISPOSITION_DESCRIPTIONS);
    EXPECT_TRUE(st[0x107]->disposition & MX_DISPOSITION_DEPENDENT);
    mxformat_close_input(&s);
}

TEST(MpegtsCrafted, HdmvTrueHdPidCarriesASecondAc3Stream)
{
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    // The registration stands at program level and decides how type 0x83 is understood: as TrueHD
    // with an AC-3 stream on the same PID.
    b.section(0x100, pmt(1, 0x1100, descriptor(0x05, text("HDMV")), {{0x83, 0x1100, {}}}));
    for (int i = 0; i < 8; i++)
        b.pes(0x1100, 0xfd, payload(50, uint8_t(i)), 900 * i);
    MXFormatContext *s = nullptr;
    std::string path = write_temp("hdmv.ts", b.out);
    ASSERT_EQ(mxformat_open_input(&s, path.c_str(), &qx_mpegts_demuxer, nullptr), 0);
    ASSERT_EQ(s->nb_streams, 2u);
    EXPECT_EQ(s->streams[0]->codecpar->codec_id, MX_CODEC_ID_TRUEHD);
    EXPECT_EQ(s->streams[1]->codecpar->codec_id, MX_CODEC_ID_AC3);
    EXPECT_EQ(s->streams[1]->id, 0x1100);
    ASSERT_EQ(s->nb_programs, 1u);
    // Both streams have the id 0x1100, so the program has to list them by index, once for each.
    EXPECT_EQ(s->programs[0]->nb_stream_indexes, 2u);
    mxformat_close_input(&s);
}

TEST(MpegtsCrafted, PmtListingItsOwnPidCreatesNoStream)
{
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    // The table claims that its own PID 0x100 carries video. That PID already belongs to the
    // section filter, so the entry must be passed over and the one after it still be handled.
    b.section(0x100, pmt(1, 0x101, {}, {{0x1b, 0x100, {}}, {0x0f, 0x101, {}}}));
    b.pes(0x101, 0xc0, payload(100, 1), 900);
    MXFormatContext *s = nullptr;
    std::string path = write_temp("selfpid.ts", b.out);
    MXDictionary *o = nullptr;
    ASSERT_EQ(mxformat_open_input(&s, path.c_str(), &qx_mpegts_demuxer, &o), 0);
    // Only the unannounced PID can appear, and only once its packets are read.
    for (unsigned i = 0; i < s->nb_streams; i++)
        EXPECT_NE(s->streams[i]->id, 0x100);
    mxformat_close_input(&s);
    mx_dict_free(&o);
}

TEST(MpegtsCrafted, SdtNamesTheProgram)
{
    // The service type, then two strings with a length byte in front: 4 for the provider "MXTV"
    // and 6 for the name "Demo 1".
    Bytes service = descriptor(0x48, cat({{0x01, 4}, text("MXTV"), {6}, text("Demo 1")}));
    // The service id in the fourth and fifth byte is 1. It equals the program number in the PAT,
    // and this is how the names find their program.
    Bytes body = {0x00, 0x01, 0xff, 0x00, 0x01, 0xfc, uint8_t(0xf0 | (service.size() >> 8)),
                  uint8_t(service.size())};
    append(body, service);
    TsBuilder b;
    // The SDT comes before the PAT and the PMT, so the names must still be there once the program
    // has been announced in full.
    b.section(0x11, psi_section(0x42, 1, 0, body));
    b.section(0, pat({{1, 0x100}}));
    b.section(0x100, pmt(1, 0x101, {}, {{0x0f, 0x101, {}}}));
    b.pes(0x101, 0xc0, payload(100, 1), 900);
    MXFormatContext *s = nullptr;
    std::string path = write_temp("sdt.ts", b.out);
    ASSERT_EQ(mxformat_open_input(&s, path.c_str(), &qx_mpegts_demuxer, nullptr), 0);
    ASSERT_EQ(s->nb_programs, 1u);
    MXDictionaryEntry *name = mx_dict_get(s->programs[0]->metadata, "service_name", nullptr, 0);
    MXDictionaryEntry *provider = mx_dict_get(s->programs[0]->metadata, "service_provider", nullptr, 0);
    ASSERT_TRUE(name && provider);
    EXPECT_STREQ(name->value, "Demo 1");
    EXPECT_STREQ(provider->value, "MXTV");
    EXPECT_EQ(s->programs[0]->pcr_pid, 0x101);
    EXPECT_EQ(s->ts_id, 1);
    mxformat_close_input(&s);
}

TEST(MpegtsCrafted, UnboundedPesIsSplitAtTheLimitOrEndedByTheNextStart)
{
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    b.section(0x100, pmt(1, 0x101, {}, {{0x1b, 0x101, {}}}));
    // 250000 bytes exceed the limit for one packet, so this PES packet has to come out in two
    // parts.
    Bytes big = payload(250000, 3);
    Bytes small = payload(5000, 9);
    b.pes(0x101, 0xe0, big, 1000, true);
    b.pes(0x101, 0xe0, small, 4000, true);
    // Its start ends the 5000-byte PES packet before it, which has no length of its own to end by.
    b.pes(0x101, 0xe0, payload(10, 1), 7000, true);
    Demuxed d = demux(write_temp("unbounded.ts", b.out), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    const StreamOut &out = d.by_pid[0x101];
    ASSERT_GE(out.packets.size(), 3u);
    // Cut at the last transport packet that still fits the 204800 bytes.
    EXPECT_LE(out.packets[0].size, kMaxPesPayload);
    EXPECT_GT(out.packets[0].size, kMaxPesPayload - 184);
    EXPECT_EQ(out.packets[0].pts, 1000);
    // The first transport packet holds 170 data bytes after the 14-byte header. 170 + 1112 x 184 =
    // 204778 is the last sum within the limit, which leaves 45222 bytes for the second part.
    EXPECT_EQ(out.packets[1].size, int(big.size()) - out.packets[0].size);
    // The second part has no PES header of its own, and repeating the old timestamp would be
    // wrong.
    EXPECT_EQ(out.packets[1].pts, MX_NOPTS_VALUE);
    EXPECT_EQ(out.packets[2].size, int(small.size()));
    EXPECT_EQ(out.packets[2].pts, 4000);
    EXPECT_TRUE(Bytes(out.data.begin(), out.data.begin() + long(big.size())) == big);
    // With no declared length, neither the split nor the end at the next start may count as a size
    // mismatch.
    for (const Packet &p : out.packets)
        EXPECT_EQ(p.flags & MX_PKT_FLAG_CORRUPT, 0);
}

// A start packet may end inside the PES header: the rest comes with the next
// packet of the PID, wherever the cut falls.
TEST(MpegtsCrafted, PesHeaderCutBetweenTransportPackets)
{
    const Bytes data = payload(400, 5);
    const int64_t pts = 0x1f00ff0f1LL; // every PTS byte matters
    // The header is 14 bytes long. Cuts up to 6 fall in the start code, stream id and length or
    // right behind them, 7 to 9 in the flags and the header length, and 10 and 13 inside the
    // timestamp.
    for (int cut : {1, 3, 5, 6, 7, 8, 9, 10, 13}) {
        SCOPED_TRACE(cut);
        TsBuilder whole;
        whole.pes(0x101, 0xc0, data, pts);
        // The same PES packet again, its first cut bytes alone in the start packet.
        const Bytes &ts = whole.out;
        Bytes pes_bytes;
        for (size_t i = 0; i < ts.size(); i += 188) {
            const uint8_t *pk = &ts[i];
            // Finds where the payload begins: after the 4 header bytes and, if there is an
            // adaptation field, after its length byte and contents. This recovers the PES bytes
            // without the stuffing.
            size_t off = 4 + ((pk[3] & 0x20) ? 1 + pk[4] : 0);
            pes_bytes.insert(pes_bytes.end(), pk + off, pk + 188);
        }
        TsBuilder b;
        b.section(0, pat({{1, 0x100}}));
        b.section(0x100, pmt(1, 0x101, {}, {{0x0f, 0x101, {}}}));
        // The start packet carries only the first cut bytes, and stuffing in front of them fills
        // the rest.
        b.packet(0x101, true, Bytes(pes_bytes.begin(), pes_bytes.begin() + cut));
        for (size_t off = size_t(cut); off < pes_bytes.size(); off += 184) {
            size_t n = std::min<size_t>(184, pes_bytes.size() - off);
            b.packet(0x101, false,
                     Bytes(pes_bytes.begin() + long(off), pes_bytes.begin() + long(off + n)));
        }
        // A second PES packet shows that the demuxer is back in step after the divided header.
        b.pes(0x101, 0xc0, payload(10, 1), pts + 1800);
        Demuxed d = demux(write_temp("cut_header.ts", b.out), &qx_mpegts_demuxer);
        ASSERT_EQ(d.open_ret, 0);
        const StreamOut &out = d.by_pid[0x101];
        ASSERT_EQ(out.packets.size(), 2u);
        EXPECT_EQ(out.packets[0].pts, pts);
        EXPECT_EQ(out.packets[0].size, int(data.size()));
        EXPECT_EQ(out.packets[0].flags & MX_PKT_FLAG_CORRUPT, 0);
        EXPECT_TRUE(Bytes(out.data.begin(), out.data.begin() + long(data.size())) == data);
        EXPECT_EQ(out.packets[1].pts, pts + 1800);
    }
}

TEST(MpegtsCrafted, BytesAfterACompletePesAreIgnored)
{
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    b.section(0x100, pmt(1, 0x101, {}, {{0x0f, 0x101, {}}}));
    Bytes first = payload(100, 1);
    b.pes(0x101, 0xc0, first, 900);
    // A continuation packet although the PES packet above is complete.
    b.packet(0x101, false, payload(184, 7));
    // The counters run on through the stray packet, so it is not a discontinuity. The next start
    // must begin a new PES packet as usual.
    b.pes(0x101, 0xc0, payload(100, 2), 1800);
    Demuxed d = demux(write_temp("stray.ts", b.out), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    const StreamOut &out = d.by_pid[0x101];
    ASSERT_EQ(out.packets.size(), 2u);
    EXPECT_TRUE(Bytes(out.data.begin(), out.data.begin() + 100) == first);
    EXPECT_EQ(out.packets[1].pts, 1800);
}

TEST(MpegtsCrafted, TransportErrorIndicatorMarksThePacketCorrupt)
{
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    b.section(0x100, pmt(1, 0x101, {}, {{0x0f, 0x101, {}}}));
    b.pes(0x101, 0xc0, payload(300, 1), 900);
    // 314 bytes with the header take two transport packets, and only the first has the error
    // indicator. The whole PES packet must be flagged, while its neighbours stay clean of the
    // flag.
    b.pes(0x101, 0xc0, payload(300, 2), 1800, false, true);
    b.pes(0x101, 0xc0, payload(300, 3), 2700);
    Demuxed d = demux(write_temp("tei.ts", b.out), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    const StreamOut &out = d.by_pid[0x101];
    ASSERT_EQ(out.packets.size(), 3u);
    EXPECT_EQ(out.packets[0].flags & MX_PKT_FLAG_CORRUPT, 0);
    EXPECT_NE(out.packets[1].flags & MX_PKT_FLAG_CORRUPT, 0);
    EXPECT_EQ(out.packets[2].flags & MX_PKT_FLAG_CORRUPT, 0);
}

// A counter jump inside a PES packet is a lost packet unless the adaptation
// field announces a discontinuity; a counter that stays put on a packet with
// payload is one too.
TEST(MpegtsCrafted, ContinuityCounterJumpsAndAnnouncedDiscontinuities)
{
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    b.section(0x100, pmt(1, 0x101, {}, {{0x0f, 0x101, {}}}));
    // Two transport packets; the second (with stuffing) gets its counter
    // moved by jump.
    auto two_packet_pes = [&](int seed, int64_t pts, int jump, bool announce) {
        // Remembers where this PES packet starts. Its 314 bytes fill one transport packet and
        // leave 130 for the second, which therefore has stuffing and a flags byte at offset 5.
        size_t at = b.out.size();
        b.pes(0x101, 0xc0, payload(300, uint8_t(seed)), pts);
        // This pointer is valid only until out grows again, so the changes are made before the
        // next packet is added.
        uint8_t *second = &b.out[at + 188];
        int cc = ((second[3] & 15) + jump) & 15;
        second[3] = uint8_t((second[3] & 0xf0) | cc);
        // The builder goes on from the changed counter. Otherwise the next PES packet would start
        // with a second jump.
        b.cc[0x101] = cc;
        if (announce)
            second[5] |= 0x80; // discontinuity_indicator
    };
    two_packet_pes(1, 900, 0, false);
    two_packet_pes(2, 1800, 5, true);
    two_packet_pes(3, 2700, 0, false);
    // The counters run 0 1, 2 8, 9 10, 11 3, 4 4, 5 6. The step from 2 to 8 is announced, whereas
    // 11 to 3 and the repeated 4 are not.
    two_packet_pes(4, 3600, 7, false);
    two_packet_pes(5, 4500, 15, false); // the counter of the packet before
    two_packet_pes(6, 5400, 0, false);
    Demuxed d = demux(write_temp("discontinuity.ts", b.out), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    const StreamOut &out = d.by_pid[0x101];
    ASSERT_EQ(out.packets.size(), 6u);
    // Only the fourth and fifth PES packet are marked. Just the counters were changed and no data
    // was removed, so all six must still have their 300 bytes.
    const bool corrupt[] = {false, false, false, true, true, false};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ((out.packets[i].flags & MX_PKT_FLAG_CORRUPT) != 0, corrupt[i]) << i;
        EXPECT_EQ(out.packets[i].pts, int64_t(900 * (i + 1))) << i;
        EXPECT_EQ(out.packets[i].size, 300) << i;
    }
}

TEST(MpegtsCrafted, ScteSectionsBecomePackets)
{
    Bytes scte = psi_section(0xfc, 0, 0, payload(20, 5));
    TsBuilder b;
    b.section(0, pat({{1, 0x100}}));
    // The CUEI registration belongs to the program, and type 0x86 on PID 0x102 is then taken as
    // SCTE 35.
    b.section(0x100, pmt(1, 0x101, descriptor(0x05, text("CUEI")), {{0x0f, 0x101, {}}, {0x86, 0x102, {}}}));
    b.pes(0x101, 0xc0, payload(100, 1), 900);
    b.section(0x102, scte);
    b.pes(0x101, 0xc0, payload(100, 2), 1800);
    Demuxed d = demux(write_temp("scte.ts", b.out), &qx_mpegts_demuxer);
    ASSERT_EQ(d.open_ret, 0);
    EXPECT_EQ(d.codec[0x102], MX_CODEC_ID_SCTE_35);
    ASSERT_EQ(d.by_pid[0x102].packets.size(), 1u);
    // The packet holds the complete section, with its header and CRC.
    EXPECT_TRUE(d.by_pid[0x102].data == scte);
}

TEST(MpegtsCrafted, DiscardedProgramsLoseTheirPackets)
{
    TsBuilder b;
    b.section(0, pat({{1, 0x100}, {2, 0x200}}));
    b.section(0x100, pmt(1, 0x101, {}, {{0x0f, 0x101, {}}}));
    b.section(0x200, pmt(2, 0x201, {}, {{0x0f, 0x201, {}}}));
    for (int i = 0; i < 4; i++) {
        b.pes(0x101, 0xc0, payload(100, uint8_t(i)), 900 * i);
        b.pes(0x201, 0xc0, payload(100, uint8_t(i)), 900 * i);
    }
    std::string path = write_temp("discard.ts", b.out);
    MXFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_open_input(&s, path.c_str(), &qx_mpegts_demuxer, nullptr), 0);
    ASSERT_EQ(s->nb_programs, 2u);
    // The program is looked up by id, so its position in the list does not matter. It is set to
    // discard after opening, when both programs are known, and before the first packet is read.
    for (unsigned i = 0; i < s->nb_programs; i++)
        if (s->programs[i]->id == 2)
            s->programs[i]->discard = MXDISCARD_ALL;
    std::map<int, int> count;
    MXPacket *pkt = mx_packet_alloc();
    while (qx_read_packet(s, pkt) == 0) {
        count[s->streams[pkt->stream_index]->id]++;
        mx_packet_unref(pkt);
    }
    mx_packet_free(&pkt);
    mxformat_close_input(&s);
    // All four packets are expected, including those the demuxer had already passed while opening.
    EXPECT_EQ(count[0x101], 4);
    EXPECT_EQ(count[0x201], 0);
}

TEST(Mpegts, ReadTimestampFindsTheNextPacketOfTheStream)
{
    std::map<int64_t, int64_t> audio; // position -> dts, from tsreport
    std::ifstream f(ts_fixture("h264_aac.timestamps"));
    int64_t pos, pts, dts;
    // The file has three columns and no PID, so rows with equal pts and dts are taken as the audio
    // packets.
    while (f >> pos >> pts >> dts)
        if (pts == dts)
            audio[pos] = dts;
    MXFormatContext *s = nullptr;
    ASSERT_EQ(mxformat_open_input(&s, ts_fixture("h264_aac.ts").c_str(), &qx_mpegts_demuxer, nullptr), 0);
    // The order of the streams depends on how they were found, so the index is looked up and then
    // confirmed.
    int audio_index = s->streams[0]->id == 0x67 ? 0 : 1;
    ASSERT_EQ(s->streams[audio_index]->id, 0x67);
    // Most of these offsets lie inside a transport packet: 5453 is one byte past the boundary at
    // 29 x 188 = 5452. The search has to move on to the next audio PES start, which lower_bound
    // gives for comparison.
    for (int64_t want : {int64_t(0), int64_t(5000), int64_t(5453), int64_t(40000), int64_t(70001)}) {
        auto it = audio.lower_bound(want);
        ASSERT_NE(it, audio.end());
        int64_t p = want;
        // p is both input and output: the position where the search starts, then the position of
        // the packet found.
        int64_t got = s->iformat->read_timestamp(s, audio_index, &p, INT64_MAX);
        EXPECT_EQ(got, it->second) << want;
        EXPECT_EQ(p, it->first) << want;
    }
    int64_t p = 5453;
    // With the search limited to position 5500 no audio PES packet is reached, which must give no
    // timestamp instead of one from beyond the limit.
    EXPECT_EQ(s->iformat->read_timestamp(s, audio_index, &p, 5500), MX_NOPTS_VALUE);
    // The searches also leave index entries on the stream, which later seeks can use.
    EXPECT_GT(s->streams[audio_index]->nb_index_entries, 0);
    mxformat_close_input(&s);
}

TEST(Mpegts, OptionsAreTheDocumentedOnes)
{
    MXFormatContext *s = nullptr;
    MXDictionary *o = nullptr;
    mx_dict_set(&o, "resync_size", "1000", 0);
    mx_dict_set(&o, "fix_teletext_pts", "0", 0);
    mx_dict_set(&o, "scan_all_pmts", "1", 0);
    ASSERT_EQ(mxformat_open_input(&s, ts_fixture("h264_aac.ts").c_str(), &qx_mpegts_demuxer, &o), 0);
    // Recognised options are taken out of the dictionary, so a count of 0 means that all three
    // were accepted.
    EXPECT_EQ(mx_dict_count(o), 0);
    auto *ts = static_cast<MpegTSContext *>(s->priv_data);
    EXPECT_EQ(ts->resync_size, 1000);
    EXPECT_EQ(ts->fix_teletext_pts, 0);
    EXPECT_EQ(ts->scan_all_pmts, 1);
    // Written by the demuxer, read by the host.
    EXPECT_EQ(mx_opt_set(s, "ts_packetsize", "204", MX_OPT_SEARCH_CHILDREN), MXERROR(EINVAL));
    int64_t v = 0;
    // The refused write must not have changed the value, which is still the 188 found while
    // opening.
    EXPECT_EQ(mx_opt_get_int(s, "ts_packetsize", MX_OPT_SEARCH_CHILDREN, &v), 0);
    EXPECT_EQ(v, 188);
    // Stream discovery sets these two by name.
    EXPECT_EQ(mx_opt_set(s, "skip_clear", "1", MX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(ts->skip_clear, 1);
    mxformat_close_input(&s);
    mx_dict_free(&o);
}

TEST(Mpegts, ProbingFindsTheDemuxer)
{
    MXFormatContext *s = nullptr;
    // A null format makes the open choose one by probing.
    ASSERT_EQ(mxformat_open_input(&s, ts_fixture("h264_only.ts").c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "mpegts");
    EXPECT_GT(s->probe_score, MXPROBE_SCORE_RETRY);
    mxformat_close_input(&s);
    EXPECT_EQ(mx_find_input_format("mpegts"), &qx_mpegts_demuxer);
    // The raw demuxer cannot be found by name. It is reached only by passing its address, as the
    // test of the raw packets does.
    EXPECT_EQ(mx_find_input_format("mpegtsraw"), nullptr);
}

TEST(MpegtsDamaged, EveryAllocationFailureIsSurvived)
{
    // The tables and the first PES packets of every stream.
    Bytes ts = read_file(ts_fixture("h264_aac.ts"));
    // 40 packets are 7520 bytes. The callback below runs many times, so the input is kept short.
    ts.resize(188 * 40);
    std::string path = write_temp("allocfail.ts", ts);
    // The callback opens, reads and closes everything by itself, so that one run leaves nothing
    // for the next. Errors are a valid outcome and are not checked; what matters is that a failed
    // allocation leads to no crash.
    int made = mxtest::for_each_alloc_failure([&] {
        MXFormatContext *s = nullptr;
        if (mxformat_open_input(&s, path.c_str(), &qx_mpegts_demuxer, nullptr) < 0)
            return;
        MXPacket *pkt = mx_packet_alloc();
        // The packet allocation can be the one that fails, hence the test of pkt. The bound of 100
        // reads ends the loop even if EAGAIN keeps coming back.
        for (int i = 0; pkt && i < 100; i++) {
            int ret = qx_read_packet(s, pkt);
            if (ret < 0 && ret != MXERROR(EAGAIN))
                break;
            mx_packet_unref(pkt);
        }
        mx_packet_free(&pkt);
        mxformat_close_input(&s);
    });
    // A very small number would mean that the failures hardly reached the demuxer.
    EXPECT_GT(made, 10);
}
