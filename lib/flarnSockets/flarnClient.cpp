/*
 * The Flarn client connection: the process-wide instance and its contexts, FlarnSocket_Connect,
 * the primary WebSocket with its Flarn request headers and answer, and the hand-over of the
 * connected sockets to the Klc session.
 */

#include "flarnClientInt.h"

#include "asyncBweSocket.h"
#include "fecAsyncSocket.h"
#include "flarnConnection.h"
#include "flarnNegotiation.h"
#include "hostinfo.h"
#include "log.h"
#include "udpProxy.h"
#include "vthread.h"
#include "webSocket.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Null until the end of FlarnSocket_Init and again after FlarnSocket_Uninit. MapLock reads through
// it, so code tests it for null before taking that lock.
FlarnClientInstance *gInstance;

// Null-terminated, and static because ctx->subprotocols keeps only the pointer. This list goes out
// when network continuity is on; the one below leaves out the V2 entries, so a server cannot pick
// a V2 protocol once continuity is disabled locally.
const char *const kProtocolsNc[] = {FLARN_SUBPROTOCOL_V2_BWE, FLARN_SUBPROTOCOL_V2,
                                    FLARN_SUBPROTOCOL_V1_BWE, FLARN_SUBPROTOCOL_V1,
                                    FLARN_SUBPROTOCOL_LEGACY, nullptr};
const char *const kProtocols[] = {FLARN_SUBPROTOCOL_V1_BWE, FLARN_SUBPROTOCOL_V1,
                                  FLARN_SUBPROTOCOL_LEGACY, nullptr};

// Seconds, given to the BWE wrapper in FlarnSocketClientOnConnected. The timeout is twice the
// interval, so one missed keep-alive does not end the connection.
constexpr int kBweKeepAliveSec = 20;
constexpr int kBweKeepAliveTimeoutSec = 40;
constexpr uint32_t kUdpProxyLabel = 0xFFFFFFFE;

// Guards gInstance->contexts and the destroying flag. It is held just for a search or a change of
// the list and is dropped before a context's own lock is taken, so the two are not nested.
class MapLock {
 public:
   MapLock() { MXUser_AcquireExclLock(gInstance->mapLock); }
   ~MapLock() { MXUser_ReleaseExclLock(gInstance->mapLock); }
   MapLock(const MapLock &) = delete;
   MapLock &operator=(const MapLock &) = delete;
};

/* Holds "flarnSocketLock" for its lifetime. */
class SocketLock {
 public:
   // Nesting does occur: FlarnSocketClientConnect holds this lock while
   // FlarnSocketClientConnectPrimaryViaTunnel and FlarnSocketClientAsockClose take it again. The
   // lock therefore has to be a recursive one.
   SocketLock() { FlarnSocket_Lock(); }
   ~SocketLock() { FlarnSocket_Unlock(); }
   SocketLock(const SocketLock &) = delete;
   SocketLock &operator=(const SocketLock &) = delete;
};

// Null for an unknown id as well as before initialization, so the entry points need one test for
// both. The map lock is already released on return; callers take FlarnClientLock before they read
// the context's state.
FlarnClientContext *findById(uint32_t id)
{
   if (gInstance == nullptr) {
      return nullptr;
   }
   MapLock guard;
   for (FlarnClientContext *ctx : gInstance->contexts) {
      if (ctx->klcSessionId == id) {
         return ctx;
      }
   }
   return nullptr;
}

// Empty items leave no stray comma: {"a", "", "b"} gives "a,b", and a list of nothing but empty
// items gives "". Callers can thus pass optional parts without testing them first.
std::string joinItems(std::initializer_list<std::string> items)
{
   std::string out;
   for (const std::string &s : items) {
      if (!s.empty()) {
         out += (out.empty() ? "" : ",") + s;
      }
   }
   return out;
}

// Takes ownership of a malloc'd string and frees it. Null becomes an empty string, which joinItems
// then drops from the header value.
std::string takeText(char *p)
{
   std::string s = p != nullptr ? p : "";
   free(p);
   return s;
}

// Builds for example "userMode=X,brokerConn=udp,primaryConn=tcp". Without a proxy-host record the
// broker connection is reported as tcp, whatever an earlier record in ctx->proxyHost said.
std::string connInfo(FlarnClientContext *ctx, bool primaryUdp)
{
   const char *mode = FlarnConnectionGetConnectionUserModeStr(FlarnConnection_GetUserMode());
   return joinItems(
       {std::string("userMode=") + (mode != nullptr ? mode : ""),
        std::string("brokerConn=") +
            (ctx->hasProxyHost && ctx->proxyHost.brokerConnectionUDPUsed ? "udp" : "tcp"),
        std::string("primaryConn=") + (primaryUdp ? "udp" : "tcp")});
}

// Selects both the hook record and the connect callback. Primary leads to primaryConnected and the
// UDP negotiation; Restart leads to secondPrimaryConnected and takes the primary as the data
// connection at once.
enum class Kind { Primary, Restart };

FlarnClientHook *hookData(FlarnClientContext *ctx, Kind kind)
{
   return kind == Kind::Primary ? &ctx->hookPrimary : &ctx->hookRestart;
}

/* The record's view of a value (the connect only reads it); null for an empty one. */
char *valueOrNull(std::string &value)
{
   // The pointer goes into the string itself and is good until the string is next changed.
   // prepareRequest therefore finishes hd->values before it takes any of these views.
   return value.empty() ? nullptr : &value[0];
}

/* FlarnSocketClientPrepareWSUpgradeRequest and its twin for a restarted primary: the record the
 * connect writes the Flarn request headers from (the hook keeps it), or null for none. */
FlarnWSParams *prepareRequest(AsyncSocket *asock, void *cd)
{
   auto *hd = static_cast<FlarnClientHook *>(cd);
   FlarnClientContext *ctx = hd->ctx;
   // The context must still be listed before its lock is used, since this hook runs later than the
   // connect call that registered it. One that is no longer listed gets no Flarn headers.
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return nullptr;
   }
   FlarnClientLock lock(ctx);
   // A null slot is accepted here: takePrimary fills it only after connectWebsocket has returned,
   // and the hook may come before that. A different socket in the slot means this attempt has been
   // replaced.
   if (ctx->primarySocket != nullptr && ctx->primarySocket != asock) {
      Log("[FlarnSocketClient] %s: Primary socket reset while connecting.\n", __func__);
      return nullptr;
   }
   if (ctx->params.tcpOnly) {
      Log("[FlarnSocketClient] %s: Early return for TCP only mode.\n", __func__);
      return nullptr;
   }
   FlarnClientWSParams &p = hd->values;
   p = FlarnSocketClientBuildFlarnWSParams(ctx);
   // A restarted primary is to carry the data itself, so it makes no UDP offer: both request
   // strings are emptied and become null in the record. hasUdp stays true because the connection
   // info, now with primaryConn=tcp, travels in the same UDP record.
   if (hd->restart) {
      p.hasUdp = true;
      p.udpE2EReq.clear();
      p.udpHopReq.clear();
      p.connInfo = connInfo(ctx, false);
      Log("[FlarnSocketClient] %s: ConnInfo: %s\n", __func__, p.connInfo.c_str());
   }
   // The UDP record and the main record live in the hook and point into hd->values, so they
   // outlast this call and the release of the lock. They hold until the next request of the same
   // hook rebuilds the values.
   hd->udp = FlarnUDPParams{valueOrNull(p.udpE2EReq), valueOrNull(p.udpHopReq),
                            valueOrNull(p.connInfo), nullptr, nullptr};
   hd->record = FlarnWSParams{p.hasUdp ? &hd->udp : nullptr,
                              valueOrNull(p.e2eReq),
                              valueOrNull(p.hopReq),
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};
   return &hd->record;
}

