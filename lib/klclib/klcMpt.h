/*
 * Multi-path sequencing (network continuity): every message a session sends while channel resync
 * is on is numbered per channel (16-bit serial numbers), copied into a KlcMPTMessage and kept
 * until the peer acknowledges it, so that it can be sent again on a new transport. Messages of a
 * channel are delivered by the peer in sequence order. Version 3 and above leave the sequence out
 * of a chunk header when the peer can count it per socket; acknowledgements ride on data
 * headers, go alone as payload-less chunks, or wait for a deferred-acknowledgement poll.
 *
 * Also here: pause and resume around lost transports, the close sequence and the feature
 * queries. Everything runs under the session lock unless noted.
 */
#pragma once

#include "klcList.h"
#include "klclibSession.h"

#include <atomic>
#include <cstdint>

struct KlcSession;
struct KlcChannel;
struct KlcMsg;
struct KlcSendEntry;
struct KlcAsockBackend;

// The copy of a message's payload kept for resending; shared by the messages rebuilt from it.
struct KlcMPTData {
   std::atomic<uint32_t> refs{1};
   uint64_t len = 0;
   uint8_t *bytes = nullptr;
};
KlcMPTData *KlcMptDataCreate(const void *bytes, uint64_t len);
void KlcMptDataAddRef(KlcMPTData *data);
void KlcMptDataRelease(KlcMPTData *data);
// Bytes held in payload copies by all sessions (memory per in-flight byte).
uint64_t KlcMptDataBytesHeld();

// One sequence-numbered message of a channel, in its MPT list in sequence order.
struct KlcMPTMessage {
   KlcLink link;
   KlcChannel *channel = nullptr;
   KlcMsg *msg = nullptr; // the message it was made from, until its first queueing (tag 42)
   KlcMPTData *data = nullptr;
   bool inlineCtrl = false;
   bool pinned = false;
   uint32_t pinTransport = 0;
};

// The most messages of a channel that may be outstanding (signed 16-bit distance).
constexpr uint32_t kKlcMaxOutstandingMptMsgs = 32767;

// Whether a message queued now is sequence-numbered: channel resync negotiated, or offered while
// the session is still starting (the INIT itself).
bool KlcSessionTracksMpt(const KlcSession *session);
// Whether a received message is counted in sequence: negotiated, or, still starting and offered,
// one with an MPT header or (local version 3 and above) one the peer numbers implicitly.
bool KlcSessionCountsRecvMpt(const KlcSession *session, bool hasMptHeader);

// Records msg (takes a reference and copies its payload) at the end of its channel's MPT list.
KlcMPTMessage *KlcCreateMptMsg(KlcMsg *msg);
void KlcDestroyMptMsg(KlcMPTMessage *mpt);
// Queues the channel's MPT messages from schedNxtMsg on into the send scheduler.
void KlcQueueChannelMessagesToSendTree(KlcChannel *channel);
// sndNxt and sndNxtMsg one message on.
void KlcAdvanceSndNxt(KlcChannel *channel);
// The peer acknowledged the n oldest outstanding messages of channel: they are freed and sndUna
// moves on; a stalled channel queues again.
void KlcOnMPTAck(KlcChannel *channel, uint16_t n);

// Per-socket send positions (the high 16 bits of the back end's sequence map entry).
void KlcAdvanceSndNxtOnAsockBe(KlcChannel *channel, int32_t asockID);
void KlcUpdateSndNxtOnAsockBe(KlcChannel *channel, int32_t asockID, uint16_t seq);
// The socket's send position of channel; false when the socket is unknown.
bool KlcGetSndNxtOnAsockBe(KlcChannel *channel, int32_t asockID, uint16_t *seq);

bool KlcMsgShouldIncludeMptHeader(KlcMsg *msg);
bool KlcShouldSendMptAck(KlcChannel *channel, bool force);
void KlcMptAckSent(KlcChannel *channel, uint16_t seq);
// A received message of channel was delivered in order (its bytes count towards the next ack).
void KlcMptOnRecvInOrder(KlcChannel *channel, uint64_t bytes);

// The payload-less acknowledgement entry (sequence seq, the channel's receive position); the
// acknowledgement is noted as sent.
KlcSendEntry *KlcChannelBuildMPTAckWithSeq(KlcChannel *channel, uint16_t seq, uint32_t pin);
// Adds the due acknowledgements (control channel first) to a pass's entries; the count.
uint32_t KlcScheduleMPTAcks(KlcSession *session, KlcLink *entries);
// Sends the due acknowledgements at once; the count.
uint32_t KlcSendMPTAcks(KlcSession *session);
// Sends a duplicate acknowledgement (sequence sndUna - 1) at once.
void KlcSendChannelMPTDupAckNow(KlcChannel *channel, uint32_t pin);

// Rewinds the channel to sndUna and queues its messages again.
void KlcRexmitChannelMPTMessages(KlcChannel *channel);
// Every channel (control first), then a dispatch; the session lock is released for it.
void KlcRexmitMPTMessages(KlcSession *session);
// A transport is back: the queues are purged, the session resumes and resends from sndUna.
void KlcNewAsockBackendConnected(KlcSession *session);

// The deferred-acknowledgement poll: 0 registered, 13 not wanted, 1 refused.
KlcStatus KlcRegisterDeferredAcksPollCb(KlcSession *session);
void KlcUnregisterDeferredAcksPollCb(KlcSession *session);
void KlcDeferredAcksPollCb(void *session);

// The close sequence: queues CLOSE_SESSION once nothing else waits; false when not sent yet.
bool KlcSendSessionCloseMsg(KlcSession *session);
// Whether an error is reported as such (true), or the close sequence ends with onClose instead
// (false); *dispatch tells whether events were queued.
bool KlcIsErrorNotificationNeeded(KlcSession *session, bool *dispatch);
