// The session's bandwidth detector on a recording transport with a fake host poll: the probe
// channel and its bursts, the statistics log, and peers that acknowledge too much, answer RTT
// requests never made, or never acknowledge at all.

#include "klcBandwidth.h"
#include "klcFakeTransport.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMsg.h"
#include "klcSend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Takes over the buffer a builder returned: the bytes are copied into a vector and op is freed, so
// a caller must not touch op afterwards. The frame goes out on channel 0, as the control frames of
// these tests do.
std::vector<uint8_t> ctrlFrame(uint8_t *op, size_t size)
{
   std::vector<uint8_t> msg(op, op + size);
   free(op);
   return KlcFrame(0, msg);
}

// The builder is given the byte count less one as a 16-bit value, so 1 to 65536 fit: 65536 is
// passed as 65535. A count of 0 would wrap to 65535 too, so callers pass at least 1.
std::vector<uint8_t> ackFrame(uint32_t bytes)
{
   size_t size = 0;
   uint8_t *op = KlcBuildCtrlOpAckRecv(static_cast<uint16_t>(bytes - 1), &size);
   return ctrlFrame(op, size);
}

std::vector<uint8_t> rttAckFrame()
{
   size_t size = 0;
   uint8_t *op = KlcBuildRTTAck(&size);
   return ctrlFrame(op, size);
}

// Runs the passes until nothing is queued (the pass budgets spread larger sends over time).
void drainSession(KlcSession *session)
{
   // Each round sleeps 1 ms, so a queue that does not empty gets about two seconds at least. The
   // expectation after the loop then fails the test, where an endless loop would hang it.
   for (int i = 0; i < 2000 && KlcIsAnyDataQueued(session); i++) {
      KlcFakePoll::runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   KlcFakePoll::runPending();
   EXPECT_FALSE(KlcIsAnyDataQueued(session));
}

class KlcProbeTest : public KlcFakeSessionTest {
 protected:
   // A fatal assertion here, such as a session without a detector, makes gtest skip the test body,
   // so the tests may use bwd_ without checking it.
   void SetUp() override
   {
      KlcFakeSessionTest::SetUp();
      establish();
      bwd_ = session_->bwd;
      ASSERT_NE(bwd_, nullptr);
      // The handshake's frames are dropped, so each test's checks on sent data count from this
      // point.
      transport_.sent.clear();
   }
   KlcProbe &probe() { return bwd_->probe; }
   void drain() { drainSession(session_); }
   // Sets the burst before KlcProbeStart() is called: shape(3, 50, 100) stands for three messages
   // of 100 bytes, one every 50 ms. The lock is held so that a running tick cannot see half of the
   // change.
   void shape(uint32_t count, uint32_t periodMs, uint32_t len)
   {
      KlcSessionLock guard(session_);
      probe().msgCount = count;
      probe().periodMs = periodMs;
      probe().msgLen = len;
   }
   // Payloads sent on the probe channel since the last call.
   std::vector<std::vector<uint8_t>> probeSent()
   {
      std::vector<std::vector<uint8_t>> out;
      // Entries are chunks, not messages. A test with a 3000-byte message therefore adds up the
      // sizes, while those with 100 or 500 bytes count the entries as messages.
      for (auto &c : chunksOf(transport_.allSent())) {
         if (c.first == kKlcProbeChannelId) {
            out.push_back(c.second);
         }
      }
      // Clears the frames of every channel, not just the probe's, so a test that also wants the
      // other traffic has to look at it before this call.
      transport_.sent.clear();
      return out;
   }
   // Finds the probe's callback by elimination and returns null while no probe timer is armed.
   // Tests fetch it while the burst runs and keep it, since after the stop they still ask
   // periodOf() about it, where 0 means that no registration is left.
   KlcPollFn tickFn()
   {
      // The one periodic registration whose client data is the session and that is neither
      // the RTT poll nor the statistics log.
      std::lock_guard<std::mutex> guard(KlcFakePoll::mutex());
      for (const auto &e : KlcFakePoll::entries()) {
         if ((e.flags & KLC_POLL_FLAG_PERIODIC) != 0 && e.data == session_ &&
             e.cb != KlcBandwidthScheduleRTTRequest && e.cb != KlcBandwidthStatPollLogger) {
            return e.cb;
         }
      }
      return nullptr;
   }
   KlcBandwidthDetection *bwd_ = nullptr;
};

TEST_F(KlcProbeTest, ChannelIsOpenLocallyAndNotListed)
{
   KlcSessionLock guard(session_);
   ASSERT_TRUE(probe().peerSupport) << "the peer's INIT offered probing";
   KlcChannel *c = probe().channel;
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->channelId, 1u);
   EXPECT_STREQ(KlcChannelName(c), "klcprobe");
   EXPECT_EQ(c->state, static_cast<uint32_t>(kKlcChannelOpen));
   EXPECT_TRUE(KlcBandwidthDetection_IsBwdChannel(bwd_, 1));
   EXPECT_FALSE(KlcBandwidthDetection_IsBwdChannel(bwd_, 3));
   int32_t id = 4;
   uint32_t len = 0;
   // No output buffer is passed, so the answer is read from len: 0 bytes means an empty list,
   // although the probe channel is open at this moment.
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION_CHANNELS, 0, &id, 4, nullptr, &len), 0u);
   EXPECT_EQ(len, 0u) << "the probe channel is the session's own";
   EXPECT_TRUE(transport_.sent.empty()) << "it is never announced";
}

