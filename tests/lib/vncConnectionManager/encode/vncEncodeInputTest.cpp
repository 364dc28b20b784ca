// Client input handling of the encoder on a fake clock and a recording server OS: every input
// message's mapping to server-OS input and its refusals, input-control gating (a secondary
// connection's keys dropped, a primary's key press and double click asking for control), the
// client's echoes of server warps, and relative motion while the cursor is hidden. Through the
// display host and a loopback socket: a primary connection without control regains it by a
// double click and the host gets CONTROL_REGAINED.

#include "encoderFixture.h"
#include "logCapture.h"

#include "hostinfo.h"
#include "vncEncodeManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using enctest::Msg;

struct Mouse {
   uint8_t absolute;
   int32_t x, y;
   uint32_t buttons;
   int8_t wheel, tilt;
};

bool operator==(const Mouse &a, const VNCServerOSMouseEvent &b)
{
   return a.absolute == b.absolute && a.x == b.x && a.y == b.y && a.buttons == b.buttons &&
          a.wheel == b.wheel && a.tilt == b.tiltWheel;
}

std::string Describe(const VNCServerOSMouseEvent &e)
{
   return std::to_string(e.absolute) + " (" + std::to_string(e.x) + "," + std::to_string(e.y) +
          ") b=" + std::to_string(e.buttons) + " w=" + std::to_string(e.wheel) +
          " t=" + std::to_string(e.tiltWheel);
}

struct PointerCase {
   const char *name;
   std::vector<uint8_t> msg;
   uint32_t wheelOption;
   std::vector<Mouse> expected;
};

class PointerMessageTest : public enctest::EncoderFixture,
                           public ::testing::WithParamInterface<PointerCase> {
 protected:
   PointerMessageTest()
   {
      config.server.wheelOption = GetParam().wheelOption;
      config.dynamic.cursorCoalescing = 1;
   }
};

TEST_P(PointerMessageTest, BecomesTheseServerEvents)
{
   const PointerCase &c = GetParam();
   feed(c.msg);
   EXPECT_EQ(VNCEncode_GetError(encoder), 186);
   const auto &got = os().mouseEvents;
   ASSERT_EQ(got.size(), c.expected.size());
   for (size_t i = 0; i < got.size(); i++) {
      EXPECT_TRUE(c.expected[i] == got[i]) << i << ": " << Describe(got[i]);
   }
}

Msg Pointer(uint8_t bits, uint32_t x, uint32_t y)
{
   return Msg().u8(5).u8(bits).u16(x).u16(y);
}

Msg VlkPointer(uint32_t x, uint32_t y, int16_t wheel, uint16_t flags)
{
   return Msg::vlk(1, 24)
       .u32(x)
       .u32(y)
       .u32(1)
       .u32(0xffffffff)
       .u16(static_cast<uint16_t>(-wheel))
       .u16(flags);
}

Msg VlkPointer2(uint8_t absolute, int32_t x, int32_t y, uint32_t buttons, int8_t wheel, int8_t tilt)
{
   return Msg::vlk(2, 19)
       .u8(absolute)
       .u32(static_cast<uint32_t>(x))
       .u32(static_cast<uint32_t>(y))
       .u32(buttons)
       .u8(static_cast<uint8_t>(wheel))
       .u8(static_cast<uint8_t>(tilt));
}

