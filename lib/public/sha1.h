/*
 * SHA-1 of FIPS 180-1 with the classic incremental interface, independent of the TLS library.
 * Used for the WebSocket accept value and the name-based UUIDs.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* State words, the message length in bits (low word first) and the unprocessed input. */
typedef struct VLK_SHA1_CTX {
   uint32_t state[5];
   uint32_t count[2];
   uint8_t buffer[64];
} VLK_SHA1_CTX;

enum { VLK_SHA1_HASH_LEN = 20 };

/* Sets the FIPS 180 initial state and a count of 0. */
VLK_EXPORT void VLK_SHA1Init(VLK_SHA1_CTX *ctx);

/* Adds length bytes of data; any length, 0 included. */
VLK_EXPORT void VLK_SHA1Update(VLK_SHA1_CTX *ctx, const uint8_t *data, size_t length);

/*
 * Pads, writes the 20-byte digest (state words big-endian) and clears the whole context; it
 * must be initialised again before reuse.
 */
VLK_EXPORT void VLK_SHA1Final(uint8_t digest[20], VLK_SHA1_CTX *ctx);

VLK_EXTERN_C_END
