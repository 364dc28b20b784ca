// The viewer's failures in words, on Xvfb with demoHost serving (with network continuity, as the
// agent runs its display servers), each with exit status 1: a ticket that was never issued and
// one that was used already are refused as unknown or used; a host that stops in order (SIGTERM)
// ended the session; a host that vanishes (SIGKILL) lost the connection; a reference command that
// writes too little or too much is told the size it wrote and the one it must write.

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

class DemoViewFailureTest : public ::testing::Test {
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

   // demoView on url with the shell words extra, its standard error joined to its output;
   // watching (until the session ends) or only checking the picture once.
   std::unique_ptr<Process> StartViewer(const std::string &url, const std::string &thumbprint,
                                        bool watch, const std::string &extra = "")
   {
      std::string command = "exec " VLK_BINARY_DIR "/c/demoHost/demoView --url " + shellQuote(url) +
                            " --thumbprint " + thumbprint + " --config-root " + shellQuote(dir_) +
                            " --log " + shellQuote(dir_ + "/demoView.log") + " --timeout-s 30 " +
                            extra;
      if (watch) {
         command += " --png " + shellQuote(dir_ + "/watched.png") + " --watch-s 0";
      }
      return std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", command + " 2>&1"},
                                       x_.display());
   }

   std::string dir_;
   xtest::XServer x_;
};

TEST_F(DemoViewFailureTest, TheViewerNamesHowTheSessionEndedInWords)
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

struct ReferenceCase {
   const char *name;
   const char *command;
   const char *wrote;
};

const ReferenceCase kReferences[] = {
    {"too little", "head -c 100 /dev/zero", "wrote 100 bytes"},
    {"too much", "cat /dev/zero", "wrote more than 3145728 bytes"},
};

TEST_F(DemoViewFailureTest, AReferenceOfTheWrongSizeIsToldTheSizeItMustHave)
{
   std::string url, thumbprint;
   std::unique_ptr<Process> host = StartHost(&url, &thumbprint);
   ASSERT_FALSE(url.empty()) << host->Output();
   for (const ReferenceCase &c : kReferences) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<Process> viewer =
          StartViewer(url, thumbprint, false, "--reference-command " + shellQuote(c.command));
      std::vector<std::string> lines;
      EXPECT_EQ(viewer->Finish(&lines, 60000), 1) << viewer->Output();
      ASSERT_FALSE(lines.empty()) << viewer->Output();
      EXPECT_NE(lines.back().find(c.wrote), std::string::npos) << viewer->Output();
      EXPECT_NE(lines.back().find("raw RGBA are 1024x768x4 = 3145728 bytes"), std::string::npos)
          << viewer->Output();
      url = host->LineStarting("client left; the next client connects to ");
      ASSERT_FALSE(url.empty()) << host->Output();
   }
   host->Signal(SIGTERM);
   EXPECT_EQ(host->Wait(20000), 0) << host->Output();
}

} // namespace
