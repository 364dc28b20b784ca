// Registries that map an opaque handle to a weak pointer, so that a plain integer-like value (a C
// callback's user data, an id kept in another object) finds its object again, and a stale handle
// answers "not found" instead of a dangling pointer.
// Handles: a 16-bit magic << 16, a 4-bit type << 12 and a 12-bit sequence number drawn from one
// process-wide counter shared by every registry (the first handle of a process is 0xABCD0001,
// and after 0xABCD0FFF comes 0xABCD0000).
#pragma once

#include "RCPtr.h"
#include "VMMutex.h"

#include <cstdint>
#include <map>

using UserDataHandle = uintptr_t;

constexpr uint16_t kUserDataMagic = 0xABCD;

// The upper part of a registry's handles.
UserDataHandle MakeHandleBase(uint16_t magic, uint8_t type);
// base | the low 12 bits of the process-wide counter's next value.
UserDataHandle NextHandle(UserDataHandle base);
// The sequence number of a handle.
unsigned HandleIndex(UserDataHandle handle);
// base | the low 12 bits of index.
UserDataHandle MakeHandle(UserDataHandle base, unsigned index);

template <class W> class UserDataMap;

template <class T> class UserDataMap<WkPtr<T>> : public RCObject {
 public:
   // How many sequence numbers a registry has.
   static constexpr unsigned kCapacity = 4096;

   UserDataMap() : lock_(false, ""), base_(MakeHandleBase(kUserDataMagic, 0)) {}
   ~UserDataMap() override
   {
      std::map<UserDataHandle, WkPtr<T>> entries;
      lock_.Acquire(INFINITE);
      entries.swap(map_);
      lock_.Release();
   }
   UserDataMap(const UserDataMap &) = delete;
   UserDataMap &operator=(const UserDataMap &) = delete;

   // Registers the object; answers its new handle, or 0 when every sequence number is taken.
   UserDataHandle Add(T *object)
   {
      WkPtr<T> weak(object);
      VMMutexHolder hold(lock_);
      // One full turn of the sequence at most: a full registry is reported, not waited on.
      for (unsigned tries = 0; tries < kCapacity; tries++) {
         const UserDataHandle handle = NextHandle(base_);
         if (map_.find(handle) == map_.end()) {
            map_.emplace(handle, weak);
            return handle;
         }
      }
      return 0;
   }

   // The object, empty when the handle is unknown or its object has died.
   RCPtr<T> Get(UserDataHandle handle)
   {
      WkPtr<T> weak;
      {
         VMMutexHolder hold(lock_);
         auto it = map_.find(handle);
         if (it == map_.end()) {
            return RCPtr<T>();
         }
         weak = it->second;
      }
      // Promoted outside the registry lock.
      return weak.Lock();
   }

   // True when an entry was removed.
   bool Remove(UserDataHandle handle)
   {
      WkPtr<T> removed;
      VMMutexHolder hold(lock_);
      auto it = map_.find(handle);
      if (it == map_.end()) {
         return false;
      }
      removed = std::move(it->second);
      map_.erase(it);
      return true;
   }

   size_t Size()
   {
      VMMutexHolder hold(lock_);
      return map_.size();
   }

 private:
   VMMutex lock_;
   std::map<UserDataHandle, WkPtr<T>> map_;
   const UserDataHandle base_;
};
