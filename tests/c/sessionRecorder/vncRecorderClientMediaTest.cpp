// The recording client's media half driven as its decoder drives it (topology changes, H.264
// resets, NAL packets, painted rectangles, errors): the records and their order, the bounded
// queue, errors behind the records queued before them, and real x264 clips written as a host
// writes them and judged by ffprobe and ffmpeg, per screen and per stream, also across the
// stream that the 32-bit MP4 sizes end.

#include "VncRecorderClient.h"

#include "h264Clips.h"
#include "recordingHost.h"
#include "recorderSslRoot.h"

#include "scratchDir.h"
#include "vncError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using std::chrono::milliseconds;

VNCScreenRect Screen(int32_t x, uint32_t width, uint32_t height)
{
   VNCScreenRect s{};
   s.x = x;
   s.width = width;
   s.height = height;
   return s;
}

class MediaTest : public ::testing::TestWithParam<uint32_t> {
 protected:
   void SetUp() override
   {
      UseScratchSslRoot();
      start(GetParam());
   }
   void start(uint32_t version, int32_t sessionId = int32_t(0x80000000u))
   {
      client_ = std::make_shared<VncRecorderClient>();
      client_->SetMediaClock([this] { return now_.load(); });
      ASSERT_TRUE(client_->Init(version, sessionId, "127.0.0.1", "5901", "ticket", true,
                                RecordingHost::OnData, RecordingHost::OnError, &host_,
                                RecordingHost::OnClientError));
   }
   void packet(const std::string &p, uint16_t stream)
   {
      client_->DecoderUpdateNewNALPacket(reinterpret_cast<const uint8_t *>(p.data()),
                                         uint32_t(p.size()), stream);
   }
   void layout(std::vector<VNCScreenRect> screens)
   {
      MKSDisplayMode mode{};
      client_->UpdateModeChange(&mode, screens.data(), uint16_t(screens.size()));
   }
   void reset(uint16_t stream)
   {
      const VNCScreenRect area = Screen(0, 320, 240);
      EXPECT_EQ(client_->DecoderH264Reset(stream, &area), VNC_SUCCESS);
   }
   // (stream, count, op, type, endCode) of each record.
   static std::vector<std::tuple<int, int, int, int, int>>
   Shape(const std::vector<HostRecord> &records)
   {
      std::vector<std::tuple<int, int, int, int, int>> out;
      for (const HostRecord &r : records) {
         out.emplace_back(r.streamId, int(r.streamCount), r.opCode, r.dataType, r.endCode);
      }
      return out;
   }

   RecordingHost host_;
   std::shared_ptr<VncRecorderClient> client_;
   std::atomic<double> now_{10.0};
   ScratchDir dir_;
};

TEST_P(MediaTest, RecordsFollowTheResetsTheLayoutAndTheConnectionsEnd)
{
   const uint32_t v = GetParam();
   const int reset = v == 2 ? SR_REASON_H264_RESET : 0;
   const int mode = v == 2 ? SR_REASON_MODE_CHANGE : 0;
   const int closed = v == 2 ? SR_REASON_SOCKET_CLOSE : 0;
   const int start = SR_STREAM_START, data = SR_STREAM_DATA, end = SR_STREAM_END;
   const int none = SR_MP4_INVALID, header = SR_MP4_HEADER, media = SR_MP4_DATA;
   layout({Screen(0, 640, 480), Screen(640, 320, 240)});
   this->reset(0);
   this->reset(1);
   this->reset(0);
   packet("not a packet", 5); // a screen without context: made, with size 0
   layout({Screen(0, 640, 480)});
   layout({Screen(0, 640, 480), Screen(640, 320, 240)}); // a context again, no stream
   packet("garbage", 0);
   client_->GetMP4Header();
   client_->PostSocketCleanUp(false);
   const std::vector<HostRecord> records = host_.records(); // all delivered by now
   const std::vector<std::tuple<int, int, int, int, int>> expected = {
       {0, 1, start, none, 0},    {1, 1, start, none, 0},    {0, 1, data, header, 0},
       {0, 1, end, none, reset},  {0, 2, start, none, 0},    {5, 0, data, media, 0},
       {1, 1, data, header, 0},   {1, 1, end, none, mode},   {0, 2, data, media, 0},
       {0, 2, data, header, 0},   {1, 0, data, header, 0},   {5, 0, data, header, 0},
       {0, 2, data, header, 0},   {0, 2, end, none, closed}, {1, 0, data, header, 0},
       {1, 0, end, none, closed}, {5, 0, data, header, 0},   {5, 0, end, none, closed},
   };
   EXPECT_EQ(Shape(records), expected);
   for (const HostRecord &r : records) {
      EXPECT_EQ(r.version, v);
      EXPECT_EQ(r.sessionId, -2147483648ll) << "the session id sign-extended";
      EXPECT_TRUE(r.paddingZero);
      EXPECT_NE(r.thread, std::this_thread::get_id()) << "delivered on the client's worker";
      EXPECT_EQ(r.thread, records[0].thread);
      if (r.dataType == SR_MP4_DATA) {
         EXPECT_FALSE(r.hadData) << "an unparsable packet gives a record without data";
      }
      if (r.dataType == SR_MP4_HEADER) {
         EXPECT_TRUE(r.hadData);
         EXPECT_EQ(r.data.substr(4, 4), "ftyp");
      }
   }
}

