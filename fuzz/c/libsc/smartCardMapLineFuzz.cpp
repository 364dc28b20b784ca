// The map-file reader on any text: the first byte gives the length of the name looked for, the
// rest is the file. A login name comes from one line that holds the name with "->" after it,
// is not empty and holds no line end.

#include "certMap.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const size_t n = std::min<size_t>(data[0], size - 1);
   const std::string name(reinterpret_cast<const char *>(data) + 1, n);
   const std::string_view text(reinterpret_cast<const char *>(data) + 1 + n, size - 1 - n);

   const auto line = certParseMapLine(text, name, kMapSeparator);
   if (line && (line->empty() || text.find(*line) == std::string_view::npos || name.empty() ||
                text.find(name) == std::string_view::npos)) {
      abort();
   }

   const int fd = memfd_create("mapFile", MFD_CLOEXEC);
   if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      abort();
   }
   const std::string path = "/proc/self/fd/" + std::to_string(fd);
   const auto user = certFindInMapFile(path.c_str(), name);
   close(fd);
   if (user &&
       (user->empty() || user->size() > kMapLineMax || user->find('\n') != std::string::npos)) {
      abort();
   }
   return 0;
}
