// The TCP kind against real peers: socat echo, ss listener checks, UNIX-domain paths and modes,
// descriptor passing, the send queue, closing from callbacks, and vsock addressing.

#include "asockFixture.h"
#include "asyncSocketBase.h"
#include "peerCommand.h"
#include "sslSock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

// A TCP socket bound (not listening) to the loopback address of family on port (0: any), with
// SO_REUSEADDR when reuse is set and IPv6-only for AF_INET6; -1 when the bind fails.
int bindLoopback(int family, unsigned int port, bool reuse)
{
   const int fd = socket(family, SOCK_STREAM, 0);
   const int one = 1;
   if (reuse) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
   }
   sockaddr_storage ss{};
   socklen_t len = 0;
   if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
   } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
   }
   if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

unsigned int boundPort(int fd)
{
   sockaddr_in a{};
   socklen_t len = sizeof a;
   getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
   return ntohs(a.sin_port);
}

// A loopback port held in both families until it is released: bound (not listening) with
// SO_REUSEADDR on 127.0.0.1 and on ::1, so that a listener of ours can bind it while no other
// test's port-0 bind can take it in either family in the meantime.
class HeldPort {
 public:
   HeldPort()
   {
      for (int attempt = 0; attempt < 100 && port_ == 0; attempt++) {
         release();
         v4_ = bindLoopback(AF_INET, 0, true);
         const unsigned int port = v4_ >= 0 ? boundPort(v4_) : 0;
         v6_ = port != 0 ? bindLoopback(AF_INET6, port, true) : -1;
         port_ = v6_ >= 0 ? port : 0;
      }
   }
   ~HeldPort() { release(); }
   HeldPort(const HeldPort &) = delete;
   HeldPort &operator=(const HeldPort &) = delete;
   unsigned int port() const { return port_; }
   void release()
   {
      for (int *fd : {&v4_, &v6_}) {
         if (*fd >= 0) {
            close(*fd);
            *fd = -1;
         }
      }
   }

 private:
   int v4_ = -1;
   int v6_ = -1;
   unsigned int port_ = 0;
};

// A free loopback TCP port (bound and released).
unsigned int freePort()
{
   const int fd = bindLoopback(AF_INET, 0, false);
   const unsigned int port = boundPort(fd);
   close(fd);
   return port;
}

// Whether the resolver maps "localhost" to an IPv6 address on this machine.
bool localhostHasIPv6()
{
   addrinfo hints{};
   hints.ai_family = AF_INET6;
   hints.ai_socktype = SOCK_STREAM;
   addrinfo *list = nullptr;
   if (getaddrinfo("localhost", "1", &hints, &list) != 0) {
      return false;
   }
   freeaddrinfo(list);
   return true;
}

bool ssListens(const std::string &addrPort)
{
   const std::string out = peerOutput("ss -ltnH");
   return out.find(" " + addrPort + " ") != std::string::npos;
}

struct Accepted {
   std::vector<AsyncSocket *> sockets;
   static void cb(AsyncSocket *asock, void *clientData)
   {
      static_cast<Accepted *>(clientData)->sockets.push_back(asock);
   }
   ~Accepted()
   {
      for (AsyncSocket *s : sockets) {
         AsyncSocket_Close(s);
      }
   }
};

struct Connected {
   bool done = false;
   static void cb(AsyncSocket *, void *clientData)
   {
      static_cast<Connected *>(clientData)->done = true;
   }
};

// Collects bytes with partial receives into a chunk buffer.
struct Collector {
   std::vector<uint8_t> data;
   uint8_t chunk[65536];
   static void cb(void *buf, int len, AsyncSocket *, void *clientData)
   {
      auto *self = static_cast<Collector *>(clientData);
      auto *p = static_cast<uint8_t *>(buf);
      self->data.insert(self->data.end(), p, p + len);
   }
};

struct SendLog {
   std::vector<std::pair<void *, int>> calls;
   static void cb(void *buf, int len, AsyncSocket *, void *clientData)
   {
      static_cast<SendLog *>(clientData)->calls.emplace_back(buf, len);
   }
};

