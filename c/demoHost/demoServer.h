// The demo host: the display server over this process's X display (DISPLAY) behind a Flarn
// listener on 127.0.0.1. It holds one ticket at a time; a client that presents it gets a
// connection whose Flarn transport serves the ticket's Klc session. When that session ends the
// connection is torn down and a fresh ticket replaces the used one.
//
// Everything runs on the caller's thread through Pump; host callbacks that arrive on other
// threads are queued and handled there.
#pragma once

#include "demoCertificate.h"
#include "flarnSocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct VNCConnectionManagerHostEvent;

namespace demo {

struct ServerOptions {
   std::string route = "demo"; // the path element after "/d/"
   std::string desktopName = "velkor demo";
   uint32_t maxFps = 30;
};

class Server {
 public:
   explicit Server(ServerOptions options) : options_(std::move(options)) {}
   ~Server();
   Server(const Server &) = delete;
   Server &operator=(const Server &) = delete;

   // Starts the display server and the listener over cert and issues the first ticket; false
   // with *error set when any of them fails. One Server per process.
   bool Start(const Certificate &cert, std::string *error);
   // Stops every connection, the listener and the display server.
   void Stop();

   // One poll pass of at most timeoutUs, then the queued host callbacks.
   void Pump(int timeoutUs);

   // "wss://127.0.0.1:PORT/d/ROUTE/?vauth=TICKET" of the ticket that is waiting for a client.
   std::string Url() const;
   uint32_t Port() const { return port_; }
   // Client sessions that came and went since Start.
   uint32_t SessionsEnded() const { return sessionsEnded_; }
   // Whether the X display failed (the display server cannot go on).
   bool DisplayFailed() const { return displayFailed_; }

   // Told of each step worth a line (a client came, left, a new ticket).
   std::function<void(const std::string &)> notice;

 private:
   struct Pending {
      enum Kind { Accepted, Closed } kind;
      std::string vAuth;
      uint32_t klcSessionId;
   };

   static bool OnAccept(const char *vAuth, uint32_t klcSessionId, void *self);
   static void OnClosed(const char *vAuth, uint32_t klcSessionId, bool abnormal, int32_t reason,
                        void *self);
   static void OnStarted(const char *vAuth, void *self);
   static void OnInvalidated(const char *vAuth, int32_t reason, void *self);
   static void OnHostEvent(VNCConnectionManagerHostEvent *event);
   static void OnDisplayFatal();

   void Queue(Pending p);
   void HandlePending();
   void Admit(const Pending &p);
   void SessionOver(const std::string &vAuth);
   void Teardown(uint64_t cnx);
   bool IssueTicket();
   void Tell(const std::string &line) const;

   ServerOptions options_;
   FlarnSocketContext *ctx_ = nullptr;
   bool managerUp_ = false;
   uint32_t port_ = 0;
   std::string vAuth_;
   uint32_t sessionsEnded_ = 0;
   std::vector<uint64_t> connections_;
   std::mutex lock_; // guards pending_
   std::vector<Pending> pending_;
   static std::atomic<bool> displayFailed_;
};

} // namespace demo
