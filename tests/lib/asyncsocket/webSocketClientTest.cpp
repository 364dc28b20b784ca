// The WebSocket client on the poll loop against Python's websockets server, directly and through
// tinyproxy, with the server's error answers mapped to their codes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vlkPoll.h"
#include "webSocket.h"
#include "wsPeer.h"

namespace {

using namespace wspeer;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTimeout[] = "/usr/bin/timeout";
const std::vector<size_t> kEchoSizes = {1, 125, 126, 65535, 65536, 100000};

/* Echoes; "/missing" gets 404, "/busy" 429, "/greet" is sent "hi" at once. */
constexpr char kPyServer[] = R"(
import asyncio, http, sys, websockets
async def handler(ws, path):
    print('path', path, flush=True)
    if path == '/greet':
        await ws.send(b'hi')
    async for m in ws:
        await ws.send(m)
async def check(path, headers):
    if path == '/missing':
        return http.HTTPStatus.NOT_FOUND, [], b''
    if path == '/busy':
        return http.HTTPStatus.TOO_MANY_REQUESTS, [], b''
    return None
async def main():
    async with websockets.serve(handler, '127.0.0.1', 0, subprotocols=['binary'],
                                ping_interval=None, max_size=None, process_request=check) as srv:
        print('port', srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(25)
asyncio.run(main())
)";

/* The owner of one client socket: sends each size and expects it back. */
struct ClientOwner {
   std::vector<size_t> sizes;
   size_t next = 0;
   std::vector<uint8_t> out, in;
   bool connected = false;
   bool finished = false;
   int error = 0;
   int httpStatus = 0;
   std::string protocol;

   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<ClientOwner *>(cd);
      o->error = err;
      o->httpStatus = AsyncSocket_GetWebSocketError(asock);
      o->finished = true;
      AsyncSocket_Close(asock);
   }

   void step(AsyncSocket *asock)
   {
      if (next == sizes.size()) {
         finished = true;
         AsyncSocket_Close(asock);
         return;
      }
      out = pattern(sizes[next]);
      in.assign(out.size(), 0);
      AsyncSocket_Send(asock, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
      AsyncSocket_Recv(asock, in.data(), static_cast<int>(in.size()), onRecv, this);
   }

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<ClientOwner *>(cd);
      o->connected = true;
      o->protocol = AsyncSocket_GetWebSocketProtocol(asock);
      o->step(asock);
   }

   static void onRecv(void *, int, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<ClientOwner *>(cd);
      EXPECT_EQ(o->in, o->out) << o->sizes[o->next];
      o->next++;
      o->step(asock);
   }
};

/* Greets first: the server's "hi" arrives right behind its 101. */
struct GreetOwner {
   uint8_t buf[2] = {};
   bool got = false;
   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<GreetOwner *>(cd);
      AsyncSocket_Recv(asock, o->buf, 2, onRecv, o);
   }
   static void onRecv(void *, int, AsyncSocket *asock, void *cd)
   {
      static_cast<GreetOwner *>(cd)->got = true;
      AsyncSocket_Close(asock);
   }
   static void onError(int, AsyncSocket *asock, void *) { AsyncSocket_Close(asock); }
};

class WebSocketClientTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      std::string line = server_.readLine();
      if (line.rfind("port ", 0) == 0) {
         port_ = std::stoi(line.substr(5));
      }
   }
   void TearDown() override
   {
      server_.terminate();
      server_.stop(3000);
      Poll_Exit();
   }

   template <class Owner> AsyncSocket *connect(const std::string &url, const char *proxy, Owner *o)
   {
      int err = -1;
      AsyncSocket *s = AsyncSocket_ConnectWebSocket(url.c_str(), nullptr, proxy, nullptr, nullptr,
                                                    Owner::onConnect, o, 0, nullptr, &err);
      if (s != nullptr) {
         AsyncSocket_SetErrorFn(s, Owner::onError, o);
      }
      return s;
   }

   template <class Pred> void pump(Pred done)
   {
      for (int i = 0; i < 1500 && !done(); i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
      }
   }

   std::string url(const std::string &path)
   {
      return "ws://127.0.0.1:" + std::to_string(port_) + path;
   }

   Child server_{{kTimeout, "30", kPython, "-c", kPyServer}};
   int port_ = 0;
};

