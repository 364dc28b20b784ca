// Network scatter-gather lists: total length, copy and removal of a byte range.

#include "iovector.h"

#include <cstring>

static_assert(sizeof(NetSG_Elem) == 8, "element layout");
static_assert(offsetof(NetSG_Array, sg) == 4, "header layout");

namespace {

uint64_t addressOf(const NetSG_Elem &e)
{
   return static_cast<uint64_t>(e.addrLow) | (static_cast<uint64_t>(e.addrHi) << 32);
}

void setAddress(NetSG_Elem &e, uint64_t addr)
{
   e.addrLow = static_cast<uint32_t>(addr);
   e.addrHi = static_cast<uint16_t>(addr >> 32);
}

} // namespace

extern "C" {

uint32_t NetSG_GetTotalLength(const NetSG_Array *sg)
{
   uint32_t total = 0;
   for (uint16_t i = 0; i < sg->numElements; i++) {
      total += sg->sg[i].length;
   }
   return total;
}

void NetSG_Copy(NetSG_Array *dst, const NetSG_Array *src)
{
   dst->addrType = src->addrType;
   dst->numElements = src->numElements;
   memmove(dst->sg, src->sg, src->numElements * sizeof(NetSG_Elem));
}

void NetSG_Drop(NetSG_Array *sg, uint32_t startOffset, uint32_t endOffset)
{
   if (endOffset <= startOffset) {
      return;
   }
   uint32_t skip = startOffset;
   uint32_t drop = endOffset - startOffset;
   for (uint16_t i = 0; i < sg->numElements && drop > 0; i++) {
      NetSG_Elem &e = sg->sg[i];
      const uint32_t len = e.length;
      if (skip >= len) {
         skip -= len; // wholly before the range
      } else if (skip == 0 && drop >= len) {
         e.length = 0; // all of it dropped; the element keeps its place
         drop -= len;
      } else if (skip == 0) {
         setAddress(e, addressOf(e) + drop); // the front dropped
         e.length = static_cast<uint16_t>(len - drop);
         drop = 0;
      } else if (skip + drop >= len) {
         drop -= len - skip; // the back dropped
         e.length = static_cast<uint16_t>(skip);
         skip = 0;
      } else {
         // The range lies strictly inside: split the element around it.
         memmove(&sg->sg[i + 2], &sg->sg[i + 1], (sg->numElements - i - 1) * sizeof(NetSG_Elem));
         NetSG_Elem &back = sg->sg[i + 1];
         setAddress(back, addressOf(e) + skip + drop);
         back.length = static_cast<uint16_t>(len - skip - drop);
         e.length = static_cast<uint16_t>(skip);
         sg->numElements++;
         drop = 0;
      }
   }
}

} // extern "C"
