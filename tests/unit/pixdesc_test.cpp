/*
 * Checks the pixel format table of libmxutil and the functions that look up, measure, compare and
 * name its entries. Most tests walk the whole table from 0 to MX_PIX_FMT_NB - 1 and derive what to
 * expect from a descriptor's own fields, so a new entry is covered without a new case. Smaller
 * tables of literal cases then pin exact values that such derived rules could not notice changing.
 * The tests share no mutable state and run in any order. Within a test, ASSERT guards values that
 * later lines dereference or index with, and it ends that test for the remaining formats too,
 * while EXPECT lets the loop go on.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/pixdesc.h"

namespace {

// A descriptor with any bit outside this mask fails EveryDescriptorIsSelfConsistent, so a newly
// added flag has to be listed here as well.
constexpr uint64_t kKnownFlags = MX_PIX_FMT_FLAG_BE | MX_PIX_FMT_FLAG_PAL |
                                 MX_PIX_FMT_FLAG_BITSTREAM | MX_PIX_FMT_FLAG_HWACCEL |
                                 MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB |
                                 MX_PIX_FMT_FLAG_PSEUDOPAL | MX_PIX_FMT_FLAG_ALPHA |
                                 MX_PIX_FMT_FLAG_BAYER | MX_PIX_FMT_FLAG_FLOAT;

// The loops count in int because an enum has no ++, and each index is cast back here for the
// calls.
MXPixelFormat fmt(int i) { return static_cast<MXPixelFormat>(i); }

// The length test must come first: size() is unsigned, so for a string shorter than the suffix
// s.size() - n would wrap to a huge position and compare would throw.
bool ends_with(const std::string &s, const char *suffix)
{
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Splits at commas, so "a,b" gives "a" and "b". A null list gives no pieces, whereas an empty
// string gives one empty piece, which would then fail the name lookup in the caller.
std::vector<std::string> split_aliases(const char *alias)
{
    std::vector<std::string> out;
    if (!alias)
        return out;
    std::string cur;
    // The loop has no end condition because the terminator must be handled like a comma first, to
    // store the last piece, and only then stop the scan.
    for (const char *p = alias;; p++) {
        if (*p == ',' || !*p) {
            out.push_back(cur);
            cur.clear();
            if (!*p)
                break;
        } else {
            cur += *p;
        }
    }
    return out;
}

TEST(PixDesc, TableCoversEveryValueAndIteratesInOrder)
{
    // Other tests use literal format numbers, so inserting a format anywhere but at the end shifts
    // those as well as this count.
    EXPECT_EQ(MX_PIX_FMT_NB, 183);
    EXPECT_EQ(mx_pix_fmt_desc_get(MX_PIX_FMT_NONE), nullptr);
    EXPECT_EQ(mx_pix_fmt_desc_get(MX_PIX_FMT_NB), nullptr);
    // Starting from null makes the first call return entry 0. After the loop d is the last entry,
    // and the step from there must give null.
    const MXPixFmtDescriptor *d = nullptr;
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        d = mx_pix_fmt_desc_next(d);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d, mx_pix_fmt_desc_get(fmt(i)));
        EXPECT_EQ(mx_pix_fmt_desc_get_id(d), i);
    }
    EXPECT_EQ(mx_pix_fmt_desc_next(d), nullptr);

    // Foreign and misaligned pointers are not table entries.
    MXPixFmtDescriptor copy = *mx_pix_fmt_desc_get(MX_PIX_FMT_RGB24);
    // The copy has the same contents as the rgb24 entry but another address, so an id must come
    // from where the pointer points and not from what it points to.
    EXPECT_EQ(mx_pix_fmt_desc_get_id(&copy), MX_PIX_FMT_NONE);
    EXPECT_EQ(mx_pix_fmt_desc_get_id(nullptr), MX_PIX_FMT_NONE);
    // Four bytes into an entry is still inside the table's address range, so a plain range check
    // would accept it; the lookup also has to check that the pointer is at the start of an entry.
    const char *inside = reinterpret_cast<const char *>(mx_pix_fmt_desc_get(MX_PIX_FMT_RGB24)) + 4;
    EXPECT_EQ(mx_pix_fmt_desc_get_id(reinterpret_cast<const MXPixFmtDescriptor *>(inside)),
              MX_PIX_FMT_NONE);
}

TEST(PixDesc, NamesAndAliasesRoundTripForEveryEntry)
{
    // Names must be unique because a lookup by name can return just one index; insert().second is
    // false when the name was already seen.
    std::set<std::string> seen;
    int aliased = 0;
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt(i));
        ASSERT_NE(d->name, nullptr);
        const std::string name = d->name;
        EXPECT_TRUE(seen.insert(name).second) << "duplicate name " << name;
        for (char ch : name)
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << name;
        EXPECT_STREQ(mx_get_pix_fmt_name(fmt(i)), d->name);
        EXPECT_EQ(mx_get_pix_fmt(d->name), i) << name;
        for (const std::string &a : split_aliases(d->alias)) {
            EXPECT_EQ(mx_get_pix_fmt(a.c_str()), i) << a;
            aliased++;
        }
    }
    // The loop above only checks aliases that exist, so one dropped from the table would go
    // unnoticed without this total. Adding an alias means raising it.
    EXPECT_EQ(aliased, 11);
    EXPECT_EQ(mx_get_pix_fmt_name(MX_PIX_FMT_NONE), nullptr);
    EXPECT_EQ(mx_get_pix_fmt_name(MX_PIX_FMT_NB), nullptr);
}

TEST(PixDesc, NameLookupRules)
{
    // The expected numbers for names without a byte order assume a little-endian host: gray16
    // gives 30, while y16be gives 29. The very long name starts with the valid yuv420p and must
    // still fail, so neither a prefix nor a shortened copy may match.
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"yuv420p10", 64},   // native-endian suffix appended
        {"gray16", 30},
        {"rgb32", 28},       // native word with alpha on top: bgra
        {"bgr32", 26},       // rgba
        {"y8", 8},
        {"gray8", 8},
        {"GRAY8", 8},        // aliases compare without case
        {"gray8a", 58},
        {"y16be", 29},
        {"vaapi", 46},
        {"monow", 9},
        {"0rgb", 120},
        {"videotoolbox_vld", 160},
        {"no_such_format", -1},
        {"", -1},
        {"YUV420P", -1},     // names are exact
        {"yuv420pxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_get_pix_fmt(c.name), c.expected) << c.name;
    EXPECT_EQ(mx_get_pix_fmt(nullptr), MX_PIX_FMT_NONE);
    // Enumerator spellings that differ from the names.
    EXPECT_EQ(MX_PIX_FMT_GRAY8, 8);
    EXPECT_EQ(MX_PIX_FMT_MONOWHITE, 9);
    EXPECT_EQ(MX_PIX_FMT_MONOBLACK, 10);
    EXPECT_EQ(MX_PIX_FMT_VIDEOTOOLBOX, 160);
    EXPECT_EQ(MX_PIX_FMT_VAAPI, 46);
    EXPECT_EQ(MX_PIX_FMT_Y400A, 58);
    EXPECT_EQ(MX_PIX_FMT_GBR24P, 73);
    EXPECT_EQ(MX_PIX_FMT_OPENCL, 182);
}

// Properties every descriptor must have, derived from its own fields.
TEST(PixDesc, EveryDescriptorIsSelfConsistent)
{
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt(i));
        const std::string name = d->name;
        SCOPED_TRACE(name);
        EXPECT_EQ(d->flags & ~kKnownFlags, 0u);

        // Hardware formats have no components to describe. The continue is needed because the
        // planes set would stay empty below, and rbegin() of an empty set must not be
        // dereferenced.
        if (d->flags & MX_PIX_FMT_FLAG_HWACCEL) {
            EXPECT_EQ(d->flags, (uint64_t)MX_PIX_FMT_FLAG_HWACCEL);
            EXPECT_EQ(d->nb_components, 0);
            EXPECT_EQ(mx_pix_fmt_count_planes(fmt(i)), 0);
            EXPECT_EQ(d->log2_chroma_w, d->log2_chroma_h);
            continue;
        }
        // These two stop the test on failure because the count bounds the reads of comp[], and at
        // least one component is needed for planes to be non-empty.
        ASSERT_GE(d->nb_components, 1);
        ASSERT_LE(d->nb_components, 4);
        EXPECT_LE(d->log2_chroma_w, 2);
        EXPECT_LE(d->log2_chroma_h, 2);
        EXPECT_EQ((d->flags & MX_PIX_FMT_FLAG_BE) != 0, ends_with(name, "be"));
        // An even component count means alpha: two are gray plus alpha, four are three colour
        // components plus alpha. One and three have none.
        EXPECT_EQ((d->flags & MX_PIX_FMT_FLAG_ALPHA) != 0,
                  d->nb_components == 2 || d->nb_components == 4);
        // With start position 0, rfind can only match at the very beginning, which makes this a
        // prefix test.
        EXPECT_EQ((d->flags & MX_PIX_FMT_FLAG_BAYER) != 0, name.rfind("bayer_", 0) == 0);

        std::set<int> planes;
        for (int c = 0; c < 4; c++) {
            const MXComponentDescriptor &k = d->comp[c];
            if (c >= d->nb_components) {
                // The OR is zero only if every field is zero, so one comparison covers all eight.
                EXPECT_EQ(k.plane | k.step | k.offset | k.shift | k.depth | k.step_minus1 |
                              k.depth_minus1 | k.offset_plus1,
                          0)
                    << "unused component " << c;
                continue;
            }
            // The last three fields repeat step, depth and offset in shifted form and must be kept
            // in agreement. An offset of -1 is legal and gives offset_plus1 of 0.
            EXPECT_EQ(k.step_minus1, k.step - 1);
            EXPECT_EQ(k.depth_minus1, k.depth - 1);
            EXPECT_EQ(k.offset_plus1, k.offset + 1);
            EXPECT_GE(k.plane, 0);
            EXPECT_LE(k.plane, 3);
            EXPECT_GE(k.step, 1);
            EXPECT_GE(k.depth, 1);
            planes.insert(k.plane);
            EXPECT_EQ(k.depth == 32, (d->flags & MX_PIX_FMT_FLAG_FLOAT) != 0) << c;
            // In bitstream formats step and offset count bits, not bytes. For RGB4 the middle
            // component has offset 1, depth 2 and step 4, so it ends at bit 3 of 4. The byte
            // checks below would misread such values, hence the continue.
            if (d->flags & MX_PIX_FMT_FLAG_BITSTREAM) {
                // Bit offsets: the value lies inside its pixel's bits.
                EXPECT_LE(k.offset + k.depth, k.step) << c;
                continue;
            }
            // Floats take four bytes, and the one- or two-byte width used below would reject them.
            if (k.depth == 32) {
                EXPECT_EQ(k.step, 4);
                continue;
            }
            // The bytes a value is read from lie within the pixel's step.
            const bool byte_value = k.shift + k.depth <= 8;
            const bool be = d->flags & MX_PIX_FMT_FLAG_BE;
            // A value that fits in one byte of a big-endian word is read one byte after its
            // offset. Red in RGB565BE has offset -1, shift 3 and depth 5: 3 + 5 = 8, so it is a
            // byte value at -1 + 1 = 0. Green has shift 5 and depth 6, which is 11 bits, so it
            // needs both bytes and starts at its plain offset 0.
            const int first = k.offset + (byte_value && be ? 1 : 0);
            const int width = byte_value ? 1 : 2;
            EXPECT_GE(first, 0) << c;
            EXPECT_LE(first + width, k.step) << c;
            EXPECT_LE(k.shift + k.depth, 8 * width) << c;
        }
        // Planes are numbered densely from 0.
        EXPECT_EQ((int)planes.size(), *planes.rbegin() + 1);
        EXPECT_EQ(mx_pix_fmt_count_planes(fmt(i)), (int)planes.size());
        // The flag tells whether there is more than one plane, not whether each component has its
        // own: NV21 is planar with two planes for three components.
        EXPECT_EQ((d->flags & MX_PIX_FMT_FLAG_PLANAR) != 0, planes.size() > 1);

        int h, v;
        ASSERT_EQ(mx_pix_fmt_get_chroma_sub_sample(fmt(i), &h, &v), 0);
        EXPECT_EQ(h, d->log2_chroma_w);
        EXPECT_EQ(v, d->log2_chroma_h);
        // Padding can only add bits: RGB555BE has 15 used bits in 16 stored ones.
        EXPECT_LE(mx_get_bits_per_pixel(d), mx_get_padded_bits_per_pixel(d));
    }
}

// Line sizes, plane pointers and buffer sizes follow from the component fields.
TEST(PixDesc, BufferArithmeticMatchesComponentLayout)
{
    // Odd and tiny sizes are included because they show whether subsampled widths and heights are
    // rounded up; multiples of four would hide a wrong rounding.
    const int widths[] = {1, 2, 3, 5, 8, 17, 33};
    const int heights[] = {1, 2, 3, 7};
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt(i));
        SCOPED_TRACE(d->name);
        int linesizes[4];
        if (d->flags & MX_PIX_FMT_FLAG_HWACCEL) {
            EXPECT_EQ(mx_image_fill_linesizes(linesizes, fmt(i), 16), MXERROR(EINVAL));
            EXPECT_EQ(mx_image_get_buffer_size(fmt(i), 16, 16, 1), MXERROR(EINVAL));
            continue;
        }
        const bool bitstream = d->flags & MX_PIX_FMT_FLAG_BITSTREAM;
        // Both kinds get a 1024-byte palette after the pixels from mx_image_fill_pointers,
        // although mx_pix_fmt_count_planes does not count it as a plane.
        const bool paletted = d->flags & (MX_PIX_FMT_FLAG_PAL | MX_PIX_FMT_FLAG_PSEUDOPAL);
        const int nb_planes = mx_pix_fmt_count_planes(fmt(i));
        for (int w : widths) {
            ASSERT_EQ(mx_image_fill_linesizes(linesizes, fmt(i), w), 0);
            for (int p = 0; p < 4; p++) {
                // Every value of every component of the row lies inside the
                // line, and the line ends within one pixel step of the last value.
                int need = 0, max_step = 0;
                for (int c = 0; c < d->nb_components; c++) {
                    const MXComponentDescriptor &k = d->comp[c];
                    if (k.plane != p)
                        continue;
                    // Only components 1 and 2 are subsampled; luma and a fourth component, alpha,
                    // keep the full width. The division rounds up, so width 5 with a shift of 1
                    // gives (5 + 1) >> 1 = 3 samples.
                    const int s = (c == 1 || c == 2) ? d->log2_chroma_w : 0;
                    const int cw = (w + (1 << s) - 1) >> s;
                    int end;
                    // The luma step of 4 in the descriptor cannot express this uneven spacing. At
                    // width 5 the fifth luma byte is the first of the second group, so the row
                    // ends at 4 / 4 * 6 + 1 + 1 = 8, where the general formula would give 18.
                    if (i == MX_PIX_FMT_UYYVYY411 && c == 0) {
                        // Luma bytes 1, 2, 4, 5 of each six-byte group of four pixels.
                        static const int pos[4] = {1, 2, 4, 5};
                        end = (cw - 1) / 4 * 6 + pos[(cw - 1) % 4] + 1;
                    } else if (bitstream) {
                        // The end is counted in bits and rounded up to bytes. RGB4 at width 3 ends
                        // at bit 2 * 4 + 3 + 1 = 12, which takes 2 bytes.
                        end = ((cw - 1) * k.step + k.offset + k.depth + 7) / 8;
                    } else {
                        const bool byte_value = k.shift + k.depth <= 8 && k.depth != 32;
                        const bool be = d->flags & MX_PIX_FMT_FLAG_BE;
                        // This is the offset of the last sample plus the bytes it occupies, with
                        // the same one-byte shift for big-endian words as in the descriptor test.
                        // In NV21 at width 5, component 1 has 3 samples, step 2 and offset 1, so
                        // it ends at 2 * 2 + 1 + 1 = 6.
                        end = (cw - 1) * k.step + k.offset + (byte_value && be ? 1 : 0) +
                              (k.depth == 32 ? 4 : byte_value ? 1 : 2);
                    }
                    need = std::max(need, end);
                    max_step = std::max(max_step, bitstream ? (k.step + 7) / 8 : k.step);
                }
                if (p >= nb_planes) {
                    EXPECT_EQ(linesizes[p], 0) << "plane " << p;
                    continue;
                }
                // Together the two bounds allow less than one pixel step of unused bytes at the
                // end of a line. Where need is 6 and the step is 2, a line size of 6 or 7 passes
                // and 8 fails.
                EXPECT_GE(linesizes[p], need) << "plane " << p << " width " << w;
                EXPECT_LT(linesizes[p], need + max_step) << "plane " << p << " width " << w;
                EXPECT_EQ(mx_image_get_linesize(fmt(i), w, p), linesizes[p]);
            }
            for (int h : heights) {
                uint8_t *data[4];
                // The array only provides an origin. The test compares distances from base and
                // does not access the memory that data[] points to.
                static uint8_t base[1];
                const int size = mx_image_fill_pointers(data, fmt(i), h, base, linesizes);
                ASSERT_GT(size, 0);
                int64_t expected = 0;
                for (int p = 0; p < nb_planes; p++) {
                    // Negating twice around the shift rounds up: for h = 7 and a shift of 1, -7 >>
                    // 1 is -4, which gives 4 rows. Plane 3 holds alpha and keeps the full height.
                    const int rows = (p == 1 || p == 2) ? -((-h) >> d->log2_chroma_h) : h;
                    ASSERT_NE(data[p], nullptr) << p;
                    EXPECT_EQ(data[p] - base, expected) << "plane " << p;
                    expected += (int64_t)linesizes[p] * rows;
                }
                // The palette starts directly after the last row with no alignment gap. PAL8 at
                // 5x3 has 15 pixel bytes, so data[1] is at 15 and the total is 15 + 1024 = 1039.
                // For other formats the pointers past the last plane must be null.
                if (paletted) {
                    EXPECT_EQ(data[1] - base, linesizes[0] * h);
                    expected += 1024;
                } else {
                    for (int p = nb_planes; p < 4; p++)
                        EXPECT_EQ(data[p], nullptr) << p;
                }
                EXPECT_EQ(size, expected) << w << "x" << h;
                // The two size functions differ for pseudo-paletted formats:
                // mx_image_get_buffer_size leaves the palette out. GRAY8 at 5x3 gives 1039 from
                // mx_image_fill_pointers but 15 here.
                const int expected_size =
                    (d->flags & MX_PIX_FMT_FLAG_PSEUDOPAL) ? linesizes[0] * h : size;
                EXPECT_EQ(mx_image_get_buffer_size(fmt(i), w, h, 1), expected_size);
            }
        }
        // At a size every subsampling divides, the buffer holds exactly the
        // padded bits per pixel.
        const int64_t pixel_bytes =
            mx_image_get_buffer_size(fmt(i), 16, 16, 1) -
            ((d->flags & MX_PIX_FMT_FLAG_PAL) ? 1024 : 0);
        // 256 is the pixel count of 16x16. YUV420P takes 384 bytes, and 384 * 8 = 3072 = 12 * 256.
        // The palette of a true paletted format is subtracted before, as the bits per pixel count
        // only the indices.
        EXPECT_EQ(pixel_bytes * 8, (int64_t)mx_get_padded_bits_per_pixel(d) * 256);
    }
}

TEST(PixDesc, EndiannessTwinsSwapBack)
{
    // Counts formats, not couples: each twin is visited once from its own side, so the 120
    // expected below are 60 couples.
    int pairs = 0;
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(fmt(i));
        const std::string name = d->name;
        SCOPED_TRACE(name);
        const MXPixelFormat twin = mx_pix_fmt_swap_endianness(fmt(i));
        // A format without a byte order suffix has nothing to swap to and must report NONE.
        if (!ends_with(name, "be") && !ends_with(name, "le")) {
            EXPECT_EQ(twin, MX_PIX_FMT_NONE);
            continue;
        }
        ASSERT_NE(twin, MX_PIX_FMT_NONE);
        pairs++;
        EXPECT_EQ(mx_pix_fmt_swap_endianness(twin), i);
        const MXPixFmtDescriptor *t = mx_pix_fmt_desc_get(twin);
        std::string expect = name;
        // The names differ in the last letter but one, so rgb565be must become rgb565le.
        expect[expect.size() - 2] = expect[expect.size() - 2] == 'b' ? 'l' : 'b';
        EXPECT_STREQ(t->name, expect.c_str());
        // Twins differ only by the byte order flag and by where one-byte
        // values of a word are found.
        EXPECT_EQ(d->flags ^ t->flags, (uint64_t)MX_PIX_FMT_FLAG_BE);
        EXPECT_EQ(d->nb_components, t->nb_components);
        EXPECT_EQ(d->log2_chroma_w, t->log2_chroma_w);
        EXPECT_EQ(d->log2_chroma_h, t->log2_chroma_h);
        for (int c = 0; c < d->nb_components; c++) {
            const MXComponentDescriptor &a = d->comp[c], &b = t->comp[c];
            EXPECT_EQ(a.plane, b.plane);
            EXPECT_EQ(a.step, b.step);
            EXPECT_EQ(a.shift, b.shift);
            EXPECT_EQ(a.depth, b.depth);
            // A value in the high byte of a word has offset 1 in the little-endian twin and -1 in
            // the big-endian one, where the reader adds 1 and lands on byte 0. A value in the low
            // byte has offset 0 in both, so equal offsets go to the other branch.
            if (a.shift + a.depth <= 8 && a.offset != b.offset) {
                const MXComponentDescriptor &le = (d->flags & MX_PIX_FMT_FLAG_BE) ? b : a;
                const MXComponentDescriptor &be = (d->flags & MX_PIX_FMT_FLAG_BE) ? a : b;
                EXPECT_EQ(le.offset, 1);
                EXPECT_EQ(be.offset, -1);
            } else {
                EXPECT_EQ(a.offset, b.offset) << c;
            }
        }
    }
    EXPECT_EQ(pairs, 120);
    EXPECT_EQ(mx_pix_fmt_swap_endianness(MX_PIX_FMT_RGB565LE), MX_PIX_FMT_RGB565BE);
    EXPECT_EQ(mx_pix_fmt_swap_endianness(MX_PIX_FMT_YUV420P), MX_PIX_FMT_NONE);
    EXPECT_EQ(mx_pix_fmt_swap_endianness(MX_PIX_FMT_NONE), MX_PIX_FMT_NONE);
}

TEST(PixDesc, ComponentLayoutsOfSelectedFormats)
{
    // Components are listed in a fixed order whatever the storage order: for GBRAPF32LE red comes
    // first although it lies in plane 2, and for AYUV64BE alpha comes last although it is at
    // offset 0. A shift of 6 in P010LE means that the 10 bits fill the top of a 16-bit word.
    struct Case {
        MXPixelFormat fmt;
        int nb, cw, ch;
        uint64_t flags;
        int comps[4][5];  // plane, step, offset, shift, depth
    } cases[] = {
        {MX_PIX_FMT_YUV420P10BE, 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_BE,
         {{0, 2, 0, 0, 10}, {1, 2, 0, 0, 10}, {2, 2, 0, 0, 10}}},
        {MX_PIX_FMT_YUVA422P, 4, 1, 0, MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_ALPHA,
         {{0, 1, 0, 0, 8}, {1, 1, 0, 0, 8}, {2, 1, 0, 0, 8}, {3, 1, 0, 0, 8}}},
        {MX_PIX_FMT_YUVJ411P, 3, 2, 0, MX_PIX_FMT_FLAG_PLANAR,
         {{0, 1, 0, 0, 8}, {1, 1, 0, 0, 8}, {2, 1, 0, 0, 8}}},
        {MX_PIX_FMT_GBRAPF32LE, 4, 0, 0,
         MX_PIX_FMT_FLAG_PLANAR | MX_PIX_FMT_FLAG_RGB | MX_PIX_FMT_FLAG_ALPHA |
             MX_PIX_FMT_FLAG_FLOAT,
         {{2, 4, 0, 0, 32}, {0, 4, 0, 0, 32}, {1, 4, 0, 0, 32}, {3, 4, 0, 0, 32}}},
        {MX_PIX_FMT_GRAY8, 1, 0, 0, MX_PIX_FMT_FLAG_PSEUDOPAL, {{0, 1, 0, 0, 8}}},
        {MX_PIX_FMT_GRAY12BE, 1, 0, 0, MX_PIX_FMT_FLAG_BE, {{0, 2, 0, 0, 12}}},
        {MX_PIX_FMT_BAYER_GRBG16BE, 3, 0, 0,
         MX_PIX_FMT_FLAG_RGB | MX_PIX_FMT_FLAG_BAYER | MX_PIX_FMT_FLAG_BE,
         {{0, 2, 0, 0, 4}, {0, 2, 0, 0, 8}, {0, 2, 0, 0, 4}}},
        {MX_PIX_FMT_RGB565BE, 3, 0, 0, MX_PIX_FMT_FLAG_RGB | MX_PIX_FMT_FLAG_BE,
         {{0, 2, -1, 3, 5}, {0, 2, 0, 5, 6}, {0, 2, 0, 0, 5}}},
        {MX_PIX_FMT_BGR444LE, 3, 0, 0, MX_PIX_FMT_FLAG_RGB,
         {{0, 2, 0, 0, 4}, {0, 2, 0, 4, 4}, {0, 2, 1, 0, 4}}},
        {MX_PIX_FMT_MONOBLACK, 1, 0, 0, MX_PIX_FMT_FLAG_BITSTREAM, {{0, 1, 0, 7, 1}}},
        {MX_PIX_FMT_RGB4, 3, 0, 0, MX_PIX_FMT_FLAG_BITSTREAM | MX_PIX_FMT_FLAG_RGB,
         {{0, 4, 0, 0, 1}, {0, 4, 1, 0, 2}, {0, 4, 3, 0, 1}}},
        {MX_PIX_FMT_P010LE, 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR,
         {{0, 2, 0, 6, 10}, {1, 4, 0, 6, 10}, {1, 4, 2, 6, 10}}},
        {MX_PIX_FMT_NV21, 3, 1, 1, MX_PIX_FMT_FLAG_PLANAR,
         {{0, 1, 0, 0, 8}, {1, 2, 1, 0, 8}, {1, 2, 0, 0, 8}}},
        {MX_PIX_FMT_AYUV64BE, 4, 0, 0, MX_PIX_FMT_FLAG_ALPHA | MX_PIX_FMT_FLAG_BE,
         {{0, 8, 2, 0, 16}, {0, 8, 4, 0, 16}, {0, 8, 6, 0, 16}, {0, 8, 0, 0, 16}}},
        {MX_PIX_FMT_XYZ12LE, 3, 0, 0, 0, {{0, 6, 0, 4, 12}, {0, 6, 2, 4, 12}, {0, 6, 4, 4, 12}}},
        {MX_PIX_FMT_UYYVYY411, 3, 2, 0, 0, {{0, 4, 1, 0, 8}, {0, 6, 0, 0, 8}, {0, 6, 3, 0, 8}}},
        {MX_PIX_FMT_VAAPI_VLD, 0, 1, 1, MX_PIX_FMT_FLAG_HWACCEL, {}},
        {MX_PIX_FMT_CUDA, 0, 0, 0, MX_PIX_FMT_FLAG_HWACCEL, {}},
    };
    for (const Case &c : cases) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(c.fmt);
        SCOPED_TRACE(d->name);
        EXPECT_EQ(d->nb_components, c.nb);
        EXPECT_EQ(d->log2_chroma_w, c.cw);
        EXPECT_EQ(d->log2_chroma_h, c.ch);
        EXPECT_EQ(d->flags, c.flags);
        // The loop stops at nb, so hardware formats compare no components. That unused ones are
        // zero is checked in EveryDescriptorIsSelfConsistent.
        for (int i = 0; i < c.nb; i++) {
            EXPECT_EQ(d->comp[i].plane, c.comps[i][0]) << i;
            EXPECT_EQ(d->comp[i].step, c.comps[i][1]) << i;
            EXPECT_EQ(d->comp[i].offset, c.comps[i][2]) << i;
            EXPECT_EQ(d->comp[i].shift, c.comps[i][3]) << i;
            EXPECT_EQ(d->comp[i].depth, c.comps[i][4]) << i;
        }
    }
}

TEST(PixDesc, BitsPerPixelAndPlaneCounts)
{
    // Chroma bits are shared by the pixels of a block. YUV420P10LE has 10 + (10 + 10) / 4 = 15
    // used bits, but its samples are stored in 16, so the padded count is 16 + 32 / 4 = 24.
    // YUV410P shares chroma between 16 pixels: 8 + 16 / 16 = 9.
    struct Case {
        MXPixelFormat fmt;
        int bits, padded, planes;
    } cases[] = {
        {MX_PIX_FMT_YUV420P, 12, 12, 3},   {MX_PIX_FMT_RGB0, 24, 32, 1},
        {MX_PIX_FMT_YUYV422, 16, 16, 1},   {MX_PIX_FMT_MONOWHITE, 1, 1, 1},
        {MX_PIX_FMT_NV12, 12, 12, 2},      {MX_PIX_FMT_YUVA420P, 20, 20, 4},
        {MX_PIX_FMT_RGB565LE, 16, 16, 1},  {MX_PIX_FMT_RGB555BE, 15, 16, 1},
        {MX_PIX_FMT_YUV420P10LE, 15, 24, 3}, {MX_PIX_FMT_P010LE, 15, 24, 2},
        {MX_PIX_FMT_RGB4, 4, 4, 1},        {MX_PIX_FMT_PAL8, 8, 8, 1},
        {MX_PIX_FMT_UYYVYY411, 12, 12, 1}, {MX_PIX_FMT_YUV410P, 9, 9, 3},
        {MX_PIX_FMT_GBRAPF32BE, 128, 128, 4}, {MX_PIX_FMT_BAYER_RGGB8, 8, 8, 1},
        {MX_PIX_FMT_DRM_PRIME, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const MXPixFmtDescriptor *d = mx_pix_fmt_desc_get(c.fmt);
        SCOPED_TRACE(d->name);
        EXPECT_EQ(mx_get_bits_per_pixel(d), c.bits);
        EXPECT_EQ(mx_get_padded_bits_per_pixel(d), c.padded);
        EXPECT_EQ(mx_pix_fmt_count_planes(c.fmt), c.planes);
    }
    EXPECT_EQ(mx_pix_fmt_count_planes(MX_PIX_FMT_NONE), MXERROR(EINVAL));
    EXPECT_EQ(mx_pix_fmt_count_planes(MX_PIX_FMT_NB), MXERROR(EINVAL));
    // The unlikely start value shows that a failed call leaves the output alone. The error here is
    // ENOSYS, unlike the EINVAL that the plane count gives for the same bad format.
    int h = -7, v = -7;
    EXPECT_EQ(mx_pix_fmt_get_chroma_sub_sample(MX_PIX_FMT_NB, &h, &v), MXERROR(ENOSYS));
    EXPECT_EQ(h, -7);
    EXPECT_EQ(mx_pix_fmt_get_chroma_sub_sample(MX_PIX_FMT_YUV410P, &h, &v), 0);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(v, 2);
}

TEST(PixDesc, FormatStrings)
{
    char buf[64];
    // NONE asks for the heading of the table, whose columns the rows below follow.
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), MX_PIX_FMT_NONE),
                 "name nb_components nb_bits");
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), MX_PIX_FMT_YUV420P),
                 "yuv420p           3         12");
    EXPECT_STREQ(mx_get_pix_fmt_string(buf, sizeof(buf), MX_PIX_FMT_YUVA444P16BE),
                 "yuva444p16be       4         64");
    // Six bytes hold "rgb24" and its terminator exactly, so the rest of the row has to be cut off
    // without overrunning the buffer.
    char small[6];
    EXPECT_STREQ(mx_get_pix_fmt_string(small, sizeof(small), MX_PIX_FMT_RGB24), "rgb24");
}

TEST(PixDesc, ConversionLoss)
{
    constexpr int R = MX_LOSS_RESOLUTION, D = MX_LOSS_DEPTH, S = MX_LOSS_COLORSPACE,
                  A = MX_LOSS_ALPHA, Q = MX_LOSS_COLORQUANT, C = MX_LOSS_CHROMA;
    // A loss is a set of bits, or negative if no conversion can be rated: -1 for the same hardware
    // format on both sides, -2 if the formats differ and one is a hardware format, -4 if one has
    // no descriptor. Alpha counts as lost only when has_alpha is set, hence the two RGBA rows.
    // Loss is not symmetric: YUVJ420P to YUV420P costs colour space, while the way back costs
    // nothing.
    struct Case {
        MXPixelFormat dst, src;
        int has_alpha;
        int loss;
    } cases[] = {
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV444P, 0, R},
        {MX_PIX_FMT_YUV444P, MX_PIX_FMT_YUV420P, 0, 0},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_RGBA, 1, A},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_RGBA, 0, 0},
        {MX_PIX_FMT_GRAY8, MX_PIX_FMT_YUV420P, 0, C | S},
        {MX_PIX_FMT_NV12, MX_PIX_FMT_NV12, 1, 0},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV420P10LE, 0, D},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_GRAY8, 0, 0},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_YUV444P, 0, S},
        {MX_PIX_FMT_YUV444P, MX_PIX_FMT_RGB24, 0, S},
        {MX_PIX_FMT_YUVJ420P, MX_PIX_FMT_YUV420P, 0, 0},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUVJ420P, 0, S},
        {MX_PIX_FMT_RGB48LE, MX_PIX_FMT_XYZ12LE, 0, S},
        {MX_PIX_FMT_PAL8, MX_PIX_FMT_RGB24, 0, D | Q},
        {MX_PIX_FMT_PAL8, MX_PIX_FMT_GRAY8, 0, 0},
        {MX_PIX_FMT_PAL8, MX_PIX_FMT_YA8, 1, D | Q},
        {MX_PIX_FMT_RGB565LE, MX_PIX_FMT_RGB24, 0, D},
        {MX_PIX_FMT_YUV410P, MX_PIX_FMT_YUV422P, 0, R},
        {MX_PIX_FMT_GRAY8, MX_PIX_FMT_YA8, 1, A},
        {MX_PIX_FMT_VDPAU, MX_PIX_FMT_CUDA, 0, -2},
        {MX_PIX_FMT_VDPAU, MX_PIX_FMT_VDPAU, 0, -1},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_CUDA, 0, -2},
        {MX_PIX_FMT_NONE, MX_PIX_FMT_YUV420P, 0, -4},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_NB, 0, -4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mx_get_pix_fmt_loss(c.dst, c.src, c.has_alpha), c.loss)
            << mx_get_pix_fmt_name(c.dst) << " <- " << mx_get_pix_fmt_name(c.src);
    // Converting a format to itself loses nothing, even with alpha in use, except that hardware
    // formats still report -1.
    for (int i = 0; i < MX_PIX_FMT_NB; i++) {
        const bool hw = mx_pix_fmt_desc_get(fmt(i))->flags & MX_PIX_FMT_FLAG_HWACCEL;
        EXPECT_EQ(mx_get_pix_fmt_loss(fmt(i), fmt(i), 1), hw ? -1 : 0) << i;
    }
}

TEST(PixDesc, BestOfTwo)
{
    // ignore goes in through the loss pointer as the mask of losses to disregard, and loss is what
    // the same variable must hold afterwards. With ignore at -1 a null pointer is passed, and the
    // loss column is not compared. A candidate without a descriptor loses to a valid one, and two
    // such candidates give NONE.
    struct Case {
        MXPixelFormat a, b, src;
        int has_alpha;
        int ignore;  // -1: no loss pointer
        MXPixelFormat best;
        int loss;
    } cases[] = {
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV444P, MX_PIX_FMT_YUV444P, 0, 0, MX_PIX_FMT_YUV444P, 0},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_RGBA, MX_PIX_FMT_RGBA, 1, 0, MX_PIX_FMT_RGBA, 0},
        {MX_PIX_FMT_RGBA, MX_PIX_FMT_RGB24, MX_PIX_FMT_ARGB, 1, 0, MX_PIX_FMT_RGBA, 0},
        // Alpha not wanted: equal scores, so the smaller format wins.
        {MX_PIX_FMT_RGBA, MX_PIX_FMT_RGB24, MX_PIX_FMT_ARGB, 0, 0, MX_PIX_FMT_RGB24, 0},
        // Equal score and size: the first.
        {MX_PIX_FMT_BGR24, MX_PIX_FMT_RGB24, MX_PIX_FMT_GRAY8, 0, 0, MX_PIX_FMT_BGR24, 0},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_BGR24, MX_PIX_FMT_GRAY8, 0, 0, MX_PIX_FMT_RGB24, 0},
        // Equal score: fewer padded bits.
        {MX_PIX_FMT_RGB0, MX_PIX_FMT_RGB24, MX_PIX_FMT_GRAY8, 0, -1, MX_PIX_FMT_RGB24, 0},
        // Ignoring a kind of loss can change the choice; the reported loss is
        // that of the winner with every kind counted.
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV444P10LE, MX_PIX_FMT_YUV444P, 0, 0,
         MX_PIX_FMT_YUV444P10LE, 0},
        {MX_PIX_FMT_YUV420P, MX_PIX_FMT_YUV444P10LE, MX_PIX_FMT_YUV444P, 0, MX_LOSS_RESOLUTION,
         MX_PIX_FMT_YUV420P, MX_LOSS_RESOLUTION},
        {MX_PIX_FMT_NONE, MX_PIX_FMT_RGB24, MX_PIX_FMT_YUV420P, 0, -1, MX_PIX_FMT_RGB24, 0},
        {MX_PIX_FMT_RGB24, MX_PIX_FMT_NB, MX_PIX_FMT_YUV420P, 0, -1, MX_PIX_FMT_RGB24, 0},
        {MX_PIX_FMT_NONE, MX_PIX_FMT_NONE, MX_PIX_FMT_YUV420P, 0, -1, MX_PIX_FMT_NONE, 0},
    };
    for (const Case &c : cases) {
        // The candidates are printed as numbers because NONE and NB have no name. src must be a
        // named format, since a std::string cannot be built from null.
        SCOPED_TRACE(std::string(mx_get_pix_fmt_name(c.src)) + " " + std::to_string(c.a) + "/" +
                     std::to_string(c.b));
        if (c.ignore < 0) {
            EXPECT_EQ(mx_find_best_pix_fmt_of_2(c.a, c.b, c.src, c.has_alpha, nullptr), c.best);
            continue;
        }
        // The call overwrites this variable with its result, so it has to be set again for each
        // case.
        int loss = c.ignore;
        EXPECT_EQ(mx_find_best_pix_fmt_of_2(c.a, c.b, c.src, c.has_alpha, &loss), c.best);
        EXPECT_EQ(loss, c.loss);
    }
}

TEST(PixDesc, ColorPropertyNames)
{
    EXPECT_STREQ(mx_color_range_name(MXCOL_RANGE_MPEG), "tv");
    EXPECT_STREQ(mx_color_range_name(MXCOL_RANGE_JPEG), "pc");
    EXPECT_EQ(mx_color_range_name(MXCOL_RANGE_NB), nullptr);
    EXPECT_STREQ(mx_color_primaries_name(MXCOL_PRI_UNSPECIFIED), "unknown");
    EXPECT_STREQ(mx_color_primaries_name(MXCOL_PRI_JEDEC_P22), "jedec-p22");
    // 13 is a gap inside the range: the enum has later named values such as 22, so being below the
    // NB limit does not guarantee a name.
    EXPECT_EQ(mx_color_primaries_name(static_cast<MXColorPrimaries>(13)), nullptr);
    EXPECT_EQ(mx_color_primaries_name(MXCOL_PRI_NB), nullptr);
    EXPECT_STREQ(mx_color_transfer_name(MXCOL_TRC_ARIB_STD_B67), "arib-std-b67");
    EXPECT_STREQ(mx_color_transfer_name(MXCOL_TRC_IEC61966_2_1), "iec61966-2-1");
    EXPECT_STREQ(mx_color_space_name(MXCOL_SPC_GBR), "gbr");
    EXPECT_STREQ(mx_color_space_name(MXCOL_SPC_ICTCP), "ictcp");
    EXPECT_EQ(mx_color_space_name(MXCOL_SPC_NB), nullptr);
    EXPECT_STREQ(mx_chroma_location_name(MXCHROMA_LOC_BOTTOM), "bottom");
    EXPECT_EQ(mx_chroma_location_name(MXCHROMA_LOC_NB), nullptr);

    // A name matches when the text begins with it, and values are tried in ascending order. The
    // order matters where one name starts another: "topleft" is 3 and gets tried before "top" at
    // 4, otherwise "topleft" would give 4. Text shorter than the name, such as "bt7", does not
    // match.
    struct Case {
        int (*from_name)(const char *);
        const char *text;
        int expected;
    } cases[] = {
        {mx_color_primaries_from_name, "bt709xyz", 1},   // the text may be longer
        {mx_color_primaries_from_name, "reserved", 0},   // first match wins
        {mx_color_primaries_from_name, "jedec-p22", 22}, // past the unnamed slots
        {mx_color_primaries_from_name, "bt7", MXERROR(EINVAL)},
        {mx_color_primaries_from_name, "", MXERROR(EINVAL)},
        {mx_color_transfer_from_name, "smpte2084", 16},
        {mx_color_transfer_from_name, "bt2020-12", 15},
        {mx_color_range_from_name, "pc", 2},
        {mx_color_range_from_name, "jpeg", MXERROR(EINVAL)},
        {mx_color_space_from_name, "bt2020c", 10},
        {mx_color_space_from_name, "bt2020nc", 9},
        {mx_color_space_from_name, "chroma-derived-c", 13},
        {mx_chroma_location_from_name, "topleft", 3},
        {mx_chroma_location_from_name, "top", 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.from_name(c.text), c.expected) << c.text;
    EXPECT_EQ(mx_color_space_from_name(nullptr), MXERROR(EINVAL));

    // Every name maps back to its own value unless an earlier name is a prefix of it.
    for (int i = 0; i < MXCOL_TRC_NB; i++) {
        const char *n = mx_color_transfer_name(static_cast<MXColorTransferCharacteristic>(i));
        const int back = mx_color_transfer_from_name(n);
        // Comparing names and not numbers lets two values share a name, in which case back is the
        // lower one. An earlier name that is only the beginning of n would still fail here.
        EXPECT_STREQ(mx_color_transfer_name(static_cast<MXColorTransferCharacteristic>(back)), n);
    }
}

}  // namespace
