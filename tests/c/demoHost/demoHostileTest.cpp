// The demo host against clients that do what a viewer should not (tests/c/demoHost/hostilePeer.py
// speaks the wire itself), on a private Xvfb: however such a client ends or stalls its session,
// the host lets it go, issues the next ticket, and the real viewer connects with that one.

#include "demoProcess.h"
#include "xServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using demotest::Process;

const std::string kPeer = VLK_SOURCE_DIR "/tests/c/demoHost/hostilePeer.py";
const std::string kNextTicket = "client left; the next client connects to ";

// The sanitizers' allocators keep what is freed: only a plain build's resident set tells.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssTells = false;
#else
constexpr bool kRssTells = true;
#endif

// The resident set of a process, in kB (0 when unknown).
long rssOf(pid_t pid)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
         return atol(line.c_str() + 6);
      }
   }
   return 0;
}

std::string joined(const std::vector<std::string> &lines)
{
   std::string out;
   for (const std::string &l : lines) {
      out += l + "\n";
   }
   return out;
}

class DemoHostileTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/vlkDemoHostileXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      ASSERT_TRUE(x_.startXvfb({"-screen", "0", "640x480x24"})) << "Xvfb did not start";
   }
   void TearDown() override
   {
      if (host_ != nullptr) {
         host_->Signal(SIGTERM);
         EXPECT_EQ(host_->Finish(nullptr, 20000), 0) << host_->Output();
      }
      host_.reset();
      x_.stop();
      peerOutput("rm -rf " + shellQuote(dir_));
   }

   // Starts the host with these lines in its settings file (under its own root).
   void StartHost(const std::string &settings = "")
   {
      peerOutput("mkdir -p " + shellQuote(dir_ + "/etc/velkor"));
      std::ofstream(dir_ + "/etc/velkor/config") << settings;
      host_ = std::make_unique<Process>(
          std::vector<std::string>{VLK_BINARY_DIR "/c/demoHost/demoHost", "--config-root", dir_,
                                   "--log", dir_ + "/demoHost.log"},
          x_.display());
      url_ = host_->LineStarting("url: ");
      thumbprint_ = host_->LineStarting("thumbprint-sha256: ");
      ASSERT_FALSE(url_.empty()) << host_->Output();
   }

   // The hostile peer's lines and exit status.
   int Peer(const std::vector<std::string> &args, std::vector<std::string> *lines)
   {
      std::vector<std::string> argv = {"/usr/bin/python3", kPeer};
      argv.insert(argv.end(), args.begin(), args.end());
      Process peer(argv, x_.display());
      return peer.Finish(lines, 120000);
   }

   // The real viewer on url: it gets the whole desktop.
   void ExpectViewerServed(const std::string &url)
   {
      Process viewer({VLK_BINARY_DIR "/c/demoHost/demoView", "--url", url, "--thumbprint",
                      thumbprint_, "--config-root", dir_, "--log", dir_ + "/demoView.log",
                      "--lossless", "--timeout-s", "60"},
                     x_.display());
      std::vector<std::string> lines;
      EXPECT_EQ(viewer.Finish(&lines), 0) << joined(lines) << host_->Output();
      EXPECT_NE(joined(lines).find("picture: 640x480"), std::string::npos) << joined(lines);
   }

   std::string dir_;
   xtest::XServer x_;
   std::unique_ptr<Process> host_;
   std::string url_;
   std::string thumbprint_;
};

// Every way a client can end its session from its side, in each state it can be in: the host
// hears of it at once, drops the client and issues the next ticket.
struct Ending {
   const char *name;
   std::vector<std::string> steps;
};

const Ending kEndings[] = {
    {"CLOSE_SESSION before INIT", {"close-session", "wait-close", "10"}},
    {"CLOSE_SESSION after INIT", {"init", "close-session", "wait-close", "10"}},
    {"CLOSE_SESSION with the display channel open",
     {"init", "accept", "close-session", "wait-close", "10"}},
    {"CLOSE_SESSION offering every feature",
     {"init:0xff000000", "accept", "close-session", "wait-close", "10"}},
    {"the display channel closed", {"init", "accept", "close-chan", "wait-close", "10"}},
    {"a WebSocket close frame", {"init", "accept", "ws-close", "wait-close", "10"}},
    {"a TCP reset", {"init", "accept", "reset"}},
};

