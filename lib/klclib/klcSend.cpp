// The send scheduler: message queueing, the weighted-fair send tree, control messages, pacing,
// chunk headers, batches and the dispatch pass with its re-arm timer.

#include "klcSend.h"

#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMsg.h"
#include "klcMpt.h"
#include "klcInfo.h"
#include "klcAsockBackend.h"
#include "klcPerfDb.h"
#include "klcSession.h"
#include "klcTransport.h"
#include "klcWire.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The bucket size when no bandwidth ceiling is set, and the upper bound of a computed one.
constexpr double kNoBucketLimit = 4294967295.0;
// Keeps the bucket usable under a low ceiling: 100000 bytes per second over a 40 ms burst interval
// would give 4000 bytes and is raised to 7000.
constexpr double kMinBucketBytes = 7000;
// What a session may send at least after an idle gap, even with an empty bucket.
constexpr uint64_t kMinIdleBurstBytes = 512;
// Stands for "no limit" in budgets and in-flight limits. Test for it before subtracting, because a
// reduced value is no longer recognised as unlimited.
constexpr uint64_t kUnlimited = UINT64_MAX;
// Bounds of the passes one dispatch schedules back to back into one transport batch.
constexpr int kBackToBackPasses = 16;
// Tested before a pass starts, so the last pass may carry the total beyond it.
constexpr uint64_t kBackToBackBytes = 64 * 1024;
// A chunk that costs more than this on the virtual clock is charged this much.
constexpr int64_t kMaxChunkCost = 0x40000000;

double nowUs()
{
   return static_cast<double>(KlcNowUs());
}

uint64_t nowMs()
{
   return KlcNowUs() / 1000;
}

KlcChannel *ctrlChannelOf(KlcSession *session)
{
   return session->ctrlChannel;
}

// Takes a message out of the tree and gives up the tree's reference. That must not be the last
// one: the caller relies on the send queue or a reference of its own to keep msg alive.
void takeTreeNode(KlcSession *session, RbtInt32Node *node, KlcMsg *msg)
{
   RbtInt32_Remove(session->sendTree, node);
   msg->inTree = false;
   VERIFY(KlcDropRefIfNotLast(msg, kKlcTagSendTree));
}

// Looks the message up by its virtual time and compares pointers, so a different message under the
// same key is not mistaken for it. Null when it is not there.
RbtInt32Node *findTreeNode(KlcSession *session, KlcMsg *msg)
{
   for (RbtInt32Node *n = RbtInt32_Find(session->sendTree, msg->virtualTime); n != nullptr;
        n = RbtInt32_Next(session->sendTree, n)) {
      if (static_cast<KlcMsg *>(n->value) == msg) {
         return n;
      }
      if (n->key != msg->virtualTime) {
         break;
      }
   }
   return nullptr;
}

// Writes the queue time of an RTT answer into it, or notes that of an RTT request.
void noteRttTimes(KlcSession *session, KlcMsg *msg)
{
   // The answer's delay field occupies bytes 2 and 3, so a shorter message has no room for it.
   if (msg->bufLen < 4) {
      return;
   }
   auto *p = static_cast<uint8_t *>(msg->buf);
   uint64_t waited = KlcNowUs() - msg->createdUs;
   if (p[0] == KLC_CTRL_OP_RTT_ACK) {
      // The field has 16 bits. A wait of 70000 us is written as 65535; a plain cast would wrap it
      // to 4464.
      KlcPut16(p + 2, static_cast<uint16_t>(std::min<uint64_t>(waited, 0xFFFF)));
   } else if (p[0] == KLC_CTRL_OP_RTT) {
      session->rttRequestQueueDelayUs = waited;
   }
}

// Opens a send entry at the first unsent byte of msg, so it must run before the caller lowers
// msg->remaining: with 4000 of 10000 bytes remaining the payload starts at offset 6000. The entry
// holds its own reference, which batchMessages releases.
KlcSendEntry *newEntry(KlcMsg *msg, KlcLink *entries)
{
   auto *entry = new KlcSendEntry();
   KlcListInit(&entry->link, entry);
   entry->msg = msg;
   KlcAddRefMsg(msg, kKlcTagFuncScheduleHeadMsgFromChannel);
   entry->payload = static_cast<const uint8_t *>(msg->buf) + (msg->bufLen - msg->remaining);
   entry->remaining = msg->remaining;
   KlcListInsertTail(entries, &entry->link);
   // Counts messages, not chunks: a message split over several entries raises outstandingSends
   // once.
   if (!msg->sendCounted) {
      msg->sendCounted = true;
      msg->channel->outstandingSends++;
   }
   return entry;
}

// The header is null when a gathered batch has taken it over, and free does nothing then.
void freeEntry(KlcSendEntry *entry)
{
   free(entry->header);
   delete entry;
}

// The session's own socket back ends, and transports that take pieces, write a batch's headers
// and payloads where they lie; the messages (and so their payloads) live until the transport
// completes the batch. Not where a cancellation can complete them while the transport still
// holds the batch.
bool gathersBatches(KlcSession *session)
{
   return (session->transportBe.send == KlcMultiAsockBackendSend ||
           KlcTransportTakesPieces(session)) &&
          !KlcIsCancelSafeSend(session);
}

