// The demo programs as child processes of a test: their standard output read line by line within
// a time limit, their exit status, and a kill at the end of the test when they are still running.
// They get DISPLAY and DEMO_CHILD_ENV ("NAME=value" or empty) in their environment.
#pragma once

#include "xServer.h"

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace demotest {

class Process {
 public:
   Process(const std::vector<std::string> &argv, const std::string &display)
   {
      int out[2];
      if (pipe(out) != 0) {
         return;
      }
      std::vector<std::string> env = {"DISPLAY=" + display};
      if (DEMO_CHILD_ENV[0] != '\0') {
         env.push_back(DEMO_CHILD_ENV);
      }
      pid_ = xtest::spawn(argv, -1, out[1], {}, env);
      close(out[1]);
      out_ = out[0];
   }
   ~Process()
   {
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
      if (out_ >= 0) {
         close(out_);
      }
   }
   Process(const Process &) = delete;
   Process &operator=(const Process &) = delete;

   // The next line, "" on time-out or end of output; every line read is kept in Output().
   std::string Line(int timeoutMs = 30000)
   {
      std::string line = xtest::readLine(out_, timeoutMs);
      output_ += line + "\n";
      return line;
   }
   // The next line starting with prefix (the rest of it), or "" when none came in time.
   std::string LineStarting(const std::string &prefix, int timeoutMs = 30000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (std::chrono::steady_clock::now() < end) {
         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
             end - std::chrono::steady_clock::now());
         std::string line = Line(static_cast<int>(std::max<long>(1, left.count())));
         if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
         }
      }
      return "";
   }
   // Every remaining line until the end of output (bounded), then the exit status (-1 if killed
   // or still running after timeoutMs).
   int Finish(std::vector<std::string> *lines = nullptr, int timeoutMs = 60000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
             end - std::chrono::steady_clock::now());
         if (left.count() <= 0) {
            break;
         }
         pollfd p = {out_, POLLIN, 0};
         if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
         }
         char c;
         if (read(out_, &c, 1) <= 0) {
            break;
         }
         if (c == '\n') {
            if (lines != nullptr) {
               lines->push_back(partial_);
            }
            output_ += partial_ + "\n";
            partial_.clear();
         } else {
            partial_ += c;
         }
      }
      return Wait(std::max<int>(
          1000, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count())));
   }
   // Waits for the exit: its status, or -1 on a signal or when it did not end in timeoutMs.
   int Wait(int timeoutMs)
   {
      for (int waited = 0; pid_ > 0 && waited <= timeoutMs; waited += 20) {
         int status = 0;
         if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
         }
         usleep(20000);
      }
      return -1;
   }
   void Signal(int sig)
   {
      if (pid_ > 0) {
         kill(pid_, sig);
      }
   }
   const std::string &Output() const { return output_; }
   pid_t Pid() const { return pid_; }

 private:
   pid_t pid_ = -1;
   int out_ = -1;
   std::string partial_;
   std::string output_;
};

} // namespace demotest
