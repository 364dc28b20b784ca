/*
 * DynArray: an array of fixed-width elements kept in a DynBuf (count = size / width, capacity =
 * allocated / width). DimArray: a DynArray with one "valid" bit per slot in a BitVector, so that
 * free slots can be found and reused. Allocation failure and size overflow answer false; no lock.
 */
#pragma once

#include "bitvector.h"
#include "dynbuf.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct DynArray {
   DynBuf buf;
   size_t width; /* bytes per element, never 0 */
} DynArray;

typedef struct DimArray {
   DynArray array;
   BitVector *valid; /* set: the slot holds a live element */
} DimArray;

typedef int (*DynArrayCmp)(const void *a, const void *b);

/* An empty array of elements of width bytes, then DynArray_SetCount(count); its result. */
VLK_EXPORT bool DynArray_Init(DynArray *a, uint32_t count, size_t width);
/* Frees the elements. */
VLK_EXPORT void DynArray_Destroy(DynArray *a);
/*
 * Sets the count, enlarging only when the capacity is too small; shrinking keeps the memory and
 * new elements are not cleared. False (nothing changed) on overflow or allocation failure.
 */
VLK_EXPORT bool DynArray_SetCount(DynArray *a, uint32_t count);
/* The capacity in elements. */
VLK_EXPORT size_t DynArray_AllocCount(const DynArray *a);
/* Sorts the elements in place with qsort. */
VLK_EXPORT void DynArray_QSort(DynArray *a, DynArrayCmp compare);

/* The element count. */
static inline uint32_t DynArray_GetCount(const DynArray *a)
{
   return (uint32_t)(a->buf.size / a->width);
}

/* The address of element i, or null when i is not below the count. */
static inline void *DynArray_ElementAt(const DynArray *a, uint32_t i)
{
   return i < DynArray_GetCount(a) ? a->buf.data + (size_t)i * a->width : NULL;
}

/*
 * DynArray_Init and a valid bit per element, all clear; when the bits cannot be had the array is
 * destroyed again and the result is false.
 */
VLK_EXPORT bool DimArray_Init(DimArray *a, uint32_t count, size_t width);
/* Frees the elements and the bits; every field is left zero. */
VLK_EXPORT void DimArray_Destroy(DimArray *a);
/*
 * DynArray_SetCount, then the valid bits resized to the capacity (new bits clear). False when
 * either fails (the elements may then stay grown).
 */
VLK_EXPORT bool DimArray_SetCount(DimArray *a, uint32_t count);
/* Shrinks the allocation to the count, and the valid bits with it. */
VLK_EXPORT bool DimArray_Trim(DimArray *a);
/* Sets or clears slot index's valid bit; index must lie below the bit count. */
VLK_EXPORT void DimArray_SetValid(DimArray *a, uint32_t index, bool valid);
/*
 * The first free slot at or after start (0 <= start <= count) in *index. When every slot from start
 * on is valid the array grows by one element and *index is the old count; false when that growth
 * fails. The slot is not marked: write it, then DimArray_SetValid(index, true).
 */
VLK_EXPORT bool DimArray_GetAvailableEntry(DimArray *a, int32_t start, uint32_t *index);

VLK_EXTERN_C_END
