// The software H.264 encoder against a test-only build of its library (fakeX264.cpp): creation
// rules and the parameters handed over, the library binding (alternate directory, missing
// file, missing entry point), the rectangles written, QP answers for each macroblock kind, the
// refresh table's catch-up order, seam repair, and the end of a boost run that never settles.

#include "fakeX264.h"
#include "frameTestSupport.h"
#include "videoTestSupport.h"
#include "vncEncodeManager.h"
#include "vncEncodeRegionH264Int.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncError.h"
#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace videotest;

namespace {

// Ends in a slash because file names are appended to it directly; the alternate-directory test
// also expects this exact spelling in the load message.
const std::string kDir = VLK_BINARY_DIR "/tests/lib/vncConnectionManager/encode/";
const std::string kFake = kDir + "libvlkFakeX264.so";

class H264Test : public ::testing::Test {
 protected:
   // The library file is named before any encoder exists, so the encoder binds to the fake. The
   // fixture then opens the same file itself. The loader maps a file once per process, so both
   // sides see one FakeX264State: what a test writes there steers the encoder's calls, and what
   // the fake records can be read back. This extra handle also keeps the state readable after the
   // encoder has closed its own, as when closes is checked after a failed creation.
   void SetUp() override
   {
      VNCEncodeManager_PowerOn();
      VNCEncodeRegionH264SetLibraryFile(kFake.c_str());
      handle_ = dlopen(kFake.c_str(), RTLD_NOW | RTLD_GLOBAL);
      ASSERT_NE(handle_, nullptr) << dlerror();
      state = reinterpret_cast<FakeX264StateFn>(dlsym(handle_, "fakeX264State"))();
      state->nal = {0, 0, 0, 1, 0x65, 0x88, 0x84};
      state->sliceCount = 1;
   }
   // Runs after the test body, so an encoder must already be destroyed there. The state pointer
   // lies inside the library and must not be used once the handle is closed.
   void TearDown() override
   {
      VNCEncodeRegionH264SetLibraryFile(nullptr);
      dlclose(handle_);
      VNCEncodeManager_PowerOff();
   }
   // The cast relies on the generic encoder head standing at the start of the H.264 structure. A
   // refused creation comes through as null, so each caller that goes on to use the result asserts
   // it first.
   VNCEncodeRegionH264 *create(Config &cfg)
   {
      return reinterpret_cast<VNCEncodeRegionH264 *>(VNCEncodeRegionH264_Create(&cfg.c));
   }

   // Collects messages for the whole test. Because has() matches part of a line and count() keeps
   // adding up, the expected counts cover everything since the fixture was built, not just the
   // last call.
   vnctest::LogLines log;
   FakeX264State *state = nullptr;

