// The sound multiplexer over the file back end, driven by the poll loop: consumers of a slot get
// the format chunk, every data chunk in registration order and the end marker.

#include "soundMux.h"
#include "soundTestSupport.h"
#include "soundWav.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks what the sound multiplexer hands to its consumers, both from running streams and from
// direct data calls. The fixture starts the poll loop, powers on one slot and writes a WAV file
// for the file back end to read. The stream tests register consumers first, then wrap a back end
// for the slot, start a stream and run the poll loop until enough has arrived. Callbacks append to
// a shared journal under its mutex, and the tests then compare that journal with the file's bytes.
struct Chunk {
   std::string who;
   uint32_t rate, sampleSize, containerSize, channels;
   std::string data;
};

// Every consumer and the owner append to one journal, so their order shows.
struct Journal {
   std::mutex mutex;
   std::vector<Chunk> chunks;
};

struct Consumer {
   const char *name;
   Journal *journal;
   static void cb(void *userData, uint32_t rate, uint32_t sampleSize, uint32_t containerSize,
                  uint32_t channels, uint64_t timestampUs, const uint8_t *data, size_t length)
   {
      auto *c = static_cast<Consumer *>(userData);
      // The check applies to every callback, so the format chunk and the end marker must carry a
      // non-zero timestamp too.
      EXPECT_GT(timestampUs, 0u);
      std::lock_guard<std::mutex> hold(c->journal->mutex);
      // The bytes are copied, which lets the checks run after the stream is gone. A null pointer
      // with length 0 gives an empty string.
      c->journal->chunks.push_back({c->name, rate, sampleSize, containerSize, channels,
                                    std::string(reinterpret_cast<const char *>(data), length)});
   }
};

class SoundMuxTest : public ::testing::Test {
 protected:
   static constexpr uint32_t kSlot = 5;
   void SetUp() override
   {
      Poll_InitDefault();
      SoundMux_PowerOnMulti(kSlot, 1312);
      // A record file: 3 buffers of counting bytes.
      for (size_t i = 0; i < 3 * kBuffer; i++) {
         // 7 is odd, so the bytes run through 256 different values before they repeat (offset 37
         // holds 259 - 256 = 3). A shift by anything but a multiple of 256 bytes therefore shows
         // in a comparison.
         samples_ += static_cast<char>(i * 7);
      }
      uint8_t header[soundlib::kWavHeaderBytes];
      // The header carries the data size, here 3 * 1920 = 5760, so it can be built only once
      // samples_ is full.
      soundlib::wavBuildHeader(params_, static_cast<uint32_t>(samples_.size()), header);
      writeFile(dir_ / "in.wav",
                std::string(reinterpret_cast<char *>(header), sizeof header) + samples_);
   }
   void TearDown() override
   {
      // The reverse of SetUp: the slot goes off while the poll loop still exists. This also frees
      // the consumers that a test left registered.
      SoundMux_PowerOffMulti(kSlot);
      Poll_Exit();
   }

   // 48000 frames a second of 2 channels with 2 bytes each make 192000 bytes a second, of which
   // 1920 are a hundredth.
   static constexpr uint32_t kBuffer = 1920; // 10 ms
   TempDir dir_;
   SoundStreamParams params_ = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR);
   std::string samples_;
   Journal journal_;
};

// The owner of the multiplexer stream records into the journal too.
void ownerCb(SoundLibEventKind kind, void *payload, size_t, void *userData)
{
   auto *j = static_cast<Journal *>(userData);
   if (kind == SOUNDLIB_EVENT_DATA) {
      auto *d = static_cast<SoundLibData *>(payload);
      std::lock_guard<std::mutex> hold(j->mutex);
      // The owner's event carries no format, hence the zeros. d->length stays as it came, which
      // means the owner takes the whole chunk.
      j->chunks.push_back(
          {"owner", 0, 0, 0, 0, std::string(reinterpret_cast<const char *>(d->data), d->length)});
   }
}

