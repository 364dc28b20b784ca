// The replay sound back end through the sound library, as the audio module uses it: blocks
// queued before a stream opens, delivered in order while it runs, kept while it is paused and
// dropped when it closes; the test tone arrives in 9600-byte blocks.

#include "vncServerReplayAudio.h"

#include "vncr/sineWaveAudioSource.h"

#include "soundLib.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Opens streams on the replay sound back end, submits audio blocks and records which ones reach
// the stream's callback. The fixture sets the back end up and tears it down around each test;
// open() registers onEvent with a Received as its user data. Blocks then arrive on another thread,
// so the list is guarded by a mutex and the test thread polls count() through waitForCount.
struct Received {
   std::mutex mutex;
   // Address and length only; the samples are not copied, so a test can check that the very buffer
   // it submitted was delivered.
   std::vector<std::pair<const uint8_t *, size_t>> blocks;

   // Takes the mutex itself, so it must not be called with the mutex held.
   size_t count()
   {
      std::lock_guard<std::mutex> hold(mutex);
      return blocks.size();
   }
};

void onEvent(SoundLibEventKind kind, void *payload, size_t size, void *userData)
{
   auto *r = static_cast<Received *>(userData);
   // A failed ASSERT leaves only this callback. The block is then not recorded, and the waiting
   // test sees too few.
   ASSERT_EQ(kind, SOUNDLIB_EVENT_DATA);
   ASSERT_EQ(size, sizeof(SoundLibData));
   const auto *data = static_cast<const SoundLibData *>(payload);
   std::lock_guard<std::mutex> hold(r->mutex);
   r->blocks.emplace_back(data->data, data->length);
}

// Gives up after about 5 seconds (1000 waits of 5 ms). More than n blocks also count as success,
// so a test that needs an exact number checks it separately.
bool waitForCount(Received &r, size_t n)
{
   for (int i = 0; i < 1000 && r.count() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return r.count() >= n;
}

std::shared_ptr<vncr::AudioEvent> block(uint64_t size)
{
   auto a = std::make_shared<vncr::AudioEvent>();
   // The size is in bytes, not samples. The memory comes from calloc, so free has to be the
   // deleter.
   a->samples = std::shared_ptr<int16_t>(static_cast<int16_t *>(calloc(1, size)), free);
   a->size = size;
   return a;
}

class ReplayAudioTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // A function-local static is initialised once, so thread setup runs a single time per
      // process however many tests call SetUp.
      static const bool threadsReady = [] {
         VThread_Init("main");
         return true;
      }();
      (void)threadsReady;
      VNCServerReplayAudio_Init();
   }
   void TearDown() override { VNCServerReplayAudio_Exit(); }

   // The stream comes back paused. It keeps the address of r, so each test closes the stream
   // before r goes out of scope.
   SoundLibStream *open(Received &r)
   {
      const SoundStreamParams params = {48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR, 3, 0};
      SoundLibStream *stream = nullptr;
      EXPECT_TRUE(SoundLib_CreateSoundStream(VNCServerReplayAudio_GetSoundlibBackend(), &params,
                                             9600, 1, onEvent, &r, &stream));
      return stream;
   }
};

TEST_F(ReplayAudioTest, OnlyTheNewestTwoBlocksWaitForAStream)
{
   // Holding all five blocks keeps their buffers allocated, so no two share an address and the
   // pointer check below is unambiguous.
   std::vector<std::shared_ptr<vncr::AudioEvent>> sent;
   for (int i = 0; i < 5; i++) {
      // Sizes run from 64 to 68. The two left over are sent[3] and sent[4], hence the 68 expected
      // last.
      sent.push_back(block(64 + i));
      VNCServerReplayAudio_SubmitAudio(sent.back());
   }
   Received r;
   SoundLibStream *stream = open(r);
   ASSERT_NE(stream, nullptr);
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_EQ(r.count(), 0u) << "delivered while paused";
   ASSERT_TRUE(SoundLib_StartStream(stream));
   ASSERT_TRUE(waitForCount(r, 2));
   // Leaves time for a wrongly kept third block to show up.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   ASSERT_EQ(r.count(), 2u);
   EXPECT_EQ(r.blocks[0].first, reinterpret_cast<const uint8_t *>(sent[3]->samples.get()));
   EXPECT_EQ(r.blocks[1].second, 68u);
   SoundLib_CloseStream(stream);
}

