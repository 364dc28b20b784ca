// Keeps SIGPIPE from ending the process while the calling thread writes to a pipe or socket:
// for the guard's life SIGPIPE is blocked on this thread only, so a write whose reader is gone
// fails with EPIPE. The writer reports such a failure with raised(); the SIGPIPE it caused is
// then taken off the thread's pending set before the mask is restored. The process's signal
// dispositions are never changed; a thread that blocks SIGPIPE itself keeps its mask and its
// pending signals. errno is kept.
#pragma once

#include <cerrno>
#include <signal.h>

class SigpipeBlock {
 public:
   SigpipeBlock();
   ~SigpipeBlock();
   SigpipeBlock(const SigpipeBlock &) = delete;
   SigpipeBlock &operator=(const SigpipeBlock &) = delete;

   // A write under the guard failed with err; EPIPE means it raised a SIGPIPE.
   void raised(int err) { epipe_ = epipe_ || err == EPIPE; }

 private:
   sigset_t oldMask_;
   bool alreadyBlocked_ = false;
   bool epipe_ = false;
};
