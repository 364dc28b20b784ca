// The display host of the display-server tests, over the fake server OS of fakeServerOS.h: it
// drives the connection manager the way the host program does, on the test thread's poll loop: it
// accepts loopback TCP connections and hands each to the socket transport, and on STOPPED or
// DESTROY_REQUESTED unregisters the transport and destroys the connection.
#pragma once

#include "asyncsocket.h"
#include "d3des.h"
#include "fakeServerOS.h"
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
   // init: the screen source (the fake one unless a test gives the X11 back end).
   explicit DisplayHost(const HostConfig &config = HostConfig(), uint32_t width = 64,
                        uint32_t height = 48, uint32_t screens = 1,
                        VNCServerOSInitFn init = FakeScreenState::init)
   {
      instance() = this;
      Poll_InitDefault();
      FakeScreenState::get().reset(width, height, screens);
      VNCConnectionManagerSetServerOSInit(init);
      config_ = config;
      VNCConnectionManager_Init(onEvent, nullptr, &config_.cmgr, &config_.server, &config_.dynamic);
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
   // The kind of the connections accepted from now on.
   void setNextKind(uint32_t kind) { nextKind_ = kind; }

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

   // Runs under the sockets' lock: the manager is called later, from the poll loop, because its
   // lock comes before a transport's.
   static void onAccept(AsyncSocket *asock, void *clientData)
   {
      auto *host = static_cast<DisplayHost *>(clientData);
      host->pendingAccepts_.push_back(asock);
      VNCPoll_ClientDataCallbackInt(registerAccepted, host, "testHostRegisterAccepted");
   }

   static void registerAccepted(void *clientData)
   {
      auto *host = static_cast<DisplayHost *>(clientData);
      if (host->pendingAccepts_.empty()) {
         return;
      }
      AsyncSocket *asock = host->pendingAccepts_.front();
      host->pendingAccepts_.erase(host->pendingAccepts_.begin());
      std::string vAuth = "ticket" + std::to_string(host->accepted_.size());
      uint64_t cnx =
          VNCConnectionManager_CreateConnection(vAuth.c_str(), host, host->nextKind_, nullptr, 0,
                                                nullptr, 0);
      host->sockets_[cnx] = {asock, host->socketLock_};
      host->accepted_.push_back(cnx);
      EXPECT_TRUE(VNCConnectionManager_RegisterSocketTransport(cnx, host->handshake_,
                                                               host->socketLock_, asock));
   }

   HostConfig config_;
   std::vector<AsyncSocket *> pendingAccepts_;
   AsyncSocket *listener_ = nullptr;
   bool handshake_ = true;
   bool manual_ = false;
   uint32_t nextKind_ = VNC_CONNECTION_PRIMARY;
   std::vector<HostEventRecord> events_;
   std::vector<uint64_t> accepted_;
   std::map<uint64_t, Socket> sockets_;
   size_t destroyed_ = 0;
};
