/*
 * The TLS wrapper's process-wide state: library initialisation (optionally with the FIPS
 * provider), the default client and server contexts built from the "tls.*" settings, and the
 * default server certificate and key files. Guarded by the recursive lock "sslStateLock".
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct ssl_ctx_st;

/* Settings of one role's contexts, built once from "tls.protocols", "tls.ciphers", ... */
typedef struct SSLDefaultParam {
   char *protocolList;  /* "tls.protocols", default "tls1.2" */
   uint32_t minVersion; /* lowest recognised version (0x300 SSL 3.0 .. 0x304 TLS 1.3) */
   uint32_t maxVersion; /* highest recognised version */
   char *cipherList;    /* "tls.ciphers" */
   char *cipherSuites;  /* "tls.ciphersuites" (TLS 1.3) */
   char *curves;        /* "tls.curves" */
   uint64_t options;    /* OpenSSL option mask */
} SSLDefaultParam;

/* A named, read-only set of protocol, cipher and curve lists. */
typedef struct SSLProfile {
   const char *name;
   const char *protocols;
   const char *ciphers;
   const char *cipherSuites;
   const char *curves;
} SSLProfile;

/*
 * Initialises OpenSSL and builds the default contexts; later calls return at once. Stops the
 * process when OpenSSL is older than 3.0, when FIPS mode was requested but is unavailable, or
 * when a context cannot be made.
 */
VLK_EXPORT void SSL_Init(void);

/* Tears down the revocation cache, the default contexts and the default paths. */
VLK_EXPORT void SSL_Exit(void);

VLK_EXPORT bool SSL_IsSSLModuleInitialized(void);

/* Acquires (true) or releases (false) the state lock, creating it on first use. */
VLK_EXPORT void SSLStateLock(bool acquire);

/* Whether the calling thread holds the state lock. */
VLK_EXPORT bool SSLStateIsLocked(void);

/* Requests FIPS mode: before SSL_Init only noted; after it applied at once (fatal if impossible).
 */
VLK_EXPORT void SSL_EnableFIPSMode(void);

/* True when the "fips" provider is available and FIPS default properties are on. */
VLK_EXPORT bool SSL_IsFIPSMode(void);

/*
 * Makes the FIPS provider beside the process's libcrypto loadable through an in-memory
 * configuration. At most once and before SSL_Init (both fatal otherwise); false when the module
 * cannot be found or loaded.
 */
VLK_EXPORT bool SSL_FIPSInstall(void);

/* New copies of the default certificate and key paths; either out pointer may be null. */
VLK_EXPORT void SSL_GetCerts(char **certFile, char **keyFile);

/* True when the path begins with "/". */
VLK_EXPORT bool SSL_IsFullPath(const char *path);

/* New contexts built from the server or client settings; free them with SSL_FreeContext. */
VLK_EXPORT struct ssl_ctx_st *SSL_NewServerContext(void);
VLK_EXPORT struct ssl_ctx_st *SSL_NewClientContext(void);

/*
 * The process-wide default contexts (null before SSL_Init). Both hold one store of the system's
 * trust locations, parsed when either is first asked for. SSL_SetVerifyLocations,
 * SSL_SetVerifyCb, SSLSetTrustedCAs and a connection checking revocation give the context they
 * edit a store of its own first; editing SSL_CTX_get_cert_store of one directly edits both.
 */
VLK_EXPORT struct ssl_ctx_st *SSL_DefaultServerContext(void);
VLK_EXPORT struct ssl_ctx_st *SSL_DefaultClientContext(void);

/* The role's settings record, built on first use and kept for the life of the process. */
VLK_EXPORT const SSLDefaultParam *SSL_GetDefaultServerParam(void);
VLK_EXPORT const SSLDefaultParam *SSL_GetDefaultClientParam(void);

/* Case-insensitive profile lookup; an unknown name logs a warning and yields null. */
VLK_EXPORT const SSLProfile *SSL_GetProfileDetails(const char *name);

VLK_EXPORT void SSL_FreeContext(struct ssl_ctx_st *ctx);

/* Loads trust anchors into the context; OpenSSL's result (1 on success). */
VLK_EXPORT int SSL_SetVerifyLocations(struct ssl_ctx_st *ctx, const char *caFile,
                                      const char *caDir);

/* Loads the default certificate and key files into the context and checks that they match. */
VLK_EXPORT bool SSL_LoadCertificatesWithContext(struct ssl_ctx_st *ctx);

/* Replaces the context's certificate store with one holding the given PEM certificates. */
VLK_EXPORT void SSLSetTrustedCAs(struct ssl_ctx_st *ctx, char *const *pemCerts, int count);

VLK_EXTERN_C_END