class AsyncTcp : public AsockTest {
 protected:
   void TearDown() override
   {
      if (socatPid_ > 0) {
         kill(socatPid_, SIGTERM);
         waitpid(socatPid_, nullptr, 0);
      }
      AsockTest::TearDown();
   }
   // Starts socat with cat behind it (an echo peer) and waits until it listens.
   unsigned int startSocatEcho()
   {
      const unsigned int port = freePort();
      socatPid_ = fork();
      if (socatPid_ == 0) {
         const std::string listen =
             "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
         execlp("socat", "socat", listen.c_str(), "EXEC:cat", static_cast<char *>(nullptr));
         _exit(127);
      }
      for (int i = 0; i < 500 && !ssListens("127.0.0.1:" + std::to_string(port)); i++) {
         usleep(10000);
      }
      return port;
   }
   // Writes text on peer and waits until the socket holds pending bytes, so that one read
   // meets all of them.
   void writeAndAwait(int peer, AsyncSocket *a, const char *text, size_t pending)
   {
      ASSERT_EQ(write(peer, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
      ASSERT_TRUE(loopUntil([&] {
         int n = 0;
         return ioctl(AsyncSocket_GetFd(a), FIONREAD, &n) == 0 && n >= static_cast<int>(pending);
      }));
   }
   pid_t socatPid_ = -1;
   std::vector<int> errors_;
};

TEST_F(AsyncTcp, SocatEchoKeepsContentAndOrder)
{
   const unsigned int port = startSocatEcho();
   for (const size_t size :
        {size_t{1}, size_t{1000}, size_t{65536}, size_t{1} << 20, size_t{16} << 20}) {
      Connected conn;
      int err = 0;
      AsyncSocket *a =
          AsyncSocket_Connect("127.0.0.1", port, Connected::cb, &conn, 0, nullptr, &err);
      ASSERT_NE(a, nullptr) << err;
      AsyncSocket_SetErrorFn(a, noteError, &errors_);
      ASSERT_TRUE(loopUntil([&] { return conn.done; }));
      const std::vector<uint8_t> data = pattern(size, static_cast<uint32_t>(size));
      // Sends of at most 64 KiB, queued all at once; their callbacks must come in order.
      SendLog sent;
      constexpr size_t kChunk = 65536;
      for (size_t off = 0; off < size; off += kChunk) {
         const int len = static_cast<int>(std::min(kChunk, size - off));
         ASSERT_EQ(
             AsyncSocket_Send(a, const_cast<uint8_t *>(data.data()) + off, len, SendLog::cb, &sent),
             ASOCKERR_SUCCESS);
      }
      auto collector = std::make_unique<Collector>();
      ASSERT_EQ(AsyncSocket_RecvPartial(a, collector->chunk, sizeof collector->chunk, Collector::cb,
                                        collector.get()),
                ASOCKERR_SUCCESS);
      ASSERT_TRUE(loopUntil([&] { return collector->data.size() >= size; }, 30000))
          << size << " got " << collector->data.size() << " sent " << sent.calls.size();
      EXPECT_TRUE(collector->data == data) << size;
      ASSERT_EQ(sent.calls.size(), (size + kChunk - 1) / kChunk);
      for (size_t i = 0; i < sent.calls.size(); i++) {
         EXPECT_EQ(sent.calls[i].first, data.data() + i * kChunk);
      }
      EXPECT_TRUE(errors_.empty());
      EXPECT_EQ(AsyncSocket_Close(a), ASOCKERR_SUCCESS);
   }
}

TEST_F(AsyncTcp, ConnectReportsPeerAddress)
{
   Accepted acc;
   int err = 0;
   AsyncSocket *l = AsyncSocket_Listen("127.0.0.1", 0, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(l, nullptr) << err;
   const int port = AsyncSocket_GetPort(l);
   Connected conn;
   AsyncSocket *c = AsyncSocket_Connect("localhost", static_cast<unsigned>(port), Connected::cb,
                                        &conn, 0, nullptr, &err);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(AsyncSocket_GetState(c), ASOCKSTATE_CONNECTING);
   ASSERT_TRUE(loopUntil([&] { return conn.done && acc.sockets.size() == 1; }));
   char *ip = nullptr;
   ASSERT_EQ(AsyncSocket_GetRemoteIPStr(c, &ip), ASOCKERR_SUCCESS);
   EXPECT_STREQ(ip, "127.0.0.1");
   free(ip);
   uint32_t remotePort = 0;
   ASSERT_EQ(AsyncSocket_GetRemotePort(c, &remotePort), ASOCKERR_SUCCESS);
   EXPECT_EQ(static_cast<int>(remotePort), port);
   ASSERT_EQ(AsyncSocket_GetINETIPStr(acc.sockets[0], AF_INET, &ip), ASOCKERR_SUCCESS);
   EXPECT_STREQ(ip, "127.0.0.1");
   free(ip);
   EXPECT_EQ(AsyncSocket_GetINETIPStr(acc.sockets[0], AF_INET6, &ip), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_Close(c), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_Close(l), ASOCKERR_SUCCESS);
}

TEST_F(AsyncTcp, ConnectRefusedGoesToErrorCallback)
{
   const unsigned int port = freePort();
   int err = 0;
   Connected conn;
   AsyncSocket *c = AsyncSocket_Connect("127.0.0.1", port, Connected::cb, &conn, 0, nullptr, &err);
   ASSERT_NE(c, nullptr);
   AsyncSocket_SetErrorFn(c, noteError, &errors_);
   ASSERT_TRUE(loopUntil([&] { return !errors_.empty(); }));
   EXPECT_EQ(errors_[0], ASOCKERR_CONNECT);
   EXPECT_EQ(AsyncSocket_GetGenericErrno(c), ECONNREFUSED);
   EXPECT_FALSE(conn.done);
   AsyncSocket_Close(c);
   EXPECT_EQ(AsyncSocket_Connect(nullptr, port, Connected::cb, &conn, 0, nullptr, &err), nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   EXPECT_EQ(
       AsyncSocket_Connect("no-such-host.invalid", port, Connected::cb, &conn, 0, nullptr, &err),
       nullptr);
   EXPECT_EQ(err, ASOCKERR_ADDRUNRESV);
}

TEST_F(AsyncTcp, ListenerFamiliesSeenBySs)
{
   Accepted acc;
   int err = 0;
   // No address: IPv6 and IPv4 on all addresses, each with its own port for port 0.
   AsyncSocket *any = AsyncSocket_Listen(nullptr, 0, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(any, nullptr) << err;
   EXPECT_EQ(AsyncSocket_GetFd(any) >= 0, true);
   char *v4Text = nullptr;
   ASSERT_EQ(AsyncSocket_GetINETIPStr(any, AF_INET, &v4Text), ASOCKERR_SUCCESS);
   EXPECT_STREQ(v4Text, "0.0.0.0");
   free(v4Text);
   // "localhost" with port 0: both on one port (IPv6 only where localhost resolves to it).
   AsyncSocket *lh = AsyncSocket_Listen("localhost", 0, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(lh, nullptr) << err;
   const bool v6 = localhostHasIPv6();
   const std::string lhPort = std::to_string(AsyncSocket_GetPort(lh));
   EXPECT_TRUE(ssListens("127.0.0.1:" + lhPort));
   EXPECT_EQ(ssListens("[::1]:" + lhPort), v6);
   // The loopback port is held in both families until the listener has it: a port free only in
   // IPv4 could be another test's IPv6 listener, which the [::1] check would then see.
   HeldPort held;
   ASSERT_NE(held.port(), 0u);
   const unsigned int loopbackPort = held.port();
   AsyncSocket *lb = AsyncSocket_ListenLoopback(loopbackPort, Accepted::cb, &acc, nullptr, &err);
   held.release();
   ASSERT_NE(lb, nullptr);
   const std::string lbPort = std::to_string(loopbackPort);
   EXPECT_TRUE(ssListens("127.0.0.1:" + lbPort));
   EXPECT_TRUE(ssListens("[::1]:" + lbPort));
   AsyncSocket *one = AsyncSocket_Listen("127.0.0.1", 0, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(one, nullptr);
   const std::string onePort = std::to_string(AsyncSocket_GetPort(one));
   EXPECT_TRUE(ssListens("127.0.0.1:" + onePort));
   EXPECT_FALSE(ssListens("[::1]:" + onePort));
   // Each family's child accepts and reports to the owner's callback.
   Connected c4, c6;
   AsyncSocket *s4 =
       AsyncSocket_Connect("127.0.0.1", std::stoul(lbPort), Connected::cb, &c4, 0, nullptr, &err);
   AsyncSocket *s6 =
       AsyncSocket_Connect("::1", std::stoul(lbPort), Connected::cb, &c6, 0, nullptr, &err);
   ASSERT_NE(s4, nullptr);
   ASSERT_NE(s6, nullptr);
   ASSERT_TRUE(loopUntil([&] { return c4.done && c6.done && acc.sockets.size() == 2; }));
   AsyncSocket_Close(s4);
   AsyncSocket_Close(s6);
   for (AsyncSocket *l : {any, lh, lb, one}) {
      EXPECT_EQ(AsyncSocket_Close(l), ASOCKERR_SUCCESS);
   }
   EXPECT_FALSE(ssListens("127.0.0.1:" + lbPort));
   EXPECT_FALSE(ssListens("[::1]:" + lbPort));
}

TEST_F(AsyncTcp, ListenErrors)
{
   Accepted acc;
   int err = 0;
   AsyncSocket *l = AsyncSocket_Listen("127.0.0.1", 0, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(l, nullptr);
   const unsigned int port = static_cast<unsigned>(AsyncSocket_GetPort(l));
   const struct {
      const char *address;
      unsigned int port;
      int error;
   } cases[] = {
       {"127.0.0.1", port, ASOCKERR_BINDADDRINUSE},
       {"192.0.2.1", 0, ASOCKERR_BIND}, // not a local address
       {"127.0.0.1", 70000, ASOCKERR_ADDRUNRESV},
       {"no-such-host.invalid", 0, ASOCKERR_ADDRUNRESV},
   };
   for (const auto &c : cases) {
      err = 0;
      EXPECT_EQ(AsyncSocket_Listen(c.address, c.port, Accepted::cb, &acc, nullptr, &err), nullptr)
          << c.address;
      EXPECT_EQ(err, c.error) << c.address;
   }
   EXPECT_EQ(AsyncSocket_Listen("127.0.0.1", 0, nullptr, nullptr, nullptr, &err), nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   AsyncSocket_Close(l);
}

TEST_F(AsyncTcp, IPv6ListenerRefusesIPv4MappedPeers)
{
   Accepted acc;
   int err = 0;
   // The listener's port is also bound, not listening, on 127.0.0.1, so that no other test's
   // IPv4 listener can answer there (the port is free only in IPv6 when the listener has it).
   AsyncSocket *l = nullptr;
   int port = 0;
   int guard = -1;
   for (int attempt = 0; attempt < 100 && guard < 0; attempt++) {
      if (l != nullptr) {
         AsyncSocket_Close(l);
      }
      l = AsyncSocket_Listen("::", 0, Accepted::cb, &acc, nullptr, &err);
      ASSERT_NE(l, nullptr) << err;
      port = AsyncSocket_GetPort(l);
      // Without SO_REUSEADDR: no listener may bind over it.
      guard = bindLoopback(AF_INET, static_cast<unsigned>(port), false);
   }
   ASSERT_GE(guard, 0);
   // An IPv4 peer would arrive as ::ffff:127.0.0.1; the listener is IPv6-only.
   const int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(static_cast<uint16_t>(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
   close(fd);
   for (int i = 0; i < 5; i++) {
      pass(1000);
   }
   EXPECT_TRUE(acc.sockets.empty());
   close(guard);
   AsyncSocket_Close(l);
}

TEST_F(AsyncTcp, UnixPathLimitsAndMode)
{
   char dirTemplate[] = "/tmp/asockXXXXXX";
   ASSERT_NE(mkdtemp(dirTemplate), nullptr);
   const std::string dir = dirTemplate;
   auto pathOfLength = [&](size_t n) {
      std::string p = dir + "/";
      p.append(n - p.size(), 'p');
      return p;
   };
   Accepted acc;
   int err = 0;
   const std::string longest = pathOfLength(107);
   AsyncSocket *l =
       AsyncSocket_ListenSocketUDS(longest.c_str(), 0600, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(l, nullptr) << err;
   struct stat st;
   ASSERT_EQ(stat(longest.c_str(), &st), 0);
   EXPECT_TRUE(S_ISSOCK(st.st_mode));
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   EXPECT_EQ(AsyncSocket_GetPort(l), -1);
   // An existing file at the path is not removed.
   EXPECT_EQ(AsyncSocket_ListenSocketUDS(longest.c_str(), 0600, Accepted::cb, &acc, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_BINDADDRINUSE);
   Connected conn;
   AsyncSocket *c =
       AsyncSocket_ConnectUnixDomain(longest.c_str(), Connected::cb, &conn, 0, nullptr, &err);
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(loopUntil([&] { return conn.done && acc.sockets.size() == 1; }));
   AsyncSocket_Close(c);
   const std::string tooLong = pathOfLength(108);
   err = -7;
   EXPECT_EQ(AsyncSocket_ConnectUnixDomain(tooLong.c_str(), Connected::cb, &conn, 0, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, -7);
   EXPECT_EQ(AsyncSocket_ListenSocketUDS(tooLong.c_str(), 0600, Accepted::cb, &acc, nullptr, &err),
             nullptr);
   AsyncSocket_Close(l);
   unlink(longest.c_str());
   // A wider mode is what the caller asked for.
   const std::string shared = dir + "/shared";
   l = AsyncSocket_ListenSocketUDS(shared.c_str(), 0660, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(l, nullptr);
   ASSERT_EQ(stat(shared.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0660u);
   AsyncSocket_Close(l);
   unlink(shared.c_str());
   // Mode 0 is the restrictive default.
   l = AsyncSocket_ListenSocketUDS(shared.c_str(), 0, Accepted::cb, &acc, nullptr, &err);
   ASSERT_NE(l, nullptr);
   ASSERT_EQ(stat(shared.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(ASYNC_SOCKET_UDS_DEFAULT_MODE));
   AsyncSocket_Close(l);
   unlink(shared.c_str());
   rmdir(dir.c_str());
}

TEST_F(AsyncTcp, PassedDescriptorWorksInReceiver)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   int err = 0;
   AsyncSocket *sender = AsyncSocket_AttachToFd(sv[0], nullptr, &err);
   AsyncSocket *receiver = AsyncSocket_AttachToFd(sv[1], nullptr, &err);
   ASSERT_NE(sender, nullptr);
   ASSERT_NE(receiver, nullptr);
   AsyncSocket_SetErrorFn(receiver, noteError, &errors_);
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   char msg[] = "hello";
   SendLog sent;
   ASSERT_EQ(AsyncSocket_SendWithFd(sender, msg, 5, pipeFds[1], SendLog::cb, &sent),
             ASOCKERR_SUCCESS);
   // Data plus the one extra byte that carries the descriptor.
   char got[6] = {};
   int received = 0;
   struct Done {
      int calls = 0;
      static void cb(void *, int, AsyncSocket *, void *cd) { static_cast<Done *>(cd)->calls++; }
   } done;
   ASSERT_EQ(AsyncSocket_RecvPassedFd(receiver, got, 6, Done::cb, &done), ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return done.calls == 1 && sent.calls.size() == 1; }));
   (void)received;
   EXPECT_EQ(std::string(got, 5), "hello");
   EXPECT_EQ(got[5], 0);
   EXPECT_EQ(sent.calls[0].first, msg); // the owner gets its buffer back
   close(pipeFds[1]);
   const int passed = AsyncSocket_GetReceivedFd(receiver);
   ASSERT_GE(passed, 0);
   EXPECT_EQ(AsyncSocket_GetReceivedFd(receiver), -1);
   ASSERT_EQ(write(passed, "via", 3), 3);
   close(passed);
   char viaPipe[4] = {};
   EXPECT_EQ(read(pipeFds[0], viaPipe, sizeof viaPipe), 3);
   EXPECT_STREQ(viaPipe, "via");
   close(pipeFds[0]);
   AsyncSocket_Close(sender);
   AsyncSocket_Close(receiver);
}

TEST_F(AsyncTcp, CloseHandsBackQueuedBuffers)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   const int small = 4096;
   setsockopt(AsyncSocket_GetFd(a), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   std::vector<uint8_t> big(1 << 20);
   SendLog sent;
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(AsyncSocket_Send(a, big.data(), static_cast<int>(big.size()), SendLog::cb, &sent),
                ASOCKERR_SUCCESS);
   }
   // The peer reads nothing: the first buffer goes out in part.
   for (int i = 0; i < 10; i++) {
      pass(1000);
   }
   EXPECT_TRUE(sent.calls.empty());
   EXPECT_EQ(AsyncSocket_IsSendBufferFull(a), 1);
   EXPECT_EQ(AsyncSocket_Close(a), ASOCKERR_SUCCESS);
   ASSERT_EQ(sent.calls.size(), 3u);
   EXPECT_GT(sent.calls[0].second, 0);
   EXPECT_LT(sent.calls[0].second, static_cast<int>(big.size()));
   EXPECT_EQ(sent.calls[1].second, 0);
   EXPECT_EQ(sent.calls[2].second, 0);
   close(peer);
}

// A queue of plain sends, units of pieces and a send with a descriptor behind a small kernel
// buffer, written while the peer reads in small steps: the stream arrives exact and in order,
// every callback runs once in queue order, and a unit reports its first piece and its total.
TEST_F(AsyncTcp, QueuedSendsAndPiecesLeaveExactThroughPartialWrites)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   const int small = 4096;
   setsockopt(AsyncSocket_GetFd(a), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   std::vector<std::vector<uint8_t>> bufs;
   for (uint32_t i = 0; i < 40; i++) {
      bufs.push_back(pattern(1000 + 977 * (i % 7), i + 1));
   }
   std::vector<uint8_t> expect;
   std::vector<std::pair<void *, int>> calls;
   SendLog sent;
   size_t next = 0;
   // Per step: 0 one plain send, n > 0 a unit of n pieces, -1 a send with a descriptor.
   const int steps[] = {0, 3, 0, 0, 1, 5, -1, 2, 0, 4, 0, 3, 0, 0, 6, 0, 2, 0, 3, 0};
   const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
   ASSERT_GE(devnull, 0);
   for (int step : steps) {
      if (step <= 0) {
         std::vector<uint8_t> &b = bufs[next++];
         const int len = static_cast<int>(b.size());
         ASSERT_EQ(step == 0
                       ? AsyncSocket_Send(a, b.data(), len, SendLog::cb, &sent)
                       : AsyncSocket_SendWithFd(a, b.data(), len, devnull, SendLog::cb, &sent),
                   ASOCKERR_SUCCESS);
         expect.insert(expect.end(), b.begin(), b.end());
         if (step < 0) {
            expect.push_back(0);
         }
         calls.emplace_back(b.data(), len);
         continue;
      }
      std::vector<iovec> pieces;
      int total = 0;
      for (int i = 0; i < step; i++) {
         std::vector<uint8_t> &b = bufs[next++];
         pieces.push_back({b.data(), b.size()});
         expect.insert(expect.end(), b.begin(), b.end());
         total += static_cast<int>(b.size());
      }
      ASSERT_EQ(AsyncSocket_SendPieces(a, pieces.data(), step, SendLog::cb, &sent),
                ASOCKERR_SUCCESS);
      calls.emplace_back(pieces[0].iov_base, total);
   }
   ASSERT_LE(next, bufs.size());
   std::vector<uint8_t> got;
   fcntl(peer, F_SETFL, O_NONBLOCK);
   for (int i = 0; i < 5000 && got.size() < expect.size(); i++) {
      pass(1000);
      uint8_t chunk[1500];
      const ssize_t n = read(peer, chunk, sizeof chunk);
      if (n > 0) {
         got.insert(got.end(), chunk, chunk + n);
      }
   }
   ASSERT_EQ(got.size(), expect.size());
   EXPECT_TRUE(got == expect);
   ASSERT_TRUE(loopUntil([&] { return sent.calls.size() == calls.size(); }));
   EXPECT_EQ(sent.calls, calls);
   AsyncSocket_Close(a);
   close(devnull);
   close(peer);
}

TEST_F(AsyncTcp, PiecesRulesAndHandBack)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   char x[4] = "abc";
   const struct {
      const char *what;
      std::vector<iovec> pieces;
      int count;
   } bad[] = {
       {"no pieces", {}, 0},
       {"negative count", {{x, 3}}, -1},
       {"an empty piece", {{x, 3}, {x, 0}}, 2},
       {"a piece without memory", {{x, 3}, {nullptr, 3}}, 2},
       {"above the largest length", {{x, 0x7fffffff}, {x, 3}}, 2},
   };
   SendLog sent;
   for (const auto &c : bad) {
      EXPECT_EQ(AsyncSocket_SendPieces(a, c.pieces.empty() ? nullptr : c.pieces.data(), c.count,
                                       SendLog::cb, &sent),
                ASOCKERR_INVALID)
          << c.what;
   }
   iovec one{x, 3};
   EXPECT_EQ(AsyncSocket_SendPieces(nullptr, &one, 1, SendLog::cb, &sent), ASOCKERR_INVALID);
   EXPECT_TRUE(sent.calls.empty());
   // A unit still queued when the socket closes comes back once, with less than its total.
   const int small = 4096;
   setsockopt(AsyncSocket_GetFd(a), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   std::vector<uint8_t> big(1 << 20);
   std::vector<iovec> pieces = {{big.data(), big.size() / 2},
                                {big.data() + big.size() / 2, big.size() / 2}};
   ASSERT_EQ(AsyncSocket_SendPieces(a, pieces.data(), 2, SendLog::cb, &sent), ASOCKERR_SUCCESS);
   for (int i = 0; i < 10; i++) {
      pass(1000);
   }
   EXPECT_TRUE(sent.calls.empty());
   EXPECT_EQ(AsyncSocket_Close(a), ASOCKERR_SUCCESS);
   ASSERT_EQ(sent.calls.size(), 1u);
   EXPECT_EQ(sent.calls[0].first, big.data());
   EXPECT_LT(sent.calls[0].second, static_cast<int>(big.size()));
   close(peer);
}

TEST_F(AsyncTcp, ReceiveCallbackRules)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   char buf[10];
   EXPECT_EQ(AsyncSocket_Recv(a, buf, 10, Collector::cb, nullptr), ASOCKERR_INVALID);
   AsyncSocket_SetErrorFn(a, noteError, &errors_);
   EXPECT_EQ(AsyncSocket_Recv(a, nullptr, 10, Collector::cb, nullptr), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_Recv(a, buf, 0, Collector::cb, nullptr), ASOCKERR_INVALID);

   // 4 of 10 bytes: nothing for an exact receive until the other 6 come.
   Collector col;
   ASSERT_EQ(AsyncSocket_Recv(a, buf, 10, Collector::cb, &col), ASOCKERR_SUCCESS);
   ASSERT_EQ(write(peer, "abcd", 4), 4);
   for (int i = 0; i < 5; i++) {
      pass(1000);
   }
   EXPECT_TRUE(col.data.empty());
   ASSERT_EQ(write(peer, "012345", 6), 6);
   ASSERT_TRUE(loopUntil([&] { return col.data.size() == 10; }));
   col.data.clear();
   // A partial receive delivers what came.
   ASSERT_EQ(write(peer, "abcd", 4), 4);
   ASSERT_EQ(AsyncSocket_RecvPartial(a, buf, 10, Collector::cb, &col), ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return col.data.size() == 4; }));

   // A callback that neither re-arms nor cancels gets the next bytes in the same buffer.
   ASSERT_EQ(write(peer, "efgh", 4), 4);
   ASSERT_TRUE(loopUntil([&] { return col.data.size() == 8; }));
   EXPECT_EQ(std::string(col.data.begin(), col.data.end()), "abcdefgh");

   // Cancel returns the callback and stops delivery.
   void *cbOut = nullptr;
   void *bufOut = nullptr;
   int pos = -1;
   ASSERT_EQ(AsyncSocket_CancelRecv(a, &pos, &bufOut, &cbOut), ASOCKERR_SUCCESS);
   EXPECT_EQ(bufOut, buf);
   EXPECT_EQ(pos, 0);
   EXPECT_EQ(cbOut, reinterpret_cast<void *>(&Collector::cb));
   ASSERT_EQ(write(peer, "ij", 2), 2);
   for (int i = 0; i < 5; i++) {
      pass(1000);
   }
   EXPECT_EQ(col.data.size(), 8u);

   // Peek leaves the bytes for the next receive.
   Collector peeked;
   ASSERT_EQ(AsyncSocket_Peek(a, buf, 2, Collector::cb, &peeked), ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return peeked.data.size() == 2; }));
   for (int i = 0; i < 3; i++) {
      pass(1000);
   }
   EXPECT_EQ(peeked.data.size(), 2u); // one-shot
   ASSERT_EQ(AsyncSocket_Recv(a, buf, 2, Collector::cb, &col), ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return col.data.size() == 10; }));
   EXPECT_EQ(std::string(col.data.begin() + 8, col.data.end()), "ij");

   // The peer's close reaches the error callback.
   close(peer);
   ASSERT_TRUE(loopUntil([&] { return !errors_.empty(); }));
   EXPECT_EQ(errors_[0], ASOCKERR_REMOTEDISCONNECT);
   AsyncSocket_Close(a);
}

// A receive with a spill buffer: one read fills buf and puts what follows in spill, the
// callback learns both counts; a read that does not fill buf leaves spill untouched; sockets
// of other kinds refuse it.
struct SpillLog {
   AsyncSocket *asock = nullptr;
   std::vector<std::pair<int, int>> calls; // (bytes in buf, bytes in spill)
   static void cb(void *, int len, AsyncSocket *asock, void *cd)
   {
      auto *log = static_cast<SpillLog *>(cd);
      log->calls.emplace_back(len, AsyncSocket_TakeSpill(asock));
   }
};

TEST_F(AsyncTcp, ReceiveWithSpillTakesWhatFollowsInTheSameRead)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   AsyncSocket_SetErrorFn(a, noteError, &errors_);
   char buf[8];
   char spill[16];
   SpillLog log;
   EXPECT_EQ(AsyncSocket_RecvPartialWithSpill(nullptr, buf, 8, spill, 16, SpillLog::cb, &log),
             ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_TakeSpill(nullptr), 0);
   const struct {
      const char *sent;
      int inBuf;
      int inSpill;
   } cases[] = {
       {"0123456789", 8, 2},                  // buf full, the rest spills
       {"abc", 3, 0},                         // short: nothing spills
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 8, 16}, // spill full, the rest waits
   };
   std::string pending;
   for (const auto &c : cases) {
      std::memset(spill, 0, sizeof spill);
      log.calls.clear();
      pending += c.sent;
      ASSERT_NO_FATAL_FAILURE(writeAndAwait(peer, a, c.sent, pending.size()));
      ASSERT_EQ(AsyncSocket_RecvPartialWithSpill(a, buf, 8, spill, 16, SpillLog::cb, &log),
                ASOCKERR_SUCCESS)
          << c.sent;
      ASSERT_TRUE(loopUntil([&] { return !log.calls.empty(); })) << c.sent;
      ASSERT_EQ(AsyncSocket_CancelRecv(a, nullptr, nullptr, nullptr), ASOCKERR_SUCCESS);
      ASSERT_EQ(log.calls.size(), 1u) << c.sent;
      EXPECT_EQ(log.calls[0], std::make_pair(c.inBuf, c.inSpill)) << c.sent;
      EXPECT_EQ(std::string(buf, static_cast<size_t>(c.inBuf)), pending.substr(0, c.inBuf));
      EXPECT_EQ(std::string(spill, static_cast<size_t>(c.inSpill)),
                pending.substr(c.inBuf, c.inSpill));
      pending.erase(0, static_cast<size_t>(c.inBuf + c.inSpill));
   }
   // What did not fit waits for the next receive, which spills nowhere.
   Collector col;
   ASSERT_EQ(AsyncSocket_RecvPartial(a, buf, 8, Collector::cb, &col), ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return col.data.size() == pending.size(); }));
   EXPECT_EQ(std::string(col.data.begin(), col.data.end()), pending);
   AsyncSocket_Close(a);
   close(peer);
}

// A scattered receive: one read fills the pieces in order and the callback learns the count
// over all of them; a short read fills only the first ones; what did not fit waits; pieces that
// are missing, empty or too many are refused.
struct ScatterLog {
   std::vector<std::pair<void *, int>> calls;
   static void cb(void *buf, int len, AsyncSocket *, void *cd)
   {
      static_cast<ScatterLog *>(cd)->calls.emplace_back(buf, len);
   }
};

TEST_F(AsyncTcp, ScatteredReceiveFillsThePiecesInOrder)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   AsyncSocket_SetErrorFn(a, noteError, &errors_);
   char p0[3], p1[5], p2[8];
   ScatterLog log;
   iovec pieces[] = {{p0, sizeof p0}, {p1, sizeof p1}, {p2, sizeof p2}};
   iovec empty[] = {{p0, sizeof p0}, {p1, 0}};
   std::vector<iovec> many(kAsyncSocketMaxScatterPieces + 1, iovec{p0, 1});
   EXPECT_EQ(AsyncSocket_RecvPartialScatter(nullptr, pieces, 3, ScatterLog::cb, &log),
             ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_RecvPartialScatter(a, nullptr, 3, ScatterLog::cb, &log), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_RecvPartialScatter(a, pieces, 0, ScatterLog::cb, &log), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_RecvPartialScatter(a, empty, 2, ScatterLog::cb, &log), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_RecvPartialScatter(a, many.data(), static_cast<int>(many.size()),
                                            ScatterLog::cb, &log),
             ASOCKERR_INVALID);
   const struct {
      const char *sent;
      int got;
   } cases[] = {
       {"0123456789ABCDEFGHIJ", 16}, // all pieces full, the rest waits
       {"abcdef", 10},               // the 4 that waited and these: the last piece in part
   };
   std::string pending;
   for (const auto &c : cases) {
      log.calls.clear();
      std::memset(p0, 0, sizeof p0);
      std::memset(p1, 0, sizeof p1);
      std::memset(p2, 0, sizeof p2);
      pending += c.sent;
      ASSERT_NO_FATAL_FAILURE(writeAndAwait(peer, a, c.sent, pending.size()));
      ASSERT_EQ(AsyncSocket_RecvPartialScatter(a, pieces, 3, ScatterLog::cb, &log),
                ASOCKERR_SUCCESS)
          << c.sent;
      ASSERT_TRUE(loopUntil([&] { return !log.calls.empty(); })) << c.sent;
      ASSERT_EQ(AsyncSocket_CancelRecv(a, nullptr, nullptr, nullptr), ASOCKERR_SUCCESS);
      ASSERT_EQ(log.calls.size(), 1u) << c.sent;
      EXPECT_EQ(log.calls[0], std::make_pair(static_cast<void *>(p0), c.got)) << c.sent;
      std::string landed =
          std::string(p0, sizeof p0) + std::string(p1, sizeof p1) + std::string(p2, sizeof p2);
      EXPECT_EQ(landed.substr(0, static_cast<size_t>(c.got)), pending.substr(0, c.got));
      pending.erase(0, static_cast<size_t>(c.got));
   }
   EXPECT_TRUE(pending.empty());
   AsyncSocket_Close(a);
   close(peer);
}

struct SelfCloser {
   int calls = 0;
   static void cb(void *, int, AsyncSocket *asock, void *cd)
   {
      static_cast<SelfCloser *>(cd)->calls++;
      AsyncSocket_Close(asock);
   }
};

TEST_F(AsyncTcp, CloseFromOwnReceiveCallback)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   AsyncSocket_SetErrorFn(a, noteError, &errors_);
   char buf[4];
   SelfCloser closer;
   ASSERT_EQ(AsyncSocket_RecvPartial(a, buf, 4, SelfCloser::cb, &closer), ASOCKERR_SUCCESS);
   ASSERT_EQ(write(peer, "abcdefgh", 8), 8);
   ASSERT_TRUE(loopUntil([&] { return closer.calls == 1; }));
   for (int i = 0; i < 5; i++) {
      pass(1000);
   }
   EXPECT_EQ(closer.calls, 1);
   EXPECT_TRUE(errors_.empty());
   close(peer);
}

