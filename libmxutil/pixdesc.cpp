/*
 * Builds a constant table of pixel format descriptors at compile time, indexed by format value,
 * and answers queries from it. Small constexpr builders turn a few numbers per format into
 * component layouts, and build_table stores them in kDescs. Lookups by value, by name or by
 * descriptor address all end in that table, and the size, plane, byte-order and conversion-loss
 * functions compute their answers from the descriptor found. The line reader and writer use the
 * same layouts to move one component of an image row between packed storage and 16-bit values.
 * Separate name tables translate colour properties to text and back. The file keeps no mutable
 * state, so no call depends on an earlier one.
 */
#include "libmxutil/pixdesc.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libmxutil/error.h"
#include "libmxutil/mxstring.h"

namespace {

using Desc = MXPixFmtDescriptor;
using Comp = MXComponentDescriptor;

constexpr uint64_t kBE = MX_PIX_FMT_FLAG_BE;
constexpr uint64_t kPAL = MX_PIX_FMT_FLAG_PAL;
constexpr uint64_t kBITSTREAM = MX_PIX_FMT_FLAG_BITSTREAM;
constexpr uint64_t kHWACCEL = MX_PIX_FMT_FLAG_HWACCEL;
constexpr uint64_t kPLANAR = MX_PIX_FMT_FLAG_PLANAR;
constexpr uint64_t kRGB = MX_PIX_FMT_FLAG_RGB;
constexpr uint64_t kPSEUDOPAL = MX_PIX_FMT_FLAG_PSEUDOPAL;
constexpr uint64_t kALPHA = MX_PIX_FMT_FLAG_ALPHA;
constexpr uint64_t kBAYER = MX_PIX_FMT_FLAG_BAYER;
constexpr uint64_t kFLOAT = MX_PIX_FMT_FLAG_FLOAT;

// Step and offset count bytes, except in bitstream formats, where the line functions take them as
// bits. The last three initialisers are copies derived from step, depth and offset, so code that
// changes one of these later must refresh its copy too, as rgb16 does.
constexpr Comp C(int plane, int step, int offset, int shift, int depth)
{
    return Comp{plane, step, offset, shift, depth, step - 1, depth - 1, offset + 1};
}

// Starts from a zeroed descriptor, so components a format lacks keep depth 0. The line reader
// relies on that to deliver zeros for them, and the line writer to skip them.
constexpr Desc make(const char *name, int nb, int cw, int ch, uint64_t flags,
                    std::array<Comp, 4> comps, const char *alias = nullptr)
{
    Desc d{};
    d.name = name;
    d.nb_components = static_cast<uint8_t>(nb);
    d.log2_chroma_w = static_cast<uint8_t>(cw);
    d.log2_chroma_h = static_cast<uint8_t>(ch);
    d.flags = flags;
    for (int i = 0; i < 4; i++)
        d.comp[i] = comps[i];
    d.alias = alias;
    return d;
}

constexpr uint64_t be_flag(bool be) { return be ? kBE : 0; }

// Planar YUV: component i in plane i.
constexpr Desc yuv(const char *name, int cw, int ch, int depth, bool be, bool alpha = false)
{
    // Samples deeper than 8 bits take two bytes, with the value in the low bits because the shift
    // is 0: a 10-bit sample uses bits 0 to 9 of its word.
    const int step = depth > 8 ? 2 : 1;
    std::array<Comp, 4> c{C(0, step, 0, 0, depth), C(1, step, 0, 0, depth),
                          C(2, step, 0, 0, depth), Comp{}};
    if (alpha)
        c[3] = C(3, step, 0, 0, depth);
    return make(name, alpha ? 4 : 3, cw, ch, kPLANAR | be_flag(be) | (alpha ? kALPHA : 0), c);
}

// Planar RGB in G, B, R(, A) plane order; depth 32 means float.
constexpr Desc gbr(const char *name, int depth, bool be, bool alpha = false)
{
    // Depth 32 needs four bytes, 9 to 16 need two and 8 needs one. The test for 32 has to come
    // first, or floats would be given a two-byte step.
    const int step = depth == 32 ? 4 : depth > 8 ? 2 : 1;
    // Components keep the order R, G, B while the planes are stored G, B, R, hence component 0
    // points at plane 2, component 1 at plane 0 and component 2 at plane 1.
    std::array<Comp, 4> c{C(2, step, 0, 0, depth), C(0, step, 0, 0, depth),
                          C(1, step, 0, 0, depth), Comp{}};
    if (alpha)
        c[3] = C(3, step, 0, 0, depth);
    return make(name, alpha ? 4 : 3, 0, 0,
                kPLANAR | kRGB | be_flag(be) | (alpha ? kALPHA : 0) | (depth == 32 ? kFLOAT : 0),
                c);
}

// The alias is a comma-separated list that lookup_name tries beside the main name. Only the 8-bit
// variant carries the pseudo-palette flag.
constexpr Desc gray(const char *name, int depth, bool be, const char *alias)
{
    return make(name, 1, 0, 0, be_flag(be) | (depth == 8 ? kPSEUDOPAL : 0),
                {C(0, depth > 8 ? 2 : 1, 0, 0, depth), Comp{}, Comp{}, Comp{}}, alias);
}

// The depths are each colour's share of the mosaic, not a bit layout: all three components point
// at the same element. They add up to the real size, 2 + 4 + 2 = 8 bits per pixel, or 4 + 8 + 4 =
// 16 for the wide variant.
constexpr Desc bayer(const char *name, bool wide, bool be)
{
    const int step = wide ? 2 : 1;
    const int d = wide ? 4 : 2;
    return make(name, 3, 0, 0, kRGB | kBAYER | be_flag(be),
                {C(0, step, 0, 0, d), C(0, step, 0, 0, 2 * d), C(0, step, 0, 0, d), Comp{}});
}

// Surfaces have no components, so their bit sizes and plane count come out as 0. The argument is
// the log2 chroma subsampling used for both width and height; 1 means halved in each direction.
constexpr Desc hw(const char *name, int sub)
{
    return make(name, 0, sub, sub, kHWACCEL, {});
}

// 16-bit packed RGB: the component in the high byte of the little-endian word
// sits at offset 1, or -1 for the big-endian twin (one-byte reads of BE formats
// add one), so both read the same byte of the word.
constexpr Desc rgb16(const char *name, bool be, bool hi_first, Comp hi, Comp g, Comp lo)
{
    // For the big-endian twin, offset -1 plus the one added for byte reads gives byte 0, which
    // holds the high half of a big-endian word.
    hi.offset = be ? -1 : 1;
    // C derived this copy from the offset passed in, so it is stale after the line above. For the
    // big-endian case it becomes 0.
    hi.offset_plus1 = hi.offset + 1;
    // Component 0 is red in both layouts. With hi_first red takes the high bits, as in rgb565;
    // without it blue does, as in bgr565, and red comes from lo.
    return hi_first ? make(name, 3, 0, 0, kRGB | be_flag(be), {hi, g, lo, Comp{}})
                    : make(name, 3, 0, 0, kRGB | be_flag(be), {lo, g, hi, Comp{}});
}

// Each row is stored under its enumerator, so the order of rows here is free. A format value
// without a row keeps a null name, and the static_assert below then stops the build.
constexpr std::array<Desc, MX_PIX_FMT_NB> build_table()
{
    std::array<Desc, MX_PIX_FMT_NB> t{};
    const Comp none{};
    // Puts everything in the planes its components name and fixes the vertical chroma shift at 0,
    // so packed formats can be subsampled horizontally only.
    const auto packed3 = [&](const char *name, int cw, uint64_t flags, Comp a, Comp b, Comp c) {
        return make(name, 3, cw, 0, flags, {a, b, c, none});
    };
    const auto packed4 = [&](const char *name, uint64_t flags, Comp a, Comp b, Comp c, Comp d) {
        return make(name, 4, 0, 0, flags, {a, b, c, d});
    };

    // Planar YUV families.
    t[MX_PIX_FMT_YUV420P] = yuv("yuv420p", 1, 1, 8, false);
    t[MX_PIX_FMT_YUV422P] = yuv("yuv422p", 1, 0, 8, false);
    t[MX_PIX_FMT_YUV444P] = yuv("yuv444p", 0, 0, 8, false);
    // The first two numbers are log2 of the chroma subsampling. 2, 2 means one U and one V sample
    // for each 4 x 4 luma block, which makes (16 * 8 + 8 + 8) / 16 = 9 bits per pixel.
    t[MX_PIX_FMT_YUV410P] = yuv("yuv410p", 2, 2, 8, false);
    t[MX_PIX_FMT_YUV411P] = yuv("yuv411p", 2, 0, 8, false);
    t[MX_PIX_FMT_YUV440P] = yuv("yuv440p", 0, 1, 8, false);
    // The yuvj rows have the same layout and flags as their yuv counterparts. Only the name prefix
    // sets them apart, and color_class depends on it, so these names must keep starting with
    // "yuvj".
    t[MX_PIX_FMT_YUVJ420P] = yuv("yuvj420p", 1, 1, 8, false);
    t[MX_PIX_FMT_YUVJ422P] = yuv("yuvj422p", 1, 0, 8, false);
    t[MX_PIX_FMT_YUVJ444P] = yuv("yuvj444p", 0, 0, 8, false);
    t[MX_PIX_FMT_YUVJ440P] = yuv("yuvj440p", 0, 1, 8, false);
    t[MX_PIX_FMT_YUVJ411P] = yuv("yuvj411p", 2, 0, 8, false);
    // The alpha plane has full resolution even when chroma is subsampled, so this format takes 8 +
    // 4 + 8 = 20 bits per pixel.
    t[MX_PIX_FMT_YUVA420P] = yuv("yuva420p", 1, 1, 8, false, true);
    t[MX_PIX_FMT_YUVA422P] = yuv("yuva422p", 1, 0, 8, false, true);
    t[MX_PIX_FMT_YUVA444P] = yuv("yuva444p", 0, 0, 8, false, true);

    t[MX_PIX_FMT_YUV420P9BE] = yuv("yuv420p9be", 1, 1, 9, true);
    t[MX_PIX_FMT_YUV420P9LE] = yuv("yuv420p9le", 1, 1, 9, false);
    t[MX_PIX_FMT_YUV420P10BE] = yuv("yuv420p10be", 1, 1, 10, true);
    t[MX_PIX_FMT_YUV420P10LE] = yuv("yuv420p10le", 1, 1, 10, false);
    t[MX_PIX_FMT_YUV420P12BE] = yuv("yuv420p12be", 1, 1, 12, true);
    t[MX_PIX_FMT_YUV420P12LE] = yuv("yuv420p12le", 1, 1, 12, false);
    t[MX_PIX_FMT_YUV420P14BE] = yuv("yuv420p14be", 1, 1, 14, true);
    t[MX_PIX_FMT_YUV420P14LE] = yuv("yuv420p14le", 1, 1, 14, false);
    t[MX_PIX_FMT_YUV420P16BE] = yuv("yuv420p16be", 1, 1, 16, true);
    t[MX_PIX_FMT_YUV420P16LE] = yuv("yuv420p16le", 1, 1, 16, false);
    t[MX_PIX_FMT_YUV422P9BE] = yuv("yuv422p9be", 1, 0, 9, true);
    t[MX_PIX_FMT_YUV422P9LE] = yuv("yuv422p9le", 1, 0, 9, false);
    t[MX_PIX_FMT_YUV422P10BE] = yuv("yuv422p10be", 1, 0, 10, true);
    t[MX_PIX_FMT_YUV422P10LE] = yuv("yuv422p10le", 1, 0, 10, false);
    t[MX_PIX_FMT_YUV422P12BE] = yuv("yuv422p12be", 1, 0, 12, true);
    t[MX_PIX_FMT_YUV422P12LE] = yuv("yuv422p12le", 1, 0, 12, false);
    t[MX_PIX_FMT_YUV422P14BE] = yuv("yuv422p14be", 1, 0, 14, true);
    t[MX_PIX_FMT_YUV422P14LE] = yuv("yuv422p14le", 1, 0, 14, false);
    t[MX_PIX_FMT_YUV422P16BE] = yuv("yuv422p16be", 1, 0, 16, true);
    t[MX_PIX_FMT_YUV422P16LE] = yuv("yuv422p16le", 1, 0, 16, false);
    t[MX_PIX_FMT_YUV444P9BE] = yuv("yuv444p9be", 0, 0, 9, true);
    t[MX_PIX_FMT_YUV444P9LE] = yuv("yuv444p9le", 0, 0, 9, false);
    t[MX_PIX_FMT_YUV444P10BE] = yuv("yuv444p10be", 0, 0, 10, true);
    t[MX_PIX_FMT_YUV444P10LE] = yuv("yuv444p10le", 0, 0, 10, false);
    t[MX_PIX_FMT_YUV444P12BE] = yuv("yuv444p12be", 0, 0, 12, true);
    t[MX_PIX_FMT_YUV444P12LE] = yuv("yuv444p12le", 0, 0, 12, false);
    t[MX_PIX_FMT_YUV444P14BE] = yuv("yuv444p14be", 0, 0, 14, true);
    t[MX_PIX_FMT_YUV444P14LE] = yuv("yuv444p14le", 0, 0, 14, false);
    t[MX_PIX_FMT_YUV444P16BE] = yuv("yuv444p16be", 0, 0, 16, true);
    t[MX_PIX_FMT_YUV444P16LE] = yuv("yuv444p16le", 0, 0, 16, false);
    t[MX_PIX_FMT_YUV440P10LE] = yuv("yuv440p10le", 0, 1, 10, false);
    t[MX_PIX_FMT_YUV440P10BE] = yuv("yuv440p10be", 0, 1, 10, true);
    t[MX_PIX_FMT_YUV440P12LE] = yuv("yuv440p12le", 0, 1, 12, false);
    t[MX_PIX_FMT_YUV440P12BE] = yuv("yuv440p12be", 0, 1, 12, true);

    t[MX_PIX_FMT_YUVA420P9BE] = yuv("yuva420p9be", 1, 1, 9, true, true);
    t[MX_PIX_FMT_YUVA420P9LE] = yuv("yuva420p9le", 1, 1, 9, false, true);
    t[MX_PIX_FMT_YUVA422P9BE] = yuv("yuva422p9be", 1, 0, 9, true, true);
    t[MX_PIX_FMT_YUVA422P9LE] = yuv("yuva422p9le", 1, 0, 9, false, true);
    t[MX_PIX_FMT_YUVA444P9BE] = yuv("yuva444p9be", 0, 0, 9, true, true);
    t[MX_PIX_FMT_YUVA444P9LE] = yuv("yuva444p9le", 0, 0, 9, false, true);
    t[MX_PIX_FMT_YUVA420P10BE] = yuv("yuva420p10be", 1, 1, 10, true, true);
    t[MX_PIX_FMT_YUVA420P10LE] = yuv("yuva420p10le", 1, 1, 10, false, true);
    t[MX_PIX_FMT_YUVA422P10BE] = yuv("yuva422p10be", 1, 0, 10, true, true);
    t[MX_PIX_FMT_YUVA422P10LE] = yuv("yuva422p10le", 1, 0, 10, false, true);
    t[MX_PIX_FMT_YUVA444P10BE] = yuv("yuva444p10be", 0, 0, 10, true, true);
    t[MX_PIX_FMT_YUVA444P10LE] = yuv("yuva444p10le", 0, 0, 10, false, true);
    t[MX_PIX_FMT_YUVA420P16BE] = yuv("yuva420p16be", 1, 1, 16, true, true);
    t[MX_PIX_FMT_YUVA420P16LE] = yuv("yuva420p16le", 1, 1, 16, false, true);
    t[MX_PIX_FMT_YUVA422P16BE] = yuv("yuva422p16be", 1, 0, 16, true, true);
    t[MX_PIX_FMT_YUVA422P16LE] = yuv("yuva422p16le", 1, 0, 16, false, true);
    t[MX_PIX_FMT_YUVA444P16BE] = yuv("yuva444p16be", 0, 0, 16, true, true);
    t[MX_PIX_FMT_YUVA444P16LE] = yuv("yuva444p16le", 0, 0, 16, false, true);

    // Planar RGB.
    t[MX_PIX_FMT_GBRP] = gbr("gbrp", 8, false);
    t[MX_PIX_FMT_GBRP9BE] = gbr("gbrp9be", 9, true);
    t[MX_PIX_FMT_GBRP9LE] = gbr("gbrp9le", 9, false);
    t[MX_PIX_FMT_GBRP10BE] = gbr("gbrp10be", 10, true);
    t[MX_PIX_FMT_GBRP10LE] = gbr("gbrp10le", 10, false);
    t[MX_PIX_FMT_GBRP12BE] = gbr("gbrp12be", 12, true);
    t[MX_PIX_FMT_GBRP12LE] = gbr("gbrp12le", 12, false);
    t[MX_PIX_FMT_GBRP14BE] = gbr("gbrp14be", 14, true);
    t[MX_PIX_FMT_GBRP14LE] = gbr("gbrp14le", 14, false);
    t[MX_PIX_FMT_GBRP16BE] = gbr("gbrp16be", 16, true);
    t[MX_PIX_FMT_GBRP16LE] = gbr("gbrp16le", 16, false);
    // Float samples are described here but exceed the 16-bit limit of the line functions: reading
    // them yields zeros and writing them does nothing.
    t[MX_PIX_FMT_GBRPF32BE] = gbr("gbrpf32be", 32, true);
    t[MX_PIX_FMT_GBRPF32LE] = gbr("gbrpf32le", 32, false);
    t[MX_PIX_FMT_GBRAP] = gbr("gbrap", 8, false, true);
    t[MX_PIX_FMT_GBRAP10BE] = gbr("gbrap10be", 10, true, true);
    t[MX_PIX_FMT_GBRAP10LE] = gbr("gbrap10le", 10, false, true);
    t[MX_PIX_FMT_GBRAP12BE] = gbr("gbrap12be", 12, true, true);
    t[MX_PIX_FMT_GBRAP12LE] = gbr("gbrap12le", 12, false, true);
    t[MX_PIX_FMT_GBRAP16BE] = gbr("gbrap16be", 16, true, true);
    t[MX_PIX_FMT_GBRAP16LE] = gbr("gbrap16le", 16, false, true);
    t[MX_PIX_FMT_GBRAPF32BE] = gbr("gbrapf32be", 32, true, true);
    t[MX_PIX_FMT_GBRAPF32LE] = gbr("gbrapf32le", 32, false, true);

    // Gray.
    t[MX_PIX_FMT_GRAY8] = gray("gray", 8, false, "gray8,y8");
    t[MX_PIX_FMT_GRAY9BE] = gray("gray9be", 9, true, "y9be");
    t[MX_PIX_FMT_GRAY9LE] = gray("gray9le", 9, false, "y9le");
    t[MX_PIX_FMT_GRAY10BE] = gray("gray10be", 10, true, "y10be");
    t[MX_PIX_FMT_GRAY10LE] = gray("gray10le", 10, false, "y10le");
    t[MX_PIX_FMT_GRAY12BE] = gray("gray12be", 12, true, "y12be");
    t[MX_PIX_FMT_GRAY12LE] = gray("gray12le", 12, false, "y12le");
    t[MX_PIX_FMT_GRAY16BE] = gray("gray16be", 16, true, "y16be");
    t[MX_PIX_FMT_GRAY16LE] = gray("gray16le", 16, false, "y16le");

    // Bayer mosaics.
    t[MX_PIX_FMT_BAYER_BGGR8] = bayer("bayer_bggr8", false, false);
    // The four 8-bit mosaics differ only in name. Code that needs the position of the colours has
    // to go by the format value, since the components are identical.
    t[MX_PIX_FMT_BAYER_RGGB8] = bayer("bayer_rggb8", false, false);
    t[MX_PIX_FMT_BAYER_GBRG8] = bayer("bayer_gbrg8", false, false);
    t[MX_PIX_FMT_BAYER_GRBG8] = bayer("bayer_grbg8", false, false);
    t[MX_PIX_FMT_BAYER_BGGR16LE] = bayer("bayer_bggr16le", true, false);
    t[MX_PIX_FMT_BAYER_BGGR16BE] = bayer("bayer_bggr16be", true, true);
    t[MX_PIX_FMT_BAYER_RGGB16LE] = bayer("bayer_rggb16le", true, false);
    t[MX_PIX_FMT_BAYER_RGGB16BE] = bayer("bayer_rggb16be", true, true);
    t[MX_PIX_FMT_BAYER_GBRG16LE] = bayer("bayer_gbrg16le", true, false);
    t[MX_PIX_FMT_BAYER_GBRG16BE] = bayer("bayer_gbrg16be", true, true);
    t[MX_PIX_FMT_BAYER_GRBG16LE] = bayer("bayer_grbg16le", true, false);
    t[MX_PIX_FMT_BAYER_GRBG16BE] = bayer("bayer_grbg16be", true, true);

    // Hardware surfaces.
    t[MX_PIX_FMT_VAAPI_MOCO] = hw("vaapi_moco", 1);
    t[MX_PIX_FMT_VAAPI_IDCT] = hw("vaapi_idct", 1);
    t[MX_PIX_FMT_VAAPI_VLD] = hw("vaapi_vld", 1);
    t[MX_PIX_FMT_DXVA2_VLD] = hw("dxva2_vld", 1);
    t[MX_PIX_FMT_VDPAU] = hw("vdpau", 1);
    t[MX_PIX_FMT_D3D11VA_VLD] = hw("d3d11va_vld", 1);
    t[MX_PIX_FMT_QSV] = hw("qsv", 0);
    t[MX_PIX_FMT_MMAL] = hw("mmal", 0);
    t[MX_PIX_FMT_CUDA] = hw("cuda", 0);
    t[MX_PIX_FMT_XVMC] = hw("xvmc", 0);
    t[MX_PIX_FMT_VIDEOTOOLBOX] = hw("videotoolbox_vld", 0);
    t[MX_PIX_FMT_MEDIACODEC] = hw("mediacodec", 0);
    t[MX_PIX_FMT_D3D11] = hw("d3d11", 0);
    t[MX_PIX_FMT_DRM_PRIME] = hw("drm_prime", 0);
    t[MX_PIX_FMT_OPENCL] = hw("opencl", 0);

    // Packed YUV.
    t[MX_PIX_FMT_YUYV422] = packed3("yuyv422", 1, 0, C(0, 2, 0, 0, 8), C(0, 4, 1, 0, 8),
                                    C(0, 4, 3, 0, 8));
    // Four bytes carry two pixels as U Y V Y. Luma therefore repeats every 2 bytes from offset 1,
    // while U and V repeat every 4 bytes from offsets 0 and 2.
    t[MX_PIX_FMT_UYVY422] = packed3("uyvy422", 1, 0, C(0, 2, 1, 0, 8), C(0, 4, 0, 0, 8),
                                    C(0, 4, 2, 0, 8));
    t[MX_PIX_FMT_YVYU422] = packed3("yvyu422", 1, 0, C(0, 2, 0, 0, 8), C(0, 4, 3, 0, 8),
                                    C(0, 4, 1, 0, 8));
    // The luma step of 4 is nominal, because luma sits at bytes 1, 2, 4 and 5 of each six. The
    // line functions recognise this entry and compute luma positions separately.
    t[MX_PIX_FMT_UYYVYY411] = packed3("uyyvyy411", 2, 0, C(0, 4, 1, 0, 8), C(0, 6, 0, 0, 8),
                                      C(0, 6, 3, 0, 8));

    // Packed 8-bit RGB.
    t[MX_PIX_FMT_RGB24] = packed3("rgb24", 0, kRGB, C(0, 3, 0, 0, 8), C(0, 3, 1, 0, 8),
                                  C(0, 3, 2, 0, 8));
    // Component order is R, G, B whatever the byte order in memory, so for bgr24 only the offsets
    // change: red is at byte 2.
    t[MX_PIX_FMT_BGR24] = packed3("bgr24", 0, kRGB, C(0, 3, 2, 0, 8), C(0, 3, 1, 0, 8),
                                  C(0, 3, 0, 0, 8));
    // Alpha is component 3 even where it is stored first, so code can ask for component 3 without
    // knowing the byte order.
    t[MX_PIX_FMT_ARGB] = packed4("argb", kRGB | kALPHA, C(0, 4, 1, 0, 8), C(0, 4, 2, 0, 8),
                                 C(0, 4, 3, 0, 8), C(0, 4, 0, 0, 8));
    t[MX_PIX_FMT_RGBA] = packed4("rgba", kRGB | kALPHA, C(0, 4, 0, 0, 8), C(0, 4, 1, 0, 8),
                                 C(0, 4, 2, 0, 8), C(0, 4, 3, 0, 8));
    t[MX_PIX_FMT_ABGR] = packed4("abgr", kRGB | kALPHA, C(0, 4, 3, 0, 8), C(0, 4, 2, 0, 8),
                                 C(0, 4, 1, 0, 8), C(0, 4, 0, 0, 8));
    t[MX_PIX_FMT_BGRA] = packed4("bgra", kRGB | kALPHA, C(0, 4, 2, 0, 8), C(0, 4, 1, 0, 8),
                                 C(0, 4, 0, 0, 8), C(0, 4, 3, 0, 8));
    // The unused byte is not a component. It shows only in the step of 4, so the format counts 24
    // bits per pixel but 32 with padding.
    t[MX_PIX_FMT_0RGB] = packed3("0rgb", 0, kRGB, C(0, 4, 1, 0, 8), C(0, 4, 2, 0, 8),
                                 C(0, 4, 3, 0, 8));
    t[MX_PIX_FMT_RGB0] = packed3("rgb0", 0, kRGB, C(0, 4, 0, 0, 8), C(0, 4, 1, 0, 8),
                                 C(0, 4, 2, 0, 8));
    t[MX_PIX_FMT_0BGR] = packed3("0bgr", 0, kRGB, C(0, 4, 3, 0, 8), C(0, 4, 2, 0, 8),
                                 C(0, 4, 1, 0, 8));
    t[MX_PIX_FMT_BGR0] = packed3("bgr0", 0, kRGB, C(0, 4, 2, 0, 8), C(0, 4, 1, 0, 8),
                                 C(0, 4, 0, 0, 8));

    // Packed 16-bit-per-component RGB.
    for (const bool be : {false, true}) {
        // Both twins share component offsets, which address the first byte of each word; the flag
        // alone tells the line functions how to join the two bytes.
        const uint64_t f = be_flag(be);
        t[be ? MX_PIX_FMT_RGB48BE : MX_PIX_FMT_RGB48LE] =
            packed3(be ? "rgb48be" : "rgb48le", 0, kRGB | f, C(0, 6, 0, 0, 16),
                    C(0, 6, 2, 0, 16), C(0, 6, 4, 0, 16));
        t[be ? MX_PIX_FMT_BGR48BE : MX_PIX_FMT_BGR48LE] =
            packed3(be ? "bgr48be" : "bgr48le", 0, kRGB | f, C(0, 6, 4, 0, 16),
                    C(0, 6, 2, 0, 16), C(0, 6, 0, 0, 16));
        t[be ? MX_PIX_FMT_RGBA64BE : MX_PIX_FMT_RGBA64LE] =
            packed4(be ? "rgba64be" : "rgba64le", kRGB | kALPHA | f, C(0, 8, 0, 0, 16),
                    C(0, 8, 2, 0, 16), C(0, 8, 4, 0, 16), C(0, 8, 6, 0, 16));
        t[be ? MX_PIX_FMT_BGRA64BE : MX_PIX_FMT_BGRA64LE] =
            packed4(be ? "bgra64be" : "bgra64le", kRGB | kALPHA | f, C(0, 8, 4, 0, 16),
                    C(0, 8, 2, 0, 16), C(0, 8, 0, 0, 16), C(0, 8, 6, 0, 16));

        // Packed 16-bit-per-pixel RGB.
        t[be ? MX_PIX_FMT_RGB565BE : MX_PIX_FMT_RGB565LE] =
            rgb16(be ? "rgb565be" : "rgb565le", be, true, C(0, 2, 1, 3, 5), C(0, 2, 0, 5, 6),
                  C(0, 2, 0, 0, 5));
        // Red at byte 1 with shift 2 means bits 10 to 14 of the word. Green spans bits 5 to 9,
        // crossing the byte border, so it is given with offset 0 and read as a whole word.
        t[be ? MX_PIX_FMT_RGB555BE : MX_PIX_FMT_RGB555LE] =
            rgb16(be ? "rgb555be" : "rgb555le", be, true, C(0, 2, 1, 2, 5), C(0, 2, 0, 5, 5),
                  C(0, 2, 0, 0, 5));
        // Green ends exactly at bit 8 (shift 4 + depth 4), so it counts as a one-byte value and
        // gets the big-endian byte adjustment, unlike green in 565 and 555.
        t[be ? MX_PIX_FMT_RGB444BE : MX_PIX_FMT_RGB444LE] =
            rgb16(be ? "rgb444be" : "rgb444le", be, true, C(0, 2, 1, 0, 4), C(0, 2, 0, 4, 4),
                  C(0, 2, 0, 0, 4));
        t[be ? MX_PIX_FMT_BGR565BE : MX_PIX_FMT_BGR565LE] =
            rgb16(be ? "bgr565be" : "bgr565le", be, false, C(0, 2, 1, 3, 5), C(0, 2, 0, 5, 6),
                  C(0, 2, 0, 0, 5));
        t[be ? MX_PIX_FMT_BGR555BE : MX_PIX_FMT_BGR555LE] =
            rgb16(be ? "bgr555be" : "bgr555le", be, false, C(0, 2, 1, 2, 5), C(0, 2, 0, 5, 5),
                  C(0, 2, 0, 0, 5));
        t[be ? MX_PIX_FMT_BGR444BE : MX_PIX_FMT_BGR444LE] =
            rgb16(be ? "bgr444be" : "bgr444le", be, false, C(0, 2, 1, 0, 4), C(0, 2, 0, 4, 4),
                  C(0, 2, 0, 0, 4));

        // Semi-planar YUV with 16-bit words.
        t[be ? MX_PIX_FMT_NV20BE : MX_PIX_FMT_NV20LE] =
            make(be ? "nv20be" : "nv20le", 3, 1, 0, kPLANAR | f,
                 {C(0, 2, 0, 0, 10), C(1, 4, 0, 0, 10), C(1, 4, 2, 0, 10), none});
        // The 10 bits occupy the top of the word: shift 6 stores a sample of 1 as 64. The nv20
        // rows above keep their 10 bits at the bottom with shift 0.
        t[be ? MX_PIX_FMT_P010BE : MX_PIX_FMT_P010LE] =
            make(be ? "p010be" : "p010le", 3, 1, 1, kPLANAR | f,
                 {C(0, 2, 0, 6, 10), C(1, 4, 0, 6, 10), C(1, 4, 2, 6, 10), none});
        t[be ? MX_PIX_FMT_P016BE : MX_PIX_FMT_P016LE] =
            make(be ? "p016be" : "p016le", 3, 1, 1, kPLANAR | f,
                 {C(0, 2, 0, 0, 16), C(1, 4, 0, 0, 16), C(1, 4, 2, 0, 16), none});

        // With two components, alpha is component 1, not 3. color_class and has_alpha_comp treat a
        // count of two as gray with alpha.
        t[be ? MX_PIX_FMT_YA16BE : MX_PIX_FMT_YA16LE] =
            make(be ? "ya16be" : "ya16le", 2, 0, 0, kALPHA | f,
                 {C(0, 4, 0, 0, 16), C(0, 4, 2, 0, 16), none, none});
        t[be ? MX_PIX_FMT_AYUV64BE : MX_PIX_FMT_AYUV64LE] =
            packed4(be ? "ayuv64be" : "ayuv64le", kALPHA | f, C(0, 8, 2, 0, 16),
                    C(0, 8, 4, 0, 16), C(0, 8, 6, 0, 16), C(0, 8, 0, 0, 16));
        // No RGB flag is set. color_class recognises this format by the "xyz" name prefix, and the
        // 12 bits sit above four unused low bits.
        t[be ? MX_PIX_FMT_XYZ12BE : MX_PIX_FMT_XYZ12LE] =
            packed3(be ? "xyz12be" : "xyz12le", 0, f, C(0, 6, 0, 4, 12), C(0, 6, 2, 4, 12),
                    C(0, 6, 4, 4, 12));
    }

    // Palette, bitstream and byte-packed RGB.
    t[MX_PIX_FMT_PAL8] = make("pal8", 1, 0, 0, kPAL, {C(0, 1, 0, 0, 8), none, none, none});
    t[MX_PIX_FMT_MONOWHITE] =
        make("monow", 1, 0, 0, kBITSTREAM, {C(0, 1, 0, 0, 1), none, none, none});
    // For bitstream formats the line functions derive the bit position from step and offset and do
    // not use the shift field, so pixel 0 is read from bit 7 for both mono formats.
    t[MX_PIX_FMT_MONOBLACK] =
        make("monob", 1, 0, 0, kBITSTREAM, {C(0, 1, 0, 7, 1), none, none, none});
    // One byte holds a pixel: red in bits 0 to 2, green in 3 to 5, blue in 6 and 7. In rgb8 the
    // ends swap, leaving red the two top bits.
    t[MX_PIX_FMT_BGR8] = packed3("bgr8", 0, kRGB | kPSEUDOPAL, C(0, 1, 0, 0, 3),
                                 C(0, 1, 0, 3, 3), C(0, 1, 0, 6, 2));
    t[MX_PIX_FMT_RGB8] = packed3("rgb8", 0, kRGB | kPSEUDOPAL, C(0, 1, 0, 6, 2),
                                 C(0, 1, 0, 3, 3), C(0, 1, 0, 0, 3));
    // One pixel per byte with only the low four bits used, so it has 4 bits per pixel but 8 with
    // padding.
    t[MX_PIX_FMT_BGR4_BYTE] = packed3("bgr4_byte", 0, kRGB | kPSEUDOPAL, C(0, 1, 0, 0, 1),
                                      C(0, 1, 0, 1, 2), C(0, 1, 0, 3, 1));
    t[MX_PIX_FMT_RGB4_BYTE] = packed3("rgb4_byte", 0, kRGB | kPSEUDOPAL, C(0, 1, 0, 3, 1),
                                      C(0, 1, 0, 1, 2), C(0, 1, 0, 0, 1));
    // Step and offset are in bits here, counted from the top of the byte: two pixels share a byte,
    // and each four-bit group reads B, G, G, R.
    t[MX_PIX_FMT_BGR4] = packed3("bgr4", 0, kBITSTREAM | kRGB, C(0, 4, 3, 0, 1),
                                 C(0, 4, 1, 0, 2), C(0, 4, 0, 0, 1));
    t[MX_PIX_FMT_RGB4] = packed3("rgb4", 0, kBITSTREAM | kRGB, C(0, 4, 0, 0, 1),
                                 C(0, 4, 1, 0, 2), C(0, 4, 3, 0, 1));

    // Semi-planar 8-bit YUV.
    t[MX_PIX_FMT_NV12] = make("nv12", 3, 1, 1, kPLANAR,
                              {C(0, 1, 0, 0, 8), C(1, 2, 0, 0, 8), C(1, 2, 1, 0, 8), none});
    // Same layout as nv12 with the chroma bytes exchanged: V comes first in each pair, so U has
    // offset 1.
    t[MX_PIX_FMT_NV21] = make("nv21", 3, 1, 1, kPLANAR,
                              {C(0, 1, 0, 0, 8), C(1, 2, 1, 0, 8), C(1, 2, 0, 0, 8), none});
    t[MX_PIX_FMT_NV16] = make("nv16", 3, 1, 0, kPLANAR,
                              {C(0, 1, 0, 0, 8), C(1, 2, 0, 0, 8), C(1, 2, 1, 0, 8), none});

    t[MX_PIX_FMT_YA8] =
        make("ya8", 2, 0, 0, kALPHA, {C(0, 2, 0, 0, 8), C(0, 2, 1, 0, 8), none, none}, "gray8a");
    return t;
}

// Descriptors handed to callers point into this array. They live as long as the program and must
// not be freed, and their addresses serve to find the format value again.
constexpr std::array<Desc, MX_PIX_FMT_NB> kDescs = build_table();

// lookup_name passes each name straight to strcmp, so a gap in the table would be a null read
// there. Checking at compile time spares the run-time test.
constexpr bool all_named()
{
    for (const Desc &d : kDescs)
        if (!d.name)
            return false;
    return true;
}
static_assert(all_named(), "every pixel format value needs a descriptor");

// Takes an int so that negative values and values past the end can be rejected before indexing.
// Callers get null for these and have to test for it.
const Desc *desc_of(int fmt)
{
    if (fmt < 0 || fmt >= MX_PIX_FMT_NB)
        return nullptr;
    return &kDescs[fmt];
}

// Exact name, or one entry of the alias list.
MXPixelFormat lookup_name(const char *name)
{
    // The first match in enumeration order wins, and an alias counts as much as a main name, so a
    // new alias must not repeat a name used elsewhere in the table.
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const Desc &d = kDescs[i];
        // Formats without aliases pass a null list here, so mx_match_name has to accept one.
        if (!strcmp(d.name, name) || mx_match_name(name, d.alias))
            return static_cast<MXPixelFormat>(i);
    }
    return MX_PIX_FMT_NONE;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char *kNativeSuffix = "be";
// rgb32 stands for a native 32-bit word with alpha on top and blue at the bottom. In memory that
// is A, R, G, B on a big-endian machine and B, G, R, A on a little-endian one.
constexpr const char *kRgb32 = "argb";
constexpr const char *kBgr32 = "abgr";
#else
constexpr const char *kNativeSuffix = "le";
constexpr const char *kRgb32 = "bgra";
constexpr const char *kBgr32 = "rgba";
#endif

enum class ColorClass { Rgb, Gray, Yuv, YuvFull, Xyz };

// The order of the tests matters. A palette format has one component and would pass for gray if
// the count were tested first; the yuvj and xyz names must be tested before falling through to
// plain YUV.
ColorClass color_class(const Desc &d)
{
    if (d.flags & kPAL)
        return ColorClass::Rgb;
    if (d.nb_components == 1 || d.nb_components == 2)
        return ColorClass::Gray;
    if (!strncmp(d.name, "yuvj", 4))
        return ColorClass::YuvFull;
    if (!strncmp(d.name, "xyz", 3))
        return ColorClass::Xyz;
    if (d.flags & kRGB)
        return ColorClass::Rgb;
    return ColorClass::Yuv;
}

constexpr int kAllLosses = MX_LOSS_RESOLUTION | MX_LOSS_DEPTH | MX_LOSS_COLORSPACE |
                           MX_LOSS_ALPHA | MX_LOSS_COLORQUANT | MX_LOSS_CHROMA;

// Goes by the component count, not the alpha flag: two means gray with alpha, four means colour
// with alpha. Palette entries are four bytes wide, so a palette counts as having alpha too.
bool has_alpha_comp(const Desc &d)
{
    return d.nb_components == 2 || d.nb_components == 4 || (d.flags & kPAL);
}

// Higher is better; negative for formats that cannot be compared.
int conversion_score(MXPixelFormat dst_fmt, MXPixelFormat src_fmt, int *lossp, int consider)
{
    const Desc *src = desc_of(src_fmt);
    const Desc *dst = desc_of(dst_fmt);
    // The negative returns here and just below leave *lossp unwritten, so callers must look at the
    // score before they read the loss.
    if (!src || !dst)
        return -4;
    // A surface keeps its rank only against itself: -1 for the same format beats -2 for any other
    // pairing with a surface, while both stay below every software score.
    if ((src->flags & kHWACCEL) || (dst->flags & kHWACCEL))
        return dst_fmt == src_fmt ? -1 : -2;

    int loss = 0;
    *lossp = 0;
    // The identical format gets the top score, and other pairs start one lower, so no lossless
    // conversion can tie with needing none.
    if (dst_fmt == src_fmt)
        return INT_MAX;
    if (!src->nb_components || !dst->nb_components)
        return -3;

    int score = INT_MAX - 1;
    const ColorClass src_class = color_class(*src);
    const ColorClass dst_class = color_class(*dst);
    const bool dst_pal8 = dst_fmt == MX_PIX_FMT_PAL8;

    int nb = src->nb_components < dst->nb_components ? src->nb_components : dst->nb_components;
    // A palette destination has one component, but its 8-bit index has to stand for all source
    // components, so the source count is used instead.
    if (dst_pal8)
        nb = src->nb_components < 4 ? src->nb_components : 4;

    for (int i = 0; i < nb; i++) {
        // Splits the 8 index bits between the components. For three of them 7 / 3 = 2, which
        // stands for a depth of 3 bits each, so an 8-bit source loses depth.
        const int depth_minus1 = dst_pal8 ? 7 / nb : dst->comp[i].depth - 1;
        if (src->comp[i].depth - 1 > depth_minus1 && (consider & MX_LOSS_DEPTH)) {
            loss |= MX_LOSS_DEPTH;
            // Each missing bit doubles the penalty: reducing a component to 8 bits costs 65536 >>
            // 7 = 512, to 5 bits 65536 >> 4 = 4096.
            score -= 65536 >> depth_minus1;
        }
    }

    // Only a destination with coarser chroma is penalised; finer chroma is free. From 4:4:4 to
    // 4:2:0 costs 512 + 512, and the softening below returns 512, so it ties with 4:2:2 at 512.
    // The loss flag stays set all the same.
    if (consider & MX_LOSS_RESOLUTION) {
        if (dst->log2_chroma_w > src->log2_chroma_w) {
            loss |= MX_LOSS_RESOLUTION;
            score -= 256 << dst->log2_chroma_w;
        }
        if (dst->log2_chroma_h > src->log2_chroma_h) {
            loss |= MX_LOSS_RESOLUTION;
            score -= 256 << dst->log2_chroma_h;
        }
        // 4:2:0 from 4:4:4 is a common, cheap conversion: soften its penalty.
        if (dst->log2_chroma_w == 1 && src->log2_chroma_w == 0 && dst->log2_chroma_h == 1 &&
            src->log2_chroma_h == 0)
            score += 512;
    }

    if (consider & MX_LOSS_COLORSPACE) {
        bool lost;
        // Gray fits into RGB and full-range YUV without loss but not into limited-range YUV.
        // Full-range YUV also accepts the limited range, while the reverse counts as a loss.
        switch (dst_class) {
        case ColorClass::Rgb:
            lost = src_class != ColorClass::Rgb && src_class != ColorClass::Gray;
            break;
        case ColorClass::Gray:
            lost = src_class != ColorClass::Gray;
            break;
        case ColorClass::Yuv:
            lost = src_class != ColorClass::Yuv;
            break;
        case ColorClass::YuvFull:
            lost = src_class != ColorClass::YuvFull && src_class != ColorClass::Yuv &&
                   src_class != ColorClass::Gray;
            break;
        // Reached for an XYZ destination, which accepts only an XYZ source.
        default:
            lost = src_class != dst_class;
            break;
        }
        if (lost) {
            loss |= MX_LOSS_COLORSPACE;
            const int d0 = dst->comp[0].depth - 1;
            const int s0 = src->comp[0].depth - 1;
            // The shallower first component sets the scale: three 8-bit components cost 3 * 65536
            // >> 7 = 1536, less depth makes the penalty larger.
            score -= (nb * 65536) >> (d0 < s0 ? d0 : s0);
        }
    }

    // Dropping colour altogether costs twice as much as dropping alpha, so given that choice a
    // colour format without alpha is preferred over gray with alpha.
    if (dst_class == ColorClass::Gray && src_class != ColorClass::Gray &&
        (consider & MX_LOSS_CHROMA)) {
        loss |= MX_LOSS_CHROMA;
        score -= 2 * 65536;
    }
    if (!has_alpha_comp(*dst) && has_alpha_comp(*src) && (consider & MX_LOSS_ALPHA)) {
        loss |= MX_LOSS_ALPHA;
        score -= 65536;
    }
    // A palette can hold the 256 levels of plain gray, so gray counts as quantised only when it
    // has alpha and alpha matters to the caller.
    if (dst_pal8 && (consider & MX_LOSS_COLORQUANT) && src_fmt != MX_PIX_FMT_PAL8 &&
        (src_class != ColorClass::Gray ||
         (has_alpha_comp(*src) && (consider & MX_LOSS_ALPHA)))) {
        loss |= MX_LOSS_COLORQUANT;
        score -= 65536;
    }

    *lossp = loss;
    return score;
}

// Joins single bytes, so the pointer needs no alignment and the result does not depend on the byte
// order of the machine.
inline unsigned rd16(const uint8_t *p, bool be)
{
    return be ? (unsigned)p[0] << 8 | p[1] : (unsigned)p[1] << 8 | p[0];
}

inline void wr16(uint8_t *p, unsigned v, bool be)
{
    if (be) {
        p[0] = (uint8_t)(v >> 8);
        p[1] = (uint8_t)v;
    } else {
        p[0] = (uint8_t)v;
        p[1] = (uint8_t)(v >> 8);
    }
}

// uyyvyy411 stores U Y0 Y1 V Y2 Y3 per four pixels: its luma has no constant
// step, so the descriptor's step of 4 would address bytes past the row.
// Luma is addressed by its real positions instead.
bool is_411_luma(const Desc *desc, int c)
{
    // Compares addresses, so a caller that passes its own copy of the descriptor would get the
    // nominal step of 4. Descriptors should come from the table.
    return c == 0 && desc == &kDescs[MX_PIX_FMT_UYYVYY411];
}

// Four pixels take six bytes. For x = 5 the group is 5 >> 2 = 1 and the place in it 1, giving 1 *
// 6 + 2 = byte 8.
ptrdiff_t luma_411_pos(int x)
{
    static constexpr uint8_t kPos[4] = {1, 2, 4, 5};
    return (ptrdiff_t)(x >> 2) * 6 + kPos[x & 3];
}

// Pairs a name array with its length. The position in the array is the enum value, so entries
// cannot be reordered or removed without changing what a value means.
struct ColorNames {
    const char *const *names;
    int count;
};

// Indexed by code point; null marks an unnamed slot.
constexpr const char *kRangeNames[MXCOL_RANGE_NB] = {"unknown", "tv", "pc"};
// The null slots 13 to 21 keep "jedec-p22" at index 22.
constexpr const char *kPrimariesNames[MXCOL_PRI_NB] = {
    "reserved",  "bt709",    "unknown",  "reserved", "bt470m", "bt470bg",
    "smpte170m", "smpte240m", "film",    "bt2020",   "smpte428", "smpte431",
    "smpte432",  nullptr,    nullptr,    nullptr,    nullptr,  nullptr,
    nullptr,     nullptr,    nullptr,    nullptr,    "jedec-p22"};
constexpr const char *kTransferNames[MXCOL_TRC_NB] = {
    "reserved",     "bt709",     "unknown",   "reserved",     "bt470m",
    "bt470bg",      "smpte170m", "smpte240m", "linear",       "log100",
    "log316",       "iec61966-2-4", "bt1361e", "iec61966-2-1", "bt2020-10",
    "bt2020-12",    "smpte2084", "smpte428",  "arib-std-b67"};
constexpr const char *kSpaceNames[MXCOL_SPC_NB] = {
    "gbr",      "bt709",     "unknown",   "reserved",          "fcc",
    "bt470bg",  "smpte170m", "smpte240m", "ycgco",             "bt2020nc",
    "bt2020c",  "smpte2085", "chroma-derived-nc", "chroma-derived-c", "ictcp"};
// "topleft" has to stay before "top" and "bottomleft" before "bottom": color_from_name takes the
// first entry that is a prefix of the text, so the short name in front would hide the long one.
constexpr const char *kLocationNames[MXCHROMA_LOC_NB] = {
    "unspecified", "left", "center", "topleft", "top", "bottomleft", "bottom"};

// Null means either a value out of range or an unnamed slot, so callers must be ready for it even
// with a valid enum range.
const char *color_name(const ColorNames &t, int v)
{
    return v >= 0 && v < t.count ? t.names[v] : nullptr;
}

// Compares only as many characters as the table name has, so text after a name is accepted:
// "bt709:x" gives the index of "bt709". Names that occur twice, such as "reserved", resolve to the
// lowest index. Null, empty or unmatched text gives the EINVAL error.
int color_from_name(const ColorNames &t, const char *name)
{
    if (!name)
        return MXERROR(EINVAL);
    for (int i = 0; i < t.count; i++) {
        const char *n = t.names[i];
        if (n && !strncmp(n, name, strlen(n)))
            return i;
    }
    return MXERROR(EINVAL);
}

constexpr ColorNames kRange{kRangeNames, MXCOL_RANGE_NB};
constexpr ColorNames kPrimaries{kPrimariesNames, MXCOL_PRI_NB};
constexpr ColorNames kTransfer{kTransferNames, MXCOL_TRC_NB};
constexpr ColorNames kSpace{kSpaceNames, MXCOL_SPC_NB};
constexpr ColorNames kLocation{kLocationNames, MXCHROMA_LOC_NB};

}  // namespace

