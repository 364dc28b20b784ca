// Check digests of the Flarn codec: a 33-times-xor string hash from 5381 with a shift-add
// finaliser, over the 768 bytes of a block (the check word sent after each block while
// hash-blocks is on) or over the low bytes of a cache's block links (its state hash).
#pragma once

#include <cstddef>
#include <cstdint>

namespace flarn {

constexpr uint64_t kCheckHashSeed = 5381;

inline uint64_t checkHashStep(uint64_t h, uint8_t byte)
{
   return (h * 33) ^ byte;
}

// The final mix; the digest is its low 32 bits.
inline uint32_t checkHashFinish(uint64_t h)
{
   h ^= h << 3;
   h += h >> 5;
   h ^= h << 4;
   h += h >> 17;
   h ^= h << 25;
   h += h >> 6;
   return static_cast<uint32_t>(h);
}

// The check hash of the 16x16 block at plane0 in three planes planeDistance bytes apart.
inline uint32_t blockCheckHash(const uint8_t *plane0, ptrdiff_t stride, ptrdiff_t planeDistance)
{
   uint64_t h = kCheckHashSeed;
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *row = plane0 + plane * planeDistance;
      for (int y = 0; y < 16; y++, row += stride) {
         for (int x = 0; x < 16; x++) {
            h = checkHashStep(h, row[x]);
         }
      }
   }
   return checkHashFinish(h);
}

} // namespace flarn
