// Helpers shared by the fork-and-exec paths (Hostinfo_Daemonize, SpawnProc).
#pragma once

#include <cerrno>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>

namespace vlk::process {

// Frees a null-terminated list of malloc'ed strings (as Unicode_GetAllocList gives) and the list;
// null is ignored.
inline void freeList(char **list)
{
   if (list == nullptr) {
      return;
   }
   for (char **p = list; *p != nullptr; p++) {
      free(*p);
   }
   free(list);
}

// waitpid(pid, status, 0), retried while a signal interrupts it.
inline pid_t waitRetrying(pid_t pid, int *status)
{
   pid_t rc;
   do {
      rc = waitpid(pid, status, 0);
   } while (rc == -1 && errno == EINTR);
   return rc;
}

} // namespace vlk::process
