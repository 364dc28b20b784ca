// Klc event slots: order and exclusion under concurrent dispatch, nested dispatch, deferred and
// threaded slots, and purging of a closing listener's queued connect.

#include "klcEvent.h"
#include "klcInstance.h"
#include "klcIntf.h"
#include "klcListener.h"
#include "klcSession.h"
#include "klcTestEnv.h"
#include "klcWire.h"
#include "vthreadBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Journal {
   std::mutex mutex;
   std::vector<std::string> entries;
   std::atomic<int> inside{0};
   std::atomic<int> overlaps{0};
   void add(const std::string &s)
   {
      std::lock_guard<std::mutex> guard(mutex);
      entries.push_back(s);
   }
   std::vector<std::string> snapshot()
   {
      std::lock_guard<std::mutex> guard(mutex);
      return entries;
   }
};
Journal *gJournal = nullptr;
KlcInstance *gInstance = nullptr;

std::string threadName()
{
   return VThreadBase_CurName();
}

// Adapter of the test events: records eventData (and checks that no two run at once).
void recordCb(uint32_t, uint32_t, KlcObject *, KlcObject *, void *, uint64_t, uintptr_t data)
{
   if (gJournal->inside.fetch_add(1) != 0) {
      gJournal->overlaps++;
   }
   gJournal->add(std::to_string(data));
   gJournal->inside.fetch_sub(1);
}

void queue(KlcInstance *instance, uint32_t slot, uintptr_t data, KlcEventCb cb = recordCb)
{
   KlcInstanceLock guard(instance);
   KlcQueueEvent(instance, slot, kKlcEvSessionOnError, nullptr, nullptr, nullptr, 0, data, cb);
}

class KlcEventTest : public ::testing::Test {
 protected:
   void start(uint32_t flags, bool withPoll = true)
   {
      KlcInstanceBe be = KlcFakePoll::be();
      ASSERT_EQ(KLCLIB_Init(flags, nullptr, "ev", withPoll ? &be : nullptr, nullptr, &handle_), 0u);
      instance_ = KlcResolve<KlcInstance>(handle_, kKlcMagicInstance, kKlcTagDiag, "t");
      gInstance = instance_;
      gJournal = &journal_;
   }
   void TearDown() override
   {
      if (instance_ != nullptr) {
         KlcReleaseInstance(instance_, kKlcTagDiag, "t");
         EXPECT_EQ(KLCLIB_Uninit(handle_), 0u);
      }
      KlcFakePoll::runAll();
   }

   KlcConfigEnv config_;
   Journal journal_;
   KlcInstanceHandle handle_ = nullptr;
   KlcInstance *instance_ = nullptr;
};

TEST_F(KlcEventTest, ConcurrentDispatchKeepsOrderAndNeverOverlaps)
{
   start(KLC_INSTANCE_FLAG_MAIN);
   constexpr int kEvents = 3000;
   std::atomic<bool> done{false};
   std::vector<std::thread> dispatchers;
   for (int t = 0; t < 4; t++) {
      dispatchers.emplace_back([&] {
         while (!done.load()) {
            KlcDispatchEvents(instance_);
         }
      });
   }
   for (int i = 0; i < kEvents; i++) {
      queue(instance_, 0, static_cast<uintptr_t>(i) + 1);
   }
   KlcDispatchEvents(instance_);
   done = true;
   for (std::thread &t : dispatchers) {
      t.join();
   }
   std::vector<std::string> got = journal_.snapshot();
   ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
   for (int i = 0; i < kEvents; i++) {
      ASSERT_EQ(got[i], std::to_string(i + 1));
   }
   EXPECT_EQ(journal_.overlaps.load(), 0);
}

void nestedCb(uint32_t, uint32_t, KlcObject *, KlcObject *, void *, uint64_t, uintptr_t data)
{
   gJournal->add("enter " + std::to_string(data));
   if (data == 1) {
      queue(gInstance, 0, 2, nestedCb);
      KlcDispatchEvents(gInstance); // returns at once: a pass is running on this slot
      gJournal->add("nested returned");
   }
   gJournal->add("leave " + std::to_string(data));
}

TEST_F(KlcEventTest, NestedDispatchReturnsAndTheOuterPassDelivers)
{
   start(KLC_INSTANCE_FLAG_MAIN);
   queue(instance_, 0, 1, nestedCb);
   KlcDispatchEvents(instance_);
   EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"enter 1", "nested returned", "leave 1",
                                                            "enter 2", "leave 2"}));
}