// The entries as one batch (one buffer, or their pieces), with a completion context per entry;
// sent on the transport.
bool batchMessages(KlcSession *session, const std::vector<KlcSendEntry *> &entries)
{
   uint64_t size = 0;
   for (KlcSendEntry *e : entries) {
      size += e->headerLen + e->chunkLen;
   }
   const bool gathered = gathersBatches(session);
   KlcSendBatch *batch = KlcCreateSendBatch(session, size, gathered);
   // A batch goes to one socket, that of its first entry, which is why KlcSendMessages groups the
   // entries by socket beforehand.
   batch->asockID = entries.empty() ? 0 : entries.front()->msg->sendAsockID;
   uint8_t *p = batch->buf;
   uint64_t dataBytes = 0;
   for (KlcSendEntry *e : entries) {
      if (gathered) {
         // The header now belongs to the batch, which refers to it instead of copying it. Clearing
         // e->header stops freeEntry from releasing memory the transport may still read.
         batch->headers.push_back(e->header);
         batch->pieces.push_back({e->header, e->headerLen});
         e->header = nullptr;
         if (e->chunkLen != 0) {
            batch->pieces.push_back({const_cast<uint8_t *>(e->payload), e->chunkLen});
         }
      } else {
         memcpy(p, e->header, e->headerLen);
         p += e->headerLen;
         if (e->chunkLen != 0) {
            memcpy(p, e->payload, e->chunkLen);
         }
         p += e->chunkLen;
      }
      // Control bytes travel in the batch but stay out of its protocol byte count.
      if (!KlcIsControlSendMsg(e->msg)) {
         dataBytes += e->chunkLen;
         batch->protocolBytes = true;
      }
      KlcCreateSendCompletionContext(e->msg, e->payload, e->chunkLen, e->completionKind, batch,
                                     e->sendUs);
   }
   // Protocol bytes are the data payload, as the peer counts them in its acknowledgements.
   batch->total = dataBytes;
   // The entries' references go only after each entry has its completion context. From here on an
   // entry no longer keeps its message alive, so e->msg must not be used after the send.
   for (KlcSendEntry *e : entries) {
      KlcReleaseMsg(e->msg, kKlcTagFuncScheduleHeadMsgFromChannel);
   }
   if (entries.size() > 1) {
      KLC_TRACE("[Klc Batching] Batched %d messages together\n", static_cast<int>(entries.size()));
   }
   bool events = false;
   uint32_t status = KlcSendBuf(session, batch, &events);
   // Just this status closes in on the session through its error handler; other results of
   // KlcSendBuf are not acted on here.
   if (status == KLC_STATUS_FAILURE) {
      KlcSessionLock guard(session);
      events |= KlcSessionErrorHandler(session, KLC_STATUS_FAILURE);
   }
   for (KlcSendEntry *e : entries) {
      freeEntry(e);
   }
   return events;
}

void dispatchTimerCb(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   {
      // Cleared before the pass, because armDispatchTimer does nothing while the flag is set: data
      // left over by this pass would otherwise wait without a timer.
      KlcSessionLock guard(session);
      session->dispatchTimerArmed = false;
   }
   KlcDoDispatchSendQueues(session, kKlcTriggerPollCallback);
   // Comes last, since the pass above still uses the session that this reference holds.
   KlcReleaseSession(session, kKlcTagDispatchSendQueuesPeriodicPoll, __func__);
}

void deferredDispatchCb(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   {
      // Cleared before the pass, so that sends requested from now on can register a new callback.
      KlcSessionLock guard(session);
      session->deferredDispatchPending = false;
   }
   KlcDoDispatchSendQueues(session, kKlcTriggerDeferred);
   KlcReleaseSession(session, kKlcTagDeferredDispatchSendQueues, __func__);
}

// While data waits after a pass, one timer of a timer resolution tries again (lock held).
void armDispatchTimer(KlcSession *session)
{
   if (session->dispatchTimerArmed || !KlcSessionIsLive(session)) {
      return;
   }
   // Set before registering, so a callback that runs at once finds the flag it has to clear. A
   // failed registration takes it back.
   session->dispatchTimerArmed = true;
   if (!KlcSessionRegisterPoll(session, dispatchTimerCb, KlcGetTimerResolution(session),
                               kKlcTagDispatchSendQueuesPeriodicPoll, "message dispatch")) {
      KLC_ERROR("Failed to start message dispatch poll, inst: %s, session: 0x%p, sessionId: %d, "
                "transportBe: 0x%p\n",
                session->instance->name.c_str(), static_cast<void *>(session), session->sessionId,
                session->transportBe.clientData);
      session->dispatchTimerArmed = false;
   }
}

void dispatchPendingEvents(KlcSession *session)
{
   // The flag is read and cleared in one locked step, and the events are dispatched after the lock
   // of this function is gone.
   bool pending;
   {
      KlcSessionLock guard(session);
      pending = session->pendingEvents;
      session->pendingEvents = false;
   }
   if (pending) {
      KlcDispatchEvents(session->instance);
   }
}

} // namespace

// The result is in *queued; the return value, which callers merge as "events pending", is false on
// each path. buf passes to the message only when *queued is true, otherwise the caller still has
// to dispose of it.
bool KlcQueueMessage(KlcChannel *channel, void *buf, uint64_t len, bool ctrl, uint32_t kind,
                     void *msgClientData, uint32_t *msgId, bool *queued)
{
   *queued = false;
   if (channel == nullptr) {
      return false;
   }
   KlcSession *session = channel->session;
   KlcSessionLock guard(session);
   if (!KlcSessionIsUp(session)) {
      KLC_ERROR("Failed to queue klc message for session: %p, sessionId: %d Invalid session "
                "state: %s.\n",
                static_cast<void *>(session), session->sessionId,
                KlcDebugSessionStateToString(session->state));
      return false;
   }
   // Once the local close has gone out, nothing but messages of the close sequence itself may
   // follow it.
   if (session->localCloseSent && kind != kKlcQueueCloseSeq) {
      KLC_DEBUG("Failed to queue klc message for session: %p, sessionId: %d session state: %s. "
                "Local session already closed, will only process further recvs.\n",
                static_cast<void *>(session), session->sessionId,
                KlcDebugSessionStateToString(session->state));
      return false;
   }
   bool pinned = kind == kKlcQueuePinned;
   // A pinned message is tied to TCP only if concurrent transports were negotiated; without them
   // it takes the default pin.
   uint32_t pin = pinned && session->negotiated.caps.concurrentTransports ? kKlcPinTcp
                                                                          : kKlcPinDefault;
   KlcMsg *msg = KlcCreateMsg(channel, buf, len, ctrl, false, pinned, pin, msgClientData);
   // Set before queueing is tried, so a message refused further down has reported its id as well.
   // The early returns above leave *msgId untouched.
   if (msgId != nullptr) {
      *msgId = msg->msgId;
   }
   // A tracked message counts as queued as soon as its MPT record exists, even while the transport
   // is down. It is refused only when the transport is down and the channel declines NC.
   if (KlcSessionTracksMpt(session)) {
      if (session->transportDown && (channel->flags & kKlcChannelFlagDeclineNc) != 0) {
         KLC_WARN("%s: session=%d, channel=%d, asockbackend is down and either NC is disabled or "
                  "the channel declines NC, not queueing msg=%d to send tree\n",
                  __func__, session->sessionId, static_cast<int>(channel->channelId),
                  static_cast<int>(msg->msgId));
      } else {
         KlcCreateMptMsg(msg);
         *queued = true;
         KlcQueueChannelMessagesToSendTree(channel);
      }
   } else {
      *queued = KlcQueueMessageToSendTree(msg);
   }
   if (!*queued) {
      msg->noCompletion = true; // the caller keeps its buffer and hears a failure
   }
   // The creation reference ends here. After this, msg lives only through references taken while
   // it was queued.
   KlcReleaseMsg(msg, kKlcTagCreation);
   return false;
}

