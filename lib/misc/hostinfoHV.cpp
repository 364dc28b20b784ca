// Probes of specific hypervisors. The Xen forced-emulation CPUID and the home hypervisor's
// calls fault outside their hypervisors (SIGILL, SIGSEGV); they run under a guard that turns the
// fault of the probing thread into a failed probe and restores the previous handlers.

#include "cpuidInt.h"
#include "hostinfo.h"
#include "log.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>

namespace {

enum CallMethod : int {
   kMethodUnknown = 0,
   kMethodIoPort = 1,
   kMethodVmmcall = 2,
   kMethodVmcall = 3,
};

constexpr uint32_t kCmdGetVersion = 10;
constexpr uint32_t kCmdVcpuInfo = 0x44;
constexpr uint32_t kCmdNestedBuild = 0x64;
constexpr uint32_t kCmdNestingQuery = 0x2003F;
constexpr uint32_t kHomeTimingLevel = 0x40000010;

std::atomic<int> callMethod{kMethodUnknown};

struct CallRegs {
   uint32_t eax;
   uint32_t ebx;
   uint32_t ecx;
   uint32_t edx;
};

// The probing thread's jump target; null outside a probe.
thread_local sigjmp_buf *probeJump = nullptr;
struct sigaction savedSegv;
struct sigaction savedIll;

void probeFault(int sig, siginfo_t *info, void *ctx)
{
   if (probeJump != nullptr) {
      siglongjmp(*probeJump, 1);
   }
   // A fault of another thread: hand it to the handler that was there before.
   const struct sigaction &prev = sig == SIGILL ? savedIll : savedSegv;
   if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, ctx);
      return;
   }
   if (prev.sa_handler == SIG_IGN) {
      return;
   }
   if (prev.sa_handler != SIG_DFL && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
      return;
   }
   sigaction(sig, &prev, nullptr);
   raise(sig);
}

// Runs probe with SIGSEGV and SIGILL caught; false when the probe faulted.
template <typename Probe> bool guarded(Probe probe)
{
   static std::atomic_flag busy = ATOMIC_FLAG_INIT; // one guarded probe at a time
   while (busy.test_and_set(std::memory_order_acquire)) {
   }
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_sigaction = probeFault;
   sa.sa_flags = SA_SIGINFO | SA_NODEFER;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGSEGV, &sa, &savedSegv);
   sigaction(SIGILL, &sa, &savedIll);

   sigjmp_buf jump;
   volatile bool ok = false;
   if (sigsetjmp(jump, 1) == 0) {
      probeJump = &jump;
      probe();
      ok = true;
   }
   probeJump = nullptr;
   sigaction(SIGSEGV, &savedSegv, nullptr);
   sigaction(SIGILL, &savedIll, nullptr);
   busy.clear(std::memory_order_release);
   return ok;
}

bool homeSignature()
{
   if (!hostinfo::HypervisorBit()) {
      return false;
   }
   hostinfo::CpuidRegs r = hostinfo::Cpuid(hostinfo::kHypervisorBaseLevel);
   char sig[12];
   memcpy(sig, &r.ebx, 4);
   memcpy(sig + 4, &r.ecx, 4);
   memcpy(sig + 8, &r.edx, 4);
   return memcmp(sig, hostinfo::kHomeHypervisorSig, 12) == 0 && r.eax >= kHomeTimingLevel;
}

int method()
{
   int m = callMethod.load(std::memory_order_relaxed);
   if (m == kMethodUnknown) {
      m = kMethodIoPort;
      if (homeSignature()) {
         uint32_t ecx = hostinfo::Cpuid(kHomeTimingLevel).ecx;
         if ((ecx & 2) != 0) {
            m = kMethodVmcall;
         } else if ((ecx & 1) != 0) {
            m = kMethodVmmcall;
         }
      }
      callMethod.store(m, std::memory_order_relaxed);
   }
   return m;
}

// One call of the home hypervisor; false when it faulted (no home hypervisor).
bool homeCall(uint32_t cmd, uint32_t ebxIn, CallRegs *out)
{
#if defined(__x86_64__)
   int m = method();
   CallRegs r = {hostinfo::kHomeHypervisorMagic, ebxIn, cmd, 0};
   if (m == kMethodIoPort) {
      r.edx = hostinfo::kHomeHypervisorPort;
   }
   CallRegs *rp = &r;
   bool ok = guarded([rp, m] {
      uint32_t a = rp->eax, b = rp->ebx, c = rp->ecx, d = rp->edx;
      if (m == kMethodVmcall) {
         asm volatile("vmcall" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory");
      } else if (m == kMethodVmmcall) {
         asm volatile("vmmcall" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory");
      } else {
         asm volatile("inl %%dx, %%eax" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory");
      }
      rp->eax = a;
      rp->ebx = b;
      rp->ecx = c;
      rp->edx = d;
   });
   *out = r;
   return ok;
#else
   (void)cmd;
   (void)ebxIn;
   (void)out;
   return false;
#endif
}

} // namespace

extern "C" {

bool Hostinfo_TouchXen(void)
{
#if defined(__x86_64__)
   hostinfo::CpuidRegs r = {hostinfo::kHypervisorBaseLevel, 0, 0, 0};
   hostinfo::CpuidRegs *rp = &r;
   bool answered = guarded([rp] {
      uint32_t a = rp->eax, b = 0, c = 0, d = 0;
      // ud2 "xen" cpuid: emulated only by a Xen paravirtualized hypervisor.
      asm volatile(".byte 0x0f, 0x0b, 0x78, 0x65, 0x6e\n\tcpuid"
                   : "+a"(a), "=b"(b), "+c"(c), "=d"(d)
                   :
                   : "memory");
      rp->eax = a;
      rp->ebx = b;
      rp->ecx = c;
      rp->edx = d;
   });
   if (!answered) {
      return false;
   }
   char sig[12];
   memcpy(sig, &r.ebx, 4);
   memcpy(sig + 4, &r.ecx, 4);
   memcpy(sig + 8, &r.edx, 4);
   if (memcmp(sig, "XenVMMXenVMM", 12) == 0) {
      return true;
   }
   Log("Xen detected but hypervisor unrecognized (Xen variant?)\n");
   Log("CPUID 0x4000 0000: eax=%x ebx=%x ecx=%x edx=%x\n", r.eax, r.ebx, r.ecx, r.edx);
#endif
   return false;
}

bool Hostinfo_TouchVirtualPC(void)
{
   return false;
}

bool Hostinfo_TouchBackDoor(void)
{
   if (method() != kMethodIoPort) {
      return true;
   }
   CallRegs r;
   return homeCall(kCmdGetVersion, ~hostinfo::kHomeHypervisorMagic, &r) &&
          r.ebx == hostinfo::kHomeHypervisorMagic;
}

bool Hostinfo_NestingSupported(void)
{
   CallRegs r;
   if (!homeCall(kCmdNestingQuery, 0, &r)) {
      return false;
   }
   int32_t eax = static_cast<int32_t>(r.eax);
   return eax != -1 && eax != 0 && eax != 1;
}

bool Hostinfo_VCPUInfoBackdoor(unsigned int bit)
{
   CallRegs r;
   if (!homeCall(kCmdVcpuInfo, 0, &r) || static_cast<int32_t>(r.eax) < 0 || bit >= 32) {
      return false;
   }
   return ((r.eax >> bit) & 1) != 0;
}

uint32_t Hostinfo_GetNestedBuildNum(void)
{
   CallRegs r;
   return homeCall(kCmdNestedBuild, 0, &r) ? r.eax : 0;
}

} // extern "C"
