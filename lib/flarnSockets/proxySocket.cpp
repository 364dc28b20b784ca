/*
 * The proxy socket's connection life: the UDP-only redirect through the UDP proxy, the primary
 * WebSocket with the secondary's request headers and answer reading, the TLS-over-Tolm
 * secondary and its setup message, activation, and the fallback to the primary (or its restart
 * over TCP). Every step runs in a child's callback on the owner's poll thread under the owner's
 * lock, holding a reference to the proxy socket while owner code may run.
 */

#include "proxySocketInt.h"

#include "asyncBweSocket.h"
#include "fecAsyncSocketInt.h"
#include "flarnConnection.h"
#include "flarnNegotiation.h"
#include "flarnSocketLog.h"
#include "log.h"
#include "sslState.h"
#include "str.h"
#include "udpProxyInt.h"
#include "util.h"
#include "webSocket.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPrimaryCloseFlushMs = 2000;
constexpr uint32_t kUdpProxyLabel = 0xFFFFFFFEu;

std::atomic<uint32_t> gConnectionCounter{1};

/* Socket layers and the Tolm host; under the module lock. */
int init();

/* The UDP proxy instance of UDP-only mode; 0 until first used. */
uint32_t gUdpProxyHandle = 0;
/* Whether Init started the Tolm host (and Exit may stop it): one already running is left be. */
bool gStartedFecHost = false;

int pid(AsyncProxySocket *p)
{
   return static_cast<int>(p->base.id);
}

int pfd(AsyncProxySocket *p)
{
   return FlarnSockFd(p->primary);
}

/* Frees text returned by the C helpers. */
struct CText {
   char *p = nullptr;
   CText() = default;
   explicit CText(char *q) : p(q) {}
   CText(const CText &) = delete;
   CText &operator=(const CText &) = delete;
   ~CText() { free(p); }
};

/* Keeps the proxy socket alive while owner code may close it. */
class ProxyRef {
 public:
   explicit ProxyRef(AsyncProxySocket *p) : p_(p) { AsyncSocketAddRef(&p->base); }
   ~ProxyRef() { AsyncSocketRelease(&p_->base); }
   ProxyRef(const ProxyRef &) = delete;
   ProxyRef &operator=(const ProxyRef &) = delete;

 private:
   AsyncProxySocket *p_;
};

bool closed(AsyncProxySocket *p)
{
   return p->base.state == ASOCKSTATE_CLOSED;
}

void udpProxyLog(int32_t level, const char *text)
{
   /* Per-transfer traces would cost a log line per chunk of the data path. */
   if (level > UDPPROXY_LOG_TRACE) {
      Log("%s: %s\n", "ProxySocketUDPProxyLog", text);
   }
}

void udpProxyError(int32_t kind, const char *host, void *)
{
   Log("%s: UDP proxy error %d for host %s\n", "ProxySocketUDPProxyError", kind, host);
}

uint32_t udpSingleton()
{
   MXUser_AcquireRecLock(UDPProxyModuleLock());
   if (gUdpProxyHandle == 0) {
      Log("%s: Initializing UDPProxy singleton\n", "AsyncProxySocketGetUDPSingleton");
      gUdpProxyHandle = UDPProxy_Initialize(kUdpProxyLabel, udpProxyLog);
      if (gUdpProxyHandle == 0) {
         Log("%s: UDP proxy failed to initialize\n", "AsyncProxySocketGetUDPSingleton");
      }
   }
   const uint32_t handle = gUdpProxyHandle;
   MXUser_ReleaseRecLock(UDPProxyModuleLock());
   return handle;
}

