/*
 * The auth manager: tickets, their first claim and later presentations, invalidation and
 * tear-down. Cookies and their expiry are in flarnAuthCookie.cpp.
 */

#include "flarnAuthInt.h"

#include "base64.h"
#include "crypto.h"
#include "flarnSocketUtil.h"
#include "util.h"
#include "vlkPoll.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int64_t wallClockSec()
{
   return static_cast<int64_t>(time(nullptr));
}

constexpr int32_t kDefaultCheckIntervalMs = 1000;

FlarnAuthTicket *findTicket(FlarnSocketContext *ctx, const char *vAuth)
{
   uint8_t key[kFlarnVAuthKeyBytes];
   if (!FlarnVAuthKey(vAuth, key)) {
      return nullptr;
   }
   void *slot = HashMap_ConstTimeGet(ctx->auth.tickets, key);
   return FlarnMapPtr<FlarnAuthTicket>(slot);
}

bool insertTicket(FlarnSocketContext *ctx, FlarnAuthTicket *ticket)
{
   uint8_t key[kFlarnVAuthKeyBytes];
   FlarnVAuthKey(ticket->vAuth, key);
   FlarnExclGuard g(ctx->auth.ticketsLock);
   if (HashMap_ConstTimeGet(ctx->auth.tickets, key) != nullptr) {
      FLARN_AUTH_LOG("vAuth:%.6s***** already exists.", ticket->vAuth);
      return false;
   }
   return HashMap_Put(ctx->auth.tickets, key, &ticket);
}

void anyPrimary(void *, void *data, void *userData)
{
   if (!(FlarnMapPtr<FlarnAuthTicket>(data))->shadow) {
      *static_cast<bool *>(userData) = true;
   }
}

void collectTicket(void *, void *data, void *userData)
{
   static_cast<std::vector<std::string> *>(userData)->push_back(
       (FlarnMapPtr<FlarnAuthTicket>(data))->vAuth);
}

void destroyLocks(FlarnAuthMgr *auth)
{
   HashMap_DestroyMap(auth->tickets);
   HashMap_DestroyMap(auth->cookies);
   if (auth->ticketsLock != nullptr) {
      MXUser_DestroyExclLock(auth->ticketsLock);
   }
   if (auth->cookiesLock != nullptr) {
      MXUser_DestroyExclLock(auth->cookiesLock);
   }
   if (auth->vAuthListLock != nullptr) {
      MXUser_DestroyExclLock(auth->vAuthListLock);
   }
   *auth = FlarnAuthMgr{};
}

/* A failed request: logged once, no cookie. */
char *refuse(const char *vAuth)
{
   FLARN_AUTH_LOG("Error processing authentication request for vAuth:%.6s*****. Returning empty "
                  "cookie.",
                  vAuth != nullptr ? vAuth : "");
   return nullptr;
}

} // namespace

int64_t (*gFlarnAuthClock)(void) = wallClockSec;

bool FlarnVAuthKey(const char *vAuth, uint8_t key[kFlarnVAuthKeyBytes])
{
   if (vAuth == nullptr) {
      return false;
   }
   const size_t len = strnlen(vAuth, kFlarnVAuthKeyBytes);
   if (len > kFlarnVAuthChars) {
      return false;
   }
   memset(key, 0, kFlarnVAuthKeyBytes);
   memcpy(key, vAuth, len);
   return true;
}

bool FlarnSocketGenerateRandomString(char *out, size_t length)
{
   std::vector<uint8_t> bytes(length);
   if (length == 0 || CryptoRandom_GetBytes(bytes.data(), length) != 0) {
      return false;
   }
   const size_t room = Base64_EncodedLength(bytes.data(), length);
   std::vector<char> text(room);
   size_t textLen = 0;
   const bool ok = Base64_Encode(bytes.data(), length, text.data(), room, &textLen);
   memset(bytes.data(), 0, length);
   if (!ok || textLen < length) {
      return false;
   }
   for (size_t i = 0; i < length; i++) {
      const auto c = static_cast<unsigned char>(text[i]);
      out[i] = isalnum(c) ? static_cast<char>(c) : static_cast<char>('a' + (c + i) % 26);
   }
   out[length] = '\0';
   memset(text.data(), 0, room);
   return true;
}

