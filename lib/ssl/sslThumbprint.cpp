// Certificate thumbprints, digest names and DER/PEM conversions.
#include "sslInt.h"

#include "codeset.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

namespace {

// Room callers must provide for a digest name; the longest in the table, such as "sha256", takes 7
// bytes with its terminator.
constexpr size_t kDigestNameBytes = 16;

struct ThumbprintKind {
   int type;
   const char *digest;
   size_t textLength; // hexadecimal pairs joined by ":"
};

// A digest of n bytes prints as 2n digits and n - 1 colons, or 3n - 1 characters: SHA-1 has 20
// bytes, so 59, and SHA-512 has 64, so 191. The lengths must stay distinct, because KindByLength
// tells the digests apart by length alone.
constexpr ThumbprintKind kKinds[] = {
    {SSL_THUMBPRINT_SHA1, "sha1", 59},      {SSL_THUMBPRINT_SHA224, "sha224", 83},
    {SSL_THUMBPRINT_SHA256, "sha256", 95},  {SSL_THUMBPRINT_SHA384, "sha384", 143},
    {SSL_THUMBPRINT_SHA512, "sha512", 191},
};

// Looks at the length only, not at the characters. Null means that no supported digest prints at
// this length.
const ThumbprintKind *KindByLength(size_t length)
{
   for (const ThumbprintKind &k : kKinds) {
      if (k.textLength == length) {
         return &k;
      }
   }
   return nullptr;
}

const ThumbprintKind *KindByType(int type)
{
   for (const ThumbprintKind &k : kKinds) {
      if (k.type == type) {
         return &k;
      }
   }
   return nullptr;
}

// Reads the first certificate of a NUL-terminated PEM text. The caller frees the result with
// X509_free; null means a failure that has already been logged.
X509 *ReadPemCert(const char *pem)
{
   // The length -1 makes OpenSSL measure the string itself. The BIO reads pem in place without
   // copying it, so it is freed before returning.
   BIO *bio = BIO_new_mem_buf(pem, -1);
   if (bio == nullptr) {
      Warning("SSL: Failed to create BIO.\n");
      SSLLogErrorQueue(true);
      return nullptr;
   }
   X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   if (cert == nullptr) {
      Warning("SSL: Invalid certificate.\n");
      SSLLogErrorQueue(true);
   }
   return cert;
}

} // namespace

// Writes the digest as uppercase hexadecimal pairs joined by colons, for example "0A:FF". The
// other thumbprint functions end up here, so this fixes the text form they compare and store.
bool SSL_GetCertThumbprintByName(X509 *cert, const char *digestName, char *out, size_t size)
{
   // Emptied first, so that a failed lookup or digest leaves an empty string instead of old
   // content.
   if (size > 0) {
      out[0] = '\0';
   }
   const EVP_MD *md = EVP_get_digestbyname(digestName);
   if (md == nullptr) {
      Warning("SSL Error(%ld): EVP_get_digestbyname failed for %s\n",
              static_cast<long>(ERR_get_error()), digestName);
      return false;
   }
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   if (X509_digest(cert, md, digest, &length) != 1) {
      Warning("SSL Error(%ld): x509_digest failed: No more memory?\n",
              static_cast<long>(ERR_get_error()));
      return false;
   }
   // Two digits plus a colon or the terminator for each byte: SHA-1 needs 60 bytes of room and
   // SHA-256 needs 96.
   VERIFY(size >= 3 * static_cast<size_t>(length));
   static constexpr char kHex[] = "0123456789ABCDEF";
   char *w = out;
   for (unsigned int i = 0; i < length; i++) {
      *w++ = kHex[digest[i] >> 4];
      *w++ = kHex[digest[i] & 0xf];
      // The last pair gets no colon; its third byte is left for the terminator.
      if (i + 1 < length) {
         *w++ = ':';
      }
   }
   // Terminates the text and clears the rest of the buffer, so whole-buffer copies such as the one
   // in SSL_CopyDERCert carry no stale bytes.
   memset(w, 0, size - static_cast<size_t>(w - out));
   return true;
}

