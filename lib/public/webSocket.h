/*
 * WebSocket helpers of the AsyncSocket family that stand apart from any socket: the default
 * subprotocol list, HTTP header lookup and "ws://"/"wss://" URL parsing.
 */
#pragma once

#include "asyncsocket.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Subprotocols used when a WebSocket's creator names none: "binary", then a null entry. */
VLK_EXPORT extern const char *const webSocketDefaultProtocols[];

/*
 * Finds the first occurrence of name anywhere in text, ignoring ASCII case (it is not anchored at
 * a line start: "Cookie:" also matches inside "Set-Cookie:"), skips the spaces after it and returns
 * a new string (freed by the caller) holding everything up to the next CR, LF or the end of text,
 * possibly empty. Null when name does not occur.
 */
VLK_EXPORT char *AsyncSocket_WebSocketGetHttpHeader(const char *text, const char *name);

/*
 * Splits a "ws://" or "wss://" URL with a required decimal port (1 to 65535). On success *host
 * (without the brackets of an IPv6 literal), *path ("/" when the URL has none; a query without a
 * path is dropped) and, when headerHost is not null, *headerHost (the host in brackets when it
 * was bracketed and holds ":") are new strings freed by the caller. False, with every out left
 * untouched, when the URL is not usable.
 */
VLK_EXPORT bool AsyncSocket_WebSocketParseURL(const char *url, char **host, int *port, bool *secure,
                                              char **path, char **headerHost);

/*
 * Upgrade validation of a listener: sees the whole request text before the 101 is sent and may add
 * a cookie (AsyncSocket_SetWebSocketCookie), ask for a delayed answer, and give extra response
 * header lines (a malloc'ed text of CRLF-ended lines the socket frees, or null). 0 accepts; any
 * other AsyncSocket error code refuses the upgrade.
 */
typedef int (*AsyncSocketWebSocketValidateCb)(AsyncSocket *asock, void *clientData,
                                              const char *request, char **extraHeaders);

/*
 * ALPN hand-off of a TLS listener, called with the accepted TCP socket before any handshake when
 * the ClientHello offers a name that matches the listener's prefix. record holds the whole
 * ClientHello record (recordLen bytes, valid during the call; the bytes are still unread in the
 * kernel) and offset points just past the matched bytes. 0 means the handler took the connection
 * over (typically through a dup() of AsyncSocket_GetFd(asock)) and the listener closes its
 * socket; any other value refuses the connection.
 */
typedef int (*AsyncSocketAlpnHandoffCb)(AsyncSocket *asock, void *clientData, const uint8_t *record,
                                        size_t recordLen, size_t offset);

/*
 * A WebSocket listener object without a transport yet, holding what every accepted connection
 * inherits (see AsyncSocket_ListenWebSocketEx). alpnPrefix, in ALPN wire form (the full name's
 * length byte, then at most 14 of its leading characters, NUL-ended), is valid when the first byte
 * is not 0 and is at least the count of characters after it; with useTls, alpnPrefix and
 * alpnHandoffFn set, each connection whose ClientHello offers a matching name goes to
 * alpnHandoffFn instead. Null when the prefix is invalid or is given without alpnHandoffFn.
 */
VLK_EXPORT AsyncSocket *
AsyncSocket_PrepareListenWebSocket(bool useTls, const char *const *protocols,
                                   AsyncSocketConnectCb connectFn, void *clientData,
                                   const AsyncSocketPollParams *pollParams, void *sslCtx,
                                   AsyncSocketWebSocketValidateCb validateFn,
                                   AsyncSocketAlpnHandoffCb alpnHandoffFn, const char *alpnPrefix);

/*
 * A check of each connection a WebSocket listener accepts, run before the connection takes a
 * pending-handshake place: false closes it at once, without a byte.
 */
typedef bool (*AsyncSocketWebSocketPeerCheckCb)(AsyncSocket *transport, void *clientData);

/*
 * Gives a listener of AsyncSocket_PrepareListenWebSocket its peer check (null: none); 0, or
 * ASOCKERR_INVALID for a null listener.
 */
VLK_EXPORT int AsyncSocket_SetWebSocketPeerCheck(AsyncSocket *listener,
                                                 AsyncSocketWebSocketPeerCheckCb checkFn,
                                                 void *clientData);