 private:
   void *handle_ = nullptr;
};

// Goes through the generic destroy call rather than freeing the structure, since that path also
// writes the session statistics and lets go of the library.
void destroy(VNCEncodeRegionH264 *e)
{
   VNCRegionEncoder_Destroy(&e->head);
}

// ---- Creation ----

struct SizeCase {
   int32_t width;
   int32_t height;
   bool created;
   const char *logged; // a line that must appear, or null
};

class H264SizeTest : public H264Test, public ::testing::WithParamInterface<SizeCase> {};

// The picture given to the library has even sides, rounded up: 333 x 201 gives (333 + 1) & ~1 =
// 334 by 202, 1 x 1 gives 2 x 2, and an even 4096 stays as it is. The picture size is checked just
// for the cases that create an encoder.
TEST_P(H264SizeTest, SizeLimits)
{
   const SizeCase &k = GetParam();
   Config cfg(k.width, k.height);
   VNCEncodeRegionH264 *e = create(cfg);
   EXPECT_EQ(e != nullptr, k.created);
   if (k.logged != nullptr) {
      EXPECT_TRUE(log.has(k.logged)) << k.logged;
   }
   if (e != nullptr) {
      EXPECT_EQ(state->pictureWidth, (k.width + 1) & ~1);
      EXPECT_EQ(state->pictureHeight, (k.height + 1) & ~1);
      destroy(e);
   }
}

// The limit is inclusive and counts started macroblocks. 4096 x 2304 is 256 x 144 = 36864 and
// passes; one more pixel row starts a 145th MB row, 256 x 145 = 37120, and fails. The 36865 x 1
// case shows that the total counts, even with a single MB row. Zero and negative sides get the
// separate empty-size message.
INSTANTIATE_TEST_SUITE_P(
    Sizes, H264SizeTest,
    ::testing::Values(
        SizeCase{4096, 2304, true, nullptr}, // 36864 MBs
        SizeCase{4096, 2305, false,
                 "CreateH264: Requested Frame size (4096x2305 pixels) (256x145 MBs) too big "
                 "(37120 MBs). Maximum frame size: 36864 MBs"},
        SizeCase{16 * 36865, 16, false, "too big (36865 MBs)"},
        SizeCase{0, 100, false, "CreateH264: empty size, fail"},
        SizeCase{-5, 100, false, "CreateH264: empty size, fail"}, SizeCase{1, 1, true, nullptr},
        SizeCase{333, 201, true, nullptr}));

TEST_F(H264Test, ClientWithoutH264RectGetsNoEncoder)
{
   Config cfg(64, 64);
   cfg.caps.encodingCaps = 1ull << VNC_CAP_H264_MP4_RECT; // MP4 form, not allowed
   EXPECT_EQ(create(cfg), nullptr);
   // The refusal comes before the library's encoder is opened, so a client that cannot take the
   // stream costs no codec session.
   EXPECT_EQ(state->opens, 0);
   cfg.c.dynamicConfig.video.allowMP4 = 1;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   // With MP4 allowed the same client gets an encoder, which remembers that plain H.264 rectangles
   // must not be sent to it.
   EXPECT_EQ(e->clientTakesH264Rect, 0u);
   destroy(e);
}

// The name field becomes the test's suffix, so it has to be unique and made of letters and digits.
// idr is the configured interval, and keyint is what should reach the library after the limits are
// applied.
struct ParamCase {
   const char *name;
   int32_t width;
   int32_t height;
   uint8_t multiSlice;
   uint8_t maxThreads;
   uint32_t idr;
   int slices;
   int keyint;
   bool sliced;
};

class H264ParamTest : public H264Test, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(H264ParamTest, SlicesAndKeyFrames)
{
   const ParamCase &k = GetParam();
   // The expected slice counts can be reached only with that many processors, so smaller machines
   // skip the case. hardware_concurrency() may also return 0 when it cannot tell; then each case
   // skips, as the smallest expectation is 1.
   if (k.slices > (int)std::thread::hardware_concurrency()) {
      GTEST_SKIP() << "fewer processors than slices";
   }
   Config cfg(k.width, k.height);
   cfg.c.clientSupportsH264MultiSlice = k.multiSlice;
   cfg.c.dynamicConfig.video.maxThreads = k.maxThreads;
   cfg.c.dynamicConfig.video.idrIntervalFrames = k.idr;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   const x264_param_t &p = state->param.param;
   EXPECT_EQ(p.i_threads, k.slices);
   EXPECT_EQ(p.b_sliced_threads, k.sliced ? 1 : 0);
   EXPECT_EQ(p.i_slice_count, k.sliced ? k.slices : 0);
   EXPECT_EQ(p.i_keyint_max, k.keyint);
   // The generic head must report the same count as the library parameters, because users of the
   // head do not see x264_param_t.
   EXPECT_EQ(e->head.numThreads, (uint32_t)k.slices);
   destroy(e);
}

// The slice counts fit one slice per full 4050 MBs, with at least one: 8099 gives 1, 8100 gives 2
// and 16200 gives 4. Without client support or with maxThreads 1 there is one thread and slicing
// is off, yet a small picture with both allowed keeps slicing on with a single slice. Key frame
// interval 0 becomes 1 << 30, 299 is raised to 300, 200000 is cut to 108000 and 500 passes
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Params, H264ParamTest,
    ::testing::Values(ParamCase{"mbs4049", 16 * 4049, 16, 1, 4, 0, 1, 1 << 30, true},
                      ParamCase{"mbs8099", 16 * 89, 16 * 91, 1, 4, 0, 1, 1 << 30, true},
                      ParamCase{"mbs8100", 16 * 90, 16 * 90, 1, 4, 0, 2, 1 << 30, true},
                      ParamCase{"mbs16200", 16 * 180, 16 * 90, 1, 4, 299, 4, 300, true},
                      ParamCase{"noClientSlices", 16 * 180, 16 * 90, 0, 4, 200000, 1, 108000,
                                false},
                      ParamCase{"oneThread", 16 * 180, 16 * 90, 1, 1, 500, 1, 500, false}),
    [](const ::testing::TestParamInfo<ParamCase> &i) { return std::string(i.param.name); });

