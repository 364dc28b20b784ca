// Host information against the machine itself and against fixture /proc files.

#include "hostinfo.h"
#include "hostFixture.h"
#include "hostinfoInt.h"
#include "peerCommand.h"
#include "stderrLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <gnu/libc-version.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// Strips trailing blanks, tabs and newlines only, so a leading blank survives. Input made wholly
// of such characters comes back empty. The newline that ends a command's output is what most
// callers need removed.
std::string trimmed(const std::string &s)
{
   size_t e = s.find_last_not_of(" \n\t");
   return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Builds n processor blocks whose values depend on the index, so a test can tell which block was
// read. Block 2 has the name "Model 2" followed by two blanks and the frequency 2002.4. The blanks
// show whether the reader trims the name, and the fraction shows how it rounds. `extra` goes
// inside every block, before the blank line that ends it.
std::string cpuinfo(int n, const std::string &extra = "")
{
   std::string out;
   for (int k = 0; k < n; k++) {
      out += "processor\t: " + std::to_string(k) + "\n";
      out += "model name\t: Model " + std::to_string(k) + "  \n";
      out += "cpu MHz\t\t: " + std::to_string(2000 + k) + ".4\n" + extra + "\n";
   }
   return out;
}

TEST(HostinfoMachine, TimerIsMonotonicNanoseconds)
{
   // The reference clock is read before the call, so the timer can't be smaller if both use the
   // same clock. The upper bound of one second catches a wrong unit or a different clock.
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   int64_t before = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
   int64_t t = Hostinfo_SystemTimerNS();
   EXPECT_GE(t, before);
   EXPECT_LT(t - before, 1000000000);
   uint64_t tod = 0;
   // EXPECT_EQ takes its arguments by reference, so `tod` is compared after the call has filled it
   // in. The returned value and the stored one must agree.
   EXPECT_EQ(Hostinfo_GetTimeOfDay(&tod), tod);
   // The bound is in microseconds since the epoch; a result in seconds or milliseconds would fall
   // far below it.
   EXPECT_GT(tod, 1700000000ULL * 1000000);
}

TEST(HostinfoMachine, ProcessorsMatchNprocAndCpuinfo)
{
   uint32_t n = Hostinfo_NumCPUs();
   EXPECT_EQ(n, std::stoul(peerOutput("nproc --all")));
   // A second call must give the same number and must not add to the first count.
   EXPECT_EQ(Hostinfo_NumCPUs(), n);
   // The sed step removes the blanks after the colon, because trimmed() works on the end of the
   // string only.
   std::string model = trimmed(peerOutput("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | "
                                          "sed 's/^[ \\t]*//'"));
   char *desc = Hostinfo_GetCpuDescription(0);
   ASSERT_NE(desc, nullptr);
   EXPECT_EQ(desc, model);
   free(desc);
   uint32_t mhz = 0;
   // A false result skips the comparison, so a machine that reports no frequency still passes.
   if (Hostinfo_GetRatedCpuMhz(0, &mhz)) {
      double want = std::stod(peerOutput("grep -m1 '^cpu MHz' /proc/cpuinfo | cut -d: -f2"));
      EXPECT_NEAR(mhz, want, 1.0);
   }
}

TEST(HostinfoMachine, KernelAndBitnessMatchUname)
{
   std::string release = trimmed(peerOutput("uname -r"));
   EXPECT_EQ(Hostinfo_OSVersionString(), release);
   // std::stoi stops at the first character that isn't a digit, so "5.15.0-91" yields 5, the major
   // number.
   EXPECT_EQ(Hostinfo_OSVersion(0), std::stoi(release));
   // Indexes 0 to 3 name the parsed numbers; index 4 lies past them and must read as 0.
   EXPECT_EQ(Hostinfo_OSVersion(4), 0);
   std::string machine = trimmed(peerOutput("uname -m"));
   EXPECT_EQ(Hostinfo_GetSystemBitness(), machine == "x86_64" || machine == "aarch64" ? 64 : 32);
}

TEST(HostinfoMachine, UpTimeMatchesProcUptime)
{
   std::ifstream in("/proc/uptime");
   // The first number in the file is the uptime in seconds, while the function answers in
   // microseconds. Five seconds of slack cover the delay between the two reads.
   double seconds = 0;
   in >> seconds;
   uint64_t us = Hostinfo_SystemUpTime();
   EXPECT_NEAR(static_cast<double>(us) / 1e6, seconds, 5.0);
   EXPECT_GE(Hostinfo_SystemUpTime(), us); // the kept descriptor reads afresh
}

TEST(HostinfoMachine, MemorySwapAndLoad)
{
   uint32_t minPages = 0, maxPages = 0, current = 0;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minPages, &maxPages, &current));
   EXPECT_EQ(minPages, 128u);
   uint64_t totalKb = std::stoull(peerOutput("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
   // Pages are 4 KB, so multiplying by 4 gives the KB that MemTotal uses. The maximum is rounded
   // up from the total, hence never below it and less than 32 MB above it.
   EXPECT_GE(static_cast<uint64_t>(maxPages) * 4, totalKb);
   EXPECT_LT(static_cast<uint64_t>(maxPages) * 4, totalKb + 32 * 1024);
   EXPECT_GT(current, 0u);
   EXPECT_LE(current, maxPages);
   // The third result is optional here, and the swap calls below also accept null for results the
   // caller doesn't want.
   EXPECT_TRUE(Hostinfo_GetMemoryInfoInPages(&minPages, &maxPages, nullptr));
   uint32_t total = 0;
   EXPECT_TRUE(Hostinfo_GetSwapInfoInPages(&total, nullptr));
   EXPECT_TRUE(Hostinfo_GetSwapInfoInPages(nullptr, nullptr));
   uint32_t load = 0;
   ASSERT_TRUE(Hostinfo_GetLoadAverage(&load));
   double avg = std::stod(peerOutput("cut -d' ' -f1 /proc/loadavg"));
   // The load is an integer in hundredths: 150 stands for an average of 1.50. The wide tolerance
   // allows for the load changing between the two reads.
   EXPECT_NEAR(load / 100.0, avg, 3.0);
   Hostinfo_LogLoadAverage();
   Hostinfo_LogMemUsage();
}

TEST(HostinfoMemory, MaximumRounding)
{
   // Sizes round up to a multiple of 8 MiB below 128 MiB and of 32 MiB above it. 100 MiB becomes
   // 104 MiB, which is 26624 pages of 4 KB; 1000 MiB becomes 1024 MiB, or 262144 pages; 1 MiB
   // becomes 8 MiB, or 2048 pages.
   struct Case {
      uint64_t mib;
      uint32_t pages;
   } const cases[] = {{100, 26624}, {1000, 262144}, {128, 32768}, {127, 32768}, {1, 2048}};
   for (const Case &c : cases) {
      EXPECT_EQ(hostinfo::MaxMemoryPages(c.mib << 20), c.pages) << c.mib;
   }
   // One byte on either side of the step: just under 128 MiB still rounds to 128 MiB (32768
   // pages), while one byte more goes up to 160 MiB (40960 pages).
   EXPECT_EQ(hostinfo::MaxMemoryPages((128ULL << 20) - 1), 32768u);
   EXPECT_EQ(hostinfo::MaxMemoryPages((128ULL << 20) + 1), 40960u);
}

TEST(HostinfoMachine, UserMatchesGetent)
{
   char *user = Hostinfo_GetUser();
   ASSERT_NE(user, nullptr);
   std::string entry = peerOutput("getent passwd " + std::to_string(getuid()));
   // The login name is the part of the passwd entry before the first colon. The expected value
   // comes from the real user id, not the effective one.
   EXPECT_EQ(entry.substr(0, entry.find(':')), user);
   free(user);
}

TEST(HostinfoMachine, HostNameAndMachineId)
{
   char *name = Hostinfo_HostName();
   ASSERT_NE(name, nullptr);
   const char *once = Hostinfo_NameGet();
   EXPECT_STREQ(once, name);
   // Compares pointers, not text: repeated calls must hand out the same stored string. That string
   // isn't freed here, unlike the one from Hostinfo_HostName.
   EXPECT_EQ(Hostinfo_NameGet(), once);
   // Recomputes the expected name hash independently: start at 5381, then multiply by 33 and add
   // each byte. The cast to unsigned char keeps bytes above 127 from being added as negative
   // numbers.
   uint32_t hash = 5381;
   for (const char *p = name; *p != '\0'; p++) {
      hash = hash * 33 + static_cast<unsigned char>(*p);
   }
   free(name);

   uint32_t nameHash = 0;
   // Starts at a nonzero value so that the zero expected without an eth0 address has to be written
   // by the call.
   uint64_t hw = 1;
   Hostinfo_MachineID(&nameHash, &hw);
   EXPECT_EQ(nameHash, hash);
   std::string mac = trimmed(peerOutput("cat /sys/class/net/eth0/address 2>/dev/null"));
   if (mac.empty()) {
      EXPECT_EQ(hw, 0u);
   } else {
      unsigned b[6];
      ASSERT_EQ(sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]),
                6);
      // The six address bytes are compared in memory order, first octet at the lowest address, so
      // the check doesn't depend on byte order. The two remaining bytes of the 64-bit value must
      // be zero.
      const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&hw);
      for (int k = 0; k < 6; k++) {
         EXPECT_EQ(bytes[k], b[k]) << k;
      }
      EXPECT_EQ(bytes[6], 0);
      EXPECT_EQ(bytes[7], 0);
   }
}

