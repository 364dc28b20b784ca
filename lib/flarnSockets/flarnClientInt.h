/*
 * The inside of the Flarn client: the process-wide instance, the per-session context and the
 * operations the client files call on each other.
 *
 * Locking: sockets run under "flarnSocketLock" (recursive). A context's exclusive lock guards the
 * context; code holding it takes "flarnSocketLock" only around socket creation and close (order:
 * context lock, then "flarnSocketLock"), so socket callbacks release "flarnSocketLock" before
 * they take the context lock. Owner callbacks and Klc calls that can call back run with the
 * context lock released. The map lock is never held while a context lock is taken.
 */
#pragma once

#include "flarnWebSocketConnect.h"

#include "flarnClient.h"
#include "flarnSocketUtil.h"
#include "klclibSession.h"
#include "sslVerify.h"
#include "userlock.h"

#include "fecSocketOptions.h"

#include <cstdint>
#include <list>
#include <string>

/* Context states. */
enum FlarnClientState : int32_t {
   kClientClosed = 0,
   kClientClosing = 1,
   kClientConnecting = 2,
   kClientPrimaryOnly = 3,
   kClientSecondaryNegotiated = 4,
   kClientSecondaryReady = 5,
};

constexpr int32_t kFlarnClientConnectFailed = -128;
constexpr int kFlarnClientCloseFlushMs = 2000;
constexpr size_t kFlarnClientHmacKeyBytes = 32;
constexpr size_t kFlarnClientThumbprintChars = 192;
constexpr double kFlarnReconnectMaxIntervalSec = 8;
constexpr double kFlarnReconnectWindowSec = 119;

/* The alternate-forwarding record the Klc session asks for: Klc's own record (label in
 * flowParameter, at most 32 bytes of key). */
using FlarnAuxFlowInfo = KlcAuxiliaryFlowInfo;

/* What the upgrade answer's Flarn headers said (only the parts the parser reads). */
struct FlarnClientAnswer {
   /* E2E response. */
   bool e2ePresent = false;
   int32_t dscp[4] = {-1, -1, -1, -1}; /* COut TCPv4, UDPv4, TCPv6, UDPv6; -1 absent or bad */
   uint8_t peerMptVersion = 0;
   bool peerDeferredAcks = false;
   bool hasQuietPeriod = false, hasUnackedBytes = false, hasSeqGap = false;
   int32_t quietPeriod = 0, unackedBytes = 0, seqGap = 0;
   /* UDP negotiation: udpOk when both headers were acceptable. */
   bool udpOk = false;
   std::string udpError; /* why not, for the log */
   bool koruv = false;
   std::string replacementRoute;
   std::string thumbprint;     /* spaces to ':', upper case, at most 192 characters */
   int32_t thumbprintType = 0; /* 1 SHA-1, 2 SHA-256 */
   uint16_t port = 0;
   std::string akey; /* hex text, possibly bad */
   bool hasAkey = false;
   std::string algo = "sha1";
   std::string label; /* hex text */
   bool afAvailable = false;
   FlarnAuxFlowInfo af{};
};

/*
 * Reads an upgrade answer's Flarn headers. wantThumbprint: the client has a TLS record;
 * routeReplacement: "rid=" is taken; secondaryAddress: where the secondary would connect (the
 * alternate-forwarding record needs it). Never fails: what is missing or bad is recorded.
 */
FlarnClientAnswer FlarnClientParseAnswer(const char *answer, bool wantThumbprint,
                                         bool routeReplacement, const char *secondaryAddress);

/* Hex text to bytes by the one rule (non-empty, even, at most 2 x room, hex digits); the room is
 * zeroed first; the byte count, or -1. */
int FlarnClientDecodeHex(const char *text, uint8_t *out, size_t room);
/* The cookie item of a Set-Cookie value: leading ';' skipped, cut at the next ';'. */
std::string FlarnClientCookieItem(const char *setCookie);
/* Whether a cookie item may go into a URL: "session=" then letters, digits, '-', '_', '.', '~'. */
bool FlarnClientCookieItemIsUrlSafe(const std::string &item);
/* The value of key ("vauth=") among the query items of a URL or query (those after its first
 * '?', split at '&'), by key name; empty when absent. */
std::string FlarnClientQueryValue(const std::string &text, const std::string &key);
/* url and "&" and the cookie item, unless the item is not URL-safe or url's query already holds a
 * "session=" item (a reconnect URL carries it). */
std::string FlarnClientUrlWithCookie(const std::string &url, const std::string &cookieItem);
/* The TCP port of a URL: the digits between its second ':' and the next '/'; 0 when none. */
uint32_t FlarnSocketClientGetTCPRemotePortFromURL(const char *url);
/* A URL with the values of "vauth=" and "session=" cut to six characters and stars. */
std::string FlarnClientMaskUrl(const std::string &url);

