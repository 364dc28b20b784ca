/*
 * The channel and session events of the Klc layer: their producers (called under the session
 * lock, queueing under the instance lock) and their adapters, which turn a dispatched record
 * into the user's callback with no channel-layer lock held.
 */
#pragma once

#include "klcEvent.h"

#include <cstdint>

struct KlcSession;
struct KlcChannel;
struct KlcRecvBuf;

// ---- Producers (session lock held; the caller dispatches events when they return true) ----

// Queues ChannelOnClose at most once, when no send is queued or outstanding; otherwise marks the
// close pending for KlcDecrementChannelSends.
bool KlcQueueChannelOnClose(KlcChannel *channel, uint32_t trigger);
// One outstanding send completed; queues a pending close when it was the last.
bool KlcDecrementChannelSends(KlcChannel *channel);
// Moves the session to state error once and queues SessionOnError; false when it already is in
// error, closing or closed.
bool KlcSessionErrorHandler(KlcSession *session, uint32_t status);
// Delivers a received message (a library receive buffer) to its channel.
bool KlcQueueChannelOnRecvEvent(KlcChannel *channel, KlcRecvBuf *buf, bool inlineCtrl,
                                int32_t asockID = 0);
// ChannelOnOpen with an open result.
void KlcQueueChannelOnOpen(KlcChannel *channel, uint32_t klcStatus, const void *data,
                           uint32_t dataLen);
// SessionOnClose (kind 2048) on slot 0; KlcSessionQueueOnClose records the close sequence done.
void KlcQueueSessionOnClose(KlcSession *session);
void KlcSessionQueueOnClose(KlcSession *session, bool force);
bool KlcQueueChannelPauseResumeEvent(KlcChannel *channel, uint32_t kind);
bool KlcQueuePauseResumeEvents(KlcSession *session, uint32_t kind);

// ---- Adapters ----

void KlcChannelOnOpenEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                          void *recvBuf, uint64_t length, uintptr_t eventData);
void KlcChannelOnCloseEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                           void *recvBuf, uint64_t length, uintptr_t eventData);
void KlcChannelOnSendCompleteEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1,
                                  KlcObject *object2, void *recvBuf, uint64_t length,
                                  uintptr_t eventData);
void KlcChannelOnRecvEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                          void *recvBuf, uint64_t length, uintptr_t eventData);
void KlcChannelPauseResumeEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1,
                               KlcObject *object2, void *recvBuf, uint64_t length,
                               uintptr_t eventData);
void KlcSessionOnErrorEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                           void *recvBuf, uint64_t length, uintptr_t eventData);
void KlcSessionOnCloseEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                           void *recvBuf, uint64_t length, uintptr_t eventData);
