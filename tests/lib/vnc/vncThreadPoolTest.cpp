// The worker pool: its size rule, worker names, batches completing exactly once after their last
// item, items holding several workers, the pool-less path, work queued before Exit, and refused
// empty batches.

#include "vncThreadPoolInt.h"

#include "vncPoll.h"
#include "vncTestSupport.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Checks how a pool picks its size and how it runs queued batches, using callbacks that count what
// happened on the worker threads. `Batch` and `Holder` are the shared state: items and completions
// receive pointers to them, so a test keeps them alive until the last callback is done. Their
// counters are atomic, and `Batch` guards its remaining fields with a mutex. Tests usually queue
// work, wait for a completion counter with a time limit and then compare the counts.
struct SizeCase {
   uint32_t cpus;
   double ratio;
   uint32_t minThreads;
   uint32_t maxThreads;
   uint32_t numThreads;
   uint32_t expected;
};

TEST(VNCThreadPoolSize, Rule)
{
   const SizeCase cases[] = {
       {8, 0.5, 1, 16, 0, 4},           // 8 x 0.5 + 0.5 = 4.5, truncated
       {64, 1.0, 1, 32, 0, 16},         // at most 16
       {4, 0.0, 0, 8, 0, 1},            // 0 becomes 1
       {2, 1.0, 6, 8, 0, 6},            // raised to the minimum
       {8, 1.0, 1, 3, 0, 3},            // held to the maximum
       {3, 0.5, 0, 16, 0, 2},           // 1.5 + 0.5 = 2
       {8, 1.0, 1, 16, 5, 5},           // a fixed size wins
       {8, 1.0, 1, 16, 40, 16},         // a fixed size is held to 16 too
       {0xFFFFFFFFu, 4.0, 1, 16, 0, 4}, // unknown processor count: one
       {8, -2.0, 0, 16, 0, 1},          // a negative ratio gives nothing, then 1
       {8, 1e12, 0, 9, 0, 9},           // a huge ratio is held to the maximum
   };
   for (const SizeCase &c : cases) {
      SCOPED_TRACE(std::to_string(c.cpus) + " cpus ratio " + std::to_string(c.ratio));
      // Fields are filled by position: name, ratio, minimum, maximum, fixed size. In the second
      // case 64 x 1.0 is first above the maximum of 32 and then above the general limit of 16.
      VNCThreadPoolInitParams params = {"p", c.ratio, c.minThreads, c.maxThreads, c.numThreads};
      EXPECT_EQ(VNCThreadPoolComputeSize(c.cpus, &params), c.expected);
   }
}

class VNCThreadPoolTest : public testing::Test {
 protected:
   void SetUp() override { VThread_Init("poolTest"); }
   static VNCThreadPool *make(const char *name, uint32_t threads)
   {
      // The last field fixes the size, so the ratio of 1.0 has no say and the tests do not depend
      // on the machine's processor count.
      VNCThreadPoolInitParams params = {name, 1.0, 1, 16, threads};
      return VNCThreadPool_Init(&params);
   }
   // As a fixture member it captures from before SetUp, so the line logged when a pool is created
   // is caught.
   vnctest::LogLines log_;
};

// One batch: items record the thread they ran on; done records when and where it ran.
struct Batch {
   std::atomic<int> itemsRun{0};
   std::atomic<int> doneCalls{0};
   std::atomic<int> itemsRunAtDone{-1};
   std::mutex mutex;
   std::set<std::string> threadNames;
   std::thread::id doneThread;

   static void item(void *data)
   {
      // An item's data is the address of a `Batch` pointer, one level deeper than what `done`
      // receives, so that each item in a batch has an address of its own.
      auto *b = *static_cast<Batch **>(data);
      {
         std::lock_guard<std::mutex> guard(b->mutex);
         b->threadNames.insert(VThreadBase_CurName());
      }
      // Slept outside the lock so items can overlap, and before the count goes up, so that a
      // completion running too early would see fewer items than were queued.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      b->itemsRun++;
   }
   static void done(void *data)
   {
      auto *b = static_cast<Batch *>(data);
      b->itemsRunAtDone.store(b->itemsRun.load());
      {
         std::lock_guard<std::mutex> guard(b->mutex);
         b->doneThread = std::this_thread::get_id();
      }
      // Raised last: a test that sees the count may read `itemsRunAtDone` and `doneThread`, which
      // are already set.
      b->doneCalls++;
   }
};

