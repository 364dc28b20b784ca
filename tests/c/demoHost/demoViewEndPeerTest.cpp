// How the viewer names the end of a session, on Xvfb with demoHost serving (with network
// continuity, as the agent runs its display servers): a ticket that was never issued and one that
// was used already are refused as unknown or used; a host that stops in order (SIGTERM) ended the
// session; a host that vanishes (SIGKILL) lost the connection. Each in words, exit status 1.

#include "demoProcess.h"
#include "xServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using demotest::Process;

enum class End { NeverIssued, Used, HostStops, HostVanishes };

struct EndCase {
   const char *name;
   End end;
   const char *words; // in the viewer's last line
};

const EndCase kEnds[] = {
    {"a ticket never issued", End::NeverIssued, "unknown or used"},
    {"a ticket used already", End::Used, "unknown or used"},
    {"the host stops in order", End::HostStops, "the host ended the session"},
    {"the host vanishes", End::HostVanishes, "the connection to the host was lost"},
};

class DemoViewEndTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/vlkViewEndXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      ASSERT_TRUE(x_.startXvfb({"-screen", "0", "1024x768x24"})) << "Xvfb did not start";
   }
   void TearDown() override
   {
      x_.stop();
      peerOutput("rm -rf " + shellQuote(dir_));
   }

   std::unique_ptr<Process> StartHost(std::string *url, std::string *thumbprint)
   {
      auto host = std::make_unique<Process>(
          std::vector<std::string>{VLK_BINARY_DIR "/c/demoHost/demoHost", "--continuity",
                                   "--config-root", dir_, "--log", dir_ + "/demoHost.log"},
          x_.display());
      *url = host->LineStarting("url: ");
      *thumbprint = host->LineStarting("thumbprint-sha256: ");
      return host;
   }

   // demoView on url, its standard error joined to its output; watching (until the session
   // ends) or only checking the picture once.
   std::unique_ptr<Process> StartViewer(const std::string &url, const std::string &thumbprint,
                                        bool watch)
   {
      std::string command = "exec " VLK_BINARY_DIR "/c/demoHost/demoView --url " + shellQuote(url) +
                            " --thumbprint " + thumbprint + " --config-root " + shellQuote(dir_) +
                            " --log " + shellQuote(dir_ + "/demoView.log") + " --timeout-s 30";
      if (watch) {
         command += " --png " + shellQuote(dir_ + "/watched.png") + " --watch-s 0";
      }
      return std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", command + " 2>&1"},
                                       x_.display());
   }

   std::string dir_;
   xtest::XServer x_;
};

TEST_F(DemoViewEndTest, TheViewerNamesHowTheSessionEndedInWords)
{
   for (const EndCase &c : kEnds) {
      SCOPED_TRACE(c.name);
      std::string url, thumbprint;
      std::unique_ptr<Process> host = StartHost(&url, &thumbprint);
      ASSERT_FALSE(url.empty()) << host->Output();
      ASSERT_FALSE(thumbprint.empty()) << host->Output();
      std::unique_ptr<Process> viewer;
      switch (c.end) {
      case End::NeverIssued: {
         const size_t at = url.find("vauth=") + 6;
         url[at] = url[at] == 'A' ? 'B' : 'A';
         viewer = StartViewer(url, thumbprint, false);
         break;
      }
      case End::Used: {
         std::unique_ptr<Process> first = StartViewer(url, thumbprint, false);
         ASSERT_EQ(first->Finish(nullptr, 60000), 0) << first->Output();
         ASSERT_FALSE(host->LineStarting("client left").empty()) << host->Output();
         viewer = StartViewer(url, thumbprint, false);
         break;
      }
      case End::HostStops:
      case End::HostVanishes:
         viewer = StartViewer(url, thumbprint, true);
         ASSERT_FALSE(viewer->LineStarting("picture: ", 60000).empty()) << viewer->Output();
         host->Signal(c.end == End::HostStops ? SIGTERM : SIGKILL);
         break;
      }
      std::vector<std::string> lines;
      EXPECT_EQ(viewer->Finish(&lines, 60000), 1) << viewer->Output();
      ASSERT_FALSE(lines.empty()) << viewer->Output();
      EXPECT_NE(lines.back().find(c.words), std::string::npos) << viewer->Output();
      host->Signal(SIGTERM);
      host->Wait(20000);
   }
}

} // namespace
