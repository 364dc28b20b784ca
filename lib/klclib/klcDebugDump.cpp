// Structured dumps of the Klc objects into the log.

#include "klcDebug.h"

#include "klcEvent.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcObject.h"
#include "klcOpenChan.h"
#include "klcSession.h"
#include "klcWire.h"

#include <vector>

namespace {

int indent(int depth)
{
   return 2 * depth + 2;
}

#define KLC_DUMP(name, depth, fmt, ...)                                                            \
   Log("KLC: >>> [%s] %*s" fmt, (name), indent(depth), "", ##__VA_ARGS__)

void *ptr(const void *p)
{
   return const_cast<void *>(p);
}

void *fn(void (*f)())
{
   return reinterpret_cast<void *>(f);
}

template <class F> void *fnp(F f)
{
   return fn(reinterpret_cast<void (*)()>(f));
}

bool dumping()
{
   return KlcLogActive(kKlcLogInfo);
}

} // namespace

void KlcDebugDumpCommon(const char *name, int depth, const KlcObject *o)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "common.magic:       %s (0x%x)\n", KlcDebugMagicToString(o->magic),
            o->magic);
   KLC_DUMP(name, depth, "common.refCount:    %u\n", o->refCount.load());
   KLC_DUMP(name, depth, "common.tokenHandle: 0x%p\n", reinterpret_cast<void *>(o->tokenHandle));
   KLC_DUMP(name, depth, "common.clientData:  0x%p\n", o->clientData);
   KLC_DUMP(name, depth, "common.tags:        0x%p\n", ptr(o->tags));
   for (uint32_t t = 0; t < kKlcTagCount; t++) {
      KLC_DUMP(name, depth, "common.tags[%2d] %-40s:  %u\n", static_cast<int>(t),
               KlcDebugTagToString(t), o->tags[t].load());
   }
}

void KlcDebugDumpRef(const char *name, int depth, const KlcObject *o)
{
   if (!dumping()) {
      return;
   }
   if (o == nullptr) {
      KLC_DUMP(name, depth, "(ref):                 none\n");
      return;
   }
   switch (o->magic) {
   case kKlcMagicInstance:
      KLC_DUMP(name, depth, "instance (ref):        %s (%p)\n",
               static_cast<const KlcInstance *>(o)->name.c_str(), ptr(o));
      break;
   case kKlcMagicListener:
      KLC_DUMP(name, depth, "listener (ref):        %s (%p)\n",
               static_cast<const KlcListener *>(o)->name.c_str(), ptr(o));
      break;
   case kKlcMagicSession:
      KLC_DUMP(name, depth, "session (ref):         %u (%p)\n",
               static_cast<uint32_t>(static_cast<const KlcSession *>(o)->sessionId), ptr(o));
      break;
   case kKlcMagicOpenChan: {
      auto *r = static_cast<const KlcOpenChan *>(o);
      KLC_DUMP(name, depth, "open channel (ref):    %s %u (%p)\n", r->name.c_str(), r->channelId,
               ptr(o));
      break;
   }
   default:
      KLC_DUMP(name, depth, "unknown object (ref):  0x%x %p\n", o->magic, ptr(o));
      break;
   }
}

void KlcDebugDumpListener(const char *name, int depth, const KlcListener *l)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "listener: %s (%p)\n", l->name.c_str(), ptr(l));
   KlcDebugDumpCommon(name, depth + 1, l);
   KLC_DUMP(name, depth + 1, "state:             %s\n", KlcDebugListenerStateToString(l->state));
   KLC_DUMP(name, depth + 1, "sessionId:         %d\n", l->sessionId);
   KLC_DUMP(name, depth + 1, "events.onConnect:  %p\n", fnp(l->events.onConnect));
   KLC_DUMP(name, depth + 1, "events.onPeerOpen: %p\n", fnp(l->events.onPeerOpen));
   KLC_DUMP(name, depth + 1, "events.onClose:    %p\n", fnp(l->events.onClose));
   KLC_DUMP(name, depth + 1, "instance:\n");
   KlcDebugDumpRef(name, depth + 2, l->instance);
}

