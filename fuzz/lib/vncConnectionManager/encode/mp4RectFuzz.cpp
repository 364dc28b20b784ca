// Any bytes as the Annex B picture of an H264MP4Rect, as frame 0 and as a later frame: the NAL
// scan must stay inside the data and the boxes must add up to the rect's length.

#include "vncEncodeVideoRect.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > (1u << 20)) {
      return 0;
   }
   for (uint32_t frame : {0u, 1u}) {
      VNCEncodeBuf buf{nullptr, 0, 0, 0, 1u << 24};
      const Rect r = {0, 0, 33, 17};
      if (VNCEncodeMP4Rect(r, &buf, 0, 0, data, static_cast<uint32_t>(size), 2, frame)) {
         const uint8_t *p = buf.data;
         const uint32_t length = uint32_t{p[16]} << 24 | p[17] << 16 | p[18] << 8 | p[19];
         if (buf.used != 20 + length) {
            abort();
         }
      }
      free(buf.data);
   }
   return 0;
}
