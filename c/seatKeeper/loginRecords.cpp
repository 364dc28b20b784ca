// The login and logout records and the session's virtual terminal.

#include "launcherState.h"
#include "loginRoads.h"

#include "agentLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/vt.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

namespace {

constexpr const char kWtmpPath[] = "/var/log/wtmp";

template <size_t N>
void copyField(char (&field)[N], const std::string &text)
{
   strncpy(field, text.c_str(), N);
}

} // namespace

void writeWtmpRecord(bool login, const std::string &user)
{
   struct utmpx record;
   memset(&record, 0, sizeof record);
   record.ut_type = login ? USER_PROCESS : DEAD_PROCESS;
   record.ut_pid = launcher::mainPid();
   copyField(record.ut_line, launcher::display());
   copyField(record.ut_user, user);
   copyField(record.ut_host, launcher::display());
   struct timeval now;
   gettimeofday(&now, nullptr);
   record.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
   record.ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
   setutxent();
   pututxline(&record);
   endutxent();
   updwtmpx(kWtmpPath, &record);
}

const SessionTerminal &sessionTerminal()
{
   // Opened once, before the first login, and kept for the launcher's life.
   static const SessionTerminal terminal = [] {
      SessionTerminal t;
      const int console = open("/dev/tty1", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (console < 0) {
         LogError("couldn't open console of initial fd: %s\n", strerror(errno));
         return t;
      }
      int number = 0;
      if (ioctl(console, VT_OPENQRY, &number) != 0 || number <= 0) {
         LogError("couldn't open new VT: %s\n", strerror(errno));
         close(console);
         return t;
      }
      const std::string device = "/dev/tty" + std::to_string(number);
      t.fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      const int err = errno;
      close(console);
      if (t.fd < 0) {
         LogError("couldn't open new VT: %s\n", strerror(err));
         return t;
      }
      t.number = number;
      t.device = device;
      return t;
   }();
   return terminal;
}
