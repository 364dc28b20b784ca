// WebSocket listeners against clients that break the rules: connections that stay silent or
// trickle past the handshake time limit (plain and with an ALPN hand-off), frames that RFC 6455
// makes protocol errors (answered with a close of status 1002), and the listen backlog. The
// clients are raw loopback sockets driven from the test between turns of the poll loop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sslTlsFixture.h"
#include "vlkPoll.h"
#include "webSocket.h"
#include "wsServerOwner.h"

namespace {

using namespace wsserver;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char kPrefix[] = "\x08"
                           "fla";
constexpr char kRequest[] = "GET /flarn HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Protocol: binary\r\nSec-WebSocket-Version: 13\r\n\r\n";

/* A non-blocking loopback client; its reads turn the poll loop while they wait. */
class RawClient {
 public:
   explicit RawClient(int port)
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      fcntl(fd_, F_SETFL, O_NONBLOCK);
   }
   RawClient(const RawClient &) = delete;
   RawClient &operator=(const RawClient &) = delete;
   ~RawClient() { close(fd_); }

   void send(const void *bytes, size_t n)
   {
      EXPECT_EQ(::send(fd_, bytes, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
   }
   void send(const std::string &text) { send(text.data(), text.size()); }
   void send(const Bytes &bytes) { send(bytes.data(), bytes.size()); }

   /* Reads what arrives within maxMs; stops early at want bytes or at the end of the stream. */
   Bytes read(size_t want, int maxMs)
   {
      Bytes got;
      auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
      while (got.size() < want && !ended_ && Clock::now() < deadline) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5 * 1000);
         uint8_t buf[4096];
         ssize_t n;
         while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) {
            got.insert(got.end(), buf, buf + n);
         }
         ended_ = n == 0 || (n < 0 && errno != EAGAIN);
      }
      return got;
   }
   /* Whether the server ended the connection within maxMs (bytes before the end are dropped). */
   bool endedWithin(int maxMs)
   {
      read(SIZE_MAX, maxMs);
      return ended_;
   }
   /* Sends the upgrade request and reads the 101 answer; its status line. */
   std::string upgrade()
   {
      send(std::string(kRequest));
      std::string head;
      auto deadline = Clock::now() + std::chrono::seconds(5);
      while (head.find("\r\n\r\n") == std::string::npos && !ended_ && Clock::now() < deadline) {
         Bytes b = read(1, 50);
         head.append(b.begin(), b.end());
      }
      return head.substr(0, head.find("\r\n"));
   }

 private:
   int fd_ = -1;
   bool ended_ = false;
};

/* A masked client frame with the given first byte and payload. */
Bytes clientFrame(uint8_t byte0, const Bytes &payload)
{
   static const uint8_t kKey[4] = {0x11, 0x22, 0x33, 0x44};
   Bytes f(6 + payload.size());
   f[0] = byte0;
   f[1] = static_cast<uint8_t>(0x80 | payload.size());
   memcpy(&f[2], kKey, 4);
   for (size_t i = 0; i < payload.size(); i++) {
      f[6 + i] = payload[i] ^ kKey[i % 4];
   }
   return f;
}

/* Listeners on loopback with the handshake time limit at one second. */
class WebSocketHostile : public TlsWorld {
 protected:
   std::string Settings() const override { return "webSocket.handshakeTimeoutSec = \"1\"\n"; }
   void SetUp() override
   {
      TlsWorld::SetUp();
      Poll_InitDefault();
   }
   void TearDown() override
   {
      if (listener_ != nullptr) {
         AsyncSocket_Close(listener_);
      }
      Poll_Exit();
      TlsWorld::TearDown();
   }

   /* A listener owned by owner; with TLS and the ALPN hand-off when alpn is set. */
   int listen(EchoOwner *owner, bool alpn)
   {
      listener_ = AsyncSocket_PrepareListenWebSocket(
          alpn, nullptr, EchoOwner::onConnect, owner, nullptr, nullptr, nullptr,
          alpn ? refuseHandoff : nullptr, alpn ? kPrefix : nullptr);
      EXPECT_NE(listener_, nullptr);
      int err = -1;
      EXPECT_EQ(AsyncSocket_RegisterListenWebSocket(listener_, "127.0.0.1", 0, nullptr, &err),
                listener_);
      AsyncSocket_SetErrorFn(listener_, EchoOwner::onError, owner);
      return AsyncSocket_GetPort(listener_);
   }

   static int refuseHandoff(AsyncSocket *, void *, const uint8_t *, size_t, size_t) { return 1; }

   AsyncSocket *listener_ = nullptr;
};

