/*
 * The proxy socket's operation table: most operations go to the socket that carries data (the
 * secondary once active, else the primary), a few to the primary; options of the proxy's own
 * layer give the auxiliary-flow record; options set while the primary carries data are kept for
 * the secondary. Receive and send completions reach the owner with the proxy socket.
 */

#include "proxySocketInt.h"

#include "flarnNegotiation.h"
#include "flarnSocketLog.h"
#include "log.h"

#include <climits>
#include <cstring>

namespace {

constexpr int kNone = ASOCKERR_INVALID;
constexpr int kNotUp = ASOCKERR_CLOSED;

AsyncProxySocket *fromAsock(AsyncSocket *asock)
{
   return reinterpret_cast<AsyncProxySocket *>(asock);
}

template <typename Result, typename Slot, typename Call>
Result forward(AsyncSocket *target, Slot AsyncSocketOps::*slot, Result none, Call call)
{
   if (target == nullptr || target->vt->*slot == nullptr) {
      return none;
   }
   return call(target);
}

AsyncSocket *active(AsyncSocket *asock)
{
   return ProxySocketActive(fromAsock(asock));
}

AsyncSocket *primary(AsyncSocket *asock)
{
   return fromAsock(asock)->primary;
}

int proxyGetState(AsyncSocket *asock)
{
   return forward(active(asock), &AsyncSocketOps::getState, kNone,
                  [](AsyncSocket *t) { return AsyncSocket_GetState(t); });
}

int auxFlowInfo(AsyncProxySocket *p, void *valuePtr, int *outBufLen)
{
   static const char kFn[] = "AsyncProxySocketGetOptionAuxFlowInfo";
   const size_t need = sizeof(AsyncProxySocketAuxFlowInfo);
   const size_t have = outBufLen != nullptr && *outBufLen > 0 ? static_cast<size_t>(*outBufLen) : 0;
   if (valuePtr == nullptr || have < need) {
      Log("%s: output buffer is too small (%zu > %lu)\n", kFn, need,
          static_cast<unsigned long>(have));
      return ASOCKERR_INVALID;
   }
   if (!p->answer.afAvailable) {
      Log("%s: no auxiliary flow information available\n", kFn);
      return ASOCKERR_INVALID;
   }
   memcpy(valuePtr, &p->answer.af, need);
   *outBufLen = static_cast<int>(need);
   return ASOCKERR_SUCCESS;
}

int proxySetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr, int inBufLen)
{
   AsyncProxySocket *p = fromAsock(asock);
   if (layer == ASYNC_PROXY_SOCKET_OPTS_LAYER) {
      return ASOCKERR_INVALID;
   }
   AsyncSocket *target = ProxySocketActive(p);
   if (target == nullptr) {
      Log("%s: Target socket is not up; failing option set request.\n",
          "AsyncProxySocketSetOption");
      return kNotUp;
   }
   const int rc = AsyncSocket_SetOption(target, layer, optID, valuePtr, inBufLen);
   if (target == p->primary) {
      ProxyPendingOption o{layer, optID, {}};
      if (valuePtr != nullptr && inBufLen > 0) {
         const auto *b = static_cast<const uint8_t *>(valuePtr);
         o.value.assign(b, b + inBufLen);
      }
      p->pendingOptions.push_back(std::move(o));
   }
   return rc;
}

int proxyGetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen)
{
   AsyncProxySocket *p = fromAsock(asock);
   if (layer == ASYNC_PROXY_SOCKET_OPTS_LAYER) {
      return optID == ASYNC_PROXY_SOCKET_OPT_AUX_FLOW_INFO ? auxFlowInfo(p, valuePtr, outBufLen)
                                                           : ASOCKERR_INVALID;
   }
   AsyncSocket *target = ProxySocketActive(p);
   if (target == nullptr) {
      Log("%s: Target socket is not up; failing option get request.\n",
          "AsyncProxySocketGetOption");
      return kNotUp;
   }
   return AsyncSocket_GetOption(target, layer, optID, valuePtr, outBufLen);
}

int proxyGetGenericErrno(AsyncSocket *asock)
{
   return forward(active(asock), &AsyncSocketOps::getGenericErrno, kNone,
                  [](AsyncSocket *t) { return AsyncSocket_GetGenericErrno(t); });
}

int proxyGetFd(AsyncSocket *asock)
{
   return forward(active(asock), &AsyncSocketOps::getFd, -1,
                  [](AsyncSocket *t) { return AsyncSocket_GetFd(t); });
}

int proxyGetRemoteIPStr(AsyncSocket *asock, char **ipStr)
{
   return forward(primary(asock), &AsyncSocketOps::getRemoteIPStr, kNone,
                  [ipStr](AsyncSocket *t) { return AsyncSocket_GetRemoteIPStr(t, ipStr); });
}

