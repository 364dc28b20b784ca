/*
 * The Klc send scheduler: queues each message on its channel, cuts the messages of all data
 * channels into chunks in weighted-fair order on the session's virtual clock (a chunk of a
 * channel of priority p costs bytes x p; priority 0 always goes first), sends control-channel
 * messages whole before any data, paces data by the pass budget, an optional token bucket and an
 * optional in-flight cap, builds the chunk headers and hands the chunks to the transport.
 *
 * A dispatch pass runs inline on the thread that asks for it; while data still waits, the pass
 * re-arms a host-poll timer of one timer resolution (10 ms). At most one pass of a session runs
 * at a time; a request during a pass makes that pass repeat. All state is guarded by the session
 * lock; the transport is called with it released.
 */
#pragma once

#include "klcList.h"
#include "klcPooled.h"

#include <cstdint>
#include <vector>

struct KlcSession;
struct KlcChannel;
struct KlcMsg;

// Why a pass runs.
enum KlcDispatchSendTrigger : uint32_t {
   kKlcTriggerPollCallback = 0,
   kKlcTriggerPollThread = 1,
   kKlcTriggerDeferred = 2,
   kKlcTriggerOnCtrl = 3,
   kKlcTriggerTpSendCompl = 4,
   kKlcTriggerTpRecvCompl = 5,
   kKlcTriggerChannelSend = 6,
   kKlcTriggerKeepAliveTimeout = 7,
   kKlcTriggerCloseMessage = 8,
   kKlcTriggerCloseFlush = 9,
};

// Kinds of KlcQueueMessage.
enum : uint32_t { kKlcQueuePlain = 0, kKlcQueuePinned = 1, kKlcQueueCloseSeq = 2 };

constexpr uint32_t kKlcTimerResolutionUs = 10000;

// One message's part of a pass.
struct KlcSendEntry : KlcPooled<KlcSendEntry> {
   KlcLink link;
   const uint8_t *payload = nullptr;
   uint64_t chunkLen = 0;
   uint64_t remaining = 0; // of the message after this chunk
   uint32_t headerLen = 0;
   KlcMsg *msg = nullptr; // reference, tag 41
   uint8_t *header = nullptr;
   uint32_t completionKind = 1; // 1 more chunks follow, 2 last chunk
   uint64_t sendUs = 0;
};

/*
 * Creates the message and queues it on channel (control flag: an inline control message on a
 * data channel). kind 1 pins to TCP (or the default back end). Returns whether events need
 * dispatching; *queued tells whether the message was queued (the caller's buffer is then the
 * layer's until onSendComplete).
 */
bool KlcQueueMessage(KlcChannel *channel, void *buf, uint64_t len, bool ctrl, uint32_t kind,
                     void *msgClientData, uint32_t *msgId, bool *queued);
// Queues a message the layer built (freed by the control channel's completion).
bool KlcQueueCtrlMessage(KlcSession *session, uint8_t *buf, uint64_t len, uint32_t kind);
// An inline control message on a data channel, after its queued data.
bool KlcQueueInlineCtrlMessage(KlcChannel *channel, uint8_t *buf, uint64_t len);

// Appends msg to its channel's queue; false (nothing queued) when the session went down or its
// transports are down without network continuity for the channel.
bool KlcQueueMessageToSendTree(KlcMsg *msg);
void KlcScheduleHeadMsgFromChannel(KlcMsg *msg, int32_t virtualTime, double bandwidth);
int32_t KlcVirtualTimeRollover(KlcSession *session);
KlcMsg *KlcDequeueMessage(KlcSession *session);
KlcMsg *KlcPeakNextMessage(KlcSession *session);
void KlcInitSendRateLimiter(KlcSession *session);
uint64_t KlcScheduleControlMessages(KlcSession *session, KlcLink *entries);
uint64_t KlcScheduleChannelMessages(KlcSession *session, KlcLink *entries, uint64_t inFlight,
                                    uint64_t inFlightLimit, uint64_t budget, uint64_t *dataBytes,
                                    double bandwidth);
void KlcBuildMessageHeaders(KlcLink *entries, KlcSession *session);
// Hands the entries to the transport; returns whether events need dispatching.
bool KlcSendMessages(KlcLink *entries, KlcSession *session);
uint32_t KlcGetTimerResolution(KlcSession *session);

// One dispatch (repeated while requested).
void KlcDoDispatchSendQueues(KlcSession *session, uint32_t trigger);
// Dispatches now; never with the session lock held by a caller that cannot have it released.
void KlcDispatchSendQueues(KlcSession *session, uint32_t trigger);

// Whether the control queue or the send tree holds anything.
bool KlcIsAnyDataQueued(KlcSession *session);

// Purges (session lock held): the channel's queued messages, the session's send tree.
void KlcPurgeSendQueue(KlcChannel *channel);
void KlcPurgeSendTree(KlcSession *session);
void KlcPurgeMptSendQueue(KlcChannel *channel);
// The re-arm timer of a session is cancelled (session close).
void KlcCancelDispatchTimer(KlcSession *session);

// ---- The send thread ("KLC dispatch send", instance flag 0x100) ----

enum KlcDispatchSendPollCmd : int32_t {
   kKlcPollCmdDispatch = 0,
   kKlcPollCmdNoWork = 1,
   kKlcPollCmdRestart = 2,
   kKlcPollCmdStop = 3,
};
// Prepares the thread's lock and condition variable where the instance uses send threads; the
// thread starts (holding a session reference) with the first wake-up that brings it work.
void KlcInitDispatchSendPoll(KlcSession *session);
// Asks the thread to end after its current pass (it drops its reference itself).
void KlcStopDispatchSendPoll(KlcSession *session);
// Frees the thread's lock and condition variable (session destruction).
void KlcUninitDispatchSendPoll(KlcSession *session);
// Sets the command (stop stays stop) and wakes the thread unless called on it; "restart" or
// "dispatch" start a thread not started yet ("dispatch" with a pass at once). False when the
// session has no send thread (none is used, or it could not start: the instance then defers
// sends to the host poll, and the caller arranges the pass itself).
bool KlcDispatchSendPollWake(KlcSession *session, int32_t cmd);
// Waits (session lock released) at most us microseconds (all ones: until woken); true when the
// time ran out.
bool KlcDispatchSendPollWait(KlcSession *session, uint64_t us);
// The close sequence's next step once nothing is queued any more (session lock held).
bool KlcCloseSeqSendPending(KlcSession *session);
