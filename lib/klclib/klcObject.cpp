// Reference counting, tokens and the three token maps of the Klc layer.

#include "klcObject.h"

#include "hashMap.h"
#include "hostinfo.h"
#include "klcChannel.h"
#include "klcDebug.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcOpenChan.h"
#include "klcSession.h"
#include "random.h"
#include "userlock.h"
#include "vlkAssert.h"

#include <cstdlib>

namespace {

// A display server holds a handful of handles per map; the maps grow when more are issued.
constexpr int32_t kTokenMapCapacity = 32;
constexpr uint32_t kTokenIssueTries = 10;
// Bit 4 keeps a token from ever being zero, even for kind 0 with counter and address bits all
// zero. The issuing loop and the lookups can therefore use zero for "no token".
constexpr uintptr_t kTokenAlwaysSet = 0x10;
constexpr uintptr_t kTokenAddressBits = 0xFE0;
constexpr uint32_t kTokenCounterMask = 0xFFFFF;

struct TokenEntry {
   KlcObject *object;
   uint32_t id;
   const char *name;
};
static_assert(sizeof(TokenEntry) == 24, "token map entries are {object, u32 id, name}");

// The map comes and goes, but the lock stays for later use. A null map means "not created", and
// that has to be checked under the lock, since KlcDestroyHandleToTokenMaps clears the pointer
// while holding it.
struct TokenMap {
   const char *lockName;
   HashMap *map = nullptr;
   MXUserExclLock *lock = nullptr;
   uint32_t maxHandleCount = 0;
   std::atomic<uint32_t> counter{0};
};

TokenMap gMaps[kKlcTokenMapCount] = {
    {"klcInstanceToTokenMapLock"}, {"klcListenerToTokenMapLock"}, {"klcChannelToTokenMapLock"}};
RandomQuickState *gTokenRandom = nullptr;

// The lock is created on first use and shared from then on, so a map function may run before
// KlcCreateHandleToTokenMap and still find a lock to take.
MXUserExclLock *mapLock(TokenMap &m)
{
   return MXUser_CreateSingletonExclLockInt(&m.lock, m.lockName, 0);
}

class MapGuard {
 public:
   explicit MapGuard(TokenMap &m) : lock_(mapLock(m)) { MXUser_AcquireExclLock(lock_); }
   ~MapGuard() { MXUser_ReleaseExclLock(lock_); }
   MapGuard(const MapGuard &) = delete;
   MapGuard &operator=(const MapGuard &) = delete;

 private:
   MXUserExclLock *lock_;
};

void *tokenPtr(uintptr_t token)
{
   return reinterpret_cast<void *>(token);
}

} // namespace

bool KlcIsKnownMagic(uint32_t magic)
{
   switch (magic) {
   case kKlcMagicInstance:
   case kKlcMagicListener:
   case kKlcMagicChannel:
   case kKlcMagicSession:
   case kKlcMagicSendCompletionContext:
   case kKlcMagicOpenChan:
   case kKlcMagicMsg:
   case kKlcMagicRecvCompletionContext:
   case kKlcMagicSendBatch:
   case kKlcMagicMsgChannel:
   case kKlcMagicNode:
   case kKlcMagicHub:
   case kKlcMagicListenNode:
   case kKlcMagicListenHub:
   case kKlcMagicChannelNode:
   case kKlcMagicChannelHub:
   case kKlcMagicProxyMsgChannel:
      return true;
   default:
      return false;
   }
}

void KlcAddRefObject(KlcObject *object, uint32_t tag)
{
   VERIFY(tag < kKlcTagCount);
   object->tags[tag].fetch_add(1);
   object->refCount.fetch_add(1);
}

void KlcAddRefAny(KlcObject *object, uint32_t tag)
{
   if (!KlcIsKnownMagic(object->magic)) {
      NOT_REACHED();
   }
   KlcAddRefObject(object, tag);
}

// Returns true when the count was 1 before the drop, so exactly one caller gets to destroy the
// object. After false the caller must not touch the object again, because another holder may free
// it at once. A tag or total already at zero stops in VERIFY.
bool KlcDropRef(KlcObject *object, uint32_t tag)
{
   VERIFY(tag < kKlcTagCount);
   uint32_t before = object->tags[tag].fetch_sub(1);
   VERIFY(before != 0);
   uint32_t refs = object->refCount.fetch_sub(1);
   VERIFY(refs != 0);
   return refs == 1;
}

