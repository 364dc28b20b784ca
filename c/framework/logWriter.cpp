// The writer base: prefixes, direct and batched output, the flush item, drains and switches.

#include "LogWriter.h"

#include "LogDefault.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "StringUtils.h"
#include "threadId.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Turns messages into output, either at once or through two queues. With batching off, Write
// passes the message straight to Output. With it on, Write appends to the active queue, and the
// poll item runs Flush, which swaps the queues under LogMutex and writes out the filled one
// without it. When the queue reaches its threshold, AnnounceBatchMode stops the poll item and the
// callers drain the active queue themselves. Init has to open the writer first; Shutdown stops the
// poll item, empties both queues and closes.
constexpr const char kLevelLetters[] = "AEWIDTVN";
constexpr const char kThreadSeparator[] = "---------------------------------------\n";
constexpr const char kDefaultShutdownText[] = "*** LOG FILE COMPLETE ***";
constexpr size_t kCallerDrainEvery = 100;
constexpr size_t kCallerDrainLimit = 200;
constexpr size_t kCallerTimedDrainLimit = 100;

// The time stamp of the prefix: the text of StringUtils::GetTimestamp, with the date and time
// of the current second made once per thread.
int PrefixTimestamp(char *out, size_t size, bool utc)
{
   struct Cache {
      time_t second = -1;
      char head[64] = {};
   };
   thread_local Cache caches[2];
   struct timeval now;
   if (gettimeofday(&now, nullptr) != 0) {
      out[0] = '\0';
      return 0;
   }
   // One slot serves local time and one UTC, both per thread, so no lock is needed. Lines of the
   // same second reuse head and differ in the milliseconds: 45678 microseconds add ".045",
   // followed by "Z" for UTC.
   Cache &cache = caches[utc ? 1 : 0];
   if (cache.second != now.tv_sec) {
      struct tm parts;
      if ((utc ? gmtime_r(&now.tv_sec, &parts) : localtime_r(&now.tv_sec, &parts)) == nullptr) {
         out[0] = '\0';
         return 0;
      }
      snprintf(cache.head, sizeof cache.head, "%04d-%02d-%02d%c%02d:%02d:%02d",
               parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, utc ? 'T' : ' ',
               parts.tm_hour, parts.tm_min, parts.tm_sec);
      cache.second = now.tv_sec;
   }
   return snprintf(out, size, "%s.%03d%s", cache.head, int(now.tv_usec / 1000), utc ? "Z" : "");
}

// snprintf answers the length it wanted, or a negative number on failure. With size 100, a result
// of 140 becomes 99, the count that is really in the buffer.
int Clamp(int n, int size)
{
   return n < 0 ? 0 : n >= size ? size - 1 : n;
}

} // namespace

bool LogWriter::PollLogWriter::Run(bool)
{
   running.store(true);
   if (writer_ != nullptr) {
      writer_->Flush();
   }
   running.store(false);
   return true;
}

LogWriter::LogWriter(int kind)
    : kind_(kind), pid_(int(getpid())), pollItem_(new PollLogWriter(this))
{
   pollItem_->SetTimeoutMS(flushIntervalMs_, true);
   // The flush item works only while the writer is enabled and batched.
   pollItem_->Disable(false);
}

LogWriter::~LogWriter()
{
   pollItem_->RemoveFromPollThread(true);
   pollItem_->Forget();
}

void LogWriter::SetLogger(const RCPtr<Logger> &logger)
{
   logger_ = logger;
}

bool LogWriter::ShouldDrop(const LogMessage &)
{
   return false;
}

bool LogWriter::SetSetting(const char *, const char *)
{
   return false;
}

bool LogWriter::GetSetting(const char *, std::string &)
{
   return false;
}

void LogWriter::BeginOutput(const LogMessage &) {}

void LogWriter::EndOutput() {}

bool LogWriter::LoggerStarted() const
{
   return logger_ && logger_->IsStarted();
}

bool LogWriter::ParseNumber(const char *text, uint32_t &value)
{
   if (text == nullptr) {
      return false;
   }
   char *end = nullptr;
   const unsigned long long n = strtoull(text, &end, 0);
   if (end == text) {
      return false;
   }
   // Large numbers saturate, but the top 2^32 values of the 64-bit range keep their low half,
   // which lets small negative numbers through: "5000000000" gives UINT32_MAX, "-5" gives
   // 0xFFFFFFFB and "-1" the bits of INFINITE. Text after the digits is ignored, so "10ms" gives
   // 10.
   value = n > UINT32_MAX && n < 0xFFFFFFFF00000000ull ? UINT32_MAX : uint32_t(n);
   return true;
}

