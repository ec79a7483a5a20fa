// Format probing: scoring a probe record against the registry, and probing
// a byte input over a growing prefix.
#include <algorithm>
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace {

// How an ID3v2 tag at the start of the probe buffer limits what it shows.
enum class Id3Mark {
    // No tag was found, or one was skipped with enough payload behind it to judge by content.
    kNone,
    kNear,     // skipped, but the payload after it is short
    kOver,     // longer than the buffer
    kOverMax,  // longer than the largest probe buffer
};

// The list item b ends at a comma and not at a NUL, so lengths are compared first; that also keeps
// "mp" from matching "mp3".
bool ext_equal(const char *a, size_t alen, const char *b, size_t blen)
{
    return alen == blen && !mx_strncasecmp(a, b, alen);
}

}  // namespace

extern "C" {

// Compares the text after the last dot with each whole item of a comma-separated list, ignoring
// case but not spaces. "clip.MP3" against "aac,mp3" fails on the first item and returns 1 on the
// second. A null argument or a name without a dot gives 0.
int mx_match_ext(const char *filename, const char *extensions)
{
    if (!filename || !extensions)
        return 0;
    const char *dot = strrchr(filename, '.');
    if (!dot)
        return 0;
    const char *ext = dot + 1;
    const size_t ext_len = strlen(ext);
    for (const char *p = extensions;;) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? size_t(comma - p) : strlen(p);
        if (ext_equal(ext, ext_len, p, len))
            return 1;
        if (!comma)
            return 0;
        p = comma + 1;
    }
}

// Scores each eligible demuxer and returns the single best one, or nullptr on a tie or when
// nothing scores; *score_ret is set in either case. Work is done on a copy of the record, so
// skipping a tag leaves the caller's buffer pointer alone.
const MXInputFormat *mx_probe_input_format3(const MXProbeData *pd_in, int is_opened,
                                            int *score_ret)
{
    static const unsigned char kZeroBuffer[MXPROBE_PADDING_SIZE] = {};
    MXProbeData pd = *pd_in;
    if (!pd.buf)
        pd.buf = const_cast<unsigned char *>(kZeroBuffer);
    if (!pd.filename)
        pd.filename = "";

    Id3Mark mark = Id3Mark::kNone;
    if (pd.buf_size > 10 && qx_id3v2_match(pd.buf, ID3v2_DEFAULT_MAGIC)) {
        const int id3len = qx_id3v2_tag_len(pd.buf);
        // With a tag of 1000 bytes, a 1016-byte buffer is kOver or kOverMax, 1500 bytes skip the
        // tag but give kNear, and from 2016 bytes on the mark stays kNone.
        if (pd.buf_size > id3len + 16) {
            if (pd.buf_size < 2 * id3len + 16)
                mark = Id3Mark::kNear;
            pd.buf += id3len;
            pd.buf_size -= id3len;
        } else if (id3len >= kProbeBufMax) {
            mark = Id3Mark::kOverMax;
        } else {
            mark = Id3Mark::kOver;
        }
    }

    const MXInputFormat *best = nullptr;
    int best_score = 0;
    void *it = nullptr;
    while (const MXInputFormat *f = mx_demuxer_iterate(&it)) {
        const bool nofile = f->flags & MXFMT_NOFILE;
        // Opened input rules out MXFMT_NOFILE demuxers, and unopened input rules out the others;
        // "image2" is tried in both cases.
        if (bool(is_opened) == nofile && !(f->name && !strcmp(f->name, "image2")))
            continue;
        int score = 0;
        if (f->read_probe) {
            score = f->read_probe(&pd);
            if (score)
                mx_log(nullptr, MX_LOG_TRACE, "Probing %s score:%d size:%d\n", f->name, score,
                       pd.buf_size);
            if (mx_match_ext(pd.filename, f->extensions)) {
                switch (mark) {
                case Id3Mark::kNone:
                    // The extension only breaks the silence of a content probe that returned 0.
                    // The more a tag hides the payload, the more the extension counts in the cases
                    // below.
                    score = std::max(score, 1);
                    break;
                case Id3Mark::kNear:
                case Id3Mark::kOver:
                    score = std::max(score, MXPROBE_SCORE_EXTENSION / 2 - 1);
                    break;
                case Id3Mark::kOverMax:
                    score = std::max(score, MXPROBE_SCORE_EXTENSION);
                    break;
                }
            }
        } else if (mx_match_ext(pd.filename, f->extensions)) {
            score = MXPROBE_SCORE_EXTENSION;
        }
        if (pd.mime_type && f->mime_type && mx_match_name(pd.mime_type, f->mime_type) &&
            score < MXPROBE_SCORE_MIME) {
            mx_log(nullptr, MX_LOG_DEBUG,
                   "Probing %s score:%d increased to %d due to MIME type\n", f->name, score,
                   MXPROBE_SCORE_MIME);
            score = MXPROBE_SCORE_MIME;
        }
        if (score > best_score) {
            best_score = score;
            best = f;
        } else if (score == best_score) {
            // A tie clears the winner but keeps the score to beat: 50, 50, 20 ends with nullptr
            // and 50, while a later 51 would win.
            best = nullptr;
        }
    }
    if (mark == Id3Mark::kOver)
        best_score = std::min(MXPROBE_SCORE_EXTENSION / 2 - 1, best_score);
    *score_ret = best_score;
    return best;
}

