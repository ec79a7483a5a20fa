/*
 * Cyclic redundancy checks driven by 256-entry tables.
 *
 * One update rule serves every table: for each byte,
 *     crc = table[(crc & 0xFF) ^ byte] ^ (crc >> 8).
 * For bit-reflected (LSB-first) CRCs the running value is the CRC itself.
 * For MSB-first CRCs of width w the running value is the CRC shifted left by
 * 32 - w and stored byte-swapped; a check over data followed by its own
 * big-endian CRC still yields 0. Callers supply the start value and any
 * final XOR.
 *
 * Example (the CRC-32 of zlib and PNG):
 *     uint32_t c = mx_crc(mx_crc_get_table(MX_CRC_32_IEEE_LE), 0xFFFFFFFF, buf, len) ^ 0xFFFFFFFF;
 */
#ifndef MXUTIL_CRC_H
#define MXUTIL_CRC_H

#include <stddef.h>
#include <stdint.h>

#include "libmxutil/export.h"

MX_BEGIN_DECLS

typedef uint32_t MXCRC;

typedef enum MXCRCId {
    MX_CRC_8_ATM = 0,      /* x^8 + x^2 + x + 1, MSB first */
    MX_CRC_16_ANSI = 1,    /* 0x8005, MSB first */
    MX_CRC_16_CCITT = 2,   /* 0x1021, MSB first */
    MX_CRC_32_IEEE = 3,    /* 0x04C11DB7, MSB first (MPEG-2 sections) */
    MX_CRC_32_IEEE_LE = 4, /* 0xEDB88320, LSB first (zlib, PNG) */
    MX_CRC_16_ANSI_LE = 5, /* 0xA001, LSB first */
    MX_CRC_24_IEEE = 6,    /* 0x864CFB, MSB first */
    MX_CRC_8_EBU = 7,      /* 0x1D, MSB first */
    MX_CRC_MAX             /* not a CRC: the number of ids */
} MXCRCId;

/*
 * Builds a table into ctx. le: non-zero for an LSB-first (reflected)
 * polynomial. bits: 8 to 32; poly: below 2^bits; ctx_size: the size of ctx
 * in bytes, 1028 (257 entries: one table, entry 256 set to 1) or 4096 (four
 * tables, processed four bytes at a time). Returns 0, or MXERROR(EINVAL).
 */
MX_API int mx_crc_init(MXCRC *ctx, int le, int bits, uint32_t poly, int ctx_size);

/*
 * The shared, read-only table of a standard CRC (257 entries). Safe to call
 * from any thread. An id outside the enumeration stops the process.
 */
MX_API const MXCRC *mx_crc_get_table(MXCRCId crc_id);

/* Continues the CRC crc over length bytes with a table of either size. */
MX_API uint32_t mx_crc(const MXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length);

MX_END_DECLS

#endif /* MXUTIL_CRC_H */
