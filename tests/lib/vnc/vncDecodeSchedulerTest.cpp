// The decode scheduler on a simulated clock with a fake audio device: queueing modes, the full
// queue, untimed frames, polling that stops once, messages appended to queued frames, audio
// pacing and the catch-up settings.

#include "vncDecodeHarness.h"
#include "vncTestSupport.h"

#include "vncDecodeInt.h"
#include "vncDecodeScheduler.h"
#include "vncError.h"

#include <gtest/gtest.h>

using vnctest::Bytes;
using vnctest::DecoderHarness;

namespace {

struct World {
   double now = 100.0;
   uint32_t startPolls = 0;
   uint32_t stopPolls = 0;
   double deviceFrames = 0; // audio frames queued in the fake device
   uint32_t deviceSize = 48000;
   uint64_t audioBytes = 0;
   uint32_t audioCalls = 0;
   std::vector<uint32_t> closes;
};

World *world(void *ud)
{
   return static_cast<World *>(static_cast<DecoderHarness *>(ud)->userTag);
}

double worldClock(void *data)
{
   return static_cast<World *>(data)->now;
}

class VNCDecodeScheduler : public ::testing::Test {
 protected:
   void SetUp() override
   {
      h.userTag = &w;
      h.callbacks.startPolling = [](void *ud, uint32_t period) {
         EXPECT_EQ(period, 10000u);
         world(ud)->startPolls++;
         return true;
      };
      h.callbacks.stopPolling = [](void *ud, double, double) { world(ud)->stopPolls++; };
      h.callbacks.audioQueueState = [](void *ud, uint32_t *queued, uint32_t *size) {
         *queued = (uint32_t)world(ud)->deviceFrames;
         *size = world(ud)->deviceSize;
      };
      h.callbacks.audioData = [](void *ud, const uint8_t *, uint32_t n, uint32_t, uint32_t,
                                 uint32_t, uint32_t channels, uint32_t, uint64_t, double, double) {
         World *wd = world(ud);
         wd->audioCalls++;
         wd->audioBytes += n;
         wd->deviceFrames += n / (2.0 * channels);
      };
      h.callbacks.sessionCloseNotification = [](void *ud, uint32_t reason) {
         world(ud)->closes.push_back(reason);
      };
   }

   void start(uint32_t serverCaps = 0x20000)
   {
      VNCDecode_CreateDecoder(&h.options, &h.callbacks, &h.dec);
      VNCDecodeSetClock(h.dec, worldClock, &w);
      VNCDecode_Start(h.dec, &h, nullptr);
      h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(16, 16));
      h.feed(Bytes().vlk(0, 8).u32(serverCaps));
      ASSERT_EQ(h.status(), VNC_SUCCESS);
      h.take();
   }

   // An update of one raw pixel of value v, with a frame stamp (µs) when stamp is non-zero.
   static Bytes frame(uint32_t v, uint64_t stamp)
   {
      Bytes b;
      b.update(stamp != 0 ? 2 : 1);
      if (stamp != 0) {
         b.rect(0, 0, 0, 0, VNC_ENCODING_VLK_FRAME_STAMP)
             .u32le((uint32_t)stamp)
             .u32le((uint32_t)(stamp >> 32));
      }
      return b.rect(0, 0, 1, 1, VNC_ENCODING_RAW_RECT).u32le(v);
   }

   uint32_t queued()
   {
      VNCDecodeSchedulerState st;
      EXPECT_TRUE(VNCDecode_QuerySchedulerState(h.dec, &st));
      return st.queuedFrames;
   }

   void poll(double seconds = 0.01)
   {
      w.now += seconds;
      w.deviceFrames = std::max(0.0, w.deviceFrames - seconds * 48000);
      VNCDecode_NotifyPoll(h.dec);
   }

   World w;
   DecoderHarness h;
};

TEST_F(VNCDecodeScheduler, WithoutTheCallbacksFramesDecodeAtOnce)
{
   vnctest::LogLines logs;
   DecoderHarness plain;
   plain.start();
   plain.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(16, 16));
   plain.feed(Bytes().vlk(0, 8).u32(0x8));
   plain.feed(frame(5, 1000000));
   EXPECT_TRUE(logs.has("don't have necessary decoder callbacks for scheduling"));
   EXPECT_EQ(plain.pixel(0, 0), 5u);
   VNCDecodeSchedulerState st;
   EXPECT_FALSE(VNCDecode_QuerySchedulerState(plain.dec, &st));
}

