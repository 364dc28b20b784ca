// The WebSocket codec and handshake texts against real peers over loopback: Python's
// websockets client and server, curl, a raw Python socket that checks the wire bytes, and
// tinyproxy for CONNECT with and without Basic credentials.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "peerCommand.h"
#include "webSocket.h"
#include "webSocketClientHello.h"
#include "wsPeer.h"
#include "wsPythonPeers.h"

namespace {

using namespace wspeer;

// Drives the codec and the handshake builders over loopback sockets with foreign programs at the
// other end. For the server tests serveOne() runs in a thread, answers one connection and leaves
// its findings in a ServerResult, while the main thread starts the peer and compares what it
// prints. For the client tests clientHandshake() upgrades a connected socket, after proxyConnect()
// where a proxy is used, and echoAndClose() exchanges the frames. Bytes read past the header of an
// upgrade request or answer go to the Endpoint's decoder before any frame is received, or the
// first frame would lose its start.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTimeout[] = "/usr/bin/timeout";
constexpr char kPeerTimeoutS[] = "30";
// The pairs 125/126 and 65535/65536 lie on both sides of the points where a frame's length field
// grows.
const std::vector<size_t> kEchoSizes = {1, 125, 126, 65535, 65536, 100000};

std::string sizesArg()
{
   std::string s;
   for (size_t n : kEchoSizes) {
      s += (s.empty() ? "" : ",") + std::to_string(n);
   }
   return s;
}

/* What the test server saw of one connection. */
struct ServerResult {
   // Stays Invalid when no connection arrives in time, so this value does not prove that a request
   // was read.
   WebSocketServerAction action = WebSocketServerAction::Invalid;
   bool echoed = false;
   uint16_t closeStatus = 0;
   WebSocketDecodeError error = WebSocketDecodeError::None;
   std::string uri;
};

/*
 * Serves one connection: answers the request as a listener does; for an upgrade, echoes each of
 * echoSizes as one frame, then answers the peer's close frame.
 */
ServerResult serveOne(int lfd, const std::vector<size_t> &echoSizes)
{
   ServerResult res;
   Fd conn = acceptWithin(lfd, kIoTimeoutMs);
   if (conn.fd < 0) {
      return res;
   }
   std::unique_ptr<WebSocketHttpRequest> buf(WebSocketHttpRequestCreate());
   size_t headerLen = 0;
   if (!readHeader(conn.fd, buf.get(), &headerLen)) {
      // NotFound stands in here for a header that could not be read; the peer is sent the
      // too-large status, which curl shows as 413.
      res.action = WebSocketServerAction::NotFound;
      WebSocketServerBuildRefusal(buf.get(), kWebSocketStatusTooLarge);
      writeAll(conn.fd, buf->text, buf->len);
      return res;
   }
   Endpoint ep(conn.fd, true);
   uint8_t tail[kWebSocketHttpBufBytes];
   size_t tailLen = WebSocketHttpRequestSplitTail(buf.get(), headerLen, tail, sizeof tail);
   ep.decoder().rawAppend(tail, tailLen);
   WebSocketUpgradeRequest req;
   // Parsing comes before every build call, since the request and the answer share buf.
   res.action = WebSocketServerParseRequest(buf.get(), webSocketDefaultProtocols, &req);
   switch (res.action) {
   case WebSocketServerAction::Invalid:
      // Nothing is written: the peer just sees the connection end, as version 7 does in the raw
      // test.
      return res;
   case WebSocketServerAction::Forbidden:
      WebSocketServerBuildRefusal(buf.get(), kWebSocketStatusForbidden);
      writeAll(conn.fd, buf->text, buf->len);
      return res;
   case WebSocketServerAction::NotFound:
      WebSocketServerBuildRefusal(buf.get(), kWebSocketStatusNotFound);
      writeAll(conn.fd, buf->text, buf->len);
      return res;
   case WebSocketServerAction::CertPage:
      WebSocketServerBuildCertPage(buf.get());
      writeAll(conn.fd, buf->text, buf->len);
      return res;
   case WebSocketServerAction::Upgrade:
      break;
   }
   res.uri = req.uri.get();
   WebSocketServerBeginResponse(buf.get());
   if (!WebSocketServerFinishResponse(buf.get(), nullptr, req.protocol, req.clientKey.get()) ||
       !writeAll(conn.fd, buf->text, buf->len)) {
      return res;
   }
   res.echoed = true;
   for (size_t n : echoSizes) {
      std::vector<uint8_t> got;
      WebSocketDecode r = ep.receive(n, got);
      if (got.size() != n || !ep.sendBinary(got)) {
         res.echoed = false;
         res.error = ep.decoder().error();
         // After a decoder error nothing more is read and the connection ends without a close
         // reply. Any other shortfall, such as an early close frame, leaves the loop and goes on
         // to the close stage.
         if (r != WebSocketDecode::Error) {
            break;
         }
         return res;
      }
   }
   std::vector<uint8_t> rest;
   // So many bytes never arrive, so receive() is left to end on something other than the count,
   // such as the close frame or an error.
   WebSocketDecode r = ep.receive(SIZE_MAX, rest);
   res.error = ep.decoder().error();
   if (r == WebSocketDecode::Close) {
      res.closeStatus = ep.decoder().closeStatus();
      // The status is mapped first: a peer's 1006 or 1015, which may not appear in a close frame,
      // is answered with 1002.
      ep.sendClose(WebSocketCloseReplyStatus(res.closeStatus));
   }
   return res;
}

class ServerPeerTest : public ::testing::TestWithParam<int> {};

TEST_P(ServerPeerTest, PythonClientEchoAndCloseStatus)
{
   int closeCode = GetParam();
   int port = 0;
   Fd lfd = listenLoopback(&port);
   // A fatal check has its place before the thread starts. Once the thread runs, a return before
   // join() would destroy a joinable std::thread and end the program, so the checks from there on
   // use EXPECT.
   ASSERT_GE(lfd.fd, 0);
   ServerResult res;
   std::thread server([&] { res = serveOne(lfd.fd, kEchoSizes); });
   Child py({kTimeout, kPeerTimeoutS, kPython, "-c", kPyClient, std::to_string(port), sizesArg(),
             std::to_string(closeCode)});
   EXPECT_EQ(py.readLine(), "protocol binary");
   for (size_t n : kEchoSizes) {
      EXPECT_EQ(py.readLine(), "echo " + std::to_string(n) + " True");
   }
   EXPECT_EQ(py.readLine(), "closed " + std::to_string(WebSocketCloseReplyStatus(closeCode)));
   EXPECT_EQ(py.stop(), 0);
   // The server thread writes res until this join, so it is read only afterwards.
   server.join();
   EXPECT_EQ(res.action, WebSocketServerAction::Upgrade);
   EXPECT_TRUE(res.echoed);
   EXPECT_EQ(res.uri, "/flarn/x?vauth=tok");
   EXPECT_EQ(res.closeStatus, closeCode);
}

INSTANTIATE_TEST_SUITE_P(CloseCodes, ServerPeerTest, ::testing::Values(1000, 1001, 4000));

/*
 * Raw peer: sends a request with the given version, and when upgraded one masked frame and a
 * close frame with closeCode; prints the status line, the server frame's second byte (mask bit and
 * length) and the close reply's status.
 */
constexpr char kPyRaw[] = R"(
import os, socket, struct, sys
port, version, code, masked = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] == '1'
s = socket.create_connection(('127.0.0.1', port), timeout=10)
s.sendall(('GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
           'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n'
           'Sec-WebSocket-Version: %s\r\n\r\n' % version).encode())
