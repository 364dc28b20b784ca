/*
 * Klc sessions of accepted connections: the Klc instance, opening a ticket's session or joining
 * the one it already has, pushing sockets into it, stopping it, and the host's session setters
 * and queries.
 */

#include "flarnAuthInt.h"
#include "flarnKlcBackend.h"
#include "flarnSocketInt.h"
#include "flarnSocketUtil.h"

#include "config.h"
#include "hostinfo.h"
#include "log.h"
#include "str.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens, joins, feeds and stops the Klc sessions of accepted connections, with one wrapper per
// ticket in the context's session map. FlarnSocketSetupSession picks an id, opens a session or
// finds the existing one, pushes the socket into it and starts it if it is new. Stops go through
// FlarnSocketStopKlcSession, which decides between keeping, closing gracefully and forcing. The
// map lock guards the wrappers; calls that make Klc take its session lock are mostly made after
// releasing it, with a session reference held meanwhile.
#define KSM_LOG(fmt, ...) Log("[KLCSessionManager] %s: " fmt "\n", __func__, ##__VA_ARGS__)

constexpr uint32_t kKlcInstanceFlags = 0x341;
constexpr uint32_t kKlcFlagExtensions = 0x08;
constexpr uint32_t kKlcFlagCounters = 0x10;
constexpr uint32_t kTransportCancelAll = 7;
constexpr int32_t kSetupTimeoutSec = 30;
constexpr uint64_t kNsPerSec = 1000000000;

/* The poll class set of the Klc instance's callbacks, chosen at the Start that created it. */
PollClassSet gKlcPollClass = POLL_CS_MAIN;

// Klc expects 0 for success, so the true of the poll helper becomes 0 and false becomes 1.
uint32_t klcPollCallback(KlcPollFn cb, void *clientData, uint32_t flags, uint64_t delayUs)
{
   return FlarnSocketPollCallback(gKlcPollClass, cb, clientData,
                                  (flags & KLC_POLL_FLAG_PERIODIC) != 0,
                                  static_cast<int64_t>(delayUs))
              ? 0
              : 1;
}

// The periodic flag has to match the one used at registration, as it is handed to the removal too.
uint32_t klcPollRemove(KlcPollFn cb, void *clientData, uint32_t flags)
{
   return FlarnSocketPollCallbackRemove(gKlcPollClass, cb, clientData,
                                        (flags & KLC_POLL_FLAG_PERIODIC) != 0)
              ? 0
              : 1;
}

// Holds the session-map lock for one scope, so early returns and exceptions release it. Copying is
// disabled because a second destructor would unlock twice.
class MapGuard {
 public:
   explicit MapGuard(FlarnSocketContext *ctx) : ctx_(ctx) { FlarnSocketLockSessionMap(ctx_); }
   ~MapGuard() { FlarnSocketUnlockSessionMap(ctx_); }
   MapGuard(const MapGuard &) = delete;
   MapGuard &operator=(const MapGuard &) = delete;

 private:
   FlarnSocketContext *ctx_;
};

const char *yesNo(bool b)
{
   return b ? "Yes" : "No";
}

/* The Klc close reason of a Flarn stop reason. */
uint32_t klcCloseReason(int32_t reason)
{
   // An expired cookie is reported to the peer like a network loss; other reasons count as a
   // normal close.
   return reason == kFlarnReasonNetworkFailure || reason == kFlarnReasonHostNetworkFailure ||
                  reason == kFlarnReasonCookieExpired
              ? KLC_SESSION_CLOSE_NETWORK_DISCONNECT
              : KLC_SESSION_CLOSE_NORMAL;
}

// The caller holds the session-map lock. Only the map entry goes away, the wrapper itself is not
// freed. False means that no key could be made from the ticket or that it had no entry.
bool removeWrapperLocked(FlarnSocketContext *ctx, const char *vAuth)
{
   uint8_t key[kFlarnVAuthKeyBytes];
   return FlarnVAuthKey(vAuth, key) && HashMap_Remove(ctx->sessionMap, key);
}

/* The session id of a ticket: the process's 16-bit session id, a shadow's index above it. */
bool generateKlcSessionId(FlarnSocketContext *ctx, bool shadow, uint32_t *id, uint32_t *shadowId)
{
   // Only the low 16 bits are used, because the upper half of the id holds the shadow index.
   const uint32_t base = FlarnSocketGetCurrentProcessId() & 0xffffu;
   if (!shadow) {
      *shadowId = 0;
      *id = base;
      KSM_LOG("Using KLCSessionId:%u(%x) for WTSSessionId:%u and ShadowInstanceId:%u.", *id, *id,
              base, 0u);
      return true;
   }
   // Tries at most as many indexes as exist, so a fully occupied range ends in failure and not in
   // an endless loop.
   for (uint32_t attempt = 1; attempt <= kFlarnMaxShadowInstanceId; attempt++) {
      uint32_t candidate;
      {
         // The counter is read and advanced under the map lock, so two setups running at once draw
         // different candidates.
         MapGuard g(ctx);
         candidate = ctx->nextShadowId++;
         if (candidate > kFlarnMaxShadowInstanceId) {
            KSM_LOG("ShadowInstanceId:%u is out of the supported range, maxShadowInstanceId:%u, "
                    "rolling over.",
                    candidate, kFlarnMaxShadowInstanceId);
            // Wraps the counter back into 1 to the maximum: one past the maximum becomes 1, and a
            // multiple of the maximum becomes the maximum itself, because index 0 stands for a
            // session that is no shadow.
            candidate %= kFlarnMaxShadowInstanceId;
            if (candidate == 0) {
               candidate = kFlarnMaxShadowInstanceId;
            }
            ctx->nextShadowId = candidate + 1;
         }
      }
      // With base 2 and candidate 3 the id is 0x00030002.
      const uint32_t full = (candidate << 16) | base;
      KlcSessionHandle existing;
      {
         // The socket lock is let go for the lookup because Klc takes its own session lock before
         // the socket lock.
         FlarnUnlockAll unlocked(FlarnSocket_GetLock());
         existing = KLCLIB_GetSessionHandle(ctx->klcInstance, static_cast<int32_t>(full));
      }
      if (existing == nullptr) {
         *shadowId = candidate;
         *id = full;
         KSM_LOG("Using KLCSessionId:%u(%x) for WTSSessionId:%u and ShadowInstanceId:%u.", full,
                 full, base, candidate);
         return true;
      }
      // The successful lookup gave a reference, which has to be returned before the next candidate
      // is tried.
      KLCLIB_ReleaseSession(existing);
      KSM_LOG("The ShadowInstanceId:%u has been taken, retrying count:%u", candidate, attempt);
   }
   KSM_LOG("All %u shadow instance ids are not available.", kFlarnMaxShadowInstanceId);
   KSM_LOG("Failed to generate KlcSessionId");
   return false;
}