// Both 4:4:4 and full range need the server setting and the client's ability, so each is set in
// pairs here. The second half turns off 4:4:4 alone and reuses the rest, which shows what depends
// on the chroma format.
TEST_F(H264Test, ParametersForTheLibrary)
{
   Config cfg(100, 50);
   cfg.c.dynamicConfig.allowH264YUV444 = 1;
   cfg.c.clientSupportsH264YUV444 = 1;
   cfg.c.dynamicConfig.video.fullRange = 1;
   cfg.c.clientSupportsFullRange = 1;
   cfg.c.dynamicConfig.video.disableDeblocking = 1;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->head.type, (uint32_t)VNC_REGENC_H264_444);
   // A reference into the fake's state, not a copy: the next creation hands over new parameters,
   // so these checks must come before it.
   const VNCX264Param &p = state->param;
   EXPECT_EQ(p.param.i_csp, X264_CSP_I444);
   EXPECT_EQ(state->pictureCsp, X264_CSP_I444);
   EXPECT_EQ(p.param.vui.b_fullrange, 1);
   EXPECT_EQ(p.param.vui.i_colmatrix, 1);
   EXPECT_EQ(p.param.rc.i_rc_method, X264_RC_CQP);
   EXPECT_EQ(p.param.rc.i_qp_min, 8);
   EXPECT_EQ(p.param.rc.i_qp_max, 40);
   EXPECT_EQ(p.param.b_deblocking_filter, 0);
   EXPECT_EQ(p.param.b_cabac, 0);
   EXPECT_EQ(p.param.i_bframe, 0);
   EXPECT_EQ(p.param.analyse.b_mb_info, 1);
   // Macroblocks per row, counting the partly filled last one: 100 pixels / 16 = 6.25, so 7.
   EXPECT_EQ(p.ext.mbStride, 7);
   // The library passes this pointer back when it asks for a QP, so it has to be the encoder
   // itself and stay valid until the library's encoder is closed.
   EXPECT_EQ(p.ext.context, e);
   EXPECT_NE(p.ext.mbQP, nullptr);
   EXPECT_TRUE(log.has("Using full range YUV and BT.709 matrix."));
   EXPECT_TRUE(log.has("Disabling deblocking filter."));
   destroy(e);
   // 4:2:0 needs its own full-range switch.
   cfg.c.dynamicConfig.allowH264YUV444 = 0;
   // fullRange is still 1 from above, but without fullRange420 the flag given to the library drops
   // to 0 and the matrix goes from 1 to 6. The old encoder was destroyed first, so the state now
   // describes this one alone.
   e = create(cfg);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(state->param.param.i_csp, X264_CSP_NV12);
   EXPECT_EQ(state->param.param.vui.b_fullrange, 0);
   EXPECT_EQ(state->param.param.vui.i_colmatrix, 6);
   destroy(e);
}

struct LevelCase {
   const char *name;
   uint8_t qp[4];
   uint8_t qpMax;
   uint8_t ages[4];
   uint8_t wantQp[4];
   uint8_t wantMin;
   uint8_t wantMax;
   uint8_t wantAges[4];
   const char *warning;
};

class H264LevelTest : public H264Test, public ::testing::WithParamInterface<LevelCase> {};

// Reads the limits back from the encoder instead of the library parameters, since these fields are
// what its QP answers use. Cases with no expected message also check that no clamping was
// reported.
TEST_P(H264LevelTest, LevelsAreClamped)
{
   const LevelCase &k = GetParam();
   Config cfg(64, 64);
   memcpy(cfg.c.dynamicConfig.quality.h264QpLevels, k.qp, 4);
   cfg.c.dynamicConfig.video.h264QpMax = k.qpMax;
   memcpy(cfg.c.dynamicConfig.video.ageLevels, k.ages, 4);
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->qpMin, k.wantMin);
   EXPECT_EQ(e->qpMax, k.wantMax);
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(e->qpLevel[i], k.wantQp[i]) << i;
      EXPECT_EQ(e->ageLevel[i], k.wantAges[i]) << i;
   }
   if (k.warning != nullptr) {
      EXPECT_TRUE(log.has(k.warning)) << k.warning;
   } else {
      EXPECT_FALSE(log.has("clamped to"));
      EXPECT_FALSE(log.has("cannot be bigger"));
   }
   destroy(e);
}

// The last QP level serves as qpMin. If it exceeds qpMax, as 45 does 40, both limits and all four
// levels become 40. A qpMax of 60 is cut to 51. Levels may not rise from one to the next, so
// 20/24/30/8 becomes 30/30/30/8. Ages are held to 1..50 and may not fall: 60/3/70/51 is first cut
// to 50/3/50/50, and the 3 is then lifted to 50.
INSTANTIATE_TEST_SUITE_P(
    Levels, H264LevelTest,
    ::testing::Values(
        LevelCase{"plain",
                  {28, 24, 18, 8},
                  40,
                  {2, 5, 10, 20},
                  {28, 24, 18, 8},
                  8,
                  40,
                  {2, 5, 10, 20},
                  nullptr},
        LevelCase{"qpminAboveQpmax",
                  {28, 24, 18, 45},
                  40,
                  {2, 5, 10, 20},
                  {40, 40, 40, 40},
                  40,
                  40,
                  {2, 5, 10, 20},
                  "VNCEncodeRegionH264_Create: qpmin: 45 cannot be bigger than qpmax: 40. "
                  "Setting qpmin and qpmax to: 40"},
        LevelCase{"agesZero",
                  {28, 24, 18, 8},
                  60,
                  {0, 0, 0, 0},
                  {28, 24, 18, 8},
                  8,
                  51,
                  {1, 1, 1, 1},
                  "VNCEncodeRegionH264_Create - H264 quality boost age levels: 0:0:0:0 clamped "
                  "to 1:1:1:1"},
        LevelCase{"agesHigh",
                  {20, 24, 30, 8},
                  40,
                  {60, 3, 70, 51},
                  {30, 30, 30, 8},
                  8,
                  40,
                  {50, 50, 50, 50},
                  "60:3:70:51 clamped to 50:50:50:50"}),
    [](const ::testing::TestParamInfo<LevelCase> &i) { return std::string(i.param.name); });

// ---- Library binding ----

