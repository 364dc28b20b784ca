// The encoder's delay queue and frame scheduler on a fake clock: slot order of equal due times,
// periodic entries that overrun, timer moves, the blocking limits, frame-rate bounds, network
// statistics and stale request events; and the framebuffer-update header.

#include "displayHost.h"
#include "logCapture.h"
#include "vncEncodeInt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Drives the encoder's delay queue, frame scheduler and update writer directly, with time standing
// still unless a test moves gNow. The fixture installs the fake clock and builds a real encoder on
// a display host. Scheduler tests then call ready() to clear what could hold a frame back, change
// one condition, and read the result from the returned request state, the trace letter or the
// encoder's fields. Queue tests add callbacks that log into gRuns and fire them by calling
// VNCEncode_NotifyCallback by hand. gNow and gRuns are globals shared by the tests, so the fixture
// resets the first and each test that reads the second clears it.
double gNow = 100.0;
double FakeClock()
{
   return gNow;
}

class EncoderFixture : public ::testing::Test {
 protected:
   void SetUp() override
   {
      gNow = 100.0;
      // Installed before the encoder exists, so that any time taken during its creation is already
      // on the fake scale; TearDown restores the default only after the encoder is destroyed.
      VNCEncodeSetClock(FakeClock);
      host_ = std::make_unique<DisplayHost>();
      HostConfig config;
      encoder_ =
          VNCEncode_CreateEncoder(&config.server, &config.dynamic, true, false, 999, nullptr, 0);
      ASSERT_NE(encoder_, nullptr);
   }
   void TearDown() override
   {
      VNCEncode_DestroyEncoder(encoder_);
      host_.reset();
      VNCEncodeSetClock(nullptr);
   }

   // An encoder ready to fire: stream up, client asked, capture type known, nothing blocking.
   void ready()
   {
      VNCEncoder *e = encoder_;
      e->handshakeInProgress = false;
      e->firstTopology = true;
      e->streamInitialized = true;
      e->screenCount = 1;
      e->screens[0] = {0, 0, 64, 48, 0, 0, 0, 0};
      e->clientRequestedUpdate = true;
      ASSERT_EQ(VNCEncodeAsync_ValidateRegionEncoders(e), 1); // the static encoder
      e->async->captureValid = true;
      e->captureType = 0;
      e->networkDoneTime = gNow;
      e->lastNetStatsTime = gNow;
      e->lastMapRequest = gNow - 1;
      // A frame time in the past makes a frame due at once; together with the huge bucket caps
      // below, neither pacing nor bandwidth delays it.
      e->nextFrameTime = gNow - 1;
      // Back to idle, so a test can call ready() again after a request has fired and have the next
      // state change fire too.
      e->reqState = kVNCReqIdle;
      e->updateFlags = kVNCUpdateFbImage;
      e->bucket.cap = 1e9;
      e->screenBuckets[0].cap = 1e9;
   }
   char lastLetter() const
   {
      // traceIndex is the next slot to write, so the last letter sits one before it. Adding
      // kVNCTraceSize - 1 instead of subtracting 1 keeps the unsigned sum from wrapping: index 0
      // gives the last slot of the ring.
      return encoder_->trace[(encoder_->traceIndex + kVNCTraceSize - 1) % kVNCTraceSize];
   }

   std::unique_ptr<DisplayHost> host_;
   VNCEncoder *encoder_ = nullptr;
};

std::vector<std::string> gRuns;

void RunA(VNCEncoder *, double, double)
{
   gRuns.push_back("A");
}
void RunB(VNCEncoder *, double, double)
{
   gRuns.push_back("B");
}
void RunC(VNCEncoder *, double, double)
{
   gRuns.push_back("C");
}
void Slow(VNCEncoder *, double, double due)
{
   // Logs the time the entry was due, not the time it ran, so the test can tell a step of one
   // period from a restart at the current time.
   gRuns.push_back(std::to_string(due));
   gNow += 0.35; // longer than its period
}

using DelayQueueTest = EncoderFixture;

