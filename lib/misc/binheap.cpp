// Binary heap over a caller's array; elements move by byte copies of their size.

#include "binheap.h"

#include "ptrUtil.h"

#include <cstdlib>

namespace {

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
   void *elem = PtrUtil_CreateCopy(at(base, i, elemSize), elemSize);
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
   free(elem);
}

} // namespace

void BinHeap_Push(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   if (count < 2) {
      return;
   }
   size_t i = count - 1;
   void *elem = PtrUtil_CreateCopy(at(base, i, elemSize), elemSize);
   while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!fn(at(base, parent, elemSize), elem)) {
         break;
      }
      PtrUtil_CopyOnto(at(base, i, elemSize), at(base, parent, elemSize), elemSize);
      i = parent;
   }
   PtrUtil_CopyOnto(at(base, i, elemSize), elem, elemSize);
   free(elem);
}

void BinHeap_Pop(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   if (count < 2) {
      return;
   }
   PtrUtil_Swap(base, at(base, count - 1, elemSize), elemSize);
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
