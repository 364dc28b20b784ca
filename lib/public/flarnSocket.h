/*
 * The server side of the Flarn transport, driven by the display-server host program. Between
 * FlarnSocket_Start and FlarnSocket_Stop the library listens for WebSocket upgrades (from the front
 * proxy, over loopback), checks each one's route, one-time auth ticket (vAuth) and reconnect
 * cookie, answers the Flarn negotiation headers and makes the connection the control transport of
 * the ticket's Klc session; the host learns the Klc session id through its accept callback and
 * serves the session's channels through Klc listeners.
 *
 * Auth tickets are 40 letters and digits, reconnect cookies 32; both are secrets and are logged
 * only as their first six characters and five stars.
 *
 * Host callbacks run on the poll thread (or the "flarnSocket" thread, or a Klc dispatch thread)
 * with every Flarn lock released; they may call back into this interface.
 */
#pragma once

#include "asyncsocket.h"
#include "flarnNegotiation.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct FlarnSocketContext FlarnSocketContext;

#define FLARN_THUMBPRINT_BYTES 192
#define FLARN_SERVER_IP_BYTES 128

/* The host's settings, copied whole by FlarnSocket_Start. */
typedef struct FlarnSocketStartParams {
   uint8_t udpEnabled;              /* Tolm UDP listener and UDP negotiation */
   uint8_t fecTls;                  /* TLS on the Tolm listener; off is for tests only */
   uint8_t bweEnabled;              /* bandwidth estimation allowed (chooses the subprotocols) */
   uint8_t ncEnabled;               /* network continuity; off also clears the next three flags */
   uint8_t niEnabled;               /* network intelligence (KORUV) */
   uint8_t closeSeqEnabled;         /* Klc close sequence */
   uint8_t pauseResumeEnabled;      /* Klc pause/resume */
   uint8_t qosPolicyEnabled;        /* DSCP policy into sessions and Tolm sockets */
   uint8_t batchingEnabled;         /* Klc send batching */
   uint8_t afEnabled;               /* alternate-forwarding keys in the UDP hop response */
   uint8_t klcMultiFlag;            /* Klc instance flag 0x10 */
   uint8_t threadEnabled;           /* Flarn and Klc poll callbacks on the "flarnSocket" thread */
   uint8_t klcExtraFlag;            /* Klc instance flag 0x08 */
   uint8_t routeReplacementEnabled; /* a client may ask for its route token back */
   uint32_t fecMaxPacketSize;       /* Tolm packet size override when non-zero */
   double minBandwidth;             /* defaults for every new Klc session */
   double maxBandwidth;
   double burstInterval;
   uint32_t udpPort;                           /* advertised UDP port */
   char thumbprint[FLARN_THUMBPRINT_BYTES];    /* SHA-1 thumbprint of the certificate */
   char thumbprint256[FLARN_THUMBPRINT_BYTES]; /* SHA-256 thumbprint */
   char serverIp[FLARN_SERVER_IP_BYTES];       /* the server address; empty when unknown */
   int32_t fecDscpV4;
   int32_t fecDscpV6;
   int32_t cookieExpirySec;       /* seconds an unused reconnect cookie survives */
   int32_t cookieCheckIntervalMs; /* period of the cookie-expiry pass */
   void *tlsContext;              /* TLS context of Tolm connections (set by Start) */
} FlarnSocketStartParams;

/* A session became usable; false refuses it (the session is then stopped). */
typedef bool (*FlarnSocketAcceptFn)(const char *vAuth, uint32_t klcSessionId, void *clientData);
/* A session's connection ended (abnormal true) or its Klc session closed (false) with reason. */
typedef void (*FlarnSocketClosedFn)(const char *vAuth, uint32_t klcSessionId, bool abnormal,
                                    int32_t reason, void *clientData);
/* A ticket was claimed for the first time. */
typedef void (*FlarnSocketSessionStartedFn)(const char *vAuth, void *clientData);
/* A ticket was removed: reason 1 at tear-down (client data then null), 10 unused cookie expired. */
typedef void (*FlarnSocketInvalidatedFn)(const char *vAuth, int32_t reason, void *clientData);

/*
 * Starts the server: a WebSocket listener on wsAddress and *wsPort (0: a dynamic port, written
 * back), over TLS with tlsContext when wsTls; a Tolm listener on *udpPort when params->udpEnabled
 * and the Tolm transport is available (udpPortCount -1 for one port, else a range whose bound port
 * is written back). The session-started and invalidated callbacks are required. Null on failure,
 * and while another Start is active.
 */
VLK_EXPORT FlarnSocketContext *
FlarnSocket_Start(void *tlsContext, bool wsTls, const char *wsAddress, uint32_t *wsPort,
                  uint32_t *udpPort, int32_t udpPortCount, const FlarnSocketStartParams *params,
                  FlarnSocketAcceptFn acceptFn, FlarnSocketClosedFn closedFn,
                  FlarnSocketSessionStartedFn startedFn, FlarnSocketInvalidatedFn invalidatedFn,
                  void *clientData);

/* Stops every session, invalidates every ticket (reason 1), closes the listeners, frees ctx. */
VLK_EXPORT void FlarnSocket_Stop(FlarnSocketContext *ctx);