// Takes over buf in either case, so it must come from malloc: a refused message has it freed here.
// ctrl is passed as false because the control channel itself marks the message as control.
bool KlcQueueCtrlMessage(KlcSession *session, uint8_t *buf, uint64_t len, uint32_t kind)
{
   bool queued = false;
   bool events = KlcQueueMessage(ctrlChannelOf(session), buf, len, false, kind, nullptr, nullptr,
                                 &queued);
   if (!queued) {
      free(buf);
   }
   return events;
}

// Like KlcQueueCtrlMessage, but the message travels on the given channel with the ctrl mark, in
// order with that channel's data. buf is taken over in the same way.
bool KlcQueueInlineCtrlMessage(KlcChannel *channel, uint8_t *buf, uint64_t len)
{
   bool queued = false;
   bool events = KlcQueueMessage(channel, buf, len, true, kKlcQueuePlain, nullptr, nullptr, &queued);
   if (!queued) {
      free(buf);
   }
   return events;
}

bool KlcQueueMessageToSendTree(KlcMsg *msg)
{
   KlcChannel *channel = msg->channel;
   KlcSession *session = channel->session;
   bool data = channel->channelId != 0;
   double bandwidth = 0;
   // The bandwidth decides the chunk size, which is needed now only if this message becomes the
   // head of its channel; otherwise the query is skipped.
   if (data && KlcListEmpty(&channel->sendQueue)) {
      KlcNetworkStats stats{};
      if (KlcGetNetworkStatsFromTransportBe(session, &stats) == KLC_STATUS_SUCCESS) {
         bandwidth = stats.bandwidth;
      } else if (session->bwd != nullptr) {
         bandwidth = KlcBandwidthDetection_GetImmediateBandwidth(session->bwd,
                                                                 kKlcBwdFloor | kKlcBwdCeiling);
      }
      // Asked again because the state may have changed during the statistics query above.
      if (!KlcSessionIsUp(session)) {
         KLC_WARN("%s: Session %d has gone down while we were doing GetNwStats, not queueing msg "
                  "(msgId %d, channel %d)",
                  __func__, session->sessionId, static_cast<int>(msg->msgId),
                  static_cast<int>(channel->channelId));
         return false;
      }
   }
   // A transport that is down is acceptable only when MPT was negotiated and the channel does not
   // decline NC.
   if (session->transportDown &&
       !(session->negotiated.mpt && (channel->flags & kKlcChannelFlagDeclineNc) == 0)) {
      KLC_WARN("%s: session=%d, channel=%d, asockbackend is down and either NC is disabled or the "
               "channel declines NC, not queueing msg=%d to send tree\n",
               __func__, session->sessionId, static_cast<int>(channel->channelId),
               static_cast<int>(msg->msgId));
      return false;
   }
   // Only the first message of a data channel is in the send tree; the others wait behind it in
   // sendQueue. This keeps a channel's messages in order and lets channels, not messages, compete.
   // Must be evaluated before the insert.
   bool wasEmpty = KlcListEmpty(&channel->sendQueue);
   KlcListInsertTail(&channel->sendQueue, &msg->link);
   KlcAddRefMsg(msg, kKlcTagSendQueue);
   if (data && wasEmpty) {
      // Starting from the current virtual time means a channel that was idle gets no credit for
      // the time it did not send.
      KlcScheduleHeadMsgFromChannel(msg, session->virtualTime, bandwidth);
   }
   if (data && !msg->noQueueAccounting) {
      // Added in full here, and taken off chunk by chunk in KlcSendMessages or by what remains
      // when a queue is purged.
      channel->currentQueuedBytes += msg->bufLen;
      channel->totalQueuedBytes += msg->bufLen;
   }
   KlcPerfIncrementRateCounter(nowMs(), msg->bufLen, &channel->queuedRate);
   return true;
}

// Puts the channel's head message into the tree at virtualTime plus chunk length times priority,
// so a larger priority value means a smaller share. From time 0 with chunks of 1000, priority 1
// gets keys 1000, 2001, 3001 and priority 2 gets 2000, 4000: the first sends twice as often.
void KlcScheduleHeadMsgFromChannel(KlcMsg *msg, int32_t virtualTime, double bandwidth)
{
   KlcChannel *channel = msg->channel;
   KlcSession *session = channel->session;
   // Messages with nothing left leave the queue, and the one behind becomes the head. Callers that
   // go on using a finished message need a reference of their own.
   while (msg->remaining == 0) {
      KlcListRemove(&msg->link);
      KlcReleaseMsg(msg, kKlcTagSendQueue);
      if (KlcListEmpty(&channel->sendQueue)) {
         // The channel ran empty: nothing is scheduled, and its latency deadline starts from now.
         channel->latencyDeadlineMs = nowMs() + session->config.latencyTimeoutPeriodMs;
         return;
      }
      msg = KlcListOwner<KlcMsg>(channel->sendQueue.next);
   }
   // A message already scheduled is taken out first, since its key is about to change and the tree
   // must hold it once.
   if (msg->inTree) {
      takeTreeNode(session, findTreeNode(session, msg), msg);
   }
   const KlcSessionConfig &cfg = session->config;
   double interval = KlcGetTimerResolution(session);
   uint64_t chunkSize = cfg.pseudoPacketLengthHighBw;
   // The bound is the rate that moves four large chunks per timer period: with a period of 10000
   // us and large chunks of 16384 bytes, 100 * 16384 * 4 = 6553600. An unknown bandwidth of 0
   // keeps the large size.
   if (bandwidth > 0 && bandwidth <= (1000000.0 / interval) * cfg.pseudoPacketLengthHighBw * 4) {
      chunkSize = cfg.pseudoPacketLength;
   }
   uint64_t chunkLen = std::min<uint64_t>(chunkSize, msg->remaining);
   // A short tail is sent along instead of costing a chunk of its own: for a chunk of 1000, 1100
   // bytes remaining and a maxRemainingMsgLength of 200, the 100 left over are included and the
   // chunk becomes 1100.
   if (msg->remaining - chunkLen < cfg.maxRemainingMsgLength || msg->isCtrl) {
      // Control messages on data channels are never split: they share channel id 0 on the wire.
      chunkLen = msg->remaining;
   }
   msg->chunkLen = chunkLen;
   int64_t cost = std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(
                                        chunkLen * channel->priority, kMaxChunkCost)),
                                    kMaxChunkCost);
   // Computed in 64 bits so that passing INT32_MAX is noticed instead of wrapping to a negative
   // key, which would sort first.
   int64_t key = static_cast<int64_t>(virtualTime) + cost;
   if (key > INT32_MAX) {
      // Rebases the tree, then moves the key by the same amount. With clock and first key at
      // 2147000000 and a cost of 1000000, the rollover returns 483647 and the key becomes 1000000.
      // virtualTime is a copy, so the reset of the session's clock does not disturb the sum.
      int32_t rollover = KlcVirtualTimeRollover(session);
      key = static_cast<int64_t>(virtualTime) + cost - 0x7fffffff + rollover;
   }
   // Each key is used once. A later message with an equal key moves behind the ones already there,
   // so ties go in order of arrival.
   while (RbtInt32_Find(session->sendTree, static_cast<int32_t>(key)) != nullptr) {
      key++;
   }
   msg->virtualTime = static_cast<int32_t>(key);
   RbtInt32_Insert(session->sendTree, msg->virtualTime, msg);
   msg->inTree = true;
   // The tree holds its own reference beside the send queue's; takeTreeNode gives it back.
   KlcAddRefMsg(msg, kKlcTagSendTree);
}

