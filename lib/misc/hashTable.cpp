// Chained hash table with an optional lock-free mode: chain heads change only by compare-and-swap
// and entries never move, so concurrent readers always see a consistent chain.

#include "hashTable.h"

#include "hashBucket.h"
#include "panic.h"
#include "util.h"
#include "vlkAssert.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

// Maps string or integer keys to pointer values through an array of singly linked chains.
// Operations hash the key to a bucket and search that chain; new entries go in at the head. In
// atomic mode insertion, lookup and value replacement may run concurrently, with a release on
// publishing an entry paired with an acquire on reading it. Deletion, clearing and freeing release
// entries immediately, so they need exclusive access in either mode. The table owns copied keys,
// and it disposes of values through the optional free callback.
struct HashTableEntry {
   HashTableEntry *next;
   const void *key;
   std::atomic<void *> value;
};

// numEntries is the bucket count, a power of two, and numBits is its base-2 logarithm. The stored
// items are counted by numElements. The bucket array never grows, so chains lengthen as items are
// added.
struct HashTable {
   uint32_t numEntries;
   uint32_t numBits;
   uint32_t keyType;
   bool atomic;
   bool copyKey;
   HashTableFreeEntryFn freeEntryFn;
   std::atomic<HashTableEntry *> *buckets;
   std::atomic<uint64_t> numElements;
};

namespace {

// The low three bits of the allocation flags hold the key type.
constexpr uint32_t kKeyTypeMask = 7;

// Folding to numBits keeps the index below numEntries, so callers use it without a range check.
uint32_t bucketIndex(const HashTable *ht, const void *key)
{
   uint32_t h;
   switch (ht->keyType) {
   case HashKeyString:
      h = vlk::hashStringKey(static_cast<const char *>(key), false);
      break;
   case HashKeyStringNoCase:
      h = vlk::hashStringKey(static_cast<const char *>(key), true);
      break;
   case HashKeyInteger:
      h = vlk::hashIntegerKey(reinterpret_cast<uintptr_t>(key));
      break;
   default:
      NOT_REACHED();
   }
   return vlk::foldHash(h, ht->numBits);
}

// Must agree with bucketIndex: keys that compare equal here have to hash alike, which is why the
// case-blind type also lower-cases while hashing. Integer keys are compared as pointer values.
bool keysEqual(const HashTable *ht, const void *a, const void *b)
{
   switch (ht->keyType) {
   case HashKeyString:
      return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   case HashKeyStringNoCase:
      return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   default:
      return a == b;
   }
}

// Readers pair with the release of the compare-and-swap that published an entry.
std::memory_order loadOrder(const HashTable *ht)
{
   return ht->atomic ? std::memory_order_acquire : std::memory_order_relaxed;
}

// Takes the chain head as an argument so that an insertion can search the very snapshot it later
// compares and swaps against.
HashTableEntry *findInChain(const HashTable *ht, HashTableEntry *head, const void *key)
{
   for (HashTableEntry *e = head; e != nullptr; e = e->next) {
      if (keysEqual(ht, e->key, key)) {
         return e;
      }
   }
   return nullptr;
}

HashTableEntry *findEntry(const HashTable *ht, const void *key)
{
   uint32_t index = bucketIndex(ht, key);
   return findInChain(ht, ht->buckets[index].load(loadOrder(ht)), key);
}

void dropValue(const HashTable *ht, void *value)
{
   if (ht->freeEntryFn != nullptr) {
      ht->freeEntryFn(value);
   }
}

// Does not dispose of the value; callers that drop it do so first. The destructor is called by
// hand because the entry was built with placement new in malloc-style memory.
void freeEntry(const HashTable *ht, HashTableEntry *e)
{
   if (ht->copyKey) {
      free(const_cast<void *>(e->key));
   }
   e->~HashTableEntry();
   free(e);
}

// Visits entries in walk order; fn returns non-zero to stop. Reads the link after fn returns.
template <typename Fn> int walk(const HashTable *ht, Fn fn)
{
   for (uint32_t i = 0; i < ht->numEntries; i++) {
      for (HashTableEntry *e = ht->buckets[i].load(loadOrder(ht)); e != nullptr; e = e->next) {
         int result = fn(e);
         if (result != 0) {
            return result;
         }
      }
   }
   return 0;
}

} // namespace

