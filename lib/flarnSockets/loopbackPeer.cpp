/*
 * The owner check of loopback peers of a plain Flarn WebSocket listener.
 */

#include "loopbackPeer.h"

#include "config.h"
#include "log.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char *kDefaultProxyAccount = "vlkflarn";
constexpr int kAnswerTimeoutMs = 1000;

bool isLoopback(const sockaddr_storage &a)
{
   if (a.ss_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
      return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
   }
   if (a.ss_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
         return true;
      }
      return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
   }
   return false;
}

// An IPv4 peer of a dual-stack socket as the IPv4 address its own socket has.
void unmapV4(sockaddr_storage *a)
{
   const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a);
   if (a->ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      return;
   }
   sockaddr_in in = {};
   in.sin_family = AF_INET;
   in.sin_port = in6->sin6_port;
   memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], sizeof in.sin_addr);
   *a = {};
   memcpy(a, &in, sizeof in);
}

// The address bytes and port of a into the diag id's slot and port.
void putEndpoint(const sockaddr_storage &a, __be32 *addr, __be16 *port)
{
   if (a.ss_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
      memcpy(addr, &in->sin_addr, sizeof in->sin_addr);
      *port = in->sin_port;
   } else {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
      memcpy(addr, &in6->sin6_addr, sizeof in6->sin6_addr);
      *port = in6->sin6_port;
   }
}

// The account's uid; false when it does not exist.
bool accountUid(const char *name, uid_t *uid)
{
   std::vector<char> buf(16384);
   passwd entry;
   passwd *found = nullptr;
   if (getpwnam_r(name, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return false;
   }
   *uid = found->pw_uid;
   return true;
}

// Sends the query on the sock_diag socket diag and reads the owner from the answer.
bool askSocketTable(int diag, const void *query, size_t length, uid_t *owner, std::string *why)
{
   const timeval wait = {kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
   setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
   sockaddr_nl kernel = {};
   kernel.nl_family = AF_NETLINK;
   if (sendto(diag, query, length, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
       static_cast<ssize_t>(length)) {
      *why = std::string("socket table query failed: ") + strerror(errno);
      return false;
   }
   alignas(nlmsghdr) char answer[8192];
   ssize_t n;
   do {
      n = recv(diag, answer, sizeof answer, 0);
   } while (n < 0 && errno == EINTR);
   if (n < 0) {
      *why = std::string("socket table answer failed: ") + strerror(errno);
      return false;
   }
   for (auto *h = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(h, static_cast<size_t>(n));
        h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
         const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
         *why = std::string("the peer's socket is not in the table: ") + strerror(-e->error);
         return false;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
         const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
         *owner = m->idiag_uid;
         return true;
      }
   }
   *why = "no answer of the socket table";
   return false;
}

} // namespace

bool FlarnLoopbackPeerOwner(int fd, uid_t *owner, std::string *why)
{
   sockaddr_storage local = {};
   sockaddr_storage peer = {};
   socklen_t localLen = sizeof local;
   socklen_t peerLen = sizeof peer;
   if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 ||
       getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0) {
      *why = std::string("no connected socket: ") + strerror(errno);
      return false;
   }
   unmapV4(&peer);
   unmapV4(&local);
   if (!isLoopback(peer) || local.ss_family != peer.ss_family) {
      *why = "no loopback peer";
      return false;
   }
   // The peer's socket: its source is our peer, its destination us.
   struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
   } query = {};
   query.header.nlmsg_len = sizeof query;
   query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
   query.header.nlmsg_flags = NLM_F_REQUEST;
   query.request.sdiag_family = static_cast<uint8_t>(peer.ss_family);
   query.request.sdiag_protocol = IPPROTO_TCP;
   query.request.idiag_states = ~0u;
   putEndpoint(peer, query.request.id.idiag_src, &query.request.id.idiag_sport);
   putEndpoint(local, query.request.id.idiag_dst, &query.request.id.idiag_dport);
   query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
   query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

   const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
   if (diag < 0) {
      *why = std::string("no socket table: ") + strerror(errno);
      return false;
   }
   const bool found = askSocketTable(diag, &query, sizeof query, owner, why);
   close(diag);
   return found;
}

bool FlarnLoopbackPeerAllowed(AsyncSocket *transport, void *)
{
   // Accepts run one at a time on the listener's poll thread.
   static uint32_t refused = 0;
   const int fd = AsyncSocket_GetFd(transport);
   sockaddr_storage peer = {};
   socklen_t peerLen = sizeof peer;
   if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0 ||
       !isLoopback(peer)) {
      return true;
   }
   uid_t owner = 0;
   std::string why;
   if (!FlarnLoopbackPeerOwner(fd, &owner, &why)) {
      LogThrottled(&refused,
                   "[FlarnSocket] %s: Refused a loopback connection whose owner is "
                   "unknown: %s.\n",
                   __func__, why.c_str());
      return false;
   }
   char *account = Config_GetString(kDefaultProxyAccount, "flarnSocket.frontProxyAccount");
   uid_t proxy = 0;
   const bool haveProxy = account != nullptr && accountUid(account, &proxy);
   const bool allowed = owner == 0 || owner == geteuid() || (haveProxy && owner == proxy);
   if (!allowed) {
      LogThrottled(&refused,
                   "[FlarnSocket] %s: Refused a loopback connection of uid %u: only the "
                   "front proxy (%s) may connect.\n",
                   __func__, static_cast<unsigned>(owner), account != nullptr ? account : "");
   }
   free(account);
   return allowed;
}
