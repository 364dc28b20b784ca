// The CPUID store: slots and overflow, iteration, copies, population through query functions
// (the real instruction checked against cpuid -r), and the feature derivations.

#include "cpuidInfo.h"

#include "../misc/stderrLog.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

struct InfoFree {
   void operator()(CpuidInfo *info) const { CpuidInfo_Free(info); }
};
using InfoPtr = std::unique_ptr<CpuidInfo, InfoFree>;

uint32_t overflowCount(const CpuidInfo *info)
{
   CpuidInfoIter it;
   CpuidInfo_IterInit(info, &it);
   const CpuidInfoNode *node;
   uint32_t n = 0;
   while (CpuidInfo_Next(&it, &node)) {
      n++;
   }
   return n;
}

std::vector<std::pair<uint32_t, uint32_t>> keys(const CpuidInfo *info)
{
   std::vector<std::pair<uint32_t, uint32_t>> out;
   CpuidInfoIter it;
   CpuidInfo_IterInit(info, &it);
   const CpuidInfoNode *node;
   while (CpuidInfo_Next(&it, &node)) {
      out.emplace_back(node->level, node->subleaf);
   }
   EXPECT_EQ(nullptr, node);
   return out;
}

void setVendor(CpuidInfo *info, const char *text, uint32_t maxLevel)
{
   uint32_t b, d, c;
   memcpy(&b, text, 4);
   memcpy(&d, text + 4, 4);
   memcpy(&c, text + 8, 4);
   CpuidInfo_Update(info, 0, 0, maxLevel, b, c, d);
}

TEST(CpuidInfoTest, OverflowReplacesBySignificance)
{
   InfoPtr info(CpuidInfo_New());
   EXPECT_TRUE(CpuidInfo_IsEmpty(info.get()));
   CpuidInfo_Update(info.get(), 0x40000100, 5, 1, 2, 3, 4);
   CpuidInfo_Update(info.get(), 0x40000100, 7, 5, 6, 7, 8);
   EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0x40000100, 7}}), keys(info.get()));
   EXPECT_EQ(5u, CpuidInfoNodePtr(info.get(), 0x40000100, 0)->eax) << "any subleaf matches";
   CpuidInfo_Update(info.get(), 4, 9, 1, 0, 0, 0);
   CpuidInfo_Update(info.get(), 4, 8, 2, 0, 0, 0);
   ASSERT_NE(nullptr, CpuidInfoNodePtr(info.get(), 4, 9));
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(info.get(), 4, 10));
   EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{4, 8}, {4, 9}, {0x40000100, 7}}),
             keys(info.get()));
   // A one-subleaf level keeps its slot whatever the subleaf.
   CpuidInfo_Update(info.get(), 1, 3, 9, 9, 9, 9);
   EXPECT_EQ(9u, CpuidInfoNodePtr(info.get(), 1, 0)->eax);
   EXPECT_FALSE(CpuidInfo_IsEmpty(info.get()));
}

TEST(CpuidInfoTest, OverflowGrowsAndIsFreedWhenEmptied)
{
   InfoPtr info(CpuidInfo_New());
   for (uint32_t i = 0; i < 11; i++) {
      CpuidInfo_Update(info.get(), 0x30 + i, 0, i + 1, 0, 0, 0);
   }
   ASSERT_NE(nullptr, info->overflow);
   const uint32_t *header = reinterpret_cast<const uint32_t *>(info->overflow);
   EXPECT_EQ(11u, header[0]);
   EXPECT_EQ(20u, header[1]);
   for (uint32_t i = 0; i < 11; i++) {
      CpuidInfo_RemoveLevel(info.get(), 0x30 + i, 0);
   }
   EXPECT_EQ(nullptr, info->overflow);
   EXPECT_TRUE(CpuidInfo_IsEmpty(info.get()));
}