// The framebuffer of the fixture is 1000 x 800.
INSTANTIATE_TEST_SUITE_P(
    Messages, PointerMessageTest,
    ::testing::Values(
        PointerCase{"LeftAt100x200", Pointer(1, 100, 200).v, 0, {{1, 100, 200, 1, 0, 0}}},
        PointerCase{"MiddleAndRightSwapBits", Pointer(6, 1, 2).v, 0, {{1, 1, 2, 6, 0, 0}}},
        PointerCase{"MiddleAlone", Pointer(2, 1, 2).v, 0, {{1, 1, 2, 4, 0, 0}}},
        PointerCase{
            "ClampedToTheFramebuffer", Pointer(0, 5000, 65535).v, 0, {{1, 1000, 800, 0, 0, 0}}},
        PointerCase{"WheelUpWithTheOption", Pointer(8, 3, 4).v, 1, {{1, 3, 4, 0, 1, 0}}},
        PointerCase{
            "WheelDownWithTheOption", Pointer(16, 3, 4).v, 0x7fffffff, {{1, 3, 4, 0, -1, 0}}},
        PointerCase{"WheelBitsWithoutTheOption", Pointer(24, 3, 4).v, 0, {{1, 3, 4, 0, 0, 0}}},
        PointerCase{"WheelOptionOutOfRange", Pointer(8, 3, 4).v, 0x80000000u, {{1, 3, 4, 0, 0, 0}}},
        PointerCase{"VlkFullScaleIsTheWidth",
                    VlkPointer(0xffff, 0x8000, 0, 1).v,
                    0,
                    {{1, 1000, 400, 1, 0, 0}}},
        PointerCase{"VlkNegativeIsZero",
                    VlkPointer(0x80000000u, 0x20000, 3, 6).v,
                    0,
                    {{1, 0, 800, 6, 3, 0}}},
        PointerCase{"VlkGrabIsNotInjected", VlkPointer(10, 10, 0, 0x11).v, 0, {}},
        PointerCase{"VlkUngrabIsNotInjected", VlkPointer(10, 10, 0, 0x20).v, 0, {}},
        PointerCase{"Vlk2WheelsToTheirSign",
                    VlkPointer2(1, -5, 900, 0x8, 7, -9).v,
                    0,
                    {{1, -5, 900, 8, 1, -1}}},
        PointerCase{"Vlk2Relative", VlkPointer2(0, -3, 4, 0, 0, 0).v, 0, {{0, -3, 4, 0, 0, 0}}},
        PointerCase{"CoalescedList",
                    Msg::vlk(20, 29).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u8(1).v,
                    0,
                    {{1, 1, 2, 0, 0, 0}, {1, 3, 4, 0, 0, 0}, {1, 5, 6, 0, 0, 0}}}),
    [](const ::testing::TestParamInfo<PointerCase> &p) { return p.param.name; });

struct KeyCase {
   const char *name;
   std::vector<uint8_t> msg;
   std::vector<FakeScreenState::Key> expected;
};

class KeyMessageTest : public enctest::EncoderFixture,
                       public ::testing::WithParamInterface<KeyCase> {
 protected:
   KeyMessageTest() { config.server.keyType1 = 1; }
};

TEST_P(KeyMessageTest, BecomesTheseServerKeys)
{
   const KeyCase &c = GetParam();
   feed(c.msg);
   EXPECT_EQ(VNCEncode_GetError(encoder), 186);
   const auto &got = os().keyEvents;
   ASSERT_EQ(got.size(), c.expected.size());
   for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].type, c.expected[i].type) << i;
      EXPECT_EQ(got[i].value, c.expected[i].value) << i;
      EXPECT_EQ(got[i].down, c.expected[i].down) << i;
   }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, KeyMessageTest,
    ::testing::Values(
        KeyCase{"KeysymA", Msg().u8(4).u8(1).u16(0).u32('a').v, {{0, 0x1E, true}}},
        KeyCase{"KeysymShiftedA", Msg().u8(4).u8(0).u16(0).u32('A').v, {{0, 0x1E, false}}},
        KeyCase{"KeysymWithoutScanCode", Msg().u8(4).u8(1).u16(0).u32(0x12345678).v, {}},
        KeyCase{"VScan", Msg::vlk(0, 8).u16(0x11C).u8(1).u8(0).v, {{0, 0x11C, true}}},
        KeyCase{"VScanZero", Msg::vlk(0, 8).u16(0).u8(1).u8(0).v, {}},
        KeyCase{"UnicodeEacute", Msg::vlk(6, 10).u32(0xE9).u8(1).u8(0).v, {{1, 0xE9, true}}},
        KeyCase{"OtherKeyType", Msg::vlk(6, 10).u32(77).u8(0).u8(1).v, {{2, 77, false}}}),
    [](const ::testing::TestParamInfo<KeyCase> &p) { return p.param.name; });

struct RefusedCase {
   const char *name;
   std::vector<uint8_t> msg;
   int32_t error;
   const char *log;
};

class RefusedMessageTest : public enctest::EncoderFixture,
                           public ::testing::WithParamInterface<RefusedCase> {
 protected:
   RefusedMessageTest()
   {
      touch = true;
      pen = true;
      config.dynamic.cursorCoalescing = std::string(GetParam().name) != "ListWithoutCoalescing";
      if (std::string(GetParam().name) == "TouchUnsupported") {
         touch = false;
      }
      if (std::string(GetParam().name) == "PenUnsupported") {
         pen = false;
      }
   }
};

