// The demo end to end, as a person runs it: a private X server (Xvfb at 1920x1080x24, or Xorg on
// the vlkmem driver), the probe painting a known desktop, demoHost serving it, and demoView
// connecting with the printed ticket and thumbprint. The viewer's decoded desktop is checked
// against `xwd -root` (exact when it offers only lossless encodings, else PSNR 40 dB or more), and
// a 64x64 block repainted 30 times a second gives updates inside that block only.

#include "demoProcess.h"
#include "xServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using demotest::Process;

// The repainted block, on 16-pixel block boundaries.
constexpr int kBlockX = 320, kBlockY = 256, kBlockSide = 64;
const char *const kReference = "xwd -root -silent | /usr/bin/convert xwd:- rgba:-";

// A viewer's dump and the X server's picture of the screen (written to reference), read whole.
std::pair<std::string, std::string>
DumpAndScreen(const std::string &dump, const std::string &display, const std::string &reference)
{
   peerOutput("DISPLAY=" + display + " " + kReference + " > " + shellQuote(reference));
   const auto read = [](const std::string &path) {
      std::ifstream in(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   };
   return {read(dump), read(reference)};
}

enum class Server { Xvfb, Xorg, XorgTwoScreens, XorgFourClones };

std::string serverName(const ::testing::TestParamInfo<Server> &info)
{
   static const char *const kNames[] = {"Xvfb", "XorgVlkmem", "XorgVlkmemTwoScreens",
                                        "XorgVlkmemFourClones"};
   return kNames[static_cast<int>(info.param)];
}

std::string joined(const std::vector<std::string> &lines)
{
   std::string out;
   for (const std::string &l : lines) {
      out += l + "\n";
   }
   return out;
}

bool has(const std::vector<std::string> &lines, const std::string &prefix)
{
   for (const std::string &l : lines) {
      if (l.rfind(prefix, 0) == 0) {
         return true;
      }
   }
   return false;
}

class DemoTest : public ::testing::TestWithParam<Server> {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/vlkDemoTestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      if (GetParam() == Server::Xvfb) {
         ASSERT_TRUE(x_.startXvfb({"-screen", "0", "1920x1080x24"})) << "Xvfb did not start";
      } else {
         ASSERT_TRUE(x_.startXorg({}, {"1920x1080"})) << "Xorg on vlkmem did not start";
         // The driver starts with its four outputs showing the same picture (four screens at one
         // place, kept as they are), or one monitor, or a second one of 1024x768 to the right
         // (the desktop is then 2944x1080, partly unshown).
         if (GetParam() != Server::XorgFourClones) {
            x_.run("xrandr --output Virtual3 --off --output Virtual4 --off");
            x_.run(GetParam() == Server::Xorg
                       ? "xrandr --output Virtual2 --off"
                       : "xrandr --output Virtual2 --mode 1024x768 --right-of Virtual1");
         }
      }
      probe_ = std::make_unique<xtest::Probe>(x_.display());
      // A desktop with flat areas, hard edges and one patch of noise.
      ASSERT_TRUE(probe_->send("fill 0 0 1920 1080 204060"));
      ASSERT_TRUE(probe_->send("fill 100 100 700 400 f0e0c0"));
      ASSERT_TRUE(probe_->send("fill 1000 600 500 300 10a040"));
      ASSERT_TRUE(probe_->send("fill 101 700 3 300 ff0000"));
      ASSERT_TRUE(probe_->send("pattern 1600 100 128 96 7"));
      std::vector<std::string> hostArgs = {VLK_BINARY_DIR "/c/demoHost/demoHost", "--config-root",
                                           dir_, "--log", dir_ + "/demoHost.log"};
      for (const std::string &a : ExtraHostArgs()) {
         hostArgs.push_back(a);
      }
      host_ = std::make_unique<Process>(hostArgs, x_.display());
      url_ = host_->LineStarting("url: ");
      thumbprint_ = host_->LineStarting("thumbprint-sha256: ");
      ASSERT_FALSE(url_.empty()) << host_->Output() << HostLog();
      ASSERT_FALSE(thumbprint_.empty()) << host_->Output();
   }
   void TearDown() override
   {
      if (host_ != nullptr) {
         host_->Signal(SIGTERM);
         EXPECT_EQ(host_->Finish(nullptr, 20000), 0) << host_->Output() << HostLog();
      }
      host_.reset();
      probe_.reset();
      x_.stop();
      peerOutput("rm -rf " + shellQuote(dir_));
   }

   virtual std::vector<std::string> ExtraHostArgs() const { return {}; }

   std::string HostLog() const
   {
      // The host's own lines, without the transport's chatter.
      return "\n--- host log:\n" +
             peerOutput("grep -v -e KLC -e lib/ssl -e Flarn -e Authentication " +
                        shellQuote(dir_ + "/demoHost.log") + " | tail -60");
   }

   std::vector<std::string> ViewerArgs(const std::string &url, const std::string &thumbprint)
   {
      // The layout the X server shows, which the back end may report a moment after it starts.
      const char *screens = GetParam() == Server::XorgTwoScreens   ? "2"
                            : GetParam() == Server::XorgFourClones ? "4"
                                                                   : "1";
      return {VLK_BINARY_DIR "/c/demoHost/demoView",
              "--url",
              url,
              "--thumbprint",
              thumbprint,
              "--config-root",
              dir_,
              "--log",
              dir_ + "/demoView.log",
              "--screens",
              screens,
              "--timeout-s",
              "60"};
   }

   void ExpectUpdatesOfTheBlockOnly(const std::string &url);

   // A lossless viewer on url, the extra arguments last, checked against the X server's own
   // picture: it ends well with an exact match. Its lines.
   std::vector<std::string> ExpectExactPicture(const std::string &url,
                                               const std::vector<std::string> &extra = {})
   {
      std::vector<std::string> args = ViewerArgs(url, thumbprint_);
      args.insert(args.end(), {"--lossless", "--reference-command", kReference});
      args.insert(args.end(), extra.begin(), extra.end());
      Process viewer(args, x_.display());
      std::vector<std::string> lines;
      EXPECT_EQ(viewer.Finish(&lines), 0) << joined(lines) << HostLog();
      EXPECT_TRUE(has(lines, "match: exact")) << joined(lines);
      return lines;
   }

   // The URL of the next ticket, printed once the previous client left.
   std::string NextUrl()
   {
      std::string line = host_->LineStarting("client left; the next client connects to ");
      return line;
   }

   std::string dir_;
   xtest::XServer x_;
   std::unique_ptr<xtest::Probe> probe_;
   std::unique_ptr<Process> host_;
   std::string url_;
   std::string thumbprint_;
};