TEST(CpuidInfoTest, IterationMergesSlotsAndOverflow)
{
   InfoPtr info(CpuidInfo_New());
   CpuidInfo_Update(info.get(), 7, 0, 1, 0, 0, 0);
   CpuidInfo_Update(info.get(), 0, 0, 0x10, 0, 0, 0);
   CpuidInfo_Update(info.get(), 3, 0, 1, 0, 0, 0);
   CpuidInfo_Update(info.get(), 1, 0, 1, 0, 0, 0);
   CpuidInfo_Update(info.get(), 0x90000000, 0, 1, 0, 0, 0);
   EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{
                 {0, 0}, {1, 0}, {3, 0}, {7, 0}, {0x90000000, 0}}),
             keys(info.get()));
   CpuidInfo_RemoveLevels(info.get(), 2, 7);
   EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {0x90000000, 0}}),
             keys(info.get()));
}

TEST(CpuidInfoTest, LevelTable)
{
   uint32_t count = 0;
   EXPECT_EQ(0xDu, CpuidInfo_FindLevel(10, &count));
   EXPECT_EQ(19u, count);
   EXPECT_EQ(0x80000026u, CpuidInfo_FindLevel(58, &count));
   EXPECT_EQ(4u, count);
   uint32_t slots = 0;
   uint32_t previous = 0;
   for (uint32_t i = 0; i < CPUID_INFO_NUM_LEVELS; i++) {
      const uint32_t level = CpuidInfo_FindLevel(i, &count);
      EXPECT_TRUE(i == 0 || level > previous);
      previous = level;
      slots += count;
   }
   EXPECT_EQ(125u, slots);
   EXPECT_STREQ("D", CpuidInfo_shortLevelName[10]);
   EXPECT_STREQ("400", CpuidInfo_shortLevelName[29]);
   EXPECT_STREQ("410", CpuidInfo_shortLevelName[36]);
   EXPECT_STREQ("80", CpuidInfo_shortLevelName[37]);
   EXPECT_STREQ("826", CpuidInfo_shortLevelName[58]);
   EXPECT_STREQ("edx", CpuidInfo_regName[3]);
}

TEST(CpuidInfoDeathTest, OrdinalAboveTable)
{
   uint32_t count;
   EXPECT_DEATH(CpuidInfo_FindLevel(59, &count), "NOT_REACHED lib/cpuidInfo/cpuidInfo");
}

TEST(CpuidInfoTest, CloneAndCopyToVMM)
{
   InfoPtr info(CpuidInfo_New());
   setVendor(info.get(), "GenuineIntel", 0x20);
   for (uint32_t i = 0; i < 130; i++) {
      CpuidInfo_Update(info.get(), 0x50000000 + i, 0, i + 1, 0, 0, 0);
   }
   InfoPtr clone(CpuidInfo_Clone(info.get()));
   EXPECT_EQ(keys(info.get()), keys(clone.get()));
   EXPECT_EQ(130u, reinterpret_cast<const uint32_t *>(clone->overflow)[1]);

   std::vector<uint64_t> raw(CpuidInfo_VMMSize() / 8 + 1);
   auto *vmm = reinterpret_cast<CpuidInfo *>(raw.data());
   StderrLog log;
   CpuidInfo_CopyToVMM(vmm, info.get());
   const std::string text = log.text();
   size_t lines = 0;
   for (size_t p = text.find("Cpuid vmm discard: "); p != std::string::npos;
        p = text.find("Cpuid vmm discard: ", p + 1)) {
      lines++;
   }
   EXPECT_EQ(30u, lines);
   EXPECT_NE(std::string::npos,
             text.find("Cpuid vmm discard: 50000064,  0: 0x00000065 0x00000000"));
   EXPECT_EQ(1 + 100u, overflowCount(vmm));
   EXPECT_EQ(CPUID_VENDOR_INTEL, vmm->vendor);
   // Growing the inline list moves it to the heap; the copy then frees like any other.
   CpuidInfo_Update(vmm, 0x60000000, 0, 1, 0, 0, 0);
   EXPECT_EQ(102u, overflowCount(vmm));
   CpuidInfo *heapCopy = CpuidInfo_Clone(vmm);
   free(vmm->overflow);
   CpuidInfo_Free(heapCopy);
}

