// The client messages an owner sends through the decoder: keys, pointer, touch, pen, resolution
// and window requests, clipboard, stream and LED state, audio devices, and the queries of what the
// server agreed to. A message whose feature the server has not agreed to is not sent.

#include "vncDecodeInt.h"

#include "log.h"
#include "vncDecodeScheduler.h"

#include <cstdlib>

namespace {

// Vendor client sub-types without an entry in the protocol's name table.
constexpr uint8_t kPointerEventList = 20;
constexpr uint8_t kAudioOutDeviceNames = 23;
constexpr uint8_t kAudioOutDevices = 24;
constexpr uint8_t kWindowRequest = 25;

constexpr uint16_t kLeftShift = 0x2a;
constexpr uint16_t kRightShift = 0x36;
constexpr uint32_t kMaxVendorLength = 0xffff;
constexpr uint32_t kDeviceNameField = 128;
// Stream-state bits as the server reads them.
constexpr uint32_t kStreamAudioOff = 1u << 24;
constexpr uint32_t kStreamVideoOff = 1u << 25;

static_assert(sizeof(VNCAudioOutDevice) == 260, "device records travel as they are");

// A coordinate scaled to 0..65535 over the desktop size; 0 without a size.
int32_t scaleAbsolute(int32_t v, uint32_t size)
{
   if (size == 0) {
      return 0;
   }
   if (v < 0) {
      return (int32_t)(32767 / size);
   }
   const uint64_t clamped = (uint32_t)v < size - 1 ? (uint32_t)v : size - 1;
   return (int32_t)((clamped * 65535 + 32767) / size);
}

uint16_t clampU16(int32_t v)
{
   return (uint16_t)(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

void sendVLKPointer(VNCDecoder *dec, int32_t a, int32_t b, int32_t c, int32_t d, int32_t wheel,
                    uint16_t buttons)
{
   VNCDecodeMessage(VNC_VLK_CLIENT_POINTER_EVENT, 24)
       .u32((uint32_t)a)
       .u32((uint32_t)b)
       .u32((uint32_t)c)
       .u32((uint32_t)d)
       .u16((uint16_t)(int16_t)-wheel)
       .u16(buttons)
       .send(dec);
}

void sendStreamState(VNCDecoder *dec)
{
   if (dec->caps.streamStateAllowed) {
      VNCDecodeMessage(VNC_VLK_CLIENT_REQUEST_STREAM_STATE, 8).u32(dec->caps.streamWord).send(dec);
   }
}

bool resolutionAllowed(const VNCDecoder *dec)
{
   return dec->caps.resolution && (!dec->caps.waitForEncoderCaps || dec->caps.encoderCapsReceived);
}

} // namespace

// ---- Resolution ----

void VNCDecodeSendResolutionRequest(VNCDecoder *dec, uint16_t count, const VNCScreenRect *screens)
{
   dec->caps.resolutionPending = false;
   VNCDecodeEnableH264(dec);
   if (dec->caps.multimon) {
      VNCDecodeMessage message(VNC_VLK_CLIENT_REQUEST_MULTIMON, 6 + 20 * (uint32_t)count);
      message.u16(count);
      for (uint32_t i = 0; i < count; i++) {
         const VNCScreenRect &s = screens[i];
         const uint32_t hdr = (s.hdr & 1) != 0 && dec->caps.hdr ? 1 : 0;
         const uint32_t packed =
             ((s.refreshRate << 8) & 0x1ff00) | ((s.dpi << 17) & 0x1ffe0000) | hdr;
         message.u32((uint32_t)s.x).u32((uint32_t)s.y).u32(s.width).u32(s.height).u32(packed);
      }
      message.send(dec);
      return;
   }
   if (count != 1) {
      return;
   }
   const VNCScreenRect &s = screens[0];
   if (s.hdr != 0 || s.dpi != 0 || s.refreshRate != 0) {
      VNCDecodeWarn(dec,
                    "useVLKRequestResolution is set but hdr=%d, dpi=%d, rate=%d, removing from "
                    "screen 0",
                    s.hdr, (int)s.dpi, (int)s.refreshRate);
   }
   VNCDecodeMessage(VNC_VLK_CLIENT_REQUEST_RESOLUTION, 8)
       .u16(clampU16((int32_t)s.width))
       .u16(clampU16((int32_t)s.height))
       .send(dec);
}

void VNCDecodeSendStoredResolutionRequest(VNCDecoder *dec)
{
   if (dec->caps.resolutionPending && resolutionAllowed(dec)) {
      VNCScreenRect screens[VNC_DECODE_MAX_SCREENS];
      const uint16_t count = dec->caps.pendingCount;
      memcpy(screens, dec->caps.pendingScreens, sizeof(VNCScreenRect) * count);
      VNCDecodeSendResolutionRequest(dec, count, screens);
   }
}

void VNCDecode_SendResolutionRequest(VNCDecoder *decoder, uint16_t count,
                                     const VNCScreenRect *screens)
{
   VNCDecoder *dec = decoder;
   if (count > VNC_DECODE_MAX_SCREENS) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "resolution request of %u screens refused", count);
      return;
   }
   if (!resolutionAllowed(dec)) {
      dec->caps.resolutionPending = true;
      dec->caps.pendingCount = count;
      memcpy(dec->caps.pendingScreens, screens, sizeof(VNCScreenRect) * count);
      return;
   }
   VNCDecodeSendResolutionRequest(dec, count, screens);
}

