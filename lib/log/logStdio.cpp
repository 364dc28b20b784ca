// The standard-output log output: prefixed lines on stdout.

#include "logInt.h"
#include "logOptions.h"
#include "logOutputs.h"

#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Writes log messages to stdout as prefixed lines and builds the output object that does so.
// Log_InitWithStdioSimpleInt turns its arguments into a temporary dictionary, Log_NewStdioOutput
// reads the levels and prefix switches from that and the configuration, and LogInstallOutput
// registers the result. The core then reaches StdioLog through header.logFn. StdioLog joins prefix
// and text in the object's own line buffer, so two calls on the same output must not overlap.
struct StdioOutput {
   LogOutput header; // first: the core's pointer is the output's
   bool useTimeStamps;
   bool useMilliseconds;
   bool useLevelDesignator;
   bool useThreadName;
   bool useOpID;
   char line[kLogPrefixBytes + kLogReplayBytes];
};

void StdioLog(LogOutput *output, LogMsgInfo *info, size_t length, const char *text)
{
   auto *self = reinterpret_cast<StdioOutput *>(output);
   size_t prefix = 0;
   LogLinePrefixParms(self->useTimeStamps, self->useMilliseconds, self->useLevelDesignator,
                      self->useThreadName, self->useOpID, info, kLogPrefixBytes, self->line,
                      &prefix);
   // One byte is held back for the terminator and longer text is cut. After a 40-byte prefix, room
   // is the buffer size minus 41.
   const size_t room = sizeof self->line - prefix - 1;
   const size_t n = length < room ? length : room;
   memcpy(self->line + prefix, text, n);
   self->line[prefix + n] = '\0';
   if (stdout != nullptr) {
      fputs(self->line, stdout);
      fflush(stdout);
   }
}

} // namespace

LogOutput *Log_NewStdioOutput(const char *appPrefix, Dictionary *params, const LogCfgOps *cfg)
{
   // A null prefix is accepted; an empty one is refused before anything is allocated.
   if (appPrefix != nullptr && appPrefix[0] == '\0') {
      return nullptr;
   }
   auto *self = static_cast<StdioOutput *>(Util_SafeCalloc(1, sizeof(StdioOutput)));
   LogOutput &h = self->header;
   h.version = 1;
   h.type = kLogOutputStdio;
   h.typeName = Util_SafeStrdup("stdio");
   h.logFn = StdioLog;
   h.startFn = LogOutputStartNothing;
   h.freeFn = LogOutputFreePlain;
   h.disableThrottlingFn = LogOutputNoThrottling;
   h.setStatsDataFn = LogOutputNoStats;
   h.level = LogGetLevel(appPrefix, nullptr, "log.stdoutLevel", params, cfg, true, VLK_LOG_NONE);
   // Null in place of params makes this threshold come from cfg alone.
   h.stderrLevel =
       LogGetLevel(appPrefix, nullptr, "log.stderrLevel", nullptr, cfg, true, VLK_LOG_NONE);
   auto flag = [&](const char *key) {
      return LogGetBoolVar(appPrefix, nullptr, key, params, cfg, true, false);
   };
   self->useTimeStamps = flag("log.useTimeStamps.stdio");
   self->useMilliseconds = flag("log.useMilliseconds.stdio");
   self->useThreadName = flag("log.useThreadName.stdio");
   self->useOpID = flag("log.useOpID.stdio");
   self->useLevelDesignator = flag("log.useLevelDesignator.stdio");
   return &h;
}

LogOutput *Log_InitWithStdioSimpleInt(const char *appPrefix, const LogCfgOps *cfg,
                                      const char *stdoutLevelName, bool withPrefix)
{
   Dictionary *params = nullptr;
   const bool withLevel = stdoutLevelName != nullptr && stdoutLevelName[0] != '\0';
   if (withLevel || withPrefix) {
      params = Dictionary_Create();
      if (withLevel) {
         // Dictionary_Set takes the address of the value, here of the string pointer. Entries in
         // params are read before cfg, so this level wins over a configured one.
         Dictionary_Set(params, &stdoutLevelName, DictTypeString, "log.stdoutLevel");
      }
      if (withPrefix) {
         const bool on = true;
         // The operation identifier switch is not in this list, so it still follows cfg.
         for (const char *key : {"log.useTimeStamps.stdio", "log.useMilliseconds.stdio",
                                 "log.useThreadName.stdio", "log.useLevelDesignator.stdio"}) {
            Dictionary_Set(params, &on, DictTypeBool, key);
         }
      }
   }
   LogOutput *output = Log_NewStdioOutput(appPrefix, params, cfg);
   if (params != nullptr) {
      // The output keeps only values already read from params, so the dictionary can go before
      // installation.
      Dictionary_Free(params);
   }
   return LogInstallOutput(output, appPrefix, cfg);
}
