#include "LoggerWrapper.h"

#include "agentLog.h"
#include "config.h"
#include "dictionary.h"
#include "logCfg.h"
#include "logOutputs.h"
#include "productState.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {

struct LevelName {
   const char *name;
   int32_t level;
};

constexpr LevelName kLevels[] = {
    {"error", VLK_LOG_ERROR}, {"warn", VLK_LOG_WARNING},  {"info", VLK_LOG_INFO},
    {"debug", VLK_LOG_DEBUG}, {"trace", VLK_LOG_DEBUG_01}, {"verbose", VLK_LOG_DEBUG_01 + 1},
};

constexpr int32_t kDefaultLevel = VLK_LOG_INFO;
constexpr int32_t kKeepOldFiles = 50;
constexpr size_t kChildChunkBytes = 1024;
constexpr int kReaderWaitMs = 1000;

// Set by the first StartLogRedirect of the process, never cleared.
std::atomic_flag gRedirectStarted = ATOMIC_FLAG_INIT;
std::mutex gInstanceLock;

const LevelName *FindLevel(const std::string &name)
{
   for (const LevelName &l : kLevels) {
      if (name == l.name) {
         return &l;
      }
   }
   return nullptr;
}

} // namespace

std::atomic<LoggerWrapper *> LoggerWrapper::m_Instance{nullptr};

LoggerWrapper *LoggerWrapper::Instance(const std::string &loggerName)
{
   LoggerWrapper *current = m_Instance.load(std::memory_order_acquire);
   if (current != nullptr) {
      return current;
   }
   std::lock_guard<std::mutex> hold(gInstanceLock);
   current = m_Instance.load(std::memory_order_relaxed);
   if (current == nullptr) {
      current = new LoggerWrapper(loggerName);
      m_Instance.store(current, std::memory_order_release);
   }
   return current;
}

void LoggerWrapper::DestroyInstance()
{
   std::lock_guard<std::mutex> hold(gInstanceLock);
   delete m_Instance.exchange(nullptr, std::memory_order_acq_rel);
}

LoggerWrapper *LoggerWrapper::Current()
{
   return m_Instance.load(std::memory_order_acquire);
}

LoggerWrapper::LoggerWrapper(const std::string &loggerName) : m_LoggerName(loggerName)
{
   Dictionary *params = Dictionary_Create();
   const std::string fileNameKey = loggerName + ".log.filename";
   VLKLogLevel(loggerName);
   const int32_t level = m_LogLevel.load();
   m_DumpData = level == VLK_LOG_DEBUG_01 || level == VLK_LOG_DEBUG_01 + 1;
   Dict_SetString(params, fileNameKey.c_str(), "log.config");
   Dict_SetString(params, loggerName.c_str(), "log.suffix");
   Dict_SetLong(params, kKeepOldFiles, "log.keepOld");
   Dict_SetString(params, "debug2", "log.fileLevel");
   Log_SetProductInfo(ProductState_GetName(), ProductState_GetVersion(),
                      ProductState_GetBuildNumberString(), ProductState_GetCompilationOption());
   Log_InitWithFileInt(loggerName.c_str(), params, Log_CfgInterface(), true);
   Log_SetLogLevel(0, level);
   Dictionary_Free(params);
   LogInfo("Log level of %s is %s\n", loggerName.c_str(), GetLevelString(level));
}

LoggerWrapper::~LoggerWrapper()
{
   // The process-wide instance no longer names a deleted wrapper; the next Instance makes one.
   LoggerWrapper *self = this;
   m_Instance.compare_exchange_strong(self, nullptr);
   m_RedirectRunning.store(false);
   if (m_RedirectThread.joinable()) {
      m_RedirectThread.join();
   }
   CloseLogPipe();
   Log_Exit();
}

void LoggerWrapper::VLKLogLevel(const std::string &loggerName)
{
   char *value = Config_GetString("info", "%s.log.logLevel", loggerName.c_str());
   m_LogLevel.store(kDefaultLevel);
   if (value != nullptr) {
      SetLevel(value);
      free(value);
   }
}

void LoggerWrapper::SetLevel(const std::string &levelName)
{
   const LevelName *l = FindLevel(levelName);
   if (l != nullptr) {
      m_LogLevel.store(l->level);
   }
}

