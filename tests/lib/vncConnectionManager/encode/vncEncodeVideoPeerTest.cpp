// The software video encoders against real codecs: a synthetic desktop through our H.264 library
// build (over the distribution's x264) and through the distribution's x265, the payloads saved as
// raw streams and read back by ffprobe and ffmpeg (frame count, size, pixel format, range,
// primaries, PSNR against the source frames), and the per-macroblock QPs of the layer seen in
// the decoded picture.

#include "peerCommand.h"
#include "videoTestSupport.h"
#include "vncEncodeManager.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncError.h"
#include "vncTestSupport.h"
#include "vncX264Ext.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <map>
#include <sstream>

using namespace videotest;

namespace {

// Path of the built H.264 layer. The fixture hands it to the encoder, and the direct test of the
// layer opens the same file, so both exercise one library.
const std::string kLayer = VLK_BINARY_DIR "/lib/flarnRec/" VNC_X264_EXT_FILE;

class VideoPeerTest : public ::testing::Test {
 protected:
   // Each test starts from a powered-on manager with the library path set. The teardown clears the
   // path before it powers the manager off, the reverse of this order.
   void SetUp() override
   {
      VNCEncodeManager_PowerOn();
      VNCEncodeRegionH264SetLibraryFile(kLayer.c_str());
   }
   void TearDown() override
   {
      VNCEncodeRegionH264SetLibraryFile(nullptr);
      VNCEncodeManager_PowerOff();
   }
};

// ffprobe's key=value lines of the stream in path.
std::map<std::string, std::string> probe(const std::string &path)
{
   // Counting frames makes ffprobe decode the whole stream, so nb_read_frames is the number of
   // pictures that really decoded and not a value from a header.
   const std::string out =
       peerOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=width,height,pix_fmt,color_range,color_primaries,nb_read_frames -of "
                  "default=nw=1 " +
                  shellQuote(path));
   std::map<std::string, std::string> kv;
   std::istringstream lines(out);
   std::string line;
   while (std::getline(lines, line)) {
      // Lines without an equals sign are skipped. A key that ffprobe did not print later reads as
      // an empty string from the map and fails its comparison.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) {
         kv[line.substr(0, eq)] = line.substr(eq + 1);
      }
   }
   return kv;
}

// One stream to create (codec, size, chroma form and range) with the three strings that ffprobe
// must report for it.
struct StreamCase {
   const char *name;
   bool hevc;
   uint32_t width;
   uint32_t height;
   bool yuv444;
   bool fullRange;
   const char *pixFmt;
   const char *range;
   const char *primaries;
};

class VideoStreamTest : public VideoPeerTest, public ::testing::WithParamInterface<StreamCase> {};

