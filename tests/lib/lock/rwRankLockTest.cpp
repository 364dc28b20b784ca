// Read-write and rank locks across threads: shared reading, exclusive writing, the fallback path,
// holding queries and the misuse that dumps the lock and stops the process.

#include "ulInt.h"

#include "log.h"
#include "userlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives read-write and rank locks from several threads and checks who may be inside together,
// what a thread is told about its own hold, and which misuse ends the process. Threads report
// through atomics, a guarded counter or result slots, which the main thread reads mostly after
// joining them. The ordinary tests release their holds and join their threads before destroying a
// lock, because destroying a held one panics. Misuse runs inside death tests, whose child process
// must print the lock's dump or the panic text on standard error.
TEST(RWLockTest, ReadersShareWritersExclude)
{
   MXUserRWLock *lock = MXUser_CreateRWLock("shared", 0);
   constexpr int kReaders = 4;
   // All readers inside at once: each waits in its read section until every reader arrived.
   std::atomic<int> readersInside{0};
   std::vector<std::thread> readers;
   for (int i = 0; i < kReaders; i++) {
      readers.emplace_back([&] {
         MXUser_AcquireForRead(lock);
         readersInside++;
         // Readers that excluded one another would leave the first one spinning here for ever, so
         // a lock that does not share shows up as a hang, not as a failed expectation.
         while (readersInside.load() < kReaders) {
            std::this_thread::yield();
         }
         MXUser_ReleaseRWLock(lock);
      });
   }
   for (std::thread &reader : readers) {
      reader.join();
   }

   int64_t value = 0; // guarded by the lock in write mode
   std::atomic<int> writersInside{0};
   std::vector<std::thread> writers;
   for (int i = 0; i < 4; i++) {
      writers.emplace_back([&] {
         for (int n = 0; n < 1000; n++) {
            MXUser_AcquireForWrite(lock);
            // fetch_add returns the count before this writer came in: 0 means nobody else was
            // inside, while a second writer would see 1.
            EXPECT_EQ(writersInside.fetch_add(1), 0);
            value++;
            writersInside.fetch_sub(1);
            MXUser_ReleaseRWLock(lock);
         }
      });
   }
   for (std::thread &writer : writers) {
      writer.join();
   }
   // 4 writers times 1000 increments. The counter is a plain integer, so overlapping writers could
   // lose updates and end below 4000.
   EXPECT_EQ(value, 4000);
   MXUser_DestroyRWLock(lock);
   MXUser_DestroyRWLock(nullptr);
}

TEST(RWLockTest, HoldingQueries)
{
   MXUserRWLock *lock = MXUser_CreateRWLock(nullptr, 0);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
   MXUser_AcquireForRead(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_READ));
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_WRITE));
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
   // The main thread still holds the lock for reading here, yet the answer must be no: a query
   // speaks for the calling thread, not for the lock.
   std::thread([&] {
      EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
   }).join();
   MXUser_ReleaseRWLock(lock);
   MXUser_AcquireForWrite(lock);
   // A write hold does not count as a read hold as well; only the query for either mode is true
   // beside the write one.
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_READ));
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_WRITE));
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
   MXUser_ReleaseRWLock(lock);
   MXUser_DestroyRWLock(lock);
}

TEST(RWLockTest, FallbackReadersExcludeEachOther)
{
   MXUserRWLock *lock = MXUserCreateRWLockFallback("fallback", 0);
   MXUser_AcquireForRead(lock);
   std::atomic<bool> otherIn{false};
   std::thread other([&] {
      MXUser_AcquireForRead(lock);
      otherIn = true;
      MXUser_ReleaseRWLock(lock);
   });
   // The other reader cannot enter while this one holds the lock.
   for (int i = 0; i < 1000; i++) {
      // Yielding gives the other thread a chance to try its acquisition. Slow scheduling cannot
      // fail the check below, since otherIn stays false until that thread gets in.
      std::this_thread::yield();
   }
   EXPECT_FALSE(otherIn.load());
   MXUser_ReleaseRWLock(lock);
   other.join();
   EXPECT_TRUE(otherIn.load());
   MXUser_DestroyRWLock(lock);
}

