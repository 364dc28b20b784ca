/*
 * The inside of the Flarn server: the context of one FlarnSocket_Start, the per-ticket records of
 * the auth manager and of Klc sessions, and the operations the server files call on each other.
 *
 * Lock order: "flarnSocketLock", the session-map lock, "vAuthListLock", "cookieInfoMapLock",
 * "authTicketsMapLock", then the Klc locks. Host callbacks are called with all of them released.
 */
#pragma once

#include "flarnSetup.h"
#include "flarnSocket.h"
#include "hashMap.h"
#include "klclib.h"
#include "userlock.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t kFlarnVAuthChars = 40;
constexpr size_t kFlarnVAuthKeyBytes = kFlarnVAuthChars + 1;
constexpr size_t kFlarnCookieChars = 32;
constexpr size_t kFlarnCookieKeyBytes = kFlarnCookieChars + 1;
constexpr size_t kFlarnSmConnectionIdBytes = 16;
/* The longest ticket, route or cookie taken from a request URI. */
constexpr size_t kFlarnMaxUriItemChars = 1024;
/* Expected entries of the context's maps. */
constexpr int32_t kFlarnMapEntries = 255;
constexpr int kFlarnCloseFlushMs = 2000;
constexpr uint32_t kFlarnMaxShadowInstanceId = 255;

/* The pointer a map value holds (values sit unaligned after their keys); null for no slot. */
template <typename T> T *FlarnMapPtr(const void *slot)
{
   T *p = nullptr;
   if (slot != nullptr) {
      memcpy(&p, slot, sizeof p);
   }
   return p;
}

/* Stop and close reasons of the server side. */
constexpr int32_t kFlarnReasonGeneric = -1;
constexpr int32_t kFlarnReasonTearDown = 1;
constexpr int32_t kFlarnReasonCookieExpired = 2;
constexpr int32_t kFlarnReasonNetworkFailure = 4;
constexpr int32_t kFlarnReasonHostNetworkFailure = 5;
constexpr int32_t kFlarnReasonExpiryTimer = 10;

/*
 * The whole vAuth as a map key, zero-filled: false (key untouched) for null or a vAuth longer
 * than 40 characters.
 */
bool FlarnVAuthKey(const char *vAuth, uint8_t key[kFlarnVAuthKeyBytes]);

/* One issued ticket (auth manager). Fields change under "authTicketsMapLock". */
struct FlarnAuthTicket {
   char vAuth[kFlarnVAuthKeyBytes];
   bool claimed;
   int64_t claimTime;
   int32_t claimCount;
   int32_t ctrlClaimCount;
   char cookie[kFlarnCookieKeyBytes]; /* empty before the first claim */
   bool shadow;
   bool markedForInvalidation;
   uint8_t smConnectionId[kFlarnSmConnectionIdBytes];
};

/* One reconnect cookie. Fields change under "cookieInfoMapLock". */
struct FlarnCookieInfo {
   char *routeSpecifier;
   int64_t timestamp;
   uint64_t refCount;
};

struct FlarnAuthMgr {
   bool initialized;
   HashMap *tickets; /* 41-byte vAuth -> FlarnAuthTicket * */
   HashMap *cookies; /* 33-byte cookie -> FlarnCookieInfo * */
   MXUserExclLock *ticketsLock;
   MXUserExclLock *cookiesLock;
   MXUserExclLock *vAuthListLock;
};

/* What a WebSocket upgrade negotiated, kept from the upgrade until the accept. */
struct FlarnWsPeerConfig {
   char *vAuth;
   uint8_t peerKoruv;
   uint8_t localMptVersion;
   uint8_t negotiatedMptVersion;
   char *featureList;
};

/* One ticket's Klc session; fields change under the session-map lock. */
struct FlarnSessionWrapper {
   uint32_t klcSessionId;
   uint8_t smConnectionId[kFlarnSmConnectionIdBytes];
   KlcSessionHandle session;
   bool negotiatedNC;
   bool negotiatedKoruv;
   FlarnSocketConnectionInfo connInfo;
   char *vAuth;
   FlarnSocketContext *ctx;
   const uint32_t *klcSessionIdHandle;
   bool networkFailure;
   bool closeSeqNegotiated;
   bool pauseResumeNegotiated;
   bool stopping;
   int32_t reconnectCounter;
   uint64_t openedNs; /* monotonic time of the Klc session's opening */
   bool established;  /* the client's INIT came */
};

/*
 * The Tolm side of the server: the FEC AsyncSocket adapter unless a test installs stand-ins. Ops
 * without a listen function make a Start with udpEnabled run without UDP (as after a failed UDP
 * listen).
 */
