// Fuzzes the processor-list parser. Input: one byte choosing the processor count, then the text.
// A parsed set must print back to a text that parses to the same set; a failure changes nothing.

#include "cpuSet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const uint32_t numCPUs = data[0] == 0xFF ? 2048u : data[0] * 5u;
   const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

   CpuSet sentinel;
   memset(&sentinel, 0x5A, sizeof sentinel);
   CpuSet set = sentinel;
   if (!CpuSet_FromString(text.c_str(), numCPUs, &set)) {
      check(memcmp(&set, &sentinel, sizeof set) == 0);
      return 0;
   }
   static char buf[8192];
   for (bool ranges : {false, true}) {
      check(CpuSet_ToString(&set, buf, sizeof buf, ranges));
      CpuSet back{};
      check(buf[0] == '\0' || CpuSet_FromString(buf, CPUSET_MAX_CPUS, &back));
      if (buf[0] != '\0') {
         check(memcmp(&set, &back, sizeof set) == 0);
      }
   }
   check(CpuSet_ToHex(&set, buf, sizeof buf));
   return 0;
}