TEST_P(RefusedMessageTest, EndsTheConnection)
{
   const RefusedCase &c = GetParam();
   LogCapture log;
   feed(c.msg);
   EXPECT_EQ(VNCEncode_GetError(encoder), c.error);
   EXPECT_NE(log.lines().find(c.log), std::string::npos) << log.lines();
   EXPECT_TRUE(os().mouseEvents.empty());
   EXPECT_TRUE(os().keyEvents.empty());
   EXPECT_TRUE(os().touchData.empty());
   EXPECT_TRUE(os().penData.empty());
   EXPECT_EQ(count(take(), VNC_ENCODE_EVENT_REQUEST_DESTROY), 1u);
}

Msg Touch(uint32_t n, uint32_t records)
{
   Msg m = Msg::vlk(13, 8 + 20 * records).u32(n);
   return m.zeros(20 * records);
}

Msg Pen(uint8_t count, uint32_t len)
{
   Msg m = Msg::vlk(21, len).u32(0).u8(count);
   return m.zeros(len - 9);
}

Msg List(uint32_t n)
{
   Msg m = Msg::vlk(20, 5 + 8 * n);
   return m.zeros(8 * n).u8(1);
}

Msg Locales(uint32_t len)
{
   Msg m = Msg::vlk(14, len);
   return m.zeros(len - 4);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedMessageTest,
    ::testing::Values(
        RefusedCase{"KeyEvent2NotAccepted", Msg::vlk(6, 10).u32(0xE9).u8(1).u8(0).v, 191,
                    "client does not accept VLKKeyEvent2 message."},
        RefusedCase{"ListWithoutCoalescing", List(1).v, 209,
                    "Client sent VNCVLKPointerEventListID while cursor coalescing is disabled."},
        RefusedCase{"EmptyList", List(0).v, 209, "Invalid number of mouse events:0."},
        RefusedCase{"ThirtyThreePositions", List(33).v, 209, "Invalid number of mouse events:33."},
        RefusedCase{"ListWithAStrayByte", Msg::vlk(20, 14).zeros(9).u8(1).v, 209,
                    "Invalid number of mouse events:1."},
        RefusedCase{"TouchUnsupported", Touch(1, 1).v, 221,
                    "Touch data received but encoder does not support touch"},
        RefusedCase{"ThirteenTouchRecords", Touch(13, 13).v, 222,
                    "Invalid number of touch packets"},
        RefusedCase{"NoTouchRecords", Touch(0, 0).v, 222, "Invalid number of touch packets"},
        RefusedCase{"TouchCountAndSizeDisagree", Touch(2, 1).v, 222, "Invalid touch data size."},
        RefusedCase{"PenUnsupported", Pen(1, 44).v, 230,
                    "pen data received but encoder does not support pen"},
        RefusedCase{"TwoPens", Pen(2, 44).v, 231, "Invalid number of pen packets"},
        RefusedCase{"PenTooLong", Pen(1, 45).v, 231, "Invalid pen data size."},
        RefusedCase{"SevenLocaleBytes", Locales(7).v, 225, "Invalid number of keyboard locales."},
        RefusedCase{"ElevenLocales", Locales(48).v, 225, "Invalid number of keyboard locales."},
        RefusedCase{"UnknownCursorCacheOp", Msg::vlk(9, 13).u8(7).zeros(8).v, 191,
                    "VLKCursorCache: unsupported message"}),
    [](const ::testing::TestParamInfo<RefusedCase> &p) { return p.param.name; });

class TouchPenTest : public enctest::EncoderFixture {
 protected:
   TouchPenTest()
   {
      touch = true;
      pen = true;
   }
};

