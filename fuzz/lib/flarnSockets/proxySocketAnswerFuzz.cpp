// The proxy socket's reading of an upgrade answer and its hex decoding on any text: an accepted
// answer always names a non-zero decimal port, an upper-case thumbprint without blanks and a
// host; a decoded hex text gives half its length in bytes and re-encodes to the same digits; the
// auxiliary-flow record stays within its fields.
#include "proxySocketInt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void checkHex(const std::string &text)
{
   uint8_t buf[32];
   size_t n = 0;
   if (!ProxySocketHexDecode(text.c_str(), buf, sizeof buf, &n)) {
      if (n != 0) {
         abort();
      }
      return;
   }
   if (n * 2 != strlen(text.c_str()) || n > sizeof buf) {
      abort();
   }
   static const char kDigits[] = "0123456789abcdef";
   for (size_t i = 0; i < n; i++) {
      if (tolower(static_cast<unsigned char>(text[2 * i])) != kDigits[buf[i] >> 4] ||
          tolower(static_cast<unsigned char>(text[2 * i + 1])) != kDigits[buf[i] & 15]) {
         abort();
      }
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string in(reinterpret_cast<const char *>(data), size);
   const std::string text = in.substr(0, strlen(in.c_str()));
   checkHex(text);
   for (const char *host : {"", "server.example"}) {
      ProxySocketSecondary s;
      s.host = host;
      if (ProxySocketReadAnswer(1, 2, text.c_str(), *host == '\0' ? "127.0.0.1" : nullptr, &s)) {
         const unsigned long port = strtoul(s.port.c_str(), nullptr, 10);
         if (s.host.empty() || port == 0 || port > 65535 || s.thumbprint.empty() ||
             s.thumbprint.size() >= sizeof(SSLVerifyParam{}.thumbprint) ||
             s.thumbprint.find(' ') != std::string::npos) {
            abort();
         }
         for (char c : s.thumbprint) {
            if (islower(static_cast<unsigned char>(c))) {
               abort();
            }
         }
      }
      if (s.afAvailable && (s.af.keyLength > sizeof s.af.key || s.af.port == 0 ||
                            memchr(s.af.ip, '\0', sizeof s.af.ip) == nullptr ||
                            memchr(s.af.algo, '\0', sizeof s.af.algo) == nullptr)) {
         abort();
      }
   }
   return 0;
}
