/*
 * Turns a negative error code into text. mx_strerror first searches a fixed table of the library's
 * own codes, then asks the system's strerror_r about codes that can be negated errno values, and
 * otherwise writes a generic text with the number. The two adapt_strerror overloads let the same
 * call compile with either form of strerror_r, as its return type selects the overload.
 */
#include "libmxutil/error.h"

#include <cstdio>
#include <cstring>

#include "libmxutil/mxstring.h"

namespace {

struct ErrorEntry {
    int num;
    const char *text;
};

// Searched in this order; the first match wins.
constexpr ErrorEntry kErrors[] = {
    {MXERROR_BSF_NOT_FOUND, "Bitstream filter not found"},
    {MXERROR_BUG, "Internal bug, should not have happened"},
    {MXERROR_BUG2, "Internal bug, should not have happened"},
    {MXERROR_BUFFER_TOO_SMALL, "Buffer too small"},
    {MXERROR_DECODER_NOT_FOUND, "Decoder not found"},
    {MXERROR_DEMUXER_NOT_FOUND, "Demuxer not found"},
    {MXERROR_ENCODER_NOT_FOUND, "Encoder not found"},
    {MXERROR_EOF, "End of file"},
    {MXERROR_EXIT, "Immediate exit requested"},
    {MXERROR_EXTERNAL, "Generic error in an external library"},
    {MXERROR_FILTER_NOT_FOUND, "Filter not found"},
    {MXERROR_INPUT_CHANGED, "Input changed"},
    {MXERROR_INVALIDDATA, "Invalid data found when processing input"},
    {MXERROR_MUXER_NOT_FOUND, "Muxer not found"},
    {MXERROR_OPTION_NOT_FOUND, "Option not found"},
    {MXERROR_OUTPUT_CHANGED, "Output changed"},
    {MXERROR_PATCHWELCOME, "Not yet implemented in Corvex, patches welcome"},
    {MXERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
    {MXERROR_STREAM_NOT_FOUND, "Stream not found"},
    {MXERROR_UNKNOWN, "Unknown error occurred"},
    {MXERROR_EXPERIMENTAL, "Experimental feature"},
    {MXERROR_HTTP_BAD_REQUEST, "Server returned 400 Bad Request"},
    {MXERROR_HTTP_UNAUTHORIZED, "Server returned 401 Unauthorized (authorization failed)"},
    {MXERROR_HTTP_FORBIDDEN, "Server returned 403 Forbidden (access denied)"},
    {MXERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
    {MXERROR_HTTP_OTHER_4XX, "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
    {MXERROR_HTTP_SERVER_ERROR, "Server returned 5XX Server Error reply"},
};

// strerror_r comes in two flavours; both are adapted to "0 or an errno".
[[maybe_unused]] int adapt_strerror(int r, char *, size_t) { return r; }
[[maybe_unused]] int adapt_strerror(char *r, char *buf, size_t size)
{
    // GNU flavour: the text may be static and need copying. A text that does
    // not fit counts as a failure, as with the POSIX flavour.
    if (!r)
        return EINVAL;
    // Only a text outside buf needs copying; the length check leaves room for the NUL.
    if (r != buf) {
        if (strlen(r) >= size)
            return ERANGE;
        memcpy(buf, r, strlen(r) + 1);
    }
    // The GNU function reports no failure for a number it does not know but returns a text
    // starting this way, so the text itself has to be tested.
    return strncmp(buf, "Unknown error", 13) ? 0 : EINVAL;
}

}  // namespace

// With errbuf_size 0 errbuf is not touched and the result only tells whether the code is in the
// table: 0 if so, else -EINVAL, even for a valid errno.
extern "C" int mx_strerror(int errnum, char *errbuf, size_t errbuf_size)
{
    for (const ErrorEntry &e : kErrors) {
        if (e.num == errnum) {
            if (errbuf_size)
                mx_strlcpy(errbuf, e.text, errbuf_size);
            // A table text cut to fit still counts as success, unlike a system text that does not
            // fit.
            return 0;
        }
    }
    int ret = EINVAL;
    // Zero, positive numbers and anything below -4095 skip the system lookup and keep EINVAL.
    if (errbuf_size && errnum < 0 && errnum > -4096) {
        ret = adapt_strerror(strerror_r(-errnum, errbuf, errbuf_size), errbuf, errbuf_size);
    }
    // Replaces whatever the failed lookup left in errbuf; for errnum 0 the text is "Error number 0
    // occurred".
    if (ret) {
        if (errbuf_size)
            snprintf(errbuf, errbuf_size, "Error number %d occurred", errnum);
        return -ret;
    }
    return 0;
}
