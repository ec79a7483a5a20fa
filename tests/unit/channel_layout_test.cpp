/*
 * Checks the channel-layout functions of libmxutil against literal masks, names and counts. A
 * layout is a 64-bit mask with one bit per channel, and channels are numbered from the lowest set
 * bit up. Tables of cases are walked by loops that stream the failing input into the message. Text
 * is turned into masks and masks into text, and the standard layouts go both ways, so the two
 * directions must agree. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libmxutil/bprint.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"

namespace {

// Relies on the library ending the text with a null byte, because the buffer starts uninitialised
// and the string is built up to the first null.
std::string describe(int nb_channels, uint64_t layout)
{
    char buf[256];
    mx_get_channel_layout_string(buf, sizeof(buf), nb_channels, layout);
    return buf;
}

TEST(ChannelLayout, Parsing)
{
    // Terms joined by + or | are OR-ed: stereo+LFE is 0x3 | 0x8 = 0xb, and FL+FL stays 0x1. A
    // count needs the suffix c, which picks the default layout for it, so 9c gives 0 because nine
    // channels have no default.
    struct Case {
        const char *text;
        uint64_t layout;
    } cases[] = {
        {"stereo+LFE", 0xb},
        {"FL|FR", 0x3},
        {"5c", 0x37},
        {"6c", 0x3f},
        {"16c", 0x18003f737ULL},
        {"3", 0x3},  // a mask, not a count
        {"0x3f", 0x3f},
        {"017", 0xf},  // octal
        {"5.1(side)", 0x60f},
        {"mono", 0x4},
        {"LFE2", 1ULL << 35},
        {"downmix|stereo", 0x60000003},
        {"2c+FC", 0x7},
        {"FL+FL", 0x1},
        {"9c", 0},
        {"0c", 0},
        {"-1", 0},
        {"FL++FR", 0},
        {"FL+", 0},
        {"+FL", 0},
        {"", 0},
        {"fl", 0},  // names are case-sensitive
        {"5.1x", 0},
        {"3c4", 0},
        {"99999999999999999999999", 0},
        {"stereo+nothing", 0},
    };
    // 0 is the failure result, and one bad term spoils the whole string: stereo+nothing gives 0,
    // not 0x3.
    for (const Case &c : cases)
        EXPECT_EQ(mx_get_channel_layout(c.text), c.layout) << c.text;
    EXPECT_EQ(mx_get_channel_layout(nullptr), 0u);

    // A capital C gives a bare channel count with no mask, so a layout of 0 is valid here and
    // errors travel in the return value instead.
    struct Ext {
        const char *text;
        int ret;
        uint64_t layout;
        int nb;
    } ext[] = {
        {"7C", 0, 0, 7},
        {"63C", 0, 0, 63},
        {"64C", MXERROR(EINVAL), 0, 0},
        {"0C", MXERROR(EINVAL), 0, 0},
        {"7CC", MXERROR(EINVAL), 0, 0},
        {"C", MXERROR(EINVAL), 0, 0},
        {"stereo", 0, 0x3, 2},
        {"5c", 0, 0x37, 5},
        {"0x1000000000000000", 0, 1ULL << 60, 1},
        {"abc", MXERROR(EINVAL), 0, 0},
    };
    for (const Ext &e : ext) {
        // No case expects these start values, so an output that was never written shows up as a
        // mismatch.
        uint64_t layout = 0xdead;
        int nb = -1;
        EXPECT_EQ(mx_get_extended_channel_layout(e.text, &layout, &nb), e.ret) << e.text;
        if (e.ret == 0) {
            EXPECT_EQ(layout, e.layout) << e.text;
            EXPECT_EQ(nb, e.nb) << e.text;
        }
    }
}

TEST(ChannelLayout, Descriptions)
{
    // A standard name is printed only when the count fits the mask: 0x3 with 2 is stereo, with 3
    // it becomes a list. A count of 0 means the set bits are counted.
    struct Case {
        int nb;
        uint64_t layout;
        const char *text;
    } cases[] = {
        {3, 0x3, "3 channels (FL+FR)"},
        {2, 0x3, "stereo"},
        {0, 0x3, "stereo"},
        {5, 0, "5 channels"},
        {0, 0x3f, "5.1"},
        {0, 0x7, "3.0"},
        {0, 0x18003f737ULL, "hexadecagonal"},
        {0, 0x1f, "5 channels (FL+FR+FC+LFE+BL)"},
        {0, (1ULL << 20) | 0x3, "3 channels (FL+FR)"},  // unnamed bits print nothing
        {0, (1ULL << 20) | (1ULL << 29), "2 channels (+DL)"},  // ...but still count
        {0, 1ULL << 63, "1 channels ()"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe(c.nb, c.layout), c.text) << c.nb << " " << c.layout;

    // Seven characters and the null byte fill the buffer, so longer text must be cut and still
    // terminated.
    char small[8];
    mx_get_channel_layout_string(small, sizeof(small), 3, 0x3);
    EXPECT_STREQ(small, "3 chann");

    MXBPrint bp;
    mx_bprint_init(&bp, 0, MX_BPRINT_SIZE_UNLIMITED);
    mx_bprintf(&bp, "layout: ");
    // The description is appended to what the buffer already holds, and str has to be read before
    // the buffer is finalized.
    mx_bprint_channel_layout(&bp, 0, 0x60f);
    EXPECT_STREQ(bp.str, "layout: 5.1(side)");
    mx_bprint_finalize(&bp, nullptr);
}

TEST(ChannelLayout, StandardLayoutsRoundTrip)
{
    const char *names[] = {"mono",      "stereo",     "2.1",        "3.0",
                           "3.0(back)", "4.0",        "quad",       "quad(side)",
                           "3.1",       "5.0",        "5.0(side)",  "4.1",
                           "5.1",       "5.1(side)",  "6.0",        "6.0(front)",
                           "hexagonal", "6.1",        "6.1(back)",  "6.1(front)",
                           "7.0",       "7.0(front)", "7.1",        "7.1(wide)",
                           "7.1(wide-side)", "octagonal", "hexadecagonal", "downmix"};
    // Order counts here: index i must yield names[i]. ASSERT ends the test on an error, before a
    // null name is used.
    for (unsigned i = 0; i < 28; i++) {
        uint64_t layout = 0;
        const char *name = nullptr;
        ASSERT_EQ(mx_get_standard_channel_layout(i, &layout, &name), 0);
        EXPECT_STREQ(name, names[i]);
        EXPECT_EQ(mx_get_channel_layout(name), layout) << name;
        EXPECT_EQ(describe(0, layout), name);
    }
    // 28 is one past the last index; the call after it shows that both outputs are optional.
    EXPECT_EQ(mx_get_standard_channel_layout(28, nullptr, nullptr), MXERROR_EOF);
    EXPECT_EQ(mx_get_standard_channel_layout(0, nullptr, nullptr), 0);
}

TEST(ChannelLayout, CountsAndDefaults)
{
    struct Case {
        int nb;
        int64_t layout;
    } cases[] = {{1, 0x4},   {2, 0x3},   {3, 0xb},    {4, 0x107}, {5, 0x37},
                 {6, 0x3f},  {7, 0x70f}, {8, 0x63f},  {16, 0x18003f737LL},
                 {9, 0},     {0, 0},     {-1, 0},     {64, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(mx_get_default_channel_layout(c.nb), c.layout) << c.nb;
        // A zero layout means there is no default, so there is no mask to count back.
        if (c.layout) {
            EXPECT_EQ(mx_get_channel_layout_nb_channels((uint64_t)c.layout), c.nb);
        }
    }
    EXPECT_EQ(mx_get_channel_layout_nb_channels(0), 0);
    EXPECT_EQ(mx_get_channel_layout_nb_channels(~0ULL), 64);
}

TEST(ChannelLayout, ChannelsOfALayout)
{
    // The index is the number of set bits below the channel: in 0x60f four bits lie below side
    // left (0x200), giving 4. The channel must be a single bit that the layout contains.
    EXPECT_EQ(mx_get_channel_layout_channel_index(0x3f, MX_CH_FRONT_CENTER), 2);
    EXPECT_EQ(mx_get_channel_layout_channel_index(0x3f, MX_CH_BACK_RIGHT), 5);
    EXPECT_EQ(mx_get_channel_layout_channel_index(0x60f, MX_CH_SIDE_LEFT), 4);
    EXPECT_EQ(mx_get_channel_layout_channel_index(0x3f, 0x3), MXERROR(EINVAL));
    EXPECT_EQ(mx_get_channel_layout_channel_index(0x3, MX_CH_FRONT_CENTER), MXERROR(EINVAL));
    EXPECT_EQ(mx_get_channel_layout_channel_index(0x3, 0), MXERROR(EINVAL));

    // The reverse lookup, from index to channel bit. 0x3f has six channels, so index 6 is already
    // out of range and gives 0.
    EXPECT_EQ(mx_channel_layout_extract_channel(0x3f, 3), MX_CH_LOW_FREQUENCY);
    EXPECT_EQ(mx_channel_layout_extract_channel(0x60f, 5), MX_CH_SIDE_RIGHT);
    EXPECT_EQ(mx_channel_layout_extract_channel(1ULL << 63, 0), 1ULL << 63);
    EXPECT_EQ(mx_channel_layout_extract_channel(0x3f, 6), 0u);
    EXPECT_EQ(mx_channel_layout_extract_channel(0x3f, -1), 0u);

    struct Name {
        uint64_t channel;
        const char *name, *description;
    } names[] = {
        {MX_CH_FRONT_LEFT, "FL", "front left"},
        {MX_CH_FRONT_LEFT_OF_CENTER, "FLC", "front left-of-center"},
        {MX_CH_TOP_BACK_RIGHT, "TBR", "top back right"},
        {MX_CH_DOWNMIX_LEFT, "DL", "downmix left"},
        {MX_CH_LOW_FREQUENCY_2, "LFE2", "low frequency 2"},
        {1ULL << 18, nullptr, nullptr},
        {1ULL << 36, nullptr, nullptr},
        {0x3, nullptr, nullptr},
        {0, nullptr, nullptr},
    };
    for (const Name &n : names) {
        const char *name = mx_get_channel_name(n.channel);
        const char *desc = mx_get_channel_description(n.channel);
        // Rows with a null name are masks that are not one named channel; continue keeps the null
        // away from the string checks and the parser.
        if (!n.name) {
            EXPECT_EQ(name, nullptr) << n.channel;
            EXPECT_EQ(desc, nullptr) << n.channel;
            continue;
        }
        EXPECT_STREQ(name, n.name);
        EXPECT_STREQ(desc, n.description);
        EXPECT_EQ(mx_get_channel_layout(n.name), n.channel);  // short names parse back
    }
}

}  // namespace
