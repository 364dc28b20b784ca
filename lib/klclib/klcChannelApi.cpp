// Channel entry points of the public API: open, accept, reject, close, send and receive. The
// message-channel placeholders answer 1 and 0 (message channels run through the proxy).

#include "klcChannel.h"

#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcOpenChan.h"
#include "klcRawChannel.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcTlv.h"
#include "klcWire.h"
#include "str.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Pointer and length must agree: null with 0 passes, while null with 5 or a real pointer with 0 is
// refused. The size cap applies on top of that.
bool validInitialData(const void *data, uint32_t len)
{
   return len <= kKlcMaxInitialData && (data == nullptr) == (len == 0);
}

// The opener's initial data passes to the call when it is a blob this layer built.
void freeOwnBlob(const void *data, uint32_t len)
{
   // The length is tested together with the pointer because KlcTlv_IsOwnBlob has to recognise the
   // blob by its content. Data that does not pass stays with the caller, and the const is cast
   // away only for a blob this layer may free.
   if (data != nullptr && KlcTlv_IsOwnBlob(static_cast<const uint8_t *>(data), len)) {
      KlcTlv_Free(const_cast<void *>(data));
   }
}

// Turns the session argument into a referenced session. On success the caller owns one reference
// under kKlcTagGetHandleFromToken, whichever branch found it, so openChannelEntry needs a single
// release. On failure it returns null and writes the reason to status, which is otherwise left as
// it was.
KlcSession *findSessionForOpen(KlcListener *listener, KlcSessionHandle sessionArg, uint32_t flags,
                               KlcStatus *status)
{
   // With this flag the handle is not a pointer at all but a session id carried in the pointer
   // value, so an argument holding 7 means session 7. It must not reach KlcResolve, which expects
   // a real handle.
   if ((flags & kKlcChannelFlagSessionId) != 0) {
      auto id = static_cast<int32_t>(reinterpret_cast<intptr_t>(sessionArg));
      KlcSession *found;
      {
         // The instance lock covers just the lookup. The session stays valid after the lock is
         // dropped because the lookup leaves a reference under kKlcTagFindSessionFromId, which is
         // exchanged below.
         KlcInstanceLock guard(listener->instance);
         found = KlcFindSessionFromInstanceAndSessionId(listener->instance, id);
      }
      if (found == nullptr) {
         KLC_ERROR("Failed to open channel, could not find session, sessionId: %d\n", id);
         *status = KLC_STATUS_NOT_FOUND;
         return nullptr;
      }
      // One reference under the call's tag, like a resolved handle.
      KlcAddRefSession(found, kKlcTagGetHandleFromToken, __func__);
      // The lookup reference is dropped only after the new one is taken. In the opposite order the
      // count could reach zero in between and the session could go away.
      KlcReleaseSession(found, kKlcTagFindSessionFromId, __func__);
      return found;
   }
   // KlcResolve checks the magic and leaves a reference under the given tag, the same tag
   // openChannelEntry releases.
   auto *session =
       KlcResolve<KlcSession>(sessionArg, kKlcMagicSession, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      KLC_ERROR("Failed to open channel, invalid args (sessionHandle 0x%p)\n",
                static_cast<void *>(sessionArg));
      *status = KLC_STATUS_INVALID_ARG;
   }
   return session;
}

