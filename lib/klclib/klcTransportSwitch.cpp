// The data transport switch: policy, start and stop, the periodic check and its decision steps.

#include "klcTransportSwitch.h"

#include "klcAsockBackend.h"
#include "klcBandwidth.h"
#include "klcDebug.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcSession.h"
#include "klcTransport.h"

#include <algorithm>

namespace {

// Lower bound for the check period. KlcDataTransportSwitch_SetSwitchingPolicy raises shorter
// periods to it, so a tiny or zero period cannot make the poll spin.
constexpr double kMinPeriodMs = 1000;
// Policy limits are in kilobits per second while the statistics are compared in bytes per second:
// 1000 bits / 8 = 125, so a limit of 800 becomes 100000.
constexpr double kKbpsToBytes = 125;
constexpr double kLossFloorPct = 2;

// Called from the poll callback after its lock scope has ended, because the registration takes the
// session lock itself. The result is dropped: a refused registration simply ends the periodic
// check.
void rearm(KlcSession *session)
{
   KlcRegisterDataTransportSwitchPollCb(session);
}

} // namespace

// Fractions are cut off by the integer casts, so a period of 1500.7 travels as 1500 and a round
// trip through KlcSwitchPolicyFromWire does not restore it.
KlcSwitchPolicyWire KlcSwitchPolicyToWire(const KlcTransportSwitchPolicy &p)
{
   KlcSwitchPolicyWire w{};
   w.switchPeriodMs = static_cast<uint32_t>(p.dataTransportSwitchCbPeriodMS);
   w.tolmToTcpBandwidthKbps = static_cast<uint32_t>(p.tolmToTcpBwKbps);
   w.tolmToTcpPacketLossPct = static_cast<uint32_t>(p.tolmToTcpPktLossPercentage);
   w.tolmToTcpRttMs = static_cast<uint32_t>(p.tolmToTcpRttMS);
   w.tolmToTcpRttVariancePct = static_cast<uint32_t>(p.tolmToTcpRttVarPercentage);
   w.tcpToTolmBandwidthKbps = static_cast<uint32_t>(p.tcpToTolmBwKbps);
   w.tcpToTolmRttVariancePct = static_cast<uint32_t>(p.tcpToTolmRttVarPercentage);
   w.tcpToTolmRttMs = static_cast<uint32_t>(p.tcpToTolmRttMS);
   w.tolmToTcpThresholdCount = static_cast<uint16_t>(p.tolmToTcpThreshold);
   w.tcpToTolmThresholdCount = static_cast<uint16_t>(p.tcpToTolmThreshold);
   w.switchingAlwaysEnabled = p.isSwitchingAlwaysEnabled != 0 ? 1 : 0;
   // The cap is signed because -1 means no limit. It travels as its 16-bit pattern, so -1 is sent
   // as 65535, and reserved then carries 0xFF as the sign extension.
   auto max = static_cast<int16_t>(p.switchCountMax);
   w.maxSwitches = static_cast<uint16_t>(max);
   w.reserved = max < 0 ? 0xFF : 0;
   return w;
}

KlcTransportSwitchPolicy KlcSwitchPolicyFromWire(const KlcSwitchPolicyWire &w)
{
   KlcTransportSwitchPolicy p{};
   p.dataTransportSwitchCbPeriodMS = w.switchPeriodMs;
   p.tolmToTcpBwKbps = w.tolmToTcpBandwidthKbps;
   p.tolmToTcpPktLossPercentage = w.tolmToTcpPacketLossPct;
   p.tolmToTcpRttMS = w.tolmToTcpRttMs;
   p.tolmToTcpRttVarPercentage = w.tolmToTcpRttVariancePct;
   p.tcpToTolmBwKbps = w.tcpToTolmBandwidthKbps;
   p.tcpToTolmRttVarPercentage = w.tcpToTolmRttVariancePct;
   p.tcpToTolmRttMS = w.tcpToTolmRttMs;
   p.tolmToTcpThreshold = w.tolmToTcpThresholdCount;
   p.tcpToTolmThreshold = w.tcpToTolmThresholdCount;
   p.isSwitchingAlwaysEnabled = w.switchingAlwaysEnabled;
   // Going back through int16_t restores the sign: 65535 becomes -1 again, which the decision code
   // compares against to recognise "no limit".
   p.switchCountMax = static_cast<int16_t>(w.maxSwitches);
   return p;
}

