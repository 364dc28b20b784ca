// The recorder's readers of the agent's configuration files on any text: the session-mode and
// IPv6 scans, and the single-sign-on name format with the login name it gives. The format is
// one line; the login name replaces at most one "[username]" and one "[domain]" of it, and
// nothing of the names themselves.

#include "recorderConfig.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

size_t Count(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string text(reinterpret_cast<const char *>(data), size);
   bool multi = false;
   bool ipv6 = false;
   std::istringstream a(text);
   recorderConfig::ScanMultipleSession(a, multi);
   std::istringstream b(text);
   recorderConfig::ScanIPv6(b, ipv6);
   if (ipv6 && text.find("USE_IPV6=true") == std::string::npos) {
      abort();
   }
   std::istringstream c(text);
   const std::string format = recorderConfig::ScanSsoUserFormat(c);
   if (format.find('\n') != std::string::npos) {
      abort();
   }
   // Names that hold both markers: a second pass over them would show.
   const std::string user = "<[username][domain]>";
   const std::string domain = "{[domain][username]}";
   const std::string full = recorderConfig::FullUserName(format, user, domain);
   if (format.empty()) {
      if (full != user) {
         abort();
      }
   } else if (format.find("[username]") == std::string::npos) {
      if (!full.empty()) {
         abort();
      }
   } else {
      const bool hasDomain = format.find("[domain]") != std::string::npos;
      const size_t expected =
          format.size() - 10 + user.size() + (hasDomain ? domain.size() - 8 : 0);
      if (full.size() != expected || Count(full, "<[username][domain]>") < 1 ||
          (hasDomain && Count(full, "{[domain][username]}") < 1)) {
         abort();
      }
   }
   return 0;
}
