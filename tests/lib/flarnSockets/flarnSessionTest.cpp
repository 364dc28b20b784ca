// Accepted WebSockets become Klc sessions: a Klc client of the test (our WebSocket client and a
// client session on a second Klc instance) connects through the Flarn listener, the host hears
// the session id, a channel echoes through the agent side, and after the connection drops the
// reconnect cookie brings the client back into the same session.

#include "flarnKlcClient.h"
#include "flarnTestHost.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

using namespace flarntest;

constexpr int32_t kClientSessionId = 1;

class FlarnSessionTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      ASSERT_TRUE(host_.Start(false, DefaultParams()));
      KlcInstanceBe be = KlcRuntimePoll::be();
      ASSERT_EQ(KLCLIB_Init(0, nullptr, "client", &be, nullptr, &client_.side.instance), 0u);
      KlcListenerEvents ev = KlcSide::listenerEvents();
      ASSERT_EQ(KLCLIB_CreateListenerInstance(client_.side.instance, 0, kClientSessionId, "test*",
                                              &ev, &client_.side, &client_.side.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(client_.side.listener), 0u);
      agent_.echo = true;
      sessionId_ = static_cast<uint32_t>(getpgrp()) & 0xffffu;
      ASSERT_EQ(KLCLIB_CreateListener(0, static_cast<int32_t>(sessionId_), "test*", &ev, &agent_,
                                      &agent_.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(agent_.listener), 0u);
   }
   void TearDown() override
   {
      if (client_.side.session != nullptr) {
         KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
         KLCLIB_CloseSession(client_.side.session, &p);
      }
      KLCLIB_CloseListener(client_.side.listener);
      KLCLIB_CloseListener(agent_.listener);
      host_.PumpUntil(
          [&] {
             KlcSessionHandle h = KLCLIB_GetSessionHandle(client_.side.instance, kClientSessionId);
             if (h != nullptr) {
                KLCLIB_ReleaseSession(h);
             }
             return h == nullptr;
          },
          5000);
      for (int i = 0; i < 20; i++) {
         TestHost::Pump(2000);
      }
      // The client instance goes first: its tokens live in the main instance.
      EXPECT_EQ(KLCLIB_Uninit(client_.side.instance), 0u);
      host_.Stop();
      KlcLentBuffers::freeAll();
      Poll_Exit();
   }
   std::string Url(const std::string &extra = "") const
   {
      return "ws://127.0.0.1:" + std::to_string(host_.Port()) + "/d/abc/?vauth=" + host_.VAuth() +
             extra;
   }
   // Sends msg on the channel and waits for the agent's echo.
   bool Echo(KlcSide::Channel *c, const std::vector<uint8_t> &msg)
   {
      const size_t before = c->msgs.size();
      if (KlcSendCopy(c->handle, msg) != KLC_STATUS_SUCCESS) {
         return false;
      }
      return host_.PumpUntil([&] { return c->msgs.size() > before; }) && c->msgs.back() == msg;
   }

   KlcConfigEnv env_;
   TestHost host_;
   KlcClient client_{kClientSessionId};
   KlcSide agent_;
   uint32_t sessionId_ = 0;
};

TEST_F(FlarnSessionTest, ConnectionBecomesTheTicketsKlcSession)
{
   ASSERT_TRUE(client_.Connect(Url()));
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Accept) == 1; }));
   ASSERT_FALSE(client_.failed_);
   const HostEvent accept = host_.Events().back();
   EXPECT_EQ(accept.vAuth, host_.VAuth());
   EXPECT_EQ(accept.klcSessionId, sessionId_);
   EXPECT_TRUE(FlarnSocket_IsNegotiatedNCEnabled(host_.Context(), host_.VAuth().c_str()));
   EXPECT_EQ(client_.cookie_.size(), 32u);
   ASSERT_TRUE(host_.PumpUntil([&] { return client_.side.established; }));

   KlcSide::Channel *c = client_.side.open("test-echo");
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(host_.PumpUntil([&] { return !c->openStatus.empty(); }));
   ASSERT_EQ(c->openStatus.front(), 0u);
   EXPECT_TRUE(Echo(c, KlcPattern(5000, 3)));
}

TEST_F(FlarnSessionTest, CookieBringsTheClientBackIntoTheSameSession)
{
   ASSERT_TRUE(client_.Connect(Url()));
   ASSERT_TRUE(host_.PumpUntil([&] { return client_.side.established; }));
   KlcSide::Channel *c = client_.side.open("test-echo");
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(host_.PumpUntil([&] { return !c->openStatus.empty(); }));
   ASSERT_TRUE(Echo(c, KlcPattern(100, 1)));
   KlcSessionHandle before =
       KLCLIB_GetSessionHandle(host_.Context()->klcInstance, static_cast<int32_t>(sessionId_));

   client_.Cut();
   // The server keeps the session (network continuity) and tells the host (..., 1, 4).
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Closed) == 1; }));
   const HostEvent closed = host_.Events().back();
   EXPECT_TRUE(closed.abnormal);
   EXPECT_EQ(closed.reason, 4);
   EXPECT_EQ(host_.Count(HostEvent::Invalidated), 0u);

   // Without the cookie the ticket is refused; with it the client joins again.
   KlcClient stranger{kClientSessionId + 1};
   ASSERT_TRUE(stranger.Connect(Url()));
   ASSERT_TRUE(host_.PumpUntil([&] { return stranger.failed_; }));
   ASSERT_TRUE(client_.Connect(Url("&session=" + client_.cookie_)));
   ASSERT_TRUE(host_.PumpUntil([&] { return client_.connected_ || client_.failed_; }));
   ASSERT_TRUE(client_.connected_);
   EXPECT_TRUE(Echo(c, KlcPattern(3000, 2)));
   ASSERT_TRUE(host_.PumpUntil([&] { return host_.Count(HostEvent::Accept) == 2; }));
   EXPECT_EQ(host_.Events().back().klcSessionId, sessionId_);
   KlcSessionHandle after =
       KLCLIB_GetSessionHandle(host_.Context()->klcInstance, static_cast<int32_t>(sessionId_));
   EXPECT_EQ(before, after);
   if (before != nullptr) {
      KLCLIB_ReleaseSession(before);
   }
   if (after != nullptr) {
      KLCLIB_ReleaseSession(after);
   }
}

} // namespace
