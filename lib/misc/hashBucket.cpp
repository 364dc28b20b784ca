// Bucket index computation shared by HashTable and PtrHash.

#include "hashBucket.h"

#include <cctype>

namespace vlk {

// Hashes string or integer keys to 32 bits, then folds the hash to a bucket index.
uint32_t hashStringKey(const char *key, bool noCase)
{
   uint32_t h = 0;
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != '\0'; p++) {
      uint32_t c = noCase ? static_cast<uint32_t>(tolower(*p)) : *p;
      h ^= c;
      h = (h << 5) | (h >> 27);
   }
   return h;
}

uint32_t hashIntegerKey(uintptr_t key)
{
   uint64_t k = key;
   return static_cast<uint32_t>((k >> 32) ^ k) * 48271u;
}

// numBits must be 1 to 31; with 0 a non-zero h would never shrink and the loop would not end.
uint32_t foldHash(uint32_t h, uint32_t numBits)
{
   const uint32_t mask = (1u << numBits) - 1;
   while (h > mask) {
      h = (h & mask) ^ (h >> numBits);
   }
   return h;
}

} // namespace vlk
