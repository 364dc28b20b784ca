// Blocks of one size lent to connections while a chunk is in flight and taken back when they
// go idle, so that idle connections hold no large buffer. A pool keeps at most a number of free
// blocks and gives the rest back to the allocator. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace http2 {

class BufferPool {
 public:
   BufferPool(size_t blockBytes, size_t keepFree) : blockBytes_(blockBytes), keepFree_(keepFree) {}
   BufferPool(const BufferPool &) = delete;
   BufferPool &operator=(const BufferPool &) = delete;

   size_t blockBytes() const { return blockBytes_; }
   std::unique_ptr<uint8_t[]> take();
   void give(std::unique_ptr<uint8_t[]> block);

   // The pools of the relay: 16 KiB client reads, 32 KiB delivery and loopback reads.
   static BufferPool &reads();
   static BufferPool &chunks();

 private:
   size_t blockBytes_;
   size_t keepFree_;
   std::mutex mutex_;
   std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// One block of a pool, taken on first use and given back by release or destruction.
class PooledBuffer {
 public:
   explicit PooledBuffer(BufferPool &pool) : pool_(pool) {}
   ~PooledBuffer() { release(); }
   PooledBuffer(const PooledBuffer &) = delete;
   PooledBuffer &operator=(const PooledBuffer &) = delete;

   uint8_t *get()
   {
      if (block_ == nullptr) {
         block_ = pool_.take();
      }
      return block_.get();
   }
   bool held() const { return block_ != nullptr; }
   size_t size() const { return pool_.blockBytes(); }
   void release()
   {
      if (block_ != nullptr) {
         pool_.give(std::move(block_));
      }
   }

 private:
   BufferPool &pool_;
   std::unique_ptr<uint8_t[]> block_;
};

} // namespace http2
