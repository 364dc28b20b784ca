/*
 * The upgrade handler of the Flarn WebSocket listener: route, ticket and cookie from the request
 * URI, the reconnect cookie in the answer, the Flarn and UDP negotiation headers both ways, and
 * what the peer negotiated kept for the accept that follows.
 */

#include "flarnAuthInt.h"
#include "flarnNegotiation.h"
#include "flarnSocketInt.h"

#include "log.h"
#include "str.h"
#include "util.h"
#include "webSocket.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

#define UPGRADE_LOG(fmt, ...) Log("[KLCSessionManager] %s: " fmt "\n", __func__, ##__VA_ARGS__)

constexpr size_t kMaxRequestScan = 8192;

struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

/* The text after key (ignoring case) up to '&' or the end; absent when longer than 1024. */
CString queryValue(const char *uri, const char *key)
{
   const char *at = stristr(uri, key);
   if (at == nullptr) {
      return nullptr;
   }
   at += strlen(key);
   const size_t len = strcspn(at, "&");
   if (len > kFlarnMaxUriItemChars) {
      return nullptr;
   }
   return CString(UtilSafeStrndup0(at, len));
}

/* A route that may stand in a "Path=" attribute: no ';', ',', blanks or control characters. */
bool routeIsSafe(const char *route, size_t len)
{
   for (size_t i = 0; i < len; i++) {
      const auto c = static_cast<unsigned char>(route[i]);
      if (c == ';' || c == ',' || c == ' ' || c == '\t' || c < 0x20 || c == 0x7f) {
         return false;
      }
   }
   return true;
}

/* The route after "/d/" or else "/r/" (ignoring case) in text, up to the next '/' or stop. */
CString routeFrom(const char *text, const char *stops)
{
   const char *at = stristr(text, "/d/");
   if (at == nullptr) {
      at = stristr(text, "/r/");
   }
   if (at == nullptr) {
      return nullptr;
   }
   at += 3;
   const size_t len = strcspn(at, stops);
   if (len > kFlarnMaxUriItemChars || !routeIsSafe(at, len)) {
      return nullptr;
   }
   return CString(UtilSafeStrndup0(at, len));
}

/*
 * The cookie's path: the URI's path (after "scheme://host" when present, cut at '?') from its
 * start to just after the '/' that follows the route, or to its end when none follows. Null
 * without a "/r/" or "/d/" prefix (case-sensitive).
 */
CString cookiePath(const char *uri)
{
   const char *path = uri;
   const char *scheme = strstr(uri, "://");
   if (scheme != nullptr) {
      path = strchr(scheme + 3, '/');
      if (path == nullptr) {
         return nullptr;
      }
   }
   std::string p(path, strcspn(path, "?"));
   if (p.empty()) {
      return nullptr;
   }
   size_t at = p.find("/r/");
   if (at == std::string::npos) {
      at = p.find("/d/");
   }
   if (at == std::string::npos) {
      return nullptr;
   }
   const size_t slash = p.find('/', at + 3);
   if (slash != std::string::npos) {
      p.erase(slash + 1);
   }
   if (!routeIsSafe(p.data(), p.size())) {
      return nullptr;
   }
   return CString(UtilSafeStrdup0(p.c_str()));
}

/* The route token of the request target of the raw request, for "rid=". */
CString routeFromRequestLine(const char *request)
{
   const size_t scan = strnlen(request, kMaxRequestScan);
   std::string head(request, scan);
   const size_t get = head.find("GET");
   if (get == std::string::npos) {
      return nullptr;
   }
   size_t i = get + 3;
   while (i < head.size() && head[i] == ' ') {
      i++;
   }
   const size_t end = head.find_first_of(" ?\r\n", i);
   std::string target = head.substr(i, end == std::string::npos ? std::string::npos : end - i);
   return routeFrom(target.c_str(), "/");
}

CString header(const char *request, const char *name)
{
   return CString(AsyncSocket_WebSocketGetHttpHeader(request, name));
}

CString item(const char *value, const char *key)
{
   return CString(FlarnSocket_GetHeaderItem(value, key, false));
}

