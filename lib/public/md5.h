/*
 * MD5 of RFC 1321 with the classic incremental interface, independent of the TLS library:
 * initialise a context, feed data in any number of pieces, finish into 16 bytes.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* State words, the message length in bits (low word first) and the unprocessed input. */
typedef struct MD5Context {
   uint32_t state[4];
   uint32_t count[2];
   uint8_t buffer[64];
} MD5Context;

enum { MD5_DIGEST_SIZE = 16 };

/* Sets the RFC 1321 initial state and a count of 0. */
VLK_EXPORT void MD5Init(MD5Context *ctx);

/* Adds length bytes of data. */
VLK_EXPORT void MD5Update(MD5Context *ctx, const uint8_t *data, uint32_t length);

/*
 * Pads, writes the 16-byte digest (state words little-endian) and clears the whole context; it
 * must be initialised again before reuse.
 */
VLK_EXPORT void MD5Final(uint8_t digest[16], MD5Context *ctx);

VLK_EXTERN_C_END
