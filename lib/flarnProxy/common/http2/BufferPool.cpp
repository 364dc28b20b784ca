#include "BufferPool.h"

namespace http2 {

namespace {

constexpr size_t kReadBytes = 16384;
constexpr size_t kChunkBytes = 32768;
// Free blocks kept for reuse: what a few hundred busy connections need at once.
constexpr size_t kKeepFree = 256;

} // namespace

std::unique_ptr<uint8_t[]> BufferPool::take()
{
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!free_.empty()) {
         std::unique_ptr<uint8_t[]> block = std::move(free_.back());
         free_.pop_back();
         return block;
      }
   }
   return std::unique_ptr<uint8_t[]>(new uint8_t[blockBytes_]);
}

void BufferPool::give(std::unique_ptr<uint8_t[]> block)
{
   std::lock_guard<std::mutex> hold(mutex_);
   if (free_.size() < keepFree_) {
      free_.push_back(std::move(block));
   }
}

BufferPool &BufferPool::reads()
{
   static BufferPool *pool = new BufferPool(kReadBytes, kKeepFree);
   return *pool;
}

BufferPool &BufferPool::chunks()
{
   static BufferPool *pool = new BufferPool(kChunkBytes, kKeepFree);
   return *pool;
}

} // namespace http2
