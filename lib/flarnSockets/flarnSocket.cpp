/*
 * The Flarn server context: FlarnSocket_Start and FlarnSocket_Stop, the two listeners and their
 * accept and error functions, reverse connections and the calls of the host's callbacks.
 */

#include "flarnSocket.h"

#include "asyncBweSocket.h"

#include "flarnAuthInt.h"
#include "flarnSocketInt.h"
#include "flarnSocketLog.h"
#include "flarnSocketUtil.h"
#include "loopbackPeer.h"

#include "log.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "vthread.h"
#include "webSocket.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <unistd.h>

namespace {

#define FS_LOG(fmt, ...) Log("[FlarnSocket] %s: " fmt, __func__, ##__VA_ARGS__)
#define KSM_LOG(fmt, ...) Log("[KLCSessionManager] %s: " fmt "\n", __func__, ##__VA_ARGS__)

constexpr int kSessionDrainMs = 5000;

MXUserExclLock *gInitLock;
bool gStarted;
FlarnTolmOps gTolmOps = kFlarnFecTolmOps;

/* The bandwidth-estimating wrapper of an accepted WebSocket: 20 s probes, 40 s time-out. */
AsyncSocket *bweWrap(AsyncSocket *asock)
{
   AsyncBweSocketOptionsStatic options = AsyncBweSocketOptionsStatic_CreateDefault();
   options.keepAliveInterval = 20.0;
   options.keepAliveTimeout = 40.0;
   return AsyncSocket_BweWrap(asock, &options);
}

struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};

class InitGuard {
 public:
   InitGuard()
   {
      MXUser_AcquireExclLock(
          MXUser_CreateSingletonExclLockInt(&gInitLock, "flarnSocketsInitLock", 0));
   }
   ~InitGuard() { MXUser_ReleaseExclLock(gInitLock); }
   InitGuard(const InitGuard &) = delete;
   InitGuard &operator=(const InitGuard &) = delete;
};

void closeOnError(int, AsyncSocket *asock, void *)
{
   AsyncSocket_Close(asock);
}

void handleListenError(bool isWebSocket, int error, AsyncSocket *listener, FlarnSocketContext *ctx)
{
   Log("[FlarnSocket] %s: Error:%d, isWebSocket:%d, asock:%p. Closing the socket.\n",
       "FlarnSocketHandleListenError", error, isWebSocket ? 1 : 0, static_cast<void *>(listener));
   if (error == ASOCKERR_GENERIC) {
      Log("[FlarnSocket] %s: ASOCKERR_GENERIC, error:%d\n", "FlarnSocketHandleListenError",
          AsyncSocket_GetGenericErrno(listener));
   }
   AsyncSocket_Close(listener);
   if (isWebSocket && ctx->wsListener == listener) {
      ctx->wsListener = nullptr;
   } else if (!isWebSocket && ctx->tolmListener == listener) {
      ctx->tolmListener = nullptr;
   }
   Log("[FlarnSocket] %s: asock %p closed successfully\n", "FlarnSocketHandleListenError",
       static_cast<void *>(listener));
}

void wsListenError(int error, AsyncSocket *listener, void *ctx)
{
   handleListenError(true, error, listener, static_cast<FlarnSocketContext *>(ctx));
}

void tolmListenError(int error, AsyncSocket *listener, void *ctx)
{
   handleListenError(false, error, listener, static_cast<FlarnSocketContext *>(ctx));
}

void connectionAccepted(bool isWebSocket, AsyncSocket *asock, void *ctx)
{
   AsyncSocket_SetCloseOptions(asock, kFlarnCloseFlushMs, nullptr);
   AsyncSocket_UseNodelay(asock, true);
   FlarnSocketAcceptConnection(isWebSocket, asock, static_cast<FlarnSocketContext *>(ctx), 0);
}

void wsAccepted(AsyncSocket *asock, void *ctx)
{
   connectionAccepted(true, asock, ctx);
}

void tolmAccepted(AsyncSocket *asock, void *ctx)
{
   connectionAccepted(false, asock, ctx);
}

void logFeature(const char *name, uint8_t on)
{
   Log("[FlarnSocket] %s: %s is %slocally enabled.\n", "FlarnSocket_Start", name,
       on != 0 ? "" : "not ");
}

