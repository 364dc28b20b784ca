// Klc tokens and references: the token layout, caller references that cannot drop another
// holder's, and lookups that race the last release.

#include "klcObject.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Checks how handles lead to objects and how references keep those objects alive. A handle is an
// integer token with the kind in its low bits, and a lookup turns it into an object while taking a
// reference under a tag. The fixture starts a main instance, remembers each listener made through
// listen() and closes them before shutting the instance down. The tests compare the token map's
// count with the object's total and per-tag counts, and one runs lookups on a second thread while
// listeners close. The callbacks here do nothing.
const KlcListenerEvents kEvents = {
    [](const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t, void *) {}, nullptr,
    [](KlcListenerHandle, void *) {}, nullptr};

class KlcObjectTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", nullptr, nullptr, &main_),
                KLC_STATUS_SUCCESS);
   }
   void TearDown() override
   {
      // The listeners are closed first and their status is ignored, so that a repeated close does
      // no harm. Only the shutdown of the instance has to succeed.
      for (KlcListenerHandle l : open_) {
         KLCLIB_CloseListener(l); // 1 for those a test closed itself
      }
      EXPECT_EQ(KLCLIB_Uninit(main_), KLC_STATUS_SUCCESS);
   }

   // A failed creation does not end the test, so a null handle may be recorded and returned.
   KlcListenerHandle listen(const std::string &name, int32_t id = 5)
   {
      KlcListenerHandle l = nullptr;
      EXPECT_EQ(KLCLIB_CreateListener(0, id, name.c_str(), &kEvents, nullptr, &l), 0u);
      open_.push_back(l);
      return l;
   }

   KlcConfigEnv config_;
   KlcInstanceHandle main_ = nullptr;
   std::vector<KlcListenerHandle> open_;
};

TEST_F(KlcObjectTest, TokenLayout)
{
   auto mainToken = reinterpret_cast<uintptr_t>(main_);
   EXPECT_EQ(mainToken & 0xF, kKlcHandleInstance);
   std::set<uintptr_t> counters;
   uintptr_t previous = 0;
   for (int i = 0; i < 8; i++) {
      auto t = reinterpret_cast<uintptr_t>(listen("n" + std::to_string(i)));
      EXPECT_EQ(t & 0xF, kKlcHandleListener);
      EXPECT_EQ(t & 0x10, 0x10u);
      EXPECT_EQ(t >> 32, 0u);
      if (previous != 0) {
         // The counter occupies 20 bits from bit 12. Masking the difference keeps the check right
         // when it wraps: from 0xFFFFF to 0 still gives 1.
         EXPECT_EQ(((t >> 12) - (previous >> 12)) & 0xFFFFF, 1u) << "one counter step apart";
      }
      previous = t;
      counters.insert(t >> 12);
   }
   EXPECT_EQ(counters.size(), 8u);
   EXPECT_EQ(KlcTokenMapCount(1), 8u);
   EXPECT_GE(KlcTokenMapMaxCount(1), 8u);
}

TEST_F(KlcObjectTest, HandlesResolveOnlyAsTheirKind)
{
   KlcListenerHandle l = listen("abc");
   EXPECT_EQ(KLCLIB_AddRefChannel(reinterpret_cast<KlcChannelHandle>(l)), KLC_STATUS_FAILURE);
   EXPECT_EQ(KLCLIB_AddRefInstance(reinterpret_cast<KlcInstanceHandle>(l)), KLC_STATUS_FAILURE);
   EXPECT_EQ(KLCLIB_AddRefListener(nullptr), KLC_STATUS_FAILURE);
   // The low four bits of 0x12345f are 15, which matches no handle kind.
   EXPECT_EQ(KLCLIB_AddRefListener(reinterpret_cast<KlcListenerHandle>(uintptr_t{0x12345f})),
             KLC_STATUS_FAILURE)
       << "kind 15 does not exist";
   EXPECT_EQ(KLCLIB_AddRefListener(l), KLC_STATUS_SUCCESS);
   EXPECT_EQ(KLCLIB_ReleaseListener(l), KLC_STATUS_SUCCESS);
}

