// The session transport interface: send batches and completion contexts, the receive path,
// forced cancellation and the delayed clean-up of cancelled contexts.

#include "klcTransport.h"

#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMsg.h"
#include "klcRecv.h"
#include "klcRecvPlan.h"
#include "klcSend.h"
#include "klcSession.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Where this lock and a session lock are held together, this one is taken first. Code whose caller
// may already hold the session lock releases that lock with KlcUnlockAll before it takes this one;
// the opposite order could deadlock against a cancellation on another thread.
MXUserExclLock *gCancelLock = nullptr;

// The delayed clean-up lists (under klcCancelLock).
struct DelayedLists {
   // The list heads need KlcListInit at run time, so the static object starts with unusable lists
   // and this flag makes initDelayed set them up once.
   bool initialised = false;
   // Cancelled send contexts whose references are gone but which the transport has not handed
   // back. They are linked through delayedLink, and sendCount changes together with this list.
   KlcLink sends;
   uint32_t sendCount = 0;
   // Cancelled receive contexts that outlived their session, linked through link; recvCount
   // changes together with this list.
   KlcLink recvs;
   uint32_t recvCount = 0;
};
DelayedLists gDelayed;

// The caller holds klcCancelLock, which protects the flag as well as the lists. Functions that
// insert into or walk a list call this first, since walking a head that was not initialised would
// follow null links.
void initDelayed()
{
   if (!gDelayed.initialised) {
      KlcListInit(&gDelayed.sends);
      KlcListInit(&gDelayed.recvs);
      gDelayed.initialised = true;
   }
}

// Holds klcCancelLock for a scope. The lock is looked up once and kept in lock_, so the destructor
// releases the same lock the constructor acquired.
class CancelGuard {
 public:
   CancelGuard() : lock_(KlcCancelLock()) { MXUser_AcquireExclLock(lock_); }
   ~CancelGuard() { MXUser_ReleaseExclLock(lock_); }
   CancelGuard(const CancelGuard &) = delete;
   CancelGuard &operator=(const CancelGuard &) = delete;

 private:
   MXUserExclLock *lock_;
};

// Freed batches this thread keeps, with their lock and the room of their piece lists, for the
// next batches it makes (at most kKlcPoolDepth).
struct SpareBatches {
   std::vector<KlcSendBatch *> batches;
   bool closed = false; // the thread is ending
   ~SpareBatches()
   {
      closed = true;
      for (KlcSendBatch *batch : batches) {
         MXUser_DestroyExclLock(batch->lock);
         delete batch;
      }
   }
};

// One pool per thread, so no lock is needed to take or return a batch. A batch goes to the pool of
// the thread that retires it, which may be a transport completion thread and not the one that
// created it.
SpareBatches &spareBatches()
{
   static thread_local SpareBatches spare;
   return spare;
}

// Ends a batch that has no contexts left, with its lock released. Payload and header blocks are
// freed with free(), so they must come from the malloc family. The emptied batch is pooled while
// the thread has fewer than kKlcPoolDepth spares, otherwise it is deleted with its lock.
void retireBatch(KlcSendBatch *batch)
{
   // Clearing the magic makes the completion functions refuse a pointer to this batch while it
   // lies in the pool.
   batch->magic = 0;
   free(batch->buf);
   batch->buf = nullptr;
   for (uint8_t *h : batch->headers) {
      free(h);
   }
   // clear() leaves a vector's capacity in place, so a reused batch can fill its piece list
   // without allocating again.
   batch->headers.clear();
   batch->pieces.clear();
   SpareBatches &spare = spareBatches();
   if (!spare.closed && spare.batches.size() < kKlcPoolDepth) {
      spare.batches.push_back(batch);
      return;
   }
   MXUser_DestroyExclLock(batch->lock);
   delete batch;
}

// Takes ctx out of its batch; true when that freed the batch.
bool leaveBatch(KlcSendCompletionContext *ctx)
{
   KlcSendBatch *batch = ctx->batch;
   bool empty;
   MXUser_AcquireExclLock(batch->lock);
   KlcListRemove(&ctx->batchLink);
   batch->count--;
   // The result is read under the lock so that just one caller sees zero when contexts leave on
   // several threads.
   empty = batch->count == 0;
   // The lock has to be released before retireBatch, which may destroy it or put it in the pool
   // for reuse.
   MXUser_ReleaseExclLock(batch->lock);
   if (empty) {
      retireBatch(batch);
   }
   return empty;
}

// Frees a context's memory (its message reference is gone); true when the batch went too.
bool freeContext(KlcSendCompletionContext *ctx)
{
   bool batchFreed = leaveBatch(ctx);
   ctx->magic = 0;
   delete ctx;
   return batchFreed;
}

// The last reference of a context: its message reference goes; a cancelled context's memory
// stays until the transport hands it back or its transport is closed.
bool destroyContext(KlcSendCompletionContext *ctx, bool *batchFreed)
{
   KlcMsg *msg = ctx->msg;
   // The pointer is cleared before the message is released, so a context that stays on the delayed
   // list does not keep a pointer to a message that may be gone.
   ctx->msg = nullptr;
   if (msg != nullptr) {
      // Read while the message still keeps the session alive.
      ctx->ownerClosed = ctx->owner->transportClosed;
      KlcReleaseMsg(msg, kKlcTagSendCompletionContext);
   }
   bool freed = false;
   // The transport still holds the batch pointer of a cancelled send and may complete it later.
   // Freeing the context now would let that completion touch freed memory, so it is parked until
   // KLCLIB_SessionTransportCancelSafeSendComplete or the clean-up after closing removes it.
   if (ctx->cancelled && !ctx->handedBack) {
      CancelGuard guard;
      initDelayed();
      KlcListInsertTail(&gDelayed.sends, &ctx->delayedLink);
      gDelayed.sendCount++;
      ctx->onDelayedList = true;
   } else {
      freed = freeContext(ctx);
   }
   if (batchFreed != nullptr) {
      *batchFreed = freed;
   }
   return msg != nullptr;
}

// Drops one reference under tag; the last destroys. True when events may need dispatching.
bool releaseContext(KlcSendCompletionContext *ctx, uint32_t tag, bool *batchFreed)
{
   if (batchFreed != nullptr) {
      *batchFreed = false;
   }
   if (!KlcDropRef(ctx, tag)) {
      return false;
   }
   return destroyContext(ctx, batchFreed);
}

// Copies the context pointers under the batch lock so that callers can loop without it. Releasing
// contexts unlinks them from the batch and may retire the batch, so walking the live list during
// completion would not work. The copy takes no references; the callers rely on those already held.
std::vector<KlcSendCompletionContext *> contextsOf(KlcSendBatch *batch)
{
   std::vector<KlcSendCompletionContext *> out;
   MXUser_AcquireExclLock(batch->lock);
   out.reserve(batch->count);
   KlcListForEach<KlcSendCompletionContext>(&batch->contexts,
                                           [&](KlcSendCompletionContext *c) { out.push_back(c); });
   MXUser_ReleaseExclLock(batch->lock);
   return out;
}

