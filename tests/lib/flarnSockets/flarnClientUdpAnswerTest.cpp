// The Flarn client against a python3-websockets server that answers the upgrade with crafted
// UDP negotiation headers: the answer leaves the connection on the primary (state 3) or starts
// the Tolm secondary (state 4) with its key, label and alternate-forwarding record.

#include "fecAsyncSocket.h"
#include "flarnClientInt.h"
#include "flarnClientPeers.h"
#include "flarnConnection.h"
#include "flarnSetup.h"
#include "klcTestEnv.h"
#include "logOutputs.h"
#include "sslState.h"
#include "str.h"
#include "tolmBridge.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace flarntest;

/* argv: cert and key ("-": plain), then header name/value pairs. Prints its port, then each
 * request's path and headers as "req path <path>", "req <name>: <value>" and "req end". */
constexpr char kPyServer[] = R"(
import asyncio, ssl, sys, websockets
cert, key = sys.argv[1], sys.argv[2]
hdrs = list(zip(sys.argv[3::2], sys.argv[4::2]))
async def echo(ws, path):
    try:
        async for m in ws:
            pass
    except Exception:
        pass
async def request(path, headers):
    print('req path %s' % path, flush=True)
    for k, v in headers.raw_items():
        print('req %s: %s' % (k, v), flush=True)
    print('req end', flush=True)
async def main():
    opts = dict(process_request=request, subprotocols=['velkor-klc.2', 'velkor-klc.1', 'velkor-klc'], extra_headers=hdrs,
                ping_interval=None)
    if cert != '-':
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        opts['ssl'] = ctx
    async with websockets.serve(echo, '127.0.0.1', 0, **opts) as s:
        print(s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)";

const char kE2E[] = "X-VLK-Flarn-UDP-E2E-Rsp";
const char kHop[] = "X-VLK-Flarn-UDP-Hop-Rsp";

// The log lines written so far (one output for the process: the log keeps what it registered).
class Captured {
 public:
   Captured()
   {
      output_ = Log_NewCustomOutput("flarnClientTest", onLine, VLK_LOG_INFO);
      Log_AddOutput(output_);
   }
   std::string lines()
   {
      std::lock_guard<std::mutex> g(lock());
      return text();
   }
   void clear()
   {
      std::lock_guard<std::mutex> g(lock());
      text().clear();
   }

 private:
   static std::mutex &lock()
   {
      static std::mutex m;
      return m;
   }
   static std::string &text()
   {
      static std::string t;
      return t;
   }
   static void onLine(int32_t, const char *line)
   {
      std::lock_guard<std::mutex> g(lock());
      text() += line;
   }
   LogOutput *output_;
};

Captured &Capture()
{
   static Captured capture;
   return capture;
}

struct UdpCase {
   const char *name;
   bool tls;
   bool allowWithoutTls;
   std::string e2e, hop;
   int32_t state; // after the answer: 3 primary only, 4 secondary started
   const char *logLine;
   bool afAvailable;
   uint32_t afLabel;
   uint16_t afPort;
};

class FlarnClientUdpAnswerTest : public ::testing::TestWithParam<UdpCase> {
 protected:
   static void SetUpTestSuite()
   {
      char tmpl[] = "/tmp/flarnClientUdpXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      ASSERT_EQ(peerOutputTrimmed("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                  "-nodes -subj /CN=localhost -addext "
                                  "subjectAltName=DNS:localhost -days 2 -keyout " +
                                  dir_ + "/k.pem -out " + dir_ +
                                  "/c.pem >/dev/null 2>&1 && "
                                  "echo ok"),
                "ok");
      std::ifstream f(dir_ + "/c.pem");
      std::stringstream ss;
      ss << f.rdbuf();
      caPem_ = ss.str();
   }
   static void TearDownTestSuite() { peerOutput("rm -rf " + shellQuote(dir_)); }
   void SetUp() override
   {
      Capture();
      signal(SIGPIPE, SIG_IGN); // as host programs do
      Poll_InitDefault();
      SSL_Init();
      FlarnSocket_Init(false);
   }
   void TearDown() override
   {
      FlarnSocket_Close(kId, ZNXCONNECT_USER_INIT_DISCONNECT);
      Pump(200);
      FlarnSocket_Uninit();
      Pump(100);
      Poll_Exit();
   }
   static void Pump(int ms)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
   }
   // The parameters every connect here shares: url (kept alive by the caller), the session id
   // and owner's callbacks.
   static FlarnSocketClientConnectParams Params(const std::string &url, Owner &owner)
   {
      FlarnSocketClientConnectParams p{};
      p.url = url.c_str();
      p.klcSessionId = kId;
      p.callbacks = owner.Callbacks();
      return p;
   }
   static FlarnClientContext *Context()
   {
      FlarnClientInstance *inst = FlarnClientGetInstance();
      return inst == nullptr || inst->contexts.empty() ? nullptr : inst->contexts.front();
   }

   static constexpr uint32_t kId = 401;
   static std::string dir_, caPem_;
   KlcConfigEnv env_;
};

