// The display driver's module file, read to decide whether the old RandR path may switch
// resolutions: any bytes are answered without reading past them, and a usable answer needs the
// driver's text in the bytes.

#include "vncServerLinuxResolution.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // A private copy of exactly size bytes, so reads past the end are caught.
   const std::vector<uint8_t> copy(data, data + size);
   if (ResolutionDriverVersionUsable(copy.data(), copy.size()) &&
       std::string(copy.begin(), copy.end()).find("Velkor Guest X Server") == std::string::npos) {
      abort();
   }
   return 0;
}