TEST_F(VNCThreadPoolTest, BatchesCompleteExactlyOnceAfterTheirLastItem)
{
   VNCThreadPool *pool = make("sliceThreadPool", 4);
   EXPECT_TRUE(log_.has("creating threadpool sliceThreadPool size 4"));
   // Workers may still be starting when Init returns, so the count is polled.
   ASSERT_TRUE(vnctest::waitUntil([&] { return VNCThreadPool_GetThreadCount(pool) == 4; }));

   constexpr int kBatches = 50;
   constexpr int kItems = 7;
   // Built at its final size, since a `Batch` holds a mutex and atomics and cannot be moved by a
   // growing vector.
   std::vector<Batch> batches(kBatches);
   std::vector<std::vector<Batch *>> items(kBatches);
   for (int b = 0; b < kBatches; b++) {
      items[b].assign(kItems, &batches[b]);
      std::vector<void *> ptrs;
      for (Batch *&p : items[b]) {
         ptrs.push_back(&p);
      }
      ASSERT_TRUE(VNCThreadPool_QueueWork(pool, Batch::item, ptrs.data(), nullptr, kItems,
                                          Batch::done, &batches[b]));
   }
   ASSERT_TRUE(vnctest::waitUntil([&] {
      for (Batch &b : batches) {
         if (b.doneCalls.load() == 0) {
            return false;
         }
      }
      return true;
   }));
   // Time for a wrongly repeated completion to show up before the counts are checked.
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   std::set<std::string> names;
   for (Batch &b : batches) {
      EXPECT_EQ(b.doneCalls.load(), 1);
      EXPECT_EQ(b.itemsRunAtDone.load(), kItems) << "done runs after the last item returned";
      EXPECT_NE(b.doneThread, std::this_thread::get_id()) << "never on the queueing thread";
      names.insert(b.threadNames.begin(), b.threadNames.end());
   }
   // Checks only that each name seen belongs to the pool; a worker that got no item does not fail
   // the test.
   for (const std::string &n : names) {
      EXPECT_TRUE(n == "sliceThreadPool-0" || n == "sliceThreadPool-1" ||
                  n == "sliceThreadPool-2" || n == "sliceThreadPool-3")
          << n;
   }
   VNCThreadPool_Exit(pool);
}

// An item that asks for k workers holds k of them while it runs: of six single-worker probes
// queued behind it on a pool of six, exactly 6 - k run beside it.
struct Holder {
   uint32_t freeWorkers = 0;
   std::atomic<int> probesEntered{0};
   std::atomic<int> probesSeen{-1};
   std::atomic<int> runs{0};
   std::atomic<bool> finished{false};
   std::atomic<int> probesDone{0};

   static void item(void *data)
   {
      auto *h = static_cast<Holder *>(data);
      h->runs++;
      // Waits for the expected number of probes, then 30 ms more, so that one probe too many would
      // also be counted.
      vnctest::waitUntil([&] { return h->probesEntered.load() >= (int)h->freeWorkers; }, 3000);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      h->probesSeen.store(h->probesEntered.load());
      // Set after the snapshot, because it releases the probes and lets those still queued enter.
      // It is also the item's last access to the holder.
      h->finished.store(true);
   }
   static void probe(void *data)
   {
      auto *h = static_cast<Holder *>(data);
      h->probesEntered++;
      // Each probe keeps its worker busy until the item has finished, so the probes entered equal
      // the workers left free.
      vnctest::waitUntil([&] { return h->finished.load(); }, 3000);
   }
};

