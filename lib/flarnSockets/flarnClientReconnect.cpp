/*
 * Connect results of the Flarn client, what the owner is told when a connect fails, the internal
 * reconnects after network failures (exponential back-off inside a fixed window) and the connect
 * timer of each reconnect attempt.
 */

#include "flarnClientInt.h"

#include "log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

constexpr double kConnectTimerMinSec = 25;
constexpr double kConnectTimerMaxSec = 45;
constexpr int64_t kUsPerSec = 1000000;

/* Tests shorten every wait of this file by this factor. */
std::atomic<double> gTimeScale{1.0};

double scaled(double seconds)
{
   return seconds * gTimeScale.load();
}

struct ResultName {
   ZNXConnectionResult value;
   const char *name;
};

#define FLARN_RESULT(name)                                                                         \
   {                                                                                               \
      name, #name                                                                                  \
   }
const ResultName kResultNames[] = {
    FLARN_RESULT(ZNXCONNECT_INVALID),
    FLARN_RESULT(ZNXCONNECT_SUCCESS),
    FLARN_RESULT(ZNXCONNECT_FAILURE),
    FLARN_RESULT(ZNXCONNECT_TIMEOUT),
    FLARN_RESULT(ZNXCONNECT_REJECTED),
    FLARN_RESULT(ZNXCONNECT_NETWORK_FAILURE),
    FLARN_RESULT(ZNXCONNECT_CONNECTION_LOST),
    FLARN_RESULT(ZNXCONNECT_SERVER_DISCONNECTED),
    FLARN_RESULT(ZNXCONNECT_SERVER_ERROR),
    FLARN_RESULT(ZNXCONNECT_DISPLAY_NOT_ENOUGH_MEM),
    FLARN_RESULT(ZNXCONNECT_RESULT_UNSPECIFIED),
    FLARN_RESULT(ZNXCONNECT_SERVER_DISCONNECTED_EXPIRED),
    FLARN_RESULT(ZNXCONNECT_SERVER_DISCONNECTED_MANUAL_LOGOUT),
    FLARN_RESULT(ZNXCONNECT_SERVER_DISCONNECTED_ADMIN_MANUAL),
    FLARN_RESULT(ZNXCONNECT_SERVER_DISCONNECTED_RECONNECT),
    FLARN_RESULT(ZNXCONNECT_SERVER_SVGA_DRIVER_INCOMPATIBLE),
    FLARN_RESULT(ZNXCONNECT_LEGACY_DISCONNECT_HOST_DRIVER_MANUAL_USER_DISCONNECT),
    FLARN_RESULT(ZNXCONNECT_LEGACY_DISCONNECT_HOST_DRIVER_INCOMPATIBLE_DRIVER_VERSION),
    FLARN_RESULT(ZNXCONNECT_ENCRYPTION_MISMATCH),
    FLARN_RESULT(ZNXCONNECT_SERVER_DISCONNECTED_AES_DISABLED_LOCALLY),
    FLARN_RESULT(ZNXCONNECT_CERTIFICATE_REJECTED_INVALID),
    FLARN_RESULT(ZNXCONNECT_CERTIFICATE_REJECTED_LEGACY),
    FLARN_RESULT(ZNXCONNECT_SECURITY_FAILED_AT_FULL),
    FLARN_RESULT(ZNXCONNECT_HOSTNAME_NOT_RESOLVABLE),
    FLARN_RESULT(ZNXCONNECT_USER_INIT_DISCONNECT),
    FLARN_RESULT(ZNXCONNECT_USER_INIT_DISCONNECTANDLOGOFF),
    FLARN_RESULT(ZNXCONNECT_USER_INIT_RESET),
    FLARN_RESULT(ZNXCONNECT_CLIENT_SHOULD_DISCONNECT),
    FLARN_RESULT(ZNXCONNECT_GENERIC_LOGOUT),
    FLARN_RESULT(ZNXCONNECT_GENERIC_APP_SHUTDOWN_RESTART),
    FLARN_RESULT(ZNXCONNECT_NETWORK_FAILURE_WITH_CONTINUITY),
    FLARN_RESULT(ZNXCONNECT_SERVER_SHADOW_SESSION_ENDED),
    FLARN_RESULT(ZNXCONNECT_CONNECT_TLS),
    FLARN_RESULT(ZNXCONNECT_NETWORK_UNREACHABLE),
    FLARN_RESULT(ZNXCONNECT_CONN_TIMEDOUT),
    FLARN_RESULT(ZNXCONNECT_CONN_TERMINATED),
    FLARN_RESULT(ZNXCONNECT_CONN_RESET),
    FLARN_RESULT(ZNXCONNECT_CONN_ACCESS_DENIED),
    FLARN_RESULT(ZNXCONNECT_CONN_REFUSED),
    FLARN_RESULT(ZNXCONNECT_HOST_UNREACHABLE),
    FLARN_RESULT(ZNXCONNECT_GATEWAY_ERROR),
    FLARN_RESULT(ZNXCONNECT_GATEWAY_TIMEOUT),
    FLARN_RESULT(ZNXCONNECT_PEER_UNAVAILABLE),
    FLARN_RESULT(ZNXCONNECT_PEER_ERROR),
    FLARN_RESULT(ZNXCONNECT_MAX),
};
#undef FLARN_RESULT

