// Open-addressing hash map: one flat array of fixed-size slots, linear probing, djb2 hashes.
//
// Slot layout: state (4 bytes), stored hash (4 bytes), key padded to 4, value padded to 4.

#include "hashMap.h"

#include "hashMapLayout.h"

#include "panic.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>

namespace {

// Stores fixed-size keys and values by copying their bytes into one flat slot array that doubles
// as it fills. Put, get and remove hash the key and share one probe routine, which reports either
// the key's slot or the slot a new key could take. A removed key leaves a marker behind so that
// probes for other keys carry on past it; growing or clearing drops these markers. kEmpty has to
// stay 0, because new arrays come from calloc and are used as empty without further set-up.
// Pointers handed out lead into the array and die when it is replaced.
enum SlotState : uint32_t { kEmpty = 0, kInUse = 1, kDeleted = 2 };

constexpr uint64_t kSlotHeaderBytes = 8;
constexpr uint32_t kDefaultAlpha = 2;

uint64_t roundUp4(uint64_t n)
{
   return (n + 3) & ~uint64_t{3};
}

// A view of one slot that owns nothing. Fields go through memcpy because the array is raw bytes,
// and reading it through a cast pointer would break the aliasing rules.
struct Slot {
   uint8_t *base;

   uint32_t state() const
   {
      uint32_t s;
      memcpy(&s, base, sizeof s);
      return s;
   }
   void setState(uint32_t s) { memcpy(base, &s, sizeof s); }
   uint32_t hash() const
   {
      uint32_t h;
      memcpy(&h, base + 4, sizeof h);
      return h;
   }
   void setHash(uint32_t h) { memcpy(base + 4, &h, sizeof h); }
};

Slot slotAt(const HashMap *map, uint8_t *entries, uint32_t index)
{
   return Slot{entries + static_cast<uint64_t>(index) * map->entrySize};
}

uint32_t hashKey(const void *key, uint64_t keySize)
{
   // Arithmetic wraps modulo 2^32. A one-byte key of value 1 gives 5381 x 33 + 1 = 177574.
   uint32_t h = 5381;
   const auto *p = static_cast<const uint8_t *>(key);
   for (uint64_t i = 0; i < keySize; i++) {
      h = h * 33 + p[i];
   }
   return h;
}

struct LookupResult {
   bool found;
   uint8_t *slot;      // the key's slot when found
   uint8_t *candidate; // where the absent key would go, or null
};

// The array is passed apart from the map so that grow can probe the new one, but the slot count
// comes from the map and must already match that array. constTime changes only how key bytes are
// compared once the stored hash matches.
LookupResult lookup(const HashMap *map, uint8_t *entries, const void *key, uint32_t h,
                    bool constTime)
{
   LookupResult r{false, nullptr, nullptr};
   const uint32_t start = h % map->numEntries;
   // numEntries + 1 probes: the start slot is looked at twice when no slot is empty.
   for (uint64_t i = 0; i <= map->numEntries; i++) {
      Slot s = slotAt(map, entries, static_cast<uint32_t>((start + i) % map->numEntries));
      switch (s.state()) {
      case kInUse: {
         if (s.hash() != h) {
            break;
         }
         const uint8_t *stored = s.base + map->keyOffset;
         bool differ = constTime ? Util_ConstTimeMemDiff(stored, key, map->keySize)
                                 : memcmp(stored, key, map->keySize) != 0;
         if (!differ) {
            r.found = true;
            r.slot = s.base;
            return r;
         }
         break;
      }
      case kDeleted:
         // The first deleted slot is remembered for reuse, but probing goes on: the key may still
         // sit further along, and stopping here would let Put store it twice.
         if (r.candidate == nullptr) {
            r.candidate = s.base;
         }
         break;
      case kEmpty:
         if (r.candidate == nullptr) {
            r.candidate = s.base;
         }
         // An insert would have used this empty slot, so the key cannot lie beyond it.
         return r;
      default:
         NOT_REACHED();
      }
   }
   return r;
}

void fillSlot(const HashMap *map, uint8_t *slot, uint32_t h, const void *key, const void *data)
{
   Slot s{slot};
   s.setState(kInUse);
   s.setHash(h);
   memcpy(slot + map->keyOffset, key, map->keySize);
   memcpy(slot + map->dataOffset, data, map->dataSize);
}

// Doubles the slot array, re-placing every slot in use (stored hashes are kept). An allocation
// failure keeps the current array: the map then fills past its load limit.
void grow(HashMap *map)
{
   if (map->numEntries > UINT32_MAX / 2) {
      Panic("Ran out of room in the hashtable\n");
   }
   const uint32_t newEntries = map->numEntries * 2;
   auto *fresh = static_cast<uint8_t *>(calloc(newEntries, map->entrySize));
   if (fresh == nullptr) {
      return;
   }
   uint8_t *old = map->entries;
   const uint32_t oldEntries = map->numEntries;
   // The new array and count go in before the loop because lookup takes its modulus from
   // numEntries. Slots move: hash 13 starts at slot 5 of 8 but at slot 13 of 16.
   map->entries = fresh;
   map->numEntries = newEntries;
   map->count = 0;
   for (uint32_t i = 0; i < oldEntries; i++) {
      Slot s = slotAt(map, old, i);
      if (s.state() != kInUse) {
         continue;
      }
      const uint8_t *key = s.base + map->keyOffset;
      LookupResult r = lookup(map, fresh, key, s.hash(), false);
      VERIFY(r.candidate != nullptr);
      fillSlot(map, r.candidate, s.hash(), key, s.base + map->dataOffset);
      map->count++;
   }
   free(old);
}

void *get(HashMap *map, const void *key, bool constTime)
{
   LookupResult r = lookup(map, map->entries, key, hashKey(key, map->keySize), constTime);
   return r.found ? r.slot + map->dataOffset : nullptr;
}

} // namespace