// Rebuilds the tree with its first key moved to 0 and the distances kept, so the order does not
// change. The messages keep their tree references. The old tree is freed, so node pointers
// obtained before this call must not be used afterwards.
int32_t KlcVirtualTimeRollover(KlcSession *session)
{
   RbtInt32 *old = session->sendTree;
   RbtInt32 *tree = RbtInt32_AllocTree();
   RbtInt32Node *first = RbtInt32_First(old);
   int32_t firstKey = first != nullptr ? first->key : 0;
   for (RbtInt32Node *n = first; n != nullptr; n = RbtInt32_Next(old, n)) {
      auto *msg = static_cast<KlcMsg *>(n->value);
      msg->virtualTime = n->key - firstKey;
      RbtInt32_Insert(tree, msg->virtualTime, msg);
   }
   RbtInt32_FreeTree(old);
   session->sendTree = tree;
   session->virtualTime = 0;
   // The distance of the old first key from 0x7fffffff, which the caller adds to rebase its own
   // key; 0 for an empty tree.
   return first != nullptr ? 0x7fffffff - firstKey : 0;
}

// Control messages always come before data. The message returned is still linked in its channel's
// sendQueue in both cases; data has merely left the tree. The caller has to unlink or reschedule
// it.
KlcMsg *KlcDequeueMessage(KlcSession *session)
{
   KlcChannel *ctrl = ctrlChannelOf(session);
   if (ctrl != nullptr && !KlcListEmpty(&ctrl->sendQueue)) {
      auto *msg = KlcListOwner<KlcMsg>(ctrl->sendQueue.next);
      // Done at the last moment before sending, so that the time spent in the queue is complete.
      noteRttTimes(session, msg);
      return msg;
   }
   RbtInt32Node *first = RbtInt32_First(session->sendTree);
   if (first == nullptr) {
      return nullptr;
   }
   auto *msg = static_cast<KlcMsg *>(first->value);
   takeTreeNode(session, first, msg);
   return msg;
}

// Looks at the tree alone: waiting messages of the control channel are not reported.
KlcMsg *KlcPeakNextMessage(KlcSession *session)
{
   RbtInt32Node *first = RbtInt32_First(session->sendTree);
   return first != nullptr ? static_cast<KlcMsg *>(first->value) : nullptr;
}

// Empties the control queue whatever the budget or the bytes in flight, each message whole in one
// chunk. The bytes are returned so that the caller can charge them against the data that follows.
uint64_t KlcScheduleControlMessages(KlcSession *session, KlcLink *entries)
{
   KlcChannel *ctrl = ctrlChannelOf(session);
   uint64_t bytes = 0;
   while (ctrl != nullptr && !KlcListEmpty(&ctrl->sendQueue)) {
      KlcMsg *msg = KlcDequeueMessage(session);
      // Must precede the change of msg->remaining, from which the payload start is derived. Its
      // reference also keeps msg alive past the release below.
      KlcSendEntry *entry = newEntry(msg, entries);
      entry->chunkLen = msg->remaining;
      entry->remaining = 0;
      bytes += msg->remaining;
      msg->remaining = 0;
      // KlcDequeueMessage leaves the message linked, so without this removal the loop would not
      // end.
      KlcListRemove(&msg->link);
      KlcReleaseMsg(msg, kKlcTagSendQueue);
   }
   return bytes;
}

// Sets up the token bucket, which starts full. A ceiling of 10000000 bytes per second and a burst
// interval of 20 ms give 200000 bytes; a ceiling below 1 means no limit.
void KlcInitSendRateLimiter(KlcSession *session)
{
   double ceil = session->maxBwCeil;
   if (ceil < 1) {
      session->sendBucketMax = kNoBucketLimit;
   } else {
      double max = ceil * session->burstIntervalMs / 1000;
      session->sendBucketMax = std::min(std::max(max, kMinBucketBytes), kNoBucketLimit);
   }
   session->sendBucket = session->sendBucketMax;
   double now = nowUs();
   session->sendBucketRefillUs = now;
   // Dated back by one burst interval, so that the first send can pass as one after an idle gap.
   session->lastDataSendUs = now - session->burstIntervalMs * 1000;
   // Sixteen large chunks, or the whole bucket if that is smaller, as a bucket could never fill up
   // to a higher mark.
   session->sendBucketMinBurst = std::min<uint64_t>(
       static_cast<uint64_t>(session->sendBucketMax),
       16ull * session->config.pseudoPacketLengthHighBw);
}