TEST_P(MediaTest, ErrorsComeBehindTheRecordsQueuedBeforeThemAndEncoderErrorsOnce)
{
   reset(0);
   client_->DecoderUpdateRect(0, 0, 16, 16);
   reset(1);
   client_->DecoderUpdateRect(0, 0, 0, 16); // an empty rectangle says nothing
   client_->DecoderUpdateRect(16, 0, 16, 16);
   client_->DecoderError(VNC_ERR_UNSUPPORTED_MESSAGE);
   client_->PostSocketCleanUp(true);
   const auto errors = host_.errors();
   ASSERT_EQ(errors.size(), 3u);
   EXPECT_EQ(errors[0], std::make_pair(SR_ENCODER_TYPE_ERROR, size_t(1)));
   EXPECT_EQ(errors[1], std::make_pair(SR_GENERAL_DECODE_ERROR, size_t(2)));
   EXPECT_EQ(errors[2], std::make_pair(SR_NETWORK_INTERRUPT_ERROR, size_t(6)))
       << "the network error after both streams' final header and end";
}

TEST_P(MediaTest, AThousandWaitingRecordsHoldTheProducer)
{
   host_.hold(true);
   std::atomic<int> produced{0};
   std::thread producer([&] {
      for (int i = 0; i < 1002; i++) {
         packet("x", 0);
         produced++;
      }
   });
   // One record in the host's callback, a thousand waiting: the next waits for room.
   const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
   while (produced.load() < 1001 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
   }
   std::this_thread::sleep_for(milliseconds(200));
   EXPECT_EQ(produced.load(), 1001);
   host_.hold(false);
   producer.join();
   EXPECT_EQ(produced.load(), 1002);
   client_->PostSocketCleanUp(false);
   EXPECT_EQ(host_.records().size(), 1002u + 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, MediaTest, ::testing::Values(1u, 2u),
                         [](const auto &p) { return "v" + std::to_string(p.param); });

class MediaClipTest : public MediaTest {};

// Two screens of different sizes, their packets interleaved, the first restarted mid-way with a
// new clip: three streams, each a file that plays with the encoder's own pictures.
TEST_P(MediaClipTest, EachStreamOfEachScreenIsAPlayableFile)
{
   H264Clip left;
   H264Clip right;
   H264Clip again;
   ASSERT_TRUE(MakeX264Clip(dir_ / "left.264", "", 320, 240, 40, left));
   ASSERT_TRUE(MakeX264Clip(dir_ / "right.264", "--slices 2", 176, 144, 50, right));
   ASSERT_TRUE(MakeX264Clip(dir_ / "again.264", "", 320, 240, 10, again));
   layout({Screen(0, 320, 240), Screen(320, 176, 144)});
   reset(0);
   reset(1);
   for (size_t i = 0; i < right.packets.size(); i++) {
      now_ = 10.0 + double(i) / 30;
      if (i == left.packets.size()) {
         reset(0);
      }
      if (i < left.packets.size()) {
         packet(left.packets[i], 0);
      } else if (i - left.packets.size() < again.packets.size()) {
         packet(again.packets[i - left.packets.size()], 0);
      }
      packet(right.packets[i], 1);
   }
   now_ = 12.0;
   client_->PostSocketCleanUp(false);
   const auto files = host_.files();
   ASSERT_EQ(files.size(), 3u);
   const struct {
      std::pair<uint16_t, int64_t> key;
      const H264Clip *clip;
      const char *size;
   } streams[] = {{{0, 1}, &left, "width=320\nheight=240"},
                  {{1, 1}, &right, "width=176\nheight=144"},
                  {{0, 2}, &again, "width=320\nheight=240"}};
   for (const auto &s : streams) {
      const std::string path =
          dir_ / ("s" + std::to_string(s.key.first) + "_" + std::to_string(s.key.second) + ".mp4");
      ASSERT_EQ(files.count(s.key), 1u);
      WriteFileBytes(path, files.at(s.key));
      const std::string probe = peerOutput("ffprobe -v error -count_packets -show_entries "
                                           "stream=width,height,nb_read_packets -of default=nw=1 " +
                                           shellQuote(path));
      EXPECT_NE(probe.find(s.size), std::string::npos) << probe;
      EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(s.clip->packets.size())),
                std::string::npos)
          << probe;
      EXPECT_EQ(peerOutput("ffmpeg -v error -xerror -i " + shellQuote(path) + " -f null - 2>&1"),
                "");
      EXPECT_EQ(peerOutput("ffmpeg -v error -i " + shellQuote(path) +
                           " -fps_mode passthrough -f framemd5 - | grep -v '^#' | cut -d, -f6"),
                peerOutput("ffmpeg -v error -i " + shellQuote(s.clip->path) +
                           " -fps_mode passthrough -f framemd5 - | grep -v '^#' | cut -d, -f6"));
   }
}

