// Doubles for the display-server tests: a fake server OS (the 46-slot table over a synthetic
// screen with scripted damage, a 32-bit frame and a topology), and a display host that drives the
// connection manager the way the host program does, on the test thread's poll loop: it accepts
// loopback TCP connections and hands each to the socket transport, and on STOPPED or
// DESTROY_REQUESTED unregisters the transport and destroys the connection.
#pragma once

#include "asyncsocket.h"
#include "d3des.h"
#include "userlock.h"
#include "vlkPoll.h"
#include "vncBitmask.h"
#include "vncConnectionManager.h"
#include "vncConnectionManagerInt.h"
#include "vncPoll.h"
#include "vncServerOS.h"
#include "vncUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// ---- Fake server OS ----

struct FakeScreenState {
   std::vector<VNCServerOSScreen> screens;
   std::vector<std::vector<uint32_t>> pixels; // one frame per screen, row after row
   std::vector<std::vector<uint32_t>> mapped; // the copy handed out by MapScreen
   std::vector<std::vector<Rect>> damage;     // per screen, since the last MapScreen
   VNCServerOSStaticConfig staticConfig{};
   bool subscribeOk = true;
   bool supportsAudioOutputs = false;
   bool syncTopologyOk = true;
   int subscribes = 0;
   int captures = 0;
   int maps = 0;
   int unmaps = 0;
   int setTopologyCalls = 0;
   std::vector<VNCServerOSScreen> lastRequestedTopology;
   uint32_t audioOutputsSet = 0;
   int encodersCreated = 0;
   int encodersDestroyed = 0;

   static FakeScreenState &get()
   {
      static FakeScreenState state;
      return state;
   }

   void reset(uint32_t width, uint32_t height, uint32_t count = 1)
   {
      *this = FakeScreenState();
      for (uint32_t i = 0; i < count; i++) {
         auto left = static_cast<int32_t>(i * width);
         screens.push_back({left, 0, left + static_cast<int32_t>(width),
                            static_cast<int32_t>(height), 0, 60, 96, 0});
         std::vector<uint32_t> frame(width * height);
         for (uint32_t p = 0; p < frame.size(); p++) {
            frame[p] = (p * 2654435761u) & 0xffffff;
         }
         pixels.push_back(frame);
         mapped.emplace_back();
         damage.emplace_back();
      }
   }

   uint32_t width(size_t i) const { return static_cast<uint32_t>(screens[i].right - screens[i].left); }
   uint32_t height(size_t i) const { return static_cast<uint32_t>(screens[i].bottom - screens[i].top); }

   // Paints a rectangle of screen i and reports it as damage (posted like the X11 back end).
   void paint(size_t i, const Rect &r, uint32_t colour)
   {
      for (int32_t y = r.top; y < r.bottom; y++) {
         for (int32_t x = r.left; x < r.right; x++) {
            pixels[i][y * width(i) + x] = colour;
         }
      }
      damage[i].push_back(r);
      notify(VNC_SERVEROS_SCREENS_DIRTY & (1u << i));
   }

   void notify(uint32_t mask)
   {
      VNCPoll_ClientDataCallbackInt(staticConfig.notifyCb,
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(mask)),
                                    "fakeServerOSNotify");
   }

   static void init(const VNCServerOSStaticConfig *sc, const VNCServerOSConfig *, VNCServerOS *os);
};

