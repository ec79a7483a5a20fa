// Codec registry, descriptors, contexts (defaults, options, open/close,
// copies), parameters and the public queries.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "libmxcodec/codec_internal.h"
#include "libmxcodec/mxcodec.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

using namespace codectest;

namespace {

// Covers the library from its static tables up to live decoders: the registry tests cross-check
// lookups against list walks, the context tests configure, open, copy and close decoders, and the
// rest covers parameters and small helpers. Two kinds of codec are used: registered PCM decoders
// found by name or identifier, and MXCodec structs built on the stack with stub callbacks to reach
// video, experimental and nested-open paths. The stack codecs are declared before the contexts
// that point at them, so they outlive them. Where log text is checked, a LogCapture is set up
// before the calls that write it.
const char *const kDecoderOrder[] = {
    "pcm_alaw",  "pcm_f32be", "pcm_f32le", "pcm_f64be", "pcm_f64le", "pcm_mulaw", "pcm_s8",
    "pcm_s16be", "pcm_s16le", "pcm_s24be", "pcm_s24le", "pcm_s32be", "pcm_s32le", "pcm_u8",
    "pcm_u16be", "pcm_u16le", "pcm_u24be", "pcm_u24le", "pcm_u32be", "pcm_u32le",
};

// The first walk both checks each decoder and collects its name; that collected list is then held
// against kDecoderOrder and later against the legacy chain, so the three have to agree on content
// and order.
TEST(CodecRegistry, DecodersInOrder)
{
    std::vector<std::string> names;
    // The iterator keeps its position in this opaque pointer. It has to start as null, and it
    // stays usable after the end, which the extra call below the loop relies on.
    void *it = nullptr;
    for (const MXCodec *c; (c = mx_codec_iterate(&it));) {
        names.push_back(c->name);
        EXPECT_TRUE(mx_codec_is_decoder(c));
        EXPECT_FALSE(mx_codec_is_encoder(c));
        EXPECT_EQ(c->type, MXMEDIA_TYPE_AUDIO);
        EXPECT_EQ(c->capabilities, MX_CODEC_CAP_DR1);
        EXPECT_EQ(c->long_name, nullptr);
        EXPECT_EQ(c->flush, nullptr);
        // Pointer equality, not just a non-null result: if two decoders shared a name or an
        // identifier, a lookup would return the first one and the walk would fail on the second.
        EXPECT_EQ(mxcodec_find_decoder_by_name(c->name), c);
        EXPECT_EQ(mxcodec_find_decoder(c->id), c);
        EXPECT_STREQ(mxcodec_get_name(c->id), c->name);
    }
    // Vector equality checks order and count at once, so a newly registered decoder must also be
    // added to kDecoderOrder at the matching place.
    EXPECT_EQ(names, std::vector<std::string>(std::begin(kDecoderOrder), std::end(kDecoderOrder)));
    EXPECT_EQ(mx_codec_iterate(&it), nullptr);

    // The legacy chain visits the same list.
    mxcodec_register_all();
    std::vector<std::string> chained;
    for (const MXCodec *c = mx_codec_next(nullptr); c; c = mx_codec_next(c))
        chained.push_back(c->name);
    EXPECT_EQ(chained, names);

    EXPECT_EQ(mxcodec_find_decoder(MX_CODEC_ID_H264), nullptr); // not built yet
    EXPECT_EQ(mxcodec_find_decoder_by_name(nullptr), nullptr);
    // "pcm" is a prefix of the registered names, so this shows that a lookup needs the whole name.
    // The encoder lookups below use a codec that does exist as a decoder and must still find
    // nothing.
    EXPECT_EQ(mxcodec_find_decoder_by_name("pcm"), nullptr);
    EXPECT_EQ(mxcodec_find_encoder(MX_CODEC_ID_PCM_S16LE), nullptr);
    EXPECT_EQ(mxcodec_find_encoder_by_name("pcm_s16le"), nullptr);
    EXPECT_FALSE(mx_codec_is_decoder(nullptr));
    EXPECT_FALSE(mx_codec_is_encoder(nullptr));
    EXPECT_EQ(mxcodec_get_hw_config(mxcodec_find_decoder(MX_CODEC_ID_PCM_U8), 0), nullptr);
}

// Pins the numeric identifiers. They run in sequence within a block, so an enumerator inserted in
// the middle would shift those after it and show up here as wrong numbers.
TEST(CodecRegistry, IdentifierValues)
{
    struct Id {
        MXCodecID id;
        int value;
        const char *name;
    };
    // The PCM block starts at 65536 (0x10000) and the block with mp2 at 86016 (0x15000); mp3adu is
    // 86016 + 13 = 86029. The text is the descriptor name, which also serves as the failure
    // message.
    const Id kIds[] = {
        {MX_CODEC_ID_MPEG1VIDEO, 1, "mpeg1video"},  {MX_CODEC_ID_H264, 27, "h264"},
        {MX_CODEC_ID_HEVC, 173, "hevc"},            {MX_CODEC_ID_PCM_S16LE, 65536, "pcm_s16le"},
        {MX_CODEC_ID_PCM_S16BE, 65537, "pcm_s16be"}, {MX_CODEC_ID_PCM_U16LE, 65538, "pcm_u16le"},
        {MX_CODEC_ID_PCM_U16BE, 65539, "pcm_u16be"}, {MX_CODEC_ID_PCM_S8, 65540, "pcm_s8"},
        {MX_CODEC_ID_PCM_U8, 65541, "pcm_u8"},       {MX_CODEC_ID_PCM_MULAW, 65542, "pcm_mulaw"},
        {MX_CODEC_ID_PCM_ALAW, 65543, "pcm_alaw"},   {MX_CODEC_ID_PCM_S32LE, 65544, "pcm_s32le"},
        {MX_CODEC_ID_PCM_S32BE, 65545, "pcm_s32be"}, {MX_CODEC_ID_PCM_U32LE, 65546, "pcm_u32le"},
        {MX_CODEC_ID_PCM_U32BE, 65547, "pcm_u32be"}, {MX_CODEC_ID_PCM_S24LE, 65548, "pcm_s24le"},
        {MX_CODEC_ID_PCM_S24BE, 65549, "pcm_s24be"}, {MX_CODEC_ID_PCM_U24LE, 65550, "pcm_u24le"},
        {MX_CODEC_ID_PCM_U24BE, 65551, "pcm_u24be"}, {MX_CODEC_ID_PCM_F32BE, 65556, "pcm_f32be"},
        {MX_CODEC_ID_PCM_F32LE, 65557, "pcm_f32le"}, {MX_CODEC_ID_PCM_F64BE, 65558, "pcm_f64be"},
        {MX_CODEC_ID_PCM_F64LE, 65559, "pcm_f64le"}, {MX_CODEC_ID_MP2, 86016, "mp2"},
        {MX_CODEC_ID_MP3, 86017, "mp3"},             {MX_CODEC_ID_AAC, 86018, "aac"},
        {MX_CODEC_ID_MP3ADU, 86029, "mp3adu"},       {MX_CODEC_ID_MP3ON4, 86030, "mp3on4"},
        {MX_CODEC_ID_MP1, 86058, "mp1"},             {MX_CODEC_ID_AAC_LATM, 86065, "aac_latm"},
    };
    for (const Id &i : kIds) {
        EXPECT_EQ((int)i.id, i.value) << i.name;
        const MXCodecDescriptor *d = mxcodec_descriptor_get(i.id);
        // ASSERT rather than EXPECT, because the next line dereferences the descriptor. Looking
        // the name up again must lead back to the same table entry.
        ASSERT_TRUE(d) << i.name;
        EXPECT_STREQ(d->name, i.name);
        EXPECT_EQ(mxcodec_descriptor_get_by_name(i.name), d);
    }
    // Only the values are compared here. PROBE and MPEG2TS have no descriptor, as DescriptorTable
    // checks, so they could not go through the loop above.
    EXPECT_EQ(MX_CODEC_ID_PROBE, 0x19000);
    EXPECT_EQ(MX_CODEC_ID_MPEG2TS, 0x20000);
    EXPECT_EQ(MX_CODEC_ID_MPEG4SYSTEMS, 0x20001);
    EXPECT_EQ(MX_CODEC_ID_WRAPPED_MXFRAME, 0x21001);
}

TEST(CodecRegistry, DescriptorTable)
{
    // Sorted, unique, one per identifier, and each block numbered without gaps.
    std::set<std::string> names;
    int count = 0;
    const MXCodecDescriptor *prev = nullptr;
    // Passing null starts the walk. In the step expression prev takes the current entry before d
    // moves on, so inside the body prev is the direct predecessor, or null on the first pass.
    for (const MXCodecDescriptor *d = mxcodec_descriptor_next(nullptr); d;
         prev = d, d = mxcodec_descriptor_next(d)) {
        count++;
        // The insert reports false for a name already in the set, which turns the set into the
        // duplicate check.
        EXPECT_TRUE(names.insert(d->name).second) << d->name;
        EXPECT_EQ(mxcodec_descriptor_get(d->id), d) << d->name;
        EXPECT_EQ(d->long_name, nullptr);
        EXPECT_EQ(d->profiles, nullptr);
        if (prev) {
            // A strictly smaller predecessor gives both properties at once: the table is sorted
            // and no identifier occurs twice.
            EXPECT_LT(prev->id, d->id);
            // A gap only where a new block starts (or after the metadata pseudo-identifier).
            if (d->id != prev->id + 1 && d->id != MX_CODEC_ID_WRAPPED_MXFRAME) {
                // Blocks begin at multiples of 0x800 (2048): 65536 is 32 * 2048 and 86016 is 42 *
                // 2048. A jump to any other number means that an entry is missing from the table.
                EXPECT_EQ(d->id % 0x800, 0) << d->name;
            }
        }
    }
    // The total has to be raised with each descriptor added. It catches an entry lost from the end
    // of a block, which the gap check above cannot see.
    EXPECT_EQ(count, 435);
    EXPECT_EQ(mxcodec_descriptor_get(MX_CODEC_ID_NONE), nullptr);
    EXPECT_EQ(mxcodec_descriptor_get(MX_CODEC_ID_PROBE), nullptr);
    EXPECT_EQ(mxcodec_descriptor_get(MX_CODEC_ID_MPEG2TS), nullptr);
    EXPECT_EQ(mxcodec_descriptor_get(MX_CODEC_ID_METADATA), nullptr);
    EXPECT_EQ(mxcodec_descriptor_get_by_name("nonesuch"), nullptr);
    EXPECT_EQ(mxcodec_descriptor_get_by_name(nullptr), nullptr);
    // This descriptor lies outside the table, so it has no successor. The call must return null
    // instead of stepping on from an unrelated address.
    const MXCodecDescriptor foreign{};
    EXPECT_EQ(mxcodec_descriptor_next(&foreign), nullptr);

    EXPECT_EQ(mxcodec_get_type(MX_CODEC_ID_HEVC), MXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(mxcodec_get_type(MX_CODEC_ID_MP3), MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(mxcodec_get_type(MX_CODEC_ID_SRT), MXMEDIA_TYPE_SUBTITLE);
    EXPECT_EQ(mxcodec_get_type(MX_CODEC_ID_TTF), MXMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(mxcodec_get_type(MX_CODEC_ID_SCTE_35), MXMEDIA_TYPE_DATA);
    // PROBE has no descriptor, so there is no entry to take a media type from and the answer falls
    // back to unknown.
    EXPECT_EQ(mxcodec_get_type(MX_CODEC_ID_PROBE), MXMEDIA_TYPE_UNKNOWN);
}

TEST(CodecRegistry, DescriptorProperties)
{
    const int L = MX_CODEC_PROP_LOSSY, S = MX_CODEC_PROP_LOSSLESS, R = MX_CODEC_PROP_REORDER;
    // H.264 carries both the lossy and the lossless bit because the format has modes of both
    // kinds. The comparison is on the whole mask, so an extra bit would fail too.
    EXPECT_EQ(mxcodec_descriptor_get(MX_CODEC_ID_H264)->props, L | S | R);
    EXPECT_EQ(mxcodec_descriptor_get(MX_CODEC_ID_HEVC)->props, L | R);
    for (MXCodecID id : {MX_CODEC_ID_MP1, MX_CODEC_ID_MP2, MX_CODEC_ID_MP3, MX_CODEC_ID_AAC})
        EXPECT_EQ(mxcodec_descriptor_get(id)->props, L) << id;
    for (const char *name : kDecoderOrder) {
        const MXCodecDescriptor *d = mxcodec_descriptor_get_by_name(name);
        ASSERT_TRUE(d);
        // A-law and mu-law compress samples logarithmically to 8 bits and count as lossy; the
        // other PCM names in the list must be lossless. So pcm_alaw expects L and pcm_s16le
        // expects S.
        const bool log = !strcmp(name, "pcm_alaw") || !strcmp(name, "pcm_mulaw");
        EXPECT_EQ(d->props, log ? L : S) << name;
        EXPECT_EQ(d->type, MXMEDIA_TYPE_AUDIO);
    }
    // For the two subtitle codecs only the one bit is tested, so other properties may be set
    // without failing here.
    EXPECT_TRUE(mxcodec_descriptor_get(MX_CODEC_ID_DVD_SUBTITLE)->props & MX_CODEC_PROP_BITMAP_SUB);
    EXPECT_TRUE(mxcodec_descriptor_get(MX_CODEC_ID_SUBRIP)->props & MX_CODEC_PROP_TEXT_SUB);
    const MXCodecDescriptor *png = mxcodec_descriptor_get(MX_CODEC_ID_PNG);
    // The list of MIME types ends with a null entry and may itself be null, hence the check before
    // the first element is read.
    ASSERT_TRUE(png->mime_types);
    EXPECT_STREQ(png->mime_types[0], "image/png");
    EXPECT_EQ(png->mime_types[1], nullptr);
}

TEST(CodecRegistry, Names)
{
    mxtest::LogCapture log;
    EXPECT_STREQ(mxcodec_get_name(MX_CODEC_ID_NONE), "none");
    EXPECT_STREQ(mxcodec_get_name(MX_CODEC_ID_AAC_LATM), "aac_latm");
    // An identifier without a table entry still yields a printable string, so callers need no null
    // check; the log line names the number in hexadecimal.
    EXPECT_STREQ(mxcodec_get_name((MXCodecID)0x7FFF0), "unknown_codec");
    EXPECT_TRUE(log.contains("Codec 0x7fff0 is not in the full list."));
    // DescriptorTable shows that the profiles pointer is null in each descriptor, so there is no
    // profile name to return, even for a real AAC profile.
    EXPECT_EQ(mxcodec_profile_name(MX_CODEC_ID_AAC, MX_PROFILE_AAC_LOW), nullptr);
    EXPECT_EQ(mx_get_profile_name(mxcodec_find_decoder(MX_CODEC_ID_PCM_U8), 1), nullptr);

    char buf[32];
    // The first character sits in the lowest byte. The byte with value 1 is not printable and
    // comes out as a bracketed number, so the text is 3 + 3 = 6 characters long.
    const unsigned avc1 = 'a' | 'v' << 8 | 'c' << 16 | 1u << 24;
    EXPECT_EQ(mx_get_codec_tag_string(buf, sizeof(buf), avc1), 6u);
    EXPECT_STREQ(buf, "avc[1]");
    // Space, dot and dash are printed as they are, while 200 becomes "[200]": 3 + 5 = 8
    // characters.
    const unsigned odd = ' ' | '.' << 8 | '-' << 16 | 200u << 24;
    EXPECT_EQ(mx_get_codec_tag_string(buf, sizeof(buf), odd), 8u);
    EXPECT_STREQ(buf, " .-[200]");
    char small[4];
    // The return value is the length of the full text, as with snprintf, while the buffer of 4
    // holds three characters and the terminator. A result not below the buffer size therefore
    // means truncation.
    EXPECT_EQ(mx_get_codec_tag_string(small, sizeof(small), avc1), 6u);
    EXPECT_STREQ(small, "avc");

    EXPECT_EQ(mxcodec_version(), (58u << 16) | (18u << 8) | 100u);
    EXPECT_TRUE(mxcodec_configuration() && *mxcodec_configuration());
    EXPECT_TRUE(mxcodec_license() && *mxcodec_license());
}

// The two queries differ for the ADPCM codecs whose blocks carry more than samples: the exact size
// is 0, while the general one still gives the nominal bits. IMA WAV, for example, gives 0 and 4,
// but G.722 gives 4 for both.
TEST(CodecRegistry, SampleSizes)
{
    struct Bits {
        MXCodecID id;
        int exact, any;
    };
    const Bits kBits[] = {
        {MX_CODEC_ID_PCM_S8, 8, 8},          {MX_CODEC_ID_PCM_ALAW, 8, 8},
        {MX_CODEC_ID_PCM_MULAW, 8, 8},       {MX_CODEC_ID_PCM_U16BE, 16, 16},
        {MX_CODEC_ID_PCM_S24BE, 24, 24},     {MX_CODEC_ID_PCM_U32LE, 32, 32},
        {MX_CODEC_ID_PCM_F32BE, 32, 32},     {MX_CODEC_ID_PCM_F64LE, 64, 64},
        {MX_CODEC_ID_ADPCM_G722, 4, 4},      {MX_CODEC_ID_ADPCM_IMA_WAV, 0, 4},
        {MX_CODEC_ID_ADPCM_MS, 0, 4},        {MX_CODEC_ID_ADPCM_SBPRO_3, 0, 3},
        {MX_CODEC_ID_ADPCM_SBPRO_2, 0, 2},   {MX_CODEC_ID_AAC, 0, 0},
        {MX_CODEC_ID_H264, 0, 0},
    };
    for (const Bits &b : kBits) {
        EXPECT_EQ(mx_get_exact_bits_per_sample(b.id), b.exact) << b.id;
        EXPECT_EQ(mx_get_bits_per_sample(b.id), b.any) << b.id;
    }

    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_S16, 0), MX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_S16, 1), MX_CODEC_ID_PCM_S16BE);
    // Planar formats map to the same codec as packed ones. The value 7 is neither 0
    // (little-endian) nor 1 (big-endian) and is expected to give little-endian here.
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_S16P, 7), MX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_FLTP, 1), MX_CODEC_ID_PCM_F32BE);
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_DBL, 0), MX_CODEC_ID_PCM_F64LE);
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_S64, 1), MX_CODEC_ID_PCM_S64BE);
    // Single-byte samples have no byte order, so the big-endian flag makes no difference.
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_U8, 1), MX_CODEC_ID_PCM_U8);
    // NB and NONE lie just outside the range of real sample formats; both must be turned away
    // before they can index a table.
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_NB, 0), MX_CODEC_ID_NONE);
    EXPECT_EQ(mx_get_pcm_codec(MX_SAMPLE_FMT_NONE, 0), MX_CODEC_ID_NONE);
}