// Checks the name, works out the priority, then creates the channel and queues the open request
// under both locks. Success means that the request was queued, not that the peer agreed: the
// channel starts in kKlcChannelInit, and KLCLIB_Send refuses it until its state is
// kKlcChannelOpen. The caller must hold references on listener and session throughout.
KlcStatus openChannel(KlcListener *listener, KlcSession *session, const char *name,
                      const KlcChannelEvents *events, uint32_t priorityArg, uint32_t timeoutMs,
                      uint32_t flags, const void *initialData, uint32_t initialDataLen,
                      void *clientData, uint32_t *channelId)
{
   KlcInstance *instance = listener->instance;
   bool forwarder = (instance->flags.load() & KLC_INSTANCE_FLAG_PROXY_FORWARDER) != 0;
   // A null name selects the listener's own name for the length check, the priority lookup, the
   // trace flags and the open request. KlcCreateChannel still receives the original null through
   // p.name.
   const char *channelName = name != nullptr ? name : listener->name.c_str();
   // The limit is one above the maximum so that a name of exactly the maximum length can be told
   // from a longer one, without scanning an overlong string to its end.
   size_t nameLen = Str_Strlen(channelName, kKlcMaxChannelName + 1);
   // Only a name given by the caller is tested for emptiness and against the listener. The inner
   // branch repeats the length test just to choose the right log message; both cases give the same
   // status.
   if (name != nullptr &&
       (nameLen == 0 || nameLen > kKlcMaxChannelName ||
        !KlcMatchListenerName(listener->name.c_str(), name))) {
      if (nameLen == 0 || nameLen > kKlcMaxChannelName) {
         KLC_ERROR("Failed to open klc channel, invalid channel name length, instance: %s, "
                   "sessionId: %d, listener: %s, name: %s\n",
                   instance->name.c_str(), session->sessionId, listener->name.c_str(), name);
      } else {
         KLC_ERROR("Failed to open klc channel, channel name does not match listener, instance: "
                   "%s, sessionId: %d, listener: %s, name: %s\n",
                   instance->name.c_str(), session->sessionId, listener->name.c_str(), name);
      }
      return KLC_STATUS_INVALID_ARG;
   }
   // The name marker of a forwarder takes 14 of the 255 bytes the wire length can carry.
   if (forwarder && nameLen > kKlcMaxMarkedChannelName) {
      KLC_ERROR("Failed to open klc channel, invalid channel name length, instance: %s, "
                "sessionId: %d, listener: %s, name: %s\n",
                instance->name.c_str(), session->sessionId, listener->name.c_str(), channelName);
      return KLC_STATUS_INVALID_ARG;
   }
   KlcPriority prio{};
   // Priority and trace flags are settled before any lock is taken or channel exists, so a failure
   // here can return with nothing to undo.
   KlcStatus status = KlcGetChannelPriority(session, listener, channelName, priorityArg, &prio);
   if (status != KLC_STATUS_SUCCESS) {
      return status;
   }
   uint32_t traceFlags = 0;
   KlcGetChannelDebugTraceFlags(channelName, &traceFlags);
   KlcChannel *channel = nullptr;
   {
      // The session lock is taken before the instance lock, the same order as in
      // KLCLIB_CancelRecvBuffer. Reversing it in one place could deadlock two threads. Both stay
      // held from the state checks until the request is queued, so the states tested still hold
      // when the channel is created.
      KlcSessionLock sessionGuard(session);
      KlcInstanceLock guard(instance);
      if (listener->state != kKlcListenerActive) {
         KLC_ERROR("Failed to open channel, listener is not active, listener: %s, sessionId: %d\n",
                   listener->name.c_str(), session->sessionId);
         return KLC_STATUS_INVALID_STATE;
      }
      if (session->state != kKlcSessionEstablished) {
         KLC_WARN("Failed to open channel, session is not established, listener: %s, sessionId: "
                  "%d, state: %s\n",
                  listener->name.c_str(), session->sessionId,
                  KlcDebugSessionStateToString(session->state));
         return KLC_STATUS_INVALID_STATE;
      }
      uint32_t id = 0;
      // Ids are assigned per session under its lock. When none can be assigned the open fails with
      // its own status, before a channel has been created.
      if (!KlcAssignChannelId(session, &id)) {
         KLC_ERROR("Failed to open channel, can not assign channel Id, listener: %s, sessionId: "
                   "%d, channelIdCtrl: %d\n",
                   listener->name.c_str(), session->sessionId,
                   static_cast<int>(session->channelIdCtrl));
         return KLC_STATUS_NO_ID_LEFT;
      }
      KlcChannelParams p{};
      p.listener = listener;
      p.channelId = id;
      p.name = name;
      p.priority = prio.priority;
      p.latencyUs = prio.latencyUs;
      p.priorityVersion = prio.version;
      p.trafficType = prio.trafficType;
      p.timeout = timeoutMs;
      p.flags = flags;
      p.traceFlags = traceFlags;
      p.events = events;
      p.clientData = clientData;
      p.state = kKlcChannelInit;
      channel = KlcCreateChannel(session, p);
      if (channel == nullptr) {
         return KLC_STATUS_FAILURE;
      }
      // A raw open still creates the channel, but marks it failed, queues no request and leaves
      // channelId unwritten. The creation reference is dropped further down, once the locks are
      // gone.
      if ((flags & kKlcChannelFlagRaw) != 0) {
         KLC_ERROR("Raw channels are only supported on Windows desktops\n");
         channel->state = kKlcChannelOpenFailed;
      } else {
         size_t size = 0;
         // The request carries the resolved name and length, not the caller's possibly null name.
         // Initial data must be packed into the message here, since openChannelEntry may free the
         // blob as soon as this function returns.
         uint8_t *op = KlcBuildOpenChanOp(
             channelName, static_cast<uint32_t>(nameLen), id,
             KlcEncodeChannelPriority(prio.priority, prio.latencyUs), timeoutMs, flags, forwarder,
             listener->proxyTag, initialData, initialDataLen, &size);
         // This only places the message on the session's control queue; sending is started after
         // the locks are released. The id is stored for the caller before that, so it is known by
         // the time this call dispatches the request.
         KlcQueueCtrlMessage(session, op, size, kKlcQueuePlain);
         *channelId = id;
         KLC_DEBUG("Channel opening, instance: %s, sessionId: %d, listener: %s, name: %s, "
                   "channelId: %d\n",
                   instance->name.c_str(), session->sessionId, listener->name.c_str(), channelName,
                   static_cast<int>(id));
      }
   }
   if ((flags & kKlcChannelFlagRaw) != 0) {
      // Gives up the creation reference of the failed raw channel outside both locks, as the
      // release may be the last one.
      KlcReleaseChannel(channel, kKlcTagCreation, __func__);
      return KLC_STATUS_REJECTED;
   }
   // Runs after the guarded block because dispatching must not start with the session and instance
   // locks held by this call.
   KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   return KLC_STATUS_SUCCESS;
}

