// Loggers: writers by kind, start-up, line formatting and shutdown.

#include "Logger.h"

#include "ConsoleWriters.h"
#include "FileWriter.h"
#include "LoggerManager.h"
#include "ProcessUtils.h"
#include "ProxyWriter.h"
#include "SettingsReader.h"
#include "SocketWriter.h"
#include "StringUtils.h"
#include "VMMutex.h"

#include <cstdio>

namespace {

// Formats a log line once and hands the same message to the writers it is meant for. Settings and
// writers can be changed until Start has opened at least one writer and set started_. From then on
// LogV, LogHex, LogToWriter and LogToWriters check started_ and the level and pass over writers
// that are not open. They read writers_ without locking, so their callers must hold LogMutex, as
// the log entry points and Start do. The names here are indexed by level, and a line passes when
// its level is not above the logger's.
constexpr const char *kLevelNames[] = {"ALWAYS", "ERROR", "WARN",    "INFO",
                                       "DEBUG",  "TRACE", "VERBOSE", "NEVER"};

} // namespace

Logger::Logger(const std::string &name, const std::string &appName,
               const RCPtr<LogMessageManager> &messageManager)
    : name_(name), appName_(appName), messageManager_(messageManager)
{
}

Logger::~Logger() = default;

const char *Logger::LevelName(int level)
{
   return level >= 0 && level <= kLogNever ? kLevelNames[level] : "UNKNOWN";
}

// Runs the change under LogMutex, or refuses with false once the logger has started, so these
// settings stay fixed while lines are being written.
template <class Change> bool Logger::BeforeStart(Change change)
{
   VMMutexHolder hold(LogMutex());
   if (started_.load()) {
      return false;
   }
   change();
   return true;
}

bool Logger::SetEnabled(bool enabled)
{
   return BeforeStart([&] { enabled_ = enabled; });
}

bool Logger::SetLevel(int level)
{
   // The global level needs no update here: it stays 0 until the default logger has started, and
   // Start then publishes the level.
   return BeforeStart([&] { level_.store(level); });
}

bool Logger::SetUseLocalTime(bool useLocalTime)
{
   return BeforeStart([&] {
      useLocalTime_.store(useLocalTime);
      // The manager keeps a copy of the default logger's time zone for the message cache, so a
      // change has to be passed on.
      LoggerManager::UpdateGlobalLevel(this);
   });
}

bool Logger::SetCreateWriters(bool createWriters)
{
   return BeforeStart([&] { createWriters_ = createWriters; });
}

bool Logger::SetUseTraceSwitch(bool useTraceSwitch)
{
   return BeforeStart([&] { useTraceSwitch_ = useTraceSwitch; });
}

std::string Logger::GetLevelSource()
{
   VMMutexHolder hold(LogMutex());
   return levelSource_;
}

RCPtr<LogWriter> Logger::CreateWriter(int kind)
{
   VMMutexHolder hold(LogMutex());
   // A kind can be created once, and not after the start. A refusal is an empty pointer, the same
   // answer as for an unknown kind. The new writer is not open yet; Start calls its Init.
   if (started_.load() || writers_.count(kind) != 0) {
      return RCPtr<LogWriter>();
   }
   RCPtr<LogWriter> writer;
   switch (kind) {
   case kDebugWriter:
      writer = new DebugWriter;
      break;
   case kFileWriter:
      writer = new FileWriter;
      break;
   case kProxyWriter:
      writer = new ProxyWriter;
      break;
   case kSocketWriter:
      writer = new SocketWriter;
      break;
   case kStdOutWriter:
      writer = new StdOutWriter;
      break;
   case kStdErrWriter:
      writer = new StdErrWriter;
      break;
   default:
      return RCPtr<LogWriter>();
   }
   writer->SetLogger(RCPtr<Logger>(this));
   writers_[kind] = writer;
   return writer;
}

RCPtr<LogWriter> Logger::GetWriter(int kind)
{
   VMMutexHolder hold(LogMutex());
   auto it = writers_.find(kind);
   return it == writers_.end() ? RCPtr<LogWriter>() : it->second;
}

bool Logger::HasWriter(int kind)
{
   return bool(GetWriter(kind));
}

bool Logger::Start()
{
   VMMutexHolder hold(LogMutex());
   if (started_.load()) {
      return true;
   }
   ApplyAllSettings();
   if (!enabled_) {
      return false;
   }
   bool opened = false;
   for (auto &entry : writers_) {
      // Init stands on the left so that it runs for every writer; the other way round, || would
      // skip the rest after the first success. One open writer is enough to start.
      opened = entry.second->Init() || opened;
   }
   if (!opened) {
      return false;
   }
   // This has to come before the next calls: UpdateGlobalLevel publishes 0 for a logger that has
   // not started, and LogV would drop the startup lines.
   started_.store(true);
   createWriters_ = false;
   LoggerManager::UpdateGlobalLevel(this);
   LogStartupInfo();
   return true;
}

