// The benchmark's quality metrics against ffmpeg's psnr and ssim filters on the same frame pairs:
// added noise, a blur, and a frame coded lossy through the Flarn codec.

#include "flarnFrames.h"
#include "flarnRoundTrip.h"
#include "imageMetrics.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

using namespace flarntest;

namespace {

// Checks the in-process PSNR and SSIM against the values ffmpeg prints, within small tolerances.
// ffmpegMetrics writes both frames as raw files into the fixture's temporary directory, runs
// ffmpeg once per filter and picks the numbers out of its text output. expectAgreement then
// compares both pairs of values for each distorted frame. Frames must be kW x kH, because that
// size is written into the ffmpeg command.
constexpr uint32_t kW = 320;
constexpr uint32_t kH = 200;

struct Measured {
   double psnr = 0;
   double ssim = 0;
};

// ffmpeg's average PSNR and all-channel SSIM of b against a.
Measured ffmpegMetrics(const std::string &dir, const Frame &a, const Frame &b)
{
   for (const auto &[name, f] : {std::pair<const char *, const Frame *>{"a.raw", &a}, {"b.raw", &b}}) {
      std::ofstream out(dir + "/" + name, std::ios::binary);
      out.write(reinterpret_cast<const char *>(f->pixels.data()),
                static_cast<std::streamsize>(f->pixels.size()));
   }
   std::string input = " -f rawvideo -pix_fmt bgr0 -s " + std::to_string(kW) + "x" +
                       std::to_string(kH) + " -i ";
   auto run = [&](const char *filter) {
      return peerOutput("ffmpeg -hide_banner -nostats" + input + shellQuote(dir + "/a.raw") + input +
                        shellQuote(dir + "/b.raw") + " -lavfi '[1:v][0:v]" + filter +
                        "' -f null - 2>&1");
   };
   // The number after `key` in ffmpeg's summary ("inf" for identical pictures), or "".
   auto field = [](const std::string &text, const std::string &key) {
      const size_t at = text.find(key);
      if (at == std::string::npos) {
         return std::string();
      }
      const size_t from = at + key.size();
      if (text.compare(from, 3, "inf") == 0) {
         return std::string("inf");
      }
      // Takes digits and dots up to the next other character, so "average:38.21 min:30" gives
      // "38.21". If the number ends the text, the oversized count makes substr take the rest.
      return text.substr(from, text.find_first_not_of("0123456789.", from) - from);
   };
   Measured m;
   const std::string psnr = field(run("psnr"), "average:");
   if (!psnr.empty()) {
      m.psnr = psnr == "inf" ? std::numeric_limits<double>::infinity() : std::stod(psnr);
   }
   const std::string ssim = field(run("ssim"), "All:");
   // Without a value ssim stays 0, which expectAgreement treats as missing ffmpeg output.
   if (!ssim.empty() && ssim != "inf") {
      m.ssim = std::stod(ssim);
   }
   return m;
}

class FlarnMetrics : public testing::Test {
protected:
   void SetUp() override
   {
      if (peerOutputTrimmed("command -v ffmpeg").empty()) {
         GTEST_SKIP() << "ffmpeg missing";
      }
      char tmpl[] = "/tmp/flarnMetricsXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
   }
   void TearDown() override
   {
      // TearDown also runs after a skipped or failed SetUp, when dir_ is still empty and there is
      // nothing to remove.
      if (!dir_.empty()) {
         std::filesystem::remove_all(dir_);
      }
   }
   void expectAgreement(const Frame &a, const Frame &b, const char *what)
   {
      Measured ff = ffmpegMetrics(dir_, a, b);
      double ours = imagemetrics::psnr(a.pixels.data(), b.pixels.data(), kW, kH, a.stride());
      double oursSsim = imagemetrics::ssim(a.pixels.data(), b.pixels.data(), kW, kH, a.stride());
      ASSERT_GT(ff.ssim, 0) << what << ": no ffmpeg output";
      EXPECT_NEAR(ours, ff.psnr, 0.01) << what;
      EXPECT_NEAR(oursSsim, ff.ssim, 0.002) << what;
   }
   std::string dir_;
};

TEST_F(FlarnMetrics, AgreeWithFfmpegOnDistortedFrames)
{
   Frame src(kW, kH);
   src.gradient(0, 0, kW, kH);
   src.text(10, 10, 200, 120, 3);
   src.noise(220, 100, 80, 80, 4);
   Frame noisy = src;
   std::mt19937 rng(8);
   for (size_t i = 0; i < noisy.pixels.size(); i++) {
      // The fourth byte of a pixel is left at 0. The others move by -10 to +10 and are clamped, so
      // 250 + 10 becomes 255.
      if (i % 4 != 3) {
         noisy.pixels[i] = static_cast<uint8_t>(std::clamp<int>(noisy.pixels[i] + int(rng() % 21) - 10, 0, 255));
      }
   }
   expectAgreement(src, noisy, "noise");
   Frame blurred = src;
   for (uint32_t y = 0; y < kH; y++) {
      for (uint32_t x = 1; x + 1 < kW; x++) {
         for (int c = 0; c < 3; c++) {
            // A 1-2-1 horizontal filter with rounding: neighbours 10 and 40 around 20 give (10 +
            // 40 + 40 + 2) / 4 = 23. It reads src, not blurred, so filtered pixels do not feed
            // into the next one; the first and last columns stay unfiltered.
            blurred.at(x, y)[c] = static_cast<uint8_t>((src.at(x - 1, y)[c] + 2 * src.at(x, y)[c] +
                                                        src.at(x + 1, y)[c] + 2) / 4);
         }
      }
   }
   expectAgreement(src, blurred, "blur");
   // Through the codec at a coarse fixed QP.
   RoundTripConfig cfg;
   cfg.width = kW;
   cfg.height = kH;
   cfg.minQp = cfg.maxQp = 7;
   RoundTrip rt(cfg);
   VNCBitmask *dirty = VNCBitmask_Create(kW, kH, 16);
   // The whole mask is set because this is the codec's first frame and every block has to be sent.
   VNCBitmask_Set(dirty);
   FrameOptions o;
   ASSERT_EQ(rt.frame(src.pixels.data(), src.stride(), dirty, o).decode, VNC_SUCCESS);
   VNCBitmask_Destroy(dirty);
   Frame coded(kW, kH);
   // The framebuffer is packed at width * 4 bytes a row, as Frame is, so a plain copy fits.
   coded.pixels = rt.framebuffer();
   expectAgreement(src, coded, "codec");
}

} // namespace