bool SSL_GetCertThumbprint(X509 *cert, char *out, size_t size)
{
   return SSL_GetCertThumbprintByName(cert, "sha1", out, size);
}

// The certificate is borrowed from the context and not freed here. With no certificate or an
// unknown type the result is false and out is left untouched.
bool SSL_CertThumbprintFromContext(SSL_CTX *ctx, char *out, size_t size, int thumbprintType)
{
   char digest[kDigestNameBytes];
   X509 *cert = SSL_CTX_get0_certificate(ctx);
   return cert != nullptr &&
          SSL_GetDigestNameByThumbprintType(thumbprintType, digest, sizeof digest) &&
          SSL_GetCertThumbprintByName(cert, digest, out, size);
}

// Chooses the digest from the length of an expected thumbprint, so the two texts can be compared:
// 95 characters select SHA-256. A null, empty or odd-length example falls back to SHA-1. Returns
// the type used.
int SSL_GetCertThumbprintFromExample(X509 *cert, const char *example, char *out, size_t size)
{
   size_t length = example != nullptr ? Str_Strlen(example, SSL_VERIFY_THUMBPRINT_BYTES) : 0;
   const ThumbprintKind *kind = KindByLength(length);
   if (kind == nullptr) {
      kind = KindByType(SSL_THUMBPRINT_SHA1);
   }
   // The thumbprint is computed inside VERIFY, so the macro must evaluate its argument in every
   // build.
   VERIFY(SSL_GetCertThumbprintByName(cert, kind->digest, out, size));
   return kind->type;
}

// When the PEM text cannot be parsed, out is not written at all.
bool SSL_GetCertThumbprintByNameFromPEM(const char *pem, const char *digestName, char *out,
                                        size_t size)
{
   X509 *cert = ReadPemCert(pem);
   if (cert == nullptr) {
      return false;
   }
   bool ok = SSL_GetCertThumbprintByName(cert, digestName, out, size);
   X509_free(cert);
   return ok;
}

// The length of the expected text picks the digest, so a length outside the table is refused
// before the PEM is parsed. The comparison is exact: hexadecimal digits must be uppercase and
// separated by colons.
bool SSL_VerifyThumbprintOfCertificate(const char *pem, const char *thumbprint)
{
   const ThumbprintKind *kind =
       thumbprint != nullptr ? KindByLength(Str_Strlen(thumbprint, SSL_VERIFY_THUMBPRINT_BYTES))
                             : nullptr;
   if (kind == nullptr) {
      return false;
   }
   char computed[SSL_VERIFY_THUMBPRINT_BYTES];
   return SSL_GetCertThumbprintByNameFromPEM(pem, kind->digest, computed, sizeof computed) &&
          strcmp(computed, thumbprint) == 0;
}

bool SSL_GetDigestNameByThumbprintType(int type, char *out, size_t size)
{
   // Demands the full 16 bytes whatever name is looked up, so a short buffer shows up even with a
   // short name.
   VERIFY(size >= kDigestNameBytes);
   const ThumbprintKind *kind = KindByType(type);
   if (kind == nullptr) {
      Warning("SSL Error: Invalid thumbprint type:%d\n", type);
      return false;
   }
   Str_Strcpy(out, kind->digest, size);
   return true;
}

// Names match exactly, in lower case. A null name finds no row and takes the same failure path as
// an unknown one, leaving type unwritten.
bool SSL_GetThumbprintTypeByDigestName(const char *name, int *type)
{
   for (const ThumbprintKind &k : kKinds) {
      if (name != nullptr && strcmp(name, k.digest) == 0) {
         *type = k.type;
         return true;
      }
   }
   Warning("SSL Error: Invalid digest name: [%s]\n", name != nullptr ? name : "(null)");
   return false;
}

