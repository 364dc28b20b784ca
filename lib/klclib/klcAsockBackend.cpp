// The socket back ends of multi-protocol sessions: adding and removing sockets, choosing the
// socket of a message, sending, receiving, statistics, errors and network-continuity steps.

#include "klcAsockBackend.h"

#include "asyncsocket.h"
#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcKeepAlive.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcMsg.h"
#include "klcPooled.h"
#include "klcRawChannel.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcTransport.h"
#include "klcTransportSwitch.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kCloseFlushWaitMs = 2000;

// The socket statistics record of Tolm and bandwidth-estimating sockets.
struct SocketStats {
   uint32_t words[5];
   double packetLoss;
};

struct SendRec : KlcPooled<SendRec> {
   KlcAsockBackend *be; // reference
   KlcSendBatch *batch;
   uint64_t len;
};

// Every hold this thread has on a socket lock is released in the scope (callbacks take the
// session lock).
class SocketUnlocked {
 public:
   explicit SocketUnlocked(MXUserRecLock *lock) : lock_(lock)
   {
      while (lock_ != nullptr && MXUser_IsCurThreadHoldingRecLock(lock_)) {
         MXUser_ReleaseRecLock(lock_);
         holds_++;
      }
   }
   ~SocketUnlocked()
   {
      for (int i = 0; i < holds_; i++) {
         MXUser_AcquireRecLock(lock_);
      }
   }
   SocketUnlocked(const SocketUnlocked &) = delete;
   SocketUnlocked &operator=(const SocketUnlocked &) = delete;

 private:
   MXUserRecLock *lock_;
   int holds_ = 0;
};

MXUserRecLock *socketLock(const KlcAsockBackend *be)
{
   return be->asockLock;
}

void closeSocket(KlcAsockBackend *be)
{
   AsyncSocket *asock = be->asock.exchange(nullptr);
   if (asock == nullptr) {
      KLC_INFO("%s: Asock %d already closed", __func__, be->asockID);
      return;
   }
   KLC_INFO("%s: Doing AsyncSocket_Close() for asock %d session %u\n", __func__, be->asockID,
            static_cast<uint32_t>(be->session->sessionId));
   AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr);
   AsyncSocket_Close(asock);
}

void freeBackend(KlcAsockBackend *be)
{
   KLC_INFO("%s: Freeing AsockBackend (asockId %d session %u)\n", __func__, be->asockID,
            static_cast<uint32_t>(be->session->sessionId));
   if (be->recvState != nullptr) {
      KlcDestroyRecvState(be->recvState);
   }
   KlcSession *session = be->session;
   delete be;
   KlcReleaseSession(session, kKlcTagAsockBeSessionParent, __func__);
}

// The back end at index i (session lock held), or null.
KlcAsockBackend *at(KlcSession *session, int32_t i)
{
   if (i < 0 || static_cast<uint32_t>(i) >= session->numAsockBackends) {
      return nullptr;
   }
   return session->asockBackends[i];
}

// The back end at index i with a reference (session lock held), or null.
KlcAsockBackend *refAt(KlcSession *session, int32_t i)
{
   KlcAsockBackend *be = at(session, i);
   if (be != nullptr) {
      KlcAsockBackendIncRef(be);
   }
   return be;
}

// What KlcGetAsockBackend answers, without a reference: valid while the session lock is held.
KlcAsockBackend *currentLocked(KlcSession *session)
{
   KlcAsockBackend *be = at(session, session->activeIndex);
   if (be == nullptr) {
      KLC_DEBUG("%s: No current active AsockBackend.\n", "KlcGetAsockBackend");
      be = at(session, static_cast<int32_t>(session->numAsockBackends) - 1);
   }
   return be;
}

template <class Pred> KlcAsockBackend *find(KlcSession *session, Pred pred)
{
   KlcSessionLock guard(session);
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      if (pred(session->asockBackends[i])) {
         return refAt(session, static_cast<int32_t>(i));
      }
   }
   return nullptr;
}

int32_t indexOf(KlcSession *session, const KlcAsockBackend *be)
{
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      if (session->asockBackends[i] == be) {
         return static_cast<int32_t>(i);
      }
   }
   return -1;
}

// The data-socket activation of a back end (reason 0 send completion, 1 receive).
void dispatchDataSockActivated(KlcAsockBackend *be, int reason)
{
   KlcSession *session = be->session;
   KlcAsockBackendDesc desc;
   bool call = false;
   {
      KlcSessionLock guard(session);
      if (!session->dataSockNotificationWanted ||
          !(session->state == kKlcSessionStarted || session->state == kKlcSessionEstablished)) {
         return;
      }
      if (be->removed || indexOf(session, be) < 0) {
         KLC_INFO("%s: Not dispatching dataSockActivedCb (reason=%d) because this AsockBe "
                  "(asockID=%d) has been removed\n",
                  __func__, reason, be->asockID);
         return;
      }
      KLC_INFO("%s: Session %d setting isDataAsock flag for asockBe (asock=%p, asockID=%d), "
               "reason=%d; This is %s the control socket\n",
               __func__, session->sessionId, static_cast<void *>(be->asock.load()), be->asockID,
               reason, be->desc.isControlAsock ? "also" : "not");
      session->activeIndex = indexOf(session, be);
      session->dataSockNotificationWanted = false;
      if (KlcSessionIsAgentSide(session)) {
         KlcEnableBandwidthEstimation(session);
      }
      session->closeReason = KLC_SESSION_CLOSE_INVALID;
      desc = be->desc;
      call = desc.dataSockActivatedCb != nullptr;
   }
   if (call) {
      KlcUnlockAll unlocked(session->lock);
      SocketUnlocked socketUnlocked(socketLock(be));
      desc.dataSockActivatedCb(be->asock.load(), static_cast<uint32_t>(session->sessionId),
                               session->state == kKlcSessionEstablished, desc.isControlAsock,
                               desc.dataSockClientData);
   }
   KlcMarkAllAsockBackendsAsData(session);
   if (session->negotiated.caps.heartbeats && session->state == kKlcSessionEstablished) {
      KlcMultiAsockBackendStartKeepaliveTimeout(session);
   }
   KlcStartCtrlKeepAliveIfNeeded(session);
}

