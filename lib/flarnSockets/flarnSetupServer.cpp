/*
 * The server's reading of a setup message: the credentials and connection information of a
 * connection that is not a WebSocket, its authentication, and its push into the Klc session
 * that the ticket's WebSocket opened.
 */

#include "flarnSetup.h"

#include "flarnSocketInt.h"
#include "flarnSocketUtil.h"

#include "log.h"

#include <cstdlib>

namespace {

#define KSM_LOG(fmt, ...) Log("[KLCSessionManager] %s: " fmt "\n", __func__, ##__VA_ARGS__)

const char *protoName(uint32_t proto)
{
   return proto == FLARN_CONNINFO_PROTO_TCP ? "TCP" : "UDP";
}

/* A protocol byte: its low 4 bits when at most 2, else 0 (logged). */
uint32_t protocolOf(uint8_t raw, const char *what)
{
   const uint32_t proto = raw & 0x0fu;
   if (proto > FLARN_CONNINFO_PROTO_UDP) {
      Log("[KLCSessionManager] %s: invalid flarn %s protocol %u.\n",
          "FlarnSocketProcessConnInfoTLVs", what, proto);
      return 0;
   }
   return proto;
}

/* The five connection-information items; false when one is missing. */
bool connInfo(AsyncSocket *asock, const uint8_t *items, uint32_t len,
              FlarnSocketConnectionInfo *info)
{
   const char *fn = "FlarnSocketProcessConnInfoTLVs";
   uint8_t v = 0;
   if (!FlarnSetup_GetVal8_FromMinorTLV(asock, items, len, FLARN_CONNINFO_USERMODE, &v)) {
      Log("[KLCSessionManager] %s: Could not extract flarn conn info usermode value.\n", fn);
      return false;
   }
   if (v < 5) {
      info->userMode = v;
      Log("[KLCSessionManager] %s: Connection user mode: %s\n", fn,
          FlarnSetup_ConnInfoGetUserModeStr(v));
   } else {
      Log("[KLCSessionManager] %s: invalid flarn connection user mode %u.\n", fn, v);
   }
   struct {
      uint8_t type;
      const char *what;
      const char *missing;
      const char *label;
      uint32_t *out;
   } const protos[] = {
       {FLARN_CONNINFO_BROKER_PROTO, "broker", "error extracting broker connection protocol info.",
        "Broker", &info->brokerProto},
       {FLARN_CONNINFO_PRIMARY_PROTO, "primary",
        "error extracting primary connection protocol info.", "Primary", &info->primaryProto},
       {FLARN_CONNINFO_SECONDARY_PROTO, "secondary",
        "error extracting secondary connection protocol info.", "Secondary", &info->secondaryProto},
   };
   for (const auto &p : protos) {
      if (!FlarnSetup_GetVal8_FromMinorTLV(asock, items, len, p.type, &v)) {
         Log("[KLCSessionManager] %s: %s\n", fn, p.missing);
         return false;
      }
      *p.out = protocolOf(v, p.what);
      if (*p.out != 0) {
         Log("[KLCSessionManager] %s: %s protocol: %s\n", fn, p.label, protoName(*p.out));
      }
   }
   if (!FlarnSetup_GetVal32_FromMinorTLV(asock, items, len, FLARN_CONNINFO_GENERATION,
                                         &info->generationId)) {
      Log("[KLCSessionManager] %s: error extracting flarn generation id info.\n", fn);
      return false;
   }
   Log("[KLCSessionManager] %s: Generation ID: %x\n", fn, info->generationId);
   return true;
}

void complete(AsyncSocket *asock, const uint8_t *items, uint32_t len, bool success,
              FlarnSocketContext *ctx, uint32_t value)
{
   if (!success) {
      KSM_LOG("Could not get Flarn Setup params, close the socket");
      AsyncSocket_Close(asock);
      return;
   }
   KSM_LOG("Got %u bytes of setup data.", len);
   /* Each text must be non-empty and end in its only NUL, or it is not used. */
   const char *vAuth = nullptr;
   const char *cookie = nullptr;
   const char *route = nullptr;
   const char *subprotocol = nullptr;
   struct {
      uint8_t type;
      const char **out;
      const char *missing;
   } const texts[] = {
       {FLARN_SETUP_VAUTH, &vAuth, "Could not extract vAuth."},
       {FLARN_SETUP_COOKIE, &cookie, "Could not extract Cookie."},
       {FLARN_SETUP_ROUTE, &route, "Could not extract Route Specifier."},
       {FLARN_SETUP_SUBPROTOCOL, &subprotocol, "Could not extract Subprotocol."},
   };
   for (const auto &t : texts) {
      if (!FlarnSetup_GetStringFromTLV(asock, items, len, t.type, t.out)) {
         Log("[KLCSessionManager] %s: %s\n", "FlarnSocketCompleteGetParamsCB", t.missing);
         AsyncSocket_Close(asock);
         return;
      }
   }
   FlarnSocketConnectionInfo info{};
   if (!connInfo(asock, items, len, &info)) {
      KSM_LOG("Could not get connection protocol info.");
      AsyncSocket_Close(asock);
      return;
   }
   KSM_LOG("Start authentication");
   char *answer = FlarnSocketProcessAuthRequest(vAuth, route, cookie, ctx, false);
   if (answer == nullptr) {
      AsyncSocket_Close(asock);
      return;
   }
   free(answer);
   KSM_LOG("Done with authentication, Now push Tolm asock to KlcSession");
   KlcSessionHandle session = nullptr;
   FlarnSocketLockSessionMap(ctx);
   FlarnSessionWrapper *w = FlarnSocketFindWrapperLocked(ctx, vAuth);
   /* The session reference keeps the wrapper (freed when Klc destroys the session). */
   if (w != nullptr && KLCLIB_AddRefSession(w->session) == KLC_STATUS_SUCCESS) {
      session = w->session;
   }
   FlarnSocketUnlockSessionMap(ctx);
   if (session == nullptr) {
      KSM_LOG("Entry for vAuth:%.6s***** is not present in SessionMap", vAuth);
      AsyncSocket_Close(asock);
      return;
   }
   bool pushed;
   {
      /* Klc takes its session lock before the socket lock. */
      FlarnUnlockAll unlocked(FlarnSocket_GetLock());
      pushed = FlarnSocketPushAsockToKlcSession(w, asock, false, true, value);
   }
   if (!pushed) {
      KSM_LOG("Failed to Push Tolm Asock: %p to KlcSession: %p", static_cast<void *>(asock),
              static_cast<void *>(session));
      KLCLIB_ReleaseSession(session);
      AsyncSocket_Close(asock);
      return;
   }
   KSM_LOG("Pushed Tolm Asock: %p to KlcSession: %p", static_cast<void *>(asock),
           static_cast<void *>(session));
   KSM_LOG("Data Connection:UDP");
   FlarnSocketLockSessionMap(ctx);
   w->connInfo = info;
   FlarnSocketUnlockSessionMap(ctx);
   KLCLIB_ReleaseSession(session);
   KSM_LOG("End Accept callback");
}

} // namespace

void FlarnSocketCompleteGetParamsCB(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                    bool success, void *ctx, uint32_t value)
{
   try {
      complete(asock, items, itemsLen, success, static_cast<FlarnSocketContext *>(ctx), value);
   } catch (...) {
      AsyncSocket_Close(asock);
   }
}
