// Client and server set-up and handshakes of an SSLSock.
#include "sslConnect.h"
#include "sslInt.h"

#include "config.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <openssl/err.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t kMaxAlpnChars = SSL_VERIFY_ALPN_BYTES - 1;
constexpr auto kHandshakeTimeout = std::chrono::seconds(SSL_HANDSHAKE_TIMEOUT_S);

using Clock = std::chrono::steady_clock;

void DetachParams(SSLSock sock)
{
   if (sock->ssl != nullptr) {
      SSL_set_ex_data(sock->ssl, SSL_GetSSLVerifyParamIx(), nullptr);
   }
}

// Applies the revocation settings to the params and installs the revocation hook on the store.
void SetupRevocation(SSL_CTX *ctx, SSLVerifyParam *p)
{
   X509_STORE_set_check_revocation(SSLOwnCertStore(ctx), SSLCheckRevocationCb);
   if (!Config_NotSet("ssl.crl.required")) {
      p->crlRequired = Config_GetBool(p->crlRequired, "ssl.crl.required");
   }
   if (!Config_NotSet("ssl.crl.mode")) {
      char *mode = Config_GetString("default", "ssl.crl.mode");
      if (mode != nullptr && strcmp(mode, "off") == 0) {
         p->crlMode = SSL_CRL_MODE_OFF;
      } else if (mode != nullptr && strcmp(mode, "strict") == 0) {
         p->crlMode = SSL_CRL_MODE_STRICT;
      } else {
         p->crlMode = SSL_CRL_MODE_LENIENT;
      }
      free(mode);
   } else if (p->crlMode == SSL_CRL_MODE_UNSET) {
      p->crlMode = SSL_CRL_MODE_LENIENT;
   }
}

// Offers the params' ALPN name, rewriting the field into its wire form (a length byte first).
void SetupAlpn(SSLSock sock, SSLVerifyParam *p)
{
   size_t length = Str_Strlen(p->alpn, sizeof p->alpn);
   if (length == 0) {
      return;
   }
   if (length > kMaxAlpnChars) {
      Warning("SSL: ALPN too long, ignored\n");
      return;
   }
   memmove(p->alpn + 1, p->alpn, length);
   p->alpn[0] = static_cast<char>(length);
   if (SSL_set_alpn_protos(sock->ssl, reinterpret_cast<const unsigned char *>(p->alpn),
                           static_cast<unsigned int>(length + 1)) != 0) {
      SSLLogErrorQueue(true);
   }
}

// Waits in poll until the descriptor is ready for what the last step wanted, or the deadline.
bool WaitForStep(SSLSock sock, Clock::time_point deadline)
{
   auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
   if (left.count() <= 0) {
      return false;
   }
   struct pollfd pfd = {};
   pfd.fd = sock->fd;
   pfd.events = sock->lastError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
   int ret = poll(&pfd, 1, static_cast<int>(left.count()));
   return ret > 0 || (ret < 0 && errno == EINTR);
}

} // namespace

bool SSL_SetupConnectAndVerifyWithContext(SSLSock sock, SSLVerifyParam *params,
                                          const char *hostName, SSL_CTX *ctx)
{
   VERIFY(SSL_IsSSLModuleInitialized());
   sock->ssl = SSL_new(ctx);
   if (sock->ssl == nullptr) {
      SSLLogErrorQueue(true);
      Warning("Error creating sslCnx from ctx\n");
      sock->failed = true;
      return false;
   }
   SSL_set_connect_state(sock->ssl);
   SSLEnableReadAhead(sock->ssl);
   if (SSL_IsValidSNIHostname(hostName) && !SSL_set_tlsext_host_name(sock->ssl, hostName)) {
      SSLLogErrorQueue(true);
      Warning("Cannot set SNI hostname \"%s\"\n", hostName);
      sock->failed = true;
      return false;
   }

   if (params == nullptr) {
      // Without parameters the chain and the host name are checked all the same.
      sock->ownParams = static_cast<SSLVerifyParam *>(Util_SafeCalloc(1, sizeof(SSLVerifyParam)));
      sock->ownParams->verifyMode = SSL_VERIFY_CERT;
      if (hostName != nullptr) {
         Str_Strncpy(sock->ownParams->hostName, sizeof sock->ownParams->hostName, hostName,
                     sizeof sock->ownParams->hostName - 1);
      }
      params = sock->ownParams;
   }
   params->flags = 0;
   if (params->trustedCAs != nullptr) {
      // The listed CAs replace the trust store of this connection only: the context (often the
      // process-wide default) keeps its own for every other connection.
      X509_STORE *store = SSLNewTrustedStore(params->trustedCAs, params->numTrustedCAs);
      if (store != nullptr) {
         if (params->checkRevocation) {
            X509_STORE_set_check_revocation(store, SSLCheckRevocationCb);
         }
         SSL_set1_verify_cert_store(sock->ssl, store);
         X509_STORE_free(store);
      }
   }
   if (params->checkRevocation) {
      SetupRevocation(ctx, params);
   }
   SetupAlpn(sock, params);
   SSL_set_ex_data(sock->ssl, SSL_GetSSLVerifyParamIx(), params);
   SSL_set_verify(sock->ssl, SSL_VERIFY_PEER, SSLVerifyCb);

   if (!SSLSetSocket(sock->ssl, sock->fd)) {
      SSLLogErrorQueue(true);
      Warning("Error setting fd for SSL connection\n");
      sock->failed = true;
      DetachParams(sock);
      return false;
   }
   return true;
}

