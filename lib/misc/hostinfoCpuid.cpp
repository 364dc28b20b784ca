// Processor identification and hypervisor signatures through CPUID.

#include "cpuidInt.h"
#include "hostinfo.h"
#include "log.h"
#include "util.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VLK_HAVE_CPUID 1
#endif

namespace {

constexpr uint32_t kVendorIntel = 2;
constexpr uint32_t kVendorAmd = 3;
constexpr uint32_t kVendorHygon = 6;
constexpr uint32_t kHypervisorLastLoggedLevel = 0x400000FF;

std::atomic<uint8_t> hypervisorBitCache{0};
std::atomic<hostinfo::CpuidFn> cpuidFn{nullptr};

struct CpuidList {
   uint32_t base;
   uint32_t more[2];
};

constexpr CpuidList kCpuidStrLists[] = {
    {0, {1, 0xA}},
    {0x80000000, {0x80000001, 0x80000008}},
};

// The 12 signature bytes of EBX, ECX, EDX, in that order.
void signatureOf(const hostinfo::CpuidRegs &r, char out[12])
{
   memcpy(out, &r.ebx, 4);
   memcpy(out + 4, &r.ecx, 4);
   memcpy(out + 8, &r.edx, 4);
}

} // namespace

namespace hostinfo {

void SetCpuid(CpuidFn fn)
{
   cpuidFn.store(fn);
}

CpuidRegs Cpuid(uint32_t level)
{
   CpuidFn fn = cpuidFn.load(std::memory_order_relaxed);
   if (fn != nullptr) {
      return fn(level);
   }
   CpuidRegs r = {0, 0, 0, 0};
#ifdef VLK_HAVE_CPUID
   __cpuid_count(level, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
   (void)level;
#endif
   return r;
}

bool HypervisorBit()
{
   if (hypervisorBitCache.load(std::memory_order_relaxed) == 0) {
      hypervisorBitCache.store(static_cast<uint8_t>((Cpuid(1).ecx >> 31) & 1),
                               std::memory_order_relaxed);
   }
   return hypervisorBitCache.load(std::memory_order_relaxed) != 0;
}

} // namespace hostinfo

using hostinfo::Cpuid;
using hostinfo::CpuidRegs;
using hostinfo::kHypervisorBaseLevel;

extern "C" {

bool Hostinfo_GetCpuid(HostinfoCpuIdInfo *info)
{
   CpuidRegs r = Cpuid(0);
   if (r.eax == 0) {
      Warning("HOSTINFO: No CPUID information available.\n");
      return false;
   }
   char vendor[12];
   memcpy(vendor, &r.ebx, 4);
   memcpy(vendor + 4, &r.edx, 4);
   memcpy(vendor + 8, &r.ecx, 4);
   if (memcmp(vendor, "GenuineIntel", 12) == 0) {
      info->vendor = kVendorIntel;
   } else if (memcmp(vendor, "AuthenticAMD", 12) == 0) {
      info->vendor = kVendorAmd;
   } else if (memcmp(vendor, "HygonGenuine", 12) == 0) {
      info->vendor = kVendorHygon;
   } else {
      info->vendor = 0;
   }
   CpuidRegs one = Cpuid(1);
   uint32_t v = one.eax;
   info->version = v;
   info->signature =
       ((v >> 8) & 0xF) | (((v >> 4) & 0xF) << 8) | ((v & 0xF) << 16) | (((v >> 12) & 0x3) << 24);
   info->features = one.edx;
   info->extfeatures = one.ecx;
   return true;
}

char *Hostinfo_GetCpuidStr(void)
{
   std::string out;
   char group[64];
   auto append = [&](uint32_t level, const CpuidRegs &r) {
      snprintf(group, sizeof group, "%08X:%08X%08X%08X%08X-", level, r.eax, r.ebx, r.ecx, r.edx);
      out += group;
   };
   for (const CpuidList &list : kCpuidStrLists) {
      CpuidRegs base = Cpuid(list.base);
      if (base.eax < list.base) {
         Warning("HOSTINFO: No CPUID information available. Based = %08X.\n", list.base);
         continue;
      }
      append(list.base, base);
      for (uint32_t level : list.more) {
         if (level <= base.eax) {
            append(level, Cpuid(level));
         }
      }
   }
   if (!out.empty()) {
      out.pop_back(); // the final "-"
   }
   return Util_SafeStrdup(out.c_str());
}

char *Hostinfo_HypervisorCPUIDSig(void)
{
   if (!hostinfo::HypervisorBit()) {
      return nullptr;
   }
   CpuidRegs r = Cpuid(kHypervisorBaseLevel);
   if (r.eax < kHypervisorBaseLevel) {
      Log("HOSTINFO: CPUID hypervisor bit is set, but no hypervisor vendor signature is "
          "present.\n");
   }
   auto *sig = static_cast<char *>(Util_SafeCalloc(16, 1));
   signatureOf(r, sig);
   return sig;
}

char *Hostinfo_HypervisorInterfaceSig(void)
{
   if (!hostinfo::HypervisorBit()) {
      return nullptr;
   }
   CpuidRegs r = Cpuid(kHypervisorBaseLevel);
   if (r.eax <= kHypervisorBaseLevel) {
      Log("HOSTINFO: CPUID hypervisor bit is set, but no hypervisor interface signature is "
          "present.\n");
      return nullptr;
   }
   CpuidRegs iface = Cpuid(kHypervisorBaseLevel + 1);
   if (iface.eax == 0) {
      return nullptr;
   }
   auto *sig = static_cast<char *>(Util_SafeCalloc(8, 1));
   memcpy(sig, &iface.eax, 4);
   return sig;
}

void Hostinfo_LogHypervisorCPUID(void)
{
   if (!hostinfo::HypervisorBit()) {
      Log("HOSTINFO: Hypervisor not found. CPUID hypervisor bit is not set.\n");
      return;
   }
   CpuidRegs r = Cpuid(kHypervisorBaseLevel);
   if (r.eax < kHypervisorBaseLevel) {
      Log("HOSTINFO: CPUID hypervisor bit is set, but no hypervisor vendor signature is "
          "present.\n");
      return;
   }
   Log("CPUID level   %10s   %10s   %10s   %10s\n", "EAX", "EBX", "ECX", "EDX");
   uint32_t last = r.eax < kHypervisorLastLoggedLevel ? r.eax : kHypervisorLastLoggedLevel;
   for (uint32_t level = kHypervisorBaseLevel; level <= last; level++) {
      CpuidRegs l = Cpuid(level);
      Log("0x%08x    0x%08x   0x%08x   0x%08x   0x%08x\n", level, l.eax, l.ebx, l.ecx, l.edx);
   }
}

bool Hostinfo_HyperV(void)
{
   char *sig = Hostinfo_HypervisorCPUIDSig();
   bool hyperV = sig != nullptr && memcmp(sig, "Microsoft Hv", 12) == 0;
   free(sig);
   return hyperV;
}

} // extern "C"
