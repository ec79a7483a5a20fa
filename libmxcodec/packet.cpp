#include "libmxcodec/packet.h"

#include <malloc.h>

#include <climits>
#include <cstring>

#include "libmxutil/assert_internal.h"
#include "libmxutil/buffer_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace {

constexpr int kPad = MX_PACKET_PADDING_SIZE;
constexpr uint64_t kMergeMarker = UINT64_C(0x8C4D9D108E25E9FE);
// Bytes that follow each merged entry: 32-bit size and the type byte.
constexpr int kTrailerSize = 5;

uint32_t rb32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t rb64(const uint8_t *p) { return (uint64_t)rb32(p) << 32 | rb32(p + 4); }

void wb32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void wb64(uint8_t *p, uint64_t v)
{
    wb32(p, (uint32_t)(v >> 32));
    wb32(p + 4, (uint32_t)v);
}

// Grows (or creates) *buf to size + padding bytes and zeroes the padding.
int packet_alloc(MXBufferRef **buf, int size)
{
    if (size < 0 || size >= INT_MAX - kPad)
        return MXERROR(EINVAL);
    int ret = mx_buffer_realloc(buf, size + kPad);
    if (ret < 0)
        return ret;
    memset((*buf)->data + size, 0, kPad);
    return 0;
}

// A padded private copy of size bytes at data.
int copy_payload(MXBufferRef **out, const uint8_t *data, int size)
{
    MXBufferRef *buf = nullptr;
    int ret = packet_alloc(&buf, size);
    if (ret < 0)
        return ret;
    if (size)
        memcpy(buf->data, data, size);
    *out = buf;
    return 0;
}

// Replaces the payload with a private padded copy of its first size bytes.
int replace_with_copy(MXPacket *pkt, int size)
{
    MXBufferRef *buf;
    int ret = copy_payload(&buf, pkt->data, size);
    if (ret < 0)
        return ret;
    mx_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = buf->data;
    return 0;
}

// Other holders of a shared buffer still see the bytes past this packet's
// end as their payload or padding, so only a buffer of our own may have its
// padding rewritten in place.
bool owns_payload(const MXPacket *pkt) { return pkt->buf && mx_buffer_is_writable(pkt->buf); }

// Zeroes up to kPad bytes after data + size that lie inside buf.
void zero_padding_in_buf(MXPacket *pkt)
{
    uint8_t *end = pkt->data + pkt->size;
    uint8_t *limit = pkt->buf->data + pkt->buf->size;
    if (end < limit)
        memset(end, 0, (size_t)(limit - end) < (size_t)kPad ? (size_t)(limit - end) : kPad);
}

// Every side data table holds at least QX_SMALL_BLOCK_SIZE bytes (a small
// block with room for a few entries, or more): adding an entry seldom
// reallocates and dropping the table needs no size query.
constexpr int kTableRoom = int(QX_SMALL_BLOCK_SIZE / sizeof(MXPacketSideData));
static_assert(kTableRoom >= 2);

// A packet's first small entry shares one block with the table: its bytes
// start the block and the table follows at kTableOffset, with room for
// kEmbeddedRoom entries. One allocation per packet instead of two, and the
// entry's bytes never move: a table that outgrows the block moves out, and
// the block stays with the entry. No other table can sit at that offset
// inside an entry's bytes.
constexpr size_t kTableOffset = 96;
constexpr int kEmbeddedRoom = int((QX_SMALL_BLOCK_SIZE - kTableOffset) / sizeof(MXPacketSideData));
static_assert(kEmbeddedRoom >= 2 && kTableOffset % 16 == 0);

// Whether the block of data holds the table at tab. The address alone could
// match a caller's block that ends where the table's block starts; its size
// tells them apart, as the table's block cannot overlap another.
bool hosts_table(uint8_t *data, uintptr_t tab)
{
    return reinterpret_cast<uintptr_t>(data) + kTableOffset == tab &&
           malloc_usable_size(data) >= QX_SMALL_BLOCK_SIZE;
}

