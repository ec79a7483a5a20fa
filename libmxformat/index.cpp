// The per-stream seek index that reading fills, and the default stream.
#include <climits>
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/mem.h"

// Keeps a stream's seek index as an array in strictly rising timestamp order and picks a stream to
// use by default. Insertion asks the binary search for the first entry at or after the new
// timestamp, then appends, shifts or overwrites there, so the two depend on the same ordering. The
// mx_ functions pass a stream's own array to the qx_ ones, which take any array, its count and its
// allocated size. Thinning halves an index that has reached the session's size limit.
int qx_add_index_entry(MXIndexEntry **index_entries, int *nb_index_entries,
                       unsigned int *index_entries_allocated_size, int64_t pos,
                       int64_t timestamp, int size, int distance, int flags)
{
    // Keeps the byte count of one more entry within unsigned int, and also turns away a negative
    // count, which converts to a huge value.
    if (unsigned(*nb_index_entries) >= UINT_MAX / sizeof(MXIndexEntry) - 1)
        return -1;
    if (timestamp == MX_NOPTS_VALUE)
        return MXERROR(EINVAL);
    if (size < 0 || size > 0x3FFFFFFF)
        return MXERROR(EINVAL);
    // Relative timestamps lose their base here, so the search compares stored values on one scale.
    if (qx_is_relative(timestamp))
        timestamp -= kRelativeTsBase;

    auto *entries = static_cast<MXIndexEntry *>(
        mx_fast_realloc(*index_entries, index_entries_allocated_size,
                        (size_t(*nb_index_entries) + 1) * sizeof(MXIndexEntry)));
    if (!entries)
        return -1;
    *index_entries = entries;

    int index = qx_index_search_timestamp(entries, *nb_index_entries, timestamp, MXSEEK_FLAG_ANY);
    MXIndexEntry *ie;
    // No entry at or after the timestamp, or an empty array: the new entry goes at the end.
    if (index < 0) {
        index = (*nb_index_entries)++;
        ie = &entries[index];
        mx_assert0(index == 0 || ie[-1].timestamp < timestamp);
    } else {
        ie = &entries[index];
        if (ie->timestamp != timestamp) {
            if (ie->timestamp <= timestamp)
                return -1;
            // Opens a gap while the count is still the old one: with 5 entries and index 2,
            // entries 2 to 4 move to 3 to 5.
            memmove(entries + index + 1, entries + index,
                    sizeof(MXIndexEntry) * size_t(*nb_index_entries - index));
            (*nb_index_entries)++;
        } else if (ie->pos == pos && distance < ie->min_distance) {
            // Adding the same position again never lowers the stored distance.
            distance = ie->min_distance;
        }
    }
    ie->pos = pos;
    ie->timestamp = timestamp;
    ie->min_distance = distance;
    ie->size = size;
    // Two-bit field: keep the bits, read back bit by bit.
    ie->flags = (flags & 1) | -(flags & 2);
    return index;
}

extern "C" {

int mx_add_index_entry(MXStream *st, int64_t pos, int64_t timestamp, int size, int distance,
                       int flags)
{
    timestamp = qx_wrap_timestamp(st, timestamp);
    return qx_add_index_entry(&st->index_entries, &st->nb_index_entries,
                              &st->index_entries_allocated_size, pos, timestamp, size, distance,
                              flags);
}

}  // extern "C"

void qx_reduce_index(MXFormatContext *s, int stream_index)
{
    MXStream *st = s->streams[stream_index];
    const unsigned max_entries = s->max_index_size / sizeof(MXIndexEntry);
    if (unsigned(st->nb_index_entries) >= max_entries) {
        int i;
        // Keeps entries 0, 2, 4 and so on: 5 entries become 3. The source index is never below the
        // target, so copying forward reads each kept entry before it is overwritten.
        for (i = 0; 2 * i < st->nb_index_entries; i++)
            st->index_entries[i] = st->index_entries[2 * i];
        st->nb_index_entries = i;
    }
}

int qx_index_search_timestamp(const MXIndexEntry *entries, int nb_entries, int64_t wanted,
                              int flags)
{
    int a = -1;
    int b = nb_entries;
    // Appending is the common case: one comparison.
    if (b && entries[b - 1].timestamp < wanted)
        a = b - 1;
    // Entry a, if there is one, is at or before wanted, and entry b at or after it. With 0, 10,
    // 20, 30 and wanted 15, the loop ends at a = 1 and b = 2; an exact match sets both to the same
    // entry.
    while (b - a > 1) {
        int m = (a + b) >> 1;
        while ((entries[m].flags & MXINDEX_DISCARD_FRAME) && m < b && m < nb_entries - 1) {
            m++;
            if (m == b && entries[m].timestamp >= wanted) {
                // Skipping discarded frames has run into b. Without stepping back to b - 1, b
                // would be set to itself and the loop would not end.
                m = b - 1;
                break;
            }
        }
        const int64_t timestamp = entries[m].timestamp;
        if (timestamp >= wanted)
            b = m;
        if (timestamp <= wanted)
            a = m;
    }
    int m = (flags & MXSEEK_FLAG_BACKWARD) ? a : b;
    // Without the ANY flag, walks on in the seek direction to a keyframe; running off either end
    // gives -1.
    if (!(flags & MXSEEK_FLAG_ANY))
        while (m >= 0 && m < nb_entries && !(entries[m].flags & MXINDEX_KEYFRAME))
            m += (flags & MXSEEK_FLAG_BACKWARD) ? -1 : 1;
    if (m >= nb_entries || m < 0)
        return -1;
    return m;
}

extern "C" {

int mx_index_search_timestamp(MXStream *st, int64_t timestamp, int flags)
{
    return qx_index_search_timestamp(st->index_entries, st->nb_index_entries, timestamp, flags);
}

int mx_find_default_stream_index(MXFormatContext *s)
{
    if (!s->nb_streams)
        return -1;
    int best_stream = 0;
    // Lets the first stream win even with a negative score.
    int best_score = INT_MIN;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const MXStream *st = s->streams[i];
        int score = 0;
        if (st->codecpar->codec_type == MXMEDIA_TYPE_VIDEO) {
            // An attached picture reaches at most -113, below the 0 that a non-video stream gets
            // at worst.
            if (st->disposition & MX_DISPOSITION_ATTACHED_PIC)
                score -= 400;
            if (st->codecpar->width && st->codecpar->height)
                score += 50;
            score += 25;
        }
        if (st->codecpar->codec_type == MXMEDIA_TYPE_AUDIO && st->codecpar->sample_rate)
            score += 50;
        if (st->codec_info_nb_frames)
            score += 12;
        if (st->discard != MXDISCARD_ALL)
            score += 200;
        // A strict comparison, so the lowest index wins a tie.
        if (score > best_score) {
            best_score = score;
            best_stream = int(i);
        }
    }
    return best_stream;
}

}  // extern "C"
