// The protocol layer: choosing a protocol, lists, the transfer retry rule,
// placeholder slots and the URL text helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "libmxformat/mxio.h"
#include "libmxformat/url.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "support/test_support.h"

namespace {

using mxtest::LogCapture;

// ---- A scripted protocol placed in the "zelio" slot --------------------------

struct Script {
    // An empty list makes the read callback report the end at once.
    std::vector<int> results;  // per read call: > 0 bytes, else a code; last repeats
    // Counts the read calls and also picks the next entry of the results, so setting it back to 0
    // replays the script from its start.
    int calls = 0;
    int writes = 0;
    // Holds "(none)" when the options carried no whitelist at the time of the open.
    std::string seen_whitelist;
    std::string inner_url;     // opened beneath, with this instance as parent
    // Starts at 1, which is neither success (0) nor an error code (negative), so an inner open
    // that never ran cannot pass for one that did.
    int inner_result = 1;
};
// The callbacks have no pointer to a script of their own, so the tests reach them through this one
// global. SetUp clears it; a test that loops over cases has to clear it itself.
Script g_script;

// Records the whitelist found in the options, then opens the inner URL if the script names one. An
// inner failure is only stored in the script: the outer open returns 0 either way, so a test can
// check both results separately.
int scripted_open2(URLContext *h, const char *, int flags, MXDictionary **options)
{
    const MXDictionaryEntry *e = mx_dict_get(*options, "protocol_whitelist", nullptr, 0);
    g_script.seen_whitelist = e ? e->value : "(none)";
    if (!g_script.inner_url.empty()) {
        URLContext *inner = nullptr;
        // Passing the lists of h, and h itself as the parent, is what makes the inner open obey
        // the same restrictions as the outer one.
        g_script.inner_result =
            qxurl_open_whitelist(&inner, g_script.inner_url.c_str(), flags, &h->interrupt_callback,
                                 options, h->protocol_whitelist, h->protocol_blacklist, h);
        // Runs after a refused open too, when inner is still null.
        qxurl_closep(&inner);
    }
    return 0;
}

// Plays one result per call and holds on the last one, so {-EAGAIN} stands for a source that never
// becomes ready.
int scripted_read(URLContext *, unsigned char *buf, int size)
{
    // With five results, the sixth call gets min(5, 4) = 4, the last entry. With no results the
    // index is -1, so the empty check two lines down has to come before the list is indexed.
    int i = std::min<int>(g_script.calls, int(g_script.results.size()) - 1);
    g_script.calls++;
    int r = g_script.results.empty() ? MXERROR_EOF : g_script.results[size_t(i)];
    if (r > 0) {
        // A result larger than the buffer is cut, and the rest is not kept for the next call: a
        // scripted 3 read with size 2 yields 2, and the next call moves on to the next entry.
        r = std::min(r, size);
        memset(buf, 'x', size_t(r));
    }
    return r;
}

// Accepts the whole buffer at once, so a write needs exactly one call and the counter shows how
// many writes got past the library's own checks.
int scripted_write(URLContext *, const unsigned char *, int size)
{
    g_script.writes++;
    return size;
}

int scripted_close(URLContext *) { return 0; }

// Puts the scripted callbacks in the global zelio slot for the length of one test and restores the
// former contents afterwards, so tests that expect the empty placeholder still find it.
class ScriptedProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the registration, which overwrites the slot. TearDown also runs when
        // SetUp fails, and then needs a valid copy to put back.
        saved_ = qx_zelio_protocol;
        g_script = Script();
        // Zeroed, so callbacks that are not set below, such as seek, stay null. The -ENOSYS checks
        // in TransfersCheckDirectionAndPacketSize depend on that.
        URLProtocol p{};
        p.name = "zelio";
        p.url_open2 = scripted_open2;
        p.url_read = scripted_read;
        p.url_write = scripted_write;
        p.url_close = scripted_close;
        p.flags = URL_PROTOCOL_FLAG_NESTED;
        // Allows file but not pipe; InnerOpensInheritTheLists uses one inner URL of each kind.
        p.default_whitelist = "zelio,file";
        ASSERT_EQ(zelav_register_zelio_protocol(&p, int(sizeof(p))), 0);
    }
    void TearDown() override { qx_zelio_protocol = saved_; }

    // The caller owns the returned instance and has to close it. A failed open is only recorded as
    // a test failure and does not stop the test, so callers that go on to use the fields of h
    // should check it for null first.
    URLContext *open(int flags, MXDictionary **opts = nullptr, const MXIOInterruptCB *cb = nullptr)
    {
        URLContext *h = nullptr;
        EXPECT_EQ(qxurl_open(&h, "zelio:test", flags, cb, opts), 0);
        return h;
    }

private:
    URLProtocol saved_;
};

// ---- Choosing a protocol ------------------------------------------------------

