// Multi-path sequencing: MPT messages, per-socket implicit numbers, acknowledgements (piggybacked,
// pure, deferred), resending after a transport change, the close sequence and the channels that
// decline network continuity.

#include "klcMpt.h"

#include "klcAsockBackend.h"
#include "klcChannel.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMsg.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcWire.h"
#include "util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Numbers the messages of each channel and keeps a copy of their payload until the peer has
// acknowledged them, so that they can be sent again over another transport. KlcCreateMptMsg
// appends a record to the channel's list; queueing moves schedNxt over it, KlcAdvanceSndNxt moves
// sndNxt, and KlcOnMPTAck removes records from the head and moves sndUna. Each position is a
// 16-bit number that wraps, paired with a record pointer that is null when no record stands there.
// In the other direction, rcvAckSeq and lastAckSent decide when an acknowledgement is due. The
// session lock guards this state and is taken in nested calls.
std::atomic<uint64_t> gMptBytesHeld{0};

KlcMPTMessage *nextOf(KlcChannel *channel, KlcMPTMessage *m)
{
   // The list is circular through its head link, so reaching the head means that m was the last
   // record.
   if (m == nullptr || m->link.next == &channel->mptList) {
      return nullptr;
   }
   return KlcListOwner<KlcMPTMessage>(m->link.next);
}

KlcMPTMessage *headOf(KlcChannel *channel)
{
   return KlcListEmpty(&channel->mptList) ? nullptr
                                          : KlcListOwner<KlcMPTMessage>(channel->mptList.next);
}

// A message rebuilt from the stored payload for resending (no completion for the caller).
KlcMsg *rebuild(KlcMPTMessage *m)
{
   KlcMsg *msg = KlcCreateMsg(m->channel, m->data->bytes, m->data->len, m->inlineCtrl, true,
                              m->pinned, m->pinTransport, nullptr);
   msg->mptTracked = true;
   msg->mptData = m->data;
   // The rebuilt message holds its own reference to the payload, because an acknowledgement may
   // destroy the record while the message is still queued.
   KlcMptDataAddRef(m->data);
   KLC_TRACE("%s: Recreated KlcMsg %u for retransmission\n", __func__, msg->msgId);
   return msg;
}

// The sequence entry of channel on a socket (created as (0, 0)), or null for an unknown one.
uint32_t *seqEntry(KlcChannel *channel, int32_t asockID, KlcAsockBackend **be)
{
   *be = KlcGetAsockBackendFromAsockID(channel->session, asockID);
   // On success the backend in *be carries a reference that the caller has to drop after using the
   // entry; on null there is nothing to drop.
   if (*be == nullptr) {
      return nullptr;
   }
   return KlcRefAsockBeMsgSeqEntry(*be, channel->channelId);
}

template <class Fn> void forEachChannel(KlcSession *session, Fn fn)
{
   // The control channel is visited first and skipped in the list walk, so it is not handled twice
   // if it is linked there as well. Callers hold the session lock.
   if (session->ctrlChannel != nullptr) {
      fn(session->ctrlChannel);
   }
   KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
      if (c != session->ctrlChannel) {
         fn(c);
      }
   });
}

// Registering and unregistering must pass the same function, so both use this one.
void deferredAcksPollCbThunk(void *session)
{
   KlcDeferredAcksPollCb(session);
}

} // namespace

// ---- Payload copies ----

KlcMPTData *KlcMptDataCreate(const void *bytes, uint64_t len)
{
   auto *data = new KlcMPTData();
   data->len = len;
   // An empty payload still gets one byte, so bytes is not null, and the copy is skipped because
   // the source may be null then.
   data->bytes = static_cast<uint8_t *>(UtilSafeMalloc0(len != 0 ? len : 1));
   if (len != 0) {
      memcpy(data->bytes, bytes, len);
   }
   gMptBytesHeld += len;
   return data;
}

void KlcMptDataAddRef(KlcMPTData *data)
{
   data->refs.fetch_add(1);
}

