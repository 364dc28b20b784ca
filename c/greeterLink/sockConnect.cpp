// Connection set-up over TCP, UDP and UNIX names, socket options and address queries.

#include "sockLink.h"

#include "agentLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// sun_path holds 108 bytes on Linux; one is left for a terminator.
constexpr size_t kMaxUnixName = 107;

// The first probe goes out after 30 idle seconds and up to 5 follow 120 seconds apart, so a silent
// TCP peer is dropped after about 30 + 5 * 120 = 630 seconds.
void keepAlive(int fd)
{
   sockSetKeepAlive(fd, 1, 5, 30, 120);
}

// Logs before closing because close may overwrite errno. Pass -1 when there is no descriptor to
// close; the result is always -1, so callers can return it directly.
int failClosed(int fd, const char *call)
{
   LogError("%s failed: %s\n", call, strerror(errno));
   if (fd >= 0) {
      close(fd);
   }
   return -1;
}

// The address of an IPv4 or IPv6 text and port; false for another text or family.
bool inetAddress(const char *text, int port, int family, sockaddr_storage *out, socklen_t *len)
{
   memset(out, 0, sizeof *out);
   if (family == AF_INET) {
      auto *in = reinterpret_cast<sockaddr_in *>(out);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      *len = sizeof *in;
      // inet_pton takes numeric addresses only; a host name fails here and is not looked up.
      if (inet_pton(AF_INET, text, &in->sin_addr) != 1) {
         LogError("Network addreess invalid.\n");
         return false;
      }
      return true;
   }
   if (family == AF_INET6) {
      auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      *len = sizeof *in6;
      if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) {
         LogError("Network addreess invalid.\n");
         return false;
      }
      return true;
   }
   LogError("Address family invalid.\n");
   return false;
}

// An abstract (leading '@') or path UNIX address; false for a name too long.
bool unixAddress(const char *name, sockaddr_un *out, socklen_t *len)
{
   const size_t n = name != nullptr ? strlen(name) : 0;
   if (n == 0 || n > kMaxUnixName) {
      LogError("UNIX socket name invalid.\n");
      return false;
   }
   // For "@abc" the length is 6: two bytes of family, then a zero byte and "abc". In an abstract
   // name each counted byte is part of the name, so counting a terminator as well would name a
   // different socket.
   memset(out, 0, sizeof *out);
   out->sun_family = AF_UNIX;
   memcpy(out->sun_path, name, n);
   out->sun_path[0] = name[0] == '@' ? '\0' : name[0];
   *len = static_cast<socklen_t>(n + 2);
   return true;
}

// A datagram socket's accept: connect to whoever sends first.
int connectFirstSender(int fd)
{
   // Takes over fd: it is returned connected, or closed on failure.
   sockaddr_storage from;
   socklen_t fromLen = sizeof from;
   char byte;
   // MSG_PEEK leaves the datagram in the queue, so the first real read still gets it whole; one
   // byte is enough to learn the sender.
   if (recvfrom(fd, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&from), &fromLen) < 0) {
      LogError("Recvfrom UDP packet failed.\n");
      close(fd);
      return -1;
   }
   if (connect(fd, reinterpret_cast<sockaddr *>(&from), fromLen) != 0) {
      LogError("UDP fake accept failed.\n");
      close(fd);
      return -1;
   }
   return fd;
}

// Serves a single connection: the listener is closed whether or not the accept worked, and only
// the peer's descriptor, or -1, goes back.
int listenAndAccept(int fd, int backlog)
{
   if (listen(fd, backlog) != 0) {
      return failClosed(fd, "listen()");
   }
   const int peer = sockAccept(fd);
   close(fd);
   return peer;
}

// A socket bound to the UNIX name (stream sockets with address reuse), or -1 (logged).
int boundUnix(int type, const char *name)
{
   sockaddr_un at;
   socklen_t atLen;
   if (!unixAddress(name, &at, &atLen)) {
      return -1;
   }
   // SOCK_CLOEXEC keeps the descriptor out of programs this process starts with exec.
   const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return failClosed(-1, "socket()");
   }
   if (type != SOCK_DGRAM) {
      sockSetReuseAddr(fd, 1);
   }
   if (bind(fd, reinterpret_cast<sockaddr *>(&at), atLen) != 0) {
      return failClosed(fd, "bind()");
   }
   return fd;
}

} // namespace

