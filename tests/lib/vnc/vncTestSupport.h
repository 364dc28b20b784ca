// Helpers of the display-library tests: a log capture that other threads may write to, settings
// in a private preference root, and the main poll loop served by a thread of its own.

#pragma once

#include "logCapture.h"
#include "preference.h"
#include "preferenceInt.h"
#include "utilEnv.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vnctest {

// Every log line from level info up, kept under a mutex.
class LogLines {
 public:
   LogLines()
   {
      capture_ = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_INFO);
      capture_->onLine = [this](CaptureOutput *, const std::string &text) {
         std::lock_guard<std::mutex> guard(mutex_);
         texts_.push_back(text);
      };
      EXPECT_TRUE(Log_AddOutput(&capture_->header));
   }
   ~LogLines() { Log_Exit(); }
   LogLines(const LogLines &) = delete;
   LogLines &operator=(const LogLines &) = delete;

   std::vector<std::string> texts() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return texts_;
   }
   size_t count(const std::string &needle) const
   {
      size_t n = 0;
      for (const std::string &t : texts()) {
         n += t.find(needle) != std::string::npos ? 1 : 0;
      }
      return n;
   }
   bool has(const std::string &needle) const { return count(needle) > 0; }
   // Waits (bounded) until a line holds needle.
   bool waitFor(const std::string &needle, int maxMs = 5000) const
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!has(needle)) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
   }

 private:
   CaptureOutput *capture_;
   mutable std::mutex mutex_;
   std::vector<std::string> texts_;
};

// A preference store over an empty private root, with run-time values set by the test.
class Settings {
 public:
   Settings()
   {
      char tmpl[] = "/tmp/vlkVncXXXXXX";
      root_ = mkdtemp(tmpl);
      Util_OverrideHomeDir((root_ + "/home").c_str());
      PreferenceSetRoot(root_.c_str());
      Preference_Init();
   }
   ~Settings()
   {
      Preference_Exit();
      PreferenceSetRoot(nullptr);
      std::string cmd = "rm -rf '" + root_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
   }
   Settings(const Settings &) = delete;
   Settings &operator=(const Settings &) = delete;

   void set(const std::string &key, long value)
   {
      Preference_SetFromString((key + "=" + std::to_string(value)).c_str(), true);
   }

 private:
   std::string root_;
};

// The default poll loop with its main class served on a thread until destruction.
class PollThread {
 public:
   PollThread()
   {
      Poll_InitDefault();
      thread_ = std::thread([this] {
         threadId_.store(std::this_thread::get_id());
         while (!quit_.load()) {
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
         }
      });
   }
   ~PollThread()
   {
      quit_.store(true);
      Poll_NotifyChange(POLL_CS_MAIN);
      thread_.join();
      Poll_Exit();
   }
   PollThread(const PollThread &) = delete;
   PollThread &operator=(const PollThread &) = delete;

   std::thread::id id() const { return threadId_.load(); }

 private:
   std::atomic<bool> quit_{false};
   std::atomic<std::thread::id> threadId_{};
   std::thread thread_;
};

// Waits (bounded) until done() holds.
template <typename Done> bool waitUntil(Done done, int maxMs = 5000)
{
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
   return true;
}

} // namespace vnctest
