// Strong and weak pointers to RCObject-derived objects. Every store into a pointer's field is an
// atomic exchange, so a concurrent reader never sees a torn value; sharing one pointer object
// between threads that assign it is still the callers' business.
#pragma once

#include "RCObject.h"

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace rcDetail {
// Through the base: framework classes have Release members of their own (VMMutex::Release).
inline void AddRef(RCObject *object)
{
   object->AddRef();
}
inline void Release(RCObject *object)
{
   object->Release();
}
} // namespace rcDetail

template <class T> class RCPtr {
 public:
   RCPtr() noexcept = default;
   RCPtr(std::nullptr_t) noexcept {}
   RCPtr(T *object) : ptr_(object)
   {
      if (object != nullptr) {
         rcDetail::AddRef(object);
      }
   }
   RCPtr(const RCPtr &other) : RCPtr(other.Get()) {}
   RCPtr(RCPtr &&other) noexcept : ptr_(other.ptr_.exchange(nullptr)) {}
   template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
   RCPtr(const RCPtr<U> &other) : RCPtr(static_cast<T *>(other.Get()))
   {
   }
   virtual ~RCPtr() { Reset(); }

   // Takes over a reference that the caller already counted.
   static RCPtr Adopt(T *object)
   {
      RCPtr p;
      p.ptr_.store(object);
      return p;
   }

   // The new pointer is counted first, so assigning a pointer to itself is safe.
   RCPtr &operator=(T *object)
   {
      if (object != nullptr) {
         rcDetail::AddRef(object);
      }
      T *previous = ptr_.exchange(object);
      if (previous != nullptr) {
         rcDetail::Release(previous);
      }
      return *this;
   }
   RCPtr &operator=(const RCPtr &other) { return *this = other.Get(); }
   RCPtr &operator=(RCPtr &&other) noexcept
   {
      if (this != &other) {
         T *previous = ptr_.exchange(other.ptr_.exchange(nullptr));
         if (previous != nullptr) {
            rcDetail::Release(previous);
         }
      }
      return *this;
   }
   RCPtr &operator=(std::nullptr_t)
   {
      Reset();
      return *this;
   }

   void Reset()
   {
      T *previous = ptr_.exchange(nullptr);
      if (previous != nullptr) {
         rcDetail::Release(previous);
      }
   }
   // Gives up the pointer without releasing it; the caller owns that reference.
   T *Detach() { return ptr_.exchange(nullptr); }

   T *Get() const { return ptr_.load(); }
   T *operator->() const { return Get(); }
   T &operator*() const { return *Get(); }
   explicit operator bool() const { return Get() != nullptr; }
   bool IsNull() const { return Get() == nullptr; }
   bool operator==(const RCPtr &other) const { return Get() == other.Get(); }
   bool operator!=(const RCPtr &other) const { return Get() != other.Get(); }

 private:
   std::atomic<T *> ptr_{nullptr};
};

// A weak pointer: holds a counted reference on the target's WkReference, never on the target.
template <class T> class WkPtr : public RCPtr<WkReference> {
 public:
   WkPtr() noexcept = default;
   WkPtr(std::nullptr_t) noexcept {}
   // Empty when the object is null or dying.
   WkPtr(T *object)
       : RCPtr<WkReference>(
             RCPtr<WkReference>::Adopt(object ? object->AcquireWkReference() : nullptr))
   {
   }
   WkPtr(const RCPtr<T> &object) : WkPtr(object.Get()) {}
   WkPtr(const WkPtr &other) = default;
   WkPtr(WkPtr &&other) noexcept = default;
   WkPtr &operator=(const WkPtr &other) = default;
   WkPtr &operator=(WkPtr &&other) noexcept = default;
   ~WkPtr() override = default;

   // A strong pointer to the target, empty when this is empty or the target has died. A target
   // seen here is alive: a dying object clears its weak reference under the reference lock.
   RCPtr<T> Lock() const
   {
      WkReference *weak = Get();
      if (weak == nullptr) {
         return RCPtr<T>();
      }
      // Only a T* ever makes a WkPtr<T>, so the target is a T (a checked cast could fail only
      // while a base constructor runs, and undoing its reference would delete the object).
      return RCPtr<T>::Adopt(static_cast<T *>(weak->LockTarget()));
   }
};