TEST_F(DemoHostileTest, EachPeerEndingFreesTheTicketForTheNextClient)
{
   StartHost();
   std::string url = url_;
   for (const Ending &e : kEndings) {
      SCOPED_TRACE(e.name);
      std::vector<std::string> args = {"session", url};
      args.insert(args.end(), e.steps.begin(), e.steps.end());
      std::vector<std::string> lines;
      ASSERT_EQ(Peer(args, &lines), 0) << joined(lines);
      if (e.steps.back() == "10") {
         ASSERT_EQ(lines.back().rfind("closed ", 0), 0u) << joined(lines);
      }
      const std::string next = host_->LineStarting(kNextTicket, 10000);
      ASSERT_FALSE(next.empty()) << joined(lines) << host_->Output();
      ASSERT_NE(next, url);
      url = next;
   }
   ExpectViewerServed(url);
}

// A standards-following peer's keep-alive: pings between the channel layer's messages get their
// pongs, and neither those nor unsolicited pongs reach the channel layer, whose session goes on.
TEST_F(DemoHostileTest, PingsAndPongsLeaveTheSessionIntact)
{
   StartHost();
   std::vector<std::string> lines;
   ASSERT_EQ(Peer({"session", url_, "pong", "init", "pong", "accept", "ping", "pong", "data", "2",
                   "wait-close", "1"},
                  &lines),
             0)
       << joined(lines);
   EXPECT_NE(joined(lines).find("\npong 68656c6c6f\n"), std::string::npos) << joined(lines);
   int bytes = 0;
   ASSERT_EQ(sscanf(lines[lines.size() - 2].c_str(), "data %d", &bytes), 1) << joined(lines);
   EXPECT_GT(bytes, 0) << joined(lines);
   EXPECT_EQ(lines.back(), "open") << joined(lines);
}

// A ticket holder that stalls its session's set-up (no INIT, or no answer to the host's channels)
// is dropped once the set-up limit runs out, not held; the next client gets in.
const Ending kStalls[] = {
    {"no INIT", {"wait-close", "30"}},
    {"INIT but no channel answered", {"init", "wait-close", "30"}},
};

TEST_F(DemoHostileTest, StalledSetUpIsDroppedAtTheLimit)
{
   StartHost("flarnSocket.sessionSetupTimeoutSec = \"3\"\n");
   std::string url = url_;
   for (const Ending &e : kStalls) {
      SCOPED_TRACE(e.name);
      std::vector<std::string> args = {"session", url};
      args.insert(args.end(), e.steps.begin(), e.steps.end());
      std::vector<std::string> lines;
      ASSERT_EQ(Peer(args, &lines), 0) << joined(lines);
      double after = 0;
      ASSERT_EQ(sscanf(lines.back().c_str(), "closed %lf", &after), 1) << joined(lines);
      EXPECT_GE(after, 2.0) << joined(lines);
      const std::string next = host_->LineStarting(kNextTicket, 10000);
      ASSERT_FALSE(next.empty()) << joined(lines) << host_->Output();
      url = next;
   }
   ExpectViewerServed(url);
}

// A watching viewer whose session ends under it (the host stops, or dies and the connection is
// reset) says so and fails instead of going on with a stale picture.
TEST_F(DemoHostileTest, WatchingViewerFailsWhenItsSessionEnds)
{
   for (int sig : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(strsignal(sig));
      StartHost();
      Process viewer({VLK_BINARY_DIR "/c/demoHost/demoView", "--url", url_, "--thumbprint",
                      thumbprint_, "--config-root", dir_, "--log", dir_ + "/demoView.log", "--png",
                      dir_ + "/live.png", "--watch-s", "0"},
                     x_.display());
      ASSERT_EQ(viewer.LineStarting("picture: ", 60000), "640x480") << viewer.Output();
      host_->Signal(sig);
      EXPECT_EQ(host_->Finish(nullptr, 20000), sig == SIGTERM ? 0 : -1) << host_->Output();
      host_.reset();
      EXPECT_EQ(viewer.Finish(nullptr, 30000), 1) << viewer.Output();
   }
}

