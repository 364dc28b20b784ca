// The POSIX steps of the thread layer: creating a thread with the creator's signal mask and
// timers, its start-up, enrolment, joining and ending.

#include "vthreadInt.h"

#include "log.h"
#include "msg.h"
#include "sig.h"
#include "str.h"
#include "userlock.h"
#include "util.h"
#include "vlkAssert.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr MX_Rank kCreateSemaRank = 0xff000000;
constexpr size_t kKernelNameBytes = 15;

// Usable stack size of the calling thread, counted in the total while it lives.
thread_local int64_t tStackCounted;

void NameKernelThread()
{
   const char *main = VThreadGetMainThreadName();
   char full[2 * kVThreadNameBytes + 2];
   if (main != nullptr) {
      Str_Snprintf(full, sizeof full, "%s-%s", main, VThreadBase_CurName());
   } else {
      Str_Snprintf(full, sizeof full, "%s", VThreadBase_CurName());
   }
   full[kKernelNameBytes] = '\0';
   pthread_setname_np(pthread_self(), full);
}

void *ThreadStart(void *data)
{
   const VThreadCreateRecord rec = *static_cast<VThreadCreateRecord *>(data);
   if (rec.name[0] != '\0') {
      VThreadBase_SetName(rec.name);
   } else {
      VThreadBase_SetNamePrefix("vthread");
   }
   if (rec.idOut != nullptr) {
      *rec.idOut = VThreadBase_CurID();
   }
   VThreadHostInitThread(rec.fn);
   MXUser_UpSemaphore(rec.started); // the creator frees the record from here on
   VThread_SetThreadPriority(0);
   pthread_sigmask(SIG_SETMASK, &rec.mask, nullptr);
   Sig_InitThread();
   NameKernelThread();
   VThreadRunChildHook();
   setitimer(ITIMER_PROF, &rec.profTimer, nullptr);
   setitimer(ITIMER_VIRTUAL, &rec.virtTimer, nullptr);
   rec.fn(rec.arg);
   VThread_ExitThread(true);
}

} // namespace

void VThreadHostInitThread(VThreadStartFunc fn)
{
   auto *rec = static_cast<VThreadRecord *>(Util_SafeCalloc(1, sizeof(VThreadRecord)));
   rec->handle = pthread_self();
   VERIFY(rec->handle != 0);
   rec->id = VThreadBase_CurID();
   rec->name = VThreadBase_CurName();
   rec->fn = fn;
   pthread_attr_t attr;
   if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *base = nullptr;
      size_t size = 0;
      size_t guard = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0) {
         pthread_attr_getguardsize(&attr, &guard);
         rec->stackEnd = reinterpret_cast<uintptr_t>(base) + size;
         tStackCounted = static_cast<int64_t>(size) - static_cast<int64_t>(guard);
         VThreadAddStackSize(tStackCounted);
      }
      pthread_attr_destroy(&attr);
   }
   Log("VTHREAD %ld \"%s\" tid %d\n", static_cast<long>(rec->id), rec->name,
       VThreadBase_GetKernelID());
   VThreadEnroll(rec);
}

bool VThreadHostCreateThread(VThreadCreateRecord *rec)
{
   getitimer(ITIMER_PROF, &rec->profTimer);
   getitimer(ITIMER_VIRTUAL, &rec->virtTimer);
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
   if (rec->stackSize == 0) {
      rec->stackSize = VThreadDefaultStackSize();
   }
   if (rec->stackSize != 0) {
      const int err = pthread_attr_setstacksize(&attr, rec->stackSize);
      if (err != 0) {
         Warning("Could not set child thread stack size to %zu: %s\n", rec->stackSize,
                 strerror(err));
      }
   }
   sigset_t all;
   sigfillset(&all);
   pthread_sigmask(SIG_SETMASK, &all, &rec->mask);
   pthread_t thread;
   const int err = pthread_create(&thread, &attr, ThreadStart, rec);
   pthread_sigmask(SIG_SETMASK, &rec->mask, nullptr);
   pthread_attr_destroy(&attr);
   if (err != 0) {
      Msg_Append("@&!*@*@(msg.vthreadPosix.createThreadFailed)Cannot start thread: %s\n",
                 strerror(err));
      return false;
   }
   return true;
}

void VThreadHostWaitThread(VThreadRecord *rec)
{
   pthread_join(rec->handle, nullptr);
   rec->handle = 0;
}

void VThreadHostDestroyThread(VThreadRecord *rec)
{
   pthread_detach(rec->handle);
   rec->handle = 0;
}

void VThreadHostExitThread(uint32_t othersLeft, bool mayEnd)
{
   if (VThreadBase_IsInSignal()) {
      _exit(1);
   }
   VThreadAddStackSize(-tStackCounted);
   tStackCounted = 0;
   sigset_t all;
   sigfillset(&all);
   pthread_sigmask(SIG_SETMASK, &all, nullptr);
   if (othersLeft > 0) {
      pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(mayEnd ? 0 : 1)));
   }
   if (mayEnd) {
      exit(0);
   }
   _exit(1);
}

bool VThreadHostSetThreadPriority(int32_t priority)
{
   struct sched_param param {};
   param.sched_priority = priority;
   const int err = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
   if (err != 0) {
      Log("VTHREAD pthread_setschedparam failed: %s\n", strerror(err));
      errno = err;
      return false;
   }
   return true;
}

bool VThread_CreateThreadWithStack(VThreadStartFunc fn, void *arg, const char *name,
                                   size_t stackSize, VThreadID *id)
{
   auto *rec = static_cast<VThreadCreateRecord *>(Util_SafeCalloc(1, sizeof(VThreadCreateRecord)));
   rec->fn = fn;
   rec->arg = arg;
   rec->stackSize = stackSize;
   rec->started = MXUser_CreateSemaphore("VThreadCreate", kCreateSemaRank);
   if (name != nullptr) {
      Str_Snprintf(rec->name, sizeof rec->name, "%s", name);
   }
   rec->idOut = id;
   const bool ok = VThreadHostCreateThread(rec);
   if (ok) {
      MXUser_DownSemaphore(rec->started);
   } else if (id != nullptr) {
      *id = 0;
   }
   MXUser_DestroySemaphore(rec->started);
   free(rec);
   return ok;
}

bool VThread_CreateThread(VThreadStartFunc fn, void *arg, const char *name, VThreadID *id)
{
   return VThread_CreateThreadWithStack(fn, arg, name, 0, id);
}

bool VThread_CreateThreadDefault(VThreadStartFunc fn, void *arg, VThreadID *id)
{
   return VThread_CreateThreadWithStack(fn, arg, nullptr, 0, id);
}
