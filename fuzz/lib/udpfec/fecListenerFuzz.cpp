// A listener on an in-memory host fed any datagrams of 0 to 2048 bytes (SYN floods, strangers'
// ACKs and RSTs, handshakes, data to children) through a datagram socket pair, with the host's due
// timers run between them: no stop, children in handshake capped, everything freed at the end.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The peer index comes from the top three bits of an input byte and is masked with kPeers - 1, so
// this has to stay a power of two, and no more than 8 for all peers to be reachable.
constexpr int kPeers = 8;

// An abstract-namespace datagram socket bound to name; its address in *addr.
int bound(const std::string &name, sockaddr_un *addr, socklen_t *length)
{
   const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
   memset(addr, 0, sizeof *addr);
   addr->sun_family = AF_UNIX;
   // The name goes in after a zero byte, which is what makes it an abstract address. The length
   // counts that byte and the name but no terminator, so the name must be shorter than sun_path.
   memcpy(addr->sun_path + 1, name.data(), name.size());
   *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
   if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(addr), *length) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static FECHost *host = FECHost_Create("fuzzHost");
   static int peers[kPeers];
   static sockaddr_un listenAddr;
   static socklen_t listenLength;
   static bool ready = false;
   if (!ready) {
      const std::string base = "fecListenerFuzz." + std::to_string(getpid());
      sockaddr_un a;
      socklen_t len;
      for (int i = 0; i < kPeers; i++) {
         peers[i] = bound(base + ".peer" + std::to_string(i), &a, &len);
      }
      ready = true;
      // Bound only to fill listenAddr and listenLength. Closing it gives the name up again, so
      // that each run can bind its own listening socket to it.
      const int probe = bound(base + ".listen", &listenAddr, &listenLength);
      close(probe);
   }
   sockaddr_un a;
   socklen_t len;
   // Rebuilds the name from the saved address without its leading zero byte. If the name is still
   // taken, bind fails and the input is skipped.
   const int listenFd = bound(std::string(listenAddr.sun_path + 1,
                                          listenLength - offsetof(sockaddr_un, sun_path) - 1),
                              &a, &len);
   if (listenFd < 0) {
      return 0;
   }
   FECSocketOptionsStatic o;
   FECSocketOptionsStatic_CreateDefault(&o);
   o.maxWindowSize = size > 0 ? 1u << (data[0] % 10) : 512;
   FECSocket *l = FECSocket_Create(host, true, 0, nullptr, 0, &o);
   if (FECSocket_ListenOnBoundSocket(l, listenFd, -1) != 0) {
      abort();
   }
   size_t at = size > 0 ? 1 : 0;
   static uint8_t sink[65536];
   for (int ops = 0; ops < 300 && at + 2 <= size; ops++) {
      const int peer = data[at] >> 5 & (kPeers - 1);
      // The same two bytes give peer and length: 28 10 (hex) picks peer 1 and 0x2810 % 2049 = 11
      // bytes. Near the end of the input the datagram is cut to what is left.
      const size_t length = (size_t{data[at]} << 8 | data[at + 1]) % 2049;
      at += 2;
      const size_t n = length < size - at ? length : size - at;
      sendto(peers[peer], data + at, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&listenAddr),
             listenLength);
      at += n;
      // Called directly after each datagram, in place of a poll loop, so the order of events
      // depends on the input.
      FECSocketHostPassiveReadableCb(l, listenFd);
      FECHost_RunDueCallbacks(host);
      // Replies are read and dropped, otherwise the peers' queues would fill up over the run and
      // later sends to them would fail.
      for (int fd : peers) {
         while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
         }
      }
      FECSocketLock(l);
      int pending = 0;
      for (const auto &c : l->children) {
         pending += c.second->state == FEC_LISTEN || c.second->state == FEC_SYN_RECEIVED;
      }
      FECSocketUnlock(l);
      if (pending > kFECPendingChildrenMax) {
         abort();
      }
   }
   FECSocket *child;
   // Accepted children belong to the caller and are closed one by one. The host is static and
   // serves the next input too, so its due callbacks are run after the cleanup and again after the
   // listener is closed.
   while (FECSocket_Accept(l, &child) == 0) {
      FECSocket_Close(child);
   }
   FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
   FECHost_RunDueCallbacks(host);
   FECSocket_Close(l);
   FECHost_RunDueCallbacks(host);
   return 0;
}