head = b''
while b'\r\n\r\n' not in head:
    b = s.recv(1)
    if not b:
        print('status none', flush=True)
        sys.exit(0)
    head += b
print('status', head.split(b'\r\n')[0].decode(), flush=True)
def frame(op, payload):
    if not masked:
        return bytes([0x80 | op, len(payload)]) + payload
    key = os.urandom(4)
    return bytes([0x80 | op, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
s.sendall(frame(2, b'hello'))
def recvn(n):
    out = b''
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            return None
        out += b
    return out
h = recvn(2)
if h is None:
    print('dropped', flush=True)
    sys.exit(0)
print('frame', h[0], h[1], recvn(h[1] & 0x7f).decode(), flush=True)
s.sendall(frame(8, struct.pack('>H', code)))
h = recvn(2)
print('close', h[0], h[1], struct.unpack('>H', recvn(2))[0], flush=True)
)";

TEST(ServerRawPeerTest, VersionsMaskingOnTheWireAndCloseMapping)
{
   // Frame bytes are printed in decimal: 130 is 0x82, a final binary frame, and 5 is the length
   // with the mask bit clear; 136 is 0x88, a close frame, whose 2 payload bytes hold the status.
   // Version 8 is accepted like 13, version 7 gets no answer, and an unmasked client frame drops
   // the connection.
   struct {
      const char *version;
      int closeCode;
      bool masked;
      std::vector<std::string> lines;
   } cases[] = {
       {"13",
        1006,
        true,
        {"status HTTP/1.1 101 Switching Protocols", "frame 130 5 hello", "close 136 2 1002"}},
       {"8",
        1015,
        true,
        {"status HTTP/1.1 101 Switching Protocols", "frame 130 5 hello", "close 136 2 1002"}},
       {"7", 1000, true, {"status none"}},
       {"13", 1000, false, {"status HTTP/1.1 101 Switching Protocols", "dropped"}},
   };
   for (auto &c : cases) {
      int port = 0;
      Fd lfd = listenLoopback(&port);
      ASSERT_GE(lfd.fd, 0);
      ServerResult res;
      // Five is the length of the peer's hello, so serveOne() echoes it as one frame and then
      // waits for the close.
      std::thread server([&] { res = serveOne(lfd.fd, {5}); });
      Child py({kTimeout, kPeerTimeoutS, kPython, "-c", kPyRaw, std::to_string(port), c.version,
                std::to_string(c.closeCode), c.masked ? "1" : "0"});
      for (const std::string &line : c.lines) {
         EXPECT_EQ(py.readLine(), line) << c.version << " " << c.closeCode;
      }
      EXPECT_EQ(py.stop(), 0);
      server.join();
      if (!c.masked) {
         EXPECT_EQ(res.error, WebSocketDecodeError::Unmasked);
      }
   }
}

std::string curl(const std::string &args)
{
   std::string cmd = std::string(kTimeout) +
                     " 20 curl -s -o /dev/null -w '%{http_code} %{size_download}' " + args;
   return peerOutput(cmd);
}

TEST(ServerCurlTest, RefusalsAndCertificatePage)
{
   std::unique_ptr<WebSocketHttpRequest> page(WebSocketHttpRequestCreate());
   WebSocketServerBuildCertPage(page.get());
   std::string text(page->text, page->len);
   // The expected body size is what follows the empty line: the total less the terminator's
   // position and its 4 bytes. With the terminator at 100 in a 300-byte page it would be 196.
   std::string bodyLen = std::to_string(text.size() - text.find("\r\n\r\n") - 4);
   std::string bigHeader = "-H 'X-Big: " + std::string(9000, 'a') + "'";
   struct {
      std::string args;
      std::string want;
   } cases[] = {
       {"-X POST -d x", "403 0"}, {"", "404 0"},          {bigHeader, "413 0"},
       {"", "200 " + bodyLen},    {"", "200 " + bodyLen},
   };
   // Matched to cases by index, so both arrays must keep the same order. The last two show that
   // the page is found at the root, and also in a subdirectory with a query.
   const char *paths[] = {"/x", "/x", "/x", "/certAccept.html", "/a/certAccept.html?numPages=3"};
   for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      int port = 0;
      Fd lfd = listenLoopback(&port);
      ASSERT_GE(lfd.fd, 0);
      std::thread server([&] { serveOne(lfd.fd, {}); });
      EXPECT_EQ(curl(cases[i].args + " http://127.0.0.1:" + std::to_string(port) + paths[i]),
                cases[i].want)
          << paths[i] << " " << cases[i].args.substr(0, 20);
      server.join();
   }
}

