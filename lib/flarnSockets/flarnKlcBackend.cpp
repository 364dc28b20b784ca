/*
 * The socket transport of the server's Klc sessions (see flarnKlcBackend.h).
 */

#include "flarnKlcBackend.h"

#include "flarnSocketLog.h"
#include "flarnSocketUtil.h"
#include "log.h"

#include <atomic>
#include <climits>

class FlarnKlcBackend {
 public:
   FlarnKlcBackend(MXUserRecLock *l, uint32_t f, const FlarnKlcOwner &o)
       : lock(l), flags(f), owner(o)
   {
   }

   MXUserRecLock *const lock;
   const uint32_t flags;
   const FlarnKlcOwner owner;
   std::atomic<int> refs{1};

   /* Under lock. */
   KlcSessionHandle session = nullptr;
   uint32_t sessionId = 0;
   bool closed = false;
   /* Set without the lock, by holders of the session-map lock (which comes after it). */
   std::atomic<bool> established{false};
   bool wantActivation = false;
   bool errorReported = false;
   AsyncSocket *asock = nullptr;
   FlarnKlcBackendDesc desc{};
   void *recvBuf = nullptr;
   uint64_t recvLen = 0;
   KlcRecvCompletionContext *recvCtx = nullptr;
};

namespace {

class Guard {
 public:
   explicit Guard(MXUserRecLock *l) : lock_(l) { MXUser_AcquireRecLock(lock_); }
   ~Guard() { MXUser_ReleaseRecLock(lock_); }
   Guard(const Guard &) = delete;
   Guard &operator=(const Guard &) = delete;

