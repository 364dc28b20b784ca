/*
 * The Tolm secondary of a Flarn client connection, the client's setup message, the
 * alternate-forwarding record and the TLS TCP connections of Klc raw channels.
 */

#include "flarnClientInt.h"

#include "base64.h"
#include "fecAsyncSocket.h"
#include "flarnConnection.h"
#include "flarnSetup.h"
#include "klclibSession.h"
#include "log.h"
#include "sslState.h"
#include "webSocket.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Moves a client connection onto its secondary socket and opens the TLS TCP sockets of raw
// channels. FlarnSocketClientConnectSecondary starts the connect, secondaryConnected sends the
// setup message, and setupMsgSent marks the context ready and hands the socket on to Klc. A raw
// channel goes through connect, TLS and setup message in callbacks that share one RawRequest,
// which rawFinish deletes. Both paths take their message from
// FlarnSocketClientConstructFlarnSetupMsg, which reads the context and is called here with its
// lock held. Callbacks that use the context look it up in the context map before they lock it.
constexpr size_t kMinorValueBytes = 8;
// Four texts at index 0 to 3, four one-byte connection values at 4 to 7 and the generation at 8;
// the descriptor arrays of the setup message are sized and indexed by this layout.
constexpr uint32_t kSetupItems = 9;
static const char kRawAlpnPrefix[] = "velkor-klc-";

/* The process-wide generation counter of setup messages (changed under a context lock). */
std::atomic<uint32_t> gGeneration{1};

// State of one raw channel connect, passed as client data through the whole callback chain. Once
// the connect has started, the socket's callbacks own it, and it must not be touched after
// rawFinish or rawError.
struct RawRequest {
   FlarnClientContext *ctx;
   void *channel;
   void *request;
   uint32_t nonce;
   uint8_t serialNo;
   std::string host;
   // Kept in the request, not on a stack, because the handshake gets its address and rawSslDone
   // reads errorText from it later.
   SSLVerifyParam tls;
};

// Maps the process-wide user mode to its code in the setup message. A result of 0 means the mode
// is unknown and makes the message builder give up.
uint8_t userModeCode(int32_t mode)
{
   switch (mode) {
   case FLARN_USER_MODE_MIXED:
      return FLARN_CONNINFO_USERMODE_MIXED;
   case FLARN_USER_MODE_TCP_ONLY:
      return FLARN_CONNINFO_USERMODE_TCP_ONLY;
   case FLARN_USER_MODE_UDP_ONLY:
      return FLARN_CONNINFO_USERMODE_UDP_ONLY;
   case FLARN_USER_MODE_LEGACY:
      return FLARN_CONNINFO_USERMODE_LEGACY;
   default:
      return 0;
   }
}

void setupMsgSent(void *buf, int len, AsyncSocket *asock, void *cd);
void secondaryConnected(AsyncSocket *asock, void *cd);

void rawSslDone(bool ok, AsyncSocket *asock, void *cd);
void rawSetupSent(void *buf, int len, AsyncSocket *asock, void *cd);

// Ends a raw connect by reporting the result to Klc and freeing the request. The report comes
// first because its arguments are read from the request.
void rawFinish(RawRequest *req, bool failed)
{
   KLCLIB_RawChanConnectCb(static_cast<KlcChannelHandle>(req->channel),
                           static_cast<KlcOpenChan *>(req->request), failed);
   delete req;
}

void rawError(int error, AsyncSocket *asock, void *cd)
{
   auto *req = static_cast<RawRequest *>(cd);
   Log("[FlarnSocketClient] %s: TCP connect failed (%d): %s\n", __func__, error,
       AsyncSocket_Err2String(error));
   // The handler is removed before the close, so that no later socket error can arrive with a
   // request that rawFinish has already deleted.
   AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
   AsyncSocket_Close(asock);
   rawFinish(req, true);
}

