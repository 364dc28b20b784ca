/*
 * The socket back ends of a multi-protocol session: at most two connected AsyncSockets (the
 * TCP or WebSocket control socket and a Tolm UDP data socket) pushed in by the Flarn layer. They
 * replace the session's transport record: send batches go to the back end their messages were
 * assigned to, each socket receives into its own reassembly state, socket errors remove both
 * back ends (network continuity then waits for new ones).
 *
 * Lock order: the session lock before a socket lock; socket callbacks arrive with the socket
 * lock held and release it (every level) before they take the session lock.
 */
#pragma once

#include "klcRecv.h"
#include "klcRecvPlan.h"
#include "klclibSession.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct KlcSession;
struct KlcMsg;
struct AsyncSocket;
struct MXUserRecLock;

constexpr uint32_t kKlcMaxAsockBackends = 2;
// A socket's receive buffer: a backlog is taken four acknowledgements (64 KiB each) per read, and
// the acknowledgements of one read leave in one send.
constexpr uint32_t kKlcAsockRecvBufBytes = 262144;

// Which transport a back end is (peer active transport, protocol byte totals).
enum : int32_t { kKlcTransportNone = 0, kKlcTransportTcp = 1, kKlcTransportUdp = 2 };

struct KlcAsockBackend {
   std::atomic<AsyncSocket *> asock{nullptr}; // null once closed
   MXUserRecLock *asockLock = nullptr;
   int32_t asockID = 0;
   KlcAsockBackendDesc desc{};  // flags written under the session lock
   bool heartbeatArmed = false; // session lock
   // An end-to-end socket that reports its own statistics (Tolm, bandwidth-estimating): its
   // sends and acknowledgements do not feed the session's bandwidth detector. A plain socket
   // reaches the peer directly too but measures nothing, so the detector does the measuring.
   bool measuresItself = false;
   std::atomic<uint64_t> lastRecvTs{0};
   std::atomic<uint64_t> lastSendTs{0};
   KlcSession *session = nullptr; // reference, tag 58
   KlcRecvState *recvState = nullptr;
   bool parsing =
       false; // session lock: recvState is being parsed (removal leaves it to the parser)
   // kKlcAsockRecvBufBytes, left uninitialized: a page takes memory once a read reaches it.
   std::unique_ptr<uint8_t[]> recvBuf{new uint8_t[kKlcAsockRecvBufBytes]};
   uint32_t leftover = 0;
   // Socket lock: the posted receive lands in the payload of the message being read, and what
   // the same read takes beyond it in recvBuf.
   bool directRecv = false;
   // Socket lock: the posted receive is the scattered read recvPlan laid out (the plan itself is
   // touched only by this socket's receive path, one receive at a time).
   bool plannedRecv = false;
   bool scatterRefused = false; // the socket takes no scattered reads (TLS, WebSocket)
   KlcRecvPlan recvPlan;
   // Per channel id: receive position (low 16 bits) and send position (high 16 bits).
   std::unordered_map<uint32_t, uint32_t> msgSeqMap;
   std::atomic<bool> removed{false};
   std::atomic<uint32_t> refCount{2};
};

// Holds a back end's socket lock (when it has one) for the scope, so that its socket cannot be
// closed and freed between reading be->asock and the call that uses it. Nothing in the scope
// takes the session lock (socket callbacks run inside release every socket-lock level first).
class KlcAsockBackendSocketGuard {
 public:
   explicit KlcAsockBackendSocketGuard(const KlcAsockBackend *be);
   ~KlcAsockBackendSocketGuard();
   KlcAsockBackendSocketGuard(const KlcAsockBackendSocketGuard &) = delete;
   KlcAsockBackendSocketGuard &operator=(const KlcAsockBackendSocketGuard &) = delete;

 private:
   MXUserRecLock *lock_;
};

inline bool KlcAsockBackendIsTcp(const KlcAsockBackend *be)
{
   return be->desc.isControlAsock;
}

// KLCLIB_AddAsockBackend's work: 0 or 1.
KlcStatus KlcAddAsockBackend(KlcSession *session, const KlcAsockBackendDesc *desc);
void KlcAsockBackendIncRef(KlcAsockBackend *be);
void KlcAsockBackendDecRef(KlcAsockBackend *be);

