// The upgrade road of a client connection: the dispatcher's check, the loopback WebSocket to the
// display server with the client's negotiation headers, the 101 answer with the display
// server's cookie, subprotocol and negotiation answers, and the hand-over of both WebSockets.

#include "AsyncWebSocket.h"
#include "Connection.h"
#include "LoggerWrapper.h"
#include "RequestDispatcher.h"
#include "WebSocket.h"
#include "agentLog.h"
#include "logPointer.h"
#include "logThrottle.h"
#include "relayKey.h"

#include "flarnNegotiation.h"
#include "util.h"
#include "vlkPoll.h"
#include "webSocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace http2 {

namespace {

constexpr int32_t kMaskedChars = 6;
constexpr int kLowLatencyLayer = 1001;

// A header name of the negotiation table without its colon.
std::string bare(const char *nameWithColon)
{
   std::string name(nameWithColon);
   name.pop_back();
   return name;
}

} // namespace

Connection::LoopbackParams::~LoopbackParams()
{
   free(udp.udpE2eRsp);
   free(udp.udpHopRsp);
   free(record.e2eRsp);
   free(record.hopRsp);
   free(record.featuresRsp);
}

int Connection::HandleUpgradeRequest()
{
   cookie_.clear();
   chosenSubprotocol_.clear();
   subprotocolListText_.clear();
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (IsClosed()) {
      LogWarn("Connection->Connection %p (#%d) closed.", LogPtr(this), ConnectionCount());
      return 500;
   }
   upgradeRequest_ = CreateClientUpgradeRequest();
   if (upgradeRequest_ == nullptr) {
      LogError("Connection->%s: NULL return from CreateClientUpgradeRequest.\n",
               "HandleUpgradeRequest");
      return 500;
   }
   LogDebug("Connection->%s: Handle client's upgrade (to websocket) request.\n",
            "HandleUpgradeRequest");
   return dispatcher_->HandleWebSocketUpgrade(upgradeRequest_.get(), cookie_, subprotocolListText_,
                                              vauth_);
}

void Connection::ReleaseSubprotocolList()
{
   LogDebug("Connection->Connection %p: Releasing SubprotocolList.", LogPtr(this));
   subprotocolNames_.clear();
   SubprotocolList_.clear();
}

