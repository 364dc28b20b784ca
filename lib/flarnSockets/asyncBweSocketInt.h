/*
 * The bandwidth-estimating socket's object and the steps its parts share: the unit engine
 * (receive and send), the estimation (packet records, rate samples, RTT, loss, window, timer)
 * and the congestion controller. Everything runs under the socket's lock on its poll class;
 * times are seconds of the monotonic clock and every step that needs one takes it as `now`.
 */
#pragma once

#include "asyncBweSocket.h"
#include "asyncSocketBase.h"
#include "asyncSocketNetworkStats.h"
#include "windowedFilter.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

/* ---- Constants of the unit format and the engine ---- */

constexpr uint32_t kBwePacketBytes = 1210;     /* payload of one packet */
constexpr uint32_t kBweMaxUnitPayload = 4095;  /* bits 11..0 of a data unit */
constexpr uint32_t kBweMaxAckCount = 255;      /* bits 7..0 of an acknowledgement unit */
constexpr uint32_t kBweRecvBufBytes = 65536;   /* one transport read */
constexpr uint32_t kBweChunkBytes = 16300;     /* the batching chunk */
/* The largest output buffer: four chunks with their headers, so that a full token bucket goes
 * to the transport as one write (the units in it are the same as in four smaller buffers). */
constexpr uint32_t kBweOutBufMaxBytes = 65344;
constexpr uint32_t kBweOutBufSlackBytes = 125; /* room for the debts in an output buffer */
constexpr uint32_t kBweDelayedAckMax = 8;      /* packet acks held back at most */
constexpr double kBweGranularitySec = 0.00025; /* pacing granularity */
constexpr double kBweMinKeepAliveSec = 20.0;
constexpr double kBweMinStatsLogSec = 1.0;
constexpr uint32_t kBweRingSlots = 2048;
constexpr uint32_t kBweTransportUnsentBytes = 131072; /* TCP_NOTSENT_LOWAT of a TCP transport */
constexpr double kBweTimerPeriodSec = 0.1;

constexpr uint16_t kBweUnitAck = 0x8000;
constexpr uint16_t kBweUnitProbing = 0x4000;
constexpr uint16_t kBweUnitAtDepth = 0x2000;
constexpr uint16_t kBweUnitAckRequest = 0x1000;
constexpr uint16_t kBweUnitLengthMask = 0x0fff;
constexpr uint16_t kBweUnitCountMask = 0x00ff;

/* Signed distance from b to a of 32-bit sequence numbers. */
inline int32_t bweSeqDiff(uint32_t a, uint32_t b)
{
   return static_cast<int32_t>(a - b);
}

/* ---- Estimation records (packet ring, rate sample) ---- */

struct BwePacketRecord {
   double sendTime;
   double ackTime;
   uint64_t bytesSent; /* bytes sent so far, this packet included */
   uint32_t inflightBefore;
   uint32_t size;
   uint32_t seq;
   uint8_t acked;
   uint8_t processed;
   uint8_t appLimited;
   uint8_t cwndLimited;
   uint8_t rttProbeLimited;
   double firstSendTime; /* the delivered state at send */
   double deliveredTime;
   uint16_t deliveredCount;
   uint64_t deliveredBytes;
   uint32_t deliveredSeq;
   bool occupied; /* the slot holds the record of seq */
};

struct BweRateSample {
   uint32_t priorSeq;
   uint32_t seq;
   uint8_t valid;
   uint8_t appLimited;
   uint8_t cwndLimited;
   uint8_t rttProbeLimited;
   uint8_t lateInInterval;
   uint32_t deliveredPackets;
   uint32_t deliveredBytes;
   double interval;
   double sendBandwidth;
   double bandwidth;
};

