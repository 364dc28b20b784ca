// The client decoder against scripted server byte streams: handshake, server and vendor
// messages, updates with their rectangle kinds, capabilities, acknowledgements and the client
// messages it writes. Every stream is also fed in small pieces, since the decoder must give the
// same result however the bytes arrive.

#include "vncDecodeHarness.h"
#include "vncTestSupport.h"

#include "vncError.h"
#include "vncProtocol.h"

#include <gtest/gtest.h>

#include <random>

using vnctest::be16;
using vnctest::be32;
using vnctest::be64;
using vnctest::Bytes;
using vnctest::DecoderHarness;

namespace {

using Message = std::vector<uint8_t>;

Bytes handshakeNone()
{
   return Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0);
}

// A decoder connected to a server of w x h that skipped nothing of the handshake.
void connect(DecoderHarness &h, uint32_t w = 64, uint32_t hgt = 48, size_t chunk = SIZE_MAX)
{
   h.start();
   ASSERT_EQ(h.feed(handshakeNone().serverInit(w, hgt), chunk),
             handshakeNone().serverInit(w, hgt).v.size());
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   h.take();
}

std::vector<int32_t> encodingsOf(const Message &m)
{
   std::vector<int32_t> out;
   for (uint32_t i = 0; i < be16(m, 2); i++) {
      out.push_back((int32_t)be32(m, 4 + 4 * i));
   }
   return out;
}

bool offers(const Message &setEncodings, int32_t encoding)
{
   const std::vector<int32_t> list = encodingsOf(setEncodings);
   return std::find(list.begin(), list.end(), encoding) != list.end();
}

Message hexBytes(const char *hex)
{
   Message out;
   for (size_t i = 0; hex[i] != '\0'; i += 2) {
      out.push_back((uint8_t)std::stoul(std::string(hex + i, 2), nullptr, 16));
   }
   return out;
}

Message updateRequest(bool incremental, uint32_t w, uint32_t h)
{
   return Bytes().u8(3).u8(incremental).u16(0).u16(0).u16(w).u16(h).v;
}

// A w x h raw rectangle whose pixel (i, j) is seed + j * w + i.
Bytes rawRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t seed)
{
   Bytes b;
   b.rect(x, y, w, h, VNC_ENCODING_RAW_RECT);
   for (uint32_t i = 0; i < w * h; i++) {
      b.u32le(seed + i);
   }
   return b;
}

// ---- Handshake ----

TEST(VNCDecodeHandshake, NoneWritesVersionChoiceShareAndFirstRequest)
{
   DecoderHarness h;
   h.start();
   h.feed(handshakeNone().serverInit(640, 480, "desk"));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   const auto m = h.take();
   ASSERT_EQ(m.size(), 5u);
   EXPECT_EQ(m[0], Bytes().str("RFB 003.008\n").v);
   EXPECT_EQ(m[1], Message{1});
   EXPECT_EQ(m[2], Message{1}); // shared
   EXPECT_EQ(m[3][0], VNC_CLIENT_MSG_SET_ENCODINGS);
   EXPECT_EQ(m[4], updateRequest(false, 640, 480));
   EXPECT_EQ(h.serverInitBytes.size(), 28u);
}

TEST(VNCDecodeHandshake, NoneIsPreferredOverVncAuth)
{
   DecoderHarness h;
   h.start("secret");
   h.feed(Bytes().str("RFB 003.008\n").u8(2).u8(2).u8(1).u32(0).serverInit(8, 8));
   EXPECT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.take().at(1), Message{1});
}

struct AuthCase {
   const char *password;
   const char *response; // DES of the challenge 00..0f under the first 8 bytes
};

class VNCDecodeAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(VNCDecodeAuth, ChallengeIsEncryptedWithTheFirstEightBytes)
{
   DecoderHarness h;
   h.start(GetParam().password);
   Bytes challenge;
   for (int i = 0; i < 16; i++) {
      challenge.u8(i);
   }
   h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(2).add(challenge));
   const auto m = h.take();
   ASSERT_EQ(m.size(), 3u);
   EXPECT_EQ(m[1], Message{2});
   EXPECT_EQ(m[2], hexBytes(GetParam().response));
   h.feed(Bytes().u32(0).serverInit(8, 8));
   EXPECT_EQ(h.status(), VNC_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Passwords, VNCDecodeAuth,
                         ::testing::Values(AuthCase{"password", "b866924125c8eebb9debc1db61c538e2"},
                                           AuthCase{"abcdefghijklmnopqrstuvwx",
                                                    "eae3a1cb74ca6daac183f66460190bb5"}));

struct FailCase {
   const char *name;
   std::vector<uint8_t> server;
   const char *password;
   int32_t status;
   const char *log;
};

class VNCDecodeHandshakeFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(VNCDecodeHandshakeFailure, ReportsOnceAndStops)
{
   vnctest::LogLines logs;
   DecoderHarness h;
   h.start(GetParam().password);
   h.feed(GetParam().server, 3);
   EXPECT_EQ(h.errors, std::vector<int32_t>{GetParam().status});
   EXPECT_TRUE(logs.has(GetParam().log)) << GetParam().log;
   EXPECT_FALSE(h.readPending);
}

const Bytes kChallenge = Bytes().fill(16, 7);

INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeHandshakeFailure,
    ::testing::Values(
        FailCase{"version", Bytes().str("RFB 003.008x").v, nullptr, VNC_ERR_INTERNAL,
                 "Unknown RFB Protocol version <RFB 003.008x>"},
        FailCase{"noTypes", Bytes().str("RFB 003.008\n").u8(0).v, nullptr, VNC_ERR_INTERNAL,
                 "no security types available"},
        FailCase{"unknownTypes", Bytes().str("RFB 003.008\n").u8(2).u8(16).u8(19).v, nullptr,
                 VNC_ERR_INTERNAL, "does not support known VNC Authentication"},
        FailCase{"denied", Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(1).v, nullptr,
                 VNC_ERR_INTERNAL, "Authentication denied by server."},
        FailCase{"noPassword", Bytes().str("RFB 003.008\n").u8(1).u8(2).add(kChallenge).v, nullptr,
                 VNC_ERR_PASSWORD_REQUIRED, "requires a password, but none was provided"},
        FailCase{"longPassword", Bytes().str("RFB 003.008\n").u8(1).u8(2).add(kChallenge).v,
                 "abcdefghijklmnopqrstuvwxy", VNC_ERR_PASSWORD_TOO_LONG,
                 "Password exceeds maximum size of 24 characters."},
        FailCase{"pixelFormat", handshakeNone().u16(8).u16(8).pixelFormat(16).u32(0).v, nullptr,
                 VNC_ERR_INVALID_PIXEL_FORMAT, "VNCDecodeReadServerHeader received unsupported"}),
    [](const ::testing::TestParamInfo<FailCase> &p) { return std::string(p.param.name); });

TEST(VNCDecodeHandshake, ServerWithoutHandshakeStartsWithItsInitialisation)
{
   DecoderHarness h;
   h.start();
   h.feed(Bytes().serverInit(32, 16, "plain"), 5);
   EXPECT_EQ(h.status(), VNC_SUCCESS);
   const auto m = h.take();
   ASSERT_EQ(m.size(), 2u); // encodings and the first request, no handshake answers
   EXPECT_EQ(m[1], updateRequest(false, 32, 16));
}

TEST(VNCDecodeHandshake, NameLengthBeyondTheItemLimitIs215)
{
   DecoderHarness h;
   h.start();
   h.feed(Bytes().u16(8).u16(8).pixelFormat().u32(0xfffffff0));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_REQUEST_TOO_LARGE});
}

// ---- Server messages ----

TEST(VNCDecodeMessages, BellIsIgnoredAndColourMapStopsAfterItsBytes)
{
   DecoderHarness h;
   connect(h);
   const Bytes colourMap = Bytes().u8(1).u8(0).u16(0).u16(2).fill(12, 9);
   EXPECT_EQ(h.feed(Bytes().u8(2).add(colourMap).u8(2), 1), 1 + colourMap.v.size());
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_INVALID_COLORMAP});
}

TEST(VNCDecodeMessages, CutTextUpToItsLimit)
{
   DecoderHarness h;
   connect(h);
   const uint32_t longest = 0xffff8;
   h.feed(Bytes().u8(3).fill(3, 0).u32(longest).fill(longest, 'x'), 65536);
   EXPECT_EQ(h.cutText.size(), longest);
   EXPECT_EQ(h.status(), VNC_SUCCESS);
   h.feed(Bytes().u8(3).fill(3, 0).u32(longest + 1));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_TOO_MUCH_CUT_TEXT});
}

TEST(VNCDecodeMessages, UnknownTypeIs191AndLaterFailuresAreNotReported)
{
   vnctest::LogLines logs;
   DecoderHarness h;
   connect(h);
   h.feed(Bytes().u8(9).u8(1).u8(1));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_UNSUPPORTED_MESSAGE});
   EXPECT_TRUE(logs.has("VNCDECODE "));
   EXPECT_TRUE(logs.has("VNCDecode invalid message ID 9"));
   VNCDecode_CompleteRead(h.dec, 0);
   EXPECT_EQ(h.errors.size(), 1u);
}

struct VendorCase {
   const char *name;
   std::vector<uint8_t> bytes;
   int32_t status; // VNC_SUCCESS: decoded, the next message follows
   const char *event;
};