// Completes one context of a batch the transport handed back.
bool completeContext(KlcSession *session, KlcSendCompletionContext *ctx, uint32_t status)
{
   // Only contexts flagged with kKlcSccCopyStatus pass their status on to the message; for the
   // others the message's status is left alone.
   if ((ctx->flags & kKlcSccCopyStatus) != 0 && ctx->msg != nullptr) {
      ctx->msg->status = status;
   }
   ctx->status = status;
   uint64_t now = KlcNowUs();
   // Time from queueing to completion in microseconds: queued at 1000 and completed at 1450 gives
   // 450.
   ctx->transportUs = now - ctx->queuedUs;
   // Bit 0x10 is the flag of kKlcTraceSendCompletion. The row is written before the release below,
   // because the context may be gone after it.
   if ((session->trace.flags & 0x10u) != 0 && session->bwd != nullptr) {
      KlcDebugTraceSessionFprintf(&session->trace, session->lock, kKlcTraceSendCompletion,
                                  "%lu, %lu, %lu, %lu, %lu\n",
                                  static_cast<unsigned long>(session->trace.periodStartUs),
                                  reinterpret_cast<unsigned long>(ctx->batch),
                                  static_cast<unsigned long>(ctx->queuedUs),
                                  static_cast<unsigned long>(ctx->transportUs),
                                  static_cast<unsigned long>(now));
   }
   // A context kept for resending holds on to its creation reference, and with it the message, so
   // it must be released elsewhere once the resend no longer needs it.
   if (ctx->keptForResend) {
      return false;
   }
   return releaseContext(ctx, kKlcTagCreation, nullptr);
}

// Runs once per completion call and not once per context: completed sends may allow more queued
// data out, and events are dispatched only if some release reported them.
void afterCompletions(KlcSession *session, bool events)
{
   KlcDispatchSendQueues(session, kKlcTriggerTpSendCompl);
   if (events) {
      KlcDispatchEvents(session->instance);
   }
}

// Checks from the outside in: the context's magic, then the session's, then that the session still
// uses this context, then the buffer. Each step relies on the one before, since the session
// pointer means nothing until the context's magic has matched.
bool validRecvContext(const KlcRecvCompletionContext *ctx)
{
   if (ctx == nullptr || ctx->magic != kKlcMagicRecvCompletionContext) {
      return false;
   }
   KlcSession *session = ctx->session;
   if (session == nullptr || session->magic != kKlcMagicSession) {
      if (session != nullptr) {
         KLC_ERROR("Object does not match type: object: 0x%p, magic: 0x%x, type: %d\n",
                   static_cast<void *>(session), session->magic,
                   static_cast<int>(kKlcHandleSession));
      }
      return false;
   }
   // A session has one current receive context; a completion for any other is refused.
   if (session->recvCtx != ctx) {
      return false;
   }
   if (!KlcIsValidRecvBuf(ctx->buf)) {
      KLC_ERROR("%s: Invalid recv buffer: recv may have been cancelled and then used, instance: "
                "%s, session: 0x%p, sessionId: %d, state: %s, context: 0x%p\n",
                __func__, session->instance->name.c_str(), static_cast<void *>(session),
                session->sessionId, KlcDebugSessionStateToString(session->state),
                static_cast<const void *>(ctx));
      return false;
   }
   return true;
}

// A late completion of a cancelled receive: the context goes.
bool completeCancelledRecv(KlcRecvCompletionContext *ctx)
{
   if (ctx == nullptr || ctx->magic != kKlcMagicRecvCompletionContext || ctx->session != nullptr) {
      return false;
   }
   CancelGuard guard;
   KLC_INFO("%s: Cancelled transport recv completed, context: 0x%p\n", __func__,
            static_cast<void *>(ctx));
   // Linked means the session has already handed the context to the delayed list, so nobody else
   // will free it and it goes here. Unlinked means the session still points to it through
   // cancelledRecvCtx; the cleared magic then tells KlcDelayCancelledRecvContext to destroy it at
   // once.
   if (KlcListLinked(&ctx->link)) {
      KlcListRemove(&ctx->link);
      gDelayed.recvCount--;
      KlcDestroyRecvCompletionContext(ctx);
   } else {
      // Its session still holds it and frees it at destruction.
      ctx->magic = 0;
   }
   return true;
}

// Posts a receive into the free part of the context's buffer (session lock not held).
uint32_t postRecv(KlcSession *session, KlcRecvCompletionContext *ctx)
{
   if (ctx->planned) {
      const std::vector<iovec> &pieces = ctx->plan->pieces();
      return session->transportBe.recvPieces(pieces.data(), static_cast<int>(pieces.size()), ctx,
                                              session->transportBe.clientData);
   }
   if (ctx->direct != nullptr) {
      return session->transportBe.recv(ctx->direct, ctx->directLen, ctx,
                                        session->transportBe.clientData);
   }
   uint8_t *data = KlcRecvBufData(ctx->buf);
   // Unparsed bytes stay at the front of the buffer and new data goes behind them: with a length
   // of 1000 and a leftover of 40, the receive gets 960 bytes starting at offset 40.
   uint64_t room = ctx->buf->len - ctx->leftover;
   return session->transportBe.recv(data + ctx->leftover, room, ctx,
                                     session->transportBe.clientData);
}

// Where the next receive goes (session lock held): into the message being read when that saves
// a copy. Cancel-safe transports may complete a receive after the session is gone, so theirs
// always land in the context's own buffer.
void chooseRecvTarget(KlcSession *session, KlcRecvCompletionContext *ctx)
{
   ctx->direct = nullptr;
   ctx->directLen = 0;
   ctx->planned = false;
   // With leftover bytes in the buffer, the next data must land right behind them to be parsed in
   // one run, so neither shortcut applies until the leftover is zero.
   if (ctx->leftover == 0 && session->recvState != nullptr &&
       (session->transportBe.flags & kKlcTransportFlagForceCancelSafe) == 0) {
      if ((session->transportBe.flags & kKlcTransportFlagRecvPieces) != 0 &&
          session->transportBe.recvPieces != nullptr) {
         // The plan object is made on first use and kept with the context for later receives.
         if (ctx->plan == nullptr) {
            ctx->plan = std::make_unique<KlcRecvPlan>();
         }
         ctx->planned = ctx->plan->plan(session, session->recvState, KlcRecvBufData(ctx->buf),
                                        static_cast<uint32_t>(ctx->buf->len));
      }
      // Reached when the transport takes no pieces and also when the plan declined.
      // KlcRecvDirectTarget may yield null too, and then the receive goes to the context's own
      // buffer.
      if (!ctx->planned) {
         ctx->direct = KlcRecvDirectTarget(session, session->recvState, &ctx->directLen);
      }
   }
}

} // namespace

