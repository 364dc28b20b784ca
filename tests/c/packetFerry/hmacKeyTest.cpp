/*
 * Checks that HmacKey keeps its bytes in memory marked to be left out of core dumps, and that
 * copies have storage of their own. The memory flags are read back from the kernel through
 * /proc/self/smaps.
 */
#include "hmacKey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string vmFlagsOf(const void *p)
{
   auto addr = reinterpret_cast<uintptr_t>(p);
   std::ifstream smaps("/proc/self/smaps");
   std::string line;
   bool inside = false;
   while (std::getline(smaps, line)) {
      unsigned long lo, hi;
      // Mapping headers start with an address range, while field lines such as VmFlags have a
      // colon but no range in front.
      if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-')) {
         // The upper address is exclusive, so an address on a boundary belongs to the next
         // mapping.
         inside = addr >= lo && addr < hi;
      } else if (inside && line.rfind("VmFlags:", 0) == 0) {
         return line;
      }
   }
   return "";
}

TEST(HmacKeyTest, BytesLiveOnPagesLeftOutOfCoreFiles)
{
   HmacKey key;
   EXPECT_EQ(0u, key.size());
   EXPECT_EQ(nullptr, key.data());
   const uint8_t bytes[] = {9, 8, 7};
   key.assign(bytes, sizeof bytes);
   ASSERT_EQ(3u, key.size());
   EXPECT_EQ(7, key.data()[2]);
   // The kernel shows "dd" for mappings excluded from core dumps.
   EXPECT_NE(std::string::npos, vmFlagsOf(key.data()).find(" dd")) << vmFlagsOf(key.data());
   HmacKey copy(key);
   EXPECT_TRUE(copy == key);
   EXPECT_NE(key.data(), copy.data());
   EXPECT_NE(std::string::npos, vmFlagsOf(copy.data()).find(" dd"));
   key.assign(nullptr, 0);
   EXPECT_EQ(0u, key.size());
   EXPECT_FALSE(copy == key);
   copy = key;
   EXPECT_EQ(nullptr, copy.data());
}

} // namespace