// Replacement for uname with fixed answers. The two-letter node name keeps the hash easy to work
// out by hand, and "i686" leads to a bitness of 32 whatever machine runs the test.
int unameAb(struct utsname *u)
{
   memset(u, 0, sizeof *u);
   strcpy(u->sysname, "Linux");
   strcpy(u->nodename, "ab");
   strcpy(u->release, "4.18.0-513.el8.x86_64");
   strcpy(u->machine, "i686");
   return 0;
}

// Answers for eth2 alone. The result is an errno value returned directly, with 0 for success, and
// `mac` is left untouched on failure.
int thirdInterfaceAnswers(const char *ifName, uint8_t mac[6])
{
   if (strcmp(ifName, "eth2") != 0) {
      return ENODEV;
   }
   const uint8_t addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
   memcpy(mac, addr, 6);
   return 0;
}

TEST(HostinfoSeams, KernelNameHashAndThirdInterface)
{
   // Both replacements must be in place before the first query, since the checks below rely on the
   // fixed release, name and address.
   hostinfo::SetUname(unameAb);
   hostinfo::SetHwAddrQuery(thirdInterfaceAnswers);
   EXPECT_EQ(Hostinfo_OSVersion(0), 4);
   EXPECT_EQ(Hostinfo_OSVersion(1), 18);
   EXPECT_EQ(Hostinfo_OSVersion(2), 0);
   EXPECT_EQ(Hostinfo_OSVersion(3), 513);
   EXPECT_EQ(Hostinfo_OSVersion(4), 0);
   EXPECT_STREQ(Hostinfo_OSVersionString(), "4.18.0-513.el8.x86_64");
   EXPECT_EQ(Hostinfo_GetSystemBitness(), 32);
   uint32_t nameHash = 0;
   uint64_t hw = 0;
   Hostinfo_MachineID(&nameHash, &hw);
   // The hash of "ab" by hand: 5381 * 33 + 97 = 177670, then 177670 * 33 + 98 = 5863208.
   EXPECT_EQ(nameHash, 5863208u);
   const uint8_t want[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0};
   EXPECT_EQ(memcmp(&hw, want, 8), 0);
}