class VNCDecodeVendor : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VNCDecodeVendor, Dispatch)
{
   DecoderHarness h;
   h.callbacks.heartbeat = [](void *ud, uint16_t v) {
      DecoderHarness::self(ud)->events.push_back("heartbeat " + std::to_string(v));
   };
   h.callbacks.mouseMode = [](void *ud, uint16_t mode, uint8_t a, uint8_t b) {
      DecoderHarness::self(ud)->events.push_back("mouse " + std::to_string(mode) + " " +
                                                 std::to_string(a) + " " + std::to_string(b));
   };
   h.callbacks.dataMessage = [](void *ud, uint32_t tag, const uint8_t *d, uint32_t n) {
      DecoderHarness::self(ud)->events.push_back("data " + std::to_string(tag) + " " +
                                                 std::string((const char *)d, n));
   };
   h.callbacks.windowStatus = [](void *ud, uint64_t id, uint32_t kind, uint32_t v) {
      DecoderHarness::self(ud)->events.push_back("window " + std::to_string(id) + " " +
                                                 std::to_string(kind) + " " + std::to_string(v));
   };
   h.callbacks.windowGeometry = [](void *ud, uint64_t id, uint32_t a, uint32_t b) {
      DecoderHarness::self(ud)->events.push_back("geometry " + std::to_string(id) + " " +
                                                 std::to_string(a) + " " + std::to_string(b));
   };
   h.callbacks.audioMixer = [](void *ud, uint32_t type, uint32_t channel, uint32_t d1,
                               uint32_t d2) {
      DecoderHarness::self(ud)->events.push_back("mixer " + std::to_string(type) + " " +
                                                 std::to_string(channel) + " " +
                                                 std::to_string(d1) + " " + std::to_string(d2));
   };
   connect(h);
   Bytes stream = Bytes().raw(GetParam().bytes);
   stream.u8(2); // a bell after it
   const size_t taken = h.feed(stream, 2);
   if (GetParam().status == VNC_SUCCESS) {
      EXPECT_EQ(taken, stream.v.size());
      EXPECT_TRUE(h.errors.empty());
      if (GetParam().event != nullptr) {
         EXPECT_TRUE(h.hasEvent(GetParam().event)) << (h.events.empty() ? "" : h.events.back());
      }
   } else {
      EXPECT_EQ(h.errors, std::vector<int32_t>{GetParam().status});
   }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeVendor,
    ::testing::Values(
        VendorCase{"heartbeat", Bytes().vlk(4, 6).u16(77).v, VNC_SUCCESS, "heartbeat 77"},
        VendorCase{"mouseMode", Bytes().vlk(1, 8).u8(2).u8(5).u16(3).v, VNC_SUCCESS, "mouse 3 2 0"},
        VendorCase{"data", Bytes().vlk(13, 11).u32(42).str("abc").v, VNC_SUCCESS, "data 42 abc"},
        VendorCase{"windowKind3", Bytes().vlk(17, 14).u64(5).u16(3).v, VNC_SUCCESS, "window 5 3 0"},
        VendorCase{"windowKind7", Bytes().vlk(17, 18).u64(5).u16(7).u32(9).v, VNC_SUCCESS,
                   "window 5 7 9"},
        VendorCase{"windowKind5", Bytes().vlk(17, 22).u64(6).u16(5).u32(1).u32(2).v, VNC_SUCCESS,
                   "geometry 6 1 2"},
        VendorCase{"windowKind0Ignored", Bytes().vlk(17, 14).u64(5).u16(0).v, VNC_SUCCESS, nullptr},
        VendorCase{"windowKind5Short", Bytes().vlk(17, 14).u64(6).u16(5).v,
                   VNC_ERR_BAD_MESSAGE_SIZE, nullptr},
        // The server writes the channel id at 4 and the message type at 8.
        VendorCase{"mixer", Bytes().vlk(8, 20).u32(1).u32(0).u32(55).u32(0).v, VNC_SUCCESS,
                   "mixer 0 1 55 0"},
        VendorCase{"mixerUnknownChannel", Bytes().vlk(8, 20).u32(2).u32(0).u32(55).u32(0).v,
                   VNC_SUCCESS, nullptr},
        VendorCase{"audioPayloadSkipped", Bytes().vlk(3, 36).u32(3).fill(28, 0).fill(3, 1).v,
                   VNC_SUCCESS, nullptr},
        VendorCase{"subType2", Bytes().vlk(2, 8).u32(0).v, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE,
                   nullptr},
        VendorCase{"subType6", Bytes().vlk(6, 8).u32(0).v, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE,
                   nullptr},
        VendorCase{"subType18", Bytes().vlk(18, 8).u32(0).v, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE,
                   nullptr},
        VendorCase{"shortCaps", Bytes().vlk(0, 7).fill(3, 0).v, VNC_ERR_BAD_MESSAGE_SIZE, nullptr},
        VendorCase{"cacheOp9", Bytes().vlk(5, 13).u8(9).u64(1).v,
                   VNC_ERR_UNSUPPORTED_SERVER_MESSAGE, nullptr}),
    [](const ::testing::TestParamInfo<VendorCase> &p) { return std::string(p.param.name); });

// ---- Updates ----

TEST(VNCDecodeUpdate, RawRectanglesLandInTheFramebufferAndAreReported)
{
   DecoderHarness h;
   connect(h, 40, 20);
   h.feed(Bytes().update(2, 7).add(rawRect(0, 0, 40, 2, 100)).add(rawRect(17, 5, 3, 4, 5000)));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   ASSERT_EQ(h.layouts, 1u); // the implicit single screen before the first rectangle
   EXPECT_EQ(h.fbWidth, 40u);
   EXPECT_EQ(h.pixel(0, 0), 100u);
   EXPECT_EQ(h.pixel(39, 1), 179u);
   EXPECT_EQ(h.pixel(17, 5), 5000u);
   EXPECT_EQ(h.pixel(19, 8), 5011u);
   EXPECT_EQ(h.pixel(16, 5), 0u);
   // Changes go out as 16-pixel blocks clipped to the screen, in desktop coordinates.
   ASSERT_FALSE(h.rects.empty());
   uint32_t covered = 0;
   for (const auto &r : h.rects) {
      EXPECT_LE(r[0] + r[2], 40u);
      EXPECT_LE(r[1] + r[3], 20u);
      covered += r[2] * r[3];
   }
   EXPECT_EQ(covered, 40u * 16); // the second rectangle lies in block (1, 0) of the first
   // Without vendor acknowledgements the update is answered by an incremental request.
   EXPECT_EQ(h.take(), std::vector<Message>{updateRequest(true, 40, 20)});
}

TEST(VNCDecodeUpdate, AnyChunkingGivesTheSameResult)
{
   const Bytes stream = Bytes()
                            .update(3)
                            .add(rawRect(0, 0, 16, 16, 1))
                            .rect(16, 0, 16, 16, VNC_ENCODING_COPY_RECT)
                            .u16(0)
                            .u16(0)
                            .rect(0, 16, 32, 4, VNC_ENCODING_ROP_FILL_RECT)
                            .u32(0x00112233)
                            .u32(3)
                            .update(1)
                            .add(rawRect(30, 18, 2, 2, 77));
   DecoderHarness whole;
   connect(whole, 32, 20);
   whole.feed(stream);
   ASSERT_EQ(whole.status(), VNC_SUCCESS);
   std::mt19937 rng(7);
   for (int round = 0; round < 8; round++) {
      DecoderHarness h;
      connect(h, 32, 20, 1 + rng() % 5);
      size_t at = 0;
      while (at < stream.v.size() && h.readPending) {
         const size_t n = std::min<size_t>(1 + rng() % 9, stream.v.size() - at);
         at += h.feed(std::vector<uint8_t>(stream.v.begin() + at, stream.v.begin() + at + n));
      }
      ASSERT_EQ(h.status(), VNC_SUCCESS);
      EXPECT_EQ(memcmp(h.framebuffer, whole.framebuffer, 32 * 20 * 4), 0);
      EXPECT_EQ(h.rects, whole.rects);
      EXPECT_EQ(h.take(), whole.written);
   }
   EXPECT_EQ(whole.pixel(16, 0), 1u); // copied from (0, 0)
   EXPECT_EQ(whole.pixel(31, 15), 256u);
   EXPECT_EQ(whole.pixel(5, 17), 0xff112233u);
   EXPECT_EQ(whole.pixel(31, 19), 80u);
}

