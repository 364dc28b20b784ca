// Klc sessions: opening (identifiers, shadows, zombies), starting, closing and destruction.

#include "klcSession.h"

#include "klcAsockBackend.h"
#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcOpenChan.h"
#include "klcRecv.h"
#include "klcSend.h"
#include "klcSessionConfig.h"
#include "klcTransport.h"
#include "klcTransportSwitch.h"
#include "klcPerfDb.h"
#include "config.h"
#include "vlkAssert.h"

#include <vector>

namespace {

constexpr const char *kCtrlChannelName = "klcctrl";
constexpr const char *kZombieListenerName = "klc-zombie";
// The index sits in bits 24 to 27 of a shadow's id, so four bits bound it. Index 0 is not handed
// out, which leaves 1 to 15.
constexpr uint32_t kMaxShadowIndex = 15;

void noListenerClose(KlcListenerHandle, void *) {}

// Builds a session that no other thread can find yet: it has no handle, is not in the instance's
// list and holds no reference on the instance. registerSession adds all three. Until that succeeds
// the session is discarded with freeUnregistered, afterwards by releasing its references.
KlcSession *allocSession(KlcInstance *instance, int32_t sessionId, uint32_t transportFlags,
                         const KlcSessionEvents *events, void *clientData)
{
   auto *session = new KlcSession(clientData);
   KlcListInit(&session->link, session);
   KlcListInit(&session->channels);
   KlcListInit(&session->openChans);
   KlcListInit(&session->transportSends);
   session->lock = MXUser_CreateRecLock("klcSession", kKlcSessionLockRank);
   session->sessionId = sessionId;
   session->platformId = static_cast<uint32_t>(sessionId);
   session->transportBe.flags = transportFlags;
   session->channelIdCtrl = (transportFlags & kKlcTransportFlagAgentSide) != 0 ? 3 : 2;
   if (events != nullptr) {
      session->events = *events;
   }
   session->instance = instance;
   session->sendTree = RbtInt32_AllocTree();
   session->collectsCounters = instance->perfCounters;
   return session;
}

void freeUnregistered(KlcSession *session)
{
   RbtInt32_FreeTree(session->sendTree);
   MXUser_DestroyRecLock(session->lock);
   delete session;
}

// Registers the session and links it into the instance's list (instance lock held).
bool registerSession(KlcSession *session)
{
   // The mapping is given the session id, so the final id must be in place before this call. On
   // failure nothing has been linked or referenced, and freeUnregistered can follow.
   if (!KlcAddTokenToHandleMapping(kKlcHandleSession, session,
                                   static_cast<uint32_t>(session->sessionId), nullptr)) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for session:0x%p, id=%d\n",
                __func__, static_cast<void *>(session), session->sessionId);
      return false;
   }
   // Given back as the last act of destroySession, so the instance outlives its registered
   // sessions.
   KlcAddRefInstance(session->instance, kKlcTagChildSession, __func__);
   KlcListInsertTail(&session->instance->sessions, &session->link);
   return true;
}

// Runs once KlcReleaseSession has dropped the last reference and taken the session out of the
// handle mapping and its list. The owner hears onDestroy while the session's parts still exist;
// then the parts go, the session lock just before the object itself, and the instance reference
// last.
void destroySession(KlcSession *session)
{
   KlcInstance *instance = session->instance;
   KLC_INFO("Session destroyed (0x%p | 0x%p), sessionId: %d, instance: %s, sent bytes: %lu, "
            "recv'ed bytes: %lu, acked bytes: %lu, un-acked recv bytes: %ld klcAckSentNr %lu, "
            "mptAckSentNr %lu\n",
            static_cast<void *>(session), reinterpret_cast<void *>(session->tokenHandle),
            session->sessionId, instance->name.c_str(),
            static_cast<unsigned long>(session->sentBytes),
            static_cast<unsigned long>(session->recvedBytes),
            static_cast<unsigned long>(session->bweAckedBytes),
            static_cast<long>(session->unackedRecvBytes),
            static_cast<unsigned long>(session->klcAckSentNr),
            static_cast<unsigned long>(session->mptAckSentNr));
   if (KlcDebugDumpActive(3)) {
      KlcSessionLock guard(session);
      KlcDebugDumpSession(instance->name.c_str(), 0, session);
   }
   // Kept until here, unlike the control listener that closeSession releases, because the channels
   // of a zombie are moved onto it.
   if (session->zombieListener != nullptr) {
      KlcReleaseListener(session->zombieListener, kKlcTagCreation, __func__);
   }
   KlcDebugTraceSessionStop(&session->trace, session->lock);
   if (session->events.onDestroy != nullptr) {
      session->events.onDestroy(KlcHandleOf(session), session->clientData);
   }
   KlcDelayCancelledRecvContext(session);
   if (session->recvState != nullptr) {
      KlcDestroyRecvState(session->recvState);
   }
   if (session->recvCtx != nullptr) {
      KlcDestroyRecvCompletionContext(session->recvCtx);
   }
   if (session->bwd != nullptr) {
      KlcBandwidthDetection_Uninit(session->bwd);
   }
   KlcUninitDispatchSendPoll(session);
   KlcDestroyDataTransportSwitch(session);
   if (session->perfModule != 0) {
      KLCLIB_PerfCountersUninit(session->perfModule);
   }
   RbtInt32_FreeTree(session->sendTree);
   MXUser_DestroyRecLock(session->lock);
   delete session;
   KlcReleaseInstance(instance, kKlcTagChildSession, __func__);
}

