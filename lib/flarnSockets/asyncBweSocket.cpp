// The bandwidth-estimating AsyncSocket kind: the wrap with its option rules, the operation table
// (most slots forward to the transport), close and the receive and callback cancellation.
#include "asyncBweSocketInt.h"

#include "hostinfo.h"
#include "log.h"

#include <algorithm>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int kClosedPort = 2147483647;

bool closed(const AsyncBweSocket *s)
{
   return s->base.state == ASOCKSTATE_CLOSED;
}

// The transport when the wrapper is not closed and it has the slot, else null.
template <typename Slot> AsyncSocket *forwardTo(AsyncBweSocket *s, Slot AsyncSocketOps::*slot)
{
   if (closed(s) || s->transport == nullptr || s->transport->vt->*slot == nullptr) {
      return nullptr;
   }
   return s->transport;
}

int bweGetState(AsyncSocket *asock)
{
   return asock->state;
}

int bweSetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr, int inBufLen)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s) || s->transport == nullptr) {
      Warning("SOCKET %d (%d) BweSock: %s: Option layer [%d], option [%d] is not set because "
              "transport socket does not exist or not yet connected.\n",
              bweId(s), bweFd(s), "AsyncBweSocketSetOption", layer, optID);
      return ASOCKERR_CLOSED;
   }
   const int err = AsyncSocket_SetOption(s->transport, layer, optID, valuePtr, inBufLen);
   if (err == ASOCKERR_SUCCESS && layer == ASYNC_SOCKET_OPTS_LAYER_BASE &&
       optID == ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE && valuePtr != nullptr && inBufLen >= 1) {
      s->lowLatency = *static_cast<const uint8_t *>(valuePtr) != 0;
      Log("BweSock: %d (%d) %s: sendLowLatencyMode set to [%d].\n", bweId(s), bweFd(s),
          "AsyncBweSocketSetOption", s->lowLatency ? 1 : 0);
   }
   return err;
}

int bweGetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s) || s->transport == nullptr) {
      Warning("SOCKET %d (%d) BweSock: %s: Option layer [%d], option [%d] is not obtained because "
              "transport socket does not exist or not yet connected.\n",
              bweId(s), bweFd(s), "AsyncBweSocketGetOption", layer, optID);
      return ASOCKERR_CLOSED;
   }
   return AsyncSocket_GetOption(s->transport, layer, optID, valuePtr, outBufLen);
}

int bweGetGenericErrno(AsyncSocket *asock)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocket *t = forwardTo(s, &AsyncSocketOps::getGenericErrno);
   return t != nullptr ? t->vt->getGenericErrno(t) : -1;
}

int bweGetFd(AsyncSocket *asock)
{
   AsyncSocket *t = forwardTo(bweSocket(asock), &AsyncSocketOps::getFd);
   return t != nullptr ? t->vt->getFd(t) : -1;
}

int bweGetRemoteIPStr(AsyncSocket *asock, char **ipStr)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocket *t = forwardTo(s, &AsyncSocketOps::getRemoteIPStr);
   return t != nullptr ? AsyncSocket_GetRemoteIPStr(t, ipStr) : ASOCKERR_INVALID;
}

int bweGetINETIPStr(AsyncSocket *asock, int family, char **ipRetStr)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocket *t = forwardTo(s, &AsyncSocketOps::getINETIPStr);
   return t != nullptr ? AsyncSocket_GetINETIPStr(t, family, ipRetStr) : ASOCKERR_INVALID;
}

int bweGetPort(AsyncSocket *asock)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      return kClosedPort;
   }
   AsyncSocket *t = forwardTo(s, &AsyncSocketOps::getPort);
   return t != nullptr ? AsyncSocket_GetPort(t) : -1;
}

