// The client's input and the server's cursor end to end on Xvfb and on Xorg with the vlkmem
// driver: the project's client decoder
// talks to the connection manager over loopback TCP, the manager runs the X11 back end, and xev
// logs what reaches its window; xdotool and xset read the X server's state; the X probe sets the
// cursor, which must reach the client as the image XFixes reports.

#include "displayHost.h"
#include "peerCommand.h"
#include "peerProcess.h"
#include "vncDecodeHarness.h"
#include "vncKeyMap.h"
#include "vncTestSupport.h"
#include "xServer.h"

#include "preference.h"
#include "vthread.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct ClientState {
   std::vector<std::pair<uint16_t, uint16_t>> positions;
   std::vector<uint32_t> leds;
};

ClientState &Client(void *ud)
{
   return *static_cast<ClientState *>(static_cast<vnctest::DecoderHarness *>(ud)->userTag);
}

class XSessionTest : public ::testing::TestWithParam<std::string> {
 protected:
   void SetUp() override
   {
      static const bool threads = [] {
         VThread_Init("main");
         return true;
      }();
      (void)threads;
      if (GetParam() == "Xvfb") {
         ASSERT_TRUE(x.startXvfb({"-screen", "0", "1024x768x24"}));
      } else {
         ASSERT_TRUE(x.startXorg({}, {"1024x768"}));
      }
      Preference_SetFromString(("mks.x.displayStringOverride=" + x.display()).c_str(), true);
      keyMap_ = VNCKeyMap_LoadDefault();
      HostConfig config;
      config.cmgr.keyboardMap = keyMap_;
      config.server.keyType1 = 1;
      config.dynamic.pointerEventByte = 1; // XInput 2 motion, which also follows warps
      // Whole raw frames over loopback: the socket's assumed rate would hold them for seconds,
      // and so would the per-screen caps of the megapixel rate (a 3 MB frame of one 1024x768
      // screen against about 600 kB/s), which no minimum lifts; rate 0 caps every screen at the
      // maximum bandwidth.
      config.dynamic.minBandwidth = 1000000000;
      config.dynamic.maxBandwidthKbpsPerMegaPixelSlope = 0;
      host_ = std::make_unique<DisplayHost>(config, 64, 48, 1, VNCServerOS_Init);
      const int port = host_->listen(true);
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd_, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      client.options.allowVLKKeys = true;
      client.options.allowUnicodeKeys = true;
      client.options.allowVLKPointer2 = true;
      client.options.allowKeyboardLED = true;
      client.userTag = &state;
      client.callbacks.cursorPosition = [](void *ud, uint16_t px, uint16_t py) {
         Client(ud).positions.emplace_back(px, py);
      };
      client.callbacks.ledState = [](void *ud, uint32_t leds) { Client(ud).leds.push_back(leds); };
      client.sendFd = fd_;
      client.start();
      ASSERT_TRUE(serveUntil([&] { return client.framebuffer != nullptr; }, 20000))
          << client.status();
   }
   void TearDown() override
   {
      xev_.reset();
      if (fd_ >= 0) {
         close(fd_);
      }
      host_.reset();
      VNCKeyMap_Free(keyMap_);
   }

   // Serves the client and the poll loop until done() holds (bounded).
   bool serveUntil(const std::function<bool()> &done, int maxMs = 10000)
   {
      return host_->pumpUntil(
          [&] {
             uint8_t buf[65536];
             const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
             if (n > 0) {
                client.feed(std::vector<uint8_t>(buf, buf + n));
             }
             return done();
          },
          maxMs);
   }

   // xev on a window at the top left corner; the pointer is moved into it so that it has the
   // keyboard focus (no window manager: the focus follows the pointer).
   void startXev()
   {
      xev_ = std::make_unique<PeerProcess>("exec stdbuf -oL xev -display " + x.display() +
                                           " -geometry 400x400+0+0");
      ASSERT_TRUE(serveUntil([&] { return xevSaw("Expose event"); }));
      mouse(1, 200, 200, 0);
      ASSERT_TRUE(serveUntil([&] { return xevSaw("EnterNotify event"); }));
   }
   bool xevSaw(const std::string &text) const
   {
      return xev_->output().find(text) != std::string::npos;
   }
   size_t xevCount(const std::string &text) const
   {
      const std::string all = xev_->output();
      size_t n = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
         n++;
      }
      return n;
   }

   std::string env() const { return "DISPLAY=" + x.display() + " "; }

   void mouse(uint8_t absolute, int32_t mx, int32_t my, int32_t buttons, int8_t wheel = 0)
   {
      VNCMouseEvent e{absolute, mx, my, buttons, wheel, 0};
      VNCDecode_SendMouseEvent(client.dec, &e);
   }

   xtest::XServer x;
   vnctest::DecoderHarness client;
   ClientState state;

 private:
   vnctest::LogLines log_;
   vnctest::Settings settings_;
   VNCKeyMap *keyMap_ = nullptr;
   std::unique_ptr<DisplayHost> host_;
   std::unique_ptr<PeerProcess> xev_;
   int fd_ = -1;
};