namespace fakeos {

inline FakeScreenState &S()
{
   return FakeScreenState::get();
}

inline void setConfig(const VNCServerOSConfig *) {}
inline void getCaptureCaps(uint32_t *caps, uint32_t *count)
{
   uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(S().screens.size()));
   for (uint32_t i = 0; i < n; i++) {
      caps[i] = VNC_SERVEROS_CAPS_CAPTURE_MEMORY;
   }
   *count = n;
}
inline void getDisplayCaps(uint32_t *flags)
{
   *flags = 0;
}
inline bool subscribe(VNCServerOSCaptureType, const uint32_t *, int32_t *pipelined)
{
   S().subscribes++;
   *pipelined = 1;
   return S().subscribeOk;
}
inline void unsubscribe(VNCServerOSCaptureType) {}
inline void primaryCreated(const VNCServerOSScreen *, uint32_t) {}
inline void nothing() {}
// Like the X11 back end: a new encoder makes the source report its topology.
inline void encoderCreated()
{
   S().encodersCreated++;
   S().notify(VNC_SERVEROS_TOPOLOGY_CHANGED);
}
inline void encoderDestroyed()
{
   S().encodersDestroyed++;
}
inline bool syncTopology()
{
   return S().syncTopologyOk;
}
inline void getTopology(uint32_t *count, VNCServerOSScreen *screens, uint32_t *)
{
   uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(S().screens.size()));
   memcpy(screens, S().screens.data(), n * sizeof *screens);
   *count = n;
}
inline void requestCapture(VNCServerOSCaptureType)
{
   S().captures++;
   S().notify(VNC_SERVEROS_CAPTURE_FINISHED);
}
inline void mapScreen(VNCServerOSCaptureType, uint32_t screen, VNCBitmask *dirty,
                      VNCServerOSMappedScreen *mapped)
{
   FakeScreenState &s = S();
   s.maps++;
   memset(mapped, 0, sizeof *mapped);
   mapped->last = -1;
   if (screen >= s.screens.size()) {
      return;
   }
   s.mapped[screen] = s.pixels[screen];
   mapped->pixels = s.mapped[screen].data();
   mapped->strideOrTarget = s.width(screen) * 4;
   mapped->timestamp = 1.0;
   if (dirty != nullptr) {
      for (const Rect &r : s.damage[screen]) {
         VNCBitmask_SetRectangle(dirty, &r);
      }
   }
   s.damage[screen].clear();
}
inline void unmapScreen(VNCServerOSCaptureType, uint32_t)
{
   S().unmaps++;
}
inline void reserved15(void *, uint32_t *) {}
inline void injectMouse(const VNCServerOSMouseEvent *) {}
inline void injectKey(uint32_t, uint32_t, bool) {}
inline bool keyTypeSupported(uint32_t)
{
   return true;
}
inline void getLeds(uint32_t *leds)
{
   *leds = 2;
}
inline void setLeds(uint32_t) {}
inline void setLocales(const VNCServerOSLocale *, uint32_t) {}
inline void getMouseCaps(uint32_t *a, uint32_t *b, uint32_t *c)
{
   *a = 1;
   *b = 0;
   *c = 3;
}
inline void processData(const void *) {}
inline bool no()
{
   return false;
}
inline void getCursor(MKSCursor **cursor)
{
   VNCUtil_FreeMKSCursor(*cursor);
   *cursor = nullptr;
}
inline void getCursorPosition(int32_t *x, int32_t *y)
{
   *x = 5;
   *y = 6;
}
inline void getCursorVisibility(uint8_t *visible)
{
   *visible = 1;
}
inline bool setTopology(const VNCServerOSScreen *screens, uint32_t count)
{
   S().setTopologyCalls++;
   S().lastRequestedTopology.assign(screens, screens + count);
   return true;
}
inline bool yes()
{
   return true;
}
inline void setAudioOutputs(const void *, uint32_t count)
{
   S().audioOutputsSet = count;
}
inline void getAudioOutputs(void *, uint32_t *count)
{
   *count = 0;
}
inline bool supportsAudioOutputs()
{
   return S().supportsAudioOutputs;
}
inline bool getVolume(uint32_t, uint32_t, double *)
{
   return false;
}
inline bool getMute(uint32_t, bool *)
{
   return false;
}
inline bool getDisplayInfo(void *)
{
   return false;
}
inline void getMonitorInfo(void *, uint32_t *count)
{
   *count = 0;
}
inline void traceEvent(const char *, uint32_t, uint32_t, const char *, int64_t) {}

} // namespace fakeos

