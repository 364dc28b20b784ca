// The Tolm-to-TLS adapter's server side: a client's bytes (the input, cut into pieces) through
// the adapter's receive path into its TLS engine over a connected transport, as a TLS Tolm
// listener takes a connection. The adapter answers or refuses, tells its owner of the end at
// most once, and leaks nothing.
//
// Input: byte 0 the piece length (1 to 256), then the client's bytes.

#include "fecAsyncSocketInt.h"

#include "asyncsocket.h"
#include "vlkPoll.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// A server context with a self-signed P-256 certificate made in memory once.
SSL_CTX *serverContext()
{
   static SSL_CTX *ctx = [] {
      EVP_PKEY *key = EVP_EC_gen("P-256");
      X509 *cert = X509_new();
      SSL_CTX *c = SSL_CTX_new(TLS_server_method());
      if (key == nullptr || cert == nullptr || c == nullptr) {
         abort();
      }
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert), 0);
      X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
      X509_set_issuer_name(cert, X509_get_subject_name(cert));
      X509_set_pubkey(cert, key);
      if (X509_sign(cert, key, EVP_sha256()) <= 0 || SSL_CTX_use_certificate(c, cert) != 1 ||
          SSL_CTX_use_PrivateKey(c, key) != 1) {
         abort();
      }
      X509_free(cert);
      EVP_PKEY_free(key);
      return c;
   }();
   return ctx;
}

struct Owner {
   AsyncSocket *tls = nullptr;
   uint8_t buf[4096];
   int errors = 0;

   static void onRecv(void *, int, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      AsyncSocket_RecvPartial(asock, o->buf, sizeof o->buf, onRecv, o);
   }
   static void onError(int, AsyncSocket *asock, void *cd)
   {
      static_cast<Owner *>(cd)->errors++;
      AsyncSocket_Close(asock);
   }
   static void onAccept(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      o->tls = asock;
      AsyncSocket_SetErrorFn(asock, onError, o);
      AsyncSocket_RecvPartial(asock, o->buf, sizeof o->buf, onRecv, o);
   }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = [] {
      Poll_InitDefault();
      return true;
   }();
   (void)init;
   if (size < 1 || size > 65536) {
      return 0;
   }
   const size_t piece = data[0] + 1u;
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      abort();
   }
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   int err = 0;
   AsyncSocket *transport = AsyncSocket_AttachToFd(sv[0], nullptr, &err);
   Owner owner;
   if (transport == nullptr ||
       !AsyncSslSocketAcceptOver(transport, serverContext(), Owner::onAccept, &owner, nullptr)) {
      abort();
   }
   size_t sent = 1;
   char answer[65536];
   for (int pass = 0; pass < 4000; pass++) {
      if (sent < size) {
         const size_t n = sent + piece < size ? piece : size - sent;
         ssize_t w = send(sv[1], data + sent, n, MSG_NOSIGNAL);
         sent += w > 0 ? static_cast<size_t>(w) : 0;
         if (sent == size) {
            shutdown(sv[1], SHUT_WR);
         }
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      ssize_t r;
      while ((r = read(sv[1], answer, sizeof answer)) > 0) {
      }
      if (r == 0 && sent == size) {
         break; // the adapter ended the connection
      }
   }
   if (owner.errors > 1) {
      abort(); // one end, told once
   }
   if (owner.tls != nullptr && owner.errors == 0) {
      AsyncSocket_Close(owner.tls);
   }
   for (int pass = 0; pass < 4; pass++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   }
   close(sv[1]);
   return 0;
}