TEST_F(H264Test, MissingFileIsRetriedAtTheNextCreation)
{
   VNCEncodeRegionH264SetLibraryFile("libvlkNoSuchX264.so");
   Config cfg(64, 64);
   EXPECT_EQ(create(cfg), nullptr);
   EXPECT_TRUE(log.has("Library \"libvlkNoSuchX264.so\" is unavailable ("));
   EXPECT_TRUE(log.has("), trying alternate."));
   // A failed load is not remembered. The second creation searches both places again, hence two
   // "trying alternate" messages, and a library installed later would be picked up without a
   // restart.
   EXPECT_EQ(create(cfg), nullptr);
   EXPECT_EQ(log.count("trying alternate."), 2u);
   // The bare name is found in the directory of the object holding the encoder.
   VNCEncodeRegionH264SetLibraryFile("libvlkFakeX264.so");
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   EXPECT_TRUE(log.has("Loaded x264 shared library \"" + kDir + "libvlkFakeX264.so\""));
   // A second encoder shares the binding already made, so the load message still counts once. The
   // binding is released with the last user: destroying the first encoder must not unload,
   // destroying the second must.
   VNCEncodeRegionH264 *second = create(cfg);
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(log.count("Loaded x264 shared library"), 1u);
   destroy(e);
   EXPECT_FALSE(log.has("Unloading x264 shared library"));
   destroy(second);
   EXPECT_TRUE(log.has("Unloading x264 shared library \"libvlkFakeX264.so\""));
}

// The partial library opens but lacks x264_nal_encode. A half-resolved binding must not be kept,
// or a later creation could call a null function. The second attempt therefore loads the file
// afresh, which brings the load count to 2.
TEST_F(H264Test, MissingEntryPointUnloads)
{
   VNCEncodeRegionH264SetLibraryFile((kDir + "libvlkFakeX264Partial.so").c_str());
   Config cfg(64, 64);
   EXPECT_EQ(create(cfg), nullptr);
   EXPECT_TRUE(log.has("VNCENCODE 7 RegEnc-SW-H264: DLSYM: Failed to resolve x264_nal_encode: "));
   EXPECT_TRUE(log.has("Unloading x264 shared library"));
   EXPECT_EQ(log.count("Loaded x264 shared library"), 1u);
   EXPECT_EQ(create(cfg), nullptr);
   EXPECT_EQ(log.count("Loaded x264 shared library"), 2u);
}

// Each failure must undo exactly what had succeeded. When open fails there is nothing to close;
// when the picture allocation fails the opened encoder must be closed, so closes ends at 1. Both
// paths release the library, which gives two unload messages.
TEST_F(H264Test, OpenAndPictureFailuresLeaveNoEncoder)
{
   Config cfg(64, 64);
   state->failOpen = true;
   EXPECT_EQ(create(cfg), nullptr);
   EXPECT_TRUE(log.has("VNCEncodeRegionH264_Create: x264_encoder_open failed"));
   state->failOpen = false;
   state->failPictureAlloc = true;
   EXPECT_EQ(create(cfg), nullptr);
   EXPECT_TRUE(log.has("VNCEncodeRegionH264_Create: x264_picture_alloc failed"));
   EXPECT_EQ(state->closes, 1);
   EXPECT_EQ(log.count("Unloading x264 shared library"), 2u);
}

// ---- Frames ----

// Encodes one frame of d with the given dirty mask (or none) at time t.
struct Frames {
   // Borrowed: the test destroys the encoder itself, and no frame may be run after that.
   VNCEncodeRegionH264 *e;
   Desktop d;
   Mask dirty;
   Buf buf;
   // Taken once when the run is built, so the times given to frame() are offsets on one clock and
   // the ages of macroblocks do not depend on how fast the test runs.
   double base = sysNow();
   Frames(VNCEncodeRegionH264 *enc, uint32_t w, uint32_t h) : e(enc), d(w, h), dirty(makeMask(w, h))
   {
   }
   // Encodes at t seconds after the start of the run.
   int32_t frame(double t, bool anyDirty, uint32_t budget = 10000)
   {
      buf.reset();
      VNCRegionEncoderFrame f = frameOf(d, anyDirty ? dirty.get() : nullptr, base + t, budget);
      return e->head.encode(&e->head, &f, &buf.b);
   }
};

