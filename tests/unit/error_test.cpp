/*
 * Checks the numbers behind the MXERROR codes and the texts mx_strerror gives for them. A code
 * takes one of three paths: a code with a text of its own yields that text, a negated errno value
 * yields what strerror says, and anything else yields a numbered fallback with a negative return.
 * The tests also vary the buffer size, because a short buffer is handled differently on these
 * paths. Each test stands alone and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libmxutil/error.h"

namespace {

TEST(Error, TagTable)
{
    struct Case {
        const char *name;
        // The literal is kept beside the macro so that a changed code fails here, even if its text
        // could still be looked up.
        int code, value;
        const char *text;
    } cases[] = {
        {"BSF_NOT_FOUND", MXERROR_BSF_NOT_FOUND, -1179861752, "Bitstream filter not found"},
        {"BUG", MXERROR_BUG, -558323010, "Internal bug, should not have happened"},
        {"BUG2", MXERROR_BUG2, -541545794, "Internal bug, should not have happened"},
        {"BUFFER_TOO_SMALL", MXERROR_BUFFER_TOO_SMALL, -1397118274, "Buffer too small"},
        {"DECODER_NOT_FOUND", MXERROR_DECODER_NOT_FOUND, -1128613112, "Decoder not found"},
        {"DEMUXER_NOT_FOUND", MXERROR_DEMUXER_NOT_FOUND, -1296385272, "Demuxer not found"},
        {"ENCODER_NOT_FOUND", MXERROR_ENCODER_NOT_FOUND, -1129203192, "Encoder not found"},
        {"EOF", MXERROR_EOF, -541478725, "End of file"},
        {"EXIT", MXERROR_EXIT, -1414092869, "Immediate exit requested"},
        {"EXTERNAL", MXERROR_EXTERNAL, -542398533, "Generic error in an external library"},
        {"FILTER_NOT_FOUND", MXERROR_FILTER_NOT_FOUND, -1279870712, "Filter not found"},
        {"INPUT_CHANGED", MXERROR_INPUT_CHANGED, -1668179713, "Input changed"},
        {"INVALIDDATA", MXERROR_INVALIDDATA, -1094995529,
         "Invalid data found when processing input"},
        {"MUXER_NOT_FOUND", MXERROR_MUXER_NOT_FOUND, -1481985528, "Muxer not found"},
        {"OPTION_NOT_FOUND", MXERROR_OPTION_NOT_FOUND, -1414549496, "Option not found"},
        {"OUTPUT_CHANGED", MXERROR_OUTPUT_CHANGED, -1668179714, "Output changed"},
        {"PATCHWELCOME", MXERROR_PATCHWELCOME, -1163346256,
         "Not yet implemented in Corvex, patches welcome"},
        {"PROTOCOL_NOT_FOUND", MXERROR_PROTOCOL_NOT_FOUND, -1330794744, "Protocol not found"},
        {"STREAM_NOT_FOUND", MXERROR_STREAM_NOT_FOUND, -1381258232, "Stream not found"},
        {"UNKNOWN", MXERROR_UNKNOWN, -1313558101, "Unknown error occurred"},
        {"EXPERIMENTAL", MXERROR_EXPERIMENTAL, -733130664, "Experimental feature"},
        {"HTTP_BAD_REQUEST", MXERROR_HTTP_BAD_REQUEST, -808465656,
         "Server returned 400 Bad Request"},
        {"HTTP_UNAUTHORIZED", MXERROR_HTTP_UNAUTHORIZED, -825242872,
         "Server returned 401 Unauthorized (authorization failed)"},
        {"HTTP_FORBIDDEN", MXERROR_HTTP_FORBIDDEN, -858797304,
         "Server returned 403 Forbidden (access denied)"},
        {"HTTP_NOT_FOUND", MXERROR_HTTP_NOT_FOUND, -875574520, "Server returned 404 Not Found"},
        {"HTTP_OTHER_4XX", MXERROR_HTTP_OTHER_4XX, -1482175736,
         "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
        {"HTTP_SERVER_ERROR", MXERROR_HTTP_SERVER_ERROR, -1482175992,
         "Server returned 5XX Server Error reply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, c.value);
        char buf[MX_ERROR_MAX_STRING_SIZE];
        // Filling the buffer first exposes a text that was not written or not terminated, since
        // the comparison would then run into the Z bytes.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(mx_strerror(c.code, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.text);
    }
    // Packing: the first byte is the lowest.
    EXPECT_EQ(MXERROR_EOF, -(int)('E' | 'O' << 8 | 'F' << 16 | ' ' << 24));
    // A first byte above 0x7F must not disturb the other three. The sum here is 0x525453F8, which
    // is 1381258232, so the result equals the STREAM_NOT_FOUND value in the table.
    EXPECT_EQ(MXERRTAG(0xF8, 'S', 'T', 'R'), -(int)(0xF8u | 'S' << 8 | 'T' << 16 | 'R' << 24));
    // Both "changed" codes together read as INPUT_CHANGED.
    EXPECT_EQ(MXERROR_INPUT_CHANGED | MXERROR_OUTPUT_CHANGED, MXERROR_INPUT_CHANGED);
    // These are plain small numbers rather than packed bytes, and FallbackText shows that -1002
    // has no text of its own.
    EXPECT_EQ(MXERROR_TCP_CONNECT_TIMEOUT, -1001);
    EXPECT_EQ(MXERROR_TCP_READ_TIMEOUT, -1002);
    EXPECT_EQ(MXERROR_TCP_WRITE_TIMEOUT, -1003);
}

TEST(Error, TagTextIsCutToTheBuffer)
{
    // Four bytes hold three characters and the terminator, so "End of file" becomes "End". The cut
    // is not reported: the return value stays 0.
    char buf[4];
    EXPECT_EQ(mx_strerror(MXERROR_EOF, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "End");
    // With a size of 1 there is room for the terminator alone.
    char one = 'Q';
    EXPECT_EQ(mx_strerror(MXERROR_EOF, &one, 1), 0);
    EXPECT_EQ(one, 0);
    // A zero-sized buffer is never written.
    EXPECT_EQ(mx_strerror(MXERROR_EOF, &one, 0), 0);
    // A null buffer is accepted when the size is 0, and a code without a text still reports
    // failure.
    EXPECT_LE(mx_strerror(-12345678, nullptr, 0), -1);
}

TEST(Error, ErrnoTextsComeFromThePlatform)
{
    const int errnos[] = {EPERM,  ENOENT,    EIO,       EAGAIN,     ENOMEM,       EACCES,
                          EEXIST, EINVAL,    ENOSPC,    EPIPE,      ERANGE,       ENOSYS,
                          EILSEQ, ENOTSUP,   ETIMEDOUT, ECONNRESET, ECONNREFUSED, EHOSTUNREACH,
                          EINTR,  EADDRINUSE};
    for (int e : errnos) {
        SCOPED_TRACE(e);
        char buf[128];
        EXPECT_EQ(mx_strerror(MXERROR(e), buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, strerror(e));
    }
    // MXERROR negates the errno value. The numbers are those of Linux, for example 11 for EAGAIN
    // and 110 for ETIMEDOUT.
    EXPECT_EQ(MXERROR(ENOMEM), -12);
    EXPECT_EQ(MXERROR(EINVAL), -22);
    EXPECT_EQ(MXERROR(EIO), -5);
    EXPECT_EQ(MXERROR(EAGAIN), -11);
    EXPECT_EQ(MXERROR(EILSEQ), -84);
    EXPECT_EQ(MXERROR(ETIMEDOUT), -110);
}

TEST(Error, FallbackText)
{
    struct Case {
        int code;
        // The size told to mx_strerror, which may be less than the 64 bytes the buffer really has.
        size_t size;
        const char *want;
    } cases[] = {
        {-4000, 64, "Error number -4000 occurred"},      // no platform text
        {-99999, 64, "Error number -99999 occurred"},    // far out of range
        {5, 64, "Error number 5 occurred"},              // positive: no error code
        {MXERROR_TCP_READ_TIMEOUT, 64, "Error number -1002 occurred"},
        {MXERROR(EINVAL), 8, "Error n"},                 // platform text does not fit
        {MXERROR(ENOMEM), 4, "Err"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        char buf[64];
        memset(buf, 'Z', sizeof(buf));
        // A platform text that does not fit is replaced, not cut. "Invalid argument" needs 17
        // bytes, so with 8 the numbered text is used instead and itself cut to the seven
        // characters "Error n".
        EXPECT_LT(mx_strerror(c.code, buf, c.size), 0);
        EXPECT_STREQ(buf, c.want);
    }
}

}  // namespace
