// Operating-system names: the machine's own, and fixture os-release, lsb_release and release
// files under a private root.

#include "hostFixture.h"
#include "hostinfo.h"
#include "hostinfoInt.h"
#include "peerCommand.h"
#include "stderrLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string line(const std::string &s)
{
   size_t e = s.find_last_not_of("\n");
   return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

std::string take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

TEST(HostinfoOSMachine, NamesFromOsReleaseAndLsbRelease)
{
   std::string release = line(peerOutput("uname -r"));
   std::string sh = ". /etc/os-release; ";
   std::string pretty = line(peerOutput("sh -c '" + sh + "echo \"$PRETTY_NAME\"'"));
   std::string id = line(peerOutput("sh -c '" + sh + "echo \"$ID\"'"));
   std::string versionId = line(peerOutput("sh -c '" + sh + "echo \"$VERSION_ID\"'"));
   std::string name = line(peerOutput("sh -c '" + sh + "echo \"$NAME\"'"));
   std::string lsbDesc = line(peerOutput("lsb_release -sd 2>/dev/null"));
   ASSERT_FALSE(pretty.empty());

   std::string full = take(Hostinfo_GetOSName());
   EXPECT_EQ(full.rfind("Linux " + release + " " + pretty, 0), 0u) << full;
   EXPECT_NE(full.find(name), std::string::npos);
   if (id == "debian") {
      EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "debian" + versionId + "-64");
      EXPECT_NE(lsbDesc.find("Debian"), std::string::npos);
   }
   std::string detailed = take(Hostinfo_GetOSDetailedData());
   EXPECT_EQ(detailed.rfind("architecture='X86' bitness='64' ", 0), 0u) << detailed;
   EXPECT_NE(detailed.find("distroName='" + name + "'"), std::string::npos) << detailed;
   EXPECT_NE(detailed.find("distroVersion='" + versionId + "'"), std::string::npos);
   EXPECT_NE(detailed.find("familyName='Linux' kernelVersion='" + release + "' prettyName='" +
                           pretty + "'"),
             std::string::npos)
       << detailed;
   EXPECT_EQ(take(Hostinfo_GetOSName()), full); // cached
}

struct FakeKernel {
   const char *sysname;
   const char *release;
   const char *machine;
};

FakeKernel kernel = {"Linux", "5.10.0-8-amd64", "x86_64"};

int fakeUname(struct utsname *u)
{
   memset(u, 0, sizeof *u);
   strcpy(u->sysname, kernel.sysname);
   strcpy(u->nodename, "fixture");
   strcpy(u->release, kernel.release);
   strcpy(u->machine, kernel.machine);
   return 0;
}

class OSRoot : public HostRoot {
 protected:
   void SetUp() override
   {
      HostRoot::SetUp();
      hostinfo::SetUname(fakeUname);
   }
   void TearDown() override
   {
      hostinfo::SetUname(nullptr);
      HostRoot::TearDown();
   }

   // An lsb_release that prints the given answers to -sd, -si and -sr, and counts its runs.
   void lsbRelease(const std::string &desc, const std::string &id, const std::string &rel)
   {
      put("/usr/bin/lsb_release",
          "#!/bin/sh\necho \"$1\" >> '" + root_ + "/lsbRuns'\ncase \"$1\" in\n-sd) printf '%s\\n' '" +
              desc + "';;\n-si) printf '%s\\n' '" + id + "';;\n-sr) printf '%s\\n' '" + rel +
              "';;\nesac\n",
          0755);
   }
   // How many times lsbRelease's tool ran.
   int lsbRuns()
   {
      std::ifstream in(root_ + "/lsbRuns");
      int n = 0;
      for (std::string l; std::getline(in, l);) {
         n++;
      }
      return n;
   }
};

TEST_F(OSRoot, GenericNamesWithoutLsbReleaseOrOsRelease)
{
   put("/etc/redhat-release", "Red Hat Enterprise Linux release 8.9 (Ootpa)\n");
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "other5xlinux-64");
   EXPECT_EQ(take(Hostinfo_GetOSName()), "Linux 5.10.0-8-amd64 Other Linux 5.x kernel");
   EXPECT_EQ(take(Hostinfo_GetOSDetailedData()),
             "architecture='X86' bitness='64' distroName='Linux' familyName='Linux' "
             "kernelVersion='5.10.0-8-amd64'");
}

TEST_F(OSRoot, OsReleaseWinsOverThreeLsbValues)
{
   lsbRelease("Ubuntu 22.04.3 LTS", "Ubuntu", "22.04");
   put("/etc/os-release",
       "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
       "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_CODENAME=jammy\n"
       "ID=ubuntu\n");
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "ubuntu-64");
   EXPECT_EQ(take(Hostinfo_GetOSName()),
             "Linux 5.10.0-8-amd64 Ubuntu 22.04.3 LTS Ubuntu 22.04 22.04.3 LTS (Jammy Jellyfish)");
   EXPECT_EQ(take(Hostinfo_GetOSDetailedData()),
             "architecture='X86' bitness='64' distroAddlVersion='22.04.3 LTS (Jammy Jellyfish)' "
             "distroName='Ubuntu' distroVersion='22.04' familyName='Linux' "
             "kernelVersion='5.10.0-8-amd64' prettyName='Ubuntu 22.04.3 LTS'");
   EXPECT_EQ(lsbRuns(), 0); // the tool's three values could not beat os-release's four
}

