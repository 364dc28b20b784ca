// Keeps SIGPIPE from ending the process while the calling thread writes to a pipe or socket:
// for the guard's life SIGPIPE is blocked on this thread only, so a write whose reader is gone
// fails with EPIPE; a SIGPIPE raised meanwhile is taken off the pending set before the thread's
// mask is restored. The process's signal dispositions are never changed. errno is kept.
#pragma once

#include <signal.h>

class SigpipeBlock {
 public:
   SigpipeBlock();
   ~SigpipeBlock();
   SigpipeBlock(const SigpipeBlock &) = delete;
   SigpipeBlock &operator=(const SigpipeBlock &) = delete;

 private:
   sigset_t oldMask_;
   bool wasPending_ = false;
};
