// Pooled log messages.

#include "LogMessage.h"

#include "LogDefault.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "StringUtils.h"
#include "threadId.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// Hands out log messages from pooled blocks and takes them back when their last reference goes.
// MakeMessage draws a free one with NewMessage, Init copies the text in, and OnReleased leads to
// ReturnMessage. A message in use holds its block and a block holds its cache, so both outlast it;
// Close breaks the cycle between cache and blocks. lock_ guards the blocks and is taken under
// LogMutex, so the cache must not call a logger while holding it. A report made at such a moment
// waits in pending_ and rides in front of a later message.
constexpr size_t kTextRoom = 1022;
constexpr const char kLevelLetters[] = "AEWIDTVN";

// Blocks that left a closed cache while their last message was being returned: dropping them
// there would destroy that message inside its own release. Emptied by later cache calls.
std::mutex gRetiredLock;
std::vector<RCPtr<LogMessageBlock>> *gRetired = new std::vector<RCPtr<LogMessageBlock>>;

// The swap empties the shared list under its lock, and the blocks die after that lock is released.
// Destroying a block can drop the last reference to its cache, whose destructor takes the cache
// lock, so this is called before lock_ is taken.
void DropRetired()
{
   std::vector<RCPtr<LogMessageBlock>> retired;
   {
      std::lock_guard<std::mutex> hold(gRetiredLock);
      retired.swap(*gRetired);
   }
}

} // namespace

void LogMessage::OnReleased()
{
   if (block_) {
      block_->cache_->ReturnMessage(this);
   }
}

// A negative length means that text ends with a NUL. Waiting report text goes in first, then the
// line, cut to the room left, then a newline unless one is there: "abc" becomes "abc\n" with
// length 4.
void LogMessage::Init(int level, const char *text, int length)
{
   level_ = level;
   length_ = 0;
   const size_t textLength = length < 0 ? strlen(text) : size_t(length);
   size_t at = 0;
   LogMessageCache *cache = block_ ? block_->cache_.Get() : nullptr;
   if (cache != nullptr && cache->pendingLength_.load(std::memory_order_relaxed) > 0) {
      at = cache->TakePending(text_, textLength);
   }
   const size_t room = kTextRoom - at;
   const size_t n = std::min(textLength, room);
   memcpy(text_ + at, text, n);
   at += n;
   if (at == 0 || text_[at - 1] != '\n') {
      text_[at++] = '\n';
   }
   text_[at] = '\0';
   length_ = uint32_t(at);
}

LogMessageBlock::LogMessageBlock(LogMessageCache *cache) : cache_(cache)
{
   for (int i = 0; i < kMessages; i++) {
      messages_[i].next_ = i + 1 < kMessages ? &messages_[i + 1] : nullptr;
   }
   freeHead_ = &messages_[0];
   freeTail_ = &messages_[kMessages - 1];
   freeCount_ = kMessages;
}

LogMessageBlock::~LogMessageBlock()
{
   cache_.Reset();
}

LogMessageCache::LogMessageCache() : lock_(false, "") {}

LogMessageCache::~LogMessageCache()
{
   Close();
}

bool LogMessageCache::BlockReleaseTimer::Run(bool)
{
   if (cache_ != nullptr) {
      cache_->OnBlockReleaseTimer();
   }
   return true;
}

LogMessage *LogMessageCache::NewMessage()
{
   DropRetired();
   RCPtr<BlockReleaseTimer> newTimer;
   LogMessage *message = nullptr;
   {
      VMMutexHolder hold(lock_);
      LogMessageBlock *block = nullptr;
      for (const RCPtr<LogMessageBlock> &b : blocks_) {
         if (b->freeCount_ != 0) {
            block = b.Get();
            break;
         }
      }
      if (block == nullptr) {
         // No existing block has a free message here. The first block creates no timer, since
         // OnBlockReleaseTimer keeps one block anyway; the need for a second one does.
         if (!releaseTimer_ && !blocks_.empty()) {
            releaseTimer_ = new BlockReleaseTimer(this);
            newTimer = releaseTimer_;
         }
         RCPtr<LogMessageBlock> fresh(new LogMessageBlock(this));
         blocks_.push_front(fresh);
         fresh->listPosition_ = blocks_.begin();
         block = fresh.Get();
         ReportSize("LogMessage* LogMessageCache::NewMessage()", false);
      }
      message = block->freeHead_;
      block->freeHead_ = message->next_;
      block->freeCount_--;
      message->block_ = block;
      message->next_ = nullptr;
      if (block->freeCount_ == 0) {
         // The null tail tells ReturnMessage that the free list is empty and has to be started
         // anew. Moving the used-up block to the back lets the search above meet other blocks
         // first.
         block->freeTail_ = nullptr;
         blocks_.splice(blocks_.end(), blocks_, block->listPosition_);
      }
   }
   // Registered outside the cache's lock: the poll thread's lock is the log lock.
   if (newTimer && LoggerManager::GetDefaultLogger() && !LoggerManager::IsShuttingDown()) {
      LoggerManager::GetPollThread()->AddItemWithEvent(newTimer.Get(), nullptr, kReleaseTimerMs);
   }
   return message;
}

void LogMessageCache::ReturnMessage(LogMessage *message)
{
   RCPtr<LogMessageBlock> block;
   {
      VMMutexHolder hold(lock_);
      // A free message must not hold its own block. The local, declared outside the lock scope,
      // keeps the block alive until lock_ is released.
      block = std::move(message->block_);
      LogMessageBlock *b = block.Get();
      message->next_ = nullptr;
      if (b->freeTail_ == nullptr) {
         b->freeHead_ = b->freeTail_ = message;
         b->freeCount_ = 1;
      } else {
         b->freeTail_->next_ = message;
         b->freeTail_ = message;
         b->freeCount_++;
      }
      if (b->freeCount_ >= LogMessageBlock::kMessages) {
         b->idleClock_.GetTimerCount(VMTimer::kRestart);
         if (closed_) {
            std::lock_guard<std::mutex> retire(gRetiredLock);
            gRetired->push_back(std::move(*b->listPosition_));
            blocks_.erase(b->listPosition_);
         }
      }
   }
}