// Search argument and result of collectById. The tickets are copied, so they stay valid after the
// map lock is released.
struct SessionIdMatch {
   uint32_t id;
   std::vector<std::string> vAuths;
};

void collectById(void *, void *data, void *userData)
{
   auto *m = static_cast<SessionIdMatch *>(userData);
   const FlarnSessionWrapper *w = FlarnMapPtr<FlarnSessionWrapper>(data);
   if (w->klcSessionId == m->id) {
      m->vAuths.emplace_back(w->vAuth);
   }
}

void collectAll(void *, void *data, void *userData)
{
   const FlarnSessionWrapper *w = FlarnMapPtr<FlarnSessionWrapper>(data);
   static_cast<std::vector<std::pair<std::string, uint32_t>> *>(userData)->emplace_back(
       w->vAuth, w->klcSessionId);
}

// Cutoff time and result of collectStalled; sessions opened before the cutoff count as overdue.
struct StalledScan {
   uint64_t openedBeforeNs;
   std::vector<std::pair<std::string, uint32_t>> found;
};

void collectStalled(void *, void *data, void *userData)
{
   const FlarnSessionWrapper *w = FlarnMapPtr<FlarnSessionWrapper>(data);
   auto *scan = static_cast<StalledScan *>(userData);
   // Sessions already being stopped are passed over, so a graceful close in progress is not
   // started a second time.
   if (!w->established && !w->stopping && w->openedNs < scan->openedBeforeNs) {
      scan->found.emplace_back(w->vAuth, w->klcSessionId);
   }
}

/* Stops every session of the map with that id (the host hears (vAuth, id, 1, -1) first). */
void stopSessionsWithId(FlarnSocketContext *ctx, uint32_t id)
{
   SessionIdMatch match{id, {}};
   {
      // Matches are gathered first and stopped after the guard ends, since stopping locks the map
      // itself and may remove entries from it.
      MapGuard g(ctx);
      HashMap_Iterate(ctx->sessionMap, collectById, false, &match);
   }
   for (const std::string &vAuth : match.vAuths) {
      KSM_LOG("Found existing KLCSession with KLCSessionID:%u, vAuth:%.6s*****, closing "
              "KLCSession.",
              id, vAuth.c_str());
      FlarnSocketCallClosed(ctx, vAuth.c_str(), id, true, kFlarnReasonGeneric);
      FlarnSocketStopKlcSession(ctx, id, vAuth.c_str(), kFlarnReasonGeneric);
   }
}

// Arguments of one session start. The pointers are borrowed from FlarnSocketSetupSession and are
// valid only during the call.
struct StartArgs {
   uint32_t id;
   const uint8_t *smConnectionId;
   const char *vAuth;
   uint32_t transportFlags;
   AsyncSocket *asock;
   bool endToEnd;
   bool nc;
   bool koruv;
   uint8_t mptVersion;
   const char *featureList;
   bool *handedOver; /* set once the session's back ends own the socket */
};

