/*
 * Translates between channel masks and their text form and answers queries about masks. Everything
 * rests on two constant tables, one of channel names indexed by bit number and one of named
 * layouts, which are scanned from the start so that the first match wins. Parsing goes from
 * mx_get_extended_channel_layout() through mx_get_channel_layout() to parse_token(), which handles
 * one token at a time. A mask of 0 doubles as the failure value along that path.
 */
#include "libmxutil/channel_layout.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libmxutil/bprint.h"
#include "libmxutil/error.h"

namespace {

struct ChannelName {
    const char *name;
    const char *description;
};

// The array index is the bit number, so entries must keep their places. Unnamed bits, including
// those after LFE2, have null pointers, which users of the table must expect.
constexpr ChannelName kChannels[64] = {
    {"FL", "front left"},
    {"FR", "front right"},
    {"FC", "front center"},
    {"LFE", "low frequency"},
    {"BL", "back left"},
    {"BR", "back right"},
    {"FLC", "front left-of-center"},
    {"FRC", "front right-of-center"},
    {"BC", "back center"},
    {"SL", "side left"},
    {"SR", "side right"},
    {"TC", "top center"},
    {"TFL", "top front left"},
    {"TFC", "top front center"},
    {"TFR", "top front right"},
    {"TBL", "top back left"},
    {"TBC", "top back center"},
    {"TBR", "top back right"},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, // bits 18 to 28
    {"DL", "downmix left"},
    {"DR", "downmix right"},
    {"WL", "wide left"},
    {"WR", "wide right"},
    {"SDL", "surround direct left"},
    {"SDR", "surround direct right"},
    {"LFE2", "low frequency 2"},
};

struct NamedLayout {
    const char *name;
    int nb_channels;
    uint64_t layout;
};

// Row order matters twice: it is the public index order, and the first row with a given channel
// count is the default for that count. A new row placed before "5.1" with six channels would
// change what "6c" means.
constexpr NamedLayout kLayouts[] = {
    {"mono", 1, MX_CH_LAYOUT_MONO},
    {"stereo", 2, MX_CH_LAYOUT_STEREO},
    {"2.1", 3, MX_CH_LAYOUT_2POINT1},
    {"3.0", 3, MX_CH_LAYOUT_3POINT0},
    {"3.0(back)", 3, MX_CH_LAYOUT_3POINT0_BACK},
    {"4.0", 4, MX_CH_LAYOUT_4POINT0},
    {"quad", 4, MX_CH_LAYOUT_QUAD},
    {"quad(side)", 4, MX_CH_LAYOUT_QUAD_SIDE},
    {"3.1", 4, MX_CH_LAYOUT_3POINT1},
    {"5.0", 5, MX_CH_LAYOUT_5POINT0},
    {"5.0(side)", 5, MX_CH_LAYOUT_5POINT0_SIDE},
    {"4.1", 5, MX_CH_LAYOUT_4POINT1},
    {"5.1", 6, MX_CH_LAYOUT_5POINT1},
    {"5.1(side)", 6, MX_CH_LAYOUT_5POINT1_SIDE},
    {"6.0", 6, MX_CH_LAYOUT_6POINT0},
    {"6.0(front)", 6, MX_CH_LAYOUT_6POINT0_FRONT},
    {"hexagonal", 6, MX_CH_LAYOUT_HEXAGONAL},
    {"6.1", 7, MX_CH_LAYOUT_6POINT1},
    {"6.1(back)", 7, MX_CH_LAYOUT_6POINT1_BACK},
    {"6.1(front)", 7, MX_CH_LAYOUT_6POINT1_FRONT},
    {"7.0", 7, MX_CH_LAYOUT_7POINT0},
    {"7.0(front)", 7, MX_CH_LAYOUT_7POINT0_FRONT},
    {"7.1", 8, MX_CH_LAYOUT_7POINT1},
    {"7.1(wide)", 8, MX_CH_LAYOUT_7POINT1_WIDE},
    {"7.1(wide-side)", 8, MX_CH_LAYOUT_7POINT1_WIDE_SIDE},
    {"octagonal", 8, MX_CH_LAYOUT_OCTAGONAL},
    {"hexadecagonal", 16, MX_CH_LAYOUT_HEXADECAGONAL},
    {"downmix", 2, MX_CH_LAYOUT_DOWNMIX},
};
constexpr unsigned kNbLayouts = sizeof(kLayouts) / sizeof(kLayouts[0]);

// Checked by the compiler, so a row whose count disagrees with its mask stops the build. For
// example, 0x3f has six bits set, matching the 6 of "5.1".
constexpr bool counts_match()
{
    for (const NamedLayout &l : kLayouts)
        if (std::popcount(l.layout) != l.nb_channels)
            return false;
    return true;
}
static_assert(counts_match(), "named layout channel counts");

// The lengths are compared first, so "5.1" does not match "5.1(side)" and memcmp() stays within
// the token.
bool token_is(const char *tok, size_t len, const char *name)
{
    return strlen(name) == len && !memcmp(tok, name, len);
}

// One token of a layout text (not terminated: it ends at tok + len).
uint64_t parse_token(const char *tok, size_t len)
{
    for (const NamedLayout &l : kLayouts)
        if (token_is(tok, len, l.name))
            return l.layout;
    for (int i = 0; i < 64; i++)
        if (kChannels[i].name && token_is(tok, len, kChannels[i].name))
            return 1ULL << i;

    // Tokens end at '+', '|' or the terminator, none of which strtol takes
    // past the first character, so the parse stays within the token.
    char *end;
    errno = 0;
    const long count = strtol(tok, &end, 10);
    // The length test requires the 'c' to be the token's last character. "6c" yields the first
    // six-channel row, 5.1 (0x3f); counts out of range or without a row yield 0, which the caller
    // treats as failure.
    if (!errno && end != tok && *end == 'c' && (size_t)(end + 1 - tok) == len)
        return (uint64_t)mx_get_default_channel_layout(count > 64 || count < 0 ? 0 : (int)count);

    errno = 0;
    // Base 0 lets the prefix choose the radix, so "0x10" is 16 and "010" is 8. Zero, negative
    // values and masks that need bit 63 all end up as 0, meaning failure.
    const long long mask = strtoll(tok, &end, 0);
    if (!errno && end != tok && (size_t)(end - tok) == len)
        return mask > 0 ? (uint64_t)mask : 0;
    return 0;
}

}  // namespace