// A session with the same low 24 bits that is not established becomes a zombie; true when a
// live session with the id remains.
bool sessionAlreadyExistsCheck(KlcInstance *instance, int32_t sessionId)
{
   uint32_t low = static_cast<uint32_t>(sessionId) & kKlcSessionIdMask;
   KlcSession *existing = nullptr;
   {
      // Works in two steps: the lookup under the instance lock alone, then, with a reference
      // keeping the session alive, the change under the session lock and the instance lock in that
      // order. Taking the session lock while holding the instance lock would reverse the order
      // used in closeSession and KlcReleaseSession and could deadlock.
      KlcInstanceLock guard(instance);
      KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *s) {
         if (existing == nullptr && !s->zombie &&
             (static_cast<uint32_t>(s->sessionId) & kKlcSessionIdMask) == low &&
             !KlcSessionIsShadow(s->sessionId)) {
            existing = s;
         }
      });
      if (existing == nullptr) {
         return false;
      }
      KlcAddRefSession(existing, kKlcTagFindZombieSessionFromId, __func__);
   }
   bool allowZombies = Config_GetBool(true, "%s.%s", "klc", "allowZombieSessions");
   bool live = true;
   {
      KlcSessionLock sessionGuard(existing);
      KlcInstanceLock guard(instance);
      if (allowZombies && existing->state != kKlcSessionEstablished) {
         KlcListRemove(&existing->link);
         // Leaving the sessions list frees the id, because openSession looks for clashes in that
         // list alone.
         KlcListInsertTail(&instance->zombies, &existing->link);
         existing->zombie = true;
         KlcDebugTraceSessionStop(&existing->trace, existing->lock);
         KlcListForEach<KlcChannel>(&existing->channels, [&](KlcChannel *c) {
            // registerSession makes a session findable before createControlObjects gives it a
            // zombie listener, so the pointer may still be null. The new listener gains its
            // reference before the old one loses its own.
            if (existing->zombieListener != nullptr && c->listener != existing->zombieListener) {
               KlcListener *old = c->listener;
               c->listener = existing->zombieListener;
               KlcAddRefListener(c->listener, kKlcTagChildChannel, __func__);
               if (old != nullptr) {
                  KlcReleaseListener(old, kKlcTagChildChannel, __func__);
               }
            }
         });
         KLC_INFO("Zombied session, instance: %s, sessionId: %d, session: 0x%p, state: %s\n",
                  instance->name.c_str(), existing->sessionId, static_cast<void *>(existing),
                  KlcDebugSessionStateToString(existing->state));
         live = false; // the zombie list keeps the reference taken above
      }
   }
   if (live) {
      // Done with both locks released, because this may be the last reference and
      // KlcReleaseSession would then destroy the session lock.
      KlcReleaseSession(existing, kKlcTagFindZombieSessionFromId, __func__);
   }
   return live;
}

// The control listener and channel and the zombie listener (session lock held).
bool createControlObjects(KlcSession *session)
{
   // Both listeners and the channel are put straight into their working states, with no request to
   // the peer. The channel has id 0, which KlcGetChannelById answers from ctrlChannel, and it is
   // given the session as client data.
   KlcInstance *instance = session->instance;
   KlcListenerEvents none{};
   none.onClose = noListenerClose;
   session->ctrlListener =
       KlcCreateListener(instance, 0, session->sessionId, kCtrlChannelName, none, session);
   session->ctrlListener->state = kKlcListenerActive;
   session->zombieListener =
       KlcCreateListener(instance, 0, session->sessionId, kZombieListenerName, none, session);
   session->zombieListener->state = kKlcListenerActive;
   KlcChannelEvents events{};
   events.onSendComplete = KlcCtrlOnSendComplete;
   events.onRecv = KlcCtrlOnRecv;
   KlcChannelParams p{};
   p.listener = session->ctrlListener;
   p.channelId = 0;
   p.name = kCtrlChannelName;
   p.priority = 0;
   p.latencyUs = kKlcDefaultLatencyUs;
   p.priorityVersion = 1;
   p.events = &events;
   p.clientData = session;
   p.state = kKlcChannelOpen;
   session->ctrlChannel = KlcCreateChannel(session, p);
   return session->ctrlChannel != nullptr;
}