// Moves chunks from the tree into entries in virtual time order until the budget, the in-flight
// limit or the data runs out. Returns all bytes scheduled; *dataBytes leaves out control messages
// carried on data channels.
uint64_t KlcScheduleChannelMessages(KlcSession *session, KlcLink *entries, uint64_t inFlight,
                                    uint64_t inFlightLimit, uint64_t budget, uint64_t *dataBytes,
                                    double bandwidth)
{
   *dataBytes = 0;
   RbtInt32Node *head = RbtInt32_First(session->sendTree);
   if (head == nullptr) {
      return 0;
   }
   bool bucket = session->maxBwCeil >= 1;
   double now = nowUs();
   if (bucket) {
      // Refills by the time gone by: 10000000 bytes per second over 500 us add 5000 bytes, never
      // beyond the bucket's size.
      session->sendBucket += session->maxBwCeil * (now - session->sendBucketRefillUs) / 1000000;
      session->sendBucket = std::min(session->sendBucket, session->sendBucketMax);
      session->sendBucketRefillUs = now;
      // The bucket may be below zero after an idle burst that it did not cover. The debt stays in
      // it and is worked off by later refills.
      double tokens = std::max(session->sendBucket, 0.0);
      uint64_t headChunk = static_cast<KlcMsg *>(head->value)->chunkLen;
      if (now - session->lastDataSendUs > KlcGetTimerResolution(session)) {
         // After an idle gap the head chunk may go even if it is larger than the bucket could ever
         // hold; with the bucket alone such a chunk would never leave.
         tokens = std::max({tokens, static_cast<double>(headChunk),
                            static_cast<double>(kMinIdleBurstBytes)});
      } else if (tokens < static_cast<double>(std::min(session->sendBucketMinBurst,
                                                        session->intervalBudget))) {
         // While data is flowing, sending waits until a worthwhile burst has collected, instead of
         // trickling out with each few tokens.
         return 0;
      }
      budget = std::min<uint64_t>(budget, static_cast<uint64_t>(tokens));
   }
   uint64_t total = 0;
   // The head is fetched anew each turn, because rescheduling below inserts into the tree and may
   // even replace it in a rollover.
   for (head = RbtInt32_First(session->sendTree); head != nullptr;
        head = RbtInt32_First(session->sendTree)) {
      auto *next = static_cast<KlcMsg *>(head->value);
      // A chunk must fit the budget whole, but the in-flight count need only be below its limit:
      // at 90000 of 100000 a chunk of 16384 still goes, ending at 106384.
      if (budget < next->chunkLen || inFlight >= inFlightLimit) {
         break;
      }
      KlcMsg *msg = next;
      takeTreeNode(session, head, msg);
      KlcChannel *channel = msg->channel;
      // Successive chunks of one message extend the channel's open entry, so they leave under a
      // single header.
      KlcSendEntry *entry = channel->currentSendEntry;
      if (entry == nullptr || entry->msg != msg) {
         entry = newEntry(msg, entries);
         channel->currentSendEntry = entry;
      }
      uint64_t chunk = msg->chunkLen;
      // No other channel is waiting, so the chunk may grow to what budget and limit allow: a chunk
      // of 16384 with 500000 remaining and room for 200000 becomes 200000.
      if (RbtInt32_GetSize(session->sendTree) == 0) {
         uint64_t room = std::min(inFlightLimit - inFlight, budget);
         if (room >= chunk) {
            chunk = std::min(msg->remaining, room);
         }
      }
      // One header can describe at most kKlcChunkMaxDataBytes; what does not fit stays in
      // msg->remaining and opens a new entry on its next turn.
      chunk = std::min<uint64_t>(chunk, kKlcChunkMaxDataBytes - entry->chunkLen);
      entry->chunkLen += chunk;
      msg->remaining -= chunk;
      entry->remaining = msg->remaining;
      inFlight += chunk;
      total += chunk;
      // The clock follows the message just served, so newly active channels start level with it.
      session->virtualTime = msg->virtualTime;
      if (!msg->isCtrl) {
         *dataBytes += chunk;
      }
      if (msg->remaining == 0 || entry->chunkLen == kKlcChunkMaxDataBytes) {
         channel->currentSendEntry = nullptr;
      }
      uint64_t oldChunkLen = msg->chunkLen;
      bool same = msg->remaining != 0;
      // Either puts the rest of this message back behind its competitors or moves the channel on
      // to its next message. A finished msg loses its queue reference here and lives on through
      // the entry's.
      KlcScheduleHeadMsgFromChannel(msg, session->virtualTime, bandwidth);
      if (budget != kUnlimited) {
         budget -= std::min(budget, chunk);
         if (same && msg->chunkLen < oldChunkLen) {
            // Gives back the difference when the rest needs a smaller chunk: a budget of 20000
            // less a chunk of 16384 leaves 3616, and a next chunk of 4000 adds 12384, making
            // 16000. A short tail can thus leave in the same pass.
            budget += oldChunkLen - msg->chunkLen;
         }
      }
   }
   if (bucket && *dataBytes != 0) {
      // Only data is charged, and it may take the bucket below zero.
      session->sendBucket -= static_cast<double>(*dataBytes);
      session->lastDataSendUs = now;
   }
   return total;
}

// Runs once scheduling is over, since a header states the final chunk length and entries grow
// until then. It also assigns MPT sequence numbers, so the entries must be visited in send order.
void KlcBuildMessageHeaders(KlcLink *entries, KlcSession *session)
{
   bool mpt = session->negotiated.mpt;
   KlcListForEach<KlcSendEntry>(entries, [&](KlcSendEntry *e) {
      KlcMsg *msg = e->msg;
      KlcChannel *channel = msg->channel;
      // Closes the entry: a later pass must not extend a chunk whose header is written and whose
      // entry is freed after the send.
      channel->currentSendEntry = nullptr;
      KlcMsgAssignAsockBe(msg);
      uint32_t channelId;
      bool ctrlFlag;
      // A control message on channel 5 goes out as channel 5 with the control flag under MPT, so
      // that it shares the channel's sequence. Without MPT it goes out as channel 0 without a
      // flag.
      if (mpt) {
         channelId = channel->channelId;
         ctrlFlag = msg->isCtrl && channel->channelId != 0;
      } else {
         channelId = msg->isCtrl ? 0 : channel->channelId;
         ctrlFlag = false;
      }
      KlcMptPair pair{};
      const KlcMptPair *withMpt = nullptr;
      if (msg->mptTracked && KlcMsgShouldIncludeMptHeader(msg)) {
         pair.seq = channel->sndNxt;
         pair.ackSeq = channel->rcvAckSeq;
         withMpt = &pair;
         // A number before highSeq was used once already, so this is a repeat. The serial
         // comparison keeps working when the 16 bits wrap.
         if (KlcSeqBefore(channel->sndNxt, channel->highSeq)) {
            msg->isRexmitMsg = true;
         }
      }
      KlcChunkBuild built{};
      // The length stated is what is left of the message from this chunk on: 10000 bytes sent as
      // 6000 and 4000 give 10000/6000, then 4000/4000.
      e->header = KlcBuildChunkHeader(channelId, ctrlFlag, e->chunkLen + e->remaining, e->chunkLen,
                                      withMpt, &built);
      // msg->remaining was already lowered by the planned length, so a header for any other length
      // would lose or repeat bytes.
      VERIFY(built.chunkLen == e->chunkLen);
      e->headerLen = built.headerLen;
      // 2 marks the chunk that ends the message, 1 a chunk with more to follow.
      e->completionKind = e->remaining == 0 ? 2 : 1;
      if (withMpt != nullptr) {
         KlcMptAckSent(channel, pair.ackSeq);
      }
      // The sequence moves on with the last chunk only, so all chunks of a message carry the same
      // number. It is saved before the advance because the socket's own counter is brought up to
      // date with the number just sent.
      if (msg->mptTracked && e->remaining == 0) {
         uint16_t seq = channel->sndNxt;
         KlcAdvanceSndNxt(channel);
         if (withMpt != nullptr) {
            KlcUpdateSndNxtOnAsockBe(channel, msg->sendAsockID, seq);
         } else {
            KlcAdvanceSndNxtOnAsockBe(channel, msg->sendAsockID);
         }
      }
   });
}

