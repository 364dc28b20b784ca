// Internals of the TLS wrapper shared between its files.
#pragma once

#include "sslSockInt.h"
#include "sslState.h"
#include "sslVerify.h"

#include <openssl/x509.h>

#include <string>

// Prefixes the default certificate, key and trust-store paths with root ("" restores the real
// file system). For tests, before SSL_Init.
void SSLSetSystemRoot(const char *root);

// root + path for a system file.
std::string SSLSystemPath(const char *path);

// The certificate-store extra-data index of the application verify record.
int SSLGetStoreExIndex(void);

// Adds the default trust locations (hashed directories and bundle files) to a store.
void SSLAddDefaultTrustLocations(X509_STORE *store);

// The context's store, to be edited: a default context whose store the other default context
// shares is first given a store of its own, loaded alike.
X509_STORE *SSLOwnCertStore(SSL_CTX *ctx);

// Replaces the context's store (SSL_CTX_set_cert_store), ending its share of the default trust.
void SSLReplaceCertStore(SSL_CTX *ctx, X509_STORE *store);

// Whether ctx is the default server context, without loading the default trust.
bool SSLIsDefaultServerContext(const SSL_CTX *ctx);

// A new certificate store holding the given PEM certificates (unreadable or refused ones are
// logged and skipped); null, after logging, when a memory BIO cannot be made.
X509_STORE *SSLNewTrustedStore(char *const *pemCerts, int count);

// Whether OpenSSL's FIPS provider is available with FIPS default properties on.
bool SSLFipsActive(void);

// The verify callback installed on client connections.
int SSLVerifyCb(int ok, X509_STORE_CTX *x);

// The revocation hook installed on a store when a connection asks for revocation checking.
int SSLCheckRevocationCb(X509_STORE_CTX *x);

// Checks the chain of x for revocation (see sslCrl.cpp); true when every certificate passed.
bool SSLCheckForRevocation(X509_STORE_CTX *x, SSLVerifyParam *p);

// Tears down the revocation cache.
void SSLUninitCrlCache(void);

// Reads the "tls.*" settings of one role; split out so tests can drive it with explicit values.
struct SSLSettingsReader {
   // A new copy of the string value or of the default (null when both are null).
   char *(*getString)(const char *defaultValue, const char *key);
};

// Builds a role's record from explicit settings; the caller frees it with SSLFreeDefaultParam.
SSLDefaultParam *SSLBuildDefaultParam(const SSLSettingsReader &reader, bool server);
void SSLFreeDefaultParam(SSLDefaultParam *param);

// A new context configured from the record (fatal when OpenSSL cannot make one).
SSL_CTX *SSLNewContextFromParam(const SSLDefaultParam *param);

// The revocation-list cache (sslCrlCache.cpp); see sslCrl.h.
bool SSLInitCrlCache(const char *directory, uint32_t updatePeriodHours);
// A copy of the cached CRL of the URL, or null when it must be downloaded.
X509_CRL *SSLFetchCrlFromCache(const char *url);
// Stores a downloaded CRL's DER bytes in memory, to be written to its file.
bool SSLSaveCrlBufferToMemoryCache(const char *url, const unsigned char *der, int length);
// Writes the cache entries holding this CRL to their files when needed.
void SSLSaveCrlBufferToFileCache(X509_CRL *crl);
// Removes the cache entries holding this CRL and their files.
void SSLDeleteCrlFromCache(X509_CRL *crl);
