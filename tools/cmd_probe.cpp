// mxtool probe: opens a URL and prints the stream dump, or its facts as JSON.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "mxtool.h"
#include "report.h"

namespace mxtool {

namespace {

// Opens a URL as a session and prints what is known about its streams, as a text dump or as JSON.
// It also defines the argument parser and the session opener that the packets command uses. A
// command calls parse_open_arg for each argument it does not know itself, then open_session with
// the collected OpenArgs, and afterwards frees the options and closes the session. The interrupt
// flag is set by the signal handler and read through the callback given to the session.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

int interrupt_cb(void *) { return g_interrupted; }

}  // namespace

int parse_open_arg(OpenArgs *a, int argc, char **argv, int *i)
{
    const char *arg = argv[*i];
    if (!strcmp(arg, "-f") || !strcmp(arg, "-opt")) {
        if (*i + 1 >= argc)
            return usage_error("%s needs an argument", arg);
        // Moving *i onto the value makes the caller's loop skip it.
        const char *v = argv[++*i];
        if (!strcmp(arg, "-f")) {
            a->format = v;
            return 1;
        }
        // The first = splits the pair, so a=b=c sets a to b=c. An empty key is refused, while an
        // empty value as in a= is accepted.
        const char *eq = strchr(v, '=');
        if (!eq || eq == v)
            return usage_error("-opt needs KEY=VALUE, not '%s'", v);
        if (mx_dict_set(&a->options, std::string(v, eq).c_str(), eq + 1, 0) < 0)
            return failure("out of memory");
        return 1;
    }
    // A lone - is not treated as an option and goes on to be the URL.
    if (arg[0] == '-' && arg[1])
        return 0;
    if (a->url)
        return usage_error("only one URL may be given");
    a->url = arg;
    return 1;
}

int open_session(OpenArgs *a, MXFormatContext **ps, int (*interrupt)(void *))
{
    const MXInputFormat *fmt = nullptr;
    if (a->format && !(fmt = mx_find_input_format(a->format)))
        return error_code(a->format, MXERROR_DEMUXER_NOT_FOUND);
    MXFormatContext *s = mxformat_alloc_context();
    if (!s)
        return failure("out of memory");
    // Set before the open call, so that the callback is already in place while the input is being
    // opened.
    s->interrupt_callback.callback = interrupt;
    int ret = mxformat_open_input(&s, a->url, fmt, &a->options);
    if (ret < 0) {
        // Without -f the format had to be probed, so invalid data here is reported as an
        // unrecognised input. With -f the general message below is used.
        if (ret == MXERROR_INVALIDDATA && !fmt) {
            char text[MX_ERROR_MAX_STRING_SIZE];
            mx_strerror(ret, text, sizeof(text));
            return failure("%s: no demuxer recognised the input (%s)", a->url, text);
        }
        return error_code(a->url, ret);
    }
    // Entries still in the dictionary after opening were not taken by anything. The empty prefix
    // matches any key, so the first leftover, such as a misspelt name, ends the run as a usage
    // error. *ps is not set in that case, hence the close here.
    if (const MXDictionaryEntry *e = mx_dict_get(a->options, "", nullptr, MX_DICT_FLAG_PREFIX)) {
        const int status = usage_error("option '%s' is not known to the session", e->key);
        mxformat_close_input(&s);
        return status;
    }
    *ps = s;
    return 0;
}

namespace {

int run_probe(int argc, char **argv)
{
    OpenArgs a;
    bool json = false;
    int status = 0;
    for (int i = 1; i < argc && !status; i++) {
        if (!strcmp(argv[i], "--json")) {
            json = true;
            continue;
        }
        const int r = parse_open_arg(&a, argc, argv, &i);
        if (r == 0)
            status = usage_error("unknown option '%s'", argv[i]);
        else if (r > 1)
            status = r;
    }
    if (!status && !a.url)
        status = usage_error("probe needs a URL");
    if (status) {
        mx_dict_free(&a.options);
        return status;
    }

    signal(SIGINT, on_interrupt);
    MXFormatContext *s = nullptr;
    status = open_session(&a, &s, interrupt_cb);
    // The strings in a point into argv; the dictionary is the one part that must be freed, whether
    // or not the open succeeded.
    mx_dict_free(&a.options);
    if (status)
        return status;
    if (json)
        write_probe_json(stdout, s);
    else
        dump_format_to(stdout, s, a.url);
    fflush(stdout);
    mxformat_close_input(&s);
    return 0;
}

void help_probe()
{
    printf("usage: mxtool probe [--json] [-f FORMAT] [-opt KEY=VALUE]... URL\n\n"
           "Opens URL (probing its format unless -f names a demuxer) and prints the\n"
           "stream dump. With --json the same facts are printed as one JSON object:\n"
           "url, format, probe_score, start_time and duration (microseconds or null),\n"
           "bit_rate, metadata, chapters, programs and streams (index, id, type, codec,\n"
           "time_base, start_time, duration, disposition, the video or audio\n"
           "parameters, attached_pic size and CRC-32, metadata and side data).\n"
           "-opt sets a session, demuxer or protocol option.\n");
}

}  // namespace

const Command probe_command = {"probe", "open a URL and print its streams", run_probe,
                               help_probe};

}  // namespace mxtool