// Every written rectangle is one frame of the stream at the even-rounded size, with the chroma
// form, range and primaries created; the first one resets the stream.
TEST_P(VideoStreamTest, FfprobeReadsOneFramePerRectangle)
{
   const StreamCase &k = GetParam();
   Config cfg((int32_t)k.width, (int32_t)k.height);
   // The 4:4:4 form is both allowed in the configuration and announced by the client, for both
   // codecs at once; full range is set on both sides in the same way.
   cfg.c.dynamicConfig.allowH264YUV444 = cfg.c.dynamicConfig.allowHEVCYUV444 = k.yuv444;
   cfg.c.clientSupportsH264YUV444 = cfg.c.clientSupportsHEVCYUV444 = k.yuv444;
   cfg.c.dynamicConfig.video.fullRange = k.fullRange;
   cfg.c.dynamicConfig.video.fullRange420 = k.fullRange;
   cfg.c.clientSupportsFullRange = k.fullRange;
   VNCRegionEncoder *e =
       k.hevc ? VNCEncodeRegionHEVC_Create(&cfg.c) : VNCEncodeRegionH264_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   Desktop d(k.width, k.height);
   Mask dirty = makeMask(k.width, k.height);
   Buf buf;
   std::vector<uint8_t> stream;
   std::vector<VideoRect> rects;
   double t = sysNow();
   for (uint32_t n = 0; n < 12; n++, t += 1.0 / 30) {
      // Eight steps of change are followed by four requests with an empty mask, so the stream may
      // also contain pictures coded while the screen is still.
      VNCBitmask_Clear(dirty.get());
      if (n < 8) {
         d.step(n);
         d.markStep(dirty.get());
      }
      buf.reset();
      VNCRegionEncoderFrame f = frameOf(d, dirty.get(), t, 200000);
      ASSERT_EQ(e->encode(e, &f, &buf.b), VNC_SUCCESS);
      for (VideoRect &r : videoRects(buf.b)) {
         // The payloads are joined in the order they were written. The raw stream has no
         // container, so this order is all that links a picture to those it refers to.
         stream.insert(stream.end(), r.data.begin(), r.data.end());
         rects.push_back(r);
      }
   }
   // Destroyed before the first fatal check on the results, so a failure there does not leave the
   // encoder behind.
   VNCRegionEncoder_Destroy(e);
   ASSERT_FALSE(rects.empty());
   const uint16_t reset = k.hevc ? 4 : 1;
   const uint16_t data = k.hevc ? 3 : 0;
   for (size_t i = 0; i < rects.size(); i++) {
      // Only the first rectangle may carry the reset flag. A later one would tell the client to
      // start its decoder again in the middle of the stream.
      EXPECT_EQ(rects[i].flags, i == 0 ? reset : data) << i;
      EXPECT_EQ(rects[i].encoding, k.yuv444 ? 0x4b4c5619 : 0x4b4c5614);
      // The rectangle announces the screen's true size, 333 x 201 in the odd cases, although the
      // stream inside it is coded at 334 x 202.
      EXPECT_EQ(rects[i].width, k.width);
      EXPECT_EQ(rects[i].height, k.height);
      EXPECT_EQ(rects[i].screen, 1);
   }
   TempDir dir;
   const std::string path = dir.path() + (k.hevc ? "/s.hevc" : "/s.h264");
   writeFile(path, stream);
   std::map<std::string, std::string> kv = probe(path);
   // The expected count is the number of rectangles and not the 12 calls, because a call on a
   // still screen may write nothing.
   EXPECT_EQ(kv["nb_read_frames"], std::to_string(rects.size()));
   // Rounds up to an even number: 333 becomes 334 & ~1 = 334, while 1920 becomes 1921 & ~1 = 1920.
   EXPECT_EQ(kv["width"], std::to_string((k.width + 1) & ~1u));
   EXPECT_EQ(kv["height"], std::to_string((k.height + 1) & ~1u));
   EXPECT_EQ(kv["pix_fmt"], k.pixFmt);
   EXPECT_EQ(kv["color_range"], k.range);
   EXPECT_EQ(kv["color_primaries"], k.primaries);
}

