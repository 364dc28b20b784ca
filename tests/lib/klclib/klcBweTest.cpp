// The bandwidth estimator and the pass budget on a fake clock.

#include "klcBweEstimator.h"

#include <gtest/gtest.h>

namespace {

// The estimator's clock runs in microseconds while its readings are in seconds, so 40 * kMs is
// 40000 and comes back from Rtt() as 0.040.
constexpr uint64_t kMs = 1000;

// Drives one estimator with events acknowledged after a given time.
struct Driver {
   explicit Driver(const KlcBweConfig &c = KlcBweConfig()) : est(c) {}

   // One event of bytes sent now and acknowledged after ackUs; the clock ends at the ack.
   void Event(uint32_t bytes, uint64_t ackUs, uint64_t backlog = 0, bool backlogged = false,
              bool probeIdle = false)
   {
      est.OnBytesSent(bytes, backlogged, now);
      now += ackUs;
      est.OnBytesAcked(bytes, now, backlog, probeIdle);
      // The extra microsecond makes the next event start strictly after this ack; an event with a
      // 10 ms ack moves the clock by 10001.
      now += 1;
   }
   // A failed ASSERT leaves only this helper, not the calling test. With both queue times zero the
   // sample is exactly us.
   void SeedRtt(uint64_t us)
   {
      ASSERT_TRUE(est.OnRttRequestSent(now));
      now += us;
      ASSERT_TRUE(est.OnRttAnswer(now, 0, 0));
   }
   // Runs large fast events until the initial state ends.
   void ToProbing()
   {
      SeedRtt(5 * kMs);
      // Thirty large events are what state 0 needs: SequencesOfEvents checks that it still holds
      // after 29 and ends with the 30th.
      for (int i = 0; i < 30; i++) {
         Event(20000, 10 * kMs);
      }
      ASSERT_EQ(est.State(), 1);
   }

