// Growth of the encode buffer.

#include "vncEncodeBuf.h"

#include "panic.h"
#include "util.h"

extern "C" uint8_t *VNCEncodeBufExpand(VNCEncodeBuf *buf, uint32_t n)
{
   buf->rectCount++;
   uint64_t need = uint64_t{buf->used} + n;
   if (need > UINT32_MAX) {
      Panic("%s: out of space in encode buffer, want: %u limit: %u\n", "VNCEncodeBufExpand",
            UINT32_MAX, buf->limit);
   }
   if (buf->capacity < need) {
      uint64_t doubled = 2 * uint64_t{buf->capacity};
      uint64_t capacity = need;
      if (doubled >= need) {
         capacity = doubled < buf->limit ? doubled : buf->limit;
         if (capacity < need) {
            Panic("%s: out of space in encode buffer, want: %u limit: %u\n", "VNCEncodeBufExpand",
                  static_cast<uint32_t>(need), buf->limit);
         }
      }
      buf->data = static_cast<uint8_t *>(UtilSafeRealloc0(buf->data, capacity));
      buf->capacity = static_cast<uint32_t>(capacity);
   }
   uint8_t *start = buf->data + buf->used;
   buf->used = static_cast<uint32_t>(need);
   return start;
}
