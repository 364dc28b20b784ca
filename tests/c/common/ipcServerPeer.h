// Runs the python3 stand-in for the agent's IPC server (ipcTestServer.py) for one test: starts
// it with the given options, waits for its "READY <port>" line, reads its report file and
// writes its standard input (the commands of its --agent mode).
#pragma once

#include "scratchDir.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

// Lower-case hex of bytes, as the server's report and commands write them.
inline std::string HexOf(const std::string &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string hex;
   for (unsigned char c : bytes) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
   }
   return hex;
}

class IpcServerPeer {
 public:
   // Starts the server (behind the command words of runAs, as another user); false when it did
   // not get ready within 20 seconds.
   bool start(const std::vector<std::string> &options, const std::vector<std::string> &runAs = {})
   {
      std::vector<std::string> all = runAs;
      if (!runAs.empty()) {
         // The other user writes its report into the scratch folder.
         chmod(dir_.path().c_str(), 0777);
      }
      const std::vector<std::string> server = {"/usr/bin/python3",
                                               std::string(VLK_SOURCE_DIR) +
                                                   "/tests/c/common/ipcTestServer.py",
                                               "--report", report()};
      all.insert(all.end(), server.begin(), server.end());
      all.insert(all.end(), options.begin(), options.end());
      std::vector<char *> argv;
      for (std::string &a : all) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      int out[2];
      int in[2];
      if (pipe2(out, O_CLOEXEC) != 0) {
         return false;
      }
      if (pipe2(in, O_CLOEXEC) != 0) {
         close(out[0]);
         close(out[1]);
         return false;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      close(in[0]);
      input_ = in[1];
      if (rc != 0) {
         close(out[0]);
         return false;
      }
      std::string line;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
         struct pollfd p = {out[0], POLLIN, 0};
         if (poll(&p, 1, 200) > 0) {
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) {
               break;
            }
            line.append(buf, size_t(n));
         }
      }
      close(out[0]);
      if (line.rfind("READY ", 0) != 0) {
         return false;
      }
      port_ = std::stoi(line.substr(6));
      return true;
   }
   ~IpcServerPeer()
   {
      kill(SIGKILL);
      if (input_ >= 0) {
         close(input_);
      }
   }
   // Writes one command line to the server's standard input.
   bool command(const std::string &line)
   {
      const std::string text = line + "\n";
      return input_ >= 0 && write(input_, text.data(), text.size()) == ssize_t(text.size());
   }
   void kill(int signal)
   {
      if (pid_ > 0) {
         ::kill(pid_, signal);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }
   int port() const { return port_; }
   std::string report() const { return dir_ / "report"; }
   std::string file(const std::string &name) const { return dir_ / name; }
   // The report's lines that begin with the word.
   std::vector<std::string> lines(const std::string &word) const
   {
      std::vector<std::string> found;
      std::ifstream in(report());
      std::string line;
      while (std::getline(in, line)) {
         if (line.rfind(word + " ", 0) == 0 || line == word) {
            found.push_back(line);
         }
      }
      return found;
   }
   // Waits until the report has at least n lines beginning with the word.
   bool waitLines(const std::string &word, size_t n, std::chrono::milliseconds limit) const
   {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (lines(word).size() < n) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return true;
   }

 private:
   ScratchDir dir_;
   pid_t pid_ = -1;
   int port_ = 0;
   int input_ = -1;
};