int SSL_TryCompleteConnect(SSLSock sock)
{
   ERR_clear_error();
   int ret = SSL_connect(sock->ssl);
   sock->lastError = SSLHandleError(sock, ret);
   if (sock->lastError == SSL_ERROR_NONE) {
      sock->encrypted = true;
      DetachParams(sock);
      return 1;
   }
   if (sock->lastError == SSL_ERROR_WANT_READ || sock->lastError == SSL_ERROR_WANT_WRITE) {
      return 0;
   }
   sock->failed = true;
   SSLLogErrorQueue(true);
   return -1;
}

bool SSL_ConnectAndVerifyWithContext(SSLSock sock, SSLVerifyParam *params, const char *hostName,
                                     SSL_CTX *ctx)
{
   if (!SSL_SetupConnectAndVerifyWithContext(sock, params, hostName, ctx)) {
      return false;
   }
   Clock::time_point deadline = Clock::now() + kHandshakeTimeout;
   int step;
   while ((step = SSL_TryCompleteConnect(sock)) == 0 && WaitForStep(sock, deadline)) {
   }
   if (step == 1) {
      return true;
   }
   SSLLogErrorQueue(true);
   Warning("SSL: connect failed (%d)\n", sock->lastError);
   sock->failed = true;
   DetachParams(sock);
   return false;
}

bool SSL_ConnectAndVerify(SSLSock sock, SSLVerifyParam *params, const char *hostName)
{
   return SSL_ConnectAndVerifyWithContext(sock, params, hostName, SSL_DefaultClientContext());
}

bool SSL_SetupAcceptWithContext(SSLSock sock, SSL_CTX *ctx)
{
   if (SSLIsDefaultServerContext(ctx) && !SSL_LoadCertificatesWithContext(ctx)) {
      sock->failed = true;
      return false;
   }
   sock->ssl = SSL_new(ctx);
   if (sock->ssl == nullptr) {
      SSLLogErrorQueue(true);
      Warning("Error Creating SSL connection structure\n");
      sock->failed = true;
      return false;
   }
   SSL_set_accept_state(sock->ssl);
   SSLEnableReadAhead(sock->ssl);
   if (!SSLSetSocket(sock->ssl, sock->fd)) {
      SSLLogErrorQueue(true);
      Warning("Error setting fd for SSL connection\n");
      sock->failed = true;
      return false;
   }
   sock->encrypted = true;
   // The client speaks first: SSL_CompleteAccept right after the set-up waits for it.
   sock->lastError = SSL_ERROR_WANT_READ;
   return true;
}

int SSL_TryCompleteAccept(SSLSock sock)
{
   ERR_clear_error();
   int ret = SSL_accept(sock->ssl);
   sock->lastError = SSL_get_error(sock->ssl, ret);
   if (sock->lastError == SSL_ERROR_NONE) {
      return 1;
   }
   if (sock->lastError == SSL_ERROR_WANT_READ || sock->lastError == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return 0;
   }
   sock->failed = true;
   SSLLogErrorQueue(false);
   return -1;
}

bool SSL_CompleteAccept(SSLSock sock)
{
   if (sock->failed) {
      errno = EPERM;
      return false;
   }
   Clock::time_point deadline = Clock::now() + kHandshakeTimeout;
   while (sock->lastError != SSL_ERROR_NONE) {
      if (sock->lastError != SSL_ERROR_WANT_READ && sock->lastError != SSL_ERROR_WANT_WRITE) {
         sock->failed = true;
         return false;
      }
      if (!WaitForStep(sock, deadline)) {
         Warning("SSL: accept timed out\n");
         sock->failed = true;
         return false;
      }
      if (SSL_TryCompleteAccept(sock) < 0) {
         return false;
      }
   }
   return true;
}

bool SSL_AcceptWithContext(SSLSock sock, SSL_CTX *ctx)
{
   if (!SSL_SetupAcceptWithContext(sock, ctx)) {
      return false;
   }
   SSL_TryCompleteAccept(sock);
   return true;
}

bool SSL_Accept(SSLSock sock)
{
   return SSL_AcceptWithContext(sock, SSL_DefaultServerContext());
}
