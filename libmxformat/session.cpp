// Sessions: allocation, opening input, streams, programs, chapters, closing.
#include <climits>
#include <cstring>
#include <mutex>

#include "libmxformat/format_internal.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio_internal.h"
#include "libmxformat/parser_glue_internal.h"
#include "libmxutil/assert_internal.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

// The session's default opener for further URLs: its interrupt callback and
// protocol lists apply to every nested open.
int qxio_open2_wrapper(MXFormatContext *s, MXIOContext **pb, const char *url, int flags,
                       MXDictionary **options)
{
    // Reopening the session's own URL, or opening the many files of an image sequence, is logged
    // at debug level only.
    const bool quiet = (s->url && !strcmp(url, s->url)) ||
                       (s->iformat && s->iformat->name && !strcmp(s->iformat->name, "image2"));
    mx_log(s, quiet ? MX_LOG_DEBUG : MX_LOG_INFO, "Opening '%s' for %s\n", url,
           flags & MXIO_FLAG_WRITE ? "writing" : "reading");
    // A callback set by the user replaces the default opener entirely. The protocol lists are not
    // among its arguments, though it can reach them through s.
    if (s->open_cb)
        return s->open_cb(s, pb, url, flags, &s->interrupt_callback, options);
    return qxio_open_whitelist(pb, url, flags, &s->interrupt_callback, options,
                               s->protocol_whitelist, s->protocol_blacklist);
}

namespace {

// Held between qx_lock_mxformat and qx_unlock_mxformat. It is not recursive, so a thread that
// holds it must not lock it again.
std::mutex g_format_lock;

void io_close_default(MXFormatContext *, MXIOContext *pb) { mxio_close(pb); }

// A "%d" (optionally "%0Nd") in the name; "%%" is a literal percent sign.
bool has_frame_number_pattern(const char *name)
{
    for (const char *p = name; p && *p; p++) {
        if (*p != '%')
            continue;
        // Skipping both characters keeps the second '%' from starting a pattern: "a%%d" has none,
        // while "a%03d" does.
        if (p[1] == '%') {
            p++;
            continue;
        }
        const char *q = p + 1;
        while (*q >= '0' && *q <= '9')
            q++;
        if (*q == 'd')
            return true;
    }
    return false;
}

// Input initialisation (open step 5): returns the probe score or an error.
int init_input(MXFormatContext *s, const char *filename, MXDictionary **options)
{
    // Only the name is filled in, as no data has been read yet.
    MXProbeData pd = {filename ? filename : "", nullptr, 0, nullptr};
    int score = MXPROBE_SCORE_RETRY;

    // The caller supplied the I/O context, so nothing is opened here. The format is probed from
    // its data, or, if already chosen, accepted with a score of 0.
    if (s->pb) {
        if (!s->iformat)
            return mx_probe_input_buffer2(s->pb, &s->iformat, filename, s, 0,
                                          unsigned(s->format_probesize));
        if (s->iformat->flags & MXFMT_NOFILE)
            mx_log(s, MX_LOG_WARNING,
                   "Custom MXIOContext makes no sense and will be ignored with MXFMT_NOFILE "
                   "format.\n");
        return 0;
    }
    // A chosen format that does its own I/O needs neither probing nor an open, so s->pb stays
    // null.
    if (s->iformat && (s->iformat->flags & MXFMT_NOFILE))
        return score;
    // Tries the name alone first. A match returns before io_open is called, which suits formats
    // that need no opened file; otherwise the file is opened and its contents are probed below.
    if (!s->iformat && (s->iformat = mx_probe_input_format2(&pd, 0, &score)))
        return score;

    // Goes through s->io_open, so an opener installed by the user also serves the main input.
    const int ret =
        s->io_open(s, &s->pb, filename ? filename : "", MXIO_FLAG_READ | s->mxio_flags, options);
    if (ret < 0)
        return ret;
    if (s->iformat)
        return 0;
    return mx_probe_input_buffer2(s->pb, &s->iformat, filename, s, 0,
                                  unsigned(s->format_probesize));
}

// Removes from work the entries of given that the demuxer took out of left.
void drop_consumed(MXDictionary **work, const MXDictionary *given, const MXDictionary *left)
{
    const MXDictionaryEntry *e = nullptr;
    // An empty key with the prefix flag matches each entry in turn. Deletions go to work, not to
    // given, so the walk stays valid. With a and b in given and only b in left, a is deleted from
    // work and b stays.
    while ((e = mx_dict_get(given, "", e, MX_DICT_FLAG_PREFIX))) {
        if (!mx_dict_get(left, e->key, nullptr, MX_DICT_FLAG_MATCH_CASE))
            mx_dict_set(work, e->key, nullptr, MX_DICT_FLAG_MATCH_CASE);
    }
}

// Also used on half-built streams when mxformat_new_stream runs out of memory, hence the checks on
// internal and info. Nested buffers go before the structs that point to them, and the caller's
// pointer is cleared at the end.
void free_stream(MXStream **pst)
{
    MXStream *st = *pst;
    if (!st)
        return;
    for (int i = 0; i < st->nb_side_data; i++)
        mx_freep(&st->side_data[i].data);
    mx_freep(&st->side_data);
    qx_stream_close_parser(st);
    mx_packet_unref(&st->attached_pic);
    if (st->internal) {
        mxcodec_free_context(&st->internal->mxctx);
        for (int i = 0; i < st->internal->nb_bsfcs; i++)
            mx_bsf_free(&st->internal->bsfcs[i]);
        mx_freep(&st->internal->bsfcs);
        mx_bsf_free(&st->internal->extract_extradata.bsf);
        mx_packet_free(&st->internal->extract_extradata.pkt);
    }
    mx_freep(&st->internal);
    mx_dict_free(&st->metadata);
    mxcodec_parameters_free(&st->codecpar);
    mx_freep(&st->probe_data.buf);
    mx_freep(&st->index_entries);
    mxcodec_free_context(&st->codec);
    mx_freep(&st->priv_data);
    if (st->info)
        mx_freep(&st->info->duration_error);
    mx_freep(&st->info);
    mx_freep(&st->recommended_encoder_configuration);
    mx_freep(pst);
}

// Appends p to the array *tab of *nb pointers; false (array unchanged) on failure.
template <typename T>
bool append_ptr(T ***tab, unsigned int *nb, T *p)
{
    // Keeps the count within int, since mxformat_free_context walks these arrays with an int
    // index.
    if (*nb >= unsigned(INT_MAX))
        return false;
    // The result goes into a separate variable so that a failed reallocation does not lose the old
    // array. On failure p still belongs to the caller, who must free it.
    auto *grown = static_cast<T **>(mx_realloc_array(*tab, size_t(*nb) + 1, sizeof(T *)));
    if (!grown)
        return false;
    *tab = grown;
    grown[(*nb)++] = p;
    return true;
}

}  // namespace