/*
 * Makes a prepared listener listen on address and port (as AsyncSocket_Listen). On failure the
 * listener is freed and null returned with *outError set; a listener that already listens is
 * refused with ASOCKERR_INVALID and left as it is.
 */
VLK_EXPORT AsyncSocket *AsyncSocket_RegisterListenWebSocket(AsyncSocket *listener,
                                                            const char *address, unsigned int port,
                                                            const AsyncSocketPollParams *pollParams,
                                                            int *outError);

/*
 * A WebSocket listener on address and port (as AsyncSocket_Listen) that runs a TLS server
 * handshake on each connection when useTls is set (sslCtx null: the default server context),
 * answers the certificate page, 403, 404 and 413, and hands each upgraded socket to connectFn.
 * protocols: null-terminated, in order of preference; null for webSocketDefaultProtocols. The
 * validation callback may be null. Null, with *outError set, on failure. Prepare, then Register.
 */
VLK_EXPORT AsyncSocket *AsyncSocket_ListenWebSocketEx(
    const char *address, unsigned int port, bool useTls, const char *const *protocols,
    AsyncSocketConnectCb connectFn, void *clientData, const AsyncSocketPollParams *pollParams,
    void *sslCtx, AsyncSocketWebSocketValidateCb validateFn, int *outError);

/* AsyncSocket_ListenWebSocketEx without a validation callback. */
VLK_EXPORT AsyncSocket *AsyncSocket_ListenWebSocket(const char *address, unsigned int port,
                                                    bool useTls, const char *const *protocols,
                                                    AsyncSocketConnectCb connectFn,
                                                    void *clientData,
                                                    const AsyncSocketPollParams *pollParams,
                                                    void *sslCtx, int *outError);

/*
 * A WebSocket listener over a UNIX-domain listener at path (AsyncSocket_ListenSocketUDS with the
 * default mode); with useTls the default server context runs the handshakes.
 */
VLK_EXPORT AsyncSocket *
AsyncSocket_ListenWebSocketUDS(const char *path, bool useTls, const char *const *protocols,
                               AsyncSocketConnectCb connectFn, void *clientData,
                               const AsyncSocketPollParams *pollParams, int *outError);

/*
 * Upgrades a connected TCP socket in place: a server WebSocket over it (its poll parameters)
 * reads the upgrade request, after a TLS server handshake when useTls is set (sslCtx null: the
 * default server context), and answers it as a listener's connection would. protocols is
 * required (null-terminated, not empty). The new socket has no error callback: refusals close it
 * until the caller sets one. Null, with *outError set, for a socket that is not connected
 * (ASOCKERR_NOTCONNECTED), missing arguments (ASOCKERR_INVALID) or a receive that cannot be
 * armed (the socket is then closed). With useTls, encryption starts at once: sends still queued
 * on the socket would go out encrypted, so wait for their completion before upgrading.
 */
VLK_EXPORT AsyncSocket *AsyncSocket_UpgradeToWebSocket(AsyncSocket *asock,
                                                       const char *const *protocols,
                                                       AsyncSocketConnectCb connectFn,
                                                       void *clientData, bool useTls, void *sslCtx,
                                                       AsyncSocketWebSocketValidateCb validateFn,
                                                       int *outError);

/*
 * Sends the 101 of a server WebSocket whose owner delayed it, with extra header lines (CRLF-ended)
 * or null. Failures reach the socket's error callback.
 */
VLK_EXPORT void AsyncSocket_WebSocketServerSendUpgradeResponse(AsyncSocket *asock,
                                                               const char *extraHeaders);

/* Sends a refusal with statusLine (CRLF-ended) and no body; then the error callback closes. */
VLK_EXPORT void AsyncSocket_WebSocketServerSendError(AsyncSocket *asock, const char *statusLine);

/* The text of an HTTP handshake message being built or checked (opaque). */
struct WebSocketHttpRequest;

/*
 * Client hook on the upgrade request before its closing empty line: may append header lines with
 * AsyncSocket_WebSocketHttpAddHeader, and may close the socket (the connect then stops).
 */
typedef void (*AsyncSocketWebSocketRequestHook)(AsyncSocket *asock,
                                                struct WebSocketHttpRequest *request,
                                                void *hookClientData);