// Reports ENODEV for whatever name it is asked about, as on a machine whose interfaces have none
// of the names tried.
int onlyEns3(const char *, uint8_t *)
{
   return ENODEV;
}

int permissionDenied(const char *, uint8_t *)
{
   return EPERM;
}

TEST(HostinfoSeams, NoEthInterfaceGivesZero)
{
   hostinfo::SetHwAddrQuery(onlyEns3);
   uint32_t h;
   uint64_t hw = 7;
   StderrLog log;
   Hostinfo_MachineID(&h, &hw);
   // A missing interface is an ordinary outcome, so nothing about it may be logged. The log object
   // is created before the call so that it would catch such a message.
   EXPECT_EQ(log.text().find("ObtainHardwareID"), std::string::npos);
   EXPECT_EQ(hw, 0u);
}

TEST(HostinfoSeams, UnexpectedErrorGivesZero)
{
   hostinfo::SetHwAddrQuery(permissionDenied);
   uint32_t h;
   uint64_t hw = 7;
   StderrLog log;
   Hostinfo_MachineID(&h, &hw);
   std::string logged = log.text();
   // The number in the message is the errno value; EPERM is 1 on Linux. Unlike ENODEV, this error
   // has to be reported twice, once by number and once with its text, before the zero default is
   // given.
   EXPECT_NE(logged.find("ObtainHardwareID unexpected failure: 1."), std::string::npos) << logged;
   EXPECT_NE(logged.find("Hostinfo_MachineID ObtainHardwareID failure (" +
                         std::string(strerror(EPERM)) + "); providing default."),
             std::string::npos)
       << logged;
   EXPECT_EQ(hw, 0u);
}

