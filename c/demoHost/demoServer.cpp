#include "demoServer.h"

#include "vlkPoll.h"
#include "vncConnectionManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace demo {

std::atomic<bool> Server::displayFailed_{false};

namespace {

// The one server of the process: the manager's host events carry no client data.
Server *gServer = nullptr;

constexpr int32_t kKindPrimary = 0;
constexpr int32_t kInvalidatedByHost = 2;

} // namespace

Server::~Server()
{
   Stop();
}

bool Server::Start(const Certificate &cert, std::string *error)
{
   if (gServer != nullptr) {
      *error = "a demo server is already running";
      return false;
   }
   gServer = this;
   displayFailed_ = false;

   VNCConnectionManagerConfig cmgr{};
   cmgr.desktopName = options_.desktopName.c_str();
   cmgr.typematicA = 500;
   cmgr.typematicB = 30;
   cmgr.threadPools = 1;
   cmgr.poolThreadsPerCpu = 0.5;
   cmgr.poolMin = 1;
   cmgr.poolMax = 4;
   VNCServerConfig server{};
   server.asyncUpdates = 1;
   server.topologyMessages = 1;
   server.closeMessage = 1;
   server.heartbeats = 1;
   VNCHostDynamicConfig dynamic{};
   dynamic.maxFPS = options_.maxFps;
   // The demo serves the loopback link: its cap is the maximum bandwidth. A budget per megapixel
   // (6200 kbit/s, a wide-area link's) holds a full refresh in raw pixels, all a lossless-only
   // viewer takes, for seconds: 8.3 MB of a 1920x1080 screen is 5 s of its 12.9 Mbit/s, and a
   // layout change refreshes every screen, so a watching viewer froze after a monitor came.
   dynamic.maxBandwidthKbpsPerMegaPixelSlope = 0;
   dynamic.maxBandwidth = 100000000;
   dynamic.encoderGlobalQualityLevel = 1;
   // The region encoders: the Flarn codec for viewers that take it, else the adaptive encoder
   // (solid fills, JPEG and PNG tight rectangles, refined later by boost frames); the static
   // encoder's raw rectangles only for viewers that take none of these.
   dynamic.allowFlarnCodec = 1;
   dynamic.allowAdaptive = 1;
   dynamic.adaptiveSolidFill = 1;
   dynamic.boostFrames = 1;
   VNCConnectionManager_Init(OnHostEvent, OnDisplayFatal, &cmgr, &server, &dynamic);
   managerUp_ = true;

   FlarnSocketStartParams params{};
   params.ncEnabled = 0; // a session ends with its connection; the next client gets a new ticket
   params.cookieExpirySec = 60;
   params.cookieCheckIntervalMs = 1000;
   snprintf(params.thumbprint, sizeof params.thumbprint, "%s", cert.Thumbprint().c_str());
   snprintf(params.thumbprint256, sizeof params.thumbprint256, "%s", cert.Thumbprint256().c_str());
   snprintf(params.serverIp, sizeof params.serverIp, "127.0.0.1");
   uint32_t udpPort = 0;
   port_ = 0;
   ctx_ = FlarnSocket_Start(cert.Context(), true, "127.0.0.1", &port_, &udpPort, -1, &params,
                            OnAccept, OnClosed, OnStarted, OnInvalidated, this);
   if (ctx_ == nullptr) {
      *error = "the Flarn listener did not start on 127.0.0.1";
      Stop();
      return false;
   }
   if (!IssueTicket()) {
      *error = "no ticket could be issued";
      Stop();
      return false;
   }
   return true;
}

void Server::Stop()
{
   for (uint64_t cnx : std::vector<uint64_t>(connections_)) {
      Teardown(cnx);
   }
   if (ctx_ != nullptr) {
      FlarnSocket_Stop(ctx_);
      ctx_ = nullptr;
   }
   if (managerUp_) {
      // Let the transports' last callbacks run before the manager goes.
      for (int i = 0; i < 20; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
      }
      VNCConnectionManager_Exit();
      managerUp_ = false;
   }
   {
      std::lock_guard<std::mutex> g(lock_);
      pending_.clear();
   }
   if (gServer == this) {
      gServer = nullptr;
   }
}

void Server::Pump(int timeoutUs)
{
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, timeoutUs);
   HandlePending();
}

