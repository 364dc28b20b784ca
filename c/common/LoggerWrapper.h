// The agent programs' logger: one process-wide object, made by the first Instance call with a
// logger name, that opens the runtime file log with the agent's parameters ("log.config" =
// <name>.log.filename, "log.suffix" = <name>, 50 old files kept, every level written), keeps the
// level under the names "error", "warn", "info", "debug", "trace" and "verbose" (read from
// <name>.log.logLevel, default info), dumps raw bytes as hex on demand and copies what child
// processes write to the write end of its pipe into the log, one message per read of at most
// 1024 bytes, on a reader thread that can be started once per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class LoggerWrapper {
 public:
   // The process-wide wrapper; the first call makes it with the name, later calls ignore it.
   static LoggerWrapper *Instance(const std::string &loggerName);
   // Destroys the process-wide wrapper, if any, which ends the runtime log; a later Instance call
   // makes a new one. No other thread may use the wrapper meanwhile.
   static void DestroyInstance();
   // The process-wide wrapper, or null when none was made.
   static LoggerWrapper *Current();

   explicit LoggerWrapper(const std::string &loggerName);
   // Stops the reader thread (within a second), closes the pipe and ends the runtime log; the
   // process-wide instance, when it is this one, is forgotten.
   virtual ~LoggerWrapper();
   LoggerWrapper(const LoggerWrapper &) = delete;
   LoggerWrapper &operator=(const LoggerWrapper &) = delete;

   // Sets the level from <name>.log.logLevel: info unless the value is a level name.
   void VLKLogLevel(const std::string &loggerName);
   // Sets the level of a level name; other names change nothing. The runtime is not touched.
   void SetLevel(const std::string &levelName);
   // The name of a level number, or "unsupported".
   static const char *GetLevelString(int32_t level);
   // Applies a level name and, when the level changed, sets the runtime's global level and logs
   // the change; does nothing otherwise.
   void ChangeLogLevel(const std::string &levelName);
   // With dumping on (level trace or verbose at construction) or force: one debug message of the
   // title and a newline, then each byte as "%02x "; the title alone for length 0 or less.
   void DumpData(const char *title, const void *data, int32_t length, bool force);

   bool OpenLogPipe();
   // Starts the child-output reader; only the first call in the process starts one.
   void StartLogRedirect();
   void CloseLogPipe();

   int32_t GetLogLevel() const { return m_LogLevel.load(); }
   // The write end for child processes' standard output and error; -1 when not open.
   int GetLogPipeWriteFd() const { return m_LogPipe[1]; }

 private:
   void LogRedirectThread();

   bool m_DumpData = false;
   std::atomic<int32_t> m_LogLevel{5};
   std::string m_LoggerName;
   int m_LogPipe[2] = {-1, -1};
   std::atomic<bool> m_RedirectRunning{false};
   std::thread m_RedirectThread;

   static std::atomic<LoggerWrapper *> m_Instance;
};

// The first count characters of text (all of it when shorter) followed by "*****".
std::string Log_Mask(const std::string &text, int32_t count);
