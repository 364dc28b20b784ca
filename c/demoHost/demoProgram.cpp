#include "demoProgram.h"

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

std::atomic<bool> gStop{false};
FILE *gLog = nullptr;

void onSignal(int)
{
   gStop = true;
}

void onLogLine(int32_t level, const char *line)
{
   if (gLog != nullptr) {
      fputs(line, gLog);
      fflush(gLog);
   } else if (level <= VLK_LOG_ERROR) {
      fputs(line, stderr);
   }
}

} // namespace

bool SetUpProgram(const char *name, const ProgramOptions &options, std::string *error)
{
   VThread_Init(name);
   if (!options.configRoot.empty()) {
      PreferenceSetRoot(options.configRoot.c_str());
   }
   Preference_DisableUserPreferences();
   if (!options.logFile.empty()) {
      gLog = fopen(options.logFile.c_str(), "a");
      if (gLog == nullptr) {
         *error = "cannot open the log file " + options.logFile + ": " + strerror(errno);
         return false;
      }
   }
   Log_InitWithCustomInt(nullptr, onLogLine, VLK_LOG_INFO);
   Poll_InitDefault();
   struct sigaction sa {};
   sa.sa_handler = onSignal;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGINT, &sa, nullptr);
   sigaction(SIGTERM, &sa, nullptr);
   signal(SIGPIPE, SIG_IGN);
   return true;
}

void TearDownProgram()
{
   Poll_Exit();
   if (gLog != nullptr) {
      fclose(gLog);
      gLog = nullptr;
   }
}

bool StopRequested()
{
   return gStop;
}

bool OptionValue(int argc, char **argv, int *i, const char *name, std::string *out)
{
   if (strcmp(argv[*i], name) != 0 || *i + 1 >= argc) {
      return false;
   }
   *out = argv[++*i];
   return true;
}

} // namespace demo