const char *LoggerWrapper::GetLevelString(int32_t level)
{
   for (const LevelName &l : kLevels) {
      if (l.level == level) {
         return l.name;
      }
   }
   return "unsupported";
}

void LoggerWrapper::ChangeLogLevel(const std::string &levelName)
{
   const int32_t old = m_LogLevel.load();
   SetLevel(levelName);
   const int32_t now = m_LogLevel.load();
   if (now == old) {
      return;
   }
   Log_SetLogLevel(0, now);
   LogInfo("Change log level from %s to %s\n", GetLevelString(old), levelName.c_str());
}

void LoggerWrapper::DumpData(const char *title, const void *data, int32_t length, bool force)
{
   if (!m_DumpData && !force) {
      return;
   }
   if (length <= 0) {
      if (title != nullptr) {
         LogDebug("%s\n", title);
      }
      return;
   }
   const size_t titleLength = title != nullptr ? strlen(title) : 0;
   const size_t size = 3 * size_t(length) + (title != nullptr ? titleLength + 2 : 1);
   char *text = static_cast<char *>(calloc(size, 1));
   if (text == nullptr) {
      LogError("Failed to dump data, bad calloc %d buffer",
               size > size_t(INT_MAX) ? INT_MAX : static_cast<int>(size));
      return;
   }
   char *out = text;
   if (title != nullptr) {
      memcpy(out, title, titleLength);
      out += titleLength;
      *out++ = '\n';
   }
   static constexpr char kDigits[] = "0123456789abcdef";
   const auto *bytes = static_cast<const unsigned char *>(data);
   for (int32_t i = 0; i < length; i++) {
      *out++ = kDigits[bytes[i] >> 4];
      *out++ = kDigits[bytes[i] & 15];
      *out++ = ' ';
   }
   LogDebug("%s\n", text);
   free(text);
}

bool LoggerWrapper::OpenLogPipe()
{
   if (pipe2(m_LogPipe, O_CLOEXEC) != 0) {
      m_LogPipe[0] = m_LogPipe[1] = -1;
      LogError("Failed to create log pipe.\n");
      return false;
   }
   if (m_LogPipe[0] > 0) {
      const int flags = fcntl(m_LogPipe[0], F_GETFL);
      fcntl(m_LogPipe[0], F_SETFL, flags | O_NONBLOCK);
   }
   return true;
}

void LoggerWrapper::StartLogRedirect()
{
   if (gRedirectStarted.test_and_set()) {
      LogInfo("Log redirection thread is already started.\n");
      return;
   }
   m_RedirectRunning.store(true);
   OpenLogPipe();
   m_RedirectThread = std::thread(&LoggerWrapper::LogRedirectThread, this);
}

void LoggerWrapper::CloseLogPipe()
{
   for (int &fd : m_LogPipe) {
      if (fd > 0) {
         close(fd);
         fd = -1;
      }
   }
}

void LoggerWrapper::LogRedirectThread()
{
   const int readFd = m_LogPipe[0];
   if (readFd == -1) {
      LogError("Log pipe is not opened correctly, return.\n");
      return;
   }
   char chunk[kChildChunkBytes + 1];
   while (m_RedirectRunning.load()) {
      struct pollfd p = {readFd, POLLIN, 0};
      const int ready = poll(&p, 1, kReaderWaitMs);
      if (ready < 0) {
         if (errno == EINTR) {
            continue;
         }
         LogWarn("%s: Failed in select()!\n", "LogRedirectThread");
         break;
      }
      if (ready == 0) {
         continue;
      }
      const ssize_t n = read(readFd, chunk, kChildChunkBytes);
      if (n <= 0) {
         continue;
      }
      chunk[n] = '\0';
      if (chunk[n - 1] == '\n') {
         chunk[n - 1] = '\0';
      }
      LogInfo("[Child Process]: %s\n", chunk);
   }
   LogInfo("Exit LogRedirectThread.\n");
}

std::string Log_Mask(const std::string &text, int32_t count)
{
   const size_t keep = count > 0 ? size_t(count) : 0;
   return text.substr(0, keep) + "*****";
}
