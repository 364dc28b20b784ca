// The client end of a Klc session through the Flarn listener, for tests and benchmarks: our
// WebSocket client, and a multi-protocol client session on the caller's Klc instance whose
// socket back ends get each new connection (on the main instance a reconnect continues the same
// session). A Tolm connection (TLS over the FEC adapter) can join as the session's data socket
// after sending the setup message. Runs on the caller's poll.
#pragma once

#include "fecAsyncSocket.h"
#include "flarnSetup.h"
#include "flarnSocketUtil.h"
#include "klcSessionEnv.h"
#include "sslVerify.h"
#include "webSocket.h"

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace flarntest {

inline const char *const kKlcClientProtocols[] = {"velkor-klc.2", "velkor-klc", nullptr};

// The credentials and connection information a Tolm connection presents.
struct TolmJoin {
   std::string vAuth;
   std::string cookie;
   std::string route;
   std::string subprotocol;
   uint8_t userMode = FLARN_CONNINFO_USERMODE_MIXED;
   uint8_t brokerProto = FLARN_CONNINFO_PROTO_TCP;
   uint8_t primaryProto = FLARN_CONNINFO_PROTO_TCP;
   uint8_t secondaryProto = FLARN_CONNINFO_PROTO_UDP;
   uint32_t generation = 1;
};

// The setup message of a join: four texts and five connection items, as a client writes them.
inline std::vector<uint8_t> SetupMessage(const TolmJoin &j)
{
   const std::string *texts[] = {&j.vAuth, &j.cookie, &j.route, &j.subprotocol};
   const uint8_t generation[] = {static_cast<uint8_t>(j.generation >> 24),
                                 static_cast<uint8_t>(j.generation >> 16),
                                 static_cast<uint8_t>(j.generation >> 8),
                                 static_cast<uint8_t>(j.generation)};
   const uint8_t *bytes[] = {&j.userMode, &j.brokerProto, &j.primaryProto, &j.secondaryProto};
   uint8_t desc[9];
   uint16_t lens[9];
   const void *values[9];
   for (uint8_t i = 0; i < 4; i++) {
      FlarnSetup_SetTLV(&desc[i], &lens[i], &values[i], i,
                        static_cast<uint16_t>(texts[i]->size() + 1), texts[i]->c_str());
      FlarnSetup_SetMinorTLV(&desc[4 + i], &lens[4 + i], &values[4 + i],
                             static_cast<uint8_t>(FLARN_CONNINFO_USERMODE + i), 1, bytes[i]);
   }
   FlarnSetup_SetMinorTLV(&desc[8], &lens[8], &values[8], FLARN_CONNINFO_GENERATION, 4,
                          generation);
   uint8_t *out = nullptr;
   uint32_t size = 0;
   FlarnSetup_BuildSetupItems(desc, lens, values, 9, &out, &size);
   std::vector<uint8_t> msg(out, out + size);
   free(out);
   return msg;
}

class KlcClient {
 public:
   static constexpr uint32_t kFlags =
       KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL | KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC;

   explicit KlcClient(int32_t sessionId) : sessionId_(sessionId) {}
   ~KlcClient()
   {
      for (AsyncSocket *s : {asock_, tolm_}) {
         if (s != nullptr) {
            AsyncSocket_SetErrorFn(s, nullptr, nullptr);
            AsyncSocket_Close(s);
         }
      }
   }
   KlcClient(const KlcClient &) = delete;
   KlcClient &operator=(const KlcClient &) = delete;

   // Connects to url; the first connect opens the client session and, unless a Tolm connection
   // is to carry its data (deferStart), starts it.
   bool Connect(const std::string &url, bool deferStart = false)
   {
      connected_ = false;
      deferStart_ = deferStart;
      WebSocketConnectArgs args;
      AsyncSocketInitWebSocketConnectArgs(&args);
      args.url = url.c_str();
      args.protocols = kKlcClientProtocols;
      args.connectFn = OnConnect;
      args.connectClientData = this;
      poll_ = {0, FlarnSocket_GetLock(), POLL_CS_MAIN, nullptr};
      args.pollParams = &poll_;
      args.upgradeRequestHook = OnRequest;
      args.upgradeResponseHook = OnAnswer;
      args.hookClientData = this;
      int err = 0;
      args.outError = &err;
      asock_ = AsyncSocketConnectWebSocketHelper(&args);
      if (asock_ != nullptr) {
         AsyncSocket_SetErrorFn(asock_, OnConnectError, this);
      }
      return asock_ != nullptr;
   }
   // Connects over TLS-over-Tolm to 127.0.0.1:port, sends the setup message of join and (with
   // push) hands the connection to the session as its data socket; a deferred session starts then.
   bool JoinTolm(uint32_t port, void *sslCtx, SSLVerifyParam *verify, const TolmJoin &join,
                 bool push = true)
   {
      setup_ = SetupMessage(join);
      pushTolm_ = push;
      poll_ = {0, FlarnSocket_GetLock(), POLL_CS_MAIN, nullptr};
      int err = 0;
      tolm_ = FECAsyncSocket_Connect("127.0.0.1", port, OnTolmConnect, this, 0, &poll_, true,
                                     sslCtx, verify, port, nullptr, 0, nullptr, &err);
      if (tolm_ != nullptr) {
         AsyncSocket_SetErrorFn(tolm_, OnTolmError, this);
      }
      return tolm_ != nullptr;
   }
   // Cuts the current connection under both ends, as a network failure would.
   void Cut() { shutdown(AsyncSocket_GetFd(current_), SHUT_RDWR); }

   KlcSide side;
   // The session's events (the side's records by default).
   KlcSessionEvents sessionEvents = KlcSide::sessionEvents();
   void *sessionEventData = nullptr; // null: the side
   bool connected_ = false;
   bool failed_ = false;
   bool tolmJoined_ = false;
   bool tolmFailed_ = false;
   std::string cookie_;
   std::string protocol_; // the subprotocol the server chose
   AsyncSocket *tolmSocket_ = nullptr; // the joined Tolm connection (the session's)
   std::vector<int> asockErrors_;
   // Extra header lines of the upgrade request ("name", "value").
   std::vector<std::pair<std::string, std::string>> requestHeaders_;

 private:
   static void OnRequest(AsyncSocket *, WebSocketHttpRequest *request, void *self)
   {
      for (const auto &h : static_cast<KlcClient *>(self)->requestHeaders_) {
         AsyncSocket_WebSocketHttpAddHeader(request, h.first.c_str(), h.second.c_str());
      }
   }
   static int OnAnswer(AsyncSocket *, const WebSocketHttpRequest *answer, void *self)
   {
      char *c =
          AsyncSocket_WebSocketGetHttpHeader(AsyncSocket_WebSocketHttpText(answer), "Set-Cookie:");
      if (c != nullptr) {
         std::string v(c);
         free(c);
         static_cast<KlcClient *>(self)->cookie_ = v.substr(8, v.find(';') - 8);
      }
      return 0;
   }
   static void OnConnectError(int, AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<KlcClient *>(cd);
      self->failed_ = true;
      if (asock == self->asock_) {
         self->asock_ = nullptr;
      }
      AsyncSocket_Close(asock);
   }
   static void OnTolmError(int, AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<KlcClient *>(cd);
      self->tolmFailed_ = true;
      if (asock == self->tolm_) {
         self->tolm_ = nullptr;
      }
      AsyncSocket_Close(asock);
   }
   static void OnBackendError(int error, int, uint32_t, void *cd)
   {
      static_cast<KlcClient *>(cd)->asockErrors_.push_back(error);
   }
   KlcAsockBackendDesc Desc(AsyncSocket *asock, bool control, bool data)
   {
      KlcAsockBackendDesc d{};
      d.asock = asock;
      d.asockLock = FlarnSocket_GetLock();
      d.asockErrorCb = OnBackendError;
      d.asockErrorClientData = this;
      d.isControlAsock = control;
      d.isDataAsock = data;
      // The WebSocket's plain TCP measures nothing; Tolm has its own network statistics.
      d.isEndToEndConnection = !control;
      return d;
   }
   // Hands a connected socket to the session (the session owns it from then on).
   bool Push(AsyncSocket *asock, bool control, bool data)
   {
      AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
      KlcAsockBackendDesc d = Desc(asock, control, data);
      FlarnUnlockAll unlocked(FlarnSocket_GetLock());
      return KLCLIB_AddAsockBackend(side.session, &d) == KLC_STATUS_SUCCESS;
   }
   void Start()
   {
      if (!started_) {
         started_ = true;
         FlarnUnlockAll unlocked(FlarnSocket_GetLock());
         KLCLIB_StartSession(side.session);
      }
   }
   static void OnConnect(AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<KlcClient *>(cd);
      self->asock_ = nullptr;
      self->connected_ = true;
      const char *p = AsyncSocket_GetWebSocketProtocol(asock);
      self->protocol_ = p != nullptr ? p : "";
      if (self->side.session == nullptr) {
         KlcTransportBe be{};
         be.flags = kFlags;
         KlcSessionEvents ev = self->sessionEvents;
         KlcStatus status;
         {
            FlarnUnlockAll unlocked(FlarnSocket_GetLock());
            status = KLCLIB_OpenSession(self->side.instance, &be, self->sessionId_, 0, &ev,
                                        self->sessionEventData != nullptr
                                            ? self->sessionEventData
                                            : &self->side,
                                        {}, &self->side.session);
         }
         if (status != KLC_STATUS_SUCCESS) {
            self->failed_ = true;
            AsyncSocket_Close(asock);
            return;
         }
      }
      self->current_ = asock;
      if (!self->Push(asock, true, !self->deferStart_)) {
         self->failed_ = true;
         AsyncSocket_Close(asock);
         return;
      }
      if (!self->deferStart_) {
         self->Start();
      }
   }
   static void OnTolmConnect(AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<KlcClient *>(cd);
      // The setup message goes first; the session's bytes follow it on the same stream.
      if (AsyncSocket_Send(asock, self->setup_.data(), static_cast<int>(self->setup_.size()),
                           [](void *, int, AsyncSocket *, void *) {}, nullptr) != ASOCKERR_SUCCESS) {
         self->tolmFailed_ = true;
         return;
      }
      if (!self->pushTolm_) {
         // A receive in place makes the server's close an error here.
         AsyncSocket_Recv(asock, &self->probeByte_, 1, [](void *, int, AsyncSocket *, void *) {},
                          nullptr);
         return;
      }
      self->tolm_ = nullptr;
      if (!self->Push(asock, false, true)) {
         self->tolmFailed_ = true;
         AsyncSocket_Close(asock);
         return;
      }
      self->current_ = asock;
      self->tolmSocket_ = asock;
      self->tolmJoined_ = true;
      self->Start();
   }

   AsyncSocket *asock_ = nullptr; // a WebSocket being connected (ours until pushed)
   AsyncSocket *tolm_ = nullptr;  // a Tolm connection being made (ours until pushed)
   AsyncSocket *current_ = nullptr;
   AsyncSocketPollParams poll_{};
   std::vector<uint8_t> setup_;
   bool started_ = false;
   bool deferStart_ = false;
   bool pushTolm_ = true;
   uint8_t probeByte_ = 0;
   int32_t sessionId_;
};

} // namespace flarntest
