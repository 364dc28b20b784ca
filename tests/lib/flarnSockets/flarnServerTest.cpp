// The Flarn server's admission against real peers: python3-websockets over TLS (and plain ws)
// through the test host, curl for the refusals, a TCP stand-in for the Tolm listener so that
// the UDP negotiation is answered.

#include "flarnPeers.h"
#include "flarnSocketInt.h"
#include "logCapture.h"

#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace flarntest;

AsyncSocket *standInListen(const char *, uint32_t, int32_t, const FlarnTolmListenOptions *,
                           AsyncSocketConnectCb acceptFn, void *clientData,
                           const AsyncSocketPollParams *pollParams, uint32_t *, int *outError)
{
   return AsyncSocket_Listen("127.0.0.1", 0, acceptFn, clientData, pollParams, outError);
}

const FlarnTolmOps kStandInTolm = {nullptr, nullptr, standInListen};

const char kAllProtocols[] = "velkor-klc.1,velkor-klc,velkor-klc.2";

class FlarnServerTest : public ::testing::Test {
 protected:
   void SetUp() override { Poll_InitDefault(); }
   void TearDown() override
   {
      host_.Stop();
      FlarnSocketSetTolmOps(nullptr);
      Poll_Exit();
   }
   void StartHost(bool tls, FlarnSocketStartParams p = DefaultParams())
   {
      ASSERT_TRUE(host_.Start(tls, p));
   }
   std::string Path(const std::string &route = "abc") const
   {
      return "/d/" + route + "/?vauth=" + host_.VAuth();
   }

   TestHost host_;
};

TEST_F(FlarnServerTest, FirstUpgradeClaimsTheTicketAndSetsTheCookie)
{
   StartHost(true);
   // The host's view of the cookie while the client holds the connection (a client that leaves
   // before its Klc session is established ends the session and the ticket).
   std::string hostCookie;
   std::string out = PyUpgrade(host_, true, Path(), kAllProtocols, 2.0, {}, [&] {
      if (host_.Count(HostEvent::Started) == 0) {
         return false;
      }
      char *copy = FlarnSocket_GetCookieFromOrbAuthToken(host_.VAuth().c_str(), host_.Context());
      hostCookie = copy != nullptr ? copy : "";
      free(copy);
      return true;
   });
   ASSERT_NE(out.find("status 101"), std::string::npos) << out;
   const std::string cookie = AnswerHeader(out, "Set-Cookie");
   const std::string prefix = "session=", suffix = "; Path=/d/abc/; HttpOnly; Secure";
   ASSERT_EQ(cookie.size(), prefix.size() + 32 + suffix.size()) << cookie;
   EXPECT_EQ(cookie.substr(0, prefix.size()), prefix);
   EXPECT_EQ(cookie.substr(prefix.size() + 32), suffix);
   for (size_t i = prefix.size(); i < prefix.size() + 32; i++) {
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(cookie[i]))) << cookie;
   }
   EXPECT_NE(out.find("protocol velkor-klc.2"), std::string::npos) << out;
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Started) == 1; }));
   EXPECT_EQ(host_.Events().front().vAuth, host_.VAuth());
   // The host's view of the cookie is a copy of the one sent.
   EXPECT_EQ("session=" + hostCookie + "; Path=/d/abc/; HttpOnly; Secure", cookie);
}

