// Wrapped TCP sockets with a lock, run by a poll thread while the test thread sends, reads the
// network statistics and closes: every entry takes the transport's lock (checked under
// ThreadSanitizer).
#include "bweStream.h"

#include "userlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(BweThreadTest, LockedSocketsAcrossThreads)
{
   Poll_InitDefault();
   MXUserRecLock *lock = MXUser_CreateRecLock("bweThreadTest", 0);
   const AsyncSocketPollParams params{0, lock, POLL_CS_MAIN, nullptr};
   BweTcpPair pair;
   pair.params = &params;
   ASSERT_GT(pair.listenPort(), 0);
   ASSERT_TRUE(pair.connect(AsyncSocket_GetPort(pair.listener)));
   BweStreamEnd a, b;
   a.sock = AsyncSocket_BweWrap(pair.client, nullptr);
   b.sock = AsyncSocket_BweWrap(pair.server, nullptr);
   ASSERT_NE(a.sock, nullptr);
   ASSERT_NE(b.sock, nullptr);
   const uint64_t bytes = 8u << 20;
   a.total = b.expected = bytes;
   b.total = a.expected = bytes;
   a.sendSeed = b.recvSeed = 1;
   b.sendSeed = a.recvSeed = 2;

   std::atomic<bool> stop{false};
   std::thread poller([&] {
      while (!stop.load()) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
      }
   });
   MXUser_AcquireRecLock(lock);
   a.start();
   b.start();
   MXUser_ReleaseRecLock(lock);
   bool done = false;
   uint32_t statsRead = 0;
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      AsyncSocketNetworkStats st{};
      if (AsyncSocket_GetNetworkStats(a.sock, &st) == 0 && st.rttMs > 0) {
         statsRead++;
      }
      MXUser_AcquireRecLock(lock);
      done = (a.done() && b.done()) || a.failed() || b.failed();
      MXUser_ReleaseRecLock(lock);
   }
   MXUser_AcquireRecLock(lock);
   EXPECT_TRUE(a.done() && b.done()) << a.received << " " << b.received;
   EXPECT_EQ(a.mismatchAt, UINT64_MAX);
   EXPECT_EQ(b.mismatchAt, UINT64_MAX);
   AsyncSocket_Close(a.sock);
   AsyncSocket_Close(b.sock);
   pair.closeListener();
   MXUser_ReleaseRecLock(lock);
   EXPECT_GT(statsRead, 0u);
   stop = true;
   poller.join();
   MXUser_DestroyRecLock(lock);
   Poll_Exit();
}

} // namespace