/* The loopback URL of the UDP proxy for url, or empty; *host gets the URL's host. */
std::string redirectToUdpProxy(uint32_t proxy, const char *url, uint16_t udpPort, std::string *host)
{
   static const char kFn[] = "AsyncProxySocketRedirectURLToUDPProxy";
   char *h = nullptr;
   char *path = nullptr;
   int port = 0;
   bool secure = false;
   if (!AsyncSocket_WebSocketParseURL(url, &h, &port, &secure, &path, nullptr)) {
      Log("%s: Invalid URL:%s\n", kFn, ProxySocketMaskUrl(url).c_str());
      return {};
   }
   CText hostText(h);
   CText pathText(path);
   *host = h;
   if (!UDPProxy_SetRemoteInfo(proxy, h, udpPort, nullptr, nullptr, udpProxyError)) {
      Log("%s: Failed to update UDPProxy with remote info\n", kFn);
      return {};
   }
   CText loop(
       FlarnConnection_GetUDPProxyURL(path, secure, "localhost", UDPProxy_GetLoopbackPort(proxy)));
   if (loop.p == nullptr) {
      Log("%s: Failed to parse the URL to create a loopback URL: %s\n", kFn,
          ProxySocketMaskUrl(url).c_str());
      return {};
   }
   return loop.p;
}

const char *userModeName()
{
   const char *name = FlarnConnectionGetConnectionUserModeStr(FlarnConnection_GetUserMode());
   return name != nullptr ? name : "unknown";
}

void addConnInfo(AsyncSocket *asock, WebSocketHttpRequest *request, bool restart)
{
   const bool udpPrimary = FlarnConnection_IsUDPEnabledWebsocket() && !restart;
   CText value(Str_SafeAsprintf(nullptr, "%s%s,%s%s,%s%s", "userMode=", userModeName(),
                                "brokerConn=", FlarnConnection_IsUDPEnabledBroker() ? "udp" : "tcp",
                                "primaryConn=", udpPrimary ? "udp" : "tcp"));
   Log("SOCKET %d (%d) Client connection info : %s\n", FlarnSockId(asock), FlarnSockFd(asock),
       value.p);
   std::string name(FLARN_HDR_CONN_INFO);
   name.pop_back(); /* the colon */
   AsyncSocket_WebSocketHttpAddHeader(request, name.c_str(), value.p);
}

void requestHook(AsyncSocket *asock, WebSocketHttpRequest *request, void *)
{
   std::string e2e(FLARN_HDR_UDP_E2E_REQ);
   e2e.pop_back();
   std::string hop(FLARN_HDR_UDP_HOP_REQ);
   hop.pop_back();
   const std::string e2eValue =
       std::string("enable=1,secondarysubprotocol=") + FLARN_SECONDARY_SUBPROTOCOL;
   AsyncSocket_WebSocketHttpAddHeader(request, e2e.c_str(), e2eValue.c_str());
   AsyncSocket_WebSocketHttpAddHeader(request, hop.c_str(), "enable=1,supportedalgos=sha1:sha256:");
   addConnInfo(asock, request, false);
}

void restartRequestHook(AsyncSocket *asock, WebSocketHttpRequest *request, void *)
{
   addConnInfo(asock, request, true);
}

int responseHook(AsyncSocket *asock, const WebSocketHttpRequest *answer, void *clientData)
{
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   char *remote = nullptr;
   if (p->answer.host.empty()) {
      AsyncSocket_GetRemoteIPStr(asock, &remote);
   }
   CText remoteText(remote);
   if (ProxySocketReadAnswer(pid(p), FlarnSockFd(asock), AsyncSocket_WebSocketHttpText(answer),
                             remote, &p->answer)) {
      p->mode = kProxySecondaryOffered;
   } else {
      Log("SOCKET %d (%d) Not able to start secondary connection. Using primary websocket "
          "connection.\n",
          pid(p), FlarnSockFd(asock));
      p->mode = kProxyPrimaryOnly;
   }
   return 0;
}

void callOwnerConnect(AsyncProxySocket *p)
{
   if (closed(p) || p->connectFn == nullptr) {
      return;
   }
   AsyncSocketConnectCb fn = p->connectFn;
   p->connectFn = nullptr;
   fn(&p->base, p->connectClientData);
}

/* The owner's error callback, at most once. */
void callOwnerError(AsyncProxySocket *p, int error)
{
   AsyncSocketErrorCb fn = p->base.errorFn;
   if (fn == nullptr) {
      Log("No error callback function registered.\n");
      return;
   }
   p->base.errorFn = nullptr;
   fn(error, &p->base, p->base.errorClientData);
}

