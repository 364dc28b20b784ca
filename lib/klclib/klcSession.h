/*
 * The Klc session object: one endpoint of a negotiated session over a transport, owning its
 * control channel, its channels, the peer's channel requests that no listener took yet, its
 * transport state and its send scheduler. Its lock ("klcSession", recursive) comes before the
 * instance lock; transport functions and host polls are called with it released.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klcPerfCounter.h"
#include "klcTrace.h"
#include "klcWire.h"
#include "klclib.h"
#include "hostinfo.h"
#include "klclibSession.h"
#include "rbtree.h"
#include "userlock.h"
#include "vthreadBase.h"

#include <atomic>
#include <string>

struct KlcInstance;
struct KlcListener;
struct KlcChannel;
struct KlcRecvState;
struct KlcBandwidthDetection;
struct KlcSendCompletionContext;
struct KlcAsockBackend;
struct KlcDataTransportSwitch;

enum KlcSessionState : uint32_t {
   kKlcSessionInit = 0,
   kKlcSessionStarted = 1,
   kKlcSessionEstablished = 2,
   kKlcSessionError = 3,
   kKlcSessionClosing = 4,
   kKlcSessionClosed = 5,
   kKlcSessionInactive = 7,
};

// Transport back-end flags of a session (the public KLC_TRANSPORT_BE_* values).
constexpr uint32_t kKlcTransportFlagNoBwd = KLC_TRANSPORT_BE_DISABLE_BANDWIDTH_DETECTION;
constexpr uint32_t kKlcTransportFlagAgentSide = KLC_TRANSPORT_BE_AGENT_SIDE;
constexpr uint32_t kKlcTransportFlagForceCancelSafe = KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO;
constexpr uint32_t kKlcTransportFlagMultiProtocol = KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL;
constexpr uint32_t kKlcTransportFlagChannelResync = KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC;
constexpr uint32_t kKlcTransportFlagConcurrent = KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS;
constexpr uint32_t kKlcTransportFlagSendPieces = KLC_TRANSPORT_BE_SEND_PIECES;
constexpr uint32_t kKlcTransportFlagRecvPieces = KLC_TRANSPORT_BE_RECV_PIECES;

// Shadow sessions carry bit 30 and their index in bits 24-27.
constexpr int32_t kKlcShadowSessionBit = 0x40000000;
constexpr uint32_t kKlcSessionIdMask = 0xFFFFFF;

constexpr uint32_t kKlcRecvContextBufBytes = 65536;
// Cached peer requests that no listener took yet; further ones are refused.
constexpr uint32_t kKlcMaxCachedOpenChans = 256;
// The largest message a peer may send (default of "klc.maxRecvMessageBytes").
constexpr uint64_t kKlcDefaultMaxRecvMessageBytes = 64ull << 20;
// Messages a channel holds back for reordering (network continuity).
constexpr uint32_t kKlcMaxReorderedMsgs = 1024;

// The "klc.*" settings read at session open.
struct KlcSessionConfig {
   bool disableBandwidthDetection = false;
   uint64_t bandwidthMaxInFlight = 0; // 0: no cap
   uint32_t pseudoPacketLength = 128;
   uint32_t pseudoPacketLengthHighBw = 1024;
   uint32_t maxRemainingMsgLength = 0;
   double dispatchSendIntervalUs = 15000;
   double dispatchSendIntervalSlopUs = 100;
   uint32_t fixedTimerResUs = 0;
   uint32_t minTimerResUs = 0;
   uint32_t debugTraceFlags = 0;
   uint32_t debugTraceDumpLen = 128;
   uint32_t latencyTimeoutPeriodMs = 10000;
   double channelBwMinUpdateIntervalMs = 200;
   uint32_t channelRecvBufInitialSize = 262144;
   std::string debugTraceFolder;
   bool closeSeq = true;
   bool reconnectTokenEnable = false;
   bool pluginReconnectTokenDisable = true;
   bool heartbeats = true;
   bool receiveWindow = false;
   bool channelResync = false;
   bool enableRawChannels = true;
   int32_t numDataTransports = 2;
   bool allowZombieSessions = true;
   uint64_t maxRecvMessageBytes = kKlcDefaultMaxRecvMessageBytes;
};

// The eight features of the capability word plus the session-only ones.
struct KlcSessionFeatures {
   KlcLocalFeatures caps{};
   uint8_t mptVersion = 0;
   bool mpt = false;
   bool batching = false;
   bool rawChannels = false;
};

struct KlcSession : KlcObject {
   explicit KlcSession(void *data) : KlcObject(kKlcMagicSession, data) {}

   KlcLink link; // in the instance's session or zombie list
   MXUserRecLock *lock = nullptr;
   KlcInstance *instance = nullptr; // reference, tag 18 (none when inactive)
   KlcTransportBe transportBe{};
   int32_t sessionId = 0;
   uint32_t platformId = 0; // the id as opened, with shadow bits
   uint32_t reserved = 0;
   uint32_t channelIdCtrl = 2;
   uint32_t connectionCaps = 0;
   uint32_t state = kKlcSessionInit;
   uint32_t closeReason = KLC_SESSION_CLOSE_INVALID;
   uint32_t closeMsgReason = 0;
   uint32_t closeConfig = 0;
   bool forceCloseStarted = false;
   bool everEstablished = false;
   bool zombie = false;
   bool collectsCounters = false; // the instance collects performance counters
   KlcSessionEvents events{};

   KlcListener *ctrlListener = nullptr;   // private, not in the instance's list
   KlcChannel *ctrlChannel = nullptr;     // "klcctrl", id 0
   KlcListener *zombieListener = nullptr; // "klc-zombie"
   KlcLink channels;                      // KlcChannel
   KlcLink openChans;                     // cached KlcOpenChan requests
   uint32_t openChanCount = 0;

   KlcSessionConfig config;
   KlcSessionFeatures local;
   KlcSessionFeatures negotiated;
   uint32_t peerCaps = 0;
   uint16_t peerVerMajor = 0;
   uint16_t peerVerMinor = 0;
   uint16_t negotiatedVerMajor = 0;
   uint16_t negotiatedVerMinor = 0;
   bool probeNegotiated = false;
   uint16_t peerRttAnswerDelayUs = 0;
   uint32_t peerProcessId = 0;
   KlcDeferredAckParams deferredAcks{};
   bool qosPolicyEnabled = false;

   // Transport.
   KlcRecvCompletionContext *recvCtx = nullptr;
   KlcRecvCompletionContext *cancelledRecvCtx = nullptr;
   KlcRecvState *recvState = nullptr; // single transport
   bool asyncReadOutstanding = false;
   bool sendsCancelled = false;
   bool recvCancelled = false;
   bool transportClosed = false;
   bool transportDown = false; // every socket back end is down
   KlcLink transportSends;     // KlcSendCompletionContext of cancel-safe sessions

   // Traffic counters.
   uint64_t sentBytes = 0;
   uint64_t recvedBytes = 0;
   uint64_t protocolBytesSent = 0;
   uint64_t protocolBytesRecved = 0;
   uint64_t bweAckedBytes = 0;
   int64_t unackedRecvBytes = 0;
   uint64_t undeliveredRecvBytes = 0;
   uint64_t sentMsgs = 0;
   uint64_t recvedMsgs = 0;
   uint64_t klcAckSentNr = 0;
   uint64_t mptAckSentNr = 0;
   uint64_t ctrlBytesSent = 0;
   uint64_t sendRounds = 0;
   double smoothedInFlight = 0;
   std::atomic<uint32_t> msgIdCtrl{1};

   // Bandwidth.
   KlcBandwidthDetection *bwd = nullptr;
   double minBw = 0;
   double maxBw = 0;
   double minBwFloor = 0;
   double maxBwCeil = 0;
   double burstIntervalMs = 1000;

   // Send scheduler.
   RbtInt32 *sendTree = nullptr;
   int32_t virtualTime = 0;
   std::atomic<int32_t> dispatchRunning{0};
   std::atomic<int32_t> dispatchPassDone{0};
   bool deferredDispatchPending = false;
   bool dispatchTimerArmed = false; // the re-arm poll while data waits
   bool pendingEvents = false;      // a pass released messages that queued events
   double sendBucket = 0;
   double sendBucketMax = 0;
   double sendBucketRefillUs = 0;
   double lastDataSendUs = 0;
   uint64_t sendBucketMinBurst = 0;
   uint64_t rttRequestQueueDelayUs = 0;
   uint64_t intervalBudget = UINT64_MAX;
   uint64_t intervalSent = 0;

   // Socket back ends (multi-protocol sessions).
   KlcAsockBackend *asockBackends[2] = {};
   uint32_t numAsockBackends = 0;
   int32_t activeIndex = -1;
   uint32_t rawChannelNonce = 0;
   uint8_t rawChannelSerial = 0;
   bool ctrlKeepAliveRunning = false;
   int32_t peerActiveTransport = 0;
   uint64_t connectionTag = 0;
   bool dataSockNotificationWanted = false;
   bool resumePending = false;
   uint32_t reconnectCount = 0;
   uint64_t tcpSentBytes = 0;
   uint64_t tcpRecvedBytes = 0;
   uint64_t udpSentBytes = 0;
   uint64_t udpRecvedBytes = 0;
   KlcDataTransportSwitch *dataTransportSwitch = nullptr;
   bool switchStopped = false;
   bool switchPollArmed = false;
   bool qosPolicySet = false;
   KlcQoSPolicy qosPolicy{};
   bool deferredAckPollArmed = false;

   // The send thread ("KLC dispatch send", instance flag 0x100).
   MXUserExclLock *dispatchSendLock = nullptr;
   MXUserCondVar *dispatchSendCond = nullptr;
   VThreadID dispatchSendThread = 0;
   VThreadID dispatchSendThreadId = 0; // the thread's own id, to tell calls on it
   bool hasSendThread = false;         // the session sends from a thread of its own
   bool sendThreadStarted = false;     // that thread was started (it starts once, on first work)
   bool sendThreadRunning = false;
   bool sendThreadWake = false; // guarded by dispatchSendLock
   std::atomic<int32_t> pollCmd{0};

   // Performance figures.
   KlcCounterSet counters;   // KLCLIB_GetSessionPerfCounters
   uint64_t countersSyncedSent = 0;
   uint64_t countersSyncedRecved = 0;
   uint64_t countersSyncedAcked = 0;
   uint32_t perfModule = 0;  // the "Flarn-Session" counters module, 0 when none
   uint64_t perfModuleLast[8] = {};
   uint64_t perfLastUs = 0; // the last figures cached: time and byte counts
   uint64_t perfLastSent = 0;
   uint64_t perfLastRecved = 0;

   // Close sequence.
   bool localCloseSent = false;
   bool peerCloseReceived = false;
   bool localCloseComplete = false;
   bool closeSeqDone = false;

   KlcSessionTrace trace;
};

// The time of the pass running on this thread (0: none), read once at its start.
inline thread_local uint64_t tKlcPassNowUs = 0;

// The monotonic clock in microseconds; inside a pass the pass's start.
inline uint64_t KlcNowUs()
{
   return tKlcPassNowUs != 0 ? tKlcPassNowUs
                             : static_cast<uint64_t>(Hostinfo_SystemTimerNS()) / 1000;
}

// One pass of work that never waits (a send pass, the parse of one receive): what it schedules,
// stamps, sends or takes in happens at one instant, so the clock is read once for it. Nested
// passes read it anew and give the outer one its time back.
class KlcPassClock {
 public:
   KlcPassClock() : outer_(tKlcPassNowUs)
   {
      tKlcPassNowUs = static_cast<uint64_t>(Hostinfo_SystemTimerNS()) / 1000;
   }
   ~KlcPassClock() { tKlcPassNowUs = outer_; }
   KlcPassClock(const KlcPassClock &) = delete;
   KlcPassClock &operator=(const KlcPassClock &) = delete;

 private:
   uint64_t outer_;
};

inline KlcSessionHandle KlcHandleOf(const KlcSession *session)
{
   return reinterpret_cast<KlcSessionHandle>(session->tokenHandle);
}
inline bool KlcSessionIsAgentSide(const KlcSession *session)
{
   return (session->transportBe.flags & kKlcTransportFlagAgentSide) != 0;
}
inline bool KlcSessionIsShadow(int32_t id)
{
   return (id & kKlcShadowSessionBit) != 0;
}

// RAII holder of a session lock.
class KlcSessionLock {
 public:
   explicit KlcSessionLock(KlcSession *session) : lock_(session->lock)
   {
      MXUser_AcquireRecLock(lock_);
   }
   ~KlcSessionLock() { MXUser_ReleaseRecLock(lock_); }
   KlcSessionLock(const KlcSessionLock &) = delete;
   KlcSessionLock &operator=(const KlcSessionLock &) = delete;

 private:
   MXUserRecLock *lock_;
};

// Releases every hold the calling thread has on a recursive lock and takes them back at the end
// of its scope: calls out (transport, host poll) run with the session lock released.
class KlcUnlockAll {
 public:
   explicit KlcUnlockAll(MXUserRecLock *lock) : lock_(lock)
   {
      while (MXUser_IsCurThreadHoldingRecLock(lock_)) {
         MXUser_ReleaseRecLock(lock_);
         holds_++;
      }
   }
   ~KlcUnlockAll()
   {
      for (int i = 0; i < holds_; i++) {
         MXUser_AcquireRecLock(lock_);
      }
   }
   KlcUnlockAll(const KlcUnlockAll &) = delete;
   KlcUnlockAll &operator=(const KlcUnlockAll &) = delete;

 private:
   MXUserRecLock *lock_;
   int holds_ = 0;
};

// A bare registered session of instance in state init, linked in the instance's list (no control
// channel; KLCLIB_OpenSession builds the rest on it).
KlcSession *KlcNewSession(KlcInstance *instance, int32_t sessionId, uint32_t transportFlags,
                          const KlcSessionEvents *events, void *clientData);
void KlcAddRefSession(KlcSession *session, uint32_t tag, const char *caller);
// The last reference unregisters, unlinks and destroys the session (onDestroy is called).
void KlcReleaseSession(KlcSession *session, uint32_t tag, const char *caller);
// First session of the instance with that id (or this process's for a negative id with bit 1),
// with a reference (tag 10); caller holds the instance lock.
KlcSession *KlcFindSessionFromInstanceAndSessionId(KlcInstance *instance, int32_t sessionId);
// Moves the session to newState (logged as a transition); caller holds the session lock.
void KlcSetSessionState(KlcSession *session, uint32_t newState);

// Whether control traffic is still processed (takes the session lock).
bool KlcSessionIsUp(KlcSession *session);
// Whether the session is not closing, closed or in error: init, started or established.
bool KlcSessionIsLive(const KlcSession *session);
// The channel with that id (0: the control channel), without a reference; session lock held.
KlcChannel *KlcGetChannelById(KlcSession *session, uint32_t channelId);
// The channel named exactly name, with a reference (tag 13), or null.
KlcChannel *KlcFindChannelFromSession(KlcSession *session, const char *name);
// Whether the session uses the layer's socket back ends.
inline bool KlcSessionIsMultiProtocol(const KlcSession *session)
{
   return (session->transportBe.flags & kKlcTransportFlagMultiProtocol) != 0;
}
// Whether the caller's transport takes batches in pieces (sendPieces).
inline bool KlcTransportTakesPieces(const KlcSession *session)
{
   return !KlcSessionIsMultiProtocol(session) &&
          (session->transportBe.flags & kKlcTransportFlagSendPieces) != 0 &&
          session->transportBe.sendPieces != nullptr;
}

// Host polls of a session: each registration holds a session reference (tag) that the callback
// or a successful removal drops. False when the instance has no pollCallback or it refused.
bool KlcSessionRegisterPoll(KlcSession *session, KlcPollFn cb, uint64_t delayUs, uint32_t tag,
                            const char *what);
bool KlcSessionUnregisterPoll(KlcSession *session, KlcPollFn cb, uint32_t tag);
// Removes the performance poll (the clean-up poll and the send timer go on their own).
void KlcStopSessionPolls(KlcSession *session);
constexpr uint64_t kKlcSessionCleanupPeriodUs = 30000000;
constexpr uint64_t kKlcSessionPerfPeriodUs = 1000000;
// Drops partial messages of channels that are gone; re-arms itself while the session is live.
void KlcSessionCleanupTasksPollCb(void *session);
// Caches the session's figures for the performance logger every second.
void KlcSessionPerfPollCb(void *session);
// Detaches the instance's zombie sessions (KLCLIB_Uninit).
void KlcCleanupZombies(KlcInstance *instance);

// The peer's CLOSE_SESSION: the session closes (gracefully) with the peer's reason.
void KlcPeerSessionClosed(KlcSession *session, uint32_t reason);
// Records the close reason under the session lock.
void KlcSetSessionCloseReason(KlcSession *session, uint32_t reason);
// The session's ten running figures, cached for the performance logger.
void KlcSessionCachePerfData(KlcSession *session);
// Brings the session's counter set up to date with its traffic totals (session lock held).
void KlcSessionSyncCounters(KlcSession *session);
// Bandwidth estimation on demand (socket back ends).
void KlcEnableBandwidthEstimation(KlcSession *session);
void KlcDisableBandwidthEstimation(KlcSession *session);
// Whether the peer refused the connection of this socket (the close reason "peer rejected").
bool KlcIsPeerRejected(struct AsyncSocket *asock);