// Opens in three stages: settle the requested id and move a dead session out of its way, choose
// the final id and register under the instance lock, then build the working parts under the
// session lock. Once the session is allocated, failures up to registration are undone with
// freeUnregistered; after registration the creation reference lasts until closeSession drops it.
KlcStatus openSession(KlcInstance *instance, const KlcTransportBe *transport, int32_t sessionId,
                      uint32_t reserved, const KlcSessionEvents *events, void *clientData,
                      const KlcSessionOptions &options, KlcSessionHandle *out)
{
   if ((transport->flags & kKlcTransportFlagForceCancelSafe) != 0) {
      KlcCleanupCancelledRecvCompletionContexts();
      KlcCleanupCancelledSendCompletionContexts();
   }
   int32_t id = sessionId;
   bool shadowRequest = false;
   if (id < 0) {
      // A negative id is a set of flags read from its magnitude: bit 0 must be clear, bit 1 (the
      // current session) must be set, bit 2 asks for a shadow. So -2 gives 2, the current session;
      // -6 gives 6, a shadow of it; -1 and -4 are rejected. The 64-bit negation keeps INT32_MIN
      // from overflowing; its magnitude 0x80000000 has bit 1 clear and is rejected too.
      auto m = static_cast<uint32_t>(-static_cast<int64_t>(id));
      if ((m & 1u) != 0 || (m & 2u) == 0) {
         KLC_ERROR("Failed to open klc session, invalid session Id: %d\n", sessionId);
         return KLC_STATUS_INVALID_ARG;
      }
      uint32_t current = 0;
      KlcGetCurrentSessionId(&current);
      id = static_cast<int32_t>(current);
      shadowRequest = (m & 4u) != 0;
   }
   // A shadow request joins the existing session; only a primary one replaces it.
   if (!shadowRequest && sessionAlreadyExistsCheck(instance, id)) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = allocSession(instance, id, transport->flags, events, clientData);
   session->transportBe = *transport;
   if ((transport->flags & kKlcTransportFlagSendPieces) == 0) {
      session->transportBe.sendPieces = nullptr; // not read without the flag
   }
   session->reserved = reserved;
   KlcReadSessionConfig(session, options);
   if (KlcSessionIsMultiProtocol(session)) {
      KlcMultiAsockBackendInstall(session);
   }
   {
      // Held from the scan to the registration, so two opens running together cannot settle on the
      // same id. The scan also catches a primary session registered after
      // sessionAlreadyExistsCheck looked.
      KlcInstanceLock guard(instance);
      uint32_t low = static_cast<uint32_t>(id) & kKlcSessionIdMask;
      auto taken = [&](uint32_t full) {
         bool found = false;
         KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *s) {
            found |= static_cast<uint32_t>(s->sessionId) == full;
         });
         return found;
      };
      bool exists = false;
      KlcSession *primary = nullptr;
      KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *s) {
         if ((static_cast<uint32_t>(s->sessionId) & kKlcSessionIdMask) == low) {
            exists = true;
            if (primary == nullptr && !KlcSessionIsShadow(s->sessionId)) {
               primary = s;
            }
         }
      });
      // When no listed session has these low bits, they are the whole id, even for a shadow
      // request, which thus becomes the primary session.
      uint32_t finalId = low;
      if (exists && shadowRequest) {
         finalId = 0;
         // Takes the lowest free index, so the index of a departed shadow is used again. For low
         // bits 5 with index 1 taken, the next candidate is the shadow bit | 0x02000000 | 5. Zero
         // can stand for none found because a candidate contains a nonzero index.
         for (uint32_t index = 1; index <= kMaxShadowIndex && finalId == 0; index++) {
            uint32_t candidate = static_cast<uint32_t>(kKlcShadowSessionBit) | (index << 24) | low;
            if (!taken(candidate)) {
               finalId = candidate;
            }
         }
         if (finalId == 0) {
            freeUnregistered(session);
            return KLC_STATUS_NO_ID_LEFT;
         }
      } else if (exists) {
         // Also reached by a primary request when just a shadow is left in the list: exists is
         // then true and primary null, hence the test in the log call.
         KLC_WARN("Primary session already exists, instance: %s, session: 0x%p, sessionId: %d\n",
                  instance->name.c_str(), static_cast<void *>(primary),
                  primary != nullptr ? primary->sessionId : id);
         freeUnregistered(session);
         return KLC_STATUS_INVALID_ARG;
      }
      session->sessionId = static_cast<int32_t>(finalId);
      session->platformId = finalId;
      if (!registerSession(session)) {
         freeUnregistered(session);
         return KLC_STATUS_FAILURE;
      }
   }
   {
      KlcSessionLock guard(session);
      VERIFY(createControlObjects(session));
      KlcDebugTraceSessionStart(&session->trace, session->lock, instance->name.c_str(),
                                session->sessionId, session->config.debugTraceFlags,
                                session->config.debugTraceFolder.c_str());
      session->bwd = KlcBandwidthDetection_Init(session);
      session->minBwFloor = KlcBandwidthDetection_GetSessionMinBwFloor(session);
      session->maxBwCeil = KlcBandwidthDetection_GetSessionMaxBwCeil(session);
      session->burstIntervalMs = 1000;
      KlcInitSendRateLimiter(session);
      session->recvCtx = KlcCreateRecvCompletionContext(session);
      if (!KlcSessionIsMultiProtocol(session)) {
         session->recvState = KlcAllocRecvState(0);
      }
      if (session->collectsCounters) {
         KlcPerfInitCounterSet(static_cast<uint64_t>(PerfCountersSystemTime()),
                               &session->counters);
      }
      KlcInitDispatchSendPoll(session);
   }
   *out = KlcHandleOf(session);
   bool shadow = KlcSessionIsShadow(session->sessionId);
   KLC_INFO("Session created (0x%p | 0x%p)%s, sessionId: %d, instance: %s, shadow index: %d, "
            "transportBe: 0x%p\n",
            static_cast<void *>(session), reinterpret_cast<void *>(session->tokenHandle),
            shadow ? " (shadow)" : "", session->sessionId, instance->name.c_str(),
            shadow ? static_cast<int>((static_cast<uint32_t>(session->sessionId) >> 24) & 0xF) : 0,
            static_cast<const void *>(transport));
   if (KlcDebugDumpActive(1)) {
      KlcDebugDumpInstance(instance);
   }
   return KLC_STATUS_SUCCESS;
}