// The entry whose block holds the table, or -1.
int host_entry(const MXPacket *pkt)
{
    const uintptr_t tab = reinterpret_cast<uintptr_t>(pkt->side_data);
    for (int i = 0; i < pkt->side_data_elems; i++)
        if (hosts_table(pkt->side_data[i].data, tab))
            return i;
    return -1;
}

// The host entry gives its bytes up: the table moves to the start of the
// block, which becomes a table block of its own. The caller replaces or
// removes entry host at once (its data pointer is now the table's).
void release_host(MXPacket *pkt, int host)
{
    auto *block = reinterpret_cast<MXPacketSideData *>(pkt->side_data[host].data);
    memmove(block, pkt->side_data, pkt->side_data_elems * sizeof(*block));
    pkt->side_data = block;
}

// Most entries are a few bytes: clearing a fixed 80 compiles to a few
// stores (a fixed 128 would not).
void clear_small(uint8_t *p, size_t n)
{
    constexpr size_t kShortClear = 80;
    static_assert(kShortClear <= kTableOffset);
    if (n <= kShortClear)
        memset(p, 0, kShortClear);
    else
        memset(p, 0, n);
}

// A cleared table for n entries.
MXPacketSideData *alloc_table(int n)
{
    void *tab = n <= kTableRoom ? qx_small_block_alloc()
                                : mx_malloc_array(n, sizeof(MXPacketSideData));
    if (tab)
        memset(tab, 0, n * sizeof(MXPacketSideData));
    return static_cast<MXPacketSideData *>(tab);
}

int find_side_data(const MXPacket *pkt, int type)
{
    for (int i = 0; i < pkt->side_data_elems; i++)
        if (pkt->side_data[i].type == type)
            return i;
    return -1;
}

// Removes the entry at index i, moving the last entry into its slot.
void remove_side_data_at(MXPacket *pkt, int i)
{
    if (i == host_entry(pkt))
        release_host(pkt, i); // its bytes become the table
    else
        mx_free(pkt->side_data[i].data);
    pkt->side_data[i] = pkt->side_data[--pkt->side_data_elems];
    if (!pkt->side_data_elems)
        mx_freep(&pkt->side_data);
}

// The first small entry of a packet: its bytes and the table in one block.
uint8_t *embed_first_entry(MXPacket *pkt, uint8_t *block, enum MXPacketSideDataType type,
                           int size)
{
    clear_small(block, (size_t)size + kPad);
    auto *tab = reinterpret_cast<MXPacketSideData *>(block + kTableOffset);
    tab[0].data = block;
    tab[0].size = size;
    tab[0].type = type;
    pkt->side_data = tab;
    pkt->side_data_elems = 1;
    return block;
}

// mx_packet_new_side_data beyond its usual case.
[[gnu::noinline]] uint8_t *new_side_data(MXPacket *pkt, enum MXPacketSideDataType type, int size)
{
    if ((unsigned)size > INT_MAX - kPad)
        return nullptr;
    const size_t need = (size_t)size + kPad;
    uint8_t *data;
    if (!pkt->side_data && need <= kTableOffset && (int)type >= 0 && (int)type <= 127) {
        data = static_cast<uint8_t *>(qx_small_block_alloc());
        return data ? embed_first_entry(pkt, data, type, size) : nullptr;
    }
    if (need <= QX_SMALL_BLOCK_SIZE) {
        if ((data = static_cast<uint8_t *>(qx_small_block_alloc())))
            clear_small(data, need);
    } else {
        data = static_cast<uint8_t *>(mx_mallocz(need));
    }
    if (!data)
        return nullptr;
    if (mx_packet_add_side_data(pkt, type, data, size) < 0) {
        mx_free(data);
        return nullptr;
    }
    return data;
}

// mx_packet_free_side_data beyond its usual case.
[[gnu::noinline]] void free_side_data(MXPacket *pkt)
{
    const uintptr_t tab = reinterpret_cast<uintptr_t>(pkt->side_data);
    void *block = pkt->side_data; // the table's own block, or its host entry's
    for (int i = 0; i < pkt->side_data_elems; i++) {
        uint8_t *data = pkt->side_data[i].data;
        if (hosts_table(data, tab))
            block = data;
        else
            qx_small_block_free(data);
    }
    qx_small_block_put(block);
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
}

