// Slabs: one block holding the header and the object slots, each an 8-byte link and the object.

#include "slab.h"

#include "userlock.h"

#include <cstddef>
#include <cstdlib>

struct Slab {
   int32_t totalSize;
   int32_t objectSize;
   int32_t objectCount;
   MXUserExclLock *lock;
   void *freeList; // the first free slot
};

namespace {

constexpr size_t kSlotsOffset = 32;
constexpr size_t kLinkBytes = 8;
constexpr MX_Rank kSlabRank = 0xff000000;

static_assert(sizeof(Slab) <= kSlotsOffset, "slots begin 32 bytes into the block");
static_assert(sizeof(void *) <= kLinkBytes, "a slot link holds a pointer");

unsigned char *slotsOf(Slab *slab) { return reinterpret_cast<unsigned char *>(slab) + kSlotsOffset; }

size_t slotBytes(const Slab *slab) { return static_cast<size_t>(slab->objectSize) + kLinkBytes; }

void *&linkOf(void *slot) { return *static_cast<void **>(slot); }

} // namespace

extern "C" {

Slab *Slab_Create(int32_t objectSize, int32_t objectCount)
{
   if (objectSize < 0 || objectCount < 1) {
      return nullptr;
   }
   const int64_t total =
      static_cast<int64_t>(objectCount) * (static_cast<int64_t>(objectSize) + kLinkBytes) + kSlotsOffset;
   if (total > INT32_MAX) {
      return nullptr;
   }
   auto *slab = static_cast<Slab *>(calloc(1, static_cast<size_t>(total)));
   if (slab == nullptr) {
      return nullptr;
   }
   slab->totalSize = static_cast<int32_t>(total);
   slab->objectSize = objectSize;
   slab->objectCount = objectCount;
   slab->lock = MXUser_CreateExclLock("slab", kSlabRank);
   unsigned char *slot = slotsOf(slab);
   for (int32_t i = 0; i < objectCount; i++, slot += slotBytes(slab)) {
      linkOf(slot) = i + 1 < objectCount ? slot + slotBytes(slab) : nullptr;
   }
   slab->freeList = slotsOf(slab);
   return slab;
}

void *Slab_Alloc(Slab *slab)
{
   MXUser_AcquireExclLock(slab->lock);
   void *slot = slab->freeList;
   if (slot != nullptr) {
      slab->freeList = linkOf(slot);
      linkOf(slot) = nullptr;
   }
   MXUser_ReleaseExclLock(slab->lock);
   return slot == nullptr ? nullptr : static_cast<unsigned char *>(slot) + kLinkBytes;
}

void Slab_Free(Slab *slab, void *object)
{
   void *slot = static_cast<unsigned char *>(object) - kLinkBytes;
   MXUser_AcquireExclLock(slab->lock);
   linkOf(slot) = slab->freeList;
   slab->freeList = slot;
   MXUser_ReleaseExclLock(slab->lock);
}

bool Slab_SafeFree(Slab *slab, void *object)
{
   const auto addr = reinterpret_cast<uintptr_t>(object);
   const auto start = reinterpret_cast<uintptr_t>(slotsOf(slab));
   const auto end = reinterpret_cast<uintptr_t>(slab) + static_cast<uintptr_t>(slab->totalSize);
   // Only the address of a slot's object is one of ours; anything else is the caller's to free.
   if (addr <= start || addr >= end || (addr - start) % slotBytes(slab) != kLinkBytes) {
      return false;
   }
   Slab_Free(slab, object);
   return true;
}

void Slab_Destroy(Slab *slab)
{
   MXUser_DestroyExclLock(slab->lock);
   free(slab);
}

} // extern "C"