TEST(ProtocolLookup, SchemeSelectsTheProtocol)
{
    // A null name means that the lookup must find nothing. Text without a scheme counts as a local
    // path and selects "file".
    struct {
        const char *url;
        const char *name;
    } cases[] = {
        {"/sdcard/a.mp4", "file"},
        {"file:/sdcard/a.mp4", "file"},
        {"relative/dir/a.mp4", "file"},
        {"a b:c", "file"},  // a blank ends the scheme: a local path
        {"pipe:5", "pipe"},
        {"pipe:", "pipe"},
        {"zelio:x", "zelio"},
        {"c:/x", nullptr},
        {"foo+http://host/x", nullptr},
        {"zelio+http://host/x", nullptr},  // the placeholder is not a nested protocol
        {":x", nullptr},
        {"FILE:/x", nullptr},              // names match exactly
    };
    for (const auto &c : cases) {
        const char *got = mxio_find_protocol_name(c.url);
        if (c.name) {
            EXPECT_STREQ(got, c.name) << c.url;
        } else {
            EXPECT_EQ(got, nullptr) << c.url;
        }
    }
    EXPECT_EQ(mxio_find_protocol_name(nullptr), nullptr);
    // A scheme longer than the compared prefix matches nothing.
    std::string longscheme(300, 'f');
    EXPECT_EQ(mxio_find_protocol_name((longscheme + ":x").c_str()), nullptr);
}

TEST_F(ScriptedProtocol, NestedSchemeUsesTheOuterProtocol)
{
    // With the empty placeholder, "zelio+http" finds nothing. This flag lets the part before the
    // '+' select the protocol by itself.
    qx_zelio_protocol.flags = URL_PROTOCOL_FLAG_NESTED;
    EXPECT_STREQ(mxio_find_protocol_name("zelio+http://host/x"), "zelio");
    EXPECT_STREQ(mxio_find_protocol_name("zelio+file:/x"), "zelio");
    // The part before the '+' has to equal the whole name: both the shorter "zeli" and the longer
    // "zelio2" fail.
    EXPECT_EQ(mxio_find_protocol_name("zeli+http://host/x"), nullptr);
    EXPECT_EQ(mxio_find_protocol_name("zelio2+http://host/x"), nullptr);
}

