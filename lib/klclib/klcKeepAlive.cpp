// Heartbeats, the control keep-alive and DSCP marking of socket back ends.

#include "klcKeepAlive.h"

#include "asyncsocket.h"
#include "klcAsockBackend.h"
#include "klcChannel.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcMsg.h"
#include "klcSend.h"
#include "klcSession.h"

#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Runs two timers that watch or refresh a session's sockets, and marks outgoing traffic with DSCP
// values. The heartbeat is a one-shot timer per data back end: its callback checks how long the
// socket has been idle, acts on it and arms the timer again, handing on one back end reference.
// The control keep-alive is a periodic timer per session that holds a session reference and sends
// one byte on the control socket. Flags guarded by the session lock record whether each timer is
// wanted, and poll functions are called outside that lock. The DSCP functions choose a value from
// the session's policy by side, transport and address family.
uint8_t gKeepAliveByte = 0;

// Arms the heartbeat timer of be, which holds the reference taken for it (released on failure).
void armHeartbeat(KlcSession *session, KlcAsockBackend *be)
{
   KlcInstance *instance = session->instance;
   // Copied once, so that the null test and the call below use the same pointer.
   auto pollCallback = instance->instanceBe.pollCallback;
   if (pollCallback == nullptr) {
      KLC_INFO("[KLC Heartbeats] the instanceBe's pollCallback is NULL, KLC is probably "
               "uniniting. Don't install keepalive timer for asock %d session %u instance %s",
               be->asockID, static_cast<uint32_t>(session->sessionId), instance->name.c_str());
      {
         KlcSessionLock guard(session);
         // Clearing the flag lets a later start try again; the log line comes first because the
         // release below may drop the last reference.
         be->heartbeatArmed = false;
      }
      KlcAsockBackendDecRef(be);
      return;
   }
   uint32_t status;
   {
      // The heartbeat callback takes the session lock itself, so the poll code is entered without
      // it.
      KlcUnlockAll unlocked(session->lock);
      // No periodic flag is passed: each registration fires once, and the callback must register
      // again.
      status = pollCallback(KlcKeepaliveTimeoutCb, be, 0, kKlcHeartbeatPeriodUs);
   }
   if (status != 0) {
      KLC_ERROR("[KLC Heartbeats] Failed to start heartbeat expiry callback on asock %d\n",
                be->asockID);
      {
         KlcSessionLock guard(session);
         be->heartbeatArmed = false;
      }
      KlcAsockBackendDecRef(be);
   }
}

// Copies the back end list under the lock, so a caller can walk it while the lock is free and the
// session's array changes. Each entry carries a reference that the caller must drop.
std::vector<KlcAsockBackend *> snapshot(KlcSession *session)
{
   KlcSessionLock guard(session);
   std::vector<KlcAsockBackend *> all;
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      KlcAsockBackendIncRef(session->asockBackends[i]);
      all.push_back(session->asockBackends[i]);
   }
   return all;
}

// Finds the address family by asking for the address text in each family in turn; the text itself
// is thrown away. False means IPv6 or unknown, so known has to be read to tell them apart.
bool isIpv4(AsyncSocket *asock, bool *known)
{
   char *text = nullptr;
   *known = true;
   if (AsyncSocket_GetINETIPStr(asock, AF_INET, &text) == ASOCKERR_SUCCESS) {
      free(text);
      return true;
   }
   if (AsyncSocket_GetINETIPStr(asock, AF_INET6, &text) == ASOCKERR_SUCCESS) {
      free(text);
      return false;
   }
   *known = false;
   return false;
}

} // namespace

// Starts the heartbeat on the active back end only. Calling it again while the timer is armed does
// nothing.
void KlcMultiAsockBackendStartKeepaliveTimeout(KlcSession *session)
{
   if (!KlcSessionIsMultiProtocol(session)) {
      KLC_ERROR("[KLC Heartbeats] Cannot start KLC heartbeat expiry, MPT flag not enabled.\n");
      return;
   }
   // Comes with a reference, which the last line of the function drops.
   KlcAsockBackend *be = KlcGetActiveAsockBackend(session);
   if (be == nullptr) {
      KLC_ERROR("[KLC Heartbeats] Failed to get active asockBackend.\n");
      return;
   }
   bool arm = false;
   {
      KlcSessionLock guard(session);
      // Test and set happen under one hold of the lock, so two concurrent starts give one timer.
      // The flag is set before registration because the callback gives up when it finds it clear.
      if (be->desc.isDataAsock && !be->desc.isEndToEndConnection && !be->heartbeatArmed &&
          !be->removed) {
         be->heartbeatArmed = true;
         arm = true;
      }
   }
   if (arm) {
      KlcAsockBackendIncRef(be); // the timer's
      armHeartbeat(session, be);
   }
   KlcAsockBackendDecRef(be);
}

