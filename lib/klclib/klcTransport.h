/*
 * The session side of the Klc transport interface: send batches and their completion contexts
 * (one per chunk of a message), the posted receive and its context, the transport completions,
 * forced cancellation and the delayed clean-up of cancelled contexts.
 *
 * A cancelled context stays allocated until the transport hands it back (a late cancel-safe
 * completion) or the session's transport was closed, since the transport may still hold it.
 * The global lock "klcCancelLock" comes before any session lock.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klcPooled.h"
#include "klclibSession.h"
#include "userlock.h"

#include <cstdint>
#include <memory>
#include <sys/uio.h>
#include <vector>

struct KlcSession;
struct KlcMsg;
class KlcRecvPlan;
struct KlcRecvBuf;
struct KlcRecvState;

// Flags of a send completion context.
constexpr uint32_t kKlcSccCopyStatus = 0x2;

struct KlcSendCompletionContext : KlcObject, KlcPooled<KlcSendCompletionContext> {
   KlcSendCompletionContext() : KlcObject(kKlcMagicSendCompletionContext, nullptr) {}

   KlcLink sessionLink; // the session's transport-send list (cancel-safe sessions)
   KlcLink delayedLink; // the delayed clean-up list
   KlcLink batchLink;
   KlcSendBatch *batch = nullptr;
   KlcSession *owner = nullptr; // compared only, never followed once cancelled
   KlcMsg *msg = nullptr;       // reference, tag 25; null once released
   const uint8_t *buf = nullptr;
   uint64_t len = 0;
   uint32_t flags = 0;
   bool cancelled = false;
   bool onDelayedList = false;
   bool handedBack = false; // a late completion arrived before the last reference went
   bool keptForResend = false;
   bool ownerClosed = false; // the owner's transport was closed: nothing completes any more
   uint32_t status = 0;
   uint64_t queuedUs = 0;
   uint64_t transportUs = 0;
};

constexpr uint32_t kKlcSendBatchMagic = kKlcMagicSendBatch;

struct KlcSendBatch {
   uint32_t magic = kKlcSendBatchMagic;
   KlcSession *session = nullptr;
   MXUserExclLock *lock = nullptr; // "sccListLock"
   KlcLink contexts;
   uint32_t count = 0;
   int32_t asockID = 0;
   uint8_t *buf = nullptr; // null for a gathered batch
   uint64_t size = 0;
   uint64_t total = 0;
   bool protocolBytes = false;
   // A gathered batch: its bytes in order, chunk headers (owned here) and message payloads
   // (held by the contexts' message references), for a socket that writes them as they lie.
   std::vector<iovec> pieces;
   std::vector<uint8_t *> headers;
};

struct KlcRecvCompletionContext {
   uint32_t magic = kKlcMagicRecvCompletionContext;
   KlcLink link; // the delayed clean-up list
   KlcRecvBuf *buf = nullptr;
   uint32_t leftover = 0;       // bytes of an incomplete chunk header at the buffer's start
   uint8_t *direct = nullptr;   // the posted receive lands in a message buffer (no copy)
   uint64_t directLen = 0;
   // The posted receive is the read plan laid out (a transport that takes receives in pieces).
   std::unique_ptr<KlcRecvPlan> plan;
   bool planned = false;
   KlcSession *session = nullptr; // cleared when cancelled
   bool ownerClosed = false;
};

// A batch with a buffer of size bytes, or without one for gathered pieces.
KlcSendBatch *KlcCreateSendBatch(KlcSession *session, uint64_t size, bool gathered = false);
// The bytes of a gathered batch copied into a buffer of its own (a socket that cannot write
// pieces takes that).
void KlcFlattenSendBatch(KlcSendBatch *batch);
// A context with one reference (tag 1) and one for the batch send (tag 33); takes a message
// reference (tag 25) and joins the batch.
KlcSendCompletionContext *KlcCreateSendCompletionContext(KlcMsg *msg, const uint8_t *buf,
                                                         uint64_t len, uint32_t flags,
                                                         KlcSendBatch *batch, uint64_t queuedUs);
// Hands one batch to the transport; returns the transport's status.
uint32_t KlcSendBuf(KlcSession *session, KlcSendBatch *batch, bool *dispatchEvents);

KlcRecvCompletionContext *KlcCreateRecvCompletionContext(KlcSession *session);
void KlcDestroyRecvCompletionContext(KlcRecvCompletionContext *ctx);
// Posts the first receive; the transport's status.
uint32_t KlcSessionStartAsyncRead(KlcSession *session);
// Parses and acknowledges received bytes (buf holds the leftover first); 0 or 6. The session
// lock is held; it is released while the send queues are kicked.
uint32_t KlcTransportReceiveAndAck(KlcSession *session, KlcRecvState *state, const uint8_t *buf,
                                   uint64_t len, uint32_t *leftover);
// The same for a receive that landed direct bytes in the message being read
// (KlcRecvDirectTarget) and the len bytes after them in buf.
uint32_t KlcTransportReceiveDirectAndAck(KlcSession *session, KlcRecvState *state, uint64_t direct,
                                         const uint8_t *buf, uint64_t len, uint32_t *leftover);
// The same for a read of got bytes laid out by plan; *leftover and *leftoverLen: the bytes of an
// incomplete chunk header at its end (to be moved to the start of the receive buffer).
uint32_t KlcTransportReceivePlannedAndAck(KlcSession *session, KlcRecvState *state,
                                          KlcRecvPlan *plan, uint64_t got,
                                          const uint8_t **leftover, uint32_t *leftoverLen);

// A cancel-safe session's sends; read under the session lock.
bool KlcIsCancelSafeSend(KlcSession *session);
// Marks the session's cancelled contexts as freeable (its transport is closed).
void KlcTransportClosed(KlcSession *session);
// A session being destroyed hands over a cancelled receive context still held.
void KlcDelayCancelledRecvContext(KlcSession *session);
// The delayed clean-up runs (cancel-safe session open).
void KlcCleanupCancelledSendCompletionContexts();
void KlcCleanupCancelledRecvCompletionContexts();
// Counts of the delayed lists (diagnostics and tests).
uint32_t KlcDelayedSendContextCount();
uint32_t KlcDelayedRecvContextCount();

// Query wrappers: the transport's statistics (bandwidth clamped to the session's bounds).
uint32_t KlcGetNetworkStatsFromTransportBe(KlcSession *session, KlcNetworkStats *stats);
uint32_t KlcGetAuxiliaryFlowInfoFromTransportBe(KlcSession *session, void *info,
                                                uint32_t argument);
uint32_t KlcGetSetupMsgFromTransportBe(KlcSession *session, void **msg, uint32_t *len);
uint32_t KlcVerifySetupMsgFromTransportBe(const void *msg, KlcSession *session);
void *KlcGetSslContextFromTransportBe(KlcSession *session);

// The global "klcCancelLock".
MXUserExclLock *KlcCancelLock();
