// The simple rectangle writers: header, CopyRect, ROPFillRect, RawRect, frame stamp,
// ActiveRegion and the UpdateCache operations.

#include "vncBitmaskSerialize.h"
#include "vncEncodeBuf.h"
#include "vncProtocol.h"

#include "panic.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kHeaderBytes = 12;
constexpr uint32_t kUpdateCacheHeaderBytes = kHeaderBytes + 5;
constexpr uint32_t kInitPayloadBytes = 14;
constexpr uint32_t kMaxMaskPayload = 0xFFFE;

uint8_t *put16(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v >> 8);
   p[1] = static_cast<uint8_t>(v);
   return p + 2;
}

uint8_t *put32(uint8_t *p, uint32_t v)
{
   p = put16(p, v >> 16);
   return put16(p, v & 0xFFFF);
}

uint8_t *putHeader(uint8_t *p, const Rect &r, int32_t encoding)
{
   p = put16(p, static_cast<uint32_t>(r.left));
   p = put16(p, static_cast<uint32_t>(r.top));
   p = put16(p, static_cast<uint32_t>(r.right - r.left));
   p = put16(p, static_cast<uint32_t>(r.bottom - r.top));
   return put32(p, static_cast<uint32_t>(encoding));
}

// op, slot and payload length after the header.
void putUpdateCacheFields(uint8_t *p, uint8_t op, uint16_t slot, uint32_t length)
{
   p[kHeaderBytes] = op;
   put16(p + kHeaderBytes + 1, slot);
   put16(p + kHeaderBytes + 3, length);
}

// Writes a rectangle whose payload a serialiser puts in at most bound bytes; the reservation
// the payload does not use is given back.
template <typename Serialize>
void writeMaskRect(VNCEncodeBuf *buf, const Rect &header, uint8_t op, uint16_t slot,
                   uint32_t bound, const char *failure, Serialize serialize)
{
   uint32_t start = buf->used;
   uint8_t *p = VNCEncodeBufExpand(buf, kUpdateCacheHeaderBytes + bound);
   putHeader(p, header, VNC_ENCODING_UPDATE_CACHE);
   uint32_t length = serialize(p + kUpdateCacheHeaderBytes, bound);
   if (length > kMaxMaskPayload) {
      Panic("%s", failure);
   }
   putUpdateCacheFields(p, op, slot, length);
   buf->used = start + kUpdateCacheHeaderBytes + length;
}

void writeDenseMaskRect(VNCEncodeBuf *buf, const Rect *rect, uint8_t op, uint16_t slot,
                        const uint32_t *maskWords, uint32_t blockCount)
{
   writeMaskRect(buf, *rect, op, slot, VNCBitmask_GetSerializedMaskSizeBound(blockCount),
                 "bad result from VNCBitmask_SerializeMask",
                 [&](uint8_t *out, uint32_t room) {
                    return VNCBitmask_SerializeMask(maskWords, blockCount, out, room);
                 });
}

} // namespace

extern "C" void VNCEncodeCopyRect(const Rect *rect, int32_t dx, int32_t dy, VNCEncodeBuf *buf)
{
   uint8_t *p = putHeader(VNCEncodeBufExpand(buf, kHeaderBytes + 4), *rect, VNC_ENCODING_COPY_RECT);
   p = put16(p, static_cast<uint32_t>(rect->left - dx));
   put16(p, static_cast<uint32_t>(rect->top - dy));
}

extern "C" void VNCEncodeROPFillRect(const Rect *rect, uint32_t colour, VNCEncodeBuf *buf)
{
   uint8_t *p =
      putHeader(VNCEncodeBufExpand(buf, kHeaderBytes + 8), *rect, VNC_ENCODING_ROP_FILL_RECT);
   p = put32(p, colour);
   put32(p, VNC_ROP_COPY);
}

extern "C" void VNCEncodeRawRect(const Rect *sourceRect, const Rect *headerRect, VNCEncodeBuf *buf,
                                 const uint8_t *pixels, int32_t stride)
{
   uint32_t rowBytes = static_cast<uint32_t>(sourceRect->right - sourceRect->left) * 4;
   uint32_t rows = static_cast<uint32_t>(sourceRect->bottom - sourceRect->top);
   uint8_t *p = putHeader(VNCEncodeBufExpand(buf, kHeaderBytes + rowBytes * rows), *headerRect,
                          VNC_ENCODING_RAW_RECT);
   for (int32_t y = sourceRect->top; y < sourceRect->bottom; y++, p += rowBytes) {
      memcpy(p, pixels + static_cast<ptrdiff_t>(stride) * y + sourceRect->left * 4, rowBytes);
   }
}

