/*
 * Per-thread caches for the records the channel layer makes and drops for every message it
 * sends (messages, send entries, send completion contexts, socket send records). A type T that
 * derives from KlcPooled<T> takes its storage from the allocating thread's cache before the heap
 * and gives it back to the freeing thread's cache; each cache keeps at most kKlcPoolDepth
 * blocks, the rest go back to the heap, and a thread's blocks are freed when it ends. Under
 * AddressSanitizer no block is kept, so that a stale use is still reported.
 */
#pragma once

#include "vlkSanitizer.h"

#include <cstddef>
#include <new>

constexpr size_t kKlcPoolDepth = VLK_ADDRESS_SANITIZER ? 0 : 64;

template <class T> class KlcPooled {
 public:
   static void *operator new(size_t size)
   {
      Cache &c = cache();
      if (size == sizeof(T) && c.count != 0) {
         return c.blocks[--c.count];
      }
      return ::operator new(size);
   }
   static void operator delete(void *p, size_t size)
   {
      Cache &c = cache();
      if (p != nullptr && size == sizeof(T) && !c.closed && c.count < kKlcPoolDepth) {
         c.blocks[c.count++] = p;
         return;
      }
      ::operator delete(p);
   }

 private:
   struct Cache {
      void *blocks[kKlcPoolDepth == 0 ? 1 : kKlcPoolDepth];
      size_t count = 0;
      bool closed = false; // the thread is ending: what is freed now goes to the heap
      ~Cache()
      {
         closed = true;
         while (count != 0) {
            ::operator delete(blocks[--count]);
         }
      }
   };
   static Cache &cache()
   {
      static thread_local Cache c;
      return c;
   }
};