/* The E2E response: DSCP values, MPT version, deferred acknowledgements. */
void applyE2E(FlarnClientContext *ctx, const FlarnClientAnswer &a)
{
   FlarnSocketQoSPolicy &q = ctx->params.qosPolicy;
   // -1 stands for "not set". The server's value fills a slot only where the client has none:
   // local {10, -1, -1, 0} with an answer of {20, 30, -1, 40} gives {10, 30, -1, 0}. The order has
   // to match that of a.dscp.
   int32_t *local[4] = {&q.dscpCOutTCPv4, &q.dscpCOutUDPv4, &q.dscpCOutTCPv6, &q.dscpCOutUDPv6};
   for (int i = 0; i < 4; i++) {
      if (*local[i] == -1 && a.dscp[i] != -1) {
         *local[i] = a.dscp[i];
      }
   }
   ctx->negotiatedMptVersion =
       FlarnSocketGetNegotiatedMptVersion(ctx->localMptVersion, a.peerMptVersion);
   FlarnSocketDeferredAcksParams &d = ctx->params.deferredAcks;
   // With the feature off locally the three limits become zero, whatever the peer sent. With it on
   // at both ends, each value the peer named replaces the local one and the others stay. If the
   // peer does not offer it, the local values are left as they are.
   if (!d.enableDeferredAcks) {
      d.mptAckQuietPeriod = d.mptAckUnackedBytes = d.mptAckSeqGap = 0;
   } else if (a.peerDeferredAcks) {
      if (a.hasQuietPeriod) {
         d.mptAckQuietPeriod = a.quietPeriod;
      }
      if (a.hasUnackedBytes) {
         d.mptAckUnackedBytes = a.unackedBytes;
      }
      if (a.hasSeqGap) {
         d.mptAckSeqGap = a.seqGap;
      }
   }
}

/* FlarnSocketClientCheckUDPUpgradeResponse's outcome into the context: state 4 or 3. */
void applyUdp(FlarnClientContext *ctx, const FlarnClientAnswer &a)
{
   // A refused or unusable UDP answer does not fail the connection. The state alone changes, and
   // primaryConnected reads it later to choose the fallback; none of the secondary's fields is
   // touched.
   if (!a.udpOk) {
      Log("[FlarnSocketClient] %s: %s\n", __func__, a.udpError.c_str());
      Log("[FlarnSocketClient] %s: Not able to start secondary connection. Using primary "
          "websocket connection.\n",
          __func__);
      ctx->state = kClientPrimaryOnly;
      return;
   }
   ctx->koruvNegotiated = a.koruv;
   Log("[FlarnSocketClient] %s: Network Intelligence is %sNegotiated.\n", __func__,
       a.koruv ? "" : "not ");
   // An answer without a replacement route keeps the one the context already has. At most the
   // first six characters of the token reach the log.
   if (!a.replacementRoute.empty()) {
      ctx->replacementRoute = a.replacementRoute;
      Log("[FlarnSocketClient] %s: Received replacement token %.6s*****\n", __func__,
          a.replacementRoute.c_str());
   }
   // Only tlsWork is switched to thumbprint checking. tlsKept stays as the caller gave it, because
   // connectWebsocket uses it for every primary, including one restarted after this answer.
   if (ctx->hasTls) {
      /* The secondary's certificate is pinned by what the verified primary announced. */
      snprintf(ctx->tlsWork.thumbprint, sizeof ctx->tlsWork.thumbprint, "%s", a.thumbprint.c_str());
      ctx->tlsWork.thumbprintType = a.thumbprintType;
      ctx->tlsWork.verifyMode = SSL_VERIFY_THUMBPRINT;
   }
   ctx->secondaryPort = a.port;
   ctx->hasSecondaryKey = a.hasAkey;
   ctx->secondaryKeyHex = a.akey;
   ctx->secondaryAlgo = a.algo;
   ctx->secondaryLabelHex = a.label;
   ctx->afAvailable = a.afAvailable;
   ctx->af = a.af;
   // Has to come after the server's ports are stored, or they would overwrite the client's choice.
   // With a server port of 443 and a udpPort of 8443, both the secondary and the AFIO destination
   // end up at 8443; a udpPort of 0 keeps what the server sent.
   if (ctx->params.udpPort != 0) {
      Log("[FlarnSocketClient] %s: Overwriting UDP_HOP secondary and AFIO ports, using client "
          "requested port %u\n",
          __func__, static_cast<unsigned>(ctx->params.udpPort));
      ctx->secondaryPort = ctx->params.udpPort;
      ctx->af.destinationPort = ctx->params.udpPort;
   }
   if (!ctx->hasTls && !ctx->params.allowTolmWithoutTls) {
      /* The setup message would carry the ticket and the cookie in clear. */
      Log("[FlarnSocketClient] %s: No TLS for the secondary; using primary websocket "
          "connection.\n",
          __func__);
      // The fields stored above stay filled in but are not acted on: primaryConnected goes by the
      // state alone and takes the fallback path.
      ctx->state = kClientPrimaryOnly;
      return;
   }
   ctx->state = kClientSecondaryNegotiated;
}

/* FlarnSocketClientProcessWSUpgradeResponse. */
void processResponse(AsyncSocket *asock, const char *text, void *cd)
{
   auto *hd = static_cast<FlarnClientHook *>(cd);
   FlarnClientContext *ctx = hd->ctx;
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   // Same rule as in prepareRequest: an empty slot passes, another socket in it means the answer
   // belongs to an attempt that has been given up. Its cookie and ports must not reach the
   // context.
   if (ctx->primarySocket != nullptr && ctx->primarySocket != asock) {
      Log("[FlarnSocketClient] %s: Primary socket reset while connecting.\n", __func__);
      return;
   }
   // The timer is stopped before the early returns below, so a restarted primary and a TCP-only
   // one are covered as well as a negotiated one.
   FlarnSocketClientConnectTimerDisarm(ctx, true, __func__);
   std::unique_ptr<char, decltype(&free)> setCookie(
       AsyncSocket_WebSocketGetHttpHeader(text, "Set-Cookie:"), &free);
   if (setCookie) {
      // primaryCookie follows the latest answer and goes into the URL when the primary is
      // restarted. reconnectCookie keeps the first URL-safe cookie it gets: later answers do not
      // replace it, and FlarnSocketClientConnect clears it on a connect that is not a reconnect.
      ctx->primaryCookie = FlarnClientCookieItem(setCookie.get());
      if (ctx->reconnectCookie.empty() && FlarnClientCookieItemIsUrlSafe(ctx->primaryCookie)) {
         ctx->reconnectCookie = ctx->primaryCookie;
      }
   }
   if (ctx->params.reconnectInternal) {
      FlarnSocketClientCancelReconnect(ctx);
   }
   // A restarted primary made no UDP offer, so there is nothing to negotiate. Going on would let
   // applyUdp set a state for a secondary that this attempt does not want.
   if (hd->restart) {
      return;
   }
   if (ctx->params.tcpOnly) {
      Log("[FlarnSocketClient] %s: Early return for TCP only mode.\n", __func__);
      return;
   }
   // The secondary's address is passed along with the answer, as are two local settings: whether
   // TLS is in use and whether route replacement was asked for.
   const FlarnClientAnswer a = FlarnClientParseAnswer(
       text, ctx->hasTls, ctx->params.routeReplacement != 0, ctx->secondaryAddress.c_str());
   // A missing E2E answer is only logged. The UDP part stands on its own and still decides between
   // a secondary and the primary alone.
   if (!a.e2ePresent) {
      Log("[FlarnSocketClient] %s: Failed to parse %s.\n", __func__, FLARN_HDR_E2E_RSP);
   } else {
      applyE2E(ctx, a);
   }
   applyUdp(ctx, a);
}

void primaryConnected(AsyncSocket *asock, void *cd);
void secondPrimaryConnected(AsyncSocket *asock, void *cd);

/* How a primary is connected: straight or through the UDP proxy, with or without the HTTP proxy
 * and the caller's cookie. */