TEST_F(VNCDecodeScheduler, ForcedLowLatencyPlaysEveryFrameAtOnce)
{
   h.options.forceLowLatency = true;
   start();
   poll();
   h.feed(frame(1, 5000000));
   EXPECT_EQ(h.pixel(0, 0), 1u);
   h.feed(frame(2, 5100000));
   EXPECT_EQ(h.pixel(0, 0), 2u);
   EXPECT_EQ(queued(), 0u);
}

TEST_F(VNCDecodeScheduler, BufferedFramesWaitForTheAudioTarget)
{
   h.options.disableInteractive = true;
   start();
   poll();
   // The first stamp fixes the clock offset; a frame plays one audio target (0.2 s) after it.
   h.feed(frame(1, 5000000));
   EXPECT_EQ(queued(), 1u);
   for (int i = 0; i < 18; i++) {
      poll();
   }
   EXPECT_EQ(h.layouts, 0u);
   for (int i = 0; i < 7; i++) {
      poll();
   }
   EXPECT_EQ(queued(), 0u);
   EXPECT_EQ(h.pixel(0, 0), 1u);
   // A frame whose stamp runs with the local clock waits the same time.
   w.now += 1.0;
   h.feed(frame(2, 6250000 + 10000));
   for (int i = 0; i < 15; i++) {
      poll();
   }
   EXPECT_EQ(h.pixel(0, 0), 1u);
   for (int i = 0; i < 10; i++) {
      poll();
   }
   EXPECT_EQ(h.pixel(0, 0), 2u);
}

TEST_F(VNCDecodeScheduler, UntimedFramePlaysOnTheNextPoll)
{
   h.options.disableInteractive = true;
   start();
   h.feed(frame(7, 0));
   EXPECT_EQ(queued(), 1u);
   EXPECT_EQ(w.startPolls, 1u);
   poll();
   EXPECT_EQ(queued(), 0u);
   EXPECT_EQ(h.pixel(0, 0), 7u);
}

TEST_F(VNCDecodeScheduler, TheFullQueuePlaysTheOldestFirst)
{
   h.options.disableInteractive = true;
   start();
   for (uint32_t i = 0; i < 49; i++) {
      h.feed(frame(100 + i, 9000000000ull + i * 1000));
   }
   EXPECT_EQ(queued(), 49u);
   EXPECT_EQ(h.layouts, 0u); // nothing decoded yet
   h.feed(frame(500, 9000000000ull + 49 * 1000));
   EXPECT_EQ(queued(), 49u);
   EXPECT_EQ(h.pixel(0, 0), 100u);
}

TEST_F(VNCDecodeScheduler, PollingStopsOnceWhenNothingIsQueued)
{
   start();
   h.feed(frame(1, 0));
   poll();
   EXPECT_EQ(queued(), 0u);
   EXPECT_EQ(w.stopPolls, 0u);
   poll(1.5);
   poll(0.5);
   EXPECT_EQ(w.stopPolls, 1u);
   // A new frame starts polling again.
   h.feed(frame(2, 0));
   EXPECT_EQ(w.startPolls, 2u);
}

TEST_F(VNCDecodeScheduler, MessagesOfTheFrameWaitWithIt)
{
   h.options.disableInteractive = true;
   h.options.allowSessionCloseNotification = true;
   start(0x20000);
   poll();
   h.feed(frame(1, 5000000));
   ASSERT_EQ(queued(), 1u);
   // A session-close notification joins the queued frame and drains the queue.
   h.feed(Bytes().vlk(7, 8).u32(42));
   EXPECT_TRUE(w.closes.empty());
   poll();
   EXPECT_EQ(w.closes, std::vector<uint32_t>{42});
   EXPECT_EQ(h.pixel(0, 0), 1u);
   // A colour map message plays the queued frames first.
   h.feed(frame(3, 5100000));
   ASSERT_EQ(queued(), 1u);
   vnctest::LogLines logs;
   h.feed(Bytes().u8(1).u8(0).u16(0).u16(0));
   EXPECT_TRUE(logs.has("flushing scheduler on msg 1"));
   EXPECT_EQ(h.pixel(0, 0), 3u);
}