TEST(CpuidInfoTest, VendorAndName)
{
   const char *texts[] = {"GenuineIntel", "AuthenticAMD", "CyrixInstead",
                          "CentaurHauls", "HygonGenuine", "VelkorVMHost"};
   const uint32_t vendors[] = {2, 3, 4, 5, 6, 0};
   for (int i = 0; i < 6; i++) {
      InfoPtr info(CpuidInfo_New());
      setVendor(info.get(), texts[i], 1);
      EXPECT_EQ(vendors[i], info->vendor) << texts[i];
      EXPECT_STREQ(texts[i], info->vendorText);
      CpuidInfo_RemoveLevel(info.get(), 0, 0);
      EXPECT_EQ(0u, info->vendor);
      EXPECT_STREQ("", info->vendorText);
   }

   InfoPtr info(CpuidInfo_New());
   const char brand[49] = "   Example Processor 9000 @ 3.00GHz             ";
   CpuidInfo_Update(info.get(), 0x80000000, 0, 0x80000004, 0, 0, 0);
   for (uint32_t i = 0; i < 3; i++) {
      uint32_t r[4];
      memcpy(r, brand + 16 * i, 16);
      CpuidInfo_Update(info.get(), 0x80000002 + i, 0, r[0], r[1], r[2], r[3]);
   }
   char name[48];
   CpuidInfo_ExtractName(info.get(), name);
   EXPECT_STREQ("Example Processor 9000 @ 3.00GHz            ", name);
   CpuidInfo_Update(info.get(), 0x80000000, 0, 0x80000003, 0, 0, 0);
   CpuidInfo_ExtractName(info.get(), name);
   EXPECT_STREQ("", name);
}

// Two simulated processors answer from stores; after the first query (which fixes the order of
// the processors) the query function reports them in reverse order, so every later answer must
// be matched by tag.
std::vector<CpuidInfo *> gSimulated;
bool gChangeCount;
bool gBadTag;
int gQueries;

bool simulatedQuery(CpuidQuery *q)
{
   gQueries++;
   const uint32_t n = q->numCPUs;
   for (uint32_t i = 0; i < n; i++) {
      const uint32_t cpu = gQueries == 1 ? i : n - 1 - i;
      const CpuidInfoNode *node = CpuidInfoNodePtr(gSimulated[cpu], q->level, q->subleaf);
      q->entries[i] = CpuidQueryEntry{0x100 + cpu, 0, 0, 0, 0};
      if (node != nullptr) {
         q->entries[i].eax = node->eax;
         q->entries[i].ebx = node->ebx;
         q->entries[i].ecx = node->ecx;
         q->entries[i].edx = node->edx;
      }
   }
   if (gQueries > 3 && gBadTag) {
      q->entries[0].tag = 0xBAD;
   }
   if (gQueries > 3 && gChangeCount) {
      q->numCPUs = n + 1;
   }
   return true;
}

class CpuidPopulateTest : public testing::Test {
 protected:
   void SetUp() override
   {
      gQueries = 0;
      gChangeCount = gBadTag = false;
      for (int i = 0; i < 2; i++) {
         CpuidInfo *info = CpuidInfo_New();
         setVendor(info, "AuthenticAMD", i == 0 ? 0xD : 0x7);
         CpuidInfo_Update(info, 1, 0, 0x00a10f11, 0, (1u << 31) | (1u << 26), 0);
         CpuidInfo_Update(info, 4, 0, 0x21, 0, 0, 0);
         CpuidInfo_Update(info, 4, 1, 0x22, 0, 0, 0);
         CpuidInfo_Update(info, 4, 2, 0x23, 0, 0, 0); // processor-specific stop below
         CpuidInfo_Update(info, 7, 0, i == 0 ? 1 : 2, 0xAB, 0, 0);
         CpuidInfo_Update(info, 7, 1, 0x11, 0, 0, 0);
         CpuidInfo_Update(info, 7, 2, 0x22, 0, 0, 0);
         CpuidInfo_Update(info, 0xD, 0, 0x207, 0x240, 0x240, 0);
         CpuidInfo_Update(info, 0xD, 1, 0x1, 0, 0, 0);
         CpuidInfo_Update(info, 0xD, 9, 8, 0xA80, 0, 0);
         CpuidInfo_Update(info, 0x40000000, 0, 0x40000001, 1, 2, 3);
         CpuidInfo_Update(info, 0x80000000, 0, 0x80000001, 0, 0, 0);
         CpuidInfo_Update(info, 0x80000001, 0, 0, 0, 0x5, 0);
         gSimulated.push_back(info);
      }
   }
   void TearDown() override
   {
      for (CpuidInfo *info : gSimulated) {
         CpuidInfo_Free(info);
      }
      gSimulated.clear();
   }
};