/* Opens a new session and enters its wrapper into the map; 0 or a status. */
KlcStatus openSession(FlarnSocketContext *ctx, const StartArgs &a, FlarnSessionWrapper **out)
{
   const FlarnSocketStartParams &p = ctx->params;
   KSM_LOG("Opening KLCSession using KLCSessionID:%u, vAuth:%.6s*****, negotiatedNCEnabled: %s, "
           "negotiatedKORUVEnabled: %s, negotiatedMPTVersion: %d.",
           a.id, a.vAuth, yesNo(a.nc), yesNo(a.koruv), a.mptVersion);
   // A local copy, whose address goes into the options; later changes by the host do not reach
   // this open.
   KlcDeferredAckParams acks = ctx->deferredAcks;
   KlcSessionOptions options{};
   options.closeSeq = p.closeSeqEnabled;
   options.pauseResume = p.pauseResumeEnabled;
   options.enableQoSPolicy = p.qosPolicyEnabled;
   // The version counts only when NC was negotiated: without NC it is 0, with NC a reported 0
   // becomes 1, and 2 stays 2.
   options.mptVersion = a.nc ? (a.mptVersion != 0 ? a.mptVersion : 1) : 0;
   options.deferredAckParams = &acks;
   options.batching = p.batchingEnabled;
   /* The session runs over its own socket back ends, which the sockets are pushed into. */
   KlcTransportBe be{};
   be.flags = a.transportFlags | KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL;
   // Concurrent transports are requested only together with channel resync; a koruv negotiation
   // without NC adds no flag here.
   if (a.nc) {
      be.flags |= KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC;
      if (a.koruv) {
         be.flags |= KLC_TRANSPORT_BE_ENABLE_CONCURRENT_TRANSPORTS;
      }
   }

   auto *wrapper = new FlarnSessionWrapper{};
   wrapper->klcSessionId = a.id;
   memcpy(wrapper->smConnectionId, a.smConnectionId, kFlarnSmConnectionIdBytes);
   wrapper->negotiatedNC = a.nc;
   wrapper->negotiatedKoruv = a.koruv;
   wrapper->connInfo.primaryProto = FLARN_CONNINFO_PROTO_TCP;
   wrapper->vAuth = UtilSafeStrdup0(a.vAuth);
   wrapper->ctx = ctx;
   wrapper->openedNs = Hostinfo_SystemTimerNS();
   // Client data of the session's events. It is deleted here only if the open fails; after a
   // successful open the events still use it.
   auto *cbData = new FlarnKlcCbData{ctx, a.id, wrapper};

   KlcSessionHandle session = nullptr;
   KlcStatus status = KLCLIB_OpenSession(ctx->klcInstance, &be, static_cast<int32_t>(a.id), 0,
                                         &kFlarnKlcSessionEvents, cbData, options, &session);
   // No session exists in this case, so no destroy event will follow, and both objects have to be
   // freed by hand.
   if (status != KLC_STATUS_SUCCESS) {
      KSM_LOG("Unable to open KLCSession with KLCSessionID:%u, KLCStatus:%u.", a.id, status);
      delete cbData;
      FlarnSocketFreeWrapper(wrapper);
      return status;
   }
   wrapper->session = session;
   {
      // The count is shared by all setups and is changed only after Klc has really opened the
      // session.
      MapGuard g(ctx);
      ctx->liveSessions++;
   }
   /* From here a failure closes the session; Klc's destroy event frees the wrapper. */
   bool entered = false;
   // Common way out after a successful open. The entry leaves the map first, so nobody can find a
   // session that is being closed. The caller's own reference must have been released before.
   auto abandon = [&](KlcStatus why) {
      if (entered) {
         MapGuard g(ctx);
         removeWrapperLocked(ctx, a.vAuth);
      }
      const KlcSessionCloseParams close{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      KLCLIB_CloseSession(session, &close);
      return why;
   };
   if (KLCLIB_AddRefSession(session) != KLC_STATUS_SUCCESS) {
      KSM_LOG("Session with sessionId: %u, sessionHandle: 0x%p does not exist", a.id,
              static_cast<void *>(session));
      return abandon(KLC_STATUS_FAILURE);
   }
   /* The reference taken here is dropped by the caller once the session was started. */
   wrapper->klcSessionIdHandle = KLCLIB_GetKlcSessionId(session);
   if (wrapper->klcSessionIdHandle == nullptr) {
      // From here on each failure gives back the extra reference before abandon closes the
      // session.
      KLCLIB_ReleaseSession(session);
      return abandon(KLC_STATUS_NOT_FOUND);
   }
   {
      MapGuard g(ctx);
      uint8_t key[kFlarnVAuthKeyBytes];
      FlarnVAuthKey(a.vAuth, key);
      // Test and insertion share one guard, so two setups with the same ticket cannot both enter a
      // wrapper. The map receives the address of the pointer, and readers unwrap a slot with
      // FlarnMapPtr.
      if (HashMap_ConstTimeGet(ctx->sessionMap, key) != nullptr ||
          !HashMap_Put(ctx->sessionMap, key, &wrapper)) {
         KSM_LOG("SessionMap_AddEntry Failed for vAuth:%.6s*****, sessionId: %u", a.vAuth, a.id);
         KLCLIB_ReleaseSession(session);
         return abandon(KLC_STATUS_FAILURE);
      }
      // Set only after the insertion, so that abandon never removes an entry that belongs to
      // another session with the same ticket.
      entered = true;
   }
   // The bandwidth limits go in before the session is started, so it does not run with other
   // values first.
   struct {
      uint32_t type;
      double value;
      const char *what;
   } const limits[] = {
       {KLC_SESSION_CONFIG_MIN_BANDWIDTH, p.minBandwidth, "minimum bandwidth rate"},
       {KLC_SESSION_CONFIG_MAX_BANDWIDTH, p.maxBandwidth, "maximum bandwidth rate"},
       {KLC_SESSION_CONFIG_BURST_INTERVAL, p.burstInterval, "maximum bandwidth burst interval"},
   };
   for (const auto &l : limits) {
      status = KLCLIB_SetSessionConfig(session, l.type, &l.value, sizeof l.value);
      if (status != KLC_STATUS_SUCCESS) {
         KSM_LOG("Unable to set %s, KLCStatus:%u.", l.what, status);
         KLCLIB_ReleaseSession(session);
         return abandon(status);
      }
   }
   /* The policies are taken under the session-map lock and pushed without it: Klc takes its
    * session lock before the socket lock, which comes before the session-map lock. */
   KlcTransportSwitchPolicy switchPolicy{};
   KlcQoSPolicy qosPolicy{};
   {
      MapGuard g(ctx);
      if (a.koruv) {
         switchPolicy = FlarnKlcSwitchPolicy(ctx->switchPolicy);
         // The switch policy is used once: the next session gets default values unless the host
         // stores a new one. The QoS policy below stays in place for later sessions.
         ctx->switchPolicy = FlarnSocketTransportSwitchPolicy{};
      }
      qosPolicy = FlarnKlcQoSPolicy(ctx->qosPolicy);
   }
   bool pushed = true;
   // Pushed only for sessions that negotiated koruv; if it fails, the QoS push is skipped and the
   // session is abandoned.
   if (a.koruv && KLCLIB_SetTransportSwitchPolicy(session, switchPolicy) != KLC_STATUS_SUCCESS) {
      KSM_LOG("Failed to push Transport Switch Policy Params for vAuth:%.6s*****, sessionId: %u",
              a.vAuth, a.id);
      pushed = false;
   }
   if (pushed && p.qosPolicyEnabled != 0 &&
       KLCLIB_SetQoSPolicy(session, qosPolicy) != KLC_STATUS_SUCCESS) {
      KSM_LOG("Failed to push QoS Policy Params for vAuth:%.6s*****, sessionId: %u", a.vAuth,
              a.id);
      pushed = false;
   }
   if (!pushed) {
      KLCLIB_ReleaseSession(session);
      return abandon(KLC_STATUS_FAILURE);
   }
   *out = wrapper;
   return KLC_STATUS_SUCCESS;
}

/* Whether the ticket needs a new session (false: join the map's wrapper). */
bool newSessionNeeded(FlarnSocketContext *ctx, const StartArgs &a)
{
   // The claim count tells how often the ticket has been used: 1 is a first connection, more is a
   // return.
   const int32_t claims = FlarnSocketGetOrbAuthTokenClaimCount(a.vAuth, ctx);
   if (claims == 0) {
      KSM_LOG("Invalid vAuth:%.6s*****.", a.vAuth);
      return false;
   }
   if (claims > 1) {
      // The new connection can arrive before the loss of the old one was noticed. The loss is
      // handled now, so that the old session is in its failed state before it is joined or
      // replaced.
      if (!FlarnSocketIsNetworkFailure(ctx, a.vAuth)) {
         KSM_LOG("Network recovery seen for vAuth:%.6s*****. before handling any network "
                 "failure.",
                 a.vAuth);
         FlarnSocketHandleNetworkFailure(ctx, a.vAuth);
      }
      KSM_LOG("Network Recovery: Checking if new klc session is needed for sessionid: %u, "
              "vAuth:%.6s*****.",
              a.id, a.vAuth);
      // With NC the session survives the loss and is joined if its wrapper is still in the map; if
      // the wrapper is gone, a new session is needed.
      if (FlarnSocket_IsNegotiatedNCEnabled(ctx, a.vAuth)) {
         MapGuard g(ctx);
         FlarnSessionWrapper *w = FlarnSocketFindWrapperLocked(ctx, a.vAuth);
         if (w != nullptr) {
            KSM_LOG("Found existing Klc Session: %p with KLCSessionID: %u, vAuth:%.6s*****.",
                    static_cast<void *>(w->session), w->klcSessionId, a.vAuth);
            return false;
         }
         return true;
      }
   }
   // Without NC, or for a first connection, a session that already has this id must make way. The
   // reference from the lookup is held until the stop is done.
   KlcSessionHandle existing =
       KLCLIB_GetSessionHandle(ctx->klcInstance, static_cast<int32_t>(a.id));
   if (existing != nullptr) {
      stopSessionsWithId(ctx, a.id);
      KLCLIB_ReleaseSession(existing);
   }
   return true;
}

// Runs without the socket lock, because the Klc calls below take the session lock first. It
// returns success only after the socket is in the session and, for a new session, the start
// worked.
KlcStatus startKlcSession(FlarnSocketContext *ctx, const StartArgs &a)
{
   FlarnUnlockAll unlocked(FlarnSocket_GetLock());
   const bool isNew = newSessionNeeded(ctx, a);
   FlarnSessionWrapper *wrapper = nullptr;
   if (isNew) {
      KlcStatus status = openSession(ctx, a, &wrapper);
      if (status != KLC_STATUS_SUCCESS) {
         return status;
      }
   } else {
      MapGuard g(ctx);
      wrapper = FlarnSocketFindWrapperLocked(ctx, a.vAuth);
      // The wrapper can be missing for an unusable ticket, or when the session ended between the
      // decision and this lookup.
      if (wrapper == nullptr) {
         KSM_LOG("isNewKlcSessionNeeded is FALSE but couldn't fetch the sessionWrapper");
         return KLC_STATUS_FAILURE;
      }
   }
   const int32_t ctrlClaims = FlarnSocketGetOrbAuthCtrlAsockClaimCount(a.vAuth, ctx);
   {
      MapGuard g(ctx);
      if (ctrlClaims < 1) {
         KSM_LOG("Did not set Session Reconnect Counter. vAuth: %.6s*****, sessionId: %u, "
                 "vAuthCtrlSockClaimCount: %d",
                 a.vAuth, a.id, ctrlClaims);
      } else {
         // The first claim of the control socket is the connection itself, so 1 claim gives 0
         // reconnects and 3 claims give 2.
         wrapper->reconnectCounter = ctrlClaims - 1;
      }
      if (wrapper->reconnectCounter == 0) {
         KSM_LOG("New Connection for vAuth: %.6s***** and sessionId: %u. Session Reconnect "
                 "Counter: %d",
                 a.vAuth, a.id, wrapper->reconnectCounter);
      } else {
         KSM_LOG("Network Recovery detected for vAuth: %.6s***** and sessionId: %u. Session "
                 "Reconnect Counter: %d",
                 a.vAuth, a.id, wrapper->reconnectCounter);
      }
   }
   bool allowListOk = true;
   // Shadow sessions skip the list; for the others a failure is remembered, but the socket is
   // pushed all the same.
   if (FlarnSocketIsShadowSession(a.vAuth, ctx)) {
      KSM_LOG("Not pushing Peer Allow List for Shadow Session");
   } else if (KLCLIB_UpdatePeerAllowList(a.featureList) != KLC_STATUS_SUCCESS) {
      KSM_LOG("KLCLIB_UpdatePeerAllowList() Failed for list: %s",
              a.featureList != nullptr ? a.featureList : "");
      KSM_LOG("Failed to push peer Feature Allow List");
      allowListOk = false;
   }
   KlcSessionHandle session = wrapper->session;
   if (!FlarnSocketPushAsockToKlcSession(wrapper, a.asock, true, a.endToEnd, 0)) {
      KSM_LOG("Failed to Push Asock: %p to KlcSession: %p", static_cast<void *>(a.asock),
              static_cast<void *>(session));
      // Only openSession took an extra reference, so only a new session has one to return. The
      // socket was not handed over, and the flag stays false.
      if (isNew) {
         KLCLIB_ReleaseSession(session);
      }
      return KLC_STATUS_FAILURE;
   }
   *a.handedOver = true;
   // A joined session is already running, so there is nothing to start and no extra reference to
   // release.
   if (!isNew) {
      return allowListOk ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
   }
   KlcStatus status = KLCLIB_StartSession(session);
   if (status == KLC_STATUS_SUCCESS) {
      KSM_LOG("Started KLCSession:%p with KLCSessionID:%u, KLCSessionIdHandle: %p",
              static_cast<void *>(session), a.id,
              static_cast<const void *>(wrapper->klcSessionIdHandle));
   } else {
      KSM_LOG("Unable to start KLCSession:%p with KLCSessionID:%u, KLCStatus:%u.",
              static_cast<void *>(session), a.id, status);
   }
   // Drops the reference that openSession took. If the start failed, the stop below finds the
   // session through the map and takes its own.
   KLCLIB_ReleaseSession(session);
   if (status != KLC_STATUS_SUCCESS) {
      /* The session holds the socket: closing it closes the socket too. */
      FlarnSocketStopKlcSession(ctx, a.id, a.vAuth, kFlarnReasonGeneric);
   }
   return status;
}

} // namespace