struct Route {
   bool tunnel;
   bool httpProxy;
   bool cookie;
};
// For a connect to the server's own URL: no tunnel, with the HTTP proxy and the caller's cookie. A
// tunnelled primary leaves out the HTTP proxy, since its URL names the loopback address; the
// second try through the tunnel leaves out the cookie too.
constexpr Route kDirect{false, true, true};

/* FlarnSocket_ConnectWebsocketWithFd without a descriptor; "flarnSocketLock" held. The hook
 * record is the client data of the hooks and of the connect callback. */
AsyncSocket *connectWebsocket(FlarnClientContext *ctx, const std::string &url, Route route,
                              Kind kind, int *outError)
{
   /* Through the tunnel the URL names the loopback proxy: the Host header and the TLS name
    * (checked when the caller gives no verification record) still name the server itself. */
   const char *name = ctx->hasFqdn                             ? ctx->fqdn.c_str()
                      : route.tunnel && !ctx->hostCopy.empty() ? ctx->hostCopy.c_str()
                                                               : nullptr;
   const char *proxy = route.httpProxy && ctx->hasHttpProxy ? ctx->httpProxy.c_str() : nullptr;
   const char *cookie =
       route.cookie && ctx->params.cookie != nullptr ? ctx->params.cookie : nullptr;
   // A null result means that the connect was not issued, with the reason in outError. A socket
   // means only that it is under way; the outcome comes through the callback chosen by kind.
   // FLARN_WEBSOCKET_DIRECT is masked out of the caller's flags.
   return FlarnSocket_ConnectWebsocketWithFd(
       -1, name, url.c_str(), ctx->hasTls ? &ctx->tlsKept : nullptr, proxy, cookie,
       ctx->subprotocols, prepareRequest, processResponse,
       kind == Kind::Primary ? primaryConnected : secondPrimaryConnected, hookData(ctx, kind),
       ctx->params.connectValue & ~FLARN_WEBSOCKET_DIRECT, &ctx->primaryPoll, outError);
}

// Callers hold the context lock from the connect until this has run. A callback on another thread
// waits for that lock and so finds the slot filled when it compares its socket with
// ctx->primarySocket.
void takePrimary(FlarnClientContext *ctx, AsyncSocket *asock)
{
   AsyncSocket_SetCloseOptions(asock, kFlarnClientCloseFlushMs, nullptr);
   AsyncSocket_SetErrorFn(asock, FlarnSocketClientHandleSocketError, ctx);
   ctx->primarySocket = asock;
   // The new socket has not been handed to the Klc session yet, so any ownership noted for an
   // earlier primary must not carry over.
   ctx->isKlcPrimarySocketOwner = false;
   ctx->state = kClientConnecting;
}

/* FlarnSocketClientPrimaryConnectCallback. */
void primaryConnected(AsyncSocket *asock, void *cd)
{
   FlarnClientContext *ctx = static_cast<FlarnClientHook *>(cd)->ctx;
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   // Stricter than the two hooks: by now takePrimary has run, so an empty slot also means that
   // this socket was closed or replaced.
   if (ctx->primarySocket != asock) {
      Log("[FlarnSocketClient] %s: Primary socket reset while connecting.\n", __func__);
      return;
   }
   // When the tunnel was the second try, the error of the failed direct attempt is still stored.
   // The tunnel has now connected, so that error must not be reported later.
   if (ctx->tunnelled) {
      FlarnSocketClientClearErrorDetails(ctx);
   }
   // The session must exist before FlarnSocketClientOnConnected or the fallback pushes sockets to
   // it.
   if (!FlarnSocketClientSetupKlc(ctx)) {
      Log("[FlarnSocketClient] %s: Failed to setup KlcSession, Exiting...\n", __func__);
      return;
   }
   ctx->waitForTolm = FlarnSocketClientIsWaitForTolmNeeded(ctx);
   // Without the wait, the session starts on the primary right away and a secondary may follow.
   // With it, nothing is handed over here; FlarnSocketClientFallbackToPrimary does so if the
   // primary ends up alone.
   if (!ctx->waitForTolm) {
      Log("[FlarnSocketClient] %s: Primary is now Connected, Start Flarn Connection "
          "immediately\n",
          __func__);
      if (!FlarnSocketClientOnConnected(ctx, true)) {
         // The id is read while the context is still locked, then FlarnSocket_Close finds the
         // context again and locks it itself. "unlocked" is destroyed before "lock", so the
         // context lock is held again by the time "lock" releases it.
         const uint32_t id = ctx->klcSessionId;
         FlarnClientUnlocked unlocked(ctx);
         FlarnSocket_Close(id, ZNXCONNECT_FAILURE);
         return;
      }
   }
   // processResponse has set the state by now. In TCP-only mode it returned early, so the state is
   // still kClientConnecting and control goes to the fallback, as it does after a refused UDP
   // answer.
   if (ctx->state == kClientSecondaryNegotiated) {
      FlarnSocketClientConnectSecondary(ctx);
   } else {
      FlarnSocketClientFallbackToPrimary(ctx);
   }
}

/* FlarnSocketClientSecondPrimaryConnectCallback. */
void secondPrimaryConnected(AsyncSocket *asock, void *cd)
{
   FlarnClientContext *ctx = static_cast<FlarnClientHook *>(cd)->ctx;
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   if (ctx->primarySocket != asock) {
      return;
   }
   Log("[FlarnSocketClient] %s: [TOLM] Restarted Primary, Falling back to TCP.\n", __func__);
   // No negotiation follows a restart: the state goes straight to primary-only, and the session
   // gets this socket as its data connection.
   FlarnSocketClientConnectTimerDisarm(ctx, true, __func__);
   ctx->state = kClientPrimaryOnly;
   if (!FlarnSocketClientSetupKlc(ctx) || !FlarnSocketClientOnConnected(ctx, true)) {
      const uint32_t id = ctx->klcSessionId;
      FlarnClientUnlocked unlocked(ctx);
      FlarnSocket_Close(id, ZNXCONNECT_FAILURE);
   }
}

/* FlarnSocketClientRestartPrimary: the primary again, over TCP; false when not issued. */
bool restartPrimary(FlarnClientContext *ctx)
{
   Log("[FlarnSocketClient] %s: [TOLM] Restarting primary connection over TCP to use it as Data "
       "connection.\n",
       __func__);
   // Starts from the server's own URL, not the loopback one, and adds the latest cookie the server
   // set. It is built before the old primary is closed below.
   const std::string url = FlarnClientUrlWithCookie(ctx->url, ctx->primaryCookie);
   if (FlarnSocketClientAsockClose(ctx, true, __func__) > ASOCKERR_SUCCESS &&
       ctx->primarySocket != nullptr) {
      return false;
   }
   if (ctx->params.sslParams != nullptr && !ctx->hasTls) {
      Log("[FlarnSocketClient] %s: SSL parameters missing to restart primary socket over TCP.\n",
          __func__);
      return false;
   }
   ctx->state = kClientConnecting;
   int error = 0;
   SocketLock socketLock;
   FlarnSocketClientConnectTimerArm(ctx, ctx->params.isReconnect != 0);
   // Connects directly even if the first primary was tunnelled. With Kind::Restart the request
   // carries no UDP offer and success arrives in secondPrimaryConnected.
   AsyncSocket *asock = connectWebsocket(ctx, url, kDirect, Kind::Restart, &error);
   if (asock == nullptr) {
      return false;
   }
   takePrimary(ctx, asock);
   return true;
}

/* FlarnSocketClientPerformDummyReadOnPrimary: nothing is expected on a control-only primary. The
 * buffer is the context's: a receive that Klc's own replaces, or that a close drops, leaks
 * nothing. */
void dummyRead(void *buf, int len, AsyncSocket *asock, void *cd);

