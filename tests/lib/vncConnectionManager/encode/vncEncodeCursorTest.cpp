// Cursor updates of the encoder on a fake clock: the position ring, the shape rects in the
// client's best form (PNG bodies checked by decoding them and by pngcheck), cropping, the hidden
// cursor, the cursor cache with its store, recall, eviction and client messages, and the OS
// position: reported by rect or by message, rate-limited, warps told apart from moves that follow
// the client's own input, collaboration sessions relative to the first screen.

#include "encoderFixture.h"
#include "logCapture.h"
#include "peerCommand.h"
#include "vncDecodeHarness.h"

#include "imageUtil.h"
#include "rasterCursor.h"
#include "vncUtil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using enctest::Msg;

// ---- The position ring ----

TEST(CursorPosHistoryTest, FindRemoveTakesTheNearestAndEverythingOlder)
{
   const struct {
      const char *name;
      std::vector<VNCEncodeCursorPos> added;
      VNCEncodeCursorPos look;
      bool found;
      VNCEncodeCursorPos match;
      size_t left; // entries left after the look-up
   } cases[] = {
       {"Empty", {}, {0, 0}, false, {0, 0}, 0},
       {"Exact", {{1, 1}, {5, 5}, {9, 9}}, {5, 5}, true, {5, 5}, 1},
       {"Nearest", {{0, 0}, {20, 20}, {13, 10}}, {16, 16}, true, {20, 20}, 1},
       {"AtTheLimit", {{0, 0}}, {4, 6}, true, {0, 0}, 0},
       {"BeyondTheLimit", {{0, 0}}, {5, 6}, false, {0, 0}, 1},
       {"OldestOfEquals", {{0, 10}, {10, 0}}, {5, 5}, true, {0, 10}, 1},
       {"Negative", {{-30, -30}}, {-25, -28}, true, {-30, -30}, 0},
   };
   for (const auto &c : cases) {
      VNCEncodeCursorPosHistory h;
      VNCEncodeCursorPosHistory_Init(&h);
      for (const auto &p : c.added) {
         VNCEncodeCursorPosHistory_Add(&h, p);
      }
      VNCEncodeCursorPos out{-1, -1};
      EXPECT_EQ(VNCEncodeCursorPosHistory_FindRemove(&h, c.look, 10, &out), c.found) << c.name;
      if (c.found) {
         EXPECT_EQ(out.x, c.match.x) << c.name;
         EXPECT_EQ(out.y, c.match.y) << c.name;
      }
      size_t left = 0;
      while (VNCEncodeCursorPosHistory_FindRemove(&h, {0, 0}, 1 << 30, nullptr)) {
         left++;
      }
      EXPECT_EQ(left, c.left) << c.name;
   }
}

TEST(CursorPosHistoryTest, AFullRingDropsItsOldest)
{
   VNCEncodeCursorPosHistory h;
   VNCEncodeCursorPosHistory_Init(&h);
   for (int32_t i = 0; i < 300; i++) {
      VNCEncodeCursorPosHistory_Add(&h, {i * 100, 0});
   }
   VNCEncodeCursorPos last;
   ASSERT_TRUE(VNCEncodeCursorPosHistory_Last(&h, &last));
   EXPECT_EQ(last.x, 29900);
   EXPECT_FALSE(VNCEncodeCursorPosHistory_FindRemove(&h, {4400, 0}, 0, nullptr)); // dropped
   EXPECT_TRUE(VNCEncodeCursorPosHistory_FindRemove(&h, {4500, 0}, 0, nullptr));  // oldest kept
}

// ---- Shapes ----

// An alpha cursor: an opaque w x h block at (x0, y0) inside a size x size transparent square.
MKSCursor *AlphaCursor(uint32_t size, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                       uint32_t hotX, uint32_t hotY, uint32_t colour = 0xff2040a0)
{
   auto *c = static_cast<MKSCursor *>(calloc(1, sizeof(MKSCursor)));
   c->kind = MKS_CURSOR_ALPHA;
   c->width = size;
   c->height = size;
   c->hotX = hotX;
   c->hotY = hotY;
   c->alphaImage = static_cast<uint32_t *>(calloc(size * size, 4));
   for (uint32_t y = y0; y < y0 + h; y++) {
      for (uint32_t x = x0; x < x0 + w; x++) {
         c->alphaImage[y * size + x] = colour + x + 16 * y;
      }
   }
   return c;
}

