// The Klc channel object: creation, references, destruction, the internal accept and close, and
// caller-supplied receive buffers.

#include "klcChannel.h"

#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcRawChannel.h"
#include "klcOpenChan.h"
#include "klcSend.h"
#include "klcSession.h"
#include "vlkAssert.h"

#include <cstring>

namespace {

// Runs once the last reference is gone and the channel has been unlinked, so no lock is taken
// here. The session pointer is copied first because it is still needed after the delete.
void destroyChannel(KlcChannel *channel)
{
   KlcSession *session = channel->session;
   KLC_DEBUG("Channel destroyed (0x%p | 0x%p), name: %s, instance: %s, listener: %s, sessionId: "
             "%d (0x%p) channelId: %d, totalQueuedBytes: %lu\n",
             static_cast<void *>(channel), reinterpret_cast<void *>(channel->tokenHandle),
             KlcChannelName(channel), session->instance->name.c_str(),
             channel->listener != nullptr ? channel->listener->name.c_str() : "",
             session->sessionId, static_cast<void *>(session),
             static_cast<int>(channel->channelId),
             static_cast<unsigned long>(channel->totalQueuedBytes));
   // The deque holds bare pointers, so its own destructor would free none of these buffers. What
   // remains here was received but never fully copied to a caller buffer.
   for (KlcRecvBuf *buf : channel->pendingRecvMsgs) {
      KlcReleaseRecvBuf(buf);
   }
   channel->pendingRecvMsgs.clear();
   // The head is read afresh on each pass, so the loop relies on KlcDestroyMptMsg taking the
   // message off the list.
   while (!KlcListEmpty(&channel->mptList)) {
      KlcDestroyMptMsg(KlcListOwner<KlcMPTMessage>(channel->mptList.next));
   }
   if (channel->raw != nullptr) {
      KLC_INFO("closing raw channel on destroy");
      KlcDestroyRawChannel(channel);
   }
   // Saved before the delete, since both references taken in KlcCreateChannel are given back only
   // after the channel's memory is gone. The session comes last and must not be touched
   // afterwards, as this may have been its final reference.
   KlcListener *listener = channel->listener;
   delete channel;
   if (listener != nullptr) {
      KlcReleaseListener(listener, kKlcTagChildChannel, __func__);
   }
   KlcReleaseSession(session, kKlcTagChildChannel, __func__);
}

// The wire close reason of a local one.
uint32_t wireCloseReason(uint32_t reason)
{
   // Only normal and rejected have a wire value of their own; error, session ended and abort all
   // reach the peer as kKlcWireCloseError. An abort does get this far when KlcCloseChannelInt
   // finds that multi-path keeps the channel.
   switch (reason) {
   case kKlcCloseNormal:
      return kKlcWireCloseNormal;
   case kKlcCloseRejected:
      return kKlcWireCloseRejected;
   default:
      return kKlcWireCloseError;
   }
}

// Abort: the queues go and the close event follows (locks held).
bool abortChannel(KlcChannel *channel)
{
   // Also runs on a channel that is already closing, where it replaces the earlier close reason
   // with abort. The result tells the caller whether events must be dispatched once the locks are
   // released.
   KlcSession *session = channel->session;
   KLC_DEBUG("Channel aborting, instance: %s, sessionId: %d, listener: %s, name: %s, channelId: "
             "%d\n",
             session->instance->name.c_str(), session->sessionId, channel->listener->name.c_str(),
             KlcChannelName(channel), static_cast<int>(channel->channelId));
   channel->state = kKlcChannelClosing;
   channel->closeReason = kKlcCloseAbort;
   KlcPurgeMptSendQueue(channel);
   KlcPurgeSendQueue(channel);
   KLC_INFO("AbortChannel for channel %s almost done.\n", KlcChannelName(channel));
   return KlcQueueChannelOnClose(channel, kKlcCloseTriggerAbort);
}

} // namespace

