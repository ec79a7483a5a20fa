/*
 * Tests the log library from line formatting up to the bytes that reach stderr. The format tests
 * call mx_log_format_line2 through small variadic helpers, the callback tests record messages in a
 * global list, and the rest let the default callback write while stderr points at a temporary file
 * or a pseudo-terminal. The library keeps process-wide state, so the fixture resets level, flags,
 * callback and colour variables around each test, and both capture classes reset the log state
 * after swapping descriptor 2. Environment and flags therefore have to be set before a capture is
 * built, and reading its text ends the capture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libmxutil/identity.h"
#include "libmxutil/log.h"
#include "libmxutil/log_internal.h"

namespace {

// The library gets a bare void pointer and finds the class pointer at its very start, so cls has
// to stay the first field. The other two are located through the offsets stored in the class.
struct Ctx {
    const MXClass *cls;
    int level_offset;
    void *parent;
};

MXClassCategory category_is_demuxer(void *) { return MX_CLASS_CATEGORY_DEMUXER; }
const char *custom_name(void *) { return "custom"; }

MXClass make_class(const char *name, MXClassCategory category = MX_CLASS_CATEGORY_DECODER,
                   int version = MXUTIL_VERSION_INT)
{
    // Zeroing leaves get_category null, so the category field decides unless a test installs a
    // function.
    MXClass c = {};
    c.class_name = name;
    c.item_name = mx_default_item_name;
    c.version = version;
    // These offsets are how the library reaches level_offset and parent inside an opaque context,
    // so they have to follow any change to Ctx.
    c.log_level_offset_offset = offsetof(Ctx, level_offset);
    c.parent_log_context_offset = offsetof(Ctx, parent);
    c.category = category;
    return c;
}

// Prints the address with the same %p conversion that the expected prefixes rely on, so the tests
// do not depend on how a platform spells pointers.
std::string ptr_text(const void *p)
{
    char b[32];
    snprintf(b, sizeof(b), "%p", p);
    return b;
}

std::string prefix(const char *name, const void *ctx)
{
    return std::string("[") + name + " @ " + ptr_text(ctx) + "] ";
}

// Turns variadic arguments into the va_list that mx_log_format_line2 takes. The return value is
// the untruncated length, and print_prefix is read and updated: it says whether the next text
// starts a new line.
int format_line(void *ctx, int level, int *print_prefix, char *line, int size, const char *fmt,
                ...)
{
    va_list vl;
    va_start(vl, fmt);
    int r = mx_log_format_line2(ctx, level, fmt, vl, line, size, print_prefix);
    va_end(vl);
    return r;
}

// Takes one string argument for a single %s or %s\n format. The result would be cut at 1023
// characters, far above what the callers expect back.
std::string format(void *ctx, int level, int *print_prefix, const char *fmt, const char *arg)
{
    char line[1024];
    format_line(ctx, level, print_prefix, line, sizeof(line), fmt, arg);
    return line;
}

// Restores the logger and the colour environment after each test.
class Log : public ::testing::Test {
protected:
    static constexpr const char *kEnv[] = {"NO_COLOR", "MX_LOG_FORCE_NOCOLOR",
                                           "MX_LOG_FORCE_COLOR", "MX_LOG_FORCE_256COLOR", "TERM"};
    std::vector<std::pair<std::string, std::string>> saved_;

    void SetUp() override
    {
        for (const char *name : kEnv) {
            // The value is copied into a string before unsetenv, because the pointer from getenv
            // need not outlive a change to the environment.
            if (const char *v = getenv(name))
                saved_.emplace_back(name, v);
            unsetenv(name);
        }
        mx_log_set_level(MX_LOG_INFO);
        mx_log_set_flags(0);
        mx_log_set_callback(mx_log_default_callback);
        // Comes last so the test starts with fresh log state under the emptied environment, with
        // nothing carried over from an earlier test.
        qx_log_reset_state();
    }
    void TearDown() override
    {
        // Clears every name first, so a variable that a test set but that was absent at the start
        // does not leak into the next test; then the saved ones return.
        for (const char *name : kEnv)
            unsetenv(name);
        for (auto &kv : saved_)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        mx_log_set_level(MX_LOG_INFO);
        mx_log_set_flags(0);
        mx_log_set_callback(mx_log_default_callback);
        qx_log_reset_state();
    }
};

// Sends stderr to a temporary file while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        // mkstemp writes the chosen name into this buffer, so it has to be a writable array and
        // not a string literal.
        char path[] = "/tmp/mx_log_test_XXXXXX";
        fd_ = mkstemp(path);
        // The name goes away at once while the open descriptor keeps the file alive, so nothing is
        // left on disk even if the test aborts.
        unlink(path);
        // Pushes out text buffered earlier while descriptor 2 still points at the real stderr;
        // otherwise it would land in the capture.
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
        // Has to follow the dup2, so whatever the logger works out about stderr is worked out for
        // the file, and no half-finished line or repeat count carries over.
        qx_log_reset_state();
    }
    ~StderrCapture()
    {
        // Does nothing if text() has already run, since restore() marks the saved descriptor as
        // used.
        restore();
        close(fd_);
    }
    // Ends the capture before reading, so messages logged afterwards, and failure reports from the
    // test framework, go to the real stderr.
    std::string text()
    {
        restore();
        std::string out;
        char buf[4096];
        // Descriptor 2 was a duplicate of fd_ and shared its file offset, which now stands after
        // the last byte written; without the rewind the read would return nothing.
        lseek(fd_, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        // The flush comes before the dup2, so buffered log text still goes to the redirected
        // target and not to the real stderr.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1, saved_ = -1;
};

TEST_F(Log, FormatPrefixes)
{
    MXClass child_class = make_class("child");
    MXClass parent_class = make_class("parent");
    Ctx parent = {&parent_class, 0, nullptr};
    Ctx child = {&child_class, 0, nullptr};

    // Stays 1 across the next calls because each message ends its line, so each one is due a
    // prefix.
    int pp = 1;
    EXPECT_EQ(format(nullptr, MX_LOG_INFO, &pp, "%s\n", "plain"), "plain\n");
    EXPECT_EQ(pp, 1);
    EXPECT_EQ(format(&child, MX_LOG_INFO, &pp, "%s\n", "hello"),
              prefix("child", &child) + "hello\n");

    child.parent = &parent;
    // The parent's prefix comes first, then the context's own.
    EXPECT_EQ(format(&child, MX_LOG_INFO, &pp, "%s\n", "hello"),
              prefix("parent", &parent) + prefix("child", &child) + "hello\n");

    // A parent without a class is skipped, as is a context without a class.
    Ctx orphan = {nullptr, 0, nullptr};
    child.parent = &orphan;
    EXPECT_EQ(format(&child, MX_LOG_INFO, &pp, "%s\n", "x"), prefix("child", &child) + "x\n");
    EXPECT_EQ(format(&orphan, MX_LOG_INFO, &pp, "%s\n", "x"), "x\n");

    // The class's item-name function names the context.
    MXClass named = make_class("ignored");
    named.item_name = custom_name;
    Ctx n = {&named, 0, nullptr};
    EXPECT_EQ(format(&n, MX_LOG_INFO, &pp, "%s\n", "x"), prefix("custom", &n) + "x\n");

    // No prefix while the previous text did not end the line.
    pp = 0;
    // The child has a class and would normally get its prefix; the 0 alone holds it back. The
    // newline in this text then sets the flag to 1 again.
    EXPECT_EQ(format(&child, MX_LOG_INFO, &pp, "%s\n", "cont"), "cont\n");
    EXPECT_EQ(pp, 1);
}

TEST_F(Log, DefaultClassAccessors)
{
    // ENCODER differs from the default of make_class, so an accessor that ignored the field would
    // be noticed.
    MXClass cls = make_class("named", MX_CLASS_CATEGORY_ENCODER);
    Ctx ctx = {&cls, 0, nullptr};
    EXPECT_STREQ(mx_default_item_name(&ctx), "named");
    EXPECT_EQ(mx_default_get_category(&ctx), MX_CLASS_CATEGORY_ENCODER);
}

TEST_F(Log, FormatSplitMessagesAndLength)
{
    MXClass cls = make_class("split");
    Ctx ctx = {&cls, 0, nullptr};
    int pp = 1;
    EXPECT_EQ(format(&ctx, MX_LOG_INFO, &pp, "%s", "first "), prefix("split", &ctx) + "first ");
    // The text had no line end, so the next piece continues the line without a prefix.
    EXPECT_EQ(pp, 0);
    EXPECT_EQ(format(&ctx, MX_LOG_INFO, &pp, "%s", "second\n"), "second\n");
    EXPECT_EQ(pp, 1);
    // A carriage return counts as a line end just as a newline does, so progress output gets its
    // prefix on each update.
    EXPECT_EQ(format(&ctx, MX_LOG_INFO, &pp, "%s", "progress\r"),
              prefix("split", &ctx) + "progress\r");
    EXPECT_EQ(pp, 1);
    // An empty message without a context leaves the state alone.
    pp = 0;
    EXPECT_EQ(format(nullptr, MX_LOG_INFO, &pp, "%s", ""), "");
    EXPECT_EQ(pp, 0);

    // The result is the full length even when the line is cut.
    char line[8];
    pp = 1;
    std::string full = prefix("split", &ctx) + "0123456789\n";
    // The eight-byte buffer keeps seven characters and the terminator, yet the call returns the
    // length of prefix plus message, as snprintf does. A caller can compare it with the size to
    // detect a cut.
    EXPECT_EQ(format_line(&ctx, MX_LOG_INFO, &pp, line, sizeof(line), "%s", "0123456789\n"),
              (int)full.size());
    EXPECT_EQ(std::string(line), full.substr(0, 7));
    pp = 1;
    // A null buffer of size 0 is allowed for measuring: 12345 takes five characters.
    EXPECT_EQ(format_line(nullptr, MX_LOG_INFO, &pp, nullptr, 0, "%d", 12345), 5);
}

TEST_F(Log, FormatLevelNames)
{
    // Levels are matched exactly, not by range: TRACE and INFO + 1 have no name and give empty
    // brackets, while QUIET gives no tag at all.
    struct Case {
        int level;
        const char *want;
    } cases[] = {
        {MX_LOG_PANIC, "[panic] m\n"},
        {MX_LOG_FATAL, "[fatal] m\n"},
        {MX_LOG_ERROR, "[error] m\n"},
        {MX_LOG_WARNING, "[warning] m\n"},
        {MX_LOG_INFO, "[info] m\n"},
        {MX_LOG_VERBOSE, "[verbose] m\n"},
        {MX_LOG_DEBUG, "[debug] m\n"},
        {MX_LOG_TRACE, "[] m\n"},
        {MX_LOG_INFO + 1, "[] m\n"},
        {MX_LOG_QUIET, "m\n"},
        {MX_LOG_C(200) | MX_LOG_ERROR, "[error] m\n"},  // the tint is not part of the level
    };
    int pp = 1;
    // Without the flag no level tag appears, which is the baseline for the table.
    EXPECT_EQ(format(nullptr, MX_LOG_ERROR, &pp, "%s", "m\n"), "m\n");
    mx_log_set_flags(MX_LOG_FLAG_PRINT_LEVEL);
    for (const Case &c : cases) {
        pp = 1;
        EXPECT_EQ(format(nullptr, c.level, &pp, "%s", "m\n"), c.want) << c.level;
    }
    MXClass cls = make_class("lvl");
    Ctx ctx = {&cls, 0, nullptr};
    pp = 1;
    // The tag stands between the context prefix and the message.
    EXPECT_EQ(format(&ctx, MX_LOG_WARNING, &pp, "%s", "m\n"),
              prefix("lvl", &ctx) + "[warning] m\n");
}

// One delivered message, with the text already formatted, because the va_list is valid only during
// the callback.
struct Seen {
    void *ctx;
    int level;
    std::string text;
};
// The callback has no user-data argument, so its results go into this global. It outlives a test,
// and each user has to clear it first.
std::vector<Seen> g_seen;

void recording_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    char buf[512];
    // Cuts text at 511 characters, which is enough for the longest message these tests expect.
    vsnprintf(buf, sizeof(buf), fmt, vl);
    g_seen.push_back({ctx, level, buf});
}

TEST_F(Log, LevelOffsetAndCallback)
{
    g_seen.clear();
    mx_log_set_callback(recording_callback);
    mx_log_set_level(MX_LOG_QUIET);  // a host callback sees every message anyway

    MXClass cls = make_class("off");
    Ctx ctx = {&cls, 8, nullptr};
    MXClass old_cls = make_class("old", MX_CLASS_CATEGORY_NA, MX_VERSION_INT(50, 15, 1));
    Ctx old_ctx = {&old_cls, 8, nullptr};
    MXClass no_field = make_class("nofield");
    // Offset 0 is where the class pointer sits, so it can stand for a class that has no such
    // field.
    no_field.log_level_offset_offset = 0;
    Ctx nf = {&no_field, 8, nullptr};

    mx_log(&ctx, MX_LOG_ERROR, "a %d", 1);        // 16 + 8
    mx_log(&ctx, MX_LOG_FATAL, "b");              // 8 + 8
    mx_log(&ctx, MX_LOG_PANIC, "c");              // below fatal: unchanged
    mx_log(&old_ctx, MX_LOG_ERROR, "d");          // class too old: unchanged
    mx_log(&nf, MX_LOG_ERROR, "e");               // no offset field: unchanged
    mx_log(nullptr, MX_LOG_DEBUG, "f %s", "x");   // below the level, still delivered
    // Negative offsets make a message more important: DEBUG, 48, arrives as 32.
    ctx.level_offset = -16;
    mx_log(&ctx, MX_LOG_DEBUG, "g");              // 48 - 16
    // mx_vlog needs a va_list, which only a variadic function can build, hence the lambda with an
    // ellipsis.
    auto vlog = [](void *c, int level, const char *fmt, ...) {
        va_list vl;
        va_start(vl, fmt);
        mx_vlog(c, level, fmt, vl);
        va_end(vl);
    };
    vlog(&ctx, MX_LOG_ERROR, "h %d", 2);          // mx_vlog applies no offset
    int state = 0;
    // The first call uses the first level and sets state to 1; the second sees that and uses the
    // other level. The context still has an offset of -16, yet both levels arrive as passed.
    mx_log_once(&ctx, MX_LOG_WARNING, MX_LOG_DEBUG, &state, "once %d", 1);
    mx_log_once(&ctx, MX_LOG_WARNING, MX_LOG_DEBUG, &state, "once %d", 2);
    EXPECT_EQ(state, 1);

    struct Want {
        void *ctx;
        int level;
        const char *text;
    } want[] = {
        {&ctx, 24, "a 1"},          {&ctx, 16, "b"},         {&ctx, 0, "c"},
        {&old_ctx, 16, "d"},        {&nf, 16, "e"},          {nullptr, 48, "f x"},
        {&ctx, 32, "g"},            {&ctx, 16, "h 2"},       {&ctx, MX_LOG_WARNING, "once 1"},
        {&ctx, MX_LOG_DEBUG, "once 2"},
    };
    // A fatal assertion, because the loop indexes want by the size of g_seen and would run past
    // its end if more messages had arrived.
    ASSERT_EQ(g_seen.size(), std::size(want));
    for (size_t i = 0; i < g_seen.size(); i++) {
        EXPECT_EQ(g_seen[i].ctx, want[i].ctx) << i;
        EXPECT_EQ(g_seen[i].level, want[i].level) << i;
        EXPECT_EQ(g_seen[i].text, want[i].text) << i;
    }

    EXPECT_EQ(mx_log_get_level(), MX_LOG_QUIET);
    mx_log_set_flags(3);
    EXPECT_EQ(mx_log_get_flags(), 3);
    // No callback: messages are dropped.
    mx_log_set_callback(nullptr);
    // Cleared after the callback is removed, so an empty list proves that the next message went
    // nowhere.
    g_seen.clear();
    mx_log(nullptr, MX_LOG_ERROR, "dropped");
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(Log, MissingFeatureAndSample)
{
    g_seen.clear();
    mx_log_set_callback(recording_callback);
    MXClass cls = make_class("feat");
    Ctx ctx = {&cls, 0, nullptr};
    // Begins with a space because it continues the line that the caller's own message opened
    // without a newline; the two arrive as separate calls.
    const std::string notice =
        " is not implemented. Update your Corvex version to the newest one from Git. If the "
        "problem still occurs, it means that your file has a feature which has not been "
        "implemented.\n";
    mxpriv_report_missing_feature(&ctx, "Codec tag %d", 7);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].text, "Codec tag 7");
    EXPECT_EQ(g_seen[1].text, notice);
    for (const Seen &s : g_seen) {
        EXPECT_EQ(s.level, MX_LOG_WARNING);
        EXPECT_EQ(s.ctx, &ctx);
    }
    g_seen.clear();
    mxpriv_request_sample(&ctx, "Layout %s", "odd");
    // The sample request sends the same two messages and adds a third. Only its level, the word
    // "sample" and the closing newline are checked, so the rest of its wording may change.
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].text, "Layout odd");
    EXPECT_EQ(g_seen[1].text, notice);
    EXPECT_EQ(g_seen[2].level, MX_LOG_WARNING);
    EXPECT_NE(g_seen[2].text.find("sample"), std::string::npos);
    EXPECT_EQ(g_seen[2].text.back(), '\n');
}

TEST_F(Log, DefaultCallbackFiltersAndPrefixes)
{
    MXClass cls = make_class("dec");
    Ctx ctx = {&cls, 0, nullptr};
    StderrCapture cap;
    mx_log(&ctx, MX_LOG_DEBUG, "hidden\n");
    mx_log(&ctx, MX_LOG_ERROR, "shown %d\n", 1);
    // The tint sits in higher bits of the level and has to be masked off before the comparison:
    // tinted VERBOSE stays hidden and tinted INFO is shown. With colour off, the tint leaves no
    // trace in the output.
    mx_log(&ctx, MX_LOG_C(99) | MX_LOG_VERBOSE, "hidden too\n");
    mx_log(&ctx, MX_LOG_C(99) | MX_LOG_INFO, "tinted info\n");
    // Offsets apply before the filter.
    ctx.level_offset = 24;
    // 16 + 24 gives 40, which is beyond the INFO threshold, so even an error is dropped.
    mx_log(&ctx, MX_LOG_ERROR, "pushed below\n");
    ctx.level_offset = -16;
    // 48 - 16 gives 32, which passes the filter.
    mx_log(&ctx, MX_LOG_DEBUG, "pulled above\n");
    // Two pieces: the prefix appears once.
    mx_log(&ctx, MX_LOG_INFO, "part one, ");
    mx_log(&ctx, MX_LOG_INFO, "part two\n");
    mx_log(nullptr, MX_LOG_QUIET, "quiet level is printed at level info\n");
    std::string p = prefix("dec", &ctx);
    EXPECT_EQ(cap.text(), p + "shown 1\n" + p + "tinted info\n" + p + "pulled above\n" + p +
                              "part one, part two\n" + "quiet level is printed at level info\n");
}

TEST_F(Log, RepeatSuppression)
{
    mx_log_set_flags(MX_LOG_FLAG_SKIP_REPEATS);
    StderrCapture cap;
    // The first copy is printed and the other two are only counted. When stderr is a file, the
    // count is written once a different message arrives, so it reads 2 here and 1 for the pair
    // that follows.
    for (int i = 0; i < 3; i++)
        mx_log(nullptr, MX_LOG_INFO, "same %s\n", "line");
    mx_log(nullptr, MX_LOG_INFO, "other\n");
    mx_log(nullptr, MX_LOG_INFO, "other\n");
    mx_log(nullptr, MX_LOG_INFO, "third\n");
    // Unfinished lines and lines ending in \r are never collapsed.
    mx_log(nullptr, MX_LOG_INFO, "x");
    mx_log(nullptr, MX_LOG_INFO, "x");
    mx_log(nullptr, MX_LOG_INFO, "\n");
    mx_log(nullptr, MX_LOG_INFO, "tick\r");
    mx_log(nullptr, MX_LOG_INFO, "tick\r");
    EXPECT_EQ(cap.text(), "same line\n"
                          "    Last message repeated 2 times\n"
                          "other\n"
                          "    Last message repeated 1 times\n"
                          "third\n"
                          "xx\n"
                          "tick\rtick\r");
}

TEST_F(Log, RepeatsPrintedWithoutTheFlag)
{
    // The fixture has set the flags to 0, so identical lines are not collapsed.
    StderrCapture cap;
    for (int i = 0; i < 3; i++)
        mx_log(nullptr, MX_LOG_INFO, "again\n");
    EXPECT_EQ(cap.text(), "again\nagain\nagain\n");
}

TEST_F(Log, ControlBytesAreSanitised)
{
    StderrCapture cap;
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the b would become part of it. Control bytes such as 0x01, 0x0e, 0x1f and the escape
    // byte turn into question marks, which leaves [31m as plain text. Tab, backspace, carriage
    // return, newline, 0x7f and the two UTF-8 bytes pass through.
    mx_log(nullptr, MX_LOG_INFO, "%s", "a\x01" "b\x1b[31mc\td\x7f\xc3\xa9\x0e\x1f\x08\x0d\n");
    EXPECT_EQ(cap.text(), "a?b?[31mc\td\x7f\xc3\xa9??\x08\x0d\n");
}

TEST_F(Log, LongMessagesAreWrittenWhole)
{
    // The 1024-byte line only serves the repeat check; parts go out in full.
    std::string big(5000, 'L');
    // 5000 characters also exceed the 4096-byte read buffer of the capture, so text() needs more
    // than one read.
    StderrCapture cap;
    mx_log(nullptr, MX_LOG_INFO, "%s\n", big.c_str());
    EXPECT_EQ(cap.text(), big + "\n");
}

// Sends stderr to a pseudo-terminal in raw mode while it lives.
class StderrTerminal {
public:
    StderrTerminal()
    {
        // On failure all descriptors stay -1, which makes ok() false and turns restore() into a
        // no-op.
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) < 0)
            return;
        struct termios t;
        tcgetattr(slave_, &t);
        // Raw mode turns off output processing; otherwise the terminal would turn each newline
        // into \r\n and the exact comparisons would fail.
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fflush(stderr);
        saved_ = dup(2);
        dup2(slave_, 2);
        // After the dup2, so the logger's state is rebuilt with a terminal behind descriptor 2.
        qx_log_reset_state();
    }
    ~StderrTerminal()
    {
        restore();
        if (master_ >= 0)
            close(master_);
    }
    bool ok() const { return master_ >= 0; }
    std::string text()
    {
        restore();
        std::string out;
        char buf[4096];
        struct pollfd pfd = {master_, POLLIN, 0};
        // A terminal has no end of file to wait for, so reading stops after 200 ms of silence, on
        // a hangup with no data left, or on a failed read.
        while (poll(&pfd, 1, 200) > 0 && (pfd.revents & POLLIN)) {
            ssize_t n = read(master_, buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        // Together with the dup2 above, this drops the descriptors this object holds on the slave
        // side; the master stays open so the pending output can still be read.
        close(slave_);
        saved_ = -1;
    }
    int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST_F(Log, OnATerminal)
{
    // Repeats are counted in place with \r; colour follows TERM.
    mx_log_set_flags(MX_LOG_FLAG_SKIP_REPEATS);
    // Set before the terminal is built, because the constructor resets the state that depends on
    // it.
    setenv("TERM", "xterm", 1);
    {
        StderrTerminal term;
        if (!term.ok())
            GTEST_SKIP() << "no pseudo-terminal";
        // The first line is printed, the second writes a count of 1 and the third a count of 2,
        // each ending in \r so it overwrites the last. The error then repeats the final count with
        // a newline to keep it on screen, and adds its own colour codes.
        for (int i = 0; i < 3; i++)
            mx_log(nullptr, MX_LOG_INFO, "same\n");
        mx_log(nullptr, MX_LOG_ERROR, "bad\n");
        EXPECT_EQ(term.text(), "same\n"
                               "    Last message repeated 1 times\r"
                               "    Last message repeated 2 times\r"
                               "    Last message repeated 2 times\n"
                               "\033[1;31mbad\n\033[0m");
    }
    setenv("TERM", "xterm-256color", 1);
    {
        StderrTerminal term;
        mx_log(nullptr, MX_LOG_WARNING, "w\n");
        EXPECT_EQ(term.text(), "\033[48;5;0m\033[38;5;226mw\n\033[0m");
    }
    // A terminal without TERM stays plain, and so does one with NO_COLOR.
    unsetenv("TERM");
    {
        StderrTerminal term;
        // The skip flag is still set and the block before logged the same text, yet it is printed
        // in full: the reset in the constructor has to forget the last line.
        mx_log(nullptr, MX_LOG_WARNING, "w\n");
        EXPECT_EQ(term.text(), "w\n");
    }
    setenv("TERM", "xterm", 1);
    setenv("NO_COLOR", "1", 1);
    {
        StderrTerminal term;
        mx_log(nullptr, MX_LOG_WARNING, "w\n");
        EXPECT_EQ(term.text(), "w\n");
    }
}

// One colour test. Unused env slots are null and skipped, a null term leaves TERM unset, and want
// is everything written to stderr, escape codes included.
struct ColorCase {
    const char *env[3];  // variables set to "1" (TERM gets its own value)
    const char *term;
    void *ctx;
    int level;
    const char *msg;
    std::string want;
};

void run_color_case(const ColorCase &c)
{
    for (const char *e : c.env)
        if (e)
            setenv(e, "1", 1);
    if (c.term)
        setenv("TERM", c.term, 1);
    // Built after the variables are set, since its constructor resets the log state and the next
    // message then picks its colours from this environment.
    StderrCapture cap;
    mx_log(c.ctx, c.level, "%s", c.msg);
    EXPECT_EQ(cap.text(), c.want);
    // The fixture cleans up only between tests, while all rows run within one test, so each row
    // has to remove its own variables.
    for (const char *e : c.env)
        if (e)
            unsetenv(e);
    unsetenv("TERM");
}

TEST_F(Log, Colours)
{
    // Lets VERBOSE, DEBUG and TRACE through, which the fixture's INFO level would hide.
    mx_log_set_level(MX_LOG_TRACE);
    MXClass dec = make_class("dec", MX_CLASS_CATEGORY_DECODER);
    Ctx d = {&dec, 0, nullptr};
    MXClass demux = make_class("demux", MX_CLASS_CATEGORY_DEMUXER);
    Ctx parent = {&demux, 0, nullptr};
    Ctx child = {&dec, 0, &parent};
    const std::string pd = prefix("dec", &d);
    const std::string pc = prefix("dec", &child);
    const std::string pp = prefix("demux", &parent);
    const char *F = "MX_LOG_FORCE_COLOR";
    const char *F256 = "MX_LOG_FORCE_256COLOR";

    // In \033[4;31m the 4 is the attribute and 31 is 3 followed by colour 1. The newline falls
    // inside the coloured part, before the reset. INFO text gets no codes unless tinted in
    // 256-colour mode. A tint replaces only the foreground, so ERROR goes from 196 to 100 on the
    // same background, and sixteen-colour mode ignores it. The 256-colour variable has no effect
    // without the general force variable.
    const ColorCase cases[] = {
        // sixteen colours: attribute;3colour
        {{F}, nullptr, nullptr, MX_LOG_PANIC, "p\n", "\033[4;31mp\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_FATAL, "f\n", "\033[4;31mf\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_ERROR, "e\n", "\033[1;31me\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_WARNING, "w\n", "\033[0;33mw\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_INFO, "i\n", "i\n"},
        {{F}, nullptr, nullptr, MX_LOG_VERBOSE, "v\n", "\033[0;32mv\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_DEBUG, "d\n", "\033[0;32md\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_TRACE, "t\n", "\033[0;37mt\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_QUIET, "q\n", "\033[4;31mq\n\033[0m"},
        {{F}, nullptr, nullptr, MX_LOG_C(100) | MX_LOG_ERROR, "e\n", "\033[1;31me\n\033[0m"},
        // the prefixes take the colour of their category
        {{F}, nullptr, &d, MX_LOG_WARNING, "w\n",
         "\033[0;36m" + pd + "\033[0m\033[0;33mw\n\033[0m"},
        {{F}, nullptr, &child, MX_LOG_INFO, "i\n",
         "\033[0;35m" + pp + "\033[0m\033[0;36m" + pc + "\033[0mi\n"},
        // 256 colours: background and foreground, or the tint
        {{F, F256}, nullptr, nullptr, MX_LOG_ERROR, "e\n",
         "\033[48;5;0m\033[38;5;196me\n\033[0m"},
        {{F, F256}, nullptr, nullptr, MX_LOG_PANIC, "p\n",
         "\033[48;5;52m\033[38;5;196mp\n\033[0m"},
        {{F, F256}, nullptr, nullptr, MX_LOG_C(100) | MX_LOG_ERROR, "e\n",
         "\033[48;5;0m\033[38;5;100me\n\033[0m"},
        {{F, F256}, nullptr, nullptr, MX_LOG_INFO, "i\n", "i\n"},
        {{F, F256}, nullptr, nullptr, MX_LOG_C(77) | MX_LOG_INFO, "i\n",
         "\033[48;5;0m\033[38;5;77mi\n\033[0m"},
        {{F, F256}, nullptr, &d, MX_LOG_DEBUG, "d\n",
         "\033[48;5;0m\033[38;5;39m" + pd + "\033[0m\033[48;5;0m\033[38;5;34md\n\033[0m"},
        {{F}, "xterm-256color", nullptr, MX_LOG_WARNING, "w\n",
         "\033[48;5;0m\033[38;5;226mw\n\033[0m"},
        // colour off: the default when stderr is no terminal, and whenever asked
        {{nullptr}, "xterm", nullptr, MX_LOG_ERROR, "e\n", "e\n"},
        {{F, "NO_COLOR"}, nullptr, nullptr, MX_LOG_ERROR, "e\n", "e\n"},
        {{F, F256, "MX_LOG_FORCE_NOCOLOR"}, nullptr, nullptr, MX_LOG_ERROR, "e\n", "e\n"},
        {{F256}, nullptr, nullptr, MX_LOG_ERROR, "e\n", "e\n"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        // Adds the row index to a failure, since the check sits in a shared helper whose line
        // number would not tell the rows apart.
        SCOPED_TRACE(i);
        run_color_case(cases[i]);
    }
}

TEST_F(Log, CategoryRules)
{
    mx_log_set_level(MX_LOG_TRACE);
    struct Case {
        MXClass cls;
        const char *want_color;  // colour of the context prefix
    };
    MXClass by_function = make_class("c");
    // The class field still says DECODER, so the expected demuxer colour, 0;35 and not 0;36, shows
    // that the function wins over the field.
    by_function.get_category = category_is_demuxer;
    // Both versioned classes name DECODER but have to get the uncategorised colour, 0;39: the
    // category is not taken from classes of either version.
    MXClass old_version = make_class("c", MX_CLASS_CATEGORY_DECODER, MX_VERSION_INT(51, 58, 100));
    MXClass low_micro = make_class("c", MX_CLASS_CATEGORY_DECODER, MX_VERSION_INT(56, 14, 99));
    // A value just past the last category has to fall back to the uncategorised colour too.
    MXClass out_of_range = make_class("c", (MXClassCategory)MX_CLASS_CATEGORY_NB);
    MXClass device = make_class("c", MX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT);
    MXClass scaler = make_class("c", MX_CLASS_CATEGORY_PXCSCALER);
    const Case cases[] = {
        {make_class("c", MX_CLASS_CATEGORY_INPUT), "\033[1;35m"},
        {make_class("c", MX_CLASS_CATEGORY_OUTPUT), "\033[0;35m"},
        {make_class("c", MX_CLASS_CATEGORY_MUXER), "\033[1;35m"},
        {make_class("c", MX_CLASS_CATEGORY_ENCODER), "\033[1;36m"},
        {make_class("c", MX_CLASS_CATEGORY_FILTER), "\033[1;32m"},
        {make_class("c", MX_CLASS_CATEGORY_BITSTREAM_FILTER), "\033[1;34m"},
        {make_class("c", MX_CLASS_CATEGORY_SNCRESAMPLER), "\033[1;34m"},
        {make_class("c", MX_CLASS_CATEGORY_NA), "\033[0;39m"},
        {by_function, "\033[0;35m"},
        {old_version, "\033[0;39m"},
        {low_micro, "\033[0;39m"},
        {out_of_range, "\033[0;39m"},
        {device, "\033[0;35m"},
        {scaler, "\033[1;34m"},
    };
    setenv("MX_LOG_FORCE_COLOR", "1", 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        // The context points into the cases array, which outlives every message logged through it.
        Ctx ctx = {&cases[i].cls, 0, nullptr};
        StderrCapture cap;
        mx_log(&ctx, MX_LOG_INFO, "m\n");
        // INFO text is uncoloured, so only the prefix carries codes. In \033[0mm the first m
        // closes the reset code and the second is the message.
        EXPECT_EQ(cap.text(), cases[i].want_color + prefix("c", &ctx) + "\033[0mm\n");
    }

    // 256-colour foregrounds of the categories.
    setenv("MX_LOG_FORCE_256COLOR", "1", 1);
    // Device outputs share 213 with the muxer and device inputs share 207 with the demuxer,
    // whatever medium they handle.
    struct Fg {
        MXClassCategory cat;
        int fg;
    } fgs[] = {
        {MX_CLASS_CATEGORY_NA, 250},           {MX_CLASS_CATEGORY_INPUT, 219},
        {MX_CLASS_CATEGORY_OUTPUT, 201},       {MX_CLASS_CATEGORY_MUXER, 213},
        {MX_CLASS_CATEGORY_DEMUXER, 207},      {MX_CLASS_CATEGORY_ENCODER, 51},
        {MX_CLASS_CATEGORY_DECODER, 39},       {MX_CLASS_CATEGORY_FILTER, 155},
        {MX_CLASS_CATEGORY_BITSTREAM_FILTER, 192}, {MX_CLASS_CATEGORY_PXCSCALER, 153},
        {MX_CLASS_CATEGORY_SNCRESAMPLER, 147}, {MX_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT, 213},
        {MX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT, 207}, {MX_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT, 213},
        {MX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT, 207}, {MX_CLASS_CATEGORY_DEVICE_OUTPUT, 213},
        {MX_CLASS_CATEGORY_DEVICE_INPUT, 207},
    };
    for (const Fg &f : fgs) {
        SCOPED_TRACE(f.cat);
        MXClass cls = make_class("c", f.cat);
        Ctx ctx = {&cls, 0, nullptr};
        // A new capture for each category resets the log state and holds just this one line.
        StderrCapture cap;
        mx_log(&ctx, MX_LOG_INFO, "m\n");
        EXPECT_EQ(cap.text(), "\033[48;5;0m\033[38;5;" + std::to_string(f.fg) + "m" +
                                  prefix("c", &ctx) + "\033[0mm\n");
    }
}

}  // namespace