// Stores a copy of the policy in a new switch object owned by the session until
// KlcDestroyDataTransportSwitch. A second call fails and leaves the first policy in force. Nothing
// is polled until KlcDataTransportSwitch_Start.
bool KlcDataTransportSwitch_SetSwitchingPolicy(KlcSession *session,
                                               const KlcTransportSwitchPolicy &policy)
{
   KlcSessionLock guard(session);
   if (session->dataTransportSwitch != nullptr) {
      KLC_ERROR("KlcSession already has SwitchPolicy configured. SwitchPolicy can be set only "
                "once for a Session's lifetime.\n");
      return false;
   }
   auto *s = new KlcDataTransportSwitch();
   s->policy = policy;
   // Only the period is adjusted: 250 ms becomes 1000 ms, 5000 ms stays as it is. The other limits
   // are kept as given.
   s->policy.dataTransportSwitchCbPeriodMS =
       std::max(policy.dataTransportSwitchCbPeriodMS, kMinPeriodMs);
   session->dataTransportSwitch = s;
   return true;
}

bool KlcDataTransportSwitch_GetSwitchingPolicy(KlcSession *session,
                                               KlcTransportSwitchPolicy *policy)
{
   KlcSessionLock guard(session);
   if (session->dataTransportSwitch == nullptr) {
      KLC_ERROR("KlcSession's DataTransportSswitch hasn't Started. Use KlcDataTransportSwitch_Start() "
                "first, session: %p.\n",
                static_cast<void *>(session));
      return false;
   }
   *policy = session->dataTransportSwitch->policy;
   return true;
}

// Needs an established session with a policy already set. Prepares the switch state under the
// lock, then arms the first poll. Once KlcDataTransportSwitch_Stop has run, the registration at
// the end refuses, so this returns false even when the checks above it pass.
bool KlcDataTransportSwitch_Start(KlcSession *session)
{
   {
      KlcSessionLock guard(session);
      if (session->state != kKlcSessionEstablished) {
         KLC_ERROR("Session: %p is not established, state: %d.\n", static_cast<void *>(session),
                   static_cast<int>(session->state));
         return false;
      }
      KlcDataTransportSwitch *s = session->dataTransportSwitch;
      if (s == nullptr) {
         KLC_ERROR("KlcSession::dataTransportSwitch is not initialized, session: %p.\n",
                   static_cast<void *>(session));
         return false;
      }
      KlcAsockBackend *ctrl = KlcGetControlAsockBackend(session);
      // Selects which test KlcDataTransportTcpToTolmSwitchNeeded applies: true when a control
      // backend exists and its connection is not end to end. Without a control backend it is
      // false.
      s->isKlcBweUsedForTcp = ctrl != nullptr && !ctrl->desc.isEndToEndConnection;
      if (ctrl != nullptr) {
         // The lookup hands out a reference, which has to be given back once the descriptor has
         // been read.
         KlcAsockBackendDecRef(ctrl);
      }
      // Start decides the flag afresh, so a request made through
      // KlcDataTransportsSwitch_ForceSwitch before Start does not survive. With two backends and
      // TCP active, the first check that has statistics is made to switch away from TCP.
      s->forceSwitch = false;
      if (session->numAsockBackends == 2 && KlcIsActiveAsockBackendTCP(session)) {
         KLC_INFO("%s: Requesting a ForceSwitch, session: %p.\n", __func__,
                  static_cast<void *>(session));
         s->forceSwitch = true;
      }
      const KlcTransportSwitchPolicy &p = s->policy;
      KLC_INFO("%s: DataTransportSwitch Started for KlcSession: %p, isKlcBweUsed for TCP: %s, "
               "dataTransportSwitchCbPeriodMS: %.2f, tolmToTcp Bw in Kbps: %.2f, tolmToTcp Bw in "
               "KBps: %.2f, tolmToTcp PktLossPercentage: %.2f, tolmToTcp RttMS: %.2f, tolmToTcp "
               "RttVarPercentage: %.2f, \n",
               __func__, static_cast<void *>(session), KlcBoolText(s->isKlcBweUsedForTcp),
               p.dataTransportSwitchCbPeriodMS, p.tolmToTcpBwKbps, p.tolmToTcpBwKbps / 8,
               p.tolmToTcpPktLossPercentage, p.tolmToTcpRttMS, p.tolmToTcpRttVarPercentage);
      KLC_INFO("%s: tcpToTolm Bw in Kbps: %.2f, tcpToTolm Bw in KBps: %.2f, tcpToTolm "
               "RttVarPercentage: %.2f, tcpToTolm RttMS: %.2f, tolmToTcp Threshold: %u, tcpToTolm "
               "Threshold: %u, isSwitchingAlwaysEnabled: %s, switchCountMax: %d. \n",
               __func__, p.tcpToTolmBwKbps, p.tcpToTolmBwKbps / 8, p.tcpToTolmRttVarPercentage,
               p.tcpToTolmRttMS, p.tolmToTcpThreshold, p.tcpToTolmThreshold,
               KlcBoolText(p.isSwitchingAlwaysEnabled != 0), p.switchCountMax);
   }
   return KlcRegisterDataTransportSwitchPollCb(session);
}

