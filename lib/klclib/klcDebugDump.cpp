// Structured dumps of the Klc objects into the log.

#include "klcDebug.h"

#include "klcChannel.h"
#include "klcEvent.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcMsg.h"
#include "klcObject.h"
#include "klcOpenChan.h"
#include "klcSession.h"
#include "klcTransport.h"
#include "klcWire.h"

#include <vector>

namespace {

// Turns a nesting depth into the number of blanks in front of a dump line. Depth 0 gives 2 and
// depth 3 gives 8, so each level moves the text two columns to the right.
int indent(int depth)
{
   return 2 * depth + 2;
}

// The width from indent() goes to "%*s" together with an empty string, which pads with exactly
// that many blanks. fmt must be a string literal because it is pasted onto the prefix, and the ##
// drops the comma when a line has no further arguments. The macro doesn't test the log level, so a
// function using it has to check dumping() first or be called from one that did.
#define KLC_DUMP(name, depth, fmt, ...)                                                            \
   Log("KLC: >>> [%s] %*s" fmt, (name), indent(depth), "", ##__VA_ARGS__)

// Converts an object pointer to the plain void * that "%p" expects. The constness is cast away
// just for printing; nothing is written through the result.
void *ptr(const void *p)
{
   return const_cast<void *>(p);
}

// A function pointer doesn't convert to void * implicitly, so this needs a reinterpret_cast. The
// result serves as an address in the log and is not called.
void *fn(void (*f)())
{
   return reinterpret_cast<void *>(f);
}

// Callbacks have differing signatures, so each is first brought to the common void (*)() type that
// fn() accepts. A callback that isn't set simply prints as a null pointer.
template <class F> void *fnp(F f)
{
   return fn(reinterpret_cast<void (*)()>(f));
}

// Tested at the start of the public dump functions, so that with logging below info no list is
// walked, no lock is taken and no argument is formatted. Nested dumps repeat the test because they
// can also be called on their own.
bool dumping()
{
   return KlcLogActive(kKlcLogInfo);
}

} // namespace

// Prints the part shared by the object types that derive from KlcObject; the other dumps call it
// one level deeper than their own heading. The object must not be null.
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
   // Prints each tag's counter, zeros included, so the block has the same number of lines for each
   // object. The counters are loaded one at a time after refCount, so if other threads take or
   // drop references meanwhile, the numbers need not belong to the same instant.
   for (uint32_t t = 0; t < kKlcTagCount; t++) {
      KLC_DUMP(name, depth, "common.tags[%2d] %-40s:  %u\n", static_cast<int>(t),
               KlcDebugTagToString(t), o->tags[t].load());
   }
}

// Prints one identifying line for an object that another object points to, instead of its full
// dump. This is what ends the recursion: a session dumps its channels in full and each channel
// points back to its session, so following such links with full dumps would never finish. A null
// pointer is valid input and prints "none".
void KlcDebugDumpRef(const char *name, int depth, const KlcObject *o)
{
   if (!dumping()) {
      return;
   }
   if (o == nullptr) {
      KLC_DUMP(name, depth, "(ref):                 none\n");
      return;
   }
   // The magic value decides which derived type the static_cast below goes to, so each case must
   // match the type that carries that magic. A new object type needs its own case here, or it is
   // printed as unknown.
   switch (o->magic) {
   case kKlcMagicInstance:
      KLC_DUMP(name, depth, "instance (ref):        %s (%p)\n",
               static_cast<const KlcInstance *>(o)->name.c_str(), ptr(o));
      break;
   case kKlcMagicListener:
      KLC_DUMP(name, depth, "listener (ref):        %s (%p)\n",
               static_cast<const KlcListener *>(o)->name.c_str(), ptr(o));
      break;
   // The id is printed unsigned here but signed in KlcDebugDumpSession, so an id of -1 shows as
   // 4294967295 in a reference line and as -1 in the session's own heading.
   case kKlcMagicSession:
      KLC_DUMP(name, depth, "session (ref):         %u (%p)\n",
               static_cast<uint32_t>(static_cast<const KlcSession *>(o)->sessionId), ptr(o));
      break;
   case kKlcMagicChannel: {
      auto *c = static_cast<const KlcChannel *>(o);
      KLC_DUMP(name, depth, "channel (ref):         %s %u (%p)\n", KlcChannelName(c), c->channelId,
               ptr(o));
      break;
   }
   case kKlcMagicMsg:
      KLC_DUMP(name, depth, "message (ref):         %u (%p)\n",
               static_cast<const KlcMsg *>(o)->msgId, ptr(o));
      break;
   case kKlcMagicOpenChan: {
      auto *r = static_cast<const KlcOpenChan *>(o);
      KLC_DUMP(name, depth, "open channel (ref):    %s %u (%p)\n", r->name.c_str(), r->channelId,
               ptr(o));
      break;
   }
   // With an unrecognised magic the derived type isn't known, so no cast is made and just the base
   // field and the address are printed.
   default:
      KLC_DUMP(name, depth, "unknown object (ref):  0x%x %p\n", o->magic, ptr(o));
      break;
   }
}

