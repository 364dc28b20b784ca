// The performance counters database of the main instance and the KLCLIB_PerfCounters family.

#include "klcPerfDb.h"

#include "hashMap.h"
#include "hostinfo.h"
#include "klcChannel.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcSession.h"
#include "userlock.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <shared_mutex>

namespace {

// The two read-write locks of the database: the module map's ("klcPerfCountersModuleMapLock",
// rank 0xfeffffff) is taken before a module's ("klcPerfCountersDbModuleLock", rank 0xff000000).
// Counter updates sit on the send and receive paths, so they are plain shared mutexes.
struct PerfRWLock {
   const char *name;
   MX_Rank rank;
   std::shared_mutex mutex;
};
// The capacity given to HashMap_AllocMap for each module's own counter map.
constexpr int32_t kCounterMapCapacity = 256;
// One slot more than the number of samples in a rate: the oldest slot only supplies the start
// time, so a rate sums the latest three samples.
constexpr uint32_t kRateRing = 4;

// These tags pick the live union member. kTypeDouble must stay the highest, because addCounter
// rejects anything above it.
enum : uint32_t { kTypeU32 = 0, kTypeU64 = 1, kTypeDouble = 2 };
enum Op { kSet = 1, kIncrement = 2, kDecrement = 3, kRateSample = 4 };

// Counters with these ids get their ring times preset in addCounter, so that the first sample
// already has a span to divide by.
bool isRateId(uint32_t counter)
{
   return counter == 55 || counter == 56;
}

// Heap object owned by its module's map, which stores only the pointer. Its fields are read and
// written under the module's lock.
struct PerfCounter {
   // Set once in addCounter. Later updates and reads must name the same type, since no value is
   // converted.
   uint32_t type = 0;
   double lastUpdate = 0;
   // Only the member chosen by type is meaningful. A pull callback receives the address of the
   // whole union and has to write that same member.
   union {
      uint32_t u32;
      uint64_t u64;
      double d;
   } value{};
   bool rate = false;
   uint64_t samples[kRateRing] = {};
   double times[kRateRing] = {};
   // The slot the next sample goes to. The slot after it, modulo 4, holds the oldest sample.
   int32_t ringIdx = 0;
};

// Reached only through a ModuleEntry while gDbLock is held. The module's own lock guards the map
// and its counters; pull and callbackData are set before the module is published and do not change
// afterwards.
struct PerfModule {
   HashMap *counters = nullptr; // u32 id -> PerfCounter *
   KlcPerfPullFn pull = nullptr;
   void *callbackData = nullptr;
   PerfRWLock lock{"klcPerfCountersDbModuleLock", 0xff000000, {}};
};

// Owns both name, which is released with free(), and module. Assigning a fresh ModuleEntry
// releases nothing, so both must be freed before a slot is reset.
struct ModuleEntry {
   char *name = nullptr;
   uint32_t handle = 0;
   // A negative index marks a free slot, whose name and module are null; test it before using
   // either.
   int32_t index = -1;
   PerfModule *module = nullptr;
};

// A value of one of the three types.
struct Value {
   uint32_t type;
   uint32_t u32;
   // Also carries the byte count of a rate sample, although such a Value is tagged kTypeDouble to
   // match the counter it feeds.
   uint64_t u64;
   double d;
};

} // namespace

// A fixed table, so that the low byte of a handle is the slot number and updates need no search by
// name.
struct KlcPerfDb {
   ModuleEntry entries[kKlcPerfModuleCount];
};

namespace {

// The database of the main instance and the lock of its module map, which also guards the
// pointer: updates find the database without looking the main instance up.
PerfRWLock gDbLock{"klcPerfCountersModuleMapLock", 0xfeffffff, {}};
// The same pointer as the main instance's perfDb. Both are set under the write lock, and this one
// is null while there is no database.
KlcPerfDb *gDb = nullptr;

} // namespace

