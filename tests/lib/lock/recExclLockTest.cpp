// Recursive and exclusive locks across real threads: re-entry counts, try-acquire, references,
// singletons, binding through hooks, and the misuse that dumps the lock and stops the process.

#include "userlock.h"

#include "log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The two lock kinds behind one interface, so the shared behaviour is tested once for both.
struct LockOps {
   const char *kind;
   // Locks travel as void pointers, so one table type fits both kinds. A lock must go back only to
   // the table that created it, because the functions cast it to their own type without a check.
   void *(*create)(const char *name, MX_Rank rank);
   void (*destroy)(void *lock);
   void (*acquire)(void *lock);
   void (*release)(void *lock);
   bool (*tryAcquire)(void *lock);
   bool (*isHolding)(void *lock);
};

// The lambdas capture nothing, which is what lets them turn into the plain function pointers of
// the table.
const LockOps kRecOps = {
    "recursive",
    [](const char *name, MX_Rank rank) -> void * { return MXUser_CreateRecLock(name, rank); },
    [](void *l) { MXUser_DestroyRecLock(static_cast<MXUserRecLock *>(l)); },
    [](void *l) { MXUser_AcquireRecLock(static_cast<MXUserRecLock *>(l)); },
    [](void *l) { MXUser_ReleaseRecLock(static_cast<MXUserRecLock *>(l)); },
    [](void *l) { return MXUser_TryAcquireRecLock(static_cast<MXUserRecLock *>(l)); },
    [](void *l) { return MXUser_IsCurThreadHoldingRecLock(static_cast<MXUserRecLock *>(l)); },
};

const LockOps kExclOps = {
    "exclusive",
    [](const char *name, MX_Rank rank) -> void * { return MXUser_CreateExclLock(name, rank); },
    [](void *l) { MXUser_DestroyExclLock(static_cast<MXUserExclLock *>(l)); },
    [](void *l) { MXUser_AcquireExclLock(static_cast<MXUserExclLock *>(l)); },
    [](void *l) { MXUser_ReleaseExclLock(static_cast<MXUserExclLock *>(l)); },
    [](void *l) { return MXUser_TryAcquireExclLock(static_cast<MXUserExclLock *>(l)); },
    [](void *l) { return MXUser_IsCurThreadHoldingExclLock(static_cast<MXUserExclLock *>(l)); },
};

// The parameter is a pointer to one of the two constant tables, which exist for the whole run, so
// nothing is copied or freed.
class CountedLockTest : public testing::TestWithParam<const LockOps *> {};

// Tells whether a different thread could take the lock at this moment. A successful try is
// released on that same thread, since only the owner may release. The join comes before the
// return, so the captured locals stay valid and the result can be read without further locking.
bool tryFromOtherThread(const LockOps *ops, void *lock)
{
   bool acquired = false;
   std::thread([&] {
      acquired = ops->tryAcquire(lock);
      if (acquired) {
         ops->release(lock);
      }
   }).join();
   return acquired;
}

TEST_P(CountedLockTest, HolderReentersAndMustReleaseEachAcquisition)
{
   const LockOps *ops = GetParam();
   void *lock = ops->create("counted", 0x1234);
   ops->acquire(lock);
   ops->acquire(lock);
   // Brings the depth to 3, two acquisitions and one try, so three releases are needed.
   EXPECT_TRUE(ops->tryAcquire(lock)); // the holder's try counts too
   EXPECT_TRUE(ops->isHolding(lock));
   // The depth falls to 2 and then to 1. In both states the holder still owns the lock and another
   // thread must be refused; only the third release below frees it.
   for (int i = 0; i < 2; i++) {
      ops->release(lock);
      EXPECT_TRUE(ops->isHolding(lock));
      EXPECT_FALSE(tryFromOtherThread(ops, lock));
   }
   ops->release(lock);
   EXPECT_FALSE(ops->isHolding(lock));
   EXPECT_TRUE(tryFromOtherThread(ops, lock));
   ops->destroy(lock);
}

