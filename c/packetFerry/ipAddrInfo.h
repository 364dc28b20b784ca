// One UDP address of the relay, as text and as a resolved socket address.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct IPAddrInfo {
   // Largest socket address held, and the text buffer of a numeric address.
   static constexpr size_t kMaxAddrBytes = 128;
   static constexpr size_t kAddrTextBytes = 46;

   std::string host;   // text it was made from, or the numeric text of a socket address
   uint16_t port = 0;  // host byte order
   int32_t family = 0; // AF_INET, AF_INET6, or 0 when unresolved
   alignas(sockaddr_storage) uint8_t addr[kMaxAddrBytes] = {};
   uint32_t addrLen = 0; // 0: unset, no usable address

   // Unset address: empty host, port 0, no socket address.
   IPAddrInfo() = default;

   // Resolves host for UDP with the system resolver. An empty host or port 0 gives an unset value
   // without a lookup. Throws std::runtime_error ("getaddrinfo: host|port: err rc errno e") when
   // the resolver fails and std::invalid_argument ("IPAddrInfo: bad IP address or port") when
   // no result fits or port is above 65535.
   IPAddrInfo(const std::string &hostText, uint32_t portNumber);

   // Takes a received peer or local address (len <= kMaxAddrBytes). Throws std::runtime_error
   // when the address cannot be written as text.
   IPAddrInfo(const sockaddr *sa, uint32_t len);

   // Copies host, port, family, addrLen and the first addrLen bytes of addr.
   IPAddrInfo(const IPAddrInfo &other);
   IPAddrInfo &operator=(const IPAddrInfo &other);

   // Equal host, port, addrLen and address bytes (family is not compared).
   bool operator==(const IPAddrInfo &other) const;
   bool operator!=(const IPAddrInfo &other) const { return !(*this == other); }

   // True when len equals addrLen and bytes equal the first len bytes of addr.
   bool sameAddress(const void *bytes, uint32_t len) const;

   bool isSet() const { return addrLen != 0; }
   const sockaddr *sockAddr() const { return reinterpret_cast<const sockaddr *>(addr); }

   // Resolution seam: with true, hosts must be numeric addresses (no name lookup is made).
   static void setNumericHostsOnly(bool numericOnly);
};

// AF_INET6 when the text contains a colon, else AF_INET.
int familyOfAddressText(const std::string &text);

// "::" for AF_INET6, "0.0.0.0" for any other family.
std::string wildcardAddressOf(int family);