// ---- Keys and pointer ----

void VNCDecode_SendKeyEvent(VNCDecoder *decoder, uint16_t scanCode, uint8_t down)
{
   VNCDecoder *dec = decoder;
   VNCDecodeNoteInteraction(dec, true);
   if (scanCode == kLeftShift) {
      dec->caps.leftShift = down != 0;
   } else if (scanCode == kRightShift) {
      dec->caps.rightShift = down != 0;
   }
   if (dec->caps.vlkKeys) {
      VNCDecodeMessage(VNC_VLK_CLIENT_KEY_EVENT, 8).u16(scanCode).u8(down).u8(0).send(dec);
      return;
   }
   const uint32_t keysym = VNCKeyMap_VScanToVNCKeySym(dec->keyMap, scanCode,
                                                      dec->caps.leftShift || dec->caps.rightShift);
   if (keysym == 0) {
      return;
   }
   VNCDecodeMessage(8).u8(VNC_CLIENT_MSG_KEY_EVENT).u8(down).u16(0).u32(keysym).send(dec);
}

void VNCDecode_SendUnicodeKeyEvent(VNCDecoder *decoder, uint32_t codePoint, uint8_t down)
{
   VNCDecodeNoteInteraction(decoder, true);
   if (decoder->caps.unicodeKeys) {
      VNCDecodeMessage(VNC_VLK_CLIENT_KEY_EVENT2, 10).u32(codePoint).u8(down).u8(0).send(decoder);
   }
}

void VNCDecode_SendMouseEvent(VNCDecoder *decoder, const VNCMouseEvent *event)
{
   VNCDecoder *dec = decoder;
   const VNCMouseEvent &e = *event;
   VNCDecodeNoteInteraction(dec, e.buttons != 0 || e.wheel != 0 || e.horizontalWheel != 0);
   if (dec->caps.vlkPointer2) {
      VNCDecodeMessage(VNC_VLK_CLIENT_POINTER_EVENT2, 19)
          .u8(e.absolute)
          .u32((uint32_t)e.x)
          .u32((uint32_t)e.y)
          .u32((uint32_t)e.buttons)
          .u8((uint8_t)e.wheel)
          .u8((uint8_t)e.horizontalWheel)
          .send(dec);
      return;
   }
   const bool left = (e.buttons & 1) != 0;
   const bool right = (e.buttons & 2) != 0;
   const bool middle = (e.buttons & 4) != 0;
   if (dec->caps.vlkPointer) {
      const uint16_t word = (left ? 0x1 : 0) | (middle ? 0x2 : 0) | (right ? 0x4 : 0);
      if (e.absolute != 0) {
         sendVLKPointer(dec, scaleAbsolute(e.x, dec->fbWidth), scaleAbsolute(e.y, dec->fbHeight), 1,
                        -1, e.wheel, word);
      } else {
         sendVLKPointer(dec, 0, 0, e.x, -e.y, e.wheel, word);
      }
      return;
   }
   if (e.absolute == 0) {
      return;
   }
   const uint8_t mask = (left ? 0x1 : 0) | (middle ? 0x2 : 0) | (right ? 0x4 : 0) |
                        (e.wheel > 0 ? 0x8 : 0) | (e.wheel < 0 ? 0x10 : 0);
   VNCDecodeMessage(6)
       .u8(VNC_CLIENT_MSG_POINTER_EVENT)
       .u8(mask)
       .u16(clampU16(e.x))
       .u16(clampU16(e.y))
       .send(dec);
}

void VNCDecode_SendMouseEventList(VNCDecoder *decoder, const VNCMouseEventList *list)
{
   const uint32_t count =
       list->count < VNC_DECODE_MAX_POINTER_LIST ? list->count : VNC_DECODE_MAX_POINTER_LIST;
   VNCDecodeMessage message(kPointerEventList, 8 * count + 5);
   for (uint32_t i = 0; i < count; i++) {
      message.u32((uint32_t)list->points[i].x).u32((uint32_t)list->points[i].y);
   }
   message.u8(list->final).send(decoder);
}

