// The WebSocket listener on the poll loop against real peers: Python's websockets client (echo
// of every frame-length form, subprotocol choice, close status mapping), a raw Python client
// that sends frames in the same segment as its request, and curl for the HTTP answers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vlkPoll.h"
#include "webSocket.h"
#include "wsPeer.h"
#include "wsPythonPeers.h"
#include "wsServerOwner.h"

namespace {

using namespace wspeer;
using namespace wsserver;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTimeout[] = "/usr/bin/timeout";
const std::vector<size_t> kEchoSizes = {1, 125, 126, 65535, 65536, 100000};

class WebSocketServerTest : public ::testing::Test {
 protected:
   void SetUp() override { Poll_InitDefault(); }
   void TearDown() override
   {
      if (listener_ != nullptr) {
         AsyncSocket_Close(listener_);
      }
      Poll_Exit();
   }

   int listen(EchoOwner *owner)
   {
      int err = -1;
      listener_ = AsyncSocket_ListenWebSocket("127.0.0.1", 0, false, nullptr, EchoOwner::onConnect,
                                              owner, nullptr, nullptr, &err);
      EXPECT_NE(listener_, nullptr);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      AsyncSocket_SetErrorFn(listener_, EchoOwner::onError, owner);
      return AsyncSocket_GetPort(listener_);
   }

   AsyncSocket *listener_ = nullptr;
};

TEST_F(WebSocketServerTest, PythonClientEchoesEveryLengthFormAndCloses)
{
   for (int code : {1000, 1001}) {
      EchoOwner owner;
      owner.sizes = kEchoSizes;
      int port = listen(&owner);
      std::string sizes;
      for (size_t n : kEchoSizes) {
         sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
      }
      Child py({kTimeout, "30", kPython, "-c", kPyClient, std::to_string(port), sizes,
                std::to_string(code)});
      EXPECT_EQ(pumpUntilExit(py), 0);
      std::vector<std::string> lines = py.lines();
      ASSERT_EQ(lines.size(), kEchoSizes.size() + 2);
      EXPECT_EQ(lines[0], "protocol binary");
      for (size_t i = 0; i < kEchoSizes.size(); i++) {
         EXPECT_EQ(lines[i + 1], "echo " + std::to_string(kEchoSizes[i]) + " True");
      }
      EXPECT_EQ(lines.back(), "closed " + std::to_string(code));
      EXPECT_EQ(owner.protocol, "binary");
      EXPECT_EQ(owner.uri, "/flarn/x?vauth=tok");
      EXPECT_TRUE(owner.done);
      EXPECT_EQ(owner.lastError, ASOCKERR_REMOTEDISCONNECT);
      EXPECT_EQ(owner.closeStatus, code);
      AsyncSocket_Close(listener_);
      listener_ = nullptr;
   }
}

/*
 * Python websockets client: before each message an unsolicited pong and a ping, whose pong it
 * awaits (the library matches its payload); then the echo.
 */
constexpr char kPyPingClient[] = R"(
import asyncio, sys, websockets
async def main():
    port, sizes = int(sys.argv[1]), [int(x) for x in sys.argv[2].split(',')]
    async with websockets.connect('ws://127.0.0.1:%d/flarn/x?vauth=tok' % port,
                                  subprotocols=['binary'], ping_interval=None, max_size=None,
                                  open_timeout=10, close_timeout=5) as ws:
        for i, n in enumerate(sizes):
            await ws.pong(b'unasked %d' % i)
            waiter = await ws.ping(b'ping %d' % i)
            data = bytes((i * 7 + k) & 255 for k in range(n))
            await ws.send(data)
            await asyncio.wait_for(waiter, 10)
            print('pong', i, flush=True)
            back = await asyncio.wait_for(ws.recv(), 10)
            print('echo', n, back == data, flush=True)
        await ws.close(code=1000)
        print('closed', ws.close_code, flush=True)
asyncio.run(main())
)";

/* Pings are answered with their payload, and neither pings nor pongs reach the byte stream. */
TEST_F(WebSocketServerTest, PythonClientsPingsAreAnsweredAndNoControlFrameIsData)
{
   EchoOwner owner;
   owner.sizes = {1, 125, 70000};
   int port = listen(&owner);
   Child py({kTimeout, "30", kPython, "-c", kPyPingClient, std::to_string(port), "1,125,70000"});
   EXPECT_EQ(pumpUntilExit(py), 0);
   EXPECT_EQ(py.lines(),
             (std::vector<std::string>{"pong 0", "echo 1 True", "pong 1", "echo 125 True",
                                       "pong 2", "echo 70000 True", "closed 1000"}));
   EXPECT_EQ(owner.closeStatus, 1000);
}

