// The print service's frames: making them and writing them whole.

#include "cupsMessage.h"

#include "backendLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

CupsMsg *cupsMakeMessage(CupsMsgType type, const void *payload, uint32_t length)
{
   auto *frame = static_cast<CupsMsg *>(malloc(sizeof(CupsMsgHeader) + length));
   if (frame == nullptr) {
      BackendLog("ERROR: [cups-vlk] Failed to alllocate memory for backend message\n");
      return nullptr;
   }
   frame->header.type = type;
   frame->header.length = length;
   if (payload != nullptr && length > 0) {
      memcpy(frame->payload, payload, length);
   }
   return frame;
}

bool cupsSendAll(int fd, CupsMsg *frame, uint32_t payloadLength)
{
   const size_t total = sizeof(CupsMsgHeader) + payloadLength;
   const char *bytes = reinterpret_cast<const char *>(frame);
   size_t sent = 0;
   while (sent < total) {
      const ssize_t n = write(fd, bytes + sent, total - sent);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         BackendLog("ERROR: [cups-vlk] Failed to send message to printSvc\n");
         free(frame);
         return false;
      }
      sent += size_t(n);
   }
   BackendLog("DEBUG: [cups-vlk] Send %d bytes data to printSvc\n", int(total));
   free(frame);
   return true;
}