// Stops for the rest of the session's life, since switchStopped stays set. The result tells
// whether a policy had been set, not whether a poll was running.
bool KlcDataTransportSwitch_Stop(KlcSession *session)
{
   bool had;
   {
      KlcSessionLock guard(session);
      had = session->dataTransportSwitch != nullptr;
   }
   KlcUnregisterDataTransportSwitchPollCb(session);
   return had;
}

// Only leaves a request; the switch itself happens in a later poll. The request stays pending
// while the session has no backends or its statistics cannot be read, and it is used up by the
// first check that gets past both.
bool KlcDataTransportsSwitch_ForceSwitch(KlcSession *session)
{
   KlcSessionLock guard(session);
   bool ok = session->dataTransportSwitch != nullptr;
   if (ok) {
      session->dataTransportSwitch->forceSwitch = true;
   }
   KLC_INFO("Request to do a ForceSwitch: %s.\n", ok ? "Succeeded" : "Failed");
   return ok;
}

// Gives the session its full allowance again. This helps only before the cap has been reached: at
// the cap the poll callback sets switchStopped, which a reset does not clear.
void KlcDataTransportSwitch_ResetCurrentSwitchCount(KlcSession *session)
{
   KlcSessionLock guard(session);
   if (session->dataTransportSwitch != nullptr) {
      session->dataTransportSwitch->switchCount = 0;
   }
}

// Arms one poll; the callback arms the next one itself. Returns true if a poll is now pending,
// including one that was armed before, and false after a stop, without a policy or when the
// registration fails.
bool KlcRegisterDataTransportSwitchPollCb(KlcSession *session)
{
   uint64_t periodUs;
   {
      KlcSessionLock guard(session);
      if (session->switchStopped) {
         KLC_INFO("%s: Session %p (sessionId %d): Data transport switch cannot restart once "
                  "stopped\n",
                  __func__, static_cast<void *>(session), session->sessionId);
         return false;
      }
      if (session->switchPollArmed || session->dataTransportSwitch == nullptr) {
         return session->switchPollArmed;
      }
      // The policy holds milliseconds and the poll takes microseconds: the minimum of 1000 ms
      // gives 1000000.
      periodUs =
          static_cast<uint64_t>(session->dataTransportSwitch->policy.dataTransportSwitchCbPeriodMS *
                                1000);
      // Set before the lock is released, so that a second caller sees the poll as armed and does
      // not register another one. It is taken back below if the registration fails.
      session->switchPollArmed = true;
   }
   if (!KlcSessionRegisterPoll(session, KlcDataTransportSwitchPollCb, periodUs,
                               kKlcTagTransportSwitchPollCb, "KlcDataTransportSwitchPollCb")) {
      KlcSessionLock guard(session);
      session->switchPollArmed = false;
      return false;
   }
   return true;
}

void KlcUnregisterDataTransportSwitchPollCb(KlcSession *session)
{
   bool armed;
   {
      KlcSessionLock guard(session);
      // Set before the poll is removed, so a callback that is already on its way finds it and
      // bails out instead of arming another poll.
      session->switchStopped = true;
      armed = session->switchPollArmed;
   }
   // The flag is cleared here only if the poll was really removed. Otherwise it is left to the
   // callback, which clears it as its first step under the lock.
   if (armed && KlcSessionUnregisterPoll(session, KlcDataTransportSwitchPollCb,
                                         kKlcTagTransportSwitchPollCb)) {
      KlcSessionLock guard(session);
      session->switchPollArmed = false;
   }
}