struct FlarnTolmListenOptions {
   uint32_t keepAliveSec;
   uint32_t maxPacketSize; /* 0: the transport's default */
   int32_t dscpV4;         /* -1: not set */
   int32_t dscpV6;
   uint16_t localPort;
   void *tlsContext; /* null: no TLS (test use only) */
};
struct FlarnTolmOps {
   void (*init)(void);
   void (*exit)(void);
   /* portCount -1: port alone; else the first free of the range, written to *boundPort. */
   AsyncSocket *(*listen)(const char *address, uint32_t port, int32_t portCount,
                          const FlarnTolmListenOptions *options, AsyncSocketConnectCb acceptFn,
                          void *clientData, const AsyncSocketPollParams *pollParams,
                          uint32_t *boundPort, int *outError);
};
/* The ops a Start takes; null restores the FEC adapter's. */
void FlarnSocketSetTolmOps(const FlarnTolmOps *ops);
/* The FEC adapter's ops (flarnSocketTolm.cpp). */
extern const FlarnTolmOps kFlarnFecTolmOps;


struct FlarnSocketContext {
   FlarnSocketStartParams params;
   KlcInstanceHandle klcInstance;
   AsyncSocket *wsListener;
   AsyncSocket *tolmListener;
   HashMap *sessionMap; /* 41-byte vAuth -> FlarnSessionWrapper * */
   MXUserRecLock *sessionMapLock;
   FlarnSocketAcceptFn acceptFn;
   FlarnSocketClosedFn closedFn;
   FlarnSocketSessionStartedFn startedFn;
   FlarnSocketInvalidatedFn invalidatedFn;
   void *clientData;
   uint32_t nextShadowId;
   FlarnAuthMgr auth;
   uint32_t udpPort; /* the bound Tolm port, also the UDP label */
   FlarnSocketTransportSwitchPolicy switchPolicy;
   FlarnSocketQoSPolicy qosPolicy;
   FlarnSocketDeferredAcksParams deferredAcks;
   HashMap *wsPeerConfigMap; /* 41-byte vAuth -> FlarnWsPeerConfig * */
   MXUserExclLock *wsPeerConfigMapLock;
   AsyncSocketPollParams pollParams;
   FlarnTolmOps tolm; /* the ops in use since Start; null functions without Tolm */
   int liveSessions;  /* opened and not yet destroyed by Klc (session-map lock) */
};

/* ---- Context (flarnSocket.cpp) ---- */

void FlarnSocketLockSessionMap(FlarnSocketContext *ctx);
void FlarnSocketUnlockSessionMap(FlarnSocketContext *ctx);
bool FlarnSocketIsLockedSessionMap(FlarnSocketContext *ctx);
void *FlarnSocketGetSslContext(void *ctx);
/* Admits an accepted connection: a WebSocket into its session, else reads its setup message. */
void FlarnSocketAcceptConnection(bool isWebSocket, AsyncSocket *asock, FlarnSocketContext *ctx,
                                 uint32_t value);
/* The host's callbacks, made with "flarnSocketLock" and the session-map lock released. */
bool FlarnSocketCallAccept(FlarnSocketContext *ctx, const char *vAuth, uint32_t id);
void FlarnSocketCallClosed(FlarnSocketContext *ctx, const char *vAuth, uint32_t id, bool abnormal,
                           int32_t reason);
void FlarnSocketCallStarted(FlarnSocketContext *ctx, const char *vAuth);
void FlarnSocketCallInvalidated(FlarnSocketContext *ctx, const char *vAuth, int32_t reason);

/* ---- Upgrade (flarnUpgrade.cpp) ---- */

int FlarnSocketHandleUpgradeRequest(AsyncSocket *asock, void *ctx, const char *request,
                                    char **extraHeaders);
/* Takes the vAuth's record out of the map (null when there is none); the caller frees it. */
FlarnWsPeerConfig *FlarnSocketTakeWsPeerConfig(FlarnSocketContext *ctx, const char *vAuth);
void FlarnSocketFreeWsPeerConfig(FlarnWsPeerConfig *config);
/* The text after "vauth=" in a URI, up to '&' (at most 1024 characters); newly allocated. */
char *FlarnSocketGetVAuthFromUri(const char *uri);

/* ---- Auth manager (flarnAuth.cpp, flarnAuthCookie.cpp) ---- */

bool FlarnSocketInitAuthMgr(FlarnSocketContext *ctx);
void FlarnSocketUninitAuthMgr(FlarnSocketContext *ctx);
/* length letters and digits from the cryptographic generator; false when it fails. */
bool FlarnSocketGenerateRandomString(char *out, size_t length);
char *FlarnSocketProcessAuthRequest(const char *vAuth, const char *route, const char *cookie,
                                    FlarnSocketContext *ctx, bool controlSocket);