int Connection::CreateLoopbackConnectionToWorker()
{
   static const char *const op = "CreateLoopbackConnectionToWorker";
   std::string host;
   std::string port;
   if (!dispatcher_->GetWorkerIpAndPort(vauth_, host, port)) {
      LogError("Connection->%s: GetWorkerIpAndPort failed ! Return\n", op);
      return 500;
   }
   if (host == "::1") {
      host = "[::1]";
   }
   std::string relayKey;
   if (udpEnabled_ && !dispatcher_->GetRelayKey(vauth_, relayKey)) {
      LogWarn("Connection->%s: The ticket's relay label has no key.\n", op);
   }
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (IsClosed()) {
      LogWarn("Connection->Connection %p (#%d) closed.", LogPtr(this), ConnectionCount());
      return 500;
   }
   // The ticket, session and route hold only letters, digits, '-', '_' and '.' (the dispatcher
   // checked): nothing here can add to the request line.
   relayKey_ = std::move(relayKey);
   loopbackUrl_ =
       "ws://" + host + ":" + port + upgradeRequest_->response().GetUrlRoot() + "?vauth=" + vauth_;
   if (!cookie_.empty()) {
      loopbackUrl_ += "&session=" + cookie_;
   }
   ReleaseSubprotocolList();
   size_t start = 0;
   while (start <= subprotocolListText_.size()) {
      const size_t comma = subprotocolListText_.find(',', start);
      const size_t end = comma == std::string::npos ? subprotocolListText_.size() : comma;
      if (end > start) {
         subprotocolNames_.push_back(subprotocolListText_.substr(start, end - start));
      }
      start = end + 1;
   }
   for (const std::string &name : subprotocolNames_) {
      SubprotocolList_.push_back(name.c_str());
   }
   SubprotocolList_.push_back(nullptr);

   loopbackLock_ = MXUser_CreateRecLock("AsyncSocketServer", 0);
   if (loopbackLock_ == nullptr) {
      LogError("Connection->%s: Failed to create AsyncSocketRecLock.\n", op);
      return 500;
   }
   loopbackPoll_ = AsyncSocketPollParams{0, loopbackLock_, POLL_CS_MAIN, nullptr};
   // Held until the error handler, the options and the self reference are in place.
   MXUser_AcquireRecLock(loopbackLock_);
   int error = 0;
   // The loopback leg never goes through an HTTP proxy, whatever the environment says.
   loopbackSocket_ = FlarnSocket_ConnectWebsocket(
       loopbackUrl_.c_str(), nullptr, nullptr, cookie_.empty() ? nullptr : cookie_.c_str(),
       SubprotocolList_.data(), AsyncSocketPrepareWSUpgradeRequest,
       AsyncSocketProcessWSUpgradeResponse, AsyncSocketConnected, this, FLARN_WEBSOCKET_DIRECT,
       &loopbackPoll_, &error);
   if (loopbackSocket_ == nullptr) {
      LogError("Connection->%s: Failed to create Asyncsocket. Error: %d\n", op, error);
      MXUser_ReleaseRecLock(loopbackLock_);
      return 500;
   }
   LogDebug("Connection->%s: Connection %p (#%d) handle upgrade request asock: %p\n", op,
            LogPtr(this), ConnectionCount(), LogPtr(loopbackSocket_));
   if (AsyncSocket_UseNodelay(loopbackSocket_, true) != ASOCKERR_SUCCESS) {
      LogError("Connection->%s: Failed to enable TCP nodelay.\n", op);
   }
   AsyncSocket_SetErrorFn(loopbackSocket_, AsyncSocketErrorHandler, this);
   const uint8_t lowLatency = 1;
   const int result =
       AsyncSocket_SetOption(loopbackSocket_, kLowLatencyLayer, 0, &lowLatency, sizeof lowLatency);
   if (result != ASOCKERR_SUCCESS) {
      LogError("Connection->%s: Failed to set Low Latency Mode socket option. Error: %d\n", op,
               result);
   }
   selfReference_ = shared_from_this();
   MXUser_ReleaseRecLock(loopbackLock_);
   return 200;
}

FlarnWSParams *Connection::AsyncSocketPrepareWSUpgradeRequest(AsyncSocket *, void *cd)
{
   LogDebug("Connection->%s: Preparing WSUpgrade request.\n", "AsyncSocketPrepareWSUpgradeRequest");
   return static_cast<Connection *>(cd)->AsyncWebsocketPrepareUpgradeRequest();
}

void Connection::AsyncSocketProcessWSUpgradeResponse(AsyncSocket *, const char *answer, void *cd)
{
   LogDebug("Connection->%s: Processing WSUpgrade response.\n",
            "AsyncSocketProcessWSUpgradeResponse");
   static_cast<Connection *>(cd)->AsyncWebsocketProcessUpgradeResponse(answer);
}

void Connection::AsyncSocketConnected(AsyncSocket *asock, void *cd)
{
   LogDebug("Connection->%s: Socket(%p) connected.\n", "AsyncSocketConnected", LogPtr(asock));
   static_cast<Connection *>(cd)->AsyncWebsocketConnected(asock);
}

void Connection::AsyncSocketErrorHandler(int error, AsyncSocket *asock, void *cd)
{
   LogDebug("Connection->%s: Set the asyncSocket error handler.\n", "AsyncSocketErrorHandler");
   static_cast<Connection *>(cd)->AsyncWebsocketErrorHandler(error, asock);
}