int bweSetCloseOptions(AsyncSocket *asock, int flushMs, AsyncSocketCloseCb)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      return ASOCKERR_CLOSED;
   }
   s->closeFlushMs = flushMs;
   AsyncSocket *t = forwardTo(s, &AsyncSocketOps::setCloseOptions);
   return t != nullptr ? AsyncSocket_SetCloseOptions(t, flushMs, nullptr) : ASOCKERR_INVALID;
}

int bweIsSendBufferFull(AsyncSocket *asock)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (asock->state != ASOCKSTATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   if (bwePending(s) > 0) {
      return 1;
   }
   return bweTransportFull(s) ? 1 : 0;
}

int bweGetNetworkStats(AsyncSocket *asock, void *stats)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (asock->state != ASOCKSTATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   return BweSocketGetNetworkStats(s, static_cast<AsyncSocketNetworkStats *>(stats)) == 0
              ? ASOCKERR_SUCCESS
              : ASOCKERR_INVALID;
}

// Stops estimation and hands the owner's queued buffers back (close and cancel for close).
void stopOwnerTraffic(AsyncBweSocket *s)
{
   AsyncSocketCancelRecv(&s->base, nullptr, nullptr, nullptr);
   s->transportRecvArmed = false;
   BweSocketEstimationStop(s, bweNow());
   bweCompleteQueued(s);
}

int bweClose(AsyncSocket *asock)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      Warning("BweSock: %d (%d) Close attempted on socket %p already closed\n", bweId(s), bweFd(s),
              static_cast<void *>(s));
      return ASOCKERR_CLOSED;
   }
   AsyncSocketAddRef(asock);
   const int wasState = asock->state;
   if (wasState == ASOCKSTATE_CONNECTED && !asock->errorSeen && s->closeFlushMs > 0) {
      const int err = bweFlush(asock, s->closeFlushMs);
      if (err != ASOCKERR_SUCCESS) {
         Log("BweSock: %d (%d) AsyncBweSocket_Flush failed: %d. Closing now.\n", bweId(s),
             bweFd(s), err);
      }
   }
   bweRemoveSendTimer(s);
   asock->state = ASOCKSTATE_CLOSED;
   int result = ASOCKERR_SUCCESS;
   if (s->transport != nullptr) {
      AsyncSocket *transport = s->transport;
      s->transport = nullptr;
      result = AsyncSocket_Close(transport);
   }
   bweClearPayload(s);
   if (wasState == ASOCKSTATE_CONNECTED) {
      stopOwnerTraffic(s);
   } else {
      BweSocketEstimationStop(s, bweNow());
   }
   AsyncSocketTeardownSocket(asock);
   AsyncSocketRelease(asock);
   return result;
}

int bweCancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn,
                  bool force)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (!force && !s->queue.empty()) {
      Warning("BweSock: %d (%d) Can't cancel request as socket has send data pending.\n",
              bweId(s), bweFd(s));
      return ASOCKERR_INVALID;
   }
   if (s->transport != nullptr && s->transportRecvArmed) {
      const int err =
          AsyncSocket_CancelRecvEx(s->transport, nullptr, nullptr, nullptr, force);
      if (err != ASOCKERR_SUCCESS) {
         Warning("BweSock: %d (%d) Cancel Recv on %p, transport %p failed %d\n", bweId(s),
                 bweFd(s), static_cast<void *>(s), static_cast<void *>(s->transport), err);
         return err;
      }
   }
   s->transportRecvArmed = false;
   BweSocketEstimationStop(s, bweNow());
   s->warnNoEstimation = true;
   AsyncSocketCancelRecv(asock, partialRecvd, recvBuf, recvFn);
   return ASOCKERR_SUCCESS;
}