/* The measuring half: sequencing, rate samples, RTT, loss, pacing and the 100 ms timer. */
struct BweEstimation {
   /* sequencing */
   uint32_t nextSeq = 0; /* the last sequence given out */
   uint32_t sndUna = 0;  /* the last sequence acknowledged */
   uint32_t highestAcked = 0;
   uint16_t ackedCount = 0;
   uint16_t ackedCountRoundEnd = 0;
   uint32_t processCursor = 0; /* the last record processed */
   uint32_t refCursor = 0;     /* before the oldest processed record still held */
   uint32_t freeCursor = 0;
   uint32_t packetsInFlight = 0;
   uint32_t packetsDiscarded = 0;
   uint64_t bytesSent = 0;
   uint64_t bytesAcked = 0;
   uint32_t maxInFlight = 0;
   /* delivered state */
   double dFirstSendTime = 0;
   double dDeliveredTime = 0;
   uint16_t dCount = 0;
   uint64_t dBytes = 0;
   uint32_t dSeq = 0;
   /* limitation notes */
   bool appLimited = false;
   uint32_t appLimitedSeq = 0;
   bool cwndLimited = false;
   uint32_t cwndLimitedSeq = 0;
   bool rttProbeLimited = false;
   uint32_t rttProbeLimitedSeq = 0;
   /* send-rate sample */
   bool srStarted = false;
   uint64_t srByteMark = 0;
   double srTimeMark = 0;
   double srRate = 7000;
   bool srAppLimited = false;
   bool srPrevAppLimited = false;
   /* RTT */
   double rawSrtt = 0;
   double rawVar = 0;
   bool haveRtt = false;
   double srtt = 0.1;
   double rttvar = 0.025;
   double rto = 1;
   /* loss */
   double lossLate = 1;
   double lossAcked = 9;
   double lossDecayTime = 0;
   uint32_t latePackets = 0;
   /* probes */
   double probeSendTime = 0;
   bool probing = false; /* the controller's flags, sent in every header */
   bool atDepth = false;
   bool peerProbing = false;
   bool peerAtDepth = false;
   /* pacing */
   double pacingRate = 20; /* packets per second */
   double bucketCapacity = 0;
   double tokens = 0;
   double lastRefill = 0;
   /* timer */
   bool running = false;
   bool timerOn = false;
   bool idle = false;
   double lastAckCheck = 0;
   double lastProbeTime = 0;
   double lastDeliveryMark = 0;
   uint64_t deliveryMarkBytes = 0;
   double deliveryKbps = 0;
   double nextStatsTime = 0;
   double lastStatsTime = 0;
   std::unique_ptr<std::array<BwePacketRecord, kBweRingSlots>> ring;
};

/* The congestion controller's state. */
struct BweCongestion {
   uint32_t mode = 0;
   uint32_t prevMode = 0;
   uint32_t prevPrevMode = 0;
   WindowedFilter shortMinRtt{};
   WindowedFilter longMinRtt{};
   WindowedFilter minInflight{};
   WindowedFilter maxBwA{};
   WindowedFilter maxBwB{};
   WindowedFilter maxBwC{};
   uint32_t roundSeq = 0;
   uint32_t roundPackets = 0;
   uint32_t roundStartMode = 0;
   uint32_t growthRounds = 0;
   bool countedThisRound = false;
   bool fullSampleThisRound = false; /* a sample neither app- nor probe-limited */
   uint32_t flatRounds = 0;          /* such rounds since the last 25 % rise */
   double fullBw = 7000;
   double fullBwC = 7000;
   uint32_t growthAtFullBw = 0;
   double bdp = 2;
   double cwnd = 2;
   double targetCwnd = 2;
   double extra = 0;
   double cwndGain = 0;
   double pacingGain = 0;
   double reprobeGain = 1;
   double cycleStart = 0;
   double cycleGain = 1.0;
   uint32_t cycleIndex = 0;
   uint32_t cycleOffset = 0;
   int32_t random = 0;
   uint32_t cycleStartSeq = 0;
   uint32_t probeEndSeq = 0;
   double probeCwnd = 2;
   double lastProbeRtt = 0;
   double bwEstimate = 7000;
   double lastBwUpdate = 0;
   double lastIdleHandling = 0;
   double lastRtt = 0;
   double smoothedMinRtt = 0;
   double rttVar = 0;
   double rttThreshold = 0;
};

/* One of the owner's buffers in the send queue. */
struct BweOwnerBuf {
   void *buf;
   int len;
   int taken; /* bytes framed into units so far */
   AsyncSocketSendCb fn;
   void *clientData;
};

struct AsyncBweSocket;

/* One output buffer handed to the transport, with the owner buffers it completes. */
struct BweOutBuf {
   AsyncBweSocket *sock;
   uint32_t len;
   std::vector<BweOwnerBuf> completions;
   std::unique_ptr<uint8_t[]> bytes; /* room for the cap the drain chose */
};

struct BwePayloadPiece {
   const uint8_t *data; /* inside the receive buffer */
   uint32_t len;
};