TEST_F(KlcProbeTest, ABurstOfOneGoesOutAfterOnePeriodAndTheTimerStops)
{
   shape(1, 100, 3000);
   KlcProbeStart(bwd_);
   // The poll host is a fake: a period passes when the test calls tick(), so nothing here waits
   // for real time.
   KlcPollFn tick = tickFn();
   ASSERT_NE(tick, nullptr);
   EXPECT_EQ(KlcFakePoll::periodOf(tick), 100000u) << "one message per 100 ms";
   EXPECT_TRUE(probeSent().empty()) << "nothing before the first period";
   // The armed timer holds one session reference under its own tag. It has to be dropped when the
   // timer stops, which the last lines of this test check.
   EXPECT_EQ(session_->tagCounts[kKlcTagProbePoll].load(), 1u);

   ASSERT_TRUE(KlcFakePoll::tick(tick));
   drain();
   auto sent = probeSent();
   size_t total = 0;
   for (const auto &p : sent) {
      total += p.size();
      // Every byte of every chunk must be the fill byte. std::count returns a signed number, hence
      // the cast of the size.
      EXPECT_EQ(std::count(p.begin(), p.end(), kKlcProbeFill), static_cast<long>(p.size()));
   }
   EXPECT_EQ(total, 3000u) << "one message of 3000 bytes 0xCA";
   EXPECT_EQ(probe().toSend, 0u);

   // A burst of n messages takes n + 1 ticks: toSend is already 0 here, and it is the tick that
   // finds it so that removes the timer and drops the reference.
   ASSERT_TRUE(KlcFakePoll::tick(tick));
   EXPECT_EQ(KlcFakePoll::periodOf(tick), 0u) << "the tick after the last message stops it";
   EXPECT_FALSE(probe().timerArmed);
   EXPECT_EQ(session_->tagCounts[kKlcTagProbePoll].load(), 0u) << "its reference dropped";
   EXPECT_TRUE(probeSent().empty());
}

TEST_F(KlcProbeTest, StartingAgainCancelsTheRunningTimer)
{
   shape(3, 50, 100);
   KlcProbeStart(bwd_);
   // The second start replaces the first one's timer, reference and remaining count. A timer left
   // behind would show up as a second registration and a second reference below.
   KlcProbeStart(bwd_);
   size_t timers = 0;
   {
      std::lock_guard<std::mutex> guard(KlcFakePoll::mutex());
      for (const auto &e : KlcFakePoll::entries()) {
         timers += (e.flags & KLC_POLL_FLAG_PERIODIC) != 0 && e.data == session_ &&
                   e.cb != KlcBandwidthScheduleRTTRequest && e.cb != KlcBandwidthStatPollLogger;
      }
   }
   EXPECT_EQ(timers, 1u);
   EXPECT_EQ(session_->tagCounts[kKlcTagProbePoll].load(), 1u);
   KlcPollFn tick = tickFn();
   // Ticks one to three send a message each and the fourth stops the timer. If the second start
   // had added its messages to the first one's, six would be due and the fourth tick would still
   // send.
   for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(KlcFakePoll::tick(tick));
      KlcFakePoll::runPending();
   }
   EXPECT_EQ(probeSent().size(), 3u);
   EXPECT_EQ(KlcFakePoll::periodOf(tick), 0u);
}