TEST_P(XSessionTest, KeysTypeIntoTheFocusedWindow)
{
   startXev();
   const struct {
      const char *name;
      bool unicode;
      uint32_t key;
      const char *seen; // as xev prints the keysym
   } cases[] = {
       {"ScanCodeA", false, 0x1E, "(keysym 0x61, a)"},
       {"ScanCodeOne", false, 0x02, "(keysym 0x31, 1)"},
       {"UnicodeEacute", true, 0xE9, "(keysym 0xe9, eacute)"},
       {"UnicodeShiftedQ", true, 'Q', "(keysym 0x51, Q)"},
   };
   for (const auto &c : cases) {
      if (c.unicode) {
         VNCDecode_SendUnicodeKeyEvent(client.dec, c.key, 1);
         VNCDecode_SendUnicodeKeyEvent(client.dec, c.key, 0);
      } else {
         VNCDecode_SendKeyEvent(client.dec, static_cast<uint16_t>(c.key), 1);
         VNCDecode_SendKeyEvent(client.dec, static_cast<uint16_t>(c.key), 0);
      }
      EXPECT_TRUE(serveUntil([&] { return xevSaw(c.seen); }, 5000)) << c.name;
   }
   // U+110000 is beyond Unicode: nothing is typed, the connection stays.
   const size_t presses = xevCount("KeyPress event");
   VNCDecode_SendUnicodeKeyEvent(client.dec, 0x110000, 1);
   VNCDecode_SendUnicodeKeyEvent(client.dec, 0x110000, 0);
   VNCDecode_SendKeyEvent(client.dec, 0x30, 1); // b, to know the queue has run
   VNCDecode_SendKeyEvent(client.dec, 0x30, 0);
   ASSERT_TRUE(serveUntil([&] { return xevSaw("(keysym 0x62, b)"); }, 5000));
   EXPECT_EQ(xevCount("KeyPress event"), presses + 1);
   EXPECT_EQ(client.status(), 186);
}

TEST_P(XSessionTest, PointerClicksAndWheelsReachTheWindow)
{
   startXev();
   mouse(1, 100, 200, 1);
   mouse(1, 100, 200, 0);
   ASSERT_TRUE(serveUntil([&] { return xevSaw("button 1,"); }));
   EXPECT_TRUE(xevSaw("root:(100,200)"));
   const std::string where = peerOutput(env() + "xdotool getmouselocation --shell 2>&1");
   EXPECT_NE(where.find("X=100\nY=200"), std::string::npos) << where;
   mouse(1, 100, 200, 0, 1);
   mouse(1, 100, 200, 0, -1);
   EXPECT_TRUE(serveUntil([&] { return xevSaw("button 4,") && xevSaw("button 5,"); }));
}

TEST_P(XSessionTest, CapsLockTurnsTheLedOnAndTheClientHearsOfIt)
{
   VNCDecode_SendKeyEvent(client.dec, 0x3A, 1);
   VNCDecode_SendKeyEvent(client.dec, 0x3A, 0);
   EXPECT_TRUE(serveUntil([&] { return !state.leds.empty() && (state.leds.back() & 4) != 0; }));
   const std::string q = peerOutput(env() + "xset q 2>&1");
   EXPECT_NE(q.find("Caps Lock:   on"), std::string::npos) << q;
   VNCDecode_SendKeyEvent(client.dec, 0x3A, 1);
   VNCDecode_SendKeyEvent(client.dec, 0x3A, 0);
   EXPECT_TRUE(serveUntil([&] { return (state.leds.back() & 4) == 0; }));
}

TEST_P(XSessionTest, ACursorSetByAnApplicationArrivesAsXFixesHasIt)
{
   xtest::Probe probe(x.display());
   const unsigned shapes[] = {52 /* fleur */, 68 /* left_ptr */, 34 /* crosshair */,
                              60 /* hand2 */};
   Display *dpy = XOpenDisplay(x.display().c_str());
   ASSERT_NE(dpy, nullptr);
   for (unsigned shape : shapes) {
      ASSERT_TRUE(probe.send("cursor " + std::to_string(shape)));
      XFixesCursorImage *image = XFixesGetCursorImage(dpy);
      ASSERT_NE(image, nullptr);
      const uint32_t w = image->width, h = image->height;
      std::vector<uint32_t> expected(w * h);
      for (uint32_t i = 0; i < w * h; i++) {
         expected[i] = static_cast<uint32_t>(image->pixels[i]);
      }
      const uint32_t hotX = image->xhot, hotY = image->yhot;
      XFree(image);
      auto matches = [&] {
         const MKSCursor *c = client.cursor;
         return c != nullptr && c->kind == MKS_CURSOR_ALPHA && c->width == w && c->height == h &&
                c->hotX == hotX && c->hotY == hotY &&
                memcmp(c->alphaImage, expected.data(), expected.size() * 4) == 0;
      };
      EXPECT_TRUE(serveUntil(matches, 5000)) << shape;
   }
   XCloseDisplay(dpy);
}

TEST_P(XSessionTest, PointerMovedByAnApplicationReachesTheClient)
{
   const std::vector<std::pair<uint16_t, uint16_t>> targets = {{300, 400}, {17, 600}, {800, 5}};
   for (const auto &t : targets) {
      peerOutput(env() + "xdotool mousemove " + std::to_string(t.first) + " " +
                 std::to_string(t.second) + " 2>&1");
      EXPECT_TRUE(
          serveUntil([&] { return !state.positions.empty() && state.positions.back() == t; }, 5000))
          << t.first << "," << t.second;
   }
}

INSTANTIATE_TEST_SUITE_P(Servers, XSessionTest, ::testing::Values("Xvfb", "Xorg"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

} // namespace