struct BweCounters {
   uint64_t dataUnitsSent, dataUnitsRecv;
   uint64_t payloadBytesSent, payloadBytesRecv;
   uint64_t acksSent, acksRecv;
   uint32_t probesSent, probesRecv;
   uint32_t probeAcksSent, probeAcksRecv;
   uint32_t keepAlives;
   uint32_t budgetZero, windowZero, transportFull;
   uint64_t sends;
};

struct AsyncBweSocket {
   AsyncSocket base{}; /* first: the AsyncSocket handle points here */
   AsyncSocket *transport = nullptr;
   AsyncBweSocketOptionsStatic opts{};

   /* receive side */
   std::unique_ptr<uint8_t[]> recvBuf;
   std::vector<BwePayloadPiece> payloads;
   uint64_t payloadBytes = 0; /* buffered, not yet delivered */
   size_t payloadIndex = 0;
   uint32_t payloadOffset = 0;
   bool inPayload = false;
   uint32_t payloadLeft = 0;
   bool unitEndsPacket = false;
   uint8_t headerByte = 0;
   bool headerSplit = false;
   int lastReadBytes = 0;
   double lastReadTime = 0;
   bool delivering = false;
   bool transportRecvArmed = false;

   /* send side */
   std::deque<BweOwnerBuf> queue; /* oldest first */
   uint64_t queuedBytes = 0;      /* not yet framed */
   int closeFlushMs = 0;
   bool lowLatency = false;
   uint32_t sendsInFlight = 0;
   bool sendTimerArmed = false;
   bool sendTimerZero = false;
   double sendTimerDue = 0;
   bool deferredOnFull = false; /* the timer waits for the transport's buffer to drain */
   bool draining = false;
   bool warnNoEstimation = true;
   double smoothedSendInterval = 0;
   double lastDrainTime = 0;
   double timerLateness = 0;
   uint64_t transportBytes = 0; /* handed to the transport and written */

   /* acknowledgement debts */
   uint32_t packetAcksOwed = 0;
   uint32_t probeAcksOwed = 0;
   uint32_t probesOwed = 0;
   uint32_t debts = 0;
   bool delayedAck = false;
   double delayedAckStart = 0;
   double lastSendTime = 0;

   BweCounters counters{};
   BweEstimation est;
   BweCongestion cc;
};

inline AsyncBweSocket *bweSocket(AsyncSocket *asock)
{
   return reinterpret_cast<AsyncBweSocket *>(asock);
}

/* The monotonic clock in seconds. */
double bweNow();
/* The wrapper's id and the transport's descriptor, for "BweSock: %d (%d)". */
int bweId(const AsyncBweSocket *s);
int bweFd(AsyncBweSocket *s);
/* The transport reports its send buffer full (no such operation: not full). */
bool bweTransportFull(AsyncBweSocket *s);
/* The queued owner bytes not yet framed. */
inline uint64_t bwePending(const AsyncBweSocket *s)
{
   return s->queuedBytes;
}
/* Reports code through the wrapper's error path unless already reported or not connected. */
void bweReportError(AsyncBweSocket *s, int code);

/* ---- Receive engine ---- */

int bweRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb fn,
            void *clientData);
/* Copies buffered payload into the owner's receive and dispatches it (re-entry returns 0). */
int bweDeliver(AsyncBweSocket *s);
/* Parses n bytes of the receive buffer into payload pieces, debts and acknowledgements. */
void bweParseUnits(AsyncBweSocket *s, const uint8_t *bytes, uint32_t n, double now);
/* Forgets the buffered payload. */
void bweClearPayload(AsyncBweSocket *s);
/* Cancels the transport receive; clears the armed flag when that worked. */
int bweCancelTransportRecv(AsyncBweSocket *s);

/* ---- Send engine ---- */

