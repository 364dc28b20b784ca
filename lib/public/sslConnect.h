/*
 * TLS set-up and handshakes of an SSLSock. A client set-up verifies the server's certificate with
 * an SSLVerifyParam (sslVerify.h); without one it checks the chain and the host name (mode 3). A
 * server connection counts as encrypted from its set-up, a client one from its handshake.
 */
#pragma once

#include "sslSock.h"
#include "sslVerify.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct ssl_ctx_st;

/* Longest handshake of the blocking connect and accept, in seconds. */
#define SSL_HANDSHAKE_TIMEOUT_S 120

/*
 * Prepares a client connection on the context: SNI for a host name that is not an address
 * literal, the verify parameters (trusted CAs, revocation, ALPN) or the default checks. False,
 * with the sock failed, when OpenSSL refuses.
 */
VLK_EXPORT bool SSL_SetupConnectAndVerifyWithContext(SSLSock sock, SSLVerifyParam *params,
                                                     const char *hostName, struct ssl_ctx_st *ctx);

/* One client handshake step: 1 done, 0 would block (errno EAGAIN), -1 failed. */
VLK_EXPORT int SSL_TryCompleteConnect(SSLSock sock);

/* Blocking client handshake, waiting in poll, bounded by SSL_HANDSHAKE_TIMEOUT_S. */
VLK_EXPORT bool SSL_ConnectAndVerifyWithContext(SSLSock sock, SSLVerifyParam *params,
                                                const char *hostName, struct ssl_ctx_st *ctx);

/* The same on the default client context. */
VLK_EXPORT bool SSL_ConnectAndVerify(SSLSock sock, SSLVerifyParam *params, const char *hostName);

/*
 * Prepares a server connection; on the default server context the default certificate and key
 * files are loaded first, every time. False, with the sock failed, on any failure.
 */
VLK_EXPORT bool SSL_SetupAcceptWithContext(SSLSock sock, struct ssl_ctx_st *ctx);

/* One server handshake step: 1 done, 0 would block, -1 failed. */
VLK_EXPORT int SSL_TryCompleteAccept(SSLSock sock);

/* Finishes a server handshake, waiting in poll, bounded by SSL_HANDSHAKE_TIMEOUT_S. */
VLK_EXPORT bool SSL_CompleteAccept(SSLSock sock);

/* Set-up followed by one handshake step; the set-up's result. */
VLK_EXPORT bool SSL_AcceptWithContext(SSLSock sock, struct ssl_ctx_st *ctx);

/* The same on the default server context. */
VLK_EXPORT bool SSL_Accept(SSLSock sock);

VLK_EXTERN_C_END