TEST(CodecRegistry, PacketDurations)
{
    MXCodecParameters *par = mxcodec_parameters_alloc();
    // The helper rewrites each field it takes as an argument on every call, but not frame_size.
    // That one keeps its value between calls and is set and cleared by hand around the AAC case.
    auto dur = [par](MXCodecID id, int rate, int ch, int ba, int bytes, int bps = 0) {
        par->codec_id = id;
        par->sample_rate = rate;
        par->channels = ch;
        par->block_align = ba;
        par->bits_per_coded_sample = bps;
        return mx_get_audio_frame_duration2(par, bytes);
    };
    // PCM duration is bytes divided by channels times sample size: 4096 / (2 * 2) = 1024 here, and
    // 1800 / (6 * 3) = 100 for the 24-bit case below.
    EXPECT_EQ(dur(MX_CODEC_ID_PCM_S16LE, 44100, 2, 4, 4096), 1024);
    EXPECT_EQ(dur(MX_CODEC_ID_PCM_S24BE, 48000, 6, 18, 1800), 100);
    EXPECT_EQ(dur(MX_CODEC_ID_PCM_MULAW, 8000, 1, 1, 160), 160);
    // The packet size does not matter for MPEG audio: layer and rate decide. Layer III holds 576
    // samples a frame at 22050 Hz and 1152 at 44100 Hz.
    EXPECT_EQ(dur(MX_CODEC_ID_MP3, 22050, 2, 0, 417), 576);
    EXPECT_EQ(dur(MX_CODEC_ID_MP3, 44100, 2, 0, 417), 1152);
    EXPECT_EQ(dur(MX_CODEC_ID_MP2, 48000, 2, 0, 768), 1152);
    EXPECT_EQ(dur(MX_CODEC_ID_MP1, 48000, 2, 0, 768), 384);
    EXPECT_EQ(dur(MX_CODEC_ID_AC3, 48000, 6, 0, 1792), 1536);
    // Known block geometries: a 1024-byte stereo IMA ADPCM block holds 1017
    // samples, a 2048-byte stereo MS ADPCM block 2036.
    EXPECT_EQ(dur(MX_CODEC_ID_ADPCM_IMA_WAV, 44100, 2, 1024, 1024, 4), 1017);
    // Block headers hold the first samples. MS ADPCM spends 7 bytes per channel on a header with
    // two samples: 2 + (2048 - 14) * 2 / 2 = 2036, and 4096 bytes make two blocks. For IMA above
    // it is 4 bytes and one sample: 1 + (1024 - 8) * 8 / (4 * 2) = 1017.
    EXPECT_EQ(dur(MX_CODEC_ID_ADPCM_MS, 44100, 2, 2048, 4096, 4), 2 * 2036);
    // Neither rate nor byte count determines the AAC duration, so it is 0, meaning unknown, until
    // frame_size supplies 1024 below.
    EXPECT_EQ(dur(MX_CODEC_ID_AAC, 44100, 2, 0, 300), 0);
    par->frame_size = 1024;
    EXPECT_EQ(dur(MX_CODEC_ID_AAC, 44100, 2, 0, 300), 1024);
    par->frame_size = 0;
    EXPECT_EQ(dur(MX_CODEC_ID_ROQ_DPCM, 22050, 1, 0, 4), 0); // too short to hold samples
    // With zero channels the duration is reported as unknown; the channel count is a divisor in
    // the PCM formula, so it has to be tested first.
    EXPECT_EQ(dur(MX_CODEC_ID_PCM_S16LE, 44100, 0, 0, 4096), 0);
    mxcodec_parameters_free(&par);
    EXPECT_EQ(par, nullptr);

    // The context variant takes its fields from an opened decoder. One channel at one byte per
    // sample makes 333 bytes equal to 333 samples.
    CtxPtr ctx = open_audio("pcm_u8", 1);
    EXPECT_EQ(mx_get_audio_frame_duration(ctx.get(), 333), 333);
}

