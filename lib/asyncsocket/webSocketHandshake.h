/*
 * The texts of the WebSocket handshakes: the accept value, the server's 101, refusals and
 * certificate page, the client's upgrade request and the checks of the server's answer, and the
 * HTTP CONNECT exchange with a proxy. Everything here works on HTTP message buffers and texts;
 * the socket code sends and receives them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "webSocketHttp.h"

/* Length of an accept value (Base64 of a SHA-1 digest) and of a client key, without the NUL. */
constexpr size_t kWebSocketAcceptChars = 28;
constexpr size_t kWebSocketKeyChars = 24;

/* Status lines of the refusals a listener writes. */
extern const char kWebSocketStatusForbidden[];
extern const char kWebSocketStatusNotFound[];
extern const char kWebSocketStatusTooLarge[];
/* Last path element that asks for the certificate page. */
extern const char kWebSocketCertPageName[];

/*
 * The accept value of key: standard Base64 of SHA-1 of key followed by the handshake GUID, into
 * out (kWebSocketAcceptChars + 1 bytes). False when it cannot be encoded.
 */
bool WebSocketComputeAccept(const char *key, char *out);

/* True when answer decodes from Base64 to exactly the 20-byte digest the accept value carries. */
bool WebSocketCheckAccept(const char *key, const char *answer);

/* A new random client key: 16 bytes from the kernel in Base64, into out (25 bytes). */
bool WebSocketMakeClientKey(char *out);

struct WebSocketFreeDeleter {
   void operator()(char *p) const { free(p); }
};
/* A malloc'ed string owned in C++ code. */
using WebSocketText = std::unique_ptr<char, WebSocketFreeDeleter>;

/* What a listener does with a complete request header. */
enum class WebSocketServerAction {
   Invalid,   /* no verb or path, or an upgrade lacking what it needs: closed without an answer */
   Forbidden, /* a verb other than GET: 403 */
   CertPage,  /* a GET whose last path element is the certificate page: 200 with the page */
   NotFound,  /* a GET without an "Upgrade:" header: 404 */
   Upgrade,   /* a usable upgrade request: 101 */
};

/* The parts of an upgrade request a server WebSocket keeps. */
struct WebSocketUpgradeRequest {
   WebSocketText uri;              /* request target, query included */
   WebSocketText host;             /* "Host:" value or null */
   WebSocketText cookie;           /* value after the first "Cookie:" or null */
   WebSocketText clientKey;        /* "Sec-WebSocket-Key:" value */
   int32_t version = 0;            /* "Sec-WebSocket-Version:" */
   const char *protocol = nullptr; /* the chosen one, pointing into the supported list */
};

/*
 * Server: classifies a complete request header. An upgrade needs "Upgrade: websocket", a version
 * of 8 or more, a key, and an offered protocol among supported (the server's order of preference
 * wins); then *out holds its parts.
 */
WebSocketServerAction WebSocketServerParseRequest(const WebSocketHttpRequest *buf,
                                                  const char *const *supported,
                                                  WebSocketUpgradeRequest *out);

/* Server: resets buf and writes the 101 status line and the upgrade headers. */
void WebSocketServerBeginResponse(WebSocketHttpRequest *buf);

/*
 * Server: appends the session cookie line. False, with nothing written, when path or value is
 * missing or would not stay inside one header line.
 */
bool WebSocketServerAddCookie(WebSocketHttpRequest *buf, const char *path, const char *value);

/*
 * Server: appends the owner's extra header lines (whole CRLF-ended lines, or null), the protocol
 * line and the accept line that closes the header. False when the extra text is not a run of
 * complete header lines, the protocol is not a valid value, the accept value cannot be made or the
 * buffer overflowed.
 */
bool WebSocketServerFinishResponse(WebSocketHttpRequest *buf, const char *extra,
                                   const char *protocol, const char *clientKey);

/* Server: resets buf and writes a refusal with statusLine (CRLF-ended) and no body. */
void WebSocketServerBuildRefusal(WebSocketHttpRequest *buf, const char *statusLine);

/* Server: resets buf and writes the certificate page (status, headers and body). */
void WebSocketServerBuildCertPage(WebSocketHttpRequest *buf);

/* True when the path's last element (after the last "/") names the certificate page. */
bool WebSocketIsCertPagePath(const char *path);

/*
 * Client: resets buf and writes the upgrade request up to, but without, the empty line that ends
 * it (hooks may append lines first). False when uri, host or a protocol cannot stand in the
 * request unchanged (spaces in uri, control characters, a comma in a protocol) or on overflow.
 */
bool WebSocketClientBuildUpgradeRequest(WebSocketHttpRequest *buf, const char *uri,
                                        const char *host, const char *key,
                                        const char *const *protocols);

/* How a server answered an upgrade request, before its protocol and accept value are checked. */
enum class WebSocketAnswer {
   Ok,                 /* a 101 with the upgrade headers and a protocol header */
   NotFound,           /* 404 */
   TooManyConnections, /* 429 */
   Refused,            /* any other status, or headers missing */
};

/* Client: checks the status line, "Upgrade:", "Connection:" and the protocol header's presence. */
WebSocketAnswer WebSocketClientCheckAnswerHead(const char *answer);

/*
 * Client: the protocol the answer chose, when it is one of offered, and the accept value matches
 * key. Null otherwise. The result points into offered.
 */
const char *WebSocketClientCheckAnswerTail(const char *answer, const char *const *offered,
                                           const char *key);

/* A proxy to reach the server through; user and password are percent-decoded. */
struct WebSocketProxy {
   char *host = nullptr;
   int port = 0;
   bool hasCredentials = false;
   char *user = nullptr;
   char *password = nullptr;
};

/*
 * Parses a proxy text: "http://" URL or host[:port] without scheme, port 80 by default. False for
 * another scheme, no host or a bad port; out is left empty then.
 */
bool WebSocketProxyParse(const char *text, WebSocketProxy *out);

/* Frees the proxy's strings, overwriting the credentials first. */
void WebSocketProxyClear(WebSocketProxy *proxy);

/*
 * Resets buf and writes the CONNECT request for target (host:port) with Basic credentials when the
 * proxy has them. False when the credentials cannot be encoded or target is not a valid value;
 * overflow is left in buf.
 */
bool WebSocketProxyBuildConnect(WebSocketHttpRequest *buf, const char *target,
                                const WebSocketProxy *proxy);

enum class WebSocketProxyAnswer { Ok, NeedsAuth, Failed };

/* The proxy's answer to CONNECT: 200 goes on, 407 needs credentials, anything else failed. */
WebSocketProxyAnswer WebSocketProxyCheckAnswer(const char *answer);