TEST_F(SoundMuxTest, ConsumersGetFormatEveryChunkInOrderAndTheEndMarker)
{
   Consumer a{"a", &journal_}, b{"b", &journal_}, rec{"record", &journal_};
   SoundMuxConsumer *ha = SoundMux_RegisterConsumerMulti(kSlot, &a, Consumer::cb, 4);
   // Registered between the two mode-4 consumers, so that passing over it must not disturb the
   // order of a and b.
   SoundMuxConsumer *hrec = SoundMux_RegisterConsumerMulti(kSlot, &rec, Consumer::cb, 2);
   SoundMuxConsumer *hb = SoundMux_RegisterConsumerMulti(kSlot, &b, Consumer::cb, 4);
   ASSERT_NE(ha, nullptr);
   SoundLibBackend *file = SoundLib_CreateFileBackend((dir_ / "in").c_str());
   SoundLibBackend *mux = SoundMux_CreateBackendMulti(kSlot, file);
   ASSERT_NE(mux, file);
   SoundLibStream *s = nullptr;
   ASSERT_TRUE(SoundLib_CreateSoundStream(mux, &params_, kBuffer, 1, ownerCb, &journal_, &s));
   ASSERT_TRUE(SoundLib_StartStream(s));
   // Counts every journal entry, the format chunks included. It takes the lock because the stream
   // may be appending at the same time.
   auto dataChunks = [&] {
      std::lock_guard<std::mutex> hold(journal_.mutex);
      return journal_.chunks.size();
   };
   // 2 format chunks plus 5 buffers, each journaled by owner, a and b, make 17 entries. The file
   // fills only 3 buffers, so at least two more of zeros are seen.
   ASSERT_TRUE(pollUntil([&] { return dataChunks() >= 2 + 3 * 5; }, 5000));
   SoundLib_StopStream(s);
   SoundLib_CloseStream(s);
   SoundLib_CloseBackend(mux);
   // The consumers stay registered until the stream is closed, because the checks below expect the
   // end marker from both.
   SoundMux_DeregisterConsumerMulti(kSlot, ha);
   SoundMux_DeregisterConsumerMulti(kSlot, hb);
   SoundMux_DeregisterConsumerMulti(kSlot, hrec);

   std::lock_guard<std::mutex> hold(journal_.mutex);
   const std::vector<Chunk> &c = journal_.chunks;
   ASSERT_GE(c.size(), 2u + 3 * 3 + 2);
   // The format chunk, to mode-4 consumers only, before any data.
   EXPECT_EQ(c[0].who, "a");
   EXPECT_EQ(c[1].who, "b");
   for (int i = 0; i < 2; i++) {
      EXPECT_EQ(c[i].rate, 48000u);
      EXPECT_EQ(c[i].sampleSize, 16u);
      EXPECT_EQ(c[i].containerSize, 16u);
      EXPECT_EQ(c[i].channels, 2u);
      EXPECT_TRUE(c[i].data.empty());
   }
   // Then owner, a, b for every buffer, the file's bytes first and zeros after them.
   std::string seenByA, seenByB;
   size_t i = 2;
   // Steps through groups of three and stops where a group no longer starts with the owner, which
   // is at the end marker. With exactly 5 buffers, i goes 2, 5, 8, 11, 14 and ends at 17 of 19
   // entries.
   for (; i + 2 < c.size() && c[i].who == "owner"; i += 3) {
      EXPECT_EQ(c[i + 1].who, "a");
      EXPECT_EQ(c[i + 2].who, "b");
      EXPECT_EQ(c[i + 1].data, c[i].data);
      EXPECT_EQ(c[i + 2].data, c[i].data);
      EXPECT_EQ(c[i + 1].rate, 48000u);
      seenByA += c[i + 1].data;
      seenByB += c[i + 2].data;
   }
   // Must be an ASSERT: with fewer bytes the substr call below would throw and the size
   // subtraction would wrap.
   ASSERT_GE(seenByA.size(), samples_.size());
   EXPECT_EQ(seenByA.substr(0, samples_.size()), samples_);
   EXPECT_EQ(seenByA.substr(samples_.size()), std::string(seenByA.size() - samples_.size(), '\0'));
   EXPECT_EQ(seenByB, seenByA);
   // The end marker: length 0 and an all-zero format, in registration order.
   ASSERT_EQ(c.size(), i + 2);
   EXPECT_EQ(c[i].who, "a");
   EXPECT_EQ(c[i + 1].who, "b");
   for (size_t k = i; k < c.size(); k++) {
      EXPECT_EQ(c[k].rate + c[k].sampleSize + c[k].containerSize + c[k].channels, 0u);
      EXPECT_TRUE(c[k].data.empty());
   }
   for (const Chunk &chunk : c) {
      EXPECT_NE(chunk.who, "record") << "a mode-2 consumer hears nothing of a mode-4 stream";
   }
}

