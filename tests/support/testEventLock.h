// One lock for the state that test doubles record from library event threads: the doubles'
// callbacks change that state under it, and wait loops read it under it.
#pragma once

#include <mutex>

inline std::recursive_mutex &TestEventLock()
{
   static std::recursive_mutex lock;
   return lock;
}