TEST(ProtocolLookup, MissingProtocolsAreReportedWithTheirReason)
{
    struct {
        const char *url;
        const char *log;
    } cases[] = {
        {"foo://x", "No protocol for the scheme 'foo'"},
        {"http://127.0.0.1/x", "Protocol 'http' is not built into this library"},
        {"cache:file:/x", "Protocol 'cache' is not built into this library"},
        {"async:file:/x", "Protocol 'async' is not built into this library"},
        {"https://h/x", "https protocol not found, recompile Corvex with openssl, gnutls or "
                        "securetransport enabled.\n"},
        {"tls://h:1", "https protocol not found"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        // A pointer that is not null and must never be dereferenced. It shows that a failing
        // qxurl_alloc writes null itself instead of leaving the caller's value in place.
        URLContext *h = reinterpret_cast<URLContext *>(1);
        EXPECT_EQ(qxurl_alloc(&h, c.url, MXIO_FLAG_READ, nullptr), MXERROR_PROTOCOL_NOT_FOUND)
            << c.url;
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(log.contains(c.log)) << c.url;
        MXIOContext *pb = nullptr;
        // The buffered layer has to pass the same code on and leave its own pointer null.
        EXPECT_EQ(mxio_open(&pb, c.url, MXIO_FLAG_READ), MXERROR_PROTOCOL_NOT_FOUND);
        EXPECT_EQ(pb, nullptr);
    }
}

TEST(ProtocolLookup, OwnNameFollowedByCommaIsRefused)
{
    LogCapture log;
    URLContext *h = nullptr;
    // The comma straight after a protocol's own name makes the text an options string, so it is
    // refused instead of being opened as a local file called "file,x".
    EXPECT_EQ(qxurl_alloc(&h, "file,x", MXIO_FLAG_READ, nullptr), -EINVAL);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(log.contains("Error parsing options string file,x"));
}

TEST(ProtocolLookup, DirectionTheProtocolCannotServeIsRefused)
{
    LogCapture log;
    URLContext *h = nullptr;
    // The placeholders have neither read nor write.
    EXPECT_EQ(qxurl_alloc(&h, "zelsegment:x", MXIO_FLAG_READ, nullptr), -EIO);
    EXPECT_TRUE(log.contains("Impossible to open the 'zelsegment' protocol for reading"));
    // The direction is checked while the instance is allocated, so -EIO comes back before any open
    // callback could run. With flags 0 the same placeholder can be allocated, as
    // FailToOpenUntilFilled shows.
    EXPECT_EQ(qxurl_alloc(&h, "zelsegment:x", MXIO_FLAG_WRITE, nullptr), -EIO);
    EXPECT_TRUE(log.contains("Impossible to open the 'zelsegment' protocol for writing"));
    EXPECT_EQ(h, nullptr);
}

TEST(ProtocolLookup, ListsAndEnumeration)
{
    // The array ends with a null entry and belongs to the caller. The names are copied into
    // strings first, then the array alone is freed, not the protocols it points to.
    auto names = [](const URLProtocol **list) {
        std::vector<std::string> v;
        for (const URLProtocol **p = list; *p; p++)
            v.push_back((*p)->name);
        mx_free(list);
        return v;
    };
    EXPECT_EQ(names(qxurl_get_protocols("file,pipe", nullptr)),
              (std::vector<std::string>{"file", "pipe"}));
    // Null for both lists means no filter, so this is the full set that the later counts are
    // measured against.
    std::vector<std::string> all = names(qxurl_get_protocols(nullptr, nullptr));
    // The comparison includes the order, so a protocol that is added or moved in the library has
    // to be added or moved here as well.
    std::vector<std::string> expected_order = {"crypto",     "data",       "file",
                                               "zelhttphook", "zellongurl", "zelmediadatasource",
                                               "zelsegment", "zeltcphook", "zelio",
                                               "pipe"};
    EXPECT_EQ(all, expected_order);
    std::vector<std::string> no_file = names(qxurl_get_protocols("", "file"));
    EXPECT_EQ(std::count(no_file.begin(), no_file.end(), "file"), 0);
    // Blacklisting one name takes out exactly one entry: 10 become 9.
    EXPECT_EQ(no_file.size(), all.size() - 1);
    // "-pipe" takes pipe out of ALL and the blacklist takes out zelio, so 10 entries become 8.
    EXPECT_EQ(names(qxurl_get_protocols("-pipe,ALL", "zelio")).size(), all.size() - 2);

    for (int output = 0; output < 2; output++) {
        std::vector<std::string> got;
        // The iterator is opaque, starts as null and is advanced by each call, so each direction
        // needs a fresh one.
        void *it = nullptr;
        // Only protocols that can serve the direction are listed. The zel placeholders have
        // neither read nor write and so appear in neither list.
        while (const char *n = mxio_enum_protocols(&it, output))
            got.push_back(n);
        // "data" cannot be written.
        std::vector<std::string> want = output ? std::vector<std::string>{"crypto", "file", "pipe"}
                                               : std::vector<std::string>{"crypto", "data", "file",
                                                                          "pipe"};
        EXPECT_EQ(got, want) << output;
        // Once the end is reached, a further call with the same iterator returns null again
        // instead of starting over.
        EXPECT_EQ(mxio_enum_protocols(&it, output), nullptr);
    }
}

// ---- Lists ----------------------------------------------------------------------

TEST(ProtocolLists, WhitelistAndBlacklistRefuseWithTheirMessages)
{
    // Has to be a writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/mx_url_listsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the existing file is needed; the cases below open it by its path.
    close(fd);
    // The path has no scheme, so every case is about "file". The entry "fil" shows that list names
    // are compared whole and not as prefixes.
    struct {
        const char *key, *value;
        int expected;
        const char *log;
    } cases[] = {
        {"protocol_whitelist", "pipe,crypto", -EINVAL,
         "Protocol 'file' not on whitelist 'pipe,crypto'!"},
        {"protocol_whitelist", "fil", -EINVAL, "not on whitelist"},
        {"protocol_blacklist", "pipe,file", -EINVAL, "Protocol 'file' on blacklist 'pipe,file'!"},
        {"protocol_whitelist", "pipe,file", 0, nullptr},
        {"protocol_blacklist", "pipe", 0, nullptr},
    };
    for (const auto &c : cases) {
        LogCapture log;
        MXDictionary *opts = nullptr;
        mx_dict_set(&opts, c.key, c.value, 0);
        URLContext *h = nullptr;
        EXPECT_EQ(qxurl_open(&h, path, MXIO_FLAG_READ, nullptr, &opts), c.expected) << c.value;
        // Holds for the refused opens too: the list is taken out of the dictionary before it is
        // applied.
        EXPECT_EQ(mx_dict_count(opts), 0) << "the instance option is consumed";
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.value;
        }
        EXPECT_EQ(h == nullptr, c.expected < 0);
        qxurl_closep(&h);
        mx_dict_free(&opts);
    }
    unlink(path);
}

TEST(ProtocolLists, FileInstanceTakesItsDefaultWhitelist)
{
    LogCapture log;
    URLContext *h = nullptr;
    ASSERT_EQ(qxurl_open(&h, "/dev/null", MXIO_FLAG_READ, nullptr, nullptr), 0);
    // Neither the caller nor a parent supplied a list, so the instance takes the one its protocol
    // declares.
    EXPECT_STREQ(h->protocol_whitelist, "file,crypto");
    EXPECT_TRUE(log.contains("Setting default whitelist 'file,crypto'"));
    qxurl_closep(&h);
    EXPECT_EQ(h, nullptr);
}

