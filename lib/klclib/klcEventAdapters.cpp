// The channel and session events: producers and the adapters that call the user's callbacks.

#include "klcEventAdapters.h"

#include "klcAsockBackend.h"
#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcWire.h"

#include <algorithm>

namespace {

// KlcQueueChannelOnRecvEvent warns when the count before the new receive is a non-zero multiple of
// this step, so on the 101st, 201st and 301st receive still outstanding.
constexpr uint32_t kOutstandingRecvWarnStep = 100;

// A delivered or dropped library buffer of a channel is given back.
void completeRecv(KlcChannel *channel, void *recvBuf, uint32_t mode)
{
   // Receives into the caller's own buffer are left out of both counters:
   // KlcQueueChannelOnRecvEvent returns for such channels before it raises them, so lowering them
   // here would unbalance the accounts of the others.
   if (mode != kKlcRecvModeCaller) {
      KlcSession *session = channel->session;
      KlcSessionLock guard(session);
      // The count stops at zero; an unsigned counter taken below it would wrap to a huge value and
      // set off the outstanding-receives warning.
      if (channel->outstandingRecvs > 0) {
         channel->outstandingRecvs--;
      }
      if (mode == kKlcRecvModeLibrary) {
         uint64_t len = static_cast<KlcRecvBuf *>(recvBuf)->recvLen;
         // The subtraction is clamped for the same reason: with 100 bytes on account and a buffer
         // of 150, 100 are taken off and the total ends at 0 instead of wrapping.
         session->undeliveredRecvBytes -= std::min(session->undeliveredRecvBytes, len);
      }
   }
   // The buffer goes back last, because recvLen was still read from its header above, and after
   // the guard's scope, so the session lock taken here is released by then.
   KlcFreeRecvBufByMode(recvBuf, mode);
}

// Shared by the immediate and the postponed close. The caller holds the session lock and the
// instance lock is taken inside it, the order the other producers use too. It returns true in
// every case, so callers can hand the result on as their request for dispatch.
bool queueChannelClose(KlcChannel *channel, const char *trigger)
{
   KlcSession *session = channel->session;
   KlcInstance *instance = session->instance;
   KlcInstanceLock guard(instance);
   // The session travels as object2, so the record references it as well as the channel;
   // KlcChannelOnCloseEvCb takes it from there to lock it and to send the close ack.
   KlcQueueEvent(instance, KlcChannelSlot(channel), kKlcEvChannelOnClose, channel, session,
                 nullptr, 0, 0, KlcChannelOnCloseEvCb);
   // This flag is what makes the close happen once: KlcQueueChannelOnClose and
   // KlcDecrementChannelSends both test it first. A second record would make the adapter drop the
   // channel's creation reference twice.
   channel->channelOnCloseQueued = true;
   channel->closePending = false;
   KLC_DEBUG("Queued channel onClose, instance: %s, sessionId: %d, listener: %s, name: %s, "
             "channelId: %d, trigger: %s\n",
             instance->name.c_str(), session->sessionId,
             channel->listener != nullptr ? channel->listener->name.c_str() : "",
             KlcChannelName(channel), static_cast<int>(channel->channelId), trigger);
   return true;
}

// The channel's state and close reason as the close paths left them: they write both under the
// session lock, which the event callbacks on the dispatch thread do not otherwise hold.
struct ChannelEnd {
   uint32_t state;
   uint32_t closeReason;
};

// Copies both fields under one lock, so the pair belongs together. The result is a snapshot: the
// channel may change state as soon as the function returns, so callers decide on the copy and do
// not read the fields again.
ChannelEnd endOf(KlcChannel *channel)
{
   KlcSessionLock guard(channel->session);
   return {channel->state, channel->closeReason};
}

} // namespace