void KlcMptDataRelease(KlcMPTData *data)
{
   // fetch_sub returns the value before the subtraction, so 1 identifies the last holder, who
   // frees. Null is accepted.
   if (data != nullptr && data->refs.fetch_sub(1) == 1) {
      gMptBytesHeld -= data->len;
      free(data->bytes);
      delete data;
   }
}

uint64_t KlcMptDataBytesHeld()
{
   return gMptBytesHeld.load();
}

// ---- Which messages are numbered ----

bool KlcSessionTracksMpt(const KlcSession *session)
{
   // Until the features are negotiated, the local capability decides for a started session,
   // because its first messages need numbers already.
   return session->negotiated.mpt ||
          (session->state == kKlcSessionStarted && session->local.caps.channelResync);
}

bool KlcSessionCountsRecvMpt(const KlcSession *session, bool hasMptHeader)
{
   if (session->negotiated.caps.channelResync) {
      return true;
   }
   // Before negotiation a message counts if it carries the header, or if the local version is 3 or
   // later, where a number may also be implied.
   return session->state == kKlcSessionStarted && session->local.caps.channelResync &&
          (hasMptHeader || session->local.mptVersion >= 3);
}

// ---- MPT messages ----

KlcMPTMessage *KlcCreateMptMsg(KlcMsg *msg)
{
   KlcChannel *channel = msg->channel;
   auto *m = new KlcMPTMessage();
   KlcListInit(&m->link, m);
   m->channel = channel;
   m->msg = msg;
   // This reference belongs to the record. The first transmission takes it over, or
   // KlcDestroyMptMsg drops it.
   KlcAddRefMsg(msg, kKlcTagMptMsg);
   m->data = KlcMptDataCreate(msg->buf, msg->bufLen);
   m->inlineCtrl = msg->inlineCtrlMsg;
   m->pinned = msg->pinned;
   m->pinTransport = msg->pinTransport;
   msg->mptTracked = true;
   KlcListInsertTail(&channel->mptList, &m->link);
   channel->mptCount++;
   channel->mptPurged = false;
   // A null position means that everything before it has been dealt with, so the new tail becomes
   // its target. Positions still on an earlier record stay: with three sent but unacknowledged
   // messages, only sndNxtMsg and schedNxtMsg move to the new one.
   if (channel->sndUnaMsg == nullptr) {
      channel->sndUnaMsg = m;
   }
   if (channel->sndNxtMsg == nullptr) {
      channel->sndNxtMsg = m;
   }
   if (channel->schedNxtMsg == nullptr) {
      channel->schedNxtMsg = m;
   }
   return m;
}

void KlcDestroyMptMsg(KlcMPTMessage *m)
{
   // Does not adjust sndUnaMsg, sndNxtMsg or schedNxtMsg; a caller has to move them off this
   // record, as KlcOnMPTAck does.
   KlcChannel *channel = m->channel;
   // A record already taken off the list is accepted, and the count is then not lowered again.
   if (KlcListLinked(&m->link)) {
      KlcListRemove(&m->link);
      channel->mptCount--;
   }
   if (m->msg != nullptr) {
      KLC_PKTTRACE("%s: MptMsg still has a reference to its klcMsg %u, release it now\n", __func__,
                   m->msg->msgId);
      KlcMsg *msg = m->msg;
      m->msg = nullptr;
      KlcReleaseMsg(msg, kKlcTagMptMsg);
   }
   KlcMptDataRelease(m->data);
   delete m;
}