TEST(VNCDecodeUpdate, SwapRedBlue)
{
   DecoderHarness h;
   h.options.swapRedBlue = true;
   connect(h, 16, 2);
   h.feed(Bytes()
              .update(2)
              .add(rawRect(0, 0, 1, 1, 0x00112233))
              .rect(0, 1, 16, 1, VNC_ENCODING_ROP_FILL_RECT)
              .u32(0x00aabbcc)
              .u32(3));
   EXPECT_EQ(h.pixel(0, 0), 0x00332211u);
   EXPECT_EQ(h.pixel(3, 1), 0xffccbbaau);
}

TEST(VNCDecodeUpdate, TheLastRectangleIsDecodedOnlyWhenComplete)
{
   DecoderHarness h;
   connect(h, 8, 8);
   const Bytes stream = Bytes().update(2).add(rawRect(0, 0, 8, 4, 1)).add(rawRect(0, 4, 8, 4, 9));
   h.feed(std::vector<uint8_t>(stream.v.begin(), stream.v.end() - 1));
   EXPECT_EQ(h.layouts, 0u); // nothing decoded, not even the implicit layout
   h.feed(std::vector<uint8_t>(stream.v.end() - 1, stream.v.end()));
   EXPECT_EQ(h.layouts, 1u);
   EXPECT_EQ(h.pixel(7, 7), 9u + 31);
}

TEST(VNCDecodeUpdate, UnknownEncodingIsRefusedBeforeAnythingIsDrawn)
{
   vnctest::LogLines logs;
   DecoderHarness h;
   connect(h, 8, 8);
   h.feed(Bytes().update(2).add(rawRect(0, 0, 2, 2, 1)).rect(0, 0, 1, 1, 0x12345).fill(8, 0));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_INVALID_RECT});
   EXPECT_EQ(h.layouts, 0u);
   EXPECT_TRUE(logs.has("received unrecognized rectangle encoding 0x12345"));
}

struct RectFailCase {
   const char *name;
   std::vector<uint8_t> rect; // one rectangle of an update on a 32 x 32 desktop
   int32_t status;
};

class VNCDecodeRectFailure : public ::testing::TestWithParam<RectFailCase> {};

TEST_P(VNCDecodeRectFailure, Status)
{
   DecoderHarness h;
   connect(h, 32, 32);
   h.feed(Bytes().update(1).raw(GetParam().rect), 7);
   EXPECT_EQ(h.errors, std::vector<int32_t>{GetParam().status});
}

Bytes topology(uint32_t count, uint32_t w = 32, uint32_t h = 32)
{
   Bytes b;
   b.rect(0, 0, w, h, VNC_ENCODING_TOPOLOGY_CHANGE).pixelFormat().u16(count);
   for (uint32_t i = 0; i < count; i++) {
      b.u32(0).u32(0).u32(w).u32(h).u32(0);
   }
   return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeRectFailure,
    ::testing::Values(
        RectFailCase{"rawOutside", rawRect(30, 0, 4, 1, 0).v, VNC_ERR_INVALID_RECT},
        RectFailCase{"rawTooLarge", Bytes().rect(0, 0, 65535, 65535, 0).v,
                     VNC_ERR_REQUEST_TOO_LARGE},
        RectFailCase{"copySourceOutside",
                     Bytes().rect(0, 0, 8, 8, VNC_ENCODING_COPY_RECT).u16(30).u16(0).v,
                     VNC_ERR_INVALID_RECT},
        RectFailCase{"ropCode16",
                     Bytes().rect(0, 0, 8, 8, VNC_ENCODING_ROP_FILL_RECT).u32(0).u32(16).v,
                     VNC_ERR_INVALID_RECT},
        RectFailCase{"desktopHuge", Bytes().rect(0, 0, 65535, 65535, VNC_ENCODING_DESKTOP_SIZE).v,
                     VNC_ERR_INVALID_PIXEL_FORMAT},
        RectFailCase{"modeChangeFormat",
                     Bytes().rect(0, 0, 8, 8, VNC_ENCODING_MODE_CHANGE).pixelFormat(8).v,
                     VNC_ERR_INVALID_PIXEL_FORMAT},
        RectFailCase{"topology17", topology(17).v, VNC_ERR_INVALID_DISPLAY_MODE},
        RectFailCase{"topologyOutside",
                     Bytes()
                         .rect(0, 0, 32, 32, VNC_ENCODING_TOPOLOGY_CHANGE)
                         .pixelFormat()
                         .u16(1)
                         .u32(16)
                         .u32(0)
                         .u32(17)
                         .u32(32)
                         .u32(0)
                         .v,
                     VNC_ERR_INVALID_PIXEL_FORMAT},
        RectFailCase{"topology2Stride19",
                     Bytes()
                         .rect(0, 0, 32, 32, VNC_ENCODING_TOPOLOGY_CHANGE2)
                         .fill(7, 0)
                         .u8(0)
                         .u16(19)
                         .u16(1)
                         .fill(19, 0)
                         .v,
                     VNC_ERR_BAD_MESSAGE_SIZE},
        RectFailCase{"topology2WindowStride20",
                     Bytes()
                         .rect(0, 0, 32, 32, VNC_ENCODING_TOPOLOGY_CHANGE2)
                         .fill(7, 0)
                         .u8(1)
                         .u16(20)
                         .u16(1)
                         .fill(20, 0)
                         .v,
                     VNC_ERR_BAD_MESSAGE_SIZE},
        RectFailCase{"dataTooLong", Bytes().rect(0, 0, 0, 0, 0x4b4c5685).u32(1).u32(0x7fffffeb).v,
                     VNC_ERR_REQUEST_TOO_LARGE},
        RectFailCase{"defineCursorForm2",
                     Bytes().rect(0, 0, 2, 2, VNC_ENCODING_DEFINE_CURSOR).u8(2).u8(0).v,
                     VNC_ERR_INVALID_OPERATION},
        RectFailCase{"cursorTooLarge", Bytes().rect(0, 0, 200, 200, VNC_ENCODING_CURSOR).v,
                     VNC_ERR_REQUEST_TOO_LARGE},
        RectFailCase{"tightShortLength",
                     Bytes().rect(0, 0, 8, 8, VNC_ENCODING_JPEG_RECT).u8(0x90).u8(1).u16(0).v,
                     VNC_ERR_JPEG_DECODE}),
    [](const ::testing::TestParamInfo<RectFailCase> &p) { return std::string(p.param.name); });