TEST_F(AsyncTcp, SendRulesAndLowLatency)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   char msg[] = "xyz";
   EXPECT_EQ(AsyncSocket_Send(a, nullptr, 3, SendLog::cb, nullptr), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_Send(a, msg, 0, SendLog::cb, nullptr), ASOCKERR_INVALID);
   ASSERT_EQ(AsyncSocket_SetSendLowLatencyMode(a, true), ASOCKERR_SUCCESS);
   SendLog sent;
   // Written inside the call: the peer reads it without a poll pass.
   ASSERT_EQ(AsyncSocket_Send(a, msg, 3, SendLog::cb, &sent), ASOCKERR_SUCCESS);
   ASSERT_EQ(sent.calls.size(), 1u);
   char got[3];
   EXPECT_EQ(read(peer, got, 3), 3);
   // CloseWrite: the peer sees the end; sending is refused, receiving still allowed.
   EXPECT_EQ(AsyncSocket_CloseWrite(a), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_GetState(a), ASOCKSTATE_WRITE_SHUT);
   EXPECT_EQ(read(peer, got, 3), 0);
   EXPECT_EQ(AsyncSocket_Send(a, msg, 3, SendLog::cb, &sent), ASOCKERR_NOTCONNECTED);
   EXPECT_EQ(AsyncSocket_CloseWrite(a), ASOCKERR_INVALID);
   AsyncSocket_SetErrorFn(a, noteError, &errors_);
   char buf[2];
   EXPECT_EQ(AsyncSocket_Recv(a, buf, 2, Collector::cb, nullptr), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_CancelCbForClose(a), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_GetState(a), ASOCKSTATE_CALLBACKS_CANCELLED);
   AsyncSocket_Close(a);
   close(peer);
}