// Blocks until the lock is free and always returns 0. The same thread must call qx_unlock_mxformat
// afterwards.
int qx_lock_mxformat()
{
    g_format_lock.lock();
    return 0;
}

int qx_unlock_mxformat()
{
    g_format_lock.unlock();
    return 0;
}

// Closes through s->io_close, so contexts from a custom opener reach the matching custom closer.
// *pb ends up null, and a null *pb on entry is accepted.
void qx_format_io_close(MXFormatContext *s, MXIOContext **pb)
{
    if (*pb)
        s->io_close(s, *pb);
    *pb = nullptr;
}

// Copies codecpar into both the internal and the public codec context, but only when
// need_context_update is set. The flag is cleared after both copies succeed, so a failed call is
// repeated in full next time.
int qx_update_stream_contexts(MXFormatContext *, MXStream *st)
{
    if (!st->internal->need_context_update)
        return 0;
    // Must come before the copies, while the contexts still hold their former parameters.
    qx_stream_close_parser_if_codec_changed(st);
    int ret = mxcodec_parameters_to_context(st->internal->mxctx, st->codecpar);
    if (ret < 0)
        return ret;
    ret = mxcodec_parameters_to_context(st->codec, st->codecpar);
    if (ret < 0)
        return ret;
    st->internal->need_context_update = 0;
    return 0;
}

// Only the last stream can be removed: taking one from the middle would break the rule that
// st->index equals the position in s->streams. The array keeps its size and the vacated slot
// becomes null.
void qx_free_stream(MXFormatContext *s, MXStream *st)
{
    mx_assert0(s->nb_streams > 0);
    mx_assert0(s->streams[s->nb_streams - 1] == st);
    free_stream(&s->streams[--s->nb_streams]);
}

void mxpriv_set_pts_info(MXStream *st, int pts_wrap_bits, unsigned int pts_num,
                         unsigned int pts_den)
{
    MXRational tb;
    // A nonzero result means the fraction was reduced exactly: 2/180000 becomes 1/90000 and the
    // logged factor is 2. Zero means it had to be approximated to fit INT_MAX.
    if (mx_reduce(&tb.num, &tb.den, pts_num, pts_den, INT_MAX)) {
        if (unsigned(tb.num) != pts_num)
            mx_log(nullptr, MX_LOG_DEBUG, "st:%d removing common factor %d from timebase\n",
                   st->index, int(pts_num / unsigned(tb.num)));
    } else {
        mx_log(nullptr, MX_LOG_WARNING, "st:%d has too large timebase, reducing\n", st->index);
    }
    // A zero numerator or denominator ends here, before any field is written, so the stream keeps
    // its former time base and wrap bits.
    if (tb.num <= 0 || tb.den <= 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Ignoring attempt to set invalid timebase %d/%d for st:%d\n",
               tb.num, tb.den, st->index);
        return;
    }
    // The time base is stored in three places that must agree, so change it through this function
    // rather than by setting st->time_base alone.
    st->time_base = tb;
    st->internal->mxctx->pkt_timebase = tb;
    st->codec->pkt_timebase = tb;
    st->pts_wrap_bits = pts_wrap_bits;
}

