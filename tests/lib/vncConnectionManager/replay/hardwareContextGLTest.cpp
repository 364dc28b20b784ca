// The GL frame uploader and the replay back end's capture type 1 on a private Xvfb (Mesa's
// software GL): every texture reads back as its frame, the pool makes three names and more on
// demand and reuses them first in first out, and the reader thread's uploads and recaptures
// from other threads share the one context safely.

#include "hardwareContextGL.h"
#include "replayHarness.h"
#include "replayReader.h"

#include "vncr/noiseSource.h"
#include "vncr/readers.h"

#include "vncServerLinuxGL.h"
#include "vncTestSupport.h"
#include "xvfbServer.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace vncr;

namespace {

class UploaderTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (xvfb_.display().empty()) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      Preference_SetFromString(("mks.x.displayStringOverride=" + xvfb_.display()).c_str(), true);
      context_ = CreateHardwareContextVncServerLinuxGL(HardwareContextOptions{});
      ASSERT_NE(context_, nullptr);
   }

   // The texture's pixels in blue, green, red, alpha order, read on a context of our own.
   std::vector<uint8_t> readBack(HardwareContextTexture &texture, int width, int height)
   {
      auto *shared = static_cast<VNCServerLinuxGLCtx *>(texture.GetDevicePointer());
      VNCServerLinux_LockGL();
      VNCServerLinuxGLCtx *ctx = VNCServerLinux_NewGLCtx(shared);
      VNCServerLinux_UnlockGL();
      EXPECT_NE(ctx, nullptr);
      std::vector<uint8_t> pixels(size_t(width) * height * 4);
      EXPECT_TRUE(VNCServerLinux_MakeGLCurrent(ctx, true));
      glBindTexture(GL_TEXTURE_2D, *static_cast<GLuint *>(texture.GetTexturePointer()));
      glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      VNCServerLinux_MakeGLCurrent(ctx, false);
      VNCServerLinux_LockGL();
      VNCServerLinux_DestroyGLCtx(&ctx);
      VNCServerLinux_UnlockGL();
      return pixels;
   }

   vnctest::Settings settings_;
   XvfbServer xvfb_;
   std::shared_ptr<HardwareContext> context_;
};

std::shared_ptr<FrameEvent> noiseFrame(const std::vector<TopologyRect> &rects, uint64_t seed)
{
   auto reader = CreateSynchronousReader(CreateNoiseSource(rects, seed, 1));
   reader->Read();
   return std::static_pointer_cast<FrameEvent>(reader->Read());
}

TEST_F(UploaderTest, TexturesHoldTheFramesPixels)
{
   auto frame = noiseFrame({{0, 0, 37, 11}, {37, 0, 101, 64}}, 5);
   auto uploader = context_->CreateHardwareUploader(nullptr);
   auto uploaded = uploader->Upload(*frame);
   ASSERT_EQ(uploaded->dirtyScreens.size(), 2u);
   EXPECT_EQ(frame->dirtyScreens[0].texture, nullptr) << "the given frame changed";
   for (const FrameDirtyScreen &d : uploaded->dirtyScreens) {
      ASSERT_NE(d.texture, nullptr);
      EXPECT_EQ(d.pixels, frame->dirtyScreens[static_cast<size_t>(d.screen)].pixels);
      std::vector<uint8_t> back = readBack(*d.texture, d.stride / 4, d.height);
      EXPECT_EQ(memcmp(back.data(), d.pixels.get(), back.size()), 0) << d.screen;
   }
   // A frame whose screens all have textures needs no GL call and comes back equal.
   auto again = uploader->Upload(*uploaded);
   EXPECT_EQ(again->dirtyScreens[1].texture, uploaded->dirtyScreens[1].texture);
   EXPECT_EQ(GetTexturePoolCounts(*context_).madeNames, 3u);
}

TEST_F(UploaderTest, PoolMakesNamesOnDemandAndReusesThemInOrder)
{
   EXPECT_EQ(GetTexturePoolCounts(*context_).freeNames, 3u);
   auto frame = noiseFrame({{0, 0, 8, 8}, {8, 0, 16, 8}, {16, 0, 24, 8}, {24, 0, 32, 8}}, 2);
   auto uploader = context_->CreateHardwareUploader(nullptr);
   std::vector<GLuint> names;
   {
      auto uploaded = uploader->Upload(*frame);
      for (const FrameDirtyScreen &d : uploaded->dirtyScreens) {
         names.push_back(*static_cast<GLuint *>(d.texture->GetTexturePointer()));
      }
      EXPECT_EQ(GetTexturePoolCounts(*context_).madeNames, 4u);
      EXPECT_EQ(GetTexturePoolCounts(*context_).freeNames, 0u);
   }
   EXPECT_EQ(GetTexturePoolCounts(*context_).freeNames, 4u);
   // Screens without pixels still get a texture of stride / 4 x height.
   auto empty = std::make_shared<FrameEvent>();
   empty->dirtyScreens.resize(1);
   empty->dirtyScreens[0].stride = 16;
   empty->dirtyScreens[0].height = 2;
   auto uploaded = uploader->Upload(*empty);
   ASSERT_NE(uploaded->dirtyScreens[0].texture, nullptr);
   EXPECT_EQ(*static_cast<GLuint *>(uploaded->dirtyScreens[0].texture->GetTexturePointer()),
             names[0]);
}

TEST_F(UploaderTest, ReaderUploadsWhileOtherThreadsRecapture)
{
   ReplayReaderOptions options;
   options.readerKind = 1;
   auto reader = CreateReplayReader(options, CreateNoiseSource({{0, 0, 64, 48}}, 3, 40));
   reader->SetHardwareContext(context_);
   reader->SetCaptureRequestTypes(true, true);
   auto plain = noiseFrame({{0, 0, 32, 32}}, 4);
   std::thread recapture([&] {
      for (int i = 0; i < 40; i++) {
         auto frame = reader->Recapture(false, true, *plain);
         ASSERT_NE(frame, nullptr);
         ASSERT_NE(frame->dirtyScreens[0].texture, nullptr);
      }
   });
   int frames = 0;
   while (auto e = reader->Read()) {
      if (e->type == EventType::Frame) {
         EXPECT_NE(static_cast<FrameEvent &>(*e).dirtyScreens[0].texture, nullptr);
         frames++;
      }
   }
   recapture.join();
   EXPECT_EQ(frames, 40);
}

TEST_F(UploaderTest, BackendMapsTexturesForCaptureTypeOne)
{
   replaytest::ReplayHarness h;
   h.init(ReplayRecord(kReplayLockstep).paths({"noise"}).rects({{0, 0, 48, 32}}));
   int32_t flag = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_GPU, nullptr, &flag));
   EXPECT_EQ(flag, 1);
   h.os.PrimaryConnectionCreated(nullptr, 0);
   ASSERT_TRUE(h.waitForNote(VNC_SERVEROS_TOPOLOGY_CHANGED));
   std::vector<VNCServerOSScreen> screens = h.syncTopology();
   ASSERT_TRUE(h.waitForNote(1 | VNC_SERVEROS_CAPTURE_TYPE_ONE));
   std::vector<replaytest::Mapped> m = h.capture(screens, VNC_SERVEROS_CAPTURE_GPU);
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0].screen.strideOrTarget, 0xDE1u);
   ASSERT_NE(m[0].screen.pixels, nullptr);
   ASSERT_NE(m[0].screen.glContext, nullptr);
   h.unmapAll(1, VNC_SERVEROS_CAPTURE_GPU);
   h.exit();
}

} // namespace