void KlcQueueChannelMessagesToSendTree(KlcChannel *channel)
{
   KlcSession *session = channel->session;
   KlcSessionLock guard(session);
   // Nothing is lost by returning: the records stay in the list, and KlcNewAsockBackendConnected
   // queues them once a transport is back.
   if (session->transportDown) {
      KLC_DEBUG("%s: AsockXBe is down, not queueing messages on channel %u\n", __func__,
                channel->channelId);
      return;
   }
   while (channel->schedNxtMsg != nullptr) {
      // Counts the unacknowledged numbers including the one about to be used. The 16-bit cast
      // handles the wrap: schedNxt 2 and sndUna 65534 give 4, plus 1 makes 5. When the limit is
      // reached, KlcOnMPTAck resumes the queueing.
      auto outstanding =
          static_cast<uint32_t>(static_cast<uint16_t>(channel->schedNxt - channel->sndUna)) + 1;
      if (outstanding > kKlcMaxOutstandingMptMsgs) {
         KLC_WARN("%s: channel %d Out of Sequence number space, stop queueing messages\n", __func__,
                  static_cast<int>(channel->channelId));
         return;
      }
      KlcMPTMessage *m = channel->schedNxtMsg;
      KlcMsg *msg = m->msg;
      uint32_t tag = kKlcTagMptMsg;
      if (msg != nullptr) {
         m->msg = nullptr; // the first transmission takes over the record's reference
      } else {
         // The original message is gone after its first transmission, so later rounds make a new
         // one from the payload copy. The tag must match the reference that is released below.
         msg = rebuild(m);
         tag = kKlcTagCreation;
      }
      // Number and pointer are advanced before the message is queued, because queueing may lead
      // back into this function, which must not pick the same record again.
      channel->schedNxt++;
      KlcMPTMessage *expected = nextOf(channel, m);
      channel->schedNxtMsg = expected;
      KlcQueueMessageToSendTree(msg);
      KlcReleaseMsg(msg, tag);
      if (channel->schedNxtMsg != expected) {
         KLC_WARN("%s: schedNxtMsg was advanced recursively!\n", __func__);
      }
   }
}

void KlcAdvanceSndNxt(KlcChannel *channel)
{
   // Without a record there is nothing that could have been sent, so the number stays where it is.
   if (channel->sndNxtMsg == nullptr) {
      KLC_WARN("%s: sessionId:%d channelId:%d: sndNxtMsg is NULL, the channel's MPT queue has "
               "probably been purged, bailing out.\n",
               __func__, channel->session->sessionId, static_cast<int>(channel->channelId));
      return;
   }
   channel->sndNxt++;
   // highSeq keeps the furthest sndNxt reached. If resending took sndNxt from 8 back to 5, sending
   // 5 again gives 6 and highSeq remains 8.
   if (KlcSeqBefore(channel->highSeq, channel->sndNxt)) {
      channel->highSeq = channel->sndNxt;
   }
   channel->sndNxtMsg = nextOf(channel, channel->sndNxtMsg);
}

void KlcOnMPTAck(KlcChannel *channel, uint16_t n)
{
   KlcSession *session = channel->session;
   KLC_PKTTRACE("%s: channel %u: %u messages acknowledged from sndUna %u\n", __func__,
                channel->channelId, n, channel->sndUna);
   for (uint16_t i = 0; i < n; i++) {
      KlcMPTMessage *m = headOf(channel);
      if (m == nullptr) {
         break;
      }
      // Both positions are stepped off the record before it is destroyed, or they would point to
      // freed memory.
      if (channel->sndNxtMsg == m) {
         channel->sndNxtMsg = nextOf(channel, m);
      }
      if (channel->schedNxtMsg == m) {
         channel->schedNxtMsg = nextOf(channel, m);
      }
      KlcDestroyMptMsg(m);
   }
   // Advances by n with wrap, 65530 and 10 giving 4, even if the list ran out of records earlier.
   channel->sndUna = static_cast<uint16_t>(channel->sndUna + n);
   channel->sndUnaMsg = headOf(channel);
   // An empty control channel after our close was queued means that the peer has acknowledged the
   // close. The close event is queued only if the peer's own close has arrived too; otherwise the
   // sequence is still half open.
   if (channel == session->ctrlChannel && channel->sndUnaMsg == nullptr &&
       session->localCloseSent && !session->localCloseComplete) {
      session->localCloseComplete = true;
      KLC_INFO("[KLC Close Seq] Local close complete. session: 0x%p, sessionId: %d\n",
               static_cast<void *>(session), session->sessionId);
      if (session->peerCloseReceived && !session->closeSeqDone) {
         KlcSessionQueueOnClose(session, false);
         // Only noted here, as the lock may be held; the events are dispatched later by code that
         // looks at this flag.
         session->pendingEvents = true;
      }
   }
   // The acknowledgement has freed numbers, so messages held back by the limit can go on.
   if (channel->schedNxtMsg != nullptr && !session->transportDown) {
      KlcQueueChannelMessagesToSendTree(channel);
   }
}

