// A trace of where a test stood when it hangs: if the report is still alive after its time limit
// (set below ctest's time-out), gdb prints the backtraces of every thread of this process and of
// the helper processes named (a server the test started) to stderr, which ctest shows with the
// time-out. The test itself goes on; destroying the report in time prints nothing.
//
//    HangReport report({serverPid}, std::chrono::seconds(90));

#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HangReport {
 public:
   HangReport(std::vector<pid_t> others, std::chrono::seconds after)
   {
      others.insert(others.begin(), getpid());
      watcher_ = std::thread([this, others, after] {
         std::unique_lock<std::mutex> lock(mutex_);
         if (wake_.wait_for(lock, after, [this] { return done_; })) {
            return;
         }
         lock.unlock();
         for (const pid_t pid : others) {
            fprintf(stderr, "HangReport: still running after %lld s; the threads of process %d:\n",
                    static_cast<long long>(after.count()), static_cast<int>(pid));
            fflush(stderr);
            const std::string command = "timeout 60 gdb -p " + std::to_string(pid) +
                                        " -batch -ex 'thread apply all bt' </dev/null >&2";
            if (system(command.c_str()) != 0) {
               fprintf(stderr, "HangReport: gdb could not read process %d\n", static_cast<int>(pid));
            }
         }
      });
   }

   ~HangReport()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         done_ = true;
      }
      wake_.notify_all();
      watcher_.join();
   }

   HangReport(const HangReport &) = delete;
   HangReport &operator=(const HangReport &) = delete;

 private:
   std::mutex mutex_;
   std::condition_variable wake_;
   bool done_ = false;
   std::thread watcher_;
};
