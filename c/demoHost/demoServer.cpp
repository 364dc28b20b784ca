#include "demoServer.h"

#include "asyncsocket.h"
#include "replayConfig.h"
#include "userlock.h"
#include "vlkPoll.h"
#include "vncConnectionManager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace demo {

std::atomic<bool> Server::displayFailed_{false};

namespace {

// The one server of the process: the manager's host events carry no client data.
Server *gServer = nullptr;

constexpr int32_t kInvalidatedByHost = 2;
// The transport's reason of a connection that failed while its session waits for the client.
constexpr int32_t kReasonNetworkFailure = 4;
constexpr int32_t kStopForced = 1; // the Klc session is closed at once
// The reason of a session the host ends in order (ZNXCONNECT_SERVER_DISCONNECTED): where the
// client took the Klc close sequence, the session closes with it, which tells the client.
constexpr int32_t kStopHostEnded = 6;
constexpr auto kCloseSequenceWait = std::chrono::milliseconds(1500);
constexpr int32_t kUdpPortRange = 16;
constexpr auto kTicketWait = std::chrono::seconds(10);

// A UDP port of 127.0.0.1 that was free a moment ago, or 0.
uint32_t freeUdpPort()
{
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   uint32_t port = 0;
   if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
   }
   if (fd >= 0) {
      close(fd);
   }
   // The range above it must stay within the port numbers.
   return port != 0 && port + kUdpPortRange <= 65535 ? port : 0;
}

} // namespace

Server::~Server()
{
   Stop();
}

namespace {

// The replay fields of the manager's block: the back end reads them at these offsets of its
// record, which holds the block's bytes from 272 on at 48.
void setReplay(const ReplayOptions &r, std::vector<const char *> &paths,
               VNCConnectionManagerConfig *cmgr)
{
   if (r.paths.empty()) {
      return;
   }
   cmgr->replay = 1;
   paths.clear();
   for (const std::string &p : r.paths) {
      paths.push_back(p.c_str());
   }
   auto put = [cmgr](size_t recordOffset, const auto &value) {
      memcpy(cmgr->hostSettings272 + (recordOffset - vncr::kReplayPathCountOffset), &value,
             sizeof value);
   };
   put(vncr::kReplayPathCountOffset, static_cast<int32_t>(paths.size()));
   put(vncr::kReplayPathsOffset, paths.data());
   put(vncr::kReplayFramerateOffset, r.framerate);
   put(vncr::kReplayFlagsOffset, r.flags);
   int32_t left = 0;
   const size_t screens = std::min<size_t>(r.screenSizes.size(), VNC_SERVEROS_MAX_SCREENS);
   for (size_t i = 0; i < screens; i++) {
      const int32_t w = static_cast<int32_t>(r.screenSizes[i].first);
      const vncr::TopologyRect rect = {left, 0, left + w,
                                       static_cast<int32_t>(r.screenSizes[i].second)};
      put(vncr::kReplayRectsOffset + sizeof rect * i, rect);
      left += w;
   }
   put(vncr::kReplayRectCountOffset, static_cast<int32_t>(screens));
}

} // namespace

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
   cmgr.recordingFps = options_.maxFps;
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
   // The same rate is the floor of the channel's estimate: on an idle loopback link the channel
   // estimates 20 kB/s, and the frame scheduler then held each frame for its predecessor's bytes
   // at that rate until new statistics came back: a 60 Hz scroll lost a sixth of its frames in
   // such stretches.
   dynamic.minBandwidth = dynamic.maxBandwidth;
   dynamic.encoderGlobalQualityLevel = 1;
   // The region encoders: the Flarn codec for viewers that take it, else the adaptive encoder
   // (solid fills, JPEG and PNG tight rectangles, refined later by boost frames); the static
   // encoder's raw rectangles only for viewers that take none of these.
   // The codec runs with all its tools (palettes, skips, slices side by side, the block cache
   // shared by the slices, which lives in the update cache).
   dynamic.allowFlarnCodec = 1;
   dynamic.flarnAllowICH = 1;
   dynamic.flarnAllowSkipOne = 1;
   dynamic.allowFlarnMultislice = 1;
   dynamic.allowFlarnDynamicSlices = 1;
   dynamic.allowFlarnSharedCache = 1;
   dynamic.useUpdateCache = 1;
   // The cache's size follows the desktop's area within what the viewer offers; it shrinks only
   // when memory runs short (above 90 % in use), to half.
   dynamic.updateCacheSizeKB = -1;
   dynamic.updateCacheEntries = 64;
   dynamic.cacheMemoryThreshold = 90;
   dynamic.cacheMemoryFactor = 50;
   dynamic.allowAdaptive = 1;
   dynamic.adaptiveSolidFill = 1;
   // Scrolled and moved areas go to viewers without the Flarn codec as copies (CopyRect) found
   // by blit detection, instead of coding them again as JPEG: a scrolling 1080p terminal took
   // 0.53 cores for 22 updates/s of 1.4 MB, and holds 30/s at a third of that with copies. The
   // search runs each frame while one succeeded or the user acted within the last 2 seconds
   // (the quality record's blit search policy, its seventh byte), else every 2 seconds.
   dynamic.adaptiveBlitDetect = 1;
   dynamic.quality[6] = 2;
   dynamic.boostFrames = 1;
   if (options_.video) {
      dynamic.allowH264 = 1;
      dynamic.allowSoftwareH264 = 1;
   }
   setReplay(options_.replay, replayPaths_, &cmgr);
   VNCConnectionManager_Init(OnHostEvent, OnDisplayFatal, &cmgr, &server, &dynamic);
   managerUp_ = true;

   FlarnSocketStartParams params{};
   // Without network continuity a session ends with its connection; the next client gets a new
   // ticket.
   params.ncEnabled = options_.continuity ? 1 : 0;
   // With it a client's own close ends its session at once (the Klc close sequence), which
   // otherwise looks like a failed network.
   params.closeSeqEnabled = options_.continuity ? 1 : 0;
   params.cookieExpirySec = 60;
   params.cookieCheckIntervalMs = 1000;
   snprintf(params.thumbprint, sizeof params.thumbprint, "%s", cert.Thumbprint().c_str());
   snprintf(params.thumbprint256, sizeof params.thumbprint256, "%s", cert.Thumbprint256().c_str());
   snprintf(params.serverIp, sizeof params.serverIp, "127.0.0.1");
   // The Tolm listener, always over TLS with the certificate (also behind a front proxy, whose
   // relay carries the datagrams to it unopened), on the first free UDP port of a range of
   // loopback ports from one the kernel had free.
   params.udpEnabled = 1;
   params.fecTls = 1;
   params.udpPort = freeUdpPort();
   udpPort_ = params.udpPort;
   port_ = 0;
   ctx_ = FlarnSocket_Start(cert.Context(), options_.tls, "127.0.0.1", &port_, &udpPort_,
                            params.udpPort != 0 ? kUdpPortRange : -1, &params, OnAccept, OnClosed,
                            OnStarted, OnInvalidated, this);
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
   if (options_.rfb && !StartRfb(error)) {
      Stop();
      return false;
   }
   return true;
}

