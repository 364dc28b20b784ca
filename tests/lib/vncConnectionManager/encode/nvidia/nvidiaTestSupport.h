// Helpers of the NVIDIA encoder tests: the script and call log of the driver stand-ins (found by
// the loader through LD_LIBRARY_PATH, which ctest sets per test program), and an X display with
// a GL context of the test's own that plays the capture's part.

#pragma once

#include "vncEncodeManager.h"
#include "vncServerLinuxGL.h"
#include "vncTestSupport.h"
#include "xvfbServer.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nvtest {

// A private directory with the stand-ins' script and call log.
class FakeNvidia {
 public:
   FakeNvidia()
   {
      char tmpl[] = "/tmp/vlkNvFakeXXXXXX";
      dir_ = mkdtemp(tmpl);
      setenv("VLK_FAKE_NVIDIA_SCRIPT", (dir_ + "/script.json").c_str(), 1);
      setenv("VLK_FAKE_NVIDIA_LOG", (dir_ + "/calls.jsonl").c_str(), 1);
   }
   ~FakeNvidia()
   {
      unsetenv("VLK_FAKE_NVIDIA_SCRIPT");
      unsetenv("VLK_FAKE_NVIDIA_LOG");
      EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
   }
   FakeNvidia(const FakeNvidia &) = delete;
   FakeNvidia &operator=(const FakeNvidia &) = delete;

   // Replaces the script (a JSON object text); a new file, so the stand-ins notice the change.
   void script(const std::string &json)
   {
      const std::string tmp = dir_ + "/script.tmp";
      std::ofstream(tmp) << json;
      ASSERT_EQ(rename(tmp.c_str(), (dir_ + "/script.json").c_str()), 0);
   }

   // Every logged call so far, optionally only those of one library and entry point.
   std::vector<Json::Value> calls(const std::string &lib = "", const std::string &call = "") const
   {
      std::vector<Json::Value> out;
      std::ifstream in(dir_ + "/calls.jsonl");
      std::string line;
      Json::CharReaderBuilder builder;
      while (std::getline(in, line)) {
         Json::Value v;
         std::string errors;
         std::istringstream text(line);
         EXPECT_TRUE(Json::parseFromStream(builder, text, &v, &errors)) << line;
         if ((lib.empty() || v["lib"].asString() == lib) &&
             (call.empty() || v["call"].asString() == call)) {
            out.push_back(v);
         }
      }
      return out;
   }
   size_t count(const std::string &lib, const std::string &call) const
   {
      return calls(lib, call).size();
   }
   // Forgets the calls logged so far.
   void clearCalls() { std::ofstream(dir_ + "/calls.jsonl", std::ios::trunc); }

 private:
   std::string dir_;
};

// The encode-manager lock, a private preference store and the log, as every encoder test needs.
class EncoderEnvironment {
 public:
   EncoderEnvironment() { VNCEncodeManager_PowerOn(); }
   ~EncoderEnvironment()
   {
      // A failed case shows what the code logged.
      if (::testing::Test::HasFailure()) {
         for (const std::string &line : logs.texts()) {
            fprintf(stderr, "log: %s\n", line.c_str());
         }
      }
      VNCEncodeManager_PowerOff();
   }
   EncoderEnvironment(const EncoderEnvironment &) = delete;
   EncoderEnvironment &operator=(const EncoderEnvironment &) = delete;

   vnctest::Settings settings;
   vnctest::LogLines logs;
   FakeNvidia fake;
};

// An Xvfb display named to the GL helpers by "mks.x.displayStringOverride".
class GLDisplay {
 public:
   GLDisplay()
   {
      if (!xvfb_.display().empty()) {
         Preference_SetFromString(("mks.x.displayStringOverride=" + xvfb_.display()).c_str(), true);
      }
   }
   bool ok() const { return !xvfb_.display().empty(); }

 private:
   XvfbServer xvfb_;
};