// ---- contexts -----------------------------------------------------------------------

TEST(CodecContext, Defaults)
{
    const MXCodec *pcm = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
    CtxPtr a(mxcodec_alloc_context3(pcm));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mx_class, mxcodec_get_class());
    EXPECT_EQ(a->codec, pcm);
    EXPECT_EQ(a->codec_type, MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(a->codec_id, MX_CODEC_ID_PCM_S16LE);
    EXPECT_NE(a->priv_data, nullptr);
    // The internal state appears only with a successful open, whereas private data exists right
    // after allocation. That lets private options be set before opening.
    EXPECT_EQ(a->internal, nullptr);
    EXPECT_EQ(a->bit_rate, 128000); // "ab" is the audio default
    EXPECT_EQ(a->thread_count, 1);
    EXPECT_EQ(a->thread_type, MX_THREAD_FRAME | MX_THREAD_SLICE);
    EXPECT_EQ(a->ticks_per_frame, 1);
    EXPECT_EQ(a->max_pixels, INT_MAX);
    EXPECT_EQ(a->profile, MX_PROFILE_UNKNOWN);
    EXPECT_EQ(a->level, MX_LEVEL_UNKNOWN);
    EXPECT_EQ(a->request_sample_fmt, MX_SAMPLE_FMT_NONE);
    EXPECT_EQ(a->workaround_bugs, 0); // a video-only option
    EXPECT_EQ(a->error_concealment, 0);
    EXPECT_EQ(a->pix_fmt, MX_PIX_FMT_NONE);
    EXPECT_EQ(a->sample_fmt, MX_SAMPLE_FMT_NONE);
    EXPECT_EQ(a->reordered_opaque, MX_NOPTS_VALUE);
    // An unset time base is 0/1: the zero numerator marks it as unset, and the denominator of 1
    // keeps a division by it harmless.
    EXPECT_EQ(a->time_base.num, 0);
    EXPECT_EQ(a->time_base.den, 1);
    EXPECT_EQ(a->pkt_timebase.den, 1);
    EXPECT_EQ(a->get_buffer2, mxcodec_default_get_buffer2);
    EXPECT_EQ(a->get_format, mxcodec_default_get_format);
    EXPECT_EQ(a->execute, mxcodec_default_execute);
    EXPECT_EQ(mxcodec_is_open(a.get()), 0);

    // Without a codec every option takes its default.
    CtxPtr n(mxcodec_alloc_context3(nullptr));
    EXPECT_EQ(n->codec_type, MXMEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(n->workaround_bugs, MX_BUG_AUTODETECT);
    EXPECT_EQ(n->error_concealment, 3);
    EXPECT_EQ(n->apply_cropping, 1);
    EXPECT_EQ(n->color_primaries, MXCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(n->colorspace, MXCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(n->extra_hw_frames, -1);
    EXPECT_EQ(n->hwaccel_flags, MX_HWACCEL_FLAG_IGNORE_LEVEL);
    EXPECT_EQ(n->priv_data, nullptr);
}

// mx_log_format_line takes a va_list, so the tests need this variadic front end. The prefix flag
// is passed by address and can be changed by the call; starting it at 1 for each line asks for the
// "[name @ address]" part.
void format_line(void *ctx, char *line, int size, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    int print_prefix = 1;
    mx_log_format_line(ctx, MX_LOG_ERROR, fmt, vl, line, size, &print_prefix);
    va_end(vl);
}

TEST(CodecContext, ClassNamesTheCodec)
{
    mxtest::LogCapture log;
    CtxPtr a(mxcodec_alloc_context3(mxcodec_find_decoder(MX_CODEC_ID_PCM_U8)));
    CtxPtr n(mxcodec_alloc_context3(nullptr));
    const MXClass *cls = mxcodec_get_class();
    EXPECT_STREQ(cls->class_name, "MXCodecContext");
    EXPECT_STREQ(cls->item_name(a.get()), "pcm_u8");
    EXPECT_STREQ(cls->item_name(n.get()), "NULL");
    EXPECT_EQ(cls->get_category(a.get()), MX_CLASS_CATEGORY_DECODER);
    char line[256];
    format_line(a.get(), line, sizeof(line), "hello\n");
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. The rest of the prefix is an address and differs from run to run.
    EXPECT_EQ(std::string(line).rfind("[pcm_u8 @ ", 0), 0u) << line;
    EXPECT_STREQ(mxcodec_get_frame_class()->class_name, "MXFrame");
    EXPECT_STREQ(mxcodec_get_subtitle_rect_class()->class_name, "MXSubtitleRect");
}

// Sets fields through their option strings and reads the struct back, which ties each option name
// to the right field, named constant and range. Values out of range and unknown names must give
// different errors.
TEST(CodecContext, Options)
{
    CtxPtr ctx(mxcodec_alloc_context3(nullptr));
    // "auto" is a named constant of the option and stands for 0.
    EXPECT_EQ(mx_opt_set(ctx.get(), "threads", "auto", 0), 0);
    EXPECT_EQ(ctx->thread_count, 0);
    EXPECT_EQ(mx_opt_set(ctx.get(), "flags", "+bitexact+low_delay", 0), 0);
    EXPECT_EQ(ctx->flags, MX_CODEC_FLAG_BITEXACT | MX_CODEC_FLAG_LOW_DELAY);
    EXPECT_EQ(mx_opt_set(ctx.get(), "flags2", "skip_manual", 0), 0);
    EXPECT_EQ(ctx->flags2, MX_CODEC_FLAG2_SKIP_MANUAL);
    EXPECT_EQ(mx_opt_set(ctx.get(), "skip_frame", "nokey", 0), 0);
    EXPECT_EQ(ctx->skip_frame, MXDISCARD_NONKEY);
    // The stronger level includes the milder ones, so one word sets three bits.
    EXPECT_EQ(mx_opt_set(ctx.get(), "err_detect", "aggressive", 0), 0);
    EXPECT_EQ(ctx->err_recognition, MX_EF_AGGRESSIVE | MX_EF_COMPLIANT | MX_EF_CAREFUL);
    EXPECT_EQ(mx_opt_set(ctx.get(), "strict", "experimental", 0), 0);
    EXPECT_EQ(ctx->strict_std_compliance, MX_COMPLIANCE_EXPERIMENTAL);
    EXPECT_EQ(mx_opt_set(ctx.get(), "colorspace", "bt709", 0), 0);
    EXPECT_EQ(ctx->colorspace, MXCOL_SPC_BT709);
    EXPECT_EQ(mx_opt_set(ctx.get(), "color_range", "pc", 0), 0);
    EXPECT_EQ(ctx->color_range, MXCOL_RANGE_JPEG);
    EXPECT_EQ(mx_opt_set(ctx.get(), "field_order", "bt", 0), 0);
    EXPECT_EQ(ctx->field_order, MX_FIELD_BT);
    // One option writes two fields: the text is split at the x into width and height.
    EXPECT_EQ(mx_opt_set(ctx.get(), "video_size", "640x360", 0), 0);
    EXPECT_EQ(ctx->width, 640);
    EXPECT_EQ(ctx->height, 360);
    EXPECT_EQ(mx_opt_set(ctx.get(), "pixel_format", "nv12", 0), 0);
    EXPECT_EQ(ctx->pix_fmt, MX_PIX_FMT_NV12);
    EXPECT_EQ(mx_opt_set(ctx.get(), "request_sample_fmt", "s16", 0), 0);
    EXPECT_EQ(ctx->request_sample_fmt, MX_SAMPLE_FMT_S16);
    // A number is accepted in place of a layout name. 0x3 sets the two lowest channel bits, which
    // are front left and front right.
    EXPECT_EQ(mx_opt_set(ctx.get(), "channel_layout", "0x3", 0), 0);
    EXPECT_EQ(ctx->channel_layout, MX_CH_LAYOUT_STEREO);
    EXPECT_EQ(mx_opt_set(ctx.get(), "sar", "4/3", 0), 0);
    EXPECT_EQ(ctx->sample_aspect_ratio.num, 4);
    EXPECT_EQ(mx_opt_set(ctx.get(), "codec_whitelist", "pcm_u8", 0), 0);
    EXPECT_STREQ(ctx->codec_whitelist, "pcm_u8");
    // 3000000000 is above INT_MAX (2147483647), so it is refused as out of range instead of
    // wrapping.
    EXPECT_EQ(mx_opt_set(ctx.get(), "max_pixels", "3000000000", 0), MXERROR(ERANGE));
    EXPECT_EQ(mx_opt_set(ctx.get(), "ticks_per_frame", "0", 0), MXERROR(ERANGE));
    EXPECT_EQ(mx_opt_set(ctx.get(), "nonesuch", "1", 0), MXERROR_OPTION_NOT_FOUND);
}

// Options given as a dictionary are used up by the open: entries that match are applied and
// removed, and what remains tells the caller which names were not known.
TEST(CodecContext, OpenRoutesOptions)
{
    mxtest::LogCapture log;
    const MXCodec *c = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
    CtxPtr ctx(mxcodec_alloc_context3(c));
    MXDictionary *opts = nullptr;
    mx_dict_set(&opts, "ar", "44100", 0);
    mx_dict_set(&opts, "ac", "2", 0);
    // The audio default of 128000 is cleared first, so the 1411200 checked below can come only
    // from the open itself: 44100 Hz * 2 channels * 16 bits.
    mx_dict_set(&opts, "b", "0", 0);
    mx_dict_set(&opts, "not_an_option", "x", 0);
    ASSERT_EQ(mxcodec_open2(ctx.get(), c, &opts), 0);
    EXPECT_EQ(ctx->sample_rate, 44100);
    EXPECT_EQ(ctx->channels, 2);
    ASSERT_EQ(mx_dict_count(opts), 1);
    EXPECT_TRUE(mx_dict_get(opts, "not_an_option", nullptr, 0));
    // The leftover dictionary still belongs to the caller and has to be freed here.
    mx_dict_free(&opts);
    // Filled at open: the bit rate of the sample format, the time base of the rate.
    EXPECT_EQ(ctx->bit_rate, 1411200);
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, 44100);
    EXPECT_EQ(ctx->sample_fmt, MX_SAMPLE_FMT_S16);
    EXPECT_EQ(ctx->codec_descriptor, mxcodec_descriptor_get(MX_CODEC_ID_PCM_S16LE));
    EXPECT_EQ(mxcodec_is_open(ctx.get()), 1);
    EXPECT_EQ(mxcodec_open2(ctx.get(), c, nullptr), 0); // already open

    ctx->channel_layout = MX_CH_LAYOUT_STEREO;
    mx_log_set_level(MX_LOG_INFO); // verbose adds details
    char text[256];
    mxcodec_string(text, sizeof(text), ctx.get(), 0);
    EXPECT_STREQ(text, "Audio: pcm_s16le, 44100 Hz, stereo, s16, 1411 kb/s");
    // The separator replaces the comma after the codec name only; the later ones stay. It is a
    // heap string handed over to the context, so the test does not free it.
    ctx->dump_separator = (uint8_t *)mx_strdup(" | ");
    mxcodec_string(text, sizeof(text), ctx.get(), 0);
    EXPECT_STREQ(text, "Audio: pcm_s16le | 44100 Hz, stereo, s16, 1411 kb/s");
    // A size of 12 leaves room for 11 characters and the terminator, so the text is cut in the
    // middle of the codec name.
    mxcodec_string(text, 12, ctx.get(), 0);
    EXPECT_STREQ(text, "Audio: pcm_");

    // A bad option value fails the open and empties the dictionary.
    CtxPtr bad(mxcodec_alloc_context3(c));
    MXDictionary *o2 = nullptr;
    mx_dict_set(&o2, "ac", "-3", 0);
    mx_dict_set(&o2, "extra", "1", 0);
    // A channel count of -3 is below the option's range. The dictionary is emptied even though
    // "extra" is not a known option, so after a failure the caller cannot learn from it which
    // names were unused.
    EXPECT_EQ(mxcodec_open2(bad.get(), c, &o2), MXERROR(ERANGE));
    EXPECT_EQ(o2, nullptr);
    EXPECT_FALSE(mxcodec_is_open(bad.get()));
    // A failed open leaves the context without codec and private data. Private pointers taken
    // before the call must not be used afterwards.
    EXPECT_EQ(bad->codec, nullptr);
    EXPECT_EQ(bad->priv_data, nullptr);
}

TEST(CodecContext, OpenRefusals)
{
    mxtest::LogCapture log;
    const MXCodec *le = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
    const MXCodec *be = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16BE);

    CtxPtr a(mxcodec_alloc_context3(le));
    // A valid channel count is set in most of these cases so that a refusal has to come from the
    // condition under test and not from a missing count.
    a->channels = 1;
    EXPECT_EQ(mxcodec_open2(a.get(), be, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "This MXCodecContext was allocated for pcm_s16le, but pcm_s16be passed to mxcodec_open2()"));
    EXPECT_FALSE(mxcodec_is_open(a.get()));
    // This refusal comes before any state is changed, unlike the bad option value in
    // OpenRoutesOptions, which strips the codec from the context.
    EXPECT_EQ(a->codec, le); // untouched
    EXPECT_NE(a->priv_data, nullptr);

    CtxPtr n(mxcodec_alloc_context3(nullptr));
    EXPECT_EQ(mxcodec_open2(n.get(), nullptr, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("No codec provided to mxcodec_open2()"));

    // Extradata of 2^28 - 64 bytes or more is refused; one byte less is accepted.
    CtxPtr big(mxcodec_alloc_context3(le));
    big->channels = 1;
    // Only the size is set and no buffer stands behind it, which is why it goes back to 0 once the
    // accepted open is done. The limit is 268435392 bytes.
    big->extradata_size = (1 << 28) - 64;
    EXPECT_EQ(mxcodec_open2(big.get(), le, nullptr), MXERROR(EINVAL));
    big->extradata_size = (1 << 28) - 65;
    EXPECT_EQ(mxcodec_open2(big.get(), le, nullptr), 0);
    big->extradata_size = 0;

    CtxPtr wl(mxcodec_alloc_context3(le));
    wl->channels = 1;
    // The whitelist is a comma-separated list of whole names. It rejects pcm_s16le although
    // pcm_s16be differs only in its last two letters; wl2 shows that a match in second place is
    // enough.
    wl->codec_whitelist = mx_strdup("pcm_s16be,pcm_u8");
    EXPECT_EQ(mxcodec_open2(wl.get(), le, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Codec (pcm_s16le) not on whitelist 'pcm_s16be,pcm_u8'"));
    CtxPtr wl2(mxcodec_alloc_context3(le));
    wl2->channels = 1;
    wl2->codec_whitelist = mx_strdup("pcm_u8,pcm_s16le");
    EXPECT_EQ(mxcodec_open2(wl2.get(), le, nullptr), 0);

    CtxPtr mismatch(mxcodec_alloc_context3(nullptr));
    // Without a codec at allocation the type can be preset by hand. A preset video type
    // contradicts the audio decoder passed to the open.
    mismatch->codec_type = MXMEDIA_TYPE_VIDEO;
    mismatch->channels = 1;
    EXPECT_EQ(mxcodec_open2(mismatch.get(), le, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Codec type or id mismatches"));

    CtxPtr many(mxcodec_alloc_context3(le));
    many->channels = 65;
    EXPECT_EQ(mxcodec_open2(many.get(), le, nullptr), MXERROR(EINVAL));

    CtxPtr charenc(mxcodec_alloc_context3(le));
    charenc->channels = 1;
    charenc->sub_charenc = mx_strdup("latin1");
    EXPECT_EQ(mxcodec_open2(charenc.get(), le, nullptr), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Character encoding is only supported with subtitles codecs"));
}

TEST(CodecContext, ChannelLayoutAgainstChannels)
{
    mxtest::LogCapture log;
    const MXCodec *c = mxcodec_find_decoder(MX_CODEC_ID_PCM_S16LE);
    CtxPtr fill(mxcodec_alloc_context3(c));
    // 5.1 stands for six channels, which contradicts the two set below. The open still succeeds,
    // keeps the count and clears the layout.
    fill->channel_layout = MX_CH_LAYOUT_5POINT1;
    fill->sample_rate = 48000;
    // init needs channels, so the layout can only fill them for a layout-aware caller;
    // with channels given, a contradicting layout is dropped after init.
    fill->channels = 2;
    ASSERT_EQ(mxcodec_open2(fill.get(), c, nullptr), 0);
    EXPECT_EQ(fill->channels, 2);
    EXPECT_EQ(fill->channel_layout, 0u);
    EXPECT_TRUE(log.contains("Channel layout '5.1' with 6 channels does not match specified number "
                             "of channels 2: ignoring specified channel layout"));
}

// A video decoder that does nothing, with a chosen identifier.
int noop_init(MXCodecContext *) { return 0; }
// Reports that no output was produced and returns the packet size, which counts as having consumed
// the whole packet.
int noop_decode(MXCodecContext *, void *, int *got, MXPacket *pkt)
{
    *got = 0;
    return pkt->size;
}

// Starts from a zeroed struct, so callbacks and sizes not named here are null or 0. The name
// pointer is stored, not copied, so callers pass literals; they also keep the returned struct in a
// local, because contexts refer to it by address.
MXCodec make_video(const char *name, MXCodecID id, int caps = 0)
{
    MXCodec c{};
    c.name = name;
    c.type = MXMEDIA_TYPE_VIDEO;
    c.id = id;
    c.capabilities = caps;
    c.init = noop_init;
    c.decode = noop_decode;
    return c;
}

TEST(CodecContext, Dimensions)
{
    mxtest::LogCapture log;
    MXCodec h264 = make_video("test_h264", MX_CODEC_ID_H264);
    MXCodec other = make_video("test_other", MX_CODEC_ID_MPEG4);
    for (MXCodec *c : {&h264, &other}) {
        CtxPtr ctx(mxcodec_alloc_context3(c));
        ctx->coded_width = 1920;
        ctx->coded_height = 1088;
        ctx->width = 1920;
        ctx->height = 1080;
        ASSERT_EQ(mxcodec_open2(ctx.get(), c, nullptr), 0);
        EXPECT_EQ(ctx->coded_height, 1088);
        // The coded height of 1088 includes padding rows. For H.264 the cropped height of 1080 set
        // by the caller survives; for the other codec the open derives the height from the coded
        // size and overwrites it.
        EXPECT_EQ(ctx->height, c == &h264 ? 1080 : 1088) << c->name;
    }

    CtxPtr low(mxcodec_alloc_context3(&other));
    low->lowres = 1;
    // With lowres 1 the visible size is halved and rounded up: (1281 + 1) >> 1 = 641 and (721 + 1)
    // >> 1 = 361. The coded size keeps the full values.
    EXPECT_EQ(qx_set_dimensions(low.get(), 1281, 721), 0);
    EXPECT_EQ(low->coded_width, 1281);
    EXPECT_EQ(low->coded_height, 721);
    EXPECT_EQ(low->width, 641);
    EXPECT_EQ(low->height, 361);
    // lowres above what the decoder supports is clamped at open.
    ASSERT_EQ(mxcodec_open2(low.get(), &other, nullptr), 0);
    EXPECT_EQ(low->lowres, 0);
    EXPECT_TRUE(log.contains("The maximum value for lowres supported by the decoder is 0"));

    CtxPtr limited(mxcodec_alloc_context3(&other));
    // 100 * 100 = 10000 pixels is over this limit. The open fails, and setting the size directly
    // fails too and leaves zeros instead of the old values.
    limited->max_pixels = 1000;
    limited->width = 100;
    limited->height = 100;
    EXPECT_EQ(mxcodec_open2(limited.get(), &other, nullptr), MXERROR(EINVAL));
    EXPECT_EQ(qx_set_dimensions(limited.get(), 100, 100), MXERROR(EINVAL));
    EXPECT_EQ(limited->width, 0);
    EXPECT_EQ(limited->coded_width, 0);

    // For H.264 the size is not re-derived, so an invalid one is only dropped.
    CtxPtr h(mxcodec_alloc_context3(&h264));
    h->max_pixels = 1000;
    // Coded and visible sizes are both given, so the zeros checked below show that both were
    // dropped.
    h->coded_width = h->width = 100;
    h->coded_height = h->height = 100;
    ASSERT_EQ(mxcodec_open2(h.get(), &h264, nullptr), 0);
    EXPECT_TRUE(log.contains("Ignoring invalid width/height values"));
    EXPECT_EQ(h->width, 0);
    EXPECT_EQ(h->coded_height, 0);

    CtxPtr sar(mxcodec_alloc_context3(&other));
    sar->width = 64;
    sar->height = 64;
    // A negative ratio is reset to 0/1 without failing the open. The log prints the parts as
    // unsigned, so -1 appears as 4294967295.
    sar->sample_aspect_ratio = mx_make_q(-1, 1);
    ASSERT_EQ(mxcodec_open2(sar.get(), &other, nullptr), 0);
    EXPECT_EQ(sar->sample_aspect_ratio.num, 0);
    EXPECT_EQ(sar->sample_aspect_ratio.den, 1);
    EXPECT_TRUE(log.contains("ignoring invalid SAR: 4294967295/1"));
    EXPECT_EQ(qx_set_sar(sar.get(), 16, 11), 0);
    EXPECT_EQ(sar->sample_aspect_ratio.num, 16);
    EXPECT_EQ(qx_set_sar(sar.get(), 0, 0), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("ignoring invalid SAR: 0/0"));

    // Asking for gray decoding only causes a log message; the open itself must still succeed.
    CtxPtr gray(mxcodec_alloc_context3(&other));
    gray->flags |= MX_CODEC_FLAG_GRAY;
    ASSERT_EQ(mxcodec_open2(gray.get(), &other, nullptr), 0);
    EXPECT_TRUE(log.contains("gray decoding requested but not enabled at configuration time"));

    CtxPtr rate(mxcodec_alloc_context3(&other));
    // The time base is the inverse of the frame rate times the ticks per frame: 1 / (30000/1001 *
    // 2) = 1001/60000.
    rate->framerate = mx_make_q(30000, 1001);
    rate->ticks_per_frame = 2;
    ASSERT_EQ(mxcodec_open2(rate.get(), &other, nullptr), 0);
    EXPECT_EQ(rate->time_base.num, 1001);
    EXPECT_EQ(rate->time_base.den, 60000);

    char text[256];
    mx_log_set_level(MX_LOG_INFO); // verbose adds details
    rate->width = 1280;
    rate->height = 720;
    rate->pix_fmt = MX_PIX_FMT_YUV420P;
    rate->color_range = MXCOL_RANGE_MPEG;
    rate->colorspace = MXCOL_SPC_BT709;
    rate->color_primaries = MXCOL_PRI_BT709;
    rate->color_trc = MXCOL_TRC_BT709;
    rate->field_order = MX_FIELD_PROGRESSIVE;
    rate->sample_aspect_ratio = mx_make_q(1, 1);
    // The first letter is in the lowest byte, so "mp4v" reads as 0x7634706D in hexadecimal, with v
    // (0x76) on top.
    rate->codec_tag = 'm' | 'p' << 8 | '4' << 16 | 'v' << 24;
    rate->bit_rate = 2000000;
    mxcodec_string(text, sizeof(text), rate.get(), 0);
    // The codec's own name follows in brackets because it differs from the descriptor name. The
    // three colour fields are all bt709 and are printed once, and 1280:720 with square pixels
    // reduces to 16:9.
    EXPECT_STREQ(text, "Video: mpeg4 (test_other) (mp4v / 0x7634706D), yuv420p(tv, bt709, progressive), "
                       "1280x720 [SAR 1:1 DAR 16:9], 2000 kb/s");
}

TEST(CodecContext, Experimental)
{
    mxtest::LogCapture log;
    MXCodec exp = make_video("test_exp", MX_CODEC_ID_VP9, MX_CODEC_CAP_EXPERIMENTAL);
    CtxPtr ctx(mxcodec_alloc_context3(&exp));
    EXPECT_EQ(mxcodec_open2(ctx.get(), &exp, nullptr), MXERROR_EXPERIMENTAL);
    EXPECT_TRUE(log.contains("The decoder 'test_exp' is experimental but experimental codecs are "
                             "not enabled, add '-strict -2' if you want to use it."));
    CtxPtr ok(mxcodec_alloc_context3(&exp));
    // Opting in through the compliance level is enough to pass the check that just refused the
    // same codec.
    ok->strict_std_compliance = MX_COMPLIANCE_EXPERIMENTAL;
    EXPECT_EQ(mxcodec_open2(ok.get(), &exp, nullptr), 0);
}

// Private options and the nested open from inside an init.
struct Priv {
    // Placed first, where an object with options holds its class pointer. Nothing in this file
    // fills it or reads it directly.
    const MXClass *cls;
    // Written through its offset in kPrivOptions; the table gives it a default of 5 and a range of
    // 0 to 10.
    int level;
    // Owned by the outer decoder: nesting_init creates it and nesting_close frees it.
    MXCodecContext *nested;
};
// The offset ties the option to Priv::level, so the entry follows the struct if its members move.
// The empty entry at the end terminates the table.
const MXOption kPrivOptions[] = {
    {"level_of_detail", "test option", offsetof(Priv, level), MX_OPT_TYPE_INT, {.i64 = 5}, 0, 10,
     MX_OPT_FLAG_DECODING, nullptr},
    MXOption{},
};
const MXClass kPrivClass = {"test priv", mx_default_item_name, kPrivOptions, MXUTIL_VERSION_INT,
                            0, 0, nullptr, nullptr, MX_CLASS_CATEGORY_DECODER, nullptr, nullptr};

// Opens a second decoder while the outer open is still running. It uses the recursive call because
// the outer open already holds the codec lock. The nested context is stored in the private data
// before its open, so it stays reachable if that open fails.
int nesting_init(MXCodecContext *ctx)
{
    auto *p = static_cast<Priv *>(ctx->priv_data);
    const MXCodec *pcm = mxcodec_find_decoder(MX_CODEC_ID_PCM_U8);
    p->nested = mxcodec_alloc_context3(pcm);
    if (!p->nested)
        return MXERROR(ENOMEM);
    // PCM init needs a channel count, so this has to precede the open.
    p->nested->channels = 1;
    return qx_codec_open2_recursive(p->nested, pcm, nullptr);
}

// Freeing by address also clears the stored pointer, so no stale context is left in the private
// data.
int nesting_close(MXCodecContext *ctx)
{
    auto *p = static_cast<Priv *>(ctx->priv_data);
    mxcodec_free_context(&p->nested);
    return 0;
}

// Follows one private option through its three sources in turn: the default 5 at allocation, 7 set
// directly, and 9 from the dictionary at open. The codec also opens another decoder in its init,
// which checks that the codec lock allows nesting.
TEST(CodecContext, PrivateOptionsAndNestedOpen)
{
    MXCodec c{};
    c.name = "test_nesting";
    c.type = MXMEDIA_TYPE_AUDIO;
    c.id = MX_CODEC_ID_PCM_U8;
    c.priv_class = &kPrivClass;
    c.priv_data_size = sizeof(Priv);
    c.init = nesting_init; // not thread-safe: opening holds the lock, the nested open too
    c.close = nesting_close;
    c.decode = noop_decode;

    CtxPtr ctx(mxcodec_alloc_context3(&c));
    auto *p = static_cast<Priv *>(ctx->priv_data);
    EXPECT_EQ(p->level, 5);
    EXPECT_TRUE(mx_opt_find(ctx.get(), "level_of_detail", nullptr, 0, MX_OPT_SEARCH_CHILDREN));
    // The option lives in the private struct and not in the context, so it is found only when the
    // search includes children.
    EXPECT_EQ(mx_opt_set(ctx.get(), "level_of_detail", "7", MX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(p->level, 7);

    MXDictionary *opts = nullptr;
    mx_dict_set(&opts, "level_of_detail", "9", 0);
    mx_dict_set(&opts, "ac", "1", 0);
    ASSERT_EQ(mxcodec_open2(ctx.get(), &c, &opts), 0);
    // Both entries were used, one by the private struct and one by the context, so the dictionary
    // ends up null and needs no freeing.
    EXPECT_EQ(opts, nullptr);
    // The pointer is fetched again so that the checks do not depend on the open keeping the block
    // allocated earlier.
    p = static_cast<Priv *>(ctx->priv_data);
    EXPECT_EQ(p->level, 9);
    ASSERT_TRUE(p->nested);
    EXPECT_TRUE(mxcodec_is_open(p->nested));

    // The private class is the context's child class.
    bool listed = false;
    // The walk begins with null and ends when null comes back. Since c is a local struct outside
    // the registry, its class must not turn up.
    for (const MXClass *k = nullptr; (k = mx_opt_child_class_next(mxcodec_get_class(), k));)
        listed |= k == &kPrivClass;
    EXPECT_FALSE(listed); // only registered decoders' classes are enumerated
    // Going from an object to its child reaches the private data even though the class walk above
    // does not list its class.
    EXPECT_EQ(mx_opt_child_next(ctx.get(), nullptr), ctx->priv_data);
}

TEST(CodecContext, CloseAndFree)
{
    CtxPtr ctx = open_audio("pcm_s16le", 1);
    // The extra zeroed bytes are the input padding that belongs behind extradata; extradata_size
    // counts only the 8 real ones.
    ctx->extradata = static_cast<uint8_t *>(mx_mallocz(8 + MX_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = 8;
    EXPECT_EQ(mxcodec_close(ctx.get()), 0);
    EXPECT_FALSE(mxcodec_is_open(ctx.get()));
    EXPECT_EQ(ctx->codec, nullptr);
    EXPECT_EQ(ctx->priv_data, nullptr);
    EXPECT_NE(ctx->extradata, nullptr); // the caller's
    EXPECT_EQ(mxcodec_close(nullptr), 0);
    // Ownership is taken away from the smart pointer, otherwise it would free the context a second
    // time at the end of the test.
    MXCodecContext *raw = ctx.release();
    mxcodec_free_context(&raw);
    EXPECT_EQ(raw, nullptr);
    // The pointer is null by now, so this checks that freeing twice through the same variable does
    // nothing; the next call covers a null address.
    mxcodec_free_context(&raw);
    mxcodec_free_context(nullptr);
}

// The copy has to be deep. Each buffer gets its own address and equal content, since two contexts
// sharing one would both free it.
TEST(CodecContext, CopyContext)
{
    mxtest::LogCapture log;
    const MXCodec *c = mxcodec_find_decoder(MX_CODEC_ID_PCM_S24LE);
    CtxPtr src(mxcodec_alloc_context3(c));
    src->sample_rate = 96000;
    src->channels = 6;
    src->extradata = static_cast<uint8_t *>(mx_mallocz(3 + MX_INPUT_BUFFER_PADDING_SIZE));
    memcpy(src->extradata, "abc", 3);
    src->extradata_size = 3;
    src->codec_whitelist = mx_strdup("pcm_s24le");
    src->intra_matrix = static_cast<uint16_t *>(mx_mallocz(64 * sizeof(uint16_t)));
    // The last of the 64 entries is marked, so a copy that stops short is noticed.
    src->intra_matrix[63] = 99;
    src->subtitle_header = reinterpret_cast<uint8_t *>(mx_strdup("[Script]"));
    src->subtitle_header_size = 8;

    CtxPtr dst(mxcodec_alloc_context3(c));
    // Remembered to show that the destination keeps its own private block and does not take over
    // the source's pointer.
    void *dst_priv = dst->priv_data;
    ASSERT_EQ(mxcodec_copy_context(dst.get(), src.get()), 0);
    EXPECT_EQ(dst->sample_rate, 96000);
    EXPECT_EQ(dst->channels, 6);
    EXPECT_EQ(dst->priv_data, dst_priv);
    ASSERT_NE(dst->extradata, src->extradata);
    EXPECT_EQ(memcmp(dst->extradata, "abc", 3), 0);
    // The padding behind the copied bytes must be zero as well, not just the 3 bytes that
    // extradata_size covers.
    for (int i = 0; i < MX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(dst->extradata[3 + i], 0);
    ASSERT_NE(dst->codec_whitelist, src->codec_whitelist);
    EXPECT_STREQ(dst->codec_whitelist, "pcm_s24le");
    ASSERT_NE(dst->intra_matrix, src->intra_matrix);
    EXPECT_EQ(dst->intra_matrix[63], 99);
    ASSERT_NE(dst->subtitle_header, src->subtitle_header);
    EXPECT_STREQ((const char *)dst->subtitle_header, "[Script]");
    EXPECT_EQ(dst->internal, nullptr);
    ASSERT_EQ(mxcodec_open2(dst.get(), c, nullptr), 0);

    // The destination was opened just above. Overwriting it would lose its live state, so the copy
    // is refused and logged.
    EXPECT_EQ(mxcodec_copy_context(dst.get(), src.get()), MXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Tried to copy MXCodecContext"));
}

// Sends one set of values round the loop, context to parameters to copy to a new context, and then
// turns the same parameters into video ones. What is transferred depends on codec_type.
TEST(CodecParameters, ResetCopyAndContexts)
{
    MXCodecParameters *par = mxcodec_parameters_alloc();
    ASSERT_TRUE(par);
    EXPECT_EQ(par->codec_type, MXMEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(par->format, -1);
    EXPECT_EQ(par->sample_aspect_ratio.den, 1);
    EXPECT_EQ(par->color_primaries, MXCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(par->color_trc, MXCOL_TRC_UNSPECIFIED);
    EXPECT_EQ(par->color_space, MXCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(par->profile, MX_PROFILE_UNKNOWN);
    EXPECT_EQ(par->level, MX_LEVEL_UNKNOWN);

    CtxPtr ctx = open_audio("pcm_f32le", 2, 22050);
    ctx->channel_layout = MX_CH_LAYOUT_STEREO;
    ctx->initial_padding = 312;
    ctx->extradata = static_cast<uint8_t *>(mx_mallocz(4 + MX_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = 4;
    ctx->extradata[0] = 0x12;
    ASSERT_EQ(mxcodec_parameters_from_context(par, ctx.get()), 0);
    EXPECT_EQ(par->codec_type, MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(par->codec_id, MX_CODEC_ID_PCM_F32LE);
    EXPECT_EQ(par->format, MX_SAMPLE_FMT_FLT);
    EXPECT_EQ(par->channels, 2);
    EXPECT_EQ(par->sample_rate, 22050);
    EXPECT_EQ(par->channel_layout, MX_CH_LAYOUT_STEREO);
    EXPECT_EQ(par->initial_padding, 312);
    EXPECT_EQ(par->width, 0); // video fields stay reset for audio
    ASSERT_NE(par->extradata, ctx->extradata);
    EXPECT_EQ(par->extradata_size, 4);
    EXPECT_EQ(par->extradata[0], 0x12);
    // Index 4 is the first byte behind the data and belongs to the padding, which the copy has to
    // provide zeroed.
    EXPECT_EQ(par->extradata[4], 0);

    MXCodecParameters *copy = mxcodec_parameters_alloc();
    ASSERT_EQ(mxcodec_parameters_copy(copy, par), 0);
    ASSERT_NE(copy->extradata, par->extradata);
    EXPECT_EQ(copy->extradata[0], 0x12);
    EXPECT_EQ(copy->sample_rate, 22050);

    CtxPtr back(mxcodec_alloc_context3(nullptr));
    ASSERT_EQ(mxcodec_parameters_to_context(back.get(), copy), 0);
    EXPECT_EQ(back->codec_type, MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(back->codec_id, MX_CODEC_ID_PCM_F32LE);
    EXPECT_EQ(back->sample_fmt, MX_SAMPLE_FMT_FLT);
    // The 312 set as initial_padding on the source also arrives as the decoder delay.
    EXPECT_EQ(back->delay, 312);
    EXPECT_EQ(back->extradata_size, 4);
    EXPECT_EQ(back->extradata[0], 0x12);

    par->codec_type = MXMEDIA_TYPE_VIDEO;
    par->format = MX_PIX_FMT_YUV420P;
    par->width = 320;
    par->height = 240;
    // The reorder depth goes by different names on the two sides: video_delay in the parameters
    // becomes has_b_frames in the context.
    par->video_delay = 2;
    CtxPtr vid(mxcodec_alloc_context3(nullptr));
    ASSERT_EQ(mxcodec_parameters_to_context(vid.get(), par), 0);
    EXPECT_EQ(vid->pix_fmt, MX_PIX_FMT_YUV420P);
    EXPECT_EQ(vid->has_b_frames, 2);
    EXPECT_EQ(vid->width, 320);

    mxcodec_parameters_free(&copy);
    mxcodec_parameters_free(&par);
    mxcodec_parameters_free(&par);
}

// ---- helpers ------------------------------------------------------------------------

TEST(CodecHelpers, FastPaddedMalloc)
{
    uint8_t *p = nullptr;
    unsigned size = 0;
    mx_fast_padded_malloc(&p, &size, 100);
    ASSERT_TRUE(p);
    // 100 requested bytes plus 64 of padding make 164. The call may allocate more, so only the
    // lower bound is fixed.
    EXPECT_GE(size, 164u);
    for (int i = 100; i < 164; i++)
        ASSERT_EQ(p[i], 0);
    // Dirtying the whole buffer proves that zeros found after the next call were written by it.
    memset(p, 0xAB, size);
    uint8_t *keep = p;
    // 90 + 64 = 154 bytes fit in the buffer at hand, so the address stays the same and only the
    // padding from 90 on is cleared; the old content in front survives.
    mx_fast_padded_malloc(&p, &size, 90);
    EXPECT_EQ(p, keep);
    for (int i = 90; i < 154; i++)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(p[0], 0xAB);
    // The zeroing variant clears the data as well: 50 + 64 = 114 bytes.
    mx_fast_padded_mallocz(&p, &size, 50);
    for (int i = 0; i < 114; i++)
        ASSERT_EQ(p[i], 0);
    // Adding the padding would overflow the unsigned size. The old buffer is given up and both
    // pointer and size are cleared, so neither can be used by mistake.
    mx_fast_padded_malloc(&p, &size, (size_t)UINT_MAX - 10);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(size, 0u);
}

// The scanner looks for 00 00 01 and returns the position after the byte that follows it. That
// byte ends up in the low 8 bits of state, which holds the last four bytes read.
TEST(CodecHelpers, FindStartCode)
{
    const uint8_t data[] = {9, 0, 0, 1, 0x65, 7, 7, 0, 0, 0, 1, 0x41, 3};
    // All ones cannot be mistaken for the beginning of a prefix, as zeros could be.
    uint32_t state = UINT32_MAX;
    const uint8_t *end = data + sizeof(data);
    const uint8_t *p = mxpriv_find_start_code(data, end, &state);
    // The prefix is at indices 1 to 3 and the code byte 0x65 at 4, so scanning goes on from 5 with
    // state 0x165. In the second round 0x41 is at 11, which gives 12.
    EXPECT_EQ(p, data + 5);
    EXPECT_EQ(state, 0x00000165u);
    p = mxpriv_find_start_code(p, end, &state);
    EXPECT_EQ(p, data + 12);
    EXPECT_EQ(state, 0x00000141u);
    EXPECT_EQ(mxpriv_find_start_code(p, end, &state), end);
    // An empty range must return end without reading a byte.
    EXPECT_EQ(mxpriv_find_start_code(end, end, &state), end);

    // A prefix split across two calls is found through the state.
    const uint8_t a[] = {5, 5, 5, 0, 0};
    const uint8_t b[] = {1, 0x67, 1};
    state = UINT32_MAX;
    EXPECT_EQ(mxpriv_find_start_code(a, a + sizeof(a), &state), a + sizeof(a));
    // The first call leaves the bytes 05 05 00 00 in state. The leading 1 here completes the
    // prefix and 0x67 is the code byte, so the result is two bytes into this buffer.
    EXPECT_EQ(mxpriv_find_start_code(b, b + sizeof(b), &state), b + 2);
    EXPECT_EQ(state, 0x00000167u);
}

TEST(CodecHelpers, ChromaPositions)
{
    struct Pos {
        MXChromaLocation loc;
        int x, y;
    };
    // 1/256 pixel units: left and top sit on the luma grid, centre half way.
    const Pos kPos[] = {
        {MXCHROMA_LOC_LEFT, 0, 128},       {MXCHROMA_LOC_CENTER, 128, 128},
        {MXCHROMA_LOC_TOPLEFT, 0, 0},      {MXCHROMA_LOC_TOP, 128, 0},
        {MXCHROMA_LOC_BOTTOMLEFT, 0, 256}, {MXCHROMA_LOC_BOTTOM, 128, 256},
    };
    for (const Pos &p : kPos) {
        // Values that no position uses, so an output left unwritten would be noticed. The mapping
        // is then run backwards to show that the two functions are inverses.
        int x = -1, y = -1;
        EXPECT_EQ(mxcodec_enum_to_chroma_pos(&x, &y, p.loc), 0);
        EXPECT_EQ(x, p.x) << p.loc;
        EXPECT_EQ(y, p.y) << p.loc;
        EXPECT_EQ(mxcodec_chroma_pos_to_enum(p.x, p.y), p.loc);
    }
    int x, y;
    EXPECT_EQ(mxcodec_enum_to_chroma_pos(&x, &y, MXCHROMA_LOC_UNSPECIFIED), MXERROR(EINVAL));
    EXPECT_EQ(mxcodec_enum_to_chroma_pos(&x, &y, MXCHROMA_LOC_NB), MXERROR(EINVAL));
    // A quarter-pixel offset matches none of the named positions and gives unspecified instead of
    // the nearest one.
    EXPECT_EQ(mxcodec_chroma_pos_to_enum(64, 64), MXCHROMA_LOC_UNSPECIFIED);
}

TEST(CodecHelpers, FillAudioFrame)
{
    FramePtr f = make_frame();
    f->nb_samples = 10;
    // Ten channels of ten 16-bit samples need 10 * 10 * 2 = 200 bytes. The first call claims only
    // 100 and must be refused.
    std::vector<uint8_t> buf(10 * 10 * 2);
    EXPECT_EQ(mxcodec_fill_audio_frame(f.get(), 10, MX_SAMPLE_FMT_S16P, buf.data(), 100, 1),
              MXERROR(EINVAL));
    ASSERT_EQ(mxcodec_fill_audio_frame(f.get(), 10, MX_SAMPLE_FMT_S16P, buf.data(),
                                       (int)buf.size(), 1),
              200);
    // Ten planes do not fit in the frame's own data array, so a separate pointer table is used,
    // and data repeats its first entries. With alignment 1 each plane takes 20 bytes, which puts
    // plane 9 at offset 180.
    ASSERT_NE(f->extended_data, f->data);
    EXPECT_EQ(f->extended_data[9], buf.data() + 9 * 20);
    EXPECT_EQ(f->data[7], f->extended_data[7]);
    EXPECT_EQ(f->linesize[0], 20);
    mx_frame_unref(f.get());

    // The unref reset the frame, so the sample count has to be set again. Packed stereo uses one
    // plane of 10 * 2 * 2 = 40 bytes, so no separate table is needed.
    f->nb_samples = 10;
    ASSERT_EQ(mxcodec_fill_audio_frame(f.get(), 2, MX_SAMPLE_FMT_S16, buf.data(), 40, 1), 40);
    EXPECT_EQ(f->extended_data, f->data);
    EXPECT_EQ(f->data[0], buf.data());
}

TEST(CodecHelpers, DefaultExecute)
{
    CtxPtr ctx(mxcodec_alloc_context3(nullptr));
    int args[4] = {1, 2, 3, 4};
    int rets[4] = {};
    // The jobs step through args by the given element size, and each return value goes to the
    // matching slot of rets: the fourth job turns 4 into 40.
    ctx->execute(ctx.get(), [](MXCodecContext *, void *a) { return *static_cast<int *>(a) * 10; },
                 args, rets, 4, sizeof(int));
    EXPECT_EQ(rets[3], 40);
    int jobs[3] = {};
    // This variant hands each job the same pointer plus its index and a thread number. A result of
    // exactly 2 for job 2 shows that the thread number was 0, since another thread would add 100
    // or more.
    ctx->execute2(ctx.get(),
                  [](MXCodecContext *, void *a, int job, int thread) {
                      static_cast<int *>(a)[job] = job + 100 * thread;
                      return job;
                  },
                  jobs, rets, 3);
    EXPECT_EQ(jobs[2], 2);
    EXPECT_EQ(rets[2], 2);
    EXPECT_EQ(mx_lockmgr_register(nullptr), 0);
    EXPECT_EQ(mx_hwaccel_next(nullptr), nullptr);
}

}  // namespace