// Three os-release values tie with the tool's three and win: its description alone is asked for.
TEST_F(OSRoot, OsReleaseWinsATieAfterOneLsbReleaseRun)
{
   lsbRelease("Ubuntu 22.04.3 LTS", "Ubuntu", "22.04");
   put("/etc/os-release", "PRETTY_NAME=\"Fedora Linux 39\"\nNAME=\"Fedora Linux\"\nVERSION_ID=39\n");
   EXPECT_EQ(take(Hostinfo_GetOSName()), "Linux 5.10.0-8-amd64 Fedora Linux 39 Fedora Linux 39");
   EXPECT_EQ(lsbRuns(), 1);
}

// Detection runs once a process: threads asking at the same time share it, and later calls copy
// its result without running lsb_release again.
TEST_F(OSRoot, ThreadsAskingAtOnceShareOneDetection)
{
   lsbRelease("Debian GNU/Linux 12 (bookworm)", "Debian", "12");
   std::vector<std::string> names(8);
   std::vector<std::thread> threads;
   for (std::string &name : names) {
      threads.emplace_back([&name] { name = take(Hostinfo_GetOSName()); });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   for (const std::string &name : names) {
      EXPECT_EQ(name, "Linux 5.10.0-8-amd64 Debian GNU/Linux 12 (bookworm)");
   }
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "debian12-64");
   EXPECT_EQ(lsbRuns(), 3); // -sd, -si and -sr, once
}

TEST_F(OSRoot, UsrLibOsReleaseAndThirtyTwoBits)
{
   kernel = {"Linux", "6.1.0", "i686"};
   put("/usr/lib/os-release", "NAME=Fedora Linux\nVERSION_ID=39\n");
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "Fedora");
   EXPECT_EQ(take(Hostinfo_GetOSName()), "Linux 6.1.0 Fedora Linux 39");
}

TEST_F(OSRoot, QuotedLsbDescriptionLosesItsQuotes)
{
   lsbRelease("\"Rocky Linux 9.2 (Blue Onyx)\" trailing", "Rocky", "9.2");
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "rockyLinux-64");
   EXPECT_EQ(take(Hostinfo_GetOSName()), "Linux 5.10.0-8-amd64 Rocky Linux 9.2 (Blue Onyx)");
   std::string detailed = take(Hostinfo_GetOSDetailedData());
   EXPECT_NE(detailed.find("distroName='Rocky' distroVersion='9.2'"), std::string::npos)
       << detailed;
}

TEST_F(OSRoot, ReleaseFileWithLsbKeysWhenLsbReleasePrintsNothing)
{
   lsbRelease("", "", "");
   put("/usr/bin/lsb_release", "#!/bin/sh\nexit 0\n", 0755);
   put("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04\nDISTRIB_CODENAME=focal\n"
                           "DISTRIB_DESCRIPTION=\"Ubuntu 20.04.6 LTS\"");
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "ubuntu-64");
   EXPECT_EQ(take(Hostinfo_GetOSName()),
             "Linux 5.10.0-8-amd64 Ubuntu 20.04 focal Ubuntu 20.04.6 LTS");
}

TEST_F(OSRoot, UnterminatedLastLineMakesOsReleaseUnusable)
{
   lsbRelease("Debian GNU/Linux 12 (bookworm)", "Debian", "12");
   put("/etc/os-release", "PRETTY_NAME=\"Other 1\"\nNAME=Other");
   StderrLog log;
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "debian12-64");
   EXPECT_NE(log.text().find("HostinfoReadDistroFile: os-release file line too long."),
             std::string::npos);
}

TEST_F(OSRoot, BadQuotingAndLongLinesFallBackToGenericNames)
{
   put("/etc/os-release", "PRETTY_NAME=\"no closing quote\n");
   std::string longLine = "NAME=" + std::string(2000, 'x') + "\n";
   put("/usr/lib/os-release", longLine);
   StderrLog log;
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "other5xlinux-64");
   std::string logged = log.text();
   EXPECT_NE(logged.find("HostinfoReadDistroFile: Invalid os-release file."), std::string::npos);
   EXPECT_NE(logged.find("HostinfoReadDistroFile: os-release file line too long."),
             std::string::npos);
}

TEST_F(OSRoot, OversizedReleaseFileIsNotRead)
{
   put("/etc/os-release", "PRETTY_NAME=\"Huge\"\n" + std::string(2 << 20, '#') + "\n");
   StderrLog log;
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "other5xlinux-64");
   EXPECT_NE(log.text().find("HostinfoReadDistroFile: could not read file '/etc/os-release': " +
                             std::to_string(EFBIG)),
             std::string::npos);
}

