#include "recorderConfig.h"

#include "agentLog.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <locale>

namespace {

bool BeginsWith(const std::string &line, const char *prefix)
{
   return line.rfind(prefix, 0) == 0;
}

} // namespace

void recorderConfig::ScanMultipleSession(std::istream &in, bool &multiSession)
{
   std::string line;
   while (std::getline(in, line)) {
      if (!BeginsWith(line, "SINGLETON_MODE")) {
         continue;
      }
      if (line.find("SINGLETON_MODE=true") != std::string::npos) {
         LogInfo("SessionRecorderLibrary->%s:Agent is configured as single session.\n",
                 "ReadMultipleSessionFlag");
      } else {
         multiSession = true;
         LogInfo("SessionRecorderLibrary->%s:Agent is configured as multiple session.\n",
                 "ReadMultipleSessionFlag");
      }
   }
}

void recorderConfig::ScanIPv6(std::istream &in, bool &ipv6)
{
   std::string line;
   while (std::getline(in, line)) {
      if (!BeginsWith(line, "USE_IPV6")) {
         continue;
      }
      if (line.find("USE_IPV6=true") != std::string::npos) {
         ipv6 = true;
         LogInfo("SessionRecorderLibrary->%s:Agent is running under IPv6.\n", "ReadIPv6Flag");
      } else {
         LogInfo("SessionRecorderLibrary->%s:Agent is running under IPv4.\n", "ReadIPv6Flag");
      }
   }
}

void recorderConfig::ReadAgentConfig(const std::string &path, bool &multiSession, bool &ipv6)
{
   std::ifstream sessionScan(path);
   if (sessionScan) {
      ScanMultipleSession(sessionScan, multiSession);
   } else {
      LogError("SessionRecorderLibrary->%s:Failed to load /etc/velkor/orbagent-config.txt\n",
               "ReadMultipleSessionFlag");
   }
   std::ifstream ipv6Scan(path);
   if (ipv6Scan) {
      ScanIPv6(ipv6Scan, ipv6);
   } else {
      LogError("SessionRecorderLibrary->%s:Failed to load /etc/velkor/orbagent-config.txt\n",
               "ReadIPv6Flag");
   }
}

std::string recorderConfig::ScanSsoUserFormat(std::istream &in)
{
   const std::locale global;
   std::string line;
   while (std::getline(in, line)) {
      size_t start = 0;
      while (start < line.size() && std::isspace(line[start], global)) {
         start++;
      }
      line.erase(0, start);
      if (line.empty() || line[0] == '#') {
         continue;
      }
      const size_t equals = line.find('=');
      const std::string key = line.substr(0, equals);
      if (key == "SSOUserFormat") {
         return equals == std::string::npos ? line : line.substr(equals + 1);
      }
   }
   return std::string();
}

std::string recorderConfig::ReadSsoUserFormat(const std::string &path)
{
   std::ifstream in(path);
   return in ? ScanSsoUserFormat(in) : std::string();
}

std::string recorderConfig::FullUserName(const std::string &format, const std::string &user,
                                         const std::string &domain)
{
   static const std::string kUser = "[username]";
   static const std::string kDomain = "[domain]";
   if (format.empty()) {
      return user;
   }
   const size_t userAt = format.find(kUser);
   if (userAt == std::string::npos) {
      return std::string();
   }
   const size_t domainAt = format.find(kDomain);
   std::string full;
   size_t pos = 0;
   for (size_t at : {std::min(userAt, domainAt), std::max(userAt, domainAt)}) {
      if (at == std::string::npos) {
         break;
      }
      full.append(format, pos, at - pos);
      const bool isUser = at == userAt;
      full += isUser ? user : domain;
      pos = at + (isUser ? kUser.size() : kDomain.size());
   }
   full.append(format, pos, std::string::npos);
   return full;
}