void postDummyRead(FlarnClientContext *ctx, AsyncSocket *asock)
{
   AsyncSocket_RecvPartial(asock, ctx->dummyReadBuf, sizeof ctx->dummyReadBuf, dummyRead, ctx);
}

void dummyRead(void *, int len, AsyncSocket *asock, void *cd)
{
   Log("[FlarnSocketClient] %s: Received unexpected data on primary websocket, len=%d\n", __func__,
       len);
   // A posted receive is used up by the data it delivers. Posting it again keeps a read pending,
   // so further unexpected data is also logged and discarded.
   postDummyRead(static_cast<FlarnClientContext *>(cd), asock);
}

/* FlarnSocketClientUDPProxyLog: the proxy's lines above the per-transfer traces. */
void udpProxyLog(int32_t level, const char *text)
{
   if (level > UDPPROXY_LOG_TRACE) {
      Log("%s: %s\n", "FlarnSocketClientUDPProxyLog", text);
   }
}

/* FlarnSocketClientUDPProxyError: the failed tunnel connection's primary sees its own error. */
void udpProxyError(int32_t kind, const char *host, void *)
{
   Log("%s: UDP proxy error %d for host %s\n", "FlarnSocketClientUDPProxyError", kind,
       host != nullptr ? host : "");
}

/* FlarnSocketClientRedirectURLToUDPProxy: points the proxy at url's host and port (the remote
 * Tolm port) and returns the loopback URL, or empty. */
std::string redirectToUdpProxy(uint32_t proxy, const std::string &url, uint16_t port)
{
   char *host = nullptr;
   char *path = nullptr;
   int urlPort = 0;
   bool secure = false;
   if (!AsyncSocket_WebSocketParseURL(url.c_str(), &host, &urlPort, &secure, &path, nullptr)) {
      Log("[FlarnSocketClient] %s: Failed to parse the URL: %s\n", __func__,
          FlarnClientMaskUrl(url).c_str());
      return {};
   }
   const std::unique_ptr<char, decltype(&free)> hostText(host, &free);
   const std::unique_ptr<char, decltype(&free)> pathText(path, &free);
   // The remote end is the URL's host with the given port; the port in the URL itself is not used.
   // It is set before the loopback URL is made, so a connect to that URL already has a
   // destination.
   if (!UDPProxy_SetRemoteInfo(proxy, host, port, nullptr, nullptr, udpProxyError)) {
      Log("[FlarnSocketClient] %s: Failed to update UDPProxy with remote info\n", __func__);
      return {};
   }
   // Path and scheme of the original URL are kept, while host and port become localhost and the
   // proxy's loopback port. A null result turns into the empty string that callers treat as "no
   // tunnel".
   const std::unique_ptr<char, decltype(&free)> loop(
       FlarnConnection_GetUDPProxyURL(path, secure, "localhost", UDPProxy_GetLoopbackPort(proxy)),
       &free);
   return loop ? std::string(loop.get()) : std::string();
}

/* FlarnSocketClientProcessProxyHostParamsForConnect: the URL to connect, the loopback URL of the
 * UDP proxy when the primary is tunnelled. */
std::string processProxyHostParams(FlarnClientContext *ctx, const FlarnSocketProxyHostParams *ph)
{
   ctx->hasProxyHost = ph != nullptr;
   if (ph == nullptr) {
      return ctx->url;
   }
   // Copied, since the caller's record is not kept past the connect.
   // FlarnSocketClientConnectPrimaryViaTunnel reads the copy later, which is why the default port
   // is filled in here, before it is known whether the first attempt is tunnelled.
   ctx->proxyHost = *ph;
   if (ctx->proxyHost.port == 0) {
      ctx->proxyHost.port = 443;
      Log("[FlarnSocketClient] %s: UDPProxy RemotePort not given, using default value: %d, "
          "clientContext: %p\n",
          __func__, 443, static_cast<void *>(ctx));
   }
   if (!FlarnSocketClientTunnelWanted(ctx->proxyHost, ctx->params.networkIntelligence != 0)) {
      return ctx->url;
   }
   const uint32_t proxy = gInstance->udpProxy;
   // A missing proxy or loopback URL does not fail the connect: the primary then goes straight to
   // the server's URL, and tunnelled stays false.
   if (proxy == 0) {
      Log("[FlarnSocketClient] %s: No UDP proxy: cancelling udp-only mode\n", __func__);
      return ctx->url;
   }
   const std::string loop = redirectToUdpProxy(proxy, ctx->url, ctx->proxyHost.port);
   if (loop.empty()) {
      Log("[FlarnSocketClient] %s: No UDP proxy URL: cancelling udp-only mode\n", __func__);
      return ctx->url;
   }
   // Set only once the loopback URL exists. The flag turns off the HTTP proxy and the KORUV offer,
   // and makes a later fallback restart the primary over TCP.
   ctx->tunnelled = true;
   ctx->udpProxy = proxy;
   return loop;
}

} // namespace

FlarnClientInstance *FlarnClientGetInstance()
{
   return gInstance;
}

// Compares addresses and does not read through ctx, so a callback can test a pointer whose context
// may already have left the map. The map lock is released on return, before the callback takes the
// context lock.
bool FlarnSocketClientFindContextMapEntry(FlarnClientContext *ctx)
{
   if (gInstance == nullptr || ctx == nullptr) {
      return false;
   }
   MapLock guard;
   for (FlarnClientContext *c : gInstance->contexts) {
      if (c == ctx) {
         return true;
      }
   }
   return false;
}

// Nanoseconds to seconds as a double: 1500000000 gives 1.5.
double FlarnClientNow()
{
   return static_cast<double>(Hostinfo_SystemTimerNS()) / 1e9;
}

// The context lock comes before the socket lock, because code that holds a context takes the
// socket lock inside. A thread that arrives with the socket lock, such as a socket callback, first
// gives up every level of it; otherwise two threads could wait for each other. State read earlier
// may be stale afterwards, so callbacks compare ctx->primarySocket after this. If the thread
// already holds the context, nothing happens here or in the destructor.
FlarnClientLock::FlarnClientLock(FlarnClientContext *ctx) : ctx_(ctx)
{
   if (MXUser_IsCurThreadHoldingExclLock(ctx->lock)) {
      return;
   }
   MXUserRecLock *socketLock = FlarnSocket_GetLock();
   while (socketLock != nullptr && MXUser_IsCurThreadHoldingRecLock(socketLock)) {
      MXUser_ReleaseRecLock(socketLock);
      socketLevels_++;
   }
   MXUser_AcquireExclLock(ctx->lock);
   taken_ = true;
}

// Restores as many socket lock levels as were given up. With two levels on entry it is taken
// twice, so the caller's own unlocks still balance.
FlarnClientLock::~FlarnClientLock()
{
   if (!taken_) {
      return;
   }
   MXUser_ReleaseExclLock(ctx_->lock);
   for (int i = 0; i < socketLevels_; i++) {
      MXUser_AcquireRecLock(FlarnSocket_GetLock());
   }
}

// The counterpart for calls out of this code: both locks are given up for the object's lifetime,
// each only if this thread holds it. Another thread may change the context meanwhile, so values
// needed during that time are copied beforehand.
FlarnClientUnlocked::FlarnClientUnlocked(FlarnClientContext *ctx) : ctx_(ctx)
{
   MXUserRecLock *socketLock = FlarnSocket_GetLock();
   while (socketLock != nullptr && MXUser_IsCurThreadHoldingRecLock(socketLock)) {
      MXUser_ReleaseRecLock(socketLock);
      socketLevels_++;
   }
   if (MXUser_IsCurThreadHoldingExclLock(ctx->lock)) {
      MXUser_ReleaseExclLock(ctx->lock);
      released_ = true;
   }
}