// *score_max is both threshold and result: a format must score strictly above it, and it stays
// unchanged when nullptr is returned.
const MXInputFormat *mx_probe_input_format2(const MXProbeData *pd, int is_opened, int *score_max)
{
    int score;
    const MXInputFormat *f = mx_probe_input_format3(pd, is_opened, &score);
    if (score > *score_max) {
        *score_max = score;
        return f;
    }
    return nullptr;
}

const MXInputFormat *mx_probe_input_format(const MXProbeData *pd, int is_opened)
{
    int score = 0;
    return mx_probe_input_format2(pd, is_opened, &score);
}

// Returns the winning score or a negative error, with *fmt null when no format was found. Once
// probing has begun, both outcomes go through the repositioning at the end, so pb is put back
// where it stood.
int mx_probe_input_buffer2(MXIOContext *pb, const MXInputFormat **fmt, const char *filename,
                           void *logctx, unsigned int offset, unsigned int max_probe_size)
{
    if (!max_probe_size) {
        max_probe_size = kProbeBufMax;
    } else if (max_probe_size < unsigned(kProbeBufMin)) {
        mx_log(logctx, MX_LOG_ERROR, "Specified probe size value %u cannot be < %u\n",
               max_probe_size, unsigned(kProbeBufMin));
        return MXERROR(EINVAL);
    }
    if (offset >= max_probe_size)
        return MXERROR(EINVAL);
    // Probe buffers are int-sized.
    max_probe_size = std::min(max_probe_size, unsigned(INT32_MAX - MXPROBE_PADDING_SIZE));

    MXProbeData pd = {filename ? filename : "", nullptr, 0, nullptr};
    uint8_t *mime = nullptr;
    if (pb->mx_class) {
        mx_opt_get(pb, "mime_type", MX_OPT_SEARCH_CHILDREN, &mime);
        if (mime) {
            if (char *semi = strchr(reinterpret_cast<char *>(mime), ';'))
                *semi = 0;
            pd.mime_type = reinterpret_cast<const char *>(mime);
        }
    }

    // Probing from the very start hands the bytes back to pb; elsewhere pb
    // keeps them itself (seeking back, or holding them when it cannot seek).
    const int64_t start = mxio_tell(pb);
    const bool can_seek = pb->seekable & MXIO_SEEKABLE_NORMAL;
    unsigned char *buf = nullptr;
    int buf_offset = 0;
    int ret = 0;
    int score = 0;
    bool eof = false;
    *fmt = nullptr;
    // Doubles the prefix but still makes a pass at the exact maximum: with a limit of 5000, 4096
    // is followed by 5000, and then 5001 ends the loop. The probe_size + 1 term is what gets past
    // the limit.
    for (unsigned probe_size = kProbeBufMin; probe_size <= max_probe_size && !*fmt;
         probe_size = std::min(probe_size << 1, std::max(max_probe_size, probe_size + 1))) {
        // Before the last pass a format must beat the retry score, since more data may decide
        // better; at the limit, or at the end of input below, a positive score is enough.
        score = probe_size < max_probe_size ? MXPROBE_SCORE_RETRY : 0;
        ret = mx_reallocp(&buf, probe_size + MXPROBE_PADDING_SIZE);
        if (ret < 0)
            break;
        const int want = int(probe_size) - buf_offset;
        // Needed before each read, because a source that cannot seek must still return to start
        // afterwards.
        if (start && !can_seek && (ret = qxio_ensure_seekback(pb, want)) < 0)
            break;
        ret = mxio_read(pb, buf + buf_offset, want);
        if (ret < 0) {
            if (ret != MXERROR_EOF)
                break;
            eof = true;
            ret = 0;
        } else if (ret < want && mxio_feof(pb)) {
            eof = true;
        }
        if (eof)
            score = 0;
        buf_offset += ret;
        if (buf_offset < int(offset))
            continue;
        pd.buf_size = buf_offset - int(offset);
        pd.buf = buf + offset;
        // buf_offset never exceeds probe_size, so the zeroed padding fits the allocation and
        // overwrites leftovers from no read data.
        memset(pd.buf + pd.buf_size, 0, MXPROBE_PADDING_SIZE);
        *fmt = mx_probe_input_format2(&pd, 1, &score);
        if (*fmt) {
            if (score <= MXPROBE_SCORE_RETRY)
                mx_log(logctx, MX_LOG_WARNING,
                       "Format %s detected only with low score of %d, misdetection possible!\n",
                       (*fmt)->name, score);
            else
                mx_log(logctx, MX_LOG_DEBUG, "Format %s probed with size=%d and score=%d\n",
                       (*fmt)->name, int(probe_size), score);
        }
        // Past the end of the input every further pass would see the same bytes.
        if (eof)
            break;
    }
    if (ret >= 0 && !*fmt)
        ret = MXERROR_INVALIDDATA;

    // Reading restarts where probing began.
    int ret2;
    // Here pb takes over buf, so it is freed only in the other branch. An earlier probing error
    // takes precedence over a failure to reposition.
    if (!start) {
        ret2 = qxio_rewind_with_probe_data(pb, &buf, buf_offset);
    } else {
        mx_freep(&buf);
        const int64_t pos = mxio_seek(pb, start, SEEK_SET);
        ret2 = pos < 0 ? int(pos) : 0;
    }
    if (ret >= 0)
        ret = ret2;
    mx_free(mime);
    return ret < 0 ? ret : score;
}

int mx_probe_input_buffer(MXIOContext *pb, const MXInputFormat **fmt, const char *filename,
                          void *logctx, unsigned int offset, unsigned int max_probe_size)
{
    const int ret = mx_probe_input_buffer2(pb, fmt, filename, logctx, offset, max_probe_size);
    return ret < 0 ? ret : 0;
}

}  // extern "C"
