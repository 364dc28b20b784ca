// Zero-filled memory for the Flarn tables that fill as they are used (the block caches' per-entry
// tables, the palette), mapped anonymously so that the kernel backs a page only when it is first
// written: tables sized for every entry a client announces cost memory as the cache fills, not
// when it is created. reset(bytes) gives `bytes` zero bytes (whole pages behind them are readable
// too) and drops what was held; an allocation failure stops the process, as the heap's safe
// allocators do. Moves, never copies. map/unmap give and take back such bytes for a holder that
// keeps them in a plain pointer.
#pragma once

#include "vlkAssert.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace flarncache {

class ZeroPages {
 public:
   ZeroPages() = default;
   ZeroPages(const ZeroPages &) = delete;
   ZeroPages &operator=(const ZeroPages &) = delete;
   ZeroPages(ZeroPages &&other) noexcept { *this = std::move(other); }
   ZeroPages &operator=(ZeroPages &&other) noexcept
   {
      std::swap(data_, other.data_);
      std::swap(mapped_, other.mapped_);
      std::swap(size_, other.size_);
      return *this;
   }
   ~ZeroPages() { release(); }

   void reset(size_t bytes)
   {
      release();
      if (bytes == 0) {
         return;
      }
      data_ = map(bytes);
      mapped_ = mappedSize(bytes);
      size_ = bytes;
   }

   // `bytes` (> 0) zero bytes of pages of their own, and their return.
   static uint8_t *map(size_t bytes)
   {
      void *p = mmap(nullptr, mappedSize(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      VERIFY(p != MAP_FAILED);
      return static_cast<uint8_t *>(p);
   }
   static void unmap(void *p, size_t bytes)
   {
      if (p != nullptr) {
         munmap(p, mappedSize(bytes));
      }
   }

   uint8_t *data() { return data_; }
   const uint8_t *data() const { return data_; }
   // The bytes asked for (of them, pages not yet written take no memory).
   uint64_t bytes() const { return size_; }

 private:
   static size_t mappedSize(size_t bytes)
   {
      const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      return (bytes + page - 1) / page * page;
   }

   void release()
   {
      if (data_ != nullptr) {
         munmap(data_, mapped_);
         data_ = nullptr;
         mapped_ = 0;
         size_ = 0;
      }
   }

   uint8_t *data_ = nullptr;
   size_t mapped_ = 0;
   size_t size_ = 0;
};

} // namespace flarncache
