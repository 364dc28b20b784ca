/*
 * The Klc session of a Flarn client connection: its instance and session, the sockets handed to
 * it, its events, socket errors, and closing.
 */

#include "flarnClientInt.h"

#include "asyncSocketNetworkStats.h"
#include "config.h"
#include "flarnConnection.h"
#include "flarnNegotiation.h"
#include "flarnSocket.h"
#include "klclib.h"
#include "log.h"

#include <cstring>

namespace {

constexpr uint32_t kKlcFlagsPlugins = 457;
constexpr uint32_t kKlcFlags = 449;
constexpr uint32_t kBeMultiProtocol = 0x08;
constexpr uint32_t kBeNoBandwidthDetection = 0x01;
constexpr uint32_t kBeResync = 0x10;
constexpr uint32_t kBeConcurrent = 0x20;
constexpr int kKlcNetworkError = 4;

/* The poll class set of the client's Klc instance (one per process). */
PollClassSet gKlcPollClass = POLL_CS_MAIN;

uint32_t klcPollCallback(KlcPollFn cb, void *data, uint32_t flags, uint64_t delayUs)
{
   return FlarnSocketPollCallback(gKlcPollClass, cb, data, (flags & KLC_POLL_FLAG_PERIODIC) != 0,
                                  static_cast<int64_t>(delayUs))
              ? 0
              : 1;
}

uint32_t klcPollRemove(KlcPollFn cb, void *data, uint32_t flags)
{
   return FlarnSocketPollCallbackRemove(gKlcPollClass, cb, data,
                                        (flags & KLC_POLL_FLAG_PERIODIC) != 0)
              ? 0
              : 1;
}

FlarnClientContext *registered(void *clientData)
{
   auto *ctx = static_cast<FlarnClientContext *>(clientData);
   return FlarnSocketClientFindContextMapEntry(ctx) ? ctx : nullptr;
}

bool ncAndPauseResume(FlarnClientContext *ctx)
{
   return ctx->networkContinuity && ctx->klcPauseResumeEnabled;
}

/* Closes the context again unless it is closed or closing. */
void closeIfOpen(FlarnClientContext *ctx, ZNXConnectionResult reason)
{
   if (ctx->state > kClientClosing) {
      FlarnSocketClientClose(ctx, reason);
   }
}

void onEstablished(KlcSessionHandle, void *cd)
{
   FlarnClientContext *ctx = registered(cd);
   if (ctx == nullptr) {
      return;
   }
   FlarnClientLock lock(ctx);
   const int32_t id = static_cast<int32_t>(ctx->klcSessionId);
   {
      FlarnClientUnlocked unlocked(ctx);
      const bool closeSeq = KLCLIB_GetSessionIsKLCCloseSeqEnabled(id);
      const bool pauseResume = KLCLIB_GetSessionIsKLCPauseResumeEnabled(id);
      FlarnClientLock relock(ctx);
      ctx->klcCloseSeqEnabled = closeSeq;
      ctx->klcPauseResumeEnabled = pauseResume;
   }
   Log("[FlarnSocketClient] %s: Dispatching Application ConnectCb for klcSessionId: %d\n", __func__,
       id);
   if (ctx->callbacks.connectCb != nullptr) {
      const FlarnSocketClientParams p{
          static_cast<uint8_t>(ctx->primaryIsData), static_cast<uint8_t>(ctx->klcBwe),
          static_cast<uint8_t>(ctx->networkContinuity),
          ctx->primaryCookie.empty() ? nullptr : ctx->primaryCookie.c_str()};
      FlarnSocketClientConnectCb cb = ctx->callbacks.connectCb;
      void *data = ctx->callbacks.clientData;
      FlarnClientUnlocked unlocked(ctx);
      cb(ctx->klcSessionId, p, data);
   }
   FlarnSocketClientNetworkStatsDetect_Start(ctx);
}

void onError(KlcSessionHandle, uint32_t status, void *cd)
{
   FlarnClientContext *ctx = registered(cd);
   if (ctx == nullptr) {
      return;
   }
   FlarnClientLock lock(ctx);
   if (ctx->state > kClientClosing && ctx->klcSession != nullptr) {
      Log("[FlarnSocketClient] %s: Klc session error %u\n", __func__, status);
      FlarnSocketClientCallClose(ctx, ctx->klcSessionId, true, ZNXCONNECT_INVALID);
      if (FlarnSocketClientFindContextMapEntry(ctx)) {
         Log("[FlarnSocketClient] %s: KlcOnSessionError: Closing clientContext: %p\n", __func__,
             static_cast<void *>(ctx));
         closeIfOpen(ctx, ZNXCONNECT_INVALID);
      }
   } else {
      Log("[FlarnSocketClient] %s: clientContext: %p already Closing\n", __func__,
          static_cast<void *>(ctx));
   }
}

void onClose(KlcSessionHandle, uint32_t reason, void *cd)
{
   FlarnClientContext *ctx = registered(cd);
   if (ctx == nullptr) {
      return;
   }
   FlarnClientLock lock(ctx);
   FlarnSocketClientNetworkStatsDetect_Stop(ctx);
   ctx->closeSeqDone = true;
   ctx->klcSession = nullptr;
   ctx->persistSession = false;
   ctx->isKlcPrimarySocketOwner = ctx->isKlcSecondarySocketOwner = false;
   FlarnSocketClientCallClose(ctx, ctx->klcSessionId, false, static_cast<int32_t>(reason));
   if (FlarnSocketClientFindContextMapEntry(ctx)) {
      closeIfOpen(ctx, ZNXCONNECT_INVALID);
   }
}

/* The network-failure list: one more failure now. */
void countNetworkFailure(FlarnClientContext *ctx)
{
   const double now = FlarnClientNow();
   if (!ctx->failureListCreated) {
      ctx->failureListCreated = true;
      ctx->recentPeriodSec = Config_GetLong(300, "klc.NetworkFailureRecentPeriodSec");
   }
   ctx->failureTimes.push_back(now);
   ctx->totalFailureCount++;
   while (!ctx->failureTimes.empty() && now - ctx->failureTimes.front() > ctx->recentPeriodSec) {
      ctx->failureTimes.pop_front();
   }
   ctx->recentFailureCount = static_cast<uint16_t>(ctx->failureTimes.size());
   Log("[FlarnSocketClient] %s: totalFailureCount: %d, recentFailureCount: %d, recentPeriodSec: "
       "%d\n",
       __func__, ctx->totalFailureCount, ctx->recentFailureCount, ctx->recentPeriodSec);
}

/* FlarnSocketClientSocketErrorCb: Klc lost a socket it owns. */
void klcSocketError(int, int, uint32_t, void *cd)
{
   FlarnClientContext *ctx = registered(cd);
   if (ctx == nullptr) {
      return;
   }
   FlarnClientLock lock(ctx);
   ZNXConnectionResult reason = ZNXCONNECT_NETWORK_FAILURE;
   if (ctx->klcSession != nullptr) {
      KlcSessionHandle session = ctx->klcSession;
      uint32_t klcReason = 0;
      {
         FlarnClientUnlocked unlocked(ctx);
         klcReason = KLCLIB_GetSessionCloseReason(session);
      }
      reason = FlarnSocketGetZNXReasonFromKlcReason(klcReason);
      if (klcReason == 0) {
         reason = ZNXCONNECT_NETWORK_FAILURE; /* the session itself is still open */
      }
   }
   if (reason == ZNXCONNECT_NETWORK_FAILURE) {
      countNetworkFailure(ctx);
   }
   FlarnSocketClientNetworkStatsDetect_Stop(ctx);
   FlarnSocketClientNetworkStatsDetect_NotifyNetworkStats(ctx);
   /* Klc closed the sockets it owned. */
   if (ctx->isKlcPrimarySocketOwner) {
      ctx->primarySocket = nullptr;
   }
   if (ctx->isKlcSecondarySocketOwner) {
      ctx->secondarySocket = nullptr;
   }
   ctx->isKlcPrimarySocketOwner = ctx->isKlcSecondarySocketOwner = false;
   if (ncAndPauseResume(ctx)) {
      Log("[FlarnSocketClient] %s: Do not notify Application of closeCb on a Reconnect, for "
          "klcSessionId: %d\n",
          __func__, static_cast<int>(ctx->klcSessionId));
   } else {
      FlarnSocketClientCallClose(
          ctx, ctx->klcSession != nullptr ? ctx->klcSessionId : kFlarnClientConnectFailed, true,
          ZNXCONNECT_NETWORK_FAILURE);
   }
   closeIfOpen(ctx, ZNXCONNECT_NETWORK_FAILURE);
   if (ctx->params.reconnectInternal) {
      Log("[FlarnSocketClient] %s: [InternalReconnects] FlarnSocket Internal reconnects "
          "triggered due to network failure for clientContext: %p, klcSessionId: %d.\n",
          __func__, static_cast<void *>(ctx), static_cast<int>(ctx->klcSessionId));
      ctx->reconnecting = true;
      FlarnSocketClientScheduleNextReconnect(ctx);
   }
}

/* FlarnSocketClientDataSockActivatedCb: a reconnect's socket carries data again. */
void klcDataSockActivated(AsyncSocket *, uint32_t, bool reconnect, bool, void *cd)
{
   FlarnClientContext *ctx = registered(cd);
   if (ctx == nullptr || !reconnect) {
      return;
   }
   FlarnClientLock lock(ctx);
   if (ncAndPauseResume(ctx)) {
      Log("[FlarnSocketClient] %s: Do not notify Application of socketConnectCb on a Reconnect, "
          "for klcSessionId: %d\n",
          __func__, static_cast<int>(ctx->klcSessionId));
      return;
   }
   if (ctx->callbacks.connectCb != nullptr) {
      const FlarnSocketClientParams p{
          static_cast<uint8_t>(ctx->primaryIsData), static_cast<uint8_t>(ctx->klcBwe),
          static_cast<uint8_t>(ctx->networkContinuity),
          ctx->primaryCookie.empty() ? nullptr : ctx->primaryCookie.c_str()};
      FlarnSocketClientConnectCb cb = ctx->callbacks.connectCb;
      void *data = ctx->callbacks.clientData;
      FlarnClientUnlocked unlocked(ctx);
      cb(ctx->klcSessionId, p, data);
   }
}

uint32_t klcCloseReason(ZNXConnectionResult reason)
{
   switch (reason) {
   case ZNXCONNECT_NETWORK_FAILURE:
   case ZNXCONNECT_CONNECTION_LOST:
      return KLC_SESSION_CLOSE_NETWORK_DISCONNECT;
   case ZNXCONNECT_REJECTED:
      return KLC_SESSION_CLOSE_PEER_REJECTED;
   default:
      return KLC_SESSION_CLOSE_NORMAL;
   }
}

bool shouldForceClose(FlarnClientContext *ctx, ZNXConnectionResult reason)
{
   const bool ncNegotiated = ctx->networkContinuity;
   return (!ncNegotiated &&
           (reason == ZNXCONNECT_NETWORK_FAILURE || reason == ZNXCONNECT_CONNECTION_LOST)) ||
          !ctx->klcCloseSeqEnabled || reason == ZNXCONNECT_INVALID ||
          reason == ZNXCONNECT_FAILURE || reason == ZNXCONNECT_TIMEOUT ||
          reason == ZNXCONNECT_REJECTED;
}

/* FlarnSocketClientTeardownKlc. */
void teardownKlc(FlarnClientContext *ctx, ZNXConnectionResult reason)
{
   if (reason == ZNXCONNECT_NETWORK_FAILURE) {
      AsyncSocket *active = FlarnSocketClientGetActiveSocket(ctx);
      KlcSessionHandle session = ctx->klcSession;
      if (active != nullptr && session != nullptr &&
          (ctx->isKlcPrimarySocketOwner || ctx->isKlcSecondarySocketOwner)) {
         FlarnClientUnlocked unlocked(ctx);
         KLCLIB_AsockBackendErrorHandler(kKlcNetworkError, active, session);
      }
      if (ctx->networkContinuity || ctx->persistSession) {
         Log("[FlarnSocketClient] %s: Network Error, NetworkContinuity Enabled, Persisting "
             "KlcSession: %p.\n",
             __func__, static_cast<void *>(ctx->klcSession));
         ctx->persistSession = true;
         return;
      }
   }
   if (ctx->klcSession != nullptr) {
      const bool force = shouldForceClose(ctx, reason);
      const KlcSessionCloseParams params{
          klcCloseReason(reason), force ? KLC_SESSION_CLOSE_FORCE : KLC_SESSION_CLOSE_GRACEFUL};
      KlcSessionHandle session = ctx->klcSession;
      if (force) {
         Log("[FlarnSocketClient] %s: ForceClose the session, KlcSession: %p.\n", __func__,
             static_cast<void *>(session));
         ctx->klcSession = nullptr;
      }
      FlarnClientUnlocked unlocked(ctx);
      KLCLIB_CloseSession(session, &params);
      if (!force) {
         return; /* completes through the session's close event */
      }
   }
   ctx->persistSession = false;
   ctx->isKlcPrimarySocketOwner = false;
   ctx->isKlcSecondarySocketOwner = false;
}

// The session of an instance about to be released (a primary replaced before its session
// started) is closed first, its events cut off so that its end reaches nobody: it holds its
// instance, and neither would ever go.
void closeLeftSession(FlarnClientContext *ctx)
{
   KlcSessionHandle session = ctx->klcSession;
   if (session == nullptr) {
      return;
   }
   ctx->klcSession = nullptr;
   const KlcSessionCloseParams params{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   FlarnClientUnlocked unlocked(ctx);
   KLCLIB_SetSessionEvents(session, nullptr, nullptr);
   KLCLIB_CloseSession(session, &params);
}

} // namespace

bool FlarnSocketClientIsWaitForTolmNeeded(FlarnClientContext *ctx)
{
   const bool needed = !ctx->koruvNegotiated || ctx->params.alwaysWaitForTolm ||
                       FlarnConnection_GetDataType() == CONNECTION_TYPE_UDP_ONLY || ctx->tunnelled;
   Log("[FlarnSocketClient] %s: clientContext: %p WaitForTolm Needed: %s.\n", __func__,
       static_cast<void *>(ctx), needed ? "TRUE" : "FALSE");
   return needed;
}

void FlarnSocketClientUninitKlc(FlarnClientContext *ctx)
{
   if (ctx->klcInstance == nullptr) {
      return;
   }
   KlcInstanceHandle instance = ctx->klcInstance;
   ctx->klcInstance = nullptr;
   ctx->klcSession = nullptr;
   ctx->persistSession = false;
   FlarnClientUnlocked unlocked(ctx);
   KLCLIB_Uninit(instance);
}

bool FlarnSocketClientSetupKlc(FlarnClientContext *ctx)
{
   if (ctx->persistSession && ctx->klcSession != nullptr && ctx->klcInstance != nullptr) {
      Log("[FlarnSocketClient] %s: KLC Session %p exists (persisted KlcSession)\n", __func__,
          static_cast<void *>(ctx->klcSession));
      return true;
   }
   if (ctx->klcInstance != nullptr) {
      Log("[FlarnSocketClient] %s: KLC instance:%p exists for clientContext:%p, klcSessionId:%d, "
          "uninitializing it.\n",
          __func__, static_cast<void *>(ctx->klcInstance), static_cast<void *>(ctx),
          static_cast<int>(ctx->klcSessionId));
      closeLeftSession(ctx);
      FlarnSocketClientUninitKlc(ctx);
   }
   const bool plugins = ctx->params.klcPluginLoaderNeeded != 0;
   Log("[FlarnSocketClient] %s: Initializing KLCLIB, Loading Plugins: %s.\n", __func__,
       plugins ? "TRUE" : "FALSE");
   gKlcPollClass = ctx->pollClass;
   const KlcInstanceBe be{klcPollCallback, klcPollRemove};
   KlcInstanceHandle instance = nullptr;
   KlcStatus status = KLC_STATUS_FAILURE;
   {
      FlarnClientUnlocked unlocked(ctx);
      status =
          KLCLIB_Init(plugins ? kKlcFlagsPlugins : kKlcFlags, ctx, "main", &be, nullptr, &instance);
   }
   if (status != KLC_STATUS_SUCCESS) {
      Log("[FlarnSocketClient] %s: Failed to Initialize KLCLIB.\n", __func__);
      return false;
   }
   ctx->klcInstance = instance;

   KlcTransportBe transport{};
   transport.flags = kBeMultiProtocol;
   AsyncSocketNetworkStats stats{};
   if (ctx->primarySocket != nullptr &&
       AsyncSocket_GetNetworkStats(ctx->primarySocket, &stats) == ASOCKERR_SUCCESS) {
      transport.flags |= kBeNoBandwidthDetection;
   }
   const char *proto = FlarnSocketClientGetWebSocketProtocol(ctx);
   const bool nc = proto != nullptr && FlarnSocket_SubprotocolImpliesNC(proto);
   if (proto == nullptr) {
      Log("[FlarnSocketClient] %s: Could not get negotiated NetworkContinuity value.\n", __func__);
   } else if (nc) {
      transport.flags |= kBeResync;
      if (ctx->koruvNegotiated) {
         transport.flags |= kBeConcurrent;
      }
   }
   const KlcSessionEvents events{onEstablished, onError, nullptr, onClose};
   KlcSessionOptions options{};
   if (nc) {
      options.closeSeq = ctx->params.klcCloseSeq;
      options.pauseResume = ctx->params.klcPauseResume;
      options.mptVersion = ctx->negotiatedMptVersion != 0 ? ctx->negotiatedMptVersion : 1;
   }
   options.enableQoSPolicy = ctx->params.klcQoSPolicyEnabled;
   options.deferredAckParams = &ctx->params.deferredAcks;
   options.batching = ctx->params.klcBatching;
   KlcSessionHandle session = nullptr;
   {
      FlarnClientUnlocked unlocked(ctx);
      status = KLCLIB_OpenSession(instance, &transport, static_cast<int32_t>(ctx->klcSessionId), 0,
                                  &events, ctx, options, &session);
   }
   if (status != KLC_STATUS_SUCCESS) {
      Log("[FlarnSocketClient] %s: Failed to open KLC session, error:%d\n", __func__,
          static_cast<int>(status));
      return false;
   }
   ctx->klcSession = session;
   return true;
}

bool FlarnSocketClientStartKlcSession(FlarnClientContext *ctx)
{
   if (ctx->persistSession && ctx->klcSession != nullptr && ctx->klcInstance != nullptr) {
      FlarnSocketClientNetworkStatsDetect_Start(ctx);
      return true;
   }
   KlcSessionHandle session = ctx->klcSession;
   if (session == nullptr) {
      return false;
   }
   KlcStatus status = KLC_STATUS_FAILURE;
   {
      FlarnClientUnlocked unlocked(ctx);
      status = KLCLIB_StartSession(session);
   }
   if (status != KLC_STATUS_SUCCESS) {
      Log("[FlarnSocketClient] %s: Failed to start KLC session, error:%d.\n", __func__,
          static_cast<int>(status));
      return false;
   }
   return true;
}

void FlarnSocketClientPushQoSPolicyToKlcSession(FlarnClientContext *ctx)
{
   if (ctx->klcSession == nullptr) {
      return;
   }
   KlcQoSPolicy policy;
   static_assert(sizeof policy == sizeof ctx->params.qosPolicy, "one DSCP record layout");
   memcpy(&policy, &ctx->params.qosPolicy, sizeof policy);
   KlcStatus status = KLCLIB_SetQoSPolicy(ctx->klcSession, policy);
   Log("[FlarnSocketClient] %s: KLCLIB_SetQoSPolicy status %d\n", __func__,
       static_cast<int>(status));
}

bool FlarnSocketClientPushAsockToKlcSession(FlarnClientContext *ctx, bool primary,
                                            bool isControlAsock, bool isDataAsock,
                                            bool isEndToEndConnection)
{
   AsyncSocket *asock = primary ? ctx->primarySocket : ctx->secondarySocket;
   if (asock == nullptr) {
      return false;
   }
   if (ctx->state == kClientClosed || ctx->state == kClientClosing || ctx->klcSession == nullptr) {
      Log("[FlarnSocketClient] %s: Refusing to push AsyncSocket: %p to a closed "
          "clientContext: %p\n",
          __func__, static_cast<void *>(asock), static_cast<void *>(ctx));
      FlarnSocketClientAsockClose(ctx, primary, __func__);
      return false;
   }
   KlcAsockBackendDesc desc{};
   desc.asock = asock;
   desc.asockLock = FlarnSocket_GetLock();
   desc.asockErrorCb = klcSocketError;
   desc.asockErrorClientData = ctx;
   desc.dataSockActivatedCb = klcDataSockActivated;
   desc.dataSockClientData = ctx;
   desc.getAuxiliaryFlowInfo = FlarnSocketClientGetAuxFlowInfoCb;
   desc.auxFlowClientData = ctx;
   desc.getSetupMsg = FlarnSocketClientGetSetupMsgCb;
   desc.verifyClientData = ctx;
   desc.tcpConnect = FlarnSocketClientRawTcpConnect;
   desc.tcpConnectClientData = ctx;
   desc.isEndToEndConnection = isEndToEndConnection;
   desc.isControlAsock = isControlAsock;
   desc.isDataAsock = isDataAsock;
   desc.transportTag = isControlAsock ? ctx->tcpPort : ctx->secondaryPort;
   KlcSessionHandle session = ctx->klcSession;
   /* Klc installs its own error callback; ours must not fire meanwhile. */
   {
      FlarnSocket_Lock();
      AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
      FlarnSocket_Unlock();
   }
   ctx->isAsockPushToKlcInProgress = true;
   KlcStatus status = KLC_STATUS_FAILURE;
   {
      FlarnClientUnlocked unlocked(ctx);
      status = KLCLIB_AddAsockBackend(session, &desc);
   }
   ctx->isAsockPushToKlcInProgress = false;
   if (status != KLC_STATUS_SUCCESS) {
      Log("[FlarnSocketClient] %s: Failed to add AsyncSocket: %p to KlcSession: %p, "
          "clientContext: %p error:%d.\n",
          __func__, static_cast<void *>(asock), static_cast<void *>(session),
          static_cast<void *>(ctx), static_cast<int>(status));
      FlarnSocketClientAsockClose(ctx, primary, __func__);
      return false;
   }
   (primary ? ctx->isKlcPrimarySocketOwner : ctx->isKlcSecondarySocketOwner) = true;
   if (ctx->state == kClientClosed || ctx->state == kClientClosing) {
      FlarnClientUnlocked unlocked(ctx);
      KLCLIB_AsockBackendErrorHandler(kKlcNetworkError, asock, session);
      return false;
   }
   return true;
}

void FlarnSocketClientHandleSocketError(int error, AsyncSocket *asock, void *clientData)
{
   FlarnClientContext *ctx = registered(clientData);
   if (ctx == nullptr) {
      return;
   }
   FlarnClientLock lock(ctx);
   const int sysErrno = AsyncSocket_GetGenericErrno(asock);
   Log("[FlarnSocketClient] %s: error %d (errno %d) on asock %p in state %d\n", __func__, error,
       sysErrno, static_cast<void *>(asock), ctx->state);
   switch (ctx->state) {
   case kClientConnecting: {
      if (asock != ctx->primarySocket) {
         Log("[FlarnSocketClient] %s: Received SocketError on asock: %p but "
             "clientContext->primarySocket: %p, No further processing for this errorCb.\n",
             __func__, static_cast<void *>(asock), static_cast<void *>(ctx->primarySocket));
         return;
      }
      FlarnSocketClientSavePrimarySocketConnectError(ctx, asock, error, sysErrno);
      FlarnSocketClientConnectTimerDisarm(ctx, false, __func__);
      const bool rejected = FlarnSocketClientIsPeerRejected(AsyncSocket_GetWebSocketError(asock));
      if (ctx->params.networkIntelligence && !rejected && error != ASOCKERR_CONNECTSSL &&
          !ctx->tunnelled && FlarnSocketClientConnectPrimaryViaTunnel(ctx)) {
         return;
      }
      FlarnSocketClientHandlePrimarySocketConnectError(ctx, ctx->reconnecting, rejected);
      return;
   }
   case kClientSecondaryNegotiated:
      if (asock == ctx->secondarySocket) {
         Log("[FlarnSocketClient] %s: Error while secondary socket creation, so falling back to "
             "primary TCP connection.\n",
             __func__);
         FlarnSocketClientFallbackToPrimary(ctx);
      } else {
         FlarnSocketClientAsockClose(ctx, asock == ctx->primarySocket, __func__);
         FlarnSocketClientHandleDisconnect(ctx);
      }
      return;
   case kClientClosed:
   case kClientClosing:
      if (asock != ctx->primarySocket && asock != ctx->secondarySocket) {
         return;
      }
      FlarnSocketClientAsockClose(ctx, asock == ctx->primarySocket, __func__);
      return;
   default:
      if (asock == ctx->primarySocket && ctx->state == kClientSecondaryReady) {
         Log("[FlarnSocketClient] %s: Received SocketError on primarySocket: %p, Not invoking "
             "Applications' Socket ErrorCb.\n",
             __func__, static_cast<void *>(asock));
         FlarnSocketClientAsockClose(ctx, true, __func__);
         return;
      }
      if (asock == ctx->primarySocket || asock == ctx->secondarySocket) {
         FlarnSocketClientAsockClose(ctx, asock == ctx->primarySocket, __func__);
      }
      FlarnSocketClientHandleDisconnect(ctx);
      return;
   }
}

void FlarnSocketClientClose(FlarnClientContext *ctx, ZNXConnectionResult reason)
{
   if (ctx->params.reconnectInternal && reason != ZNXCONNECT_NETWORK_FAILURE &&
       ctx->closeReason == ZNXCONNECT_NETWORK_FAILURE) {
      Log("[FlarnSocketClient] %s: [InternalReconnects] Remove any reconnect attempt that is "
          "scheduled but has not fired yet\n",
          __func__);
      FlarnSocketClientCancelReconnect(ctx);
   }
   ctx->state = kClientClosing;
   ctx->closeReason = reason;
   if (!ctx->isKlcSecondarySocketOwner) {
      FlarnSocketClientAsockClose(ctx, false, __func__);
   }
   if (!ctx->isKlcPrimarySocketOwner) {
      FlarnSocketClientAsockClose(ctx, true, __func__);
      FlarnSocketClientConnectTimerDisarm(ctx, false, __func__);
   }
   if (ctx->isKlcPrimarySocketOwner || ctx->isKlcSecondarySocketOwner ||
       ctx->isAsockPushToKlcInProgress || ctx->klcSession != nullptr) {
      teardownKlc(ctx, reason);
      ctx->primarySocket = nullptr;
      ctx->secondarySocket = nullptr;
   }
   FlarnSocketClientNetworkStatsDetect_Stop(ctx);
   ctx->tunnelled = false;
   FlarnSocketClientClearErrorDetails(ctx);
   ctx->hostCopy.clear();
   ctx->subprotocol.clear();
   ctx->secondaryAddress.clear();
   ctx->secondaryKeyHex.clear();
   ctx->secondaryAlgo.clear();
   ctx->secondaryLabelHex.clear();
   ctx->replacementRoute.clear();
   ctx->afAvailable = false;
   ctx->secondaryPort = 0;
   memset(&ctx->tlsKept, 0, sizeof ctx->tlsKept);
   memset(&ctx->tlsWork, 0, sizeof ctx->tlsWork);
   ctx->state = kClientClosed;
}

void FlarnSocketClientPostCloseCleanup(FlarnClientContext *ctx, ZNXConnectionResult reason)
{
   const ZNXConnectionResult told = reason == ZNXCONNECT_TIMEOUT && !ctx->params.reconnectInternal
                                        ? ZNXCONNECT_CLIENT_SHOULD_DISCONNECT
                                        : reason;
   bool calledBack = false;
   if (ctx->klcCloseSeqEnabled && !ctx->closeSeqDone && ctx->klcSession != nullptr &&
       ctx->klcInstance != nullptr) {
      Log("[FlarnSocketClient] %s: KLC Close Seq Enabled but not complete for clientContext: %p, "
          "klcSessionId: %d Force complete sequence.\n",
          __func__, static_cast<void *>(ctx), static_cast<int>(ctx->klcSessionId));
      ctx->closeSeqDone = true;
      FlarnSocketClientCallClose(ctx, ctx->klcSessionId, true, told);
      calledBack = true;
   }
   if (reason == ZNXCONNECT_TIMEOUT && !calledBack) {
      FlarnSocketClientCallClose(ctx, ctx->klcSessionId, true, told);
   }
   if (ctx->klcSession != nullptr && ctx->klcInstance != nullptr) {
      Log("[FlarnSocketClient] %s: Cleaning up KlcSession of an already closed clientContext %p, "
          "KlcSession: %p, KLCCloseSeq %senabled\n",
          __func__, static_cast<void *>(ctx), static_cast<void *>(ctx->klcSession),
          ctx->klcCloseSeqEnabled ? "" : "not ");
      ctx->persistSession = false;
      FlarnSocketClientClose(ctx, reason);
   }
   if (ctx->params.reconnectInternal && reason == ZNXCONNECT_FAILURE &&
       ctx->closeReason == ZNXCONNECT_NETWORK_FAILURE) {
      FlarnSocketClientCancelReconnect(ctx);
   }
}
