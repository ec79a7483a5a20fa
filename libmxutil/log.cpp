#include "libmxutil/log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libmxutil/bprint.h"
#include "libmxutil/identity.h"
#include "libmxutil/log_internal.h"

namespace {

constexpr int kLineSize = 1024;
constexpr int kMessageMax = 65536;
constexpr int kCategoryBase = 16;
// Classes older than these versions have no level offset / category fields.
constexpr int kLevelOffsetVersion = MX_VERSION_INT(50, 15, 2);
constexpr int kCategoryVersion = MX_VERSION_INT(51, 59, 0);

// Read on every call without a lock; the host sets them before work starts.
std::atomic<int> g_level{MX_LOG_INFO};
std::atomic<int> g_flags{0};
std::atomic<MXLogCallback> g_callback{mx_log_default_callback};

// State of the default callback, guarded by log_mutex().
int g_print_prefix = 1;
int g_repeat_count = 0;
char g_prev_line[kLineSize];
int g_is_atty = 0;     // 0 not yet asked, 1 terminal, -1 not a terminal
int g_use_color = -1;  // -1 not yet decided, 0 none, 1 sixteen colours, 256

// Recursive, so that an item-name or category function that logs while a
// message is being formatted does not deadlock.
pthread_mutex_t *log_mutex()
{
    static pthread_mutex_t mutex;
    static bool ready = [] {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        return true;
    }();
    (void)ready;
    return &mutex;
}

class LogLock {
public:
    LogLock() { pthread_mutex_lock(log_mutex()); }
    ~LogLock() { pthread_mutex_unlock(log_mutex()); }
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;
};

// Background (bits 16-23) and foreground (bits 8-15) of the 256-colour mode,
// attribute (bits 4-7) and colour (bits 0-3) of the 16-colour mode.
constexpr uint32_t color(uint32_t bg, uint32_t fg, uint32_t attr, uint32_t c16)
{
    return bg << 16 | fg << 8 | attr << 4 | c16;
}

constexpr int kColorCount = kCategoryBase + MX_CLASS_CATEGORY_NB;

// Indices 0-7: levels (level / 8); from 16: class categories.
constexpr auto kColors = [] {
    struct Table {
        uint32_t v[kColorCount] = {};
    } t;
    t.v[0] = color(52, 196, 4, 1);  // panic
    t.v[1] = color(0, 208, 4, 1);   // fatal
    t.v[2] = color(0, 196, 1, 1);   // error
    t.v[3] = color(0, 226, 0, 3);   // warning
    t.v[4] = color(0, 253, 0, 9);   // info
    t.v[5] = color(0, 40, 0, 2);    // verbose
    t.v[6] = color(0, 34, 0, 2);    // debug
    t.v[7] = color(0, 34, 0, 7);    // trace
    const int b = kCategoryBase;
    t.v[b + MX_CLASS_CATEGORY_NA] = color(0, 250, 0, 9);
    t.v[b + MX_CLASS_CATEGORY_INPUT] = color(0, 219, 1, 5);
    t.v[b + MX_CLASS_CATEGORY_OUTPUT] = color(0, 201, 0, 5);
    t.v[b + MX_CLASS_CATEGORY_MUXER] = color(0, 213, 1, 5);
    t.v[b + MX_CLASS_CATEGORY_DEMUXER] = color(0, 207, 0, 5);
    t.v[b + MX_CLASS_CATEGORY_ENCODER] = color(0, 51, 1, 6);
    t.v[b + MX_CLASS_CATEGORY_DECODER] = color(0, 39, 0, 6);
    t.v[b + MX_CLASS_CATEGORY_FILTER] = color(0, 155, 1, 2);
    t.v[b + MX_CLASS_CATEGORY_BITSTREAM_FILTER] = color(0, 192, 1, 4);
    t.v[b + MX_CLASS_CATEGORY_PXCSCALER] = color(0, 153, 1, 4);
    t.v[b + MX_CLASS_CATEGORY_SNCRESAMPLER] = color(0, 147, 1, 4);
    t.v[b + MX_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT] = color(0, 213, 1, 5);
    t.v[b + MX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT] = color(0, 207, 0, 5);
    t.v[b + MX_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT] = color(0, 213, 1, 5);
    t.v[b + MX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT] = color(0, 207, 0, 5);
    t.v[b + MX_CLASS_CATEGORY_DEVICE_OUTPUT] = color(0, 213, 1, 5);
    t.v[b + MX_CLASS_CATEGORY_DEVICE_INPUT] = color(0, 207, 0, 5);
    return t;
}();

const MXClass *class_of(void *ctx) { return ctx ? *static_cast<const MXClass *const *>(ctx) : nullptr; }

template <typename T>
T field_at(void *ctx, int offset)
{
    T v;
    memcpy(&v, static_cast<const char *>(ctx) + offset, sizeof(v));
    return v;
}

// Splits off the tint of a non-negative level; true if the level is filtered.
inline bool filtered(int level)
{
    if (level >= 0)
        level &= 0xff;
    return level > g_level.load(std::memory_order_relaxed);
}

int apply_level_offset(void *ctx, int level)
{
    const MXClass *cls = class_of(ctx);
    if (cls && cls->version >= kLevelOffsetVersion && cls->log_level_offset_offset &&
        level >= MX_LOG_FATAL)
        level += field_at<int>(ctx, cls->log_level_offset_offset);
    return level;
}

const char *item_name(void *ctx, const MXClass *cls)
{
    if (cls->item_name)
        return cls->item_name(ctx);
    return cls->class_name ? cls->class_name : "NULL";
}

int color_index_of_category(void *ctx)
{
    const MXClass *cls = class_of(ctx);
    if (!cls || (cls->version & 0xff) < 100 || cls->version < kCategoryVersion ||
        (unsigned)cls->category >= MX_CLASS_CATEGORY_NB)
        return kCategoryBase + MX_CLASS_CATEGORY_NA;
    int category = cls->get_category ? (int)cls->get_category(ctx) : (int)cls->category;
    if (category < 0 || category >= MX_CLASS_CATEGORY_NB)
        return kCategoryBase + MX_CLASS_CATEGORY_NA;
    return kCategoryBase + category;
}

const char *level_name(int level)
{
    switch (level) {
    case MX_LOG_QUIET: return "quiet";
    case MX_LOG_PANIC: return "panic";
    case MX_LOG_FATAL: return "fatal";
    case MX_LOG_ERROR: return "error";
    case MX_LOG_WARNING: return "warning";
    case MX_LOG_INFO: return "info";
    case MX_LOG_VERBOSE: return "verbose";
    case MX_LOG_DEBUG: return "debug";
    default: return "";
    }
}

// The four parts of one message: parent prefix, context prefix, level name
// and the message. color_idx, if given, receives the colour of parts 0 and 1.
struct Parts {
    MXBPrint part[4];
    Parts()
    {
        for (int i = 0; i < 3; i++)
            mx_bprint_init(&part[i], 0, MX_BPRINT_SIZE_AUTOMATIC);
        mx_bprint_init(&part[3], 0, kMessageMax);
    }
    ~Parts()
    {
        for (MXBPrint &p : part)
            mx_bprint_finalize(&p, nullptr);
    }
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;
};

void format_parts(void *ctx, int level, const char *fmt, va_list vl, Parts &parts,
                  int *print_prefix, int color_idx[2])
{
    MXBPrint *part = parts.part;
    const MXClass *cls = class_of(ctx);
    if (color_idx)
        color_idx[0] = color_idx[1] = kCategoryBase + MX_CLASS_CATEGORY_NA;
    if (*print_prefix && cls) {
        if (cls->parent_log_context_offset) {
            void *parent = field_at<void *>(ctx, cls->parent_log_context_offset);
            const MXClass *pcls = class_of(parent);
            if (pcls) {
                mx_bprintf(&part[0], "[%s @ %p] ", item_name(parent, pcls), parent);
                if (color_idx)
                    color_idx[0] = color_index_of_category(parent);
            }
        }
        mx_bprintf(&part[1], "[%s @ %p] ", item_name(ctx, cls), ctx);
        if (color_idx)
            color_idx[1] = color_index_of_category(ctx);
    }
    if (*print_prefix && level > MX_LOG_QUIET &&
        (g_flags.load(std::memory_order_relaxed) & MX_LOG_FLAG_PRINT_LEVEL))
        mx_bprintf(&part[2], "[%s] ", level_name(level));

    va_list vl2;
    va_copy(vl2, vl);
    mx_vbprintf(&part[3], fmt, vl2);
    va_end(vl2);

    if (*part[0].str || *part[1].str || *part[2].str || *part[3].str) {
        const MXBPrint &msg = part[3];
        char last = msg.len && msg.len <= msg.size ? msg.str[msg.len - 1] : 0;
        *print_prefix = last == '\n' || last == '\r';
    }
}

void sanitize(char *s)
{
    for (unsigned char *p = reinterpret_cast<unsigned char *>(s); *p; p++) {
        if (*p < 0x08 || (*p > 0x0D && *p < 0x20))
            *p = '?';
    }
}

void decide_color()
{
    const char *term = getenv("TERM");
    if (getenv("NO_COLOR") || getenv("MX_LOG_FORCE_NOCOLOR"))
        g_use_color = 0;
    else
        g_use_color = (term && isatty(fileno(stderr))) || getenv("MX_LOG_FORCE_COLOR");
    if (g_use_color && (getenv("MX_LOG_FORCE_256COLOR") || (term && strstr(term, "256color"))))
        g_use_color = 256;
}

void put_colored(MXBPrint *out, int idx, int tint, const char *str)
{
    if (!*str)
        return;
    if (g_use_color < 0)
        decide_color();
    uint32_t c = kColors.v[idx];
    int mode = idx == MX_LOG_INFO / 8 ? 0 : g_use_color;
    if (mode == 1)
        mx_bprintf(out, "\033[%u;3%um%s\033[0m", (unsigned)(c >> 4) & 15, (unsigned)c & 15, str);
    else if (tint && g_use_color == 256)
        mx_bprintf(out, "\033[48;5;%um\033[38;5;%um%s\033[0m", (unsigned)(c >> 16) & 0xff,
                   (unsigned)tint, str);
    else if (mode == 256)
        mx_bprintf(out, "\033[48;5;%um\033[38;5;%um%s\033[0m", (unsigned)(c >> 16) & 0xff,
                   (unsigned)(c >> 8) & 0xff, str);
    else
        mx_bprintf(out, "%s", str);
}

void missing_feature_sample(bool sample, void *avc, const char *msg, va_list vl)
{
    mx_vlog(avc, MX_LOG_WARNING, msg, vl);
    mx_log(avc, MX_LOG_WARNING,
           " is not implemented. Update your Corvex version to the newest one from Git. If the "
           "problem still occurs, it means that your file has a feature which has not been "
           "implemented.\n");
    if (sample)
        mx_log(avc, MX_LOG_WARNING,
               "If you want to help, send a sample of this file, with a short description "
               "of the problem, to the Corvex developers through the project's issue "
               "tracker.\n");
}

}  // namespace

