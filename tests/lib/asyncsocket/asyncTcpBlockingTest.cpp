// Blocking operations, options and keep-alive of the TCP kind.

#include "asockFixture.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>

namespace {

class AsyncTcpBlocking : public AsockTest {
 protected:
   std::vector<int> errors_;
};

TEST_F(AsyncTcpBlocking, ReceiveTimeoutsAndPeerClose)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   char data[40] = {};
   ASSERT_EQ(write(peer, data, 40), 40);
   char buf[100];
   int got = -1;
   EXPECT_EQ(AsyncSocket_RecvBlocking(a, buf, 100, &got, 50), ASOCKERR_TIMEOUT);
   EXPECT_EQ(got, 40);
   ASSERT_EQ(write(peer, data, 40), 40);
   EXPECT_EQ(AsyncSocket_RecvPartialBlocking(a, buf, 100, &got, 50), ASOCKERR_SUCCESS);
   EXPECT_EQ(got, 40);
   EXPECT_EQ(AsyncSocket_RecvBlocking(a, nullptr, 100, &got, 50), ASOCKERR_INVALID);
   // Bytes that come later, from another thread, complete the receive.
   std::thread writer([peer] {
      usleep(20000);
      char later[100] = {};
      (void)!write(peer, later, sizeof later);
   });
   EXPECT_EQ(AsyncSocket_RecvBlocking(a, buf, 100, &got, 5000), ASOCKERR_SUCCESS);
   EXPECT_EQ(got, 100);
   writer.join();
   int sent = 0;
   EXPECT_EQ(AsyncSocket_SendBlocking(a, data, 40, &sent, 1000), ASOCKERR_SUCCESS);
   EXPECT_EQ(sent, 40);
   EXPECT_EQ(read(peer, buf, sizeof buf), 40);
   close(peer);
   EXPECT_EQ(AsyncSocket_RecvBlocking(a, buf, 100, &got, 1000), ASOCKERR_REMOTEDISCONNECT);
   AsyncSocket_Close(a);
}

TEST_F(AsyncTcpBlocking, WaitForConnection)
{
   struct Acc {
      std::vector<AsyncSocket *> s;
      static void cb(AsyncSocket *asock, void *cd) { static_cast<Acc *>(cd)->s.push_back(asock); }
   } acc;
   int err = 0;
   AsyncSocket *l = AsyncSocket_Listen("localhost", 0, Acc::cb, &acc, nullptr, &err);
   ASSERT_NE(l, nullptr);
   EXPECT_EQ(AsyncSocket_WaitForConnection(l, 0), ASOCKERR_TIMEOUT);
   const unsigned port = static_cast<unsigned>(AsyncSocket_GetPort(l));
   bool connected = false;
   auto onConnect = [](AsyncSocket *, void *cd) { *static_cast<bool *>(cd) = true; };
   AsyncSocket *c = AsyncSocket_Connect("127.0.0.1", port, onConnect, &connected, 0, nullptr, &err);
   ASSERT_NE(c, nullptr);
   // The accept callback is registered again after the wait.
   ASSERT_TRUE(loopUntil([&] { return acc.s.size() == 1 && connected; }));
   EXPECT_EQ(AsyncSocket_WaitForConnection(c, 0), ASOCKERR_SUCCESS);
   // A blocking wait on both ends.
   bool connected2 = false;
   AsyncSocket *c2 =
       AsyncSocket_Connect("127.0.0.1", port, onConnect, &connected2, 0, nullptr, &err);
   ASSERT_NE(c2, nullptr);
   EXPECT_EQ(AsyncSocket_WaitForConnection(c2, 2000), ASOCKERR_SUCCESS);
   EXPECT_TRUE(connected2);
   EXPECT_EQ(AsyncSocket_WaitForConnection(l, 2000), ASOCKERR_SUCCESS);
   EXPECT_EQ(acc.s.size(), 2u);
   int idx = -1;
   char byte = 'x';
   ASSERT_EQ(send(AsyncSocket_GetFd(c2), &byte, 1, 0), 1);
   AsyncSocket *both[] = {acc.s[0], acc.s[1]};
   EXPECT_EQ(AsyncSocket_WaitForReadMultiple(both, 2, 2000, &idx), ASOCKERR_SUCCESS);
   EXPECT_EQ(idx, 1);
   for (AsyncSocket *s : {c, c2, acc.s[0], acc.s[1], l}) {
      AsyncSocket_Close(s);
   }
}

TEST_F(AsyncTcpBlocking, DoOneMsgAndDrain)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   AsyncSocket_SetErrorFn(a, noteError, &errors_);
   struct Got {
      int bytes = 0;
      static void cb(void *, int len, AsyncSocket *, void *cd)
      {
         static_cast<Got *>(cd)->bytes += len;
      }
   } got;
   char buf[8];
   ASSERT_EQ(AsyncSocket_RecvPartial(a, buf, 8, Got::cb, &got), ASOCKERR_SUCCESS);
   ASSERT_EQ(write(peer, "abc", 3), 3);
   EXPECT_EQ(AsyncSocket_DoOneMsg(a, true, 1000), ASOCKERR_SUCCESS);
   EXPECT_EQ(got.bytes, 3);
   EXPECT_EQ(AsyncSocket_DoOneMsg(a, true, 10), ASOCKERR_TIMEOUT);
   ASSERT_EQ(write(peer, "de", 2), 2);
   EXPECT_EQ(AsyncSocket_TCPDrainRecv(a, 20), ASOCKERR_SUCCESS);
   EXPECT_EQ(got.bytes, 5);
   // A closed peer ends the drain with success and drops the pending buffer.
   close(peer);
   EXPECT_EQ(AsyncSocket_TCPDrainRecv(a, 1000), ASOCKERR_SUCCESS);
   void *pending = reinterpret_cast<void *>(1);
   int pos = 0;
   EXPECT_EQ(AsyncSocket_CancelRecv(a, &pos, &pending, nullptr), ASOCKERR_SUCCESS);
   EXPECT_EQ(pending, nullptr);
   EXPECT_TRUE(errors_.empty());
   AsyncSocket_Close(a);
}

