// Intrusive chained table of pointer keys, sharing the bucket index of HashTable.

#include "ptrHash.h"

#include "hashBucket.h"
#include "panic.h"
#include "util.h"

#include <cstdlib>

struct PtrHashTable {
   int32_t numBits;
   uint32_t numEntries;
   PtrHashEntry **buckets;
   uint64_t numElements;
};

namespace {

constexpr size_t kHeaderBytes = 24;

PtrHashEntry **bucketOf(const PtrHashTable *ht, const void *key)
{
   uint32_t h = vlk::hashIntegerKey(reinterpret_cast<uintptr_t>(key));
   return &ht->buckets[vlk::foldHash(h, static_cast<uint32_t>(ht->numBits))];
}

// The link that points at the key's record (or the terminating null link).
PtrHashEntry **findLink(const PtrHashTable *ht, const void *key)
{
   PtrHashEntry **link = bucketOf(ht, key);
   while (*link != nullptr && (*link)->key != key) {
      link = &(*link)->next;
   }
   return link;
}

} // namespace

PtrHashTable *PtrHash_Alloc(uint32_t numEntries)
{
   if (numEntries < 2 || (numEntries & (numEntries - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", "PtrHash_Alloc");
   }
   auto *ht = static_cast<PtrHashTable *>(UtilSafeMalloc0(sizeof(PtrHashTable)));
   ht->numBits = __builtin_ctz(numEntries);
   ht->numEntries = numEntries;
   ht->buckets = static_cast<PtrHashEntry **>(UtilSafeCalloc0(numEntries, sizeof(PtrHashEntry *)));
   ht->numElements = 0;
   return ht;
}

size_t PtrHash_AllocSize(const PtrHashTable *ht)
{
   return kHeaderBytes + sizeof(PtrHashEntry *) * ht->numEntries;
}

void PtrHash_Free(PtrHashTable *ht)
{
   if (ht == nullptr) {
      return;
   }
   free(ht->buckets);
   free(ht);
}

PtrHashEntry *PtrHash_Lookup(const PtrHashTable *ht, const void *key)
{
   return *findLink(ht, key);
}

bool PtrHash_Insert(PtrHashTable *ht, PtrHashEntry *entry)
{
   if (*findLink(ht, entry->key) != nullptr) {
      return false;
   }
   PtrHashEntry **head = bucketOf(ht, entry->key);
   entry->next = *head;
   *head = entry;
   ht->numElements++;
   return true;
}

PtrHashEntry *PtrHash_LookupAndDelete(PtrHashTable *ht, const void *key)
{
   PtrHashEntry **link = findLink(ht, key);
   PtrHashEntry *entry = *link;
   if (entry != nullptr) {
      *link = entry->next;
      entry->next = nullptr;
      ht->numElements--;
   }
   return entry;
}

bool PtrHash_Delete(PtrHashTable *ht, const void *key)
{
   return PtrHash_LookupAndDelete(ht, key) != nullptr;
}

size_t PtrHash_GetNumElements(const PtrHashTable *ht)
{
   return static_cast<size_t>(ht->numElements);
}

int PtrHash_ForEach(PtrHashTable *ht, PtrHashForEachCallback cb, void *clientData)
{
   for (uint32_t i = 0; i < ht->numEntries; i++) {
      PtrHashEntry *e = ht->buckets[i];
      while (e != nullptr) {
         PtrHashEntry *next = e->next;
         int result = cb(e, clientData);
         if (result != 0) {
            return result;
         }
         e = next;
      }
   }
   return 0;
}
