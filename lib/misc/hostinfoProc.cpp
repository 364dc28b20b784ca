// Host facts read from the kernel's files: up time, processors, memory, swap, load and the
// process's own memory use.

#include "err.h"
#include "hostinfo.h"
#include "hostinfoInt.h"
#include "log.h"
#include "stdioLine.h"
#include "util.h"
#include "vlkAssert.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

constexpr uint64_t kPageBytes = 4096;
constexpr uint32_t kMinMemoryPages = 128;
constexpr uint64_t kSmallMemoryBytes = 0x7FFFFFF; // below 128 MiB
constexpr uint64_t kSmallRoundBytes = 8ULL << 20;
constexpr uint64_t kLargeRoundBytes = 32ULL << 20;
constexpr size_t kUptimeReadBytes = 255;
constexpr size_t kMeminfoReadBytes = 4095;
constexpr size_t kStatmReadBytes = 64;
constexpr const char kWhiteSpace[] = " \t\n\v\f\r";

std::atomic<int> uptimeFd{-1};
std::atomic<int> uptimeWarnOnce{1};
std::atomic<int32_t> cachedNumCpus{0};

struct FileCloser {
   void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openCpuinfo()
{
   return File(fopen(hostinfo::SystemPath("/proc/cpuinfo").c_str(), "r"));
}

// Reads one line; false at the end, on an error or when the line is not complete.
bool nextLine(FILE *f, std::string *line)
{
   char *buf = nullptr;
   size_t len = 0;
   if (StdIO_ReadNextLine(f, &buf, 0, &len) != StdIO_Success) {
      return false;
   }
   line->assign(buf, len);
   free(buf);
   return true;
}

std::string trim(const std::string &s)
{
   size_t b = s.find_first_not_of(kWhiteSpace);
   if (b == std::string::npos) {
      return std::string();
   }
   size_t e = s.find_last_not_of(kWhiteSpace);
   return s.substr(b, e - b + 1);
}

// The value of the (cpu + 1)-th line naming field, or of the last such line; null without one.
char *HostinfoGetCpuInfo(int cpu, const char *field)
{
   File f = openCpuinfo();
   if (!f) {
      Warning("HOSTINFO: %s: Unable to open /proc/cpuinfo\n", __FUNCTION__);
      return nullptr;
   }
   std::string kept;
   bool found = false;
   int matches = 0;
   std::string line;
   while (matches < cpu + 1 && nextLine(f.get(), &line)) {
      size_t at = line.find(field);
      if (at == std::string::npos) {
         continue;
      }
      size_t colon = line.find(':', at + strlen(field));
      if (colon == std::string::npos) {
         continue;
      }
      kept = trim(line.substr(colon + 1));
      found = true;
      matches++;
   }
   if (!found) {
      return nullptr;
   }
   char *copy = strdup(kept.c_str());
   VERIFY(copy != nullptr);
   return copy;
}

// The "Cached:" figure of /proc/meminfo in kB; *cached is unchanged when it cannot be read.
void HostinfoGetMemInfo(uint64_t *cached)
{
   int fd = open(hostinfo::SystemPath("/proc/meminfo").c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Warning("HOSTINFO: %s: Unable to open /proc/meminfo\n", __FUNCTION__);
      return;
   }
   char buf[kMeminfoReadBytes + 1];
   ssize_t n = read(fd, buf, kMeminfoReadBytes);
   close(fd);
   if (n <= 0) {
      return;
   }
   buf[n] = '\0';
   const char *p = strstr(buf, "Cached:");
   if (p == nullptr) {
      return;
   }
   p += strlen("Cached:");
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   if (*p < '0' || *p > '9') {
      return;
   }
   errno = 0;
   unsigned long long v = strtoull(p, nullptr, 10);
   if (errno == ERANGE || errno == EINVAL) {
      return;
   }
   *cached = v;
}

// Reads /proc/uptime once more through a fresh descriptor; -1 on failure (warned).
ssize_t rereadUptime(char *buf, size_t size)
{
   int fd = open(hostinfo::SystemPath("/proc/uptime").c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Warning("HOSTINFO: Failed to retry open /proc/uptime: %s\n", Err_Errno2String(errno));
      return -1;
   }
   ssize_t n = read(fd, buf, size);
   int err = errno;
   close(fd);
   if (n < 0) {
      Warning("HOSTINFO: Failed to read /proc/uptime: %s\n", Err_Errno2String(err));
   }
   return n;
}

} // namespace

uint32_t hostinfo::MaxMemoryPages(uint64_t totalBytes)
{
   uint64_t round = totalBytes <= kSmallMemoryBytes ? kSmallRoundBytes : kLargeRoundBytes;
   return static_cast<uint32_t>((totalBytes + round - 1) / round * round / kPageBytes);
}