// Follows the layout used by the object dumps: heading at depth, fields at depth + 1, referenced
// objects at depth + 2. Called with depth 2 from KlcDebugDumpInstance, these are indented by 6, 8
// and 10 blanks. The listener must not be null.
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

// Prints a queued event without running it. KlcDebugDumpInstance calls this with the slot's lock
// held, which keeps the entry in its queue meanwhile. Both object pointers may be null, since they
// go through KlcDebugDumpRef.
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

// Prints a pending open request. The heading shows the channel id as signed, so 0xFFFFFFFF appears
// as -1 here and as 4294967295 in a reference line.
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
   // The initial data is described by its size and address; its bytes are not written to the log.
   KLC_DUMP(name, depth + 1, "initialDataLen: %zu\n", r->initialData.size());
   KLC_DUMP(name, depth + 1, "initialData:    %p\n", ptr(r->initialData.data()));
   KLC_DUMP(name, depth + 1, "listener:\n");
   KlcDebugDumpRef(name, depth + 2, r->listener);
}

// Unlike the dumps of whole objects, this one accepts null and then prints nothing. It has no
// heading of its own, so its lines start at the depth given, and the received bytes themselves are
// not logged.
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

// Used for messages in a channel's send queue and for those in the session's send tree, so the
// same layout appears in both places. The payload is shown by address and length alone.
void KlcDebugDumpMsg(const char *name, int depth, const KlcMsg *m)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "message: %d (%p)\n", static_cast<int>(m->msgId), ptr(m));
   KlcDebugDumpCommon(name, depth + 1, m);
   KLC_DUMP(name, depth + 1, "buf:             %p\n", m->buf);
   KLC_DUMP(name, depth + 1, "bufLen:          %lu\n", static_cast<unsigned long>(m->bufLen));
   KLC_DUMP(name, depth + 1, "inlineCtrlMsg:   %s\n", KlcBoolText(m->inlineCtrlMsg));
   KLC_DUMP(name, depth + 1, "remaining:       %lu\n", static_cast<unsigned long>(m->remaining));
   // The label differs from the field: the value after "tag:" is the message's virtualTime and has
   // nothing to do with the reference tags of the common block.
   KLC_DUMP(name, depth + 1, "tag:             %d\n", m->virtualTime);
   KLC_DUMP(name, depth + 1, "status:          0x%x\n", m->status);
   KLC_DUMP(name, depth + 1, "channel:\n");
   KlcDebugDumpRef(name, depth + 2, m->channel);
   KLC_DUMP(name, depth + 1, "ctrlChannel:\n");
   KlcDebugDumpRef(name, depth + 2, m->ctrlChannel);
}