const char *KlcChannelName(const KlcChannel *channel)
{
   // hasName separates an empty name that was given from no name at all. With neither a name nor a
   // listener the result is an empty string, never null. The pointer belongs to the channel or its
   // listener and is valid only while that object lives.
   if (channel->hasName || channel->listener == nullptr) {
      return channel->name.c_str();
   }
   return channel->listener->name.c_str();
}

uint32_t KlcChannelSlot(const KlcChannel *channel)
{
   return channel->listener != nullptr ? channel->listener->pluginId : 0;
}

// Takes no reference on the session or the listener until the token is registered, so the failure
// path has only the object itself to delete.
KlcChannel *KlcCreateChannel(KlcSession *session, const KlcChannelParams &p)
{
   auto *channel = new KlcChannel(p.clientData);
   // The link carries the channel as its owner because it is a node in the session's list; the two
   // lines below set up list heads, which have no owner.
   KlcListInit(&channel->link, channel);
   KlcListInit(&channel->sendQueue);
   KlcListInit(&channel->mptList);
   channel->session = session;
   channel->listener = p.listener;
   channel->channelId = p.channelId;
   if (p.name != nullptr) {
      // Names are cut silently at 255 bytes: one of 300 keeps its first 255. The bound also stops
      // the scan if no terminator comes earlier.
      channel->name.assign(p.name, strnlen(p.name, 255));
      channel->hasName = true;
   }
   channel->priority = p.priority;
   channel->latencyUs = p.latencyUs;
   channel->priorityVersion = p.priorityVersion;
   channel->trafficType = p.trafficType;
   channel->timeout = p.timeout;
   channel->flags = p.flags;
   channel->traceFlags = p.traceFlags;
   if (p.events != nullptr) {
      channel->events = *p.events;
      // Without the negotiated capability the two callbacks are cleared in the channel's own copy
      // only; the caller's structure stays as it was.
      if (!session->negotiated.caps.pauseResume) {
         channel->events.onPause = nullptr;
         channel->events.onResume = nullptr;
      } else if (channel->events.onPause != nullptr || channel->events.onResume != nullptr) {
         KLC_INFO("[KLC PauseResume] %s: Registered onPause and onResume events for channel: %s, "
                  "id: %u.\n",
                  __func__, KlcChannelName(channel), channel->channelId);
      }
   }
   channel->recvBufInitialSize = session->config.channelRecvBufInitialSize;
   // Starts the acknowledgement clock at creation; left at 0, the first interval measured from it
   // would span the whole clock value.
   channel->lastAckUs = KlcNowUs();
   channel->state = p.state;
   uint32_t kind = (p.flags & kKlcChannelFlagRaw) != 0 ? kKlcHandleRawChannel : kKlcHandleChannel;
   if (!KlcAddTokenToHandleMapping(kind, channel, p.channelId, nullptr)) {
      delete channel;
      return nullptr;
   }
   // From here on the channel owns these references, and destroyChannel returns them under the
   // same tag.
   KlcAddRefSession(session, kKlcTagChildChannel, __func__);
   if (p.listener != nullptr) {
      KlcAddRefListener(p.listener, kKlcTagChildChannel, __func__);
   }
   KlcListInsertTail(&session->channels, &channel->link);
   KLC_DEBUG("Channel created (0x%p | 0x%p), name: %s, instance: %s, listener: %s, sessionId: %d "
             "(0x%p) channelId: %d, totalQueuedBytes: %lu, flags: %#0x\n",
             static_cast<void *>(channel), reinterpret_cast<void *>(channel->tokenHandle),
             KlcChannelName(channel), session->instance->name.c_str(),
             p.listener != nullptr ? p.listener->name.c_str() : "", session->sessionId,
             static_cast<void *>(session), static_cast<int>(p.channelId), 0ul, p.flags);
   return channel;
}

void KlcAddRefChannel(KlcChannel *channel, uint32_t tag, const char *)
{
   KlcAddRefObject(channel, tag);
}

