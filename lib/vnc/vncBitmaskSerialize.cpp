// The bitmask wire form of dense bit strings.

#include "vncBitmaskSerialize.h"

#include "vncBitmaskRuns.h"

#include <cstring>

using namespace bitmaskwire;

extern "C" uint32_t VNCBitmask_GetSerializedMaskSizeBound(uint32_t n)
{
   return static_cast<uint32_t>(((3 * uint64_t{n} + 1) >> 4) + 9);
}

extern "C" uint32_t VNCBitmask_SerializeMask(const uint32_t *words, uint32_t n, uint8_t *out,
                                             uint32_t outSize)
{
   auto bitAt = [words](uint64_t j) { return ((words[j / 32] >> (j % 32)) & 1) != 0; };
   return writeRuns(bitAt(0), n, bitAt, out, outSize);
}

extern "C" uint32_t VNCBitmask_DeserializeMask(uint32_t *words, uint32_t n, const uint8_t *data,
                                               uint32_t length)
{
   memset(words, 0, (uint64_t{n} + 7) / 8);
   uint64_t bits = 0;
   readRuns(
      data, length, n,
      [words](uint64_t first, uint64_t count) {
         for (uint64_t j = first; j < first + count; j++) {
            words[j / 32] |= 1u << (j % 32);
         }
      },
      &bits);
   return static_cast<uint32_t>((bits + 7) / 8);
}
