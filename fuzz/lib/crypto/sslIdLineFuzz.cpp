// Fuzzes the known-host line parser, the host-field matcher and the identity text forms.
// Input: the line; its first byte also picks the host name compared with it.

#include "sslId.h"

#include "sslIdInt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string line(reinterpret_cast<const char *>(data), size);
   std::string fields[3];
   size_t offsets[3];
   if (SslIdSplitLine(line, fields, offsets)) {
      for (int i = 0; i < 3; i++) {
         if (offsets[i] + fields[i].size() > line.size()) {
            abort();
         }
      }
      const char *host = size > 0 && data[0] % 2 == 0 ? "server.example" : fields[0].c_str();
      SslIdHostFieldMatches(fields[0], host);
      SslId *id = SslId_FromBase64(SSLID_TYPE_CERT_SHA1, fields[2].c_str());
      if (id != nullptr) {
         SslId_GetAsHexDump(id);
         SslId_GetAsBase64(id);
      }
      SslId_Release(id);
   }
   SslId *hex = SslId_FromHexDump(SSLID_TYPE_CERT_SHA1, line.c_str());
   if (hex != nullptr) {
      SslId *again = SslId_FromHexDump(SSLID_TYPE_CERT_SHA1, SslId_GetAsHexDump(hex));
      if (again == nullptr || !SslId_Equals(hex, again)) {
         abort();
      }
      SslId_Release(again);
   }
   SslId_Release(hex);
   return 0;
}
