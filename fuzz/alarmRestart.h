// For fuzz targets that block in system calls (sockets, pipes, TLS over them): libFuzzer's
// once-a-second SIGALRM, caught without SA_RESTART, would make a blocking read or write fail
// with EINTR, which the programs never see (their handlers restart calls). The handler is kept;
// calls it interrupts resume.
#pragma once

#include <csignal>

inline void RestartCallsAfterAlarm()
{
   static const bool done = [] {
      struct sigaction action;
      if (sigaction(SIGALRM, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
          action.sa_handler != SIG_IGN) {
         action.sa_flags |= SA_RESTART;
         sigaction(SIGALRM, &action, nullptr);
      }
      return true;
   }();
   (void)done;
}
