// mxtool packets: one line per packet, or the raw payload of one stream.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mxtool.h"
#include "report.h"

namespace mxtool {

namespace {

// Opens a URL and reads its packets to the end, printing a line for each one or, with --raw,
// copying the payload of a single stream to stdout. run_packets handles --raw itself, leaves the
// other arguments to parse_open_arg, and gets its session from open_session before it loops over
// mx_read_frame. The interrupt handler does no more than set a flag, which the session can query
// through interrupt_cb; cleanup stays in run_packets.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

int interrupt_cb(void *) { return g_interrupted; }

int run_packets(int argc, char **argv)
{
    OpenArgs a;
    // -1 stands for no --raw; the parser refuses negative indexes, so the two cannot be confused.
    long raw_stream = -1;
    int status = 0;
    for (int i = 1; i < argc && !status; i++) {
        if (!strcmp(argv[i], "--raw")) {
            if (i + 1 >= argc) {
                status = usage_error("--raw needs a stream index");
                break;
            }
            char *end;
            raw_stream = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end || raw_stream < 0 || raw_stream > INT32_MAX)
                status = usage_error("'%s' is not a stream index", argv[i]);
            continue;
        }
        const int r = parse_open_arg(&a, argc, argv, &i);
        if (r == 0)
            status = usage_error("unknown option '%s'", argv[i]);
        else if (r > 1)
            status = r;
    }
    if (!status && !a.url)
        status = usage_error("packets needs a URL");
    if (status) {
        // Any -opt read before the error has already put entries in the dictionary.
        mx_dict_free(&a.options);
        return status;
    }

    signal(SIGINT, on_interrupt);
    MXFormatContext *s = nullptr;
    status = open_session(&a, &s, interrupt_cb);
    mx_dict_free(&a.options);
    if (status)
        return status;
    // The index can be compared only now, because the number of streams is not known before the
    // session is open.
    if (raw_stream >= 0 && raw_stream >= long(s->nb_streams)) {
        status = failure("stream %ld does not exist (%u streams)", raw_stream, s->nb_streams);
        mxformat_close_input(&s);
        return status;
    }

    MXPacket *pkt = mx_packet_alloc();
    if (!pkt) {
        mxformat_close_input(&s);
        return failure("out of memory");
    }
    int ret;
    while ((ret = mx_read_frame(s, pkt)) >= 0) {
        if (raw_stream < 0) {
            printf("%s\n", packet_line(pkt).c_str());
        } else if (pkt->stream_index == raw_stream && pkt->size > 0 &&
                   fwrite(pkt->data, 1, size_t(pkt->size), stdout) != size_t(pkt->size)) {
            // Replaces the good result of the read, so that the check after the loop reports a
            // failed write instead of success.
            ret = MXERROR(EIO);
            mx_packet_unref(pkt);
            break;
        }
        mx_packet_unref(pkt);
    }
    mx_packet_free(&pkt);
    mxformat_close_input(&s);
    fflush(stdout);
    // The read loop ends on any negative code, but only end of file is a normal end.
    if (ret != MXERROR_EOF)
        return error_code("reading packets", ret);
    return 0;
}

void help_packets()
{
    printf("usage: mxtool packets [--raw N] [-f FORMAT] [-opt KEY=VALUE]... URL\n\n"
           "Reads every packet of URL and prints one line per packet:\n"
           "  stream=I pts=T dts=T duration=D size=S flags=KCD pos=P crc32=X\n"
           "T is a timestamp in the stream's time base or NOPTS; flags shows K (key),\n"
           "C (corrupt) and D (discard) or '_' for each one not set; P is the byte\n"
           "position or -1; X is the CRC-32 of the payload as zlib computes it, in\n"
           "hexadecimal (00000000 for an empty payload). With --raw N only the payload\n"
           "bytes of stream N are written to stdout, in order.\n");
}

}  // namespace

const Command packets_command = {"packets", "print the packets of a URL, or one stream's payload",
                                 run_packets, help_packets};

}  // namespace mxtool
