// Parser hooks of the packet pipeline. No codec parser is built yet, so a
// stream that asks for parsing reads its packets as the demuxer made them
// (the frame stage logs that once per stream).
#include "libmxformat/parser_glue_internal.h"

#include "libmxcodec/packet.h"

bool qx_stream_parser_init(MXStream *) { return false; }

void qx_stream_close_parser(MXStream *st) { st->parser = nullptr; }

void qx_stream_close_parser_if_codec_changed(MXStream *) {}

int qx_parse_packet(MXFormatContext *, MXPacket *pkt, int)
{
    if (pkt)
        mx_packet_unref(pkt);
    return 0;
}

int qx_h264_num_reorder_frames(const MXCodecContext *) { return -1; }
