// The Flarn channel transport end to end: a Klc client of the test tree connects through the
// Flarn listener; the display host creates the connection when the listener accepts it and
// registers its Flarn transport on the ticket's Klc session. The transport opens "flarn-mks" and
// "flarn-audio" towards the client; once both are open the encoder comes up without a handshake
// and its server init arrives on the display channel. A stop ends with "stopped" after both
// channels closed, and registering again with the same reconnect token is network recovery.
// The display channel alone brings nothing up, and an audio listener offered again while the
// audio channel exists opens no second audio channel.

#include "displayHost.h"
#include "flarnKlcClient.h"
#include "flarnTestHost.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcSession.h"
#include "logOutputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

using namespace flarntest;

constexpr int32_t kClientSessionId = 1;

// The runtime log's lines while it lives; the channel layer's threads log too.
class TextLog {
 public:
   TextLog() : output_(Log_NewCustomOutput("flarnTransportTest", onLine, VLK_LOG_INFO))
   {
      {
         std::lock_guard<std::mutex> guard(mutex());
         text().clear();
      }
      Log_AddOutput(output_);
   }
   ~TextLog() { Log_FreeOutput(output_); }
   TextLog(const TextLog &) = delete;
   TextLog &operator=(const TextLog &) = delete;
   std::string lines() const
   {
      std::lock_guard<std::mutex> guard(mutex());
      return text();
   }

 private:
   static std::string &text()
   {
      static std::string collected;
      return collected;
   }
   static std::mutex &mutex()
   {
      static std::mutex m;
      return m;
   }
   static void onLine(int32_t, const char *line)
   {
      std::lock_guard<std::mutex> guard(mutex());
      text() += line;
   }
   LogOutput *output_;
};

class FlarnTransportSessionTest : public ::testing::Test {
 protected:
   // The channel names the client accepts.
   virtual const char *ClientListens() const { return "flarn*"; }

   void SetUp() override
   {
      ASSERT_TRUE(flarn_.Start(false, DefaultParams()));
      KlcInstanceBe be = KlcRuntimePoll::be();
      ASSERT_EQ(KLCLIB_Init(0, nullptr, "client", &be, nullptr, &client_.side.instance), 0u);
      client_.side.listener = Listen(ClientListens());
      ASSERT_NE(client_.side.listener, nullptr);
   }
   KlcListenerHandle Listen(const char *name)
   {
      KlcListenerEvents ev = KlcSide::listenerEvents();
      KlcListenerHandle h = nullptr;
      EXPECT_EQ(KLCLIB_CreateListenerInstance(client_.side.instance, 0, kClientSessionId, name, &ev,
                                              &client_.side, &h),
                0u);
      EXPECT_EQ(KLCLIB_ActivateListener(h), 0u);
      return h;
   }
   size_t PeerOpens(const std::string &name) const
   {
      return static_cast<size_t>(
          std::count(client_.side.peerOpens.begin(), client_.side.peerOpens.end(), name));
   }
   std::string Url(const std::string &extra = "") const
   {
      return "ws://127.0.0.1:" + std::to_string(flarn_.Port()) + "/d/abc/?vauth=" + flarn_.VAuth() +
             extra;
   }
   bool Logged(const std::string &line) const
   {
      return log_.lines().find(line) != std::string::npos;
   }
   void TearDown() override
   {
      if (extraListener_ != nullptr) {
         KLCLIB_CloseListener(extraListener_);
      }
      for (uint64_t cnx : created_) {
         VNCConnectionManager_UnregisterFlarnTransport(cnx);
         VNCConnectionManager_DestroyConnection(cnx, nullptr);
      }
      if (client_.side.session != nullptr) {
         KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
         KLCLIB_CloseSession(client_.side.session, &p);
      }
      KLCLIB_CloseListener(client_.side.listener);
      flarn_.PumpUntil(
          [&] {
             KlcSessionHandle h = KLCLIB_GetSessionHandle(client_.side.instance, kClientSessionId);
             if (h != nullptr) {
                KLCLIB_ReleaseSession(h);
             }
             return h == nullptr;
          },
          5000);
      for (int i = 0; i < 50; i++) {
         TestHost::Pump(2000);
      }
      // The client instance goes first: its tokens live in the main instance.
      EXPECT_EQ(KLCLIB_Uninit(client_.side.instance), 0u);
      flarn_.Stop();
      KlcLentBuffers::freeAll();
   }

