// Pointer arithmetic and byte-copy helpers for arrays of runtime-sized elements.

#include "ptrUtil.h"

#include "util.h"

#include <cstdlib>
#include <cstring>

void *PtrUtil_PtrPlusOffset(void *ptr, size_t index, size_t elemSize)
{
   return static_cast<char *>(ptr) + index * elemSize;
}

const void *PtrUtil_PtrPlusOffsetConst(const void *ptr, size_t index, size_t elemSize)
{
   return static_cast<const char *>(ptr) + index * elemSize;
}

void *PtrUtil_PtrPlusPlus(void **ptr, size_t elemSize)
{
   *ptr = static_cast<char *>(*ptr) + elemSize;
   return *ptr;
}

const void *PtrUtil_PtrPlusPlusConst(const void **ptr, size_t elemSize)
{
   *ptr = static_cast<const char *>(*ptr) + elemSize;
   return *ptr;
}

void *PtrUtil_PtrMinusMinus(void **ptr, size_t elemSize)
{
   *ptr = static_cast<char *>(*ptr) - elemSize;
   return *ptr;
}

const void *PtrUtil_PtrMinusMinusConst(const void **ptr, size_t elemSize)
{
   *ptr = static_cast<const char *>(*ptr) - elemSize;
   return *ptr;
}

size_t PtrUtil_PtrMinusPtr(const void *a, const void *b, size_t elemSize)
{
   auto diff = static_cast<size_t>(static_cast<const char *>(a) - static_cast<const char *>(b));
   return diff / elemSize;
}

void *PtrUtil_CreateCopy(const void *src, size_t size)
{
   void *copy = UtilSafeMalloc0(size);
   if (size != 0) {
      memcpy(copy, src, size);
   }
   return copy;
}

void PtrUtil_Swap(void *a, void *b, size_t size)
{
   void *tmp = PtrUtil_CreateCopy(a, size);
   PtrUtil_CopyOnto(a, b, size);
   PtrUtil_CopyOnto(b, tmp, size);
   free(tmp);
}

void PtrUtil_CopyOnto(void *dst, const void *src, size_t size)
{
   if (size != 0) {
      memcpy(dst, src, size);
   }
}