TEST_F(WebSocketHostile, HandshakesNotDoneInTimeAreDropped)
{
   for (bool alpn : {false, true}) {
      EchoOwner owner;
      owner.sizes = {5};
      int port = listen(&owner, alpn);
      RawClient silent(port);
      RawClient trickle(port);
      trickle.send(std::string(kRequest, 20));
      RawClient partialRecord(port);
      const uint8_t kRecordStart[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
      partialRecord.send(kRecordStart, sizeof kRecordStart);
      auto start = Clock::now();
      EXPECT_TRUE(silent.endedWithin(3000)) << alpn;
      EXPECT_TRUE(trickle.endedWithin(1000)) << alpn;
      EXPECT_TRUE(partialRecord.endedWithin(1000)) << alpn;
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900)) << alpn;
      if (!alpn) {
         /* A handshake done in time is not limited afterwards. */
         RawClient prompt(port);
         EXPECT_EQ(prompt.upgrade(), "HTTP/1.1 101 Switching Protocols");
         EXPECT_FALSE(prompt.endedWithin(1500));
         prompt.send(clientFrame(0x82, {'h', 'e', 'l', 'l', 'o'}));
         EXPECT_EQ(prompt.read(7, 2000), (Bytes{0x82, 5, 'h', 'e', 'l', 'l', 'o'}));
      }
      EXPECT_EQ(owner.connects, alpn ? 0 : 1);
      AsyncSocket_Close(listener_);
      listener_ = nullptr;
   }
}

TEST_F(WebSocketHostile, ProtocolErrorsAreAnsweredWithClose1002)
{
   const Bytes kClose1002 = {0x88, 0x02, 0x03, 0xea};
   const Bytes kClose1000 = {0x88, 0x02, 0x03, 0xe8};
   struct {
      const char *name;
      Bytes frames;
      Bytes answer;
   } cases[] = {
       {"RSV1", clientFrame(0xc2, {1, 2}), kClose1002},
       {"RSV3 on a close", clientFrame(0x98, {3, 0xe8}), kClose1002},
       {"continuation without a message", clientFrame(0x80, {1}), kClose1002},
       {"fragmented pong", clientFrame(0x0a, {}), kClose1002},
       {"64-bit length with the top bit",
        {0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
        kClose1002},
       /* Refused opcodes end the stream unanswered; the owner's close then says 1000. */
       {"text", clientFrame(0x81, {'x'}), kClose1000},
   };
   for (auto &c : cases) {
      EchoOwner owner;
      owner.sizes = {64};
      int port = listen(&owner, false);
      RawClient client(port);
      ASSERT_EQ(client.upgrade(), "HTTP/1.1 101 Switching Protocols") << c.name;
      client.send(c.frames);
      EXPECT_EQ(client.read(4, 3000), c.answer) << c.name;
      EXPECT_TRUE(owner.done) << c.name;
      EXPECT_EQ(owner.lastError, ASOCKERR_INVALID) << c.name;
      AsyncSocket_Close(listener_);
      listener_ = nullptr;
   }
}

/* The accept backlog of a listening descriptor, as the kernel reports it. */
int backlogOf(int fd)
{
   tcp_info info{};
   socklen_t len = sizeof info;
   EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
   return static_cast<int>(info.tcpi_sacked);
}

TEST_F(WebSocketHostile, ListenersTakeTheSystemBacklogUnlessGivenOne)
{
   int somaxconn = SOMAXCONN;
   std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
   int expected = somaxconn < SOMAXCONN ? somaxconn : SOMAXCONN;
   EchoOwner owner;
   listen(&owner, false);
   int fd = AsyncSocket_GetFd(listener_);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(backlogOf(fd), expected);
   int backlog = 7;
   EXPECT_EQ(AsyncSocket_SetOption(listener_, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   ASYNC_SOCKET_OPT_LISTEN_BACKLOG, &backlog, sizeof backlog),
             ASOCKERR_SUCCESS);
   EXPECT_EQ(backlogOf(fd), 7);
   for (int bad : {0, -1}) {
      EXPECT_EQ(AsyncSocket_SetOption(listener_, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                      ASYNC_SOCKET_OPT_LISTEN_BACKLOG, &bad, sizeof bad),
                ASOCKERR_INVALID);
   }
   EXPECT_EQ(backlogOf(fd), 7);

   /* A dual-stack parent sets both of its listeners. */
   int err = -1;
   AsyncSocket *both = AsyncSocket_Listen(nullptr, 0, EchoOwner::onConnect, &owner, nullptr, &err);
   ASSERT_NE(both, nullptr);
   EXPECT_EQ(AsyncSocket_SetOption(both, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   ASYNC_SOCKET_OPT_LISTEN_BACKLOG, &backlog, sizeof backlog),
             ASOCKERR_SUCCESS);
   AsyncSocket_Close(both);

   /* A connected socket has no backlog. */
   RawClient client(AsyncSocket_GetPort(listener_));
   ASSERT_EQ(client.upgrade(), "HTTP/1.1 101 Switching Protocols");
   ASSERT_NE(owner.conn, nullptr);
   EXPECT_EQ(AsyncSocket_SetOption(owner.conn, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   ASYNC_SOCKET_OPT_LISTEN_BACKLOG, &backlog, sizeof backlog),
             ASOCKERR_INVALID);
   AsyncSocket_Close(owner.conn);
}

} // namespace