// With a small media limit the stream ends before it passes it; the next stream goes on with
// the same video from the next key frame, and every file plays.
TEST_P(MediaClipTest, TheSizeLimitEndsAStreamAndTheNextOneContinues)
{
   H264Clip clip;
   ASSERT_TRUE(MakeX264Clip(dir_ / "clip.264", "", 320, 240, 75, clip));
   size_t firstGop = 0;
   for (size_t i = 0; i < 30; i++) {
      firstGop += clip.packets[i].size();
   }
   client_->SetMediaDataLimit(firstGop + firstGop / 2);
   layout({Screen(0, 320, 240)});
   reset(0);
   for (size_t i = 0; i < clip.packets.size(); i++) {
      now_ = 10.0 + double(i) / 30;
      packet(clip.packets[i], 0);
   }
   client_->PostSocketCleanUp(false);
   const auto files = host_.files();
   ASSERT_GE(files.size(), 2u);
   size_t samples = 0;
   for (const auto &f : files) {
      const std::string path = dir_ / ("stream" + std::to_string(f.first.second) + ".mp4");
      WriteFileBytes(path, f.second);
      const Mp4Walk walk = WalkMp4(f.second);
      ASSERT_TRUE(walk.ok) << walk.error;
      EXPECT_LE(walk.mdatSize, firstGop + firstGop / 2 + 8);
      samples += walk.sampleSizes.size();
      EXPECT_EQ(peerOutput("ffmpeg -v error -xerror -i " + shellQuote(path) + " -f null - 2>&1"),
                "")
          << "stream " << f.first.second;
   }
   EXPECT_GT(samples, 30u);
   EXPECT_LE(samples, clip.packets.size());
   const auto records = host_.records();
   EXPECT_EQ(records.back().opCode, SR_STREAM_END);
   if (GetParam() == 2) {
      EXPECT_EQ(records.back().endCode, SR_REASON_SOCKET_CLOSE);
   }
}

INSTANTIATE_TEST_SUITE_P(Versions, MediaClipTest, ::testing::Values(2u),
                         [](const auto &p) { return "v" + std::to_string(p.param); });

} // namespace