TEST_F(ScriptedProtocol, InnerOpensInheritTheLists)
{
    // Default list: the protocol sees it in its options and hands it down.
    g_script.inner_url = "pipe:0";
    URLContext *h;
    {
        // The inner open happens inside the outer one, so the capture has to be in place before
        // open() is called.
        LogCapture log;
        h = open(MXIO_FLAG_READ);
        EXPECT_TRUE(log.contains("Protocol 'pipe' not on whitelist 'zelio,file'!"));
    }
    EXPECT_EQ(g_script.seen_whitelist, "zelio,file");
    qxurl_closep(&h);
    EXPECT_EQ(g_script.inner_result, -EINVAL) << "pipe is not on zelio,file";

    g_script.inner_url = "/dev/null";
    h = open(MXIO_FLAG_READ);
    // The same default list lets this one through, because a plain path is opened by "file", which
    // is on it.
    EXPECT_EQ(g_script.inner_result, 0);
    qxurl_closep(&h);

    // A caller's list replaces the default and travels the same way.
    MXDictionary *opts = nullptr;
    mx_dict_set(&opts, "protocol_whitelist", "zelio,pipe", 0);
    g_script.inner_url = "/dev/null";
    {
        LogCapture log;
        h = open(MXIO_FLAG_READ, &opts);
        EXPECT_TRUE(log.contains("Protocol 'file' not on whitelist 'zelio,pipe'!"));
    }
    EXPECT_EQ(g_script.seen_whitelist, "zelio,pipe");
    // "file" was accepted under the default list a moment ago. The refusal shows that the caller's
    // list replaces the default and is not added to it.
    EXPECT_EQ(g_script.inner_result, -EINVAL);
    qxurl_closep(&h);
    // Takes the address of opts, which is used again below as an empty dictionary.
    mx_dict_free(&opts);

    // The parent's blacklist reaches the inner open.
    mx_dict_set(&opts, "protocol_blacklist", "file", 0);
    {
        LogCapture log;
        h = open(MXIO_FLAG_READ, &opts);
        EXPECT_TRUE(log.contains("Protocol 'file' on blacklist 'file'!"));
    }
    // "file" is on the default whitelist zelio,file, which still applies here, so being on the
    // blacklist outweighs being on the whitelist.
    EXPECT_EQ(g_script.inner_result, -EINVAL);
    qxurl_closep(&h);
    mx_dict_free(&opts);
}

TEST_F(ScriptedProtocol, ParentTimeoutIsCopiedToTheInnerInstance)
{
    URLContext *parent = open(MXIO_FLAG_READ);
    ASSERT_NE(parent, nullptr);
    // Set directly on the open instance, so the inner one can only get the value from its parent.
    parent->rw_timeout = 1234;
    URLContext *inner = nullptr;
    // Both list arguments are null, which leaves the parent as the only source of restrictions.
    ASSERT_EQ(qxurl_open_whitelist(&inner, "/dev/null", MXIO_FLAG_READ, nullptr, nullptr, nullptr,
                                   nullptr, parent),
              0);
    EXPECT_EQ(inner->rw_timeout, 1234);
    // The parent's list comes before the protocol's own default, which would have been
    // "file,crypto".
    EXPECT_STREQ(inner->protocol_whitelist, "zelio,file");
    qxurl_closep(&inner);
    qxurl_closep(&parent);
}

// ---- Transfers ---------------------------------------------------------------------

TEST_F(ScriptedProtocol, EagainForeverEndsWithEioAfterTheTimeout)
{
    g_script.results = {-EAGAIN};
    MXDictionary *opts = nullptr;
    // In microseconds: 100000 is the 100 ms that the lower time bound below checks.
    mx_dict_set(&opts, "rw_timeout", "100000", 0);
    URLContext *h = open(MXIO_FLAG_READ, &opts);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rw_timeout, 100000);
    unsigned char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), -EIO);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    EXPECT_GE(ms, 100.0);
    EXPECT_LT(ms, 2000.0);
    // Five immediate retries, then about one attempt per millisecond.
    EXPECT_GE(g_script.calls, 6 + 20);
    EXPECT_LE(g_script.calls, 6 + 120);
    qxurl_closep(&h);
    mx_dict_free(&opts);
}

TEST_F(ScriptedProtocol, RetryRules)
{
    // The last field is the number of protocol reads that one qxurl_read makes. -EAGAIN and -EINTR
    // are retried, unless the handle is nonblocking, where the first -EAGAIN is returned. An end
    // of file comes back as 0, and other errors end the read at once. Seven -EAGAIN before the 2
    // take the last case past the five immediate retries, for 8 calls.
    struct {
        std::vector<int> results;
        int flags;
        int expected;
        int calls;
    } cases[] = {
        {{-EAGAIN, -EAGAIN, -EINTR, 7}, MXIO_FLAG_READ, 7, 4},
        {{-EAGAIN, 5}, MXIO_FLAG_READ | MXIO_FLAG_NONBLOCK, -EAGAIN, 1},
        {{0}, MXIO_FLAG_READ, 0, 1},
        {{MXERROR_EOF}, MXIO_FLAG_READ, 0, 1},
        {{-ECONNRESET, 3}, MXIO_FLAG_READ, -ECONNRESET, 1},
        {{-EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, 2}, MXIO_FLAG_READ, 2, 8},
    };
    for (const auto &c : cases) {
        // Clears the counters left by the previous case. It has to come before the results are
        // set, since it empties those too.
        g_script = Script();
        g_script.results = c.results;
        URLContext *h = open(c.flags);
        ASSERT_NE(h, nullptr);
        unsigned char buf[16];
        EXPECT_EQ(qxurl_read(h, buf, sizeof(buf)), c.expected);
        EXPECT_EQ(g_script.calls, c.calls);
        qxurl_closep(&h);
    }
}

