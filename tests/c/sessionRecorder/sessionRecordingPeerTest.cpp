// A recording end to end, as the recording host drives it: Xorg on the vlkmem driver with two
// screens, our display server (recorderPeerHost) serving it with software H.264, the python3
// stand-in agent handing out the recording connection, and the recorder through its table
// functions in a private mount namespace (/etc, /var and /usr/share overlays; the machine's
// certificate made there). Over ws (a multi-session agent) and wss (the certificate checked by
// its thumbprint): each screen's records make a file that ffprobe and ffmpeg read, the last
// picture matches the screen (PSNR), the second screen's stream ends with MODE_CHANGE when that
// screen goes, and a display server that dies gives its end records before the network error.
// Then the display server on a replay of PNG frames, recorded until the recorder stops: the last
// picture matches one of the frames.

#include "IpcMsgMgr.h"
#include "sessionRecorder.h"

#include "demoProcess.h"
#include "h264Clips.h"
#include "recordingHost.h"

#include "agentLogLines.h"
#include "imageMetrics.h"
#include "ipcClient.h"
#include "ipcServerPeer.h"
#include "privateSystemDirs.h"
#include "xServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace {

using std::chrono::milliseconds;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr uint32_t kScreenW = 640;
constexpr uint32_t kScreenH = 480;