HashMap *HashMap_AllocMap(int32_t initialCapacity, size_t keySize, size_t dataSize)
{
   if (initialCapacity < 1) {
      return nullptr;
   }
   return HashMap_AllocMapAlpha(static_cast<uint32_t>(initialCapacity), kDefaultAlpha, keySize,
                                dataSize);
}

HashMap *HashMap_AllocMapAlpha(uint32_t initialCapacity, uint32_t alpha, size_t keySize,
                               size_t dataSize)
{
   // A map without slots would divide by zero on every probe.
   const uint64_t numEntries = static_cast<uint64_t>(initialCapacity) * alpha;
   if (numEntries == 0 || numEntries > UINT32_MAX || keySize > UINT32_MAX ||
       dataSize > UINT32_MAX) {
      return nullptr;
   }
   auto *map = static_cast<HashMap *>(malloc(sizeof(HashMap)));
   if (map == nullptr) {
      return nullptr;
   }
   map->keySize = keySize;
   map->dataSize = dataSize;
   map->keyOffset = kSlotHeaderBytes;
   // A 5-byte key and a 4-byte value give dataOffset 8 + 8 = 16 and entrySize 20.
   map->dataOffset = kSlotHeaderBytes + roundUp4(keySize);
   map->entrySize = map->dataOffset + roundUp4(dataSize);
   map->numEntries = static_cast<uint32_t>(numEntries);
   map->count = 0;
   map->alpha = alpha;
   map->entries = static_cast<uint8_t *>(calloc(numEntries, map->entrySize));
   if (map->entries == nullptr) {
      free(map);
      return nullptr;
   }
   return map;
}

void HashMap_DestroyMap(HashMap *map)
{
   if (map == nullptr) {
      return;
   }
   free(map->entries);
   free(map);
}

bool HashMap_Put(HashMap *map, const void *key, const void *data)
{
   const uint32_t h = hashKey(key, map->keySize);
   // A key already present is overwritten in place before the load check, so an update cannot
   // trigger growth.
   LookupResult r = lookup(map, map->entries, key, h, false);
   if (r.found) {
      memcpy(r.slot + map->dataOffset, data, map->dataSize);
      return true;
   }
   // With 8 slots and alpha 2, the fifth key finds 4 x 2 >= 8 and doubles the array first. The
   // product is taken in 64 bits so that it cannot wrap.
   if (static_cast<uint64_t>(map->count) * map->alpha >= map->numEntries) {
      grow(map);
      // The earlier candidate pointed into the array that grow has freed, so the slot must be
      // looked up again.
      r = lookup(map, map->entries, key, h, false);
   }
   // No candidate means that every slot is in use, which happens only when growing failed.
   if (r.candidate == nullptr) {
      return false;
   }
   fillSlot(map, r.candidate, h, key, data);
   map->count++;
   return true;
}

void *HashMap_Get(HashMap *map, const void *key)
{
   return get(map, key, false);
}

void *HashMap_ConstTimeGet(HashMap *map, const void *key)
{
   return get(map, key, true);
}

bool HashMap_Remove(HashMap *map, const void *key)
{
   LookupResult r = lookup(map, map->entries, key, hashKey(key, map->keySize), false);
   if (!r.found) {
      return false;
   }
   // Marking the slot empty instead would cut the probe path to keys placed after it. The key and
   // value bytes stay until the slot is reused.
   Slot{r.slot}.setState(kDeleted);
   map->count--;
   return true;
}

void HashMap_Clear(HashMap *map)
{
   for (uint32_t i = 0; i < map->numEntries; i++) {
      slotAt(map, map->entries, i).setState(kEmpty);
   }
   map->count = 0;
}

uint32_t HashMap_Count(const HashMap *map)
{
   return map->count;
}

void HashMap_Iterate(HashMap *map, HashMapIteratorFn fn, bool clear, void *userData)
{
   for (uint32_t i = 0; i < map->numEntries; i++) {
      Slot s = slotAt(map, map->entries, i);
      if (s.state() != kInUse) {
         continue;
      }
      fn(s.base + map->keyOffset, s.base + map->dataOffset, userData);
      // The state is read again because fn may have removed this very entry; count would otherwise
      // drop twice. fn must not insert when that could grow the map, since s points into the
      // current array.
      if (clear && s.state() == kInUse) {
         s.setState(kEmpty);
         map->count--;
      }
   }
}

bool HashMap_DoTests(void)
{
   // Starts with 1 x 2 = 2 slots, so 64 keys force six doublings, up to 128.
   HashMap *map = HashMap_AllocMap(1, sizeof(uint32_t), sizeof(uint32_t));
   if (map == nullptr) {
      return false;
   }
   bool ok = true;
   for (uint32_t k = 0; k < 64 && ok; k++) {
      uint32_t v = k * 7;
      ok = HashMap_Put(map, &k, &v);
   }
   for (uint32_t k = 0; k < 64 && ok; k++) {
      auto *v = static_cast<uint32_t *>(HashMap_Get(map, &k));
      ok = v != nullptr && *v == k * 7 && HashMap_Remove(map, &k);
   }
   ok = ok && HashMap_Count(map) == 0;
   HashMap_DestroyMap(map);
   return ok;
}