// Common path of both public open calls. It checks the arguments, turns the two handles into
// references, runs openChannel and then gives everything back in one place, so openChannel can
// return early without releasing the listener or session.
KlcStatus openChannelEntry(KlcListenerHandle listenerHandle, const char *name,
                           KlcSessionHandle sessionArg, const KlcChannelEvents *events,
                           uint32_t priority, uint32_t timeoutMs, uint32_t flags,
                           const void *initialData, uint32_t initialDataLen, void *clientData,
                           uint32_t *channelId)
{
   // Priority 0 is refused here, before any lookup, as are flag bits in the must-be-zero mask.
   // These checks come before any reference is taken, so they can return directly.
   if (events == nullptr || channelId == nullptr || !validInitialData(initialData, initialDataLen) ||
       priority == 0 || (flags & kKlcChannelFlagsMustBeZero) != 0) {
      KLC_ERROR("Failed to open channel, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   auto *listener = KlcResolve<KlcListener>(listenerHandle, kKlcMagicListener,
                                            kKlcTagGetHandleFromToken, __func__);
   if (listener == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   // findSessionForOpen overwrites this when it returns null, so an unknown session id ends as
   // KLC_STATUS_NOT_FOUND and a bad handle as KLC_STATUS_INVALID_ARG.
   KlcStatus status = KLC_STATUS_SUCCESS;
   KlcSession *session = findSessionForOpen(listener, sessionArg, flags, &status);
   if (session != nullptr) {
      status = openChannel(listener, session, name, events, priority, timeoutMs, flags,
                           initialData, initialDataLen, clientData, channelId);
      KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   }
   // Reached whether the open worked or not, so once the listener is resolved a caller's own-layer
   // blob is consumed even when the call fails.
   freeOwnBlob(initialData, initialDataLen);
   KlcReleaseListener(listener, kKlcTagGetHandleFromToken, __func__);
   return status;
}

// A request arrives as a direct pointer rather than a handle to resolve, so its magic is read
// straight from the object and no reference is taken. KLCLIB_AcceptChannel adds its own.
bool validRequest(const KlcOpenChan *request)
{
   return request != nullptr && request->magic == kKlcMagicOpenChan;
}

// A non-null result carries a reference under kKlcTagGetHandleFromToken that each entry point must
// release on every path. The caller's name is passed on so the reference is recorded under the
// entry point, not under this helper.
KlcChannel *resolveChannel(KlcChannelHandle handle, const char *caller)
{
   return KlcResolve<KlcChannel>(handle, kKlcMagicChannel, kKlcTagGetHandleFromToken, caller);
}

// Gives a library receive buffer back; false when data is not one handed out.
bool giveBackRecvBuf(KlcChannel *channel, void *data)
{
   // Only pointers the layer handed out are touched: the lookup never reads the memory.
   KlcRecvBuf *buf = KlcRecvBufFromData(data);
   // Must come before buf is dereferenced: the pointer was only computed from data, and a
   // successful untrack is what shows that a receive buffer really lies there.
   if (!KlcUntrackRecvBuf(buf)) {
      return false;
   }
   // The channel is null when its handle was stale. The counters are then left alone, but the
   // buffer is still released below.
   if (channel != nullptr) {
      KlcSession *session = channel->session;
      KlcSessionLock guard(session);
      // Both counters stop at zero instead of wrapping. With 100 undelivered bytes left and a
      // buffer of 300, std::min subtracts 100 and the result is 0.
      if (channel->outstandingRecvs > 0) {
         channel->outstandingRecvs--;
      }
      session->undeliveredRecvBytes -= std::min(session->undeliveredRecvBytes, buf->recvLen);
   }
   // Comes last because recvLen is read from the buffer just above.
   KlcReleaseRecvBuf(buf);
   return true;
}

} // namespace

// Passes flags through unchanged, so kKlcChannelFlagCallerBuffer is allowed here. The
// function-level try turns any C++ exception into a status, keeping it from crossing the public
// API; the other entry points with such a block do the same.
KlcStatus KLCLIB_OpenChannel(KlcListenerHandle listener, const char *name,
                             KlcSessionHandle session, const KlcChannelEvents *events,
                             uint32_t priority, uint32_t timeoutMs, uint32_t flags,
                             const void *initialData, uint32_t initialDataLen, void *clientData,
                             uint32_t *channelId)
try {
   return openChannelEntry(listener, name, session, events, priority, timeoutMs, flags,
                           initialData, initialDataLen, clientData, channelId);
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Same as KLCLIB_OpenChannel except that kKlcChannelFlagCallerBuffer is refused. That flag is what
// KLCLIB_RecvBuffer and KLCLIB_CancelRecvBuffer require of a channel.
KlcStatus KLCLIB_OpenChannelV12(KlcListenerHandle listener, const char *name,
                                KlcSessionHandle session, const KlcChannelEvents *events,
                                uint32_t priority, uint32_t timeoutMs, uint32_t flags,
                                const void *initialData, uint32_t initialDataLen, void *clientData,
                                uint32_t *channelId)
try {
   if ((flags & kKlcChannelFlagCallerBuffer) != 0) {
      KLC_ERROR("Failed to open channel, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   return openChannelEntry(listener, name, session, events, priority, timeoutMs, flags,
                           initialData, initialDataLen, clientData, channelId);
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Answers a peer's open request by creating the local end with the id, name and timeout the
// request carries. The work that must wait for the session lock to drop is noted in two booleans
// and done at the end. A request can be answered once, by this call or by KLCLIB_RejectChannel.
KlcStatus KLCLIB_AcceptChannel(KlcOpenChan *request, uint32_t flags,
                               const KlcChannelEvents *events, const void *initialData,
                               uint32_t initialDataLen, void *clientData, uint32_t *channelId)
try {
   if (!validRequest(request) || events == nullptr || channelId == nullptr ||
       !validInitialData(initialData, initialDataLen)) {
      KLC_ERROR("Failed to accept channel, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KLC_DEBUG("Accept channel %s, initLen %u", request->name.c_str(), initialDataLen);
   KlcSession *session = request->session;
   KlcPriority prio{};
   KlcStatus status = KlcGetChannelPriority(session, request->listener, request->name.c_str(),
                                            request->priority, &prio);
   if (status != KLC_STATUS_SUCCESS) {
      return status;
   }
   uint32_t traceFlags = 0;
   KlcGetChannelDebugTraceFlags(request->name.c_str(), &traceFlags);
   // Keeps the request alive until the matching release below, even if handling the answer drops
   // other references to it.
   KlcAddRefOpenChan(request, kKlcTagRawChannelAccept);
   bool dispatch = false;
   bool kick = false;
   KlcChannel *channel = nullptr;
   {
      KlcSessionLock guard(session);
      // State, answered and the id are all tested under the session lock, the one
      // KLCLIB_RejectChannel also takes, so of two threads answering the same request only one
      // gets past.
      if (session->state != kKlcSessionEstablished) {
         KLC_WARN("Failed to accept channel, session is not established, sessionId: %d, "
                  "channelId: %d, state: %s\n",
                  session->sessionId, static_cast<int>(request->channelId),
                  KlcDebugSessionStateToString(session->state));
         status = KLC_STATUS_INVALID_STATE;
      } else if (request->answered || request->listener == nullptr ||
                 KlcGetChannelById(session, request->channelId) != nullptr) {
         // Three cases share this message: the request was answered, it no longer has a listener,
         // or the session already has a channel with that id.
         KLC_ERROR("Failed to accept channel, request already answered, sessionId: %d, "
                   "channelId: %d\n",
                   session->sessionId, static_cast<int>(request->channelId));
         status = KLC_STATUS_INVALID_STATE;
      } else {
         KlcChannelParams p{};
         p.listener = request->listener;
         p.channelId = request->channelId;
         p.name = request->name.c_str();
         p.priority = prio.priority;
         p.latencyUs = prio.latencyUs;
         p.priorityVersion = prio.version;
         p.trafficType = prio.trafficType;
         p.timeout = request->timeout;
         // Whether the channel is raw is decided by the opener too: a raw request accepted with
         // flags 0 still gives a raw channel. Other request flags are not carried over by this
         // line.
         p.flags = flags | (request->flags & kKlcChannelFlagRaw);
         p.traceFlags = traceFlags;
         p.events = events;
         p.clientData = clientData;
         // A paused accept creates the channel in a state other than open, so KLCLIB_Send refuses
         // it until that state changes.
         p.state = (flags & kKlcChannelFlagAcceptPaused) != 0 ? kKlcChannelAcceptPaused
                                                              : kKlcChannelOpen;
         channel = KlcCreateChannel(session, p);
         if (channel == nullptr) {
            status = KLC_STATUS_FAILURE;
         } else if ((p.flags & kKlcChannelFlagRaw) != 0) {
            KlcRawChannel *raw =
                KlcRawChannelAccept(channel, request, initialData, initialDataLen);
            if (raw == nullptr) {
               status = KLC_STATUS_FAILURE;
            } else {
               // Set only after the raw accept has worked. If it fails, the request stays
               // unanswered and can still be rejected.
               request->answered = true;
               *channelId = channel->channelId;
               if (raw->rawType == kKlcRawTypeTcp) {
                  // Answered once the Flarn layer reports the secured connection.
                  request->rawConnectPending = true;
                  // The request and the channel each get an extra reference for the connection
                  // that is still pending. They are separate from the request reference taken at
                  // the top, which this call releases itself.
                  KlcAddRefOpenChan(request, kKlcTagRawChannelAccept);
                  KlcAddRefChannel(channel, kKlcTagRawChannelAccept, __func__);
               } else {
                  // The caller's data is only lent to the request while KlcAcceptChannelInt runs.
                  // Clearing both fields afterwards keeps the request, which may outlive this
                  // call, from holding a pointer into the caller's memory.
                  request->acceptData = initialData;
                  request->acceptDataLen = initialDataLen;
                  KlcAcceptChannelInt(channel, request, &dispatch, &kick);
                  request->acceptData = nullptr;
                  request->acceptDataLen = 0;
               }
            }
         } else {
            // An ordinary channel is answered at once, with the same short loan of the initial
            // data as above.
            request->answered = true;
            request->acceptData = initialData;
            request->acceptDataLen = initialDataLen;
            KlcAcceptChannelInt(channel, request, &dispatch, &kick);
            request->acceptData = nullptr;
            request->acceptDataLen = 0;
            *channelId = channel->channelId;
         }
      }
   }
   // Covers a raw accept that failed after the channel was created: its creation reference is
   // dropped here, outside the session lock.
   if (channel != nullptr && status != KLC_STATUS_SUCCESS) {
      KlcReleaseChannel(channel, kKlcTagCreation, __func__);
   }
   KlcReleaseOpenChan(request, kKlcTagRawChannelAccept);
   // Both steps wait until the session lock is released. Queued control messages go first, then
   // events are dispatched for the instance.
   if (kick) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
   if (dispatch) {
      KlcDispatchEvents(session->instance);
   }
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Refuses a peer's open request, optionally with data for the opener. The unnamed second parameter
// is ignored, and no channel is created.
KlcStatus KLCLIB_RejectChannel(KlcOpenChan *request, uint32_t, const void *data, uint32_t dataLen)
try {
   if (!validRequest(request) || !validInitialData(data, dataLen)) {
      KLC_ERROR("Failed to reject channel, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = request->session;
   {
      KlcSessionLock guard(session);
      if (request->answered) {
         KLC_ERROR("Failed to reject channel, request already answered, sessionId: %d, "
                   "channelId: %d\n",
                   session->sessionId, static_cast<int>(request->channelId));
         return KLC_STATUS_INVALID_STATE;
      }
      // Marked under the same lock as the test above, so a later accept or reject of this request
      // gets KLC_STATUS_INVALID_STATE and the peer is not sent a second answer.
      request->answered = true;
      KlcCtrlQueueOpenChanAck(session, request->channelId, kKlcWireOpenRejected, data, dataLen);
      KLC_INFO("Channel rejected, instance: %s, sessionId: %d, listener: %s, name: %s, channelId: "
               "%d\n",
               session->instance->name.c_str(), session->sessionId,
               request->listener != nullptr ? request->listener->name.c_str() : "",
               request->name.c_str(), static_cast<int>(request->channelId));
   }
   KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Closes by handle and, unlike KLCLIB_CloseChannel, also takes kKlcCloseRejected as a reason.
KlcStatus KLCLIB_CloseChannelInt(KlcChannelHandle handle, uint32_t reason)
try {
   if (reason != kKlcCloseNormal && reason != kKlcCloseError && reason != kKlcCloseRejected) {
      KLC_ERROR("Failed to close klc channel internal, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   // Adds a reference of its own around the close, next to the one from resolveChannel. The two
   // have different tags, so each needs its own release.
   KlcAddRefChannel(channel, kKlcTagFuncCloseChannelInt, __func__);
   KlcStatus status = KlcCloseChannelInt(channel, reason);
   KlcReleaseChannel(channel, kKlcTagFuncCloseChannelInt, __func__);
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Narrows the reasons open to callers: kKlcCloseRejected gives KLC_STATUS_INVALID_ARG here. No try
// block is needed, as the function it calls already turns exceptions into a status.
KlcStatus KLCLIB_CloseChannel(KlcChannelHandle handle, uint32_t reason)
{
   if (reason != kKlcCloseNormal && reason != kKlcCloseError) {
      KLC_ERROR("Failed to close klc channel, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   return KLCLIB_CloseChannelInt(handle, reason);
}

// Queues one message under the session lock and starts sending after the lock is dropped. Success
// for an ordinary channel therefore means queued, not delivered. The two unnamed parameters are
// ignored, and an empty message is refused.
KlcStatus KLCLIB_Send(KlcChannelHandle handle, uint32_t, uint32_t, const void *buf, uint32_t len,
                      void *msgClientData, uint32_t *msgId)
try {
   if (buf == nullptr || len == 0) {
      KLC_ERROR("%s: Invalid args: buf=0x%p or len=%d\n", __func__, buf, static_cast<int>(len));
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcSession *session = channel->session;
   // The session is used again after its lock is dropped, for the dispatch, so it gets a reference
   // of its own that does not depend on the channel.
   KlcAddRefSession(session, kKlcTagFuncSend, __func__);
   KlcStatus status = KLC_STATUS_SUCCESS;
   {
      KlcSessionLock guard(session);
      if (session->state != kKlcSessionEstablished) {
         KLC_DEBUG("Failed to send klc message, session is not established, sessionId: %d, state: "
                   "%s\n",
                   session->sessionId, KlcDebugSessionStateToString(session->state));
         status = KLC_STATUS_INVALID_STATE;
      } else if (channel->state != kKlcChannelOpen || channel->channelId == 0) {
         KLC_WARN("Failed to send klc message, invalid channel state, sessionId: %d, state: %s, "
                  "channel: %s\n",
                  session->sessionId, KlcDebugChannelStateToString(channel->state),
                  KlcChannelName(channel));
         status = KLC_STATUS_INVALID_STATE;
      } else if ((channel->flags & kKlcChannelFlagRaw) != 0) {
         // Raw channels bypass the message queue, the counters below and the dispatch at the end;
         // KlcRawChannelSend alone decides the status.
         status = KlcRawChannelSend(channel, buf, len, msgClientData, msgId);
      } else if (session->transportDown && (!session->negotiated.mpt ||
                                            (channel->flags & kKlcChannelFlagDeclineNc) != 0)) {
         // A lost transport does not always stop a send. If the session negotiated mpt and the
         // channel did not set kKlcChannelFlagDeclineNc, the message is still queued; if either
         // condition is missing, the send fails.
         KLC_WARN("Not sending klc message, session's AsockXBes are down & channel has Declined "
                  "NC, sessionId: %d, state: %s, channel: %s\n",
                  session->sessionId, KlcDebugSessionStateToString(session->state),
                  KlcChannelName(channel));
         status = KLC_STATUS_FAILURE;
      } else {
         // Both the session's trace bit and the channel's own trace flags must be set, so tracing
         // can be limited to chosen channels.
         if ((session->trace.flags & 0x80u) != 0 && channel->traceFlags != 0) {
            KlcDebugTraceSendRecvHistoryEntry(&session->trace, session->lock, "msg send",
                                              KlcChannelName(channel), len,
                                              static_cast<const uint8_t *>(buf));
         }
         session->sentMsgs++;
         channel->sentMsgs++;
         bool queued = false;
         // KlcQueueMessage reports its outcome through queued, which starts out false, so a
         // message that was not taken becomes KLC_STATUS_FAILURE.
         KlcQueueMessage(channel, const_cast<void *>(buf), len, false, kKlcQueuePlain,
                         msgClientData, msgId, &queued);
         if (!queued) {
            status = KLC_STATUS_FAILURE;
         }
      }
   }
   if (status == KLC_STATUS_SUCCESS && (channel->flags & kKlcChannelFlagRaw) == 0) {
      KlcDispatchSendQueues(session, kKlcTriggerChannelSend);
   }
   KlcReleaseSession(session, kKlcTagFuncSend, __func__);
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Registers the caller's memory as the channel's receive buffer. Only the pointer is stored, so
// the memory must stay valid until the receive is done or KLCLIB_CancelRecvBuffer returns. The
// channel needs kKlcChannelFlagCallerBuffer.
KlcStatus KLCLIB_RecvBuffer(KlcChannelHandle handle, void *buf, uint32_t len, uint32_t minLen)
try {
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcSession *session = channel->session;
   KlcStatus status = KLC_STATUS_SUCCESS;
   bool dispatch = false;
   if (buf == nullptr || len == 0 || (channel->flags & kKlcChannelFlagCallerBuffer) == 0) {
      KLC_ERROR("%s: Invalid args: buf=0x%p or len=%d or channel->flags=%d\n", __func__, buf,
                static_cast<int>(len), static_cast<int>(channel->flags));
      status = KLC_STATUS_INVALID_ARG;
   } else {
      KlcSessionLock guard(session);
      // A closing session still takes a buffer if closeSeq was negotiated, so that data can still
      // be received during the close.
      bool sessionOk = session->state == kKlcSessionEstablished ||
                       (session->state == kKlcSessionClosing && session->negotiated.caps.closeSeq);
      if (!sessionOk) {
         KLC_ERROR("Failed to recv buffer klc message, invalid session state, sessionId: %d, "
                   "state: %s, channel: %s\n",
                   session->sessionId, KlcDebugSessionStateToString(session->state),
                   KlcChannelName(channel));
         status = KLC_STATUS_INVALID_STATE;
      } else if (channel->state != kKlcChannelOpen) {
         KLC_WARN("Failed to recv buffer klc message, invalid channel state, instance: %s, "
                  "sessionId: %d, state: %s, channel: %s, channelId: %d\n",
                  session->instance->name.c_str(), session->sessionId,
                  KlcDebugChannelStateToString(channel->state), KlcChannelName(channel),
                  static_cast<int>(channel->channelId));
         status = KLC_STATUS_INVALID_STATE;
      } else if (channel->recvBuffer != nullptr) {
         // One buffer at a time: a second one is refused rather than replacing the first, whose
         // pointer may still be in use.
         KLC_WARN("Failed to recv buffer klc message, receive buffer already set, sessionId: %d, "
                  "channel: %s\n",
                  session->sessionId, KlcChannelName(channel));
         status = KLC_STATUS_FAILURE;
      } else {
         channel->recvBuffer = static_cast<uint8_t *>(buf);
         channel->recvBufferLen = len;
         // The minimum is capped at the buffer size, since a larger one could never be met: len
         // 4096 with minLen 8192 gives 4096. A minLen of 0 stays 0.
         channel->recvBufferRecvMin = minLen < len ? minLen : len;
         channel->recvBufferRecvLen = 0;
         // Runs once all four fields are set, because a receive may be ready for dispatch right
         // away. The result is only remembered here; events are dispatched after the lock is
         // released.
         dispatch = KlcChannelCheckAndDispatchRecv(channel);
      }
   }
   if (dispatch) {
      KlcDispatchEvents(session->instance);
   }
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Takes back a buffer given to KLCLIB_RecvBuffer and removes receive events still pending for the
// channel. It also works when no buffer is set, as clearing the fields again changes nothing.
KlcStatus KLCLIB_CancelRecvBuffer(KlcChannelHandle handle)
try {
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status = KLC_STATUS_SUCCESS;
   KlcSession *session = channel->session;
   if ((channel->flags & kKlcChannelFlagCallerBuffer) == 0) {
      KLC_ERROR("%s: Invalid args: channel->flags %d\n", __func__,
                static_cast<int>(channel->flags));
      status = KLC_STATUS_INVALID_ARG;
   } else if (session->magic != kKlcMagicSession) {
      KLC_ERROR("Failed to cancel recv buffer, corrupted KlcSession\n");
      status = KLC_STATUS_FAILURE;
   } else if (session->instance->magic != kKlcMagicInstance) {
      KLC_ERROR("Failed to cancel recv buffer, corrupted KlcInstance\n");
      status = KLC_STATUS_FAILURE;
   } else {
      // The purge has two halves: matching events are gathered on this local list under the locks,
      // and KlcPurgeEventsComplete finishes them after the locks are dropped.
      KlcLink purged;
      KlcListInit(&purged);
      {
         KlcSessionLock sessionGuard(session);
         KlcInstanceLock guard(session->instance);
         // The buffer is cleared in the same locked section as the purge, so no new receive can be
         // set up on the old pointer between the two steps.
         channel->recvBuffer = nullptr;
         channel->recvBufferLen = 0;
         channel->recvBufferRecvMin = 0;
         channel->recvBufferRecvLen = 0;
         KlcPurgeEventsBegin(session->instance, channel, kKlcEvChannelOnRecv, &purged);
         KLC_DEBUG("Channel OnRecv events purged, instance: %s, channel name: %s, channel id: "
                   "%d\n",
                   session->instance->name.c_str(), KlcChannelName(channel),
                   static_cast<int>(channel->channelId));
      }
      KlcPurgeEventsComplete(&purged);
   }
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Returns a buffer from a receive callback. With a live channel, a null buf succeeds and does
// nothing, while a pointer the layer did not hand out gives KLC_STATUS_INVALID_ARG.
KlcStatus KLCLIB_RecvComplete(KlcChannelHandle handle, void *buf)
try {
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel != nullptr) {
      if (buf != nullptr && !giveBackRecvBuf(channel, buf)) {
         KLC_ERROR("Failed to complete klc recv, invalid args\n");
         KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
         return KLC_STATUS_INVALID_ARG;
      }
      KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
      return KLC_STATUS_SUCCESS;
   }
   // A stale handle: a buffer of ours still goes back, any other pointer is left alone.
   if (buf != nullptr) {
      // The result is ignored on purpose: the status below depends only on the handle, whether or
      // not a buffer went back.
      giveBackRecvBuf(nullptr, buf);
   }
   // A null handle counts as success, whereas a non-null handle that no longer resolves is
   // reported as invalid even if its buffer was just released.
   if (handle == nullptr) {
      return KLC_STATUS_SUCCESS;
   }
   KLC_ERROR("Failed to complete klc recv, invalid args\n");
   return KLC_STATUS_INVALID_ARG;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// The output pointer is never written, so callers must go by the status and not read it.
KlcStatus KLCLIB_OpenMsgChannel(KlcSessionHandle, const char *, void *, void **)
{
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_CloseMsgChannel(void *)
{
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_SendMsgChannel(void *, const void *, uint32_t)
{
   return KLC_STATUS_FAILURE;
}

// Neither the info buffer nor the length is touched, so both keep whatever the caller had in them.
KlcStatus KLCLIB_GetMsgChannelInfo(void *, void *, uint32_t *)
{
   return KLC_STATUS_FAILURE;
}

// Neither id is read, so the answer is 0 for any input, null pointers included.
int32_t KLCLIB_CompareSerializedIdToKlcSessionId(const void *, uint32_t, const uint32_t *)
{
   return 0;
}