void primaryScratchRecv(void *, int len, AsyncSocket *asock, void *clientData)
{
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   if (len > 0) {
      Log("Received unexpected data on primary websocket, len=%d\n", len);
   }
   if (!closed(p) && asock == p->primary) {
      AsyncSocket_Recv(p->primary, p->scratch, sizeof p->scratch, primaryScratchRecv, p);
   }
}

void activate(void *buf, int, AsyncSocket *, void *clientData)
{
   free(buf);
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   if (closed(p) || p->secondary == nullptr) {
      return;
   }
   ProxyRef ref(p);
   p->mode = kProxySecondaryActive;
   for (const ProxyPendingOption &o : p->pendingOptions) {
      AsyncSocket_SetOption(p->secondary, o.layer, o.option, o.value.data(),
                            static_cast<int>(o.value.size()));
   }
   AsyncSocket_SetCloseOptions(p->secondary, p->closeFlushMs, nullptr);
   const char *sub = AsyncSocket_GetWebSocketProtocol(p->primary);
   if (sub != nullptr && FlarnSocket_SubprotocolImpliesBWE(sub)) {
      AsyncSocket *wrapped = AsyncSocket_BweWrap(p->primary, nullptr);
      if (wrapped == nullptr) {
         Log("SOCKET %d (%d) Bwe wrap primary socket %p failed.\n", pid(p), pfd(p),
             static_cast<void *>(p->primary));
         AsyncSocket_Close(&p->base);
         return;
      }
      Log("SOCKET %d (%d) Bwe wrap primary socket %p to %p.\n", pid(p), pfd(p),
          static_cast<void *>(p->primary), static_cast<void *>(wrapped));
      p->primary = wrapped;
      AsyncSocket_SetCloseOptions(wrapped, kPrimaryCloseFlushMs, nullptr);
      AsyncSocket_UseNodelay(wrapped, true);
      AsyncSocket_SetErrorFn(wrapped, ProxySocketChildError, p);
   }
   AsyncSocket_Recv(p->primary, p->scratch, sizeof p->scratch, primaryScratchRecv, p);
   callOwnerConnect(p);
}

void secondaryConnected(AsyncSocket *asock, void *clientData)
{
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   if (closed(p) || asock != p->secondary) {
      return;
   }
   ProxyRef ref(p);
   std::vector<uint8_t> msg = ProxySocketBuildSetupMessage(
       pid(p), pfd(p), AsyncSocket_GetWebSocketURI(p->primary),
       AsyncSocket_GetWebSocketCookie(p->primary), AsyncSocket_GetWebSocketProtocol(p->primary),
       gConnectionCounter.fetch_add(1));
   if (msg.empty()) {
      ProxySocketFallback(p);
      return;
   }
   void *buf = UtilSafeMalloc0(msg.size());
   memcpy(buf, msg.data(), msg.size());
   const int err = AsyncSocket_Send(p->secondary, buf, static_cast<int>(msg.size()), activate, p);
   if (err != ASOCKERR_SUCCESS) {
      free(buf);
      Log("SOCKET %d (%d) Could not send flarn setup msg. Error - %s\n", pid(p), pfd(p),
          AsyncSocket_Err2String(err));
      ProxySocketFallback(p);
   }
}

