// The command line of seatKeeper (getopt "cd:gmp:r:s:x:", unknown options ignored by the parser;
// main refuses them first, kLauncherUsage) and the checks the launcher makes before it touches
// anything. A display enters file and socket paths,
// so it must be ':' followed by decimal digits only; the desktop identifier and the pipe
// descriptor must be decimal ints.
#pragma once

#include <string>
#include <sys/types.h>

struct LauncherOptions {
   std::string display;     // ":" and the display number
   std::string desktopId;   // decimal text
   std::string xScriptPath; // the X server start script
   int pipeFd = -1;         // read end of the request pipe; -1 when not given
   bool pipeFdValid = true; // false when -p was not a decimal int
   std::string pipeFdText;
   bool prelaunched = false; // -c
   bool ownGreeter = true;   // cleared by -g
   bool vdiMode = true;      // cleared by -m
   int ssoType = 3;          // mapSsoType of -r
};

// The option string and the usage text with one line per option.
extern const char kLauncherOptions[];
extern const char kLauncherUsage[];

// Parses argv from the start (getopt's state is reset first), logging each option at info
// level ("Parse parameter ...").
LauncherOptions parseLauncherOptions(int argc, char *const *argv);

// True for ":" followed by 1 to 9 decimal digits.
bool isValidDisplay(const std::string &display);
// True for 1 to 10 decimal digits whose value fits in an int.
bool parseDecimalInt(const std::string &text, int *value);

// Runs the start-up checks in order and logs the first failure at error level: the display,
// the desktop identifier (present, then decimal), the script path, the pipe descriptor
// (decimal, not negative, open) and a living parent (parentPid not 1). False on a failure.
bool checkLauncherOptions(const LauncherOptions &options, pid_t parentPid);