FlarnAuthTicket *FlarnSocketFindTicketLocked(FlarnSocketContext *ctx, const char *vAuth)
{
   return findTicket(ctx, vAuth);
}

bool FlarnSocketInitAuthMgr(FlarnSocketContext *ctx)
{
   FlarnAuthMgr *auth = &ctx->auth;
   if (auth->initialized) {
      FLARN_AUTH_LOG("Authentication module is already initialized.");
      return true;
   }
   if (ctx->startedFn == nullptr || ctx->invalidatedFn == nullptr) {
      FLARN_AUTH_LOG("Application should provide session started and invalidated callbacks");
      return false;
   }
   auth->ticketsLock = MXUser_CreateExclLock("authTicketsMapLock", 0);
   auth->cookiesLock = MXUser_CreateExclLock("cookieInfoMapLock", 0);
   auth->vAuthListLock = MXUser_CreateExclLock("vAuthListLock", 0);
   auth->tickets = HashMap_AllocMap(kFlarnMapEntries, kFlarnVAuthKeyBytes, sizeof(void *));
   auth->cookies = HashMap_AllocMap(kFlarnMapEntries, kFlarnCookieKeyBytes, sizeof(void *));
   int32_t intervalMs = ctx->params.cookieCheckIntervalMs;
   if (intervalMs <= 0) {
      FLARN_AUTH_LOG("Cookie check interval %d ms is not usable, checking every %d ms.", intervalMs,
                     kDefaultCheckIntervalMs);
      intervalMs = kDefaultCheckIntervalMs;
   }
   if (auth->ticketsLock == nullptr || auth->cookiesLock == nullptr ||
       auth->vAuthListLock == nullptr || auth->tickets == nullptr || auth->cookies == nullptr ||
       Poll_CB_RTime(FlarnSocketExpiryTimerCb, ctx, static_cast<int64_t>(intervalMs) * 1000, true,
                     nullptr) != POLL_STATUS_OK) {
      FLARN_AUTH_LOG("Error initializing authentication module.");
      destroyLocks(auth);
      return false;
   }
   auth->initialized = true;
   FLARN_AUTH_LOG("Authentication module initialized.");
   return true;
}

void FlarnSocketUninitAuthMgr(FlarnSocketContext *ctx)
{
   FlarnAuthMgr *auth = &ctx->auth;
   if (!auth->initialized) {
      return;
   }
   Poll_CB_RTimeRemove(FlarnSocketExpiryTimerCb, ctx, true);
   std::vector<std::string> vAuths;
   {
      FlarnExclGuard g(auth->ticketsLock);
      HashMap_Iterate(auth->tickets, collectTicket, false, &vAuths);
   }
   for (const std::string &vAuth : vAuths) {
      char cookie[kFlarnCookieKeyBytes] = "";
      {
         FlarnExclGuard g(auth->ticketsLock);
         FlarnAuthTicket *t = findTicket(ctx, vAuth.c_str());
         if (t != nullptr) {
            memcpy(cookie, t->cookie, sizeof cookie);
         }
      }
      if (cookie[0] != '\0') {
         FlarnSocketRemoveCookie(ctx, cookie, vAuth.c_str());
      }
      FlarnSocketRemoveAuthTicket(ctx, vAuth.c_str(), kFlarnReasonTearDown);
   }
   destroyLocks(auth);
   FLARN_AUTH_LOG("Authentication module has been released.");
}

bool FlarnSocket_HandleNewAuthRequest(bool shadow, FlarnSocketContext *ctx,
                                      const uint8_t *smConnectionId, char **vAuth)
