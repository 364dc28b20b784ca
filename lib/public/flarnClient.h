/*
 * The client side of the Flarn transport: connects a Flarn listener with a WebSocket upgrade that
 * carries the Flarn negotiation headers (a "ws://" or "wss://" URL whose path is "/d/<route>/"
 * with "?vauth=<ticket>" as query), runs a Klc channel session over the result, optionally adds a
 * Tolm UDP secondary, reconnects by itself inside a fixed window after network failures when
 * asked to, and scores the network quality of an established session.
 *
 * One process-wide instance (FlarnSocket_Init .. FlarnSocket_Uninit) holds one context per Klc
 * session id. Owner callbacks run on the poll thread (or a Klc dispatch thread) with every lock
 * of this module released; they may call back into this interface.
 */
#pragma once

#include "flarnNegotiation.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct SSLVerifyParam;
struct FECSocketOptionsStatic;

/* Connect and close results of a client connection. */
typedef int32_t ZNXConnectionResult;
enum {
   ZNXCONNECT_INVALID = -1,
   ZNXCONNECT_SUCCESS = 0,
   ZNXCONNECT_FAILURE = 1,
   ZNXCONNECT_TIMEOUT = 2,
   ZNXCONNECT_REJECTED = 3,
   ZNXCONNECT_NETWORK_FAILURE = 4,
   ZNXCONNECT_CONNECTION_LOST = 5,
   ZNXCONNECT_SERVER_DISCONNECTED = 6,
   ZNXCONNECT_SERVER_ERROR = 7,
   ZNXCONNECT_DISPLAY_NOT_ENOUGH_MEM = 8,
   ZNXCONNECT_RESULT_UNSPECIFIED = 9,
   ZNXCONNECT_SERVER_DISCONNECTED_EXPIRED = 10,
   ZNXCONNECT_SERVER_DISCONNECTED_MANUAL_LOGOUT = 11,
   ZNXCONNECT_SERVER_DISCONNECTED_ADMIN_MANUAL = 12,
   ZNXCONNECT_SERVER_DISCONNECTED_RECONNECT = 13,
   ZNXCONNECT_SERVER_SVGA_DRIVER_INCOMPATIBLE = 14,
   ZNXCONNECT_LEGACY_DISCONNECT_HOST_DRIVER_MANUAL_USER_DISCONNECT = 15,
   ZNXCONNECT_LEGACY_DISCONNECT_HOST_DRIVER_INCOMPATIBLE_DRIVER_VERSION = 16,
   ZNXCONNECT_ENCRYPTION_MISMATCH = 17,
   ZNXCONNECT_SERVER_DISCONNECTED_AES_DISABLED_LOCALLY = 18,
   ZNXCONNECT_CERTIFICATE_REJECTED_INVALID = 19,
   ZNXCONNECT_CERTIFICATE_REJECTED_LEGACY = 20,
   ZNXCONNECT_SECURITY_FAILED_AT_FULL = 21,
   ZNXCONNECT_HOSTNAME_NOT_RESOLVABLE = 22,
   ZNXCONNECT_USER_INIT_DISCONNECT = 23,
   ZNXCONNECT_USER_INIT_DISCONNECTANDLOGOFF = 24,
   ZNXCONNECT_USER_INIT_RESET = 25,
   ZNXCONNECT_CLIENT_SHOULD_DISCONNECT = 26,
   ZNXCONNECT_GENERIC_LOGOUT = 27,
   ZNXCONNECT_GENERIC_APP_SHUTDOWN_RESTART = 28,
   ZNXCONNECT_NETWORK_FAILURE_WITH_CONTINUITY = 29,
   ZNXCONNECT_SERVER_SHADOW_SESSION_ENDED = 30,
   ZNXCONNECT_CONNECT_TLS = 31,
   ZNXCONNECT_NETWORK_UNREACHABLE = 32,
   ZNXCONNECT_CONN_TIMEDOUT = 33,
   ZNXCONNECT_CONN_TERMINATED = 34,
   ZNXCONNECT_CONN_RESET = 35,
   ZNXCONNECT_CONN_ACCESS_DENIED = 36,
   ZNXCONNECT_CONN_REFUSED = 37,
   ZNXCONNECT_HOST_UNREACHABLE = 38,
   ZNXCONNECT_GATEWAY_ERROR = 39,
   ZNXCONNECT_GATEWAY_TIMEOUT = 40,
   ZNXCONNECT_PEER_UNAVAILABLE = 41,
   ZNXCONNECT_PEER_ERROR = 42,
   ZNXCONNECT_MAX = 100,
};

/* The name of a result ("ZNXCONNECT_CONN_REFUSED"), "Unknown ZNXConnectionResult value" else. */
VLK_EXPORT const char *FlarnSocketClientGetConnectionResultStr(ZNXConnectionResult result);

/* Network quality of an established session (transport 0 none, 1 TCP, 2 Tolm; state 0 none,
 * 1 good, 2 ok, 3 poor; times in ms, loss in percent). */
typedef struct NetworkQualityReport {
   uint32_t transportType;
   uint32_t qualityState;
   double rtt;
   double packetLoss;
   double rttv;
} NetworkQualityReport;