bool Server::StartRfb(std::string *error)
{
   rfbLock_ = MXUser_CreateRecLock("demoRfbSockets", 0);
   AsyncSocketPollParams params = {0, rfbLock_, POLL_CS_MAIN, nullptr};
   int status = 0;
   MXUser_AcquireRecLock(rfbLock_);
   rfbListener_ = AsyncSocket_Listen("127.0.0.1", 0, OnRfbAccept, this, &params, &status);
   rfbPort_ = rfbListener_ != nullptr ? AsyncSocket_GetPort(rfbListener_) : 0;
   MXUser_ReleaseRecLock(rfbLock_);
   if (rfbListener_ == nullptr) {
      *error = "the RFB listener did not start on 127.0.0.1 (error " + std::to_string(status) + ")";
      return false;
   }
   return true;
}

void Server::OnRfbAccept(AsyncSocket *asock, void *self)
{
   static_cast<Server *>(self)->Queue({Pending::RfbAccepted, "", 0, 0, asock});
}

void Server::AdmitRfb(AsyncSocket *asock)
{
   // Each RFB client is a primary connection of its own, named for the log.
   const std::string name = "rfb" + std::to_string(++rfbAccepted_);
   const uint64_t cnx =
       VNCConnectionManager_CreateConnection(name.c_str(), this, 0, nullptr, 0, nullptr, 0);
   if (cnx == 0) {
      MXUser_AcquireRecLock(rfbLock_);
      AsyncSocket_Close(asock);
      MXUser_ReleaseRecLock(rfbLock_);
      Tell("an RFB client came but no connection could be made");
      return;
   }
   rfbClients_[cnx] = asock;
   if (!VNCConnectionManager_RegisterSocketTransport(cnx, true, rfbLock_, asock)) {
      TeardownRfb(cnx);
      Tell("an RFB client came but its socket could not be served");
      return;
   }
   Tell("RFB client connected (" + name + ")");
}