// Creates the Klc instance once; later calls find it and return. On failure the pointer stays
// null, which makes FlarnSocketSetupSession refuse connections and lets a later call try again.
void FlarnSocketInitKlc(FlarnSocketContext *ctx)
{
   if (ctx->klcInstance != nullptr) {
      KSM_LOG("Already initialized KLCInstance:%p.", static_cast<void *>(ctx->klcInstance));
      return;
   }
   // The base flags are 0x341; the first option makes them 0x349, the second 0x351 and both
   // together 0x359.
   uint32_t flags = kKlcInstanceFlags;
   if (ctx->params.klcExtraFlag != 0) {
      flags |= kKlcFlagExtensions;
   }
   if (ctx->params.klcMultiFlag != 0) {
      flags |= kKlcFlagCounters;
   }
   // Has to be set before KLCLIB_Init gets the callbacks, because they read it on each call.
   gKlcPollClass = ctx->params.threadEnabled != 0 ? POLL_CS_SOCKET : POLL_CS_MAIN;
   const KlcInstanceBe be{klcPollCallback, klcPollRemove};
   KlcStatus status = KLCLIB_Init(flags, nullptr, "main", &be, nullptr, &ctx->klcInstance);
   if (status != KLC_STATUS_SUCCESS) {
      ctx->klcInstance = nullptr;
      KSM_LOG("Failed to initialize KLCInstance, KLCStatus:%u.", status);
      return;
   }
   KSM_LOG("Initialized KLCInstance:%p.", static_cast<void *>(ctx->klcInstance));
}

