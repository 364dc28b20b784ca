// Binary heap over a caller's array; elements move by byte copies of their size. The common sizes
// get their own instance of the walks, so that an element moves with fixed-size copies the compiler
// turns into plain loads and stores.

#include "binheap.h"

#include "ptrUtil.h"

#include <cstdlib>
#include <cstring>

namespace {

// Element moves for elements of kSize bytes (0: the size known only at run time).
template <size_t kSize> struct Mover {
   size_t size;
   unsigned char *at(void *base, size_t index) const
   {
      return static_cast<unsigned char *>(base) + index * (kSize != 0 ? kSize : size);
   }
   void copy(void *dst, const void *src) const { memcpy(dst, src, kSize != 0 ? kSize : size); }
};

// The element being placed: on the stack when small, else a heap copy.
class TempElement {
 public:
   TempElement(const void *src, size_t size)
       : mem_(size <= sizeof small_ ? small_ : PtrUtil_CreateCopy(src, size))
   {
      if (mem_ == small_) {
         memcpy(mem_, src, size);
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

// Sinks element i of n, whose subtrees are heaps. The hole goes down the path of the nearer-top
// children to a leaf, one comparison per level and without a data-dependent branch, then the
// element rises from there: the place it ends in is the one a top-down walk that stops at the
// first child it must stay above finds, since the path's priorities only fall going down. Equal
// priorities let the element sink below its children.
template <size_t kSize>
void siftDown(const Mover<kSize> &m, void *base, size_t i, size_t n, BinHeapPriorityFn fn)
{
   if (n < 2 || i > (n - 2) / 2) {
      return;
   }
   const size_t top = i;
   TempElement temp(m.at(base, i), m.size);
   void *elem = temp.get();
   while (i <= (n - 2) / 2) {
      size_t child = 2 * i + 1;
      if (child + 1 < n) {
         if (fn(m.at(base, child), m.at(base, child + 1))) {
            child++;
         }
      }
      m.copy(m.at(base, i), m.at(base, child));
      i = child;
   }
   while (i > top) {
      size_t parent = (i - 1) / 2;
      if (!fn(m.at(base, parent), elem)) {
         break;
      }
      m.copy(m.at(base, i), m.at(base, parent));
      i = parent;
   }
   m.copy(m.at(base, i), elem);
}

template <size_t kSize>
void siftUp(const Mover<kSize> &m, void *base, size_t count, BinHeapPriorityFn fn)
{
   size_t i = count - 1;
   TempElement temp(m.at(base, i), m.size);
   void *elem = temp.get();
   while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!fn(m.at(base, parent), elem)) {
         break;
      }
      m.copy(m.at(base, i), m.at(base, parent));
      i = parent;
   }
   m.copy(m.at(base, i), elem);
}

template <size_t kSize>
void popTop(const Mover<kSize> &m, void *base, size_t count, BinHeapPriorityFn fn)
{
   // The old top goes last; the old last element sinks from the top.
   void *last = m.at(base, count - 1);
   TempElement top(base, m.size);
   m.copy(base, last);
   m.copy(last, top.get());
   siftDown(m, base, 0, count - 1, fn);
}

// Calls walk with the mover for elemSize: a fixed-size one for the common sizes.
template <typename Walk> void withMover(size_t elemSize, Walk walk)
{
   switch (elemSize) {
   case 4:
      walk(Mover<4>{4});
      break;
   case 8:
      walk(Mover<8>{8});
      break;
   case 16:
      walk(Mover<16>{16});
      break;
   case 24:
      walk(Mover<24>{24});
      break;
   case 32:
      walk(Mover<32>{32});
      break;
   default:
      walk(Mover<0>{elemSize});
      break;
   }
}

} // namespace

void BinHeap_Push(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   if (count < 2) {
      return;
   }
   withMover(elemSize, [&](const auto &m) { siftUp(m, base, count, fn); });
}

void BinHeap_Pop(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   if (count < 2) {
      return;
   }
   withMover(elemSize, [&](const auto &m) { popTop(m, base, count, fn); });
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
   withMover(elemSize, [&](const auto &m) {
      for (size_t i = (count - 2) / 2 + 1; i-- > 0;) {
         siftDown(m, base, i, count, fn);
      }
   });
}

void BinHeap_RekeyTop(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn)
{
   withMover(elemSize, [&](const auto &m) { siftDown(m, base, 0, count, fn); });
}
