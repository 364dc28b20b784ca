/*
 * BinHeap: a binary heap over a caller's array of fixed-size elements. Element 0 is the top; the
 * children of element i are 2i + 1 and 2i + 2. The priority function answers true when b must be
 * nearer the top than a. The heap works in place; no lock.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef bool (*BinHeapPriorityFn)(const void *a, const void *b);

/* The new element is already at index count - 1: moves it up into place. */
VLK_EXPORT void BinHeap_Push(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn);
/*
 * Exchanges the top with element count - 1 and restores the heap over the first count - 1; the
 * caller then takes the last element and shrinks its array.
 */
VLK_EXPORT void BinHeap_Pop(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn);
/* The top element: the base itself. */
VLK_EXPORT void *BinHeap_Peek(void *base);
VLK_EXPORT const void *BinHeap_PeekConst(const void *base);
/* Builds a heap from an unordered array. */
VLK_EXPORT void BinHeap_Heapify(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn);
/* Restores the heap after the top element's priority was lowered in place. */
VLK_EXPORT void BinHeap_RekeyTop(void *base, size_t count, size_t elemSize, BinHeapPriorityFn fn);

VLK_EXTERN_C_END
