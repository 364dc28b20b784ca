// The NVIDIA encoder's pictures against real decoders: the driver stand-in encodes the textures
// it reads back with Debian's libx264, so the rectangles' payloads, joined, must be a stream that
// ffprobe counts and describes and ffmpeg decodes close to the textures the test drew.

#include "nvEncRegionSupport.h"
#include "peerCommand.h"

#include <cstdlib>
#include <fstream>

namespace {

using nvtest::encoderConfig;

// The two flags choose the session; the four strings after them are what ffprobe must report for
// it. Each is matched as the start of a value, so "High 4:4:4" also accepts a longer profile name
// that begins that way.
struct PeerCase {
   const char *name;
   bool yuv444;
   bool fullRange;
   const char *pixFmt;
   const char *profile;
   const char *colourRange;
   const char *primaries;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const PeerCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncRegionPeerTest : public nvtest::EncoderFixture,
                            public ::testing::WithParamInterface<PeerCase> {
 protected:
   void SetUp() override
   {
      nvtest::EncoderFixture::SetUp();
      // GTEST_SKIP in the base SetUp returns only from that function, so the skip has to be asked
      // for here before going on.
      if (IsSkipped()) {
         return;
      }
      if (access("/usr/bin/ffprobe", X_OK) != 0 || access("/usr/bin/ffmpeg", X_OK) != 0) {
         GTEST_SKIP() << "needs ffprobe and ffmpeg";
      }
      // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
      // not a string literal.
      char tmpl[] = "/tmp/vlkNvPeerXXXXXX";
      dir_ = mkdtemp(tmpl);
   }
   void TearDown() override
   {
      nvtest::EncoderFixture::TearDown();
      // TearDown also runs after a skip, when no directory was made and dir_ is still empty.
      if (!dir_.empty()) {
         EXPECT_EQ(system(("rm -rf " + shellQuote(dir_)).c_str()), 0);
      }
   }

   std::string dir_;
};

TEST_P(NvEncRegionPeerTest, PayloadsPlayInFfmpeg)
{
   const PeerCase &p = GetParam();
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.allowH264YUV444 = p.yuv444;
   // The client side is switched on in both cases, so the host's switches alone decide the chroma
   // format and the range.
   c.clientSupportsH264YUV444 = 1;
   c.dynamicConfig.video.fullRange = p.fullRange;
   c.clientSupportsFullRange = 1;
   ASSERT_NE(create(c, 0), nullptr);
   constexpr int kFrames = 12;
   std::ofstream reference(dir_ + "/reference.rgba", std::ios::binary);
   for (int i = 0; i < kFrames; i++) {
      texture().fill(i * 3);
      ASSERT_EQ(encode(true, 100.0 + i / 30.0), VNC_SUCCESS);
      const std::vector<uint8_t> &pixels = texture().pixels();
      reference.write(reinterpret_cast<const char *>(pixels.data()),
                      static_cast<std::streamsize>(pixels.size()));
   }
   // Closing flushes the file; ffmpeg opens it by name while this test is still running.
   reference.close();
   std::ofstream stream(dir_ + "/stream.h264", std::ios::binary);
   // The buffer is not emptied between frames, so it holds the rectangles of all twelve pictures
   // in encoding order, one for each picture.
   const std::vector<nvtest::VideoRect> rects = out_.rects();
   ASSERT_EQ(rects.size(), static_cast<size_t>(kFrames));
   for (const nvtest::VideoRect &r : rects) {
      EXPECT_EQ(r.encoding, p.yuv444 ? 0x4b4c5619 : 0x4b4c5614);
      stream.write(reinterpret_cast<const char *>(r.data.data()),
                   static_cast<std::streamsize>(r.data.size()));
   }
   stream.close();

   // With -count_frames ffprobe decodes the whole stream, so nb_read_frames counts pictures that
   // really came out of the decoder.
   const std::string probe =
       peerOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=nb_read_frames,width,height,pix_fmt,profile,color_range,color_primaries "
                  "-of default=nw=1 " +
                  shellQuote(dir_ + "/stream.h264"));
   EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(kFrames)), std::string::npos) << probe;
   EXPECT_NE(probe.find("width=256"), std::string::npos) << probe;
   EXPECT_NE(probe.find("height=128"), std::string::npos) << probe;
   EXPECT_NE(probe.find(std::string("pix_fmt=") + p.pixFmt), std::string::npos) << probe;
   EXPECT_NE(probe.find(std::string("profile=") + p.profile), std::string::npos) << probe;
   EXPECT_NE(probe.find(std::string("color_range=") + p.colourRange), std::string::npos) << probe;
   EXPECT_NE(probe.find(std::string("color_primaries=") + p.primaries), std::string::npos) << probe;

   // The decoded pictures against the drawn textures, in RGB.
   const std::string psnr = peerOutput(
       "ffmpeg -hide_banner -nostats -f h264 -i " + shellQuote(dir_ + "/stream.h264") +
       " -f rawvideo -pix_fmt rgba -s 256x128 -i " + shellQuote(dir_ + "/reference.rgba") +
       " -lavfi "
       "\"[0:v]settb=1/25,setpts=N,format=rgb24[decoded];[1:v]settb=1/"
       "25,setpts=N,format=rgb24[drawn];"
       "[decoded][drawn]psnr\" -f null - 2>&1");
   // ffmpeg writes the PSNR summary to its error stream, which the command joins to the output.
   // Both inputs get the frame number as their time stamp, so picture N is compared with texture N
   // whatever rate each demuxer assumes.
   const size_t at = psnr.find("average:");
   ASSERT_NE(at, std::string::npos) << psnr;
   // "average:" has 8 characters and the value ends at the next space: for "average:38.21 min" the
   // space is at + 13, which leaves 5 characters, "38.21".
   const std::string average = psnr.substr(at + 8, psnr.find(' ', at) - at - 8);
   // Identical pictures have an infinite PSNR, printed as "inf", and pass without a comparison.
   if (average != "inf") {
      EXPECT_GT(std::stod(average), 30.0) << psnr;
   }
}

// The primaries follow the profile: limited 4:2:0 is described as SMPTE 170M, full-range 4:4:4 as
// BT.709. FFmpeg's yuvj444p is the full-range form of yuv444p.
INSTANTIATE_TEST_SUITE_P(Streams, NvEncRegionPeerTest,
                         ::testing::Values(PeerCase{"Limited420", false, false, "yuv420p",
                                                    "Constrained Baseline", "tv", "smpte170m"},
                                           PeerCase{"Full444", true, true, "yuvj444p", "High 4:4:4",
                                                    "pc", "bt709"}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
