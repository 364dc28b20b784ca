/*
 * Signs a digest of fresh random bytes with a private key, and checks such a signature together
 * with the TLS session it came over. The checking side reads the public key file as DER bytes,
 * which are either decoded into a key or compared with the key in the peer's certificate. The peer
 * check makes that comparison first and then verifies with the certificate's own key, so the order
 * ties signature, session and file together. No state is kept between calls, and failures come
 * back as false.
 */
#include "greeterLinkProtocol.h"

#include "agentLog.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Deleters that let unique_ptr release OpenSSL objects on early returns; freeing the BIO also
// closes its file.
struct BioFree {
   void operator()(BIO *b) const { BIO_free(b); }
};
struct KeyFree {
   void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdFree {
   void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The DER bytes of the file's first PEM block: a "PUBLIC KEY" (SubjectPublicKeyInfo) or an "RSA
// PUBLIC KEY" (PKCS#1) block; *pkcs1 tells which.
bool readPublicKeyDer(const char *path, std::vector<unsigned char> *der, bool *pkcs1)
{
   std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path, "r"));
   if (bio == nullptr) {
      LogError("Failed to create BIO mem.\n");
      return false;
   }
   // PEM_read_bio allocates these three anew for each block it reads, so each pass of the loop
   // frees them, after the wanted bytes have been copied into der.
   char *name = nullptr;
   char *header = nullptr;
   unsigned char *data = nullptr;
   long length = 0;
   bool found = false;
   // Skips other blocks (a certificate before the key, say) as the PEM readers do.
   while (!found && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
      const std::string kind = name;
      found = kind == PEM_STRING_PUBLIC || kind == PEM_STRING_RSA_PUBLIC;
      if (found) {
         *pkcs1 = kind == PEM_STRING_RSA_PUBLIC;
         der->assign(data, data + length);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
   }
   // Reading past the last block leaves an error in OpenSSL's per-thread queue. Left there, it
   // could be taken for the cause of a later, unrelated TLS failure.
   ERR_clear_error();
   if (!found) {
      LogError("Failed to read public key.\n");
   }
   return found;
}

// Decodes the file's key, or returns null after logging.
Key readPublicKey(const char *path)
{
   std::vector<unsigned char> der;
   bool pkcs1 = false;
   if (!readPublicKeyDer(path, &der, &pkcs1)) {
      return nullptr;
   }
   const unsigned char *p = der.data();
   // A PKCS#1 block holds only the RSA numbers, so the key type has to be given; a
   // SubjectPublicKeyInfo names its own algorithm.
   Key key(pkcs1 ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()))
                 : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
   // The decoder moves p past what it consumed; bytes left over mean that the block holds more
   // than one key structure, and it is refused.
   if (key == nullptr || p != der.data() + der.size()) {
      LogError("Failed to read public key.\n");
      return nullptr;
   }
   return key;
}

// The digest is treated as the message, so SHA-256 is applied to it once more. This mirrors the
// EVP_DigestSign calls in greeterMakeProofWith; both sides must change together or no signature
// will verify.
bool verifyWith(EVP_PKEY *key, const unsigned char *digest, size_t digestLength,
                const unsigned char *signature, size_t signatureLength)
{
   std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
   if (ctx == nullptr) {
      LogError("EVP_MD_CTX_create() failed.\n");
      LogError("Verify the server signature failed.\n");
      return false;
   }
   if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
      LogError("Digest verify init failed.\n");
      LogError("Verify the server signature failed.\n");
      return false;
   }
   if (EVP_DigestVerifyUpdate(ctx.get(), digest, digestLength) != 1) {
      LogError("Digest verify update failed.\n");
      LogError("Verify the server signature failed.\n");
      return false;
   }
   // Only 1 means a match: 0 is a wrong signature, and other values are errors, so a plain test
   // for non-zero would let errors pass.
   if (EVP_DigestVerifyFinal(ctx.get(), signature, signatureLength) != 1) {
      LogError("Digest verify final step failed.\n");
      LogError("Verify the server signature failed.\n");
      return false;
   }
   return true;
}

} // namespace

bool greeterMakeProof(const char *keyFile, std::vector<unsigned char> *digest,
                      std::vector<unsigned char> *signature)
{
   std::unique_ptr<BIO, BioFree> bio(BIO_new_file(keyFile, "r"));
   if (bio == nullptr) {
      LogError("Create private key BIO failed.\n");
      return false;
   }
   Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
   if (key == nullptr) {
      LogError("Read private key failed.\n");
      return false;
   }
   return greeterMakeProofWith(key.get(), digest, signature);
}