TEST_F(TouchPenTest, RecordsReachTheServerInHostOrder)
{
   feed(Msg::vlk(13, 48)
            .u32(2)
            .u32(7)
            .u32(100)
            .u32(200)
            .u16(2)
            .u16(0)
            .u8(0xA1)
            .u8(0xA2)
            .u8(0xA3)
            .u8(0xA4)
            .u32(8)
            .u32(300)
            .u32(400)
            .u16(0x10)
            .u16(0)
            .u8(1)
            .u8(2)
            .u8(3)
            .u8(4)
            .v);
   ASSERT_EQ(os().touchData.size(), 1u);
   const std::vector<uint8_t> &t = os().touchData[0];
   uint32_t w[12];
   memcpy(w, t.data(), sizeof w);
   EXPECT_EQ(w[0], 0u);
   EXPECT_EQ(w[1], 2u);
   EXPECT_EQ(w[2], 7u);
   EXPECT_EQ(w[3], 100u);
   EXPECT_EQ(w[4], 200u);
   EXPECT_EQ(w[5], 2u);
   EXPECT_EQ(std::vector<uint8_t>(t.begin() + 24, t.begin() + 28),
             (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));
   EXPECT_EQ(w[7], 8u);
   EXPECT_EQ(w[10], 0x10u);

   feed(Msg::vlk(21, 44)
            .u32(0x01020304)
            .u8(1)
            .u32(11)
            .u32(0x30000)
            .u8(5)
            .u32(21)
            .u32(22)
            .u32(23)
            .u16(31)
            .u16(32)
            .u16(33)
            .u32(41)
            .u32(42)
            .v);
   ASSERT_EQ(os().penData.size(), 1u);
   const std::vector<uint8_t> &p = os().penData[0];
   uint32_t value, a, flags, last;
   uint16_t g;
   memcpy(&value, p.data(), 4);
   memcpy(&a, p.data() + 9, 4);
   memcpy(&flags, p.data() + 13, 4);
   memcpy(&g, p.data() + 34, 2);
   memcpy(&last, p.data() + 40, 4);
   EXPECT_EQ(value, 0x01020304u);
   EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 9),
             (std::vector<uint8_t>{0, 0, 0, 0, 1}));
   EXPECT_EQ(a, 11u);
   EXPECT_EQ(flags, 0x30000u);
   EXPECT_EQ(p[17], 5);
   EXPECT_EQ(g, 33);
   EXPECT_EQ(last, 42u);
   EXPECT_EQ(VNCEncode_GetError(encoder), 186);
}

using InputFixture = enctest::EncoderFixture;

TEST_F(InputFixture, LedStateAndLocalesReachTheServer)
{
   feed(Msg::vlk(16, 7).u8(1).u8(0).u8(1).v);
   feed(Msg::vlk(14, 12).u16(0x409).u16(1).u16(0x407).u16(2).v);
   EXPECT_EQ(os().ledsSet, (std::vector<uint32_t>{0x010001}));
   ASSERT_EQ(os().localeLists.size(), 1u);
   ASSERT_EQ(os().localeLists[0].size(), 2u);
   EXPECT_EQ(os().localeLists[0][1].first, 0x407);
   EXPECT_EQ(os().localeLists[0][1].second, 2);
   // Without control the LEDs stay, the locales still go.
   VNCEncode_SetAllowInput(encoder, false);
   feed(Msg::vlk(16, 7).u8(0).u8(0).u8(0).v);
   feed(Msg::vlk(14, 8).u16(1).u16(1).v);
   EXPECT_EQ(os().ledsSet.size(), 1u);
   EXPECT_EQ(os().localeLists.size(), 2u);
}

TEST_F(InputFixture, AGrabIsNotInjectedButCountsAsUserActivity)
{
   auto interactive = [] {
      return VNCEncodeManager_InteractiveMode(Hostinfo_SystemTimerNS() * 1e-9, 5.0);
   };
   ASSERT_FALSE(interactive());
   feed(VlkPointer(10, 10, 0, 0x11).v);
   EXPECT_TRUE(os().mouseEvents.empty());
   EXPECT_TRUE(interactive());
}

// ---- Input control ----

struct GatingCase {
   const char *name;
   uint32_t kind;
   std::vector<uint8_t> msg;
   size_t controlRequests;
};

class GatingTest : public enctest::EncoderFixture,
                   public ::testing::WithParamInterface<GatingCase> {
 protected:
   GatingTest() { kind = GetParam().kind; }
};