// The X server dies under the host (with or without a client): the host hears of it on its main
// loop, stops and exits 1, instead of ending the process from the X thread.
TEST_F(DemoHostileTest, HostStopsWhenTheXServerDies)
{
   for (bool withViewer : {false, true}) {
      SCOPED_TRACE(withViewer ? "a viewer watching" : "no client");
      if (withViewer) {
         ASSERT_TRUE(x_.startXvfb({"-screen", "0", "640x480x24"})) << "Xvfb did not start";
      }
      StartHost();
      std::unique_ptr<Process> viewer;
      if (withViewer) {
         viewer = std::make_unique<Process>(
             std::vector<std::string>{VLK_BINARY_DIR "/c/demoHost/demoView", "--url", url_,
                                      "--thumbprint", thumbprint_, "--config-root", dir_, "--log",
                                      dir_ + "/demoView.log", "--png", dir_ + "/live.png",
                                      "--watch-s", "0"},
             x_.display());
         ASSERT_EQ(viewer->LineStarting("picture: ", 60000), "640x480") << viewer->Output();
      }
      x_.kill();
      EXPECT_EQ(host_->Finish(nullptr, 30000), 1) << host_->Output();
      EXPECT_NE(host_->Output().find("\nstopping\n"), std::string::npos) << host_->Output();
      host_.reset();
      if (viewer != nullptr) {
         EXPECT_EQ(viewer->Finish(nullptr, 30000), 1) << viewer->Output();
      }
      x_.stop();
   }
}

// The host's log files together, in bytes.
uintmax_t logBytes(const std::string &dir)
{
   uintmax_t total = 0;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("demoHost", 0) == 0) {
         total += entry.file_size();
      }
   }
   return total;
}

// Ticket guessing from four clients at once: 4,000 upgrades with a ticket never issued. Only
// the first few connections of the minute are logged (each wrote about 900 bytes, 3.6 MB in all),
// the ticket stays good for its holder, and the log rotates at its size.
TEST_F(DemoHostileTest, RefusedUpgradesLeaveTheLogBounded)
{
   StartHost("log.rotateSize = \"200000\"\nlog.keepOld = \"2\"\n");
   const uintmax_t before = logBytes(dir_);
   std::vector<std::unique_ptr<Process>> peers;
   for (int i = 0; i < 4; i++) {
      peers.push_back(std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/python3", kPeer, "refused", url_, "1000"},
          x_.display()));
   }
   for (auto &peer : peers) {
      std::vector<std::string> lines;
      ASSERT_EQ(peer->Finish(&lines, 600000), 0) << joined(lines);
      EXPECT_EQ(joined(lines), "refused 1000\n");
   }
   EXPECT_LT(logBytes(dir_) - before, 100000u);
   ExpectViewerServed(url_);
}

// Connections that never finish their handshake: at most the per-address cap from each source,
// at most the total cap from all, each round until they time out; the host's memory stays flat
// over ten rounds, and the ticket holder gets in afterwards.
TEST_F(DemoHostileTest, HeldHandshakesAreCappedAndLeaveMemoryFlat)
{
   StartHost("webSocket.handshakeTimeoutSec = \"2\"\nwebSocket.maxPendingHandshakes = \"40\"\n"
             "webSocket.maxPendingHandshakesPerAddress = \"24\"\n");
   const pid_t pid = host_->Pid();
   long firstRssKb = 0;
   for (int round = 0; round < 10; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      const char *kind = round % 2 == 0 ? "tcp" : "tls";
      Process first({"/usr/bin/python3", kPeer, "hold", url_, "100", "1", kind, "127.0.0.1"},
                    x_.display());
      Process second({"/usr/bin/python3", kPeer, "hold", url_, "100", "1", kind, "127.0.0.2"},
                     x_.display());
      std::vector<std::string> a, b;
      ASSERT_EQ(first.Finish(&a, 60000), 0) << joined(a);
      ASSERT_EQ(second.Finish(&b, 60000), 0) << joined(b);
      int heldA = -1, heldB = -1;
      ASSERT_EQ(sscanf(joined(a).c_str(), "held %d", &heldA), 1) << joined(a);
      ASSERT_EQ(sscanf(joined(b).c_str(), "held %d", &heldB), 1) << joined(b);
      EXPECT_LE(heldA, 24);
      EXPECT_LE(heldB, 24);
      EXPECT_LE(heldA + heldB, 40);
      EXPECT_GT(heldA + heldB, 0);
      // Let the held ones time out.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      const long rssKb = rssOf(pid);
      if (round == 1) {
         firstRssKb = rssKb;
      }
      if (kRssTells && round > 1) {
         EXPECT_LT(rssKb - firstRssKb, 8 * 1024) << rssKb << " kB after round " << round;
      }
   }
   ExpectViewerServed(url_);
}

} // namespace
