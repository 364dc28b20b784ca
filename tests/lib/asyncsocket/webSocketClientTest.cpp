// The WebSocket client on the poll loop against Python's websockets server, directly and through
// tinyproxy, with the server's error answers mapped to their codes, and the full connect with its
// host-name override and upgrade hooks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vlkPoll.h"
#include "webSocket.h"
#include "wsClientOwner.h"
#include "wsPeer.h"
#include "wsPythonPeers.h"

namespace {

using namespace wspeer;

// Drives the WebSocket client through whole connections against a Python server that each test
// starts as its own child process. The fixture learns the port from the server's first output
// line, opens sockets through connect and turns the poll loop with pump until an owner's flag
// shows that its callbacks have run. Owner structs carry the state of one connection and also
// decide when it is received from, cancelled or closed. Later tests add hooks around the HTTP
// upgrade, and the last one works the same kind of socket through its blocking calls.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTimeout[] = "/usr/bin/timeout";
// The sizes sit on both sides of the frame length encodings: 125 is the last that fits the 7-bit
// field, 126 to 65535 take a 16-bit length, and 65536 is the first to need 64 bits.
const std::vector<size_t> kEchoSizes = {1, 125, 126, 65535, 65536, 100000};

/* Greets first: the server's "hi" arrives right behind its 101. */
struct GreetOwner {
   uint8_t buf[2] = {};
   bool got = false;
   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<GreetOwner *>(cd);
      // Asks for both bytes in one receive, from inside the connect callback, so bytes that came
      // with the upgrade answer must still be there to deliver.
      AsyncSocket_Recv(asock, o->buf, 2, onRecv, o);
   }
   static void onRecv(void *, int, AsyncSocket *asock, void *cd)
   {
      static_cast<GreetOwner *>(cd)->got = true;
      AsyncSocket_Close(asock);
   }
   static void onError(int, AsyncSocket *asock, void *) { AsyncSocket_Close(asock); }
};

/*
 * Takes the server's "hi" a byte at a time: the first byte's receive is cancelled in its
 * callback, so the second waits decoded in the socket until the test asks for it outside any
 * callback; that receive's callback closes the socket.
 */
struct BytewiseOwner {
   uint8_t buf[2] = {};
   int got = 0;
   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<BytewiseOwner *>(cd);
      AsyncSocket_Recv(asock, o->buf, 1, onFirst, o);
   }
   static void onFirst(void *, int, AsyncSocket *asock, void *cd)
   {
      static_cast<BytewiseOwner *>(cd)->got = 1;
      // Left in place, the receive would take the second byte as well, into the same one-byte
      // buffer.
      AsyncSocket_CancelRecvEx(asock, nullptr, nullptr, nullptr, false);
   }
   static void onSecond(void *, int, AsyncSocket *asock, void *cd)
   {
      static_cast<BytewiseOwner *>(cd)->got = 2;
      AsyncSocket_Close(asock);
   }
   static void onError(int, AsyncSocket *asock, void *) { AsyncSocket_Close(asock); }
};

// Gives each test a fresh server, since the child is a member and the test framework builds a new
// fixture per test. Lines read from the server therefore start anew too.
class WebSocketClientTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      std::string line = server_.readLine();
      // Searching backwards from position 0 is a prefix test. For "port 8765", substr(5) gives
      // "8765". With any other line port_ stays 0, which the tests that need the server assert
      // against first.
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

   // Owner must supply static onConnect and onError functions. The error callback can be set only
   // once the socket exists, that is after the connect call has returned; a null socket is passed
   // on for the caller to assert.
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

   // Gives up silently after 1500 turns, so callers check the outcome themselves. The condition is
   // tested before each turn, and one that already holds costs no turn.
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

   // The timeout command ends the server after 30 seconds even if the test never gets to stop it.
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
   // The connect passed no protocol list, so "binary" is what the client offers by default.
   EXPECT_EQ(o.protocol, "binary");
   // The query string must reach the server together with the path.
   EXPECT_EQ(server_.readLine(), "path /flarn/x?vauth=tok");
}