/* Whether text is a loopback address (127.0.0.0/8 or ::1). */
bool isLoopback(const char *text)
{
   in_addr v4{};
   in6_addr v6{};
   if (inet_pton(AF_INET, text, &v4) == 1) {
      return (ntohl(v4.s_addr) >> 24) == 127;
   }
   return inet_pton(AF_INET6, text, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

/* Listens for Tolm when the settings and the transport allow it; clears udpEnabled otherwise. */
void startTolm(FlarnSocketContext *ctx, void *tlsContext, uint32_t *udpPort, int32_t portCount)
{
   FlarnSocketStartParams &p = ctx->params;
   if (ctx->tolm.listen == nullptr) {
      FS_LOG("UDP FEC transport is not available, serving WebSocket connections only.\n");
      p.udpEnabled = 0;
      return;
   }
   if (ctx->tolm.init != nullptr) {
      ctx->tolm.init();
   }
   FlarnTolmListenOptions options{};
   options.keepAliveSec = 20;
   options.maxPacketSize = p.fecMaxPacketSize;
   options.dscpV4 = p.qosPolicyEnabled != 0 ? p.fecDscpV4 : -1;
   options.dscpV6 = p.qosPolicyEnabled != 0 ? p.fecDscpV6 : -1;
   options.localPort = static_cast<uint16_t>(p.udpPort);
   p.tlsContext = tlsContext;
   options.tlsContext = p.fecTls != 0 ? tlsContext : nullptr;
   const char *address = "0.0.0.0";
   if (p.serverIp[0] == '\0') {
      FS_LOG("Listen on empty serverIp, will use addr:%s.\n", address);
   } else {
      if (isLoopback(p.serverIp)) {
         // A host that serves this machine only: its Tolm port stays off the network too.
         address = p.serverIp;
      } else if (strchr(p.serverIp, ':') != nullptr) {
         address = "::";
      }
      FS_LOG("Listen on addr:%s derived from serverIp:%s.\n", address, p.serverIp);
   }
   const uint32_t port = udpPort != nullptr ? *udpPort : 0;
   FS_LOG("Listen for FEC connection at addr:%s port:%u numPorts:%d.\n", address, port, portCount);
   if (p.fecTls == 0) {
      FS_LOG("SSL disabled for FEC connection.\n");
      Warning("[FlarnSocket] %s: Tolm connections run without TLS: tickets and cookies travel in "
              "clear. For tests only.\n",
              __func__);
   }
   uint32_t bound = port;
   int err = 0;
   ctx->tolmListener = ctx->tolm.listen(address, port, portCount, &options, tolmAccepted, ctx,
                                        &ctx->pollParams, &bound, &err);
   if (ctx->tolmListener == nullptr) {
      if (portCount == -1) {
         FS_LOG("Error:%d listening on UDP FEC addr:%s port:%u\n", err, address, port);
      } else {
         FS_LOG("Error:%d listening on UDP FEC addr:%s port:%u numPorts:%d\n", err, address, port,
                portCount);
      }
      p.udpEnabled = 0;
      return;
   }
   if (portCount != -1) {
      if (udpPort != nullptr) {
         *udpPort = bound;
      }
      FS_LOG("Using Port Range API, actual UDP FEC port:%u\n", bound);
   }
   ctx->udpPort = portCount != -1 ? bound : port;
   AsyncSocket_SetCloseOptions(ctx->tolmListener, kFlarnCloseFlushMs, nullptr);
   AsyncSocket_SetErrorFn(ctx->tolmListener, tolmListenError, ctx);
}

void clearPeerConfig(void *, void *data, void *)
{
   FlarnSocketFreeWsPeerConfig(FlarnMapPtr<FlarnWsPeerConfig>(data));
}

/* Waits (bounded) until Klc destroyed every session opened here: their events use ctx. */
bool waitForSessions(FlarnSocketContext *ctx)
{
   for (int waited = 0; waited < kSessionDrainMs; waited++) {
      FlarnSocketLockSessionMap(ctx);
      const int live = ctx->liveSessions;
      FlarnSocketUnlockSessionMap(ctx);
      if (live == 0) {
         return true;
      }
      FlarnUnlockAll unlocked(FlarnSocket_GetLock());
      usleep(1000);
   }
   return false;
}

/* Tears down what Start made; the listeners first, since their functions refer to ctx. */
void stopContext(FlarnSocketContext *ctx)
{
   if (ctx->wsListener != nullptr) {
      AsyncSocket_Close(ctx->wsListener);
      ctx->wsListener = nullptr;
   }
   if (ctx->tolmListener != nullptr) {
      AsyncSocket_Close(ctx->tolmListener);
      ctx->tolmListener = nullptr;
   }
   if (ctx->sessionMap != nullptr) {
      FlarnSocketStopAllKlcSessions(ctx, kFlarnReasonGeneric);
   }
   ctx->acceptFn = nullptr;
   ctx->clientData = nullptr;
   FlarnSocketUninitKlc(ctx);
   if (!waitForSessions(ctx)) {
      /* Klc still refers to the context from a session's events: leave it allocated. */
      Warning("[FlarnSocket] %s: Klc sessions still alive, the context is not freed.\n", __func__);
      return;
   }
   if (ctx->params.threadEnabled != 0) {
      FlarnSocketThread_Exit();
   }
   if (ctx->wsPeerConfigMap != nullptr) {
      HashMap_Iterate(ctx->wsPeerConfigMap, clearPeerConfig, true, nullptr);
      HashMap_DestroyMap(ctx->wsPeerConfigMap);
   }
   if (ctx->wsPeerConfigMapLock != nullptr) {
      MXUser_DestroyExclLock(ctx->wsPeerConfigMapLock);
   }
   FlarnSocketUninitAuthMgr(ctx);
   HashMap_DestroyMap(ctx->sessionMap);
   if (ctx->sessionMapLock != nullptr) {
      MXUser_DestroyRecLock(ctx->sessionMapLock);
   }
   if (ctx->tolm.exit != nullptr) {
      ctx->tolm.exit();
   }
   FlarnSocketLock_Exit();
   delete ctx;
}

FlarnSocketContext *start(void *tlsContext, bool wsTls, const char *wsAddress, uint32_t *wsPort,
                          uint32_t *udpPort, int32_t udpPortCount,
                          const FlarnSocketStartParams *params, FlarnSocketAcceptFn acceptFn,
                          FlarnSocketClosedFn closedFn, FlarnSocketSessionStartedFn startedFn,
                          FlarnSocketInvalidatedFn invalidatedFn, void *clientData)
{
   InitGuard guard;
   if (gStarted) {
      FS_LOG("Error: FlarnSocketStart has already been called.\n");
      return nullptr;
   }
   if (params == nullptr || wsPort == nullptr) {
      FS_LOG("Error: missing settings or WebSocket port.\n");
      return nullptr;
   }
   if (VThreadGetMainThreadName() == nullptr) {
      VThread_Init("FlarnSocket");
   }
   auto *ctx = new FlarnSocketContext{};
   ctx->params = *params;
   ctx->params.thumbprint[sizeof ctx->params.thumbprint - 1] = '\0';
   ctx->params.thumbprint256[sizeof ctx->params.thumbprint256 - 1] = '\0';
   ctx->params.serverIp[sizeof ctx->params.serverIp - 1] = '\0';
   FlarnSocketStartParams &p = ctx->params;
   ctx->tolm = gTolmOps;
   if (p.threadEnabled != 0 && FlarnSocketGetNumCores() <= 1) {
      p.threadEnabled = 0;
      FS_LOG("FlarnSocket thread not enabled due to %d cores.\n",
             static_cast<int>(FlarnSocketGetNumCores()));
   }
   ctx->sessionMapLock = MXUser_CreateRecLock("FlarnSocketContextSessionMapLock", 0);
   ctx->sessionMap = HashMap_AllocMap(kFlarnMapEntries, kFlarnVAuthKeyBytes, sizeof(void *));
   ctx->acceptFn = acceptFn;
   ctx->closedFn = closedFn;
   ctx->startedFn = startedFn;
   ctx->invalidatedFn = invalidatedFn;
   ctx->clientData = clientData;
   FlarnSocketLock_Init();
   if (!FlarnSocketInitAuthMgr(ctx)) {
      FS_LOG("Failed to initialize authentication module.\n");
      HashMap_DestroyMap(ctx->sessionMap);
      MXUser_DestroyRecLock(ctx->sessionMapLock);
      FlarnSocketLock_Exit();
      delete ctx;
      return nullptr;
   }
   ctx->nextShadowId = 1;
   FlarnSocket_InitQoSPolicy(&ctx->qosPolicy);
   ctx->wsPeerConfigMap = HashMap_AllocMap(kFlarnMapEntries, kFlarnVAuthKeyBytes, sizeof(void *));
   ctx->wsPeerConfigMapLock = MXUser_CreateExclLock("FlarnSocketContextWSPeerConfigMapLock", 0);
   ctx->pollParams.flags = 0;
   ctx->pollParams.lock = FlarnSocket_GetLock();
   ctx->pollParams.pollClass = p.threadEnabled != 0 ? POLL_CS_SOCKET : POLL_CS_MAIN;
   if (p.threadEnabled != 0) {
      FlarnSocketThread_Init();
   }
   FlarnSocketInitKlc(ctx);
   if (p.ncEnabled == 0) {
      FS_LOG("Network Continuity is locally disabled. Also disable network intelligence, klc "
             "close sequence and klc pause-resume.\n");
      p.niEnabled = 0;
      p.closeSeqEnabled = 0;
      p.pauseResumeEnabled = 0;
   }
   FS_LOG("Server IP is %s\n", p.serverIp[0] != '\0' ? p.serverIp : "empty");
   logFeature("Bandwidth Estimation", p.bweEnabled);
   logFeature("Network Continuity", p.ncEnabled);
   logFeature("Network Intelligence", p.niEnabled);
   logFeature("KLCPauseResume", p.pauseResumeEnabled);
   logFeature("KLCQoSPolicy", p.qosPolicyEnabled);
   logFeature("KLCCloseSeq", p.closeSeqEnabled);
   logFeature("KLCBatching", p.batchingEnabled);
   const char *const *protocols =
       FlarnSocket_GetServerSubprotocols(p.ncEnabled != 0, p.bweEnabled != 0);
   FS_LOG("Listen for websocket connection, port %u.\n", *wsPort);
   int err = 0;
   AsyncSocket *prepared = AsyncSocket_PrepareListenWebSocket(
       wsTls, protocols, wsAccepted, ctx, &ctx->pollParams, tlsContext,
       FlarnSocketHandleUpgradeRequest, nullptr, nullptr);
   if (prepared != nullptr && !wsTls) {
      // Behind the front proxy: over loopback only the proxy's connections are taken.
      AsyncSocket_SetWebSocketPeerCheck(prepared, FlarnLoopbackPeerAllowed, ctx);
   }
   ctx->wsListener = prepared != nullptr ? AsyncSocket_RegisterListenWebSocket(
                                               prepared, wsAddress, *wsPort, &ctx->pollParams, &err)
                                         : nullptr;
   if (ctx->wsListener == nullptr) {
      FS_LOG("Error listening on WebSocket Port %u, error: %d\n", *wsPort, err);
      stopContext(ctx);
      return nullptr;
   }
   AsyncSocket_SetCloseOptions(ctx->wsListener, kFlarnCloseFlushMs, nullptr);
   AsyncSocket_SetErrorFn(ctx->wsListener, wsListenError, ctx);
   if (*wsPort == 0) {
      *wsPort = static_cast<uint32_t>(AsyncSocket_GetPort(ctx->wsListener));
      FS_LOG("Requested dynamic port, got WebSocket port:%u\n", *wsPort);
   }
   if (p.udpEnabled != 0) {
      startTolm(ctx, tlsContext, udpPort, udpPortCount);
   }
   gStarted = true;
   return ctx;
}

} // namespace

void FlarnSocketSetTolmOps(const FlarnTolmOps *ops)
{
   gTolmOps = ops != nullptr ? *ops : kFlarnFecTolmOps;
}

FlarnSocketContext *FlarnSocket_Start(void *tlsContext, bool wsTls, const char *wsAddress,
                                      uint32_t *wsPort, uint32_t *udpPort, int32_t udpPortCount,
                                      const FlarnSocketStartParams *params,
                                      FlarnSocketAcceptFn acceptFn, FlarnSocketClosedFn closedFn,
                                      FlarnSocketSessionStartedFn startedFn,
                                      FlarnSocketInvalidatedFn invalidatedFn, void *clientData)
try {
   return start(tlsContext, wsTls, wsAddress, wsPort, udpPort, udpPortCount, params, acceptFn,
                closedFn, startedFn, invalidatedFn, clientData);
} catch (...) {
   return nullptr;
}

void FlarnSocket_Stop(FlarnSocketContext *ctx)
try {
   InitGuard guard;
   if (!gStarted || ctx == nullptr) {
      FS_LOG("Error: Called FlarnSocket_Stop when already uninitialized.\n");
      return;
   }
   stopContext(ctx);
   gStarted = false;
} catch (...) {
}

void FlarnSocketLockSessionMap(FlarnSocketContext *ctx)
{
   MXUser_AcquireRecLock(ctx->sessionMapLock);
}

void FlarnSocketUnlockSessionMap(FlarnSocketContext *ctx)
{
   MXUser_ReleaseRecLock(ctx->sessionMapLock);
}

bool FlarnSocketIsLockedSessionMap(FlarnSocketContext *ctx)
{
   return MXUser_IsCurThreadHoldingRecLock(ctx->sessionMapLock);
}

void *FlarnSocketGetSslContext(void *ctx)
{
   return ctx != nullptr ? static_cast<FlarnSocketContext *>(ctx)->params.tlsContext : nullptr;
}

void FlarnSocketAcceptConnection(bool isWebSocket, AsyncSocket *asock, FlarnSocketContext *ctx,
                                 uint32_t value)
{
   if (!isWebSocket) {
      KSM_LOG("Not WebSocket, invoke GetParams for TLV exchange");
      AsyncSocket_SetErrorFn(asock, closeOnError, nullptr);
      if (FlarnSetup_GetParams(asock, FlarnSocketCompleteGetParamsCB, ctx, value) != 0) {
         AsyncSocket_Close(asock);
      }
      return;
   }
   if (FlarnSocket_SubprotocolImpliesBWE(AsyncSocket_GetWebSocketProtocol(asock))) {
      AsyncSocket *wrapped = bweWrap(asock);
      if (wrapped == nullptr) {
         KSM_LOG("Start: Bwe wrap failed asock %p", static_cast<void *>(asock));
         AsyncSocket_Close(asock);
         return;
      }
      asock = wrapped;
      AsyncSocket_SetCloseOptions(asock, kFlarnCloseFlushMs, nullptr);
      AsyncSocket_UseNodelay(asock, true);
   }
   std::unique_ptr<char, FreeDeleter> vAuth(
       FlarnSocketGetVAuthFromUri(AsyncSocket_GetWebSocketURI(asock)));
   FlarnWsPeerConfig *peer = FlarnSocketTakeWsPeerConfig(ctx, vAuth.get());
   bool peerKoruv = false;
   uint8_t mpt = 0;
   char *features = nullptr;
   if (peer != nullptr) {
      peerKoruv = peer->peerKoruv != 0;
      mpt = peer->negotiatedMptVersion;
      features = peer->featureList;
      peer->featureList = nullptr;
      FlarnSocketFreeWsPeerConfig(peer);
   }
   uint32_t id = 0;
   uint32_t shadow = 0;
   bool handedOver = false;
   if (vAuth == nullptr || !FlarnSocketSetupSession(asock, false, ctx, vAuth.get(), &id, &shadow,
                                                    peerKoruv, mpt, features, &handedOver)) {
      if (vAuth == nullptr) {
         free(features);
      }
      KSM_LOG("Failed to Setup KlcSession.");
      if (handedOver) {
         /* The session's back ends own the socket now and close it with the session. */
         return;
      }
      KSM_LOG("Error on processing websocket connection. Closing websocket - %p",
              static_cast<void *>(asock));
      AsyncSocket_Close(asock);
   }
}

bool FlarnSocketCallAccept(FlarnSocketContext *ctx, const char *vAuth, uint32_t id)
{
   FlarnSocketAcceptFn fn = ctx->acceptFn;
   void *data = ctx->clientData;
   if (fn == nullptr) {
      return true;
   }
   FlarnUnlockAll unlocked(FlarnSocket_GetLock(), ctx->sessionMapLock);
   return fn(vAuth, id, data);
}

void FlarnSocketCallClosed(FlarnSocketContext *ctx, const char *vAuth, uint32_t id, bool abnormal,
                           int32_t reason)
{
   FlarnSocketClosedFn fn = ctx->closedFn;
   void *data = ctx->clientData;
   if (fn != nullptr) {
      FlarnUnlockAll unlocked(FlarnSocket_GetLock(), ctx->sessionMapLock);
      fn(vAuth, id, abnormal, reason, data);
   }
}

void FlarnSocketCallStarted(FlarnSocketContext *ctx, const char *vAuth)
{
   FlarnSocketSessionStartedFn fn = ctx->startedFn;
   void *data = ctx->clientData;
   if (fn != nullptr) {
      FlarnUnlockAll unlocked(FlarnSocket_GetLock(), ctx->sessionMapLock);
      fn(vAuth, data);
   }
}

void FlarnSocketCallInvalidated(FlarnSocketContext *ctx, const char *vAuth, int32_t reason)
{
   FlarnSocketInvalidatedFn fn = ctx->invalidatedFn;
   void *data = ctx->clientData;
   if (fn != nullptr) {
      FlarnUnlockAll unlocked(FlarnSocket_GetLock(), ctx->sessionMapLock);
      fn(vAuth, reason, data);
   }
}

int FlarnSocket_StartReverseConnection(FlarnSocketContext *ctx, const char *address, uint32_t port,
                                       AsyncSocketConnectCb connectFn, AsyncSocketErrorCb errorFn,
                                       void *clientData, int connectFlags, AsyncSocket **out)
try {
   if (ctx == nullptr || !gStarted) {
      FS_LOG("FlarnSockets not initialized, couldn't start Reverse Connection\n");
      return ASOCKERR_GENERIC;
   }
   FlarnSocket_Lock();
   int err = 0;
   AsyncSocket *asock =
       AsyncSocket_Connect(address, port, connectFn, clientData,
                           static_cast<uint32_t>(connectFlags), &ctx->pollParams, &err);
   if (asock == nullptr) {
      FS_LOG("Failed to start Reverse Connection for reverseAddress: %s:%u. Error: %d\n",
             address != nullptr ? address : "", port, err);
      FlarnSocket_Unlock();
      return err != 0 ? err : ASOCKERR_GENERIC;
   }
   AsyncSocket_SetErrorFn(asock, errorFn, clientData);
   int r = AsyncSocket_SetCloseOptions(asock, kFlarnCloseFlushMs, nullptr);
   if (r != ASOCKERR_SUCCESS) {
      FS_LOG("Failed to set socket close flush timeout option for asock(%d). Error: %d\n",
             AsyncSocket_GetID(asock), r);
   }
   const uint8_t lowLatency = 1;
   r = AsyncSocket_SetOption(asock, 1001, 0, &lowLatency, sizeof lowLatency);
   if (r != ASOCKERR_SUCCESS) {
      FS_LOG("Failed to set Low Latency Mode socket option for asock(%d). Error: %d\n",
             AsyncSocket_GetID(asock), r);
   }
   FS_LOG("Start Reverse Connection on %s:%u\n", address, port);
   if (out != nullptr) {
      *out = asock;
   }
   FlarnSocket_Unlock();
   return ASOCKERR_SUCCESS;
} catch (...) {
   return ASOCKERR_GENERIC;
}

AsyncSocket *FlarnSocket_UpgradeReverseConnection(AsyncSocket *asock, const char *const *protocols,
                                                  FlarnSocketContext *ctx, bool useTls,
                                                  void *tlsContext, int *outError)
try {
   if (!useTls) {
      Panic("VERIFY %s:%d\n", "lib/flarnSockets/flarnSocket", __LINE__);
   }
   FS_LOG("Upgrading Reverse Connection to websocket\n");
   return AsyncSocket_UpgradeToWebSocket(asock, protocols, wsAccepted, ctx, true, tlsContext,
                                         FlarnSocketHandleUpgradeRequest, outError);
} catch (...) {
   return nullptr;
}
