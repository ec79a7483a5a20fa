// APE tags (versions 1 and 2) at the end of the input.
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"

namespace {

// Locates the tag through its last 32 bytes and turns its fields into metadata and streams.
// qx_ape_parse_tag checks the footer, works out where the fields start and calls read_field for
// one field after another, which carry on from the shared read position of s->pb. Text fields go
// to the context's metadata; binary ones become a cover picture or an attachment stream. The
// result is the offset where the tag begins, or 0 when the footer is absent or refused.
constexpr uint32_t kApeTagVersion = 2000;
constexpr int kApeTagFooterBytes = 32;
constexpr int kApeTagHeaderBytes = 32;
constexpr uint32_t kFlagContainsHeader = 1u << 31;
constexpr uint32_t kFlagIsHeader = 1u << 29;
constexpr uint32_t kFlagIsBinary = 1u << 1;

// Codec of an image file name by its extension, MX_CODEC_ID_NONE when it names none.
enum MXCodecID image_codec_from_name(const char *name)
{
    static const struct {
        const char *ext;
        enum MXCodecID id;
    } kTable[] = {
        {"bmp", MX_CODEC_ID_BMP},     {"gif", MX_CODEC_ID_GIF},      {"jpeg", MX_CODEC_ID_MJPEG},
        {"jpg", MX_CODEC_ID_MJPEG},   {"jps", MX_CODEC_ID_MJPEG},    {"mpo", MX_CODEC_ID_MJPEG},
        {"png", MX_CODEC_ID_PNG},     {"tif", MX_CODEC_ID_TIFF},     {"tiff", MX_CODEC_ID_TIFF},
        {"webp", MX_CODEC_ID_WEBP},   {"tga", MX_CODEC_ID_TARGA},    {"pcx", MX_CODEC_ID_PCX},
        {"ppm", MX_CODEC_ID_PPM},     {"pgm", MX_CODEC_ID_PGM},      {"pbm", MX_CODEC_ID_PBM},
        {"pam", MX_CODEC_ID_PAM},     {"sgi", MX_CODEC_ID_SGI},      {"dpx", MX_CODEC_ID_DPX},
        {"j2k", MX_CODEC_ID_JPEG2000}, {"jp2", MX_CODEC_ID_JPEG2000}, {"xpm", MX_CODEC_ID_XPM},
        {"xwd", MX_CODEC_ID_XWD},     {"ras", MX_CODEC_ID_SUNRAST},  {"sun", MX_CODEC_ID_SUNRAST},
    };
    for (const auto &e : kTable)
        if (mx_match_ext(name, e.ext))
            return e.id;
    return MX_CODEC_ID_NONE;
}

// Reads one field; the field must end before tag_end. 0, or negative to stop.
int read_field(MXFormatContext *s, int64_t tag_end)
{
    MXIOContext *pb = s->pb;
    // Two 32-bit words and the key's terminator make 9 bytes, the least a field can take.
    if (tag_end - mxio_tell(pb) < 9) {
        mx_log(s, MX_LOG_ERROR, "APE tag field overruns the tag\n");
        return MXERROR_INVALIDDATA;
    }
    const uint32_t size = mxio_rl32(pb);
    const uint32_t flags = mxio_rl32(pb);
    char key[1024];
    int i, c = 0;
    for (i = 0; i < int(sizeof(key)) - 1; i++) {
        c = mxio_r8(pb);
        if (c < 0x20 || c > 0x7E)
            break;
        key[i] = char(c);
    }
    key[i] = 0;
    // Only a 0 byte may end the key. A key that fills all 1023 places is refused too, as c then
    // still holds its last character.
    if (c != 0) {
        mx_log(s, MX_LOG_WARNING, "Invalid APE tag key '%s'.\n", key);
        return -1;
    }
    // The limit lets size be cast to int further down and leaves room for packet padding.
    if (size > uint32_t(INT32_MAX - MX_PACKET_PADDING_SIZE)) {
        mx_log(s, MX_LOG_ERROR, "APE tag size too large.\n");
        return MXERROR_INVALIDDATA;
    }
    // The key loop does not look at tag_end. Had it run past, the right side is negative and even
    // a size of 0 is refused.
    if (int64_t(size) > tag_end - mxio_tell(pb)) {
        mx_log(s, MX_LOG_ERROR, "APE tag field overruns the tag\n");
        return MXERROR_INVALIDDATA;
    }

    if (flags & kFlagIsBinary) {
        char filename[1024];
        const int ret = mxio_get_str(pb, int(size), filename, sizeof(filename));
        if (ret < 0)
            return ret;
        if (int64_t(size) <= ret) {
            mx_log(s, MX_LOG_WARNING, "Skipping binary tag '%s'.\n", key);
            return 0;
        }
        // ret counts the bytes taken by the file name: with size 5010 and ret 10, 5000 bytes of
        // data follow.
        const int data_size = int(size) - ret;
        MXStream *st = mxformat_new_stream(s, nullptr);
        if (!st)
            return MXERROR(ENOMEM);
        mx_dict_set(&st->metadata, key, filename, 0);
        const enum MXCodecID id = image_codec_from_name(filename);
        if (id != MX_CODEC_ID_NONE) {
            const int got = mx_get_packet(pb, &st->attached_pic, data_size);
            if (got < 0) {
                mx_log(s, MX_LOG_ERROR, "Error reading cover art.\n");
                return got;
            }
            st->disposition |= MX_DISPOSITION_ATTACHED_PIC;
            st->codecpar->codec_type = MXMEDIA_TYPE_VIDEO;
            st->codecpar->codec_id = id;
            st->attached_pic.stream_index = st->index;
            st->attached_pic.flags |= MX_PKT_FLAG_KEY;
        } else {
            if (qx_get_extradata(s, st->codecpar, pb, data_size) < 0)
                return MXERROR(ENOMEM);
            st->codecpar->codec_type = MXMEDIA_TYPE_ATTACHMENT;
        }
        return 0;
    }

    auto *value = static_cast<char *>(mx_malloc(size_t(size) + 1));
    if (!value)
        return MXERROR(ENOMEM);
    const int got = size ? mxio_read(pb, reinterpret_cast<unsigned char *>(value), int(size)) : 0;
    if (got < 0) {
        mx_free(value);
        return got;
    }
    // The read may deliver fewer than size bytes, so the text ends at what arrived.
    value[got] = 0;
    mx_dict_set(&s->metadata, key, value, MX_DICT_FLAG_KEEP_VALUE);
    return 0;
}

}  // namespace

