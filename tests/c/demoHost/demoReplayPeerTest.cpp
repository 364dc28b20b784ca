// The display server on a replay, end to end: demoHost serves a PNG directory (from ffmpeg) and
// a noise replay through the replay back end, and demoView decodes what a client sees.

#include "demoProcess.h"

#include "peerCommand.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>

using demotest::Process;

namespace {

// Each test writes its replay input into a fresh directory, starts the host on it and runs the
// viewer to its end, then judges the viewer's exit status and printed lines. startHost must come
// before view, because it reads from the host's output the URL and thumbprint that the viewer is
// given. Both programs share the directory for configuration and logs. The host keeps running
// until TearDown stops it, which also checks that it exits with 0.
class DemoReplayTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/vlkDemoReplayXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      ASSERT_EQ(mkdir((dir_ + "/frames").c_str(), 0700), 0);
   }
   void TearDown() override
   {
      // Null in a test that never called startHost.
      if (host_ != nullptr) {
         host_->Signal(SIGTERM);
         // Finish reads the remaining output before it waits, so the host cannot block on a full
         // pipe while it shuts down.
         EXPECT_EQ(host_->Finish(nullptr, 20000), 0) << host_->Output();
      }
      // Ends a host that is still running before its directory is removed.
      host_.reset();
      peerOutput("rm -rf " + shellQuote(dir_));
   }

   // Starts demoHost on the replay; false when it printed no URL.
   bool startHost(const std::vector<std::string> &replayArguments)
   {
      std::vector<std::string> argv = {VLK_BINARY_DIR "/c/demoHost/demoHost", "--config-root", dir_,
                                       "--log", dir_ + "/demoHost.log"};
      argv.insert(argv.end(), replayArguments.begin(), replayArguments.end());
      host_ = std::make_unique<Process>(argv, "");
      // LineStarting drops the lines it passes over, so the two calls must follow the order in
      // which the host prints them.
      url_ = host_->LineStarting("url: ");
      thumbprint_ = host_->LineStarting("thumbprint-sha256: ");
      return !url_.empty() && !thumbprint_.empty();
   }

   std::vector<std::string> view(const std::vector<std::string> &extra)
   {
      std::vector<std::string> argv = {VLK_BINARY_DIR "/c/demoHost/demoView",
                                       "--url",
                                       url_,
                                       "--thumbprint",
                                       thumbprint_,
                                       "--config-root",
                                       dir_,
                                       "--log",
                                       dir_ + "/demoView.log",
                                       "--timeout-s",
                                       "60"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      Process viewer(argv, "");
      std::vector<std::string> lines;
      // Longer than the viewer's own 60 seconds, so that it can report its time-out itself before
      // the test gives up on it.
      status_ = viewer.Finish(&lines, 90000);
      return lines;
   }

   std::string dir_;
   std::unique_ptr<Process> host_;
   std::string url_;
   std::string thumbprint_;
   // Exit status of the latest view call; -1 also stands for a signal or a time-out.
   int status_ = -1;
};

bool has(const std::vector<std::string> &lines, const std::string &prefix)
{
   for (const std::string &l : lines) {
      if (l.rfind(prefix, 0) == 0) {
         return true;
      }
   }
   return false;
}

std::string joined(const std::vector<std::string> &lines)
{
   std::string out;
   for (const std::string &l : lines) {
      out += l + "\n";
   }
   return out;
}

TEST_F(DemoReplayTest, PngDirectoryShowsItsLastFrame)
{
   // The quotes keep %d from the shell; ffmpeg numbers the files from 1, giving frame1.png and
   // frame2.png.
   peerOutput("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 " +
              shellQuote(dir_ + "/frames/frame%d.png"));
   ASSERT_TRUE(startHost({"--replay", dir_ + "/frames", "--replay-fps", "25"})) << host_->Output();
   // The replay plays once the client connects and ends on frame 2, which stays on screen.
   const std::string reference =
       "/usr/bin/convert " + shellQuote(dir_ + "/frames/frame2.png") + " -depth 8 rgba:-";
   std::vector<std::string> lines =
       view({"--png", dir_ + "/seen.png", "--reference-command", reference});
   EXPECT_EQ(status_, 0) << joined(lines);
   EXPECT_TRUE(has(lines, "picture: 320x240")) << joined(lines);
   EXPECT_TRUE(has(lines, "match: ")) << joined(lines);
}

TEST_F(DemoReplayTest, SeededNoiseOnTwoScreens)
{
   const std::string metadata = dir_ + "/noise.txt";
   // The shell's printf turns each \n into a line break. The topology rectangles are left, top,
   // right, bottom: the second is 32 x 16 at x 64, so both together span the 96 x 48 expected
   // below.
   peerOutput("printf 'source noise\\ntopology (0, 0, 64, 48) (64, 0, 96, 16)\\nseed 1\\n"
              "numframes 3\\n' > " +
              shellQuote(metadata));
   ASSERT_TRUE(startHost({"--replay", metadata, "--replay-fps", "10"})) << host_->Output();
   std::vector<std::string> lines = view({"--png", dir_ + "/noise.png", "--screens", "2"});
   EXPECT_EQ(status_, 0) << joined(lines);
   EXPECT_TRUE(has(lines, "picture: 96x48")) << joined(lines);
}

TEST_F(DemoReplayTest, UnusableReplayEndsTheHost)
{
   std::vector<std::string> argv = {VLK_BINARY_DIR "/c/demoHost/demoHost",
                                    "--config-root",
                                    dir_,
                                    "--log",
                                    dir_ + "/demoHost.log",
                                    "--replay",
                                    dir_ + "/missing.vncr"};
   // A local process rather than host_, so TearDown does not expect an exit status of 0 from it.
   Process host(argv, "");
   // Finish gives -1 for a signal or a time-out, so 255 proves that the host exited by itself.
   EXPECT_EQ(host.Finish(nullptr, 30000), 255);
}

} // namespace
