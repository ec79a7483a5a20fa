// mxtool version, strerror, eval.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libmxutil/mxutil.h"
#include "mx_build_config.h"
#include "mxtool.h"

namespace mxtool {

namespace {

// Gives the tool three small subcommands: one reports the library's versions and build settings,
// one the text for an error code, one the value of an expression. Each run function checks its
// argument count, calls the library, prints the result on stdout and returns the exit status; a
// matching help function prints the usage. All of these are local to the file and reach the
// dispatcher through the Command objects at its end. They share no state, so each can be changed
// on its own.
void print_version(const char *name, unsigned v)
{
    // The version number packs three parts, the lower two in 8 bits each: 0x381F64 splits into
    // 0x38, 0x1F and 0x64 and prints as 56.31.100.
    printf("%-10s %u.%u.%u\n", name, v >> 16, (v >> 8) & 0xff, v & 0xff);
}

int run_version(int argc, char **)
{
    // argv[0] is the subcommand's own name, so a count of 1 means no arguments.
    if (argc > 1)
        return usage_error("version takes no arguments");
    printf("mxmedia %s\n", MX_PROJECT_VERSION);
    print_version("libmxutil", mxutil_version());
    printf("version    %s\n", mx_version_info());
    printf("config     %s\n", mxutil_configuration());
    printf("cpuflags   0x%x\n", (unsigned)mx_get_cpu_flags());
    return 0;
}

void help_version()
{
    printf("usage: mxtool version\n\n"
           "Prints the library version numbers, the version text and the build\n"
           "configuration.\n");
}

// Accepts a decimal number, a negated errno name such as -EINVAL, or an
// error tag name such as MXERROR_EOF.
bool parse_error_code(const char *s, int *code)
{
    static const struct {
        const char *name;
        int code;
    } kNames[] = {
        {"MXERROR_BSF_NOT_FOUND", MXERROR_BSF_NOT_FOUND},
        {"MXERROR_BUG", MXERROR_BUG},
        {"MXERROR_BUG2", MXERROR_BUG2},
        {"MXERROR_BUFFER_TOO_SMALL", MXERROR_BUFFER_TOO_SMALL},
        {"MXERROR_DECODER_NOT_FOUND", MXERROR_DECODER_NOT_FOUND},
        {"MXERROR_DEMUXER_NOT_FOUND", MXERROR_DEMUXER_NOT_FOUND},
        {"MXERROR_ENCODER_NOT_FOUND", MXERROR_ENCODER_NOT_FOUND},
        {"MXERROR_EOF", MXERROR_EOF},
        {"MXERROR_EXIT", MXERROR_EXIT},
        {"MXERROR_EXTERNAL", MXERROR_EXTERNAL},
        {"MXERROR_FILTER_NOT_FOUND", MXERROR_FILTER_NOT_FOUND},
        {"MXERROR_INPUT_CHANGED", MXERROR_INPUT_CHANGED},
        {"MXERROR_INVALIDDATA", MXERROR_INVALIDDATA},
        {"MXERROR_MUXER_NOT_FOUND", MXERROR_MUXER_NOT_FOUND},
        {"MXERROR_OPTION_NOT_FOUND", MXERROR_OPTION_NOT_FOUND},
        {"MXERROR_OUTPUT_CHANGED", MXERROR_OUTPUT_CHANGED},
        {"MXERROR_PATCHWELCOME", MXERROR_PATCHWELCOME},
        {"MXERROR_PROTOCOL_NOT_FOUND", MXERROR_PROTOCOL_NOT_FOUND},
        {"MXERROR_STREAM_NOT_FOUND", MXERROR_STREAM_NOT_FOUND},
        {"MXERROR_UNKNOWN", MXERROR_UNKNOWN},
        {"MXERROR_EXPERIMENTAL", MXERROR_EXPERIMENTAL},
        {"MXERROR_HTTP_BAD_REQUEST", MXERROR_HTTP_BAD_REQUEST},
        {"MXERROR_HTTP_UNAUTHORIZED", MXERROR_HTTP_UNAUTHORIZED},
        {"MXERROR_HTTP_FORBIDDEN", MXERROR_HTTP_FORBIDDEN},
        {"MXERROR_HTTP_NOT_FOUND", MXERROR_HTTP_NOT_FOUND},
        {"MXERROR_HTTP_OTHER_4XX", MXERROR_HTTP_OTHER_4XX},
        {"MXERROR_HTTP_SERVER_ERROR", MXERROR_HTTP_SERVER_ERROR},
        {"-EINVAL", -EINVAL}, {"-ENOMEM", -ENOMEM}, {"-EIO", -EIO},
        {"-EAGAIN", -EAGAIN}, {"-ENOENT", -ENOENT}, {"-ETIMEDOUT", -ETIMEDOUT},
        {"-EILSEQ", -EILSEQ}, {"-ERANGE", -ERANGE}, {"-EACCES", -EACCES},
    };
    // Names must match whole and in the same case. A name that is not in the table falls through
    // to strtol, which finds no digits at its start, and so it is refused.
    for (const auto &n : kNames) {
        if (!strcmp(s, n.name)) {
            *code = n.code;
            return true;
        }
    }
    char *end;
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    // Base 0 takes hexadecimal and octal as well: 0x16 gives 22 and 010 gives 8.
    long v = strtol(s, &end, 0);
    // Refuses text without digits (end is still at s), trailing characters as in 22x, overflow of
    // long, and values that the cast to int below would change.
    if (end == s || *end || errno || v < INT32_MIN || v > INT32_MAX)
        return false;
    *code = (int)v;
    return true;
}

int run_strerror(int argc, char **argv)
{
    if (argc != 2)
        return usage_error("strerror needs exactly one error code");
    int code;
    if (!parse_error_code(argv[1], &code))
        return usage_error("'%s' is not an error code", argv[1]);
    char buf[256];
    int r = mx_strerror(code, buf, sizeof(buf));
    // The buffer is printed before r is looked at, so stdout gets a line even when the exit status
    // is 1.
    printf("%s\n", buf);
    return r < 0 ? 1 : 0;
}

void help_strerror()
{
    printf("usage: mxtool strerror CODE\n\n"
           "Prints the text of an error code. CODE is a number (-22, -541478725),\n"
           "a negated errno name (-EINVAL) or a tag name (MXERROR_EOF). Exits with 1\n"
           "when the code has no text of its own.\n");
}

int run_eval(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("eval needs an expression");
    // The words after "eval" form one expression, so "mxtool eval 1 + 2" works.
    std::string expr;
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            expr += ' ';
        expr += argv[i];
    }
    double v;
    int r = mx_expr_parse_and_eval(&v, expr.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0, nullptr);
    if (r < 0)
        return error_code("cannot evaluate expression", r);
    // Seventeen significant digits are enough to read the same double back, at the price of output
    // such as 0.10000000000000001 for 0.1.
    printf("%.17g\n", v);
    return 0;
}

void help_eval()
{
    printf("usage: mxtool eval EXPR\n\n"
           "Evaluates an arithmetic expression and prints its value, for example\n"
           "'2*3', '1.5k', '1KiB', 'max(1,2)', 'root(ld(0)*ld(0)-4,10)'.\n");
}

}  // namespace

const Command version_command = {"version", "print library versions and the build configuration",
                                 run_version, help_version};
const Command strerror_command = {"strerror", "print the text of an error code", run_strerror,
                                  help_strerror};
const Command eval_command = {"eval", "evaluate an arithmetic expression", run_eval, help_eval};

}  // namespace mxtool
