// Queued sends: creation, release under the session and instance locks, and destruction, which
// reports the send completion.

#include "klcMsg.h"

#include "klcChannel.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcSession.h"
#include "vlkAssert.h"

namespace {

// Runs with the session and instance locks held, which KlcReleaseMsg takes. Channel and session
// are read into locals first because msg is freed before the channel references are dropped.
void destroyMsg(KlcMsg *msg)
{
   KlcChannel *channel = msg->channel;
   KlcSession *session = channel->session;
   bool complete = !msg->noCompletion;
   // A closed data channel gets no completion, but the control channel and inline control messages
   // still report theirs.
   if (!msg->inlineCtrlMsg && channel->channelId != 0 && channel->state == kKlcChannelClosed) {
      KLC_INFO("Channel %s is already in Closed State, Not queueing SendCompleteCb.\n",
               KlcChannelName(channel));
      complete = false;
   }
   // Unlinking first keeps the send queue from pointing at freed memory.
   if (KlcListLinked(&msg->link)) {
      KLC_WARN("%s: msg %u is still linked in the channel %u sendQueue!\n", __func__, msg->msgId,
               channel->channelId);
      KlcListRemove(&msg->link);
   }
   if (msg->mptTracked && session->negotiated.mptVersion > 2 &&
       (channel->flags & kKlcChannelFlagDeclineNc) != 0 && !channel->mptPurged) {
      // Nobody acknowledges a channel that declines continuity: its range is done once sent.
      auto n = static_cast<uint16_t>(channel->sndNxt - channel->sndUna);
      // The distance is taken modulo 65536, so it survives wraparound: sndNxt 2 and sndUna 65534
      // give 4. If sndUna were ahead, say 7 against 5, n would be 65534, which is -2 as signed,
      // and nothing is acknowledged.
      if (n != 0 && static_cast<int16_t>(n) > 0) {
         KlcOnMPTAck(channel, n);
      }
   }
   if (complete) {
      // An inline control message travels on a data channel's queue, yet its completion goes to
      // the control channel's listener.
      KlcChannel *target = msg->inlineCtrlMsg ? msg->ctrlChannel : channel;
      auto *result = KlcCreateSendCompleteEventData(msg->buf, static_cast<uint32_t>(msg->bufLen),
                                                    msg->status, msg->msgId, msg->clientData);
      KlcQueueEvent(session->instance, KlcChannelSlot(target), kKlcEvChannelOnSendComplete, target,
                    nullptr, nullptr, 0, reinterpret_cast<uintptr_t>(result),
                    KlcChannelOnSendCompleteEvCb);
      session->pendingEvents = true;
   }
   if (msg->latencySample) {
      channel->latencySampleBusy = false;
   }
   if (msg->sendCounted) {
      KlcDecrementChannelSends(channel);
   }
   // Saved before the delete, since the reference must outlive msg's own fields.
   KlcChannel *ctrl = msg->ctrlChannel;
   KlcMptDataRelease(msg->mptData);
   delete msg;
   if (ctrl != nullptr) {
      KlcReleaseChannel(ctrl, kKlcTagChildMsg, __func__);
   }
   KlcReleaseChannel(channel, kKlcTagChildMsg, __func__);
}

} // namespace

KlcMsg *KlcCreateMsg(KlcChannel *channel, void *buf, uint64_t len, bool inlineCtrl,
                     bool noCompletion, bool pinned, uint32_t pinTransport, void *clientData)
{
   KlcSession *session = channel->session;
   auto *msg = new KlcMsg(clientData);
   KlcListInit(&msg->link, msg);
   msg->queuedUs = KlcNowUs();
   msg->createdUs = msg->queuedUs;
   msg->channel = channel;
   KlcAddRefChannel(channel, kKlcTagChildMsg, __func__);
   msg->buf = buf;
   msg->bufLen = len;
   msg->inlineCtrlMsg = inlineCtrl;
   msg->isCtrl = inlineCtrl || channel->channelId == 0;
   if (inlineCtrl) {
      msg->ctrlChannel = session->ctrlChannel;
      KlcAddRefChannel(msg->ctrlChannel, kKlcTagChildMsg, __func__);
   } else if (session->collectsCounters && !channel->featureName.empty() &&
              !channel->latencySampleBusy && !noCompletion && !pinned) {
      msg->latencySample = true;
      channel->latencySampleBusy = true;
   }
   msg->noCompletion = noCompletion;
   msg->pinned = pinned;
   msg->msgId = session->msgIdCtrl.fetch_add(1);
   // Id 0 is never handed out: a draw of 0, as after wraparound, is replaced by the next draw.
   if (msg->msgId == 0) {
      msg->msgId = session->msgIdCtrl.fetch_add(1);
   }
   msg->remaining = len;
   // An unsupported pin does not fail the call; the message falls back to the default transport.
   if (pinTransport != kKlcPinDefault && !session->negotiated.caps.concurrentTransports) {
      KLC_ERROR("%s: KORUV is not negotiated, Can not pin KlcMsg of msgId: %u belonging to "
                "channel: %s to Transport %s, ",
                __func__, msg->msgId, KlcChannelName(channel),
                KlcDebugPinToTransportTypeToStr(pinTransport));
      pinTransport = kKlcPinDefault;
   }
   msg->pinTransport = pinTransport;
   // A message destroyed before another status is set completes with 1.
   msg->status = 1;
   return msg;
}

void KlcAddRefMsg(KlcMsg *msg, uint32_t tag)
{
   KlcAddRefObject(msg, tag);
}

void KlcReleaseMsg(KlcMsg *msg, uint32_t tag)
{
   // Dropping a reference that is not the last needs no lock.
   if (KlcDropRefIfNotLast(msg, tag)) {
      return;
   }
   KlcSession *session = msg->channel->session;
   KlcInstance *instance = session->instance;
   // destroyMsg may drop the last channel reference, so these keep session and instance alive
   // until both guards have unlocked.
   KlcAddRefSession(session, kKlcTagReleaseMsg, __func__);
   KlcAddRefInstance(instance, kKlcTagReleaseMsg, __func__);
   {
      KlcSessionLock sessionGuard(session);
      KlcInstanceLock instanceGuard(instance);
      // Checked again under the locks, because another reference may have been taken since the
      // first test.
      if (KlcDropRef(msg, tag)) {
         destroyMsg(msg);
      }
   }
   KlcReleaseInstance(instance, kKlcTagReleaseMsg, __func__);
   KlcReleaseSession(session, kKlcTagReleaseMsg, __func__);
}

bool KlcIsControlSendMsg(const KlcMsg *msg)
{
   // The same condition that KlcCreateMsg stores in isCtrl.
   return msg->channel->channelId == 0 || msg->inlineCtrlMsg;
}