// The server's offer list for its settings picks the first entry the client also offers.
TEST_F(FlarnServerTest, SubprotocolFollowsTheServerListForEachSetting)
{
   struct Row {
      uint8_t nc; /* bit 0 network continuity, bit 1 bandwidth estimation */
      const char *offered;
      const char *chosen;
   } const rows[] = {
       {0, "velkor-klc.1,velkor-klc,velkor-klc.2", "velkor-klc"},
       {0, "velkor-klc.1", "velkor-klc.1"},
       {1, "velkor-klc.1,velkor-klc,velkor-klc.2", "velkor-klc.2"},
       {1, "velkor-klc.1,velkor-klc", "velkor-klc"},
       {1, "velkor-klc.2b", nullptr},
       {3, "velkor-klc.1,velkor-klc,velkor-klc.2,velkor-klc.2b", "velkor-klc.2b"},
       {2, "velkor-klc,velkor-klc.1b", "velkor-klc.1b"},
   };
   for (const Row &r : rows) {
      FlarnSocketStartParams p = DefaultParams();
      p.ncEnabled = r.nc & 1;
      p.bweEnabled = (r.nc & 2) != 0 ? 1 : 0;
      StartHost(false, p);
      std::string out = PyUpgrade(host_, false, Path(), r.offered);
      if (r.chosen == nullptr) {
         EXPECT_NE(out.find("refused"), std::string::npos) << r.offered << "\n" << out;
      } else {
         EXPECT_NE(out.find(std::string("protocol ") + r.chosen + "\n"), std::string::npos)
             << r.offered << "\n"
             << out;
      }
      host_.Stop();
   }
}

TEST_F(FlarnServerTest, FlarnAndUdpHeadersAreAnswered)
{
   FlarnSocketSetTolmOps(&kStandInTolm);
   FlarnSocketStartParams p = DefaultParams();
   p.udpEnabled = 1;
   p.udpPort = 23371;
   p.niEnabled = 0;
   p.afEnabled = 1;
   p.routeReplacementEnabled = 1;
   snprintf(p.serverIp, sizeof p.serverIp, "%s", "192.0.2.7");
   StartHost(true, p);
   LogCapture log;
   std::string out =
       PyUpgrade(host_, true, Path("rt1"), kAllProtocols, 0,
                 {{"X-VLK-Flarn-E2E-Req", "dscpCOutTCPv4=-1,mptVersion=7"},
                  {"X-VLK-Flarn-Hop-Req", "dscpCOutTCPv4=-1"},
                  {"X-VLK-Flarn-Features-Req", "feat1,feat2"},
                  {"X-VLK-Flarn-UDP-E2E-Req", "enable=1,secondarysubprotocol=other/udpv2,koruv=1"},
                  {"X-VLK-Flarn-UDP-Hop-Req", "enable=1,supportedalgos=sha1:sha256,rid=1"}});
   ASSERT_NE(out.find("status 101"), std::string::npos) << out;
   EXPECT_EQ(AnswerHeader(out, "X-VLK-Flarn-E2E-Rsp"),
             "dscpCOutTCPv4=-1,dscpCOutUDPv4=-1,dscpCOutTCPv6=-1,dscpCOutUDPv6=-1,mptVersion=3,"
             "klcEnableDeferredAcks=0,klcMptAckQuietPeriod=0,klcMptAckUnackedBytes=0,"
             "klcMptAckSeqGap=0");
   EXPECT_EQ(AnswerHeader(out, "X-VLK-Flarn-Hop-Rsp"),
             "dscpBUpTCPv4=-1,dscpBUpUDPv4=-1,dscpBDownTCPv4=-1,dscpBDownUDPv4=-1,"
             "dscpBUpTCPv6=-1,dscpBUpUDPv6=-1,dscpBDownTCPv6=-1,dscpBDownUDPv6=-1");
   EXPECT_EQ(AnswerHeader(out, "X-VLK-Flarn-Features-Rsp"), "feat1,feat2");
   EXPECT_EQ(AnswerHeader(out, "X-VLK-Flarn-UDP-E2E-Rsp"),
             "thumbprint=" + host_.Thumbprint() + ",thumbprint256=" + host_.Thumbprint256() +
                 ",port=23371,status=0,secondarysubprotocol=udpv2,koruv=0,rid=rt1");
   EXPECT_EQ(AnswerHeader(out, "X-VLK-Flarn-UDP-Hop-Rsp"),
             "ip=192.0.2.7,port=23371,enable=1,label=00005b4b,aflabel=00005b4b,afip=192.0.2.7,"
             "afport=23371");
   EXPECT_NE(log.lines().find("Local MPTVersion: 3, Negotiated MPTVersion: 3"), std::string::npos);
}