size_t LogMessageCache::TakePending(char *text, size_t textLength)
{
   VMMutexHolder hold(lock_);
   const int pending = pendingLength_.load();
   if (pending <= 0) {
      return 0;
   }
   // Waiting text and new line share 1021 characters, which leaves space for a newline between
   // them. A line of 600 leaves 421: 300 waiting characters fit, while 500 stay for a later
   // message. A line of 400 leaves 621, enough to take a cut from 800 waiting characters; the
   // remainder is discarded.
   const int roomForPending = textLength >= 1021 ? 0 : int(1021 - textLength);
   if (roomForPending < pending && roomForPending < 512) {
      return 0;
   }
   size_t n = size_t(std::min(roomForPending, pending));
   memcpy(text, pending_, n);
   if (n == 0 || text[n - 1] != '\n') {
      text[n++] = '\n';
   }
   pendingLength_.store(0);
   return n;
}

// Runs with lock_ held and builds its own prefix, because LogDefault would take LogMutex in the
// wrong order and ask this same cache for a message. A line that finds the buffer full is dropped.
void LogMessageCache::AppendPending(const char *function, int level, const char *format, ...)
{
   int at = pendingLength_.load();
   if (!IsLogLevelEnabled(level) || at + 1 >= int(sizeof pending_)) {
      return;
   }
   auto room = [&at, this] { return sizeof pending_ - size_t(at); };
   auto advance = [&at, this](int n) {
      if (n > 0) {
         at = std::min(at + n, int(sizeof pending_) - 1);
      }
   };
   advance(StringUtils::GetTimestamp(pending_ + at, int(room()),
                                     !LoggerManager::DefaultUsesLocalTime()));
   advance(snprintf(pending_ + at, room(),
                    " <%08lX> [%04X] %c %s: ", static_cast<unsigned long>(GetCurrentThreadId()),
                    unsigned(getpid()), kLevelLetters[level & 7], function));
   va_list args;
   va_start(args, format);
   advance(vsnprintf(pending_ + at, room(), format, args));
   va_end(args);
   if (at + 1 < int(sizeof pending_)) {
      pending_[at++] = '\n';
   } else {
      pending_[at - 1] = '\n';
   }
   pending_[at] = '\0';
   pendingLength_.store(at);
}

// canUnlock says that the caller can stand having lock_ released for a while. The size is computed
// before that. After Acquire the block list may have changed, so iterators from before the call
// must not be used.
void LogMessageCache::ReportSize(const char *function, bool canUnlock)
{
   const int level = reportCount_++ == 0 ? kLogVerbose : kLogTrace;
   const int size = int(blocks_.size()) * LogMessageBlock::kMessages;
   if (!canUnlock) {
      AppendPending(function, level, "Log message cache size is %d", size);
      return;
   }
   lock_.Release();
   if (IsLogLevelEnabled(level)) {
      LogDefault(function, level, "Log message cache size is %d", size);
   }
   lock_.Acquire(INFINITE);
}

void LogMessageCache::OnBlockReleaseTimer()
{
   DropRetired();
   RCPtr<LogMessageBlock> released;
   VMMutexHolder hold(lock_);
   if (blocks_.size() <= 1) {
      return;
   }
   for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      LogMessageBlock *block = it->Get();
      if (block->freeCount_ >= LogMessageBlock::kMessages &&
          block->idleClock_.GetElapsedMS(VMTimer::kRead) > kIdleReleaseMs - 1) {
         released = std::move(*it);
         blocks_.erase(it);
         ReportSize("void LogMessageCache::OnBlockReleaseTimer()", true);
         // ReportSize let go of lock_, so the loop cannot go on; one run frees at most one block.
         break;
      }
   }
}

// Wholly free blocks are unlinked now and die after lock_ is released. Blocks with messages still
// out stay listed, and closed_ makes ReturnMessage retire each of them when its last message is
// back. The timer is detached outside lock_, because the poll thread's lock comes first in the
// lock order.
void LogMessageCache::Close()
{
   RCPtr<BlockReleaseTimer> timer;
   std::list<RCPtr<LogMessageBlock>> released;
   {
      VMMutexHolder hold(lock_);
      closed_ = true;
      timer = std::move(releaseTimer_);
      for (auto it = blocks_.begin(); it != blocks_.end();) {
         auto next = std::next(it);
         if ((*it)->freeCount_ >= LogMessageBlock::kMessages) {
            released.splice(released.end(), blocks_, it);
         }
         it = next;
      }
   }
   if (timer) {
      timer->Forget();
      timer->RemoveFromPollThread(true);
   }
}

size_t LogMessageCache::GetBlockCount()
{
   VMMutexHolder hold(lock_);
   return blocks_.size();
}

bool LogMessageCache::HasReleaseTimer()
{
   VMMutexHolder hold(lock_);
   return bool(releaseTimer_);
}

// A null logger falls back on the shared message manager. NewMessage returns a bare pointer, and
// the RCPtr made here is its first owner.
RCPtr<LogMessage> MakeMessage(Logger *logger, int level, const char *text, int length)
{
   LogMessageManager *manager =
       logger != nullptr ? logger->GetMessageManager() : LoggerManager::GetMessageManager();
   RCPtr<LogMessage> message(manager->GetCache()->NewMessage());
   message->Init(level, text, length);
   return message;
}