MXChapter *mxpriv_new_chapter(MXFormatContext *s, int64_t id, MXRational time_base,
                              int64_t start, int64_t end, const char *title)
{
    // An end of MX_NOPTS_VALUE means unknown and is exempt from the order check. The check
    // precedes the lookup, so a bad range leaves an existing chapter unchanged.
    if (end != MX_NOPTS_VALUE && start > end) {
        mx_log(s, MX_LOG_ERROR, "Chapter end time %lld before start %lld\n", (long long)end,
               (long long)start);
        return nullptr;
    }
    MXChapter *chapter = nullptr;
    // A known id updates that chapter in place instead of adding a second one.
    for (unsigned i = 0; i < s->nb_chapters; i++)
        if (s->chapters[i]->id == id)
            chapter = s->chapters[i];
    if (!chapter) {
        chapter = static_cast<MXChapter *>(mx_mallocz(sizeof(MXChapter)));
        if (!chapter)
            return nullptr;
        // The array did not take the chapter, so it is freed here.
        if (!append_ptr(&s->chapters, &s->nb_chapters, chapter)) {
            mx_free(chapter);
            return nullptr;
        }
    }
    mx_dict_set(&chapter->metadata, "title", title, 0);
    chapter->id = int(id);
    chapter->time_base = time_base;
    chapter->start = start;
    chapter->end = end;
    return chapter;
}

int qx_copy_whiteblacklists(MXFormatContext *dst, const MXFormatContext *src)
{
    // The target lists must be empty, because the loop overwrites the pointers and would leak old
    // strings.
    mx_assert0(!dst->codec_whitelist && !dst->format_whitelist && !dst->protocol_whitelist &&
               !dst->protocol_blacklist);
    const struct {
        char **dst;
        const char *src;
    } lists[] = {
        {&dst->codec_whitelist, src->codec_whitelist},
        {&dst->format_whitelist, src->format_whitelist},
        {&dst->protocol_whitelist, src->protocol_whitelist},
        {&dst->protocol_blacklist, src->protocol_blacklist},
    };
    for (const auto &l : lists) {
        // Null lists are skipped and stay null in dst. Lists copied before a failure remain in
        // dst, which the caller still has to free.
        if (l.src && !(*l.dst = mx_strdup(l.src))) {
            mx_log(dst, MX_LOG_ERROR, "Failed to duplicate black/whitelist\n");
            return MXERROR(ENOMEM);
        }
    }
    return 0;
}