TEST_F(CpuidPopulateTest, TwoProcessorsByTag)
{
   CpuidInfo *infos = CpuidInfo_Populate(2, simulatedQuery);
   ASSERT_NE(nullptr, infos);
   for (uint32_t p = 0; p < 2; p++) {
      const CpuidInfo *info = &infos[p];
      EXPECT_EQ(CPUID_VENDOR_AMD, info->vendor);
      EXPECT_EQ(p == 0 ? 1u : 2u, CpuidInfoNodePtr(info, 7, 0)->eax) << "matched by tag";
      // Level 4 stops after the first subleaf whose EAX type bits are zero (subleaf 3 here).
      EXPECT_NE(nullptr, CpuidInfoNodePtr(info, 4, 2));
      EXPECT_NE(nullptr, CpuidInfoNodePtr(info, 0x40000000, 0));
      EXPECT_EQ(5u, CpuidInfoNodePtr(info, 0x80000001, 0)->ecx);
   }
   // Processor 0 asks for level 7 subleaf 1 only; processor 1 for subleaf 2.
   EXPECT_NE(nullptr, CpuidInfoNodePtr(&infos[0], 7, 1));
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(&infos[0], 7, 2));
   EXPECT_NE(nullptr, CpuidInfoNodePtr(&infos[1], 7, 2));
   // Level 0xD reaches subleaf 9 (bit 9 of subleaf 0's EAX) on the processor whose maximum
   // basic level includes it; the other stops at level 7 and has no 0xD at all.
   EXPECT_EQ(0xA80u, CpuidInfoNodePtr(&infos[0], 0xD, 9)->ebx);
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(&infos[1], 0xD, 0));
   // XSAVE with a maximum basic level of 7 is inconsistent and removed.
   EXPECT_EQ(0u, CpuidInfoNodePtr(&infos[1], 1, 0)->ecx & (1u << 26));
   EXPECT_NE(0u, CpuidInfoNodePtr(&infos[0], 1, 0)->ecx & (1u << 26));
   CpuidInfo_FreeArray(infos, 2);
}

TEST_F(CpuidPopulateTest, BadTagOrCountFails)
{
   gBadTag = true;
   EXPECT_EQ(nullptr, CpuidInfo_Populate(2, simulatedQuery));
   gBadTag = false;
   gQueries = 0;
   gChangeCount = true;
   EXPECT_EQ(nullptr, CpuidInfo_Populate(2, simulatedQuery));
   EXPECT_FALSE(CpuidInfo_PopulateOneCPU(nullptr, simulatedQuery));
}

TEST_F(CpuidPopulateTest, QueryAnswersFromAStore)
{
   std::vector<uint8_t> raw(sizeof(CpuidQuery) + 3 * sizeof(CpuidQueryEntry));
   auto *q = reinterpret_cast<CpuidQuery *>(raw.data());
   q->level = 7;
   q->subleaf = 0;
   q->numCPUs = 3;
   CpuidInfo_Query(gSimulated[0], q);
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(0xABu, q->entries[i].ebx);
   }
   q->level = 0x12345;
   CpuidInfo_Query(gSimulated[0], q);
   EXPECT_EQ(0u, q->entries[2].ebx);
}