try {
   if (ctx == nullptr || vAuth == nullptr || !ctx->auth.initialized) {
      FLARN_AUTH_LOG("Authentication module not initialized.");
      return false;
   }
   if (!shadow) {
      bool primary = false;
      FlarnExclGuard g(ctx->auth.ticketsLock);
      HashMap_Iterate(ctx->auth.tickets, anyPrimary, false, &primary);
      if (primary) {
         FLARN_AUTH_LOG("A primary session already exists. Denying new ticket request");
         return false;
      }
   } else {
      FLARN_AUTH_LOG("For shadow session, skip checking empty CookieInfoMap");
   }
   auto *ticket = new FlarnAuthTicket{};
   ticket->shadow = shadow;
   if (smConnectionId != nullptr) {
      memcpy(ticket->smConnectionId, smConnectionId, kFlarnSmConnectionIdBytes);
   }
   if (!FlarnSocketGenerateRandomString(ticket->vAuth, kFlarnVAuthChars)) {
      FLARN_AUTH_LOG("Failed to generate vAuth.");
      delete ticket;
      return false;
   }
   if (!insertTicket(ctx, ticket)) {
      delete ticket;
      return false;
   }
   *vAuth = static_cast<char *>(UtilSafeMalloc0(kFlarnVAuthKeyBytes));
   memcpy(*vAuth, ticket->vAuth, kFlarnVAuthKeyBytes);
   FLARN_AUTH_LOG("Successfully generated vAuth:%.6s*****.", ticket->vAuth);
   return true;
} catch (...) {
   return false;
}

bool FlarnSocket_SaveAuthToken(const char *vAuth, FlarnSocketContext *ctx, bool shadow)
try {
   if (ctx == nullptr || !ctx->auth.initialized) {
      FLARN_AUTH_LOG("Authentication module not initialized.");
      return false;
   }
   uint8_t key[kFlarnVAuthKeyBytes];
   if (!FlarnVAuthKey(vAuth, key) || vAuth[0] == '\0') {
      FLARN_AUTH_LOG("Refusing a vAuth that is empty or longer than %zu characters.",
                     kFlarnVAuthChars);
      return false;
   }
   auto *ticket = new FlarnAuthTicket{};
   memcpy(ticket->vAuth, key, kFlarnVAuthKeyBytes);
   ticket->shadow = shadow;
   if (!insertTicket(ctx, ticket)) {
      delete ticket;
      return false;
   }
   return true;
} catch (...) {
   return false;
}