inline void FakeScreenState::init(const VNCServerOSStaticConfig *sc, const VNCServerOSConfig *,
                                  VNCServerOS *os)
{
   using namespace fakeos;
   get().staticConfig = *sc;
   *os = VNCServerOS{setConfig,
                     getCaptureCaps,
                     getDisplayCaps,
                     subscribe,
                     unsubscribe,
                     primaryCreated,
                     nothing,
                     encoderCreated,
                     encoderDestroyed,
                     nothing,
                     syncTopology,
                     getTopology,
                     requestCapture,
                     mapScreen,
                     unmapScreen,
                     reserved15,
                     injectMouse,
                     injectKey,
                     keyTypeSupported,
                     getLeds,
                     setLeds,
                     setLocales,
                     getMouseCaps,
                     processData,
                     no,
                     getCursor,
                     getCursorPosition,
                     getCursorVisibility,
                     setTopology,
                     nothing,
                     yes,
                     nothing,
                     processData,
                     no,
                     nothing,
                     setAudioOutputs,
                     nothing,
                     getAudioOutputs,
                     fakeos::supportsAudioOutputs,
                     no,
                     getVolume,
                     getMute,
                     getDisplayInfo,
                     getMonitorInfo,
                     traceEvent,
                     nullptr};
}

// ---- Host blocks ----

struct HostConfig {
   VNCConnectionManagerConfig cmgr{};
   VNCServerConfig server{};
   VNCHostDynamicConfig dynamic{};

   HostConfig()
   {
      cmgr.desktopName = "test desktop";
      cmgr.typematicA = 500;
      cmgr.typematicB = 30;
      server.asyncUpdates = 1;
      server.topologyMessages = 1;
      server.closeMessage = 1;
      server.heartbeats = 1;
      dynamic.maxFPS = 30;
      dynamic.maxBandwidthKbpsPerMegaPixelSlope = 6200;
      dynamic.maxBandwidth = 100000000;
      dynamic.encoderGlobalQualityLevel = 1;
   }

   // The VNC password prepared the way the host does it: the DES key schedule of the password.
   void setPassword(const char *password)
   {
      uint8_t key[8] = {};
      memcpy(key, password, std::min<size_t>(strlen(password), 8));
      DesKeySchedule schedule;
      deskey(&schedule, key, DES_DIRECTION_ENCRYPT);
      uint32_t cooked[DES_COOKED_WORDS];
      cpkey(&schedule, cooked);
      memcpy(cmgr.keySchedule, cooked, sizeof cooked);
      cmgr.vncPassword = 1;
   }
};

// ---- Display host ----

struct HostEventRecord {
   uint64_t cnx;
   uint32_t type;
   uint32_t argument;
};

class DisplayHost {
 public:
   explicit DisplayHost(const HostConfig &config = HostConfig(), uint32_t width = 64,
                        uint32_t height = 48, uint32_t screens = 1)
   {
      instance() = this;
      Poll_InitDefault();
      FakeScreenState::get().reset(width, height, screens);
      VNCConnectionManagerSetServerOSInit(FakeScreenState::init);
      config_ = config;
      VNCConnectionManager_Init(onEvent, nullptr, &config_.cmgr, &config_.server,
                                &config_.dynamic);
   }

   ~DisplayHost()
   {
      for (auto &entry : sockets_) {
         uint64_t cnx = entry.first;
         VNCConnectionManager_UnregisterSocketTransport(cnx, nullptr, nullptr);
         VNCConnectionManager_DestroyConnection(cnx, nullptr);
         closeSocket(entry.second);
      }
      sockets_.clear();
      uint64_t ids[VNC_CMGR_MAX_CONNECTIONS];
      uint32_t n = VNCConnectionManager_GetConnections(ids, VNC_CMGR_MAX_CONNECTIONS);
      for (uint32_t i = 0; i < n; i++) {
         VNCConnectionManager_UnregisterFlarnTransport(ids[i]);
         VNCConnectionManager_DestroyConnection(ids[i], nullptr);
      }
      if (listener_ != nullptr) {
         MXUser_AcquireRecLock(socketLock_);
         AsyncSocket_Close(listener_);
         MXUser_ReleaseRecLock(socketLock_);
      }
      pump(20);
      VNCConnectionManager_Exit();
      pump(20);
      VNCConnectionManagerSetServerOSInit(nullptr);
      Poll_Exit();
      if (socketLock_ != nullptr) {
         MXUser_DestroyRecLock(socketLock_);
      }
      instance() = nullptr;
   }

   DisplayHost(const DisplayHost &) = delete;
   DisplayHost &operator=(const DisplayHost &) = delete;

