// Raw channels: the client's accept and connect (TCP through the Flarn layer, Tolm through the
// FEC connector), the agent's claim of an incoming TCP socket, receiving, sending, socket errors
// and closing.

#include "klcRawChannel.h"

#include "asyncSocketBase.h"
#include "asyncsocket.h"
#include "klcAsockBackend.h"
#include "klcChannel.h"
#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcOpenChan.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcTransport.h"
#include "klcWire.h"
#include "userlock.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Gives a channel a socket of its own and carries bytes, send completions and failures between
// that socket and the channel's events. On the client, an accept starts a connect and parks the
// unfinished socket in listenAsock until KLCLIB_RawChanConnectCb or tolmConnectCb moves it to
// asock; a listening record gets its socket from KlcRawChannelClaimAsock. After that rawRecvDone
// delivers data and starts the next receive, and rawSendDone settles what KlcRawChannelSend
// counted. Socket callbacks carry a channel handle, resolve it to a reference and release that
// reference last. The socket's lock ranks before the session lock, so callbacks let go of the
// former before taking the latter, and KlcRawChannelSend and tolmConnect drop the session lock
// around socket work.
std::atomic<KlcRawTolmConnectFn> gTolmConnector{nullptr};

// Travels with one AsyncSocket_Send as its client data. The completion callback deletes it, or the
// sender does when the send is refused, so exactly one of the two frees it. It names the channel
// by handle because the channel may be gone when the send completes.
struct RawSendRec {
   KlcChannelHandle channel;
   void *buf;
   uint32_t len;
   uint32_t msgId;
   void *clientData;
};

// Every hold this thread has on the raw socket's lock is released in the scope.
class RawSocketUnlocked {
 public:
   explicit RawSocketUnlocked(MXUserRecLock *lock)
   {
      // The lock is recursive, so one release may not free it. A thread that holds it twice leaves
      // the loop with holds_ at 2, and the destructor takes it twice again, giving the caller back
      // the depth it had. A null lock or one this thread does not hold leaves holds_ at 0, and the
      // destructor then does nothing.
      while (lock != nullptr && MXUser_IsCurThreadHoldingRecLock(lock)) {
         MXUser_ReleaseRecLock(lock);
         holds_++;
      }
      lock_ = lock;
   }
   ~RawSocketUnlocked()
   {
      for (int i = 0; i < holds_; i++) {
         MXUser_AcquireRecLock(lock_);
      }
   }
   RawSocketUnlocked(const RawSocketUnlocked &) = delete;
   RawSocketUnlocked &operator=(const RawSocketUnlocked &) = delete;

 private:
   MXUserRecLock *lock_ = nullptr;
   int holds_ = 0;
};

// A successful lookup adds a reference under the given tag, so the caller must pair it with
// KlcReleaseChannel using the same tag. A null result needs no release.
KlcChannel *resolve(void *handle, uint32_t tag, const char *caller)
{
   return KlcResolve<KlcChannel>(handle, kKlcMagicChannel, tag, caller);
}

const char *rawTypeName(uint32_t type)
{
   // Meant for log text: each type other than TCP reads as TOLM, including kKlcRawTypeKlc and
   // kKlcRawTypeInvalid.
   return type == kKlcRawTypeTcp ? "TCP" : "TOLM";
}

// A failure of the raw socket ends the channel (session lock taken here).
void rawFailure(KlcChannel *channel, int error)
{
   KlcSession *session = channel->session;
   bool dispatch = false;
   {
      KlcSessionLock guard(session);
      // Makes the failure count once. An error callback and a failed receive can both report the
      // same broken socket; the second finds the channel closing and queues no second close event.
      if (channel->state == kKlcChannelClosing || channel->state == kKlcChannelClosed ||
          channel->state == kKlcChannelPeerClosed) {
         KLC_INFO("Channel %d is closing or closed already\n",
                  static_cast<int>(channel->channelId));
         return;
      }
      if (session->state != kKlcSessionEstablished) {
         KLC_INFO("Session %d is not established, listener: %s, channel: %s, channelId: %d, "
                  "sessionState: %s\n",
                  session->sessionId,
                  channel->listener != nullptr ? channel->listener->name.c_str() : "",
                  KlcChannelName(channel), static_cast<int>(channel->channelId),
                  KlcDebugSessionStateToString(session->state));
         return;
      }
      // State and reason are set under the session lock before the event is queued, so a second
      // caller of this function already sees the channel closing.
      channel->state = kKlcChannelClosing;
      channel->closeReason = kKlcCloseError;
      KLC_DEBUG("Queuing channel close callback with reason asock error, channel name: %s, chan "
                "id: %d, session: 0x%p, sessionId: %d\n",
                KlcChannelName(channel), static_cast<int>(channel->channelId),
                static_cast<void *>(session), session->sessionId);
      dispatch = KlcQueueChannelOnClose(channel, kKlcCloseTriggerAbort);
   }
   (void)error;
   // Events are dispatched after the session lock's scope has ended, so this function does not
   // hold it while they run.
   if (dispatch) {
      KlcDispatchEvents(session->instance);
   }
}