int64_t qx_ape_parse_tag(MXFormatContext *s)
{
    MXIOContext *pb = s->pb;
    const int64_t file_size = mxio_size(pb);
    if (file_size < kApeTagFooterBytes)
        return 0;
    mxio_seek(pb, file_size - kApeTagFooterBytes, SEEK_SET);
    unsigned char buf[8];
    if (mxio_read(pb, buf, 8) != 8 || memcmp(buf, "APETAGEX", 8))
        return 0;
    const uint32_t version = mxio_rl32(pb);
    if (version > kApeTagVersion) {
        mx_log(s, MX_LOG_ERROR, "Unsupported tag version. (>=%d)\n", int(kApeTagVersion));
        return 0;
    }
    uint32_t tag_bytes = mxio_rl32(pb);
    // The subtraction is unsigned, so a size below the footer's own 32 bytes fails as well: 10 -
    // 32 wraps to 4294967274.
    if (tag_bytes - kApeTagFooterBytes > (1024 * 1024 * 16)) {
        mx_log(s, MX_LOG_ERROR, "Tag size is way too big\n");
        return 0;
    }
    // Leaving 32 bytes spare keeps tag_start from going negative when the header is added below.
    if (int64_t(tag_bytes) > file_size - kApeTagFooterBytes) {
        mx_log(s, MX_LOG_ERROR, "Invalid tag size %u.\n", tag_bytes);
        return 0;
    }
    const uint32_t fields = mxio_rl32(pb);
    if (fields > 65536) {
        mx_log(s, MX_LOG_ERROR, "Too many tag fields (%u)\n", fields);
        return 0;
    }
    const uint32_t flags = mxio_rl32(pb);
    if (flags & kFlagIsHeader) {
        mx_log(s, MX_LOG_ERROR, "APE Tag is a header\n");
        return 0;
    }
    // The stored size covers fields and footer but not the header. With a 1000-byte file, a size
    // of 200 and a header, the fields span 800 to 968 and the tag starts at 768.
    const int64_t fields_start = file_size - tag_bytes;
    const int64_t fields_end = file_size - kApeTagFooterBytes;
    mxio_seek(pb, fields_start, SEEK_SET);
    if (flags & kFlagContainsHeader)
        tag_bytes += kApeTagHeaderBytes;
    const int64_t tag_start = file_size - tag_bytes;
    // A bad field ends the loop but not the call: fields already stored stay, and the tag's start
    // is still returned.
    for (uint32_t i = 0; i < fields; i++)
        if (read_field(s, fields_end) < 0)
            break;
    return tag_start;
}
