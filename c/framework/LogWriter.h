// One sink of a logger: the same life for every sink (Init opens it, Write takes the logger's
// lines, Shutdown drains and closes it), the standard line prefix, an enable switch and a batch
// mode in which lines queue in the caller's thread and the "Logger" poll thread writes them out
// every flush interval. When that thread falls a threshold of lines behind, the callers drain
// the queue themselves from then on ("***** BATCH MODE ENABLED *****"). Lines refused while the
// writer is off, shutting down or dropping are counted and reported with the next drain.
// Configuration changes run under LogMutex(); loggers call Write under it.
#pragma once

#include "LogMessage.h"
#include "RCPtr.h"
#include "VMPollItem.h"
#include "VMTimer.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Logger;

enum LogWriterKind : int {
   kDebugWriter = 0,
   kFileWriter = 1,
   kProxyWriter = 2,
   kSocketWriter = 3,
   kStdOutWriter = 4,
   kStdErrWriter = 5,
};

class LogWriter : public RCObject {
 public:
   static constexpr uint32_t kDefaultQueueThreshold = 15000;
   static constexpr int kDefaultFlushIntervalMs = 1000;

   explicit LogWriter(int kind);
   ~LogWriter() override;
   LogWriter(const LogWriter &) = delete;
   LogWriter &operator=(const LogWriter &) = delete;

   // True for a line that must not be queued (counted as dropped).
   virtual bool ShouldDrop(const LogMessage &message);
   // Names compare without regard to case; false for a null name or an empty value.
   virtual bool SetSetting(const char *name, const char *value);
   virtual bool GetSetting(const char *name, std::string &value);
   virtual bool Open() = 0;
   // Writes one line to the sink; true when it went.
   virtual bool Output(const LogMessage &message) = 0;
   virtual bool Close() = 0;
   // Around every direct line and every drain.
   virtual void BeginOutput(const LogMessage &message);
   virtual void EndOutput();
   // The line prefix: "<time> <thread> [pid] <letter> <Class::Method()>: ", after a separator line
   // when the thread changed; blanks as wide as the last prefix for an empty function text.
   virtual int FormatPrefix(char *buffer, int size, const char *function, int level);

   // Opens the sink and registers the flush item; true when open.
   bool Init();
   // Takes one line from the logger; true when it went out or was queued.
   bool Write(const RCPtr<LogMessage> &message);
   // The flush item's work: swaps the queues and writes out the one that was active.
   void Flush();
   // Drains, writes the closing line and closes.
   bool Shutdown();
   bool SetEnabled(bool enabled);
   bool SetBatchMode(bool batchMode);
   bool SetQueueThreshold(uint32_t count);
   bool SetFlushInterval(int ms);
   // Before the logger starts only; false for an empty text.
   bool SetInitText(const std::string &text);
   bool SetShutdownText(const std::string &text);

   int GetKind() const { return kind_; }
   bool IsInitialized() const { return initialized_.load(); }
   bool IsEnabled() const { return enabled_.load(); }
   bool IsBatchMode() const { return batchMode_.load(); }
   bool IsBatchAnnounced() const { return batchAnnounced_; }
   int GetPrefixWidth() const { return prefixWidth_.load(); }
   // Set by Logger::CreateWriter.
   void SetLogger(const RCPtr<Logger> &logger);
   Logger *GetLogger() const { return logger_.Get(); }
   VMPollItem *GetPollItem() const { return pollItem_.Get(); }

 protected:
   // A message of the logger's cache with text, sent straight to Output.
   bool OutputText(int level, const char *text);
   // The standard prefix with function, then text and a newline, as one level message to Output.
   bool OutputPrefixed(const char *function, int level, const char *text);
   bool LoggerStarted() const;
   bool IsShuttingDown() const { return shuttingDown_.load(); }
   // Numbers with base prefixes (decimal, 0x hexadecimal, leading-zero octal).
   static bool ParseNumber(const char *text, uint32_t &value);

   const int kind_;

 private:
   class PollLogWriter : public VMPollItem {
    public:
      explicit PollLogWriter(LogWriter *writer) : VMPollItem("LogWriter"), writer_(writer) {}
      bool Run(bool timedOut) override;
      void Forget() { writer_ = nullptr; }
      std::atomic<bool> running{false};

    private:
      LogWriter *writer_;
   };

   // Lines in arrival order; taken from the front. Keeps its capacity, so steady logging does
   // not allocate.
   struct Queue {
      std::vector<RCPtr<LogMessage>> messages;
      size_t head = 0;
      int dropped = 0;
      size_t Size() const { return messages.size() - head; }
      bool Empty() const { return head == messages.size(); }
   };

   void Drain(Queue &queue, size_t limit);
   void DrainAll();
   void AnnounceBatchMode();
   void Dropped();
   // Turns a switch: off disables the flush item (waiting for a run) and drains; on drains and
   // enables it.
   template <class Store> void Switch(bool on, Store store);

   std::string initText_;
   std::string shutdownText_;
   std::atomic<uint32_t> queueThreshold_{kDefaultQueueThreshold};
   int flushIntervalMs_ = kDefaultFlushIntervalMs;
   const int pid_;
   // Also used by lines the writer makes itself outside LogMutex (the disk check's).
   std::atomic<uint64_t> lastThreadId_{0};
   bool writeInitText_ = true;
   std::atomic<bool> batchMode_{false};
   std::atomic<bool> initialized_{false};
   std::atomic<bool> shuttingDown_{false};
   std::atomic<bool> enabled_{true};
   std::atomic<int> prefixWidth_{0};
   RCPtr<Logger> logger_;
   VMElapsedTimer batchClock_{VMTimer::kStartPaused};
   bool batchAnnounced_ = false;
   bool pollDisabledForBatch_ = false;
   RCPtr<PollLogWriter> pollItem_;
   Queue queues_[2];
   int activeQueue_ = 0;
   int otherQueue_ = 1;
};