/* Request and a masked frame in one segment; the echo must come back. */
constexpr char kPyEarly[] = R"(
import os, socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
key = os.urandom(4)
payload = b'early'
frame = bytes([0x82, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
s.sendall(b'GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
          b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n'
          b'Sec-WebSocket-Version: ' + sys.argv[2].encode() + b'\r\n\r\n' + frame)
data = b''
while b'\r\n\r\n' not in data:
    b = s.recv(4096)
    if not b:
        print('status none', flush=True)
        sys.exit(0)
    data += b
head, rest = data.split(b'\r\n\r\n', 1)
print('status', head.split(b'\r\n')[0].decode(), flush=True)
print('accept', b's3pPLMBiTxaQ9kYGzzhZRbK+xOo=' in head, flush=True)
while len(rest) < 7:
    rest += s.recv(4096)
print('frame', rest[0], rest[1], rest[2:7].decode(), flush=True)
)";

TEST_F(WebSocketServerTest, FramesInTheRequestSegmentAndVersions)
{
   struct {
      const char *version;
      std::vector<std::string> lines;
   } cases[] = {
       {"13", {"status HTTP/1.1 101 Switching Protocols", "accept True", "frame 130 5 early"}},
       {"8", {"status HTTP/1.1 101 Switching Protocols", "accept True", "frame 130 5 early"}},
       {"7", {"status none"}},
   };
   for (auto &c : cases) {
      EchoOwner owner;
      owner.sizes = {5};
      int port = listen(&owner);
      Child py({kTimeout, "20", kPython, "-c", kPyEarly, std::to_string(port), c.version});
      EXPECT_EQ(pumpUntilExit(py), 0) << c.version;
      EXPECT_EQ(py.lines(), c.lines) << c.version;
      if (owner.conn != nullptr) {
         AsyncSocket_Close(owner.conn);
      }
      AsyncSocket_Close(listener_);
      listener_ = nullptr;
   }
}

TEST_F(WebSocketServerTest, CurlAnswers)
{
   std::string big = "-H 'X-Big: " + std::string(9000, 'a') + "'";
   std::unique_ptr<WebSocketHttpRequest> page(WebSocketHttpRequestCreate());
   WebSocketServerBuildCertPage(page.get());
   std::string pageText(page->text, page->len);
   std::string bodyLen = std::to_string(pageText.size() - pageText.find("\r\n\r\n") - 4);
   struct {
      std::string args;
      std::string path;
      std::string want;
   } cases[] = {
       {"-X POST -d x", "/x", "403 0"},
       {"", "/x", "404 0"},
       {big, "/x", "413 0"},
       {"", "/certAccept.html", "200 " + bodyLen},
       {"", "/a/certAccept.html?numPages=3", "200 " + bodyLen},
   };
   for (auto &c : cases) {
      EchoOwner owner;
      int port = listen(&owner);
      std::string cmd = std::string(kTimeout) +
                        " 20 /usr/bin/curl -s -o /dev/null -w '%{http_code} %{size_download}\\n' " +
                        c.args + " http://127.0.0.1:" + std::to_string(port) + c.path;
      Child sh({"/bin/sh", "-c", cmd});
      int status = pumpUntilExit(sh);
      /* The 413 ends the connection while curl may still be sending: a reset after the answer. */
      EXPECT_TRUE(status == 0 || (c.want == "413 0" && status == 56)) << status;
      std::vector<std::string> lines = sh.lines();
      ASSERT_EQ(lines.size(), 1u) << c.path;
      EXPECT_EQ(lines[0].substr(0, c.want.size()), c.want) << c.path << " " << c.args.substr(0, 20);
      AsyncSocket_Close(listener_);
      listener_ = nullptr;
   }
}

int acceptAnything(AsyncSocket *, void *, const uint8_t *, size_t, size_t)
{
   return 0;
}

TEST_F(WebSocketServerTest, PrepareRefusesInvalidAlpnPrefixes)
{
   LogCapture log;
   struct {
      const char *prefix;
      AsyncSocketAlpnHandoffCb fn;
      bool ok;
   } cases[] = {
       {nullptr, nullptr, true},
       {"\x08"
        "fla",
        acceptAnything, true},
       {"\x0e"
        "abcdefghijklmn",
        acceptAnything, true},
       {"\x01", acceptAnything, true},
       {"", acceptAnything, false},
       {"\x02"
        "abc",
        acceptAnything, false},
       {"\x0f"
        "abcdefghijklmno",
        acceptAnything, false},
       {"\x08"
        "fla",
        nullptr, false},
   };
   int refused = 0;
   for (auto &c : cases) {
      AsyncSocket *l = AsyncSocket_PrepareListenWebSocket(true, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, c.fn, c.prefix);
      EXPECT_EQ(l != nullptr, c.ok) << (c.prefix != nullptr ? c.prefix + 1 : "none");
      refused += !c.ok;
      if (l != nullptr) {
         EXPECT_EQ(AsyncSocket_GetState(l), ASOCKSTATE_LISTENING);
         AsyncSocket_Close(l);
      }
   }
   EXPECT_EQ(log.count("AsyncSocket_PrepareListenWebSocket: Invalid TLS ALPN"), refused);
}

TEST_F(WebSocketServerTest, RegisterFailuresFreeOrKeepTheListener)
{
   EchoOwner owner;
   int port = listen(&owner);
   int err = 0;
   /* Listening already. */
   EXPECT_EQ(AsyncSocket_RegisterListenWebSocket(listener_, "127.0.0.1", 0, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_RegisterListenWebSocket(nullptr, "127.0.0.1", 0, nullptr, &err), nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   /* The port is taken: the prepared object goes (the sanitizer build sees a leak otherwise). */
   AsyncSocket *second = AsyncSocket_PrepareListenWebSocket(
       false, nullptr, EchoOwner::onConnect, &owner, nullptr, nullptr, nullptr, nullptr, nullptr);
   ASSERT_NE(second, nullptr);
   err = 0;
   EXPECT_EQ(AsyncSocket_RegisterListenWebSocket(second, "127.0.0.1", static_cast<unsigned>(port),
                                                 nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_BINDADDRINUSE);
   EXPECT_EQ(AsyncSocket_GetState(listener_), ASOCKSTATE_LISTENING);
}

/* Two connections in turn over the UNIX-domain socket, each echoing 1 and 100000 bytes. */
constexpr char kPyUnixClient[] = R"(
import asyncio, sys, websockets
async def main():
    for round in range(2):
        async with websockets.unix_connect(sys.argv[1], 'ws://localhost/uds/%d' % round,
                                           subprotocols=['binary'], ping_interval=None,
                                           max_size=None, open_timeout=10,
                                           close_timeout=5) as ws:
            for n in (1, 100000):
                data = bytes((i * 7) & 255 for i in range(n))
                await ws.send(data)
                back = await asyncio.wait_for(ws.recv(), 10)
                print('echo', round, n, back == data, flush=True)
asyncio.run(main())
)";

TEST_F(WebSocketServerTest, UnixDomainListenerEchoesAndCounts)
{
   char dir[] = "/tmp/wsUdsXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string path = std::string(dir) + "/ws.sock";
   EchoOwner owner;
   owner.sizes = {1, 100000};
   int err = -1;
   listener_ = AsyncSocket_ListenWebSocketUDS(path.c_str(), false, nullptr, EchoOwner::onConnect,
                                              &owner, nullptr, &err);
   ASSERT_NE(listener_, nullptr);
   EXPECT_EQ(err, ASOCKERR_SUCCESS);
   AsyncSocket_SetErrorFn(listener_, EchoOwner::onError, &owner);
   /* The owner starts over for the second connection once the first ended. */
   Child py({kTimeout, "30", kPython, "-c", kPyUnixClient, path});
   for (int i = 0; i < 3000 && !py.exited(); i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
      if (owner.done) {
         owner.done = false;
         owner.next = 0;
      }
   }
   EXPECT_EQ(py.stop(2000), 0);
   std::vector<std::string> want = {"echo 0 1 True", "echo 0 100000 True", "echo 1 1 True",
                                    "echo 1 100000 True"};
   EXPECT_EQ(py.lines(), want);
   EXPECT_EQ(owner.connects, 2);
   EXPECT_EQ(owner.uri, "/uds/1");
   EXPECT_EQ(AsyncSocket_WebSocketGetNumAccepted(listener_), 2u);
   AsyncSocket_Close(listener_);
   listener_ = nullptr;
   /* A second listener on the same path is refused while the file is there. */
   EXPECT_EQ(AsyncSocket_ListenWebSocketUDS(path.c_str(), false, nullptr, EchoOwner::onConnect,
                                            &owner, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_BINDADDRINUSE);
   unlink(path.c_str());
   rmdir(dir);
}

/*
 * A plain TCP exchange first (a line and its answer), then the WebSocket handshake on the same
 * connection.
 */
constexpr char kPyUpgradeClient[] = R"(
import asyncio, socket, sys, websockets
async def main():
    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
    s.sendall(b'HELLO\n')
    got = b''
    while len(got) < 3:
        got += s.recv(3 - len(got))
    print('plain', got.decode().strip(), flush=True)
    s.setblocking(False)
    async with websockets.connect('ws://127.0.0.1/up?x=1', sock=s, subprotocols=['p2'],
                                  ping_interval=None, max_size=None, open_timeout=10,
                                  close_timeout=5) as ws:
        print('protocol', ws.subprotocol, flush=True)
        for n in (1, 100000):
            data = bytes((i * 7) & 255 for i in range(n))
            await ws.send(data)
            back = await asyncio.wait_for(ws.recv(), 10)
            print('echo', n, back == data, flush=True)
asyncio.run(main())
)";

TEST_F(WebSocketServerTest, UpgradeConnectedTcpSocketInPlace)
{
   EchoOwner echo;
   echo.sizes = {1, 100000};
   PlainThenUpgrade plain;
   plain.echo = &echo;
   static const char *const protocols[] = {"p1", "p2", nullptr};
   plain.protocols = protocols;
   int err = -1;
   AsyncSocket *tcpListener =
       AsyncSocket_Listen("127.0.0.1", 0, PlainThenUpgrade::onAccept, &plain, nullptr, &err);
   ASSERT_NE(tcpListener, nullptr);
   Child py({kTimeout, "30", kPython, "-c", kPyUpgradeClient,
             std::to_string(AsyncSocket_GetPort(tcpListener))});
   for (int i = 0; i < 3000 && !py.exited(); i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   EXPECT_EQ(py.stop(2000), 0);
   std::vector<std::string> want = {"plain OK", "protocol p2", "echo 1 True", "echo 100000 True"};
   EXPECT_EQ(py.lines(), want);
   EXPECT_EQ(plain.upgradeErr, ASOCKERR_SUCCESS);
   EXPECT_NE(plain.ws, nullptr);
   EXPECT_EQ(echo.connects, 1);
   EXPECT_EQ(echo.protocol, "p2");
   EXPECT_EQ(echo.uri, "/up?x=1");
   EXPECT_TRUE(plain.errors.empty());
   if (echo.conn != nullptr) {
      AsyncSocket_Close(echo.conn);
   }
   AsyncSocket_Close(tcpListener);
}

TEST_F(WebSocketServerTest, UpgradeRefusesSocketsThatAreNotConnected)
{
   LogCapture log;
   static const char *const protocols[] = {"binary", nullptr};
   int err = 0;
   AsyncSocket *tcpListener = AsyncSocket_Listen(
       "127.0.0.1", 0, [](AsyncSocket *, void *) {}, nullptr, nullptr, &err);
   ASSERT_NE(tcpListener, nullptr);
   AsyncSocket *connecting = AsyncSocket_Connect(
       "127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(tcpListener)),
       [](AsyncSocket *, void *) {}, nullptr, 0, nullptr, &err);
   ASSERT_NE(connecting, nullptr);
   ASSERT_EQ(AsyncSocket_GetState(connecting), ASOCKSTATE_CONNECTING);
   for (AsyncSocket *asock : {tcpListener, connecting}) {
      err = 0;
      EXPECT_EQ(AsyncSocket_UpgradeToWebSocket(asock, protocols, nullptr, nullptr, false, nullptr,
                                               nullptr, &err),
                nullptr);
      EXPECT_EQ(err, ASOCKERR_NOTCONNECTED);
   }
   EXPECT_EQ(log.count(") state is not connected"), 2);
   /* The protocol list is required. */
   const char *const none[] = {nullptr};
   for (const char *const *list : {static_cast<const char *const *>(nullptr), none}) {
      err = 0;
      EXPECT_EQ(AsyncSocket_UpgradeToWebSocket(connecting, list, nullptr, nullptr, false, nullptr,
                                               nullptr, &err),
                nullptr);
      EXPECT_EQ(err, ASOCKERR_INVALID);
   }
   EXPECT_EQ(AsyncSocket_UpgradeToWebSocket(nullptr, protocols, nullptr, nullptr, false, nullptr,
                                            nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   AsyncSocket_Close(connecting);
   AsyncSocket_Close(tcpListener);
}

} // namespace