void mxpriv_report_missing_feature(void *avc, const char *msg, ...)
{
    va_list vl;
    va_start(vl, msg);
    missing_feature_sample(false, avc, msg, vl);
    va_end(vl);
}

void mxpriv_request_sample(void *avc, const char *msg, ...)
{
    va_list vl;
    va_start(vl, msg);
    missing_feature_sample(true, avc, msg, vl);
    va_end(vl);
}

void qx_log_reset_state(void)
{
    LogLock lock;
    g_print_prefix = 1;
    g_repeat_count = 0;
    g_prev_line[0] = 0;
    g_is_atty = 0;
    g_use_color = -1;
}

int qx_log_wanted(void *ctx, int level)
{
    MXLogCallback cb = g_callback.load(std::memory_order_relaxed);
    return cb && !(cb == mx_log_default_callback && filtered(apply_level_offset(ctx, level)));
}

extern "C" {

void mx_log(void *ctx, int level, const char *fmt, ...)
{
    level = apply_level_offset(ctx, level);
    MXLogCallback cb = g_callback.load(std::memory_order_relaxed);
    // The default callback would drop the message at once; skip the call.
    if (!cb || (cb == mx_log_default_callback && filtered(level)))
        return;
    va_list vl;
    va_start(vl, fmt);
    cb(ctx, level, fmt, vl);
    va_end(vl);
}

void mx_vlog(void *ctx, int level, const char *fmt, va_list vl)
{
    MXLogCallback cb = g_callback.load(std::memory_order_relaxed);
    if (cb)
        cb(ctx, level, fmt, vl);
}

void mx_log_once(void *ctx, int initial_level, int subsequent_level, int *state,
                 const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    mx_vlog(ctx, *state ? subsequent_level : initial_level, fmt, vl);
    va_end(vl);
    *state = 1;
}

void mx_log_set_callback(MXLogCallback cb) { g_callback.store(cb, std::memory_order_relaxed); }

int mx_log_get_level(void) { return g_level.load(std::memory_order_relaxed); }

void mx_log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

int mx_log_get_flags(void) { return g_flags.load(std::memory_order_relaxed); }

void mx_log_set_flags(int flags) { g_flags.store(flags, std::memory_order_relaxed); }

void mx_log_default_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    int tint = 0;
    if (level >= 0) {
        tint = (level >> 8) & 0xff;
        level &= 0xff;
    }
    if (level > g_level.load(std::memory_order_relaxed))
        return;

    LogLock lock;
    Parts parts;
    int color_idx[2];
    format_parts(ctx, level, fmt, vl, parts, &g_print_prefix, color_idx);
    MXBPrint *part = parts.part;

    char line[kLineSize];
    snprintf(line, sizeof(line), "%s%s%s%s", part[0].str, part[1].str, part[2].str, part[3].str);

    if (!g_is_atty)
        g_is_atty = isatty(fileno(stderr)) ? 1 : -1;

    size_t line_len = strlen(line);
    if (g_print_prefix && (g_flags.load(std::memory_order_relaxed) & MX_LOG_FLAG_SKIP_REPEATS) &&
        line_len && line[line_len - 1] != '\r' && !strcmp(line, g_prev_line)) {
        g_repeat_count++;
        if (g_is_atty == 1)
            fprintf(stderr, "    Last message repeated %d times\r", g_repeat_count);
        return;
    }

    // The whole output of one message goes out in one write.
    MXBPrint out;
    mx_bprint_init(&out, 0, MX_BPRINT_SIZE_UNLIMITED);
    if (g_repeat_count > 0) {
        mx_bprintf(&out, "    Last message repeated %d times\n", g_repeat_count);
        g_repeat_count = 0;
    }
    memcpy(g_prev_line, line, line_len + 1);

    int level_idx = level >> 3;
    level_idx = level_idx < 0 ? 0 : level_idx > 7 ? 7 : level_idx;
    for (int i = 0; i < 4; i++) {
        sanitize(part[i].str);
        put_colored(&out, i < 2 ? color_idx[i] : level_idx, i < 2 ? 0 : tint, part[i].str);
    }
    size_t n = out.size ? strlen(out.str) : 0;
    if (n)
        fwrite(out.str, 1, n, stderr);
    mx_bprint_finalize(&out, nullptr);
}

int mx_log_format_line2(void *ptr, int level, const char *fmt, va_list vl, char *line,
                        int line_size, int *print_prefix)
{
    if (level >= 0)
        level &= 0xff;
    Parts parts;
    format_parts(ptr, level, fmt, vl, parts, print_prefix, nullptr);
    MXBPrint *part = parts.part;
    return snprintf(line, line_size > 0 ? (size_t)line_size : 0, "%s%s%s%s", part[0].str,
                    part[1].str, part[2].str, part[3].str);
}

void mx_log_format_line(void *ptr, int level, const char *fmt, va_list vl, char *line,
                        int line_size, int *print_prefix)
{
    mx_log_format_line2(ptr, level, fmt, vl, line, line_size, print_prefix);
}

const char *mx_default_item_name(void *ctx) { return class_of(ctx)->class_name; }

MXClassCategory mx_default_get_category(void *ctx) { return class_of(ctx)->category; }

}  // extern "C"
