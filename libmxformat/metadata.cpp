// Key conversion of metadata, ReplayGain export and stream-global side data.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// A gain or peak text in 1/100000 units; missing when absent or too large.
int32_t parse_value(const char *value, int32_t missing)
{
    if (!value)
        return missing;
    value += strspn(value, " \t");
    // The sign is kept apart because strtol returns plain 0 for "-0.5"; the result is then 0 -
    // 50000 = -50000.
    const int sign = *value == '-' ? -1 : 1;
    char *fraction;
    const long db = strtol(value, &fraction, 0);
    int32_t mb = 0;
    if (*fraction++ == '.') {
        // Reads up to five decimals and ignores further digits: ".48" adds 40000 + 8000 = 48000.
        for (int scale = 10000; scale && *fraction >= '0' && *fraction <= '9'; scale /= 10)
            mb += scale * (*fraction++ - '0');
    }
    // Checked before multiplying, so the result's magnitude stays within INT32_MAX. INT32_MIN
    // therefore cannot come from a parsed number and can stand for a missing gain.
    if (labs(db) > (INT32_MAX - mb) / 100000)
        return missing;
    return int32_t(db * 100000 + sign * mb);
}

}  // namespace

void qx_metadata_conv(MXDictionary **pm, const MXMetadataConv *d_conv,
                      const MXMetadataConv *s_conv)
{
    // Equal tables, including two null ones, leave the dictionary as it is.
    if (d_conv == s_conv || !pm)
        return;
    MXDictionary *dst = nullptr;
    const MXDictionaryEntry *mtag = nullptr;
    while ((mtag = mx_dict_get(*pm, "", mtag, MX_DICT_FLAG_PREFIX))) {
        const char *key = mtag->key;
        // Keys go from native to generic through s_conv, then from generic to native through
        // d_conv. A null table skips its step, the first match ignoring case wins, and a key
        // without a match is kept.
        if (s_conv) {
            for (const MXMetadataConv *sc = s_conv; sc->native; sc++) {
                if (!mx_strcasecmp(key, sc->native)) {
                    key = sc->generic;
                    break;
                }
            }
        }
        if (d_conv) {
            for (const MXMetadataConv *dc = d_conv; dc->native; dc++) {
                if (!mx_strcasecmp(key, dc->generic)) {
                    key = dc->native;
                    break;
                }
            }
        }
        if (mx_dict_set(&dst, key, mtag->value, 0) < 0) {
            // Keep the original keys rather than lose entries.
            mx_dict_free(&dst);
            return;
        }
    }
    // The old dictionary is freed only after the loop, since mtag and unconverted keys point into
    // it until then.
    mx_dict_free(pm);
    *pm = dst;
}

void qx_metadata_conv_ctx(MXFormatContext *ctx, const MXMetadataConv *d_conv,
                          const MXMetadataConv *s_conv)
{
    // Each dictionary is converted on its own, so a failure in one leaves that one unchanged and
    // the rest still go ahead.
    qx_metadata_conv(&ctx->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < ctx->nb_streams; i++)
        qx_metadata_conv(&ctx->streams[i]->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < ctx->nb_chapters; i++)
        qx_metadata_conv(&ctx->chapters[i]->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < ctx->nb_programs; i++)
        qx_metadata_conv(&ctx->programs[i]->metadata, d_conv, s_conv);
}

// Returns a zeroed buffer that belongs to the stream, for the caller to fill. A stream holds one
// entry per type when added here: asking again for a type frees its earlier buffer, so old
// pointers to it become invalid.
uint8_t *qx_stream_new_side_data(MXStream *st, enum MXPacketSideDataType type, int size)
{
    // Leaves room for the padding within int; the recorded size does not count that padding.
    if (size < 0 || size > INT_MAX - MX_PACKET_PADDING_SIZE)
        return nullptr;
    // Allocated before the list is touched, so a failure here leaves existing side data in place.
    auto *data = static_cast<uint8_t *>(mx_mallocz(size_t(size) + MX_PACKET_PADDING_SIZE));
    if (!data)
        return nullptr;
    for (int i = 0; i < st->nb_side_data; i++) {
        MXPacketSideData *sd = &st->side_data[i];
        if (sd->type == type) {
            mx_free(sd->data);
            sd->data = data;
            sd->size = size;
            return data;
        }
    }
    auto *grown = static_cast<MXPacketSideData *>(
        mx_realloc_array(st->side_data, size_t(st->nb_side_data) + 1, sizeof(MXPacketSideData)));
    if (!grown) {
        mx_free(data);
        return nullptr;
    }
    st->side_data = grown;
    MXPacketSideData *sd = &st->side_data[st->nb_side_data++];
    sd->data = data;
    sd->size = size;
    sd->type = type;
    return data;
}

int qx_replaygain_export_raw(MXStream *st, int32_t tg, uint32_t tp, int32_t ag, uint32_t ap)
{
    // Peaks alone attach nothing, and that still counts as success. With just one gain present,
    // the other is stored as INT32_MIN.
    if (tg == INT32_MIN && ag == INT32_MIN)
        return 0;
    auto *rg = reinterpret_cast<MXReplayGain *>(
        qx_stream_new_side_data(st, MX_PKT_DATA_REPLAYGAIN, sizeof(MXReplayGain)));
    if (!rg)
        return MXERROR(ENOMEM);
    rg->track_gain = tg;
    rg->track_peak = tp;
    rg->album_gain = ag;
    rg->album_peak = ap;
    return 0;
}

int qx_replaygain_export(MXStream *st, MXDictionary *metadata)
{
    auto value = [metadata](const char *key) -> const char * {
        const MXDictionaryEntry *e = mx_dict_get(metadata, key, nullptr, 0);
        return e ? e->value : nullptr;
    };
    // A missing gain becomes INT32_MIN but a missing peak becomes 0, which reads the same as a
    // peak given as zero.
    return qx_replaygain_export_raw(st, parse_value(value("REPLAYGAIN_TRACK_GAIN"), INT32_MIN),
                                    uint32_t(parse_value(value("REPLAYGAIN_TRACK_PEAK"), 0)),
                                    parse_value(value("REPLAYGAIN_ALBUM_GAIN"), INT32_MIN),
                                    uint32_t(parse_value(value("REPLAYGAIN_ALBUM_PEAK"), 0)));
}