int bweCancelCbForClose(AsyncSocket *asock)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (asock->state != ASOCKSTATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   const int err = s->transport != nullptr ? AsyncSocket_CancelCbForClose(s->transport)
                                           : ASOCKERR_INVALID;
   if (err != ASOCKERR_SUCCESS) {
      Warning("BweSock: %d (%d) Cancel Cb for close on %p, transport %p failed %d\n", bweId(s),
              bweFd(s), static_cast<void *>(s), static_cast<void *>(s->transport), err);
      return err;
   }
   AsyncSocketAddRef(asock);
   asock->state = ASOCKSTATE_CALLBACKS_CANCELLED;
   bweRemoveSendTimer(s);
   stopOwnerTraffic(s);
   AsyncSocketRelease(asock);
   return ASOCKERR_SUCCESS;
}

int bweGetWebSocketError(AsyncSocket *asock)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocket *t = forwardTo(s, &AsyncSocketOps::getWebSocketError);
   return t != nullptr ? AsyncSocket_GetWebSocketError(t) : -1;
}

const char *bweGetWebSocketURI(AsyncSocket *asock)
{
   AsyncSocket *t = forwardTo(bweSocket(asock), &AsyncSocketOps::getWebSocketURI);
   return t != nullptr ? AsyncSocket_GetWebSocketURI(t) : nullptr;
}

const char *bweGetWebSocketCookie(AsyncSocket *asock)
{
   AsyncSocket *t = forwardTo(bweSocket(asock), &AsyncSocketOps::getWebSocketCookie);
   return t != nullptr ? AsyncSocket_GetWebSocketCookie(t) : nullptr;
}

uint16_t bweGetWebSocketCloseStatus(AsyncSocket *asock)
{
   AsyncSocket *t = forwardTo(bweSocket(asock), &AsyncSocketOps::getWebSocketCloseStatus);
   return t != nullptr ? AsyncSocket_GetWebSocketCloseStatus(t) : 0;
}

const char *bweGetWebSocketProtocol(AsyncSocket *asock)
{
   AsyncSocket *t = forwardTo(bweSocket(asock), &AsyncSocketOps::getWebSocketProtocol);
   return t != nullptr ? AsyncSocket_GetWebSocketProtocol(t) : nullptr;
}

int bweSetWebSocketCookie(AsyncSocket *asock, void *ignored, const char *path, const char *value)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (closed(s)) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocket *t = forwardTo(s, &AsyncSocketOps::setWebSocketCookie);
   return t != nullptr ? AsyncSocket_SetWebSocketCookie(t, ignored, path, value)
                       : ASOCKERR_INVALID;
}

void bweDestroy(AsyncSocket *asock)
{
   AsyncBweSocket *s = bweSocket(asock);
   BweSocketEstimationDestroy(s);
   delete s;
}

AsyncSocketOps makeOps()
{
   AsyncSocketOps ops{};
   ops.getState = bweGetState;
   ops.setOption = bweSetOption;
   ops.getOption = bweGetOption;
   ops.getGenericErrno = bweGetGenericErrno;
   ops.getFd = bweGetFd;
   ops.getRemoteIPStr = bweGetRemoteIPStr;
   ops.getINETIPStr = bweGetINETIPStr;
   ops.getPort = bweGetPort;
   ops.setCloseOptions = bweSetCloseOptions;
   ops.flush = bweFlush;
   ops.recv = bweRecv;
   ops.send = bweSend;
   ops.isSendBufferFull = bweIsSendBufferFull;
   ops.getNetworkStats = bweGetNetworkStats;
   ops.close = bweClose;
   ops.cancelRecv = bweCancelRecv;
   ops.cancelCbForClose = bweCancelCbForClose;
   ops.getWebSocketError = bweGetWebSocketError;
   ops.getWebSocketURI = bweGetWebSocketURI;
   ops.getWebSocketCookie = bweGetWebSocketCookie;
   ops.getWebSocketCloseStatus = bweGetWebSocketCloseStatus;
   ops.getWebSocketProtocol = bweGetWebSocketProtocol;
   ops.setWebSocketCookie = bweSetWebSocketCookie;
   ops.destroy = bweDestroy;
   return ops;
}

const AsyncSocketOps kBweOps = makeOps();

