/*
 * The Klc channel object: one named, prioritised message stream inside a session. It is created
 * by an open (state init until the peer answers) or an accept, closes through the CLOSE_CHAN
 * exchange, and is destroyed with its last reference, which its session lock guards (the last
 * release unlinks it from the session's channel list).
 *
 * A channel holds references on its session and listener (tag 17); its listener's plug-in id is
 * the event slot of its callbacks.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klcPerfCounter.h"
#include "klcRecv.h"
#include "klclib.h"

#include <deque>
#include <mutex>
#include <string>

struct KlcSession;
struct KlcListener;
struct KlcOpenChan;
struct KlcSendEntry;
struct KlcRecvBuf;
struct KlcMPTMessage;
struct KlcRawChannel;

enum KlcChannelState : uint32_t {
   kKlcChannelInit = 0,
   kKlcChannelOpenFailed = 1,
   kKlcChannelAcceptPaused = 2,
   kKlcChannelOpen = 3,
   kKlcChannelClosing = 4,
   kKlcChannelPeerClosing = 5,
   kKlcChannelPeerClosed = 6,
   kKlcChannelClosed = 7,
};

enum KlcChannelCloseReason : uint32_t {
   kKlcCloseNormal = 0,
   kKlcCloseError = 1,
   kKlcCloseSessionEnded = 2,
   kKlcCloseRejected = 3,
   kKlcCloseAbort = 4,
};

// Channel flags given at open or accept.
constexpr uint32_t kKlcChannelFlagsMustBeZero = 0x7f;
constexpr uint32_t kKlcChannelFlagSessionId = 0x80;    // the session argument is an id
constexpr uint32_t kKlcChannelFlagAcceptPaused = 0x100;
constexpr uint32_t kKlcChannelFlagCallerBuffer = 0x200;
constexpr uint32_t kKlcChannelFlagDeclineNc = 0x800;
// kKlcChannelFlagRaw (0x1000) is in klcOpenChan.h.

constexpr uint32_t kKlcMaxInitialData = 4096;
constexpr uint32_t kKlcDefaultLatencyUs = 15000;
constexpr uint32_t kKlcDeferredSendMinLatencyUs = 3000;

// Why a channel's close event is queued (feeds the log).
enum KlcChannelCloseTrigger : uint32_t {
   kKlcCloseTriggerOpClose = 0,
   kKlcCloseTriggerOpCloseAck = 1,
   kKlcCloseTriggerSessionClose = 2,
   kKlcCloseTriggerPendingOpen = 3,
   kKlcCloseTriggerSendComplete = 4,
   kKlcCloseTriggerPurgeSendTree = 5,
   kKlcCloseTriggerAbort = 6,
};

struct KlcChannel : KlcObject {
   explicit KlcChannel(void *data) : KlcObject(kKlcMagicChannel, data) {}

   KlcLink link;                    // in the session's channel list
   KlcSession *session = nullptr;   // reference, tag 17
   KlcListener *listener = nullptr; // reference, tag 17
   uint32_t channelId = 0;
   std::string name;
   bool hasName = false; // without one the listener's name stands in
   std::string featureName;
   uint32_t featureModule = 0;
   uint32_t state = kKlcChannelInit;
   uint32_t closeReason = kKlcCloseNormal;
   uint16_t priority = 0;
   uint32_t latencyUs = kKlcDefaultLatencyUs;
   uint32_t priorityVersion = 1;
   uint32_t trafficType = 0;
   uint32_t timeout = 0;
   uint32_t flags = 0;
   uint32_t traceFlags = 0;
   KlcChannelEvents events{};
   std::mutex eventsLock; // events and clientData, which KLCLIB_SetChannelEvents may replace

   uint32_t outstandingSends = 0;
   bool channelOnCloseQueued = false;
   bool closePending = false;
   uint32_t outstandingRecvs = 0; // delivered, not yet completed

   // Caller-buffer receive mode.
   std::deque<KlcRecvBuf *> pendingRecvMsgs;
   uint64_t pendingDeliveredLen = 0; // of the first pending message
   uint8_t *recvBuffer = nullptr;
   uint32_t recvBufferLen = 0;
   uint32_t recvBufferRecvMin = 0;
   uint32_t recvBufferRecvLen = 0;
   uint32_t recvBufInitialSize = 0;

   // Send side.
   KlcLink sendQueue; // KlcMsg, FIFO; only the head is in the session's send tree
   uint64_t latencyDeadlineMs = 0;
   KlcSendEntry *currentSendEntry = nullptr;
   uint64_t currentQueuedBytes = 0;
   uint64_t totalQueuedBytes = 0;
   uint64_t firstSendLatencyUs = 0;
   bool latencySampleBusy = false;

   // Traffic counters.
   uint64_t sentBytes = 0;
   uint64_t recvedBytes = 0;
   uint64_t sentMsgs = 0;
   uint64_t recvedMsgs = 0;
   KlcRateCounter queuedRate; // bytes queued per second
   KlcRateCounter sentRate;   // bytes sent per second
   uint64_t avgSendSize = 0; // currentBeSendSizeAvg
   double lastSharePct = 100;  // the bandwidth share last simulated
   uint64_t shareValidUntilUs = 0;
   bool simRunning = false;

   // Multi-path sequence numbers.
   uint16_t sndUna = 0;
   uint16_t sndNxt = 0;
   uint16_t highSeq = 0;
   uint16_t schedNxt = 0;
   uint16_t rcvNxt = 0;
   uint16_t rcvAckSeq = 0;   // newest received sequence to acknowledge
   uint16_t lastAckSent = 0; // last acknowledgement sent
   uint64_t bytesSinceAck = 0;
   uint64_t lastAckUs = 0;
   uint64_t inOrderBytes = 0;
   KlcReorderQueue reorder;
   // Messages kept for resending until acknowledged (network continuity), in sequence order.
   KlcLink mptList;
   uint32_t mptCount = 0;
   KlcMPTMessage *sndUnaMsg = nullptr;
   KlcMPTMessage *sndNxtMsg = nullptr;
   KlcMPTMessage *schedNxtMsg = nullptr;
   bool mptPurged = false;

   // A raw channel's own socket (flag 0x1000).
   KlcRawChannel *raw = nullptr;
};

inline KlcChannelHandle KlcHandleOf(const KlcChannel *channel)
{
   return reinterpret_cast<KlcChannelHandle>(channel->tokenHandle);
}

// What a channel is created with.
struct KlcChannelParams {
   KlcListener *listener;
   uint32_t channelId;
   const char *name; // null: the listener's name
   uint16_t priority;
   uint32_t latencyUs;
   uint32_t priorityVersion;
   uint32_t trafficType;
   uint32_t timeout;
   uint32_t flags;
   uint32_t traceFlags;
   const KlcChannelEvents *events;
   void *clientData;
   uint32_t state;
};

// The channel's callbacks with their client data, read as one pair: the application may replace
// both from another thread while the dispatch thread runs them.
struct KlcChannelCallbacks {
   KlcChannelEvents events;
   void *clientData;
};
inline KlcChannelCallbacks KlcChannelCallbacksOf(KlcChannel *channel)
{
   const std::lock_guard<std::mutex> guard(channel->eventsLock);
   return {channel->events, channel->clientData};
}

// A registered channel in the session's list (session lock held); null when no token is left.
KlcChannel *KlcCreateChannel(KlcSession *session, const KlcChannelParams &params);
void KlcAddRefChannel(KlcChannel *channel, uint32_t tag, const char *caller);
// Under the session lock (taken unless held); the last reference unlinks and destroys.
void KlcReleaseChannel(KlcChannel *channel, uint32_t tag, const char *caller);
// The listener's name when the channel has none.
const char *KlcChannelName(const KlcChannel *channel);
// Event slot of the channel's callbacks (its listener's plug-in id).
uint32_t KlcChannelSlot(const KlcChannel *channel);

// Completes an accept: OPEN_CHAN_ACK success (unless paused) and ChannelOnOpen. Session lock held.
void KlcAcceptChannelInt(KlcChannel *channel, KlcOpenChan *request, bool *dispatchEvents,
                         bool *kickSends);
// Starts the close (reason 0 normal, 1 error, 3 rejected, 4 abort); takes the locks as needed,
// dispatches events and kicks the send queues after releasing them.
KlcStatus KlcCloseChannelInt(KlcChannel *channel, uint32_t reason);
// KLCLIB_CloseChannel for the layer's own callers: reasons 0, 1 and 3 (rejected).
KlcStatus KLCLIB_CloseChannelInt(KlcChannelHandle channel, uint32_t reason);
// Copies pending received bytes into the caller buffer and queues ChannelOnRecv when the minimum
// is reached (session lock held); true when an event was queued.
bool KlcChannelCheckAndDispatchRecv(KlcChannel *channel);
// Frees the pending receive list and the caller-buffer state (session lock held).
void KlcChannelDropPendingRecvs(KlcChannel *channel);

// ---- Priorities, ids and trace flags ----

struct KlcPriority {
   uint16_t priority;
   uint32_t latencyUs;
   uint32_t version;
   uint32_t trafficType;
};
// Decodes a priority word (the configuration may override it when the session traces); 0 or 3.
KlcStatus KlcGetChannelPriority(KlcSession *session, const KlcListener *listener,
                                const char *channelName, uint32_t argument, KlcPriority *out);
// The wire form: latency ms in bits 24-27, priority, format 1.
uint32_t KlcEncodeChannelPriority(uint16_t priority, uint32_t latencyUs);
// Hands out the next id of this side's parity; false when none may be used (the counter moves
// on all the same, except when exhausted).
bool KlcAssignChannelId(KlcSession *session, uint32_t *id);
void KlcGetChannelDebugTraceFlags(const char *name, uint32_t *flags);
