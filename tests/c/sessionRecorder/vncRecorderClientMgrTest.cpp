// The registry of running recordings: one client per session id (low 32 bits), stable vAuth
// copies for the connection callbacks, removal by vAuth, ordered listings, and callbacks that
// reach only the client whose vAuth they carry.

#include "VncRecorderClientMgr.h"

#include "fakeRecordingClient.h"

#include "agentLogLines.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

class RegistryTest : public ::testing::Test {
 protected:
   void TearDown() override { VncRecorderClientMgr::Destroy(); }
   VncRecorderClientMgr &reg() { return *VncRecorderClientMgr::GetInstance(); }
   std::shared_ptr<FakeRecordingClient> add(uint64_t id, const std::string &vAuth)
   {
      auto client = std::make_shared<FakeRecordingClient>(vAuth);
      reg().AddSession(id, vAuth, client);
      return client;
   }
   AgentLogLines log_;
};

TEST_F(RegistryTest, ListsAscendAndAnEmptyRegistryListsNothing)
{
   std::vector<uint64_t> list = {99};
   EXPECT_FALSE(reg().GetRecorderSessionList(list));
   EXPECT_TRUE(list.empty());
   add(7, "seven");
   add(3, "three");
   add(5, "five");
   EXPECT_TRUE(reg().GetRecorderSessionList(list));
   EXPECT_EQ(list, (std::vector<uint64_t>{3, 5, 7}));
   add((1ull << 32) + 9, "nine");
   EXPECT_TRUE(reg().IsSessionPresent(9)) << "keyed by the low 32 bits";
}

TEST_F(RegistryTest, RemovalByVauthKeepsAnotherRecordingOfTheSession)
{
   auto five = add(5, "v5");
   reg().RemoveSession(5, "other");
   EXPECT_TRUE(reg().IsSessionPresent(5));
   EXPECT_TRUE(log_.has("VncRecorderClientMgr->RemoveSession:VncRecorderClient with sessionID:5 "
                        "does not exist in the manager."));
   reg().RemoveSession(5, "v5");
   EXPECT_FALSE(reg().IsSessionPresent(5));
   add(5, "v5b");
   reg().RemoveSession(5, "");
   EXPECT_FALSE(reg().IsSessionPresent(5)) << "an empty vAuth removes whatever is registered";
   EXPECT_EQ(reg().GetSession(5), nullptr);
   EXPECT_EQ(five.use_count(), 1) << "the registry let go of its reference";
}

TEST_F(RegistryTest, TheFirstClientOfASessionStays)
{
   auto first = add(4, "a");
   reg().AddSession(4, "a", first);
   EXPECT_TRUE(log_.has("VncRecorderClientMgr->AddSession:VncRecorderClient with sessionID:4 "
                        "already exists in the manager."));
   auto second = std::make_shared<FakeRecordingClient>("b");
   reg().AddSession(4, "b", second);
   EXPECT_TRUE(log_.has("A different VncRecorderClient with sessionID:4 already exists"));
   EXPECT_EQ(reg().GetSession(4), first);
}

TEST_F(RegistryTest, VauthCopiesOutliveTheirRecordings)
{
   add(1, "same");
   reg().RemoveSession(1, "");
   add(2, "same");
   const char *p = reg().GetVAuthPtr("same");
   ASSERT_NE(p, nullptr);
   EXPECT_STREQ(p, "same");
   reg().RemoveSession(2, "");
   EXPECT_EQ(reg().GetVAuthPtr("same"), p) << "the first copy, still there after removal";
   EXPECT_EQ(reg().GetVAuthPtr("never"), nullptr);
   uint32_t id = 0;
   EXPECT_FALSE(reg().GetSessionIdByVauth("same", id));
   add(12, "twelve");
   add(8, "twelve");
   EXPECT_TRUE(reg().GetSessionIdByVauth("twelve", id));
   EXPECT_EQ(id, 8u) << "the lowest session id with that vAuth";
}

TEST_F(RegistryTest, CallbacksReachOnlyTheClientTheirDataNames)
{
   auto client = add(6, "ticket-six");
   FlarnSocketClientConnectionCallbacks cb = {};
   cb.networkStatsCb = reinterpret_cast<FlarnSocketClientNetworkStatsCb>(0x1);
   VncRecorderClientMgr::GetSocketCallbacks(const_cast<char *>(reg().GetVAuthPtr("ticket-six")),
                                            cb);
   EXPECT_EQ(cb.networkStatsCb, reinterpret_cast<FlarnSocketClientNetworkStatsCb>(0x1));
   FlarnSocketClientParams params = {};
   cb.connectCb(6, params, cb.clientData);
   cb.closeCb(6, 1, ZNXCONNECT_SERVER_ERROR, cb.clientData);
   EXPECT_EQ(client->connected.load(), 1);
   EXPECT_EQ(client->closed.load(), 1);
   EXPECT_TRUE(client->lastCloseError.load());
   EXPECT_EQ(client->lastCloseReason.load(), ZNXCONNECT_SERVER_ERROR);

   char other[] = "ticket-seven";
   cb.connectCb(6, params, other);
   cb.closeCb(6, 0, 0, other);
   cb.connectCb(6, params, nullptr);
   cb.closeCb(9, 0, 0, cb.clientData);
   EXPECT_EQ(client->connected.load(), 1);
   EXPECT_EQ(client->closed.load(), 1);
   EXPECT_TRUE(log_.has("VncRecorderClientMgr->SrFlarnSocketConnectedCb:vAuth verification "
                        "failed, VncRecorderClient vAuth:ticket*****, ClientData "
                        "vAuth:ticket*****."));
   EXPECT_TRUE(log_.has("VncRecorderClientMgr->SrFlarnSocketConnectedCb:clientData ptr is NULL."));
   EXPECT_TRUE(log_.has("VncRecorderClientMgr->SrFlarnCloseCb:VncRecorderClient ptr is NULL."));
}

TEST_F(RegistryTest, DestroyGivesANewEmptyRegistry)
{
   auto client = add(3, "x");
   VncRecorderClientMgr::Destroy();
   EXPECT_EQ(client.use_count(), 1);
   EXPECT_FALSE(reg().IsSessionPresent(3));
   EXPECT_EQ(reg().GetVAuthPtr("x"), nullptr);
}

TEST_F(RegistryTest, ConcurrentUseKeepsOneClientPerSession)
{
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([this, t] {
         for (uint64_t i = 0; i < 200; i++) {
            auto c = std::make_shared<FakeRecordingClient>("v" + std::to_string(i));
            reg().AddSession(i % 16, "v" + std::to_string(i), c);
            reg().GetSession(i % 16);
            if ((i + uint64_t(t)) % 3 == 0) {
               reg().RemoveSession(i % 16, "");
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   std::vector<uint64_t> list;
   reg().GetRecorderSessionList(list);
   EXPECT_LE(list.size(), 16u);
}

} // namespace
