// Arrays of fixed-width elements on a DynBuf, and arrays with reusable slots.

#include "dynarray.h"

#include <cstdlib>
#include <cstring>

bool DynArray_Init(DynArray *a, uint32_t count, size_t width)
{
   DynBuf_Init(&a->buf);
   a->width = width;
   return DynArray_SetCount(a, count);
}

void DynArray_Destroy(DynArray *a)
{
   DynBuf_Destroy(&a->buf);
}

bool DynArray_SetCount(DynArray *a, uint32_t count)
{
   size_t needed;
   if (__builtin_mul_overflow(static_cast<size_t>(count), a->width, &needed)) {
      return false;
   }
   if (a->buf.allocated < needed && !DynBuf_Enlarge(&a->buf, needed)) {
      return false;
   }
   a->buf.size = needed;
   return true;
}

size_t DynArray_AllocCount(const DynArray *a)
{
   return a->buf.allocated / a->width;
}

void DynArray_QSort(DynArray *a, DynArrayCmp compare)
{
   uint32_t n = DynArray_GetCount(a);
   if (n > 1) {
      qsort(a->buf.data, n, a->width, compare);
   }
}

bool DimArray_Init(DimArray *a, uint32_t count, size_t width)
{
   a->valid = nullptr;
   if (!DynArray_Init(&a->array, count, width)) {
      DynArray_Destroy(&a->array);
      return false;
   }
   a->valid = BitVector_Alloc(count);
   if (a->valid == nullptr) {
      DynArray_Destroy(&a->array);
      return false;
   }
   return true;
}

void DimArray_Destroy(DimArray *a)
{
   DynArray_Destroy(&a->array);
   BitVector_Free(a->valid);
   memset(a, 0, sizeof *a);
}

bool DimArray_SetCount(DimArray *a, uint32_t count)
{
   if (!DynArray_SetCount(&a->array, count)) {
      return false;
   }
   return BitVector_Resize(&a->valid, DynArray_AllocCount(&a->array));
}

bool DimArray_Trim(DimArray *a)
{
   if (!DynBuf_Trim(&a->array.buf)) {
      return false;
   }
   return BitVector_Resize(&a->valid, DynArray_GetCount(&a->array));
}

void DimArray_SetValid(DimArray *a, uint32_t index, bool valid)
{
   uint32_t bit = 1u << (index % 32);
   if (valid) {
      a->valid->words[index / 32] |= bit;
   } else {
      a->valid->words[index / 32] &= ~bit;
   }
}

bool DimArray_GetAvailableEntry(DimArray *a, int32_t start, uint32_t *index)
{
   const uint32_t n = DynArray_GetCount(&a->array);
   for (auto i = static_cast<uint32_t>(start); i < n; i++) {
      // Slots past the bit vector's end count as free.
      if (i >= a->valid->numBits || ((a->valid->words[i / 32] >> (i % 32)) & 1) == 0) {
         *index = i;
         return true;
      }
   }
   *index = n;
   return DimArray_SetCount(a, n + 1);
}