namespace {

// The map keeps values unaligned: counter pointers are copied in and out.
PerfCounter *storedCounter(const void *slot)
{
   PerfCounter *c;
   memcpy(&c, slot, sizeof c);
   return c;
}

// Deletes the counter objects only; the map entries that pointed to them go when freeModule
// destroys the map right after.
void freeCounter(void *, void *data, void *)
{
   delete storedCounter(data);
}

// Takes null, which is what free slots hold, and a module whose map could not be allocated. A
// published module may be freed only under the write side of gDbLock, since updates use it for as
// long as they hold the read side.
void freeModule(PerfModule *module)
{
   if (module == nullptr) {
      return;
   }
   if (module->counters != nullptr) {
      HashMap_Iterate(module->counters, freeCounter, true, nullptr);
      HashMap_DestroyMap(module->counters);
   }
   delete module;
}

// RAII holders of the read-write locks.
class RWGuard {
 public:
   RWGuard(PerfRWLock &lock, bool write) : lock_(lock.mutex), write_(write)
   {
      if (write_) {
         lock_.lock();
      } else {
         lock_.lock_shared();
      }
   }
   ~RWGuard()
   {
      if (write_) {
         lock_.unlock();
      } else {
         lock_.unlock_shared();
      }
   }
   RWGuard(const RWGuard &) = delete;
   RWGuard &operator=(const RWGuard &) = delete;

 private:
   std::shared_mutex &lock_;
   // Remembered so that the destructor makes the unlock call matching the mode taken; a
   // shared_mutex must be released in the mode it was locked in.
   bool write_;
};

// The main instance with a reference, released at scope end.
class MainRef {
 public:
   MainRef() : instance_(KlcGetMainInstance()) {}
   ~MainRef()
   {
      if (instance_ != nullptr) {
         KlcReleaseInstance(instance_, kKlcTagMainInstance, __func__);
      }
   }
   MainRef(const MainRef &) = delete;
   MainRef &operator=(const MainRef &) = delete;
   // Null when there is no main instance, so callers test it before use.
   KlcInstance *get() const { return instance_; }