FlarnWSParams *Connection::AsyncWebsocketPrepareUpgradeRequest()
{
   static const char *const op = "AsyncWebsocketPrepareUpgradeRequest";
   wsParams_ = std::make_unique<LoopbackParams>();
   LoopbackParams &p = *wsParams_;
   const Request &request = *request_;
   if (udpEnabled_) {
      LogDebug("Connection->%s: UDP is Enabled. ServerUdpIpAddr4:%s, ServerUdpIpAddr6:%s,"
               "ServerUdpExternalPort: %d\n",
               op, serverUdpIpAddr4_.c_str(), serverUdpIpAddr6_.c_str(), serverUdpExternalPort_);
      p.udpE2eReq = request.GetHeader(bare(FLARN_HDR_UDP_E2E_REQ));
      p.udpHopReq = request.GetHeader(bare(FLARN_HDR_UDP_HOP_REQ));
      p.connInfo = request.GetHeader(bare(FLARN_HDR_CONN_INFO));
      if (!p.udpE2eReq.empty() || !p.udpHopReq.empty() || !p.connInfo.empty()) {
         p.udp.udpE2eReq = &p.udpE2eReq[0];
         p.udp.udpHopReq = &p.udpHopReq[0];
         p.udp.connInfo = &p.connInfo[0];
         p.record.udpParams = &p.udp;
         LogDebug("Connection->%s: UDP Headers:-> E2EReqValue: %s, HopValue: %s, ConnInfo: %s\n",
                  op, p.udpE2eReq.c_str(), p.udpHopReq.c_str(), p.connInfo.c_str());
      } else {
         LogInfo("Connection->%s: No UDP headers present in the request.\n", op);
      }
   }
   p.e2eReq = request.GetHeader(bare(FLARN_HDR_E2E_REQ));
   p.hopReq = request.GetHeader(bare(FLARN_HDR_HOP_REQ));
   if (!p.e2eReq.empty() || !p.hopReq.empty()) {
      p.record.e2eReq = &p.e2eReq[0];
      p.record.hopReq = &p.hopReq[0];
      LogDebug("Connection->%s: Flarn Headers:-> E2EReqValue: %s, HopValue: %s\n", op,
               p.e2eReq.c_str(), p.hopReq.c_str());
   } else {
      LogInfo("Connection->%s: No Flarn headers present in the request\n", op);
   }
   p.featuresReq = request.GetHeader(bare(FLARN_HDR_FEATURES_REQ));
   if (!p.featuresReq.empty()) {
      p.record.featuresReq = &p.featuresReq[0];
      LogDebug("Connection->Flarn Feature Allow List: %s", p.featuresReq.c_str());
   }
   return &p.record;
}

void Connection::AsyncWebsocketProcessUpgradeResponse(const char *answer)
{
   static const char *const op = "AsyncWebsocketProcessUpgradeResponse";
   if (answer == nullptr || wsParams_ == nullptr) {
      LogError("Connection->%s: Invalid HTTP Response. Failed to Process WS Upgrade Response.\n",
               op);
      return;
   }
   LoopbackParams &p = *wsParams_;
   if (udpEnabled_ && p.record.udpParams != nullptr) {
      p.udp.udpE2eRsp = AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_UDP_E2E_RSP);
      if (p.udp.udpE2eRsp != nullptr) {
         LogInfo("Connection->%s: UDP Header:-> E2ERespValue : %s\n", op, p.udp.udpE2eRsp);
      }
      p.udp.udpHopRsp = AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_UDP_HOP_RSP);
      if (p.udp.udpHopRsp != nullptr) {
         LogInfo("Connection->%s: UDP Header:-> HopRespValue : %s\n", op, p.udp.udpHopRsp);
         if (!relayKey_.empty()) {
            // The client signs its relay datagrams with the session's key, so only its own
            // datagrams pass the relay.
            const std::string keyed = RelayKey_HopAnswer(p.udp.udpHopRsp, relayKey_);
            free(p.udp.udpHopRsp);
            p.udp.udpHopRsp = UtilSafeStrdup0(keyed.c_str());
            LogInfo("Connection->%s: The relay key of the session is added to the hop answer.\n",
                    op);
         }
      }
   }
   p.record.e2eRsp = AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_E2E_RSP);
   if (p.record.e2eRsp != nullptr) {
      LogInfo("%s: Flarn Header:-> E2ERespValue : %s\n", op, p.record.e2eRsp);
   }
   p.record.hopRsp = AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_HOP_RSP);
   if (p.record.hopRsp != nullptr) {
      LogInfo("Connection->%s: Flarn Header:-> HopRespValue : %s\n", op, p.record.hopRsp);
   }
   p.record.featuresRsp = AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_FEATURES_RSP);
   if (p.record.featuresRsp != nullptr) {
      LogInfo("Connection->Flarn Header:-> FeaturesRespValue : %s", p.record.featuresRsp);
   }
}