/* The HMAC algorithm of an answer's name; -1 for an unknown one. */
int hmacAlgo(const std::string &name)
{
   static const char *const kNames[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
   for (int i = 0; i < 5; i++) {
      if (name == kNames[i]) {
         return i;
      }
   }
   return -1;
}

void primaryConnected(AsyncSocket *asock, void *clientData)
{
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   if (closed(p) || asock != p->primary) {
      return;
   }
   ProxyRef ref(p);
   if (p->mode != kProxySecondaryOffered) {
      ProxySocketFallback(p);
      return;
   }
   const ProxySocketSecondary &a = p->answer;
   Log("SOCKET %d (%d) Using UDP FEC to connect to flarn agent at - %s:%s\n", pid(p), pfd(p),
       a.host.c_str(), a.port.c_str());
   if (!ProxySocketHexDecode(a.akey.c_str(), p->key, sizeof p->key, &p->keyLength)) {
      Log("SOCKET %d (%d) Connecting with empty key.\n", pid(p), pfd(p));
      p->keyLength = 0;
   } else {
      const int algo = hmacAlgo(a.algo);
      if (algo < 0) {
         Log("Invalid or unknown hmacAlgo %s\n", a.algo.c_str());
         ProxySocketFallback(p);
         return;
      }
      p->fecOptions.hmacAlgo = static_cast<uint32_t>(algo);
   }
   uint8_t label[4];
   size_t labelLen = 0;
   if (!ProxySocketHexDecode(a.label.c_str(), label, sizeof label, &labelLen)) {
      Log("SOCKET %d (%d) Connecting with empty label.\n", pid(p), pfd(p));
   }
   p->label = static_cast<uint32_t>(label[0]) << 24 | static_cast<uint32_t>(label[1]) << 16 |
              static_cast<uint32_t>(label[2]) << 8 | label[3];
   if (p->secondaryVerify == nullptr) {
      Log("SSL parameters missing to create secondary socket.\n");
      ProxySocketFallback(p);
      return;
   }
   SSLVerifyParam verify = *p->secondaryVerify;
   Str_Strcpy(verify.thumbprint, a.thumbprint.c_str(), sizeof verify.thumbprint);
   verify.thumbprintType = a.thumbprintType;
   int err = 0;
   p->secondary = FECAsyncSocket_Connect(
       a.host.c_str(), static_cast<unsigned>(strtoul(a.port.c_str(), nullptr, 10)),
       secondaryConnected, p, 0, &p->base.pollParams, true, SSL_DefaultClientContext(), &verify,
       p->label, p->keyLength > 0 ? p->key : nullptr, static_cast<uint32_t>(p->keyLength),
       &p->fecOptions, &err);
   if (p->secondary == nullptr) {
      Log("SOCKET %d (%d) Failed to create Secondary socket. Error = %d.\n", pid(p), pfd(p), err);
      ProxySocketFallback(p);
      return;
   }
   AsyncSocket_SetErrorFn(p->secondary, ProxySocketChildError, p);
}

void restartedPrimaryConnected(AsyncSocket *asock, void *clientData)
{
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   if (closed(p) || asock != p->primary) {
      return;
   }
   ProxyRef ref(p);
   p->mode = kProxyPrimaryOnly;
   Log("SOCKET %d (%d) Call user's connect callback.\n", pid(p), pfd(p));
   callOwnerConnect(p);
}

const char *const *protocolList(AsyncProxySocket *p)
{
   return p->hasProtocols ? p->protocolPtrs.data() : nullptr;
}

/* Reopens the primary straight over TCP; the error code of the attempt (0 when none was made)
 * on failure, ASOCKERR_SUCCESS once it is under way. */
int restartOverTcp(AsyncProxySocket *p, bool *attempted)
{
   *attempted = false;
   Log("SOCKET %d (%d) [TOLM] Restarting primary connection over TCP to use it as Data "
       "connection.\n",
       pid(p), pfd(p));
   const char *cookie = AsyncSocket_GetWebSocketCookie(p->primary);
   std::string item = cookie != nullptr ? cookie : "";
   item.erase(0, item.find_first_not_of(';'));
   item = item.substr(0, item.find(';'));
   const std::string url = p->url + "&" + item;
   if (p->primary != nullptr) {
      AsyncSocket *old = p->primary;
      p->primary = nullptr;
      const int rc = AsyncSocket_Close(old);
      if (rc != ASOCKERR_SUCCESS) {
         Log("Could not close primary socket, error - %d\n", rc);
         return rc;
      }
   }
   if (p->restartVerify == nullptr) {
      Log("SSL parameters missing to restart primary socket over TCP.\n");
      return ASOCKERR_INVALID;
   }
   p->mode = kProxyConnecting;
   SSLVerifyParam verify = *p->restartVerify;
   int err = 0;
   WebSocketConnectArgs args;
   AsyncSocketInitWebSocketConnectArgs(&args);
   args.url = url.c_str();
   args.verifyParams = &verify;
   args.proxy = p->hasHttpsProxy ? p->httpsProxy.c_str() : nullptr;
   args.cookie = item.c_str();
   args.protocols = protocolList(p);
   args.connectFn = restartedPrimaryConnected;
   args.connectClientData = p;
   args.reserved = p->connectValue;
   args.pollParams = &p->base.pollParams;
   args.upgradeRequestHook = restartRequestHook;
   args.hookClientData = p;
   args.outError = &err;
   *attempted = true;
   p->primary = AsyncSocketConnectWebSocketHelper(&args);
   if (p->primary == nullptr) {
      Log("Could not recreate primary socket over TCP.\n");
      return err != 0 ? err : ASOCKERR_CONNECT;
   }
   AsyncSocket_SetErrorFn(p->primary, ProxySocketChildError, p);
   return ASOCKERR_SUCCESS;
}

} // namespace

