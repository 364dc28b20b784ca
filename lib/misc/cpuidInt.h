// CPUID for the processor and hypervisor queries, and the home hypervisor's constants.
#pragma once

#include <cstdint>

namespace hostinfo {

struct CpuidRegs {
   uint32_t eax;
   uint32_t ebx;
   uint32_t ecx;
   uint32_t edx;
};

// CPUID of level (sub-level 0); all zero on processors without the instruction.
CpuidRegs Cpuid(uint32_t level);

// Replaces the instruction for tests (null restores it).
using CpuidFn = CpuidRegs (*)(uint32_t level);
void SetCpuid(CpuidFn fn);

// True when level 1 reports the hypervisor bit (ECX bit 31); a set bit is remembered.
bool HypervisorBit();

// The home hypervisor's CPUID vendor signature (EBX, ECX, EDX of level 0x40000000).
constexpr char kHomeHypervisorSig[] = "VelkorVMHost";
// Its call magic in EAX and its I/O port in DX.
constexpr uint32_t kHomeHypervisorMagic = 0x564C4B48;
constexpr uint16_t kHomeHypervisorPort = 0x4C56;

constexpr uint32_t kHypervisorBaseLevel = 0x40000000;

} // namespace hostinfo
