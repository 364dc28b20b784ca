// The demo host's TLS identity: a fresh P-256 key and a self-signed certificate for localhost and
// 127.0.0.1, made in memory at start (nothing is written to disk), loaded into a server context;
// or a context made elsewhere.
#pragma once

#include <string>

struct evp_pkey_st;
struct ssl_ctx_st;

namespace demo {

class Certificate {
 public:
   Certificate() = default;
   ~Certificate();
   Certificate(const Certificate &) = delete;
   Certificate &operator=(const Certificate &) = delete;

   // Makes the key and the certificate (valid for validDays) and the server context; false, with
   // nothing kept, when OpenSSL fails.
   bool Make(int validDays = 2);
   // The same over a key of the caller's (which it keeps; the context takes its own reference).
   bool MakeFor(evp_pkey_st *key, int validDays);
   // Takes a server context that holds a certificate and its key (made elsewhere, such as the
   // machine's from its files); false, with the context freed, when it holds no certificate.
   bool Adopt(ssl_ctx_st *ctx);

   // The server context holding both; null before Make.
   ssl_ctx_st *Context() const { return ctx_; }
   // "AB:CD:..." of the certificate's SHA-1 and SHA-256 digests.
   const std::string &Thumbprint() const { return thumbprint_; }
   const std::string &Thumbprint256() const { return thumbprint256_; }
   // The certificate in PEM form.
   const std::string &Pem() const { return pem_; }

 private:
   ssl_ctx_st *ctx_ = nullptr;
   std::string thumbprint_;
   std::string thumbprint256_;
   std::string pem_;
};

} // namespace demo
