/*
 * Peer verification of client handshakes and certificate helpers. The verify callback combines
 * OpenSSL's chain verdict with host name, thumbprint, version, server-auth usage, signature
 * algorithm and revocation checks according to the verify mode, and writes its findings back
 * into the SSLVerifyParam. Thumbprints are upper-case hexadecimal byte pairs joined by ":".
 */
#pragma once

#include "dynbuf.h"
#include "sslSock.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct bio_st;
struct ssl_ctx_st;
struct x509_st;
struct x509_store_ctx_st;

#define SSL_VERIFY_HOSTNAME_BYTES 512
#define SSL_VERIFY_THUMBPRINT_BYTES 192
#define SSL_VERIFY_ALPN_BYTES 21
#define SSL_VERIFY_MAX_SIGNATURE_NIDS 10
#define SSL_VERIFY_ERROR_TEXT_BYTES 512

/* Verify modes. */
#define SSL_VERIFY_THUMBPRINT_OR_CERT 0 /* thumbprint (with an acceptable signature) or checks */
#define SSL_VERIFY_THUMBPRINT 2
#define SSL_VERIFY_CERT 3
#define SSL_VERIFY_THUMBPRINT_AND_CERT 4

/* Results. */
#define SSL_VERIFY_RESULT_REJECTED 1
#define SSL_VERIFY_RESULT_THUMBPRINT 8
#define SSL_VERIFY_RESULT_CERT 16
#define SSL_VERIFY_RESULT_BOTH 24

/* Thumbprint types. */
#define SSL_THUMBPRINT_SHA1 0
#define SSL_THUMBPRINT_SHA224 1
#define SSL_THUMBPRINT_SHA256 2
#define SSL_THUMBPRINT_SHA384 3
#define SSL_THUMBPRINT_SHA512 4

/* Revocation modes (crlMode). */
#define SSL_CRL_MODE_UNSET 0
#define SSL_CRL_MODE_OFF 1
#define SSL_CRL_MODE_LENIENT 2
#define SSL_CRL_MODE_STRICT 3

/* Error flag bits of errorFlags, SSL_GetCertErrors and SSL_CheckKeySizeAndAlgorithm. */
#define SSL_CERT_ERR_SELF_SIGNED 0x1ULL
#define SSL_CERT_ERR_HOST_MISMATCH 0x2ULL
#define SSL_CERT_ERR_CHAIN_EXPIRED 0x4ULL
#define SSL_CERT_ERR_CHAIN_REVOKED 0x10ULL
#define SSL_CERT_ERR_CHAIN_SIGNATURE 0x20ULL
#define SSL_CERT_ERR_CHAIN_INVALID 0x40ULL
#define SSL_CERT_ERR_CHAIN_ISSUER 0x80ULL
#define SSL_CERT_ERR_CHAIN_CRL 0x100ULL
#define SSL_CERT_ERR_CHAIN_PATH_LENGTH 0x200ULL
#define SSL_CERT_ERR_CHAIN_UNTRUSTED 0x400ULL
#define SSL_CERT_ERR_NOT_CA 0x2000ULL
#define SSL_CERT_ERR_CHAIN_CRITICAL_EXT 0x200000ULL
#define SSL_CERT_ERR_EXPIRED 0x400000ULL
#define SSL_CERT_ERR_REVOKED 0x1000000ULL
#define SSL_CERT_ERR_SIGNATURE 0x2000000ULL
#define SSL_CERT_ERR_INVALID 0x4000000ULL
#define SSL_CERT_ERR_ISSUER 0x8000000ULL
#define SSL_CERT_ERR_CRL 0x10000000ULL
#define SSL_CERT_ERR_PATH_LENGTH 0x20000000ULL
#define SSL_CERT_ERR_UNTRUSTED 0x40000000ULL
#define SSL_CERT_ERR_INTERNAL 0x800000000ULL
#define SSL_CERT_ERR_WEAK_KEY 0x1000000000ULL
#define SSL_CERT_ERR_UNSAFE_DIGEST 0x2000000000ULL
#define SSL_CERT_ERR_VERSION 0x4000000000ULL
#define SSL_CERT_ERR_USAGE 0x8000000000ULL
#define SSL_CERT_ERR_CRITICAL_EXT 0x10000000000ULL
#define SSL_CERT_ERR_UNKNOWN 0x8000000000000000ULL