// The region is left, top, right, bottom, so {10, 20, 110, 60} is 100 x 40 at (10, 20), and the
// rectangle must carry that screen position instead of 0, 0. Flag 1 tells the client to reset its
// decoder, which is right for the first frame; repeating it would throw away the reference picture
// that later frames build on.
TEST_F(H264Test, RectanglesResetOnlyTheFirstFrame)
{
   Config cfg(100, 40);
   cfg.c.rect = {10, 20, 110, 60};
   cfg.c.dynamicConfig.video.fpsThreshold = 60;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 100, 40);
   ASSERT_EQ(run.frame(1.0, true), VNC_SUCCESS);
   std::vector<VideoRect> r = videoRects(run.buf.b);
   ASSERT_EQ(r.size(), 1u);
   EXPECT_EQ(run.buf.b.rectCount, 1u);
   EXPECT_EQ(r[0].x, 10);
   EXPECT_EQ(r[0].y, 20);
   EXPECT_EQ(r[0].width, 100);
   EXPECT_EQ(r[0].height, 40);
   EXPECT_EQ(r[0].encoding, 0x4b4c5614);
   EXPECT_EQ(r[0].flags, 1);
   EXPECT_EQ(r[0].screen, 1);
   EXPECT_EQ(r[0].data, state->nal);
   // The screen is 7 x 3 MBs, 21 in all, so the block at column 2, row 1 has index 1 * 7 + 2 = 9.
   // That one is kind 2, changed, and must be coded; the other twenty are kind 1 with the
   // unchanged mark set.
   VNCBitmask_SetBlock(run.dirty.get(), 2, 1);
   ASSERT_EQ(run.frame(1.1, true), VNC_SUCCESS);
   r = videoRects(run.buf.b);
   ASSERT_EQ(r.size(), 1u);
   EXPECT_EQ(r[0].flags, 0);
   // Only the dirty MB is coded; the others are marked unchanged.
   ASSERT_EQ(state->lastMbInfo.size(), 21u);
   for (size_t i = 0; i < 21; i++) {
      EXPECT_EQ(state->lastMbInfo[i], i == 9 ? 0 : 1) << i;
      EXPECT_EQ(state->lastMbKind[i], i == 9 ? 2 : 1) << i;
   }
   destroy(e);
}

TEST_F(H264Test, BlitHintCarriesTheDetectedMove)
{
   Config cfg(320, 240);
   cfg.c.dynamicConfig.video.blitDetect = 1;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   // Checked before any frame, because without a detector the hint would stay empty and the later
   // checks would fail for an unrelated reason.
   ASSERT_NE(e->blitDetect, nullptr);
   Frames run(e, 320, 240);
   TestFrame page(320, 240);
   fillText(page, 0, 0, 320, 240, 5);
   auto show = [&](const TestFrame &f) { memcpy(run.d.pixels(), f.data(), f.pixels.size() * 4); };
   show(page);
   ASSERT_EQ(run.frame(1.0, true), VNC_SUCCESS);
   EXPECT_FALSE(state->lastBlitMoved) << "the first frame primes the detector";

   // The new page is first filled with different text, then the old one is copied over it with an
   // offset of -48 rows, so the strip not covered by the move really is new. The expected hint is
   // +48, the opposite sign of the offset given to moveArea.
   TestFrame next(320, 240);
   fillText(next, 0, 0, 320, 240, 6);
   moveArea(next, page, 0, 0, 320, 240, 0, -48);
   // diffMask hands over a new mask, which the Mask owns from here; reset() further down frees it
   // when the next one is taken. The bits are copied into the run's own mask because frame() reads
   // that one.
   Mask changed(diffMask(page, next));
   VNCBitmask_Copy(run.dirty.get(), changed.get());
   show(next);
   ASSERT_EQ(run.frame(1.1, true), VNC_SUCCESS);
   EXPECT_TRUE(state->lastBlitMoved);
   EXPECT_EQ(state->lastBlitDx, 0);
   EXPECT_EQ(state->lastBlitDy, 48);

   // Noise matches nothing in the previous picture. A hint left over from the frame before would
   // point the library at the wrong place, so it has to be cleared each time no move is found.
   TestFrame noise(320, 240);
   fillNoise(noise, 0, 0, 320, 240, 7);
   changed.reset(diffMask(next, noise));
   VNCBitmask_Copy(run.dirty.get(), changed.get());
   show(noise);
   ASSERT_EQ(run.frame(1.2, true), VNC_SUCCESS);
   EXPECT_FALSE(state->lastBlitMoved) << "cleared when nothing moved";
   destroy(e);
}

// A negative result from the library has to become an error with no bytes in the buffer, because a
// partly written rectangle would break the client's stream. The encoder also ends idle with an
// empty dirty mask, so it keeps no leftover work from the failed frame.
TEST_F(H264Test, EncodeFailureWritesNothing)
{
   Config cfg(64, 64);
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   state->encodeResult = -3;
   EXPECT_EQ(run.frame(1.0, false), VNC_ERR_INTERNAL);
   EXPECT_EQ(run.buf.b.used, 0u);
   EXPECT_TRUE(log.has("x264_encoder_encode failed: -3"));
   EXPECT_EQ(e->head.encodeState, (uint32_t)VNC_REGENC_STATE_IDLE);
   EXPECT_TRUE(VNCBitmask_IsEmpty(e->dirty));
   destroy(e);
}