// Walks the channel's receive list and send queue, so the caller must keep both from changing for
// the duration; KlcDebugDumpInstance does this by holding the session lock. Listener and session
// are printed as references to avoid dumping them again.
void KlcDebugDumpChannel(const char *name, int depth, const KlcChannel *c)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "channel: %s %d (%p)\n", KlcChannelName(c), static_cast<int>(c->channelId),
            ptr(c));
   KlcDebugDumpCommon(name, depth + 1, c);
   KLC_DUMP(name, depth + 1, "state:                 %s\n", KlcDebugChannelStateToString(c->state));
   KLC_DUMP(name, depth + 1, "closeReason:           %s\n",
            KlcDebugChannelCloseReasonToString(c->closeReason));
   KLC_DUMP(name, depth + 1, "priority:              %u\n", c->priority);
   KLC_DUMP(name, depth + 1, "timeout:               %u\n", c->timeout);
   KLC_DUMP(name, depth + 1, "flags:                 0x%x\n", c->flags);
   KLC_DUMP(name, depth + 1, "events.onOpen:         %p\n", fnp(c->events.onOpen));
   KLC_DUMP(name, depth + 1, "events.onClose:        %p\n", fnp(c->events.onClose));
   KLC_DUMP(name, depth + 1, "events.onSendComplete: %p\n", fnp(c->events.onSendComplete));
   KLC_DUMP(name, depth + 1, "events.onDelivered:    %p\n", fnp(c->events.onDelivered));
   KLC_DUMP(name, depth + 1, "events.onRecv:         %p\n", fnp(c->events.onRecv));
   KLC_DUMP(name, depth + 1, "outstandingSends:      %u\n", c->outstandingSends);
   KLC_DUMP(name, depth + 1, "channelOnCloseQueued:  %s\n", KlcBoolText(c->channelOnCloseQueued));
   KLC_DUMP(name, depth + 1, "pendingRecvMsgs:       %zu\n", c->pendingRecvMsgs.size());
   KLC_DUMP(name, depth + 1, "pendingDeliveredLen:   %lu\n",
            static_cast<unsigned long>(c->pendingDeliveredLen));
   KLC_DUMP(name, depth + 1, "recvBuffer:            %p\n", ptr(c->recvBuffer));
   KLC_DUMP(name, depth + 1, "recvBufferLen:         %u\n", c->recvBufferLen);
   KLC_DUMP(name, depth + 1, "recvBufferRecvMin:     %u\n", c->recvBufferRecvMin);
   KLC_DUMP(name, depth + 1, "recvBufferRecvLen:     %u\n", c->recvBufferRecvLen);
   // These entries follow the receive buffer fields without a label of their own; the count to
   // compare them with is the pendingRecvMsgs line above.
   for (const KlcRecvBuf *b : c->pendingRecvMsgs) {
      KlcDebugDumpRecvBuf(name, depth + 2, b);
   }
   KLC_DUMP(name, depth + 1, "sendQueue:\n");
   // KlcListForEach takes a non-const link, hence the cast on a const channel. The callback just
   // reads the messages, and it must stay that way, since the list is being walked.
   KlcListForEach<KlcMsg>(const_cast<KlcLink *>(&c->sendQueue),
                          [&](KlcMsg *m) { KlcDebugDumpMsg(name, depth + 2, m); });
   KLC_DUMP(name, depth + 1, "listener:\n");
   KlcDebugDumpRef(name, depth + 2, c->listener);
   KLC_DUMP(name, depth + 1, "session:\n");
   KlcDebugDumpRef(name, depth + 2, c->session);
}