TEST_F(KlcProbeTest, WithoutPeerSupportNothingIsSentAndNoTimerLeft)
{
   {
      KlcSessionLock guard(session_);
      // Support is withdrawn after the handshake, so the channel already exists and it is the
      // start itself that must look at the flag. No timer, no count and no reference may remain
      // from the refused start.
      probe().peerSupport = false;
   }
   KlcProbeStart(bwd_);
   EXPECT_EQ(tickFn(), nullptr);
   EXPECT_EQ(probe().toSend, 0u);
   EXPECT_EQ(session_->tagCounts[kKlcTagProbePoll].load(), 0u);
   KlcFakePoll::runPending();
   EXPECT_TRUE(probeSent().empty());
}

TEST_F(KlcProbeTest, AFailedSendFreesTheMessageAndTheBurstGoesOn)
{
   shape(2, 100, 500);
   KlcProbeStart(bwd_);
   KlcPollFn tick = tickFn();
   {
      KlcSessionLock guard(session_);
      probe().channel->state = kKlcChannelClosing; // the send is refused
   }
   // This tick meets the closing state set above. The refused message is not sent again later, but
   // it uses up one of the two in the burst.
   ASSERT_TRUE(KlcFakePoll::tick(tick));
   KlcFakePoll::runPending();
   EXPECT_TRUE(probeSent().empty());
   {
      KlcSessionLock guard(session_);
      probe().channel->state = kKlcChannelOpen;
   }
   ASSERT_TRUE(KlcFakePoll::tick(tick));
   KlcFakePoll::runPending();
   EXPECT_EQ(probeSent().size(), 1u) << "the second message of the burst";
   // Tick one was refused, tick two sent the second message, so tick three finds nothing left and
   // stops the timer, just as it would after two good sends.
   ASSERT_TRUE(KlcFakePoll::tick(tick));
   EXPECT_EQ(KlcFakePoll::periodOf(tick), 0u);
}

TEST_F(KlcProbeTest, ReceivedProbeDataIsReleasedWithoutAnEvent)
{
   // The peer's probe data arrives on channel 1. It is counted as received, yet its buffer has to
   // be given back by the session itself, since no channel callback exists that could do it.
   ASSERT_EQ(transport_.feed(KlcFrame(1, std::vector<uint8_t>(4000, kKlcProbeFill))), 0u);
   KlcFakePoll::runPending();
   KlcSessionLock guard(session_);
   EXPECT_EQ(probe().channel->recvedMsgs, 1u);
   EXPECT_EQ(probe().channel->outstandingRecvs, 0u) << "the buffer was handed back";
   EXPECT_EQ(session_->undeliveredRecvBytes, 0);
   EXPECT_TRUE(side_.channels.empty()) << "no one saw it";
   EXPECT_TRUE(side_.errors.empty());
}

TEST_F(KlcProbeTest, AnEstimateBelowTheProbeRateStartsABurst)
{
   // A minimum above the floor puts the probe rate just above it: the first measured
   // acknowledgement finds the estimate below and asks for a burst.
   KlcSide::Channel *c = peerChannel(3);
   {
      KlcSessionLock guard(session_);
      // The minimum is raised while nothing has been sent yet, so the first measurement already
      // meets the higher rate.
      KlcBandwidthDetection_SetProperty(bwd_, kKlcBwdPropMinRate, 200000);
   }
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(3000, 1)), 0u);
   drain();
   uint64_t sent;
   {
      KlcSessionLock guard(session_);
      sent = session_->protocolBytesSent;
   }
   // The protocol count includes framing, so it is at least the 3000 bytes of payload. The
   // acknowledgement has to name this larger number to cover everything sent.
   ASSERT_GE(sent, 3000u);
   // Gives the acknowledgement a real delay: about 3000 bytes over 20 ms or more come to roughly
   // 150000 bytes/s at most, below the minimum of 200000 set above.
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   ASSERT_EQ(transport_.feed(ackFrame(static_cast<uint32_t>(sent))), 0u);
   KlcPollFn tick = tickFn();
   ASSERT_NE(tick, nullptr) << "a burst was started";
   // No shape() call was made, so this is the default burst: one message after 100 ms.
   EXPECT_EQ(KlcFakePoll::periodOf(tick), 100000u);
   EXPECT_EQ(probe().toSend, 1u);
   EXPECT_EQ(bwd_->est.State(), 0) << "the estimate starts again from the initial state";
}