TEST_P(GatingTest, WithoutControlNothingIsInjected)
{
   VNCEncode_SetAllowInput(encoder, false);
   take();
   feed(GetParam().msg);
   EXPECT_TRUE(os().keyEvents.empty());
   EXPECT_TRUE(os().mouseEvents.empty());
   EXPECT_EQ(count(take(), VNC_ENCODE_EVENT_REQUEST_CONTROL), GetParam().controlRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GatingTest,
    ::testing::Values(
        GatingCase{"PrimaryKeyPress", 0, Msg::vlk(0, 8).u16(0x1E).u8(1).u8(0).v, 1},
        GatingCase{"PrimaryKeyRelease", 0, Msg::vlk(0, 8).u16(0x1E).u8(0).u8(0).v, 0},
        GatingCase{"SecondaryKeyPress", 1, Msg::vlk(0, 8).u16(0x1E).u8(1).u8(0).v, 0},
        GatingCase{"RecordingKeyPress", 2, Msg().u8(4).u8(1).u16(0).u32('a').v, 0},
        GatingCase{"PrimaryOneClick", 0, Pointer(1, 5, 5).add(Pointer(0, 5, 5)).v, 0},
        GatingCase{
            "PrimaryDoubleClick", 0,
            Pointer(1, 5, 5).add(Pointer(0, 5, 5)).add(Pointer(1, 5, 5)).add(Pointer(0, 5, 5)).v,
            1},
        GatingCase{"PrimaryTripleClick", 0,
                   Pointer(1, 5, 5)
                       .add(Pointer(0, 5, 5))
                       .add(Pointer(1, 5, 5))
                       .add(Pointer(0, 5, 5))
                       .add(Pointer(1, 5, 5))
                       .add(Pointer(0, 5, 5))
                       .v,
                   1},
        GatingCase{
            "PrimaryRightDoubleClick", 0,
            Pointer(4, 5, 5).add(Pointer(0, 5, 5)).add(Pointer(4, 5, 5)).add(Pointer(0, 5, 5)).v,
            0},
        GatingCase{
            "SecondaryDoubleClick", 1,
            Pointer(1, 5, 5).add(Pointer(0, 5, 5)).add(Pointer(1, 5, 5)).add(Pointer(0, 5, 5)).v,
            0}),
    [](const ::testing::TestParamInfo<GatingCase> &p) { return p.param.name; });

struct ClickTiming {
   const char *name;
   std::vector<double> releaseGaps; // seconds between one release and the next press
   size_t controlRequests;
};

class DoubleClickTimingTest : public enctest::EncoderFixture,
                              public ::testing::WithParamInterface<ClickTiming> {};

TEST_P(DoubleClickTimingTest, OnlyTwoReleasesWithinHalfASecondAskForControl)
{
   VNCEncode_SetAllowInput(encoder, false);
   take();
   feed(Pointer(1, 5, 5).add(Pointer(0, 5, 5)).v);
   for (double gap : GetParam().releaseGaps) {
      enctest::Now() += gap;
      feed(Pointer(1, 5, 5).add(Pointer(0, 5, 5)).v);
   }
   EXPECT_EQ(count(take(), VNC_ENCODE_EVENT_REQUEST_CONTROL), GetParam().controlRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, DoubleClickTimingTest,
    ::testing::Values(ClickTiming{"WithinHalfASecond", {0.5}, 1},
                      ClickTiming{"JustTooSlow", {0.51}, 0},
                      ClickTiming{"SlowThenQuick", {0.8, 0.2}, 1},
                      ClickTiming{"FourQuickClicksAskTwice", {0.1, 0.1, 0.1}, 2}),
    [](const ::testing::TestParamInfo<ClickTiming> &p) { return p.param.name; });

TEST_F(TouchPenTest, DoubleTouchTapAsksForControl)
{
   VNCEncode_SetAllowInput(encoder, false);
   LogCapture log;
   auto tap = [&](uint16_t flags) {
      feed(Msg::vlk(13, 28).u32(1).u32(1).u32(5).u32(5).u16(flags).zeros(6).v);
   };
   tap(2);
   tap(0);
   tap(2);
   tap(0);
   EXPECT_EQ(count(take(), VNC_ENCODE_EVENT_REQUEST_CONTROL), 1u);
   EXPECT_NE(log.lines().find("Regaining control due to double touch tap."), std::string::npos);
   EXPECT_TRUE(os().touchData.empty());
}

// ---- Warps and hidden cursors ----

TEST_F(InputFixture, EchoesOfAServerWarpAreDroppedUntilTheyTimeOut)
{
   VNCEncodeCursorPosHistory_Add(&encoder->warpPositions, {100, 100});
   VNCEncodeCursorPosHistory_Add(&encoder->warpPositions, {400, 400});
   encoder->lastAbsTime = enctest::Now();
   feed(Pointer(0, 105, 103).v); // the echo of the first warp
   EXPECT_TRUE(os().mouseEvents.empty());
   enctest::Now() += 0.5;
   feed(Pointer(0, 250, 250).v); // no match yet, not late: kept for later
   EXPECT_TRUE(os().mouseEvents.empty());
   EXPECT_TRUE(encoder->deferredMove);
   feed(Pointer(0, 398, 401).v); // the second warp's echo
   EXPECT_TRUE(os().mouseEvents.empty());
   VNCEncodeCursorPosHistory_Add(&encoder->warpPositions, {700, 700});
   enctest::Now() += 1.5;
   LogCapture log;
   feed(Pointer(1, 20, 30).v); // late and unrelated: client events come through again
   EXPECT_NE(log.lines().find("agent cursor position change was not acknowledged by the client, "
                              "reenabling client mouse events."),
             std::string::npos);
   ASSERT_EQ(os().mouseEvents.size(), 2u);
   EXPECT_TRUE((Mouse{1, 20, 30, 0, 0, 0} == os().mouseEvents[0])); // the deferred move first
   EXPECT_TRUE((Mouse{1, 20, 30, 1, 0, 0} == os().mouseEvents[1]));
   EXPECT_TRUE(VNCEncodeCursorPosHistory_IsEmpty(&encoder->warpPositions));
}

class HiddenCursorTest : public enctest::EncoderFixture {
 protected:
   HiddenCursorTest() { config.dynamic.invisibleCursor = 1; }
};

TEST_F(HiddenCursorTest, AbsolutePositionsBecomeMotionWhileTheCursorIsHidden)
{
   VNCEncode_SetCursorVisibility(encoder, false);
   feed(Pointer(0, 10, 10).v); // no earlier position: stays absolute
   feed(Pointer(0, 15, 12).v); // moved by (5, 2)
   VNCEncode_SetCursorVisibility(encoder, true);
   feed(Pointer(0, 20, 20).v); // once more relative, then back to absolute
   feed(Pointer(1, 30, 30).v);
   const std::vector<Mouse> expected = {
       {1, 10, 10, 0, 0, 0}, {0, 5, 2, 0, 0, 0}, {0, 5, 8, 0, 0, 0}, {1, 30, 30, 1, 0, 0}};
   ASSERT_EQ(os().mouseEvents.size(), expected.size());
   for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_TRUE(expected[i] == os().mouseEvents[i]) << i << ": " << Describe(os().mouseEvents[i]);
   }
}

class CollaborationInputTest : public enctest::EncoderFixture {
 protected:
   CollaborationInputTest() { kind = VNC_CONNECTION_COLLABORATION; }
};

TEST_F(CollaborationInputTest, PositionsAreOnTheFirstScreen)
{
   encoder->originX = 1920;
   encoder->originY = 40;
   feed(Pointer(0, 10, 10).v);
   ASSERT_EQ(os().mouseEvents.size(), 1u);
   EXPECT_EQ(os().mouseEvents[0].x, 1930);
   EXPECT_EQ(os().mouseEvents[0].y, 50);
}

// ---- Through the display host ----

TEST(RegainControlTest, DoubleClickOfAPrimaryWithoutControlRegainsIt)
{
   LogCapture log;
   DisplayHost host;
   int port = host.listen(false);
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(fd, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   ASSERT_TRUE(host.pumpUntil([&] { return host.accepted().size() == 1; }));
   const uint64_t cnx = host.lastAccepted();
   host.pump(50);
   VNCConnectionManager_SetAllowInput(cnx, false);
   auto send = [&](const Msg &m) {
      ASSERT_EQ(::send(fd, m.v.data(), m.v.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.v.size()));
   };
   send(Pointer(1, 7, 8).add(Pointer(0, 7, 8)).add(Pointer(1, 7, 8)).add(Pointer(0, 7, 8)));
   ASSERT_TRUE(host.pumpUntil([&] {
      return host.countEvents(VNC_CMGR_EVENT_CONTROL_REGAINED, cnx) == 1;
   })) << log.lines();
   EXPECT_TRUE(FakeScreenState::get().mouseEvents.empty());
   send(Pointer(1, 9, 9));
   ASSERT_TRUE(host.pumpUntil([&] { return !FakeScreenState::get().mouseEvents.empty(); }));
   EXPECT_EQ(FakeScreenState::get().mouseEvents[0].x, 9);
   EXPECT_NE(log.lines().find("Regaining control due to double click."), std::string::npos);
   close(fd);
}

} // namespace