std::string FlarnClientUdpAnswerTest::dir_;
std::string FlarnClientUdpAnswerTest::caPem_;

TEST_P(FlarnClientUdpAnswerTest, AnswerDrivesTheSecondary)
{
   const UdpCase &c = GetParam();
   std::string cmd = "exec /usr/bin/python3 -c " + shellQuote(kPyServer) + " " +
                     (c.tls ? shellQuote(dir_ + "/c.pem") + " " + shellQuote(dir_ + "/k.pem")
                            : std::string("- -"));
   if (!c.e2e.empty()) {
      cmd += std::string(" ") + kE2E + " " + shellQuote(c.e2e);
   }
   if (!c.hop.empty()) {
      cmd += std::string(" ") + kHop + " " + shellQuote(c.hop);
   }
   cmd += " Set-Cookie " + shellQuote("session=Cookie0123456789; Path=/d/route1/");
   Proc server;
   ASSERT_TRUE(server.Start(cmd + " 2>/dev/null"));
   const int port = atoi(server.ReadLine().c_str());
   ASSERT_GT(port, 0);

   const std::string url = std::string(c.tls ? "wss://localhost:" : "ws://127.0.0.1:") +
                           std::to_string(port) + "/d/route1/?vauth=" + std::string(40, 'V');
   SSLVerifyParam verify{};
   char *cas[1] = {&caPem_[0]};
   verify.verifyMode = SSL_VERIFY_CERT;
   Str_Strcpy(verify.hostName, "localhost", sizeof verify.hostName);
   verify.trustedCAs = cas;
   verify.numTrustedCAs = 1;
   Owner owner;
   FlarnSocketClientConnectParams p = Params(url, owner);
   p.sslParams = c.tls ? &verify : nullptr;
   p.networkContinuity = 1;
   p.allowTolmWithoutTls = c.allowWithoutTls;
   Capture().clear();
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), static_cast<int32_t>(kId));
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
   while (Capture().lines().find(c.logLine) == std::string::npos &&
          std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   EXPECT_NE(Capture().lines().find(c.logLine), std::string::npos) << Capture().lines();
   FlarnClientContext *ctx = Context();
   ASSERT_NE(ctx, nullptr);
   FlarnAuxFlowInfo af{};
   uint32_t size = sizeof af;
   EXPECT_EQ(FlarnSocketClientGetAuxFlowInfoCb(ctx, &af, &size, 0), c.afAvailable);
   if (c.afAvailable) {
      EXPECT_EQ(size, sizeof af);
      EXPECT_EQ(static_cast<uint32_t>(af.flowParameter), c.afLabel);
      EXPECT_EQ(af.destinationPort, c.afPort);
      EXPECT_STREQ(af.destination, c.tls ? "localhost" : "127.0.0.1");
      uint32_t small = sizeof af - 1;
      EXPECT_FALSE(FlarnSocketClientGetAuxFlowInfoCb(ctx, &af, &small, 0));
   }
   if (c.state == kClientSecondaryNegotiated) {
      // The setup message carries the route and ticket of the URL, by key name.
      FlarnClientLock lock(ctx);
      void *msg = nullptr;
      uint32_t len = 0;
      EXPECT_GE(ctx->state, kClientPrimaryOnly);
      ASSERT_TRUE(FlarnSocketClientConstructFlarnSetupMsg(ctx, &msg, &len));
      {
         const std::string m(static_cast<char *>(msg), len);
         EXPECT_NE(m.find(std::string(40, 'V')), std::string::npos);
         EXPECT_NE(m.find("route1"), std::string::npos);
         EXPECT_NE(m.find("Cookie0123456789"), std::string::npos);
         EXPECT_EQ(m.find("session="), std::string::npos);
      }
      free(msg);
   }
   server.Stop();
}