   KlcBweEstimator est;
   // In microseconds, so the clock starts at one second.
   uint64_t now = 1000000;
};

TEST(KlcBweConfigTest, KeysAreNormalised)
{
   struct Case {
      const char *what;
      // Plain function pointers, so the lambdas in the rows must not capture anything.
      void (*set)(KlcBweKeys &);
      bool (*check)(const KlcBweConfig &);
   } cases[] = {
       {"rtt history 0 keeps one", [](KlcBweKeys &k) { k.rttHistorySize = 0; },
        [](const KlcBweConfig &c) { return c.rttHistorySize == 1; }},
       {"rtt history 100 keeps 60", [](KlcBweKeys &k) { k.rttHistorySize = 100; },
        [](const KlcBweConfig &c) { return c.rttHistorySize == 60; }},
       {"fixed bit rate is divided by 8", [](KlcBweKeys &k) { k.fixedBandwidthBitRate = 8000000; },
        [](const KlcBweConfig &c) { return c.fixedRate == 1000000; }},
       {"minimum is a byte rate with a floor",
        [](KlcBweKeys &k) { k.minimumBandwidthBitRate = 100; },
        [](const KlcBweConfig &c) { return c.minRate == 20000; }},
       {"minimum is not divided", [](KlcBweKeys &k) { k.minimumBandwidthBitRate = 80000; },
        [](const KlcBweConfig &c) { return c.minRate == 80000; }},
       {"a small maximum rises to the floor",
        [](KlcBweKeys &k) { k.maximumBandwidthBitRate = 5000; },
        [](const KlcBweConfig &c) { return c.maxRate == 20000; }},
       {"no maximum", [](KlcBweKeys &k) { k.maximumBandwidthBitRate = 0.5; },
        [](const KlcBweConfig &c) { return c.maxRate == 0; }},
       {"multipliers at least 1.3",
        [](KlcBweKeys &k) {
           // One value just under the limit and one negative: both are raised to 1.3.
           k.bandwidthMultiplier = 1;
           k.bandwidthProbeMultiplier = -4;
        },
        [](const KlcBweConfig &c) {
           return c.bandwidthMultiplier == 1.3 && c.bandwidthProbeMultiplier == 1.3;
        }},
       {"event history 1..", [](KlcBweKeys &k) { k.eventHistorySize = 1; },
        [](const KlcBweConfig &c) { return c.eventHistorySize == 2; }},
       {"event history ..12000", [](KlcBweKeys &k) { k.eventHistorySize = 50000; },
        [](const KlcBweConfig &c) { return c.eventHistorySize == 12000; }},
       {"stable count 0 becomes 1", [](KlcBweKeys &k) { k.stableEventCountThreshold = 0; },
        [](const KlcBweConfig &c) { return c.stableEventCountThreshold == 1; }},
       {"periods in microseconds",
        [](KlcBweKeys &k) {
           k.rttIntervalMs = 250;
           k.probeIntervalSec = 3;
        },
        [](const KlcBweConfig &c) {
           return c.rttIntervalUs == 250000 && c.probeIntervalUs == 3000000;
        }},
   };
   for (const Case &c : cases) {
      // Fresh default keys for each row, so no row sees what another one set.
      KlcBweKeys keys;
      c.set(keys);
      EXPECT_TRUE(c.check(KlcBweConfigFromKeys(keys))) << c.what;
   }
}

TEST(KlcBweRttTest, HistoryAndRequests)
{
   KlcBweKeys keys;
   keys.rttHistorySize = 0;
   KlcBweEstimator one(KlcBweConfigFromKeys(keys));
   // Before the first sample both readings give this huge number of seconds, not zero, so an
   // unmeasured path looks very slow.
   EXPECT_DOUBLE_EQ(one.Rtt(), 4294.967295);
   EXPECT_DOUBLE_EQ(one.SmoothedRtt(), 4294.967295);
   // An answer with no request outstanding is no sample.
   EXPECT_FALSE(one.OnRttAnswer(500, 0, 0));
   EXPECT_DOUBLE_EQ(one.Rtt(), 4294.967295);
   ASSERT_TRUE(one.OnRttRequestSent(1000));
   EXPECT_FALSE(one.OnRttRequestSent(2000)) << "one request outstanding at most";
   // 41000 - 1000 is 40000 us, less 3000 and 2000 of queueing leaves 35000. The refused request at
   // 2000 must not have replaced the start time, or the result would be 0.034.
   EXPECT_TRUE(one.OnRttAnswer(41000, 3000, 2000));
   EXPECT_DOUBLE_EQ(one.Rtt(), 0.035) << "queue times are taken off";
   EXPECT_FALSE(one.RttOutstanding());
   ASSERT_TRUE(one.OnRttRequestSent(50000));
   // 50000 us elapsed but the queue times add up to 80000, so taking them off would go below zero
   // and the raw time is kept. A longer history would still hold the 0.035 sample.
   EXPECT_TRUE(one.OnRttAnswer(100000, 40000, 40000));
   EXPECT_DOUBLE_EQ(one.Rtt(), 0.05) << "one slot: the newest sample, raw when queues exceed it";

   KlcBweEstimator many{KlcBweConfig()};
   uint64_t now = 1;
   // The smallest sample sits in the middle, so a result of 3 ms can be neither the oldest nor the
   // newest one.
   for (uint64_t us : {9000, 3000, 7000}) {
      ASSERT_TRUE(many.OnRttRequestSent(now));
      now += us;
      ASSERT_TRUE(many.OnRttAnswer(now, 0, 0));
   }
   EXPECT_DOUBLE_EQ(many.Rtt(), 0.003);
   KlcBweEstimator tiny{KlcBweConfig()};
   // Request and answer share one timestamp. Rtt() reports the zero as it is, while SmoothedRtt()
   // stops at 1 ms.
   ASSERT_TRUE(tiny.OnRttRequestSent(10));
   ASSERT_TRUE(tiny.OnRttAnswer(10, 0, 0));
   EXPECT_DOUBLE_EQ(tiny.Rtt(), 0);
   EXPECT_DOUBLE_EQ(tiny.SmoothedRtt(), 0.001);
}

TEST(KlcBweAckTest, FirstFastAckIsAnRttSample)
{
   // SeedRtt is left out on purpose: the 40 ms between send and ack has to supply the first
   // sample.
   Driver d;
   d.Event(2000, 40 * kMs);
   EXPECT_NEAR(d.est.Rtt(), 0.040, 1e-9);
   EXPECT_EQ(d.est.AckedTotal(), 2000u);
}

TEST(KlcBweAckTest, PartialAndExtraAcknowledgements)
{
   KlcBweEstimator est{KlcBweConfig()};
   // The first event starts with nothing unacknowledged and counts as started idle; the second is
   // sent while the first still waits.
   est.OnBytesSent(1000, false, 10);
   est.OnBytesSent(1000, false, 20);
   EXPECT_TRUE(est.EventAt(0).startedIdle);
   EXPECT_FALSE(est.EventAt(1).startedIdle);
   // 1500 bytes finish the first event and half of the second, so the index moves to 1 and 500
   // bytes remain.
   est.OnBytesAcked(1500, 5000, 2000, false);
   EXPECT_EQ(est.AckedIndex(), 1u);
   EXPECT_EQ(est.BytesUnacked(), 500u);
   est.OnBytesAcked(499, 6000, 500, false);
   EXPECT_EQ(est.BytesUnacked(), 1u);

   struct Case {
      // Bytes acknowledged beyond what was sent use up the allowance: 500 - 200 leaves 300, and
      // 150 - 200 stops at 0 instead of wrapping round.
      uint64_t allowance, extra, left;
   } cases[] = {{500, 200, 300}, {150, 200, 0}, {0, 7, 0}};
   for (const Case &c : cases) {
      KlcBweEstimator e{KlcBweConfig()};
      e.SetExtraAckAllowance(c.allowance);
      e.OnBytesSent(100, false, 10);
      e.OnBytesAcked(100 + c.extra, 5000, 100, false);
      EXPECT_EQ(e.AckedIndex(), 1u);
      EXPECT_EQ(e.ExtraAckAllowance(), c.left) << c.allowance << " " << c.extra;
   }
}

TEST(KlcBweAckTest, FullHistoryMergesOrDropsAcked)
{
   KlcBweKeys keys;
   keys.eventHistorySize = 3;
   KlcBweEstimator est(KlcBweConfigFromKeys(keys));
   est.OnBytesSent(100, false, 10);
   est.OnBytesSent(200, true, 20);
   est.OnBytesSent(300, false, 30);
   // Only 40 of the first 100 bytes, so no event is complete and the next send finds none it can
   // drop.
   est.OnBytesAcked(40, 40, 600, false);
   est.OnBytesSent(400, false, 50); // full, nothing acked whole: the two oldest merge
   ASSERT_EQ(est.EventCount(), 3u);
   // The merged event adds the sizes, 100 + 200, takes the backlogged flag from the second and
   // keeps the idle start and the start time of the first.
   EXPECT_EQ(est.EventAt(0).bytes, 300u);
   EXPECT_TRUE(est.EventAt(0).backlogged);
   EXPECT_TRUE(est.EventAt(0).startedIdle);
   EXPECT_DOUBLE_EQ(est.EventAt(0).start, 10e-6);
   // Counts only the event being acknowledged, 300 - 40, not the 960 bytes outstanding over all
   // three.
   EXPECT_EQ(est.BytesUnacked(), 260u);
   est.OnBytesAcked(260, 60, 960, false);
   EXPECT_EQ(est.AckedIndex(), 1u);
   // Zero because the front event has just been completed, though 300 and 400 bytes sent later
   // still wait.
   EXPECT_EQ(est.BytesUnacked(), 0u);
   est.OnBytesSent(500, false, 70); // full with one acked at the front: that one goes
   ASSERT_EQ(est.EventCount(), 3u);
   // Dropping the front event shifts the others down, so the index must fall from 1 to 0 to keep
   // pointing at the same 300-byte event.
   EXPECT_EQ(est.AckedIndex(), 0u);
   EXPECT_EQ(est.EventAt(0).bytes, 300u);
   est.OnBytesAcked(1200, 80, 1200, false);
   EXPECT_EQ(est.AckedIndex(), est.EventCount());
   EXPECT_EQ(est.ExtraAckAllowance(), 0u);
   // The total outlives dropped events: 40 + 260 + 1200 is 1500, including the merged event no
   // longer in the history.
   EXPECT_EQ(est.AckedTotal(), 300u + 300u + 400u + 500u);
}

TEST(KlcBweStateTest, FixedRateAndMultipliers)
{
   KlcBweKeys keys;
   keys.fixedBandwidthBitRate = 8000000;
   Driver d(KlcBweConfigFromKeys(keys));
   for (int i = 0; i < 60; i++) {
      // 20000 bytes in 3 ms is over 6 MB/s, with a huge backlog, for twice the events that
      // normally end state 0. A fixed rate must ignore all of it.
      d.Event(20000, 3 * kMs, 1 << 30);
      EXPECT_EQ(d.est.Multiplier(), 1);
   }
   EXPECT_EQ(d.est.State(), 0);
   EXPECT_DOUBLE_EQ(d.est.Rate(), 1000000);
   EXPECT_DOUBLE_EQ(d.est.ImmediateBandwidth(kKlcBweMultiplier | kKlcBweFloor), 1000000);
}

TEST(KlcBweStateTest, SequencesOfEvents)
{
   Driver d;
   d.SeedRtt(5 * kMs);
   for (int i = 0; i < 29; i++) {
      d.Event(20000, 10 * kMs);
      ASSERT_EQ(d.est.State(), 0) << i;
      EXPECT_EQ(d.est.Multiplier(), 1);
   }
   // Small events do not count towards the initial observations.
   d.Event(400, 10 * kMs);
   EXPECT_EQ(d.est.State(), 0);
   // A new estimator starts at 125000 bytes per second, as BandwidthFlags reads it; these events
   // run at about 2000000.
   double before = d.est.Rate();
   EXPECT_GT(before, 125000) << "fast acks raise the rate";
   d.Event(20000, 10 * kMs);
   ASSERT_EQ(d.est.State(), 1);
   EXPECT_NEAR(d.est.TargetRate(), d.est.Rate() * 2, d.est.Rate() * 0.5);
   EXPECT_EQ(d.est.Multiplier(), 2);

   // Congestion with a backlog: slow events drain the backlog.
   for (int i = 0; i < 49; i++) {
      // 20000 bytes in 40 ms is 500000 bytes per second. The change of state needs 50 such events,
      // so 49 must leave it alone.
      d.Event(20000, 40 * kMs, 50000000);
      ASSERT_EQ(d.est.State(), 1) << i;
   }
   d.Event(20000, 40 * kMs, 50000000);
   ASSERT_EQ(d.est.State(), 4);
   EXPECT_EQ(d.est.Multiplier(), 0.5);
   // Still backed up: stays draining.
   d.Event(20000, 40 * kMs, 50000000);
   EXPECT_EQ(d.est.State(), 4);
   // Drained: monitoring with a probe deadline.
   d.Event(20000, 5 * kMs, 0);
   ASSERT_EQ(d.est.State(), 3);
   uint64_t deadline = d.est.ProbeDeadlineUs();
   EXPECT_NEAR(static_cast<double>(deadline - d.now), 10e6, 1e4) << "probe interval";
   // A quiet monitoring period ends in probing by timer.
   while (d.now < deadline + 2000 * kMs && d.est.State() == 3) {
      d.Event(20000, 5 * kMs, 0);
      d.now += 500 * kMs; // quiet: fast events far apart
   }
   EXPECT_EQ(d.est.State(), 2);
   EXPECT_DOUBLE_EQ(d.est.Multiplier(), KlcBweConfig().bandwidthProbeMultiplier);
}

TEST(KlcBweStateTest, RateReductionFromMonitoringProbesSooner)
{
   Driver d;
   d.ToProbing();
   for (int i = 0; i < 50; i++) {
      d.Event(20000, 40 * kMs, 50000000);
   }
   d.Event(20000, 5 * kMs, 0);
   ASSERT_EQ(d.est.State(), 3);
   // Read before the slow events, because the reduction is measured against it.
   double monitored = d.est.Rate();
   for (int i = 0; i < 50 && d.est.State() == 3; i++) {
      d.Event(20000, 400 * kMs, 50000000);
   }
   ASSERT_EQ(d.est.State(), 4);
   // One reduction takes off a tenth but stops at the 20000 floor: 1000000 would become 900000,
   // and 21000 would become 20000, not 18900.
   EXPECT_NEAR(d.est.Rate(), std::max(0.9 * monitored, 20000.0), 1e-6);
   d.Event(20000, 1 * kMs, 0);
   ASSERT_EQ(d.est.State(), 3);
   uint64_t deadline = d.est.ProbeDeadlineUs();
   EXPECT_NEAR(static_cast<double>(deadline - d.now), 5e6, 1e4) << "rate reduction interval";
   while (d.now < deadline + 2000 * kMs && d.est.State() == 3) {
      d.Event(20000, 1 * kMs, 0);
      d.now += 500 * kMs;
   }
   // After a rate reduction the timer leads to state 1, not to state 2 as after the quiet period
   // in SequencesOfEvents.
   EXPECT_EQ(d.est.State(), 1);
}

TEST(KlcBweStateTest, LowBandwidthProbe)
{
   for (bool idle : {false, true}) {
      KlcBweConfig c;
      // The cap holds the learnt rate down although the events themselves run at about 2 MB/s.
      c.maxRate = 30000;
      Driver d(c);
      d.ToProbing();
      EXPECT_LE(d.est.Rate(), 30000);
      d.Event(20000, 10 * kMs, 0, false, idle);
      EXPECT_EQ(d.est.TakeProbeRequest(), idle);
      // Taking the request clears it, so a second call finds nothing.
      EXPECT_FALSE(d.est.TakeProbeRequest());
      EXPECT_EQ(d.est.State(), idle ? 0 : 1);
      if (idle) {
         // Not again before the minimum period.
         d.Event(20000, 10 * kMs, 0, false, true);
         EXPECT_FALSE(d.est.TakeProbeRequest());
      }
   }
}

TEST(KlcBweQueryTest, BandwidthFlags)
{
   KlcBweConfig c;
   // The minimum lies above the maximum so that each result shows which limit was applied. With
   // both in force the maximum wins, and a maximum of 0 removes the cap, leaving the minimum.
   c.minRate = 200000;
   c.maxRate = 100000;
   KlcBweEstimator est(c);
   EXPECT_DOUBLE_EQ(est.ImmediateBandwidth(0), 125000);
   EXPECT_DOUBLE_EQ(est.ImmediateBandwidth(kKlcBweFloor), 200000);
   EXPECT_DOUBLE_EQ(est.ImmediateBandwidth(kKlcBweCeiling), 100000);
   EXPECT_DOUBLE_EQ(est.SmoothedBandwidth(), 100000);
   est.SetMaxRate(0);
   EXPECT_DOUBLE_EQ(est.SmoothedBandwidth(), 200000);
}

TEST(KlcBweBudgetTest, BytesToSend)
{
   KlcBweConfig c;
   KlcBweEstimator probing(c); // state 0
   KlcBweConfig fixedCfg;
   fixedCfg.fixedRate = 1000000;
   struct Case {
      const char *what;
      double bandwidth;
      // Statistics double the 10 ms budget and raise it to at least 4096: 100000 bytes per second
      // gives 1000, then 2000, then 4096.
      bool stats;
      // Taken off after the doubling and the 4096 minimum: 20000 - 5000 is 15000, and 4096 - 9000
      // gives 0, not a wrapped value.
      uint32_t inFlight1;
      uint64_t head;
      const KlcBweEstimator *est;
      uint64_t want;
   } cases[] = {
       {"no bandwidth, no limit", 0, false, 0, 0, &probing, kKlcBweUnlimited},
       {"10 ms at 1 MB/s", 1000000, false, 0, 0, &probing, 10000},
       {"head chunk floor", 1000000, false, 0, 30000, &probing, 30000},
       {"probing floor", 20000, false, 0, 0, &probing, 512},
       {"no floor without detector", 20000, false, 0, 0, nullptr, 200},
       {"statistics double", 1000000, true, 0, 0, &probing, 20000},
       {"statistics at least 4096", 100000, true, 0, 0, &probing, 4096},
       {"statistics in flight taken off", 1000000, true, 5000, 0, &probing, 15000},
       {"statistics in flight beyond", 100000, true, 9000, 0, &probing, 0},
   };
   for (const Case &k : cases) {
      KlcBwePacing p;
      KlcBweSendInput in;
      in.nowUs = 5000000;
      in.bandwidth = k.bandwidth;
      in.haveStats = k.stats;
      in.statsInFlight1 = k.inFlight1;
      in.bytesSent = 100;
      in.headChunk = k.head;
      in.estimator = k.est;
      bool fresh = false;
      EXPECT_EQ(KlcBweBytesToSend(&p, in, &fresh), k.want) << k.what;
      // Without a bandwidth no interval is started, so fresh stays false.
      EXPECT_EQ(fresh, k.bandwidth > 0) << k.what;
   }
}

TEST(KlcBweBudgetTest, InsideAnInterval)
{
   KlcBweEstimator est{KlcBweConfig()};
   KlcBwePacing p;
   KlcBweSendInput in;
   in.nowUs = 1000000;
   in.bandwidth = 1000000;
   in.bytesSent = 1;
   in.trigger = 2;
   in.estimator = &est;
   bool fresh = false;
   ASSERT_EQ(KlcBweBytesToSend(&p, in, &fresh), 10000u);
   // The caller keeps the count of bytes sent; the test plays that part by writing it directly.
   p.sent = 4000;
   in.nowUs += 5000;
   // Not the 6000 left of the budget but 5000, which is 5 ms at 1 MB/s.
   EXPECT_EQ(KlcBweBytesToSend(&p, in, &fresh), 5000u);
   EXPECT_FALSE(fresh);
   p.sent = 10000;
   in.nowUs += 1000;
   EXPECT_EQ(KlcBweBytesToSend(&p, in, &fresh), 0u) << "budget used up holds back";
   EXPECT_FALSE(fresh);
   // The slop of timer triggers ends the interval early.
   in.trigger = 0;
   // 6 ms have passed since the interval began, and 4 ms of slop bring that to the full 10.
   in.slopUs = 4000;
   EXPECT_EQ(KlcBweBytesToSend(&p, in, &fresh), 10000u);
   EXPECT_TRUE(fresh);
   // Nothing in flight without a detector: a new interval, never a stall.
   p.sent = p.budget;
   in.trigger = 2;
   in.bytesSent = 0;
   in.estimator = nullptr;
   in.nowUs += 10;
   EXPECT_EQ(KlcBweBytesToSend(&p, in, &fresh), 10000u);
   // Nothing in flight under a ceiling above the bandwidth: a new interval too.
   KlcBweConfig capped;
   capped.maxRate = 500000;
   KlcBweEstimator ce(capped);
   in.estimator = &ce;
   p.sent = p.budget;
   in.bandwidth = 400000;
   in.nowUs += 10;
   // 400000 is under the 500000 ceiling, so the spent interval is replaced after 10 us with a
   // budget of 10 ms at the new bandwidth.
   EXPECT_EQ(KlcBweBytesToSend(&p, in, &fresh), 4000u);
   p.sent = p.budget;
   in.bandwidth = 600000;
   in.nowUs += 10;
   EXPECT_EQ(KlcBweBytesToSend(&p, in, &fresh), 0u) << "ceiling at or below: the interval holds";
}

} // namespace

namespace {

TEST(KlcBweAckTest, DroppedEventsLeaveTheRateAndTakeNoAcknowledgement)
{
   Driver d;
   d.ToProbing();
   double rate = d.est.Rate();
   // Two events left unacknowledged, so the drop has to discard outstanding data and not just
   // finished history.
   d.est.OnBytesSent(50000, true, d.now);
   d.est.OnBytesSent(50000, true, d.now + 10);
   d.est.DropEvents();
   EXPECT_EQ(d.est.EventCount(), 0u);
   EXPECT_EQ(d.est.AckedIndex(), 0u);
   EXPECT_DOUBLE_EQ(d.est.Rate(), rate) << "the rate learnt stays";
   // What comes after is measured on its own: the new event takes the acknowledgement.
   d.now += 1000000;
   d.est.OnBytesSent(1000, false, d.now);
   // Had a dropped 50000-byte event stayed at the front, it would have absorbed these 1000 bytes
   // and the index would still be 0.
   d.est.OnBytesAcked(1000, d.now + 20 * kMs, 0, false);
   EXPECT_EQ(d.est.AckedIndex(), 1u);
   EXPECT_EQ(d.est.BytesUnacked(), 0u);
}

} // namespace
