// Readers: sources that carry out the deferred work of an inner source's events and return only
// complete events, in the inner order. A frame on which a work item failed ends the stream (its
// screens logged why); Read then returns null until Rewind.
//   SynchronousReader  works each event on the calling thread, inside Read.
//   AsynchronousReader keeps up to readahead frames (at least 1) in work on a pool of its own;
//                      topology and audio events pass without counting.
//   MemoryReader       decodes the whole replay once, at creation, on a temporary pool, and
//                      serves the same event objects on every pass. It stops reading, with a
//                      warning, once the events hold more than the byte limit (an endless
//                      source, or one too large to hold).
// A thread count below 1 counts as 1.
#pragma once

#include "vncr/event.h"
#include "vncr/eventWorkThreadPool.h"

#include <memory>
#include <vector>

namespace vncr {

constexpr uint64_t kMemoryReaderByteLimit = uint64_t{4} << 30;

class SynchronousReader : public Source {
 public:
   explicit SynchronousReader(std::shared_ptr<Source> inner);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   std::shared_ptr<Source> inner_;
   bool ended_ = false;
};

class AsynchronousReader : public Source {
 public:
   AsynchronousReader(std::shared_ptr<Source> inner, int threadCount, int readahead);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   void CheckReadaheadFrames();

   std::shared_ptr<Source> inner_;
   int32_t readahead_;
   EventWorkThreadPool pool_;
   int32_t framesQueued_ = 0;
   int32_t framesTaken_ = 0;
   bool endQueued_ = false;
   bool ended_ = false;
};

class MemoryReader : public Source {
 public:
   MemoryReader(std::shared_ptr<Source> source, int threadCount, uint64_t byteLimit);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   void ReadWholeReplay(Source &source, int threadCount, uint64_t byteLimit);

   std::vector<std::shared_ptr<Event>> events_;
   size_t nextIndex_ = 0;
};

// Each null for a null source.
std::shared_ptr<Source> CreateSynchronousReader(std::shared_ptr<Source> source);
std::shared_ptr<Source> CreateAsynchronousReader(std::shared_ptr<Source> source, int threadCount,
                                                 int readahead);
std::shared_ptr<Source> CreateMemoryReader(std::shared_ptr<Source> source, int threadCount,
                                           uint64_t byteLimit = kMemoryReaderByteLimit);

} // namespace vncr