// The context lock is taken back first and the socket lock second, the same order as everywhere
// else. The reverse could deadlock with a thread that holds the context and waits for the socket
// lock.
FlarnClientUnlocked::~FlarnClientUnlocked()
{
   if (released_) {
      MXUser_AcquireExclLock(ctx_->lock);
   }
   for (int i = 0; i < socketLevels_; i++) {
      MXUser_AcquireRecLock(FlarnSocket_GetLock());
   }
}

FlarnClientWSParams FlarnSocketClientBuildFlarnWSParams(FlarnClientContext *ctx)
{
   FlarnClientWSParams p;
   // KORUV is offered only when network intelligence is on and the primary is not tunnelled. A
   // direct primary with it on sends "koruv=1"; a tunnelled one sends "koruv=0" but still offers
   // the secondary.
   const bool koruv = ctx->params.networkIntelligence && !ctx->tunnelled;
   if (ctx->params.networkIntelligence && ctx->tunnelled) {
      Log("[FlarnSocketClient] %s: Not offering KORUV since Primary is tunneled, clientContext: "
          "%p\n",
          __func__, static_cast<void *>(ctx));
   }
   p.hasUdp = true;
   p.udpE2EReq =
       joinItems({"enable=1", std::string("secondarysubprotocol=") + FLARN_SECONDARY_SUBPROTOCOL,
                  std::string("koruv=") + (koruv ? "1" : "0")});
   p.udpHopReq = joinItems({"enable=1", "supportedalgos=sha1:sha256:",
                            std::string("rid=") + (ctx->params.routeReplacement ? "1" : "0")});
   p.connInfo = connInfo(ctx, FlarnConnection_IsUDPEnabledWebsocket());
   const FlarnSocketQoSPolicy &q = ctx->params.qosPolicy;
   const std::string v4 = takeText(FlarnSocketGetCOutV4QoSPolicyParamsStr(&q, nullptr));
   const std::string v6 = takeText(FlarnSocketGetCOutV6QoSPolicyParamsStr(&q, nullptr));
   // The end-to-end request carries the DSCP values, the MPT version and the deferred
   // acknowledgement settings; the hop request repeats the DSCP values alone. Parts without text
   // are dropped by joinItems.
   p.e2eReq = joinItems(
       {v4, v6, takeText(FlarnSocketGetMptVersionStr(ctx->localMptVersion, nullptr)),
        takeText(FlarnSocketGetKlcDeferredAcksParamsStr(&ctx->params.deferredAcks, nullptr))});
   p.hopReq = joinItems({v4, v6});
   return p;
}

// A secondary counts only once its state is ready; while it is still connecting, the primary is
// returned. The result is null when the primary slot is empty too.
AsyncSocket *FlarnSocketClientGetActiveSocket(FlarnClientContext *ctx)
{
   return ctx->state == kClientSecondaryReady && ctx->secondarySocket != nullptr
              ? ctx->secondarySocket
              : ctx->primarySocket;
}

const char *FlarnSocketClientGetWebSocketProtocol(FlarnClientContext *ctx)
{
   return ctx->primarySocket != nullptr ? AsyncSocket_GetWebSocketProtocol(ctx->primarySocket)
                                        : nullptr;
}

int FlarnSocketClientAsockClose(FlarnClientContext *ctx, bool primary, const char *caller)
{
   SocketLock socketLock;
   // A reference, so that clearing it empties the context's own slot. That happens before the
   // close, together with the removal of the error handler: a callback that still arrives no
   // longer matches the slot and is ignored.
   AsyncSocket *&slot = primary ? ctx->primarySocket : ctx->secondarySocket;
   if (slot == nullptr) {
      return ASOCKERR_INVALID;
   }
   AsyncSocket *asock = slot;
   slot = nullptr;
   AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
   int result = AsyncSocket_Close(asock);
   // The slot stays empty even if the close fails, so the same socket is not closed twice. An
   // empty slot gives ASOCKERR_INVALID, which callers that merely want the socket gone can ignore.
   if (result != ASOCKERR_SUCCESS) {
      Log("[FlarnSocketClient] %s: Could not close %s socket: %p error: %d, "
          "FlarnSocketClientContext: %p\n",
          caller, primary ? "primary" : "secondary", static_cast<void *>(asock), result,
          static_cast<void *>(ctx));
   }
   return result;
}

void FlarnSocketClientCallClose(FlarnClientContext *ctx, uint32_t id, bool fromTransport,
                                int32_t reason)
{
   FlarnSocketClientCloseCb cb = ctx->callbacks.closeCb;
   if (cb == nullptr) {
      Log("[FlarnSocketClient] %s: No close callback function registered.\n", __func__);
      return;
   }
   // Callback and client data are read under the lock; the call is then made with no lock held.
   // The application may therefore call FlarnSocket_Close or FlarnSocket_Connect from inside it
   // without deadlock.
   void *data = ctx->callbacks.clientData;
   FlarnClientUnlocked unlocked(ctx);
   cb(id, fromTransport ? 1 : 0, reason, data);
}

bool FlarnSocketClientOnConnected(FlarnClientContext *ctx, bool primaryIsData)
{
   ctx->primaryIsData = primaryIsData;
   const char *proto = FlarnSocketClientGetWebSocketProtocol(ctx);
   // The protocol the server picked decides on BWE wrapping and network continuity below, so
   // without one the session cannot be set up.
   if (proto == nullptr || *proto == '\0') {
      Log("[FlarnSocketClient] %s: FlarnSocketClientGetWebSocketProtocol() Failed.Failed to "
          "invoke Application ConnectCb.\n",
          __func__);
      return false;
   }
   ctx->subprotocol = proto;
   ctx->klcBwe = FlarnSocket_SubprotocolImpliesBWE(proto);
   ctx->networkContinuity = FlarnSocket_SubprotocolImpliesNC(proto);
   if (ctx->klcBwe) {
      AsyncBweSocketOptionsStatic opts = AsyncBweSocketOptionsStatic_CreateDefault();
      opts.keepAliveInterval = kBweKeepAliveSec;
      opts.keepAliveTimeout = kBweKeepAliveTimeoutSec;
      SocketLock socketLock;
      AsyncSocket *wrapped = AsyncSocket_BweWrap(ctx->primarySocket, &opts);
      if (wrapped == nullptr) {
         Log("[FlarnSocketClient] %s: FlarnSocketClientBweWrapPrimary() Failed.Failed to invoke "
             "Application ConnectCb.\n",
             __func__);
         return false;
      }
      // The wrapper is a socket object of its own, so it needs its own close options and error
      // handler; those set by takePrimary belong to the socket inside. The slot then names the
      // wrapper, and it is the wrapper that gets pushed to the session.
      AsyncSocket_SetCloseOptions(wrapped, kFlarnClientCloseFlushMs, nullptr);
      AsyncSocket_UseNodelay(wrapped, true);
      AsyncSocket_SetErrorFn(wrapped, FlarnSocketClientHandleSocketError, ctx);
      ctx->primarySocket = wrapped;
   }
   // Either the primary alone is pushed, as control and data connection, or the primary is pushed
   // for control and the secondary after it for data.
   if (primaryIsData) {
      if (ctx->params.klcQoSPolicyEnabled) {
         FlarnSocketClientPushQoSPolicyToKlcSession(ctx);
      }
      if (!FlarnSocketClientPushAsockToKlcSession(ctx, true, true, true, ctx->klcBwe)) {
         return false;
      }
   } else {
      {
         // Must come before the push: the session's own receive may replace this one, whereas
         // posting it afterwards would displace the session's.
         SocketLock socketLock;
         postDummyRead(ctx, ctx->primarySocket);
      }
      if (ctx->params.klcQoSPolicyEnabled) {
         FlarnSocketClientPushQoSPolicyToKlcSession(ctx);
      }
      if (!FlarnSocketClientPushAsockToKlcSession(ctx, true, true, false, ctx->klcBwe)) {
         // The secondary has not been handed over at this point, so it is closed here.
         FlarnSocketClientAsockClose(ctx, false, __func__);
         return false;
      }
      if (!FlarnSocketClientPushAsockToKlcSession(ctx, false, false, true, true)) {
         return false;
      }
   }
   // After a delayed start both sockets are with the session, and clearing the slots keeps this
   // code from closing them. After an immediate start they stay, since primaryConnected goes on
   // working with the context.
   if (ctx->waitForTolm) {
      ctx->primarySocket = nullptr;
      ctx->secondarySocket = nullptr;
   }
   // Last, so that the session finds its sockets and QoS policy in place when it starts.
   if (!FlarnSocketClientStartKlcSession(ctx)) {
      Log("[FlarnSocketClient] %s: Failed to start KlcSession, Exiting...\n", __func__);
      return false;
   }
   return true;
}