TEST_F(WebSocketClientTest, EchoWithPathAndQuery)
{
   ASSERT_GT(port_, 0);
   ClientOwner o;
   o.sizes = kEchoSizes;
   ASSERT_NE(connect(url("/flarn/x?vauth=tok"), nullptr, &o), nullptr);
   pump([&] { return o.finished; });
   EXPECT_TRUE(o.connected);
   EXPECT_EQ(o.error, 0);
   EXPECT_EQ(o.next, kEchoSizes.size());
   EXPECT_EQ(o.protocol, "binary");
   EXPECT_EQ(server_.readLine(), "path /flarn/x?vauth=tok");
}

TEST_F(WebSocketClientTest, ErrorAnswersMapped)
{
   ASSERT_GT(port_, 0);
   struct {
      const char *path;
      int error;
      int status;
   } cases[] = {{"/missing", ASOCKERR_WEBSOCKETUPGRADEFAILED, 404},
                {"/busy", ASOCKERR_WEBSOCKETTOOMANYCONNECTION, 429}};
   for (auto &c : cases) {
      ClientOwner o;
      ASSERT_NE(connect(url(c.path), nullptr, &o), nullptr);
      pump([&] { return o.finished; });
      EXPECT_FALSE(o.connected) << c.path;
      EXPECT_EQ(o.error, c.error) << c.path;
      EXPECT_EQ(o.httpStatus, c.status) << c.path;
   }
}

TEST_F(WebSocketClientTest, FrameBehindTheAnswerDeliveredAfterConnect)
{
   ASSERT_GT(port_, 0);
   GreetOwner o;
   ASSERT_NE(connect(url("/greet"), nullptr, &o), nullptr);
   pump([&] { return o.got; });
   EXPECT_TRUE(o.got);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(o.buf), 2), "hi");
}

TEST_F(WebSocketClientTest, UnusableUrlOrProxyRefusedAtOnce)
{
   ClientOwner o;
   int err = 0;
   EXPECT_EQ(AsyncSocket_ConnectWebSocket("ws://h/x", nullptr, nullptr, nullptr, nullptr,
                                          ClientOwner::onConnect, &o, 0, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_ConnectWebSocket(url("/").c_str(), nullptr, "socks5://127.0.0.1:1080",
                                          nullptr, nullptr, ClientOwner::onConnect, &o, 0, nullptr,
                                          &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_PROXYINVALIDORNOTSUPPORTED);
}

TEST_F(WebSocketClientTest, ThroughTinyproxy)
{
   if (access("/usr/bin/tinyproxy", X_OK) != 0) {
      GTEST_SKIP() << "tinyproxy is not installed";
   }
   ASSERT_GT(port_, 0);
   struct {
      bool auth;
      std::string credentials;
      int error;
   } cases[] = {
       {false, "", 0},
       {true, "", ASOCKERR_PROXYNEEDSAUTHENTICATION},
       {true, "vlkuser:s3cret@", 0},
   };
   for (auto &c : cases) {
      int proxyPort = 0;
      {
         Fd probe = listenLoopback(&proxyPort);
      }
      char conf[] = "/tmp/vlkTinyproxyXXXXXX";
      int fd = mkstemp(conf);
      std::string text = "Port " + std::to_string(proxyPort) +
                         "\nListen 127.0.0.1\nTimeout 20\nAllow 127.0.0.1\nLogLevel Critical\n" +
                         (c.auth ? "BasicAuth vlkuser s3cret\n" : "");
      ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
      Child proxy({kTimeout, "30", "/usr/bin/tinyproxy", "-d", "-c", conf});
      for (int i = 0; i < 100; i++) {
         Fd probe = connectLoopback(proxyPort);
         if (probe.fd >= 0) {
            break;
         }
         usleep(20 * 1000);
      }
      ClientOwner o;
      o.sizes = {1, 70000};
      std::string proxyUrl = "http://" + c.credentials + "127.0.0.1:" + std::to_string(proxyPort);
      ASSERT_NE(connect(url("/via/proxy"), proxyUrl.c_str(), &o), nullptr);
      pump([&] { return o.finished; });
      EXPECT_EQ(o.error, c.error) << c.credentials << c.auth;
      EXPECT_EQ(o.connected, c.error == 0);
      proxy.terminate();
      proxy.stop(3000);
      unlink(conf);
   }
}

} // namespace
