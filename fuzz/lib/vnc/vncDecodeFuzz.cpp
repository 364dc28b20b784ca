// Fuzzes the client decoder's read loop with every server byte. Input: an options byte, a
// chunking seed byte, then the server's byte stream from its first byte (version, security,
// initialisation, messages).

#include "vncDecodeFuzzOwner.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   const uint8_t flags = data[0];
   vncfuzz::FuzzOwner owner;
   owner.options.allowVLKAck = (flags & 0x1) != 0;
   owner.options.waitForFrameComplete = (flags & 0x2) != 0;
   owner.options.swapRedBlue = (flags & 0x4) != 0;
   owner.options.allowVLKPointer = (flags & 0x8) != 0;
   owner.options.allowClientStateAck = (flags & 0x10) != 0;
   owner.options.allowSessionCloseNotification = true;
   owner.options.allowH264 = (flags & 0x20) != 0;
   if ((flags & 0x40) != 0) {
      owner.callbacks.screensChanged = [](void *, VNCScreenRect *, uint32_t) {};
      owner.callbacks.windowUpdated = [](void *, uint64_t, uint8_t *, uint32_t, uint32_t) {};
   }
   owner.run(std::vector<uint8_t>(data + 2, data + size), data[1],
             (flags & 0x80) != 0 ? "fuzzpass" : nullptr);
   return 0;
}