// The key remains the caller's. The outputs are written step by step, so digest may already be
// replaced when the result is false.
bool greeterMakeProofWith(EVP_PKEY *key, std::vector<unsigned char> *digest,
                          std::vector<unsigned char> *signature)
{
   unsigned char random[kProofRandomBytes];
   if (RAND_bytes(random, sizeof random) != 1) {
      LogError("Generate random bytes failed.\n");
      return false;
   }
   // 32 bytes is the size of a SHA-256 digest.
   digest->assign(32, 0);
   unsigned int digestLength = 0;
   if (EVP_Digest(random, sizeof random, digest->data(), &digestLength, EVP_sha256(), nullptr) !=
       1) {
      LogError("Generate sha256 bytes failed.\n");
      return false;
   }
   // The first EVP_DigestSign call, with a null buffer, only asks for the largest signature size;
   // the second one signs.
   std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
   size_t length = 0;
   if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
       EVP_DigestSign(ctx.get(), nullptr, &length, digest->data(), digest->size()) != 1) {
      LogError("Sign the hash message failed.\n");
      return false;
   }
   // The link's messages carry a u16 length, so 0xFFFF bytes is the most that fits. A 2048-bit RSA
   // key makes 256 bytes.
   if (length >= 0x10000) {
      LogError("The hash message is too long.\n");
      return false;
   }
   signature->assign(length, 0);
   if (EVP_DigestSign(ctx.get(), signature->data(), &length, digest->data(), digest->size()) != 1) {
      LogError("Sign the hash message failed.\n");
      return false;
   }
   // The second call sets length to the bytes really written, which may be fewer than the size
   // first reported.
   signature->resize(length);
   return true;
}

// Checks against the key in the file alone and says nothing about a TLS peer;
// greeterVerifyPeerProof covers both.
bool greeterVerifySignature(const char *publicKeyFile, const unsigned char *digest,
                            size_t digestLength, const unsigned char *signature,
                            size_t signatureLength)
{
   LogInfo("Verifing server signature.\n");
   Key key = readPublicKey(publicKeyFile);
   return key != nullptr && verifyWith(key.get(), digest, digestLength, signature, signatureLength);
}

bool greeterPeerKeyMatches(SSL *ssl, const char *publicKeyFile)
{
   // The certificate and its key structure are borrowed from the session, so neither is freed
   // here. A null session or a peer without a certificate gives false.
   X509 *cert = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
   X509_PUBKEY *spki = cert != nullptr ? X509_get_X509_PUBKEY(cert) : nullptr;
   std::vector<unsigned char> expected;
   bool pkcs1 = false;
   if (spki == nullptr || !readPublicKeyDer(publicKeyFile, &expected, &pkcs1)) {
      return false;
   }
   // Compared as DER, which for one key has one form: no decoding of the file is needed.
   if (pkcs1) {
      // The file's PKCS#1 bytes correspond to the bit string inside the certificate's key
      // structure, without the algorithm around it. The algorithm is therefore checked separately,
      // since the bits alone do not say that they are an RSA key.
      const unsigned char *bits = nullptr;
      int length = 0;
      X509_ALGOR *algorithm = nullptr;
      if (X509_PUBKEY_get0_param(nullptr, &bits, &length, &algorithm, spki) != 1 ||
          OBJ_obj2nid(algorithm->algorithm) != NID_rsaEncryption) {
         return false;
      }
      // The length test comes first because std::equal reads as many bytes from the certificate as
      // expected holds.
      return static_cast<size_t>(length) == expected.size() &&
             std::equal(expected.begin(), expected.end(), bits);
   }
   // With a null pointer i2d_X509_PUBKEY allocates the buffer itself; on failure der stays null,
   // which OPENSSL_free accepts.
   unsigned char *der = nullptr;
   const int length = i2d_X509_PUBKEY(spki, &der);
   const bool same = length > 0 && static_cast<size_t>(length) == expected.size() &&
                     std::equal(expected.begin(), expected.end(), der);
   OPENSSL_free(der);
   return same;
}

bool greeterVerifyPeerProof(SSL *ssl, const char *publicKeyFile, const unsigned char *digest,
                            size_t digestLength, const unsigned char *signature,
                            size_t signatureLength)
{
   LogInfo("Verifing server signature.\n");
   if (!greeterPeerKeyMatches(ssl, publicKeyFile)) {
      LogError("The greeter's TLS key is not the machine's public key.\n");
      return false;
   }
   // Past the comparison above the peer is known to have a certificate. Its key is borrowed, so it
   // is not freed.
   EVP_PKEY *key = X509_get0_pubkey(SSL_get0_peer_certificate(ssl));
   return key != nullptr && verifyWith(key, digest, digestLength, signature, signatureLength);
}

// The size is compared after the read, so contents is replaced even when the file turns out too
// long. A file of exactly limit bytes passes.
bool greeterReadFile(const char *path, size_t limit, std::string *contents)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return false;
   }
   contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   return !in.bad() && contents->size() <= limit;
}