// Takes the entries off the list, updates the channel's queue and rate figures, and hands them
// over in batches. The entries are freed by the time it returns, so the list is left empty.
bool KlcSendMessages(KlcLink *entries, KlcSession *session)
{
   uint64_t now = KlcNowUs();
   std::vector<KlcSendEntry *> all;
   all.reserve(16);
   KlcListForEach<KlcSendEntry>(entries, [&](KlcSendEntry *e) {
      KlcListRemove(&e->link);
      e->sendUs = now;
      KlcMsg *msg = e->msg;
      KlcChannel *channel = msg->channel;
      if (!KlcIsControlSendMsg(msg)) {
         if (!msg->noQueueAccounting) {
            // Limited to what is there, so the unsigned counter cannot wrap below zero.
            channel->currentQueuedBytes -= std::min(channel->currentQueuedBytes, e->chunkLen);
            KlcUpdateChannelCurrentBeSendSizeAvg(channel, e->chunkLen);
         }
         if (channel->state == kKlcChannelClosed) {
            KLC_WARN("%s: msg %u while channel %u is already closed: Probably racing with "
                     "MultiAsockBackendErrorCb\n",
                     __func__, msg->msgId, channel->channelId);
         }
      }
      channel->sentBytes += e->chunkLen;
      KlcPerfIncrementRateCounter(now / 1000, e->chunkLen, &channel->sentRate);
      if (msg->latencySample && channel->firstSendLatencyUs == 0) {
         channel->firstSendLatencyUs = now - msg->queuedUs;
      }
      all.push_back(e);
   });
   bool events = false;
   if (!session->local.batching) {
      for (KlcSendEntry *e : all) {
         // Without batching each entry becomes a transport send of its own.
         events |= batchMessages(session, {e});
      }
      return events;
   }
   // An empty list also comes through here: all_of is true without calling the lambda, so front()
   // is not touched, and the return below yields false.
   if (std::all_of(all.begin(), all.end(), [&](const KlcSendEntry *e) {
          return e->msg->sendAsockID == all.front()->msg->sendAsockID;
       })) {
      return !all.empty() && batchMessages(session, all);
   }
   std::vector<KlcSendEntry *> batches[2];
   int32_t ids[2] = {0, 0};
   int used = 0;
   for (KlcSendEntry *e : all) {
      int32_t id = e->msg->sendAsockID;
      // Picks the batch already open for this socket: sockets 7, 9, 7 put the first and third
      // entry in batch 0 and the second in batch 1. The order within a socket is kept.
      int which = used > 0 && ids[0] == id ? 0 : used > 1 && ids[1] == id ? 1 : -1;
      if (which < 0) {
         which = used < 2 ? used++ : 1;
         ids[which] = id;
      }
      batches[which].push_back(e);
   }
   for (auto &b : batches) {
      if (!b.empty()) {
         events |= batchMessages(session, b);
      }
   }
   return events;
}

uint32_t KlcGetTimerResolution(KlcSession *)
{
   // Every configured value and channel latency ends clamped to the one timer period.
   return kKlcTimerResolutionUs;
}

// The control queue is checked separately because its messages never enter the tree, while waiting
// data is always represented by its channel's head there. A dispatch pass calls this with the lock
// already held, so the session lock must be re-entrant.
bool KlcIsAnyDataQueued(KlcSession *session)
{
   KlcSessionLock guard(session);
   KlcChannel *ctrl = ctrlChannelOf(session);
   return (ctrl != nullptr && !KlcListEmpty(&ctrl->sendQueue)) ||
          RbtInt32_GetSize(session->sendTree) != 0;
}

