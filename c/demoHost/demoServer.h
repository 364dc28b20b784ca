// The demo host: the display server over this process's X display (DISPLAY) behind a Flarn
// listener on 127.0.0.1, WebSocket on TCP and Tolm on UDP. It holds one ticket at a time; a client
// that presents it gets a connection whose Flarn transport serves the ticket's Klc session. When
// that session ends the connection is torn down, when the connection ends the session is stopped,
// and either way a fresh ticket replaces the used one.
//
// Everything runs on the caller's thread through Pump; host callbacks that arrive on other
// threads are queued and handled there.
#pragma once

#include "demoCertificate.h"
#include "flarnSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct AsyncSocket;
struct MXUserRecLock;
struct VNCConnectionManagerHostEvent;

namespace demo {

// A replay served in place of the X display: its paths ("noise" alone: endless noise over the
// screens), the replay flags (timed playback at the recorded timestamps by default), a fixed
// frame rate for the fixed-rate flag and the screens (none: one of 1280x720).
struct ReplayOptions {
   std::vector<std::string> paths;
   uint32_t flags = 0x4; // vncr::kReplayTimestamps
   double framerate = 0;
   std::vector<std::pair<uint32_t, uint32_t>> screenSizes; // side by side from x 0
};

struct ServerOptions {
   std::string route = "demo"; // the path element after "/d/"
   std::string desktopName = "velkor demo";
   uint32_t maxFps = 30;
   bool tls = true;            // the WebSocket over TLS with the certificate, else plain
   bool video = false;         // software H.264 for the clients that take it
   int32_t connectionKind = 0; // VNC_CONNECTION_* of each client's connection
   bool continuity = false;    // network continuity: a dropped client may come back
   bool rfb = false;           // plain RFB clients too, on a loopback TCP port, no password
   ReplayOptions replay;       // no paths: the X display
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

   // "wss://127.0.0.1:PORT/d/ROUTE/?vauth=TICKET" (ws:// when plain) of the ticket that is
   // waiting for a client.
   std::string Url() const;
   // A further (shadow) ticket, for one connection of that kind (VNC_CONNECTION_*); its URL, or
   // "" when none could be issued. It is not replaced when its session ends.
   std::string AddTicket(int32_t connectionKind);
   uint32_t Port() const { return port_; }
   // The Tolm (UDP) port, 0 when none could be picked.
   uint32_t UdpPort() const { return udpPort_; }
   // The plain RFB listener's port (with ServerOptions::rfb), 0 without one.
   uint32_t RfbPort() const { return rfbPort_; }
   // Client sessions that came and went since Start.
   uint32_t SessionsEnded() const { return sessionsEnded_; }
   // Whether the X display failed (the display server cannot go on).
   bool DisplayFailed() const { return displayFailed_; }

   // Told of each step worth a line (a client came, left, a new ticket).
   std::function<void(const std::string &)> notice;

 private:
   struct Pending {
      enum Kind { Accepted, Closed, Dropped, ConnectionEnded, RfbAccepted } kind;
      std::string vAuth;
      uint32_t klcSessionId;
      uint64_t cnx;                 // ConnectionEnded
      AsyncSocket *asock = nullptr; // RfbAccepted
   };
   // A client's display connection and the ticket's Klc session it serves.
   struct Client {
      uint64_t cnx;
      std::string vAuth;
      uint32_t klcSessionId;
   };

   static bool OnAccept(const char *vAuth, uint32_t klcSessionId, void *self);
   // Runs under the RFB sockets' lock: the connection is made later, from the poll loop.
   static void OnRfbAccept(AsyncSocket *asock, void *self);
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
   void ConnectionEnded(uint64_t cnx);
   // The client's network failed: its connection goes, its session and ticket wait for it.
   void Dropped(const std::string &vAuth);
   // At the host's stop: ends every client's connection and Klc session (with the close
   // sequence where the client took it) and waits a moment for the sessions' closes.
   void EndSessionsInOrder();
   // Ends the client's connection and its Klc session, then as ClientGone.
   void EndClient(const Client &client);
   // Counts the end and replaces the ticket when it was the waiting one.
   void ClientGone(const std::string &vAuth, bool ours);
   // Destroys the client's display connection; false when cnx is none of ours.
   bool Teardown(uint64_t cnx);
   bool StartRfb(std::string *error);
   // An accepted RFB socket becomes a connection of the display server.
   void AdmitRfb(AsyncSocket *asock);
   // Destroys an RFB client's connection and closes its socket; false when cnx is none of them.
   bool TeardownRfb(uint64_t cnx);
   bool IssueTicket();
   // Issues the next ticket once the used one is gone; tells the outcome.
   void ReplaceTicket();
   void Tell(const std::string &line) const;

   ServerOptions options_;
   std::vector<const char *> replayPaths_; // what the manager's block points at
   FlarnSocketContext *ctx_ = nullptr;
   bool managerUp_ = false;
   uint32_t port_ = 0;
   uint32_t udpPort_ = 0;
   std::string vAuth_;
   std::optional<std::chrono::steady_clock::time_point> ticketDue_; // when the used one went
   uint32_t sessionsEnded_ = 0;
   std::vector<Client> clients_;
   std::map<std::string, int32_t> extraTickets_; // ticket to connection kind
   MXUserRecLock *rfbLock_ = nullptr;            // the RFB sockets' lock
   AsyncSocket *rfbListener_ = nullptr;
   uint32_t rfbPort_ = 0;
   std::map<uint64_t, AsyncSocket *> rfbClients_; // connection to its socket
   uint32_t rfbAccepted_ = 0;
   std::set<std::string> waiting_; // tickets whose dropped client may come back
   std::mutex lock_;               // guards pending_
   std::vector<Pending> pending_;
   static std::atomic<bool> displayFailed_;
};

} // namespace demo