// The instruction itself, pinned to processor 0, against cpuid -r for the same processor.
TEST(CpuidInfoPeerTest, SimpleQueryMatchesCpuidTool)
{
   cpu_set_t one;
   CPU_ZERO(&one);
   CPU_SET(0, &one);
   ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
   InfoPtr info(CpuidInfo_New());
   ASSERT_TRUE(CpuidInfo_PopulateOneCPU(info.get(), CpuidInfo_SimpleCPUIDQueryFunction));

   std::istringstream out(peerOutput("taskset -c 0 cpuid -r -1"));
   std::string line;
   int compared = 0;
   while (std::getline(out, line)) {
      unsigned level, subleaf, eax, ebx, ecx, edx;
      if (sscanf(line.c_str(), " 0x%x 0x%x: eax=0x%x ebx=0x%x ecx=0x%x edx=0x%x", &level, &subleaf,
                 &eax, &ebx, &ecx, &edx) != 6) {
         continue;
      }
      const CpuidInfoNode *n = CpuidInfoNodePtr(info.get(), level, subleaf);
      if (n == nullptr || n->subleaf != subleaf) {
         continue;
      }
      EXPECT_EQ(std::make_tuple(eax, ebx, ecx, edx),
                std::make_tuple(n->eax, n->ebx, n->ecx, n->edx))
          << std::hex << level << " " << subleaf;
      compared++;
   }
   EXPECT_GT(compared, 10);
   const CpuidInfoNode *l0 = CpuidInfoNodePtr(info.get(), 0, 0);
   ASSERT_NE(nullptr, l0);
   EXPECT_EQ(CpuidInfo_ComputeVendor(l0->eax, l0->ebx, l0->ecx, l0->edx), info->vendor);
}

CpuidInfo *processor(uint32_t model, uint32_t stepping, uint32_t svmRevision)
{
   CpuidInfo *info = CpuidInfo_New();
   setVendor(info, "AuthenticAMD", 0x1C);
   CpuidInfo_Update(info, 1, 0, (model << 4) | stepping, 0, 0xFF, 0xF0);
   CpuidInfo_Update(info, 0x80000000, 0, 0x8000000A, 0, 0, 0);
   CpuidInfo_Update(info, 0x80000001, 0, 0, 0, 0x7, 0x3);
   CpuidInfo_Update(info, 0x80000008, 0, 0x3028 + stepping, 0, 0, 0);
   CpuidInfo_Update(info, 0x8000000A, 0, svmRevision, 16 + stepping, 0, 0xF);
   CpuidInfo_Update(info, 0x1C, 0, 0xF, 0xF, 0xF, 0xF);
   return info;
}

TEST(CpuidFeaturesTest, CommonFeatures)
{
   std::vector<CpuidInfo> infos(2);
   CpuidInfo *a = processor(5, 3, 1);
   CpuidInfo *b = processor(5, 2, 1);
   CpuidInfo_Update(b, 1, 0, (5 << 4) | 2, 0, 0x0F, 0xFF);
   CpuidInfo_Update(b, 0x1C, 0, 1, 2, 4, 8);
   infos[0] = *a;
   infos[1] = *b;
   CpuidInfo *common = CpuidInfo_FindCommonFeatures(infos.data(), 2);
   EXPECT_EQ(2u, CpuidInfoNodePtr(common, 1, 0)->eax & 0xF) << "lower stepping is the base";
   EXPECT_EQ(0x0Fu, CpuidInfoNodePtr(common, 1, 0)->ecx);
   EXPECT_EQ(0xF0u, CpuidInfoNodePtr(common, 1, 0)->edx);
   EXPECT_EQ(0x7u, CpuidInfoNodePtr(common, 0x80000001, 0)->ecx) << "same SVM revision";
   EXPECT_EQ(18u, CpuidInfoNodePtr(common, 0x8000000A, 0)->ebx) << "fewest ASIDs";
   EXPECT_EQ(0x2Bu, CpuidInfoNodePtr(common, 0x80000008, 0)->eax & 0xFF) << "widest address";
   EXPECT_EQ(std::make_tuple(1u, 2u, 4u, 8u),
             std::make_tuple(
                 CpuidInfoNodePtr(common, 0x1C, 0)->eax, CpuidInfoNodePtr(common, 0x1C, 0)->ebx,
                 CpuidInfoNodePtr(common, 0x1C, 0)->ecx, CpuidInfoNodePtr(common, 0x1C, 0)->edx));
   CpuidInfo_Free(common);

   CpuidInfo_Update(&infos[1], 0x8000000A, 0, 2, 18, 0, 0xF);
   common = CpuidInfo_FindCommonFeatures(infos.data(), 2);
   EXPECT_EQ(0x3u, CpuidInfoNodePtr(common, 0x80000001, 0)->ecx) << "SVM revisions differ";
   CpuidInfo_Free(common);
   free(a);
   free(b);
}

