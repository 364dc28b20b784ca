// A TLS test world: a scratch root holding the preference file, the default server certificate
// and the trust bundle, a local CA, and SSL_Init run against that root.
#pragma once

#include "sslTestPki.h"

#include "sslConnect.h"
#include "sslState.h"
#include "sslVerify.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class TlsWorld : public ::testing::Test {
 protected:
   // Settings lines for the preference file ("tls.protocols = \"tls1.2\"").
   virtual std::string Settings() const { return ""; }
   void SetUp() override;
   void TearDown() override;

   // Connects to 127.0.0.1:port and runs the blocking client handshake on ctx (default: the
   // default client context).
   bool Connect(int port, SSLVerifyParam *params, const char *host, SSLSock *out = nullptr,
                struct ssl_ctx_st *ctx = nullptr);

   // An s_server presenting cert/key.
   std::unique_ptr<ssltest::SServer> Serve(const std::string &cert, const std::string &key,
                                           std::vector<std::string> extra = {});

   ssltest::ScratchDir root_;
   std::unique_ptr<ssltest::TestCa> ca_;
   std::string pkiDir_;
   int serverCount_ = 0;
};
