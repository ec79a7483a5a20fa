// mxtool: drives the library from the command line.
#include "mxtool.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libmxutil/mxutil.h"

namespace mxtool {

namespace {

// Runs the command line: main applies the global options, finds the subcommand in the table from
// commands() and returns the status of its run function as the exit status. The reporting
// functions used by the subcommands are here too. They pass through vreport, which writes one
// prefixed line to stderr and hands back the status it was given, so a caller can report and
// return in a single statement.
int vreport(int status, const char *fmt, va_list vl)
{
    fputs("mxtool: ", stderr);
    vfprintf(stderr, fmt, vl);
    fputc('\n', stderr);
    return status;
}

void print_main_help()
{
    printf("usage: mxtool [global options] COMMAND [arguments]\n"
           "\n"
           "Global options:\n"
           "  --cpuflags FLAGS  force the processor feature set (a number, or names such as\n"
           "                    neon, sse2, ssse3, sse4.1, avx2 joined by '+'; 0 or none\n"
           "                    selects the portable kernels)\n"
           "  --loglevel LEVEL  quiet, panic, fatal, error, warning, info, verbose, debug,\n"
           "                    trace or a number\n"
           "  -h, --help        show this help\n"
           "\n"
           "Commands:\n");
    for (const Command *c : commands())
        printf("  %-10s %s\n", c->name, c->summary);
    printf("\nRun 'mxtool COMMAND --help' for a command's arguments.\n");
}

int parse_loglevel(const char *s, int *level)
{
    static const struct {
        const char *name;
        int level;
    } kLevels[] = {{"quiet", MX_LOG_QUIET}, {"panic", MX_LOG_PANIC},     {"fatal", MX_LOG_FATAL},
                   {"error", MX_LOG_ERROR}, {"warning", MX_LOG_WARNING}, {"info", MX_LOG_INFO},
                   {"verbose", MX_LOG_VERBOSE}, {"debug", MX_LOG_DEBUG}, {"trace", MX_LOG_TRACE}};
    // Names are tried before numbers. Text that matches neither, such as loud or 3x, gives -1 and
    // leaves *level alone.
    for (const auto &l : kLevels) {
        if (!strcmp(s, l.name)) {
            *level = l.level;
            return 0;
        }
    }
    char *end;
    long v = strtol(s, &end, 10);
    if (end == s || *end)
        return -1;
    *level = (int)v;
    return 0;
}

}  // namespace

int usage_error(const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    int r = vreport(2, fmt, vl);
    va_end(vl);
    return r;
}

int failure(const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    int r = vreport(1, fmt, vl);
    va_end(vl);
    return r;
}

int error_code(const char *what, int err)
{
    char buf[MX_ERROR_MAX_STRING_SIZE];
    mx_strerror(err, buf, sizeof(buf));
    // what is passed as an argument and not as the format, so a % in a URL or file name is printed
    // as it stands.
    return failure("%s: %s", what, buf);
}

bool is_help(const char *arg) { return !strcmp(arg, "-h") || !strcmp(arg, "--help"); }

}  // namespace mxtool

int main(int argc, char **argv)
{
    using namespace mxtool;
    int i = 1;
    // Global options end at the first argument without a leading dash, which is the subcommand.
    // Options after it belong to the subcommand, so --loglevel has to come before the name.
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (is_help(a)) {
            print_main_help();
            return 0;
        }
        if (!strcmp(a, "--cpuflags") || !strcmp(a, "--loglevel")) {
            if (i + 1 >= argc)
                return usage_error("%s needs a value", a);
            const char *v = argv[++i];
            if (!strcmp(a, "--cpuflags")) {
                int flags;
                if (mx_parse_cpu_flags(v, &flags) < 0)
                    return usage_error("invalid processor flags '%s'", v);
                // Takes effect at once, before the subcommand makes its first library call.
                mx_force_cpu_flags(flags);
            } else {
                int level;
                if (parse_loglevel(v, &level) < 0)
                    return usage_error("invalid log level '%s'", v);
                mx_log_set_level(level);
            }
            continue;
        }
        return usage_error("unknown option '%s' (see 'mxtool --help')", a);
    }
    if (i >= argc)
        return usage_error("no command given (see 'mxtool --help')");
    for (const Command *cp : commands()) {
        const Command &c = *cp;
        if (!strcmp(argv[i], c.name)) {
            // A help request among the subcommand's arguments wins over running it, so decode -h
            // works without the required options. A -- ends this search but stays in the arguments
            // passed on.
            for (int j = i + 1; j < argc; j++) {
                if (!strcmp(argv[j], "--"))
                    break;
                if (is_help(argv[j])) {
                    c.help();
                    return 0;
                }
            }
            // Shifts the arguments so that argv[0] is the subcommand: for mxtool --loglevel debug
            // eval 1, i is 3 and run gets a count of 2 with eval and 1.
            return c.run(argc - i, argv + i);
        }
    }
    return usage_error("unknown command '%s' (see 'mxtool --help')", argv[i]);
}