/* The E2E, Hop and Features answer lines, or empty when the request lacks E2E or Hop. */
std::string flarnLines(FlarnSocketContext *ctx, const char *request, FlarnWsPeerConfig *peer)
{
   CString e2e = header(request, FLARN_HDR_E2E_REQ);
   CString hop = header(request, FLARN_HDR_HOP_REQ);
   std::string lines;
   if (e2e == nullptr || hop == nullptr) {
      Log("[KLCSessionManager] %s: Empty / Missing Flarn E2E and Hop headers\n",
          "FlarnSocketBuildFlarnWSResponse");
      return lines;
   }
   Log("[KLCSessionManager] %s: Flarn Headers (E2E and Hop) found in the WSUPgradeRequest.\n",
       "FlarnSocketBuildFlarnWSResponse");
   const FlarnSocketQoSPolicy &q = ctx->qosPolicy;
   CString c4(FlarnSocketGetCOutV4QoSPolicyParamsStr(&q, nullptr));
   CString c6(FlarnSocketGetCOutV6QoSPolicyParamsStr(&q, nullptr));
   CString up4(FlarnSocketGetBUpV4QoSPolicyParamsStr(&q, nullptr));
   CString down4(FlarnSocketGetBDownV4QoSPolicyParamsStr(&q, nullptr));
   CString up6(FlarnSocketGetBUpV6QoSPolicyParamsStr(&q, nullptr));
   CString down6(FlarnSocketGetBDownV6QoSPolicyParamsStr(&q, nullptr));
   CString mpt(FlarnSocketGetMptVersionStr(peer->localMptVersion, nullptr));
   CString acks(FlarnSocketGetKlcDeferredAcksParamsStr(&ctx->deferredAcks, nullptr));
   CString text(Str_SafeAsprintf(nullptr, "%s %s,%s,%s,%s\r\n%s %s,%s,%s,%s\r\n", FLARN_HDR_E2E_RSP,
                                 c4.get(), c6.get(), mpt.get(), acks.get(), FLARN_HDR_HOP_RSP,
                                 up4.get(), down4.get(), up6.get(), down6.get()));
   lines = text.get();
   Log("[KLCSessionManager] %s: Sending %s", "FlarnSocketBuildFlarnWSResponse", text.get());
   CString peerMpt = item(e2e.get(), "mptVersion=");
   uint8_t peerVersion = 0;
   if (peerMpt == nullptr) {
      Log("[KLCSessionManager] %s: No value found for %s\n", "FlarnSocketBuildFlarnWSResponse",
          "mptVersion=");
   } else {
      peerVersion = static_cast<uint8_t>(strtol(peerMpt.get(), nullptr, 10));
   }
   peer->negotiatedMptVersion =
       FlarnSocketGetNegotiatedMptVersion(peer->localMptVersion, peerVersion);
   Log("[KLCSessionManager] %s: [Flarn E2E Headers] Local MPTVersion: %d, Negotiated "
       "MPTVersion: %d\n",
       "FlarnSocketBuildFlarnWSResponse", peer->localMptVersion, peer->negotiatedMptVersion);

   CString features = header(request, FLARN_HDR_FEATURES_REQ);
   if (features != nullptr) {
      peer->featureList = UtilSafeStrdup0(features.get());
      UPGRADE_LOG("Received Feature Allow List in Flarn Headers: %s", features.get());
      CString line(
          Str_SafeAsprintf(nullptr, "%s%s %s\r\n", "", FLARN_HDR_FEATURES_RSP, features.get()));
      lines += line.get();
   } else {
      UPGRADE_LOG("Missing Feature Allow List in Flarn Headers");
   }
   return lines;
}

/* The first server subprotocol ("udpv2") among the client's '/'-separated entries. */
bool chooseSecondary(const char *clientList)
{
   Log("[KLCSessionManager] %s: ClientList: %s\n", "FlarnSocketChooseSubProtocol", clientList);
   std::string list(clientList);
   size_t start = 0;
   while (start <= list.size()) {
      size_t end = list.find('/', start);
      if (end == std::string::npos) {
         end = list.size();
      }
      if (list.compare(start, end - start, FLARN_SECONDARY_SUBPROTOCOL) == 0) {
         Log("[KLCSessionManager] %s: Final Chosen Subprotocol: %s\n",
             "FlarnSocketChooseSubProtocol", FLARN_SECONDARY_SUBPROTOCOL);
         return true;
      }
      start = end + 1;
   }
   return false;
}

