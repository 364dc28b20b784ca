// The connection record and the two TLS hand-shakes.

#include "sockLink.h"

#include "agentLog.h"
#include "sigpipeBlock.h"

#include <cerrno>

#include <event2/event.h>
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// No cipher without encryption (eNULL) or without authentication (aNULL); the TLS 1.3 suites
// are all authenticated and encrypted.
constexpr const char kCipherList[] = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES";

// Owns what it points to, and the descriptor: sockContainerFree releases all of it. An fd of -1
// means that none has been set.
struct SockContainer {
   int fd = -1;
   SockTls tls = {};
   SockEvents events = {};
   X509 *identityCert = nullptr;
   EVP_PKEY *identityKey = nullptr;
};

namespace {

// Empties OpenSSL's per-thread error queue, oldest first, so that errors of one failed attempt are
// not reported again by the next.
void logTlsErrors()
{
   unsigned long code;
   char text[256];
   while ((code = ERR_get_error()) != 0) {
      ERR_error_string_n(code, text, sizeof text);
      LogError("%s\n", text);
   }
}

// Returns the TLS part to its state before a handshake. The file names stay, so another attempt
// can use them, and the cleared pointers make a second call harmless.
void freeTls(SockTls &tls)
{
   if (tls.ssl != nullptr) {
      SSL_free(tls.ssl);
      tls.ssl = nullptr;
   }
   if (tls.ctx != nullptr) {
      SSL_CTX_free(tls.ctx);
      tls.ctx = nullptr;
   }
   if (tls.peerCert != nullptr) {
      X509_free(tls.peerCert);
      tls.peerCert = nullptr;
   }
   free(tls.peerSubject);
   tls.peerSubject = nullptr;
}

// Keeps a copy, so the caller's string need not outlive the call; a null path clears the slot.
void replacePath(char **slot, const char *path)
{
   free(*slot);
   *slot = path != nullptr ? strdup(path) : nullptr;
}

// The cipher list governs TLS 1.2 and older, and the minimum version rules out anything below 1.2.
// If either setting is refused the context is freed, so callers never get one with weaker
// defaults.
SSL_CTX *newContext(const SSL_METHOD *method)
{
   SSL_CTX *ctx = SSL_CTX_new(method);
   if (ctx == nullptr) {
      return nullptr;
   }
   if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
       SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}

} // namespace

SockContainer *sockContainerNew(void)
{
   return new SockContainer();
}

void sockContainerSetFd(SockContainer *c, int fd)
{
   c->fd = fd;
}

int sockContainerGetFd(const SockContainer *c)
{
   return c->fd;
}

// Points into the container, so it must not be used after sockContainerFree.
SockTls *sockContainerGetTls(SockContainer *c)
{
   return &c->tls;
}

SockEvents *sockContainerGetEvents(SockContainer *c)
{
   return &c->events;
}

// Null before a handshake has been started and again after a failed one.
SSL *sockContainerGetSsl(SockContainer *c)
{
   return c->tls.ssl;
}

void sockContainerSetCertFile(SockContainer *c, const char *path)
{
   replacePath(&c->tls.certFile, path);
}

void sockContainerSetKeyFile(SockContainer *c, const char *path)
{
   replacePath(&c->tls.keyFile, path);
}

// Takes references of its own, so the caller keeps and later frees its own. sockSslAccept uses the
// pair only when both are set; otherwise it falls back to the files.
void sockContainerSetIdentity(SockContainer *c, X509 *cert, EVP_PKEY *key)
{
   X509_free(c->identityCert);
   EVP_PKEY_free(c->identityKey);
   c->identityCert = cert;
   c->identityKey = key;
   if (cert != nullptr) {
      X509_up_ref(cert);
   }
   if (key != nullptr) {
      EVP_PKEY_up_ref(key);
   }
}

void sockContainerSetTlsState(SockContainer *c, int state)
{
   c->tls.state = state;
}

// Accepts null, and clears the caller's pointer so that a second call does nothing but log.
void sockContainerFree(SockContainer **c)
{
   if (c == nullptr || *c == nullptr) {
      LogVerbose("Container pointer is null\n");
      return;
   }
   SockContainer *container = *c;
   // Events must go before the base they are registered with, and before their descriptor is
   // closed, since freeing an event also removes it from the base.
   if (container->events.readEvent != nullptr) {
      event_free(container->events.readEvent);
   }
   if (container->events.writeEvent != nullptr) {
      event_free(container->events.writeEvent);
   }
   if (container->events.base != nullptr) {
      event_base_free(container->events.base);
   }
   freeTls(container->tls);
   X509_free(container->identityCert);
   EVP_PKEY_free(container->identityKey);
   free(container->tls.certFile);
   free(container->tls.keyFile);
   // SSL_set_fd does not hand the descriptor over to OpenSSL, so freeing the session leaves it
   // open and it is closed here.
   if (container->fd >= 0) {
      close(container->fd);
   }
   delete container;
   *c = nullptr;
}