char *FlarnSocketProcessAuthRequest(const char *vAuth, const char *route, const char *cookie,
                                    FlarnSocketContext *ctx, bool controlSocket)
{
   FLARN_AUTH_LOG("vAuth:%.6s***** routeSpecifier:%.6s*****.", vAuth != nullptr ? vAuth : "",
                  route != nullptr ? route : "");
   if (cookie != nullptr) {
      FLARN_AUTH_LOG("RequestCookie:%.6s*****.", cookie);
   } else {
      FLARN_AUTH_LOG("No cookie found in Authentication request.");
   }
   if (!ctx->auth.initialized || vAuth == nullptr) {
      return refuse(vAuth);
   }
   if (strnlen(vAuth, kFlarnVAuthKeyBytes) > kFlarnVAuthChars) {
      FLARN_AUTH_LOG("vAuth: %.6s***** with invalid length: %d. Error getting ticket by vauth "
                     "from hashmap",
                     vAuth, static_cast<int>(strlen(vAuth)));
      return refuse(vAuth);
   }
   char ticketCookie[kFlarnCookieKeyBytes] = "";
   bool claimed;
   {
      FlarnExclGuard g(ctx->auth.ticketsLock);
      FlarnAuthTicket *t = findTicket(ctx, vAuth);
      if (t == nullptr || t->markedForInvalidation) {
         FLARN_AUTH_LOG("vAuth:%.6s***** is not a valid ticket.", vAuth);
         return refuse(vAuth);
      }
      claimed = t->claimed;
      if (claimed) {
         memcpy(ticketCookie, t->cookie, sizeof ticketCookie);
         t->claimCount++;
         if (controlSocket) {
            t->ctrlClaimCount++;
         }
      }
   }
   if (claimed) {
      uint8_t requestKey[kFlarnCookieKeyBytes];
      uint8_t ticketKey[kFlarnCookieKeyBytes];
      if (cookie == nullptr) {
         FLARN_AUTH_LOG("vAuth:%.6s***** is a valid ticket that was already claimed, but no "
                        "requestCookie found in request.",
                        vAuth);
         return refuse(vAuth);
      }
      FlarnCookieKey(ticketCookie, ticketKey);
      bool routeOk = false;
      if (FlarnCookieKey(cookie, requestKey) &&
          !Util_ConstTimeMemDiff(requestKey, ticketKey, sizeof requestKey)) {
         FlarnExclGuard g(ctx->auth.cookiesLock);
         void *slot = HashMap_ConstTimeGet(ctx->auth.cookies, ticketKey);
         routeOk = slot != nullptr && route != nullptr &&
                   strcmp(FlarnMapPtr<FlarnCookieInfo>(slot)->routeSpecifier, route) == 0;
      }
      if (!routeOk) {
         FLARN_AUTH_LOG("vAuth:%.6s***** is a valid ticket that was already claimed but the cookie "
                        "or route specifier is no longer valid.",
                        vAuth);
         return refuse(vAuth);
      }
   } else {
      if (cookie != nullptr) {
         FLARN_AUTH_LOG("AuthRequest for a valid and unclaimed vAuth but cookie: %.6s***** is "
                        "present in AuthRequest, Rejecting the connection",
                        cookie);
         return refuse(vAuth);
      }
      if (route == nullptr || route[0] == '\0') {
         FLARN_AUTH_LOG("Cannot create cookie with an empty routeSpecifier.");
         return refuse(vAuth);
      }
      if (!FlarnSocketCreateCookieAndClaim(ctx, vAuth, route, controlSocket, ticketCookie)) {
         return refuse(vAuth);
      }
      FLARN_AUTH_LOG("New reconnectCookie:%.6s***** created and added for vAuth:%.6s*****. "
                     "Triggering callback for cookie on first use event.",
                     ticketCookie, vAuth);
      FlarnSocketCallStarted(ctx, vAuth);
   }
   FLARN_AUTH_LOG("Completed processing authentication request for vAuth:%.6s***** returning "
                  "cookie:%.6s*****.",
                  vAuth, ticketCookie);
   auto *answer = static_cast<char *>(UtilSafeMalloc0(kFlarnCookieKeyBytes));
   memcpy(answer, ticketCookie, kFlarnCookieKeyBytes);
   return answer;
}

int32_t FlarnSocketGetOrbAuthTokenClaimCount(const char *vAuth, FlarnSocketContext *ctx)
{
   FlarnExclGuard g(ctx->auth.ticketsLock);
   FlarnAuthTicket *t = findTicket(ctx, vAuth);
   if (t == nullptr) {
      FLARN_AUTH_LOG("Could not find AuthTicket object for vAuth:%.6s*****.\n",
                     vAuth != nullptr ? vAuth : "");
      return 0;
   }
   return t->claimCount;
}

int32_t FlarnSocketGetOrbAuthCtrlAsockClaimCount(const char *vAuth, FlarnSocketContext *ctx)
{
   FlarnExclGuard g(ctx->auth.ticketsLock);
   FlarnAuthTicket *t = findTicket(ctx, vAuth);
   if (t == nullptr) {
      FLARN_AUTH_LOG("Could not find AuthTicket object for vAuth:%.6s*****.\n",
                     vAuth != nullptr ? vAuth : "");
      return 0;
   }
   return t->ctrlClaimCount;
}

bool FlarnSocketIsShadowSession(const char *vAuth, FlarnSocketContext *ctx)
{
   FlarnExclGuard g(ctx->auth.ticketsLock);
   FlarnAuthTicket *t = findTicket(ctx, vAuth);
   if (t == nullptr) {
      FLARN_AUTH_LOG("Could not find AuthTicket for vAuth:%.6s*****.\n",
                     vAuth != nullptr ? vAuth : "");
      return false;
   }
   return t->shadow;
}