const std::string kGoodE2E = "status=0,secondarysubprotocol=udpv2,thumbprint256=aa bb";

INSTANTIATE_TEST_SUITE_P(
    Cases, FlarnClientUdpAnswerTest,
    ::testing::Values(
        UdpCase{"status1", false, true, "status=1,secondarysubprotocol=udpv2", "enable=1,port=9",
                kClientPrimaryOnly, "Server returned error code = 1", false, 0, 0},
        UdpCase{"noTls", false, false, kGoodE2E, "enable=1,port=9", kClientPrimaryOnly,
                "No TLS for the secondary", true, 0, 9},
        UdpCase{"plainAllowed", false, true, kGoodE2E, "enable=1,port=9,label=0a0b",
                kClientSecondaryNegotiated,
                "Using UDP FEC to connect to flarn agent at - "
                "127.0.0.1:9",
                true, 0, 9},
        UdpCase{"oddKey", false, true, kGoodE2E, "enable=1,port=9,akey=abc",
                kClientSecondaryNegotiated, "Connecting with empty key.", false, 0, 0},
        UdpCase{"sha512", false, true, kGoodE2E, "enable=1,port=9,akey=0011,algo=sha512",
                kClientPrimaryOnly, "HMAC Algo value not supported", false, 0, 0},
        UdpCase{"afPortAlone", false, true, kGoodE2E, "enable=1,afport=7000", kClientPrimaryOnly,
                "secondaryPort value invalid", false, 0, 0},
        UdpCase{"afRecord", false, true, kGoodE2E,
                "enable=1,port=9,aflabel=0a0b,afport=7000,afakey=ffee,afalgo=sha256",
                kClientSecondaryNegotiated, "Using UDP FEC", true, 0x0a0b0000, 7000},
        UdpCase{"afPortEmpty", false, true, kGoodE2E, "enable=1,port=9,afport=",
                kClientSecondaryNegotiated, "Using UDP FEC", false, 0, 0},
        UdpCase{"tlsNoThumbprint256", true, false,
                "status=0,secondarysubprotocol=udpv2,thumbprint=aa bb", "enable=1,port=9",
                kClientSecondaryNegotiated,
                "Using UDP FEC to connect to flarn agent at - "
                "localhost:9",
                true, 0, 9},
        UdpCase{"tlsNoThumbprint", true, false, "status=0,secondarysubprotocol=udpv2",
                "enable=1,port=9", kClientPrimaryOnly, "No thumbprint in the UDP answer.", false, 0,
                0}),
    [](const ::testing::TestParamInfo<UdpCase> &tp) { return std::string(tp.param.name); });

// A Tolm listener of the test reads what the secondary sends first.
struct SetupReader {
   AsyncSocket *listener = nullptr;
   AsyncSocket *child = nullptr;
   std::vector<uint8_t> items;
   bool done = false;
   bool success = false;

   static void onAccept(AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<SetupReader *>(cd);
      self->child = asock;
      FlarnSetup_GetParams(asock, onParams, self, 0);
   }
   static void onChildError(int, AsyncSocket *asock, void *cd)
   {
      static_cast<SetupReader *>(cd)->child = nullptr;
      AsyncSocket_Close(asock);
   }
   static void onParams(AsyncSocket *asock, const uint8_t *items, uint32_t len, bool ok, void *cd,
                        uint32_t)
   {
      auto *self = static_cast<SetupReader *>(cd);
      AsyncSocket_SetErrorFn(asock, onChildError, self);
      self->done = true;
      self->success = ok;
      if (ok) {
         self->items.assign(items, items + len);
      }
   }
   std::string Text(uint8_t type) const
   {
      const char *t = nullptr;
      return FlarnSetup_GetStringFromTLV(nullptr, items.data(), static_cast<uint32_t>(items.size()),
                                         type, &t)
                 ? t
                 : "<missing>";
   }
   uint32_t Minor(uint8_t type, bool wide = false) const
   {
      const uint32_t n = static_cast<uint32_t>(items.size());
      if (wide) {
         uint32_t v = 0;
         return FlarnSetup_GetVal32_FromMinorTLV(nullptr, items.data(), n, type, &v) ? v : 0xdead;
      }
      uint8_t v = 0;
      return FlarnSetup_GetVal8_FromMinorTLV(nullptr, items.data(), n, type, &v) ? v : 0xdead;
   }
};