void sendDone(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *rec = static_cast<SendRec *>(clientData);
   KlcAsockBackend *be = rec->be;
   KlcSession *session = be->session;
   KlcAddRefSession(session, kKlcTagAsockBeInAsockCb, __func__);
   {
      SocketUnlocked unlocked(socketLock(be));
      if (AsyncSocket_GetState(asock) == ASOCKSTATE_CONNECTED) {
         dispatchDataSockActivated(be, 0);
      }
      // With network continuity a batch cut short by a lost socket is sent again from the
      // resend queue: its messages count as sent.
      KlcStatus status = static_cast<uint64_t>(len) == rec->len || session->negotiated.mpt
                             ? KLC_STATUS_SUCCESS
                             : KLC_STATUS_TRANSPORT_ERROR;
      if (KlcIsCancelSafeSend(session)) {
         KLCLIB_SessionTransportCancelSafeSendComplete(rec->batch, status, buf, rec->len);
      } else {
         KLCLIB_SessionTransportSendComplete(rec->batch, status, buf, rec->len);
      }
      delete rec;
      // The last references can free the back end and the session, whose destruction takes
      // the session lock, which comes before the socket lock.
      KlcAsockBackendDecRef(be);
      KlcReleaseSession(session, kKlcTagAsockBeInAsockCb, __func__);
   }
}

// Drops a removed back end's receive state and its partial messages (session lock held).
void dropRecvState(KlcSession *session, KlcAsockBackend *be)
{
   if (be->recvState == nullptr) {
      return;
   }
   uint64_t partial = KlcDestroyRecvState(be->recvState);
   be->recvState = nullptr;
   session->undeliveredRecvBytes -= std::min(session->undeliveredRecvBytes, partial);
   KLC_TRACE("%s: Dropped %zu partial message bytes on asock %d.\n", __func__,
             static_cast<size_t>(partial), be->asockID);
}

void recvDone(void *, int len, AsyncSocket *asock, void *clientData)
{
   auto *be = static_cast<KlcAsockBackend *>(clientData);
   // Read while the socket lock is still held: len bytes went to the message being read, the
   // spilled ones to the start of recvBuf.
   const bool direct = be->directRecv;
   be->directRecv = false;
   const bool planned = be->plannedRecv;
   be->plannedRecv = false;
   const int spilled = direct ? AsyncSocket_TakeSpill(asock) : 0;
   KlcAsockBackendIncRef(be);
   KlcSession *session = be->session;
   KlcAddRefSession(session, kKlcTagAsockBeRecvComplete, __func__);
   {
      SocketUnlocked unlocked(socketLock(be));
      bool dispatch = false;
      bool post = false;
      if (be->removed || be->asock != asock) {
         KLC_DEBUG("%s: Asock %d: Got receive callback when Asockbackend is already removed!\n",
                   __func__, be->asockID);
      } else {
         dispatchDataSockActivated(be, 1);
         KlcPassClock clock;
         KlcSessionLock guard(session);
         if (be->heartbeatArmed) {
            be->lastRecvTs = KlcNowUs();
         }
         bool other = session->activeIndex >= 0 && indexOf(session, be) != session->activeIndex;
         if (!session->negotiated.caps.concurrentTransports && other &&
             session->state == kKlcSessionEstablished) {
            KLC_TRACE("%s: Received data on non-active AsockBackend, ignored.\n", __func__);
         } else if (be->recvState == nullptr) {
            KLC_DEBUG("%s: recvState of Asock %d is NULL, the asock is probably down. Dropping the "
                      "receive.\n",
                      __func__, be->asockID);
         } else {
            if (KlcSessionIsAgentSide(session) && session->resumePending) {
               KlcOnAsockBackendConnected(session);
            }
            // Resuming or parsing can release the locks, and the back ends can go meanwhile:
            // the state stays with the parser until it returns.
            if (be->removed) {
               dropRecvState(session, be);
            } else if (KlcSessionIsUp(session) && session->state != kKlcSessionError) {
               uint32_t leftover = 0;
               uint8_t *data = be->recvBuf.get();
               const uint8_t *kept = nullptr; // where the leftover bytes are
               uint64_t total = direct ? static_cast<uint64_t>(spilled)
                                       : be->leftover + static_cast<uint64_t>(len);
               be->parsing = true;
               uint32_t parsed;
               if (planned) {
                  parsed = KlcTransportReceivePlannedAndAck(session, be->recvState, &be->recvPlan,
                                                            static_cast<uint64_t>(len), &kept,
                                                            &leftover);
               } else if (direct) {
                  parsed = KlcTransportReceiveDirectAndAck(
                      session, be->recvState, static_cast<uint64_t>(len), data, total, &leftover);
               } else {
                  parsed =
                      KlcTransportReceiveAndAck(session, be->recvState, data, total, &leftover);
               }
               be->parsing = false;
               if (be->removed) {
                  dropRecvState(session, be);
                  parsed = KLC_STATUS_CLOSED;
               }
               if (parsed == KLC_STATUS_SUCCESS && leftover != 0) {
                  memmove(data, kept != nullptr ? kept : data + total - leftover, leftover);
               }
               be->leftover = parsed == KLC_STATUS_SUCCESS ? leftover : 0;
               post = parsed == KLC_STATUS_SUCCESS;
            } else {
               KLC_DEBUG("%s: Session not up, canceling receives\n", __func__);
               if (AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr) != ASOCKERR_SUCCESS) {
                  KLC_ERROR("%s: Failed to cancel further Asyncsocket recvs\n", __func__);
                  dispatch |= KlcSessionErrorHandler(session, KLC_STATUS_CLOSED);
               }
            }
         }
      }
      // A laid-out receive that is not posted again must end here: the socket would otherwise
      // take the next bytes into the same pieces, whose buffers the parse handed on.
      if (planned && !post && be->asock == asock &&
          AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr) != ASOCKERR_SUCCESS) {
         KLC_ERROR("%s: Failed to cancel further Asyncsocket recvs\n", __func__);
      }
      // The parse above already ran the send pass its bytes called for.
      if (post) {
         KlcStatus status = KlcAsockBackendRecv(session, be);
         if (status != KLC_STATUS_SUCCESS) {
            {
               KlcSessionLock guard(session);
               dispatch |= KlcSessionErrorHandler(session, status);
            }
            KlcDispatchSendQueues(session, kKlcTriggerTpRecvCompl);
         }
      }
      if (dispatch) {
         KlcDispatchEvents(session->instance);
      }
      // Released before the socket lock is taken back (see sendDone).
      KlcReleaseSession(session, kKlcTagAsockBeRecvComplete, __func__);
      KlcAsockBackendDecRef(be);
   }
}

