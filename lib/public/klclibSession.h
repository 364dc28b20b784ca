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

#include <sys/uio.h>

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
#define KLC_TRANSPORT_BE_SEND_PIECES 0x40u /* sendPieces takes the batches */
#define KLC_TRANSPORT_BE_RECV_PIECES 0x80u /* recvPieces takes the receives */

/*
 * A session's transport, copied at KLCLIB_OpenSession. Every function gets clientData last.
 * send: 0 accepts buf (len bytes, the layer's until the completion) and later completes batch;
 * non-zero refuses it and nothing completes. recv: 0 posts a receive into buf (at most len
 * bytes) that completes through KLCLIB_SessionTransportRecvComplete with ctx. close: called
 * once when the session closes. The optional functions answer 13 when not available.
 * sendPieces, read only with KLC_TRANSPORT_BE_SEND_PIECES: takes a batch instead of send as
 * count pieces of len bytes in all, to be written in order as they lie (chunk headers and the
 * callers' message buffers, the layer's until the completion), with send's contract. Batches
 * of a cancel-safe transport still come through send in one buffer.
 * recvPieces, read only with KLC_TRANSPORT_BE_RECV_PIECES: may take a receive instead of recv
 * as count pieces (the layer's until the completion) whose bytes land in them in order, at most
 * their total, with recv's contract; the completion's byte count is over all pieces. Receives of
 * a cancel-safe transport still come through recv.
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
   KlcStatus (*sendPieces)(const struct iovec *pieces, int count, uint64_t len, KlcSendBatch *batch,
                           void *clientData);
   KlcStatus (*recvPieces)(const struct iovec *pieces, int count, KlcRecvCompletionContext *ctx,
                           void *clientData);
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

/* ---- Socket back ends (multi-protocol sessions) ---- */

struct AsyncSocket;
struct MXUserRecLock;

/*
 * A connected socket pushed into a session opened with KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL:
 * the control (TCP or WebSocket) socket or the data (Tolm UDP) socket. The session takes the
 * socket over (it closes it). All callbacks are optional.
 */
typedef struct KlcAsockBackendDesc {
   struct AsyncSocket *asock;          /* required */
   struct MXUserRecLock *asockLock;    /* the socket's own lock */
   /* Told once when the session's back ends fail. */
   void (*asockErrorCb)(int error, int reserved, uint32_t sessionId, void *clientData);
   void *asockErrorClientData;
   /* Told when this socket becomes the session's data socket. */
   void (*dataSockActivatedCb)(struct AsyncSocket *asock, uint32_t sessionId, bool established,
                               bool isControlSocket, void *clientData);
   void *dataSockClientData;
   /* Client side: the auxiliary (UDP) flow; true with *size bytes of the record written. */
   bool (*getAuxiliaryFlowInfo)(void *clientData, void *info, uint32_t *size, uint32_t flags);
   void *auxFlowClientData;
   /* Client side: the setup message of a Tolm raw channel into buf (*len in: room, out: used). */
   bool (*getSetupMsg)(void *clientData, void *buf, uint32_t *len);
   /* Agent side: starts verifying a Tolm raw channel's setup message; 0 when started, the result
    * comes through verifyCompleteCb. */
   int (*verifySetupMsg)(struct AsyncSocket *asock, void *clientData, int reserved);
   void (*verifyCompleteCb)(struct AsyncSocket *asock, bool verified, void *clientData);
   void *verifyClientData;
   void *(*getSslContext)(void *clientData);
   void *sslClientData;
   /* Client side: starts a secured TCP connection for a raw channel that presents nonce and
    * serialNo; the socket being connected, or null. The Flarn layer then calls
    * KLCLIB_RawChanConnectCb. */
   struct AsyncSocket *(*tcpConnect)(void *clientData, void *channel, void *request,
                                     uint32_t nonce, uint8_t serialNo);
   void *tcpConnectClientData;
   bool isEndToEndConnection; /* reaches the peer directly, not through a relay */
   bool isControlAsock;       /* TCP/WebSocket (true) or Tolm UDP (false) */
   bool isDataAsock;          /* client side: carries data from the start */
   uint32_t transportTag;     /* passed through in the network statistics */
   uint64_t connectionTag;    /* agent side, control socket: stored in the session */
   uint32_t rawChannelNonce;  /* client side: the session's raw-channel nonce (0: keep) */
   uint32_t rawChannelId;     /* agent side: serial number of the raw TCP channel it is for */
} KlcAsockBackendDesc;

/* Adds a connected socket to a multi-protocol session (at most two; a second control socket
 * replaces both). 3 for a null descriptor; 1 when refused. */
VLK_EXPORT KlcStatus KLCLIB_AddAsockBackend(KlcSessionHandle session,
                                            const KlcAsockBackendDesc *desc);
/* A socket error seen by the caller on one of the session's sockets (multi-protocol only). */
VLK_EXPORT KlcStatus KLCLIB_AsockBackendErrorHandler(int error, struct AsyncSocket *asock,
                                                     KlcSessionHandle session);
/* The Flarn client's answer to a raw TCP channel's connect. */
VLK_EXPORT void KLCLIB_RawChanConnectCb(KlcChannelHandle channel, KlcOpenChan *request,
                                        bool failed);

/* ---- Network continuity and negotiated features ---- */

/* Closes every channel of the session that declines network continuity. */
VLK_EXPORT KlcStatus KLCLIB_CloseNCDeclinedChannels(KlcSessionHandle session, uint32_t reason);
/* The negotiated features of the main instance's session with that id (false when the session is
 * not established; network continuity in any state). */
