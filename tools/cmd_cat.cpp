// mxtool cat: copies a URL's bytes through the buffered reader.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libmxformat/mxio.h"
#include "libmxutil/mxutil.h"
#include "libmxutil/dict.h"
#include "mxtool.h"

namespace mxtool {

namespace {

// Written by the signal handler and read by normal code, which is why it has this type.
volatile sig_atomic_t g_interrupted = 0;

// The first Ctrl-C ends the read and lets the copied bytes be written out;
// a second one ends the process.
void on_interrupt(int)
{
    g_interrupted = 1;
    signal(SIGINT, SIG_DFL);
}

// The library calls this while the input is being opened or read; a nonzero result makes it give
// up.
int interrupt_cb(void *) { return g_interrupted; }

// Uses the monotonic clock, so a change of the system time cannot disturb the progress interval.
double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Copies until the end of the input. Returns 0 or the first negative code; both contexts stay open
// and are closed by the caller.
int copy(MXIOContext *in, MXIOContext *out, bool progress)
{
    long long total = 0;
    double last = now_seconds();
    unsigned char buf[32768];
    for (;;) {
        int n = mxio_read(in, buf, int(sizeof(buf)));
        if (n == MXERROR_EOF)
            break;
        // Ctrl-C also ends up here, as an error from the read. The final flush is skipped, but
        // run_cat still closes the output.
        if (n < 0)
            return n;
        mxio_write(out, buf, n);
        // Write errors are kept in the context instead of being returned. Because of the buffer,
        // one may only show at a later write or at the flush, so the field is checked again at the
        // end.
        if (out->error < 0)
            return out->error;
        total += n;
        // Redraws the count at most twice a second; the carriage return overwrites the previous
        // one.
        if (progress && now_seconds() - last >= 0.5) {
            fprintf(stderr, "\r%lld bytes", total);
            last = now_seconds();
        }
    }
    mxio_flush(out);
    if (progress)
        fprintf(stderr, "\r%lld bytes\n", total);
    return out->error < 0 ? out->error : 0;
}

int run_cat(int argc, char **argv)
{
    const char *url = nullptr;
    const char *out_url = nullptr;
    MXDictionary *opts = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "-o") || !strcmp(a, "-opt")) {
            if (i + 1 >= argc) {
                mx_dict_free(&opts);
                return usage_error("%s needs an argument", a);
            }
            const char *v = argv[++i];
            if (!strcmp(a, "-o")) {
                out_url = v;
                continue;
            }
            // Splits at the first '=', so "key=a=b" gives the value "a=b". An '=' at the very
            // start leaves no key and is refused.
            const char *eq = strchr(v, '=');
            if (!eq || eq == v) {
                mx_dict_free(&opts);
                return usage_error("-opt needs KEY=VALUE, not '%s'", v);
            }
            if (mx_dict_set(&opts, std::string(v, eq).c_str(), eq + 1, 0) < 0) {
                mx_dict_free(&opts);
                return failure("out of memory");
            }
        } else if (a[0] == '-' && a[1]) {
            // A lone "-" does not get here, since it has no second character; it is taken as the
            // URL.
            mx_dict_free(&opts);
            return usage_error("unknown option '%s'", a);
        } else if (!url) {
            url = a;
        } else {
            mx_dict_free(&opts);
            return usage_error("cat takes one URL");
        }
    }
    if (!url) {
        mx_dict_free(&opts);
        return usage_error("cat needs a URL");
    }

    // Ctrl-C ends a blocked read (a FIFO, a followed file) cleanly.
    signal(SIGINT, on_interrupt);
    const MXIOInterruptCB cb = {interrupt_cb, nullptr};
    MXIOContext *in = nullptr;
    int ret = mxio_open2(&in, url, MXIO_FLAG_READ, &cb, &opts);
    if (ret < 0) {
        mx_dict_free(&opts);
        return error_code(url, ret);
    }
    // The open removes the options it used, so an entry still left was not recognised. Checking
    // before the output is opened keeps a mistyped option from truncating an existing file.
    if (const MXDictionaryEntry *e = mx_dict_get(opts, "", nullptr, MX_DICT_FLAG_PREFIX)) {
        // The message uses the entry's key, so it has to be printed before the dictionary is
        // freed.
        int status = usage_error("option '%s' is not known to the protocol", e->key);
        mx_dict_free(&opts);
        mxio_closep(&in);
        return status;
    }
    MXIOContext *out = nullptr;
    // The output has no interrupt callback: what was read is still written.
    ret = mxio_open2(&out, out_url ? out_url : "pipe:1", MXIO_FLAG_WRITE, nullptr, nullptr);
    if (ret < 0) {
        mxio_closep(&in);
        return error_code(out_url ? out_url : "standard output", ret);
    }
    // Progress is shown only when the data goes to a named output and standard error is a
    // terminal, so it does not end up in a log.
    ret = copy(in, out, out_url && isatty(2));
    // Both ends are closed before any return. A copy error is reported first, then one from
    // closing the output, which can mean lost data, and last one from the input.
    int rin = mxio_closep(&in);
    int rout = mxio_closep(&out);
    if (ret < 0)
        return error_code(url, ret);
    if (rout < 0)
        return error_code(out_url ? out_url : "standard output", rout);
    if (rin < 0)
        return error_code(url, rin);
    return 0;
}

void help_cat()
{
    printf("usage: mxtool cat URL [-o FILE] [-opt KEY=VALUE]...\n\n"
           "Copies the bytes of URL to standard output, or to FILE (created or\n"
           "truncated), through the library's buffered reader. Each -opt sets an\n"
           "option of the protocol, for example -opt follow=1 for a file that is\n"
           "still being written, -opt rw_timeout=2000000 or -opt blocksize=4096.\n"
           "An option no protocol knows is an error. Ctrl-C stops a blocked read.\n");
}

}  // namespace

const Command cat_command = {"cat", "copy a URL's bytes to standard output or a file", run_cat,
                             help_cat};

}  // namespace mxtool
