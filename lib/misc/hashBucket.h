// Bucket index of the chained tables (HashTable and PtrHash): a 32-bit hash of the key folded
// down to numBits bits without a division.
#pragma once

#include <cstdint>

namespace vlk {

// Rotate-left-by-5 hash of a string's bytes (lower-cased when noCase); 0 for the empty string.
uint32_t hashStringKey(const char *key, bool noCase);
// ((key >> 32) ^ key) * 48271, in 32 bits.
uint32_t hashIntegerKey(uintptr_t key);
// Folds h into [0, 2^numBits): while h exceeds the mask, h = (h & mask) ^ (h >> numBits).
uint32_t foldHash(uint32_t h, uint32_t numBits);

} // namespace vlk
