/*
 * Reconnect cookies: creation at a ticket's first claim, the reference count that the ticket's
 * Klc session holds while a socket carries it, and the expiry pass that ends tickets whose
 * cookie nobody came back with.
 */

#include "flarnAuthInt.h"

#include "util.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

/* The most tickets one expiry pass ends; further ones wait for the next pass. */
constexpr size_t kExpiryListEntries = 255;

FlarnCookieInfo *findCookieLocked(FlarnSocketContext *ctx, const char *cookie)
{
   uint8_t key[kFlarnCookieKeyBytes];
   if (!FlarnCookieKey(cookie, key)) {
      return nullptr;
   }
   void *slot = HashMap_ConstTimeGet(ctx->auth.cookies, key);
   return FlarnMapPtr<FlarnCookieInfo>(slot);
}

struct ExpiryScan {
   FlarnSocketContext *ctx;
   bool force;
   int64_t now;
   std::vector<std::string> *vAuths;
};

struct TicketByCookie {
   const char *cookie;
   std::string vAuth;
};

void matchTicket(void *, void *data, void *userData)
{
   auto *want = static_cast<TicketByCookie *>(userData);
   const FlarnAuthTicket *t = FlarnMapPtr<FlarnAuthTicket>(data);
   if (want->vAuth.empty() &&
       !Util_ConstTimeMemDiff(t->cookie, want->cookie, kFlarnCookieKeyBytes)) {
      want->vAuth = t->vAuth;
   }
}

void scanCookie(void *key, void *data, void *userData)
{
   auto *scan = static_cast<ExpiryScan *>(userData);
   const FlarnCookieInfo *info = FlarnMapPtr<FlarnCookieInfo>(data);
   const char *cookie = static_cast<const char *>(key);
   if (!scan->force) {
      if (info->refCount != 0 || scan->now - info->timestamp <= scan->ctx->params.cookieExpirySec) {
         return;
      }
      FLARN_AUTH_LOG("Timer expired for cookie:%.6s*****.", cookie);
   }
   if (scan->vAuths->size() >= kExpiryListEntries) {
      return;
   }
   TicketByCookie want{cookie, {}};
   {
      FlarnExclGuard g(scan->ctx->auth.ticketsLock);
      HashMap_Iterate(scan->ctx->auth.tickets, matchTicket, false, &want);
   }
   if (want.vAuth.empty()) {
      FLARN_AUTH_LOG("Failed to get vAuth from cookie:%.6s*****.", cookie);
      return;
   }
   FLARN_AUTH_LOG("Mark session with vAuth:%.6s*****for invalidation.", want.vAuth.c_str());
   scan->vAuths->push_back(want.vAuth);
}

void freeCookieInfo(FlarnCookieInfo *info)
{
   free(info->routeSpecifier);
   delete info;
}

} // namespace

bool FlarnCookieKey(const char *cookie, uint8_t key[kFlarnCookieKeyBytes])
{
   if (cookie == nullptr) {
      return false;
   }
   const size_t len = strnlen(cookie, kFlarnCookieKeyBytes);
   if (len > kFlarnCookieChars) {
      return false;
   }
   memset(key, 0, kFlarnCookieKeyBytes);
   memcpy(key, cookie, len);
   return true;
}

bool FlarnSocketHasCookieInfo(FlarnSocketContext *ctx, const char *cookie)
{
   FlarnExclGuard g(ctx->auth.cookiesLock);
   return findCookieLocked(ctx, cookie) != nullptr;
}

bool FlarnSocketCreateCookieAndClaim(FlarnSocketContext *ctx, const char *vAuth, const char *route,
                                     bool controlSocket, char cookieOut[kFlarnCookieKeyBytes])
{
   char cookie[kFlarnCookieKeyBytes];
   if (!FlarnSocketGenerateRandomString(cookie, kFlarnCookieChars)) {
      FLARN_AUTH_LOG("Failed to generate cookie.");
      return false;
   }
   uint8_t key[kFlarnCookieKeyBytes];
   FlarnCookieKey(cookie, key);
   auto *info = new FlarnCookieInfo{UtilSafeStrdup0(route), gFlarnAuthClock(), 0};
   {
      FlarnExclGuard g(ctx->auth.cookiesLock);
      if (HashMap_ConstTimeGet(ctx->auth.cookies, key) != nullptr ||
          !HashMap_Put(ctx->auth.cookies, key, &info)) {
         FLARN_AUTH_LOG("Error putting cookie cookieInfo pair into map.");
         freeCookieInfo(info);
         return false;
      }
   }
   {
      FlarnExclGuard g(ctx->auth.ticketsLock);
      FlarnAuthTicket *t = FlarnSocketFindTicketLocked(ctx, vAuth);
      if (t == nullptr || t->claimed) {
         /* Invalidated, or claimed by a racing request: this cookie is not the ticket's. */
         t = nullptr;
      } else {
         memcpy(t->cookie, cookie, sizeof cookie);
         t->claimed = true;
         t->claimCount = 1;
         t->ctrlClaimCount = controlSocket ? 1 : 0;
         t->claimTime = gFlarnAuthClock();
      }
      if (t == nullptr) {
         FLARN_AUTH_LOG("vAuth:%.6s***** changed while its cookie was made.", vAuth);
      }
      if (t != nullptr) {
         memcpy(cookieOut, cookie, kFlarnCookieKeyBytes);
         return true;
      }
   }
   FlarnSocketRemoveCookie(ctx, cookie, vAuth);
   return false;
}

