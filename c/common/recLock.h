// An owned runtime recursive lock (MXUser) with the standard lock interface, so that the agent
// classes hold it through std::lock_guard or std::unique_lock and wait on it with
// std::condition_variable_any. The lock keeps its name and rank for the runtime's lock dumps.
#pragma once

#include "userlock.h"

#include <memory>

class RecLock {
 public:
   // A new lock of that name and rank; stops the process through the runtime when it cannot be
   // made.
   explicit RecLock(const char *name, MX_Rank rank = 0);

   void lock() { MXUser_AcquireRecLock(lock_.get()); }
   void unlock() { MXUser_ReleaseRecLock(lock_.get()); }
   bool try_lock() { return MXUser_TryAcquireRecLock(lock_.get()); }

 private:
   struct Destroy {
      void operator()(MXUserRecLock *lock) const { MXUser_DestroyRecLock(lock); }
   };
   std::unique_ptr<MXUserRecLock, Destroy> lock_;
};
