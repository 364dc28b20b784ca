// The console login filter on arbitrary utmp records (the input's bytes laid over a record,
// zero-filled) and the check of DPI texts: the first byte picks. A console login keeps every
// field within its record field and has a display number that is not negative; a DPI text is
// allowed exactly when it holds no control character.

#include "DesktopInstanceMgr.h"
#include "consoleLogin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   if (data[0] % 2 == 0) {
      struct utmpx record;
      memset(&record, 0, sizeof record);
      memcpy(&record, data + 1, std::min(size - 1, sizeof record));
      ConsoleLogin login;
      if (consoleLoginOf(record, login) &&
          (login.display < 0 || login.user.empty() || login.user.size() > sizeof record.ut_user ||
           login.line.size() > sizeof record.ut_line || login.host.size() > sizeof record.ut_host ||
           login.host[0] != ':')) {
         abort();
      }
      return 0;
   }
   const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
   bool plain = true;
   for (const char c : text) {
      plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
   }
   if (Desktop::dpiTextAllowed(text) != plain) {
      abort();
   }
   return 0;
}