TEST(VNCDecodeUpdate, LayoutChanges)
{
   DecoderHarness h;
   connect(h, 32, 32);
   // Sixteen topology entries are accepted; the desktop is the rectangle's size.
   h.feed(Bytes().update(1).add(topology(16, 48, 24)));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.layouts, 1u);
   EXPECT_EQ(h.screens.size(), 16u);
   EXPECT_EQ(h.fbWidth, 48u);
   h.feed(Bytes()
              .update(2)
              .rect(0, 0, 20, 10, VNC_ENCODING_DESKTOP_SIZE)
              .add(rawRect(19, 9, 1, 1, 5)));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.layouts, 2u);
   EXPECT_EQ(h.fbWidth, 20u);
   EXPECT_EQ(h.pixel(19, 9), 5u);
   // The update request follows the new size.
   EXPECT_EQ(h.take().back(), updateRequest(true, 20, 10));
}

TEST(VNCDecodeUpdate, FirstTopology2IsPrecededByTheImplicitLayout)
{
   DecoderHarness h;
   connect(h, 32, 32);
   h.feed(Bytes()
              .update(1)
              .rect(0, 0, 64, 32, VNC_ENCODING_TOPOLOGY_CHANGE2)
              .fill(7, 0)
              .u8(0)
              .u16(24)
              .u16(2)
              .u32(0)
              .u32(0)
              .u32(32)
              .u32(32)
              .u32(1 | 60 << 8 | 96 << 17)
              .fill(4, 0)
              .u32(32)
              .u32(0)
              .u32(32)
              .u32(32)
              .u32(0)
              .fill(4, 0));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.layouts, 2u);
   ASSERT_EQ(h.screens.size(), 2u);
   EXPECT_EQ(h.screens[0].hdr, 1);
   EXPECT_EQ(h.screens[0].refreshRate, 60u);
   EXPECT_EQ(h.screens[0].dpi, 96u);
   EXPECT_EQ(h.screens[1].x, 32);
}

TEST(VNCDecodeUpdate, ControlRectanglesReachTheirCallbacks)
{
   DecoderHarness h;
   h.callbacks.typematic = [](void *ud, uint32_t a, uint32_t b) {
      DecoderHarness::self(ud)->events.push_back("typematic " + std::to_string(a) + " " +
                                                 std::to_string(b));
   };
   h.callbacks.ledState = [](void *ud, uint32_t s) {
      DecoderHarness::self(ud)->events.push_back("led " + std::to_string(s));
   };
   h.callbacks.frameStamp = [](void *ud, uint64_t s) {
      DecoderHarness::self(ud)->events.push_back("stamp " + std::to_string(s));
   };
   h.callbacks.dataMessage = [](void *ud, uint32_t tag, const uint8_t *d, uint32_t n) {
      DecoderHarness::self(ud)->events.push_back("data " + std::to_string(tag) + " " +
                                                 std::string((const char *)d, n));
   };
   connect(h, 16, 16);
   h.feed(Bytes()
              .update(4)
              .rect(0, 0, 0, 0, VNC_ENCODING_TYPEMATIC_INFO)
              .u16(0)
              .u32(250)
              .u32(30)
              .rect(0, 0, 0, 0, VNC_ENCODING_LED_STATE)
              .u32(4)
              .rect(0, 0, 0, 0, VNC_ENCODING_VLK_FRAME_STAMP)
              .u32le(1000)
              .u32le(0)
              .rect(0, 0, 0, 0, 0x4b4c5685)
              .u32(3)
              .u32(2)
              .str("hi"),
          3);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_TRUE(h.hasEvent("typematic 30 250"));
   EXPECT_TRUE(h.hasEvent("led 4"));
   EXPECT_TRUE(h.hasEvent("stamp 1000"));
   EXPECT_TRUE(h.hasEvent("data 3 hi"));
}

TEST(VNCDecodeUpdate, WaitForFrameCompleteHoldsTheNextMessage)
{
   DecoderHarness h;
   h.options.waitForFrameComplete = true;
   connect(h, 8, 8);
   h.feed(Bytes().update(1).add(rawRect(0, 0, 1, 1, 3)).update(1).add(rawRect(0, 0, 1, 1, 4)));
   EXPECT_EQ(h.pixel(0, 0), 3u);
   EXPECT_FALSE(h.readPending);
   VNCDecode_CompleteFrame(h.dec);
   EXPECT_EQ(h.pixel(0, 0), 4u);
   EXPECT_FALSE(h.readPending);
   VNCDecode_CompleteFrame(h.dec);
   EXPECT_TRUE(h.readPending);
   EXPECT_EQ(h.status(), VNC_SUCCESS);
}

