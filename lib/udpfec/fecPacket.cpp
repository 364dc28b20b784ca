/*
 * Hands out fixed-size datagram buffers and keeps per-buffer bookkeeping in their first 16 bytes.
 * Allocation tries the slab, then the spare list, then the heap; freeing offers the buffer to the
 * slab first and otherwise keeps it as a spare. The ownership byte ties the two halves together:
 * releasing the last hold frees the buffer. InitMeta must run before the holds and links are used,
 * and only once the trailer has been checked, since it overwrites it.
 */
#include "fecPacket.h"

#include "slab.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr size_t kNextOffset = 0;
constexpr size_t kReadOffsetOffset = 8;
constexpr size_t kUnreadOffset = 10;
constexpr size_t kOwnersOffset = 12;
constexpr size_t kMetaBytes = 16;

} // namespace

// Heap buffers taken beyond the slab are kept for reuse up to this many, so that a busy socket
// does not go through the heap for every datagram.
constexpr size_t kSpareHeapBuffers = 4096;

// spareLock guards spares only; slab calls are made without it.
struct FECPacketPool {
   Slab *slab = nullptr;
   size_t bufferBytes = 0;
   std::mutex spareLock;
   std::vector<uint8_t *> spares;
};

FECPacketPool *FECPacketPool_Create(size_t bufferBytes, int count)
{
   // The bookkeeping must fit in a buffer, and Slab_Create takes the size as an int32_t.
   VERIFY(bufferBytes >= kMetaBytes && bufferBytes <= INT32_MAX);
   auto *pool = new (std::nothrow) FECPacketPool;
   if (pool == nullptr) {
      return nullptr;
   }
   // Whole 16-byte units keep every buffer of the slab aligned like one from the heap.
   pool->bufferBytes = (bufferBytes + 15) & ~size_t{15};
   pool->slab = Slab_Create(static_cast<int32_t>(pool->bufferBytes), count);
   if (pool->slab == nullptr) {
      delete pool;
      return nullptr;
   }
   return pool;
}

void FECPacketPool_Destroy(FECPacketPool *pool)
{
   if (pool != nullptr) {
      for (uint8_t *b : pool->spares) {
         free(b);
      }
      Slab_Destroy(pool->slab);
      delete pool;
   }
}

size_t FECPacketPool_BufferBytes(const FECPacketPool *pool)
{
   return pool->bufferBytes;
}

// The contents are not cleared, and size is only checked: the buffer always has the pool's full
// size.
uint8_t *FECAllocPacket(FECPacketPool *pool, size_t size)
{
   VERIFY(size <= pool->bufferBytes);
   void *p = Slab_Alloc(pool->slab);
   if (p == nullptr) {
      std::lock_guard<std::mutex> hold(pool->spareLock);
      if (!pool->spares.empty()) {
         p = pool->spares.back();
         pool->spares.pop_back();
      }
   }
   if (p == nullptr) {
      p = malloc(pool->bufferBytes);
   }
   return static_cast<uint8_t *>(p);
}

void FECFreePacket(FECPacketPool *pool, uint8_t *buffer)
{
   // A buffer the slab does not take back is treated as a heap buffer.
   if (buffer == nullptr || Slab_SafeFree(pool->slab, buffer)) {
      return;
   }
   std::lock_guard<std::mutex> hold(pool->spareLock);
   if (pool->spares.size() < kSpareHeapBuffers) {
      pool->spares.push_back(buffer);
   } else {
      free(buffer);
   }
}

void FECPacket_InitMeta(uint8_t *buffer)
{
   memset(buffer, 0, kMetaBytes);
}

uint8_t FECPacket_Owners(const uint8_t *buffer)
{
   return buffer[kOwnersOffset];
}

// Holds are bits, not a count: holding twice for one owner still needs just one release.
void FECPacket_Hold(uint8_t *buffer, FECPacketOwner owner)
{
   buffer[kOwnersOffset] |= owner;
}

// The buffer may be gone on return. The byte is changed without a lock, so callers must keep the
// two owners from updating it at once.
void FECPacket_Release(FECPacketPool *pool, uint8_t *buffer, FECPacketOwner owner)
{
   buffer[kOwnersOffset] &= static_cast<uint8_t>(~owner);
   if (buffer[kOwnersOffset] == 0) {
      FECFreePacket(pool, buffer);
   }
}

uint8_t *FECPacket_Next(const uint8_t *buffer)
{
   uint8_t *next;
   // memcpy lets the pointer live in a byte buffer without aliasing or alignment trouble.
   memcpy(&next, buffer + kNextOffset, sizeof next);
   return next;
}

void FECPacket_SetNext(uint8_t *buffer, uint8_t *next)
{
   memcpy(buffer + kNextOffset, &next, sizeof next);
}

uint16_t FECPacket_ReadOffset(const uint8_t *buffer)
{
   uint16_t v;
   memcpy(&v, buffer + kReadOffsetOffset, sizeof v);
   return v;
}

uint16_t FECPacket_Unread(const uint8_t *buffer)
{
   uint16_t v;
   memcpy(&v, buffer + kUnreadOffset, sizeof v);
   return v;
}

void FECPacket_SetRead(uint8_t *buffer, uint16_t offset, uint16_t unread)
{
   memcpy(buffer + kReadOffsetOffset, &offset, sizeof offset);
   memcpy(buffer + kUnreadOffset, &unread, sizeof unread);
}