// The session comes back with a reference under tag, which the caller must drop with the same tag
// or hand on. Null means the handle did not resolve.
KlcSession *resolveSession(KlcSessionHandle handle, uint32_t tag, const char *caller)
{
   return KlcResolve<KlcSession>(handle, kKlcMagicSession, tag, caller);
}

// Steps of a full close that run under the session and instance locks: the channels' ends and
// the requests still waiting (handed back for their timer removal).
void closeChannels(KlcSession *session, std::vector<KlcOpenChan *> *waiting, bool *dispatch)
{
   KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
      // The control channel is passed over: closeSession purges and releases it itself, after the
      // transport has been closed.
      if (c == session->ctrlChannel) {
         return;
      }
      switch (c->state) {
      // A channel still opening reports the end as a failed onOpen, not through onClose, and its
      // creation reference is dropped at the same time.
      case kKlcChannelInit:
         c->state = kKlcChannelOpenFailed;
         KlcQueueChannelOnOpen(c, KLC_STATUS_FAILURE, nullptr, 0);
         KlcReleaseChannel(c, kKlcTagCreation, __func__);
         *dispatch = true;
         break;
      case kKlcChannelAcceptPaused:
      case kKlcChannelOpen:
      case kKlcChannelClosing:
      case kKlcChannelPeerClosing:
         c->state = kKlcChannelClosing;
         KlcPurgeSendQueue(c);
         KlcPurgeMptSendQueue(c);
         c->closeReason = kKlcCloseSessionEnded;
         *dispatch |= KlcQueueChannelOnClose(c, kKlcCloseTriggerSessionClose);
         break;
      default:
         KlcPurgeSendQueue(c);
         KlcPurgeMptSendQueue(c);
         break;
      }
   });
   KlcListForEach<KlcOpenChan>(&session->openChans, [&](KlcOpenChan *req) {
      // Unlinked here under the locks but finished by closeSession without them, where the timers
      // are removed through the host's poll functions.
      KlcListRemove(&req->link);
      waiting->push_back(req);
   });
   session->openChanCount = 0;
}

void disconnectListeners(KlcSession *session, bool *dispatch)
{
   KlcInstance *instance = session->instance;
   if (!session->everEstablished) {
      return;
   }
   KlcListForEach<KlcListener>(&instance->listeners, [&](KlcListener *l) {
      if (l->state != kKlcListenerActive || !KlcMatchListenerSessionId(session, l)) {
         return;
      }
      if (l->events.onDisconnect != nullptr) {
         KlcQueueEvent(instance, l->pluginId, kKlcEvListenerOnDisconnect, l, nullptr, nullptr, 0,
                       static_cast<uintptr_t>(static_cast<uint32_t>(session->sessionId)),
                       KlcListenerOnDisconnectEvCb);
         *dispatch = true;
      }
      l->connectQueued = false;
   });
}

