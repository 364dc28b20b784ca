// The startup encoder (the whole screen black on every encode), the static encoder (changed
// spans as raw pixels) and the Intel entry points, which create nothing.

#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeTightRect.h"
#include "vncError.h"
#include "vncProtocol.h"

namespace {

// Supplies two small encoders that share the function-pointer interface of the region framework
// and go idle after each encode. The startup encoder keeps no state of its own and ignores the
// frame, whereas the static one collects changes in a mask until they are sent. Both write the
// active-region rectangle ahead of their pixels when the client announced that capability.
void writeActiveRegion(const VNCRegionEncoder *e, VNCEncodeBuf *buf)
{
   if (VNCRegionEncoderClientHas(e->config, VNC_CAP_ACTIVE_REGION)) {
      VNCEncodeActiveRegionRect(buf, &e->config.rect, (uint16_t)e->config.screenIndex);
   }
}

int32_t startupEncode(VNCRegionEncoder *e, const VNCRegionEncoderFrame *, VNCEncodeBuf *buf)
{
   e->encodeState = VNC_REGENC_STATE_IDLE;
   writeActiveRegion(e, buf);
   VNCEncodeTightFillRect(buf, VNC_TIGHT_KIND_TIGHT_PNG, &e->config.rect, 0);
   return VNC_SUCCESS;
}

void startupDestroy(VNCRegionEncoder *e)
{
   delete e;
}

// head comes first so that the framework's pointer can be cast back to this type.
struct StaticEncoder {
   VNCRegionEncoder head;
   VNCBitmask *dirty;
};

int32_t staticEncode(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<StaticEncoder *>(head);
   if (frame->dirtyMask != nullptr) {
      VNCBitmask_Union(e->dirty, frame->dirtyMask);
   }
   // With nothing dirty the buffer stays untouched, without even the active-region rectangle.
   if (!VNCBitmask_IsEmpty(e->dirty)) {
      writeActiveRegion(head, buf);
   }
   int32_t cursor = -1;
   Rect span;
   while (VNCBitmask_IterateSpans(e->dirty, &cursor, &span)) {
      const Point corner = {span.left, span.top};
      uint8_t *pixels;
      int32_t stride;
      VNCRegionEncoderGetFbPtr(frame, &corner, &pixels, &stride);
      // Two rectangles describe one span. The pixel pointer already stands at the span's corner,
      // so the source starts at 0,0; the announced one keeps the screen position, adjusted for the
      // client. A span from 32,16 to 64,32 gives the source 0,0 to 32,16.
      Rect announced = span;
      VNCRegionEncoderGetVBBRect(head, &announced);
      const Rect source = {0, 0, span.right - span.left, span.bottom - span.top};
      VNCEncodeRawRect(&source, &announced, buf, pixels, stride);
   }
   VNCBitmask_Clear(e->dirty);
   head->encodeState = VNC_REGENC_STATE_IDLE;
   return VNC_SUCCESS;
}

void staticDestroy(VNCRegionEncoder *head)
{
   auto *e = reinterpret_cast<StaticEncoder *>(head);
   VNCBitmask_Destroy(e->dirty);
   delete e;
}

} // namespace

// Returns null when the configuration excludes this encoder or the client lacks the Tight PNG
// capability, which the fill rectangle needs. The config must not be null.
VNCRegionEncoder *VNCEncodeRegionStartup_Create(const VNCRegionEncoderConfig *config)
{
   if (config->excludeStartup || !VNCRegionEncoderClientHas(*config, VNC_CAP_TIGHT_PNG_RECT)) {
      return nullptr;
   }
   auto *e = new VNCRegionEncoder();
   VNCRegionEncoderInit(e, config, 0, 0);
   e->type = VNC_REGENC_STARTUP;
   e->encode = startupEncode;
   e->destroy = startupDestroy;
   return e;
}

VNCRegionEncoder *VNCEncodeRegionStatic_Create(const VNCRegionEncoderConfig *config)
{
   auto *e = new StaticEncoder();
   VNCRegionEncoderInit(&e->head, config, 0, 0);
   e->head.type = VNC_REGENC_STATIC;
   e->head.encode = staticEncode;
   e->head.destroy = staticDestroy;
   e->dirty = VNCBitmask_Create(VNCRegionEncoderExtent(config->rect.left, config->rect.right),
                                VNCRegionEncoderExtent(config->rect.top, config->rect.bottom), 16);
   // A full mask makes the first encode send the whole screen, whatever the frame reports.
   VNCBitmask_Set(e->dirty);
   return &e->head;
}

VNCRegionEncoder *VNCEncodeRegionIntel_Create(const VNCRegionEncoderConfig *, uint32_t, uint32_t)
{
   return nullptr;
}

void VNCEncodeRegionIntel_QueryCaps(uint32_t, const VNCDynamicConfig *, VNCNvEncHWCaps *) {}