TEST_P(CountedLockTest, ExcludesOtherThreads)
{
   const LockOps *ops = GetParam();
   void *lock = ops->create(nullptr, 0);
   constexpr int kThreads = 8;
   constexpr int kRounds = 2000;
   int64_t counter = 0; // guarded by the lock only
   std::atomic<int> inside{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < kRounds; i++) {
            ops->acquire(lock);
            // fetch_add returns the earlier value, so anything but 0 means that a second thread is
            // inside the lock at the same time.
            EXPECT_EQ(inside.fetch_add(1), 0);
            counter++;
            inside.fetch_sub(1);
            ops->release(lock);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // The counter is a plain integer, so updates lost to missing exclusion would leave it below 8 *
   // 2000 = 16000.
   EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
   ops->destroy(lock);
}

TEST_P(CountedLockTest, DestroyAcceptsNull)
{
   GetParam()->destroy(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CountedLockTest, testing::Values(&kRecOps, &kExclOps),
                         [](const testing::TestParamInfo<const LockOps *> &param) {
                            // Puts the kind into the test name, so a failure tells which lock it
                            // concerns.
                            return std::string(param.param->kind);
                         });

TEST(RecLockTest, DefaultNameNamesTheCallSite)
{
   // The name is visible in the dump; capture it through standard error.
   Log_SetStderrLevel(0, VLK_LOG_WARNING);
   MXUserRecLock *rec = MXUser_CreateRecLock(nullptr, 7);
   MXUserExclLock *excl = MXUser_CreateExclLock(nullptr, 8);
   // Starts after both locks exist, so only the output of the dump is captured.
   testing::internal::CaptureStderr();
   MXUser_DumpRecLock(rec);
   const std::string dump = testing::internal::GetCapturedStderr();
   EXPECT_NE(dump.find("MXUserDumpRecLock: Recursive lock @ "), std::string::npos) << dump;
   EXPECT_NE(dump.find("\tname R-"), std::string::npos) << dump;
   EXPECT_NE(dump.find("\trank 0x7\n"), std::string::npos) << dump;
   EXPECT_NE(dump.find("\treference count 1\n"), std::string::npos) << dump;
   EXPECT_NE(dump.find("\tlock count 0\n"), std::string::npos) << dump;
   // The first hex digit of the signature is the kind, 2 for a recursive lock.
   EXPECT_NE(dump.find("\tsignature 0x2"), std::string::npos) << dump;
   EXPECT_EQ(MXUser_GetRecLockRank(rec), 7u);
   // A lock that was not bound to an external one has none to return.
   EXPECT_EQ(MXUser_GetRecLockVmm(rec), nullptr);
   MXUser_DestroyRecLock(rec);
   MXUser_DestroyExclLock(excl);
}

TEST(RecLockTest, ReferencesKeepTheLockAlive)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("refs", 0);
   // Creation counts as one reference, this makes it 2. The destroy below lowers it to 1 and the
   // final call to 0.
   MXUser_IncRefRecLock(lock);
   MXUser_AcquireRecLock(lock);
   MXUser_DestroyRecLock(lock); // drops one reference, even while held
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   // Has to come before the last reference goes, because destroying the lock while it is held is a
   // panic.
   MXUser_ReleaseRecLock(lock);
   MXUser_DecRefRecLock(lock); // the last one destroys
}

// While statistics are off, enabling, disabling and all the floor setters must answer false for
// both kinds, even when histograms are asked for.
TEST(RecLockTest, StatisticsAreOff)
{
   MXUserRecLock *rec = MXUser_CreateRecLock("stats", 0);
   MXUserExclLock *excl = MXUser_CreateExclLock("stats", 0);
   EXPECT_FALSE(MXUser_EnableStatsRecLock(rec, true, true));
   EXPECT_FALSE(MXUser_DisableStatsRecLock(rec));
   EXPECT_FALSE(MXUser_SetContentionRatioFloorRecLock(rec, 0.5));
   EXPECT_FALSE(MXUser_SetContentionCountFloorRecLock(rec, 5));
   EXPECT_FALSE(MXUser_SetContentionDurationFloorRecLock(rec, 5));
   EXPECT_FALSE(MXUser_EnableStatsExclLock(excl, true, true));
   EXPECT_FALSE(MXUser_DisableStatsExclLock(excl));
   EXPECT_FALSE(MXUser_SetContentionRatioFloorExclLock(excl, 0.5));
   EXPECT_FALSE(MXUser_SetContentionCountFloorExclLock(excl, 5));
   EXPECT_FALSE(MXUser_SetContentionDurationFloorExclLock(excl, 5));
   MXUser_DestroyRecLock(rec);
   MXUser_DestroyExclLock(excl);
}

TEST(RecLockTest, RacingSingletonCreatorsGetOneLock)
{
   constexpr int kThreads = 8;
   MXUserRecLock *recSlot = nullptr;
   MXUserExclLock *exclSlot = nullptr;
   std::vector<MXUserRecLock *> recs(kThreads);
   std::vector<MXUserExclLock *> excls(kThreads);
   std::atomic<bool> go{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         // Holds the threads back until all have been started, so that they reach the empty slots
         // as close together as possible.
         while (!go.load()) {
         }
         // Both slots are plain pointers shared by eight threads; the test itself reads them only
         // after the joins.
         recs[t] = MXUser_CreateSingletonRecLockInt(&recSlot, "singleRec", 1);
         excls[t] = MXUser_CreateSingletonExclLockInt(&exclSlot, "singleExcl", 2);
      });
   }
   go.store(true);
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (int t = 0; t < kThreads; t++) {
      // Every thread must return what is in the slot, including those whose own attempt came too
      // late.
      EXPECT_EQ(recs[t], recSlot);
      EXPECT_EQ(excls[t], exclSlot);
   }
   // The winner is usable and listed (destroying it unlists it without complaint).
   MXUser_AcquireRecLock(recSlot);
   MXUser_ReleaseRecLock(recSlot);
   MXUser_DestroyRecLock(recSlot);
   MXUser_DestroyExclLock(exclSlot);
}