   // Connects the client and registers the transport like the host's accept callback does.
   uint64_t ConnectAndRegister()
   {
      EXPECT_TRUE(client_.Connect(Url()));
      EXPECT_TRUE(flarn_.PumpUntil([&] { return flarn_.Count(HostEvent::Accept) == 1; }));
      HostEvent accept = flarn_.Events().back();
      sessionId_ = accept.klcSessionId;
      uint64_t cnx = VNCConnectionManager_CreateConnection(accept.vAuth.c_str(), nullptr, 0,
                                                           nullptr, 0, nullptr, 0);
      created_.push_back(cnx);
      EXPECT_TRUE(
          VNCConnectionManager_RegisterFlarnTransport(cnx, "client", "recovery-token", sessionId_));
      return cnx;
   }

   KlcSide::Channel *ChannelNamed(size_t index)
   {
      if (client_.side.channels.size() <= index) {
         return nullptr;
      }
      auto it = client_.side.channels.begin();
      std::advance(it, static_cast<long>(index));
      return it->second.get();
   }

   // No Klc heartbeats (the socket back ends offer them by default): the encoder keeps its own.
   KlcConfigEnv env_{{"klc.KLCHeartbeats=FALSE"}};
   TextLog log_;
   DisplayHost display_;
   TestHost flarn_;
   KlcClient client_{kClientSessionId};
   uint32_t sessionId_ = 0;
   std::vector<uint64_t> created_;
   KlcListenerHandle extraListener_ = nullptr;
};

TEST_F(FlarnTransportSessionTest, BothChannelsBringTheEncoderUpAndAStopClosesThem)
{
   display_.setManual(true);
   uint64_t cnx = ConnectAndRegister();
   ASSERT_NE(cnx, 0u);
   ASSERT_TRUE(display_.pumpUntil(
       [&] { return display_.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, cnx) > 0; }, 20000))
       << log_.lines();
   EXPECT_EQ(client_.side.peerOpens.size(), 2u);
   uint32_t id = 0;
   EXPECT_TRUE(VNCConnectionManager_GetTransportId(cnx, &id));
   EXPECT_EQ(id, sessionId_);
   // The session negotiated neither Klc heartbeats nor the Klc close sequence: the encoder keeps
   // both of its own.
   EXPECT_FALSE(VNCConnectionManager_IsKlcCloseMsgEnabled(cnx));
   EXPECT_TRUE(Logged("VNCENCODE 1 VNC heartbeats allowed."));
   EXPECT_TRUE(Logged("VNCENCODE 1 VNC close message allowed."));
   // The display channel's figures come from the channel layer; the session's socket back end
   // (a WebSocket that is not end to end) counts nothing in flight.
   KlcChannelInfo request{};
   request.sessionId = static_cast<int32_t>(sessionId_);
   strcpy(request.name, "flarn-mks");
   KlcChannelInfo raw{};
   uint32_t len = sizeof raw;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_CHANNEL, 0, &request, sizeof request, &raw, &len), 0u);
   VNCCMgrConnectionInfo info;
   ASSERT_TRUE(VNCConnectionManager_GetConnectionInfo(cnx, &info));
   EXPECT_FALSE(Logged("Unable to get klc channel info"));
   EXPECT_EQ(info.bandwidth, raw.bandwidth);
   EXPECT_EQ(info.rtt, raw.rtt);
   EXPECT_EQ(raw.inFlight1, 0u);
   EXPECT_EQ(raw.inFlight2, 0u);
   EXPECT_EQ(info.queuedBytes, 0u);
   EXPECT_EQ(info.inFlightBytes, 0u);

   // The server init: 64 x 48, 32 bits per pixel, the desktop name; no version string first.
   bool init = display_.pumpUntil([&] {
      for (auto &entry : client_.side.channels) {
         for (const auto &msg : entry.second->msgs) {
            if (msg.size() >= 24 && msg[0] == 0 && msg[1] == 64 && msg[2] == 0 && msg[3] == 48 &&
                msg[4] == 32) {
               return true;
            }
         }
      }
      return false;
   });
   EXPECT_TRUE(init) << log_.lines();
   EXPECT_EQ(log_.lines().find("RFB 003.008"), std::string::npos);

   VNCConnectionManager_StopConnection(cnx);
   ASSERT_TRUE(display_.pumpUntil([&] {
      return display_.countEvents(VNC_CMGR_EVENT_STOPPED, cnx) > 0;
   })) << log_.lines();
   EXPECT_NE(log_.lines().find("Both channels closed for cnx:1, signalling VNCConnectionMgr."),
             std::string::npos);

   // Network recovery: the host unregisters and registers again with the same token.
   EXPECT_TRUE(VNCConnectionManager_UnregisterFlarnTransport(cnx));
   EXPECT_TRUE(
       VNCConnectionManager_RegisterFlarnTransport(cnx, "client", "recovery-token", sessionId_));
   EXPECT_NE(log_.lines().find("VNCConnectionMgr: VNCConnectionManager_RegisterFlarnTransport "
                               "cnx:1 is in network recovery"),
             std::string::npos);
}