extern "C" {

const MXPixFmtDescriptor *mx_pix_fmt_desc_get(enum MXPixelFormat pix_fmt)
{
    return desc_of(pix_fmt);
}

// Starts with null, returns the table entries in order, and ends with null. A pointer that is not
// a table entry also ends the walk.
const MXPixFmtDescriptor *mx_pix_fmt_desc_next(const MXPixFmtDescriptor *prev)
{
    if (!prev)
        return &kDescs[0];
    const MXPixelFormat id = mx_pix_fmt_desc_get_id(prev);
    if (id == MX_PIX_FMT_NONE)
        return nullptr;
    for (int i = id + 1; i < MX_PIX_FMT_NB; i++)
        if (kDescs[i].name)
            return &kDescs[i];
    return nullptr;
}

enum MXPixelFormat mx_pix_fmt_desc_get_id(const MXPixFmtDescriptor *desc)
{
    // Compare addresses as integers: a foreign pointer must not be subtracted.
    const auto p = reinterpret_cast<uintptr_t>(desc);
    const auto base = reinterpret_cast<uintptr_t>(kDescs.data());
    // The remainder test rejects an address inside the table that is not the start of an entry,
    // which the division below would otherwise round down to a format.
    if (!desc || p < base || p >= base + sizeof(kDescs) || (p - base) % sizeof(Desc))
        return MX_PIX_FMT_NONE;
    return static_cast<MXPixelFormat>((p - base) / sizeof(Desc));
}

const char *mx_get_pix_fmt_name(enum MXPixelFormat pix_fmt)
{
    const Desc *d = desc_of(pix_fmt);
    return d ? d->name : nullptr;
}

// Tries the name as given before adding a byte-order suffix, so "yuv420p10" becomes "yuv420p10le"
// on a little-endian machine while an explicit "yuv420p10be" is kept.
enum MXPixelFormat mx_get_pix_fmt(const char *name)
{
    if (!name)
        return MX_PIX_FMT_NONE;
    if (!strcmp(name, "rgb32"))
        name = kRgb32;
    else if (!strcmp(name, "bgr32"))
        name = kBgr32;

    MXPixelFormat ret = lookup_name(name);
    if (ret == MX_PIX_FMT_NONE) {
        // Holds 31 characters, well above the longest format name. Longer input is cut by snprintf
        // instead of overrunning the buffer.
        char name2[32];
        snprintf(name2, sizeof(name2), "%s%s", name, kNativeSuffix);
        ret = lookup_name(name2);
    }
    // No descriptor is called plain "vaapi"; the table has only suffixed names, so the short form
    // is mapped by hand, after real names have had their chance.
    if (ret == MX_PIX_FMT_NONE && !strcmp(name, "vaapi"))
        ret = MX_PIX_FMT_VAAPI;
    return ret;
}

char *mx_get_pix_fmt_string(char *buf, int buf_size, enum MXPixelFormat pix_fmt)
{
    if (!buf || buf_size <= 0)
        return buf;
    // A negative format asks for the heading of the listing instead of a row. A value past the end
    // gives an empty string.
    if (pix_fmt < 0) {
        snprintf(buf, (size_t)buf_size, "name" " nb_components" " nb_bits");
    } else if (const Desc *d = desc_of(pix_fmt)) {
        snprintf(buf, (size_t)buf_size, "%-11s %7d %10d", d->name, d->nb_components,
                 mx_get_bits_per_pixel(d));
    } else {
        buf[0] = '\0';
    }
    return buf;
}

// Counts significant bits over one chroma block and divides by its pixels. For yuv420p: luma 8 <<
// 2 = 32, plus 8 + 8 chroma, is 48, and 48 >> 2 = 12. Fractions are cut off, so 13.5 for yuv420p9
// becomes 13.
int mx_get_bits_per_pixel(const MXPixFmtDescriptor *pixdesc)
{
    if (!pixdesc)
        return 0;
    const int log2_pixels = pixdesc->log2_chroma_w + pixdesc->log2_chroma_h;
    int bits = 0;
    for (int c = 0; c < pixdesc->nb_components && c < 4; c++) {
        const int s = (c == 1 || c == 2) ? 0 : log2_pixels;
        bits += pixdesc->comp[c].depth << s;
    }
    return bits >> log2_pixels;
}

// Works from the storage step of each plane instead of the depths, so unused bits count: yuv420p9
// takes (2 * 4 + 2 + 2) * 8 >> 2 = 24.
int mx_get_padded_bits_per_pixel(const MXPixFmtDescriptor *pixdesc)
{
    if (!pixdesc)
        return 0;
    const int log2_pixels = pixdesc->log2_chroma_w + pixdesc->log2_chroma_h;
    int steps[4] = {0, 0, 0, 0};
    for (int c = 0; c < pixdesc->nb_components && c < 4; c++) {
        const MXComponentDescriptor &comp = pixdesc->comp[c];
        if (comp.plane < 0 || comp.plane > 3)
            continue;
        const int s = (c == 1 || c == 2) ? 0 : log2_pixels;
        // Assigned, not added, because components in one plane share the same step: nv12 has 4 for
        // luma plus 2 for the shared chroma plane, 6 * 8 >> 2 = 12. For uyyvyy411 the later chroma
        // step of 6 replaces the luma value and gives the correct 12.
        steps[comp.plane] = comp.step << s;
    }
    int bits = steps[0] + steps[1] + steps[2] + steps[3];
    // Bitstream steps are already in bits; the others are bytes.
    if (!(pixdesc->flags & kBITSTREAM))
        bits *= 8;
    return bits >> log2_pixels;
}

// Either output pointer may be null. For an unknown format nothing is written and ENOSYS is
// reported, not EINVAL as in the plane count.
int mx_pix_fmt_get_chroma_sub_sample(enum MXPixelFormat pix_fmt, int *h_shift, int *v_shift)
{
    const Desc *d = desc_of(pix_fmt);
    if (!d)
        return MXERROR(ENOSYS);
    if (h_shift)
        *h_shift = d->log2_chroma_w;
    if (v_shift)
        *v_shift = d->log2_chroma_h;
    return 0;
}

// Counts distinct planes, since several components can share one: nv12 has three components but
// gives 2. Surfaces give 0, and pal8 gives 1 because its palette is not a component.
int mx_pix_fmt_count_planes(enum MXPixelFormat pix_fmt)
{
    const Desc *d = desc_of(pix_fmt);
    if (!d)
        return MXERROR(EINVAL);
    bool used[4] = {false, false, false, false};
    for (int c = 0; c < d->nb_components; c++)
        used[d->comp[c].plane] = true;
    return used[0] + used[1] + used[2] + used[3];
}

// Finds the twin through its name: "rgb565le" becomes "rgb565be" and is looked up again. Formats
// whose name ends in neither suffix have no twin and give MX_PIX_FMT_NONE.
enum MXPixelFormat mx_pix_fmt_swap_endianness(enum MXPixelFormat pix_fmt)
{
    const Desc *d = desc_of(pix_fmt);
    if (!d)
        return MX_PIX_FMT_NONE;
    const size_t len = strlen(d->name);
    if (len < 2)
        return MX_PIX_FMT_NONE;
    // Room for 15 characters. A new name with a byte-order suffix must fit, or the cut would
    // remove the suffix and the twin would not be found.
    char name[16];
    mx_strlcpy(name, d->name, sizeof(name));
    const size_t n = strlen(name);
    char *suffix = name + n - 2;
    if (strcmp(suffix, "be") && strcmp(suffix, "le"))
        return MX_PIX_FMT_NONE;
    // Both suffixes end in 'e', so changing the first letter is enough.
    suffix[0] = suffix[0] == 'b' ? 'l' : 'b';
    return lookup_name(name);
}

int mx_get_pix_fmt_loss(enum MXPixelFormat dst_pix_fmt, enum MXPixelFormat src_pix_fmt,
                        int has_alpha)
{
    int loss;
    const int consider = has_alpha ? kAllLosses : kAllLosses & ~MX_LOSS_ALPHA;
    const int ret = conversion_score(dst_pix_fmt, src_pix_fmt, &loss, consider);
    // loss is set only when the score is not negative, so the order of this test matters. A
    // negative result is the reason code from conversion_score, not a set of loss flags.
    return ret < 0 ? ret : loss;
}

enum MXPixelFormat mx_find_best_pix_fmt_of_2(enum MXPixelFormat dst_pix_fmt1,
                                             enum MXPixelFormat dst_pix_fmt2,
                                             enum MXPixelFormat src_pix_fmt, int has_alpha,
                                             int *loss_ptr)
{
    const Desc *desc1 = desc_of(dst_pix_fmt1);
    const Desc *desc2 = desc_of(dst_pix_fmt2);
    // An unknown candidate loses to the other one. If both are unknown, the first is returned as
    // it came.
    if (!desc2)
        return dst_pix_fmt1;
    if (!desc1)
        return dst_pix_fmt2;

    // *loss_ptr is read as well as written: on entry it names the losses to ignore in the
    // comparison, so it must be initialised. Passing 0 considers them all.
    int consider = kAllLosses & ~(loss_ptr ? *loss_ptr : 0);
    if (!has_alpha)
        consider &= ~MX_LOSS_ALPHA;
    int loss1, loss2;
    const int score1 = conversion_score(dst_pix_fmt1, src_pix_fmt, &loss1, consider);
    const int score2 = conversion_score(dst_pix_fmt2, src_pix_fmt, &loss2, consider);

    MXPixelFormat dst;
    // Equal scores go to the format with fewer padded bits, then to the one with fewer components,
    // then to the first. From yuv444p, yuv420p and yuv422p tie and yuv420p wins with 12 bits
    // against 16.
    if (score1 == score2) {
        const int bpp1 = mx_get_padded_bits_per_pixel(desc1);
        const int bpp2 = mx_get_padded_bits_per_pixel(desc2);
        if (bpp1 != bpp2)
            dst = bpp2 < bpp1 ? dst_pix_fmt2 : dst_pix_fmt1;
        else
            dst = desc2->nb_components < desc1->nb_components ? dst_pix_fmt2 : dst_pix_fmt1;
    } else {
        dst = score1 < score2 ? dst_pix_fmt2 : dst_pix_fmt1;
    }
    if (loss_ptr) {
        // Measured again without the caller's exclusions, so the reported loss can include flags
        // that were ignored in the choice. If no loss can be given, *loss_ptr keeps its old value.
        const int loss = mx_get_pix_fmt_loss(dst, src_pix_fmt, has_alpha);
        if (loss >= 0)
            *loss_ptr = loss;
    }
    return dst;
}

void mx_read_image_line(uint16_t *dst, const uint8_t *const data[4], const int linesize[4],
                        const MXPixFmtDescriptor *desc, int x, int y, int c, int w,
                        int read_pal_component)
{
    if (!desc || c < 0 || c > 3 || w <= 0)
        return;
    const MXComponentDescriptor comp = desc->comp[c];
    // Covers components the format lacks and float samples. The output is still filled, and the
    // image is not touched, so its plane pointer may be unset in this case.
    if (comp.depth <= 0 || comp.depth > 16) {
        for (int i = 0; i < w; i++)
            dst[i] = 0;
        return;
    }
    const unsigned mask = (1u << comp.depth) - 1;
    // x and y count samples of this component, not pixels: for a subsampled chroma component the
    // caller passes coordinates already divided by the subsampling.
    const uint8_t *row = data[comp.plane] + (ptrdiff_t)y * linesize[comp.plane];
    // The palette is taken from data[1] with four bytes per entry, and c picks the byte within the
    // entry.
    const uint8_t *pal = read_pal_component ? data[1] : nullptr;

    if (desc->flags & kBITSTREAM) {
        // Positions are in bits from the top of the row. For rgb4 with x = 1 and c = 0, skip is 4,
        // so byte 0 is shifted by 8 - 1 - 4 = 3.
        const ptrdiff_t skip = (ptrdiff_t)x * comp.step + comp.offset;
        ptrdiff_t pos = skip >> 3;
        int shift = 8 - comp.depth - (int)(skip & 7);
        for (int i = 0; i < w; i++) {
            unsigned val = (unsigned)(row[pos] >> shift) & mask;
            if (pal)
                val = pal[4 * val + c];
            // Moving to the next sample lowers the shift. Continuing that example, 3 - 4 = -1,
            // which moves on by one byte and wraps the shift to 7, the top bit of byte 1.
            shift -= comp.step;
            pos -= shift >> 3; // a negative remainder moves forward
            shift &= 7;
            dst[i] = (uint16_t)val;
        }
        return;
    }

    if (is_411_luma(desc, c)) {
        for (int i = 0; i < w; i++)
            dst[i] = row[luma_411_pos(x + i)];
        return;
    }
    const bool be = desc->flags & kBE;
    // True when the value lies wholly in the low byte of its element, such as blue in rgb565 (0 +
    // 5); green there (5 + 6 = 11) needs the whole word. The adjustment below assumes two-byte
    // elements, so the big-endian flag must stay off formats stored in single bytes.
    const bool byte_values = comp.shift + comp.depth <= 8;
    // One-byte values of big-endian formats sit in the second byte of the word.
    ptrdiff_t pos = (ptrdiff_t)x * comp.step + comp.offset + (byte_values && be ? 1 : 0);
    for (int i = 0; i < w; i++, pos += comp.step) {
        unsigned val = byte_values ? row[pos] : rd16(row + pos, be);
        val = (val >> comp.shift) & mask;
        if (pal)
            val = pal[4 * val + c];
        dst[i] = (uint16_t)val;
    }
}

// Samples are OR-ed into the row, which lets components that share a byte or word be written by
// separate calls. The caller has to clear the row first, since old bits would otherwise mix with
// the new ones.
void mx_write_image_line(const uint16_t *src, uint8_t *const data[4], const int linesize[4],
                         const MXPixFmtDescriptor *desc, int x, int y, int c, int w)
{
    if (!desc || c < 0 || c > 3 || w <= 0)
        return;
    const MXComponentDescriptor comp = desc->comp[c];
    if (comp.depth <= 0 || comp.depth > 16)
        return;
    // Masked so that an oversized value cannot spill into a neighbour.
    const unsigned mask = (1u << comp.depth) - 1;
    uint8_t *row = data[comp.plane] + (ptrdiff_t)y * linesize[comp.plane];

    if (desc->flags & kBITSTREAM) {
        const ptrdiff_t skip = (ptrdiff_t)x * comp.step + comp.offset;
        ptrdiff_t pos = skip >> 3;
        int shift = 8 - comp.depth - (int)(skip & 7);
        for (int i = 0; i < w; i++) {
            // The position arithmetic matches that of the reader, so both have to be changed
            // together.
            row[pos] |= (uint8_t)((src[i] & mask) << shift);
            shift -= comp.step;
            pos -= shift >> 3;
            shift &= 7;
        }
        return;
    }

    if (is_411_luma(desc, c)) {
        for (int i = 0; i < w; i++)
            row[luma_411_pos(x + i)] |= (uint8_t)(src[i] & mask);
        return;
    }
    const bool be = desc->flags & kBE;
    const bool byte_values = comp.shift + comp.depth <= 8;
    ptrdiff_t pos = (ptrdiff_t)x * comp.step + comp.offset + (byte_values && be ? 1 : 0);
    for (int i = 0; i < w; i++, pos += comp.step) {
        if (byte_values)
            row[pos] |= (uint8_t)((src[i] & mask) << comp.shift);
        else
            wr16(row + pos, rd16(row + pos, be) | ((src[i] & mask) << comp.shift), be);
    }
}

// These five wrappers return null for values without a name, so the result must be checked before
// it is printed.
const char *mx_color_range_name(enum MXColorRange range) { return color_name(kRange, range); }
const char *mx_color_primaries_name(enum MXColorPrimaries primaries)
{
    return color_name(kPrimaries, primaries);
}
const char *mx_color_transfer_name(enum MXColorTransferCharacteristic transfer)
{
    return color_name(kTransfer, transfer);
}
const char *mx_color_space_name(enum MXColorSpace space) { return color_name(kSpace, space); }
const char *mx_chroma_location_name(enum MXChromaLocation location)
{
    return color_name(kLocation, location);
}

// A successful result is the table index, which can be cast to the matching enum. The wrappers
// differ only in the table they search, and inherit its prefix matching.
int mx_color_range_from_name(const char *name) { return color_from_name(kRange, name); }
int mx_color_primaries_from_name(const char *name) { return color_from_name(kPrimaries, name); }
int mx_color_transfer_from_name(const char *name) { return color_from_name(kTransfer, name); }
int mx_color_space_from_name(const char *name) { return color_from_name(kSpace, name); }
int mx_chroma_location_from_name(const char *name) { return color_from_name(kLocation, name); }

}  // extern "C"
