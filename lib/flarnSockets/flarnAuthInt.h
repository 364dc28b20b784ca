/*
 * What the two files of the auth manager share.
 */
#pragma once

#include "flarnSocketInt.h"
#include "log.h"

#include <cstdint>

#define FLARN_AUTH_LOG(fmt, ...) Log("[Authentication] %s: " fmt "\n", __func__, ##__VA_ARGS__)

/* Seconds since the epoch; tests replace it. */
extern int64_t (*gFlarnAuthClock)(void);

/* A cookie as a map key, zero-filled; false for null or one longer than 32 characters. */
bool FlarnCookieKey(const char *cookie, uint8_t key[kFlarnCookieKeyBytes]);

/*
 * Removes the ticket after the invalidated callback (locks released around it) and frees it;
 * false when it is not in the map.
 */
bool FlarnSocketRemoveAuthTicket(FlarnSocketContext *ctx, const char *vAuth, int32_t reason);

/*
 * Creates the ticket's cookie bound to route and claims the ticket: *cookieOut gets the cookie.
 * False (nothing changed) when the cookie cannot be made or stored.
 */
bool FlarnSocketCreateCookieAndClaim(FlarnSocketContext *ctx, const char *vAuth, const char *route,
                                     bool controlSocket, char cookieOut[kFlarnCookieKeyBytes]);
/* Whether the cookie has a record in the cookie map. */
bool FlarnSocketHasCookieInfo(FlarnSocketContext *ctx, const char *cookie);

class FlarnExclGuard {
 public:
   explicit FlarnExclGuard(MXUserExclLock *l) : lock_(l) { MXUser_AcquireExclLock(lock_); }
   ~FlarnExclGuard() { MXUser_ReleaseExclLock(lock_); }
   FlarnExclGuard(const FlarnExclGuard &) = delete;
   FlarnExclGuard &operator=(const FlarnExclGuard &) = delete;

 private:
   MXUserExclLock *lock_;
};