TEST(VNCDecodeUpdate, UpdateMaskReplacesRectangles)
{
   DecoderHarness h;
   h.callbacks.updateMask = [](void *ud, uint32_t screen, VNCBitmask *mask) {
      DecoderHarness::self(ud)->events.push_back("mask " + std::to_string(screen) + " " +
                                                 std::to_string(VNCBitmask_PopCount(mask)));
   };
   connect(h, 64, 32);
   h.feed(Bytes().update(1).add(rawRect(10, 10, 30, 10, 0)));
   h.feed(Bytes().update(0));
   EXPECT_TRUE(h.rects.empty());
   EXPECT_EQ(h.events, (std::vector<std::string>{"mask 0 6", "mask 0 0"}));
}

// ---- Cursors ----

TEST(VNCDecodeCursor, RichCursorAlphaFollowsTheMask)
{
   DecoderHarness h;
   connect(h, 16, 16);
   Bytes b;
   b.update(1).rect(1, 2, 9, 2, VNC_ENCODING_CURSOR);
   for (uint32_t i = 0; i < 18; i++) {
      b.u32le(0x00102030 + i);
   }
   b.u8(0x80).u8(0x80).u8(0x00).u8(0x00); // row 0: pixels 0 and 8; row 1: nothing
   h.feed(b, 3);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   ASSERT_NE(h.cursor, nullptr);
   EXPECT_EQ(h.cursor->kind, (uint32_t)MKS_CURSOR_ALPHA);
   EXPECT_EQ(h.cursor->hotX, 1u);
   EXPECT_EQ(h.cursor->hotY, 2u);
   EXPECT_EQ(h.cursor->alphaImage[0], 0xff102030u);
   EXPECT_EQ(h.cursor->alphaImage[1], 0x00102031u);
   EXPECT_EQ(h.cursor->alphaImage[8], 0xff102038u);
   EXPECT_EQ(h.cursor->alphaImage[9], 0x00102039u);
   EXPECT_TRUE(h.hasEvent("visible")); // the pointer state was not known yet
}

TEST(VNCDecodeCursor, DefineCursorForms)
{
   DecoderHarness h;
   connect(h, 16, 16);
   Bytes b;
   b.update(3).rect(0, 0, 2, 1, VNC_ENCODING_DEFINE_CURSOR).u8(0).u8(0);
   b.u32le(0xffffffff).u32le(0).u32le(0x11).u32le(0x22); // AND mask, then XOR image
   b.rect(1, 1, 1, 1, VNC_ENCODING_DEFINE_CURSOR).u8(1).u8(0).u32le(0x80402010);
   b.rect(0, 0, 0, 0, VNC_ENCODING_DEFINE_CURSOR).u8(1).u8(0);
   size_t defines = 0;
   h.feed(b);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   defines = h.cursorDefines;
   EXPECT_EQ(defines, 3u);
   EXPECT_EQ(h.cursor, nullptr); // a zero-sized shape hides the cursor
}