// Creates the lock on the first call and returns the same one from then on.
MXUserExclLock *KlcCancelLock()
{
   return MXUser_CreateSingletonExclLockInt(&gCancelLock, "klcCancelLock", 0);
}

// Returns a batch with no contexts that still needs them added through
// KlcCreateSendCompletionContext. A gathered batch gets no buffer: its data is described by
// pieces, and KlcFlattenSendBatch can build the buffer later.
KlcSendBatch *KlcCreateSendBatch(KlcSession *session, uint64_t size, bool gathered)
{
   SpareBatches &spare = spareBatches();
   KlcSendBatch *batch;
   // A pooled batch keeps its lock, and retireBatch has already emptied its buffer pointer,
   // headers and pieces. The remaining fields are reset here one by one, so a field added to the
   // batch needs a reset in one of the two places.
   if (!spare.batches.empty()) {
      batch = spare.batches.back();
      spare.batches.pop_back();
      batch->magic = kKlcSendBatchMagic;
      batch->count = 0;
      batch->asockID = 0;
      batch->total = 0;
      batch->protocolBytes = false;
   } else {
      batch = new KlcSendBatch();
      batch->lock = MXUser_CreateExclLock("sccListLock", 0);
   }
   batch->session = session;
   KlcListInit(&batch->contexts);
   if (!gathered) {
      // A zero size still allocates one byte, so buf is not null. A null buf is what marks a
      // gathered batch for KlcSendBuf and KlcFlattenSendBatch.
      batch->buf = static_cast<uint8_t *>(UtilSafeMalloc0(size == 0 ? 1 : size));
   }
   batch->size = size;
   return batch;
}

// Copies the pieces one after another into a single buffer, for transports that cannot take
// pieces. Does nothing if a buffer exists. The piece lengths together must not exceed batch->size,
// which sets the allocation: pieces of 16 and 100 bytes land at offsets 0 and 16 and need a size
// of 116.
void KlcFlattenSendBatch(KlcSendBatch *batch)
{
   if (batch->buf != nullptr) {
      return;
   }
   batch->buf = static_cast<uint8_t *>(UtilSafeMalloc0(batch->size == 0 ? 1 : batch->size));
   uint8_t *p = batch->buf;
   for (const iovec &piece : batch->pieces) {
      memcpy(p, piece.iov_base, piece.iov_len);
      p += piece.iov_len;
   }
}

// The context joins the batch and leaves with two references: the creation one, dropped on
// completion or cancellation, and the send one, dropped by KlcSendBuf when the transport call has
// returned. It also holds a message reference. buf is stored as a pointer and not copied, so the
// bytes must outlive the context's use of them.
KlcSendCompletionContext *KlcCreateSendCompletionContext(KlcMsg *msg, const uint8_t *buf,
                                                         uint64_t len, uint32_t flags,
                                                         KlcSendBatch *batch, uint64_t queuedUs)
{
   auto *ctx = new KlcSendCompletionContext();
   KlcListInit(&ctx->sessionLink, ctx);
   KlcListInit(&ctx->delayedLink, ctx);
   KlcListInit(&ctx->batchLink, ctx);
   KlcAddRefObject(ctx, kKlcTagSendMsg);
   ctx->msg = msg;
   KlcAddRefMsg(msg, kKlcTagSendCompletionContext);
   ctx->owner = msg->channel->session;
   ctx->buf = buf;
   ctx->len = len;
   ctx->flags = flags;
   ctx->queuedUs = queuedUs;
   ctx->batch = batch;
   MXUser_AcquireExclLock(batch->lock);
   KlcListInsertTail(&batch->contexts, &ctx->batchLink);
   batch->count++;
   MXUser_ReleaseExclLock(batch->lock);
   return ctx;
}

// A null session counts as cancel-safe, which makes KLCLIB_SessionTransportSendComplete refuse a
// batch without a session before it uses the pointer.
bool KlcIsCancelSafeSend(KlcSession *session)
{
   if (session == nullptr) {
      return true;
   }
   KlcSessionLock guard(session);
   return (session->transportBe.flags & kKlcTransportFlagForceCancelSafe) != 0;
}

// Hands a batch to the transport and consumes the send reference of each context whatever the
// outcome. On failure the creation references go too, so neither the batch nor its contexts may be
// used after the call. dispatchEvents is only ever set to true here, so a caller can gather it
// over several sends.
uint32_t KlcSendBuf(KlcSession *session, KlcSendBatch *batch, bool *dispatchEvents)
{
   bool cancelSafe = KlcIsCancelSafeSend(session);
   // Taken before the send: the transport may complete the batch while the call is still running,
   // but the send references keep these contexts, and through them the batch, alive.
   std::vector<KlcSendCompletionContext *> contexts = contextsOf(batch);
   if (cancelSafe) {
      // Declaration order matters: the caller's hold on the session lock is dropped first, then
      // klcCancelLock and the session lock are taken in their fixed order. The destructors undo
      // this in reverse and give the caller its lock back last.
      KlcUnlockAll unlocked(session->lock);
      CancelGuard cancel;
      KlcSessionLock guard(session);
      // After a cancellation of sends, new contexts are no longer put on the session's list. For
      // the others this must happen before the transport call, or a cancellation during the call
      // would miss them.
      if (!session->sendsCancelled) {
         for (KlcSendCompletionContext *c : contexts) {
            KlcListInsertTail(&session->transportSends, &c->sessionLink);
         }
      }
   }
   bool counted = false;
   {
      KlcSessionLock guard(session);
      // counted remembers whether the bytes were added, so that a refused send takes off exactly
      // what was put on, even if the session's protocol kind were to change in between.
      if (!KlcSessionIsMultiProtocol(session) && batch->protocolBytes) {
         session->protocolBytesSent += batch->total;
         counted = true;
      }
      session->sentBytes += batch->size;
      if (session->bwd != nullptr) {
         KlcBandwidthDetection_OnBytesSent(session->bwd, batch->total);
      }
   }
   uint32_t status;
   {
      // The transport is called with the session lock fully released, since it may block or
      // complete the send from inside the call, and the completion takes that lock.
      KlcUnlockAll unlocked(session->lock);
      const KlcTransportBe &be = session->transportBe;
      // Pieces are used only when there is no flat buffer and the transport accepts them. For a
      // transport that does not, a gathered batch must have gone through KlcFlattenSendBatch
      // first, as send gets batch->buf.
      if (batch->buf == nullptr && KlcTransportTakesPieces(session)) {
         status = be.sendPieces(batch->pieces.data(), static_cast<int>(batch->pieces.size()),
                                batch->size, batch, be.clientData);
      } else {
         status = be.send != nullptr ? be.send(batch->buf, batch->size, batch, be.clientData)
                                     : KLC_STATUS_FAILURE;
      }
   }
   bool events = false;
   if (status == KLC_STATUS_SUCCESS) {
      KlcUnlockAll unlocked(session->lock);
      for (KlcSendCompletionContext *c : contexts) {
         if (cancelSafe) {
            // A cancellation may run on another thread: it moves contexts under the same lock.
            CancelGuard cancel;
            if (!KlcDropRefIfNotLast(c, kKlcTagSendMsg)) {
               events |= releaseContext(c, kKlcTagSendMsg, nullptr);
            }
         } else {
            events |= releaseContext(c, kKlcTagSendMsg, nullptr);
         }
      }
   } else {
      KLC_WARN("Transport send failed, instance: %s, sessionId: %d, sccBatcher: 0x%p, status:  "
               "0x%x\n",
               session->instance->name.c_str(), session->sessionId, static_cast<void *>(batch),
               status);
      {
         KlcSessionLock guard(session);
         if (counted) {
            session->protocolBytesSent -= batch->total;
         }
      }
      KlcUnlockAll unlocked(session->lock);
      // A forced cancellation that ran meanwhile took the contexts off the session's list and
      // releases their creation references itself; a refused batch is never handed back, so
      // the last reference frees them at once.
      std::vector<bool> cancelled(contexts.size(), false);
      if (cancelSafe) {
         CancelGuard cancel;
         KlcSessionLock guard(session);
         for (size_t i = 0; i < contexts.size(); i++) {
            KlcSendCompletionContext *c = contexts[i];
            if (KlcListLinked(&c->sessionLink)) {
               KlcListRemove(&c->sessionLink);
            }
            // Read under klcCancelLock and remembered, since it decides who drops the creation
            // reference: the cancellation for contexts it took, this function for the rest.
            cancelled[i] = c->cancelled;
            // With this set, destroyContext frees a cancelled context directly and does not park
            // it on the delayed list, where it would wait for a completion that is not coming.
            c->handedBack = true;
         }
      }
      for (size_t i = 0; i < contexts.size(); i++) {
         if (!cancelled[i]) {
            events |= releaseContext(contexts[i], kKlcTagCreation, nullptr);
         }
         events |= releaseContext(contexts[i], kKlcTagSendMsg, nullptr);
      }
   }
   *dispatchEvents |= events;
   return status;
}