/* Inputs and results of one client verification; the caller allocates it zeroed. */
typedef struct SSLVerifyParam {
   char hostName[SSL_VERIFY_HOSTNAME_BYTES];     /* the name the certificate must match */
   char thumbprint[SSL_VERIFY_THUMBPRINT_BYTES]; /* expected thumbprint, empty for none */
   char **trustedCAs;                            /* PEM certificates replacing the trust store */
   int32_t numTrustedCAs;
   bool checkRevocation;
   bool crlErrorsClearNotRevoked;
   bool strictCrlChecks;
   bool crlRequired;
   int32_t crlMode;
   uint32_t crlMaxResponseLength; /* 0: the HTTP client's default */
   int32_t verifyMode;
   int32_t thumbprintType; /* overwritten with the type computed */
   bool checkSignatureAlgorithms;
   char alpn[SSL_VERIFY_ALPN_BYTES]; /* rewritten into wire form by the set-up */
   int32_t allowedSignatureNids[SSL_VERIFY_MAX_SIGNATURE_NIDS];
   uint32_t numAllowedSignatureNids;
   /* Results. */
   char computedThumbprint[SSL_VERIFY_THUMBPRINT_BYTES];
   bool certificateChecksPassed;
   int32_t result;
   bool selfSigned;
   char errorText[SSL_VERIFY_ERROR_TEXT_BYTES];
   uint64_t errorFlags;
   uint32_t flags; /* internal state of the callback */
} SSLVerifyParam;

/* A DER certificate with its SHA-1 thumbprint. */
typedef struct SSLDERCert {
   uint32_t length;
   unsigned char *data;
   char *thumbprint; /* SSL_VERIFY_THUMBPRINT_BYTES bytes */
} SSLDERCert;

/* A list of PEM certificates split from one text. */
typedef struct SSLCertList {
   char **certs;
   int32_t count;
} SSLCertList;

/* Application verification callback: (store context, leaf certificate, user data) -> accept. */
typedef bool (*SSLAppVerifyCallback)(struct x509_store_ctx_st *x, struct x509_st *cert,
                                     void *userData);

/* The connection extra-data index under which an SSLVerifyParam hangs during a handshake. */
VLK_EXPORT int SSL_GetSSLVerifyParamIx(void);

/* The decision for one certificate of the chain; true lets the handshake continue. */
VLK_EXPORT bool SSL_VerifyCbHelper(struct x509_store_ctx_st *x, SSLVerifyParam *p);

/* Appends a message to errorText (bounded, with a header) and ORs bits into errorFlags. */
VLK_EXPORT void SSLVerifyAppendError(SSLVerifyParam *p, const char *message, uint64_t bits);

/* The error-flag bits of an OpenSSL verification error for the leaf or another certificate. */
VLK_EXPORT uint64_t SSLMapErrorToFlag(int error, bool leaf);

/* OpenSSL host-name and IP-address matches. */
VLK_EXPORT bool SSL_X509CheckHost(struct x509_st *cert, const char *name, size_t length);
VLK_EXPORT bool SSL_X509CheckIP(struct x509_st *cert, const char *address);

/* True without an extended-key-usage extension or when it lists the usage (an OpenSSL NID). */
VLK_EXPORT bool SSLCheckX509ExtendedKeyUsage(struct x509_st *cert, int usageNid);

/* Bits for the intermediates of the chain: not a CA (0x2000), no certificate signing (0x40). */
VLK_EXPORT uint64_t SSLCheckX509IntermediateCerts(struct x509_store_ctx_st *x);

/* Kept for callers that read it back; verification does not depend on it. */
VLK_EXPORT void SSL_SetVerifySSLCertificates(int value);
VLK_EXPORT int SSL_GetVerifySSLCertificates(void);
VLK_EXPORT bool SSL_IsVerifyEnabled(void);

