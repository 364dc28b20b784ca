/*
 * A session's bandwidth detector: RTT probes on the control channel every "klc.rttIntervalMS",
 * the byte rate learnt from the peer's acknowledgements (KlcBweEstimator), and the byte budget of
 * every dispatch pass. Every entry point checks for a detector and for the session's switch that
 * disables detection: then queries give 0, events do nothing and Start succeeds. Events take the
 * session lock (recursive); queries read under the caller's lock.
 */
#pragma once

#include "klcBweEstimator.h"
#include "klcProbe.h"

#include <cstdint>

struct KlcSession;
struct KlcNetworkStats;

constexpr double kKlcBwdMinBwFloor = kKlcBweMinRateFloor; // bytes per second
// The detector's implementation: the original one is the only one.
constexpr int32_t kKlcBwdModeOriginal = 1;

enum : uint32_t {
   kKlcBwdPropMinRate = 0,
   kKlcBwdPropMaxRate = 1,
   kKlcBwdPropPeerProbe = 2,
   kKlcBwdPropExtraAckAllowance = 3,
};
// Query flags of the immediate bandwidth.
enum : uint32_t {
   kKlcBwdMultiplier = kKlcBweMultiplier,
   kKlcBwdFloor = kKlcBweFloor,
   kKlcBwdCeiling = kKlcBweCeiling
};

struct KlcBandwidthDetection {
   KlcBandwidthDetection(KlcSession *owner, const KlcBweConfig &config)
       : session(owner), est(config)
   {
      probe.msgCount = config.lowBwProbeMsgCount;
      probe.periodMs = config.lowBwProbeSendPeriodMs;
      probe.msgLen = config.lowBwProbeMsgLen;
   }
   KlcSession *session;
   int32_t mode = kKlcBwdModeOriginal;
   bool started = false;
   bool stopped = false; // stopped at least once: a new start begins with a fresh estimate
   bool rttPollArmed = false;
   bool statsPollArmed = false;
   KlcBweEstimator est;
   KlcBwePacing pacing;
   KlcProbe probe;
};

// Reads the "klc." keys (once) and creates the detector.
KlcBandwidthDetection *KlcBandwidthDetection_Init(KlcSession *session);
void KlcBandwidthDetection_Uninit(KlcBandwidthDetection *bwd);
// Starts the periodic RTT probe and the statistics log (releasing the session lock around their
// registration) and queues the first request. False only without a detector: a failed
// registration is logged, and the detector goes on learning from acknowledgements alone.
bool KlcBandwidthDetection_Start(KlcBandwidthDetection *bwd);
// Stops the RTT probe, the statistics log and a running probe burst (a session whose transport
// comes back starts it again, with a fresh estimate).
void KlcBandwidthDetection_Stop(KlcBandwidthDetection *bwd);
// The session closes: stops the detector and releases the probe channel.
void KlcBandwidthDetection_Close(KlcBandwidthDetection *bwd);
void KlcBandwidthDetection_SetProperty(KlcBandwidthDetection *bwd, uint32_t property, double value);
// Bytes per second (flags: kKlcBwd*); 0 without an active detector.
double KlcBandwidthDetection_GetImmediateBandwidth(const KlcBandwidthDetection *bwd,
                                                   uint32_t flags);
double KlcBandwidthDetection_GetSmoothedBandwidth(const KlcBandwidthDetection *bwd);
// Seconds: the minimum of the RTT history (the smoothed one at least 0.001).
double KlcBandwidthDetection_GetImmediateRTT(const KlcBandwidthDetection *bwd);
double KlcBandwidthDetection_GetSmoothedRTT(const KlcBandwidthDetection *bwd);
double KlcBandwidthGetMultiplier(const KlcBandwidthDetection *bwd);
void KlcBandwidthDetection_OnBytesSent(KlcBandwidthDetection *bwd, uint64_t bytes);
// Call before the session's acknowledged count grows by bytes.
void KlcBandwidthDetection_OnBytesAcked(KlcBandwidthDetection *bwd, uint64_t bytes);
// An RTT request arrived: queue the answer (session lock held).
void KlcBandwidthDetection_OnRttRecv(KlcSession *session);
// An RTT answer arrived (session->peerRttAnswerDelayUs holds its queue time): take a sample.
void KlcBandwidthDetection_OnRttAcked(KlcSession *session);
// Periodic poll: queue an RTT request when none is outstanding and dispatch.
void KlcBandwidthScheduleRTTRequest(void *clientData);
// The byte budget of one dispatch pass (session lock held); UINT64_MAX means no limit, 0 holds
// data back until the interval ends (control traffic bypasses it). bandwidth in bytes/s; stats
// are the transport's own, or null. fresh, when given: whether the budget is a new interval's.
uint64_t KlcGetBytesToSend(KlcSession *session, uint32_t trigger, double bandwidth,
                           const KlcNetworkStats *stats, bool *fresh = nullptr);
// Whether channelId is the bandwidth probe channel.
bool KlcBandwidthDetection_IsBwdChannel(const KlcBandwidthDetection *bwd, uint32_t channelId);
// Periodic poll: the statistics line (rate, multiplier, RTT) when they moved or every 8th call.
void KlcBandwidthStatPollLogger(void *clientData);
// The lowest and highest rate (bytes/s) a detector of the mode allows: 20000 and 0 (no ceiling)
// for the original mode, 0 and 0 for any other.
double KlcBandwidthDetection_GetMinBwFloor(int32_t mode);
double KlcBandwidthDetection_GetMaxBwCeil(int32_t mode);
// The same for the session's detector; 0 without one or with detection disabled. Callable with
// the instance lock held: it is released around taking the session lock.
double KlcBandwidthDetection_GetSessionMinBwFloor(KlcSession *session);
double KlcBandwidthDetection_GetSessionMaxBwCeil(KlcSession *session);
// The debug dump of every field of the detector and its estimator at the info level (see
// KlcBweEstimator::Dump); the caller holds the session lock.
void KlcBandwidthDetection_DumpInfo(const KlcBandwidthDetection *bwd, const char *tag, int indent);