// A mask cursor: white AND and black image (transparent) but for a black w x h block.
MKSCursor *MaskCursor(uint32_t size, uint32_t w, uint32_t h)
{
   auto *c = static_cast<MKSCursor *>(calloc(1, sizeof(MKSCursor)));
   c->kind = MKS_CURSOR_MASK;
   c->width = size;
   c->height = size;
   c->maskDepth = 24;
   c->imageBpp = 32;
   c->andMask = static_cast<uint8_t *>(malloc(size * size * 4));
   c->xorImage = static_cast<uint8_t *>(calloc(size * size, 4));
   memset(c->andMask, 0xff, size * size * 4);
   for (uint32_t y = 0; y < h; y++) {
      memset(c->andMask + (y * size) * 4, 0, w * 4);
   }
   return c;
}

struct Rect12 {
   uint16_t x, y, w, h;
   int32_t encoding;
   size_t body; // offset of the body in the buffer
};

std::vector<Rect12> Rects(const VNCEncodeBuf &buf, const std::vector<uint32_t> &bodyLens)
{
   std::vector<Rect12> out;
   size_t at = 4;
   for (uint32_t len : bodyLens) {
      std::vector<uint8_t> b(buf.data, buf.data + buf.used);
      Rect12 r{vnctest::be16(b, at),
               vnctest::be16(b, at + 2),
               vnctest::be16(b, at + 4),
               vnctest::be16(b, at + 6),
               static_cast<int32_t>(vnctest::be32(b, at + 8)),
               at + 12};
      out.push_back(r);
      at += 12 + len;
   }
   return out;
}

