// What the X11 back end reads from outside the system: the root property "VLK_PULSE_SERVER"
// (first byte even) and the first line of the screen-lock status file (first byte odd). An
// accepted server value must be a local path with the marker; a locked answer must come from a
// first line that is exactly "screen locked".

#include "vncServerLinuxInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
   if ((data[0] & 1) == 0) {
      // Xlib ends property data with a NUL past its items.
      if (VNCServerLinuxPulseServerAcceptable(rest.c_str(), rest.size())) {
         if (rest.compare(0, 6, "unix:/") != 0 || rest.find("vlkflarnaudio") == std::string::npos ||
             rest.find_first_of(std::string(" \t\n\r\v\f\x7f\0", 8)) != std::string::npos) {
            abort();
         }
      }
      return 0;
   }
   FILE *f = fmemopen(const_cast<char *>(rest.data()), rest.size(), "r");
   if (f == nullptr) {
      return 0;
   }
   const bool locked = VNCServerLinuxScreenLockLine(f);
   fclose(f);
   const bool exact = rest == "screen locked" || rest.compare(0, 14, "screen locked\n") == 0;
   if (locked != exact) {
      abort();
   }
   return 0;
}