// Returns true when a record was queued and must be dispatched. False covers two cases: no close
// is due from this call, or it was postponed through closePending and will be queued by a later
// send completion.
bool KlcQueueChannelOnClose(KlcChannel *channel, uint32_t trigger)
{
   KlcSession *session = channel->session;
   // No close is queued for channel id 0, for a channel whose close is already queued, or for the
   // bandwidth detection channel.
   if (channel->channelId == 0 || channel->channelOnCloseQueued ||
       KlcBandwidthDetection_IsBwdChannel(session->bwd, channel->channelId)) {
      return false;
   }
   const char *name = KlcDebugQueueOnChannelCloseTrigger(trigger);
   // Both tests are needed: a message may still wait in the queue, or may have left it while its
   // completion is due. Queueing the close earlier would let the adapter mark the channel closed,
   // and KlcChannelOnSendCompleteEvCb would then withhold those completions from the user.
   if (KlcListEmpty(&channel->sendQueue) && channel->outstandingSends == 0) {
      return queueChannelClose(channel, name);
   }
   // From here KlcDecrementChannelSends carries the close on. With an empty queue and two sends
   // outstanding, the first completion lowers the count to 1 and returns false; the second reaches
   // 0 and queues the close.
   channel->closePending = true;
   KLC_DEBUG("Did not queue channel onClose, instance: %s, sessionId: %d, listener: %s, name: %s, "
             "channelId: %d, state: %s, send queue: %s, outstanding sends: %d, trigger: %s\n",
             session->instance->name.c_str(), session->sessionId,
             channel->listener != nullptr ? channel->listener->name.c_str() : "",
             KlcChannelName(channel), static_cast<int>(channel->channelId),
             KlcDebugChannelStateToString(channel->state),
             KlcListEmpty(&channel->sendQueue) ? "empty" : "non-empty",
             static_cast<int>(channel->outstandingSends), name);
   if (KlcDebugDumpActive(2)) {
      KlcDebugDumpInstance(session->instance);
   }
   return false;
}

bool KlcDecrementChannelSends(KlcChannel *channel)
{
   // A completion that finds the count at zero leaves it there, since wrapping below zero would
   // keep a pending close from ever seeing 0.
   if (channel->outstandingSends > 0) {
      channel->outstandingSends--;
   }
   // The usual completion ends here, with no close waiting. A close already queued or a channel
   // already closed must not get a second record either.
   if (!channel->closePending || channel->channelOnCloseQueued ||
       channel->state == kKlcChannelClosed) {
      return false;
   }
   if (!KlcListEmpty(&channel->sendQueue) || channel->outstandingSends != 0) {
      return false;
   }
   return queueChannelClose(channel, KlcDebugQueueOnChannelCloseTrigger(
                                         kKlcCloseTriggerSendComplete));
}

// Test and state change happen under the session and instance locks together, so when two threads
// report an error at once, one queues the event and the other gets false. The first status is thus
// the one the user sees.
bool KlcSessionErrorHandler(KlcSession *session, uint32_t status)
{
   KlcSessionLock sessionGuard(session);
   KlcInstance *instance = session->instance;
   KlcInstanceLock guard(instance);
   if (session->state == kKlcSessionError || session->state == kKlcSessionClosing ||
       session->state == kKlcSessionClosed || session->state == kKlcSessionInactive) {
      return false;
   }
   KlcSetSessionState(session, kKlcSessionError);
   // The status rides in eventData as a plain number; KlcSessionOnErrorEvCb casts it back, and
   // there is no allocation to free for this record.
   KlcQueueEvent(instance, 0, kKlcEvSessionOnError, session, nullptr, nullptr, 0, status,
                 KlcSessionOnErrorEvCb);
   return true;
}