AsyncSocket *ProxySocketActive(AsyncProxySocket *p)
{
   return p->mode == kProxySecondaryActive ? p->secondary : p->primary;
}

void ProxySocketFallback(AsyncProxySocket *p)
{
   if (p->secondary != nullptr) {
      /* A failed secondary has nothing to deliver: no orderly close to wait out. */
      AsyncSocket *s = p->secondary;
      p->secondary = nullptr;
      UDPProxyAbortTolm(s);
   }
   if (FlarnConnection_GetDataType() != CONNECTION_TYPE_UDP_ONLY) {
      Log("SOCKET %d (%d) [TOLM] Falling back to primary TCP connection.\n", pid(p), pfd(p));
      p->mode = kProxyPrimaryOnly;
      callOwnerConnect(p);
      return;
   }
   bool attempted = false;
   const int rc = restartOverTcp(p, &attempted);
   if (rc != ASOCKERR_SUCCESS) {
      callOwnerError(p, attempted ? rc : 0);
   }
}

void ProxySocketChildError(int error, AsyncSocket *child, void *clientData)
{
   auto *p = static_cast<AsyncProxySocket *>(clientData);
   if (closed(p) || (child != p->primary && child != p->secondary)) {
      return;
   }
   ProxyRef ref(p);
   if (p->mode == kProxySecondaryOffered) {
      Log("SOCKET %d (%d) Error while secondary socket creation, so falling back to primary TCP "
          "connection.\n",
          pid(p), pfd(p));
      ProxySocketFallback(p);
      return;
   }
   if (p->base.errorFn == nullptr) {
      Log("SOCKET %d (%d) Error callback function not set for the AsyncProxy socket.\n", pid(p),
          pfd(p));
      return;
   }
   callOwnerError(p, error);
}

int AsyncProxySocket_Init(void)
try {
   MXUser_AcquireRecLock(UDPProxyModuleLock());
   const int rc = init();
   MXUser_ReleaseRecLock(UDPProxyModuleLock());
   return rc;
} catch (...) {
   return 1;
}

void AsyncProxySocket_Exit(void)
try {
   uint32_t handle = 0;
   MXUser_AcquireRecLock(UDPProxyModuleLock());
   if (gStartedFecHost) {
      gStartedFecHost = false;
      FECAsyncSocket_Exit();
   }
   handle = gUdpProxyHandle;
   gUdpProxyHandle = 0;
   MXUser_ReleaseRecLock(UDPProxyModuleLock());
   if (handle != 0) {
      UDPProxy_Cleanup(handle);
   }
} catch (...) {
}

namespace {

int init()
{
   const int rc = AsyncSocket_Init();
   if (rc != 0) {
      return rc;
   }
   const bool running = FECAsyncSocketHost() != nullptr;
   if (!FECAsyncSocket_Init()) {
      return 1;
   }
   gStartedFecHost = gStartedFecHost || !running;
   return 0;
}

} // namespace

AsyncSocket *AsyncSocket_ConnectProxySocket(const char *url, SSLVerifyParam *verifyParams,
                                            const char *httpsProxy, const char *cookie,
                                            const char *const *protocols,
                                            AsyncSocketConnectCb connectFn, void *clientData,
                                            int connectValue,
                                            const AsyncSocketPollParams *pollParams,
                                            const AsyncProxySocketUdpConfig *udpConfig,
                                            const FECSocketOptionsStatic *fecOptions, int *outError)