 private:
   KlcInstance *instance_;
};

// The low byte picks the slot and then the whole handle must match: 0xff05 finds slot 5, while
// plain 5 lands on the same slot but is refused. The caller must hold gDbLock for as long as it
// uses the result.
PerfModule *moduleOf(KlcPerfDb *db, uint32_t handle)
{
   ModuleEntry &e = db->entries[handle & 0xFF];
   return e.index >= 0 && e.handle == handle ? e.module : nullptr;
}

// Needs the module's lock. The returned object does not move when the map changes, because the map
// holds pointers, but it is gone once the counter is deleted.
PerfCounter *counterOf(PerfModule *module, uint32_t counter)
{
   void *slot = HashMap_Get(module->counters, &counter);
   return slot != nullptr ? storedCounter(slot) : nullptr;
}

// The counter's own type decides which field of v is read, so v must have been filled for that
// type.
void store(PerfCounter *c, const Value &v)
{
   if (c->type == kTypeU32) {
      c->value.u32 = v.u32;
   } else if (c->type == kTypeU64) {
      c->value.u64 = v.u64;
   } else {
      c->value.d = v.d;
   }
}

// Fields that do not belong to the counter's type come back as zero.
Value load(const PerfCounter *c)
{
   return {c->type, c->type == kTypeU32 ? c->value.u32 : 0, c->type == kTypeU64 ? c->value.u64 : 0,
           c->type == kTypeDouble ? c->value.d : 0};
}

// Runs under the module's write lock after updateCounter has matched the types. Unsigned counters
// wrap: taking 5 from a u32 counter at 3 leaves 4294967294.
void applyOp(PerfCounter *c, Op op, const Value &v, double now)
{
   switch (op) {
   case kSet:
      store(c, v);
      break;
   case kIncrement:
      if (c->type == kTypeU32) {
         c->value.u32 += v.u32;
      } else if (c->type == kTypeU64) {
         c->value.u64 += v.u64;
      } else {
         c->value.d += v.d;
      }
      break;
   case kDecrement:
      if (c->type == kTypeU32) {
         c->value.u32 -= v.u32;
      } else if (c->type == kTypeU64) {
         c->value.u64 -= v.u64;
      } else {
         c->value.d -= v.d;
      }
      break;
   case kRateSample: {
      // Once the ring is full, this slot holds the sample taken three samples ago; it marks where
      // the measured interval starts.
      uint32_t next = (static_cast<uint32_t>(c->ringIdx) + 1) % kRateRing;
      double span = now - c->times[next];
      // No time has passed since the interval began, so there is nothing to divide by. The sample
      // is not stored, and rate, ring and lastUpdate stay as they were.
      if (span <= 0) {
         return;
      }
      c->samples[c->ringIdx] = v.u64;
      c->times[c->ringIdx] = now;
      c->ringIdx = static_cast<int32_t>(next);
      uint64_t sum = 0;
      for (uint32_t i = 0; i < kRateRing; i++) {
         // The bytes of the oldest sample arrived before its own timestamp, thus before the
         // interval, and are left out.
         if (i != next) {
            sum += c->samples[i];
         }
      }
      // Bytes per millisecond. For a counter created at 1000 with samples of 300, 500, 400 and 600
      // bytes at 1010, 1020, 1030 and 1040, the first rate is 300 / 10 = 30. The fourth starts at
      // the 1010 sample, giving (500 + 400 + 600) / 30 = 50.
      c->value.d = static_cast<double>(sum) / span;
      break;
   }
   }
   // getValue measures the elapsed time it hands to a pull callback from this moment.
   c->lastUpdate = now;
}

// The map lock is held shared for the whole call, which keeps the module from being freed, while
// the module lock is exclusive because the changes are plain read-modify-write. Updates to
// different modules can therefore run side by side.
uint32_t updateCounter(uint32_t handle, uint32_t counter, Op op, const Value &v, double now)
{
   RWGuard mapGuard(gDbLock, false);
   KlcPerfDb *db = gDb;
   if (db == nullptr) {
      return kKlcPerfNoDatabase;
   }
   PerfModule *module = moduleOf(db, handle);
   if (module == nullptr) {
      KLC_TRACE("Module with handle %u doesn't exist\n", handle);
      return kKlcPerfNoModule;
   }
   RWGuard moduleGuard(module->lock, true);
   PerfCounter *c = counterOf(module, counter);
   if (c == nullptr) {
      KLC_ERROR("Performance counter - %u for %u doesn't exist\n", counter, handle);
      return kKlcPerfNoCounter;
   }
   // A u32 update of a u64 counter ends here with the counter unchanged.
   if (c->type != v.type) {
      KLC_ERROR("Counter value type mismatch. Got type - %u, expected - %u\n", v.type, c->type);
      return kKlcPerfTypeMismatch;
   }
   applyOp(c, op, v, now);
   return kKlcPerfOk;
}

// The main instance is consulted only after the update found no database, which spares successful
// updates that lookup. The caller gets kKlcPerfNoDatabase when an instance exists and
// kKlcPerfFailure when none does.
uint32_t publicUpdate(uint32_t handle, uint32_t counter, Op op, const Value &v, const char *failure)
{
   uint32_t status = updateCounter(handle, counter, op, v, PerfCountersSystemTime());
   if (status == kKlcPerfNoDatabase && !KlcHasMainInstance()) {
      KLC_ERROR("Klc Main instance is NULL. %s\n", failure);
      return kKlcPerfFailure;
   }
   return status;
}

uint32_t getValue(uint32_t handle, uint32_t counter, Value *out)
{
   // On entry out->type names the type the caller expects. The rest is zeroed first, so every
   // error return leaves a zero value.
   uint32_t type = out->type;
   *out = {type, 0, 0, 0};
   RWGuard mapGuard(gDbLock, false);
   KlcPerfDb *db = gDb;
   if (db == nullptr) {
      if (!KlcHasMainInstance()) {
         KLC_ERROR("Klc Main instance is NULL. Get of perf counter failed.\n");
      } else {
         KLC_ERROR("Performance counters database doesn't exist\n");
      }
      return kKlcPerfFailure;
   }
   PerfModule *module = moduleOf(db, handle);
   if (module == nullptr) {
      KLC_TRACE("Module with handle %u doesn't exist\n", handle);
      return kKlcPerfNoModule;
   }
   // A pull writes the counter, so a module with a callback needs the exclusive lock even for a
   // read; other modules let readers in together.
   RWGuard moduleGuard(module->lock, module->pull != nullptr);
   PerfCounter *c = counterOf(module, counter);
   if (c == nullptr) {
      KLC_ERROR("Performance counter - %u for %u doesn't exist\n", counter, handle);
      return kKlcPerfNoCounter;
   }
   if (c->type != type) {
      KLC_ERROR("Counter value type mismatch. Got type - %u, expected - %u\n", type, c->type);
      return kKlcPerfTypeMismatch;
   }
   *out = load(c);
   if (module->pull != nullptr) {
      double now = PerfCountersSystemTime();
      // Clamped at zero, so a counter stamped later than now does not give the callback a negative
      // interval. With now at 1500.5 and the last update at 1000, the callback gets 500 as an
      // integer and 500.5 as a double.
      double since = now > c->lastUpdate ? now - c->lastUpdate : 0;
      // The callback writes into this copy, so a failed pull leaves the stored value intact.
      PerfCounter fresh = *c;
      uint32_t error = 0;
      // Called with gDbLock held shared and the module's lock held exclusively. Neither is
      // recursive, so the callback must not call back into the database.
      module->pull(handle, counter, &c->value, static_cast<uint64_t>(since), &fresh.value,
                   module->callbackData, since, &error);
      // After an error the stored value loaded above is still returned with kKlcPerfOk, and
      // lastUpdate stays, so the next pull is told the full time since the last good one.
      if (error == 0) {
         c->value = fresh.value;
         c->lastUpdate = now;
         *out = load(c);
      } else {
         KLC_ERROR("Could not pull updated value for %d counter. Error = %d\n",
                   static_cast<int>(counter), static_cast<int>(error));
      }
   }
   return kKlcPerfOk;
}

// An id that is already present is refused with kKlcPerfFailure, and the existing counter keeps
// its value and type.
uint32_t addCounter(uint32_t handle, uint32_t counter, const Value &v)
{
   RWGuard mapGuard(gDbLock, false);
   KlcPerfDb *db = gDb;
   if (db == nullptr) {
      return KlcHasMainInstance() ? kKlcPerfNoDatabase : kKlcPerfFailure;
   }
   PerfModule *module = moduleOf(db, handle);
   if (module == nullptr) {
      KLC_TRACE("Module with handle %u doesn't exist\n", handle);
      return kKlcPerfNoModule;
   }
   RWGuard moduleGuard(module->lock, true);
   if (counterOf(module, counter) != nullptr) {
      KLC_DEBUG("Init of new perf counter failed. Entry already exists\n");
      return kKlcPerfFailure;
   }
   if (v.type > kTypeDouble) {
      KLC_ERROR("Invalid counter value type to set\n");
      KLC_ERROR("Setting perf counter value failed\n");
      return kKlcPerfTypeMismatch;
   }
   KLC_TRACE("Performance counter - %u for %u is being added\n", counter, handle);
   auto *c = new PerfCounter;
   double now = PerfCountersSystemTime();
   // Must come before store(), which looks at c->type; under the default u32 tag a double's
   // initial value would be taken from v.u32, which is zero.
   c->type = v.type;
   store(c, v);
   c->lastUpdate = now;
   if (isRateId(counter)) {
      c->rate = true;
      c->ringIdx = 0;
      // Every slot starts at the creation time with zero bytes, so early rates are averaged since
      // creation: 300 bytes 10 ms after it give 30.
      for (double &t : c->times) {
         t = now;
      }
   }
   // Until the put succeeds the counter belongs to this function, hence the delete on failure.
   if (!HashMap_Put(module->counters, &counter, &c)) {
      delete c;
      KLC_ERROR("Adding perf counter to module database failed\n");
      return kKlcPerfFailure;
   }
   KLC_TRACE("Performance counter - %u for %u added\n", counter, handle);
   return kKlcPerfOk;
}

// The session behind an owner handle, with a reference (tag 2).
KlcSession *ownerSession(uint32_t ownerKind, void *ownerHandle)
{
   if (ownerKind == KLC_PERF_OWNER_SESSION) {
      return KlcResolve<KlcSession>(ownerHandle, kKlcMagicSession, kKlcTagGetHandleFromToken,
                                    __func__);
   }
   auto *channel =
       KlcResolve<KlcChannel>(ownerHandle, kKlcMagicChannel, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      return nullptr;
   }
   KlcSession *session = channel->session;
   // Taken while the channel is still referenced, because channel->session is read through it. The
   // caller releases the session under the same tag.
   KlcAddRefSession(session, kKlcTagGetHandleFromToken, __func__);
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   return session;
}

} // namespace