// A message takes one of three ways: parked for a channel with caller buffers, consumed as a
// control message, or queued as a ChannelOnRecv record. The result tells the caller whether to
// dispatch, which for the first two ways is decided by the function called.
bool KlcQueueChannelOnRecvEvent(KlcChannel *channel, KlcRecvBuf *buf, bool inlineCtrl,
                                int32_t asockID)
{
   KlcSession *session = channel->session;
   // An inline control message arrives on one channel but is meant for the control channel. The
   // byte and message counts below stay with the channel it arrived on, while flags, slot and
   // outstanding count are those of the target.
   KlcChannel *target = inlineCtrl ? session->ctrlChannel : channel;
   channel->recvedBytes += buf->recvLen;
   channel->recvedMsgs++;
   session->recvedMsgs++;
   if ((target->flags & kKlcChannelFlagCallerBuffer) != 0) {
      // The library buffer is kept whole in the pending list and KlcChannelCheckAndDispatchRecv
      // decides what can be delivered. Neither the outstanding count nor the undelivered bytes are
      // raised on this path.
      target->pendingRecvMsgs.push_back(buf);
      return KlcChannelCheckAndDispatchRecv(target);
   }
   if (target->channelId == 0) {
      bool dispatch = false;
      // True means the message was fully handled, so its buffer is released here and no receive
      // record is queued; dispatch says whether handling it left events to deliver. On false the
      // message goes on as an ordinary receive.
      if (KlcCtrlPreProcessMessage(session, asockID, KlcRecvBufData(buf), buf->recvLen, &dispatch)) {
         KlcReleaseRecvBuf(buf);
         return dispatch;
      }
   }
   uint32_t previous = target->outstandingRecvs++;
   if (previous != 0 && previous % kOutstandingRecvWarnStep == 0) {
      KLC_WARN("Outstanding uncompleted receives, channel: %s, outstanding: %u\n",
               KlcChannelName(target), previous);
   }
   // completeRecv takes the same recvLen off again when a library buffer is given back without
   // reaching the user, so the length in the header must not change in between.
   session->undeliveredRecvBytes += buf->recvLen;
   KlcTrackRecvBuf(buf);
   KlcInstanceLock guard(session->instance);
   KlcQueueEvent(session->instance, KlcChannelSlot(target), kKlcEvChannelOnRecv, target, nullptr,
                 buf, buf->recvLen, kKlcRecvModeLibrary, KlcChannelOnRecvEvCb);
   return true;
}

void KlcQueueChannelOnOpen(KlcChannel *channel, uint32_t klcStatus, const void *data,
                           uint32_t dataLen)
{
   KlcInstance *instance = channel->session->instance;
   KlcInstanceLock guard(instance);
   // The ack is handed over as the record's eventData. KlcChannelOnOpenEvCb reads it but does not
   // free it; a record's data is freed by its kind through KlcDestroyEventData.
   KlcOpenChanAck *ack = KlcCreateOpenChanAck(channel->channelId, klcStatus, data, dataLen);
   KlcQueueEvent(instance, KlcChannelSlot(channel), kKlcEvChannelOnOpen, channel, nullptr, nullptr,
                 0, reinterpret_cast<uintptr_t>(ack), KlcChannelOnOpenEvCb);
}

void KlcQueueSessionOnClose(KlcSession *session)
{
   KlcInstance *instance = session->instance;
   KlcInstanceLock guard(instance);
   KlcQueueEvent(instance, 0, kKlcEvSessionOnClose, session, nullptr, nullptr, 0, 0,
                 KlcSessionOnCloseEvCb);
}

void KlcSessionQueueOnClose(KlcSession *session, bool force)
{
   KlcSessionLock guard(session);
   // Set before the event is queued and under the session lock: from now on
   // KlcQueueChannelPauseResumeEvent refuses new records, so none is queued behind the session's
   // close.
   session->closeSeqDone = true;
   KLC_INFO("[KLC Close Seq] %sClose sequence complete. Queue on session close event, session: "
            "0x%p, sessionId: %d\n",
            force ? "Force " : "", static_cast<void *>(session), session->sessionId);
   KlcQueueSessionOnClose(session);
}

bool KlcQueueChannelPauseResumeEvent(KlcChannel *channel, uint32_t kind)
{
   KlcSession *session = channel->session;
   if (kind != kKlcEvChannelOnPause && kind != kKlcEvChannelOnResume) {
      KLC_ERROR("[KLC PauseResume] %s: Invalid Klc Channel event type: %u (%s), Not queueing "
                "Pause/Resume events, channel: 0x%p, channel->name: %s, channel->channelId: %u, "
                "session: 0x%p, session->sessionId: %d\n",
                __func__, kind, KlcDebugEventToString(kind), static_cast<void *>(channel),
                KlcChannelName(channel), channel->channelId, static_cast<void *>(session),
                session->sessionId);
      return false;
   }
   // This test applies to pause alone; a resume is still queued in a session that is no longer up,
   // as long as closeSeqDone is not set.
   if (kind == kKlcEvChannelOnPause && !KlcSessionIsUp(session)) {
      KLC_INFO("Not queuing onPause event callback when session is in closing or in an error "
               "state\n");
      return false;
   }
   // A channel without the matching callback gets no record. The adapter looks the callbacks up
   // again at dispatch, because they may differ by then.
   const KlcChannelEvents events = KlcChannelCallbacksOf(channel).events;
   bool has = kind == kKlcEvChannelOnPause ? events.onPause != nullptr : events.onResume != nullptr;
   if (!has || session->closeSeqDone) {
      return false;
   }
   KlcInstanceLock guard(session->instance);
   KlcQueueEvent(session->instance, KlcChannelSlot(channel), kind, channel, session, nullptr, 0, 0,
                 KlcChannelPauseResumeEvCb);
   return true;
}