// The 4:2:0 format needs fullRange420 as well as fullRange, together with the client's support.
// White comes out at 254 rather than 255. Checking the first and last luma samples shows that the
// whole 32 x 16 picture was converted.
TEST_F(H264Test, FullRangeWhiteReachesTheLibraryAt254)
{
   Config cfg(32, 16);
   cfg.c.dynamicConfig.video.fullRange = 1;
   cfg.c.dynamicConfig.video.fullRange420 = 1;
   cfg.c.clientSupportsFullRange = 1;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 32, 16);
   for (uint32_t y = 0; y < 16; y++) {
      for (uint32_t x = 0; x < 32; x++) {
         run.d.put(x, y, 255, 255, 255);
      }
   }
   ASSERT_EQ(run.frame(1.0, false), VNC_SUCCESS);
   ASSERT_EQ(state->lastLuma.size(), 32u * 16);
   EXPECT_EQ(state->lastLuma[0], 254);
   EXPECT_EQ(state->lastLuma[32 * 16 - 1], 254);
   destroy(e);
}

// ---- QP answers ----

struct QPCase {
   // One question from the library, described by the state of the frame at that moment, and the QP
   // expected in return.
   const char *name;
   int kind;
   int bits;         // so far in the frame
   int dirtyMBs;     // MBs dirty in the frame (of 16)
   int changedCoded; // running counts
   int refreshCoded;
   uint8_t prevQP; // the MB's QP last time
   uint8_t smallUpdate;
   int want;
};

class H264QPTest : public H264Test, public ::testing::WithParamInterface<QPCase> {};

// A 64x64 screen (16 MBs) at budget 1000 bytes; levels 28/24/18/8, floors dirty 20, video 28,
// QP range 8..40. The current QP starts at 24.
TEST_P(H264QPTest, Answer)
{
   const QPCase &k = GetParam();
   Config cfg(64, 64);
   cfg.c.dynamicConfig.video.smallUpdateMBs = k.smallUpdate;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   // The first frame codes each macroblock at prevQP, which the encoder records as its last QP.
   // The list is then cleared so the second frame is not forced to those values. That frame comes
   // 3 s later, so the blocks are old enough to be refreshed.
   state->qpOut.assign(16, k.prevQP);
   ASSERT_EQ(run.frame(10.0, false), VNC_SUCCESS); // whole screen; sets every previous QP
   state->qpOut.clear();
   for (int i = 0; i < k.dirtyMBs; i++) {
      VNCBitmask_SetBlock(run.dirty.get(), (uint32_t)(i % 4), (uint32_t)(i / 4));
   }
   // Slice 0 asks about macroblock 15, the last of the 16, which is outside the dirty area in the
   // cases with 0, 2 or 4 dirty MBs. The final -1 is a placeholder that the fake replaces with the
   // encoder's answer.
   FakeX264Call call = {0, k.bits, 15, k.kind, {k.changedCoded, 0, k.refreshCoded}, -1};
   state->calls = {call};
   ASSERT_EQ(run.frame(13.0, k.dirtyMBs > 0, 1000), VNC_SUCCESS);
   EXPECT_EQ(state->calls[0].answer, k.want);
   destroy(e);
}

// 8 * 500 bits are 500 bytes, 50% of the 1000-byte budget; with nothing coded that is ahead of
// progress, so 24 goes up to 28. With 8 of 16 coded and no bytes used it goes down to 20. A
// refresh goes to the next finer level: 36 to 28, 28 to 24, 24 to 18. If it may not improve it
// keeps its QP, as when 70% is used with 1 of 4 changed MBs coded, while 40% with none coded still
// improves.
INSTANTIATE_TEST_SUITE_P(
    Kinds, H264QPTest,
    ::testing::Values(
        // Changed: used% (bits / 8 / 10) against progress% (coded x 100 / target).
        QPCase{"changedOnPace", 2, 0, 16, 0, 0, 8, 0, 24},
        QPCase{"changedOverBudget", 2, 8 * 500, 16, 0, 0, 8, 0, 28},
        QPCase{"changedUnderBudget", 2, 0, 16, 8, 0, 8, 0, 20},
        QPCase{"changedCappedAtLevel0", 2, 8 * 900, 16, 0, 0, 8, 0, 28},
        QPCase{"oftenRaisedToVideoFloor", 3, 0, 16, 0, 0, 8, 0, 28},
        QPCase{"oftenOverBudget", 3, 8 * 900, 16, 0, 0, 8, 0, 28},
        QPCase{"smallUpdateBest", 2, 8 * 900, 2, 0, 0, 8, 2, 8},
        QPCase{"smallUpdateOftenBest", 3, 0, 2, 0, 0, 8, 2, 8},
        // Refresh: the first level below the previous QP while improving.
        QPCase{"refreshFirstTen", 4, 8 * 5000, 4, 0, 9, 36, 0, 28},
        QPCase{"refreshFromLevel0", 4, 0, 0, 0, 20, 28, 0, 24},
        QPCase{"refreshStillFrameOverBudget", 4, 8 * 2000, 0, 0, 20, 36, 0, 36},
        QPCase{"refreshDirtyFrameOnPace", 4, 8 * 500, 4, 4, 20, 24, 0, 18},
        QPCase{"refreshDirtyFrameBehind", 4, 8 * 700, 4, 1, 20, 24, 0, 24},
        QPCase{"refreshDirtyFrameCheap", 4, 8 * 400, 4, 0, 20, 24, 0, 18},
        QPCase{"otherKind", 9, 0, 16, 0, 0, 8, 0, 40}),
    [](const ::testing::TestParamInfo<QPCase> &i) { return std::string(i.param.name); });