void FlarnSocketClientFallbackToPrimary(FlarnClientContext *ctx)
{
   // The secondary is given up first. An empty slot does no harm, so this path also serves
   // connections that never had one.
   FlarnSocketClientAsockClose(ctx, false, __func__);
   // In these two cases the present primary is not a TCP connection fit for the data, so a new one
   // is made. If that is issued, the work goes on in secondPrimaryConnected and nothing more is
   // done here.
   if (FlarnConnection_GetDataType() == CONNECTION_TYPE_UDP_ONLY || ctx->tunnelled) {
      if (restartPrimary(ctx)) {
         return;
      }
      Log("[FlarnSocketClient] %s: Could not recreate primary socket over TCP.\n", __func__);
      FlarnSocketClientSavePrimarySocketConnectError(ctx, nullptr, ASOCKERR_CONNECT, 0);
      // A reconnect reports a network failure without an alert. A first connect raises the alert
      // and passes on the stored primary result.
      int32_t reason = ZNXCONNECT_NETWORK_FAILURE;
      if (!ctx->params.isReconnect) {
         FlarnSocketClientConnectFailureAlert(ctx);
         reason = ctx->primaryResult;
      }
      FlarnSocketClientCallClose(ctx, ctx->klcSessionId, true, reason);
      return;
   }
   if (ctx->params.tcpOnly) {
      Log("[FlarnSocketClient] %s: Connecting over TCP connection.\n", __func__);
   } else {
      Log("[FlarnSocketClient] %s: [TOLM] Falling back to primary TCP connection.\n", __func__);
   }
   ctx->state = kClientPrimaryOnly;
   // When there was no wait, primaryConnected has already started the session on this socket, and
   // a second hand-over must not follow.
   if (ctx->waitForTolm && !FlarnSocketClientOnConnected(ctx, true)) {
      const uint32_t id = ctx->klcSessionId;
      FlarnClientUnlocked unlocked(ctx);
      FlarnSocket_Close(id, ZNXCONNECT_FAILURE);
   }
}

bool FlarnSocketClientTunnelWanted(const FlarnSocketProxyHostParams &proxyHost,
                                   bool networkIntelligence)
{
   /* The caller's record may carry any number: only the known types are read as types. */
   const int32_t type = proxyHost.brokerConnectionType;
   // The range test comes before the cast. A number above CONNECTION_TYPE_LEGACY is not taken as
   // UDP; a tunnel is then wanted only if network intelligence is on and the broker connection
   // used UDP.
   const bool udpType = type >= CONNECTION_TYPE_TCP_ONLY && type <= CONNECTION_TYPE_LEGACY &&
                        FlarnConnection_IsUDPEnabled(static_cast<FlarnConnectionType>(type));
   return udpType || (networkIntelligence && proxyHost.brokerConnectionUDPUsed != 0);
}

bool FlarnSocketClientConnectPrimaryViaTunnel(FlarnClientContext *ctx)
{
   const uint32_t proxy = gInstance != nullptr ? gInstance->udpProxy : 0;
   if (proxy == 0) {
      Log("[FlarnSocketClient] %s: No UDP proxy: cancelling ConnectPrimaryViaTunnel\n", __func__);
      return false;
   }
   /* Without a proxy-host record there is no remote Tolm port to tunnel to. */
   const std::string loop =
       ctx->hasProxyHost ? redirectToUdpProxy(proxy, ctx->url, ctx->proxyHost.port) : "";
   if (loop.empty()) {
      Log("[FlarnSocketClient] %s: No UDP proxy URL: cancelling ConnectPrimaryViaTunnel\n",
          __func__);
      return false;
   }
   // A wss loopback URL needs a TLS record, and connectWebsocket would have to pass null for it.
   if (!ctx->hasTls && strncmp(loop.c_str(), "wss:", 4) == 0) {
      Log("[FlarnSocketClient] %s: SSL parameters missing: cancelling ConnectPrimaryViaTunnel.\n",
          __func__);
      return false;
   }
   SocketLock socketLock;
   FlarnSocketClientConnectTimerArm(ctx, ctx->params.isReconnect != 0);
   int error = 0;
   // Issued before the old primary is closed, so a failure leaves that one in place.
   AsyncSocket *asock = connectWebsocket(ctx, loop, {true, false, false}, Kind::Primary, &error);
   Log("[FlarnSocketClient] %s: For clientContext: %p, ConnectPrimaryViaTunnel: %s, "
       "primaryViaTunnel Asock: %p\n",
       __func__, static_cast<void *>(ctx), asock != nullptr ? "Success" : "Failure",
       static_cast<void *>(asock));
   if (asock == nullptr) {
      FlarnSocketClientConnectTimerDisarm(ctx, false, __func__);
      return false;
   }
   // Must precede takePrimary: it closes whatever the slot holds, which afterwards would be the
   // new socket. A first attempt that gave no socket leaves the slot empty, and then this does
   // nothing.
   FlarnSocketClientAsockClose(ctx, true, __func__);
   takePrimary(ctx, asock);
   // From now on KORUV is not offered, and a fallback restarts the primary over TCP instead of
   // using this socket for data.
   ctx->tunnelled = true;
   ctx->udpProxy = proxy;
   return true;
}

