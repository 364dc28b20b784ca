// The protocol tables and utilities: the encoding table and its predicates, message and status
// names, the pixel format, cursor copies and comparisons, and the CPU-load controller.

#include "vncUtil.h"
#include "vncError.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST(VNCUtilEncodings, EveryBitRoundTripsAndRowsAreDistinct)
{
   std::set<int32_t> numbers;
   std::set<std::string> names;
   for (uint32_t bit = 0; bit < VNC_CAP_COUNT; bit++) {
      int32_t encoding = 0;
      const char *name = nullptr;
      const char *returned = VNCUtil_CapBitInfo(bit, &encoding, &name);
      ASSERT_NE(returned, nullptr);
      EXPECT_STREQ(returned, name);
      EXPECT_EQ(VNCUtil_EncodingToCapBit(encoding), bit);
      EXPECT_STREQ(VNCUtil_EncodingToString(encoding), name);
      numbers.insert(encoding);
      names.insert(name);
   }
   EXPECT_EQ(numbers.size(), 43u);
   EXPECT_EQ(names.size(), 43u);
}

TEST(VNCUtilEncodings, SelectedRows)
{
   struct Row {
      uint32_t bit;
      int32_t encoding;
      const char *name;
   };
   const Row rows[] = {
       {0, 0, "RawRect"},
       {3, -260, "TightPNGRect"},
       {6, -224, "LastRect"},
       {9, 0x4b4c5614, "H264Rect"},
       {11, 0x4b4c5683, "FlarnCodecRect"},
       {15, 0x4b4c567f, "UpdateCache"},
       {19, 0x4b4c567d, "PNGCursor"},
       {27, 0x4b4c5684, "ClientInitializedCap"},
       {30, 0x4b4c5687, "TopologyChange2"},
       {31, 0x4b4c5686, "ActiveRegion"},
       {42, 0x4b4c5681, "H264Multimon"},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      int32_t encoding = 0;
      EXPECT_STREQ(VNCUtil_CapBitInfo(r.bit, &encoding, nullptr), r.name);
      EXPECT_EQ(encoding, r.encoding);
   }
   for (uint32_t q = 0; q < 10; q++) {
      int32_t encoding = 0;
      const char *name = VNCUtil_CapBitInfo(32 + q, &encoding, nullptr);
      EXPECT_EQ(encoding, -32 + (int32_t)q);
      EXPECT_EQ(std::string(name), "TightQuality-" + std::to_string(q));
   }
}

TEST(VNCUtilEncodings, UnknownEncodingsAndBits)
{
   EXPECT_EQ(VNCUtil_EncodingToCapBit(5), 43u);
   EXPECT_STREQ(VNCUtil_EncodingToString(5), "[UNKNOWN]");
   EXPECT_EQ(VNCUtil_EncodingToCapBit(-33), 43u);
   int32_t encoding = 77;
   const char *name = "untouched";
   EXPECT_EQ(VNCUtil_CapBitInfo(43, &encoding, &name), nullptr);
   EXPECT_EQ(VNCUtil_CapBitInfo(0xFFFFFFFFu, &encoding, &name), nullptr);
   EXPECT_EQ(encoding, 77);
   EXPECT_STREQ(name, "untouched");
}