TEST_F(FlarnClientUdpAnswerTest, SecondaryReachesStateFiveWithTheSetupMessage)
{
   // The process's user mode is Mixed-mode: broker and primary TCP, data mixed.
   ASSERT_EQ(FlarnConnection_GetUserMode(), FLARN_USER_MODE_MIXED);
   SetupReader reader;
   const AsyncSocketPollParams poll{0, FlarnSocket_GetLock(), POLL_CS_MAIN, nullptr};
   int err = 0;
   reader.listener = FECAsyncSocket_Listen("127.0.0.1", 0, SetupReader::onAccept, &reader, &poll,
                                           false, nullptr, nullptr, &err);
   ASSERT_NE(reader.listener, nullptr) << err;
   const int tolmPort = AsyncSocket_GetPort(reader.listener);
   ASSERT_GT(tolmPort, 0);

   const std::string cmd = "exec /usr/bin/python3 -c " + shellQuote(kPyServer) + " - - " + kE2E +
                           " " + shellQuote("status=0,secondarysubprotocol=udpv2") + " " + kHop +
                           " " + shellQuote("enable=1,port=" + std::to_string(tolmPort)) +
                           " Set-Cookie " + shellQuote("session=Cookie0123456789; Path=/d/r/");
   Proc server;
   ASSERT_TRUE(server.Start(cmd + " 2>/dev/null"));
   const int port = atoi(server.ReadLine().c_str());
   ASSERT_GT(port, 0);
   const std::string vAuth(40, 'W');
   const std::string url =
       "ws://127.0.0.1:" + std::to_string(port) + "/d/routeX/?vauth=" + vAuth + "&other=1";
   Owner owner;
   FlarnSocketClientConnectParams p = Params(url, owner);
   p.networkContinuity = 1;
   p.allowTolmWithoutTls = 1;
   int32_t cerr = 0;
   ASSERT_EQ(FlarnSocket_Connect(&cerr, p), static_cast<int32_t>(kId));
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   FlarnClientContext *ctx = Context();
   ASSERT_NE(ctx, nullptr);
   auto state = [&] {
      FlarnClientLock lock(ctx);
      return ctx->state;
   };
   while ((!reader.done || state() != kClientSecondaryReady) &&
          std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   ASSERT_TRUE(reader.done);
   ASSERT_TRUE(reader.success);
   EXPECT_EQ(state(), kClientSecondaryReady);
   EXPECT_EQ(reader.Text(FLARN_SETUP_VAUTH), vAuth);
   EXPECT_EQ(reader.Text(FLARN_SETUP_COOKIE), "Cookie0123456789");
   EXPECT_EQ(reader.Text(FLARN_SETUP_ROUTE), "routeX");
   EXPECT_EQ(reader.Text(FLARN_SETUP_SUBPROTOCOL), "velkor-klc.2");
   EXPECT_EQ(reader.Minor(FLARN_CONNINFO_USERMODE), FLARN_CONNINFO_USERMODE_MIXED);
   EXPECT_EQ(reader.Minor(FLARN_CONNINFO_BROKER_PROTO), FLARN_CONNINFO_PROTO_TCP);
   EXPECT_EQ(reader.Minor(FLARN_CONNINFO_PRIMARY_PROTO), FLARN_CONNINFO_PROTO_TCP);
   EXPECT_EQ(reader.Minor(FLARN_CONNINFO_SECONDARY_PROTO), FLARN_CONNINFO_PROTO_UDP);
   const uint32_t generation = reader.Minor(FLARN_CONNINFO_GENERATION, true);
   EXPECT_NE(generation, 0xdeadu);
   // Every message carries the next generation.
   {
      FlarnClientLock lock(ctx);
      for (uint32_t i = 1; i <= 2; i++) {
         void *msg = nullptr;
         uint32_t len = 0;
         ASSERT_TRUE(FlarnSocketClientConstructFlarnSetupMsg(ctx, &msg, &len));
         uint32_t g = 0;
         EXPECT_TRUE(FlarnSetup_GetVal32_FromMinorTLV(nullptr, static_cast<uint8_t *>(msg) + 4,
                                                      len - 4, FLARN_CONNINFO_GENERATION, &g));
         EXPECT_EQ(g, generation + i);
         free(msg);
      }
   }
   FlarnSocket_Close(kId, ZNXCONNECT_USER_INIT_DISCONNECT);
   Pump(100);
   if (reader.child != nullptr) {
      AsyncSocket_Close(reader.child);
   }
   AsyncSocket_Close(reader.listener);
   server.Stop();
   // The secondary's orderly close ends in TIME_WAIT (10 s); the Tolm host frees the socket only
   // then, so the test waits for the listener, its child and the secondary to be destroyed
   // before the host goes.
   const auto closed = std::chrono::steady_clock::now() + std::chrono::seconds(15);
   auto destroyed = [&] {
      const std::string l = Capture().lines();
      size_t n = 0;
      for (size_t at = l.find("FECSocketDestroy: Destroying"); at != std::string::npos;
           at = l.find("FECSocketDestroy: Destroying", at + 1)) {
         n++;
      }
      return n;
   };
   while (destroyed() < 3 && std::chrono::steady_clock::now() < closed) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   EXPECT_EQ(destroyed(), 3u);
}

TEST_F(FlarnClientUdpAnswerTest, RawChannelConnectsWithItsAlpnAndSendsTheSetupMessage)
{
   Proc server;
   ASSERT_TRUE(server.Start("exec /usr/bin/python3 -c " + shellQuote(kPyServer) + " " +
                            shellQuote(dir_ + "/c.pem") + " " + shellQuote(dir_ + "/k.pem") +
                            " Set-Cookie " + shellQuote("session=RawCookie0123; Path=/d/r/") +
                            " 2>/dev/null"));
   const int port = atoi(server.ReadLine().c_str());
   ASSERT_GT(port, 0);
   const std::string vAuth(40, 'R');
   const std::string path = "/d/rawroute/?vauth=" + vAuth;
   const std::string url = "wss://localhost:" + std::to_string(port) + path;
   SSLVerifyParam verify{};
   char *cas[1] = {&caPem_[0]};
   verify.verifyMode = SSL_VERIFY_CERT;
   Str_Strcpy(verify.hostName, "localhost", sizeof verify.hostName);
   verify.trustedCAs = cas;
   verify.numTrustedCAs = 1;
   Owner owner;
   FlarnSocketClientConnectParams p = Params(url, owner);
   p.sslParams = &verify;
   p.networkContinuity = 1;
   int32_t cerr = 0;
   ASSERT_EQ(FlarnSocket_Connect(&cerr, p), static_cast<int32_t>(kId));
   FlarnClientContext *ctx = Context();
   ASSERT_NE(ctx, nullptr);
   auto state = [&] {
      FlarnClientLock lock(ctx);
      return ctx->state;
   };
   const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
   while (state() != kClientPrimaryOnly && std::chrono::steady_clock::now() < up) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   ASSERT_EQ(state(), kClientPrimaryOnly);

   // The raw channel goes to the listener of the URL: here openssl s_server, which selects the
   // channel's ALPN and prints what it receives.
   const int rawPort = FreeLoopbackPort();
   const std::string alpn = FlarnClientRawChannelAlpn(0x01020304, 5);
   Proc tls;
   ASSERT_TRUE(tls.Start("sleep 30 | exec openssl s_server -accept 127.0.0.1:" +
                         std::to_string(rawPort) + " -cert " + shellQuote(dir_ + "/c.pem") +
                         " -key " + shellQuote(dir_ + "/k.pem") + " -alpn " + alpn + " 2>&1"));
   const auto listening = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!PortOpen(rawPort) && std::chrono::steady_clock::now() < listening) {
      usleep(20000);
   }
   {
      FlarnClientLock lock(ctx);
      ctx->url = "wss://localhost:" + std::to_string(rawPort) + path;
   }
   AsyncSocket *raw = FlarnSocketClientRawTcpConnect(ctx, nullptr, nullptr, 0x01020304, 5);
   ASSERT_NE(raw, nullptr);
   std::string seen;
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
   while ((seen.find("ALPN protocols selected: " + alpn) == std::string::npos ||
           seen.find(vAuth) == std::string::npos ||
           seen.find("RawCookie0123") == std::string::npos) &&
          std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      seen += tls.ReadSome(10);
   }
   EXPECT_NE(seen.find("ALPN protocols selected: " + alpn), std::string::npos) << seen;
   EXPECT_NE(seen.find(vAuth), std::string::npos);
   EXPECT_NE(seen.find("rawroute"), std::string::npos);
   EXPECT_NE(seen.find("RawCookie0123"), std::string::npos);
   FlarnSocket_Lock();
   AsyncSocket_Close(raw);
   FlarnSocket_Unlock();
   tls.Stop();
   server.Stop();
}