void rawAsockErrorCb(int error, AsyncSocket *asock, void *clientData)
{
   KLC_WARN("%s: Error: %d Asock: %p ", __func__, error, static_cast<void *>(asock));
   if (error == ASOCKERR_GENERIC) {
      KLC_WARN("errno %d\n", AsyncSocket_GetGenericErrno(asock));
   }
   KlcChannel *channel = resolve(clientData, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      return;
   }
   {
      // rawFailure takes the session lock, which must not be requested while the socket's lock is
      // held. A channel without a raw record passes null and nothing is released.
      RawSocketUnlocked unlocked(channel->raw != nullptr ? channel->raw->lock : nullptr);
      rawFailure(channel, error);
   }
   // Comes after the unlocking scope on purpose: the destructor takes the socket's lock again, and
   // the reference keeps the channel, with its raw record, from being destroyed before that.
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
}

void rawRecvDone(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   KlcChannel *channel = resolve(clientData, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      return;
   }
   KlcRawChannel *raw = channel->raw;
   KlcSession *session = channel->session;
   {
      RawSocketUnlocked unlocked(raw != nullptr ? raw->lock : nullptr);
      bool closed;
      bool dispatch = false;
      {
         KlcSessionLock guard(session);
         // A receive may complete for a socket the channel has already given up. closeSocket
         // empties the slot before it closes, so the comparison with asock recognises such late
         // calls. A channel that is merely closing still gets its data.
         closed = channel->state == kKlcChannelClosed || raw == nullptr || raw->asock != asock;
         if (closed) {
            KLC_INFO("%s: Channel %u with asock %d is closed, recv length %d\n", __func__,
                     channel->channelId, AsyncSocket_GetID(asock), len);
         } else if (len > 0) {
            // The bytes go into a buffer of their own because the socket's buffer is raw->recvBuf,
            // which the next receive writes over. That receive is started further down, after this
            // step.
            KlcRecvBuf *rb = KlcGetRecvBuf(static_cast<uint64_t>(len));
            rb = KlcAppendRecvBuf(rb, static_cast<const uint8_t *>(buf), static_cast<uint32_t>(len));
            session->recvedBytes += static_cast<uint64_t>(len);
            dispatch = KlcQueueChannelOnRecvEvent(channel, rb, false);
         }
      }
      if (dispatch) {
         KlcDispatchEvents(session->instance);
      }
      // Starts the next receive, without which the channel would fall silent after one delivery.
      // The dispatch above may have led to a close; the slot is then empty, the receive reports an
      // error, and rawFailure returns early on a channel that is closing or closed.
      if (!closed && KlcRawChannelRecv(raw) != KLC_STATUS_SUCCESS) {
         rawFailure(channel, ASOCKERR_GENERIC);
      }
   }
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
}