// ---- Per-socket send positions ----

namespace {

// Sets the socket's send position of the channel to next(old); false without that socket.
template <class Next>
bool setSndNxtOnAsockBe(const char *caller, KlcChannel *channel, int32_t asockID, Next next,
                        uint16_t *old, uint16_t *now)
{
   // 0 stands for "no socket", so there is no position to update.
   if (asockID == 0) {
      KLC_DEBUG("%s: channel %d: Invalid AsockID, bail out now\n", caller,
                static_cast<int>(channel->channelId));
      return false;
   }
   KlcAsockBackend *be = nullptr;
   // The upper 16 bits of the entry are the send position on this socket; the lower 16 are
   // preserved. With next adding one, 0x00050003 becomes 0x00060003.
   uint32_t *entry = seqEntry(channel, asockID, &be);
   if (entry == nullptr) {
      KLC_INFO("%s: channelId: %d, asockID %d: AsockBe disappeared\n", caller,
               static_cast<int>(channel->channelId), asockID);
      return false;
   }
   *old = static_cast<uint16_t>(*entry >> 16);
   *now = next(*old);
   *entry = (*entry & 0xFFFFu) | (static_cast<uint32_t>(*now) << 16);
   KlcAsockBackendDecRef(be);
   return true;
}

} // namespace

void KlcAdvanceSndNxtOnAsockBe(KlcChannel *channel, int32_t asockID)
{
   uint16_t old = 0;
   uint16_t now = 0;
   // For a message without an explicit number: both sides count it as the next one on this socket.
   setSndNxtOnAsockBe(
       __func__, channel, asockID, [](uint16_t o) { return static_cast<uint16_t>(o + 1); }, &old,
       &now);
}

void KlcUpdateSndNxtOnAsockBe(KlcChannel *channel, int32_t asockID, uint16_t seq)
{
   uint16_t old = 0;
   uint16_t now = 0;
   // For a message with an explicit number, which sets the position instead of counting. At
   // position 7, number 7 gives 8 and is in order, while 9 gives 10 and is a jump; 65535 gives 0.
   if (setSndNxtOnAsockBe(
           __func__, channel, asockID, [seq](uint16_t) { return static_cast<uint16_t>(seq + 1); },
           &old, &now)) {
      KLC_PKTTRACE("%s: channel %d asockID %d: per-asock sndNxt updated to %u (%s)\n", __func__,
                   static_cast<int>(channel->channelId), asockID, now,
                   old == seq ? "in-order" : "jumping");
   }
}

bool KlcGetSndNxtOnAsockBe(KlcChannel *channel, int32_t asockID, uint16_t *seq)
{
   // On false *seq is left untouched, so callers must look at the result first.
   if (asockID == 0) {
      return false;
   }
   KlcAsockBackend *be = nullptr;
   uint32_t *entry = seqEntry(channel, asockID, &be);
   if (entry == nullptr) {
      return false;
   }
   *seq = static_cast<uint16_t>(*entry >> 16);
   KlcAsockBackendDecRef(be);
   return true;
}

// ---- Headers and acknowledgements ----

bool KlcMsgShouldIncludeMptHeader(KlcMsg *msg)
{
   KlcChannel *channel = msg->channel;
   KlcSession *session = channel->session;
   if (!msg->mptTracked) {
      return false;
   }
   if (!session->negotiated.mpt) {
      return true; // numbered before the features are known (the INIT): always explicit
   }
   // Up to version 2 the number is always sent. Number 0, the first one and again after each wrap,
   // is explicit in every version.
   if (session->negotiated.mptVersion <= 2 || channel->sndNxt == 0) {
      return true;
   }
   uint16_t socketNext = 0;
   // The number can be left out only if this socket's count agrees with the channel's. If 5 went
   // over one socket and 6 over another, the first expects 6 while the channel is at 7, so the
   // header is needed.
   if (!KlcGetSndNxtOnAsockBe(channel, msg->sendAsockID, &socketNext) ||
       socketNext != channel->sndNxt) {
      return true;
   }
   // The number could be implied, but the header is still added when it can carry a due
   // acknowledgement. A message with payload forces this, so new receipts are acknowledged without
   // waiting for the thresholds.
   return KlcShouldSendMptAck(channel, msg->bufLen != 0);
}

