// Processor sets: parsing, the text forms, and taskset as the peer for list and mask texts.

#include "cpuSet.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks the processor-set functions against tables of fixed texts, then against what taskset and
// the kernel report for the same lists. Expected sets are mostly built directly in the 64-bit
// words, without the parser, so a parsing error cannot appear on both sides of a comparison. The
// text forms are tested alone and then fed back through the parser. The last test depends on the
// processors this process may use, so it shifts its lists to fit them.
CpuSet setOf(std::initializer_list<uint32_t> cpus)
{
   CpuSet s{};
   for (uint32_t c : cpus) {
      // Processor n is bit n % 64 of word n / 64, so 65 is bit 1 of words[1]. The one must be 64
      // bits wide, because shifting an int by 32 or more is undefined.
      s.words[c / 64] |= uint64_t{1} << (c % 64);
   }
   return s;
}

bool equal(const CpuSet &a, const CpuSet &b)
{
   // Comparing the whole object also catches stray bits in words that a test never names.
   return memcmp(&a, &b, sizeof a) == 0;
}

std::string toString(const CpuSet &s, bool ranges)
{
   // The longest list names all 1024 processors: 2986 digits, 1023 commas and the NUL make 4010
   // bytes, so this buffer cannot be the cause of a failure.
   char buf[8192];
   EXPECT_TRUE(CpuSet_ToString(&s, buf, sizeof buf, ranges));
   return buf;
}

struct ParseCase {
   const char *text;
   uint32_t numCPUs;
   bool ok;
   std::vector<uint32_t> cpus;
};

// numCPUs is an exclusive limit: with 8, "7" parses and "8" fails. A range must rise, so "3-3"
// fails as "4-2" does. Spaces and commas both separate, and may repeat or trail but not lead. With
// 2000 processors the set's own size still refuses 1024.
const ParseCase kParseCases[] = {
    {"0-3,5", 8, true, {0, 1, 2, 3, 5}},
    {"3-3", 8, false, {}},
    {"4-2", 8, false, {}},
    {"8", 8, false, {}},
    {"7", 8, true, {7}},
    {"1 2,,3", 8, true, {1, 2, 3}},
    {"1,", 8, true, {1}},
    {"1-", 8, false, {}},
    {"1--3", 8, false, {}},
    {"1-,3", 8, false, {}},
    {"1- 3", 8, false, {}},
    {",1", 8, false, {}},
    {"", 8, false, {}},
    {"1x", 8, false, {}},
    {"1,-3", 8, false, {}},
    {"1023", 2000, true, {1023}},
    {"1024", 2000, false, {}},
    {"99999999999999999999", 2000, false, {}},
    {"none", 8, true, {}},
};

TEST(CpuSetTest, ParseTable)
{
   for (const ParseCase &c : kParseCases) {
      // No case expects processor 63, so success must clear the old contents, and failure must
      // leave this bit alone.
      CpuSet sentinel = setOf({63});
      CpuSet s = sentinel;
      EXPECT_EQ(c.ok, CpuSet_FromString(c.text, c.numCPUs, &s)) << c.text;
      if (c.ok) {
         CpuSet want{};
         for (uint32_t cpu : c.cpus) {
            want.words[cpu / 64] |= uint64_t{1} << (cpu % 64);
         }
         EXPECT_TRUE(equal(want, s)) << c.text;
      } else {
         EXPECT_TRUE(equal(sentinel, s)) << c.text << " changed the set on failure";
      }
   }
}

TEST(CpuSetTest, AllAndDefault)
{
   CpuSet s{};
   // 70 processors fill words[0] and leave 70 - 64 = 6 bits in words[1], which is 0x3F.
   ASSERT_TRUE(CpuSet_FromString("all", 70, &s));
   EXPECT_EQ(~uint64_t{0}, s.words[0]);
   EXPECT_EQ(0x3Fu, s.words[1]);
   EXPECT_EQ(0u, s.words[2]);
   // "default" fills the whole set even with a count of 0, while "all" with 5000 is capped at
   // 1024.
   ASSERT_TRUE(CpuSet_FromString("default", 0, &s));
   EXPECT_EQ(1024u, CpuSet_PopulationCount(&s));
   ASSERT_TRUE(CpuSet_FromString("all", 5000, &s));
   EXPECT_EQ(1024u, CpuSet_PopulationCount(&s));
}

TEST(CpuSetTest, ToStringForms)
{
   // The run 0-2 is folded into a range, but the pair 5,6 stays as two numbers.
   const CpuSet s = setOf({0, 1, 2, 5, 6, 9});
   EXPECT_EQ("0-2,5,6,9", toString(s, true));
   EXPECT_EQ("0,1,2,5,6,9", toString(s, false));
   EXPECT_EQ("", toString(CpuSet{}, true));
   // This run ends at the last processor, so no clear bit follows to close the range.
   EXPECT_EQ("1020-1023", toString(setOf({1020, 1021, 1022, 1023}), true));
}