struct RequestCase {
   const char *name;
   bool tcpOnly;
   bool networkContinuity;
   std::vector<std::string> present; // "Name: value" lines
   std::vector<std::string> absent;  // header names
};

class FlarnClientRequestTest : public FlarnClientUdpAnswerTest {};

TEST_F(FlarnClientRequestTest, RequestHeadersFollowTheMode)
{
   const RequestCase cases[] = {
       {"tcpOnly",
        true,
        true,
        {"Sec-WebSocket-Protocol: velkor-klc.2b, velkor-klc.2, velkor-klc.1b, velkor-klc.1, "
         "velkor-klc"},
        {"X-VLK-Flarn-"}},
       {"nc",
        false,
        true,
        {"X-VLK-Flarn-UDP-E2E-Req: enable=1,secondarysubprotocol=udpv2,koruv=0",
         "X-VLK-Flarn-UDP-Hop-Req: enable=1,supportedalgos=sha1:sha256:,rid=0",
         "X-VLK-Flarn-E2E-conn-info: userMode=Mixed-mode,brokerConn=tcp,primaryConn=tcp",
         "X-VLK-Flarn-E2E-Req: dscpCOutTCPv4=-1,dscpCOutUDPv4=10,dscpCOutTCPv6=-1,"
         "dscpCOutUDPv6=-1,mptVersion=3,klcEnableDeferredAcks=0",
         "X-VLK-Flarn-Hop-Req: dscpCOutTCPv4=-1,dscpCOutUDPv4=10,dscpCOutTCPv6=-1,"
         "dscpCOutUDPv6=-1"},
        {"X-VLK-Flarn-Features-Req"}},
       {"noNc",
        false,
        false,
        {"Sec-WebSocket-Protocol: velkor-klc.1b, velkor-klc.1, velkor-klc", "mptVersion=0"},
        {}},
   };
   for (const RequestCase &c : cases) {
      SCOPED_TRACE(c.name);
      Proc server;
      ASSERT_TRUE(server.Start(
          "exec /usr/bin/python3 -c " + shellQuote(kPyServer) + " - - X-VLK-Flarn-E2E-Rsp " +
          shellQuote("dscpCOutTCPv4=46,dscpCOutUDPv4=46,dscpCOutTCPv6=64,mptVersion=2") +
          " 2>/dev/null"));
      const int port = atoi(server.ReadLine().c_str());
      ASSERT_GT(port, 0);
      const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/d/r/?vauth=x";
      Owner owner;
      FlarnSocketClientConnectParams p = Params(url, owner);
      p.tcpOnly = c.tcpOnly;
      p.networkContinuity = c.networkContinuity;
      p.klcQoSPolicyEnabled = 1;
      FlarnSocket_InitQoSPolicy(&p.qosPolicy);
      p.qosPolicy.dscpCOutUDPv4 = 10;
      int32_t err = 0;
      ASSERT_EQ(FlarnSocket_Connect(&err, p), static_cast<int32_t>(kId));
      std::string request;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (request.find("req end") == std::string::npos &&
             std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
         request += server.ReadSome(5);
      }
      for (const std::string &line : c.present) {
         EXPECT_NE(request.find(line), std::string::npos) << line << "\n" << request;
      }
      for (const std::string &name : c.absent) {
         EXPECT_EQ(request.find("req " + name), std::string::npos) << name;
      }
      FlarnClientContext *ctx = Context();
      ASSERT_NE(ctx, nullptr);
      const auto answered = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto state = [&] {
         FlarnClientLock lock(ctx);
         return ctx->state;
      };
      while (state() == kClientConnecting && !c.tcpOnly &&
             std::chrono::steady_clock::now() < answered) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
      if (!c.tcpOnly) {
         // A local 10 stays, a local -1 takes the server's 46, the server's 64 is not valid.
         FlarnClientLock lock(ctx);
         EXPECT_EQ(ctx->params.qosPolicy.dscpCOutUDPv4, 10);
         EXPECT_EQ(ctx->params.qosPolicy.dscpCOutTCPv4, 46);
         EXPECT_EQ(ctx->params.qosPolicy.dscpCOutTCPv6, -1);
         EXPECT_EQ(ctx->negotiatedMptVersion, c.networkContinuity ? 2 : 0);
      }
      FlarnSocket_Close(kId, ZNXCONNECT_USER_INIT_DISCONNECT);
      Pump(50);
      server.Stop();
   }
}