TEST_F(WebSocketClientTest, ErrorAnswersMapped)
{
   ASSERT_GT(port_, 0);
   // Both answers are plain HTTP errors in place of a 101: a 429 has an error code of its own,
   // while the 404 is reported as a failed upgrade. The HTTP status must reach the owner either
   // way.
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

TEST_F(WebSocketClientTest, OwnerClosingInAReceiveOfDecodedBytesLeavesNoDanglingTransport)
{
   ASSERT_GT(port_, 0);
   BytewiseOwner o;
   AsyncSocket *s = connect(url("/greet"), nullptr, &o);
   ASSERT_NE(s, nullptr);
   pump([&] { return o.got == 1; });
   ASSERT_EQ(o.got, 1);
   /* Delivered from the receive call itself; the close inside it ends the transport too, and
    * nothing after it may reach the transport (the sanitizer builds see any use). */
   EXPECT_EQ(AsyncSocket_Recv(s, o.buf + 1, 1, BytewiseOwner::onSecond, &o), ASOCKERR_SUCCESS);
   // No loop turn lies between the receive and this check, so the second byte must have been
   // delivered inside the call. The callback has closed the socket by now, and the test must not
   // touch it again.
   EXPECT_EQ(o.got, 2);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(o.buf), 2), "hi");
}

// Both refusals come back from the call itself as a null socket and an error code, so the loop is
// never turned and the server is not needed.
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
   // Covers an open proxy, one that wants a login and gets none, and one given the right login. An
   // error of 0 means the connection must succeed.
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
         // The inner braces end the probe listener's life before the proxy starts, so that the
         // proxy can bind the port number it was given.
         Fd probe = listenLoopback(&proxyPort);
      }
      char conf[] = "/tmp/vlkTinyproxyXXXXXX";
      int fd = mkstemp(conf);
      std::string text = "Port " + std::to_string(proxyPort) +
                         "\nListen 127.0.0.1\nTimeout 20\nAllow 127.0.0.1\nLogLevel Critical\n" +
                         (c.auth ? "BasicAuth vlkuser s3cret\n" : "");
      ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      // The settings are fully written and the file closed before the proxy is started to read
      // them.
      close(fd);
      Child proxy({kTimeout, "30", "/usr/bin/tinyproxy", "-d", "-c", conf});
      // Waits until the proxy accepts connections, sleeping 20 ms between tries, so about 2
      // seconds at most. Without the wait the client could be refused simply because the proxy is
      // still starting.
      for (int i = 0; i < 100; i++) {
         Fd probe = connectLoopback(proxyPort);
         if (probe.fd >= 0) {
            break;
         }
         usleep(20 * 1000);
      }
      ClientOwner o;
      o.sizes = {1, 70000};
      // The credentials entry is either empty or ends in "@", so it fits in front of the address
      // as the user part of the URL.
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

/* What the hooks of one connect do and saw. */
struct Hooks {
   // Chooses what the hooks do besides counting their calls; Pass lets the connect go on.
   enum Action { Pass, Refuse, CloseInRequest, CloseInResponse } action = Pass;
   int requestCalls = 0;
   int responseCalls = 0;
   bool badLineRefused = false;
   std::string answer;

   static void onRequest(AsyncSocket *asock, WebSocketHttpRequest *req, void *cd)
   {
      auto *h = static_cast<Hooks *>(cd);
      h->requestCalls++;
      // A line break in the value would start a second header line, and a space or an empty string
      // is no valid header name. The flag is true only if all three are refused; the first one
      // accepted ends the chain.
      h->badLineRefused =
          !AsyncSocket_WebSocketHttpAddHeader(req, "X-Vlk-Trace", "a\r\nInjected: 1") &&
          !AsyncSocket_WebSocketHttpAddHeader(req, "X Vlk", "v") &&
          !AsyncSocket_WebSocketHttpAddHeader(req, "", "v");
      // A good header must still be accepted after the refusals. The server echoes its value back,
      // which shows that it was really sent.
      EXPECT_TRUE(AsyncSocket_WebSocketHttpAddHeader(req, "X-Vlk-Trace", "t-42"));
      if (h->action == CloseInRequest) {
         AsyncSocket_Close(asock);
      }
   }
   static int onResponse(AsyncSocket *asock, const WebSocketHttpRequest *answer, void *cd)
   {
      auto *h = static_cast<Hooks *>(cd);
      h->responseCalls++;
      // The text is copied into the owner's string before the close below, as the answer may not
      // outlive the socket.
      h->answer = AsyncSocket_WebSocketHttpText(answer);
      if (h->action == CloseInResponse) {
         AsyncSocket_Close(asock);
      }
      // Only Refuse returns nonzero. After CloseInResponse the hook returns 0, so it must be the
      // close itself that stops the connect.
      return h->action == Refuse ? 1 : 0;
   }
};

