// The logger manager singleton.

#include "LoggerManager.h"

#include "VMMutex.h"

#include <new>

namespace {

// Keeps the loggers, the poll thread and the shared message manager in one instance, and publishes
// the default logger's level and time zone as atomics that are read without LogMutex.
// UpdateGlobalLevel refreshes both when the default logger is set, starts or changes its time
// zone. LogMutex guards the manager's map and pointers and also serves the poll thread. Its owner
// may take it again, as CreateLogger does through SetDefaultLogger.
std::atomic<int> gGlobalLevel{0};
// The default logger's time zone, readable without LogMutex (the message cache reads it under its
// own lock, which is taken under LogMutex).
std::atomic<bool> gDefaultLocalTime{true};

} // namespace

int GetGlobalLogLevel()
{
   return gGlobalLevel.load(std::memory_order_relaxed);
}

VMMutex &LogMutex()
{
   // Never destroyed: threads still running at exit may log.
   static VMMutex *lock = new VMMutex(false, "LogMutex");
   return *lock;
}

LoggerManager::LoggerManager() : pollThread_(new VMPollThread("Logger"))
{
   pollThread_->SetMutex(&LogMutex());
}

LoggerManager &LoggerManager::GetInstance()
{
   // Created once and never freed (log calls may come from static destructors).
   static LoggerManager *instance = new (std::nothrow) LoggerManager;
   return *instance;
}

RCPtr<Logger> LoggerManager::CreateLogger(const std::string &name, const std::string &appName,
                                          bool makeDefault)
{
   LoggerManager &m = GetInstance();
   VMMutexHolder hold(LogMutex());
   // An empty or taken name gives a null pointer; the logger already using the name is not
   // returned.
   if (name.empty() || m.loggers_.count(name) != 0) {
      return RCPtr<Logger>();
   }
   if (!m.messageManager_) {
      m.messageManager_ = new LogMessageManager;
   }
   RCPtr<Logger> logger(new Logger(name, appName, m.messageManager_));
   m.loggers_[name] = logger;
   if (makeDefault) {
      SetDefaultLogger(logger);
   }
   return logger;
}

RCPtr<Logger> LoggerManager::GetLogger(const std::string &name)
{
   LoggerManager &m = GetInstance();
   VMMutexHolder hold(LogMutex());
   auto it = m.loggers_.find(name);
   return it == m.loggers_.end() ? RCPtr<Logger>() : it->second;
}

bool LoggerManager::HasLogger(const std::string &name)
{
   return bool(GetLogger(name));
}

RCPtr<Logger> LoggerManager::GetDefaultLogger()
{
   LoggerManager &m = GetInstance();
   VMMutexHolder hold(LogMutex());
   return m.defaultLogger_;
}

bool LoggerManager::SetDefaultLogger(const RCPtr<Logger> &logger)
{
   LoggerManager &m = GetInstance();
   VMMutexHolder hold(LogMutex());
   // Has to come before UpdateGlobalLevel, which ignores a logger that is not the default. A null
   // logger is accepted and brings the global level to 0.
   m.defaultLogger_ = logger;
   UpdateGlobalLevel(logger.Get());
   return true;
}

// Reads defaultLogger_ without locking, so callers hold LogMutex. The level is published as 0
// until the logger has started.
void LoggerManager::UpdateGlobalLevel(Logger *logger)
{
   LoggerManager &m = GetInstance();
   if (logger != m.defaultLogger_.Get()) {
      return;
   }
   gGlobalLevel.store(logger != nullptr && logger->IsStarted() ? logger->GetLevel() : 0);
   gDefaultLocalTime.store(logger == nullptr || logger->UsesLocalTime());
}

RCPtr<VMPollThread> LoggerManager::GetPollThread()
{
   LoggerManager &m = GetInstance();
   m.pollThread_->StartScheduler();
   return m.pollThread_;
}

bool LoggerManager::IsShuttingDown()
{
   return GetInstance().shuttingDown_.load();
}

bool LoggerManager::DefaultUsesLocalTime()
{
   return gDefaultLocalTime.load();
}

LogMessageManager *LoggerManager::GetMessageManager()
{
   LoggerManager &m = GetInstance();
   VMMutexHolder hold(LogMutex());
   if (!m.messageManager_) {
      m.messageManager_ = new LogMessageManager;
   }
   // The bare pointer adds no reference; the instance owns the manager until Shutdown takes it
   // away.
   return m.messageManager_.Get();
}

void LoggerManager::Shutdown()
{
   LoggerManager &m = GetInstance();
   {
      VMMutexHolder hold(LogMutex());
      m.shuttingDown_.store(true);
   }
   // The poll thread stops first, so that no flush runs beside the final drains. The loggers leave
   // the map under the lock and shut down outside it. The message manager goes last, because the
   // writers still make messages for their closing lines.
   m.pollThread_->StopScheduler();
   m.pollThread_->RemoveAllItems(true);
   std::map<std::string, RCPtr<Logger>> loggers;
   {
      VMMutexHolder hold(LogMutex());
      loggers.swap(m.loggers_);
      m.defaultLogger_.Reset();
      gGlobalLevel.store(0);
   }
   for (auto &entry : loggers) {
      entry.second->Shutdown();
   }
   loggers.clear();
   RCPtr<LogMessageManager> messages;
   {
      VMMutexHolder hold(LogMutex());
      messages = std::move(m.messageManager_);
   }
}