// A tunnelled primary whose Tolm secondary is refused is restarted over TCP to the given URL with
// the cookie item; of the UDP-part headers only the connection info goes out, saying "tcp".
TEST_F(FlarnClientRequestTest, ATunnelledPrimaryWithoutSecondaryRestartsOverTcp)
{
   Proc server;
   ASSERT_TRUE(server.Start("exec /usr/bin/python3 -c " + shellQuote(kPyServer) + " - - " + kE2E +
                            " " + shellQuote("status=1,secondarysubprotocol=udpv2") + " " + kHop +
                            " " + shellQuote("enable=1,port=9") + " Set-Cookie " +
                            shellQuote("session=Cookie0123456789; Path=/d/route1/") +
                            " 2>/dev/null"));
   const int port = atoi(server.ReadLine().c_str());
   ASSERT_GT(port, 0);
   TolmBridge bridge(TolmBridge::Kind::TolmToTcp, port);
   ASSERT_GT(bridge.port(), 0);
   FlarnSocketProxyHostParams proxyHost{nullptr, static_cast<uint16_t>(bridge.port()),
                                        CONNECTION_TYPE_MIXED_MODE, 1};
   const std::string url =
       "ws://127.0.0.1:" + std::to_string(port) + "/d/route1/?vauth=" + std::string(40, 'V');
   Owner owner;
   FlarnSocketClientConnectParams p = Params(url, owner);
   p.networkContinuity = 1;
   p.networkIntelligence = 1;
   p.proxyHostParams = &proxyHost;
   FlarnSocket_InitQoSPolicy(&p.qosPolicy);
   Capture().clear();
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), static_cast<int32_t>(kId));
   // Two requests: the tunnelled one and the restarted one.
   std::string out;
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   auto requests = [&] {
      size_t n = 0;
      for (size_t at = out.find("req end"); at != std::string::npos;
           at = out.find("req end", at + 1)) {
         n++;
      }
      return n;
   };
   while (requests() < 2 && std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      out += server.ReadSome(5);
   }
   ASSERT_EQ(requests(), 2u) << out;
   const size_t split = out.find("req end") + 7;
   const std::string first = out.substr(0, split), second = out.substr(split);
   EXPECT_EQ(bridge.connections(), 1u);
   const struct {
      const std::string &request;
      std::vector<std::string> present, absent;
   } cases[] = {
       {first,
        {"req path /d/route1/?vauth=" + std::string(40, 'V') + "\n",
         "X-VLK-Flarn-UDP-E2E-Req: enable=1,secondarysubprotocol=udpv2,koruv=0",
         "X-VLK-Flarn-UDP-Hop-Req: ",
         "X-VLK-Flarn-E2E-conn-info: userMode=Mixed-mode,brokerConn=udp,primaryConn=tcp"},
        {}},
       {second,
        {"req path /d/route1/?vauth=" + std::string(40, 'V') + "&session=Cookie0123456789\n",
         "X-VLK-Flarn-E2E-conn-info: userMode=Mixed-mode,brokerConn=udp,primaryConn=tcp",
         "X-VLK-Flarn-E2E-Req: "},
        {"X-VLK-Flarn-UDP-E2E-Req", "X-VLK-Flarn-UDP-Hop-Req"}},
   };
   for (const auto &c : cases) {
      for (const std::string &line : c.present) {
         EXPECT_NE(c.request.find(line), std::string::npos) << line << "\n" << c.request;
      }
      for (const std::string &name : c.absent) {
         EXPECT_EQ(c.request.find("req " + name), std::string::npos) << name;
      }
   }
   const std::string log = Capture().lines();
   EXPECT_NE(log.find("Not offering KORUV since Primary is tunneled"), std::string::npos);
   EXPECT_NE(log.find("[TOLM] Restarting primary connection over TCP"), std::string::npos);
   FlarnSocket_Close(kId, ZNXCONNECT_USER_INIT_DISCONNECT);
   Pump(100);
}

