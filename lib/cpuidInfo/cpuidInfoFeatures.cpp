// Feature derivations over CPUID stores: common features, a virtual processor, and the
// consistency of the XSAVE and hardware-virtualization bits.

#include "cpuidInfoInt.h"

#include <algorithm>

using namespace cpuidinfo;

namespace {

constexpr uint32_t kL1 = 0x1;
constexpr uint32_t kL6 = 0x6;
constexpr uint32_t kL7 = 0x7;
constexpr uint32_t kXsave = 0xD;
constexpr uint32_t kL1C = 0x1C;
constexpr uint32_t kExtMax = 0x80000000;
constexpr uint32_t kExt1 = 0x80000001;
constexpr uint32_t kExt7 = 0x80000007;
constexpr uint32_t kExt8 = 0x80000008;
constexpr uint32_t kSvmLeaf = 0x8000000A;
constexpr uint32_t kLegacyAreaBytes = 576; // legacy region and XSAVE header

uint32_t modelKey(const CpuidInfo *info)
{
   const uint32_t eax = getReg(info, kL1, 0, kEax);
   return (((eax >> 16) & 0xF) << 4) | ((eax >> 4) & 0xF);
}

uint32_t stepping(const CpuidInfo *info)
{
   return getReg(info, kL1, 0, kEax) & 0xF;
}

// The VT-x capability MSRs that make hardware virtualization usable.
bool vmxUsable(const MSRCache *msrs)
{
   auto msr = [msrs](uint32_t n) { return MSRCache_Get(msrs, n, 0); };
   auto lo = [](uint64_t v) { return static_cast<uint32_t>(v); };
   auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };
   const uint64_t basic = msr(0x480);
   const uint64_t misc = msr(0x485);
   const uint64_t procBased2 = msr(0x48B);
   const uint64_t trueExit = msr(0x48D);
   const uint64_t trueEntry = msr(0x48E);
   return (basic & 0x00C1000000000000ull) == 0x00C0000000000000ull &&
          (msr(0x486) & 0x7FFFFFDEull) == 0 && lo(msr(0x487)) == 0xFFFFFFFFu &&
          (msr(0x488) & ~0x2000ull) == 0 && (msr(0x489) & 0x27FFull) == 0x27FFull &&
          (msr(0x48C) & 0xF0106114041ull) == 0xF0106114041ull && ((misc >> 16) & 0x1FC) != 0 &&
          (lo(procBased2) & 0xFFFFFF5Du) == 0 && (hi(procBased2) & 0x6Eu) == 0x6Eu &&
          (lo(trueExit) & 0xFFFFFFE9u) == 0 && (hi(trueExit) & 0x3Fu) == 0x3Fu &&
          (lo(trueEntry) & 0xFBFF9E8Du) == 0 && (hi(trueEntry) & 0xBFF9FFFEu) == 0xBFF9FFFEu;
}

} // namespace