TEST_F(VNCDecodeScheduler, FramesAreAcknowledgedWhenQueued)
{
   h.options.allowClientStateAck = true;
   h.options.disableInteractive = true;
   start(0x8000000);
   h.feed(frame(1, 9000000));
   const auto m = h.take();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0][1], VNC_VLK_CLIENT_CLIENT_STATE_ACK);
   EXPECT_EQ(queued(), 1u);
   for (int i = 0; i < 30; i++) {
      poll();
   }
   EXPECT_EQ(queued(), 0u);
   EXPECT_TRUE(h.take().empty()); // playing a queued frame sends no second acknowledgement
}

TEST_F(VNCDecodeScheduler, AudioIsSilentAtFirstThenCorkedThenPaced)
{
   start(0x100000); // audio is scheduled with video
   // 20 ms buffers of 48 kHz stereo.
   const std::vector<uint8_t> pcm(3840, 1);
   auto feedAudio = [&](int buffers) {
      for (int i = 0; i < buffers; i++) {
         VNCDecodeScheduler_AudioBuffer(h.dec->scheduler, pcm.data(), (uint32_t)pcm.size(), 48000,
                                        16, 0, 2, 7u << 24, 0);
         poll(0.02);
      }
   };
   feedAudio(10); // within the first second: only the first buffer, as silence
   EXPECT_EQ(w.audioCalls, 1u);
   w.now += 1.0;
   const uint32_t before = w.audioCalls;
   feedAudio(5); // a new format corks the audio for half a second
   EXPECT_EQ(w.audioCalls, before);
   feedAudio(40);
   EXPECT_GT(w.audioCalls, before);
   VNCDecodeSchedulerState st;
   ASSERT_TRUE(VNCDecode_QuerySchedulerState(h.dec, &st));
   EXPECT_TRUE(st.audioActive);
   EXPECT_GE(st.audioTarget, st.minTarget);
   EXPECT_LE(st.audioTarget, st.maxTarget);
   EXPECT_LT(w.deviceFrames / 48000, 0.6); // the device queue stays bounded
}

TEST_F(VNCDecodeScheduler, SettersAndTargets)
{
   h.options.lowLatencyAudio = true;
   h.options.audioTargetMinMs = 10; // below the low-latency default of 25 ms
   h.options.audioTargetMaxMs = 900;
   h.options.catchupDecimateInterval = 1;
   h.options.catchupResampleRatio = 5;
   start();
   VNCDecodeSchedulerState st;
   ASSERT_TRUE(VNCDecode_QuerySchedulerState(h.dec, &st));
   EXPECT_DOUBLE_EQ(st.minTarget, 0.025);
   EXPECT_DOUBLE_EQ(st.maxTarget, 0.4);
   EXPECT_EQ(st.decimateInterval, 96u);
   EXPECT_DOUBLE_EQ(st.resampleRatio, 0.999);
   EXPECT_EQ(st.softState, 2u);
   EXPECT_EQ(st.aggressiveState, 3u);
   VNCDecode_SchedulerSetCatchupSoftState(h.dec, 0);
   VNCDecode_SchedulerSetCatchupAggressiveState(h.dec, 0);
   VNCDecode_SchedulerSetCatchupSoftState(h.dec, 4);
   VNCDecode_SchedulerSetCatchupLookbackWindow(h.dec, 5);
   VNCDecode_SchedulerSetCatchupQuietVolume(h.dec, 2.5); // stored as given
   ASSERT_TRUE(VNCDecode_QuerySchedulerState(h.dec, &st));
   EXPECT_EQ(st.softState, 4u);
   EXPECT_EQ(st.aggressiveState, 3u);
   EXPECT_DOUBLE_EQ(st.lookbackWindow, 5);
   EXPECT_DOUBLE_EQ(st.quietVolume, 2.5);
}

} // namespace