TEST_F(KlcProbeTest, StatisticsLogRunsWithTheDetector)
{
   EXPECT_EQ(KlcFakePoll::periodOf(KlcBandwidthStatPollLogger), 30000000u);
   EXPECT_EQ(KlcFakePoll::periodOf(KlcBandwidthScheduleRTTRequest), 2000000u);
   KlcLogCapture log;
   // Eight calls in a row are enough to see a line even when neither rate nor RTT moves, because
   // the log writes at the latest on the eighth call since its last line. How often the logger ran
   // before does not matter.
   for (int i = 0; i < 8; i++) {
      ASSERT_TRUE(KlcFakePoll::tick(KlcBandwidthStatPollLogger));
   }
   EXPECT_GE(log.count("Bandwidth stat poll logger: Rate 125.0 KBps. Multiplier 1.00."), 1u);
   // Stopping has to remove both periodic polls and drop the session reference that each one
   // holds.
   KlcBandwidthDetection_Stop(bwd_);
   EXPECT_EQ(KlcFakePoll::periodOf(KlcBandwidthStatPollLogger), 0u);
   EXPECT_EQ(KlcFakePoll::periodOf(KlcBandwidthScheduleRTTRequest), 0u);
   EXPECT_EQ(session_->tagCounts[kKlcTagBandwidthStatsLoggingPoll].load(), 0u);
   EXPECT_EQ(session_->tagCounts[kKlcTagRttPoll].load(), 0u);
}

TEST_F(KlcProbeTest, FloorAndCeilingOfTheDetector)
{
   const struct {
      int32_t mode;
      double floor, ceiling;
   } modes[] = {{kKlcBwdModeOriginal, 20000, 0}, {0, 0, 0}, {2, 0, 0}};
   // The original mode is the one of the three with a floor, 20000 bytes/s, and a ceiling of 0
   // appears in each row. The values kept in the session are then compared with that first row.
   for (const auto &m : modes) {
      EXPECT_EQ(KlcBandwidthDetection_GetMinBwFloor(m.mode), m.floor) << m.mode;
      EXPECT_EQ(KlcBandwidthDetection_GetMaxBwCeil(m.mode), m.ceiling) << m.mode;
   }
   EXPECT_EQ(session_->minBwFloor, 20000);
   EXPECT_EQ(session_->maxBwCeil, 0);
   // Asked with the instance lock held, which stays held.
   KlcInstanceLock held(session_->instance);
   EXPECT_EQ(KlcBandwidthDetection_GetSessionMinBwFloor(session_), 20000);
   EXPECT_EQ(KlcBandwidthDetection_GetSessionMaxBwCeil(session_), 0);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(session_->instance->lock));
}

TEST_F(KlcProbeTest, DumpListsEveryFieldAtTheInfoLevel)
{
   ASSERT_TRUE(KlcSetLogLevel("warn"));
   {
      // The capture and the lock live in this block, so the first dump is checked by itself before
      // the level is raised and a new capture begins.
      KlcLogCapture log;
      KlcSessionLock guard(session_);
      KlcBandwidthDetection_DumpInfo(bwd_, "bwd", 1);
      EXPECT_EQ(log.count("KLC: >>> [bwd]"), 0u) << "nothing below the info level";
   }
   ASSERT_TRUE(KlcSetLogLevel("info"));
   KlcLogCapture log;
   {
      KlcSessionLock guard(session_);
      KlcBandwidthDetection_DumpInfo(bwd_, "bwd", 1);
   }
   EXPECT_GE(log.count("KLC: >>> [bwd]     "), 50u);
   const char *fields[] = {
       "mode:                                    1",
       "started:                                 true",
       "peerProbeSupport:                        true",
       "state:                                   0",
       "rate:                                    125000.00",
       "minRate:                                 20000.00",
       "fixedBandwidthRate:                      0.00",
       "bandwidthMultiplier:                     2.00",
       "bandwidthProbeMultiplier:                1.40",
       "rttIntervalUS:                           2000000",
       "rttHistorySize:                          30",
       "lowBwProbeRate:                          65536.00",
       "initialProbeEventCount:                  30",
       "avgEventTime:                            -1.000000",
   };
   for (const char *f : fields) {
      // The line break is part of the searched text, so a value must match to its end: "state: 0"
      // cannot be satisfied by a longer number that begins with 0.
      EXPECT_EQ(log.count(std::string("KLC: >>> [bwd]     ") + f + "\n"), 1u) << f;
   }
   // The start sent the first RTT request: its time is dumped, every sample slot is unset.
   EXPECT_FALSE(log.contains("rttSendTimeUS:                           0\n"));
   EXPECT_EQ(log.count(" 4294967295 4294967295"), 1u);
}