TEST_F(ScriptedProtocol, ReadCompleteGathersPartialReadsUntilTheEnd)
{
    g_script.results = {1, 2, -EAGAIN, 3, 0};
    URLContext *h = open(MXIO_FLAG_READ);
    unsigned char buf[100];
    // Collects 1 and 2, retries after -EAGAIN, then asks for the 2 bytes still missing. The
    // scripted 3 is cut to that size, so the sum is 1 + 2 + 2 = 5.
    EXPECT_EQ(qxurl_read_complete(h, buf, 5), 5);
    // Rewinds the script, so the next read meets the same results with a larger buffer.
    g_script.calls = 0;
    EXPECT_EQ(qxurl_read_complete(h, buf, 100), 6);  // 1 + 2 + 3, then the end
    EXPECT_EQ(qxurl_read_complete(h, buf, 0), 0);
    EXPECT_EQ(qxurl_read(h, buf, 0), 0);
    // A size of 0 is a valid request for nothing, while a negative one is an error.
    EXPECT_EQ(qxurl_read(h, buf, -1), -EINVAL);
    qxurl_closep(&h);
}

// Any nonzero return asks the library to stop, so this one cancels at the first check.
int always_interrupt(void *) { return 1; }

TEST_F(ScriptedProtocol, InterruptStopsBeforeTheProtocolIsCalled)
{
    g_script.results = {4};
    const MXIOInterruptCB cb = {always_interrupt, nullptr};
    // The open succeeds although the callback already asks to stop; the interrupt takes effect at
    // the transfers. Both directions are requested so that neither transfer is refused with -EIO
    // first.
    URLContext *h = open(MXIO_FLAG_READ_WRITE, nullptr, &cb);
    unsigned char buf[4] = {};
    EXPECT_EQ(qxurl_read(h, buf, 4), MXERROR_EXIT);
    EXPECT_EQ(qxurl_write(h, buf, 4), MXERROR_EXIT);
    EXPECT_EQ(g_script.calls, 0);
    EXPECT_EQ(g_script.writes, 0);
    EXPECT_EQ(qx_check_interrupt(&cb), 1);
    // Without a callback nothing can interrupt.
    EXPECT_EQ(qx_check_interrupt(nullptr), 0);
    qxurl_closep(&h);
}

TEST_F(ScriptedProtocol, TransfersCheckDirectionAndPacketSize)
{
    g_script.results = {4};
    unsigned char buf[8] = {};
    URLContext *h = open(MXIO_FLAG_WRITE);
    // The script has 4 bytes ready, so -EIO comes from the open flags and not from the protocol.
    EXPECT_EQ(qxurl_read(h, buf, 4), -EIO);
    h->max_packet_size = 4;
    // With a packet limit of 4, five bytes are refused whole instead of being split. Only the
    // write of 4 reaches the protocol, which is why the counter below is 1.
    EXPECT_EQ(qxurl_write(h, buf, 5), -EIO);
    EXPECT_EQ(qxurl_write(h, buf, 4), 4);
    EXPECT_EQ(g_script.writes, 1);
    qxurl_closep(&h);
    h = open(MXIO_FLAG_READ);
    EXPECT_EQ(qxurl_write(h, buf, 4), -EIO);
    // From here on the calls need callbacks that SetUp left null. Most report -ENOSYS, but the
    // file handle query returns -1, accept gives -EBADF, and a handshake counts as done with 0.
    EXPECT_EQ(qxurl_seek(h, 0, SEEK_SET), -ENOSYS);
    EXPECT_EQ(qxurl_size(h), -ENOSYS);
    EXPECT_EQ(qxurl_get_file_handle(h), -1);
    int *handles = nullptr, n = 0;
    EXPECT_EQ(qxurl_get_multi_file_handle(h, &handles, &n), -ENOSYS);
    EXPECT_EQ(qxurl_get_short_seek(h), -ENOSYS);
    EXPECT_EQ(qxurl_shutdown(h, 0), -ENOSYS);
    URLContext *client = nullptr;
    EXPECT_EQ(qxurl_accept(h, &client), -EBADF);
    EXPECT_EQ(qxurl_handshake(h), 0);
    EXPECT_EQ(h->is_connected, 1);
    // The instance is not seekable, writable or not: streamed after connect.
    EXPECT_EQ(h->is_streamed, 0);
    qxurl_closep(&h);
    h = open(MXIO_FLAG_WRITE);
    // The protocol is the same and still has no seek callback, yet the write handle is marked as
    // streamed while the read handle above kept 0.
    EXPECT_EQ(h->is_streamed, 1);
    qxurl_closep(&h);
}

