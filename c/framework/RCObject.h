// The intrusive reference-counted base of every long-lived framework object, with an optional
// weak reference. All counts of the process are guarded by the one reference lock (refLock.h).
// A counted object is born with count 0 and is deleted when Release brings the count back to 0,
// unless OnFinalRelease keeps it; an object with counting off is never deleted through its count.
#pragma once

#include <cstdint>

class WkReference;

enum RefCountMode : uint8_t { kRefCountingOff = 0, kRefCounted = 1 };

class RCObject {
 public:
   // The count held while an object is being finally released (references taken meanwhile add).
   static constexpr int64_t kDyingMark = 0xDEAD00;

   RCObject() = default;
   explicit RCObject(RefCountMode mode) : mode_(mode) {}
   // A copy is a new object: count 0, no weak reference, the mode of the source.
   RCObject(const RCObject &other) : mode_(other.mode_) {}
   RCObject &operator=(const RCObject &) { return *this; }
   virtual ~RCObject();

   // Adds a reference; answers the new count (the stored count, unchanged, with counting off).
   int64_t AddRef();
   // Drops a reference; answers what is left: 0 when the object was destroyed or kept by
   // OnFinalRelease (or the references taken during it). A release at count 0 is ignored.
   int64_t Release();
   // The object's weak reference, made on first use and kept by the object (borrowed); null
   // while the object is dying.
   WkReference *GetWkReference();
   // As GetWkReference, with a reference added for the caller, all under the reference lock.
   WkReference *AcquireWkReference();
   // The current count, read under the reference lock.
   int64_t GetRefCount() const;
   RefCountMode GetRefCountMode() const { return mode_; }

 protected:
   // Called outside the lock when the count has dropped to 0: true means the object took care of
   // itself and must not be deleted.
   virtual bool OnFinalRelease();
   // After OnFinalRelease kept the object, once its count is settled back at 0 (outside the
   // lock): from here on the object may be handed out again (a pooled object returns to its pool
   // here, not in OnFinalRelease, where a new owner's reference would fall into the dying mark).
   virtual void OnReleased();
   // A new weak reference to this object, with count 0.
   virtual WkReference *CreateWkReference();

 private:
   int64_t count_ = 0;
   RefCountMode mode_ = kRefCounted;
   WkReference *weak_ = nullptr;
};

// What a weak pointer holds: a counted object whose target is cleared, under the reference lock,
// before the target's destructor runs.
class WkReference : public RCObject {
 public:
   explicit WkReference(RCObject *target) : target_(target) {}
   ~WkReference() override;
   WkReference(const WkReference &) = delete;
   WkReference &operator=(const WkReference &) = delete;

   // The target with a reference added for the caller, or null once it has died.
   RCObject *LockTarget();
   // True while the target lives (a snapshot).
   bool HasTarget();

 private:
   friend class RCObject;
   RCObject *target_;
};