void socketError(int error, AsyncSocket *asock, void *clientData)
{
   auto *be = static_cast<KlcAsockBackend *>(clientData);
   KlcAsockBackendIncRef(be);
   if (be->removed || be->asock != asock) {
      KLC_DEBUG("%s: Asock %d: Got error callback when Asockbackend is already removed!\n",
                __func__, be->asockID);
      KlcAsockBackendDecRef(be);
      return;
   }
   KLC_WARN("%s: Error: %d Asock: %p\n", __func__, error, static_cast<void *>(asock));
   if (error == ASOCKERR_GENERIC) {
      KLC_WARN("Received generic Asyncsocket error, error:%d.\n",
               AsyncSocket_GetGenericErrno(asock));
   }
   KlcSession *session = be->session;
   KlcAddRefSession(session, kKlcTagAsockBeErrorHandler, __func__);
   {
      SocketUnlocked unlocked(socketLock(be));
      KlcMultiAsockBackendErrorHandler(error, be);
      // Released before the socket lock is taken back (see sendDone).
      KlcReleaseSession(session, kKlcTagAsockBeErrorHandler, __func__);
      KlcAsockBackendDecRef(be);
   }
}

} // namespace

KlcAsockBackendSocketGuard::KlcAsockBackendSocketGuard(const KlcAsockBackend *be)
    : lock_(be->asockLock)
{
   if (lock_ != nullptr) {
      MXUser_AcquireRecLock(lock_);
   }
}

KlcAsockBackendSocketGuard::~KlcAsockBackendSocketGuard()
{
   if (lock_ != nullptr) {
      MXUser_ReleaseRecLock(lock_);
   }
}

void KlcAsockBackendIncRef(KlcAsockBackend *be)
{
   be->refCount.fetch_add(1);
}

void KlcAsockBackendDecRef(KlcAsockBackend *be)
{
   uint32_t left = be->refCount.fetch_sub(1) - 1;
   if (left == 1) {
      // Only the open socket's own reference is left: the socket goes, then the object.
      closeSocket(be);
      left = be->refCount.fetch_sub(1) - 1;
   }
   if (left == 0) {
      freeBackend(be);
   }
}

uint32_t KlcGetNumAsockBackends(KlcSession *session)
{
   if (session == nullptr) {
      return 0;
   }
   KlcSessionLock guard(session);
   return session->numAsockBackends;
}

KlcAsockBackend *KlcGetTCPAsockBackend(KlcSession *session)
{
   return find(session, [](KlcAsockBackend *be) { return be->desc.isControlAsock; });
}

KlcAsockBackend *KlcGetTOLMAsockBackend(KlcSession *session)
{
   return find(session, [](KlcAsockBackend *be) { return !be->desc.isControlAsock; });
}

KlcAsockBackend *KlcGetControlAsockBackend(KlcSession *session)
{
   return KlcGetTCPAsockBackend(session);
}

KlcAsockBackend *KlcGetActiveAsockBackend(KlcSession *session)
{
   KlcSessionLock guard(session);
   return refAt(session, session->activeIndex);
}

KlcAsockBackend *KlcGetDefaultDataAsockBackend(KlcSession *session)
{
   KlcSessionLock guard(session);
   return refAt(session, static_cast<int32_t>(session->numAsockBackends) - 1);
}

KlcAsockBackend *KlcGetAsockBackend(KlcSession *session)
{
   KlcSessionLock guard(session);
   KlcAsockBackend *be = currentLocked(session);
   if (be != nullptr) {
      KlcAsockBackendIncRef(be);
   }
   return be;
}

KlcAsockBackend *KlcGetAsockBackendFromAsock(KlcSession *session, AsyncSocket *asock)
{
   return find(session, [asock](KlcAsockBackend *be) { return be->asock.load() == asock; });
}

KlcAsockBackend *KlcGetAsockBackendFromAsockID(KlcSession *session, int32_t asockID)
{
   if (asockID == 0) {
      return nullptr;
   }
   return find(session, [asockID](KlcAsockBackend *be) { return be->asockID == asockID; });
}

void KlcSetActiveAsockBackend(KlcSession *session, AsyncSocket *asock)
{
   KlcSessionLock guard(session);
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      if (session->asockBackends[i]->asock == asock) {
         session->activeIndex = static_cast<int32_t>(i);
      }
   }
}

bool KlcHasActiveAsockBackend(KlcSession *session)
{
   KlcSessionLock guard(session);
   return session->activeIndex >= 0 &&
          static_cast<uint32_t>(session->activeIndex) < session->numAsockBackends;
}

bool KlcIsActiveAsockBackendTCP(KlcSession *session)
{
   KlcSessionLock guard(session);
   return session->activeIndex >= 0 &&
          static_cast<uint32_t>(session->activeIndex) < session->numAsockBackends &&
          session->asockBackends[session->activeIndex]->desc.isControlAsock;
}

void KlcMarkAllAsockBackendsAsData(KlcSession *session)
{
   KlcSessionLock guard(session);
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      session->asockBackends[i]->desc.isDataAsock = true;
   }
}