// A release string with the values expected for indexes 0 to 3: the three dotted numbers, then the
// number after the dash. Parts that are absent count as 0.
struct ReleaseCase {
   const char *release;
   int numbers[4];
};

// Passes the release to unameRelease, whose signature leaves no room for an extra argument. It
// must be set before a version query runs with that function installed.
const char *currentRelease;

int unameRelease(struct utsname *u)
{
   memset(u, 0, sizeof *u);
   strcpy(u->sysname, "Linux");
   snprintf(u->release, sizeof u->release, "%s", currentRelease);
   strcpy(u->machine, "x86_64");
   return 0;
}

// googletest finds this overload by argument type and uses it to show a parameter, so a failure
// prints the release string instead of raw bytes.
void PrintTo(const ReleaseCase &c, std::ostream *os)
{
   *os << c.release;
}

class HostinfoRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(HostinfoRelease, Parses)
{
   currentRelease = GetParam().release;
   hostinfo::SetUname(unameRelease);
   for (int k = 0; k < 4; k++) {
      EXPECT_EQ(Hostinfo_OSVersion(static_cast<unsigned>(k)), GetParam().numbers[k]) << k;
   }
}

// The fourth number may follow letters: "6.18.44-fc-v4990" gives 4990. "3.10" and "7" check that
// missing parts become 0 instead of making the parse fail.
INSTANTIATE_TEST_SUITE_P(Releases, HostinfoRelease,
                         ::testing::Values(ReleaseCase{"5.15.0-91-generic", {5, 15, 0, 91}},
                                           ReleaseCase{"6.1.0", {6, 1, 0, 0}},
                                           ReleaseCase{"6.18.44-fc-v4990", {6, 18, 44, 4990}},
                                           ReleaseCase{"3.10", {3, 10, 0, 0}},
                                           ReleaseCase{"7", {7, 0, 0, 0}}));

int unameFails(struct utsname *)
{
   errno = EFAULT;
   return -1;
}

TEST(HostinfoReleaseDeathTest, UnparsableOrMissingReleaseIsFatal)
{
   currentRelease = "garbage";
   // The statement runs in a child process, so the replacement installed inside it doesn't reach
   // the tests that follow. The pattern is matched against what the child writes to stderr.
   EXPECT_DEATH(
       {
          hostinfo::SetUname(unameRelease);
          Hostinfo_OSVersion(0);
       },
       "NOT_IMPLEMENTED lib/misc/hostinfoPosix");
   EXPECT_DEATH(
       {
          hostinfo::SetUname(unameFails);
          Hostinfo_OSVersionString();
       },
       "NOT_IMPLEMENTED lib/misc/hostinfoPosix");
}

TEST_F(HostRoot, ProcessorCountFromFixtureCpuinfo)
{
   // With no "processor" line the count is reported as all ones, not as 0.
   put("/proc/cpuinfo", "flags\t: fpu\n\n");
   EXPECT_EQ(Hostinfo_NumCPUs(), 0xFFFFFFFFu);
   put("/proc/cpuinfo", cpuinfo(4));
   EXPECT_EQ(Hostinfo_NumCPUs(), 4u); // an empty count was not cached
   put("/proc/cpuinfo", cpuinfo(2));
   EXPECT_EQ(Hostinfo_NumCPUs(), 4u); // a positive count is
}

