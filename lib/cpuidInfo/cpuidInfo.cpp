// The CPUID store: fixed slots for the level table, a sorted overflow list for the rest,
// iteration, copies, the vendor and the brand text.

#include "cpuidInfoInt.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct LevelEntry {
   uint32_t level;
   uint32_t numSubleaves;
};

constexpr LevelEntry kLevels[CPUID_INFO_NUM_LEVELS] = {
    {0x0, 1},        {0x1, 1},        {0x2, 1},        {0x4, 7},        {0x5, 1},
    {0x6, 1},        {0x7, 3},        {0x9, 1},        {0xA, 1},        {0xB, 3},
    {0xD, 19},       {0xF, 2},        {0x10, 4},       {0x12, 4},       {0x14, 2},
    {0x15, 1},       {0x16, 1},       {0x17, 4},       {0x18, 8},       {0x19, 1},
    {0x1A, 1},       {0x1B, 2},       {0x1C, 1},       {0x1D, 2},       {0x1E, 1},
    {0x1F, 6},       {0x20, 1},       {0x21, 1},       {0x23, 4},       {0x40000000, 1},
    {0x40000001, 1}, {0x40000002, 1}, {0x40000003, 1}, {0x40000004, 1}, {0x40000005, 1},
    {0x40000006, 1}, {0x40000010, 1}, {0x80000000, 1}, {0x80000001, 1}, {0x80000002, 1},
    {0x80000003, 1}, {0x80000004, 1}, {0x80000005, 1}, {0x80000006, 1}, {0x80000007, 1},
    {0x80000008, 1}, {0x8000000A, 1}, {0x80000019, 1}, {0x8000001A, 1}, {0x8000001B, 1},
    {0x8000001C, 1}, {0x8000001D, 5}, {0x8000001E, 1}, {0x8000001F, 1}, {0x80000020, 4},
    {0x80000021, 1}, {0x80000022, 1}, {0x80000023, 1}, {0x80000026, 4},
};

struct SlotTable {
   uint32_t base[CPUID_INFO_NUM_LEVELS];
   uint32_t total;
};

constexpr SlotTable makeSlots()
{
   SlotTable t{};
   for (uint32_t i = 0; i < CPUID_INFO_NUM_LEVELS; i++) {
      t.base[i] = t.total;
      t.total += kLevels[i].numSubleaves;
   }
   return t;
}

constexpr SlotTable kSlots = makeSlots();
static_assert(kSlots.total == CPUID_INFO_NUM_FIXED_NODES, "level table and fixed slots agree");

constexpr uint32_t kSubleafLevels[] = {4,    7,    0xB,  0xD,        0xF,        0x10,      0x12,
                                       0x14, 0x17, 0x18, 0x1B,       0x1D,       0x1E,      0x1F,
                                       0x20, 0x21, 0x23, 0x8000001D, 0x80000020, 0x80000026};

constexpr uint32_t kListGrowth = 10;

CpuidInfoList *const kInlineList = reinterpret_cast<CpuidInfoList *>(~uintptr_t{0});

bool isSubleafSignificant(uint32_t level)
{
   return std::find(std::begin(kSubleafLevels), std::end(kSubleafLevels), level) !=
          std::end(kSubleafLevels);
}

bool isPresent(const CpuidInfoNode &n)
{
   return (n.level | n.subleaf | n.eax | n.ebx | n.ecx | n.edx) != 0;
}

bool keyLess(uint32_t l1, uint32_t s1, uint32_t l2, uint32_t s2)
{
   return l1 < l2 || (l1 == l2 && s1 < s2);
}