TEST_F(H264Test, RefreshNotImprovedIsMarkedUnchanged)
{
   Config cfg(64, 64);
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   state->qpOut.assign(16, 36);
   ASSERT_EQ(run.frame(10.0, false), VNC_SUCCESS);
   // Both questions are refreshes in a frame without changes. At 2000 of 1000 bytes MB 5 keeps QP
   // 36, and coding it again at the same quality would waste bytes, so it is marked unchanged. MB
   // 6 asks at 0 bytes, gets 28 and must stay unmarked so that it is really coded.
   state->calls = {{0, 8 * 2000, 5, 4, {0, 0, 20}, -1}, {0, 0, 6, 4, {0, 0, 20}, -1}};
   ASSERT_EQ(run.frame(13.0, false, 1000), VNC_SUCCESS);
   EXPECT_EQ(state->calls[0].answer, 36);
   EXPECT_EQ(state->calls[1].answer, 28);
   EXPECT_EQ(state->lastMbInfo[5], 1);
   EXPECT_EQ(state->lastMbInfo[6], 0);
   destroy(e);
}

// These values come from the library on its own threads and would index arrays, so bad ones get
// qpMax, 40, instead of being used. Sixteen macroblocks allow 0 to 15. Slice 2 of 2 is one past
// the end, slice 4 is refused even when 8 are claimed, and a slice count of 0 is refused too.
TEST_F(H264Test, IndicesOutOfRangeGetTheCoarsestQP)
{
   Config cfg(64, 64);
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   const VNCX264SliceCounts counts = {};
   EXPECT_EQ(VNCEncodeH264RCgetQP(e, 1, 0, 0, 16, nullptr, 2, &counts), 40);
   EXPECT_EQ(VNCEncodeH264RCgetQP(e, 1, 0, 0, -1, nullptr, 2, &counts), 40);
   EXPECT_EQ(VNCEncodeH264RCgetQP(e, 2, 2, 0, 0, nullptr, 2, &counts), 40);
   EXPECT_EQ(VNCEncodeH264RCgetQP(e, 8, 4, 0, 0, nullptr, 2, &counts), 40);
   EXPECT_EQ(VNCEncodeH264RCgetQP(e, 0, 0, 0, 0, nullptr, 2, &counts), 40);
   destroy(e);
}

// Four slices answer on four threads at once; their counts and bytes add up.
TEST_F(H264Test, SlicesShareTheBudgetUnderTheLock)
{
   Config cfg(64, 64);
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   state->sliceCount = 4;
   for (int i = 0; i < 16; i++) {
      // Each slice asks four times with running totals of 0, 100, 200 and 300 bytes. The encoder
      // has to keep the newest total for each slice rather than add them up, so the sum is 4 * 300
      // = 1200 and not 4 * 600.
      state->calls.push_back({i % 4, 8 * 100 * (i / 4), i, -1, {i / 4, 0, 0}, -1});
   }
   ASSERT_EQ(run.frame(10.0, false, 1000), VNC_SUCCESS);
   // The order in which the threads reach the lock varies between runs, so no single answer can be
   // foreseen; a range is checked instead.
   for (const FakeX264Call &c : state->calls) {
      EXPECT_GE(c.answer, 20);
      EXPECT_LE(c.answer, 40);
   }
   int64_t bytes = 0;
   for (int s = 0; s < 4; s++) {
      bytes += e->sliceBytes[s];
   }
   EXPECT_EQ(bytes, 4 * 300);
   destroy(e);
}

// ---- Refresh table, seam repair, stuck boost ----

// MB a (QP 36) untouched for 2.1 s and MB b (QP 36) for 0.7 s: the first catch-up pair
// (above level 0, older than level 4) holds a alone, so b waits although it is above level 0
// and older than level 1.
TEST_F(H264Test, CatchUpPairsAreTriedInOrder)
{
   Config cfg(128, 64); // 8 x 4 MBs
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 128, 64);
   const size_t a = 0, b = 31;
   state->qpOut.assign(32, 8);
   state->qpOut[a] = state->qpOut[b] = 36;
   ASSERT_EQ(run.frame(10.0, false), VNC_SUCCESS);
   // Column 7, row 3 is index 3 * 8 + 7 = 31, which is b. This change at 11.4 restarts its age,
   // while a has been untouched since 10.0. At 12.1 the ages are therefore 0.7 s and 2.1 s.
   VNCBitmask_SetBlock(run.dirty.get(), 7, 3);
   ASSERT_EQ(run.frame(11.4, true), VNC_SUCCESS);
   VNCBitmask_Clear(run.dirty.get());
   ASSERT_EQ(run.frame(12.1, false), VNC_SUCCESS);
   EXPECT_EQ(e->refreshMBs, 1u);
   EXPECT_EQ(state->lastMbKind[a], 4);
   EXPECT_EQ(state->lastMbKind[b], 1);
   // With a at the best level, b is the only one due: above level 0 and older than level 2.
   state->qpOut[a] = 8;
   // Two frames are needed. The first lets a be coded at 8, which takes it out of the table; the
   // second then finds b alone, by now 0.9 s old.
   ASSERT_EQ(run.frame(12.2, false), VNC_SUCCESS);
   ASSERT_EQ(run.frame(12.3, false), VNC_SUCCESS);
   EXPECT_EQ(state->lastMbKind[a], 1);
   EXPECT_EQ(state->lastMbKind[b], 4);
   destroy(e);
}