// The machine, the display server, the session's own client, the agent stand-in and the
// recorder; the display the server serves is the fixture's.
class RecordingRig : public ::testing::TestWithParam<bool> {
 protected:
   bool tls() const { return GetParam(); }
   // The private system directories with the machine's certificate and the recorder's settings.
   // extraDirs: more system directories made private the same way.
   void PrepareMachine(const std::vector<std::string> &extraDirs = {})
   {
      std::string why;
      std::vector<std::string> dirs = {"/etc", "/var", "/usr/share"};
      dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
      if (!EnterPrivateSystemDirs(dirs, &why)) {
         GTEST_SKIP() << why;
      }
      signal(SIGPIPE, SIG_IGN);
      ASSERT_EQ(system("mkdir -p /var/velkor/orbagent /usr/share/velkor /etc/velkor/ssl && "
                       "rm -f /etc/velkor/orbagent-config.txt /var/velkor/vlk_desktop_magic"),
                0);
      ASSERT_EQ(system("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                       "-keyout /etc/velkor/ssl/rui.key -out /etc/velkor/ssl/rui.crt "
                       ">/dev/null 2>&1"),
                0);
      if (!tls()) {
         std::ofstream("/etc/velkor/orbagent-config.txt") << "SINGLETON_MODE=false\n";
      }
      std::ofstream("/etc/velkor/config") << "SessionRecorder.log.logLevel = \"debug\"\n";
   }
   // The display server with its extra arguments on the display, its primary client (taking a
   // picture once no update came for the settle time), the agent and the recorder.
   void StartRecorder(const std::vector<std::string> &serverArguments, const std::string &display,
                      const std::string &viewerSettleMs = "500")
   {
      std::vector<std::string> argv = {VLK_BINARY_DIR "/tests/c/sessionRecorder/recorderPeerHost",
                                       "--log", dir_ / "host.log"};
      if (!tls()) {
         argv.push_back("--plain");
      }
      argv.insert(argv.end(), serverArguments.begin(), serverArguments.end());
      host_ = std::make_unique<demotest::Process>(argv, display);
      const std::string url = host_->LineStarting("url: ");
      const std::string thumbprint = host_->LineStarting("thumbprint-sha256: ");
      const std::string recording = host_->LineStarting("recording-url: ");
      ASSERT_FALSE(recording.empty()) << host_->Output() << ReadFileBytes(dir_ / "host.log");
      port_ = std::stoi(recording.substr(recording.rfind(':') + 1));
      ticket_ = recording.substr(recording.find("vauth=") + 6);
      // The session's own client: the display server captures while a primary one is there.
      std::vector<std::string> viewer = {VLK_BINARY_DIR "/c/demoHost/demoView",
                                         "--url",
                                         url,
                                         "--png",
                                         dir_ / "live.png",
                                         "--watch-s",
                                         "0",
                                         "--log",
                                         dir_ / "view.log"};
      viewer.insert(viewer.end(), {"--settle-ms", viewerSettleMs});
      if (tls()) {
         viewer.insert(viewer.end(), {"--thumbprint", thumbprint});
      }
      viewer_ = std::make_unique<demotest::Process>(viewer, display);
      ASSERT_FALSE(viewer_->LineStarting("picture: ", 60000).empty())
          << viewer_->Output() << ReadFileBytes(dir_ / "view.log");
      ASSERT_TRUE(agent_.start({"--agent"}));
      std::ofstream("/var/velkor/vlk_desktop_magic") << std::string(40, 'm');
      ASSERT_EQ(SessionRecorder_Initialize(nullptr, nullptr, nullptr, nullptr), 0);
      initialized_ = true;
   }
   // The prepared machine with Xorg on vlkmem (its outputs 640x480), the xrandr commands run on
   // it, the probe's paint commands sent, then the recorder started on its display.
   void StartOnXorg(const std::vector<std::string> &xrandr, const std::vector<std::string> &paint)
   {
      PrepareMachine();
      if (IsSkipped() || HasFatalFailure()) {
         return;
      }
      ASSERT_TRUE(x_.startXorg({}, {"640x480"})) << "Xorg on vlkmem did not start";
      for (const std::string &command : xrandr) {
         x_.run(command);
      }
      probe_ = std::make_unique<xtest::Probe>(x_.display());
      for (const std::string &command : paint) {
         ASSERT_TRUE(probe_->send(command)) << command;
      }
      StartRecorder({}, x_.display());
   }
   // The agent's answer for desktop 7, then the recording of it.
   void StartRecording()
   {
      const std::string prepared = "<Response name=\"PrepareRecordingSession\" id=\"1\" "
                                   "returncode=\"0\" port=\"" +
                                   std::to_string(port_) + "\" vauth=\"" + ticket_ +
                                   "\" desktopid=\"7\"/>";
      ASSERT_TRUE(agent_.command("reply PrepareRecordingSession " + HexOf(prepared)));
      ASSERT_EQ(
          SessionRecorder_StartV2(7, &host_records_, RecordingHost::OnData, RecordingHost::OnError),
          0)
          << peerOutput("grep -v -e KLC " + shellQuote(dir_ / "host.log") + " | tail -40");
   }
   // The recording started, then at most 40 s for enough of its records to come.
   void RecordUntil(const std::function<bool()> &enough)
   {
      StartRecording();
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(waitFor(enough, 40))
          << "records: " << host_records_.records().size() << "\n--- host log:\n"
          << peerOutput("grep -v -e KLC -e Flarn " + shellQuote(dir_ / "host.log") + " | tail -80");
   }
   // The finished streams' files, each written to the scratch directory as screen<id>_<count>.mp4
   // and read by ffprobe and ffmpeg; the first screen's last stream.
   int64_t WriteAndCheckFiles()
   {
      int64_t lastStream = 0;
      for (const auto &f : host_records_.files()) {
         const std::string path = dir_ / ("screen" + std::to_string(f.first.first) + "_" +
                                          std::to_string(f.first.second) + ".mp4");
         WriteFileBytes(path, f.second);
         const std::string probe = peerOutput(
             "ffprobe -v error -count_packets -show_entries stream=codec_name,width,height,"
             "nb_read_packets -of default=nw=1 " +
             shellQuote(path));
         EXPECT_NE(probe.find("codec_name=h264\nwidth=640\nheight=480"), std::string::npos)
             << probe;
         // The pictures come as the display server sends them: a variable frame rate.
         EXPECT_EQ(peerOutput("ffmpeg -v error -xerror -i " + shellQuote(path) +
                              " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1"),
                   "")
             << path;
         lastStream = f.first.first == 0 ? std::max(lastStream, f.first.second) : lastStream;
      }
      return lastStream;
   }
   // The PSNR of the last picture of the first screen's stream against 32-bit pixels (blue,
   // green, red, unused) of the screen.
   double LastPicturePsnr(int64_t stream, const std::string &screen)
   {
      const std::string last = LastPicture(dir_ / ("screen0_" + std::to_string(stream) + ".mp4"));
      EXPECT_EQ(last.size(), size_t(kScreenW) * kScreenH * 4);
      if (screen.size() != last.size()) {
         ADD_FAILURE() << "the screen has " << screen.size() << " bytes";
         return 0;
      }
      return imagemetrics::psnr(reinterpret_cast<const uint8_t *>(last.data()),
                                reinterpret_cast<const uint8_t *>(screen.data()), kScreenW,
                                kScreenH, kScreenW * 4);
   }
   void TearDown() override
   {
      painting_ = false;
      if (painter_.joinable()) {
         painter_.join();
      }
      if (initialized_) {
         SessionRecorder_Cleanup();
      }
      {
         const std::unique_lock<std::mutex> link = IpcMsgMgr::GetIpcMsgMgr()->LockLink();
         if (g_ipcData.recvThread != 0) {
            unregisterIpcService();
            waitServiceTerminate();
         }
      }
      viewer_.reset();
      host_.reset();
      probe_.reset();
      x_.stop();
   }
   // Repaints a patch of each screen 20 times a second while the test records.
   void paint()
   {
      painting_ = true;
      painter_ = std::thread([this] {
         for (unsigned seed = 1; painting_ && seed < 2000; seed++) {
            probe_->send("pattern " + std::to_string(64 + seed % 64) + " 96 256 192 " +
                         std::to_string(seed));
            probe_->send("pattern " + std::to_string(640 + 64 + seed % 64) + " 96 256 192 " +
                         std::to_string(seed + 7));
            std::this_thread::sleep_for(milliseconds(50));
         }
      });
   }
   size_t mediaRecords(uint16_t stream)
   {
      size_t n = 0;
      for (const HostRecord &r : host_records_.records()) {
         n += r.streamId == stream && r.dataType == SR_MP4_DATA && !r.data.empty() ? 1 : 0;
      }
      return n;
   }
   bool waitFor(const std::function<bool()> &done, int seconds)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!done()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(milliseconds(50));
      }
      return true;
   }
   // The last picture of an MP4 file as 32-bit pixels (blue, green, red, unused). The whole
   // stream is decoded: a still screen's last picture can lie seconds before the stream's end.
   std::string LastPicture(const std::string &path)
   {
      return peerOutput(
          "ffmpeg -v error -i " + shellQuote(path) +
          " -fps_mode passthrough -f rawvideo -pix_fmt bgra - 2>/dev/null | tail -c " +
          std::to_string(kScreenW * kScreenH * 4));
   }

   AgentLogLines log_;
   ScratchDir dir_;
   xtest::XServer x_;
   std::unique_ptr<xtest::Probe> probe_;
   std::unique_ptr<demotest::Process> host_;
   std::unique_ptr<demotest::Process> viewer_;
   IpcServerPeer agent_;
   RecordingHost host_records_;
   int port_ = 0;
   std::string ticket_;
   bool initialized_ = false;
   std::atomic<bool> painting_{false};
   std::thread painter_;
};

