// A relay of the test tree between a Tolm connection and a TCP one, on the poll loop: either a
// Tolm listener whose connections are carried on to a TCP port, or a TCP listener whose
// connections are carried on over Tolm. Every received piece is copied and sent on; the first
// error on either side ends the pair.
#pragma once

#include "asyncsocket.h"
#include "fecAsyncSocket.h"
#include "tolmReset.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

class TolmBridge {
 public:
   enum class Kind { TolmToTcp, TcpToTolm };

   // Listens on 127.0.0.1 (Tolm or TCP by kind) and carries connections on to targetPort.
   TolmBridge(Kind kind, int targetPort) : kind_(kind), target_(targetPort)
   {
      int err = 0;
      listener_ = kind == Kind::TolmToTcp
                      ? FECAsyncSocket_Listen("127.0.0.1", 0, onAccept, this, nullptr, false,
                                              nullptr, nullptr, &err)
                      : AsyncSocket_Listen("127.0.0.1", 0, onAccept, this, nullptr, &err);
   }
   ~TolmBridge()
   {
      for (auto &c : conns_) {
         c->closeBoth();
      }
      if (listener_ != nullptr) {
         AsyncSocket_Close(listener_);
      }
   }
   int port() const { return listener_ != nullptr ? AsyncSocket_GetPort(listener_) : -1; }
   size_t connections() const { return conns_.size(); }

 private:
   struct Conn;
   struct Side {
      Conn *conn;
      AsyncSocket *sock = nullptr;
      Side *other = nullptr;
      std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
   };
   struct Conn {
      Side a{this}; // the accepted side
      Side b{this}; // the side the bridge connected
      bool up = false;
      bool down = false;
      void closeBoth()
      {
         for (Side *s : {&a, &b}) {
            if (s->sock != nullptr) {
               tolmReset(s->sock);
               AsyncSocket_Close(s->sock);
               s->sock = nullptr;
            }
         }
      }
   };

   static void onSent(void *buf, int, AsyncSocket *, void *) { free(buf); }
   static void onRecv(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *side = static_cast<Side *>(cd);
      if (side->other->sock == nullptr || len <= 0) {
         return;
      }
      void *copy = malloc(static_cast<size_t>(len));
      memcpy(copy, buf, static_cast<size_t>(len));
      if (AsyncSocket_Send(side->other->sock, copy, len, onSent, nullptr) != ASOCKERR_SUCCESS) {
         free(copy);
      }
   }
   static void onError(int, AsyncSocket *, void *cd)
   {
      Conn *c = static_cast<Side *>(cd)->conn;
      c->down = true;
      c->closeBoth();
   }
   static void startSide(Side *s)
   {
      AsyncSocket_SetErrorFn(s->sock, onError, s);
      AsyncSocket_RecvPartial(s->sock, s->buf.data(), static_cast<int>(s->buf.size()), onRecv, s);
   }
   static void onConnected(AsyncSocket *, void *cd)
   {
      auto *c = static_cast<Conn *>(cd);
      c->up = true;
      startSide(&c->a);
      startSide(&c->b);
   }
   static void onAccept(AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<TolmBridge *>(cd);
      self->conns_.push_back(std::make_unique<Conn>());
      Conn *c = self->conns_.back().get();
      c->a.sock = asock;
      c->a.other = &c->b;
      c->b.other = &c->a;
      int err = 0;
      const auto port = static_cast<unsigned>(self->target_);
      c->b.sock = self->kind_ == Kind::TolmToTcp
                      ? AsyncSocket_Connect("127.0.0.1", port, onConnected, c, 0, nullptr, &err)
                      : FECAsyncSocket_Connect("127.0.0.1", port, onConnected, c, 0, nullptr,
                                               false, nullptr, nullptr, 5, nullptr, 0, nullptr,
                                               &err);
      if (c->b.sock != nullptr) {
         AsyncSocket_SetErrorFn(c->b.sock, onError, &c->b);
      }
      AsyncSocket_SetErrorFn(c->a.sock, onError, &c->a);
   }

   Kind kind_;
   int target_;
   AsyncSocket *listener_ = nullptr;
   std::vector<std::unique_ptr<Conn>> conns_;
};
