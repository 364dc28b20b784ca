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
   size_t bytes() const { return kSize != 0 ? kSize : size; }
   unsigned char *at(void *base, size_t index) const
   {
      return static_cast<unsigned char *>(base) + index * bytes();
   }
   void copy(void *dst, const void *src) const { memcpy(dst, src, bytes()); }
};

// The element being placed; the fixed sizes are all small enough for the stack.
template <size_t kSize> class TempElement {
 public:
   TempElement(const Mover<kSize> &m, const void *src) { m.copy(bytes_, src); }
   const void *get() const { return bytes_; }

 private:
   alignas(16) unsigned char bytes_[kSize];
};

// A size known only at run time: on the stack when small, else a heap copy.
template <> class TempElement<0> {
 public:
   TempElement(const Mover<0> &m, const void *src)
       : mem_(m.size <= sizeof small_ ? small_ : PtrUtil_CreateCopy(src, m.size))
   {
      if (mem_ == small_) {
         m.copy(mem_, src);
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
   const void *get() const { return mem_; }

 private:
   static constexpr size_t kSmallBytes = 64;
   alignas(16) unsigned char small_[kSmallBytes];
   void *mem_;
};

// Places elem in the hole at index i of n elements, whose subtrees are heaps. The hole goes down
// the path of the nearer-top children to a leaf, one comparison per level, then the element rises
// from there: the place it ends in is the one a top-down walk that stops at the first child it must
// stay above finds, since the path's priorities only fall going down. Equal priorities let the
// element sink below its children.
template <size_t kSize>
void fillHole(const Mover<kSize> &m, void *base, size_t i, size_t n, const void *elem,
              BinHeapPriorityFn fn)
{
   const size_t top = i;
   // The right child when it exists and must be nearer the top. Written so that it stays a branch:
   // with a computed index (a conditional move) every level's call waits for the one before,
   // which measures slower than the branch's mispredictions.
   const size_t lastParent = n >= 2 ? (n - 2) / 2 : 0;
   while (n >= 2 && i <= lastParent) {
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
      const size_t parent = (i - 1) / 2;
      if (!fn(m.at(base, parent), elem)) {
         break;
      }
      m.copy(m.at(base, i), m.at(base, parent));
      i = parent;
   }
   m.copy(m.at(base, i), elem);
}

// Sinks element i of n, whose subtrees are heaps.
template <size_t kSize>
void siftDown(const Mover<kSize> &m, void *base, size_t i, size_t n, BinHeapPriorityFn fn)
{
   if (n < 2 || i > (n - 2) / 2) {
      return;
   }
   const TempElement<kSize> temp(m, m.at(base, i));
   fillHole(m, base, i, n, temp.get(), fn);
}

template <size_t kSize>
void siftUp(const Mover<kSize> &m, void *base, size_t count, BinHeapPriorityFn fn)
{
   size_t i = count - 1;
   const TempElement<kSize> temp(m, m.at(base, i));
   const void *elem = temp.get();
   while (i > 0) {
      const size_t parent = (i - 1) / 2;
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
   // The old top goes last; the old last element fills the hole it leaves.
   void *last = m.at(base, count - 1);
   const TempElement<kSize> sinking(m, last);
   m.copy(last, base);
   fillHole(m, base, 0, count - 1, sinking.get(), fn);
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