uint32_t LE32(const uint8_t *p)
{
   return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class CursorFixture : public enctest::EncoderFixture {
 protected:
   void SetUp() override
   {
      EncoderFixture::SetUp();
      VNCEncode_SetCursorVisibility(encoder, true);
   }
   void TearDown() override
   {
      FreeBufs();
      EncoderFixture::TearDown();
   }
   void Encodings(const std::vector<int32_t> &list)
   {
      VNCEncodeSetEncodings(encoder, list.data(), static_cast<uint32_t>(list.size()));
   }
   void Define(MKSCursor *c)
   {
      VNCEncode_DefineCursor(encoder, c);
      VNCUtil_FreeMKSCursor(c);
   }
   // One pump's cursor part into fresh buffers.
   void Update()
   {
      FreeBufs();
      buf = {static_cast<uint8_t *>(calloc(1, 4)), 0, 4, 4, 0x7fffffff};
      side = {nullptr, 0, 0, 0, 8192};
      VNCEncodeCursor_Update(encoder, &buf, &side);
   }
   // The cache messages of the last update: (op, hash).
   std::vector<std::pair<uint8_t, uint64_t>> CacheMessages() const
   {
      std::vector<std::pair<uint8_t, uint64_t>> out;
      for (uint32_t at = 0; at + 13 <= side.used; at += 13) {
         EXPECT_EQ(side.data[at], 127);
         EXPECT_EQ(side.data[at + 1], 5);
         uint64_t hash;
         memcpy(&hash, side.data + at + 5, 8);
         out.emplace_back(side.data[at + 4], hash);
      }
      EXPECT_EQ(side.rectCount, 0u);
      return out;
   }
   void FreeBufs()
   {
      free(buf.data);
      free(side.data);
      buf = {};
      side = {};
   }

   VNCEncodeBuf buf{};
   VNCEncodeBuf side{};
};

TEST_F(CursorFixture, PNGCursorCarriesTheWholeImage)
{
   Encodings({VNC_ENCODING_PNG_CURSOR, VNC_ENCODING_DEFINE_CURSOR, VNC_ENCODING_CURSOR});
   MKSCursor *c = AlphaCursor(32, 3, 4, 10, 12, 5, 7);
   MKSCursor *copy = RasterCursor_AllocCopy(c);
   Define(c);
   Update();
   ASSERT_EQ(buf.rectCount, 1u);
   const uint32_t len1 = LE32(buf.data + 16);
   const uint32_t len2 = LE32(buf.data + 20);
   const Rect12 r = Rects(buf, {8 + len1 + len2})[0];
   EXPECT_EQ(r.encoding, VNC_ENCODING_PNG_CURSOR);
   EXPECT_EQ(r.x, 5);
   EXPECT_EQ(r.y, 7);
   EXPECT_EQ(r.w, 1);           // the alpha form
   EXPECT_EQ(r.h, 0x10000 - 7); // the hot spot's y negated
   EXPECT_EQ(len2, 0u);
   EXPECT_EQ(buf.used, 4 + 12 + 8 + len1);
   ImageUtilImage image;
   ASSERT_TRUE(
       ImageUtil_ReadPNGBuffer(&image, buf.data + r.body + 8, len1, IMAGEUTIL_READ_WITH_ALPHA));
   ASSERT_EQ(image.width, 32u);
   ASSERT_EQ(image.height, 32u);
   for (uint32_t y = 0; y < 32; y++) {
      EXPECT_EQ(memcmp(image.data + y * image.bytesPerLine, copy->alphaImage + y * 32, 128), 0)
          << y;
   }
   ImageUtil_FreeImageData(&image);
   RasterCursor_Free(copy);

   // pngcheck agrees that the body is one sound PNG.
   char dir[] = "/tmp/vncEncodeCursorTest.XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   const std::string path = std::string(dir) + "/cursor.png";
   std::ofstream(path, std::ios::binary)
       .write(reinterpret_cast<const char *>(buf.data + r.body + 8), len1);
   const std::string out = peerOutput("pngcheck " + shellQuote(path) + " 2>&1");
   EXPECT_NE(out.find("OK"), std::string::npos) << out;
   EXPECT_NE(out.find("32x32"), std::string::npos) << out;
   peerOutput("rm -rf " + shellQuote(dir));
}

TEST_F(CursorFixture, MaskCursorAsPNGHasImageAndMask)
{
   Encodings({VNC_ENCODING_PNG_CURSOR});
   Define(MaskCursor(8, 3, 2));
   Update();
   ASSERT_EQ(buf.rectCount, 1u);
   const uint32_t len1 = LE32(buf.data + 16);
   const uint32_t len2 = LE32(buf.data + 20);
   EXPECT_EQ(vnctest::be16(std::vector<uint8_t>(buf.data, buf.data + 12), 8), 0); // mask form
   EXPECT_TRUE(ImageUtil_ValidatePNGBuffer(buf.data + 24, len1));
   EXPECT_TRUE(ImageUtil_ValidatePNGBuffer(buf.data + 24 + len1, len2));
   EXPECT_EQ(buf.used, 24 + len1 + len2);
}

struct CropCase {
   const char *name;
   uint32_t x0, y0, w, h, hotX, hotY;
   uint16_t width, height;
};

class CropTest : public CursorFixture, public ::testing::WithParamInterface<CropCase> {};

TEST_P(CropTest, DefineCursorIsCroppedToWhatShowsAndTheHotSpot)
{
   const CropCase &c = GetParam();
   Encodings({VNC_ENCODING_DEFINE_CURSOR, VNC_ENCODING_CURSOR});
   MKSCursor *cursor = AlphaCursor(32, c.x0, c.y0, c.w, c.h, c.hotX, c.hotY);
   MKSCursor *copy = RasterCursor_AllocCopy(cursor);
   Define(cursor);
   Update();
   const uint32_t body = 2 + c.width * c.height * 4;
   const Rect12 r = Rects(buf, {body})[0];
   EXPECT_EQ(r.encoding, VNC_ENCODING_DEFINE_CURSOR);
   EXPECT_EQ(r.w, c.width);
   EXPECT_EQ(r.h, c.height);
   EXPECT_EQ(buf.used, 4 + 12 + body);
   EXPECT_EQ(buf.data[r.body], 1); // alpha
   for (uint32_t y = 0; y < c.height; y++) {
      EXPECT_EQ(
          memcmp(buf.data + r.body + 2 + y * c.width * 4, copy->alphaImage + y * 32, c.width * 4),
          0)
          << y;
   }
   RasterCursor_Free(copy);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CropTest,
                         ::testing::Values(CropCase{"Arrow", 0, 0, 12, 20, 0, 0, 12, 20},
                                           CropCase{"OffsetBlock", 4, 6, 3, 2, 0, 0, 7, 8},
                                           CropCase{"HotSpotBeyondThePixels", 0, 0, 2, 2, 9, 5, 10,
                                                    6},
                                           CropCase{"Full", 0, 0, 32, 32, 31, 31, 32, 32},
                                           CropCase{"Empty", 0, 0, 0, 0, 3, 1, 4, 2}),
                         [](const ::testing::TestParamInfo<CropCase> &p) { return p.param.name; });

TEST_F(CursorFixture, RFBCursorMaskMarksPixelsOfHalfAlphaOrMore)
{
   Encodings({VNC_ENCODING_CURSOR});
   MKSCursor *c = AlphaCursor(9, 0, 0, 9, 1, 0, 0);
   c->alphaImage[0] = 0x7f000000;
   c->alphaImage[1] = 0x80000000;
   c->alphaImage[8] = 0x01ffffff;
   Define(c);
   Update();
   const uint32_t body = 9 * 1 * 4 + 2;
   const Rect12 r = Rects(buf, {body})[0];
   EXPECT_EQ(r.encoding, VNC_ENCODING_CURSOR);
   ASSERT_EQ(r.w, 9);
   ASSERT_EQ(r.h, 1);
   EXPECT_EQ(buf.data[r.body + 36], 0x7f); // pixel 0 hidden, 1..7 shown
   EXPECT_EQ(buf.data[r.body + 37], 0x00); // pixel 8 hidden
}

TEST_F(CursorFixture, HidingSendsTheTransparentDefaultAndTheState)
{
   Encodings({VNC_ENCODING_DEFINE_CURSOR, VNC_ENCODING_CURSOR_STATE});
   Define(AlphaCursor(16, 0, 0, 8, 8, 1, 1));
   Update();
   VNCEncode_SetCursorVisibility(encoder, false);
   Update();
   const std::vector<Rect12> r = Rects(buf, {2 + 4, 2});
   ASSERT_EQ(buf.rectCount, 2u);
   EXPECT_EQ(r[0].encoding, VNC_ENCODING_DEFINE_CURSOR);
   EXPECT_EQ(r[0].w, 1);
   EXPECT_EQ(r[0].h, 1);
   EXPECT_EQ(LE32(buf.data + r[0].body + 2), 0u); // transparent
   EXPECT_EQ(r[1].encoding, VNC_ENCODING_CURSOR_STATE);
   EXPECT_EQ(vnctest::be16(std::vector<uint8_t>(buf.data, buf.data + buf.used), r[1].body), 2);
   VNCEncode_SetCursorVisibility(encoder, true);
   Update();
   ASSERT_EQ(buf.rectCount, 2u);
   EXPECT_EQ(Rects(buf, {2 + 8 * 8 * 4})[0].w, 8); // the real cursor again
}

TEST_F(CursorFixture, TheSameShapeAgainSendsNothing)
{
   Encodings({VNC_ENCODING_DEFINE_CURSOR});
   Define(AlphaCursor(16, 0, 0, 8, 8, 1, 1));
   Update();
   EXPECT_EQ(buf.rectCount, 1u);
   Define(AlphaCursor(16, 0, 0, 8, 8, 1, 1));
   Update();
   EXPECT_EQ(buf.rectCount, 0u);
   Define(AlphaCursor(16, 0, 0, 8, 8, 2, 1)); // another hot spot is another cursor
   Update();
   EXPECT_EQ(buf.rectCount, 1u);
}

TEST_F(CursorFixture, APNGThatCannotBeMadeSendsNoImage)
{
   Encodings({VNC_ENCODING_PNG_CURSOR});
   LogCapture log;
   Define(AlphaCursor(1, 0, 0, 1, 1, 0, 0)); // replaced below by one too wide for a PNG
   auto *wide = static_cast<MKSCursor *>(calloc(1, sizeof(MKSCursor)));
   wide->kind = MKS_CURSOR_ALPHA;
   wide->width = 1000001;
   wide->height = 1;
   wide->alphaImage = static_cast<uint32_t *>(calloc(wide->width, 4));
   wide->alphaImage[0] = 0xffffffff;
   Define(wide);
   Update();
   EXPECT_EQ(buf.rectCount, 0u);
   EXPECT_EQ(encoder->updateFlags & kVNCUpdateCursorImage, 0u);
   EXPECT_NE(log.lines().find("VNCEncodePNGCursorImage: png cursor encode failed"),
             std::string::npos);
}

// ---- The cache ----

class CursorCacheTest : public CursorFixture {
 protected:
   void SetUp() override
   {
      CursorFixture::SetUp();
      Encodings({VNC_ENCODING_DEFINE_CURSOR});
      encoder->clientCaps |= 1u << 13;
   }
   // Defines cursor n (distinct for every n) and runs an update.
   void Show(uint32_t n)
   {
      Define(AlphaCursor(4, 0, 0, 2, 2, 0, 0, 0xff000000 + n * 64));
      Update();
   }
   size_t Images() const { return buf.rectCount; }
};

TEST_F(CursorCacheTest, StoredOnceRecalledByHashAndNothingTwiceInARow)
{
   Show(1);
   ASSERT_EQ(Images(), 1u);
   auto m = CacheMessages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0].first, 2);
   const uint64_t first = m[0].second;
   Show(2);
   ASSERT_EQ(Images(), 1u);
   ASSERT_EQ(CacheMessages().size(), 1u);
   Show(1); // known: recalled, no image
   EXPECT_EQ(Images(), 0u);
   m = CacheMessages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], std::make_pair(uint8_t{3}, first));
   Show(1); // the same again: nothing at all
   EXPECT_EQ(Images(), 0u);
   EXPECT_TRUE(CacheMessages().empty());
   // The client lost it: the image goes again.
   feed(Msg::vlk(9, 13).u8(4).zeros(8).v);
   Update();
   EXPECT_EQ(Images(), 1u);
   m = CacheMessages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], std::make_pair(uint8_t{2}, first));
}