TEST_F(VNCThreadPoolTest, MultiWorkerItemsHoldTheirWorkers)
{
   struct Case {
      int32_t threads;
      uint32_t held;
   };
   // Zero and negative requests count as one worker, and 100 is held to the pool's six. With three
   // held, three probes run beside the item; with six held, none can.
   const Case cases[] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}, {100, 6}};
   VNCThreadPool *pool = make("holdPool", 6);
   ASSERT_TRUE(vnctest::waitUntil([&] { return VNCThreadPool_GetThreadCount(pool) == 6; }));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.threads);
      Holder holder;
      holder.freeWorkers = 6 - c.held;
      // Queued ahead of the probes, so the item claims its workers first.
      ASSERT_TRUE(VNCThreadPool_QueueSingleWorkItem(
          pool, Holder::item, &holder, c.threads, [](void *) {}, nullptr));
      std::vector<void *> probes(6, &holder);
      ASSERT_TRUE(VNCThreadPool_QueueWork(
          pool, Holder::probe, probes.data(), nullptr, 6,
          [](void *data) { static_cast<Holder *>(data)->probesDone++; }, &holder));
      // The completion belongs to the batch of six probes, so it counts to 1, not 6. Waiting for
      // it also keeps `holder` alive until the probes are through.
      ASSERT_TRUE(vnctest::waitUntil([&] { return holder.probesDone.load() == 1; }));
      EXPECT_EQ(holder.runs.load(), 1) << "the item ran once, on one of its workers";
      EXPECT_EQ(holder.probesSeen.load(), (int)(6 - c.held));
   }
   VNCThreadPool_Exit(pool);
}

TEST_F(VNCThreadPoolTest, WithoutAPoolItemsRunInlineAndDoneOnThePollThread)
{
   // Without a pool the completion is passed to the poll loop, so something has to serve that
   // loop.
   vnctest::PollThread poll;
   Batch batch;
   std::vector<Batch *> slots(3, &batch);
   void *items[3] = {&slots[0], &slots[1], &slots[2]};
   ASSERT_TRUE(
       VNCThreadPool_QueueWork(nullptr, Batch::item, items, nullptr, 3, Batch::done, &batch));
   EXPECT_EQ(batch.itemsRun.load(), 3) << "before QueueWork returned";
   ASSERT_TRUE(vnctest::waitUntil([&] { return batch.doneCalls.load() == 1; }));
   std::lock_guard<std::mutex> guard(batch.mutex);
   EXPECT_EQ(batch.doneThread, poll.id());
   EXPECT_EQ(VNCThreadPool_GetThreadCount(nullptr), 0u);
   VNCThreadPool_Exit(nullptr);
}

TEST_F(VNCThreadPoolTest, ExitRunsWhatWasQueuedSoNoBatchIsLost)
{
   VNCThreadPool *pool = make("exitPool", 2);
   constexpr int kBatches = 40;
   std::vector<Batch> batches(kBatches);
   std::vector<Batch *> slots;
   for (Batch &b : batches) {
      slots.push_back(&b);
   }
   for (int i = 0; i < kBatches; i++) {
      // Addresses are taken only after `slots` is filled, as growth could have moved its elements.
      void *item = &slots[i];
      // Every third batch needs both workers at once, so Exit also has to drain entries that wait
      // for the whole pool.
      int32_t threads = i % 3 == 0 ? 2 : 1;
      ASSERT_TRUE(
          VNCThreadPool_QueueWork(pool, Batch::item, &item, &threads, 1, Batch::done, &batches[i]));
   }
   VNCThreadPool_Exit(pool); // at once, most entries still queued
   // No wait comes before these checks: Exit itself must not return until the items and their
   // completions have run.
   for (Batch &b : batches) {
      EXPECT_EQ(b.itemsRun.load(), 1);
      EXPECT_EQ(b.doneCalls.load(), 1);
   }
}

TEST_F(VNCThreadPoolTest, EmptyBatchIsRefused)
{
   // Serves the poll loop so that a completion wrongly posted for the refused batch would run and
   // be counted.
   vnctest::PollThread poll;
   VNCThreadPool *pool = make("emptyPool", 2);
   Batch batch;
   EXPECT_FALSE(
       VNCThreadPool_QueueWork(pool, Batch::item, nullptr, nullptr, 0, Batch::done, &batch));
   EXPECT_FALSE(
       VNCThreadPool_QueueWork(nullptr, Batch::item, nullptr, nullptr, 0, Batch::done, &batch));
   VNCThreadPool_Exit(pool);
   std::this_thread::sleep_for(std::chrono::milliseconds(30));
   EXPECT_EQ(batch.doneCalls.load(), 0);
}

using VNCThreadPoolDeathTest = VNCThreadPoolTest;

// Uses the same fixture under another name, as googletest runs suites ending in DeathTest ahead of
// the others.
TEST_F(VNCThreadPoolDeathTest, NameIsRequired)
{
   VNCThreadPoolInitParams params = {nullptr, 1.0, 1, 4, 0};
   EXPECT_DEATH(VNCThreadPool_Init(&params), "VNCThreadPoolInit called without thread name");
}

} // namespace