// ---- Placeholder slots ----------------------------------------------------------------

TEST(PlaceholderSlots, FailToOpenUntilFilled)
{
    for (const char *url : {"zelhttphook:x", "zellongurl:x", "zelmediadatasource:x",
                            "zelsegment:x", "zeltcphook:x", "zelio:x"}) {
        URLContext *h = nullptr;
        // Flags 0 ask for neither direction, so the direction check passes and the -1 comes from
        // the open itself.
        EXPECT_EQ(qxurl_open(&h, url, 0, nullptr, nullptr), -1) << url;
        EXPECT_EQ(h, nullptr);
        // The private context carries the slot's own class.
        ASSERT_EQ(qxurl_alloc(&h, url, 0, nullptr), 0);
        // The private context starts with a pointer to its class, so the data pointer can be read
        // as a pointer to that pointer. The class name has to match the protocol's.
        EXPECT_STREQ((*static_cast<const MXClass **>(h->priv_data))->class_name, h->prot->name);
        qxurl_closep(&h);
    }
}

TEST(PlaceholderSlots, WrongSizeIsRefusedAndLogged)
{
    using Reg = int (*)(URLProtocol *, int);
    const Reg regs[] = {zelav_register_async_protocol,       zelav_register_zelmediadatasource_protocol,
                        zelav_register_zelhttphook_protocol, zelav_register_zellongurl_protocol,
                        zelav_register_zelsegment_protocol,  zelav_register_zeltcphook_protocol,
                        zelav_register_zelio_protocol};
    // One structure serves all seven functions, because each call below has to be refused before
    // anything is stored.
    URLProtocol p{};
    p.name = "zelio";
    for (Reg reg : regs) {
        LogCapture log;
        // One byte short is enough: the size has to match exactly, which keeps out a host built
        // with a different structure layout.
        EXPECT_EQ(reg(&p, int(sizeof(p)) - 1), -1);
        // A null structure is refused even when the size is right.
        EXPECT_EQ(reg(nullptr, int(sizeof(p))), -1);
        // The ## marks are part of the expected text: the preprocessor does not replace anything
        // inside a string literal, so all seven functions log the same line.
        EXPECT_TRUE(log.contains("zelav_register_##x##_protocol: ABI mismatch.\n"));
    }
    URLContext *h = nullptr;
    // The refused calls must leave the slots as they were, so zelio still fails like a placeholder
    // and async still has no entry.
    EXPECT_EQ(qxurl_open(&h, "zelio:x", 0, nullptr, nullptr), -1);
    EXPECT_EQ(mxio_find_protocol_name("async:x"), nullptr);
}

int host_async_open(URLContext *, const char *, int) { return 0; }
// Delivers a single byte per call and never reports an end, so a caller that reads until the end
// of file would not finish.
int host_async_read(URLContext *, unsigned char *buf, int) { buf[0] = 'A'; return 1; }

TEST(PlaceholderSlots, HostFillsTheReadAheadSlot)
{
    // The slot is global, so its contents are kept here and put back by hand; this test has no
    // fixture to do it.
    URLProtocol saved = qx_async_protocol;
    URLProtocol p{};
    p.name = "async";
    p.url_open = host_async_open;
    p.url_read = host_async_read;
    ASSERT_EQ(zelav_register_async_protocol(&p, int(sizeof(p))), 0);
    MXIOContext *pb = nullptr;
    // The open callback ignores its URL, so "file:/x" need not exist. This also shows that an
    // "async:" URL goes to the host's protocol once the slot is filled.
    ASSERT_EQ(mxio_open(&pb, "async:file:/x", MXIO_FLAG_READ), 0);
    EXPECT_EQ(mxio_r8(pb), 'A');
    mxio_closep(&pb);
    qx_async_protocol = saved;
    // With the old contents back, the name disappears from the lookup again. The zel slots differ:
    // their names are found even while they are empty.
    EXPECT_EQ(mxio_find_protocol_name("async:x"), nullptr);
}

// ---- Instance options ---------------------------------------------------------------------