// Cancels the heartbeat on all back ends of the session. Clearing the flag also tells a callback
// that has already begun, but not yet looked at it, to stop.
void KlcMultiAsockBackendStopKeepaliveTimeout(KlcSession *session)
{
   if (!session->negotiated.caps.heartbeats) {
      KLC_ERROR("[KLC Heartbeats] Tried to stop heartbeats but session has "
                "negotiatedDoKLCHeartbeats == False, invalid.\n");
      return;
   }
   KlcInstance *instance = session->instance;
   for (KlcAsockBackend *be : snapshot(session)) {
      bool armed;
      {
         KlcSessionLock guard(session);
         armed = be->heartbeatArmed;
         be->heartbeatArmed = false;
      }
      bool removed = false;
      if (armed && instance->instanceBe.pollRemove != nullptr) {
         KlcUnlockAll unlocked(session->lock);
         // Callback, client data and flags match those used at registration, so poll can find the
         // entry.
         removed = instance->instanceBe.pollRemove(KlcKeepaliveTimeoutCb, be, 0) == 0;
      }
      if (removed) {
         KLC_INFO("[KLC Heartbeats] Stopped KLC heartbeats, instance: %s, sessionId: %d, asock: "
                  "%d\n",
                  instance->name.c_str(), session->sessionId, be->asockID);
         // The removed timer will not fire, so its reference is dropped here. When removal fails
         // because the callback is already running, the callback drops that reference itself.
         KlcAsockBackendDecRef(be);
      } else {
         KLC_INFO("[KLC Heartbeats] KLC heartbeats already uninstalled, instance: %s, sessionId: "
                  "%d, asock: %d\n",
                  instance->name.c_str(), session->sessionId, be->asockID);
      }
      // This one is the reference taken by snapshot, separate from the timer's.
      KlcAsockBackendDecRef(be);
   }
}

