// Arbitrary client streams into a display-server encoder, split at pseudo-random points and
// delivered the way the socket transport does (into the buffer the encoder names, completed once
// at least the wanted bytes are in). Byte 0 chooses the handshake, a configured password, the
// session kind, input control, touch and pen support and relative motion for a hidden cursor;
// bytes 1 to 4 seed the splitting. Input reaches the recording fake server OS. Every run either
// goes on or ends in one of the protocol's error codes; the buffer handed out never exceeds the
// read channel's 2 MiB.

#include "fakeServerOS.h"

#include "vlkPoll.h"
#include "vncConnectionManager.h"
#include "vncConnectionManagerInt.h"
#include "vncEncode.h"
#include "vncError.h"
#include "vncKeyMap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void NoEvent(VNCConnectionManagerHostEvent *event)
{
   free(event);
}

void InitOnce()
{
   static bool done = false;
   if (done) {
      return;
   }
   done = true;
   Poll_InitDefault();
   FakeScreenState::get().reset(64, 48);
   VNCConnectionManagerSetServerOSInit(FakeScreenState::init);
   static VNCConnectionManagerConfig cmgr{};
   static VNCServerConfig server{};
   static VNCHostDynamicConfig dynamic{};
   cmgr.desktopName = "fuzz";
   cmgr.keyboardMap = VNCKeyMap_LoadDefault();
   server.asyncUpdates = 1;
   server.topologyMessages = 1;
   server.closeMessage = 1;
   server.streamState = 1;
   server.heartbeats = 1;
   dynamic.maxFPS = 30;
   dynamic.cursorCoalescing = 1;
   server.keyType1 = 1;
   VNCConnectionManager_Init(NoEvent, nullptr, &cmgr, &server, &dynamic);
}

bool Allowed(int32_t code)
{
   switch (code) {
   case VNC_SUCCESS:
   case VNC_ERR_INVALID_PIXEL_FORMAT:
   case VNC_ERR_INVALID_DISPLAY_MODE:
   case VNC_ERR_UNSUPPORTED_MESSAGE:
   case VNC_ERR_TOO_MANY_ENCODINGS:
   case VNC_ERR_TOO_MUCH_CUT_TEXT:
   case VNC_ERR_BAD_MESSAGE_SIZE:
   case VNC_ERR_INVALID_OPERATION:
   case VNC_ERR_AUTH_FAILED:
   case VNC_ERR_TOUCH_DISABLED:
   case VNC_ERR_INVALID_TOUCH:
   case VNC_ERR_INVALID_KEYBOARD_LOCALE:
   case VNC_ERR_PEN_DISABLED:
   case VNC_ERR_INVALID_PEN:
      return true;
   default:
      return false;
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   InitOnce();
   if (size < 5) {
      return 0;
   }
   uint8_t flags = data[0];
   uint32_t seed;
   memcpy(&seed, data + 1, sizeof seed);
   data += 5;
   size -= 5;

   VNCServerConfig server;
   VNCHostDynamicConfig dynamic;
   VNCConnectionManager_GetConfigs(&server, &dynamic);
   VNCConnectionManager *m = VNCConnectionManagerGet();
   m->cmgrConfig.vncPassword = (flags & 2) != 0;
   server.resolutionRefused = (flags & 8) != 0;
   server.closeMessage = (flags & 16) != 0;
   dynamic.invisibleCursor = (flags & 128) != 0;
   FakeScreenState &fake = FakeScreenState::get();
   fake.touchSupported = fake.penSupported = (flags & 64) != 0;
   VNCEncoder *encoder = VNCEncode_CreateEncoder(&server, &dynamic, true, (flags & 1) != 0, 1000000,
                                                 nullptr, (flags >> 2) & 1);
   if (encoder == nullptr) {
      __builtin_trap();
   }
   VNCEncode_SetAllowInput(encoder, (flags & 32) == 0);
   uint8_t *buf = nullptr;
   uint32_t room = 0;
   uint32_t wanted = 0;
   uint32_t received = 0;
   VNCEncode_GetReadBuffer(encoder, &buf, &room, &wanted);
   size_t at = 0;
   while (buf != nullptr && at < size) {
      if (room > 0x200000 || received >= room) {
         __builtin_trap();
      }
      seed = seed * 1103515245u + 12345u;
      size_t chunk = 1 + (seed >> 8) % (room - received);
      chunk = chunk < size - at ? chunk : size - at;
      memcpy(buf + received, data + at, chunk);
      at += chunk;
      received += static_cast<uint32_t>(chunk);
      if (received >= wanted) {
         uint32_t n = received;
         received = 0;
         VNCEncode_CompleteRead(encoder, n, &buf, &room, &wanted);
      }
      if (!Allowed(VNCEncode_GetError(encoder))) {
         __builtin_trap();
      }
   }
   VNCEncode_DestroyEncoder(encoder);
   fake.mouseEvents.clear();
   fake.keyEvents.clear();
   fake.touchData.clear();
   fake.penData.clear();
   fake.ledsSet.clear();
   fake.localeLists.clear();
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   VNCConnectionManagerDrainEncoderEvents();
   return 0;
}