extern "C" void VNCEncodeFrameTimestampRect(VNCEncodeBuf *buf, double seconds)
{
   const Rect none = {0, 0, 0, 0};
   double micros = seconds * 1000000.0;
   uint64_t value = 0;
   if (micros >= 0 && micros < 18446744073709551616.0) {
      value = static_cast<uint64_t>(micros);
   } else if (micros < 0 && micros >= -9223372036854775808.0) {
      value = static_cast<uint64_t>(static_cast<int64_t>(micros));
   }
   uint8_t *p =
      putHeader(VNCEncodeBufExpand(buf, kHeaderBytes + 8), none, VNC_ENCODING_VLK_FRAME_STAMP);
   for (int i = 0; i < 8; i++) {
      p[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

extern "C" void VNCEncodeActiveRegionRect(VNCEncodeBuf *buf, const Rect *rect,
                                          uint16_t screenIndex)
{
   uint8_t *p =
      putHeader(VNCEncodeBufExpand(buf, kHeaderBytes + 2), *rect, VNC_ENCODING_ACTIVE_REGION);
   put16(p, screenIndex);
}

extern "C" void VNCEncodeUpdateCacheInitRect(VNCEncodeBuf *buf, const Rect *rect,
                                             const VNCUpdateCacheInitRecord *initRecord)
{
   uint8_t *p = VNCEncodeBufExpand(buf, kUpdateCacheHeaderBytes + kInitPayloadBytes);
   putHeader(p, *rect, VNC_ENCODING_UPDATE_CACHE);
   putUpdateCacheFields(p, VNC_UPDATE_CACHE_OP_INIT, 0, kInitPayloadBytes);
   uint8_t *q = p + kUpdateCacheHeaderBytes;
   memcpy(q, initRecord->opaque, sizeof initRecord->opaque);
   q = put32(q + 4, initRecord->flags);
   q = put16(q, initRecord->slotCount);
   put32(q, initRecord->sizeKiB);
}

extern "C" void VNCEncodeUpdateCacheBeginRect(VNCEncodeBuf *buf, const Rect *rect, uint16_t slot,
                                              const uint32_t *maskWords, uint32_t blockCount)
{
   writeDenseMaskRect(buf, rect, VNC_UPDATE_CACHE_OP_BEGIN, slot, maskWords, blockCount);
}

extern "C" void VNCEncodeUpdateCacheReplayRect(VNCEncodeBuf *buf, const Rect *rect, uint16_t slot,
                                               const uint32_t *maskWords, uint32_t blockCount)
{
   writeDenseMaskRect(buf, rect, VNC_UPDATE_CACHE_OP_REPLAY, slot, maskWords, blockCount);
}

extern "C" void VNCEncodeUpdateCacheBackCopyRect(VNCEncodeBuf *buf, const Rect *rect,
                                                 uint16_t slot, const uint32_t *maskWords,
                                                 uint32_t blockCount)
{
   writeDenseMaskRect(buf, rect, VNC_UPDATE_CACHE_OP_BACKCOPY, slot, maskWords, blockCount);
}
extern "C" void VNCEncodeUpdateCacheEndRect(VNCEncodeBuf *buf, const Rect *rect, int32_t dx,
                                            int32_t dy, uint16_t slot, const VNCBitmask *bitmask)
{
   const Rect moved = {rect->left + dx, rect->top + dy, rect->right + dx, rect->bottom + dy};
   writeMaskRect(buf, moved, VNC_UPDATE_CACHE_OP_END, slot,
                 VNCBitmask_GetSerializedSizeBound(bitmask),
                 "bad result from VNCBitmask_SerializeXYWH", [&](uint8_t *out, uint32_t room) {
                    return VNCBitmask_SerializeXYWH(bitmask, rect->left, rect->top,
                                                    rect->right - rect->left,
                                                    rect->bottom - rect->top, out, room);
                 });
}