void FlarnSocketUninitKlc(FlarnSocketContext *ctx)
{
   if (ctx->klcInstance == nullptr) {
      return;
   }
   KlcStatus status = KLCLIB_Uninit(ctx->klcInstance);
   // After a failure the pointer is kept, so the instance still counts as initialised and the call
   // can be repeated.
   if (status != KLC_STATUS_SUCCESS) {
      KSM_LOG("Failed to un-initialize KLCInstance, KLCStatus:%u.", status);
      return;
   }
   ctx->klcInstance = nullptr;
}

// Prepares and starts the session for an accepted socket. It takes ownership of featureList and
// frees it on both ways out. *handedOver is separate from the result: it can be true although
// false is returned, for example when the start fails after the push, and the caller must then
// leave the socket alone.
bool FlarnSocketSetupSession(AsyncSocket *asock, bool endToEnd, FlarnSocketContext *ctx,
                             const char *vAuth, uint32_t *klcSessionId, uint32_t *shadowId,
                             bool peerKoruv, uint8_t negotiatedMptVersion, char *featureList,
                             bool *handedOver)
{
   *handedOver = false;
   const char *protocol = AsyncSocket_GetWebSocketProtocol(asock);
   if (protocol == nullptr) {
      KSM_LOG("Failed to obtain subprotocol list");
   }
   const bool bwe = FlarnSocket_SubprotocolImpliesBWE(protocol);
   const bool nc = FlarnSocket_SubprotocolImpliesNC(protocol);
   // Both sides have to agree: the peer's offer counts only if this host has the feature enabled.
   const bool koruv = peerKoruv && ctx->params.niEnabled != 0;
   KSM_LOG("Network Intelligence is %sNegotiated.", koruv ? "" : "Not ");
   uint8_t smConnectionId[kFlarnSmConnectionIdBytes];
   if (!FlarnSocketGetSmConnectionIdFromOrbAuthToken(vAuth, ctx, smConnectionId)) {
      KSM_LOG("Failed to retrieve smConnectionId");
   }
   // The id comes from the instance's own sessions, so a missing instance is caught before the
   // generator runs.
   if (ctx->klcInstance == nullptr ||
       !generateKlcSessionId(ctx, FlarnSocketIsShadowSession(vAuth, ctx), klcSessionId, shadowId)) {
      free(featureList);
      return false;
   }
   StartArgs a{};
   a.id = *klcSessionId;
   a.smConnectionId = smConnectionId;
   a.vAuth = vAuth;
   // The two values differ only in the lowest bit, which is set under the same condition as
   // endToEnd below.
   a.transportFlags = bwe || endToEnd ? 7u : 6u;
   a.asock = asock;
   a.endToEnd = bwe || endToEnd;
   a.nc = nc;
   a.koruv = koruv;
   a.mptVersion = negotiatedMptVersion;
   a.featureList = featureList;
   a.handedOver = handedOver;
   KSM_LOG("Starting FlarnSession with klcSessionID:%u, shadowInstanceID:%u", a.id, *shadowId);
   const KlcStatus status = startKlcSession(ctx, a);
   free(featureList);
   if (status != KLC_STATUS_SUCCESS) {
      KSM_LOG("Unable to Start Klc Session, status:%u", status);
      return false;
   }
   return true;
}

// Adds a socket to the wrapper's session. On true the session's back ends own it, on false it
// remains with the caller. Control sockets and data sockets both fit, told apart by the flag.
bool FlarnSocketPushAsockToKlcSession(FlarnSessionWrapper *wrapper, AsyncSocket *asock,
                                      bool control, bool endToEnd, uint32_t value)
{
   const KlcAsockBackendDesc desc = FlarnKlcBackendDesc(wrapper, asock, control, endToEnd, value);
   const KlcStatus status = KLCLIB_AddAsockBackend(wrapper->session, &desc);
   if (status != KLC_STATUS_SUCCESS) {
      KSM_LOG("Failed to Add AsyncSocket to KLC, status: %u", status);
      return false;
   }
   return true;
}

