// Unique ids of (session id, owner) pairs and per-session timers on a virtual clock.

#include "SessionUtils.h"
#include "virtualClock.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

int owners[4];

TEST(RpcSessionUtils, EachPairHasOneIdUntilItIsRemoved)
{
   const uint32_t a = SessionUtils::GetUniqueSid(1, &owners[0]);
   EXPECT_NE(a, 0u);
   EXPECT_EQ(SessionUtils::GetUniqueSid(1, &owners[0]), a);
   const uint32_t otherObject = SessionUtils::GetUniqueSid(1, &owners[1]);
   const uint32_t otherSession = SessionUtils::GetUniqueSid(2, &owners[0]);
   EXPECT_EQ(std::set<uint32_t>({a, otherObject, otherSession}).size(), 3u);
   DWORD session = 0;
   void *object = nullptr;
   ASSERT_TRUE(SessionUtils::LookupUniqueSid(otherSession, &session, &object));
   EXPECT_EQ(session, 2u);
   EXPECT_EQ(object, &owners[0]);
   EXPECT_TRUE(SessionUtils::LookupUniqueSid(a, nullptr, nullptr));

   EXPECT_TRUE(SessionUtils::RemoveUniqueSid(a));
   EXPECT_FALSE(SessionUtils::LookupUniqueSid(a, &session, &object));
   EXPECT_FALSE(SessionUtils::RemoveUniqueSid(a));
   EXPECT_FALSE(SessionUtils::RemoveUniqueSid(0));
   // The pair comes back with a new id; the others keep theirs.
   const uint32_t again = SessionUtils::GetUniqueSid(1, &owners[0]);
   EXPECT_NE(again, a);
   EXPECT_EQ(SessionUtils::GetUniqueSid(1, &owners[1]), otherObject);
}

TEST(RpcSessionUtils, IdsMadeFromManyThreadsAreUniquePerPair)
{
   constexpr int kThreads = 8;
   constexpr int kPairs = 200;
   std::vector<std::vector<uint32_t>> ids(kThreads, std::vector<uint32_t>(kPairs));
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t, &ids] {
         // Every thread asks for the same pairs, starting at its own place.
         for (int i = 0; i < kPairs; i++) {
            const int p = (i + t * 25) % kPairs;
            ids[t][p] = SessionUtils::GetUniqueSid(DWORD(100 + p), &owners[2]);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   std::set<uint32_t> distinct;
   for (int p = 0; p < kPairs; p++) {
      for (int t = 1; t < kThreads; t++) {
         EXPECT_EQ(ids[t][p], ids[0][p]) << "pair " << p;
      }
      distinct.insert(ids[0][p]);
   }
   EXPECT_EQ(distinct.size(), size_t(kPairs));
   EXPECT_EQ(distinct.count(0), 0u);
}

TEST(RpcSessionUtils, SessionTimersRunPerSessionAndRestartInSeconds)
{
   VirtualClock clock;
   EXPECT_EQ(SessionUtils::GetSessionElapsedMS(31), 0);
   clock.AdvanceMs(250);
   EXPECT_EQ(SessionUtils::GetSessionElapsedMS(31), 250);
   EXPECT_EQ(SessionUtils::GetSessionElapsedMS(32), 0) << "started on its first use";
   clock.AdvanceMs(1250);
   EXPECT_DOUBLE_EQ(SessionUtils::RestartSessionTimer(31), 1.5);
   EXPECT_EQ(SessionUtils::GetSessionElapsedMS(31), 0);
   EXPECT_EQ(SessionUtils::GetSessionElapsedMS(32), 1250);
   clock.AdvanceMs(20);
   EXPECT_EQ(SessionUtils::GetSessionElapsedMS(31), 20);
   EXPECT_DOUBLE_EQ(SessionUtils::RestartSessionTimer(33), 0.0);
}

} // namespace