TEST_F(DelayQueueTest, EqualDueTimesRunInSlotOrder)
{
   gRuns.clear();
   VNCEncodeAddDelayedCallbackInt(encoder_, RunA, "a", 101.0, 0);
   VNCEncodeAddDelayedCallbackInt(encoder_, RunB, "b", 101.0, 0);
   VNCEncodeAddDelayedCallbackInt(encoder_, RunC, "c", 101.0, 0);
   VNCEncodeRemoveDelayedCallback(encoder_, RunA); // C moves into slot 0
   gNow = 101.0;
   VNCEncode_NotifyCallback(encoder_);
   // C was added last but runs first: equal due times follow the slots, not the order of
   // insertion.
   EXPECT_EQ(gRuns, (std::vector<std::string>{"C", "B"}));
}

TEST_F(DelayQueueTest, OverlongPeriodicEntryRunsOncePerTimerAndMovesOnByOnePeriod)
{
   uint32_t base = encoder_->delay.count;
   gRuns.clear();
   VNCEncodeAddDelayedCallbackInt(encoder_, Slow, "slow", 101.0, 0.1);
   // The first run is due at 101.0 and leaves the clock at 101.35. The entry is then due at 101.1,
   // already past, yet waits for the next notify; that one ends at 101.7 and the third run is due
   // at 101.2. Missed periods are neither skipped nor caught up within one call.
   gNow = 101.0;
   VNCEncode_NotifyCallback(encoder_);
   VNCEncode_NotifyCallback(encoder_);
   VNCEncode_NotifyCallback(encoder_);
   ASSERT_EQ(gRuns.size(), 3u);
   EXPECT_EQ(std::stod(gRuns[0]), 101.0);
   EXPECT_NEAR(std::stod(gRuns[1]), 101.1, 1e-9);
   EXPECT_NEAR(std::stod(gRuns[2]), 101.2, 1e-9);
   // The periodic entry is still queued, and once only.
   EXPECT_EQ(encoder_->delay.count, base + 1);
}

TEST_F(DelayQueueTest, TimerMovesForEarlierEntriesOnly)
{
   VNCEncodeAddDelayedCallbackInt(encoder_, RunA, "a", 105.0, 0);
   ASSERT_TRUE(encoder_->delay.timerScheduled);
   // Read back rather than assumed to be 105.0, because an entry queued by the encoder itself may
   // be due earlier.
   double first = encoder_->delay.timerTime;
   VNCEncodeAddDelayedCallbackInt(encoder_, RunB, "b", 109.0, 0);
   EXPECT_EQ(encoder_->delay.timerTime, first);
   VNCEncodeAddDelayedCallbackInt(encoder_, RunC, "c", first - 1.0, 0);
   EXPECT_EQ(encoder_->delay.timerTime, first - 1.0);
}

TEST_F(DelayQueueTest, DistantEntryLogsALongDelay)
{
   LogCapture log;
   VNCEncodeShutdownDelayQueue(encoder_);
   VNCEncodeAddDelayedCallbackInt(encoder_, RunA, "farAway", gNow + 4000, 0);
   EXPECT_NE(log.lines().find("VNCENCODE 999 long delay for farAway"), std::string::npos)
       << log.lines();
}

using DelayQueueDeathTest = EncoderFixture;

TEST_F(DelayQueueDeathTest, SeventeenthEntryStopsTheProcess)
{
   // The statement runs in a child process, so the encoder of this process keeps its queue
   // unchanged and TearDown can destroy it normally.
   EXPECT_DEATH(
       {
          for (int i = 0; i < 17; i++) {
             VNCEncodeAddDelayedCallbackInt(encoder_, RunA, "x", gNow + 10 + i, 0);
          }
       },
       "VERIFY");
}

// ---- Scheduler ----

struct BlockCase {
   // One row sets the three counters the scheduler checks before it asks for a frame. The letter
   // is the trace entry naming the limit that was hit, and is compared only in rows that do not
   // fire.
   uint32_t updates;
   uint32_t sends;
   uint32_t synchronous;
   bool fires;
   char letter;
};

using SchedulerTest = EncoderFixture;