// Returns a record that owns its DER bytes and SHA-1 thumbprint, to be released with
// SSL_FreeDERCert, or null when encoding or hashing fails.
SSLDERCert *SSL_GetDERCert(X509 *cert)
{
   unsigned char *der = nullptr;
   // With der null, OpenSSL allocates the output buffer itself.
   int length = i2d_X509(cert, &der);
   if (length <= 0) {
      return nullptr;
   }
   auto *rec = static_cast<SSLDERCert *>(Util_SafeCalloc(1, sizeof(SSLDERCert)));
   rec->length = static_cast<uint32_t>(length);
   // Copied out of OpenSSL's allocation, which needs OPENSSL_free, because SSL_FreeDERCert
   // releases the record's parts with free.
   rec->data = static_cast<unsigned char *>(Util_Memdup(der, static_cast<size_t>(length)));
   OPENSSL_free(der);
   rec->thumbprint = static_cast<char *>(Util_SafeCalloc(1, SSL_VERIFY_THUMBPRINT_BYTES));
   if (!SSL_GetCertThumbprint(cert, rec->thumbprint, SSL_VERIFY_THUMBPRINT_BYTES)) {
      Warning("%s: SSL_GetCertThumbprint failed.\n", "SSL_GetDERCert");
      // The record is complete enough to be freed the normal way at this point.
      SSL_FreeDERCert(rec);
      return nullptr;
   }
   return rec;
}

// A deep copy, independent of the source. The whole thumbprint buffer is copied and not just its
// text, so the source buffer must be SSL_VERIFY_THUMBPRINT_BYTES long.
SSLDERCert *SSL_CopyDERCert(const SSLDERCert *cert)
{
   auto *rec = static_cast<SSLDERCert *>(Util_SafeCalloc(1, sizeof(SSLDERCert)));
   rec->length = cert->length;
   rec->data = static_cast<unsigned char *>(Util_Memdup(cert->data, cert->length));
   rec->thumbprint =
       static_cast<char *>(Util_Memdup(cert->thumbprint, SSL_VERIFY_THUMBPRINT_BYTES));
   return rec;
}

void SSL_FreeDERCert(SSLDERCert *cert)
{
   if (cert != nullptr) {
      free(cert->data);
      free(cert->thumbprint);
      free(cert);
   }
}

// Appends the PEM form to out and keeps what out already holds. No terminator is added.
bool SSL_DER2PEM(const unsigned char *der, uint32_t length, DynBuf *out)
{
   // d2i_X509 advances the pointer it is given, so it gets a copy.
   const unsigned char *p = der;
   X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(length));
   if (cert == nullptr) {
      Warning("SSL Error: %lu. Unable to decode DER Cert to PEM Cert.\n", ERR_get_error());
      return false;
   }
   bool ok = false;
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio == nullptr) {
      Warning("SSL Error: Unable to create memory BIO\n");
   } else if (PEM_write_bio_X509(bio, cert) != 1) {
      Warning("SSL Error: Unable to write certificate\n");
   } else {
      char *data = nullptr;
      // The data still belongs to the BIO, so it has to be appended before BIO_free.
      long size = BIO_get_mem_data(bio, &data);
      if (!DynBuf_Append(out, data, static_cast<size_t>(size))) {
         Warning("DynBuf Error: Unable to append to the buffer\n");
      } else {
         ok = true;
      }
   }
   // Also reached when the BIO could not be created; BIO_free accepts null.
   BIO_free(bio);
   X509_free(cert);
   ERR_clear_error();
   return ok;
}

// Converts the UTF-8 path to the current encoding before opening. Null can mean a null path, a
// failed conversion or a failed open, and in the first two cases BIO_new_file was never called.
// The caller frees the BIO.
BIO *SSL_BIO_new_file(const char *path, const char *mode)
{
   char *localPath = nullptr;
   size_t localLength = 0;
   if (path == nullptr || !CodeSet_Utf8ToCurrent(path, strlen(path), &localPath, &localLength)) {
      return nullptr;
   }
   BIO *bio = BIO_new_file(localPath, mode);
   // The file is already open, so the converted name is no longer needed.
   free(localPath);
   return bio;
}