// One heartbeat tick. It enters owning the timer's back end reference and either passes it to the
// next registration or drops it.
void KlcKeepaliveTimeoutCb(void *clientData)
{
   auto *be = static_cast<KlcAsockBackend *>(clientData);
   KlcSession *session = be->session;
   // Keeps the session valid to the end of the callback, even after the back end reference is
   // gone.
   KlcAddRefSession(session, kKlcTagAsockBeKeepaliveTimerCb, __func__);
   bool stop = false;
   {
      KlcSessionLock guard(session);
      if (be->removed) {
         KLC_INFO("[KLC HeartBeats] Asock %d has been removed! Bailing out.\n", be->asockID);
         stop = true;
      } else if (!be->heartbeatArmed) {
         KLC_INFO("[KLC HeartBeats] Asock %d heartbeat disabled! Bailing out.\n", be->asockID);
         stop = true;
      } else {
         // The one-shot timer has fired, so nothing is registered until the end of this function.
         be->heartbeatArmed = false;
      }
   }
   if (!stop) {
      uint64_t now = KlcNowUs();
      uint64_t last = be->lastRecvTs.load();
      // Another thread may store a newer receive time after now was read. With now 1000 and last
      // 1005 the plain unsigned difference would wrap to a huge value and look like a timeout;
      // here it becomes 0.
      uint64_t recvIdle = now > last ? now - last : 0;
      if (recvIdle > kKlcHeartbeatRecvTimeoutUs) {
         KLC_ERROR("[KLC Heartbeats] Asock %d has timed out, hasn't received data within "
                   "interval: %lu. Last received data at: %lu, time now: %lu\n",
                   be->asockID, static_cast<unsigned long>(recvIdle),
                   static_cast<unsigned long>(last), static_cast<unsigned long>(now));
         // Silence beyond the limit is treated as a socket error, and the timer is not armed again
         // for this back end.
         KlcMultiAsockBackendErrorHandler(ASOCKERR_GENERIC, be);
         stop = true;
      } else {
         if (recvIdle > kKlcHeartbeatIdleUs) {
            bool queued;
            {
               // The lock covers only the look at the queue; it is released before the queues are
               // dispatched.
               KlcSessionLock guard(session);
               queued = session->ctrlChannel != nullptr &&
                        !KlcListEmpty(&session->ctrlChannel->sendQueue);
            }
            KLC_DEBUG("[KLC Heartbeats] Asock %d has been Recv inactive for %lu, ctrlData is%s "
                      "queued\n",
                      be->asockID, static_cast<unsigned long>(recvIdle), queued ? "" : " not");
            // Control data is waiting while nothing arrives from the peer, so sending is pushed
            // along rather than left to wait for another trigger.
            if (queued) {
               KlcDispatchSendQueues(session, kKlcTriggerKeepAliveTimeout);
            }
         }
         uint64_t lastSend = be->lastSendTs.load();
         uint64_t sendIdle = now > lastSend ? now - lastSend : 0;
         // Judged separately from receiving: a socket that still receives but has sent nothing for
         // a while also gets traffic.
         if (sendIdle > kKlcHeartbeatIdleUs) {
            KLC_INFO("[KLC Heartbeats] Asock %d has been Send inactive for %lu\n", be->asockID,
                     static_cast<unsigned long>(sendIdle));
            KlcSessionLock guard(session);
            if (session->negotiated.caps.concurrentTransports && session->ctrlChannel != nullptr) {
               // The lookup serves only the log line. The acknowledgement below is pinned to TCP
               // by its own argument.
               KlcAsockBackend *tcp = KlcGetTCPAsockBackend(session);
               if (tcp != nullptr) {
                  KLC_INFO("[KLC Heartbeats] Sending a DupAck pinned to TCP Asock, asockID: %d, "
                           "asock: %p\n",
                           tcp->asockID, static_cast<void *>(tcp->asock.load()));
                  KlcAsockBackendDecRef(tcp);
               }
               KlcSendChannelMPTDupAckNow(session->ctrlChannel, kKlcPinTcp);
            }
         }
      }
   }
   if (!stop) {
      bool rearm;
      {
         KlcSessionLock guard(session);
         // Read again because the lock was free during the checks above, and the back end may have
         // been removed meanwhile.
         rearm = !be->removed;
         be->heartbeatArmed = rearm;
      }
      if (rearm) {
         armHeartbeat(session, be); // the timer keeps its reference
      } else {
         KlcAsockBackendDecRef(be);
      }
   } else {
      KlcAsockBackendDecRef(be);
   }
   KlcReleaseSession(session, kKlcTagAsockBeKeepaliveTimerCb, __func__);
}

// True only for an established agent-side session without concurrent transports that has exactly
// two back ends, the control one not being end to end. With two back ends and none marked as
// control, the answer is false.
bool KlcIsCtrlKeepAliveNeeded(KlcSession *session)
{
   KlcSessionLock guard(session);
   if (!KlcSessionIsAgentSide(session) || session->state != kKlcSessionEstablished ||
       session->negotiated.caps.concurrentTransports || session->numAsockBackends != 2) {
      return false;
   }
   for (uint32_t i = 0; i < session->numAsockBackends; i++) {
      KlcAsockBackend *be = session->asockBackends[i];
      if (be->desc.isControlAsock) {
         return !be->desc.isEndToEndConnection;
      }
   }
   return false;
}

void KlcStartCtrlKeepAliveIfNeeded(KlcSession *session)
{
   if (!KlcIsCtrlKeepAliveNeeded(session)) {
      return;
   }
   KlcInstance *instance = session->instance;
   {
      KlcSessionLock guard(session);
      // Checked and set under the lock, so repeated calls register one timer and take one
      // reference.
      if (session->ctrlKeepAliveRunning) {
         return;
      }
      session->ctrlKeepAliveRunning = true;
   }
   auto pollCallback = instance->instanceBe.pollCallback;
   // Starts as a failure, so a missing pollCallback goes through the same clean-up as a refused
   // registration.
   uint32_t status = 1;
   // Taken before registration because the first tick may arrive before the call returns, and poll
   // holds only a bare pointer.
   KlcAddRefSession(session, kKlcTagCtrlKeepAlive, __func__);
   if (pollCallback != nullptr) {
      KlcUnlockAll unlocked(session->lock);
      status = pollCallback(KlcDispatchCtrlKeepAlive, session, KLC_POLL_FLAG_PERIODIC,
                            kKlcCtrlKeepAlivePeriodUs);
   }
   if (status != 0) {
      KLC_ERROR("Failed to start CtrlKeepAlive, instance: %s, session:%p, sessionId: %d, status: "
                "%d\n",
                instance->name.c_str(), static_cast<void *>(session), session->sessionId,
                static_cast<int>(status));
      {
         KlcSessionLock guard(session);
         session->ctrlKeepAliveRunning = false;
      }
      KlcReleaseSession(session, kKlcTagCtrlKeepAlive, __func__);
      return;
   }
   KLC_INFO("Started CtrlKeepAlive, instance: %s, session:%p, sessionId: %d\n",
            instance->name.c_str(), static_cast<void *>(session), session->sessionId);
}