TEST(VNCDecodeCursor, CacheStoresEvictsAndRecalls)
{
   DecoderHarness h;
   connect(h, 16, 16);
   h.feed(Bytes().update(1).rect(0, 0, 1, 1, VNC_ENCODING_DEFINE_CURSOR).u8(1).u8(0).u32le(7));
   h.take();
   for (uint64_t id = 1; id <= 100; id++) {
      h.feed(Bytes().vlk(5, 13).u8(2).u64(id));
   }
   EXPECT_TRUE(h.take().empty());
   h.feed(Bytes().vlk(5, 13).u8(2).u64(101));
   auto m = h.take();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0].size(), 13u);
   EXPECT_EQ(be32(m[0], 0), 0x7f09000du);
   EXPECT_EQ(m[0][4], 1); // the victim's id goes back to the server
   const uint64_t victim = be64(m[0], 5);
   EXPECT_GE(victim, 1u);
   EXPECT_LE(victim, 100u);
   // Recalling the evicted id misses: operation 4 with a zero id.
   h.feed(Bytes().vlk(5, 13).u8(3).u64(victim));
   m = h.take();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (Message{0x7f, 9, 0, 13, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
   // Any other id defines the stored shape again.
   const uint32_t before = h.cursorDefines;
   h.feed(Bytes().vlk(5, 13).u8(3).u64(victim == 1 ? 2 : 1));
   EXPECT_EQ(h.cursorDefines, before + 1);
   ASSERT_NE(h.cursor, nullptr);
   EXPECT_EQ(h.cursor->alphaImage[0], 7u);
}

// ---- Capabilities and acknowledgements ----

struct AckCase {
   const char *name;
   uint32_t serverCaps;
   bool vlkAck;
   bool clientStateAck;
   uint32_t expectSubType; // 0: an incremental update request
};

class VNCDecodeAck : public ::testing::TestWithParam<AckCase> {};

TEST_P(VNCDecodeAck, PreferenceOrder)
{
   DecoderHarness h;
   h.options.allowVLKAck = GetParam().vlkAck;
   h.options.allowClientStateAck = GetParam().clientStateAck;
   connect(h, 16, 16);
   h.feed(Bytes().vlk(0, 8).u32(GetParam().serverCaps));
   h.take();
   h.feed(Bytes().update(0, 9));
   const auto m = h.take();
   ASSERT_EQ(m.size(), 1u);
   if (GetParam().expectSubType == 0) {
      EXPECT_EQ(m[0], updateRequest(true, 16, 16));
   } else {
      EXPECT_EQ(m[0][0], 127);
      EXPECT_EQ(m[0][1], GetParam().expectSubType);
      EXPECT_EQ(be16(m[0], 2), m[0].size());
   }
   if (GetParam().expectSubType == VNC_VLK_CLIENT_CLIENT_STATE_ACK) {
      EXPECT_EQ(m[0].size(), 10u);
      EXPECT_EQ(m[0][4], 9); // the update id
   }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeAck,
    ::testing::Values(AckCase{"stateAck", 0x8000020, true, true, VNC_VLK_CLIENT_CLIENT_STATE_ACK},
                      AckCase{"vlkAck", 0x8000020, true, false, VNC_VLK_CLIENT_UPDATE_ACK},
                      AckCase{"serverWithoutAcks", 0x8, true, true, 0},
                      AckCase{"optionsOff", 0x8000020, false, false, 0}),
    [](const ::testing::TestParamInfo<AckCase> &p) { return std::string(p.param.name); });

TEST(VNCDecodeCaps, EncodingListFollowsOptions)
{
   DecoderHarness plain;
   plain.options.disabledEncodings[VNC_CAP_UPDATE_CACHE] = true;
   plain.start();
   plain.feed(handshakeNone().serverInit(8, 8));
   const Message list = plain.take().at(3);
   EXPECT_FALSE(offers(list, VNC_ENCODING_UPDATE_CACHE));
   EXPECT_FALSE(offers(list, VNC_ENCODING_H264_RECT));
   EXPECT_FALSE(offers(list, VNC_ENCODING_H264_MULTIMON));
   EXPECT_TRUE(offers(list, VNC_ENCODING_SERVER_PUSH2));
   EXPECT_TRUE(offers(list, VNC_ENCODING_RAW_RECT));
   EXPECT_EQ(encodingsOf(list).front(), VNC_ENCODING_ROP_FILL_RECT);
   EXPECT_EQ(encodingsOf(list).size(), 26u);

   DecoderHarness video;
   video.options.allowH264 = true;
   video.options.disableServerPush = true;
   video.start();
   video.feed(handshakeNone().serverInit(8, 8));
   Message videoList = video.take().at(3);
   EXPECT_TRUE(offers(videoList, VNC_ENCODING_H264_RECT));
   EXPECT_FALSE(offers(videoList, VNC_ENCODING_H264_YUV444_RECT));
   EXPECT_TRUE(offers(videoList, VNC_ENCODING_H264_MULTIMON));
   EXPECT_FALSE(offers(videoList, VNC_ENCODING_SERVER_PUSH2));
   // Disabling video sends the list again without it.
   VNCDecode_DisableH264(video.dec);
   videoList = video.take().at(0);
   EXPECT_FALSE(offers(videoList, VNC_ENCODING_H264_RECT));
   // A new desktop layout enables it again.
   video.feed(Bytes().update(1).rect(0, 0, 8, 8, VNC_ENCODING_DESKTOP_SIZE));
   EXPECT_TRUE(offers(video.take().at(0), VNC_ENCODING_H264_RECT));
}

TEST(VNCDecodeCaps, UnifiedExchangeSendsEachWordOnceButLogsDecoderCaps)
{
   vnctest::LogLines logs;
   DecoderHarness h;
   h.options.allowClientStateAck = true;
   connect(h, 16, 16);
   h.feed(Bytes().vlk(10, 16).u32(1).u64(0x2008));
   auto m = h.take();
   // Decoder caps, client caps, cache information, client initialised; the window caps are
   // false, which is never sent first.
   ASSERT_EQ(m.size(), 4u);
   EXPECT_EQ(be32(m[0], 4), 3u);
   EXPECT_EQ(be64(m[0], 8), 0x100050u);
   EXPECT_EQ(be32(m[1], 4), 2u);
   EXPECT_EQ(be64(m[1], 8), 0x1u | 0x80000 | 0x4000000 | 0x2000 | 0x8000000);
   EXPECT_EQ(m[2][1], VNC_VLK_CLIENT_UPDATE_CACHE_INFO);
   EXPECT_EQ(be32(m[2], 4), 0x1c6u);
   EXPECT_EQ(be16(m[2], 8), 1u); // the slot limit clamps 0 to 1
   EXPECT_EQ(be32(m[3], 4), 4u);
   EXPECT_EQ(logs.count("Sent following decoder caps"), 1u);
   // The same word again changes nothing; a new word resends only what changed.
   h.feed(Bytes().vlk(10, 16).u32(1).u64(0x2008));
   EXPECT_TRUE(h.take().empty());
   VNCDecode_SetBufferWithoutAudio(h.dec, false);
   m = h.take();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(be64(m[0], 8), 0x100054u);
   VNCDecode_SetBufferWithoutAudio(h.dec, false);
   EXPECT_TRUE(h.take().empty());
   EXPECT_EQ(logs.count("Sent following decoder caps"), 3u);
}

TEST(VNCDecodeCaps, ResolutionRequestWaitsForTheServer)
{
   DecoderHarness h;
   connect(h, 16, 16);
   VNCScreenRect screen = {};
   screen.width = 1024;
   screen.height = 768;
   VNCDecode_SendResolutionRequest(h.dec, 1, &screen);
   EXPECT_TRUE(h.take().empty());
   // 0x80 allows requests, 0x10000000 makes them wait for the encoder capabilities.
   h.feed(Bytes().vlk(0, 8).u32(0x10000080));
   EXPECT_TRUE(h.take().empty());
   h.feed(Bytes().vlk(10, 16).u32(5).u64(0));
   const auto m = h.take();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (Message{0x7f, 5, 0, 8, 0x04, 0x00, 0x03, 0x00}));
   // Multi-screen requests carry the packed word.
   h.feed(Bytes().vlk(0, 8).u32(0x10001080));
   h.take();
   screen.refreshRate = 60;
   screen.dpi = 120;
   screen.hdr = 1; // HDR was not agreed
   VNCDecode_SendResolutionRequest(h.dec, 1, &screen);
   const auto multi = h.take();
   ASSERT_EQ(multi.size(), 1u);
   EXPECT_EQ(multi[0].size(), 26u);
   EXPECT_EQ(be32(multi[0], 22), (60u << 8) | (120u << 17));
}

// ---- Input ----