TEST_F(CursorCacheTest, TheHundredAndFirstEvictsOneBeforeItIsStored)
{
   std::vector<uint64_t> stored;
   for (uint32_t n = 0; n < 100; n++) {
      Show(n);
      auto m = CacheMessages();
      ASSERT_EQ(m.size(), 1u);
      stored.push_back(m[0].second);
   }
   EXPECT_EQ(encoder->cursorCacheCount, 100u);
   Show(100);
   auto m = CacheMessages();
   ASSERT_EQ(m.size(), 2u);
   EXPECT_EQ(m[0].first, 1);
   EXPECT_NE(std::find(stored.begin(), stored.end(), m[0].second), stored.end());
   EXPECT_EQ(m[1].first, 2);
   EXPECT_EQ(encoder->cursorCacheCount, 100u);
}

TEST_F(CursorCacheTest, ClientRemovalsAndClearingForgetTheHashes)
{
   Show(1);
   const uint64_t one = CacheMessages()[0].second;
   Show(2);
   uint8_t hash[8];
   memcpy(hash, &one, 8);
   feed(Msg::vlk(9, 13).u8(1).add(Msg{std::vector<uint8_t>(hash, hash + 8)}).v);
   Show(1); // removed by the client: sent again
   EXPECT_EQ(Images(), 1u);
   feed(Msg::vlk(9, 13).u8(0).zeros(8).v);
   Show(2);
   EXPECT_EQ(Images(), 1u);
   EXPECT_EQ(VNCEncode_GetError(encoder), 186);
}

