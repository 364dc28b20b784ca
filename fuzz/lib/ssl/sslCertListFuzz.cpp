// The PEM list splitter on arbitrary text: every block it returns is one whole
// BEGIN ... END CERTIFICATE block followed by a newline, and never more than 200 of them.
#include "sslVerify.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   SSLCertList list;
   if (SSLSplitCertList(text.c_str(), &list)) {
      if (list.count > 200) {
         __builtin_trap();
      }
      for (int i = 0; i < list.count; i++) {
         std::string cert = list.certs[i];
         if (cert.rfind("-----BEGIN CERTIFICATE-----", 0) != 0 || cert.size() < 27 + 26 ||
             cert.compare(cert.size() - 26, 26, "-----END CERTIFICATE-----\n") != 0) {
            __builtin_trap();
         }
      }
      SSLFreeCertList(&list);
   } else if (list.count != 0 || list.certs != nullptr) {
      __builtin_trap();
   }
   return 0;
}