double PerfCountersSystemTime()
{
   // Nanoseconds to milliseconds with the fraction kept: 2500000 becomes 2.5.
   return static_cast<double>(Hostinfo_SystemTimerNS()) / 1e6;
}

uint32_t KlcPerfCountersCreateDb()
{
   MainRef main;
   if (main.get() == nullptr) {
      KLC_ERROR("Klc Main instance is NULL. Creation of DB failed.\n");
      return kKlcPerfFailure;
   }
   KlcInstance *instance = main.get();
   {
      RWGuard guard(gDbLock, true);
      // Tested under the write lock, so of two concurrent creations one builds the database and
      // the other gets kKlcPerfOk for the same one.
      if (instance->perfDb != nullptr) {
         KLC_ERROR("In-memory performance counters database exists. Re-using the same Db.\n");
         return kKlcPerfOk;
      }
      instance->perfDb = new KlcPerfDb;
      gDb = instance->perfDb;
   }
   KLC_INFO("Saved Performance counters database context in KLC main instance\n");
   KLC_DEBUG("Created in-memory performance counters database\n");
   return kKlcPerfOk;
}

void KlcPerfCountersDestroyDb(KlcInstance *instance)
{
   {
      // Waits until every update and read holding the shared side has left; later ones find gDb
      // null and return. Only then can modules be freed.
      RWGuard guard(gDbLock, true);
      KlcPerfDb *db = instance->perfDb;
      if (db == nullptr) {
         return;
      }
      for (ModuleEntry &e : db->entries) {
         free(e.name);
         freeModule(e.module);
         e = ModuleEntry{};
      }
      delete db;
      instance->perfDb = nullptr;
      // Cleared only if it is this instance's database that the updates are using.
      if (gDb == db) {
         gDb = nullptr;
      }
   }
   KLC_INFO("Destroyed Performance counters database context saved in KLC main instance\n");
   KLC_DEBUG("Destroyed in-memory performance counters database\n");
}