// The server side of the handshake; the descriptor and an identity, in memory or as files, must be
// set first. On success tls.ssl is ready for use. On failure the TLS state is freed but the
// descriptor stays open.
int sockSslAccept(SockContainer *c)
{
   if (c == nullptr) {
      LogError("Container is NULL.\n");
      return -1;
   }
   SockTls &tls = c->tls;
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
   LogVerbose("Installing SSL socket layer...\n");
   tls.method = TLS_server_method();
   tls.ctx = newContext(tls.method);
   if (tls.ctx == nullptr) {
      logTlsErrors();
      LogError("Install ssl transform layer failed.\n");
      freeTls(tls);
      return -1;
   }
   LogVerbose("Loading SSL certificates...\n");
   bool loaded = false;
   if (c->identityCert != nullptr && c->identityKey != nullptr) {
      // The server's own certificate is also added to the trusted ones, so a peer showing that
      // same self-signed certificate verifies. The file branch does this with
      // SSL_CTX_load_verify_locations.
      loaded = X509_STORE_add_cert(SSL_CTX_get_cert_store(tls.ctx), c->identityCert) == 1 &&
               SSL_CTX_set_default_verify_dir(tls.ctx) == 1 &&
               SSL_CTX_use_certificate(tls.ctx, c->identityCert) == 1 &&
               SSL_CTX_use_PrivateKey(tls.ctx, c->identityKey) == 1;
   } else {
      loaded = tls.certFile != nullptr && tls.keyFile != nullptr &&
               SSL_CTX_load_verify_locations(tls.ctx, tls.certFile, nullptr) == 1 &&
               // The system's folder of hashed CA files is looked up only when a peer shows a
               // certificate; the system bundle file would be parsed whole at every accept.
               SSL_CTX_set_default_verify_dir(tls.ctx) == 1 &&
               SSL_CTX_use_certificate_file(tls.ctx, tls.certFile, SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_use_PrivateKey_file(tls.ctx, tls.keyFile, SSL_FILETYPE_PEM) == 1;
   }
   if (loaded) {
      LogVerbose("Verifing the private key ...\n");
      // Certificate and key are loaded separately; this finds a pair that does not belong together
      // before any peer is involved.
      loaded = SSL_CTX_check_private_key(tls.ctx) == 1;
   }
   if (!loaded) {
      logTlsErrors();
      LogVerbose("Load SSL certificates failed.\n");
      LogError("Install ssl transform layer failed.\n");
      freeTls(tls);
      return -1;
   }
   // The client is asked for a certificate. One that it sends must verify, but a client that sends
   // none is still let in.
   SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
   LogVerbose("Load SSL certificates done.\n");
   LogVerbose("Install SSL socket layer done.\n");
   tls.ssl = SSL_new(tls.ctx);
   SigpipeBlock noSigpipe;
   if (tls.ssl == nullptr || SSL_set_fd(tls.ssl, c->fd) != 1 || SSL_accept(tls.ssl) != 1) {
      // errno is passed on first, because logging and freeing may change it.
      noSigpipe.raised(errno);
      logTlsErrors();
      freeTls(tls);
      return -1;
   }
   LogVerbose("SSL accepted\n");
   return 0;
}

// The client side of the handshake. On success it also keeps the peer's certificate and subject
// text in the container; a session without a readable certificate counts as a failure.
int sockSslConnect(SockContainer *c)
{
   if (c == nullptr) {
      LogError("Container is NULL.\n");
      return -1;
   }
   SockTls &tls = c->tls;
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
   LogVerbose("Installing SSL socket layer...\n");
   tls.method = TLS_client_method();
   tls.ctx = newContext(tls.method);
   if (tls.ctx != nullptr) {
      // The handshake itself completes with whatever certificate the server shows;
      // greeterPeerKeyMatches can compare its key with a known one once the session stands.
      SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_NONE, nullptr);
      tls.ssl = SSL_new(tls.ctx);
   }
   if (tls.ssl == nullptr) {
      logTlsErrors();
      LogError("Install ssl transform layer failed.\n");
      freeTls(tls);
      return -1;
   }
   LogVerbose("Install SSL socket layer done.\n");
   // The address is used only in log lines, yet a failed lookup ends the attempt. An unnamed UNIX
   // peer gives an empty text and passes.
   char *peer = sockPeerAddress(c->fd);
   if (peer == nullptr) {
      LogError("Could not lookup the peer address.\n");
      freeTls(tls);
      return -1;
   }
   // Stays -1 unless the last branch below is reached, so the cleanup at the end serves each
   // failure after this point.
   int rc = -1;
   SigpipeBlock noSigpipe;
   if (SSL_set_fd(tls.ssl, c->fd) != 1 || SSL_connect(tls.ssl) != 1) {
      noSigpipe.raised(errno);
      logTlsErrors();
      LogError("Could not build a SSL session to: %s.\n", peer);
   } else {
      LogVerbose("Successfully enabled SSL/TLS session to: %s.\n", peer);
      // This call takes a reference that freeTls gives back, unlike the subject name, which is
      // borrowed from the certificate.
      tls.peerCert = SSL_get1_peer_certificate(tls.ssl);
      X509_NAME *subject = tls.peerCert != nullptr ? X509_get_subject_name(tls.peerCert) : nullptr;
      if (tls.peerCert == nullptr) {
         LogError("Could not get a certificate from: %s.\n", peer);
      } else if (subject == nullptr) {
         LogError("Could not get subject name from: %s.\n", peer);
      } else {
         // With a null buffer OpenSSL allocates the text itself. A null result does not fail the
         // connection, so readers of peerSubject must expect it.
         tls.peerSubject = X509_NAME_oneline(subject, nullptr, 0);
         LogVerbose("Displaying the certificate subject data:\n");
         LogVerbose("%s\n", tls.peerSubject != nullptr ? tls.peerSubject : "");
         rc = 0;
      }
   }
   free(peer);
   if (rc != 0) {
      freeTls(tls);
   }
   return rc;
}