bool Server::TeardownRfb(uint64_t cnx)
{
   const auto it = rfbClients_.find(cnx);
   if (it == rfbClients_.end()) {
      return false;
   }
   AsyncSocket *asock = it->second;
   rfbClients_.erase(it);
   MXUserRecLock *lock = nullptr;
   AsyncSocket *registered = nullptr;
   VNCConnectionManager_UnregisterSocketTransport(cnx, &lock, &registered);
   MXUser_AcquireRecLock(rfbLock_);
   AsyncSocket_Close(asock);
   MXUser_ReleaseRecLock(rfbLock_);
   VNCConnectionManager_DestroyConnection(cnx, nullptr);
   return true;
}

void Server::Stop()
{
   EndSessionsInOrder();
   while (!clients_.empty()) {
      Teardown(clients_.back().cnx);
   }
   while (!rfbClients_.empty()) {
      TeardownRfb(rfbClients_.begin()->first);
   }
   if (rfbListener_ != nullptr) {
      MXUser_AcquireRecLock(rfbLock_);
      AsyncSocket_Close(rfbListener_);
      MXUser_ReleaseRecLock(rfbLock_);
      rfbListener_ = nullptr;
      rfbPort_ = 0;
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
   if (rfbLock_ != nullptr) {
      MXUser_DestroyRecLock(rfbLock_);
      rfbLock_ = nullptr;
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
   if (ticketDue_) {
      ReplaceTicket();
   }
}

std::string Server::AddTicket(int32_t connectionKind)
{
   // Beside the primary ticket only a shadow one can be had.
   char *vAuth = nullptr;
   if (!FlarnSocket_HandleNewAuthRequest(true, ctx_, nullptr, &vAuth)) {
      return "";
   }
   const std::string ticket = vAuth;
   free(vAuth);
   extraTickets_[ticket] = connectionKind;
   return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
          "/d/" + options_.route + "/?vauth=" + ticket;
}

std::string Server::Url() const
{
   return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
          "/d/" + options_.route + "/?vauth=" + vAuth_;
}

void Server::Tell(const std::string &line) const
{
   if (notice) {
      notice(line);
   }
}

void Server::ReplaceTicket()
{
   if (IssueTicket()) {
      ticketDue_.reset();
      Tell("client left; the next client connects to " + Url());
   } else if (std::chrono::steady_clock::now() - *ticketDue_ > kTicketWait) {
      ticketDue_.reset();
      Tell("client left; no new ticket could be issued");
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

void Server::EndSessionsInOrder()
{
   if (ctx_ == nullptr || clients_.empty()) {
      return;
   }
   std::set<uint32_t> open;
   const std::vector<Client> ending = clients_;
   for (const Client &c : ending) {
      Teardown(c.cnx);
   }
   for (const Client &c : ending) {
      if (FlarnSocket_StopKlcSession(ctx_, c.klcSessionId, c.vAuth.c_str(), kStopHostEnded) == 0) {
         open.insert(c.klcSessionId);
      }
   }
   const auto end = std::chrono::steady_clock::now() + kCloseSequenceWait;
   while (!open.empty() && std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      std::lock_guard<std::mutex> g(lock_);
      for (const Pending &p : pending_) {
         if (p.kind == Pending::Closed || p.kind == Pending::Dropped) {
            open.erase(p.klcSessionId);
         }
      }
   }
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
      } else if (p.kind == Pending::RfbAccepted) {
         AdmitRfb(p.asock);
      } else if (p.kind == Pending::Closed) {
         SessionOver(p.vAuth);
      } else if (p.kind == Pending::Dropped) {
         Dropped(p.vAuth);
      } else {
         ConnectionEnded(p.cnx);
      }
   }
}

// The manager is called from the poll loop, never inside a Flarn callback: its lock comes before
// the transport's, which the Klc callbacks may hold.
void Server::Admit(const Pending &p)
{
   const bool back = waiting_.erase(p.vAuth) != 0;
   const auto extra = extraTickets_.find(p.vAuth);
   const int32_t kind = extra != extraTickets_.end() ? extra->second : options_.connectionKind;
   uint64_t cnx =
       VNCConnectionManager_CreateConnection(p.vAuth.c_str(), this, kind, nullptr, 0, nullptr, 0);
   const Client client{cnx, p.vAuth, p.klcSessionId};
   if (cnx == 0) {
      Tell("a client came but no connection could be made");
      EndClient(client);
      return;
   }
   clients_.push_back(client);
   if (!VNCConnectionManager_RegisterFlarnTransport(cnx, "flarn", nullptr, p.klcSessionId)) {
      Tell("a client came but its display channels could not be served");
      EndClient(client);
      return;
   }
   Tell(std::string(back ? "client came back with its cookie" : "client connected") + " (session " +
        std::to_string(p.klcSessionId) + ")");
}

// The listener may tell of one session's end more than once (its connection, then its Klc
// session): only the first counts.
void Server::SessionOver(const std::string &vAuth)
{
   uint64_t cnx = VNCConnectionManager_GetConnectionFromVauth(vAuth.c_str());
   ClientGone(vAuth, cnx != 0 && Teardown(cnx));
}

// The display server ended the connection (a protocol error, a failed or closed channel, a
// client that did not set its channels up in time): the ticket's Klc session ends with it, and the
// client with both.
void Server::ConnectionEnded(uint64_t cnx)
{
   if (TeardownRfb(cnx)) {
      Tell("RFB client left");
      return;
   }
   auto it = std::find_if(clients_.begin(), clients_.end(),
                          [cnx](const Client &c) { return c.cnx == cnx; });
   if (it == clients_.end()) {
      return;
   }
   // With network continuity the display channels close when the client's network fails, before
   // the transport tells of the failure: the session and its ticket wait for the client.
   if (options_.continuity && FlarnSocket_IsNegotiatedNCEnabled(ctx_, it->vAuth.c_str())) {
      Dropped(it->vAuth);
      return;
   }
   EndClient(Client(*it));
}

void Server::Dropped(const std::string &vAuth)
{
   const uint64_t cnx = VNCConnectionManager_GetConnectionFromVauth(vAuth.c_str());
   if (cnx != 0) {
      Teardown(cnx);
   }
   if (waiting_.insert(vAuth).second) {
      Tell("client dropped; its session waits for it to come back with its cookie");
   }
}

void Server::EndClient(const Client &client)
{
   Teardown(client.cnx);
   FlarnSocket_StopKlcSession(ctx_, client.klcSessionId, client.vAuth.c_str(), kStopForced);
   ClientGone(client.vAuth, true);
}

void Server::ClientGone(const std::string &vAuth, bool ours)
{
   ours = waiting_.erase(vAuth) != 0 || ours;
   if ((vAuth != vAuth_ && !ours) || (ticketDue_ && vAuth == vAuth_)) {
      return; // another client's end, or this one's told already
   }
   sessionsEnded_++;
   if (vAuth == vAuth_) {
      FlarnSocket_InvalidateAuth(vAuth_.c_str(), ctx_, kInvalidatedByHost);
      // The listener drops the old ticket once its Klc session is gone, which can come later:
      // until then no new one is issued, and Pump tries again.
      ticketDue_ = std::chrono::steady_clock::now();
      ReplaceTicket();
   } else {
      Tell("client left");
   }
}

bool Server::Teardown(uint64_t cnx)
{
   auto it = std::find_if(clients_.begin(), clients_.end(),
                          [cnx](const Client &c) { return c.cnx == cnx; });
   if (it == clients_.end()) {
      return false;
   }
   clients_.erase(it);
   VNCConnectionManager_UnregisterFlarnTransport(cnx);
   VNCConnectionManager_DestroyConnection(cnx, nullptr);
   return true;
}

bool Server::OnAccept(const char *vAuth, uint32_t klcSessionId, void *self)
{
   static_cast<Server *>(self)->Queue({Pending::Accepted, vAuth, klcSessionId, 0, nullptr});
   return true;
}

void Server::OnClosed(const char *vAuth, uint32_t klcSessionId, bool abnormal, int32_t reason,
                      void *self)
{
   auto *server = static_cast<Server *>(self);
   const bool dropped = server->options_.continuity && abnormal && reason == kReasonNetworkFailure;
   server->Queue({dropped ? Pending::Dropped : Pending::Closed, vAuth, klcSessionId, 0, nullptr});
}

void Server::OnStarted(const char *, void *) {}

void Server::OnInvalidated(const char *, int32_t, void *) {}

void Server::OnHostEvent(VNCConnectionManagerHostEvent *event)
{
   Server *server = gServer;
   if (server != nullptr &&
       (event->type == VNC_CMGR_EVENT_STOPPED || event->type == VNC_CMGR_EVENT_DESTROY_REQUESTED)) {
      server->Queue({Pending::ConnectionEnded, "", 0, event->cnx, nullptr});
   }
   free(event);
}

void Server::OnDisplayFatal()
{
   displayFailed_ = true;
}

} // namespace demo