/* The two UDP answer lines, or empty. */
std::string udpLines(FlarnSocketContext *ctx, const char *request, FlarnWsPeerConfig *peer)
{
   const char *fn = "FlarnSocketBuildUDPResponse";
   CString e2e = header(request, FLARN_HDR_UDP_E2E_REQ);
   CString hop = header(request, FLARN_HDR_UDP_HOP_REQ);
   if (e2e == nullptr || hop == nullptr) {
      Log("[KLCSessionManager] %s: Empty / Missing UDP headers, nothing to do.\n", fn);
      return {};
   }
   const FlarnSocketStartParams &p = ctx->params;
   bool wanted = FlarnSocket_HeaderFlagIsSet(item(e2e.get(), "enable=").get());
   CString secondary = item(e2e.get(), "secondarysubprotocol=");
   if (secondary == nullptr || !chooseSecondary(secondary.get())) {
      wanted = false;
   }
   peer->peerKoruv = FlarnSocket_HeaderFlagIsSet(item(e2e.get(), "koruv=").get()) ? 1 : 0;
   const char *koruv = peer->peerKoruv != 0 && p.niEnabled != 0 ? "1" : "0";
   Log("[KLCSessionManager] %s: KORUV offered by peer: %s, negotiatedKORUV: %s.\n", fn,
       peer->peerKoruv != 0 ? "1" : "0", koruv);
   const bool hopEnabled = FlarnSocket_HeaderFlagIsSet(item(hop.get(), "enable=").get());
   const bool ridWanted =
       p.routeReplacementEnabled != 0 && FlarnSocket_HeaderFlagIsSet(item(hop.get(), "rid=").get());
   if (!wanted || !hopEnabled) {
      Log("[KLCSessionManager] %s: Handled UDP related parts of the websocket upgrade, UDP "
          "Response Headers present: %s\n",
          fn, "No");
      return {};
   }
   Log("[KLCSessionManager] %s: [TOLM] UDP is enabled by server and client, send UDP meta-data "
       "in the upgrade header response\n",
       fn);
   std::string af;
   if (p.afEnabled != 0) {
      CString text(Str_SafeAsprintf(nullptr, ",%s%08x,%s%s,%s%d", "aflabel=", ctx->udpPort,
                                    "afip=", p.serverIp, "afport=", static_cast<int>(p.udpPort)));
      af = text.get();
   }
   std::string rid;
   if (ridWanted) {
      Log("[KLCSessionManager] %s: Route token requested. Adding Route in E2E resp.\n", fn);
      CString route = routeFromRequestLine(request);
      if (route == nullptr) {
         Log("[KLCSessionManager] %s: Failed to get route from URI, not adding route in E2E "
             "resp.\n",
             fn);
      } else {
         rid = std::string(",rid=") + route.get();
      }
   }
   CString text(Str_SafeAsprintf(
       nullptr, "%s %s%s,%s%s,%s%d,%s%s,%s%s,%s%s%s\r\n%s %s%s,%s%d,%s%s,%s%08x%s\r\n",
       FLARN_HDR_UDP_E2E_RSP, "thumbprint=", p.thumbprint, "thumbprint256=", p.thumbprint256,
       "port=", static_cast<int>(p.udpPort), "status=", "0",
       "secondarysubprotocol=", FLARN_SECONDARY_SUBPROTOCOL, "koruv=", koruv, rid.c_str(),
       FLARN_HDR_UDP_HOP_RSP, "ip=", p.serverIp, "port=", static_cast<int>(p.udpPort),
       "enable=", "1", "label=", ctx->udpPort, af.c_str()));
   Log("[KLCSessionManager] %s: Handled UDP related parts of the websocket upgrade, UDP Response "
       "Headers present: %s\n",
       fn, "Yes");
   return text.get();
}

