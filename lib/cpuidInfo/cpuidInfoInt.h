// Internals of the CPUID store shared by its files: the overflow list and register access.

#pragma once

#include "cpuidInfo.h"

struct CpuidInfoList {
   uint32_t count;
   uint32_t capacity;
   CpuidInfoNode nodes[];
};

namespace cpuidinfo {

enum Reg { kEax = 0, kEbx = 1, kEcx = 2, kEdx = 3 };

// A register of (level, subleaf); 0 when the node is absent.
uint32_t getReg(const CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg);
// Sets a register, storing the node (present) when it was absent.
void setReg(CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg, uint32_t value);
// ANDs and ORs a register of a present node; absent nodes are left absent by andReg.
void andReg(CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg, uint32_t mask);
void orReg(CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg, uint32_t bits);
inline bool hasBit(uint32_t value, unsigned bit)
{
   return (value >> bit) & 1;
}

} // namespace cpuidinfo