const char *orNull(const std::string &s, bool present = true)
{
   return present ? s.c_str() : "null";
}

void attemptReconnect(void *clientData);
void connectTimeout(void *clientData);

} // namespace

const char *FlarnSocketClientGetConnectionResultStr(ZNXConnectionResult result)
{
   for (const ResultName &r : kResultNames) {
      if (r.value == result) {
         return r.name;
      }
   }
   return "Unknown ZNXConnectionResult value";
}

bool FlarnSocketClientIsPeerRejected(int httpStatus)
{
   return httpStatus >= 400 && httpStatus <= 499;
}

bool FlarnSocketClientIsPeerError(int httpStatus)
{
   return httpStatus >= 500 && httpStatus <= 599;
}

ZNXConnectionResult FlarnSocketClientConnectResult(bool peerRejected, bool peerError,
                                                   int httpStatus, int error, int sysErrno)
{
   if (peerRejected) {
      return ZNXCONNECT_REJECTED;
   }
   if (peerError) {
      switch (httpStatus) {
      case 502:
         return ZNXCONNECT_GATEWAY_ERROR;
      case 503:
         return ZNXCONNECT_PEER_UNAVAILABLE;
      case 504:
         return ZNXCONNECT_GATEWAY_TIMEOUT;
      default:
         return ZNXCONNECT_PEER_ERROR;
      }
   }
   if (sysErrno == EHOSTUNREACH) {
      return ZNXCONNECT_HOST_UNREACHABLE;
   }
   if (sysErrno == ENETUNREACH || error == ASOCKERR_NETUNREACH) {
      return ZNXCONNECT_NETWORK_UNREACHABLE;
   }
   if (error == ASOCKERR_ADDRUNRESV) {
      return ZNXCONNECT_HOSTNAME_NOT_RESOLVABLE;
   }
   switch (sysErrno) {
   case ECONNABORTED:
      return ZNXCONNECT_CONN_TERMINATED;
   case ECONNRESET:
      return ZNXCONNECT_CONN_RESET;
   case EACCES:
      return ZNXCONNECT_CONN_ACCESS_DENIED;
   case ECONNREFUSED:
      return ZNXCONNECT_CONN_REFUSED;
   default:
      break;
   }
   if (error == ASOCKERR_CONNECTSSL) {
      return ZNXCONNECT_CONNECT_TLS;
   }
   if (sysErrno == ETIMEDOUT || error == ASOCKERR_TIMEOUT) {
      return ZNXCONNECT_CONN_TIMEDOUT;
   }
   return ZNXCONNECT_FAILURE;
}