// Completion entry for transports without forced cancellation. The whole batch shares one status,
// and each of its contexts is completed with it. A session created as cancel-safe is refused,
// because its contexts are also on the session's list and need the locking of
// KLCLIB_SessionTransportCancelSafeSendComplete.
KlcStatus KLCLIB_SessionTransportSendComplete(KlcSendBatch *batch, KlcStatus status, void *,
                                              uint64_t)
try {
   if (batch == nullptr || batch->magic != kKlcSendBatchMagic) {
      KLC_ERROR("Invalid transport sccBatcher 0x%p\n", static_cast<void *>(batch));
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = batch->session;
   std::vector<KlcSendCompletionContext *> contexts = contextsOf(batch);
   if (KlcIsCancelSafeSend(session)) {
      KLC_ERROR("Failed to complete transport send, session was created with "
                "KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO option\ncompletionContext: 0x%p\n",
                contexts.empty() ? nullptr : static_cast<void *>(contexts.front()));
      return KLC_STATUS_INVALID_ARG;
   }
   // Releasing the contexts drops message references that may be the last thing keeping the
   // session alive; this reference holds it until the queues and events have been served.
   KlcAddRefSession(session, kKlcTagFuncSessionTransportSendComplete, __func__);
   bool events = false;
   for (KlcSendCompletionContext *c : contexts) {
      events |= completeContext(session, c, status);
   }
   afterCompletions(session, events);
   KlcReleaseSession(session, kKlcTagFuncSessionTransportSendComplete, __func__);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   // The function's try block turns an exception into a status, so that none crosses the library's
   // API boundary.
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Completion entry for cancel-safe transports. Each context is judged on its own under
// klcCancelLock, since a cancellation may have taken some or all of them. Cancelled contexts are
// only freed or marked; the others complete as usual. The session is reached through the first
// context that was not cancelled, as the session of a cancelled one may be gone.
KlcStatus KLCLIB_SessionTransportCancelSafeSendComplete(KlcSendBatch *batch, KlcStatus status,
                                                        void *, uint64_t)
try {
   if (batch == nullptr) {
      KLC_INFO("SCCBatcher is already freed, no further action required");
      return KLC_STATUS_SUCCESS;
   }
   if (batch->magic != kKlcSendBatchMagic) {
      KLC_ERROR("Invalid cancel safe SCCBatcher: 0x%p\n", static_cast<void *>(batch));
      return KLC_STATUS_INVALID_ARG;
   }
   std::vector<KlcSendCompletionContext *> contexts = contextsOf(batch);
   KlcSession *session = nullptr;
   bool events = false;
   KlcStatus result = KLC_STATUS_SUCCESS;
   for (KlcSendCompletionContext *c : contexts) {
      bool complete = false;
      {
         CancelGuard cancel;
         if (c->cancelled) {
            // On the delayed list the context has no references left and only waited for this
            // call, so it is freed now. Otherwise KlcSendBuf or the cancellation still holds a
            // reference, and the last release frees it because handedBack is set.
            if (c->onDelayedList) {
               KLC_DEBUG("Completing cancelled send completion context, context: 0x%p\n",
                         static_cast<void *>(c));
               KlcListRemove(&c->delayedLink);
               gDelayed.sendCount--;
               freeContext(c);
            } else {
               c->handedBack = true; // the reference still held frees it
            }
            continue;
         }
         KlcSession *owner = c->owner;
         if ((owner->transportBe.flags & kKlcTransportFlagForceCancelSafe) == 0) {
            KLC_ERROR("Failed to complete transport send, session was not created with "
                      "KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO \noption, completionContext: "
                      "0x%p\n",
                      static_cast<void *>(c));
            result = KLC_STATUS_INVALID_ARG;
            break;
         }
         {
            KlcSessionLock guard(owner);
            // Taken off the list under both locks, so a later cancellation cannot pick up a
            // context that is about to complete.
            if (KlcListLinked(&c->sessionLink)) {
               KlcListRemove(&c->sessionLink);
            }
         }
         // One session reference is taken for the whole call, at the first live context. If all
         // contexts were cancelled, session stays null and the queue and event steps below are
         // skipped.
         if (session == nullptr) {
            session = owner;
            KlcAddRefSession(session, kKlcTagFuncSessionTransportSendComplete, __func__);
         }
         complete = true;
      }
      if (complete) {
         // Runs after klcCancelLock is released, because releasing the context may release its
         // message, which takes the session lock.
         events |= completeContext(session, c, status);
      }
   }
   if (session != nullptr) {
      afterCompletions(session, events);
      KlcReleaseSession(session, kKlcTagFuncSessionTransportSendComplete, __func__);
   }
   return result;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Cancels without waiting for the transport. FORCE must come with SENDS, RECV or both: FORCE alone
// is refused, as is SENDS without FORCE. Under the locks the contexts are only detached and
// marked; references are dropped and events dispatched after both locks are released.
KlcStatus KLCLIB_SessionTransportCancelIo(KlcSessionHandle handle, uint32_t flags)
try {
   if ((flags & KLC_TRANSPORT_CANCEL_FORCE) == 0 ||
       (flags & (KLC_TRANSPORT_CANCEL_SENDS | KLC_TRANSPORT_CANCEL_RECV)) == 0) {
      KLC_ERROR("Failed to cancel session transport IO, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   auto *session = KlcResolve<KlcSession>(handle, kKlcMagicSession,
                                          kKlcTagFuncSessionTransportCancelIo, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   if (!KlcIsCancelSafeSend(session)) {
      KLC_ERROR("Failed to cancel session transport IO, session was not created with "
                "KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO option\n");
      KlcReleaseSession(session, kKlcTagFuncSessionTransportCancelIo, __func__);
      return KLC_STATUS_INVALID_ARG;
   }
   std::vector<KlcSendCompletionContext *> cancelled;
   bool dropRead = false;
   {
      CancelGuard cancel;
      KlcSessionLock guard(session);
      const char *instanceName = session->instance->name.c_str();
      if ((flags & KLC_TRANSPORT_CANCEL_SENDS) != 0) {
         // Stays set, so KlcSendBuf no longer lists contexts of later batches on this session.
         session->sendsCancelled = true;
         KLC_INFO("Cancel transport sends, instance: %s, sessionId: %d\n", instanceName,
                  session->sessionId);
         KlcListForEach<KlcSendCompletionContext>(
             &session->transportSends, [&](KlcSendCompletionContext *c) {
                KlcListRemove(&c->sessionLink);
                c->status = KLC_STATUS_CANCELLED;
                if ((c->flags & kKlcSccCopyStatus) != 0 && c->msg != nullptr) {
                   c->msg->status = KLC_STATUS_CANCELLED;
                }
                // From here on KLCLIB_SessionTransportCancelSafeSendComplete treats the context as
                // cancelled, and destroyContext parks it if the transport has not handed it back.
                c->cancelled = true;
                cancelled.push_back(c);
             });
      }
      if ((flags & KLC_TRANSPORT_CANCEL_RECV) != 0 && session->recvCtx != nullptr) {
         session->recvCancelled = true;
         KlcRecvCompletionContext *ctx = session->recvCtx;
         KLC_INFO("Cancelled transport recv, instance: %s, sessionId: %d, context: 0x%p\n",
                  instanceName, session->sessionId, static_cast<void *>(ctx));
         // The null session marks the receive as cancelled for completeCancelledRecv. The context
         // itself stays with the session as cancelledRecvCtx, since the transport may still write
         // into its buffer.
         ctx->session = nullptr;
         session->cancelledRecvCtx = ctx;
         session->recvCtx = nullptr;
         // Whoever clears asyncReadOutstanding takes over the matching session reference. Reading
         // and clearing it under the session lock keeps the cancellation and a failing or
         // completing receive from both releasing it.
         dropRead = session->asyncReadOutstanding;
         session->asyncReadOutstanding = false;
      }
   }
   bool events = false;
   for (KlcSendCompletionContext *c : cancelled) {
      // Outside klcCancelLock: the message release takes the session lock.
      events |= releaseContext(c, kKlcTagCreation, nullptr);
   }
   if (dropRead) {
      KlcReleaseSession(session, kKlcTagAsyncRead, __func__);
   }
   if (events) {
      KlcDispatchEvents(session->instance);
   }
   KlcReleaseSession(session, kKlcTagFuncSessionTransportCancelIo, __func__);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Tells the clean-up that the transport will not hand back this session's contexts any more.
// Contexts already on the delayed send list are marked here; those still referenced read
// transportClosed in destroyContext. Nothing is freed until
// KlcCleanupCancelledSendCompletionContexts runs.
void KlcTransportClosed(KlcSession *session)
{
   CancelGuard cancel;
   initDelayed();
   session->transportClosed = true;
   KlcListForEach<KlcSendCompletionContext>(&gDelayed.sends, [&](KlcSendCompletionContext *c) {
      if (c->owner == session) {
         c->ownerClosed = true;
      }
   });
   // Contexts cancelled later than this point are freeable as soon as they are delayed.
}

// Moves a cancelled receive context from its session to the delayed list, so that the session can
// go while the transport may still use the buffer. Without a cancelled receive it does nothing,
// and a second call finds the pointer cleared.
void KlcDelayCancelledRecvContext(KlcSession *session)
{
   KlcRecvCompletionContext *ctx = session->cancelledRecvCtx;
   if (ctx == nullptr) {
      return;
   }
   session->cancelledRecvCtx = nullptr;
   CancelGuard cancel;
   initDelayed();
   if (ctx->magic != kKlcMagicRecvCompletionContext) {
      KlcDestroyRecvCompletionContext(ctx); // handed back already
      return;
   }
   // Copied into the context because the session may no longer exist when the clean-up runs.
   ctx->ownerClosed = session->transportClosed;
   KlcListInsertTail(&gDelayed.recvs, &ctx->link);
   gDelayed.recvCount++;
   KLC_INFO("Added cancelled recv completion context to delayed cleanup list, inst: %s, session: "
            "0x%p, sessionId: %d, context: 0x%p\n",
            session->instance->name.c_str(), static_cast<void *>(session), session->sessionId,
            static_cast<void *>(ctx));
}

// Frees the parked send contexts whose transport has closed and leaves the others, which the
// transport may still hand back. Entries are removed during the walk, so this depends on
// KlcListForEach allowing removal of the current element.
void KlcCleanupCancelledSendCompletionContexts()
{
   CancelGuard cancel;
   initDelayed();
   KlcListForEach<KlcSendCompletionContext>(&gDelayed.sends, [&](KlcSendCompletionContext *c) {
      bool closed = c->ownerClosed;
      if (!closed) {
         return;
      }
      KlcListRemove(&c->delayedLink);
      gDelayed.sendCount--;
      freeContext(c);
   });
}

// The receive counterpart: destroying the context also releases its buffer, which is why it has to
// wait until the transport can no longer write there.
void KlcCleanupCancelledRecvCompletionContexts()
{
   CancelGuard cancel;
   initDelayed();
   KlcListForEach<KlcRecvCompletionContext>(&gDelayed.recvs, [&](KlcRecvCompletionContext *ctx) {
      if (!ctx->ownerClosed) {
         return;
      }
      KLC_INFO("Removing cancelled recv completion context from delayed cleanup list, context: "
               "0x%p\n",
               static_cast<void *>(ctx));
      KlcListRemove(&ctx->link);
      gDelayed.recvCount--;
      KlcDestroyRecvCompletionContext(ctx);
   });
}

uint32_t KlcDelayedSendContextCount()
{
   CancelGuard cancel;
   return gDelayed.sendCount;
}

uint32_t KlcDelayedRecvContextCount()
{
   CancelGuard cancel;
   return gDelayed.recvCount;
}

// The context owns one receive buffer of kKlcRecvContextBufBytes, released by
// KlcDestroyRecvCompletionContext. The session pointer is stored without a reference; the
// reference for a posted receive is taken in KlcSessionStartAsyncRead.
KlcRecvCompletionContext *KlcCreateRecvCompletionContext(KlcSession *session)
{
   auto *ctx = new KlcRecvCompletionContext();
   KlcListInit(&ctx->link, ctx);
   ctx->buf = KlcGetRecvBuf(kKlcRecvContextBufBytes);
   ctx->session = session;
   return ctx;
}

// The context must not be on the delayed list any more, since it is not unlinked here. It may have
// a zero magic already, when the transport handed it back before the session let go of it.
void KlcDestroyRecvCompletionContext(KlcRecvCompletionContext *ctx)
{
   ctx->magic = 0;
   KlcReleaseRecvBuf(ctx->buf);
   delete ctx;
}

// Posts the session's first receive; KLCLIB_SessionTransportRecvComplete then keeps posting the
// next one. One kKlcTagAsyncRead reference covers the whole chain and is dropped when it ends.
uint32_t KlcSessionStartAsyncRead(KlcSession *session)
{
   KlcRecvCompletionContext *ctx;
   {
      KlcSessionLock guard(session);
      ctx = session->recvCtx;
      if (ctx == nullptr || session->transportBe.recv == nullptr) {
         return KLC_STATUS_INVALID_STATE;
      }
      // The flag and the reference must be in place before posting, because the completion can run
      // before postRecv returns and relies on both.
      session->asyncReadOutstanding = true;
      KlcAddRefSession(session, kKlcTagAsyncRead, __func__);
   }
   uint32_t status = postRecv(session, ctx);
   if (status != KLC_STATUS_SUCCESS) {
      bool drop = false;
      {
         KlcSessionLock guard(session);
         // If the flag is already clear, a completion or a cancellation ended the read meanwhile
         // and released the reference; dropping it here as well would release it twice.
         drop = session->asyncReadOutstanding;
         session->asyncReadOutstanding = false;
      }
      if (drop) {
         KlcReleaseSession(session, kKlcTagAsyncRead, __func__);
      }
      KLC_ERROR("Failed to kick off async read on klc session, transport read failed, status: "
                "%d\n",
                static_cast<int>(status));
   }
   return status;
}

namespace {

// After received bytes were parsed: counts, acknowledgements, and the send queues kicked with
// the session lock released.
uint32_t afterReceive(KlcSession *session, uint32_t status, uint64_t consumed, uint64_t dataBytes)
{
   bool dispatch = false;
   if (status != kKlcRecvOk) {
      KLC_ERROR("%s: Got error while parsing received data. instance: %s, session: 0x%p, "
                "sessionId: %d\n",
                __func__, session->instance->name.c_str(), static_cast<void *>(session),
                session->sessionId);
      dispatch = KlcSessionErrorHandler(session, KLC_STATUS_PROTOCOL_ERROR);
   }
   session->recvedBytes += consumed;
   session->protocolBytesRecved += dataBytes;
   // Only data bytes parsed without error on a live session are acknowledged, and only with
   // bandwidth detection enabled. The bytes are added to the unacknowledged total before the
   // acknowledgement is queued.
   if (status == kKlcRecvOk && dataBytes != 0 && !session->config.disableBandwidthDetection &&
       KlcSessionIsLive(session)) {
      session->unackedRecvBytes += static_cast<int64_t>(dataBytes);
      KlcQueueKlcAck(session);
   }
   {
      KlcUnlockAll unlocked(session->lock);
      KlcDispatchSendQueues(session, kKlcTriggerTpRecvCompl);
      if (dispatch) {
         KlcDispatchEvents(session->instance);
      }
   }
   return status == kKlcRecvOk ? KLC_STATUS_SUCCESS : KLC_STATUS_PROTOCOL_ERROR;
}

} // namespace

// Parses len bytes from buf and reports in leftover how many at the end were not consumed. The
// caller must keep those and present them again in front of the next data. After an error leftover
// is zero, so nothing is kept.
uint32_t KlcTransportReceiveAndAck(KlcSession *session, KlcRecvState *state, const uint8_t *buf,
                                   uint64_t len, uint32_t *leftover)
{
   uint64_t dataBytes = 0;
   uint32_t left = 0;
   // The parser takes a 32-bit length; without this check the cast below would cut a longer one
   // short.
   VERIFY(len <= UINT32_MAX);
   uint32_t status = KlcRecvParseMessage(session, state, buf, static_cast<uint32_t>(len),
                                         &dataBytes, &left);
   if (status != kKlcRecvOk) {
      left = 0;
   }
   *leftover = left;
   // Leftover bytes are not counted yet: of 100 bytes with 5 left over, 95 are added now and the 5
   // when they are parsed with the next data.
   return afterReceive(session, status, len - left, dataBytes);
}

// Accounts for direct bytes that already lie in the message being read, then parses the len bytes
// that followed them in buf. The order matters, since those bytes continue the stream after the
// direct part; len may be zero.
uint32_t KlcTransportReceiveDirectAndAck(KlcSession *session, KlcRecvState *state, uint64_t direct,
                                         const uint8_t *buf, uint64_t len, uint32_t *leftover)
{
   uint64_t dataBytes = 0;
   uint32_t left = 0;
   VERIFY(len <= UINT32_MAX);
   uint32_t status = KlcRecvDirectComplete(session, state, direct, &dataBytes);
   if (status == kKlcRecvOk && len != 0) {
      uint64_t more = 0;
      status = KlcRecvParseMessage(session, state, buf, static_cast<uint32_t>(len), &more, &left);
      dataBytes += more;
   }
   if (status != kKlcRecvOk) {
      left = 0;
   }
   *leftover = left;
   // Direct bytes count as consumed in full: 4000 direct bytes plus 100 in buf with 20 left over
   // give 4080.
   return afterReceive(session, status, direct + len - left, dataBytes);
}

// For a receive laid out by the plan. leftover points at the unconsumed bytes wherever the plan
// left them, and the caller has to move them into its own buffer. The session lock is released and
// retaken on the way, as in afterReceive.
uint32_t KlcTransportReceivePlannedAndAck(KlcSession *session, KlcRecvState *state,
                                          KlcRecvPlan *plan, uint64_t got,
                                          const uint8_t **leftover, uint32_t *leftoverLen)
{
   uint64_t dataBytes = 0;
   uint32_t status = plan->complete(session, state, got, &dataBytes, leftover, leftoverLen);
   if (status != kKlcRecvOk) {
      *leftoverLen = 0;
   }
   return afterReceive(session, status, got - *leftoverLen, dataBytes);
}

// Handles the completion of a receive and posts the next one. Parsing and the choice of the next
// target happen under the session lock; posting, event dispatch and reference releases happen
// after it. The result is the given status unless parsing limits, closing or the next post replace
// it.
KlcStatus KLCLIB_SessionTransportRecvComplete(KlcRecvCompletionContext *ctx, KlcStatus status,
                                              void *, uint64_t, uint64_t bytesReceived)
try {
   if (completeCancelledRecv(ctx)) {
      return KLC_STATUS_CANCELLED;
   }
   if (!validRecvContext(ctx)) {
      KLC_WARN("Transport recv complete called with invalid completion context or recv buffer, "
               "context: 0x%p, bytesRecv: %d\n",
               static_cast<void *>(ctx), static_cast<int>(bytesReceived));
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = ctx->session;
   // Keeps the session valid to the end of the call, even if the read's own reference is dropped
   // below or another thread closes the session while the lock is released.
   KlcAddRefSession(session, kKlcTagAsyncReRead, __func__);
   bool dispatch = false;
   bool dropRead = false;
   bool repost = false;
   bool planned = false; // the receive was laid out in pieces
   KlcStatus result = status;
   {
      KlcSessionLock guard(session);
      // Copied and cleared before parsing; the local copy tells the later steps how these bytes
      // arrived, while chooseRecvTarget may set the field again for the next receive.
      planned = ctx->planned;
      ctx->planned = false;
      // The most bytes the posted receive could deliver, worked out the same way postRecv chose
      // its target. For planned pieces of 16, 4000 and 512 bytes it is 4528.
      uint64_t room = ctx->direct != nullptr ? ctx->directLen : ctx->buf->len - ctx->leftover;
      if (planned) {
         room = 0;
         for (const iovec &piece : ctx->plan->pieces()) {
            room += piece.iov_len;
         }
      }
      if (!session->asyncReadOutstanding) {
         KLC_ERROR("Transport recv completed when non outstanding, session: 0x%p\n",
                   static_cast<void *>(session));
      }
      // Zero bytes with a success status means the peer closed the connection, and a count above
      // room cannot be right for what was posted. Nothing is parsed in any of these cases.
      if (status != KLC_STATUS_SUCCESS || bytesReceived == 0 || bytesReceived > room) {
         // Success with zero bytes and KLC_STATUS_CLOSED become a closed session, and other
         // statuses a transport error. The next check replaces this with a protocol error for a
         // success that claims too many bytes.
         uint32_t error = (status == KLC_STATUS_SUCCESS || status == KLC_STATUS_CLOSED)
                              ? KLC_STATUS_CLOSED
                              : KLC_STATUS_TRANSPORT_ERROR;
         if (bytesReceived > room && status == KLC_STATUS_SUCCESS) {
            error = KLC_STATUS_PROTOCOL_ERROR;
            result = KLC_STATUS_INVALID_ARG;
         }
         dispatch = KlcSessionErrorHandler(session, error);
         dropRead = session->asyncReadOutstanding;
         session->asyncReadOutstanding = false;
      } else {
         uint8_t *data = KlcRecvBufData(ctx->buf);
         // Bit 0x80 is the flag of kKlcTraceSendRecv. The row is written before parsing, while the
         // bytes are still where the receive put them.
         if ((session->trace.flags & 0x80u) != 0) {
            // A planned receive's bytes lie in pieces: the first one's are shown.
            uint64_t shown = planned ? std::min<uint64_t>(bytesReceived,
                                                          ctx->plan->pieces()[0].iov_len)
                                     : bytesReceived;
            KlcDebugTraceSendRecvHistoryEntry(&session->trace, session->lock, "tp recv", "",
                                              static_cast<uint32_t>(shown),
                                              planned ? static_cast<const uint8_t *>(
                                                            ctx->plan->pieces()[0].iov_base)
                                              : ctx->direct != nullptr ? ctx->direct
                                                                       : data + ctx->leftover);
         }
         uint32_t parsed;
         if (planned) {
            const uint8_t *kept = nullptr;
            uint32_t leftover = 0;
            parsed = KlcTransportReceivePlannedAndAck(session, session->recvState, ctx->plan.get(),
                                                      bytesReceived, &kept, &leftover);
            // memmove, because the kept bytes may already lie in this same buffer and overlap
            // their new place at its front.
            if (parsed == KLC_STATUS_SUCCESS && leftover != 0) {
               memmove(data, kept, leftover);
            }
            ctx->leftover = parsed == KLC_STATUS_SUCCESS ? leftover : 0;
         } else if (ctx->direct != nullptr) {
            uint64_t dataBytes = 0;
            // No leftover is possible here: bytesReceived is at most directLen, so all of it
            // belongs to the message being read, and ctx->leftover was zero when the direct target
            // was chosen.
            uint32_t status2 = KlcRecvDirectComplete(session, session->recvState, bytesReceived,
                                                     &dataBytes);
            parsed = afterReceive(session, status2, bytesReceived, dataBytes);
         } else {
            uint32_t leftover = 0;
            parsed = KlcTransportReceiveAndAck(session, session->recvState, data,
                                               ctx->leftover + bytesReceived, &leftover);
            if (parsed == KLC_STATUS_SUCCESS && leftover != 0) {
               // Moves the unparsed tail to the front. With 10 old bytes, 90 new ones and 5 left
               // over, it copies offsets 95 to 99 to offsets 0 to 4. ctx->leftover must still hold
               // the old value here, so it is updated afterwards.
               memmove(data, data + ctx->leftover + bytesReceived - leftover, leftover);
            }
            ctx->leftover = parsed == KLC_STATUS_SUCCESS ? leftover : 0;
         }
         // Parsing released the session lock for a while, so the session may have failed, closed
         // or had its receive cancelled. The comparison with recvCtx catches the cancellation,
         // after which this context must not be posted again.
         if (KlcSessionIsUp(session) && session->state != kKlcSessionError &&
             session->recvCtx == ctx) {
            chooseRecvTarget(session, ctx);
            repost = true;
         } else {
            KLC_INFO("KLC session 0x%p is closing or is already closed\n",
                     static_cast<void *>(session));
            dropRead = session->asyncReadOutstanding;
            session->asyncReadOutstanding = false;
            result = KLC_STATUS_CLOSED;
         }
      }
   }
   // A receive in pieces that is not posted again ends too: the pieces' buffers went on.
   if (!repost && (result == KLC_STATUS_CLOSED || planned) &&
       session->transportBe.cancelRecv != nullptr) {
      session->transportBe.cancelRecv(session->transportBe.clientData);
   }
   if (repost) {
      uint32_t posted = postRecv(session, ctx);
      if (posted != KLC_STATUS_SUCCESS) {
         KlcSessionLock guard(session);
         // The flag may have been cleared while the lock was not held, by a cancellation or by a
         // completion that ran inside postRecv. Only the one that clears it releases the read's
         // reference and reports the error.
         if (session->asyncReadOutstanding) {
            session->asyncReadOutstanding = false;
            dropRead = true;
            dispatch |= KlcSessionErrorHandler(session, posted == KLC_STATUS_CLOSED
                                                            ? KLC_STATUS_CLOSED
                                                            : KLC_STATUS_TRANSPORT_ERROR);
         } else {
            KLC_DEBUG("Re-issue async read failed when async read is not out, client error with "
                      "multiple calls to recv complete\n");
         }
         result = posted;
      }
   }
   if (dispatch) {
      KlcDispatchEvents(session->instance);
   }
   if (dropRead) {
      // The read's reference goes first and the one taken at the top of this function last, so the
      // session is still valid for the second release.
      KlcReleaseSession(session, kKlcTagAsyncRead, __func__);
   }
   KlcReleaseSession(session, kKlcTagAsyncReRead, __func__);
   return result;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// Clears stats, lets the transport fill them and limits the bandwidth to the session's range.
// KLC_STATUS_NOT_FOUND means the transport has no statistics and is not logged as an error.
uint32_t KlcGetNetworkStatsFromTransportBe(KlcSession *session, KlcNetworkStats *stats)
{
   if (stats == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   *stats = KlcNetworkStats{};
   if (session->transportBe.getNetworkStats == nullptr) {
      return KLC_STATUS_NOT_FOUND;
   }
   uint32_t status = session->transportBe.getNetworkStats(session->transportBe.clientData, stats);
   if (status != KLC_STATUS_SUCCESS) {
      if (status != KLC_STATUS_NOT_FOUND) {
         KLC_ERROR("transportBe->getNetworkStats failed, status: 0x%x\n", status);
      }
      return status;
   }
   if (stats->bandwidth < session->minBw) {
      stats->bandwidth = session->minBw;
   }
   // A maxBw below 1 means no upper limit. The maximum is applied last and so wins over the
   // minimum: with minBw 100 and maxBw 1000, a reported 50 becomes 100 and 5000 becomes 1000.
   if (session->maxBw >= 1 && stats->bandwidth > session->maxBw) {
      stats->bandwidth = session->maxBw;
   }
   return status;
}

uint32_t KlcGetAuxiliaryFlowInfoFromTransportBe(KlcSession *session, void *info,
                                                uint32_t argument)
{
   if (info == nullptr) {
      KLC_ERROR("Invalid args !\n");
      return KLC_STATUS_INVALID_ARG;
   }
   if (session->transportBe.getAuxiliaryFlowInfo == nullptr) {
      return KLC_STATUS_NOT_FOUND;
   }
   // The transport callback runs without the instance and session locks, so it may block or call
   // back into the library; both are restored on return.
   KlcUnlockAll instanceUnlocked(session->instance->lock);
   KlcUnlockAll unlocked(session->lock);
   uint32_t status =
       session->transportBe.getAuxiliaryFlowInfo(session->transportBe.clientData, info, argument);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_ERROR("transportBe->getAuxiliaryFlowInfo failed, status: 0x%x\n", status);
   }
   return status;
}

// msg and len are filled by the transport and only meaningful on success. KLC_STATUS_NOT_FOUND
// tells the caller that this transport has no setup message, as opposed to failing to produce one.
uint32_t KlcGetSetupMsgFromTransportBe(KlcSession *session, void **msg, uint32_t *len)
{
   if (msg == nullptr || len == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   if (session->transportBe.getSetupMsg == nullptr) {
      return KLC_STATUS_NOT_FOUND;
   }
   // With both locks released during the callback, another thread could drop the session; this
   // reference keeps it and transportBe valid until the call is done.
   KlcAddRefSession(session, kKlcTagTransportSetup, __func__);
   uint32_t status;
   {
      KlcUnlockAll instanceUnlocked(session->instance->lock);
      KlcUnlockAll unlocked(session->lock);
      status = session->transportBe.getSetupMsg(session->transportBe.clientData, msg, len);
   }
   if (status != KLC_STATUS_SUCCESS) {
      KLC_ERROR("%s: Failed to get TOLM setup msg: %d\n", __func__, static_cast<int>(status));
   }
   KlcReleaseSession(session, kKlcTagTransportSetup, __func__);
   return status;
}

// Passes the setup message to the transport and returns its verdict unchanged. A transport without
// the callback gives KLC_STATUS_NOT_FOUND, so callers must not treat anything but
// KLC_STATUS_SUCCESS as verified.
uint32_t KlcVerifySetupMsgFromTransportBe(const void *msg, KlcSession *session)
{
   if (msg == nullptr || session == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   if (session->transportBe.verifySetupMsg == nullptr) {
      return KLC_STATUS_NOT_FOUND;
   }
   KlcAddRefSession(session, kKlcTagTransportSetup, __func__);
   uint32_t status;
   {
      KlcUnlockAll instanceUnlocked(session->instance->lock);
      KlcUnlockAll unlocked(session->lock);
      status = session->transportBe.verifySetupMsg(session->transportBe.clientData, msg);
   }
   if (status != KLC_STATUS_SUCCESS) {
      KLC_ERROR("%s: Failed to verify TOLM setup msg: %d\n", __func__, static_cast<int>(status));
   }
   KlcReleaseSession(session, kKlcTagTransportSetup, __func__);
   return status;
}

// Returns null both when the transport has no such callback and when the callback yields nothing;
// the two cases log the same error and the caller cannot tell them apart.
void *KlcGetSslContextFromTransportBe(KlcSession *session)
{
   void *ctx = nullptr;
   if (session->transportBe.getSslContext != nullptr) {
      KlcAddRefSession(session, kKlcTagTransportSetup, __func__);
      {
         KlcUnlockAll instanceUnlocked(session->instance->lock);
         KlcUnlockAll unlocked(session->lock);
         ctx = session->transportBe.getSslContext(session->transportBe.clientData);
      }
      KlcReleaseSession(session, kKlcTagTransportSetup, __func__);
   }
   if (ctx == nullptr) {
      KLC_ERROR("%s: Failed to get SSL context", __func__);
   }
   return ctx;
}
