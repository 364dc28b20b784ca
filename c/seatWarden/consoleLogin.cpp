#include "consoleLogin.h"

#include <climits>
#include <cstring>

std::string utmpField(const char *field, size_t size)
{
   return std::string(field, strnlen(field, size));
}

bool consoleLoginOf(const struct utmpx &record, ConsoleLogin &login)
{
   if (record.ut_type != USER_PROCESS) {
      return false;
   }
   const std::string host = utmpField(record.ut_host, sizeof record.ut_host);
   const std::string user = utmpField(record.ut_user, sizeof record.ut_user);
   if (host.size() < 2 || host[0] != ':' || host.find("127.0.0.1") != std::string::npos ||
       user.empty()) {
      return false;
   }
   long long display = 0;
   size_t i = 1;
   for (; i < host.size() && host[i] >= '0' && host[i] <= '9'; i++) {
      display = display * 10 + (host[i] - '0');
      if (display > INT_MAX) {
         return false;
      }
   }
   if (i == 1) {
      return false;
   }
   login.display = static_cast<int>(display);
   login.user = user;
   login.line = utmpField(record.ut_line, sizeof record.ut_line);
   login.host = host;
   return true;
}