// The fixed slot of (level, subleaf), or -1.
int fixedSlot(uint32_t level, uint32_t subleaf)
{
   uint32_t lo = 0;
   uint32_t hi = CPUID_INFO_NUM_LEVELS;
   while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (kLevels[mid].level < level) {
         lo = mid + 1;
      } else {
         hi = mid;
      }
   }
   if (lo == CPUID_INFO_NUM_LEVELS || kLevels[lo].level != level) {
      return -1;
   }
   if (kLevels[lo].numSubleaves == 1) {
      return static_cast<int>(kSlots.base[lo]);
   }
   if (subleaf < kLevels[lo].numSubleaves) {
      return static_cast<int>(kSlots.base[lo] + subleaf);
   }
   return -1;
}

CpuidInfoList *listOf(const CpuidInfo *info)
{
   if (info->overflow == kInlineList) {
      auto *base = reinterpret_cast<uint8_t *>(const_cast<CpuidInfo *>(info));
      return reinterpret_cast<CpuidInfoList *>(base + sizeof(CpuidInfo));
   }
   return info->overflow;
}

CpuidInfoList *newList(uint32_t capacity)
{
   auto *list = static_cast<CpuidInfoList *>(
       Util_SafeCalloc(1, sizeof(CpuidInfoList) + capacity * sizeof(CpuidInfoNode)));
   list->capacity = capacity;
   return list;
}

void freeList(CpuidInfo *info)
{
   if (info->overflow != kInlineList) {
      free(info->overflow);
   }
   info->overflow = nullptr;
}

// The index of the overflow entry matching (level, subleaf), or -1.
int64_t findOverflow(const CpuidInfoList *list, uint32_t level, uint32_t subleaf)
{
   if (list == nullptr) {
      return -1;
   }
   const bool bySubleaf = isSubleafSignificant(level);
   for (uint32_t i = 0; i < list->count; i++) {
      const CpuidInfoNode &n = list->nodes[i];
      if (n.level == level && (!bySubleaf || n.subleaf == subleaf)) {
         return i;
      }
      if (n.level > level || (bySubleaf && n.level == level && n.subleaf > subleaf)) {
         break;
      }
   }
   return -1;
}

CpuidInfoNode *overflowInsert(CpuidInfo *info, uint32_t level, uint32_t subleaf)
{
   CpuidInfoList *list = listOf(info);
   const int64_t found = findOverflow(list, level, subleaf);
   if (found >= 0) {
      return &list->nodes[found];
   }
   if (list == nullptr) {
      list = newList(kListGrowth);
      info->overflow = list;
   } else if (list->count == list->capacity) {
      CpuidInfoList *grown = newList(list->capacity + kListGrowth);
      grown->count = list->count;
      memcpy(grown->nodes, list->nodes, list->count * sizeof(CpuidInfoNode));
      freeList(info);
      info->overflow = grown;
      list = grown;
   }
   uint32_t i = list->count;
   while (i > 0 && keyLess(level, subleaf, list->nodes[i - 1].level, list->nodes[i - 1].subleaf)) {
      list->nodes[i] = list->nodes[i - 1];
      i--;
   }
   list->count++;
   list->nodes[i] = CpuidInfoNode{};
   return &list->nodes[i];
}

} // namespace

const char *const CpuidInfo_shortLevelName[CPUID_INFO_NUM_LEVELS] = {
    "0",   "1",   "2",   "4",   "5",   "6",   "7",   "9",   "A",   "B",   "D",   "F",
    "10",  "12",  "14",  "15",  "16",  "17",  "18",  "19",  "1A",  "1B",  "1C",  "1D",
    "1E",  "1F",  "20",  "21",  "23",  "400", "401", "402", "403", "404", "405", "406",
    "410", "80",  "81",  "82",  "83",  "84",  "85",  "86",  "87",  "88",  "8A",  "819",
    "81A", "81B", "81C", "81D", "81E", "81F", "820", "821", "822", "823", "826",
};

const char *const CpuidInfo_regName[4] = {"eax", "ebx", "ecx", "edx"};

size_t CpuidInfo_VMMSize(void)
{
   return sizeof(CpuidInfo) + sizeof(CpuidInfoList) +
          CPUID_INFO_VMM_MAX_OVERFLOW * sizeof(CpuidInfoNode);
}

