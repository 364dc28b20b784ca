// The client verify callback: OpenSSL's chain verdict combined with the system's own checks.
#include "sslInt.h"

#include "log.h"
#include "str.h"
#include "vlkAssert.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <strings.h>

namespace {

// Bits of SSLVerifyParam::flags. They carry findings from one callback call to the next while a
// chain is verified, so they must be clear when a new verification starts.
constexpr uint32_t kChainTrusted = 0x001;
constexpr uint32_t kPlatformTrusted = 0x002;
constexpr uint32_t kHostMatches = 0x004;
constexpr uint32_t kThumbprintMatches = 0x008;
constexpr uint32_t kVersion3 = 0x010;
constexpr uint32_t kServerAuthOk = 0x020;
constexpr uint32_t kFirstCallDone = 0x040;
constexpr uint32_t kSignatureOk = 0x080;
constexpr uint32_t kNotRevoked = 0x100;

constexpr const char kErrorHeader[] = "The remote host certificate has these problems:";
constexpr const char kErrorSeparator[] = "\n\n* ";
// The separator's four characters and a terminator.
constexpr size_t kSeparatorRoom = 5;

// Maps OpenSSL verify codes to our error bits: leaf applies when the error is on the peer's own
// certificate, chain when it is on one above it.
struct ErrorFlagRow {
   std::initializer_list<int> codes;
   uint64_t leaf;
   uint64_t chain;
};

// Each code may stand in one row only, since the search stops at the first match.
const ErrorFlagRow kErrorFlagTable[] = {
    {{1}, SSL_CERT_ERR_UNKNOWN, SSL_CERT_ERR_UNKNOWN},
    {{2, 19, 20}, SSL_CERT_ERR_ISSUER, SSL_CERT_ERR_CHAIN_ISSUER},
    {{3, 5, 33, 44}, SSL_CERT_ERR_CRL, SSL_CERT_ERR_CHAIN_CRL},
    {{4, 6, 7, 8, 21, 22, 32, 35, 39}, SSL_CERT_ERR_SIGNATURE, SSL_CERT_ERR_CHAIN_SIGNATURE},
    {{9, 10, 11, 12}, SSL_CERT_ERR_EXPIRED, SSL_CERT_ERR_CHAIN_EXPIRED},
    {{13, 14, 15, 16, 26, 29, 30, 31, 37, 38, 40, 79},
     SSL_CERT_ERR_INVALID,
     SSL_CERT_ERR_CHAIN_INVALID},
    {{17, 50}, SSL_CERT_ERR_INTERNAL, SSL_CERT_ERR_INTERNAL},
    {{18}, SSL_CERT_ERR_SELF_SIGNED, SSL_CERT_ERR_SELF_SIGNED},
    {{23}, SSL_CERT_ERR_REVOKED, SSL_CERT_ERR_CHAIN_REVOKED},
    {{25}, SSL_CERT_ERR_PATH_LENGTH, SSL_CERT_ERR_CHAIN_PATH_LENGTH},
    {{27, 28}, SSL_CERT_ERR_UNTRUSTED, SSL_CERT_ERR_CHAIN_UNTRUSTED},
    {{34, 36}, SSL_CERT_ERR_CRITICAL_EXT, SSL_CERT_ERR_CHAIN_CRITICAL_EXT},
};

constexpr int kLastMappedError = 94;

int gVerifySSLCertificates;

// Resets the results and hashes the peer certificate with the digest that fits the expected
// thumbprint. The result starts as rejected, so nothing counts as accepted before a verdict is
// reached.
void SSLVerifyCbInitParam(X509_STORE_CTX *x, SSLVerifyParam *p)
{
   X509 *leaf = SSL_GetPeerCertificate(x);
   p->computedThumbprint[0] = '\0';
   if (leaf != nullptr) {
      p->thumbprintType = SSL_GetCertThumbprintFromExample(
          leaf, p->thumbprint, p->computedThumbprint, sizeof p->computedThumbprint);
   }
   p->certificateChecksPassed = false;
   p->result = SSL_VERIFY_RESULT_REJECTED;
   // Compares the subject and issuer names only; no signature is checked for this.
   p->selfSigned = leaf != nullptr &&
                   X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)) == 0;
   p->errorText[0] = '\0';
   p->errorFlags = 0;
}

// An empty expected thumbprint never matches. Without that test it would equal the empty computed
// one left when there is no peer certificate. Letter case is ignored.
bool SSLMatchThumbprint(const SSLVerifyParam *p)
{
   return p->thumbprint[0] != '\0' &&
          strncasecmp(p->thumbprint, p->computedThumbprint, SSL_VERIFY_THUMBPRINT_BYTES) == 0;
}

