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

} // namespace

SigpipeBlock::SigpipeBlock()
{
   const int savedErrno = errno;
   const sigset_t set = PipeSet();
   pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
   alreadyBlocked_ = sigismember(&oldMask_, SIGPIPE) == 1;
   errno = savedErrno;
}

SigpipeBlock::~SigpipeBlock()
{
   if (alreadyBlocked_) {
      return;
   }
   const int savedErrno = errno;
   if (epipe_) {
      // The write's SIGPIPE is pending on this thread: take it before unblocking.
      const sigset_t set = PipeSet();
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
   }
   pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
   errno = savedErrno;
}