void AsyncBweSocketErrorCb(int error, AsyncSocket *transport, void *clientData)
{
   auto *s = static_cast<AsyncBweSocket *>(clientData);
   Log("BweSock: %d (%d) ErrorCb fired for asock %p (transport %p)\n", bweId(s), bweFd(s),
       static_cast<void *>(s), static_cast<void *>(transport));
   AsyncSocketAddRef(&s->base);
   if (!closed(s)) {
      AsyncSocketHandleError(&s->base, error);
   }
   AsyncSocketRelease(&s->base);
}

// The option rules of the wrap, with the log line of the first one broken.
bool checkOptions(const AsyncBweSocketOptionsStatic &o, int id, int fd, const void *transport)
{
   if (o.keepAliveInterval != 0 && o.keepAliveInterval < kBweMinKeepAliveSec) {
      Warning("BweSock: %d (%d) keepAliveInterval[%.1fs] is less than the minimum supported"
              "[%.1fs] for %p.\n",
              id, fd, o.keepAliveInterval, kBweMinKeepAliveSec, transport);
      return false;
   }
   if (o.keepAliveTimeout != 0 && o.keepAliveTimeout < 2 * o.keepAliveInterval) {
      Warning("BweSock: %d (%d) keepAliveTimeout[%.1fs] is less than twice the "
              "keepAliveInterval[%.1fs] for %p.\n",
              id, fd, o.keepAliveTimeout, o.keepAliveInterval, transport);
      return false;
   }
   if (o.statsLogInterval != 0 && o.statsLogInterval < kBweMinStatsLogSec) {
      Warning("BweSock: %d (%d) statsLogInterval[%.1fs] is less than the minimum supported"
              "[%.1fs] for %p.\n",
              id, fd, o.statsLogInterval, kBweMinStatsLogSec, transport);
      return false;
   }
   if (o.pktSize < 1 || o.pktSize > kBweMaxUnitPayload) {
      Warning("BweSock: %d (%d) pktSize [%u] should be within [%u, %u] for %p.\n", id, fd,
              o.pktSize, 1u, kBweMaxUnitPayload, transport);
      return false;
   }
   return o.keepAliveInterval >= 0 && o.keepAliveTimeout >= 0 && o.statsLogInterval >= 0;
}

