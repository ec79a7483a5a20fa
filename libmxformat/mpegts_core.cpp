// Transport-packet handling shared by the MPEG-TS demuxers: sync-byte
// statistics, PID filters, PSI sections (PAT, PMT, SDT) with CRC checks,
// stream-type and descriptor tables, and PES reassembly.
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/mpegts_internal.h"
#include "libmxutil/crc.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/log_internal.h"
#include "libmxutil/mem.h"

namespace {

// ---- Bytes ---------------------------------------------------------------------

inline unsigned rb16(const uint8_t *p) { return unsigned(p[0]) << 8 | p[1]; }
// The first byte is widened before the shift because a promoted int could not hold a top byte of
// 0x80 or more shifted by 24.
inline uint32_t rb32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Puts the first byte lowest, the order in which the registration tags are compared with the tag
// constants below.
inline uint32_t rl32(const uint8_t *p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Returns the byte, 0 to 255, or a negative error at the end. The pointer moves only on success,
// so callers can test for a negative value and still know where they are.
int get8(const uint8_t **pp, const uint8_t *p_end)
{
    const uint8_t *p = *pp;
    if (p >= p_end)
        return MXERROR_INVALIDDATA;
    *pp = p + 1;
    return *p;
}

// A single byte left over is an error and is not consumed. Successful values are 0 to 65535, so a
// negative result cannot be confused with data.
int get16(const uint8_t **pp, const uint8_t *p_end)
{
    const uint8_t *p = *pp;
    if (p_end - p < 2)
        return MXERROR_INVALIDDATA;
    *pp = p + 2;
    return int(rb16(p));
}

// Four bytes read as a little-endian tag; false when they do not fit.
bool get_le32(const uint8_t **pp, const uint8_t *p_end, uint32_t *v)
{
    // Success is reported apart from the value because every 32-bit pattern is a possible tag.
    if (p_end - *pp < 4)
        return false;
    *v = rl32(*pp);
    *pp += 4;
    return true;
}

// A length-prefixed string, or nullptr.
char *getstr8(const uint8_t **pp, const uint8_t *p_end)
{
    // Works on a copy of the pointer, so *pp stays in front of the length byte when the string
    // does not fit or memory runs out. The caller frees the result with mx_free.
    const uint8_t *p = *pp;
    int len = get8(&p, p_end);
    if (len < 0 || p_end - p < len)
        return nullptr;
    char *str = static_cast<char *>(mx_malloc(size_t(len) + 1));
    if (!str)
        return nullptr;
    memcpy(str, p, size_t(len));
    str[len] = 0;
    *pp = p + len;
    return str;
}

// A bounded MSB-first bit reader; reads past the end give zeros.
struct BitReader {
    const uint8_t *buf;
    int size_bits;
    int index = 0;
    BitReader(const uint8_t *b, int size) : buf(b), size_bits(size * 8) {}
    unsigned bit()
    {
        // The index goes on counting past the end, which lets bytes_used see that the reader ran
        // over.
        if (index >= size_bits) {
            index++;
            return 0;
        }
        unsigned v = (buf[index >> 3] >> (7 - (index & 7))) & 1;
        index++;
        return v;
    }
    uint64_t bits(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 1 | bit();
        return v;
    }
    void skip(int n)
    {
        // Clamped to one bit past the end, so that a large length taken from the stream cannot
        // overflow the index. With 16 bits in all, index 10 and n = 20, the index becomes 17.
        if (n > 0)
            index = index > size_bits ? index : (n > size_bits - index ? size_bits + 1 : index + n);
    }
    // Rounds up to whole bytes, since the data after a bit header starts on a byte: 11 bits read
    // give 2. After an overrun it is the size of the buffer.
    int bytes_used() const { return (index > size_bits ? size_bits : index + 7) / 8; }
};

// ---- Stream types -----------------------------------------------------------------

struct StreamType {
    // The lookup key. Its meaning depends on the table: a PMT stream type, a descriptor tag, a
    // registration tag or an MPEG-4 object type.
    uint32_t stream_type;
    MXMediaType codec_type;
    MXCodecID codec_id;
};

// The first table that set_stream_info tries, whatever the program's registration.
constexpr StreamType kIsoTypes[] = {
    {0x01, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x02, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x03, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3},
    {0x04, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3},
    {0x0f, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},
    {0x10, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4},
    {0x11, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC_LATM},
    {0x1b, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_H264},
    {0x1c, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},
    {0x20, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_H264},
    {0x21, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_JPEG2000},
    {0x24, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_HEVC},
    {0x42, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_CAVS},
    {0xd1, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_DIRAC},
    {0xea, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_VC1},
};

// Used when the program is registered as HDMV or HDPR and the ISO table had no entry. Value 0x86
// is audio here but a section stream in CUEI programs, so these entries must not be applied to
// other programs.
constexpr StreamType kHdmvTypes[] = {
    {0x80, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_BLURAY},
    {0x81, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AC3},
    {0x82, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {0x83, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_TRUEHD},
    {0x84, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_EAC3},
    {0x85, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {0x86, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {0xa1, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_EAC3},
    {0xa2, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {0x90, MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_HDMV_PGS_SUBTITLE},
    {0x92, MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_HDMV_TEXT_SUBTITLE},
};

// The last table tried for a stream type, for programs of any registration.
constexpr StreamType kMiscTypes[] = {
    {0x81, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AC3},
    {0x8a, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
};

// Looked up with the tag of a stream's registration descriptor, and only while the codec is
// unknown or still being probed.
constexpr StreamType kRegdTypes[] = {
    {qx_mpegts_tag('d', 'r', 'a', 'c'), MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_DIRAC},
    {qx_mpegts_tag('A', 'C', '-', '3'), MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AC3},
    {qx_mpegts_tag('B', 'S', 'S', 'D'), MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_S302M},
    {qx_mpegts_tag('D', 'T', 'S', '1'), MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {qx_mpegts_tag('D', 'T', 'S', '2'), MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {qx_mpegts_tag('D', 'T', 'S', '3'), MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {qx_mpegts_tag('E', 'A', 'C', '3'), MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_EAC3},
    {qx_mpegts_tag('H', 'E', 'V', 'C'), MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_HEVC},
    {qx_mpegts_tag('K', 'L', 'V', 'A'), MXMEDIA_TYPE_DATA, MX_CODEC_ID_SMPTE_KLV},
    {qx_mpegts_tag('I', 'D', '3', ' '), MXMEDIA_TYPE_DATA, MX_CODEC_ID_TIMED_ID3},
    {qx_mpegts_tag('V', 'C', '-', '1'), MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_VC1},
    {qx_mpegts_tag('O', 'p', 'u', 's'), MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_OPUS},
};

constexpr StreamType kMetadataTypes[] = {
    {qx_mpegts_tag('K', 'L', 'V', 'A'), MXMEDIA_TYPE_DATA, MX_CODEC_ID_SMPTE_KLV},
    {qx_mpegts_tag('I', 'D', '3', ' '), MXMEDIA_TYPE_DATA, MX_CODEC_ID_TIMED_ID3},
};

// Descriptor tags of private-data (0x06) streams.
constexpr StreamType kDescTypes[] = {
    {0x6a, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AC3},
    {0x7a, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_EAC3},
    {0x7b, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {0x56, MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_DVB_TELETEXT},
    {0x59, MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_DVB_SUBTITLE},
};

// Kept apart from the other tables because 0x86 has this meaning only in programs registered as
// CUEI; pmt_cb checks that before the lookup.
constexpr StreamType kScteTypes[] = {
    {0x86, MXMEDIA_TYPE_DATA, MX_CODEC_ID_SCTE_35},
};

// Says nothing about the codec by itself: it comes from the descriptors, or from probing when they
// do not name one.
constexpr int kStreamTypePrivateData = 0x06;
constexpr uint32_t kTagHdmv = qx_mpegts_tag('H', 'D', 'M', 'V');
constexpr uint32_t kTagHdpr = qx_mpegts_tag('H', 'D', 'P', 'R');
constexpr uint32_t kTagCuei = qx_mpegts_tag('C', 'U', 'E', 'I');
constexpr uint32_t kTagBssd = qx_mpegts_tag('B', 'S', 'S', 'D');

// Sets the stream's codec from the entry of types for code; false if none.
template <size_t N>
bool apply_stream_type(MXStream *st, uint32_t code, const StreamType (&types)[N])
{
    for (const StreamType &t : types) {
        if (t.stream_type != code)
            continue;
        // A table that is read again with the same content does not ask for a new codec context.
        if (st->codecpar->codec_type != t.codec_type || st->codecpar->codec_id != t.codec_id) {
            st->codecpar->codec_type = t.codec_type;
            st->codecpar->codec_id = t.codec_id;
            st->internal->need_context_update = 1;
        }
        return true;
    }
    return false;
}

template <size_t N>
void find_stream_type(MXStream *st, uint32_t stream_type, const StreamType (&types)[N])
{
    // A codec found in a table ends probing. A caller that wants probing all the same has to
    // request it after this call.
    if (apply_stream_type(st, stream_type, types))
        st->request_probe = 0;
}

// ---- Programs -------------------------------------------------------------------------

void clear_avprogram(MpegTSContext *ts, unsigned int programid)
{
    // Empties the stream list but keeps the session's program object, because the host may hold
    // pointers to it or have set its discard state.
    MXFormatContext *s = ts->stream;
    for (unsigned int i = 0; i < s->nb_programs; i++)
        if (unsigned(s->programs[i]->id) == programid)
            s->programs[i]->nb_stream_indexes = 0;
}

void clear_programs(MpegTSContext *ts)
{
    // The pointer is null afterwards, so add_pat_entry can start a new array by reallocating it.
    mx_freep(&ts->prg);
    ts->nb_prg = 0;
}

// The pointer leads into the array that add_pat_entry reallocates, so it must not be kept across
// that call.
Program *get_program(MpegTSContext *ts, unsigned int programid)
{
    for (unsigned int i = 0; i < ts->nb_prg; i++)
        if (ts->prg[i].id == programid)
            return &ts->prg[i];
    return nullptr;
}

void clear_program(MpegTSContext *ts, unsigned int programid)
{
    // Keeps the entry from the PAT and forgets what the last PMT said, so that the new PMT can
    // fill it again.
    if (Program *p = get_program(ts, programid)) {
        p->nb_pids = 0;
        p->pmt_found = 0;
    }
}

void add_pat_entry(MpegTSContext *ts, unsigned int programid)
{
    auto *tab = static_cast<Program *>(mx_realloc_array(ts->prg, ts->nb_prg + 1, sizeof(Program)));
    if (!tab) {
        // Without memory the whole list is dropped rather than left incomplete. Discarding by
        // program then finds no PIDs until the next PAT is read.
        clear_programs(ts);
        return;
    }
    ts->prg = tab;
    Program *p = &ts->prg[ts->nb_prg];
    // Every field is set by hand because reallocated memory is not cleared.
    p->id = programid;
    p->nb_pids = 0;
    p->pmt_found = 0;
    ts->nb_prg++;
}

// Records that a program uses the PID, which discard_pid relies on. Once the list is full further
// PIDs are ignored; such a PID counts as unused by this program and is not discarded on its
// account.
void add_pid_to_pmt(MpegTSContext *ts, unsigned int programid, unsigned int pid)
{
    Program *p = get_program(ts, programid);
    if (!p || p->nb_pids >= kMaxPidsPerProgram)
        return;
    p->pids[p->nb_pids++] = pid;
}

void set_pmt_found(MpegTSContext *ts, unsigned int programid)
{
    if (Program *p = get_program(ts, programid))
        p->pmt_found = 1;
}

// Stored in the session's program, where scte_data_cb and fix_teletext_pts look up the clock that
// belongs to a stream.
void set_pcr_pid(MXFormatContext *s, unsigned int programid, unsigned int pid)
{
    for (unsigned int i = 0; i < s->nb_programs; i++)
        if (unsigned(s->programs[i]->id) == programid)
            s->programs[i]->pcr_pid = int(pid);
}

MXProgram *find_session_program(MXFormatContext *s, int id)
{
    for (unsigned int i = 0; i < s->nb_programs; i++)
        if (s->programs[i]->id == id)
            return s->programs[i];
    return nullptr;
}

// Whether packets of pid belong only to programs the host discarded.
bool discard_pid(MpegTSContext *ts, unsigned int pid)
{
    if (!ts->programs_discarded)
        return false;
    MXFormatContext *s = ts->stream;
    int used = 0, discarded = 0;
    for (unsigned int i = 0; i < ts->nb_prg; i++) {
        const Program &p = ts->prg[i];
        for (unsigned int j = 0; j < p.nb_pids; j++) {
            if (p.pids[j] != pid)
                continue;
            // A program unknown to the session counts as used and not discarded, so its PIDs are
            // kept.
            MXProgram *program = find_session_program(s, int(p.id));
            if (program && program->discard == MXDISCARD_ALL)
                discarded++;
            used++;
        }
    }
    // A PID shared by a discarded and a wanted program has used = 2 and discarded = 1 and is kept.
    // A PID that no program lists has used = 0 and is kept too.
    return used && discarded == used;
}

// ---- Filters ------------------------------------------------------------------------------

MpegTSFilter *open_filter(MpegTSContext *ts, unsigned int pid, MpegTSFilterType type)
{
    mx_log(ts->stream, MX_LOG_TRACE, "Filter: pid=0x%x type=%d\n", pid, int(type));
    // There is at most one filter per PID. A caller that wants to replace one has to close it
    // first.
    if (pid >= kNbPidMax || ts->pids[pid])
        return nullptr;
    auto *filter = static_cast<MpegTSFilter *>(mx_mallocz(sizeof(MpegTSFilter)));
    if (!filter)
        return nullptr;
    ts->pids[pid] = filter;
    filter->type = type;
    filter->pid = int(pid);
    // The -1 values mean nothing seen yet: no ES id from a descriptor, no continuity counter to
    // compare with and no PCR. Zero would be a valid value for each.
    filter->es_id = -1;
    filter->last_cc = -1;
    filter->last_pcr = -1;
    return filter;
}

// For a PID that carries nothing but the program clock. The filter has no callback; it exists so
// that skip_adaptation has a place to store the PCR.
MpegTSFilter *open_pcr_filter(MpegTSContext *ts, unsigned int pid)
{
    return open_filter(ts, pid, MPEGTS_PCR);
}

void reset_pes_packet_state(PESContext *pes)
{
    pes->pts = MX_NOPTS_VALUE;
    pes->dts = MX_NOPTS_VALUE;
    pes->data_index = 0;
    pes->flags = 0;
    // Releases payload that was not handed out. new_pes_packet sets the pointer to null first, so
    // the data it passed to a packet is not affected.
    mx_buffer_unref(&pes->buffer);
}

// ---- MPEG-4 systems (ISO/IEC 14496-1) ------------------------------------------------------

constexpr int kMp4ODescrTag = 0x01;
constexpr int kMp4IODescrTag = 0x02;
constexpr int kMp4ESDescrTag = 0x03;
constexpr int kMp4DecConfigDescrTag = 0x04;
constexpr int kMp4DecSpecificDescrTag = 0x05;
constexpr int kMp4SLDescrTag = 0x06;
constexpr int kMp4ESIDIncTag = 0x0E;
constexpr int kMp4ODescrFileTag = 0x11;
constexpr int kMp4IODescrFileTag = 0x10;
// Has the same value as kMp4ODescrTag but is a command: m4sl_cb compares it at the outer level of
// a section and the descriptor tags inside the command.
constexpr int kMp4ODUpdateTag = 0x01;
// Limits the recursion between parse_mp4_descr and parse_mp4_descr_arr, whose depth is set by the
// input.
constexpr int kMaxMp4Level = 5;

// State shared by the whole recursion. descr is the caller's array with room for max_descr_count
// entries. active_descr is set only while the children of an ES descriptor are read, so that the
// configuration descriptors inside know which entry to fill.
struct Mp4DescrParseContext {
    MXFormatContext *s;
    Mp4Descr *descr;
    int descr_count;
    int max_descr_count;
    Mp4Descr *active_descr;
    int level;
};

// Reads the expandable size of a descriptor (at most four 7-bit groups).
bool mp4_read_len(const uint8_t **pp, const uint8_t *end, int *len)
{
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int c = get8(pp, end);
        if (c < 0)
            return false;
        // Each byte adds seven bits and its top bit says that another follows: 0x81 0x02 gives 1 *
        // 128 + 2 = 130.
        v = v << 7 | (c & 0x7f);
        if (!(c & 0x80)) {
            *len = v;
            return true;
        }
    }
    *len = v;
    // After four bytes the size is accepted even if the last one announces more. That is at most
    // 28 bits, so an int holds it.
    return true;
}

// Declared ahead because the two functions call each other.
int parse_mp4_descr(Mp4DescrParseContext *d, const uint8_t *p, int len, int target_tag);

// Walks over descriptors that lie side by side. The tag and size are read here to find the end of
// each one, then the whole descriptor, tag included, goes to parse_mp4_descr, which reads them
// again.
int parse_mp4_descr_arr(Mp4DescrParseContext *d, const uint8_t *p, int len)
{
    const uint8_t *end = p + len;
    while (p < end) {
        const uint8_t *start = p;
        int tag = get8(&p, end);
        int size;
        // A size that reaches beyond the enclosing descriptor ends the walk, since the start of
        // the next one can no longer be found.
        if (tag < 0 || !mp4_read_len(&p, end, &size) || size > end - p)
            return MXERROR_INVALIDDATA;
        int ret = parse_mp4_descr(d, start, int(p - start) + size, 0);
        if (ret < 0)
            return ret;
        p += size;
    }
    return 0;
}

void parse_sl_config(Mp4Descr *descr, const uint8_t *p, int len)
{
    if (len < 1)
        return;
    SLConfigDescr *sl = &descr->sl;
    int predefined = p[0];
    // Clears the earlier configuration first. For a predefined value other than 0 and 2 it stays
    // cleared, which means an SL header without optional fields.
    memset(sl, 0, sizeof(*sl));
    if (predefined == 0) {
        // The fields have to be read in exactly this order, including those that are not stored,
        // because each read moves the bit position for the next.
        BitReader gb(p + 1, len - 1);
        sl->use_au_start = int(gb.bit());
        sl->use_au_end = int(gb.bit());
        sl->use_rand_acc_pt = int(gb.bit());
        gb.bit(); // random access units only
        sl->use_padding = int(gb.bit());
        sl->use_timestamps = int(gb.bit());
        sl->use_idle = int(gb.bit());
        gb.bit(); // duration flag
        sl->timestamp_res = int(gb.bits(32));
        gb.bits(32); // OCR resolution
        sl->timestamp_len = int(gb.bits(8));
        sl->ocr_len = int(gb.bits(8));
        sl->au_len = int(gb.bits(8));
        sl->inst_bitrate_len = int(gb.bits(8));
        sl->degr_prior_len = int(gb.bits(4));
        sl->au_seq_num_len = int(gb.bits(5));
        sl->packet_seq_num_len = int(gb.bits(5));
        // The length comes from a full byte and could say 255, while a timestamp is read into 64
        // bits.
        if (sl->timestamp_len > 64)
            sl->timestamp_len = 64;
    } else if (predefined == 2) {
        sl->use_timestamps = 1; // the MP4 file profile
    }
}

// Reads one descriptor with its tag and size and descends into those that contain others. A
// target_tag of 0 accepts any tag. Unknown tags are skipped without an error, as are known ones
// that are too short for their fixed fields.
int parse_mp4_descr(Mp4DescrParseContext *d, const uint8_t *p, int len, int target_tag)
{
    const uint8_t *end = p + len;
    int tag = get8(&p, end);
    int size;
    if (tag < 0 || !mp4_read_len(&p, end, &size) || size > end - p)
        return MXERROR_INVALIDDATA;
    if (target_tag && tag != target_tag)
        return MXERROR_INVALIDDATA;
    // Counts the nesting depth, and takes the step back when the limit is hit so that the parent
    // goes on with its own depth.
    if (d->level++ >= kMaxMp4Level) {
        d->level--;
        return MXERROR_INVALIDDATA;
    }
    const uint8_t *body = p;
    const uint8_t *body_end = p + size;
    int ret = 0;
    switch (tag) {
    case kMp4IODescrTag:
    case kMp4IODescrFileTag: {
        // The 16 bits hold a 10-bit identifier and flags; 0x20 is the flag for a URL.
        int id_flags = get16(&body, body_end);
        if (id_flags < 0)
            break;
        if (id_flags & 0x20) { // URL: the descriptors are elsewhere
            break;
        }
        if (body_end - body < 5)
            break;
        body += 5; // profile and level indications
        ret = parse_mp4_descr_arr(d, body, int(body_end - body));
        break;
    }
    case kMp4ODescrTag:
    case kMp4ODescrFileTag: {
        int id_flags = get16(&body, body_end);
        if (id_flags < 0 || (id_flags & 0x20))
            break;
        ret = parse_mp4_descr_arr(d, body, int(body_end - body));
        break;
    }
    case kMp4ESDescrTag: {
        // When the array is full, further streams are left out without failing the rest of the
        // table.
        if (d->descr_count >= d->max_descr_count)
            break;
        int es_id = get16(&body, body_end);
        int flags = get8(&body, body_end);
        if (es_id < 0 || flags < 0)
            break;
        if (flags & 0x80) // stream dependence
            body += 2;
        if (flags & 0x40) { // URL
            int url_len = body < body_end ? *body : 0;
            // The length byte itself counts too: a URL of 10 characters moves the position by 11.
            body += 1 + url_len;
        }
        if (flags & 0x20) // OCR stream
            body += 2;
        // The optional fields are skipped without a check of their own, so this one test catches a
        // position that ran over the end.
        if (body > body_end)
            break;
        Mp4Descr *descr = &d->descr[d->descr_count++];
        memset(descr, 0, sizeof(*descr));
        descr->es_id = es_id;
        // From here the decoder and SL configurations found in the children go into this entry. It
        // is reset afterwards so that a stray configuration outside an ES descriptor is ignored.
        d->active_descr = descr;
        ret = parse_mp4_descr_arr(d, body, int(body_end - body));
        d->active_descr = nullptr;
        break;
    }
    case kMp4ESIDIncTag: {
        if (d->descr_count >= d->max_descr_count || body_end - body < 4)
            break;
        Mp4Descr *descr = &d->descr[d->descr_count++];
        memset(descr, 0, sizeof(*descr));
        // This form carries just an identifier. The entry has no decoder configuration, and the
        // code that applies entries to streams passes over those.
        descr->es_id = int(rb32(body));
        break;
    }
    case kMp4DecConfigDescrTag: {
        Mp4Descr *descr = d->active_descr;
        // The first configuration of a stream is kept; a second would otherwise replace the
        // pointer and leak the first copy.
        if (!descr || descr->dec_config_descr)
            break;
        // The extra byte keeps the request above zero when the descriptor is empty.
        descr->dec_config_descr = static_cast<uint8_t *>(mx_malloc(size_t(size) + 1));
        if (!descr->dec_config_descr)
            return MXERROR(ENOMEM);
        // Copied because the entry is used after this call, by update_streams_from_od or the
        // descriptor parser. free_mp4_descr releases it.
        memcpy(descr->dec_config_descr, body, size_t(size));
        descr->dec_config_descr_len = size;
        break;
    }
    case kMp4SLDescrTag:
        if (d->active_descr)
            parse_sl_config(d->active_descr, body, size);
        break;
    default:
        break;
    }
    d->level--;
    return ret;
}

// Frees the copied configurations but not the array, which pmt_cb and m4sl_cb keep on their
// stacks.
void free_mp4_descr(Mp4Descr *descr, int count)
{
    for (int i = 0; i < count; i++)
        mx_freep(&descr[i].dec_config_descr);
}

// Elementary streams of an initial object descriptor into descr[*count...].
void mp4_read_iods(MXFormatContext *s, const uint8_t *buf, int size, Mp4Descr *descr,
                   int *descr_count, int max_descr_count)
{
    Mp4DescrParseContext d = {s, descr, *descr_count, max_descr_count, nullptr, 0};
    if (size > 0)
        parse_mp4_descr(&d, buf, size, 0);
    *descr_count = d.descr_count;
}

// Object type indications (ISO/IEC 14496-1 Table 5 and its registry).
constexpr StreamType kObjectTypes[] = {
    {0x01, MXMEDIA_TYPE_DATA, MX_CODEC_ID_MPEG4SYSTEMS},
    {0x02, MXMEDIA_TYPE_DATA, MX_CODEC_ID_MPEG4SYSTEMS},
    {0x20, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4},
    {0x21, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_H264},
    {0x23, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_HEVC},
    {0x40, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},
    {0x60, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x61, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x62, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x63, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x64, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x65, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG2VIDEO},
    {0x66, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},
    {0x67, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},
    {0x68, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC},
    {0x69, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3},
    {0x6A, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG1VIDEO},
    {0x6B, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_MP3},
    {0x6C, MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MJPEG},
    {0xA5, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AC3},
    {0xA6, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_EAC3},
    {0xA9, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_DTS},
    {0xAD, MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_OPUS},
};

// A decoder configuration descriptor body (object type, stream type,
// buffer and bit rates, then the decoder-specific information) into st.
void read_dec_config(MXStream *st, const uint8_t *p, int len)
{
    const uint8_t *end = p + len;
    // The fixed part is 1 byte object type, 1 byte stream type and flags, 3 bytes buffer size and
    // two 4-byte bit rates, 13 in all. Shorter input leaves the stream as it was.
    if (len < 13)
        return;
    int oti = p[0];
    uint32_t max_rate = rb32(p + 5), avg_rate = rb32(p + 9);
    p += 13;
    apply_stream_type(st, (uint32_t)oti, kObjectTypes);
    // An average rate of 0 says that the rate is not constant, so the maximum serves as the
    // estimate.
    st->codecpar->bit_rate = avg_rate ? avg_rate : max_rate;
    while (p < end) {
        int tag = get8(&p, end);
        int size;
        if (tag < 0 || !mp4_read_len(&p, end, &size) || size > end - p)
            return;
        if (tag == kMp4DecSpecificDescrTag && size > 0) {
            if (qx_alloc_extradata(st->codecpar, size) >= 0) {
                memcpy(st->codecpar->extradata, p, size_t(size));
                st->internal->need_context_update = 1;
            }
            // The first decoder-specific descriptor with content ends the search, also when its
            // copy could not be allocated.
            return;
        }
        p += size;
    }
}

// Sections of MPEG-4 object-descriptor streams (stream type 0x13): the sync
// layer configuration of the carrying stream travels with the filter.
struct M4slFilterData {
    // Stored here because the opaque pointer of this kind of filter is this structure, while the
    // other section callbacks get the context directly.
    MpegTSContext *ts;
    SLConfigDescr sl;
};

// Declared ahead because qx_mpegts_close_filter compares against it to find the filters that own
// their opaque data.
void m4sl_cb(MpegTSFilter *filter, const uint8_t *section, int section_len);

// Applies the entries of an object-descriptor section to streams that are already open. The link
// is the ES id that the SL descriptor of the PMT stored in each stream's filter, so all PIDs are
// searched for it.
void update_streams_from_od(MpegTSContext *ts, Mp4Descr *descr, int count)
{
    for (int i = 0; i < count; i++) {
        if (!descr[i].dec_config_descr_len)
            continue;
        for (int pid = 0; pid < kNbPidMax; pid++) {
            MpegTSFilter *f = ts->pids[pid];
            if (!f || f->type != MPEGTS_PES || f->es_id != descr[i].es_id)
                continue;
            auto *pes = static_cast<PESContext *>(f->u.pes_filter.opaque);
            if (!pes || !pes->st)
                continue;
            MXStream *st = pes->st;
            // The SL configuration goes to the PES context, where read_sl_header needs it for each
            // packet of stream type 0x12.
            pes->sl = descr[i].sl;
            read_dec_config(st, descr[i].dec_config_descr, descr[i].dec_config_descr_len);
            // With the decoder configuration known, the access units can be taken as they are,
            // without a parser.
            if (st->codecpar->codec_id == MX_CODEC_ID_AAC && st->codecpar->extradata_size > 0)
                st->need_parsing = MXSTREAM_PARSE_NONE;
            if (st->codecpar->codec_id == MX_CODEC_ID_H264 && st->codecpar->extradata_size > 0)
                st->request_probe = 0;
        }
    }
}

// ---- Descriptor helpers ----------------------------------------------------------------

// Opus identification header (RFC 7845 5.1) for a channel configuration code
// of the Opus-in-TS extension descriptor.
bool opus_extradata(MXStream *st, int code)
{
    // The three tables are indexed by the configuration code 0 to 8, which the caller checks. In
    // each column the streams and the coupled streams add up to the channel count: code 5 has 3 +
    // 2 = 5.
    static const uint8_t kCoupled[9] = {0, 0, 1, 1, 2, 2, 2, 3, 3};
    static const uint8_t kStreams[9] = {2, 1, 1, 2, 2, 3, 4, 4, 5};
    static const uint8_t kMap[9][8] = {
        {0, 1}, {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 4, 1, 2, 3}, {0, 4, 1, 2, 3, 5},
        {0, 4, 1, 2, 3, 5, 6}, {0, 6, 1, 2, 3, 4, 5, 7}};
    // Code 0 stands for two independent mono channels: 2 channels, 2 streams, none coupled,
    // mapping family 255.
    int channels = code ? code : 2;
    int family = code == 0 ? 255 : channels > 2 ? 1 : 0;
    // The mapping table follows the 19 fixed bytes when the family is not 0. Code 2 gives 19 bytes
    // and code 6 gives 19 + 2 + 6 = 27.
    int size = 19 + (family ? 2 + channels : 0);
    if (qx_alloc_extradata(st->codecpar, size) < 0)
        return false;
    uint8_t *e = st->codecpar->extradata;
    memcpy(e, "OpusHead", 8);
    e[8] = 1;
    e[9] = uint8_t(channels);
    e[10] = e[11] = 0; // pre-skip
    e[12] = 0x80;      // 48000 Hz, little-endian
    e[13] = 0xBB;
    e[14] = e[15] = 0;
    e[16] = e[17] = 0; // output gain
    e[18] = uint8_t(family);
    if (family) {
        e[19] = kStreams[code];
        e[20] = kCoupled[code];
        memcpy(e + 21, kMap[code], size_t(channels));
    }
    st->codecpar->channels = channels;
    return true;
}

}  // namespace

// ---- Primitives ----------------------------------------------------------------------------

int qx_mpegts_analyze(const uint8_t *buf, int size, int packet_size, int probe)
{
    // One counter for each possible offset of the sync byte within a packet, so packet_size must
    // not be above kTsMaxPacketSize.
    int stat[kTsMaxPacketSize] = {};
    int stat_all = 0;
    int best_score = 0;
    // Probing runs this over every prefix of the input: skip to sync bytes.
    const uint8_t *end = buf + (size > 3 ? size - 3 : 0);
    for (const uint8_t *q = buf; q < end; q++) {
        q = static_cast<const uint8_t *>(memchr(q, 0x47, size_t(end - q)));
        if (!q)
            break;
        const int i = int(q - buf);
        int pid = int(rb16(buf + i + 1) & 0x1FFF);
        int asc = buf[i + 3] & 0x30;
        // Random data often has 0x47 bytes, so probing also wants a valid adaptation field
        // control. A value of 0 is reserved; null packets are let through all the same.
        if (probe && pid != kNullPid && !asc)
            continue;
        // If the size is right, the true sync bytes share one remainder and its counter grows by
        // one per packet, while chance matches spread over all of them.
        int x = i % packet_size;
        stat[x]++;
        stat_all++;
        if (stat[x] > best_score)
            best_score = stat[x];
    }
    // Takes points off when matches are spread widely. With 600 in all and 40 at the best offset,
    // spread is 200 and the score 40 - 20 = 20; up to 400 in all there is no deduction.
    int spread = stat_all - 10 * best_score;
    return best_score - (spread > 0 ? spread : 0) / 10;
}

int qx_mpegts_get_packet_size(void *logctx, const uint8_t *buf, int size)
{
    // At least five of the longest packets and one byte more, 1021 bytes, before any size is
    // judged.
    if (size < kTsFecPacketSize * 5 + 1)
        return MXERROR_INVALIDDATA;
    int score = qx_mpegts_analyze(buf, size, kTsPacketSize, 0);
    int dvhs_score = qx_mpegts_analyze(buf, size, kTsDvhsPacketSize, 0);
    int fec_score = qx_mpegts_analyze(buf, size, kTsFecPacketSize, 0);
    mx_log(logctx, MX_LOG_TRACE, "score: %d, dvhs_score: %d, fec_score: %d \n", score, dvhs_score,
           fec_score);
    // A size has to beat both others outright. With a tie there is no verdict, and the header
    // reader then falls back to 188 bytes.
    if (score > fec_score && score > dvhs_score)
        return kTsPacketSize;
    if (dvhs_score > score && dvhs_score > fec_score)
        return kTsDvhsPacketSize;
    if (score < fec_score && dvhs_score < fec_score)
        return kTsFecPacketSize;
    return MXERROR_INVALIDDATA;
}

int qx_mpegts_probe(const MXProbeData *p)
{
    constexpr int kCheckCount = 10;
    constexpr int kCheckBlock = 100;
    // Counts in the longest packet size, so that the same number of packets lies within the buffer
    // for each of the three layouts.
    int check_count = p->buf_size / kTsFecPacketSize;
    if (!check_count)
        return 0;
    int sumscore = 0, maxscore = 0;
    // Scores blocks of 100 packets separately with the best layout for each, so one damaged
    // stretch does not spoil the rest. A buffer with 250 packets gives blocks of 100, 100 and 50.
    for (int i = 0; i < check_count; i += kCheckBlock) {
        int left = check_count - i < kCheckBlock ? check_count - i : kCheckBlock;
        int score = qx_mpegts_analyze(p->buf + kTsPacketSize * i, kTsPacketSize * left,
                                      kTsPacketSize, 1);
        int dvhs = qx_mpegts_analyze(p->buf + kTsDvhsPacketSize * i, kTsDvhsPacketSize * left,
                                     kTsDvhsPacketSize, 1);
        int fec = qx_mpegts_analyze(p->buf + kTsFecPacketSize * i, kTsFecPacketSize * left,
                                    kTsFecPacketSize, 1);
        if (dvhs > score)
            score = dvhs;
        if (fec > score)
            score = fec;
        sumscore += score;
        if (score > maxscore)
            maxscore = score;
    }
    // Scaled to hits per ten packets: 250 hits in 250 packets give 10. The best block is scaled as
    // if it held 100 packets, so in a short buffer it stays low.
    sumscore = sumscore * kCheckCount / check_count;
    maxscore = maxscore * kCheckCount / kCheckBlock;
    // A stream with a hit in every packet has sumscore 10 and gets the full score; each missing
    // hit in ten costs a point. Exactly ten packets, or just one good block, give half the score.
    if (check_count > kCheckCount && sumscore > 6)
        return MXPROBE_SCORE_MAX + sumscore - kCheckCount;
    if (check_count >= kCheckCount && (sumscore > 6 || maxscore > 6))
        return MXPROBE_SCORE_MAX / 2 + sumscore - kCheckCount;
    // Fewer than ten packets can prove little, so even a good match gets a token score that other
    // formats can beat.
    if (sumscore > 6)
        return 2;
    return 0;
}

// Works for any buffer that holds the first 12 bytes of a packet. Returns 0 and fills both
// outputs, or a negative value and leaves them untouched when there is no PCR.
int qx_mpegts_parse_pcr(int64_t *pcr_high, int *pcr_low, const uint8_t *packet)
{
    int afc = (packet[3] >> 4) & 3;
    // Values 0 and 1 mean that the packet has no adaptation field, so the bytes after the header
    // are payload or undefined.
    if (afc <= 1)
        return MXERROR_INVALIDDATA;
    // The field length does not count itself: 1 byte of flags and 6 of PCR make 7 the minimum.
    int len = packet[4];
    // A length beyond the packet makes the whole field meaningless.
    if (len < 7 || len > kTsPacketSize - 5)
        return MXERROR_INVALIDDATA;
    if (!(packet[5] & 0x10))
        return MXERROR_INVALIDDATA;
    // The six bytes hold a 33-bit base, 6 unused bits and a 9-bit extension, so the last bit of
    // the base and the first of the extension share a byte.
    const uint8_t *p = packet + 6;
    *pcr_high = int64_t(rb32(p)) << 1 | (p[4] >> 7);
    *pcr_low = (p[4] & 1) << 8 | p[5];
    return 0;
}

// Joins 3, 15 and 15 bits of a timestamp, dropping the marker bit after each group. The bytes 21
// 00 05 BF 21 give 0, 2 << 15 = 65536 and 24464, together 90000, which is one second. The caller
// guarantees five readable bytes.
int64_t qx_parse_pes_pts(const uint8_t *buf)
{
    return int64_t(buf[0] & 0x0e) << 29 | int64_t(rb16(buf + 1) >> 1) << 15 | (rb16(buf + 3) >> 1);
}

int qx_mpegts_parse_section_header(SectionHeader *h, const uint8_t **pp, const uint8_t *p_end)
{
    int val = get8(pp, p_end);
    if (val < 0)
        return val;
    // The two length bytes are stepped over, because the section was already cut to its length. If
    // that passes the end, the next read fails, since it tests the distance that is left.
    h->tid = uint8_t(val);
    *pp += 2;
    val = get16(pp, p_end);
    if (val < 0)
        return val;
    h->id = uint16_t(val);
    val = get8(pp, p_end);
    if (val < 0)
        return val;
    // Five bits of version. The lowest bit, which tells a current table from a coming one, is not
    // looked at.
    h->version = uint8_t((val >> 1) & 0x1f);
    val = get8(pp, p_end);
    if (val < 0)
        return val;
    h->sec_num = uint8_t(val);
    val = get8(pp, p_end);
    if (val < 0)
        return val;
    h->last_sec_num = uint8_t(val);
    return 0;
}

// ---- Filters -------------------------------------------------------------------------------

MpegTSFilter *qx_mpegts_open_section_filter(MpegTSContext *ts, unsigned int pid,
                                            SectionCallback section_cb, void *opaque,
                                            int check_crc)
{
    // Fails when the PID already has a filter, so a caller that wants the PID has to close the old
    // one first.
    MpegTSFilter *filter = open_filter(ts, pid, MPEGTS_SECTION);
    if (!filter)
        return nullptr;
    MpegTSSectionFilter *sec = &filter->u.section_filter;
    sec->section_cb = section_cb;
    sec->opaque = opaque;
    sec->section_buf = static_cast<uint8_t *>(mx_mallocz(kMaxSectionSize));
    sec->check_crc = check_crc ? 1 : 0;
    // No 5-bit version equals -1, so the first section cannot be taken for a repeat.
    sec->last_ver = -1;
    if (!sec->section_buf) {
        mx_free(filter);
        // The slot is cleared again so that nothing finds the freed filter, and a later attempt
        // can use the PID.
        ts->pids[pid] = nullptr;
        return nullptr;
    }
    return filter;
}

// opaque has to point to a PESContext: closing, flushing and resetting the filter all cast it
// without a check. On failure it stays with the caller.
MpegTSFilter *qx_mpegts_open_pes_filter(MpegTSContext *ts, unsigned int pid, PESCallback pes_cb,
                                        void *opaque)
{
    MpegTSFilter *filter = open_filter(ts, pid, MPEGTS_PES);
    if (!filter)
        return nullptr;
    filter->u.pes_filter.pes_cb = pes_cb;
    filter->u.pes_filter.opaque = opaque;
    return filter;
}

// Frees the filter with what it owns and empties its PID slot. Code that holds a filter pointer
// across a callback has to compare it with the slot before using it again.
void qx_mpegts_close_filter(MpegTSContext *ts, MpegTSFilter *filter)
{
    // Read first, because the filter is gone by the time the slot is cleared.
    int pid = filter->pid;
    if (filter->type == MPEGTS_SECTION) {
        mx_freep(&filter->u.section_filter.section_buf);
        // Only this callback has opaque data of its own. For the table and SCTE callbacks it is
        // the context, which must survive.
        if (filter->u.section_filter.section_cb == m4sl_cb)
            mx_freep(&filter->u.section_filter.opaque);
    } else if (filter->type == MPEGTS_PES) {
        auto *pes = static_cast<PESContext *>(filter->u.pes_filter.opaque);
        mx_buffer_unref(&pes->buffer);
        // A context that became its stream's priv_data is freed with the stream.
        if (!pes->st || pes->st->priv_data != pes)
            mx_freep(&filter->u.pes_filter.opaque);
    }
    mx_free(filter);
    ts->pids[pid] = nullptr;
}

// Collects a section from the payloads of several packets and calls the filter's callback once it
// is complete and passes the CRC rule. is_start begins a new section and drops whatever was left
// unfinished.
void qx_mpegts_write_section_data(MpegTSContext *ts, MpegTSFilter *tss1, const uint8_t *buf,
                                  int buf_size, int is_start)
{
    MpegTSSectionFilter *tss = &tss1->u.section_filter;
    if (is_start) {
        if (buf_size > kMaxSectionSize)
            buf_size = kMaxSectionSize;
        memcpy(tss->section_buf, buf, size_t(buf_size));
        tss->section_index = buf_size;
        // Marks the length as not known yet: a section may start with fewer than the three bytes
        // that hold it.
        tss->section_h_size = -1;
        tss->end_of_section_reached = 0;
    } else {
        // The section was already dispatched, so these bytes are stuffing until the next start.
        if (tss->end_of_section_reached)
            return;
        // Never writes past the buffer, however much payload arrives without a new start.
        int len = kMaxSectionSize - tss->section_index;
        if (buf_size < len)
            len = buf_size;
        memcpy(tss->section_buf + tss->section_index, buf, size_t(len));
        tss->section_index += len;
    }

    uint8_t *section = tss->section_buf;
    if (tss->section_h_size == -1 && tss->section_index >= 3) {
        // The 12-bit length counts what follows it, so the three bytes up to there are added: a
        // length field of 0xB00D gives 13 + 3 = 16.
        int len = int(rb16(section + 1) & 0xfff) + 3;
        if (len > kMaxSectionSize)
            return;
        tss->section_h_size = len;
    }
    if (tss->section_h_size == -1 || tss->section_index < tss->section_h_size)
        return;

    int h_size = tss->section_h_size;
    // Set before the callback runs, and until the next start nothing more is added to this
    // section.
    tss->end_of_section_reached = 1;
    int crc_valid = 1;
    if (tss->check_crc) {
        // The CRC runs over the whole section with its own checksum at the end, which leaves 0
        // when the data is intact.
        crc_valid = !mx_crc(mx_crc_get_table(MX_CRC_32_IEEE), UINT32_MAX, section, size_t(h_size));
        // Kept for skip_identical, which compares it with the checksum of the section handled
        // before.
        if (h_size >= 4)
            tss->crc = rb32(section + h_size - 4);
        // A per-PID record of trust. A good section sets it to 100 and each bad one takes a point
        // until it reaches -10, after which sections are accepted in spite of their CRC. So a PID
        // that has had one good section has 110 bad ones dropped first.
        int8_t &validity = ts->crc_validity[tss1->pid];
        if (crc_valid) {
            validity = 100;
        } else if (validity > -10) {
            validity--;
            mx_log(ts->stream, MX_LOG_TRACE, "Section on pid 0x%x fails its CRC check, dropped\n",
                   tss1->pid);
        } else {
            crc_valid = 2;
        }
    }
    if (crc_valid) {
        // Callbacks never close the filter they are called for.
        tss->section_cb(tss1, section, h_size);
        if (crc_valid != 1)
            tss->last_ver = -1; // so that the next copy is not skipped as identical
    }
}

// ---- PSI tables ----------------------------------------------------------------------------

namespace {

// Tables repeat all the time, and acting on each copy would rebuild the programs for nothing.
// Version and CRC both have to match, as some streams could change content without a new version.
// A false result has already stored the new values, so the caller is expected to handle the
// section.
bool skip_identical(const SectionHeader *h, MpegTSSectionFilter *tssf)
{
    if (h->version == tssf->last_ver && tssf->last_crc == tssf->crc)
        return true;
    tssf->last_ver = h->version;
    tssf->last_crc = tssf->crc;
    return false;
}

void pmt_cb(MpegTSFilter *filter, const uint8_t *section, int section_len);
int mpegts_push_data(MpegTSFilter *filter, const uint8_t *buf, int buf_size, int is_start,
                     int64_t pos);

// Creates the PES context and filter of a PID, still without a stream. The stream follows from the
// PMT, or from gather_pes at the first PES header. The filter owns the context until attach_pes
// ties it to a stream.
PESContext *add_pes_stream(MpegTSContext *ts, int pid, int pcr_pid)
{
    auto *pes = static_cast<PESContext *>(mx_mallocz(sizeof(PESContext)));
    if (!pes)
        return nullptr;
    pes->ts = ts;
    pes->stream = ts->stream;
    pes->pid = pid;
    pes->pcr_pid = pcr_pid;
    // Payload is ignored until a packet with the start flag arrives, since reading may begin in
    // the middle of a PES packet.
    pes->state = MPEGTS_SKIP;
    pes->pts = MX_NOPTS_VALUE;
    pes->dts = MX_NOPTS_VALUE;
    pes->ts_packet_pos = -1;
    pes->extended_stream_id = -1;
    if (!qx_mpegts_open_pes_filter(ts, unsigned(pid), mpegts_push_data, pes)) {
        mx_free(pes);
        return nullptr;
    }
    return pes;
}

// Type 0x13 and, in CUEI programs, 0x86 carry sections rather than PES packets, and so need
// another kind of filter.
bool is_pes_stream(int stream_type, uint32_t prog_reg_desc)
{
    return !(stream_type == 0x13 || (stream_type == 0x86 && prog_reg_desc == kTagCuei));
}

// Makes pes the stream's priv_data; a previous context that no filter uses
// any more is freed.
void attach_pes(MpegTSContext *ts, MXStream *st, PESContext *pes)
{
    auto *old = static_cast<PESContext *>(st->priv_data);
    if (old && old != pes) {
        // The context is still in use when the filter on its PID points to it; freeing it then
        // would leave that filter with a dead pointer.
        MpegTSFilter *f = (old->pid >= 0 && old->pid < kNbPidMax) ? ts->pids[old->pid] : nullptr;
        bool in_use = f && f->type == MPEGTS_PES && f->u.pes_filter.opaque == old;
        if (!in_use)
            mx_free(old);
    }
    st->priv_data = pes;
}

// Decides the codec of a stream from its stream type and the program's registration: first the ISO
// table, then HDMV, then the remaining types. If none matches, the codec known before is restored.
// A stream type of 0 is passed for streams that no PMT has announced.
int set_stream_info(MXStream *st, PESContext *pes, int stream_type, uint32_t prog_reg_desc)
{
    MXCodecParameters *par = st->codecpar;
    MXMediaType old_codec_type = par->codec_type;
    MXCodecID old_codec_id = par->codec_id;
    uint32_t old_codec_tag = par->codec_tag;

    // Changing the parameters under an open decoder would leave the two in disagreement, so the
    // stream keeps what it has. This is not an error for the caller.
    if (st->internal->mxctx && mxcodec_is_open(st->internal->mxctx)) {
        mx_log(pes->stream, MX_LOG_DEBUG, "cannot set stream info, internal codec is open\n");
        return 0;
    }

    mxpriv_set_pts_info(st, 33, 1, 90000);
    attach_pes(pes->ts, st, pes);
    // Starts from an unknown codec, because the later tables are tried only while the ISO table
    // has left it at that.
    par->codec_type = MXMEDIA_TYPE_DATA;
    par->codec_id = MX_CODEC_ID_NONE;
    st->need_parsing = MXSTREAM_PARSE_FULL;
    pes->st = st;
    pes->stream_type = stream_type;

    char reg[5];
    memcpy(reg, &prog_reg_desc, 4);
    reg[4] = 0;
    mx_log(pes->stream, MX_LOG_DEBUG, "stream=%d stream_type=%x pid=%x prog_reg_desc=%.4s\n",
           st->index, pes->stream_type, pes->pid, reg);

    par->codec_tag = uint32_t(pes->stream_type);
    find_stream_type(st, uint32_t(pes->stream_type), kIsoTypes);
    // For these types the codec from the table is only a first guess. Probing is requested after
    // the lookup, which has just switched it off.
    if (pes->stream_type == 4 || pes->stream_type == 0x0f)
        st->request_probe = 50;
    if ((prog_reg_desc == kTagHdmv || prog_reg_desc == kTagHdpr) &&
        par->codec_id == MX_CODEC_ID_NONE) {
        find_stream_type(st, uint32_t(pes->stream_type), kHdmvTypes);
        // Checked so that a second call does not create another companion stream.
        if (pes->stream_type == 0x83 && !pes->sub_st) {
            // The TrueHD PID of Blu-ray also carries an AC-3 version of the track.
            auto *sub_pes = static_cast<PESContext *>(mx_malloc(sizeof(PESContext)));
            if (!sub_pes)
                return MXERROR(ENOMEM);
            memcpy(sub_pes, pes, sizeof(*sub_pes));
            // The copy must not share the payload buffer, or both contexts would release the same
            // reference.
            sub_pes->buffer = nullptr;
            MXStream *sub_st = mxformat_new_stream(pes->stream, nullptr);
            if (!sub_st) {
                mx_free(sub_pes);
                return MXERROR(ENOMEM);
            }
            sub_st->id = pes->pid;
            mxpriv_set_pts_info(sub_st, 33, 1, 90000);
            sub_st->priv_data = sub_pes;
            sub_st->codecpar->codec_type = MXMEDIA_TYPE_AUDIO;
            sub_st->codecpar->codec_id = MX_CODEC_ID_AC3;
            sub_st->need_parsing = MXSTREAM_PARSE_FULL;
            // Both contexts point to the companion. new_pes_packet chooses between the two streams
            // for each packet by its extended stream id.
            pes->sub_st = sub_pes->sub_st = sub_st;
        }
    }
    if (par->codec_id == MX_CODEC_ID_NONE)
        find_stream_type(st, uint32_t(pes->stream_type), kMiscTypes);
    if (par->codec_id == MX_CODEC_ID_NONE) {
        // Without a match in any table, an earlier result, for example from descriptors or
        // probing, is better than none.
        par->codec_id = old_codec_id;
        par->codec_type = old_codec_type;
    }
    // Private data without a known codec is offered as binary data and probed with a low starting
    // score, so that a real match can replace it.
    if ((par->codec_id == MX_CODEC_ID_NONE ||
         (st->request_probe > 0 && st->request_probe < MXPROBE_SCORE_STREAM_RETRY / 5)) &&
        st->probe_packets > 0 && stream_type == kStreamTypePrivateData) {
        par->codec_type = MXMEDIA_TYPE_DATA;
        par->codec_id = MX_CODEC_ID_BIN_DATA;
        st->request_probe = MXPROBE_SCORE_STREAM_RETRY / 5;
    }
    // Compared with the values from before the call, as the parameters pass through an unknown
    // codec in between.
    if (old_codec_type != par->codec_type || old_codec_id != par->codec_id ||
        old_codec_tag != par->codec_tag)
        st->internal->need_context_update = 1;
    return 0;
}

// Rebuilds the list of programs and makes sure that each PMT PID has a section filter, which is
// how pmt_cb gets its data.
void pat_cb(MpegTSFilter *filter, const uint8_t *section, int section_len)
{
    auto *ts = static_cast<MpegTSContext *>(filter->u.section_filter.opaque);
    MpegTSSectionFilter *tssf = &filter->u.section_filter;
    MXFormatContext *s = ts->stream;
    const uint8_t *p = section;
    // Leaves out the 4 checksum bytes. For a section too short to have them the end lies before
    // the start, and the header parser fails.
    const uint8_t *p_end = section + section_len - 4;
    SectionHeader h;

    mx_log(s, MX_LOG_TRACE, "PAT:\n");
    if (qx_mpegts_parse_section_header(&h, &p, p_end) < 0)
        return;
    if (h.tid != kPatTid || ts->skip_changes)
        return;
    if (skip_identical(&h, tssf))
        return;

    s->ts_id = h.id;
    // Comes after the check for repeats, so an unchanged PAT leaves the list and the PIDs gathered
    // by the PMTs in place.
    clear_programs(ts);
    int sid;
    for (;;) {
        sid = get16(&p, p_end);
        if (sid < 0)
            break;
        int pmt_pid = get16(&p, p_end);
        if (pmt_pid < 0) {
            sid = pmt_pid;
            break;
        }
        pmt_pid &= 0x1fff;
        // The PID of the table being read. Going on could close the filter whose callback is
        // running.
        if (pmt_pid == ts->current_pid)
            break;
        mx_log(s, MX_LOG_TRACE, "sid=0x%x pid=0x%x\n", sid, pmt_pid);
        if (sid == 0x0000)
            continue; // network information
        MXProgram *program = mx_new_program(s, sid);
        if (program) {
            program->program_num = sid;
            program->pmt_pid = pmt_pid;
        }
        MpegTSFilter *fil = ts->pids[pmt_pid];
        // The PID was in use for something else, perhaps guessed as a stream. An existing PMT
        // filter stays, with its memory of the last version.
        if (fil && (fil->type != MPEGTS_SECTION || fil->u.section_filter.section_cb != pmt_cb))
            qx_mpegts_close_filter(ts, fil);
        if (!ts->pids[pmt_pid])
            qx_mpegts_open_section_filter(ts, unsigned(pmt_pid), pmt_cb, ts, 1);
        add_pat_entry(ts, unsigned(sid));
        // The PAT's own PID and the PMT's PID count as used by the program, next to the streams
        // that pmt_cb adds.
        add_pid_to_pmt(ts, unsigned(sid), 0);
        add_pid_to_pmt(ts, unsigned(sid), unsigned(pmt_pid));
    }
    // sid is negative only when the loop reached the end of the table. After an early stop the
    // list is incomplete, and programs missing from it must not lose their streams.
    if (sid < 0 && !ts->skip_clear) {
        for (unsigned int i = 0; i < s->nb_programs; i++)
            if (!get_program(ts, unsigned(s->programs[i]->id)))
                clear_avprogram(ts, unsigned(s->programs[i]->id));
    }
}

// Reads service and provider names into the metadata of the programs. It changes no filters or
// streams.
void sdt_cb(MpegTSFilter *filter, const uint8_t *section, int section_len)
{
    auto *ts = static_cast<MpegTSContext *>(filter->u.section_filter.opaque);
    MpegTSSectionFilter *tssf = &filter->u.section_filter;
    const uint8_t *p = section;
    const uint8_t *p_end = section + section_len - 4;
    SectionHeader h;

    mx_log(ts->stream, MX_LOG_TRACE, "SDT:\n");
    if (qx_mpegts_parse_section_header(&h, &p, p_end) < 0)
        return;
    if (h.tid != kSdtTid || ts->skip_changes)
        return;
    if (skip_identical(&h, tssf))
        return;
    if (get16(&p, p_end) < 0) // original network id
        return;
    // A reserved byte between the network id and the list of services.
    if (get8(&p, p_end) < 0)
        return;
    for (;;) {
        int sid = get16(&p, p_end);
        if (sid < 0)
            break;
        if (get8(&p, p_end) < 0)
            break;
        int desc_list_len = get16(&p, p_end);
        if (desc_list_len < 0)
            break;
        // The upper four bits hold the running status and the scrambling flag.
        desc_list_len &= 0xfff;
        if (desc_list_len > p_end - p)
            break;
        const uint8_t *desc_list_end = p + desc_list_len;
        for (;;) {
            int desc_tag = get8(&p, desc_list_end);
            if (desc_tag < 0)
                break;
            int desc_len = get8(&p, desc_list_end);
            if (desc_len < 0 || desc_len > desc_list_end - p)
                break;
            const uint8_t *desc_end = p + desc_len;
            mx_log(ts->stream, MX_LOG_TRACE, "tag: 0x%02x len=%d\n", desc_tag, desc_len);
            // The service descriptor: a type byte, then the provider and the service name, each
            // with a length in front.
            if (desc_tag == 0x48 && get8(&p, desc_end) >= 0) {
                char *provider_name = getstr8(&p, desc_end);
                char *name = provider_name ? getstr8(&p, desc_end) : nullptr;
                if (name) {
                    // Both strings are needed; a descriptor with a provider but no readable name
                    // sets neither.
                    if (MXProgram *program = mx_new_program(ts->stream, sid)) {
                        mx_dict_set(&program->metadata, "service_name", name, 0);
                        mx_dict_set(&program->metadata, "service_provider", provider_name, 0);
                    }
                }
                mx_free(name);
                mx_free(provider_name);
            }
            // Goes to the end given by the length, however much of the descriptor was read, so a
            // damaged one does not shift those after it.
            p = desc_end;
        }
        p = desc_list_end;
    }
}

// One SCTE-35 section becomes one packet of its data stream.
void scte_data_cb(MpegTSFilter *filter, const uint8_t *section, int section_len)
{
    auto *ts = static_cast<MpegTSContext *>(filter->u.section_filter.opaque);
    // There is nowhere to put the section during the header scan or when another stream has just
    // filled the packet.
    if (!ts->pkt || ts->stop_parse == 1)
        return;
    int idx = qx_find_stream_index(ts->stream, filter->pid);
    if (idx < 0)
        return;
    if (mx_new_packet(ts->pkt, section_len) < 0)
        return;
    memcpy(ts->pkt->data, section, size_t(section_len));
    ts->pkt->stream_index = idx;
    MXProgram *prg = mx_find_program_from_stream(ts->stream, nullptr, idx);
    // The section has no timestamp of its own, so it takes the last PCR of its program.
    if (prg && prg->pcr_pid >= 0 && prg->pcr_pid < kNbPidMax && prg->discard != MXDISCARD_ALL) {
        MpegTSFilter *f = ts->pids[prg->pcr_pid];
        // From 27 MHz to 90 kHz: 27000000 / 300 = 90000. Without a PCR so far the packet keeps the
        // timestamps it was created with.
        if (f && f->last_pcr != -1)
            ts->pkt->pts = ts->pkt->dts = f->last_pcr / 300;
    }
    // Ends the loop of the packet reader, which returns this packet to the host.
    ts->stop_parse = 1;
}

// Creates or reuses a stream and a filter for each entry of a program map, then lets the
// descriptors refine the codec. From the point where object descriptors may have been read, every
// exit goes through the label at the end, which frees them.
void pmt_cb(MpegTSFilter *filter, const uint8_t *section, int section_len)
{
    auto *ts = static_cast<MpegTSContext *>(filter->u.section_filter.opaque);
    MpegTSSectionFilter *tssf = &filter->u.section_filter;
    MXFormatContext *s = ts->stream;
    const uint8_t *p = section;
    const uint8_t *p_end = section + section_len - 4;
    SectionHeader h;
    Mp4Descr mp4_descr[kMaxMp4DescrCount];
    int mp4_descr_count = 0;
    uint32_t prog_reg_desc = 0;

    mx_log(s, MX_LOG_TRACE, "PMT: len %i\n", section_len);
    if (qx_mpegts_parse_section_header(&h, &p, p_end) < 0)
        return;
    mx_log(s, MX_LOG_TRACE, "sid=0x%x sec_num=%d/%d version=%d tid=%d\n", h.id, h.sec_num,
           h.last_sec_num, h.version, h.tid);
    if (h.tid != kPmtTid)
        return;
    // With skip_changes set, PMTs are still read if scan_all_pmts is not 0, which includes its
    // default of -1.
    if (!ts->scan_all_pmts && ts->skip_changes)
        return;
    if (skip_identical(&h, tssf))
        return;

    // The new table replaces the old one, so streams it no longer lists drop out of the program.
    // With skip_clear they are kept.
    if (!ts->skip_clear) {
        clear_avprogram(ts, h.id);
        clear_program(ts, h.id);
    }
    int pcr_pid = get16(&p, p_end);
    if (pcr_pid < 0)
        return;
    pcr_pid &= 0x1fff;
    // The clock may have a PID of its own that is not among the streams; it still belongs to the
    // program.
    add_pid_to_pmt(ts, h.id, unsigned(pcr_pid));
    set_pcr_pid(s, h.id, unsigned(pcr_pid));
    mx_log(s, MX_LOG_TRACE, "pcr_pid=0x%x\n", pcr_pid);

    int program_info_length = get16(&p, p_end);
    if (program_info_length < 0)
        return;
    program_info_length &= 0xfff;
    if (program_info_length > p_end - p)
        return;
    while (program_info_length >= 2) {
        // Two bytes are there to read, because the program information was checked to end within
        // the section.
        int tag = *p++;
        int len = *p++;
        mx_log(s, MX_LOG_TRACE, "program tag: 0x%02x len=%d\n", tag, len);
        if (len > program_info_length - 2)
            break;
        program_info_length -= len + 2;
        if (tag == 0x1d && len >= 2) { // initial object descriptor, after scope and label
            mp4_read_iods(s, p + 2, len - 2, mp4_descr + mp4_descr_count, &mp4_descr_count,
                          kMaxMp4DescrCount);
        } else if (tag == 0x05 && len >= 4) {
            // The program's registration. It decides how types such as 0x83 and 0x86 are read
            // further down.
            prog_reg_desc = rl32(p);
        }
        p += len;
    }
    p += program_info_length;
    if (p >= p_end)
        goto out;

    // Header reading stops after the first PMT.
    if (!s->nb_streams)
        ts->stop_parse = 2;
    // handle_section_packet counts these to know when all programs are described and the header is
    // complete.
    set_pmt_found(ts, h.id);

    for (;;) {
        MXStream *st = nullptr;
        PESContext *pes = nullptr;
        int stream_type = get8(&p, p_end);
        if (stream_type < 0)
            break;
        int pid = get16(&p, p_end);
        if (pid < 0)
            goto out;
        pid &= 0x1fff;
        // An entry that names the PMT's own PID would lead to closing the filter that is calling
        // this function.
        if (pid == ts->current_pid)
            goto out;

        MpegTSFilter *f = ts->pids[pid];
        // The PID is already open, from an earlier PMT or guessed from its data. It keeps its
        // filter and stream, so payload being gathered is not lost.
        if (f && f->type == MPEGTS_PES) {
            pes = static_cast<PESContext *>(f->u.pes_filter.opaque);
            if (!pes->st) {
                pes->st = mxformat_new_stream(pes->stream, nullptr);
                if (!pes->st)
                    goto out;
                pes->st->id = pes->pid;
            }
            st = pes->st;
        } else if (is_pes_stream(stream_type, prog_reg_desc)) {
            if (f)
                qx_mpegts_close_filter(ts, f);
            pes = add_pes_stream(ts, pid, pcr_pid);
            if (pes) {
                st = mxformat_new_stream(pes->stream, nullptr);
                if (!st)
                    goto out;
                st->id = pes->pid;
                pes->st = st;
            }
        } else {
            // Section streams have no PES context to remember them, so an existing one is found by
            // its PID. Otherwise each new PMT version would add another stream.
            int idx = qx_find_stream_index(s, pid);
            if (idx >= 0) {
                st = s->streams[idx];
            } else {
                st = mxformat_new_stream(s, nullptr);
                if (!st)
                    goto out;
                st->id = pid;
                st->codecpar->codec_type = MXMEDIA_TYPE_DATA;
                // SCTE sections get their filter right here. For type 0x13 it is opened by the SL
                // descriptor, which brings the configuration it needs.
                if (stream_type == 0x86 && prog_reg_desc == kTagCuei) {
                    find_stream_type(st, uint32_t(stream_type), kScteTypes);
                    qx_mpegts_open_section_filter(ts, unsigned(pid), scte_data_cb, ts, 1);
                }
            }
        }
        if (!st)
            goto out;
        // The type is still 0 when the PID is new or was guessed. Once set, later PMTs do not
        // change it.
        if (pes && !pes->stream_type)
            set_stream_info(st, pes, stream_type, prog_reg_desc);
        add_pid_to_pmt(ts, h.id, unsigned(pid));
        mx_program_add_stream_index(s, h.id, unsigned(st->index));

        int desc_list_len = get16(&p, p_end);
        if (desc_list_len < 0)
            goto out;
        desc_list_len &= 0xfff;
        if (desc_list_len > p_end - p)
            goto out;
        const uint8_t *desc_list_end = p + desc_list_len;
        for (;;) {
            // A negative result also marks the normal end of the list, where no further tag can be
            // read.
            if (qx_parse_mpeg2_descriptor(s, st, stream_type, &p, desc_list_end, mp4_descr,
                                          mp4_descr_count, pid, ts) < 0)
                break;
            if (pes && prog_reg_desc == kTagHdmv && stream_type == 0x83 && pes->sub_st) {
                mx_program_add_stream_index(s, h.id, unsigned(pes->sub_st->index));
                pes->sub_st->codecpar->codec_tag = st->codecpar->codec_tag;
            }
        }
        // Also without descriptors, the AC-3 half belongs to the program.
        if (pes && pes->sub_st) {
            mx_program_add_stream_index(s, h.id, unsigned(pes->sub_st->index));
            pes->sub_st->codecpar->codec_tag = st->codecpar->codec_tag;
        }
        // Continues at the end given by the length, also when a damaged descriptor ended the loop
        // early.
        p = desc_list_end;
    }
    // Opened after the streams, so a clock carried by one of them uses that stream's filter and
    // only a separate PCR PID gets its own.
    if (!ts->pids[pcr_pid])
        open_pcr_filter(ts, unsigned(pcr_pid));
out:
    free_mp4_descr(mp4_descr, mp4_descr_count);
}

// Handles the object descriptors that MPEG-4 streams send in sections of their own: skips the SL
// packet header, collects ES descriptors from the update commands and applies them to the open
// streams.
void m4sl_cb(MpegTSFilter *filter, const uint8_t *section, int section_len)
{
    auto *fd = static_cast<M4slFilterData *>(filter->u.section_filter.opaque);
    MpegTSContext *ts = fd->ts;
    MpegTSSectionFilter *tssf = &filter->u.section_filter;
    const uint8_t *p = section;
    const uint8_t *p_end = section + section_len - 4;
    SectionHeader h;
    Mp4Descr mp4_descr[kMaxMp4DescrCount];
    int mp4_descr_count = 0;

    if (qx_mpegts_parse_section_header(&h, &p, p_end) < 0)
        return;
    if (h.tid != kM4odTid)
        return;
    if (skip_identical(&h, tssf))
        return;

    // The section carries one SL packet of object-descriptor commands.
    if (p < p_end) {
        const SLConfigDescr &sl = fd->sl;
        // No value of the header is kept; it is read to learn its length. The fields come in the
        // order that read_sl_header uses, and the two have to stay in step.
        BitReader gb(p, int(p_end - p));
        int au_start = 1, padding = 0, padding_bits = 0, idle = 0, ocr = 0;
        if (sl.use_au_start)
            au_start = int(gb.bit());
        if (sl.use_au_end)
            gb.bit();
        if (sl.ocr_len > 0)
            ocr = int(gb.bit());
        if (sl.use_idle)
            idle = int(gb.bit());
        if (sl.use_padding)
            padding = int(gb.bit());
        if (padding)
            padding_bits = int(gb.bits(3));
        // Idle packets and those with padding but no padding bits have no further header fields.
        if (!idle && (!padding || padding_bits)) {
            int dts_flag = 0, cts_flag = 0, rate_flag = 0;
            gb.skip(sl.packet_seq_num_len);
            if (sl.degr_prior_len && gb.bit())
                gb.skip(sl.degr_prior_len);
            if (ocr)
                gb.skip(sl.ocr_len);
            if (au_start) {
                if (sl.use_rand_acc_pt)
                    gb.bit();
                gb.skip(sl.au_seq_num_len);
                if (sl.use_timestamps) {
                    dts_flag = int(gb.bit());
                    cts_flag = int(gb.bit());
                }
            }
            if (sl.inst_bitrate_len)
                rate_flag = int(gb.bit());
            if (dts_flag)
                gb.skip(sl.timestamp_len);
            if (cts_flag)
                gb.skip(sl.timestamp_len);
            gb.skip(sl.au_len);
            if (rate_flag)
                gb.skip(sl.inst_bitrate_len);
        }
        // The commands start on the next whole byte.
        p += gb.bytes_used();
    }
    while (p < p_end) {
        int tag = get8(&p, p_end);
        int size;
        if (tag < 0 || !mp4_read_len(&p, p_end, &size) || size > p_end - p)
            break;
        // Other commands are stepped over by their size.
        if (tag == kMp4ODUpdateTag) {
            // Each command starts with the count reached so far, so several updates in one section
            // fill the array one after another.
            Mp4DescrParseContext d = {ts->stream, mp4_descr, mp4_descr_count, kMaxMp4DescrCount,
                                      nullptr, 0};
            const uint8_t *q = p, *q_end = p + size;
            while (q < q_end) {
                const uint8_t *start = q;
                int dtag = get8(&q, q_end);
                int dsize;
                if (dtag < 0 || !mp4_read_len(&q, q_end, &dsize) || dsize > q_end - q)
                    break;
                if (dtag == kMp4ODescrTag || dtag == kMp4ODescrFileTag)
                    parse_mp4_descr(&d, start, int(q - start) + dsize, 0);
                q += dsize;
            }
            mp4_descr_count = d.descr_count;
        }
        p += size;
    }
    // The entries live only for this call, so what the streams need is copied out before they are
    // freed.
    update_streams_from_od(ts, mp4_descr, mp4_descr_count);
    free_mp4_descr(mp4_descr, mp4_descr_count);
}

// ---- PES ---------------------------------------------------------------------------------

// A payload buffer for a PES packet of total_size bytes (kMaxPesPayload when
// unbounded) plus padding, from a pool so that steady reading does not
// allocate payload memory per packet. NULL on allocation failure.
MXBufferRef *alloc_pes_buffer(MpegTSContext *ts, int total_size)
{
    // The padding is part of the buffer but not of total_size, so new_pes_packet can clear it
    // after the payload.
    const int need = total_size + MX_PACKET_PADDING_SIZE;
    // The last pool is reserved for packets of unknown length. The others double in size from
    // kPesPoolMinSize, and the loop picks the first that is large enough.
    int idx = kNbPesPools - 1;
    int size = kMaxPesPayload + MX_PACKET_PADDING_SIZE;
    if (total_size != kMaxPesPayload) {
        idx = 0;
        size = kPesPoolMinSize;
        while (size < need && idx < kNbPesPools - 2) {
            size <<= 1;
            idx++;
        }
        // A known size above the largest of these pools gets a buffer of its own.
        if (size < need)
            return mx_buffer_alloc(need);
    }
    // Pools are created when first needed, so streams with small packets never set up the large
    // ones.
    if (!ts->pes_pools[idx] && !(ts->pes_pools[idx] = mx_buffer_pool_init(size, nullptr)))
        return nullptr;
    return mx_buffer_pool_get(ts->pes_pools[idx]);
}

// Out of line: once per packet, and the paths that gather payload stay light.
[[gnu::noinline]] int new_pes_packet(PESContext *pes, MXPacket *pkt)
{
    // Every field of a blank packet: the rest are set below.
    pkt->duration = 0;
    pkt->convergence_duration = 0;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
    // The packet takes over the buffer without a copy.
    pkt->buf = pes->buffer;
    pkt->data = pes->buffer->data;
    pkt->size = pes->data_index;
    // The length in the PES packet counts from after the start bytes, while pes_header_size
    // includes them. For a length of 2000 and a header of 14, complete payload is 1992 bytes: 14 +
    // 1992 = 2000 + 6. An unbounded packet has nothing to compare with.
    if (pes->total_size != kMaxPesPayload &&
        pes->pes_header_size + pes->data_index != pes->total_size + kPesStartSize) {
        mx_log(pes->stream, MX_LOG_WARNING, "PES packet size mismatch\n");
        pes->flags |= MX_PKT_FLAG_CORRUPT;
    }
    // Pool buffers come back with old data, and readers of the packet may look a little beyond its
    // end.
    memset(pkt->data + pkt->size, 0, MX_PACKET_PADDING_SIZE);
    // Extended id 0x76 marks the AC-3 half of a Blu-ray TrueHD PID, which goes out as the
    // companion stream.
    if (pes->sub_st && pes->stream_type == 0x83 && pes->extended_stream_id == 0x76)
        pkt->stream_index = pes->sub_st->index;
    else
        pkt->stream_index = pes->st->index;
    pkt->pts = pes->pts;
    pkt->dts = pes->dts;
    pkt->pos = pes->ts_packet_pos;
    pkt->flags = pes->flags;
    // Must be null before the reset below, which would otherwise release the buffer that now
    // belongs to the packet.
    pes->buffer = nullptr;
    reset_pes_packet_state(pes);
    uint8_t *sd = mx_packet_new_side_data(pkt, MX_PKT_DATA_MPEGTS_STREAM_ID, 1);
    // The packet already holds the payload at this point; mpegts_read_packet unreferences it when
    // it sees the error.
    if (!sd)
        return MXERROR(ENOMEM);
    *sd = pes->stream_id;
    return 0;
}

uint64_t get_ts64(BitReader &gb, int bits)
{
    // A field of zero bits is no timestamp, not the time 0.
    if (bits <= 0)
        return uint64_t(MX_NOPTS_VALUE);
    return gb.bits(bits > 64 ? 64 : bits);
}

// Parses an MPEG-4 SL packet header at the start of the payload; returns its size.
int read_sl_header(PESContext *pes, const SLConfigDescr *sl, const uint8_t *buf, int buf_size)
{
    BitReader gb(buf, buf_size);
    int au_start_flag = 0, au_end_flag = 0, ocr_flag = 0, idle_flag = 0;
    int padding_flag = 0, padding_bits = 0, inst_bitrate_flag = 0;
    // Stays at -1 when the header has no room for the flags, so only a flag that was read as 1
    // leads to a timestamp.
    int dts_flag = -1, cts_flag = -1;
    int64_t dts = MX_NOPTS_VALUE, cts = MX_NOPTS_VALUE;

    if (sl->use_au_start)
        au_start_flag = int(gb.bit());
    if (sl->use_au_end)
        au_end_flag = int(gb.bit());
    // With neither flag configured, each SL packet is a whole access unit, so the fields of a unit
    // start are present.
    if (!sl->use_au_start && !sl->use_au_end)
        au_start_flag = au_end_flag = 1;
    if (sl->ocr_len > 0)
        ocr_flag = int(gb.bit());
    if (sl->use_idle)
        idle_flag = int(gb.bit());
    if (sl->use_padding)
        padding_flag = int(gb.bit());
    if (padding_flag)
        padding_bits = int(gb.bits(3));
    (void)au_end_flag;

    if (!idle_flag && (!padding_flag || padding_bits != 0)) {
        gb.skip(sl->packet_seq_num_len);
        if (sl->degr_prior_len && gb.bit())
            gb.skip(sl->degr_prior_len);
        if (ocr_flag)
            gb.skip(sl->ocr_len);
        if (au_start_flag) {
            if (sl->use_rand_acc_pt)
                gb.bit();
            gb.skip(sl->au_seq_num_len);
            if (sl->use_timestamps) {
                dts_flag = int(gb.bit());
                cts_flag = int(gb.bit());
            }
        }
        if (sl->inst_bitrate_len)
            inst_bitrate_flag = int(gb.bit());
        if (dts_flag == 1)
            dts = int64_t(get_ts64(gb, sl->timestamp_len));
        if (cts_flag == 1)
            cts = int64_t(get_ts64(gb, sl->timestamp_len));
        gb.skip(sl->au_len);
        if (inst_bitrate_flag)
            gb.skip(sl->inst_bitrate_len);
    }
    // Replaces the time from the PES header, which is in 90 kHz units, so the time base below is
    // changed to match.
    if (dts != MX_NOPTS_VALUE)
        pes->dts = dts;
    if (cts != MX_NOPTS_VALUE)
        pes->pts = cts;
    // Uses the length and resolution from the SL configuration, for instance 32 bits at 1000 ticks
    // per second, instead of 33 bits at 90 kHz.
    if (sl->timestamp_len && sl->timestamp_res)
        mxpriv_set_pts_info(pes->st, sl->timestamp_len, 1, unsigned(sl->timestamp_res));
    int used = gb.bytes_used();
    return used < buf_size ? used : buf_size;
}

// DVB teletext and subtitles take their timing from the program clock.
void fix_teletext_pts(PESContext *pes)
{
    MXCodecID codec = pes->st->codecpar->codec_id;
    MpegTSContext *ts = pes->ts;
    MXProgram *p = nullptr;
    // A stream can belong to several programs. The first whose clock is usable decides, and the
    // others are not asked.
    while ((p = mx_find_program_from_stream(pes->stream, p, pes->st->index))) {
        if (p->pcr_pid < 0 || p->pcr_pid >= kNbPidMax || p->discard == MXDISCARD_ALL)
            continue;
        MpegTSFilter *f = ts->pids[p->pcr_pid];
        if (!f)
            continue;
        MXStream *pcr_st = nullptr;
        // The clock runs on a stream's own PID, so that stream is the reference for the timestamp
        // wrap.
        if (f->type == MPEGTS_PES) {
            if (auto *pcrpes = static_cast<PESContext *>(f->u.pes_filter.opaque))
                pcr_st = pcrpes->st;
        } else if (f->type == MPEGTS_PCR) {
            // A separate clock PID has no stream, so a video stream of the program stands in for
            // it.
            for (unsigned int i = 0; i < p->nb_stream_indexes; i++) {
                MXStream *pst = pes->stream->streams[p->stream_index[i]];
                if (pst->codecpar->codec_type == MXMEDIA_TYPE_VIDEO)
                    pcr_st = pst;
            }
        }
        if (f->last_pcr == -1 || !pcr_st || pcr_st->discard == MXDISCARD_ALL)
            continue;
        // Teletext is to be shown within 40 ms of its PCR and the PCR is
        // accurate to 100 ms: anything outside that window is repaired.
        int64_t pcr = f->last_pcr / 300;
        // The corrected times come from the clock of the other stream, so they have to wrap at the
        // same point as its timestamps.
        pes->st->pts_wrap_reference = pcr_st->pts_wrap_reference;
        pes->st->pts_wrap_behavior = pcr_st->pts_wrap_behavior;
        // A missing time, or one that already lies before the clock, becomes the clock's own time.
        if (pes->dts == MX_NOPTS_VALUE || pes->dts < pcr) {
            pes->pts = pes->dts = pcr;
        } else if (codec == MX_CODEC_ID_DVB_TELETEXT && pes->dts > pcr + 12654) {
            pes->pts = pes->dts = pcr + 12654;
        } else if (codec == MX_CODEC_ID_DVB_SUBTITLE && pes->dts > pcr + 10 * 90000) {
            pes->pts = pes->dts = pcr + 12654;
        }
        break;
    }
}

// Stream ids, with 0x100 added, whose PES packets have no flags and no timestamps, such as 0x1bf
// for private stream 2. Their payload follows the length field directly.
bool pes_has_no_header(int code)
{
    return code == 0x1bc || code == 0x1bf || code == 0x1f0 || code == 0x1f1 || code == 0x1ff ||
           code == 0x1f2 || code == 0x1f8;
}

// buf_size > 0 payload bytes of a PES packet being gathered: what the filter
// does with them in the payload state.
int append_payload(MpegTSContext *ts, PESContext *pes, const uint8_t *p, int buf_size)
{
    if (!pes->buffer) { // emitted already; the rest is not ours
        pes->state = MPEGTS_SKIP;
        return 0;
    }
    // More data than the length announced, or a full buffer for an unbounded packet. What was
    // gathered goes out, and these bytes begin a new packet without timestamps.
    if (pes->data_index > 0 && pes->data_index + buf_size > pes->total_size) {
        int ret = new_pes_packet(pes, ts->pkt);
        ts->stop_parse = 1;
        pes->total_size = kMaxPesPayload;
        pes->buffer = alloc_pes_buffer(ts, pes->total_size);
        if (!pes->buffer) {
            pes->state = MPEGTS_SKIP;
            return MXERROR(ENOMEM);
        }
        // Returned only now, after the new buffer is in place, so the context is consistent for
        // the next packet.
        if (ret < 0)
            return ret;
    } else if (pes->data_index == 0 && buf_size > pes->total_size) {
        // A short PES padded up to the end of the transport packet.
        buf_size = pes->total_size;
    }
    // Fits, because both cases above keep data_index + buf_size within the size the buffer was
    // allocated for.
    memcpy(pes->buffer->data + pes->data_index, p, size_t(buf_size));
    pes->data_index += buf_size;
    // Emitting a packet of known size at once keeps its timestamps right.
    if (!ts->stop_parse && pes->total_size < kMaxPesPayload &&
        pes->pes_header_size + pes->data_index == pes->total_size + kPesStartSize) {
        ts->stop_parse = 1;
        int ret = new_pes_packet(pes, ts->pkt);
        // Bytes after a complete packet are stuffing until the next start.
        pes->state = MPEGTS_SKIP;
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Takes len header bytes from p: a start packet's header is read where it
// lies (hdr is its payload); only one cut by the end of its packet is
// gathered in pes->header.
inline void take_header(PESContext *pes, const uint8_t *hdr, const uint8_t *p, int len)
{
    // When the header is read in place nothing is copied, and only the count of bytes seen goes
    // up.
    if (hdr == pes->header)
        memcpy(pes->header + pes->data_index, p, size_t(len));
    pes->data_index += len;
}

// The bytes of a transport packet's payload through the PES states. hdr holds
// the header bytes gathered so far: pes->header, or the payload of a start
// packet, read where it lies.
int gather_pes(MpegTSContext *ts, PESContext *pes, const uint8_t *p, int buf_size,
               const uint8_t *hdr)
{
    while (buf_size > 0) {
        // The states in the order a packet goes through them, so that a start
        // packet with its whole header passes them in one go.
        if (pes->state == MPEGTS_HEADER) {
            int len = kPesStartSize - pes->data_index;
            if (len > buf_size)
                len = buf_size;
            take_header(pes, hdr, p, len);
            p += len;
            buf_size -= len;
            // The transport packet ended inside the start bytes. No input is left, so the loop
            // ends and the next packet goes on from here.
            if (pes->data_index != kPesStartSize)
                continue;
            if (hdr[0] != 0x00 || hdr[1] != 0x00 || hdr[2] != 0x01) {
                pes->state = MPEGTS_SKIP; // not a PES packet
                continue;
            }
            int code = hdr[3] | 0x100;
            if (qx_log_wanted(pes->stream, MX_LOG_TRACE))
                mx_log(pes->stream, MX_LOG_TRACE, "pid=%x pes_code=%#x\n", pes->pid, code);
            pes->stream_id = hdr[3];
            // A stream with a companion is skipped only when the host discards both. Code 0x1be is
            // a padding stream without content.
            if ((pes->st && pes->st->discard == MXDISCARD_ALL &&
                 (!pes->sub_st || pes->sub_st->discard == MXDISCARD_ALL)) ||
                code == 0x1be) {
                pes->state = MPEGTS_SKIP;
                continue;
            }
            if (!pes->st) {
                // A stream the PMT did not announce.
                if (ts->skip_changes) {
                    pes->state = MPEGTS_SKIP;
                    continue;
                }
                MXStream *st = mxformat_new_stream(ts->stream, nullptr);
                if (!st)
                    return MXERROR(ENOMEM);
                st->id = pes->pid;
                pes->st = st;
                // Type 0 leaves the codec open and lets a later PMT still set the real type, as
                // pmt_cb does that while the type is 0.
                int ret = set_stream_info(st, pes, 0, 0);
                if (ret < 0)
                    return ret;
            }
            // Zero in the length field is allowed for video, whose packets may be longer than 16
            // bits can say; the next start then marks the end.
            pes->total_size = int(rb16(hdr + 4));
            if (!pes->total_size)
                pes->total_size = kMaxPesPayload; // unbounded
            pes->buffer = alloc_pes_buffer(ts, pes->total_size);
            if (!pes->buffer) {
                pes->state = MPEGTS_SKIP;
                return MXERROR(ENOMEM);
            }
            if (!pes_has_no_header(code)) {
                pes->state = MPEGTS_PESHEADER;
                // The codec is neither known nor being looked for, so probing is the way to find
                // it.
                if (pes->st->codecpar->codec_id == MX_CODEC_ID_NONE && !pes->st->request_probe) {
                    mx_log(pes->stream, MX_LOG_TRACE, "pid=%x stream_type=%x probing\n",
                           pes->pid, pes->stream_type);
                    pes->st->request_probe = 1;
                }
            } else {
                // The header ends with the start bytes here, and the size check in new_pes_packet
                // needs to know that.
                pes->pes_header_size = kPesStartSize;
                pes->state = MPEGTS_PAYLOAD;
                pes->data_index = 0;
            }
        }
        if (pes->state == MPEGTS_PESHEADER && buf_size > 0) {
            int len = kPesHeaderSize - pes->data_index;
            if (len < 0)
                return MXERROR_INVALIDDATA;
            if (len > buf_size)
                len = buf_size;
            take_header(pes, hdr, p, len);
            p += len;
            buf_size -= len;
            if (pes->data_index == kPesHeaderSize) {
                // Byte 8 says how many optional bytes follow the 9 fixed ones: 5, for one
                // timestamp, makes a header of 14.
                pes->pes_header_size = hdr[8] + kPesHeaderSize;
                pes->state = MPEGTS_PESHEADER_FILL;
            }
        }
        if (pes->state == MPEGTS_PESHEADER_FILL && buf_size > 0) {
            int len = pes->pes_header_size - pes->data_index;
            if (len < 0)
                return MXERROR_INVALIDDATA;
            if (len > buf_size)
                len = buf_size;
            take_header(pes, hdr, p, len);
            p += len;
            buf_size -= len;
            if (pes->data_index != pes->pes_header_size)
                continue;
            {
                const uint8_t *r = hdr + kPesHeaderSize;
                const uint8_t *r_end = hdr + pes->pes_header_size;
                int flags = hdr[7];
                // Timestamps of the packet before must not carry over when this header has none.
                pes->pts = MX_NOPTS_VALUE;
                pes->dts = MX_NOPTS_VALUE;
                // With one timestamp the decoding time equals the presentation time. A header too
                // short for what its flags promise is left without times.
                if ((flags & 0xc0) == 0x80 && r_end - r >= 5) {
                    pes->dts = pes->pts = qx_parse_pes_pts(r);
                    r += 5;
                } else if ((flags & 0xc0) == 0xc0 && r_end - r >= 10) {
                    pes->pts = qx_parse_pes_pts(r);
                    r += 5;
                    pes->dts = qx_parse_pes_pts(r);
                    r += 5;
                }
                pes->extended_stream_id = -1;
                if ((flags & 0x01) && r < r_end) { // PES extension
                    int pes_ext = *r++;
                    // Private data, pack header field and buffer fields.
                    int skip = (pes_ext >> 4) & 0xb;
                    skip += skip & 0x9;
                    r += skip;
                    // The second extension has to be present and the pack header absent, since its
                    // length is not accounted for. The id counts only if its top bit is 0.
                    if ((pes_ext & 0x41) == 0x01 && r + 2 <= r_end) {
                        if ((r[0] & 0x7f) > 0 && (r[1] & 0x80) == 0)
                            pes->extended_stream_id = r[1];
                    }
                }
            }
            pes->state = MPEGTS_PAYLOAD;
            pes->data_index = 0;
            if (pes->stream_type == 0x12 && buf_size > 0) {
                int sl_header_bytes = read_sl_header(pes, &pes->sl, p, buf_size);
                // Counted as header, so that header and payload still add up to the length of the
                // PES packet.
                pes->pes_header_size += sl_header_bytes;
                p += sl_header_bytes;
                buf_size -= sl_header_bytes;
            }
            if (pes->stream_type == 0x15 && buf_size >= 5) {
                // The metadata access-unit header.
                pes->pes_header_size += 5;
                p += 5;
                buf_size -= 5;
            }
            // Comes after the PES header has given its times, since the correction compares them
            // with the clock.
            if (ts->fix_teletext_pts &&
                (pes->st->codecpar->codec_id == MX_CODEC_ID_DVB_TELETEXT ||
                 pes->st->codecpar->codec_id == MX_CODEC_ID_DVB_SUBTITLE))
                fix_teletext_pts(pes);
        }
        // Payload uses up the rest of the transport packet, so nothing is left for the loop.
        if (pes->state == MPEGTS_PAYLOAD && buf_size > 0)
            return append_payload(ts, pes, p, buf_size);
        if (pes->state == MPEGTS_SKIP)
            buf_size = 0;
    }
    return 0;
}

// The callback of PES filters. A start packet first sends out what was gathered before it, then
// begins the new PES packet with the rest of the same transport packet.
int mpegts_push_data(MpegTSFilter *filter, const uint8_t *buf, int buf_size, int is_start,
                     int64_t pos)
{
    auto *pes = static_cast<PESContext *>(filter->u.pes_filter.opaque);
    MpegTSContext *ts = pes->ts;

    // During the header scan there is no packet to fill, so payload is ignored and streams come
    // from the tables.
    if (!ts->pkt)
        return 0;

    if (is_start) {
        // This is how packets of unknown length end. A packet of known length usually went out as
        // soon as it was full and left the state at skip.
        if (pes->state == MPEGTS_PAYLOAD && pes->data_index > 0) {
            int ret = new_pes_packet(pes, ts->pkt);
            // Also keeps append_payload from finishing a second packet in the same call, which
            // would overwrite the one just filled. A short packet that is complete already waits
            // for the next start or the flush.
            ts->stop_parse = 1;
            if (ret < 0)
                return ret;
        } else {
            reset_pes_packet_state(pes);
        }
        pes->state = MPEGTS_HEADER;
        pes->ts_packet_pos = pos;
        // A damaged start packet belongs to the PES packet it starts.
        if (pes->tei)
            pes->flags |= MX_PKT_FLAG_CORRUPT;
    }
    pes->tei = 0;
    const uint8_t *hdr = is_start ? buf : pes->header;
    int ret = gather_pes(ts, pes, buf, buf_size, hdr);
    // A header cut by the end of the start packet is completed from the next.
    if (hdr != pes->header && pes->data_index > 0 &&
        (pes->state == MPEGTS_HEADER || pes->state == MPEGTS_PESHEADER ||
         pes->state == MPEGTS_PESHEADER_FILL))
        memcpy(pes->header, hdr, size_t(pes->data_index));
    return ret;
}

}  // namespace

// ---- Descriptors -----------------------------------------------------------------------------

int qx_parse_mpeg2_descriptor(MXFormatContext *fc, MXStream *st, int stream_type,
                              const uint8_t **pp, const uint8_t *desc_list_end,
                              Mp4Descr *mp4_descr, int mp4_descr_count, int pid,
                              MpegTSContext *ts)
{
    MXCodecParameters *par = st->codecpar;
    int desc_tag = get8(pp, desc_list_end);
    if (desc_tag < 0)
        return MXERROR_INVALIDDATA;
    int desc_len = get8(pp, desc_list_end);
    if (desc_len < 0 || desc_len > desc_list_end - *pp)
        return MXERROR_INVALIDDATA;
    const uint8_t *desc_end = *pp + desc_len;
    mx_log(fc, MX_LOG_TRACE, "tag: 0x%02x len=%d\n", desc_tag, desc_len);

    // Private data has its codec named by the descriptor tag. A codec already settled is left
    // alone.
    if ((par->codec_id == MX_CODEC_ID_NONE || st->request_probe > 0) &&
        stream_type == kStreamTypePrivateData)
        find_stream_type(st, uint32_t(desc_tag), kDescTypes);

    switch (desc_tag) {
    case 0x1E: { // SL descriptor
        int es_id = get16(pp, desc_end);
        if (es_id < 0)
            break;
        // Stored with the filter so that object descriptors arriving later can find this stream.
        if (ts && ts->pids[pid])
            ts->pids[pid]->es_id = es_id;
        for (int i = 0; i < mp4_descr_count; i++) {
            if (!mp4_descr[i].dec_config_descr_len || mp4_descr[i].es_id != es_id)
                continue;
            read_dec_config(st, mp4_descr[i].dec_config_descr, mp4_descr[i].dec_config_descr_len);
            if (ts && ts->pids[pid] && ts->pids[pid]->type == MPEGTS_PES) {
                // Gives read_sl_header the layout of the SL packets in this stream.
                auto *pes = static_cast<PESContext *>(ts->pids[pid]->u.pes_filter.opaque);
                pes->sl = mp4_descr[i].sl;
            }
            if (par->codec_id == MX_CODEC_ID_AAC && par->extradata_size > 0)
                st->need_parsing = MXSTREAM_PARSE_NONE;
            // The stream carries object descriptors in sections and has no filter yet. The new
            // filter takes over fd, and qx_mpegts_close_filter frees it; if opening fails it is
            // freed here.
            if (par->codec_id == MX_CODEC_ID_MPEG4SYSTEMS && ts && !ts->pids[pid]) {
                auto *fd = static_cast<M4slFilterData *>(mx_mallocz(sizeof(M4slFilterData)));
                if (fd) {
                    fd->ts = ts;
                    fd->sl = mp4_descr[i].sl;
                    if (!qx_mpegts_open_section_filter(ts, unsigned(pid), m4sl_cb, fd, 1))
                        mx_free(fd);
                }
            }
        }
        break;
    }
    case 0x1F: { // FMC descriptor
        if (get16(pp, desc_end) < 0)
            break;
        if (par->codec_id == MX_CODEC_ID_AAC_LATM ||
            (st->request_probe == 0 && par->codec_id == MX_CODEC_ID_NONE) ||
            st->request_probe > 0) {
            for (int i = 0; i < mp4_descr_count; i++) {
                // Entries are matched against the PID here, unlike the SL descriptor above, which
                // matches by ES id.
                if (!mp4_descr[i].dec_config_descr_len || mp4_descr[i].es_id != pid)
                    continue;
                read_dec_config(st, mp4_descr[i].dec_config_descr,
                                mp4_descr[i].dec_config_descr_len);
                // The configuration replaces both probing and parsing, and the codec context has
                // to pick it up.
                if (par->codec_id == MX_CODEC_ID_AAC && par->extradata_size > 0) {
                    st->request_probe = 0;
                    st->need_parsing = MXSTREAM_PARSE_NONE;
                    par->codec_type = MXMEDIA_TYPE_AUDIO;
                    st->internal->need_context_update = 1;
                }
                break;
            }
        }
        break;
    }
    case 0x56:   // DVB teletext
    case 0x59: { // DVB subtitling
        const bool teletext = desc_tag == 0x56;
        // Entry sizes in the descriptor and in the extradata: teletext has a 3-byte language and 2
        // more bytes, both kept; subtitles have a language, a type and two 2-byte page ids, the
        // last 5 bytes being kept.
        const int entry = teletext ? 5 : 8;
        const int extra = teletext ? 2 : 5;
        if (desc_len % entry)
            return MXERROR_INVALIDDATA;
        int count = desc_len / entry;
        if (!teletext && desc_len > 15)
            mxpriv_request_sample(fc, "DVB subtitles with multiple languages");
        if (!count)
            break;
        // A repeated descriptor of the same size writes into the existing extradata and causes no
        // new context.
        if (!par->extradata || par->extradata_size != count * extra) {
            if (qx_alloc_extradata(par, count * extra) < 0)
                return MXERROR(ENOMEM);
            st->internal->need_context_update = 1;
        }
        // Large enough for any descriptor: at most 51 teletext entries need 51 * 3 letters, 50
        // commas and the terminator, 204 bytes.
        char language[256];
        int n = 0;
        const uint8_t *q = *pp;
        for (int i = 0; i < count; i++, q += entry) {
            if (n)
                language[n++] = ',';
            memcpy(language + n, q, 3);
            n += 3;
            uint8_t *e = par->extradata + i * extra;
            if (teletext) {
                e[0] = q[3];
                e[1] = q[4];
            } else {
                int sub_type = q[3];
                e[0] = q[4];
                e[1] = q[5];
                e[2] = q[6];
                e[3] = q[7];
                // The type goes last in the extradata, after the two page ids, although it comes
                // first in the descriptor.
                e[4] = uint8_t(sub_type);
                if (sub_type >= 0x20 && sub_type <= 0x25)
                    st->disposition |= MX_DISPOSITION_HEARING_IMPAIRED;
            }
        }
        language[n] = 0;
        mx_dict_set(&st->metadata, "language", language, 0);
        break;
    }
    case 0x0a: { // ISO 639 language
        char language[256];
        int n = 0;
        // Each entry has three letters and an audio type. Up to 63 entries fit into 255 bytes,
        // which need 252 characters with the terminator.
        for (int i = 0; i + 4 <= desc_len; i += 4) {
            const uint8_t *q = *pp + i;
            if (n)
                language[n++] = ',';
            memcpy(language + n, q, 3);
            n += 3;
            switch (q[3]) {
            case 0x01:
                st->disposition |= MX_DISPOSITION_CLEAN_EFFECTS;
                break;
            case 0x02:
                st->disposition |= MX_DISPOSITION_HEARING_IMPAIRED;
                break;
            case 0x03:
                st->disposition |= MX_DISPOSITION_VISUAL_IMPAIRED;
                break;
            }
        }
        language[n] = 0;
        // A language set by another descriptor is kept, since this one is not necessarily the
        // first.
        if (n && !mx_dict_get(st->metadata, "language", nullptr, 0))
            mx_dict_set(&st->metadata, "language", language, 0);
        break;
    }
    case 0x05: { // registration
        uint32_t tag;
        if (!get_le32(pp, desc_end, &tag))
            break;
        par->codec_tag = tag;
        char reg[5];
        memcpy(reg, &tag, 4);
        reg[4] = 0;
        mx_log(fc, MX_LOG_DEBUG, "reg_desc=%.4s\n", reg);
        // The tag is stored in any case, but changes the codec only while that is unknown or still
        // being probed.
        if (par->codec_id == MX_CODEC_ID_NONE || st->request_probe > 0) {
            find_stream_type(st, tag, kRegdTypes);
            // Probing goes on for this tag although a codec was found, so it has to be requested
            // after the lookup.
            if (tag == kTagBssd)
                st->request_probe = 50;
        }
        break;
    }
    case 0x52: { // stream identifier
        int component_tag = get8(pp, desc_end);
        // One is added so that 0 can mean that there is no identifier: component tag 0 is stored
        // as 1.
        if (component_tag >= 0)
            st->stream_identifier = 1 + component_tag;
        break;
    }
    case 0x26: { // metadata
        // The value 0xFFFF says that a 4-byte application format follows. It is skipped to reach
        // the metadata format.
        if (get16(pp, desc_end) == 0xFFFF) {
            if (desc_end - *pp < 4)
                break;
            *pp += 4;
        }
        // Likewise 0xFF says that the format is given by a 4-byte tag, which is the one looked up.
        if (get8(pp, desc_end) == 0xFF) {
            uint32_t tag;
            if (!get_le32(pp, desc_end, &tag))
                break;
            par->codec_tag = tag;
            if (par->codec_id == MX_CODEC_ID_NONE)
                find_stream_type(st, tag, kMetadataTypes);
        }
        break;
    }
    case 0x7f: { // DVB extension
        int ext_desc_tag = get8(pp, desc_end);
        if (ext_desc_tag < 0)
            return MXERROR_INVALIDDATA;
        // Depends on order: the registration descriptor has to come first in the list, because it
        // is what makes the codec Opus.
        if (par->codec_id == MX_CODEC_ID_OPUS && ext_desc_tag == 0x80) {
            // Extradata that exists already is kept, so reading the PMT again changes nothing.
            if (!par->extradata) {
                int code = get8(pp, desc_end);
                if (code < 0)
                    return MXERROR_INVALIDDATA;
                if (code <= 0x8) {
                    if (!opus_extradata(st, code))
                        return MXERROR(ENOMEM);
                } else {
                    mxpriv_request_sample(fc, "Opus in MPEG-TS - channel_config_code > 0x8");
                }
                st->need_parsing = MXSTREAM_PARSE_FULL;
                st->internal->need_context_update = 1;
            }
        }
        if (ext_desc_tag == 0x06) { // supplementary audio
            int flags = get8(pp, desc_end);
            if (flags < 0)
                return MXERROR_INVALIDDATA;
            if (!(flags & 0x80)) // mix type: needs the main audio
                st->disposition |= MX_DISPOSITION_DEPENDENT;
            switch ((flags >> 2) & 0x1F) { // editorial classification
            case 0x01:
                st->disposition |= MX_DISPOSITION_VISUAL_IMPAIRED | MX_DISPOSITION_DESCRIPTIONS;
                break;
            case 0x02:
                st->disposition |= MX_DISPOSITION_HEARING_IMPAIRED;
                break;
            case 0x03:
                st->disposition |= MX_DISPOSITION_VISUAL_IMPAIRED;
                break;
            }
            if (flags & 0x01) { // language code present
                if (desc_end - *pp < 3)
                    return MXERROR_INVALIDDATA;
                char language[4];
                memcpy(language, *pp, 3);
                language[3] = 0;
                mx_dict_set(&st->metadata, "language", language, 0);
            }
        }
        break;
    }
    default:
        break;
    }
    *pp = desc_end;
    return 0;
}

// ---- Packets ---------------------------------------------------------------------------------

void qx_mpegts_check_discard(MpegTSContext *ts)
{
    // Worked out anew before packets are handled, as the host may change the discard setting
    // between reads. With no program discarded, the search through the PID lists is avoided for
    // each packet.
    MXFormatContext *s = ts->stream;
    ts->programs_discarded = false;
    for (unsigned int i = 0; i < s->nb_programs; i++)
        if (s->programs[i]->discard == MXDISCARD_ALL)
            ts->programs_discarded = true;
}

namespace {

// The payload [p, p_end) of a transport packet on a section PID.
void handle_section_packet(MpegTSContext *ts, MpegTSFilter *tss, int pid, const uint8_t *p,
                           const uint8_t *p_end, int is_start, bool cc_ok, int64_t pos)
{
    MXFormatContext *s = ts->stream;
    if (is_start) {
        // The pointer byte says how many bytes still belong to the section before: with 10, ten
        // bytes complete the old section and the new one starts after them.
        int len = *p++;
        if (len > p_end - p)
            return;
        // After a lost packet the tail would not join what was gathered, so it is dropped. The new
        // section does not depend on the past and is used anyway.
        if (len && cc_ok) {
            qx_mpegts_write_section_data(ts, tss, p, len, 0);
            if (!ts->pids[pid] || ts->pids[pid] != tss)
                return; // the section closed its own filter
        }
        p += len;
        if (p < p_end)
            qx_mpegts_write_section_data(ts, tss, p, int(p_end - p), 1);
    } else if (cc_ok) {
        qx_mpegts_write_section_data(ts, tss, p, int(p_end - p), 0);
    }

    // Decides whether the header is complete. With scan_all_pmts set to 1 the flag stays, so the
    // host goes on expecting streams.
    if ((s->ctx_flags & MXFMTCTX_NOHEADER) && ts->scan_all_pmts <= 0) {
        int types = 0;
        for (unsigned int i = 0; i < s->nb_streams; i++) {
            int type = s->streams[i]->codecpar->codec_type;
            if (type >= 0 && type < MXMEDIA_TYPE_NB)
                types |= 1 << type;
        }
        bool av = (types & (1 << MXMEDIA_TYPE_AUDIO)) && (types & (1 << MXMEDIA_TYPE_VIDEO));
        // Looks at the programs once both audio and video are known, or after 100000 bytes for
        // services that have just one of them.
        if (av || pos > 100000) {
            unsigned int i;
            for (i = 0; i < ts->nb_prg; i++)
                if (!ts->prg[i].pmt_found)
                    break;
            // An empty list is no proof that all PMTs were seen, as the PAT may still be missing.
            if (ts->nb_prg > 0 && i == ts->nb_prg) {
                mx_log(s, MX_LOG_DEBUG, "All programs have pmt, headers found\n");
                s->ctx_flags &= ~MXFMTCTX_NOHEADER;
            }
        }
    }
}

}  // namespace

namespace {

// Past the adaptation field of a packet whose field control is afc, noting
// its PCR; packet + 188 or beyond when no payload follows.
inline const uint8_t *skip_adaptation(MpegTSFilter *tss, const uint8_t *packet, int afc)
{
    const uint8_t *p = packet + 4;
    if (afc & 2) {
        int64_t pcr_h;
        int pcr_l;
        if (qx_mpegts_parse_pcr(&pcr_h, &pcr_l, packet) == 0)
            tss->last_pcr = pcr_h * 300 + pcr_l;
        // The length byte does not count itself. A damaged length can lead beyond the packet,
        // which is why callers compare with the end before they read.
        p += p[0] + 1;
    }
    return (afc & 1) ? p : packet + kTsPacketSize;
}

// The payload [p, p_end) of a packet on a PES PID at pos.
inline int pes_payload(MpegTSContext *ts, MpegTSFilter *tss, const uint8_t *p,
                       const uint8_t *p_end, int is_start, int64_t pos)
{
    // pos is the position after the 188 bytes, so this is the start of the packet: the reference
    // for reanalyze and for the grid in mpegts_get_dts. A negative pos means that it is unknown.
    if (pos >= 0)
        ts->pos47_full = pos - kTsPacketSize;
    const int64_t packet_pos = pos >= 0 ? pos - kTsPacketSize : -1;
    if (tss->u.pes_filter.pes_cb == mpegts_push_data) {
        // Most packets continue a PES packet being gathered: straight to its
        // payload, as the filter would do.
        auto *pes = static_cast<PESContext *>(tss->u.pes_filter.opaque);
        // Needs an output packet, as append_payload may fill it, and skips the start handling,
        // which is the reason to exclude start packets.
        if (!is_start && pes->state == MPEGTS_PAYLOAD && ts->pkt) {
            pes->tei = 0;
            return append_payload(ts, pes, p, int(p_end - p));
        }
        return mpegts_push_data(tss, p, int(p_end - p), is_start, packet_pos);
    }
    int ret = tss->u.pes_filter.pes_cb(tss, p, int(p_end - p), is_start, packet_pos);
    // Only errors are passed on, since any nonzero value would end the packet loop.
    return ret < 0 ? ret : 0;
}

// Every packet the fast path below leaves: tables, errors, unknown PIDs.
[[gnu::noinline]] int handle_packet_in_full(MpegTSContext *ts, const uint8_t *packet, int64_t pos)
{
    const int pid = int(rb16(packet + 1) & 0x1fff);
    const int is_start = packet[1] & 0x40;

    MpegTSFilter *tss = ts->pids[pid];
    // Tables are always read: dropping the PMT of a discarded program would
    // lose the listing of its PIDs at the next PAT, and with it their discard.
    if (ts->programs_discarded && pid && (!tss || tss->type != MPEGTS_SECTION) &&
        discard_pid(ts, unsigned(pid)))
        return 0;
    if (!tss) {
        // An unknown PID is opened only at a packet that starts a unit, because nothing before
        // that could be used.
        if (!ts->auto_guess || !is_start)
            return 0;
        add_pes_stream(ts, pid, -1);
        if (!(tss = ts->pids[pid]))
            return 0;
    }
    // pat_cb and pmt_cb compare PIDs with this to avoid closing the filter they run on.
    ts->current_pid = pid;

    const int afc = (packet[3] >> 4) & 3;
    if (afc == 0) // reserved
        return 0;
    const int has_adaptation = afc & 2;
    const int has_payload = afc & 1;

    // The counter steps with every packet that has a payload.
    const int cc = packet[3] & 0xf;
    const int last_cc = tss->last_cc;
    tss->last_cc = cc;
    // The counter has four bits: after 15 a packet with payload has to bring 0, one without
    // payload 15 again. The first packet of a PID, null packets and packets that announce a
    // discontinuity are accepted with any value.
    const bool cc_ok = ((last_cc + has_payload) & 0x0f) == cc || last_cc < 0 ||
                       pid == kNullPid ||
                       (has_adaptation && packet[4] != 0 && (packet[5] & 0x80));
    PESContext *pes = tss->type == MPEGTS_PES
                          ? static_cast<PESContext *>(tss->u.pes_filter.opaque)
                          : nullptr;
    if (!cc_ok) {
        mx_log(ts->stream, MX_LOG_DEBUG, "Continuity check failed for pid %d expected %d got %d\n",
               pid, has_payload ? (last_cc + 1) & 0x0f : last_cc, cc);
        if (pes)
            pes->flags |= MX_PKT_FLAG_CORRUPT;
    }
    if (packet[1] & 0x80) {
        mx_log(ts->stream, MX_LOG_TRACE, "Packet had TEI flag set; marking as corrupt\n");
        if (pes) {
            pes->flags |= MX_PKT_FLAG_CORRUPT;
            // Remembered apart from the flags, because a start packet resets those before its own
            // PES packet begins.
            pes->tei = 1;
        }
    }

    const uint8_t *p = skip_adaptation(tss, packet, afc);
    const uint8_t *p_end = packet + kTsPacketSize;
    if (p >= p_end)
        return 0;
    // PCR filters match neither this test nor the one for sections: their work was done when the
    // adaptation field was read.
    if (tss->type == MPEGTS_PES)
        return pes_payload(ts, tss, p, p_end, is_start, pos);
    if (pos >= 0)
        ts->pos47_full = pos - kTsPacketSize;
    if (tss->type == MPEGTS_SECTION)
        handle_section_packet(ts, tss, pid, p, p_end, is_start, cc_ok, pos);
    return 0;
}

}  // namespace

// Entry point for one 188-byte packet; pos is the position after it, or negative if unknown.
// Returns 0 or a negative error. Finished output is reported through stop_parse, not through the
// result.
int qx_mpegts_handle_packet(MpegTSContext *ts, const uint8_t *packet, int64_t pos)
{
    // The bulk of a stream: a packet of a known PES PID, undamaged and in
    // order. It takes the same steps as the full path, without its checks
    // (and without saving registers for them).
    const int pid = int(rb16(packet + 1) & 0x1fff);
    MpegTSFilter *tss = ts->pids[pid];
    const int afc = (packet[3] >> 4) & 3;
    // Each condition rules out a check that the full path would make: discarded programs,
    // transport errors, the reserved field control, the first packet of a PID and a gap in the
    // counter.
    if (tss && tss->type == MPEGTS_PES && !ts->programs_discarded && !(packet[1] & 0x80) &&
        afc != 0 && tss->last_cc >= 0 &&
        ((tss->last_cc + (afc & 1)) & 0x0f) == (packet[3] & 0x0f)) {
        ts->current_pid = pid;
        tss->last_cc = packet[3] & 0x0f;
        const uint8_t *p = skip_adaptation(tss, packet, afc);
        const uint8_t *p_end = packet + kTsPacketSize;
        if (p >= p_end)
            return 0;
        return pes_payload(ts, tss, p, p_end, packet[1] & 0x40, pos);
    }
    return handle_packet_in_full(ts, packet, pos);
}

// These two tables are on fixed PIDs and lead to everything else: the PAT opens the filters for
// the PMTs, which open those for the streams.
void qx_mpegts_open_tables(MpegTSContext *ts)
{
    qx_mpegts_open_section_filter(ts, kSdtPid, sdt_cb, ts, 1);
    qx_mpegts_open_section_filter(ts, kPatPid, pat_cb, ts, 1);
}

// Releases what the context owns but not the context. PES contexts attached to a stream as its
// private data are left to the stream.
void qx_mpegts_free_all(MpegTSContext *ts)
{
    clear_programs(ts);
    for (int i = 0; i < kNbPidMax; i++)
        if (ts->pids[i])
            qx_mpegts_close_filter(ts, ts->pids[i]);
    // Buffers still held by packets keep their pool alive.
    for (MXBufferPool *&pool : ts->pes_pools)
        mx_buffer_pool_uninit(&pool);
}

// Hands out one unfinished PES packet per call, from the lowest PID upwards. Returns 1 when pkt
// was filled, 0 when nothing is left and a negative error otherwise, so the reader can call it
// again until it gives 0.
int qx_mpegts_flush_pes(MpegTSContext *ts, MXPacket *pkt)
{
    for (int i = 0; i < kNbPidMax; i++) {
        MpegTSFilter *f = ts->pids[i];
        if (!f || f->type != MPEGTS_PES)
            continue;
        auto *pes = static_cast<PESContext *>(f->u.pes_filter.opaque);
        if (pes->state == MPEGTS_PAYLOAD && pes->data_index > 0) {
            int ret = new_pes_packet(pes, pkt);
            // The packet is out, so the PID waits for a new start and is not found again by the
            // next call.
            pes->state = MPEGTS_SKIP;
            return ret < 0 ? ret : 1;
        }
    }
    return 0;
}

// Keeps filters and streams and forgets the position-dependent state, so that data from before and
// after the jump is not joined.
void qx_mpegts_reset_after_seek(MpegTSContext *ts)
{
    for (int i = 0; i < kNbPidMax; i++) {
        MpegTSFilter *f = ts->pids[i];
        if (!f)
            continue;
        if (f->type == MPEGTS_PES) {
            auto *pes = static_cast<PESContext *>(f->u.pes_filter.opaque);
            mx_buffer_unref(&pes->buffer);
            pes->data_index = 0;
            pes->state = MPEGTS_SKIP;
        } else if (f->type == MPEGTS_SECTION) {
            // Makes the next copy of each table count as new even if nothing changed. Header
            // reading relies on this, since the tables are read again after the rewind.
            f->u.section_filter.last_ver = -1;
        }
        // Without this, the first packet after the jump would be reported as a gap and its PES
        // packet marked corrupt.
        f->last_cc = -1;
        f->last_pcr = -1;
    }
}