// Jitter as a percentage of the round trip time: 0.01 over 0.05 gives 20. A round trip time of
// zero yields 0 rather than a division by zero, which counts as a steady link.
double KlcGetRttVariancePercentage(const KlcNetworkStats &stats)
{
   return stats.rtt == 0 ? 0 : stats.jitter / stats.rtt * 100;
}

// Asks for threshold consecutive checks that meet the condition, so one odd sample does not cause
// a switch. With a threshold of 3, the results yes, yes, no, yes, yes, yes act on the sixth check;
// 0 and 1 both act on the first. Both directions share the counter, and it restarts from zero
// after acting. The caller holds the session lock.
bool KlcDataTransportShouldActOnSwitch(KlcSession *session, bool condition, uint32_t threshold)
{
   KlcDataTransportSwitch *s = session->dataTransportSwitch;
   if (!condition) {
      s->consecutiveCount = 0;
      return false;
   }
   s->consecutiveCount++;
   if (s->consecutiveCount >= threshold) {
      s->consecutiveCount = 0;
      return true;
   }
   return false;
}

bool KlcDataTransportTcpToTolmSwitchNeeded(KlcSession *session, const KlcNetworkStats &stats)
{
   KlcDataTransportSwitch *s = session->dataTransportSwitch;
   const KlcTransportSwitchPolicy &p = s->policy;
   double bytes = p.tcpToTolmBwKbps * kKbpsToBytes;
   // Low bandwidth alone is not enough, as an idle or small link may still respond quickly; the
   // round trip time must be high too. It is held in seconds, hence the factor 1000 against the
   // millisecond limit.
   bool slow = stats.bandwidth <= bytes && stats.rtt * 1000 >= p.tcpToTolmRttMS;
   bool condition;
   if (s->isKlcBweUsedForTcp) {
      condition = slow;
   } else {
      // Here an unsteady link is a second reason to leave TCP, but jitter counts only together
      // with loss above kLossFloorPct; loss of exactly 2 percent does not qualify.
      condition = (KlcGetRttVariancePercentage(stats) >= p.tcpToTolmRttVarPercentage &&
                   stats.packetLoss > kLossFloorPct) ||
                  slow;
   }
   return KlcDataTransportShouldActOnSwitch(session, condition, p.tcpToTolmThreshold);
}

bool KlcDataTransportTolmToTcpSwitchNeeded(KlcSession *session, const KlcNetworkStats &stats)
{
   const KlcTransportSwitchPolicy &p = session->dataTransportSwitch->policy;
   // Moving to TCP needs all four measures within their limits at once, whereas leaving it takes
   // only one of the reasons above. A single bad measure restarts the consecutive count.
   bool condition = KlcGetRttVariancePercentage(stats) <= p.tolmToTcpRttVarPercentage &&
                    stats.bandwidth >= p.tolmToTcpBwKbps * kKbpsToBytes &&
                    stats.rtt * 1000 <= p.tolmToTcpRttMS &&
                    stats.packetLoss <= p.tolmToTcpPktLossPercentage;
   return KlcDataTransportShouldActOnSwitch(session, condition, p.tolmToTcpThreshold);
}

// Decides in order of priority: forced request, cap, always-enabled policy, then the measured
// statistics. The caller must hold the session lock and have checked that the switch object
// exists.
bool KlcDataTransportSwitchNeeded(KlcSession *session, const KlcNetworkStats &stats)
{
   KlcDataTransportSwitch *s = session->dataTransportSwitch;
   if (s->forceSwitch) {
      KLC_INFO("ForceSwitch for KlcSssion: %p.\n", static_cast<void *>(session));
      // A request is good for one switch. It returns before the cap is examined and before
      // switchCount is raised, so forced switches neither obey the cap nor use it up.
      s->forceSwitch = false;
      return true;
   }
   const KlcTransportSwitchPolicy &p = s->policy;
   // Asks whether one more switch would exceed the cap: with a cap of 3, a count of 2 passes (3 >
   // 3 is false) and a count of 3 is refused. The 64-bit operands keep the sum from wrapping.
   if (p.switchCountMax != -1 &&
       static_cast<int64_t>(s->switchCount) + 1 > static_cast<int64_t>(p.switchCountMax)) {
      return false;
   }
   // Statistics are ignored in this mode, so the transport alternates on each check until the cap
   // is reached.
   if (p.isSwitchingAlwaysEnabled != 0) {
      s->switchCount++;
      return true;
   }
   bool needed = KlcIsActiveAsockBackendTCP(session)
                     ? KlcDataTransportTcpToTolmSwitchNeeded(session, stats)
                     : KlcDataTransportTolmToTcpSwitchNeeded(session, stats);
   if (needed) {
      s->switchCount++;
   }
   return needed;
}