void FlarnSocketClientSavePrimarySocketConnectError(FlarnClientContext *ctx, AsyncSocket *asock,
                                                    int error, int sysErrno)
{
   if (ctx->tunnelled && ctx->primaryResult != ZNXCONNECT_SUCCESS &&
       ctx->primaryResult != ZNXCONNECT_INVALID) {
      return;
   }
   ctx->lastSocketError = error;
   ctx->lastErrno = sysErrno;
   ctx->lastHttpStatus = asock != nullptr ? AsyncSocket_GetWebSocketError(asock) : 0;
   ctx->primaryResult = FlarnSocketClientConnectResult(
       FlarnSocketClientIsPeerRejected(ctx->lastHttpStatus),
       FlarnSocketClientIsPeerError(ctx->lastHttpStatus), ctx->lastHttpStatus, error, sysErrno);
   Log("[FlarnSocketClient] %s: Primary closeReason: %s (%d) host:%s port:%u httpProxy:%s "
       "fqdn:%s error:%d errno:%d httpStatus:%d\n",
       __func__, FlarnSocketClientGetConnectionResultStr(ctx->primaryResult), ctx->primaryResult,
       orNull(ctx->hostCopy, !ctx->hostCopy.empty()), ctx->tcpPort,
       orNull(ctx->httpProxy, ctx->hasHttpProxy), orNull(ctx->fqdn, ctx->hasFqdn), error, sysErrno,
       ctx->lastHttpStatus);
}

void FlarnSocketClientClearErrorDetails(FlarnClientContext *ctx)
{
   ctx->lastSocketError = ctx->lastErrno = ctx->lastHttpStatus = 0;
   ctx->primaryResult = ZNXCONNECT_INVALID;
}

void FlarnSocketClientConnectFailureAlert(FlarnClientContext *ctx)
{
   if (ctx->primaryResult == ZNXCONNECT_SUCCESS || ctx->primaryResult == ZNXCONNECT_INVALID) {
      return;
   }
   ctx->closeReason = ctx->primaryResult;
   static const char kTag[] = "Flarn_Connect_Failure_Alert";
   Log("Could not connect to Desktop.\n%s: Reason: %s (%d)\n%s: host:%s port: %d httpProxy:%s "
       "fqdn:%s\n%s: error: %d detailed: %d httpStatus: %d ClientContext:%p\n",
       kTag, FlarnSocketClientGetConnectionResultStr(ctx->primaryResult), ctx->primaryResult, kTag,
       orNull(ctx->hostCopy, !ctx->hostCopy.empty()), static_cast<int>(ctx->tcpPort),
       orNull(ctx->httpProxy, ctx->hasHttpProxy), orNull(ctx->fqdn, ctx->hasFqdn), kTag,
       ctx->lastSocketError, ctx->lastErrno, ctx->lastHttpStatus, static_cast<void *>(ctx));
}

void FlarnSocketClientHandlePrimarySocketConnectError(FlarnClientContext *ctx, bool isReconnect,
                                                      bool peerRejected)
{
   FlarnSocketClientAsockClose(ctx, true, __func__);
   ZNXConnectionResult reason = peerRejected ? ZNXCONNECT_REJECTED : ZNXCONNECT_NETWORK_FAILURE;
   if (!isReconnect && ctx->primaryResult != ZNXCONNECT_INVALID) {
      FlarnSocketClientConnectFailureAlert(ctx);
      reason = ctx->closeReason;
   }
   FlarnSocketClientClose(ctx, reason);
   FlarnSocketClientHandleDisconnect(ctx);
   FlarnSocketClientClearErrorDetails(ctx);
}

void FlarnSocketClientHandleDisconnect(FlarnClientContext *ctx)
{
   if (ctx->params.reconnectInternal && ctx->reconnecting &&
       ctx->closeReason == ZNXCONNECT_NETWORK_FAILURE) {
      FlarnSocketClientScheduleNextReconnect(ctx);
      return;
   }
   if (ctx->callbacks.closeCb == nullptr) {
      Log("[FlarnSocketClient] %s: Error callback function not set for FlarnSocketClientContext: "
          "%p\n",
          __func__, static_cast<void *>(ctx));
      return;
   }
   FlarnSocketClientCallClose(ctx, ctx->klcSessionId, true, ctx->closeReason);
}