try {
   static const char kFn[] = "AsyncSocket_ConnectProxySocket";
   if (url == nullptr) {
      if (outError != nullptr) {
         *outError = ASOCKERR_INVALID;
      }
      return nullptr;
   }
   std::string primaryUrl = url;
   std::string tlsName;
   bool udpOnly = false;
   if (udpConfig != nullptr &&
       FlarnConnection_IsUDPEnabled(static_cast<FlarnConnectionType>(udpConfig->connectionType))) {
      const uint32_t proxy = udpSingleton();
      std::string loop =
          proxy != 0 ? redirectToUdpProxy(proxy, url, udpConfig->udpPort, &tlsName) : "";
      if (proxy == 0) {
         Warning("%s: No UDP proxy: cancelling udp-only mode\n", kFn);
      } else if (loop.empty()) {
         Warning("%s: No UDP proxy URL: cancelling udp-only mode\n", kFn);
      } else {
         primaryUrl = loop;
         udpOnly = true;
      }
   }
   auto *p = new AsyncProxySocket;
   AsyncSocketInitSocket(&p->base, pollParams, &kAsyncProxySocketOps);
   AsyncSocketSetState(&p->base, ASOCKSTATE_CONNECTING);
   p->mode = kProxyConnecting;
   p->connectFn = connectFn;
   p->connectClientData = clientData;
   if (fecOptions != nullptr) {
      p->fecOptions = *fecOptions;
   } else {
      FECSocketOptionsStatic_CreateDefault(&p->fecOptions);
   }
   p->url = url;
   p->hasHttpsProxy = httpsProxy != nullptr;
   p->httpsProxy = httpsProxy != nullptr ? httpsProxy : "";
   if (protocols != nullptr) {
      p->hasProtocols = true;
      for (const char *const *q = protocols; *q != nullptr; q++) {
         p->protocols.emplace_back(*q);
      }
      for (const std::string &s : p->protocols) {
         p->protocolPtrs.push_back(s.c_str());
      }
      p->protocolPtrs.push_back(nullptr);
   }
   p->connectValue = connectValue;
   if (verifyParams != nullptr) {
      p->restartVerify = std::make_unique<SSLVerifyParam>(*verifyParams);
      p->secondaryVerify = std::make_unique<SSLVerifyParam>(*verifyParams);
   }
   char *host = nullptr;
   char *path = nullptr;
   int port = 0;
   bool secure = false;
   if (AsyncSocket_WebSocketParseURL(url, &host, &port, &secure, &path, nullptr)) {
      p->answer.host = host;
      free(host);
      free(path);
   } else {
      Log("%s: Failed to parse the URL to get hostname: %s\n", kFn,
          ProxySocketMaskUrl(url).c_str());
   }
   WebSocketConnectArgs args;
   AsyncSocketInitWebSocketConnectArgs(&args);
   args.url = primaryUrl.c_str();
   /* Through the UDP proxy the server is still the one named, for Host and TLS alike. */
   args.hostName = udpOnly && !tlsName.empty() ? tlsName.c_str() : nullptr;
   args.verifyParams = verifyParams;
   args.proxy = udpOnly ? nullptr : httpsProxy;
   args.cookie = cookie;
   args.protocols = protocolList(p);
   args.connectFn = primaryConnected;
   args.connectClientData = p;
   args.reserved = connectValue;
   args.pollParams = &p->base.pollParams;
   args.upgradeRequestHook = requestHook;
   args.upgradeResponseHook = responseHook;
   args.hookClientData = p;
   args.outError = outError;
   AsyncSocketLock(&p->base);
   p->primary = AsyncSocketConnectWebSocketHelper(&args);
   if (p->primary == nullptr) {
      AsyncSocketSetState(&p->base, ASOCKSTATE_CLOSED);
      AsyncSocketUnlock(&p->base);
      AsyncSocketTeardownSocket(&p->base);
      return nullptr;
   }
   AsyncSocket_SetErrorFn(p->primary, ProxySocketChildError, p);
   AsyncSocketUnlock(&p->base);
   return &p->base;
} catch (...) {
   if (outError != nullptr) {
      *outError = ASOCKERR_GENERIC;
   }
   return nullptr;
}
