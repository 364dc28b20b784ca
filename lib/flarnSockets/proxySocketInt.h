/*
 * What the proxy socket's files share: the object, the reading of the primary's upgrade answer
 * into the secondary's parameters, the hexadecimal decoding of its keys and labels, the setup
 * message the secondary starts with, and the masking of URLs for log lines.
 */
#pragma once

#include "asyncProxySocket.h"
#include "asyncSocketBase.h"
#include "fecSocketOptions.h"
#include "sslVerify.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* Modes of a proxy socket. */
enum ProxySocketMode : uint32_t {
   kProxyConnecting = 0, /* primary not answered yet, or restarting over TCP */
   kProxyPrimaryOnly = 1,
   kProxySecondaryOffered = 2, /* the server took the secondary; it is connecting */
   kProxySecondaryActive = 3,
};

/* The secondary's parameters as the upgrade answer gives them. */
struct ProxySocketSecondary {
   std::string host; /* the URL's host, or the primary's peer address; empty on some failures */
   std::string thumbprint; /* upper case, ':' between pairs */
   int thumbprintType = 0; /* 0 SHA-1, 2 SHA-256 */
   std::string port;       /* as received, a non-zero decimal */
   std::string akey;       /* hex; empty when absent */
   std::string algo;       /* "sha1" or "sha256" when akey is present */
   std::string label;      /* hex; empty when absent */
   AsyncProxySocketAuxFlowInfo af{};
   bool afAvailable = false;
};

/*
 * Reads the answer's "X-VLK-Flarn-UDP-E2E-Rsp" and "X-VLK-Flarn-UDP-Hop-Rsp" into *out (whose
 * host holds the URL's host, possibly empty); remoteIp stands in for an empty host (may be
 * null). Keys match at the start of an item only. True when the secondary can be tried; each
 * refusal is logged with "SOCKET id (fd)".
 */
bool ProxySocketReadAnswer(int id, int fd, const char *answer, const char *remoteIp,
                           ProxySocketSecondary *out);

/*
 * Decodes hex text (either case) into dst: the text must be non-empty, of even length and at
 * most 2 * dstSize characters. dst is zeroed first; *outLen gets the bytes written. False for
 * any other text.
 */
bool ProxySocketHexDecode(const char *text, uint8_t *dst, size_t dstSize, size_t *outLen);

/*
 * The setup message of a secondary: ticket and route from the primary's request URI
 * ("/<x>/<route>/?vauth=<ticket>[&...]"), the cookie value from its cookie ("session=<v>[;...]"),
 * its subprotocol and the connection-information items with generation. Empty (logged) when a
 * piece is missing or the message cannot be built.
 */
std::vector<uint8_t> ProxySocketBuildSetupMessage(int id, int fd, const char *uri,
                                                  const char *cookie, const char *subprotocol,
                                                  uint32_t generation);

/* url with each query value cut to its first six characters and "*****", for log lines. */
std::string ProxySocketMaskUrl(const char *url);

struct ProxyPendingOption {
   int layer;
   int option;
   std::vector<uint8_t> value;
};

struct AsyncProxySocket {
   AsyncSocket base{}; /* first: the AsyncSocket handle points here */
   uint32_t mode = kProxyConnecting;
   AsyncSocket *primary = nullptr;
   AsyncSocket *secondary = nullptr;
   ProxySocketSecondary answer;
   std::unique_ptr<SSLVerifyParam> restartVerify;
   std::unique_ptr<SSLVerifyParam> secondaryVerify;
   std::string url;
   std::string httpsProxy;
   bool hasHttpsProxy = false;
   std::vector<std::string> protocols;
   bool hasProtocols = false;
   int connectValue = 0;
   uint8_t key[32] = {};
   size_t keyLength = 0;
   uint32_t label = 0;
   FECSocketOptionsStatic fecOptions{};
   AsyncSocketConnectCb connectFn = nullptr;
   void *connectClientData = nullptr;
   int closeFlushMs = 0;
   std::vector<ProxyPendingOption> pendingOptions;
   uint8_t scratch[256] = {};
   std::vector<const char *> protocolPtrs; /* protocols as a null-terminated list */
};

extern const AsyncSocketOps kAsyncProxySocketOps;

/* The socket that carries data: the secondary in mode 3, else the primary. */
AsyncSocket *ProxySocketActive(AsyncProxySocket *p);
/* Falls back to the primary (or restarts it over TCP in UDP-only data mode). */
void ProxySocketFallback(AsyncProxySocket *p);
/* Error callback of both children. */
void ProxySocketChildError(int error, AsyncSocket *child, void *clientData);