void KlcReleaseChannel(KlcChannel *channel, uint32_t tag, const char *caller)
{
   // Any reference but the last is dropped here without the session lock. The last one has to be
   // dropped under the lock, because unlinking changes the session's channel list.
   if (KlcDropRefIfNotLast(channel, tag)) {
      return;
   }
   KlcSession *session = channel->session;
   MXUser_AcquireRecLock(session->lock);
   // The count is tested again because another thread may have gained a reference while this one
   // waited for the lock. If it rose from 1 to 2 meanwhile, this drop leaves 1 and the channel
   // lives on.
   if (!KlcDropRef(channel, tag)) {
      MXUser_ReleaseRecLock(session->lock);
      return;
   }
   // The handle stops resolving before the object is unlinked and freed.
   KlcRemoveTokenFromHandleMapping(channel->tokenHandle, caller);
   if (KlcListLinked(&channel->link)) {
      KlcListRemove(&channel->link);
   }
   // Must come before destroyChannel, which may release the last session reference and with it
   // this very lock. The lock is recursive, so a caller that already holds it needs a session
   // reference of its own.
   MXUser_ReleaseRecLock(session->lock);
   destroyChannel(channel);
}

KlcStatus KLCLIB_AddRefChannel(KlcChannelHandle handle)
{
   // The reference that KlcResolve takes under the external tag is deliberately kept: it is the
   // one handed to the application, and KLCLIB_ReleaseChannel gives it back.
   return KlcResolve<KlcChannel>(handle, kKlcMagicChannel, kKlcTagExternal, __func__) != nullptr
              ? KLC_STATUS_SUCCESS
              : KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_ReleaseChannel(KlcChannelHandle handle)
try {
   auto *channel =
       KlcResolve<KlcChannel>(handle, kKlcMagicChannel, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   // The temporary reference from KlcResolve keeps the channel alive across this drop, so
   // destruction can happen only in the release that follows. If the application holds no external
   // reference, the call fails and only the temporary one is dropped.
   bool held = KlcTryDropExternalRef(channel);
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   return held ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
} catch (...) {
   // No C++ exception may cross the library's API boundary.
   return KLC_STATUS_PROTOCOL_ERROR;
}

void KlcAcceptChannelInt(KlcChannel *channel, KlcOpenChan *request, bool *dispatchEvents,
                         bool *kickSends)
{
   // Both output flags are only ever raised here, so the caller must initialise them. A paused
   // accept sends no acknowledgement and leaves kickSends alone, yet its open event is still
   // queued.
   KlcSession *session = channel->session;
   bool paused = (channel->flags & kKlcChannelFlagAcceptPaused) != 0;
   if (!paused) {
      size_t size = 0;
      uint8_t *ack = KlcBuildOpenChanAckOp(channel->channelId, kKlcWireOpenSuccess,
                                           request->acceptData, request->acceptDataLen, &size);
      // With concurrent transports the acknowledgement travels in the channel's own queue;
      // otherwise it goes through the session's control queue.
      if (session->negotiated.caps.concurrentTransports) {
         KLC_DEBUG("Queue CHAN_ACK_OP on data channel, channel->name: %s, channelId: %d, channel: "
                   "0x%p, listener->name: %s, listener: 0x%p, session: 0x%p, session->sessionid: "
                   "%d\n",
                   KlcChannelName(channel), static_cast<int>(channel->channelId),
                   static_cast<void *>(channel), channel->listener->name.c_str(),
                   static_cast<void *>(channel->listener), static_cast<void *>(session),
                   session->sessionId);
         *dispatchEvents |= KlcQueueInlineCtrlMessage(channel, ack, size);
      } else {
         *dispatchEvents |= KlcQueueCtrlMessage(session, ack, size, kKlcQueuePlain);
      }
      *kickSends = true;
   }
   {
      // The instance lock nests inside the session lock, as in KlcCloseChannelInt; taking them in
      // the opposite order could deadlock.
      KlcInstanceLock guard(session->instance);
      // Empty initial data is passed as null with length 0.
      KlcQueueChannelOnOpen(channel, KLC_STATUS_SUCCESS,
                            request->initialData.empty() ? nullptr : request->initialData.data(),
                            static_cast<uint32_t>(request->initialData.size()));
   }
   KLC_DEBUG("Channel accepted%s, instance: %s, sessionId: %d, listener: %s, name: %s, channel: "
             "0x%p | 0x%p, channelId: %d, priority: %d, latency: %d, priority version: %d, traffic "
             "type: %d, traceFlags: 0x%x\n",
             paused ? " (paused)" : "", session->instance->name.c_str(), session->sessionId,
             channel->listener->name.c_str(), KlcChannelName(channel),
             static_cast<void *>(channel), reinterpret_cast<void *>(channel->tokenHandle),
             static_cast<int>(channel->channelId), channel->priority,
             static_cast<int>(channel->latencyUs), static_cast<int>(channel->priorityVersion),
             static_cast<int>(channel->trafficType), channel->traceFlags);
   *dispatchEvents = true;
}

KlcStatus KlcCloseChannelInt(KlcChannel *channel, uint32_t reason)
{
   KlcSession *session = channel->session;
   KlcInstance *instance = session->instance;
   bool dispatch = false;
   bool kick = false;
   {
      KlcSessionLock sessionGuard(session);
      KlcInstanceLock instanceGuard(instance);
      // True when multi-path is negotiated and the channel did not decline continuity. Such a
      // channel closes in the orderly way even if the transport is down or the reason is abort.
      bool mptKeepsNc = session->negotiated.mpt && (channel->flags & kKlcChannelFlagDeclineNc) == 0;
      // Only a paused or open channel can start a close. In other states the call just warns and
      // still returns success, so closing twice is harmless to the caller.
      if (channel->state != kKlcChannelAcceptPaused && channel->state != kKlcChannelOpen) {
         KLC_WARN("Channel already closing, instance: %s, sessionId: %d, listener: %s, name: %s, "
                  "channelId: %d, state: %s\n",
                  instance->name.c_str(), session->sessionId, channel->listener->name.c_str(),
                  KlcChannelName(channel), static_cast<int>(channel->channelId),
                  KlcDebugChannelStateToString(channel->state));
         // The one escalation allowed: an abort cuts short an orderly close that is still under
         // way.
         if (channel->state == kKlcChannelClosing && reason == kKlcCloseAbort) {
            dispatch = abortChannel(channel);
         }
      } else {
         bool abort;
         if ((channel->flags & kKlcChannelFlagCallerBuffer) != 0) {
            if (channel->recvBuffer != nullptr) {
               // A minimum of 0 forces the posted buffer back to the application with whatever has
               // arrived. With a minimum of 100 and 40 bytes received, the event reports 40; with
               // none it reports 0. This has to precede the drop below, which forgets the buffer.
               channel->recvBufferRecvMin = 0;
               dispatch |= KlcChannelCheckAndDispatchRecv(channel);
            }
            KlcChannelDropPendingRecvs(channel);
            // The same rule as the two branches below in one expression: abort only if multi-path
            // does not keep the channel and either the transport is down or the reason is abort.
            abort = !(mptKeepsNc || (!session->transportDown && reason != kKlcCloseAbort));
         } else if (mptKeepsNc) {
            abort = false;
         } else {
            abort = session->transportDown || reason == kKlcCloseAbort;
         }
         if (abort) {
            dispatch |= abortChannel(channel);
         } else if (session->state == kKlcSessionEstablished) {
            channel->closeReason = reason;
            // The peer's open request is still unanswered, so it is refused through the open
            // acknowledgement instead of a CLOSE_CHAN. The close event is queued at once, whereas
            // the open case below leaves it to a later step of the exchange.
            if (channel->state == kKlcChannelAcceptPaused) {
               channel->state = kKlcChannelClosing;
               KlcCtrlQueueOpenChanAck(session, channel->channelId,
                                       reason == kKlcCloseNormal ? kKlcWireOpenClosed
                                                                 : kKlcWireOpenRejected,
                                       nullptr, 0);
               dispatch |= KlcQueueChannelOnClose(channel, kKlcCloseTriggerPendingOpen);
            } else {
               channel->state = kKlcChannelClosing;
               size_t size = 0;
               uint8_t *op = KlcBuildCloseChanOp(channel->channelId, wireCloseReason(reason), &size);
               dispatch |= KlcQueueInlineCtrlMessage(channel, op, size);
            }
            KLC_INFO("Channel closing, instance: %s, sessionId: %d, listener: %s, name: %s, "
                     "channelId: %d, reason: %d\n",
                     instance->name.c_str(), session->sessionId, channel->listener->name.c_str(),
                     KlcChannelName(channel), static_cast<int>(channel->channelId),
                     static_cast<int>(reason));
            kick = true;
         } else {
            // The channel's state and close reason stay unchanged here and no close event is
            // queued.
            KLC_WARN("Session is not established, instance: %s, sessionId: %d, session: 0x%p, "
                     "listener: %s, name: %s, channelId: %d, sessionState: %s. Skipping close "
                     "channel sequence.\n",
                     instance->name.c_str(), session->sessionId, static_cast<void *>(session),
                     channel->listener->name.c_str(), KlcChannelName(channel),
                     static_cast<int>(channel->channelId),
                     KlcDebugSessionStateToString(session->state));
         }
      }
   }
   if (dispatch) {
      KlcDispatchEvents(instance);
   }
   if (kick) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
   return KLC_STATUS_SUCCESS;
}

bool KlcChannelCheckAndDispatchRecv(KlcChannel *channel)
{
   if (channel->recvBuffer == nullptr) {
      return false;
   }
   // Fills the buffer across message boundaries. With messages of 100 and 50 bytes and a buffer of
   // 120, the first is copied whole and released, then 20 bytes of the second; pendingDeliveredLen
   // stays at 20 and the other 30 wait for the next buffer.
   while (!channel->pendingRecvMsgs.empty() &&
          channel->recvBufferRecvLen < channel->recvBufferLen) {
      KlcRecvBuf *head = channel->pendingRecvMsgs.front();
      uint64_t rest = head->recvLen - channel->pendingDeliveredLen;
      uint64_t room = channel->recvBufferLen - channel->recvBufferRecvLen;
      uint64_t n = rest < room ? rest : room;
      memcpy(channel->recvBuffer + channel->recvBufferRecvLen,
             KlcRecvBufData(head) + channel->pendingDeliveredLen, n);
      channel->recvBufferRecvLen += static_cast<uint32_t>(n);
      channel->pendingDeliveredLen += n;
      if (channel->pendingDeliveredLen == head->recvLen) {
         channel->pendingRecvMsgs.pop_front();
         channel->pendingDeliveredLen = 0;
         KlcReleaseRecvBuf(head);
      }
   }
   // Below the minimum the buffer stays posted with its fill level kept, so a later call appends
   // to it.
   if (channel->recvBufferRecvLen < channel->recvBufferRecvMin) {
      return false;
   }
   KlcSession *session = channel->session;
   {
      KlcInstanceLock guard(session->instance);
      KlcQueueEvent(session->instance, KlcChannelSlot(channel), kKlcEvChannelOnRecv, channel,
                    nullptr, channel->recvBuffer, channel->recvBufferRecvLen, kKlcRecvModeCaller,
                    KlcChannelOnRecvEvCb);
   }
   // Cleared only after the event has taken the pointer and length. Until another buffer is
   // posted, further calls return at the first check and received messages stay pending.
   channel->recvBuffer = nullptr;
   channel->recvBufferLen = 0;
   channel->recvBufferRecvMin = 0;
   channel->recvBufferRecvLen = 0;
   return true;
}

void KlcChannelDropPendingRecvs(KlcChannel *channel)
{
   for (KlcRecvBuf *buf : channel->pendingRecvMsgs) {
      KlcReleaseRecvBuf(buf);
   }
   channel->pendingRecvMsgs.clear();
   // Must go back to 0 with the list, or the next message to arrive would be copied from a stale
   // offset.
   channel->pendingDeliveredLen = 0;
   // The buffer is the caller's, so it is forgotten and not freed; no event is queued for it here.
   channel->recvBuffer = nullptr;
   channel->recvBufferLen = 0;
   channel->recvBufferRecvMin = 0;
   channel->recvBufferRecvLen = 0;
}