/* Reads one whole TLS record (as the listener's peek does) and walks it for the prefix. */
bool clientHelloMatches(int lfd, const char *prefix, size_t *offset, std::vector<uint8_t> *rec)
{
   Fd conn = acceptWithin(lfd, kIoTimeoutMs);
   uint8_t header[kWebSocketTlsRecordHeaderBytes];
   size_t got = 0;
   while (conn.fd >= 0 && got < sizeof header) {
      // A socket read may return fewer bytes than asked for, so both parts of the record are
      // gathered in loops.
      size_t n = readSome(conn.fd, header + got, sizeof header - got);
      if (n == 0) {
         return false;
      }
      got += n;
   }
   // The result covers the whole record, header included, which is why got is not reset below.
   // Zero means there is no handshake record to walk.
   size_t total = WebSocketParseTLSHandShake(header);
   if (total == 0) {
      return false;
   }
   rec->assign(header, header + sizeof header);
   rec->resize(total);
   while (got < total) {
      size_t n = readSome(conn.fd, rec->data() + got, total - got);
      if (n == 0) {
         return false;
      }
      got += n;
   }
   return WebSocketParseTLSClientHello(rec->data(), rec->size(), prefix, offset);
}

TEST(ClientHelloPeerTest, OpensslAlpnOffers)
{
   struct {
      const char *alpn;
      bool match;
   } cases[] = {{"h2,flarn-v2", true}, {"flarn-v", false}, {"flarn-v22", false}, {"h2", false}};
   for (auto &c : cases) {
      int port = 0;
      Fd lfd = listenLoopback(&port);
      ASSERT_GE(lfd.fd, 0);
      bool matched = false;
      size_t offset = 0;
      std::vector<uint8_t> rec;
      std::thread server([&] {
         // The prefix is an ALPN entry's length byte, 8, and the start of its name. flarn-v2 has 8
         // characters and matches; flarn-v has 7 and flarn-v22 has 9, so the length byte alone
         // rejects them. The literal is split because f is a hex digit.
         matched = clientHelloMatches(lfd.fd,
                                      "\x08"
                                      "fla",
                                      &offset, &rec);
      });
      std::string cmd = std::string(kTimeout) +
                        " 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " -alpn " + c.alpn + " -servername h.example </dev/null >/dev/null 2>&1";
      // openssl never gets an answer to its hello, so its exit status says nothing about the
      // match.
      int rc = system(cmd.c_str());
      (void)rc;
      server.join();
      EXPECT_EQ(matched, c.match) << c.alpn;
      if (matched) {
         // offset points just past the matched prefix, at the rest of the name: after fla come the
         // five characters rn-v2.
         ASSERT_LE(offset + 5, rec.size());
         EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.data()) + offset, 5), "rn-v2");
      }
   }
}