class WebSocketClientHelperTest : public WebSocketClientTest {
 protected:
   // The argument block, URL string and err are locals that end with this call, whereas h and o
   // are handed over as client data and must outlive the socket.
   AsyncSocket *connectWithHooks(Hooks *h, ClientOwner *o, const char *hostName)
   {
      std::string u = url("/hooks");
      int err = -1;
      WebSocketConnectArgs args;
      // Sets the defaults first, fd to -1 among them, so only the fields this test cares about are
      // filled in.
      AsyncSocketInitWebSocketConnectArgs(&args);
      args.url = u.c_str();
      args.hostName = hostName;
      args.connectFn = ClientOwner::onConnect;
      args.connectClientData = o;
      args.upgradeRequestHook = Hooks::onRequest;
      args.upgradeResponseHook = Hooks::onResponse;
      args.hookClientData = h;
      args.outError = &err;
      AsyncSocket *s = AsyncSocketConnectWebSocketHelper(&args);
      EXPECT_EQ(err, 0);
      if (s != nullptr) {
         AsyncSocket_SetErrorFn(s, ClientOwner::onError, o);
      }
      return s;
   }
};

TEST_F(WebSocketClientHelperTest, RequestHookAddsHeaderAndHostNameOverridesHost)
{
   ASSERT_GT(port_, 0);
   Hooks h;
   ClientOwner o;
   o.sizes = {1, 70000};
   ASSERT_NE(connectWithHooks(&h, &o, "vlk.example"), nullptr);
   pump([&] { return o.finished; });
   EXPECT_TRUE(o.connected);
   EXPECT_EQ(o.error, 0);
   EXPECT_EQ(o.next, o.sizes.size());
   EXPECT_EQ(h.requestCalls, 1);
   EXPECT_EQ(h.responseCalls, 1);
   EXPECT_TRUE(h.badLineRefused);
   EXPECT_EQ(h.answer.rfind("HTTP/1.1 101", 0), 0u);
   EXPECT_NE(h.answer.find("Sec-WebSocket-Accept:"), std::string::npos);
   EXPECT_EQ(server_.readLine(), "path /hooks");
   // Only the Host header takes the override. The connection still goes to the loopback address in
   // the URL, and the port in the header is the URL's.
   EXPECT_EQ(server_.readLine(), "host vlk.example:" + std::to_string(port_) + " trace t-42");
}

TEST_F(WebSocketClientHelperTest, RefusingResponseHookIsConnectError)
{
   ASSERT_GT(port_, 0);
   Hooks h;
   h.action = Hooks::Refuse;
   ClientOwner o;
   ASSERT_NE(connectWithHooks(&h, &o, nullptr), nullptr);
   pump([&] { return o.finished; });
   EXPECT_FALSE(o.connected);
   // The server had agreed to the upgrade, so the hook's refusal alone turns it into a connect
   // error, and the connect callback must not run.
   EXPECT_EQ(o.error, ASOCKERR_CONNECT);
   EXPECT_EQ(h.responseCalls, 1);
}

TEST_F(WebSocketClientHelperTest, HookClosingTheSocketStopsTheConnect)
{
   ASSERT_GT(port_, 0);
   for (Hooks::Action action : {Hooks::CloseInRequest, Hooks::CloseInResponse}) {
      Hooks h;
      h.action = action;
      ClientOwner o;
      ASSERT_NE(connectWithHooks(&h, &o, nullptr), nullptr);
      pump([&] {
         // The request hook runs first, so closing there leaves a total of 1 call; closing in the
         // response hook comes after both, which makes 2.
         return h.requestCalls + h.responseCalls == (action == Hooks::CloseInRequest ? 1 : 2);
      });
      // The hooks have run by now; the extra turns give a wrongly kept callback the chance to show
      // itself.
      for (int i = 0; i < 20; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
      }
      EXPECT_EQ(h.requestCalls, 1) << action;
      EXPECT_EQ(h.responseCalls, action == Hooks::CloseInRequest ? 0 : 1) << action;
      EXPECT_FALSE(o.connected) << action;
      EXPECT_FALSE(o.finished) << action; /* no error callback after the owner's close */
   }
}

