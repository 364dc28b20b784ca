// The client decoder against stock VNC servers over loopback TCP: Xtigervnc and x11vnc on Xvfb.
// The decoder's framebuffer must equal `xwd -root`, its key and pointer events must reach the X
// session, and tshark's RFB dissector must read its client messages as RFB 3.8.

#include "vncDecodeHarness.h"
#include "vncPeerServer.h"

#include "vncError.h"
#include "vncProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

using vnctest::DecoderHarness;
using vnctest::PeerServer;
using vnctest::XwdImage;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 20000;

// The owner's read loop: socket bytes go to the decoder until done() holds (false on a time-out,
// a closed connection or a decoder failure).
bool pump(DecoderHarness &h, int fd, const std::function<bool()> &done, int timeoutMs = kWaitMs)
{
   // done() is tested before the deadline and the status, so a goal that is already met counts as
   // success even on a decoder that has just failed. Callers that only want to let time pass give
   // a done() that never holds and ignore the false they get back.
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!done()) {
      if (Clock::now() > deadline || h.status() != VNC_SUCCESS) {
         return false;
      }
      pollfd p = {fd, POLLIN, 0};
      if (!h.readPending || poll(&p, 1, 20) <= 0) {
         continue;
      }
      const ssize_t n = recv(fd, h.readBuf, h.readRoom, 0);
      if (n <= 0) {
         return false;
      }
      // Cleared before the call, so that a new read request made from inside it is not wiped out.
      // The count passed on may be smaller than readRoom.
      h.readPending = false;
      VNCDecode_CompleteRead(h.dec, (uint32_t)n);
   }
   return true;
}

bool tools(const std::vector<std::string> &names)
{
   for (const std::string &n : names) {
      if (peerOutputTrimmed("command -v " + n).empty()) {
         return false;
      }
   }
   return true;
}

// Members are destroyed in reverse order, so the decoder harness goes before the server whose
// socket it writes to. Keep server declared first.
struct Session {
   PeerServer server;
   DecoderHarness h;
   bool skipped = false;

   // Connects the decoder and waits for the first complete picture of the desktop.
   bool open(PeerServer::Kind kind, uint32_t w, uint32_t hgt, const std::string &password = "",
             const char *decoderPassword = nullptr)
   {
      if (!server.start(kind, w, hgt, password)) {
         ADD_FAILURE() << server.error;
         return false;
      }
      h.sendFd = server.clientFd;
      h.start(decoderPassword != nullptr ? decoderPassword : password.c_str());
      return pump(h, server.clientFd, [&] { return h.framebuffer != nullptr && !h.rects.empty(); });
   }

   // Waits until the decoder's desktop equals the X server's root window.
   bool matchesXwd(std::string *why)
   {
      XwdImage image;
      const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
      while (Clock::now() < deadline) {
         // This pump runs its full 300 ms while the decoder is healthy, to let pending updates
         // come in before the comparison. Its false result is expected.
         pump(
             h, server.clientFd, [] { return false; }, 300);
         if (!image.parse(server.run("xwd -root -silent"))) {
            *why = "xwd output unreadable";
            continue;
         }
         // Must come before the pixel loop, which indexes both pictures by the dump's width and
         // height. After a resize the two can differ for a while.
         if (image.width != h.fbWidth || image.height != h.fbHeight) {
            *why = "sizes differ";
            continue;
         }
         size_t differ = 0;
         for (uint32_t y = 0; y < image.height; y++) {
            for (uint32_t x = 0; x < image.width; x++) {
               // The mask drops the top byte, which is not part of the colour. Each unequal pixel
               // adds 1, so the failure message can tell a small glitch from a missing update.
               differ += (h.pixel(x, y) & 0xffffff) != image.pixels[(size_t)y * image.width + x];
            }
         }
         if (differ == 0) {
            return true;
         }
         *why = std::to_string(differ) + " pixels differ";
      }
      return false;
   }
};

struct ServerCase {
   const char *name;
   PeerServer::Kind kind;
   std::vector<std::string> tools;
};

