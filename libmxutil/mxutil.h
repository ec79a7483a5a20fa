/*
 * libmxutil: core utilities. Including this header gives the whole public
 * API of the library.
 */
#ifndef MXUTIL_MXUTIL_H
#define MXUTIL_MXUTIL_H

#include "libmxutil/export.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"
#include "libmxutil/log.h"
#include "libmxutil/bprint.h"
#include "libmxutil/mxstring.h"
#include "libmxutil/identity.h"
#include "libmxutil/eval.h"
#include "libmxutil/cpu.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/pixdesc.h"
#include "libmxutil/imgutils.h"
#include "libmxutil/samplefmt.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/buffer.h"
#include "libmxutil/frame.h"
#include "libmxutil/adler32.h"
#include "libmxutil/aes.h"
#include "libmxutil/aes_ctr.h"
#include "libmxutil/base64.h"
#include "libmxutil/blowfish.h"
#include "libmxutil/camellia.h"
#include "libmxutil/cast5.h"
#include "libmxutil/crc.h"
#include "libmxutil/des.h"
#include "libmxutil/hash.h"
#include "libmxutil/hmac.h"
#include "libmxutil/md5.h"
#include "libmxutil/murmur3.h"
#include "libmxutil/random_seed.h"
#include "libmxutil/rc4.h"
#include "libmxutil/ripemd.h"
#include "libmxutil/sha.h"
#include "libmxutil/sha512.h"
#include "libmxutil/tea.h"
#include "libmxutil/twofish.h"
#include "libmxutil/xtea.h"

#endif /* MXUTIL_MXUTIL_H */