bool KlcDropRefIfNotLast(KlcObject *object, uint32_t tag)
{
   VERIFY(tag < kKlcTagCount);
   // The tag moves first: once the count drops, another holder may free the object.
   uint32_t before = object->tags[tag].fetch_sub(1);
   VERIFY(before != 0);
   uint32_t refs = object->refCount.load();
   do {
      // A failed exchange reloads refs, so this test runs again on the fresh value. With 2
      // references the count goes to 1 and the result is true. With 1 the tag is put back and the
      // count is left alone.
      if (refs <= 1) {
         object->tags[tag].fetch_add(1);
         return false;
      }
   } while (!object->refCount.compare_exchange_weak(refs, refs - 1));
   return true;
}

bool KlcTryDropExternalRef(KlcObject *object)
{
   std::atomic<uint32_t> &external = object->tags[kKlcTagExternal];
   // A compare-and-swap loop is used instead of a plain subtraction, so that one release too many
   // finds zero and returns false rather than wrapping the counter to 0xFFFFFFFF. The caller needs
   // a reference of its own under another tag, which also means this drop is never the last.
   uint32_t held = external.load();
   do {
      if (held == 0) {
         return false;
      }
   } while (!external.compare_exchange_weak(held, held - 1));
   uint32_t refs = object->refCount.fetch_sub(1);
   VERIFY(refs > 1); // the caller's resolving reference is still held
   return true;
}

// Covers fewer kinds than KlcIsKnownMagic accepts: a reference on any other kind must be dropped
// by other means, as it would end in NOT_REACHED here.
void KlcReleaseAny(KlcObject *object, uint32_t tag)
{
   switch (object->magic) {
   case kKlcMagicInstance:
      KlcReleaseInstance(static_cast<KlcInstance *>(object), tag, __func__);
      break;
   case kKlcMagicListener:
      KlcReleaseListener(static_cast<KlcListener *>(object), tag, __func__);
      break;
   case kKlcMagicChannel:
      KlcReleaseChannel(static_cast<KlcChannel *>(object), tag, __func__);
      break;
   case kKlcMagicSession:
      KlcReleaseSession(static_cast<KlcSession *>(object), tag, __func__);
      break;
   case kKlcMagicOpenChan:
      KlcReleaseOpenChan(static_cast<KlcOpenChan *>(object), tag);
      break;
   default:
      NOT_REACHED();
   }
}

// Groups kinds by family: instance, listener and channel maps are 0, 1 and 2. The default also
// catches values above kKlcHandleTypeMax, so callers check the range first.
uint32_t KlcGetMappedHandleType(uint32_t kind)
{
   switch (kind) {
   case kKlcHandleInstance:
   case kKlcHandleSession:
   case kKlcHandleHub:
   case kKlcHandleNode:
      return 0;
   case kKlcHandleListener:
   case kKlcHandleListenHub:
   case kKlcHandleListenNode:
      return 1;
   default:
      return 2;
   }
}

// Call this before the maps are created if their counters are to start from the generator. Without
// it, KlcCreateHandleToTokenMap falls back to the system timer. Further calls keep the existing
// generator until the maps are destroyed.
void KlcSeedTokenRandom()
{
   if (gTokenRandom == nullptr) {
      gTokenRandom = Random_QuickSeed(static_cast<uint32_t>(Hostinfo_SystemTimerNS()));
   }
}

// Calling this again for an existing map changes nothing and returns true, so the counter and the
// high-water mark survive repeated initialisation.
bool KlcCreateHandleToTokenMap(uint32_t index)
{
   VERIFY(index < kKlcTokenMapCount);
   TokenMap &m = gMaps[index];
   MapGuard guard(m);
   if (m.map == nullptr) {
      m.map = HashMap_AllocMap(kTokenMapCapacity, sizeof(uint64_t), sizeof(TokenEntry));
      if (m.map == nullptr) {
         return false;
      }
      m.maxHandleCount = 0;
      uint32_t start = gTokenRandom != nullptr ? Random_Quick(gTokenRandom)
                                               : static_cast<uint32_t>(Hostinfo_SystemTimerNS());
      // The counter starts at an arbitrary 20-bit value, so a map that is destroyed and created
      // again does not restart its tokens from a fixed number.
      m.counter = start & kTokenCounterMask;
   }
   return true;
}

void KlcDestroyHandleToTokenMaps()
{
   for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
      TokenMap &m = gMaps[i];
      MapGuard guard(m);
      if (m.map == nullptr) {
         continue;
      }
      // Entries hold no reference on their objects, so whatever is left is only reported.
      // Destroying the map releases none of those objects.
      uint32_t left = HashMap_Count(m.map);
      if (left != 0) {
         KLC_DEBUG("%s: %u objects left in token map %u (most held: %u)\n", __func__, left, i,
                   m.maxHandleCount);
      }
      HashMap_DestroyMap(m.map);
      m.map = nullptr;
   }
   free(gTokenRandom);
   gTokenRandom = nullptr;
}