TEST_F(SchedulerTest, BlockingLimits)
{
   // The rows sit on both sides of each limit: 31 outstanding updates pass and 32 block, 9 sends
   // pass and 10 block. One outstanding update blocks when synchronous is 4 but not when it is 0.
   const BlockCase cases[] = {
       {31, 0, 0, true, '['},  {32, 0, 0, false, 'a'}, {0, 9, 0, true, '['},
       {0, 10, 0, false, 's'}, {1, 0, 4, false, 'A'},  {1, 0, 0, true, '['},
   };
   for (const BlockCase &c : cases) {
      ready();
      encoder_->updatesOutstanding = c.updates;
      encoder_->sendsOutstanding = c.sends;
      encoder_->synchronous = c.synchronous;
      encoder_->encodings = uint64_t{1} << VNC_CAP_SERVER_PUSH;
      encoder_->lastAckTime = gNow;
      uint32_t state = VNCEncodeNoteStateChange(encoder_, 0);
      EXPECT_EQ(state == kVNCReqMapRequested, c.fires) << c.updates << "/" << c.sends;
      if (!c.fires) {
         EXPECT_EQ(lastLetter(), c.letter) << c.updates << "/" << c.sends;
         EXPECT_TRUE(encoder_->blocked);
      }
      gNow += 1;
   }
}

TEST_F(SchedulerTest, FrameRateStaysBetweenTwoAndTheRoundTripLimit)
{
   ready();
   // 0.75 lies below the lower bound, so the rate is raised to 2.
   encoder_->avgClientFrameTime = 1.0; // the client renders 0.75 frames a second
   ASSERT_EQ(VNCEncodeNoteStateChange(encoder_, 0), kVNCReqMapRequested);
   EXPECT_EQ(encoder_->maxFPS, 2.0);
   ready();
   // By the same rule the client could now render 750 frames a second, and the configuration
   // allows 60; the round trip of 0.6 s gives the lowest limit and decides.
   encoder_->avgClientFrameTime = 0.001;
   encoder_->rttEstimate = 0.6;
   encoder_->dyn.maxFPS = 60;
   ASSERT_EQ(VNCEncodeNoteStateChange(encoder_, 0), kVNCReqMapRequested);
   EXPECT_NEAR(encoder_->maxFPS, 21.333, 1e-9);
}

TEST_F(SchedulerTest, FirstStateChangeAsksForStatisticsAndTheirArrivalBringsTheQueueBack)
{
   ready();
   encoder_->networkDoneTime = INFINITY;
   encoder_->lastNetStatsTime = 0;
   EXPECT_EQ(VNCEncodeNoteStateChange(encoder_, 0), kVNCReqNetStatsRequested);
   EXPECT_EQ(lastLetter(), 'N');
   // The first value becomes the bandwidth estimate in bytes a second, the second the round-trip
   // time in seconds.
   VNCTransportNetworkStats stats = {1e6, 0.02, 0, 0};
   gNow += 0.01;
   VNCEncode_NotifyNetworkStats(encoder_, &stats);
   EXPECT_EQ(encoder_->networkDoneTime, gNow);
   EXPECT_EQ(encoder_->rttEstimate, 0.02);
   EXPECT_EQ(encoder_->reqState, kVNCReqMapRequested); // the state change that followed fired
}

TEST_F(SchedulerTest, StaleRequestEventsAreDropped)
{
   ready();
   ASSERT_EQ(VNCEncodeNoteStateChange(encoder_, 0), kVNCReqMapRequested);
   VNCEncodeEvent event{};
   event.type = VNC_ENCODE_EVENT_REQUEST_MAP;
   // Only the sequence number of the latest request is accepted; the accepted event also moves the
   // state from requested to running.
   event.sequence = encoder_->reqSeq - 1;
   EXPECT_FALSE(VNCEncode_CheckAsyncRequest(encoder_, &event));
   event.sequence = encoder_->reqSeq;
   EXPECT_TRUE(VNCEncode_CheckAsyncRequest(encoder_, &event));
   EXPECT_EQ(encoder_->reqState, kVNCReqMapRunning);
   event.type = VNC_ENCODE_EVENT_WRITE_OUTPUT;
   EXPECT_TRUE(VNCEncode_CheckAsyncRequest(encoder_, &event));
}