// One thread at a time runs passes. A caller that finds a pass running sets dispatchPassDone to 0
// and leaves without blocking; the running thread reads that at the end of its pass and goes round
// again, picking up what was queued meanwhile.
void KlcDoDispatchSendQueues(KlcSession *session, uint32_t trigger)
{
   bool closeStep = false;
   for (;;) {
      int32_t expected = 0;
      if (!session->dispatchRunning.compare_exchange_strong(expected, 1)) {
         session->dispatchPassDone = 0;
         return;
      }
      session->dispatchPassDone = 1;
      {
         KlcPassClock clock;
         KlcSessionLock guard(session);
         double bandwidth = 0;
         KlcNetworkStats stats{};
         bool haveStats = KlcGetNetworkStatsFromTransportBe(session, &stats) == KLC_STATUS_SUCCESS;
         if (session->bwd != nullptr) {
            bandwidth = KlcBandwidthDetection_GetImmediateBandwidth(
                session->bwd, kKlcBwdMultiplier | kKlcBwdFloor | kKlcBwdCeiling);
         }
         // The transport's own figure replaces the detector's estimate when there is one.
         if (haveStats) {
            bandwidth = stats.bandwidth;
         }
         if (KlcSessionIsUp(session)) {
            uint64_t budget =
                KlcGetBytesToSend(session, trigger, bandwidth, haveStats ? &stats : nullptr);
            uint64_t inFlight;
            // The transport's count is used until the peer has acknowledged bytes. After that it
            // is sent minus acknowledged, for example 900000 - 850000 = 50000, and never below 0.
            if (haveStats && session->bweAckedBytes == 0) {
               inFlight = static_cast<uint64_t>(stats.inFlight1) + stats.inFlight2;
            } else {
               inFlight = session->protocolBytesSent - std::min(session->protocolBytesSent,
                                                                session->bweAckedBytes);
            }
            uint64_t limit = session->config.bandwidthMaxInFlight != 0
                                 ? session->config.bandwidthMaxInFlight
                                 : kUnlimited;
            if (limit != kUnlimited && haveStats && inFlight >= limit) {
               KLC_DEBUG("actual inflight bytes %lu reached max %lu, instance: %s, sessionId: %d, "
                         "state: %s\n",
                         static_cast<unsigned long>(inFlight), static_cast<unsigned long>(limit),
                         session->instance->name.c_str(), session->sessionId,
                         KlcDebugSessionStateToString(session->state));
            }
            KlcLink entries;
            KlcListInit(&entries);
            uint64_t ctrlBytes = KlcScheduleControlMessages(session, &entries);
            session->ctrlBytesSent += ctrlBytes;
            uint64_t taken = ctrlBytes;
            if (ctrlBytes < budget && (limit == kUnlimited || inFlight + ctrlBytes < limit)) {
               uint64_t dataBytes = 0;
               // The test above ensures that ctrlBytes is below both values, so neither
               // subtraction can wrap.
               taken += KlcScheduleChannelMessages(
                   session, &entries, inFlight,
                   limit == kUnlimited ? kUnlimited : limit - ctrlBytes,
                   budget == kUnlimited ? kUnlimited : budget - ctrlBytes, &dataBytes, bandwidth);
            }
            session->intervalSent += taken;
            // With statistics from the detector every pass starts a new interval whose budget
            // owes nothing to what the transport holds, so the passes that would follow at once
            // are scheduled here, up to a bound, and go to the transport as one batch.
            const bool backToBack = haveStats && taken != 0 &&
                                    RbtInt32_GetSize(session->sendTree) != 0 &&
                                    KlcAsockBackendStatsFromDetector(session);
            for (int pass = 1; backToBack && pass < kBackToBackPasses &&
                               taken < kBackToBackBytes && RbtInt32_GetSize(session->sendTree) != 0;
                 pass++) {
               bool fresh = false;
               // Statistics are reused from the start of the pass; fresh reports whether a new
               // interval has begun.
               budget = KlcGetBytesToSend(session, trigger, bandwidth, &stats, &fresh);
               if (budget == 0 || (limit != kUnlimited && inFlight + taken >= limit)) {
                  break;
               }
               // A new interval's budget is what each pass after it would get as well (the same
               // figures, nothing written meanwhile): those passes are scheduled as one.
               if (fresh && budget < kBackToBackBytes) {
                  // Rounded up to fill the bound: with 20000 taken and a budget of 6000, (65536 -
                  // 20000 + 5999) / 6000 gives 8 steps, so on pass 1 the budget becomes 48000.
                  uint64_t steps = std::min<uint64_t>((kBackToBackBytes - taken + budget - 1) / budget,
                                                      kBackToBackPasses - pass);
                  budget *= std::max<uint64_t>(steps, 1);
                  // One less than the steps, because the loop's own increment counts the last of
                  // them.
                  pass += static_cast<int>(std::max<uint64_t>(steps, 1)) - 1;
               }
               uint64_t dataBytes = 0;
               uint64_t more = KlcScheduleChannelMessages(session, &entries, inFlight + taken,
                                                          limit, budget, &dataBytes, bandwidth);
               // Data is waiting, but not a single chunk fits, and another try would end the same
               // way.
               if (more == 0) {
                  break;
               }
               session->intervalSent += more;
               taken += more;
            }
            if (taken != 0 || !KlcListEmpty(&entries)) {
               session->sendRounds++;
               // Called once for all passes above, as a later pass may still extend an entry
               // opened by an earlier one.
               KlcBuildMessageHeaders(&entries, session);
            }
            if (session->negotiated.mpt) {
               // Comes after the headers, which have noted the acknowledgements they carry. It can
               // add entries, hence the new check for an empty list.
               KlcScheduleMPTAcks(session, &entries);
            }
            if (!KlcListEmpty(&entries)) {
               session->pendingEvents |= KlcSendMessages(&entries, session);
            }
            if (session->state == kKlcSessionClosed) {
               // A transport failure inside the send closed the session on this thread: its
               // channels are gone.
            } else if (KlcIsAnyDataQueued(session)) {
               // Waking the send poll is enough when it works; otherwise the timer makes sure the
               // waiting data gets another pass.
               if (!KlcDispatchSendPollWake(session, kKlcPollCmdRestart)) {
                  armDispatchTimer(session);
               }
               if (trigger == kKlcTriggerCloseFlush && session->hasSendThread) {
                  KLC_INFO("[KLC Close Seq] Wake up send thread in flush trigger to finish close "
                           "seq for session: %p, id: %d, state: %s\n",
                           static_cast<void *>(session), session->sessionId,
                           KlcDebugSessionStateToString(session->state));
                  KlcDispatchSendPollWake(session, kKlcPollCmdDispatch);
               }
            } else if (session->state == kKlcSessionEstablished && session->hasSendThread) {
               KlcDispatchSendPollWake(session, kKlcPollCmdNoWork);
            }
            // Decided under the lock but carried out after it is released.
            closeStep = session->state != kKlcSessionClosed && !session->hasSendThread &&
                        KlcCloseSeqSendPending(session);
         }
         // Cleared before the lock is released and before events go out, so an event handler that
         // sends can run a pass of its own.
         session->dispatchRunning = 0;
      }
      dispatchPendingEvents(session);
      if (closeStep) {
         // Without a send thread the pass that empties the queues sends CLOSE_SESSION.
         closeStep = false;
         KlcSendSessionCloseMsg(session);
      }
      // Still 1 if nobody asked for a pass since this one began.
      if (session->dispatchPassDone.load() == 1) {
         return;
      }
   }
}

// Runs the pass on the calling thread unless the instance defers sends and its back end has a poll
// callback. In that case a callback with no delay runs it later.
void KlcDispatchSendQueues(KlcSession *session, uint32_t trigger)
{
   KlcInstance *instance = session->instance;
   if ((instance->flags.load() & KLC_INSTANCE_FLAG_DEFER_SENDS) == 0 ||
       instance->instanceBe.pollCallback == nullptr) {
      KlcDoDispatchSendQueues(session, trigger);
      return;
   }
   KlcSessionLock guard(session);
   if (!KlcSessionIsLive(session)) {
      KLC_ERROR("Failed to add deferred dispatch send queue callback, invalid session state, "
                "instance: %s, sessionId: %d, state: %s\n",
                instance->name.c_str(), session->sessionId,
                KlcDebugSessionStateToString(session->state));
      return;
   }
   if (session->dispatchRunning.load() != 0) {
      // A pass is running already and will be repeated, so no callback is needed.
      session->dispatchPassDone = 0;
      return;
   }
   // One waiting callback serves all sends queued before it runs.
   if (session->deferredDispatchPending) {
      return;
   }
   session->deferredDispatchPending = true;
   if (!KlcSessionRegisterPoll(session, deferredDispatchCb, 0, kKlcTagDeferredDispatchSendQueues,
                               "deferred dispatch send")) {
      KLC_ERROR("Failed to add deferred dispatch send queue callback, instance: %s, sessionId: "
                "%d, status: 0x%x\n",
                instance->name.c_str(), session->sessionId, 1u);
      session->deferredDispatchPending = false;
   }
}