VLK_EXPORT bool KLCLIB_GetSessionIsKLCHeartbeatEnabled(int32_t sessionId);
VLK_EXPORT bool KLCLIB_GetSessionIsKLCCloseSeqEnabled(int32_t sessionId);
VLK_EXPORT bool KLCLIB_GetSessionIsKLCPauseResumeEnabled(int32_t sessionId);
VLK_EXPORT bool KLCLIB_GetSessionIsKLCReconnectTokenEnabled(int32_t sessionId);
VLK_EXPORT bool KLCLIB_GetSessionIsPluginReconnectTokenDisabled(int32_t sessionId);
VLK_EXPORT bool KLCLIB_GetSessionIsNetworkContinuityEnabled(int32_t sessionId);

/* ---- Policies (before KLCLIB_StartSession, once) ---- */

/* DSCP values (0-63, -1 unset): A the agent's outbound side, C the client's; B unused. */
typedef struct KlcQoSPolicy {
   int32_t version;
   int32_t dscpAOutTCPv4, dscpAOutUDPv4, dscpCOutTCPv4, dscpCOutUDPv4;
   int32_t dscpBUpTCPv4, dscpBUpUDPv4, dscpBDownTCPv4, dscpBDownUDPv4;
   int32_t dscpAOutTCPv6, dscpAOutUDPv6, dscpCOutTCPv6, dscpCOutUDPv6;
   int32_t dscpBUpTCPv6, dscpBUpUDPv6, dscpBDownTCPv6, dscpBDownUDPv6;
} KlcQoSPolicy;
/* Needs a session opened with enableQoSPolicy; 1 when refused. */
VLK_EXPORT KlcStatus KLCLIB_SetQoSPolicy(KlcSessionHandle session, KlcQoSPolicy policy);

/* When data moves between TCP and Tolm (concurrent transports); bandwidths in kbit/s. */
typedef struct KlcTransportSwitchPolicy {
   double dataTransportSwitchCbPeriodMS; /* at least 1000 */
   double tolmToTcpBwKbps;
   double tolmToTcpPktLossPercentage;
   double tolmToTcpRttMS;
   double tolmToTcpRttVarPercentage;
   double tcpToTolmBwKbps;
   double tcpToTolmRttVarPercentage;
   double tcpToTolmRttMS;
   uint32_t tolmToTcpThreshold;
   uint32_t tcpToTolmThreshold;
   uint32_t isSwitchingAlwaysEnabled;
   int32_t switchCountMax; /* -1: unlimited */
} KlcTransportSwitchPolicy;
/* Agent side only; 1 when refused. */
VLK_EXPORT KlcStatus KLCLIB_SetTransportSwitchPolicy(KlcSessionHandle session,
                                                     KlcTransportSwitchPolicy policy);

/* ---- Information ---- */

#define KLC_INFO_ROLE 0u
#define KLC_INFO_LOCATION 1u
#define KLC_INFO_MAX_CHANNELS 2u
#define KLC_INFO_SESSION 3u
#define KLC_INFO_PROPERTY 4u
#define KLC_INFO_LISTENER 5u
#define KLC_INFO_CHANNEL 6u
#define KLC_INFO_AUX_FLOW 7u
#define KLC_INFO_SESSION_CHANNELS 8u

typedef struct KlcSessionInfo {
   uint32_t sessionId;
   uint32_t state;
   uint32_t bandwidthDetectionEnabled;
   uint16_t peerVerMajor, peerVerMinor, negotiatedVerMajor, negotiatedVerMinor;
   uint8_t closeSeq, pauseResume, reconnectToken, pluginReconnectTokenDisable, heartbeats;
   uint64_t sentBytes;
   uint64_t recvedBytes;
   double bandwidth; /* bytes per second */
   double rtt;       /* seconds */
   double jitter;
   double packetLoss;
   uint32_t inFlight1, inFlight2;
   uint32_t activeTransport; /* 1 TCP, 2 Tolm, 0 without socket back ends */
   uint32_t dataTransport;
   uint8_t networkContinuity;
   uint32_t reconnectCount;
   int32_t transportTag;
} KlcSessionInfo;

typedef struct KlcListenerInfo {
   int32_t sessionId;
   uint32_t state;
   char name[256];
} KlcListenerInfo;

typedef struct KlcChannelInfo {
   int32_t sessionId;
   char name[256];
   uint32_t state;
   uint32_t outstandingSends;
   uint32_t traceFlags;
   uint64_t currentQueuedBytes;
   uint64_t totalQueuedBytes;
   uint64_t recvedBytes;
   uint64_t currentBeSendSizeAvg;
   double allowedBandwidth; /* bytes per second */
   double allowedSharePct;
   double bandwidth;
   double rtt;
   double jitter;
   uint32_t inFlight2, inFlight1;
} KlcChannelInfo;

typedef struct KlcAuxiliaryFlowInfo {
   int32_t flowParameter; /* the port of a raw Tolm channel in the low 16 bits */
   char destination[257];
   uint16_t destinationPort;
   uint32_t hmacKeyLength; /* at most 32 */
   uint8_t hmacKey[64];
   char hmacAlgorithm[33];
} KlcAuxiliaryFlowInfo;

/* KLCLIB_GetInfo on a given instance; 1 for a handle that does not resolve. */
VLK_EXPORT KlcStatus KLCLIB_GetInfoForInstance(KlcInstanceHandle instance, uint32_t type,
                                               uint32_t reserved, const void *input,
                                               uint32_t inputLen, void *output,
                                               uint32_t *outputLen);
/* The session's counters: three {rate, value} pairs, four values and one more. */
typedef struct KlcSessionPerfCounters {
   uint64_t values[11];
} KlcSessionPerfCounters;
VLK_EXPORT KlcStatus KLCLIB_GetSessionPerfCounters(KlcSessionHandle session,
                                                   KlcSessionPerfCounters *counters);

VLK_EXTERN_C_END