/*
 * Connects out to address:port for a reverse connection (the socket then follows
 * FlarnSocket_UpgradeReverseConnection); 0 and *out, or an AsyncSocket error (1 before Start).
 */
VLK_EXPORT int FlarnSocket_StartReverseConnection(FlarnSocketContext *ctx, const char *address,
                                                  uint32_t port, AsyncSocketConnectCb connectFn,
                                                  AsyncSocketErrorCb errorFn, void *clientData,
                                                  int connectFlags, AsyncSocket **out);

/*
 * Turns a connected reverse connection into a server WebSocket that is then admitted like one
 * accepted by the listener. useTls must be true (the process stops otherwise).
 */
VLK_EXPORT AsyncSocket *FlarnSocket_UpgradeReverseConnection(AsyncSocket *asock,
                                                             const char *const *protocols,
                                                             FlarnSocketContext *ctx, bool useTls,
                                                             void *tlsContext, int *outError);

/* ---- Tickets and cookies ---- */

/*
 * Issues a new ticket: *vAuth gets a newly allocated copy (41 bytes). A primary request is refused
 * while any primary ticket exists; smConnectionId (16 bytes, may be null) is kept with it.
 */
VLK_EXPORT bool FlarnSocket_HandleNewAuthRequest(bool shadow, FlarnSocketContext *ctx,
                                                 const uint8_t *smConnectionId, char **vAuth);

/* Stores a ticket obtained elsewhere (at most 40 characters). */
VLK_EXPORT bool FlarnSocket_SaveAuthToken(const char *vAuth, FlarnSocketContext *ctx, bool shadow);

/* Removes a ticket and its cookie and calls the invalidated callback; false when unknown. */
VLK_EXPORT bool FlarnSocket_InvalidateAuth(const char *vAuth, FlarnSocketContext *ctx,
                                           int32_t reason);

/* One cookie-expiry pass now; with force every cookie counts as expired. */
VLK_EXPORT void FlarnSocket_TossExpiredCookies(bool force, FlarnSocketContext *ctx, int32_t reason);

/* A newly allocated copy of the ticket's reconnect cookie, or null. */
VLK_EXPORT char *FlarnSocket_GetCookieFromOrbAuthToken(const char *vAuth, FlarnSocketContext *ctx);

/* ---- Sessions ---- */

/* The transport switching policy of sessions with network intelligence, passed through. */
typedef struct FlarnSocketTransportSwitchPolicy {
   double dataTransportSwitchCbPeriodMS;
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
   int32_t switchCountMax;
} FlarnSocketTransportSwitchPolicy;

/* What a client's Tolm setup message told of its connections (0 when unknown). */
typedef struct FlarnSocketConnectionInfo {
   uint32_t userMode;    /* wire code, FLARN_CONNINFO_USERMODE_* */
   uint32_t brokerProto; /* FLARN_CONNINFO_PROTO_* */
   uint32_t primaryProto;
   uint32_t secondaryProto;
   uint32_t generationId;
} FlarnSocketConnectionInfo;

/* Stops a ticket's Klc session: 0 stopped (or kept for network continuity), 1 no such session. */
VLK_EXPORT int FlarnSocket_StopKlcSession(FlarnSocketContext *ctx, uint32_t klcSessionId,
                                          const char *vAuth, int32_t reason);

/* Bandwidth limits of a ticket's session, or with a null vAuth the defaults of new sessions. */
VLK_EXPORT uint32_t FlarnSocket_SetKlcMinMaxBw(FlarnSocketContext *ctx, const char *vAuth,
                                               double minBandwidth, double maxBandwidth,
                                               double burstInterval);

/* Kept for the next new session that negotiates network intelligence; true. */
VLK_EXPORT bool FlarnSocket_SetTransportSwitchPolicy(FlarnSocketContext *ctx, const char *vAuth,
                                                     const FlarnSocketTransportSwitchPolicy *p);

/* Kept for new sessions when every value is valid; false (previous policy kept) otherwise. */
VLK_EXPORT bool FlarnSocket_SetKlcQoSPolicy(FlarnSocketContext *ctx, const char *vAuth,
                                            const FlarnSocketQoSPolicy *policy);

/* Kept for new sessions and sent in upgrade answers; true. */
VLK_EXPORT bool FlarnSocket_SetKlcDeferredAcksParams(FlarnSocketContext *ctx, const char *vAuth,
                                                     const FlarnSocketDeferredAcksParams *p);

/* The connection information of the ticket's session; false when there is none. */
VLK_EXPORT bool FlarnSocket_GetFlarnConnectionInfo(FlarnSocketContext *ctx, const char *vAuth,
                                                   FlarnSocketConnectionInfo *info);

/* What the ticket's session negotiated; false when it has no session. */
VLK_EXPORT bool FlarnSocket_IsNegotiatedNCEnabled(FlarnSocketContext *ctx, const char *vAuth);
VLK_EXPORT bool FlarnSocket_IsNegotiatedKORUVEnabled(FlarnSocketContext *ctx, const char *vAuth);

/* The ZNXConnectionResult of a Klc close reason: 0 -> -1, 1 -> 1, 2 -> 4, 3 -> 3, else 1. */
VLK_EXPORT int32_t FlarnSocketGetZNXReasonFromKlcReason(uint32_t klcReason);

VLK_EXTERN_C_END