/* Client handshake over fd (already through any proxy); the answer's verdict. */
WebSocketAnswer clientHandshake(Endpoint &ep, int fd, const std::string &uri,
                                const std::string &host, uint32_t *status)
{
   std::unique_ptr<WebSocketHttpRequest> buf(WebSocketHttpRequestCreate());
   char key[kWebSocketKeyChars + 1];
   if (!WebSocketMakeClientKey(key) ||
       !WebSocketClientBuildUpgradeRequest(buf.get(), uri.c_str(), host.c_str(), key,
                                           webSocketDefaultProtocols)) {
      return WebSocketAnswer::Refused;
   }
   // The build call leaves the header open for further lines; this empty line ends it.
   WebSocketHttpRequestPrintf(buf.get(), "\r\n");
   size_t headerLen = 0;
   if (!writeAll(fd, buf->text, buf->len) || !readHeader(fd, buf.get(), &headerLen)) {
      return WebSocketAnswer::Refused;
   }
   uint8_t tail[kWebSocketHttpBufBytes];
   size_t tailLen = WebSocketHttpRequestSplitTail(buf.get(), headerLen, tail, sizeof tail);
   ep.decoder().rawAppend(tail, tailLen);
   *status = WebSocketHttpStatus(buf->text);
   WebSocketAnswer a = WebSocketClientCheckAnswerHead(buf->text);
   // The head of the answer decides first, and the tail is checked only for an accepted upgrade. A
   // null result there turns Ok into Refused, while status keeps the number received.
   if (a == WebSocketAnswer::Ok &&
       WebSocketClientCheckAnswerTail(buf->text, webSocketDefaultProtocols, key) == nullptr) {
      return WebSocketAnswer::Refused;
   }
   return a;
}

