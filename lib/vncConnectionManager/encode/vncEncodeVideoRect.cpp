// Writers of the video rectangles.

#include "vncEncodeVideoRect.h"


#include <cstring>

namespace {

void putU16(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}

void putU32(uint8_t *p, uint32_t v)
{
   // putU16 keeps just the low 16 bits of what it gets, so the whole v can be passed for the
   // second half: 0x00010203 is written as 00 01, then 02 03.
   putU16(p, v >> 16);
   putU16(p + 2, v);
}

constexpr uint32_t kHeaderBytes = 20;

} // namespace

void VNCEncodeVideoRect(VNCEncodeBuf *buf, const Rect &screen, int32_t encoding,
                        uint16_t streamFlags, uint16_t screenNum, const uint8_t *data,
                        uint32_t length)
{
   uint8_t *p = VNCEncodeBufExpand(buf, kHeaderBytes + length);
   putU16(p, (uint32_t)screen.left);
   putU16(p + 2, (uint32_t)screen.top);
   putU16(p + 4, (uint32_t)(screen.right - screen.left));
   putU16(p + 6, (uint32_t)(screen.bottom - screen.top));
   putU32(p + 8, (uint32_t)encoding);
   putU16(p + 12, streamFlags);
   putU16(p + 14, screenNum);
   putU32(p + 16, length);
   // With no data the pointer may be null, and memcpy must not be given a null pointer even for
   // zero bytes; the rectangle is then its header alone.
   if (length > 0) {
      memcpy(p + kHeaderBytes, data, length);
   }
}