// Without a function name the result is blank padding as wide as the last prefix, for continuation
// lines. Otherwise a separator line comes first when the thread differs from the previous one; 0
// in lastThreadId_ means there was none yet. The returned length stays below size, so callers can
// append at that place.
int LogWriter::FormatPrefix(char *buffer, int size, const char *function, int level)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   if (function == nullptr || *function == '\0') {
      return Clamp(snprintf(buffer, size_t(size), "%*s", prefixWidth_.load(), ""), size);
   }
   const VMThreadId thread = GetCurrentThreadId();
   const char *separator = "";
   const VMThreadId previous = lastThreadId_.exchange(thread);
   if (previous != thread && previous != 0) {
      separator = kThreadSeparator;
   }
   char stamp[64];
   PrefixTimestamp(stamp, sizeof stamp, logger_ && !logger_->UsesLocalTime());
   char shortName[128];
   const int n =
       snprintf(buffer, size_t(size), "%s%s <%08lX> [%04X] %c %s: ", separator, stamp,
                static_cast<unsigned long>(thread), unsigned(pid_), kLevelLetters[level & 7],
                StringUtils::ShortFunctionName(function, shortName, sizeof shortName));
   const int length = Clamp(n, size);
   // The width on the line itself, for continuation lines.
   prefixWidth_.store(std::max(0, length - int(strlen(separator))));
   return length;
}

bool LogWriter::OutputText(int level, const char *text)
{
   RCPtr<LogMessage> message = MakeMessage(logger_.Get(), level, text, -1);
   return Output(*message);
}

bool LogWriter::OutputPrefixed(const char *function, int level, const char *text)
{
   char line[LogMessage::kTextSize];
   // At least one byte is left after the prefix, for the NUL. If a long text pushes the newline
   // out, LogMessage::Init puts one back.
   const int n = FormatPrefix(line, sizeof line, function, level);
   snprintf(line + n, sizeof line - size_t(n), "%s\n", text);
   return OutputText(level, line);
}

bool LogWriter::Init()
{
   if (initialized_.load()) {
      return true;
   }
   // On failure initialized_ stays false, and the logger passes this writer over when it hands out
   // messages.
   if (!Open()) {
      return false;
   }
   LoggerManager::GetPollThread()->AddItemWithEvent(pollItem_.Get(), nullptr, flushIntervalMs_);
   initialized_.store(true);
   if (writeInitText_) {
      if (!initText_.empty()) {
         OutputPrefixed("Bool LogWriter::Init()", kLogAlways, initText_.c_str());
      }
      writeInitText_ = false;
   }
   return true;
}

void LogWriter::Dropped()
{
   queues_[activeQueue_].dropped++;
}

// The queues rely on the caller holding LogMutex, as the log entry points do. A false result means
// that the message was counted as dropped, and a later Drain reports the count. ShouldDrop is
// asked in batch mode alone.
bool LogWriter::Write(const RCPtr<LogMessage> &message)
{
   if (!enabled_.load()) {
      Dropped();
      return false;
   }
   if (!batchMode_.load()) {
      BeginOutput(*message);
      Output(*message);
      EndOutput();
      return true;
   }
   if (shuttingDown_.load() || ShouldDrop(*message)) {
      Dropped();
      return false;
   }
   Queue &queue = queues_[activeQueue_];
   queue.messages.push_back(message);
   if (batchAnnounced_) {
      // The poll thread fell behind: the callers write the queue out themselves.
      if (queue.Size() % kCallerDrainEvery == 0) {
         Drain(queue, kCallerDrainLimit);
         batchClock_.GetTimerCount(VMTimer::kStartRunning);
      } else if (batchClock_.GetElapsedMS() >= flushIntervalMs_) {
         Drain(queue, kCallerTimedDrainLimit);
         batchClock_.GetTimerCount(VMTimer::kStartRunning);
      }
   } else if (queue.Size() >= queueThreshold_.load()) {
      AnnounceBatchMode();
   }
   return true;
}

void LogWriter::AnnounceBatchMode()
{
   batchClock_.GetTimerCount(VMTimer::kStartRunning);
   if (!pollDisabledForBatch_) {
      pollItem_->Disable(false);
      pollDisabledForBatch_ = true;
   }
   // A flush may still be writing outside LogMutex, and the notice below goes straight to Output.
   // On this return batchAnnounced_ stays false, so a later Write tries again.
   if (pollItem_->running.load()) {
      return;
   }
   OutputText(kLogAlways, "\n***** BATCH MODE ENABLED *****\n\n");
   batchAnnounced_ = true;
}