void Connection::AsyncWebsocketConnected(AsyncSocket *asock)
{
   static const char *const op = "AsyncWebsocketConnected";
   LogInfo("Connection->%s: Asock %p Connected.\n", op, LogPtr(asock));
   const char *cookieText = AsyncSocket_GetWebSocketCookie(asock);
   const char *protocol = AsyncSocket_GetWebSocketProtocol(asock);
   MXUserRecLock *lock = loopbackLock_;
   if (cookieText == nullptr || protocol == nullptr || upgradeRequest_ == nullptr) {
      LogError("Connection->%s: Invalid cookieHeader or subProtocol.\n", op);
      // The connection's lock comes before the loopback socket's.
      MXUser_ReleaseRecLock(lock);
      SendError(400);
      MXUser_AcquireRecLock(lock);
      return;
   }
   chosenSubprotocol_ = protocol;
   cookie_ = ExtractSessionCookie(cookieText);
   LogInfo("Connection->%s: Chosen subprotocol: %s, Saved cookie: %s\n", op,
           chosenSubprotocol_.c_str(), Log_Mask(cookie_, kMaskedChars).c_str());
   Response &response = upgradeRequest_->response();
   response.SetAuthCookieHeader(cookie_);
   response.AddHeader("Upgrade", "websocket");
   response.AddHeader("Sec-WebSocket-Protocol", protocol);
   const std::string accept =
       WebSocketAcceptValue(*dispatcher_, request_->GetHeader("sec-websocket-key"));
   if (accept.empty()) {
      LogError("Connection->%s: Unable to generate digest.\n", op);
      return;
   }
   response.AddHeader("Sec-WebSocket-Accept", accept);
   if (wsParams_ != nullptr) {
      const LoopbackParams &p = *wsParams_;
      const struct {
         const char *name;
         const char *value;
      } answers[] = {
          {FLARN_HDR_UDP_E2E_RSP, udpEnabled_ && p.record.udpParams ? p.udp.udpE2eRsp : nullptr},
          {FLARN_HDR_UDP_HOP_RSP, udpEnabled_ && p.record.udpParams ? p.udp.udpHopRsp : nullptr},
          {FLARN_HDR_E2E_RSP, p.record.e2eRsp},
          {FLARN_HDR_HOP_RSP, p.record.hopRsp},
          {FLARN_HDR_FEATURES_RSP, p.record.featuresRsp},
      };
      for (const auto &a : answers) {
         if (a.value != nullptr) {
            response.AddHeader(bare(a.name), a.value);
         }
      }
   }
   MXUser_ReleaseRecLock(lock);
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      if (!IsClosed()) {
         upgraded_ = true;
         response.RespondWithText(101, "", "");
         LogInfo("Connection->Connection %p upgraded to WebSocket, vauth %s ", LogPtr(this),
                 Log_Mask(vauth_, kMaskedChars).c_str());
      }
      MXUser_AcquireRecLock(lock);
   }
}