TEST_F(CursorCacheTest, DisabledByTheConfigurationSendsEveryImage)
{
   encoder->config.cursorCacheDisabled = 1;
   Show(1);
   Show(2);
   Show(1);
   EXPECT_EQ(Images(), 1u);
   EXPECT_TRUE(CacheMessages().empty());
}

// ---- Positions ----

class PositionTest : public CursorFixture {
 protected:
   void SetUp() override
   {
      CursorFixture::SetUp();
      Encodings({VNC_ENCODING_CURSOR_POSITION});
      encoder->config.cursorReflection = 1;
      encoder->clientCaps64 = 1u << 6 | 1u << 11;
      encoder->dyn.pointerEventByte = 1;
      encoder->dyn.minCursorReflectionDelayMs = 250;
      encoder->mouseC = 3;
      take();
   }
   // The position messages queued: (sub-type, x, y).
   std::vector<std::array<uint32_t, 3>> Messages()
   {
      std::vector<std::array<uint32_t, 3>> out;
      for (const auto &e : take()) {
         if (e.type == VNC_ENCODE_EVENT_WRITE_OUTPUT && e.bytes.size() == 8 && e.bytes[0] == 127) {
            out.push_back({e.bytes[1], vnctest::be16(e.bytes, 4), vnctest::be16(e.bytes, 6)});
         }
      }
      return out;
   }
};

