// Client input: key, pointer, touch, pen, keyboard LED and locale messages turned into server-OS
// input for the connection that has input control. A primary connection without control asks for
// it by a key press or a double click (or double tap); the client's echoes of the server's own
// cursor warps are dropped; while the cursor is hidden absolute positions become relative motion.

#include "vncEncodeInt.h"

#include "log.h"
#include "vncConnectionManagerInt.h"
#include "vncEncodeManager.h"
#include "vncError.h"
#include "vncKeyMap.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kKeyTypeScancode = 0;
constexpr uint32_t kKeyTypeUnicode = 1;
constexpr uint32_t kKeyTypeOther = 2;
constexpr uint32_t kMaxPointerList = 32;
constexpr uint32_t kMaxTouchRecords = 12;
constexpr uint32_t kTouchRecordSize = 20;
constexpr uint32_t kPenMessageSize = 44;
constexpr int32_t kWarpEchoDistance = 10;
constexpr double kWarpEchoTimeout = 1.0;
constexpr double kDoubleClickTime = 0.5;

/* What ProcessTouchData receives: host order, the flags widened. */
struct TouchSlot {
   uint32_t a;
   uint32_t b;
   uint32_t c;
   uint32_t flags;
   uint8_t extra[4];
};
struct TouchRecord {
   uint32_t zero;
   uint32_t count;
   TouchSlot slots[kMaxTouchRecords];
};
static_assert(sizeof(TouchRecord) == 248, "touch record");

/* What ProcessPenData receives: 44 bytes, packed, host order. */
struct __attribute__((packed)) PenRecord {
   uint32_t value;
   uint8_t zero[4];
   uint8_t count;
   uint32_t a;
   uint32_t flags;
   uint8_t kind;
   uint32_t b;
   uint32_t c;
   uint32_t d;
   uint16_t e;
   uint16_t f;
   uint16_t g;
   uint32_t h;
   uint32_t i;
};
static_assert(sizeof(PenRecord) == kPenMessageSize, "pen record");

const VNCServerOS *OS()
{
   return VNCConnectionManagerGetServerOS();
}

bool Verbose(const VNCEncoder *encoder)
{
   return encoder->dyn.encoderLogLevel > 7;
}

int8_t Sign(int32_t v)
{
   return static_cast<int8_t>(v > 0 ? 1 : (v < 0 ? -1 : 0));
}

/* Client buttons bit 0 left, bit 1 middle, bit 2 right: server bits left 1, middle 4, right 2. */
uint32_t ButtonsLMR(uint32_t bits)
{
   return ((bits & 1) != 0 ? 1u : 0) | ((bits & 2) != 0 ? 4u : 0) | ((bits & 4) != 0 ? 2u : 0);
}

bool Pressing(const VNCServerOSMouseEvent &e)
{
   return e.buttons != 0 || e.wheel != 0 || e.tiltWheel != 0;
}

VNCServerOSMouseEvent AbsoluteEvent(int32_t x, int32_t y, uint32_t buttons, int8_t wheel,
                                    int8_t tilt)
{
   VNCServerOSMouseEvent e{};
   e.absolute = 1;
   e.x = x;
   e.y = y;
   e.buttons = buttons;
   e.wheel = wheel;
   e.tiltWheel = tilt;
   return e;
}

/*
 * The double click (or tap) of a primary user without control. Counts the pressed contacts of
 * the records given; one is a press, none after a press a release; a second release within the
 * double-click time asks for control.
 */
void TryRegainControl(VNCEncoder *encoder, const TouchRecord *touch,
                      const VNCServerOSMouseEvent *mouse, const PenRecord *pen)
{
   if (encoder->kind != VNC_CONNECTION_PRIMARY) {
      return;
   }
   uint32_t pressed = 0;
   if (touch != nullptr) {
      for (uint32_t i = 0; i < touch->count; i++) {
         pressed += (touch->slots[i].flags & 0x2) != 0 ? 1 : 0;
      }
   }
   if (pen != nullptr && (pen->flags & 0x30000) != 0) {
      pressed++;
   }
   if (mouse != nullptr && (mouse->buttons & 1) != 0) {
      pressed++;
   }
   if (pressed == 1) {
      encoder->regainPressed = true;
      return;
   }
   if (pressed > 1 || !encoder->regainPressed) {
      encoder->regainPressed = false;
      return;
   }
   const double now = VNCEncodeNow();
   if (encoder->regainLastRelease != 0 && now - encoder->regainLastRelease <= kDoubleClickTime) {
      VNCEncodeLog(encoder, "Regaining control due to double %s.\n",
                   touch != nullptr ? "touch tap" : "click");
      VNCEncodeEventRequestControl(encoder->cnx);
      encoder->regainLastRelease = 0;
   } else {
      encoder->regainLastRelease = now;
   }
   encoder->regainPressed = false;
}