CpuidInfo *CpuidInfo_New(void)
{
   return static_cast<CpuidInfo *>(Util_SafeCalloc(1, sizeof(CpuidInfo)));
}

void CpuidInfo_Free(CpuidInfo *info)
{
   if (info == nullptr) {
      return;
   }
   freeList(info);
   free(info);
}

void CpuidInfo_FreeArray(CpuidInfo *infos, uint32_t n)
{
   if (infos == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < n; i++) {
      freeList(&infos[i]);
   }
   free(infos);
}

bool CpuidInfo_IsEmpty(const CpuidInfo *info)
{
   static const CpuidInfo kEmpty{};
   return memcmp(info, &kEmpty, sizeof kEmpty) == 0;
}

CpuidInfo *CpuidInfo_Clone(const CpuidInfo *info)
{
   CpuidInfo *copy = CpuidInfo_New();
   memcpy(copy, info, sizeof(CpuidInfo));
   copy->overflow = nullptr;
   const CpuidInfoList *list = listOf(info);
   if (list != nullptr && list->count > 0) {
      copy->overflow = newList(list->count);
      copy->overflow->count = list->count;
      memcpy(copy->overflow->nodes, list->nodes, list->count * sizeof(CpuidInfoNode));
   }
   return copy;
}

void CpuidInfo_CopyToVMM(CpuidInfo *dst, const CpuidInfo *src)
{
   memcpy(dst, src, sizeof(CpuidInfo));
   dst->overflow = nullptr;
   const CpuidInfoList *list = listOf(src);
   if (list == nullptr || list->count == 0) {
      return;
   }
   const uint32_t kept = std::min<uint32_t>(list->count, CPUID_INFO_VMM_MAX_OVERFLOW);
   dst->overflow = kInlineList;
   CpuidInfoList *inlineList = listOf(dst);
   inlineList->count = kept;
   inlineList->capacity = kept;
   memcpy(inlineList->nodes, list->nodes, kept * sizeof(CpuidInfoNode));
   for (uint32_t i = kept; i < list->count; i++) {
      const CpuidInfoNode &n = list->nodes[i];
      Log("Cpuid vmm discard: %08x, %2x: 0x%08x 0x%08x 0x%08x 0x%08x\n", n.level, n.subleaf, n.eax,
          n.ebx, n.ecx, n.edx);
   }
}

CpuidInfoNode *CpuidInfo_Update(CpuidInfo *info, uint32_t level, uint32_t subleaf, uint32_t eax,
                                uint32_t ebx, uint32_t ecx, uint32_t edx)
{
   const int slot = fixedSlot(level, subleaf);
   CpuidInfoNode *node = slot >= 0 ? &info->nodes[slot] : overflowInsert(info, level, subleaf);
   *node = CpuidInfoNode{level, subleaf, eax, ebx, ecx, edx};
   if (level == 0 && subleaf == 0) {
      CpuidInfo_UpdateVendor(info);
   }
   return node;
}

CpuidInfoNode *CpuidInfoNodePtr(const CpuidInfo *info, uint32_t level, uint32_t subleaf)
{
   const int slot = fixedSlot(level, subleaf);
   if (slot >= 0) {
      const CpuidInfoNode *node = &info->nodes[slot];
      return isPresent(*node) ? const_cast<CpuidInfoNode *>(node) : nullptr;
   }
   CpuidInfoList *list = listOf(info);
   const int64_t i = findOverflow(list, level, subleaf);
   return i >= 0 ? &list->nodes[i] : nullptr;
}

void CpuidInfo_RemoveLevel(CpuidInfo *info, uint32_t level, uint32_t subleaf)
{
   const int slot = fixedSlot(level, subleaf);
   if (slot >= 0) {
      info->nodes[slot] = CpuidInfoNode{};
   } else {
      CpuidInfoList *list = listOf(info);
      const int64_t i = findOverflow(list, level, subleaf);
      if (i >= 0) {
         memmove(&list->nodes[i], &list->nodes[i + 1],
                 (list->count - static_cast<uint32_t>(i) - 1) * sizeof(CpuidInfoNode));
         list->count--;
         list->nodes[list->count] = CpuidInfoNode{};
         if (list->count == 0 && info->overflow != kInlineList) {
            freeList(info);
         }
      }
   }
   if (level == 0 && subleaf == 0) {
      CpuidInfo_UpdateVendor(info);
   }
}

