// The custom log output: each line handed to a program callback, with the log lock released.

#include "logInt.h"
#include "logOptions.h"
#include "logOutputs.h"

#include "str.h"
#include "util.h"

#include <cstdlib>
#include <string>

namespace {

// Hands each line to a callback of the program, either as level and text or with a filled record
// of time, thread and operation id. The constructors check the arguments and set the extended flag
// to match the one callback they pass; CustomLog picks the callback by that flag alone, so the two
// must agree. The output opens no resource of its own, which is why it uses the shared plain start
// and free functions.
struct CustomOutput {
   LogOutput header; // first: the core's pointer is the output's
   bool extended;
   LogCustomMsgFunc simple;
   LogCustomMsgFuncEx ex;
};

void CustomLog(LogOutput *output, LogMsgInfo *info, size_t length, const char *text)
{
   auto *self = reinterpret_cast<CustomOutput *>(output);
   const std::string line(text, length); // terminated for the call
   LogCustomMsgRecord rec{};
   if (self->extended) {
      rec.level = static_cast<uint8_t>(info->levelEntry->level);
      rec.continuation = info->continuation;
      rec.lineLength = length;
      Str_Snprintf(rec.timeStamp, sizeof rec.timeStamp, "%s%s%s", info->time, info->millis,
                   info->zone);
      Str_Snprintf(rec.threadName, sizeof rec.threadName, "%s", info->threadName);
      Str_Snprintf(rec.opId, sizeof rec.opId, "%s", info->opId);
   }
   // The core calls in with the lock held. Releasing it lets the callback log messages itself
   // without blocking on that lock; the caller expects it held again on return, hence the second
   // call below.
   LogLock(output->state, false);
   if (self->extended) {
      self->ex(&rec, line.c_str());
   } else {
      self->simple(info->levelEntry->level, line.c_str());
   }
   LogLock(output->state, true);
}

LogOutput *NewCustom(const char *typeName, bool extended, LogCustomMsgFunc simple,
                     LogCustomMsgFuncEx ex, int32_t level)
{
   // A level outside VLK_LOG_NONE to VLK_LOG_MAX_LEVEL is refused rather than clamped.
   if (typeName == nullptr || typeName[0] == '\0' || (simple == nullptr && ex == nullptr) ||
       level < VLK_LOG_NONE || level > VLK_LOG_MAX_LEVEL) {
      return nullptr;
   }
   auto *self = static_cast<CustomOutput *>(Util_SafeCalloc(1, sizeof(CustomOutput)));
   LogOutput &h = self->header;
   h.version = 1;
   h.type = kLogOutputCustom;
   h.typeName = Util_SafeStrdup(typeName);
   h.level = level;
   h.stderrLevel = VLK_LOG_NONE;
   h.logFn = CustomLog;
   h.startFn = LogOutputStartNothing;
   h.freeFn = LogOutputFreePlain;
   h.disableThrottlingFn = LogOutputNoThrottling;
   h.setStatsDataFn = LogOutputNoStats;
   self->extended = extended;
   self->simple = simple;
   self->ex = ex;
   return &h;
}

} // namespace

LogOutput *Log_NewCustomOutput(const char *typeName, LogCustomMsgFunc callback, int32_t level)
{
   return NewCustom(typeName, false, callback, nullptr, level);
}

LogOutput *Log_NewCustomOutputEx(const char *typeName, LogCustomMsgFuncEx callback, int32_t level)
{
   return NewCustom(typeName, true, nullptr, callback, level);
}

LogOutput *Log_InitWithCustomInt(const LogCfgOps *cfg, LogCustomMsgFunc callback, int32_t level)
{
   LogOutput *output = Log_NewCustomOutput("custom", callback, level);
   // Refused arguments give null here, which LogInstallOutput returns unchanged.
   return LogInstallOutput(output, nullptr, cfg);
}
