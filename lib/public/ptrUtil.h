/*
 * PtrUtil: pointer arithmetic over arrays of elements of a runtime size, and byte copies. Sizes are
 * byte counts; the Const forms differ only in taking read-only data.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* ptr + index x elemSize. */
VLK_EXPORT void *PtrUtil_PtrPlusOffset(void *ptr, size_t index, size_t elemSize);
VLK_EXPORT const void *PtrUtil_PtrPlusOffsetConst(const void *ptr, size_t index, size_t elemSize);
/* Advances *ptr by elemSize bytes and returns the new pointer. */
VLK_EXPORT void *PtrUtil_PtrPlusPlus(void **ptr, size_t elemSize);
VLK_EXPORT const void *PtrUtil_PtrPlusPlusConst(const void **ptr, size_t elemSize);
/* Moves *ptr back by elemSize bytes and returns the new pointer. */
VLK_EXPORT void *PtrUtil_PtrMinusMinus(void **ptr, size_t elemSize);
VLK_EXPORT const void *PtrUtil_PtrMinusMinusConst(const void **ptr, size_t elemSize);
/* (a - b) / elemSize, divided as unsigned. */
VLK_EXPORT size_t PtrUtil_PtrMinusPtr(const void *a, const void *b, size_t elemSize);
/* A new heap block (never null for a non-zero size) holding a copy of the bytes. */
VLK_EXPORT void *PtrUtil_CreateCopy(const void *src, size_t size);
/* Exchanges two non-overlapping byte ranges of the same size. */
VLK_EXPORT void PtrUtil_Swap(void *a, void *b, size_t size);
/* Copies size bytes from src onto dst (non-overlapping). */
VLK_EXPORT void PtrUtil_CopyOnto(void *dst, const void *src, size_t size);

VLK_EXTERN_C_END