void FlarnSocketClientSaveReconnectParams(FlarnClientContext *ctx,
                                          const FlarnSocketClientConnectParams &p)
{
   Log("[FlarnSocketClient] %s: [InternalReconnects] Reconnect timer policy: Exponential Back "
       "off, max interval %.0f secs, window %.0f secs\n",
       __func__, kFlarnReconnectMaxIntervalSec, kFlarnReconnectWindowSec);
   ctx->saved = p;
   ctx->savedUrl = p.url != nullptr ? p.url : "";
   ctx->savedHttpProxy = p.httpProxy != nullptr ? p.httpProxy : "";
   ctx->savedFqdn = p.fqdn != nullptr ? p.fqdn : "";
   ctx->savedCookie = p.cookie != nullptr ? p.cookie : "";
   if (p.sslParams != nullptr) {
      ctx->savedTls = *p.sslParams;
   }
   if (p.proxyHostParams != nullptr) {
      ctx->savedProxyHost = *p.proxyHostParams;
   }
   if (p.fecOptions != nullptr) {
      ctx->savedFec = *p.fecOptions;
   }
   ctx->hasSavedParams = true;
}

double FlarnSocketClientGetReconnectNextInterval(FlarnClientContext *ctx, double now)
{
   if (ctx->reconnectCount == 0) {
      ctx->reconnectStart = now;
   }
   const uint32_t previous = ctx->reconnectCount++;
   double interval = scaled(previous >= 4 ? kFlarnReconnectMaxIntervalSec
                                          : std::min(kFlarnReconnectMaxIntervalSec,
                                                     static_cast<double>(1u << previous)));
   const double end = ctx->reconnectStart + scaled(kFlarnReconnectWindowSec);
   if (now + interval > end) {
      interval = std::max(0.0, end - now);
   }
   return interval;
}

void FlarnSocketClientScheduleNextReconnect(FlarnClientContext *ctx)
{
   const double interval = FlarnSocketClientGetReconnectNextInterval(ctx, FlarnClientNow());
   Log("[FlarnSocketClient] %s: [InternalReconnects] Schedule new reconnect attempt after %d "
       "secs\n",
       __func__, static_cast<int>(std::ceil(interval)));
   ctx->reconnecting = true;
   if (ctx->reconnectScheduled) {
      FlarnSocketPollCallbackRemove(ctx->pollClass, attemptReconnect, ctx, false);
   }
   ctx->reconnectScheduled = FlarnSocketPollCallback(ctx->pollClass, attemptReconnect, ctx, false,
                                                     static_cast<int64_t>(interval * kUsPerSec));
}

void FlarnSocketClientCancelReconnect(FlarnClientContext *ctx)
{
   if (ctx->reconnectScheduled) {
      FlarnSocketPollCallbackRemove(ctx->pollClass, attemptReconnect, ctx, false);
      ctx->reconnectScheduled = false;
   }
   ctx->reconnecting = false;
   ctx->reconnectCount = 0;
   ctx->reconnectStart = 0;
}

void FlarnSocketClientSetTimeScaleForTest(double scale)
{
   gTimeScale.store(scale > 0 ? scale : 1.0);
}

uint32_t FlarnSocketClientConnectTimerSeconds(double pastConnectTimeMax)
{
   return static_cast<uint32_t>(
       std::ceil(std::clamp(pastConnectTimeMax, kConnectTimerMinSec, kConnectTimerMaxSec)));
}

void FlarnSocketClientConnectTimerArm(FlarnClientContext *ctx, bool isReconnect)
{
   if (ctx->connectArmTime != 0 || ctx->connectTimerArmed) {
      Log("[FlarnSocketClient] %s: Connect timer already armed - clientContext: %p\n", __func__,
          static_cast<void *>(ctx));
      return;
   }
   ctx->connectArmTime = FlarnClientNow();
   if (!isReconnect) {
      return;
   }
   const uint32_t secs = FlarnSocketClientConnectTimerSeconds(ctx->pastConnectTimeMax);
   ctx->connectTimerArmed = FlarnSocketPollCallback(ctx->pollClass, connectTimeout, ctx, false,
                                                    static_cast<int64_t>(scaled(secs) * kUsPerSec));
   Log("[FlarnSocketClient] %s: Connect timer armed for %us - pastConnectTimeMax: %us "
       "clientContext: %p\n",
       __func__, secs, static_cast<unsigned>(ctx->pastConnectTimeMax), static_cast<void *>(ctx));
}