void keepPeerConfig(FlarnSocketContext *ctx, FlarnWsPeerConfig *peer)
{
   uint8_t key[kFlarnVAuthKeyBytes];
   FlarnVAuthKey(peer->vAuth, key);
   FlarnExclGuard g(ctx->wsPeerConfigMapLock);
   if (HashMap_ConstTimeGet(ctx->wsPeerConfigMap, key) != nullptr) {
      UPGRADE_LOG("Hash Collision ! Entry for vAuth:%.6s***** already exists.", peer->vAuth);
      FlarnSocketFreeWsPeerConfig(peer);
      return;
   }
   if (!HashMap_Put(ctx->wsPeerConfigMap, key, &peer)) {
      FlarnSocketFreeWsPeerConfig(peer);
      return;
   }
   UPGRADE_LOG("Added wsPeerConfig, count: %u", HashMap_Count(ctx->wsPeerConfigMap));
}

int handleUpgrade(AsyncSocket *asock, FlarnSocketContext *ctx, const char *request,
                  char **extraHeaders)
{
   UPGRADE_LOG("Handle websocket upgrade request.");
   const char *uri = AsyncSocket_GetWebSocketURI(asock);
   if (uri == nullptr) {
      UPGRADE_LOG("Failed to get authentication params from URI.");
      return 1;
   }
   CString vAuth(FlarnSocketGetVAuthFromUri(uri));
   CString route = routeFrom(uri, "/");
   if (vAuth == nullptr || route == nullptr) {
      UPGRADE_LOG("Failed to get authentication params from URI.");
      return 1;
   }
   CString cookie = queryValue(uri, "session=");
   /* The path is checked before the ticket is claimed, so a refusal leaves the ticket unused. */
   CString path = cookiePath(uri);
   if (path == nullptr) {
      UPGRADE_LOG("Failed to get Path from websocket request.");
      return 1;
   }
   CString answer(FlarnSocketProcessAuthRequest(vAuth.get(), route.get(), cookie.get(), ctx, true));
   if (answer == nullptr) {
      UPGRADE_LOG("Authentication failed.");
      return 1;
   }
   const int result =
       AsyncSocket_SetWebSocketCookie(asock, ctx->clientData, path.get(), answer.get());

   auto *peer = new FlarnWsPeerConfig{};
   peer->vAuth = UtilSafeStrdup0(vAuth.get());
   peer->localMptVersion = ctx->params.ncEnabled != 0 ? 3 : 0;
   std::string flarn = flarnLines(ctx, request, peer);
   std::string udp = ctx->params.udpEnabled != 0 ? udpLines(ctx, request, peer) : std::string();
   if (flarn.empty() && udp.empty()) {
      UPGRADE_LOG("Flarn & UDP Headers both not found in WSUpgradeReq, Not putting any Response.");
   } else {
      *extraHeaders = UtilSafeStrdup0((udp + flarn).c_str());
   }
   UPGRADE_LOG("Handled Flarn related parts of the websocket upgrade");
   keepPeerConfig(ctx, peer);
   return result;
}

} // namespace

char *FlarnSocketGetVAuthFromUri(const char *uri)
{
   return uri != nullptr ? queryValue(uri, "vauth=").release() : nullptr;
}

int FlarnSocketHandleUpgradeRequest(AsyncSocket *asock, void *ctx, const char *request,
                                    char **extraHeaders)
try {
   if (ctx == nullptr || request == nullptr || extraHeaders == nullptr) {
      return 1;
   }
   return handleUpgrade(asock, static_cast<FlarnSocketContext *>(ctx), request, extraHeaders);
} catch (...) {
   return 1;
}

FlarnWsPeerConfig *FlarnSocketTakeWsPeerConfig(FlarnSocketContext *ctx, const char *vAuth)
{
   uint8_t key[kFlarnVAuthKeyBytes];
   if (!FlarnVAuthKey(vAuth, key)) {
      return nullptr;
   }
   FlarnExclGuard g(ctx->wsPeerConfigMapLock);
   void *slot = HashMap_ConstTimeGet(ctx->wsPeerConfigMap, key);
   if (slot == nullptr) {
      return nullptr;
   }
   FlarnWsPeerConfig *peer = FlarnMapPtr<FlarnWsPeerConfig>(slot);
   HashMap_Remove(ctx->wsPeerConfigMap, key);
   return peer;
}

void FlarnSocketFreeWsPeerConfig(FlarnWsPeerConfig *config)
{
   if (config != nullptr) {
      free(config->vAuth);
      free(config->featureList);
      delete config;
   }
}
