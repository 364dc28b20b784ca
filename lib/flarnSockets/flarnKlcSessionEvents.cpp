/*
 * What the Klc layer and the session's socket back ends report about a ticket's session, relayed
 * to the host: establishment, errors, closes and destruction, socket failures (network
 * continuity) and the socket that carries the session's data.
 */

#include "flarnAuthInt.h"
#include "flarnSocketInt.h"

#include "log.h"

#include <cstdlib>
#include <string>

namespace {

#define KSM_LOG(fmt, ...) Log("[KLCSessionManager] %s: " fmt "\n", __func__, ##__VA_ARGS__)

struct Ticket {
   std::string vAuth;
   uint32_t id = 0;
};

/* The wrapper's ticket and id, read under the session-map lock. */
Ticket ticketOf(const FlarnKlcCbData *data)
{
   Ticket t;
   FlarnSocketLockSessionMap(data->ctx);
   t.vAuth = data->wrapper->vAuth;
   t.id = data->wrapper->klcSessionId;
   FlarnSocketUnlockSessionMap(data->ctx);
   return t;
}

void onEstablished(KlcSessionHandle, void *clientData)
{
   auto *data = static_cast<FlarnKlcCbData *>(clientData);
   FlarnSocketContext *ctx = data->ctx;
   /* Asked before the session-map lock is taken: Klc's locks come before it through the
    * socket lock. */
   const auto id32 = static_cast<int32_t>(data->klcSessionId);
   const bool closeSeq = KLCLIB_GetSessionIsKLCCloseSeqEnabled(id32);
   const bool pauseResume = KLCLIB_GetSessionIsKLCPauseResumeEnabled(id32);
   FlarnSocketLockSessionMap(ctx);
   FlarnSessionWrapper *w = data->wrapper;
   w->closeSeqNegotiated = closeSeq;
   w->pauseResumeNegotiated = pauseResume;
   w->established = true;
   const std::string vAuth = w->vAuth;
   const uint32_t id = w->klcSessionId;
   char *cookie = FlarnSocket_GetCookieFromOrbAuthToken(vAuth.c_str(), ctx);
   FlarnSocketUnlockSessionMap(ctx);
   if (cookie == nullptr) {
      KSM_LOG("Failed to get cookie for vAuth:%.6s***** Not triggering acceptFn.", vAuth.c_str());
      return;
   }
   free(cookie);
   KSM_LOG("KLC Session Established, triggering acceptFn.");
   if (!FlarnSocketCallAccept(ctx, vAuth.c_str(), id)) {
      KSM_LOG("Accept callback failed, Stop klc session.");
      FlarnSocketStopKlcSession(ctx, id, vAuth.c_str(), kFlarnReasonNetworkFailure);
   }
}

void onError(KlcSessionHandle, uint32_t status, void *clientData)
{
   auto *data = static_cast<FlarnKlcCbData *>(clientData);
   const Ticket t = ticketOf(data);
   KSM_LOG("Session Error callback, status: %u, klcSessionId:%u", status, t.id);
   FlarnSocketCallClosed(data->ctx, t.vAuth.c_str(), t.id, true, kFlarnReasonGeneric);
   FlarnSocketStopKlcSession(data->ctx, t.id, t.vAuth.c_str(), kFlarnReasonGeneric);
}

void onClose(KlcSessionHandle session, uint32_t reason, void *clientData)
{
   auto *data = static_cast<FlarnKlcCbData *>(clientData);
   const Ticket t = ticketOf(data);
   KSM_LOG("KlcSessionCloseCb for session: %p, closeReason: %u", static_cast<void *>(session),
           reason);
   FlarnSocketCallClosed(data->ctx, t.vAuth.c_str(), t.id, false, static_cast<int32_t>(reason));
   FlarnSocketStopKlcSession(data->ctx, t.id, t.vAuth.c_str(), kFlarnReasonGeneric);
}

void onDestroy(KlcSessionHandle, void *clientData)
{
   auto *data = static_cast<FlarnKlcCbData *>(clientData);
   FlarnSocketContext *ctx = data->ctx;
   FlarnSocketLockSessionMap(ctx);
   FlarnSessionWrapper *w = data->wrapper;
   /* A wrapper still in the map (a stop that could not reach Klc) leaves it now. */
   if (FlarnSocketFindWrapperLocked(ctx, w->vAuth) == w) {
      uint8_t key[kFlarnVAuthKeyBytes];
      FlarnVAuthKey(w->vAuth, key);
      HashMap_Remove(ctx->sessionMap, key);
   }
   FlarnSocketFreeWrapper(w);
   delete data;
   ctx->liveSessions--;
   FlarnSocketUnlockSessionMap(ctx);
   KSM_LOG("FlarnSocketKlcSessionWrapperDestroy done.");
}

} // namespace

const KlcSessionEvents kFlarnKlcSessionEvents = {onEstablished, onError, onDestroy, onClose};

void FlarnSocketKlcSessionOnSocketErrorCb(int error, AsyncSocket *, uint32_t klcSessionId,
                                          FlarnSessionWrapper *wrapper)
{
   KSM_LOG("Socket error: %d for session: %u", error, klcSessionId);
   /* The wrapper lives until Klc destroys the session, after its back ends; its ticket is fixed. */
   FlarnSocketHandleNetworkFailure(wrapper->ctx, wrapper->vAuth);
}

void FlarnSocketDataSockActivatedCb(AsyncSocket *asock, uint32_t klcSessionId, bool reconnect,
                                    bool control, FlarnSessionWrapper *wrapper)
{
   FlarnSocketContext *ctx = wrapper->ctx;
   const char *vAuth = wrapper->vAuth;
   KSM_LOG("Asock %p is now Data Socket for KlcSessionId: %u, isControlAsock: %s, isReconnect: "
           "%s.",
           static_cast<void *>(asock), klcSessionId, control ? "Yes" : "No",
           reconnect ? "Yes" : "No");
   KSM_LOG("Data Connection:%s", control ? "TCP" : "UDP");
   bool silent = false;
   char *cookie;
   {
      FlarnSocketLockSessionMap(ctx);
      FlarnSessionWrapper *w = FlarnSocketFindWrapperLocked(ctx, vAuth);
      if (w != nullptr) {
         w->networkFailure = false;
         silent = w->negotiatedNC && w->pauseResumeNegotiated;
      }
      cookie = FlarnSocket_GetCookieFromOrbAuthToken(vAuth, ctx);
      FlarnSocketUnlockSessionMap(ctx);
   }
   if (cookie == nullptr) {
      KSM_LOG("Failed to get cookie for vAuth:%.6s***** Not triggering acceptFn.", vAuth);
      return;
   }
   if (!FlarnSocketGrabCookie(cookie, ctx)) {
      KSM_LOG("Grab cookie failed. Not triggering acceptFn.");
      free(cookie);
      return;
   }
   if (reconnect) {
      if (silent) {
         KSM_LOG("Do not notify of the Application about the dataSockActivatedCb on Reconnect, "
                 "sessionID: %u.",
                 klcSessionId);
      } else if (!FlarnSocketCallAccept(ctx, vAuth, klcSessionId)) {
         KSM_LOG("Accept callback failed, Drop cookie.");
         FlarnSocketDropCookie(cookie, ctx);
      }
   }
   free(cookie);
}