TEST_F(KlcEventTest, DeferredSlotRunsOnTheHostPoll)
{
   start(KLC_INSTANCE_FLAG_MAIN | KLC_INSTANCE_FLAG_DEFER_EVENTS);
   queue(instance_, 0, 1);
   queue(instance_, 0, 2);
   KlcDispatchEvents(instance_);
   EXPECT_TRUE(journal_.snapshot().empty());
   EXPECT_EQ(KlcFakePoll::pending(), 1u);
   EXPECT_EQ(KlcFakePoll::runAll(), 1u);
   EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(KlcEventTest, DeferredSlotWithoutPollCallbackDispatchesInline)
{
   start(KLC_INSTANCE_FLAG_MAIN | KLC_INSTANCE_FLAG_DEFER_EVENTS, false);
   queue(instance_, 0, 1);
   KlcDispatchEvents(instance_);
   EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"1"}));
}

void namedCb(uint32_t, uint32_t, KlcObject *, KlcObject *, void *, uint64_t, uintptr_t data)
{
   gJournal->add(std::to_string(data) + " on " + threadName());
}

TEST_F(KlcEventTest, ThreadedSlotsRunOnTheirOwnThreads)
{
   start(KLC_INSTANCE_FLAG_MAIN | KLC_INSTANCE_FLAG_EVENT_THREAD);
   KLCLIB_ResetPluginId();
   for (int i = 0; i < 3; i++) {
      KLCLIB_GetNextPluginId();
   }
   queue(instance_, 0, 1, namedCb);
   queue(instance_, 3, 2, namedCb);
   KlcDispatchEvents(instance_);
   for (int i = 0; i < 500 && journal_.snapshot().size() < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   std::vector<std::string> got = journal_.snapshot();
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, (std::vector<std::string>{"1 on KLC dispatch event",
                                            "2 on KLC dispatch event (plugin 3)"}));
   KLCLIB_ResetPluginId();
}

TEST_F(KlcEventTest, PluginSlotsAreNotScannedBeforeTheirIdIsHandedOut)
{
   start(KLC_INSTANCE_FLAG_MAIN);
   KLCLIB_ResetPluginId();
   {
      KlcInstanceLock guard(instance_);
      instance_->slots[2].onThread = false; // an inline plug-in slot
   }
   queue(instance_, 2, 7);
   KlcDispatchEvents(instance_);
   EXPECT_TRUE(journal_.snapshot().empty());
   KLCLIB_GetNextPluginId();
   KLCLIB_GetNextPluginId();
   KlcDispatchEvents(instance_);
   EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"7"}));
   KLCLIB_ResetPluginId();
}

int gConnects = 0;
int gCloses = 0;

TEST_F(KlcEventTest, ClosedListenerSeesOnlyOnClose)
{
   start(KLC_INSTANCE_FLAG_MAIN | KLC_INSTANCE_FLAG_DEFER_EVENTS);
   KlcSession *s = KlcNewSession(instance_, 5, 0, nullptr, nullptr);
   s->state = kKlcSessionEstablished;
   const KlcListenerEvents events = {[](const char *, KlcListenerHandle, KlcSessionHandle, uint32_t,
                                        uint32_t, void *) { gConnects++; },
                                     nullptr, [](KlcListenerHandle, void *) { gCloses++; },
                                     nullptr};
   KlcListenerHandle h = nullptr;
   ASSERT_EQ(KLCLIB_CreateListener(0, 5, "x", &events, nullptr, &h), 0u);
   ASSERT_EQ(KLCLIB_ActivateListener(h), 0u);
   ASSERT_EQ(KLCLIB_CloseListener(h), 0u);
   KlcFakePoll::runAll();
   EXPECT_EQ(gConnects, 0);
   EXPECT_EQ(gCloses, 1);
   KlcReleaseSession(s, kKlcTagCreation, "t");
}

TEST_F(KlcEventTest, PurgeFreesReceiveBuffersByMode)
{
   start(KLC_INSTANCE_FLAG_MAIN | KLC_INSTANCE_FLAG_DEFER_EVENTS);
   KlcLink purged;
   KlcListInit(&purged);
   {
      KlcInstanceLock guard(instance_);
      KlcQueueEvent(instance_, 0, kKlcEvChannelOnRecv, nullptr, nullptr, KlcGetRecvBuf(16), 16,
                    kKlcRecvModeLibrary, recordCb);
      KlcQueueEvent(instance_, 0, kKlcEvChannelOnRecv, nullptr, nullptr, malloc(8), 8,
                    kKlcRecvModeHeap, recordCb);
      KlcQueueEvent(instance_, 0, kKlcEvSessionOnError, nullptr, nullptr, nullptr, 0, 6, recordCb);
      KlcPurgeEventsBegin(instance_, nullptr, kKlcEvChannelOnRecv, &purged);
   }
   KlcPurgeEventsComplete(&purged); // leaks would show under ASan
   KlcDispatchEvents(instance_);
   KlcFakePoll::runAll();
   EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"6"}));
}

} // namespace
