// A private desktop for the tray's window tests: a mount namespace whose /etc, /var, /usr/share
// and /root are overlays (the tray's pictures and style sheet installed there), an X server
// (Xvfb, or Xorg on the vlkmem driver), a session dbus-daemon with the python3 stand-ins for
// the status-notifier watcher and the notification service, AT-SPI (activated on that bus), a
// fake mail client made the mailto default through xdg-mime, the python3 IPC stand-in that
// keeps every document, and the real shareTray. The tests drive it with xdotool and read it
// through AT-SPI, xwininfo, xclip and screenshots.
#pragma once

#include "ipcServerPeer.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"
#include "scratchDir.h"
#include "xServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace trayRig {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

// A position and size on the screen.
struct Box {
   int x = 0, y = 0, width = 0, height = 0;
   bool found = false;
};

struct Options {
   bool watcher = true;
   bool notifications = true;
   bool mailClient = true;
   bool xorg = false;
   std::string screen = "1024x768x24";
   std::string desktop = "GNOME";
   std::string settings; // more lines for /etc/velkor/config
};

class TrayDesktop : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc", "/var", "/usr/share", "/root"}, &why)) {
         GTEST_SKIP() << why;
      }
      ASSERT_EQ(0, system(("mkdir -p /var/velkor/orbagent /etc/velkor " + kImages + " && cp " +
                           std::string(TRAY_DATA_DIR) + "/* " + kImages)
                              .c_str()));
      chmod(dir_.path().c_str(), 0755);
      mkdir((dir_ / "spool").c_str(), 0755);
   }
   void TearDown() override
   {
      if (HasFailure()) {
         std::cerr << "tray log tail:\n"
                   << tail(readFile(log()), 6000) << "\naccessible:\n"
                   << tree() << "\ntray output:\n"
                   << tail(readFile(dir_ / "tray.out"), 4000);
      }
      stopTray();
      expectNoSanitizerReport();
      for (pid_t pid : helpers_) {
         ::kill(-pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }
   // Sanitizer builds: the tray's output holds no report (its leak check runs at its exit).
   void expectNoSanitizerReport()
   {
      const std::string out = readFile(dir_ / "tray.out");
      for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "runtime error:", "WARNING: ThreadSanitizer"}) {
         const size_t at = out.find(report);
         EXPECT_EQ(std::string::npos, at) << out.substr(at == std::string::npos ? 0 : at, 6000);
      }
   }
   static std::string tail(const std::string &text, size_t bytes)
   {
      return text.size() > bytes ? text.substr(text.size() - bytes) : text;
   }

   // Everything but the tray.
   void startDesktop(const Options &options)
   {
      options_ = options;
      if (options.xorg) {
         ASSERT_TRUE(x_.startXorg({}, {}));
      } else {
         ASSERT_TRUE(x_.startXvfb({"-screen", "0", options.screen}));
      }
      startBus();
      if (options.watcher || options.notifications) {
         std::vector<std::string> argv = {"/usr/bin/python3", kPeers, "serve", "--record",
                                          record()};
         if (options.watcher) {
            argv.push_back("--watcher");
         }
         if (options.notifications) {
            argv.push_back("--notifications");
         }
         ASSERT_EQ("READY", startHelper(argv));
      }
      if (options.mailClient) {
         installMailClient();
      }
      std::ofstream("/etc/velkor/config") << "collaboration.log.fileName = \"" << log() << "\"\n"
                                          << "collaboration.logLevel = \"debug\"\n"
                                          << options.settings;
      ASSERT_TRUE(server_.start({"--record-dir", dir_.path(), "--spool", dir_ / "spool"}));
   }

   void startTray()
   {
      int out = open((dir_ / "tray.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Its standard error too goes to tray.out, where sanitizer reports land.
      tray_ = xtest::spawn({"/bin/sh", "-c", "exec \"$0\" -i 7 2>&1", SHARE_TRAY}, -1, out, {},
                           environment());
      close(out);
      ASSERT_GT(tray_, 0);
      // Under a sanitizer and a loaded machine the first start of AT-SPI on the new bus (which
      // GTK waits for) can take many seconds.
      ASSERT_TRUE(waitLog("Collaboration UI thread started", seconds(60)));
      if (options_.watcher) {
         const auto started = Clock::now();
         ASSERT_TRUE(waitFor([&] { return readFile(record()).find("item ") != std::string::npos; },
                             seconds(60)))
             << "the indicator never registered";
         const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
         if (took > seconds(5)) {
            std::cerr << "the indicator registered after " << took.count() << " ms\n";
         }
      }
   }

   // SIGTERM ends the tray in order, with status 0 (a sanitizer's exit check included).
   void stopTray()
   {
      if (tray_ <= 0) {
         return;
      }
      ::kill(tray_, SIGTERM);
      int status = -1;
      pid_t done = 0;
      for (int i = 0; i < 1000 && (done = waitpid(tray_, &status, WNOHANG)) == 0; i++) {
         std::this_thread::sleep_for(milliseconds(20));
      }
      if (done != tray_) {
         ADD_FAILURE() << "the tray did not end within 20 s of SIGTERM";
         ::kill(-tray_, SIGKILL);
         waitpid(tray_, nullptr, 0);
      } else {
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      }
      tray_ = -1;
   }

   // Starts a program of the session (a tray host, say) that the test ends with the others.
   void startBackground(const std::vector<std::string> &argv)
   {
      helpers_.push_back(xtest::spawn(argv, -1, -1, {}, environment()));
   }

   // What the tray's children and peers see of the session.
   std::vector<std::string> environment() const
   {
      return {"DISPLAY=" + x_.display(),
              "DBUS_SESSION_BUS_ADDRESS=" + bus_,
              "XDG_CURRENT_DESKTOP=" + options_.desktop,
              "XDG_DATA_HOME=" + dir_ / "data",
              "XDG_CONFIG_HOME=" + dir_ / "config",
              "HOME=/root",
              "GSETTINGS_BACKEND=memory",
              "NO_AT_BRIDGE=0",
              "LSAN_OPTIONS=suppressions=" + std::string(VLK_SOURCE_DIR) +
                  "/tests/c/shareTray/trayLsanSuppressions.txt",
              "TSAN_OPTIONS=suppressions=" + std::string(VLK_SOURCE_DIR) +
                  "/tests/c/shareTray/trayTsanSuppressions.txt"};
   }
   std::string env() const
   {
      std::string all = "env";
      for (const std::string &e : environment()) {
         all += " " + shellQuote(e);
      }
      return all + " ";
   }
   // Runs a command in the session's environment; its output.
   std::string run(const std::string &command) const
   {
      return peerOutputTrimmed(env() + command + " 2>&1");
   }

   template <typename Condition> bool waitFor(Condition done, seconds limit = seconds(20))
   {
      const auto end = Clock::now() + limit;
      while (!done()) {
         if (Clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(milliseconds(50));
      }
      return true;
   }
   std::string log() const { return dir_ / "tray.log"; }
   std::string record() const { return dir_ / "peers.record"; }
   bool waitLog(const std::string &needle, seconds limit = seconds(20))
   {
      return waitFor([&] { return readFile(log()).find(needle) != std::string::npos; }, limit);
   }
   size_t logCount(const std::string &needle)
   {
      const std::string text = readFile(log());
      size_t n = 0;
      for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
         n++;
      }
      return n;
   }

   // AT-SPI.
   std::string tree() const { return run("/usr/bin/python3 " + kPeers + " accessible shareTray"); }
   bool waitTree(const std::string &needle, seconds limit = seconds(20))
   {
      return waitFor(
          [&] {
             // Each look walks the whole tree: not too often.
             std::this_thread::sleep_for(milliseconds(150));
             return tree().find(needle) != std::string::npos;
          },
          limit);
   }
   Box locate(const std::string &role, const std::string &name, int index = 0) const
   {
      std::istringstream in(run("/usr/bin/python3 " + kPeers + " locate shareTray " +
                                shellQuote(role) + " " + shellQuote(name) + " " +
                                std::to_string(index)));
      Box box;
      box.found = bool(in >> box.x >> box.y >> box.width >> box.height);
      return box;
   }
   // Clicks the middle of the object with xdotool; false when it is not showing.
   bool click(const std::string &role, const std::string &name, int index = 0)
   {
      Box box;
      if (!waitFor([&] { return (box = locate(role, name, index)).found; }, seconds(10))) {
         return false;
      }
      run("xdotool mousemove --sync " + std::to_string(box.x + box.width / 2) + " " +
          std::to_string(box.y + box.height / 2) + " click 1");
      return true;
   }

   // The indicator's menu entry through the watcher's record and dbusmenu.
   void openFromIndicator()
   {
      std::istringstream in(readFile(record()));
      std::string word, service, path;
      while (in >> word >> service >> path && word != "item") {
      }
      ASSERT_EQ("item", word);
      EXPECT_NE("none", run("/usr/bin/python3 " + kPeers + " click " + service + " " + path +
                            " 'Velkor Zarnith Collaboration'"));
      ASSERT_TRUE(waitFor([&] { return !window().empty(); }));
   }
   // The window ids an xdotool search printed: not the X error it prints when a window goes
   // while it walks the tree.
   std::vector<std::string> searchWindows(const std::string &args) const
   {
      std::istringstream lines(run("xdotool search " + args));
      std::vector<std::string> ids;
      std::string line;
      while (std::getline(lines, line)) {
         if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            ids.push_back(line);
         }
      }
      return ids;
   }
   // The tray's main window when it is mapped (the largest of its windows), "" otherwise.
   std::string window() const
   {
      std::string best;
      long bestArea = 0;
      for (const std::string &id : searchWindows("--onlyvisible --pid " + std::to_string(tray_))) {
         const Box box = geometry(id);
         if (box.width >= 400 && long(box.width) * box.height > bestArea) {
            bestArea = long(box.width) * box.height;
            best = id;
         }
      }
      return best;
   }
   Box geometry(const std::string &id) const
   {
      Box box;
      const std::string info = run("xwininfo -id " + id);
      auto field = [&](const char *name) {
         const size_t at = info.find(name);
         return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(name));
      };
      box.x = field("Absolute upper-left X:");
      box.y = field("Absolute upper-left Y:");
      box.width = field("Width:");
      box.height = field("Height:");
      box.found = info.find("IsViewable") != std::string::npos;
      return box;
   }
   Box windowBox() const
   {
      const std::string w = window();
      return w.empty() ? Box() : geometry(w);
   }
   void type(const std::string &text)
   {
      run("xdotool windowfocus --sync " + window() + " type --delay 40 " + shellQuote(text));
   }
   void key(const std::string &name)
   {
      run("xdotool windowfocus --sync " + window() + " key --delay 40 " + name);
   }
   // The entry's text as AT-SPI reads it.
   std::string entryText()
   {
      const std::string all = tree();
      const size_t at = all.find("text=");
      return at == std::string::npos ? "<no entry>"
                                     : all.substr(at + 5, all.find('\n', at) - at - 5);
   }

   // The IPC stand-in: the i-th document the tray sent (waiting for it), and documents to send.
   std::string document(size_t i)
   {
      char name[16];
      snprintf(name, sizeof name, "recv-%04zu", i);
      const std::string path = dir_ / name;
      struct stat st;
      waitFor([&] { return stat(path.c_str(), &st) == 0; });
      std::this_thread::sleep_for(milliseconds(20));
      return readFile(path);
   }
   size_t documents() const
   {
      size_t n = 0;
      char name[16];
      struct stat st;
      for (;; n++) {
         snprintf(name, sizeof name, "recv-%04zu", n);
         if (stat((dir_ / name).c_str(), &st) != 0) {
            return n;
         }
      }
   }
   void serve(const std::string &xml)
   {
      const std::string name = "doc" + std::to_string(served_++);
      const std::string staged = dir_ / ("staged-" + name);
      std::ofstream(staged) << xml;
      ASSERT_EQ(0, rename(staged.c_str(), (dir_ / ("spool/" + name)).c_str()));
   }
   static std::string account(const std::string &name, const std::string &email,
                              const std::string &sid, int id)
   {
      return "<VALIDACCOUNT><ACCOUNTINFO><NAME>" + name + "</NAME><EMAIL>" + email +
             "</EMAIL><ACCOUNT>" + name + "</ACCOUNT><SID>" + sid + "</SID><MSGID>" +
             std::to_string(id) + "</MSGID></ACCOUNTINFO></VALIDACCOUNT>";
   }
   static std::string update(const std::string &sid, bool connected, bool input)
   {
      return "<UPDATECOLLABORATORS><SID>" + sid + "</SID><CONNECTED>" +
             (connected ? "true" : "false") + "</CONNECTED><ALLOWINPUT>" +
             (input ? "true" : "false") + "</ALLOWINPUT></UPDATECOLLABORATORS>";
   }

   // A screenshot of the screen, kept in the build tree for inspection; its path.
   std::string shot(const std::string &state)
   {
      const std::string dir = std::string(VLK_BINARY_DIR) + "/Testing/shareTrayShots";
      mkdir((std::string(VLK_BINARY_DIR) + "/Testing").c_str(), 0755);
      mkdir(dir.c_str(), 0755);
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      const std::string path = dir + "/" + name + "-" + state + ".png";
      run("import -window root " + path);
      return path;
   }
   // How many pixels of the picture are near the colour.
   static int pixels(const std::string &png, int r, int g, int b)
   {
      return atoi(peerOutput("/usr/bin/python3 " + kPeers + " colour " + png + " " +
                             std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b))
                      .c_str());
   }

   ScratchDir dir_;
   xtest::XServer x_;
   IpcServerPeer server_;
   Options options_;
   std::string bus_;
   pid_t tray_ = -1;
   std::vector<pid_t> helpers_;
   int served_ = 0;

   inline static const std::string kImages = "/usr/share/velkor/icon/shareTray";
   inline static const std::string kPeers =
       std::string(VLK_SOURCE_DIR) + "/tests/c/shareTray/desktopPeers.py";

 private:
   // Starts a helper in its own process group; its first line of output.
   std::string startHelper(const std::vector<std::string> &argv)
   {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
         return "";
      }
      std::vector<std::string> env = {"DISPLAY=" + x_.display()};
      if (!bus_.empty()) {
         env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
      }
      helpers_.push_back(xtest::spawn(argv, -1, fds[1], {}, env));
      close(fds[1]);
      const std::string line = xtest::readLine(fds[0], 20000);
      close(fds[0]);
      return line;
   }
   void startBus()
   {
      bus_ = startHelper(
          {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
      ASSERT_NE(std::string::npos, bus_.find("unix:")) << bus_;
   }
   void installMailClient()
   {
      const std::string recorder = dir_ / "mailRecorder";
      std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                              << dir_ / "mail.args"
                              << "\n";
      chmod(recorder.c_str(), 0755);
      ASSERT_EQ(0, system(("mkdir -p " + dir_ / "data/applications " + dir_ / "config").c_str()));
      std::ofstream(dir_ / "data/applications/fakemail.desktop")
          << "[Desktop Entry]\nType=Application\nName=Fake mail\nExec=" << recorder << " %u\n";
      ASSERT_EQ("", run("xdg-mime default fakemail.desktop x-scheme-handler/mailto"));
   }
};

} // namespace trayRig
