// Fuzzes the bitmask wire form readers. Input: four geometry bytes, then the form. The form is
// read as a dense string and over a rectangle of a bitmask; what was read is written again and
// must read back to the same blocks.

#include "vncBitmask.h"
#include "vncBitmaskSerialize.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 4) {
      return 0;
   }
   uint32_t n = (uint32_t{data[0]} << 4) | (data[1] & 0xF);
   std::vector<uint8_t> form(data + 4, data + size);
   uint32_t len = static_cast<uint32_t>(form.size());

   std::vector<uint32_t> words((n + 31) / 32 + 1, 0);
   VNCBitmask_DeserializeMask(words.data(), n, form.data(), len);
   std::vector<uint8_t> again(VNCBitmask_GetSerializedMaskSizeBound(n));
   uint32_t written =
      VNCBitmask_SerializeMask(words.data(), n, again.data(), static_cast<uint32_t>(again.size()));
   std::vector<uint32_t> back(words.size(), 0);
   VNCBitmask_DeserializeMask(back.data(), n, again.data(), written);
   for (uint32_t j = 0; j < n; j++) {
      check(((words[j / 32] ^ back[j / 32]) >> (j % 32) & 1) == 0);
   }

   VNCBitmask *bm = VNCBitmask_Create(1 + data[2] * 8u, 1 + (data[3] & 0x7F) * 4u, 16);
   int32_t x = (data[1] >> 4) * 24 - 40, y = (data[3] >> 7) * 17 - 8;
   int32_t w = data[2] * 3, h = data[0];
   uint32_t used = VNCBitmask_DeserializeXYWH(bm, x, y, w, h, form.data(), len);
   if (used != 0xFFFFFFFFu) {
      std::vector<uint8_t> rect(VNCBitmask_GetSerializedSizeBound(bm));
      uint32_t rectLen = VNCBitmask_SerializeXYWH(bm, x, y, w, h, rect.data(),
                                                  static_cast<uint32_t>(rect.size()));
      VNCBitmask *copy = VNCBitmask_CreateSimilar(bm);
      check(VNCBitmask_DeserializeXYWH(copy, x, y, w, h, rect.data(), rectLen) == rectLen);
      check(VNCBitmask_Compare(bm, copy) == 0);
      VNCBitmask_Destroy(copy);
   }
   VNCBitmask_Destroy(bm);
   return 0;
}