int UpgradeFailureStatus(int error, int systemError)
{
   // The display server is not there (or takes no more connections): 503. It took the
   // connection and refused the upgrade, with an answer or by closing (a ticket it does not
   // take, as the later of two upgrades on one ticket): 403. Anything else it answered: 502.
   const bool unreachable = systemError == ECONNREFUSED || systemError == ETIMEDOUT ||
                            systemError == EHOSTUNREACH || systemError == ENETUNREACH;
   if (unreachable || error == ASOCKERR_NETUNREACH ||
       error == ASOCKERR_WEBSOCKETTOOMANYCONNECTION) {
      return 503;
   }
   if (error == ASOCKERR_CONNECT || error == ASOCKERR_WEBSOCKETUPGRADEFAILED ||
       error == ASOCKERR_REMOTEDISCONNECT) {
      return 403;
   }
   return 502;
}

void Connection::AsyncWebsocketErrorHandler(int error, AsyncSocket *asock)
{
   static const char *const op = "AsyncWebsocketErrorHandler";
   const int systemError = AsyncSocket_GetGenericErrno(asock);
   FLARN_THROTTLED(LogError, "Connection->%s: Error %d on Connecting Socket. Closing socket.", op,
                   error);
   if (error == ASOCKERR_GENERIC) {
      FLARN_THROTTLED(LogError, "Connection->%s: ASOCKERR_GENERIC, error:%d.\n", op, systemError);
   }
   AsyncSocket *loopback = loopbackSocket_;
   loopbackSocket_ = nullptr;
   if (loopback == nullptr) {
      LogDebug("Connection->asock %p is already closing, nothing to do.", LogPtr(asock));
      return;
   }
   LogDebug("Connection->Closing asock %p.", LogPtr(loopback));
   AsyncSocket_Close(loopback);
   // The client learns at once that its upgrade failed. The connection's lock comes before the
   // loopback socket's.
   MXUserRecLock *lock = loopbackLock_;
   MXUser_ReleaseRecLock(lock);
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      if (!IsClosed() && !upgraded_) {
         SendError(UpgradeFailureStatus(error, systemError));
      }
   }
   MXUser_AcquireRecLock(lock);
}

boost::shared_ptr<WebSocket> Connection::CreateWebSocket()
{
   static const char *const op = "CreateWebSocket";
   LogInfo("Connection->%s: Connection %p (#%d): Creating WebSocket, subProtocol:%s,cookie:%s\n",
           op, LogPtr(this), ConnectionCount(), chosenSubprotocol_.c_str(),
           Log_Mask(cookie_, kMaskedChars).c_str());
   subprotocol_ = GetSubProtocol(chosenSubprotocol_);
   if (subprotocol_ == nullptr) {
      LogError("Connection->%s: Connection %p: SubProtocol interface is NULL.\n", op, LogPtr(this));
      return nullptr;
   }
   try {
      boost::shared_ptr<WebSocket> ws(
          new WebSocket(subprotocol_.get(), shared_from_this(), &ioContext_, useSsl_));
      LogDebug("Connection->%s: Connection %p: WebSocket %p allocated.\n", op, LogPtr(this),
               LogPtr(ws.get()));
      return ws;
   } catch (const std::exception &e) {
      LogError("Connection->%s: Connection %p: Could not instantiate websocket: %s.\n", op,
               LogPtr(this), e.what());
      return nullptr;
   }
}