// The number on the viewer's "codec frames: N" line, -1 without one.
long codecFrames(const std::vector<std::string> &lines)
{
   for (const std::string &l : lines) {
      long n;
      if (sscanf(l.c_str(), "codec frames: %ld", &n) == 1) {
         return n;
      }
   }
   return -1;
}

TEST_P(DemoTest, TicketGivesServerInitAndTheWholeDesktopAsXwdShowsIt)
{
   // Lossless encodings only: the picture equals the X server's own.
   std::vector<std::string> args = ViewerArgs(url_, thumbprint_);
   args.insert(args.end(), {"--lossless", "--png", dir_ + "/lossless.png", "--reference-command",
                            kReference, "--diff-map", dir_ + "/lossless-diff.png"});
   Process lossless(args, x_.display());
   std::vector<std::string> lines;
   EXPECT_EQ(lossless.Finish(&lines), 0) << joined(lines) << HostLog();
   EXPECT_TRUE(has(lines, GetParam() == Server::XorgTwoScreens
                              ? "connected: 2944x1080 \"velkor demo\""
                              : "connected: 1920x1080 \"velkor demo\""))
       << joined(lines);
   EXPECT_TRUE(has(lines, "match: exact")) << joined(lines);
   EXPECT_EQ(codecFrames(lines), 0) << joined(lines);
   EXPECT_EQ(peerOutputTrimmed("/usr/bin/identify -format '%w %h' " + dir_ + "/lossless.png"),
             GetParam() == Server::XorgTwoScreens ? "2944 1080" : "1920 1080");

   // Every encoding the viewer knows, on the ticket issued after the first client left.
   const std::string next = NextUrl();
   ASSERT_FALSE(next.empty()) << host_->Output();
   EXPECT_NE(next, url_);
   args = ViewerArgs(next, thumbprint_);
   args.insert(args.end(),
               {"--reference-command", kReference, "--diff-map", dir_ + "/default-diff.png"});
   Process any(args, x_.display());
   lines.clear();
   EXPECT_EQ(any.Finish(&lines), 0) << joined(lines) << HostLog();
   EXPECT_TRUE(has(lines, "match: ")) << joined(lines);
   // The viewer offers the Flarn codec and the host of the same tree takes it.
   EXPECT_GT(codecFrames(lines), 0) << joined(lines) << HostLog();
   EXPECT_EQ(peerOutput("grep -c 'no overlap of supported FlarnCodec versions' " +
                        shellQuote(dir_ + "/demoHost.log")),
             "0\n");
}

