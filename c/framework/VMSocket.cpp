// IPv4 sockets with host-name resolution.

#include "VMSocket.h"

#include "LogDefault.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// The first IPv4 address of the host, with the port.
bool Resolve(const std::string &host, uint16_t port, struct sockaddr_in &address)
{
   // Asking for AF_INET only is what makes the result a sockaddr_in, so the fixed-size copy below
   // fits.
   struct addrinfo hints = {};
   hints.ai_family = AF_INET;
   struct addrinfo *found = nullptr;
   if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return false;
   }
   // Copied before freeaddrinfo, which releases the memory that found points to. No service was
   // passed to the lookup, so the port is filled in separately, in network byte order.
   memcpy(&address, found->ai_addr, sizeof address);
   address.sin_port = htons(port);
   freeaddrinfo(found);
   return true;
}

// Either output may be null when the caller does not want it. The text is made first, so a failure
// leaves the port unwritten.
bool Describe(const struct sockaddr_in &address, std::string *text, uint16_t *port)
{
   if (text != nullptr) {
      char dotted[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted) == nullptr) {
         return false;
      }
      *text = dotted;
   }
   if (port != nullptr) {
      *port = ntohs(address.sin_port);
   }
   return true;
}

} // namespace

VMSocket::~VMSocket()
{
   // Descriptor 0 is a valid socket, hence >= 0.
   if (initialized_ && fd_ >= 0) {
      close(fd_);
   }
   fd_ = -1;
}

bool VMSocket::Init(int type, int protocol)
{
   // A repeated call keeps the open socket and ignores the new type and protocol; opening another
   // would lose the first descriptor.
   if (initialized_) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault("Bool VMSocket::Init(int, int)", kLogDebug,
                    "VMSocket is already initialized.\n");
      }
      return true;
   }
   // SOCK_CLOEXEC keeps the descriptor from passing to a program started with exec. After a
   // failure initialized_ stays false, so Init can be called again.
   fd_ = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
   initialized_ = fd_ >= 0;
   return initialized_;
}

// Binds on all local interfaces. With port 0 the system picks a free port, which GetLocalPort then
// reports.
bool VMSocket::Bind(uint16_t port)
{
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_ANY);
   address.sin_port = htons(port);
   return bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
}

bool VMSocket::Bind(const std::string &host, uint16_t port)
{
   // Needs no initialiser: Resolve fills it whole when it succeeds, and && skips bind when it does
   // not.
   struct sockaddr_in address;
   return Resolve(host, port, address) &&
          bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
}

bool VMSocket::Connect(const std::string &host, uint16_t port)
{
   struct sockaddr_in address;
   // Only the first address found is tried; a host with several gets no second attempt.
   return Resolve(host, port, address) &&
          connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
}

bool VMSocket::GetLocalAddress(std::string &text)
{
   struct sockaddr_in address;
   // Passed in as the room available and overwritten with the size of the address.
   socklen_t length = sizeof address;
   return getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length) == 0 &&
          Describe(address, &text, nullptr);
}

bool VMSocket::GetPeerAddress(std::string &text)
{
   struct sockaddr_in address;
   socklen_t length = sizeof address;
   return getpeername(fd_, reinterpret_cast<struct sockaddr *>(&address), &length) == 0 &&
          Describe(address, &text, nullptr);
}

bool VMSocket::GetLocalPort(uint16_t &port)
{
   struct sockaddr_in address;
   socklen_t length = sizeof address;
   return getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length) == 0 &&
          Describe(address, nullptr, &port);
}

bool VMSocket::GetPeerPort(uint16_t &port)
{
   struct sockaddr_in address;
   socklen_t length = sizeof address;
   return getpeername(fd_, reinterpret_cast<struct sockaddr *>(&address), &length) == 0 &&
          Describe(address, nullptr, &port);
}

int VMSocket::GetSockOpt(int level, int option, void *value, socklen_t *length)
{
   return getsockopt(fd_, level, option, value, length);
}

int VMSocket::SetSockOpt(int level, int option, const void *value, socklen_t length)
{
   return setsockopt(fd_, level, option, value, length);
}

int VMSocket::Send(const void *data, int length)
{
   // MSG_NOSIGNAL turns a write to a closed connection into a -1 result instead of a SIGPIPE,
   // which by default ends the process. Fewer bytes than length may go; SendAll repeats for the
   // rest.
   return int(send(fd_, data, size_t(length), MSG_NOSIGNAL));
}

int VMSocket::Recv(void *buffer, int size)
{
   return int(recv(fd_, buffer, size_t(size), 0));
}

int VMSocket::SendAll(const void *data, int length)
{
   if (length < 1) {
      return 0;
   }
   const char *bytes = static_cast<const char *>(data);
   int total = 0;
   while (total < length) {
      // Continues after the bytes already taken: with length 10 and a first result of 4, the next
      // call offers 6 bytes from offset 4.
      const int n = Send(bytes + total, length - total);
      if (n < 0) {
         // A negative result does not mean that nothing went, as earlier passes may have sent part
         // of the data.
         return n;
      }
      if (n == 0) {
         // Nothing more goes: what went is the answer (never spin on it).
         break;
      }
      total += n;
   }
   return total;
}

int VMSocket::SendTo(const void *data, int length, const std::string &host, uint16_t port)
{
   struct sockaddr_in address;
   // The host is looked up again on each call, and -1 stands for a failed lookup as well as a
   // failed send.
   if (!Resolve(host, port, address)) {
      return -1;
   }
   return int(sendto(fd_, data, size_t(length), MSG_NOSIGNAL,
                     reinterpret_cast<struct sockaddr *>(&address), sizeof address));
}

int VMSocket::RecvFrom(void *buffer, int size, std::string &text, uint16_t &port)
{
   struct sockaddr_in address = {};
   socklen_t length = sizeof address;
   const int n = int(recvfrom(fd_, buffer, size_t(size), 0,
                              reinterpret_cast<struct sockaddr *>(&address), &length));
   // Zero counts as success, since a datagram may be empty and still has a sender. On an error
   // text and port keep their old values.
   if (n >= 0) {
      Describe(address, &text, &port);
   }
   return n;
}