 private:
   MXUserRecLock *lock_;
};

struct SendRecord {
   FlarnKlcBackend *backend;
   KlcSendBatch *batch;
   uint64_t len;
};

void addRef(FlarnKlcBackend *be)
{
   be->refs.fetch_add(1);
}

void received(void *buf, int len, AsyncSocket *asock, void *clientData);

/* Arms the socket for the posted receive (lock held). */
int postRecv(FlarnKlcBackend *be)
{
   const uint64_t room = be->recvLen < INT_MAX ? be->recvLen : INT_MAX;
   return AsyncSocket_RecvPartial(be->asock, be->recvBuf, static_cast<int>(room), received, be);
}

/* Whether this socket's first traffic is to be announced (lock held). */
bool takeActivation(FlarnKlcBackend *be)
{
   if (!be->wantActivation || be->desc.dataSockActivatedCb == nullptr) {
      return false;
   }
   be->wantActivation = false;
   return true;
}

/* Announces the socket with every level of the socket lock released. */
void announce(FlarnKlcBackend *be, AsyncSocket *asock)
{
   bool reconnect;
   uint32_t id;
   FlarnKlcBackendDesc desc;
   {
      Guard g(be->lock);
      reconnect = be->established;
      id = be->sessionId;
      desc = be->desc;
   }
   Log("[KLCSessionManager] %s: Session %u, socket %d carries the session's data, reconnect: %d\n",
       __func__, id, FlarnSockId(asock), reconnect ? 1 : 0);
   FlarnUnlockAll unlocked(be->lock);
   desc.dataSockActivatedCb(asock, id, reconnect, desc.isControlAsock, &be->owner);
}

void completeSend(FlarnKlcBackend *be, KlcSendBatch *batch, KlcStatus status, void *buf,
                  uint64_t len)
{
   if ((be->flags & KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO) != 0) {
      KLCLIB_SessionTransportCancelSafeSendComplete(batch, status, buf, len);
   } else {
      KLCLIB_SessionTransportSendComplete(batch, status, buf, len);
   }
}

void sent(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *rec = static_cast<SendRecord *>(clientData);
   FlarnKlcBackend *be = rec->backend;
   const bool whole = len >= 0 && static_cast<uint64_t>(len) == rec->len;
   bool activate = false;
   {
      Guard g(be->lock);
      activate = whole && !be->closed && asock == be->asock && takeActivation(be);
   }
   if (activate) {
      announce(be, asock);
   }
   {
      FlarnUnlockAll unlocked(be->lock);
      completeSend(be, rec->batch, whole ? KLC_STATUS_SUCCESS : KLC_STATUS_TRANSPORT_ERROR, buf,
                   rec->len);
   }
   delete rec;
   FlarnKlcBackend_Release(be);
}

void received(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *be = static_cast<FlarnKlcBackend *>(clientData);
   KlcRecvCompletionContext *ctx;
   bool activate;
   {
      Guard g(be->lock);
      /* The posted receive is delivered once; the next one is posted by the channel layer. */
      AsyncSocket_CancelRecvEx(asock, nullptr, nullptr, nullptr, true);
      if (be->closed || asock != be->asock || be->recvCtx == nullptr) {
         return;
      }
      ctx = be->recvCtx;
      be->recvCtx = nullptr;
      be->recvBuf = nullptr;
      be->recvLen = 0;
      activate = takeActivation(be);
      addRef(be);
   }
   if (activate) {
      announce(be, asock);
   }
   {
      /* The channel layer is entered without the socket lock: its own locks come first. */
      FlarnUnlockAll unlocked(be->lock);
      KLCLIB_SessionTransportRecvComplete(ctx, KLC_STATUS_SUCCESS, buf, static_cast<uint64_t>(len),
                                          static_cast<uint64_t>(len));
   }
   FlarnKlcBackend_Release(be);
}

/*
 * A socket failure: the socket goes, a posted receive waits for the next socket and the owner is
 * told once; whether the session survives is the owner's decision.
 */
void socketError(int error, AsyncSocket *asock, void *clientData)
{
   auto *be = static_cast<FlarnKlcBackend *>(clientData);
   bool report;
   FlarnKlcBackendDesc desc;
   uint32_t id;
   {
      Guard g(be->lock);
      if (asock != be->asock) {
         AsyncSocket_Close(asock);
         return;
      }
      be->asock = nullptr;
      report = !be->errorReported && be->desc.asockErrorCb != nullptr;
      be->errorReported = true;
      desc = be->desc;
      id = be->sessionId;
      addRef(be);
      Log("[KLCSessionManager] %s: Error %d on socket %d of session %u\n", __func__, error,
          FlarnSockId(asock), id);
      AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
      AsyncSocket_Close(asock);
   }
   if (report) {
      FlarnUnlockAll unlocked(be->lock);
      desc.asockErrorCb(error, nullptr, id, &be->owner);
   }
   FlarnKlcBackend_Release(be);
}

KlcStatus beSend(void *buf, uint64_t len, KlcSendBatch *batch, void *clientData)
{
   auto *be = static_cast<FlarnKlcBackend *>(clientData);
   Guard g(be->lock);
   if (be->closed || be->asock == nullptr) {
      Log("[KLCSessionManager] %s: No socket for session %u, could not send.\n", __func__,
          be->sessionId);
      return KLC_STATUS_NOT_FOUND;
   }
   if (len > INT_MAX) {
      return KLC_STATUS_INVALID_ARG;
   }
   auto *rec = new SendRecord{be, batch, len};
   addRef(be);
   if (AsyncSocket_Send(be->asock, buf, static_cast<int>(len), sent, rec) != ASOCKERR_SUCCESS) {
      Log("[KLCSessionManager] %s: Socket %d refused a send of session %u.\n", __func__,
          FlarnSockId(be->asock), be->sessionId);
      delete rec;
      be->refs.fetch_sub(1);
      return KLC_STATUS_FAILURE;
   }
   return KLC_STATUS_SUCCESS;
}

KlcStatus beRecv(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *clientData)
{
   auto *be = static_cast<FlarnKlcBackend *>(clientData);
   Guard g(be->lock);
   if (be->closed) {
      return KLC_STATUS_CLOSED;
   }
   be->recvBuf = buf;
   be->recvLen = len;
   be->recvCtx = ctx;
   if (be->asock != nullptr && postRecv(be) != ASOCKERR_SUCCESS) {
      be->recvCtx = nullptr;
      return KLC_STATUS_TRANSPORT_ERROR;
   }
   return KLC_STATUS_SUCCESS;
}

void beCancelRecv(void *clientData)
{
   auto *be = static_cast<FlarnKlcBackend *>(clientData);
   Guard g(be->lock);
   if (be->asock != nullptr) {
      AsyncSocket_CancelRecvEx(be->asock, nullptr, nullptr, nullptr, true);
   }
   be->recvCtx = nullptr;
}

/* Closes the socket; the posted receive completes as closed, so the session can go. */
void beClose(void *clientData)
{
   auto *be = static_cast<FlarnKlcBackend *>(clientData);
   KlcRecvCompletionContext *pending;
   {
      Guard g(be->lock);
      be->closed = true;
      pending = be->recvCtx;
      be->recvCtx = nullptr;
      if (be->asock != nullptr) {
         AsyncSocket *asock = be->asock;
         be->asock = nullptr;
         AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
         AsyncSocket_Close(asock);
      }
   }
   if (pending != nullptr) {
      KLCLIB_SessionTransportRecvComplete(pending, KLC_STATUS_CLOSED, nullptr, 0, 0);
   }
   FlarnKlcBackend_Release(be);
}

void *beGetSslContext(void *clientData)
{
   return FlarnSocketGetSslContext(static_cast<FlarnKlcBackend *>(clientData)->owner.ctx);
}

} // namespace