CpuidInfo *CpuidInfo_FindCommonFeatures(const CpuidInfo *infos, uint32_t n)
{
   uint32_t base = 0;
   for (uint32_t i = 1; i < n; i++) {
      const uint32_t key = modelKey(&infos[i]);
      const uint32_t baseKey = modelKey(&infos[base]);
      if (key < baseKey || (key == baseKey && stepping(&infos[i]) < stepping(&infos[base]))) {
         base = i;
      }
   }

   uint32_t ecx1 = ~0u, edx1 = ~0u, ecxExt1 = ~0u, edxExt1 = ~0u, edxSvm = ~0u;
   uint32_t asids = ~0u;
   uint32_t physBits = 0;
   uint32_t l1c[4] = {~0u, ~0u, ~0u, ~0u};
   const uint32_t svmRevision0 = getReg(&infos[0], kSvmLeaf, 0, kEax) & 0xFF;
   bool sameSvmRevision = true;
   for (uint32_t i = 0; i < n; i++) {
      const CpuidInfo *info = &infos[i];
      ecx1 &= getReg(info, kL1, 0, kEcx);
      edx1 &= getReg(info, kL1, 0, kEdx);
      ecxExt1 &= getReg(info, kExt1, 0, kEcx);
      edxExt1 &= getReg(info, kExt1, 0, kEdx);
      sameSvmRevision &= (getReg(info, kSvmLeaf, 0, kEax) & 0xFF) == svmRevision0;
      edxSvm &= getReg(info, kSvmLeaf, 0, kEdx);
      asids = std::min(asids, getReg(info, kSvmLeaf, 0, kEbx));
      physBits = std::max(physBits, getReg(info, kExt8, 0, kEax) & 0xFF);
      for (int r = 0; r < 4; r++) {
         l1c[r] &= getReg(info, kL1C, 0, static_cast<Reg>(r));
      }
   }
   if (!sameSvmRevision) {
      ecxExt1 &= ~(1u << 2);
   }

   CpuidInfo *result = CpuidInfo_Clone(&infos[base]);
   setReg(result, kL1, 0, kEcx, ecx1);
   setReg(result, kL1, 0, kEdx, edx1);
   const uint32_t maxExt = getReg(result, kExtMax, 0, kEax);
   if (maxExt > kExtMax) {
      setReg(result, kExt1, 0, kEcx, ecxExt1);
      setReg(result, kExt1, 0, kEdx, edxExt1);
   }
   if (maxExt > kExt7) {
      setReg(result, kExt8, 0, kEax, (getReg(result, kExt8, 0, kEax) & ~0xFFu) | physBits);
   }
   if (maxExt > 0x80000009) {
      setReg(result, kSvmLeaf, 0, kEbx, asids);
      setReg(result, kSvmLeaf, 0, kEdx, edxSvm);
   }
   if (getReg(result, 0, 0, kEax) >= kL1C) {
      CpuidInfo_Update(result, kL1C, 0, l1c[0], l1c[1], l1c[2], l1c[3]);
   }
   return result;
}

CpuidInfo *CpuidInfo_Synthesize(const CpuidInfo *info)
{
   CpuidInfo *v = CpuidInfo_Clone(info);
   orReg(v, kL1, 0, kEcx, 1u << 31);
   orReg(v, kL1, 0, kEdx, (1u << 28) | (1u << 9));
   const uint32_t maxBasic = getReg(v, 0, 0, kEax);
   if (maxBasic > 5) {
      orReg(v, kL6, 0, kEax, 1u << 2);
   }
   if (maxBasic > 10) {
      orReg(v, kL1, 0, kEcx, 1u << 21);
   }
   CpuidInfo_Update(v, kExt7, 0, 0, 0, 0, 1u << 8);
   if (v->vendor == CPUID_VENDOR_INTEL) {
      orReg(v, kL7, 0, kEbx, 1u << 1);
      orReg(v, kL1, 0, kEcx, 1u << 24);
      orReg(v, kL1, 0, kEdx, 1u << 14);
   } else {
      orReg(v, kL1, 0, kEdx, 1u << 14);
      orReg(v, kExt1, 0, kEcx, (1u << 1) | (1u << 9));
      orReg(v, kExt1, 0, kEdx, (1u << 9) | (1u << 14));
      orReg(v, kExt7, 0, kEbx, (1u << 0) | (1u << 1));
   }
   return v;
}

void CpuidInfo_AdjustForNoMigrateMask(CpuidInfo *info)
{
   andReg(info, kL1, 0, kEcx, 0xFBFFFF9Fu);
}