void rawSendDone(void *, int len, AsyncSocket *asock, void *clientData)
{
   auto *rec = static_cast<RawSendRec *>(clientData);
   KlcChannel *channel = resolve(rec->channel, kKlcTagGetHandleFromToken, __func__);
   // A channel that no longer exists leaves nothing to count or report, but the record must still
   // be deleted, which is why that happens outside this block.
   if (channel != nullptr) {
      RawSocketUnlocked unlocked(channel->raw != nullptr ? channel->raw->lock : nullptr);
      KlcSession *session = channel->session;
      bool dispatch = false;
      {
         KlcSessionLock guard(session);
         // The subtraction is capped at what is counted, so the unsigned total cannot wrap: with
         // 300 bytes counted and a record of 500, it takes off 300 and ends at 0.
         channel->currentQueuedBytes -= std::min<uint64_t>(channel->currentQueuedBytes, rec->len);
         if (channel->state == kKlcChannelClosed) {
            KLC_INFO("Channel %s is already in Closed State, Not queueing SendCompleteCb.\n",
                     KlcChannelName(channel));
         } else {
            // Success means that the whole buffer went out. If 400 of 1000 bytes were sent when
            // the socket gave up, the event carries KLC_STATUS_TRANSPORT_ERROR together with the
            // full length 1000.
            uint32_t status = static_cast<uint32_t>(len) == rec->len ? KLC_STATUS_SUCCESS
                                                                     : KLC_STATUS_TRANSPORT_ERROR;
            auto *result = KlcCreateSendCompleteEventData(rec->buf, rec->len, status, rec->msgId,
                                                          rec->clientData);
            // The instance lock is taken inside the session lock, the same order as in
            // KLCLIB_RawChanConnectCb. Taking them the other way round could deadlock against it.
            KlcInstanceLock instanceGuard(session->instance);
            KlcQueueEvent(session->instance, KlcChannelSlot(channel), kKlcEvChannelOnSendComplete,
                          channel, nullptr, nullptr, 0, reinterpret_cast<uintptr_t>(result),
                          KlcChannelOnSendCompleteEvCb);
            dispatch = true;
         }
      }
      if (dispatch) {
         KlcDispatchEvents(session->instance);
      }
      KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   }
   (void)asock;
   delete rec;
}

void closeSocket(KlcChannel *channel, std::atomic<AsyncSocket *> &slot, const char *what)
{
   // The exchange empties the slot and hands the socket to one caller, so repeated or concurrent
   // closes end in a single AsyncSocket_Close. It also comes first so that a callback running
   // during the close no longer finds the socket attached.
   AsyncSocket *asock = slot.exchange(nullptr);
   if (asock == nullptr) {
      return;
   }
   // Read before the close, because the socket may not be usable afterwards and the log lines
   // below still need its id.
   int id = AsyncSocket_GetID(asock);
   int err = AsyncSocket_Close(asock);
   if (err == ASOCKERR_SUCCESS) {
      KLC_INFO("Raw channel %d %sasyncsocket %d closed", static_cast<int>(channel->channelId),
               what, id);
   } else {
      KLC_ERROR("Raw channel %d %sasyncsocket %d close failed: %s\n",
                static_cast<int>(channel->channelId), what, id, AsyncSocket_MsgError(err));
   }
}

KlcRawChannel *newRaw(KlcChannel *channel, uint32_t type)
{
   // The record starts with no socket, no lock and an empty receive buffer. Linking it into
   // channel->raw is left to the caller.
   auto *raw = new KlcRawChannel();
   raw->channel = channel;
   raw->rawType = type;
   return raw;
}

KlcRawChannel *tcpConnect(KlcChannel *channel, KlcOpenChan *request)
{
   KlcSession *session = channel->session;
   if (KlcSessionIsAgentSide(session)) {
      KLC_INFO("%s: Cannot connect from server peer", __func__);
      return nullptr;
   }
   if (!KlcSessionIsMultiProtocol(session)) {
      KLC_ERROR("%s: raw channel open failed", __func__);
      return nullptr;
   }
   KlcRawChannel *raw = newRaw(channel, kKlcRawTypeTcp);
   raw->serialNo = request->tcpSerialNo;
   // The record is linked before the connector runs and unlinked again when no socket comes back,
   // so a failed start leaves the channel without a raw record.
   channel->raw = raw;
   AsyncSocket *asock = KlcMultiAsockBackendTcpConnect(session, KlcHandleOf(channel), request,
                                                       request->tcpSerialNo);
   if (asock == nullptr) {
      channel->raw = nullptr;
      delete raw;
      return nullptr;
   }
   KLC_INFO("%s: Saving TCP asock %p", __func__, static_cast<void *>(asock));
   raw->listenAsock = asock; // the socket being connected, attached once secured
   return raw;
}

