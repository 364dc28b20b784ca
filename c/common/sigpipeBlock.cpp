#include "sigpipeBlock.h"

#include <cerrno>
#include <pthread.h>
#include <time.h>

namespace {

sigset_t PipeSet()
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGPIPE);
   return set;
}

bool SigpipePending()
{
   sigset_t pending;
   return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

SigpipeBlock::SigpipeBlock()
{
   const int savedErrno = errno;
   const sigset_t set = PipeSet();
   pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
   wasPending_ = SigpipePending();
   errno = savedErrno;
}

SigpipeBlock::~SigpipeBlock()
{
   const int savedErrno = errno;
   if (!wasPending_ && SigpipePending()) {
      const sigset_t set = PipeSet();
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
   }
   pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
   errno = savedErrno;
}
