// Processor and hypervisor detection: the real processor against the cpuid tool, and fixture
// CPUID tables for the hypervisor paths.

#include "cpuidInt.h"
#include "hostType.h"
#include "hostinfo.h"
#include "hostinfoInt.h"
#include "peerCommand.h"
#include "stderrLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>

namespace {

// Level -> registers as "cpuid -1 -r" prints them (sub-level 0).
std::map<uint32_t, hostinfo::CpuidRegs> cpuidTool()
{
   std::map<uint32_t, hostinfo::CpuidRegs> out;
   std::istringstream in(peerOutput("cpuid -1 -r 2>/dev/null"));
   std::string l;
   while (std::getline(in, l)) {
      unsigned level, sub, a, b, c, d;
      if (sscanf(l.c_str(), " 0x%x 0x%x: eax=0x%x ebx=0x%x ecx=0x%x edx=0x%x", &level, &sub, &a, &b,
                 &c, &d) == 6 &&
          sub == 0 && out.count(level) == 0) {
         out[level] = {a, b, c, d};
      }
   }
   return out;
}

TEST(HostinfoCpuidMachine, StringMatchesTheCpuidTool)
{
   auto tool = cpuidTool();
   ASSERT_FALSE(tool.empty()) << "cpuid (Debian package cpuid) gave no output";
   std::string expected;
   const uint32_t lists[2][3] = {{0, 1, 0xA}, {0x80000000, 0x80000001, 0x80000008}};
   for (const auto &list : lists) {
      uint32_t max = tool[list[0]].eax;
      if (max < list[0]) {
         continue;
      }
      for (uint32_t level : list) {
         if (level <= max) {
            const auto &r = tool[level];
            char group[64];
            // The initial APIC identifier (level 1 EBX bits 31:24) names the executing core.
            uint32_t ebx = level == 1 ? r.ebx & 0x00FFFFFF : r.ebx;
            snprintf(group, sizeof group, "%08X:%08X%08X%08X%08X-", level, r.eax, ebx, r.ecx,
                     r.edx);
            expected += group;
         }
      }
   }
   expected.pop_back();
   char *str = Hostinfo_GetCpuidStr();
   std::string got = str;
   free(str);
   ASSERT_EQ(got.size(), expected.size()) << got;
   // Blank out the APIC identifier of level 1 in what we got.
   size_t one = got.find("-00000001:");
   ASSERT_NE(one, std::string::npos);
   got.replace(one + 1 + 9 + 8, 2, "00");
   EXPECT_EQ(got, expected);
}

TEST(HostinfoCpuidMachine, IdentificationMatchesCpuinfo)
{
   HostinfoCpuIdInfo info;
   ASSERT_TRUE(Hostinfo_GetCpuid(&info));
   std::string vendor = peerOutput("grep -m1 '^vendor_id' /proc/cpuinfo");
   if (vendor.find("GenuineIntel") != std::string::npos) {
      EXPECT_EQ(info.vendor, 2u);
   } else if (vendor.find("AuthenticAMD") != std::string::npos) {
      EXPECT_EQ(info.vendor, 3u);
   }
   unsigned model = std::stoul(peerOutput("grep -m1 '^model[[:space:]]*:' /proc/cpuinfo | "
                                          "cut -d: -f2"));
   unsigned stepping = std::stoul(peerOutput("grep -m1 '^stepping' /proc/cpuinfo | cut -d: -f2"));
   EXPECT_EQ((info.signature >> 8) & 0xFF, model & 0xF); // base model only
   EXPECT_EQ((info.signature >> 16) & 0xFF, stepping);
   EXPECT_EQ(info.signature & 0xFF, (info.version >> 8) & 0xF);
   bool sse2 = peerOutput("grep -m1 -o -w sse2 /proc/cpuinfo").find("sse2") != std::string::npos;
   EXPECT_EQ((info.features >> 26) & 1, sse2 ? 1u : 0u);
}

TEST(HostinfoCpuidMachine, HypervisorSignatureFollowsTheFlag)
{
   bool flag = peerOutput("grep -m1 -o -w hypervisor /proc/cpuinfo").find("hypervisor") !=
               std::string::npos;
   char *sig = Hostinfo_HypervisorCPUIDSig();
   EXPECT_EQ(sig != nullptr, flag);
   if (sig != nullptr) {
      auto tool = cpuidTool();
      char want[13] = {};
      memcpy(want, &tool[0x40000000].ebx, 4);
      memcpy(want + 4, &tool[0x40000000].ecx, 4);
      memcpy(want + 8, &tool[0x40000000].edx, 4);
      EXPECT_EQ(memcmp(sig, want, 12), 0);
      EXPECT_EQ(memcmp(sig + 12, "\0\0\0\0", 4), 0);
      EXPECT_EQ(Hostinfo_HyperV(), memcmp(want, "Microsoft Hv", 12) == 0);
   }
   free(sig);
   free(Hostinfo_HypervisorInterfaceSig());
   Hostinfo_LogHypervisorCPUID();
}

TEST(HostinfoProbes, FaultingProbesAnswerFalseAndRestoreHandlers)
{
   struct sigaction before;
   sigaction(SIGSEGV, nullptr, &before);
   EXPECT_FALSE(Hostinfo_TouchXen());
   EXPECT_FALSE(Hostinfo_TouchBackDoor());
   EXPECT_FALSE(Hostinfo_NestingSupported());
   EXPECT_FALSE(Hostinfo_VCPUInfoBackdoor(0));
   EXPECT_EQ(Hostinfo_GetNestedBuildNum(), 0u);
   EXPECT_FALSE(Hostinfo_TouchVirtualPC());
   struct sigaction after;
   sigaction(SIGSEGV, nullptr, &after);
   EXPECT_EQ(reinterpret_cast<void *>(before.sa_sigaction),
             reinterpret_cast<void *>(after.sa_sigaction));
}

TEST(HostinfoProbesDeathTest, OtherFaultsStillReachThePreviousHandler)
{
   EXPECT_FALSE(Hostinfo_TouchBackDoor());
   EXPECT_DEATH(raise(SIGSEGV), "");
}

// A fixture processor: a hypervisor reporting levels up to 0x40000200.
hostinfo::CpuidRegs fakeCpuid(uint32_t level)
{
   if (level == 0) {
      return {7, 0x756e6547, 0x6c65746e, 0x49656e69}; // GenuineIntel, highest level 7
   }
   if (level == 1) {
      return {0x000306A9, 0x00100800, 0x80000000 | (1u << 20), 0x178bfbff};
   }
   if (level == 0x80000000) {
      return {0x80000001, 0, 0, 0};
   }
   if (level == 0x40000000) {
      uint32_t b, c, d;
      memcpy(&b, "Micr", 4);
      memcpy(&c, "osof", 4);
      memcpy(&d, "t Hv", 4);
      return {0x40000200, b, c, d};
   }
   if (level == 0x40000001) {
      uint32_t a;
      memcpy(&a, "Hv#1", 4);
      return {a, 0, 0, 0};
   }
   return {level, 0, 0, 0};
}

TEST(HostinfoCpuidFixture, SignaturesAndString)
{
   hostinfo::SetCpuid(fakeCpuid);
   HostinfoCpuIdInfo info;
   ASSERT_TRUE(Hostinfo_GetCpuid(&info));
   EXPECT_EQ(info.vendor, 2u);
   EXPECT_EQ(info.signature, 0x00090A06u); // family 6, model 0xA, stepping 9, type 0
   char *str = Hostinfo_GetCpuidStr();
   EXPECT_STREQ(str, "00000000:00000007756E65476C65746E49656E69-"
                     "00000001:000306A90010080080100000178BFBFF-"
                     "80000000:80000001000000000000000000000000-"
                     "80000001:80000001000000000000000000000000");
   free(str);
   char *sig = Hostinfo_HypervisorCPUIDSig();
   ASSERT_NE(sig, nullptr);
   EXPECT_EQ(memcmp(sig, "Microsoft Hv\0\0\0\0", 16), 0);
   free(sig);
   EXPECT_TRUE(Hostinfo_HyperV());
   char *iface = Hostinfo_HypervisorInterfaceSig();
   ASSERT_NE(iface, nullptr);
   EXPECT_EQ(memcmp(iface, "Hv#1\0\0\0\0", 8), 0);
   free(iface);

   StderrLog log;
   Hostinfo_LogHypervisorCPUID();
   std::string logged = log.text();
   size_t levels = 0;
   for (size_t at = logged.find("\n0x4000"); at != std::string::npos;
        at = logged.find("\n0x4000", at + 1)) {
      levels++;
   }
   EXPECT_EQ(levels + (logged.rfind("0x40000000 ", 0) == 0 ? 1 : 0), 256u);
   EXPECT_NE(logged.find("0x400000ff "), std::string::npos);
   EXPECT_EQ(logged.find("0x40000100 "), std::string::npos);
   EXPECT_NE(logged.find("CPUID level          EAX          EBX          ECX          EDX"),
             std::string::npos);
}

hostinfo::CpuidRegs noHypervisor(uint32_t level)
{
   if (level == 0) {
      return {0, 0, 0, 0};
   }
   if (level == 0x80000000) {
      return {0x7FFFFFFF, 0, 0, 0};
   }
   return {0, 0, 0, 0};
}

TEST(HostinfoCpuidFixture, NoLevelsAndNoHypervisor)
{
   hostinfo::SetCpuid(noHypervisor);
   HostinfoCpuIdInfo info;
   EXPECT_FALSE(Hostinfo_GetCpuid(&info));
   EXPECT_EQ(Hostinfo_HypervisorCPUIDSig(), nullptr);
   EXPECT_EQ(Hostinfo_HypervisorInterfaceSig(), nullptr);
   EXPECT_FALSE(Hostinfo_HyperV());
   char *str = Hostinfo_GetCpuidStr();
   EXPECT_STREQ(str, "00000000:00000000000000000000000000000000");
   free(str);
   StderrLog log;
   Hostinfo_LogHypervisorCPUID();
   EXPECT_NE(log.text().find("HOSTINFO: Hypervisor not found. CPUID hypervisor bit is not set."),
             std::string::npos);
}

TEST(HostType, LinuxIsNotHyq)
{
   EXPECT_FALSE(HostType_OSIsHYQ());
   EXPECT_FALSE(HostType_OSIsHYQ());
   EXPECT_FALSE(HostType_OSIsSimulator());
}

int hyqUname(struct utsname *u)
{
   memset(u, 0, sizeof *u);
   strcpy(u->sysname, "HYQKernl");
   return 0;
}

TEST(HostType, HyqKernelIsRecognised)
{
   hostinfo::SetUname(hyqUname);
   EXPECT_TRUE(HostType_OSIsHYQ());
}

} // namespace
