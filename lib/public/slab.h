/*
 * A slab: a fixed number of equal-sized objects carved out of one allocation, handed out and taken
 * back under an exclusive lock in constant time.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct Slab Slab;

/*
 * A slab of objectCount zero-filled objects of objectSize bytes, all free. Null when the allocation
 * fails, when objectCount is below 1, objectSize below 0, or the total size does not fit 31 bits.
 */
VLK_EXPORT Slab *Slab_Create(int32_t objectSize, int32_t objectCount);

/* A free object (its slot's link cleared), or null when every object is in use. */
VLK_EXPORT void *Slab_Alloc(Slab *slab);

/* Puts an object of this slab back at the front of the free list. */
VLK_EXPORT void Slab_Free(Slab *slab, void *object);

/*
 * Slab_Free and true when object is the address of one of this slab's objects; otherwise false and
 * nothing changes, so the caller can release a fallback allocation itself. Takes no lock.
 */
VLK_EXPORT bool Slab_SafeFree(Slab *slab, void *object);

/* Destroys the lock and frees the slab; objects still in use become invalid. */
VLK_EXPORT void Slab_Destroy(Slab *slab);

VLK_EXTERN_C_END