int proxyGetINETIPStr(AsyncSocket *asock, int family, char **ipRetStr)
{
   return forward(primary(asock), &AsyncSocketOps::getINETIPStr, kNone,
                  [family, ipRetStr](AsyncSocket *t) {
                     return AsyncSocket_GetINETIPStr(t, family, ipRetStr);
                  });
}

int proxyGetPort(AsyncSocket *asock)
{
   return forward(primary(asock), &AsyncSocketOps::getPort, INT_MAX,
                  [](AsyncSocket *t) { return AsyncSocket_GetPort(t); });
}

int proxySetCloseOptions(AsyncSocket *asock, int flushMs, AsyncSocketCloseCb)
{
   fromAsock(asock)->closeFlushMs = flushMs;
   return forward(active(asock), &AsyncSocketOps::setCloseOptions, 0, [flushMs](AsyncSocket *t) {
      return AsyncSocket_SetCloseOptions(t, flushMs, nullptr);
   });
}

int proxyFlush(AsyncSocket *asock, int timeoutMS)
{
   return forward(active(asock), &AsyncSocketOps::flush, kNone,
                  [timeoutMS](AsyncSocket *t) { return AsyncSocket_Flush(t, timeoutMS); });
}

/* The owner's receive: completions are handed on with the proxy socket. */
void recvDone(void *buf, int len, AsyncSocket *, void *clientData)
{
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   AsyncSocketRecvCb fn = p->base.recvFn;
   void *cd = p->base.recvClientData;
   if (!p->base.fireOnPartial) {
      p->base.recvFn = nullptr;
   }
   if (fn != nullptr) {
      fn(buf, len, &p->base, cd);
   }
}

int proxyRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb recvFn,
              void *clientData)
{
   AsyncProxySocket *p = fromAsock(asock);
   AsyncSocket *t = ProxySocketActive(p);
   if (t == nullptr || t->vt->recv == nullptr) {
      return kNone;
   }
   if (buf == nullptr || len <= 0 || recvFn == nullptr) {
      return ASOCKERR_INVALID;
   }
   p->base.recvFn = recvFn;
   p->base.recvClientData = clientData;
   p->base.fireOnPartial = fireOnPartial;
   const int rc = fireOnPartial ? AsyncSocket_RecvPartial(t, buf, len, recvDone, p)
                                : AsyncSocket_Recv(t, buf, len, recvDone, p);
   if (rc != ASOCKERR_SUCCESS) {
      p->base.recvFn = nullptr;
   }
   return rc;
}

struct SendContext {
   AsyncProxySocket *proxy;
   AsyncSocketSendCb fn;
   void *clientData;
};

void sendDone(void *buf, int len, AsyncSocket *, void *clientData)
{
   auto *ctx = static_cast<SendContext *>(clientData);
   AsyncProxySocket *p = ctx->proxy;
   AsyncSocketSendCb fn = ctx->fn;
   void *cd = ctx->clientData;
   delete ctx;
   fn(buf, len, &p->base, cd);
   AsyncSocketRelease(&p->base);
}

int proxySend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb sendFn, void *clientData)
{
   AsyncProxySocket *p = fromAsock(asock);
   AsyncSocket *t = ProxySocketActive(p);
   if (t == nullptr || t->vt->send == nullptr) {
      return kNone;
   }
   if (sendFn == nullptr) {
      return ASOCKERR_INVALID;
   }
   auto *ctx = new SendContext{p, sendFn, clientData};
   AsyncSocketAddRef(asock); /* the completion may come after the owner closed */
   const int rc = AsyncSocket_Send(t, buf, len, sendDone, ctx);
   if (rc != ASOCKERR_SUCCESS) {
      delete ctx;
      AsyncSocketRelease(asock);
   }
   return rc;
}

int proxyIsSendBufferFull(AsyncSocket *asock)
{
   return forward(active(asock), &AsyncSocketOps::isSendBufferFull, kNone,
                  [](AsyncSocket *t) { return AsyncSocket_IsSendBufferFull(t); });
}

int proxyGetNetworkStats(AsyncSocket *asock, void *stats)
{
   return forward(active(asock), &AsyncSocketOps::getNetworkStats, kNone,
                  [stats](AsyncSocket *t) { return AsyncSocket_GetNetworkStats(t, stats); });
}

int proxyClose(AsyncSocket *asock)
{
   AsyncProxySocket *p = fromAsock(asock);
   if (p->base.state == ASOCKSTATE_CLOSED) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocketSetState(asock, ASOCKSTATE_CLOSED);
   int rc = ASOCKERR_SUCCESS;
   if (p->secondary != nullptr) {
      AsyncSocket *s = p->secondary;
      p->secondary = nullptr;
      rc = AsyncSocket_Close(s);
      if (rc != ASOCKERR_SUCCESS) {
         Log("SOCKET %d (%d) Could not close secondary socket, error - %d\n", asock->id, -1, rc);
      }
   }
   if (p->primary != nullptr) {
      AsyncSocket *s = p->primary;
      p->primary = nullptr;
      rc = AsyncSocket_Close(s);
      if (rc != ASOCKERR_SUCCESS) {
         Log("SOCKET %d (%d) Could not close primary socket, error - %d\n", asock->id, -1, rc);
      }
   }
   AsyncSocketTeardownSocket(asock);
   return rc;
}

int proxyCancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn,
                    bool cancelOnSend)
{
   AsyncProxySocket *p = fromAsock(asock);
   AsyncSocket *t = ProxySocketActive(p);
   if (t == nullptr || t->vt->cancelRecv == nullptr) {
      return kNone;
   }
   void *childFn = nullptr;
   const int rc = AsyncSocket_CancelRecvEx(t, partialRecvd, recvBuf, &childFn, cancelOnSend);
   if (recvFn != nullptr) {
      *recvFn = childFn != nullptr ? reinterpret_cast<void *>(p->base.recvFn) : nullptr;
   }
   p->base.recvFn = nullptr;
   return rc;
}

int proxyCancelCbForClose(AsyncSocket *asock)
{
   return forward(active(asock), &AsyncSocketOps::cancelCbForClose, kNone,
                  [](AsyncSocket *t) { return AsyncSocket_CancelCbForClose(t); });
}

int proxyGetWebSocketError(AsyncSocket *asock)
{
   return forward(active(asock), &AsyncSocketOps::getWebSocketError, kNone,
                  [](AsyncSocket *t) { return AsyncSocket_GetWebSocketError(t); });
}

const char *proxyGetWebSocketURI(AsyncSocket *asock)
{
   return forward(primary(asock), &AsyncSocketOps::getWebSocketURI,
                  static_cast<const char *>(nullptr),
                  [](AsyncSocket *t) { return AsyncSocket_GetWebSocketURI(t); });
}

const char *proxyGetWebSocketCookie(AsyncSocket *asock)
{
   return forward(primary(asock), &AsyncSocketOps::getWebSocketCookie,
                  static_cast<const char *>(nullptr),
                  [](AsyncSocket *t) { return AsyncSocket_GetWebSocketCookie(t); });
}

uint16_t proxyGetWebSocketCloseStatus(AsyncSocket *asock)
{
   return forward(active(asock), &AsyncSocketOps::getWebSocketCloseStatus, uint16_t{0},
                  [](AsyncSocket *t) { return AsyncSocket_GetWebSocketCloseStatus(t); });
}

const char *proxyGetWebSocketProtocol(AsyncSocket *asock)
{
   AsyncProxySocket *p = fromAsock(asock);
   const char *sub = p->primary != nullptr ? AsyncSocket_GetWebSocketProtocol(p->primary) : nullptr;
   if (sub == nullptr || p->mode != kProxySecondaryActive || p->secondary == p->primary) {
      return sub;
   }
   /* The secondary carries the data without bandwidth estimation. */
   if (strcmp(sub, FLARN_SUBPROTOCOL_V2_BWE) == 0) {
      return FLARN_SUBPROTOCOL_V2;
   }
   if (strcmp(sub, FLARN_SUBPROTOCOL_V1_BWE) == 0) {
      return FLARN_SUBPROTOCOL_LEGACY;
   }
   return sub;
}

void proxyDestroy(AsyncSocket *asock)
{
   delete fromAsock(asock);
}

AsyncSocketOps makeOps()
{
   AsyncSocketOps ops{};
   ops.getState = proxyGetState;
   ops.setOption = proxySetOption;
   ops.getOption = proxyGetOption;
   ops.getGenericErrno = proxyGetGenericErrno;
   ops.getFd = proxyGetFd;
   ops.getRemoteIPStr = proxyGetRemoteIPStr;
   ops.getINETIPStr = proxyGetINETIPStr;
   ops.getPort = proxyGetPort;
   ops.setCloseOptions = proxySetCloseOptions;
   ops.flush = proxyFlush;
   ops.recv = proxyRecv;
   ops.send = proxySend;
   ops.isSendBufferFull = proxyIsSendBufferFull;
   ops.getNetworkStats = proxyGetNetworkStats;
   ops.close = proxyClose;
   ops.cancelRecv = proxyCancelRecv;
   ops.cancelCbForClose = proxyCancelCbForClose;
   ops.getWebSocketError = proxyGetWebSocketError;
   ops.getWebSocketURI = proxyGetWebSocketURI;
   ops.getWebSocketCookie = proxyGetWebSocketCookie;
   ops.getWebSocketCloseStatus = proxyGetWebSocketCloseStatus;
   ops.getWebSocketProtocol = proxyGetWebSocketProtocol;
   ops.destroy = proxyDestroy;
   return ops;
}

} // namespace

const AsyncSocketOps kAsyncProxySocketOps = makeOps();