// Counterpart of KlcStartCtrlKeepAliveIfNeeded. Without a running timer it returns at once, so it
// can be called more than once.
void KlcStopCtrlKeepAlive(KlcSession *session)
{
   KlcInstance *instance = session->instance;
   {
      KlcSessionLock guard(session);
      if (!session->ctrlKeepAliveRunning) {
         return;
      }
      session->ctrlKeepAliveRunning = false;
   }
   uint32_t status = 1;
   if (instance->instanceBe.pollRemove != nullptr) {
      KlcUnlockAll unlocked(session->lock);
      status = instance->instanceBe.pollRemove(KlcDispatchCtrlKeepAlive, session,
                                               KLC_POLL_FLAG_PERIODIC);
   }
   if (status != 0) {
      KLC_ERROR("Failed to stop CtrlKeepAlive, instance: %s, session:%p, sessionId: %d, status: "
                "%d\n",
                instance->name.c_str(), static_cast<void *>(session), session->sessionId,
                static_cast<int>(status));
      return;
   }
   KLC_INFO("Stopped CtrlKeepAlive, instance: %s, session:%p, sessionId: %d, ",
            instance->name.c_str(), static_cast<void *>(session), session->sessionId);
   // Dropped only once poll has confirmed the removal; a later tick would otherwise use a session
   // that this reference no longer protects.
   KlcReleaseSession(session, kKlcTagCtrlKeepAlive, __func__);
}

void KlcDispatchCtrlKeepAlive(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   // The conditions are tested at each tick, since back ends and state can change after the start.
   // A tick that fails them sends nothing, but the timer stays registered.
   if (!KlcIsCtrlKeepAliveNeeded(session)) {
      return;
   }
   KlcAsockBackend *be = KlcGetControlAsockBackend(session);
   if (be != nullptr) {
      KlcCtrlKeepAliveSend(be);
      KlcAsockBackendDecRef(be);
   }
}

void KlcCtrlKeepAliveSend(KlcAsockBackend *be)
{
   // Held for the whole function, so it covers both the read of the socket pointer and the send.
   KlcAsockBackendSocketGuard socketGuard(be);
   AsyncSocket *asock = be->asock.load();
   if (asock == nullptr) {
      return;
   }
   // The byte has static storage, so it is still valid if the send finishes after this function
   // returns. A failed send is only logged; the periodic timer tries again at its next tick.
   int err = AsyncSocket_Send(asock, &gKeepAliveByte, 1, KlcCtrlKeepAliveSendCompleteCb, nullptr);
   if (err != ASOCKERR_SUCCESS) {
      KLC_ERROR("Could not send CtrlKeepAlive, asock:%p, err=%d\n", static_cast<void *>(asock),
                err);
   }
}

// ---- DSCP ----

int32_t KlcMultiAsockBackendGetDscpValueToApply(KlcAsockBackend *be, bool agentSide, bool tcp)
{
   KlcSession *session = be->session;
   AsyncSocket *asock = be->asock.load();
   bool known = false;
   // A null socket leaves known false and so ends in the same -1 as an unknown address family.
   bool v4 = asock != nullptr && isIpv4(asock, &known);
   if (!known) {
      KLC_ERROR("Unknown/unsupported AddrFamily: %d\n", asock != nullptr ? -1 : 0);
      return -1;
   }
   const KlcQoSPolicy &p = session->qosPolicy;
   // For example, the agent side sending over TCP on IPv4 gets dscpAOutTCPv4, and the other side
   // gets dscpCOutTCPv4. The value is returned as stored; callers check its range.
   if (agentSide) {
      return v4 ? (tcp ? p.dscpAOutTCPv4 : p.dscpAOutUDPv4)
                : (tcp ? p.dscpAOutTCPv6 : p.dscpAOutUDPv6);
   }
   return v4 ? (tcp ? p.dscpCOutTCPv4 : p.dscpCOutUDPv4) : (tcp ? p.dscpCOutTCPv6 : p.dscpCOutUDPv6);
}