void FlarnSocketClientConnectTimerDisarm(FlarnClientContext *ctx, bool success, const char *caller)
{
   if (success && ctx->connectArmTime != 0) {
      const double elapsed = std::max(1.0, FlarnClientNow() - ctx->connectArmTime);
      ctx->pastConnectTimeMax = std::max(ctx->pastConnectTimeMax, elapsed);
   }
   ctx->connectArmTime = 0;
   if (ctx->connectTimerArmed) {
      FlarnSocketPollCallbackRemove(ctx->pollClass, connectTimeout, ctx, false);
      ctx->connectTimerArmed = false;
      Log("[FlarnSocketClient] %s: Connect timer disarmed in %s - clientContext: %p\n", __func__,
          caller, static_cast<void *>(ctx));
   }
}

namespace {

void attemptReconnect(void *clientData)
{
   auto *ctx = static_cast<FlarnClientContext *>(clientData);
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   ctx->reconnectScheduled = false;
   if (!ctx->reconnecting || !ctx->hasSavedParams) {
      return;
   }
   const double elapsed = FlarnClientNow() - ctx->reconnectStart;
   if (elapsed >= scaled(kFlarnReconnectWindowSec) - 0.001) {
      Log("[FlarnSocketClient] %s: [InternalReconnects] Reached the max timeout %d secs for "
          "reconnects. clientContext: %p ,klcSessionId: %d.\n",
          __func__, static_cast<int>(kFlarnReconnectWindowSec), static_cast<void *>(ctx),
          static_cast<int>(ctx->klcSessionId));
      FlarnSocketClientCancelReconnect(ctx);
      FlarnSocketClientPostCloseCleanup(ctx, ZNXCONNECT_TIMEOUT);
      return;
   }
   if (ctx->state != kClientClosed) {
      FlarnSocketClientScheduleNextReconnect(ctx);
      return;
   }
   FlarnSocketClientConnectParams p = ctx->saved;
   const std::string url = FlarnClientUrlWithCookie(ctx->savedUrl, ctx->reconnectCookie);
   /* The copies of the saved texts and records outlive this call. */
   const std::string httpProxy = ctx->savedHttpProxy, fqdn = ctx->savedFqdn,
                     cookie = ctx->savedCookie;
   SSLVerifyParam tls = ctx->savedTls;
   FlarnSocketProxyHostParams proxyHost = ctx->savedProxyHost;
   FECSocketOptionsStatic fec = ctx->savedFec;
   p.url = url.c_str();
   p.httpProxy = p.httpProxy != nullptr ? httpProxy.c_str() : nullptr;
   p.fqdn = p.fqdn != nullptr ? fqdn.c_str() : nullptr;
   p.cookie = p.cookie != nullptr ? cookie.c_str() : nullptr;
   p.sslParams = p.sslParams != nullptr ? &tls : nullptr;
   p.proxyHostParams = p.proxyHostParams != nullptr ? &proxyHost : nullptr;
   p.fecOptions = p.fecOptions != nullptr ? &fec : nullptr;
   p.isReconnect = 1;
   p.callbacks = ctx->callbacks;
   Log("[FlarnSocketClient] %s: Reconnect attempt iteration: %d after %ld secs\n", __func__,
       static_cast<int>(ctx->reconnectCount), static_cast<long>(elapsed));
   if (!FlarnSocketClientConnect(ctx, p)) {
      FlarnSocketClientScheduleNextReconnect(ctx);
   }
}

void connectTimeout(void *clientData)
{
   auto *ctx = static_cast<FlarnClientContext *>(clientData);
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   ctx->connectTimerArmed = false;
   if (ctx->connectArmTime == 0 || ctx->primarySocket == nullptr ||
       ctx->state != kClientConnecting) {
      Log("[FlarnSocketClient] %s: Connect timer ignored - clientContext: %p state %d\n", __func__,
          static_cast<void *>(ctx), ctx->state);
      return;
   }
   ctx->connectArmTime = 0;
   if (!ctx->reconnecting) {
      Log("[FlarnSocketClient] %s: Connect timed out while not reconnecting\n", __func__);
      return;
   }
   FlarnSocketClientSavePrimarySocketConnectError(ctx, nullptr, ASOCKERR_TIMEOUT, 0);
   if (ctx->params.networkIntelligence && !ctx->tunnelled &&
       FlarnSocketClientConnectPrimaryViaTunnel(ctx)) {
      return;
   }
   FlarnSocketClientHandlePrimarySocketConnectError(ctx, true, false);
}

} // namespace