// Finds a module by its exact name. *module is written only on success, and null arguments return
// the same status as an absent database. The function-level try turns an exception into
// kKlcPerfFailure so that none reaches the caller.
uint32_t KLCLIB_PerfCountersGetHandle(const char *moduleName, uint32_t *module)
try {
   MainRef main;
   if (main.get() == nullptr) {
      KLC_ERROR("Klc Main instance is NULL. getting handle for module - %s failed.\n",
                moduleName != nullptr ? moduleName : "(null)");
      return kKlcPerfFailure;
   }
   KlcPerfDb *db = main.get()->perfDb;
   if (db == nullptr || moduleName == nullptr || module == nullptr) {
      KLC_ERROR("Get handle failed for Module map = %p. Module name = %p\n",
                static_cast<void *>(db), static_cast<const void *>(moduleName));
      return kKlcPerfNoDatabase;
   }
   RWGuard guard(gDbLock, false);
   for (const ModuleEntry &e : db->entries) {
      // The index test comes first because a free slot has a null name, which strcmp cannot take.
      if (e.index >= 0 && strcmp(e.name, moduleName) == 0) {
         *module = e.handle;
         return kKlcPerfOk;
      }
   }
   KLC_TRACE("Could not find handle for %s module\n", moduleName);
   return kKlcPerfFailure;
} catch (...) {
   return kKlcPerfFailure;
}

// The owner handle only decides whether registration is allowed: its session must collect
// counters. The module keeps no link to that session, so it stays registered until
// KLCLIB_PerfCountersUninit or the end of the database. *module is 0 on every failure after the
// null check.
uint32_t KLCLIB_PerfCountersInit(uint32_t ownerKind, void *ownerHandle, const char *moduleName,
                                 KlcPerfPullFn pull, void *callbackData, uint32_t *module)