// External-lock hooks over a plain recursive pthread mutex.
struct FakeMxLock {
   pthread_mutex_t mutex;
   // Counts holds by any thread, not by the current one. That is enough here because a single
   // thread uses the fake.
   std::atomic<int> depth{0};
   // Counts acquire, release and try calls. The hooks for ownership and name leave it alone, so
   // checks and dumps do not disturb the total.
   std::atomic<int> calls{0};
};

// The external lock type is used only as a pointer and its members are not touched. Each such
// pointer in this test was made from a FakeMxLock, so casting it back is valid.
FakeMxLock *asFake(struct MX_MutexRec *m)
{
   return reinterpret_cast<FakeMxLock *>(m);
}
// Needed for the hooks that receive a pointer to const.
const FakeMxLock *asFake(const struct MX_MutexRec *m)
{
   return reinterpret_cast<const FakeMxLock *>(m);
}

// Passes the hooks by position: acquire, release, try, ownership and name are the third to
// seventh, and the two about panics are left empty. The depth changes only while the mutex is
// held, after locking and before unlocking. The try hook refuses every call without touching the
// mutex, so its answer differs from that of a real recursive lock.
void installFakeHooks()
{
   MXUserInstallMxHooks(
       nullptr, nullptr,
       [](struct MX_MutexRec *m) {
          asFake(m)->calls++;
          pthread_mutex_lock(&asFake(m)->mutex);
          asFake(m)->depth++;
       },
       [](struct MX_MutexRec *m) {
          asFake(m)->calls++;
          asFake(m)->depth--;
          pthread_mutex_unlock(&asFake(m)->mutex);
       },
       [](struct MX_MutexRec *m) {
          asFake(m)->calls++;
          return false;
       },
       [](const struct MX_MutexRec *m) { return asFake(m)->depth.load() > 0; },
       [](const struct MX_MutexRec *) -> const char * { return "outer"; }, nullptr, nullptr);
}

TEST(RecLockTest, BindingNeedsTheHooksAndRoutesToThem)
{
   FakeMxLock fake;
   pthread_mutexattr_t attr;
   pthread_mutexattr_init(&attr);
   // The mutex stands in for a lock that its holder may take again, so it must be recursive.
   pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
   pthread_mutex_init(&fake.mutex, &attr);
   auto *external = reinterpret_cast<struct MX_MutexRec *>(&fake);

   // Without hooks there is nothing to route calls to, so binding gives null. This requires that
   // no hooks were installed earlier in the process.
   EXPECT_EQ(MXUser_BindMXMutexRec(external, 5), nullptr);
   installFakeHooks();
   MXUserRecLock *bound = MXUser_BindMXMutexRec(external, 5);
   ASSERT_NE(bound, nullptr);
   EXPECT_EQ(MXUser_GetRecLockVmm(bound), external);
   EXPECT_EQ(MXUser_GetRecLockRank(bound), 5u);
   MXUser_AcquireRecLock(bound);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(bound));
   // The holder of an ordinary recursive lock would succeed here. The refusal shows that the
   // answer came from the hook.
   EXPECT_FALSE(MXUser_TryAcquireRecLock(bound));
   MXUser_ReleaseRecLock(bound);
   // One acquire, one refused try and one release make 3.
   EXPECT_EQ(fake.calls.load(), 3);

   Log_SetStderrLevel(0, VLK_LOG_WARNING);
   testing::internal::CaptureStderr();
   MXUser_DumpRecLock(bound);
   const std::string dump = testing::internal::GetCapturedStderr();
   // The name comes from the hook, with " *" added to mark a bound lock.
   EXPECT_NE(dump.find("\tname outer *\n"), std::string::npos) << dump;
   EXPECT_NE(dump.find("\tvmmLock "), std::string::npos) << dump;
   // The bound lock goes first while the mutex it points to still exists. The mutex stays the
   // property of the test, which destroys it itself.
   MXUser_DestroyRecLock(bound);
   pthread_mutex_destroy(&fake.mutex);
}