// Missing halves leave the matching answer lines out; the upgrade still succeeds.
TEST_F(FlarnServerTest, IncompleteHeadersLeaveTheirAnswersOut)
{
   FlarnSocketSetTolmOps(&kStandInTolm);
   FlarnSocketStartParams p = DefaultParams();
   p.udpEnabled = 1;
   p.udpPort = 4000;
   struct Row {
      std::vector<std::pair<std::string, std::string>> headers;
      bool flarn;
      bool udp;
   } const rows[] = {
       {{{"X-VLK-Flarn-E2E-Req", "mptVersion=3"}}, false, false},
       {{{"X-VLK-Flarn-UDP-E2E-Req", "enable=1,secondarysubprotocol=udpv2"}}, false, false},
       {{{"X-VLK-Flarn-UDP-E2E-Req", "enable=1,secondarysubprotocol=tcpv9"},
         {"X-VLK-Flarn-UDP-Hop-Req", "enable=1"}},
        false,
        false},
       {{{"X-VLK-Flarn-UDP-E2E-Req", "enable=10,secondarysubprotocol=udpv2"},
         {"X-VLK-Flarn-UDP-Hop-Req", "enable=1"}},
        false,
        false},
       {{{"X-VLK-Flarn-UDP-E2E-Req", "enable=1,secondarysubprotocol=udpv2"},
         {"X-VLK-Flarn-UDP-Hop-Req", "enable=1"}},
        false,
        true},
   };
   for (const Row &r : rows) {
      StartHost(false, p);
      std::string out = PyUpgrade(host_, false, Path(), kAllProtocols, 0, r.headers);
      ASSERT_NE(out.find("status 101"), std::string::npos) << out;
      EXPECT_EQ(!AnswerHeader(out, "X-VLK-Flarn-E2E-Rsp").empty(), r.flarn) << out;
      EXPECT_EQ(!AnswerHeader(out, "X-VLK-Flarn-UDP-E2E-Rsp").empty(), r.udp) << out;
      EXPECT_EQ(!AnswerHeader(out, "X-VLK-Flarn-UDP-Hop-Rsp").empty(), r.udp) << out;
      host_.Stop();
   }
}

// Refusals send no upgrade: curl sees the connection end without an answer, and the ticket
// stays unclaimed unless the refusal came after its claim.
TEST_F(FlarnServerTest, RefusedUpgradesSendNoAnswer)
{
   StartHost(false);
   const std::string good = host_.VAuth();
   struct Row {
      std::string path;
      const char *why;
   } const rows[] = {
       {"/d/abc/?vauth=" + std::string(40, 'x'), "unknown ticket"},
       {"/x/abc/?vauth=" + good, "no route prefix"},
       {"/d/abc/", "no ticket"},
       {"/d/a;b/?vauth=" + good, "route with ';'"},
       {"/D/abc/?vauth=" + good, "cookie path is case-sensitive"},
       {"/d/abc/?vauth=" + good + "&session=" + std::string(32, 'q'),
        "cookie on an unclaimed ticket"},
   };
   for (const Row &r : rows) {
      const std::string cmd =
          "/usr/bin/timeout 20 curl -s -k --http1.1 -o /dev/null -w '%{http_code}' "
          "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
          "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
          "-H 'Sec-WebSocket-Protocol: velkor-klc' "
          "'http://127.0.0.1:" +
          std::to_string(host_.Port()) + r.path + "'; echo \" rc=$?\"";
      std::string out = RunPumping(host_, cmd);
      EXPECT_EQ(out, "000 rc=52\n") << r.why;
   }
   EXPECT_EQ(host_.Count(HostEvent::Started), 0u);
   // The ticket was never claimed: it still opens a session.
   std::string out = PyUpgrade(host_, false, Path(), "velkor-klc");
   EXPECT_NE(out.find("status 101"), std::string::npos) << out;
}

