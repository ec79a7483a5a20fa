// ID3v2 tag reading (frames into a dictionary, pictures, chapters,
// private and encapsulated-object frames kept aside as extra data).
#ifndef MXFORMAT_ID3V2_INTERNAL_H
#define MXFORMAT_ID3V2_INTERNAL_H

#include <cstdint>

#include "libmxformat/format_internal.h"
#include "libmxutil/buffer.h"

constexpr int kId3v2HeaderSize = 10;
#define ID3v2_DEFAULT_MAGIC "ID3"

struct ID3v2ExtraMeta {
    const char *tag;  // "GEOB", "APIC", "CHAP" or "PRIV"
    void *data;
    ID3v2ExtraMeta *next;
};

struct ID3v2ExtraMetaGEOB {
    uint32_t datasize;
    uint8_t *mime_type;
    uint8_t *file_name;
    uint8_t *description;
    uint8_t *data;
};

struct ID3v2ExtraMetaAPIC {
    MXBufferRef *buf;  // picture bytes followed by 64 zero bytes
    const char *type;  // picture-type text
    uint8_t *description;
    enum MXCodecID id;
};

struct ID3v2ExtraMetaPRIV {
    uint8_t *owner;
    uint8_t *data;
    uint32_t datasize;
};

struct ID3v2ExtraMetaCHAP {
    uint8_t *element_id;
    uint32_t start, end;  // milliseconds
    MXDictionary *meta;
};

extern const MXMetadataConv qx_id3v2_34_metadata_conv[];
extern const MXMetadataConv qx_id3v2_4_metadata_conv[];
extern const MXMetadataConv qx_id3v2_2_metadata_conv[];
extern const char *const qx_id3v2_picture_types[21];

// 1 when the 10 bytes at buf start a tag with this magic.
int qx_id3v2_match(const uint8_t *buf, const char *magic);
// Total length of the tag whose header is at buf (header and footer included).
int qx_id3v2_tag_len(const uint8_t *buf);

// Reads the consecutive tags at the current position into the session metadata
// (max_search_size 0: no limit). extra_meta may be nullptr to skip extra frames.
void qx_id3v2_read(MXFormatContext *s, const char *magic, ID3v2ExtraMeta **extra_meta,
                   unsigned int max_search_size);
// The same into any dictionary.
void qx_id3v2_read_dict(MXIOContext *pb, MXDictionary **metadata, const char *magic,
                        ID3v2ExtraMeta **extra_meta);
void qx_id3v2_free_extra_meta(ID3v2ExtraMeta **extra_meta);

// Turn extra data into attached-picture streams, chapters and metadata entries.
int qx_id3v2_parse_apic(MXFormatContext *s, ID3v2ExtraMeta **extra_meta);
int qx_id3v2_parse_chapters(MXFormatContext *s, ID3v2ExtraMeta **extra_meta);
int qx_id3v2_parse_priv_dict(MXDictionary **d, ID3v2ExtraMeta **extra_meta);
int qx_id3v2_parse_priv(MXFormatContext *s, ID3v2ExtraMeta **extra_meta);

#endif  // MXFORMAT_ID3V2_INTERNAL_H