// The caller must hold the session-map lock and may use the result only while holding it, unless
// something else keeps the session alive. Null means an unusable ticket or no entry.
FlarnSessionWrapper *FlarnSocketFindWrapperLocked(FlarnSocketContext *ctx, const char *vAuth)
{
   uint8_t key[kFlarnVAuthKeyBytes];
   if (!FlarnVAuthKey(vAuth, key)) {
      return nullptr;
   }
   void *slot = HashMap_ConstTimeGet(ctx->sessionMap, key);
   return FlarnMapPtr<FlarnSessionWrapper>(slot);
}

// Frees the ticket text with free because it was duplicated in C style, and the wrapper with
// delete because it came from new. Null is accepted.
void FlarnSocketFreeWrapper(FlarnSessionWrapper *wrapper)
{
   if (wrapper != nullptr) {
      free(wrapper->vAuth);
      delete wrapper;
   }
}

// Stops the session of a ticket or, after a network loss with NC, leaves it for the reconnect.
// Returns 0 when stopped or kept, 1 when the entry is missing or cannot be stopped, and 3 without
// a context. The session is looked up by ticket; the id only appears in the log.
int FlarnSocketStopKlcSession(FlarnSocketContext *ctx, uint32_t klcSessionId, const char *vAuth,
                              int32_t reason)
{
   if (ctx == nullptr) {
      KSM_LOG("Invalid FlarnSocketContext for KLCSessionID: %u, vAuth:%.6s*****.Failed to stop "
              "klc session.",
              klcSessionId, vAuth != nullptr ? vAuth : "");
      return 3;
   }
   // Copied so that it stays valid even if the caller passed the text of a wrapper that goes away
   // during the stop.
   const std::string ticket = vAuth != nullptr ? vAuth : "";
   KlcSessionHandle session;
   bool force;
   {
      MapGuard g(ctx);
      FlarnSessionWrapper *w = FlarnSocketFindWrapperLocked(ctx, ticket.c_str());
      if (w == nullptr) {
         KSM_LOG("Entry for KLCSessionID: %u, vAuth:%.6s***** is not present in SessionMap",
                 klcSessionId, ticket.c_str());
         return 1;
      }
      // The cookie is read before the ticket may be invalidated below, since it is looked up
      // through the ticket.
      char cookie[kFlarnCookieKeyBytes] = "";
      char *c = FlarnSocket_GetCookieFromOrbAuthToken(ticket.c_str(), ctx);
      if (c != nullptr) {
         Str_Strcpy(cookie, c, sizeof cookie);
         free(c);
      }
      KSM_LOG("FlarnSocketStopKlcSession: Session with sessionId: %u about to be Stopped, "
              "isNetworkFailure: %s.",
              klcSessionId,
              w->networkFailure && (reason == kFlarnReasonNetworkFailure ||
                                    reason == kFlarnReasonHostNetworkFailure)
                  ? "Yes"
                  : "No");
      if (w->networkFailure &&
          (reason == kFlarnReasonNetworkFailure || reason == kFlarnReasonHostNetworkFailure)) {
         // NC lets the client resume this session, so wrapper, cookie and ticket stay as they are.
         if (w->negotiatedNC) {
            KSM_LOG("Network Failure, Not closing KlcSession (KlcSessionID:%u). ", klcSessionId);
            return 0;
         }
         // Without NC a lost connection cannot be resumed: the cookie and the map entry go, but
         // the ticket is not invalidated, unlike in the last branch.
         force = true;
         if (cookie[0] != '\0') {
            FlarnSocketDropCookie(cookie, ctx);
         }
         removeWrapperLocked(ctx, ticket.c_str());
      } else if (w->closeSeqNegotiated && reason != 1 && reason != 2 && reason != -1) {
         force = false;
      } else {
         // In all other cases the session ends at once, and with it the cookie, the ticket and the
         // map entry, so nothing can join it again.
         force = true;
         if (cookie[0] != '\0') {
            FlarnSocketDropCookie(cookie, ctx);
         }
         w->networkFailure = false;
         FlarnSocket_InvalidateAuth(ticket.c_str(), ctx, reason);
         if (!removeWrapperLocked(ctx, ticket.c_str())) {
            KSM_LOG("SessionMap_RemoveEntry Failed for vAuth:%.6s*****.", ticket.c_str());
            return 1;
         }
      }
      // Keeps FlarnSocketStopStalledSetups from picking the session up again while it closes.
      w->stopping = true;
      session = w->session;
      // Taken under the map lock, so the session cannot vanish between the unlock and the close.
      if (KLCLIB_AddRefSession(session) != KLC_STATUS_SUCCESS) {
         KSM_LOG("FlarnSocketStopKlcSession: Session with sessionId: %u, sessionHandle: 0x%p "
                 "does not exist",
                 klcSessionId, static_cast<void *>(session));
         return 1;
      }
   }
   // Both locks are released for the close because Klc takes its session lock before them. The
   // wrapper must not be used below this point, as the close can free it.
   FlarnUnlockAll unlocked(FlarnSocket_GetLock(), ctx->sessionMapLock);
   const KlcSessionCloseParams params{klcCloseReason(reason),
                                      force ? KLC_SESSION_CLOSE_FORCE : KLC_SESSION_CLOSE_GRACEFUL};
   KLCLIB_CloseSession(session, &params);
   // A forced close also cancels pending transport I/O; a graceful one needs it to finish the
   // close sequence.
   if (force) {
      KLCLIB_SessionTransportCancelIo(session, kTransportCancelAll);
   }
   KLCLIB_ReleaseSession(session);
   KSM_LOG("FlarnSocketStopKlcSession: Session with sessionId: %u Stopped", klcSessionId);
   return 0;
}

// Entry for the host: an exception, such as a failed allocation while copying the ticket, becomes
// 1 and does not leave the library.
int FlarnSocket_StopKlcSession(FlarnSocketContext *ctx, uint32_t klcSessionId, const char *vAuth,
                               int32_t reason)