/* CONNECT through a proxy on fd; its verdict. */
WebSocketProxyAnswer proxyConnect(int fd, const std::string &proxyUrl, const std::string &target)
{
   WebSocketProxy proxy;
   std::unique_ptr<WebSocketHttpRequest> buf(WebSocketHttpRequestCreate());
   size_t headerLen = 0;
   // Remains the verdict if parsing, building, writing or reading fails; && stops at the first
   // failure, so an overflowed request is not sent.
   WebSocketProxyAnswer a = WebSocketProxyAnswer::Failed;
   if (WebSocketProxyParse(proxyUrl.c_str(), &proxy) &&
       WebSocketProxyBuildConnect(buf.get(), target.c_str(), &proxy) && !buf->overflow &&
       writeAll(fd, buf->text, buf->len) && readHeader(fd, buf.get(), &headerLen)) {
      a = WebSocketProxyCheckAnswer(buf->text);
   }
   // Runs on every path, including a failed parse.
   WebSocketProxyClear(&proxy);
   return a;
}

struct PythonServer {
   Child child{{kTimeout, kPeerTimeoutS, kPython, "-c", kPyServer}};
   int port = 0;

   PythonServer()
   {
      // Waits for the child to print its port, after which it can be connected to. The port stays
      // 0 if another line comes, and the tests check for that.
      std::string line = child.readLine();
      if (line.rfind("port ", 0) == 0) {
         port = std::stoi(line.substr(5));
      }
   }
   ~PythonServer() { child.terminate(); }
};

void echoAndClose(Endpoint &ep)
{
   for (size_t n : kEchoSizes) {
      ASSERT_TRUE(ep.sendBinary(pattern(n)));
      std::vector<uint8_t> got;
      ep.receive(n, got);
      ASSERT_EQ(got, pattern(n)) << n;
   }
   // The client closes first here; the peer's close frame must then carry the same status.
   ASSERT_TRUE(ep.sendClose(WS_CLOSE_NORMAL));
   std::vector<uint8_t> rest;
   EXPECT_EQ(ep.receive(SIZE_MAX, rest), WebSocketDecode::Close);
   EXPECT_EQ(ep.decoder().closeStatus(), WS_CLOSE_NORMAL);
}

TEST(ClientPeerTest, PythonServerEchoPathAndErrorAnswers)
{
   PythonServer server;
   ASSERT_GT(server.port, 0);
   std::string host = "127.0.0.1:" + std::to_string(server.port);
   {
      Fd fd = connectLoopback(server.port);
      Endpoint ep(fd.fd, false);
      uint32_t status = 0;
      ASSERT_EQ(clientHandshake(ep, fd.fd, "/flarn/x?vauth=tok", host, &status),
                WebSocketAnswer::Ok);
      EXPECT_EQ(status, 101u);
      EXPECT_EQ(server.child.readLine(), "path /flarn/x?vauth=tok");
      echoAndClose(ep);
   }
   struct {
      const char *path;
      WebSocketAnswer want;
      uint32_t status;
   } errors[] = {{"/missing", WebSocketAnswer::NotFound, 404},
                 {"/busy", WebSocketAnswer::TooManyConnections, 429}};
   for (auto &e : errors) {
      Fd fd = connectLoopback(server.port);
      Endpoint ep(fd.fd, false);
      uint32_t status = 0;
      EXPECT_EQ(clientHandshake(ep, fd.fd, e.path, host, &status), e.want) << e.path;
      EXPECT_EQ(status, e.status) << e.path;
   }
}

