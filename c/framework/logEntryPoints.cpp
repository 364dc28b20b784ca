// The logging entry points: LogMutex() around every call, and a per-thread nesting depth that
// drops a line logged while the same thread is inside a log call (a writer's own error path).

#include "LogDefault.h"

#include "Logger.h"
#include "LoggerManager.h"
#include "VMMutex.h"

namespace {

// Routes log calls to a Logger while one thread at a time holds LogMutex(). An Entry, built by
// each entry point or by the function it forwards to, takes the lock and raises this per-thread
// depth. A depth above 1 means the call came from inside another log call of the same thread, and
// its line is discarded. The lock is taken before that test, so LogMutex() has to be one that its
// owner can take again.
thread_local int tNestingDepth = 0;

// Holds LogMutex() and counts the depth for one entry.
class Entry {
 public:
   // hold_ is built before this body runs, and the destructor body lowers the depth before hold_
   // lets go. An outer call moves the depth from 0 to 1 and is outermost; a call nested in it gets
   // 2 and is not.
   Entry() : hold_(LogMutex()) { outermost_ = ++tNestingDepth == 1; }
   ~Entry() { --tNestingDepth; }
   Entry(const Entry &) = delete;
   Entry &operator=(const Entry &) = delete;
   bool Outermost() const { return outermost_; }

 private:
   VMMutexHolder hold_;
   bool outermost_;
};

} // namespace

void LogDefaultV(const char *function, int level, const char *format, va_list args)
{
   Entry entry;
   if (!entry.Outermost()) {
      return;
   }
   RCPtr<Logger> logger = LoggerManager::GetDefaultLogger();
   if (logger) {
      logger->LogV(function, level, format, args);
   }
}

void LogDefault(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogDefaultV(function, level, format, args);
   va_end(args);
}

void LogDefaultChecked(const char *function, int level, const char *format, ...)
{
   Entry entry;
   if (!entry.Outermost()) {
      return;
   }
   RCPtr<Logger> logger = LoggerManager::GetDefaultLogger();
   // LogV makes the same tests; made here, they spare the va_list setup for a line that would be
   // dropped. With the logger at level 3, a line of level 4 stops here.
   if (!logger || !logger->IsStarted() || logger->GetLevel() < level) {
      return;
   }
   va_list args;
   va_start(args, format);
   logger->LogV(function, level, format, args);
   va_end(args);
}

void LogTo(const RCPtr<Logger> &logger, const char *function, int level, const char *format, ...)
{
   if (!logger) {
      return;
   }
   Entry entry;
   if (!entry.Outermost()) {
      return;
   }
   va_list args;
   va_start(args, format);
   logger->LogV(function, level, format, args);
   va_end(args);
}

void LogHexTo(const RCPtr<Logger> &logger, const char *function, int level, const void *data,
              int length)
{
   if (!logger) {
      return;
   }
   Entry entry;
   if (entry.Outermost()) {
      logger->LogHex(function, level, data, length);
   }
}

void LogHexDefault(const char *function, int level, const void *data, int length)
{
   Entry entry;
   RCPtr<Logger> logger = LoggerManager::GetDefaultLogger();
   if (entry.Outermost() && logger) {
      logger->LogHex(function, level, data, length);
   }
}

void LogToWriterTo(const RCPtr<Logger> &logger, const char *function, int level, int kind,
                   const char *text)
{
   if (!logger) {
      return;
   }
   Entry entry;
   if (entry.Outermost()) {
      // The text goes in as an argument, so a percent sign in it is printed and not read as a
      // conversion.
      logger->LogToWriter(function, level, kind, "%s", text);
   }
}

void LogToWriterDefault(const char *function, int level, int kind, const char *text)
{
   // With no default logger this passes a null pointer, which LogToWriterTo turns away before it
   // builds an Entry.
   LogToWriterTo(LoggerManager::GetDefaultLogger(), function, level, kind, text);
}

void LogToWritersTo(const RCPtr<Logger> &logger, const char *function, int level,
                    const std::vector<int> &kinds, const char *text)
{
   if (!logger) {
      return;
   }
   Entry entry;
   if (entry.Outermost()) {
      logger->LogToWriters(function, level, kinds, "%s", text);
   }
}

void LogToWritersDefault(const char *function, int level, const std::vector<int> &kinds,
                         const char *text)
{
   LogToWritersTo(LoggerManager::GetDefaultLogger(), function, level, kinds, text);
}