/* The key path shared by every key message. */
void KeyInput(VNCEncoder *encoder, uint32_t keyType, uint32_t key, bool down)
{
   if (encoder->allowInput) {
      const VNCServerOS *os = OS();
      if (os->TraceEvent != nullptr) {
         os->TraceEvent(down ? "VNCServerOS.Input.Down" : "VNCServerOS.Input.Up", 5, 0x1000000,
                        "key", 0);
      }
      os->InjectKeyboardEvent(keyType, key, down);
   } else if (down && encoder->kind == VNC_CONNECTION_PRIMARY) {
      VNCEncodeLog(encoder, "Regaining control due to a key press.\n");
      VNCEncodeEventRequestControl(encoder->cnx);
   }
   VNCEncodeManager_NoteUserInteraction(true);
}

/* A relative event of the move from the client's last absolute position, when it has one. */
void MakeRelative(const VNCEncoder *encoder, VNCServerOSMouseEvent *e)
{
   VNCEncodeCursorPos last;
   if (VNCEncodeCursorPosHistory_Last(&encoder->clientPositions, &last)) {
      e->absolute = 0;
      e->x = static_cast<int32_t>(static_cast<int64_t>(e->x) - last.x);
      e->y = static_cast<int32_t>(static_cast<int64_t>(e->y) - last.y);
   }
}

uint32_t Clamp16(int32_t v)
{
   return static_cast<uint32_t>(std::clamp<int32_t>(v, 0, 0xffff));
}

} // namespace

bool VNCEncodeClientRelative(const VNCEncoder *encoder)
{
   return encoder->lastRelTime > encoder->lastAbsTime;
}

void VNCEncodeHandleMouseEvent(VNCEncoder *encoder, VNCServerOSMouseEvent e)
{
   const double now = VNCEncodeNow();
   if (e.absolute != 0) {
      const VNCEncodeCursorPos p = {e.x, e.y};
      const bool hidden = !encoder->cursorVisible || encoder->cursorImageInvisible;
      if (encoder->dyn.invisibleCursor != 0 && hidden) {
         encoder->relativeMode = true;
         MakeRelative(encoder, &e);
      } else if (encoder->relativeMode) {
         MakeRelative(encoder, &e);
         encoder->relativeMode = false;
      }
      if (!VNCEncodeCursorPosHistory_IsEmpty(&encoder->warpPositions)) {
         const bool found = VNCEncodeCursorPosHistory_FindRemove(&encoder->warpPositions, p,
                                                                 kWarpEchoDistance, nullptr);
         const bool late = now - encoder->lastAbsTime > kWarpEchoTimeout;
         if (Verbose(encoder)) {
            VNCEncodeLog(encoder, "warp %s: client cursor (%4d,%4d) buttons=%u\n",
                         found ? "acknowledged" : (late ? "timed out" : "in progress"), p.x, p.y,
                         e.buttons);
         }
         if (found) {
            return;
         }
         if (!late) {
            if (e.buttons == 0) {
               encoder->deferredMove = true;
            }
            return;
         }
         Warning("VNCENCODE %d %s: agent cursor position change was not acknowledged by the "
                 "client, reenabling client mouse events.\n",
                 static_cast<int>(encoder->cnx), __func__);
         VNCEncodeCursorPosHistory_Init(&encoder->warpPositions);
      }
      VNCEncodeCursorPosHistory_Add(&encoder->clientPositions, p);
      encoder->lastAbsTime = now;
      if (encoder->kind == VNC_CONNECTION_COLLABORATION && e.absolute != 0) {
         e.x += encoder->originX;
         e.y += encoder->originY;
      }
      if (encoder->deferredMove) {
         if (encoder->allowInput) {
            VNCServerOSMouseEvent move = e;
            move.buttons = 0;
            move.wheel = 0;
            move.tiltWheel = 0;
            OS()->InjectMouseEvent(&move);
            if (Verbose(encoder)) {
               VNCEncodeLog(encoder, "deferred client cursor (%4d,%4d), buttons=%u\n", move.x,
                            move.y, e.buttons);
            }
         }
         encoder->deferredMove = false;
      }
   } else {
      encoder->lastRelTime = now;
   }
   if (Verbose(encoder)) {
      VNCEncodeLog(encoder, "%sclient cursor (%4d,%4d), buttons=%u\n",
                   e.absolute != 0 ? "" : "relative ", e.x, e.y, e.buttons);
   }
   if (encoder->allowInput) {
      OS()->InjectMouseEvent(&e);
   } else {
      TryRegainControl(encoder, nullptr, &e, nullptr);
   }
   VNCEncodeManager_NoteUserInteraction(Pressing(e));
}

void VNCEncodeRecvKeyEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   const bool down = msg[1] != 0;
   const uint32_t keysym = VNCEncodeGet32(msg + 4);
   const auto *map = static_cast<const VNCKeyMap *>(encoder->keyboardMap);
   const uint16_t vscan = map != nullptr ? VNCKeyMap_VNCKeySymToVScan(map, keysym) : 0;
   if (vscan == 0) {
      if (encoder->dyn.encoderLogLevel > 2) {
         VNCEncodeLog(encoder, "no Vscancode for 0x%04x\n", keysym);
      }
      return;
   }
   KeyInput(encoder, kKeyTypeScancode, vscan, down);
}

void VNCEncodeRecvVLKKeyEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   const uint16_t vscan = VNCEncodeGet16(msg + 4);
   if (vscan != 0) {
      KeyInput(encoder, kKeyTypeScancode, vscan, msg[6] != 0);
   }
}

void VNCEncodeRecvVLKKeyEvent2(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   if (encoder->config.keyType1 == 0 && encoder->config.keyType2 == 0) {
      VNCEncodeLog(encoder, "client does not accept VLKKeyEvent2 message.\n");
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   const uint8_t encoding = msg[9];
   if (encoding > 1) {
      VNCEncodeLog(encoder, "Unexpected KeyEvent2 encoding %d\n", encoding);
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   KeyInput(encoder, encoding == 0 ? kKeyTypeUnicode : kKeyTypeOther, VNCEncodeGet32(msg + 4),
            msg[8] != 0);
}

void VNCEncodeRecvPointerEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   const uint8_t bits = msg[1];
   const auto x = static_cast<int32_t>(std::min<uint32_t>(VNCEncodeGet16(msg + 2), encoder->width));
   const auto y =
       static_cast<int32_t>(std::min<uint32_t>(VNCEncodeGet16(msg + 4), encoder->height));
   int8_t wheel = 0;
   const uint32_t option = encoder->config.wheelOption;
   if (option >= 1 && option <= 0x7fffffff) {
      wheel = (bits & 0x8) != 0 ? 1 : ((bits & 0x10) != 0 ? -1 : 0);
   }
   VNCEncodeHandleMouseEvent(encoder, AbsoluteEvent(x, y, ButtonsLMR(bits), wheel, 0));
}

void VNCEncodeRecvVLKPointerEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   const uint16_t flags = VNCEncodeGet16(msg + 22);
   const uint32_t buttons = ButtonsLMR(flags);
   const int32_t wheel =
       std::clamp<int32_t>(-static_cast<int16_t>(VNCEncodeGet16(msg + 20)), -128, 127);
   if ((flags & 0x30) != 0) {
      VNCEncodeManager_NoteUserInteraction(buttons != 0 || wheel != 0);
      return;
   }
   const uint64_t x = Clamp16(static_cast<int32_t>(VNCEncodeGet32(msg + 4)));
   const uint64_t y = Clamp16(static_cast<int32_t>(VNCEncodeGet32(msg + 8)));
   VNCEncodeHandleMouseEvent(encoder,
                             AbsoluteEvent(static_cast<int32_t>(x * encoder->width / 0xffff),
                                           static_cast<int32_t>(y * encoder->height / 0xffff),
                                           buttons, static_cast<int8_t>(wheel), 0));
}

void VNCEncodeRecvVLKPointerEvent2(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   VNCServerOSMouseEvent e =
       AbsoluteEvent(static_cast<int32_t>(VNCEncodeGet32(msg + 5)),
                     static_cast<int32_t>(VNCEncodeGet32(msg + 9)), VNCEncodeGet32(msg + 13),
                     Sign(static_cast<int8_t>(msg[17])), Sign(static_cast<int8_t>(msg[18])));
   e.absolute = msg[4] != 0 ? 1 : 0;
   VNCEncodeHandleMouseEvent(encoder, e);
}

