/*
 * Builds a private file tree for each test and points the preference and TLS modules at it. SetUp
 * fills the tree before SSL_Init, and TearDown shuts the modules down before it takes the root
 * overrides away. Connect and Serve then give tests a client handshake and an openssl server to
 * run it against.
 */
#include "sslTlsFixture.h"

#include "sslInt.h"

#include "preference.h"
#include "preferenceInt.h"
#include "utilEnv.h"

#include <unistd.h>

void TlsWorld::SetUp()
{
   pkiDir_ = root_ / "pki";
   ASSERT_TRUE(ssltest::Run("mkdir -p '" + pkiDir_ + "' '" + root_.path() + "/etc/velkor/ssl' '" +
                            root_.path() + "/etc/ssl/certs' '" + root_.path() + "/home'"));
   ca_ = std::make_unique<ssltest::TestCa>(pkiDir_);
   ca_->Issue("server", "DNS:localhost,IP:127.0.0.1");
   ASSERT_TRUE(ssltest::Run("cp '" + ca_->cert("server") + "' '" + root_.path() +
                            "/etc/velkor/ssl/rui.crt' && cp '" + ca_->key("server") + "' '" +
                            root_.path() + "/etc/velkor/ssl/rui.key' && cp '" + ca_->caCert() +
                            "' '" + root_.path() + "/etc/ssl/certs/ca-certificates.crt'"));
   // Settings is virtual and SetUp runs after construction, so a derived fixture's override is the
   // one written here.
   ssltest::WriteFile(root_.path() + "/etc/velkor/config", Settings());
   Util_OverrideHomeDir((root_.path() + "/home").c_str());
   PreferenceSetRoot(root_.path().c_str());
   SSLSetSystemRoot(root_.path().c_str());
   SSL_Init();
   ASSERT_TRUE(SSL_IsSSLModuleInitialized());
}

void TlsWorld::TearDown()
{
   SSL_Exit();
   Preference_Exit();
   PreferenceSetRoot(nullptr);
   SSLSetSystemRoot(nullptr);
}

// With out given, the socket is handed over even when the handshake failed, and the caller must
// shut it down. If no connection was made, *out is left untouched.
bool TlsWorld::Connect(int port, SSLVerifyParam *params, const char *host, SSLSock *out,
                       struct ssl_ctx_st *ctx)
{
   int fd = ssltest::ConnectLoopback(port);
   EXPECT_GE(fd, 0);
   if (fd < 0) {
      return false;
   }
   SSLSock sock = SSL_New(fd, true);
   bool ok = SSL_ConnectAndVerifyWithContext(sock, params, host,
                                             ctx != nullptr ? ctx : SSL_DefaultClientContext());
   if (out != nullptr) {
      *out = sock;
   } else {
      SSL_Shutdown(sock);
   }
   return ok;
}

std::unique_ptr<ssltest::SServer> TlsWorld::Serve(const std::string &cert, const std::string &key,
                                                  std::vector<std::string> extra)
{
   std::vector<std::string> args = {"-cert", cert, "-key", key};
   args.insert(args.end(), extra.begin(), extra.end());
   // The counter gives each server its own output file; a shared name would be truncated by the
   // next one.
   return std::make_unique<ssltest::SServer>(
       root_ / ("s_server" + std::to_string(serverCount_++) + ".out"), args);
}
