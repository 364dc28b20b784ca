// The client end of a Klc session through the Flarn listener, for tests and benchmarks: our
// WebSocket client, and a client session on the caller's Klc instance whose transport moves to
// each new connection (so a reconnect continues the same session). Runs on the caller's poll.
#pragma once

#include "flarnKlcBackend.h"
#include "flarnSocketUtil.h"
#include "klcSessionEnv.h"
#include "webSocket.h"

#include <string>
#include <sys/socket.h>

namespace flarntest {

inline const char *const kKlcClientProtocols[] = {"velkor-klc.2", "velkor-klc", nullptr};

class KlcClient {
 public:
   explicit KlcClient(int32_t sessionId) : sessionId_(sessionId) {}
   ~KlcClient()
   {
      if (asock_ != nullptr && !handedOver_) {
         AsyncSocket_SetErrorFn(asock_, nullptr, nullptr);
         AsyncSocket_Close(asock_);
      }
      if (backend_ != nullptr) {
         FlarnKlcBackend_Release(backend_);
      }
   }
   // Connects to url; the first connect opens and starts the client session.
   bool Connect(const std::string &url)
   {
      connected_ = false;
      WebSocketConnectArgs args;
      AsyncSocketInitWebSocketConnectArgs(&args);
      args.url = url.c_str();
      args.protocols = kKlcClientProtocols;
      args.connectFn = OnConnect;
      args.connectClientData = this;
      poll_ = {0, FlarnSocket_GetLock(), POLL_CS_MAIN, nullptr};
      args.pollParams = &poll_;
      args.upgradeResponseHook = OnAnswer;
      args.hookClientData = this;
      int err = 0;
      args.outError = &err;
      handedOver_ = false;
      asock_ = AsyncSocketConnectWebSocketHelper(&args);
      if (asock_ != nullptr) {
         AsyncSocket_SetErrorFn(asock_, OnConnectError, this);
      }
      return asock_ != nullptr;
   }
   // Cuts the current connection under both ends, as a network failure would.
   void Cut() { shutdown(AsyncSocket_GetFd(asock_), SHUT_RDWR); }

   KlcSide side;
   bool connected_ = false;
   bool failed_ = false;
   std::string cookie_;

 private:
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
   static void OnConnectError(int, AsyncSocket *, void *self)
   {
      static_cast<KlcClient *>(self)->failed_ = true;
   }
   static void OnSocketError(int, AsyncSocket *, uint32_t, const FlarnKlcOwner *) {}
   static void OnConnect(AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<KlcClient *>(cd);
      self->connected_ = true;
      if (self->backend_ == nullptr) {
         KlcTransportBe be;
         self->backend_ = FlarnKlcBackend_Create(FlarnSocket_GetLock(), 0, FlarnKlcOwner{}, &be);
         KlcSessionEvents ev = KlcSide::sessionEvents();
         if (KLCLIB_OpenSession(self->side.instance, &be, self->sessionId_, 0, &ev, &self->side, {},
                                &self->side.session) != KLC_STATUS_SUCCESS) {
            self->failed_ = true;
            return;
         }
         FlarnKlcBackend_BindSession(self->backend_, self->side.session, self->sessionId_);
      }
      FlarnKlcBackendDesc desc{};
      desc.asock = asock;
      desc.asockErrorCb = OnSocketError;
      desc.isControlAsock = true;
      if (FlarnKlcBackend_Add(self->backend_, &desc) != KLC_STATUS_SUCCESS) {
         self->failed_ = true;
         return;
      }
      self->handedOver_ = true;
      if (!self->started_) {
         self->started_ = true;
         KLCLIB_StartSession(self->side.session);
      }
   }

   FlarnKlcBackend *backend_ = nullptr;
   AsyncSocket *asock_ = nullptr;
   AsyncSocketPollParams poll_{};
   bool started_ = false;
   bool handedOver_ = false; /* the socket belongs to the session transport */
   int32_t sessionId_;
};

} // namespace flarntest