// Drops what the channel has not finished sending. Its head may also be in the tree and is taken
// out there first, while the queue's reference still keeps it alive as takeTreeNode requires.
void KlcPurgeSendQueue(KlcChannel *channel)
{
   KlcSession *session = channel->session;
   int purged = 0;
   KlcListForEach<KlcMsg>(&channel->sendQueue, [&](KlcMsg *msg) {
      if (msg->inTree) {
         takeTreeNode(session, findTreeNode(session, msg), msg);
      }
      KlcListRemove(&msg->link);
      if (channel->channelId != 0 && !msg->noQueueAccounting) {
         // Just the unsent part: the chunks already sent were taken off in KlcSendMessages.
         channel->currentQueuedBytes -= std::min(channel->currentQueuedBytes, msg->remaining);
      }
      if (msg->mptTracked && !channel->mptPurged && session->negotiated.mpt) {
         msg->status = KLC_STATUS_SUCCESS; // its copy is sent again
      }
      KlcReleaseMsg(msg, kKlcTagSendQueue);
      purged++;
   });
   session->pendingEvents |= purged != 0;
   KLC_DEBUG("Channel %u Purged %d messages. channel->sendQueue %s\n", channel->channelId, purged,
             KlcListEmpty(&channel->sendQueue) ? "empty" : "non-empty");
}

// Throws away the channel's copies for resending and starts its sequence numbers again at 0.
void KlcPurgeMptSendQueue(KlcChannel *channel)
{
   KlcSession *session = channel->session;
   if (!session->negotiated.mpt) {
      return;
   }
   // Tells KlcPurgeSendQueue that no copies are left, so messages purged later are no longer
   // marked as successful.
   channel->mptPurged = true;
   uint32_t count = channel->mptCount;
   // Relies on KlcDestroyMptMsg taking the message off the list; the loop would not end otherwise.
   while (!KlcListEmpty(&channel->mptList)) {
      KlcDestroyMptMsg(KlcListOwner<KlcMPTMessage>(channel->mptList.next));
   }
   // These pointed into the list just emptied.
   channel->sndUnaMsg = channel->sndNxtMsg = channel->schedNxtMsg = nullptr;
   channel->sndUna = channel->sndNxt = channel->highSeq = channel->schedNxt = 0;
   KLC_DEBUG("Purged MptSendQ for channel %s, mptMsgCount: %d.\n", KlcChannelName(channel),
             static_cast<int>(count));
   // Both sides have sent their close, but the record of the local one is gone and its
   // acknowledgement can no longer finish the sequence, so the session is queued for closing
   // directly.
   if (channel == session->ctrlChannel && session->negotiated.caps.closeSeq &&
       session->peerCloseReceived && session->localCloseSent && !session->closeSeqDone) {
      KLC_INFO("[KLC Close Seq] Purged close MPT message, force queueing session on close\n");
      KlcSessionQueueOnClose(session, false);
      session->pendingEvents = true;
   }
}

// Empties the tree, which holds just the head of each channel. MPT-tracked messages also leave
// their send queue and count as sent; the others stay queued for KlcPurgeSendQueue.
void KlcPurgeSendTree(KlcSession *session)
{
   int purged = 0;
   uint64_t unsent = 0;
   bool mpt = session->negotiated.mpt;
   for (RbtInt32Node *n = RbtInt32_First(session->sendTree); n != nullptr;
        n = RbtInt32_First(session->sendTree)) {
      auto *msg = static_cast<KlcMsg *>(n->value);
      unsent += msg->remaining;
      // The tree's and the queue's references both go below, while msg is still being read and
      // written.
      KlcAddRefMsg(msg, kKlcTagFuncCleanupMessageTree);
      takeTreeNode(session, n, msg);
      if (mpt && msg->mptTracked) {
         // The peer gets it again from the resend queue: it counts as sent now.
         KlcChannel *channel = msg->channel;
         if (KlcListLinked(&msg->link)) {
            KlcListRemove(&msg->link);
            KlcReleaseMsg(msg, kKlcTagSendQueue);
         } else {
            KLC_WARN("%s: msg %u is not in sendQueue but is in sendTree of channel %u!\n",
                     __func__, msg->msgId, channel->channelId);
         }
         if (channel->channelId != 0 && !msg->noQueueAccounting) {
            channel->currentQueuedBytes -= std::min(channel->currentQueuedBytes, msg->remaining);
         }
         // The same step as after a message's last chunk in KlcBuildMessageHeaders, so the next
         // message gets the next number.
         KlcAdvanceSndNxt(channel);
         // The unsent bytes are booked as sent here, before remaining is set to 0.
         KlcIncrementSessionSentProtocolBytes(session, msg->sendAsockID,
                                              static_cast<int64_t>(msg->remaining));
         session->sentBytes += msg->remaining;
         msg->status = KLC_STATUS_SUCCESS;
         msg->remaining = 0;
      }
      KlcReleaseMsg(msg, kKlcTagFuncCleanupMessageTree);
      purged++;
   }
   session->pendingEvents |= purged != 0;
   KLC_DEBUG("Purged %d messages with totalRemainingUnsentBytes %ld\n", purged,
             static_cast<long>(unsent));
}

// Withdraws both callbacks. The flags are read under the lock, but unregistering happens outside
// it, since the callbacks take the same lock.
void KlcCancelDispatchTimer(KlcSession *session)
{
   bool armed;
   {
      KlcSessionLock guard(session);
      armed = session->dispatchTimerArmed;
   }
   // The flag is cleared only when the callback was really withdrawn; one that is already running
   // clears it itself.
   if (armed && KlcSessionUnregisterPoll(session, dispatchTimerCb,
                                         kKlcTagDispatchSendQueuesPeriodicPoll)) {
      KlcSessionLock guard(session);
      session->dispatchTimerArmed = false;
   }
   bool deferred;
   {
      KlcSessionLock guard(session);
      deferred = session->deferredDispatchPending;
   }
   if (deferred &&
       KlcSessionUnregisterPoll(session, deferredDispatchCb, kKlcTagDeferredDispatchSendQueues)) {
      KlcSessionLock guard(session);
      session->deferredDispatchPending = false;
   }
}