TEST(CpuSetTest, ToStringTooSmall)
{
   const CpuSet s = setOf({10, 20, 30});
   // Six bytes hold "10,20" and its NUL. The text stops after a whole number, never inside one.
   char buf[6];
   EXPECT_FALSE(CpuSet_ToString(&s, buf, sizeof buf, false));
   EXPECT_STREQ("10,20", buf);
   EXPECT_FALSE(CpuSet_ToString(&s, buf, 0, false));
   // "10,20,30" has 8 characters, so 9 bytes are just enough and 8 are one too few for the NUL.
   char exact[9];
   EXPECT_TRUE(CpuSet_ToString(&s, exact, sizeof exact, false));
   EXPECT_STREQ("10,20,30", exact);
   char tight[8];
   EXPECT_FALSE(CpuSet_ToString(&s, tight, sizeof tight, false));
}

TEST(CpuSetTest, ToHex)
{
   char buf[512];
   CpuSet s = setOf({0, 64});
   ASSERT_TRUE(CpuSet_ToHex(&s, buf, sizeof buf));
   // The highest nonzero word comes first without padding; each lower word is padded to 16 digits.
   EXPECT_STREQ("0x1 0000000000000001", buf);
   s = CpuSet{};
   ASSERT_TRUE(CpuSet_ToHex(&s, buf, sizeof buf));
   EXPECT_STREQ("", buf);
   s = setOf({1023, 0});
   ASSERT_TRUE(CpuSet_ToHex(&s, buf, sizeof buf));
   EXPECT_EQ(18u + 15 * 17, strlen(buf)); // "0x8000000000000000", then 15 words of 17
   char small[10];
   EXPECT_FALSE(CpuSet_ToHex(&s, small, sizeof small));
   EXPECT_EQ('\0', small[strlen(small)]);
}

TEST(CpuSetTest, RoundTripThroughText)
{
   const CpuSet s = setOf({0, 3, 4, 5, 64, 65, 500, 1023});
   CpuSet back{};
   ASSERT_TRUE(CpuSet_FromString(toString(s, true).c_str(), 1024, &back));
   EXPECT_TRUE(equal(s, back));
   ASSERT_TRUE(CpuSet_FromString(toString(s, false).c_str(), 1024, &back));
   EXPECT_TRUE(equal(s, back));
}

// taskset applies a list, and the kernel answers with its own list text and taskset -p with the
// mask: both must describe the set that our parser reads from the same list.
TEST(CpuSetTest, TasksetAgrees)
{
   cpu_set_t mine;
   ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
   // The lists start at the first processor this process may use (a pinned run may not have 0).
   uint32_t base = 0;
   while (base < CPU_SETSIZE && !CPU_ISSET(base, &mine)) {
      base++;
   }
   uint32_t end = base;
   // end is exclusive and stops at the first gap, so every number from base up to it can be used
   // by taskset.
   while (end < base + 64 && end < CPU_SETSIZE && CPU_ISSET(end, &mine)) {
      end++;
   }
   const char *lists[] = {"0", "0-1", "0,2-3", "1 3", "0-2,5,6,9", "0-15"};
   int checked = 0;
   for (const char *relative : lists) {
      std::string list;
      for (const char *p = relative; *p != '\0';) {
         if (isdigit(static_cast<unsigned char>(*p))) {
            char *after = nullptr;
            // With base 4, "0,2-3" becomes "4,6-7": numbers are shifted and separators copied.
            list += std::to_string(strtoul(p, &after, 10) + base);
            p = after;
         } else {
            list += *p++;
         }
      }
      CpuSet s{};
      if (!CpuSet_FromString(list.c_str(), end, &s)) {
         continue; // needs more processors than this machine lets us use
      }
      std::string taskset = list;
      for (char &ch : taskset) {
         // Our parser accepts a space, but the shell would split the list there into two
         // arguments.
         ch = ch == ' ' ? ',' : ch;
      }
      // The single quotes keep $$ for the inner shell, the process that taskset has just bound.
      const std::string out = peerOutput("taskset -c " + taskset +
                                         " sh -c 'taskset -p $$; grep Cpus_allowed_list "
                                         "/proc/$$/status' 2>&1");
      const size_t mask = out.find("mask: ");
      ASSERT_NE(std::string::npos, mask) << out;
      char hex[64];
      ASSERT_TRUE(CpuSet_ToHex(&s, hex, sizeof hex));
      // taskset prints the mask without a prefix, so "0x" is added before the comparison.
      EXPECT_EQ(std::string(hex), "0x" + out.substr(mask + 6, out.find('\n', mask) - mask - 6));

      const size_t tab = out.find(":\t");
      ASSERT_NE(std::string::npos, tab) << out;
      const std::string kernelList = out.substr(tab + 2, out.find('\n', tab) - tab - 2);
      CpuSet kernel{};
      ASSERT_TRUE(CpuSet_FromString(kernelList.c_str(), 1024, &kernel)) << kernelList;
      EXPECT_TRUE(equal(s, kernel)) << list << " vs " << kernelList;
      checked++;
   }
   // Without this, a run in which every list was skipped would pass.
   EXPECT_GT(checked, 0);
}

} // namespace