// A client that accepts only the display channel: the display channel opens, nothing comes up.
// Once the client listens for the audio channel too, the server's pending open reaches it and the
// encoder comes up, once.
class DisplayOnlyClientTest : public FlarnTransportSessionTest {
 protected:
   const char *ClientListens() const override { return "flarn-mks"; }
};

TEST_F(DisplayOnlyClientTest, TheDisplayChannelAloneBringsNothingUp)
{
   display_.setManual(true);
   uint64_t cnx = ConnectAndRegister();
   ASSERT_NE(cnx, 0u);
   ASSERT_TRUE(display_.pumpUntil([&] { return Logged("Flarn MKS on open for cnx:1"); }, 20000))
       << log_.lines();
   display_.pump(300);
   EXPECT_EQ(display_.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, cnx), 0u);
   EXPECT_FALSE(VNCConnectionManager_HasConsole(cnx));
   EXPECT_EQ(PeerOpens("flarn-mks"), 1u);
   EXPECT_EQ(PeerOpens("flarn-audio"), 0u);

   extraListener_ = Listen("flarn-audio");
   ASSERT_TRUE(display_.pumpUntil(
       [&] { return display_.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, cnx) > 0; }, 20000))
       << log_.lines();
   display_.pump(100);
   EXPECT_EQ(display_.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, cnx), 1u);
   EXPECT_TRUE(VNCConnectionManager_HasConsole(cnx));
   EXPECT_EQ(PeerOpens("flarn-audio"), 1u);
}

// The channel layer offers the audio listener again (as it does when a session is established
// anew) while the audio channel is open: the transport opens no second audio channel.
TEST_F(FlarnTransportSessionTest, ASecondAudioPeerIsRefused)
{
   display_.setManual(true);
   uint64_t cnx = ConnectAndRegister();
   ASSERT_TRUE(display_.pumpUntil(
       [&] { return display_.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, cnx) > 0; }, 20000))
       << log_.lines();
   ASSERT_EQ(PeerOpens("flarn-audio"), 1u);

   KlcInstance *main = KlcGetMainInstance();
   ASSERT_NE(main, nullptr);
   KlcListener *audio = nullptr;
   {
      KlcInstanceLock guard(main);
      audio = KlcFindListenerFromNameAndId(main, "flarn-audio", static_cast<int32_t>(sessionId_));
   }
   KlcSession *session =
       KlcFindSessionFromInstanceAndSessionId(main, static_cast<int32_t>(sessionId_));
   ASSERT_NE(audio, nullptr);
   ASSERT_NE(session, nullptr);
   KlcListenerOnConnectEvCb(0, 0, audio, session, nullptr, 0, 0);
   KlcReleaseSession(session, kKlcTagFindSessionFromId, __func__);
   KlcReleaseListener(audio, kKlcTagFindListenerFromNameAndId, __func__);
   KlcReleaseInstance(main, kKlcTagMainInstance, __func__);

   EXPECT_TRUE(Logged("Flarn-Transport: Audio channel exists, skip attempt from flarn-audio\n"))
       << log_.lines();
   display_.pump(200);
   EXPECT_EQ(PeerOpens("flarn-audio"), 1u);
   EXPECT_EQ(display_.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, cnx), 1u);
   EXPECT_EQ(display_.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED, cnx), 0u);
}

// Registering again after recovery with a token other than the first one stops the process.
TEST(FlarnTransportDeathTest, ADifferentReconnectTokenStopsTheProcess)
{
   EXPECT_DEATH(
       {
          KlcConfigEnv env;
          DisplayHost display;
          KlcInstanceBe be = KlcRuntimePoll::be();
          KlcInstanceHandle main = nullptr;
          if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", &be, nullptr, &main) != 0) {
             fprintf(stderr, "no channel layer\n");
             exit(3);
          }
          uint64_t cnx =
              VNCConnectionManager_CreateConnection("t", nullptr, 0, nullptr, 0, nullptr, 0);
          if (!VNCConnectionManager_RegisterFlarnTransport(cnx, "n", "first-token", 5) ||
              !VNCConnectionManager_UnregisterFlarnTransport(cnx) ||
              !VNCConnectionManager_RegisterFlarnTransport(cnx, "n", "first-token", 5) ||
              !VNCConnectionManager_UnregisterFlarnTransport(cnx)) {
             fprintf(stderr, "registration failed\n");
             exit(3);
          }
          VNCConnectionManager_RegisterFlarnTransport(cnx, "n", "other-token", 5);
       },
       "VERIFY .*vncConnectionManager.cpp");
}

} // namespace