void KlcMsgAssignAsockBe(KlcMsg *msg)
{
   KlcSession *session = msg->channel->session;
   if (!KlcSessionIsMultiProtocol(session) || msg->sendAsockID != 0) {
      return;
   }
   if (msg->pinTransport == kKlcPinTcp || msg->pinTransport == kKlcPinTolm) {
      KlcAsockBackend *be = msg->pinTransport == kKlcPinTcp ? KlcGetTCPAsockBackend(session)
                                                            : KlcGetTOLMAsockBackend(session);
      if (be != nullptr) {
         msg->sendAsockID = be->asockID;
         KlcAsockBackendDecRef(be);
      }
      return;
   }
   KlcSessionLock guard(session);
   if (KlcAsockBackend *be = currentLocked(session)) {
      msg->sendAsockID = be->asockID;
   }
}

KlcStatus KlcAddAsockBackend(KlcSession *session, const KlcAsockBackendDesc *desc)
{
   if (desc->asock == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   if (desc->isControlAsock) {
      if (KlcAsockBackend *old = KlcGetControlAsockBackend(session)) {
         KLC_WARN("%s: Found existing asock backend with control asock:%p, asockID:%d. Removing "
                  "all backends before adding a new control asock:%p, asockID:%d\n",
                  __func__, static_cast<void *>(old->asock.load()), old->asockID,
                  static_cast<void *>(desc->asock), AsyncSocket_GetID(desc->asock));
         KlcMultiAsockBackendErrorHandler(ASOCKERR_REMOTEDISCONNECT, old);
         KlcAsockBackendDecRef(old);
      }
   }
   int claim = KlcRawChannelClaimAsock(session, desc);
   if (claim != kKlcRawNotClaimed) {
      return claim == kKlcRawClaimed ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
   }
   auto *be = new KlcAsockBackend();
   bool forced = false;
   {
      KlcSessionLock guard(session);
      const char *failure = nullptr;
      if (!KlcSessionIsMultiProtocol(session)) {
         KLC_ERROR("%s: Can not add asockBackend, KlcSession is not set up with MultiProtocol "
                   "transport flag.\n",
                   __func__);
         failure = "Failure";
      } else if (session->numAsockBackends >= kKlcMaxAsockBackends) {
         KLC_ERROR("%s: No more asockBackends can be added.\n", __func__);
         failure = "Failure";
      }
      if (failure != nullptr) {
         KLC_INFO("KlcAddAsockBackend: %s\n", failure);
         delete be;
         return KLC_STATUS_FAILURE;
      }
      be->desc = *desc;
      if (KlcSessionIsAgentSide(session)) {
         be->desc.isDataAsock = false;
      }
      be->asock = desc->asock;
      be->asockLock = desc->asockLock;
      be->asockID = AsyncSocket_GetID(desc->asock);
      SocketStats probe{};
      be->measuresItself = desc->isEndToEndConnection &&
                           AsyncSocket_GetNetworkStats(desc->asock, &probe) == ASOCKERR_SUCCESS;
      be->recvState = KlcAllocRecvState(be->asockID);
      be->session = session;
      KlcAddRefSession(session, kKlcTagAsockBeSessionParent, __func__);
      be->lastRecvTs = be->lastSendTs = KlcNowUs();
      if (desc->rawChannelNonce != 0) {
         session->rawChannelNonce = desc->rawChannelNonce;
      }
      KlcAsockBackendIncRef(be); // the array's
      session->asockBackends[session->numAsockBackends++] = be;
      if (KlcSessionIsAgentSide(session)) {
         if (desc->isControlAsock) {
            session->connectionTag = desc->connectionTag;
         }
         if (session->transportDown) {
            session->resumePending = true;
         }
      }
      if (session->state == kKlcSessionEstablished &&
          session->negotiated.caps.concurrentTransports && !desc->isControlAsock &&
          !session->transportDown) {
         KLC_INFO("Requesting a ForceSwitch for session: %p, asock: %d (%p).\n",
                  static_cast<void *>(session), be->asockID, static_cast<void *>(desc->asock));
         forced = KlcDataTransportsSwitch_ForceSwitch(session);
      }
      if (!KlcSessionIsAgentSide(session) && !forced && be->desc.isDataAsock) {
         session->activeIndex = static_cast<int32_t>(session->numAsockBackends) - 1;
         KLC_INFO("%s: KlcSession: %p, activeAsockBackendIndex: %d\n", __func__,
                  static_cast<void *>(session), session->activeIndex);
         if (session->transportDown) {
            KlcEnableBandwidthEstimation(session);
            KlcOnAsockBackendConnected(session);
         }
      }
      if (session->qosPolicyEnabled && session->qosPolicySet) {
         if (desc->isControlAsock) {
            KlcMultiAsockBackendApplyTCPDscpValue(session, KlcSessionIsAgentSide(session));
         } else {
            KlcMultiAsockBackendApplyUDPDscpValue(session, KlcSessionIsAgentSide(session));
         }
      }
   }
   // The socket's own settings are made outside the session lock (the socket's callbacks take
   // the session lock under the socket's), under the socket's lock, unless the back end was
   // removed and its socket handed over to be closed meanwhile.
   if (be->asockLock != nullptr) {
      MXUser_AcquireRecLock(be->asockLock);
   }
   if (AsyncSocket *asock = be->asock.load()) {
      AsyncSocket_SetCloseOptions(asock, kCloseFlushWaitMs, nullptr);
      AsyncSocket_SetSendLowLatencyMode(asock, true);
      AsyncSocket_UseNodelay(asock, true);
      AsyncSocket_SetErrorFn(asock, socketError, be);
   }
   if (be->asockLock != nullptr) {
      MXUser_ReleaseRecLock(be->asockLock);
   }
   KLC_INFO("KlcAddAsockBackend: %s\n", "Success");
   KlcStatus status = KlcAsockBackendRecv(session, be);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_DEBUG("%s: Failed KlcAsockBackendRecv\n", __func__);
   }
   KlcAsockBackendDecRef(be);
   return status;
}

