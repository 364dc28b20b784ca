/*
 * Builds one address value from either side: host text and a port go through getaddrinfo, while a
 * received socket address is copied and written back as numeric text. Both ways fill the same
 * members, so values can be compared and copied without regard to their origin. addrLen tells
 * whether there are usable bytes, and copying and comparing look at that many bytes only.
 */
#include "ipAddrInfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

std::atomic<bool> numericHostsOnly{false};

constexpr uint32_t kLargestPort = 65535;

struct AddrInfoFree {
   void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};

} // namespace

void IPAddrInfo::setNumericHostsOnly(bool numericOnly)
{
   numericHostsOnly.store(numericOnly);
}

IPAddrInfo::IPAddrInfo(const std::string &hostText, uint32_t portNumber)
    : host(hostText), port(static_cast<uint16_t>(portNumber))
{
   // host and port keep what was given although addrLen stays 0. A half-given address thus
   // survives as such, and update() in labelAttrs.cpp can fill in the other half.
   if (hostText.empty() || portNumber == 0) {
      return;
   }
   if (portNumber > kLargestPort) {
      // The low 16 bits would name another port than the one asked for.
      throw std::invalid_argument("IPAddrInfo: bad IP address or port");
   }
   addrinfo hints{};
   hints.ai_socktype = SOCK_DGRAM;
   hints.ai_family = AF_UNSPEC;
   hints.ai_flags = numericHostsOnly.load() ? AI_NUMERICHOST : 0;
   addrinfo *found = nullptr;
   std::string service = std::to_string(portNumber);
   int rc = getaddrinfo(hostText.c_str(), service.c_str(), &hints, &found);
   if (rc != 0) {
      throw std::runtime_error("getaddrinfo: " + hostText + "|" + service + ": err " +
                               std::to_string(rc) + " errno " + std::to_string(errno));
   }
   std::unique_ptr<addrinfo, AddrInfoFree> results(found);
   // The first result that fits wins, in the order the resolver returned them.
   for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen <= kMaxAddrBytes && ai->ai_addr != nullptr) {
         family = ai->ai_family;
         addrLen = static_cast<uint32_t>(ai->ai_addrlen);
         memcpy(addr, ai->ai_addr, addrLen);
         break;
      }
   }
   if (addrLen == 0) {
      throw std::invalid_argument("IPAddrInfo: bad IP address or port");
   }
}

IPAddrInfo::IPAddrInfo(const sockaddr *sa, uint32_t len)
{
   addrLen = len > kMaxAddrBytes ? static_cast<uint32_t>(kMaxAddrBytes) : len;
   memcpy(addr, sa, addrLen);
   char text[kAddrTextBytes];
   // For another family, or a length too short for the one named, the bytes and addrLen are kept
   // but host stays empty and port and family stay 0.
   if (addrLen >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) {
         fprintf(stderr, "IPAddrInfo: construct from IPv4 sockaddr: inet_ntop: %s\n",
                 strerror(errno));
         throw std::runtime_error("IPAddrInfo::IPAddrInfo: bad IPv4 socket address");
      }
      host = text;
      family = AF_INET;
      port = ntohs(in->sin_port);
   } else if (addrLen >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) {
         fprintf(stderr, "IPAddrInfo: construct from IPv6 sockaddr: inet_ntop: %s\n",
                 strerror(errno));
         throw std::runtime_error("IPAddrInfo::IPAddrInfo: bad IPv6 socket address");
      }
      host = text;
      family = AF_INET6;
      port = ntohs(in6->sin6_port);
   }
}

IPAddrInfo::IPAddrInfo(const IPAddrInfo &other)
    : host(other.host), port(other.port), family(other.family), addrLen(other.addrLen)
{
   memcpy(addr, other.addr, addrLen);
}

IPAddrInfo &IPAddrInfo::operator=(const IPAddrInfo &other)
{
   if (this != &other) {
      host = other.host;
      port = other.port;
      family = other.family;
      addrLen = other.addrLen;
      // Without this, bytes of a longer earlier address would remain behind a shorter new one.
      memset(addr, 0, sizeof addr);
      memcpy(addr, other.addr, addrLen);
   }
   return *this;
}

bool IPAddrInfo::operator==(const IPAddrInfo &other) const
{
   return host == other.host && port == other.port && addrLen == other.addrLen &&
          memcmp(addr, other.addr, addrLen) == 0;
}

// Compares the raw bytes alone, so a datagram's sender can be checked without building its text.
bool IPAddrInfo::sameAddress(const void *bytes, uint32_t len) const
{
   return len == addrLen && memcmp(bytes, addr, len) == 0;
}

int familyOfAddressText(const std::string &text)
{
   return text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
}

std::string wildcardAddressOf(int family)
{
   return family == AF_INET6 ? "::" : "0.0.0.0";
}