/* What the owner learns when the session is up. cookie stays valid until the next connect or
 * close of the same session id. */
typedef struct FlarnSocketClientParams {
   uint8_t primaryIsData;     /* the WebSocket carries the data (no Tolm secondary) */
   uint8_t klcBwe;            /* the subprotocol implies bandwidth estimation */
   uint8_t networkContinuity; /* the subprotocol implies network continuity */
   const char *cookie;        /* the reconnect cookie item ("session=..."), or null */
} FlarnSocketClientParams;

typedef void (*FlarnSocketClientConnectCb)(uint32_t klcSessionId, FlarnSocketClientParams params,
                                           void *clientData);
/* fromTransport 1: this module or the transport ended the connection (reason a
 * ZNXConnectionResult); 0: the Klc session closed (reason its close value). */
typedef void (*FlarnSocketClientCloseCb)(uint32_t klcSessionId, uint8_t fromTransport,
                                         int32_t reason, void *clientData);
typedef void (*FlarnSocketClientNetworkStatsCb)(uint32_t klcSessionId, void *clientData,
                                                NetworkQualityReport report);

typedef struct FlarnSocketClientConnectionCallbacks {
   FlarnSocketClientConnectCb connectCb;
   FlarnSocketClientCloseCb closeCb;
   FlarnSocketClientNetworkStatsCb networkStatsCb; /* or null */
   void *clientData;
} FlarnSocketClientConnectionCallbacks;

/* The UDP proxy target of a tunnelled primary (port 0 means 443). */
typedef struct FlarnSocketProxyHostParams {
   void *reserved;
   uint16_t port;
   int32_t brokerConnectionType; /* a FlarnConnectionType */
   uint8_t brokerConnectionUDPUsed;
} FlarnSocketProxyHostParams;

/* The arguments of FlarnSocket_Connect; zero what is not used. Everything is copied. */
typedef struct FlarnSocketClientConnectParams {
   const char *url;                  /* "ws://" or "wss://" URL with port, path and query */
   uint16_t udpPort;                 /* Tolm port wanted; 0 takes the server's */
   struct SSLVerifyParam *sslParams; /* verification of the server; null for none */
   const char *httpProxy;            /* or null */
   const char *fqdn;                 /* host name for Host, the proxy and TLS, or null */
   const char *cookie;               /* or null */
   uint32_t connectValue;            /* handed to the WebSocket connect */
   FlarnSocketProxyHostParams *proxyHostParams; /* or null: no tunnelling */
   struct FECSocketOptionsStatic *fecOptions;   /* or null: the defaults */
   uint8_t tcpOnly;                             /* no Flarn headers, no Tolm */
   uint8_t isReconnect;
   uint8_t networkContinuity;
   uint8_t networkIntelligence;
   uint8_t alwaysWaitForTolm;
   uint8_t klcCloseSeq;
   uint8_t klcPluginLoaderNeeded;
   uint8_t klcPauseResume;
   uint8_t klcQoSPolicyEnabled;
   uint8_t reconnectInternal; /* reconnect by itself after network failures */
   FlarnSocketQoSPolicy qosPolicy;
   FlarnSocketDeferredAcksParams deferredAcks;
   uint8_t klcBatching;
   uint8_t routeReplacement; /* accept a replacement route token from the server */
   uint32_t klcSessionId;    /* chosen by the caller; the context's key */
   FlarnSocketClientConnectionCallbacks callbacks;
   /* Tests only: a Tolm secondary may run without TLS (its setup message then travels in clear). */
   uint8_t allowTolmWithoutTls;
} FlarnSocketClientConnectParams;

/* Creates the process-wide client instance (a second call only logs). threadEnabled runs the
 * client's poll callbacks on the "flarnSocket" thread (with at least 2 cores). */
VLK_EXPORT void FlarnSocket_Init(bool threadEnabled);

/* Closes every context (reason 1) and destroys the instance; a second call only logs. */
VLK_EXPORT void FlarnSocket_Uninit(void);

/*
 * Starts connecting; the connect callback follows once the Klc session is up, the close callback
 * when it ends or fails. The Klc session id, or -128 on failure (*outError 1 when the session id
 * is still in use, else the WebSocket connect's error).
 */
VLK_EXPORT int32_t FlarnSocket_Connect(int32_t *outError, FlarnSocketClientConnectParams params);

/* Closes the session id's connection with reason (the recorder passes 23); 1 when unknown. */
VLK_EXPORT int32_t FlarnSocket_Close(uint32_t klcSessionId, ZNXConnectionResult reason);

/* The last close reason of the session id; -1 when unknown or none. */
VLK_EXPORT ZNXConnectionResult FlarnSocket_GetCloseReason(uint32_t klcSessionId);

/* Whether the session id's connection reconnects by itself; false when unknown. */
VLK_EXPORT bool FlarnSocket_IsReconnectInternalEnabled(uint32_t klcSessionId);

/* Whether the session starts only once the Tolm secondary is up; true when unknown. */
VLK_EXPORT bool FlarnSocket_WaitForTolmNeeded(uint32_t klcSessionId);

VLK_EXTERN_C_END