bool FlarnSocketGrabCookie(const char *cookie, FlarnSocketContext *ctx);
bool FlarnSocketDropCookie(const char *cookie, FlarnSocketContext *ctx);
int32_t FlarnSocketGetOrbAuthTokenClaimCount(const char *vAuth, FlarnSocketContext *ctx);
int32_t FlarnSocketGetOrbAuthCtrlAsockClaimCount(const char *vAuth, FlarnSocketContext *ctx);
bool FlarnSocketIsShadowSession(const char *vAuth, FlarnSocketContext *ctx);
bool FlarnSocketGetSmConnectionIdFromOrbAuthToken(const char *vAuth, FlarnSocketContext *ctx,
                                                  uint8_t out[kFlarnSmConnectionIdBytes]);
void FlarnSocketTossExpiredCookies(bool force, FlarnSocketContext *ctx, int32_t reason);
void FlarnSocketExpiryTimerCb(void *ctx);
/* The ticket (with its cookie) under "authTicketsMapLock" held by the caller; null when unknown. */
FlarnAuthTicket *FlarnSocketFindTicketLocked(FlarnSocketContext *ctx, const char *vAuth);
/* Removes the cookie's record; false when it is not in the map. */
bool FlarnSocketRemoveCookie(FlarnSocketContext *ctx, const char *cookie, const char *vAuth);

/* ---- Klc sessions (flarnKlcSession.cpp, flarnKlcSessionEvents.cpp) ---- */

void FlarnSocketInitKlc(FlarnSocketContext *ctx);
void FlarnSocketUninitKlc(FlarnSocketContext *ctx);
/*
 * The WebSocket path: opens or joins the ticket's session with asock as its control socket; true
 * when started or joined. *handedOver tells whether the session took the socket (also when a
 * later step failed); otherwise it stays the caller's.
 */
bool FlarnSocketSetupSession(AsyncSocket *asock, bool endToEnd, FlarnSocketContext *ctx,
                             const char *vAuth, uint32_t *klcSessionId, uint32_t *shadowId,
                             bool peerKoruv, uint8_t negotiatedMptVersion, char *featureList,
                             bool *handedOver);
bool FlarnSocketPushAsockToKlcSession(FlarnSessionWrapper *wrapper, AsyncSocket *asock,
                                      bool control, bool endToEnd, uint32_t value);
int FlarnSocketStopKlcSession(FlarnSocketContext *ctx, uint32_t klcSessionId, const char *vAuth,
                              int32_t reason);
/* Stops every session of the map (FlarnSocket_Stop). */
void FlarnSocketStopAllKlcSessions(FlarnSocketContext *ctx, int32_t reason);
/*
 * Stops, as after a session error (the host hears (vAuth, id, 1, -1)), every session whose client
 * has not sent INIT within "flarnSocket.sessionSetupTimeoutSec" (30 s; 0 or less: no limit) of
 * its opening. Run by the context's periodic pass.
 */
void FlarnSocketStopStalledSetups(FlarnSocketContext *ctx);
void FlarnSocketHandleNetworkFailure(FlarnSocketContext *ctx, const char *vAuth);
bool FlarnSocketGetKlcSessionIdFromVAuth(FlarnSocketContext *ctx, const char *vAuth,
                                         uint32_t *klcSessionId);
bool FlarnSocketIsNetworkFailure(FlarnSocketContext *ctx, const char *vAuth);
/* The vAuth's wrapper, with the session-map lock held by the caller; null when there is none. */
FlarnSessionWrapper *FlarnSocketFindWrapperLocked(FlarnSocketContext *ctx, const char *vAuth);
void FlarnSocketFreeWrapper(FlarnSessionWrapper *wrapper);

/* Event callback data of a Klc session, freed with the wrapper when Klc destroys the session. */
struct FlarnKlcCbData {
   FlarnSocketContext *ctx;
   uint32_t klcSessionId;
   FlarnSessionWrapper *wrapper;
};
extern const KlcSessionEvents kFlarnKlcSessionEvents;
/* The session's back ends failed (the sockets are gone by then). */
void FlarnSocketKlcSessionOnSocketErrorCb(int error, AsyncSocket *asock, uint32_t klcSessionId,
                                          FlarnSessionWrapper *wrapper);
/* asock became the session's data socket; reconnect: the session was established before. */
void FlarnSocketDataSockActivatedCb(AsyncSocket *asock, uint32_t klcSessionId, bool reconnect,
                                    bool control, FlarnSessionWrapper *wrapper);

/* ---- Setup message on the server (flarnSetupServer.cpp) ---- */

void FlarnSocketCompleteGetParamsCB(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                    bool success, void *ctx, uint32_t value);