KlcStatus KlcAsockBackendRecv(KlcSession *session, KlcAsockBackend *be)
{
   // Inside a large payload the read goes to the message itself and saves the copy; the bytes
   // after the payload that the same read takes land in recvBuf.
   uint8_t *target = nullptr;
   uint64_t targetLen = 0;
   bool planned = false;
   {
      KlcSessionLock guard(session);
      if (be->leftover == 0 && be->recvState != nullptr && !be->removed && !be->parsing) {
         planned =
             !be->scatterRefused &&
             be->recvPlan.plan(session, be->recvState, be->recvBuf.get(), kKlcAsockRecvBufBytes);
         if (!planned) {
            target = KlcRecvDirectTarget(session, be->recvState, &targetLen);
         }
      }
   }
   KlcAsockBackendSocketGuard socketGuard(be);
   AsyncSocket *asock = be->asock.load();
   if (be->removed || asock == nullptr) {
      KLC_DEBUG("%s: asockBe already removed, asock id - %d\n", __func__, be->asockID);
      return KLC_STATUS_SUCCESS;
   }
   if (planned) {
      const std::vector<iovec> &pieces = be->recvPlan.pieces();
      be->plannedRecv = true;
      int err = AsyncSocket_RecvPartialScatter(asock, pieces.data(),
                                               static_cast<int>(pieces.size()), recvDone, be);
      if (err == ASOCKERR_SUCCESS) {
         return KLC_STATUS_SUCCESS;
      }
      be->plannedRecv = false;
      be->recvPlan.drop();
      if (err != ASOCKERR_INVALID) {
         return KLC_STATUS_TRANSPORT_ERROR;
      }
      // No scattered reads on this socket: this read is a plain one, the next ones may still
      // land in the message being read.
      be->scatterRefused = true;
   }
   if (target != nullptr) {
      be->directRecv = true;
      int err = AsyncSocket_RecvPartialWithSpill(
          asock, target, static_cast<int>(targetLen), be->recvBuf.get(),
          static_cast<int>(kKlcAsockRecvBufBytes), recvDone, be);
      if (err == ASOCKERR_SUCCESS) {
         return KLC_STATUS_SUCCESS;
      }
      be->directRecv = false;
      if (err != ASOCKERR_INVALID) {
         return KLC_STATUS_TRANSPORT_ERROR;
      }
   }
   int room = static_cast<int>(kKlcAsockRecvBufBytes - be->leftover);
   if (AsyncSocket_RecvPartial(asock, be->recvBuf.get() + be->leftover, room, recvDone, be) !=
       ASOCKERR_SUCCESS) {
      return KLC_STATUS_TRANSPORT_ERROR;
   }
   return KLC_STATUS_SUCCESS;
}

KlcStatus KlcMultiAsockBackendSend(void *buf, uint64_t len, KlcSendBatch *batch, void *cd)
{
   auto *session = static_cast<KlcSession *>(cd);
   auto bytes = static_cast<int64_t>(batch->total);
   KlcIncrementSessionSentProtocolBytes(session, batch->asockID, bytes);
   KlcAsockBackend *be = KlcGetAsockBackendFromAsockID(session, batch->asockID);
   if (be != nullptr) {
      bool tried = false;
      int err = ASOCKERR_SUCCESS;
      {
         // The socket stays valid while its lock is held: a removal on another thread closes
         // it only afterwards.
         KlcAsockBackendSocketGuard socketGuard(be);
         AsyncSocket *asock = be->asock.load();
         if (asock != nullptr && !be->removed) {
            tried = true;
            auto *rec = new SendRec{{}, be, batch, len}; // takes the lookup's reference
            // The socket can complete the send or report an error from inside the call, and
            // the error removes the back ends: this call keeps its own reference until it
            // returns.
            KlcAsockBackendIncRef(be);
            if (batch->buf == nullptr) {
               // Pieces where the socket takes them, else the batch's bytes in one buffer.
               err = AsyncSocket_SendPieces(asock, batch->pieces.data(),
                                            static_cast<int>(batch->pieces.size()), sendDone, rec);
               if (err == ASOCKERR_INVALID) {
                  KlcFlattenSendBatch(batch);
                  buf = batch->buf;
               }
            }
            if (batch->buf != nullptr) {
               err = AsyncSocket_Send(asock, buf, static_cast<int>(len), sendDone, rec);
            }
            if (err != ASOCKERR_SUCCESS) {
               KLC_ERROR("%s: Could not send data, asock: %d (%p) due to transport error\n",
                         __func__, be->asockID, static_cast<void *>(asock));
               delete rec;
               KlcAsockBackendDecRef(be);
            } else {
               be->lastSendTs = KlcNowUs();
            }
         }
      }
      KlcAsockBackendDecRef(be);
      if (tried) {
         if (err == ASOCKERR_SUCCESS) {
            return KLC_STATUS_SUCCESS;
         }
         KlcIncrementSessionSentProtocolBytes(session, batch->asockID, -bytes);
         return KLC_STATUS_FAILURE;
      }
   }
   if (!session->negotiated.mpt) {
      KLC_DEBUG("%s: SessionID:%d: No valid AsockBackend and channel resync is off. Could not "
                "send data.\n",
                __func__, session->sessionId);
      KlcIncrementSessionSentProtocolBytes(session, batch->asockID, -bytes);
      return KLC_STATUS_NOT_FOUND;
   }
   KLC_DEBUG("%s: SessionID:%d: No valid AsockBackend. Pretend it's immediately sent and complete "
             "SendCb now.\n",
             __func__, session->sessionId);
   if (KlcIsCancelSafeSend(session)) {
      KLCLIB_SessionTransportCancelSafeSendComplete(batch, KLC_STATUS_SUCCESS, buf, len);
   } else {
      KLCLIB_SessionTransportSendComplete(batch, KLC_STATUS_SUCCESS, buf, len);
   }
   return KLC_STATUS_SUCCESS;
}