TEST_F(WebSocketClientHelperTest, DescriptorRefusedAtOnce)
{
   std::string u = url("/");
   int err = 0;
   WebSocketConnectArgs args;
   AsyncSocketInitWebSocketConnectArgs(&args);
   EXPECT_EQ(args.fd, -1);
   args.url = u.c_str();
   // 0 is a valid descriptor number, so it counts as given; -1 is the default that stands for
   // none.
   args.fd = 0;
   args.connectFn = ClientOwner::onConnect;
   args.outError = &err;
   EXPECT_EQ(AsyncSocketConnectWebSocketHelper(&args), nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
}

/* A connected socket driven by its blocking slots. */
struct BlockingOwner {
   bool connected = false;
   int error = 0;
   std::vector<uint8_t> in;
   int received = 0;
   int rearm = -1;      /* Recv from inside the delivery: allowed */
   int sendCbRecv = -1; /* Recv from a send completion during DoOneMsg: refused */
   int sendCbCancel = -1;
   uint8_t spare[8] = {};

   static void onConnect(AsyncSocket *, void *cd)
   {
      static_cast<BlockingOwner *>(cd)->connected = true;
   }
   static void onError(int err, AsyncSocket *, void *cd)
   {
      static_cast<BlockingOwner *>(cd)->error = err;
   }
   static void onRecv(void *, int len, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<BlockingOwner *>(cd);
      o->received = len;
      // Further bytes would now go to spare rather than to the buffer being checked. The test
      // cancels this receive before it starts the next size.
      o->rearm = AsyncSocket_Recv(asock, o->spare, sizeof o->spare, onSpare, o);
   }
   static void onSpare(void *, int, AsyncSocket *, void *) {}
   static void onSent(void *, int, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<BlockingOwner *>(cd);
      o->sendCbRecv = AsyncSocket_Recv(asock, o->spare, sizeof o->spare, onSpare, o);
      o->sendCbCancel = AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr);
   }
};

TEST_F(WebSocketClientTest, BlockingSendAndDoOneMsg)
{
   ASSERT_GT(port_, 0);
   BlockingOwner o;
   AsyncSocket *s = connect(url("/blocking"), nullptr, &o);
   ASSERT_NE(s, nullptr);
   pump([&] { return o.connected || o.error != 0; });
   ASSERT_TRUE(o.connected);

   /* The count is the transport's: header, masking key and payload. */
   struct {
      size_t size;
      // A client frame has 2 header bytes and a 4-byte mask: 100 + 6 = 106. From 126 bytes the
      // length takes 2 more, 1000 + 8 = 1008, and from 65536 it takes 8 more, 70000 + 14 = 70014.
      int frameBytes;
   } cases[] = {{100, 106}, {1000, 1008}, {70000, 70014}};
   for (auto &c : cases) {
      std::vector<uint8_t> out = pattern(c.size);
      int sent = 0;
      ASSERT_EQ(AsyncSocket_SendBlocking(s, out.data(), static_cast<int>(out.size()), &sent, 5000),
                ASOCKERR_SUCCESS);
      EXPECT_EQ(sent, c.frameBytes) << c.size;
      // The buffer gets its full size before its address is given to the receive; resizing it
      // later could move it while the socket still writes there.
      o.in.assign(c.size, 0);
      o.received = 0;
      ASSERT_EQ(AsyncSocket_Recv(s, o.in.data(), static_cast<int>(o.in.size()),
                                 BlockingOwner::onRecv, &o),
                ASOCKERR_SUCCESS);
      // One DoOneMsg call need not complete the echo, so a timeout just means another try. The
      // loop ends when onRecv stores a length, or after 200 tries.
      for (int i = 0; i < 200 && o.received == 0; i++) {
         int err = AsyncSocket_DoOneMsg(s, true, 100);
         ASSERT_TRUE(err == ASOCKERR_SUCCESS || err == ASOCKERR_TIMEOUT) << err;
      }
      EXPECT_EQ(o.received, static_cast<int>(c.size));
      EXPECT_EQ(o.in, out) << c.size;
      EXPECT_EQ(o.rearm, ASOCKERR_SUCCESS);
      ASSERT_EQ(AsyncSocket_CancelRecv(s, nullptr, nullptr, nullptr), ASOCKERR_SUCCESS);
   }

   /* A queued frame written by DoOneMsg: its completion runs outside the frame processor. */
   uint8_t byte = 7;
   ASSERT_EQ(AsyncSocket_Send(s, &byte, 1, BlockingOwner::onSent, &o), ASOCKERR_SUCCESS);
   // The frame is only queued by the send; these calls wait for writing, not reading, until onSent
   // has run.
   for (int i = 0; i < 50 && o.sendCbRecv == -1; i++) {
      AsyncSocket_DoOneMsg(s, false, 100);
   }
   EXPECT_EQ(o.sendCbRecv, ASOCKERR_INVALID);
   EXPECT_EQ(o.sendCbCancel, ASOCKERR_INVALID);
   /* Once DoOneMsg is over, both are accepted again. */
   EXPECT_EQ(AsyncSocket_Recv(s, o.spare, 1, BlockingOwner::onSpare, &o), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_CancelRecv(s, nullptr, nullptr, nullptr), ASOCKERR_SUCCESS);
   EXPECT_EQ(o.error, 0);
   AsyncSocket_Close(s);
}

} // namespace