// Watches the updates a viewer on url gets while the probe repaints the block 30 times a second
// for two seconds: every rectangle lies inside the block, and together they cover it.
void DemoTest::ExpectUpdatesOfTheBlockOnly(const std::string &url)
{
   std::vector<std::string> args = ViewerArgs(url, thumbprint_);
   args.insert(args.end(), {"--lossless", "--rects-s", "3"});
   Process viewer(args, x_.display());
   ASSERT_EQ(viewer.LineStarting("watching", 60000), "") << viewer.Output() << HostLog();
   ASSERT_NE(viewer.Output().find("watching"), std::string::npos) << viewer.Output();
   const auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < 60; i++) {
      std::ostringstream cmd;
      cmd << "pattern " << kBlockX << " " << kBlockY << " " << kBlockSide << " " << kBlockSide
          << " " << 100 + i;
      ASSERT_TRUE(probe_->send(cmd.str()));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
   }
   std::vector<std::string> lines;
   EXPECT_EQ(viewer.Finish(&lines), 0) << joined(lines) << HostLog();
   std::set<std::pair<int, int>> covered;
   int rects = 0;
   for (const std::string &line : lines) {
      int x, y, w, h;
      if (sscanf(line.c_str(), "rect %d %d %d %d", &x, &y, &w, &h) != 4) {
         continue;
      }
      rects++;
      EXPECT_GE(x, kBlockX) << line;
      EXPECT_GE(y, kBlockY) << line;
      EXPECT_LE(x + w, kBlockX + kBlockSide) << line;
      EXPECT_LE(y + h, kBlockY + kBlockSide) << line;
      for (int by = y / 16; by * 16 < y + h; by++) {
         for (int bx = x / 16; bx * 16 < x + w; bx++) {
            covered.insert({bx, by});
         }
      }
   }
   // At 30 frames a second some repaints merge into one update; most come through.
   EXPECT_GE(rects, 10) << joined(lines);
   EXPECT_EQ(covered.size(), size_t(kBlockSide / 16) * (kBlockSide / 16))
       << joined(lines) << HostLog();
}

TEST_P(DemoTest, RepaintedBlockGivesUpdatesOfThatBlockOnly)
{
   std::string url = url_;
   if (GetParam() == Server::XorgTwoScreens) {
      // A first client waits until the display server shows both screens, so that the watching
      // client's session starts with the final layout.
      std::vector<std::string> args = ViewerArgs(url_, thumbprint_);
      Process first(args, x_.display());
      std::vector<std::string> lines;
      ASSERT_EQ(first.Finish(&lines), 0) << joined(lines) << HostLog();
      url = NextUrl();
      ASSERT_FALSE(url.empty()) << host_->Output();
   }
   ExpectUpdatesOfTheBlockOnly(url);
}

