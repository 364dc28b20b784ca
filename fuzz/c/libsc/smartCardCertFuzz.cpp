// A token's certificate value (any DER) through the common-name reader and the mapper: at most
// fifteen names, and a login name only from the map file's one line.

#include "certMap.h"

#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string mapFile()
{
   static std::string path;
   if (path.empty()) {
      const int fd = memfd_create("mapFile", 0);
      const char text[] = "Test User -> vlktest\n";
      if (fd < 0 || write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) {
         abort();
      }
      path = "/proc/self/fd/" + std::to_string(fd);
   }
   return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const unsigned char *p = data;
   X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(size));
   if (cert == nullptr) {
      return 0;
   }
   if (certGetInfo(cert, kCertInfoCommonNames).size() > kCertMaxCommonNames) {
      abort();
   }
   const auto user = certMapUser(cert, kCertMapper, mapFile().c_str());
   if (user && *user != "vlktest") {
      abort();
   }
   X509_free(cert);
   return 0;
}
