// The WebSocket client's answer to a ping when the server has reset the connection: the pong's
// failed send (tried at once in low-latency mode) reports the error once, the owner closes the
// socket from its error callback, and decoding stops there (nothing touches the closed transport).
// The server is a raw loopback socket driven from the test between turns of the poll loop; its ping
// comes with its 101.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "vlkPoll.h"
#include "webSocket.h"
#include "webSocketHandshake.h"
#include "webSocketHttp.h"
#include "wsPeer.h"

namespace {

using namespace wspeer;

struct Owner {
   bool connected = false;
   int errors = 0;
   uint8_t byte = 0;
   static void onConnect(AsyncSocket *, void *cd) { static_cast<Owner *>(cd)->connected = true; }
   static void onRecv(void *, int, AsyncSocket *, void *) {}
   static void onError(int, AsyncSocket *asock, void *cd)
   {
      static_cast<Owner *>(cd)->errors++;
      AsyncSocket_Close(asock);
   }
};

template <class Pred> bool pump(Pred done)
{
   for (int i = 0; i < 500 && !done(); i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   return done();
}

TEST(WebSocketClientPong, APongToAResetServerEndsTheSocketOnce)
{
   Poll_InitDefault();
   int port = 0;
   Fd listener = listenLoopback(&port);
   ASSERT_GE(listener.fd, 0);
   Owner o;
   const char *const protocols[] = {"binary", nullptr};
   int err = -1;
   const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/p";
   AsyncSocket *s = AsyncSocket_ConnectWebSocket(url.c_str(), nullptr, nullptr, nullptr, protocols,
                                                 Owner::onConnect, &o, 0, nullptr, &err);
   ASSERT_NE(s, nullptr);
   AsyncSocket_SetErrorFn(s, Owner::onError, &o);
   // Sends are tried at once, as the front proxy's loopback side has them.
   const uint8_t lowLatency = 1;
   ASSERT_EQ(AsyncSocket_SetOption(s, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, &lowLatency,
                                   sizeof lowLatency),
             ASOCKERR_SUCCESS);

   int peer = -1;
   ASSERT_TRUE(pump([&] {
      if (peer < 0 && waitFor(listener.fd, POLLIN, 0)) {
         peer = accept(listener.fd, nullptr, nullptr);
      }
      return peer >= 0 && waitFor(peer, POLLIN, 0);
   }));
   std::unique_ptr<WebSocketHttpRequest> request(WebSocketHttpRequestCreate());
   size_t headerLen = 0;
   ASSERT_TRUE(readHeader(peer, request.get(), &headerLen));
   char *key = WebSocketHttpRequestGetHeader(request.get(), "Sec-WebSocket-Key:");
   ASSERT_NE(key, nullptr);
   char accept[kWebSocketAcceptChars + 1];
   ASSERT_TRUE(WebSocketComputeAccept(key, accept));
   free(key);
   const std::string answer =
       std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
       accept + "\r\nSec-WebSocket-Protocol: binary\r\n\r\n\x89\x02hi";
   ASSERT_TRUE(writeAll(peer, answer.data(), answer.size()));
   ASSERT_TRUE(pump([&] { return o.connected || o.errors > 0; }));
   ASSERT_TRUE(o.connected);

   // The server resets; the client sees it only when it sends the pong.
   const linger reset{1, 0};
   setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
   close(peer);
   peer = -1;
   std::this_thread::sleep_for(std::chrono::milliseconds(100));

   AsyncSocket_Recv(s, &o.byte, 1, Owner::onRecv, &o);
   pump([&] { return o.errors > 0; });
   for (int i = 0; i < 5; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   EXPECT_EQ(o.errors, 1);
   Poll_Exit();
}

} // namespace