void tolmConnectCb(AsyncSocket *asock, void *clientData)
{
   KLC_INFO("%s: connectCb issued for asock %d (0x%p)\n", __func__, AsyncSocket_GetID(asock),
            static_cast<void *>(asock));
   KlcChannel *channel = resolve(clientData, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      // With the channel gone nobody else would take this socket, so the callback closes it.
      AsyncSocket_Close(asock);
      return;
   }
   KlcRawChannel *raw = channel->raw;
   KlcSession *session = channel->session;
   bool failed = raw == nullptr;
   {
      RawSocketUnlocked unlocked(raw != nullptr ? raw->lock : nullptr);
      if (!failed) {
         KlcSessionLock guard(session);
         // The slot for the connecting socket is emptied before the same socket goes into asock.
         // If both held it, KlcRawChannelClose would close it twice.
         raw->listenAsock = nullptr;
         raw->asock = asock;
         // Must have its full size before the first KlcRawChannelRecv, which passes the vector's
         // memory and size to the socket.
         raw->recvBuf.assign(kKlcRawRecvBufBytes, 0);
         AsyncSocket_SetErrorFn(asock, rawAsockErrorCb, KlcHandleOf(channel));
      }
      if (!failed) {
         void *msg = nullptr;
         uint32_t len = 0;
         // The setup message goes out before the first receive is started. It is allocated for
         // this call and has to be freed with free, by the completion callback or by the refusal
         // branch.
         if (KlcGetSetupMsgFromTransportBe(session, &msg, &len) != KLC_STATUS_SUCCESS ||
             msg == nullptr) {
            KLC_ERROR("%s: failed to obtain tolm setup message\n", __func__);
            failed = true;
         } else {
            // The channel handle stays null because this send is not a user message: it touches no
            // counters and raises no completion event. Its own callback frees message and record.
            auto *rec = new RawSendRec{nullptr, msg, len, 0, nullptr};
            if (AsyncSocket_Send(asock, msg, static_cast<int>(len),
                                 [](void *buf, int, AsyncSocket *, void *cd) {
                                    free(buf);
                                    delete static_cast<RawSendRec *>(cd);
                                 },
                                 rec) != ASOCKERR_SUCCESS) {
               KLC_ERROR("%s: Could not send TOLM setup message: %s", __func__, "send refused");
               // A refused send does not reach the callback, so the record and the message are
               // freed here. On an accepted send they must not be touched again.
               delete rec;
               free(msg);
               failed = true;
            } else {
               KLC_DEBUG("%s: sent TOLM setup message", __func__);
               // Called only once the setup message has been accepted for sending. A receive that
               // cannot start counts as a failed connection.
               failed = KlcRawChannelRecv(raw) != KLC_STATUS_SUCCESS;
            }
         }
      }
      if (failed) {
         rawFailure(channel, ASOCKERR_GENERIC);
      }
   }
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
}

KlcRawChannel *tolmConnect(KlcChannel *channel, uint16_t port)
{
   KlcSession *session = channel->session;
   if (KlcSessionIsAgentSide(session)) {
      KLC_INFO("%s: Cannot connect from server peer", __func__);
      return nullptr;
   }
   KlcAuxiliaryFlowInfo info{};
   // The flow information is fetched before anything is allocated, so this early return has
   // nothing to undo.
   if (KlcGetAuxiliaryFlowInfoFromTransportBe(session, &info, 0) != KLC_STATUS_SUCCESS) {
      KLC_ERROR("AuxFlowInfo unavailable, aborting TOLM raw channel creation");
      return nullptr;
   }
   KLC_INFO("%s: Connecting TOLM raw channel %d\n", __func__, static_cast<int>(channel->channelId));
   KlcRawChannel *raw = newRaw(channel, kKlcRawTypeTolm);
   // The connector needs a lock before any socket exists, so the record creates one. ownsLock
   // marks it for destruction in KlcDestroyRawChannel, unlike a TCP socket's lock, which is only
   // borrowed.
   raw->lock = MXUser_CreateRecLock("KlcRawChanLock", 0);
   raw->ownsLock = true;
   // Replaces the low 16 bits with the port and keeps the high half. A parameter of 0x00051234
   // with port 5000 (0x1388) becomes 0x00051388. The casts keep the masking in unsigned
   // arithmetic.
   info.flowParameter = static_cast<int32_t>((static_cast<uint32_t>(info.flowParameter) & ~0xFFFFu) |
                                             port);
   channel->raw = raw;
   KlcRawTolmConnectFn connector = gTolmConnector.load();
   // The value reported when no connector is installed: asock then stays null and the code takes
   // the same failure path as a refused connect.
   int error = ASOCKERR_CONNECT;
   AsyncSocket *asock = nullptr;
   if (connector != nullptr) {
      // The connector works with the raw socket's lock, which ranks before the session lock, so
      // all holds on the session lock are dropped for the call. Channel state may change meanwhile
      // and has to be checked again afterwards.
      KlcUnlockAll unlocked(session->lock);
      asock = connector(info.destination, info.destinationPort, &info, tolmConnectCb,
                        KlcHandleOf(channel), raw->lock, &error);
   }
   if (asock == nullptr) {
      KLC_ERROR("%s: Remote connect failed, error = %d (%s)", __func__, error,
                AsyncSocket_MsgError(error));
      channel->raw = nullptr;
      MXUser_DestroyRecLock(raw->lock);
      delete raw;
      return nullptr;
   }
   // tolmConnectCb can run before the connector returns. It has then already put the socket into
   // asock, and storing it here as well would leave one socket in two slots. The first test covers
   // a record replaced or removed while the session lock was free.
   if (channel->raw == raw && raw->asock.load() == nullptr) {
      raw->listenAsock = asock; // connecting; the connect callback attaches it
   }
   KLC_INFO("%s: TOLM raw channel connection requested to destination %s:%d\n", __func__,
            info.destination, static_cast<int>(info.destinationPort));
   return raw;
}

} // namespace

