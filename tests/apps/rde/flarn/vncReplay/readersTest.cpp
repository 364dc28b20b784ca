// The event work pool and the three readers: push order under random completion, the end
// marker, stopping and clearing, read-ahead, memory serving, failed frames and limits.

#include "vncr/readers.h"
#include "replayTestSupport.h"
#include "vncr/eventWorkThreadPool.h"
#include "vncr/noiseSource.h"

#include "logCapture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>

using vncr::Event;

namespace {

using Events = std::vector<std::shared_ptr<Event>>;

// Waits (at most 10 s) until done() holds.
template <typename Done> bool waitFor(Done done)
{
   // The steady clock keeps the limit true even if the system time is set while a test waits.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// A frame whose work items record their indices, optionally sleep, wait for a gate or fail.
class ProbeFrame : public vncr::FrameEvent {
 public:
   // The run counters get their final size here because a vector of atomics cannot grow: atomics
   // can be neither copied nor moved. There is one dirty screen per item, so that DoWork(i) has an
   // entry of its own to mark as failed. Zero items are allowed.
   explicit ProbeFrame(int items, int32_t number = 0) : runs(static_cast<size_t>(items))
   {
      frameNumber = number;
      workCount = items;
      dirtyScreens.resize(static_cast<size_t>(items));
   }
   void DoWork(int index) override
   {
      {
         // The lock covers only the push. Waiting on the gate under it would block the other items
         // and started() until the gate opens.
         std::lock_guard<std::mutex> guard(mutex);
         order.push_back(index);
      }
      if (gate) {
         gate->wait();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
      runs.at(static_cast<size_t>(index))++;
      // Each item writes only its own entry, so this needs no lock. The default failItem of -1
      // equals no index, so nothing fails.
      dirtyScreens[static_cast<size_t>(index)].failed = failItem == index;
   }
   // Counts the items that have entered DoWork, including those still blocked at the gate, which
   // is how a test learns that a worker is busy.
   size_t started()
   {
      std::lock_guard<std::mutex> guard(mutex);
      return order.size();
   }
   std::mutex mutex;
   std::vector<int> order;
   std::vector<std::atomic<int>> runs; // how often each item ran
   std::shared_future<void> *gate = nullptr;
   int sleepUs = 0;
   int failItem = -1;
};

TEST(EventWorkThreadPoolTest, ReturnsEventsInPushOrderWhateverFinishesFirst)
{
   // Four workers are the least that will do: the three items of the slow frame each block a
   // thread at the gate, and one thread must be left for the fast frame.
   vncr::EventWorkThreadPool pool(4);
   std::promise<void> release;
   std::shared_future<void> gate = release.get_future().share();
   auto slow = std::make_shared<ProbeFrame>(3, 0);
   slow->gate = &gate;
   auto topology = makeTopology({{0, 0, 8, 8}});
   auto fast = std::make_shared<ProbeFrame>(1, 1);
   pool.PushEvent(slow);
   pool.PushEvent(topology);
   pool.PushEvent(fast);
   // The result is only stored here and asserted after the gate is open. A failing ASSERT returns
   // at once and would destroy the gate while workers still wait on it through the frame's
   // pointer.
   const bool fastRan = waitFor([&] { return fast->runs[0] == 1; });
   release.set_value();
   ASSERT_TRUE(fastRan);
   EXPECT_EQ(pool.WaitPopEvent(), slow);
   EXPECT_EQ(pool.WaitPopEvent(), topology);
   EXPECT_EQ(pool.WaitPopEvent(), fast);
   EXPECT_EQ(slow->workDone, 3);
   for (auto &r : slow->runs) {
      EXPECT_EQ(r, 1);
   }
   pool.PushEndEvent();
   EXPECT_EQ(pool.WaitPopEvent(), nullptr);
}

// The fixed seed gives the same item counts and sleeps on every run, while the scheduling still
// varies. Frames with random() % 5 == 0 items have no work at all and must keep their place in the
// queue too.
TEST(EventWorkThreadPoolTest, RandomCompletionKeepsPushOrder)
{
   std::mt19937 random(12345);
   for (int workers : {1, 3, 8}) {
      vncr::EventWorkThreadPool pool(workers);
      std::vector<std::shared_ptr<ProbeFrame>> pushed;
      for (int i = 0; i < 60; i++) {
         auto e = std::make_shared<ProbeFrame>(static_cast<int>(random() % 5), i);
         e->sleepUs = static_cast<int>(random() % 2000);
         pushed.push_back(e);
         pool.PushEvent(e);
      }
      // The end marker goes in before the first pop, so the null pointer may come out only after
      // all 60 frames.
      pool.PushEndEvent();
      for (const auto &e : pushed) {
         auto popped = pool.WaitPopEvent();
         ASSERT_EQ(popped, e) << workers;
         EXPECT_TRUE(popped->IsComplete());
         EXPECT_EQ(e->workStarted, e->workCount);
         // Each item must have run exactly once, neither skipped nor taken by two workers.
         for (auto &r : e->runs) {
            EXPECT_EQ(r, 1);
         }
      }
      EXPECT_EQ(pool.WaitPopEvent(), nullptr);
   }
}

TEST(EventWorkThreadPoolTest, StopWakesAWaitingPopper)
{
   vncr::EventWorkThreadPool pool(2);
   auto popped = std::async(std::launch::async, [&] { return pool.WaitPopEvent(); });
   // Gives the other thread time to block in WaitPopEvent. Should it be slower than 20 ms, the pop
   // simply comes after Stop, which must answer null as well, so the outcome does not depend on
   // timing.
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   pool.Stop();
   EXPECT_EQ(popped.get(), nullptr);
   EXPECT_EQ(pool.WaitPopEvent(), nullptr);
}

TEST(EventWorkThreadPoolTest, ClearDropsEventsWhileTheirWorkFinishes)
{
   vncr::EventWorkThreadPool pool(2);
   std::promise<void> release;
   std::shared_future<void> gate = release.get_future().share();
   auto held = std::make_shared<ProbeFrame>(1);
   held->gate = &gate;
   pool.PushEvent(held);
   // Clear must meet an item that is already running, not one still queued, so the test waits
   // until a worker stands at the gate.
   const bool started = waitFor([&] { return held->started() == 1; });
   std::weak_ptr<ProbeFrame> watch = held;
   // Drops the test's own reference. From here on only the pool can keep the frame alive, and the
   // weak pointer shows when it lets go.
   held.reset();
   pool.Clear();
   auto next = std::make_shared<ProbeFrame>(2, 7);
   // Pushed while the cleared frame's item is still blocked: the late completion of that item must
   // neither bring the old frame back nor disturb this one.
   pool.PushEvent(next);
   release.set_value();
   ASSERT_TRUE(started);
   EXPECT_EQ(pool.WaitPopEvent(), next);
   pool.Stop();
   // Checked only after Stop, since before that a worker may still hold the frame whose item it
   // has just finished.
   EXPECT_TRUE(watch.expired());
}

TEST(SynchronousReaderTest, RunsItemsInOrderOnTheCallingThread)
{
   auto frame = std::make_shared<ProbeFrame>(2);
   auto reader = vncr::CreateSynchronousReader(std::make_shared<ListSource>(Events{frame}));
   EXPECT_EQ(reader->Read(), frame);
   // Read without the mutex, which is sound only because the items ran on this thread inside
   // Read().
   EXPECT_EQ(frame->order, (std::vector<int>{0, 1}));
   EXPECT_EQ(frame->workDone, 2);
   EXPECT_EQ(reader->Read(), nullptr);
   EXPECT_EQ(vncr::CreateSynchronousReader(nullptr), nullptr);
}

TEST(AsynchronousReaderTest, ReadsAheadABoundedNumberOfFrames)
{
   Events events;
   for (int i = 0; i < 5; i++) {
      events.push_back(std::make_shared<ProbeFrame>(2, i));
   }
   auto inner = std::make_shared<ListSource>(events);
   auto reader = vncr::CreateAsynchronousReader(inner, 4, 3);
   // The three frames of read-ahead are fetched during creation, before anyone calls Read().
   EXPECT_EQ(inner->reads, 3);
   for (int i = 0; i < 5; i++) {
      EXPECT_EQ(reader->Read(), events[static_cast<size_t>(i)]) << i;
      // Every frame taken out is replaced by one more read: 4 after the first, 5 after the second.
      // The sixth read is the one that returns null after five frames, and the count stays there.
      EXPECT_EQ(inner->reads, std::min(4 + i, 6)) << i;
   }
   EXPECT_EQ(reader->Read(), nullptr);
   EXPECT_EQ(reader->Read(), nullptr);
   EXPECT_EQ(inner->reads, 6);
   reader->Rewind();
   EXPECT_EQ(drain(*reader).size(), 5u);
}

TEST(AsynchronousReaderTest, TopologyAndAudioDoNotCountAgainstReadahead)
{
   auto inner = std::make_shared<ListSource>(Events{makeTopology({}), makeAudio(0),
                                                    std::make_shared<ProbeFrame>(1), makeAudio(1),
                                                    std::make_shared<ProbeFrame>(1)});
   auto reader = vncr::CreateAsynchronousReader(inner, 0, 0);
   // The topology, the first audio event and one frame make three reads. A read-ahead of 0 still
   // fetches one frame, and the reading stops at that frame, not at the events before it. Zero
   // workers are accepted as well.
   EXPECT_EQ(inner->reads, 3);
   EXPECT_EQ(drain(*reader).size(), 5u);
}

TEST(ReaderFailureTest, FailedFrameEndsEveryReader)
{
   // Builds new frames for each reader, because the failure flags and work counters live in the
   // events and would carry over from one reader to the next.
   auto makeEvents = [] {
      auto bad = std::make_shared<ProbeFrame>(3, 1);
      bad->failItem = 1;
      return Events{std::make_shared<ProbeFrame>(2, 0), bad, std::make_shared<ProbeFrame>(1, 2)};
   };
   auto sync = vncr::CreateSynchronousReader(std::make_shared<ListSource>(makeEvents()));
   auto async = vncr::CreateAsynchronousReader(std::make_shared<ListSource>(makeEvents()), 2, 2);
   auto memory = vncr::CreateMemoryReader(std::make_shared<ListSource>(makeEvents()), 2);
   for (vncr::Source *reader : {sync.get(), async.get(), memory.get()}) {
      auto first = reader->Read();
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(asFrame(first).frameNumber, 0);
      // The frame after the bad one would succeed, so two null answers in a row show that a reader
      // does not skip the failure and carry on.
      EXPECT_EQ(reader->Read(), nullptr);
      EXPECT_EQ(reader->Read(), nullptr);
   }
}

TEST(MemoryReaderTest, ServesTheSameEventsOnEveryPass)
{
   Events events;
   for (int i = 0; i < 10; i++) {
      // Indices 0, 3, 6 and 9 are topologies. The frames between them have i % 4 items, so 4 and 8
      // are frames without work. The cast gives both branches of the conditional one common type.
      events.push_back(i % 3 == 0 ? std::static_pointer_cast<Event>(makeTopology({}))
                                  : std::make_shared<ProbeFrame>(i % 4, i));
   }
   auto inner = std::make_shared<ListSource>(events);
   auto reader = vncr::CreateMemoryReader(inner, 3);
   // Ten events and the null that ends them: the whole source is read during creation, and later
   // passes need no more reads.
   EXPECT_EQ(inner->reads, 11);
   inner.reset();
   for (int pass = 0; pass < 2; pass++) {
      for (const auto &e : events) {
         auto read = reader->Read();
         EXPECT_EQ(read, e);
         EXPECT_TRUE(read->IsComplete());
      }
      EXPECT_EQ(reader->Read(), nullptr);
      reader->Rewind();
   }
   EXPECT_EQ(vncr::CreateMemoryReader(nullptr, 2), nullptr);
}

TEST(MemoryReaderTest, EndlessSourceStopsAtTheByteLimit)
{
   LogCapture log;
   // 64 x 64 noise frames of 16 KiB each, endless: the limit of 1 MiB holds about 60.
   auto reader = vncr::CreateMemoryReader(vncr::CreateNoiseSource({{0, 0, 64, 64}}, 9, -1), 4,
                                          uint64_t{1} << 20);
   const size_t count = drain(*reader).size();
   // 1 MiB / 16 KiB is 64 frames of bare pixels. The bounds leave room on both sides, so the test
   // does not depend on how much the reader counts for an event besides its pixels.
   EXPECT_GT(count, 50u);
   EXPECT_LT(count, 70u);
   EXPECT_THAT(log.lines(), ::testing::HasSubstr("Memory reader stopped after"));
}

} // namespace
