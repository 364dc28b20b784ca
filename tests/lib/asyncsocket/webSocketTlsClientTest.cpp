// The wss client against Python's websockets server over TLS: certificates from a test CA checked
// with the host name, a self-signed certificate accepted by its thumbprint, and the failures of
// both with their log lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logOutputs.h"
#include "preference.h"
#include "sslState.h"
#include "sslVerify.h"
#include "str.h"
#include "vlkPoll.h"
#include "webSocket.h"
#include "wsClientOwner.h"
#include "wsPeer.h"

namespace {

using namespace wspeer;

// Each test starts a Python echo server as a child process, drives client connections to it from
// the poll loop, then checks the ClientOwner's state, the captured log and, in some tests, the
// lines the server printed. The fixture makes fresh keys and certificates in a temporary directory
// for every test. startServer must come before any connection, because it learns the port that the
// URLs need. The SSLVerifyParam decides whether the handshake should pass. ClientOwner's callbacks
// then carry the connection through its echoes to the close and set the finished flag that ends
// the pumping.
constexpr char kPython[] = "/usr/bin/python3";
// Wraps the server so that it ends after 30 seconds even if the test process dies; the script
// itself stops serving after 25.
constexpr char kTimeout[] = "/usr/bin/timeout";

/* Echoes binary messages; prints the port, then the SNI name and path of each connection. */
constexpr char kPyTlsServer[] = R"(
import asyncio, ssl, sys, websockets
async def handler(ws, path):
    print('path', path, flush=True)
    async for m in ws:
        await ws.send(m)
def sni(sock, name, ctx):
    print('sni', name, flush=True)
async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    ctx.sni_callback = sni
    async with websockets.serve(handler, '127.0.0.1', 0, ssl=ctx, subprotocols=['binary'],
                                ping_interval=None, max_size=None) as srv:
        print('port', srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(25)
asyncio.run(main())
)";

std::mutex gLogMutex;
// Filled by captureLine and searched by logHas, both under gLogMutex. Nothing empties it, so lines
// gather for the life of the process.
std::vector<std::string> gLogLines;

void captureLine(int32_t, const char *line)
{
   std::lock_guard<std::mutex> hold(gLogMutex);
   gLogLines.emplace_back(line);
}

// Matches text anywhere inside a single line, so a caller need not know the prefix a line may
// carry, but text spread over two lines is not found.
bool logHas(const std::string &text)
{
   std::lock_guard<std::mutex> hold(gLogMutex);
   for (const std::string &l : gLogLines) {
      if (l.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

class WebSocketTlsClientTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      char dirTemplate[] = "/tmp/vlkWssXXXXXX";
      ASSERT_NE(mkdtemp(dirTemplate), nullptr);
      dir_ = dirTemplate;
      const std::string d = dir_;
      // Builds a CA, a leaf for localhost signed by it, and a separate self-signed certificate for
      // the same name. The leaf's alternative name comes from the ext file given at signing. The
      // last pipe keeps what follows the '=' in openssl's fingerprint line; its status is that of
      // cut, so set -e does not notice openssl failing there.
      const std::string script =
          "set -e; cd " + d +
          "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vlkTestCA"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
          " -keyout ca.key -out ca.pem"
          "; openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout leaf.key -out leaf.csr"
          "; printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext"
          "; openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
          " -extfile ext -out leaf.pem"
          "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
          " -addext subjectAltName=DNS:localhost -keyout self.key -out self.pem"
          "; openssl x509 -in self.pem -noout -fingerprint -sha256 | cut -d= -f2 > self.fp";
      ASSERT_EQ(system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
      caPem_ = readFile(dir_ + "/ca.pem");
      selfThumbprint_ = readFile(dir_ + "/self.fp");
      // Drops the trailing newline, which would spoil the comparison with log text. If the file
      // held nothing else, find_last_not_of gives npos, npos + 1 wraps to 0 and the whole string
      // is erased, which the check below reports.
      selfThumbprint_.erase(selfThumbprint_.find_last_not_of("\n") + 1);
      ASSERT_FALSE(caPem_.empty());
      ASSERT_FALSE(selfThumbprint_.empty());

      Preference_DisableUserPreferences();
      ASSERT_NE(Log_InitWithCustomInt(nullptr, captureLine, VLK_LOG_INFO), nullptr);
      Poll_InitDefault();
      SSL_Init();
   }
   void TearDown() override
   {
      // Signalling first matters: the reset runs Child's destructor, whose stop() would otherwise
      // wait up to 5 seconds for a server that is still sleeping before sending SIGTERM itself.
      if (server_ != nullptr) {
         server_->terminate();
         server_.reset();
      }
      SSL_Exit();
      Poll_Exit();
      (void)!system(("rm -rf " + dir_).c_str());
   }

   /* Starts the server with the named certificate ("leaf" or "self"). */
   void startServer(const std::string &cert)
   {
      server_ = std::make_unique<Child>(
          std::vector<std::string>{kTimeout, "30", kPython, "-c", kPyTlsServer,
                                   dir_ + "/" + cert + ".pem", dir_ + "/" + cert + ".key"});
      // The server prints its port only once it is listening, so this line also shows that it is
      // ready. A time-out or early exit yields an empty line, which fails the check below. For
      // "port 40123", substr(5) leaves "40123".
      std::string line = server_->readLine();
      ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
      port_ = std::stoi(line.substr(5));
   }

   /* Parameters trusting only the test CA, for name. */
   SSLVerifyParam caParams(const char *name)
   {
      SSLVerifyParam p{};
      p.verifyMode = SSL_VERIFY_CERT;
      Str_Strcpy(p.hostName, name, sizeof p.hostName);
      // The result points into the fixture's caList_ and caPem_, not at locals, so it stays valid
      // after the return, for as long as the fixture lives and caPem_ is not changed.
      caList_[0] = &caPem_[0];
      p.trustedCAs = caList_;
      p.numTrustedCAs = 1;
      return p;
   }

   // Sets no trusted CAs: acceptance has to come from the thumbprint alone.
   SSLVerifyParam thumbprintParams(const std::string &thumbprint)
   {
      SSLVerifyParam p{};
      p.verifyMode = SSL_VERIFY_THUMBPRINT;
      Str_Strcpy(p.hostName, "localhost", sizeof p.hostName);
      Str_Strcpy(p.thumbprint, thumbprint.c_str(), sizeof p.thumbprint);
      return p;
   }

   /* Connects to wss://host:port/path and pumps until the owner is finished. */
   void run(const std::string &host, SSLVerifyParam *params, ClientOwner *o)
   {
      std::string url = "wss://" + host + ":" + std::to_string(port_) + "/tls/echo";
      int err = -1;
      AsyncSocket *s = AsyncSocket_ConnectWebSocket(url.c_str(), params, nullptr, nullptr, nullptr,
                                                    ClientOwner::onConnect, o, 0, nullptr, &err);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(err, 0);
      // Set before the first turn of the loop, so that a handshake failure met while polling
      // reaches the owner and sets finished.
      AsyncSocket_SetErrorFn(s, ClientOwner::onError, o);
      // Bounds the wait: 1500 turns of at most 10 ms are about 15 seconds. Success and failure
      // both set finished, so callers must look at connected and error to tell them apart.
      for (int i = 0; i < 1500 && !o->finished; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
      }
      ASSERT_TRUE(o->finished);
   }

   std::string dir_, caPem_, selfThumbprint_;
   char *caList_[1] = {};
   std::unique_ptr<Child> server_;
   int port_ = 0;
};

TEST_F(WebSocketTlsClientTest, CertificateCheckedAgainstTestCaWithBinaryEcho)
{
   startServer("leaf");
   SSLVerifyParam p = caParams("localhost");
   ClientOwner o;
   // The sizes sit at format boundaries: 125 is the longest payload with a one-byte WebSocket
   // length, 126 the first with a 16-bit length, 65536 the first with a 64-bit one. 16384 is the
   // most plaintext a TLS record holds, so with its frame header it no longer fits in one.
   o.sizes = {1, 125, 126, 16384, 65536, 100000};
   run("localhost", &p, &o);
   EXPECT_TRUE(o.connected);
   EXPECT_EQ(o.error, 0);
   EXPECT_EQ(o.next, o.sizes.size());
   // The order is fixed: the SNI callback runs during the TLS handshake, the handler only after
   // the WebSocket upgrade. startServer has already consumed the port line.
   EXPECT_EQ(server_->readLine(), "sni localhost");
   EXPECT_EQ(server_->readLine(), "path /tls/echo");
   EXPECT_TRUE(logHas("Connection verified with certificate check."));
   EXPECT_FALSE(logHas("self-signed"));
}

TEST_F(WebSocketTlsClientTest, CertificateFailuresReportConnectSsl)
{
   startServer("leaf");
   struct {
      const char *verifiedName;
      // Each case breaks one condition only: the first has the right name but no trusted CA, the
      // second trusts the CA but expects a name the leaf lacks. Both connect to localhost, so the
      // name under test is the one in the parameters.
      bool trustCa;
   } cases[] = {{"localhost", false}, {"wrong.example", true}};
   for (auto &c : cases) {
      SSLVerifyParam p = caParams(c.verifiedName);
      if (!c.trustCa) {
         p.trustedCAs = nullptr;
         p.numTrustedCAs = 0;
      }
      ClientOwner o;
      o.sizes = {1};
      run("localhost", &p, &o);
      EXPECT_FALSE(o.connected) << c.verifiedName;
      EXPECT_EQ(o.error, ASOCKERR_CONNECTSSL) << c.verifiedName;
   }
   EXPECT_TRUE(logHas("Could not negotiate SSL"));
   EXPECT_TRUE(logHas("Cannot verify target host."));
}

// The order is the point: the trusting connection goes first, so a CA left behind in shared state
// would let the second one succeed and fail the test.
TEST_F(WebSocketTlsClientTest, TrustedCasStayWithTheirConnection)
{
   startServer("leaf");
   SSLVerifyParam trusting = caParams("localhost");
   ClientOwner first;
   first.sizes = {1};
   run("localhost", &trusting, &first);
   EXPECT_TRUE(first.connected);
   /* The next connection checks against the usual trust store, which lacks the test CA. */
   SSLVerifyParam plain = caParams("localhost");
   plain.trustedCAs = nullptr;
   plain.numTrustedCAs = 0;
   ClientOwner second;
   second.sizes = {1};
   run("localhost", &plain, &second);
   EXPECT_FALSE(second.connected);
   EXPECT_EQ(second.error, ASOCKERR_CONNECTSSL);
}

TEST_F(WebSocketTlsClientTest, SelfSignedAcceptedByThumbprint)
{
   startServer("self");
   SSLVerifyParam p = thumbprintParams(selfThumbprint_);
   ClientOwner o;
   o.sizes = {1, 70000};
   run("localhost", &p, &o);
   EXPECT_TRUE(o.connected);
   EXPECT_EQ(o.error, 0);
   EXPECT_EQ(o.next, o.sizes.size());
   EXPECT_TRUE(logHas("Host localhost has a self-signed ssl certificate."));
   EXPECT_TRUE(logHas("Connection verified with thumbprint: " + selfThumbprint_));
}

TEST_F(WebSocketTlsClientTest, WrongThumbprintFailsAndLogsBoth)
{
   startServer("self");
   std::string wrong = selfThumbprint_;
   // Changes one hex digit and keeps the format: "3F:..." becomes "AF:...", and "A0:..." becomes
   // "B0:...". The choice between two letters ensures that the result differs.
   wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
   SSLVerifyParam p = thumbprintParams(wrong);
   ClientOwner o;
   o.sizes = {1};
   run("localhost", &p, &o);
   EXPECT_FALSE(o.connected);
   EXPECT_EQ(o.error, ASOCKERR_CONNECTSSL);
   EXPECT_TRUE(logHas("Expected thumbprint doesn't match actual thumbprint."));
   EXPECT_TRUE(logHas("Expected thumbprint is: " + wrong));
   EXPECT_TRUE(logHas("  Actual thumbprint is: " + selfThumbprint_));
}

TEST_F(WebSocketTlsClientTest, HostNameOverrideIsTheTlsName)
{
   startServer("leaf");
   // The URL below holds an address, while the leaf names only localhost, so the check can pass
   // only against the name given here.
   SSLVerifyParam p = caParams("localhost");
   std::string url = "wss://127.0.0.1:" + std::to_string(port_) + "/by/address";
   ClientOwner o;
   o.sizes = {300};
   int err = -1;
   WebSocketConnectArgs args;
   // Must run before the fields are filled in; those not assigned below keep what it sets.
   AsyncSocketInitWebSocketConnectArgs(&args);
   args.url = url.c_str();
   args.hostName = "localhost";
   args.verifyParams = &p;
   args.connectFn = ClientOwner::onConnect;
   args.connectClientData = &o;
   args.outError = &err;
   AsyncSocket *s = AsyncSocketConnectWebSocketHelper(&args);
   ASSERT_NE(s, nullptr);
   AsyncSocket_SetErrorFn(s, ClientOwner::onError, &o);
   for (int i = 0; i < 1500 && !o.finished; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   EXPECT_TRUE(o.connected);
   EXPECT_EQ(o.error, 0);
   EXPECT_EQ(server_->readLine(), "sni localhost");
   EXPECT_EQ(server_->readLine(), "path /by/address");
   EXPECT_TRUE(logHas("SOCKET webSocket's hostname: localhost"));
}

} // namespace