bool FlarnSocketClientConnect(FlarnClientContext *ctx, const FlarnSocketClientConnectParams &p)
{
   ctx->threadEnabled = gInstance->threadEnabled;
   ctx->pollClass = ctx->threadEnabled ? POLL_CS_SOCKET : POLL_CS_MAIN;
   ctx->primaryPoll = {0, FlarnSocket_GetLock(), ctx->pollClass, nullptr};
   ctx->secondaryPoll = ctx->primaryPoll;
   ctx->callbacks = p.callbacks;
   ctx->tunnelled = false;
   ctx->udpProxy = 0;

   // The record is copied whole, including the caller's pointers, which are replaced further down.
   // "p" stays the caller's version; "f" is the kept one, which may be changed.
   ctx->params = p;
   FlarnSocketClientConnectParams &f = ctx->params;
   // These overrides must come before processProxyHostParams, which reads networkIntelligence to
   // decide on the tunnel, and before the log line, which shows the values in effect.
   if (!f.networkContinuity) {
      Log("[FlarnSocketClient] %s: Network Continuity is locally disabled. Also disable network "
          "intelligence, klc close sequence, klc pause-resume and always wait for TOLM "
          "connection\n",
          __func__);
      f.networkIntelligence = 0;
      f.alwaysWaitForTolm = 1;
      f.klcCloseSeq = 0;
      f.klcPauseResume = 0;
   }
   Log("[FlarnSocketClient] %s: tcpOnly %d, reconnect %d, NC %d, NI %d, alwaysWaitForTolm %d, "
       "closeSeq %d, pluginLoader %d, pauseResume %d, QoS %d, reconnectInternal %d, batching %d, "
       "routeReplacement %d\n",
       __func__, f.tcpOnly, f.isReconnect, f.networkContinuity, f.networkIntelligence,
       f.alwaysWaitForTolm, f.klcCloseSeq, f.klcPluginLoaderNeeded, f.klcPauseResume,
       f.klcQoSPolicyEnabled, f.reconnectInternal, f.klcBatching, f.routeReplacement);
   // Starts from a fresh policy with version -1. The caller's replaces it only when QoS is enabled
   // and the values pass the check; a rejected policy does not stop the connect.
   FlarnSocket_InitQoSPolicy(&f.qosPolicy);
   f.qosPolicy.version = -1;
   if (p.klcQoSPolicyEnabled) {
      if (FlarnSocketValidateQoSPolicy(&p.qosPolicy)) {
         f.qosPolicy = p.qosPolicy;
         Log("[FlarnSocketClient] %s: QoSPolicyParams Accepted by FlarnSockets\n", __func__);
      } else {
         Log("[FlarnSocketClient] %s: QoSPolicyParams Not Accepted by FlarnSockets\n", __func__);
      }
   }
   ctx->koruvNegotiated = false;
   ctx->localMptVersion = f.networkContinuity ? 3 : 0;
   ctx->negotiatedMptVersion = 0;

   ctx->url = p.url != nullptr ? p.url : "";
   // Needs ctx->url and may set ctx->tunnelled. connectUrl is the address actually dialled, while
   // ctx->url keeps the server's own for the restart, the tunnel and the secondary's host name.
   const std::string connectUrl = processProxyHostParams(ctx, p.proxyHostParams);

   // Holds until primaryConnected works out the real answer.
   ctx->waitForTolm = true;
   ctx->closeReason = ZNXCONNECT_INVALID;
   ctx->primaryResult = ZNXCONNECT_INVALID;
   ctx->closeSeqDone = false;
   ctx->primaryCookie.clear();
   if (!f.isReconnect) {
      ctx->klcCloseSeqEnabled = false;
   }
   if (ctx->secondarySocket != nullptr) {
      Log("[FlarnSocketClient] %s: Prior secondary socket still set %p\n", __func__,
          static_cast<void *>(ctx->secondarySocket));
      ctx->secondarySocket = nullptr;
   }
   if (p.fecOptions != nullptr) {
      ctx->fecOptions = *p.fecOptions;
   } else {
      FECSocketOptionsStatic_CreateDefault(&ctx->fecOptions);
   }
   // Set after both branches, so a keep-alive in the caller's options is overridden too.
   ctx->fecOptions.keepAliveSeconds = 20;

   // Only a first connect drops the saved parameters and the cookie; a reconnect still needs both.
   // The saving uses "p", whose pointers are still the caller's.
   if (!f.isReconnect) {
      ctx->hasSavedParams = false;
      ctx->reconnectCookie.clear();
      if (f.reconnectInternal) {
         FlarnSocketClientSaveReconnectParams(ctx, p);
      }
   }
   ctx->subprotocols = f.networkContinuity ? kProtocolsNc : kProtocols;
   ctx->hasHttpProxy = p.httpProxy != nullptr;
   ctx->httpProxy = p.httpProxy != nullptr ? p.httpProxy : "";
   ctx->hasFqdn = p.fqdn != nullptr;
   ctx->fqdn = p.fqdn != nullptr ? p.fqdn : "";
   ctx->hasTls = p.sslParams != nullptr;
   if (ctx->hasTls) {
      // Two copies: tlsKept stays unchanged for primaries, and tlsWork is later pinned to the
      // announced thumbprint.
      ctx->tlsKept = *p.sslParams;
      ctx->tlsWork = *p.sslParams;
   }
   /* Pointers of the caller are not kept past this call. */
   f.url = f.httpProxy = f.fqdn = nullptr;
   f.sslParams = nullptr;
   f.proxyHostParams = nullptr;
   f.fecOptions = nullptr;
   ctx->cookieCopy = p.cookie != nullptr ? p.cookie : "";
   // Points into the context's own copy, so a primary connected after this call returns can still
   // send the cookie. Null stays null, which connectWebsocket takes as "no cookie".
   f.cookie = p.cookie != nullptr ? ctx->cookieCopy.c_str() : nullptr;

   char *host = nullptr;
   char *path = nullptr;
   int port = 0;
   bool secure = false;
   // On success host and path belong to this function and are freed here. hostCopy serves as the
   // server's name when the dialled URL is the loopback one.
   if (AsyncSocket_WebSocketParseURL(ctx->url.c_str(), &host, &port, &secure, &path, nullptr)) {
      ctx->secondaryAddress = host;
      ctx->hostCopy = host;
      free(host);
      free(path);
   } else {
      Log("[FlarnSocketClient] %s: Failed to parse the URL to get hostname: %s\n", __func__,
          FlarnClientMaskUrl(ctx->url).c_str());
      ctx->secondaryAddress.clear();
   }
   if (p.udpPort != 0) {
      Log("[FlarnSocketClient] %s: Client requested custom UDP port: %u\n", __func__,
          static_cast<unsigned>(p.udpPort));
      ctx->secondaryPort = p.udpPort;
   }
   ctx->tcpPort = FlarnSocketClientGetTCPRemotePortFromURL(connectUrl.c_str());

   int error = 0;
   {
      // The socket lock spans arming the timer, the connect and takePrimary, so poll callbacks
      // under that lock cannot run in between. The block ends before the alert and the close
      // below.
      SocketLock socketLock;
      FlarnSocketClientConnectTimerArm(ctx, f.isReconnect != 0);
      AsyncSocket *asock = connectWebsocket(
          ctx, connectUrl, {ctx->tunnelled, !ctx->tunnelled, true}, Kind::Primary, &error);
      if (asock != nullptr) {
         takePrimary(ctx, asock);
         return true;
      }
      // The error is stored before the tunnel is tried. If the tunnel is not issued either, it is
      // what the alert and outError report; if it connects, primaryConnected clears it.
      ctx->lastSocketError = error;
      FlarnSocketClientSavePrimarySocketConnectError(ctx, nullptr, error, 0);
      FlarnSocketClientConnectTimerDisarm(ctx, false, __func__);
      // A second try is made only with network intelligence on, and only if the first attempt was
      // not already tunnelled.
      if (f.networkIntelligence && !ctx->tunnelled &&
          FlarnSocketClientConnectPrimaryViaTunnel(ctx)) {
         return true;
      }
   }
   if (!f.isReconnect && ctx->primaryResult != ZNXCONNECT_INVALID) {
      FlarnSocketClientConnectFailureAlert(ctx);
   }
   // The alert may already have led to a close, so the state is tested first.
   if (ctx->state != kClientClosed) {
      FlarnSocketClientClose(ctx, ZNXCONNECT_FAILURE);
   }
   return false;
}

/* ---- Exported entry points ---- */

void FlarnSocket_Init(bool threadEnabled)
try {
   if (gInstance != nullptr) {
      Log("[FlarnSocketClient] %s: FlarnSocketClient MainInstance already initialized.\n",
          __func__);
      return;
   }
   auto *inst = new FlarnClientInstance();
   inst->mapLock = MXUser_CreateExclLock("FlarnSocketClientContextMapLock", 0);
   const uint32_t cores = FlarnSocketGetNumCores();
   // A separate socket thread needs at least two cores. On a single core the request is dropped
   // and the sockets are polled in the main class instead.
   if (threadEnabled && cores < 2) {
      Log("[FlarnSocketClient] %s: FlarnSocket thread not enabled due to %d cores.\n", __func__,
          static_cast<int>(cores));
      threadEnabled = false;
   }
   inst->threadEnabled = threadEnabled;
   VThread_Init("FlarnSocketClient");
   FlarnSocketLock_Init();
   if (threadEnabled) {
      FlarnSocketThread_Init();
   }
   FECAsyncSocket_Init();
   /* After the Tolm host is up: the proxy module then leaves the host to this instance. */
   {
      // Locked by hand, because MapLock works through gInstance, which is still null here.
      MXUser_AcquireExclLock(inst->mapLock);
      inst->udpProxy = UDPProxy_Initialize(kUdpProxyLabel, udpProxyLog);
      MXUser_ReleaseExclLock(inst->mapLock);
   }
   // Not fatal: with a proxy handle of 0 the tunnel paths cancel themselves and primaries connect
   // directly.
   if (inst->udpProxy == 0) {
      Warning("%s: UDP proxy failed to initialize\n", __func__);
   }
   // Published last, so other entry points see either no instance or a complete one.
   gInstance = inst;
} catch (...) {
   Log("[FlarnSocketClient] %s: out of memory\n", __func__);
}

