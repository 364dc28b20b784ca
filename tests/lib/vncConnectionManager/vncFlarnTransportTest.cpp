// The Flarn channel transport end to end: a Klc client of the test tree connects through the
// Flarn listener; the display host creates the connection when the listener accepts it and
// registers its Flarn transport on the ticket's Klc session. The transport opens "flarn-mks" and
// "flarn-audio" towards the client; once both are open the encoder comes up without a handshake
// and its server init arrives on the display channel. A stop ends with "stopped" after both
// channels closed, and registering again with the same reconnect token is network recovery.

#include "displayHost.h"
#include "flarnKlcClient.h"
#include "flarnTestHost.h"
#include "logOutputs.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace flarntest;

constexpr int32_t kClientSessionId = 1;

// The runtime log's lines while it lives.
class TextLog {
 public:
   TextLog() : output_(Log_NewCustomOutput("flarnTransportTest", onLine, VLK_LOG_INFO))
   {
      text().clear();
      Log_AddOutput(output_);
   }
   ~TextLog() { Log_FreeOutput(output_); }
   TextLog(const TextLog &) = delete;
   TextLog &operator=(const TextLog &) = delete;
   const std::string &lines() const { return text(); }

 private:
   static std::string &text()
   {
      static std::string collected;
      return collected;
   }
   static void onLine(int32_t, const char *line) { text() += line; }
   LogOutput *output_;
};

class FlarnTransportSessionTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(flarn_.Start(false, DefaultParams()));
      KlcInstanceBe be = KlcRuntimePoll::be();
      ASSERT_EQ(KLCLIB_Init(0, nullptr, "client", &be, nullptr, &client_.side.instance), 0u);
      KlcListenerEvents ev = KlcSide::listenerEvents();
      ASSERT_EQ(KLCLIB_CreateListenerInstance(client_.side.instance, 0, kClientSessionId, "flarn*",
                                              &ev, &client_.side, &client_.side.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(client_.side.listener), 0u);
   }
   void TearDown() override
   {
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
      std::string url =
          "ws://127.0.0.1:" + std::to_string(flarn_.Port()) + "/d/abc/?vauth=" + flarn_.VAuth();
      EXPECT_TRUE(client_.Connect(url));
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

   KlcConfigEnv env_;
   TextLog log_;
   DisplayHost display_;
   TestHost flarn_;
   KlcClient client_{kClientSessionId};
   uint32_t sessionId_ = 0;
   std::vector<uint64_t> created_;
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
   EXPECT_FALSE(VNCConnectionManager_IsKlcCloseMsgEnabled(cnx));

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

} // namespace
