// Bitstream filters: instances, the null filter, filter lists and the older
// one-call interface.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "libmxcodec/bsf.h"
#include "libmxcodec/bsf_internal.h"
#include "libmxutil/bprint.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/opt.h"

namespace {

// Moves packets through filter instances that hold at most one pending packet. mx_bsf_send_packet
// stores it in the instance's buffer_pkt, and mx_bsf_receive_packet runs the filter callback,
// which takes it out again with one of the qx_bsf_get_packet functions. An empty packet, with
// neither data nor side data, marks the end of the stream, so one with side data alone still
// counts as content. A list is itself a filter that drives its members through the same calls. The
// one-call interface at the end wraps an instance that it creates on first use.
bool packet_is_empty(const MXPacket *pkt) { return !pkt->data && !pkt->side_data_elems; }

// ---- null ------------------------------------------------------------------

int null_filter(MXBSFContext *ctx, MXPacket *out) { return qx_bsf_get_packet_ref(ctx, out); }

// With no codec list, class, private data or callbacks for set-up and closing, this accepts any
// codec and only hands the packet on.
constexpr MXBitStreamFilter kNullFilter = {
    "null", nullptr, nullptr, 0, nullptr, null_filter, nullptr,
};

// The filters that can be found by name or iteration. kListFilter is left out, so a list can only
// come from mx_bsf_list_finalize.
const MXBitStreamFilter *const kFilters[] = {&kNullFilter};

// ---- list ------------------------------------------------------------------

struct BSFListContext {
    // Must stay the first member: mx_bsf_alloc writes the class pointer to the start of the
    // private data.
    const MXClass *mx_class;
    // Owned, both the array and its members; taken over from an MXBSFList.
    MXBSFContext **bsfs;
    int nb_bsfs;
    int idx;         // the member to feed next
    int flushed_idx; // members before this one have reached their end
    // Built on first request by list_item_name and kept until the list is closed.
    char *item_name;
};

// Initialises the members in order, feeding the output parameters and time base of one into the
// next. The last member's output becomes the list's own; an empty list copies its input. After a
// failure the members stay in the list and are freed by list_close.
int list_init(MXBSFContext *bsf)
{
    auto *lst = static_cast<BSFListContext *>(bsf->priv_data);
    const MXCodecParameters *par = bsf->par_in;
    MXRational tb = bsf->time_base_in;
    for (int i = 0; i < lst->nb_bsfs; i++) {
        int ret = mxcodec_parameters_copy(lst->bsfs[i]->par_in, par);
        if (ret < 0)
            return ret;
        lst->bsfs[i]->time_base_in = tb;
        if ((ret = mx_bsf_init(lst->bsfs[i])) < 0)
            return ret;
        par = lst->bsfs[i]->par_out;
        tb = lst->bsfs[i]->time_base_out;
    }
    bsf->time_base_out = tb;
    return mxcodec_parameters_copy(bsf->par_out, par);
}

// Walks down the chain with each packet and back up for more, so that the
// end of the stream reaches the members one after the other.
int list_filter(MXBSFContext *bsf, MXPacket *out)
{
    auto *lst = static_cast<BSFListContext *>(bsf->priv_data);
    if (!lst->nb_bsfs)
        return qx_bsf_get_packet_ref(bsf, out);

    int ret;
    for (;;) {
        // Members before idx may still hold output, so they are drained before new input is taken.
        // With two members a packet moves idx from 0 to 2 and is returned; the next call gets
        // EAGAIN from both, steps back to 0 and asks for input.
        if (lst->idx > lst->flushed_idx) {
            ret = mx_bsf_receive_packet(lst->bsfs[lst->idx - 1], out);
            if (ret == MXERROR(EAGAIN)) {
                lst->idx--;
                continue;
            } else if (ret == MXERROR_EOF) {
                // This member is finished. Raising flushed_idx makes the next pass skip it and
                // read the list's own input, which reports the end again and so passes it to the
                // following member.
                lst->flushed_idx = lst->idx;
                continue;
            } else if (ret < 0) {
                break;
            }
        } else {
            ret = qx_bsf_get_packet_ref(bsf, out);
            if (ret == MXERROR_EOF)
                lst->idx = lst->flushed_idx;
            else if (ret < 0)
                break;
        }

        // Past the last member, out holds a finished packet or ret is the end of the whole list.
        if (lst->idx >= lst->nb_bsfs)
            break;
        // Only the first unfinished member is told of the end; the ones after it may still get
        // packets from it.
        const bool send_eof = ret == MXERROR_EOF && lst->idx == lst->flushed_idx;
        ret = mx_bsf_send_packet(lst->bsfs[lst->idx], send_eof ? nullptr : out);
        if (ret < 0)
            break;
        lst->idx++;
    }
    // Leaves out blank on every error, including a member's refusal to take the packet.
    if (ret < 0)
        mx_packet_unref(out);
    return ret;
}

// Also correct for a list that was never initialised, since mx_bsf_free calls it whenever private
// data exists. The private data itself is freed by the caller.
void list_close(MXBSFContext *bsf)
{
    auto *lst = static_cast<BSFListContext *>(bsf->priv_data);
    for (int i = 0; i < lst->nb_bsfs; i++)
        mx_bsf_free(&lst->bsfs[i]);
    mx_freep(&lst->bsfs);
    lst->nb_bsfs = 0;
    mx_freep(&lst->item_name);
}

// Gives names such as "bsf_list(null,null)" for log messages. The text buffer is limited to 128
// bytes, so a long list is cut short, and a plain "bsf_list" stands in if the string cannot be
// allocated.
const char *list_item_name(void *obj)
{
    auto *lst = static_cast<BSFListContext *>(obj);
    if (!lst->nb_bsfs)
        return "null";
    if (!lst->item_name) {
        MXBPrint bp;
        mx_bprint_init(&bp, 16, 128);
        mx_bprintf(&bp, "bsf_list(");
        for (int i = 0; i < lst->nb_bsfs; i++)
            mx_bprintf(&bp, i ? ",%s" : "%s", lst->bsfs[i]->filter->name);
        mx_bprintf(&bp, ")");
        mx_bprint_finalize(&bp, &lst->item_name);
    }
    return lst->item_name ? lst->item_name : "bsf_list";
}

constexpr MXOption kNoOptions[] = {{}};

constexpr MXClass kListClass = {
    "bsf_list", list_item_name, kNoOptions, MXUTIL_VERSION_INT, 0, 0,
    nullptr,    nullptr,        MX_CLASS_CATEGORY_BITSTREAM_FILTER, nullptr, nullptr,
};

// mx_bsf_alloc zeroes the private data, so idx and flushed_idx start at 0 without any work in
// list_init.
constexpr MXBitStreamFilter kListFilter = {
    "bsf_list", nullptr, &kListClass, sizeof(BSFListContext), list_init, list_filter, list_close,
};

// ---- instance class ----------------------------------------------------------

const char *bsf_item_name(void *obj)
{
    auto *ctx = static_cast<MXBSFContext *>(obj);
    if (!ctx->filter)
        return "unknown";
    // The private data is still null while mx_bsf_alloc is building the instance, hence the second
    // test.
    if (ctx->filter == &kListFilter && ctx->priv_data)
        return list_item_name(ctx->priv_data);
    return ctx->filter->name;
}

// Exposes the private data as the only child, and only if it has a class. This is how an option
// search with MX_OPT_SEARCH_CHILDREN reaches the filter's own options.
void *bsf_child_next(void *obj, void *prev)
{
    auto *ctx = static_cast<MXBSFContext *>(obj);
    if (!prev && ctx->filter && ctx->filter->priv_class)
        return ctx->priv_data;
    return nullptr;
}

const MXClass *bsf_child_class_next(const MXClass *prev)
{
    void *iter = nullptr;
    const MXBitStreamFilter *f;
    // Skips to the filter that owns prev. Both loops share iter, so the second one resumes just
    // after it.
    if (prev) {
        while ((f = mx_bsf_iterate(&iter)))
            if (f->priv_class == prev)
                break;
    }
    while ((f = mx_bsf_iterate(&iter)))
        if (f->priv_class)
            return f->priv_class;
    return nullptr;
}

constexpr MXClass kBSFClass = {
    "MXBSFContext", bsf_item_name, kNoOptions, MXUTIL_VERSION_INT, 0, 0, bsf_child_next,
    bsf_child_class_next, MX_CLASS_CATEGORY_BITSTREAM_FILTER, nullptr, nullptr,
};

// Applies "name[=k=v:k=v]" to the list.
int parse_single(const char *text, MXBSFList *lst)
{
    char *buf = mx_strdup(text);
    if (!buf)
        return MXERROR(ENOMEM);
    char *opts = nullptr;
    MXDictionary *dict = nullptr;
    int ret = 0;
    // Cuts at the first "=" only: "f=a=1:b=2" gives the name "f" and leaves "a=1:b=2" in opts.
    // Text made up of "=" alone has no name and is refused.
    const char *name = mx_strtok(buf, "=", &opts);
    if (!name) {
        ret = MXERROR(EINVAL);
    } else if (opts && *opts && (ret = mx_dict_parse_string(&dict, opts, "=", ":", 0)) < 0) {
        mx_log(nullptr, MX_LOG_ERROR, "Cannot parse the options of bitstream filter '%s'\n", name);
    } else if ((ret = mx_bsf_list_append2(lst, name, &dict)) >= 0 && mx_dict_count(dict)) {
        // The member was appended; the list as a whole is refused below.
        const MXDictionaryEntry *e = mx_dict_get(dict, "", nullptr, MX_DICT_FLAG_PREFIX);
        mx_log(nullptr, MX_LOG_ERROR, "Bitstream filter '%s' has no option '%s'\n", name, e->key);
        ret = MXERROR_OPTION_NOT_FOUND;
    }
    // name points into buf and the entry's key into dict, so both are freed only after the
    // messages.
    mx_dict_free(&dict);
    mx_free(buf);
    return ret;
}

}  // namespace

