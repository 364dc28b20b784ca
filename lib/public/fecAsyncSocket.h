/*
 * Tolm connections as AsyncSockets. The adapter presents a Tolm socket (a reliable byte stream
 * over UDP with forward error correction) through the AsyncSocket operations, optionally under
 * TLS: the TLS layer runs over the adapter through memory buffers and is itself an AsyncSocket.
 *
 * FECAsyncSocket_Init starts the process's one FEC host with its thread "fecHostThread"; every
 * Tolm event arrives there and is handed to the owner's poll class (the socket's poll parameters)
 * before any AsyncSocket callback runs, so owner code only ever runs on the poll thread, under
 * the lock of the poll parameters. At most one poll callback per kind (receive, send, accept,
 * state) is pending per socket, however many Tolm events arrive.
 *
 * Sends: without low-latency mode (layer ASYNC_SOCKET_OPTS_LAYER_BASE, option
 * ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE) every send callback runs later from the poll loop, even
 * when the Tolm socket took every byte at once; IsSendBufferFull is true while a send is queued.
 * Option 1 of that layer is the DSCP value (a u32, 0..63 or -1 for none).
 *
 * TLS: a TLS client needs verification parameters (connecting without them fails with
 * ASOCKERR_INVALID); a TLS listener needs a supplied context with a certificate and its private
 * key (else ASOCKERR_INVALID). Sends on a TLS socket before its handshake completed fail with
 * ASOCKERR_NOTCONNECTED; handshake and decryption failures report ASOCKERR_GENERIC.
 */
#pragma once

#include "asyncsocket.h"

VLK_EXTERN_C_BEGIN

struct FECSocketOptionsStatic;
struct SSLVerifyParam;

/* Layer ASYNC_SOCKET_OPTS_LAYER_BASE option of a Tolm socket: its DSCP value, a u32. */
#define FEC_ASYNC_SOCKET_OPT_DSCP 1

/* True when the FEC host exists or was started; a second call returns true at once. */
VLK_EXPORT bool FECAsyncSocket_Init(void);
/* Stops the FEC host's thread, closes listeners still open and destroys the host. */
VLK_EXPORT void FECAsyncSocket_Exit(void);

/*
 * Connects to hostname:port (16 bits used) over Tolm with connection label `label` and a key of
 * at most 32 bytes (null: none) for the datagram trailers; options null for the defaults.
 * connectFn(socket, clientData) runs once, on the poll thread, when the connection (and, with
 * useSSL, the TLS handshake over it) is established. sslCtx null takes a default client context;
 * verifyParam is copied. Null with *outError: ASOCKERR_INVALID (no FEC host, or TLS without
 * verification parameters), ASOCKERR_ADDRUNRESV, ASOCKERR_GENERIC, ASOCKERR_CONNECT.
 * The flags word is not used.
 */
VLK_EXPORT AsyncSocket *FECAsyncSocket_Connect(
    const char *hostname, unsigned int port, AsyncSocketConnectCb connectFn, void *clientData,
    int flags, const AsyncSocketPollParams *pollParams, bool useSSL, void *sslCtx,
    struct SSLVerifyParam *verifyParam, uint32_t label, const uint8_t *key, uint32_t keyLength,
    const struct FECSocketOptionsStatic *options, int *outError);
/* FECAsyncSocket_Connect sending over the UDP descriptor fd (-1: a socket of its own). */
VLK_EXPORT AsyncSocket *FECAsyncSocket_ConnectWithFd(
    int fd, const char *hostname, unsigned int port, AsyncSocketConnectCb connectFn,
    void *clientData, int flags, const AsyncSocketPollParams *pollParams, bool useSSL,
    void *sslCtx, struct SSLVerifyParam *verifyParam, uint32_t label, const uint8_t *key,
    uint32_t keyLength, const struct FECSocketOptionsStatic *options, int *outError);

/*
 * A Tolm listener on addrStr:port (port 0: any free port; read it with AsyncSocket_GetPort).
 * acceptFn(child, clientData) runs on the poll thread when a child's connection (and, with
 * useSSL, its TLS handshake) is established. Null with *outError: ASOCKERR_INVALID,
 * ASOCKERR_ADDRUNRESV, ASOCKERR_LISTEN (the Tolm socket could not be made), ASOCKERR_GENERIC.
 */
VLK_EXPORT AsyncSocket *FECAsyncSocket_Listen(const char *addrStr, unsigned int port,
                                              AsyncSocketConnectCb acceptFn, void *clientData,
                                              const AsyncSocketPollParams *pollParams, bool useSSL,
                                              void *sslCtx,
                                              const struct FECSocketOptionsStatic *options,
                                              int *outError);
/* A listener on the first free port of [port, port + numPorts). */
VLK_EXPORT AsyncSocket *FECAsyncSocket_ListenInPortRange(
    const char *addrStr, unsigned int port, unsigned int numPorts, AsyncSocketConnectCb acceptFn,
    void *clientData, const AsyncSocketPollParams *pollParams, bool useSSL, void *sslCtx,
    const struct FECSocketOptionsStatic *options, int *outError);
/* A listener on the bound UDP descriptor fd, sending through outboundFd when it is not -1. */
VLK_EXPORT AsyncSocket *FECAsyncSocket_ListenOnBoundSocket(
    int fd, int outboundFd, AsyncSocketConnectCb acceptFn, void *clientData,
    const AsyncSocketPollParams *pollParams, bool useSSL, void *sslCtx,
    const struct FECSocketOptionsStatic *options, int *outError);

VLK_EXTERN_C_END