void KlcSetRawTolmConnector(KlcRawTolmConnectFn fn)
{
   // Takes effect for connects that start later, since tolmConnect loads the pointer once per
   // attempt. Storing null uninstalls the connector.
   gTolmConnector = fn;
}

uint32_t KlcGetRawChannelType(const char *name)
{
   // strcasecmp needs a real string, so a null name is answered here.
   if (name == nullptr) {
      return kKlcRawTypeInvalid;
   }
   if (strcasecmp(name, "tolm") == 0) {
      return kKlcRawTypeTolm;
   }
   if (strcasecmp(name, "tcp") == 0) {
      return kKlcRawTypeTcp;
   }
   if (strcasecmp(name, "klc") == 0) {
      return kKlcRawTypeKlc;
   }
   return kKlcRawTypeInvalid;
}

KlcRawChannel *KlcRawChannelAccept(KlcChannel *channel, KlcOpenChan *request,
                                   const void *initialData, uint32_t initialDataLen)
{
   KlcSession *session = channel->session;
   if (request->rawProtocol == kKlcRawInvalid) {
      KLC_ERROR("%s: raw channel open failed", __func__);
      return nullptr;
   }
   const auto *bytes = static_cast<const uint8_t *>(initialData);
   // The connection finishes later, when the caller's buffer may be gone, so the data is copied
   // into the request. KLCLIB_RawChanConnectCb hands the copy on when it accepts the channel. A
   // null initialData works only with length 0.
   request->rawAcceptData.assign(bytes, bytes + initialDataLen);
   if (request->rawProtocol == kKlcRawTcp) {
      // The session holds one nonce, so a later TCP request replaces it. It is stored before
      // tcpConnect starts the connection.
      session->rawChannelNonce = request->tcpNonce;
      KLC_INFO("%s: Saved nonce %s and serialNo %d for session %d", __func__,
               KlcRedactedNonce(request->tcpNonce).c_str(), request->tcpSerialNo,
               session->sessionId);
      return tcpConnect(channel, request);
   }
   // Any protocol other than invalid and TCP ends up here.
   return tolmConnect(channel, request->tolmPort);
}

KlcRawChannel *KlcRawChanTcpListen(KlcChannel *channel, uint8_t serialNo)
{
   KlcRawChannel *raw = newRaw(channel, kKlcRawTypeTcp);
   // This flag and serialNo are what KlcRawChannelClaimAsock matches an incoming socket against.
   // Until then the record has neither socket nor lock.
   raw->isListener = true;
   raw->serialNo = serialNo;
   channel->raw = raw;
   return raw;
}

KlcRawChannel *KlcRawChanTolmListen(KlcChannel *)
{
   KLC_INFO("Tolm raw channels are not yet supported");
   return nullptr;
}

bool KlcRawChannelTcpConnectCb(KlcRawChannel *raw, AsyncSocket *asock, MXUserRecLock *lock)
{
   // The test and the store are separate steps, so callers hold the session lock; otherwise two
   // sockets could both pass. On false the record is unchanged and the new socket still belongs to
   // the caller.
   if (raw->asock.load() != nullptr) {
      return false;
   }
   raw->asock = asock;
   // Borrowed from the socket. ownsLock stays false, so destroying the record leaves this lock
   // alone.
   raw->lock = lock;
   raw->recvBuf.assign(kKlcRawRecvBufBytes, 0);
   return true;
}