TEST(VNCUtilEncodings, Predicates)
{
   struct Case {
      int32_t encoding;
      bool rect;
      bool velkor;
      bool cursor;
      const char *codec;
   };
   const Case cases[] = {
       {0, true, false, false, "[UNKNOWN]"},
       {1, false, false, false, "[UNKNOWN]"}, // CopyRect is not a rectangle encoding here
       {2, true, false, false, "[UNKNOWN]"},
       {7, true, false, false, "[UNKNOWN]"},
       {17, true, false, false, "[UNKNOWN]"},
       {18, false, false, false, "[UNKNOWN]"},
       {-260, false, false, false, "Adaptive"},
       {0x4b4c5600, false, true, false, "Adaptive"},
       {0x4b4c5613, true, true, false, "Adaptive"},
       {0x4b4c5614, true, true, false, "H264-HEVC"},
       {0x4b4c5619, true, false, false, "H264-HEVC"},
       {0x4b4c5618, true, true, false, "[UNKNOWN]"},
       {0x4b4c5683, false, false, false, "Flarn"},
       {0x4b4c567f, false, false, false, "[UNKNOWN]"},
       {0x4b4c5664, false, true, true, "[UNKNOWN]"},
       {0x4b4c5665, false, true, true, "[UNKNOWN]"},
       {0x4b4c5666, false, true, true, "[UNKNOWN]"},
       {0x4b4c5669, false, true, false, "[UNKNOWN]"},
       {0x4b4c566a, false, false, false, "[UNKNOWN]"},
       {0x4b4c5672, false, true, false, "[UNKNOWN]"},
       {0x4b4c567b, false, false, false, "[UNKNOWN]"},
       {0x4b4c567a, false, true, false, "[UNKNOWN]"},
       {0x4b4c567c, false, true, false, "[UNKNOWN]"},
       {0x4b4c5680, false, true, false, "[UNKNOWN]"},
       {0x4b4c5682, false, true, false, "[UNKNOWN]"},
       {0x4b4c5687, false, false, false, "[UNKNOWN]"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.encoding);
      EXPECT_EQ(VNCUtil_IsRectEncoding(c.encoding), c.rect);
      EXPECT_EQ(VNCUtil_IsVelkorEncoding(c.encoding), c.velkor);
      EXPECT_EQ(VNCUtil_IsVelkorCursorEncoding(c.encoding), c.cursor);
      EXPECT_STREQ(VNCUtil_EncodingRectToCodec(c.encoding), c.codec);
   }
}