bool KlcQueuePauseResumeEvents(KlcSession *session, uint32_t kind)
{
   if (!session->negotiated.caps.pauseResume) {
      return false;
   }
   // The kind is checked before the walk as well, so that a wrong one is logged once for the
   // session and not once for each channel.
   if (kind != kKlcEvChannelOnPause && kind != kKlcEvChannelOnResume) {
      KLC_ERROR("[KLC PauseResume] %s: Invalid Klc Channel event: %s, Not queueing Pause/Resume "
                "events, session: 0x%p, session->sessionId: %d\n",
                __func__, KlcDebugEventToString(kind), static_cast<void *>(session),
                session->sessionId);
      return false;
   }
   bool queued = false;
   // The non-short-circuit |= keeps the walk going after the first success: each channel but the
   // control channel gets its try, and the result is true if at least one record was queued.
   KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
      if (c != session->ctrlChannel) {
         queued |= KlcQueueChannelPauseResumeEvent(c, kind);
      }
   });
   return queued;
}

void KlcChannelOnOpenEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *, void *, uint64_t,
                          uintptr_t eventData)
{
   auto *channel = static_cast<KlcChannel *>(object1);
   auto *ack = reinterpret_cast<KlcOpenChanAck *>(eventData);
   // Events and client data are taken in one lookup and kept in a local copy, so the function
   // called and the client data passed to it belong together.
   const KlcChannelCallbacks cb = KlcChannelCallbacksOf(channel);
   if (cb.events.onOpen != nullptr) {
      cb.events.onOpen(KlcHandleOf(channel), KlcWireOpenStatusOf(ack->status), ack->status,
                       ack->data, ack->dataLen, cb.clientData);
   }
}

// The order matters: the user's onClose runs first, then the peer gets its close ack, then the
// state becomes closed and last the creation reference is dropped. The peer therefore is not told
// of the close before the user's callback has returned.
void KlcChannelOnCloseEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *object2, void *,
                           uint64_t, uintptr_t)
{
   auto *channel = static_cast<KlcChannel *>(object1);
   auto *session = static_cast<KlcSession *>(object2);
   const KlcChannelCallbacks cb = KlcChannelCallbacksOf(channel);
   if (cb.events.onClose != nullptr) {
      cb.events.onClose(KlcHandleOf(channel), channel->closeReason, cb.clientData);
   }
   bool acked = false;
   {
      KlcSessionLock guard(session);
      // An ack is owed when the peer began the close; a channel in another state goes straight to
      // closed without one.
      if (channel->state == kKlcChannelPeerClosing) {
         size_t size = 0;
         uint8_t *op = KlcBuildCloseChanAckOp(channel->channelId, kKlcWireCloseNormal, &size);
         KlcQueueInlineCtrlMessage(channel, op, size);
         acked = true;
      }
      // Records of this channel dispatched later see this state: send completions and pause or
      // resume events are dropped, and received buffers are given back.
      channel->state = kKlcChannelClosed;
   }
   if (acked) {
      // The ack was merely queued above; sending is started once the session lock taken here has
      // been released.
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
   // Drops the reference held since the channel's creation, so it must come last and happen once
   // per channel. Nothing in this function may touch the channel after it.
   KlcReleaseChannel(channel, kKlcTagCreation, __func__);
}

void KlcChannelOnSendCompleteEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *, void *,
                                  uint64_t, uintptr_t eventData)
{
   auto *channel = static_cast<KlcChannel *>(object1);
   auto *result = reinterpret_cast<KlcSendCompleteEventData *>(eventData);
   // Channel id 0 is exempt, so its send completions are delivered whatever its state. For other
   // channels the result is dropped without a callback, and its block stays with the record.
   if (channel->channelId != 0 && endOf(channel).state == kKlcChannelClosed) {
      KLC_DEBUG("Channel %s is closed, send completion of msg %u not delivered\n",
                KlcChannelName(channel), result->msgId);
      return;
   }
   const KlcChannelCallbacks cb = KlcChannelCallbacksOf(channel);
   if (cb.events.onSendComplete != nullptr) {
      cb.events.onSendComplete(KlcHandleOf(channel), result->status, result->buf, result->len,
                               cb.clientData, result->msgClientData, result->msgId);
   }
}