// A graceful close with a negotiated close sequence flushes, sends the close message and returns
// without tearing the session down; a later forced close does that. In the other cases the
// teardown runs now and ends by dropping the creation reference. The caller needs a reference of
// its own, as the session is used throughout.
KlcStatus closeSession(KlcSession *session, const KlcSessionCloseParams &params)
{
   KlcInstance *instance = session->instance;
   bool force = params.closeConfig != KLC_SESSION_CLOSE_GRACEFUL;
   bool graceful = false;
   {
      KlcSessionLock guard(session);
      if (session->state == kKlcSessionClosed) {
         KLC_DEBUG("Failed to close klc session, already closed for session: 0x%p\n",
                   static_cast<void *>(session));
         return KLC_STATUS_INVALID_STATE;
      }
      // A graceful request is refused once closing has begun, but a forced one may still overtake
      // a graceful close, and does so once. The calls graceful, force, force can thus give
      // success, success, invalid state.
      if ((session->state == kKlcSessionClosing && !force) || session->forceCloseStarted) {
         KLC_DEBUG("Failed to close klc session, already started %sclose sequence for session: "
                   "0x%p\n",
                   session->forceCloseStarted ? "force " : "", static_cast<void *>(session));
         return KLC_STATUS_INVALID_STATE;
      }
      KlcSetSessionState(session, kKlcSessionClosing);
      session->closeMsgReason = params.reason;
      session->closeConfig = params.closeConfig;
      KLC_INFO("Session closing, instance: %s, session: 0x%p, sessionId: %d close config: %d\n",
               instance->name.c_str(), static_cast<void *>(session), session->sessionId,
               static_cast<int>(params.closeConfig));
      graceful = !force && session->negotiated.caps.closeSeq;
      if (!graceful) {
         // Set in the same hold of the lock as the test above, so a single thread reaches the
         // teardown and the creation references are dropped once. A graceful request without the
         // negotiated capability is marked as well.
         session->forceCloseStarted = true;
      }
   }
   if (graceful) {
      // The close sequence: everything queued goes first, then CLOSE_SESSION; the session-close
      // event force-closes the session once both ends are done.
      KlcAddRefSession(session, kKlcTagSessionCloseSeq, __func__);
      // The pass runs with the session lock released, so a forced close on another thread may
      // finish meanwhile. The state is therefore looked at again before the close message is sent,
      // and the extra reference keeps the session in existence until then.
      KlcDispatchSendQueues(session, kKlcTriggerCloseFlush);
      KlcStatus status = KLC_STATUS_SUCCESS;
      bool gone;
      {
         KlcSessionLock guard(session);
         gone = session->state == kKlcSessionClosed || session->state == kKlcSessionInactive;
         if (gone) {
            KLC_INFO("[KLC Close Seq] Failed to send close message as KLC session is already in %s "
                     "state.",
                     KlcDebugSessionStateToString(session->state));
            status = KLC_STATUS_INVALID_STATE;
         }
      }
      if (!gone) {
         // The send thread makes the same call once KlcCloseSeqSendPending finds the queues empty.
         KlcSendSessionCloseMsg(session);
      }
      KlcReleaseSession(session, kKlcTagSessionCloseSeq, __func__);
      return status;
   }
   bool nc;
   {
      KlcSessionLock guard(session);
      nc = session->negotiated.mpt;
   }
   KlcUnregisterDeferredAcksPollCb(session);
   if (nc) {
      // Comes before transportBe.close further down, while the transport can still carry the
      // acknowledgements.
      KlcSendMPTAcks(session);
   }
   // Asks the thread to stop without waiting for it. A pass may still be under way after this; the
   // thread's own reference keeps the session alive until it exits.
   KlcStopDispatchSendPoll(session);
   KlcSessionUnregisterPoll(session, KlcSessionCleanupTasksPollCb, kKlcTagSessionCleanupTasks);
   std::vector<KlcOpenChan *> waiting;
   bool dispatch = false;
   {
      KlcSessionLock sessionGuard(session);
      KlcSetSessionState(session, kKlcSessionClosed);
      KlcPurgeSendTree(session);
      KlcInstanceLock guard(instance);
      closeChannels(session, &waiting, &dispatch);
   }
   KlcStopSessionPolls(session);
   KlcCancelDispatchTimer(session);
   KlcDebugTraceSessionStop(&session->trace, session->lock);
   KlcDisableBandwidthEstimation(session);
   KlcBandwidthDetection_Close(session->bwd);
   for (KlcOpenChan *req : waiting) {
      // A result of 0 is taken to mean that the timer was removed and will not run, so the
      // reference it held is dropped here. Otherwise that reference is left alone. The creation
      // reference goes in both cases.
      if (req->timeout != 0 && instance->instanceBe.pollRemove != nullptr &&
          instance->instanceBe.pollRemove(KlcOpenChanTimeoutCb, req, 0) == 0) {
         KlcReleaseOpenChan(req, kKlcTagOpenChanTimeout);
      }
      KlcReleaseOpenChan(req, kKlcTagCreation);
   }
   if (session->transportBe.close != nullptr) {
      session->transportBe.close(session->transportBe.clientData);
   }
   KlcTransportClosed(session);
   KlcChannel *ctrl = nullptr;
   KlcListener *ctrlListener = nullptr;
   {
      KlcSessionLock sessionGuard(session);
      KlcInstanceLock guard(instance);
      disconnectListeners(session, &dispatch);
      ctrlListener = session->ctrlListener;
      session->ctrlListener = nullptr;
      if (ctrlListener != nullptr) {
         ctrlListener->state = kKlcListenerClosing;
      }
      ctrl = session->ctrlChannel;
      if (ctrl != nullptr) {
         // Both queues: a control message kept for resending holds the session.
         const bool closeWasQueued = session->closeSeqDone;
         KlcPurgeSendQueue(ctrl);
         KlcPurgeMptSendQueue(ctrl);
         // If closeSeqDone turned from false to true during the two purges, there is something new
         // to dispatch. If it was already true before them, it adds nothing here.
         dispatch |= session->closeSeqDone && !closeWasQueued;
         ctrl->state = kKlcChannelClosing;
      }
   }
   if (dispatch) {
      KlcDispatchEvents(instance);
   }
   KLC_INFO("Session closed, instance: %s, session: 0x%p, sessionId: %d\n", instance->name.c_str(),
            static_cast<void *>(session), session->sessionId);
   if (KlcDebugDumpActive(2)) {
      KlcDebugDumpInstance(instance);
   }
   if (ctrl != nullptr) {
      KlcReleaseChannel(ctrl, kKlcTagCreation, __func__);
   }
   if (ctrlListener != nullptr) {
      KlcReleaseListener(ctrlListener, kKlcTagCreation, __func__);
   }
   // Drops the creation reference. Nothing may touch the session after this unless the caller
   // holds another reference, as KLCLIB_CloseSession and KlcPeerSessionClosed do.
   KlcReleaseSession(session, kKlcTagCreation, __func__);
   return KLC_STATUS_SUCCESS;
}

} // namespace

// Makes and registers a bare session: the id is used as given, without the duplicate scan of
// openSession, and no control channel, configuration or receive state is set up here. Null means
// the handle mapping failed and the session has been freed again.
KlcSession *KlcNewSession(KlcInstance *instance, int32_t sessionId, uint32_t transportFlags,
                          const KlcSessionEvents *events, void *clientData)
{
   KlcSession *session = allocSession(instance, sessionId, transportFlags, events, clientData);
   KlcInstanceLock guard(instance);
   if (!registerSession(session)) {
      freeUnregistered(session);
      return nullptr;
   }
   return session;
}

void KlcAddRefSession(KlcSession *session, uint32_t tag, const char *)
{
   KlcAddRefObject(session, tag);
}