// The address is parsed before the socket is made, so a bad text leaves nothing to close. For a
// datagram socket connect only fixes the peer; nothing is exchanged.
int sockInetConnect(const char *address, int port, int family, int type)
{
   sockaddr_storage to;
   socklen_t toLen;
   if (!inetAddress(address, port, family, &to, &toLen)) {
      return -1;
   }
   const int fd = socket(family, type | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return failClosed(-1, "socket()");
   }
   if (connect(fd, reinterpret_cast<sockaddr *>(&to), toLen) != 0) {
      return failClosed(fd, "connect()");
   }
   keepAlive(fd);
   return fd;
}

// Waits for one peer. Datagram sockets have no listen step, so backlog is not used for them.
int sockInetAccept(const char *address, int port, int backlog, int family, int type)
{
   sockaddr_storage at;
   socklen_t atLen;
   if (!inetAddress(address, port, family, &at, &atLen)) {
      return -1;
   }
   const int fd = socket(family, type | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return failClosed(-1, "socket()");
   }
   // Has to come before bind, which is where the option takes effect; without it a restart can
   // fail while old connections on the port are in TIME_WAIT.
   sockSetReuseAddr(fd, 1);
   if (bind(fd, reinterpret_cast<sockaddr *>(&at), atLen) != 0) {
      return failClosed(fd, "bind()");
   }
   if (type == SOCK_DGRAM) {
      return connectFirstSender(fd);
   }
   return listenAndAccept(fd, backlog);
}

// Both names are checked before a socket exists. The peer's name must already be bound, or connect
// fails.
int sockUnixConnect(int type, const char *localName, const char *peerName)
{
   sockaddr_un local;
   sockaddr_un peer;
   socklen_t localLen;
   socklen_t peerLen;
   if (!unixAddress(localName, &local, &localLen) || !unixAddress(peerName, &peer, &peerLen)) {
      return -1;
   }
   const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return failClosed(-1, "socket()");
   }
   // Binding first gives the socket a name that the peer can see as the sender's address; a
   // datagram peer also needs it to be able to answer.
   if (bind(fd, reinterpret_cast<sockaddr *>(&local), localLen) != 0) {
      return failClosed(fd, "bind()");
   }
   if (connect(fd, reinterpret_cast<sockaddr *>(&peer), peerLen) != 0) {
      return failClosed(fd, "connect()");
   }
   keepAlive(fd);
   return fd;
}

// The UNIX counterpart of sockInetAccept: one peer, after which a stream listener is closed. Use
// sockUnixListen with sockAccept to take several.
int sockUnixAccept(int type, const char *name, int backlog)
{
   const int fd = boundUnix(type, name);
   if (fd < 0) {
      return -1;
   }
   if (type == SOCK_DGRAM) {
      return connectFirstSender(fd);
   }
   return listenAndAccept(fd, backlog);
}

// The listener stays open and belongs to the caller. A -1 from boundUnix, already logged, passes
// through.
int sockUnixListen(const char *name, int backlog)
{
   const int fd = boundUnix(SOCK_STREAM, name);
   if (fd >= 0 && listen(fd, backlog) != 0) {
      return failClosed(fd, "listen()");
   }
   return fd;
}

