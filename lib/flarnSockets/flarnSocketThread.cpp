/*
 * "flarnSocketLock", the "flarnSocket" poll thread and the small helpers both Flarn sides share.
 */

#include "flarnSocket.h"
#include "flarnSocketUtil.h"

#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "vthread.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace {

MXUserRecLock *gFlarnSocketLock;

/* The "flarnSocket" thread; its fields are guarded by gFlarnSocketLock. */
struct FlarnSocketThread {
   MXUserCondVar *condVar = nullptr;
   VThreadID id{};
   bool running = false;
   bool exit = false;
};
FlarnSocketThread gThread;
/* Read and written only on the thread itself (the poll loop's exit flag). */
bool gPollExit;

constexpr int kExitWaitSliceMs = 100;

void askLoopToEnd(void *)
{
   gPollExit = true;
}

void flarnSocketThreadBase(void *)
{
   FlarnSocket_Lock();
   Log("[FlarnSocketThread] %s: FlarnSocket thread is alive\n", __func__);
   gPollExit = false;
   while (!gThread.exit) {
      FlarnSocket_Unlock();
      Poll_Loop(true, &gPollExit, POLL_CLASS_SOCKET);
      FlarnSocket_Lock();
      if (gPollExit) {
         gThread.exit = true;
      }
   }
   gThread.running = false;
   MXUser_SignalCondVar(gThread.condVar);
   FlarnSocket_Unlock();
}

} // namespace

void FlarnSocketLock_Init(void)
{
   if (gFlarnSocketLock == nullptr) {
      gFlarnSocketLock = MXUser_CreateRecLock("flarnSocketLock", 0);
      if (gFlarnSocketLock == nullptr) {
         Panic("VERIFY %s:%d\n", "lib/flarnSockets/flarnSocketThread", __LINE__);
      }
   }
}

void FlarnSocketLock_Exit(void)
{
   MXUser_DestroyRecLock(gFlarnSocketLock);
   gFlarnSocketLock = nullptr;
}

void FlarnSocket_Lock(void)
{
   MXUser_AcquireRecLock(gFlarnSocketLock);
}

void FlarnSocket_Unlock(void)
{
   MXUser_ReleaseRecLock(gFlarnSocketLock);
}

bool FlarnSocket_IsLocked(void)
{
   return gFlarnSocketLock != nullptr && MXUser_IsCurThreadHoldingRecLock(gFlarnSocketLock);
}

MXUserRecLock *FlarnSocket_GetLock(void)
{
   return gFlarnSocketLock;
}

FlarnUnlockAll::FlarnUnlockAll(MXUserRecLock *first, MXUserRecLock *second) : locks_{first, second}
{
   for (int i = 1; i >= 0; i--) {
      while (locks_[i] != nullptr && MXUser_IsCurThreadHoldingRecLock(locks_[i])) {
         MXUser_ReleaseRecLock(locks_[i]);
         levels_[i]++;
      }
   }
}

FlarnUnlockAll::~FlarnUnlockAll()
{
   for (int i = 0; i < 2; i++) {
      for (int n = 0; n < levels_[i]; n++) {
         MXUser_AcquireRecLock(locks_[i]);
      }
   }
}

void FlarnSocketThread_Init(void)
{
   FlarnSocket_Lock();
   gThread.condVar = MXUser_CreateCondVarRecLock(gFlarnSocketLock);
   gThread.exit = false;
   gThread.running = true;
   if (!VThread_CreateThread(flarnSocketThreadBase, nullptr, "flarnSocket", &gThread.id)) {
      Panic("Failed to create FlarnSocket thread\n");
   }
   FlarnSocket_Unlock();
}

void FlarnSocketThread_Exit(void)
{
   FlarnSocket_Lock();
   if (gThread.condVar == nullptr) {
      FlarnSocket_Unlock();
      return;
   }
   /* The loop's exit flag is set on the thread itself, by a callback of its own class. */
   FlarnSocketPollCallback(POLL_CS_SOCKET, askLoopToEnd, nullptr, false, 0);
   Poll_NotifyChange(POLL_CS_SOCKET);
   while (gThread.running) {
      MXUser_TimedWaitCondVarRecLock(gFlarnSocketLock, gThread.condVar, kExitWaitSliceMs);
   }
   FlarnSocket_Unlock();
   VThread_DestroyThread(gThread.id);
   FlarnSocket_Lock();
   MXUser_DestroyCondVar(gThread.condVar);
   gThread.condVar = nullptr;
   FlarnSocket_Unlock();
}

bool FlarnSocketPollCallback(PollClassSet classSet, PollerFunction fn, void *clientData,
                             bool periodic, int64_t delayUs)
{
   int status = Poll_Callback(classSet, periodic ? POLL_FLAG_PERIODIC : 0, fn, clientData,
                              POLL_REALTIME, delayUs, nullptr);
   if (status != POLL_STATUS_OK) {
      Log("[FlarnSocketUtil] %s: Failed to register flarn socket poll callback: error %d\n",
          __func__, status);
      return false;
   }
   return true;
}

bool FlarnSocketPollCallbackRemove(PollClassSet classSet, PollerFunction fn, void *clientData,
                                   bool periodic)
{
   if (!Poll_CallbackRemove(classSet, periodic ? POLL_FLAG_PERIODIC : 0, fn, clientData,
                            POLL_REALTIME)) {
      Log("[FlarnSocketUtil] %s: Failed to remove flarn socket poll callback: error %d\n", __func__,
          0);
      return false;
   }
   return true;
}

bool FlarnSocketGetAddrFamilyFromAsock(AsyncSocket *asock, int *family)
{
   *family = 0;
   char *ip = nullptr;
   if (AsyncSocket_GetRemoteIPStr(asock, &ip) != ASOCKERR_SUCCESS || ip == nullptr) {
      free(ip);
      return false;
   }
   in_addr v4;
   in6_addr v6;
   if (inet_pton(AF_INET, ip, &v4) == 1) {
      *family = AF_INET;
   } else if (inet_pton(AF_INET6, ip, &v6) == 1) {
      *family = AF_INET6;
   }
   free(ip);
   return *family != 0;
}

uint32_t FlarnSocketGetCurrentProcessId(void)
{
   return static_cast<uint32_t>(getpgrp());
}

uint32_t FlarnSocketGetNumCores(void)
{
   return Hostinfo_NumCPUs();
}

int32_t FlarnSocketGetZNXReasonFromKlcReason(uint32_t klcReason)
{
   static constexpr int32_t kByKlcReason[] = {-1, 1, 4, 3};
   return klcReason < VLK_ARRAYSIZE(kByKlcReason) ? kByKlcReason[klcReason] : 1;
}