TEST(UrlContextClass, OptionsReachThePrivateContext)
{
    URLContext *h = nullptr;
    // Allocated but not opened, the state in which a caller can still change options before the
    // protocol uses them.
    ASSERT_EQ(qxurl_alloc(&h, "file:/dev/null", MXIO_FLAG_READ, nullptr), 0);
    EXPECT_STREQ(h->mx_class->class_name, "URLContext");
    EXPECT_STREQ(h->mx_class->item_name(h), "file");
    // "follow" belongs to the private context of "file", not to URLContext, so it is found only
    // when the search covers the children.
    EXPECT_EQ(mx_opt_set(h, "follow", "1", MX_OPT_SEARCH_CHILDREN), 0);
    // This option is on URLContext itself, so no child search is needed. A negative timeout is out
    // of range and refused.
    EXPECT_EQ(mx_opt_set(h, "rw_timeout", "-1", 0), -ERANGE);
    EXPECT_EQ(mx_opt_set(h, "nonexistent", "1", MX_OPT_SEARCH_CHILDREN), MXERROR_OPTION_NOT_FOUND);
    int64_t v = 0;
    EXPECT_EQ(mx_opt_get_int(h, "follow", MX_OPT_SEARCH_CHILDREN, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(mx_opt_get_int(h, "blocksize", MX_OPT_SEARCH_CHILDREN, &v), 0);
    // Nothing has set this option, so the value is the default, as is the 1 for "truncate" below.
    EXPECT_EQ(v, INT32_MAX);
    EXPECT_EQ(mx_opt_get_int(h, "truncate", MX_OPT_SEARCH_CHILDREN, &v), 0);
    EXPECT_EQ(v, 1);
    qxurl_closep(&h);

    // Searches without an object find the private options through the classes.
    const MXClass *cls = &qx_url_context_class;
    EXPECT_NE(mx_opt_find(&cls, "follow", nullptr, 0,
                          MX_OPT_SEARCH_CHILDREN | MX_OPT_SEARCH_FAKE_OBJ),
              nullptr);
}

// ---- URL text ------------------------------------------------------------------------------

TEST(UrlText, SplitTable)
{
    // A port of -1 means that the URL gave none, even when a bare ':' follows the host. The login
    // ends at the last '@' before the path, so "a@b@host:81/x@y" gives "a@b" and "host", and the
    // '@' in the path stays there. The brackets of an IPv6 host are dropped.
    struct {
        const char *url, *proto, *auth, *host;
        int port;
        const char *path;
    } cases[] = {
        {"http://u:p@[::1]:8080/a?b", "http", "u:p", "::1", 8080, "/a?b"},
        {"rtmp://host/app/stream", "rtmp", "", "host", -1, "/app/stream"},
        {"http://a@b@host:81/x@y", "http", "a@b", "host", 81, "/x@y"},
        {"http://host?q=1", "http", "", "host", -1, "?q=1"},
        {"http://host:/x", "http", "", "host", -1, "/x"},
        {"tcp://10.0.0.1:1935", "tcp", "", "10.0.0.1", 1935, ""},
        {"udp://[ff02::1]", "udp", "", "ff02::1", -1, ""},
        {"file:/tmp/x", "file", "", "tmp", -1, "/x"},  // up to two "/" are skipped
        {"/tmp/no_scheme", "", "", "", -1, "/tmp/no_scheme"},
        {"crypto+http://h/k", "crypto+http", "", "h", -1, "/k"},
        {"http://[::1/x", "http", "", "[", -1, "/x"},  // unclosed bracket: plain host up to ':'
    };
    for (const auto &c : cases) {
        char proto[32], auth[32], host[32], path[64];
        // A value that no case expects, so a port left unwritten would show up.
        int port = 12345;
        mx_url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path,
                     sizeof(path), c.url);
        EXPECT_STREQ(proto, c.proto) << c.url;
        EXPECT_STREQ(auth, c.auth) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST(UrlText, SplitCutsEveryOutputToItsSize)
{
    // Each size includes the terminating zero, so 3 bytes hold "ht" and 4 hold "hos".
    char proto[3], auth[2], host[4], path[5];
    int port;
    mx_url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path,
                 sizeof(path), "https://user@hostname:99/longpath");
    EXPECT_STREQ(proto, "ht");
    EXPECT_STREQ(auth, "u");
    EXPECT_STREQ(host, "hos");
    EXPECT_STREQ(path, "/lon");
    // The port is parsed from the full URL and not from the shortened host, so cutting the host
    // does not lose it.
    EXPECT_EQ(port, 99);
    // Outputs of size 0 may be NULL.
    mx_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), nullptr, nullptr, 0, "x://ab:1/c");
    EXPECT_STREQ(host, "ab");
}

TEST(UrlText, Join)
{
    char buf[64];
    EXPECT_EQ(qx_url_join(buf, sizeof(buf), "http", "u:p", "::1", 8080, "/a?%s", "b"), 25);
    EXPECT_STREQ(buf, "http://u:p@[::1]:8080/a?b");
    // An IPv6 host gets its brackets even with a zone suffix. The '%' in it is copied as it
    // stands, because only the path argument is a format.
    qx_url_join(buf, sizeof(buf), "tcp", nullptr, "fe80::1%eth0", 80, nullptr);
    EXPECT_STREQ(buf, "tcp://[fe80::1%eth0]:80");
    // A null scheme leaves out the "://" and a negative port leaves out the ":port".
    qx_url_join(buf, sizeof(buf), nullptr, "", "host", -1, "/x");
    EXPECT_STREQ(buf, "host/x");
    qx_url_join(buf, sizeof(buf), "rtmp", nullptr, "a:b", -1, nullptr);
    EXPECT_STREQ(buf, "rtmp://a:b") << "not an IPv6 address";
    char small[10];
    // Returns the 9 characters that were stored, not the 22 the full URL would need, so the result
    // alone does not show how much was cut.
    EXPECT_EQ(qx_url_join(small, sizeof(small), "http", nullptr, "example.com", 80, "/"), 9);
    EXPECT_STREQ(small, "http://ex");
}