void KlcRawChannelConnectCommon(void *handle)
{
   // The argument is a handle rather than a pointer because the call may be scheduled through the
   // poll callback, and the channel can disappear before it runs.
   KlcChannel *channel = resolve(handle, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      KLC_INFO("%s: Raw channel %d not present, TOLM connection failed\n", __func__, 0);
      return;
   }
   KlcRawChannel *raw = channel->raw;
   if (raw != nullptr) {
      KLC_INFO("Secure %s connection established for raw channel %d\n", rawTypeName(raw->rawType),
               static_cast<int>(channel->channelId));
      // The first receive of a TCP raw channel. Later ones are started by rawRecvDone.
      if (KlcRawChannelRecv(raw) != KLC_STATUS_SUCCESS) {
         rawFailure(channel, ASOCKERR_GENERIC);
      }
   }
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
}

KlcStatus KlcRawChannelRecv(KlcRawChannel *raw)
{
   // An empty slot is reported as an error, not ignored; that covers a channel that is still
   // connecting as well as one closed a moment ago.
   AsyncSocket *asock = raw->asock.load();
   if (asock == nullptr) {
      return KLC_STATUS_TRANSPORT_ERROR;
   }
   // A partial receive completes with whatever has arrived, so rawRecvDone can see any length up
   // to the buffer's 65536 bytes. The memory stays in use by the socket until then.
   int err = AsyncSocket_RecvPartial(asock, raw->recvBuf.data(),
                                     static_cast<int>(raw->recvBuf.size()), rawRecvDone,
                                     KlcHandleOf(raw->channel));
   if (err != ASOCKERR_SUCCESS) {
      KLC_ERROR("%s: Asock receive failed: %s", __func__, AsyncSocket_MsgError(err));
      return KLC_STATUS_TRANSPORT_ERROR;
   }
   return KLC_STATUS_SUCCESS;
}

KlcStatus KlcRawChannelSend(KlcChannel *channel, const void *data, uint32_t len,
                            void *msgClientData, uint32_t *msgId)
{
   // The caller holds the session lock: the state and the counters are used under it, and it is
   // dropped below just around the two socket calls.
   KlcSession *session = channel->session;
   KlcRawChannel *raw = channel->raw;
   if (channel->state != kKlcChannelOpen) {
      KLC_ERROR("Failed to send, raw channel %s is not conected (state %d)\n",
                KlcChannelName(channel), static_cast<int>(channel->state));
      return KLC_STATUS_TRANSPORT_ERROR;
   }
   AsyncSocket *asock = raw != nullptr ? raw->asock.load() : nullptr;
   int state = ASOCKSTATE_CLOSED;
   if (asock != nullptr) {
      KlcUnlockAll unlocked(session->lock); // the socket's lock comes first
      state = AsyncSocket_GetState(asock);
   }
   if (asock == nullptr || state != ASOCKSTATE_CONNECTED) {
      KLC_ERROR("Failed to send klc message, raw channel %s not connected. Asock state: %d\n",
                KlcChannelName(channel), state);
      return KLC_STATUS_TRANSPORT_ERROR;
   }
   uint32_t id = session->msgIdCtrl.fetch_add(1);
   // Id 0 is never handed out. When the counter stands at 0 the first draw returns 0 and the
   // second returns 1.
   if (id == 0) {
      id = session->msgIdCtrl.fetch_add(1);
   }
   // The data is not copied. The socket gets the caller's pointer, and the completion event
   // returns it, so the memory must stay valid until then. If this function returns an error, no
   // completion follows and the buffer remains the caller's.
   auto *rec = new RawSendRec{KlcHandleOf(channel), const_cast<void *>(data), len, id,
                              msgClientData};
   session->sentMsgs++;
   session->sentBytes += len;
   channel->sentMsgs++;
   channel->sentBytes += len;
   // Counted before the send because rawSendDone can run before AsyncSocket_Send returns. If 1000
   // bytes were added afterwards, the callback would already have subtracted from 0, and the
   // channel would show 1000 pending bytes for good.
   channel->currentQueuedBytes += len;
   channel->totalQueuedBytes += len;
   int err;
   {
      KlcUnlockAll unlocked(session->lock);
      err = AsyncSocket_Send(asock, const_cast<void *>(data), static_cast<int>(len), rawSendDone,
                             rec);
   }
   if (err != ASOCKERR_SUCCESS) {
      KLC_ERROR("%s: AsyncSocket_Send failed for raw channel %d: %s", __func__,
                static_cast<int>(channel->channelId), AsyncSocket_MsgError(err));
      // A refused send gets no rawSendDone, so its pending bytes and its record are given back
      // here.
      channel->currentQueuedBytes -= std::min<uint64_t>(channel->currentQueuedBytes, len);
      delete rec;
      return KLC_STATUS_TRANSPORT_ERROR;
   }
   // The id is written for an accepted send only, and the completion carrying it may already be
   // queued by now.
   if (msgId != nullptr) {
      *msgId = id;
   }
   return KLC_STATUS_SUCCESS;
}

