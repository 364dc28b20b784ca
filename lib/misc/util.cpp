// Hex text, log throttling, the fast generator step and process exit.

#include "util.h"

#include <cstdlib>
#include <unistd.h>

extern "C" {

bool Util_Data2BufferEx(char *dst, size_t dstSize, const void *data, size_t dataSize, char sep)
{
   static const char kHex[] = "0123456789ABCDEF";
   if (dstSize == 0) {
      return false;
   }
   const auto *bytes = static_cast<const unsigned char *>(data);
   const size_t room = sep != '\0' ? dstSize / 3 : (dstSize - 1) / 2;
   const size_t n = dataSize < room ? dataSize : room;
   char *out = dst;
   for (size_t i = 0; i < n; i++) {
      *out++ = kHex[bytes[i] >> 4];
      *out++ = kHex[bytes[i] & 0xF];
      if (sep != '\0') {
         *out++ = sep;
      }
   }
   // With a separator the last one becomes the terminator.
   if (sep != '\0' && n > 0) {
      out--;
   }
   *out = '\0';
   return n == dataSize;
}

bool Util_Data2Buffer(char *dst, size_t dstSize, const void *data, size_t dataSize)
{
   return Util_Data2BufferEx(dst, dstSize, data, dataSize, ' ');
}

bool Util_Throttle(uint32_t count)
{
   return count < 100 ||
          (count < 10000 && count % 100 == 0) ||
          (count < 1000000 && count % 10000 == 0) ||
          count % 1000000 == 0;
}

uint32_t Util_FastRand(uint32_t seed)
{
   const int64_t p = static_cast<int64_t>(static_cast<int32_t>(seed)) * 33614;
   uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32) +
                (static_cast<uint32_t>(static_cast<uint64_t>(p) & 0xFFFFFFFFu) >> 1);
   if (static_cast<int32_t>(v) <= 0) {
      v = (v & 0x7FFFFFFFu) + 1;
   }
   return v;
}

void Util_ExitProcessAbruptly(int status) { _exit(status); }

void Util_ExitThread(int status) { exit(status); }

bool Util_Init(void) { return true; }

void VlkAudit_LogList(void) {}

} // extern "C"