   // Runs the poll loop for about ms milliseconds.
   void pump(int ms)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
      }
   }

   // Runs the poll loop until done() holds (bounded); whether it did.
   bool pumpUntil(const std::function<bool()> &done, int maxMs = 10000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!done()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
      }
      return true;
   }

   // A loopback listener on port 0; each accepted socket becomes a connection of kind 0.
   int listen(bool handshake)
   {
      handshake_ = handshake;
      int error = 0;
      socketLock_ = MXUser_CreateRecLock("testHostSockets", 0);
      AsyncSocketPollParams params = {0, socketLock_, POLL_CS_MAIN, nullptr};
      listener_ = AsyncSocket_Listen("127.0.0.1", 0, onAccept, this, &params, &error);
      EXPECT_NE(listener_, nullptr) << error;
      return listener_ != nullptr ? AsyncSocket_GetPort(listener_) : 0;
   }

   const std::vector<HostEventRecord> &events() const { return events_; }
   size_t countEvents(uint32_t type, uint64_t cnx = 0) const
   {
      size_t n = 0;
      for (const auto &e : events_) {
         n += e.type == type && (cnx == 0 || e.cnx == cnx) ? 1 : 0;
      }
      return n;
   }
   const std::vector<uint64_t> &accepted() const { return accepted_; }
   size_t destroyed() const { return destroyed_; }
   // When set, STOPPED and DESTROY_REQUESTED are left to the test.
   void setManual(bool manual) { manual_ = manual; }

   uint64_t lastAccepted() const { return accepted_.empty() ? 0 : accepted_.back(); }

   // Stops and tears the connection down like the host: unregister, close, destroy.
   void teardown(uint64_t cnx)
   {
      auto it = sockets_.find(cnx);
      if (it != sockets_.end()) {
         MXUserRecLock *lock = nullptr;
         AsyncSocket *asock = nullptr;
         VNCConnectionManager_UnregisterSocketTransport(cnx, &lock, &asock);
         closeSocket(it->second);
         sockets_.erase(it);
      } else {
         VNCConnectionManager_UnregisterFlarnTransport(cnx);
      }
      VNCConnectionManager_DestroyConnection(cnx, nullptr);
      destroyed_++;
   }

 private:
   struct Socket {
      AsyncSocket *asock;
      MXUserRecLock *lock;
   };
   MXUserRecLock *socketLock_ = nullptr;

   static DisplayHost *&instance()
   {
      static DisplayHost *host = nullptr;
      return host;
   }

   static void closeSocket(const Socket &s)
   {
      MXUser_AcquireRecLock(s.lock);
      AsyncSocket_Close(s.asock);
      MXUser_ReleaseRecLock(s.lock);
   }

   static void onEvent(VNCConnectionManagerHostEvent *event)
   {
      DisplayHost *host = instance();
      if (host != nullptr) {
         host->events_.push_back({event->cnx, event->type, event->argument});
         void *data = nullptr;
         if (!host->manual_ &&
             (event->type == VNC_CMGR_EVENT_STOPPED ||
              event->type == VNC_CMGR_EVENT_DESTROY_REQUESTED) &&
             VNCConnectionManager_GetListenerData(event->cnx, &data)) {
            host->teardown(event->cnx);
         }
      }
      free(event);
   }

   static void onAccept(AsyncSocket *asock, void *clientData)
   {
      auto *host = static_cast<DisplayHost *>(clientData);
      std::string vAuth = "ticket" + std::to_string(host->accepted_.size());
      uint64_t cnx = VNCConnectionManager_CreateConnection(vAuth.c_str(), host, 0, nullptr, 0,
                                                           nullptr, 0);
      host->sockets_[cnx] = {asock, host->socketLock_};
      host->accepted_.push_back(cnx);
      EXPECT_TRUE(VNCConnectionManager_RegisterSocketTransport(cnx, host->handshake_,
                                                               host->socketLock_, asock));
   }

   HostConfig config_;
   AsyncSocket *listener_ = nullptr;
   bool handshake_ = true;
   bool manual_ = false;
   std::vector<HostEventRecord> events_;
   std::vector<uint64_t> accepted_;
   std::map<uint64_t, Socket> sockets_;
   size_t destroyed_ = 0;
};