bool KlcShouldSendMptAck(KlcChannel *channel, bool force)
{
   KlcSession *session = channel->session;
   if (!session->negotiated.mpt) {
      return false;
   }
   if ((channel->flags & kKlcChannelFlagDeclineNc) != 0 && session->negotiated.mptVersion > 2) {
      return false;
   }
   // Signed 16-bit distance that survives the wrap: rcvAckSeq 3 and lastAckSent 65534 give 5. Zero
   // or less means that nothing new has been received.
   auto diff =
       static_cast<int16_t>(static_cast<uint16_t>(channel->rcvAckSeq - channel->lastAckSent));
   if (diff <= 0) {
      return false;
   }
   // Outside normal operation, such as while a channel or session is opening or closing,
   // acknowledgements are not deferred.
   if (channel->state != kKlcChannelOpen || force || session->state != kKlcSessionEstablished) {
      return true;
   }
   const KlcDeferredAckParams &p = session->deferredAcks;
   // Strictly more: with a gap of 8, eight unacknowledged messages still wait and the ninth
   // triggers.
   if (diff > p.mptAckSeqGap) {
      return true;
   }
   if (channel->bytesSinceAck > static_cast<uint64_t>(std::max(p.mptAckUnackedBytes, 0))) {
      return true;
   }
   // Milliseconds to microseconds, with negative settings taken as 0. This limit makes sure that a
   // few small messages are acknowledged in the end.
   uint64_t quietUs = static_cast<uint64_t>(std::max(p.mptAckQuietPeriod, 0)) * 1000;
   return KlcNowUs() - channel->lastAckUs > quietUs;
}

void KlcMptAckSent(KlcChannel *channel, uint16_t seq)
{
   // Messages received since that number was chosen are not covered by it, so the counters are
   // cleared only for the newest one.
   if (seq == channel->rcvAckSeq) {
      channel->lastAckSent = seq;
      channel->bytesSinceAck = 0;
   }
}

void KlcMptOnRecvInOrder(KlcChannel *channel, uint64_t bytes)
{
   // rcvNxt has to be advanced by the caller first, since its value is copied here.
   channel->rcvAckSeq = channel->rcvNxt;
   channel->bytesSinceAck += bytes;
}

KlcSendEntry *KlcChannelBuildMPTAckWithSeq(KlcChannel *channel, uint16_t seq, uint32_t pin)
{
   KlcSession *session = channel->session;
   // Pinning needs concurrent transports; without them the acknowledgement is still sent, only
   // over the default path.
   if (pin != kKlcPinDefault && !session->negotiated.caps.concurrentTransports) {
      KLC_ERROR("%s: KORUV is not negotiated, Can not pin MPTAck of channel: %s to Transport %s, ",
                __func__, KlcChannelName(channel), KlcDebugPinToTransportTypeToStr(pin));
      pin = kKlcPinDefault;
   }
   KlcMsg *msg =
       KlcCreateMsg(channel, nullptr, 0, false, true, pin != kKlcPinDefault, pin, nullptr);
   msg->noQueueAccounting = true;
   KlcMsgAssignAsockBe(msg);
   auto *entry = new KlcSendEntry();
   KlcListInit(&entry->link, entry);
   entry->msg = msg;
   // The entry takes its reference before the creation reference is dropped, or the message would
   // be freed in between.
   KlcAddRefMsg(msg, kKlcTagFuncScheduleHeadMsgFromChannel);
   KlcReleaseMsg(msg, kKlcTagCreation);
   // The first value acknowledges what was received, the second is the number shown for this
   // message. A pure acknowledgement uses up no number: sndNxt is not advanced and no record is
   // created.
   KlcMptPair pair{channel->rcvAckSeq, seq};
   KlcChunkBuild built{};
   entry->header = KlcBuildChunkHeader(channel->channelId, false, 0, 0, &pair, &built);
   entry->headerLen = built.headerLen;
   entry->completionKind = 2;
   // Recorded when built, not when transmitted, so another check straight afterwards does not
   // produce a second acknowledgement.
   KlcMptAckSent(channel, pair.ackSeq);
   session->mptAckSentNr++;
   return entry;
}