// Takes no reference and stores the object and name pointers as they are, so both must stay valid
// until the entry is removed. On failure object->tokenHandle is left unchanged.
bool KlcAddTokenToHandleMapping(uint32_t kind, KlcObject *object, uint32_t id, const char *name)
{
   if (kind > kKlcHandleTypeMax) {
      KLC_ERROR("%s: Does not support KlcHandleType=%d\n", __func__, kind);
      return false;
   }
   TokenMap &m = gMaps[KlcGetMappedHandleType(kind)];
   MapGuard guard(m);
   if (m.map == nullptr) {
      KLC_ERROR("ghandleToTokenMap KlcHandleType:%d is uninitialized... Can not do any HashMap "
                "lookups\n",
                kind);
      return false;
   }
   uint64_t token = 0;
   for (uint32_t i = 0; i < kTokenIssueTries && token == 0; i++) {
      // The counter itself runs over 32 bits and only its low 20 bits enter the token, so 0xFFFFF
      // is followed by 0 and old values come round again.
      uint32_t c = m.counter.fetch_add(1);
      // For counter 0x12345, kind 2 and an object address ending in 0x7A60, the parts are
      // 0x12345000, 0x2, 0xA60 and 0x10, giving the token 0x12345A72.
      uint64_t candidate = (static_cast<uint64_t>(c & kTokenCounterMask) << 12) | kind |
                           (reinterpret_cast<uintptr_t>(object) & kTokenAddressBits) |
                           kTokenAlwaysSet;
      // After the counter wraps, a candidate may still belong to a live object. Taking it would
      // make one token stand for two objects, so the loop moves on to the next counter value.
      if (HashMap_Get(m.map, &candidate) == nullptr) {
         token = candidate;
      }
   }
   if (token == 0) {
      KLC_ERROR("%s: Failed to generate token for KlcHandleType=%d, objectHandle=0x%p\n", __func__,
                kind, static_cast<void *>(object));
      return false;
   }
   TokenEntry entry{object, id, name};
   if (!HashMap_Put(m.map, &token, &entry)) {
      KLC_ERROR("Failed to _Put into the HashMap KlcHandleType:%d\n", kind);
      return false;
   }
   uint32_t count = HashMap_Count(m.map);
   if (count > m.maxHandleCount) {
      m.maxHandleCount = count;
   }
   // Set only after the entry is stored, and still under the map lock. A lookup compares this
   // field with the token, so it must never see the entry without it.
   object->tokenHandle = static_cast<uintptr_t>(token);
   return true;
}

// Validates the token's fixed bits, finds the entry and takes the reference, all before the map
// lock is let go. Removal needs the same lock, so an entry cannot vanish between being found and
// being referenced. This requires that an object stays allocated for as long as its entry is in
// the map.
bool KlcGetHandleFromTokenInt(uintptr_t token, uint32_t tag, const char *caller, KlcObject **out)
{
   if (token == 0) {
      KLC_DEBUG("%s: Invalid token handle value: 0x%p\n", caller, tokenPtr(token));
      return false;
   }
   uint32_t kind = static_cast<uint32_t>(token & 0xF);
   // Rejects values that could not have been issued before any map is touched. For 0x12345A72 the
   // kind is 2, the upper half is zero and bit 4 is set, so it goes on to map 2.
   if (kind > kKlcHandleTypeMax || (token >> 32) != 0 || (token & kTokenAlwaysSet) == 0) {
      KLC_DEBUG("%s: Invalid token handle value: 0x%p\n", caller, tokenPtr(token));
      return false;
   }
   TokenMap &m = gMaps[KlcGetMappedHandleType(kind)];
   MapGuard guard(m);
   if (m.map == nullptr) {
      KLC_ERROR("%s: ghandleToTokenMap for KlcHandleType:%d, tokenHandle:0x%p is "
                "uninitialized... Can not do any HashMap lookups\n",
                caller, kind, tokenPtr(token));
      return false;
   }
   uint64_t key = token;
   auto *entry = static_cast<TokenEntry *>(HashMap_Get(m.map, &key));
   if (entry == nullptr) {
      KLC_DEBUG("%s: Mapping for tokenHandle = 0x%p does not exist in ghandleToTokenMap for "
                "KlcHandleType:%d currently\n",
                caller, tokenPtr(token), kind);
      return false;
   }
   KlcObject *object = entry->object;
   if (object->tokenHandle != token) {
      KLC_ERROR("%s: Object 0x%p does not match tokenHandle 0x%p in ghandleToTokenMap for "
                "KlcHandleType:%d\n",
                caller, static_cast<void *>(object), tokenPtr(token), kind);
      return false;
   }
   // Without out this is a pure existence check: no reference is taken, so the answer may be
   // outdated as soon as the lock is released.
   if (out == nullptr) {
      return true;
   }
   // A previous count of 0 means the last reference is already gone and destruction is under way.
   // The increment is undone and the lookup fails, since nobody could bring the object back.
   if (object->refCount.fetch_add(1) == 0) {
      object->refCount.fetch_sub(1);
      KLC_DEBUG("%s: Object (tokenHandle:0x%p) is about to be destroyed\n", caller,
                tokenPtr(token));
      return false;
   }
   // The untagged probe reference is exchanged for a tagged one. Starting from 1, the count goes
   // to 2 with the probe, 3 with the tag and back to 2, so it never dips while the caller's
   // reference is being set up.
   KlcAddRefAny(object, tag);
   object->refCount.fetch_sub(1);
   *out = object;
   return true;
}