bool KlcMultiAsockBeSetDscpOpt(KlcAsockBackend *be, int32_t dscp)
{
   AsyncSocket *asock = be->asock.load();
   int fd = AsyncSocket_GetFd(asock);
   if (fd < 0) {
      return false;
   }
   bool known = false;
   bool v4 = isIpv4(asock, &known);
   // DSCP fills the upper six bits of the IPv4 TOS or IPv6 traffic class byte, above the two ECN
   // bits. A DSCP of 46 is thus passed as 184.
   int value = dscp << 2;
   int rc = v4 ? setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value)
               : setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value);
   if (rc != 0) {
      KLC_ERROR("%s: setsockopt(IP_TOS) failed, errno %d\n", __func__, errno);
      return false;
   }
   return true;
}

void KlcMultiAsockBeUnsetDscpOpt(KlcAsockBackend *) {}

// Returns true on failure and false once the value is applied, the reverse of
// KlcMultiAsockBeSetDscpOpt.
bool KlcMultiAsockBackendApplyTCPDscpValue(KlcSession *session, bool agentSide)
{
   KlcAsockBackend *be = KlcGetTCPAsockBackend(session);
   if (be == nullptr) {
      KLC_ERROR("[KLC QoSPolicy] No TCP AsockBe Found, can't apply QoS Policy, session: %p, "
                "sessionId: %d.\n",
                static_cast<void *>(session), session->sessionId);
      return true;
   }
   bool failed = true;
   int32_t dscp = KlcMultiAsockBackendGetDscpValueToApply(be, agentSide, true);
   // The -1 for an unknown address family ends here too. Zero is in range and is applied like
   // other values.
   if (dscp < 0 || dscp > 63) {
      // A value outside the six DSCP bits is refused like an unset one.
      KLC_INFO("[KLC QoSPolicy] Invalid Dscp value for TCP AsockBe, No Dscp Value applied, "
               "session: %p, sessionId: %d\n",
               static_cast<void *>(session), session->sessionId);
   } else if (KlcMultiAsockBeSetDscpOpt(be, dscp)) {
      KLC_INFO("[KLC QoSPolicy] QoSPolicy applied to TCP AsockBe, Dscp value applied: %d, "
               "session: %p, sessionId: %d\n",
               dscp, static_cast<void *>(session), session->sessionId);
      failed = false;
   } else {
      KLC_ERROR("[KLC QoSPolicy] KlcMultiAsockBeSetDscpOpt Failed for TCP Asock, can't apply "
                "Dscp value: %d, session: %p, sessionId: %d\n",
                dscp, static_cast<void *>(session), session->sessionId);
   }
   KlcAsockBackendDecRef(be);
   return failed;
}

// Same contract as the TCP version: true means that nothing was applied.
bool KlcMultiAsockBackendApplyUDPDscpValue(KlcSession *session, bool agentSide)
{
   KlcAsockBackend *be = KlcGetTOLMAsockBackend(session);
   if (be == nullptr) {
      KLC_ERROR("[KLC QoSPolicy] No UDP AsockBe Found, can't apply QoS Policy, session: %p, "
                "sessionId: %d.\n",
                static_cast<void *>(session), session->sessionId);
      return true;
   }
   bool failed = true;
   int32_t dscp = KlcMultiAsockBackendGetDscpValueToApply(be, agentSide, false);
   // The range check matters here as well, because the value goes to the socket layer without
   // further tests in this function.
   if (dscp < 0 || dscp > 63) {
      KLC_INFO("[KLC QoSPolicy] Invalid Dscp value for UDP AsockBe, No Dscp Value applied, "
               "session: %p, sessionId: %d\n",
               static_cast<void *>(session), session->sessionId);
   } else if (AsyncSocket_SetOption(be->asock.load(), ASYNC_SOCKET_OPTS_LAYER_BASE, 1, &dscp,
                                    sizeof dscp) == ASOCKERR_SUCCESS) {
      KLC_INFO("[KLC QoSPolicy] QoSPolicy applied to UDP AsockBe, Dscp value applied: %d, "
               "session: %p, sessionId: %d\n",
               dscp, static_cast<void *>(session), session->sessionId);
      failed = false;
   } else {
      KLC_ERROR("[KLC QoSPolicy] AsyncSocket_SetOption Failed for UDP Asock, can't apply Dscp "
                "value: %d, session: %p, sessionId: %d\n",
                dscp, static_cast<void *>(session), session->sessionId);
   }
   // The back end reference from the lookup is dropped on success and on failure alike.
   KlcAsockBackendDecRef(be);
   return failed;
}
