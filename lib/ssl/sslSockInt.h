// Internals shared by the TLS wrapper's files.
#pragma once

#include "sslSock.h"

#include <openssl/ssl.h>

struct SSLSockStruct {
   SSL *ssl; // null until a connect or accept set-up
   int fd;
   bool encrypted; // false: reads and writes go straight to the descriptor
   bool closeOnShutdown;
   bool failed;   // a fatal TLS error happened; I/O refuses with EPERM
   int lastError; // SSL_get_error class of the last handshake step, read or write
   struct SSLVerifyParam *ownParams; // default checks of a client set-up without parameters
};

// Logs every queued OpenSSL error as "SSL Error: %s", at warning level when warn, else at info.
void SSLLogErrorQueue(bool warn);

// Attaches fd to ssl for reading and writing, as SSL_set_fd does, through a socket BIO whose
// writes never raise SIGPIPE (a gone peer is EPIPE). False when the BIO cannot be made.
bool SSLSetSocket(SSL *ssl, int fd);

// Lets reads take what the socket holds, several records at a time, instead of each record's
// header and then its body: one read per batch of records.
void SSLEnableReadAhead(SSL *ssl);

// Interprets the last OpenSSL call on sock that returned ret: logs what failed, sets errno to
// EAGAIN for want-read and want-write, and returns the error class (SSL_ERROR_*).
int SSLHandleError(SSLSock sock, int ret);