extern "C" {

MXFormatContext *mxformat_alloc_context(void)
{
    auto *s = static_cast<MXFormatContext *>(mx_mallocz(sizeof(MXFormatContext)));
    if (!s)
        return nullptr;
    qx_option_tree_grew();
    // The class must be in place before mx_opt_set_defaults, which finds the option table through
    // it. mxformat_open_input also uses it to recognise a context that came from here.
    s->mx_class = &qx_format_context_class;
    s->io_open = qxio_open2_wrapper;
    s->io_close = io_close_default;
    mx_opt_set_defaults(s);
    s->internal = static_cast<MXFormatInternal *>(mx_mallocz(sizeof(MXFormatInternal)));
    // mxformat_free_context accepts a context whose internal part is still null.
    if (!s->internal) {
        mxformat_free_context(s);
        return nullptr;
    }
    s->internal->offset = MX_NOPTS_VALUE;
    s->internal->raw_packet_buffer_remaining_size = kRawPacketBufferSize;
    s->internal->shortest_end = MX_NOPTS_VALUE;
    return s;
}

// Accepts a null *ps or a context from mxformat_alloc_context. Success replaces *options with the
// entries nobody used. Failures that reach the fail label free the context, even one the caller
// passed in, set *ps to null and leave *options as it was.
int mxformat_open_input(MXFormatContext **ps, const char *filename, const MXInputFormat *fmt,
                        MXDictionary **options)
{
    MXFormatContext *s = *ps;
    MXDictionary *tmp = nullptr;
    MXDictionary *given = nullptr;
    ID3v2ExtraMeta *id3v2_extra_meta = nullptr;
    bool header_read = false;
    int ret;

    if (!s && !(s = mxformat_alloc_context()))
        return MXERROR(ENOMEM);
    // Returns directly instead of going to fail: a struct with no class may not be laid out as
    // expected, so it is not freed here.
    if (!s->mx_class) {
        mx_log(nullptr, MX_LOG_ERROR,
               "Input context has not been properly allocated by mxformat_alloc_context() and is "
               "not NULL either\n");
        return MXERROR(EINVAL);
    }
    if (fmt)
        s->iformat = fmt;
    // Works on a copy, because each stage below removes the options it recognises.
    if (options && (ret = mx_dict_copy(&tmp, *options, 0)) < 0)
        goto fail;
    // Must be decided before init_input, which may set s->pb itself. The flag marks the context as
    // the caller's, and both the fail path and mxformat_close_input then leave it open.
    if (s->pb)
        s->flags |= MXFMT_FLAG_CUSTOM_IO;
    if ((ret = mx_opt_set_dict(s, &tmp)) < 0)
        goto fail;

    // Set before init_input so that qxio_open2_wrapper recognises the main input by its URL and
    // logs it at debug level.
    mx_freep(&s->url);
    if (!(s->url = mx_strdup(filename ? filename : ""))) {
        ret = MXERROR(ENOMEM);
        goto fail;
    }
    // This fixed-size array may hold a truncated name; s->url has the full one.
    mx_strlcpy(s->filename, filename ? filename : "", sizeof(s->filename));

    if ((ret = init_input(s, filename, &tmp)) < 0)
        goto fail;
    s->probe_score = ret;

    // Lists set on the session take precedence; otherwise those of the I/O context are copied, so
    // nested opens through the default opener obey the same limits.
    if (!s->protocol_whitelist && s->pb && s->pb->protocol_whitelist &&
        !(s->protocol_whitelist = mx_strdup(s->pb->protocol_whitelist))) {
        ret = MXERROR(ENOMEM);
        goto fail;
    }
    if (!s->protocol_blacklist && s->pb && s->pb->protocol_blacklist &&
        !(s->protocol_blacklist = mx_strdup(s->pb->protocol_blacklist))) {
        ret = MXERROR(ENOMEM);
        goto fail;
    }
    // Checked only now, because a probed format is not known until init_input returns.
    if (s->format_whitelist && mx_match_list(s->iformat->name, s->format_whitelist, ',') <= 0) {
        mx_log(s, MX_LOG_ERROR, "Format not on whitelist '%s'\n", s->format_whitelist);
        ret = MXERROR(EINVAL);
        goto fail;
    }

    // Comes before the ID3 and header reads, so both start after the skipped bytes.
    if (s->pb && s->skip_initial_bytes > 0)
        mxio_skip(s->pb, s->skip_initial_bytes);

    // Such a format needs a numbered name like "img%03d"; a null filename has no pattern and is
    // refused too.
    if ((s->iformat->flags & MXFMT_NEEDNUMBER) && !has_frame_number_pattern(filename)) {
        ret = MXERROR(EINVAL);
        goto fail;
    }

    // Marked unknown before the header is read, so that values the demuxer sets are kept.
    s->duration = s->start_time = MX_NOPTS_VALUE;

    if (s->iformat->priv_data_size > 0) {
        if (!(s->priv_data = mx_mallocz(size_t(s->iformat->priv_data_size)))) {
            ret = MXERROR(ENOMEM);
            goto fail;
        }
        // The private struct must begin with a class pointer, as the option calls look there for
        // the option table. Defaults come next and the user's options last, so that the user's
        // values win.
        if (s->iformat->priv_class) {
            *static_cast<const MXClass **>(s->priv_data) = s->iformat->priv_class;
            mx_opt_set_defaults(s->priv_data);
            if ((ret = mx_opt_set_dict(s->priv_data, &tmp)) < 0)
                goto fail;
        }
    }

    // Read before the demuxer's header, since ID3v2 tags normally stand at the front of the data.
    // Plain tags go to id3v2_meta, while other frames collect in id3v2_extra_meta for later.
    if (s->pb)
        qx_id3v2_read_dict(s->pb, &s->internal->id3v2_meta, ID3v2_DEFAULT_MAGIC,
                           &id3v2_extra_meta);

    // With MXFMT_FLAG_PRIV_OPT the header is left to mx_demuxer_open, giving the caller a chance
    // to set private options in between.
    if (!(s->flags & MXFMT_FLAG_PRIV_OPT)) {
        if (s->iformat->read_header2) {
            MXDictionary *left = nullptr;
            // The demuxer gets a copy of all the caller's options, not tmp, which has already lost
            // the entries used above. What it removes from left is then removed from tmp too, so
            // used entries are not returned to the caller.
            if (options && (ret = mx_dict_copy(&given, *options, 0)) < 0)
                goto fail;
            if (given && (ret = mx_dict_copy(&left, given, 0)) < 0)
                goto fail;
            ret = s->iformat->read_header2(s, &left);
            if (ret >= 0)
                drop_consumed(&tmp, given, left);
            // Freed before ret is tested, so success and failure both release it.
            mx_dict_free(&left);
            if (ret < 0)
                goto fail;
        } else if (s->iformat->read_header && (ret = s->iformat->read_header(s)) < 0) {
            goto fail;
        }
        // Set only after the header call succeeded: a demuxer whose read_header fails gets no
        // read_close call and must release its own state.
        header_read = true;
    }

    // Tags found by the demuxer take precedence. When ID3 tags are used instead, the dictionary is
    // moved, and clearing the old pointer prevents a double free.
    if (!s->metadata) {
        s->metadata = s->internal->id3v2_meta;
        s->internal->id3v2_meta = nullptr;
    } else if (s->internal->id3v2_meta) {
        const int level =
            (s->error_recognition & MX_EF_COMPLIANT) ? MX_LOG_ERROR : MX_LOG_WARNING;
        mx_log(s, level, "Discarding ID3 tags because more suitable tags were found.\n");
        mx_dict_free(&s->internal->id3v2_meta);
        // MX_EF_EXPLODE turns the discarded tags from a log message into a failed open.
        if (s->error_recognition & MX_EF_EXPLODE) {
            ret = MXERROR_INVALIDDATA;
            goto fail;
        }
    }

    if (id3v2_extra_meta) {
        const char *name = s->iformat->name ? s->iformat->name : "";
        if (!strcmp(name, "mp3") || !strcmp(name, "aac") || !strcmp(name, "tta")) {
            // The chain stops at the first error. It runs before the pictures are queued, so any
            // picture stream added here is included.
            if ((ret = qx_id3v2_parse_apic(s, &id3v2_extra_meta)) < 0 ||
                (ret = qx_id3v2_parse_chapters(s, &id3v2_extra_meta)) < 0 ||
                (ret = qx_id3v2_parse_priv(s, &id3v2_extra_meta)) < 0)
                goto fail;
        } else {
            mx_log(s, MX_LOG_DEBUG, "demuxer does not support additional id3 data, skipping\n");
        }
    }
    qx_id3v2_free_extra_meta(&id3v2_extra_meta);

    // Puts cover pictures in the raw packet buffer before normal reading begins.
    if ((ret = mxformat_queue_attached_pictures(s)) < 0)
        goto fail;

    // Zero means not set, so an offset recorded by the demuxer is kept. Otherwise the position
    // after the header is taken as the start of the data.
    if (!(s->flags & MXFMT_FLAG_PRIV_OPT) && s->pb && !s->internal->data_offset)
        s->internal->data_offset = mxio_tell(s->pb);
    s->internal->raw_packet_buffer_remaining_size = kRawPacketBufferSize;

    // New streams have need_context_update set, so this copies the parameters found by the header
    // into their codec contexts.
    for (unsigned i = 0; i < s->nb_streams; i++) {
        if ((ret = qx_update_stream_contexts(s, s->streams[i])) < 0)
            goto fail;
    }
    for (unsigned i = 0; i < s->nb_streams; i++)
        s->streams[i]->internal->orig_codec_id = s->streams[i]->codecpar->codec_id;

    // Hands the unused entries to the caller, who can check for misspelt options and must free the
    // dictionary.
    if (options) {
        mx_dict_free(options);
        *options = tmp;
    } else {
        mx_dict_free(&tmp);
    }
    mx_dict_free(&given);
    *ps = s;
    return 0;

// Can be reached from any step above, as the locals released here start out null.
fail:
    // A demuxer whose header was read owns state that only read_close releases.
    if (header_read && s->iformat->read_close)
        s->iformat->read_close(s);
    qx_id3v2_free_extra_meta(&id3v2_extra_meta);
    mx_dict_free(&tmp);
    mx_dict_free(&given);
    // Must precede mxformat_free_context, which does not close s->pb and would lose the pointer.
    if (s->pb && !(s->flags & MXFMT_FLAG_CUSTOM_IO))
        mxio_closep(&s->pb);
    mxformat_free_context(s);
    *ps = nullptr;
    return ret;
}

// Second half of an open made with MXFMT_FLAG_PRIV_OPT, which skipped the header. Unlike
// mxformat_open_input, it does not free s on failure; the caller still has to.
int mx_demuxer_open(MXFormatContext *s)
{
    if (!s || !s->iformat)
        return MXERROR(EINVAL);
    if (s->format_whitelist && mx_match_list(s->iformat->name, s->format_whitelist, ',') <= 0) {
        mx_log(s, MX_LOG_ERROR, "Format not on whitelist '%s'\n", s->format_whitelist);
        return MXERROR(EINVAL);
    }
    if (s->iformat->read_header) {
        const int ret = s->iformat->read_header(s);
        if (ret < 0)
            return ret;
    }
    if (s->pb && !s->internal->data_offset)
        s->internal->data_offset = mxio_tell(s->pb);
    return 0;
}

// Counterpart of mxformat_open_input. read_close runs while the context and its I/O are still
// usable; the I/O context is closed last, through a saved pointer, since s is gone by then.
void mxformat_close_input(MXFormatContext **ps)
{
    if (!ps || !*ps)
        return;
    MXFormatContext *s = *ps;
    MXIOContext *pb = s->pb;
    // These I/O contexts are not closed here: a custom one belongs to the caller, and a
    // MXFMT_NOFILE demuxer handles its own. The image2 format is exempt from the second rule.
    if ((s->iformat && (s->iformat->flags & MXFMT_NOFILE) &&
         !(s->iformat->name && !strcmp(s->iformat->name, "image2"))) ||
        (s->flags & MXFMT_FLAG_CUSTOM_IO))
        pb = nullptr;
    qx_flush_packet_queue(s);
    if (s->iformat && s->iformat->read_close)
        s->iformat->read_close(s);
    mxformat_free_context(s);
    *ps = nullptr;
    mxio_close(pb);
}

// Accepts null and partly built contexts. It neither calls read_close nor closes s->pb, so an
// opened input must go through mxformat_close_input.
void mxformat_free_context(MXFormatContext *s)
{
    if (!s)
        return;
    mx_opt_free(s);
    // Must run before priv_data is freed, as the option values and the class pointer live inside
    // it.
    if (s->iformat && s->iformat->priv_class && s->priv_data)
        mx_opt_free(s->priv_data);
    for (int i = int(s->nb_streams) - 1; i >= 0; i--)
        free_stream(&s->streams[i]);
    for (int i = int(s->nb_programs) - 1; i >= 0; i--) {
        mx_dict_free(&s->programs[i]->metadata);
        mx_freep(&s->programs[i]->stream_index);
        mx_freep(&s->programs[i]);
    }
    mx_freep(&s->programs);
    mx_freep(&s->priv_data);
    for (int i = int(s->nb_chapters) - 1; i >= 0; i--) {
        mx_dict_free(&s->chapters[i]->metadata);
        mx_freep(&s->chapters[i]);
    }
    mx_freep(&s->chapters);
    mx_dict_free(&s->metadata);
    if (s->internal)
        mx_dict_free(&s->internal->id3v2_meta);
    mx_freep(&s->streams);
    // The packet queue lives in s->internal, so it is emptied before that struct is freed.
    if (s->internal)
        qx_flush_packet_queue(s);
    mx_freep(&s->internal);
    mx_freep(&s->url);
    mx_free(s);
}

// Adds a stream at the end of s->streams and returns it, or null on failure. The context owns it,
// so the caller must not free it.
MXStream *mxformat_new_stream(MXFormatContext *s, const MXCodec *c)
{
    const unsigned ptr_limit = unsigned(INT_MAX / sizeof(MXStream *));
    // A negative max_streams allows no streams at all. Otherwise the smaller limit holds; with
    // 8-byte pointers ptr_limit is 268435455.
    const unsigned limit = s->max_streams < 0 ? 0 : std::min(unsigned(s->max_streams), ptr_limit);
    if (s->nb_streams >= limit) {
        if (unsigned(s->max_streams) < ptr_limit)
            mx_log(s, MX_LOG_ERROR,
                   "Number of streams exceeds max_streams parameter (%d), see the documentation "
                   "if you wish to increase it\n",
                   s->max_streams);
        return nullptr;
    }
    auto **streams = static_cast<MXStream **>(
        mx_realloc_array(s->streams, size_t(s->nb_streams) + 1, sizeof(MXStream *)));
    if (!streams)
        return nullptr;
    // Stored at once, because the old array may have moved. If a later step fails, there is merely
    // a spare slot, as nb_streams has not changed.
    s->streams = streams;

    auto *st = static_cast<MXStream *>(mx_mallocz(sizeof(MXStream)));
    if (!st)
        return nullptr;
    // Evaluation stops at the first failed allocation, and free_stream copes with the members
    // still null.
    if (!(st->info = static_cast<MXStreamInfo *>(mx_mallocz(sizeof(MXStreamInfo)))) ||
        !(st->codec = mxcodec_alloc_context3(c)) ||
        !(st->internal = static_cast<MXStreamInternal *>(mx_mallocz(sizeof(MXStreamInternal)))) ||
        !(st->codecpar = mxcodec_parameters_alloc()) ||
        !(st->internal->mxctx = mxcodec_alloc_context3(nullptr))) {
        free_stream(&st);
        return nullptr;
    }
    st->info->last_dts = MX_NOPTS_VALUE;
    st->index = int(s->nb_streams);
    // With an input format set, the stream starts with the MPEG clock of 90000 ticks per second
    // and 33-bit timestamps, which wrap after about 26.5 hours. A demuxer with another time base
    // calls mxpriv_set_pts_info again.
    if (s->iformat) {
        st->codec->bit_rate = 0;
        mxpriv_set_pts_info(st, 33, 1, 90000);
        st->cur_dts = kRelativeTsBase;
    } else {
        st->cur_dts = MX_NOPTS_VALUE;
    }
    st->start_time = MX_NOPTS_VALUE;
    st->duration = MX_NOPTS_VALUE;
    st->first_dts = MX_NOPTS_VALUE;
    st->probe_packets = kMaxProbePackets;
    st->pts_wrap_reference = MX_NOPTS_VALUE;
    st->pts_wrap_behavior = MX_PTS_WRAP_IGNORE;
    st->last_IP_pts = MX_NOPTS_VALUE;
    st->last_dts_for_order_check = MX_NOPTS_VALUE;
    for (int64_t &v : st->pts_buffer)
        v = MX_NOPTS_VALUE;
    st->sample_aspect_ratio = mx_make_q(0, 1);
    st->info->fps_first_dts = MX_NOPTS_VALUE;
    st->info->fps_last_dts = MX_NOPTS_VALUE;
    st->inject_global_side_data = s->internal->inject_global_side_data;
    // Makes the first qx_update_stream_contexts call copy the parameters.
    st->internal->need_context_update = 1;
    // The stream joins the array only once complete, and its position matches the index set above.
    s->streams[s->nb_streams++] = st;
    return st;
}

// Calling it again with a known id returns the same program with its timing fields reset, while
// its stream list, metadata and discard setting are kept.
MXProgram *mx_new_program(MXFormatContext *s, int id)
{
    mx_log(s, MX_LOG_TRACE, "new_program: id=0x%04x\n", id);
    MXProgram *program = nullptr;
    for (unsigned i = 0; i < s->nb_programs; i++)
        if (s->programs[i]->id == id)
            program = s->programs[i];
    if (!program) {
        program = static_cast<MXProgram *>(mx_mallocz(sizeof(MXProgram)));
        if (!program)
            return nullptr;
        if (!append_ptr(&s->programs, &s->nb_programs, program)) {
            mx_free(program);
            return nullptr;
        }
        program->discard = MXDISCARD_NONE;
    }
    program->id = id;
    program->pts_wrap_reference = MX_NOPTS_VALUE;
    program->pts_wrap_behavior = MX_PTS_WRAP_IGNORE;
    program->start_time = MX_NOPTS_VALUE;
    program->end_time = MX_NOPTS_VALUE;
    return program;
}

// An unknown progid, an index already listed or a failed allocation leaves the program lists as
// they were, and only an invalid index is logged.
void mx_program_add_stream_index(MXFormatContext *s, int progid, unsigned int idx)
{
    if (idx >= s->nb_streams) {
        mx_log(s, MX_LOG_ERROR, "stream index %d is not valid\n", int(idx));
        return;
    }
    for (unsigned i = 0; i < s->nb_programs; i++) {
        MXProgram *program = s->programs[i];
        if (program->id != progid)
            continue;
        for (unsigned j = 0; j < program->nb_stream_indexes; j++)
            if (program->stream_index[j] == idx)
                return;
        auto *grown = static_cast<unsigned *>(mx_realloc_array(
            program->stream_index, size_t(program->nb_stream_indexes) + 1, sizeof(unsigned)));
        if (!grown)
            return;
        program->stream_index = grown;
        program->stream_index[program->nb_stream_indexes++] = idx;
        return;
    }
}

// Finds the programs holding a stream one at a time. With stream 3 in the first and third program,
// a null last gives the first, passing that gives the third, and passing the third gives null.
MXProgram *mx_find_program_from_stream(MXFormatContext *s, MXProgram *last, int s_idx)
{
    for (unsigned i = 0; i < s->nb_programs; i++) {
        if (s->programs[i] == last) {
            // Clearing last marks the resume point, so matching starts with the next program.
            last = nullptr;
        } else if (!last) {
            for (unsigned j = 0; j < s->programs[i]->nb_stream_indexes; j++)
                if (s->programs[i]->stream_index[j] == unsigned(s_idx))
                    return s->programs[i];
        }
    }
    return nullptr;
}

int mxformat_queue_attached_pictures(MXFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        MXStream *st = s->streams[i];
        if (!(st->disposition & MX_DISPOSITION_ATTACHED_PIC) || st->discard >= MXDISCARD_ALL)
            continue;
        // An empty picture is skipped with a warning and does not fail the open.
        if (st->attached_pic.size <= 0) {
            mx_log(s, MX_LOG_WARNING, "Attached picture on stream %d has invalid size, ignoring\n",
                   int(i));
            continue;
        }
        // The queue takes its own reference, so st->attached_pic stays valid until free_stream
        // releases it.
        const int ret =
            qx_packet_list_put(&s->internal->raw_packet_buffer, &s->internal->raw_packet_buffer_end,
                               &st->attached_pic, QX_PACKETLIST_FLAG_REF_PACKET);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Sockets need no set-up on the targets of this build and TLS is not built
// in yet; both stay hooks for the transports that need them.
int mxformat_network_init(void) { return 0; }

int mxformat_network_deinit(void) { return 0; }

unsigned mxformat_version(void) { return MXFORMAT_VERSION_INT; }

const char *mxformat_configuration(void) { return mxutil_configuration(); }

const char *mxformat_license(void) { return mxutil_license(); }

// ---- Accessors ----------------------------------------------------------------

int mx_format_get_probe_score(const MXFormatContext *s) { return s->probe_score; }
MXCodec *mx_format_get_video_codec(const MXFormatContext *s) { return s->video_codec; }
void mx_format_set_video_codec(MXFormatContext *s, MXCodec *c) { s->video_codec = c; }
MXCodec *mx_format_get_audio_codec(const MXFormatContext *s) { return s->audio_codec; }
void mx_format_set_audio_codec(MXFormatContext *s, MXCodec *c) { s->audio_codec = c; }
MXCodec *mx_format_get_subtitle_codec(const MXFormatContext *s) { return s->subtitle_codec; }
void mx_format_set_subtitle_codec(MXFormatContext *s, MXCodec *c) { s->subtitle_codec = c; }
MXCodec *mx_format_get_data_codec(const MXFormatContext *s) { return s->data_codec; }
void mx_format_set_data_codec(MXFormatContext *s, MXCodec *c) { s->data_codec = c; }
int mx_format_get_metadata_header_padding(const MXFormatContext *s)
{
    return s->metadata_header_padding;
}
void mx_format_set_metadata_header_padding(MXFormatContext *s, int c)
{
    s->metadata_header_padding = c;
}
void *mx_format_get_opaque(const MXFormatContext *s) { return s->opaque; }
// Stores the pointer only; mxformat_free_context does not free what it points to.
void mx_format_set_opaque(MXFormatContext *s, void *opaque) { s->opaque = opaque; }
mx_format_control_message mx_format_get_control_message_cb(const MXFormatContext *s)
{
    return s->control_message_cb;
}
void mx_format_set_control_message_cb(MXFormatContext *s, mx_format_control_message cb)
{
    s->control_message_cb = cb;
}
MXOpenCallback mx_format_get_open_cb(const MXFormatContext *s) { return s->open_cb; }
// Read by qxio_open2_wrapper, so it has no effect once s->io_open is replaced. Setting null brings
// back the default opener with its protocol lists.
void mx_format_set_open_cb(MXFormatContext *s, MXOpenCallback cb) { s->open_cb = cb; }
MXRational mx_stream_get_r_frame_rate(const MXStream *s) { return s->r_frame_rate; }
void mx_stream_set_r_frame_rate(MXStream *s, MXRational r) { s->r_frame_rate = r; }
// The stream keeps ownership of the parser, so the pointer must not be used after the stream is
// freed.
MXCodecParserContext *mx_stream_get_parser(const MXStream *s) { return s->parser; }
int64_t mx_stream_get_end_pts(const MXStream *) { return MX_NOPTS_VALUE; }
// Sets the flag on existing streams, while mxformat_new_stream copies it to later ones, so it may
// be called before or after streams appear.
void mx_format_inject_global_side_data(MXFormatContext *s)
{
    s->internal->inject_global_side_data = 1;
    for (unsigned i = 0; i < s->nb_streams; i++)
        s->streams[i]->inject_global_side_data = 1;
}
enum MXDurationEstimationMethod
mx_fmt_ctx_get_duration_estimation_method(const MXFormatContext *ctx)
{
    return ctx->duration_estimation_method;
}

}  // extern "C"