extern "C" {

uint64_t Hostinfo_SystemUpTime(void)
{
   int fd = uptimeFd.load(std::memory_order_acquire);
   if (fd == -1) {
      int fresh = open(hostinfo::SystemPath("/proc/uptime").c_str(), O_RDONLY | O_CLOEXEC);
      if (fresh < 0) {
         Warning("HOSTINFO: Failed to open /proc/uptime: %s\n", Err_Errno2String(errno));
         return 0;
      }
      int expected = -1;
      if (uptimeFd.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
         fd = fresh;
      } else {
         close(fresh);
         fd = expected;
      }
   }

   char buf[kUptimeReadBytes + 1];
   ssize_t n = pread(fd, buf, kUptimeReadBytes, 0);
   if (n < 0) {
      int once = 1;
      if (uptimeWarnOnce.compare_exchange_strong(once, 0)) {
         Warning("HOSTINFO: Failed to pread /proc/uptime: %s\n", Err_Errno2String(errno));
      }
      n = rereadUptime(buf, kUptimeReadBytes);
      if (n < 0) {
         return 0;
      }
   }
   buf[n] = '\0';
   double seconds;
   if (sscanf(buf, "%lf", &seconds) != 1) {
      Warning("HOSTINFO: Failed to parse /proc/uptime\n");
      return 0;
   }
   return static_cast<uint64_t>(seconds * 1000 * 1000);
}

uint32_t Hostinfo_NumCPUs(void)
{
   int32_t cached = cachedNumCpus.load(std::memory_order_acquire);
   if (cached > 0) {
      return static_cast<uint32_t>(cached);
   }
   File f = openCpuinfo();
   if (!f) {
      return 0xFFFFFFFF;
   }
   int32_t count = 0;
   std::string line;
   while (nextLine(f.get(), &line)) {
      if (line.compare(0, 9, "processor") == 0) {
         count++;
      }
   }
   if (count == 0) {
      return 0xFFFFFFFF;
   }
   cachedNumCpus.store(count, std::memory_order_release);
   return static_cast<uint32_t>(count);
}

bool Hostinfo_GetRatedCpuMhz(int32_t cpu, uint32_t *mHz)
{
   char *value = HostinfoGetCpuInfo(cpu, "cpu MHz");
   if (value == nullptr) {
      return false;
   }
   float f;
   if (sscanf(value, "%f", &f) == 1) {
      *mHz = static_cast<uint32_t>(f + 0.5);
   }
   free(value);
   return true;
}

char *Hostinfo_GetCpuDescription(uint32_t cpu)
{
   return HostinfoGetCpuInfo(static_cast<int>(cpu), "model name");
}

bool HostinfoGetLinuxMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize)
{
   struct sysinfo si;
   if (sysinfo(&si) < 0) {
      return false;
   }
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   uint64_t total = static_cast<uint64_t>(si.totalram) * unit;
   *minSize = kMinMemoryPages;
   *maxSize = hostinfo::MaxMemoryPages(total);
   if (currentSize != nullptr) {
      uint64_t cachedKb = 0;
      HostinfoGetMemInfo(&cachedKb);
      *currentSize = static_cast<uint32_t>(cachedKb / 4 +
                                           static_cast<uint64_t>(si.freeram) * unit / kPageBytes);
   }
   return true;
}

bool Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize)
{
   return HostinfoGetLinuxMemoryInfoInPages(minSize, maxSize, currentSize);
}

bool Hostinfo_GetSwapInfoInPages(uint32_t *totalSwap, uint32_t *freeSwap)
{
   struct sysinfo si;
   if (sysinfo(&si) < 0) {
      return false;
   }
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   if (totalSwap != nullptr) {
      *totalSwap = static_cast<uint32_t>(static_cast<uint64_t>(si.totalswap) * unit / kPageBytes);
   }
   if (freeSwap != nullptr) {
      *freeSwap = static_cast<uint32_t>(static_cast<uint64_t>(si.freeswap) * unit / kPageBytes);
   }
   return true;
}

bool Hostinfo_GetLoadAverage(uint32_t *load)
{
   double avg[3];
   if (getloadavg(avg, 3) < 3) {
      return false;
   }
   *load = static_cast<uint32_t>(static_cast<float>(avg[0]) * 100);
   return true;
}

void Hostinfo_LogLoadAverage(void)
{
   double avg[3];
   if (getloadavg(avg, 3) < 3) {
      return;
   }
   Log("LOADAVG: %.2f %.2f %.2f\n", static_cast<double>(static_cast<float>(avg[0])),
       static_cast<double>(static_cast<float>(avg[1])),
       static_cast<double>(static_cast<float>(avg[2])));
}

void Hostinfo_LogMemUsage(void)
{
   int fd = open(hostinfo::SystemPath("/proc/self/statm").c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return;
   }
   char buf[kStatmReadBytes];
   ssize_t n = read(fd, buf, sizeof buf);
   close(fd);
   if (n < 0) {
      return;
   }
   buf[n < static_cast<ssize_t>(sizeof buf) ? n : sizeof buf - 1] = '\0';
   int v[7] = {0, 0, 0, 0, 0, 0, 0};
   sscanf(buf, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
   Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2], v[3],
       v[4], v[5], v[6]);
}

} // extern "C"