int sockAccept(int listener)
{
   int peer;
   // A signal can interrupt the wait without any fault of the listener, so EINTR just waits again.
   // The new descriptor does not inherit close-on-exec from the listener, hence the flag.
   while ((peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
   }
   if (peer < 0) {
      // The listener is not closed here, so the caller can go on using it or close it.
      return failClosed(-1, "accept()");
   }
   keepAlive(peer);
   return peer;
}

// Returns 0 or the errno of the first option refused; later ones are then not tried. SO_KEEPALIVE
// stands first so that it is set even where the TCP options are not supported.
int sockSetKeepAlive(int fd, int on, int count, int idle, int interval)
{
   const struct {
      int level;
      int name;
      int value;
   } options[] = {
       {SOL_SOCKET, SO_KEEPALIVE, on},
       {IPPROTO_TCP, TCP_KEEPCNT, count},
       {IPPROTO_TCP, TCP_KEEPIDLE, idle},
       {IPPROTO_TCP, TCP_KEEPINTVL, interval},
   };
   for (const auto &o : options) {
      if (setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
         // Saved at once, since logging may change errno before it is returned.
         const int err = errno;
         // UNIX sockets refuse the TCP options; callers ignore the result.
         LogDebug("Set socket option(Keep-Alive) failed: %s\n", strerror(err));
         return err;
      }
   }
   return 0;
}

int sockSetReuseAddr(int fd, int on)
{
   if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      LogError("Set socket option(Reuse Address) failed: %s\n", strerror(errno));
      return errno;
   }
   return 0;
}

// Only the first two numbers of the release count: "5.15.0-generic" passes on its major number,
// "4.14.2" just passes, and "4.9.0" fails because 9 is less than 14. Text that does not start with
// two numbers gives false.
bool sockKernelHasZeroCopy(const char *release)
{
   unsigned major = 0;
   unsigned minor = 0;
   if (release == nullptr || sscanf(release, "%u.%u", &major, &minor) != 2) {
      return false;
   }
   return major > 4 || (major == 4 && minor >= 14);
}

// The release is checked first so that the log can name an old kernel as the reason. Failure is -1
// here, not an errno as in sockSetKeepAlive.
int sockSetZeroCopy(int fd, int on)
{
   struct utsname name;
   if (uname(&name) != 0) {
      LogError("Set socket option(Zero Copy) failed: %s\n", "Get kernel version failed.");
      return -1;
   }
   if (!sockKernelHasZeroCopy(name.release)) {
      LogError("Set socket option(Zero Copy) failed: %s\n",
               "Kernel version can not support SO_ZEROCOPY");
      return -1;
   }
   if (setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &on, sizeof on) != 0) {
      LogError("Set socket option(Zero Copy) failed: %s\n", strerror(errno));
      return -1;
   }
   return 0;
}

// Returns the address family, such as AF_UNIX or AF_INET, or -1 on failure.
int sockLocalFamily(int fd)
{
   sockaddr_storage own;
   socklen_t len = sizeof own;
   if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &len) != 0) {
      LogError("getsockname() failed: %s\n", strerror(errno));
      return -1;
   }
   LogInfo("Socket Type: %d\n", own.ss_family);
   return own.ss_family;
}

// The caller releases the text with free. Null means that the query failed or the family is not
// one of the three handled.
char *sockPeerAddress(int fd)
{
   sockaddr_storage peer;
   socklen_t len = sizeof peer;
   if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
      LogError("getpeername() failed: %s\n", strerror(errno));
      return nullptr;
   }
   // Zero-filled, so the UNIX names copied below without a terminator still end properly; the size
   // holds the longest of them.
   char text[INET6_ADDRSTRLEN + sizeof(sockaddr_un)] = {};
   if (peer.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
   } else if (peer.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, text, sizeof text);
   } else if (peer.ss_family == AF_UNIX) {
      const auto *un = reinterpret_cast<sockaddr_un *>(&peer);
      // An unnamed socket, such as one end of a socket pair, reports only its family. pathLen is
      // then 0 and the result is an empty text, not null.
      const size_t pathLen =
          len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      if (pathLen > 0 && un->sun_path[0] == '\0') {
         // Abstract names lose their leading zero byte: a length of 6 gives pathLen 4, and the 3
         // bytes of "abc" are copied. No '@' is put back.
         memcpy(text, un->sun_path + 1, pathLen - 1);
      } else {
         // A path may fill the reported length without a terminator, so the search for its end is
         // bounded.
         memcpy(text, un->sun_path, strnlen(un->sun_path, pathLen));
      }
   } else {
      return nullptr;
   }
   LogVerbose("Socket Address: %s\n", text);
   return strdup(text);
}