void KlcRawChannelClose(KlcChannel *channel)
{
   KlcRawChannel *raw = channel->raw;
   if (raw == nullptr) {
      return;
   }
   // Covers both the attached socket and one that is still connecting. Empty slots are skipped, so
   // a second call finds nothing to close.
   closeSocket(channel, raw->asock, "");
   closeSocket(channel, raw->listenAsock, "listening ");
}

void KlcDestroyRawChannel(KlcChannel *channel)
{
   KlcRawChannel *raw = channel->raw;
   // The sockets go first because they may still use the lock that is destroyed below. The channel
   // must have a raw record here, since raw is dereferenced after the close.
   KlcRawChannelClose(channel);
   channel->raw = nullptr;
   if (raw->ownsLock) {
      MXUser_DestroyRecLock(raw->lock);
   }
   delete raw;
}

int KlcRawChannelClaimAsock(KlcSession *session, const KlcAsockBackendDesc *desc)
{
   KlcChannel *owner = nullptr;
   bool refused = false;
   {
      KlcSessionLock guard(session);
      // The loop cannot be left early, so once an owner is found the remaining channels are
      // skipped; the first match in list order wins.
      KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
         KlcRawChannel *raw = c->raw;
         if (owner != nullptr || raw == nullptr) {
            return;
         }
         // Either the socket is already attached, or a listening TCP record waits for this serial
         // number. A rawChannelId of 0 matches no listener. For a listener with serial 3, the
         // first socket with id 3 is claimed and a second, different one is refused.
         bool owns = raw->asock.load() == desc->asock;
         bool serial = raw->rawType == kKlcRawTypeTcp && raw->isListener &&
                       desc->rawChannelId != 0 && raw->serialNo == desc->rawChannelId;
         if (owns || serial) {
            owner = c;
         }
      });
      if (owner == nullptr) {
         return kKlcRawNotClaimed;
      }
      KLC_INFO("%s: asock %d claimed by raw channel %d\n", __func__, AsyncSocket_GetID(desc->asock),
               static_cast<int>(owner->channelId));
      KlcRawChannel *raw = owner->raw;
      // Claiming an attached socket again reports success without starting another receive.
      if (raw->asock.load() == desc->asock) {
         return kKlcRawClaimed;
      }
      KLC_DEBUG("Saving TCP raw channel asock for channel %d", static_cast<int>(owner->channelId));
      if (!KlcRawChannelTcpConnectCb(raw, desc->asock, desc->asockLock)) {
         KLC_WARN("%s: raw channel %d already has a socket, refusing asock %d\n", __func__,
                  static_cast<int>(owner->channelId), AsyncSocket_GetID(desc->asock));
         refused = true;
      } else {
         AsyncSocket_SetErrorFn(desc->asock, rawAsockErrorCb, KlcHandleOf(owner));
      }
      // owner is used after the session lock is released, so it needs a reference of its own. The
      // refused path takes it too, because both paths share the release at the end.
      KlcAddRefChannel(owner, kKlcTagGetHandleFromToken, __func__);
   }
   // Runs after the session lock is released, because it starts a receive on the socket, whose
   // lock comes first. A refused socket must not trigger another receive on the one already
   // attached.
   if (!refused) {
      KlcRawChannelConnectCommon(KlcHandleOf(owner));
   }
   KlcReleaseChannel(owner, kKlcTagGetHandleFromToken, __func__);
   return refused ? kKlcRawRefused : kKlcRawClaimed;
}