// Prints one send handed to the transport. In the log "queuedTime" is the queuedUs field and
// "queuedDuration" is transportUs, which matters when searching the code for a label.
void KlcDebugDumpSendCompletionContext(const char *name, int depth,
                                       const KlcSendCompletionContext *ctx)
{
   if (!dumping()) {
      return;
   }
   KLC_DUMP(name, depth, "sendComplCtx:\n");
   KLC_DUMP(name, depth + 1, "queuedTime:     %lu\n", static_cast<unsigned long>(ctx->queuedUs));
   KLC_DUMP(name, depth + 1, "queuedDuration: %lu\n",
            static_cast<unsigned long>(ctx->transportUs));
   KLC_DUMP(name, depth + 1, "chunkBuf:       %p\n", ptr(ctx->buf));
   KLC_DUMP(name, depth + 1, "chunkLen:       %lu\n", static_cast<unsigned long>(ctx->len));
   KLC_DUMP(name, depth + 1, "flags:          0x%x\n", ctx->flags);
   KLC_DUMP(name, depth + 1, "status:         0x%x\n", ctx->status);
   KLC_DUMP(name, depth + 1, "msg:\n");
   KlcDebugDumpRef(name, depth + 2, ctx->msg);
}

namespace {

// Prints a receive context for KlcDebugDumpSession, which has already tested the log level; there
// is no test here. The label heads the block and prefix starts the detail lines, as in
// "ctx.recvBuf.len:", so the current and the cancelled context can be told apart.
void dumpRecvContext(const char *name, int depth, const char *label, const char *prefix,
                     const KlcRecvCompletionContext *ctx)
{
   KLC_DUMP(name, depth, "%s %p\n", label, ptr(ctx));
   // The address line above is printed even for a null context, so the log shows that there is
   // none. The details need both the context and its buffer.
   if (ctx == nullptr || ctx->buf == nullptr) {
      return;
   }
   KLC_DUMP(name, depth, "%s.recvBuf:       %p\n", prefix, ptr(ctx->buf));
   KLC_DUMP(name, depth, "%s.recvBuf.magic: 0x%x\n", prefix, ctx->buf->magic);
   KLC_DUMP(name, depth, "%s.recvBuf.inUse: %u\n", prefix, ctx->buf->inUse);
   KLC_DUMP(name, depth, "%s.recvBuf.len:   %lu\n", prefix,
            static_cast<unsigned long>(ctx->buf->len));
}

} // namespace

