/*
 * Reports the library's version, configuration and licence, and turns media types, picture types
 * and fourcc codes into text. The functions are independent of each other; the only state kept is
 * a flag that limits the rounding self-test to the first version query.
 */
#include "libmxutil/identity.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "libmxutil/assert_internal.h"
#include "libmxutil/log.h"
#include "mx_build_config.h"

extern "C" {

unsigned mxutil_version(void)
{
    static bool checked = false;
    if (!checked) {
        // A volatile operand keeps the compiler from folding the conversion.
        volatile double big = 1152921504606846976.0;  // 2^60
        // A conversion limited to 32 bits could not return 2^60. The result is only logged; the
        // version is returned either way.
        if (llrint(big) != (1LL << 60))
            mx_log(nullptr, MX_LOG_ERROR, "Libmxutil has been linked to a broken llrint()\n");
        checked = true;
    }
    return MXUTIL_VERSION_INT;
}

const char *mx_version_info(void) { return MX_VERSION_INFO; }

const char *mxutil_configuration(void) { return MX_CONFIGURATION; }

const char *mxutil_license(void) { return "Proprietary"; }

const char *mx_get_media_type_string(enum MXMediaType type)
{
    switch (type) {
    case MXMEDIA_TYPE_VIDEO: return "video";
    case MXMEDIA_TYPE_AUDIO: return "audio";
    case MXMEDIA_TYPE_DATA: return "data";
    case MXMEDIA_TYPE_SUBTITLE: return "subtitle";
    case MXMEDIA_TYPE_ATTACHMENT: return "attachment";
    default: return nullptr;
    }
}

char mx_get_picture_type_char(enum MXPictureType type)
{
    static const char kChars[] = "?IPBSipb";
    // The characters follow the order of the enum values 0 to 7, and 0 (none) reads '?' just like
    // a value out of range.
    return (type >= 0 && type <= 7) ? kChars[type] : '?';
}

unsigned mx_int_list_length_for_size(unsigned elsize, const void *list, uint64_t term)
{
    if (!list)
        return 0;
    unsigned i = 0;
    switch (elsize) {
    // The terminator is cut to the element width, so a term of -1 matches 0xFF here and 0xFFFF for
    // 2-byte elements. The list must contain it, as nothing else ends the scan.
    case 1: while (static_cast<const uint8_t *>(list)[i] != (uint8_t)term) i++; break;
    case 2: while (static_cast<const uint16_t *>(list)[i] != (uint16_t)term) i++; break;
    case 4: while (static_cast<const uint32_t *>(list)[i] != (uint32_t)term) i++; break;
    case 8: while (static_cast<const uint64_t *>(list)[i] != term) i++; break;
    default: mx_assert0(!"valid element size");
    }
    return i;
}

char *mx_fourcc_make_string(char *buf, uint32_t fourcc)
{
    char *p = buf;
    // The longest result is four times "[255]", 20 characters and the terminator, which fits the
    // 32 bytes buf must have.
    size_t room = MX_FOURCC_MAX_STRING_SIZE;
    for (int i = 0; i < 4; i++) {
        // The lowest byte comes first: 0x34363248 becomes "H264", and a byte of 1 is written as
        // "[1]".
        unsigned c = fourcc & 0xff;
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     c == '.' || c == ' ' || c == '-' || c == '_';
        int n = plain ? snprintf(p, room, "%c", c) : snprintf(p, room, "[%u]", c);
        p += n;
        room -= n;
        fourcc >>= 8;
    }
    return buf;
}

}  // extern "C"
