/*
 * SSLSock: one connection over one socket descriptor. A fresh object is plain: reads and writes
 * go straight to the descriptor. A TLS set-up (sslConnect.h) couples an OpenSSL connection to it,
 * after which reads and writes run through TLS. An object is used by one thread at a time.
 *
 * After a fatal TLS error the object is failed: reads and writes refuse with errno EPERM.
 */
#pragma once

#include "vlkBase.h"

#include <sys/types.h>

VLK_EXTERN_C_BEGIN

typedef struct SSLSockStruct *SSLSock;

/* Values of SSL_Want: nothing wanted, a write wanted, a read wanted. */
#define SSL_WANT_STATE_NOTHING 1
#define SSL_WANT_STATE_WRITING 2
#define SSL_WANT_STATE_READING 3

/* A new plain connection object for the descriptor; closeOnShutdown makes SSL_Shutdown close it. */
VLK_EXPORT SSLSock SSL_New(int fd, bool closeOnShutdown);

/*
 * Reads up to size bytes: plain read(2), or one TLS read. Returns the count, 0 at the end of the
 * stream, or -1 with errno (EAGAIN when the TLS layer wants more I/O first, EPERM when failed).
 */
VLK_EXPORT ssize_t SSL_Read(SSLSock sock, char *buf, size_t size);

/* Writes up to length bytes like SSL_Read reads: the count written or -1 with errno. */
VLK_EXPORT ssize_t SSL_Write(SSLSock sock, const char *buf, size_t length);

/*
 * Reads like SSL_Read and also takes a descriptor passed with SCM_RIGHTS on a plain UNIX socket.
 * *fd is -1 unless one arrived; over TLS no descriptor can arrive.
 */
VLK_EXPORT ssize_t SSL_RecvDataAndFd(SSLSock sock, char *buf, size_t size, int *fd);

/* Bytes already decrypted inside the TLS layer (a whole record read ahead counts); 0 for a plain
 * connection. */
VLK_EXPORT int SSL_Pending(SSLSock sock);

/*
 * Ends the connection: sends the TLS close notification when encrypted, frees the TLS state,
 * closes the descriptor when closeOnShutdown is set (returning close's result, else 0) and frees
 * the object. Null is accepted and returns 0.
 */
VLK_EXPORT int SSL_Shutdown(SSLSock sock);

/* Makes SSL_Shutdown close the descriptor. */
VLK_EXPORT void SSL_SetCloseOnShutdownFlag(SSLSock sock);

/* The descriptor. */
VLK_EXPORT int SSL_GetFd(SSLSock sock);

/* Whether reads and writes run through TLS. */
VLK_EXPORT bool SSL_IsEncrypted(SSLSock sock);

/* ORs mode bits (OpenSSL's SSL_MODE_*) into a TLS connection; returns the new mask (0 if plain). */
VLK_EXPORT long SSL_SetMode(SSLSock sock, long mode);

/* The TLS layer's want state (SSL_WANT_STATE_*); SSL_WANT_STATE_NOTHING when plain. */
VLK_EXPORT int SSL_Want(SSLSock sock);
VLK_EXPORT bool SSL_WantWrite(SSLSock sock);
VLK_EXPORT bool SSL_WantRead(SSLSock sock);

/* False for null and for IPv4 or IPv6 address literals, which are never sent as SNI. */
VLK_EXPORT bool SSL_IsValidSNIHostname(const char *name);

VLK_EXTERN_C_END
