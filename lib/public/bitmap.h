/*
 * Bitmap: a sparse bit set over the whole 32-bit index space, a three-level radix tree of 512-slot
 * nodes in which uniform subtrees shrink to markers, so memory is spent only where set and clear
 * bits mix. No lock: users guard a bitmap.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct Bitmap Bitmap;

/* A new bitmap with every bit clear (one root node). */
VLK_EXPORT Bitmap *Bitmap_CreateEmpty(void);
/* The value of bit index. */
VLK_EXPORT bool Bitmap_Get(const Bitmap *bm, uint32_t index);
/* Gives bit index the value; returns its previous value. */
VLK_EXPORT bool Bitmap_Set(Bitmap *bm, uint32_t index, bool value);
/*
 * The first index after index (from index + 1 in 32-bit arithmetic: the search after 4294967295
 * starts at 0) whose bit is value; index itself when no later index has it.
 */
VLK_EXPORT uint32_t Bitmap_Next(const Bitmap *bm, uint32_t index, bool value);
/* Bytes held: 4104 per node, the root included. */
VLK_EXPORT size_t Bitmap_Size(const Bitmap *bm);
/* Frees every node and sets *bm to null; a null bitmap is ignored. */
VLK_EXPORT void Bitmap_Free(Bitmap **bm);

VLK_EXTERN_C_END