TEST_F(KlcObjectTest, ReleaseBeyondAddRefIsRefused)
{
   KlcListenerHandle l = listen("abc");
   KlcObject *object = nullptr;
   // This lookup takes a diagnostic reference, so the object can be inspected throughout. With the
   // creation reference that makes the count of 2 expected below.
   ASSERT_TRUE(KlcGetHandleFromTokenInt(reinterpret_cast<uintptr_t>(l), kKlcTagDiag, "t", &object));
   EXPECT_EQ(object->refCount.load(), 2u);
   EXPECT_EQ(KLCLIB_ReleaseListener(l), KLC_STATUS_FAILURE) << "no caller reference is held";
   EXPECT_EQ(object->refCount.load(), 2u) << "the creation reference survives";
   ASSERT_EQ(KLCLIB_AddRefListener(l), KLC_STATUS_SUCCESS);
   ASSERT_EQ(KLCLIB_AddRefListener(l), KLC_STATUS_SUCCESS);
   // References taken by callers are counted under their own tag. That is how a third release can
   // be refused while the total is still 2.
   EXPECT_EQ(object->tags[kKlcTagExternal].load(), 2u);
   EXPECT_EQ(KLCLIB_ReleaseListener(l), KLC_STATUS_SUCCESS);
   EXPECT_EQ(KLCLIB_ReleaseListener(l), KLC_STATUS_SUCCESS);
   EXPECT_EQ(KLCLIB_ReleaseListener(l), KLC_STATUS_FAILURE);
   EXPECT_EQ(object->refCount.load(), 2u);
   // The calls above look the handle up under this tag for their own duration, and none of those
   // references may remain.
   EXPECT_EQ(object->tags[kKlcTagGetHandleFromToken].load(), 0u);
   // Returns the diagnostic reference from the start of the test, which would otherwise outlive
   // the close in TearDown().
   KlcReleaseAny(object, kKlcTagDiag);
}

TEST_F(KlcObjectTest, LookupRacingTheLastReleaseFails)
{
   std::atomic<uintptr_t> current{0};
   std::atomic<bool> done{false};
   std::atomic<int> resolved{0};
   std::thread reader([&] {
      while (!done.load()) {
         // Until the first listener is published this is a null handle, which the lookup refuses.
         auto l = reinterpret_cast<KlcListenerHandle>(current.load());
         if (KLCLIB_AddRefListener(l) == KLC_STATUS_SUCCESS) {
            resolved++;
            // Once the lookup has succeeded the release must succeed too, even if the main thread
            // closed the listener in between, because this thread holds its own reference.
            EXPECT_EQ(KLCLIB_ReleaseListener(l), KLC_STATUS_SUCCESS);
         }
      }
   });
   for (int i = 0; i < 2000; i++) {
      KlcListenerHandle l = nullptr;
      ASSERT_EQ(KLCLIB_CreateListener(0, 5, "race", &kEvents, nullptr, &l), 0u);
      current = reinterpret_cast<uintptr_t>(l);
      ASSERT_EQ(KLCLIB_CloseListener(l), KLC_STATUS_SUCCESS); // onClose drops creation
   }
   done = true;
   // The reader may hold the last reference to a listener, so it has to finish before the map is
   // expected to be empty.
   reader.join();
   EXPECT_EQ(KlcTokenMapCount(1), 0u) << "every listener went away";
   EXPECT_EQ(KLCLIB_AddRefListener(reinterpret_cast<KlcListenerHandle>(current.load())),
             KLC_STATUS_FAILURE);
}

TEST(KlcObjectNoMainTest, NothingResolvesWithoutMaps)
{
   KlcConfigEnv config;
   KlcInstanceHandle main = nullptr;
   ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "m", nullptr, nullptr, &main), 0u);
   // After this the old handle must fail cleanly in both calls below, including a second shutdown.
   ASSERT_EQ(KLCLIB_Uninit(main), 0u);
   EXPECT_EQ(KLCLIB_AddRefInstance(main), KLC_STATUS_FAILURE);
   EXPECT_EQ(KLCLIB_Uninit(main), KLC_STATUS_FAILURE);
}

} // namespace