uint32_t KlcScheduleMPTAcks(KlcSession *session, KlcLink *entries)
{
   KlcSessionLock guard(session);
   uint32_t count = 0;
   uint64_t now = KlcNowUs();
   forEachChannel(session, [&](KlcChannel *c) {
      if (!KlcShouldSendMptAck(c, false)) {
         return;
      }
      // Restarts the quiet period; one time stamp serves all channels of this pass.
      c->lastAckUs = now;
      KlcSendEntry *entry = KlcChannelBuildMPTAckWithSeq(c, c->sndNxt, kKlcPinDefault);
      KlcListInsertTail(entries, &entry->link);
      count++;
   });
   return count;
}

uint32_t KlcSendMPTAcks(KlcSession *session)
{
   KlcSessionLock guard(session);
   KlcLink entries;
   KlcListInit(&entries);
   uint32_t count = KlcScheduleMPTAcks(session, &entries);
   if (count != 0) {
      // Combined with the old value, so events noted earlier under the lock are not lost.
      session->pendingEvents |= KlcSendMessages(&entries, session);
   }
   return count;
}

void KlcSendChannelMPTDupAckNow(KlcChannel *channel, uint32_t pin)
{
   KlcSession *session = channel->session;
   KlcSessionLock guard(session);
   KlcLink entries;
   KlcListInit(&entries);
   KlcSendEntry *entry =
       KlcChannelBuildMPTAckWithSeq(channel, static_cast<uint16_t>(channel->sndUna - 1), pin);
   channel->lastAckUs = KlcNowUs();
   KlcListInsertTail(&entries, &entry->link);
   session->pendingEvents |= KlcSendMessages(&entries, session);
}

// ---- Resending ----

void KlcRexmitChannelMPTMessages(KlcChannel *channel)
{
   KLC_DEBUG("%s: channel %u before: sndUna %u sndNxt %u schedNxt %u highSeq %u count %u\n",
             __func__, channel->channelId, channel->sndUna, channel->sndNxt, channel->schedNxt,
             channel->highSeq, channel->mptCount);
   // Rolls back to the oldest unacknowledged message. With sndUna 5, sndNxt 8 and schedNxt 9, all
   // become 5 and messages 5 to 8 are queued again under their old numbers. highSeq is kept on
   // purpose as the mark of what was sent before.
   channel->schedNxt = channel->sndNxt = channel->sndUna;
   channel->schedNxtMsg = channel->sndNxtMsg = channel->sndUnaMsg;
   KlcQueueChannelMessagesToSendTree(channel);
   KLC_DEBUG("%s: channel %u after: sndUna %u sndNxt %u schedNxt %u highSeq %u\n", __func__,
             channel->channelId, channel->sndUna, channel->sndNxt, channel->schedNxt,
             channel->highSeq);
}

void KlcRexmitMPTMessages(KlcSession *session)
{
   {
      KlcSessionLock guard(session);
      forEachChannel(session, [](KlcChannel *c) { KlcRexmitChannelMPTMessages(c); });
   }
   KlcUnlockAll unlocked(session->lock);
   // Dispatching happens after the block above has ended, so this function's own hold on the lock
   // is gone by then.
   KlcDispatchSendQueues(session, kKlcTriggerChannelSend);
}

void KlcNewAsockBackendConnected(KlcSession *session)
{
   {
      KlcSessionLock guard(session);
      // What is still queued for the old transport has to go first. The resend below queues every
      // unacknowledged record anew, so leftovers would be sent twice.
      KlcPurgeSendTree(session);
      forEachChannel(session, [](KlcChannel *c) { KlcPurgeSendQueue(c); });
      // Must be cleared before the resend, because KlcQueueChannelMessagesToSendTree queues
      // nothing while it is set.
      session->transportDown = false;
   }
   KlcRexmitMPTMessages(session);
}