TEST_F(HostRoot, ConcurrentFirstCountsAreNotAdded)
{
   put("/proc/cpuinfo", cpuinfo(3));
   // The vector gets its full size up front, and each thread writes just its own element, so the
   // test itself needs no lock. If racing first calls added to a shared total, some would see 6 or
   // more instead of 3.
   std::vector<uint32_t> counts(8);
   std::vector<std::thread> threads;
   for (size_t t = 0; t < counts.size(); t++) {
      threads.emplace_back([&counts, t] { counts[t] = Hostinfo_NumCPUs(); });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (uint32_t c : counts) {
      EXPECT_EQ(c, 3u);
   }
}

TEST_F(HostRoot, ProcessorFieldsFromFixtureCpuinfo)
{
   put("/proc/cpuinfo", cpuinfo(4));
   // An index past the last processor falls back to the last one: 10 of 4 yields "Model 3". The
   // two blanks after the name in the fixture must be gone.
   char *d = Hostinfo_GetCpuDescription(10);
   EXPECT_STREQ(d, "Model 3");
   free(d);
   d = Hostinfo_GetCpuDescription(1);
   EXPECT_STREQ(d, "Model 1");
   free(d);
   uint32_t mhz = 0;
   EXPECT_TRUE(Hostinfo_GetRatedCpuMhz(2, &mhz));
   EXPECT_EQ(mhz, 2002u);

   // A name of nothing but blanks gives an empty string, not null. 2399.999 becoming 2400, next to
   // 2002.4 becoming 2002 above, shows rounding to the nearest integer.
   put("/proc/cpuinfo", "model name\t:  \t \ncpu MHz\t: 2399.999\n");
   d = Hostinfo_GetCpuDescription(0);
   EXPECT_STREQ(d, "");
   free(d);
   EXPECT_TRUE(Hostinfo_GetRatedCpuMhz(0, &mhz));
   EXPECT_EQ(mhz, 2400u);

   put("/proc/cpuinfo", "cpu MHz\t: fast\nmodel name without colon\n");
   // A value that can't be parsed still returns true and leaves the output alone, which the preset
   // 77 reveals. A name line without a colon gives null instead of an empty string.
   mhz = 77;
   EXPECT_TRUE(Hostinfo_GetRatedCpuMhz(0, &mhz));
   EXPECT_EQ(mhz, 77u);
   EXPECT_EQ(Hostinfo_GetCpuDescription(0), nullptr);

   remove("/proc/cpuinfo");
   EXPECT_FALSE(Hostinfo_GetRatedCpuMhz(0, &mhz));
   // This is the test's first count, so no earlier positive result can hide the missing file.
   EXPECT_EQ(Hostinfo_NumCPUs(), 0xFFFFFFFFu);
}

TEST_F(HostRoot, UpTimeFromFixture)
{
   put("/proc/uptime", "12345.67 54321.00\n");
   // Only the first number counts: 12345.67 seconds are 12345670000 microseconds. The second
   // number on the line is ignored.
   EXPECT_EQ(Hostinfo_SystemUpTime(), 12345670000u);
   put("/proc/uptime", "not a number\n"); // rewritten in place: the kept descriptor sees it
   StderrLog log;
   EXPECT_EQ(Hostinfo_SystemUpTime(), 0u);
   EXPECT_NE(log.text().find("HOSTINFO: Failed to parse /proc/uptime"), std::string::npos);
}

TEST_F(HostRoot, UpTimeWithoutTheFileIsZero)
{
   // The test puts no uptime file in place, so opening it fails with ENOENT. The result is 0 and
   // the log carries the system's error text.
   StderrLog log;
   EXPECT_EQ(Hostinfo_SystemUpTime(), 0u);
   EXPECT_NE(
       log.text().find("HOSTINFO: Failed to open /proc/uptime: " + std::string(strerror(ENOENT))),
       std::string::npos);
}

TEST_F(HostRoot, CachedPagesFromFixtureMeminfo)
{
   put("/proc/meminfo", "MemTotal: 1000 kB\nBuffers: 5 kB\n");
   uint32_t a, b, withoutCache, withCache;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&a, &b, &withoutCache));
   // 40000000 kB of cache are 10000000 pages of 4 KB, which is the difference expected between the
   // two calls. The first file has no "Cached" line, so it contributes none.
   put("/proc/meminfo", "MemTotal: 1000 kB\nCached: \t 40000000 kB\n");
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&a, &b, &withCache));
   // The machine's free memory moves between the two calls (hundreds of MB while other tests
   // run): the cache is large enough to stand out of that.
   EXPECT_NEAR(static_cast<double>(withCache) - withoutCache, 10000000.0, 1000000.0);
}