KlcStatus KlcMultiAsockBackendGetNwStats(void *cd, KlcNetworkStats *stats)
{
   auto *session = static_cast<KlcSession *>(cd);
   *stats = KlcNetworkStats{};
   KlcAsockBackend *be;
   {
      KlcSessionLock guard(session);
      be = currentLocked(session);
      if (be == nullptr) {
         return KLC_STATUS_NOT_FOUND;
      }
      stats->transportTag = be->desc.transportTag;
      if (!be->desc.isEndToEndConnection) {
         if (session->bwd != nullptr) {
            stats->bandwidth = KlcBandwidthDetection_GetImmediateBandwidth(
                session->bwd, kKlcBwdMultiplier | kKlcBwdFloor);
            stats->rtt = KlcBandwidthDetection_GetSmoothedRTT(session->bwd);
         }
         return KLC_STATUS_SUCCESS;
      }
      // The socket's own figures are read outside the session lock.
      KlcAsockBackendIncRef(be);
   }
   KlcStatus status = KLC_STATUS_SUCCESS;
   SocketStats s{};
   int err = AsyncSocket_GetNetworkStats(be->asock.load(), &s);
   if (err != ASOCKERR_SUCCESS) {
      KLC_TRACE("Failed to get network stats from AsyncSocket, AsockErr : %d\n", err);
      status = KLC_STATUS_FAILURE;
   } else {
      // A round trip below 1 ms counts as 1 ms: the estimate never divides by zero.
      double rttMs = std::max<uint32_t>(s.words[1], 1);
      stats->bandwidth = s.words[0] / (rttMs * 0.001);
      stats->rtt = rttMs * 0.001;
      stats->jitter = s.words[2] * 0.001;
      stats->packetLoss = s.packetLoss;
      stats->inFlight1 = s.words[3];
      stats->inFlight2 = s.words[4];
   }
   KlcAsockBackendDecRef(be);
   return status;
}

bool KlcAsockBackendStatsFromDetector(KlcSession *session)
{
   if (session->transportBe.getNetworkStats != KlcMultiAsockBackendGetNwStats) {
      return false;
   }
   KlcSessionLock guard(session);
   const KlcAsockBackend *be = currentLocked(session);
   return be != nullptr && !be->desc.isEndToEndConnection;
}

void KlcMultiAsockBackendCancelRecv(void *cd)
{
   auto *session = static_cast<KlcSession *>(cd);
   KlcAsockBackend *be = KlcGetAsockBackend(session);
   if (be == nullptr) {
      return;
   }
   AsyncSocket *asock = be->asock.load();
   if (asock != nullptr &&
       AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr) != ASOCKERR_SUCCESS) {
      KLC_ERROR("%s: Failed to cancel further Asyncsocket recvs\n", __func__);
   }
   KlcAsockBackendDecRef(be);
}

void KlcMultiAsockBackendClose(void *cd)
{
   auto *session = static_cast<KlcSession *>(cd);
   KlcSetSessionCloseReason(session, KLC_SESSION_CLOSE_NORMAL);
   KlcRemoveAllAsockBackends(session, false);
   KlcDisableBandwidthEstimation(session);
   if (session->negotiated.caps.concurrentTransports) {
      KlcDataTransportSwitch_Stop(session);
   }
}

void KlcMultiAsockBackendCloseOnSessionError(KlcSession *session)
{
   KlcUnlockAll unlocked(session->lock);
   KlcMultiAsockBackendClose(session);
}

void KlcMultiAsockBackendErrorHandler(int error, KlcAsockBackend *be)
{
   KlcSession *session = be->session;
   uint32_t removed;
   bool notify;
   bool dispatch = false;
   KlcAsockBackendDesc desc;
   {
      KlcSessionLock guard(session);
      KlcOnAsockBackendDisconnected(session);
      KlcSetSessionCloseReason(session, error == ASOCKERR_REMOTEDISCONNECT
                                            ? KLC_SESSION_CLOSE_NORMAL
                                            : KLC_SESSION_CLOSE_NETWORK_DISCONNECT);
      removed = KlcRemoveAllAsockBackends(session, true);
      KlcDisableBandwidthEstimation(session);
      notify = KlcIsErrorNotificationNeeded(session, &dispatch);
      if (notify && !session->negotiated.mpt) {
         // Without network continuity the lost transport ends the session.
         dispatch |= KlcSessionErrorHandler(session, error == ASOCKERR_REMOTEDISCONNECT
                                                         ? KLC_STATUS_CLOSED
                                                         : KLC_STATUS_TRANSPORT_ERROR);
      }
      desc = be->desc;
      be->desc.asockErrorCb = nullptr;    // told once
      dispatch |= session->pendingEvents; // the pause events queued above
      session->pendingEvents = false;
   }
   if (removed != 0 && notify && desc.asockErrorCb != nullptr) {
      desc.asockErrorCb(error, 0, static_cast<uint32_t>(session->sessionId),
                        desc.asockErrorClientData);
   }
   if (dispatch) {
      KlcDispatchEvents(session->instance);
   }
}

uint32_t KlcRemoveAllAsockBackends(KlcSession *session, bool socketError)
{
   {
      KlcUnlockAll unlocked(session->lock);
      if (KlcSessionIsAgentSide(session)) {
         KlcStopCtrlKeepAlive(session);
      }
      if (session->negotiated.caps.heartbeats) {
         KlcMultiAsockBackendStopKeepaliveTimeout(session);
      }
   }
   std::vector<KlcAsockBackend *> gone;
   {
      KlcSessionLock guard(session);
      if (!KlcSessionIsAgentSide(session) && socketError && session->activeIndex >= 0 &&
          static_cast<uint32_t>(session->activeIndex) < session->numAsockBackends) {
         KlcAsockBackend *active = session->asockBackends[session->activeIndex];
         if (active->desc.isControlAsock && active->asock.load() != nullptr &&
             KlcIsPeerRejected(active->asock.load())) {
            session->closeReason = KLC_SESSION_CLOSE_PEER_REJECTED;
         }
      }
      for (uint32_t i = 0; i < session->numAsockBackends; i++) {
         gone.push_back(session->asockBackends[i]);
         session->asockBackends[i] = nullptr;
      }
      session->numAsockBackends = 0;
      session->activeIndex = -1;
      session->dataSockNotificationWanted = true; // the next data socket becomes active
      if (session->negotiated.caps.concurrentTransports) {
         KlcDataTransportSwitch_ResetCurrentSwitchCount(session);
      }
      for (KlcAsockBackend *be : gone) {
         if (AsyncSocket *asock = be->asock.load()) {
            AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr);
         }
         if (!be->parsing) {
            dropRecvState(session, be);
         }
         be->removed = true;
         KLC_INFO("%s: Removing AsockBe (asockId %d) refcount %u\n", __func__, be->asockID,
                  be->refCount.load());
         be->heartbeatArmed = false;
      }
   }
   {
      KlcUnlockAll unlocked(session->lock);
      for (KlcAsockBackend *be : gone) {
         // Sends still queued on the socket hold references: closing it hands them back (after
         // the flush wait), so the object goes with its last user.
         AsyncSocket *asock = be->asock.exchange(nullptr);
         if (asock != nullptr) {
            KLC_INFO("%s: Doing AsyncSocket_Close() for asock %d session %u\n", __func__,
                     be->asockID, static_cast<uint32_t>(session->sessionId));
            AsyncSocket_Close(asock);
         }
         KlcAsockBackendDecRef(be);
      }
   }
   KLC_INFO("%s: Done, numAsockBeRemoved: %d\n", __func__, static_cast<int>(gone.size()));
   return static_cast<uint32_t>(gone.size());
}