bool FlarnSocketGetSmConnectionIdFromOrbAuthToken(const char *vAuth, FlarnSocketContext *ctx,
                                                  uint8_t out[kFlarnSmConnectionIdBytes])
{
   FlarnExclGuard g(ctx->auth.ticketsLock);
   FlarnAuthTicket *t = findTicket(ctx, vAuth);
   if (t == nullptr) {
      FLARN_AUTH_LOG("Could not find AuthTicket for vAuth:%.6s*****.\n",
                     vAuth != nullptr ? vAuth : "");
      memset(out, 0, kFlarnSmConnectionIdBytes);
      return false;
   }
   memcpy(out, t->smConnectionId, kFlarnSmConnectionIdBytes);
   return true;
}

bool FlarnSocketRemoveAuthTicket(FlarnSocketContext *ctx, const char *vAuth, int32_t reason)
{
   FLARN_AUTH_LOG("Triggering session invalidation callback for vAuth:%.6s*****.", vAuth);
   FlarnSocketCallInvalidated(ctx, vAuth, reason);
   uint8_t key[kFlarnVAuthKeyBytes];
   FlarnVAuthKey(vAuth, key);
   FlarnAuthTicket *ticket = nullptr;
   {
      FlarnExclGuard g(ctx->auth.ticketsLock);
      void *slot = HashMap_ConstTimeGet(ctx->auth.tickets, key);
      if (slot == nullptr) {
         FLARN_AUTH_LOG("Did not find matching vAuth:%.6s***** in hashmap.", vAuth);
         return false;
      }
      ticket = FlarnMapPtr<FlarnAuthTicket>(slot);
      HashMap_Remove(ctx->auth.tickets, key);
   }
   delete ticket;
   return true;
}

bool FlarnSocket_InvalidateAuth(const char *vAuth, FlarnSocketContext *ctx, int32_t reason)
try {
   if (ctx == nullptr || vAuth == nullptr) {
      return false;
   }
   FLARN_AUTH_LOG("Invalidate authentication for vAuth:%.6s*****.", vAuth);
   if (!ctx->auth.initialized) {
      FLARN_AUTH_LOG("Authentication module not initialized.");
      return false;
   }
   char cookie[kFlarnCookieKeyBytes] = "";
   {
      FlarnExclGuard g(ctx->auth.ticketsLock);
      FlarnAuthTicket *t = findTicket(ctx, vAuth);
      if (t == nullptr) {
         FLARN_AUTH_LOG("Failed to find vAuth:%.6s***** in authTickethmap.", vAuth);
         return false;
      }
      if (t->markedForInvalidation) {
         FLARN_AUTH_LOG("Already marked vAuth:%.6s***** in authTickethmap for invalidation. "
                        "Nothing to do.",
                        vAuth);
         FLARN_AUTH_LOG("vAuth:%.6s***** not found or already marked for invalidation.", vAuth);
         return false;
      }
      t->markedForInvalidation = true;
      memcpy(cookie, t->cookie, sizeof cookie);
      FLARN_AUTH_LOG("Marked vAuth:%.6s***** in authTickethmap for invalidation.", vAuth);
   }
   if (FlarnSocketIsNetworkFailure(ctx, vAuth)) {
      uint32_t id = 0;
      if (FlarnSocketGetKlcSessionIdFromVAuth(ctx, vAuth, &id)) {
         FlarnSocketStopKlcSession(ctx, id, vAuth, kFlarnReasonGeneric);
      } else {
         FLARN_AUTH_LOG("Cannot stop KlcSession as failed to get KlcSessionId for "
                        "vAuth:%.6s*****.",
                        vAuth);
      }
   }
   if (cookie[0] != '\0' && FlarnSocketHasCookieInfo(ctx, cookie) &&
       !FlarnSocketRemoveCookie(ctx, cookie, vAuth)) {
      FLARN_AUTH_LOG("Failed to remove cookie:%.6s*****.", cookie);
      return false;
   }
   FLARN_AUTH_LOG("Removing vAuth:%.6s*****.", vAuth);
   return FlarnSocketRemoveAuthTicket(ctx, vAuth, reason);
} catch (...) {
   return false;
}
