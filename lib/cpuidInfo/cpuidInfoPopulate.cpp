// Filling CPUID stores through a query function, for any number of processors at once.

#include "cpuidInfoInt.h"

#include "log.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace cpuidinfo;

namespace {

// Asks a query function for the CPUID answers of n processors, level by level and subleaf by
// subleaf, and stores them in one CpuidInfo per processor. Populator::run walks the level ranges,
// queryLevel uses subleafDemand to decide how many subleaves to ask for, and ask makes one query
// and sorts its entries into answers_. The next query overwrites answers_, so entries are used or
// copied before it. Once the ranges are stored, contradictory feature bits are cleared and the
// vendor is updated. One failed query fails the whole run.
constexpr uint32_t kMaxLevelsPerRange = 0x30;
// Highest subleaf number asked for, so a level takes at most 21 queries (0 to 20), whatever a
// processor reports.
constexpr uint32_t kMaxSubleaf = 20;
// Range 0 has to come first: the test for 0x40000000 reads level 1 from the store that range 0
// fills.
constexpr uint32_t kRangeBases[] = {0x0, 0x40000000, 0x80000000};

struct QueryFree {
   void operator()(CpuidQuery *q) const { free(q); }
};

// The highest subleaf a processor asks for after the answer to subleaf s of level, given the
// demand before it.
uint32_t subleafDemand(uint32_t level, uint32_t s, uint32_t demand, const CpuidQueryEntry &e,
                       const CpuidQueryEntry &d0)
{
   uint32_t last = demand;
   switch (level) {
   case 0x4:
   case 0x8000001D:
      if ((e.eax & 0x1F) != 0) {
         // A nonzero type field means that another subleaf may follow. If 0 to 2 are in use,
         // demand reaches 3, and the empty answer that ends the list is stored too.
         last = s + 1;
      }
      break;
   case 0x7:
   case 0x14:
   case 0x18:
   case 0x1D:
   case 0x20:
   case 0x21:
   case 0x23:
      if (s == 0) {
         last = e.eax;
      }
      break;
   case 0x17:
      if (s == 0) {
         last = e.eax & 0x7FFFFFFF;
      }
      break;
   case 0xB:
   case 0x1F:
   case 0x80000026:
      if (e.ebx != 0) {
         last = s + 1;
      }
      break;
   case 0xD:
      if (s == 0) {
         last = 1;
      } else if (s == 1) {
         // Joins the component bits of subleaf 0 (EDX:EAX) with those of subleaf 1 (EDX:ECX); the
         // highest set bit is the last subleaf. A mask of 0x207 gives 9. Zero is tested first
         // because __builtin_clzll is undefined for it.
         const uint64_t mask = (uint64_t{d0.edx | e.edx} << 32) | uint64_t{d0.eax | e.ecx};
         if (mask != 0) {
            const uint32_t top = 63u - static_cast<uint32_t>(__builtin_clzll(mask));
            last = top > 1 ? top : 1;
         }
      }
      break;
   case 0xF:
      last = 1;
      break;
   case 0x10:
   case 0x80000020:
      last = 3;
      break;
   case 0x12:
      if (s < 2) {
         last = 2;
      } else if ((e.eax & 0xF) != 0) {
         last = s + 1;
      }
      break;
   case 0x1B:
      if ((e.eax & 0xFFF) != 0) {
         last = s + 1;
      }
      break;
   default:
      break;
   }
   if (last < demand) {
      last = demand;
   }
   return last > kMaxSubleaf ? kMaxSubleaf : last;
}

class Populator {
 public:
   Populator(uint32_t n, CpuidQueryFunction query)
       : n_(n), query_(query), tags_(n), haveTags_(false),
         record_(static_cast<CpuidQuery *>(
             Util_SafeCalloc(1, sizeof(CpuidQuery) + n * sizeof(CpuidQueryEntry)))),
         answers_(n)
   {
   }

   // Asks (level, subleaf); the answers, in processor order, land in answers_.
   bool ask(uint32_t level, uint32_t subleaf)
   {
      memset(record_.get(), 0, sizeof(CpuidQuery) + n_ * sizeof(CpuidQueryEntry));
      record_->level = level;
      record_->subleaf = subleaf;
      record_->numCPUs = n_;
      if (!query_(record_.get()) || record_->numCPUs != n_) {
         return false;
      }
      // The first successful query fixes the processor order for the Populator's lifetime; later
      // answers are matched to it by tag.
      if (!haveTags_) {
         for (uint32_t i = 0; i < n_; i++) {
            tags_[i] = record_->entries[i].tag;
         }
         haveTags_ = true;
      }
      std::vector<bool> seen(n_, false);
      for (uint32_t i = 0; i < n_; i++) {
         const CpuidQueryEntry &e = record_->entries[i];
         uint32_t cpu = 0;
         // Entries may come back in another order: with tags 7, 9 and an answer of 9, 7, the
         // second entry lands in answers_[0]. The seen flags pair equal tags off one by one, and a
         // tag without a free partner fails the query.
         while (cpu < n_ && (tags_[cpu] != e.tag || seen[cpu])) {
            cpu++;
         }
         if (cpu == n_) {
            return false;
         }
         seen[cpu] = true;
         answers_[cpu] = e;
      }
      return true;
   }