// The platform certificate store hook: this system has none.
uint64_t SSLVerifyCertAgainstExternalStore(X509_STORE_CTX *, SSLVerifyParam *)
{
   // Zero would mean trusted. This value is not zero, so kPlatformTrusted stays unset and trust
   // has to come from OpenSSL's own chain check.
   return SSL_CERT_ERR_UNKNOWN;
}

// Returns true when OpenSSL reports no error. Otherwise records its text with the bit for the
// depth: code 10 at depth 0 gives SSL_CERT_ERR_EXPIRED, at depth 1 SSL_CERT_ERR_CHAIN_EXPIRED.
bool SSLAppendContextStoreError(X509_STORE_CTX *x, SSLVerifyParam *p)
{
   int error = X509_STORE_CTX_get_error(x);
   if (error == X509_V_OK) {
      return true;
   }
   SSLVerifyAppendError(p, X509_verify_cert_error_string(error),
                        SSLMapErrorToFlag(error, X509_STORE_CTX_get_error_depth(x) == 0));
   return false;
}

bool SSLCheckCertVersion(X509_STORE_CTX *x, SSLVerifyParam *p)
{
   X509 *leaf = SSL_GetPeerCertificate(x);
   if (leaf != nullptr && X509_get_version(leaf) == X509_VERSION_3) {
      return true;
   }
   SSLVerifyAppendError(p, "Certificate with insecure version less than 3", SSL_CERT_ERR_VERSION);
   return false;
}

bool SSLCheckCertServerAuthUsage(X509_STORE_CTX *x, SSLVerifyParam *p)
{
   X509 *leaf = SSL_GetPeerCertificate(x);
   if (leaf != nullptr && SSLCheckX509ExtendedKeyUsage(leaf, NID_server_auth)) {
      return true;
   }
   SSLVerifyAppendError(p, "Invalid certificate usage. Non server auth key usage.",
                        SSL_CERT_ERR_USAGE);
   return false;
}

// Looks for the leaf's signature algorithm in the caller's list. The loop is bounded by the array
// size as well as the count, so an oversized count cannot read past the array.
bool SSLCheckCertSignatureAlgorithm(X509_STORE_CTX *x, SSLVerifyParam *p)
{
   X509 *leaf = SSL_GetPeerCertificate(x);
   if (leaf == nullptr) {
      return false;
   }
   int nid = X509_get_signature_nid(leaf);
   for (uint32_t i = 0; i < p->numAllowedSignatureNids && i < SSL_VERIFY_MAX_SIGNATURE_NIDS; i++) {
      if (p->allowedSignatureNids[i] == nid) {
         return true;
      }
   }
   return false;
}

} // namespace

// Zero for X509_V_OK. Codes that are negative or above kLastMappedError give SSL_CERT_ERR_UNKNOWN,
// while a code within the range that has no row, such as 24, gives no bit.
uint64_t SSLMapErrorToFlag(int error, bool leaf)
{
   if (error == X509_V_OK) {
      return 0;
   }
   if (error > kLastMappedError || error < 0) {
      return SSL_CERT_ERR_UNKNOWN;
   }
   for (const ErrorFlagRow &row : kErrorFlagTable) {
      for (int code : row.codes) {
         if (code == error) {
            return leaf ? row.leaf : row.chain;
         }
      }
   }
   return 0;
}

// Adds the bits and appends the message as a bullet under one header. The bits are recorded even
// when the text buffer is full, so callers should test errorFlags and not the text.
void SSLVerifyAppendError(SSLVerifyParam *p, const char *message, uint64_t bits)
{
   p->errorFlags |= bits;
   char *text = p->errorText;
   constexpr size_t size = sizeof p->errorText;
   if (text[0] == '\0') {
      Str_Strncpy(text, size, kErrorHeader, size - 1);
   }
   size_t used = Str_Strlen(text, size);
   if (used >= size - 2) {
      return;
   }
   // Near the end of the buffer the separator is left out, as it would not fit with its
   // terminator.
   if (size - used >= kSeparatorRoom) {
      memcpy(text + used, kErrorSeparator, sizeof kErrorSeparator);
      used += sizeof kErrorSeparator - 1;
   }
   // One byte is held back for the terminator, and a message longer than the room is cut. With
   // exactly 5 bytes left, the separator takes 4 and the room is 0.
   size_t room = size - 1 - used;
   size_t length = strnlen(message, room);
   memcpy(text + used, message, length);
   text[used + length] = '\0';
}