// Owns the array and the filters in it until mx_bsf_list_finalize hands them on.
struct MXBSFList {
    MXBSFContext **bsfs;
    int nb_bsfs;
};

extern "C" {

const MXBitStreamFilter *mx_bsf_get_by_name(const char *name)
{
    if (!name)
        return nullptr;
    for (const MXBitStreamFilter *f : kFilters)
        if (!strcmp(f->name, name))
            return f;
    return nullptr;
}

// The cursor is the next index kept in the pointer value; at the end it is left unchanged, so
// further calls also return null.
const MXBitStreamFilter *mx_bsf_iterate(void **opaque)
{
    const auto i = reinterpret_cast<uintptr_t>(*opaque);
    if (i >= std::size(kFilters))
        return nullptr;
    *opaque = reinterpret_cast<void *>(i + 1);
    return kFilters[i];
}

const MXBitStreamFilter *mx_bsf_next(void **opaque) { return mx_bsf_iterate(opaque); }

const MXClass *mx_bsf_get_class(void) { return &kBSFClass; }

// Builds a zero-filled instance, so that mx_bsf_free can undo it from any stage. A null filter
// gives MXERROR(EINVAL); on failure *pctx stays null.
int mx_bsf_alloc(const MXBitStreamFilter *filter, MXBSFContext **pctx)
{
    *pctx = nullptr;
    if (!filter)
        return MXERROR(EINVAL);
    auto *ctx = static_cast<MXBSFContext *>(mx_mallocz(sizeof(MXBSFContext)));
    if (!ctx)
        return MXERROR(ENOMEM);
    ctx->mx_class = &kBSFClass;
    // Set before anything can fail, because mx_bsf_free reads ctx->filter without a test.
    ctx->filter = filter;
    ctx->par_in = mxcodec_parameters_alloc();
    ctx->par_out = mxcodec_parameters_alloc();
    ctx->internal = static_cast<MXBSFInternal *>(mx_mallocz(sizeof(MXBSFInternal)));
    if (!ctx->par_in || !ctx->par_out || !ctx->internal ||
        !(ctx->internal->buffer_pkt = mx_packet_alloc()))
        goto fail;
    mx_opt_set_defaults(ctx);
    if (filter->priv_data_size) {
        ctx->priv_data = mx_mallocz((size_t)filter->priv_data_size);
        if (!ctx->priv_data)
            goto fail;
        if (filter->priv_class) {
            *static_cast<const MXClass **>(ctx->priv_data) = filter->priv_class;
            // Needs the class pointer stored just above, through which the options are found.
            mx_opt_set_defaults(ctx->priv_data);
        }
    }
    *pctx = ctx;
    return 0;
fail:
    mx_bsf_free(&ctx);
    return MXERROR(ENOMEM);
}

int mx_bsf_init(MXBSFContext *ctx)
{
    const MXBitStreamFilter *f = ctx->filter;
    // No list means any codec. MX_CODEC_ID_NONE ends the list, so an input whose codec is NONE is
    // refused by every filter that has one.
    if (f->codec_ids) {
        int i = 0;
        while (f->codec_ids[i] != MX_CODEC_ID_NONE && f->codec_ids[i] != ctx->par_in->codec_id)
            i++;
        if (f->codec_ids[i] == MX_CODEC_ID_NONE) {
            const MXCodecDescriptor *desc = mxcodec_descriptor_get(ctx->par_in->codec_id);
            mx_log(ctx, MX_LOG_ERROR,
                   "Codec '%s' (%d) is not supported by the bitstream filter '%s'. Supported "
                   "codecs are: ",
                   desc ? desc->name : "unknown", (int)ctx->par_in->codec_id, f->name);
            for (i = 0; f->codec_ids[i] != MX_CODEC_ID_NONE; i++) {
                desc = mxcodec_descriptor_get(f->codec_ids[i]);
                mx_log(ctx, MX_LOG_ERROR, "%s (%d) ", desc ? desc->name : "unknown",
                       (int)f->codec_ids[i]);
            }
            mx_log(ctx, MX_LOG_ERROR, "\n");
            return MXERROR(EINVAL);
        }
    }
    // Output starts as a copy of the input, so a filter without an init callback needs to do
    // nothing. This has to come before init, which may change par_out and time_base_out, as
    // list_init does.
    int ret = mxcodec_parameters_copy(ctx->par_out, ctx->par_in);
    if (ret < 0)
        return ret;
    ctx->time_base_out = ctx->time_base_in;
    if (f->init && (ret = f->init(ctx)) < 0)
        return ret;
    return 0;
}

// Only one packet can wait at a time. On success the caller's packet is left blank; when
// MXERROR(EAGAIN) is returned it is untouched and can be sent again after a receive.
int mx_bsf_send_packet(MXBSFContext *ctx, MXPacket *pkt)
{
    MXBSFInternal *in = ctx->internal;
    const bool pending = !packet_is_empty(in->buffer_pkt);
    if (!pkt || packet_is_empty(pkt)) {
        // The end of the stream waits until the pending packet is taken.
        if (pending)
            return MXERROR(EAGAIN);
        // Nothing here clears this again, so the end is final; repeating the end marker returns 0.
        in->eof = 1;
        return 0;
    }
    if (in->eof) {
        mx_log(ctx, MX_LOG_ERROR, "A non-NULL packet sent after an EOF.\n");
        return MXERROR(EINVAL);
    }
    if (pending)
        return MXERROR(EAGAIN);
    // The packet is kept after this call returns, so its data must be reference-counted rather
    // than borrowed from the caller.
    const int ret = mx_packet_make_refcounted(pkt);
    if (ret < 0)
        return ret;
    mx_packet_move_ref(in->buffer_pkt, pkt);
    return 0;
}

int mx_bsf_receive_packet(MXBSFContext *ctx, MXPacket *pkt)
{
    return ctx->filter->filter(ctx, pkt);
}

// Hands over the stored packet object itself, which the caller then owns.
int qx_bsf_get_packet(MXBSFContext *ctx, MXPacket **pkt)
{
    MXBSFInternal *in = ctx->internal;
    if (packet_is_empty(in->buffer_pkt))
        return in->eof ? MXERROR_EOF : MXERROR(EAGAIN);
    // Allocated before the exchange, so that running out of memory leaves the pending packet in
    // place.
    MXPacket *fresh = mx_packet_alloc();
    if (!fresh)
        return MXERROR(ENOMEM);
    *pkt = in->buffer_pkt;
    in->buffer_pkt = fresh;
    return 0;
}

// Moves the contents into the caller's packet instead, so nothing is allocated. An empty buffer
// means the end once eof is set, otherwise that more input is needed.
int qx_bsf_get_packet_ref(MXBSFContext *ctx, MXPacket *pkt)
{
    MXBSFInternal *in = ctx->internal;
    if (packet_is_empty(in->buffer_pkt))
        return in->eof ? MXERROR_EOF : MXERROR(EAGAIN);
    mx_packet_move_ref(pkt, in->buffer_pkt);
    return 0;
}

// Also takes instances that are only partly built. The close callback and the option clean-up come
// first, as both still use the private data.
void mx_bsf_free(MXBSFContext **pctx)
{
    if (!pctx || !*pctx)
        return;
    MXBSFContext *ctx = *pctx;
    if (ctx->filter->close && ctx->priv_data)
        ctx->filter->close(ctx);
    if (ctx->filter->priv_class && ctx->priv_data)
        mx_opt_free(ctx->priv_data);
    mx_opt_free(ctx);
    if (ctx->internal)
        mx_packet_free(&ctx->internal->buffer_pkt);
    mx_freep(&ctx->internal);
    mx_freep(&ctx->priv_data);
    mxcodec_parameters_free(&ctx->par_in);
    mxcodec_parameters_free(&ctx->par_out);
    mx_freep(pctx);
}

int mx_bsf_get_null_filter(MXBSFContext **bsf) { return mx_bsf_alloc(&kNullFilter, bsf); }

MXBSFList *mx_bsf_list_alloc(void)
{
    return static_cast<MXBSFList *>(mx_mallocz(sizeof(MXBSFList)));
}

void mx_bsf_list_free(MXBSFList **lst)
{
    if (!lst || !*lst)
        return;
    for (int i = 0; i < (*lst)->nb_bsfs; i++)
        mx_bsf_free(&(*lst)->bsfs[i]);
    mx_free((*lst)->bsfs);
    mx_freep(lst);
}

// Ownership passes to the list only on success; after a failure bsf still belongs to the caller,
// as mx_bsf_list_append2 relies on.
int mx_bsf_list_append(MXBSFList *lst, MXBSFContext *bsf)
{
    return mx_dynarray_add_nofree(&lst->bsfs, &lst->nb_bsfs, bsf);
}

int mx_bsf_list_append2(MXBSFList *lst, const char *bsf_name, MXDictionary **options)
{
    const MXBitStreamFilter *filter = mx_bsf_get_by_name(bsf_name);
    if (!filter) {
        mx_log(nullptr, MX_LOG_ERROR, "Unknown bitstream filter '%s'\n",
               bsf_name ? bsf_name : "(null)");
        return MXERROR_BSF_NOT_FOUND;
    }
    MXBSFContext *bsf;
    int ret = mx_bsf_alloc(filter, &bsf);
    if (ret < 0)
        return ret;
    // Options that are not recognised stay in *options and are not an error here; parse_single
    // checks for them.
    if (options && (ret = mx_opt_set_dict2(bsf, options, MX_OPT_SEARCH_CHILDREN)) < 0) {
        mx_bsf_free(&bsf);
        return ret;
    }
    if ((ret = mx_bsf_list_append(lst, bsf)) < 0)
        mx_bsf_free(&bsf);
    return ret;
}

// A single member is returned as it is, without a list around it; any other count, zero included,
// gives a list filter. If that cannot be allocated, *lst is kept and the caller must still free
// it.
int mx_bsf_list_finalize(MXBSFList **lst, MXBSFContext **bsf)
{
    int ret = 0;
    if ((*lst)->nb_bsfs == 1) {
        *bsf = (*lst)->bsfs[0];
        mx_freep(&(*lst)->bsfs);
        (*lst)->nb_bsfs = 0;
    } else {
        if ((ret = mx_bsf_alloc(&kListFilter, bsf)) < 0)
            return ret;
        auto *ctx = static_cast<BSFListContext *>((*bsf)->priv_data);
        // The array changes owner here, so only the MXBSFList structure itself is freed below.
        ctx->bsfs = (*lst)->bsfs;
        ctx->nb_bsfs = (*lst)->nb_bsfs;
    }
    mx_freep(lst);
    return ret;
}

int mx_bsf_list_parse_str(const char *str, MXBSFContext **bsf)
{
    *bsf = nullptr;
    if (!str || !*str)
        return mx_bsf_get_null_filter(bsf);
    MXBSFList *lst = mx_bsf_list_alloc();
    if (!lst)
        return MXERROR(ENOMEM);
    char *dup = mx_strdup(str);
    int ret = dup ? 0 : MXERROR(ENOMEM);
    char *save = nullptr;
    // The first mx_strtok call gets the string, later ones null to continue from save. Empty items
    // are skipped, so "," yields none and ends up as the null filter.
    for (char *p = dup; ret >= 0;) {
        const char *item = mx_strtok(p, ",", &save);
        if (!item)
            break;
        ret = parse_single(item, lst);
        p = nullptr;
    }
    if (ret >= 0 && !lst->nb_bsfs)
        ret = mx_bsf_get_null_filter(bsf);
    else if (ret >= 0)
        ret = mx_bsf_list_finalize(&lst, bsf);
    // Null after a successful finalize, which makes this a no-op; otherwise it frees the members
    // gathered so far.
    mx_bsf_list_free(&lst);
    mx_free(dup);
    return ret;
}

// ---- older interface -----------------------------------------------------------

struct BSFCompatContext {
    // Null until the first mx_bitstream_filter_filter call, which has the codec context needed for
    // the set-up.
    MXBSFContext *ctx;
    // Set once the extradata has been dealt with, so that later calls leave the codec context
    // alone.
    int extradata_updated;
};

void mx_register_bitstream_filter(MXBitStreamFilter *) {}

// Finds f again from the start on each call, as no cursor is kept. A filter outside kFilters gives
// null.
const MXBitStreamFilter *mx_bitstream_filter_next(const MXBitStreamFilter *f)
{
    void *iter = nullptr;
    const MXBitStreamFilter *cur;
    if (!f)
        return mx_bsf_iterate(&iter);
    while ((cur = mx_bsf_iterate(&iter)))
        if (cur == f)
            return mx_bsf_iterate(&iter);
    return nullptr;
}

MXBitStreamFilterContext *mx_bitstream_filter_init(const char *name)
{
    const MXBitStreamFilter *filter = mx_bsf_get_by_name(name);
    if (!filter)
        return nullptr;
    auto *ctx =
        static_cast<MXBitStreamFilterContext *>(mx_mallocz(sizeof(MXBitStreamFilterContext)));
    if (!ctx)
        return nullptr;
    ctx->priv_data = mx_mallocz(sizeof(BSFCompatContext));
    if (!ctx->priv_data) {
        mx_free(ctx);
        return nullptr;
    }
    ctx->filter = filter;
    return ctx;
}

void mx_bitstream_filter_close(MXBitStreamFilterContext *bsfc)
{
    if (!bsfc)
        return;
    auto *priv = static_cast<BSFCompatContext *>(bsfc->priv_data);
    if (priv)
        mx_bsf_free(&priv->ctx);
    mx_freep(&bsfc->priv_data);
    // args is freed here, so a caller that sets it must use memory from the library's allocator.
    mx_freep(&bsfc->args);
    mx_free(bsfc);
}

// Sends one buffer and returns at most one packet. The result is 1 with a new buffer, 0 with
// *poutbuf null when the filter has no output yet or has ended, or a negative error.
int mx_bitstream_filter_filter(MXBitStreamFilterContext *bsfc, MXCodecContext *avctx,
                               const char *args, uint8_t **poutbuf, int *poutbuf_size,
                               const uint8_t *buf, int buf_size, int)
{
    auto *priv = static_cast<BSFCompatContext *>(bsfc->priv_data);
    int ret;
    if (!priv->ctx) {
        if ((ret = mx_bsf_alloc(bsfc->filter, &priv->ctx)) < 0)
            return ret;
        if ((ret = mxcodec_parameters_from_context(priv->ctx->par_in, avctx)) < 0)
            return ret;
        priv->ctx->time_base_in = avctx->time_base;
        // The args of this call take precedence over the text stored in the wrapper.
        const char *opts = args ? args : bsfc->args;
        if (opts && bsfc->filter->priv_class) {
            const MXOption *opt = mx_opt_next(priv->ctx->priv_data, nullptr);
            // Lets the first option be given by value alone: if it is named x, "5" means "x=5".
            const char *shorthand[2] = {opt ? opt->name : nullptr, nullptr};
            if ((ret = mx_opt_set_from_string(priv->ctx->priv_data, opts, shorthand, "=", ":")) < 0)
                return ret;
        }
        if ((ret = mx_bsf_init(priv->ctx)) < 0)
            return ret;
    }

    MXPacket pkt;
    mx_init_packet(&pkt);
    // Only borrowed; mx_bsf_send_packet makes the data reference-counted. A null buf makes the
    // packet empty and so marks the end of the stream.
    pkt.data = const_cast<uint8_t *>(buf);
    pkt.size = buf_size;
    if ((ret = mx_bsf_send_packet(priv->ctx, &pkt)) < 0)
        return ret;

    *poutbuf = nullptr;
    *poutbuf_size = 0;
    ret = mx_bsf_receive_packet(priv->ctx, &pkt);
    if (ret == MXERROR(EAGAIN) || ret == MXERROR_EOF)
        return 0;
    if (ret < 0)
        return ret;
    *poutbuf = static_cast<uint8_t *>(mx_malloc((size_t)pkt.size + MX_INPUT_BUFFER_PADDING_SIZE));
    if (!*poutbuf) {
        mx_packet_unref(&pkt);
        return MXERROR(ENOMEM);
    }
    *poutbuf_size = pkt.size;
    memcpy(*poutbuf, pkt.data, (size_t)pkt.size);
    // Readers may run past the end of the data, so the padding must be zeroed.
    memset(*poutbuf + pkt.size, 0, MX_INPUT_BUFFER_PADDING_SIZE);
    mx_packet_unref(&pkt);

    // Only one packet can be returned; drop the rest.
    while (ret >= 0) {
        // Empties the filter, since a packet left pending would make the next send fail with
        // MXERROR(EAGAIN).
        ret = mx_bsf_receive_packet(priv->ctx, &pkt);
        mx_packet_unref(&pkt);
    }

    if (!priv->extradata_updated) {
        const MXCodecParameters *out = priv->ctx->par_out;
        if (out->extradata_size > 0 && (!args || !strstr(args, "private_spspps_buf"))) {
            mx_freep(&avctx->extradata);
            // Cleared together with the pointer, so a failed allocation leaves no size without
            // data. The updated flag is then still 0 and the next output tries again.
            avctx->extradata_size = 0;
            avctx->extradata = static_cast<uint8_t *>(
                mx_mallocz((size_t)out->extradata_size + MX_INPUT_BUFFER_PADDING_SIZE));
            if (!avctx->extradata)
                return MXERROR(ENOMEM);
            memcpy(avctx->extradata, out->extradata, (size_t)out->extradata_size);
            avctx->extradata_size = out->extradata_size;
        }
        priv->extradata_updated = 1;
    }
    return 1;
}

}  // extern "C"