TEST(HostinfoPaths, ModuleAndLibraryPaths)
{
   char self[PATH_MAX];
   // readlink doesn't add a terminator, so one byte is held back for the one written below.
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   ASSERT_GT(n, 0);
   self[n] = '\0';
   char *path = Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE);
   EXPECT_STREQ(path, self);
   free(path);
   path = Hostinfo_GetModulePath(HGMP_PRIVILEGED);
   EXPECT_STREQ(path, self);
   free(path);
   {
      StderrLog log;
      // 2 is neither of the two privilege values used above, so the call returns null and logs.
      // The inner scope ends the capture before the remaining checks.
      EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);
      EXPECT_NE(log.text().find("Hostinfo_GetModulePath: invalid privilege parameter"),
                std::string::npos);
   }

   // A libc function that no sanitizer intercepts.
   char *lib = Hostinfo_GetLibraryPath(reinterpret_cast<void *>(&gnu_get_libc_version));
   ASSERT_NE(lib, nullptr);
   EXPECT_NE(std::string(lib).find("libc"), std::string::npos) << lib;
   free(lib);
   static int local;
   // The variable lives in the test program itself, so a path that is found must be the
   // executable's. A null result is accepted as well.
   lib = Hostinfo_GetLibraryPath(&local);
   if (lib != nullptr) {
      EXPECT_STREQ(lib, self);
      free(lib);
   }
}

TEST(HostinfoProcess, Existence)
{
   EXPECT_EQ(Hostinfo_QueryProcessExistence(getpid()), HOSTINFO_PROCESS_QUERY_ALIVE);
   EXPECT_EQ(Hostinfo_QueryProcessExistence(1), HOSTINFO_PROCESS_QUERY_ALIVE); // EPERM or not
   pid_t child = fork();
   if (child == 0) {
      // _exit leaves the child at once, without running the exit handlers and stdio flushing
      // inherited from the test program.
      _exit(0);
   }
   ASSERT_GT(child, 0);
   int status;
   // Collecting the child matters: until then it remains as a zombie and its process id still
   // exists, so the DEAD answer below couldn't be expected.
   waitpid(child, &status, 0);
   EXPECT_EQ(Hostinfo_QueryProcessReaped(child), HOSTINFO_PROCESS_QUERY_DEAD);
   HostinfoProcessSnapshot *s = Hostinfo_AcquireProcessSnapshot();
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(Hostinfo_QueryProcessSnapshot(s, getpid()), HOSTINFO_PROCESS_QUERY_ALIVE);
   // Without a snapshot the process is reported dead, and releasing null is allowed and does
   // nothing.
   EXPECT_EQ(Hostinfo_QueryProcessSnapshot(nullptr, child), HOSTINFO_PROCESS_QUERY_DEAD);
   Hostinfo_ReleaseProcessSnapshot(s);
   Hostinfo_ReleaseProcessSnapshot(nullptr);
}

TEST(HostinfoProcessDeathTest, ReleasingAForeignSnapshotIsFatal)
{
   int other;
   EXPECT_DEATH(
       Hostinfo_ReleaseProcessSnapshot(reinterpret_cast<HostinfoProcessSnapshot *>(&other)),
       "VERIFY lib/misc/hostinfoPosix");
}

} // namespace