void KlcOnAsockBackendDisconnected(KlcSession *session)
{
   KlcSessionLock guard(session);
   session->transportDown = true;
   session->resumePending = false;
   KlcPurgeSendTree(session);
   if (!session->negotiated.mpt) {
      return;
   }
   KLC_INFO("%s: Purging sendQueues of channels that have declined NC, sessionId: %d\n", __func__,
            session->sessionId);
   {
      KlcInstanceLock instanceGuard(session->instance);
      KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
         if ((c->flags & kKlcChannelFlagDeclineNc) != 0) {
            KlcPurgeSendQueue(c);
            KlcPurgeMptSendQueue(c);
         }
      });
   }
   KlcQueuePauseResumeEvents(session, kKlcEvChannelOnPause);
   session->pendingEvents = true;
}

void KlcOnAsockBackendConnected(KlcSession *session)
{
   KlcSessionLock guard(session);
   if (!session->transportDown || !KlcSessionIsUp(session)) {
      return;
   }
   session->resumePending = false;
   if (!session->negotiated.mpt) {
      session->transportDown = false;
      return;
   }
   KLC_INFO("%s:START negotiatedDoChannelResync=%s asockXBeDown=%s\n", __func__,
            KlcBoolText(session->negotiated.caps.channelResync),
            KlcBoolText(session->transportDown));
   session->reconnectCount++;
   if (!KlcSessionIsAgentSide(session) && session->ctrlChannel != nullptr) {
      session->transportDown = false; // the duplicate acknowledgement needs a transport
      KlcSendChannelMPTDupAckNow(session->ctrlChannel, kKlcPinDefault);
      session->transportDown = true;
   }
   KlcQueuePauseResumeEvents(session, kKlcEvChannelOnResume);
   session->pendingEvents = true;
   KlcNewAsockBackendConnected(session);
}

void KlcIncrementSessionSentProtocolBytes(KlcSession *session, int32_t asockID, int64_t bytes)
{
   if (bytes == 0) {
      return;
   }
   KlcSessionLock guard(session);
   session->protocolBytesSent += static_cast<uint64_t>(bytes);
   KlcAsockBackend *be = nullptr;
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      if (session->asockBackends[i]->asockID == asockID) {
         be = session->asockBackends[i];
      }
   }
   if (be != nullptr) {
      (be->desc.isControlAsock ? session->tcpSentBytes : session->udpSentBytes) +=
          static_cast<uint64_t>(bytes);
   }
   bool feeds = be != nullptr ? !be->measuresItself : !session->config.disableBandwidthDetection;
   if (feeds && bytes > 0 && session->bwd != nullptr) {
      KlcBandwidthDetection_OnBytesSent(session->bwd, static_cast<uint64_t>(bytes));
   }
}

void KlcIncrementSessionRecvedProtocolBytes(KlcSession *session, int32_t asockID, int64_t bytes)
{
   if (bytes == 0) {
      return;
   }
   KlcSessionLock guard(session);
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      KlcAsockBackend *be = session->asockBackends[i];
      if (be->asockID == asockID) {
         (be->desc.isControlAsock ? session->tcpRecvedBytes : session->udpRecvedBytes) +=
             static_cast<uint64_t>(bytes);
      }
   }
}

uint32_t *KlcRefAsockBeMsgSeqEntry(KlcAsockBackend *be, uint32_t channelId)
{
   return &be->msgSeqMap[channelId];
}

void KlcAsockBackendCleanupChannelRecvMessages(KlcSession *session)
{
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      if (session->asockBackends[i]->recvState != nullptr) {
         KlcRecvStateCleanupRecvMessages(session, session->asockBackends[i]->recvState);
      }
   }
}

KlcStatus KlcMultiAsockBackendGetAuxiliaryFlowInfo(void *cd, void *info, uint32_t)
{
   auto *session = static_cast<KlcSession *>(cd);
   KlcAsockBackend *be = KlcGetAsockBackend(session);
   if (be == nullptr || be->desc.getAuxiliaryFlowInfo == nullptr) {
      if (be != nullptr) {
         KlcAsockBackendDecRef(be);
      }
      return KLC_STATUS_NOT_FOUND;
   }
   auto *out = static_cast<KlcAuxiliaryFlowInfo *>(info);
   *out = KlcAuxiliaryFlowInfo{};
   KlcAuxiliaryFlowInfo got{};
   uint32_t size = sizeof got;
   KlcStatus status = KLC_STATUS_SUCCESS;
   if (!be->desc.getAuxiliaryFlowInfo(be->desc.auxFlowClientData, &got, &size, 0)) {
      status = KLC_STATUS_NOT_FOUND;
   } else if (got.hmacKeyLength > 32) {
      KLC_ERROR("HMAC key too big (%u) for AuxiliaryFlowInfo\n", got.hmacKeyLength);
      status = KLC_STATUS_FAILURE;
   } else if (strnlen(got.destination, sizeof got.destination) > 256) {
      KLC_ERROR("dest string too big (%zu) for AuxiliaryFlowInfo\n",
                strnlen(got.destination, sizeof got.destination));
      status = KLC_STATUS_FAILURE;
   } else if (strnlen(got.hmacAlgorithm, sizeof got.hmacAlgorithm) > 32) {
      KLC_ERROR("HMAC algo string too big (%zu) for AuxiliaryFlowInfo\n",
                strnlen(got.hmacAlgorithm, sizeof got.hmacAlgorithm));
      status = KLC_STATUS_FAILURE;
   } else {
      *out = got;
   }
   KlcAsockBackendDecRef(be);
   return status;
}