void CpuidInfo_RemoveLevels(CpuidInfo *info, uint32_t first, uint32_t last)
{
   for (CpuidInfoNode &n : info->nodes) {
      if (isPresent(n) && n.level >= first && n.level <= last) {
         CpuidInfo_RemoveLevel(info, n.level, n.subleaf);
      }
   }
   CpuidInfoList *list = listOf(info);
   uint32_t i = 0;
   while (list != nullptr && i < list->count) {
      const CpuidInfoNode n = list->nodes[i];
      if (n.level >= first && n.level <= last) {
         CpuidInfo_RemoveLevel(info, n.level, n.subleaf);
         list = listOf(info);
      } else {
         i++;
      }
   }
}

void CpuidInfo_ClearXsaveSubleaf(CpuidInfo *info, uint32_t i)
{
   CpuidInfo_RemoveLevel(info, 0xD, i);
}

void CpuidInfo_IterInit(const CpuidInfo *info, CpuidInfoIter *iter)
{
   iter->info = info;
   iter->slot = 0;
   iter->overflowIndex = 0;
}

bool CpuidInfo_Next(CpuidInfoIter *iter, const CpuidInfoNode **node)
{
   const CpuidInfoList *list = listOf(iter->info);
   const uint32_t count = list != nullptr ? list->count : 0;
   while (iter->slot < CPUID_INFO_NUM_FIXED_NODES && !isPresent(iter->info->nodes[iter->slot])) {
      iter->slot++;
   }
   const CpuidInfoNode *fixed =
       iter->slot < CPUID_INFO_NUM_FIXED_NODES ? &iter->info->nodes[iter->slot] : nullptr;
   if (iter->overflowIndex < count) {
      const CpuidInfoNode *o = &list->nodes[iter->overflowIndex];
      if (fixed == nullptr || keyLess(o->level, o->subleaf, fixed->level, fixed->subleaf)) {
         iter->overflowIndex++;
         *node = o;
         return true;
      }
   }
   if (fixed != nullptr) {
      iter->slot++;
      *node = fixed;
      return true;
   }
   *node = nullptr;
   return false;
}

uint32_t CpuidInfo_FindLevel(uint32_t ordinal, uint32_t *numSubleaves)
{
   if (ordinal >= CPUID_INFO_NUM_LEVELS) {
      NOT_REACHED();
   }
   *numSubleaves = kLevels[ordinal].numSubleaves;
   return kLevels[ordinal].level;
}

bool CpuidInfo_SimpleCPUIDQueryFunction(CpuidQuery *query)
{
#if defined(__x86_64__) || defined(__i386__)
   if (query->numCPUs != 1) {
      return false;
   }
   CpuidQueryEntry &e = query->entries[0];
   __cpuid_count(query->level, query->subleaf, e.eax, e.ebx, e.ecx, e.edx);
   e.tag = 0;
   return true;
#else
   (void)query;
   return false;
#endif
}

void CpuidInfo_Query(const CpuidInfo *info, CpuidQuery *query)
{
   const CpuidInfoNode *n = CpuidInfoNodePtr(info, query->level, query->subleaf);
   for (uint32_t i = 0; i < query->numCPUs; i++) {
      CpuidQueryEntry &e = query->entries[i];
      e.eax = n != nullptr ? n->eax : 0;
      e.ebx = n != nullptr ? n->ebx : 0;
      e.ecx = n != nullptr ? n->ecx : 0;
      e.edx = n != nullptr ? n->edx : 0;
   }
}