TEST(KlcBweStatLogTest, WritesOnAMoveOrEveryEighthCall)
{
   struct Step {
      double rate, rtt;
      bool due;
   } steps[] = {
       {100000, 0.05, true},   // first line
       {105000, 0.052, false}, // below 10 %
       {111000, 0.05, true},   // rate moved 11 %
       {111000, 0.056, true},  // RTT moved 12 %
       {111000, 0.056, false}, {111000, 0.056, false}, {111000, 0.056, false},
       {111000, 0.056, false}, {111000, 0.056, false}, {111000, 0.056, false},
       {111000, 0.056, false}, {111000, 0.056, true}, // the eighth call since the last line
       {111000, 0.056, false},
   };
   KlcBweStatLog log;
   int i = 0;
   // One log object sees all steps in order, and each is compared with the last written line, not
   // with the previous call: 111000 is 11 % above the written 100000 but under 6 % above the
   // 105000 in between, and it is due. After the RTT step seven calls stay silent and the eighth
   // writes.
   for (const Step &s : steps) {
      EXPECT_EQ(log.Due(s.rate, s.rtt), s.due) << "step " << i;
      i++;
   }
}

class KlcBadPeerTest : public KlcFakeSessionTest {
 protected:
   // The constructor runs before SetUp(), so the preferences are in place when the session is
   // established. A derived fixture changes a setting by passing its own keys.
   explicit KlcBadPeerTest(std::vector<std::string> keys = {})
   {
      for (const std::string &k : keys) {
         Preference_SetFromString(k.c_str(), true);
      }
   }
   void SetUp() override
   {
      KlcFakeSessionTest::SetUp();
      establish();
      transport_.sent.clear();
   }
   // Takes the session lock itself. One test calls it with the lock already held, so the lock has
   // to allow nesting by the same thread.
   uint64_t inFlight()
   {
      KlcSessionLock guard(session_);
      return session_->protocolBytesSent - session_->bweAckedBytes;
   }
};

TEST_F(KlcBadPeerTest, AcknowledgementsBeyondWhatWasSentAreIgnored)
{
   KlcSide::Channel *c = peerChannel(3);
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(2000, 1)), 0u);
   drainSession(session_);
   uint64_t sent;
   {
      KlcSessionLock guard(session_);
      sent = session_->protocolBytesSent;
      KlcBandwidthDetection_SetProperty(session_->bwd, kKlcBwdPropExtraAckAllowance, 100);
   }
   // Three times 65536 acknowledges 196608 bytes, although little more than 2000 were sent. The
   // surplus must neither push the acknowledged count past the sent one, which would wrap the
   // unsigned difference in inFlight(), nor build up an allowance above the 100 set here.
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(transport_.feed(ackFrame(65536)), 0u);
   }
   KlcSessionLock guard(session_);
   EXPECT_EQ(session_->bweAckedBytes, sent) << "never more than was sent";
   EXPECT_EQ(inFlight(), 0u);
   const KlcBweEstimator &e = session_->bwd->est;
   EXPECT_EQ(e.AckedIndex(), e.EventCount()) << "every event acknowledged";
   EXPECT_EQ(e.BytesUnacked(), 0u);
   EXPECT_LE(e.ExtraAckAllowance(), 100u);
   EXPECT_TRUE(side_.errors.empty());
}

class KlcOneRttSlotTest : public KlcBadPeerTest {
 protected:
   // With a single history slot, one wrongly accepted answer would replace the real sample at once
   // and show in Rtt().
   KlcOneRttSlotTest() : KlcBadPeerTest({"klc.rttHistorySize=1"}) {}
};

class KlcNoDetectionTest : public KlcBadPeerTest {
 protected:
   KlcNoDetectionTest() : KlcBadPeerTest({"klc.disableBandwidthDetection=TRUE"}) {}
};