TEST(VNCDecodeInput, KeysAsKeysymsOrScanCodes)
{
   DecoderHarness h;
   connect(h, 16, 16);
   VNCDecode_SendKeyEvent(h.dec, 0x1e, 1); // 'a'
   VNCDecode_SendKeyEvent(h.dec, 0x2a, 1); // left shift
   VNCDecode_SendKeyEvent(h.dec, 0x02, 1); // '!'
   VNCDecode_SendKeyEvent(h.dec, 0x2a, 0);
   VNCDecode_SendKeyEvent(h.dec, 0x1c, 0);        // Return
   VNCDecode_SendKeyEvent(h.dec, 0x7f, 1);        // no such key: nothing
   VNCDecode_SendUnicodeKeyEvent(h.dec, 0xe9, 1); // not agreed: nothing
   const auto m = h.take();
   ASSERT_EQ(m.size(), 5u);
   EXPECT_EQ(m[0], (Message{4, 1, 0, 0, 0, 0, 0, 'a'}));
   EXPECT_EQ(be32(m[1], 4), 0xffe1u);
   EXPECT_EQ(m[2], (Message{4, 1, 0, 0, 0, 0, 0, '!'}));
   EXPECT_EQ(be32(m[4], 4), 0xff0du);

   DecoderHarness vendor;
   vendor.options.allowVLKKeys = true;
   vendor.options.allowUnicodeKeys = true;
   connect(vendor, 16, 16);
   vendor.feed(Bytes().vlk(0, 8).u32(0x102));
   vendor.take();
   VNCDecode_SendKeyEvent(vendor.dec, 0x11c, 1);
   VNCDecode_SendUnicodeKeyEvent(vendor.dec, 0x20ac, 0);
   const auto v = vendor.take();
   ASSERT_EQ(v.size(), 2u);
   EXPECT_EQ(v[0], (Message{0x7f, 0, 0, 8, 0x01, 0x1c, 1, 0}));
   EXPECT_EQ(v[1], (Message{0x7f, 6, 0, 10, 0, 0, 0x20, 0xac, 0, 0}));
}

TEST(VNCDecodeInput, PointerForms)
{
   DecoderHarness h;
   connect(h, 100, 50);
   VNCMouseEvent e = {};
   e.absolute = 1;
   e.x = 10;
   e.y = 20;
   e.buttons = 0x4 | 0x1; // middle and left
   e.wheel = -1;
   VNCDecode_SendMouseEvent(h.dec, &e);
   e.absolute = 0; // relative without vendor pointer: nothing
   VNCDecode_SendMouseEvent(h.dec, &e);
   auto m = h.take();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (Message{5, 0x1 | 0x2 | 0x10, 0, 10, 0, 20}));

   DecoderHarness v;
   v.options.allowVLKPointer = true;
   connect(v, 100, 50);
   v.feed(Bytes().vlk(0, 8).u32(0x1));
   v.take();
   e.absolute = 1;
   e.x = 500; // beyond the desktop: the last column
   e.y = -3;
   e.buttons = 0x2;
   e.wheel = 2;
   VNCDecode_SendMouseEvent(v.dec, &e);
   e.absolute = 0;
   e.x = 5;
   e.y = 6;
   VNCDecode_SendMouseEvent(v.dec, &e);
   m = v.take();
   ASSERT_EQ(m.size(), 2u);
   EXPECT_EQ(m[0].size(), 24u);
   EXPECT_EQ(be32(m[0], 4), (99u * 65535 + 32767) / 100);
   EXPECT_EQ(be32(m[0], 8), 32767u / 50);
   EXPECT_EQ(be32(m[0], 12), 1u);
   EXPECT_EQ((int32_t)be32(m[0], 16), -1);
   EXPECT_EQ((int16_t)be16(m[0], 20), -2);
   EXPECT_EQ(be16(m[0], 22), 0x4u);
   EXPECT_EQ(be32(m[1], 4), 0u);
   EXPECT_EQ(be32(m[1], 12), 5u);
   EXPECT_EQ((int32_t)be32(m[1], 16), -6);
}

TEST(VNCDecodeInput, StreamStateUsesTheServersBits)
{
   DecoderHarness h;
   connect(h, 16, 16);
   h.feed(Bytes().vlk(0, 8).u32(0x400000));
   h.take();
   VNCDecode_SendAudioRequest(h.dec, false);
   VNCDecode_SendVideoRequest(h.dec, false);
   VNCDecode_SendAudioRequest(h.dec, true);
   const auto m = h.take();
   ASSERT_EQ(m.size(), 3u);
   EXPECT_EQ(be32(m[0], 4), 1u << 24);
   EXPECT_EQ(be32(m[1], 4), 3u << 24);
   EXPECT_EQ(be32(m[2], 4), 1u << 25);
}

TEST(VNCDecodeInput, ClipboardTouchAndSessionClose)
{
   DecoderHarness h;
   connect(h, 16, 16);
   VNCDecode_SendSelection(h.dec, "hey", 3);
   VNCDecode_SendSelection(h.dec, "", 0);
   VNCTouchPoint point = {1, 2, 3, 0x2, 0x01020304};
   VNCTouchEvent touch = {1, &point};
   VNCDecode_SendTouchEvent(h.dec, &touch); // not agreed
   VNCDecode_SendSessionCloseRequestToServer(h.dec, 7);
   auto m = h.take();
   ASSERT_EQ(m.size(), 2u);
   EXPECT_EQ(m[0], (Message{6, 0, 0, 0, 0, 0, 0, 3, 'h', 'e', 'y'}));
   EXPECT_EQ(m[1], (Message{0x7f, 12, 0, 8, 0, 0, 0, 7}));
   h.feed(Bytes().vlk(0, 8).u32(0x80000));
   h.take();
   VNCDecode_SendTouchEvent(h.dec, &touch);
   m = h.take();
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m[0], (Message{0x7f, 13, 0, 28, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0,
                            0,    2,  0, 0,  0, 3, 0, 2, 0, 0, 4, 3, 2, 1}));
}

} // namespace