void VNCEncodeRecvVLKPointerEventList(VNCEncoder *encoder, const uint8_t *msg, uint32_t len)
{
   if (encoder->dyn.cursorCoalescing == 0) {
      VNCEncodeLog(encoder,
                   "Client sent VNCVLKPointerEventListID while cursor coalescing is disabled.\n");
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_OPERATION);
      return;
   }
   /* {n pairs of s32}, then the absolute byte: anything else has no whole number of pairs. */
   const uint32_t n = len >= 5 ? (len - 5) / 8 : 0;
   if (n < 1 || n > kMaxPointerList || len != 5 + 8 * n) {
      VNCEncodeLog(encoder, "Invalid number of mouse events:%d.\n", static_cast<int>(n));
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_OPERATION);
      return;
   }
   if (encoder->dyn.encoderLogLevel > 8) {
      VNCEncodeLog(encoder, "%s: Received %d coalesced mouse events.\n", __func__,
                   static_cast<int>(n));
   }
   const uint8_t absolute = msg[len - 1] != 0 ? 1 : 0;
   for (uint32_t i = 0; i < n && !encoder->error; i++) {
      const uint8_t *pair = msg + 4 + 8 * i;
      VNCServerOSMouseEvent e =
          AbsoluteEvent(static_cast<int32_t>(VNCEncodeGet32(pair)),
                        static_cast<int32_t>(VNCEncodeGet32(pair + 4)), 0, 0, 0);
      e.absolute = absolute;
      VNCEncodeHandleMouseEvent(encoder, e);
   }
}

void VNCEncodeRecvVLKTouchEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len)
{
   if (encoder->config.touch == 0) {
      VNCEncodeLog(encoder, "Touch data received but encoder does not support touch\n");
      VNCEncodeHandleError(encoder, VNC_ERR_TOUCH_DISABLED);
      return;
   }
   const uint32_t n = VNCEncodeGet32(msg + 4);
   if (n < 1 || n > kMaxTouchRecords) {
      VNCEncodeLog(encoder, "Invalid number of touch packets\n");
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_TOUCH);
      return;
   }
   if (len != 8 + kTouchRecordSize * n) {
      VNCEncodeLog(encoder, "Invalid touch data size.\n");
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_TOUCH);
      return;
   }
   TouchRecord record{};
   record.count = n;
   for (uint32_t i = 0; i < n; i++) {
      const uint8_t *r = msg + 8 + kTouchRecordSize * i;
      TouchSlot &s = record.slots[i];
      s.a = VNCEncodeGet32(r);
      s.b = VNCEncodeGet32(r + 4);
      s.c = VNCEncodeGet32(r + 8);
      s.flags = VNCEncodeGet16(r + 12);
      memcpy(s.extra, r + 16, sizeof s.extra);
   }
   if (encoder->allowInput) {
      OS()->ProcessTouchData(&record);
   } else {
      TryRegainControl(encoder, &record, nullptr, nullptr);
   }
}

void VNCEncodeRecvVLKPenEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len)
{
   if (encoder->config.pen == 0) {
      VNCEncodeLog(encoder, "pen data received but encoder does not support pen\n");
      VNCEncodeHandleError(encoder, VNC_ERR_PEN_DISABLED);
      return;
   }
   if (msg[8] != 1) {
      VNCEncodeLog(encoder, "Invalid number of pen packets\n");
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_PEN);
      return;
   }
   if (len != kPenMessageSize) {
      VNCEncodeLog(encoder, "Invalid pen data size.\n");
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_PEN);
      return;
   }
   const uint8_t *p = msg + 9;
   PenRecord record{};
   record.value = VNCEncodeGet32(msg + 4);
   record.count = 1;
   record.a = VNCEncodeGet32(p);
   record.flags = VNCEncodeGet32(p + 4);
   record.kind = p[8];
   record.b = VNCEncodeGet32(p + 9);
   record.c = VNCEncodeGet32(p + 13);
   record.d = VNCEncodeGet32(p + 17);
   record.e = VNCEncodeGet16(p + 21);
   record.f = VNCEncodeGet16(p + 23);
   record.g = VNCEncodeGet16(p + 25);
   record.h = VNCEncodeGet32(p + 27);
   record.i = VNCEncodeGet32(p + 31);
   if (encoder->allowInput) {
      OS()->ProcessPenData(&record);
   } else {
      TryRegainControl(encoder, nullptr, nullptr, &record);
   }
}

void VNCEncodeRecvVLKKeyboardLEDState(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   if (encoder->allowInput) {
      OS()->SetKeyboardLEDState(static_cast<uint32_t>(msg[4]) | static_cast<uint32_t>(msg[5]) << 8 |
                                static_cast<uint32_t>(msg[6]) << 16);
   }
}

void VNCEncodeRecvVLKKeyboardLocales(VNCEncoder *encoder, const uint8_t *msg, uint32_t len)
{
   if (len < 8 || len > 47) {
      VNCEncodeLog(encoder, "Invalid number of keyboard locales.\n");
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_KEYBOARD_LOCALE);
      return;
   }
   const uint32_t n = (len - 4) / 4;
   VNCServerOSLocale locales[10];
   for (uint32_t i = 0; i < n; i++) {
      locales[i].first = VNCEncodeGet16(msg + 4 + 4 * i);
      locales[i].second = VNCEncodeGet16(msg + 6 + 4 * i);
   }
   OS()->SetKeyboardLocaleList(locales, n);
}