void rawConnected(AsyncSocket *asock, void *cd)
{
   auto *req = static_cast<RawRequest *>(cd);
   const std::string alpn = FlarnClientRawChannelAlpn(req->nonce, req->serialNo);
   // The comparison is >= because the terminating NUL needs a byte too: a 19-character name takes
   // 20 bytes, and the memcpy below copies size + 1.
   if (alpn.size() >= sizeof req->tls.alpn) {
      Log("[FlarnSocketClient] %s: ALPN too long (%lu)\n", __func__,
          static_cast<unsigned long>(alpn.size()));
      rawError(ASOCKERR_CONNECT, asock, req);
      return;
   }
   memcpy(req->tls.alpn, alpn.c_str(), alpn.size() + 1);
   Log("[FlarnSocketClient] %s: Connect %s:%d with TLS ALPN %s\n", __func__, req->host.c_str(),
       AsyncSocket_GetPort(asock), alpn.c_str());
   int err = AsyncSocket_StartSslConnect(asock, &req->tls, req->host.c_str(),
                                         SSL_DefaultClientContext(), rawSslDone, req);
   // When the handshake cannot even be started, the request is finished here instead of in
   // rawSslDone.
   if (err != ASOCKERR_SUCCESS) {
      Warning("%s: Failed AsyncSocket_StartSslConnect: error %d\n", __func__, err);
      rawError(err, asock, req);
   }
}

void rawSslDone(bool ok, AsyncSocket *asock, void *cd)
{
   auto *req = static_cast<RawRequest *>(cd);
   if (!ok) {
      Warning("SOCKET %d (%d) %s: Could not negotiate SSL\n%s\n", AsyncSocket_GetID(asock),
              AsyncSocket_GetFd(asock), __func__, req->tls.errorText);
      Warning("SOCKET %d (%d) Cannot verify target host.\n", AsyncSocket_GetID(asock),
              AsyncSocket_GetFd(asock));
      rawError(ASOCKERR_CONNECTSSL, asock, req);
      return;
   }
   void *msg = nullptr;
   uint32_t len = 0;
   bool built = false;
   // If the context left the map during the handshake, built stays false and the connect fails
   // without the context being touched. The lock covers only the building of the message, not the
   // send.
   if (FlarnSocketClientFindContextMapEntry(req->ctx)) {
      FlarnClientLock lock(req->ctx);
      built = FlarnSocketClientConstructFlarnSetupMsg(req->ctx, &msg, &len);
   }
   if (!built) {
      rawError(ASOCKERR_GENERIC, asock, req);
      return;
   }
   Log("[FlarnSocketClient] %s: Connected, sending FlarnSetupMsg, length %d\n", __func__,
       static_cast<int>(len));
   int err = AsyncSocket_Send(asock, msg, static_cast<int>(len), rawSetupSent, req);
   if (err != ASOCKERR_SUCCESS) {
      Log("[FlarnSocketClient] %s: Could not send flarn setup msg. Error - %s\n", __func__,
          AsyncSocket_Err2String(err));
      // A refused send leaves the buffer with this function; an accepted one passes it to
      // rawSetupSent, which frees it.
      free(msg);
      rawError(err, asock, req);
   }
}

void rawSetupSent(void *buf, int, AsyncSocket *asock, void *cd)
{
   free(buf);
   // The socket stays open for the channel, but its error handler still points at the request that
   // is about to be deleted, so it is removed first.
   AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
   rawFinish(static_cast<RawRequest *>(cd), false);
}

} // namespace

// Builds the protocol name that identifies a raw channel in the TLS handshake: the prefix, then
// base64 of the nonce in big-endian order and the serial number. Nonce 0x01020304 with serial 5
// gives the bytes 01 02 03 04 05 and the suffix "AQIDBAU=".
std::string FlarnClientRawChannelAlpn(uint32_t nonce, uint8_t serialNo)
{
   const uint8_t bytes[5] = {static_cast<uint8_t>(nonce >> 24), static_cast<uint8_t>(nonce >> 16),
                             static_cast<uint8_t>(nonce >> 8), static_cast<uint8_t>(nonce),
                             serialNo};
   // Five bytes encode to 8 characters, so 16 leaves ample room for the terminator.
   char b64[16];
   size_t n = 0;
   if (!Base64_Encode(bytes, sizeof bytes, b64, sizeof b64, &n)) {
      return "";
   }
   return kRawAlpnPrefix + std::string(b64, n);
}