void *KlcMultiAsockBackendGetSslCtx(void *cd)
{
   auto *session = static_cast<KlcSession *>(cd);
   KlcAsockBackend *be = KlcGetAsockBackend(session);
   if (be == nullptr) {
      return nullptr;
   }
   void *ctx =
       be->desc.getSslContext != nullptr ? be->desc.getSslContext(be->desc.sslClientData) : nullptr;
   KlcAsockBackendDecRef(be);
   return ctx;
}

AsyncSocket *KlcMultiAsockBackendTcpConnect(KlcSession *session, void *channel, void *request,
                                            uint8_t serialNo)
{
   KlcAsockBackend *be = KlcGetAsockBackend(session);
   if (be == nullptr || be->desc.tcpConnect == nullptr) {
      if (be != nullptr) {
         KlcAsockBackendDecRef(be);
      }
      return nullptr;
   }
   KLC_INFO("%s: Tcp raw channel connect: asock %d, nonce %s\n", __func__, be->asockID,
            KlcRedactedNonce(session->rawChannelNonce).c_str());
   AsyncSocket *asock = nullptr;
   {
      KlcUnlockAll unlocked(session->lock);
      asock = be->desc.tcpConnect(be->desc.tcpConnectClientData, channel, request,
                                  session->rawChannelNonce, serialNo);
   }
   if (asock == nullptr) {
      KLC_ERROR("%s: connect failed\n", __func__);
   }
   KlcAsockBackendDecRef(be);
   return asock;
}

std::string KlcRedactedNonce(uint32_t nonce)
{
   char text[16];
   snprintf(text, sizeof text, "0x%04x****", nonce >> 16);
   return text;
}

KlcStatus KlcMultiAsockBackendGetSetupMsg(void *cd, void **msg, uint32_t *len)
{
   auto *session = static_cast<KlcSession *>(cd);
   KlcAsockBackend *be = KlcGetAsockBackend(session);
   KlcStatus status = KLC_STATUS_FAILURE;
   if (be != nullptr && be->desc.getSetupMsg != nullptr) {
      constexpr uint32_t kRoom = 4096;
      auto *buf = static_cast<uint8_t *>(malloc(kRoom));
      uint32_t used = kRoom;
      if (buf != nullptr && be->desc.getSetupMsg(be->desc.auxFlowClientData, buf, &used) &&
          used <= kRoom) {
         *msg = buf;
         *len = used;
         status = KLC_STATUS_SUCCESS;
      } else {
         free(buf);
      }
   }
   if (status != KLC_STATUS_SUCCESS) {
      KLC_ERROR("%s: failed to obtain tolm setup message\n", __func__);
   }
   if (be != nullptr) {
      KlcAsockBackendDecRef(be);
   }
   return status;
}

KlcStatus KlcMultiAsockBackendVerifySetupMsg(void *cd, const void *asock)
{
   auto *session = static_cast<KlcSession *>(cd);
   KlcAsockBackend *be = KlcGetAsockBackend(session);
   int rc = -1;
   if (be != nullptr && be->desc.verifySetupMsg != nullptr) {
      rc = be->desc.verifySetupMsg(static_cast<AsyncSocket *>(const_cast<void *>(asock)),
                                   be->desc.verifyClientData, 0);
   }
   if (rc != 0) {
      KLC_ERROR("%s: failed to initiate tolm setup message verification: %d\n", __func__, rc);
   }
   if (be != nullptr) {
      KlcAsockBackendDecRef(be);
   }
   return rc == 0 ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
}

void KlcMultiAsockBackendInstall(KlcSession *session)
{
   KlcTransportBe &t = session->transportBe;
   KLC_INFO("Multi-Protocol TransportBe. Overwriting TransportBackend function pointers with "
            "KlcMultiAsockBackend function pointers.\n");
   t.clientData = session;
   t.send = KlcMultiAsockBackendSend;
   t.recv = nullptr;
   t.close = KlcMultiAsockBackendClose;
   t.getNetworkStats = KlcMultiAsockBackendGetNwStats;
   t.cancelRecv = KlcMultiAsockBackendCancelRecv;
   t.getAuxiliaryFlowInfo = KlcMultiAsockBackendGetAuxiliaryFlowInfo;
   t.getSetupMsg = KlcMultiAsockBackendGetSetupMsg;
   t.verifySetupMsg = KlcMultiAsockBackendVerifySetupMsg;
   t.getSslContext = KlcMultiAsockBackendGetSslCtx;
   session->activeIndex = -1;
   session->dataSockNotificationWanted = true;
}

KlcStatus KLCLIB_AddAsockBackend(KlcSessionHandle handle, const KlcAsockBackendDesc *desc)
try {
   if (desc == nullptr) {
      KLC_ERROR("asockBackend is NULL, can not Add.\n");
      return KLC_STATUS_INVALID_ARG;
   }
   auto *session =
       KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status = KlcAddAsockBackend(session, desc);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_ERROR("Failed to add asockBackend, status: %d\n", static_cast<int>(status));
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_AsockBackendErrorHandler(int error, AsyncSocket *asock, KlcSessionHandle handle)
try {
   auto *session =
       KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status = KLC_STATUS_SUCCESS;
   if (!KlcSessionIsMultiProtocol(session)) {
      KLC_WARN("Multi-protocol not enabled. Skipping MultiAsockErrorHandler.\n");
      status = KLC_STATUS_FAILURE;
   } else {
      KlcAsockBackend *be = KlcGetAsockBackendFromAsock(session, asock);
      if (be == nullptr) {
         be = KlcGetAsockBackend(session);
      }
      if (be != nullptr) {
         KlcMultiAsockBackendErrorHandler(error, be);
         KlcAsockBackendDecRef(be);
      }
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}