// Keeps the kernel's queue of unsent bytes of a TCP transport short: pacing and the send-rate
// samples rely on the transport's send completions following the path, which an autotuned send
// buffer of megabytes would hide. Other descriptors refuse the option; nothing changes for them.
void limitUnsent(int fd)
{
   if (fd < 0) {
      return;
   }
   const int bytes = static_cast<int>(kBweTransportUnsentBytes);
   (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

AsyncSocket *wrapLocked(AsyncSocket *transport, const AsyncBweSocketOptionsStatic &o)
{
   const int tid = AsyncSocket_GetID(transport);
   const int tfd = AsyncSocket_GetFd(transport);
   if (AsyncSocket_GetState(transport) != ASOCKSTATE_CONNECTED) {
      Warning("SOCKET %d (%d) BweSock: Wrap failed. transport %p not connected\n", tid, tfd,
              static_cast<void *>(transport));
      return nullptr;
   }
   if (transport->recvFn != nullptr) {
      Warning("SOCKET %d (%d) BweSock: Wrap failed. transport %p recv in progress\n", tid, tfd,
              static_cast<void *>(transport));
      return nullptr;
   }
   auto owned = std::make_unique<AsyncBweSocket>();
   AsyncBweSocket *s = owned.get();
   AsyncSocketInitSocket(&s->base, AsyncSocketGetPollParams(transport), &kBweOps);
   if (!checkOptions(o, static_cast<int>(s->base.id), tfd, transport)) {
      Warning("SOCKET %d (%d) BweSock: Wrap failed. transport %p failed to set static options\n",
              tid, tfd, static_cast<void *>(transport));
      return nullptr;
   }
   s->opts = o;
   s->recvBuf = std::make_unique<uint8_t[]>(kBweRecvBufBytes);
   s->payloads.reserve(256);
   if (BweSocketEstimationInit(s, bweNow()) != 0) {
      Warning("SOCKET %d (%d) BweSock: Wrap failed. transport %p BweSocket Init failed\n", tid,
              tfd, static_cast<void *>(transport));
      return nullptr;
   }
   s->transport = transport;
   Log("BweSock: %d (%d) set keepAliveTimeout[%.1fs], keepAliveInterval[%.1fs], "
       "statsLogInterval[%.1fs] pktSize[%u bytes] for %p.\n",
       bweId(s), tfd, o.keepAliveTimeout, o.keepAliveInterval, o.statsLogInterval, o.pktSize,
       static_cast<void *>(transport));
   s->lastReadTime = bweNow();
   limitUnsent(tfd);
   AsyncSocket_SetErrorFn(transport, AsyncBweSocketErrorCb, s);
   s->base.state = ASOCKSTATE_CONNECTED;
   Log("BweSock: %d (%d) BWE Wrap %p to %p\n", bweId(s), tfd, static_cast<void *>(transport),
       static_cast<void *>(s));
   return &owned.release()->base;
}

} // namespace

double bweNow()
{
   return static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9;
}

int bweId(const AsyncBweSocket *s)
{
   return static_cast<int>(s->base.id);
}

int bweFd(AsyncBweSocket *s)
{
   return s->transport != nullptr && s->transport->vt->getFd != nullptr
              ? s->transport->vt->getFd(s->transport)
              : -1;
}

bool bweTransportFull(AsyncBweSocket *s)
{
   AsyncSocket *t = s->transport;
   return t != nullptr && t->vt->isSendBufferFull != nullptr && t->vt->isSendBufferFull(t) == 1;
}

void bweReportError(AsyncBweSocket *s, int code)
{
   if (s->base.errorSeen || s->base.state != ASOCKSTATE_CONNECTED) {
      return;
   }
   AsyncSocketAddRef(&s->base);
   AsyncSocketHandleError(&s->base, code);
   AsyncSocketRelease(&s->base);
}

extern "C" {

AsyncBweSocketOptionsStatic AsyncBweSocketOptionsStatic_CreateDefault(void)
{
   AsyncBweSocketOptionsStatic o;
   o.keepAliveInterval = 20.0;
   o.keepAliveTimeout = 0.0;
   o.statsLogInterval = 60.0;
   o.pktSize = kBwePacketBytes;
   return o;
}

AsyncSocket *AsyncSocket_BweWrap(AsyncSocket *transport,
                                 const AsyncBweSocketOptionsStatic *options)
{
   if (transport == nullptr) {
      Warning("SOCKET %d (%d) BweSock: Wrap failed. transport is NULL\n", -1, -1);
      return nullptr;
   }
   const AsyncBweSocketOptionsStatic o =
       options != nullptr ? *options : AsyncBweSocketOptionsStatic_CreateDefault();
   AsyncSocket *wrapped = nullptr;
   AsyncSocketLock(transport);
   try {
      wrapped = wrapLocked(transport, o);
   } catch (...) {
      Warning("SOCKET %d (%d) BweSock: Wrap failed. transport %p BweSocket Init failed\n",
              AsyncSocket_GetID(transport), -1, static_cast<void *>(transport));
   }
   AsyncSocketUnlock(transport);
   return wrapped;
}

int AsyncBweSocketGetSendBufBytes(AsyncSocket *asock)
{
   if (asock == nullptr || asock->vt != &kBweOps) {
      return 0;
   }
   AsyncSocketLock(asock);
   const uint64_t pending = bwePending(bweSocket(asock));
   AsyncSocketUnlock(asock);
   return static_cast<int>(std::min<uint64_t>(pending, INT32_MAX));
}

} // extern "C"