INSTANTIATE_TEST_SUITE_P(Servers, DemoTest,
                         ::testing::Values(Server::Xvfb, Server::Xorg, Server::XorgTwoScreens),
                         serverName);

// A second monitor added while a client watches, from one monitor or from the driver's four
// outputs cloned at one place: the client's layout grows to the new screen and the block's
// repaints still reach it. The viewer takes lossless rects only, so the layout change's full
// refresh comes as raw pixels; under a budget per megapixel these held every later update for
// seconds, under the demo's loopback cap they do not.
class DemoLayoutTest : public DemoTest {};

TEST_P(DemoLayoutTest, MonitorAddedWhileConnectedKeepsUpdatesComing)
{
   std::vector<std::string> args = ViewerArgs(url_, thumbprint_);
   args.insert(args.end(), {"--lossless", "--rects-s", "20"});
   Process viewer(args, x_.display());
   ASSERT_EQ(viewer.LineStarting("watching", 60000), "") << viewer.Output() << HostLog();
   x_.run("xrandr --output Virtual2 --mode 1024x768 --right-of Virtual1");
   // The new screen's first update (seconds later under the thread sanitizer), then the repaints.
   viewer.LineStarting("rect 1920 0 1024 768", 15000);
   ASSERT_NE(viewer.Output().find("rect 1920 0 1024 768\n"), std::string::npos)
       << viewer.Output() << HostLog();
   for (int i = 0; i < 60; i++) {
      probe_->send("pattern 320 256 64 64 " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
   }
   std::vector<std::string> lines;
   EXPECT_EQ(viewer.Finish(&lines), 0) << joined(lines);
   // At 30 repaints a second some merge into one update; most come through.
   const auto block = std::count(lines.begin(), lines.end(), std::string("rect 320 256 64 64"));
   EXPECT_GE(block, 10) << joined(lines) << HostLog();
}

INSTANTIATE_TEST_SUITE_P(XorgVlkmem, DemoLayoutTest,
                         ::testing::Values(Server::Xorg, Server::XorgFourClones), serverName);

// Who may connect: only the ticket's holder, and only to the certificate the host printed. Each
// refusal leaves the ticket unclaimed for the right client.
struct Refusal {
   const char *name;
   bool badTicket;
   bool badThumbprint;
};

const Refusal kRefusals[] = {
    {"a ticket of the right form that was never issued", true, false},
    {"the right ticket, but the certificate is not the one printed", false, true},
};

class DemoRefusalTest : public DemoTest {};

TEST_P(DemoRefusalTest, WrongTicketOrCertificateGetsNothingAndTheTicketStaysValid)
{
   for (const Refusal &r : kRefusals) {
      SCOPED_TRACE(r.name);
      std::string url = url_;
      if (r.badTicket) {
         const size_t at = url.find("vauth=") + 6;
         url[at] = url[at] == 'A' ? 'B' : 'A';
      }
      std::string thumbprint = thumbprint_;
      if (r.badThumbprint) {
         thumbprint[0] = thumbprint[0] == '0' ? '1' : '0';
      }
      std::vector<std::string> args = ViewerArgs(url, thumbprint);
      args[args.size() - 1] = "15"; // the time-out
      Process viewer(args, x_.display());
      std::vector<std::string> lines;
      EXPECT_EQ(viewer.Finish(&lines, 30000), 1) << joined(lines);
      EXPECT_FALSE(has(lines, "connected:")) << joined(lines);
      EXPECT_FALSE(has(lines, "picture:")) << joined(lines);
   }
   const std::vector<std::string> lines = ExpectExactPicture(url_);
   EXPECT_EQ(codecFrames(lines), 0) << joined(lines);
}

INSTANTIATE_TEST_SUITE_P(Xvfb, DemoRefusalTest, ::testing::Values(Server::Xvfb), serverName);

// Both roads of the host: the session's data over the Tolm (UDP) connection it announces, then
// with the next ticket over the WebSocket alone; the desktop arrives whole either way.
class DemoRoadsTest : public DemoTest {};

TEST_P(DemoRoadsTest, TolmAndWebSocketEachCarryTheWholeDesktop)
{
   std::string url = url_;
   for (bool udp : {true, false}) {
      SCOPED_TRACE(udp ? "tolm" : "websocket");
      const std::vector<std::string> lines = ExpectExactPicture(
          url, udp ? std::vector<std::string>{"--udp"} : std::vector<std::string>{});
      EXPECT_TRUE(has(lines, std::string("connected: 1920x1080 \"velkor demo\" over ") +
                                 (udp ? "tolm" : "websocket")))
          << joined(lines);
      url = NextUrl();
      ASSERT_FALSE(url.empty()) << host_->Output();
   }
}

INSTANTIATE_TEST_SUITE_P(Xvfb, DemoRoadsTest, ::testing::Values(Server::Xvfb), serverName);

// Network continuity: a viewer whose connection is cut (ss -K) once it has the whole desktop
// comes back by itself with the session's cookie into the same session and gets the whole desktop
// again; when it then closes, the next ticket is issued.
class DemoContinuityTest : public DemoTest {
 protected:
   std::vector<std::string> ExtraHostArgs() const override { return {"--continuity"}; }
};

TEST_P(DemoContinuityTest, ACutViewerComesBackWithItsCookieIntoItsSession)
{
   std::vector<std::string> args = ViewerArgs(url_, thumbprint_);
   args.insert(args.end(), {"--lossless", "--reference-command", kReference, "--reconnect"});
   Process viewer(args, x_.display());
   ASSERT_FALSE(viewer.LineStarting("match: ", 60000).empty()) << viewer.Output() << HostLog();
   const std::string port =
       url_.substr(url_.rfind(':') + 1, url_.find("/d/") - url_.rfind(':') - 1);
   peerOutput("ss -K dst 127.0.0.1 dport = :" + port);
   std::vector<std::string> lines;
   EXPECT_EQ(viewer.Finish(&lines, 90000), 0) << viewer.Output() << HostLog();
   EXPECT_TRUE(has(lines, "came back: 1920x1080 \"velkor demo\"")) << viewer.Output();
   EXPECT_TRUE(has(lines, "match: exact")) << viewer.Output();
   EXPECT_FALSE(host_->LineStarting("client came back with its cookie (session ").empty())
       << host_->Output();
   // Its own close ends the session at once: the next ticket follows.
   EXPECT_FALSE(NextUrl().empty()) << host_->Output() << HostLog();
}

INSTANTIATE_TEST_SUITE_P(Xvfb, DemoContinuityTest, ::testing::Values(Server::Xvfb), serverName);

// With --rfb a stock RFB viewer (libvncclient, raw rectangles) takes the desktop over plain RFB
// on the printed loopback port, beside the Flarn clients: its first whole update is the X
// server's own picture, and a Flarn viewer still gets the desktop while it is connected.
class DemoRfbTest : public DemoTest {
 protected:
   std::vector<std::string> ExtraHostArgs() const override { return {"--rfb"}; }
};

TEST_P(DemoRfbTest, StockViewerOnThePrintedPortGetsTheDesktopAsXwdShowsIt)
{
   const std::string port = host_->LineStarting("rfb-port: ");
   ASSERT_FALSE(port.empty()) << host_->Output();
   ASSERT_GT(atoi(port.c_str()), 0) << port;
   const std::string dump = dir_ + "/rfb.raw";
   EXPECT_EQ(
       peerOutput(std::string(RFB_DUMP_PATH) + " 127.0.0.1 " + port + " none " + shellQuote(dump)),
       "1920x1080\n")
       << HostLog();
   const auto [got, want] = DumpAndScreen(dump, x_.display(), dir_ + "/reference.rgba");
   ASSERT_EQ(got.size(), size_t(1920) * 1080 * 4);
   ASSERT_EQ(want.size(), got.size());
   // The viewer keeps the server's format: blue, green, red and a pad byte per pixel.
   size_t differing = 0;
   for (size_t i = 0; i < got.size(); i += 4) {
      differing += got[i] != want[i + 2] || got[i + 1] != want[i + 1] || got[i + 2] != want[i];
   }
   EXPECT_EQ(differing, 0u);
   EXPECT_EQ(host_->LineStarting("RFB client connected (", 5000), "rfb1)") << host_->Output();

   ExpectExactPicture(url_);
}

// A stock Tight viewer with CopyRect watches a terminal-like scroll of the whole screen: the
// moved lines come as copies (not coded again), most of the screen each scroll, and once the
// screen rests the viewer shows the X server's picture (within JPEG's error at the best level).
TEST_P(DemoRfbTest, StockTightViewerGetsAScrollAsCopiesAndComesToTheScreen)
{
   const std::string port = host_->LineStarting("rfb-port: ");
   ASSERT_FALSE(port.empty()) << host_->Output();
   const std::string dump = dir_ + "/scroll.rgba";
   constexpr long kScrolls = 40;
   const std::string line =
       peerOutputTrimmed("DISPLAY=" + x_.display() + " " + RFB_SCROLL_WATCH_PATH + " 127.0.0.1 " +
                         port + " " + std::to_string(kScrolls) + " " + shellQuote(dump));
   printf("%s\n", line.c_str());
   long updates = 0, copies = 0, copied = 0;
   ASSERT_EQ(
       sscanf(line.c_str(), "updates=%ld copies=%ld copiedPixels=%ld", &updates, &copies, &copied),
       3)
       << line << HostLog();
   // Each scroll waits for an update; an update may carry two scrolls when the one before was
   // under way, and each copies the lines above the new one: over half the screen.
   EXPECT_GE(updates, kScrolls / 2) << line;
   EXPECT_GE(copies, kScrolls / 2) << line << HostLog();
   EXPECT_GE(copied, kScrolls / 2 * 1920L * 1080 / 2) << line << HostLog();

   const auto [got, want] = DumpAndScreen(dump, x_.display(), dir_ + "/scroll-reference.rgba");
   ASSERT_EQ(got.size(), size_t(1920) * 1080 * 4);
   ASSERT_EQ(want.size(), got.size());
   // The best level is JPEG for this viewer, so the picture is close, not exact; a copy from the
   // wrong place or announced at the wrong place leaves a line of glyphs far off.
   double squares = 0, worstBlock = 0;
   for (int by = 0; by < 1080; by += 16) {
      for (int bx = 0; bx < 1920; bx += 16) {
         double block = 0;
         int n = 0;
         for (int y = by; y < std::min(by + 16, 1080); y++) {
            for (int x = bx; x < bx + 16; x++) {
               for (int c = 0; c < 3; c++) {
                  const size_t at = (size_t(y) * 1920 + x) * 4 + c;
                  const int d = (uint8_t)got[at] - (uint8_t)want[at];
                  squares += d * d;
                  block += std::abs(d);
                  n++;
               }
            }
         }
         worstBlock = std::max(worstBlock, block / n);
      }
   }
   const double psnr = 10 * std::log10(255.0 * 255.0 * 1920 * 1080 * 3 / std::max(squares, 1.0));
   EXPECT_GE(psnr, 30) << line << HostLog();
   EXPECT_LT(worstBlock, 12) << line << HostLog();
}

INSTANTIATE_TEST_SUITE_P(Xvfb, DemoRfbTest, ::testing::Values(Server::Xvfb), serverName);

} // namespace
