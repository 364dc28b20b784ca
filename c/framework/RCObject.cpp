// Reference counting under the process's one reference lock.

#include "RCObject.h"

#include "refLock.h"

#include <mutex>

RecursiveLock &ReferenceLock()
{
   // Never destroyed: objects released from static destructors still need it.
   static RecursiveLock *lock = new RecursiveLock;
   return *lock;
}

RCObject::~RCObject()
{
   // A counted object detached its weak reference in Release; one with counting off (static or
   // embedded) still holds it here.
   WkReference *weak = nullptr;
   {
      std::lock_guard<RecursiveLock> hold(ReferenceLock());
      weak = weak_;
      weak_ = nullptr;
      if (weak != nullptr) {
         weak->target_ = nullptr;
      }
   }
   if (weak != nullptr) {
      weak->Release();
   }
}

int64_t RCObject::AddRef()
{
   if (mode_ == kRefCountingOff) {
      return count_;
   }
   std::lock_guard<RecursiveLock> hold(ReferenceLock());
   return ++count_;
}

int64_t RCObject::Release()
{
   if (mode_ == kRefCountingOff) {
      return count_;
   }
   WkReference *weak = nullptr;
   {
      std::lock_guard<RecursiveLock> hold(ReferenceLock());
      if (count_ == 0) {
         return 0;
      }
      if (--count_ > 0) {
         return count_;
      }
      count_ = kDyingMark;
      weak = weak_;
      weak_ = nullptr;
      if (weak != nullptr) {
         weak->target_ = nullptr;
      }
   }
   if (weak != nullptr) {
      weak->Release();
   }
   if (!OnFinalRelease()) {
      delete this;
      return 0;
   }
   int64_t left;
   {
      std::lock_guard<RecursiveLock> hold(ReferenceLock());
      count_ -= kDyingMark;
      left = count_;
   }
   if (left == 0) {
      OnReleased();
   }
   return left;
}

WkReference *RCObject::GetWkReference()
{
   std::lock_guard<RecursiveLock> hold(ReferenceLock());
   if (count_ >= kDyingMark) {
      return nullptr;
   }
   if (weak_ == nullptr) {
      weak_ = CreateWkReference();
      if (weak_ != nullptr) {
         weak_->AddRef();
      }
   }
   return weak_;
}

WkReference *RCObject::AcquireWkReference()
{
   std::lock_guard<RecursiveLock> hold(ReferenceLock());
   WkReference *weak = GetWkReference();
   if (weak != nullptr) {
      weak->AddRef();
   }
   return weak;
}

int64_t RCObject::GetRefCount() const
{
   std::lock_guard<RecursiveLock> hold(ReferenceLock());
   return count_;
}

bool RCObject::OnFinalRelease()
{
   return false;
}

void RCObject::OnReleased() {}

WkReference *RCObject::CreateWkReference()
{
   return new WkReference(this);
}

WkReference::~WkReference()
{
   std::lock_guard<RecursiveLock> hold(ReferenceLock());
   target_ = nullptr;
}

RCObject *WkReference::LockTarget()
{
   std::lock_guard<RecursiveLock> hold(ReferenceLock());
   if (target_ == nullptr) {
      return nullptr;
   }
   target_->AddRef();
   return target_;
}

bool WkReference::HasTarget()
{
   std::lock_guard<RecursiveLock> hold(ReferenceLock());
   return target_ != nullptr;
}
