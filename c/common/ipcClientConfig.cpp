// The IPC client's files, handshake time-out, trusted server owner and stop flag, with their
// test-build seams.

#include "ipcClientInt.h"

#include <ctime>
#include <unistd.h>

namespace ipc {

namespace {

constexpr Paths kSystemPaths = {
    "/var/velkor/ipc.port",
    "/var/velkor/orbagent/ipc.magic",
    "/usr/share/velkor/rui.pub",
    "/etc/velkor/ssl/rui.crt",
};
constexpr int kHandshakeTimeoutMs = 30000;

#ifdef VLK_IPC_TEST_BUILD
Paths gPaths = kSystemPaths;
int gHandshakeTimeoutMs = kHandshakeTimeoutMs;
// The value -1 means that no test has named an owner.
uid_t gServerOwner = static_cast<uid_t>(-1);
#endif

} // namespace

const Paths &CurrentPaths()
{
#ifdef VLK_IPC_TEST_BUILD
   return gPaths;
#else
   return kSystemPaths;
#endif
}

int HandshakeTimeoutMs()
{
#ifdef VLK_IPC_TEST_BUILD
   return gHandshakeTimeoutMs;
#else
   return kHandshakeTimeoutMs;
#endif
}

#ifdef VLK_IPC_TEST_BUILD
void TestSetPaths(const Paths &paths)
{
   gPaths = paths;
}

void TestSetHandshakeTimeoutMs(int timeoutMs)
{
   gHandshakeTimeoutMs = timeoutMs;
}

void TestSetServerOwner(uid_t uid)
{
   gServerOwner = uid;
}
#endif

bool TrustedServerOwner(uid_t uid)
{
#ifdef VLK_IPC_TEST_BUILD
   if (gServerOwner != static_cast<uid_t>(-1)) {
      // A named owner replaces the rule below, so even root is refused unless it is the one named.
      return uid == gServerOwner;
   }
#endif
   return uid == 0 || uid == getuid();
}

bool Stopped()
{
   // Pairs with the release store in SetStopped: a thread that sees the flag set also sees what
   // the stopping thread wrote before it.
   return __atomic_load_n(&g_ipcData.stopService, __ATOMIC_ACQUIRE) != 0;
}

void SetStopped()
{
   // Repeated calls store 1 again, so a failed read and a failed write may both stop the client.
   __atomic_store_n(&g_ipcData.stopService, 1, __ATOMIC_RELEASE);
}

int64_t NowMs()
{
   // Monotonic, so setting the wall clock does not move a deadline.
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   // Widened before multiplying; 12 s and 345678901 ns give 12345.
   return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace ipc