// The capture's GL context with one RGBA texture of the given size.
class CaptureTexture {
 public:
   CaptureTexture(int width, int height) : width_(width), height_(height)
   {
      context_ = VNCServerLinux_NewGLCtx(nullptr);
      if (context_ == nullptr || !VNCServerLinux_MakeGLCurrent(context_, true)) {
         return;
      }
      glx_ = glXGetCurrentContext();
      glGenTextures(1, &texture_);
      fill(0);
   }
   ~CaptureTexture()
   {
      if (context_ != nullptr) {
         VNCServerLinux_MakeGLCurrent(context_, true);
         glDeleteTextures(1, &texture_);
         VNCServerLinux_MakeGLCurrent(context_, false);
         VNCServerLinux_DestroyGLCtx(&context_);
      }
   }
   CaptureTexture(const CaptureTexture &) = delete;
   CaptureTexture &operator=(const CaptureTexture &) = delete;

   // Draws a picture that depends on seed (bars and a moving square) into the texture; the
   // capture context stays current on this thread afterwards.
   void fill(int seed)
   {
      pixels_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
      for (int y = 0; y < height_; y++) {
         for (int x = 0; x < width_; x++) {
            uint8_t *p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 4];
            const bool square =
                x >= seed * 8 % width_ && x < seed * 8 % width_ + 32 && y >= 16 && y < 48;
            p[0] = square ? 250 : static_cast<uint8_t>(x * 255 / width_);
            p[1] = square ? 250 : static_cast<uint8_t>(y * 255 / height_);
            p[2] = static_cast<uint8_t>((x / 32 + y / 32) % 2 ? 200 : 40);
            p[3] = 255;
         }
      }
      VNCServerLinux_MakeGLCurrent(context_, true);
      glBindTexture(GL_TEXTURE_2D, texture_);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   pixels_.data());
      glFinish();
   }

   bool ok() const { return context_ != nullptr && texture_ != 0; }
   int width() const { return width_; }
   int height() const { return height_; }
   VNCServerLinuxGLCtx *context() const { return context_; }
   GLXContext glx() const { return glx_; }
   GLuint texture() const { return texture_; }
   const std::vector<uint8_t> &pixels() const { return pixels_; }

 private:
   int width_;
   int height_;
   VNCServerLinuxGLCtx *context_ = nullptr;
   GLXContext glx_ = nullptr;
   GLuint texture_ = 0;
   std::vector<uint8_t> pixels_;
};

// The stand-in's form of a GLX context in its call log.
inline std::string hexContext(GLXContext context)
{
   char text[16];
   snprintf(text, sizeof text, "0x%08x",
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
   return text;
}

// Three more textures of the capture's size in its context, each name in storage of its own (as
// the capture keeps its texture records).
class CaptureTextures {
 public:
   explicit CaptureTextures(CaptureTexture &capture) : capture_(capture)
   {
      VNCServerLinux_MakeGLCurrent(capture.context(), true);
      glGenTextures(3, names);
      for (int i = 0; i < 3; i++) {
         capture.fill(10 * (i + 1));
         pixels_[i] = capture.pixels();
         glBindTexture(GL_TEXTURE_2D, names[i]);
         glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, capture.width(), capture.height(), 0, GL_RGBA,
                      GL_UNSIGNED_BYTE, pixels_[i].data());
      }
      glFinish();
   }
   ~CaptureTextures()
   {
      VNCServerLinux_MakeGLCurrent(capture_.context(), true);
      glDeleteTextures(3, names);
   }
   CaptureTextures(const CaptureTextures &) = delete;
   CaptureTextures &operator=(const CaptureTextures &) = delete;

   // The checksum the stand-in logs for texture i.
   uint32_t crc(int i) const
   {
      return static_cast<uint32_t>(
          crc32(0, pixels_[i].data(), static_cast<uInt>(pixels_[i].size())));
   }

   GLuint names[3] = {};

 private:
   CaptureTexture &capture_;
   std::vector<uint8_t> pixels_[3];
};

} // namespace nvtest
