// The launcher's handling of one credential body from the greeter, over a TLS pair on memory
// BIOs and with the PAM login replaced: the login runs only for a body that is exactly one
// well-formed credential of types 2 to 4 without NUL bytes in its texts, and it gets exactly
// those texts; a failed login answers with one type-4 frame of the failure text, a successful
// one with one type-8 frame of the logged-in user. Each answer is read here, so no input
// leaves a frame behind for the next.

#include "GreeterConnectionMgr.h"
#include "greeterLinkProtocol.h"
#include "sockLink.h"
#include "ssoType.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct LoginCall {
   int calls = 0;
   int type = -1;
   std::string user;
   std::string secret;
} gCall;

// Succeeds for secrets that begin with 'Y'; otherwise fails with the user name as its text.
bool fakeLogin(int ssoType, const std::string &user, const std::string &secret,
               std::string *failure, std::string *)
{
   gCall.calls++;
   gCall.type = ssoType;
   gCall.user = user;
   gCall.secret = secret;
   if (!secret.empty() && secret[0] == 'Y') {
      return true;
   }
   *failure = user;
   return false;
}

SSL_CTX *serverContext()
{
   SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
   EVP_PKEY *key = EVP_EC_gen("P-256");
   X509 *cert = X509_new();
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   X509_gmtime_adj(X509_getm_notBefore(cert), 0);
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                              reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
   X509_set_issuer_name(cert, X509_get_subject_name(cert));
   X509_set_pubkey(cert, key);
   X509_sign(cert, key, EVP_sha256());
   SSL_CTX_use_certificate(ctx, cert);
   SSL_CTX_use_PrivateKey(ctx, key);
   X509_free(cert);
   EVP_PKEY_free(key);
   return ctx;
}

// The launcher's end (client) and the greeter's end (server) of one TLS session.
struct Link {
   SSL *launcher = nullptr;
   SSL *greeter = nullptr;
   GreeterConnectionMgr mgr;

   Link()
   {
      SSL_CTX *client = SSL_CTX_new(TLS_client_method());
      SSL_CTX *server = serverContext();
      launcher = SSL_new(client);
      greeter = SSL_new(server);
      SSL_CTX_free(client);
      SSL_CTX_free(server);
      BIO *a = nullptr;
      BIO *b = nullptr;
      BIO_new_bio_pair(&a, 1 << 20, &b, 1 << 20);
      SSL_set_bio(launcher, a, a);
      SSL_set_bio(greeter, b, b);
      SSL_set_connect_state(launcher);
      SSL_set_accept_state(greeter);
      for (int round = 0; round < 64; round++) {
         const int c = SSL_do_handshake(launcher);
         const int s = SSL_do_handshake(greeter);
         if (c == 1 && s == 1) {
            break;
         }
      }
      SockContainer *container = sockContainerNew();
      sockContainerGetTls(container)->ssl = launcher;
      mgr.adoptContainer(container);
      mgr.setLoginFunction(fakeLogin);
   }
};

int readGreeterSide(void *ssl, uint8_t *buf, int n)
{
   const int got = SSL_read(static_cast<SSL *>(ssl), buf, n);
   return got > 0 ? got : 0;
}

struct Parsed {
   bool valid = false;
   uint8_t type = 0;
   std::string user;
   std::string secret;
};

// An independent reading of "!BLSLSDD" that must cover the whole body.
Parsed parse(const uint8_t *data, size_t size)
{
   Parsed p;
   size_t at = 0;
   const auto u16 = [&](uint16_t *v) {
      if (size - at < 2) {
         return false;
      }
      *v = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
      at += 2;
      return true;
   };
   const auto text = [&](std::string *t) {
      uint16_t n;
      if (!u16(&n) || size - at < n) {
         return false;
      }
      t->assign(reinterpret_cast<const char *>(data) + at, n);
      at += n;
      return t->find('\0') == std::string::npos;
   };
   if (size < 1) {
      return p;
   }
   p.type = data[at++];
   p.valid = text(&p.user) && text(&p.secret) && size - at == 8;
   return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Link *link = new Link();
   if (size > SOCK_MAX_FRAME - 2) {
      return 0;
   }
   gCall = LoginCall();
   // Copied to a buffer of exactly the body, so that an over-read is seen.
   std::vector<uint8_t> body(data, data + size);
   link->mgr.handleCredentialRequest(body.data(), static_cast<int>(body.size()));

   const Parsed p = parse(data, size);
   const int types[] = {-1, -1, kSsoPassword, kSsoSmartcard, kSsoDoviran};
   const bool login = p.valid && p.type >= 2 && p.type <= 4;
   if (gCall.calls != (login ? 1 : 0)) {
      abort();
   }
   if (!login) {
      return 0;
   }
   if (gCall.type != types[p.type] || gCall.user != p.user || gCall.secret != p.secret) {
      abort();
   }
   const bool succeeded = !p.secret.empty() && p.secret[0] == 'Y';
   if (succeeded && link->mgr.loggedInUser() != p.user) {
      abort();
   }
   const std::string expected =
       !succeeded && p.user.empty() ? "Authentication failed." : p.user;
   const int expectedType = succeeded ? GREETER_IN_LOGGED_IN : GREETER_IN_AUTH_RESULT;
   std::vector<uint8_t> frame(SOCK_MAX_FRAME);
   const int n = sockReadMsgFrom(readGreeterSide, link->greeter, frame.data());
   if (n != static_cast<int>(expected.size()) + 3 || frame[0] != expectedType ||
       (frame[1] << 8 | frame[2]) != static_cast<int>(expected.size()) ||
       memcmp(frame.data() + 3, expected.data(), expected.size()) != 0 ||
       SSL_pending(link->greeter) > 0) {
      abort();
   }
   return 0;
}