/* Network-quality state of one context. */
struct NetworkStatsDetectState {
   /* Settings. */
   bool enabled = false;
   int32_t periodSec = 15;
   bool addRttvToRtt = false;
   uint8_t tcpGood = 85, tcpPoor = 40, tolmGood = 75, tolmPoor = 45;
   double tcpRttLow = 2, tcpRttHigh = 400;
   int32_t tcpRttWeight = 100;
   double tolmRttLow = 2, tolmRttHigh = 400, tolmRttExtreme = 250;
   int32_t tolmRttWeight = 34;
   double lossLow = 0.1, lossHigh = 15, lossExtreme = 25;
   int32_t lossWeight = 33;
   double rttvLow = 1, rttvHigh = 30;
   int32_t rttvWeight = 33;
   /* Result. */
   bool running = false;
   uint8_t qualityScore = 0;
   uint8_t scores[3] = {0, 0, 0};
   uint16_t total = 0;
   uint8_t indicatorCount = 0;
   uint32_t transportType = 0;
   uint32_t qualityState = 0;
   double rtt = 0, packetLoss = 0, rttv = 0;
};

/* Loads the "klc.NetworkStats*" settings into state (enabled false on bad weights). */
void FlarnSocketClientNetworkStatsDetectLoadConfig(NetworkStatsDetectState *state);
/* One evaluation of a session record's transport (1 TCP, 2 Tolm), RTT and variance (seconds)
 * and loss (%); true when the owner is to be told. */
bool FlarnSocketClientEvaluateNetworkStats(NetworkStatsDetectState *state, uint32_t transport,
                                           double rttSec, double rttvSec, double lossPct);

struct FlarnClientContext;

struct FlarnClientInstance {
   MXUserExclLock *mapLock = nullptr;
   uint32_t udpProxy = 0;                    /* the process's UDP proxy instance; 0 when none */
   std::list<FlarnClientContext *> contexts; /* under mapLock; freed at destruction */
   bool threadEnabled = false;
   bool destroying = false;
};

/* The client data of a context's upgrade hooks. */
struct FlarnClientWSParams {
   bool hasUdp = false;
   std::string udpE2EReq, udpHopReq, connInfo;
   std::string e2eReq, hopReq;
};

struct FlarnClientHook {
   FlarnClientContext *ctx;
   bool restart; /* the primary restarted over TCP */
   /* The request values of the last upgrade, as the connect reads them. */
   FlarnClientWSParams values{};
   FlarnUDPParams udp{};
   FlarnWSParams record{};
};

struct FlarnClientContext {
   uint32_t klcSessionId = 0;
   FlarnClientHook hookPrimary{}, hookRestart{};
   MXUserExclLock *lock = nullptr; /* "FlarnSocketClientContextLock", for the context's life */
   int32_t state = kClientClosed;

   AsyncSocket *primarySocket = nullptr;
   AsyncSocket *secondarySocket = nullptr;
   AsyncSocketPollParams primaryPoll{};
   AsyncSocketPollParams secondaryPoll{};
   PollClassSet pollClass = POLL_CS_MAIN;
   bool threadEnabled = false;

   /* Copies of the connect parameters. */
   FlarnSocketClientConnectParams params{}; /* pointers inside it are not used */
   std::string url;
   std::string cookieCopy;
   std::string httpProxy, fqdn;
   bool hasHttpProxy = false, hasFqdn = false;
   bool hasTls = false;
   SSLVerifyParam tlsKept{}; /* unchanged, for reconnecting the primary */
   SSLVerifyParam tlsWork{}; /* thumbprint of the Tolm server, raw-channel ALPN */
   FECSocketOptionsStatic fecOptions{};
   bool hasProxyHost = false;
   FlarnSocketProxyHostParams proxyHost{};
   FlarnSocketClientConnectionCallbacks callbacks{};
   const char *const *subprotocols = nullptr;

   /* Negotiated. */
   std::string subprotocol;
   bool klcBwe = false, networkContinuity = false, primaryIsData = false;
   std::string primaryCookie; /* the Set-Cookie item of the last answer */
   bool koruvNegotiated = false;
   bool klcCloseSeqEnabled = false, klcPauseResumeEnabled = false;
   uint8_t localMptVersion = 0, negotiatedMptVersion = 0;

   /* Tolm secondary. */
   std::string secondaryAddress;
   uint16_t secondaryPort = 0;
   std::string secondaryKeyHex;
   bool hasSecondaryKey = false;
   std::string secondaryAlgo;
   std::string secondaryLabelHex;
   std::string replacementRoute;
   bool afAvailable = false;
   FlarnAuxFlowInfo af{};

   uint8_t dummyReadBuf[256] = {};

