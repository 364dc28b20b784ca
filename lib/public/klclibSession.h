/*
 * Klc sessions and their transports. A session is one multiplexed connection between two
 * endpoints; it carries the control channel and every named channel between them. Its creator
 * opens it on an instance with a transport back end (a record of send, receive and close
 * functions), starts it (the client side sends INIT, the agent side waits for it) and closes it.
 *
 * The transport reports its completions back through KLCLIB_SessionTransportSendComplete (or the
 * cancel-safe twin) and KLCLIB_SessionTransportRecvComplete, from any thread that holds no
 * channel-layer lock. After its close function has returned, a transport calls none of them.
 */
#pragma once

#include "klclib.h"

VLK_EXTERN_C_BEGIN

/* One transport send of the layer: the transport hands it back to the completion entry point. */
typedef struct KlcSendBatch KlcSendBatch;
/* The session's posted receive: the transport hands it back to KLCLIB_SessionTransportRecvComplete. */
typedef struct KlcRecvCompletionContext KlcRecvCompletionContext;

/* Network statistics of a transport; bandwidth in bytes per second, times in seconds. */
typedef struct KlcNetworkStats {
   double bandwidth;
   double rtt;
   double jitter;
   double packetLoss; /* percent */
   uint32_t inFlight1;
   uint32_t inFlight2;
   uint32_t transportTag;
} KlcNetworkStats;

/* Transport flags. */
#define KLC_TRANSPORT_BE_DISABLE_BANDWIDTH_DETECTION 0x1u /* use maxInFlight */
#define KLC_TRANSPORT_BE_AGENT_SIDE 0x2u                  /* INIT comes from the peer */
#define KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO 0x4u /* cancel-safe completions only */
#define KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL 0x8u       /* the layer's socket back ends */
#define KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC 0x10u       /* network continuity (main instance) */
#define KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS 0x20u

/*
 * A session's transport, copied at KLCLIB_OpenSession. Every function gets clientData last.
 * send: 0 accepts buf (len bytes, the layer's until the completion) and later completes batch;
 * non-zero refuses it and nothing completes. recv: 0 posts a receive into buf (at most len
 * bytes) that completes through KLCLIB_SessionTransportRecvComplete with ctx. close: called
 * once when the session closes. The optional functions answer 13 when not available.
 */
typedef struct KlcTransportBe {
   void *clientData;
   KlcStatus (*send)(void *buf, uint64_t len, KlcSendBatch *batch, void *clientData);
   KlcStatus (*recv)(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *clientData);
   void (*close)(void *clientData);
   KlcStatus (*getNetworkStats)(void *clientData, KlcNetworkStats *stats);
   void (*cancelRecv)(void *clientData);
   uint32_t flags;
   uint64_t maxInFlight;
   KlcStatus (*getAuxiliaryFlowInfo)(void *clientData, void *info, uint32_t argument);
   KlcStatus (*getSetupMsg)(void *clientData, void **msg, uint32_t *msgLen);
   KlcStatus (*verifySetupMsg)(void *clientData, const void *msg);
   void *(*getSslContext)(void *clientData);
   void *tcpConnect; /* back-end specific (socket back ends only) */
} KlcTransportBe;

/* Deferred multi-path acknowledgements (network continuity). */
typedef struct KlcDeferredAckParams {
   uint8_t enableDeferredAcks;
   int32_t mptAckQuietPeriod; /* ms */
   int32_t mptAckUnackedBytes;
   int32_t mptAckSeqGap;
} KlcDeferredAckParams;

/* Options of KLCLIB_OpenSession, passed by value. */
typedef struct KlcSessionOptions {
   uint8_t closeSeq;    /* the caller wants the close sequence */
   uint8_t pauseResume; /* the caller handles channel pause and resume */
   uint8_t enableQoSPolicy;
   uint8_t mptVersion; /* highest multi-path version; 0 is taken as 1 */
   const KlcDeferredAckParams *deferredAckParams;
   uint8_t batching; /* send batching over the socket back ends */
} KlcSessionOptions;

/* Close reasons. */
#define KLC_SESSION_CLOSE_INVALID 0u
#define KLC_SESSION_CLOSE_NORMAL 1u
#define KLC_SESSION_CLOSE_NETWORK_DISCONNECT 2u
#define KLC_SESSION_CLOSE_PEER_REJECTED 3u

/* closeConfig: 1 force close (immediate), 3 graceful (the close sequence when negotiated). */
#define KLC_SESSION_CLOSE_FORCE 1u
#define KLC_SESSION_CLOSE_GRACEFUL 3u
typedef struct KlcSessionCloseParams {
   uint32_t reason;
   uint32_t closeConfig;
} KlcSessionCloseParams;