void FlarnSocket_Uninit(void)
try {
   if (gInstance == nullptr) {
      Log("[FlarnSocketClient] %s: FlarnSocketClient MainInstance not initialized.\n", __func__);
      return;
   }
   std::list<FlarnClientContext *> contexts;
   {
      MapLock guard;
      if (gInstance->destroying) {
         return;
      }
      // Makes a second FlarnSocket_Uninit return at once and FlarnSocket_Connect refuse new
      // contexts. The list is copied in the same locked step, so no context can slip in between,
      // and FlarnSocket_Close can take the map lock again in the loop.
      gInstance->destroying = true;
      contexts = gInstance->contexts;
   }
   for (FlarnClientContext *ctx : contexts) {
      FlarnSocket_Close(ctx->klcSessionId, ZNXCONNECT_FAILURE);
      FlarnClientLock lock(ctx);
      FlarnSocketClientCancelReconnect(ctx);
      FlarnSocketClientConnectTimerDisarm(ctx, false, __func__);
      FlarnSocketClientNetworkStatsDetect_Stop(ctx);
      FlarnSocketClientUninitKlc(ctx);
   }
   {
      MapLock guard;
      // From here late callbacks no longer find their context in the map and return early. The
      // contexts themselves are deleted only after the socket thread and the UDP proxy have been
      // stopped.
      gInstance->contexts.clear();
   }
   if (gInstance->threadEnabled) {
      FlarnSocketThread_Exit();
   }
   if (gInstance->udpProxy != 0) {
      UDPProxy_Cleanup(gInstance->udpProxy);
      gInstance->udpProxy = 0;
   }
   for (FlarnClientContext *ctx : contexts) {
      MXUser_DestroyExclLock(ctx->lock);
      delete ctx;
   }
   MXUser_DestroyExclLock(gInstance->mapLock);
   delete gInstance;
   gInstance = nullptr;
   FECAsyncSocket_Exit();
} catch (...) {
   Log("[FlarnSocketClient] %s: failed\n", __func__);
}

int32_t FlarnSocket_Connect(int32_t *outError, FlarnSocketClientConnectParams params)
try {
   Log("[FlarnSocketClient] %s: Using FlarnSocket_Connect\n", __func__);
   if (gInstance == nullptr) {
      Log("[FlarnSocketClient] %s: FlarnSocketClient MainInstance not created. Use "
          "FlarnSocket_Init() before calling _Connect.\n",
          __func__);
      return kFlarnClientConnectFailed;
   }
   FlarnClientContext *ctx = findById(params.klcSessionId);
   if (ctx == nullptr) {
      // Built before the map lock is taken, then the list is searched again under it, since
      // another thread may have added the same id after findById. The unique_ptr frees the record
      // on a refusal, but its lock must be destroyed by hand.
      auto fresh = std::make_unique<FlarnClientContext>();
      fresh->klcSessionId = params.klcSessionId;
      fresh->lock = MXUser_CreateExclLock("FlarnSocketClientContextLock", 0);
      // Each hook points back to its context, which therefore must not be copied or moved; the
      // list stores pointers for the same reason.
      fresh->hookPrimary = {fresh.get(), false};
      fresh->hookRestart = {fresh.get(), true};
      MapLock guard;
      for (FlarnClientContext *c : gInstance->contexts) {
         if (c->klcSessionId == params.klcSessionId) {
            Log("[FlarnSocketClient] %s: Hash Collision ! Entry already exists.\n", __func__);
            MXUser_DestroyExclLock(fresh->lock);
            return kFlarnClientConnectFailed;
         }
      }
      if (gInstance->destroying) {
         MXUser_DestroyExclLock(fresh->lock);
         return kFlarnClientConnectFailed;
      }
      ctx = fresh.release();
      gInstance->contexts.push_back(ctx);
   }
   FlarnClientLock lock(ctx);
   // One connection per session id at a time. outError becomes 1 here; after a failed connect it
   // is the last socket error, and on success it is not written.
   if (ctx->state != kClientClosed) {
      Log("[FlarnSocketClient] %s: FlarnSocketClientContext %p is already in use, Use "
          "FlarnSocket_Close() first and then FlarnSocket_Connect()\n",
          __func__, static_cast<void *>(ctx));
      if (outError != nullptr) {
         *outError = 1;
      }
      return kFlarnClientConnectFailed;
   }
   // Clears what an earlier connection of this id left behind. A reconnect skips this, because it
   // continues that session.
   if (!params.isReconnect) {
      FlarnSocketClientPostCloseCleanup(ctx, ZNXCONNECT_FAILURE);
   }
   if (!FlarnSocketClientConnect(ctx, params)) {
      if (outError != nullptr) {
         *outError = ctx->lastSocketError;
      }
      return kFlarnClientConnectFailed;
   }
   // The id says that a connect was issued, not that it succeeded; the outcome arrives later
   // through the callbacks.
   return static_cast<int32_t>(params.klcSessionId);
} catch (...) {
   return kFlarnClientConnectFailed;
}

int32_t FlarnSocket_Close(uint32_t klcSessionId, ZNXConnectionResult reason)
try {
   FlarnClientContext *ctx = findById(klcSessionId);
   if (ctx == nullptr) {
      return 1;
   }
   FlarnClientLock lock(ctx);
   if (ctx->state == kClientClosed) {
      Log("[FlarnSocketClient] %s: FlarnSocketClientContext %p already Closed, closeReason: %d\n",
          __func__, static_cast<void *>(ctx), ctx->closeReason);
      // An already closed context is cleaned up now, except after a network failure, which leaves
      // its state in place. A timeout is passed on as a timeout, any other reason as a plain
      // failure.
      if (reason != ZNXCONNECT_NETWORK_FAILURE) {
         FlarnSocketClientPostCloseCleanup(ctx, reason == ZNXCONNECT_TIMEOUT ? ZNXCONNECT_TIMEOUT
                                                                             : ZNXCONNECT_FAILURE);
      }
   } else if (ctx->state == kClientClosing) {
      Log("[FlarnSocketClient] %s: FlarnSocketClientContext %p already Closing.\n", __func__,
          static_cast<void *>(ctx));
   } else {
      // The result is 1 only for an unknown id; closed, closing and newly closed contexts all give
      // 0, so repeated calls do no harm.
      FlarnSocketClientClose(ctx, reason);
   }
   return 0;
} catch (...) {
   return 0;
}

ZNXConnectionResult FlarnSocket_GetCloseReason(uint32_t klcSessionId)
{
   FlarnClientContext *ctx = findById(klcSessionId);
   if (ctx == nullptr) {
      return ZNXCONNECT_INVALID;
   }
   FlarnClientLock lock(ctx);
   return ctx->closeReason;
}

bool FlarnSocket_IsReconnectInternalEnabled(uint32_t klcSessionId)
{
   FlarnClientContext *ctx = findById(klcSessionId);
   if (ctx == nullptr) {
      return false;
   }
   FlarnClientLock lock(ctx);
   return ctx->params.reconnectInternal != 0;
}

bool FlarnSocket_WaitForTolmNeeded(uint32_t klcSessionId)
{
   FlarnClientContext *ctx = findById(klcSessionId);
   if (ctx == nullptr) {
      // An unknown session is told to wait, the same value a context holds before its primary has
      // connected.
      return true;
   }
   FlarnClientLock lock(ctx);
   return FlarnSocketClientIsWaitForTolmNeeded(ctx);
}