// Once this returns, new lookups of the token fail, while references handed out earlier stay
// valid. It drops no reference and leaves object->tokenHandle as it was. Removing a token twice,
// or after the maps are gone, is only logged.
void KlcRemoveTokenFromHandleMapping(uintptr_t token, const char *caller)
{
   if (token == 0) {
      KLC_DEBUG("%s: Invalid token handle value: 0x%p\n", caller, tokenPtr(token));
      return;
   }
   uint32_t kind = static_cast<uint32_t>(token & 0xF);
   if (kind > kKlcHandleTypeMax) {
      return;
   }
   TokenMap &m = gMaps[KlcGetMappedHandleType(kind)];
   MapGuard guard(m);
   if (m.map == nullptr) {
      KLC_DEBUG("%s: ghandleToTokenMap for KlcHandleType:%d is already destroyed... Can not do "
                "any HashMap lookups.\n",
                caller, kind);
      return;
   }
   uint64_t key = token;
   if (!HashMap_Remove(m.map, &key)) {
      KLC_DEBUG("%s: Entry already removed from ghandleToTokenMap, type=%d\n", caller, kind);
   }
}

uint32_t KlcTokenMapCount(uint32_t index)
{
   TokenMap &m = gMaps[index];
   MapGuard guard(m);
   return m.map != nullptr ? HashMap_Count(m.map) : 0;
}

// The mark outlives the map: destruction keeps it, and the next creation resets it to 0. The index
// is not checked here, so it must be below kKlcTokenMapCount.
uint32_t KlcTokenMapMaxCount(uint32_t index)
{
   TokenMap &m = gMaps[index];
   MapGuard guard(m);
   return m.maxHandleCount;
}

namespace {
struct IterateArgs {
   void (*fn)(const KlcTokenEntryView &, void *);
   void *data;
};
// Turns the hash map's untyped key and value into a view for the caller's function. The view
// carries no reference, so a callback that wants the object after the iteration must secure one
// itself.
void visitEntry(void *key, void *value, void *userData)
{
   auto *args = static_cast<IterateArgs *>(userData);
   auto *entry = static_cast<TokenEntry *>(value);
   args->fn({static_cast<uintptr_t>(*static_cast<uint64_t *>(key)), entry->object, entry->id,
             entry->name},
            args->data);
}
} // namespace

void KlcIterateTokenMap(uint32_t index, void (*fn)(const KlcTokenEntryView &, void *), void *data)
{
   TokenMap &m = gMaps[index];
   MapGuard guard(m);
   if (m.map != nullptr) {
      IterateArgs args{fn, data};
      HashMap_Iterate(m.map, visitEntry, false, &args);
   }
}

KlcObject *KlcResolveToken(uintptr_t token, uint32_t magic, uint32_t tag, const char *caller)
{
   KlcObject *object = nullptr;
   if (!KlcGetHandleFromTokenInt(token, tag, caller, &object)) {
      return nullptr;
   }
   // Several kinds share a map, and the kind bits come from the caller's token, so the object's
   // own magic decides. On a mismatch the reference just obtained is given back. The map lock is
   // no longer held at that point, so a release that turns out to be the last can run its full
   // course.
   if (object->magic != magic) {
      KLC_ERROR("Object does not match type: object: 0x%p, magic: 0x%x, type: %d\n",
                static_cast<void *>(object), object->magic, static_cast<int>(token & 0xF));
      KlcReleaseAny(object, tag);
      return nullptr;
   }
   return object;
}