CpuidVendor CpuidInfo_ComputeVendor(uint32_t, uint32_t ebx, uint32_t ecx, uint32_t edx)
{
   struct Signature {
      const char *text; // EBX, EDX, ECX
      CpuidVendor vendor;
   };
   static const Signature kSignatures[] = {
       {"GenuineIntel", CPUID_VENDOR_INTEL}, {"AuthenticAMD", CPUID_VENDOR_AMD},
       {"CyrixInstead", CPUID_VENDOR_CYRIX}, {"CentaurHauls", CPUID_VENDOR_VIA},
       {"HygonGenuine", CPUID_VENDOR_HYGON},
   };
   for (const Signature &s : kSignatures) {
      uint32_t b, d, c;
      memcpy(&b, s.text, 4);
      memcpy(&d, s.text + 4, 4);
      memcpy(&c, s.text + 8, 4);
      const uint64_t bc = (uint64_t{c} << 32) | b;
      if (((uint64_t{ecx} << 32) | ebx) == bc && edx == d) {
         return s.vendor;
      }
   }
   return CPUID_VENDOR_UNKNOWN;
}

void CpuidInfo_RegsVendorStr(const uint32_t regs[4], char text[13])
{
   memcpy(text, &regs[1], 4);
   memcpy(text + 4, &regs[3], 4);
   memcpy(text + 8, &regs[2], 4);
   text[12] = '\0';
}

void CpuidInfo_UpdateVendor(CpuidInfo *info)
{
   const CpuidInfoNode &n = info->nodes[0];
   const uint32_t regs[4] = {n.eax, n.ebx, n.ecx, n.edx};
   info->vendor = CpuidInfo_ComputeVendor(n.eax, n.ebx, n.ecx, n.edx);
   if (isPresent(n)) {
      CpuidInfo_RegsVendorStr(regs, info->vendorText);
   } else {
      memset(info->vendorText, 0, sizeof info->vendorText);
   }
}

void CpuidInfo_ExtractName(const CpuidInfo *info, char name[48])
{
   memset(name, 0, 48);
   if (cpuidinfo::getReg(info, 0x80000000, 0, cpuidinfo::kEax) <= 0x80000003) {
      return;
   }
   for (uint32_t i = 0; i < 3; i++) {
      const uint32_t level = 0x80000002 + i;
      for (int r = 0; r < 4; r++) {
         const uint32_t v = cpuidinfo::getReg(info, level, 0, static_cast<cpuidinfo::Reg>(r));
         memcpy(name + 16 * i + 4 * r, &v, 4);
      }
   }
   name[47] = '\0';
   size_t lead = 0;
   while (name[lead] == ' ') {
      lead++;
   }
   memmove(name, name + lead, 48 - lead);
}

namespace cpuidinfo {

uint32_t getReg(const CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg)
{
   const CpuidInfoNode *n = CpuidInfoNodePtr(info, level, subleaf);
   if (n == nullptr) {
      return 0;
   }
   const uint32_t regs[4] = {n->eax, n->ebx, n->ecx, n->edx};
   return regs[reg];
}

void setReg(CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg, uint32_t value)
{
   const CpuidInfoNode *n = CpuidInfoNodePtr(info, level, subleaf);
   uint32_t regs[4] = {};
   if (n != nullptr) {
      regs[0] = n->eax;
      regs[1] = n->ebx;
      regs[2] = n->ecx;
      regs[3] = n->edx;
   }
   regs[reg] = value;
   CpuidInfo_Update(info, level, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

void andReg(CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg, uint32_t mask)
{
   if (CpuidInfoNodePtr(info, level, subleaf) != nullptr) {
      setReg(info, level, subleaf, reg, getReg(info, level, subleaf, reg) & mask);
   }
}

void orReg(CpuidInfo *info, uint32_t level, uint32_t subleaf, Reg reg, uint32_t bits)
{
   setReg(info, level, subleaf, reg, getReg(info, level, subleaf, reg) | bits);
}

} // namespace cpuidinfo