TEST_F(SchedulerTest, ChangesNearTheArmedTimerDoNotRearmIt)
{
   ready();
   encoder_->nextFrameTime = gNow + 0.5;
   EXPECT_EQ(VNCEncodeNoteStateChange(encoder_, 0), kVNCReqIdle);
   ASSERT_TRUE(encoder_->schedTimerArmed);
   double armed = encoder_->schedTimerTime;
   uint32_t entries = encoder_->delay.count;
   // Clock and frame time shift together by 0.4 ms, so the wanted wake-up differs from the armed
   // one by only that much. The old timer stays and no second entry joins the queue.
   gNow += 0.0004;
   encoder_->nextFrameTime += 0.0004;
   VNCEncodeNoteStateChange(encoder_, 0);
   EXPECT_EQ(encoder_->schedTimerTime, armed);
   EXPECT_EQ(encoder_->delay.count, entries);
}

TEST_F(SchedulerTest, BandwidthCapFollowsTheScreenArea)
{
   encoder_->width = 1000;
   encoder_->height = 1000;
   encoder_->screenCount = 2;
   encoder_->screens[0] = {0, 0, 500, 1000, 0, 0, 0, 0};
   encoder_->screens[1] = {500, 0, 400, 1000, 0, 0, 0, 0}; // right < left: width 0
   encoder_->dyn.maxBandwidthKbpsPerMegaPixelSlope = 8000;
   encoder_->dyn.fixedRateKbps = 1000;
   encoder_->dyn.minBandwidth = 0;
   encoder_->dyn.maxBandwidth = 100000000;
   VNCEncodeCalculateBandwidthCap(encoder_);
   // The whole desktop is one megapixel: 8000 + 1000 kilobits a second, times 125, is 1125000
   // bytes a second. Each of the two screens gets half of the fixed rate plus the slope for its
   // own area, so screen 0 has 562500 and the zero-width screen 1 still has 62500.
   EXPECT_NEAR(encoder_->bucket.cap, (1.0 * 8000 + 1000) * 125, 1);
   EXPECT_NEAR(encoder_->screenBuckets[0].cap, (0.5 * 8000 + 500) * 125, 1);
   EXPECT_NEAR(encoder_->screenBuckets[1].cap, 500 * 125, 1);
   encoder_->dyn.maxBandwidthKbpsPerMegaPixelSlope = 0;
   VNCEncodeCalculateBandwidthCap(encoder_);
   // A slope of 0 turns the area formula off, fixed rate included, and leaves the configured
   // maximum.
   EXPECT_EQ(encoder_->bucket.cap, 100000000);
}

struct FloorCase {
   uint32_t minBandwidth;
   double channelBandwidth;
   double expectedEstimate;
};

// A channel whose estimate sits far below the link (a loopback channel that has sent little) holds
// every frame for its bytes at that estimate unless the configured floor replaces it.
TEST_F(SchedulerTest, UpdateBytesLeaveAtTheBandwidthFloorWhenTheChannelEstimateIsBelowIt)
{
   const FloorCase cases[] = {
       {0, 20000, 20000},
       {100000000, 20000, 100000000},
       {1000000, 50000000, 50000000},
       {100000000, 400000000, 100000000}, // the estimate stays within the maximum
   };
   for (const FloorCase &c : cases) {
      ready();
      encoder_->dyn.minBandwidth = c.minBandwidth;
      encoder_->dyn.maxBandwidth = 100000000;
      VNCTransportNetworkStats stats = {c.channelBandwidth, 0.001, 0, 0};
      VNCEncode_NotifyNetworkStats(encoder_, &stats);
      EXPECT_EQ(encoder_->bwEstimate, c.expectedEstimate) << c.minBandwidth;
      // Starts the queue empty at the current time, so the difference measured below is this
      // update's 10000 bytes alone: 0.5 s at 20000 bytes a second, 0.1 ms at the floor of
      // 100000000.
      encoder_->networkDoneTime = gNow;
      VNCEncodeNoteUpdate(encoder_, 10000, 1, gNow);
      EXPECT_NEAR(encoder_->networkDoneTime - gNow, 10000 / c.expectedEstimate, 1e-9)
          << c.minBandwidth;
      gNow += 1;
   }
}

// ---- Update header ----

using UpdateHeaderTest = EncoderFixture;

