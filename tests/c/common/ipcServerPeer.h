// Runs the python3 stand-in for the agent's IPC server (ipcTestServer.py) for one test: starts
// it with the given options, waits for its "READY <port>" line and reads its report file.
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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

class IpcServerPeer {
 public:
   // Starts the server; false when it did not get ready within 20 seconds.
   bool start(const std::vector<std::string> &options)
   {
      std::vector<std::string> all = {"/usr/bin/python3",
                                      std::string(VLK_SOURCE_DIR) +
                                          "/tests/c/common/ipcTestServer.py",
                                      "--report", report()};
      all.insert(all.end(), options.begin(), options.end());
      std::vector<char *> argv;
      for (std::string &a : all) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) {
         return false;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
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
   ~IpcServerPeer() { kill(SIGKILL); }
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
};