bool FlarnSocketRemoveCookie(FlarnSocketContext *ctx, const char *cookie, const char *vAuth)
{
   uint8_t key[kFlarnCookieKeyBytes];
   FlarnCookieInfo *info = nullptr;
   if (FlarnCookieKey(cookie, key)) {
      FlarnExclGuard g(ctx->auth.cookiesLock);
      void *slot = HashMap_ConstTimeGet(ctx->auth.cookies, key);
      if (slot != nullptr) {
         info = FlarnMapPtr<FlarnCookieInfo>(slot);
         HashMap_Remove(ctx->auth.cookies, key);
      }
   }
   FLARN_AUTH_LOG("Removing reconnectCookie:%.6s***** from CookieInfo map %s, vAuth:%.6s*****.",
                  cookie, info != nullptr ? "succeeded" : "failed", vAuth != nullptr ? vAuth : "");
   if (info == nullptr) {
      return false;
   }
   freeCookieInfo(info);
   return true;
}

bool FlarnSocketGrabCookie(const char *cookie, FlarnSocketContext *ctx)
{
   FlarnExclGuard g(ctx->auth.cookiesLock);
   FlarnCookieInfo *info = findCookieLocked(ctx, cookie);
   if (info == nullptr) {
      FLARN_AUTH_LOG("Failed to grab cookie, no such cookie in the map.");
      return false;
   }
   info->refCount++;
   FLARN_AUTH_LOG("Cookie:%.6s***** grabbed. Ref Count = %lu.", cookie,
                  static_cast<unsigned long>(info->refCount));
   return true;
}

bool FlarnSocketDropCookie(const char *cookie, FlarnSocketContext *ctx)
{
   FlarnExclGuard g(ctx->auth.cookiesLock);
   FlarnCookieInfo *info = findCookieLocked(ctx, cookie);
   if (info == nullptr) {
      FLARN_AUTH_LOG("Failed to drop cookie:%.6s*****. No such cookie found in map.",
                     cookie != nullptr ? cookie : "");
      return false;
   }
   if (info->refCount == 0) {
      FLARN_AUTH_LOG("Dropping cookie with no refcount!");
      return false;
   }
   info->refCount--;
   info->timestamp = gFlarnAuthClock();
   FLARN_AUTH_LOG("Cookie:%.6s***** dropped. Ref Count = %lu.", cookie,
                  static_cast<unsigned long>(info->refCount));
   return true;
}

char *FlarnSocket_GetCookieFromOrbAuthToken(const char *vAuth, FlarnSocketContext *ctx)
try {
   if (ctx == nullptr || !ctx->auth.initialized) {
      return nullptr;
   }
   char cookie[kFlarnCookieKeyBytes] = "";
   {
      FlarnExclGuard g(ctx->auth.ticketsLock);
      FlarnAuthTicket *t = FlarnSocketFindTicketLocked(ctx, vAuth);
      if (t == nullptr) {
         return nullptr;
      }
      memcpy(cookie, t->cookie, sizeof cookie);
   }
   if (cookie[0] == '\0' || !FlarnSocketHasCookieInfo(ctx, cookie)) {
      return nullptr;
   }
   return UtilSafeStrdup0(cookie);
} catch (...) {
   return nullptr;
}

void FlarnSocketTossExpiredCookies(bool force, FlarnSocketContext *ctx, int32_t reason)
{
   if (!ctx->auth.initialized) {
      FLARN_AUTH_LOG("Authentication module not initialized.");
      return;
   }
   FlarnExclGuard listGuard(ctx->auth.vAuthListLock);
   if (force) {
      FLARN_AUTH_LOG("Force expiring cookies.");
   }
   std::vector<std::string> vAuths;
   ExpiryScan scan{ctx, force, gFlarnAuthClock(), &vAuths};
   {
      FlarnExclGuard g(ctx->auth.cookiesLock);
      HashMap_Iterate(ctx->auth.cookies, scanCookie, false, &scan);
   }
   for (const std::string &vAuth : vAuths) {
      uint32_t id = 0;
      if (FlarnSocketGetKlcSessionIdFromVAuth(ctx, vAuth.c_str(), &id) &&
          FlarnSocket_IsNegotiatedNCEnabled(ctx, vAuth.c_str())) {
         FlarnSocketCallClosed(ctx, vAuth.c_str(), id, true, kFlarnReasonCookieExpired);
         FlarnSocketStopKlcSession(ctx, id, vAuth.c_str(), kFlarnReasonCookieExpired);
      } else {
         FlarnSocket_InvalidateAuth(vAuth.c_str(), ctx, reason);
      }
   }
}

void FlarnSocket_TossExpiredCookies(bool force, FlarnSocketContext *ctx, int32_t reason)
try {
   if (ctx != nullptr) {
      FlarnSocketTossExpiredCookies(force, ctx, reason);
   }
} catch (...) {
}

void FlarnSocketExpiryTimerCb(void *ctx)
{
   auto *c = static_cast<FlarnSocketContext *>(ctx);
   FlarnSocketTossExpiredCookies(false, c, kFlarnReasonExpiryTimer);
   FlarnSocketStopStalledSetups(c);
}