void KlcDebugDumpEventEntry(const char *name, int depth, const KlcEvent *e)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "event:\n");
   KLC_DUMP(name, depth + 1, "seqNo:          %u\n", e->seqNo);
   KLC_DUMP(name, depth + 1, "event:          %s (0x%x)\n", KlcDebugEventToString(e->event),
            e->event);
   KLC_DUMP(name, depth + 1, "recvBuf:        %p\n", e->recvBuf);
   KLC_DUMP(name, depth + 1, "eventData:      0x%lx\n", static_cast<unsigned long>(e->eventData));
   KLC_DUMP(name, depth + 1, "eventCb:        %p\n", fnp(e->eventCb));
   KLC_DUMP(name, depth + 1, "object1:\n");
   KlcDebugDumpRef(name, depth + 2, e->object1);
   KLC_DUMP(name, depth + 1, "object2:\n");
   KlcDebugDumpRef(name, depth + 2, e->object2);
}

void KlcDebugDumpOpenChan(const char *name, int depth, const KlcOpenChan *r)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "openChan: %s %d (%p)\n", r->name.c_str(), static_cast<int>(r->channelId),
            ptr(r));
   KlcDebugDumpCommon(name, depth + 1, r);
   KLC_DUMP(name, depth + 1, "priority:       0x%x\n", r->priority);
   KLC_DUMP(name, depth + 1, "timeout:        %u\n", r->timeout);
   KLC_DUMP(name, depth + 1, "flags:          0x%x\n", r->flags);
   KLC_DUMP(name, depth + 1, "initialDataLen: %zu\n", r->initialData.size());
   KLC_DUMP(name, depth + 1, "initialData:    %p\n", ptr(r->initialData.data()));
   KLC_DUMP(name, depth + 1, "listener:\n");
   KlcDebugDumpRef(name, depth + 2, r->listener);
}

void KlcDebugDumpRecvBuf(const char *name, int depth, const KlcRecvBuf *b)
{
   if (!dumping() || b == nullptr) {
      return;
   }
   KLC_DUMP(name, depth, "magic:      na\n");
   KLC_DUMP(name, depth, "inUse:      %u\n", b->inUse);
   KLC_DUMP(name, depth, "recvLen:    %lu\n", static_cast<unsigned long>(b->recvLen));
   KLC_DUMP(name, depth, "len:        %lu\n", static_cast<unsigned long>(b->len));
}

void KlcDebugDumpSession(const char *name, int depth, const KlcSession *s)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "session: %d (%p)\n", s->sessionId, ptr(s));
   KlcDebugDumpCommon(name, depth + 1, s);
   KLC_DUMP(name, depth + 1, "connectionCaps: 0x%x\n", s->connectionCaps);
   KLC_DUMP(name, depth + 1, "state:          %s\n", KlcDebugSessionStateToString(s->state));
   KLC_DUMP(name, depth + 1, "transportBe.flags: 0x%x\n", s->transportFlags);
   KLC_DUMP(name, depth + 1, "open channels:\n");
   KlcListForEach<KlcOpenChan>(const_cast<KlcLink *>(&s->openChans),
                               [&](KlcOpenChan *r) { KlcDebugDumpOpenChan(name, depth + 2, r); });
   KLC_DUMP(name, depth + 1, "instance:\n");
   KlcDebugDumpRef(name, depth + 2, s->instance);
}