extern "C" {

uint64_t mx_get_channel_layout(const char *name)
{
    if (!name)
        return 0;
    uint64_t layout = 0;
    // ORs the tokens together, so "FL+FR" gives 1 | 2 = 3. An empty token, as in "FL+" or an empty
    // string, fails like an unknown one and discards the whole result.
    for (;;) {
        const size_t n = strcspn(name, "+|");
        const uint64_t l = parse_token(name, n);
        if (!l)
            return 0;
        layout |= l;
        if (!name[n])
            return layout;
        name += n + 1;
    }
}

int mx_get_extended_channel_layout(const char *name, uint64_t *channel_layout, int *nb_channels)
{
    if (!name)
        return MXERROR(EINVAL);
    // The case of the suffix matters: "6c" succeeds here with the 5.1 mask, while "6C" fails here
    // and is handled below as a bare count. The outputs are written on success alone.
    const uint64_t layout = mx_get_channel_layout(name);
    if (layout) {
        *channel_layout = layout;
        *nb_channels = std::popcount(layout);
        return 0;
    }
    // Demanding a leading digit rejects the blanks and signs that strtol() would skip or accept.
    // The cast matters because isdigit() is undefined for negative char values.
    if (isdigit((unsigned char)name[0])) {
        char *end;
        errno = 0;
        const long n = strtol(name, &end, 10);
        if (!errno && end[0] == 'C' && end[1] == '\0' && n > 0 && n < 64) {
            *channel_layout = 0;
            *nb_channels = (int)n;
            return 0;
        }
    }
    return MXERROR(EINVAL);
}

void mx_bprint_channel_layout(struct MXBPrint *bp, int nb_channels, uint64_t channel_layout)
{
    if (nb_channels <= 0)
        nb_channels = std::popcount(channel_layout);
    for (const NamedLayout &l : kLayouts) {
        // Both values must match. Mask 0x3f with a count of 8 is not called "5.1" but is printed
        // as "8 channels (FL+FR+FC+LFE+BL+BR)".
        if (nb_channels == l.nb_channels && channel_layout == l.layout) {
            mx_bprintf(bp, "%s", l.name);
            return;
        }
    }
    mx_bprintf(bp, "%d channels", nb_channels);
    if (channel_layout) {
        mx_bprintf(bp, " (");
        int ch = 0;
        for (int i = 0; i < 64; i++) {
            if (!(channel_layout & (1ULL << i)))
                continue;
            if (const char *name = kChannels[i].name) {
                if (ch > 0)
                    mx_bprintf(bp, "+");
                mx_bprintf(bp, "%s", name);
            }
            ch++;
        }
        mx_bprintf(bp, ")");
    }
}

void mx_get_channel_layout_string(char *buf, int buf_size, int nb_channels,
                                  uint64_t channel_layout)
{
    // With no usable buffer there is nowhere to put even a terminator, so the call does nothing.
    if (!buf || buf_size <= 0)
        return;
    MXBPrint bp;
    mx_bprint_init_for_buffer(&bp, buf, (unsigned)buf_size);
    mx_bprint_channel_layout(&bp, nb_channels, channel_layout);
}

int mx_get_channel_layout_nb_channels(uint64_t channel_layout)
{
    return std::popcount(channel_layout);
}

// Returns the first row with this count: 3 gives 2.1 rather than 3.0, and 2 gives stereo because
// downmix comes last. Counts without a row, such as 9, give 0.
int64_t mx_get_default_channel_layout(int nb_channels)
{
    for (const NamedLayout &l : kLayouts)
        if (l.nb_channels == nb_channels)
            return (int64_t)l.layout;
    return 0;
}

int mx_get_channel_layout_channel_index(uint64_t channel_layout, uint64_t channel)
{
    if (!(channel_layout & channel) || std::popcount(channel) != 1)
        return MXERROR(EINVAL);
    // channel - 1 has every bit below channel set, so this counts the channels that come before
    // it. For layout 0x607 and channel 0x200, 0x607 & 0x1ff = 0x7 gives index 3.
    return std::popcount(channel_layout & (channel - 1));
}

uint64_t mx_channel_layout_extract_channel(uint64_t channel_layout, int index)
{
    if (index < 0 || index >= std::popcount(channel_layout))
        return 0;
    for (int i = 0; i < 64; i++) {
        // index is decremented just for bits that are present, because && skips it otherwise. In
        // layout 0x607, index 3 passes over bits 0, 1 and 2 and returns bit 9 (0x200).
        if ((channel_layout & (1ULL << i)) && !index--)
            return 1ULL << i;
    }
    return 0;
}

const char *mx_get_channel_name(uint64_t channel)
{
    // Exactly one set bit keeps the table index within 0 to 63; for a channel of 0, countr_zero()
    // would return 64. A single bit without a name still gives NULL, from the table.
    if (std::popcount(channel) != 1)
        return nullptr;
    return kChannels[std::countr_zero(channel)].name;
}

const char *mx_get_channel_description(uint64_t channel)
{
    if (std::popcount(channel) != 1)
        return nullptr;
    return kChannels[std::countr_zero(channel)].description;
}

int mx_get_standard_channel_layout(unsigned index, uint64_t *layout, const char **name)
{
    // Callers can list the table by counting up from 0 until this is returned.
    if (index >= kNbLayouts)
        return MXERROR_EOF;
    if (layout)
        *layout = kLayouts[index].layout;
    if (name)
        *name = kLayouts[index].name;
    return 0;
}

}  // extern "C"