/* Application verification on a context: the callback decides at the leaf (SSL_GetCertErrors). */
VLK_EXPORT void SSL_SetVerifyCb(struct ssl_ctx_st *ctx, SSLAppVerifyCallback callback,
                                void *userData);

/* Error bits for an application callback; 0 when the thumbprint matches. */
VLK_EXPORT uint64_t SSL_GetCertErrors(struct x509_store_ctx_st *x, struct x509_st *cert,
                                      const char *trustedPEM, const char *hostName,
                                      const char *thumbprint);

/* Weak-key and unsafe-algorithm bits of a certificate; name is used in messages. */
VLK_EXPORT uint64_t SSL_CheckKeySizeAndAlgorithm(struct x509_st *cert, const char *name);

/* Splits concatenated PEM certificates (at most 200); false on an unmatched BEGIN. */
VLK_EXPORT bool SSLSplitCertList(const char *pem, SSLCertList *list);

/* Frees the entries, sets the count to 0 and returns the former count. */
VLK_EXPORT int SSLFreeCertList(SSLCertList *list);

/* Verifies cert with the chain of x against a store made of the listed PEM certificates. */
VLK_EXPORT uint64_t SSLVerifyAgainstTrustedCerts(const char *pemList, struct x509_st *cert,
                                                 struct x509_store_ctx_st *x);

/* The leaf of the store context's chain, or null. */
VLK_EXPORT struct x509_st *SSL_GetPeerCertificate(struct x509_store_ctx_st *x);

/* Post-handshake check of the verification result and the peer's common name. */
VLK_EXPORT bool SSL_CheckCert(SSLSock sock, const char *hostName, bool allowSelfSigned);

/* Thumbprint with the named digest ("sha1" .. "sha512"); out needs 3 bytes per digest byte. */
VLK_EXPORT bool SSL_GetCertThumbprintByName(struct x509_st *cert, const char *digestName, char *out,
                                            size_t size);

/* SHA-1 thumbprint. */
VLK_EXPORT bool SSL_GetCertThumbprint(struct x509_st *cert, char *out, size_t size);

/* Thumbprint of the context's own certificate with the type's digest. */
VLK_EXPORT bool SSL_CertThumbprintFromContext(struct ssl_ctx_st *ctx, char *out, size_t size,
                                              int thumbprintType);

/* Thumbprint with the digest the example's length implies; returns the thumbprint type. */
VLK_EXPORT int SSL_GetCertThumbprintFromExample(struct x509_st *cert, const char *example,
                                                char *out, size_t size);

/* Thumbprint of the first certificate of a PEM text. */
VLK_EXPORT bool SSL_GetCertThumbprintByNameFromPEM(const char *pem, const char *digestName,
                                                   char *out, size_t size);

/* True when the PEM certificate's thumbprint (digest by the given length) equals it exactly. */
VLK_EXPORT bool SSL_VerifyThumbprintOfCertificate(const char *pem, const char *thumbprint);

/* Digest name of a thumbprint type into out (at least 16 bytes). */
VLK_EXPORT bool SSL_GetDigestNameByThumbprintType(int type, char *out, size_t size);

/* Thumbprint type of an exact digest name. */
VLK_EXPORT bool SSL_GetThumbprintTypeByDigestName(const char *name, int *type);

/* DER record of a certificate, or null; free with SSL_FreeDERCert. */
VLK_EXPORT SSLDERCert *SSL_GetDERCert(struct x509_st *cert);
VLK_EXPORT SSLDERCert *SSL_CopyDERCert(const SSLDERCert *cert);
VLK_EXPORT void SSL_FreeDERCert(SSLDERCert *cert);

/* Appends the PEM form of a DER certificate. */
VLK_EXPORT bool SSL_DER2PEM(const unsigned char *der, uint32_t length, DynBuf *out);

/* Opens a file named by a UTF-8 path (converted to the current code set) as an OpenSSL BIO. */
VLK_EXPORT struct bio_st *SSL_BIO_new_file(const char *path, const char *mode);

VLK_EXTERN_C_END