// A coarse block beside a fine one shows as an edge, so the fine neighbours above, left, below and
// right have their recorded QP raised from 8 to 10. That is above the best level of 8, so they
// count as unfinished and can be refreshed again. MB 6 at 20 is not fine enough to need this, and
// MB 0 touches the coarse block just at a corner.
TEST_F(H264Test, SeamRepairRaisesFineNeighboursOfCoarseNewMBs)
{
   Config cfg(64, 64); // 4 x 4 MBs
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   state->qpOut.assign(16, 8);
   state->qpOut[5] = 36; // (1, 1): neighbours 1, 4, 9, 6
   state->qpOut[6] = 20;
   ASSERT_EQ(run.frame(10.0, false), VNC_SUCCESS);
   for (size_t i : {1, 4, 9}) {
      EXPECT_EQ(e->prevQP[i], 10) << i;
   }
   EXPECT_EQ(e->prevQP[6], 20);
   EXPECT_EQ(e->prevQP[0], 8);
   EXPECT_EQ(e->prevQP[5], 36);
   EXPECT_EQ(e->frameMaxQP, 36);
   destroy(e);
}

// The fake reports QP 36 whatever was asked, so the picture never reaches the best level and
// improvement would go on forever. The limit bounds that: 400 boost frames are coded, and the next
// call succeeds without encoding, logs the message and goes idle. The first frame counts as dirty,
// not boost.
TEST_F(H264Test, BoostStopsAfterFourHundredFrames)
{
   Config cfg(64, 64);
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   state->qpOut.assign(16, 36); // never improves
   ASSERT_EQ(run.frame(10.0, false), VNC_SUCCESS);
   EXPECT_EQ(e->head.encodeState, (uint32_t)VNC_REGENC_STATE_REFINE);
   // The encoder asks to be called again a tenth of a second after the frame; the comparison has a
   // tolerance because these are sums of doubles.
   EXPECT_NEAR(e->head.stateTime, run.base + 10.1, 1e-6);
   const int before = state->encodes;
   // Starts 2.5 s after the only real change, so the blocks are due from the first pass on, and
   // the check inside the loop can demand one encode per call.
   double t = 12.5;
   for (int i = 0; i < 400; i++, t += 0.1) {
      ASSERT_EQ(run.frame(t, false), VNC_SUCCESS);
      ASSERT_EQ(state->encodes, before + i + 1) << i;
      ASSERT_EQ(videoRects(run.buf.b).size(), 1u);
   }
   EXPECT_FALSE(log.has("encoder stuck"));
   ASSERT_EQ(run.frame(t, false), VNC_SUCCESS);
   EXPECT_EQ(state->encodes, before + 400);
   EXPECT_EQ(run.buf.b.used, 0u);
   EXPECT_TRUE(log.has("VNCEncodeRegionH264IsFrameNeeded: frames 401 - encoder stuck in quality "
                       "improvement?"));
   EXPECT_EQ(e->head.encodeState, (uint32_t)VNC_REGENC_STATE_IDLE);
   EXPECT_EQ(e->boostFrames, 400u);
   EXPECT_EQ(e->dirtyFrames, 1u);
   destroy(e);
}

// The counterpart of the stuck run: with each block at the finest level after one frame, the
// encoder goes idle at once. A call 3 s later returns success but does not reach the library.
TEST_F(H264Test, BestLevelEverywhereEndsImprovement)
{
   Config cfg(64, 64);
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   state->qpOut.assign(16, 8);
   ASSERT_EQ(run.frame(10.0, false), VNC_SUCCESS);
   EXPECT_EQ(e->head.encodeState, (uint32_t)VNC_REGENC_STATE_IDLE);
   const int before = state->encodes;
   ASSERT_EQ(run.frame(13.0, false), VNC_SUCCESS);
   EXPECT_EQ(state->encodes, before);
   destroy(e);
}

TEST_F(H264Test, SessionStatisticsAtDestroy)
{
   Config cfg(64, 64);
   cfg.c.dynamicConfig.video.sessionStats = 1;
   VNCEncodeRegionH264 *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Frames run(e, 64, 64);
   ASSERT_EQ(run.frame(10.0, false), VNC_SUCCESS);
   destroy(e);
   // The statistics are written during destruction, so the checks have to follow it and may look
   // at the log alone. One frame, counted as dirty, gives 1 of 1 = 100% and no boost frames.
   EXPECT_TRUE(log.has("Session Stats - Screen: 1 SessionDuration:"));
   EXPECT_TRUE(log.has("TotalFrames:   1 DirtyFrames:   1 (100%) BoostFrames:   0 (  0%)"));
}

} // namespace