class VNCDecodePeer : public ::testing::TestWithParam<ServerCase> {
 protected:
   void SetUp() override
   {
      if (!tools(GetParam().tools)) {
         GTEST_SKIP() << "peer tools missing";
      }
   }
};

TEST_P(VNCDecodePeer, DesktopEqualsXwdThroughDrawingAndMovingWindows)
{
   Session s;
   ASSERT_TRUE(s.open(GetParam().kind, 320, 200));
   std::string why;
   EXPECT_TRUE(s.matchesXwd(&why)) << why;
   // The two colours have different bytes in red, green and blue, so swapped channels would show
   // up as differing pixels.
   s.server.run("xsetroot -mod 5 7 -fg '#123456' -bg '#fedcba'");
   s.server.run("xlogo -geometry 90x70+20+30 >/dev/null 2>&1 & sleep 1");
   EXPECT_TRUE(s.matchesXwd(&why)) << why;
   // At 90 x 70 the window moves from x 20 to x 150, clear of its old place, so both the uncovered
   // root and the new area must be updated. The sync options wait for the window and for its move.
   s.server.run("xdotool search --sync --class xlogo windowmove --sync 150 90");
   EXPECT_TRUE(s.matchesXwd(&why)) << why;
   EXPECT_EQ(s.h.status(), VNC_SUCCESS);
   // Cursor shapes come as rich cursors. Xtigervnc sends only an empty one (no shape, null);
   // x11vnc sends its arrow: an alpha shape with opaque pixels.
   EXPECT_GT(s.h.cursorDefines, 0u);
   if (GetParam().kind == PeerServer::Kind::kTigerVnc) {
      return;
   }
   ASSERT_NE(s.h.cursor, nullptr);
   EXPECT_EQ(s.h.cursor->kind, (uint32_t)MKS_CURSOR_ALPHA);
   uint32_t opaque = 0;
   for (uint32_t i = 0; i < s.h.cursor->width * s.h.cursor->height; i++) {
      opaque += s.h.cursor->alphaImage[i] >> 24 == 0xff;
   }
   EXPECT_GT(opaque, 10u);
}

TEST_P(VNCDecodePeer, PointerAndKeysReachTheXSession)
{
   Session s;
   ASSERT_TRUE(s.open(GetParam().kind, 320, 200));
   VNCMouseEvent move = {};
   move.absolute = 1;
   move.x = 123;
   move.y = 45;
   VNCDecode_SendMouseEvent(s.h.dec, &move);
   std::string where;
   // The event is sent once; only the query repeats, up to 100 times with 50 ms of pumping
   // between, as the server handles input in its own time. Buttons stay 0, so this is a pure move.
   for (int i = 0; i < 100 && where.find("x:123 y:45") == std::string::npos; i++) {
      pump(
          s.h, s.server.clientFd, [] { return false; }, 50);
      where = s.server.run("xdotool getmouselocation");
   }
   EXPECT_NE(where.find("x:123 y:45"), std::string::npos) << where;
   // Caps Lock by its scan code: the decoder sends the keysym, the X server turns the LED on.
   VNCDecode_SendKeyEvent(s.h.dec, 0x3a, 1);
   VNCDecode_SendKeyEvent(s.h.dec, 0x3a, 0);
   std::string leds;
   for (int i = 0; i < 100 && leds.find("Caps Lock:   on") == std::string::npos; i++) {
      pump(
          s.h, s.server.clientFd, [] { return false; }, 50);
      leds = s.server.run("xset q");
   }
   EXPECT_NE(leds.find("Caps Lock:   on"), std::string::npos) << leds;
}