// With an onRecv callback the buffer passes to the user and is not given back here, so the
// counters stay raised after the call. On the other paths completeRecv returns it at once.
void KlcChannelOnRecvEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *, void *recvBuf,
                          uint64_t length, uintptr_t eventData)
{
   auto *channel = static_cast<KlcChannel *>(object1);
   KlcSession *session = channel->session;
   auto mode = static_cast<uint32_t>(eventData);
   void *data = mode == kKlcRecvModeLibrary
                    ? static_cast<void *>(KlcRecvBufData(static_cast<KlcRecvBuf *>(recvBuf)))
                    : recvBuf;
   if ((session->trace.flags & 0x80u) != 0 && channel->traceFlags != 0) {
      KlcDebugTraceSendRecvHistoryEntry(&session->trace, session->lock, "msg recv",
                                        KlcChannelName(channel), static_cast<uint32_t>(length),
                                        static_cast<const uint8_t *>(data));
   }
   const char *listenerName = channel->listener != nullptr ? channel->listener->name.c_str() : "";
   // The state is judged once on this snapshot, and the log lines below print the same value the
   // switch acted on.
   const ChannelEnd end = endOf(channel);
   switch (end.state) {
   // The peer has begun to close, but a message queued before that is still delivered: the case
   // logs and falls through to the open one.
   case kKlcChannelPeerClosing:
      KLC_WARN("Received an event for a channel, instance: %s, listener: %s, name: %s, id: %d, "
               "state: %s\n",
               session->instance->name.c_str(), listenerName, KlcChannelName(channel),
               static_cast<int>(channel->channelId), KlcDebugChannelStateToString(end.state));
      [[fallthrough]];
   case kKlcChannelOpen:
   case kKlcChannelClosing: {
      const KlcChannelCallbacks cb = KlcChannelCallbacksOf(channel);
      if (cb.events.onRecv != nullptr) {
         cb.events.onRecv(KlcHandleOf(channel), 0, data, static_cast<uint32_t>(length),
                          cb.clientData);
      } else {
         completeRecv(channel, recvBuf, mode);
      }
      return;
   }
   default:
      break;
   }
   // After an abort, messages still in the slot are expected, so they are dropped quietly. A
   // message for a channel closed for another reason, or not yet open, is treated as a protocol
   // error of the whole session.
   if (end.state == kKlcChannelClosed && end.closeReason == kKlcCloseAbort) {
      KLC_DEBUG("Ignoring event for a closed channel due to abort, instance: %s, listener: %s, "
                "name: %s, id: %d\n",
                session->instance->name.c_str(), listenerName, KlcChannelName(channel),
                static_cast<int>(channel->channelId));
      completeRecv(channel, recvBuf, mode);
      return;
   }
   KLC_WARN("Received an event for an un-activated, paused or closed channel, instance: %s, "
            "listener: %s, name: %s, id: %d, state: %s\n",
            session->instance->name.c_str(), listenerName, KlcChannelName(channel),
            static_cast<int>(channel->channelId), KlcDebugChannelStateToString(end.state));
   completeRecv(channel, recvBuf, mode);
   // True comes back for the first error only, so a run of stray messages queues one
   // SessionOnError. Dispatch is asked for here, where no channel-layer lock is held.
   if (KlcSessionErrorHandler(session, KLC_STATUS_PROTOCOL_ERROR)) {
      KlcDispatchEvents(session->instance);
   }
}

