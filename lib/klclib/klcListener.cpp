// Klc listeners: creation, matching, activation, closing and their event adapters.

#include "klcListener.h"

#include "klcDebug.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcOpenChan.h"
#include "klcSession.h"
#include "str.h"
#include "vlkAssert.h"

#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// The id is widened to 64 bits before it is negated, so INT32_MIN does not overflow. -1 and -3
// give true; -2 and -4 give false, as does any id of zero or more.
bool oddNegative(int32_t id)
{
   return id < 0 && (static_cast<uint32_t>(-static_cast<int64_t>(id)) & 1u) != 0;
}

// The magnitude of a negative id, which the matching rules read as a bit set: -5 gives 5, that is
// bits 4 and 1. The 64-bit step keeps INT32_MIN defined; it becomes 0x80000000.
uint32_t negation(int32_t id)
{
   return static_cast<uint32_t>(-static_cast<int64_t>(id));
}

// onClose is mandatory, and so is at least one of onConnect and onPeerOpen. onDisconnect may be
// null, so its adapter tests it before the call.
bool validEvents(const KlcListenerEvents *events)
{
   return events != nullptr && events->onClose != nullptr &&
          (events->onConnect != nullptr || events->onPeerOpen != nullptr);
}

// The result carries a reference under the given tag. The caller must release it with the same
// tag, or hand it on as KLCLIB_AddRefListener does.
KlcListener *resolveListener(KlcListenerHandle handle, uint32_t tag, const char *caller)
{
   return KlcResolve<KlcListener>(handle, kKlcMagicListener, tag, caller);
}

} // namespace

// The listener is returned registered but not yet in the instance's list; linking it is the
// caller's step. Its creation reference lasts until KlcListenerOnCloseEvCb drops it.
KlcListener *KlcCreateListener(KlcInstance *instance, uint32_t pluginId, int32_t sessionId,
                               const char *name, const KlcListenerEvents &events, void *clientData)
{
   auto *listener = new KlcListener(clientData);
   // A link that points to itself counts as not linked, so KlcReleaseListener can tell whether
   // there is anything to unlink.
   KlcListInit(&listener->link, listener);
   listener->state = kKlcListenerInit;
   listener->name.assign(name, Str_Strlen(name, kKlcMaxListenerName));
   listener->sessionId = sessionId;
   listener->pluginId = pluginId;
   // The callbacks are copied by value, so the caller's structure may go out of scope after
   // creation.
   listener->events = events;
   VERIFY(KlcAddTokenToHandleMapping(kKlcHandleListener, listener, static_cast<uint32_t>(sessionId),
                                     listener->name.c_str()));
   listener->instance = instance;
   // Keeps the instance, and with it the lock that KlcReleaseListener needs, alive for as long as
   // the listener exists.
   KlcAddRefInstance(instance, kKlcTagChildListener, __func__);
   KLC_DEBUG("Listener created (0x%p | 0x%p), name: %s, sessionId: %d, instance: %s, plugin: "
             "%d\n",
             static_cast<void *>(listener), reinterpret_cast<void *>(listener->tokenHandle),
             listener->name.c_str(), sessionId, instance->name.c_str(), static_cast<int>(pluginId));
   return listener;
}

void KlcAddRefListener(KlcListener *listener, uint32_t tag, const char *)
{
   KlcAddRefObject(listener, tag);
}

// Works in two steps: a reference that is not the last is dropped without the lock, and what may
// be the last one is dropped under the instance lock. Lookups walk the list under that lock, so
// they cannot pick up a listener while it is being unlinked.
void KlcReleaseListener(KlcListener *listener, uint32_t tag, const char *caller)
{
   if (KlcDropRefIfNotLast(listener, tag)) {
      return;
   }
   // Kept in a local because the instance is still needed after the listener is deleted.
   KlcInstance *instance = listener->instance;
   MXUser_AcquireRecLock(instance->lock);
   // Another thread may have taken a reference between the first attempt and the lock. Then this
   // drop is not the last one and the listener stays.
   if (!KlcDropRef(listener, tag)) {
      MXUser_ReleaseRecLock(instance->lock);
      return;
   }
   KlcRemoveTokenFromHandleMapping(listener->tokenHandle, caller);
   if (KlcListLinked(&listener->link)) {
      KlcListRemove(&listener->link);
   }
   MXUser_ReleaseRecLock(instance->lock);
   KLC_DEBUG("Listener destroyed (0x%p | 0x%p), name: %s, sessionId: %d, instance: %s, plugin: "
             "%d\n",
             static_cast<void *>(listener), reinterpret_cast<void *>(listener->tokenHandle),
             listener->name.c_str(), listener->sessionId, instance->name.c_str(),
             static_cast<int>(listener->pluginId));
   delete listener;
   // Comes last, after the unlock and the delete, since this may be the final reference on the
   // instance that owns the lock.
   KlcReleaseInstance(instance, kKlcTagChildListener, __func__);
}