void Logger::LogStartupInfo()
{
   Log("Logger::LogStartupInfo()", kLogAlways, "%s%s\n", GetVersionString().c_str(),
       ", buildtype=release/64-bit");
   Log("@OS Version", kLogAlways, "%s%s\n", GetSystemDescription().c_str(), "");
   const bool local = useLocalTime_.load();
   Log("@Time Zone", kLogAlways, "%ls, %s time is %s\n", StringUtils::GetTimeZoneText().c_str(),
       local ? "UTC" : "Local", StringUtils::GetTimestampString(local).c_str());
   Log("@Log Level", kLogAlways, "%s (read from %s)\n", LevelName(level_.load()),
       levelSource_.c_str());
}

// Uses up args, so a caller can format once for each va_start. vsnprintf answers the length it
// wanted, so n is capped: a text too long for the buffer gives a message of sizeof line - 1
// characters.
RCPtr<LogMessage> Logger::Format(LogWriter *writer, const char *function, int level,
                                 const char *format, va_list args)
{
   char line[LogMessage::kTextSize];
   int n = writer->FormatPrefix(line, sizeof line, function, level);
   const int text = vsnprintf(line + n, sizeof line - size_t(n), format, args);
   if (text > 0) {
      n = std::min(n + text, int(sizeof line) - 1);
   }
   return MakeMessage(this, level, line, n);
}

void Logger::LogV(const char *function, int level, const char *format, va_list args)
{
   if (!started_.load() || level_.load() < level) {
      return;
   }
   RCPtr<LogMessage> message;
   // The map is walked in order of kind. The first open writer supplies the prefix, and the others
   // get the same message object, so a writer must not alter its text.
   for (auto &entry : writers_) {
      LogWriter *writer = entry.second.Get();
      if (writer == nullptr || !writer->IsInitialized()) {
         continue;
      }
      if (!message) {
         message = Format(writer, function, level, format, args);
      }
      writer->Write(message);
   }
}

void Logger::Log(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(function, level, format, args);
   va_end(args);
}

void Logger::LogHex(const char *function, int level, const void *data, int length)
{
   if (!started_.load() || level_.load() < level) {
      return;
   }
   RCPtr<LogMessage> message;
   for (auto &entry : writers_) {
      LogWriter *writer = entry.second.Get();
      if (writer == nullptr || !writer->IsInitialized()) {
         continue;
      }
      if (!message) {
         char line[LogMessage::kTextSize];
         const int n = writer->FormatPrefix(line, sizeof line, function, level);
         // The width is read after FormatPrefix, which has just set it for this line.
         const int dump = StringUtils::HexDump(line + n, int(sizeof line) - n, data, length, 16,
                                               -writer->GetPrefixWidth());
         message = MakeMessage(this, level, line, n + dump);
      }
      writer->Write(message);
   }
}

void Logger::LogToWriter(const char *function, int level, int kind, const char *format, ...)
{
   if (!started_.load() || level_.load() < level) {
      return;
   }
   auto it = writers_.find(kind);
   if (it == writers_.end() || !it->second->IsInitialized()) {
      return;
   }
   va_list args;
   va_start(args, format);
   RCPtr<LogMessage> message = Format(it->second.Get(), function, level, format, args);
   va_end(args);
   it->second->Write(message);
}

void Logger::LogToWriters(const char *function, int level, const std::vector<int> &kinds,
                          const char *format, ...)
{
   if (!started_.load() || level_.load() < level) {
      return;
   }
   RCPtr<LogMessage> message;
   va_list args;
   va_start(args, format);
   // A kind without an open writer is passed over, and a kind listed twice gets the message twice.
   for (int kind : kinds) {
      auto it = writers_.find(kind);
      if (it == writers_.end() || !it->second->IsInitialized()) {
         continue;
      }
      if (!message) {
         message = Format(it->second.Get(), function, level, format, args);
      }
      it->second->Write(message);
   }
   va_end(args);
}

// The writers are taken out under the lock but shut down without it, since their Shutdown deals
// with the poll thread, which has LogMutex as its own mutex. A line logged meanwhile finds
// writers_ empty and goes nowhere, and a second call finds nothing to shut down.
void Logger::Shutdown()
{
   std::map<int, RCPtr<LogWriter>> writers;
   std::list<RCPtr<SettingsReader>> readers;
   {
      VMMutexHolder hold(LogMutex());
      writers.swap(writers_);
      readers.swap(settingsReaders_);
   }
   for (auto &entry : writers) {
      entry.second->Shutdown();
   }
}
