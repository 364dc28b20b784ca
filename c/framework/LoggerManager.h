// The process's one logger manager (never freed): the loggers by name, the default logger whose
// level is the global level while it is started, the message cache they share and the "Logger"
// poll thread (locked by LogMutex()) that drains batched writers, scans log folders, watches
// configuration files and releases idle message blocks.
#pragma once

#include "Logger.h"
#include "RCPtr.h"
#include "VMPollThread.h"

#include <atomic>
#include <map>
#include <string>

class LoggerManager {
 public:
   virtual ~LoggerManager() = default;
   LoggerManager(const LoggerManager &) = delete;
   LoggerManager &operator=(const LoggerManager &) = delete;

   static LoggerManager &GetInstance();

   // A new, unstarted logger (the default one with makeDefault); null for an empty or a taken
   // name.
   static RCPtr<Logger> CreateLogger(const std::string &name, const std::string &appName,
                                     bool makeDefault);
   static RCPtr<Logger> GetLogger(const std::string &name);
   static bool HasLogger(const std::string &name);
   static RCPtr<Logger> GetDefaultLogger();
   // Stores it; the global level becomes its level when it is started, else 0.
   static bool SetDefaultLogger(const RCPtr<Logger> &logger);
   // The "Logger" poll thread, its scheduler started when it is not running.
   static RCPtr<VMPollThread> GetPollThread();
   static bool IsShuttingDown();
   // Stops the poll thread, takes every logger out and shuts them down, in name order.
   static void Shutdown();

   // The message manager the loggers share (made on first use).
   static LogMessageManager *GetMessageManager();
   // Whether the default logger (if any) writes local times; for the message cache's own lines
   // (no lock taken).
   static bool DefaultUsesLocalTime();
   // When logger is the default one: the global level and time zone follow it (called when its
   // level, time zone or start changes).
   static void UpdateGlobalLevel(Logger *logger);

 private:
   LoggerManager();

   RCPtr<Logger> defaultLogger_;
   std::map<std::string, RCPtr<Logger>> loggers_;
   RCPtr<LogMessageManager> messageManager_;
   RCPtr<VMPollThread> pollThread_;
   std::atomic<bool> shuttingDown_{false};
};
