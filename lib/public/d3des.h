/*
 * Single DES (FIPS 46-3, ECB, one 64-bit block at a time) for VNC password authentication.
 * Keys follow the VNC convention: the bits of each key byte are taken least significant first
 * (standard DES with every key byte bit-reversed); parity bits are ignored.
 *
 * The key schedule belongs to the caller: every authentication keeps its own DesKeySchedule,
 * so concurrent authentications never share or mix keys.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

enum {
   DES_DIRECTION_ENCRYPT = 0,
   DES_DIRECTION_DECRYPT = 1,
   DES_COOKED_WORDS = 32, /* 16 rounds x 2 words */
};

/* The cooked schedule: per round, two words with the round key's eight 6-bit groups. */
typedef struct DesKeySchedule {
   uint32_t cooked[DES_COOKED_WORDS];
} DesKeySchedule;

/*
 * Builds the 16 round keys of the 8-byte key into ks (in reverse order for direction 1,
 * decryption).
 */
VLK_EXPORT void deskey(DesKeySchedule *ks, const uint8_t key[8], int direction);

/* Loads 32 cooked words (as cpkey copied them out) into ks. */
VLK_EXPORT void usekey(DesKeySchedule *ks, const uint32_t cooked[DES_COOKED_WORDS]);

/* Copies the cooked words of ks out. */
VLK_EXPORT void cpkey(const DesKeySchedule *ks, uint32_t cooked[DES_COOKED_WORDS]);

/*
 * One DES block operation with ks (encryption or decryption by how ks was built); in and out
 * may be the same buffer.
 */
VLK_EXPORT void des(const DesKeySchedule *ks, const uint8_t in[8], uint8_t out[8]);

VLK_EXTERN_C_END