TEST(CpuidFeaturesTest, SynthesizeAndNoMigrate)
{
   InfoPtr amd(processor(1, 1, 1));
   InfoPtr v(CpuidInfo_Synthesize(amd.get()));
   const CpuidInfoNode *l1 = CpuidInfoNodePtr(v.get(), 1, 0);
   EXPECT_TRUE(l1->ecx & (1u << 31));
   EXPECT_TRUE(l1->ecx & (1u << 21));
   EXPECT_EQ(0xF0u | (1u << 28) | (1u << 9) | (1u << 14), l1->edx);
   EXPECT_EQ(4u, CpuidInfoNodePtr(v.get(), 6, 0)->eax);
   const CpuidInfoNode *e7 = CpuidInfoNodePtr(v.get(), 0x80000007, 0);
   EXPECT_EQ(std::make_tuple(0u, 3u, 0u, 1u << 8),
             std::make_tuple(e7->eax, e7->ebx, e7->ecx, e7->edx));
   EXPECT_EQ(0x7u | (1u << 1) | (1u << 9), CpuidInfoNodePtr(v.get(), 0x80000001, 0)->ecx);

   InfoPtr intel(CpuidInfo_New());
   setVendor(intel.get(), "GenuineIntel", 5);
   CpuidInfo_Update(intel.get(), 1, 0, 0, 0, 0xFFFFFFFF, 0);
   InfoPtr vi(CpuidInfo_Synthesize(intel.get()));
   EXPECT_EQ(2u, CpuidInfoNodePtr(vi.get(), 7, 0)->ebx);
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(vi.get(), 6, 0)) << "maximum basic level 5";
   CpuidInfo_AdjustForNoMigrateMask(vi.get());
   EXPECT_EQ(0xFBFFFF9Fu, CpuidInfoNodePtr(vi.get(), 1, 0)->ecx);
}