// ---- Deferred acknowledgements ----

KlcStatus KlcRegisterDeferredAcksPollCb(KlcSession *session)
{
   int32_t quiet;
   {
      KlcSessionLock guard(session);
      if (!session->deferredAcks.enableDeferredAcks ||
          session->deferredAcks.mptAckQuietPeriod <= 0) {
         return KLC_STATUS_NOT_FOUND;
      }
      if (session->deferredAckPollArmed) {
         return KLC_STATUS_SUCCESS;
      }
      quiet = session->deferredAcks.mptAckQuietPeriod;
      // Set under the lock before registering, so that a second caller sees it and does not
      // register another poll. A failed registration takes it back below.
      session->deferredAckPollArmed = true;
   }
   if (!KlcSessionRegisterPoll(session, deferredAcksPollCbThunk,
                               static_cast<uint64_t>(quiet) * 1000, kKlcTagDeferredAcksPollCb,
                               "KlcDeferredAcksPollCb")) {
      KlcSessionLock guard(session);
      session->deferredAckPollArmed = false;
      return KLC_STATUS_FAILURE;
   }
   return KLC_STATUS_SUCCESS;
}

void KlcUnregisterDeferredAcksPollCb(KlcSession *session)
{
   bool armed;
   {
      KlcSessionLock guard(session);
      armed = session->deferredAckPollArmed;
   }
   // The flag is cleared only if the poll was really removed. Otherwise it is left to
   // KlcDeferredAcksPollCb, which clears it when it runs.
   if (armed &&
       KlcSessionUnregisterPoll(session, deferredAcksPollCbThunk, kKlcTagDeferredAcksPollCb)) {
      KlcSessionLock guard(session);
      session->deferredAckPollArmed = false;
      KLC_INFO("%s: Unregistered KlcDeferredAcksPollCb, instance: %s, session:0x%p, sessionId: "
               "%d\n",
               __func__, session->instance->name.c_str(), static_cast<void *>(session),
               session->sessionId);
   }
}

void KlcDeferredAcksPollCb(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   bool again = false;
   bool events = false;
   {
      KlcSessionLock guard(session);
      // The poll fires once per registration, so the flag is cleared first; otherwise the
      // registration below would find it set and do nothing.
      session->deferredAckPollArmed = false;
      if (session->negotiated.mpt && KlcSessionIsUp(session)) {
         uint32_t sent = KlcSendMPTAcks(session);
         KLC_TRACE("%s: session %d: mptAcksSent %d\n", __func__, session->sessionId,
                   static_cast<int>(sent));
         again = KlcSessionIsLive(session);
      }
      // Taken and cleared in one step under the lock, then dispatched outside it, so each noted
      // event is handed on once.
      events = session->pendingEvents;
      session->pendingEvents = false;
   }
   if (again) {
      KlcRegisterDeferredAcksPollCb(session);
   }
   if (events) {
      KlcDispatchEvents(session->instance);
   }
   // Drops the reference that came with the registration. It is last because the session is used
   // up to this point.
   KlcReleaseSession(session, kKlcTagDeferredAcksPollCb, __func__);
}

// ---- Close sequence ----