bool SSL_X509CheckHost(X509 *cert, const char *name, size_t length)
{
   // X509_check_host returns negative values for errors, so only 1 counts as a match.
   return X509_check_host(cert, name, length, 0, nullptr) == 1;
}

// Text that is not an IP address gives a negative result and so false, which lets
// SSL_VerifyCbHelper try the same string as a host name and as an address.
bool SSL_X509CheckIP(X509 *cert, const char *address)
{
   return X509_check_ip_asc(cert, address, 0) == 1;
}

bool SSLCheckX509ExtendedKeyUsage(X509 *cert, int usageNid)
{
   auto *eku = static_cast<EXTENDED_KEY_USAGE *>(
       X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
   if (eku == nullptr) {
      // A certificate without the extension does not restrict its use, so it passes.
      return true;
   }
   bool found = false;
   for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++) {
      if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == usageNid) {
         found = true;
      }
   }
   EXTENDED_KEY_USAGE_free(eku);
   return found;
}

// Gathers problems of the certificates strictly between the leaf and the last one. A chain of 4
// has entries 1 and 2 checked, a chain of 2 has none. Each must be marked as a CA and carry a key
// usage that allows signing certificates.
uint64_t SSLCheckX509IntermediateCerts(X509_STORE_CTX *x)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(x);
   uint64_t bits = 0;
   int count = chain != nullptr ? sk_X509_num(chain) : 0;
   for (int i = 1; i < count - 1; i++) {
      X509 *cert = sk_X509_value(chain, i);
      uint32_t exFlags = X509_get_extension_flags(cert);
      if (!(exFlags & EXFLAG_BCONS) || !(exFlags & EXFLAG_CA)) {
         bits |= SSL_CERT_ERR_NOT_CA;
      }
      if (!(exFlags & EXFLAG_KUSAGE) || !(X509_get_key_usage(cert) & KU_KEY_CERT_SIGN)) {
         bits |= SSL_CERT_ERR_CHAIN_INVALID;
      }
   }
   return bits;
}

// The pointer is borrowed, so callers must not free it, and it may be null. If no chain has been
// built yet, the certificate under verification is used.
X509 *SSL_GetPeerCertificate(X509_STORE_CTX *x)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(x);
   if (chain != nullptr && sk_X509_num(chain) > 0) {
      return sk_X509_value(chain, 0);
   }
   return X509_STORE_CTX_get0_cert(x);
}

