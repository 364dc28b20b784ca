// A packetFerry process for tests, driven through its standard input; its output is read line by
// line.
#pragma once

#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// One packetFerry process driven through its standard input; its output is read line by line.
class Ferry {
 public:
   explicit Ferry(const char *mode)
   {
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         return;
      }
      pid = fork();
      if (pid == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         dup2(out[1], 2);
         close(in[1]);
         close(out[0]);
         execl(FERRY_BINARY, FERRY_BINARY, mode, static_cast<char *>(nullptr));
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      toFerry = in[1];
      fromFerry = out[0];
   }
   ~Ferry()
   {
      if (toFerry >= 0) {
         close(toFerry); // end of input stops the relay
      }
      if (pid > 0) {
         for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
            usleep(100 * 1000);
         }
         if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
         }
      }
      if (fromFerry >= 0) {
         close(fromFerry);
      }
   }
   void command(const std::string &line)
   {
      const std::string l = line + "\n";
      ASSERT_EQ(write(toFerry, l.data(), l.size()), static_cast<ssize_t>(l.size()));
   }
   // Reads until a line holds text (begins with it when atStart); false after the time-out or at
   // end of output.
   bool waitFor(const std::string &text, bool atStart = false, int timeoutMs = 5000)
   {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
         size_t nl;
         while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            const size_t at = line.find(text);
            if (at != std::string::npos && (!atStart || at == 0)) {
               return true;
            }
         }
         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now());
         pollfd p = {fromFerry, POLLIN, 0};
         if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
         }
         char buf[4096];
         const ssize_t n = read(fromFerry, buf, sizeof buf);
         if (n <= 0) {
            return false;
         }
         pending.append(buf, static_cast<size_t>(n));
      }
   }

 private:
   pid_t pid = -1;
   int toFerry = -1;
   int fromFerry = -1;
   std::string pending;
};
