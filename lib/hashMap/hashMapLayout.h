// The map header, shared with the map's tests so that they can check its geometry.
#pragma once

#include <cstdint>

struct HashMap {
   uint8_t *entries;    // numEntries x entrySize bytes
   uint32_t numEntries; // slot count
   uint32_t count;      // keys in use
   uint32_t alpha;      // grow before inserting when count x alpha >= numEntries
   uint64_t keySize;
   uint64_t dataSize;
   uint64_t entrySize;  // 8 + keySize padded to 4 + dataSize padded to 4
   uint64_t keyOffset;  // 8
   uint64_t dataOffset; // 8 + keySize padded to 4
};