void KlcReleaseSession(KlcSession *session, uint32_t tag, const char *caller)
{
   // A reference that is not the last is dropped without taking the locks here. Otherwise the drop
   // is repeated under both locks, since a lookup holding the instance lock may have added a
   // reference meanwhile; KlcDropRef then returns false and the session lives on.
   if (KlcDropRefIfNotLast(session, tag)) {
      return;
   }
   KlcInstance *instance = session->instance;
   {
      KlcSessionLock sessionGuard(session);
      KlcInstanceLock guard(instance);
      if (!KlcDropRef(session, tag)) {
         return;
      }
      // Unmapped and unlinked in the same hold of the instance lock as the final drop, so a walk
      // of the list under that lock cannot pick up a session about to be destroyed.
      // KlcCleanupZombies has already unlinked its sessions, hence the test.
      KlcRemoveTokenFromHandleMapping(session->tokenHandle, caller);
      if (KlcListLinked(&session->link)) {
         KlcListRemove(&session->link);
      }
   }
   // Stands outside the block because destroySession destroys the very lock that the guard still
   // has to release.
   destroySession(session);
}

KlcSession *KlcFindSessionFromInstanceAndSessionId(KlcInstance *instance, int32_t sessionId)
{
   // The list is walked without locking, so the caller must hold the instance lock. With bit 1 of
   // the magnitude set, as in -2, the current session matches as well as the id itself; -1 has
   // that bit clear and needs an exact match. The result carries a reference under
   // kKlcTagFindSessionFromId.
   uint32_t current = 0;
   bool alsoCurrent =
       sessionId < 0 && ((static_cast<uint32_t>(-static_cast<int64_t>(sessionId)) & 2u) != 0);
   if (alsoCurrent) {
      KlcGetCurrentSessionId(&current);
   }
   KlcSession *found = nullptr;
   KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *s) {
      if (found == nullptr && (s->sessionId == sessionId ||
                               (alsoCurrent && static_cast<uint32_t>(s->sessionId) == current))) {
         found = s;
      }
   });
   if (found != nullptr) {
      KlcAddRefSession(found, kKlcTagFindSessionFromId, __func__);
   }
   return found;
}

void KlcSetSessionState(KlcSession *session, uint32_t newState)
{
   uint32_t old = session->state;
   session->state = newState;
   KlcDebugSessionStateTransition(session->instance->name.c_str(), session, old, newState);
}

bool KlcSessionIsLive(const KlcSession *session)
{
   return session->state == kKlcSessionInit || session->state == kKlcSessionStarted ||
          session->state == kKlcSessionEstablished;
}

bool KlcSessionIsUp(KlcSession *session)
{
   KlcSessionLock guard(session);
   if (KlcSessionIsLive(session)) {
      return true;
   }
   // While a negotiated close sequence runs, the closing session still counts as up. That lets
   // KlcPeerSessionClosed handle the peer's close after a local one has started.
   return session->state == kKlcSessionClosing &&
          (session->negotiated.caps.closeSeq || session->closeConfig == 2);
}

KlcChannel *KlcGetChannelById(KlcSession *session, uint32_t channelId)
{
   // Returns a borrowed pointer and takes no lock, so the caller must hold the session lock while
   // it uses the channel, or add a reference. Null means there is no such channel.
   if (channelId == 0) {
      return session->ctrlChannel;
   }
   KlcChannel *found = nullptr;
   KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
      if (found == nullptr && c->channelId == channelId && c != session->ctrlChannel) {
         found = c;
      }
   });
   return found;
}

KlcChannel *KlcFindChannelFromSession(KlcSession *session, const char *name)
{
   KlcSessionLock guard(session);
   KlcChannel *found = nullptr;
   KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
      if (found == nullptr && c->hasName && c->name == name) {
         found = c;
      }
   });
   if (found != nullptr) {
      KlcAddRefChannel(found, kKlcTagFindChannelFromSession, __func__);
   }
   return found;
}

void KlcCleanupZombies(KlcInstance *instance)
{
   // Zombies are first moved to a local vector under the instance lock and then handled one by one
   // without it, because the session lock has to be taken before the instance lock. Once unlinked,
   // they cannot be picked up by a second call.
   std::vector<KlcSession *> zombies;
   {
      KlcInstanceLock guard(instance);
      KlcListForEach<KlcSession>(&instance->zombies, [&](KlcSession *s) {
         KlcListRemove(&s->link);
         zombies.push_back(s);
      });
   }
   for (KlcSession *s : zombies) {
      {
         KlcSessionLock guard(s);
         KLC_INFO("Detaching zombied session, instance: %s, sessionId: %d, session: 0x%p, state: "
                  "%s\n",
                  instance->name.c_str(), s->sessionId, static_cast<void *>(s),
                  KlcDebugSessionStateToString(s->state));
         // A graceful close still flushing in closeSession finds this state afterwards and does
         // not send its close message.
         KlcSetSessionState(s, kKlcSessionInactive);
      }
      KlcReleaseSession(s, kKlcTagFindZombieSessionFromId, __func__);
   }
}

// The function-level catch turns a C++ exception into a status, so none crosses the library's
// interface. events may be null; allocSession then leaves the callbacks at their defaults.
KlcStatus KLCLIB_OpenSession(KlcInstanceHandle instanceHandle, const KlcTransportBe *transport,
                             int32_t sessionId, uint32_t reserved, const KlcSessionEvents *events,
                             void *clientData, KlcSessionOptions options, KlcSessionHandle *out)