try {
   MainRef main;
   if (main.get() == nullptr) {
      KLC_ERROR("Klc Main instance is NULL. Init for module - %s failed.\n",
                moduleName != nullptr ? moduleName : "(null)");
      return kKlcPerfFailure;
   }
   if (module == nullptr) {
      return kKlcPerfFailure;
   }
   *module = 0;
   KlcPerfDb *db = main.get()->perfDb;
   if (db == nullptr) {
      KLC_ERROR("Performance counters database doesn't exist\n");
      return kKlcPerfNoDatabase;
   }
   if (ownerHandle == nullptr) {
      KLC_ERROR("Invalid module KLC handle\n");
      return kKlcPerfFailure;
   }
   if (ownerKind != KLC_PERF_OWNER_CHANNEL && ownerKind != KLC_PERF_OWNER_SESSION) {
      KLC_ERROR("Invalid module Type.\n");
      return kKlcPerfFailure;
   }
   if (moduleName == nullptr) {
      KLC_ERROR("Module name NULL.\n");
      return kKlcPerfFailure;
   }
   KlcSession *session = ownerSession(ownerKind, ownerHandle);
   if (session == nullptr) {
      return kKlcPerfFailure;
   }
   uint32_t status = kKlcPerfOk;
   if (!session->collectsCounters) {
      KLC_ERROR("%p KLC Session does not collect counters.\n", static_cast<void *>(session));
      status = kKlcPerfFailure;
   } else {
      RWGuard guard(gDbLock, true);
      ModuleEntry *slot = nullptr;
      // One pass both looks for the name and remembers the first free slot. It cannot stop at a
      // free slot, since uninitialised modules leave holes and the name may sit behind one.
      for (ModuleEntry &e : db->entries) {
         if (e.index >= 0 && strcmp(e.name, moduleName) == 0) {
            *module = e.handle;
            KLC_DEBUG("%s module already initialized\n", moduleName);
            // The caller gets the existing handle; the pull function and callback data it passed
            // are not taken over.
            status = kKlcPerfAlreadyRegistered;
            break;
         }
         if (e.index < 0 && slot == nullptr) {
            slot = &e;
         }
      }
      if (status == kKlcPerfOk && slot == nullptr) {
         KLC_ERROR("No more space to register new module\n");
         KLC_ERROR("%s module insert to module map failed\n", moduleName);
         status = kKlcPerfFailure;
      } else if (status == kKlcPerfOk) {
         auto *m = new PerfModule;
         m->counters =
             HashMap_AllocMap(kCounterMapCapacity, sizeof(uint32_t), sizeof(PerfCounter *));
         m->pull = pull;
         m->callbackData = callbackData;
         if (m->counters == nullptr) {
            KLC_ERROR("HashMap_AllocMap for module database failed\n");
            freeModule(m);
            status = kKlcPerfFailure;
         } else {
            auto i = static_cast<uint32_t>(slot - db->entries);
            slot->index = static_cast<int32_t>(i);
            // Slot 5 gives 0xff05, and the last slot, 255, gives 0xffff. moduleOf relies on the
            // slot number filling the low byte.
            slot->handle = i | kKlcPerfModuleHandleBase;
            // A private copy, so the caller's string need not outlive the call.
            slot->name = UtilSafeStrdup0(moduleName);
            slot->module = m;
            *module = slot->handle;
            KLC_DEBUG("Initialized %s module for performance counters.\n", moduleName);
         }
      }
   }
   // Both outcomes above fall through to here, so the reference from ownerSession is dropped once
   // either way.
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return kKlcPerfFailure;
}

uint32_t KLCLIB_PerfCountersUninit(uint32_t module)
try {
   MainRef main;
   if (main.get() == nullptr) {
      KLC_ERROR("Klc Main instance is NULL. Uninit for module failed.\n");
      return kKlcPerfFailure;
   }
   KlcPerfDb *db = main.get()->perfDb;
   if (db == nullptr) {
      KLC_ERROR("Performance counters database doesn't exist\n");
      return kKlcPerfNoDatabase;
   }
   // Exclusive, because the module is freed below and no update or read may still be inside it.
   RWGuard guard(gDbLock, true);
   ModuleEntry &e = db->entries[module & 0xFF];
   if (e.index < 0 || e.handle != module) {
      KLC_ERROR("Invalid handle to delete module\n");
      return kKlcPerfNoModule;
   }
   free(e.name);
   freeModule(e.module);
   // Marks the slot free, so a later KLCLIB_PerfCountersInit can take it.
   e = ModuleEntry{};
   return kKlcPerfOk;
} catch (...) {
   return kKlcPerfFailure;
}

uint32_t KLCLIB_PerfCountersDelete(uint32_t module, uint32_t counter)
try {
   RWGuard mapGuard(gDbLock, false);
   KlcPerfDb *db = gDb;
   if (db == nullptr) {
      return KlcHasMainInstance() ? kKlcPerfNoDatabase : kKlcPerfFailure;
   }
   PerfModule *m = moduleOf(db, module);
   if (m == nullptr) {
      return kKlcPerfNoModule;
   }
   RWGuard moduleGuard(m->lock, true);
   // The pointer is fetched before the removal, since afterwards the map can no longer supply it,
   // and the object is deleted only once the map has let go of it.
   PerfCounter *c = counterOf(m, counter);
   if (c == nullptr) {
      return kKlcPerfNoCounter;
   }
   if (!HashMap_Remove(m->counters, &counter)) {
      KLC_ERROR("Perf counter could not be deleted\n");
      return kKlcPerfFailure;
   }
   delete c;
   KLC_TRACE("%u performance counter for %u deleted\n", counter, module);
   return kKlcPerfOk;
} catch (...) {
   return kKlcPerfFailure;
}

