/*
 * CityHash64 (version 1.0) fingerprints of byte strings: cache keys and screen-data hashes.
 * 64-bit words are read little-endian, so results do not depend on alignment.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* The 64-bit CityHash of len bytes; the empty input hashes to 0x9ae16a3b2f90404f. */
VLK_EXPORT uint64_t CityHash64(const void *buf, size_t len);

/* CityHash64WithSeeds(buf, len, 0x9ae16a3b2f90404f, seed): the seed mixed into CityHash64. */
VLK_EXPORT uint64_t CityHash64_WithSeed(const void *buf, size_t len, uint64_t seed);

/* CityHash64 of count 64-bit words (count * 8 bytes); identical to CityHash64 over them. */
VLK_EXPORT uint64_t CityHash_HashQuads(const uint64_t *quads, size_t count);

/* CityHash64 of one 4096-byte page. */
VLK_EXPORT uint64_t CityHash_HashPage(const void *page);

VLK_EXTERN_C_END
