// Processor sets and their text forms.

#include "cpuSet.h"

#include "str.h"

#include <cstring>

namespace {

void setCpu(CpuSet *set, uint32_t cpu)
{
   set->words[cpu / 64] |= uint64_t{1} << (cpu % 64);
}

bool hasCpu(const CpuSet *set, uint32_t cpu)
{
   return (set->words[cpu / 64] >> (cpu % 64)) & 1;
}

// Appends piece at *used; false (the text cut at the buffer's end) once it does not fit.
bool append(char *buf, size_t size, size_t *used, const char *piece)
{
   const size_t n = strlen(piece);
   if (n >= size - *used) {
      return false;
   }
   memcpy(buf + *used, piece, n + 1);
   *used += n;
   return true;
}

constexpr size_t kPieceSize = 48;

} // namespace

bool CpuSet_FromString(const char *text, uint32_t numCPUs, CpuSet *set)
{
   if (strcmp(text, "default") == 0 || strcmp(text, "all") == 0) {
      const uint32_t count = numCPUs == 0 || numCPUs > CPUSET_MAX_CPUS ? CPUSET_MAX_CPUS : numCPUs;
      CpuSet all{};
      for (uint32_t cpu = 0; cpu < count; cpu++) {
         setCpu(&all, cpu);
      }
      *set = all;
      return true;
   }
   if (strcmp(text, "none") == 0) {
      *set = CpuSet{};
      return true;
   }
   if (*text < '0' || *text > '9') {
      return false;
   }

   const uint32_t limit = numCPUs < CPUSET_MAX_CPUS ? numCPUs : CPUSET_MAX_CPUS;
   CpuSet parsed{};
   bool haveNumber = false; // the previous item is a number that may open a range
   bool openRange = false;
   uint32_t rangeStart = 0;
   const char *p = text;
   while (*p != '\0') {
      if (*p >= '0' && *p <= '9') {
         uint32_t value = 0;
         while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value >= limit) {
               return false;
            }
            p++;
         }
         if (openRange) {
            if (value <= rangeStart) {
               return false;
            }
            for (uint32_t cpu = rangeStart; cpu <= value; cpu++) {
               setCpu(&parsed, cpu);
            }
            openRange = false;
            haveNumber = false;
         } else {
            setCpu(&parsed, value);
            rangeStart = value;
            haveNumber = true;
         }
      } else if (*p == '-') {
         if (!haveNumber) {
            return false;
         }
         openRange = true;
         haveNumber = false;
         p++;
      } else if (*p == ' ' || *p == ',') {
         if (openRange) {
            return false;
         }
         haveNumber = false;
         p++;
      } else {
         return false;
      }
   }
   if (openRange) {
      return false;
   }
   *set = parsed;
   return true;
}

bool CpuSet_ToString(const CpuSet *set, char *buf, size_t size, bool useRanges)
{
   if (size == 0) {
      return false;
   }
   buf[0] = '\0';
   size_t used = 0;
   bool first = true;
   uint32_t cpu = 0;
   while (cpu < CPUSET_MAX_CPUS) {
      if (!hasCpu(set, cpu)) {
         cpu++;
         continue;
      }
      uint32_t last = cpu;
      if (useRanges) {
         while (last + 1 < CPUSET_MAX_CPUS && hasCpu(set, last + 1)) {
            last++;
         }
      }
      const char *sep = first ? "" : ",";
      char piece[kPieceSize];
      if (last == cpu) {
         Str_Sprintf(piece, sizeof piece, "%s%u", sep, cpu);
      } else if (last == cpu + 1) {
         Str_Sprintf(piece, sizeof piece, "%s%u,%u", sep, cpu, last);
      } else {
         Str_Sprintf(piece, sizeof piece, "%s%u-%u", sep, cpu, last);
      }
      if (!append(buf, size, &used, piece)) {
         return false;
      }
      first = false;
      cpu = last + 1;
   }
   return true;
}

bool CpuSet_ToHex(const CpuSet *set, char *buf, size_t size)
{
   if (size == 0) {
      return false;
   }
   buf[0] = '\0';
   size_t used = 0;
   bool first = true;
   for (int i = CPUSET_WORDS - 1; i >= 0; i--) {
      const unsigned long word = set->words[i];
      if (first && word == 0) {
         continue;
      }
      char piece[kPieceSize];
      if (first) {
         Str_Sprintf(piece, sizeof piece, "0x%lx", word);
      } else {
         Str_Sprintf(piece, sizeof piece, " %016lx", word);
      }
      if (!append(buf, size, &used, piece)) {
         return false;
      }
      first = false;
   }
   return true;
}

uint32_t CpuSet_PopulationCount(const CpuSet *set)
{
   uint32_t count = 0;
   for (uint64_t word : set->words) {
      count += static_cast<uint32_t>(__builtin_popcountll(word));
   }
   return count;
}