TEST(VNCUtilMessages, Names)
{
   struct Case {
      const char *(*fn)(uint32_t);
      uint32_t id;
      const char *name;
   };
   const Case cases[] = {
       {VNCUtil_ClientMessageIDToString, 0, "SetPixelFormat"},
       {VNCUtil_ClientMessageIDToString, 6, "ClientCutText"},
       {VNCUtil_ClientMessageIDToString, 127, "VLKCliMessage"},
       {VNCUtil_ClientMessageIDToString, 7, "[UNKNOWN]"},
       {VNCUtil_ClientMessageIDToString, 0x100, "[UNKNOWN]"},
       {VNCUtil_ServerMessageIDToString, 0, "FramebufferUpdate"},
       {VNCUtil_ServerMessageIDToString, 3, "ServerCutText"},
       {VNCUtil_ServerMessageIDToString, 127, "VLKSrvMessage"},
       {VNCUtil_ServerMessageIDToString, 4, "[UNKNOWN]"},
       {VNCVLKUtil_ClientMessageIDToString, 0, "VLKKeyEventID"},
       {VNCVLKUtil_ClientMessageIDToString, 0x101, "VLKPointerEventID"},
       {VNCVLKUtil_ClientMessageIDToString, 8, "[UNKNOWN]"},
       {VNCVLKUtil_ClientMessageIDToString, 17, "VNCVLKUnifiedCapsFromClientID"},
       {VNCVLKUtil_ClientMessageIDToString, 19, "[UNKNOWN]"},
       {VNCVLKUtil_ClientMessageIDToString, 21, "VLKPenEventID"},
       {VNCVLKUtil_ServerMessageIDToString, 2, "[UNKNOWN]"},
       {VNCVLKUtil_ServerMessageIDToString, 7, "VLKSessionCloseNotificationFromServerID"},
       {VNCVLKUtil_ServerMessageIDToString, 14, "VNCVLKAudioDataIDMulti"},
       {VNCVLKUtil_ServerMessageIDToString, 0x311, "VNCVLKWindowStatusID"},
       {VNCVLKUtil_ServerMessageIDToString, 18, "[UNKNOWN]"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_STREQ(c.fn(c.id), c.name);
   }
}

TEST(VNCUtilErrors, Texts)
{
   EXPECT_STREQ(VNCErrorToString(VNC_SUCCESS), "Success");
   EXPECT_STREQ(VNCErrorToString(207), "VNC Message had bad size");
   EXPECT_STREQ(VNCErrorToString(215), "The network request was too large");
   EXPECT_STREQ(VNCErrorToString(231), "Invalid pen event data");
   EXPECT_STREQ(VNCErrorToString(227), "Hardware encode failed, will try software");
   for (int32_t code : {0, 185, 187, 199, 201, 202, 204, 205, 206, 210, 228, 232, -1}) {
      EXPECT_STREQ(VNCErrorToString(code), "Unknown error") << code;
   }
}

TEST(VNCUtilPixelFormat, FillIsTheWireFormAndValidates)
{
   VNCPixelFormat format;
   memset(&format, 0xee, sizeof format);
   VNCUtil_FillPixelFormat(&format);
   static_assert(sizeof(VNCPixelFormat) == 16, "the wire record");
   const uint8_t wire[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
   EXPECT_EQ(memcmp(&format, wire, 16), 0);
   EXPECT_TRUE(VNCUtil_ValidatePixelFormat(&format));

   struct Case {
      uint8_t bpp, depth, bigEndian, trueColor;
      bool valid;
   };
   const Case cases[] = {
       {32, 32, 0, 1, true},  {32, 24, 1, 1, true},  {32, 16, 0, 1, false}, {16, 16, 0, 1, false},
       {32, 24, 2, 1, false}, {32, 24, 0, 0, false}, {8, 8, 0, 1, false},   {24, 24, 0, 1, false},
   };
   for (const Case &c : cases) {
      VNCPixelFormat f = format;
      f.bitsPerPixel = c.bpp;
      f.depth = c.depth;
      f.bigEndian = c.bigEndian;
      f.trueColor = c.trueColor;
      f.redMaxBE = htons(31); // maxima and shifts are not checked
      f.blueShift = 200;
      EXPECT_EQ(VNCUtil_ValidatePixelFormat(&f), c.valid)
          << (int)c.bpp << "/" << (int)c.depth << "/" << (int)c.bigEndian;
   }
}

// Cursors built with malloc'd planes filled with a pattern.
MKSCursor *makeCursor(uint32_t kind, uint32_t w, uint32_t h, uint32_t hotX, uint32_t hotY,
                      uint8_t seed)
{
   auto *c = static_cast<MKSCursor *>(calloc(1, sizeof(MKSCursor)));
   c->kind = kind;
   c->width = w;
   c->height = h;
   c->hotX = hotX;
   c->hotY = hotY;
   const size_t bytes = (size_t)4 * w * h;
   auto fill = [&](uint8_t salt) {
      auto *p = static_cast<uint8_t *>(malloc(bytes == 0 ? 1 : bytes));
      for (size_t i = 0; i < bytes; i++) {
         p[i] = (uint8_t)(seed + salt + i);
      }
      return p;
   };
   if (kind == MKS_CURSOR_ALPHA) {
      c->alphaImage = reinterpret_cast<uint32_t *>(fill(0));
   } else {
      c->maskDepth = 24;
      c->imageBpp = 32;
      c->andMask = fill(1);
      c->xorImage = fill(2);
   }
   return c;
}

TEST(VNCUtilCursor, CopyIsDeepAndHoldsTheHotSpot)
{
   for (uint32_t kind : {MKS_CURSOR_MASK, MKS_CURSOR_ALPHA}) {
      SCOPED_TRACE(kind);
      MKSCursor *src = makeCursor(kind, 32, 32, 100, 7, 3);
      MKSCursor *old = makeCursor(MKS_CURSOR_ALPHA, 2, 2, 0, 0, 9);
      MKSCursor *dst = old; // freed by the copy (ASan sees a leak or a double free otherwise)
      VNCUtil_CopyMKSCursor(src, &dst);
      ASSERT_NE(dst, nullptr);
      EXPECT_EQ(dst->hotX, 31u);
      EXPECT_EQ(dst->hotY, 7u);
      EXPECT_FALSE(VNCUtil_CompareMKSCursor(src, dst)) << "the hot spot differs";
      src->hotX = 31;
      EXPECT_TRUE(VNCUtil_CompareMKSCursor(src, dst));
      if (kind == MKS_CURSOR_MASK) {
         EXPECT_NE(dst->andMask, src->andMask);
         dst->xorImage[4095] ^= 1;
      } else {
         EXPECT_NE(dst->alphaImage, src->alphaImage);
         dst->alphaImage[1023] ^= 1;
      }
      EXPECT_FALSE(VNCUtil_CompareMKSCursor(src, dst)) << "pixels differ";

      VNCUtil_CopyMKSCursor(dst, &dst); // over itself
      ASSERT_NE(dst, nullptr);
      EXPECT_EQ(dst->width, 32u);
      VNCUtil_FreeMKSCursor(src);
      VNCUtil_FreeMKSCursor(dst);
   }
}

TEST(VNCUtilCursor, CopyOfNothingLeavesNull)
{
   MKSCursor *dst = makeCursor(MKS_CURSOR_MASK, 4, 4, 0, 0, 1);
   MKSCursor *empty = makeCursor(MKS_CURSOR_MASK, 0, 16, 0, 0, 1);
   VNCUtil_CopyMKSCursor(empty, &dst);
   EXPECT_EQ(dst, nullptr);
   dst = makeCursor(MKS_CURSOR_ALPHA, 4, 4, 0, 0, 1);
   VNCUtil_CopyMKSCursor(nullptr, &dst);
   EXPECT_EQ(dst, nullptr);
   VNCUtil_FreeMKSCursor(empty);
   VNCUtil_FreeMKSCursor(nullptr);
}

TEST(VNCUtilCursor, Compare)
{
   MKSCursor *a = makeCursor(MKS_CURSOR_MASK, 8, 8, 1, 1, 5);
   MKSCursor *b = makeCursor(MKS_CURSOR_MASK, 8, 8, 1, 1, 5);
   MKSCursor *alpha = makeCursor(MKS_CURSOR_ALPHA, 8, 8, 1, 1, 5);
   MKSCursor *wider = makeCursor(MKS_CURSOR_MASK, 9, 8, 1, 1, 5);
   EXPECT_TRUE(VNCUtil_CompareMKSCursor(a, a));
   EXPECT_TRUE(VNCUtil_CompareMKSCursor(nullptr, nullptr));
   EXPECT_TRUE(VNCUtil_CompareMKSCursor(a, b));
   EXPECT_FALSE(VNCUtil_CompareMKSCursor(a, nullptr));
   EXPECT_FALSE(VNCUtil_CompareMKSCursor(nullptr, b));
   EXPECT_FALSE(VNCUtil_CompareMKSCursor(a, alpha));
   EXPECT_FALSE(VNCUtil_CompareMKSCursor(a, wider));
   b->andMask[0] ^= 0x80;
   EXPECT_FALSE(VNCUtil_CompareMKSCursor(a, b)) << "the AND mask differs";
   for (MKSCursor *c : {a, b, alpha, wider}) {
      VNCUtil_FreeMKSCursor(c);
   }
}

TEST(VNCUtilCursorDeathTest, MisuseStops)
{
   MKSCursor *bad = makeCursor(MKS_CURSOR_MASK, 4, 4, 0, 0, 1);
   bad->maskDepth = 16;
   MKSCursor *dst = nullptr;
   EXPECT_DEATH(VNCUtil_CopyMKSCursor(bad, &dst), "VERIFY lib/vnc/vncUtil");
   EXPECT_TRUE(VNCUtil_CompareMKSCursor(bad, bad)) << "the same record compares without checks";
   MKSCursor *good = makeCursor(MKS_CURSOR_MASK, 4, 4, 0, 0, 1);
   EXPECT_DEATH(VNCUtil_CompareMKSCursor(bad, good), "VERIFY lib/vnc/vncUtil");
   MKSCursor *planar = makeCursor(MKS_CURSOR_PLANAR, 4, 4, 0, 0, 1);
   MKSCursor *planar2 = makeCursor(MKS_CURSOR_PLANAR, 4, 4, 0, 0, 1);
   EXPECT_DEATH(VNCUtil_CopyMKSCursor(planar, &dst), "NOT_IMPLEMENTED lib/vnc/vncUtil");
   EXPECT_DEATH(VNCUtil_CompareMKSCursor(planar, planar2), "NOT_IMPLEMENTED lib/vnc/vncUtil");
   EXPECT_DEATH(VNCUtil_SystemCPUTime(), "NOT_IMPLEMENTED lib/vnc/vncUtil");
   for (MKSCursor *c : {bad, good, planar, planar2}) {
      VNCUtil_FreeMKSCursor(c);
   }
}

TEST(VNCUtilCpu, ProcessTimeGrowsWithWork)
{
   const double before = VNCUtil_ProcessCPUTime();
   volatile double sink = 0;
   while (VNCUtil_ProcessCPUTime() - before < 0.02) {
      for (int i = 0; i < 10000; i++) {
         sink = sink + i;
      }
   }
   EXPECT_GE(VNCUtil_ProcessCPUTime() - before, 0.02);
}

// The controller fed with loads: own and all processes' shares of a four-processor machine.
struct Feed {
   VNCCpuController c{};
   double now = 100.0;
   double proc = 0.0;
   double sys = 0.0;
   double step(double own, double all, double dt = 1.0, double maxLoad = 0.5, double minLoad = 0.1,
               double maxFps = 60.0)
   {
      now += dt;
      proc += own * 4 * dt;
      sys += all * 4 * dt;
      return VNCUtil_UpdateCpuControllerFPS(&c, 4, maxLoad, minLoad, maxFps, now, proc, sys);
   }
};

TEST(VNCUtilCpuController, FirstUpdateAndDegenerateIntervals)
{
   Feed f;
   EXPECT_EQ(f.step(0.0, 0.0), 2.0) << "a zeroed controller starts at 2 frames per second";
   EXPECT_EQ(f.c.setPoint, 0.5);
   EXPECT_EQ(f.c.lastUpdateTime, f.now);
   const VNCCpuController before = f.c;
   EXPECT_EQ(VNCUtil_UpdateCpuControllerFPS(&f.c, 4, 0.5, 0.1, 60, f.now, 0, 0), 0.0);
   EXPECT_EQ(VNCUtil_UpdateCpuControllerFPS(&f.c, 4, 0.5, 0.1, 60, f.now - 1, 0, 0), 0.0);
   EXPECT_EQ(VNCUtil_UpdateCpuControllerFPS(&f.c, 0, 0.5, 0.1, 60, f.now + 1, 0, 0), 0.0);
   EXPECT_EQ(memcmp(&before, &f.c, sizeof before), 0) << "nothing changed";
}

TEST(VNCUtilCpuController, BusyMachineLimitsThenReleasesAfterTwentySeconds)
{
   Feed f;
   f.step(0.0, 0.0);
   // Idle: the rate climbs to the cap.
   double fps = 0;
   for (int i = 0; i < 200; i++) {
      fps = f.step(0.05, 0.05);
   }
   EXPECT_EQ(fps, 60.0);
   EXPECT_EQ(f.c.limiting, 0);

   // The process alone uses 60 % of the machine.
   f.step(0.6, 0.6);
   EXPECT_EQ(f.c.limiting, 1);
   EXPECT_DOUBLE_EQ(f.c.setPoint, 0.405);
   const double limitedAt = f.now;
   EXPECT_EQ(f.c.limitChangeTime, limitedAt);
   double prev = f.c.fps;
   for (int i = 0; i < 5; i++) {
      fps = f.step(0.6, 0.6);
      EXPECT_LT(fps, prev) << "the rate falls while over the set point";
      prev = fps;
   }

   // Load drops under the release thresholds: limited until 20 s pass without a change.
   for (int i = 0; i < 10; i++) {
      f.step(0.2, 0.2);
      EXPECT_EQ(f.c.limiting, 1);
   }
   for (int i = 0; i < 15 && f.c.limiting; i++) {
      f.step(0.2, 0.2);
   }
   EXPECT_EQ(f.c.limiting, 0);
   EXPECT_GT(f.now - f.c.limitChangeTime, 20.0);
   EXPECT_EQ(f.c.setPoint, 0.5) << "raised again up to maxLoad";
}

TEST(VNCUtilCpuController, OthersCompetingLowerTheSetPointToTheMinimum)
{
   Feed f;
   f.step(0.0, 0.0);
   for (int i = 0; i < 30; i++) {
      f.step(0.3, 0.95); // others take 0.65 of the remaining 0.7: t = 0.93
   }
   EXPECT_EQ(f.c.limiting, 1);
   EXPECT_DOUBLE_EQ(f.c.setPoint, 0.1);
   EXPECT_EQ(f.c.fps, 2.0) << "held at the floor rate";
}

TEST(VNCUtilCpuController, MaxFpsCap)
{
   EXPECT_EQ(VNCUtil_GetCpuControllerMaxFPS(), 0u);
   VNCUtil_SetCpuControllerMaxFPS(24);
   EXPECT_EQ(VNCUtil_GetCpuControllerMaxFPS(), 24u);
   VNCUtil_SetCpuControllerMaxFPS(0);
   EXPECT_EQ(VNCUtil_GetCpuControllerMaxFPS(), 0u);
}

} // namespace