TEST_F(AsyncTcp, AttachToSSLSockOwnsTheObject)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   int err = 0;
   EXPECT_EQ(AsyncSocket_AttachToSSLSock(nullptr, nullptr, &err), nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   AsyncSocket *a = AsyncSocket_AttachToSSLSock(SSL_New(sv[0], false), nullptr, &err);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(AsyncSocket_GetFd(a), sv[0]);
   AsyncSocket_SetErrorFn(a, noteError, &errors_);
   Collector col;
   ASSERT_EQ(AsyncSocket_RecvPartial(a, col.chunk, sizeof col.chunk, Collector::cb, &col),
             ASOCKERR_SUCCESS);
   ASSERT_EQ(write(sv[1], "abc", 3), 3);
   ASSERT_TRUE(loopUntil([&] { return col.data.size() == 3; }));
   AsyncSocket_Close(a);
   // Closing shut the object down and closed the descriptor: the peer sees the end.
   char c;
   EXPECT_EQ(read(sv[1], &c, 1), 0);
   close(sv[1]);
}

TEST_F(AsyncTcp, VsockAddressingAndErrors)
{
   int err = 0;
   Accepted acc;
   // The device exists but nothing can be bound on this machine; the error is mapped.
   AsyncSocket *l = AsyncSocket_ListenQorx(1, 5000, Accepted::cb, &acc, nullptr, &err);
   if (l != nullptr) {
      uint32_t cid = 0;
      uint32_t port = 0;
      EXPECT_EQ(AsyncSocket_GetPort(l), 5000);
      EXPECT_EQ(AsyncSocket_GetRemoteQorxAddress(l, &cid, &port), ASOCKERR_GENERIC);
      AsyncSocket_Close(l);
   } else {
      EXPECT_TRUE(err == ASOCKERR_BIND || err == ASOCKERR_GENERIC || err == ASOCKERR_BINDADDRINUSE)
          << err;
   }
   Connected conn;
   AsyncSocket *c = AsyncSocket_ConnectQorx(1, 5000, Connected::cb, &conn, 0, nullptr, &err);
   if (c != nullptr) {
      AsyncSocket_SetErrorFn(c, noteError, &errors_);
      ASSERT_TRUE(loopUntil([&] { return conn.done || !errors_.empty(); }));
      AsyncSocket_Close(c);
   } else {
      EXPECT_TRUE(err == ASOCKERR_CONNECT || err == ASOCKERR_NETUNREACH) << err;
   }
   // A TCP socket has no vsock address.
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   uint32_t cid = 0;
   uint32_t port = 0;
   EXPECT_EQ(AsyncSocket_GetLocalQorxAddress(a, &cid, &port), ASOCKERR_GENERIC);
   EXPECT_EQ(AsyncSocket_GetRemoteQorxAddress(a, &cid, &port), ASOCKERR_GENERIC);
   AsyncSocket_Close(a);
   close(peer);
}

} // namespace