// A star counts as a wildcard at the end of the pattern and is an ordinary character elsewhere.
// "ab*" matches "ABC" because two characters are compared; "*" compares none and so matches every
// name.
bool KlcMatchListenerName(const char *pattern, const char *name)
{
   size_t len = strlen(pattern);
   if (len > 0 && pattern[len - 1] == '*') {
      return strncasecmp(pattern, name, len - 1) == 0;
   }
   return strcasecmp(pattern, name) == 0;
}

// An id of zero or more must equal the session id. A negative one is a group whose magnitude is
// read as bits: 1 is required for any match, and 4 additionally admits sessions with the shadow
// bit. So -1 takes sessions without that bit, -5 takes both kinds, and -4 matches nothing here.
bool KlcMatchListenerSessionIds(int32_t sessionId, bool agentSide, int32_t listenerId)
{
   if (listenerId >= 0) {
      return sessionId == listenerId;
   }
   uint32_t m = negation(listenerId);
   if ((sessionId & kKlcShadowSessionBit) != 0 && (m & 4u) == 0) {
      return false;
   }
   if ((m & 1u) == 0) {
      return false;
   }
   // Away from the agent side the group covers every session that passed the bit tests. On the
   // agent side it narrows to the session of the current process.
   if (!agentSide) {
      return true;
   }
   uint32_t current = 0;
   KlcGetCurrentSessionId(&current);
   return static_cast<uint32_t>(sessionId) == current;
}

bool KlcMatchListenerSessionId(const KlcSession *session, const KlcListener *listener)
{
   return KlcMatchListenerSessionIds(session->sessionId, KlcSessionIsAgentSide(session),
                                     listener->sessionId);
}

// An odd negative id overlaps every other id, so -1 conflicts with 7 and with -4. Other ids
// conflict just when equal: 7 and 8 can share a name, and so can -4 and 7.
bool KlcListenerIdsConflict(int32_t a, int32_t b)
{
   return oddNegative(a) || oddNegative(b) || a == b;
}

// A negative listener id never answers a query of zero or more. Two negative ids match when equal
// or when they share one of the three low bits: -1 and -5 share bit 1, -1 and -4 share none, and
// -8 matches -8 through equality alone.
bool KlcListenerIdMatchesQuery(int32_t listenerId, int32_t queryId)
{
   if (listenerId >= 0) {
      return queryId == listenerId;
   }
   return queryId < 0 &&
          (queryId == listenerId || (negation(listenerId) & negation(queryId) & 7u) != 0);
}

// The listener's state is not looked at, so the result may be in any state while it is still
// linked. The caller must drop the returned reference.
KlcListener *KlcFindListenerFromNameAndId(KlcInstance *instance, const char *name,
                                          int32_t sessionId)
{
   KlcListener *found = nullptr;
   // The walk cannot stop early, so the null test on found keeps the first match. Listeners are
   // appended at the tail, which makes the oldest one win.
   KlcListForEach<KlcListener>(&instance->listeners, [&](KlcListener *l) {
      if (found == nullptr && KlcMatchListenerName(l->name.c_str(), name) &&
          KlcListenerIdMatchesQuery(l->sessionId, sessionId)) {
         found = l;
      }
   });
   if (found != nullptr) {
      KlcAddRefListener(found, kKlcTagFindListenerFromNameAndId, __func__);
   }
   return found;
}