void KlcDebugDumpInstance(KlcInstance *instance)
{
   if (!dumping()) {
      return;
   }
   const char *name = instance->name.c_str();
   std::vector<KlcSession *> sessions;
   {
      KlcInstanceLock guard(instance);
      KLC_DUMP(name, 0, "instance: %s (%p)\n", name, ptr(instance));
      KlcDebugDumpCommon(name, 1, instance);
      KLC_DUMP(name, 1, "flags:                   0x%x\n", instance->flags.load());
      KLC_DUMP(name, 1, "queueSeqNo:              %u\n", instance->queueSeqNo);
      KLC_DUMP(name, 1, "instanceBe.pollCallback: %p\n", fnp(instance->instanceBe.pollCallback));
      KLC_DUMP(name, 1, "instanceBe.pollRemove:   %p\n", fnp(instance->instanceBe.pollRemove));
      KLC_DUMP(name, 1, "listeners:\n");
      KlcListForEach<KlcListener>(&instance->listeners,
                                  [&](KlcListener *l) { KlcDebugDumpListener(name, 2, l); });
      for (uint32_t slot = 0; slot < kKlcEventSlotCount; slot++) {
         KlcEventSlot &s = instance->slots[slot];
         if (slot == 0) {
            KLC_DUMP(name, 1, "events: dispatching: %u, dispatchingDone: %u\n",
                     s.dispatching.load(), s.quiet.load());
         } else {
            KLC_DUMP(name, 1, "events for plugin %d: dispatching: %u, dispatchingDone: %u\n",
                     static_cast<int>(slot), s.dispatching.load(), s.quiet.load());
         }
         MXUser_AcquireExclLock(s.lock);
         KlcListForEach<KlcEvent>(&s.events,
                                  [&](KlcEvent *e) { KlcDebugDumpEventEntry(name, 2, e); });
         MXUser_ReleaseExclLock(s.lock);
      }
      KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *session) {
         KlcAddRefSession(session, kKlcTagDiag, "KlcDebugDumpInstance");
         sessions.push_back(session);
      });
   }
   KLC_DUMP(name, 1, "sessions:\n");
   for (KlcSession *session : sessions) {
      {
         KlcSessionLock guard(session);
         KlcDebugDumpSession(name, 2, session);
      }
      KlcReleaseSession(session, kKlcTagDiag, "KlcDebugDumpInstance");
   }
}

namespace {
void dumpTokenEntry(const KlcTokenEntryView &e, void *data)
{
   auto index = *static_cast<uint32_t *>(data);
   const char *mapName = index == 0 ? "instance" : index == 1 ? "listener" : "channel";
   Log("KLC: (TRACE) >>> [%s] %*sKLC object - handle:0x%p | 0x%p, object:0x%p, handleType:%d, "
       "mapEntry:0x%p, name:%s, id:%d, ref:%d, tags:0x%p\n",
       mapName, indent(0), "", reinterpret_cast<void *>(e.token), reinterpret_cast<void *>(e.token),
       ptr(e.object), static_cast<int>(e.token & 0xF), ptr(&e), e.name != nullptr ? e.name : "-",
       static_cast<int>(e.id), static_cast<int>(e.object->refCount.load()), ptr(e.object->tags));
   for (uint32_t t = 0; t < kKlcTagCount; t++) {
      uint32_t n = e.object->tags[t].load();
      if (n != 0) {
         Log("KLC: (TRACE) >>> [%s] %*sKLC Tag ref:%d\n", KlcDebugTagToString(t), indent(1), "",
             static_cast<int>(n));
      }
   }
}
} // namespace

void KlcDebugDumpHandleToTokenMap(uint32_t index)
{
   if (!KlcLogActive(kKlcLogTrace)) {
      return;
   }
   KlcIterateTokenMap(index, dumpTokenEntry, &index);
}

void KlcDebugSessionStateTransition(const char *instanceName, const KlcSession *session,
                                    uint32_t oldState, uint32_t newState)
{
   if (oldState == newState || !dumping()) {
      return;
   }
   Log("KLC: >>> [%s] %*ssession: %d (%p) state transition: [%s] --> [%s]\n", instanceName,
       indent(0), "", session->sessionId, ptr(session), KlcDebugSessionStateToString(oldState),
       KlcDebugSessionStateToString(newState));
}