// Returns the position of the name in the table as the algorithm number, for example 2 for
// "sha256". The match is case-sensitive; a null or unknown name gives -1.
int32_t FlarnSocketClientGetTpTypeByName(const char *name)
{
   static const char *const kNames[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
   for (int32_t i = 0; name != nullptr && i < 5; i++) {
      if (strcmp(name, kNames[i]) == 0) {
         return i;
      }
   }
   return -1;
}

// Collects ticket, cookie, route, subprotocol and connection details into one serialised message.
// On success the caller owns *msg and releases it with free; on failure *msg is null and *len is
// 0, so freeing it is harmless.
bool FlarnSocketClientConstructFlarnSetupMsg(FlarnClientContext *ctx, void **msg, uint32_t *len)
{
   *msg = nullptr;
   *len = 0;
   std::string target;
   const char *uri =
       ctx->primarySocket != nullptr ? AsyncSocket_GetWebSocketURI(ctx->primarySocket) : nullptr;
   if (uri != nullptr) {
      target = uri;
   } else {
      // Without a URI from the primary socket the stored URL is used, but only in the states in
      // which the connection has come far enough for it to count.
      if (ctx->state != kClientPrimaryOnly && ctx->state != kClientSecondaryReady &&
          ctx->state != kClientSecondaryNegotiated) {
         Log("[FlarnSocketClient] %s: FlarnSocketClientContext %p not connected (state %d)\n",
             __func__, static_cast<void *>(ctx), ctx->state);
         return false;
      }
      if (ctx->url.empty()) {
         Log("[FlarnSocketClient] %s: Could not retrieve URL from primary socket.\n", __func__);
         return false;
      }
      const size_t scheme = ctx->url.find("://");
      const size_t path =
          scheme == std::string::npos ? std::string::npos : ctx->url.find('/', scheme + 3);
      target = path == std::string::npos ? "" : ctx->url.substr(path);
   }
   /* "/d/<route>/?vauth=<ticket>": skip the first component, the second is the route. */
   size_t at = target.find_first_not_of('/');
   // For "/d/r1/?vauth=t" the first component starts at 1 and ends at 2, so the route begins at 3,
   // ends at 5 and reads "r1".
   const size_t firstEnd = at == std::string::npos ? std::string::npos : target.find('/', at);
   if (firstEnd == std::string::npos) {
      return false;
   }
   const size_t routeBegin = firstEnd + 1;
   // A slash or a question mark ends the route, so "/d/r1?vauth=t" yields "r1" as well.
   const size_t routeEnd = target.find_first_of("/?", routeBegin);
   std::string route = target.substr(
       routeBegin, routeEnd == std::string::npos ? std::string::npos : routeEnd - routeBegin);
   const size_t q = target.find('?');
   const std::string query = q == std::string::npos ? "" : target.substr(q);
   const std::string vAuth = FlarnClientQueryValue(query, "vauth=");
   if (route.empty() || vAuth.empty()) {
      return false;
   }
   // The replacement comes after the check above, so the URL must carry a route of its own even
   // when another one is sent.
   if (ctx->params.routeReplacement && !ctx->replacementRoute.empty()) {
      // Route and ticket are logged with at most their first six characters, which keeps the full
      // tokens out of the log.
      Log("[FlarnSocketClient] %s: Replacing route token old: %.6s***** new: %.6s*****\n", __func__,
          route.c_str(), ctx->replacementRoute.c_str());
      route = ctx->replacementRoute;
   }
   // The cookie of the primary connection wins; the one kept for reconnects is used only when the
   // first is empty.
   const std::string &cookieItem =
       !ctx->primaryCookie.empty() ? ctx->primaryCookie : ctx->reconnectCookie;
   if (cookieItem.empty()) {
      Log("[FlarnSocketClient] %s: Could not retrieve cookie from primary socket.\n", __func__);
      return false;
   }
   // Only the value is sent: "session=abc" becomes "abc", 8 being the length of the prefix.
   const std::string cookie =
       cookieItem.compare(0, 8, "session=") == 0 ? cookieItem.substr(8) : std::string();
   // The protocol reported for the web socket is preferred, and the one stored in the context
   // fills in when there is none.
   const char *proto = FlarnSocketClientGetWebSocketProtocol(ctx);
   const std::string subprotocol = proto != nullptr ? proto : ctx->subprotocol;
   if (subprotocol.empty()) {
      Log("[FlarnSocketClient] %s: Could not retrieve subprotocol from primary socket.\n",
          __func__);
      return false;
   }
   Log("[FlarnSocketClient] %s: vauth length %d: %.6s*****\n", __func__,
       static_cast<int>(vAuth.size()), vAuth.c_str());
   const uint8_t mode = userModeCode(FlarnConnection_GetUserMode());
   if (mode == 0) {
      Log("[FlarnSocketClient] %s: unknown user mode; Could not build flarn connection info "
          "related TLVs\n",
          __func__);
      return false;
   }
   // Holds the values of the five connection items back to back: four single bytes and a 4-byte
   // generation, 8 bytes in all.
   uint8_t minor[kMinorValueBytes];
   size_t used = 0, written = 0;
   // The broker connection counts as UDP only when proxy host details exist and say so; otherwise
   // TCP is reported.
   const uint8_t broker = ctx->hasProxyHost && ctx->proxyHost.brokerConnectionUDPUsed
                              ? FLARN_CONNINFO_PROTO_UDP
                              : FLARN_CONNINFO_PROTO_TCP;
   const uint8_t primaryProto = FlarnConnection_IsUDPEnabledWebsocket() ? FLARN_CONNINFO_PROTO_UDP
                                                                        : FLARN_CONNINFO_PROTO_TCP;
   const uint8_t secondaryProto =
       FlarnConnection_IsUDPEnabledData() ? FLARN_CONNINFO_PROTO_UDP : FLARN_CONNINFO_PROTO_TCP;
   const uint8_t byteValues[4] = {mode, broker, primaryProto, secondaryProto};
   // The v entries point into the strings above and into minor, so all of these must stay alive
   // and unchanged until the items are built.
   uint8_t d[kSetupItems];
   uint16_t l[kSetupItems];
   const void *v[kSetupItems];
   const std::string *texts[4] = {&vAuth, &cookie, &route, &subprotocol};
   for (uint8_t i = 0; i < 4; i++) {
      // The item type equals the index, and the length includes the terminating NUL: "abc" is sent
      // as 4 bytes.
      FlarnSetup_SetTLV(&d[i], &l[i], &v[i], i, static_cast<uint16_t>(texts[i]->size() + 1),
                        texts[i]->c_str());
   }
   for (uint8_t i = 0; i < 4; i++) {
      if (!FlarnSetup_WriteVal8_bytes(minor + used, sizeof minor - used, byteValues[i], &written)) {
         Log("[FlarnSocketClient] %s: failed to write minor type %d.\n", __func__, i + 1);
         return false;
      }
      // Connection items are numbered from 1, so byteValues[0] becomes minor type 1 at index 4.
      // The pointer is taken before used moves on to the next free byte.
      FlarnSetup_SetMinorTLV(&d[4 + i], &l[4 + i], &v[4 + i], static_cast<uint8_t>(i + 1), 1,
                             minor + used);
      used += written;
   }
   // fetch_add returns the value before the increment, so the first message of the process carries
   // 1. A number is used up even if building fails afterwards.
   const uint32_t generation = gGeneration.fetch_add(1);
   if (!FlarnSetup_WriteVal32_bytes(minor + used, sizeof minor - used, generation, &written)) {
      Log("[FlarnSocketClient] %s: failed to write minor type %d.\n", __func__, 5);
      return false;
   }
   // The generation is the fifth connection item and fills bytes 4 to 7 of minor.
   FlarnSetup_SetMinorTLV(&d[8], &l[8], &v[8], FLARN_CONNINFO_GENERATION, 4, minor + used);
   for (const std::string *t : texts) {
      // The limit applies to the size with its NUL. One text that is too long rejects the whole
      // message before anything is serialised.
      if (t->size() + 1 > FLARN_SETUP_MAX_ITEM_BYTES) {
         return false;
      }
   }
   uint8_t *out = nullptr;
   uint32_t size = 0;
   if (FlarnSetup_BuildSetupItems(d, l, v, kSetupItems, &out, &size) == 0 || out == nullptr) {
      return false;
   }
   *msg = out;
   *len = size;
   return true;
}

// Starts the secondary connect with the key, label and TLS settings stored in the context. It
// returns before the connection is up; secondaryConnected goes on from there. An unknown algorithm
// or a socket that cannot be created sends the connection back to the primary.
void FlarnSocketClientConnectSecondary(FlarnClientContext *ctx)
{
   Log("[FlarnSocketClient] %s: Using UDP FEC to connect to flarn agent at - %s:%u\n", __func__,
       ctx->secondaryAddress.c_str(), static_cast<unsigned>(ctx->secondaryPort));
   FECAsyncSocket_Init();
   uint8_t key[kFlarnClientHmacKeyBytes];
   // A missing key and one that does not decode both give -1, which becomes length 0 below; the
   // connect then gets a null key.
   int keyLength = ctx->hasSecondaryKey
                       ? FlarnClientDecodeHex(ctx->secondaryKeyHex.c_str(), key, sizeof key)
                       : -1;
   if (keyLength < 0) {
      Log("[FlarnSocketClient] %s: Connecting with empty key.\n", __func__);
      keyLength = 0;
   }
   // The algorithm matters only with a key, so an unknown name is ignored when the key is empty.
   if (keyLength > 0) {
      const int32_t algo = FlarnSocketClientGetTpTypeByName(ctx->secondaryAlgo.c_str());
      if (algo < 0) {
         Log("[FlarnSocketClient] %s: Invalid or unknown hmacAlgo %s\n", __func__,
             ctx->secondaryAlgo.c_str());
         FlarnSocketClientFallbackToPrimary(ctx);
         return;
      }
      ctx->fecOptions.hmacAlgo = static_cast<uint32_t>(algo);
   }
   uint8_t labelBytes[4];
   uint32_t label = 0;
   // A label that cannot be decoded is not an error: it stays 0 and the connect goes on.
   if (FlarnClientDecodeHex(ctx->secondaryLabelHex.c_str(), labelBytes, sizeof labelBytes) < 0) {
      Log("[FlarnSocketClient] %s: Connecting with empty label.\n", __func__);
   } else {
      // The first decoded byte is the most significant: the hex text "01020304" gives 0x01020304.
      label = (uint32_t{labelBytes[0]} << 24) | (uint32_t{labelBytes[1]} << 16) |
              (uint32_t{labelBytes[2]} << 8) | labelBytes[3];
   }
   SSLVerifyParam tls = ctx->tlsWork;
   if (!ctx->hasTls) {
      Log("[FlarnSocketClient] %s: SSL disabled for UDP FEC connection.\n", __func__);
   }
   if (ctx->params.klcQoSPolicyEnabled) {
      ctx->fecOptions.dscpV4 = ctx->params.qosPolicy.dscpCOutUDPv4;
      ctx->fecOptions.dscpV6 = ctx->params.qosPolicy.dscpCOutUDPv6;
   }
   int error = 0;
   AsyncSocket *asock = nullptr;
   // The socket lock is held from the connect until the error handler is set, so both happen as
   // one step for other users of that lock.
   FlarnSocket_Lock();
   asock = FECAsyncSocket_Connect(
       ctx->secondaryAddress.c_str(), ctx->secondaryPort, secondaryConnected, ctx, 0,
       &ctx->secondaryPoll, ctx->hasTls, ctx->hasTls ? SSL_DefaultClientContext() : nullptr,
       ctx->hasTls ? &tls : nullptr, label, keyLength > 0 ? key : nullptr,
       static_cast<uint32_t>(keyLength), &ctx->fecOptions, &error);
   if (asock != nullptr) {
      AsyncSocket_SetCloseOptions(asock, kFlarnClientCloseFlushMs, nullptr);
      AsyncSocket_SetErrorFn(asock, FlarnSocketClientHandleSocketError, ctx);
   }
   FlarnSocket_Unlock();
   if (asock == nullptr) {
      Log("[FlarnSocketClient] %s: Failed to create Secondary socket. Error = %d.\n", __func__,
          error);
      FlarnSocketClientFallbackToPrimary(ctx);
      return;
   }
   if (ctx->secondarySocket != nullptr || ctx->isKlcSecondarySocketOwner) {
      Log("[FlarnSocketClient] %s: Reset prior secondary socket %p, KLC ownership %d\n", __func__,
          static_cast<void *>(ctx->secondarySocket), ctx->isKlcSecondarySocketOwner ? 1 : 0);
   }
   ctx->secondarySocket = asock;
   // The new socket belongs to this side until it is pushed into the Klc session.
   ctx->isKlcSecondarySocketOwner = false;
}

namespace {

void secondaryConnected(AsyncSocket *asock, void *cd)
{
   auto *ctx = static_cast<FlarnClientContext *>(cd);
   // The lookup comes before the lock because the lock is reached through the context, which may
   // no longer exist when the callback runs.
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   Log("[FlarnSocketClient] %s: FECSocket Connected, Sending FlarnSetupMsg.\n", __func__);
   // Another connect may have replaced the socket in the meantime; a late callback of the old one
   // must not send or trigger a fallback.
   if (ctx->secondarySocket != asock) {
      Log("[FlarnSocketClient] %s: Secondary socket reset while connecting.\n", __func__);
      return;
   }
   void *msg = nullptr;
   uint32_t len = 0;
   if (!FlarnSocketClientConstructFlarnSetupMsg(ctx, &msg, &len)) {
      Log("[FlarnSocketClient] %s: Could not construct flarn setup msg\n", __func__);
      FlarnSocketClientFallbackToPrimary(ctx);
      return;
   }
   int err = ASOCKERR_SUCCESS;
   {
      // The context lock is released for the send because setupMsgSent takes it itself, and
      // holding it while taking the socket lock would nest the two.
      FlarnClientUnlocked unlocked(ctx);
      FlarnSocket_Lock();
      err = AsyncSocket_Send(asock, msg, static_cast<int>(len), setupMsgSent, ctx);
      FlarnSocket_Unlock();
   }
   if (err != ASOCKERR_SUCCESS) {
      // setupMsgSent frees the buffer only after an accepted send, so a refused one has to be
      // cleaned up here.
      free(msg);
      Log("[FlarnSocketClient] %s: Could not send flarn setup msg. Error - %s\n", __func__,
          AsyncSocket_Err2String(err));
      FlarnSocketClientFallbackToPrimary(ctx);
   }
}

void setupMsgSent(void *buf, int, AsyncSocket *asock, void *cd)
{
   // Freed ahead of the checks, so that the early returns do not leak the message.
   free(buf);
   auto *ctx = static_cast<FlarnClientContext *>(cd);
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   // Only the current socket in the negotiated state may become ready; anything else means the
   // connection was reset or fell back during the send.
   if (ctx->secondarySocket != asock || ctx->state != kClientSecondaryNegotiated) {
      Log("[FlarnSocketClient] %s: Secondary socket reset while sending setupMsg.\n", __func__);
      return;
   }
   Log("[FlarnSocketClient] %s: FlarnSetupMsg Sent successfully.\n", __func__);
   ctx->state = kClientSecondaryReady;
   bool ok = true;
   // With waitForTolm the connection is reported only now that the secondary is up. Otherwise the
   // session already runs and just receives the secondary as a further socket.
   if (ctx->waitForTolm) {
      ok = FlarnSocketClientOnConnected(ctx, false);
   } else {
      Log("[FlarnSocketClient] %s: Not waiting for TOLM, Flarn is already connected.\n", __func__);
      ok = FlarnSocketClientPushAsockToKlcSession(ctx, false, false, false, true);
      // Klc owns the primary socket in this case, so the context gives up its pointer to it.
      if (ctx->isKlcPrimarySocketOwner) {
         ctx->primarySocket = nullptr;
      }
   }
   if (!ok) {
      Log("[FlarnSocketClient] %s: FlarnSocketClientOnConnected Failed, Cleaning up "
          "FlarnSocketClientContext: %p\n",
          __func__, static_cast<void *>(ctx));
      // The id is copied while the lock is still held, since FlarnSocket_Close runs without it and
      // the context may be gone by then.
      const uint32_t id = ctx->klcSessionId;
      FlarnClientUnlocked unlocked(ctx);
      FlarnSocket_Close(id, ZNXCONNECT_FAILURE);
   }
}

} // namespace

// Copies a fresh setup message into the caller's buffer. *len is the capacity on entry and the
// message size on success; a buffer that is too small gives false and leaves both untouched.
bool FlarnSocketClientGetSetupMsgCb(void *clientData, void *buf, uint32_t *len)
{
   auto *ctx = static_cast<FlarnClientContext *>(clientData);
   if (!FlarnSocketClientFindContextMapEntry(ctx) || buf == nullptr || len == nullptr) {
      return false;
   }
   FlarnClientLock lock(ctx);
   void *msg = nullptr;
   uint32_t size = 0;
   bool ok = FlarnSocketClientConstructFlarnSetupMsg(ctx, &msg, &size);
   if (!ok) {
      Log("[FlarnSocketClient] %s: Could not construct flarn setup msg\n", __func__);
   } else if (size > *len) {
      ok = false;
   } else {
      memcpy(buf, msg, size);
      *len = size;
   }
   // Runs on each outcome, since the builder leaves a null pointer when it fails.
   free(msg);
   Log("[FlarnSocketClient] %s: GetSetupMsg %s.\n", __func__, ok ? "Succeeded" : "Failed");
   return ok;
}

// Hands out the stored auxiliary flow record by the same size convention: capacity in, bytes
// written out. It fails when the buffer is smaller than the record or when no record has arrived.
bool FlarnSocketClientGetAuxFlowInfoCb(void *clientData, void *info, uint32_t *size, uint32_t)
{
   auto *ctx = static_cast<FlarnClientContext *>(clientData);
   if (!FlarnSocketClientFindContextMapEntry(ctx) || info == nullptr || size == nullptr) {
      return false;
   }
   FlarnClientLock lock(ctx);
   bool ok = false;
   if (*size < sizeof(FlarnAuxFlowInfo)) {
      Log("[FlarnSocketClient] %s: Output buffer is too small, (%zu > %lu)\n", __func__,
          sizeof(FlarnAuxFlowInfo), static_cast<unsigned long>(*size));
   } else if (!ctx->afAvailable) {
      Log("[FlarnSocketClient] %s: No auxiliary flow information available\n", __func__);
   } else {
      memcpy(info, &ctx->af, sizeof ctx->af);
      *size = sizeof ctx->af;
      ok = true;
   }
   Log("[FlarnSocketClient] %s: GetAuxFlowInfo %s.\n", __func__, ok ? "Succeeded" : "Failed");
   return ok;
}

// Opens the TCP connection of a raw channel to the host of the context's URL. A null result means
// that nothing was started and Klc gets no callback; after a socket is returned, the outcome
// arrives through KLCLIB_RawChanConnectCb.
AsyncSocket *FlarnSocketClientRawTcpConnect(void *clientData, void *channel, void *request,
                                            uint32_t nonce, uint8_t serialNo)
{
   auto *ctx = static_cast<FlarnClientContext *>(clientData);
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      Log("[FlarnSocketClient] %s: Invalid or expired client context\n", __func__);
      return nullptr;
   }
   FlarnClientLock lock(ctx);
   char *host = nullptr;
   char *path = nullptr;
   int port = 0;
   bool secure = false;
   if (!AsyncSocket_WebSocketParseURL(ctx->url.c_str(), &host, &port, &secure, &path, nullptr)) {
      Log("[FlarnSocketClient] %s: SOCKET invalid URL to connect!\n", __func__);
      return nullptr;
   }
   // Owns the parsed host until the function returns, because host is still used in the last log
   // line; the request keeps its own copy.
   std::unique_ptr<char, decltype(&free)> hostText(host, &free);
   free(path);
   // Raw channels run over TLS only, so a plain URL or a context without TLS settings is refused
   // before any socket exists.
   if (!secure || !ctx->hasTls) {
      Log("[FlarnSocketClient] %s: SOCKET SSL required for tcp raw chan, failed to connect.\n",
          __func__);
      return nullptr;
   }
   auto req = std::make_unique<RawRequest>();
   req->ctx = ctx;
   req->channel = channel;
   req->request = request;
   req->nonce = nonce;
   req->serialNo = serialNo;
   req->host = host;
   // A copy, because rawConnected writes the channel's own ALPN into it and the context's settings
   // have to stay as they are for other connections.
   req->tls = ctx->tlsKept;
   int error = 0;
   FlarnSocket_Lock();
   AsyncSocket *asock =
       AsyncSocket_ConnectWithFd(host, static_cast<unsigned>(port), -1, rawConnected, req.get(), 0,
                                 &ctx->primaryPoll, &error);
   if (asock != nullptr) {
      // From here the callbacks own the request. If the connect fails, release is not reached and
      // the unique_ptr frees it on return.
      AsyncSocket_SetErrorFn(asock, rawError, req.release());
   }
   FlarnSocket_Unlock();
   if (asock == nullptr) {
      Log("[FlarnSocketClient] %s: SOCKET Failed to connect host '%s' port %u\n", __func__, host,
          static_cast<unsigned>(port));
   }
   return asock;
}
