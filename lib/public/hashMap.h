/*
 * HashMap: a map from fixed-size keys to fixed-size values stored by value in one flat array of
 * slots with linear probing. Keys compare over all keySize bytes (string keys are used as
 * fixed-width, zero-padded buffers). Pointers into the map stay valid until the next insertion
 * (which may grow and move everything), clear or destruction. No lock: users guard their map.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct HashMap HashMap;

/* Called for each slot in use by HashMap_Iterate. */
typedef void (*HashMapIteratorFn)(void *key, void *data, void *userData);

/* HashMap_AllocMapAlpha with alpha 2 (at most half full); null for a capacity below 1. */
VLK_EXPORT HashMap *HashMap_AllocMap(int32_t initialCapacity, size_t keySize, size_t dataSize);
/*
 * A map of initialCapacity x alpha empty slots that grows before an insertion when
 * count x alpha >= slot count. Null when an allocation fails or the slot count would be 0 or not
 * fit in 32 bits.
 */
VLK_EXPORT HashMap *HashMap_AllocMapAlpha(uint32_t initialCapacity, uint32_t alpha, size_t keySize,
                                          size_t dataSize);
/* Frees the slots and the map; null is ignored. */
VLK_EXPORT void HashMap_DestroyMap(HashMap *map);
/*
 * Copies the value over the key's when present; otherwise inserts both (growing first when
 * needed). False only when no free slot could be found.
 */
VLK_EXPORT bool HashMap_Put(HashMap *map, const void *key, const void *data);
/* The key's value bytes inside the map, or null. */
VLK_EXPORT void *HashMap_Get(HashMap *map, const void *key);
/*
 * HashMap_Get comparing key bytes in constant time, for secrets: the time of a comparison does not
 * depend on whether or where the keys differ.
 */
VLK_EXPORT void *HashMap_ConstTimeGet(HashMap *map, const void *key);
/* Marks the key's slot deleted; false when absent. */
VLK_EXPORT bool HashMap_Remove(HashMap *map, const void *key);
/* Empties every slot; the slot count stays. */
VLK_EXPORT void HashMap_Clear(HashMap *map);
/* Number of keys in use. */
VLK_EXPORT uint32_t HashMap_Count(const HashMap *map);
/*
 * Calls fn for every slot in use, in slot order. The callback may remove keys (its own included)
 * and change value bytes in place, but must not insert. With clear, each slot is emptied after its
 * callback.
 */
VLK_EXPORT void HashMap_Iterate(HashMap *map, HashMapIteratorFn fn, bool clear, void *userData);
/* The map's self-test entry point: a put, get and remove round trip; answers true when it holds. */
VLK_EXPORT bool HashMap_DoTests(void);

VLK_EXTERN_C_END