TEST_F(ReplayAudioTest, RunningStreamGetsToneBlocksInOrderAndPauseKeepsThem)
{
   Received r;
   SoundLibStream *stream = open(r);
   ASSERT_TRUE(SoundLib_StartStream(stream));
   auto tone = vncr::CreateSineWaveAudioSource();
   for (int i = 0; i < 3; i++) {
      VNCServerReplayAudio_SubmitAudio(std::static_pointer_cast<vncr::AudioEvent>(tone->Read()));
   }
   ASSERT_TRUE(waitForCount(r, 3));
   for (const auto &b : r.blocks) {
      EXPECT_EQ(b.second, 9600u);
   }
   SoundLib_PauseStream(stream);
   // Different sizes, so the checks after the restart can tell the order.
   auto a = block(10);
   auto b = block(20);
   VNCServerReplayAudio_SubmitAudio(a);
   VNCServerReplayAudio_SubmitAudio(b);
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(r.count(), 3u);
   ASSERT_TRUE(SoundLib_StartStream(stream));
   ASSERT_TRUE(waitForCount(r, 5));
   EXPECT_EQ(r.blocks[3].second, 10u);
   EXPECT_EQ(r.blocks[4].second, 20u);
   SoundLib_CloseStream(stream);
}

TEST_F(ReplayAudioTest, CloseDropsQueuedBlocks)
{
   Received r;
   SoundLibStream *stream = open(r);
   // The stream was never started, so both blocks are still queued when it closes.
   VNCServerReplayAudio_SubmitAudio(block(8));
   VNCServerReplayAudio_SubmitAudio(block(8));
   SoundLib_CloseStream(stream);
   EXPECT_EQ(r.count(), 0u);
   // A new stream after a close starts paused with a thread of its own.
   Received again;
   SoundLibStream *second = open(again);
   ASSERT_TRUE(SoundLib_StartStream(second));
   VNCServerReplayAudio_SubmitAudio(block(4));
   EXPECT_TRUE(waitForCount(again, 1));
   SoundLib_CloseStream(second);
}

TEST_F(ReplayAudioTest, AStoppedStreamCannotStartAgain)
{
   // Right after the stop: the playback thread has not seen the end yet.
   Received r;
   SoundLibStream *stream = open(r);
   ASSERT_TRUE(SoundLib_StartStream(stream));
   SoundLib_StopStream(stream);
   // Unlike a pause, a stop is final: the start is refused and the block submitted next is not
   // delivered.
   EXPECT_FALSE(SoundLib_StartStream(stream));
   VNCServerReplayAudio_SubmitAudio(block(16));
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_EQ(r.count(), 0u);
   SoundLib_CloseStream(stream);
}

TEST_F(ReplayAudioTest, ExitWithoutARecordDoesNothing)
{
   // Removes what SetUp created, so the calls up to Init run without a back end: the getter gives
   // null, and submitting or exiting again does nothing. Init must then bring up a working one.
   VNCServerReplayAudio_Exit();
   EXPECT_EQ(VNCServerReplayAudio_GetSoundlibBackend(), nullptr);
   VNCServerReplayAudio_SubmitAudio(block(4));
   VNCServerReplayAudio_Exit();
   VNCServerReplayAudio_Init();
   SoundLibBackend *backend = VNCServerReplayAudio_GetSoundlibBackend();
   ASSERT_NE(backend, nullptr);
   EXPECT_EQ(backend->ops->getApi(backend), SOUNDLIB_API_REPLAY);
}

} // namespace