/*
 * Client hook on an answer that passed the status and header checks, before its protocol and
 * accept value are checked: a non-zero result refuses it (ASOCKERR_CONNECT). May close the socket.
 */
typedef int (*AsyncSocketWebSocketResponseHook)(AsyncSocket *asock,
                                                const struct WebSocketHttpRequest *answer,
                                                void *hookClientData);

/* The arguments of a client connect; initialise with AsyncSocketInitWebSocketConnectArgs. */
typedef struct WebSocketConnectArgs {
   const char *url;       /* "ws://" or "wss://" URL with a port */
   int fd;                /* must be -1: a new socket is always created */
   const char *hostName;  /* Host header and CONNECT name (else the URL host), TLS name (below) */
   bool useUrlHostForTls; /* verify the URL host instead of hostName */
   struct SSLVerifyParam *verifyParams; /* wss verification, copied; null: checks for the name */
   const char *proxy;                   /* proxy URL; null or empty: "VELKOR_HTTPSPROXY" when set */
   const char *cookie;                  /* kept as the socket's cookie; not sent */
   const char *const *protocols;        /* offered in order, null-terminated; null: the defaults */
   AsyncSocketConnectCb connectFn;
   void *connectClientData;
   int reserved; /* no effect */
   const AsyncSocketPollParams *pollParams;
   AsyncSocketWebSocketRequestHook upgradeRequestHook;   /* or null */
   AsyncSocketWebSocketResponseHook upgradeResponseHook; /* or null */
   void *hookClientData;
   /* Called with hookClientData once a returned socket is destroyed; not when the call fails. */
   void (*hookClientDataFree)(void *hookClientData);
   bool noProxy;  /* connect directly: proxy and "VELKOR_HTTPSPROXY" are not used */
   int *outError; /* receives the call's error code, or null */
} WebSocketConnectArgs;

/* Sets every field to null, 0 or false and fd to -1. */
VLK_EXPORT void AsyncSocketInitWebSocketConnectArgs(WebSocketConnectArgs *args);

/*
 * The full client connect (AsyncSocket_ConnectWebSocket is a short form of it). The socket in
 * ASOCKSTATE_CONNECTING, or null with *outError set when the URL, proxy or fd is unusable or the
 * connect fails at once. The hooks and connectFn run holding a reference to the socket.
 */
VLK_EXPORT AsyncSocket *AsyncSocketConnectWebSocketHelper(const WebSocketConnectArgs *args);

/*
 * Appends the header line "name: value" to a request given to an upgrade request hook. False,
 * with nothing written, when name is empty or not a token, or either holds a line break or
 * another control character. A line that does not fit makes the request fail with ASOCKERR_INVALID.
 */
VLK_EXPORT bool AsyncSocket_WebSocketHttpAddHeader(struct WebSocketHttpRequest *request,
                                                   const char *name, const char *value);

/* The text of a handshake message (NUL-terminated), e.g. an answer given to a response hook. */
VLK_EXPORT const char *AsyncSocket_WebSocketHttpText(const struct WebSocketHttpRequest *message);

/*
 * Connects a client WebSocket to a "ws://" or "wss://" URL, directly or through an HTTP proxy
 * (proxy URL, or "VELKOR_HTTPSPROXY" from the environment when proxy is null or empty; Basic
 * credentials from its user part). For wss, verifyParams (copied; null: chain and host-name check
 * against the URL host) drive the certificate check. protocols: offered in order, null for
 * webSocketDefaultProtocols. cookie is kept as the socket's cookie. The socket is returned in
 * ASOCKSTATE_CONNECTING; connectFn runs once the server's answer was accepted, failures reach
 * the error callback (AsyncSocket_GetWebSocketError then gives the HTTP status). Null, with
 * *outError set, when the URL or proxy is unusable or the connect fails at once.
 */
VLK_EXPORT AsyncSocket *
AsyncSocket_ConnectWebSocket(const char *url, struct SSLVerifyParam *verifyParams,
                             const char *proxy, const char *cookie, const char *const *protocols,
                             AsyncSocketConnectCb connectFn, void *clientData, int ignored,
                             const AsyncSocketPollParams *pollParams, int *outError);

/* Connections of a listener whose request reading started. */
VLK_EXPORT uint32_t AsyncSocket_WebSocketGetNumAccepted(AsyncSocket *listener);

VLK_EXTERN_C_END
