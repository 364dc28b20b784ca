/*
 * HashTable: the general map of the runtime. Keys are NUL-terminated strings (compared exactly or
 * without regard to ASCII case) or pointer-sized integers; values are untyped pointers; collisions
 * are chained and the bucket count is fixed at creation.
 *
 * Atomic tables (HashFlagAtomic) may be read, inserted into and have values replaced by any number
 * of threads at once without a lock; deleting, clearing, walking, the array operations and freeing
 * need the table to be quiet. Plain tables have no lock: their users guard them.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct HashTable HashTable;
typedef struct HashTableEntry HashTableEntry;

/* Key types: the low three bits of the creation flags. */
#define HashKeyString 0u       /* strings compared with strcmp */
#define HashKeyStringNoCase 1u /* strings compared with strcasecmp, hashed in lower case */
#define HashKeyInteger 2u      /* the pointer-sized value itself, compared by equality */
/* Lock-free insertion and value replacement. */
#define HashFlagAtomic 8u
/* The table keeps its own copy of every string key (string key types only). */
#define HashFlagCopyKey 16u

/* Called on a value whenever the table drops it: on delete, clear, free and replacement. */
typedef void (*HashTableFreeEntryFn)(void *value);
/* Called for each entry of a walk; a non-zero result stops the walk and is returned. */
typedef int (*HashTableForEachCallback)(const void *key, void *value, void *clientData);

/*
 * A new empty table of numEntries buckets; flags are one key type plus any HashFlag bits; fn may
 * be null. A count that is not a power of two, or is 0 or 1,
 * stops the process with "HashTable_Alloc only takes powers of 2 ".
 */
VLK_EXPORT HashTable *HashTable_Alloc(uint32_t numEntries, uint32_t flags, HashTableFreeEntryFn fn);
/*
 * The table in *slot, creating and installing one with a compare-and-swap when the slot is empty.
 * Safe from any thread: the loser of a race frees its own table and returns the winner's.
 */
VLK_EXPORT HashTable *HashTable_AllocOnce(HashTable **slot, uint32_t numEntries, uint32_t flags,
                                          HashTableFreeEntryFn fn);
/* Drops every entry as HashTable_Clear does, then frees the table; null is ignored. */
VLK_EXPORT void HashTable_Free(HashTable *ht);
/* HashTable_Free, for atomic tables once no other thread uses them. */
VLK_EXPORT void HashTable_FreeUnsafe(HashTable *ht);
/* Drops every entry (key copies freed, free function called on values); the buckets stay. */
VLK_EXPORT void HashTable_Clear(HashTable *ht);

/* True when the key is present, storing its value in *value when value is not null. */
VLK_EXPORT bool HashTable_Lookup(const HashTable *ht, const void *key, void **value);
/*
 * Removes the key's entry. With value not null the value is handed to the caller (the free
 * function is not called); without, the free function is called on it. False when absent.
 */
VLK_EXPORT bool HashTable_LookupAndDelete(HashTable *ht, const void *key, void **value);
/* HashTable_LookupAndDelete without an out value. */
VLK_EXPORT bool HashTable_Delete(HashTable *ht, const void *key);
/*
 * True when the key was absent and is now inserted; false when present (nothing changes and the
 * caller keeps its value and, without copy mode, its key).
 */
VLK_EXPORT bool HashTable_Insert(HashTable *ht, const void *key, void *value);
/* The value now stored under the key: the existing one, or the given one, now inserted. */
VLK_EXPORT void *HashTable_LookupOrInsert(HashTable *ht, const void *key, void *value);
/*
 * Inserts the key when absent and answers false; when present replaces the value, hands the
 * displaced value to the free function and answers true.
 */
VLK_EXPORT bool HashTable_ReplaceOrInsert(HashTable *ht, const void *key, void *value);
/*
 * When the key is present with the value oldValue, stores newValue, calls the free function on
 * oldValue and answers true; otherwise false.
 */
VLK_EXPORT bool HashTable_ReplaceIfEqual(HashTable *ht, const void *key, void *oldValue,
                                         void *newValue);
/*
 * The core of the inserting operations: the existing entry when the key is present (nothing is
 * stored), null when a new entry with the value was inserted.
 */
VLK_EXPORT HashTableEntry *HashTableLookupOrInsert(HashTable *ht, const void *key, void *value);

/* Number of entries. */
VLK_EXPORT size_t HashTable_GetNumElements(const HashTable *ht);
/*
 * *size = number of entries; *keys = a new array of the keys in walk order (free() it, not the
 * keys), or null when the table is empty.
 */
VLK_EXPORT void HashTable_KeyArray(const HashTable *ht, const void ***keys, size_t *size);
/* The same with the values. */
VLK_EXPORT void HashTable_ToArray(const HashTable *ht, void ***values, size_t *size);
/*
 * Calls cb for every entry: buckets in order, each chain from its most recent entry. The first
 * non-zero result stops the walk and is returned; 0 when all were visited. The callback must not
 * remove the entry it is given.
 */
VLK_EXPORT int HashTable_ForEach(const HashTable *ht, HashTableForEachCallback cb,
                                 void *clientData);

VLK_EXTERN_C_END