int bweSend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb fn, void *clientData);
/* Frames the debts and queued bytes into units and hands them to the transport. */
int bweDrain(AsyncBweSocket *s, bool flush);
/* bweDrain with a failure reported through the wrapper's error path. */
void bweDrainAndReport(AsyncBweSocket *s, const char *fmt);
/* AsyncBweSocketArmSendPollCb: the pacing timer. */
int AsyncBweSocketArmSendPollCb(AsyncBweSocket *s, bool immediate);
/* Arms the send timer for delaySec (a hold-back), under the same rules for a pending timer. */
int bweArmSendTimerAfter(AsyncBweSocket *s, double delaySec);
/* Removes an armed send timer and its reference. */
void bweRemoveSendTimer(AsyncBweSocket *s);
/* Hands every queued owner buffer back with 0 bytes (close, cancel for close). */
void bweCompleteQueued(AsyncBweSocket *s);
int bweFlush(AsyncSocket *asock, int timeoutMS);
/* Recomputes the sum of the acknowledgement debts. */
inline void bweUpdateDebts(AsyncBweSocket *s)
{
   s->debts = s->packetAcksOwed + s->probeAcksOwed + s->probesOwed;
}

/* ---- Estimation ---- */

int BweSocketEstimationInit(AsyncBweSocket *s, double now);
int BweSocketEstimationStart(AsyncBweSocket *s, double now);
void BweSocketEstimationStop(AsyncBweSocket *s, double now);
void BweSocketEstimationDestroy(AsyncBweSocket *s);
void BweSocketOnPacketSent(AsyncBweSocket *s, uint32_t size, double now);
void BweSocketOnRecvAckPacket(AsyncBweSocket *s, uint32_t count, bool peerAtDepth, double now);
uint32_t BweSocketGetSendWindow(AsyncBweSocket *s);
double BweSocketGetLossEstimate(const AsyncBweSocket *s);
void BweSocketOnAppLimited(AsyncBweSocket *s);
void BweSocketPacketListNoteCwndLimited(AsyncBweSocket *s);
void BweSocketPacketListNoteRttProbeLimited(AsyncBweSocket *s);
void BweSocketNoteProbeRttState(AsyncBweSocket *s, bool probing, bool atDepth);
void BweSocketNotePeerProbeRttState(AsyncBweSocket *s, bool probing, bool atDepth, double now);
int BweSocketGetNetworkStats(AsyncBweSocket *s, AsyncSocketNetworkStats *stats);
/* The send-rate sample, from the running total of bytes the transport wrote. */
void bweUpdateSendRate(AsyncBweSocket *s, uint64_t totalBytes, double now);
/* Refills the token bucket and returns the budget in bytes. */
uint32_t bweRefillBudget(AsyncBweSocket *s, double now);
/* The estimation timer's work at now (registered every 100 ms while running). */
void bweEstimationTick(AsyncBweSocket *s, double now);
/* "%s: %u..%u (%.1fms) sendBw %.1f bw %.1f %s%s%s%s\n" or the invalid form, as a string. */
void BweSocketBandwidthSample_Print(const char *prefix, const BweRateSample *sample, char *out,
                                    size_t outSize);

/* ---- Congestion control ---- */

enum BweMode : uint32_t {
   kBweStartup = 0,
   kBweDrain = 1,
   kBweGainCycle = 2,
   kBweProbeRtt = 3,
   kBweReprobe = 4,
};

void BweSocketCCInit(AsyncBweSocket *s, double now);
void BweSocketCCStop(AsyncBweSocket *s);
void BweSocketCCOnAck(AsyncBweSocket *s, int32_t acked, uint32_t highestAcked,
                      const BweRateSample *sample, double now);
void BweSocketCCNotePacketSent(AsyncBweSocket *s, uint32_t size, double now);
void BweSocketCCNoteRTT(AsyncBweSocket *s, uint32_t inflightAtSend, bool peerBit, bool probe,
                        double sample, double now);
void BweSocketCCNotePeerProbeRttState(AsyncBweSocket *s, bool peerProbing, bool peerAtDepth,
                                      double now);
bool BweSocketCCOnIdleRTO(AsyncBweSocket *s, double now);
bool BweSocketCCIdleRTT(AsyncBweSocket *s, double now);
bool BweSocketCCAtProbeRttDepth(const AsyncBweSocket *s);
uint32_t BweSocketCCGetCwnd(const AsyncBweSocket *s);
uint32_t BweSocketCCGetSSThresh(const AsyncBweSocket *s);
uint32_t BweSocketCCGetBDP(const AsyncBweSocket *s);
/* The bandwidth estimate in bytes per second (times 1.25 in startup); *mode when not null. */
double BweSocketCCGetBWE(const AsyncBweSocket *s, uint32_t *mode);
void BweSocketCCGetMinRTT(const AsyncBweSocket *s, double *minRtt, double *rttVar);
void BweSocketCCPrintStats(AsyncBweSocket *s);
