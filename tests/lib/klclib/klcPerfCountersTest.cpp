// Klc counters: the value and windowed rate primitives, the counter set wrappers, and the
// counters database with its module map limits, type checks, rate samples and pull callbacks.

#include "klcInstance.h"
#include "klcPerf.h"
#include "klcPerfCounter.h"
#include "klcPerfDb.h"
#include "klcSession.h"
#include "klcTestEnv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tests counters at three levels: bare value and rate primitives, a counter set that ignores
// updates until it is active, and a database of modules and counters reached through the
// KLCLIB_PerfCounters calls. The primitives take the time as an argument, so their tests need
// neither a clock nor an instance. The database fixture needs a main instance with counters
// enabled and a session that collects them, since modules are registered for an owner. Statuses
// are compared as plain numbers: 3 for an unregistered module, 4 for a missing counter, 5 for a
// wrong type.
TEST(KlcPerfPrimitiveTest, RateWindowClosesOnlyAfterMoreThanOneWindow)
{
   KlcRateCounter c;
   KlcPerfInitRateCounter(1, 1000, 1000, 1000, &c);
   // A history entry of -1.0 means that no window has closed there yet.
   EXPECT_EQ(c.history[0], -1.0);
   EXPECT_EQ(KlcPerfIncrementRateCounter(1500, 400, &c), 0.0);
   EXPECT_EQ(KlcPerfIncrementRateCounter(2000, 600, &c), 0.0) << "elapsed equal to the window";
   // 2500 - 1000 = 1500 > 1000: one whole window of 1000 bytes closes at 2000.
   EXPECT_DOUBLE_EQ(KlcPerfIncrementRateCounter(2500, 50, &c), 1000.0);
   // The start moves by whole windows and not to the time of the call: 1000 + 1000 = 2000. The
   // remaining 500 already belong to the new window, as do the 50 bytes just added.
   EXPECT_EQ(c.windowStart, 2000u);
   EXPECT_EQ(c.history[0], 1000.0);
   EXPECT_EQ(c.historyIdx, 1u);
   // 50 bytes counted into the new window; reading after 2 more windows: 50 over 2 s.
   EXPECT_DOUBLE_EQ(KlcPerfGetRateCounter(4100, &c), 25.0);
   // From 2000 to 4100 there are two whole windows, so the start becomes 2000 + 2 * 1000 and 100
   // are left over.
   EXPECT_EQ(c.windowStart, 4000u);
}

TEST(KlcPerfPrimitiveTest, CounterSetLayoutAndWrappers)
{
   KlcCounterSet set;
   KlcPerfInitCounterSet(10, &set);
   // Ids run on through the set: each pair takes one for its rate and the next for its value,
   // giving 1 to 6, and the five single values continue with 7 to 11.
   const uint32_t rateIds[] = {1, 3, 5};
   const uint32_t valueIds[] = {2, 4, 6};
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(set.pairs[i].rate.id, rateIds[i]);
      EXPECT_EQ(set.pairs[i].value.id, valueIds[i]);
      EXPECT_EQ(set.pairs[i].rate.window, 1000u);
   }
   for (uint32_t i = 0; i < 5; i++) {
      EXPECT_EQ(set.values[i].id, 7 + i);
   }
   // While the set is inactive the wrappers return -1 and leave the counter untouched. Once active
   // they return the new value: 5, then 5 - 2 = 3, then 9.
   EXPECT_EQ(KlcIncrementValueCounter(&set, 5, &set.values[0]), -1);
   EXPECT_EQ(KlcIncrementRateCounter(&set, 20, 5, &set.pairs[0].rate), -1.0);
   EXPECT_EQ(set.values[0].value, 0u);
   set.active = true;
   EXPECT_EQ(KlcIncrementValueCounter(&set, 5, &set.values[0]), 5);
   EXPECT_EQ(KlcDecrementValueCounter(&set, 2, &set.values[0]), 3);
   EXPECT_EQ(KlcSetValueCounter(&set, 9, &set.values[0]), 9);
   EXPECT_EQ(KlcPerfGetValueCounter(&set.values[0]), 9u);
}

// Outlives a single test, so whoever sets it must put it back to 0.
uint32_t gPullError = 0;
// Offers the current value plus 100 and counts its calls through the data pointer. The fresh value
// is written even when an error is reported, so a caller that ignored the error would show it. It
// reads and writes 64 bits, so it suits uint64 counters only.
void pull(uint32_t, uint32_t, const void *current, uint64_t, void *fresh, void *data, double,
          uint32_t *error)
{
   *error = gPullError;
   *static_cast<uint64_t *>(fresh) = *static_cast<const uint64_t *>(current) + 100;
   (*static_cast<int *>(data))++;
}

class KlcPerfDbTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN | KLC_INSTANCE_FLAG_PERF_COUNTERS, nullptr,
                            "perf", nullptr, nullptr, &main_),
                0u);
      // Takes a reference on the instance under the diagnostic tag, which TearDown() must return
      // before the shutdown.
      instance_ = KlcResolve<KlcInstance>(main_, kKlcMagicInstance, kKlcTagDiag, "t");
      // The session is built directly, without KLCLIB_OpenSession, so the fixture itself has to
      // release the creation reference.
      session_ = KlcNewSession(instance_, 9, 0, nullptr, nullptr);
      session_->collectsCounters = true;
   }
   // Releases in the reverse order of SetUp(): the session, then the instance it was made from,
   // then the main handle.
   void TearDown() override
   {
      KlcReleaseSession(session_, kKlcTagCreation, "t");
      KlcReleaseInstance(instance_, kKlcTagDiag, "t");
      EXPECT_EQ(KLCLIB_Uninit(main_), 0u);
   }
   uint32_t init(const std::string &name, uint32_t *handle, KlcPerfPullFn fn = nullptr,
                 void *data = nullptr)
   {
      return KLCLIB_PerfCountersInit(KLC_PERF_OWNER_SESSION, KlcHandleOf(session_), name.c_str(),
                                     fn, data, handle);
   }

   KlcConfigEnv config_;
   KlcInstanceHandle main_ = nullptr;
   KlcInstance *instance_ = nullptr;
   KlcSession *session_ = nullptr;
};

TEST_F(KlcPerfDbTest, ModuleRegistration)
{
   KlcLogInit();
   KlcLogCapture log;
   uint32_t first = 0, again = 0, found = 0;
   ASSERT_EQ(init("Imaging", &first), 0u);
   EXPECT_EQ(first, 0xff00u);
   // Registering a name again returns 1 instead of 0 and hands back the existing handle.
   EXPECT_EQ(init("Imaging", &again), 1u);
   EXPECT_EQ(again, first);
   EXPECT_EQ(KLCLIB_PerfCountersGetHandle("Imaging", &found), 0u);
   EXPECT_EQ(found, first);
   EXPECT_EQ(KLCLIB_PerfCountersGetHandle("Audio", &found), 6u);
   // A handle is 0xff00 plus the entry's index. "Imaging" has index 0, so these 255 modules fill
   // indexes 1 to 255 and the table of 256 is full.
   for (int i = 1; i < 256; i++) {
      uint32_t h = 0;
      ASSERT_EQ(init("m" + std::to_string(i), &h), 0u) << i;
      EXPECT_EQ(h, 0xff00u | static_cast<uint32_t>(i));
   }
   // The 77 shows that a refused registration overwrites the handle with 0.
   uint32_t h = 77;
   EXPECT_EQ(init("m256", &h), 6u);
   EXPECT_EQ(h, 0u);
   EXPECT_TRUE(log.contains("No more space to register new module"));
   // Frees index 5. A second attempt finds no module there and gives 3, and the next registration
   // takes the gap.
   EXPECT_EQ(KLCLIB_PerfCountersUninit(0xff05), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersUninit(0xff05), 3u);
   EXPECT_EQ(init("reuse", &h), 0u);
   EXPECT_EQ(h, 0xff05u) << "the first free entry";
   // Three ways for the owner to be unacceptable: a session that does not collect counters, an
   // unknown owner type and a null owner handle.
   session_->collectsCounters = false;
   EXPECT_EQ(init("x", &h), 6u);
   EXPECT_EQ(KLCLIB_PerfCountersInit(7, KlcHandleOf(session_), "x", nullptr, nullptr, &h), 6u);
   EXPECT_EQ(KLCLIB_PerfCountersInit(1, nullptr, "x", nullptr, nullptr, &h), 6u);
}

TEST_F(KlcPerfDbTest, CountersByTypeAndStatus)
{
   uint32_t m = 0;
   ASSERT_EQ(init("Audio", &m), 0u);
   ASSERT_EQ(KLCLIB_PerfCountersInitValueUint32(m, 1, 7), 0u);
   // 1 << 40 does not fit in 32 bits, so this counter needs its full width from the start.
   ASSERT_EQ(KLCLIB_PerfCountersInitValueUint64(m, 2, 1ull << 40), 0u);
   ASSERT_EQ(KLCLIB_PerfCountersInitValueDouble(m, 3, 1.5), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersInitValueUint32(m, 1, 7), 6u) << "exists";
   EXPECT_EQ(KLCLIB_PerfCountersInitValueUint32(0xff44, 1, 7), 3u);
   uint32_t u32 = 99;
   uint64_t u64 = 0;
   double d = 0;
   EXPECT_EQ(KLCLIB_PerfCountersIncrementValueUint32(m, 1, 3), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersDecrementValueUint32(m, 1, 1), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint32(m, 1, &u32), 0u);
   // 7 + 3 - 1 = 9.
   EXPECT_EQ(u32, 9u);
   EXPECT_EQ(KLCLIB_PerfCountersSetValueUint64(m, 2, 5), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersIncrementValueUint64(m, 2, 5), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint64(m, 2, &u64), 0u);
   EXPECT_EQ(u64, 10u);
   EXPECT_EQ(KLCLIB_PerfCountersIncrementValueDouble(m, 3, 1.0), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersGetValueDouble(m, 3, &d), 0u);
   EXPECT_DOUBLE_EQ(d, 2.5);
   u32 = 99;
   // Counter 3 holds a double. Reading it as a 32-bit integer gives the type status, while the
   // absent counter 42 below gives the missing one.
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint32(m, 3, &u32), 5u);
   EXPECT_EQ(u32, 0u) << "a failed read writes 0";
   EXPECT_EQ(KLCLIB_PerfCountersSetValueDouble(m, 1, 1.0), 5u);
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint32(m, 42, &u32), 4u);
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint32(0xff33, 1, &u32), 3u);
   EXPECT_EQ(KLCLIB_PerfCountersDelete(m, 1), 0u);
   EXPECT_EQ(KLCLIB_PerfCountersDelete(m, 1), 4u);
}