TEST_F(AsyncTcpBlocking, FlushAndCloseWithFlush)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   std::vector<uint8_t> data = pattern(300000);
   int calls = 0;
   auto onSent = [](void *, int, AsyncSocket *, void *cd) { ++*static_cast<int *>(cd); };
   ASSERT_EQ(AsyncSocket_Send(a, data.data(), static_cast<int>(data.size()), onSent, &calls),
             ASOCKERR_SUCCESS);
   // Nobody reads: the flush runs out of time.
   EXPECT_EQ(AsyncSocket_Flush(a, 30), ASOCKERR_TIMEOUT);
   std::vector<uint8_t> got;
   std::thread reader([&] {
      uint8_t chunk[65536];
      ssize_t n;
      while ((n = read(peer, chunk, sizeof chunk)) > 0) {
         got.insert(got.end(), chunk, chunk + n);
      }
   });
   EXPECT_EQ(AsyncSocket_SetCloseOptions(a, 5000, nullptr), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_Close(a), ASOCKERR_SUCCESS); // flushes the rest first
   reader.join();
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(got.size(), data.size());
   EXPECT_TRUE(got == data);
   close(peer);
}

TEST_F(AsyncTcpBlocking, KeepAliveReadBack)
{
   int err = 0;
   auto accept = [](AsyncSocket *asock, void *cd) { *static_cast<AsyncSocket **>(cd) = asock; };
   AsyncSocket *accepted = nullptr;
   AsyncSocket *l = AsyncSocket_Listen("127.0.0.1", 0, accept, &accepted, nullptr, &err);
   ASSERT_NE(l, nullptr);
   bool up = false;
   AsyncSocket *c = AsyncSocket_Connect(
       "127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(l)),
       [](AsyncSocket *, void *cd) { *static_cast<bool *>(cd) = true; }, &up, 0, nullptr, &err);
   ASSERT_TRUE(loopUntil([&] { return up && accepted != nullptr; }));
   const int fd = AsyncSocket_GetFd(c);
   auto get = [fd](int level, int opt) {
      int v = -1;
      socklen_t len = sizeof v;
      getsockopt(fd, level, opt, &v, &len);
      return v;
   };
   const int defaultIdle = get(IPPROTO_TCP, TCP_KEEPIDLE);
   const int defaultIntvl = get(IPPROTO_TCP, TCP_KEEPINTVL);
   ASSERT_TRUE(AsyncSocket_SetKeepAlive(c, 0));
   EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
   EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), defaultIdle);
   EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), defaultIntvl);
   const struct {
      int idle;
      int interval;
   } cases[] = {{30, 1}, {99, 1}, {100, 1}, {600, 6}, {7250, 72}};
   for (const auto &k : cases) {
      ASSERT_TRUE(AsyncSocket_SetKeepAlive(c, k.idle));
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), k.idle);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), k.interval);
   }
   EXPECT_EQ(AsyncSocket_SetTCPTimeouts(c, 11, 3, 4), ASOCKERR_SUCCESS);
   EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 11);
   EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 3);
   EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 4);
   EXPECT_EQ(AsyncSocket_UseNodelay(c, true), ASOCKERR_SUCCESS);
   EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
   EXPECT_TRUE(AsyncSocket_EstablishMinBufferSizes(c, 1 << 20, 1 << 20));
   EXPECT_GE(get(SOL_SOCKET, SO_SNDBUF), 1 << 20);
   EXPECT_EQ(AsyncSocket_SetTCPTimeouts(c, -5, 3, 4), ASOCKERR_GENERIC);
   AsyncSocket_Close(c);
   AsyncSocket_Close(accepted);
   AsyncSocket_Close(l);
}

TEST_F(AsyncTcpBlocking, OptionsRefused)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   const int one = 1;
   const struct {
      int layer;
      int option;
   } refused[] = {{1, 2 /* SO_REUSEADDR */}, {1001, 1}, {6, 2}, {41, 26}};
   for (const auto &r : refused) {
      EXPECT_EQ(AsyncSocket_SetOption(a, r.layer, r.option, &one, sizeof one), ASOCKERR_INVALID);
      int v = 0;
      int len = sizeof v;
      EXPECT_EQ(AsyncSocket_GetOption(a, r.layer, r.option, &v, &len), ASOCKERR_INVALID);
   }
   uint8_t mode = 7;
   int len = 4;
   ASSERT_EQ(AsyncSocket_SetSendLowLatencyMode(a, true), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_GetOption(a, 1001, 0, &mode, &len), ASOCKERR_SUCCESS);
   EXPECT_EQ(mode, 1);
   EXPECT_EQ(len, 1);
   AsyncSocket_Close(a);
   close(peer);
}

} // namespace
