// The synchronous, asynchronous and memory readers.

#include "vncr/readers.h"

#include "log.h"

#include <algorithm>

namespace vncr {

namespace {

// True for a frame that a failed work item made unusable.
bool failedFrame(const Event &event)
{
   // The type test comes first so that the cast runs only for frames. A frame event of another
   // class gives null from the cast and counts as usable.
   if (event.type != EventType::Frame) {
      return false;
   }
   const auto *frame = dynamic_cast<const FrameEvent *>(&event);
   return frame != nullptr && frame->Failed();
}

// What a complete event holds in memory, for the memory reader's limit; every event counts a
// little so that a stream of empty events ends too.
uint64_t heldBytes(const Event &event)
{
   // With a limit of 1048576 bytes, this charge alone stops the memory reader from keeping more
   // than 4096 events.
   constexpr uint64_t kEventBytes = 256;
   uint64_t bytes = kEventBytes;
   if (const auto *frame = dynamic_cast<const FrameEvent *>(&event)) {
      for (const FrameDirtyScreen &d : frame->dirtyScreens) {
         bytes += d.size;
      }
   } else if (const auto *audio = dynamic_cast<const AudioEvent *>(&event)) {
      bytes += audio->size;
   }
   return bytes;
}

} // namespace

SynchronousReader::SynchronousReader(std::shared_ptr<Source> inner) : inner_(std::move(inner))
{
   captureTypes = inner_->captureTypes;
}

// Runs the open work items of an event on the calling thread before returning it. A failed frame
// sets ended_, and later calls then return null without touching inner_ until Rewind() clears it.
std::shared_ptr<Event> SynchronousReader::Read()
{
   if (ended_) {
      return nullptr;
   }
   std::shared_ptr<Event> event = inner_->Read();
   if (!event) {
      return nullptr;
   }
   while (event->workStarted < event->workCount) {
      // workStarted is raised before DoWork() runs, so the items get the indexes from its old
      // value up to workCount - 1.
      event->DoWork(event->workStarted++);
   }
   event->workDone = event->workStarted;
   if (failedFrame(*event)) {
      ended_ = true;
      return nullptr;
   }
   return event;
}

void SynchronousReader::Rewind()
{
   inner_->Rewind();
   ended_ = false;
}

// A readahead below 1 is raised to 1: with 0, CheckReadaheadFrames() would queue nothing for the
// first Read() to wait for. Reading from inner_ starts here, before the first Read().
AsynchronousReader::AsynchronousReader(std::shared_ptr<Source> inner, int threadCount,
                                       int readahead)
    : inner_(std::move(inner)), readahead_(std::max(readahead, 1)), pool_(threadCount)
{
   captureTypes = inner_->captureTypes;
   CheckReadaheadFrames();
}

// Tops up the pool until readahead_ frames are queued and not yet taken, or inner_ ends. Other
// events pass through without using up the window. With readahead_ 2, two frames are queued at
// first, then one more for each frame taken.
void AsynchronousReader::CheckReadaheadFrames()
{
   while (!endQueued_ && framesQueued_ - framesTaken_ < readahead_) {
      std::shared_ptr<Event> event = inner_->Read();
      if (!event) {
         pool_.PushEndEvent();
         endQueued_ = true;
         return;
      }
      // The type has to be looked at before the push, which moves the pointer away.
      if (event->type == EventType::Frame) {
         framesQueued_++;
      }
      pool_.PushEvent(std::move(event));
   }
}

std::shared_ptr<Event> AsynchronousReader::Read()
{
   if (ended_) {
      return nullptr;
   }
   std::shared_ptr<Event> event = pool_.WaitPopEvent();
   if (!event || failedFrame(*event)) {
      ended_ = true;
      return nullptr;
   }
   // Only a taken frame makes room in the window, so a refill after other events would read
   // nothing.
   if (event->type == EventType::Frame) {
      framesTaken_++;
      CheckReadaheadFrames();
   }
   return event;
}

void AsynchronousReader::Rewind()
{
   // The pool is emptied before inner_ goes back, so events of the old pass do not mix with the
   // new one. The counters and flags must be reset before the refill: with endQueued_ still set it
   // would read nothing.
   pool_.Clear();
   inner_->Rewind();
   framesQueued_ = framesTaken_ = 0;
   endQueued_ = ended_ = false;
   CheckReadaheadFrames();
}

MemoryReader::MemoryReader(std::shared_ptr<Source> source, int threadCount, uint64_t byteLimit)
{
   captureTypes = source->captureTypes;
   ReadWholeReplay(*source, threadCount, byteLimit);
}

void MemoryReader::ReadWholeReplay(Source &source, int threadCount, uint64_t byteLimit)
{
   // Events are pushed a bounded window ahead of the ones taken back, so that the limit is
   // checked while reading and an endless source cannot fill memory with undone events.
   EventWorkThreadPool pool(threadCount);
   // Four threads give a window of 10 events; a thread count of 0 or less is taken as 1 and gives
   // 4.
   const uint64_t window = 2 * static_cast<uint64_t>(std::max(threadCount, 1)) + 2;
   uint64_t pushed = 0;
   uint64_t held = 0;
   bool sourceEnded = false;
   for (;;) {
      // Each event taken back is stored before the loop returns here, so the difference is the
      // number of events still in the pool.
      while (!sourceEnded && pushed - events_.size() < window) {
         std::shared_ptr<Event> event = source.Read();
         if (!event) {
            pool.PushEndEvent();
            sourceEnded = true;
            break;
         }
         pool.PushEvent(std::move(event));
         pushed++;
      }
      std::shared_ptr<Event> event = pool.WaitPopEvent();
      if (!event || failedFrame(*event)) {
         break;
      }
      held += heldBytes(*event);
      // The event that crosses the limit is dropped, while those stored before it stay readable.
      if (held > byteLimit) {
         Warning("Memory reader stopped after %zu events: the replay holds more than %llu "
                 "bytes\n",
                 events_.size(), static_cast<unsigned long long>(byteLimit));
         break;
      }
      events_.push_back(std::move(event));
   }
   events_.shrink_to_fit();
}

// Returns the stored object itself, so a change the caller makes to it shows up again after
// Rewind().
std::shared_ptr<Event> MemoryReader::Read()
{
   if (nextIndex_ >= events_.size()) {
      return nullptr;
   }
   return events_[nextIndex_++];
}

void MemoryReader::Rewind()
{
   nextIndex_ = 0;
}

std::shared_ptr<Source> CreateSynchronousReader(std::shared_ptr<Source> source)
{
   // A null source gives a null reader, so the result of CreateUnpackagedSource() can be passed in
   // unchecked.
   return source ? std::make_shared<SynchronousReader>(std::move(source)) : nullptr;
}

std::shared_ptr<Source> CreateAsynchronousReader(std::shared_ptr<Source> source, int threadCount,
                                                 int readahead)
{
   return source ? std::make_shared<AsynchronousReader>(std::move(source), threadCount, readahead)
                 : nullptr;
}

std::shared_ptr<Source> CreateMemoryReader(std::shared_ptr<Source> source, int threadCount,
                                           uint64_t byteLimit)
{
   return source ? std::make_shared<MemoryReader>(std::move(source), threadCount, byteLimit)
                 : nullptr;
}

} // namespace vncr