// The value comes from the process group id cut to its low 16 bits, so group 70000 gives 4464. It
// therefore stays within 0 to 65535 and remains non-negative when cast to a signed session id.
bool KlcGetCurrentSessionId(uint32_t *sessionId)
{
   *sessionId = static_cast<uint32_t>(getpgrp()) & 0xFFFFu;
   return true;
}

// The listener starts in state init: it reserves its name at once but gets no events until
// KLCLIB_ActivateListener. An exception is turned into a status, so none crosses the library
// boundary.
KlcStatus KLCLIB_CreateListenerInstance(KlcInstanceHandle instanceHandle, uint32_t pluginId,
                                        int32_t sessionId, const char *name,
                                        const KlcListenerEvents *events, void *clientData,
                                        KlcListenerHandle *out)
try {
   // Checked before the handle is resolved, so this early return has no instance reference to give
   // back.
   if (!validEvents(events) || out == nullptr || name == nullptr) {
      KLC_ERROR("Failed to create klc channel listener, invalid arg\n");
      return KLC_STATUS_INVALID_ARG;
   }
   auto *instance = KlcResolve<KlcInstance>(instanceHandle, kKlcMagicInstance,
                                            kKlcTagGetHandleFromToken, __func__);
   if (instance == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status = KLC_STATUS_SUCCESS;
   // The scan limit is one above the maximum, which separates a name that just fits from one that
   // is too long: 255 characters pass, while 256 or more report 256 and are refused.
   size_t len = Str_Strlen(name, kKlcMaxListenerName + 1);
   if (len == 0 || len > kKlcMaxListenerName) {
      KLC_ERROR("Failed to create klc channel listener, invalid channel name length, instance: "
                "%s, name: %s\n",
                instance->name.c_str(), name);
      status = KLC_STATUS_INVALID_ARG;
   } else if (pluginId >= kKlcEventSlotCount) {
      KLC_ERROR("Failed to create klc channel listener, invalid arg\n");
      status = KLC_STATUS_INVALID_ARG;
   } else {
      // A negative id with bit 2 in its magnitude is replaced by the current process's session id:
      // -2, -3 and -6 are replaced, while -1, -4 and -5 are stored as given. This must precede the
      // duplicate check, which has to compare the id that will be stored.
      if (sessionId < 0 && (negation(sessionId) & 2u) != 0) {
         uint32_t current = 0;
         KlcGetCurrentSessionId(&current);
         sessionId = static_cast<int32_t>(current);
      }
      // The duplicate check and the insertion share one hold of the lock; otherwise two threads
      // could both find the name free and both add it.
      KlcInstanceLock guard(instance);
      bool duplicate = false;
      int32_t existingId = 0;
      // Closing listeners are skipped, so a name can be used again before the old listener's close
      // event has run. Patterns are compared as plain text: "ab*" and "abc" do not collide here.
      KlcListForEach<KlcListener>(&instance->listeners, [&](KlcListener *l) {
         if (!duplicate && l->state != kKlcListenerClosing &&
             strcasecmp(l->name.c_str(), name) == 0 &&
             KlcListenerIdsConflict(sessionId, l->sessionId)) {
            duplicate = true;
            existingId = l->sessionId;
         }
      });
      if (duplicate) {
         KLC_ERROR("Failed to create klc channel listener, name already exists, instance: %s, "
                   "existing sessionId: %d, sessionId: %d, name: %s\n",
                   instance->name.c_str(), existingId, sessionId, name);
         status = KLC_STATUS_INVALID_ARG;
      } else {
         KlcListener *listener =
             KlcCreateListener(instance, pluginId, sessionId, name, *events, clientData);
         KlcListInsertTail(&instance->listeners, &listener->link);
         *out = KlcHandleOf(listener);
         KLC_DEBUG("CreateListenerInstance() tokenMapping: name = %s filterHandle = 0x%p "
                   "tokenHandle = 0x%p *listenerHandle = 0x%p (to KLC consumers)\n",
                   name, static_cast<void *>(listener),
                   reinterpret_cast<void *>(listener->tokenHandle), static_cast<void *>(*out));
      }
   }
   // The guard's scope has ended by now, so the instance lock is not held by this function when
   // its reference goes.
   KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// The main instance arrives with a reference that must be released on success and failure alike.
// The callee resolves the handle again and takes its own.
KlcStatus KLCLIB_CreateListener(uint32_t pluginId, int32_t sessionId, const char *name,
                                const KlcListenerEvents *events, void *clientData,
                                KlcListenerHandle *listener)
try {
   KlcInstance *main = KlcGetMainInstance();
   if (main == nullptr) {
      KLC_ERROR("Failed to create listener, no main instance\n");
      return KLC_STATUS_INVALID_STATE;
   }
   KlcStatus status = KLCLIB_CreateListenerInstance(KlcHandleOf(main), pluginId, sessionId, name,
                                                    events, clientData, listener);
   KlcReleaseInstance(main, kKlcTagMainInstance, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_CreateListenerV11(uint32_t pluginId, int32_t sessionId, const char *name,
                                   const KlcListenerEventsV11 *events, void *clientData,
                                   KlcListenerHandle *listener)
{
   if (events == nullptr) {
      KLC_ERROR("Failed to create klc channel listener, invalid arg\n");
      return KLC_STATUS_INVALID_ARG;
   }
   // The older structure has no onDisconnect, so the field is null and disconnect events are
   // ignored for such listeners. The local may end with this call because the listener copies it.
   KlcListenerEvents full{events->onConnect, events->onPeerOpen, events->onClose, nullptr};
   return KLCLIB_CreateListener(pluginId, sessionId, name, &full, clientData, listener);
}

KlcStatus KLCLIB_CreateListenerEx(uint32_t pluginId, const uint32_t *klcSessionId, const char *name,
                                  const KlcListenerEvents *events, void *clientData,
                                  KlcListenerHandle *listener)
{
   if (klcSessionId == nullptr) {
      KLC_ERROR("Failed to create klc listener, invalid klc session id\n");
      return KLC_STATUS_INVALID_ARG;
   }
   // The signed cast makes values from 0x80000000 up negative, so 0xFFFFFFFF becomes -1 and is
   // refused below. Group ids cannot be passed through this entry point.
   auto id = static_cast<int32_t>(*klcSessionId);
   if (id <= 0) {
      KLC_ERROR("Failed to create listener. Invalid klc session id (<=0) %d.\n", id);
      return KLC_STATUS_INVALID_ARG;
   }
   return KLCLIB_CreateListener(pluginId, id, name, events, clientData, listener);
}

// Runs in two phases. The first switches the state and snapshots the sessions under the instance
// lock; the second visits each session under its own lock, moves matching cached open requests to
// the listener and queues its events. Callbacks are dispatched at the end, once the locks taken
// here are released.
KlcStatus KLCLIB_ActivateListener(KlcListenerHandle handle)
try {
   KlcListener *listener = resolveListener(handle, kKlcTagGetHandleFromToken, __func__);
   if (listener == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcInstance *instance = listener->instance;
   std::vector<KlcSession *> sessions;
   bool activated = false;
   {
      KlcInstanceLock guard(instance);
      if (listener->state != kKlcListenerInit) {
         KLC_ERROR("Failed to activate channel listener, invalid state, state: %s\n",
                   KlcDebugListenerStateToString(listener->state));
      } else {
         activated = true;
         KLC_DEBUG("Channel listener activated, instance: %s, name: %s, sessionId: %d\n",
                   instance->name.c_str(), listener->name.c_str(), listener->sessionId);
         // Set in the same hold of the lock as the snapshot, so a session is either in the
         // snapshot or joins the list when the listener is already active.
         listener->state = kKlcListenerActive;
         // Every session: a session's state is its own lock's, which cannot be taken under the
         // instance lock, so the established ones are picked below under their own locks.
         KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *s) {
            // The reference keeps the session valid after the instance lock is released; the loop
            // below drops it.
            KlcAddRefSession(s, kKlcTagSnapshot, __func__);
            sessions.push_back(s);
         });
      }
   }
   if (!activated) {
      KlcReleaseListener(listener, kKlcTagGetHandleFromToken, __func__);
      return KLC_STATUS_INVALID_STATE;
   }
   bool queued = false;
   for (KlcSession *session : sessions) {
      std::vector<KlcOpenChan *> timed;
      {
         // The session lock comes first and the instance lock second. Taking them the other way
         // round could deadlock with this path.
         KlcSessionLock sessionGuard(session);
         KlcInstanceLock guard(instance);
         // The listener's state is tested again because a close may have run since the first phase
         // released the lock.
         if (session->state == kKlcSessionEstablished && listener->state == kKlcListenerActive &&
             KlcMatchListenerSessionId(session, listener)) {
            KlcListForEach<KlcOpenChan>(&session->openChans, [&](KlcOpenChan *req) {
               if (!KlcMatchListenerName(listener->name.c_str(), req->name.c_str())) {
                  return;
               }
               // The request stays cached in this case, since it is uncached only further down.
               if (listener->events.onPeerOpen == nullptr) {
                  KLC_WARN("Activated listener is missing onPeerOpen event callback, instance: "
                           "%s, listener: %s, channel: %s, sessionId: %d\n",
                           instance->name.c_str(), listener->name.c_str(), req->name.c_str(),
                           session->sessionId);
                  return;
               }
               KLC_DEBUG("Queuing (cached) listener on peer open event, instance: %s, listener: "
                         "%s, sessionId: %d\n",
                         instance->name.c_str(), listener->name.c_str(), session->sessionId);
               // Unlinking inside the walk is allowed because KlcListForEach reads the next link
               // before it calls the function.
               KlcUncacheOpenChan(req);
               req->listener = listener;
               KlcAddRefListener(listener, kKlcTagChildOpenChan, __func__);
               // The cache's reference moves to the event.
               KlcAddRefOpenChan(req, kKlcTagEventData);
               // Must follow the event's reference above: with that one held, dropping the
               // creation reference cannot be the last drop, which VERIFY asserts.
               VERIFY(!KlcDropRef(req, kKlcTagCreation));
               // The timer is cancelled after both locks are released, so an extra reference keeps
               // the request alive until then, even if its event is handled first.
               if (req->timeout != 0) {
                  KlcAddRefOpenChan(req, kKlcTagFuncActivateListener);
                  timed.push_back(req);
               }
               KlcQueueEvent(instance, listener->pluginId, kKlcEvListenerOnPeerOpen, listener,
                             session, nullptr, 0, reinterpret_cast<uintptr_t>(req),
                             KlcListenerOnPeerOpenEvCb);
               queued = true;
            });
            if (listener->events.onConnect != nullptr) {
               // The flag limits this loop to one connect event for the listener. With two
               // matching sessions, the first in the snapshot gets the event and the second just
               // logs.
               if (!listener->connectQueued) {
                  KLC_DEBUG("Queuing activated listener connect event, instance: %s, listener: "
                            "%s, sessionId: %d\n",
                            instance->name.c_str(), listener->name.c_str(), session->sessionId);
                  KlcQueueEvent(instance, listener->pluginId, kKlcEvListenerOnConnect, listener,
                                session, nullptr, 0, 0, KlcListenerOnConnectEvCb);
                  listener->connectQueued = true;
                  queued = true;
               } else {
                  KLC_DEBUG("Listener Connect event already Queued, instance: %s, listener: %s, "
                            "sessionId: %d\n",
                            instance->name.c_str(), listener->name.c_str(), session->sessionId);
               }
            }
         }
      }
      // A result of 0 from pollRemove means the timer was taken out and its callback will not run,
      // so the reference it held is dropped here. Otherwise that reference is left alone, and just
      // this function's own one goes.
      for (KlcOpenChan *req : timed) {
         if (instance->instanceBe.pollRemove != nullptr &&
             instance->instanceBe.pollRemove(KlcOpenChanTimeoutCb, req, 0) == 0) {
            KlcReleaseOpenChan(req, kKlcTagOpenChanTimeout);
         }
         KlcReleaseOpenChan(req, kKlcTagFuncActivateListener);
      }
      KlcReleaseSession(session, kKlcTagSnapshot, __func__);
   }
   if (queued) {
      KlcDispatchEvents(instance);
   }
   KlcReleaseListener(listener, kKlcTagGetHandleFromToken, __func__);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Closing is asynchronous: this call marks the listener and queues the close event, and
// KlcListenerOnCloseEvCb later gives up the creation reference. A second close returns
// KLC_STATUS_INVALID_STATE and queues nothing.
KlcStatus KLCLIB_CloseListener(KlcListenerHandle handle)
try {
   KlcListener *listener = resolveListener(handle, kKlcTagDestroy, __func__);
   if (listener == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcInstance *instance = listener->instance;
   KlcLink purged;
   KlcListInit(&purged);
   KlcStatus status = KLC_STATUS_SUCCESS;
   {
      KlcInstanceLock guard(instance);
      if (listener->state == kKlcListenerClosing) {
         KLC_ERROR("Failed to close listener, already closing, instance: %s, name: %s, "
                   "sessionId: %d\n",
                   instance->name.c_str(), listener->name.c_str(), listener->sessionId);
         status = KLC_STATUS_INVALID_STATE;
      } else {
         // From here on the connect and peer-open adapters skip their callbacks, because
         // activeWith requires the active state. That covers peer-open events still queued, which
         // the purge below does not name.
         listener->state = kKlcListenerClosing;
         // Pending connect events are moved to a local list under the lock and completed after it
         // is released.
         KlcPurgeEventsBegin(instance, listener, kKlcEvListenerOnConnect, &purged);
         KlcQueueEvent(instance, listener->pluginId, kKlcEvListenerOnClose, listener, nullptr,
                       nullptr, 0, 0, KlcListenerOnCloseEvCb);
         KLC_DEBUG("Channel listener closed, instance: %s, name: %s, listener: 0x%p, sessionId: "
                   "%d\n",
                   instance->name.c_str(), listener->name.c_str(), static_cast<void *>(listener),
                   listener->sessionId);
         listener->connectQueued = false;
      }
   }
   if (status == KLC_STATUS_SUCCESS) {
      KlcPurgeEventsComplete(&purged);
      KLC_DEBUG("Channel listener Events Purged, instance: %s, name: %s, listener: 0x%p, "
                "sessionId: %d\n",
                instance->name.c_str(), listener->name.c_str(), static_cast<void *>(listener),
                listener->sessionId);
      KlcDispatchEvents(instance);
   }
   KlcReleaseListener(listener, kKlcTagDestroy, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// The reference taken by the lookup is deliberately not released: it becomes the caller's external
// reference, to be returned through KLCLIB_ReleaseListener.
KlcStatus KLCLIB_AddRefListener(KlcListenerHandle handle)
{
   return resolveListener(handle, kKlcTagExternal, __func__) != nullptr ? KLC_STATUS_SUCCESS
                                                                        : KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_ReleaseListener(KlcListenerHandle handle)
try {
   KlcListener *listener = resolveListener(handle, kKlcTagGetHandleFromToken, __func__);
   if (listener == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   // The lookup's own reference keeps the listener valid while the external one is dropped. If no
   // external reference was held, nothing is taken away and the call reports failure.
   bool held = KlcTryDropExternalRef(listener);
   KlcReleaseListener(listener, kKlcTagGetHandleFromToken, __func__);
   return held ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Reports the stored id, which can differ from the one passed at creation: a listener created with
// -2 reports the session id that replaced it.
KlcStatus KLCLIB_GetListenerSessionId(KlcListenerHandle handle, int32_t *sessionId)
{
   if (sessionId == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcListener *listener = resolveListener(handle, kKlcTagGetHandleFromToken, __func__);
   if (listener == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *sessionId = listener->sessionId;
   KlcReleaseListener(listener, kKlcTagGetHandleFromToken, __func__);
   return KLC_STATUS_SUCCESS;
}

// The name is compared in full, without wildcards, and the ids by the duplicate rule: a query for
// 7 finds a listener with id 7 or -1, and a query for -1 finds one with any id. When nothing is
// found, out is left untouched.
KlcStatus KLCLIB_GetListenerHandle(int32_t sessionId, const char *name, KlcListenerHandle *out)
try {
   if (name == nullptr || out == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcInstance *main = KlcGetMainInstance();
   if (main == nullptr) {
      KLC_ERROR("Failed to get listener, no main instance\n");
      return KLC_STATUS_INVALID_STATE;
   }
   KlcListener *found = nullptr;
   {
      KlcInstanceLock guard(main);
      KlcListForEach<KlcListener>(&main->listeners, [&](KlcListener *l) {
         if (found == nullptr && l->state != kKlcListenerClosing &&
             strcasecmp(l->name.c_str(), name) == 0 &&
             KlcListenerIdsConflict(sessionId, l->sessionId)) {
            found = l;
         }
      });
      if (found != nullptr) {
         // Taken while the instance lock is held, so the listener cannot be destroyed between
         // being found and being referenced. The caller owns this reference and returns it with
         // KLCLIB_ReleaseListener.
         KlcAddRefListener(found, kKlcTagExternal, __func__);
         *out = KlcHandleOf(found);
      }
   }
   KlcReleaseInstance(main, kKlcTagMainInstance, __func__);
   return found != nullptr ? KLC_STATUS_SUCCESS : KLC_STATUS_NOT_FOUND;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_GetCurrentProcessSessionId(uint32_t *sessionId)
{
   if (sessionId == nullptr) {
      KLC_ERROR("Failed to get current process session Id, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcGetCurrentSessionId(sessionId);
   return KLC_STATUS_SUCCESS;
}

namespace {

// Whether the listener is still active and has the callback (read under the instance lock).
template <class Fn> bool activeWith(KlcListener *listener, Fn member)
{
   // The guard ends with this function, so the adapters do not hold it while they run the
   // application's callback.
   KlcInstanceLock guard(listener->instance);
   return listener->state == kKlcListenerActive && member(listener->events);
}

} // namespace

// The objects are the listener and the session, in the order KLCLIB_ActivateListener queued them.
// Nothing is delivered if the listener was closed in the meantime.
void KlcListenerOnConnectEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *object2, void *,
                              uint64_t, uintptr_t)
{
   auto *listener = static_cast<KlcListener *>(object1);
   auto *session = static_cast<KlcSession *>(object2);
   if (!activeWith(listener, [](const KlcListenerEvents &e) { return e.onConnect != nullptr; })) {
      return;
   }
   listener->events.onConnect(listener->name.c_str(), KlcHandleOf(listener), KlcHandleOf(session),
                              session->connectionCaps, static_cast<uint32_t>(session->sessionId),
                              listener->clientData);
}

void KlcListenerOnPeerOpenEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *object2, void *,
                               uint64_t, uintptr_t eventData)
{
   auto *listener = static_cast<KlcListener *>(object1);
   auto *session = static_cast<KlcSession *>(object2);
   // The event carries the open request as an integer, and the reference added when it was queued
   // keeps the pointer valid here.
   auto *req = reinterpret_cast<KlcOpenChan *>(eventData);
   if (!activeWith(listener, [](const KlcListenerEvents &e) { return e.onPeerOpen != nullptr; })) {
      return;
   }
   // The request itself serves as the handle for the callback. The name and initial data point
   // into it rather than being copies, and empty data is passed as null with length 0.
   listener->events.onPeerOpen(req->name.c_str(), KlcHandleOf(listener), req,
                               session->connectionCaps, static_cast<uint32_t>(session->sessionId),
                               req->initialData.empty() ? nullptr : req->initialData.data(),
                               static_cast<uint32_t>(req->initialData.size()),
                               listener->clientData);
}

// There is no test for the active state, since the listener is already closing when this event is
// queued.
void KlcListenerOnCloseEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *, void *, uint64_t,
                            uintptr_t)
{
   auto *listener = static_cast<KlcListener *>(object1);
   if (listener->events.onClose != nullptr) {
      listener->events.onClose(KlcHandleOf(listener), listener->clientData);
   }
   // Comes after the callback, so the handle passed to onClose is still backed by a live listener.
   // This ends the reference held since creation and may destroy the listener.
   KlcReleaseListener(listener, kKlcTagCreation, __func__);
}

// The state is not checked, so a disconnect is reported in any state as long as the callback is
// set. The low 32 bits of eventData are passed on as they are.
void KlcListenerOnDisconnectEvCb(uint32_t, uint32_t, KlcObject *object1, KlcObject *, void *,
                                 uint64_t, uintptr_t eventData)
{
   auto *listener = static_cast<KlcListener *>(object1);
   if (listener->events.onDisconnect != nullptr) {
      listener->events.onDisconnect(KlcHandleOf(listener), static_cast<uint32_t>(eventData),
                                    listener->clientData);
   }
}