FlarnKlcBackend *FlarnKlcBackend_Create(MXUserRecLock *lock, uint32_t transportFlags,
                                        const FlarnKlcOwner &owner, KlcTransportBe *be)
{
   auto *backend = new FlarnKlcBackend(lock, transportFlags, owner);
   *be = KlcTransportBe{};
   be->clientData = backend;
   be->send = beSend;
   be->recv = beRecv;
   be->close = beClose;
   be->cancelRecv = beCancelRecv;
   be->getSslContext = beGetSslContext;
   be->flags = transportFlags;
   return backend;
}

void FlarnKlcBackend_BindSession(FlarnKlcBackend *backend, KlcSessionHandle session,
                                 uint32_t klcSessionId)
{
   Guard g(backend->lock);
   backend->session = session;
   backend->sessionId = klcSessionId;
   addRef(backend);
}

void FlarnKlcBackend_Release(FlarnKlcBackend *backend)
{
   if (backend != nullptr && backend->refs.fetch_sub(1) == 1) {
      delete backend;
   }
}

void FlarnKlcBackend_SetEstablished(FlarnKlcBackend *backend)
{
   backend->established = true;
}

KlcStatus FlarnKlcBackend_Add(FlarnKlcBackend *backend, const FlarnKlcBackendDesc *desc)
{
   if (desc == nullptr || desc->asock == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   if (!desc->isControlAsock) {
      Log("[KLCSessionManager] %s: Session %u: Tolm data sockets need the channel layer's own "
          "socket back-ends.\n",
          __func__, backend->sessionId);
      return KLC_STATUS_FAILURE;
   }
   Guard g(backend->lock);
   if (backend->closed) {
      return KLC_STATUS_CLOSED;
   }
   AsyncSocket *old = backend->asock;
   if (old != nullptr) {
      Log("[KLCSessionManager] %s: Session %u: control socket %d replaces socket %d.\n", __func__,
          backend->sessionId, FlarnSockId(desc->asock), FlarnSockId(old));
      AsyncSocket_SetErrorFn(old, nullptr, nullptr);
      AsyncSocket_CancelRecvEx(old, nullptr, nullptr, nullptr, true);
      AsyncSocket_Close(old);
   }
   backend->asock = desc->asock;
   backend->desc = *desc;
   backend->errorReported = false;
   backend->wantActivation = true;
   AsyncSocket_SetCloseOptions(desc->asock, kFlarnCloseFlushMs, nullptr);
   AsyncSocket_UseNodelay(desc->asock, true);
   AsyncSocket_SetErrorFn(desc->asock, socketError, backend);
   if (backend->recvCtx != nullptr && postRecv(backend) != ASOCKERR_SUCCESS) {
      Log("[KLCSessionManager] %s: Session %u: cannot receive on socket %d.\n", __func__,
          backend->sessionId, FlarnSockId(desc->asock));
   }
   return KLC_STATUS_SUCCESS;
}

KlcStatus FlarnKlcSetQoSPolicy(KlcSessionHandle session, const FlarnSocketQoSPolicy *)
{
   Log("[KLCSessionManager] %s: Session %p: DSCP marking is not applied by the channel layer.\n",
       __func__, static_cast<void *>(session));
   return KLC_STATUS_SUCCESS;
}

KlcStatus FlarnKlcSetTransportSwitchPolicy(KlcSessionHandle session,
                                           const FlarnSocketTransportSwitchPolicy *)
{
   Log("[KLCSessionManager] %s: Session %p: the channel layer does not switch transports.\n",
       __func__, static_cast<void *>(session));
   return KLC_STATUS_SUCCESS;
}

KlcStatus FlarnKlcCloseNCDeclinedChannels(KlcSessionHandle, uint32_t)
{
   /* Without channel resync no channel waits for a lost transport: nothing to close. */
   return KLC_STATUS_FAILURE;
}

bool FlarnKlcIsCloseSeqNegotiated(uint32_t)
{
   return false;
}

bool FlarnKlcIsPauseResumeNegotiated(uint32_t)
{
   return false;
}

uint32_t FlarnKlcTransportFlags(uint32_t wanted)
{
   return wanted & ~KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL;
}
