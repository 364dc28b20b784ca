// The bandwidth probe channel and its burst timer.

#include "klcProbe.h"

#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcDebug.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcSend.h"
#include "klcSession.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kProbeName = "klcprobe";
// The probe channel is never announced: its weight and latency only matter to the local
// scheduler. Weight 0 sends its chunks at the current virtual time.
constexpr uint16_t kProbePriority = 0;
constexpr uint32_t kProbeLatency = 0x1f000001;

const char *nameOf(const KlcSession *session)
{
   return session->instance->name.c_str();
}

void noListenerClose(KlcListenerHandle, void *) {}

void onSendComplete(KlcChannelHandle, uint32_t status, void *buf, uint32_t, void *clientData,
                    void *, uint32_t)
{
   if (status != 0) {
      // clientData is the bandwidth detection record that KlcProbeInit put in the channel
      // parameters.
      KlcSession *session = static_cast<KlcBandwidthDetection *>(clientData)->session;
      KlcSessionLock guard(session);
      // Read afresh under the session lock, because the detection record or the probe channel may
      // already be gone; the log then says "none".
      KlcChannel *channel = session->bwd != nullptr ? session->bwd->probe.channel : nullptr;
      KLC_WARN("Probe channel send failed, instance: %s, sessionId: %d, session state: %s, "
               "channel state: %s, status: 0x%x\n",
               nameOf(session), session->sessionId, KlcDebugSessionStateToString(session->state),
               channel != nullptr ? KlcDebugChannelStateToString(channel->state) : "none", status);
   }
   // A buffer that KLCLIB_Send accepted is freed here whatever the status; probeTick frees only
   // those whose send was refused.
   free(buf);
}

void onRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t, void *)
{
   // Probe data has no content of interest, so the buffer is handed straight back.
   KLCLIB_RecvComplete(channel, data);
}

// One tick of a burst: one message while any is left, else the timer stops.
void probeTick(void *clientData)
{
   // Kept alive by the reference KlcProbeStart took for the timer.
   auto *session = static_cast<KlcSession *>(clientData);
   KlcChannel *channel = nullptr;
   uint32_t len = 0;
   {
      KlcSessionLock guard(session);
      KlcBandwidthDetection *bwd = session->bwd;
      if (bwd == nullptr) {
         return;
      }
      KlcProbe &p = bwd->probe;
      if (p.channel == nullptr || p.toSend == 0 ||
          session->instance->instanceBe.pollCallback == nullptr) {
         // Takes the session lock a second time, so that lock has to be recursive.
         KlcProbeStop(bwd);
         return;
      }
      channel = p.channel;
      // The send happens after the session lock is dropped, and KlcProbeUninit may release the
      // probe's own reference meanwhile.
      KlcAddRefChannel(channel, kKlcTagProbePoll, __func__);
      // Counted before the send, so a failed attempt uses up its turn: a burst of 10 makes at most
      // 10 attempts.
      p.toSend--;
      len = p.msgLen;
   }
   // A length of 0 gives no buffer and takes the same failure path as a failed allocation.
   auto *buf = static_cast<uint8_t *>(len != 0 ? malloc(len) : nullptr);
   KlcStatus status = KLC_STATUS_FAILURE;
   if (buf != nullptr) {
      memset(buf, kKlcProbeFill, len);
      status = KLCLIB_Send(KlcHandleOf(channel), 0, 0, buf, len, nullptr, nullptr);
   }
   if (status != KLC_STATUS_SUCCESS) {
      KLC_DEBUG("Failed to send probe message, instance: %s, sessionId: %d, session: %p, state: "
                "%s\n",
                nameOf(session), session->sessionId, static_cast<void *>(session),
                KlcDebugSessionStateToString(session->state));
      free(buf);
   } else {
      KLC_DEBUG("Sent probe message, instance: %s, sessionId: %d, session: %p, len: %u\n",
                nameOf(session), session->sessionId, static_cast<void *>(session), len);
   }
   KlcReleaseChannel(channel, kKlcTagProbePoll, __func__);
}

} // namespace

void KlcProbeInit(KlcBandwidthDetection *bwd)
{
   KlcSession *session = bwd->session;
   KlcProbe &p = bwd->probe;
   // A repeated call keeps the existing channel.
   if (p.channel != nullptr) {
      return;
   }
   KlcInstanceLock guard(session->instance);
   KlcListenerEvents none{};
   none.onClose = noListenerClose;
   p.listener = KlcCreateListener(session->instance, 0, -1, kProbeName, none, bwd);
   if (p.listener == nullptr) {
      KLC_ERROR("Failed to create the probe listener, instance: %s, sessionId: %d\n",
                nameOf(session), session->sessionId);
      return;
   }
   KlcChannelEvents events{};
   events.onSendComplete = onSendComplete;
   events.onRecv = onRecv;
   KlcChannelParams params{};
   params.listener = p.listener;
   params.channelId = kKlcProbeChannelId;
   params.name = kProbeName;
   params.priority = kProbePriority;
   params.latencyUs = kProbeLatency;
   params.events = &events;
   // onSendComplete casts this back to KlcBandwidthDetection, so the type must stay the same.
   params.clientData = bwd;
   params.state = kKlcChannelOpen;
   p.channel = KlcCreateChannel(session, params);
   if (p.channel == nullptr) {
      KLC_ERROR("Failed to create the probe channel, instance: %s, sessionId: %d\n",
                nameOf(session), session->sessionId);
      // Undoes the listener, leaving both pointers null so that a later call can try again.
      p.listener->state = kKlcListenerClosing;
      KlcReleaseListener(p.listener, kKlcTagCreation, __func__);
      p.listener = nullptr;
   }
}