TEST(UrlText, MakeAbsolute)
{
    const char *base = "http://h/a/b/c.m3u8?tok=1";
    struct {
        const char *base, *rel, *expected;
    } cases[] = {
        {base, "d.ts", "http://h/a/b/d.ts"},
        {base, "../d.ts", "http://h/a/d.ts"},
        {base, "../../d.ts", "http://h/d.ts"},
        {base, "../../../../d.ts", "http://h/d.ts"},
        {base, "/x/y.ts", "http://h/x/y.ts"},
        {base, "//cdn.example/z.ts", "http://cdn.example/z.ts"},
        {base, "?tok=2", "http://h/a/b/c.m3u8?tok=2"},
        {base, "https://o/p", "https://o/p"},
        {base, "", "http://h/a/b/"},
        {"http://h", "x", "http://h/x"},
        {"http://h?q", "x", "http://h/x"},
        {"http://h/a/../b/c", "../x", "http://h/a/../x"},
        {"http://h/../c", "../x", "http://h/../../x"},
        {"/dir/a.m3u8", "/abs/b.ts", "/abs/b.ts"},
        {"dir/sub/a.m3u8", "b.ts", "dir/sub/b.ts"},
        {"dir/sub/a.m3u8", "../b.ts", "dir/b.ts"},
        {"a.m3u8", "b.ts", "b.ts"},
        {"../a.m3u8", "../b.ts", "../../b.ts"},
        {nullptr, "rel", "rel"},
    };
    for (const auto &c : cases) {
        char buf[128];
        qx_make_absolute_url(buf, sizeof(buf), c.base, c.rel);
        // The last case has a null base, and printing a null string to the stream would be
        // undefined.
        EXPECT_STREQ(buf, c.expected) << (c.base ? c.base : "(null)") << " + " << c.rel;
    }
    char small[12];
    qx_make_absolute_url(small, sizeof(small), base, "d.ts");
    EXPECT_STREQ(small, "http://h/a/");
}

TEST(UrlText, Decode)
{
    // Hex digits may be in either case, and an escape that is cut short or not hex is copied
    // unchanged. Each input character is decoded once: in "%2B+" the escape yields a '+' that
    // stays, while the literal '+' becomes a blank.
    struct {
        const char *in, *out;
    } cases[] = {
        {"a%20b", "a b"}, {"%4A%4a", "JJ"}, {"a+b", "a b"},   {"%zz1", "%zz1"},
        {"%4", "%4"},     {"%", "%"},       {"100%", "100%"}, {"%2B+", "+ "},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The result is newly allocated and has to be released with mx_free.
        char *d = qx_urldecode(c.in);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.out) << c.in;
        mx_free(d);
    }
    EXPECT_EQ(qx_urldecode(nullptr), nullptr);
    char *d = qx_urldecode("a%00b");
    // An escaped zero byte is kept, so string functions would see only "a". The comparison covers
    // 4 bytes: 'a', the zero, 'b' and the terminator.
    EXPECT_EQ(memcmp(d, "a\0b", 4), 0);
    mx_free(d);
}

TEST(UrlText, NonblockingAndCloseOnExecHelpers)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The helper works on any descriptor that fcntl accepts; a pipe is enough here, no socket is
    // needed.
    EXPECT_EQ(qx_socket_nonblock(fds[0], 1), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(qx_socket_nonblock(fds[0], 0), 0);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
    // Has to run before the next open, which may be given the same descriptor number and make it
    // valid again.
    EXPECT_EQ(qx_socket_nonblock(fds[0], 1), -EBADF);
    int fd = mxpriv_open("/dev/null", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The caller did not ask for O_CLOEXEC; the helper sets it by itself, so child programs do not
    // inherit the descriptor.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(mxpriv_open("/nonexistent/x", O_RDONLY, 0), -1);
}

TEST(UrlText, DirectoryEntryStartsUnknown)
{
    MXIODirEntry *e = qx_alloc_dir_entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, MXIO_ENTRY_UNKNOWN);
    // Zero is a valid size, time or user id, so -1 is what marks these fields as not known.
    for (int64_t v : {e->size, e->modification_timestamp, e->access_timestamp,
                      e->status_change_timestamp, e->user_id, e->group_id, e->filemode})
        EXPECT_EQ(v, -1);
    mxio_free_directory_entry(&e);
    EXPECT_EQ(e, nullptr);
}

}  // namespace