bool KlcSendSessionCloseMsg(KlcSession *session)
{
   bool queueClose = false;
   {
      KlcSessionLock guard(session);
      if (session->localCloseSent) {
         KLC_INFO("[KLC Close Seq] Local session already closed for session: 0x%p, sessionId: "
                  "%d\n",
                  static_cast<void *>(session), session->sessionId);
         return false;
      }
      // The close must not overtake data. The send side is woken to drain the queues, and false
      // tells the caller that no close was sent yet.
      if (KlcIsAnyDataQueued(session)) {
         KLC_INFO("[KLC Close Seq] Wake up send thread in session close to finish close sequence "
                  "for session: 0x%p, id: %d, state: %s\n",
                  static_cast<void *>(session), session->sessionId,
                  KlcDebugSessionStateToString(session->state));
         KlcDispatchSendPollWake(session, kKlcPollCmdDispatch);
         return false;
      }
      size_t size = 0;
      uint8_t *op = KlcBuildCloseSessionOp(session->closeMsgReason, 0, &size);
      KlcQueueCtrlMessage(session, op, size, kKlcQueueCloseSeq);
      // Set in the same locked section as the queueing, so concurrent callers cannot send two
      // closes, and the acknowledgement can complete the local close in KlcOnMPTAck.
      session->localCloseSent = true;
   }
   KlcDispatchSendQueues(session, kKlcTriggerCloseMessage);
   {
      KlcSessionLock guard(session);
      KLC_INFO("Sent close msg with reason: %d.\n", static_cast<int>(session->closeMsgReason));
      // With the transport down no acknowledgement will arrive to finish the sequence. As the peer
      // has closed already, the close event is queued here instead.
      if (session->transportDown && session->peerCloseReceived && !session->closeSeqDone) {
         KLC_INFO("[KLC Close Seq] Close sequence incomplete but received peer close and socket "
                  "is already down. Fire close callback.\n");
         queueClose = true;
      }
   }
   if (queueClose) {
      KlcSessionQueueOnClose(session, false);
      KlcDispatchEvents(session->instance);
   }
   return true;
}

bool KlcIsErrorNotificationNeeded(KlcSession *session, bool *dispatch)
{
   KlcSessionLock guard(session);
   if (session->closeSeqDone) {
      KLC_INFO("[KLC Close Seq] Close sequence complete. Do not fire user error callback.\n");
      return false;
   }
   // Once either side has begun to close, a lost transport is the expected end and is reported as
   // a close, not as an error. *dispatch is set only on this path, so the caller must initialise
   // it and dispatch the events when it is true.
   if (session->localCloseSent || session->peerCloseReceived) {
      KLC_INFO("[KLC Close Seq] Close sequence incomplete but initiated. Received peer  close: "
               "%s, local close: %s. Fire close callback.\n",
               KlcBoolText(session->peerCloseReceived), KlcBoolText(session->localCloseSent));
      KlcSessionQueueOnClose(session, false);
      *dispatch = true;
      return false;
   }
   return true;
}

// ---- Channels that decline network continuity ----

KlcStatus KLCLIB_CloseNCDeclinedChannels(KlcSessionHandle handle, uint32_t reason)
try {
   // Resolving takes a reference under this tag, which the release at the end returns on the
   // failure paths as well.
   auto *session =
       KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   std::vector<KlcChannel *> declined;
   KlcStatus status = KLC_STATUS_SUCCESS;
   {
      KlcSessionLock guard(session);
      if (session->state == kKlcSessionClosed || session->state == kKlcSessionInactive ||
          session->state == kKlcSessionInit) {
         KLC_ERROR("Session with sessionId: %d, state: %s, KLCLIB_CloseNCDeclinedChannels() not "
                   "needed.\n",
                   session->sessionId, KlcDebugSessionStateToString(session->state));
         status = KLC_STATUS_FAILURE;
      } else if (!session->negotiated.mpt) {
         KLC_ERROR("Session with sessionId: %d, state: %s, NC is not Negotiated, "
                   "KLCLIB_CloseNCDeclinedChannels() not needed.\n",
                   session->sessionId, KlcDebugSessionStateToString(session->state));
         status = KLC_STATUS_FAILURE;
      } else {
         KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
            if (c != session->ctrlChannel && (c->flags & kKlcChannelFlagDeclineNc) != 0) {
               // The reference keeps the channel alive after the lock is dropped. Closing waits
               // until the walk is over, since it may change the list being walked.
               KlcAddRefChannel(c, kKlcTagSessionCloseNCDeclinedChannels, __func__);
               declined.push_back(c);
            }
         });
      }
   }
   for (KlcChannel *c : declined) {
      KLC_INFO("Closing the NCDeclined Channel, name: %s, channelId: %d\n", KlcChannelName(c),
               static_cast<int>(c->channelId));
      KlcCloseChannelInt(c, reason);
      KlcReleaseChannel(c, kKlcTagSessionCloseNCDeclinedChannels, __func__);
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   // Keeps C++ exceptions from crossing the library's interface.
   return KLC_STATUS_PROTOCOL_ERROR;
}
