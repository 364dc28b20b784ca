// The launcher's check of the greeter's proof (GreeterConnectionMgr::checkServerIdentity) over a
// TLS pair on memory BIOs whose greeter end holds the machine's RSA key: the greeter end sends
// the genuine proof, a digest of the input with a genuine signature, or frames of the input, and
// the machine's public key file is the key as "PUBLIC KEY" or "RSA PUBLIC KEY", another key, the
// key behind a certificate, or text of the input. Checked: with a file holding the machine key
// the check passes exactly when both frames are well-formed proof frames and the signature
// verifies (by the harness's own reading of the frames and its own verification); with another
// key it never passes; with any file it passes only for a signature that verifies.

#include "fuzzInput.h"
#include "greeterLinkProtocol.h"
#include "greeterLinkRig.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using greeterRig::Frame;
using greeterRig::Pem;

struct Link {
   EVP_PKEY *machine = EVP_RSA_gen(2048);
   EVP_PKEY *other = EVP_EC_gen("P-256");
   X509 *cert = greeterRig::SelfSigned(machine);
   std::string publicKey;
   std::string rsaPublicKey;
   std::string otherKey;
   std::string certThenKey;
   SSL *launcher = nullptr;
   SSL *greeter = nullptr;
   GreeterConnectionMgr mgr;
   greeterRig::MemFile keyFile;

   Link()
   {
      publicKey = Pem([this](BIO *b) { PEM_write_bio_PUBKEY(b, machine); });
      rsaPublicKey = Pem([this](BIO *b) {
         OSSL_ENCODER_CTX *e = OSSL_ENCODER_CTX_new_for_pkey(machine, EVP_PKEY_PUBLIC_KEY, "PEM",
                                                             "type-specific", nullptr);
         OSSL_ENCODER_to_bio(e, b);
         OSSL_ENCODER_CTX_free(e);
      });
      FUZZ_CHECK(rsaPublicKey.find("RSA PUBLIC KEY") != std::string::npos);
      otherKey = Pem([this](BIO *b) { PEM_write_bio_PUBKEY(b, other); });
      certThenKey = Pem([this](BIO *b) { PEM_write_bio_X509(b, cert); }) + publicKey;

      SSL_CTX *client = SSL_CTX_new(TLS_client_method());
      SSL_CTX *server = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(server, cert);
      SSL_CTX_use_PrivateKey(server, machine);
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
      FUZZ_CHECK(SSL_is_init_finished(launcher) && SSL_is_init_finished(greeter));
      SockContainer *container = sockContainerNew();
      sockContainerGetTls(container)->ssl = launcher;
      mgr.adoptContainer(container);
   }
};

// The harness's own reading of one proof frame at *at: its type and text, false when the bytes
// hold no whole frame of a type byte and a text that fits the body.
bool ProofFrame(const std::string &bytes, size_t *at, uint8_t *type, std::string *text)
{
   if (bytes.size() - *at < 2) {
      return false;
   }
   const size_t total = size_t(uint8_t(bytes[*at])) << 8 | uint8_t(bytes[*at + 1]);
   if (total < 2 || bytes.size() - *at < total) {
      return false;
   }
   const std::string body = bytes.substr(*at + 2, total - 2);
   *at += total;
   if (body.size() < 3) {
      return false;
   }
   const size_t n = size_t(uint8_t(body[1])) << 8 | uint8_t(body[2]);
   if (body.size() - 3 < n) {
      return false;
   }
   *type = uint8_t(body[0]);
   *text = body.substr(3, n);
   return true;
}

bool Verifies(EVP_PKEY *key, const std::string &digest, const std::string &signature)
{
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   const bool ok =
       EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.data()),
                        signature.size(), reinterpret_cast<const unsigned char *>(digest.data()),
                        digest.size()) == 1;
   EVP_MD_CTX_free(ctx);
   return ok;
}

std::string Text(const std::vector<unsigned char> &bytes)
{
   return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned char> Sign(EVP_PKEY *key, const std::vector<unsigned char> &digest)
{
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   size_t n = 0;
   EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
   EVP_DigestSign(ctx, nullptr, &n, digest.data(), digest.size());
   std::vector<unsigned char> signature(n);
   EVP_DigestSign(ctx, signature.data(), &n, digest.data(), digest.size());
   signature.resize(n);
   EVP_MD_CTX_free(ctx);
   return signature;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Link *link = new Link();
   if (size < 2) {
      return 0;
   }
   const std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
   const int keyMode = data[0] % 5;
   const int proofMode = data[1] % 3;

   // With a key file from the input, its text is the input's up to the first NUL and the
   // proof's bytes come after it.
   const size_t nul = rest.find('\0');
   const std::string payload = keyMode != 4               ? rest
                               : nul == std::string::npos ? std::string()
                                                          : rest.substr(nul + 1);
   const std::string files[] = {link->publicKey, link->rsaPublicKey, link->otherKey,
                                link->certThenKey, rest.substr(0, nul)};
   FUZZ_CHECK(link->keyFile.Set(files[keyMode]));
   link->mgr.setProofFiles(link->keyFile.Path(), "/nonexistent");

   std::string frames;
   if (proofMode == 0) {
      std::vector<unsigned char> digest;
      std::vector<unsigned char> signature;
      FUZZ_CHECK(greeterMakeProofWith(link->machine, &digest, &signature));
      frames = Frame(GREETER_OUT_PROOF_DIGEST, Text(digest)) +
               Frame(GREETER_OUT_PROOF_SIGNATURE, Text(signature));
   } else if (proofMode == 1) {
      const std::vector<unsigned char> digest(
          payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 4096));
      frames = Frame(GREETER_OUT_PROOF_DIGEST, Text(digest)) +
               Frame(GREETER_OUT_PROOF_SIGNATURE, Text(Sign(link->machine, digest)));
   } else {
      frames = payload;
   }
   if (!frames.empty()) {
      FUZZ_CHECK(SSL_write(link->greeter, frames.data(), int(frames.size())) == int(frames.size()));
   }

   const bool passed = link->mgr.checkServerIdentity();

   size_t at = 0;
   uint8_t digestType = 0;
   uint8_t signatureType = 0;
   std::string digest;
   std::string signature;
   const bool wellFormed = ProofFrame(frames, &at, &digestType, &digest) &&
                           digestType == GREETER_OUT_PROOF_DIGEST &&
                           ProofFrame(frames, &at, &signatureType, &signature) &&
                           signatureType == GREETER_OUT_PROOF_SIGNATURE;
   const bool genuine = wellFormed && Verifies(link->machine, digest, signature);
   if (keyMode == 2) {
      FUZZ_CHECK(!passed);
   } else if (keyMode == 4) {
      FUZZ_CHECK(!passed || genuine);
   } else {
      FUZZ_CHECK(passed == genuine);
   }
   // A proof the greeter's own code made, or signed with its key, passes with the machine key.
   if (proofMode < 2 && keyMode != 2 && keyMode != 4) {
      FUZZ_CHECK(passed);
   }

   // Whatever the check left unread goes, so that the next input starts on an empty link.
   char drain[4096];
   while (SSL_read(link->launcher, drain, sizeof drain) > 0) {
   }
   return 0;
}