void VNCDecode_DoGrab(VNCDecoder *decoder, int32_t x, int32_t y)
{
   if (decoder->caps.vlkPointer) {
      sendVLKPointer(decoder, x, y, 0, 0, 0, 0x10);
   }
}

void VNCDecode_DoUngrab(VNCDecoder *decoder)
{
   if (decoder->caps.vlkPointer) {
      sendVLKPointer(decoder, -100, -100, 0, 0, 0, 0x20);
   }
}

void VNCDecode_SendTouchEvent(VNCDecoder *decoder, const VNCTouchEvent *event)
{
   VNCDecoder *dec = decoder;
   if (!dec->caps.touch) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Failed to send touch event. Touch is not enabled.");
      return;
   }
   const uint64_t length = 20 * (uint64_t)event->count + 8;
   if (length > kMaxVendorLength) {
      return;
   }
   VNCDecodeMessage message(VNC_VLK_CLIENT_TOUCH_EVENT, (uint32_t)length);
   message.u32(event->count);
   for (uint32_t i = 0; i < event->count; i++) {
      const VNCTouchPoint &p = event->points[i];
      message.u32(p.id).u32(p.x).u32(p.y).u16(p.flags).zeros(2).u32le(p.extra);
   }
   message.send(dec);
}

void VNCDecode_SendPenEvents(VNCDecoder *decoder, const VNCPenEvents *events)
{
   VNCDecoder *dec = decoder;
   if (!dec->caps.pen) {
      VNCDecodeLog(dec, VLK_LOG_INFO,
                   "Failed to send pen event. Pen event redirection is not enabled.");
      return;
   }
   VNCDecodeMessage message(VNC_VLK_CLIENT_PEN_EVENT, 35 * (uint32_t)events->count + 9);
   message.u32(events->value).u8(events->count);
   for (uint32_t i = 0; i < events->count; i++) {
      const VNCPenPacket &p = events->packets[i];
      message.u32(p.id).u32(p.flags).u8(p.kind).u32(p.x).u32(p.y).u32(p.pressure);
      message.u16(p.rotation).u16(p.tiltX).u16(p.tiltY).u32(p.extra1).u32(p.extra2);
   }
   message.send(dec);
}

// ---- Windows, clipboard, session, streams ----

bool VNCDecode_SendWindowRequest(VNCDecoder *decoder, uint64_t windowId, uint32_t value1,
                                 const uint64_t *ids, const uint32_t *values, uint32_t count,
                                 uint32_t value2, uint32_t value3)
{
   VNCDecoder *dec = decoder;
   if (!dec->caps.windowRequests || !dec->caps.activeRegion) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "%s: server does not support window tracking",
                   "VNCDecode_SendWindowRequest");
      return false;
   }
   if (dec->cb.screensChanged == nullptr || dec->cb.windowUpdated == nullptr) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "%s: this client does not support window topology",
                   "VNCDecode_SendWindowRequest");
      return false;
   }
   if (windowId == 0 || value1 == 0) {
      return true;
   }
   const uint64_t length = 12 * (uint64_t)count + 24;
   if (length > kMaxVendorLength) {
      return false;
   }
   VNCDecodeMessage message(kWindowRequest, (uint32_t)length);
   message.u64(windowId).u32(value1).u32(value2).u32(value3);
   for (uint32_t i = 0; i < count; i++) {
      message.u64(ids[i]).u32(values[i]);
   }
   message.send(dec);
   return true;
}

void VNCDecode_SendSelection(VNCDecoder *decoder, const void *text, uint32_t length)
{
   if (length == 0 || decoder->caps.clipboardElsewhere || length > UINT32_MAX - 8) {
      return;
   }
   VNCDecodeMessage(8 + length)
       .u8(VNC_CLIENT_MSG_CLIENT_CUT_TEXT)
       .zeros(3)
       .u32(length)
       .bytes(text, length)
       .send(decoder);
}

void VNCDecode_SendSessionCloseRequestToServer(VNCDecoder *decoder, uint32_t reason)
{
   VNCDecodeMessage(VNC_VLK_CLIENT_SESSION_CLOSE_REQUEST, 8).u32(reason).send(decoder);
}

void VNCDecode_SendAudioRequest(VNCDecoder *decoder, bool enable)
{
   uint32_t &state = decoder->caps.streamWord;
   state = enable ? state & ~kStreamAudioOff : state | kStreamAudioOff;
   sendStreamState(decoder);
}

void VNCDecode_SendVideoRequest(VNCDecoder *decoder, bool enable)
{
   uint32_t &state = decoder->caps.streamWord;
   state = enable ? state & ~kStreamVideoOff : state | kStreamVideoOff;
   sendStreamState(decoder);
}

void VNCDecode_SendKeyboardLEDState(VNCDecoder *decoder, uint8_t a, uint8_t b, uint8_t c)
{
   if (decoder->caps.keyboardLED) {
      VNCDecodeMessage(VNC_VLK_CLIENT_KEYBOARD_LED_STATE, 7).u8(a).u8(b).u8(c).send(decoder);
   }
}