void LogWriter::Flush()
{
   int drain;
   {
      VMMutexHolder hold(LogMutex());
      if (!enabled_.load() || !batchMode_.load()) {
         return;
      }
      std::swap(activeQueue_, otherQueue_);
      drain = otherQueue_;
   }
   // Callers keep appending to the other queue meanwhile.
   Drain(queues_[drain], SIZE_MAX);
}

void LogWriter::Drain(Queue &queue, size_t limit)
{
   if (queue.Empty() || limit == 0) {
      return;
   }
   BeginOutput(*queue.messages[queue.head]);
   size_t written = 0;
   while (written < limit && !queue.Empty()) {
      // head moves on instead of erasing from the front, and the slots are freed once the queue is
      // empty. With 250 queued and a limit of 200, head ends at 200 and 50 messages wait. Null
      // entries do not count toward the limit.
      RCPtr<LogMessage> message = std::move(queue.messages[queue.head++]);
      if (message) {
         Output(*message);
         written++;
      }
   }
   if (queue.Empty()) {
      queue.messages.clear();
      queue.head = 0;
   }
   if (queue.dropped > 0) {
      char text[128];
      snprintf(text, sizeof text, "\n%s Dropped %d messages %s\n\n", "*******", queue.dropped,
               "*******");
      queue.dropped = 0;
      OutputText(kLogInfo, text);
   }
   EndOutput();
}

// The other queue holds the older messages, so it goes first to keep their order. The second swap
// restores the roles.
void LogWriter::DrainAll()
{
   Drain(queues_[otherQueue_], SIZE_MAX);
   std::swap(activeQueue_, otherQueue_);
   Drain(queues_[otherQueue_], SIZE_MAX);
   std::swap(activeQueue_, otherQueue_);
}

// shuttingDown_ is set first so that batched writes are turned away. The poll item is removed
// before the queues are emptied, so that no flush works on them at the same time.
bool LogWriter::Shutdown()
{
   shuttingDown_.store(true);
   pollItem_->RemoveFromPollThread(true);
   DrainAll();
   // A writer that never opened has no file or socket to close the log in.
   if (initialized_.load()) {
      OutputPrefixed("Logger Shutdown", kLogAlways,
                     shutdownText_.empty() ? kDefaultShutdownText : shutdownText_.c_str());
   }
   initialized_.store(false);
   return Close();
}

// Flush returns early once the writer is disabled or unbatched, so switching off has to drain
// before the flag changes. Switching on sets the flag first and starts the poll item last.
template <class Store> void LogWriter::Switch(bool on, Store store)
{
   if (!on) {
      pollItem_->Disable(true);
      DrainAll();
      store();
   } else {
      store();
      DrainAll();
      pollItem_->Enable();
   }
}

bool LogWriter::SetEnabled(bool enabled)
{
   VMMutexHolder hold(LogMutex());
   if (enabled_.load() != enabled) {
      Switch(enabled, [this, enabled] { enabled_.store(enabled); });
   }
   return true;
}

bool LogWriter::SetBatchMode(bool batchMode)
{
   VMMutexHolder hold(LogMutex());
   if (batchMode_.load() != batchMode) {
      Switch(batchMode, [this, batchMode] { batchMode_.store(batchMode); });
   }
   return true;
}

bool LogWriter::SetQueueThreshold(uint32_t count)
{
   VMMutexHolder hold(LogMutex());
   if (queueThreshold_.load() != count) {
      pollItem_->Disable(true);
      DrainAll();
      queueThreshold_.store(count);
      pollItem_->Enable();
   }
   return true;
}

bool LogWriter::SetFlushInterval(int ms)
{
   VMMutexHolder hold(LogMutex());
   // Write uses this value as well, for the timed drains done by the callers.
   flushIntervalMs_ = ms;
   pollItem_->SetTimeoutMS(ms, false);
   return true;
}

bool LogWriter::SetInitText(const std::string &text)
{
   VMMutexHolder hold(LogMutex());
   if (LoggerStarted() || text.empty()) {
      return false;
   }
   initText_ = text;
   return true;
}

bool LogWriter::SetShutdownText(const std::string &text)
{
   VMMutexHolder hold(LogMutex());
   if (LoggerStarted() || text.empty()) {
      return false;
   }
   shutdownText_ = text;
   return true;
}
