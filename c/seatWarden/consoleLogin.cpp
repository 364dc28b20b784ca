#include "consoleLogin.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The NUL-separated entries of a file, or none when it cannot be read.
std::vector<std::string> entriesOf(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::vector<std::string> entries;
   std::string entry;
   while (std::getline(in, entry, '\0')) {
      entries.push_back(entry);
   }
   return entries;
}

// ":N" or ":N.S" naming the display N.
bool namesDisplay(const std::string &text, int display)
{
   const std::string own = ":" + std::to_string(display);
   return text == own ||
          (text.compare(0, own.size(), own) == 0 && text[own.size()] == '.' &&
           text.size() > own.size() + 1 &&
           text.find_first_not_of("0123456789", own.size() + 1) == std::string::npos);
}

bool ownedByRoot(const std::string &statusPath)
{
   std::ifstream in(statusPath);
   std::string line;
   while (std::getline(in, line)) {
      if (line.compare(0, 4, "Uid:") == 0) {
         std::istringstream ids(line.substr(4));
         long real = -1;
         return (ids >> real) && real == 0;
      }
   }
   return false;
}

} // namespace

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

bool consoleSessionProcess(int pid, int display, const std::string &procRoot)
{
   if (pid <= 1) {
      return false;
   }
   const std::string dir = procRoot + "/" + std::to_string(pid);
   if (!ownedByRoot(dir + "/status")) {
      return false;
   }
   for (const std::string &entry : entriesOf(dir + "/environ")) {
      if (entry.compare(0, 8, "DISPLAY=") == 0 && namesDisplay(entry.substr(8), display)) {
         return true;
      }
   }
   for (const std::string &argument : entriesOf(dir + "/cmdline")) {
      if (namesDisplay(argument, display)) {
         return true;
      }
   }
   return false;
}