constexpr const char *kSideDataNames[] = {
    "Palette",
    "New Extradata",
    "Param Change",
    "H263 MB Info",
    "Replay Gain",
    "Display Matrix",
    "Stereo 3D",
    "Audio Service Type",
    nullptr,
    nullptr,
    nullptr,
    "Skip Samples",
    "JP Dual Mono",
    "Strings Metadata",
    "Subtitle Position",
    "Matroska BlockAdditional",
    "WebVTT ID",
    "WebVTT Settings",
    "Metadata Update",
    "MPEGTS Stream ID",
    "Mastering display metadata",
    "Spherical Mapping",
    "Content light level metadata",
    "A53 Closed Captions",
};

}  // namespace

extern "C" {

void mx_init_packet(MXPacket *pkt)
{
    pkt->pts = MX_NOPTS_VALUE;
    pkt->dts = MX_NOPTS_VALUE;
    pkt->pos = -1;
    pkt->duration = 0;
    pkt->convergence_duration = 0;
    pkt->flags = 0;
    pkt->stream_index = 0;
    pkt->buf = nullptr;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
}

MXPacket *mx_packet_alloc(void)
{
    MXPacket *pkt = static_cast<MXPacket *>(mx_mallocz(sizeof(MXPacket)));
    if (pkt)
        mx_packet_unref(pkt);
    return pkt;
}

void mx_packet_free(MXPacket **pkt)
{
    if (!pkt || !*pkt)
        return;
    mx_packet_unref(*pkt);
    mx_freep(pkt);
}

int mx_new_packet(MXPacket *pkt, int size)
{
    MXBufferRef *buf = nullptr;
    int ret = packet_alloc(&buf, size);
    if (ret < 0)
        return ret;
    mx_init_packet(pkt);
    pkt->buf = buf;
    pkt->data = buf->data;
    pkt->size = size;
    return 0;
}

void mx_shrink_packet(MXPacket *pkt, int size)
{
    if (size >= pkt->size)
        return;
    if (size < 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Invalid packet size %d\n", size);
        return;
    }
    if (owns_payload(pkt)) {
        pkt->size = size;
        zero_padding_in_buf(pkt);
        return;
    }
    if (pkt->buf) {
        // A shared payload is copied rather than zeroed under its other holders.
        if (replace_with_copy(pkt, size) == 0) {
            pkt->size = size;
            return;
        }
        // Out of memory: the size still shrinks; the bytes past the new end
        // are the old payload, readable but not zero.
        pkt->size = size;
        return;
    }
    // The caller's own memory, documented to carry padding.
    pkt->size = size;
    memset(pkt->data + size, 0, kPad);
}

int mx_grow_packet(MXPacket *pkt, int grow_by)
{
    mx_assert0((unsigned)pkt->size <= 2147483647 - 64);
    if ((unsigned)grow_by > (unsigned)(INT_MAX - (pkt->size + kPad)))
        return -1;
    const int new_size = pkt->size + grow_by + kPad;

    if (pkt->buf && !mx_buffer_is_writable(pkt->buf)) {
        // Growing inside a shared buffer would let this packet write over
        // bytes that other holders see; take a private, growable copy.
        MXBufferRef *buf = nullptr;
        int ret = mx_buffer_realloc(&buf, new_size);
        if (ret < 0)
            return ret;
        if (pkt->size)
            memcpy(buf->data, pkt->data, pkt->size);
        mx_buffer_unref(&pkt->buf);
        pkt->buf = buf;
        pkt->data = buf->data;
    } else if (pkt->buf) {
        uint8_t *old_data = pkt->data;
        if (!pkt->data)
            pkt->data = pkt->buf->data;
        size_t data_offset = (size_t)(pkt->data - pkt->buf->data);
        if (data_offset > (size_t)(INT_MAX - new_size)) {
            pkt->data = old_data;
            return -1;
        }
        if (new_size + (int)data_offset > pkt->buf->size) {
            int ret = mx_buffer_realloc(&pkt->buf, new_size + (int)data_offset);
            if (ret < 0) {
                pkt->data = old_data;
                return ret;
            }
            pkt->data = pkt->buf->data + data_offset;
        }
    } else {
        MXBufferRef *buf = mx_buffer_alloc(new_size);
        if (!buf)
            return MXERROR(ENOMEM);
        if (pkt->size > 0)
            memcpy(buf->data, pkt->data, pkt->size);
        pkt->buf = buf;
        pkt->data = buf->data;
    }
    pkt->size += grow_by;
    memset(pkt->data + pkt->size, 0, kPad);
    return 0;
}

int mx_packet_from_data(MXPacket *pkt, uint8_t *data, int size)
{
    if (size < 0 || size >= INT_MAX - kPad)
        return MXERROR(EINVAL);
    pkt->buf = mx_buffer_create(data, size + kPad, mx_buffer_default_free, nullptr, 0);
    if (!pkt->buf)
        return MXERROR(ENOMEM);
    pkt->data = data;
    pkt->size = size;
    memset(data + size, 0, kPad);
    return 0;
}

void mx_packet_free_side_data(MXPacket *pkt)
{
    // The usual packet: one entry, sharing its block with the table.
    MXPacketSideData *tab = pkt->side_data;
    if (pkt->side_data_elems == 1 && hosts_table(tab[0].data, reinterpret_cast<uintptr_t>(tab))) {
        uint8_t *block = tab[0].data;
        pkt->side_data = nullptr;
        pkt->side_data_elems = 0;
        qx_small_block_put(block);
        return;
    }
    free_side_data(pkt);
}

void mx_packet_unref(MXPacket *pkt)
{
    mx_packet_free_side_data(pkt);
    mx_buffer_unref(&pkt->buf);
    mx_init_packet(pkt);
    pkt->data = nullptr;
    pkt->size = 0;
}

int mx_packet_add_side_data(MXPacket *pkt, enum MXPacketSideDataType type, uint8_t *data,
                            int size)
{
    // The merged trailer keeps the type in 7 bits.
    if ((int)type < 0 || (int)type > 127 || size < 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Invalid side data type %d or size %d\n", (int)type, size);
        return MXERROR(EINVAL);
    }
    int i = find_side_data(pkt, type);
    if (i >= 0) {
        if (i == host_entry(pkt))
            release_host(pkt, i); // the old bytes become the table
        else
            mx_free(pkt->side_data[i].data);
        pkt->side_data[i].data = data;
        pkt->side_data[i].size = size;
        return 0;
    }
    const int n = pkt->side_data_elems + 1;
    if (n > MX_PKT_DATA_NB)
        return MXERROR(ERANGE);
    MXPacketSideData *tab = pkt->side_data;
    if (!tab) {
        tab = static_cast<MXPacketSideData *>(qx_small_block_alloc());
    } else if (n > kEmbeddedRoom && host_entry(pkt) >= 0) {
        // Out of the shared block; the entry keeps the block.
        tab = alloc_table(n);
        if (tab)
            memcpy(tab, pkt->side_data, pkt->side_data_elems * sizeof(*tab));
    } else if (n > kTableRoom) {
        tab = static_cast<MXPacketSideData *>(mx_realloc_array(tab, n, sizeof(*tab)));
    }
    if (!tab)
        return MXERROR(ENOMEM);
    pkt->side_data = tab;
    tab[n - 1].data = data;
    tab[n - 1].size = size;
    tab[n - 1].type = type;
    pkt->side_data_elems = n;
    return 0;
}

uint8_t *mx_packet_new_side_data(MXPacket *pkt, enum MXPacketSideDataType type, int size)
{
    // The usual entry: the first of a packet, small, in a cached block.
    if (!pkt->side_data && (unsigned)size <= kTableOffset - kPad && (unsigned)type <= 127)
        if (void *block = qx_small_block_take())
            return embed_first_entry(pkt, static_cast<uint8_t *>(block), type, size);
    return new_side_data(pkt, type, size);
}

uint8_t *mx_packet_get_side_data(const MXPacket *pkt, enum MXPacketSideDataType type, int *size)
{
    int i = find_side_data(pkt, type);
    if (size)
        *size = i >= 0 ? pkt->side_data[i].size : 0;
    return i >= 0 ? pkt->side_data[i].data : nullptr;
}

int mx_packet_shrink_side_data(MXPacket *pkt, enum MXPacketSideDataType type, int size)
{
    int i = find_side_data(pkt, type);
    if (i < 0)
        return MXERROR(ENOENT);
    MXPacketSideData *sd = &pkt->side_data[i];
    if (size > sd->size)
        return MXERROR(ENOMEM);
    if (size < 0)
        return MXERROR(EINVAL);
    // The cut-off bytes become the entry's padding; bytes past the old end
    // were padding already.
    int cut = sd->size - size;
    memset(sd->data + size, 0, cut < kPad ? cut : kPad);
    sd->size = size;
    return 0;
}

int mx_packet_copy_props(MXPacket *dst, const MXPacket *src)
{
    dst->pts = src->pts;
    dst->dts = src->dts;
    dst->pos = src->pos;
    dst->duration = src->duration;
    dst->convergence_duration = src->convergence_duration;
    dst->flags = src->flags;
    dst->stream_index = src->stream_index;

    for (int i = 0; i < src->side_data_elems; i++) {
        const MXPacketSideData &sd = src->side_data[i];
        uint8_t *p = mx_packet_new_side_data(dst, sd.type, sd.size);
        if (!p) {
            for (int k = 0; k < i; k++) {
                int j = find_side_data(dst, src->side_data[k].type);
                if (j >= 0)
                    remove_side_data_at(dst, j);
            }
            return MXERROR(ENOMEM);
        }
        if (sd.size)
            memcpy(p, sd.data, sd.size);
    }
    return 0;
}

int mx_packet_ref(MXPacket *dst, const MXPacket *src)
{
    int ret = mx_packet_copy_props(dst, src);
    if (ret < 0)
        return ret;

    if (!src->buf) {
        ret = copy_payload(&dst->buf, src->data, src->size);
        if (ret < 0)
            goto fail;
        dst->data = dst->buf->data;
    } else {
        dst->buf = mx_buffer_ref(src->buf);
        if (!dst->buf) {
            ret = MXERROR(ENOMEM);
            goto fail;
        }
        dst->data = src->data;
    }
    dst->size = src->size;
    return 0;

fail:
    mx_packet_free_side_data(dst);
    return ret;
}

MXPacket *mx_packet_clone(const MXPacket *src)
{
    MXPacket *pkt = mx_packet_alloc();
    if (!pkt)
        return nullptr;
    if (mx_packet_ref(pkt, src) < 0)
        mx_packet_free(&pkt);
    return pkt;
}

void mx_packet_move_ref(MXPacket *dst, MXPacket *src)
{
    *dst = *src;
    mx_init_packet(src);
    src->data = nullptr;
    src->size = 0;
}

int mx_packet_make_refcounted(MXPacket *pkt)
{
    if (pkt->buf)
        return 0;
    MXBufferRef *buf;
    int ret = copy_payload(&buf, pkt->data, pkt->size);
    if (ret < 0)
        return ret;
    pkt->buf = buf;
    pkt->data = buf->data;
    return 0;
}

int mx_packet_make_writable(MXPacket *pkt)
{
    if (owns_payload(pkt))
        return 0;
    return replace_with_copy(pkt, pkt->size);
}

void mx_packet_rescale_ts(MXPacket *pkt, MXRational src_tb, MXRational dst_tb)
{
    if (pkt->pts != MX_NOPTS_VALUE)
        pkt->pts = mx_rescale_q(pkt->pts, src_tb, dst_tb);
    if (pkt->dts != MX_NOPTS_VALUE)
        pkt->dts = mx_rescale_q(pkt->dts, src_tb, dst_tb);
    if (pkt->duration > 0)
        pkt->duration = mx_rescale_q(pkt->duration, src_tb, dst_tb);
    if (pkt->convergence_duration > 0)
        pkt->convergence_duration = mx_rescale_q(pkt->convergence_duration, src_tb, dst_tb);
}

int mx_packet_merge_side_data(MXPacket *pkt)
{
    if (!pkt->side_data_elems)
        return 0;

    uint64_t total = (uint64_t)(pkt->size > 0 ? pkt->size : 0) + 8 + kPad;
    for (int i = 0; i < pkt->side_data_elems; i++)
        total += (uint64_t)pkt->side_data[i].size + kTrailerSize;
    if (total > INT_MAX)
        return MXERROR(EINVAL);

    MXBufferRef *buf = mx_buffer_alloc((int)total);
    if (!buf)
        return MXERROR(ENOMEM);
    uint8_t *p = buf->data;
    if (pkt->size > 0) {
        memcpy(p, pkt->data, pkt->size);
        p += pkt->size;
    }
    for (int i = pkt->side_data_elems - 1; i >= 0; i--) {
        const MXPacketSideData &sd = pkt->side_data[i];
        if (sd.size) {
            memcpy(p, sd.data, sd.size);
            p += sd.size;
        }
        wb32(p, (uint32_t)sd.size);
        p[4] = (uint8_t)(sd.type & 0x7F) | (i == pkt->side_data_elems - 1 ? 0x80 : 0);
        p += kTrailerSize;
    }
    wb64(p, kMergeMarker);
    p += 8;
    memset(p, 0, kPad);

    mx_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = buf->data;
    pkt->size = (int)total - kPad;
    mx_packet_free_side_data(pkt);
    return 1;
}

int mx_packet_split_side_data(MXPacket *pkt)
{
    if (pkt->side_data_elems || pkt->size <= 12 || !pkt->data ||
        rb64(pkt->data + pkt->size - 8) != kMergeMarker)
        return 0;

    // First walk: validate the chain and count the entries.
    const uint8_t *const start = pkt->data;
    const uint8_t *p = start + pkt->size - 8 - kTrailerSize;
    int count = 1;
    for (;;) {
        uint32_t size = rb32(p);
        if (size > INT_MAX - kTrailerSize || size > (size_t)(p - start))
            return 0;
        if (p[4] & 0x80)
            break;
        if ((size_t)(p - start) < size + kTrailerSize)
            return 0;
        p -= size + kTrailerSize;
        count++;
    }
    if (count > MX_PKT_DATA_NB)
        return MXERROR(ERANGE);

    MXPacketSideData *sd = alloc_table(count);
    if (!sd)
        return MXERROR(ENOMEM);

    // Second walk: copy the entries out, nearest to the marker first.
    int new_size = pkt->size - 8;
    p = start + pkt->size - 8 - kTrailerSize;
    for (int i = 0; i < count; i++) {
        int size = (int)rb32(p);
        sd[i].data = static_cast<uint8_t *>(mx_malloc((size_t)size + kPad));
        if (!sd[i].data) {
            for (int k = 0; k < i; k++)
                mx_free(sd[k].data);
            mx_free(sd);
            return MXERROR(ENOMEM);
        }
        if (size)
            memcpy(sd[i].data, p - size, size);
        memset(sd[i].data + size, 0, kPad);
        sd[i].size = size;
        sd[i].type = static_cast<MXPacketSideDataType>(p[4] & 0x7F);
        new_size -= size + kTrailerSize;
        p -= size + kTrailerSize;
    }

    // The trailer bytes after the new end must become zero padding; a
    // payload that is shared or not ours is copied instead of rewritten.
    if (owns_payload(pkt)) {
        pkt->size = new_size;
        zero_padding_in_buf(pkt);
    } else {
        int ret = replace_with_copy(pkt, new_size);
        if (ret < 0) {
            for (int k = 0; k < count; k++)
                mx_free(sd[k].data);
            mx_free(sd);
            return ret;
        }
        pkt->size = new_size;
    }
    pkt->side_data = sd;
    pkt->side_data_elems = count;
    return 1;
}

uint8_t *mx_packet_pack_dictionary(MXDictionary *dict, int *size)
{
    if (size)
        *size = 0;
    if (!dict || !dict->count)
        return nullptr;

    uint64_t total = 0;
    const MXDictionaryEntry *e = nullptr;
    while ((e = mx_dict_get(dict, "", e, MX_DICT_FLAG_PREFIX)))
        total += (uint64_t)strlen(e->key) + 1 + strlen(e->value) + 1;
    if (total > INT_MAX)
        return nullptr;

    uint8_t *data = static_cast<uint8_t *>(mx_malloc(total));
    if (!data)
        return nullptr;
    uint8_t *p = data;
    while ((e = mx_dict_get(dict, "", e, MX_DICT_FLAG_PREFIX))) {
        size_t kl = strlen(e->key) + 1, vl = strlen(e->value) + 1;
        memcpy(p, e->key, kl);
        memcpy(p + kl, e->value, vl);
        p += kl + vl;
    }
    if (size)
        *size = (int)total;
    return data;
}

int mx_packet_unpack_dictionary(const uint8_t *data, int size, MXDictionary **dict)
{
    if (!dict || !data || !size)
        return 0;
    if (size < 0 || data[size - 1])
        return MXERROR_INVALIDDATA;

    const uint8_t *const end = data + size;
    int ret = 0;
    while (data < end) {
        const char *key = reinterpret_cast<const char *>(data);
        const uint8_t *val = data + strlen(key) + 1;
        if (!*key || val >= end)
            return MXERROR_INVALIDDATA;
        ret = mx_dict_set(dict, key, reinterpret_cast<const char *>(val), 0);
        if (ret < 0)
            break;
        data = val + strlen(reinterpret_cast<const char *>(val)) + 1;
    }
    return ret;
}

const char *mx_packet_side_data_name(enum MXPacketSideDataType type)
{
    constexpr int n = sizeof(kSideDataNames) / sizeof(kSideDataNames[0]);
    return (int)type >= 0 && (int)type < n ? kSideDataNames[type] : nullptr;
}

int mx_copy_packet_side_data(MXPacket *dst, const MXPacket *src)
{
    const int n = src->side_data_elems;
    MXPacketSideData *tab = nullptr;
    if (n) {
        tab = alloc_table(n);
        bool failed = !tab;
        for (int i = 0; !failed && i < n; i++) {
            const MXPacketSideData &s = src->side_data[i];
            tab[i].data = static_cast<uint8_t *>(mx_malloc((size_t)s.size + kPad));
            if (!tab[i].data) {
                failed = true;
                break;
            }
            if (s.size)
                memcpy(tab[i].data, s.data, s.size);
            memset(tab[i].data + s.size, 0, kPad);
            tab[i].size = s.size;
            tab[i].type = s.type;
        }
        if (failed) {
            for (int i = 0; tab && i < n; i++)
                mx_free(tab[i].data);
            mx_free(tab);
            // After a field copy dst may still point at src's entries.
            if (dst->side_data == src->side_data) {
                dst->side_data = nullptr;
                dst->side_data_elems = 0;
            }
            mx_packet_unref(dst);
            return MXERROR(ENOMEM);
        }
    }
    if (dst->side_data != src->side_data)
        mx_packet_free_side_data(dst);
    dst->side_data = tab;
    dst->side_data_elems = n;
    return 0;
}

int mx_dup_packet(MXPacket *pkt)
{
    if (pkt->buf || !pkt->data)
        return 0;
    return mx_packet_make_refcounted(pkt);
}

int mx_copy_packet(MXPacket *dst, const MXPacket *src)
{
    *dst = *src;
    dst->buf = nullptr;
    dst->data = nullptr;
    dst->side_data = nullptr;
    dst->side_data_elems = 0;

    int ret = MXERROR(ENOMEM);
    if (src->buf) {
        dst->buf = mx_buffer_ref(src->buf);
        if (!dst->buf)
            goto fail;
        dst->data = src->data;
    } else {
        ret = copy_payload(&dst->buf, src->data, src->size);
        if (ret < 0)
            goto fail;
        dst->data = dst->buf->data;
    }
    return mx_copy_packet_side_data(dst, src);

fail:
    mx_packet_unref(dst);
    return ret;
}

void mx_free_packet(MXPacket *pkt)
{
    if (!pkt)
        return;
    mx_buffer_unref(&pkt->buf);
    pkt->data = nullptr;
    pkt->size = 0;
    mx_packet_free_side_data(pkt);
}

}  // extern "C"
