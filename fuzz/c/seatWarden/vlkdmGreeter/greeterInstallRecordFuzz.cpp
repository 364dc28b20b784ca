// The install record's reader on any file: true exactly when some line, cut into pieces of at
// most 255 characters as the reader takes them, is "SCREDIRINST=true" with its newline.

#include "greeterConfig.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const int fd = memfd_create("installRecord", MFD_CLOEXEC);
   if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
      abort();
   }
   const std::string path = "/proc/self/fd/" + std::to_string(fd);
   const bool installed = greeterIsSmartCardInstalled(path.c_str());
   close(fd);

   bool expected = false;
   size_t start = 0;
   while (start < size && !expected) {
      size_t end = start;
      while (end < size && end - start < 255 && data[end] != '\n') {
         end++;
      }
      const bool newline = end < size && data[end] == '\n' && end - start < 255;
      const std::string piece(reinterpret_cast<const char *>(data) + start, end - start);
      expected = newline && piece == "SCREDIRINST=true";
      start = newline ? end + 1 : end;
   }
   if (installed != expected) {
      abort();
   }
   return 0;
}