// One periodic check: reads the statistics, decides, flips the active backend and arms the next
// poll. It goes on polling when there are no backends or the statistics fail, as both may change
// by the next period.
void KlcDataTransportSwitchPollCb(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   bool again = true;
   {
      KlcSessionLock guard(session);
      // This poll has fired, so it is no longer pending. If the flag stayed set, the registration
      // in rearm would take the poll as armed and return without registering one.
      session->switchPollArmed = false;
      KlcDataTransportSwitch *s = session->dataTransportSwitch;
      if (session->switchStopped || s == nullptr) {
         KLC_DEBUG("%s: KlcSession %p (sessionId %d): Data transport is being stopped, bailing "
                   "out\n",
                   __func__, static_cast<void *>(session), session->sessionId);
         again = false;
      } else if (session->numAsockBackends == 0) {
         KLC_DEBUG("%s: KlcSession: %p has no AsockBackends, DataTransportSwitch is Not "
                   "Applicable currently.\n",
                   __func__, static_cast<void *>(session));
      } else {
         KlcNetworkStats stats{};
         uint32_t status = KlcGetNetworkStatsFromTransportBe(session, &stats);
         bool haveStats = true;
         // A transport without statistics of its own falls back to the session's bandwidth
         // detection, if there is one. That supplies only bandwidth and round trip time; jitter
         // and loss keep their initial values.
         if (status == KLC_STATUS_NOT_FOUND) {
            stats = KlcNetworkStats{};
            if (session->bwd != nullptr) {
               stats.bandwidth = KlcBandwidthDetection_GetImmediateBandwidth(
                   session->bwd, kKlcBwdMultiplier | kKlcBwdFloor);
               stats.rtt = KlcBandwidthDetection_GetSmoothedRTT(session->bwd);
            }
         } else if (status != KLC_STATUS_SUCCESS) {
            KLC_ERROR("%s: Failed to get NetworkStats.\n", __func__);
            haveStats = false;
         }
         if (haveStats && KlcDataTransportSwitchNeeded(session, stats)) {
            if (session->numAsockBackends == 2 && session->activeIndex >= 0) {
               bool tcp = KlcIsActiveAsockBackendTCP(session);
               KLC_INFO("%s: Switching %s for session: %p, sessionId: %d\n", __func__,
                        tcp ? "TCP -> TOLM" : "TOLM -> TCP", static_cast<void *>(session),
                        session->sessionId);
               // With exactly two backends, the index moves between 0 and 1. The direction was
               // worked out for the log beforehand, since afterwards the active backend is the
               // other one.
               session->activeIndex = 1 - session->activeIndex;
            } else {
               KLC_INFO("%s: KlcSession: %p has %d AsockBackends, activeAsockBackendIndex %d, "
                        "DataTransportSwitch is Not Applicable.\n",
                        __func__, static_cast<void *>(session),
                        static_cast<int>(session->numAsockBackends), session->activeIndex);
            }
         }
         // Once the count equals the cap, further polls could not switch on their own, so polling
         // ends for good. A cap of 2 stops in the poll that counts the second switch; a cap of 0
         // stops in the first poll that has statistics.
         if (haveStats && s->policy.switchCountMax != -1 &&
             static_cast<int64_t>(s->switchCount) == s->policy.switchCountMax) {
            session->switchStopped = true;
            again = false;
         }
      }
   }
   if (again) {
      rearm(session);
   }
   // Gives back the session reference under the tag the poll was registered with. It comes last,
   // after the lock scope and rearm, because both still use the session.
   KlcReleaseSession(session, kKlcTagTransportSwitchPollCb, __func__);
}

// Takes no lock, so the caller must make sure that no poll callback or other user of the switch is
// still running. Calling it without a policy set, or twice, does nothing.
void KlcDestroyDataTransportSwitch(KlcSession *session)
{
   delete session->dataTransportSwitch;
   session->dataTransportSwitch = nullptr;
}