TEST_F(FlarnServerTest, APlainLoopbackListenerTakesOnlyTheProxysConnections)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to flood as another user";
   }
   StartHost(false);
   LogCapture log;
   // A flood of more than the listener's pending handshakes (loopbackFlood.py) as uid 65534
   // fills nothing: each of its connections ends at its accept, and the proxy's upgrade (this
   // process's user) goes through meanwhile.
   const std::string flood =
       "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/timeout 60 "
       "/usr/bin/python3 " +
       shellQuote(VLK_SOURCE_DIR "/tests/lib/flarnSockets/loopbackFlood.py") + " " +
       std::to_string(host_.Port());
   const std::string upgrade =
       "/usr/bin/timeout 30 /usr/bin/python3 -c " + shellQuote(kPyUpgrade) + " " +
       shellQuote("ws://127.0.0.1:" + std::to_string(host_.Port()) + Path()) + " - velkor-klc 0";
   const std::string out = RunPumping(
       host_,
       "f=$(mktemp); (" + flood +
           " > $f 2>&1 &); i=0; until grep -q connected $f || [ $i -ge 200 ];"
           " do sleep 0.1; i=$((i+1)); done; " +
           upgrade +
           " 2>&1; i=0; until grep -q ended $f || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done;"
           " cat $f; rm -f $f",
       90000);
   EXPECT_NE(out.find("status 101"), std::string::npos) << out;
   EXPECT_NE(out.find("flood connected 320"), std::string::npos) << out;
   EXPECT_NE(out.find("flood ended 320"), std::string::npos) << out;
   EXPECT_NE(log.lines().find("Refused a loopback connection of uid 65534"), std::string::npos);
}

TEST_F(FlarnServerTest, PlainHttpRequestsGetTheServerAnswers)
{
   StartHost(true);
   struct Row {
      const char *args;
      const char *code;
   } const rows[] = {
       {"", "404"},
       {"-X POST -H 'Upgrade: websocket'", "403"},
   };
   for (const Row &r : rows) {
      const std::string cmd =
          "/usr/bin/timeout 20 curl -s -k --http1.1 -o /dev/null -w '%{http_code}' " +
          std::string(r.args) + " 'https://127.0.0.1:" + std::to_string(host_.Port()) + Path() +
          "'";
      EXPECT_EQ(RunPumping(host_, cmd), r.code) << r.args;
   }
}

// A claimed ticket whose cookie nobody grabs is invalidated with reason 10 by the expiry pass.
TEST_F(FlarnServerTest, UnusedCookieExpiresWithReasonTen)
{
   FlarnSocketStartParams p = DefaultParams();
   p.ncEnabled = 0;
   p.cookieExpirySec = 1;
   p.cookieCheckIntervalMs = 200;
   StartHost(false, p);
   std::string out = PyUpgrade(host_, false, Path(), "velkor-klc", 3.0);
   ASSERT_NE(out.find("status 101"), std::string::npos) << out;
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Invalidated) == 1; }, 5000));
   for (const HostEvent &e : host_.Events()) {
      if (e.kind == HostEvent::Invalidated) {
         EXPECT_EQ(e.reason, 10);
         EXPECT_EQ(e.vAuth, host_.VAuth());
      }
   }
   EXPECT_EQ(FlarnSocket_GetCookieFromOrbAuthToken(host_.VAuth().c_str(), host_.Context()),
             nullptr);
}