/* Types of KLCLIB_SetSessionConfig (the value is a double). */
#define KLC_SESSION_CONFIG_MIN_BANDWIDTH 0u /* bytes per second */
#define KLC_SESSION_CONFIG_MAX_BANDWIDTH 1u /* bytes per second; below 1 no ceiling */
#define KLC_SESSION_CONFIG_BURST_INTERVAL 2u /* ms */

/*
 * Opens a session in state init on instance over transport. sessionId: the platform session
 * number (bits 0-23), or -2 for this process's session and -6 for a shadow of it. reserved is
 * stored only. 3: bad arguments, an invalid negative id, or a primary id whose session is
 * established; 11: no shadow index left; 1: a handle that does not resolve.
 */
VLK_EXPORT KlcStatus KLCLIB_OpenSession(KlcInstanceHandle instance, const KlcTransportBe *transport,
                                        int32_t sessionId, uint32_t reserved,
                                        const KlcSessionEvents *events, void *clientData,
                                        KlcSessionOptions options, KlcSessionHandle *session);
/* Starts the session: posts the first receive; the client side sends INIT. 4 unless in init. */
VLK_EXPORT KlcStatus KLCLIB_StartSession(KlcSessionHandle session);
/* Closes the session (the transport's close is called); 4 when closed or already closing. */
VLK_EXPORT KlcStatus KLCLIB_CloseSession(KlcSessionHandle session,
                                         const KlcSessionCloseParams *params);
VLK_EXPORT KlcStatus KLCLIB_SetSessionEvents(KlcSessionHandle session,
                                             const KlcSessionEvents *events, void *clientData);
/* value points to a double and len is 8; see KLC_SESSION_CONFIG_*. */
VLK_EXPORT KlcStatus KLCLIB_SetSessionConfig(KlcSessionHandle session, uint32_t type,
                                             const void *value, uint64_t len);
/* The instance's session with that id (low 24 bits), with a caller reference; null if none. */
VLK_EXPORT KlcSessionHandle KLCLIB_GetSessionHandle(KlcInstanceHandle instance, int32_t sessionId);
/* Drops one caller reference (KLCLIB_AddRefSession, KLCLIB_GetSessionHandle). */
VLK_EXPORT KlcStatus KLCLIB_ReleaseSession(KlcSessionHandle session);
VLK_EXPORT KlcStatus KLCLIB_GetSessionId(KlcSessionHandle session, uint32_t *sessionId);
/* The session's platform id as opened (with shadow bits), or null. */
VLK_EXPORT const uint32_t *KLCLIB_GetKlcSessionId(KlcSessionHandle session);
/* The close reason (KLC_SESSION_CLOSE_*); 0 for a handle that does not resolve. */
VLK_EXPORT uint32_t KLCLIB_GetSessionCloseReason(KlcSessionHandle session);

/* ---- Transport completions ---- */

/* A batch the transport accepted went out (status 0) or failed. 3: bad batch, or a cancel-safe
 * session (which must use the cancel-safe entry point). */
VLK_EXPORT KlcStatus KLCLIB_SessionTransportSendComplete(KlcSendBatch *batch, KlcStatus status,
                                                         void *buf, uint64_t len);
/* The same for cancel-safe sessions; also completes (frees) batches cancelled before. */
VLK_EXPORT KlcStatus KLCLIB_SessionTransportCancelSafeSendComplete(KlcSendBatch *batch,
                                                                   KlcStatus status, void *buf,
                                                                   uint64_t len);
/* A posted receive completed with bytesReceived bytes (0 bytes or a non-zero status: the
 * transport failed; the session reports error 5 or 7). 3 for a context that is not current. */
VLK_EXPORT KlcStatus KLCLIB_SessionTransportRecvComplete(KlcRecvCompletionContext *ctx,
                                                         KlcStatus status, void *buf, uint64_t len,
                                                         uint64_t bytesReceived);
/* Cancel flags: 0x1 sends, 0x2 the receive; 0x4 must be present. */
#define KLC_TRANSPORT_CANCEL_SENDS 0x1u
#define KLC_TRANSPORT_CANCEL_RECV 0x2u
#define KLC_TRANSPORT_CANCEL_FORCE 0x4u
/* Cancels the session's outstanding transport I/O (cancel-safe sessions only; 3 otherwise):
 * cancelled sends complete with status 14 and the transport later hands their batches back. */
VLK_EXPORT KlcStatus KLCLIB_SessionTransportCancelIo(KlcSessionHandle session, uint32_t flags);

VLK_EXTERN_C_END
