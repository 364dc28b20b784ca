// Collects every line the runtime log admits, at every level, for the agent layer's tests; lines
// come from any thread. One collector at a time; it ends the runtime log when it goes.
#pragma once

#include "log.h"
#include "logOutputs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class AgentLogLines {
 public:
   AgentLogLines()
   {
      {
         std::lock_guard<std::mutex> hold(gate());
         current() = this;
      }
      Log_SetLogLevel(0, VLK_LOG_MAX_LEVEL);
      Log_InitWithCustomInt(nullptr, &AgentLogLines::onLine, VLK_LOG_MAX_LEVEL);
   }
   ~AgentLogLines()
   {
      // Threads the test leaves running (a desktop's logout clean-up, say) may still log: once
      // the gate is passed here, none is inside onLine and none will reach these lines.
      {
         std::lock_guard<std::mutex> hold(gate());
         current() = nullptr;
      }
      Log_Exit();
   }
   AgentLogLines(const AgentLogLines &) = delete;
   AgentLogLines &operator=(const AgentLogLines &) = delete;

   // Every line so far, joined.
   std::string text()
   {
      std::lock_guard<std::mutex> hold(lock_);
      std::string all;
      for (const auto &l : lines_) {
         all += l.second;
      }
      return all;
   }
   // The lines so far with their levels.
   std::vector<std::pair<int, std::string>> lines()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return lines_;
   }
   bool has(const std::string &needle) { return count(needle) > 0; }
   size_t count(const std::string &needle)
   {
      std::lock_guard<std::mutex> hold(lock_);
      return size_t(std::count_if(lines_.begin(), lines_.end(), [&](const auto &l) {
         return l.second.find(needle) != std::string::npos;
      }));
   }
   // Waits until at least n lines hold needle; false after the limit.
   bool waitFor(const std::string &needle, std::chrono::milliseconds limit, size_t n = 1)
   {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, limit, [&] {
         return size_t(std::count_if(lines_.begin(), lines_.end(), [&](const auto &l) {
                   return l.second.find(needle) != std::string::npos;
                })) >= n;
      });
   }
   void clear()
   {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.clear();
   }

 private:
   static AgentLogLines *&current()
   {
      static AgentLogLines *instance = nullptr;
      return instance;
   }
   static std::mutex &gate()
   {
      static std::mutex instance;
      return instance;
   }
   static void onLine(int32_t level, const char *line)
   {
      std::lock_guard<std::mutex> open(gate());
      AgentLogLines *self = current();
      if (self == nullptr) {
         return;
      }
      std::lock_guard<std::mutex> hold(self->lock_);
      self->lines_.emplace_back(level, line);
      self->changed_.notify_all();
   }

   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<std::pair<int, std::string>> lines_;
};
