/*
 * The quiet scope of a socket's callbacks: while a socket's logQuiet is set, what its callbacks
 * log below errors is dropped (Log_SetThreadQuiet); the thread's state comes back at the end.
 */
#pragma once

#include "asyncSocketBase.h"
#include "log.h"

class AsyncSocketQuietScope {
 public:
   explicit AsyncSocketQuietScope(bool quiet) : set_(quiet), was_(quiet && Log_SetThreadQuiet(true))
   {
   }
   explicit AsyncSocketQuietScope(const AsyncSocket *asock)
       : AsyncSocketQuietScope(asock != nullptr && asock->logQuiet)
   {
   }
   ~AsyncSocketQuietScope()
   {
      if (set_) {
         Log_SetThreadQuiet(was_);
      }
   }
   AsyncSocketQuietScope(const AsyncSocketQuietScope &) = delete;
   AsyncSocketQuietScope &operator=(const AsyncSocketQuietScope &) = delete;

 private:
   const bool set_;
   const bool was_;
};