TEST_F(OSRoot, SingleQuotesAndBackslashesAreEscapedInDetailedData)
{
   put("/etc/os-release", "PRETTY_NAME=\"It's a\\\\b  \"\nNAME='quoted'\nVERSION_ID=1\n");
   std::string detailed = take(Hostinfo_GetOSDetailedData());
   EXPECT_NE(detailed.find("distroName='\\'quoted\\''"), std::string::npos) << detailed;
   EXPECT_NE(detailed.find("prettyName='It\\'s a\\\\\\\\b'"), std::string::npos) << detailed;
}

TEST_F(OSRoot, FullNameThatDoesNotFitFailsDetection)
{
   put("/etc/os-release", "PRETTY_NAME=\"" + std::string(600, 'p') + "\"\n");
   {
      StderrLog log;
      EXPECT_EQ(Hostinfo_GetOSName(), nullptr);
      EXPECT_NE(log.text().find("HostinfoLinux: Error: buffer too small"), std::string::npos);
   }
   put("/etc/os-release", "PRETTY_NAME=\"Short\"\n");
   EXPECT_EQ(take(Hostinfo_GetOSName()), "Linux 5.10.0-8-amd64 Short"); // retried
}

struct ShortCase {
   const char *description;
   const char *release;
   const char *shortName;
};

void PrintTo(const ShortCase &c, std::ostream *os)
{
   *os << c.description;
}

class OSShortNames : public OSRoot, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(OSShortNames, FromLsbDescription)
{
   lsbRelease(GetParam().description, "Id", GetParam().release);
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), std::string(GetParam().shortName) + "-64");
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, OSShortNames,
    ::testing::Values(ShortCase{"Rocky Linux 9.2 (Blue Onyx)", "9.2", "rockyLinux"},
                      ShortCase{"CentOS Linux release 7.9.2009 (Core)", "7.9.2009", "centos7"},
                      ShortCase{"CentOS release 5.11 (Final)", "5.11", "centos"},
                      ShortCase{"Debian GNU/Linux 12 (bookworm)", "12", "debian12"},
                      ShortCase{"Debian GNU/Linux 3.1", "3.1", "debian4"},
                      ShortCase{"SUSE Linux Enterprise Server 15 SP4", "15.4", "sles15"},
                      ShortCase{"SUSE Linux Enterprise Micro", "5.5", "sles"},
                      ShortCase{"SUSE Linux for Novell", "9", "nld9"},
                      ShortCase{"Red Hat Enterprise Linux release 8.9", "8.9", "rhel8"},
                      ShortCase{"Red Hat Linux release 9", "9", "redhat"},
                      ShortCase{"Oracle Linux Server 8.8", "8.8", "oraclelinux8"},
                      ShortCase{"Amazon Linux 1", "1", "amazonlinux2"},
                      ShortCase{"Amazon Linux 2023", "2023", "amazonlinux2023"},
                      ShortCase{"Asianux 2", "2", "asianux"},
                      ShortCase{"AlmaLinux 9.3", "9.3", "almaLinux"},
                      ShortCase{"Unknown Distro 1", "1", "other5xlinux"}));

TEST_F(OSRoot, OtherKernels)
{
   struct Case {
      FakeKernel k;
      const char *shortName;
      const char *fullName;
   } const cases[] = {
       {{"FreeBSD", "13.2-RELEASE", "amd64"}, "freeBSD13", "FreeBSD 13.2-RELEASE"},
   };
   kernel = cases[0].k;
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), cases[0].shortName);
   EXPECT_EQ(take(Hostinfo_GetOSName()), cases[0].fullName);
}

TEST_F(OSRoot, FreeBSD10On64Bits)
{
   kernel = {"FreeBSD", "10.4-RELEASE", "x86_64"};
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "freeBSD-64");
}

TEST_F(OSRoot, FreeBSD13On64Bits)
{
   kernel = {"FreeBSD", "13.2-RELEASE", "x86_64"};
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "freeBSD13-64");
}

TEST_F(OSRoot, Solaris)
{
   kernel = {"SunOS", "5.11", "x86_64"};
   EXPECT_EQ(take(Hostinfo_GetOSGuestString()), "solaris11-64");
   EXPECT_EQ(take(Hostinfo_GetOSName()), "SunOS 5.11");
}

TEST_F(OSRoot, ConcurrentFirstCallersSeeOneAnswer)
{
   put("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
   std::vector<std::string> names(8);
   std::vector<std::thread> threads;
   for (size_t t = 0; t < names.size(); t++) {
      threads.emplace_back([&names, t] { names[t] = take(Hostinfo_GetOSGuestString()); });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (const std::string &n : names) {
      EXPECT_EQ(n, "debian12-64");
   }
}

TEST_F(OSRoot, UnknownKernelGivesNull)
{
   kernel = {"Plan9", "4.0", "x86_64"};
   EXPECT_EQ(Hostinfo_GetOSName(), nullptr);
   EXPECT_EQ(Hostinfo_GetOSGuestString(), nullptr);
   EXPECT_EQ(Hostinfo_GetOSDetailedData(), nullptr);
}

} // namespace