TEST_F(KlcPerfDbTest, RateSamples)
{
   uint32_t m = 0;
   ASSERT_EQ(init("Net", &m), 0u);
   ASSERT_EQ(KLCLIB_PerfCountersInitValueDouble(m, 55, 0), 0u);
   // Read right after the counter is created, so it is close to, but not exactly, the creation
   // time. That is why the first rate, 1000 over 100, is compared with a tolerance.
   double created = PerfCountersSystemTime();
   double d = -1;
   ASSERT_EQ(KlcPerfCountersSetRateValueUint64(instance_, m, 55, 1000, created + 100), 0u);
   ASSERT_EQ(KLCLIB_PerfCountersGetValueDouble(m, 55, &d), 0u);
   EXPECT_NEAR(d, 1000.0 / 100.0, 0.5);
   ASSERT_EQ(KlcPerfCountersSetRateValueUint64(instance_, m, 55, 3000, created + 200), 0u);
   double before = d;
   ASSERT_EQ(KLCLIB_PerfCountersGetValueDouble(m, 55, &d), 0u);
   // Only a change is checked. Measured from creation the rate would be 3000 / 200 = 15, and from
   // the previous sample 2000 / 100 = 20; both differ from 10.
   EXPECT_NE(d, before);
   before = d;
   // The ring's next sample time is the creation time: a sample "now" at the same time as the
   // newest keeps the value once the ring wraps onto it.
   ASSERT_EQ(KlcPerfCountersSetRateValueUint64(instance_, m, 55, 5000, created + 200), 0u);
   ASSERT_EQ(KlcPerfCountersSetRateValueUint64(instance_, m, 55, 7000, created + 200), 0u);
   ASSERT_EQ(KlcPerfCountersSetRateValueUint64(instance_, m, 55, 9000, created + 200), 0u);
   ASSERT_EQ(KLCLIB_PerfCountersGetValueDouble(m, 55, &d), 0u);
   double held = d;
   // No time has passed since the sample this one would replace, so no rate can be formed and the
   // earlier value has to stay.
   ASSERT_EQ(KlcPerfCountersSetRateValueUint64(instance_, m, 55, 9999, created + 200), 0u);
   ASSERT_EQ(KLCLIB_PerfCountersGetValueDouble(m, 55, &d), 0u);
   EXPECT_EQ(d, held) << "a sample at the time of the one it would replace changes nothing";
}

TEST_F(KlcPerfDbTest, PullCallbackSuccessAndError)
{
   int calls = 0;
   uint32_t m = 0;
   ASSERT_EQ(init("Pull", &m, pull, &calls), 0u);
   ASSERT_EQ(KLCLIB_PerfCountersInitValueUint64(m, 8, 1), 0u);
   uint64_t v = 0;
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint64(m, 8, &v), 0u);
   EXPECT_EQ(v, 101u);
   // With an error from the callback the read still returns 0 and delivers the 101 stored by the
   // previous pull, not 201.
   gPullError = 3;
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint64(m, 8, &v), 0u);
   EXPECT_EQ(v, 101u) << "the stored value stands";
   gPullError = 0;
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint64(m, 8, &v), 0u);
   EXPECT_EQ(v, 201u);
   // The failed pull counts as well, since the callback ran on each of the three reads.
   EXPECT_EQ(calls, 3);
}

// Without a main instance each call gives 6, whatever handle it is passed. The read still replaces
// the 1 in v with 0.
TEST(KlcPerfNoMainTest, NoMainInstance)
{
   uint32_t h = 1;
   uint32_t v = 1;
   EXPECT_EQ(KLCLIB_PerfCountersInit(1, nullptr, "x", nullptr, nullptr, &h), 6u);
   EXPECT_EQ(KLCLIB_PerfCountersSetValueUint32(0xff00, 1, 1), 6u);
   EXPECT_EQ(KLCLIB_PerfCountersGetValueUint32(0xff00, 1, &v), 6u);
   EXPECT_EQ(v, 0u);
   EXPECT_EQ(KLCLIB_PerfCountersUninit(0xff00), 6u);
}

} // namespace
