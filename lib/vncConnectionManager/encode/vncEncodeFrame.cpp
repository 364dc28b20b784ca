// The encoding step of one mapped frame as this build does it: the capture type is agreed with
// the connection manager (type 0, pixels in memory), and every screen's dirty blocks go out as
// one raw rectangle (their bounding box), inline on the calling thread. A full frame follows
// every invalidation.

#include "vncEncodeInt.h"

#include "vncConnectionManagerInt.h"

#include <algorithm>

void VNCEncodeInvalidateRegionEncoders(VNCEncoder *encoder)
{
   encoder->regionValid = false;
   encoder->fullFrame = true;
}

void VNCEncodeValidateRegionEncoders(VNCEncoder *encoder)
{
   if (encoder->captureType == 0) {
      encoder->regionValid = true;
      VNCEncodeDeferredStateChange(encoder, 0);
      return;
   }
   if (encoder->reqState == kVNCReqIdle) {
      static const uint32_t kValues[VNC_SERVEROS_MAX_SCREENS] = {};
      encoder->reqState = kVNCReqCaptureTypeRequested;
      encoder->reqSeq++;
      VNCEncodeEventRequestCaptureType(encoder->cnx, encoder->reqSeq, 0, kValues);
   }
}

void VNCEncode_SetCaptureType(VNCEncoder *encoder, int32_t captureType, bool subscribed,
                              bool *mapNow)
{
   VNCLock_Acquire(encoder->lock, __func__);
   encoder->captureType = subscribed ? captureType : -1;
   if (encoder->reqState == kVNCReqCaptureTypeRequested ||
       encoder->reqState == kVNCReqCaptureTypeRunning) {
      encoder->reqState = kVNCReqIdle;
   }
   VNCEncodeInvalidateRegionEncoders(encoder);
   VNCEncodeCalculateBandwidthCap(encoder);
   if (mapNow != nullptr) {
      *mapNow = false;
   }
   VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImage);
   VNCLock_Release(encoder->lock);
}

void VNCEncode_InvalidateCaptureState(VNCEncoder *encoder, bool)
{
   VNCLock_Acquire(encoder->lock, __func__);
   encoder->captureType = -1;
   if (encoder->reqState >= kVNCReqCaptureTypeRequested) {
      encoder->reqSeq++;
      encoder->reqState = kVNCReqIdle;
   }
   VNCEncodeInvalidateRegionEncoders(encoder);
   VNCLock_Release(encoder->lock);
}

void VNCEncode_EncodeMappedScreens(VNCEncoder *encoder, const VNCServerOSMappedScreen *screens,
                                   VNCBitmask **dirty)
{
   VNCLock_Acquire(encoder->lock, __func__);
   if (screens == nullptr) {
      VNCEncodeLog(encoder, "map request denied\n");
      if (encoder->reqState >= kVNCReqMapRequested) {
         encoder->reqState = kVNCReqIdle;
      }
      VNCEncodeDeferredStateChange(encoder, 0);
      VNCLock_Release(encoder->lock);
      return;
   }
   encoder->frame = screens;
   encoder->frameDirty = dirty;
   // Called under the manager lock: its topology is the geometry the screens were captured in.
   const VNCConnectionManager *m = VNCConnectionManagerGet();
   encoder->frameScreenCount = std::min<uint32_t>(m->topologyCount, VNC_SERVEROS_MAX_SCREENS);
   for (uint32_t i = 0; i < encoder->frameScreenCount; i++) {
      const VNCServerOSScreen &t = m->topology[i];
      encoder->frameWidth[i] = static_cast<int32_t>(VNCEncodeSpan(t.left, t.right));
      encoder->frameHeight[i] = static_cast<int32_t>(VNCEncodeSpan(t.top, t.bottom));
   }
   encoder->frameTime = screens[0].timestamp;
   if (encoder->error) {
      VNCEncodeUnmapFrame(encoder);
   } else {
      VNCEncodePump(encoder);
   }
   VNCEncodeNoteStateChange(encoder, 0);
   VNCLock_Release(encoder->lock);
}

void VNCEncodeEncodeFrame(VNCEncoder *encoder)
{
   if (encoder->frame == nullptr) {
      return;
   }
   bool full = encoder->fullFrame;
   /* A client told of per-screen regions (display capability 0x200) learns each screen first. */
   bool activeRegions = encoder->displayCapsSent && (encoder->displayCaps & 0x200) != 0 &&
                        VNCEncodeHasCap(encoder, VNC_CAP_ACTIVE_REGION);
   for (uint32_t i = 0; i < encoder->screenCount; i++) {
      const VNCServerOSScreen &s = encoder->screens[i];
      const VNCServerOSMappedScreen &m = encoder->frame[i];
      if (s.windowId != 0 || m.pixels == nullptr) {
         continue;
      }
      if (i >= encoder->frameScreenCount) {
         continue;
      }
      // A layout change between capture and encode: only what both hold is sent.
      int32_t w = std::min(static_cast<int32_t>(VNCEncodeSpan(s.left, s.right)),
                           encoder->frameWidth[i]);
      int32_t h = std::min(static_cast<int32_t>(VNCEncodeSpan(s.top, s.bottom)),
                           encoder->frameHeight[i]);
      Rect area = {0, 0, w, h};
      if (!full) {
         VNCBitmask *mask = encoder->frameDirty != nullptr ? encoder->frameDirty[i] : nullptr;
         if (mask == nullptr || !VNCBitmask_GetBounds(mask, &area)) {
            continue;
         }
         area.right = std::min(area.right, w);
         area.bottom = std::min(area.bottom, h);
      }
      if (area.right <= area.left || area.bottom <= area.top) {
         continue;
      }
      Rect header = {area.left + s.left, area.top + s.top, area.right + s.left,
                     area.bottom + s.top};
      if (activeRegions) {
         Rect screenRect = {s.left, s.top, s.right, s.bottom};
         VNCEncodeActiveRegionRect(&encoder->buf, &screenRect, static_cast<uint16_t>(i));
      }
      VNCEncodeRawRect(&area, &header, &encoder->buf, static_cast<const uint8_t *>(m.pixels),
                       static_cast<int32_t>(m.strideOrTarget));
      VNCEncodeUpdatePerHeadQueueEstimate(encoder, i, 0, VNCEncodeNow());
   }
   encoder->fullFrame = false;
   encoder->updateFlags &= ~(kVNCUpdateFbImage | kVNCUpdateFbImageQuality);
}

void VNCEncodeUnmapFrame(VNCEncoder *encoder)
{
   encoder->frame = nullptr;
   encoder->frameDirty = nullptr;
   if (encoder->reqState == kVNCReqMapRunning || encoder->reqState == kVNCReqMapRequested ||
       encoder->reqState == kVNCReqAsyncEncode) {
      encoder->reqState = kVNCReqIdle;
   }
   VNCEncodeEventUnmapFrame(encoder->cnx);
}