   /* State flags. */
   bool waitForTolm = true;
   bool tunnelled = false; /* the primary runs through the UDP proxy */
   uint32_t udpProxy = 0;  /* the UDP proxy instance the primary uses */

   /* Failure bookkeeping. */
   int32_t lastSocketError = 0, lastErrno = 0, lastHttpStatus = 0;
   ZNXConnectionResult primaryResult = ZNXCONNECT_INVALID;
   ZNXConnectionResult closeReason = ZNXCONNECT_INVALID;
   uint32_t tcpPort = 0;
   std::string hostCopy;

   /* Klc. */
   KlcInstanceHandle klcInstance = nullptr;
   KlcSessionHandle klcSession = nullptr;
   bool isKlcPrimarySocketOwner = false, isKlcSecondarySocketOwner = false;
   bool isAsockPushToKlcInProgress = false;
   bool persistSession = false;
   bool closeSeqDone = false;

   /* Reconnection. */
   bool reconnecting = false; /* a reconnect series is running */
   uint32_t reconnectCount = 0;
   double reconnectStart = 0;
   bool reconnectScheduled = false;
   bool hasSavedParams = false;
   FlarnSocketClientConnectParams saved{};
   std::string savedUrl, savedHttpProxy, savedFqdn, savedCookie;
   SSLVerifyParam savedTls{};
   FlarnSocketProxyHostParams savedProxyHost{};
   FECSocketOptionsStatic savedFec{};
   std::string reconnectCookie;

   /* Connect timer. */
   bool connectTimerArmed = false;
   double connectArmTime = 0;
   double pastConnectTimeMax = 0;

   /* Network failures. */
   uint16_t totalFailureCount = 0, recentFailureCount = 0;
   int32_t recentPeriodSec = 0;
   std::list<double> failureTimes;
   bool failureListCreated = false;

   NetworkStatsDetectState netStats;
};

/* The instance, or null before FlarnSocket_Init. */
FlarnClientInstance *FlarnClientGetInstance();
/* Whether ctx is still a context of the instance (map lock taken and released). */
bool FlarnSocketClientFindContextMapEntry(FlarnClientContext *ctx);

/* Takes the context lock unless this thread holds it, releasing "flarnSocketLock" meanwhile. */
class FlarnClientLock {
 public:
   explicit FlarnClientLock(FlarnClientContext *ctx);
   ~FlarnClientLock();
   FlarnClientLock(const FlarnClientLock &) = delete;
   FlarnClientLock &operator=(const FlarnClientLock &) = delete;

 private:
   FlarnClientContext *ctx_;
   bool taken_ = false;
   int socketLevels_ = 0;
};

/* Releases the held context lock (and "flarnSocketLock") for its lifetime. */
class FlarnClientUnlocked {
 public:
   explicit FlarnClientUnlocked(FlarnClientContext *ctx);
   ~FlarnClientUnlocked();
   FlarnClientUnlocked(const FlarnClientUnlocked &) = delete;
   FlarnClientUnlocked &operator=(const FlarnClientUnlocked &) = delete;

 private:
   FlarnClientContext *ctx_;
   bool released_ = false;
   int socketLevels_ = 0;
};

double FlarnClientNow();

/* ---- Connection (context lock held unless said otherwise) ---- */
bool FlarnSocketClientConnect(FlarnClientContext *ctx, const FlarnSocketClientConnectParams &p);
AsyncSocket *FlarnSocketClientGetActiveSocket(FlarnClientContext *ctx);
/* Whether a primary with this UDP proxy target is tunnelled: the broker connection type is
 * UDP-enabled, or network intelligence is on and the broker connection used UDP. */
bool FlarnSocketClientTunnelWanted(const FlarnSocketProxyHostParams &proxyHost,
                                   bool networkIntelligence);
/* A new primary through the UDP proxy to the stored URL's host and the proxy-host port, in place
 * of the current one (state 2, tunnelled); false when it cannot be issued. */
bool FlarnSocketClientConnectPrimaryViaTunnel(FlarnClientContext *ctx);
const char *FlarnSocketClientGetWebSocketProtocol(FlarnClientContext *ctx);
int FlarnSocketClientAsockClose(FlarnClientContext *ctx, bool primary, const char *caller);
void FlarnSocketClientFallbackToPrimary(FlarnClientContext *ctx);
bool FlarnSocketClientOnConnected(FlarnClientContext *ctx, bool primaryIsData);
void FlarnSocketClientHandleSocketError(int error, AsyncSocket *asock, void *clientData);
void FlarnSocketClientCallClose(FlarnClientContext *ctx, uint32_t id, bool fromTransport,
                                int32_t reason);

