// What the client-stream fuzz targets share: the display server's configuration, one encoder per
// input fed the way the socket transport does (into the buffer the encoder names, completed once
// at least the wanted bytes are in, split at pseudo-random points), and the error codes a
// client's stream may end in.
#pragma once

#include "vlkPoll.h"
#include "vncConnectionManager.h"
#include "vncConnectionManagerInt.h"
#include "vncEncode.h"
#include "vncError.h"
#include "vncKeyMap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace encodefuzz {

inline void NoEvent(VNCConnectionManagerHostEvent *event)
{
   free(event);
}

// The manager over the server OS that init brings up (null: the X11 back end).
inline void InitManager(VNCServerOSInitFn init)
{
   Poll_InitDefault();
   if (init != nullptr) {
      VNCConnectionManagerSetServerOSInit(init);
   }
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

inline bool Allowed(int32_t code)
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

// One client stream into a new encoder. Byte 0 of the input chooses the handshake, a
// configured password, the session kind, input control and relative motion for a hidden
// cursor (bits 0-5, 7); bytes 1 to 4 seed the splitting. Traps on an error code no client
// stream may cause or a buffer beyond the read channel's 2 MiB.
inline void Feed(const uint8_t *data, size_t size)
{
   if (size < 5) {
      return;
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
}

} // namespace encodefuzz
