// Growth of the encode buffer.

#include "vncEncodeBuf.h"

#include "panic.h"
#include "util.h"

namespace {

// The capacity the growth rule gives for n more bytes, 0 when the rule cannot give them.
uint64_t grownCapacity(const VNCEncodeBuf *buf, uint32_t n)
{
   const uint64_t need = uint64_t{buf->used} + n;
   if (need > UINT32_MAX) {
      return 0;
   }
   if (buf->capacity >= need) {
      return buf->capacity;
   }
   const uint64_t doubled = 2 * uint64_t{buf->capacity};
   if (doubled < need) {
      return need;
   }
   const uint64_t capacity = doubled < buf->limit ? doubled : buf->limit;
   return capacity >= need ? capacity : 0;
}

} // namespace

extern "C" bool VNCEncodeBufCanExpand(const VNCEncodeBuf *buf, uint32_t n)
{
   return grownCapacity(buf, n) != 0;
}

extern "C" uint8_t *VNCEncodeBufExpand(VNCEncodeBuf *buf, uint32_t n)
{
   buf->rectCount++;
   const uint64_t need = uint64_t{buf->used} + n;
   const uint64_t capacity = grownCapacity(buf, n);
   if (capacity == 0) {
      Panic("%s: out of space in encode buffer, want: %u limit: %u\n", "VNCEncodeBufExpand",
            need > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(need), buf->limit);
   }
   if (buf->capacity < capacity) {
      buf->data = static_cast<uint8_t *>(UtilSafeRealloc0(buf->data, capacity));
      buf->capacity = static_cast<uint32_t>(capacity);
   }
   uint8_t *start = buf->data + buf->used;
   buf->used = static_cast<uint32_t>(need);
   return start;
}