// Prints the session's own fields first, then the objects it holds, one level deeper. From
// KlcDebugDumpInstance the depth is 2, so d is 3, a channel heading is at depth 4 and its queued
// messages at depth 6, which makes 2 x 6 + 2 = 14 blanks.
void KlcDebugDumpSession(const char *name, int depth, const KlcSession *s)
{
   if (!dumping()) {
      return;
   }
   int d = depth + 1;
   const KlcTransportBe &be = s->transportBe;
   KLC_DUMP(name, depth, "session: %d (%p)\n", s->sessionId, ptr(s));
   KlcDebugDumpCommon(name, d, s);
   KLC_DUMP(name, d, "channelIdCtrl:              %u\n", s->channelIdCtrl);
   KLC_DUMP(name, d, "connectionCaps:             0x%x\n", s->connectionCaps);
   KLC_DUMP(name, d, "state:                      %s\n", KlcDebugSessionStateToString(s->state));
   KLC_DUMP(name, d, "transportBe.clientData:     %p\n", be.clientData);
   KLC_DUMP(name, d, "transportBe.send:           %p\n", fnp(be.send));
   KLC_DUMP(name, d, "transportBe.recv:           %p\n", fnp(be.recv));
   KLC_DUMP(name, d, "transportBe.close:          %p\n", fnp(be.close));
   KLC_DUMP(name, d, "transportBe.flags:          0x%x\n", be.flags);
   KLC_DUMP(name, d, "transportBe.maxInFlight:    %lu\n",
            static_cast<unsigned long>(be.maxInFlight));
   // The next two labels are not the field names: "sending" shows dispatchRunning and
   // "sendingDone" shows dispatchPassDone.
   KLC_DUMP(name, d, "sending:                    %d\n", s->dispatchRunning.load());
   KLC_DUMP(name, d, "sendingDone:                %d\n", s->dispatchPassDone.load());
   KLC_DUMP(name, d, "peerVerMajor:               %u\n", s->peerVerMajor);
   KLC_DUMP(name, d, "peerVerMinor:               %u\n", s->peerVerMinor);
   KLC_DUMP(name, d, "negotiatedVerMajor:         %u\n", s->negotiatedVerMajor);
   KLC_DUMP(name, d, "negotiatedVerMinor:         %u\n", s->negotiatedVerMinor);
   dumpRecvContext(name, d, "recvCompletionContext:", "ctx", s->recvCtx);
   dumpRecvContext(name, d, "cancelledRecvCompletionContext:", "cancelledCtx",
                   s->cancelledRecvCtx);
   KLC_DUMP(name, d, "sentBytes:                  %lu\n",
            static_cast<unsigned long>(s->sentBytes));
   KLC_DUMP(name, d, "recvedBytes:                %lu\n",
            static_cast<unsigned long>(s->recvedBytes));
   KLC_DUMP(name, d, "bweAckedBytes:              %lu\n",
            static_cast<unsigned long>(s->bweAckedBytes));
   KLC_DUMP(name, d, "unackedRecvBytes:           %ld\n", static_cast<long>(s->unackedRecvBytes));
   KLC_DUMP(name, d, "virtualTime:                %d\n", s->virtualTime);
   KLC_DUMP(name, d, "msgIdCtrl:                  %u\n", s->msgIdCtrl.load());
   KLC_DUMP(name, d, "pseudoPacketLength:         %u\n", s->config.pseudoPacketLength);
   KLC_DUMP(name, d, "maxRemainingMsgLength:      %u\n", s->config.maxRemainingMsgLength);
   KLC_DUMP(name, d, "disableBandwidthDetection:  %s\n",
            KlcBoolText(s->config.disableBandwidthDetection));
   KLC_DUMP(name, d, "dispatchSendIntervalUS:     %.0f\n", s->config.dispatchSendIntervalUs);
   KLC_DUMP(name, d, "dispatchSendIntervalSlopUS: %.0f\n", s->config.dispatchSendIntervalSlopUs);
   KLC_DUMP(name, d, "dispatchSendTimerRunning:   %s\n", KlcBoolText(s->dispatchTimerArmed));
   // This is the configured bandwidthMaxInFlight, a different value from the
   // transportBe.maxInFlight printed earlier.
   KLC_DUMP(name, d, "maxInFlight:                %lu\n",
            static_cast<unsigned long>(s->config.bandwidthMaxInFlight));
   // The session's command isn't read from a field; it is derived from dispatchTimerArmed, 0 while
   // the timer is armed and 2 otherwise. The line therefore always agrees with
   // dispatchSendTimerRunning above.
   KLC_DUMP(name, d, "dispatchSendPollCmd:        %s\n",
            KlcDebugDispatchSendPollCmdToString(s->dispatchTimerArmed ? 0 : 2));
   KLC_DUMP(name, d, "ctrlListener:\n");
   KlcDebugDumpRef(name, d + 1, s->ctrlListener);
   KLC_DUMP(name, d, "ctrlChannel:\n");
   KlcDebugDumpRef(name, d + 1, s->ctrlChannel);
   KLC_DUMP(name, d, "channels:\n");
   KlcListForEach<KlcChannel>(const_cast<KlcLink *>(&s->channels),
                              [&](KlcChannel *c) { KlcDebugDumpChannel(name, d + 1, c); });
   KLC_DUMP(name, d, "open channels:\n");
   KlcListForEach<KlcOpenChan>(const_cast<KlcLink *>(&s->openChans),
                               [&](KlcOpenChan *r) { KlcDebugDumpOpenChan(name, d + 1, r); });
   KLC_DUMP(name, d, "transport sends:\n");
   KlcListForEach<KlcSendCompletionContext>(
       const_cast<KlcLink *>(&s->transportSends),
       [&](KlcSendCompletionContext *c) { KlcDebugDumpSendCompletionContext(name, d + 1, c); });
   KLC_DUMP(name, d, "send tree:\n");
   // The tree's node values are untyped, so the cast below relies on each one being a KlcMsg
   // pointer. No node may be inserted or removed during the walk, because the next node is found
   // from the current one.
   for (RbtInt32Node *n = RbtInt32_First(s->sendTree); n != nullptr;
        n = RbtInt32_Next(s->sendTree, n)) {
      KlcDebugDumpMsg(name, d + 1, static_cast<const KlcMsg *>(n->value));
   }
   KLC_DUMP(name, d, "instance:\n");
   KlcDebugDumpRef(name, d + 1, s->instance);
}