/* tinyproxy on loopback with a private configuration, optionally requiring credentials. */
struct Tinyproxy {
   std::string conf;
   int port = 0;
   std::unique_ptr<Child> child;

   explicit Tinyproxy(bool auth)
   {
      {
         // Listening briefly yields a free port number; the block closes the probe so that
         // tinyproxy can bind the port itself.
         Fd probe = listenLoopback(&port);
      }
      // mkstemp overwrites the six X characters, so this must be a writable array; conf takes the
      // name afterwards.
      char path[] = "/tmp/vlkTinyproxyXXXXXX";
      int fd = mkstemp(path);
      conf = path;
      std::string text = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 20\nAllow 127.0.0.1\nLogLevel Critical\n"
                         "MaxClients 8\n" +
                         (auth ? "BasicAuth vlkuser s3cret\n" : "");
      EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
      child = std::make_unique<Child>(std::vector<std::string>{
          kTimeout, kPeerTimeoutS, "/usr/bin/tinyproxy", "-d", "-c", conf});
      // Up to 100 tries 20 ms apart give the proxy about 2 seconds to start listening. If it never
      // does, the constructor still returns and the test's own connect check fails.
      for (int i = 0; i < 100; i++) {
         Fd c = connectLoopback(port);
         if (c.fd >= 0) {
            break;
         }
         usleep(20 * 1000);
      }
   }
   ~Tinyproxy()
   {
      child->terminate();
      // The proxy is stopped before its configuration file is removed.
      child->stop(3000);
      unlink(conf.c_str());
   }
};

TEST(ClientProxyPeerTest, ConnectThroughTinyproxyWithAndWithoutCredentials)
{
   if (access("/usr/bin/tinyproxy", X_OK) != 0) {
      GTEST_SKIP() << "tinyproxy is not installed";
   }
   PythonServer server;
   ASSERT_GT(server.port, 0);
   std::string target = "127.0.0.1:" + std::to_string(server.port);
   struct {
      bool auth;
      std::string credentials;
      WebSocketProxyAnswer want;
   } cases[] = {
       {false, "", WebSocketProxyAnswer::Ok},
       {true, "", WebSocketProxyAnswer::NeedsAuth},
       /* tinyproxy answers wrong credentials with 401, which is no request for credentials. */
       {true, "vlkuser:wrong@", WebSocketProxyAnswer::Failed},
       {true, "vlkuser:s3cret@", WebSocketProxyAnswer::Ok},
   };
   for (auto &c : cases) {
      // A fresh proxy for each row. Declared ahead of fd, it is destroyed after it, so the
      // connection closes before the proxy is stopped.
      Tinyproxy proxy(c.auth);
      Fd fd = connectLoopback(proxy.port);
      ASSERT_GE(fd.fd, 0);
      // Non-empty credentials bring their own @, so plain joining gives a valid URL with or
      // without them.
      std::string url = "http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port);
      ASSERT_EQ(proxyConnect(fd.fd, url, target), c.want) << c.credentials << c.auth;
      if (c.want != WebSocketProxyAnswer::Ok) {
         continue;
      }
      Endpoint ep(fd.fd, false);
      uint32_t status = 0;
      ASSERT_EQ(clientHandshake(ep, fd.fd, "/via/proxy", target, &status), WebSocketAnswer::Ok);
      // Rounds refused by the proxy never reach the server, so its next line belongs to this
      // round.
      EXPECT_EQ(server.child.readLine(), "path /via/proxy");
      echoAndClose(ep);
   }
}

} // namespace