TEST_F(FlarnServerTest, StartRules)
{
   StartHost(false);
   FlarnSocketStartParams p = DefaultParams();
   uint32_t port = 0;
   // A second Start while started is refused and leaves the first running.
   EXPECT_EQ(FlarnSocket_Start(
                 nullptr, false, "127.0.0.1", &port, nullptr, -1, &p, nullptr, nullptr,
                 [](const char *, void *) {}, [](const char *, int32_t, void *) {}, nullptr),
             nullptr);
   EXPECT_NE(host_.Port(), 0u);
   host_.Stop();
   // Both the session-started and the invalidated callbacks are required.
   EXPECT_EQ(FlarnSocket_Start(
                 nullptr, false, "127.0.0.1", &port, nullptr, -1, &p, nullptr, nullptr, nullptr,
                 [](const char *, int32_t, void *) {}, nullptr),
             nullptr);
   // Without a Tolm transport, or when its listen fails, a UDP start serves WebSocket only and
   // offers no UDP.
   const FlarnTolmOps noListen = {nullptr, nullptr, nullptr};
   const FlarnTolmOps failingListen = {
       nullptr, nullptr,
       [](const char *, uint32_t, int32_t, const FlarnTolmListenOptions *, AsyncSocketConnectCb,
          void *, const AsyncSocketPollParams *, uint32_t *, int *err) -> AsyncSocket * {
          *err = ASOCKERR_LISTEN;
          return nullptr;
       }};
   for (const FlarnTolmOps *ops : {&noListen, &failingListen}) {
      host_.Stop();
      FlarnSocketSetTolmOps(ops);
      p.udpEnabled = 1;
      StartHost(false, p);
      EXPECT_EQ(host_.Context()->params.udpEnabled, 0);
      EXPECT_EQ(host_.Context()->udpPort, 0u);
      std::string out =
          PyUpgrade(host_, false, Path(), "velkor-klc", 0,
                    {{"X-VLK-Flarn-UDP-E2E-Req", "enable=1,secondarysubprotocol=udpv2"},
                     {"X-VLK-Flarn-UDP-Hop-Req", "enable=1"}});
      ASSERT_NE(out.find("status 101"), std::string::npos) << out;
      EXPECT_EQ(AnswerHeader(out, "X-VLK-Flarn-UDP-E2E-Rsp"), "");
   }
}

} // namespace

namespace {

// The host as a process: its JSON line, a wss client that trusts the printed certificate, and
// the callback lines it prints; the thumbprint matches openssl's fingerprint of the certificate.
constexpr char kPyDriveHost[] = R"(
import asyncio, json, ssl, subprocess, sys, websockets
host = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
info = json.loads(host.stdout.readline())
print('thumbprint256', info['thumbprint256'], flush=True)
async def main():
    ctx = ssl.create_default_context(cafile=info['cert'])
    url = 'wss://localhost:%d/d/route7/?vauth=%s' % (info['port'], info['vauth'])
    async with websockets.connect(url, ssl=ctx, subprotocols=['velkor-klc.2'],
                                  ping_interval=None, open_timeout=10) as ws:
        print('cookie', ws.response_headers.get('Set-Cookie'), flush=True)
asyncio.run(main())
fp = subprocess.run(['openssl', 'x509', '-noout', '-fingerprint', '-sha256', '-in', info['cert']],
                    capture_output=True, text=True).stdout.strip()
print('fingerprint', fp.split('=', 1)[1], flush=True)
host.stdin.close()
for line in host.stdout:
    e = json.loads(line)
    print('event', e['event'], e['vauth'] == info['vauth'], flush=True)
print('exit', host.wait(timeout=10), flush=True)
)";

TEST(FlarnTestHostProgram, PrintsItsListenerAndCallbacks)
{
   const std::string out =
       peerOutput("/usr/bin/timeout 60 /usr/bin/python3 -c " + shellQuote(kPyDriveHost) + " " +
                  shellQuote(FLARN_TEST_HOST) + " 2>&1");
   EXPECT_NE(out.find("cookie session="), std::string::npos) << out;
   EXPECT_NE(out.find("Path=/d/route7/; HttpOnly; Secure"), std::string::npos) << out;
   EXPECT_NE(out.find("event started True"), std::string::npos) << out;
   EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
   const size_t at = out.find("fingerprint ");
   ASSERT_NE(at, std::string::npos) << out;
   const std::string fp = out.substr(at + 12, out.find('\n', at) - at - 12);
   EXPECT_NE(out.find("thumbprint256 " + fp + "\n"), std::string::npos) << out;
}

} // namespace
