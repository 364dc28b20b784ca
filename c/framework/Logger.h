// A named logger: a level, a set of writers (one per kind, visited in kind order) and the
// settings sources that shape them. Each line is formatted once, with the prefix of the first
// open writer, into a pooled message that every open writer receives. A logger is created
// unstarted (LoggerManager::CreateLogger); settings may create writers until Start, which
// applies all settings, opens the writers and writes four start-up lines. Only levels, Boolean
// switches, batch mode and the file writer's numeric limits change after that, through settings.
// Every public operation runs under LogMutex(); the logging operations themselves do no locking
// (the entry points of LogDefault.h do).
#pragma once

#include "LogDefault.h"
#include "LogMessage.h"
#include "LogWriter.h"
#include "RCPtr.h"

#include <atomic>
#include <cstdarg>
#include <list>
#include <map>
#include <string>
#include <vector>

class SettingsReader;

class Logger : public RCObject {
 public:
   Logger(const std::string &name, const std::string &appName,
          const RCPtr<LogMessageManager> &messageManager);
   ~Logger() override;
   Logger(const Logger &) = delete;
   Logger &operator=(const Logger &) = delete;

   // "ALWAYS" .. "NEVER", "UNKNOWN" above 7.
   static const char *LevelName(int level);

   // Before Start only (false, without effect, once started).
   bool SetEnabled(bool enabled);
   bool SetLevel(int level);
   bool SetUseLocalTime(bool useLocalTime);
   bool SetCreateWriters(bool createWriters);
   bool SetUseTraceSwitch(bool useTraceSwitch);

   // Adds a watched configuration file for the section "<appName>.<name>"; false without an
   // application name or a path.
   bool AddConfigFile(const std::string &path);
   // Applies one settings source (the caller holds LogMutex) or all of them, in order.
   void ApplySettings(const RCPtr<SettingsReader> &reader);
   void ApplyAllSettings();

   // A new writer of the kind; null once started, for a kind that exists or an unknown kind.
   RCPtr<LogWriter> CreateWriter(int kind);
   RCPtr<LogWriter> GetWriter(int kind);
   bool HasWriter(int kind);

   // Applies the settings and opens the writers; true once at least one opened.
   bool Start();
   void LogStartupInfo();

   // One line through every open writer, when started and the level admits it.
   void Log(const char *function, int level, const char *format, ...)
       __attribute__((format(printf, 4, 5)));
   void LogV(const char *function, int level, const char *format, va_list args)
       __attribute__((format(printf, 4, 0)));
   // A hex dump, 16 bytes a line, later lines indented by the prefix.
   void LogHex(const char *function, int level, const void *data, int length);
   void LogToWriter(const char *function, int level, int kind, const char *format, ...)
       __attribute__((format(printf, 5, 6)));
   void LogToWriters(const char *function, int level, const std::vector<int> &kinds,
                     const char *format, ...) __attribute__((format(printf, 5, 6)));

   // Takes the writers and the settings sources out and shuts the writers down.
   void Shutdown();

   const std::string &GetName() const { return name_; }
   const std::string &GetAppName() const { return appName_; }
   int GetLevel() const { return level_.load(); }
   std::string GetLevelSource();
   bool IsStarted() const { return started_.load(); }
   bool IsEnabled() const { return enabled_; }
   bool UsesLocalTime() const { return useLocalTime_.load(); }
   bool CreatesWriters() const { return createWriters_; }
   LogMessageManager *GetMessageManager() const { return messageManager_.Get(); }

 private:
   // Runs change under LogMutex unless the logger has started (false then).
   template <class Change> bool BeforeStart(Change change);
   // A level change from settings: stored, the global level follows, a change line is logged.
   void ApplyLevel(int level, const char *source);
   void ApplyBooleanWriter(const RCPtr<SettingsReader> &reader, int kind, const char *key,
                           const char *tag);
   void ApplyFileSettings(const RCPtr<SettingsReader> &reader);
   void ApplySocketSettings(const RCPtr<SettingsReader> &reader);
   // Formats the line with writer's prefix (the first open one) into a message.
   RCPtr<LogMessage> Format(LogWriter *writer, const char *function, int level, const char *format,
                            va_list args);

   std::map<int, RCPtr<LogWriter>> writers_;
   std::list<RCPtr<SettingsReader>> settingsReaders_;
   const std::string name_;
   const std::string appName_;
   std::atomic<int> level_{kLogInfo};
   std::string levelSource_;
   std::atomic<bool> useLocalTime_{true};
   bool enabled_ = true;
   std::atomic<bool> started_{false};
   bool createWriters_ = true;
   bool useTraceSwitch_ = false;
   RCPtr<LogMessageManager> messageManager_;
};