void KlcChannelPauseResumeEvCb(uint32_t, uint32_t kind, KlcObject *object1, KlcObject *object2,
                               void *, uint64_t, uintptr_t)
{
   auto *channel = static_cast<KlcChannel *>(object1);
   auto *session = static_cast<KlcSession *>(object2);
   // The channel may have closed between queueing and dispatch, so its state is checked again
   // before the user is called.
   if (endOf(channel).state == kKlcChannelClosed) {
      KLC_ERROR("[KLC PauseResume] %s: Failed to dispatch %s event callback since channel is "
                "already Closed, channel: 0x%p, channel->name: %s, channel->channelId: %u, "
                "session: 0x%p, session->sessionId: %d\n",
                __func__, KlcDebugEventToString(kind), static_cast<void *>(channel),
                KlcChannelName(channel), channel->channelId, static_cast<void *>(session),
                session->sessionId);
      return;
   }
   const KlcChannelCallbacks callbacks = KlcChannelCallbacksOf(channel);
   auto cb = kind == kKlcEvChannelOnPause ? callbacks.events.onPause : callbacks.events.onResume;
   if (cb != nullptr) {
      cb(KlcHandleOf(channel), callbacks.clientData);
   }
}

void KlcSessionOnErrorEvCb(uint32_t seqNo, uint32_t, KlcObject *object1, KlcObject *, void *,
                           uint64_t, uintptr_t eventData)
{
   auto *session = static_cast<KlcSession *>(object1);
   auto status = static_cast<uint32_t>(eventData);
   bool closeBackends;
   {
      KlcSessionLock guard(session);
      // The decision is made under the session lock but acted on after it is released, so the
      // backend calls below run without the lock taken here.
      closeBackends = session->negotiated.mpt && KlcSessionIsMultiProtocol(session) &&
                      session->numAsockBackends != 0;
   }
   if (closeBackends) {
      KLC_INFO("Notifying the AsockBackend about the session error and Closing the "
               "AsockBackend.");
      KlcOnAsockBackendDisconnected(session);
      KlcMultiAsockBackendCloseOnSessionError(session);
   }
   KLC_INFO("Dispatching session error event, instance: %s, sessionId: %d, status: 0x%x, seqNo: "
            "%d\n",
            session->instance->name.c_str(), session->sessionId, status, static_cast<int>(seqNo));
   // The extra reference keeps the session alive through the user's callback, which may close it,
   // and until the release below has run.
   KlcAddRefSession(session, kKlcTagEventOnError, __func__);
   if (session->events.onError != nullptr) {
      session->events.onError(KlcHandleOf(session), status, session->clientData);
   }
   KlcReleaseSession(session, kKlcTagEventOnError, __func__);
}

void KlcSessionOnCloseEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *, void *, uint64_t,
                           uintptr_t)
{
   auto *session = static_cast<KlcSession *>(object1);
   uint32_t state;
   uint32_t reason;
   {
      // State and reason are copied together before the forced close, so the user's onClose later
      // gets the reason as it stood at this point.
      KlcSessionLock guard(session);
      state = session->state;
      reason = session->closeMsgReason;
   }
   // In any other state the event is dropped: the session is not force-closed and the user's
   // onClose does not run.
   if (state != kKlcSessionClosing && state != kKlcSessionClosed) {
      KLC_ERROR("Invalid Session State : %s (%d)\n", KlcDebugSessionStateToString(state),
                static_cast<int>(state));
      return;
   }
   KLC_INFO("Force close the session, instance: %s, sessionId: %d\n",
            session->instance->name.c_str(), session->sessionId);
   KlcSessionCloseParams params{reason, KLC_SESSION_CLOSE_FORCE};
   // The forced close comes before the user's onClose, so the callback runs after
   // KLCLIB_CloseSession has returned. Its result is not looked at, and the callback runs either
   // way.
   KLCLIB_CloseSession(KlcHandleOf(session), &params);
   if (session->events.onClose != nullptr) {
      session->events.onClose(KlcHandleOf(session), reason, session->clientData);
   }
}