uint32_t KlcGetNumAsockBackends(KlcSession *session);
// Lookups with a reference (null when none).
KlcAsockBackend *KlcGetTCPAsockBackend(KlcSession *session);
KlcAsockBackend *KlcGetTOLMAsockBackend(KlcSession *session);
KlcAsockBackend *KlcGetControlAsockBackend(KlcSession *session);
KlcAsockBackend *KlcGetActiveAsockBackend(KlcSession *session);
KlcAsockBackend *KlcGetDefaultDataAsockBackend(KlcSession *session);
// The active one or else the last one added.
KlcAsockBackend *KlcGetAsockBackend(KlcSession *session);
KlcAsockBackend *KlcGetAsockBackendFromAsock(KlcSession *session, AsyncSocket *asock);
KlcAsockBackend *KlcGetAsockBackendFromAsockID(KlcSession *session, int32_t asockID);
void KlcSetActiveAsockBackend(KlcSession *session, AsyncSocket *asock);
bool KlcHasActiveAsockBackend(KlcSession *session);
bool KlcIsActiveAsockBackendTCP(KlcSession *session);
void KlcMarkAllAsockBackendsAsData(KlcSession *session);
// Chooses the message's back end once (sendAsockID).
void KlcMsgAssignAsockBe(KlcMsg *msg);

// The transport record functions of a multi-protocol session (client data: the session).
KlcStatus KlcMultiAsockBackendSend(void *buf, uint64_t len, KlcSendBatch *batch, void *session);
KlcStatus KlcMultiAsockBackendGetNwStats(void *session, KlcNetworkStats *stats);
// Whether the session's network statistics are its own detector's figures: they come from a
// socket back end that cannot measure itself.
bool KlcAsockBackendStatsFromDetector(KlcSession *session);
void KlcMultiAsockBackendCancelRecv(void *session);
void KlcMultiAsockBackendClose(void *session);
KlcStatus KlcMultiAsockBackendGetAuxiliaryFlowInfo(void *session, void *info, uint32_t argument);
void *KlcMultiAsockBackendGetSslCtx(void *session);
// A raw channel's TCP connect through the current back end's descriptor; the socket or null.
AsyncSocket *KlcMultiAsockBackendTcpConnect(KlcSession *session, void *channel, void *request,
                                            uint8_t serialNo);
// Closes the back ends after a session error (session lock released around it).
void KlcMultiAsockBackendCloseOnSessionError(KlcSession *session);
// A socket error on a back end.
void KlcMultiAsockBackendErrorHandler(int error, KlcAsockBackend *be);
// Shuts down and drops every back end; the number removed.
uint32_t KlcRemoveAllAsockBackends(KlcSession *session, bool socketError);
void KlcOnAsockBackendConnected(KlcSession *session);
void KlcOnAsockBackendDisconnected(KlcSession *session);
KlcStatus KlcAsockBackendRecv(KlcSession *session, KlcAsockBackend *be);

// Protocol byte totals per session and transport (asockID 0: none).
void KlcIncrementSessionSentProtocolBytes(KlcSession *session, int32_t asockID, int64_t bytes);
void KlcIncrementSessionRecvedProtocolBytes(KlcSession *session, int32_t asockID, int64_t bytes);

// Per-socket implicit sequence entry of a channel (created as (0, 0)).
uint32_t *KlcRefAsockBeMsgSeqEntry(KlcAsockBackend *be, uint32_t channelId);
// Drops partial messages of channels that are gone, on every back end (session lock held).
void KlcAsockBackendCleanupChannelRecvMessages(KlcSession *session);
// A nonce as it may be logged: four hex digits and stars.
std::string KlcRedactedNonce(uint32_t nonce);
// The raw-channel and setup-message operations of the current back end.
KlcStatus KlcMultiAsockBackendGetSetupMsg(void *session, void **msg, uint32_t *len);
KlcStatus KlcMultiAsockBackendVerifySetupMsg(void *session, const void *asock);
// Fills the copy of the transport record with the back ends' functions.
void KlcMultiAsockBackendInstall(KlcSession *session);
