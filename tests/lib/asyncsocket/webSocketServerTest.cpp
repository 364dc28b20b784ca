// The WebSocket listener on the poll loop against real peers: Python's websockets client (echo
// of every frame-length form, subprotocol choice, close status mapping), a raw Python client
// that sends frames in the same segment as its request, and curl for the HTTP answers.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vlkPoll.h"
#include "webSocket.h"
#include "wsPeer.h"

namespace {

using namespace wspeer;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTimeout[] = "/usr/bin/timeout";
const std::vector<size_t> kEchoSizes = {1, 125, 126, 65535, 65536, 100000};

/* The owner of the listener: echoes each expected size back as one send. */
struct EchoOwner {
   std::vector<size_t> sizes;
   size_t next = 0;
   std::vector<uint8_t> buf;
   AsyncSocket *conn = nullptr;
   std::string protocol;
   std::string uri;
   uint16_t closeStatus = 0;
   int lastError = 0;
   int errors = 0;
   bool done = false;

   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<EchoOwner *>(cd);
      o->errors++;
      if (asock == o->conn) {
         o->lastError = err;
         o->closeStatus = AsyncSocket_GetWebSocketCloseStatus(asock);
         o->conn = nullptr;
         o->done = true;
      }
      AsyncSocket_Close(asock);
   }

   void armNext(AsyncSocket *asock)
   {
      if (next < sizes.size()) {
         buf.assign(sizes[next], 0);
         EXPECT_EQ(AsyncSocket_Recv(asock, buf.data(), static_cast<int>(buf.size()), onRecv, this),
                   ASOCKERR_SUCCESS);
      } else {
         /* Wait for the close frame. */
         buf.assign(1, 0);
         AsyncSocket_Recv(asock, buf.data(), 1, onRecv, this);
      }
   }

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<EchoOwner *>(cd);
      o->conn = asock;
      AsyncSocket_SetErrorFn(asock, onError, o);
      /* The close frame answering the peer's goes out before the connection ends. */
      AsyncSocket_SetCloseOptions(asock, 1000, nullptr);
      o->protocol = AsyncSocket_GetWebSocketProtocol(asock);
      o->uri = AsyncSocket_GetWebSocketURI(asock);
      o->armNext(asock);
   }

   static void onRecv(void *data, int len, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<EchoOwner *>(cd);
      auto *copy = new std::vector<uint8_t>(static_cast<uint8_t *>(data),
                                            static_cast<uint8_t *>(data) + len);
      AsyncSocket_Send(
          asock, copy->data(), len,
          [](void *, int, AsyncSocket *, void *c) {
             delete static_cast<std::vector<uint8_t> *>(c);
          },
          copy);
      o->next++;
      o->armNext(asock);
   }
};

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

   /* Runs the poll loop until the child exits (bounded), returns its exit status. */
   int pumpUntilExit(Child &child, std::atomic<bool> *stop = nullptr)
   {
      for (int i = 0; i < 3000 && !child.exited(); i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
         if (stop != nullptr && *stop) {
            break;
         }
      }
      return child.stop(2000);
   }

   AsyncSocket *listener_ = nullptr;
};

constexpr char kPyClient[] = R"(
import asyncio, sys, websockets
async def main():
    port, sizes, code = int(sys.argv[1]), [int(x) for x in sys.argv[2].split(',')], int(sys.argv[3])
    async with websockets.connect('ws://127.0.0.1:%d/flarn/x?vauth=tok' % port,
                                  subprotocols=['a', 'binary'], ping_interval=None,
                                  max_size=None, open_timeout=10, close_timeout=5) as ws:
        print('protocol', ws.subprotocol, flush=True)
        for n in sizes:
            data = bytes((i * 7) & 255 for i in range(n))
            await ws.send(data)
            back = await asyncio.wait_for(ws.recv(), 10)
            print('echo', n, back == data, flush=True)
        await ws.close(code=code)
        print('closed', ws.close_code, flush=True)
asyncio.run(main())
)";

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

} // namespace
