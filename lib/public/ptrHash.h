/*
 * PtrHash: an intrusive chained table for pointer keys. The caller's records begin with a
 * PtrHashEntry (the chain link, owned by the table while the record is linked, and the key); the
 * table never allocates per record. No internal lock.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct PtrHashTable PtrHashTable;

typedef struct PtrHashEntry {
   struct PtrHashEntry *next;
   const void *key;
} PtrHashEntry;

/* Called for each linked record; a non-zero result stops the walk and is returned. */
typedef int (*PtrHashForEachCallback)(PtrHashEntry *entry, void *clientData);

/*
 * A new empty table of numEntries buckets; a count that is not a power of two, or is 0 or 1, stops
 * the process with "PtrHash_Alloc only takes powers of 2 ".
 */
VLK_EXPORT PtrHashTable *PtrHash_Alloc(uint32_t numEntries);
/* Bytes the table itself occupies: 24 + 8 x bucket count (the records not counted). */
VLK_EXPORT size_t PtrHash_AllocSize(const PtrHashTable *ht);
/* Frees the buckets and the table; linked records stay the caller's. */
VLK_EXPORT void PtrHash_Free(PtrHashTable *ht);
/* The linked record with the key, or null. */
VLK_EXPORT PtrHashEntry *PtrHash_Lookup(const PtrHashTable *ht, const void *key);
/* Links the record under entry->key; false (nothing linked) when the key is already linked. */
VLK_EXPORT bool PtrHash_Insert(PtrHashTable *ht, PtrHashEntry *entry);
/* Unlinks and returns the record with the key, or null. */
VLK_EXPORT PtrHashEntry *PtrHash_LookupAndDelete(PtrHashTable *ht, const void *key);
/* True when a record with the key was unlinked. */
VLK_EXPORT bool PtrHash_Delete(PtrHashTable *ht, const void *key);
/* Number of linked records. */
VLK_EXPORT size_t PtrHash_GetNumElements(const PtrHashTable *ht);
/*
 * Calls cb for every record, buckets in order, each chain from its most recent record. The link is
 * read before the callback runs, so it may unlink and free the record it is given.
 */
VLK_EXPORT int PtrHash_ForEach(PtrHashTable *ht, PtrHashForEachCallback cb, void *clientData);

VLK_EXTERN_C_END