boost::shared_ptr<AsyncWebSocket> Connection::CreateAsyncWebSocket()
{
   static const char *const op = "CreateAsyncWebSocket";
   LogInfo("Connection->%s: Connection %p (#%d): Creating AsyncWebSocket, subProtocol:%s,"
           "cookie:%s\n",
           op, LogPtr(this), ConnectionCount(), chosenSubprotocol_.c_str(),
           Log_Mask(cookie_, kMaskedChars).c_str());
   MXUserRecLock *lock = loopbackLock_;
   if (lock == nullptr) {
      LogError("Connection->Connection %p with null AsyncSocket lock.\n", LogPtr(this));
      return nullptr;
   }
   MXUser_AcquireRecLock(lock);
   if (loopbackSocket_ == nullptr) {
      LogError("Connection->Connection %p with null AsyncSocket.\n", LogPtr(this));
      MXUser_ReleaseRecLock(lock);
      return nullptr;
   }
   boost::shared_ptr<AsyncWebSocket> aws;
   try {
      aws.reset(new AsyncWebSocket(vauth_, chosenSubprotocol_, false, loopbackSocket_, lock));
      LogDebug("Connection->%s: Connection %p: AsyncWebSocket %p allocated.\n", op, LogPtr(this),
               LogPtr(aws.get()));
      loopbackSocket_ = nullptr;
      loopbackLock_ = nullptr;
   } catch (const std::exception &e) {
      LogError("Connection->%s: Connection %p: Could not instantiate websocket: %s.\n", op,
               LogPtr(this), e.what());
   }
   MXUser_ReleaseRecLock(lock);
   return aws;
}

void Connection::handOver()
{
   static const char *const op = "OnWriteResponse";
   CancelIdleTimer();
   // The HTTP phase is over: its buffers go.
   readBuffer_.reset();
   pendingWire_.shrink_to_fit();
   boost::shared_ptr<WebSocket> ws = CreateWebSocket();
   if (ws != nullptr) {
      ws->DoInit();
      // Frames the client sent before it saw the 101 are the WebSocket's to decode.
      ws->Preload(pipelined_);
      pipelined_.clear();
      LogInfo("Connection->%s: Connection %p: WebSocket %p created.\n", op, LogPtr(this),
              LogPtr(ws.get()));
   }
   boost::shared_ptr<AsyncWebSocket> aws = CreateAsyncWebSocket();
   if (aws != nullptr) {
      aws->DoInit();
      LogInfo("Connection->%s: Connection %p: AsyncWebSocket %p created.\n", op, LogPtr(this),
              LogPtr(aws.get()));
   }
   LogInfo("Connection->%s: UDP is %s, \n", op, udpEnabled_ ? "enabled" : "disabled");
   if (ws != nullptr && aws != nullptr && dispatcher_->Push(ws, aws)) {
      LogInfo("Connection->%s: Connection %p: Finished pushing primary websocket %p loopback %p\n",
              op, LogPtr(this), LogPtr(ws.get()), LogPtr(aws.get()));
      ReleaseUpgradeResources();
      if (aws->CompletePush(true)) {
         LogInfo("Connection->Connection %p: Finished pushing primary websocket %p loopback %p",
                 LogPtr(this), LogPtr(ws.get()), LogPtr(aws.get()));
      } else {
         LogError("Connection->Connection %p: handled error while pushing primary websocket %p "
                  "loopback %p",
                  LogPtr(this), LogPtr(ws.get()), LogPtr(aws.get()));
      }
      return;
   }
   // A missing side or a refused push: the loopback socket closes, and dropping the
   // client-facing WebSocket closes this connection.
   LogError("Connection->Push failed");
   if (aws != nullptr) {
      aws->CompletePush(false);
   }
   if (ws == nullptr) {
      Close();
   }
}

void Connection::ReleaseUpgradeResources()
{
   LogInfo("Connection->Connection %p: releasing resources.", LogPtr(this));
   // The released request's response may hold the last other reference to this connection.
   std::unique_ptr<ClientRequest> request;
   std::unique_ptr<LoopbackParams> params;
   std::shared_ptr<Connection> keep;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      request = std::move(upgradeRequest_);
      params = std::move(wsParams_);
      keep = std::move(selfReference_);
   }
}

} // namespace http2