TEST_P(VNCDecodePeer, VncAuthenticationAcceptsTheRightPasswordOnly)
{
   {
      Session s;
      EXPECT_TRUE(s.open(GetParam().kind, 160, 100, "pass2468"));
      EXPECT_EQ(s.h.status(), VNC_SUCCESS);
   }
   Session s;
   // start() is called directly because open() would wait for a picture that never comes with a
   // wrong password. VNC authentication uses at most eight characters of a password; both are
   // eight long and differ from the first one on.
   ASSERT_TRUE(s.server.start(GetParam().kind, 160, 100, "pass2468"));
   s.h.sendFd = s.server.clientFd;
   s.h.start("wrong123");
   pump(s.h, s.server.clientFd, [&] { return !s.h.errors.empty(); });
   EXPECT_EQ(s.h.errors, std::vector<int32_t>{VNC_ERR_INTERNAL});
   EXPECT_EQ(s.h.framebuffer, nullptr);
}

// Xtigervnc is X server and VNC server in one; x11vnc exports the screen of a separate X server,
// so its list also names Xvfb.
INSTANTIATE_TEST_SUITE_P(Servers, VNCDecodePeer,
                         ::testing::Values(ServerCase{"tigervnc",
                                                      PeerServer::Kind::kTigerVnc,
                                                      {"Xtigervnc", "vncpasswd", "xwd", "xdotool",
                                                       "xsetroot", "xlogo", "xset"}},
                                           ServerCase{"x11vnc",
                                                      PeerServer::Kind::kX11Vnc,
                                                      {"Xvfb", "x11vnc", "vncpasswd", "xwd",
                                                       "xdotool", "xsetroot", "xlogo", "xset"}}),
                         [](const ::testing::TestParamInfo<ServerCase> &p) {
                            return std::string(p.param.name);
                         });

TEST(VNCDecodePeerResize, DesktopSizeFollowsXrandr)
{
   if (!tools({"Xtigervnc", "xrandr", "xwd"})) {
      GTEST_SKIP() << "peer tools missing";
   }
   Session s;
   ASSERT_TRUE(s.open(PeerServer::Kind::kTigerVnc, 320, 200));
   const uint32_t layouts = s.h.layouts;
   s.server.run("xrandr --fb 400x240");
   ASSERT_TRUE(pump(s.h, s.server.clientFd, [&] { return s.h.layouts > layouts; }));
   EXPECT_EQ(s.h.fbWidth, 400u);
   EXPECT_EQ(s.h.fbHeight, 240u);
   std::string why;
   EXPECT_TRUE(s.matchesXwd(&why)) << why;
}

