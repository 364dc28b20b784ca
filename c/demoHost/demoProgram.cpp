/*
 * Brings up and takes down the process-wide services of a demo program and helps read its command
 * line. SetUpProgram starts threads, preferences, log, poll loop and signal handling in that
 * order; the handler only sets a flag, which the program reads through StopRequested.
 */
#include "demoProgram.h"

#include "config.h"
#include "dictionary.h"
#include "log.h"
#include "logOutputs.h"
#include "preference.h"
#include "preferenceInt.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace demo {

namespace {

// The log file rotates at "log.rotateSize" (10 MB here unless set), keeping "log.keepOld" (3)
// old files, so that what clients cause stays within a fixed space.
constexpr int32_t kRotateBytes = 10 * 1024 * 1024;

// Nothing here clears it, so a stop request lasts until the process ends.
std::atomic<bool> gStop{false};

void onSignal(int)
{
   gStop = true;
}

// Filters by itself, since the log is opened at info level: lower level values are the graver
// ones.
void onErrorLine(int32_t level, const char *line)
{
   if (level <= VLK_LOG_ERROR) {
      fputs(line, stderr);
   }
}

bool startFileLog(const char *name, const std::string &path)
{
   Dictionary *params = Dictionary_Create();
   Dict_SetString(params, path.c_str(), "log.fileName");
   Dict_SetBool(params, true, "log.append");
   Dict_SetLong(params, Config_GetLong(kRotateBytes, "log.rotateSize"), "log.rotateSize");
   LogOutput *output = Log_InitWithFileInt(name, params, nullptr, false);
   Dictionary_Free(params);
   return output != nullptr;
}

} // namespace

// The configuration root comes before startFileLog, which already reads a setting. After a false
// return the poll loop is not up and the signal handlers are not installed.
bool SetUpProgram(const char *name, const ProgramOptions &options, std::string *error)
{
   VThread_Init(name);
   if (!options.configRoot.empty()) {
#ifdef DEMO_ON_SHARED_LIBRARY
      *error = "no configuration root on the shared library";
      return false;
#else
      PreferenceSetRoot(options.configRoot.c_str());
#endif
   }
   Preference_DisableUserPreferences();
   if (options.logFile.empty()) {
      Log_InitWithCustomInt(nullptr, onErrorLine, VLK_LOG_INFO);
   } else if (!startFileLog(name, options.logFile)) {
      *error = "cannot open the log file " + options.logFile;
      return false;
   }
   Poll_InitDefault();
   struct sigaction sa {};
   sa.sa_handler = onSignal;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGINT, &sa, nullptr);
   sigaction(SIGTERM, &sa, nullptr);
   // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
   // process.
   signal(SIGPIPE, SIG_IGN);
   return true;
}

void TearDownProgram()
{
   Poll_Exit();
   Log_Exit();
}

bool StopRequested()
{
   return gStop;
}

int Usage(const char *text, bool asked)
{
   fputs(text, asked ? stdout : stderr);
   return asked ? 0 : 2;
}

// A name that is the last argument counts as absent and leaves *i alone. On success *i rests on
// the value, so the caller's loop increment moves to the next option.
bool OptionValue(int argc, char **argv, int *i, const char *name, std::string *out)
{
   if (strcmp(argv[*i], name) != 0 || *i + 1 >= argc) {
      return false;
   }
   *out = argv[++*i];
   return true;
}

} // namespace demo
