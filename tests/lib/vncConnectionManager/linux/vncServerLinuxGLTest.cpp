// The display server's GL contexts on a private Xvfb: a child context sees its parent's
// textures, holds the parent alive, and reference counts change safely from several threads.

#include "vncServerLinuxGL.h"

#include "vncTestSupport.h"
#include "xvfbServer.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class GLContextTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (xvfb_.display().empty()) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      Preference_SetFromString(("mks.x.displayStringOverride=" + xvfb_.display()).c_str(), true);
   }

   vnctest::Settings settings_;
   XvfbServer xvfb_;
};

TEST_F(GLContextTest, ChildSeesParentTexturesAndKeepsParentAlive)
{
   VNCServerLinuxGLCtx *parent = VNCServerLinux_NewGLCtx(nullptr);
   ASSERT_NE(parent, nullptr);
   ASSERT_TRUE(VNCServerLinux_MakeGLCurrent(parent, true));
   const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
   GLuint texture = 0;
   glGenTextures(1, &texture);
   glBindTexture(GL_TEXTURE_2D, texture);
   glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
   glFinish();
   ASSERT_TRUE(VNCServerLinux_MakeGLCurrent(parent, false));

   VNCServerLinuxGLCtx *child = VNCServerLinux_NewGLCtx(parent);
   ASSERT_NE(child, nullptr);
   // The caller's reference goes; the child's keeps the parent and its objects.
   VNCServerLinux_DestroyGLCtx(&parent);
   EXPECT_EQ(parent, nullptr);
   ASSERT_TRUE(VNCServerLinux_MakeGLCurrent(child, true));
   std::vector<uint8_t> back(pixels.size(), 0);
   glBindTexture(GL_TEXTURE_2D, texture);
   glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
   EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
   EXPECT_EQ(back, pixels);
   ASSERT_TRUE(VNCServerLinux_MakeGLCurrent(child, false));
   VNCServerLinux_DestroyGLCtx(&child);
   EXPECT_EQ(child, nullptr);
}

TEST_F(GLContextTest, NullContextsAreRefusedOrIgnored)
{
   EXPECT_FALSE(VNCServerLinux_MakeGLCurrent(nullptr, true));
   EXPECT_FALSE(VNCServerLinux_MakeGLCurrent(nullptr, false));
   EXPECT_EQ(VNCServerLinux_RefCountGL(nullptr), nullptr);
   VNCServerLinuxGLCtx *none = nullptr;
   VNCServerLinux_DestroyGLCtx(&none);
   VNCServerLinux_DestroyGLCtx(nullptr);
   VNCServerLinux_LockGL();
   VNCServerLinux_UnlockGL();
}

TEST_F(GLContextTest, ReferencesFromManyThreads)
{
   VNCServerLinuxGLCtx *context = VNCServerLinux_NewGLCtx(nullptr);
   ASSERT_NE(context, nullptr);
   constexpr int kThreads = 8;
   constexpr int kRounds = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([context] {
         for (int i = 0; i < kRounds; i++) {
            VNCServerLinuxGLCtx *held = VNCServerLinux_RefCountGL(context);
            VNCServerLinux_DestroyGLCtx(&held);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   // Still alive on the creator's reference.
   EXPECT_TRUE(VNCServerLinux_MakeGLCurrent(context, true));
   EXPECT_TRUE(VNCServerLinux_MakeGLCurrent(context, false));
   VNCServerLinux_DestroyGLCtx(&context);
}

TEST(GLContextDeathTest, DisplayThatCannotBeOpenedStops)
{
   vnctest::Settings settings;
   Preference_SetFromString("mks.x.displayStringOverride=/nonexistent/socket:0", true);
   EXPECT_DEATH(VNCServerLinux_NewGLCtx(nullptr), "Cannot open display!");
}

} // namespace