// Each primary that connects sets Klc up anew; a session left by the one before (a primary
// replaced before its session started) goes with its instance instead of holding it for ever.
TEST_F(FlarnClientRequestTest, ASessionLeftByAReplacedPrimaryGoesWithItsInstance)
{
   // A listener that never accepts: the primary connects and hears nothing, and the two set-ups
   // run by hand, as two primaries' connects would.
   const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof a;
   ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
   ASSERT_EQ(listen(listener, 4), 0);
   ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length), 0);
   const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                           "/d/route1/?vauth=" + std::string(40, 'V');
   Owner owner;
   FlarnSocketClientConnectParams p = Params(url, owner);
   p.tcpOnly = 1;
   FlarnSocket_InitQoSPolicy(&p.qosPolicy);
   Capture().clear();
   int32_t err = 0;
   ASSERT_EQ(FlarnSocket_Connect(&err, p), static_cast<int32_t>(kId));
   FlarnClientContext *ctx = Context();
   ASSERT_NE(ctx, nullptr);
   {
      FlarnClientLock lock(ctx);
      ASSERT_TRUE(FlarnSocketClientSetupKlc(ctx));
      ASSERT_TRUE(FlarnSocketClientSetupKlc(ctx));
   }
   const auto firstGone = [] {
      const std::string log = Capture().lines();
      return log.find("KLC: Session destroyed") != std::string::npos &&
             log.find("KLC: Instance destroyed") != std::string::npos;
   };
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   while (!firstGone() && std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   EXPECT_TRUE(firstGone()) << Capture().lines();
   EXPECT_EQ(owner.Closes(), 0u);
   close(listener);
}

