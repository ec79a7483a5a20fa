/*
 * Error codes. Every function returns 0 (or a count) on success and a negative
 * value on failure: either a negated errno value (Linux numbering) or a
 * negated four-byte tag.
 */
#ifndef MXUTIL_ERROR_H
#define MXUTIL_ERROR_H

#include <errno.h>
#include <stddef.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

#define MXERROR(e) (-(e))   /* errno value to error code */
#define MXUNERROR(e) (-(e)) /* error code to errno value */

/* The four bytes a, b, c, d packed little-endian, negated. */
#define MXERRTAG(a, b, c, d) \
    (-(int)((unsigned)(a) | ((unsigned)(b) << 8) | ((unsigned)(c) << 16) | ((unsigned)(d) << 24)))

#define MXERROR_BSF_NOT_FOUND      MXERRTAG(0xF8, 'B', 'S', 'F')
#define MXERROR_BUG                MXERRTAG('B', 'U', 'G', '!')
#define MXERROR_BUFFER_TOO_SMALL   MXERRTAG('B', 'U', 'F', 'S')
#define MXERROR_DECODER_NOT_FOUND  MXERRTAG(0xF8, 'D', 'E', 'C')
#define MXERROR_DEMUXER_NOT_FOUND  MXERRTAG(0xF8, 'D', 'E', 'M')
#define MXERROR_ENCODER_NOT_FOUND  MXERRTAG(0xF8, 'E', 'N', 'C')
#define MXERROR_EOF                MXERRTAG('E', 'O', 'F', ' ')
#define MXERROR_EXIT               MXERRTAG('E', 'X', 'I', 'T')
#define MXERROR_EXTERNAL           MXERRTAG('E', 'X', 'T', ' ')
#define MXERROR_FILTER_NOT_FOUND   MXERRTAG(0xF8, 'F', 'I', 'L')
#define MXERROR_INVALIDDATA        MXERRTAG('I', 'N', 'D', 'A')
#define MXERROR_MUXER_NOT_FOUND    MXERRTAG(0xF8, 'M', 'U', 'X')
#define MXERROR_OPTION_NOT_FOUND   MXERRTAG(0xF8, 'O', 'P', 'T')
#define MXERROR_PATCHWELCOME       MXERRTAG('P', 'A', 'W', 'E')
#define MXERROR_PROTOCOL_NOT_FOUND MXERRTAG(0xF8, 'P', 'R', 'O')
#define MXERROR_STREAM_NOT_FOUND   MXERRTAG(0xF8, 'S', 'T', 'R')
#define MXERROR_BUG2               MXERRTAG('B', 'U', 'G', ' ')
#define MXERROR_UNKNOWN            MXERRTAG('U', 'N', 'K', 'N')
#define MXERROR_EXPERIMENTAL       (-0x2bb2afa8)
#define MXERROR_INPUT_CHANGED      (-0x636e6701)
#define MXERROR_OUTPUT_CHANGED     (-0x636e6702)
#define MXERROR_HTTP_BAD_REQUEST   MXERRTAG(0xF8, '4', '0', '0')
#define MXERROR_HTTP_UNAUTHORIZED  MXERRTAG(0xF8, '4', '0', '1')
#define MXERROR_HTTP_FORBIDDEN     MXERRTAG(0xF8, '4', '0', '3')
#define MXERROR_HTTP_NOT_FOUND     MXERRTAG(0xF8, '4', '0', '4')
#define MXERROR_HTTP_OTHER_4XX     MXERRTAG(0xF8, '4', 'X', 'X')
#define MXERROR_HTTP_SERVER_ERROR  MXERRTAG(0xF8, '5', 'X', 'X')

/* TCP transport time limits. */
#define MXERROR_TCP_CONNECT_TIMEOUT (-1001)
#define MXERROR_TCP_READ_TIMEOUT    (-1002)
#define MXERROR_TCP_WRITE_TIMEOUT   (-1003)

#define MX_ERROR_MAX_STRING_SIZE 64

/*
 * Writes the message of errnum into errbuf (always terminated when
 * errbuf_size > 0). Returns 0 when a text was found; otherwise a negative
 * value, and errbuf holds "Error number %d occurred".
 */
MX_API int mx_strerror(int errnum, char *errbuf, size_t errbuf_size);

MX_END_DECLS

#endif /* MXUTIL_ERROR_H */
