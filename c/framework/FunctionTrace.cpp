// Function traces.

#include "FunctionTrace.h"

#include "Logger.h"
#include "LoggerManager.h"

#include <cstdio>

FunctionTrace::FunctionTrace(int level, const char *function, Logger *logger)
    : function_(function), exitText_(), enterLevel_(level), exitLevel_(level), logger_(logger)
{
   if (Admits(level)) {
      LogTo(logger_, function_, level, "Enter\n");
   }
}

FunctionTrace::FunctionTrace(int level, const char *function, Logger *logger, const char *format,
                             ...)
    : function_(function), exitText_(), enterLevel_(level), exitLevel_(level), logger_(logger)
{
   if (!Admits(level)) {
      return;
   }
   char text[1024];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   LogTo(logger_, function_, level, "Enter - %s", text);
}

bool FunctionTrace::Admits(int level)
{
   if (!logger_) {
      if (!IsLogLevelEnabled(level)) {
         return false;
      }
      logger_ = LoggerManager::GetDefaultLogger();
   }
   return logger_ && logger_->IsStarted() && logger_->GetLevel() >= level;
}

int FunctionTrace::SetExitText(int level, const char *format, ...)
{
   if (!Admits(level)) {
      return 0;
   }
   exitLevel_ = level;
   va_list args;
   va_start(args, format);
   const int n = vsnprintf(exitText_, sizeof exitText_, format, args);
   va_end(args);
   return n;
}

FunctionTrace::~FunctionTrace()
{
   if (!logger_ || !logger_->IsStarted()) {
      return;
   }
   const int level = logger_->GetLevel();
   char elapsed[32] = "";
   if (timing) {
      snprintf(elapsed, sizeof elapsed, "(%dms)", int(clock_.GetElapsedMS()));
   }
   if (exitText_[0] != '\0') {
      if (level < enterLevel_) {
         if (level >= exitLevel_) {
            LogTo(logger_, function_, exitLevel_, "%s", exitText_);
         }
      } else if (level >= exitLevel_) {
         LogTo(logger_, function_, exitLevel_, "Exit%s - %s", elapsed, exitText_);
      }
   } else if (level >= enterLevel_) {
      LogTo(logger_, function_, enterLevel_, "Exit%s\n", elapsed);
   }
}