// What the owner leaves of a chunk is what the consumers get.
TEST_F(SoundMuxTest, ConsumersSeeTheLengthTheOwnerLeft)
{
   Consumer a{"a", &journal_};
   SoundMux_RegisterConsumerMulti(kSlot, &a, Consumer::cb, 4);
   SoundLibBackend *mux =
       SoundMux_CreateBackendMulti(kSlot, SoundLib_CreateFileBackend((dir_ / "in").c_str()));
   Owner owner;
   // Owner::cb lowers d->length to at most 100 of the bytes offered, and that lowered length is
   // what a must see.
   owner.takeLimit = 100;
   SoundLibStream *s = nullptr;
   ASSERT_TRUE(SoundLib_CreateSoundStream(mux, &params_, kBuffer, 1, Owner::cb, &owner, &s));
   ASSERT_TRUE(SoundLib_StartStream(s));
   ASSERT_TRUE(pollUntil([&] { return owner.receivedBytes() >= 500; }, 5000));
   SoundLib_CloseBackend(mux);
   std::lock_guard<std::mutex> hold(journal_.mutex);
   std::string consumed;
   // Entry 0 is the format chunk and is skipped. The end marker adds no bytes to consumed.
   for (size_t k = 1; k < journal_.chunks.size(); k++) {
      EXPECT_LE(journal_.chunks[k].data.size(), 100u);
      consumed += journal_.chunks[k].data;
   }
   // After the first 100 bytes the next one must be 100 * 7 mod 256 = 188. Had the back end moved
   // on by a whole buffer, it would be 1920 * 7 mod 256 = 128.
   EXPECT_EQ(consumed.substr(0, 500), samples_.substr(0, 500))
       << "the file back end hands over again what the owner left";
   // Closing a started stream aborts it: the end marker comes last.
   EXPECT_EQ(journal_.chunks.back().rate, 0u);
   // The consumer is freed by powering the slot off (leak-checked under ASan).
}

TEST_F(SoundMuxTest, PoweredOffSlotReturnsTheBackEndItself)
{
   SoundLibBackend *dummy = SoundLib_CreateDummyBackend(nullptr);
   // Slot 6 is a valid number that was never powered on. The caller gets its own back end and
   // closes it once, as dummy.
   EXPECT_EQ(SoundMux_CreateBackendMulti(kSlot + 1, dummy), dummy);
   LogLines log;
   Consumer a{"a", &journal_};
   EXPECT_EQ(SoundMux_RegisterConsumerMulti(kSlot + 1, &a, Consumer::cb, 4), nullptr);
   EXPECT_TRUE(log.contains("is powered off"));
   // Deregistering and sending data on a slot that is off must do nothing, unlike the slot numbers
   // 8 and 9 in the death test, which are fatal.
   SoundMux_DeregisterConsumerMulti(kSlot + 1, nullptr);
   SoundMux_DataMulti(kSlot + 1, 1, 2, 3, 4, 5, nullptr, 0, 4);
   SoundLib_CloseBackend(dummy);
   EXPECT_TRUE(journal_.chunks.empty());
}

TEST_F(SoundMuxTest, FailedUnderlyingStream)
{
   LogLines log;
   SoundLibBackend *mux = SoundMux_CreateBackendMulti(kSlot, SoundLib_CreateDummyBackend(nullptr));
   SoundStreamParams odd = params_;
   odd.mode = 8; // no mode the dummy back end serves
   SoundLibStream *s = nullptr;
   EXPECT_FALSE(SoundLib_CreateSoundStream(mux, &odd, kBuffer, 1, ownerCb, &journal_, &s));
   EXPECT_TRUE(log.contains(
       "SOUNDLIB: SoundMuxCreateSoundStream: Failed to create underlying sound stream.\n"));
   SoundLib_CloseBackend(mux);
}

TEST_F(SoundMuxTest, PowerOffFreesRegisteredConsumersAndPowersOnAgain)
{
   Consumer a{"a", &journal_};
   for (int i = 0; i < 3; i++) {
      // The same callback and user data are registered three times. Duplicates are kept as
      // separate consumers, so one data call reaches the journal three times.
      SoundMux_RegisterConsumerMulti(kSlot, &a, Consumer::cb, 4);
   }
   SoundMux_DataMulti(kSlot, 1, 2, 3, 4, 5, nullptr, 0, 4);
   EXPECT_EQ(journal_.chunks.size(), 3u);
   SoundMux_PowerOffMulti(kSlot);
   SoundMux_DataMulti(kSlot, 1, 2, 3, 4, 5, nullptr, 0, 4);
   EXPECT_EQ(journal_.chunks.size(), 3u);
   // The slot comes back without its old consumers, and TearDown again finds it powered on.
   SoundMux_PowerOnMulti(kSlot, 1312);
   SoundMux_Data(1, 2, 3, 4, 5, nullptr, 0, 4); // slot 0 is off: nothing
   EXPECT_EQ(journal_.chunks.size(), 3u);
}

TEST(SoundMuxDeathTest, ProgrammingErrors)
{
   EXPECT_DEATH(SoundMux_PowerOnMulti(8, 1), "VERIFY");
   EXPECT_DEATH(SoundMux_DataMulti(9, 0, 0, 0, 0, 0, nullptr, 0, 4), "VERIFY");
   // Powering on a slot twice is fatal. The block runs in a child process, so slot 0 stays off in
   // the test process itself.
   EXPECT_DEATH(
       {
          SoundMux_PowerOn(1);
          SoundMux_PowerOn(1);
       },
       "VERIFY");
}

} // namespace