void VNCDecode_SendAudioOutDevicesRequest(VNCDecoder *decoder, uint16_t count,
                                          const VNCAudioOutDevice *devices)
{
   VNCDecoder *dec = decoder;
   if (!dec->caps.dynamicAudio) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Dynamic multi audio is not enabled.");
      return;
   }
   const uint32_t entry = dec->caps.dynamicAudioIds ? sizeof(VNCAudioOutDevice) : kDeviceNameField;
   const uint64_t length = (uint64_t)entry * count + 4;
   if (length > kMaxVendorLength) {
      return;
   }
   VNCDecodeMessage message(dec->caps.dynamicAudioIds ? kAudioOutDevices : kAudioOutDeviceNames,
                            (uint32_t)length);
   for (uint32_t i = 0; i < count; i++) {
      if (dec->caps.dynamicAudioIds) {
         message.bytes(&devices[i], sizeof(VNCAudioOutDevice));
      } else {
         const uint32_t n = (uint32_t)strnlen(devices[i].name, kDeviceNameField - 1);
         message.bytes(devices[i].name, n).zeros(kDeviceNameField - n);
      }
   }
   message.send(dec);
}

void VNCDecode_SetBufferWithoutAudio(VNCDecoder *decoder, bool withoutAudio)
{
   VNCDecoder *dec = decoder;
   if (dec->scheduler != nullptr) {
      VNCDecodeScheduler_SetBufferWithoutAudio(dec->scheduler, withoutAudio);
      VNCDecodeLog(dec, VLK_LOG_INFO, "%s: AV buffering without audio was %s.",
                   "VNCDecode_SetBufferWithoutAudio", withoutAudio ? "enabled" : "disabled");
   } else {
      VNCDecodeLog(dec, VLK_LOG_INFO,
                   "%s: Scheduler is not running, skipping setting buffering without audio.",
                   "VNCDecode_SetBufferWithoutAudio");
   }
   dec->caps.audioBufferCap = !withoutAudio;
   if (dec->caps.unified) {
      VNCDecodeSendDecoderCaps(dec);
   } else {
      VNCDecodeLog(dec, VLK_LOG_INFO,
                   "%s: Not sending cap as unified cap is not supported on server.",
                   "VNCDecode_SetBufferWithoutAudio");
   }
}

void VNCDecode_SetKeyboardLocaleList(VNCDecoder *decoder, const VNCKeyboardLocaleList *list)
{
   VNCDecoder *dec = decoder;
   if (list->count > VNC_DECODE_MAX_KEYBOARD_LOCALES) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "keyboard locale list of %u entries refused", list->count);
      return;
   }
   dec->caps.locales = *list;
   dec->caps.localesPending = true;
   if (dec->caps.keyboardLocales) {
      VNCDecodeSendKeyboardLocales(dec);
   }
}

// ---- Queries ----

bool VNCDecode_IsSessionCloseRequestSupported(const VNCDecoder *decoder)
{
   return decoder->caps.sessionClose;
}

bool VNCDecode_IsHDRSupported(const VNCDecoder *decoder)
{
   return decoder->caps.hdr;
}

bool VNCDecode_IsCursorCoalescingSupported(const VNCDecoder *decoder)
{
   return decoder->caps.cursorCoalescing;
}

bool VNCDecode_SupportsKeyboardLEDRequest(const VNCDecoder *decoder)
{
   return decoder->caps.keyboardLED;
}

bool VNCDecode_IsDynamicAudioOutEnabled(const VNCDecoder *decoder)
{
   return decoder != nullptr && decoder->caps.dynamicAudio;
}

bool VNCDecode_IsAudioVolumeLevelForwardEnabled(const VNCDecoder *decoder)
{
   return decoder != nullptr && decoder->caps.volumeForward;
}

bool VNCDecode_IsExplicitColorParamsEnabled(const VNCDecoder *decoder)
{
   return decoder != nullptr && decoder->caps.colorParams &&
          decoder->options.allowExplicitColorParams;
}

// ---- Video ----

void VNCDecode_ResetH264HEVC(VNCDecoder *decoder)
{
   VNCDecodeEnableH264(decoder);
}

void VNCDecode_DisableH264(VNCDecoder *decoder)
{
   VNCDecoder *dec = decoder;
   if (dec->h264Disabled) {
      return;
   }
   dec->h264Disabled = true;
   dec->videoResetSeen = false;
   VNCDecodeLog(dec, VLK_LOG_WARNING, "disabled H.264 for current resolution (%ux%u)", dec->fbWidth,
                dec->fbHeight);
   VNCDecodeSendEncodingsAndCaps(dec);
}
