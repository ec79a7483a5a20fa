// Where the packet pipeline meets codec parsers and decoder state that
// later parts of the library provide. Until parsers are built, every
// stream reads unparsed: qx_stream_parser_init finds none.
#ifndef MXFORMAT_PARSER_GLUE_INTERNAL_H
#define MXFORMAT_PARSER_GLUE_INTERNAL_H

#include <cstdint>

#include "libmxformat/format.h"

// What the timestamp stage needs from the parser that produced a frame.
struct QxParserInfo {
    int pict_type;  // enum MXPictureType
    int repeat_pict;
    int64_t offset;  // bytes from the timestamped input packet to the frame start
    int64_t convergence_duration;
};

// Creates st->parser for the stream's codec with the flags of its parse
// mode; false when no parser handles the codec.
bool qx_stream_parser_init(MXStream *st);
// Closes and clears st->parser (no effect without one).
void qx_stream_close_parser(MXStream *st);
// Closes the parser when it no longer handles the stream's codec.
void qx_stream_close_parser_if_codec_changed(MXStream *st);
// Runs the parser over pkt (nullptr flushes) and queues the frames; pkt is
// always released. 0 or MXERROR(ENOMEM).
int qx_parse_packet(MXFormatContext *s, MXPacket *pkt, int stream_index);
// Reorder depth signalled by an H.264 stream's parameter sets, -1 when unknown.
int qx_h264_num_reorder_frames(const MXCodecContext *ctx);

#endif  // MXFORMAT_PARSER_GLUE_INTERNAL_H