TEST_F(KlcNoDetectionTest, WithoutDetectionThereIsNoFloor)
{
   EXPECT_EQ(KlcBandwidthDetection_GetSessionMinBwFloor(session_), 0);
   EXPECT_EQ(KlcBandwidthDetection_GetSessionMaxBwCeil(session_), 0);
   EXPECT_EQ(session_->minBwFloor, 0);
}

TEST_F(KlcOneRttSlotTest, AnRttAnswerWithNoRequestOutstandingIsIgnored)
{
   ASSERT_TRUE(session_->bwd->est.RttOutstanding()) << "the start sent the first request";
   // The request has been outstanding since the start, so this pause sets a lower bound of 0.030 s
   // for the sample. The upper bound of 5 s leaves room for a slow machine.
   std::this_thread::sleep_for(std::chrono::milliseconds(30));
   ASSERT_EQ(transport_.feed(rttAckFrame()), 0u);
   double first;
   {
      KlcSessionLock guard(session_);
      first = session_->bwd->est.Rtt();
      EXPECT_FALSE(session_->bwd->est.RttOutstanding());
   }
   EXPECT_GE(first, 0.030);
   EXPECT_LT(first, 5.0);
   // Answers nobody asked for: the one slot keeps the real sample.
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(transport_.feed(rttAckFrame()), 0u);
   }
   KlcSessionLock guard(session_);
   EXPECT_DOUBLE_EQ(session_->bwd->est.Rtt(), first);
   EXPECT_TRUE(side_.errors.empty());
}

TEST_F(KlcBadPeerTest, APeerThatNeverAcknowledgesIsHeldByTheInFlightCap)
{
   {
      KlcSessionLock guard(session_);
      session_->config.bandwidthMaxInFlight = 20000;
   }
   KlcSide::Channel *c = peerChannel(3);
   // Queues 200000 bytes, ten times the cap, so that it is the cap and not an empty queue that
   // ends the sending.
   for (int i = 0; i < 10; i++) {
      ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(20000, static_cast<uint32_t>(i))), 0u);
   }
   // Runs for at least 200 ms. At the initial 125000 bytes/s that would allow about 25000 bytes,
   // so the cap of 20000 is within reach.
   for (int i = 0; i < 200; i++) {
      KlcDispatchSendQueues(session_, kKlcTriggerPollCallback);
      KlcFakePoll::runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   uint64_t capped = inFlight();
   EXPECT_GT(capped, 0u);
   EXPECT_LE(capped, 20000u + 1024u) << "the cap plus at most one chunk";
   // An acknowledgement makes room for about as much again.
   ASSERT_EQ(transport_.feed(ackFrame(10000)), 0u);
   for (int i = 0; i < 150; i++) {
      KlcDispatchSendQueues(session_, kKlcTriggerPollCallback);
      KlcFakePoll::runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_LE(inFlight(), 20000u + 1024u);
   KlcSessionLock guard(session_);
   // Asks for 5000 further bytes where 10000 were acknowledged, which leaves slack for the pace of
   // the passes.
   EXPECT_GT(session_->protocolBytesSent, capped + 5000);
}

TEST_F(KlcBadPeerTest, APeerThatNeverAcknowledgesGetsOnlyThePassBudgets)
{
   KlcSide::Channel *c = peerChannel(3);
   for (int i = 0; i < 10; i++) {
      ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(20000, static_cast<uint32_t>(i))), 0u);
   }
   auto begin = std::chrono::steady_clock::now();
   // The clock was read before this count, so the measured time covers at least the span in which
   // the counted bytes went out.
   uint64_t start = inFlight();
   for (int i = 0; i < 100; i++) {
      KlcDispatchSendQueues(session_, kKlcTriggerPollCallback);
      KlcFakePoll::runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
   // The initial estimate of 125000 bytes/s, one budget per 10 ms interval (and one chunk
   // beyond it per interval at most).
   double intervals = sec / 0.01 + 2;
   // 125000 bytes/s over 10 ms is a budget of 1250 bytes, plus one chunk of 1024. For 0.1 s this
   // gives 12 intervals of 2274 bytes, or 27288 in all. The time is measured because a 1 ms sleep
   // may last longer; the two extra intervals cover the partial ones at both ends.
   double bound = intervals * (1250 + 1024);
   EXPECT_LE(static_cast<double>(inFlight() - start), bound) << sec << " s";
   EXPECT_LT(inFlight(), 200000u) << "far from all that is queued";
}

} // namespace
