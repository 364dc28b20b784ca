// Per-thread identity: identifier, cached kernel thread id, name and signal-handler depth.

#include "vthreadBase.h"

#include "str.h"

#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ThreadIdentity {
   int32_t cachedPid;
   int32_t kernelId;
   char name[VTHREADBASE_MAX_NAME + 1];
   int32_t signalDepth;
};

// Zero in every new thread; trivially constructible, so no guard or destructor is involved and
// the record is safe to touch from a signal handler.
thread_local ThreadIdentity tlsIdentity;

} // namespace

extern "C" {

VThreadID VThreadBase_CurID(void)
{
   return static_cast<VThreadID>(pthread_self());
}

int32_t VThreadBase_GetKernelID(void)
{
   ThreadIdentity &self = tlsIdentity;
   const int32_t pid = static_cast<int32_t>(getpid());
   if (self.kernelId == 0 || self.cachedPid != pid) {
      self.kernelId = static_cast<int32_t>(syscall(SYS_gettid));
      self.cachedPid = pid;
   }
   return self.kernelId;
}

const char *VThreadBase_CurName(void)
{
   ThreadIdentity &self = tlsIdentity;
   if (self.name[0] == '\0') {
      Str_Snprintf(self.name, sizeof self.name, "host-%lu",
                   static_cast<unsigned long>(VThreadBase_GetKernelID()));
   }
   return self.name;
}

void VThreadBase_SetName(const char *name)
{
   ThreadIdentity &self = tlsIdentity;
   const size_t len = strnlen(name, VTHREADBASE_MAX_NAME);
   memcpy(self.name, name, len);
   self.name[len] = '\0';
}

void VThreadBase_SetNamePrefix(const char *prefix)
{
   ThreadIdentity &self = tlsIdentity;
   // A long prefix is cut together with the number (-1), leaving the buffer full and terminated.
   Str_Snprintf(self.name, sizeof self.name, "%s-%lu", prefix,
                static_cast<unsigned long>(VThreadBase_GetKernelID()));
}

void VThreadBase_ForgetSelf(void)
{
   tlsIdentity.name[0] = '\0';
}

void VThreadBase_SetIsInSignal(bool isInSignal)
{
   tlsIdentity.signalDepth += isInSignal ? 1 : -1;
}

bool VThreadBase_IsInSignal(void)
{
   return tlsIdentity.signalDepth > 0;
}

} // extern "C"