TEST(RWLockTest, RacingSingletonCreatorsGetOneLock)
{
   MXUserRWLock *slot = nullptr;
   std::vector<MXUserRWLock *> got(6);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < got.size(); i++) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own element of a vector that was sized beforehand, so the results need no lock.
      threads.emplace_back([&, i] {
         got[i] = MXUser_CreateSingletonRWLockInt(&slot, "single", 0);
         MXUser_AcquireForRead(got[i]);
         MXUser_ReleaseRWLock(got[i]);
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // A creator that lost the race must hand back the winner's lock. With all six pointers equal to
   // the slot, the single destroy below is enough.
   for (MXUserRWLock *lock : got) {
      EXPECT_EQ(lock, slot);
   }
   MXUser_DestroyRWLock(slot);
}

TEST(RankLockTest, AnyNumberOfThreadsHoldItAtOnce)
{
   MXUserRankLock *lock = MXUser_CreateRankLock("rank", 0x10);
   constexpr int kThreads = 4;
   std::atomic<int> holding{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&] {
         MXUser_AcquireRankLock(lock);
         // A thread may take a rank lock again while holding it. Two acquisitions need two
         // releases, or the destroy at the end would find the lock still acquired and panic.
         MXUser_AcquireRankLock(lock);
         holding++;
         while (holding.load() < kThreads) {
            std::this_thread::yield();
         }
         MXUser_ReleaseRankLock(lock);
         MXUser_ReleaseRankLock(lock);
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   MXUser_DestroyRankLock(lock);
   MXUser_DestroyRankLock(nullptr);
}

// Shared set-up for the tests that expect the process to stop.
class RWRankLockDeathTest : public testing::Test {
 protected:
   void SetUp() override
   {
      // In this style the child runs the test binary anew up to the death statement instead of
      // going on from a plain fork, which suits statements that start threads.
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      // EXPECT_DEATH matches against the child's standard error, so the dump and the panic have to
      // be logged there.
      Log_SetStderrLevel(0, VLK_LOG_WARNING);
   }
};

TEST_F(RWRankLockDeathTest, SecondAcquisitionStops)
{
   struct Case {
      bool firstWrite;
      bool secondWrite;
      bool fallback;
      const char *message;
   };
   // Only read after read, read then write, and write then read are tried on the normal lock; the
   // fallback lock must give the same panic and also show count 1 in its dump.
   const Case cases[] = {
       {false, false, false, "PANIC: MXUserAcquisition: AcquireForRead after AcquireForRead"},
       {false, true, false, "PANIC: MXUserAcquisition: AcquireForWrite after AcquireForRead"},
       {true, false, false, "PANIC: MXUserAcquisition: AcquireForRead after AcquireForWrite"},
       {false, true, true,
        "count 1.*PANIC: MXUserAcquisition: AcquireForWrite after AcquireForRead"},
   };
   for (const Case &c : cases) {
      EXPECT_DEATH(
          {
             MXUserRWLock *lock = c.fallback ? MXUserCreateRWLockFallback("twice", 0)
                                             : MXUser_CreateRWLock("twice", 0);
             (c.firstWrite ? MXUser_AcquireForWrite : MXUser_AcquireForRead)(lock);
             (c.secondWrite ? MXUser_AcquireForWrite : MXUser_AcquireForRead)(lock);
          },
          std::string("Read-write lock @.*name twice.*") + c.message);
   }
}

TEST_F(RWRankLockDeathTest, ReleaseAndDestroyMisuseStops)
{
   EXPECT_DEATH(
       {
          MXUserRWLock *lock = MXUser_CreateRWLock("unheld", 0);
          MXUser_ReleaseRWLock(lock);
       },
       "PANIC: MXUser_ReleaseRWLock: Release of an unacquired read-write lock");
   // The lock is held, but not by the releasing thread, so the panic is the same as for a lock
   // nobody holds.
   EXPECT_DEATH(
       {
          MXUserRWLock *lock = MXUser_CreateRWLock("held", 0);
          MXUser_AcquireForRead(lock);
          std::thread([&] { MXUser_ReleaseRWLock(lock); }).join();
       },
       "PANIC: MXUser_ReleaseRWLock: Release of an unacquired read-write lock");
   EXPECT_DEATH(
       {
          MXUserRWLock *lock = MXUser_CreateRWLock("held", 0);
          MXUser_AcquireForWrite(lock);
          MXUser_DestroyRWLock(lock);
       },
       "holderCount 1.*PANIC: MXUser_DestroyRWLock: Destroy on an acquired read-write lock");
   EXPECT_DEATH(
       {
          MXUserRWLock *lock = MXUser_CreateRWLock("query", 0);
          MXUser_IsCurThreadHoldingRWLock(lock, 3);
       },
       "PANIC: MXUser_IsCurThreadHoldingRWLock: unknown query type 3");
}

TEST_F(RWRankLockDeathTest, RankLockMisuseStops)
{
   EXPECT_DEATH(
       {
          MXUserRankLock *lock = MXUser_CreateRankLock("nobody", 0);
          MXUser_ReleaseRankLock(lock);
       },
       "Rank lock @.*myCount 0.*"
       "PANIC: MXUser_ReleaseRankLock: Non-owner release of an unacquired rank lock");
   // Unlike the read-write lock, a rank lock words its panic by whether anyone holds it:
   // "acquired" here, "unacquired" in the case above.
   EXPECT_DEATH(
       {
          MXUserRankLock *lock = MXUser_CreateRankLock("other", 0);
          MXUser_AcquireRankLock(lock);
          std::thread([&] { MXUser_ReleaseRankLock(lock); }).join();
       },
       "PANIC: MXUser_ReleaseRankLock: Non-owner release of an acquired rank lock");
   EXPECT_DEATH(
       {
          MXUserRankLock *lock = MXUser_CreateRankLock("heldRank", 0);
          MXUser_AcquireRankLock(lock);
          MXUser_DestroyRankLock(lock);
       },
       "PANIC: MXUser_DestroyRankLock: Destroy on an acquired rank lock");
}

} // namespace
