// Dictionary helpers shared inside the libraries.
#ifndef MXUTIL_DICT_INTERNAL_H
#define MXUTIL_DICT_INTERNAL_H

#include <stdint.h>

#include "libmxutil/dict.h"

/*
 * Stores timestamp (microseconds since the Unix epoch, UTC) as
 * "YYYY-MM-DDTHH:MM:SS.uuuuuuZ". MXERROR_EXTERNAL when the time cannot be
 * converted; -ENOMEM.
 */
int mxpriv_dict_set_timestamp(MXDictionary **dict, const char *key, int64_t timestamp);

#endif  // MXUTIL_DICT_INTERNAL_H