std::string Server::Url() const
{
   return "wss://127.0.0.1:" + std::to_string(port_) + "/d/" + options_.route + "/?vauth=" + vAuth_;
}

void Server::Tell(const std::string &line) const
{
   if (notice) {
      notice(line);
   }
}

bool Server::IssueTicket()
{
   char *vAuth = nullptr;
   if (!FlarnSocket_HandleNewAuthRequest(false, ctx_, nullptr, &vAuth)) {
      return false;
   }
   vAuth_ = vAuth;
   free(vAuth);
   return true;
}

void Server::Queue(Pending p)
{
   std::lock_guard<std::mutex> g(lock_);
   pending_.push_back(std::move(p));
}

void Server::HandlePending()
{
   std::vector<Pending> work;
   {
      std::lock_guard<std::mutex> g(lock_);
      work.swap(pending_);
   }
   for (const Pending &p : work) {
      if (p.kind == Pending::Accepted) {
         Admit(p);
      } else {
         SessionOver(p.vAuth);
      }
   }
}

// The manager is called from the poll loop, never inside a Flarn callback: its lock comes before
// the transport's, which the Klc callbacks may hold.
void Server::Admit(const Pending &p)
{
   uint64_t cnx = VNCConnectionManager_CreateConnection(p.vAuth.c_str(), this, kKindPrimary,
                                                        nullptr, 0, nullptr, 0);
   if (cnx == 0) {
      Tell("a client came but no connection could be made");
      FlarnSocket_StopKlcSession(ctx_, p.klcSessionId, p.vAuth.c_str(), 0);
      return;
   }
   connections_.push_back(cnx);
   if (!VNCConnectionManager_RegisterFlarnTransport(cnx, "flarn", nullptr, p.klcSessionId)) {
      Tell("a client came but its display channels could not be served");
      Teardown(cnx);
      FlarnSocket_StopKlcSession(ctx_, p.klcSessionId, p.vAuth.c_str(), 0);
      return;
   }
   Tell("client connected (session " + std::to_string(p.klcSessionId) + ")");
}

// The listener may tell of one session's end more than once (its connection, then its Klc
// session): only the first counts.
void Server::SessionOver(const std::string &vAuth)
{
   uint64_t cnx = VNCConnectionManager_GetConnectionFromVauth(vAuth.c_str());
   const bool ours =
       cnx != 0 && std::find(connections_.begin(), connections_.end(), cnx) != connections_.end();
   if (ours) {
      Teardown(cnx);
   }
   if (vAuth != vAuth_ && !ours) {
      return;
   }
   sessionsEnded_++;
   if (vAuth == vAuth_) {
      FlarnSocket_InvalidateAuth(vAuth_.c_str(), ctx_, kInvalidatedByHost);
      if (IssueTicket()) {
         Tell("client left; the next client connects to " + Url());
      } else {
         Tell("client left; no new ticket could be issued");
      }
   } else {
      Tell("client left");
   }
}

void Server::Teardown(uint64_t cnx)
{
   auto it = std::find(connections_.begin(), connections_.end(), cnx);
   if (it == connections_.end()) {
      return;
   }
   connections_.erase(it);
   VNCConnectionManager_UnregisterFlarnTransport(cnx);
   VNCConnectionManager_DestroyConnection(cnx, nullptr);
}

bool Server::OnAccept(const char *vAuth, uint32_t klcSessionId, void *self)
{
   static_cast<Server *>(self)->Queue({Pending::Accepted, vAuth, klcSessionId});
   return true;
}

void Server::OnClosed(const char *vAuth, uint32_t klcSessionId, bool, int32_t, void *self)
{
   static_cast<Server *>(self)->Queue({Pending::Closed, vAuth, klcSessionId});
}

void Server::OnStarted(const char *, void *) {}

void Server::OnInvalidated(const char *, int32_t, void *) {}

void Server::OnHostEvent(VNCConnectionManagerHostEvent *event)
{
   Server *server = gServer;
   if (server != nullptr &&
       (event->type == VNC_CMGR_EVENT_STOPPED || event->type == VNC_CMGR_EVENT_DESTROY_REQUESTED)) {
      server->Teardown(event->cnx);
   }
   free(event);
}

void Server::OnDisplayFatal()
{
   displayFailed_ = true;
}

} // namespace demo