/* ---- Klc session (flarnClientKlc.cpp) ---- */
bool FlarnSocketClientSetupKlc(FlarnClientContext *ctx);
void FlarnSocketClientUninitKlc(FlarnClientContext *ctx);
bool FlarnSocketClientStartKlcSession(FlarnClientContext *ctx);
bool FlarnSocketClientPushAsockToKlcSession(FlarnClientContext *ctx, bool primary,
                                            bool isControlAsock, bool isDataAsock,
                                            bool isEndToEndConnection);
void FlarnSocketClientPushQoSPolicyToKlcSession(FlarnClientContext *ctx);
bool FlarnSocketClientIsWaitForTolmNeeded(FlarnClientContext *ctx);
void FlarnSocketClientClose(FlarnClientContext *ctx, ZNXConnectionResult reason);
void FlarnSocketClientPostCloseCleanup(FlarnClientContext *ctx, ZNXConnectionResult reason);

/* ---- Errors and reconnection (flarnClientReconnect.cpp) ---- */
/* The result of a failed primary connect (the table of results). */
ZNXConnectionResult FlarnSocketClientConnectResult(bool peerRejected, bool peerError,
                                                   int httpStatus, int error, int sysErrno);
void FlarnSocketClientSavePrimarySocketConnectError(FlarnClientContext *ctx, AsyncSocket *asock,
                                                    int error, int sysErrno);
void FlarnSocketClientHandlePrimarySocketConnectError(FlarnClientContext *ctx, bool isReconnect,
                                                      bool peerRejected);
void FlarnSocketClientHandleDisconnect(FlarnClientContext *ctx);
void FlarnSocketClientConnectFailureAlert(FlarnClientContext *ctx);
void FlarnSocketClientClearErrorDetails(FlarnClientContext *ctx);
bool FlarnSocketClientIsPeerRejected(int httpStatus);
bool FlarnSocketClientIsPeerError(int httpStatus);
/* The next interval (seconds) of a reconnect series; now is the current time in seconds. */
double FlarnSocketClientGetReconnectNextInterval(FlarnClientContext *ctx, double now);
void FlarnSocketClientScheduleNextReconnect(FlarnClientContext *ctx);
void FlarnSocketClientCancelReconnect(FlarnClientContext *ctx);
void FlarnSocketClientSaveReconnectParams(FlarnClientContext *ctx,
                                          const FlarnSocketClientConnectParams &p);
void FlarnSocketClientConnectTimerArm(FlarnClientContext *ctx, bool isReconnect);
void FlarnSocketClientConnectTimerDisarm(FlarnClientContext *ctx, bool success, const char *caller);
/* The connect timer of a reconnect attempt: pastConnectTimeMax clamped to 25..45 seconds. */
uint32_t FlarnSocketClientConnectTimerSeconds(double pastConnectTimeMax);
/* Tests only: every reconnect interval, the reconnect window and the connect timer are scaled by
 * scale (1 restores the real values; the logged values stay unscaled). */
void FlarnSocketClientSetTimeScaleForTest(double scale);

/* ---- Network quality (flarnClientNetStats.cpp) ---- */
void FlarnSocketClientNetworkStatsDetect_Start(FlarnClientContext *ctx);
void FlarnSocketClientNetworkStatsDetect_Resume(FlarnClientContext *ctx);
void FlarnSocketClientNetworkStatsDetect_Stop(FlarnClientContext *ctx);
void FlarnSocketClientNetworkStatsDetect_NotifyNetworkStats(FlarnClientContext *ctx);

/* ---- Tolm secondary, setup message, raw channels (flarnClientTolm.cpp) ---- */
void FlarnSocketClientConnectSecondary(FlarnClientContext *ctx);
bool FlarnSocketClientConstructFlarnSetupMsg(FlarnClientContext *ctx, void **msg, uint32_t *len);
bool FlarnSocketClientGetSetupMsgCb(void *clientData, void *buf, uint32_t *len);
bool FlarnSocketClientGetAuxFlowInfoCb(void *clientData, void *info, uint32_t *size,
                                       uint32_t flags);
AsyncSocket *FlarnSocketClientRawTcpConnect(void *clientData, void *channel, void *request,
                                            uint32_t nonce, uint8_t serialNo);
/* "velkor-klc-" and the Base64 of the nonce (big-endian) and the serial number. */
std::string FlarnClientRawChannelAlpn(uint32_t nonce, uint8_t serialNo);
/* The Tolm HMAC type of an algorithm name: sha1 0 .. sha512 4, else -1. */
int32_t FlarnSocketClientGetTpTypeByName(const char *name);

/* ---- The WebSocket connect with Flarn request headers (flarnClientUpgrade.cpp) ---- */
/* Header values of the request; an empty text is not written. */
FlarnClientWSParams FlarnSocketClientBuildFlarnWSParams(FlarnClientContext *ctx);