void CpuidInfo_AdjustXSAVE(CpuidInfo *info)
{
   if (!hasBit(getReg(info, kL1, 0, kEcx), 26)) {
      CpuidInfo_RemoveLevel(info, kXsave, 0);
      CpuidInfo_RemoveLevel(info, kXsave, 1);
      andReg(info, kL1, 0, kEcx, ~(1u << 28));
      andReg(info, kL7, 0, kEdx, ~(1u << 24));
   }
   const bool avx = hasBit(getReg(info, kL1, 0, kEcx), 28);
   if (!avx) {
      andReg(info, kL1, 0, kEcx, ~((1u << 29) | (1u << 12)));
      andReg(info, kL7, 1, kEax, ~(1u << 4));
      andReg(info, kL7, 0, kEbx, ~((1u << 5) | (1u << 16)));
      andReg(info, kL7, 0, kEcx, ~((1u << 9) | (1u << 10)));
   }
   const bool avx512 = hasBit(getReg(info, kL7, 0, kEbx), 16);
   if (!avx512) {
      andReg(info, kL7, 0, kEbx, 0x23DDFFFFu);
      andReg(info, kL7, 0, kEdx, 0xFFFFFEF3u);
      andReg(info, kL7, 0, kEcx, 0xFFFFA7BDu);
      andReg(info, kL7, 1, kEax, ~(1u << 5));
   }
   const bool amxTile = hasBit(getReg(info, kL7, 0, kEdx), 24);
   if (!amxTile) {
      andReg(info, kL7, 0, kEdx, ~((1u << 22) | (1u << 25)));
      CpuidInfo_RemoveLevels(info, 0x1D, 0x1E);
   }

   const uint32_t l7ebx = getReg(info, kL7, 0, kEbx);
   const uint32_t l7ecx = getReg(info, kL7, 0, kEcx);
   uint32_t user = getReg(info, kXsave, 0, kEax) & (hasBit(l7ebx, 14) ? 0x602FFu : 0x602E7u);
   if (!hasBit(l7ecx, 3)) {
      user &= ~(1u << 9);
   }
   if (!avx) {
      user &= ~(1u << 2);
   }
   if (!avx512) {
      user &= ~0xE0u;
   }
   if (!amxTile) {
      user &= ~((1u << 17) | (1u << 18));
   }
   const CpuidInfoNode *d0 = CpuidInfoNodePtr(info, kXsave, 0);
   const uint32_t d0ebx = d0 != nullptr ? d0->ebx : 0;
   const uint32_t d0ecx = d0 != nullptr ? d0->ecx : 0;
   CpuidInfo_Update(info, kXsave, 0, user, d0ebx, d0ecx, 0);

   const CpuidInfoNode *d1 = CpuidInfoNodePtr(info, kXsave, 1);
   const uint32_t d1eax = d1 != nullptr ? d1->eax : 0;
   const uint32_t d1ebx = d1 != nullptr && hasBit(d1eax, 3) ? d1->ebx : 0;
   const uint32_t supervisor =
       (d1 != nullptr ? d1->ecx : 0) & (hasBit(l7ecx, 7) ? 0x1FD00u : 0x1E500u);
   CpuidInfo_Update(info, kXsave, 1, d1eax, d1ebx, supervisor, 0);

   uint32_t areaBytes = kLegacyAreaBytes;
   bool anyAligned = false;
   for (uint32_t i = 2; i <= 62; i++) {
      const bool wanted = i < 32 && (((user | supervisor) >> i) & 1);
      if (!wanted) {
         CpuidInfo_ClearXsaveSubleaf(info, i);
         continue;
      }
      const CpuidInfoNode *c = CpuidInfoNodePtr(info, kXsave, i);
      if (c == nullptr || c->eax == 0) {
         continue;
      }
      anyAligned |= hasBit(c->ecx, 2);
      // The area ends after the user component that ends last.
      if (!hasBit(c->ecx, 0)) {
         areaBytes = std::max(areaBytes, c->eax + c->ebx);
      }
   }
   if (!anyAligned) {
      andReg(info, kXsave, 1, kEax, ~(1u << 4));
   }
   if (hasBit(getReg(info, kL1, 0, kEcx), 26)) {
      setReg(info, kXsave, 0, kEbx, areaBytes);
      setReg(info, kXsave, 0, kEcx, areaBytes);
   }
}

void CpuidInfo_Normalize(CpuidInfo *info, const MSRCache *msrs)
{
   const bool vmx = hasBit(getReg(info, kL1, 0, kEcx), 5);
   if (vmx && !vmxUsable(msrs)) {
      andReg(info, kL1, 0, kEcx, ~(1u << 5));
   }
   const bool svmUsable = hasBit(getReg(info, kExt1, 0, kEcx), 2) &&
                          getReg(info, kSvmLeaf, 0, kEbx) > 3 &&
                          hasBit(getReg(info, kSvmLeaf, 0, kEdx), 0);
   if (!svmUsable) {
      andReg(info, kExt1, 0, kEcx, ~(1u << 2));
      andReg(info, kSvmLeaf, 0, kEdx, 0xFFF5FF12u);
   }
   CpuidInfo_AdjustXSAVE(info);
}