try {
   return FlarnSocketStopKlcSession(ctx, klcSessionId, vAuth, reason);
} catch (...) {
   return 1;
}

// Stops sessions that were opened but never became established within the limit. A limit of 0 or
// less in the configuration turns the check off.
void FlarnSocketStopStalledSetups(FlarnSocketContext *ctx)
{
   const int32_t limitSec = Config_GetLong(kSetupTimeoutSec, "flarnSocket.sessionSetupTimeoutSec");
   const uint64_t now = Hostinfo_SystemTimerNS();
   // The second test keeps the unsigned subtraction below from wrapping while the timer is still
   // smaller than the limit, say 20 s against 30 s.
   if (limitSec <= 0 || now < static_cast<uint64_t>(limitSec) * kNsPerSec) {
      return;
   }
   // At 100 s with a limit of 30 s the cutoff is 70 s: a session opened at 65 s is stopped, one
   // opened at 80 s is not.
   StalledScan scan{now - static_cast<uint64_t>(limitSec) * kNsPerSec, {}};
   {
      MapGuard g(ctx);
      HashMap_Iterate(ctx->sessionMap, collectStalled, false, &scan);
   }
   for (const auto &entry : scan.found) {
      KSM_LOG("No INIT within %d s for KLCSessionID:%u, vAuth:%.6s*****, stopping the session.",
              limitSec, entry.second, entry.first.c_str());
      // The host is told before the stop, while the session's entry is still in the map.
      FlarnSocketCallClosed(ctx, entry.first.c_str(), entry.second, true, kFlarnReasonGeneric);
      FlarnSocketStopKlcSession(ctx, entry.second, entry.first.c_str(), kFlarnReasonGeneric);
   }
}

void FlarnSocketStopAllKlcSessions(FlarnSocketContext *ctx, int32_t reason)
{
   std::vector<std::pair<std::string, uint32_t>> all;
   {
      MapGuard g(ctx);
      // Works on copies, because each stop locks the map and can remove its entry. The host is not
      // notified from here.
      HashMap_Iterate(ctx->sessionMap, collectAll, false, &all);
   }
   for (const auto &entry : all) {
      FlarnSocketStopKlcSession(ctx, entry.second, entry.first.c_str(), reason);
   }
}

// Handles the loss of a session's connection: marks it, spends its cookie, closes the channels
// that cannot continue, tells the host where needed and leaves the rest to
// FlarnSocketStopKlcSession.
void FlarnSocketHandleNetworkFailure(FlarnSocketContext *ctx, const char *vAuth)
{
   const std::string ticket = vAuth != nullptr ? vAuth : "";
   uint32_t id;
   KlcSessionHandle session;
   bool silent;
   int32_t interrupts;
   char *cookie;
   {
      MapGuard g(ctx);
      FlarnSessionWrapper *w = FlarnSocketFindWrapperLocked(ctx, ticket.c_str());
      if (w == nullptr) {
         KSM_LOG("SessionMap does not have entry for vAuth:%.6s*****.", ticket.c_str());
         return;
      }
      // Several sockets of one session can fail at once; the flag is tested and set under the same
      // guard, so just the first report gets through.
      if (w->networkFailure) {
         KSM_LOG("Network failure already handled for vAuth:%.6s*****.", ticket.c_str());
         return;
      }
      cookie = FlarnSocket_GetCookieFromOrbAuthToken(ticket.c_str(), ctx);
      w->networkFailure = true;
      // With NC and pause/resume the interruption is bridged, so the host hears nothing of it.
      silent = w->negotiatedNC && w->pauseResumeNegotiated;
      id = w->klcSessionId;
      session = w->session;
      // The counter holds completed reconnects, so the first loss, at 0, is logged as interrupt 1.
      interrupts = w->reconnectCounter + 1;
      // Keeps the session alive for the channel close below, which runs after the map lock is
      // gone.
      KLCLIB_AddRefSession(session);
   }
   int32_t reason;
   if (cookie != nullptr) {
      KSM_LOG("cookie is present for session: %u, session interruption detected. vAuth: "
              "%.6s*****, Number of Session interrupts: %d",
              id, ticket.c_str(), interrupts);
      // Each loss uses up the cookie. Without one there is nothing to resume with, and the generic
      // reason makes the stop below end the session instead of keeping it.
      FlarnSocketDropCookie(cookie, ctx);
      free(cookie);
      reason = kFlarnReasonNetworkFailure;
   } else {
      KSM_LOG("Close the session: %u as cookie is invalid. vAuth: %.6s*****.", id, ticket.c_str());
      reason = kFlarnReasonGeneric;
   }
   KLCLIB_CloseNCDeclinedChannels(session, kFlarnReasonNetworkFailure);
   KLCLIB_ReleaseSession(session);
   if (silent) {
      KSM_LOG("Do not notify Application of the socketCloseCb, sessionID: %u.", id);
   } else {
      FlarnSocketCallClosed(ctx, ticket.c_str(), id, true, reason);
   }
   // Here networkFailure is already set, so a network reason together with NC returns early and
   // the session waits for the reconnect.
   FlarnSocketStopKlcSession(ctx, id, ticket.c_str(), reason);
}

/* ---- Queries and setters of the host ---- */

namespace {

// Runs read on the ticket's wrapper under the map lock, so it has to copy out what it needs and
// not keep the pointer. A null context or a missing entry gives false, which the boolean queries
// cannot tell from a false value. The name is passed in because __func__ would name this template.
template <typename Read>
bool query(FlarnSocketContext *ctx, const char *vAuth, Read read, const char *fn)
{
   if (ctx == nullptr) {
      return false;
   }
   MapGuard g(ctx);
   FlarnSessionWrapper *w = FlarnSocketFindWrapperLocked(ctx, vAuth);
   if (w == nullptr) {
      Log("[KLCSessionManager] %s: SessionMap does not have entry for vAuth:%.6s*****.\n", fn,
          vAuth != nullptr ? vAuth : "");
      return false;
   }
   return read(w);
}

} // namespace

