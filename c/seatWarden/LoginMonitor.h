// The console login monitor: watches "/var/run/utmp" with inotify on a thread of its own and
// keeps the console desktop in the manager's table: the first console login on a local X
// display by an existing user adds it (identifier UNMAPPED_CONSOLE_ID until a request maps it),
// and the end of that login (its terminal line gone from utmp) destroys it. While a console line
// is tracked, other logins are not looked at. The service runs it only with "-e".
#pragma once

#include "DesktopMonitor.h"

#include <string>

class LoginMonitor : public DesktopMonitor {
 public:
   static constexpr const char *kUtmpPath = "/var/run/utmp";

   // Starts the thread unless it runs; true when it started one.
   bool start() override;
   // One pass over utmp (the thread's work at start and after each change).
   void checkConsoleLogin();
   // The tracked console line, empty for none.
   std::string trackedLine();

 private:
   void monitor();

   std::string line_; // under the mutex
};