// One captured session of the decoder with Xtigervnc; false when the capture missed its start.
bool captureSession(const std::string &dir, std::string *port)
{
   const std::string pcap = dir + "/rfb.pcap";
   std::string pid;
   // The capture starts before the connection, so that the dissector sees the whole session.
   auto startCapture = [&](uint16_t p) {
      *port = std::to_string(p);
      // The shell puts tshark in the background and echoes its process id, which the kill at the
      // end needs. Its messages go to a file that the loop below reads.
      pid = peerOutputTrimmed("tshark -i lo -f 'tcp port " + *port + "' -w " + pcap +
                              " -q >/dev/null 2>" + dir + "/tshark.err & echo $!");
      for (int i = 0; i < 100; i++) {
         // tshark writes a line with this word when it starts on the interface. The loop sleeps at
         // most 5 s in all (100 x 50 ms) and goes on even without the line; the SYN check at the
         // end catches a late capture.
         if (peerOutput("cat " + dir + "/tshark.err").find("Capturing") != std::string::npos) {
            break;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
   };
   PeerServer server;
   EXPECT_TRUE(server.start(PeerServer::Kind::kTigerVnc, 200, 100, "", startCapture))
       << server.error;
   DecoderHarness h;
   h.sendFd = server.clientFd;
   h.start();
   EXPECT_TRUE(pump(h, server.clientFd, [&] { return !h.rects.empty(); }));
   VNCMouseEvent move = {};
   move.absolute = 1;
   move.x = 17;
   move.y = 9;
   move.buttons = 1;
   // One message per segment: the dissector reads the first client message of each.
   VNCDecode_SendMouseEvent(h.dec, &move);
   pump(
       h, server.clientFd, [] { return false; }, 300);
   // Scan code 0x1e is the A key; the capture test looks for its keysym, 0x61.
   VNCDecode_SendKeyEvent(h.dec, 0x1e, 1);
   pump(
       h, server.clientFd, [] { return false; }, 300);
   VNCDecode_SendSelection(h.dec, "clip", 4);
   pump(
       h, server.clientFd, [] { return false; }, 500);
   // SIGINT lets tshark finish the file. kill -0 only tests whether the process still exists, so
   // this waits up to about 5 s (50 x 0.1 s) before the file is read.
   peerOutput("kill -INT " + pid + "; for i in $(seq 50); do kill -0 " + pid +
              " 2>/dev/null || break; sleep 0.1; done");
   return !peerOutputTrimmed("tshark -r " + pcap + " -Y 'tcp.flags.syn==1' 2>/dev/null").empty();
}

// tshark's RFB dissector reads the decoder's side of a session as RFB 3.8.
TEST(VNCDecodePeerCapture, ClientMessagesAsTheRfbDissectorReadsThem)
{
   if (geteuid() != 0 || !tools({"tshark", "Xtigervnc"})) {
      GTEST_SKIP() << "needs root and tshark";
   }
   char dirTemplate[] = "/tmp/vncCaptureXXXXXX";
   ASSERT_NE(mkdtemp(dirTemplate), nullptr);
   const std::string dir = dirTemplate;
   std::string port;
   bool captured = false;
   // A missed start is retried, as that is a matter of timing; a failed expectation inside the
   // session ends the loop at once.
   for (int attempt = 0; attempt < 3 && !captured && !HasFailure(); attempt++) {
      captured = captureSession(dir, &port);
   }
   ASSERT_TRUE(captured) << "the capture never saw the connection start";
   auto fields = [&](const std::string &list) {
      // The port is known only at run time, so -d tells tshark to decode it as VNC. occurrence=a
      // prints every value of a field that occurs more than once in a packet.
      return peerOutput("tshark -r " + dir + "/rfb.pcap -d tcp.port==" + port +
                        ",vnc -T fields -E occurrence=a -E separator=, " + list + " 2>/dev/null");
   };
   const std::string handshake = fields("-e vnc.client_proto_ver -e vnc.client_security_type "
                                        "-e vnc.share_desktop_flag");
   EXPECT_NE(handshake.find("003.008"), std::string::npos) << handshake;
   // The security type is the middle one of three fields: a packet with only that field prints as
   // an empty field, 1, an empty field. Type 1 is no authentication.
   EXPECT_NE(handshake.find(",1,"), std::string::npos) << handshake;
   const std::string encodings = fields("-e vnc.client_set_encodings_encoding_type");
   std::ostringstream expected;
   // The numbers must stand next to each other in this order, so the test also fixes the order in
   // which the decoder lists them.
   expected << VNC_ENCODING_ROP_FILL_RECT << "," << VNC_ENCODING_DEFINE_CURSOR << ","
            << VNC_ENCODING_CURSOR;
   EXPECT_NE(encodings.find(expected.str()), std::string::npos) << encodings;
   const std::string requests = fields("-e vnc.update_req_incremental -e vnc.update_req_width "
                                       "-e vnc.update_req_height");
   EXPECT_NE(requests.find("0,200,100"), std::string::npos) << requests;
   EXPECT_NE(requests.find("1,200,100"), std::string::npos) << requests;
   const std::string input = fields("-e vnc.key_down -e vnc.key -e vnc.pointer_x_pos "
                                    "-e vnc.pointer_y_pos -e vnc.button_1_pos "
                                    "-e vnc.client_cut_text");
   EXPECT_NE(input.find("17,9,1"), std::string::npos) << input;
   EXPECT_NE(input.find("0x00000061"), std::string::npos) << input;
   EXPECT_NE(input.find("clip"), std::string::npos) << input;
   peerOutput("rm -rf " + shellQuote(dir));
}

} // namespace