try {
   if (instanceHandle == nullptr || transport == nullptr || out == nullptr) {
      KLC_ERROR("Failed to open klc session, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   auto *instance = KlcResolve<KlcInstance>(instanceHandle, kKlcMagicInstance,
                                            kKlcTagGetHandleFromToken, __func__);
   if (instance == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status =
       openSession(instance, transport, sessionId, reserved, events, clientData, options, out);
   KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_StartSession(KlcSessionHandle handle)
try {
   KlcSession *session = resolveSession(handle, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status = KLC_STATUS_SUCCESS;
   bool sendInit = false;
   {
      KlcSessionLock guard(session);
      if (session->state != kKlcSessionInit) {
         KLC_INFO("KlcSession for handle 0x%p has already Started", static_cast<void *>(handle));
         status = KLC_STATUS_INVALID_STATE;
      } else if (KlcSessionIsMultiProtocol(session) && session->numAsockBackends == 0) {
         KLC_ERROR("Failed to start klc session, multi-protocol type is set, but No AsockBackend "
                   "has been added yet. instance: %s, session: 0x%p\n",
                   session->instance->name.c_str(), static_cast<void *>(session));
         status = KLC_STATUS_INVALID_STATE;
      } else {
         // Started before the first receive is posted: bytes already waiting may complete it.
         KlcSetSessionState(session, kKlcSessionStarted);
      }
   }
   if (status == KLC_STATUS_SUCCESS && !KlcSessionIsMultiProtocol(session)) {
      status = KlcSessionStartAsyncRead(session);
      if (status != KLC_STATUS_SUCCESS) {
         KlcSessionLock guard(session);
         // Rolled back so that the start can be tried again, but just from the started state: the
         // lock was released for the read, and a close or an early receive may have moved the
         // state on.
         if (session->state == kKlcSessionStarted) {
            KlcSetSessionState(session, kKlcSessionInit);
         }
      }
   }
   if (status == KLC_STATUS_SUCCESS) {
      KlcSessionRegisterPoll(session, KlcSessionCleanupTasksPollCb, kKlcSessionCleanupPeriodUs,
                             kKlcTagSessionCleanupTasks, "cleanup");
      if (session->local.caps.channelResync) {
         KlcRegisterDeferredAcksPollCb(session);
      }
      {
         KlcSessionLock guard(session);
         // The agent side sends no INIT from here. The flag carries the decision out of the locked
         // block, since the dispatch has to run without the session lock.
         if (!KlcSessionIsAgentSide(session)) {
            KlcCtrlSendInit(session);
            sendInit = true;
         }
      }
      if (session->collectsCounters) {
         KlcSessionRegisterPoll(session, KlcSessionPerfPollCb, kKlcSessionPerfPeriodUs,
                                kKlcTagPerfPoll, "performance");
      }
      KLC_INFO("Session started, instance: %s, session: 0x%p, sessionId: %d\n",
               session->instance->name.c_str(), static_cast<void *>(session), session->sessionId);
      if (sendInit) {
         KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
      }
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_CloseSession(KlcSessionHandle handle, const KlcSessionCloseParams *params)
try {
   KlcSession *session = resolveSession(handle, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   if (params != nullptr) {
      p = *params;
   }
   KlcStatus status = closeSession(session, p);
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_SetSessionEvents(KlcSessionHandle handle, const KlcSessionEvents *events,
                                  void *clientData)
{
   KlcSession *session = resolveSession(handle, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   {
      KlcSessionLock guard(session);
      // Null events clear the callbacks. Callbacks and client data are replaced in one hold of the
      // lock, so a reader that takes the lock sees a matching pair.
      session->events = events != nullptr ? *events : KlcSessionEvents{};
      session->clientData = clientData;
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return KLC_STATUS_SUCCESS;
}

KlcSessionHandle KLCLIB_GetSessionHandle(KlcInstanceHandle instanceHandle, int32_t sessionId)
try {
   auto *instance = KlcResolve<KlcInstance>(instanceHandle, kKlcMagicInstance,
                                            kKlcTagGetHandleFromToken, __func__);
   if (instance == nullptr) {
      return nullptr;
   }
   KlcSessionHandle handle = nullptr;
   {
      KlcInstanceLock guard(instance);
      uint32_t low = static_cast<uint32_t>(sessionId) & kKlcSessionIdMask;
      KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *s) {
         // Compares the low bits, so the first match in the list wins, be it the primary session
         // or a shadow. The external reference is taken under the instance lock and belongs to the
         // caller, who returns it through KLCLIB_ReleaseSession.
         if (handle == nullptr && (static_cast<uint32_t>(s->sessionId) & kKlcSessionIdMask) == low) {
            KlcAddRefSession(s, kKlcTagExternal, __func__);
            handle = KlcHandleOf(s);
         }
      });
   }
   KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
   return handle;
} catch (...) {
   return nullptr;
}

KlcStatus KLCLIB_ReleaseSession(KlcSessionHandle handle)
try {
   KlcSession *session = resolveSession(handle, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   // False means there was no external reference to drop, which the caller sees as a failure. The
   // lookup reference keeps the session alive across this call, so destruction, if due, happens in
   // the release below.
   bool held = KlcTryDropExternalRef(session);
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return held ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_AddRefSession(KlcSessionHandle handle)
{
   // The reference added by the lookup is itself the one given to the caller, so it is not
   // released here.
   return resolveSession(handle, kKlcTagExternal, __func__) != nullptr ? KLC_STATUS_SUCCESS
                                                                       : KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_GetSessionId(KlcSessionHandle handle, uint32_t *sessionId)
{
   return KLCLIB_GetConnectSessionId(handle, sessionId);
}

KlcStatus KLCLIB_GetConnectSessionId(KlcSessionHandle handle, uint32_t *sessionId)
{
   if (sessionId == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = resolveSession(handle, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *sessionId = static_cast<uint32_t>(session->sessionId);
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return KLC_STATUS_SUCCESS;
}

const uint32_t *KLCLIB_GetKlcSessionId(KlcSessionHandle handle)
{
   KlcSession *session = resolveSession(handle, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return nullptr;
   }
   // The pointer leads into the session object and carries no reference, so the caller must keep
   // the session alive by other means while using it.
   const uint32_t *id = &session->platformId;
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return id;
}

int32_t KLCLIB_GetPlatformIdFromKlcSessionId(const uint32_t *klcSessionId)
try {
   if (klcSessionId == nullptr) {
      return -128;
   }
   KlcInstance *main = KlcGetMainInstance();
   if (main == nullptr) {
      return -128;
   }
   int32_t result = -128;
   {
      KlcInstanceLock guard(main);
      KlcListForEach<KlcSession>(&main->sessions, [&](KlcSession *s) {
         // The value -128 doubles as nothing found yet; a match is masked to 0..65535 and cannot
         // equal it. A platform id of 0x10002 gives 2. Platform ids with the top bit set are
         // negative as int32_t and are skipped.
         if (result == -128 && static_cast<uint32_t>(s->sessionId) == *klcSessionId &&
             static_cast<int32_t>(s->platformId) > 0) {
            result = static_cast<int32_t>(s->platformId & 0xFFFF);
         }
      });
   }
   KlcReleaseInstance(main, kKlcTagMainInstance, __func__);
   return result;
} catch (...) {
   return -128;
}

uint32_t KLCLIB_GetSessionCloseReason(KlcSessionHandle handle)
{
   KlcSession *session = resolveSession(handle, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_SESSION_CLOSE_INVALID;
   }
   uint32_t reason;
   {
      KlcSessionLock guard(session);
      reason = session->closeReason;
   }
   KLC_INFO("%s: Getting closeReason: %s\n", __func__, KlcDebugSessionCloseReasonToString(reason));
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return reason;
}

// Decides under the lock what the peer's close calls for and acts after releasing it. If the local
// close message has not been sent, the local end is closed now, gracefully with a close sequence
// and by force without one. If it was sent and has completed, or the transport is down, the close
// event is queued unless the sequence is already done. If it is still under way, peerCloseReceived
// is recorded and nothing more happens yet.
void KlcPeerSessionClosed(KlcSession *session, uint32_t reason)
{
   bool closeOurs = false;
   bool queueClose = false;
   bool closeSeq = false;
   {
      KlcSessionLock guard(session);
      if (!KlcSessionIsUp(session)) {
         // An error or a local close already ended it, and told the owner.
         KLC_DEBUG("Received KLC_CTRL_OP_CLOSE_SESSION when session is closing or in an error "
                   "state, instance: %s, state: %s\n",
                   session->instance->name.c_str(), KlcDebugSessionStateToString(session->state));
         return;
      }
      closeSeq = session->negotiated.caps.closeSeq;
      session->peerCloseReceived = true;
      KLC_INFO("[KLC Close Seq] Peer close complete. session: 0x%p, sessionId: %d\n",
               static_cast<void *>(session), session->sessionId);
      if (!session->localCloseSent) {
         closeOurs = true;
      } else if ((session->localCloseComplete || session->transportDown) &&
                 !session->closeSeqDone) {
         session->closeMsgReason = reason;
         KLC_INFO("[KLC Close Seq] Queue session on close,Local KLC Close Seq Complete: %s, "
                  "Session Transport down: %s.",
                  KlcBoolText(session->localCloseComplete), KlcBoolText(session->transportDown));
         queueClose = true;
      }
   }
   if (queueClose) {
      KlcSessionQueueOnClose(session, false);
      KlcDispatchEvents(session->instance);
   }
   if (closeOurs && closeSeq) {
      KlcSessionCloseParams params{reason, KLC_SESSION_CLOSE_GRACEFUL};
      // If a graceful close is already under way on this side, this request is refused with an
      // invalid state and the first one carries on.
      KLCLIB_CloseSession(KlcHandleOf(session), &params);
   } else if (closeOurs) {
      // Without a close sequence there is nothing to wait for: the session ends now, and its
      // owner hears of it through the session-close event as of any other end (before INIT too).
      KlcAddRefSession(session, kKlcTagSessionCloseSeq, __func__);
      KlcSessionCloseParams params{reason, KLC_SESSION_CLOSE_FORCE};
      // The event is queued when this call did the closing; if another thread started a forced
      // close first, the status is a failure and nothing is queued from here. The reference taken
      // above is needed because closeSession drops the creation reference.
      if (closeSession(session, params) == KLC_STATUS_SUCCESS) {
         KlcSessionQueueOnClose(session, true);
         KlcDispatchEvents(session->instance);
      }
      KlcReleaseSession(session, kKlcTagSessionCloseSeq, __func__);
   }
}

void KlcSetSessionCloseReason(KlcSession *session, uint32_t reason)
{
   KlcSessionLock guard(session);
   KLC_INFO("%s: Setting closeReason: %s\n", __func__, KlcDebugSessionCloseReasonToString(reason));
   session->closeReason = reason;
}
