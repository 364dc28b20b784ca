// CommonUtils: host name and domain, clocks and the distribution's name.

#include "CommonUtils.h"
#include "commonUtilsInt.h"

#include "agentLog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <netdb.h>
#include <sstream>
#include <unistd.h>

namespace {

constexpr const char *kOsReleasePath = "/etc/os-release";

struct NameMatch {
   const char *needle;
   const char *name;
};

// Tried in order by plain substring search.
constexpr NameMatch kDistroMatches[] = {
    {"rhel", CommonUtils::kDistroRhel},     {"centos", CommonUtils::kDistroCentos},
    {"rocky", CommonUtils::kDistroRocky},   {"ubuntu", CommonUtils::kDistroUbuntu},
    {"sled", CommonUtils::kDistroSuse},     {"sles", CommonUtils::kDistroSuse},
    {"suse", CommonUtils::kDistroSuse},     {"debian", CommonUtils::kDistroDebian},
};

// Release files of the Red Hat family, tried in order when os-release names nothing.
constexpr NameMatch kReleaseFiles[] = {
    {"/etc/centos-release", CommonUtils::kDistroCentos},
    {"/etc/rocky-release", CommonUtils::kDistroRocky},
    {"/etc/redhat-release", CommonUtils::kDistroRhel},
};

constexpr size_t kHostNameBytes = 64;
constexpr size_t kResolverBufferBytes = 1024;
// The resolver's work buffer stops growing here; a host entry needs far less.
constexpr size_t kResolverBufferMaxBytes = 1 << 20;

std::string Lower(std::string text)
{
   std::transform(text.begin(), text.end(), text.begin(),
                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return text;
}

struct FreeDeleter {
   void operator()(char *p) const { free(p); }
};

} // namespace

std::string commonUtils::MatchDistribution(const std::string &lowerText)
{
   for (const NameMatch &m : kDistroMatches) {
      if (lowerText.find(m.needle) != std::string::npos) {
         return m.name;
      }
   }
   LogWarn("Can not find the supported distribution from %s.\n", lowerText.c_str());
   return std::string();
}

std::string commonUtils::DistributionFromOsRelease(const std::string &content)
{
   std::istringstream lines(content);
   std::string line;
   while (std::getline(lines, line)) {
      line = Lower(line);
      if (line.find("id=") != 0) {
         continue;
      }
      const std::string name = MatchDistribution(line);
      if (!name.empty()) {
         return name;
      }
   }
   return std::string();
}

std::string CommonUtils::GetDistribution()
{
   std::ifstream osRelease(kOsReleasePath);
   if (osRelease.is_open()) {
      std::stringstream content;
      content << osRelease.rdbuf();
      const std::string name = commonUtils::DistributionFromOsRelease(content.str());
      if (!name.empty()) {
         return name;
      }
   }
   for (const NameMatch &file : kReleaseFiles) {
      if (std::ifstream(file.needle).is_open()) {
         return file.name;
      }
   }
   std::string output;
   ExecShell("lsb_release -is", output);
   return commonUtils::MatchDistribution(Lower(output));
}

std::string CommonUtils::GetHostDomain()
{
   char host[kHostNameBytes] = {};
   if (gethostname(host, sizeof host - 1) != 0) {
      LogError("CommonUtils->%s Failed to get host name, error: %s\n", "GetHostDomain",
               strerror(errno));
      return host;
   }
   size_t size = kResolverBufferBytes;
   std::unique_ptr<char, FreeDeleter> work(static_cast<char *>(malloc(size)));
   if (work == nullptr) {
      LogError("CommonUtils->%s failed to malloc %d.\n", "GetHostDomain",
               static_cast<int>(kResolverBufferBytes));
      return host;
   }
   struct hostent entry;
   struct hostent *result = nullptr;
   int resolverError = 0;
   int rc;
   while ((rc = gethostbyname_r(host, &entry, work.get(), size, &result, &resolverError)) ==
          ERANGE) {
      size *= 2;
      char *bigger =
          size <= kResolverBufferMaxBytes ? static_cast<char *>(realloc(work.get(), size)) : nullptr;
      if (bigger == nullptr) {
         LogError("CommonUtils->%s Failed to realloc %d.\n", "GetHostDomain",
                  static_cast<int>(size));
         return host;
      }
      work.release();
      work.reset(bigger);
   }
   if (rc != 0 || result == nullptr) {
      LogError("CommonUtils->%s Failed to call gethostbyname_r, error: %s\n", "GetHostDomain",
               hstrerror(resolverError));
      return host;
   }
   if (result->h_name == nullptr || result->h_name[0] == '\0') {
      LogWarn("CommonUtils->%s hostfqdn is empty, use %s instead.\n", "GetHostDomain", host);
      return host;
   }
   const std::string fqdn = result->h_name;
   const size_t dot = fqdn.find('.');
   if (fqdn != host && dot != std::string::npos) {
      return fqdn.substr(dot + 1);
   }
   return host;
}

int64_t CommonUtils::GetClock64()
{
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string CommonUtils::GetClockAsReadableStr()
{
   // The fine clock, as GetClock64: time() reads a coarse one that can lag a second's turn by a
   // tick behind what other programs read.
   struct timespec fine;
   clock_gettime(CLOCK_REALTIME, &fine);
   const time_t now = fine.tv_sec;
   struct tm local;
   char text[32] = {};
   if (localtime_r(&now, &local) != nullptr) {
      strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
   }
   return text;
}
