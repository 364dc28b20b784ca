// Log lines travel from a logger to its writers as reference-counted messages taken from a cache
// of preallocated blocks of 100: a message's last release returns it to its block instead of
// deleting it, so logging allocates nothing per line. A timer on the "Logger" poll thread gives
// back a block that has been wholly free for ten minutes, unless it is the only one. The cache
// keeps its own report lines ("Log message cache size is %d") as pending text that opens the
// next message with room for it, so it never logs while holding its lock.
#pragma once

#include "RCPtr.h"
#include "VMMutex.h"
#include "VMPollItem.h"
#include "VMTimer.h"

#include <atomic>
#include <cstdint>
#include <list>

class Logger;
class LogMessageBlock;
class LogMessageCache;

class LogMessage : public RCObject {
 public:
   static constexpr size_t kTextSize = 1024;

   // Fills the message: at most 1022 bytes of text (less the pending text that opens it), always
   // ending in a newline; a negative length means the text's string length.
   void Init(int level, const char *text, int length);
   const char *Text() const { return text_; }
   uint32_t Length() const { return length_; }
   int Level() const { return level_; }

 protected:
   // Never deleted through its count: it goes back to the cache once its count is settled.
   bool OnFinalRelease() override { return true; }
   void OnReleased() override;

 private:
   friend class LogMessageBlock;
   friend class LogMessageCache;

   char text_[kTextSize] = {};
   uint32_t length_ = 0;
   int level_ = 7;
   RCPtr<LogMessageBlock> block_;
   LogMessage *next_ = nullptr;
};

class LogMessageBlock : public RCObject {
 public:
   static constexpr int kMessages = 100;

   explicit LogMessageBlock(LogMessageCache *cache);
   ~LogMessageBlock() override;

 private:
   friend class LogMessage;
   friend class LogMessageCache;

   LogMessage messages_[kMessages];
   LogMessage *freeHead_ = nullptr;
   LogMessage *freeTail_ = nullptr;
   int64_t freeCount_ = 0;
   VMElapsedTimer idleClock_;
   RCPtr<LogMessageCache> cache_;
   std::list<RCPtr<LogMessageBlock>>::iterator listPosition_;
};

class LogMessageCache : public RCObject {
 public:
   // Wholly free blocks go back after this long.
   static constexpr int64_t kIdleReleaseMs = 600000;
   static constexpr int32_t kReleaseTimerMs = 60000;

   LogMessageCache();
   ~LogMessageCache() override;

   // A free message with count 0: wrap it in an RCPtr at once.
   LogMessage *NewMessage();
   // The timer's work: gives back at most one wholly free, idle block (never the last).
   void OnBlockReleaseTimer();
   // Takes the release timer off its poll thread and gives back every wholly free block; blocks
   // with messages still out go when their last message returns.
   void Close();
   size_t GetBlockCount();
   bool HasReleaseTimer();

 private:
   friend class LogMessage;

   // The release timer on the "Logger" poll thread.
   class BlockReleaseTimer : public VMPollItem {
    public:
      explicit BlockReleaseTimer(LogMessageCache *cache)
          : VMPollItem("LogMessageCache::BlockReleaseTimer"), cache_(cache)
      {
      }
      ~BlockReleaseTimer() override { cache_ = nullptr; }
      bool Run(bool timedOut) override;
      void Forget() { cache_ = nullptr; }

    private:
      LogMessageCache *cache_;
   };

   void ReturnMessage(LogMessage *message);
   // Under the cache's lock.
   void AppendPending(const char *function, int level, const char *format, ...)
       __attribute__((format(printf, 4, 5)));
   void ReportSize(const char *function, bool canUnlock);
   // Moves the pending text (when it fits) to the start of text; answers the bytes used.
   size_t TakePending(char *text, size_t room);

   VMMutex lock_;
   std::list<RCPtr<LogMessageBlock>> blocks_;
   RCPtr<BlockReleaseTimer> releaseTimer_;
   char pending_[LogMessage::kTextSize] = {};
   std::atomic<int> pendingLength_{0};
   int reportCount_ = 0;
   bool closed_ = false;
};

class LogMessageManager : public RCObject {
 public:
   LogMessageManager() : cache_(new LogMessageCache) {}
   ~LogMessageManager() override { cache_->Close(); }
   LogMessageCache *GetCache() const { return cache_.Get(); }

 private:
   RCPtr<LogMessageCache> cache_;
};

// A message of the logger's cache holding the text.
RCPtr<LogMessage> MakeMessage(Logger *logger, int level, const char *text, int length);
