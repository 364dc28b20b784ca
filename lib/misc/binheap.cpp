// Binary heap over a caller's array; elements move by byte copies of their size.

#include "binheap.h"

#include "ptrUtil.h"

#include <cstdlib>

namespace {

// The element being placed: on the stack when small, else a heap copy.
class TempElement {
 public:
   TempElement(const void *src, size_t size)
       : mem_(size <= sizeof small_ ? small_ : PtrUtil_CreateCopy(src, size))
   {
      if (mem_ == small_) {
         PtrUtil_CopyOnto(mem_, src, size);
      }
   }
   ~TempElement()
   {
      if (mem_ != small_) {
         free(mem_);
      }
   }
   TempElement(const TempElement &) = delete;
   TempElement &operator=(const TempElement &) = delete;
   void *get() const { return mem_; }

 private:
   static constexpr size_t kSmallBytes = 64;
   alignas(16) unsigned char small_[kSmallBytes];
   void *mem_;
};

void *at(void *base, size_t index, size_t elemSize)
{
   return PtrUtil_PtrPlusOffset(base, index, elemSize);
}

// Sinks element i of n. Equal priorities let the element sink below its children.
void siftDown(void *base, size_t i, size_t n, size_t elemSize, BinHeapPriorityFn fn)
{
   if (n < 2 || i > (n - 2) / 2) {
      return;
   }
   TempElement temp(at(base, i, elemSize), elemSize);
   void *elem = temp.get();
   while (n >= 2 && i <= (n - 2) / 2) {
      size_t child = 2 * i + 1;
      if (child + 1 < n && fn(at(base, child, elemSize), at(base, child + 1, elemSize))) {
         child++;
      }
      if (fn(at(base, child, elemSize), elem)) {
         break;
      }
      PtrUtil_CopyOnto(at(base, i, elemSize), at(base, child, elemSize), elemSize);
      i = child;
   }
   PtrUtil_CopyOnto(at(base, i, elemSize), elem, elemSize);
}

} // namespace

void BinHeap_Push(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   if (count < 2) {
      return;
   }
   size_t i = count - 1;
   TempElement temp(at(base, i, elemSize), elemSize);
   void *elem = temp.get();
   while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!fn(at(base, parent, elemSize), elem)) {
         break;
      }
      PtrUtil_CopyOnto(at(base, i, elemSize), at(base, parent, elemSize), elemSize);
      i = parent;
   }
   PtrUtil_CopyOnto(at(base, i, elemSize), elem, elemSize);
}

void BinHeap_Pop(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   if (count < 2) {
      return;
   }
   // The old top goes last; the old last element sinks from the top.
   void *last = at(base, count - 1, elemSize);
   TempElement top(base, elemSize);
   PtrUtil_CopyOnto(base, last, elemSize);
   PtrUtil_CopyOnto(last, top.get(), elemSize);
   siftDown(base, 0, count - 1, elemSize, fn);
}

void *BinHeap_Peek(void *base)
{
   return base;
}

const void *BinHeap_PeekConst(const void *base)
{
   return base;
}

void BinHeap_Heapify(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   if (count < 2) {
      return;
   }
   for (size_t i = (count - 2) / 2 + 1; i-- > 0;) {
      siftDown(base, i, count, elemSize, fn);
   }
}

void BinHeap_RekeyTop(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   siftDown(base, 0, count, elemSize, fn);
}