HashTable *HashTable_Alloc(uint32_t numEntries, uint32_t flags, HashTableFreeEntryFn fn)
{
   // 0 and 1 leave no index bits for the fold, so they are refused like other invalid counts.
   if (numEntries < 2 || (numEntries & (numEntries - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
   }
   auto *ht = new (UtilSafeMalloc0(sizeof(HashTable))) HashTable{};
   ht->numEntries = numEntries;
   // For a power of two the count of trailing zero bits is the logarithm: 16 buckets give 4 bits.
   ht->numBits = static_cast<uint32_t>(__builtin_ctz(numEntries));
   ht->keyType = flags & kKeyTypeMask;
   ht->atomic = (flags & HashFlagAtomic) != 0;
   ht->copyKey = (flags & HashFlagCopyKey) != 0;
   ht->freeEntryFn = fn;
   ht->buckets = static_cast<std::atomic<HashTableEntry *> *>(
       UtilSafeMalloc0(sizeof(std::atomic<HashTableEntry *>) * numEntries));
   for (uint32_t i = 0; i < numEntries; i++) {
      // Starts the lifetime of each atomic in the raw array before any load touches it.
      new (&ht->buckets[i]) std::atomic<HashTableEntry *>(nullptr);
   }
   return ht;
}

// Lets several threads create one shared table: the first to fill the slot wins and the others get
// its table. When a table already exists, the size, flags and callback passed here are ignored.
HashTable *HashTable_AllocOnce(HashTable **slot, uint32_t numEntries, uint32_t flags,
                               HashTableFreeEntryFn fn)
{
   HashTable *existing = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
   if (existing != nullptr) {
      return existing;
   }
   HashTable *mine = HashTable_Alloc(numEntries, flags, fn);
   // On failure the exchange stores the winner's pointer in existing, which is what gets returned
   // once the unused table has been freed.
   if (__atomic_compare_exchange_n(slot, &existing, mine, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
      return mine;
   }
   HashTable_FreeUnsafe(mine);
   return existing;
}

// Empties the table but keeps its buckets for reuse. No other thread may use it meanwhile, since
// entries are freed at once.
void HashTable_Clear(HashTable *ht)
{
   for (uint32_t i = 0; i < ht->numEntries; i++) {
      HashTableEntry *e = ht->buckets[i].load(std::memory_order_acquire);
      ht->buckets[i].store(nullptr, std::memory_order_relaxed);
      while (e != nullptr) {
         // The link must be read before freeEntry releases the entry.
         HashTableEntry *next = e->next;
         dropValue(ht, e->value.load(std::memory_order_relaxed));
         freeEntry(ht, e);
         e = next;
      }
   }
   ht->numElements.store(0, std::memory_order_relaxed);
}

// Accepts null. Stored values go to the free callback through HashTable_Clear before the buckets
// are released.
void HashTable_Free(HashTable *ht)
{
   if (ht == nullptr) {
      return;
   }
   HashTable_Clear(ht);
   free(ht->buckets);
   ht->~HashTable();
   free(ht);
}

void HashTable_FreeUnsafe(HashTable *ht)
{
   HashTable_Free(ht);
}

// The result tells a missing key from a stored null value. value may be null for a mere presence
// test, and the pointer handed out still belongs to the table.
bool HashTable_Lookup(const HashTable *ht, const void *key, void **value)
{
   HashTableEntry *e = findEntry(ht, key);
   if (e == nullptr) {
      return false;
   }
   if (value != nullptr) {
      *value = e->value.load(loadOrder(ht));
   }
   return true;
}

// With a non-null value the stored pointer passes to the caller and the free callback is not run;
// with null the callback disposes of it. Needs exclusive access because the entry is unlinked with
// plain stores and freed.
bool HashTable_LookupAndDelete(HashTable *ht, const void *key, void **value)
{
   uint32_t index = bucketIndex(ht, key);
   HashTableEntry *prev = nullptr;
   for (HashTableEntry *e = ht->buckets[index].load(loadOrder(ht)); e != nullptr;
        prev = e, e = e->next) {
      if (!keysEqual(ht, e->key, key)) {
         continue;
      }
      if (prev == nullptr) {
         ht->buckets[index].store(e->next, std::memory_order_relaxed);
      } else {
         prev->next = e->next;
      }
      ht->numElements.fetch_sub(1, std::memory_order_relaxed);
      void *v = e->value.load(std::memory_order_relaxed);
      if (value != nullptr) {
         *value = v;
      } else {
         dropValue(ht, v);
      }
      freeEntry(ht, e);
      return true;
   }
   return false;
}

bool HashTable_Delete(HashTable *ht, const void *key)
{
   return HashTable_LookupAndDelete(ht, key, nullptr);
}

// Returns the existing entry, or null when the new one was inserted. If the key exists, the passed
// value is neither stored nor freed, so the caller still has to deal with it.
HashTableEntry *HashTableLookupOrInsert(HashTable *ht, const void *key, void *value)
{
   uint32_t index = bucketIndex(ht, key);
   std::atomic<HashTableEntry *> &bucket = ht->buckets[index];
   HashTableEntry *prepared = nullptr;
   HashTableEntry *head = bucket.load(loadOrder(ht));
   for (;;) {
      // After a lost race the new chain is searched as well, so a key that another thread has just
      // inserted is found instead of being added twice.
      HashTableEntry *found = findInChain(ht, head, key);
      if (found != nullptr) {
         if (prepared != nullptr) {
            freeEntry(ht, prepared);
         }
         return found;
      }
      if (prepared == nullptr) {
         prepared = new (UtilSafeMalloc0(sizeof(HashTableEntry))) HashTableEntry;
         // Copying treats the key as a C string, so HashFlagCopyKey suits string keys. Without it
         // the key's memory must outlive the entry.
         prepared->key = ht->copyKey ? UtilSafeStrdup0(static_cast<const char *>(key)) : key;
         prepared->value.store(value, std::memory_order_relaxed);
      }
      // The link is set before the entry is published, so a reader that sees the entry can follow
      // the rest of the chain.
      prepared->next = head;
      if (!ht->atomic) {
         bucket.store(prepared, std::memory_order_relaxed);
         break;
      }
      // On failure head holds the new chain head and the search runs again.
      if (bucket.compare_exchange_weak(head, prepared, std::memory_order_release,
                                       std::memory_order_acquire)) {
         break;
      }
   }
   ht->numElements.fetch_add(1, std::memory_order_relaxed);
   return nullptr;
}

// On false the table keeps its old value and the caller still owns the new one.
bool HashTable_Insert(HashTable *ht, const void *key, void *value)
{
   return HashTableLookupOrInsert(ht, key, value) == nullptr;
}

// Returns the value that is in the table afterwards. A result different from the argument means
// the key was already there and the argument was not stored.
void *HashTable_LookupOrInsert(HashTable *ht, const void *key, void *value)
{
   HashTableEntry *e = HashTableLookupOrInsert(ht, key, value);
   return e == nullptr ? value : e->value.load(loadOrder(ht));
}

// Returns true when an existing value was replaced and false when the key was new.
bool HashTable_ReplaceOrInsert(HashTable *ht, const void *key, void *value)
{
   HashTableEntry *e = HashTableLookupOrInsert(ht, key, value);
   if (e == nullptr) {
      return false;
   }
   if (ht->atomic) {
      // The exchange hands each old value to exactly one thread, so two concurrent replacements
      // cannot dispose of the same one.
      dropValue(ht, e->value.exchange(value, std::memory_order_acq_rel));
   } else {
      dropValue(ht, e->value.load(std::memory_order_relaxed));
      e->value.store(value, std::memory_order_relaxed);
   }
   return true;
}

bool HashTable_ReplaceIfEqual(HashTable *ht, const void *key, void *oldValue, void *newValue)
{
   HashTableEntry *e = findEntry(ht, key);
   if (e == nullptr) {
      return false;
   }
   if (ht->atomic) {
      // A copy is used because a failed exchange overwrites expected.
      void *expected = oldValue;
      if (!e->value.compare_exchange_strong(expected, newValue, std::memory_order_acq_rel)) {
         return false;
      }
      dropValue(ht, oldValue);
      return true;
   }
   if (e->value.load(std::memory_order_relaxed) != oldValue) {
      return false;
   }
   dropValue(ht, oldValue);
   e->value.store(newValue, std::memory_order_relaxed);
   return true;
}

// In atomic mode this is a snapshot: an entry is published before it is counted, so the number may
// briefly lag behind.
size_t HashTable_GetNumElements(const HashTable *ht)
{
   return static_cast<size_t>(ht->numElements.load(std::memory_order_relaxed));
}

// The array is the caller's to free, but the keys in it still belong to the table or to whoever
// inserted them. The array has exactly *size slots, so the table must not change during the call.
// An empty table gives null and 0.
void HashTable_KeyArray(const HashTable *ht, const void ***keys, size_t *size)
{
   *size = HashTable_GetNumElements(ht);
   if (*size == 0) {
      *keys = nullptr;
      return;
   }
   auto *out = static_cast<const void **>(UtilSafeMalloc0(*size * sizeof(const void *)));
   size_t n = 0;
   walk(ht, [&](HashTableEntry *e) {
      out[n++] = e->key;
      return 0;
   });
   *keys = out;
}

// Uses the same walk as HashTable_KeyArray, so on an unchanged table index i in both arrays refers
// to the same entry. The values are not copied.
void HashTable_ToArray(const HashTable *ht, void ***values, size_t *size)
{
   *size = HashTable_GetNumElements(ht);
   if (*size == 0) {
      *values = nullptr;
      return;
   }
   auto *out = static_cast<void **>(UtilSafeMalloc0(*size * sizeof(void *)));
   size_t n = 0;
   walk(ht, [&](HashTableEntry *e) {
      out[n++] = e->value.load(std::memory_order_relaxed);
      return 0;
   });
   *values = out;
}

// A non-zero result from the callback ends the walk and is returned; a full walk returns 0. The
// callback must not delete the entry it is given, because the link to the next one is read from it
// afterwards.
int HashTable_ForEach(const HashTable *ht, HashTableForEachCallback cb, void *clientData)
{
   return walk(ht, [&](HashTableEntry *e) {
      return cb(e->key, e->value.load(std::memory_order_relaxed), clientData);
   });
}