// Through the tunnel the URL names the loopback proxy ("localhost"), yet the request names the
// server of the given URL, and TLS runs end to end with a certificate for 127.0.0.1 alone.
TEST_F(FlarnClientRequestTest, ATunnelledPrimaryNamesTheServerNotTheProxy)
{
   ASSERT_EQ(peerOutputTrimmed("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                               "-nodes -subj /CN=flarn-test -addext subjectAltName=IP:127.0.0.1 "
                               "-days 2 -keyout " +
                               dir_ + "/ipk.pem -out " + dir_ +
                               "/ipc.pem >/dev/null 2>&1 && echo ok"),
             "ok");
   std::ifstream f(dir_ + "/ipc.pem");
   std::stringstream ss;
   ss << f.rdbuf();
   std::string ipPem = ss.str();
   const struct {
      const char *name;
      FlarnConnectionType brokerType;
      bool tunnelled;
   } cases[] = {{"direct", CONNECTION_TYPE_TCP_ONLY, false},
                {"tunnel", CONNECTION_TYPE_UDP_ONLY, true}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Proc server;
      ASSERT_TRUE(server.Start("exec /usr/bin/python3 -c " + shellQuote(kPyServer) + " " +
                               shellQuote(dir_ + "/ipc.pem") + " " + shellQuote(dir_ + "/ipk.pem") +
                               " 2>/dev/null"));
      const int port = atoi(server.ReadLine().c_str());
      ASSERT_GT(port, 0);
      TolmBridge bridge(TolmBridge::Kind::TolmToTcp, port);
      ASSERT_GT(bridge.port(), 0);
      FlarnSocketProxyHostParams proxyHost{nullptr, static_cast<uint16_t>(bridge.port()),
                                           c.brokerType, 0};
      const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/d/r/?vauth=x";
      SSLVerifyParam verify{};
      char *cas[1] = {&ipPem[0]};
      verify.verifyMode = SSL_VERIFY_CERT;
      Str_Strcpy(verify.hostName, "127.0.0.1", sizeof verify.hostName);
      verify.trustedCAs = cas;
      verify.numTrustedCAs = 1;
      Owner owner;
      FlarnSocketClientConnectParams p = Params(url, owner);
      p.sslParams = &verify;
      p.networkContinuity = 1;
      p.proxyHostParams = &proxyHost;
      FlarnSocket_InitQoSPolicy(&p.qosPolicy);
      int32_t err = 0;
      ASSERT_EQ(FlarnSocket_Connect(&err, p), static_cast<int32_t>(kId));
      {
         FlarnClientContext *ctx = Context();
         FlarnClientLock lock(ctx);
         EXPECT_EQ(ctx->tunnelled, c.tunnelled);
      }
      std::string request;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (request.find("req end") == std::string::npos && owner.Closes() == 0 &&
             std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
         request += server.ReadSome(5);
      }
      // The upgrade request arrived: the TLS handshake passed.
      EXPECT_NE(request.find("req path /d/r/?vauth=x"), std::string::npos)
          << "closed: " << owner.LastClose().reason;
      EXPECT_NE(request.find("req Host: 127.0.0.1:"), std::string::npos) << request;
      EXPECT_EQ(bridge.connections(), c.tunnelled ? 1u : 0u);
      FlarnSocket_Close(kId, ZNXCONNECT_USER_INIT_DISCONNECT);
      Pump(100);
   }
}

} // namespace