// The odd size of 333 x 201 tests the rounding. The yuvj names are ffmpeg's full-range variants of
// the H.264 formats; for HEVC it keeps the plain name and shows the range only in the range field.
INSTANTIATE_TEST_SUITE_P(
    Streams, VideoStreamTest,
    ::testing::Values(
        StreamCase{"h264_1080p", false, 1920, 1080, false, false, "yuv420p", "tv", "smpte170m"},
        StreamCase{"h264_odd", false, 333, 201, false, false, "yuv420p", "tv", "smpte170m"},
        StreamCase{"h264_444_full", false, 640, 360, true, true, "yuvj444p", "pc", "bt709"},
        StreamCase{"h264_420_full", false, 333, 201, false, true, "yuvj420p", "pc", "bt709"},
        StreamCase{"hevc_1080p", true, 1920, 1080, false, false, "yuv420p", "tv", "unknown"},
        StreamCase{"hevc_odd", true, 333, 201, false, false, "yuv420p", "tv", "unknown"},
        StreamCase{"hevc_444_full", true, 640, 360, true, true, "yuv444p", "pc", "bt709"}),
    [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

// After a change the HEVC encoder encodes 31 still requests more, and rests at the 32nd until
// the next change. A 1x1 screen is coded as one coding tree unit (32x32), the least x265 takes.
TEST_F(VideoPeerTest, HevcRestsAtTheThirtySecondStillRequest)
{
   // 64 is an ordinary size, and 1 is below the smallest picture x265 can code.
   for (uint32_t size : {64u, 1u}) {
      Config cfg((int32_t)size, (int32_t)size);
      cfg.c.dynamicConfig.encoderLogLevel = 1;
      vnctest::LogLines log;
      VNCRegionEncoder *e = VNCEncodeRegionHEVC_Create(&cfg.c);
      ASSERT_NE(e, nullptr) << size;
      Desktop d(size, size);
      Buf buf;
      double t = sysNow();
      std::vector<uint8_t> stream;
      // Request 0 and the 32 still ones after it make 33, just enough to see the state change on
      // the last.
      for (int n = 0; n < 33; n++, t += 0.03) {
         buf.reset();
         VNCRegionEncoderFrame f = frameOf(d, nullptr, t);
         ASSERT_EQ(e->encode(e, &f, &buf.b), VNC_SUCCESS);
         for (VideoRect &r : videoRects(buf.b)) {
            stream.insert(stream.end(), r.data.begin(), r.data.end());
         }
         // Request 0 carries the first (whole-screen) change; 1..31 are still, 32 rests.
         EXPECT_EQ(e->encodeState,
                   n < 32 ? (uint32_t)VNC_REGENC_STATE_REFINE : (uint32_t)VNC_REGENC_STATE_IDLE)
             << n;
         // The message must appear once, on the very request that brings the encoder to rest.
         EXPECT_EQ(log.count("Stopping until new dirty regions detected."), n < 32 ? 0u : 1u);
      }
      VNCRegionEncoder_Destroy(e);
      ASSERT_FALSE(stream.empty());
      TempDir dir;
      writeFile(dir.path() + "/s.hevc", stream);
      std::map<std::string, std::string> kv = probe(dir.path() + "/s.hevc");
      // For 64 the result is 64. For 1 the even rounding gives 2, and the minimum raises it to 32.
      EXPECT_EQ(kv["width"], std::to_string(std::max((size + 1) & ~1u, 32u)));
   }
}

// Every changed frame comes back from the call that gave it, nothing held in the library: the
// stream of the first n calls holds n pictures, and the last one shows the last frame.
TEST_F(VideoPeerTest, HevcAnswersEveryFrameInItsOwnCall)
{
   constexpr uint32_t kW = 640, kH = 360, kFrames = 8;
   Config cfg(kW, kH);
   VNCRegionEncoder *e = VNCEncodeRegionHEVC_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   Desktop d(kW, kH);
   Mask dirty = makeMask(kW, kH);
   Buf buf;
   std::vector<uint8_t> stream;
   double t = sysNow();
   for (uint32_t n = 0; n < kFrames; n++, t += 1.0 / 30) {
      VNCBitmask_Clear(dirty.get());
      d.step(n);
      d.markStep(dirty.get());
      buf.reset();
      // The first call passes no mask and the later ones mark just the blocks changed by the step.
      VNCRegionEncoderFrame f = frameOf(d, n == 0 ? nullptr : dirty.get(), t, 200000);
      ASSERT_EQ(e->encode(e, &f, &buf.b), VNC_SUCCESS);
      const std::vector<VideoRect> rects = videoRects(buf.b);
      // Checked within the loop, since a picture held back by one call and delivered by the next
      // would still give the right total at the end.
      ASSERT_EQ(rects.size(), 1u) << "call " << n;
      stream.insert(stream.end(), rects[0].data.begin(), rects[0].data.end());
   }
   VNCRegionEncoder_Destroy(e);
   TempDir dir;
   writeFile(dir.path() + "/s.hevc", stream);
   // The desktop still holds the last step drawn, so its bytes are the source for the last picture
   // of the stream.
   writeFile(dir.path() + "/last.bgra", d.bytes());
   EXPECT_EQ(probe(dir.path() + "/s.hevc")["nb_read_frames"], std::to_string(kFrames));
   const std::string out =
       peerOutput("ffmpeg -nostdin -v info -i " + shellQuote(dir.path() + "/s.hevc") +
                  " -f rawvideo -pix_fmt bgra -s " + std::to_string(kW) + "x" + std::to_string(kH) +
                  " -i " + shellQuote(dir.path() + "/last.bgra") +
                  " -lavfi \"[0:v]trim=start_frame=" + std::to_string(kFrames - 1) +
                  ",setpts=PTS-STARTPTS[a];[a][1:v]psnr\" -f null - 2>&1");
   const size_t at = out.find("average:");
   ASSERT_NE(at, std::string::npos) << out;
   // "average:" is eight characters long, so the number starts right behind it. Identical pictures
   // print "inf", which atof reads as infinity and which passes.
   EXPECT_GE(atof(out.c_str() + at + 8), 30.0) << out.substr(at, 60);
}

// After the changes stop, boost frames lower the QP until the picture is within 35 dB of the
// source; the encoder then rests.
TEST_F(VideoPeerTest, BoostFramesReachThirtyFiveDecibels)
{
   constexpr uint32_t kW = 640, kH = 352;
   Config cfg(kW, kH);
   cfg.c.dynamicConfig.encoderLogLevel = 3;
   VNCRegionEncoder *e = VNCEncodeRegionH264_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   Desktop d(kW, kH);
   Mask dirty = makeMask(kW, kH);
   Buf buf;
   std::vector<uint8_t> stream;
   size_t frames = 0;
   double t = sysNow();
   // Five changed frames come first, then requests with an empty mask, a tenth of a second apart.
   // The limit of 200 ends the loop if the encoder never rests.
   for (uint32_t n = 0; n < 200; n++, t += 0.1) {
      VNCBitmask_Clear(dirty.get());
      if (n < 5) {
         d.step(n);
         d.markStep(dirty.get());
      }
      buf.reset();
      VNCRegionEncoderFrame f = frameOf(d, dirty.get(), t, 20000);
      ASSERT_EQ(e->encode(e, &f, &buf.b), VNC_SUCCESS);
      for (VideoRect &r : videoRects(buf.b)) {
         stream.insert(stream.end(), r.data.begin(), r.data.end());
         frames++;
      }
      // Idle counts only after the last change; resting between two changes must not end the run.
      if (n >= 5 && e->encodeState == VNC_REGENC_STATE_IDLE) {
         break;
      }
   }
   // Tells a loop that ended at rest from one that used up its 200 requests.
   EXPECT_EQ(e->encodeState, (uint32_t)VNC_REGENC_STATE_IDLE);
   VNCRegionEncoder_Destroy(e);
   // The five changes account for five of the frames at most one per call, so a sixth must have
   // been coded while the screen was still.
   ASSERT_GT(frames, 5u);
   TempDir dir;
   writeFile(dir.path() + "/s.h264", stream);
   writeFile(dir.path() + "/last.bgra", d.bytes());
   // Compares the last coded picture with the final desktop. The frame index comes from the number
   // of rectangles collected, as the number of boost frames is not known beforehand.
   const std::string out =
       peerOutput("ffmpeg -nostdin -v info -i " + shellQuote(dir.path() + "/s.h264") +
                  " -f rawvideo -pix_fmt bgra -s " + std::to_string(kW) + "x" + std::to_string(kH) +
                  " -i " + shellQuote(dir.path() + "/last.bgra") +
                  " -lavfi \"[0:v]trim=start_frame=" + std::to_string(frames - 1) +
                  ",setpts=PTS-STARTPTS[a];[a][1:v]psnr\" -f null - 2>&1");
   const size_t at = out.find("average:");
   ASSERT_NE(at, std::string::npos) << out;
   const double psnr = atof(out.c_str() + at + 8);
   EXPECT_GE(psnr, 35.0) << out.substr(at, 60);
}

// The layer's entry points, loaded directly.
struct Layer {
   // RTLD_LOCAL keeps the library's symbols out of the global lookup, so they are reached through
   // this handle. Pointers obtained from get are valid only while the object lives.
   void *handle = dlopen(kLayer.c_str(), RTLD_NOW | RTLD_LOCAL);
   template <typename T> T get(const char *name)
   {
      return reinterpret_cast<T>(dlsym(handle, name));
   }
   ~Layer()
   {
      if (handle != nullptr) {
         dlclose(handle);
      }
   }
};

// The QP callback: the context points to the number of macroblock columns, and the remainder gives
// the column of the macroblock. With 16 columns, macroblock 7 gets 10, 8 gets 40, and 23, which is
// column 7 of the second row, gets 10 again.
int halfAndHalf(void *context, int, int, int, int mb, void *, int, const VNCX264SliceCounts *)
{
   const int cols = *static_cast<int *>(context);
   return mb % cols < cols / 2 ? 10 : 40;
}

// PSNR over one 8-bit plane, limited to the columns from x0 up to but not including x1, so the two
// halves of a picture can be scored apart.
double psnrOf(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, uint32_t stride,
              uint32_t x0, uint32_t x1, uint32_t height)
{
   double sum = 0;
   for (uint32_t y = 0; y < height; y++) {
      for (uint32_t x = x0; x < x1; x++) {
         const double diff = (double)a[y * stride + x] - b[y * stride + x];
         sum += diff * diff;
      }
   }
   const double mse = sum / ((double)(x1 - x0) * height);
   return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

// Half of the macroblocks asked at QP 10 and half at 40 decode with two different qualities.
TEST_F(VideoPeerTest, LayerAppliesPerMacroblockQPs)
{
   // 16 by 8 whole macroblocks, so the border between the two QPs falls at x = 128, exactly
   // between two macroblocks.
   constexpr uint32_t kW = 256, kH = 128;
   Layer layer;
   ASSERT_NE(layer.handle, nullptr) << dlerror();
   auto preset =
       layer.get<int (*)(VNCX264Param *, const char *, const char *)>("x264_param_default_preset");
   auto open = layer.get<x264_t *(*)(VNCX264Param *)>(VNC_X264_OPEN_SYMBOL);
   auto picAlloc = layer.get<int (*)(x264_picture_t *, int, int, int)>("x264_picture_alloc");
   auto picClean = layer.get<void (*)(x264_picture_t *)>("x264_picture_clean");
   auto encode =
       layer.get<int (*)(x264_t *, x264_nal_t **, int *, x264_picture_t *, x264_picture_t *)>(
           "x264_encoder_encode");
   auto close = layer.get<void (*)(x264_t *)>("x264_encoder_close");
   VNCX264Param p;
   // The zerolatency tune lets the one picture come back from the call that submits it; the test
   // does not flush the encoder.
   ASSERT_EQ(preset(&p, "ultrafast", "zerolatency"), 0);
   p.param.i_width = kW;
   p.param.i_height = kH;
   p.param.i_csp = X264_CSP_I420;
   // A constant QP of 30 differs from both values the callback returns. If the callback had no
   // effect, the two halves would be coded alike and the final comparison would fail.
   p.param.rc.i_rc_method = X264_RC_CQP;
   p.param.rc.i_qp_constant = 30;
   p.param.rc.i_qp_min = 0;
   p.param.rc.i_qp_max = 51;
   p.param.i_log_level = X264_LOG_NONE;

   p.param.analyse.b_mb_info = 1;
   int cols = kW / 16;
   // One byte per macroblock, 128 in all. Every macroblock is marked as changed, so none is
   // presented as still.
   std::vector<uint8_t> qp((kW / 16) * (kH / 16)), kinds(qp.size(), kVNCX264MbChanged);
   p.ext.getQP = halfAndHalf;
   p.ext.context = &cols;
   p.ext.mbQP = qp.data();
   p.ext.mbKind = kinds.data();
   p.ext.mbStride = cols;
   x264_t *h = open(&p);
   ASSERT_NE(h, nullptr);
   x264_picture_t pic;
   ASSERT_EQ(picAlloc(&pic, X264_CSP_I420, kW, kH), 0);
   std::vector<uint8_t> luma(kW * kH);
   for (uint32_t y = 0; y < kH; y++) {
      for (uint32_t x = 0; x < kW; x++) {
         // A dense pattern that leaves plenty of detail in every block, so that a coarse QP
         // visibly costs quality.
         luma[y * kW + x] = (uint8_t)(((x * 37) ^ (y * 91)) + ((x * y) >> 3));
         // Addressed with the picture's own stride, which x264 may make wider than the 256 pixels
         // of a row.
         pic.img.plane[0][y * pic.img.i_stride[0] + x] = luma[y * kW + x];
      }
   }
   for (int i = 1; i < 3; i++) {
      for (int y = 0; y < (int)kH / 2; y++) {
         // Both chroma planes are neutral grey, so only luma, the plane being measured, carries
         // detail.
         memset(pic.img.plane[i] + y * pic.img.i_stride[i], 128, kW / 2);
      }
   }
   std::vector<uint8_t> mbInfo(qp.size(), 0);
   pic.prop.mb_info = mbInfo.data();
   x264_nal_t *nals = nullptr;
   int count = 0;
   x264_picture_t out;
   ASSERT_GT(encode(h, &nals, &count, &pic, &out), 0);
   ASSERT_GT(count, 0);
   // The layer records the QP it used for each macroblock; the first and the last of the top row
   // must show one value from each half.
   EXPECT_EQ(qp[0], 10);
   EXPECT_EQ(qp[cols - 1], 40);
   std::vector<uint8_t> stream;
   for (int i = 0; i < count; i++) {
      // The payloads belong to the encoder, so they are copied out before it is closed.
      stream.insert(stream.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
   }
   // The macroblock info points into a vector of this test, so it is detached before the picture
   // is cleaned up.
   pic.prop.mb_info = nullptr;
   picClean(&pic);
   close(h);
   TempDir dir;
   writeFile(dir.path() + "/q.h264", stream);
   const std::string raw = dir.path() + "/q.gray";
   peerOutput("ffmpeg -nostdin -v error -i " + shellQuote(dir.path() + "/q.h264") +
              " -f rawvideo -pix_fmt yuv420p " + shellQuote(raw));
   FILE *f = fopen(raw.c_str(), "rb");
   ASSERT_NE(f, nullptr);
   // Luma comes first in yuv420p, so reading 256 * 128 = 32768 bytes takes exactly that plane and
   // leaves the chroma unread.
   std::vector<uint8_t> decoded(kW * kH);
   ASSERT_EQ(fread(decoded.data(), 1, decoded.size(), f), decoded.size());
   fclose(f);
   const double fine = psnrOf(luma, decoded, kW, 0, kW / 2, kH);
   const double coarse = psnrOf(luma, decoded, kW, kW / 2, kW, kH);
   EXPECT_GT(fine, 40.0);
   EXPECT_LT(coarse, 32.0);
   // The gap shows that the QPs acted on each half separately; the two limits before it show that
   // each half is fine or coarse in itself.
   EXPECT_GT(fine - coarse, 10.0);
}

// Once a still screen is refined, a change of one block row codes that row: the macroblocks
// left constant stay skipped, where x264 at their own QP coded hundreds of them again in every
// picture (the layer asks them a little coarser).
TEST_F(VideoPeerTest, SmallChangeAfterRefinementCodesLittleMore)
{
   constexpr uint32_t kW = 1280, kH = 720;
   Config cfg(kW, kH);
   VNCRegionEncoder *e = VNCEncodeRegionH264_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   Desktop d(kW, kH);
   for (uint32_t y = 0; y < kH; y++) {
      for (uint32_t x = 0; x < kW; x++) {
         d.put(x, y, (uint8_t)((x ^ y) + 3), (uint8_t)(y * 2 + 1), (uint8_t)(x + 1));
      }
   }
   Mask dirty = makeMask(kW, kH);
   Buf buf;
   double t = sysNow();
   // The first frame has no mask and codes the whole screen, which gives the refinement something
   // to start from.
   VNCRegionEncoderFrame f = frameOf(d, nullptr, t, 200000);
   ASSERT_EQ(e->encode(e, &f, &buf.b), VNC_SUCCESS);
   // Requests with an empty mask follow at 30 per second until the encoder rests, for at most 600
   // of them or 20 seconds of frame time. Measuring earlier would count refinement data as the
   // cost of the change.
   for (int n = 0; n < 600 && e->encodeState != VNC_REGENC_STATE_IDLE; n++) {
      t += 1.0 / 30;
      buf.reset();
      VNCBitmask_Clear(dirty.get());
      f = frameOf(d, dirty.get(), t, 200000);
      ASSERT_EQ(e->encode(e, &f, &buf.b), VNC_SUCCESS);
   }
   ASSERT_EQ(e->encodeState, (uint32_t)VNC_REGENC_STATE_IDLE);
   size_t largest = 0;
   for (uint32_t n = 0; n < 10; n++) {
      t += 1.0 / 30;
      for (uint32_t x = 0; x < kW; x++) {
         // Row 4 gets new colours in each round because they depend on n, so every call has a real
         // change to code.
         d.put(x, 4, (uint8_t)(x * 3 + n * 40), (uint8_t)n, (uint8_t)(x + n));
      }
      VNCBitmask_Clear(dirty.get());
      // Marks the 16 rows around the drawn line: 80 macroblocks of the 3600 on the screen.
      VNCBitmask_SetXYWH(dirty.get(), 0, 0, (int32_t)kW, 16);
      buf.reset();
      f = frameOf(d, dirty.get(), t, 200000);
      ASSERT_EQ(e->encode(e, &f, &buf.b), VNC_SUCCESS);
      // Keeps the largest answer and not the mean, so a single picture that codes much of the
      // still area again is enough to fail the limit.
      largest = std::max<size_t>(largest, buf.b.used);
   }
   VNCRegionEncoder_Destroy(e);
   EXPECT_LT(largest, 4000u);
}

} // namespace
