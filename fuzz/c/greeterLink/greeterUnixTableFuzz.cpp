// One /proc/net/unix line from any text: parsed or refused, never read past its end.

#include "sockLink.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string line(reinterpret_cast<const char *>(data), size);
   UnixSockInfo info;
   if (sockParseUnixLine(line.c_str(), &info)) {
      free(info.path);
   }
   sockKernelHasZeroCopy(line.c_str());
   return 0;
}