TEST_F(UpdateHeaderTest, FrameNumbersAndSideOnlyUpdates)
{
   // With frame numbers asked for, byte 1 is the low byte of the updates sent before.
   host_->pump(20);
   auto lastWrite = [] {
      VNCConnectionManager *m = VNCConnectionManagerGet();
      std::vector<uint8_t> bytes;
      // Writes from earlier cases may still be queued, so the walk goes to the end and keeps the
      // last match. The bytes are copied because the event still holds the buffer.
      for (VNCEncodeEvent *e = m->generalHead; e != nullptr; e = e->next) {
         if (e->type == VNC_ENCODE_EVENT_WRITE_OUTPUT) {
            auto *b = static_cast<uint8_t *>(e->buf);
            bytes.assign(b, b + e->len);
         }
      }
      return bytes;
   };
   // Byte 1 wraps at 256: 300 sent gives 300 - 256 = 44. Without the capability bit it stays 0
   // whatever the count.
   const struct {
      uint32_t caps;
      uint64_t sent;
      uint8_t byte1;
   } cases[] = {{1u << 27, 0, 0},   {1u << 27, 1, 1},    {1u << 27, 255, 255},
                {1u << 27, 256, 0}, {1u << 27, 300, 44}, {0, 300, 0}};
   for (const auto &c : cases) {
      encoder_->clientCaps = c.caps;
      encoder_->updatesSent = c.sent;
      // The first 4 bytes are room for the update header, which VNCEncodeWriteUpdate fills in; the
      // 12 added next make the 16 bytes expected below.
      VNCEncodeBuf main = {static_cast<uint8_t *>(malloc(4)), 0, 4, 4, 0x7fffffff};
      memset(VNCEncodeBufExpand(&main, 12), 0, 12);
      VNCEncodeBuf side = {};
      VNCEncodeWriteUpdate(encoder_, &main, &side, true);
      std::vector<uint8_t> bytes = lastWrite();
      ASSERT_EQ(bytes.size(), 16u);
      EXPECT_EQ(bytes[0], 0);
      EXPECT_EQ(bytes[1], c.byte1) << c.sent;
      EXPECT_EQ(bytes[3], 1);
      EXPECT_EQ(encoder_->updatesSent, c.sent + 1);
   }
   // Only side-buffer messages: sent without a header.
   VNCEncodeBuf main = {static_cast<uint8_t *>(malloc(4)), 0, 4, 4, 0x7fffffff};
   VNCEncodeBuf side = {nullptr, 0, 0, 0, 8192};
   uint8_t *msg = VNCEncodeBufExpand(&side, 6);
   // The six bytes are a message of their own, not a rectangle, so they must not be counted as
   // one.
   side.rectCount = 0;
   memcpy(msg, "\x7f\x04\x00\x06\x00\x14", 6);
   VNCEncodeWriteUpdate(encoder_, &main, &side, false);
   std::vector<uint8_t> bytes = lastWrite();
   EXPECT_EQ(bytes, (std::vector<uint8_t>{0x7f, 4, 0, 6, 0, 0x14}));
   host_->pump(20); // the queued writes are freed with the unknown connection
}

TEST_F(UpdateHeaderTest, LedWordOnlyNotedWhenItChanges)
{
   encoder_->updateFlags = 0;
   VNCEncode_SetLEDs(encoder_, 4);
   EXPECT_NE(encoder_->updateFlags & kVNCUpdateLedState, 0u);
   // Cleared by hand so that a flag seen afterwards can only come from the next call.
   encoder_->updateFlags = 0;
   VNCEncode_SetLEDs(encoder_, 4);
   EXPECT_EQ(encoder_->updateFlags & kVNCUpdateLedState, 0u);
   // While input is disallowed a new LED word is stored but not flagged for sending; allowing
   // input again raises the flag, so the client still learns of the change.
   VNCEncode_SetAllowInput(encoder_, false);
   VNCEncode_SetLEDs(encoder_, 1);
   EXPECT_EQ(encoder_->updateFlags & kVNCUpdateLedState, 0u);
   EXPECT_EQ(encoder_->leds, 1u);
   VNCEncode_SetAllowInput(encoder_, true);
   EXPECT_NE(encoder_->updateFlags & kVNCUpdateLedState, 0u);
}

} // namespace