TEST(CpuidFeaturesTest, AdjustXsave)
{
   InfoPtr info(CpuidInfo_New());
   setVendor(info.get(), "GenuineIntel", 0xD);
   // XSAVE and AVX, no AVX-512, no AMX; x87, SSE, AVX and a stray AVX-512 state in XCR0.
   CpuidInfo_Update(info.get(), 1, 0, 0, 0, (1u << 26) | (1u << 28) | (1u << 29), 0);
   CpuidInfo_Update(info.get(), 7, 0, 0, (1u << 5), 0, (1u << 22));
   CpuidInfo_Update(info.get(), 0xD, 0, 0xE7, 0, 0, 0x1);
   CpuidInfo_Update(info.get(), 0xD, 1, 0xF, 0x1234, 0x1800, 0x5);
   CpuidInfo_Update(info.get(), 0xD, 2, 0x100, 0x240, 0, 0);
   CpuidInfo_Update(info.get(), 0xD, 5, 0x40, 0x440, 0, 0);
   CpuidInfo_Update(info.get(), 0xD, 11, 0x10, 0, 1, 0);
   CpuidInfo_Update(info.get(), 0x1D, 0, 1, 0, 0, 0);
   CpuidInfo_AdjustXSAVE(info.get());
   const CpuidInfoNode *d0 = CpuidInfoNodePtr(info.get(), 0xD, 0);
   EXPECT_EQ(0x7u, d0->eax) << "AVX-512 states dropped without the foundation";
   EXPECT_EQ(0u, d0->edx);
   EXPECT_EQ(0x340u, d0->ebx) << "the AVX area ends at 0x240 + 0x100";
   EXPECT_EQ(0x340u, d0->ecx);
   const CpuidInfoNode *d1 = CpuidInfoNodePtr(info.get(), 0xD, 1);
   EXPECT_EQ(0xFu & ~(1u << 4), d1->eax);
   EXPECT_EQ(0x1234u, d1->ebx) << "kept with XSAVES";
   EXPECT_EQ(0x1800u & 0x1E500u, d1->ecx);
   EXPECT_EQ(0u, d1->edx);
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(info.get(), 0xD, 5));
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(info.get(), 0xD, 11)) << "CET state not supervised here";
   EXPECT_NE(nullptr, CpuidInfoNodePtr(info.get(), 0xD, 2));
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(info.get(), 0x1D, 0));
   EXPECT_EQ(0u, CpuidInfoNodePtr(info.get(), 7, 0)->edx);
   EXPECT_EQ(1u << 5, CpuidInfoNodePtr(info.get(), 7, 0)->ebx) << "AVX2 stays with AVX";

   // Without XSAVE, AVX and the state leaves go too.
   CpuidInfo_Update(info.get(), 1, 0, 0, 0, (1u << 28) | (1u << 12), 0);
   CpuidInfo_AdjustXSAVE(info.get());
   EXPECT_EQ(0u, CpuidInfoNodePtr(info.get(), 1, 0)->ecx);
   EXPECT_EQ(0u, CpuidInfoNodePtr(info.get(), 0xD, 0)->eax);
   EXPECT_EQ(nullptr, CpuidInfoNodePtr(info.get(), 0xD, 2));
}

TEST(CpuidFeaturesTest, NormalizeVirtualization)
{
   InfoPtr info(processor(1, 1, 1));
   CpuidInfo_Update(info.get(), 1, 0, 0, 0, (1u << 5), 0);
   const uint32_t list[] = {0x480, 0x485, 0x486, 0x487, 0x488, 0x489, 0x48B, 0x48C, 0x48D, 0x48E};
   MSRCache *msrs = MSRCache_Alloc(1, 10, list);
   CpuidInfo_Normalize(info.get(), msrs);
   EXPECT_EQ(0u, CpuidInfoNodePtr(info.get(), 1, 0)->ecx & (1u << 5)) << "VT-x without MSRs";
   EXPECT_EQ(0x7u, CpuidInfoNodePtr(info.get(), 0x80000001, 0)->ecx) << "SVM usable";

   CpuidInfo_Update(info.get(), 1, 0, 0, 0, (1u << 5), 0);
   MSRCache_Set(msrs, 0x480, 0, 0x00C0000000000000ull);
   MSRCache_Set(msrs, 0x485, 0, 0x1FCull << 16);
   MSRCache_Set(msrs, 0x487, 0, 0xFFFFFFFFull);
   MSRCache_Set(msrs, 0x489, 0, 0x27FF);
   MSRCache_Set(msrs, 0x48C, 0, 0xF0106114041ull);
   MSRCache_Set(msrs, 0x48B, 0, 0x6Eull << 32);
   MSRCache_Set(msrs, 0x48D, 0, 0x3Full << 32);
   MSRCache_Set(msrs, 0x48E, 0, 0xBFF9FFFEull << 32);
   CpuidInfo_Normalize(info.get(), msrs);
   EXPECT_NE(0u, CpuidInfoNodePtr(info.get(), 1, 0)->ecx & (1u << 5)) << "usable VT-x stays";

   CpuidInfo_Update(info.get(), 0x8000000A, 0, 1, 3, 0, 0xFFFFFFFF);
   CpuidInfo_Normalize(info.get(), msrs);
   EXPECT_EQ(0x3u, CpuidInfoNodePtr(info.get(), 0x80000001, 0)->ecx) << "3 ASIDs are too few";
   EXPECT_EQ(0xFFF5FF12u, CpuidInfoNodePtr(info.get(), 0x8000000A, 0)->edx);
   MSRCache_Free(msrs);
}

} // namespace