TEST_F(PositionTest, AnApplicationsMoveIsAWarpAndTheClientsOwnIsNotSentBack)
{
   feed(Msg().u8(5).u8(0).u16(100).u16(100).v);
   enctest::Now() += 0.05;
   VNCEncode_SetCursorPosition(encoder, 103, 98); // the client's own move, within 10
   EXPECT_TRUE(Messages().empty());
   enctest::Now() += 0.05;
   VNCEncode_SetCursorPosition(encoder, 600, 500); // soon after input, elsewhere: a warp
   auto m = Messages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (std::array<uint32_t, 3>{12, 600, 500}));
   VNCEncodeCursorPos warp;
   ASSERT_TRUE(VNCEncodeCursorPosHistory_Last(&encoder->warpPositions, &warp));
   EXPECT_EQ(warp.x, 600);
   enctest::Now() += 1.0;
   VNCEncode_SetCursorPosition(encoder, 10, 20); // long after input: reflected
   m = Messages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (std::array<uint32_t, 3>{11, 10, 20}));
}

TEST_F(PositionTest, TwoMovesFiveMillisecondsApartGiveAMessageAndATimerMessage)
{
   VNCEncode_SetCursorPosition(encoder, 10, 10);
   enctest::Now() += 0.005;
   VNCEncode_SetCursorPosition(encoder, 20, 20);
   auto m = Messages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0][1], 10u);
   EXPECT_TRUE(encoder->reflectTimerPending);
   enctest::Now() = 100.0 + 0.01;
   VNCEncode_NotifyCallback(encoder);
   m = Messages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (std::array<uint32_t, 3>{11, 20, 20}));
   EXPECT_FALSE(encoder->reflectTimerPending);
}

TEST_F(PositionTest, WithoutReflectionThePositionIsARectOfTheNextFrame)
{
   encoder->clientCaps64 &= ~(1u << 6);
   VNCEncode_SetCursorPosition(encoder, 33, 44);
   EXPECT_TRUE(Messages().empty());
   EXPECT_NE(encoder->updateFlags & kVNCUpdateCursorPosition, 0u);
   Update();
   const auto r = Rects(buf, {0});
   ASSERT_EQ(buf.rectCount, 1u);
   EXPECT_EQ(r[0].encoding, VNC_ENCODING_CURSOR_POSITION);
   EXPECT_EQ(r[0].x, 33);
   EXPECT_EQ(r[0].y, 44);
   // Hidden: the rect waits.
   VNCEncode_SetCursorPosition(encoder, 1, 2);
   VNCEncode_SetCursorVisibility(encoder, false);
   Update();
   EXPECT_EQ(buf.rectCount, 0u);
   EXPECT_NE(encoder->updateFlags & kVNCUpdateCursorPosition, 0u);
}

TEST_F(PositionTest, OnTheAudioChannelWhenTheClientAsks)
{
   encoder->clientCaps64 |= 1u << 8;
   VNCEncode_SetCursorPosition(encoder, 7, 8);
   auto events = take();
   ASSERT_EQ(count(events, VNC_ENCODE_EVENT_WRITE_AUDIO), 1u);
   EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{127, 11, 0, 8, 0, 7, 0, 8}));
}

class CollaborationCursorTest : public PositionTest {
 protected:
   CollaborationCursorTest() { kind = VNC_CONNECTION_COLLABORATION; }
};

TEST_F(CollaborationCursorTest, PositionIsRelativeToTheFirstScreen)
{
   encoder->originX = 1920;
   encoder->originY = 100;
   VNCEncode_SetCursorPosition(encoder, 2000, 150);
   auto m = Messages();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (std::array<uint32_t, 3>{11, 80, 50}));
}

} // namespace
