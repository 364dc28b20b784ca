#include "socketOwner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(2);
constexpr size_t kReplyBytes = 8192;

// The states of a socket whose owner is its creator's (or its listener's): a connection still
// being accepted is listed as a request, whose listed owner means nothing.
bool OwnedState(unsigned state)
{
   return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT || state == TCP_LISTEN ||
          state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2 || state == TCP_CLOSING ||
          state == TCP_LAST_ACK;
}

struct Ends {
   struct sockaddr_in local;  // fd's own address
   struct sockaddr_in remote; // the server's
};

bool ReadEnds(int fd, Ends *ends)
{
   socklen_t length = sizeof ends->local;
   if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ends->local), &length) != 0) {
      return false;
   }
   length = sizeof ends->remote;
   if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ends->remote), &length) != 0) {
      return false;
   }
   if (ends->local.sin_family != AF_INET || ends->remote.sin_family != AF_INET) {
      errno = EAFNOSUPPORT;
      return false;
   }
   return true;
}

enum class Lookup { kFound, kNotYet, kMissing, kUnavailable };

// One exact sock_diag look-up of the server's socket in family (AF_INET, or AF_INET6 with the
// IPv4-mapped addresses).
Lookup DiagLookup(const Ends &ends, int family, uid_t *owner)
{
   const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
   if (nl < 0) {
      return Lookup::kUnavailable;
   }
   struct {
      struct nlmsghdr header;
      struct inet_diag_req_v2 request;
   } message;
   memset(&message, 0, sizeof message);
   message.header.nlmsg_len = sizeof message;
   message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
   message.header.nlmsg_flags = NLM_F_REQUEST;
   message.request.sdiag_family = static_cast<uint8_t>(family);
   message.request.sdiag_protocol = IPPROTO_TCP;
   message.request.idiag_states = ~0u;
   struct inet_diag_sockid &id = message.request.id;
   id.idiag_sport = ends.remote.sin_port;
   id.idiag_dport = ends.local.sin_port;
   if (family == AF_INET) {
      id.idiag_src[0] = ends.remote.sin_addr.s_addr;
      id.idiag_dst[0] = ends.local.sin_addr.s_addr;
   } else {
      id.idiag_src[2] = id.idiag_dst[2] = htonl(0xffff);
      id.idiag_src[3] = ends.remote.sin_addr.s_addr;
      id.idiag_dst[3] = ends.local.sin_addr.s_addr;
   }
   id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
   struct sockaddr_nl kernel = {};
   kernel.nl_family = AF_NETLINK;
   if (sendto(nl, &message, sizeof message, 0, reinterpret_cast<struct sockaddr *>(&kernel),
              sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
      close(nl);
      return Lookup::kUnavailable;
   }
   alignas(struct nlmsghdr) char reply[kReplyBytes];
   ssize_t n;
   while ((n = recv(nl, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
   }
   close(nl);
   if (n < 0) {
      return Lookup::kUnavailable;
   }
   int length = static_cast<int>(n);
   for (auto *h = reinterpret_cast<struct nlmsghdr *>(reply); NLMSG_OK(h, length);
        h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
         const auto *error = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
         if (h->nlmsg_len < NLMSG_LENGTH(sizeof *error)) {
            return Lookup::kUnavailable;
         }
         return error->error == -ENOENT ? Lookup::kMissing : Lookup::kUnavailable;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
         continue;
      }
      const auto *found = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h));
      if (!OwnedState(found->idiag_state)) {
         return Lookup::kNotYet;
      }
      *owner = found->idiag_uid;
      return Lookup::kFound;
   }
   return Lookup::kUnavailable;
}

std::string Hex32(uint32_t word)
{
   char text[9];
   snprintf(text, sizeof text, "%08X", word);
   return text;
}

std::string Hex16(uint16_t value)
{
   char text[5];
   snprintf(text, sizeof text, "%04X", value);
   return text;
}

// An address as the kernel's table prints it: the 32-bit words as they lie in memory.
std::string TableAddress(const struct sockaddr_in &address, bool mapped)
{
   std::string text;
   if (mapped) {
      text = Hex32(0) + Hex32(0) + Hex32(htonl(0xffff));
   }
   return text + Hex32(address.sin_addr.s_addr) + ":" + Hex16(ntohs(address.sin_port));
}

// The server's socket in one of the kernel's text tables.
Lookup TableLookup(const Ends &ends, const char *path, bool mapped, uid_t *owner)
{
   std::ifstream in(path);
   if (!in) {
      return Lookup::kUnavailable;
   }
   const std::string local = TableAddress(ends.remote, mapped);
   const std::string remote = TableAddress(ends.local, mapped);
   std::string line;
   std::getline(in, line);
   while (std::getline(in, line)) {
      char slot[16];
      char lineLocal[64];
      char lineRemote[64];
      unsigned state = 0;
      unsigned long uid = 0;
      if (sscanf(line.c_str(), " %15s %63s %63s %x %*s %*s %*s %lu", slot, lineLocal, lineRemote,
                 &state, &uid) != 5 ||
          local != lineLocal || remote != lineRemote) {
         continue;
      }
      if (!OwnedState(state)) {
         return Lookup::kNotYet;
      }
      *owner = static_cast<uid_t>(uid);
      return Lookup::kFound;
   }
   return Lookup::kMissing;
}

Lookup LookupOnce(const Ends &ends, uid_t *owner)
{
   Lookup result = DiagLookup(ends, AF_INET, owner);
   if (result == Lookup::kMissing) {
      result = DiagLookup(ends, AF_INET6, owner);
   }
   if (result != Lookup::kUnavailable) {
      return result;
   }
   result = TableLookup(ends, "/proc/net/tcp", false, owner);
   if (result == Lookup::kMissing || result == Lookup::kUnavailable) {
      const Lookup six = TableLookup(ends, "/proc/net/tcp6", true, owner);
      if (six != Lookup::kUnavailable) {
         result = six;
      }
   }
   return result;
}

} // namespace

bool LoopbackPeerSocketOwner(int fd, int waitMs, uid_t *owner)
{
   Ends ends;
   if (!ReadEnds(fd, &ends)) {
      return false;
   }
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
   for (;;) {
      const Lookup result = LookupOnce(ends, owner);
      if (result == Lookup::kFound) {
         return true;
      }
      if (result != Lookup::kNotYet || std::chrono::steady_clock::now() >= deadline) {
         errno = result == Lookup::kUnavailable ? EPROTONOSUPPORT : ENOENT;
         return false;
      }
      std::this_thread::sleep_for(kRetryPause);
   }
}