void KlcProbeStart(KlcBandwidthDetection *bwd)
{
   KlcSession *session = bwd->session;
   uint32_t periodUs;
   {
      KlcSessionLock guard(session);
      KlcProbe &p = bwd->probe;
      if (!p.peerSupport || p.channel == nullptr) {
         // Drops whatever an earlier burst had left to send.
         p.toSend = 0;
         return;
      }
      p.toSend = p.msgCount;
      // The poll callback takes microseconds: 20 ms becomes 20000.
      periodUs = p.periodMs * 1000;
      KLC_DEBUG("Starting probe, instance: %s, sessionId: %d, session: %p, len: %u, count: %u, "
                "period: %u ms\n",
                nameOf(session), session->sessionId, static_cast<void *>(session), p.msgLen,
                p.msgCount, p.periodMs);
   }
   // Removes the timer of an earlier burst, so that the new one runs with the current period.
   KlcProbeStop(bwd);
   auto pollCallback = session->instance->instanceBe.pollCallback;
   if (pollCallback == nullptr) {
      return;
   }
   {
      KlcSessionLock guard(session);
      if (bwd->probe.timerArmed) {
         return; // a concurrent start armed it
      }
      // Set before the timer is registered, so that a second start sees it and leaves; the flag
      // thus stands for one timer and one session reference.
      bwd->probe.timerArmed = true;
   }
   // Belongs to the timer. KlcProbeStop releases it after a successful removal, or the code below
   // does if registration fails.
   KlcAddRefSession(session, kKlcTagProbePoll, __func__);
   uint32_t status;
   {
      // The caller may already hold the session lock, so every level of it is given up before
      // entering the host's poll code.
      KlcUnlockAll unlocked(session->lock);
      status = pollCallback(probeTick, session, KLC_POLL_FLAG_PERIODIC, periodUs);
   }
   if (status != 0) {
      {
         KlcSessionLock guard(session);
         bwd->probe.timerArmed = false;
      }
      KlcReleaseSession(session, kKlcTagProbePoll, __func__);
   }
}

void KlcProbeStop(KlcBandwidthDetection *bwd)
{
   KlcSession *session = bwd->session;
   {
      KlcSessionLock guard(session);
      if (!bwd->probe.timerArmed) {
         return;
      }
      // Tested and cleared under one lock, so of several concurrent stops only one goes on to
      // remove the timer and release its reference.
      bwd->probe.timerArmed = false;
   }
   auto pollRemove = session->instance->instanceBe.pollRemove;
   // Starts as a failure, so a missing pollRemove counts as a timer that was not removed.
   uint32_t status = 1;
   if (pollRemove != nullptr) {
      KlcUnlockAll unlocked(session->lock);
      status = pollRemove(probeTick, session, KLC_POLL_FLAG_PERIODIC);
   }
   // The timer's session reference is kept when removal fails, since a tick could still arrive
   // with that pointer.
   if (status != 0) {
      return;
   }
   KLC_DEBUG("Stopped probe, instance: %s, sessionId: %d, session: %p\n", nameOf(session),
             session->sessionId, static_cast<void *>(session));
   KlcReleaseSession(session, kKlcTagProbePoll, __func__);
}

void KlcProbeUninit(KlcBandwidthDetection *bwd)
{
   KlcSession *session = bwd->session;
   KlcSessionLock sessionGuard(session);
   KlcInstanceLock guard(session->instance);
   KlcProbe &p = bwd->probe;
   // Does not remove the timer itself: the next tick finds nothing to send, or no channel, and
   // calls KlcProbeStop.
   p.toSend = 0;
   if (p.listener != nullptr) {
      p.listener->state = kKlcListenerClosing;
      KlcReleaseListener(p.listener, kKlcTagCreation, __func__);
      p.listener = nullptr;
   }
   if (p.channel != nullptr) {
      // Queued probe messages are purged while the channel is still referenced, before it is
      // marked closing and released.
      KlcPurgeSendQueue(p.channel);
      p.channel->state = kKlcChannelClosing;
      KlcReleaseChannel(p.channel, kKlcTagCreation, __func__);
      p.channel = nullptr;
   }
}

// True once a burst has been handed over completely and has left the send queue; false when the
// peer lacks support or there is no channel. It takes no lock itself.
bool KlcProbeIdle(const KlcBandwidthDetection *bwd)
{
   const KlcProbe &p = bwd->probe;
   return p.peerSupport && p.channel != nullptr && KlcListEmpty(&p.channel->sendQueue) &&
          p.toSend == 0;
}