// OpenSSL calls back several times for one chain. The first call checks the leaf and stores the
// findings in p->flags; every call then folds in the current store error and decides afresh by
// verifyMode. The return value replaces OpenSSL's own verdict for that step, and false stops the
// verification.
bool SSL_VerifyCbHelper(X509_STORE_CTX *x, SSLVerifyParam *p)
{
   bool notRevoked;
   if (!(p->flags & kFirstCallDone)) {
      p->flags |= kFirstCallDone;
      SSLVerifyCbInitParam(x, p);
      X509 *leaf = SSL_GetPeerCertificate(x);
      // The platform store is consulted only when the caller has not set its own CAs.
      if (p->trustedCAs == nullptr && SSLVerifyCertAgainstExternalStore(x, p) == 0) {
         p->flags |= kPlatformTrusted;
      }
      // Without a host name kHostMatches stays unset, so the modes that need the certificate to
      // pass reject.
      if (p->hostName[0] != '\0') {
         size_t length = Str_Strlen(p->hostName, sizeof p->hostName);
         if (leaf != nullptr &&
             (SSL_X509CheckHost(leaf, p->hostName, length) || SSL_X509CheckIP(leaf, p->hostName))) {
            p->flags |= kHostMatches;
         } else {
            SSLVerifyAppendError(p, "Host name does not match the subject name(s) in certificate.",
                                 SSL_CERT_ERR_HOST_MISMATCH);
         }
      }
      if (SSLMatchThumbprint(p)) {
         p->flags |= kThumbprintMatches;
      }
      // Assumed until a store error clears it below. Only the first call sets it, so an error seen
      // once keeps the chain untrusted for all later calls.
      p->flags |= kChainTrusted;
      if (SSLCheckCertVersion(x, p)) {
         p->flags |= kVersion3;
      }
      // A check by thumbprint alone skips the usage test, and with it the error text.
      if (p->verifyMode == SSL_VERIFY_THUMBPRINT || SSLCheckCertServerAuthUsage(x, p)) {
         p->flags |= kServerAuthOk;
      }
      // The signature passes unless the check is switched on and the list has entries.
      if (!p->checkSignatureAlgorithms || p->numAllowedSignatureNids == 0 ||
          SSLCheckCertSignatureAlgorithm(x, p)) {
         p->flags |= kSignatureOk;
      }
      p->flags |= kNotRevoked;
      notRevoked = true;
   } else {
      int error = X509_STORE_CTX_get_error(x);
      if (p->checkRevocation && p->crlErrorsClearNotRevoked) {
         if (error == X509_V_ERR_UNABLE_TO_GET_CRL || error == X509_V_ERR_CERT_REVOKED) {
            SSLVerifyAppendError(p, X509_verify_cert_error_string(error),
                                 SSLMapErrorToFlag(error, true));
            p->flags &= ~kNotRevoked;
            notRevoked = false;
         } else {
            p->flags |= kNotRevoked;
            notRevoked = true;
         }
      } else {
         // Without both settings the stored bit stands, and a CRL error counts only as a chain
         // error through kChainTrusted.
         notRevoked = (p->flags & kNotRevoked) != 0;
      }
   }

   // Once the bit is clear the append is skipped, so only the first store error is recorded here.
   if ((p->flags & kChainTrusted) && !SSLAppendContextStoreError(x, p)) {
      p->flags &= ~kChainTrusted;
   }
   bool t = (p->flags & (kChainTrusted | kPlatformTrusted)) != 0;
   bool v = (p->flags & kVersion3) != 0;
   bool u = (p->flags & kServerAuthOk) != 0;
   bool h = (p->flags & kHostMatches) != 0;
   bool m = (p->flags & kThumbprintMatches) != 0;
   bool s = (p->flags & kSignatureOk) != 0;
   bool r = notRevoked;
   bool tvu = t && v && u;

   int result = SSL_VERIFY_RESULT_REJECTED;
   switch (p->verifyMode) {
   case SSL_VERIFY_CERT:
      if (tvu && h && r && s) {
         result = SSL_VERIFY_RESULT_CERT;
      }
      break;
   case SSL_VERIFY_THUMBPRINT_AND_CERT:
      if (tvu && m && s && h && r) {
         result = SSL_VERIFY_RESULT_BOTH;
      }
      break;
   // The thumbprint alone decides; trust, host name, dates and signature algorithm are not
   // consulted.
   case SSL_VERIFY_THUMBPRINT:
      if (m) {
         result = SSL_VERIFY_RESULT_THUMBPRINT;
      }
      break;
   case SSL_VERIFY_THUMBPRINT_OR_CERT:
      // The thumbprint is tried first. A self-signed certificate with the right thumbprint and an
      // allowed signature is accepted here although t is false.
      if (m && s) {
         result = SSL_VERIFY_RESULT_THUMBPRINT;
      } else if (tvu && h && r && s) {
         result = SSL_VERIFY_RESULT_CERT;
      }
      break;
   default:
      break;
   }

   p->result = result;
   // The certificate checks apart from host name and thumbprint.
   bool thumbprintChecks = tvu && r && s;
   ERR_clear_error();
   if (result == SSL_VERIFY_RESULT_REJECTED) {
      p->certificateChecksPassed = thumbprintChecks;
      return false;
   }
   // Acceptance by thumbprint does not imply that the certificate itself was good, so this field
   // tells the caller separately. The other accepting results already include these checks.
   p->certificateChecksPassed = result == SSL_VERIFY_RESULT_THUMBPRINT ? thumbprintChecks : true;
   // An accepted step leaves no error text behind, though the bits in p->flags remain for the next
   // call.
   p->errorText[0] = '\0';
   p->errorFlags = 0;
   return true;
}

// OpenSSL's preliminary verdict, the first argument, is ignored; the helper reads the error from
// the store context. The SSL object must have its SSLVerifyParam attached under
// SSL_GetSSLVerifyParamIx before the handshake, or VERIFY fails.
int SSLVerifyCb(int, X509_STORE_CTX *x)
{
   auto *ssl =
       static_cast<SSL *>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
   VERIFY(ssl != nullptr);
   auto *p = static_cast<SSLVerifyParam *>(SSL_get_ex_data(ssl, SSL_GetSSLVerifyParamIx()));
   VERIFY(p != nullptr);
   return SSL_VerifyCbHelper(x, p) ? 1 : 0;
}

void SSL_SetVerifySSLCertificates(int value)
{
   gVerifySSLCertificates = value;
}

int SSL_GetVerifySSLCertificates(void)
{
   return gVerifySSLCertificates;
}

bool SSL_IsVerifyEnabled(void)
{
   // Does not depend on the value kept by SSL_SetVerifySSLCertificates.
   return true;
}