// Xorg on vlkmem with two screens of 640x480, filled with one colour.
class RecordingPeerTest : public RecordingRig {
 protected:
   void SetUp() override
   {
      StartOnXorg({"xrandr --output Virtual3 --off --output Virtual4 --off",
                   "xrandr --output Virtual2 --mode 640x480 --right-of Virtual1"},
                  {"fill 0 0 1280 480 203040"});
   }
};

TEST_P(RecordingPeerTest, EachScreenIsRecordedUntilItGoesOrTheServerDies)
{
   paint();
   ASSERT_NO_FATAL_FAILURE(
       RecordUntil([this] { return mediaRecords(0) >= 20 && mediaRecords(1) >= 20; }));
   EXPECT_TRUE(host_records_.errors().empty()) << "every screen is sent as video";

   // The second screen goes: its stream ends, the first one goes on.
   x_.run("xrandr --output Virtual2 --off");
   auto ended = [this](uint16_t stream, int code) {
      for (const HostRecord &r : host_records_.records()) {
         if (r.streamId == stream && r.opCode == SR_STREAM_END && r.endCode == code) {
            return true;
         }
      }
      return false;
   };
   ASSERT_TRUE(waitFor([&] { return ended(1, SR_REASON_MODE_CHANGE); }, 30));
   const size_t before = mediaRecords(0);
   ASSERT_TRUE(waitFor([&] { return mediaRecords(0) >= before + 10; }, 30));

   // A still picture of flat areas for the comparison, then the display server dies.
   painting_ = false;
   painter_.join();
   ASSERT_TRUE(probe_->send("fill 0 0 1280 480 203040"));
   ASSERT_TRUE(probe_->send("fill 96 64 256 160 f0e0c0"));
   ASSERT_TRUE(probe_->send("fill 320 256 200 160 10a040"));
   std::this_thread::sleep_for(milliseconds(4000));
   const std::string screen =
       peerOutput("DISPLAY=" + x_.display() +
                  " xwd -root -silent | /usr/bin/convert xwd:- -crop 640x480+0+0 "
                  "-depth 8 bgra:-");
   host_->Signal(SIGKILL);
   ASSERT_TRUE(host_records_.waitErrors(1, milliseconds(30000)));
   const auto errors = host_records_.errors();
   EXPECT_EQ(errors[0].first, SR_NETWORK_INTERRUPT_ERROR);
   EXPECT_TRUE(ended(0, SR_REASON_SOCKET_CLOSE));
   EXPECT_EQ(errors[0].second, host_records_.records().size()) << "after every end record";
   ASSERT_TRUE(waitFor(
       [this] { return !agent_.lines("xml Request/TerminateRecordingSession").empty(); }, 10));

   // The first screen's last stream (a layout change restarts its video too) ends with the still
   // picture.
   const int64_t lastStream = WriteAndCheckFiles();
   ASSERT_GT(lastStream, 0);
   EXPECT_GE(LastPicturePsnr(lastStream, screen), 30.0);
   EXPECT_FALSE(log_.has(ticket_)) << "the ticket is logged only masked";
   EXPECT_TRUE(log_.has(ticket_.substr(0, 6) + "*****"));
   EXPECT_EQ(SessionRecorder_Stop(7), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, RecordingPeerTest, ::testing::Values(false, true),
                         [](const auto &p) { return std::string(p.param ? "wss" : "ws"); });

// Xorg as the packaging's start script runs it, with its default X configuration (the build's
// driver in the private X module directory, the screen size from xserver.conf): of the driver's
// four outputs one is lit, so the display server reports one screen and each recording stream
// is one file of it.
class StartScriptRecordingTest : public RecordingRig {
 protected:
   void SetUp() override
   {
      PrepareMachine({"/run", "/usr/lib/xorg/modules"});
      if (IsSkipped() || HasFatalFailure()) {
         return;
      }
      if (VLK_XORG_PRELOAD[0] != '\0') {
         GTEST_SKIP() << "the script starts Xorg itself: no sanitizer runtime can be preloaded";
      }
      std::filesystem::create_directories("/usr/lib/xorg/modules/drivers");
      std::filesystem::copy_file(VLK_XORG_MODULE_DIR "/drivers/vlkmem_drv.so",
                                 "/usr/lib/xorg/modules/drivers/vlkmem_drv.so",
                                 std::filesystem::copy_options::overwrite_existing);
      std::ofstream("/etc/velkor/xserver.conf")
          << "width=" << kScreenW << "\nheight=" << kScreenH << "\n";
      ASSERT_TRUE(x_.startXorgScript(VLK_SOURCE_DIR "/packaging/bin/StartXServer.sh"))
          << peerOutput("tail -30 /var/log/velkor/Xorg.*.log");
      probe_ = std::make_unique<xtest::Probe>(x_.display());
      ASSERT_TRUE(probe_->send("fill 0 0 640 480 203040"));
      StartRecorder({}, x_.display());
   }
};

TEST_P(StartScriptRecordingTest, OneLitOutputIsOneScreenWithOneFilePerStream)
{
   EXPECT_EQ(x_.run("xrandr --listactivemonitors | head -1"), "Monitors: 1\n");
   paint();
   ASSERT_NO_FATAL_FAILURE(RecordUntil([this] { return mediaRecords(0) >= 20; }));
   EXPECT_EQ(SessionRecorder_Stop(7), 0);
   for (const HostRecord &r : host_records_.records()) {
      ASSERT_EQ(r.streamId, 0) << "a record of a second screen";
   }
   const auto files = host_records_.files();
   ASSERT_FALSE(files.empty());
   for (const auto &f : files) {
      EXPECT_EQ(f.first.first, 0);
   }
   EXPECT_GT(WriteAndCheckFiles(), 0);
   EXPECT_TRUE(host_records_.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, StartScriptRecordingTest, ::testing::Values(false),
                         [](const auto &) { return std::string("ws"); });

// Xorg on vlkmem with the driver's four outputs lit and showing the same picture, as a desktop
// starts: what is on one screen is encoded once, and a desktop that does not change costs nothing
// once its pictures are sent. The three clones of the first screen get no pictures of their own;
// after the first pictures and their refinement the recording gets no new media records however
// long nothing changes, and a repaint then brings pictures again.
class IdleRecordingTest : public RecordingRig {
 protected:
   void SetUp() override
   {
      StartOnXorg({}, {"fill 0 0 640 480 203040", "pattern 64 96 256 192 5"});
   }
   size_t allMediaRecords()
   {
      size_t n = 0;
      for (const HostRecord &r : host_records_.records()) {
         n += r.dataType == SR_MP4_DATA && !r.data.empty() ? 1 : 0;
      }
      return n;
   }
};

TEST_P(IdleRecordingTest, AnUnchangedDesktopGivesNoNewRecords)
{
   EXPECT_EQ(x_.run("xrandr --listactivemonitors | head -1"), "Monitors: 4\n");
   ASSERT_NO_FATAL_FAILURE(RecordUntil([this] { return mediaRecords(0) >= 1; }));
   // The refinement of the first pictures ends within seconds.
   size_t settled = 0;
   for (int i = 0; i < 20; i++) {
      settled = allMediaRecords();
      std::this_thread::sleep_for(milliseconds(1000));
      if (allMediaRecords() == settled) {
         break;
      }
   }
   std::this_thread::sleep_for(milliseconds(4000));
   EXPECT_EQ(allMediaRecords(), settled) << "records of an unchanged desktop";
   ASSERT_TRUE(probe_->send("pattern 64 96 256 192 9"));
   EXPECT_TRUE(waitFor([&] { return allMediaRecords() > settled; }, 10));
   EXPECT_EQ(SessionRecorder_Stop(7), 0);
   // The clones' streams exist (each screen has one) but carry no pictures.
   std::set<uint16_t> withMedia;
   for (const HostRecord &r : host_records_.records()) {
      if (r.dataType == SR_MP4_DATA && !r.data.empty()) {
         withMedia.insert(r.streamId);
      }
   }
   EXPECT_EQ(withMedia, std::set<uint16_t>{0}) << "pictures of a cloned screen";
   EXPECT_TRUE(host_records_.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, IdleRecordingTest, ::testing::Values(false),
                         [](const auto &) { return std::string("ws"); });

// The display server playing a directory of PNG frames (testsrc2 from ffmpeg) through its replay
// back end over and over, without an X display.
class ReplayRecordingTest : public RecordingRig {
 protected:
   static constexpr int kReplayFrames = 3;
   void SetUp() override
   {
      PrepareMachine();
      if (IsSkipped() || HasFatalFailure()) {
         return;
      }
      ASSERT_EQ(mkdir((dir_ / "frames").c_str(), 0700), 0);
      peerOutput("ffmpeg -v error -f lavfi -i testsrc2=size=640x480:rate=10 -frames:v " +
                 std::to_string(kReplayFrames) + " " + shellQuote(dir_ / "frames/frame%d.png"));
      // The frames come every 100 ms: the session's client takes a picture between two.
      StartRecorder({"--replay", dir_ / "frames"}, "", "50");
   }
};

TEST_P(ReplayRecordingTest, TheRecordingShowsTheReplaysFrames)
{
   ASSERT_NO_FATAL_FAILURE(RecordUntil([this] { return mediaRecords(0) >= 20; }));
   // The recorder's stop closes the connection (forcing its channel session closed, which brings
   // no close callback) and ends the stream, on whichever frame the replay was.
   EXPECT_EQ(SessionRecorder_Stop(7), 0);
   const int64_t lastStream = WriteAndCheckFiles();
   ASSERT_GT(lastStream, 0);
   double best = 0;
   for (int frame = 1; frame <= kReplayFrames; frame++) {
      const std::string pixels =
          peerOutput("/usr/bin/convert " +
                     shellQuote(dir_ / ("frames/frame" + std::to_string(frame) + ".png")) +
                     " -depth 8 bgra:-");
      best = std::max(best, LastPicturePsnr(lastStream, pixels));
   }
   EXPECT_GE(best, 30.0);
   EXPECT_TRUE(host_records_.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplayRecordingTest, ::testing::Values(false),
                         [](const auto &) { return std::string("ws"); });

} // namespace
