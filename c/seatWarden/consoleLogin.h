// Which utmp records are console logins on a local X display: a user process whose host field is
// ":N" (N a decimal display number that fits an int, text after it allowed as in ":0.0"), without
// "127.0.0.1" in it, and with a user name. The fields are read within their fixed sizes, NUL or
// not. Whether the user exists is the caller's check.
#pragma once

#include <string>
#include <vector>
#include <utmpx.h>

struct ConsoleLogin {
   int display = -1;
   std::string user;
   std::string line;
   std::string host;
};

// True, with the login's fields, when the record is a candidate console login.
bool consoleLoginOf(const struct utmpx &record, ConsoleLogin &login);

// A utmp text field as a string, cut at its first NUL or its size.
std::string utmpField(const char *field, size_t size);

// Whether the login record can be believed: any user with a pty may write a record through the
// system's utmp helper, naming any host, so the record's process (pid) must be a live process
// of root's that belongs to that display: its environment's DISPLAY, or an argument of its
// command line, is ":display" (a screen number after a dot allowed). procRoot: "/proc", or a
// test's tree of the same layout.
bool consoleSessionProcess(int pid, int display, const std::string &procRoot = "/proc");