void KLCLIB_RawChanConnectCb(KlcChannelHandle handle, KlcOpenChan *request, bool failed)
try {
   KlcChannel *channel = resolve(handle, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      KLC_INFO("%s: Raw channel not present", __func__);
      return;
   }
   KlcSession *session = channel->session;
   KLC_DEBUG("Secure TCP connection %s for raw channel %d\n", failed ? "failed" : "established",
             static_cast<int>(channel->channelId));
   bool dispatch = false;
   bool kick = false;
   bool schedule = false;
   bool pending = false;
   AsyncSocket *orphan = nullptr;
   AsyncSocket *secured = nullptr;
   {
      KlcSessionLock guard(session);
      KlcInstanceLock instanceGuard(session->instance);
      KlcRawChannel *raw = channel->raw;
      // The flag makes a connect result count once. A repeated report finds it cleared and changes
      // nothing, and the references released at the end are not released twice. A null request is
      // treated as nothing pending.
      pending = request != nullptr && request->rawConnectPending;
      if (!pending || raw == nullptr) {
         KLC_INFO("%s: TCP raw channel %s has no connect pending", __func__,
                  KlcChannelName(channel));
      } else if (failed) {
         KLC_INFO("%s: Rejecting TCP raw channel %s", __func__, KlcChannelName(channel));
         // The peer is told of the rejection whatever state the local channel is in; the open
         // callback below is queued only while the channel still counts as open.
         KlcCtrlQueueOpenChanAck(session, request->channelId, kKlcWireOpenRejected, nullptr, 0);
         kick = true;
         orphan = raw->listenAsock.exchange(nullptr);
         if (channel->state == kKlcChannelOpen || channel->state == kKlcChannelAcceptPaused) {
            channel->state = kKlcChannelOpenFailed;
            KlcQueueChannelOnOpen(channel, KLC_STATUS_FAILURE, nullptr, 0);
            dispatch = true;
            // A failed open ends the channel's life, so its creation reference goes too. The
            // reference from resolve keeps the object valid for the rest of this function.
            KlcReleaseChannel(channel, kKlcTagCreation, __func__);
         }
      } else if (channel->state == kKlcChannelOpen || channel->state == kKlcChannelAcceptPaused) {
         // Taken out of the slot so that a close running after the lock is released cannot close
         // the socket while this function is attaching it.
         secured = raw->listenAsock.exchange(nullptr);
         // Lends the copy made in KlcRawChannelAccept for the length of the accept call. The
         // pointer is cleared afterwards because it refers to the request's own vector.
         request->acceptData = request->rawAcceptData.data();
         request->acceptDataLen = static_cast<uint32_t>(request->rawAcceptData.size());
         KlcAcceptChannelInt(channel, request, &dispatch, &kick);
         request->acceptData = nullptr;
         request->acceptDataLen = 0;
      } else {
         KLC_INFO("%s: TCP raw channel %s is not open (state: %s)", __func__,
                  KlcChannelName(channel), KlcDebugChannelStateToString(channel->state));
         orphan = raw->listenAsock.exchange(nullptr);
      }
      if (pending) {
         // Cleared also when the channel has lost its raw record; the local pending still records
         // that the references below are due.
         request->rawConnectPending = false;
      }
   }
   if (secured != nullptr) {
      // The socket's lock comes before the session's: its error callback is installed while
      // nobody else knows the socket, then the channel takes it.
      AsyncSocket_SetErrorFn(secured, rawAsockErrorCb, KlcHandleOf(channel));
      KlcSessionLock guard(session);
      AsyncSocketPollParams *params = AsyncSocketGetPollParams(secured);
      // The session lock was free while the error callback was installed, so the channel may have
      // closed in between. Its state and record are checked again before the socket is attached.
      if ((channel->state == kKlcChannelOpen || channel->state == kKlcChannelAcceptPaused) &&
          channel->raw != nullptr &&
          KlcRawChannelTcpConnectCb(channel->raw, secured,
                                    params != nullptr ? params->lock : nullptr)) {
         schedule = true;
      } else {
         orphan = secured; // closed meanwhile
      }
   }
   // Reached with a socket that connected but has no channel to serve. It is closed here, after
   // both guards have ended.
   if (orphan != nullptr && !failed) {
      AsyncSocket_Close(orphan);
   }
   if (schedule) {
      KlcInstance *instance = session->instance;
      // The first receive is started through the instance's poll callback where possible. If there
      // is none, or it returns nonzero because it did not take the job, the function is called
      // directly so that the channel still starts receiving.
      if (instance->instanceBe.pollCallback == nullptr ||
          instance->instanceBe.pollCallback(KlcRawChannelConnectCommon, KlcHandleOf(channel), 0,
                                            0) != 0) {
         KlcRawChannelConnectCommon(KlcHandleOf(channel));
      }
   }
   // Sending queued control messages and dispatching events both wait until the session and
   // instance locks are released.
   if (kick) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
   if (dispatch) {
      KlcDispatchEvents(session->instance);
   }
   if (pending) {
      // These two references belong to the pending connect. They are dropped last, after the final
      // use of request, and just for the report that found the flag set.
      KlcReleaseOpenChan(request, kKlcTagRawChannelAccept);
      KlcReleaseChannel(channel, kKlcTagRawChannelAccept, __func__);
   }
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
} catch (...) {
}