TEST(RecLockTest, SecondHookInstallChangesNothing)
{
   // Static, because a lambda that becomes a plain function pointer cannot capture a local
   // variable.
   static int setInPanicCalls = 0;
   MXUserInstallMxHooks(
       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, [] { setInPanicCalls++; },
       nullptr);
   // If this call replaced the first hooks, the counter would grow by 100 and the new in-panic
   // hook would answer true. Even the slot left empty by the first call must stay empty.
   MXUserInstallMxHooks(
       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
       [] { setInPanicCalls += 100; }, [] { return true; });
   EXPECT_FALSE(MXUser_InPanic()); // the second in-panic hook was not installed
   MXUser_SetInPanic();
   // Exactly 1 shows that the first hook ran once and the second did not run.
   EXPECT_EQ(setInPanicCalls, 1);
   // No in-panic hook is installed here, so the true comes from the flag set just above.
   EXPECT_TRUE(MXUser_InPanic());
}

TEST(RecLockTest, InPanicHookAnswersUntilTheFlagIsSet)
{
   static bool hookAnswer = true;
   MXUserInstallMxHooks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        [] { return hookAnswer; });
   EXPECT_TRUE(MXUser_InPanic());
   // Changing the answer between two calls shows that the hook is asked again every time and its
   // result is not remembered.
   hookAnswer = false;
   EXPECT_FALSE(MXUser_InPanic());
}

class RecLockDeathTest : public testing::Test {
 protected:
   void SetUp() override
   {
      // In this style the child process runs the test binary afresh instead of going on from a
      // fork, which matters because these tests start threads of their own.
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      Log_SetStderrLevel(0, VLK_LOG_WARNING); // dump lines reach standard error
   }
};

TEST_F(RecLockDeathTest, DestroyingAHeldRecursiveLockDumpsAndPanics)
{
   // The lock has only its first reference, so the destroy drops the last one while the lock count
   // is 1. The pattern also fixes the order: the dump with name and count comes first, then the
   // panic message.
   EXPECT_DEATH(
       {
          MXUserRecLock *lock = MXUser_CreateRecLock("heldRec", 0xf0);
          MXUser_AcquireRecLock(lock);
          MXUser_DestroyRecLock(lock);
       },
       "Recursive lock @.*name heldRec.*lock count 1.*"
       "PANIC: MXUserCondDestroyRecLock: Destroy of an acquired recursive lock");
}

TEST_F(RecLockDeathTest, DestroyingAHeldExclusiveLockDumpsAndPanics)
{
   // The rank was given as 0xf1 but is expected as 0xF1, because the dump prints hex digits in
   // capitals.
   EXPECT_DEATH(
       {
          MXUserExclLock *lock = MXUser_CreateExclLock("heldExcl", 0xf1);
          MXUser_AcquireExclLock(lock);
          MXUser_DestroyExclLock(lock);
       },
       "Exclusive lock @.*name heldExcl.*rank 0xF1.*"
       "PANIC: MXUser_DestroyExclLock: Destroy of an acquired exclusive lock");
}

TEST_F(RecLockDeathTest, ReleaseByANonOwnerStops)
{
   // The thread that releases is not the one that acquired. The panic ends the whole process from
   // within that thread, so the join does not return.
   EXPECT_DEATH(
       {
          MXUserRecLock *lock = MXUser_CreateRecLock("ownedRec", 0);
          MXUser_AcquireRecLock(lock);
          std::thread([&] { MXUser_ReleaseRecLock(lock); }).join();
       },
       "name ownedRec.*PANIC: MXUser_ReleaseRecLock: Non-owner release of a recursive lock");
   EXPECT_DEATH(
       {
          MXUserExclLock *lock = MXUser_CreateExclLock("ownedExcl", 0);
          MXUser_AcquireExclLock(lock);
          std::thread([&] { MXUser_ReleaseExclLock(lock); }).join();
       },
       "name ownedExcl.*PANIC: MXUser_ReleaseExclLock: Non-owner release of an exclusive lock");
   // Here nobody holds the lock at all. A release without an owner must be treated like one by the
   // wrong thread, with the same message.
   EXPECT_DEATH(
       {
          MXUserExclLock *lock = MXUser_CreateExclLock("freeExcl", 0);
          MXUser_ReleaseExclLock(lock);
       },
       "PANIC: MXUser_ReleaseExclLock: Non-owner release");
}

} // namespace