bool FlarnSocketGetKlcSessionIdFromVAuth(FlarnSocketContext *ctx, const char *vAuth,
                                         uint32_t *klcSessionId)
{
   if (klcSessionId == nullptr) {
      KSM_LOG("Unable to get sessionId, invalid args");
      return false;
   }
   return query(
       ctx, vAuth,
       [&](FlarnSessionWrapper *w) {
          *klcSessionId = w->klcSessionId;
          return true;
       },
       __func__);
}

bool FlarnSocketIsNetworkFailure(FlarnSocketContext *ctx, const char *vAuth)
{
   return query(
       ctx, vAuth, [](FlarnSessionWrapper *w) { return w->networkFailure; }, __func__);
}

bool FlarnSocket_IsNegotiatedNCEnabled(FlarnSocketContext *ctx, const char *vAuth)
try {
   // Used by newSessionNeeded too, before it takes the map lock itself.
   return query(
       ctx, vAuth, [](FlarnSessionWrapper *w) { return w->negotiatedNC; }, __func__);
} catch (...) {
   return false;
}

bool FlarnSocket_IsNegotiatedKORUVEnabled(FlarnSocketContext *ctx, const char *vAuth)
try {
   return query(
       ctx, vAuth, [](FlarnSessionWrapper *w) { return w->negotiatedKoruv; }, __func__);
} catch (...) {
   return false;
}

bool FlarnSocket_GetFlarnConnectionInfo(FlarnSocketContext *ctx, const char *vAuth,
                                        FlarnSocketConnectionInfo *info)
try {
   // Checked ahead of the lookup, since the lambda writes through the pointer. A copy is returned,
   // so later changes in the session do not show up in it.
   if (info == nullptr) {
      KSM_LOG("connInfo is NULL, nothing done.");
      return false;
   }
   return query(
       ctx, vAuth,
       [&](FlarnSessionWrapper *w) {
          *info = w->connInfo;
          return true;
       },
       __func__);
} catch (...) {
   return false;
}

// With a ticket the limits go to its running session; without one they become the defaults that
// openSession gives to sessions opened later.
uint32_t FlarnSocket_SetKlcMinMaxBw(FlarnSocketContext *ctx, const char *vAuth, double minBandwidth,
                                    double maxBandwidth, double burstInterval)
try {
   if (ctx == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSessionHandle session = nullptr;
   {
      MapGuard g(ctx);
      if (vAuth == nullptr) {
         ctx->params.minBandwidth = minBandwidth;
         ctx->params.maxBandwidth = maxBandwidth;
         ctx->params.burstInterval = burstInterval;
         return KLC_STATUS_SUCCESS;
      }
      FlarnSessionWrapper *w = FlarnSocketFindWrapperLocked(ctx, vAuth);
      // The reference is taken under the lock and keeps the session valid for the calls after the
      // guard has ended.
      if (w == nullptr || KLCLIB_AddRefSession(w->session) != KLC_STATUS_SUCCESS) {
         KSM_LOG("SessionMap does not have entry for vAuth:%.6s*****.", vAuth);
         return KLC_STATUS_NOT_FOUND;
      }
      session = w->session;
   }
   /* Set without the session-map lock: Klc takes its session lock before the socket lock. */
   const double values[] = {minBandwidth, maxBandwidth, burstInterval};
   const uint32_t types[] = {KLC_SESSION_CONFIG_MIN_BANDWIDTH, KLC_SESSION_CONFIG_MAX_BANDWIDTH,
                             KLC_SESSION_CONFIG_BURST_INTERVAL};
   KlcStatus status = KLC_STATUS_SUCCESS;
   // Stops at the first error and returns it; values set before that stay in effect.
   for (size_t i = 0; i < VLK_ARRAYSIZE(values) && status == KLC_STATUS_SUCCESS; i++) {
      status = KLCLIB_SetSessionConfig(session, types[i], &values[i], sizeof(double));
   }
   KLCLIB_ReleaseSession(session);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

bool FlarnSocket_SetTransportSwitchPolicy(FlarnSocketContext *ctx, const char *vAuth,
                                          const FlarnSocketTransportSwitchPolicy *p)
try {
   if (ctx == nullptr || p == nullptr) {
      return false;
   }
   MapGuard g(ctx);
   // Stored in the context, not in the ticket's session: the next session opened with koruv takes
   // it and resets it. The ticket serves only the log line.
   ctx->switchPolicy = *p;
   KSM_LOG("Transport Switch Policy stored for vAuth:%.6s*****", vAuth != nullptr ? vAuth : "");
   return true;
} catch (...) {
   return false;
}

bool FlarnSocket_SetKlcQoSPolicy(FlarnSocketContext *ctx, const char *vAuth,
                                 const FlarnSocketQoSPolicy *policy)
try {
   if (ctx == nullptr || policy == nullptr) {
      return false;
   }
   const char *who = vAuth != nullptr ? vAuth : "";
   // Validated before the lock is taken, so a rejected policy leaves the stored one unchanged.
   if (!FlarnSocketValidateQoSPolicy(policy)) {
      KSM_LOG("QoSPolicyParams Not Accepted by FlarnSockets for vAuth:%.6s*****", who);
      return false;
   }
   MapGuard g(ctx);
   // Applies to sessions opened from now on, and only if the start parameters enable QoS; running
   // sessions are not updated.
   ctx->qosPolicy = *policy;
   KSM_LOG("QoSPolicyParams Accepted by FlarnSockets for vAuth:%.6s*****", who);
   return true;
} catch (...) {
   return false;
}

bool FlarnSocket_SetKlcDeferredAcksParams(FlarnSocketContext *ctx, const char *vAuth,
                                          const FlarnSocketDeferredAcksParams *p)
try {
   if (ctx == nullptr || p == nullptr) {
      return false;
   }
   MapGuard g(ctx);
   // Read when a session is opened, so sessions that are already running keep the parameters they
   // started with.
   ctx->deferredAcks = *p;
   KSM_LOG("Deferred ack parameters stored for vAuth:%.6s*****", vAuth != nullptr ? vAuth : "");
   return true;
} catch (...) {
   return false;
}