uint32_t KLCLIB_PerfCountersInitValueUint32(uint32_t module, uint32_t counter, uint32_t value)
{
   // The braces fill Value in the order type, u32, u64, d; the value has to sit in the field that
   // belongs to the type.
   return addCounter(module, counter, {kTypeU32, value, 0, 0});
}

uint32_t KLCLIB_PerfCountersInitValueUint64(uint32_t module, uint32_t counter, uint64_t value)
{
   return addCounter(module, counter, {kTypeU64, 0, value, 0});
}

uint32_t KLCLIB_PerfCountersInitValueDouble(uint32_t module, uint32_t counter, double value)
{
   return addCounter(module, counter, {kTypeDouble, 0, 0, value});
}

// typeId and field must name the same member, or the value is stored in a field that applyOp does
// not read. The getter writes *value even on failure, when it is 0, and accepts a null pointer if
// only the status matters.
#define KLC_PERF_UPDATERS(Suffix, Ctype, typeId, field)                                            \
   uint32_t KLCLIB_PerfCountersSetValue##Suffix(uint32_t module, uint32_t counter, Ctype value)    \
   {                                                                                               \
      Value v{typeId, 0, 0, 0};                                                                    \
      v.field = value;                                                                             \
      return publicUpdate(module, counter, kSet, v, "Set value failed.");                          \
   }                                                                                               \
   uint32_t KLCLIB_PerfCountersIncrementValue##Suffix(uint32_t module, uint32_t counter,           \
                                                      Ctype value)                                 \
   {                                                                                               \
      Value v{typeId, 0, 0, 0};                                                                    \
      v.field = value;                                                                             \
      return publicUpdate(module, counter, kIncrement, v, "Increment of value failed.");           \
   }                                                                                               \
   uint32_t KLCLIB_PerfCountersDecrementValue##Suffix(uint32_t module, uint32_t counter,           \
                                                      Ctype value)                                 \
   {                                                                                               \
      Value v{typeId, 0, 0, 0};                                                                    \
      v.field = value;                                                                             \
      return publicUpdate(module, counter, kDecrement, v, "Decrement of value failed.");           \
   }                                                                                               \
   uint32_t KLCLIB_PerfCountersGetValue##Suffix(uint32_t module, uint32_t counter, Ctype *value)   \
   {                                                                                               \
      Value v{typeId, 0, 0, 0};                                                                    \
      uint32_t status = getValue(module, counter, &v);                                             \
      if (value != nullptr) {                                                                      \
         *value = v.field;                                                                         \
      }                                                                                            \
      return status;                                                                               \
   }

KLC_PERF_UPDATERS(Uint32, uint32_t, kTypeU32, u32)
KLC_PERF_UPDATERS(Uint64, uint64_t, kTypeU64, u64)
KLC_PERF_UPDATERS(Double, double, kTypeDouble, d)

uint32_t KlcPerfCountersIncrementValueUint64(KlcInstance *, uint32_t module, uint32_t counter,
                                             uint64_t value)
{
   // The instance argument is ignored, as the database is found through gDb. Without one the
   // result is kKlcPerfNoDatabase, with no check for a main instance as in publicUpdate.
   return updateCounter(module, counter, kIncrement, {kTypeU64, 0, value, 0},
                        PerfCountersSystemTime());
}

uint32_t KlcPerfCountersSetValueUint32(KlcInstance *, uint32_t module, uint32_t counter,
                                       uint32_t value)
{
   return updateCounter(module, counter, kSet, {kTypeU32, value, 0, 0}, PerfCountersSystemTime());
}

uint32_t KlcPerfCountersSetRateValueUint64(KlcInstance *, uint32_t module, uint32_t counter,
                                           uint64_t bytes, double nowMs)
{
   // Tagged double to pass the type check against the resulting rate, while the bytes travel in
   // u64. nowMs must come from the same clock as PerfCountersSystemTime, because addCounter stamps
   // the ring with it.
   return updateCounter(module, counter, kRateSample, {kTypeDouble, 0, bytes, 0}, nowMs);
}