// Works in two steps so that the instance lock and a session lock are never held together here:
// the first step prints the instance and collects its sessions, the second prints each session
// after the instance lock has been released. The output is thus not one consistent snapshot; a
// session may change between the steps, and one added after the first is missing. The caller must
// keep the instance alive throughout, as name points into its string.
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
         // Slot 0 gets the plain "events" heading, and other slots are labelled with their index,
         // so slot 3 prints "events for plugin 3". "dispatchingDone" shows the quiet field.
         if (slot == 0) {
            KLC_DUMP(name, 1, "events: dispatching: %u, dispatchingDone: %u\n",
                     s.dispatching.load(), s.quiet.load());
         } else {
            KLC_DUMP(name, 1, "events for plugin %d: dispatching: %u, dispatchingDone: %u\n",
                     static_cast<int>(slot), s.dispatching.load(), s.quiet.load());
         }
         // The slot's queue is guarded by its own lock, taken here while the instance lock is
         // held. Code that needs both must keep this order, instance before slot, to avoid a
         // deadlock.
         MXUser_AcquireExclLock(s.lock);
         KlcListForEach<KlcEvent>(&s.events,
                                  [&](KlcEvent *e) { KlcDebugDumpEventEntry(name, 2, e); });
         MXUser_ReleaseExclLock(s.lock);
      }
      KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *session) {
         // The reference keeps the session alive once the instance lock is dropped and the list
         // may change. Each one taken here is paired with the KlcReleaseSession in the loop below,
         // under the same tag.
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
      // Released after the inner block has ended and the session lock is free. Releasing inside
      // the block could let the session go while the guard still has to unlock it.
      KlcReleaseSession(session, kKlcTagDiag, "KlcDebugDumpInstance");
   }
}

namespace {
// Callback for KlcIterateTokenMap, run once per entry. data points to the map index, which selects
// the name in brackets: 0 for instance, 1 for listener, anything else for channel. The entry's
// object must not be null, though its name may be and then prints as "-".
void dumpTokenEntry(const KlcTokenEntryView &e, void *data)
{
   auto index = *static_cast<uint32_t *>(data);
   const char *mapName = index == 0 ? "instance" : index == 1 ? "listener" : "channel";
   // Calls Log directly because KLC_DUMP has no "(TRACE)" mark in its prefix. handleType is the
   // low four bits of the token, so a token ending in hex digit 2 prints type 2.
   Log("KLC: (TRACE) >>> [%s] %*sKLC object - handle:0x%p | 0x%p, object:0x%p, handleType:%d, "
       "mapEntry:0x%p, name:%s, id:%d, ref:%d, tags:0x%p\n",
       mapName, indent(0), "", reinterpret_cast<void *>(e.token), reinterpret_cast<void *>(e.token),
       ptr(e.object), static_cast<int>(e.token & 0xF), ptr(&e), e.name != nullptr ? e.name : "-",
       static_cast<int>(e.id), static_cast<int>(e.object->refCount.load()), ptr(e.object->tags));
   // Tags with a zero count are skipped here, unlike in KlcDebugDumpCommon, which keeps a map with
   // many objects readable. The brackets hold the tag's name instead of the map's.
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
   // The callback gets the address of this function's own parameter, which is valid only until the
   // function returns, so the iteration has to finish within this call.
   KlcIterateTokenMap(index, dumpTokenEntry, &index);
}

// Logs a state change on one line and stays silent when both states are equal. The states come
// from the arguments and not from the session, so the text is the same whether the caller has
// already stored the new state or not.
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