   bool run(CpuidInfo *infos)
   {
      for (uint32_t base : kRangeBases) {
         if (base == 0x40000000 && !hasBit(getReg(&infos[0], 1, 0, kEcx), 31)) {
            continue;
         }
         if (!ask(base, 0)) {
            return false;
         }
         std::vector<uint32_t> maxLevel(n_);
         uint32_t highest = base;
         for (uint32_t p = 0; p < n_; p++) {
            maxLevel[p] = answers_[p].eax;
            if (maxLevel[p] > highest) {
               highest = maxLevel[p];
            }
         }
         // Bounds the walk when a reported maximum is huge: in the range at 0x80000000 the last
         // level asked for is 0x80000030. A maximum below the base leaves highest at the base.
         if (highest > base + kMaxLevelsPerRange) {
            highest = base + kMaxLevelsPerRange;
         }
         for (uint32_t level = base; level <= highest; level++) {
            if (!queryLevel(infos, level, maxLevel)) {
               return false;
            }
         }
      }
      for (uint32_t p = 0; p < n_; p++) {
         checkConsistency(&infos[p], p);
         CpuidInfo_UpdateVendor(&infos[p]);
      }
      return true;
   }

 private:
   bool queryLevel(CpuidInfo *infos, uint32_t level, const std::vector<uint32_t> &maxLevel)
   {
      std::vector<uint32_t> demand(n_, 0);
      std::vector<CpuidQueryEntry> subleaf0(n_);
      for (uint32_t s = 0;; s++) {
         if (!ask(level, s)) {
            return false;
         }
         uint32_t wanted = 0;
         for (uint32_t p = 0; p < n_; p++) {
            // Processors may report different maxima, so one that lacks this level stores nothing
            // and adds no demand.
            if (maxLevel[p] < level) {
               continue;
            }
            const CpuidQueryEntry &e = answers_[p];
            if (s <= demand[p]) {
               CpuidInfo_Update(&infos[p], level, s, e.eax, e.ebx, e.ecx, e.edx);
            }
            if (s == 0) {
               subleaf0[p] = e;
            }
            demand[p] = subleafDemand(level, s, demand[p], e, subleaf0[p]);
            if (demand[p] > wanted) {
               wanted = demand[p];
            }
         }
         if (s >= wanted) {
            return true;
         }
      }
   }

   // Clears level 1 feature bits whose detail level lies above the processor's basic maximum: HTT
   // needs level 4, MWAIT level 5 and XSAVE level 13. A maximum of 4 therefore keeps HTT but loses
   // the other two.
   static void checkConsistency(CpuidInfo *info, uint32_t cpu)
   {
      const uint32_t maxBasic = getReg(info, 0, 0, kEax);
      if (CpuidInfoNodePtr(info, 1, 0) == nullptr) {
         return;
      }
      if (hasBit(getReg(info, 1, 0, kEdx), 28) && maxBasic <= 3) {
         Log("Inconsistent CPUID: Removing HTT for cpu %d\n", static_cast<int>(cpu));
         andReg(info, 1, 0, kEdx, ~(1u << 28));
      }
      if (hasBit(getReg(info, 1, 0, kEcx), 3) && maxBasic <= 4) {
         Log("Inconsistent CPUID: Removing MWAIT for cpu %d\n", static_cast<int>(cpu));
         andReg(info, 1, 0, kEcx, ~(1u << 3));
      }
      if (hasBit(getReg(info, 1, 0, kEcx), 26) && maxBasic <= 12) {
         Log("Inconsistent CPUID: Removing XSAVE for cpu %d\n", static_cast<int>(cpu));
         andReg(info, 1, 0, kEcx, ~(1u << 26));
      }
   }

   uint32_t n_;
   CpuidQueryFunction query_;
   std::vector<uint64_t> tags_;
   bool haveTags_;
   std::unique_ptr<CpuidQuery, QueryFree> record_;
   std::vector<CpuidQueryEntry> answers_;
};

} // namespace

// Returns an array of n stores that the caller releases with CpuidInfo_FreeArray, or null for n of
// 0 or a failed query.
CpuidInfo *CpuidInfo_Populate(uint32_t n, CpuidQueryFunction query)
{
   if (n == 0) {
      return nullptr;
   }
   auto *infos = static_cast<CpuidInfo *>(Util_SafeCalloc(n, sizeof(CpuidInfo)));
   Populator populator(n, query);
   if (!populator.run(infos)) {
      CpuidInfo_FreeArray(infos, n);
      return nullptr;
   }
   return infos;
}

// The info must hold a valid store on entry, since its old nodes are removed; on failure it is
// left unchanged.
bool CpuidInfo_PopulateOneCPU(CpuidInfo *info, CpuidQueryFunction query)
{
   if (info == nullptr) {
      return false;
   }
   CpuidInfo *filled = CpuidInfo_Populate(1, query);
   if (filled == nullptr) {
      return false;
   }
   // Emptying frees the info's own heap list; then it takes the filled nodes and their list.
   CpuidInfo_RemoveLevels(info, 0, UINT32_MAX);
   memcpy(info, filled, sizeof(CpuidInfo));
   // Frees just the outer struct, because the node list it pointed to now belongs to info.
   free(filled);
   return true;
}
